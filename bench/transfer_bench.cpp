// Whole-process time of sectr against dd on the same image, side by side in one run:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON -DSECTR_TESTS=OFF
//   ninja -C build-bench && build-bench/bench/bench_transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string d = (fs::temp_directory_path() / "sectr-bench-transfer").string();
        fs::create_directories(d);
        std::string image(2880 * 512, '\0');
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 / 512);
        std::ofstream(d + "/floppy.img", std::ios::binary) << image;
        std::ofstream(d + "/in.bin", std::ios::binary) << image;
        setenv("KEDRIVE_A", (d + "/floppy.img").c_str(), 1);
        return d;
    }();
    return dir;
}

// Runs a command to its end in the work directory; its peak resident set in KiB.
long run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return usage.ru_maxrss;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
    if (chdir(work_dir().c_str()) != 0) std::abort();
    long peak = 0;
    for (auto _ : state) peak = run(argv);
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

std::string count(const benchmark::State& state) { return std::to_string(state.range(0)); }

void sectr_read(benchmark::State& state) {
    measure(state, {SECTR_BINARY, "R", "A", "0", count(state), "out.bin"});
}
void dd_read(benchmark::State& state) {
    measure(state, {"dd", "if=floppy.img", "of=out.bin", "bs=512", "skip=0", "count=" + count(state)});
}
void sectr_write(benchmark::State& state) {
    measure(state, {SECTR_BINARY, "W", "A", "0", count(state), "in.bin"});
}
void dd_write(benchmark::State& state) {
    measure(state, {"dd", "if=in.bin", "of=floppy.img", "bs=512", "seek=0", "count=" + count(state),
                    "conv=notrunc", "oflag=dsync"});
}

BENCHMARK(sectr_read)->Arg(127)->Arg(2880)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dd_read)->Arg(127)->Arg(2880)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sectr_write)->Arg(127)->Arg(2880)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dd_write)->Arg(127)->Arg(2880)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
