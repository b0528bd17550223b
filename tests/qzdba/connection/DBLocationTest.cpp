// The database folder and file, the configuration registry and the removal
// operations of uninstall.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include "platform/Drives.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/LocalGroup.h"
#include "platform/NamedEvent.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBLocation.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace qzdbatest;
using platform::RegRoot;

namespace {

CWideString Windows(const std::string& host)
{
    CWideString out;
    EXPECT_EQ(platform::HostToWindowsPath(host, out), 0u) << host;
    return out;
}

}  // namespace

TEST(ConfigRegistry, ReadsWritesAndDeletesValues)
{
    MapHolder map;
    platform::RegKey config = MachineKey(qzdba::kConfigKey);
    config.SetString(u"Expand", u"%HOME%\\x", platform::REG_EXPAND_SZ);
    config.SetDword(u"Number", 7);

    CWideString text;
    EXPECT_EQ(map->RegSetValueDB(u"Charset21", CWideString(u"WIN1252"), RegRoot::LocalMachine), 0);
    EXPECT_EQ(map->RegQueryValueDB(u"Charset21", text, nullptr, RegRoot::LocalMachine), 0);
    EXPECT_EQ(text.ToUtf8(), "WIN1252");
    // Only plain strings are read as text.
    EXPECT_EQ(map->RegQueryValueDB(u"Expand", text, nullptr, RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
    EXPECT_EQ(map->RegQueryValueDB(u"Number", text, nullptr, RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
    EXPECT_EQ(map->RegQueryValueDB(u"Missing", text, nullptr, RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);

    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(map->RegSetValueDB(u"Bytes", platform::REG_BINARY, bytes, 4, RegRoot::LocalMachine), 0);
    uint8_t back[4] = {};
    uint32_t size = sizeof(back);
    EXPECT_EQ(map->RegQueryValueDB(u"Bytes", back, &size, nullptr, RegRoot::LocalMachine), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(back[3], 4);

    EXPECT_EQ(map->RegDeleteValueDB(u"Bytes", RegRoot::LocalMachine), 0);
    EXPECT_EQ(map->RegDeleteValueDB(u"Bytes", RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
    EXPECT_EQ(map->GetCharset().ToUtf8(), "WIN1252");
    config.DeleteValue(u"Charset21");
    config.DeleteValue(u"Expand");
    config.DeleteValue(u"Number");

    MapHolder fresh;
    EXPECT_EQ(fresh->GetCharset().ToUtf8(), "UTF8");
    EXPECT_EQ(fresh->GetCollation_intern(1).ToUtf8(), " COLLATE UTF8_FILESYS_QZ");
    EXPECT_EQ(fresh->GetCollation_intern(0).ToUtf8(), "");
}

TEST(ConfigRegistry, SuppressInstallNeverWrites)
{
    MapHolder map(nullptr, qzdba::eSuppressInstall);
    EXPECT_EQ(map->RegSetValueDB(u"Suppressed", CWideString(u"x"), RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
    EXPECT_EQ(map->RegDeleteValueDB(u"Password", RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
    CWideString text;
    EXPECT_EQ(map->RegQueryValueDB(u"Suppressed", text, nullptr, RegRoot::LocalMachine), qzdba::QZDB_E_FAIL);
}

TEST(ConfigRegistry, RemovalReportsSuccess)
{
    MachineKey(qzdba::kConfigKey).SetString(u"DBLocation", u"C:\\somewhere\\");
    platform::RegKey user;
    ASSERT_EQ(platform::RegKey::Create(RegRoot::Users, u"someone\\" + CWideString(qzdba::kConfigKey),
                                       platform::KEY_ALL_ACCESS, user),
              0u);
    user.SetString(u"DBLocation", u"C:\\elsewhere\\");
    user.Close();

    EXPECT_EQ(qzdba::CDBAccessMap::RemoveRegistry(), 0);
    platform::RegKey gone;
    EXPECT_NE(platform::RegKey::Open(RegRoot::LocalMachine, qzdba::kConfigKey, platform::KEY_READ, gone), 0u);
    EXPECT_NE(platform::RegKey::Open(RegRoot::Users, u"someone\\" + CWideString(qzdba::kConfigKey),
                                     platform::KEY_READ, gone),
              0u);
    // Nothing left to remove is no failure either.
    EXPECT_EQ(qzdba::CDBAccessMap::RemoveRegistry(), 0);
}

TEST(DatabaseFolder, CheckDirectoryCreatesMissingLevelsAndChecksRoots)
{
    const std::string base = telu::test::MakeTempFolder("checkdir");
    MapHolder map;
    EXPECT_EQ(map->CheckDirectory(Windows(base) + u"\\one\\two\\", false, false), 0);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/one/two"));
    // Made folders are open to local users: the Local group's, sticky, and
    // never writable by every account.
    for (const char* made : {"/one/two", "/one"})
    {
        struct stat st{};
        ASSERT_EQ(::stat((base + made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << made;
        if (const std::optional<gid_t> local = platform::LocalGroupId())
        {
            EXPECT_EQ(st.st_gid, *local) << made;
            EXPECT_EQ(st.st_mode & (S_ISVTX | S_IRWXG), static_cast<mode_t>(S_ISVTX | S_IRWXG)) << made;
        }
    }
    EXPECT_EQ(map->CheckDirectory(Windows(base) + u"\\one", true, false), 0) << "an existing folder";

    auto drives = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
    platform::VolumeConfig card;
    card.hostPath = base + "/card";
    card.type = platform::DRIVE_REMOVABLE;
    drives->SetDrive(u'R', card);
    platform::SetDriveMapOverride(drives);
    EXPECT_EQ(map->CheckDirectory(u"C:\\", false, false), 0);
    EXPECT_EQ(map->CheckDirectory(u"R:\\", false, false), qzdba::QZDB_E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(base + "/card"));
    // A folder whose drive has no medium cannot be made.
    EXPECT_LT(map->CheckDirectory(u"R:\\music\\", false, false), 0);
    platform::SetDriveMapOverride(nullptr);
}

TEST(DatabaseFolder, EnvironmentVariablesAreExpanded)
{
    ::setenv("QZDBA_VAR", "C:\\data", 1);
    ::unsetenv("QZDBA_UNSET");
    struct Case
    {
        const char16_t* text;
        const char* expanded;
    };
    const Case cases[] = {
        {u"%QZDBA_VAR%\\db\\", "C:\\data\\db\\"},
        {u"x%QZDBA_VAR%%QZDBA_VAR%", "xC:\\dataC:\\data"},
        {u"%QZDBA_UNSET%\\db", "%QZDBA_UNSET%\\db"},
        {u"100% sure %QZDBA_VAR%", "100% sure C:\\data"},
        {u"50%", "50%"},
        {u"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qzdba::ExpandEnvironmentText(c.text).ToUtf8(), c.expanded) << CWideString(c.text).ToUtf8();
}

TEST(DatabaseFolder, RemoveDBFolderDeletesTheWholeTree)
{
    const std::string base = telu::test::MakeTempFolder("remove");
    std::filesystem::create_directories(base + "/db/DBBackup/DBBackup");
    std::ofstream(base + "/db/brenvo.fdb") << "x";
    std::ofstream(base + "/db/DBBackup/BRENVO_1.FBK") << "x";
    std::ofstream(base + "/db/DBBackup/DBBackup/BRENVO_2026_12_12_0.FBK") << "x";
    EXPECT_EQ(qzdba::CDBAccessMap::RemoveDBFolder(Windows(base + "/db") + u"\\"), 0);
    EXPECT_FALSE(std::filesystem::exists(base + "/db"));
    EXPECT_EQ(qzdba::CDBAccessMap::RemoveDBFolder(Windows(base + "/db")), qzdba::QZDB_E_FAIL);
}

// The catalogue's folder is emptied by its keeper: while another process
// holds the keeper's lock nothing of it is deleted, and a file that took a
// name after its judgement stays.
TEST(DatabaseFolder, RemoveDBFolderDeletesTheCataloguesFilesOnlyAsItsKeeper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string base = telu::test::MakeTempFolder("removekept");
    const std::string db = base + "/db";
    std::filesystem::create_directories(db);
    std::ofstream(db + "/brenvo.fdb") << "rows";
    std::ofstream(db + "/TmpRest.fdb") << "copy";
    {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0)
        {
            ::close(ready[0]);
            const int fd = ::open((db + "/Catalogue.lock").c_str(), O_RDWR | O_CREAT, 0600);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 1;
            const bool held = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
            (void)!::write(ready[1], held ? "1" : "0", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = '0';
        ASSERT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(held, '1');
        qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(300));
        EXPECT_EQ(qzdba::CDBAccessMap::RemoveDBFolder(Windows(db)), qzdba::QZDB_E_DATABASE_IN_USE);
        qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0));
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_EQ(qzdbatest::ReadFile(db + "/brenvo.fdb"), "rows") << "deleted while another held the keeper";
        EXPECT_EQ(qzdbatest::ReadFile(db + "/TmpRest.fdb"), "copy");
    }
    // The catalogue swapped for another file between its judgement and its
    // delete: the file that came stays, and so does the folder.
    std::filesystem::remove(db + "/TmpRest.fdb");
    static std::string s_swap;
    s_swap = db + "/brenvo.fdb";
    qzdba::CCatalogueKeeper::SetStepHook([](int step) {
        if (step != 2 || s_swap.empty())
            return;
        std::filesystem::remove(s_swap);
        std::ofstream(s_swap) << "came since";
        s_swap.clear();
    });
    EXPECT_LT(qzdba::CDBAccessMap::RemoveDBFolder(Windows(db)), 0);
    qzdba::CCatalogueKeeper::SetStepHook(nullptr);
    EXPECT_EQ(qzdbatest::ReadFile(db + "/brenvo.fdb"), "came since") << "a file never judged was deleted";
    std::filesystem::remove_all(base);
}

namespace {

// A taker of the keeper's lock that comes while a removal holds it: started
// once the lock is held, it waits for it.
struct LateTaker
{
    std::string lock;
    ino_t locked = 0;  // the file the removal's keeper holds
    std::future<int> fd;
};
LateTaker* g_lateTaker = nullptr;
void TakeLockOnceHeld(int step)
{
    if (step != 1 || g_lateTaker == nullptr || g_lateTaker->fd.valid())
        return;
    LateTaker& taker = *g_lateTaker;
    struct stat st{};
    ::stat(taker.lock.c_str(), &st);
    taker.locked = st.st_ino;
    taker.fd = std::async(std::launch::async, [&taker] {
        std::string refusal;
        return platform::TakeRootsLockFile(taker.lock, 0600, std::chrono::seconds(60), refusal);
    });
    telu::test::WaitsForLock(taker.lock, [] { return false; }, std::chrono::seconds(30));
}

}  // namespace

// The removal's keeper takes the lock's name last, only while it still
// holds the lock and nobody waits for it: a taker that waits meanwhile ends
// holding the lock on the very file at the name, never on a name deleted
// under it or one that leads to another file; the folder stays for it.
TEST(DatabaseFolder, TheLocksNameGoesOnlyWhileItsKeeperHoldsItAndNobodyWaitsForIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string base = telu::test::MakeTempFolder("removelock");
    const std::string db = base + "/db";
    std::filesystem::create_directories(db);
    std::ofstream(db + "/brenvo.fdb") << "rows";
    LateTaker taker;
    taker.lock = db + "/Catalogue.lock";
    g_lateTaker = &taker;
    qzdba::CCatalogueKeeper::SetStepHook(TakeLockOnceHeld);
    EXPECT_LT(qzdba::CDBAccessMap::RemoveDBFolder(Windows(db)), 0);
    qzdba::CCatalogueKeeper::SetStepHook(nullptr);
    g_lateTaker = nullptr;
    ASSERT_TRUE(taker.fd.valid()) << "the removal took no keeper";
    const int fd = taker.fd.get();
    ASSERT_GE(fd, 0) << "the waiting taker got no lock";
    struct stat held{}, named{};
    EXPECT_EQ(::fstat(fd, &held), 0);
    EXPECT_EQ(held.st_ino, taker.locked) << "the taker holds another file than the one it waited for";
    ASSERT_EQ(::lstat(taker.lock.c_str(), &named), 0) << "the lock's name went under its holder";
    EXPECT_EQ(named.st_ino, held.st_ino) << "the lock's name leads to another file than the one held";
    EXPECT_FALSE(std::filesystem::exists(db + "/brenvo.fdb"));
    ::close(fd);

    // Nobody waits: the name goes, then the folder.
    EXPECT_EQ(qzdba::CDBAccessMap::RemoveDBFolder(Windows(db)), 0);
    EXPECT_FALSE(std::filesystem::exists(db));
    std::filesystem::remove_all(base);
}

class DatabaseFile : public FreshServerTest
{
};

TEST_F(DatabaseFile, OpenExistingNeverCreatesTheFile)
{
    const std::string folder = telu::test::MakeTempFolder("openexisting");
    const std::string file = folder + "/brenvo.fdb";
    MapHolder map(CWideString::FromUtf8(file).GetString(), qzdba::eOpenExisting);
    EXPECT_LT(map->Login(0, nullptr, false), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    qzdba::CErrorStatus status;
    EXPECT_EQ(map->CreateDataBaseFile(status), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    map->Logout();

    // Without the flag the same path is created, once per call.
    MapHolder creating(CWideString::FromUtf8(file).GetString());
    qzdba::CErrorStatus call;
    EXPECT_EQ(creating->CreateDataBaseFile(call), 1);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(creating->CreateDataBaseFile(call), 0);
}

namespace {

// The test's action at the first moment a keeper is about to move a file.
std::function<void()> g_beforeFirstMove;
void BeforeFirstMove(int step)
{
    if (step == 2 && g_beforeFirstMove)
        std::exchange(g_beforeFirstMove, nullptr)();
}

// SYSDBA's password now: a map's first use may have replaced the fresh one.
CWideString SysdbaPassword()
{
    const std::string stored = StoredPassword(u"Returnvalue");
    return CWideString::FromUtf8(stored.empty() ? telu::test::Firebird().sysdbaPassword : stored);
}

FBL::Database Attached(const std::string& path)
{
    FBL::Database db(Gds()->DatabaseFactory(Server(), CWideString::FromUtf8(path), u"SYSDBA", SysdbaPassword()));
    db->Connect();
    return db;
}

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// The id of a process that has ended.
static pid_t GonePid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// An attachment opened while the server still makes the catalogue keeps the
// character set NONE: the catalogue is made under another name and takes
// its own only when made. One that another maker put at the name meanwhile
// stays, and the one made here goes, as does one a killed maker left (in
// the library's form or the older generation's reader's); one whose maker
// still runs stays.
TEST_F(DatabaseFile, ANewCatalogueTakesItsNameOnlyOnceMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the keeper's holder makes the catalogue aside";
    for (const bool another : {false, true})
    {
        SCOPED_TRACE(another ? "another maker meanwhile" : "alone");
        const std::string folder = telu::test::MakeTempFolder("making");
        const std::string file = folder + "/brenvo.fdb";
        // What a maker killed before the move left goes.
        const std::string gone = std::to_string(GonePid());
        std::ofstream(file + ".making-" + gone) << "unfinished";
        std::ofstream(folder + "/brenvo.making-" + gone + ".fdb") << "unfinished";
        // Process 1 runs for as long as the machine does.
        std::ofstream(folder + "/brenvo.making-1.fdb") << "being made";
        // One rule for each leftover: its maker's id and start time. An
        // attempt of process 1 stays; one of a process that had the id
        // before it (another start time) ended.
        const std::string first = std::to_string(platform::LiveProcessStartTime(1));
        ASSERT_NE(first, "0");
        const std::string running = "brenvo.fdb.making-1." + first + "-3";
        std::ofstream(folder + "/" + running) << "being made";
        std::ofstream(file + ".making-1." + first + "1-3") << "left when its maker ended";
        bool held = false, nameEmpty = false, attachRefused = false;
        ino_t anothers = 0;
        g_beforeFirstMove = [&] {
            held = true;
            nameEmpty = !std::filesystem::exists(file);
            try
            {
                Attached(file)->Disconnect();
            }
            catch (const FBL::Exception&)
            {
                attachRefused = true;
            }
            if (another)
            {
                // As a maker that holds no keeper makes it: in place.
                FBL::Database maker(Gds()->DatabaseFactory(Server(), CWideString::FromUtf8(file), u"SYSDBA",
                                                           SysdbaPassword(), u"", u"DEFAULT CHARACTER SET UTF8"));
                maker->Create(3);
                struct stat st{};
                ::stat(file.c_str(), &st);
                anothers = st.st_ino;
            }
        };
        qzdba::CCatalogueKeeper::SetStepHook(BeforeFirstMove);
        MapHolder map(CWideString::FromUtf8(file).GetString());
        qzdba::CErrorStatus status;
        const int32_t made = map->CreateDataBaseFile(status);
        qzdba::CCatalogueKeeper::SetStepHook(nullptr);
        g_beforeFirstMove = nullptr;
        EXPECT_EQ(made, 1) << status.GetTextStream().ToUtf8();
        EXPECT_TRUE(held && nameEmpty && attachRefused) << held << nameEmpty << attachRefused;
        EXPECT_EQ(Names(folder),
                  (std::set<std::string>{"Catalogue.lock", "brenvo.fdb", "brenvo.making-1.fdb", running}));
        FBL::Database db = Attached(file);
        EXPECT_EQ(Single(db.intf(), u"SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"), "UTF8");
        db->Disconnect();
        if (another)
        {
            struct stat st{};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, anothers);
        }
    }
}

// What the server's account put at a maker's name (a fifo at this
// process's own, where the server would make the catalogue through it; a
// folder at a maker's that ended) is moved aside unopened, each in one
// line naming its kind and owner, and so is a plain file a maker left said;
// the catalogue is made all the same.
TEST_F(DatabaseFile, WhatStandsAtAMakersNameIsMovedAsideAndSaid)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string folder = telu::test::MakeTempFolder("makersname");
    ASSERT_EQ(::chown(folder.c_str(), 0, server.gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01770), 0);
    const std::string file = folder + "/brenvo.fdb";
    const std::string own = file + ".making-" + std::to_string(::getpid()) + "." +
                            std::to_string(platform::LiveProcessStartTime(static_cast<uint32_t>(::getpid())));
    const std::string gone = file + ".making-" + std::to_string(GonePid());
    const std::string left = folder + "/brenvo.making-" + std::to_string(GonePid()) + ".fdb";
    ASSERT_EQ(telu::test::AsAccount(telu::test::Account{server.uid, server.gid, {}},
                                    [&] {
                                        return ::mkfifo(own.c_str(), 0666) == 0 && ::mkdir(gone.c_str(), 0777) == 0 &&
                                                       ::close(::open(left.c_str(), O_WRONLY | O_CREAT, 0660)) == 0
                                                   ? 0
                                                   : 1;
                                    }),
              0);
    const std::string logPath = platform::EventLogPath(qzdba::kTeluServiceName);
    const size_t logged = std::filesystem::exists(logPath) ? std::filesystem::file_size(logPath) : 0;
    MapHolder map(CWideString::FromUtf8(file).GetString());
    qzdba::CErrorStatus status;
    auto made = std::async(std::launch::async, [&] { return map->CreateDataBaseFile(status); });
    if (made.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // A reader held in open() goes on once a writer comes.
        const int writer = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ADD_FAILURE() << "the creation waits on the fifo";
        made.wait();
        if (writer >= 0)
            ::close(writer);
    }
    EXPECT_EQ(made.get(), 1) << status.GetTextStream().ToUtf8();
    std::ifstream in(logPath);
    in.seekg(static_cast<std::streamoff>(logged));
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string account = " of the account " + server.name + " (" + std::to_string(server.uid) + ")";
    for (const auto& [kind, name] : {std::pair<std::string, std::string>{"a fifo", own}, {"a folder", gone}})
    {
        SCOPED_TRACE(kind);
        const std::string said = "No catalogue is being made at " + name + ": " + kind + account + " stood at " +
                                 name + ": it was moved, unopened, to " + name + ".planted-";
        EXPECT_NE(lines.find(said), std::string::npos) << lines;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
    }
    EXPECT_NE(lines.find("The unfinished catalogue " + left + " that process "), std::string::npos) << lines;
    EXPECT_FALSE(std::filesystem::exists(left));
    int planted = 0;
    for (const std::string& name : Names(folder))
        planted += name.find(".planted-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(planted, 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(DatabaseFile, UserDependentDatabaseHasAFolderOfItsOwn)
{
    UserDependentDatabase user;
    ASSERT_EQ(user.created, 0u);

    MapHolder map;
    map->VerifyDBFolder();
    const CWideString file = map->GetDatabaseFile().GetPath();
    const CWideString name = platform::CurrentUserName();
    EXPECT_NE(file.Find(CWideString(u"Brenvo\\Common\\Database.") + name + u"\\brenvo.fdb"), -1) << file.ToUtf8();
    EXPECT_EQ(qzdba::HostPathOf(file).ToUtf8().rfind(user.home, 0), 0u) << qzdba::HostPathOf(file).ToUtf8();
    CWideString stored;
    EXPECT_EQ(user.key.GetString(u"DBLocation", stored), 0u);
    EXPECT_TRUE(file.StartsWith(stored)) << stored.ToUtf8();
}

TEST(DatabaseFolder, RightsForTheServerAreGrantedWhenMissing)
{
    platform::SetDatabaseServerAccountName("nobody");
    const std::string base = telu::test::MakeTempFolder("rights");
    std::filesystem::create_directories(base + "/db");
    std::filesystem::permissions(base + "/db", std::filesystem::perms::owner_all);
    const std::string file = base + "/db/brenvo.fdb";

    auto serverRights = [&] {
        platform::SecurityDescriptor descriptor;
        EXPECT_EQ(platform::GetNamedSecurityInfo(Windows(base + "/db"), platform::SE_FILE_OBJECT, descriptor), 0u);
        uint32_t mask = 0;
        platform::GetEffectiveRightsFromAcl(descriptor.dacl, platform::kSidLocalSystem, mask);
        return mask;
    };
    ASSERT_EQ(serverRights() & platform::READ_CONTROL, 0u) << "the server starts without rights";

    MapHolder map(CWideString::FromUtf8(file).GetString());
    qzdba::CErrorStatus status;
    EXPECT_EQ(map->CheckRightsOnDBDir(status), 1);
    EXPECT_NE(serverRights() & platform::READ_CONTROL, 0u);
    EXPECT_EQ(map->CheckRightsOnDBDir(status), 0) << "once per call";
    qzdba::CErrorStatus again;
    EXPECT_EQ(map->CheckRightsOnDBDir(again), 1) << "rights present: retry";
    platform::SetDatabaseServerAccountName("");
}

TEST(DatabaseFolder, MapWithAPathNeverReadsTheLocation)
{
    MachineKey(qzdba::kConfigKey).SetString(u"DBLocation", u"C:\\elsewhere\\");
    const std::string file = telu::test::MakeTempFolder("given") + "/given.fdb";
    MapHolder map(CWideString::FromUtf8(file).GetString());
    map->VerifyDBFolder();
    EXPECT_EQ(qzdba::HostPathOf(map->GetDatabaseFile().GetPath()).ToUtf8(), file);
    CWideString location;
    MachineKey(qzdba::kConfigKey).GetString(u"DBLocation", location);
    EXPECT_EQ(location.ToUtf8(), "C:\\elsewhere\\");
    MachineKey(qzdba::kConfigKey).DeleteValue(u"DBLocation");
}
