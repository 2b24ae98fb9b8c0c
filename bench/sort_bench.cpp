// Sorting files of fixed-length records: sort_file with a budget of 200 records and with
// the largest budget (the one the directory reader's work file is sorted with), and GNU
// sort on the same records written as lines (LC_ALL=C sort -f, one thread, -S set to the
// same budget), side by side.
//
// Time per record is reported as the counter "per_record"; run with
//   build-release/bench/bench_sort_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "bench/scratch.h"
#include "sort/sort.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory for the inputs, the copies sorted and the work files.
const std::string& scratch() {
    const std::string& dir = scratch_directory("sectr-sort-bench");
    static const bool temp_set = setenv("TEMP", dir.c_str(), 1) == 0;
    (void)temp_set;
    return dir;
}

// The records of one size and width (letters of both cases and digits, like names), as a
// record file and as a file of lines; made once per run.
struct inputs {
    std::string records;
    std::string lines;
};

const inputs& input_files(size_t count, size_t nch) {
    static std::map<std::pair<size_t, size_t>, inputs> made;
    auto key = std::make_pair(count, nch);
    if (auto it = made.find(key); it != made.end()) return it->second;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 rng(static_cast<unsigned>(count * 1000 + nch));
    inputs f{scratch() + "/rec_" + std::to_string(count) + "_" + std::to_string(nch),
             scratch() + "/lin_" + std::to_string(count) + "_" + std::to_string(nch)};
    std::ofstream rec(f.records, std::ios::binary);
    std::ofstream lin(f.lines, std::ios::binary);
    std::string r(nch, ' ');
    for (size_t k = 0; k < count; ++k) {
        for (char& c : r) c = alphabet[rng() % (sizeof alphabet - 1)];
        rec << r;
        lin << r << '\n';
    }
    return made[key] = f;
}

int32_t budget(size_t nch, bool directory_budget) {
    if (directory_budget) return static_cast<int32_t>(200 * nch);
    return static_cast<int32_t>((65512 / nch + 32757) * 4);  // the largest budget
}

void copy_file(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Arguments: record count, record width, 1 for the directory reader's budget.
void sort_file_records(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    size_t nch = static_cast<size_t>(state.range(1));
    int32_t maxram = budget(nch, state.range(2) != 0);
    const inputs& in = input_files(count, nch);
    std::string work = scratch() + "/sorted";
    std::string layout = std::to_string(nch) + "Cy";
    for (auto _ : state) {
        state.PauseTiming();
        copy_file(in.records, work);
        state.ResumeTiming();
        int r = sort_file(work.c_str(), work.c_str(), static_cast<int16_t>(nch), maxram,
                          layout.c_str(), "+");
        if (r != 0) state.SkipWithError("sort_file failed");
    }
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void gnu_sort_lines(benchmark::State& state) {
    size_t count = static_cast<size_t>(state.range(0));
    size_t nch = static_cast<size_t>(state.range(1));
    int32_t maxram = budget(nch, state.range(2) != 0);
    const inputs& in = input_files(count, nch);
    std::string command = "LC_ALL=C TMPDIR='" + scratch() + "' sort -f --parallel=1 -S " +
                          std::to_string(maxram) + "b -o '" + scratch() + "/sorted_lines' '" +
                          in.lines + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("sort failed");
    }
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// Each configuration runs sort_file and then GNU sort, so the two stand side by side.
int main(int argc, char** argv) {
    for (int64_t directory_budget : {1, 0}) {
        for (int64_t nch : {13, 256}) {
            for (int64_t count : {10'000, 100'000, 1'000'000}) {
                int64_t iterations = count == 10'000 ? 5 : count == 100'000 ? 2 : 1;
                using runner = void (*)(benchmark::State&);
                const std::pair<const char*, runner> runners[] = {{"sort_file", sort_file_records},
                                                                  {"gnu_sort", gnu_sort_lines}};
                for (auto [name, fn] : runners) {
                    benchmark::RegisterBenchmark(name, fn)
                        ->Args({count, nch, directory_budget})
                        ->ArgNames({"records", "nch", "dir_budget"})
                        ->Iterations(iterations)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
