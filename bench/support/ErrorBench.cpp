// A benchmark that reports an error beside one that does not: the suite's
// check run of it must fail (bench/CMakeLists.txt), or a benchmark whose
// work broke would pass unnoticed.
#include <benchmark/benchmark.h>

static void BM_Sound(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Sound);

static void BM_ReportsAnError(benchmark::State& state)
{
    for (auto _ : state)
        state.SkipWithError("the measured work failed");
}
BENCHMARK(BM_ReportsAnError);
