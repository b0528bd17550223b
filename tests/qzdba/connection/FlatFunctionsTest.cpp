// The plain functions over the process-wide map, on the test server's
// database, with a drive E: of the test's own that holds the files rows
// point at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fbl/Database.h"
#include "platform/Diagnostics.h"
#include "platform/Drives.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/Category.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"
#include "tests/support/LocalGroupSupport.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

constexpr uint32_t kSerialE = 0xf1a7;

class RecordingProgress : public IQZDBProgress
{
public:
    void SetProgress(float percent) override { reports.push_back(percent); }
    std::vector<float> reports;
};

class FlatFunctions : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        m_root = telu::test::MakeTempFolder("flat_drives") + "/e";
        std::filesystem::create_directories(m_root);
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = m_root;
        e.type = platform::DRIVE_FIXED;
        e.serial = kSerialE;
        map->SetDrive(u'E', e);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"E:\\");
    }
    void TearDown() override
    {
        const std::string catalogue = CatalogueHostPath();
        CDBAccessMap::LogoutGlobalMap();
        RemoveTheRowsOnE(catalogue);
        MachineKey(u"SYSTEM\\Platform").DeleteTree(u"PendingFileOperations");
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"E:\\");
        FreshServerTest::TearDown();
    }

    // An attach with the library's own account that is no login of the
    // library: it cancels nothing, as a member's login, which may not
    // change root's record.
    static FBL::Database Attach(const std::string& host)
    {
        MapHolder map;
        FBL::Database db(qzdbatest::Gds()->DatabaseFactory(map->GetConnectServer(), CWideString::FromUtf8(host),
                                                           map->GetUser(), map->GetPasssword()));
        db->Connect();
        return db;
    }
    // The process-wide map's catalogue, asked before the map logs out: the
    // map keeps the path it found, and one made after the logout would
    // keep this test's location for the next test.
    static std::string CatalogueHostPath()
    {
        QzPath path;
        return CDBAccessMap::QZDBGetDatabaseFilePath(path) < 0 ? std::string() : HostPathOf(path.GetPath()).ToUtf8();
    }
    // The rows on E: are the test's own, and the catalogue is the program's:
    // a later test here names the same files on E: and met them as
    // duplicates (a failed delete keeps its rows, a catalogue left for the
    // next start keeps them too). Taken away by an attach of its own once
    // the map has logged out: a login would judge what the test left. A
    // catalogue the test replaced by another file holds no rows.
    static void RemoveTheRowsOnE(const std::string& host)
    {
        if (host.empty() || !std::filesystem::exists(host))
            return;
        FBL::Database db;
        try
        {
            db = Attach(host);
        }
        catch (const FBL::Exception&)
        {
            return;
        }
        EXPECT_EQ(RunFailure(db.intf(), {u"DELETE FROM T_Files WHERE C_RefDirectoryID IN (SELECT d.C_DirectoryID "
                                         u"FROM T_Directory d JOIN T_Volume v ON v.C_VolumeID = d.C_RefVolumeID "
                                         u"WHERE v.C_VolumeSerial = " + Num(static_cast<int>(kSerialE)) +
                                         u" AND v.C_Location = 1)"}),
                  "");
        db->Disconnect();
    }

    static FBL::IDatabase* Database()
    {
        CGlobalMapRef global;
        if (global.map == nullptr)
            return nullptr;
        CErrorStatus status;
        CDBAccess* connection = global.map->GetDBAccessPtr(status);
        return connection != nullptr ? connection->GetDatabase() : nullptr;
    }

    // A file below E: with its row; `flags` goes into the row.
    int FileOnE(FBL::IDatabase* db, const std::string& folder, const std::string& name, int flags, bool onDisk)
    {
        std::filesystem::create_directories(m_root + "/" + folder);
        if (onDisk)
            std::ofstream(m_root + "/" + folder + "/" + name) << "data";
        const int dir = DirId(db, u"\\" + CWideString::FromUtf8(folder).ToU16String() + u"\\", 1,
                              static_cast<int>(kSerialE));
        return NewFile(db, dir, CWideString::FromUtf8(name).ToU16String(), flags);
    }
    static std::string LastError()
    {
        CWideString text;
        QZDBGetLastErrorText(text);
        return text.ToUtf8();
    }
    bool Exists(const std::string& relative) const { return std::filesystem::exists(m_root + "/" + relative); }

    std::string m_root;
};

