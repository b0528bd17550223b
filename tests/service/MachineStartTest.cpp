// The real program on a registered state root: the machine's start after
// every process of the root was killed, the unit that registration writes
// for it, and the run modes that unregister (preupdate with a number,
// RollbackConvert with remove).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "platform/ServiceBoot.h"
#include "platform/StateRoot.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/Sanitized.h"
#include "tests/service/WatcherFixture.h"

namespace {

using platform::RegRoot;
using telutest::Program;
using telutest::RunTelu;

constexpr char16_t kAppIdKey[] = u"AppID\\{D17E056B-A8D1-4433-9CE9-58095900F900}";
constexpr char16_t kTeluKey[] = u"Software\\Brenvo\\Common\\Database\\TELU";

std::string BootProgram()
{
    return (std::filesystem::path(Program()).parent_path() / "telu-boot").string();
}

std::string UnitPath()
{
    std::string name;
    if (!platform::BootUnitName(platform::StateRoot(), name))
        return std::string();
    const char* folder = std::getenv("TELU_SYSTEMD_UNIT_FOLDER");
    return std::string(folder != nullptr ? folder : "") + "/" + name;
}

uint32_t StateOf(const char16_t* service)
{
    platform::ServiceStatus status;
    return platform::ServiceControl().QueryStatus(service, status) == 0 ? status.currentState : 0;
}

uint32_t WatchRegistry()
{
    uint32_t watch = 99;
    telutest::Key(RegRoot::LocalMachine, kTeluKey).GetDword(u"WatchRegistry", watch);
    return watch;
}

// The unit's second ExecStart line as program and arguments (its program
// quoted, the arguments plain).
std::vector<std::string> SecondUnitCommand()
{
    std::istringstream lines(telutest::ReadWhole(UnitPath()));
    int seen = 0;
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind("ExecStart=\"", 0) != 0 || ++seen != 2)
            continue;
        const size_t close = line.find('"', 11);
        std::vector<std::string> argv = {line.substr(11, close - 11)};
        std::istringstream words(line.substr(close + 1));
        for (std::string word; words >> word;)
            argv.push_back(word);
        return argv;
    }
    return {};
}

// Files below a folder whose names match.
std::vector<std::string> FilesMatching(const std::string& folder, const std::regex& pattern)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file() && std::regex_match(it->path().filename().string(), pattern))
            found.push_back(it->path().string());
    return found;
}

