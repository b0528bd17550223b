// The folder watch against a plain inotify read loop on the same tree, in
// the same run: how fast each drains a burst of creates the kernel has
// queued (events per second, and the watch's time as a multiple of the
// loop's: goal at most 1.5), how long one create takes to reach each
// (p50, p99), and the memory the watch holds for 10,000 folders.
// Many watched folders below one deep path, as the service watches them (a
// files and a folders watch each, one queue): the idle cost with 1 and with
// 500 of them (per watched folder, 500 against 1: goal at most 2; and
// against a thread that only looks at each watched path on the same beat,
// which the watches no longer do: goal at most 2), and what files made and removed in a folder above them
// cost the thread that waits on the queue, against the same churn in a
// folder beside them (goal at most 5).
// An overflow of the kernel's queue beside a quiet tree of 100,000 files in
// 10,000 folders (WATCHER_BENCH_QUIET_FILES sets another size): the longest
// the reading thread spends in one wait for completions while the overflow
// is judged, against the longest while it reads a burst of half the
// queue's size without an overflow (the floor; goal: the same order).

#include "platform/FolderWatch.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/StateRoot.h"
#include "bench/support/BenchSize.h"

namespace
{
namespace fs = std::filesystem;
using BenchClock = std::chrono::steady_clock;

constexpr int kFolders = 100;
const int kBurst = static_cast<int>(BenchSize(10000, 100));  // below the kernel's default queue of 16384
const int kLatencySamples = static_cast<int>(BenchSize(2000, 20));
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

const std::string& Tree()
{
    static const std::string root = [] {
        std::string path = platform::StatePath("bench-watch-tree");
        for (int i = 0; i < kFolders; ++i)
            fs::create_directories(path + "/f" + std::to_string(i));
        return path;
    }();
    return root;
}

std::string FilePath(int i)
{
    return Tree() + "/f" + std::to_string(i % kFolders) + "/n" + std::to_string(i) + ".mp3";
}

void Touch(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

// The plain loop: one inotify instance with a watch on every folder.
struct PlainLoop
{
    PlainLoop() : fd(::inotify_init1(IN_CLOEXEC))
    {
        ::inotify_add_watch(fd, Tree().c_str(), kMask);
        for (int i = 0; i < kFolders; ++i)
            ::inotify_add_watch(fd, (Tree() + "/f" + std::to_string(i)).c_str(), kMask);
    }
    ~PlainLoop() { ::close(fd); }
    // Reads until `count` creates (or removals) came; what a minimal
    // consumer does with each event: look at its mask and name.
    void Drain(int count, bool creates = true)
    {
        const uint32_t wanted = creates ? IN_CREATE : IN_DELETE;
        alignas(inotify_event) char buffer[64 * 1024];
        int seen = 0;
        while (seen < count)
        {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & wanted) && event->len > 0 && event->name[0] != '\0')
                    ++seen;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    int fd;
};

// The watch with its reader, as the service's completion-port thread uses it.
struct WatchLoop
{
    WatchLoop() : buffer(8192 / 4)
    {
        watch.Open(Tree(), true, 0x59, queue);
        watch.Read(buffer.data(), 8192, 1);
    }
    void Drain(int count, bool creates = true)
    {
        const uint32_t wanted = creates ? platform::FILE_ACTION_ADDED : platform::FILE_ACTION_REMOVED;
        int seen = 0;
        while (seen < count)
        {
            platform::Completion completion;
            if (!queue.Get(completion))
                return;
            platform::ForEachChangeRecord(buffer.data(), completion.bytes, [&](uint32_t action, std::u16string_view name) {
                if (action == wanted && !name.empty())
                    ++seen;
            });
            watch.Read(buffer.data(), 8192, 1);
        }
    }
    platform::CompletionQueue queue;
    platform::FolderWatch watch;
    std::vector<uint32_t> buffer;
};

// Both loops watch the tree at once, so each burst of creates is queued
// for both; each drains the same events in turn, timed on its own.
void BM_Burst_WatchAgainstPlainLoop(benchmark::State& state)
{
    PlainLoop plain;
    WatchLoop watch;
    double plainSeconds = 0;
    double watchSeconds = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < kBurst; ++i)
            Touch(FilePath(i));
        state.ResumeTiming();
        auto start = BenchClock::now();
        plain.Drain(kBurst);
        auto middle = BenchClock::now();
        watch.Drain(kBurst);
        auto end = BenchClock::now();
        plainSeconds += std::chrono::duration<double>(middle - start).count();
        watchSeconds += std::chrono::duration<double>(end - middle).count();
        state.PauseTiming();
        for (int i = 0; i < kBurst; ++i)
            ::unlink(FilePath(i).c_str());
        plain.Drain(kBurst, false);
        watch.Drain(kBurst, false);
        state.ResumeTiming();
    }
    const double events = static_cast<double>(kBurst) * static_cast<double>(state.iterations());
    state.counters["plain_events_per_s"] = events / plainSeconds;
    state.counters["watch_events_per_s"] = events / watchSeconds;
    state.counters["vs_plain"] = watchSeconds / plainSeconds;
}

