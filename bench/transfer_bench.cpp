// Whole-process time of sectr against dd on the same image, by turns in one run:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF ninja -C build-bench && build-bench/bench/bench_transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr long big_sectors = 524288;      // 256 MiB
constexpr long huge_sectors = 4194304;    // 2 GiB
constexpr long sparse_sectors = 8388608;  // 4 GiB

// Random bytes: data without a block of zeros.
std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string d = scratch_directory("sectr-bench-transfer");
        std::string image(2880 * 512, '\0');
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 / 512);
        std::ofstream(d + "/floppy.img", std::ios::binary) << image;
        std::ofstream(d + "/in.bin", std::ios::binary) << image;
        // A 256 MiB image of random data (no holes, no zeros) and a 64 MiB file to write
        // onto it.
        std::ofstream big(d + "/big.img", std::ios::binary);
        for (long i = 0; i < big_sectors / 2048; ++i) big << random_bytes(1 << 20, i);
        big.close();
        fs::copy_file(d + "/big.img", d + "/in64.bin", fs::copy_options::overwrite_existing);
        fs::resize_file(d + "/in64.bin", 64L << 20);
        fs::copy_file(d + "/big.img", d + "/in256.bin", fs::copy_options::overwrite_existing);
        // A 2 GiB sparse image read into /dev/null: memory and speed at the gigabyte scale.
        std::ofstream(d + "/huge.img", std::ios::binary).close();
        fs::resize_file(d + "/huge.img", huge_sectors * 512);
        // A 4 GiB image as users keep them: a sparse file with 64 MiB of data in 16 pieces
        // (as truncate, then dd conv=notrunc at 16 places, make it), and a 4 GiB image to
        // write it onto.
        std::ofstream(d + "/sparse.img", std::ios::binary).close();
        fs::resize_file(d + "/sparse.img", sparse_sectors * 512);
        std::fstream sparse(d + "/sparse.img", std::ios::binary | std::ios::in | std::ios::out);
        for (long piece = 0; piece < 16; ++piece) {
            sparse.seekp(piece * (256L << 20) + (7L << 20) + 4096 * piece);
            sparse << random_bytes(4 << 20, 100 + piece);
        }
        sparse.close();
        std::ofstream(d + "/target.img", std::ios::binary).close();
        fs::resize_file(d + "/target.img", sparse_sectors * 512);
        setenv("KEDRIVE_A", (d + "/floppy.img").c_str(), 1);
        setenv("KEDRIVE_B", (d + "/big.img").c_str(), 1);
        setenv("KEDRIVE_C", (d + "/huge.img").c_str(), 1);
        setenv("KEDRIVE_D", (d + "/sparse.img").c_str(), 1);
        setenv("KEDRIVE_E", (d + "/target.img").c_str(), 1);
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

