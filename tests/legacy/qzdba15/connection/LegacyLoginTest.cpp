// The legacy login on a fresh state root against the test instance: the
// accounts, the stored passwords, the database folder and file, the schema,
// and a second login that changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/PasswordScrambler.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "tests/legacy/LegacyReaderSupport.h"
#include "tests/support/LocalGroupSupport.h"

namespace legacytest {
namespace {

// A host folder as both libraries store it: a Windows path.
inline std::string StoredForm(const std::string& hostFolder)
{
    CWideString windows;
    EXPECT_EQ(0u, platform::HostToWindowsPath(hostFolder, windows));
    return windows.ToUtf8() + "\\";
}

std::string StoredPassword(const char16_t* name)
{
    platform::RegKey key;
    std::vector<uint8_t> data;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_READ, key) != 0 ||
        key.GetBinary(name, data) != 0 || data.size() != 32)
        return {};
    // The current library's reading of the stored value.
    UnscrambleStoredPassword(data.data());
    return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), 32));
}

void ClearConfig()
{
    platform::RegKey key;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_ALL_ACCESS, key) == 0)
        key.DeleteTree(u"");
}

bool Attaches(const std::string& path, const std::string& user, const std::string& password)
{
    return !RaisedBy([&] {
                FBL::Database db = FBL::DatabaseFactory(InstanceServer(), path, user, password, "", "WIN1252", "");
                db->Connect();
                db->Disconnect();
            }).any;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LegacyLogin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseInstance();
        ClearConfig();
        qz::CDBAccessMap::Instance().ResetForTests();
        qz::QZDBCloseTrace();
        // Each test starts from a state root without a catalogue: the one an
        // earlier test made (the other test here, or this one repeated) goes.
        std::string common;
        ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, false, common));
        std::error_code ignored;
        std::filesystem::remove_all(common + "/Brenvo", ignored);
    }

    void TearDown() override
    {
        // Other suites of this program reach the instance with the default
        // administrator password.
        const std::string admin = StoredPassword(u"Returnvalue");
        if (!admin.empty())
        {
            Raised r = RaisedBy([&] {
                FBL::Service service = FBL::ServiceFactory(InstanceServer(), "SYSDBA", admin);
                service->Connect();
                service->ModifyUser("SYSDBA", "lanternox", "", "", "");
                service->Disconnect();
            });
            EXPECT_FALSE(r.any) << r.text;
            // The next test logs in as a fresh process would: wait until the
            // server takes the default password again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline && RaisedBy([&] {
                       FBL::Service service = FBL::ServiceFactory(InstanceServer(), "SYSDBA", "lanternox");
                       service->Connect();
                       service->Disconnect();
                   }).any)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        qz::QZDBCloseTrace();
        qz::CDBAccessMap::Instance().Logout();
        qz::CDBAccessMap::Instance().ResetForTests();
        ClearConfig();
    }
};

std::string g_madeSeen;
std::optional<struct stat> g_cameMeanwhile;

// A catalogue that comes at the name while the login makes one: a copy of
// the made file, a file of its own.
void CatalogueComesMeanwhile(const std::string& made)
{
    g_madeSeen = made;
    const std::string target = platform::HostParent(made) + "/brenvo.fdb";
    struct stat st {};
    if (::stat(made.c_str(), &st) != 0 || !std::filesystem::copy_file(made, target))
        return;
    ::chown(target.c_str(), st.st_uid, st.st_gid);
    ::chmod(target.c_str(), st.st_mode & 07777);
    struct stat came {};
    if (::stat(target.c_str(), &came) == 0)
        g_cameMeanwhile = came;
}

}  // namespace

