// Parts of the access map that need no server: connection objects per
// thread, the process-wide map, the service host's calls and the trace log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/EventLog.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/qzdba_telu.h"
#include "tests/qzdba/AccessMapSupport.h"

using namespace qzdbatest;
using qzdba::CDBAccessMap;

namespace {

struct TeluCalls
{
    std::vector<std::string> calls;
};
TeluCalls g_telu;

class FakeTelu : public qzdba::IQzTELU
{
public:
    int32_t StartWatchingFileChanges() override
    {
        g_telu.calls.push_back("StartWatchingFileChanges");
        return 0;
    }
    int32_t AutoBackup() override
    {
        g_telu.calls.push_back("AutoBackup");
        return 0;
    }
    int32_t NotifyWatchDirChanged() override
    {
        g_telu.calls.push_back("NotifyWatchDirChanged");
        return 0x80004005;
    }
};

}  // namespace

TEST(AccessMapThreads, KeysAreNeverReusedAcrossThreads)
{
    const uint64_t mine = qzdba::CurrentThreadKey();
    EXPECT_EQ(qzdba::CurrentThreadKey(), mine);
    std::vector<uint64_t> others;
    for (int i = 0; i < 20; ++i)
    {
        uint64_t key = 0;
        std::thread([&] { key = qzdba::CurrentThreadKey(); }).join();
        others.push_back(key);
    }
    std::sort(others.begin(), others.end());
    EXPECT_EQ(std::adjacent_find(others.begin(), others.end()), others.end());
    EXPECT_EQ(std::find(others.begin(), others.end(), mine), others.end());
}