// A state root, a server instance and a registration of the suite's own.
class MachineStart : public watchertest::CatalogueTest
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder("machine");
        ::setenv("TELU_ROOT", root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
    }
    static void TearDownTestSuite()
    {
        LogoutMap();
        RunTelu({"-unregister", "-remove"});
        telutest::KillProgram(Program());
        telutest::KillProgram(s_instance + "/bin/firebird");
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    static void LoginMap()
    {
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        ASSERT_GE(s_map->Login(0, nullptr, false), 0);
    }
    static void LogoutMap()
    {
        if (s_map == nullptr)
            return;
        s_map->Logout();
        qzdba::CDBAccessMap::LogoutGlobalMap();
        s_map->Release();
        s_map = nullptr;
    }
    static void Register()
    {
        const telu::test::ProgramResult result = RunTelu({"-register"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    // One row in the registered catalogue, below a folder of the test's own
    // that the service watches; answers the folder. ForgetWatchedFolder
    // ends the watch.
    std::string WatchedFolderWithARow()
    {
        LoginMap();
        SetExtension(u"mp3", true);
        const std::string watched = folder + "/music";
        std::filesystem::create_directories(watched);
        SetWatched(watched, true);
        LogoutMap();
        EXPECT_EQ(RunTelu({"-watchdirchanged"}).exitCode, 0);
        watchertest::WriteFile(watched + "/song.mp3", "x", 1600000000);
        EXPECT_TRUE(watchertest::WaitUntil([&] { return telutest::Rows(watched) == 1; }))
            << telu::test::RunProgram({TELU_DEMO, "list", watched}).output;
        return watched;
    }
    void ForgetWatchedFolder(const std::string& watched)
    {
        LoginMap();
        SetWatched(watched, false);
        std::filesystem::remove_all(watched);
        LogoutMap();
    }
    static inline std::string s_savedRoot;
    static inline std::string s_instance;
};

}  // namespace

TEST_F(MachineStart, RegisterWritesAUnitThatSystemdAcceptsAndUnregisterRemovesIt)
{
    Register();
    const std::string unit = UnitPath();
    ASSERT_TRUE(std::filesystem::exists(unit)) << unit;
    const std::string text = telutest::ReadWhole(unit);
    EXPECT_NE(text.find("ExecStart=\"" + BootProgram() + "\"\nExecStart=\"" + Program() + "\" -watchdirchanged\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("TELU_ROOT=" + platform::StateRoot() + "\""), std::string::npos) << text;
    const std::filesystem::path link =
        std::filesystem::path(unit).parent_path() / "multi-user.target.wants" / std::filesystem::path(unit).filename();
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "enabled";
    if (std::filesystem::exists("/usr/bin/systemd-analyze"))
    {
        const telu::test::ProgramResult verified = telu::test::RunProgram({"/usr/bin/systemd-analyze", "verify", unit});
        EXPECT_EQ(verified.exitCode, 0) << verified.output;
        EXPECT_EQ(verified.output, "") << "no warnings";
    }
    else
        std::cout << "systemd-analyze is missing: the unit's text is not verified\n";

    ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// As a reboot leaves a registered root: no process of it runs, run files
// and sockets name processes that are gone.
TEST_F(MachineStart, BootEntryBringsBackServiceAndServerAfterEveryProcessWasKilled)
{
    Register();
    LoginMap();
    SetExtension(u"mp3", true);
    const std::string watched = folder + "/root";
    std::filesystem::create_directories(watched);
    SetWatched(watched, true);
    ASSERT_EQ(RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_RUNNING));
    LogoutMap();

    telutest::KillProgram(Program());
    telutest::KillProgram(s_instance + "/bin/firebird");
    ASSERT_EQ(telutest::ServiceState(), platform::SERVICE_STOPPED);
    ASSERT_EQ(StateOf(qzdba::kServerServiceName), platform::SERVICE_STOPPED);

    const telu::test::ProgramResult booted = telu::test::RunProgram({BootProgram()});
    EXPECT_EQ(booted.exitCode, 0) << booted.output;
    EXPECT_NE(booted.output.find("started Telu"), std::string::npos) << booted.output;
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_RUNNING));

    // The unit's second command stands in for a media application's first
    // call: no client calls the service before the file is copied.
    const std::vector<std::string> second = SecondUnitCommand();
    ASSERT_EQ(second, (std::vector<std::string>{Program(), "-watchdirchanged"}));
    const telu::test::ProgramResult notified = telu::test::RunProgram(second);
    ASSERT_EQ(notified.exitCode, 0) << notified.output;
    EXPECT_EQ(StateOf(qzdba::kServerServiceName), platform::SERVICE_RUNNING) << "the service's login started it";
    watchertest::WriteFile(folder + "/song.mp3", "x", 1600000000);
    ASSERT_EQ(telu::test::RunProgram({"/bin/cp", "-p", folder + "/song.mp3", watched + "/"}).exitCode, 0);
    LoginMap();
    EXPECT_TRUE(watchertest::WaitUntil([&] { return RowsBelow(watched).count("song.mp3") == 1; },
                                       std::chrono::seconds(60)))
        << ::testing::PrintToString(TimesOf(RowsBelow(watched)));
    SetWatched(watched, false);
    std::filesystem::remove_all(watched);
    LogoutMap();
}

