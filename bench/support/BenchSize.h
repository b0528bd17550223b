#pragma once
// Sizes of the benchmarks: the full ones measure; a check run (the test
// suite runs every benchmark once, TELU_BENCH_CHECK set) uses the smallest
// that still exercise the same code, so that a benchmark that no longer
// starts fails the suite without costing it minutes.
#include <cstdint>
#include <cstdlib>

inline bool BenchCheckRun()
{
    static const bool check = std::getenv("TELU_BENCH_CHECK") != nullptr;
    return check;
}

// `full` when measuring, `check` in a check run.
inline int64_t BenchSize(int64_t full, int64_t check)
{
    return BenchCheckRun() ? check : full;
}

// The same, where an environment variable may set the size of a quick run.
inline int BenchSize(const char* variable, int full, int check)
{
    const char* value = std::getenv(variable);
    return value != nullptr ? std::atoi(value) : static_cast<int>(BenchSize(full, check));
}
