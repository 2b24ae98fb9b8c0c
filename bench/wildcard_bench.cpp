// Whole-process cost of a wildcard expansion: `sectr w a 0 1 <pattern>` against bash
// expanding the same words (`LC_ALL=C bash -c 'shopt -s nullglob; echo w a 0 1 <pattern>'`),
// each iteration running one and then the other in the same directory, so that both meet
// the same load of a shared machine:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//     -DSECTR_TESTS=OFF; ninja -C build-bench
//   build-bench/bench/bench_wildcard_bench --benchmark_counters_tabular=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// sectr is the program as the package builds it (the C library linked dynamically).
//
// Directories of 1,000 to 1,000,000 entries ("." and ".." included), names as
// "bhcabgbbif-000042.bin" (ten letters and the name's number) in lower case, or with every
// letter in either case ("bhCaBgBBif-000042.bin"). The pattern "*-000000.bin" selects one
// name, which sectr then opens (the drive is missing, so nothing is written); "*" selects
// every name. The start of a run is measured with the word "x" in an empty directory. The
// worst patterns run over 10,000 names of 200 characters each that match
// no pattern, but only just (so every way of placing the stars is a candidate).
//
// Counters: wall and CPU time (user + system) per run of each, their ratios sectr/bash,
// and once per row, outside the timed runs, sectr's peak resident set (from a process small
// enough not to count in it) against the goal of 64 bytes an entry and 4 MiB, and the
// number of times each program read the directory to its end (getdents64 returning 0 on
// it, counted by strace where it is installed; -1 otherwise).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch.h"

