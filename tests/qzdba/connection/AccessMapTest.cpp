// Logging in through an access map against the real server: accounts,
// database creation, per-thread attachments, the machine-wide start-up work
// and the refusal of an older-generation database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/Generation.h"
#include "qzdba/connection/DBLocation.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace qzdbatest;
using qzdba::CDBAccess;
using qzdba::CErrorStatus;

namespace {

class AccessMapLogin : public FreshServerTest
{
};

// The calling thread's attachment id, through its own connection.
int64_t AttachmentId(qzdba::CDBAccessMap* map)
{
    CErrorStatus status;
    CDBAccess* connection = map->GetDBAccessPtr(status);
    if (connection == nullptr)
        return -1;
    std::string id;
    const std::string failure =
        FailureOf([&] { id = Single(connection->GetDatabase(), u"SELECT CAST(CURRENT_CONNECTION AS VARCHAR(20)) FROM RDB$DATABASE"); });
    EXPECT_EQ(failure, "");
    return failure.empty() ? std::stoll(id) : -1;
}

std::string Query(qzdba::CDBAccessMap* map, const std::u16string& sql)
{
    CErrorStatus status;
    CDBAccess* connection = map->GetDBAccessPtr(status);
    if (connection == nullptr)
        return "<no connection>";
    std::string result;
    const std::string failure = FailureOf([&] { result = Single(connection->GetDatabase(), sql); });
    return failure.empty() ? result : "<failed: " + failure + ">";
}

// The login's result with the thread's error text when it failed.
::testing::AssertionResult LoggedIn(qzdba::CDBAccessMap* map, int level = 0, const char16_t* trace = nullptr)
{
    const int32_t result = map->Login(level, trace, false);
    if (result == 0)
        return ::testing::AssertionSuccess();
    CWideString text;
    map->GetLastErrorText(text);
    return ::testing::AssertionFailure() << "status " << std::hex << result << ": " << text.ToUtf8();
}

std::string DatabaseHostFile(qzdba::CDBAccessMap* map)
{
    return qzdba::DatabaseHostPath(map->GetDatabaseFile()).ToUtf8();
}

}  // namespace