TEST(DeleteBatchPacing, FollowsTheRateSoFarWithAFloorOf100)
{
    struct Case
    {
        uint64_t deleted;
        uint64_t elapsedMs;
        uint32_t expected;
    };
    const Case cases[] = {
        {1000, 0, 500000},          // no time measured counts as 1 ms
        {1000, 1, 500000},
        {1000, 1000, 500},          // 1000 rows a second: 500 per half second
        {100, 1000, 100},           // slow: never below 100
        {200, 1000, 100},           // exactly 100 stays 100
        {10000000, 1000, 5000000},  // beyond 32 bits in between
    };
    for (const Case& c : cases)
        EXPECT_EQ(NextDeleteBatch(c.deleted, c.elapsedMs), c.expected) << c.deleted << " in " << c.elapsedMs;
}

TEST_F(FlatFunctions, VolumeNameIsMatchedExactly)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    int serial = 17;
    for (const char16_t* name : {u"Bob's Disk", u"Plain"})
        Sql(db, {u"INSERT INTO T_Volume (C_VolumeID, C_VolumeName, C_VolumeSerial, C_FilesystemName, C_Location, "
                 u"C_Drive) VALUES (GEN_ID(G_VolumeID, 1), " + Lit(name) + u", " + Num(serial++) + u", 'ext4', 1, 'E:\\')"});
    struct Case
    {
        const char16_t* name;
        int32_t expected;
    };
    const Case cases[] = {
        {u"Bob's Disk", 1}, {u"Plain", 1}, {u"Bob", 0}, {u"Bob's Disk'--", 0}, {u"' OR ''='", 0}, {u"Nobody", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QZDBAVolumenameExists(c.name), c.expected) << CWideString(c.name).ToUtf8();
    Sql(db, {u"DELETE FROM T_Volume WHERE C_VolumeSerial IN (17, 18)"});
}

TEST_F(FlatFunctions, DeleteAllEntriesDeletesBackupFilesThenEveryRow)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    FileOnE(db, "Backup", "it's.bak", qzdbffDBBackupable, true);
    FileOnE(db, "Backup", "gone.bak", qzdbffDBBackupable, false);
    FileOnE(db, "Music", "song.mp3", 0, true);
    for (int i = 0; i < 30; ++i)
        FileOnE(db, "Music", "row" + std::to_string(i) + ".mp3", 0, false);

    RecordingProgress progress;
    EXPECT_EQ(QZDBDDeleteAllEntries(&progress), 0) << LastError();

    EXPECT_FALSE(Exists("Backup/it's.bak"));
    EXPECT_TRUE(Exists("Music/song.mp3"));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files"), "0");
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), 0.0f);
    for (size_t i = 1; i < progress.reports.size(); ++i)
    {
        EXPECT_GE(progress.reports[i], progress.reports[i - 1]);
        EXPECT_LE(progress.reports[i], 100.0f);
    }
}

TEST_F(FlatFunctions, DeleteAllEntriesWithoutSinkOrRowsSucceeds)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    FileOnE(db, "Music", "a.mp3", 0, false);
    EXPECT_EQ(QZDBDDeleteAllEntries(nullptr), 0) << LastError();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files"), "0");

    // Nothing left: every report says 0 and the loop still ends.
    RecordingProgress progress;
    EXPECT_EQ(QZDBDDeleteAllEntries(&progress), 0) << LastError();
    ASSERT_FALSE(progress.reports.empty());
    for (float report : progress.reports)
        EXPECT_EQ(report, 0.0f);
}