// The login makes a missing catalogue under a name of its own and puts it
// under the catalogue's name only whole and never over a file: one that
// came there meanwhile stays, and the made one goes.
TEST_F(LegacyLogin, AMadeCatalogueNeverReplacesOneThatCameMeanwhile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root's login makes the catalogue aside";
    g_madeSeen.clear();
    g_cameMeanwhile.reset();
    qz::CDBAccess::SetMadeDatabaseHook(CatalogueComesMeanwhile);
    const int32_t login = qz::CDBAccess::Login(0, nullptr, 0);
    qz::CDBAccess::SetMadeDatabaseHook(nullptr);
    ASSERT_EQ(0, login) << qz::CDBAccessMap::Instance().GetThreadAccess()->GetLastErrorText();
    ASSERT_FALSE(g_madeSeen.empty()) << "the catalogue was made in place";
    ASSERT_TRUE(g_cameMeanwhile.has_value());
    const std::string file = qz::CDBAccessMap::Instance().GetDBFilePath();
    EXPECT_EQ(platform::HostParent(g_madeSeen), platform::HostParent(file));
    struct stat now {};
    ASSERT_EQ(0, ::stat(file.c_str(), &now));
    EXPECT_EQ(now.st_ino, g_cameMeanwhile->st_ino) << "the catalogue that came meanwhile was replaced";
    EXPECT_FALSE(std::filesystem::exists(g_madeSeen)) << "the made file was left";
}

namespace {

TEST_F(LegacyLogin, FreshStateRootGetsAccountsFolderFileAndSchemaAndASecondLoginChangesNothing)
{
    const std::string traceFolder = telu::test::MakeTempFolder("login-trace");
    const std::u16string trace = QzOSAL::Utf8ToUtf16(traceFolder + "/first.log");
    ASSERT_EQ(0, qz::CDBAccess::Login(4, trace.c_str(), 0)) << qz::CDBAccessMap::Instance().GetThreadAccess()->GetLastErrorText();

    const std::string program = StoredPassword(u"Password");
    const std::string admin = StoredPassword(u"Returnvalue");
    ASSERT_EQ(31u, program.size());
    ASSERT_EQ(31u, admin.size());
    EXPECT_NE(program, admin);

    std::string common;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, false, common));
    const std::string folder = common + "/Brenvo/Common/Database/";
    const std::string file = folder + "brenvo.fdb";
    EXPECT_EQ(file, qz::CDBAccessMap::Instance().GetDBFilePath());
    std::string location;
    EXPECT_EQ(0, qz::CDBAccess::RegQueryString("DBLocation", location, nullptr, platform::RegRoot::LocalMachine));
    EXPECT_EQ(StoredForm(folder), location);

    EXPECT_FALSE(Attaches(file, "SYSDBA", "lanternox")) << "the default administrator password still works";
    EXPECT_TRUE(Attaches(file, "SYSDBA", admin));
    EXPECT_TRUE(Attaches(file, "brenvo", program));

    FBL::Database db = AttachAdmin(file, admin);
    EXPECT_EQ(4096, Scalar(db.intf(), "SELECT MON$PAGE_SIZE FROM MON$DATABASE"));
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$DATABASE WHERE RDB$CHARACTER_SET_NAME = 'WIN1252'"));
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM MON$DATABASE WHERE MON$OWNER = 'BRENVO'"));
    EXPECT_EQ(22, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(29, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(20, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$SYSTEM_FLAG = 0"));
    db->Disconnect();
    std::string collation;
    EXPECT_EQ(0, qz::CDBAccess::RegQueryString("Collation 1", collation, nullptr, platform::RegRoot::LocalMachine));
    EXPECT_EQ("QZ_WIN1252_NC", collation);
    const std::string first = ReadFile(traceFolder + "/first.log");
    EXPECT_NE(std::string::npos, first.find("CDBAccess::Login")) << first;

    // A second process: the library loaded afresh, the stored values kept.
    EXPECT_EQ(0, qz::CDBAccessMap::Instance().Logout());
    EXPECT_EQ(6, qz::CDBAccessMap::Instance().Logout());
    qz::QZDBCloseTrace();
    qz::CDBAccessMap::Instance().ResetForTests();
    const std::u16string second = QzOSAL::Utf8ToUtf16(traceFolder + "/second.log");
    ASSERT_EQ(0, qz::CDBAccess::Login(4, second.c_str(), 0));
    qz::QZDBCloseTrace();
    const std::string quiet = ReadFile(traceFolder + "/second.log");
    EXPECT_NE(std::string::npos, quiet.find("CDBAccess::VerifyDBObjects")) << quiet;
    for (const char* ddl : {"CREATE ", "ALTER ", "DROP ", "StoreDescription", "going to create"})
        EXPECT_EQ(std::string::npos, quiet.find(ddl)) << ddl << "\n" << quiet;
    EXPECT_EQ(program, StoredPassword(u"Password"));
    EXPECT_EQ(admin, StoredPassword(u"Returnvalue"));
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

void SetUserDword(const char16_t* name, uint32_t value)
{
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::CurrentUser, ConfigKeyPath, platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetDword(name, value));
}

void ClearUserConfig()
{
    platform::RegKey key;
    if (platform::RegKey::Open(platform::RegRoot::CurrentUser, ConfigKeyPath, platform::KEY_ALL_ACCESS, key) == 0)
        key.DeleteTree(u"");
}

// A special folder (by id) pointed at `folder` while it lives.
struct SpecialFolderAt
{
    SpecialFolderAt(int id, const std::string& folder) : name(CWideString::FromUtf8(std::to_string(id)))
    {
        platform::RegKey key;
        EXPECT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, u"SYSTEM\\Platform\\Folders",
                                               platform::KEY_ALL_ACCESS, key));
        EXPECT_EQ(0u, key.SetString(name, CWideString::FromUtf8(folder)));
    }
    ~SpecialFolderAt()
    {
        platform::RegKey key;
        if (platform::RegKey::Open(platform::RegRoot::LocalMachine, u"SYSTEM\\Platform\\Folders",
                                   platform::KEY_ALL_ACCESS, key) == 0)
            key.DeleteValue(name);
    }
    CWideString name;
};

class LegacyFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearConfig();
        ClearUserConfig();
        qz::CDBAccessMap::Instance().ResetForTests();
    }
    void TearDown() override
    {
        ClearConfig();
        ClearUserConfig();
        qz::CDBAccessMap::Instance().ResetForTests();
    }
    // A user's application data of its own for each test, not the home
    // folder's that other runs share.
    SpecialFolderAt appDataAt{platform::kFolderAppData, telu::test::MakeTempFolder("appdata")};
};

TEST_F(LegacyFolder, StoredLocationIsExpandedAndAMissingOneReplaced)
{
    const std::string base = telu::test::MakeTempFolder("dblocation");
    ::setenv("LEGACY_DB_BASE", base.c_str(), 1);
    SetConfigString(u"DBLocation", u"$LEGACY_DB_BASE/");
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    std::string location;
    EXPECT_EQ(0, map.QZDBGetDatabaseLocation(location));
    EXPECT_EQ(base + "/", location);
    EXPECT_EQ(base + "/brenvo.fdb", map.GetDBFilePath());
    EXPECT_EQ(0u, qz::CDBAccessMap::Instance().ConnectionCount()) << "no connection is made";

    map.ResetForTests();
    SetConfigString(u"DBLocation", CWideString::FromUtf8(base + "/gone/"));
    EXPECT_EQ(0, map.QZDBGetDatabaseLocation(location));
    std::string common;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, false, common));
    EXPECT_EQ(common + "/Brenvo/Common/Database/", location);
    std::string stored;
    EXPECT_EQ(0, qz::CDBAccess::RegQueryString("DBLocation", stored, nullptr, platform::RegRoot::LocalMachine));
    EXPECT_EQ(StoredForm(location), stored);
    // Stored as the current library stores it, and read back as it was.
    map.ResetForTests();
    EXPECT_EQ(0, map.QZDBGetDatabaseLocation(location));
    EXPECT_EQ(common + "/Brenvo/Common/Database/", location);
}