template <typename Loop>
void Latency(benchmark::State& state, Loop& loop)
{
    std::vector<double> samples;
    int next = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kLatencySamples; ++i, ++next)
        {
            std::string path = FilePath(next);
            auto start = BenchClock::now();
            Touch(path);
            loop.Drain(1);
            samples.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - start).count());
            state.PauseTiming();
            ::unlink(path.c_str());
            loop.Drain(1, false);
            state.ResumeTiming();
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_Latency_PlainInotifyLoop(benchmark::State& state)
{
    PlainLoop loop;
    Latency(state, loop);
}

void BM_Latency_FolderWatch(benchmark::State& state)
{
    WatchLoop loop;
    Latency(state, loop);
}

// Heap the watch holds for a tree of 10,000 folders (the kernel's own
// memory per watch comes on top).
void BM_Memory_FolderWatch10000Folders(benchmark::State& state)
{
    const std::string root = platform::StatePath("bench-watch-memory");
    const int side = static_cast<int>(BenchSize(100, 3));
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            fs::create_directories(root + "/a" + std::to_string(i) + "/b" + std::to_string(j));
    double held = 0;
    uint32_t folders = 0;
    for (auto _ : state)
    {
        platform::CompletionQueue queue;
        size_t before = mallinfo2().uordblks;
        {
            platform::FolderWatch watch;
            watch.Open(root, true, 0x59, queue);
            held = static_cast<double>(mallinfo2().uordblks - before);
            folders = watch.WatchedFolders();
            if (watch.UnwatchedFolders() != 0)
                state.SkipWithError("the kernel's watch limit is below 10,101");
        }
    }
    state.counters["folders"] = folders;
    state.counters["heap_bytes"] = held;
    state.counters["bytes_per_folder"] = folders ? held / folders : 0;
    fs::remove_all(root);
}

// ---- many watched folders below one deep path

constexpr int kDeep = 20;
constexpr int kManyFolders = 500;

// <state>/bench-watch-deep/d1/.../d19/w<i>: kManyFolders watched folders
// 20 names below the state root's folder.
const std::string& DeepPath()
{
    static const std::string path = [] {
        std::string at = platform::StatePath("bench-watch-deep");
        for (int i = 1; i < kDeep; ++i)
            at += "/d" + std::to_string(i);
        for (int i = 0; i < kManyFolders; ++i)
            fs::create_directories(at + "/w" + std::to_string(i));
        fs::create_directories(platform::StatePath("bench-watch-beside"));
        return at;
    }();
    return path;
}

double ThreadSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `folders` watched folders with the service's two watches each on one
// queue, and the thread that waits on it (reads issued again after each
// completion); the thread's own CPU time is kept when it stops.
struct WatchedFolders
{
    WatchedFolders(int folders, std::chrono::milliseconds pathCheck)
    {
        platform::FolderWatchOptions options;
        options.pathCheckInterval = pathCheck;
        for (int i = 0; i < 2 * folders; ++i)
        {
            auto watch = std::make_unique<platform::FolderWatch>();
            watch->Open(DeepPath() + "/w" + std::to_string(i / 2), true, i % 2 ? 0x02 : 0x59, queue, options);
            watches.push_back(std::move(watch));
            buffers.emplace_back(8192 / 4);
        }
        for (size_t i = 0; i < watches.size(); ++i)
            watches[i]->Read(buffers[i].data(), 8192, i + 1);
        thread = std::thread([this] {
            const double start = ThreadSeconds();
            platform::Completion completion;
            while (!stop.load())
            {
                if (!queue.Get(completion, std::chrono::milliseconds(50)) || completion.key == 0)
                    continue;
                watches[completion.key - 1]->Read(buffers[completion.key - 1].data(), 8192, completion.key);
            }
            cpu = ThreadSeconds() - start;
        });
    }
    // The waiting thread's CPU seconds.
    double Stop()
    {
        stop = true;
        queue.Post(0, 0);
        thread.join();
        return cpu;
    }
    ~WatchedFolders()
    {
        if (thread.joinable())
            Stop();
    }
    platform::CompletionQueue queue;
    std::vector<std::unique_ptr<platform::FolderWatch>> watches;
    std::vector<std::vector<uint32_t>> buffers;
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread thread;
};