TEST_F(FlatFunctions, DeleteAllEntriesKeepsEveryRowWhenABackupCannotBeDeleted)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    FileOnE(db, "Backup", "locked.bak", qzdbffDBBackupable, true);
    FileOnE(db, "Music", "b.mp3", 0, false);
    ::chmod((m_root + "/Backup/locked.bak").c_str(), 0444);
    const std::string before = One(db, u"SELECT COUNT(*) FROM T_Files");

    EXPECT_EQ(QZDBDDeleteAllEntries(nullptr), QZDB_E_FAIL);

    EXPECT_TRUE(Exists("Backup/locked.bak"));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files"), before);
    CWideString text;
    QZDBGetLastErrorText(text);
    EXPECT_NE(text.Find(u"Failed to delete"), -1) << text.ToUtf8();
    ::chmod((m_root + "/Backup/locked.bak").c_str(), 0644);
}

TEST_F(FlatFunctions, DeleteDatabaseFilesEmptiesOnlyTheLibrarysOwnFolder)
{
    std::filesystem::create_directories(m_root + "/Mine");
    std::ofstream(m_root + "/Mine/brenvo.fdb") << "x";
    MachineKey(kConfigKey).SetString(u"DBLocation", u"E:\\Mine\\");
    CWideString folder;
    EXPECT_EQ(QZDBGetDatabaseFolder(folder), 0);
    EXPECT_EQ(folder.ToUtf8(), "E:\\Mine\\");
    EXPECT_EQ(QZDBDeleteDatabaseFiles(), 0);
    EXPECT_TRUE(Exists("Mine/brenvo.fdb"));
    // The map keeps the path it found: a fresh one reads the new location.
    CDBAccessMap::LogoutGlobalMap();

    const std::string own = "Brenvo/Common/Database";
    std::filesystem::create_directories(m_root + "/" + own + "/Sub");
    for (const char* name : {"brenvo.fdb", "old.fbk", "Sub/kept.txt", "held.log"})
        std::ofstream(m_root + "/" + own + "/" + name) << "x";
    std::ifstream held(m_root + "/" + own + "/held.log");
    MachineKey(kConfigKey).SetString(u"DBLocation", u"E:\\Brenvo\\Common\\Database\\");

    // A file still held once the service and the server are stopped is
    // not deleted, and the answer says so and by whom: nothing is left for
    // a next start that its holder's writes would keep from it.
    EXPECT_EQ(QZDBDeleteDatabaseFiles(), QZDB_E_DATABASE_IN_USE);

    EXPECT_FALSE(Exists(own + "/brenvo.fdb"));
    EXPECT_FALSE(Exists(own + "/old.fbk"));
    EXPECT_TRUE(Exists(own + "/Sub/kept.txt"));
    EXPECT_TRUE(Exists(own + "/held.log"));
    CWideString text;
    QZDBGetLastErrorText(text);
    EXPECT_NE(text.Find(u"Could not delete: \"E:\\Brenvo\\Common\\Database\\held.log\". LastError: 32 (held open by "
                        u"process " +
                        Decimal(static_cast<uint32_t>(::getpid()))),
              -1)
        << text.ToUtf8();
    platform::RegKey pending;
    EXPECT_EQ(platform::RegKey::Open(platform::RegRoot::LocalMachine, u"SYSTEM\\Platform\\PendingFileOperations",
                                     platform::KEY_READ, pending),
              platform::ERROR_FILE_NOT_FOUND);
}