TEST_F(LegacyFolder, PerUserDatabaseLivesInTheUsersFolderAndNeverInTheMachines)
{
    SetUserDword(u"UserDependantDB", 1);
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    std::string location;
    ASSERT_EQ(0, map.QZDBGetDatabaseLocation(location));
    std::string appData;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderAppData, false, appData));
    const std::string user = CWideString(platform::CurrentUserName()).ToUtf8();
    EXPECT_EQ(appData + "/Brenvo/Common/Database." + user + "/", location);
    std::string stored;
    EXPECT_EQ(0, qz::CDBAccess::RegQueryString("DBLocation", stored, nullptr, platform::RegRoot::CurrentUser));
    EXPECT_EQ(StoredForm(location), stored);

    // The user's stored folder equal to the machine's is refused.
    map.ResetForTests();
    std::string machine;
    ASSERT_EQ(0, map.QZDBGetDatabaseLocation(machine));
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::CurrentUser, ConfigKeyPath, platform::KEY_ALL_ACCESS, key));
    std::string common;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, false, common));
    ASSERT_EQ(0u, key.SetString(u"DBLocation", CWideString::FromUtf8(common + "/Brenvo/Common/Database/")));
    map.ResetForTests();
    Raised r = RaisedBy([&] { map.VerifyDBFolder(); });
    EXPECT_EQ("Could not create user dependant DB-File!", r.text);
    EXPECT_EQ(qz::QZDB_E_FAIL, r.engineCode);
}

// The per-user catalogue's folder and the folders made on the way to it are
// never writable by every account: the catalogue's own is the Local group's
// (group Local, 03770) where the machine has that group, else the user's.
TEST_F(LegacyFolder, APerUserFolderIsMadeForTheLocalGroupNeverForEveryAccount)
{
    SetUserDword(u"UserDependantDB", 1);
    std::string appData;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderAppData, true, appData));
    std::filesystem::remove_all(appData + "/Brenvo");
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    std::string location;
    ASSERT_EQ(0, map.QZDBGetDatabaseLocation(location));
    for (const std::string& made : {appData + "/Brenvo", appData + "/Brenvo/Common"})
    {
        struct stat st{};
        ASSERT_EQ(0, ::lstat(made.c_str(), &st)) << made;
        EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH)) << made;
    }
    struct stat st{};
    ASSERT_EQ(0, ::lstat(location.c_str(), &st)) << location;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    if (const std::optional<gid_t> local = platform::LocalGroupId())
    {
        EXPECT_EQ(*local, st.st_gid);
        EXPECT_EQ(03770u, st.st_mode & 07777);
    }
    else
    {
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }
}

