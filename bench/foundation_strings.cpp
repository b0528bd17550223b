// CWideString against std::u16string doing the same work: copies, appends and
// formatting. The pools show in the short cases; TELU_NO_POOLS builds show
// the cost without them.

#include "foundation/WideString.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>

namespace
{
std::u16string Text(int64_t length) { return std::u16string(static_cast<size_t>(length), u'x'); }

void BM_Copy_WideString(benchmark::State& state)
{
    const CWideString source(std::u16string_view(Text(state.range(0))));
    for (auto _ : state)
    {
        CWideString copy(source);
        benchmark::DoNotOptimize(copy.GetString());
    }
}

void BM_Copy_U16String(benchmark::State& state)
{
    const std::u16string source = Text(state.range(0));
    for (auto _ : state)
    {
        std::u16string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}

// A copy that is then changed: the copy-on-write path.
void BM_CopyAndChange_WideString(benchmark::State& state)
{
    const CWideString source(std::u16string_view(Text(state.range(0))));
    for (auto _ : state)
    {
        CWideString copy(source);
        copy.SetAt(0, u'y');
        benchmark::DoNotOptimize(copy.GetString());
    }
}

void BM_CopyAndChange_U16String(benchmark::State& state)
{
    const std::u16string source = Text(state.range(0));
    for (auto _ : state)
    {
        std::u16string copy(source);
        copy[0] = u'y';
        benchmark::DoNotOptimize(copy.data());
    }
}

// Building a path-like text of n pieces, one append at a time. The
// CWideString case also reports "vs_u16string": its time over the
// std::u16string floor's, both timed in alternating short rounds so that a
// change of the machine's load weighs on both alike.
template <class String>
void AppendPieces(int64_t pieces)
{
    String s;
    for (int64_t i = 0; i < pieces; ++i)
        s += u"\\folder";
    benchmark::DoNotOptimize(s);
}

template <class String>
double TimeRound(int64_t pieces, int runs)
{
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        AppendPieces<String>(pieces);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_Append_WideString(benchmark::State& state)
{
    for (auto _ : state)
        AppendPieces<CWideString>(state.range(0));
    const int runs = static_cast<int>(std::max<int64_t>(1, 4096 / state.range(0)));
    double wide = 0;
    double floor = 0;
    for (int round = 0; round < 200; ++round)
    {
        floor += TimeRound<std::u16string>(state.range(0), runs);
        wide += TimeRound<CWideString>(state.range(0), runs);
    }
    state.counters["vs_u16string"] = wide / floor;
}

void BM_Append_U16String(benchmark::State& state)
{
    for (auto _ : state)
        AppendPieces<std::u16string>(state.range(0));
}

// A log line or SQL fragment: text, an int, a 64-bit int and a double.
void BM_Format_WideString(benchmark::State& state)
{
    const CWideString name(u"C_Filename");
    for (auto _ : state)
    {
        CWideString s;
        s.Format(u"UPDATE T SET %s = %i, C_Size = %I64d, C_Rate = %.1f", name, 42, int64_t{5000000000}, 99.5);
        benchmark::DoNotOptimize(s.GetString());
    }
}

void BM_Format_U16String(benchmark::State& state)
{
    const std::u16string name(u"C_Filename");
    for (auto _ : state)
    {
        // The same text built by hand with std::to_chars.
        char buf[64];
        std::u16string s(u"UPDATE T SET ");
        s += name;
        s += u" = ";
        auto r = std::to_chars(buf, buf + sizeof buf, 42);
        s.append(buf, r.ptr);
        s += u", C_Size = ";
        r = std::to_chars(buf, buf + sizeof buf, int64_t{5000000000});
        s.append(buf, r.ptr);
        s += u", C_Rate = ";
        r = std::to_chars(buf, buf + sizeof buf, 99.5, std::chars_format::fixed, 1);
        s.append(buf, r.ptr);
        benchmark::DoNotOptimize(s.data());
    }
}
} // namespace

BENCHMARK(BM_Copy_WideString)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Copy_U16String)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CopyAndChange_WideString)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CopyAndChange_U16String)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Append_WideString)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(BM_Append_U16String)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(BM_Format_WideString);
BENCHMARK(BM_Format_U16String);