// The files go through the folder's keeper: a file that takes a name
// between the keeper's judgement and the delete is nobody's to delete, now
// or at the next start; and while another process holds the keeper's lock
// nothing is deleted and the refusal says so.
TEST_F(FlatFunctions, DeleteDatabaseFilesDeletesOnlyWhatItsKeeperJudged)
{
    const std::string own = m_root + "/Brenvo/Common/Database";
    std::filesystem::create_directories(own);
    MachineKey(kConfigKey).SetString(u"DBLocation", u"E:\\Brenvo\\Common\\Database\\");
    CDBAccessMap::LogoutGlobalMap();
    const auto content = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    static std::string s_file;
    s_file = own + "/brenvo.fdb";
    std::ofstream(s_file) << "judged";
    CCatalogueKeeper::SetStepHook([](int step) {
        if (step != 2)
            return;
        std::filesystem::remove(s_file);
        std::ofstream(s_file) << "came since";
    });
    const int32_t replaced = QZDBDeleteDatabaseFiles();
    CCatalogueKeeper::SetStepHook(nullptr);
    EXPECT_EQ(replaced, QZDB_E_FAIL);
    EXPECT_EQ(content(s_file), "came since");
    EXPECT_NE(LastError().find("Could not delete: \"E:\\Brenvo\\Common\\Database\\brenvo.fdb\". LastError: 1006"),
              std::string::npos)
        << LastError();
    const auto nothingScheduled = [] {
        platform::RegKey pending;
        return platform::RegKey::Open(platform::RegRoot::LocalMachine, u"SYSTEM\\Platform\\PendingFileOperations",
                                      platform::KEY_READ, pending) == platform::ERROR_FILE_NOT_FOUND;
    };
    EXPECT_TRUE(nothingScheduled());

    // Another process holds the keeper's lock.
    std::ofstream(own + "/old.fbk") << "kept";
    const std::string lock = own + "/" + CWideString(kKeeperLockFileName).ToUtf8();
    std::ofstream(lock, std::ios::app).close();
    ::chmod(lock.c_str(), 0600);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        const int fd = ::open(lock.c_str(), O_RDWR);
        const char byte = fd >= 0 && platform::LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0) ? 'y' : 'n';
        ssize_t ignored = ::write(ready[1], &byte, 1);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    ASSERT_GT(holder, 0);
    // A holder that ended without a word ends the read.
    char locked = 0;
    EXPECT_EQ(::read(ready[0], &locked, 1), 1);
    ::close(ready[0]);
    CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(300));
    const int32_t refused = locked == 'y' ? QZDBDeleteDatabaseFiles() : QZDB_OK;
    CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(locked, 'y');
    EXPECT_EQ(refused, QZDB_E_DATABASE_IN_USE);
    EXPECT_EQ(content(own + "/old.fbk"), "kept");
    EXPECT_EQ(content(s_file), "came since");
    EXPECT_NE(LastError().find("Nothing is deleted: the keeper's lock"), std::string::npos) << LastError();
    EXPECT_TRUE(nothingScheduled());
    EXPECT_TRUE(std::filesystem::exists(lock));
}

// A delete left to the next start by the keeper is made then only on the
// file it judged, never on another that took the name meanwhile.
TEST_F(FlatFunctions, ADeleteLeftToTheNextStartActsOnlyOnTheFileJudged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string own = m_root + "/Brenvo/Common/Database";
    std::filesystem::create_directories(own);
    const std::string file = own + "/old.fbk";
    const CWideString windows = u"E:\\Brenvo\\Common\\Database\\old.fbk";
    const auto content = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<std::string> lines;
    platform::DiagnosticSink old = platform::SetDiagnosticSink([&](const std::string& line) { lines.push_back(line); });
    for (const bool swapped : {false, true})
    {
        SCOPED_TRACE(swapped ? "another file at the name" : "the file judged");
        std::ofstream(file) << "old rows";
        {
            CCatalogueKeeper keeper(windows);
            platform::FileIdentity judged;
            ASSERT_TRUE(CCatalogueKeeper::Judge(windows, judged));
            ASSERT_TRUE(keeper.DeleteAtRestart(windows, judged));
        }
        if (swapped)
        {
            // As long as the file judged: only which file it is tells.
            std::ofstream(file + ".new") << "new rows";
            std::filesystem::rename(file + ".new", file);
        }
        lines.clear();
        EXPECT_EQ(platform::RunPendingFileOperations(), swapped ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(file), swapped);
        if (!swapped)
        {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_EQ(content(file), "new rows");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("the delete of E:\\Brenvo\\Common\\Database\\old.fbk recorded for this start was "
                                "not made: it is no longer the file judged"),
                  std::string::npos)
            << lines[0];
    }
    platform::SetDiagnosticSink(old);
}