// Every entry below `folder` with its owner, links not followed.
std::vector<std::string> OwnedTree(const std::string& folder)
{
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        entries.push_back(it->path().string().substr(folder.size()) + " " + std::to_string(st.st_uid));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The machine's catalogue folder has one spelling, Brenvo/Common/Database in
// the state's ProgramData. A folder an older install left there in another
// case is still found, but only one of root's: another account's entry in
// another case is never taken for it, and at the exact name a link or
// another account's folder is refused, nothing made through it.
TEST_F(LegacyFolder, TheCatalogueFolderIsFoundInAnotherCaseOnlyWhenRootMadeIt)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string cases = platform::StatePath("legacy-folder-cases");
    std::filesystem::remove_all(cases);
    enum Plant
    {
        kRootsFolder,    // root's own folder tree
        kNobodysFolder,  // the same tree, nobody's
        kNobodysLink     // nobody's link to root's folder that holds Common/Database
    };
    struct Case
    {
        const char* what;
        const char* name;  // planted in ProgramData
        Plant plant;
        const char* found;  // the catalogue folder below ProgramData; empty: refused
    };
    const Case table[] = {
        {"an older install's folder of root's in another case", "BRENVO", kRootsFolder, "BRENVO/Common/Database/"},
        {"another account's folder in another case", "BRENVO", kNobodysFolder, "Brenvo/Common/Database/"},
        {"another account's link in another case", "BRENVO", kNobodysLink, "Brenvo/Common/Database/"},
        {"another account's folder at the name", "Brenvo", kNobodysFolder, ""},
        {"another account's link at the name", "Brenvo", kNobodysLink, ""},
    };
    int n = 0;
    for (const Case& c : table)
    {
        SCOPED_TRACE(c.what);
        const std::string base = cases + "/case" + std::to_string(++n);
        const std::string common = base + "/ProgramData";
        const std::string rootsFolder = base + "/roots-folder";
        std::filesystem::create_directories(common);
        std::filesystem::create_directories(rootsFolder + "/Common/Database");
        const std::string planted = common + "/" + c.name;
        if (c.plant == kNobodysLink)
        {
            ASSERT_EQ(0, ::symlink(rootsFolder.c_str(), planted.c_str()));
            ASSERT_EQ(0, ::lchown(planted.c_str(), nobody->uid, nobody->gid));
        }
        else
        {
            std::filesystem::create_directories(planted + "/Common/Database");
            if (c.plant == kNobodysFolder)
            {
                for (const std::string& folder : {planted, planted + "/Common", planted + "/Common/Database"})
                    ASSERT_EQ(0, ::chown(folder.c_str(), nobody->uid, nobody->gid));
            }
        }
        const std::vector<std::string> plantBefore = OwnedTree(planted + "/");
        const std::vector<std::string> rootsBefore = OwnedTree(rootsFolder);

        ClearConfig();
        qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
        map.ResetForTests();
        std::string location;
        int32_t result = 0;
        {
            SpecialFolderAt at(platform::kFolderCommonAppData, common);
            result = map.QZDBGetDatabaseLocation(location);
        }
        std::string stored;
        const int32_t storedResult =
            qz::CDBAccess::RegQueryString("DBLocation", stored, nullptr, platform::RegRoot::LocalMachine);
        if (*c.found != 0)
        {
            EXPECT_EQ(qz::QZDB_OK, result);
            EXPECT_EQ(common + "/" + c.found, location);
            EXPECT_EQ(qz::QZDB_OK, storedResult);
            EXPECT_EQ(StoredForm(location), stored);
        }
        else
        {
            EXPECT_EQ(qz::QZDB_E_FAIL, result) << location;
            EXPECT_NE(qz::QZDB_OK, storedResult) << stored;
        }
        // Nothing was made in what another account planted nor through it.
        if (c.plant != kRootsFolder)
        {
            EXPECT_EQ(plantBefore, OwnedTree(planted + "/"));
            EXPECT_EQ(rootsBefore, OwnedTree(rootsFolder));
        }
    }
    ClearConfig();
    qz::CDBAccessMap::Instance().ResetForTests();
    std::filesystem::remove_all(cases);
}