// The floor the idle cost was held to while every watch looked at its path
// on a clock: a thread that wakes on the same beat and looks at each watched
// path once per watch. A watch whose way the kernel tells in full looks at
// nothing now, so the ratio to it reads far below 1.
double StatFloor(int folders, std::chrono::milliseconds beat, std::chrono::milliseconds span)
{
    double cpu = 0;
    std::thread thread([&] {
        const double start = ThreadSeconds();
        const auto end = BenchClock::now() + span;
        while (BenchClock::now() < end)
        {
            std::this_thread::sleep_for(beat);
            struct stat st;
            for (int i = 0; i < 2 * folders; ++i)
                ::stat((DeepPath() + "/w" + std::to_string(i / 2)).c_str(), &st);
        }
        cpu = ThreadSeconds() - start;
    });
    thread.join();
    return cpu;
}

// The idle cost of 1 and of 500 watched folders below the same 20-deep
// path: the waiting thread's CPU over the same span, with the interval of
// the periodic look at 20 ms (a hundred times the service's pace, so that
// a short run would measure a way that still needs it).
void BM_Idle_ManyWatchedFoldersBelowOnePath(benchmark::State& state)
{
    const auto beat = std::chrono::milliseconds(20);
    const auto span = std::chrono::milliseconds(BenchSize(3000, 200));
    double one = 0;
    double many = 0;
    double floor = 0;
    for (auto _ : state)
    {
        {
            WatchedFolders watched(1, beat);
            std::this_thread::sleep_for(span);
            one += watched.Stop();
        }
        {
            WatchedFolders watched(kManyFolders, beat);
            std::this_thread::sleep_for(span);
            many += watched.Stop();
        }
        floor += StatFloor(kManyFolders, beat, span);
    }
    const double seconds = std::chrono::duration<double>(span).count() * static_cast<double>(state.iterations());
    state.counters["cpu_per_s_1"] = one / seconds;
    state.counters["cpu_per_s_500"] = many / seconds;
    state.counters["per_folder_500_vs_1"] = (many / kManyFolders) / std::max(one, 1e-9);
    state.counters["vs_stat_floor"] = many / std::max(floor, 1e-9);
}

// Files made and removed in a folder above 500 watched folders (10 names
// above them), against the same in a folder beside them: the waiting
// thread's CPU and the churning program's time.
void BM_Churn_InAFolderAboveManyWatchedFolders(benchmark::State& state)
{
    const int files = static_cast<int>(BenchSize(200000, 2000));
    std::string above = DeepPath();
    for (int i = 0; i < 10; ++i)
        above = fs::path(above).parent_path().string();
    const std::string beside = platform::StatePath("bench-watch-beside");
    double cpuAbove = 0;
    double cpuBeside = 0;
    double timeAbove = 0;
    double timeBeside = 0;
    auto churn = [&](const std::string& folder, double& cpu, double& time) {
        WatchedFolders watched(kManyFolders, std::chrono::milliseconds(2000));
        const auto start = BenchClock::now();
        for (int i = 0; i < files; ++i)
        {
            const std::string path = folder + "/churn" + std::to_string(i % 64) + ".tmp";
            Touch(path);
            ::unlink(path.c_str());
        }
        time += std::chrono::duration<double>(BenchClock::now() - start).count();
        cpu += watched.Stop();
    };
    for (auto _ : state)
    {
        churn(beside, cpuBeside, timeBeside);
        churn(above, cpuAbove, timeAbove);
    }
    state.counters["files"] = files;
    state.counters["cpu_s_above"] = cpuAbove / static_cast<double>(state.iterations());
    state.counters["cpu_s_beside"] = cpuBeside / static_cast<double>(state.iterations());
    state.counters["cpu_vs_beside"] = cpuAbove / std::max(cpuBeside, 1e-6);
    state.counters["churn_time_vs_beside"] = timeAbove / std::max(timeBeside, 1e-9);
}