// Rollback with remove: the remove flag is dropped, so the database is
// renamed and the configuration kept.
TEST_F(MachineStart, RollbackConvertWithRemoveRenamesTheDatabaseInsteadOfDeletingIt)
{
    Register();
    const std::string database = telutest::DatabaseHostPath();
    const std::filesystem::path databaseFolder = std::filesystem::path(database).parent_path();
    ASSERT_TRUE(std::filesystem::exists(database));

    const int said = telutest::EventCount("RollbackConvert: no conversion to roll back");
    const telu::test::ProgramResult result = RunTelu({"-RollbackConvert", "-remove"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(telutest::EventCount("RollbackConvert: no conversion to roll back"), said + 1);
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_TRUE(std::filesystem::exists(databaseFolder / "UninstalledDB21.FDB")) << "renamed, not deleted";
    EXPECT_TRUE(telutest::Key(RegRoot::LocalMachine, qzdba::kConfigKey).IsOpen()) << "configuration kept";
    EXPECT_NE(platform::ServiceControl().OpenService(u"Telu"), 0u) << "unregistered";
    EXPECT_EQ(WatchRegistry(), 0u);
    EXPECT_TRUE(telutest::ProgramProcesses(Program()).empty());

    Register();
    EXPECT_TRUE(std::filesystem::exists(database)) << "moved back";
}

// Mode 3 (preupdate followed by a number): the service's trace, the guard
// switched off, the service unregistered, a dated backup of every user's
// catalogue, the clean-up and the rename.
TEST_F(MachineStart, PreupdateWithANumberBacksUpUnregistersAndRenames)
{
    Register();
    ASSERT_EQ(RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_RUNNING));
    const std::string database = telutest::DatabaseHostPath();
    const std::filesystem::path databaseFolder = std::filesystem::path(database).parent_path();
    ASSERT_TRUE(std::filesystem::exists(database));
    const std::string root = platform::StateRoot();
    const std::vector<std::string> traces = FilesMatching(root, std::regex("qzdba_service\\.log"));
    ASSERT_EQ(traces.size(), 1u) << "registration wrote the service's trace";
    const std::string traceBefore = telutest::ReadWhole(traces[0]);

    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y_%m_%d", &utc);
    const std::regex dated(std::string("BRENVO_") + date + "_[0-9]+\\.FBK");
    // Another test's preupdate today may have left its backup under the root.
    const std::vector<std::string> backupsBefore = FilesMatching(root, dated);

    const telu::test::ProgramResult result = RunTelu({"-preupdate", "7"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> backups = FilesMatching(root, dated);
    std::erase_if(backups, [&](const std::string& backup) {
        return std::find(backupsBefore.begin(), backupsBefore.end(), backup) != backupsBefore.end();
    });
    EXPECT_EQ(backups.size(), 1u) << "one dated backup";
    EXPECT_NE(platform::ServiceControl().OpenService(u"Telu"), 0u) << "service record deleted";
    EXPECT_FALSE(telutest::Key(RegRoot::ClassesRoot, kAppIdKey).IsOpen());
    EXPECT_FALSE(std::filesystem::exists(UnitPath()));
    EXPECT_EQ(WatchRegistry(), 0u);
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_TRUE(std::filesystem::exists(databaseFolder / "UninstalledDB21.FDB"));
    EXPECT_TRUE(telu::test::WaitFor([] { return telutest::ProgramProcesses(Program()).empty(); },
                                    std::chrono::seconds(30)));
    EXPECT_NE(StateOf(qzdba::kServerServiceName), platform::SERVICE_RUNNING) << "server shut down";
    // The trace is appended to, at level 4 (the backup's own line is level 3).
    const std::string trace = telutest::ReadWhole(traces[0]);
    ASSERT_GT(trace.size(), traceBefore.size());
    EXPECT_EQ(trace.compare(0, traceBefore.size(), traceBefore), 0) << "appended";
    EXPECT_NE(trace.find("CDBAccessMap::QZDBAutoBackup : 1 , 1", traceBefore.size()), std::string::npos);

    Register();
    EXPECT_TRUE(std::filesystem::exists(database)) << "moved back";
}

namespace {

// The state's files beside the catalogue, by name.
struct CatalogueFiles
{
    std::string database;
    std::string folder;
    std::string setAside;

    static CatalogueFiles Find()
    {
        CatalogueFiles files;
        files.database = telutest::DatabaseHostPath();
        files.folder = std::filesystem::path(files.database).parent_path().string();
        files.setAside = files.folder + "/UninstalledDB21.FDB";
        return files;
    }
};

}  // namespace

// After -unregister the catalogue stays set aside until -register brings it
// back: a login meanwhile (the library's own) makes and puts back nothing, a
// restore's older copy beside it or not, and is refused in one line naming
// the file set aside and the way back; telu-demo names the registration
// and the file set aside.
TEST_F(MachineStart, LoginsWhileUnregisteredAreRefusedAndRegisterBringsTheRowsBackEachTime)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    // A restore's copy, older than the row below (taken in use: whatever it
    // holds, it is never to be put back).
    const std::string older = folder + "/older.fdb";
    std::filesystem::copy_file(files.database, older);
    const std::string watched = WatchedFolderWithARow();

    const std::string cause = "the catalogue " + files.database + " is set aside as " + files.setAside +
                              " since the program was unregistered: telu -register brings it back";
    const std::string kept = files.folder + "/TmpRest.fdb";
    for (const bool leftover : {false, true})
    {
        for (int round = 1; round <= (telu::test::kSanitized ? 1 : 2); ++round)
        {
            SCOPED_TRACE((leftover ? "with " : "without ") + std::string("a leftover TmpRest.fdb, round ") +
                         std::to_string(round));
            ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
            ASSERT_TRUE(std::filesystem::exists(files.setAside));
            ASSERT_FALSE(std::filesystem::exists(files.database));
            if (leftover)
                std::filesystem::copy_file(older, kept);

            // telu-demo logs in only on a registered root; it names the
            // file set aside and the way back as the login's refusal does.
            const telu::test::ProgramResult listed = telu::test::RunProgram({TELU_DEMO, "list", watched});
            EXPECT_EQ(listed.exitCode, 1);
            EXPECT_EQ(listed.output, "telu-demo list: the state root " + platform::StateRoot() +
                                         " has no service Telu: it is not registered; " + cause + "\n");
            // The library's own login, as a media application makes it.
            auto* map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
            map->AddRef();
            EXPECT_EQ(map->Login(0, nullptr, false), qzdba::QZDB_E_INSTALL_NOT_REGISTERED);
            CWideString error;
            map->GetLastErrorText(error);
            map->Logout();
            map->Release();
            // The refusal's own line of the library's text (which rules it off).
            EXPECT_NE(("\n" + error.ToUtf8()).find("\nT" + cause.substr(1) + "---"), std::string::npos)
                << error.ToUtf8();
            EXPECT_FALSE(std::filesystem::exists(files.database)) << "a catalogue was made or put back";
            EXPECT_EQ(std::filesystem::exists(kept), leftover);

            Register();
            EXPECT_EQ(telutest::Rows(watched), 1);
            EXPECT_FALSE(std::filesystem::exists(files.setAside));
            std::filesystem::remove(kept);
        }
    }
    ForgetWatchedFolder(watched);
}

// What an older build left: a login after -unregister made an empty
// catalogue, and its -register kept it with the rows still set aside. The
// next login, or -register, brings the set-aside rows back and keeps the
// empty file under a new name, in one event line.
TEST_F(MachineStart, AnEmptyCatalogueBesideTheOneSetAsideGivesWay)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string watched = WatchedFolderWithARow();
    // An empty catalogue as the library makes it, in the catalogue's folder,
    // with a row in each table a catalogue fills of itself (a login's time
    // zone change, its own information): those rows do not count.
    const std::string fresh = files.folder + "/fresh.fdb";
    {
        qzdba::IQZDBAccess* made = nullptr;
        CWideString error;
        ASSERT_GE(qzdba::QZDBCreateAccess(&made, 0, nullptr, &error, qzdba::eNoFlags, watchertest::WinText(fresh)), 0)
            << error.ToUtf8();
        qzdba::CErrorStatus status;
        qzdba::CDBAccess* connection = static_cast<qzdba::CDBAccessMap*>(made)->GetDBAccessPtr(status);
        ASSERT_NE(connection, nullptr);
        qzdbatest::Exec(connection->GetDatabase(),
                        {u"INSERT INTO T_TimeZoneLog (C_ChangeTime, C_LocalVsUTC) VALUES ('2001-02-03 04:05:06', 0.5)",
                         u"UPDATE OR INSERT INTO T_DatabaseInfo (C_DBInfoUniqueZero, C_DBInfoGUID, C_DBInfoSetupTime) "
                         u"VALUES (0, 'made by an older build', '2001-02-03 04:05:06') MATCHING (C_DBInfoUniqueZero)"});
        made->Logout();
        made->Release();
    }
    const std::string emptyCopy = folder + "/empty.fdb";
    std::filesystem::copy_file(fresh, emptyCopy);
    std::filesystem::remove(fresh);
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);

    // A media application's login (telu-demo logs in on registered roots only).
    for (const std::string via : {"a login", "-register"})
    {
        SCOPED_TRACE(via);
        ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
        std::filesystem::copy_file(emptyCopy, files.database);
        ASSERT_EQ(::chown(files.database.c_str(), server.uid, server.gid), 0);
        const ino_t rows = telutest::Inode(files.setAside);
        const ino_t empty = telutest::Inode(files.database);
        const std::string kept = files.folder + "/brenvo.1.fdb";
        const std::string line = "The catalogue " + files.database + " held no rows and stood beside the catalogue set aside as " +
                                 files.setAside + " when the program was unregistered: it is kept as " + kept +
                                 ", and the one set aside is back in place";
        const size_t logged = telutest::ReadWhole(platform::EventLogPath(u"Telu")).size();
        if (via == "-register")
            Register();
        else
        {
            LoginMap();
            LogoutMap();
        }
        EXPECT_EQ(telutest::Inode(files.database), rows);
        EXPECT_EQ(telutest::Inode(kept), empty);
        EXPECT_FALSE(std::filesystem::exists(files.setAside));
        EXPECT_EQ(telutest::EventLinesSince(logged, line).size(), 1u)
            << telutest::ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
        if (via != "-register")
            Register();
        EXPECT_EQ(telutest::Rows(watched), 1);
        std::filesystem::remove(kept);
    }
    ForgetWatchedFolder(watched);
}

