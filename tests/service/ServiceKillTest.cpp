// A service killed (SIGKILL) while it starts, scans or serves a call leaves
// its pid and status files, its sockets and its database attachment behind;
// the next `telu -watchdirchanged` must start it again all the same, and
// the catalogue must catch up with what changed while it was down.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/service/ProgramSupport.h"
#include "tests/service/WatcherFixture.h"

namespace {

using namespace std::chrono_literals;
using watchertest::WaitUntil;
using watchertest::WriteFile;

// A state root, a server instance and a registration of the suite's own.
class ServiceKill : public watchertest::CatalogueTest
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder("servicekill");
        ::setenv("TELU_ROOT", root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        ASSERT_GE(s_map->Login(0, nullptr, false), 0);
        SetExtension(u"mp3", true);
    }
    static void TearDownTestSuite()
    {
        if (s_map != nullptr)
        {
            s_map->Logout();
            qzdba::CDBAccessMap::LogoutGlobalMap();
            s_map->Release();
            s_map = nullptr;
        }
        telutest::RunTelu({"-shutdowntelu"});
        telutest::RunTelu({"-unregister", "-remove"});
        telutest::KillProgram(telutest::Program());
        telutest::KillProgram(s_instance + "/bin/firebird");
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    static inline std::string s_savedRoot;
    static inline std::string s_instance;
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
bool KillService(std::chrono::milliseconds limit)
{
    uint32_t pid = 0;
    if (!WaitUntil([&] { return (pid = ServicePid()) != 0; }, limit))
        return false;
    platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
    if (!handle.IsValid())
        return true;  // ended by itself meanwhile
    handle.SendSignal(SIGKILL);
    handle.WaitForExit(10s);
    return true;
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

    // Kill points: as the service starts, while it logs in and scans, and
    // while the call that started it is still being served.
    const int delays[] = {0, 10, 30, 60, 100, 150, 250, 400, 600, 900};
    int removed = 0, added = 0;
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        telutest::Background call;
        if (round > 0)
        {
            // The service is down: this call starts it, and its scan.
            ASSERT_TRUE(call.Start({telutest::Program(), "-watchdirchanged"},
                                   folder + "/call" + std::to_string(round) + ".txt"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delays[round % 10]));
        }
        ASSERT_TRUE(KillService(30s));
        if (call.pid > 0)
            EXPECT_GE(call.WaitExit(60s), 0) << "the call whose service was killed ends";
        // While it is down: 50 files go and 50 come.
        for (int i = 0; i < 50; ++i, ++removed, ++added)
        {
            std::filesystem::remove(root + "/d" + std::to_string(removed % 10) + "/old" + std::to_string(removed) +
                                    ".mp3");
            WriteFile(root + "/n" + std::to_string(added % 7) + "/new" + std::to_string(added) + ".mp3", "y",
                      1700000000 + added);
        }
        const int failedBefore = telutest::EventCount("NotifyWatchDirChanged of the service failed");
        const auto start = std::chrono::steady_clock::now();
        notified = telutest::RunTelu({"-watchdirchanged"});
        EXPECT_EQ(notified.exitCode, 0) << notified.output;
        EXPECT_EQ(telutest::EventCount("NotifyWatchDirChanged of the service failed"), failedBefore)
            << telutest::ReadWhole(platform::EventLogPath(u"Telu"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        EXPECT_EQ(telutest::ServiceState(), platform::SERVICE_RUNNING);
        if (HasFatalFailure() || (HasFailure() && round > 0))
            break;
    }

    // The rows match the folder: 1,000 removed and 1,000 added while down.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(100ms);
            return TimesOf(RowsBelow(root)) == FilesBelow(root);
        },
        120s))
        << RowsBelow(root).size() << " rows for " << FilesBelow(root).size() << " files";
}

}  // namespace
