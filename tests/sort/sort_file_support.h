// Shared pieces of the sort_file tests: a fixture with a fresh current directory and a
// fresh TEMP, record generators and an independent model of the order.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "sort/sort.h"
#include "tests/support/harness.h"

namespace sort_test {

inline std::vector<std::string> records_of(const std::string& data, size_t nch) {
    std::vector<std::string> v;
    for (size_t k = 0; k + nch <= data.size(); k += nch) v.push_back(data.substr(k, nch));
    return v;
}

// Text order without regard to ASCII case (the 'C' kind over the whole record).
inline int fold_compare(const std::string& a, const std::string& b) {
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
        int x = up(static_cast<unsigned char>(a[k]));
        int y = up(static_cast<unsigned char>(b[k]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

inline int raw_compare(const std::string& a, const std::string& b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

// The output holds every whole record of the input once (checked, not assumed) and is
// in order under the model comparison.
inline void expect_sorted_permutation(const std::string& input, const std::string& output,
                                      size_t nch, bool descending = false, bool raw = false) {
    auto in = records_of(input, nch);
    auto out = records_of(output, nch);
    ASSERT_EQ(output.size(), in.size() * nch);
    for (size_t k = 1; k < out.size(); ++k) {
        int r = raw ? raw_compare(out[k - 1], out[k]) : fold_compare(out[k - 1], out[k]);
        if (descending) r = -r;
        ASSERT_LE(r, 0) << "records " << k - 1 << " and " << k << " out of order";
    }
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    ASSERT_TRUE(in == out) << "the output is not a permutation of the input";
}

// Records of letters of both cases and digits, with repeats and case variants so that
// equal keys meet across loads.
inline std::string random_records(
    size_t count, size_t nch, unsigned seed,
    const std::string& alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") {
    std::mt19937 rng(seed);
    std::string data;
    data.reserve(count * nch);
    for (size_t k = 0; k < count; ++k) {
        size_t previous = data.size() / nch;
        if (previous > 0 && rng() % 8 == 0) {
            std::string r = data.substr((rng() % previous) * nch, nch);
            for (char& c : r) {
                if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            }
            data += r;
            continue;
        }
        for (size_t j = 0; j < nch; ++j) data += alphabet[rng() % alphabet.size()];
    }
    return data;
}

// The name of work file g of a nesting level in a directory, as the sort forms it.
inline std::string work_file(const std::string& dir, char level, int g) {
    char name[64];
    std::snprintf(name, sizeof name, "/srt%05d.%c%02d", static_cast<int16_t>(run_number()), level,
                  g);
    return dir + name;
}

// Runs body in a forked child and returns its exit status (128 + signal when killed).
inline int run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fresh current directory (it receives "sort_fil.er") and a fresh TEMP for the work
// files; the switches, the log and the free-space seam are restored afterwards.
class SortFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        ASSERT_EQ(chdir(home.path().c_str()), 0);
        setenv("TEMP", work.path().c_str(), 1);
        drive_free_bytes_override(-1);
        set_switches(0, 0, 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        unsetenv("TEMP");
        drive_free_bytes_override(-1);
        set_switches(0, 0, 0);
        set_log_thresholds(0, 0, 0);
        set_log_stream(stdout);
    }

    // Writes the file into the current directory; returns its name.
    std::string put(const std::string& name, const std::string& content) {
        home.write(name, content);
        return name;
    }
    std::string get(const std::string& name) { return home.read(name); }
    std::vector<std::string> work_files() { return work.list(); }

    harness::temp_dir home;
    harness::temp_dir work;
    std::string saved_cwd;
};

// Captures what log_message writes while it lives, with class L at the given threshold.
class log_capture {
  public:
    explicit log_capture(int16_t level) : stream(std::tmpfile()) {
        set_log_stream(stream);
        set_log_thresholds(0, level, 0);
    }
    ~log_capture() {
        set_log_stream(stdout);
        set_log_thresholds(0, 0, 0);
        std::fclose(stream);
    }
    std::string text() {
        std::string s;
        std::fflush(stream);
        std::rewind(stream);
        for (int c; (c = std::fgetc(stream)) != EOF;) s += static_cast<char>(c);
        return s;
    }

  private:
    FILE* stream;
};

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace sort_test
