// Wildcard-derived expressions and expressions with repeated groups against realistic file
// names, the matcher side by side with glibc's regexec on the same expressions compiled
// once; and the worst cases found for patterns with several `*` or nested repetitions
// against 255-byte names.
#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "regex/regex.h"
#include "runtime/runtime.h"

namespace {

const char* const expressions[] = {
    "^.*\\.img$",
    "^a.*b.*c$",
    "^[a-f].*\\.[ch]$",
    "^.*-.*-.*\\.bin$",
    "^([a-z]+[-_.])*[a-z]+\\.bin$",
    "^[a-z]+([-_.][a-z0-9]+){1,3}\\.img$",
};

// 100,000 lower-case names as a directory holds them: stems, numbers, dashes,
// underscores and dots, mostly short, a few long.
std::vector<std::string> make_names() {
    static const char* const stems[] = {
        "boot",   "disk",  "kernel", "main",   "util",   "photo", "img",   "backup",
        "report", "notes", "lib",    "config", "a",      "abc",   "data",  "floppy",
        "fat12",  "bios",  "dump",   "sector", "readme", "build", "cache", "font",
    };
    static const char* const extensions[] = {
        ".img", ".bin", ".c", ".h", ".txt", ".tar.gz", ".jpg", ".o", "", ".cfg", ".bak", ".dir",
    };
    uint64_t state = 12345;
    auto below = [&state](uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    std::vector<std::string> names;
    names.reserve(100000);
    while (names.size() < 100000) {
        std::string name = stems[below(24)];
        for (int parts = static_cast<int>(below(4)); parts > 0; --parts) {
            name += "-_."[below(3)];
            name += below(2) ? std::string(stems[below(24)]) : std::to_string(below(10000));
        }
        if (below(20) == 0) name += std::string(below(60), "abcxyz-"[below(7)]);
        name += extensions[below(12)];
        names.push_back(name);
    }
    return names;
}

const std::vector<std::string>& names() {
    static const std::vector<std::string> all = make_names();
    return all;
}

char* compile_ours(const char* expression) {
    char* compiled = regcmp(expression, nullptr);
    if (!compiled) std::abort();
    return compiled;
}

regex_t compile_glibc(const char* expression) {
    regex_t posix;
    if (regcomp(&posix, expression, REG_EXTENDED | REG_NOSUB) != 0) std::abort();
    return posix;
}

void BM_sectr(benchmark::State& state) {
    char* compiled = compile_ours(expressions[state.range(0)]);
    long matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const std::string& name : names())
            matched += regex_mismatch(name.c_str(), compiled) == 0;
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names().size()));
    state.SetLabel(std::string(expressions[state.range(0)]) + " matched " +
                   std::to_string(matched));
    mem_free(compiled);
}

void BM_glibc(benchmark::State& state) {
    regex_t posix = compile_glibc(expressions[state.range(0)]);
    long matched = 0;
    for (auto _ : state) {
        matched = 0;
        for (const std::string& name : names()) {
            matched += regexec(&posix, name.c_str(), 0, nullptr, 0) == 0;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names().size()));
    state.SetLabel(std::string(expressions[state.range(0)]) + " matched " +
                   std::to_string(matched));
    regfree(&posix);
}

BENCHMARK(BM_sectr)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glibc)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Patterns with several `*` against a 255-byte name that almost matches: every way of
// splitting the name among the stars is a candidate; in the last three, every way of
// splitting it among the iterations of a group.
struct worst_case {
    const char* expression;
    std::string name;
};
const worst_case worst_cases[] = {
    {"^.*-.*-.*-.*x.*\\.bin$", std::string(251, '-') + ".bin"},
    {"^a.*a.*a.*a.*a.*c.*b$", std::string(254, 'a') + "b"},
    {"^.*.*.*.*.*.*.*.*x.*y$", std::string(255, 'y')},
    {"^[a-z]*[a-z]*[a-z]*[a-z]*0.*q$", std::string(255, 'q')},
    {"^.*x.*y.*z.*q.*w$",
     [] {
         std::string s;
         while (s.size() < 252) s += "xyz";
         return s + "www";
     }()},
    {"^a.*a.*a.*a.*a.*a.*a.*a.*b.*\\.c$", std::string(253, 'a') + ".c"},
    {"^(a+)+b$", std::string(255, 'a')},
    {"^(.*-){3}x$", std::string(255, '-')},
    {"^([a-z]*[0-9]){4}q$",
     [] {
         std::string s;
         while (s.size() < 255) s += "ab1";
         return s;
     }()},
};

// One expression against one name, ours and glibc's.
void run_ours(benchmark::State& state, const worst_case& w) {
    char* compiled = compile_ours(w.expression);
    for (auto _ : state) benchmark::DoNotOptimize(regex_mismatch(w.name.c_str(), compiled));
    state.SetLabel(w.expression);
    mem_free(compiled);
}

void run_glibc(benchmark::State& state, const worst_case& w) {
    regex_t posix = compile_glibc(w.expression);
    for (auto _ : state) {
        benchmark::DoNotOptimize(regexec(&posix, w.name.c_str(), 0, nullptr, 0));
    }
    state.SetLabel(w.expression);
    regfree(&posix);
}

void BM_sectr_worst(benchmark::State& state) {
    run_ours(state, worst_cases[state.range(0)]);
}

void BM_glibc_worst(benchmark::State& state) {
    run_glibc(state, worst_cases[state.range(0)]);
}

BENCHMARK(BM_sectr_worst)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glibc_worst)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

// Names that hold every byte a match needs, in order, so that only the search can tell:
// the positions of every start are carried through the expression at once where the
// search's records cannot fill the area (no repeated group, or (a+)+ whose memo of
// failures keeps it from more than two iterations), elsewhere the backtracking search
// walks (its memo of failures keeps it polynomial).
const worst_case past_the_filter[] = {
    {"^[a-z]*[a-z]*[a-z]*[a-z]*0.*q$", std::string(250, 'q') + "-0q"},
    {"^a.*a.*a.*a.*a.*c.*b$", std::string(120, 'a') + "c" + std::string(120, 'a') + "xb"},
    {"^[a-z]*-[a-z]*-[a-z]*x$", std::string(120, 'a') + "-" + std::string(120, 'b') + "-cx0x"},
    {"^(a+)+b$", std::string(253, 'a') + "cb"},
};

void BM_sectr_past_filter(benchmark::State& state) {
    run_ours(state, past_the_filter[state.range(0)]);
}

void BM_glibc_past_filter(benchmark::State& state) {
    run_glibc(state, past_the_filter[state.range(0)]);
}

BENCHMARK(BM_sectr_past_filter)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glibc_past_filter)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