TEST_F(AccessMapLogin, FirstLoginSettlesAccountsAndCreatesTheDatabase)
{
    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));

    // Both generated passwords are stored scrambled and work; the default
    // administrator password no longer does.
    const std::string admin = StoredPassword(u"Returnvalue");
    const std::string program = StoredPassword(u"Password");
    EXPECT_EQ(admin.size(), 31u);
    EXPECT_EQ(program.size(), 31u);
    EXPECT_NE(admin, program);
    EXPECT_TRUE(SysdbaAccepts(admin));
    EXPECT_FALSE(SysdbaAccepts(telu::test::Firebird().sysdbaPassword));
    std::vector<uint8_t> raw;
    ASSERT_EQ(MachineKey(qzdba::kConfigKey).GetBinary(u"Password", raw), 0u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 31).find(program), std::string::npos) << "stored in clear";

    // The database: 16 KB pages, UTF8, owned by the program account, in the
    // derived folder that "DBLocation" now names.
    EXPECT_EQ(Query(map.map, u"SELECT CAST(MON$PAGE_SIZE AS VARCHAR(20)) FROM MON$DATABASE"), "16384");
    EXPECT_EQ(Query(map.map, u"SELECT RDB$CHARACTER_SET_NAME FROM RDB$DATABASE"), "UTF8");
    EXPECT_EQ(Query(map.map, u"SELECT MON$OWNER FROM MON$DATABASE"), "BRENVO");
    EXPECT_EQ(Query(map.map, u"SELECT CURRENT_USER FROM RDB$DATABASE"), "BRENVO");
    CWideString location;
    ASSERT_EQ(MachineKey(qzdba::kConfigKey).GetString(u"DBLocation", location), 0u);
    EXPECT_TRUE(location.EndsWith(u"Brenvo\\Common\\Database\\")) << location.ToUtf8();
    EXPECT_TRUE(std::filesystem::exists(DatabaseHostFile(map.map)));
    // The schema is verified on the first login.
    EXPECT_EQ(Query(map.map, u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_DATABASEINFO'"), "1");
    EXPECT_EQ(map->Logout(), 0);

    // Another process logs in with the stored values and changes nothing.
    const telu::test::ProgramResult child = RunChild("AccessMapChild.DISABLED_LogsInAndOut", {});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(StoredPassword(u"Returnvalue"), admin);
    EXPECT_EQ(StoredPassword(u"Password"), program);
}

TEST_F(AccessMapLogin, StaleLocationGivesANewFolderAndIsRewritten)
{
    const std::string gone = telu::test::MakeTempFolder("gone");
    std::filesystem::remove(gone);
    CWideString stale;
    ASSERT_EQ(platform::HostToWindowsPath(gone, stale), 0u);
    MachineKey(qzdba::kConfigKey).SetString(u"DBLocation", stale + u"\\");

    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));
    CWideString location;
    MachineKey(qzdba::kConfigKey).GetString(u"DBLocation", location);
    EXPECT_NE(location.CompareNoCase(stale + u"\\"), 0);
    EXPECT_TRUE(location.EndsWith(u"Brenvo\\Common\\Database\\")) << location.ToUtf8();
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(AccessMapLogin, LocationWithAVariableIsExpandedAndKept)
{
    const std::string folder = telu::test::MakeTempFolder("dbvar");
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(folder, windows), 0u);
    const size_t cut = windows.ReverseFind(u'\\');
    ::setenv("QZDBA_TEST_BASE", windows.Left(static_cast<int>(cut)).ToUtf8().c_str(), 1);
    const CWideString stored = u"%QZDBA_TEST_BASE%" + windows.Mid(static_cast<int>(cut)) + u"\\";
    MachineKey(qzdba::kConfigKey).SetString(u"DBLocation", stored);

    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));
    EXPECT_EQ(DatabaseHostFile(map.map), folder + "/brenvo.fdb");
    CWideString after;
    MachineKey(qzdba::kConfigKey).GetString(u"DBLocation", after);
    EXPECT_EQ(after.ToUtf8(), stored.ToUtf8());
    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(AccessMapLogin, LocationAnOlderBuildStoredAsAHostPathIsTheSameFolder)
{
    const std::string folder = telu::test::MakeTempFolder("dbhost");
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(folder, windows), 0u);
    MachineKey(qzdba::kConfigKey).SetString(u"DBLocation", CWideString::FromUtf8(folder + "/"));

    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));
    EXPECT_EQ(DatabaseHostFile(map.map), folder + "/brenvo.fdb");
    // The programs name the files beside it from a Windows path.
    EXPECT_EQ(map.map->GetDatabaseFile().GetPath().ToUtf8(), windows.ToUtf8() + "\\brenvo.fdb");
    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(AccessMapLogin, ThreadsGetAttachmentsOfTheirOwn)
{
    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));
    const int64_t mine = AttachmentId(map.map);

    int64_t other = -1;
    int64_t otherAgain = -1;
    int32_t secondLogout = -1;
    std::string seenFromOther;
    std::thread worker([&] {
        other = AttachmentId(map.map);
        seenFromOther = Query(map.map, u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN (" +
                                           CWideString::FromUtf8(std::to_string(mine)).ToU16String() +
                                           u", CURRENT_CONNECTION)");
        map->Logout();
        otherAgain = AttachmentId(map.map);
        map->Logout();
        secondLogout = map->Logout();
    });
    worker.join();

    EXPECT_GT(mine, 0);
    EXPECT_GT(other, 0);
    EXPECT_NE(mine, other);
    EXPECT_EQ(seenFromOther, "2");
    // A login after a logout is a new attachment.
    EXPECT_GT(otherAgain, 0);
    EXPECT_NE(otherAgain, other);
    EXPECT_EQ(secondLogout, qzdba::QZDB_S_NO_CONNECTION);

    EXPECT_EQ(map->ConnectionCount(), 1u);
    EXPECT_EQ(map->Logout(), 0);
    EXPECT_EQ(map->ConnectionCount(), 0u);
    EXPECT_EQ(map->Logout(), qzdba::QZDB_S_NO_CONNECTION);
}

