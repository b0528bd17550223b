// main of every benchmark program: C.UTF-8 character handling (never
// numeric) and a private state root unless TELU_ROOT names one; a database
// instance a benchmark started is stopped at exit, before the root goes.
// A benchmark that reports an error fails the program, so that the suite's
// check run (TELU_BENCH_CHECK) sees it.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string g_madeRoot;

void RemoveRoot()
{
    std::error_code ignored;
    if (!g_madeRoot.empty())
        std::filesystem::remove_all(g_madeRoot, ignored);
}

// The console's report, and whether any run ended in an error.
class FailureCountingReporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.error_occurred)
                ++failed;
        ConsoleReporter::ReportRuns(runs);
    }
    int failed = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (std::getenv("TELU_ROOT") == nullptr)
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/telu-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            std::perror("mkdtemp");
            return 2;
        }
        // The database server runs under its own account: it passes through
        // the state root to the folders opened to it, lists nothing.
        if (::geteuid() == 0)
            ::chmod(pattern.c_str(), 0711);
        g_madeRoot = pattern;
        ::setenv("TELU_ROOT", pattern.c_str(), 1);
        // Registered first, so it runs after the instance's own stop at exit.
        std::atexit(RemoveRoot);
    }
    // A check run measures nothing: one iteration of each benchmark.
    std::vector<char*> args(argv, argv + argc);
    static char oneIteration[] = "--benchmark_min_time=0.000001";
    if (std::getenv("TELU_BENCH_CHECK") != nullptr)
        args.insert(args.begin() + 1, oneIteration);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    FailureCountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed != 0)
    {
        std::fprintf(stderr, "%d benchmark run(s) ended in an error\n", reporter.failed);
        return 1;
    }
    return 0;
}
