// Whole-process time of a wildcard expansion: sectr with five arguments whose last is the
// pattern, against bash expanding the same pattern (LC_ALL=C, nullglob), in directories of
// 1,000 to 1,000,000 entries where 1% end in ".img":
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//     -DSECTR_STATIC=ON -DSECTR_TESTS=OFF; ninja -C build-bench
//   build-bench/bench/bench_wildcard_bench --benchmark_counters_tabular=true
//     --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// Every iteration runs sectr and then bash, so both meet the same load of a shared machine;
// the counters give each one's wall time and CPU time (user + system) per run, their
// ratios, and sectr's peak resident set against the goal of 64 bytes an entry and 4 MiB
// (limit_kib). The peak is an upper bound: it counts the pages the benchmark's forked
// child held before it became sectr. The sectr run ends after the expansion (more than six
// arguments, or none matched and the command finds no file): it lists the directory once
// and matches every name against each of its five words. Patterns: "*.img" (1% of the
// names) and "*" (all of them); names: as a program makes them ("File_<n>.dat") or of
// mixed case, letter by letter ("fIlE_<n>.dAt", the ".img" names keep their extension in
// lower case, so that both select the same names).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/scratch.h"

namespace {

namespace fs = std::filesystem;

enum naming : int64_t { plain = 0, mixed_case = 1 };

// Letters in upper or lower case by a fixed rule of their position and the name's number.
std::string mixed(std::string name, long i) {
    for (size_t k = 0; k < name.size(); ++k) {
        char& c = name[k];
        bool upper = ((static_cast<unsigned long>(i) * 2654435761u) >> (k % 29)) & 1;
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return name;
}

// A directory of n entries (. and .. included): every hundredth file is "disk<i>.img".
const std::string& directory_of(long n, int64_t names) {
    static std::map<std::pair<long, int64_t>, std::string> made;
    auto key = std::make_pair(n, names);
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string d = (fs::path(scratch_directory("sectr-bench-wildcard")) /
                     ("entries-" + std::to_string(n) + (names == mixed_case ? "-mixed" : "")))
                        .string();
    fs::remove_all(d);
    fs::create_directories(d);
    for (long i = 0; i < n - 2; ++i) {
        std::string name;
        if (i % 100 == 0) {
            name = "disk" + std::to_string(i);
            name = (names == mixed_case ? mixed(name, i) : name) + ".img";
        } else {
            name = "File_" + std::to_string(i * 7919 % 1000003) + ".dat";
            if (names == mixed_case) name = mixed(name, i);
        }
        int fd = open((d + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return made[key] = d;
}

// What one run of a program cost.
struct cost {
    double wall = 0;    // seconds
    double cpu = 0;     // seconds, user + system
    long peak_kib = 0;  // peak resident set
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Runs argv in dir with its output discarded.
cost run_in(const std::string& dir, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    c.peak_kib = usage.ru_maxrss;
    return c;
}

const char* pattern_of(int64_t which) {
    return which == 0 ? "*.img" : "*";
}

void BM_sectr_vs_bash(benchmark::State& state) {
    const long entries = static_cast<long>(state.range(0));
    const char* pattern = pattern_of(state.range(1));
    const std::string& dir = directory_of(entries, state.range(2));
    setenv("LC_ALL", "C", 1);
    std::string script = std::string("shopt -s nullglob; echo ") + pattern;
    cost sectr, bash;
    long peak = 0;
    for (auto _ : state) {
        cost s = run_in(dir, {SECTR_BINARY, "w", "a", "0", "1", pattern});
        cost b = run_in(dir, {"bash", "-c", script});
        sectr.wall += s.wall;
        sectr.cpu += s.cpu;
        bash.wall += b.wall;
        bash.cpu += b.cpu;
        peak = std::max(peak, s.peak_kib);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sectr_ms"] = sectr.wall / runs * 1e3;
    state.counters["bash_ms"] = bash.wall / runs * 1e3;
    state.counters["ratio"] = sectr.wall / bash.wall;
    state.counters["cpu_ratio"] = sectr.cpu / bash.cpu;
    state.counters["peak_kib"] = static_cast<double>(peak);
    state.counters["limit_kib"] = static_cast<double>(entries) * 64 / 1024 + 4096;
    state.SetLabel(std::string(pattern) + (state.range(2) == mixed_case ? " mixed case" : ""));
}

// Entries, pattern (0 = "*.img", 1 = "*"), names (0 = plain, 1 = mixed case).
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 5000, 10000, 100000}) {
        b->Args({n, 0, plain});
        b->Args({n, 1, plain});
    }
    b->Args({100000, 0, mixed_case});
    b->Args({100000, 1, mixed_case});
    b->Args({1000000, 0, plain});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_sectr_vs_bash)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