namespace {

std::function<void()> g_atPendingOperation;

void AtPendingOperation(int step, const std::string&)
{
    if (step == 0 && g_atPendingOperation)
        g_atPendingOperation();
}

// The catalogue of the process-wide map with three rows, and what the next
// start is left to do with it.
class CatalogueLeftForTheNextStart : public FlatFunctions
{
protected:
    void SetUp() override
    {
        FlatFunctions::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the keeper's lock is root's";
        FBL::IDatabase* db = Database();
        ASSERT_NE(db, nullptr);
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
            FileOnE(db, "Music", test + name, 0, false);
        QzPath path;
        ASSERT_GE(CDBAccessMap::QZDBGetDatabaseFilePath(path), 0);
        m_catalogue = path.GetPath();
        m_host = HostPathOf(m_catalogue).ToUtf8();
        m_oldSink = platform::SetDiagnosticSink([this](const std::string& line) { m_lines.push_back(line); });
        m_sinkSet = true;
    }
    void TearDown() override
    {
        platform::SetPendingOperationHook(nullptr);
        g_atPendingOperation = nullptr;
        // Put back whatever was there, none included: a sink left behind
        // writes into this fixture's lines after it is gone.
        if (m_sinkSet)
            platform::SetDiagnosticSink(m_oldSink);
        FlatFunctions::TearDown();
    }
    // The delete of the catalogue left to the next start by its keeper,
    // as judged now.
    void LeaveTheDelete()
    {
        CCatalogueKeeper keeper(m_catalogue);
        platform::FileIdentity judged;
        ASSERT_TRUE(CCatalogueKeeper::Judge(m_catalogue, judged));
        ASSERT_TRUE(keeper.DeleteAtRestart(m_catalogue, judged));
    }
    FBL::Database Attach() { return FlatFunctions::Attach(m_host); }
    std::string Rows()
    {
        if (!std::filesystem::exists(m_host))
            return "no catalogue";
        FBL::Database db = Attach();
        const std::string rows = One(db.intf(), u"SELECT COUNT(*) FROM T_Files");
        db->Disconnect();
        return rows;
    }
    std::string Said(const std::string& text) const
    {
        for (const std::string& line : m_lines)
            if (line.find(text) != std::string::npos)
                return line;
        return std::string();
    }

    CWideString m_catalogue;
    std::string m_host;
    std::vector<std::string> m_lines;
    platform::DiagnosticSink m_oldSink;
    bool m_sinkSet = false;
};

}  // namespace

// The start is held once it has read the record, before it judges the
// catalogue under the keeper's lock and acts; a login attaches meanwhile
// and cancels the record under that lock. The start judges the record
// again under the lock and leaves the catalogue: every row stays, and
// each side says what happened.
TEST_F(CatalogueLeftForTheNextStart, ALoginWhileTheStartIsHeldKeepsTheCatalogue)
{
    const std::string before = Rows();
    LeaveTheDelete();
    // The holder that was attached as the delete was left detaches.
    CDBAccessMap::LogoutGlobalMap();
    const std::string cancelled = "A login takes " + m_host + " back into use: the delete of ";
    const auto count = [](const std::string& text) {
        std::istringstream lines(qzdbatest::ReadFile(platform::EventLogPath(u"Telu")));
        int found = 0;
        for (std::string line; std::getline(lines, line);)
            found += line.find(text) != std::string::npos ? 1 : 0;
        return found;
    };
    const int said = count(cancelled);
    bool attached = false;
    g_atPendingOperation = [&] {
        attached = Database() != nullptr;
        CDBAccessMap::LogoutGlobalMap();
    };
    platform::SetPendingOperationHook(AtPendingOperation);
    EXPECT_EQ(platform::RunPendingFileOperations(), 0u);
    platform::SetPendingOperationHook(nullptr);

    EXPECT_TRUE(attached);
    EXPECT_NE(before, "0");
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(count(cancelled), said + 1);
    EXPECT_NE(Said("recorded for this start was not made: it was cancelled since, the file taken back into use"), "")
        << ::testing::PrintToString(m_lines);
}

