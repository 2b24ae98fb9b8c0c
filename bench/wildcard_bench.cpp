// Whole-process time of a wildcard expansion: sectr with five arguments whose last is the
// pattern, against bash expanding the same pattern (LC_ALL=C, nullglob), side by side in
// one run, in directories of 1,000, 10,000 and 100,000 entries where 1% end in ".img":
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF ninja -C build-bench && build-bench/bench/bench_wildcard_bench
// The sectr run ends after the expansion (more than six arguments, or none matched and
// the command finds no file): it lists the directory once, sorts it and matches every name.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The directories made by this run, removed at its exit.
struct scratch {
    std::map<long, std::string> made;
    ~scratch() {
        for (const auto& [n, d] : made) fs::remove_all(d);
    }
};

// A directory of n entries (. and .. included): every hundredth file is "disk<i>.img".
const std::string& directory_of(long n) {
    static scratch dirs;
    auto& made = dirs.made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    std::string d =
        (fs::temp_directory_path() / ("sectr-bench-wildcard-" + std::to_string(n))).string();
    fs::remove_all(d);
    fs::create_directories(d);
    for (long i = 0; i < n - 2; ++i) {
        std::string name = i % 100 == 0 ? "disk" + std::to_string(i) + ".img"
                                        : "File_" + std::to_string(i * 7919 % 1000003) + ".dat";
        std::ofstream(d + "/" + name);
    }
    return made[n] = d;
}

// Runs argv in dir with its output discarded; the exit status.
int run_in(const std::string& dir, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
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
    waitpid(pid, &status, 0);
    return status;
}

const char* pattern_of(int64_t which) {
    return which == 0 ? "*.img" : "*";
}

void BM_sectr(benchmark::State& state) {
    const std::string& dir = directory_of(state.range(0));
    setenv("LC_ALL", "C", 1);
    for (auto _ : state)
        run_in(dir, {SECTR_BINARY, "w", "a", "0", "1", pattern_of(state.range(1))});
    state.SetLabel(pattern_of(state.range(1)));
}

void BM_bash(benchmark::State& state) {
    const std::string& dir = directory_of(state.range(0));
    setenv("LC_ALL", "C", 1);
    std::string script = std::string("shopt -s nullglob; echo ") + pattern_of(state.range(1));
    for (auto _ : state) run_in(dir, {"bash", "-c", script});
    state.SetLabel(pattern_of(state.range(1)));
}

// Sizes: 1,000, 10,000 and 100,000 entries; patterns: 0 = "*.img", 1 = "*".
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t p : {0, 1}) b->Args({n, p});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_sectr)->Apply(sizes);
BENCHMARK(BM_bash)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