// Reads completions as the service's thread does, each wait up to 1 ms, for
// `span` after `until` holds (checked after each wait); the longest wait.
template <typename Until>
double LongestWait(platform::CompletionQueue& queue, std::vector<std::vector<uint32_t>>& buffers,
                   std::vector<platform::FolderWatch*>& watches, std::vector<int>& zeroReads, Until until,
                   std::chrono::milliseconds span)
{
    double longest = 0;
    BenchClock::time_point met{};
    for (const auto deadline = BenchClock::now() + std::chrono::minutes(2); BenchClock::now() < deadline;)
    {
        const auto start = BenchClock::now();
        platform::Completion completion;
        const bool got = queue.Get(completion, std::chrono::milliseconds(1));
        longest = std::max(longest, std::chrono::duration<double>(BenchClock::now() - start).count());
        if (got && completion.key >= 1 && completion.key <= watches.size())
        {
            const size_t at = completion.key - 1;
            if (completion.bytes == 0)
                ++zeroReads[at];
            watches[at]->Read(buffers[at].data(), 8192, completion.key);
        }
        if (met == BenchClock::time_point{} && until())
            met = BenchClock::now();
        if (met != BenchClock::time_point{} && BenchClock::now() - met >= span)
            break;
    }
    return longest;
}

void BM_Overflow_ReadingBesideAQuietTree(benchmark::State& state)
{
    const int files = BenchSize("WATCHER_BENCH_QUIET_FILES", 100000, 200);
    size_t queueSize = 16384;
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "re"))
    {
        if (std::fscanf(file, "%zu", &queueSize) != 1)
            queueSize = 16384;
        std::fclose(file);
    }
    const std::string base = platform::StatePath("bench-overflow-quiet");
    fs::remove_all(base);
    const std::string quiet = base + "/quiet";
    const std::string noisy = base + "/noisy";
    for (int i = 0; i < files; ++i)
    {
        if (i % 10 == 0)
            fs::create_directories(quiet + "/d" + std::to_string(i / 10));
        Touch(quiet + "/d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".mp3");
    }
    // Older than 2 s when the queue overflows, so that a judgement by
    // change times against the clock (with 2 s of slack) would look at all
    // of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    double floor = 0;
    double held = 0;
    int quietZero = 0;
    int noisyZero = 0;
    uint64_t overflows = 0;
    for (auto _ : state)
    {
        fs::remove_all(noisy);
        fs::create_directories(noisy + "/floor");
        fs::create_directories(noisy + "/over");
        platform::CompletionQueue queue;
        platform::FolderWatch quietWatch;
        platform::FolderWatch noisyWatch;
        std::vector<std::vector<uint32_t>> buffers(2, std::vector<uint32_t>(2048));
        std::vector<platform::FolderWatch*> watches = {&quietWatch, &noisyWatch};
        std::vector<int> zeroReads(2, 0);
        quietWatch.Open(quiet, true, 0x59, queue);
        noisyWatch.Open(noisy, true, 0x59, queue);
        for (size_t at = 0; at < watches.size(); ++at)
            watches[at]->Read(buffers[at].data(), 8192, at + 1);
        // The floor: half a queue of creates, read once made.
        for (size_t i = 0; i < queueSize / 2; ++i)
            Touch(noisy + "/floor/n" + std::to_string(i));
        floor = std::max(floor, LongestWait(queue, buffers, watches, zeroReads, [] { return true; },
                                            std::chrono::milliseconds(500)));
        // More creates than the queue holds while nobody reads; then read
        // until the noisy tree was told, and for 3 s after, while the quiet
        // tree is judged.
        for (size_t i = 0; i < queueSize + 500; ++i)
            Touch(noisy + "/over/n" + std::to_string(i));
        held = std::max(held, LongestWait(queue, buffers, watches, zeroReads, [&] { return zeroReads[1] > 0; },
                                          std::chrono::milliseconds(3000)));
        quietZero += zeroReads[0];
        noisyZero += zeroReads[1];
        overflows += queue.Overflows();
    }
    fs::remove_all(base);
    if (overflows == 0)
        state.SkipWithError("the kernel's queue never overflowed");
    state.counters["quiet_files"] = files;
    state.counters["longest_wait_overflow_ms"] = held * 1000;
    state.counters["longest_wait_floor_ms"] = floor * 1000;
    state.counters["overflow_vs_floor"] = held / std::max(floor, 1e-9);
    state.counters["quiet_zero_reads"] = quietZero;
    state.counters["noisy_zero_reads"] = noisyZero;
}

BENCHMARK(BM_Overflow_ReadingBesideAQuietTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Idle_ManyWatchedFoldersBelowOnePath)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Churn_InAFolderAboveManyWatchedFolders)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Burst_WatchAgainstPlainLoop)->Unit(benchmark::kMillisecond)->Iterations(BenchSize(30, 1));
BENCHMARK(BM_Latency_PlainInotifyLoop)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Latency_FolderWatch)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory_FolderWatch10000Folders)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