// A machine catalogue whose ProgramData cannot be made (a link to a file
// stands at its name) fails the lookup: it is never put in another folder
// (the state's Documents, a drive's root) instead.
TEST_F(LegacyFolder, AProgramDataThatCannotBeMadeFailsAndNothingIsMadeElsewhere)
{
    const std::string base = platform::StatePath("legacy-no-programdata");
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    { std::ofstream(base + "/file") << "a file\n"; }
    const std::string common = base + "/ProgramData";
    ASSERT_EQ(0, ::symlink((base + "/file").c_str(), common.c_str()));
    std::string documents;
    ASSERT_EQ(0u, platform::GetSpecialFolderHostPath(platform::kFolderCommonDocuments, false, documents));
    const bool hadDocuments = std::filesystem::exists(documents);
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    std::string location;
    int32_t result = 0;
    {
        SpecialFolderAt at(platform::kFolderCommonAppData, common);
        result = map.QZDBGetDatabaseLocation(location);
    }
    EXPECT_EQ(qz::QZDB_E_FAIL, result) << location;
    std::string stored;
    EXPECT_NE(qz::QZDB_OK, qz::CDBAccess::RegQueryString("DBLocation", stored, nullptr, platform::RegRoot::LocalMachine))
        << stored;
    if (!hadDocuments)
    {
        EXPECT_FALSE(std::filesystem::exists(documents));
    }
    for (const char* name : {"BRENVO", "Brenvo"})
        EXPECT_FALSE(std::filesystem::exists(documents + "/" + name)) << name;
    EXPECT_EQ((std::vector<std::string>{"/ProgramData 0", "/file 0"}), OwnedTree(base)) << "made beside the link";
    map.ResetForTests();
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace legacytest

#include <thread>

#include "platform/NamedEvent.h"

namespace legacytest {
namespace {

TEST_F(LegacyLogin, FirstProcessDropsDynamicObjectsByPrefixAndAnotherWaitsForIt)
{
    ASSERT_EQ(0, qz::CDBAccess::Login(0, nullptr, 0))
        << qz::CDBAccessMap::Instance().GetThreadAccess()->GetLastErrorText();
    const std::string file = qz::CDBAccessMap::Instance().GetDBFilePath();
    const std::string admin = StoredPassword(u"Returnvalue");
    {
        FBL::Database db = AttachAdmin(file, admin);
        for (const char* sql :
             {"CREATE TRIGGER DYN_SEL_0001 FOR T_Files AFTER INSERT AS BEGIN POST_EVENT 'x'; END",
              "CREATE VIEW DYN_VIEW_1 (A) AS SELECT C_FileID FROM T_Files",
              "CREATE VIEW DYN_OTHER (A) AS SELECT C_FileID FROM T_Files",
              "CREATE PROCEDURE DYN_SP_1 AS BEGIN END", "CREATE PROCEDURE DYN_OTHER_P AS BEGIN END"})
            RunSql(db.intf(), sql);
    }
    auto present = [&](const std::string& table, const std::string& column, const std::string& name) {
        FBL::Database db = AttachAdmin(file, admin);
        return Scalar(db.intf(), "SELECT COUNT(*) FROM " + table + " WHERE " + column + " = '" + name + "'");
    };

    // Another process is doing the start-up work: this one waits for it and
    // drops nothing.
    qz::CDBAccessMap::Instance().Logout();
    qz::CDBAccessMap::Instance().ResetForTests();
    // A fresh generation of the event: under the leak checker the conversion
    // library an earlier suite loaded stays loaded, and its map keeps the
    // event of its own login open, which would make this one no creator.
    const CWideString eventName(u"Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a");
    std::filesystem::remove(platform::NamedEvent::LockFilePath(eventName));
    platform::NamedEvent other;
    ASSERT_EQ(0u, other.Create(eventName));
    ASSERT_TRUE(other.CreatedNew());
    // Timed from before the finisher starts its 300 ms.
    const auto start = std::chrono::steady_clock::now();
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.Set();
    });
    EXPECT_EQ(0, qz::CDBAccess::Login(0, nullptr, 0));
    finisher.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(1, present("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "DYN_SEL_0001"));
    other.Close();

    // The first process drops the dynamic objects by their prefixes alone.
    qz::CDBAccessMap::Instance().Logout();
    qz::CDBAccessMap::Instance().ResetForTests();
    EXPECT_EQ(0, qz::CDBAccess::Login(0, nullptr, 0));
    EXPECT_EQ(0, present("RDB$TRIGGERS", "RDB$TRIGGER_NAME", "DYN_SEL_0001"));
    EXPECT_EQ(0, present("RDB$RELATIONS", "RDB$RELATION_NAME", "DYN_VIEW_1"));
    EXPECT_EQ(1, present("RDB$RELATIONS", "RDB$RELATION_NAME", "DYN_OTHER"));
    EXPECT_EQ(0, present("RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "DYN_SP_1"));
    EXPECT_EQ(1, present("RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "DYN_OTHER_P"));
}

}  // namespace
}  // namespace legacytest
