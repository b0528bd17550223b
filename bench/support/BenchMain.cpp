// main of every benchmark program: C.UTF-8 character handling (never
// numeric) and a private state root unless TELU_ROOT names one; a database
// instance a benchmark started is stopped at exit, before the root goes.
#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_madeRoot;

void RemoveRoot()
{
    std::error_code ignored;
    if (!g_madeRoot.empty())
        std::filesystem::remove_all(g_madeRoot, ignored);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (std::getenv("TELU_ROOT") == nullptr)
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/telu-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            return 2;
        g_madeRoot = pattern;
        ::setenv("TELU_ROOT", pattern.c_str(), 1);
        // Registered first, so it runs after the instance's own stop at exit.
        std::atexit(RemoveRoot);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