namespace {

// Waits until no process holds the file open (a server that let go of a
// catalogue whose attachments ended).
bool Released(const std::string& file)
{
    return telu::test::WaitFor([&] { return !platform::FindFileHolder(file); }, std::chrono::seconds(60));
}

}  // namespace

// Two root logins at once meet a restore's copy beside a damaged catalogue,
// or beside one without the catalogue's schema (a creation cut short): the
// first is held just before its first rename, and the second waits for the
// keeper instead of running to its end. Afterwards the copy is in use with
// its rows, the file it replaced is kept under one fresh name, and nothing
// else moved.
TEST_F(MachineStart, TwoLoginsPuttingTheCopyBackAtOnceLeaveTheRowsInUse)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string watched = WatchedFolderWithARow();
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    // A database without the catalogue's schema, as the server makes it.
    const std::string bare = files.folder + "/bare.fdb";
    LoginMap();
    {
        FBL::Database made(s_map->GetGDS()->DatabaseFactory(s_map->GetConnectServer(), CWideString::FromUtf8(bare),
                                                            s_map->GetUser(), s_map->GetPasssword(), CWideString(),
                                                            u" PAGE_SIZE = 16384 DEFAULT CHARACTER SET UTF8 "));
        ASSERT_TRUE(made);
        try
        {
            made->Create(3);
        }
        catch (const FBL::Exception& e)
        {
            FAIL() << CWideString(e.ErrorMessage()).ToUtf8();
        }
    }
    LogoutMap();
    ASSERT_TRUE(Released(bare));
    const std::string schemaless = telutest::ReadWhole(bare);
    std::filesystem::remove(bare);
    const struct
    {
        const char* what;
        std::string bytes;
    } cells[] = {{"a damaged catalogue", std::string(64 * 1024, '\x5a')},
                 {"a catalogue without its schema", schemaless}};
    const std::string copy = files.folder + "/TmpRest.fdb";
    const std::string lock = files.folder + "/Catalogue.lock";
    const std::string release = folder + "/release";
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.what);
        // The service is away: the two logins alone meet the files.
        telutest::KillProgram(Program());
        ASSERT_TRUE(Released(files.database));
        std::filesystem::rename(files.database, copy);
        watchertest::WriteFile(files.database, cell.bytes, 1600000000);
        ASSERT_EQ(::chown(files.database.c_str(), server.uid, server.gid), 0);
        const ino_t replaced = telutest::Inode(files.database);
        std::filesystem::remove(release);
        std::filesystem::remove(release + ".held");

        ::setenv("TELU_TEST_KEEPER_HOLD", release.c_str(), 1);
        telutest::Background first;
        const bool started = first.Start({MEMBER_LOGIN, folder + "/first.trace"}, folder + "/first.out");
        ::unsetenv("TELU_TEST_KEEPER_HOLD");
        ASSERT_TRUE(started);
        ASSERT_TRUE(telu::test::WaitFor([&] { return std::filesystem::exists(release + ".held"); },
                                        std::chrono::seconds(120)))
            << first.Output();
        telutest::Background second;
        ASSERT_TRUE(second.Start({MEMBER_LOGIN, folder + "/second.trace"}, folder + "/second.out"));
        int secondExit = -1;
        const auto secondEnded = [&] {
            if (secondExit < 0)
                secondExit = second.WaitExit(std::chrono::milliseconds(0));
            return secondExit >= 0;
        };
        EXPECT_TRUE(telu::test::WaitsForLock(lock, secondEnded)) << "the second login did not wait for the first";
        watchertest::WriteFile(release, "go", 1600000000);
        EXPECT_EQ(first.WaitExit(std::chrono::seconds(120)), 0) << first.Output();
        if (secondExit < 0)
            secondExit = second.WaitExit(std::chrono::seconds(120));
        EXPECT_EQ(secondExit, 0) << second.Output();

        EXPECT_EQ(telutest::Rows(watched), 1) << telu::test::RunProgram({TELU_DEMO, "list", watched}).output;
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_EQ(telutest::Inode(files.folder + "/brenvo.1.fdb"), replaced);
        EXPECT_FALSE(std::filesystem::exists(files.folder + "/brenvo.2.fdb"));
        std::filesystem::remove(files.folder + "/brenvo.1.fdb");
    }
    ForgetWatchedFolder(watched);
}

