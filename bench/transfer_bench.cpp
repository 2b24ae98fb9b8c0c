// Whole-process time of sectr against dd on the same image, by turns in one run:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF ninja -C build-bench && build-bench/bench/bench_transfer_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr long big_sectors = 524288;      // 256 MiB
constexpr long huge_sectors = 4194304;    // 2 GiB
constexpr long sparse_sectors = 8388608;  // 4 GiB
constexpr long shared_sectors = 1048576;  // 512 MiB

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

// Runs a shell command in `dir`; aborts the benchmark when it fails.
void shell(const std::string& command, const std::string& dir) {
    if (std::system(("cd " + dir + " && " + command).c_str()) != 0) std::abort();
}

// What a shell command prints.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, n);
        pclose(p);
    }
    return text;
}

// The disk space a file takes, in MiB.
double allocated_mib(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512.0 / (1 << 20) : -1;
}

// The free space of the file system that holds `path`, in MiB.
double free_mib(const std::string& path) {
    struct statvfs st {};
    return statvfs(path.c_str(), &st) == 0 ? 1.0 * st.f_bavail * st.f_frsize / (1 << 20) : -1;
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
        // A 256 MiB image as dd or a card reader makes it: fully allocated, its zeros written
        // as data, 16 MiB of random data in 16 pieces of 1 MiB; its copy made sparse by the
        // peer, and an image to write that copy onto, refilled with old data before each turn.
        std::ofstream zeros(d + "/zeros.img", std::ios::binary);
        for (long mib = 0; mib < 256; ++mib) {
            zeros << (mib % 16 == 7 ? random_bytes(1 << 20, 200 + mib)
                                    : std::string(1 << 20, '\0'));
        }
        zeros.close();
        shell("cp --sparse=always zeros.img zeros-cp.bin", d);
        fs::copy_file(d + "/big.img", d + "/old.img", fs::copy_options::overwrite_existing);
        setenv("KEDRIVE_A", (d + "/floppy.img").c_str(), 1);
        setenv("KEDRIVE_B", (d + "/big.img").c_str(), 1);
        setenv("KEDRIVE_C", (d + "/huge.img").c_str(), 1);
        setenv("KEDRIVE_D", (d + "/sparse.img").c_str(), 1);
        setenv("KEDRIVE_E", (d + "/target.img").c_str(), 1);
        setenv("KEDRIVE_G", (d + "/zeros.img").c_str(), 1);
        setenv("KEDRIVE_H", (d + "/old.img").c_str(), 1);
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
// `prepare`, where given, runs before each turn, outside the time.
void versus(benchmark::State& state, const command& sectr, const command& peer,
            const std::function<void()>& prepare = {}) {
    if (chdir(work_dir().c_str()) != 0) std::abort();
    auto ready = [&] {
        if (prepare) prepare();
    };
    ready();
    run(sectr.argv, sectr.input);  // warm-up
    ready();
    run(peer.argv, peer.input);
    std::vector<double> ours, theirs;
    long peak = 0;
    auto timed = [&](const command& argv, long* peak_kib) {
        ready();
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

// The fully allocated image whose zeros are data, whole into a file: sectr leaves every
// block of zeros a hole, as the peer's sparse copy does; the counters give the space each
// copy takes, and that of `cp --sparse=always`.
void read_allocated_zeros(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "R", "G", "0", std::to_string(big_sectors), "zeros-sectr.bin"},
           {"dd", "if=zeros.img", "of=zeros-dd.bin", "bs=1M", "conv=sparse"});
    state.counters["sectr_mib"] = allocated_mib("zeros-sectr.bin");
    state.counters["peer_mib"] = allocated_mib("zeros-dd.bin");
    state.counters["cp_mib"] = allocated_mib("zeros-cp.bin");
    if (output_of("cmp zeros.img zeros-sectr.bin && echo same") != "same\n") std::abort();
}

// The image of old data filled again with the random image's bytes, in place.
void refill_old_data() {
    shell("dd if=big.img of=old.img bs=1M conv=notrunc status=none", work_dir());
}

// That sparse copy onto an image full of old data, refilled before every turn: sectr makes
// its holes zero without writing them, the peer writes every byte. Both results are exact.
void write_sparse_onto_old_data(benchmark::State& state) {
    versus(state, {SECTR_BINARY, "W", "H", "0", std::to_string(big_sectors), "zeros-cp.bin"},
           {"dd", "if=zeros-cp.bin", "of=old.img", "bs=1M", "conv=notrunc,fsync"}, refill_old_data);
    refill_old_data();
    run({SECTR_BINARY, "W", "H", "0", std::to_string(big_sectors), "zeros-cp.bin"});
    if (output_of("cmp old.img zeros.img && echo same") != "same\n") std::abort();
    state.counters["sectr_image_mib"] = allocated_mib("old.img");
}

// What making that image's old data zero costs the file system alone: one punch of the whole
// image by fallocate(1), against the same peer. Where the file system discards the blocks it
// frees, the punch waits for the device, and no run that zeroes without writing is faster.
void punch_old_data(benchmark::State& state) {
    versus(state, {"fallocate", "--punch-hole", "--offset", "0", "--length", "256MiB", "old.img"},
           {"dd", "if=zeros-cp.bin", "of=old.img", "bs=1M", "conv=notrunc,fsync"}, refill_old_data);
}

// A file system that shares data between files, loop-mounted on a folder of the work
// directory and taken away at exit: XFS made with reflink=1, or btrfs. Its folder, empty
// where it cannot be made here.
std::string shared_fs(const std::string& type) {
    const std::string d = work_dir(),
                      mkfs = type == "xfs" ? "mkfs.xfs -q -m reflink=1" : "mkfs.btrfs -q";
    const std::string image = d + "/" + type + ".fs", folder = d + "/" + type;
    if (std::system(("command -v mkfs." + type + " >/dev/null").c_str()) != 0) return "";
    std::string device = output_of("truncate -s 1600M " + image + " && " + mkfs + " " + image +
                                   " >/dev/null && losetup -f --show " + image);
    if (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.empty()) return "";
    static std::vector<std::string>* mounted = new std::vector<std::string>;
    if (mounted->empty()) {
        std::atexit([] {
            for (const auto& m : *mounted) {
                (void)!std::system(("umount " + m.substr(m.find(' ') + 1) + "; losetup -d " +
                                    m.substr(0, m.find(' ')))
                                       .c_str());
            }
        });
    }
    fs::create_directory(folder);
    if (std::system(("mount " + device + " " + folder).c_str()) != 0) {
        (void)!std::system(("losetup -d " + device).c_str());
        return "";
    }
    mounted->push_back(device + " " + folder);
    return folder;
}

// A whole 512 MiB image of random data into a file on the same file system that shares
// data: sectr clones it (every extent of the copy shared, no space taken), the peer copies.
void read_512mib_shared(benchmark::State& state, const std::string& type) {
    static std::map<std::string, std::string> folders;
    if (!folders.count(type)) folders[type] = shared_fs(type);
    const std::string& folder = folders[type];
    if (folder.empty()) {
        state.SkipWithError(("no " + type + " with shared data here: row skipped").c_str());
        for (auto _ : state) {
        }
        return;
    }
    if (!fs::exists(folder + "/big.img")) {
        shell("for i in $(seq 2); do cat big.img; done > " + folder + "/big.img", work_dir());
    }
    setenv("KEDRIVE_X", (folder + "/big.img").c_str(), 1);
    const std::string copy = folder + "/copy.bin";
    versus(state, {SECTR_BINARY, "R", "X", "0", std::to_string(shared_sectors), copy},
           {"dd", "if=" + folder + "/big.img", "of=" + folder + "/dd.bin", "bs=1M"});
    fs::remove(copy);
    double before = free_mib(folder);
    run({SECTR_BINARY, "R", "X", "0", std::to_string(shared_sectors), copy});
    state.counters["sectr_space_mib"] = before - free_mib(folder);
    std::string extents = output_of("filefrag -v " + copy + " | grep -c '\\.\\.'");
    std::string shared = output_of("filefrag -v " + copy + " | grep '\\.\\.' | grep -c shared");
    state.counters["extents"] = std::stod(extents);
    state.counters["shared_extents"] = std::stod(shared);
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
BENCHMARK(read_allocated_zeros)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(write_sparse_onto_old_data)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(punch_old_data)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(read_512mib_shared, xfs_reflink, std::string("xfs"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(read_512mib_shared, btrfs, std::string("btrfs"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