TEST(AccessMapThreads, EachThreadHasItsOwnConnectionObject)
{
    MapHolder map;
    EXPECT_EQ(map->GetThreadAccess(false), nullptr);
    qzdba::CDBAccess* mine = map->GetThreadAccess(true);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(map->GetThreadAccess(true), mine);
    qzdba::CDBAccess* other = nullptr;
    std::thread([&] {
        other = map->GetThreadAccess(true);
        int32_t left = -1;
        EXPECT_EQ(map->LogoutThread(&left), 0);
        EXPECT_EQ(left, 1);
        EXPECT_EQ(map->LogoutThread(&left), qzdba::QZDB_S_NO_CONNECTION);
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(map->ConnectionCount(), 1u);
    map->ShutdownAllConnections();
    EXPECT_EQ(map->ConnectionCount(), 0u);
    EXPECT_EQ(map->Logout(), qzdba::QZDB_S_NO_CONNECTION);
}

TEST(AccessMapThreads, ProcessWideMapLivesUntilItsLastThreadLogsOut)
{
    // A thread an earlier test started (an event listener's) may still be
    // logging out of the process-wide map on a busy machine.
    CDBAccessMap::LogoutGlobalMap();
    CDBAccessMap* none = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CDBAccessMap::GetOrCreateGlobalMap(none, false) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(none, nullptr) << "a map of an earlier test stayed";
    if (none != nullptr)
        none->Release();

    CDBAccessMap* holder = nullptr;
    ASSERT_EQ(CDBAccessMap::GetGlobalDBAccessMap(holder), 1);
    holder->GetThreadAccess(true);
    std::thread([&] {
        CDBAccessMap* mine = nullptr;
        CDBAccessMap::GetGlobalDBAccessMap(mine);
        EXPECT_EQ(mine, holder);
        mine->GetThreadAccess(true);
        mine->Release();
        // Another thread still has a connection: the map stays.
        CDBAccessMap::LogoutGlobalMap();
    }).join();
    CDBAccessMap* again = nullptr;
    EXPECT_EQ(CDBAccessMap::GetOrCreateGlobalMap(again, false), 1);
    EXPECT_EQ(again, holder);
    again->Release();
    holder->Release();

    CDBAccessMap::LogoutGlobalMap();
    CDBAccessMap* gone = nullptr;
    EXPECT_EQ(CDBAccessMap::GetOrCreateGlobalMap(gone, false), 0);

    // The collation texts of SQL on path columns come from it too.
    EXPECT_EQ(qzdba::QZDBGetCollation(1).ToUtf8(), " COLLATE UTF8_FILESYS_QZ");
    EXPECT_EQ(qzdba::QZDBGetCollation(0).ToUtf8(), "");
    EXPECT_EQ(qzdba::QZDBGetCollation(2).ToUtf8(), "");
    CDBAccessMap::LogoutGlobalMap();
}

TEST(AccessMapService, StartTELUAsksTheServiceHost)
{
    MapHolder map;
    qzdba::TeluClientFactory old = qzdba::SetTeluClientFactory(nullptr);
    EXPECT_EQ(map->StartTELU(0), qzdba::QZDB_E_FAIL) << "no service object";

    qzdba::SetTeluClientFactory([]() -> qzdba::IQzTELU* { return new FakeTelu; });
    g_telu.calls.clear();
    EXPECT_EQ(map->StartTELU(0), 0);
    EXPECT_EQ(map->StartTELU(1), 0) << "the call's own result is not looked at";
    EXPECT_EQ(g_telu.calls,
              (std::vector<std::string>{"AutoBackup", "StartWatchingFileChanges", "NotifyWatchDirChanged"}));
    EXPECT_EQ(map->StartTELU(7), qzdba::QZDB_E_INVALIDARG);
    qzdba::SetTeluClientFactory(old);
}

TEST(TraceLog, LevelsThresholdsAndBanner)
{
    const std::string log = telu::test::MakeTempFolder("trace") + "/trace.log";
    qzdba::CDBAccess::CloseTrace();
    qzdba::CDBAccess::Login(2, CWideString::FromUtf8(log).GetString(), false);
    qzdba::CDBAccess::Log(1, u"error\n");
    qzdba::CDBAccess::Log(2, u"warning\n");
    qzdba::CDBAccess::Login(4, nullptr, false);  // the level only rises
    qzdba::CDBAccess::Login(1, nullptr, false);
    EXPECT_EQ(qzdba::CDBAccess::GetLogLevel(), 4);
    qzdba::CDBAccess::Log(3, u"information\n");
    {
        MachineKey(qzdba::kDatabaseKey).SetString(qzdba::kDefaultInstanceName, u"C:\\nowhere\\instance");
        MapHolder map;
        EXPECT_LT(map->Login(4, nullptr, false), 0);
        map->Logout();
    }
    qzdba::CDBAccess::CloseTrace();
    qzdba::CDBAccess::Log(0, u"after close\n");
    EXPECT_EQ(qzdba::CDBAccess::GetLogLevel(), -1);

    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("error\n"), std::string::npos);
    EXPECT_EQ(text.find("warning"), std::string::npos);
    EXPECT_NE(text.find("information\n"), std::string::npos);
    EXPECT_NE(text.find("\n************************************************\n\nCDBAccessMap::Login\n\nDate: "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("after close"), std::string::npos);
    MachineKey(qzdba::kDatabaseKey).DeleteValue(qzdba::kDefaultInstanceName);
}

// Root refuses a trace whose name holds something not its own; the event
// log says once which trace is not written and why.
TEST(TraceLog, ARefusedTraceSaysSoOnceInTheEventLog)
{
    const std::string folder = telu::test::MakeTempFolder("refusedtrace");
    const std::string target = folder + "/target";
    {
        std::ofstream(target) << "kept";
    }
    struct Case
    {
        const char* name;
        std::function<bool(const std::string&)> plant;
        const char* why;
    } cases[] = {
        {"link.log", [&](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; },
         "a link stands at its name"},
        {"foreign.log",
         [](const std::string& path) {
             std::ofstream(path) << "someone else's";
             return ::geteuid() != 0 || ::chown(path.c_str(), 65534, 65534) == 0;
         },
         "it belongs to the account nobody (65534)"},
        {"folder.log", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
         "it is not a plain file"},
    };
    auto linesAbout = [](const std::string& path) {
        std::ifstream in(platform::EventLogPath(qzdba::kTeluServiceName));
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find("The trace " + path + " is not written") != std::string::npos)
                found.push_back(line);
        return found;
    };
    for (const Case& c : cases)
    {
        if (std::string(c.name) == "foreign.log" && ::geteuid() != 0)
            continue;  // only root can give a file away
        const std::string path = folder + "/" + c.name;
        ASSERT_TRUE(c.plant(path)) << c.name;
        for (int login = 0; login < 3; ++login)
        {
            qzdba::CDBAccess::CloseTrace();
            qzdba::CDBAccess::Login(4, CWideString::FromUtf8(path).GetString(), login % 2 == 0);
            EXPECT_FALSE(qzdba::CDBAccess::TraceOpen()) << c.name;
            qzdba::CDBAccess::Log(0, u"a line\n");
        }
        const std::vector<std::string> lines = linesAbout(path);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("\tWarning\tThe trace " + path + " is not written: " + c.why), std::string::npos)
            << lines[0];
    }
    qzdba::CDBAccess::CloseTrace();
    EXPECT_EQ(ReadFile(target), "kept");
}

TEST(AccessMapService, TheServiceInterfaceIsTheMapsOwn)
{
    MapHolder map;
    qzdba::IQZDBAccess* access = map.map;
    qzdba::IQZDBAccess_TELU* telu = qzdba::GetTELUInterface(access);
    ASSERT_NE(telu, nullptr);
    EXPECT_EQ(static_cast<qzdba::IQZDBAccess_TELU*>(map.map), telu);
    EXPECT_EQ(qzdba::GetTELUInterface(nullptr), nullptr);
}
