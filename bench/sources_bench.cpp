// Whole-process time of sectr reading 20 MB of arguments: a response file read to its end
// (2,999 lines of about 7,000 characters, each cut to 100), one whose list is full after
// 3,000 of its 2 million lines, and a substitution's output of the same:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF ninja -C build-bench && build-bench/bench/bench_sources_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scratch.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t megabytes = 20;

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string d = scratch_directory("sectr-bench-sources");
        // Quoted lines: the front end stores them without listing the directory.
        std::string long_line = "'" + std::string(megabytes * 1'000'000 / 2'999, 'x') + "\n";
        std::ofstream whole(d + "/whole.rsp", std::ios::binary);
        for (int k = 0; k < 2'999; ++k) whole << long_line;
        std::ofstream full(d + "/full.rsp", std::ios::binary);
        char line[16];
        for (int k = 0; k < 2'000'000; ++k) {
            std::snprintf(line, sizeof line, "'l%07d\n", k);
            full << line;
        }
        return d;
    }();
    return dir;
}

void run_sectr(const std::string& arg) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work_dir().c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(SECTR_BINARY, SECTR_BINARY, arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
}

void BM_response_file_read_whole(benchmark::State& state) {
    work_dir();
    for (auto _ : state) run_sectr("@whole.rsp");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabytes * 1'000'000));
}
BENCHMARK(BM_response_file_read_whole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_response_file_list_full(benchmark::State& state) {
    work_dir();
    for (auto _ : state) run_sectr("@full.rsp");
}
BENCHMARK(BM_response_file_list_full)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_substitution_output_list_full(benchmark::State& state) {
    work_dir();
    for (auto _ : state) run_sectr("`cat full.rsp`");
}
BENCHMARK(BM_substitution_output_list_full)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
