// The cost of one command of a substitution: /bin/sh runs `true` under its supervisor, in a
// PID namespace of its own (the default where the kernel gives one) or with the supervisor as
// the subreaper only:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSECTR_BENCH=ON
//   -DSECTR_TESTS=OFF && ninja -C build-bench && build-bench/bench/bench_shell_bench
#include <benchmark/benchmark.h>

#include "platform/platform.h"

namespace {

void BM_command(benchmark::State& state) {
    shell_namespaces_override(state.range(0) != 0);
    for (auto _ : state) {
        if (shell_run("true") != 0) state.SkipWithError("the command failed");
    }
    shell_namespaces_override(true);
}
BENCHMARK(BM_command)
    ->ArgName("own_pid_namespace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