// What the next start judges a left delete of the catalogue by: an attach
// since it was recorded, whoever attached (an attach that may not cancel
// the record, as a member's, which cannot change root's record, counts
// too), and not the writes of the holder that was attached when it was
// recorded. A record an earlier build made, which tells neither, is left
// with its line.
TEST_F(CatalogueLeftForTheNextStart, TheStartJudgesTheDeleteByAttachesSinceTheRecord)
{
    struct Case
    {
        const char* name;
        bool earlierBuild;
        bool attachSince;
        const char* line;  // empty: the delete is made
    };
    const Case cases[] = {
        {"the holder's own detach", false, false, ""},
        {"an attach since", false, true, "was not made: it was used again since it was recorded"},
        {"an earlier build's record", true, true, "was not made: an earlier build recorded it without what tells"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!std::filesystem::exists(m_host))
        {
            FBL::IDatabase* db = Database();
            ASSERT_NE(db, nullptr);
            for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
                FileOnE(db, "Music", name, 0, false);
        }
        ASSERT_NE(Rows(), "0");
        const std::string before = Rows();
        ASSERT_NE(Database(), nullptr);
        if (c.earlierBuild)
        {
            // As an earlier build recorded it: which file and its size only.
            struct stat st{};
            ASSERT_EQ(::stat(m_host.c_str(), &st), 0);
            platform::RegKey op = MachineKey(u"SYSTEM\\Platform\\PendingFileOperations\\0000000000000001-00000001");
            op.SetString(u"From", m_catalogue);
            op.SetString(u"To", CWideString());
            op.SetDword(u"Flags", 0);
            op.SetQword(u"Device", st.st_dev);
            op.SetQword(u"Inode", st.st_ino);
            op.SetQword(u"Size", static_cast<uint64_t>(st.st_size));
            op.SetString(u"Lock", CWideString(kKeeperLockFileName));
        }
        else
            LeaveTheDelete();
        // The holder writes a row and detaches.
        FileOnE(Database(), "Music", "written" + std::to_string(&c - cases) + ".mp3", 0, false);
        CDBAccessMap::LogoutGlobalMap();
        if (c.attachSince)
            Attach()->Disconnect();
        m_lines.clear();
        EXPECT_EQ(platform::RunPendingFileOperations(), *c.line == 0 ? 0u : 1u);
        if (*c.line == 0)
        {
            EXPECT_FALSE(std::filesystem::exists(m_host));
            EXPECT_TRUE(m_lines.empty()) << ::testing::PrintToString(m_lines);
            continue;
        }
        EXPECT_EQ(Rows(), std::to_string(std::stoi(before) + 1));
        EXPECT_NE(Said(c.line), "") << ::testing::PrintToString(m_lines);
    }
}

TEST_F(FlatFunctions, CreateAccessHandsOutALoggedInMapOrTheErrorText)
{
    IQZDBAccess* access = nullptr;
    CWideString error;
    ASSERT_EQ(QZDBCreateAccess(&access, 0, nullptr, &error, eNoFlags, nullptr), 0);
    ASSERT_NE(access, nullptr);
    access->Logout();
    access->Release();

    IQZDBAccess* const sentinel = reinterpret_cast<IQZDBAccess*>(0x1);
    access = sentinel;
    error.Empty();
    EXPECT_LT(QZDBCreateAccess(&access, 0, nullptr, &error, eOpenExisting, u"E:\\Missing\\none.fdb"), 0);
    EXPECT_EQ(access, sentinel);
    EXPECT_FALSE(error.IsEmpty());
}

