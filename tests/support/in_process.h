// Running the command inside a test process, with faults set below it that a real device
// seldom gives on demand, and pipes whose other end the test holds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/cmd.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "tests/support/harness.h"

namespace in_process {

// Faults of the drive's image, a plain image whose volume begins at its first byte: a bad
// sector (−1 none) that fails as a bad medium's do wherever a transfer or zeroing reaches it,
// clones refused, zeroing without writing refused (as by a file system that cannot
// punch holes), flushes failing (every one, or the next one only).
struct faults {
    long bad_sector = -1;
    unsigned failures = 0;      // the bad sector fails this many times, then reads (0: always)
    bool stores_other = false;  // the "bad" sector takes writes but keeps other bytes
    bool clones = true;
    bool zeroing = true;
    bool flush_fails = false;
    bool flush_once = false;
};

// Sets the faults on the image that KEDRIVE_A names, which must exist by then.
inline void set_faults(const faults& f) {
    file_facts image;
    const char* path = std::getenv("KEDRIVE_A");
    ASSERT_TRUE(path && path_facts(path, image, path_form::host));
    backing_fault_override({.device = image.device,
                            .inode = image.inode,
                            .at = f.bad_sector < 0 ? UINT64_MAX : f.bad_sector * uint64_t{512},
                            .failures = f.failures,
                            .stores_other = f.stores_other,
                            .flush_fails = f.flush_fails,
                            .flush_once = f.flush_once,
                            .copy_refused = !f.clones,
                            .zeroing_refused = !f.zeroing});
}

inline void clear_faults() {
    backing_fault_override({});
}

// Runs the command on drive A in the folder `cwd` with the switches given: its status, its
// standard error in `err`.
inline int run_command(const std::string& cwd, const std::vector<std::string>& args,
                       std::string& err, int16_t debug = 1, int16_t batch = 0) {
    harness::current_dir here(cwd);
    set_switches(debug, 0, batch);
    set_prog_name("sectr");
    std::vector<const char*> argv = {"sectr"};
    for (const auto& a : args) argv.push_back(a.c_str());
    testing::internal::CaptureStderr();
    int status = sector_command(argv.data());
    err = testing::internal::GetCapturedStderr();
    set_switches(0, 0, 0);
    return status;
}

// `data` given through a pipe that the command opens by the name /proc/self/fd/N, written
// by a thread of its own until the reader is gone.
class pipe_source {
  public:
    explicit pipe_source(std::string data) : data_(std::move(data)) {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(ends_) != 0) return;
        writer_ = std::thread([this] {
            for (size_t done = 0; done < data_.size();) {
                ssize_t n = write(ends_[1], data_.data() + done, data_.size() - done);
                if (n <= 0) break;  // the reader is gone (SIGPIPE is ignored)
                done += static_cast<size_t>(n);
            }
            close(ends_[1]);
        });
    }
    ~pipe_source() {
        close(ends_[0]);
        if (writer_.joinable()) writer_.join();
    }
    pipe_source(const pipe_source&) = delete;
    pipe_source& operator=(const pipe_source&) = delete;
    std::string name() const { return "/proc/self/fd/" + std::to_string(ends_[0]); }

  private:
    std::string data_;
    int ends_[2] = {-1, -1};
    std::thread writer_;
};

// A pipe that the command writes into by the name /proc/self/fd/N, read by a thread of its
// own; take() gives what came once the command is done with it.
class pipe_sink {
  public:
    pipe_sink() {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(ends_) != 0) return;
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) {
                got_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~pipe_sink() { take(); }
    pipe_sink(const pipe_sink&) = delete;
    pipe_sink& operator=(const pipe_sink&) = delete;
    std::string name() const { return "/proc/self/fd/" + std::to_string(ends_[1]); }
    const std::string& take() {
        if (ends_[1] >= 0) close(ends_[1]);
        ends_[1] = -1;
        if (reader_.joinable()) reader_.join();
        if (ends_[0] >= 0) close(ends_[0]);
        ends_[0] = -1;
        return got_;
    }

  private:
    int ends_[2] = {-1, -1};
    std::thread reader_;
    std::string got_;
};

}  // namespace in_process