// With the database server stopped (after a reboot, say), the first root
// login beside a damaged catalogue and a restore's copy starts the server
// and puts the copy back, not the second. While a root process reads the
// damaged file, or while the server cannot be started, the login says so on
// the terminal in its event line's words, not as a fault of the folder's
// modes.
TEST_F(MachineStart, TheFirstLoginWithTheServerStoppedPutsTheCopyBack)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string watched = WatchedFolderWithARow();
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    const std::string copy = files.folder + "/TmpRest.fdb";
    const auto stopAll = [&] {
        telutest::KillProgram(Program());
        telutest::KillProgram(s_instance + "/bin/firebird");
    };
    stopAll();
    ASSERT_TRUE(Released(files.database));
    std::filesystem::rename(files.database, copy);
    watchertest::WriteFile(files.database, std::string(64 * 1024, '\x5a'), 1600000000);
    ASSERT_EQ(::chown(files.database.c_str(), server.uid, server.gid), 0);
    {
        telu::test::HeldFile reader(files.database, O_RDONLY);
        ASSERT_GT(reader.pid, 0);
        const telu::test::ProgramResult listed = telu::test::RunProgram({TELU_DEMO, "list", watched});
        EXPECT_NE(listed.exitCode, 0);
        EXPECT_EQ(listed.output.find("owner and modes"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("it is being written or copied: it is judged again at the next login (it is "
                                     "held open by process " +
                                     std::to_string(reader.pid) + " (account root (0), running "),
                  std::string::npos)
            << listed.output;
        EXPECT_TRUE(std::filesystem::exists(copy));
    }
    // A server that cannot be started (its program ends at once, failing)
    // defers the put-back: the login says so in its event line's words, and
    // both files wait for the next login.
    stopAll();
    {
        const std::string program = s_instance + "/bin/firebird";
        std::filesystem::rename(program, program + ".away");
        const std::shared_ptr<void> back(nullptr, [&](void*) {
            std::filesystem::remove(program);
            std::filesystem::rename(program + ".away", program);
        });
        watchertest::WriteFile(program, "#!/bin/sh\nexit 1\n", 1600000000);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        const ino_t damaged = telutest::Inode(files.database);
        const telu::test::ProgramResult deferred = telu::test::RunProgram({TELU_DEMO, "list", watched});
        EXPECT_NE(deferred.exitCode, 0);
        EXPECT_NE(deferred.output.find("the database server is not running and could not be started: "),
                  std::string::npos)
            << deferred.output;
        EXPECT_NE(deferred.output.find("; it is judged at the next login"), std::string::npos) << deferred.output;
        EXPECT_TRUE(std::filesystem::exists(copy));
        EXPECT_EQ(telutest::Inode(files.database), damaged);
    }
    stopAll();
    const telu::test::ProgramResult listed = telu::test::RunProgram({TELU_DEMO, "list", watched});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_NE(listed.output.find("1 row(s) in the catalogue"), std::string::npos) << listed.output;
    EXPECT_FALSE(std::filesystem::exists(copy));
    std::filesystem::remove(files.folder + "/brenvo.1.fdb");

    // -unregister while the copy waits to go back says what it did with
    // the catalogue; the registration's login then puts the copy back.
    stopAll();
    ASSERT_TRUE(Released(files.database));
    std::filesystem::rename(files.database, copy);
    watchertest::WriteFile(files.database, std::string(64 * 1024, '\x5a'), 1600000000);
    ASSERT_EQ(::chown(files.database.c_str(), server.uid, server.gid), 0);
    const telu::test::ProgramResult unregistered = RunTelu({"-unregister"});
    EXPECT_NE(unregistered.output.find("telu: -unregister failed: The catalogue " + files.database +
                                       " cannot be read and the database a restore kept as " + copy +
                                       " waits to go back: neither is set aside"),
              std::string::npos)
        << unregistered.output;
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_FALSE(std::filesystem::exists(files.setAside));
    Register();
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(telutest::Rows(watched), 1) << telu::test::RunProgram({TELU_DEMO, "list", watched}).output;
    std::filesystem::remove(files.folder + "/brenvo.1.fdb");
    ForgetWatchedFolder(watched);
}

