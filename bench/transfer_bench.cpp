// Whole-process time of sectr against dd on the same image, side by side in one run:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF ninja -C build-bench && build-bench/bench/bench_transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Peak resident set of a stopped process, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Runs a command to its end in the work directory; its peak resident set in KiB, read
// while the process stops at its exit (its memory is gone once it has ended).
long run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);  // stopped at the exit
    long peak = peak_kib(pid);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return peak;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv) {
    if (chdir(work_dir().c_str()) != 0) std::abort();
    long peak = run(argv);  // warm-up
    for (auto _ : state) peak = run(argv);
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

std::string count(const benchmark::State& state) {
    return std::to_string(state.range(0));
}

void sectr_read(benchmark::State& state) {
    measure(state, {SECTR_BINARY, "R", "A", "0", count(state), "out.bin"});
}
void dd_read(benchmark::State& state) {
    measure(state,
            {"dd", "if=floppy.img", "of=out.bin", "bs=512", "skip=0", "count=" + count(state)});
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
// Synchronous writes vary with what the file system flushes besides: a warm-up run and a
// fixed number of runs keep the two sides comparable.
BENCHMARK(sectr_write)
    ->Arg(127)
    ->Arg(2880)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()

    ->Iterations(10);
BENCHMARK(dd_write)
    ->Arg(127)
    ->Arg(2880)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()

    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