TEST_F(FlatFunctions, VerifyIndexesAndConstraintsRecomputesAHealthyDatabase)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    FileOnE(db, "Music", "c.mp3", 0, false);
    // New distinct serials leave the selectivity of the plain index and of
    // the primary key's index behind the table's content.
    std::vector<std::u16string> inserts;
    for (int i = 0; i < 40; ++i)
        inserts.push_back(u"INSERT INTO T_Volume (C_VolumeID, C_VolumeName, C_VolumeSerial, C_FilesystemName, "
                          u"C_Location, C_Drive) VALUES (GEN_ID(G_VolumeID, 1), 'stats', " +
                          Num(0x51A7000 + i) + u", 'ext4', 1, 'S:')");
    Sql(db, inserts);
    auto fresh = [&](const char16_t* index, const char16_t* distinct) {
        return One(db, u"SELECT IIF(ABS(RDB$STATISTICS - 1e0 / (SELECT COUNT(DISTINCT " + std::u16string(distinct) +
                           u") FROM T_Volume)) < 1e-9, 'fresh', 'stale') FROM RDB$INDICES WHERE RDB$INDEX_NAME='" +
                           std::u16string(index) + u"'");
    };
    ASSERT_EQ(fresh(u"I_VOLUMESERIAL", u"C_VolumeSerial"), "stale");
    ASSERT_EQ(fresh(u"PK_TVOLUMES", u"C_VolumeID"), "stale");

    EXPECT_EQ(QZDBVerifyIndexesAndConstraints(), 0);
    EXPECT_EQ(fresh(u"I_VOLUMESERIAL", u"C_VolumeSerial"), "fresh");
    EXPECT_EQ(fresh(u"PK_TVOLUMES", u"C_VolumeID"), "fresh");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_INACTIVE = 1"), "0");
    Sql(db, {u"DELETE FROM T_Volume WHERE C_VolumeName='stats'"});
}

namespace {

// Counts the calls of one event and the threads they ran on.
struct CountingHandler : FBL::EventInterface
{
    void HandleEvent(FBL::IDatabase*, const CWideString&, int) override
    {
        ++calls;
        thread = std::this_thread::get_id();
    }
    int calls = 0;
    std::thread::id thread;
};

}  // namespace

TEST_F(FlatFunctions, DispatchEventsNeedsAConnectionOnlyAndRunsTheHandlersOnItsThread)
{
    EXPECT_EQ(QZDBDispatchEvents(), 0);

    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    CountingHandler handler;
    db->DefineEvent(CWideString(u"FLAT_DISPATCH_EVENT"), &handler);
    Sql(db, {u"EXECUTE BLOCK AS BEGIN POST_EVENT 'FLAT_DISPATCH_EVENT'; END"});
    // However early the server's answer arrived: nothing runs without a dispatch.
    EXPECT_EQ(handler.calls, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handler.calls == 0 && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_EQ(QZDBDispatchEvents(), 0);
        if (handler.calls == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.thread, std::this_thread::get_id());
    db->RemoveEventHandler(&handler);
}

}  // namespace