// A process that writes the file `name` into a pipe: the pipe's read end, or −1 for an
// empty name. `producer` receives the process.
int pipe_from(const std::string& name, pid_t& producer) {
    int ends[2];
    if (name.empty() || pipe(ends) != 0) return -1;
    producer = fork();
    if (producer == 0) {
        dup2(ends[1], 1);
        close(ends[0]);
        close(ends[1]);
        execlp("cat", "cat", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    return ends[0];
}

// Runs a command to its end in the work directory, its standard input a pipe from `input`
// where that names a file; its peak resident set in KiB, read while the process stops at
// its exit (its memory is gone once it has ended).
long run(std::vector<std::string> argv, const std::string& input = "") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t producer = -1;
    int feed = pipe_from(input, producer);
    pid_t pid = fork();
    if (pid == 0) {
        if (feed >= 0) dup2(feed, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (feed >= 0) close(feed);
    int status;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);  // stopped at the exit
    long peak = peak_kib(pid);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    if (producer > 0 && (waitpid(producer, &status, 0) != producer || status != 0)) std::abort();
    return peak;
}

// A command and the file its standard input is piped from (none when empty).
struct command {
    std::vector<std::string> argv;
    std::string input;
    command(std::initializer_list<std::string> a, std::string piped = "")
        : argv(a), input(std::move(piped)) {}
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs sectr and its peer by turns, each after a sync, so that both see the machine as it
// is at that moment: a loaded machine stretches both sides of a turn alike. The time is
// sectr's; the counters give the medians of both, their ratio (sectr / peer) and sectr's
// peak resident set.
void versus(benchmark::State& state, const command& sectr, const command& peer) {
    if (chdir(work_dir().c_str()) != 0) std::abort();
    run(sectr.argv, sectr.input);  // warm-up
    run(peer.argv, peer.input);
    std::vector<double> ours, theirs;
    long peak = 0;
    auto timed = [](const command& argv, long* peak_kib) {
        sync();
        auto start = std::chrono::steady_clock::now();
        long p = run(argv.argv, argv.input);
        if (peak_kib) *peak_kib = p;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        ours.push_back(timed(sectr, &peak));
        theirs.push_back(timed(peer, nullptr));
        state.SetIterationTime(ours.back());
    }
    state.counters["sectr_ms"] = median(ours) * 1000;
    state.counters["peer_ms"] = median(theirs) * 1000;
    state.counters["ratio"] = median(ours) / median(theirs);
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

std::string count(const benchmark::State& state) {
    return std::to_string(state.range(0));
}

void read_sectors(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "A", "0", count(state), "out.bin"},
           {"dd", "if=floppy.img", "of=out.bin", "bs=512", "count=" + count(state)});
}
void write_sectors(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "W", "A", "0", count(state), "in.bin"},
           {"dd", "if=in.bin", "of=floppy.img", "bs=512", "count=" + count(state), "conv=notrunc",
            "oflag=dsync"});
}
void read_256mib(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "B", "0", std::to_string(big_sectors), "out.bin"},
           {"dd", "if=big.img", "of=out.bin", "bs=1M"});
}
// The same through memory, each block checked for zeros on its way: what the check costs on
// data that holds none.
void read_256mib_to_null(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "B", "0", std::to_string(big_sectors), "/dev/null"},
           {"dd", "if=big.img", "of=/dev/null", "bs=1M"});
}
void write_64mib(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "W", "B", "0", "131072", "in64.bin"},
           {"dd", "if=in64.bin", "of=big.img", "bs=1M", "conv=notrunc,fsync"});
}
// The same 64 MiB written from the image itself onto sectors 1 MiB further on, against the
// ordinary write: the run goes from its end back, each block flushed on its own.
void write_64mib_own_source(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "W", "B", "2048", "131072", "big.img"},
           {SECTR_BINARY, "W", "B", "0", "131072", "in64.bin"});
}
// 256 MiB through a pipe onto the whole image: sectr reads it block by block, as dd does.
void write_256mib_from_pipe(benchmark::State& state) {
    versus(state,
           command({SECTR_BINARY, "W", "B", "0", std::to_string(big_sectors), "/dev/stdin"},
                   "in256.bin"),
           command({"dd", "of=big.img", "bs=1M", "iflag=fullblock", "conv=notrunc,fsync"},
                   "in256.bin"));
}
void read_2gib_to_null(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "C", "0", std::to_string(huge_sectors), "/dev/null"},
           {"dd", "if=huge.img", "of=/dev/null", "bs=1M"});
}

// The sparse image's 64 MiB of data into a file that keeps its holes, against the peer's
// sparse copy; then that file onto the image beside it, against the peer's plain copy (which
// leaves the image full of zeros for sectr's next turn to make holes of again).
void read_4gib_sparse(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "D", "0", std::to_string(sparse_sectors), "out.bin"},
           {"dd", "if=sparse.img", "of=out.bin", "bs=1M", "conv=sparse"});
}
void write_4gib_sparse(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "W", "E", "0", std::to_string(sparse_sectors), "sparse.img"},
           {"dd", "if=sparse.img", "of=target.img", "bs=1M", "conv=notrunc,fsync"});
}

BENCHMARK(read_sectors)
    ->Arg(127)
    ->Arg(2880)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);
// A synchronous write per sector: dd's 2,880 take seconds each.
BENCHMARK(write_sectors)->Arg(127)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(write_sectors)->Arg(2880)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(read_256mib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(read_256mib_to_null)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(write_64mib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(write_256mib_from_pipe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(write_64mib_own_source)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(read_2gib_to_null)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(read_4gib_sparse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(write_4gib_sparse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
