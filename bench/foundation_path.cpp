// The cost of the path work the watcher and the write layer do for every
// file: parsing a path, rebuilding it from parts, and comparing two paths
// (canonical and with a "..").

#include "foundation/Path.h"

#include <benchmark/benchmark.h>

namespace
{
using QzOSAL::QzPath;

const char16_t* const kFile = u"C:\\Users\\anna\\Music\\Some Artist\\Some Album\\07 - Some Title.mp3";

void BM_Path_Parse(benchmark::State& state)
{
    for (auto _ : state)
    {
        QzPath p(kFile);
        benchmark::DoNotOptimize(p.GetPathText());
    }
}

void BM_Path_SetParts(benchmark::State& state)
{
    const CWideString root(u"C:"), dir(u"\\Users\\anna\\Music\\Some Artist\\Some Album"), name(u"07 - Some Title"),
        ext(u"mp3");
    QzPath p;
    for (auto _ : state)
    {
        p.SetParts(root, dir, name, ext);
        benchmark::DoNotOptimize(p.GetPathText());
    }
}

void BM_Path_IsSamePath(benchmark::State& state)
{
    const QzPath a(kFile);
    const QzPath b(state.range(0) ? u"c:\\users\\anna\\music\\x\\..\\some artist\\some album\\07 - some title.MP3"
                                  : u"c:\\users\\anna\\music\\some artist\\some album\\07 - some title.MP3");
    for (auto _ : state)
        benchmark::DoNotOptimize(a.IsSamePath(b));
}

void BM_Path_AppendFolder(benchmark::State& state)
{
    for (auto _ : state)
    {
        QzPath p(u"C:\\Users\\anna\\Music\\");
        p.AppendFolder(u"Some Artist\\Some Album");
        benchmark::DoNotOptimize(p.GetPathText());
    }
}
} // namespace

BENCHMARK(BM_Path_Parse);
BENCHMARK(BM_Path_SetParts);
BENCHMARK(BM_Path_IsSamePath)->Arg(0)->Arg(1);
BENCHMARK(BM_Path_AppendFolder);