TEST_F(AccessMapLogin, OlderGenerationIsRefusedAndLeftAlone)
{
    // A database that carries the older schema.
    const std::string path = CreateDatabase("older_generation");
    Exec(Connect(path).intf(), {u"CREATE COLLATION QZ_WIN1252_NC FOR WIN1252 FROM WIN_PTBR",
                                u"CREATE TABLE T_CatAssignCount (C_CategoryID INTEGER, C_Count INTEGER)",
                                u"INSERT INTO T_CatAssignCount VALUES (1, 2)"});
    const std::string tablesBefore = Single(Connect(path).intf(), u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM RDB$RELATIONS");

    MapHolder map(CWideString::FromUtf8(path).GetString());
    EXPECT_EQ(map->Login(0, nullptr, false), qzdba::QZDB_E_WRONG_ODS);
    CWideString text;
    map->GetLastErrorText(text);
    EXPECT_NE(text.Find(u"Requiered: 12"), -1) << text.ToUtf8();
    EXPECT_EQ(map->Logout(), 0);

    RestoreFreshServer();
    EXPECT_EQ(Single(Connect(path).intf(), u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM RDB$RELATIONS"), tablesBefore);
    EXPECT_EQ(Single(Connect(path).intf(), u"SELECT CAST(C_Count AS VARCHAR(20)) FROM T_CatAssignCount"), "2");
}

TEST_F(AccessMapLogin, NoInstallFolderIsReported)
{
    MachineKey(qzdba::kDatabaseKey).DeleteValue(qzdba::kDefaultInstanceName);
    MapHolder map;
    EXPECT_EQ(map->Login(0, nullptr, false), qzdba::QZDB_E_INSTALL_NOT_REGISTERED);
    CWideString text;
    map->GetLastErrorText(text);
    EXPECT_NE(text.Find(u"Cannot find DB-Directory!"), -1) << text.ToUtf8();
    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(AccessMapLogin, StartupWorkRunsInOneOfTwoProcesses)
{
    {
        // Make the database and its schema first, so both children find it.
        MapHolder map;
        ASSERT_TRUE(LoggedIn(map.map));
        EXPECT_EQ(map->Logout(), 0);
    }
    const std::string folder = telu::test::MakeTempFolder("startup");
    telu::test::ProgramResult first, second;
    std::thread a([&] {
        first = RunChild("AccessMapChild.DISABLED_LogsInAndWaitsForPeer",
                         {"QZDBA_TRACE=" + folder + "/a.log", "QZDBA_BARRIER=" + folder});
    });
    std::thread b([&] {
        second = RunChild("AccessMapChild.DISABLED_LogsInAndWaitsForPeer",
                          {"QZDBA_TRACE=" + folder + "/b.log", "QZDBA_BARRIER=" + folder});
    });
    a.join();
    b.join();
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_EQ(second.exitCode, 0) << second.output;

    const std::string logA = ReadFile(folder + "/a.log");
    const std::string logB = ReadFile(folder + "/b.log");
    const auto firstWork = [](const std::string& log) {
        return log.find("CDBAccess::CleanupDynamicObjects") != std::string::npos &&
               log.find("SP_ON_CLIENT_START(1)") != std::string::npos;
    };
    const auto laterWork = [](const std::string& log) {
        return log.find("CDBAccess::CleanupDynamicObjects") == std::string::npos &&
               log.find("SP_ON_CLIENT_START(0)") != std::string::npos;
    };
    EXPECT_TRUE((firstWork(logA) && laterWork(logB)) || (firstWork(logB) && laterWork(logA))) << logA << "\n----\n"
                                                                                               << logB;
}

// ---- children

TEST(AccessMapChild, DISABLED_LogsInAndOut)
{
    if (!EnterParentRoot())
        GTEST_SKIP();
    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map));
    EXPECT_EQ(map->Logout(), 0);
}

TEST(AccessMapChild, DISABLED_LogsInAndWaitsForPeer)
{
    if (!EnterParentRoot())
        GTEST_SKIP();
    const std::string trace = std::getenv("QZDBA_TRACE");
    const std::string barrier = std::getenv("QZDBA_BARRIER");
    MapHolder map;
    ASSERT_TRUE(LoggedIn(map.map, 4, CWideString::FromUtf8(trace).GetString()));
    std::ofstream(barrier + "/ready." + std::to_string(::getpid())).put('x');
    // Both stay logged in until both are: the start-up event is held by both.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        int ready = 0;
        for (const auto& entry : std::filesystem::directory_iterator(barrier))
            ready += entry.path().filename().string().rfind("ready.", 0) == 0 ? 1 : 0;
        if (ready >= 2 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(map->Logout(), 0);
    CDBAccess::CloseTrace();
}

TEST_F(AccessMapLogin, LaterProcessWaitsForTheStartupEventThenGoesOn)
{
    {
        MapHolder first;
        ASSERT_TRUE(LoggedIn(first.map));
        first->Logout();
    }
    // Another holder that never signals: its start-up work never ends.
    platform::NamedEvent holder;
    MapHolder map;
    ASSERT_EQ(holder.Create(map->StartupEventName()), 0u);
    ASSERT_TRUE(holder.CreatedNew());
    map->SetStartupWait(std::chrono::milliseconds(300));

    const std::string log = telu::test::MakeTempFolder("wait") + "/trace.log";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LoggedIn(map.map, 4, CWideString::FromUtf8(log).GetString()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    CDBAccess::CloseTrace();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Database was locked for more than 20 sec. for cleanup"), std::string::npos);
    EXPECT_EQ(text.find("CDBAccess::CleanupDynamicObjects"), std::string::npos) << "not the first process";
    EXPECT_NE(text.find("SP_ON_CLIENT_START(0)"), std::string::npos);
    EXPECT_TRUE(map->IsStartupDone());
    map->Logout();
}

// A login outside a typed command (the service's) waits for what others
// hold one bound in all: behind a start-up event that is never signalled
// and a schema lock held for good its wait for the lock is cut short
// (naming the holder) once the event has taken the bound, not after a bound
// of its own.
TEST_F(AccessMapLogin, ALoginsWaitsShareOneBound)
{
    {
        MapHolder first;
        ASSERT_TRUE(LoggedIn(first.map));
        first->Logout();
    }
    // A login's own work on this machine now, with nothing to wait for:
    // under load it took seconds, and the margin below is one bound apart.
    const auto plainBegun = std::chrono::steady_clock::now();
    {
        MapHolder plain;
        ASSERT_TRUE(LoggedIn(plain.map));
        plain->Logout();
    }
    const auto plainLogin = std::chrono::steady_clock::now() - plainBegun;
    MapHolder map;
    platform::NamedEvent event;
    ASSERT_EQ(event.Create(map->StartupEventName()), 0u);
    ASSERT_TRUE(event.CreatedNew());
    platform::NamedMutex schema;
    ASSERT_EQ(schema.Acquire(u"Global\\QzDBASchema" + map->GetInstanceName(), std::chrono::seconds(5)), 0u);
    // Each wait's own bound is the bound in all.
    constexpr auto kBound = std::chrono::seconds(8);
    map->SetStartupWait(kBound);
    qzdba::CCatalogueKeeper::SetWaitBound(kBound);
    const std::shared_ptr<void> unbound(
        nullptr, [](void*) { qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0)); });
    const std::string log = telu::test::MakeTempFolder("sharedbound") + "/trace.log";
    const auto begun = std::chrono::steady_clock::now();
    // The schema never verified, the login fails: it once answered success
    // with the connection its failed start-up left attached.
    EXPECT_LT(map->Login(4, CWideString::FromUtf8(log).GetString(), false), 0);
    const auto took = std::chrono::steady_clock::now() - begun;
    CDBAccess::CloseTrace();
    map->Logout();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("Database was locked for more than 20 sec. for cleanup"), std::string::npos) << text;
    EXPECT_NE(text.find("no machine-wide lock for the schema. LastError: 258 (held by process " +
                        std::to_string(::getpid()) + " ("),
              std::string::npos)
        << text;
    EXPECT_GE(took, kBound - std::chrono::milliseconds(100));
    // One bound and the login's own work, never two bounds.
    EXPECT_LT(took, kBound + kBound / 2 + plainLogin)
        << "a plain login took " << std::chrono::duration_cast<std::chrono::milliseconds>(plainLogin).count()
        << " ms\n"
        << text;
}

// The start-up event's file is the group's to hold, so a member may give
// it a second name: root's file all the same, root's first login still
// does the start-up work.
TEST_F(AccessMapLogin, AMembersSecondNameOfTheStartupEventChangesNothingOfRootsStartupWork)
{
    telu::test::LocalMember local;
    if (!local.skip.empty())
        GTEST_SKIP() << local.skip;
    MapHolder map;
    const std::string file = platform::NamedEvent::LockFilePath(map->StartupEventName());
    // Made anew by root's first login, in the group the member is in.
    std::filesystem::remove(file);
    {
        MapHolder first;
        ASSERT_TRUE(LoggedIn(first.map));
        first->Logout();
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string second = platform::HostParent(file) + "/members-second-name";
    std::filesystem::remove(second);
    ASSERT_EQ(telu::test::AsAccount(*local.account,
                                    [&] { return ::link(file.c_str(), second.c_str()) == 0 ? 0 : 1; }),
              0)
        << "the member could not give " << file << " a second name";

    const std::string log = telu::test::MakeTempFolder("secondname") + "/trace.log";
    ASSERT_TRUE(LoggedIn(map.map, 4, CWideString::FromUtf8(log).GetString()));
    CDBAccess::CloseTrace();
    std::filesystem::remove(second);
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.find("Could not get global AccEvvent"), std::string::npos) << text;
    EXPECT_NE(text.find("CDBAccess::CleanupDynamicObjects"), std::string::npos) << "root skipped its start-up work";
    EXPECT_NE(text.find("SP_ON_CLIENT_START(1)"), std::string::npos) << text;
    map->Logout();
}

TEST_F(AccessMapLogin, GenerationProbeReadsHeaderAndSchema)
{
    const std::string gstat = telu::test::Firebird().folder + "/bin/gstat";
    const std::string older = CreateDatabase("probe_older");
    Exec(Connect(older).intf(), {u"CREATE COLLATION QZ_WIN1252_NC FOR WIN1252 FROM WIN_PTBR"});
    const std::string current = CreateDatabase("probe_current");
    Exec(Connect(current).intf(), {u"CREATE TABLE T_DatabaseInfo (C_X INTEGER)",
                                   u"CREATE COLLATION QZ_WIN1252_NC FOR WIN1252 FROM WIN_PTBR"});
    const std::string empty = CreateDatabase("probe_empty");
    const std::string notADatabase = telu::test::MakeTempFolder("probe") + "/text.fdb";
    std::ofstream(notADatabase) << "not a database";

    EXPECT_EQ(qzdba::ReadODSMajor(gstat, current), 12);
    EXPECT_EQ(qzdba::ReadODSMajor(gstat, notADatabase), 0);
    EXPECT_EQ(qzdba::ReadODSMajor(gstat + ".missing", current), 0);
    struct Case
    {
        std::string path;
        qzdba::EDBGeneration generation;
    };
    for (const Case& c : {Case{older, qzdba::EDBGeneration::Older}, Case{current, qzdba::EDBGeneration::Current},
                          Case{empty, qzdba::EDBGeneration::Current}})
    {
        FBL::Database db = Connect(c.path);
        EXPECT_EQ(qzdba::ProbeFileGeneration(gstat, c.path, 12, db.intf()), c.generation) << c.path;
    }
    EXPECT_EQ(qzdba::ProbeFileGeneration(gstat, current, 13, nullptr), qzdba::EDBGeneration::Older);
    EXPECT_EQ(qzdba::ProbeFileGeneration(gstat, notADatabase, 12, nullptr), qzdba::EDBGeneration::Unknown);
}