namespace {

namespace fs = std::filesystem;

enum naming : int64_t { lower_case = 0, mixed_case = 1 };

// A directory of n entries, . and .. included: names of ten letters and the name's number.
const std::string& directory_of(long n, int64_t names) {
    static std::map<std::pair<long, int64_t>, std::string> made;
    auto key = std::make_pair(n, names);
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string d = (fs::path(scratch_directory("sectr-bench-wildcard")) /
                     ("entries-" + std::to_string(n) + (names == mixed_case ? "-mixed" : "")))
                        .string();
    fs::create_directories(d);
    std::mt19937 rng(static_cast<unsigned>(n));
    char name[40];
    for (long i = 0; i < n - 2; ++i) {
        for (int k = 0; k < 10; ++k) {
            char c = static_cast<char>('a' + rng() % 26);
            name[k] = names == mixed_case && rng() % 2 ? static_cast<char>(c - 32) : c;
        }
        std::snprintf(name + 10, sizeof name - 10, "-%06d.bin", static_cast<int>(i % 1000000));
        int fd = open((d + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return made[key] = d;
}

// The worst patterns, each with the names it nearly matches: 200 characters, the number
// of the name among them.
struct worst_case {
    const char* pattern;
    std::string (*name)(long i);
};
const worst_case worst_cases[] = {
    {"a*a*a*a*a*a*a*a*b*.c",
     [](long i) {
         return std::string("a").append(std::to_string(100000 + i)).append(191, 'a') + ".c";
     }},
    {"*-*-*-*x*.bim",
     [](long i) { return std::to_string(100000 + i) + std::string(190, '-') + ".bim"; }},
    {"*a*a*a*a*a*c*b",
     [](long i) { return std::to_string(100000 + i) + std::string(193, 'a') + "b"; }},
};
constexpr long worst_names = 10000;

const std::string& worst_directory(int64_t which) {
    static std::map<int64_t, std::string> made;
    if (auto it = made.find(which); it != made.end()) return it->second;
    std::string d =
        (fs::path(scratch_directory("sectr-bench-wildcard")) / ("worst-" + std::to_string(which)))
            .string();
    fs::create_directories(d);
    for (long i = 0; i < worst_names; ++i) {
        int fd = open((d + "/" + worst_cases[which].name(i)).c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return made[which] = d;
}

// What one run of a program cost.
struct cost {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user + system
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
    return c;
}

// The standard output of a shell command run in dir.
std::string output_of(const std::string& dir, const std::string& command) {
    std::string line = "cd '" + dir + "' && " + command;
    FILE* p = popen(line.c_str(), "r");
    if (!p) return "";
    std::string out;
    for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
    pclose(p);
    return out;
}

std::string quoted(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += " '" + a + "'";
    return line;
}

// sectr's peak resident set in KiB for one run.
double peak_kib(const std::string& dir, const std::vector<std::string>& argv) {
    return std::atof(output_of(dir, std::string(PEAK_OF_BINARY) + quoted(argv)).c_str());
}

// How many times a run reads dir to its end, or -1 without strace.
double directory_reads(const std::string& dir, const std::vector<std::string>& argv) {
    static const bool have_strace = std::system("strace -V >/dev/null 2>&1") == 0;
    if (!have_strace) return -1;
    std::string trace = fs::path(scratch_directory("sectr-bench-wildcard")) / "strace.out";
    output_of(dir, "strace -f -qq -y -e trace=getdents64 -o '" + trace + "'" + quoted(argv) +
                       " >/dev/null 2>&1");
    std::ifstream in(trace);
    const std::string target = std::string("<").append(fs::canonical(dir).string()) + ">,";
    double reads = 0;
    for (std::string line; std::getline(in, line);) {
        bool ends = line.size() >= 4 && line.compare(line.size() - 4, 4, " = 0") == 0;
        reads += ends && line.find(target) != std::string::npos;
    }
    return reads;
}

// Runs sectr and bash in turn on the pattern in dir and sets the counters.
void compare(benchmark::State& state, const std::string& dir, const std::string& pattern,
             long entries) {
    setenv("LC_ALL", "C", 1);
    const std::vector<std::string> sectr = {SECTR_BINARY, "w", "a", "0", "1", pattern};
    const std::vector<std::string> bash = {"bash", "-c",
                                           "shopt -s nullglob; echo w a 0 1 " + pattern};
    cost s_total, b_total;
    for (auto _ : state) {
        cost s = run_in(dir, sectr);
        cost b = run_in(dir, bash);
        s_total.wall += s.wall;
        s_total.cpu += s.cpu;
        b_total.wall += b.wall;
        b_total.cpu += b.cpu;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["sectr_ms"] = s_total.wall / runs * 1e3;
    state.counters["bash_ms"] = b_total.wall / runs * 1e3;
    state.counters["sectr_cpu_ms"] = s_total.cpu / runs * 1e3;
    state.counters["bash_cpu_ms"] = b_total.cpu / runs * 1e3;
    state.counters["wall_ratio"] = s_total.wall / b_total.wall;
    state.counters["cpu_ratio"] = s_total.cpu / b_total.cpu;
    state.counters["peak_kib"] = peak_kib(dir, sectr);
    state.counters["limit_kib"] = static_cast<double>(entries) * 64 / 1024 + 4096;
    state.counters["sectr_reads"] = directory_reads(dir, sectr);
    state.counters["bash_reads"] = directory_reads(dir, bash);
}

const char* const patterns[] = {"*-000000.bin", "*"};

// Entries, names (lower or mixed case), pattern (0: one name, 1: every name).
void BM_glob(benchmark::State& state) {
    const long entries = static_cast<long>(state.range(0));
    const std::string& dir = directory_of(entries, state.range(1));
    const char* pattern = patterns[state.range(2)];
    compare(state, dir, pattern, entries);
    state.SetLabel(std::string(pattern) + (state.range(1) == mixed_case ? " mixed case" : ""));
}

void BM_worst(benchmark::State& state) {
    compare(state, worst_directory(state.range(0)), worst_cases[state.range(0)].pattern,
            worst_names + 2);
    state.SetLabel(worst_cases[state.range(0)].pattern);
}

// The start of a run: a word that is no pattern, in an empty directory.
void BM_start(benchmark::State& state) {
    compare(state, directory_of(2, lower_case), "x", 2);
    state.SetLabel("x, empty directory");
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 10000, 100000, 1000000}) {
        b->Args({n, lower_case, 0})->Args({n, mixed_case, 0})->Args({n, mixed_case, 1});
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_start)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_glob)->Apply(sizes);
BENCHMARK(BM_worst)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