// The uninstall's delete of the catalogue while the service's server holds
// it is made at once: the call stops the service and the server that hold
// it. After an ordinary stop and the machine's start the catalogue stays
// gone, as the call's answer said, and nothing was left for that start.
TEST_F(MachineStart, TheUninstallsDeleteWhileTheServiceHoldsTheCatalogueIsMadeAtOnce)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string watched = WatchedFolderWithARow();
    ASSERT_TRUE(platform::FindFileHolder(files.database)) << "the service's server holds the catalogue";

    const int32_t deleted = qzdba::QZDBDeleteDatabaseFiles();
    CWideString text;
    qzdba::QZDBGetLastErrorText(text);
    qzdba::CDBAccessMap::LogoutGlobalMap();
    EXPECT_EQ(deleted, qzdba::QZDB_OK) << text.ToUtf8();
    EXPECT_FALSE(std::filesystem::exists(files.database));
    // The records, not their key: an earlier build left the key empty
    // when its last record was taken back.
    platform::RegKey pending;
    std::vector<CWideString> left;
    if (platform::RegKey::Open(RegRoot::LocalMachine, u"SYSTEM\\Platform\\PendingFileOperations",
                               platform::KEY_READ, pending) == 0)
        pending.GetSubKeyNames(left);
    EXPECT_TRUE(left.empty()) << "nothing is left for the next start";

    EXPECT_EQ(RunTelu({"-shutdowntelu"}).exitCode, 0);
    const telu::test::ProgramResult booted = telu::test::RunProgram({BootProgram()});
    EXPECT_EQ(booted.exitCode, 0) << booted.output;
    EXPECT_EQ(booted.output.find("recorded for this start"), std::string::npos) << booted.output;
    EXPECT_FALSE(std::filesystem::exists(files.database));
    Register();
    ForgetWatchedFolder(watched);
}

