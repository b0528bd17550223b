// A service killed (SIGKILL) while it starts, scans or serves a call leaves
// its pid and status files, its sockets and its database attachment behind;
// the next `telu -watchdirchanged` must start it again all the same, and
// the catalogue must catch up with what changed while it was down.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "qzdba/query/WriteStatement.h"
#include "tests/service/ProgramSupport.h"
#include "tests/service/WatcherFixture.h"
#include "tests/support/Sanitized.h"

namespace {

using namespace std::chrono_literals;
using watchertest::WaitUntil;
using watchertest::WriteFile;

// A state root, a server instance and a registration of the suite's own.
class ServiceKill : public watchertest::RegisteredProgramTest
{
protected:
    static void SetUpTestSuite() { SetUpRegistered("servicekill"); }
    static void TearDownTestSuite() { TearDownRegistered(); }
};

uint32_t ServicePid()
{
    platform::ServiceStatus status;
    if (platform::ServiceControl().QueryStatus(u"Telu", status) != 0)
        return 0;
    return status.processId;
}

// Kills the service once it runs (or once it has a process at all), at the
// latest within `limit`; false when no service process showed up.
bool KillService(std::chrono::milliseconds limit, bool waitForExit = true)
{
    uint32_t pid = 0;
    if (!WaitUntil([&] { return (pid = ServicePid()) != 0; }, limit))
        return false;
    platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
    if (!handle.IsValid())
        return true;  // ended by itself meanwhile
    handle.SendSignal(SIGKILL);
    if (waitForExit)
        handle.WaitForExit(10s);
    return true;
}

// The rows of files that were there at their last check.
std::map<std::string, watchertest::Row> FoundRows(std::map<std::string, watchertest::Row> rows)
{
    std::erase_if(rows, [](const auto& entry) { return (entry.second.flags & qzdba::qzdbffNotFound) != 0; });
    return rows;
}

// What rows and files do not agree on, the first few of each kind.
std::string Difference(const std::map<std::string, uint64_t>& rows, const std::map<std::string, uint64_t>& files)
{
    std::string stale, missing, times;
    int s = 0, m = 0, t = 0;
    for (const auto& [path, time] : rows)
    {
        auto file = files.find(path);
        if (file == files.end())
            stale += ++s <= 5 ? " " + path : "";
        else if (file->second != time)
            times += ++t <= 5 ? " " + path : "";
    }
    for (const auto& [path, time] : files)
        if (rows.find(path) == rows.end())
            missing += ++m <= 5 ? " " + path : "";
    return std::to_string(rows.size()) + " rows for " + std::to_string(files.size()) + " files; " +
           std::to_string(s) + " without a file:" + stale + "; " + std::to_string(m) + " without a row:" + missing +
           "; " + std::to_string(t) + " with another time:" + times + "\n";
}

TEST_F(ServiceKill, AKilledServiceRunsAgainOnTheNextCallAndTheCatalogueCatchesUp)
{
    const std::string root = folder + "/root";
    // Enough files that the start-up scan takes a while.
    for (int i = 0; i < 1000; ++i)
        WriteFile(root + "/d" + std::to_string(i % 10) + "/old" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    SetWatched(root, true);
    telu::test::ProgramResult notified = telutest::RunTelu({"-watchdirchanged"});
    ASSERT_EQ(notified.exitCode, 0) << notified.output;
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_RUNNING));

    int removed = 0, added = 0;
    // While it is down: 50 files go and 50 come.
    auto change = [&] {
        for (int i = 0; i < 50; ++i, ++removed, ++added)
        {
            std::filesystem::remove(root + "/d" + std::to_string(removed % 10) + "/old" + std::to_string(removed) +
                                    ".mp3");
            WriteFile(root + "/n" + std::to_string(added % 7) + "/new" + std::to_string(added) + ".mp3", "y",
                      1700000000 + added);
        }
    };
    // A call in the background, and a kill `delay` after it began.
    int calls = 0;
    auto callAndKill = [&](std::chrono::milliseconds delay) {
        telutest::Background call;
        ASSERT_TRUE(call.Start({telutest::Program(), "-watchdirchanged"},
                               folder + "/call" + std::to_string(++calls) + ".txt"));
        std::this_thread::sleep_for(delay);
        ASSERT_TRUE(KillService(30s));
        EXPECT_GE(call.WaitExit(60s), 0) << "the call whose service was killed ends";
    };
    auto notify = [&] {
        const int failedBefore = telutest::EventCount("NotifyWatchDirChanged of the service failed");
        const auto start = std::chrono::steady_clock::now();
        notified = telutest::RunTelu({"-watchdirchanged"});
        EXPECT_EQ(notified.exitCode, 0) << notified.output;
        EXPECT_EQ(telutest::EventCount("NotifyWatchDirChanged of the service failed"), failedBefore)
            << telutest::ReadWhole(platform::EventLogPath(u"Telu"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(telutest::ServiceState(), platform::SERVICE_RUNNING);
    };
    // Kill points: while the running service serves a call (and the scan it
    // restarts), while a call starts it (before it runs, while it logs in),
    // and while it scans at start-up; every other round the next call comes
    // right after the kill, as the killed process is still ending.
    const int duringCall[] = {0, 30, 100, 250, 600};
    const int duringStart[] = {0, 10, 60, 150, 400, 900, 1300};
    // Under the sanitizers the first five rounds: each kill during a call
    // once, both ways of the start; the plain run repeats them at more points.
    const int rounds = telu::test::kSanitized ? 5 : 10;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        callAndKill(std::chrono::milliseconds(duringCall[round % 5]));
        change();
        if (round % 2 == 0)
        {
            callAndKill(std::chrono::milliseconds(duringStart[round % 7]));
            change();
            notify();
        }
        else
        {
            change();
            notify();  // starts it, and its start-up scan
            std::this_thread::sleep_for(std::chrono::milliseconds(duringStart[round % 7]));
            ASSERT_TRUE(KillService(30s, false));
            notify();
        }
        if (HasFailure())
            break;
    }

    // The rows match the folder: 100 removed and 100 added while down each
    // round.
    // (A file removed while the service was down keeps its row, marked not
    // found, as the start-up check marks it.)
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(100ms);
            return TimesOf(FoundRows(RowsBelow(root))) == FilesBelow(root);
        },
        120s))
        << Difference(TimesOf(FoundRows(RowsBelow(root))), FilesBelow(root))
        << telutest::ReadWhole(platform::EventLogPath(u"Telu"));
}

}  // namespace
