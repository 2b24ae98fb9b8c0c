// What making a stretch of an image zero costs, written or zeroed without writing (a hole
// punched into an image file, a range zeroed by a loop device), by the size of the stretch:
// the grain at which mode W stops writing its zeros. Every other stretch of a 16 MiB image of
// random data is made zero, then the image flushed, as a window of a run is.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF && ninja -C build-bench && build-bench/bench/bench_zeroing_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/scratch.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

constexpr uint64_t image_bytes = 16 << 20;

const std::string& image() {
    static const std::string path = [] {
        std::string p = scratch_directory("sectr-bench-zeroing") + "/old.img";
        std::mt19937_64 random(1);
        std::vector<uint64_t> data(image_bytes / 8);
        for (auto& word : data) word = random();
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, image_bytes, f) != image_bytes) std::abort();
        std::fclose(f);
        return p;
    }();
    return path;
}

// The image's loop device, detached at exit; empty where none can be had.
const std::string& loop_device() {
    static const std::string device = [] {
        std::string d;
        if (FILE* p = popen(("losetup -f --show " + image() + " 2>/dev/null").c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, p)) d = line;
            pclose(p);
        }
        if (!d.empty() && d.back() == '\n') d.pop_back();
        if (!d.empty()) {
            static std::string name = d;
            std::atexit([] { (void)!std::system(("losetup -d " + name).c_str()); });
        }
        return d;
    }();
    return device;
}

// Every other stretch of state.range(0) bytes of the image (or its loop device) made zero,
// by writing zeros or without writing them, then one flush.
void make_zero(benchmark::State& state, bool device, bool write) {
    const uint64_t grain = static_cast<uint64_t>(state.range(0));
    const std::string path = device ? loop_device() : image();
    if (path.empty()) {
        state.SkipWithError("no loop device here");
        return;
    }
    std::vector<char> zeros(grain), old(image_bytes);
    int handle = backing_open(path.c_str(), true);
    if (handle < 0) std::abort();
    block_read_full(handle, old.data(), image_bytes, 0);
    for (auto _ : state) {
        state.PauseTiming();
        block_write_full(handle, old.data(), image_bytes, 0);  // old data again, on the disk
        handle_flush(handle);
        state.ResumeTiming();
        for (uint64_t at = 0; at < image_bytes; at += 2 * grain) {
            if (write || handle_zero_range(handle, at, grain) < 0) {
                block_write_full(handle, zeros.data(), grain, at);
            }
        }
        handle_flush(handle);
    }
    handle_close(handle);
    // Seconds per stretch made zero, flush included.
    state.counters["s_per_stretch"] = benchmark::Counter(
        static_cast<double>(image_bytes / (2 * grain)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void written(benchmark::State& state) {
    make_zero(state, false, true);
}
void punched(benchmark::State& state) {
    make_zero(state, false, false);
}
void device_written(benchmark::State& state) {
    make_zero(state, true, true);
}
void device_zeroed(benchmark::State& state) {
    make_zero(state, true, false);
}

#define GRAINS                                                                             \
    ->Arg(4096)->Arg(65536)->Arg(262144)->Arg(1 << 20)->Arg(4 << 20)->Iterations(3)->Unit( \
        benchmark::kMillisecond)
BENCHMARK(written) GRAINS;
BENCHMARK(punched) GRAINS;
BENCHMARK(device_written) GRAINS;
BENCHMARK(device_zeroed) GRAINS;

}  // namespace

BENCHMARK_MAIN();