// A delete of the catalogue left for the next start (as an earlier build's
// uninstall left it), then the commands that attach the catalogue: each
// cancels the delete in a line that names the command typed, never "A
// login", and the machine's start then keeps every row. -unregister's look
// at the catalogue attaches it before it is set aside; -register attaches
// it with an entry at UninstalledDB21.FDB beside it.
TEST_F(MachineStart, TheCommandThatTakesTheCatalogueBackIsNamedInTheCancelLine)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string watched = WatchedFolderWithARow();
    for (const char* name : {"/two.mp3", "/three.mp3"})
        watchertest::WriteFile(watched + name, "x", 1600000000);
    ASSERT_TRUE(watchertest::WaitUntil([&] { return telutest::Rows(watched) == 3; }));
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(files.database, windows), 0u);
    const auto leaveTheDelete = [&] {
        // Stopped, the service attaches no more: only the command below
        // takes the catalogue back.
        ASSERT_EQ(RunTelu({"-shutdowntelu"}).exitCode, 0);
        qzdba::CCatalogueKeeper keeper(windows);
        platform::FileIdentity judged;
        ASSERT_TRUE(qzdba::CCatalogueKeeper::Judge(windows, judged));
        ASSERT_TRUE(keeper.DeleteAtRestart(windows, judged));
    };
    const auto lines = [] {
        std::istringstream all(telutest::ReadWhole(platform::EventLogPath(u"Telu")));
        std::string said;
        for (std::string line; std::getline(all, line);)
            if (line.find("back into use") != std::string::npos)
                said += line + "\n";
        return said;
    };
    const std::string byLogin = "A login takes " + files.database + " back into use";
    const int saidByLogin = telutest::EventCount(byLogin);
    const ino_t inode = telutest::Inode(files.database);
    for (const std::string command : {"-unregister", "-register"})
    {
        SCOPED_TRACE(command);
        leaveTheDelete();
        if (command == "-register")
            watchertest::WriteFile(files.setAside, "an entry", 1600000000);
        const std::string cancelled =
            "telu " + command + " takes " + files.database + " back into use: the delete of ";
        const int said = telutest::EventCount(cancelled);
        const telu::test::ProgramResult ran = RunTelu({command});
        ASSERT_EQ(ran.exitCode, 0) << ran.output;
        EXPECT_EQ(telutest::EventCount(cancelled), said + 1) << lines();
        // The catalogue set aside comes back with nothing left to cancel.
        if (command == "-unregister")
            Register();
    }
    EXPECT_EQ(telutest::EventCount(byLogin), saidByLogin) << lines();

    // As a reboot: no process of the root runs, then the machine's start.
    telutest::KillProgram(Program());
    telutest::KillProgram(s_instance + "/bin/firebird");
    const telu::test::ProgramResult booted = telu::test::RunProgram({BootProgram()});
    EXPECT_EQ(booted.exitCode, 0) << booted.output;
    EXPECT_EQ(booted.output.find("recorded for this start"), std::string::npos) << booted.output;
    EXPECT_EQ(telutest::Inode(files.database), inode);
    EXPECT_EQ(telutest::Rows(watched), 3) << telu::test::RunProgram({TELU_DEMO, "list", watched}).output;
    for (const std::string& kept : FilesMatching(files.folder, std::regex("UninstalledDB21.*")))
        std::filesystem::remove(kept);
    ForgetWatchedFolder(watched);
}