// The media-library operations that programs without a map of their own
// reach through flat functions, on the process-wide map's database.
TEST_F(FlatFunctions, MediaLibraryOperationsHaveFlatForms)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    // The catalogue outlives a test: the category an earlier run made goes.
    Sql(db, {u"DELETE FROM T_Category WHERE C_Category='Flat''s'"});
    DirId(db, u"\\Flat\\Rock'n\\", 1, static_cast<int>(kSerialE));
    const int watched = DirId(db, u"\\Flat\\Watched\\", 1, static_cast<int>(kSerialE));
    Sql(db, {u"UPDATE T_Directory SET C_DirectoryFlags=65536 WHERE C_DirectoryID=" + Num(watched)});

    auto directory = [](const char16_t* path, int32_t location, std::string& result) {
        IQZDBDirectory* found = nullptr;
        const int32_t status = QZDBConstructDir(&found, path, location, kSerialE, nullptr);
        if (found != nullptr)
        {
            CWideString text;
            found->GetDirectory(text);
            result = text.ToUtf8();
            found->Release();
        }
        return status;
    };
    auto category = [](std::string& result) {
        IQZDBCategory* made = nullptr;
        const int32_t status = QZDBCreateCategory(u"Flat's", nullptr, nullptr, &made, 0);
        if (made != nullptr)
        {
            result = CWideString(made->GetName()).ToUtf8();
            made->Release();
        }
        return status;
    };
    struct Case
    {
        const char* what;
        std::function<int32_t(std::string&)> call;
        int32_t status;
        std::string result;
    };
    const Case cases[] = {
        {"stored directory", [&](std::string& r) { return directory(u"E:\\Flat\\Rock'n", 1, r); }, 0,
         "\\Flat\\Rock'n\\"},
        {"directory not stored", [&](std::string& r) { return directory(u"E:\\Flat\\None\\", 1, r); },
         QZDB_E_DIRECTORY_NOT_IN_DB, ""},
        {"location outside 1 to 4", [&](std::string& r) { return directory(u"E:\\Flat\\Rock'n\\", 5, r); },
         QZDB_E_INVALIDARG, ""},
        {"watched directories",
         [](std::string& r) {
             IQZDBDirIterator* iterator = nullptr;
             const int32_t status = QZDBGetDirsWithFlags(&iterator, 0x10000, qzdbfmAll);
             if (iterator == nullptr)
                 return status;
             EXPECT_EQ(iterator->Execute(), 0);
             IQZDBDirectory* row = nullptr;
             int32_t end = 0;
             while ((end = iterator->Fetch(&row)) == 0)
             {
                 CWideString text;
                 row->GetDirectory(text);
                 // The catalogue is the program's shared one: folders other
                 // tests watch are theirs, this test's are below \Flat\.
                 if (text.ToUtf8().rfind("\\Flat\\", 0) == 0)
                     r += text.ToUtf8() + ";";
                 row->Release();
                 row = nullptr;
             }
             EXPECT_EQ(end, QZDB_E_NO_MORE_ROWS);
             iterator->Release();
             return status;
         },
         0, "\\Flat\\Watched\\;"},
        {"extension",
         [](std::string& r) {
             IQZDBExtension* extension = nullptr;
             const int32_t status = QZDBGetExtension(&extension, u"fl'at");
             if (extension == nullptr)
                 return status;
             EXPECT_EQ(extension->Commit(), 0);
             CWideString name;
             extension->GetName(&name);
             r = name.ToUtf8();
             extension->Release();
             return status;
         },
         0, "fl'at"},
        {"extensions",
         [](std::string& r) {
             IQZDBExtensions* list = nullptr;
             const int32_t status = QZDBGetExtensions(&list);
             if (list == nullptr)
                 return status;
             EXPECT_EQ(list->Execute(), 0);
             IQZDBExtension* row = nullptr;
             while (list->Fetch(&row) == 0)
             {
                 CWideString name;
                 row->GetName(&name);
                 if (name.ToUtf8() == "fl'at")
                     r = "fl'at listed";
                 row->Release();
                 row = nullptr;
             }
             list->Release();
             return status;
         },
         0, "fl'at listed"},
        {"new category", category, 0, "Flat's"},
        {"category that exists", category, 5, "Flat's"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string result;
        EXPECT_EQ(c.call(result), c.status);
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Category WHERE C_Category='Flat''s'"), "1");
}