// -unregister, -register, -preupdate and the conversion's commands judge the
// catalogue only once they hold the keeper's lock: while another process
// holds it each waits, and ends once it is free.
TEST_F(MachineStart, EveryCommandThatMovesTheCatalogueWaitsForTheKeeper)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const std::string lock = files.folder + "/Catalogue.lock";
    const std::vector<std::vector<std::string>> commands = {{"-unregister"},      {"-register"},
                                                            {"-preupdate", "7"},  {"-register"},
                                                            {"-RollbackConvert"}, {"-register"},
                                                            {"-CommitConvert"}};
    for (const std::vector<std::string>& command : commands)
    {
        SCOPED_TRACE(command[0]);
        telu::test::HeldKeeperLock held(lock);
        ASSERT_TRUE(held.Held());
        std::vector<std::string> argv = {Program()};
        argv.insert(argv.end(), command.begin(), command.end());
        telutest::Background run;
        ASSERT_TRUE(run.Start(argv, folder + "/command.out"));
        int exit = -1;
        EXPECT_TRUE(telu::test::WaitsForLock(lock, [&] {
            exit = run.WaitExit(std::chrono::milliseconds(0));
            return exit >= 0;
        })) << run.Output();
        held.Release();
        if (exit < 0)
            exit = run.WaitExit(std::chrono::seconds(300));
        EXPECT_EQ(exit, 0) << run.Output();
    }
    Register();
    EXPECT_TRUE(std::filesystem::exists(files.database));
}

// A copy a restore left beside the catalogue: -register, whose first look
// meets a server not started yet, says nothing against the catalogue; the
// catalogue proven sound, the copy is named once with its date and the way
// to use it. Each start of the service names the numbered copies kept in
// the folder and their size.
TEST_F(MachineStart, KeptCopiesAreNamedWithTheirDateAndSizeAndAServerNotStartedBlamesNoCatalogue)
{
    Register();
    const CatalogueFiles files = CatalogueFiles::Find();
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    telutest::KillProgram(Program());
    telutest::KillProgram(s_instance + "/bin/firebird");
    ASSERT_TRUE(Released(files.database));
    const std::string copy = files.folder + "/TmpRest.fdb";
    std::filesystem::copy_file(files.database, copy);
    ASSERT_EQ(::chown(copy.c_str(), server.uid, server.gid), 0);
    watchertest::WriteFile(files.folder + "/brenvo.1.fdb", std::string(3 * 1024 * 1024, 'x'), 1600000000);
    watchertest::WriteFile(files.folder + "/brenvo.12.fdb", std::string(1024 * 1024, 'x'), 1600000000);
    const size_t logged = telutest::ReadWhole(platform::EventLogPath(u"Telu")).size();
    Register();
    const std::string log = telutest::ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    EXPECT_EQ(telutest::EventLinesSince(logged, "cannot be used now").size(), 0u) << log;
    const std::vector<std::string> named =
        telutest::EventLinesSince(logged, "left the database kept as " + copy + " (");
    ASSERT_EQ(named.size(), 1u) << log;
    EXPECT_NE(named[0].find(", last written 20"), std::string::npos) << named[0];
    EXPECT_NE(named[0].find("To use it instead, stop the service, move "), std::string::npos) << named[0];

    // The service's start: how many copies, and each one's size (their
    // rows are not read before the service says it runs).
    ASSERT_EQ(RunTelu({"-watchdirchanged"}).exitCode, 0);
    EXPECT_TRUE(telutest::WaitEvent("2 numbered copies of the catalogue (brenvo.<n>.fdb) lie in " + files.folder +
                                    ", 4.0 MB in all: each is a catalogue kept aside earlier; one no longer wanted "
                                    "may be deleted: " +
                                    files.folder + "/brenvo.1.fdb (3.0 MB); " + files.folder +
                                    "/brenvo.12.fdb (1.0 MB)"))
        << telutest::ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    std::filesystem::remove(copy);
    std::filesystem::remove(files.folder + "/brenvo.1.fdb");
    std::filesystem::remove(files.folder + "/brenvo.12.fdb");
}
