// Backups through the server's service manager: rotating files by age,
// dated files with counters, and the restore that swaps the database file
// and puts the old one back when anything goes wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "fbl/GDSImpl.h"
#include "fbl/ServiceImpl.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/PrivateCopy.h"
#include "platform/Processes.h"
#include "platform/Security.h"
#include "platform/ServiceManager.h"
#include "platform/Time.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBLocation.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/qzdba/connection/MediaFilesSupport.h"
#include "tests/qzdba/connection/OwnServerSupport.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/Sanitized.h"
#include "tests/support/SleepingProcesses.h"

using namespace qzdbatest;
using qzdba::CDBAccess;
using qzdba::CDBAccessMap;
using qzdba::CErrorStatus;
using QzOSAL::QzPath;
namespace fs = std::filesystem;

namespace {

// The files a restore's attempts (or a catalogue's maker) write under names
// of their own in `folder`.
std::vector<std::string> MakingFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".making-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

uint64_t Inode(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string WindowsOf(const std::string& hostPath)
{
    CWideString windows;
    platform::HostToWindowsPath(hostPath, windows);
    return windows.ToUtf8();
}

// The database files in a folder, each name with its inode.
std::map<std::string, uint64_t> Entries(const std::string& folder)
{
    std::map<std::string, uint64_t> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".fdb")
            entries[entry.path().filename().string()] = Inode(entry.path().string());
    return entries;
}

// Sets a file's last-write time to now plus `days` (negative: the past).
void SetAgeInDays(const std::string& path, int days)
{
    platform::FILETIME now;
    platform::GetSystemTimeAsFileTime(now);
    const int64_t shift = static_cast<int64_t>(days) * 86400 * 10000000LL;
    const platform::FILETIME when = platform::ToFileTime(static_cast<uint64_t>(platform::ToUInt64(now) + shift));
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(path, windows), 0u);
    ASSERT_TRUE(platform::SetFileTimes(windows, nullptr, nullptr, &when));
}

class ServiceHostProbe : public qzdba::IQzTELU
{
public:
    static int& Notified()
    {
        static int count = 0;
        return count;
    }
    int32_t StartWatchingFileChanges() override { return 0; }
    int32_t AutoBackup() override { return 0; }
    int32_t NotifyWatchDirChanged() override
    {
        ++Notified();
        return 0;
    }
};

// The service host's service, simulated, in front of the real service
// manager that runs the database server.
class ServiceHostStandIn : public platform::IServiceControl
{
public:
    ServiceHostStandIn() : m_real(platform::ServiceControl()) { platform::SetServiceControl(this); }
    ~ServiceHostStandIn() override { platform::SetServiceControl(&m_real == this ? nullptr : &m_real); }
    ServiceHostStandIn(const ServiceHostStandIn&) = delete;
    ServiceHostStandIn& operator=(const ServiceHostStandIn&) = delete;

    uint32_t state = platform::SERVICE_RUNNING;
    int starts = 0;
    int stops = 0;

    uint32_t CreateService(const CWideString& name, const platform::ServiceConfig& config) override
    {
        return m_real.CreateService(name, config);
    }
    uint32_t OpenService(const CWideString& name) override { return Host(name) ? 0 : m_real.OpenService(name); }
    uint32_t QueryConfig(const CWideString& name, platform::ServiceConfig& config) override
    {
        return m_real.QueryConfig(name, config);
    }
    uint32_t ChangeConfig(const CWideString& name, const platform::ServiceConfigChange& change) override
    {
        return m_real.ChangeConfig(name, change);
    }
    uint32_t SetAccessList(const CWideString& name, const std::vector<uint8_t>& descriptor) override
    {
        return m_real.SetAccessList(name, descriptor);
    }
    uint32_t QueryAccessList(const CWideString& name, std::vector<uint8_t>& descriptor) override
    {
        return m_real.QueryAccessList(name, descriptor);
    }
    uint32_t QueryStatus(const CWideString& name, platform::ServiceStatus& status) override
    {
        if (!Host(name))
            return m_real.QueryStatus(name, status);
        status = platform::ServiceStatus();
        status.currentState = state;
        return 0;
    }
    uint32_t StartService(const CWideString& name) override
    {
        if (!Host(name))
            return m_real.StartService(name);
        if (state == platform::SERVICE_RUNNING)
            return platform::ERROR_SERVICE_ALREADY_RUNNING;
        ++starts;
        state = platform::SERVICE_RUNNING;
        return 0;
    }
    uint32_t ControlService(const CWideString& name, uint32_t control, platform::ServiceStatus& status) override
    {
        if (!Host(name))
            return m_real.ControlService(name, control, status);
        if (state != platform::SERVICE_RUNNING)
            return platform::ERROR_SERVICE_NOT_ACTIVE;
        ++stops;
        state = platform::SERVICE_STOPPED;
        status.currentState = state;
        return 0;
    }
    uint32_t DeleteService(const CWideString& name) override { return m_real.DeleteService(name); }

private:
    static bool Host(const CWideString& name) { return name.CompareNoCase(qzdba::kTeluServiceName) == 0; }
    platform::IServiceControl& m_real;
};

// Each test logs a map of its own in on the program's own server, on a
// database file in a folder of its own.
class BackupRestore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A server record an earlier login left for another instance would
        // answer the start of the shared one with "already running".
        platform::ServiceConfig config;
        if (platform::ServiceControl().QueryConfig(qzdba::kServerServiceName, config) == 0 &&
            config.binaryPath.ToUtf8() != "\"" + SharedOwnInstance().Binary() + "\"")
            RemoveServerService();
        m_swap = std::make_unique<RegistrySwap>(SharedOwnInstance(), SharedInstanceValues());
        m_folder = telu::test::MakeTempFolder("backup");
        CWideString database;
        ASSERT_EQ(platform::HostToWindowsPath(m_folder + "/brenvo.fdb", database), 0u);
        m_map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, database.GetString());
        m_map->AddRef();
        ASSERT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText();
    }
    void TearDown() override
    {
        m_map->ShutdownAllConnections();
        m_map->Release();
        CDBAccess::CloseTrace();
        m_swap.reset();
    }

    std::string ErrorText()
    {
        CWideString text;
        m_map->GetLastErrorText(text);
        return text.ToUtf8();
    }
    std::string Slot(int n) const { return m_folder + "/DBBackup/BRENVO_" + std::to_string(n) + ".FBK"; }
    std::string Database() const { return m_folder + "/brenvo.fdb"; }
    QzPath DatabasePath() const { return m_map->GetDatabaseFile(); }

    int32_t Run(const std::vector<std::u16string>& statements)
    {
        return qzdba::RunWithRetry(*m_map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
            Exec(connection.GetDatabase(), statements);
            return 0;
        });
    }
    std::vector<std::string> Select(const std::u16string& sql)
    {
        std::vector<std::string> rows;
        const int32_t result = qzdba::RunWithRetry(*m_map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
            rows = Rows(connection.GetDatabase(), sql);
            return 0;
        });
        if (result != 0)
            rows = {"<failed " + std::to_string(result) + ">"};
        return rows;
    }
    // A backup of the current database, written by the server.
    std::string MakeBackup(const std::string& name)
    {
        const std::string file = m_folder + "/" + name;
        CWideString windows;
        platform::HostToWindowsPath(file, windows);
        try
        {
            m_map->Backup(DatabasePath(), QzPath(windows));
        }
        catch (const FBL::Exception& e)
        {
            ADD_FAILURE() << CWideString(e.ErrorMessage()).ToUtf8();
        }
        return file;
    }
    // With a trace file, the restore traces everything into it.
    int32_t Restore(const std::string& file, const std::string& trace = "")
    {
        CWideString windows;
        platform::HostToWindowsPath(file, windows);
        if (trace.empty())
            return m_map->RestoreBackup(windows.GetString(), 0, nullptr, false);
        return m_map->RestoreBackup(windows.GetString(), 4, CWideString::FromUtf8(trace).GetString(), false);
    }

    // A new login on the same database, as the next process would make.
    void NewMap()
    {
        m_map->ShutdownAllConnections();
        m_map->Release();
        CWideString database;
        ASSERT_EQ(platform::HostToWindowsPath(Database(), database), 0u);
        m_map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, database.GetString());
        m_map->AddRef();
    }
    std::vector<std::string> KeepSummary()
    {
        return Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) || '|' || CAST(MIN(ID) AS VARCHAR(10)) || '|' || "
                      u"CAST(MAX(ID) AS VARCHAR(10)) FROM T_KEEP");
    }
    // Rows 1..40 in the database and in the backup made of it, row 41 only
    // in the database: a restore that took effect is told from an old
    // catalogue that was kept.
    std::string FortyRowsBackup()
    {
        std::vector<std::u16string> fill{u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))"};
        for (int i = 1; i <= 40; ++i)
            fill.push_back(u"INSERT INTO T_KEEP VALUES (" + CWideString::FromUtf8(std::to_string(i)).ToU16String() +
                           u", 'row')");
        EXPECT_EQ(Run(fill), 0) << ErrorText();
        const std::string good = MakeBackup("good.fbk");
        EXPECT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
        return good;
    }

    std::unique_ptr<RegistrySwap> m_swap;
    std::string m_folder;
    CDBAccessMap* m_map = nullptr;
};

int EventLines(const std::string& text)
{
    std::istringstream lines(ReadFile(platform::EventLogPath(u"Telu")));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A restore's process that dies at a step: nothing after the step runs in
// it (only what unwinding closes, as the kernel would), and the database
// server dies with it unless told otherwise.
struct RestoreKilled
{
};
int g_killAtStep = 0;
bool g_killServerToo = true;
void KillAtStep(int step)
{
    if (step != g_killAtStep)
        return;
    if (g_killServerToo)
        KillServers(SharedOwnInstance().Binary());
    throw RestoreKilled{};
}

struct UserFolder
{
    std::string path;
    uid_t owner;
    mode_t mode;
};

void MakeFolder(const UserFolder& f)
{
    fs::create_directories(f.path);
    ASSERT_EQ(::chown(f.path.c_str(), f.owner, f.owner), 0);
    ASSERT_EQ(::chmod(f.path.c_str(), f.mode), 0);
}

// Another process that holds a lock that `take` takes on its descriptor of
// the file at `path`, until it is killed; -1 when it could not take it.
pid_t HoldLockInChild(const std::string& path, bool (*take)(int fd))
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        const int fd = ::open(path.c_str(), O_RDWR);
        const char byte = fd >= 0 && take(fd) ? 1 : 0;
        ssize_t ignored = ::write(ready[1], &byte, 1);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    char locked = 0;
    const bool told = holder > 0 && ::read(ready[0], &locked, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (holder > 0 && (!told || locked != 1))
    {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        return -1;
    }
    return holder;
}

// Another process that holds the lock of the record at `path`, as a
// restore still running does, until it is killed; -1 when it could not
// take the lock.
pid_t HoldRecordLock(const std::string& path)
{
    return HoldLockInChild(path, [](int fd) {
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_len = 1;
        return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    });
}

// A process that holds an exclusive lock on the whole file, as another
// engine that has the database open does, until it is killed.
pid_t HoldFileLock(const std::string& path)
{
    return HoldLockInChild(path, [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
}

}  // namespace

TEST_F(BackupRestore, RotationMovesDailySlotsAndRefreshesSlotsSixAndSevenByAge)
{
    // Ages of slots 1..7 in days (0: missing, 99: in the future), and what
    // each slot holds afterwards: "new" for the backup just made, "k" for
    // the file that was in slot k, "" for none.
    struct Case
    {
        const char* name;
        int ages[7];
        const char* after[7];
    };
    const Case cases[] = {
        {"all young", {-1, -2, -3, -4, -5, -10, -20}, {"new", "1", "2", "3", "4", "6", "7"}},
        {"slot 7 old", {-1, -2, -3, -4, -5, -10, -40}, {"new", "1", "2", "3", "4", "5", "6"}},
        {"slot 7 in the future", {-1, -2, -3, -4, -5, -10, 99}, {"new", "1", "2", "3", "4", "5", "6"}},
        {"slot 6 old, 7 young", {-1, -2, -3, -4, -5, -40, -20}, {"new", "1", "2", "3", "4", "5", "7"}},
        {"slots 6 and 7 missing", {-1, -2, -3, -4, -5, 0, 0}, {"new", "1", "2", "3", "4", "5", ""}},
        {"empty folder", {0, 0, 0, 0, 0, 0, 0}, {"new", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder + "/DBBackup");
        for (int n = 1; n <= 7; ++n)
        {
            if (c.ages[n - 1] == 0)
                continue;
            WriteFile(Slot(n), "slot " + std::to_string(n));
            SetAgeInDays(Slot(n), c.ages[n - 1] == 99 ? 1 : c.ages[n - 1]);
        }
        ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
        for (int n = 1; n <= 7; ++n)
        {
            const std::string expected = c.after[n - 1];
            const bool exists = fs::exists(Slot(n));
            if (expected.empty())
                EXPECT_FALSE(exists) << "slot " << n;
            else if (expected == "new")
                EXPECT_GT(exists ? fs::file_size(Slot(n)) : 0, 1000u) << "slot " << n << " holds no backup";
            else
                EXPECT_EQ(exists ? ReadFile(Slot(n)) : "<missing>", "slot " + expected) << "slot " << n;
        }
    }
}

TEST_F(BackupRestore, SevenCallsFillTheSlotsOneBackupEach)
{
    // The backup made by call i is followed through the slots by its inode.
    std::vector<uint64_t> made;
    for (int call = 1; call <= 8; ++call)
    {
        SCOPED_TRACE("call " + std::to_string(call));
        ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
        made.push_back(Inode(Slot(1)));
        // Slots 1..5 hold the last five backups, slot 6 and 7 the ones that
        // moved up while they were free; call 8 finds 6 and 7 young and
        // drops the oldest daily backup instead.
        for (int n = 1; n <= 7; ++n)
        {
            int from = call - n + 1;  // the call whose backup slot n holds
            if (call == 8 && n >= 6)
                from = call - n;
            if (from >= 1)
                EXPECT_EQ(Inode(Slot(n)), made[from - 1]) << "slot " << n;
            else
                EXPECT_FALSE(fs::exists(Slot(n))) << "slot " << n;
        }
    }
}

TEST_F(BackupRestore, DatedBackupsCountUpInTheDoubledFolderAndTheHundredFirstFails)
{
    platform::SYSTEMTIME before;
    platform::GetSystemTime(before);
    ASSERT_EQ(m_map->QZDBAutoBackupFile(1, DatabasePath()), 0) << ErrorText();
    ASSERT_EQ(m_map->QZDBAutoBackupFile(1, DatabasePath()), 0) << ErrorText();
    platform::SYSTEMTIME after;
    platform::GetSystemTime(after);
    ASSERT_EQ(before.wDay, after.wDay) << "midnight passed during the test";
    char day[32];
    std::snprintf(day, sizeof day, "BRENVO_%04u_%02u_%02u_", before.wYear, before.wMonth, before.wDay);
    const std::string dated = m_folder + "/DBBackup/DBBackup/" + day;
    EXPECT_GT(fs::file_size(dated + "0.FBK"), 1000u);
    EXPECT_GT(fs::file_size(dated + "1.FBK"), 1000u);
    EXPECT_FALSE(fs::exists(Slot(1))) << "dated and rotating backups never share a folder";

    for (int i = 2; i < 100; ++i)
        WriteFile(dated + std::to_string(i) + ".FBK", "taken");
    EXPECT_EQ(m_map->QZDBAutoBackupFile(1, DatabasePath()), qzdba::QZDB_E_FAIL);
    EXPECT_NE(ErrorText().find("Could not find free file"), std::string::npos) << ErrorText();
    EXPECT_FALSE(fs::exists(dated + "100.FBK"));
}

TEST_F(BackupRestore, RestoreBringsTheRowsBackRemovesTheCopyAndNotifiesTheServiceHost)
{
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))", u"INSERT INTO T_KEEP VALUES (1, 'one')",
                   u"INSERT INTO T_KEEP VALUES (2, 'two')"}),
              0)
        << ErrorText();
    const std::string backup = MakeBackup("keep.fbk");
    ASSERT_EQ(Run({u"DELETE FROM T_KEEP", u"INSERT INTO T_KEEP VALUES (3, 'three')"}), 0) << ErrorText();

    ServiceHostProbe::Notified() = 0;
    qzdba::TeluClientFactory previous = qzdba::SetTeluClientFactory([]() -> qzdba::IQzTELU* { return new ServiceHostProbe; });
    const int32_t restored = Restore(backup);
    qzdba::SetTeluClientFactory(previous);
    ASSERT_EQ(restored, 0) << ErrorText();

    EXPECT_EQ(Select(u"SELECT CAST(ID AS VARCHAR(10)), NAME FROM T_KEEP ORDER BY ID"), (std::vector<std::string>{"1|one", "2|two"}));
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
    EXPECT_EQ(ServiceHostProbe::Notified(), 1);
    EXPECT_FALSE(m_map->IsRepairMode());

    // Without the service host's class object the restore succeeds all the
    // same, and the service host runs again as it did before.
    ServiceHostStandIn host;
    const std::string trace = m_folder + "/restore.log";
    EXPECT_EQ(Restore(backup, trace), 0) << ErrorText();
    CDBAccess::CloseTrace();
    CWideString windows;
    platform::HostToWindowsPath(backup, windows);
    const std::string log = ReadFile(trace);
    EXPECT_NE(log.find("\n************************************************\n\nCDBAccessMap::RestoreBackup " +
                       windows.ToUtf8() + "\nDate: "),
              std::string::npos)
        << log;
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.state, platform::SERVICE_RUNNING);
    EXPECT_EQ(Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP").size(), 1u);
}

TEST_F(BackupRestore, DamagedBackupFailsAndTheOldDatabaseStaysAttachable)
{
    // The backup holds rows 1..40; row 41 comes after it, so a restore that
    // took effect is told from an old catalogue that was kept.
    std::vector<std::u16string> fill{u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))"};
    for (int i = 1; i <= 40; ++i)
        fill.push_back(u"INSERT INTO T_KEEP VALUES (" + CWideString::FromUtf8(std::to_string(i)).ToU16String() + u", 'row')");
    ASSERT_EQ(Run(fill), 0) << ErrorText();
    const std::string good = MakeBackup("good.fbk");
    ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
    const std::string bytes = ReadFile(good);
    ASSERT_GT(bytes.size(), 2000u);

    std::string scrambled = bytes;  // header kept, the rest scrambled
    for (size_t i = 200; i < scrambled.size(); i += 7)
        scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
    std::string zeroedHeader = bytes;
    std::fill(zeroedHeader.begin(), zeroedHeader.begin() + 512, '\0');
    std::string random(bytes.size(), '\0');
    uint32_t seed = 16;
    for (char& c : random)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    // A sound backup of a database that is no catalogue, and a database file
    // that is no backup at all.
    const std::string stranger = m_folder + "/stranger.fdb";
    {
        const telu::test::FirebirdInstance& fb = telu::test::Firebird();
        const std::string path = CreateDatabase("stranger");
        const telu::test::ProgramResult made =
            telu::test::RunProgram({"gbak", "-b", "-user", "SYSDBA", "-password", fb.sysdbaPassword,
                                    fb.connectString(path), m_folder + "/stranger.fbk"});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        fs::copy_file(path, stranger);
    }
    struct Case
    {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"cut at 100 bytes", bytes.substr(0, 100)},
        {"cut at half", bytes.substr(0, bytes.size() / 2)},
        {"one byte short", bytes.substr(0, bytes.size() - 1)},
        {"zeroed header", zeroedHeader},
        {"scrambled body", scrambled},
        {"random bytes", random},
        {"empty file", ""},
        {"letters", std::string(4096, 'x')},
        {"another database's backup", ReadFile(m_folder + "/stranger.fbk")},
        {"a database file", ReadFile(stranger)},
    };
    const std::vector<std::string> restoredRows{"40|1|40"}, keptRows{"41|1|41"};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = m_folder + "/case.fbk";
        WriteFile(file, c.content);
        CappedTiming timing(10);
        TimingScope scope(&timing);
        ServiceHostStandIn host;
        const int32_t result = Restore(file);
        // A failed attempt's own file is gone before the restore answers.
        EXPECT_EQ(MakingFilesIn(m_folder), std::vector<std::string>{});
        EXPECT_EQ(host.state, platform::SERVICE_RUNNING);
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
        EXPECT_FALSE(m_map->IsRepairMode());
        const std::vector<std::string> rows =
            Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) || '|' || CAST(MIN(ID) AS VARCHAR(10)) || '|' || "
                   u"CAST(MAX(ID) AS VARCHAR(10)) FROM T_KEEP");
        if (result == 0)
        {
            EXPECT_EQ(rows, restoredRows) << "a restore that claims success brought the backup's rows back";
        }
        else
        {
            EXPECT_EQ(result, qzdba::QZDB_E_FAIL) << ErrorText();
            EXPECT_EQ(rows, keptRows) << ErrorText();
            // The service host was stopped for the swap and runs again.
            EXPECT_EQ(host.stops, 1);
            EXPECT_EQ(host.starts, 1);
        }
        // Either way the catalogue's schema is there.
        EXPECT_EQ(Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$RELATIONS "
                         u"WHERE UPPER(TRIM(RDB$RELATION_NAME)) = 'T_DATABASEINFO'"),
                  std::vector<std::string>{"1"});
        // Back to the old state for the next case.
        if (result == 0)
        {
            ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
        }
    }
    ServiceHostStandIn host;
    CappedTiming timing(10);
    TimingScope scope(&timing);
    EXPECT_LT(Restore(m_folder + "/missing.fbk"), 0);
    EXPECT_EQ(Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"41"});
}

TEST_F(BackupRestore, DatabaseHeldOpenByAnotherProcessIsNotMoved)
{
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (5)"}), 0) << ErrorText();
    const std::string backup = MakeBackup("held.fbk");
    m_map->Logout();

    // Another process keeps the file open for reading.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        const int fd = ::open(Database().c_str(), O_RDONLY);
        const char byte = fd >= 0 ? 1 : 0;
        ssize_t ignored = ::write(ready[1], &byte, 1);
        (void)ignored;
        ::pause();
        ::_exit(0);
    }
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(opened, 1);
    const uint64_t inode = Inode(Database());

    CappedTiming timing(10);
    int32_t result = 0;
    {
        TimingScope scope(&timing);
        result = Restore(backup);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    EXPECT_EQ(result, qzdba::QZDB_E_DATABASE_IN_USE) << ErrorText();
    EXPECT_EQ(Inode(Database()), inode) << "the database file was moved";
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
    EXPECT_NE(ErrorText().find("could not copy db-file top temp file. Last error: 32"), std::string::npos) << ErrorText();
    // Ten tries with a second between them.
    EXPECT_EQ(std::count(timing.Slept().begin(), timing.Slept().end(), 1000u), 10);
    // The server, which does not hold the file, ran on throughout.
    EXPECT_EQ(Select(u"SELECT CAST(ID AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"5"}) << ErrorText();
}

TEST_F(BackupRestore, AllUsersBackupCoversEveryUserWithADatabaseAndExpandsVariables)
{
    m_map->Logout();
    // Alice's folder is stored with a variable, Bob has none, Carol's folder
    // holds no database.
    const std::string alice = telu::test::MakeTempFolder("alice");
    const std::string carol = telu::test::MakeTempFolder("carol");
    fs::copy_file(Database(), alice + "/brenvo.fdb");
    CWideString aliceWindows;
    ASSERT_EQ(platform::HostToWindowsPath(alice, aliceWindows), 0u);
    ::setenv("QZDBA_ALICE_FOLDER", aliceWindows.ToUtf8().c_str(), 1);
    CWideString carolWindows;
    ASSERT_EQ(platform::HostToWindowsPath(carol, carolWindows), 0u);
    auto userConfig = [](const char16_t* user) {
        platform::RegKey key;
        platform::RegKey::Create(platform::RegRoot::Users, CWideString(user) + u"\\" + qzdba::kConfigKey,
                                 platform::KEY_ALL_ACCESS, key);
        return key;
    };
    userConfig(u"h11alice").SetString(u"DBLocation", u"%QZDBA_ALICE_FOLDER%\\");
    userConfig(u"h11bob");
    userConfig(u"h11carol").SetString(u"DBLocation", carolWindows + u"\\");

    // The map's own database is user dependent.
    UserDependentDatabase current;
    ASSERT_EQ(current.created, 0u);
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
    map->AddRef();
    map->VerifyDBFolder();
    ASSERT_TRUE(map->IsUserDependent());

    EXPECT_EQ(map->QZDBAutoBackup(0, 1), 0);
    EXPECT_GT(fs::exists(alice + "/DBBackup/BRENVO_1.FBK") ? fs::file_size(alice + "/DBBackup/BRENVO_1.FBK") : 0, 1000u);
    EXPECT_FALSE(fs::exists(carol + "/DBBackup"));

    map->ShutdownAllConnections();
    map->Release();
    platform::RegKey users;
    platform::RegKey::Open(platform::RegRoot::Users, CWideString(), platform::KEY_ALL_ACCESS, users);
    for (const char16_t* user : {u"h11alice", u"h11bob", u"h11carol"})
        users.DeleteTree(user);
    ::unsetenv("QZDBA_ALICE_FOLDER");
}

TEST_F(BackupRestore, RepairReportsWhetherItRepaired)
{
    EXPECT_EQ(m_map->RepairDatabase(), 0);
    EXPECT_TRUE(m_map->IsRepairMode());

    // A file that is no database: the repair fails, and says so.
    WriteFile(m_folder + "/junk/brenvo.fdb", std::string(65536, 'j'));
    CWideString junk;
    ASSERT_EQ(platform::HostToWindowsPath(m_folder + "/junk/brenvo.fdb", junk), 0u);
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eOpenExisting, junk.GetString());
    map->AddRef();
    CappedTiming timing(10);
    int32_t result = 0;
    {
        TimingScope scope(&timing);
        result = map->RepairDatabase();
    }
    EXPECT_LT(result, 0);
    CWideString text;
    map->GetLastErrorText(text);
    EXPECT_NE(text.Find(u"Service"), -1) << text.ToUtf8();
    map->ShutdownAllConnections();
    map->Release();
}

TEST_F(BackupRestore, RotatingBackupNamesFollowTheDatabaseFolderForAnyNumber)
{
    QzPath database;
    ASSERT_EQ(CDBAccessMap::QZDBGetDatabaseFilePath(database), 0);
    for (int n : {0, 1, 7, 42})
    {
        CWideString name;
        EXPECT_EQ(CDBAccessMap::GetBackupFileName(n, name), 0);
        EXPECT_EQ(name.ToUtf8(), database.GetFolder().ToUtf8() + "DBBackup\\BRENVO_" + std::to_string(n) + ".FBK");
    }
}

TEST_F(BackupRestore, RestoreKilledWithTheServerAtAnyStepLeavesTheOldOrTheRestoredCatalogue)
{
    const std::string good = FortyRowsBackup();
    const std::string bytes = ReadFile(good);
    const std::string damaged = m_folder + "/damaged.fbk";
    WriteFile(damaged, bytes.substr(0, bytes.size() / 2));
    const std::vector<std::string> restoredRows{"40|1|40"}, keptRows{"41|1|41"};
    struct Case
    {
        int step;
        bool damagedBackup;
        bool serverToo;
        bool restored;  // which catalogue the next login must find
        bool repeat = false;  // a kill point met once already: the plain run only
    };
    const Case cases[] = {
        {1, false, true, false},        {2, false, true, false},         {3, false, true, false},
        {4, false, true, false},        {5, false, true, false},         {6, false, true, false},
        {7, false, true, true},         {8, false, true, true},          {9, false, true, true},
        {4, true, true, false, true},   {10, true, true, false},         {11, true, true, false},
        // The restoring process alone: the server may still be writing the
        // unfinished file.
        {2, false, false, false, true}, {4, false, false, false},        {10, true, false, false, true},
    };
    int reports = EventLines("did not finish");
    for (const Case& c : cases)
    {
        // Under the sanitizers each kill point once, and the server left
        // running once, where it still writes; the plain run crosses them all.
        if (telu::test::kSanitized && c.repeat)
            continue;
        SCOPED_TRACE("step " + std::to_string(c.step) + (c.damagedBackup ? ", damaged backup" : "") +
                     (c.serverToo ? ", server killed too" : ", server alive"));
        ServiceHostStandIn host;
        g_killAtStep = c.step;
        g_killServerToo = c.serverToo;
        CDBAccessMap::SetRestoreStepHook(KillAtStep);
        bool killed = false;
        try
        {
            Restore(c.damagedBackup ? damaged : good);
        }
        catch (const RestoreKilled&)
        {
            killed = true;
        }
        CDBAccessMap::SetRestoreStepHook(nullptr);
        ASSERT_TRUE(killed) << "the restore never reached the step";
        EXPECT_EQ(host.state, platform::SERVICE_STOPPED);

        // Whatever stands under the catalogue's name is kept, under a name
        // of its own when the copy goes back.
        const uint64_t standing = Inode(Database());
        NewMap();
        EXPECT_EQ(KeepSummary(), c.restored ? restoredRows : keptRows) << ErrorText();
        bool kept = false;
        for (const auto& [name, inode] : Entries(m_folder))
            kept = kept || inode == standing;
        EXPECT_TRUE(standing == 0 || kept) << "the file under the catalogue's name was replaced";
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.rec"));
        // The login said so, and the service host runs again.
        EXPECT_EQ(EventLines("did not finish"), ++reports);
        EXPECT_EQ(host.state, platform::SERVICE_RUNNING);
        if (c.restored)
        {
            ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
        }
    }
    // The next backup and restore work.
    ServiceHostStandIn host;
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    EXPECT_EQ(Restore(good), 0) << ErrorText();
    EXPECT_EQ(KeepSummary(), restoredRows);
    EXPECT_EQ(Restore(Slot(1)), 0) << ErrorText();
    EXPECT_EQ(KeepSummary(), keptRows);
}

namespace {

// The file under the catalogue's name grows once more just before the
// put-back's first move, as a dead restore's output does while the server
// still writes it.
std::string g_growing;
std::atomic<bool> g_grown{false};
void GrowBeforeFirstMove(int step)
{
    if (step == 2 && !g_grown.exchange(true))
        std::ofstream(g_growing, std::ios::binary | std::ios::app) << std::string(4096, 'w');
}

}  // namespace

TEST_F(BackupRestore, ALoginLeavesARunningRestoreAloneAndUndoesADeadOne)
{
    // A record another process holds (its lock) belongs to a restore that
    // is still running: the login refuses, and touches no file.
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    ASSERT_EQ(::rename(Database().c_str(), (m_folder + "/TmpRest.fdb").c_str()), 0);
    WriteFile(Database(), "unfinished");
    WriteFile(m_folder + "/TmpRest.rec", "restoring\ntelu=0\n");
    const pid_t holder = HoldRecordLock(m_folder + "/TmpRest.rec");
    ASSERT_GT(holder, 0);
    NewMap();
    CappedTiming timing(10);
    int32_t result = 0;
    {
        TimingScope scope(&timing);
        result = m_map->Login(0, nullptr, false);
    }
    EXPECT_EQ(result, qzdba::QZDB_E_DATABASE_IN_USE) << ErrorText();
    EXPECT_EQ(ReadFile(Database()), "unfinished");
    EXPECT_TRUE(fs::exists(m_folder + "/TmpRest.fdb"));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // Its process gone, the next login puts the copy back.
    NewMap();
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.rec"));

    // The dead restore's output still written as the login judges it: the
    // login waits for it as for a file the server holds open, keeps it
    // under a name of its own, and puts the copy back.
    m_map->Logout();
    for (const auto& [name, inode] : Entries(m_folder))
        if (name != "brenvo.fdb")
            fs::remove(m_folder + "/" + name);
    ASSERT_EQ(::rename(Database().c_str(), (m_folder + "/TmpRest.fdb").c_str()), 0);
    WriteFile(Database(), "unfinished");
    WriteFile(m_folder + "/TmpRest.rec", "restoring\ntelu=0\n");
    g_growing = Database();
    g_grown = false;
    qzdba::CCatalogueKeeper::SetStepHook(GrowBeforeFirstMove);
    NewMap();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
    }
    qzdba::CCatalogueKeeper::SetStepHook(nullptr);
    EXPECT_TRUE(g_grown.load());
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.rec"));
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
    std::vector<std::string> kept;
    for (const auto& [name, inode] : Entries(m_folder))
        if (ReadFile(m_folder + "/" + name) == "unfinished" + std::string(4096, 'w'))
            kept.push_back(name);
    EXPECT_EQ(kept.size(), 1u) << "the grown file is kept once";
}

TEST_F(BackupRestore, FailedAutomaticBackupsOnAFullDiskKeepEveryGoodBackupInItsSlot)
{
    const std::string folder = m_folder + "/DBBackup";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    const uint64_t first = Inode(Slot(2)), second = Inode(Slot(1));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // The disk fills up.
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (filler.write(block.data(), block.size()))
        {
        }
    }
    // Each failed backup says once, as a line of its own, that the disk is
    // full.
    const auto fullLine = [&](const std::string& backupFolder) {
        return "A backup of " + WindowsOf(Database()) + " failed: the disk holding " + WindowsOf(backupFolder) +
               "\\ is full";
    };
    const auto fullLines = [&](const std::string& backupFolder) {
        const std::string line = fullLine(backupFolder);
        std::istringstream lines(ReadFile(platform::EventLogPath(u"Telu")));
        int count = 0;
        for (std::string text; std::getline(lines, text);)
            count += text.size() > line.size() && text.compare(text.size() - line.size(), line.size(), line) == 0 &&
                             text[text.size() - line.size() - 1] == '\t'
                         ? 1
                         : 0;
        return count;
    };
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        SCOPED_TRACE("failed backup " + std::to_string(attempt));
        CappedTiming timing(10);
        TimingScope scope(&timing);
        const int told = fullLines(folder);
        EXPECT_LT(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0);
        // The caller is told the same, not the server's I/O error.
        EXPECT_EQ(ErrorText(), fullLine(folder));
        EXPECT_EQ(fullLines(folder) - told, 1);
        EXPECT_EQ(Inode(Slot(1)), second);
        EXPECT_EQ(Inode(Slot(2)), first);
        for (int n = 3; n <= 7; ++n)
            EXPECT_FALSE(fs::exists(Slot(n))) << "slot " << n;
        EXPECT_FALSE(fs::exists(Slot(1) + ".tmp"));
    }
    {
        SCOPED_TRACE("failed dated backup");
        CappedTiming timing(10);
        TimingScope scope(&timing);
        const int told = fullLines(folder + "/DBBackup");
        EXPECT_LT(m_map->QZDBAutoBackupFile(1, DatabasePath()), 0);
        EXPECT_EQ(ErrorText(), fullLine(folder + "/DBBackup"));
        EXPECT_EQ(fullLines(folder + "/DBBackup") - told, 1);
    }
    // Room again: the next backup goes to slot 1 and the others move up.
    fs::remove(folder + "/filler");
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    EXPECT_EQ(Inode(Slot(2)), second);
    EXPECT_EQ(Inode(Slot(3)), first);
    EXPECT_GT(fs::file_size(Slot(1)), 1000u);
}

TEST_F(BackupRestore, BackupFolderIsTheServersOwnAndAForeignOrOpenOneIsRefused)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    const std::string folder = m_folder + "/DBBackup";
    const std::string outside = m_folder + "/outside";
    fs::create_directories(outside);
    struct stat st{};

    // Made by the program: the server's, closed to the group and others.
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (server.exists)
    {
        EXPECT_EQ(st.st_uid, server.uid);
    }
    EXPECT_GT(fs::file_size(Slot(1)), 1000u);

    // Made first by a member of the group (or left open to everyone by
    // another account), with a link where the backup would go.
    const uid_t member = 65534;
    const UserFolder foreign[] = {{folder, member, 0777}, {folder, member, 0755}, {folder, member, 0700}};
    for (const UserFolder& f : foreign)
    {
        SCOPED_TRACE("mode " + std::to_string(f.mode));
        fs::remove_all(folder);
        MakeFolder(f);
        for (const std::string& name : {Slot(1), Slot(1) + ".tmp", folder + "/DBBackup"})
            fs::create_symlink(outside + "/victim", name);
        EXPECT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), qzdba::QZDB_E_ACCESS_DENIED) << ErrorText();
        EXPECT_EQ(m_map->QZDBAutoBackupFile(1, DatabasePath()), qzdba::QZDB_E_ACCESS_DENIED) << ErrorText();
        EXPECT_FALSE(fs::exists(outside + "/victim"));
        EXPECT_TRUE(fs::is_empty(outside));
        ASSERT_EQ(::lstat(Slot(1).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    // A folder of the program's own that an older build left open to the
    // group is closed, and a name planted in it is never followed.
    fs::remove_all(folder);
    MakeFolder({folder, 0, 01777});
    fs::create_symlink(outside + "/victim", Slot(1) + ".tmp");
    EXPECT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(outside + "/victim"));
    EXPECT_GT(fs::file_size(Slot(1)), 1000u);

    // A backup on request goes only into a folder nobody else writes in.
    const std::string open = m_folder + "/open";
    MakeFolder({open, 0, 01777});
    CWideString target;
    ASSERT_EQ(platform::HostToWindowsPath(open + "/mine.fbk", target), 0u);
    EXPECT_THROW(m_map->Backup(DatabasePath(), QzPath(target)), FBL::Exception);
    EXPECT_FALSE(fs::exists(open + "/mine.fbk"));
}

// The server's account links a file of root's (open to all) at the name of
// the backups' folder of the catalogue the caller names, or at the dated
// folder in it: the next backup removes that name only, says so in one
// warning, and is made; the file keeps its inode, bytes and other names.
TEST_F(BackupRestore, ASecondNameAtTheBackupFolderIsClearedAndTheBackupMade)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string backups = m_folder + "/DBBackup";
    const std::string source = m_folder + "/roots-file";
    for (const bool dated : {false, true})
    {
        SCOPED_TRACE(dated ? "at the dated backups' folder" : "at the backups' folder");
        fs::remove_all(backups);
        if (dated)
        {
            ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
        }
        const std::string name = dated ? backups + "/DBBackup" : backups;
        WriteFile(source, "root's own\n");
        ASSERT_EQ(::chmod(source.c_str(), 0666), 0);
        ASSERT_EQ(::link(source.c_str(), name.c_str()), 0);
        const uint64_t inode = Inode(source);
        const int told = EventLines("stood at its name and was removed");
        EXPECT_EQ(m_map->QZDBAutoBackupFile(dated ? 1 : 0, DatabasePath()), 0) << ErrorText();
        EXPECT_EQ(EventLines("stood at its name and was removed") - told, 1);
        struct stat st{};
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(Inode(source), inode);
        EXPECT_EQ(ReadFile(source), "root's own\n");
        ASSERT_EQ(::stat(source.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        if (dated)
        {
            EXPECT_FALSE(fs::is_empty(name));
        }
        else
        {
            EXPECT_GT(fs::file_size(Slot(1)), 1000u);
        }
        fs::remove(source);
    }
}

// At a backup folder the caller names (no folder of the program's), a
// second name of a file of root's that the server's account linked there
// is refused in one line naming the folder: no name is removed, since it
// may be one the caller made, and no backup is written.
TEST_F(BackupRestore, ASecondNameAtABackupFolderTheCallerNamesIsRefusedAndLeftAsItIs)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string parent = m_folder + "/asked";
    const std::string source = parent + "/roots-file";
    const std::string name = parent + "/backups";
    fs::create_directories(parent);
    ASSERT_EQ(::chown(parent.c_str(), server.uid, server.gid), 0);
    WriteFile(source, "root's own\n");
    ASSERT_EQ(::chmod(source.c_str(), 0666), 0);
    const uint64_t inode = Inode(source);
    ASSERT_EQ(telu::test::AsAccount(telu::test::Account{server.uid, server.gid, {}},
                                    [&] { return ::link(source.c_str(), name.c_str()) == 0 ? 0 : 1; }),
              0);
    CWideString target;
    ASSERT_EQ(platform::HostToWindowsPath(name + "/mine.fbk", target), 0u);
    const std::string refused = "The backup folder " + WindowsOf(name) + " is refused: ";
    const int told = EventLines(refused);
    EXPECT_THROW(m_map->Backup(DatabasePath(), QzPath(target)), FBL::Exception);
    EXPECT_EQ(EventLines(refused) - told, 1);
    struct stat st{};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(ReadFile(source), "root's own\n");
}

TEST_F(BackupRestore, TraceOfARestoreGoesToTheMappedPathNeverTheCurrentFolder)
{
    const std::string good = MakeBackup("trace.fbk");
    const std::string here = telu::test::MakeTempFolder("current");
    const fs::path saved = fs::current_path();
    fs::current_path(here);
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(m_folder + "/r.trace", windows), 0u);
    ASSERT_NE(windows.Find(u"\\"), -1) << windows.ToUtf8();
    CWideString backup;
    ASSERT_EQ(platform::HostToWindowsPath(good, backup), 0u);
    ServiceHostStandIn host;
    EXPECT_EQ(m_map->RestoreBackup(backup.GetString(), 4, windows.GetString(), false), 0) << ErrorText();
    CDBAccess::CloseTrace();
    // A relative trace path gets no trace at all.
    EXPECT_EQ(m_map->RestoreBackup(backup.GetString(), 4, u"relative.trace", false), 0) << ErrorText();
    CDBAccess::CloseTrace();
    fs::current_path(saved);
    EXPECT_NE(ReadFile(m_folder + "/r.trace").find("CDBAccessMap::RestoreBackup " + backup.ToUtf8()), std::string::npos);
    std::string written;
    for (const fs::directory_entry& entry : fs::directory_iterator(here))
        written += entry.path().filename().string() + " ";
    EXPECT_EQ(written, "") << "written in the current folder";
}

TEST_F(BackupRestore, ARecordThatCannotBeReadOrHasNoFileLeftNeverPutsThePartialFileInUse)
{
    // The old catalogue (41 rows) kept aside, a sound database without the
    // rows (what a restore cut short may leave) under the database's name.
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    const std::string kept = m_folder + "/kept.copy", partial = m_folder + "/partial.copy";
    fs::copy_file(Database(), kept);
    NewMap();
    ASSERT_EQ(Run({u"DELETE FROM T_KEEP"}), 0) << ErrorText();
    m_map->Logout();
    fs::copy_file(Database(), partial);
    const std::string record = m_folder + "/TmpRest.rec";
    struct Case
    {
        const char* name;
        const char* record;
        const char* pending;  // what a rewrite cut short left beside it
        bool files;
    };
    const Case cases[] = {
        {"empty record", "", nullptr, true},
        {"torn record", "rest", nullptr, true},
        {"unknown phase", "finishing\ntelu=0\n", nullptr, true},
        {"a rewrite cut short", "restoring\ntelu=0\n", "resto", true},
        {"neither file", "restoring\ntelu=0\n", nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_map->Logout();
        fs::remove(Database());
        if (c.files)
        {
            fs::copy_file(partial, Database());
            fs::copy_file(kept, m_folder + "/TmpRest.fdb", fs::copy_options::overwrite_existing);
        }
        WriteFile(record, c.record);
        if (c.pending != nullptr)
            WriteFile(record + ".new", c.pending);
        NewMap();
        ServiceHostStandIn host;
        if (c.files)
        {
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        }
        else
        {
            // Nothing to bring back: every login says how to go on, and the
            // restore itself clears the record.
            CappedTiming timing(10);
            TimingScope scope(&timing);
            EXPECT_EQ(m_map->Login(0, nullptr, false), qzdba::QZDB_E_DATABASE_CORRUPT);
            EXPECT_NE(ErrorText().find("Restore a backup"), std::string::npos) << ErrorText();
            EXPECT_TRUE(fs::exists(record));
            EXPECT_EQ(Restore(good), 0) << ErrorText();
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"}) << ErrorText();
        }
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(fs::exists(record + ".new"));
    }
}

TEST_F(BackupRestore, TheRecordStaysRootsAndIsHonouredWhateverHappensBeforeTheNextLogin)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string good = FortyRowsBackup();
    const std::string record = m_folder + "/TmpRest.rec";
    const std::vector<std::string> restoredRows{"40|1|40"}, keptRows{"41|1|41"};
    enum class Between
    {
        eNothing,
        eHandover,
        eServerStart,
        eHeldByAnother,
    };
    const std::pair<Between, const char*> cases[] = {
        {Between::eNothing, "nothing"},
        {Between::eHandover, "the folder handed to the server"},
        {Between::eServerStart, "the server started"},
        {Between::eHeldByAnother, "another process holding the record"},
    };
    for (const auto& [between, name] : cases)
    {
        SCOPED_TRACE(name);
        ServiceHostStandIn host;
        // Killed with the server while the server restores: the file under
        // the database's name is the unfinished one.
        g_killAtStep = 4;
        g_killServerToo = true;
        CDBAccessMap::SetRestoreStepHook(KillAtStep);
        bool killed = false;
        try
        {
            Restore(good);
        }
        catch (const RestoreKilled&)
        {
            killed = true;
        }
        CDBAccessMap::SetRestoreStepHook(nullptr);
        ASSERT_TRUE(killed);
        ASSERT_TRUE(fs::exists(m_folder + "/TmpRest.fdb"));
        pid_t holder = -1;
        switch (between)
        {
        case Between::eNothing:
            break;
        case Between::eHandover:
            ASSERT_EQ(platform::HandDatabaseFolderToServer(m_folder), 0u);
            break;
        case Between::eServerStart:
        {
            NewMap();
            CErrorStatus status(qzdba::QZDB_E_FAIL);
            m_map->RestartServer(status);
            break;
        }
        case Between::eHeldByAnother:
            holder = HoldRecordLock(record);
            ASSERT_GT(holder, 0);
            break;
        }
        struct stat st{};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the record was given away";
        NewMap();
        if (holder > 0)
        {
            // A restore still running is left alone, whatever the login does
            // to get its server.
            CappedTiming timing(10);
            {
                TimingScope scope(&timing);
                EXPECT_EQ(m_map->Login(0, nullptr, false), qzdba::QZDB_E_DATABASE_IN_USE) << ErrorText();
            }
            EXPECT_TRUE(fs::exists(m_folder + "/TmpRest.fdb"));
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            ASSERT_EQ(::lstat(record.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u) << "the record was given away";
            NewMap();
        }
        EXPECT_EQ(KeepSummary(), keptRows) << ErrorText();
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
        EXPECT_FALSE(fs::exists(record));
        // The way back works again.
        EXPECT_EQ(Restore(good), 0) << ErrorText();
        EXPECT_EQ(KeepSummary(), restoredRows);
        ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
    }
}

namespace {

// The real server's backup, with what the program sees of it cut: its
// closing line, or the file emptied once the output ends.
struct OutputCut
{
    bool closingLine = false;
    bool file = false;
} g_cut;
// Runs once the server's output has ended, before the program goes on.
std::function<void()> g_atOutputEnd;

class CutBackupService : public fbl_internals::ServiceImpl
{
public:
    using ServiceImpl::ServiceImpl;
    void Backup(const CWideString& database, const CWideString& backupFile, int flags) override
    {
        m_file = backupFile.ToUtf8();
        ServiceImpl::Backup(database, backupFile, flags);
    }
    const char16_t* WaitMsg() override
    {
        for (;;)
        {
            const char16_t* line = ServiceImpl::WaitMsg();
            if (line == nullptr)
            {
                if (g_atOutputEnd)
                    g_atOutputEnd();
                if (g_cut.file && !m_file.empty())
                {
                    EXPECT_EQ(::truncate(m_file.c_str(), 0), 0);
                }
                return nullptr;
            }
            if (!g_cut.closingLine || CWideString(line).Find(u"committing, and finishing") < 0)
                return line;
        }
    }

private:
    std::string m_file;
};

FBL::IService* MakeCutService(CDBAccessMap& map, const CWideString& server, const CWideString& user,
                              const CWideString& password)
{
    return new CutBackupService(dynamic_cast<fbl_internals::GDSImpl*>(map.GetGDS()), server, user, password);
}

}  // namespace

TEST_F(BackupRestore, ABackupCountsOnlyWithTheServersClosingLineAndAFileWithContent)
{
    ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
    uint64_t kept = Inode(Slot(1));
    m_map->SetServiceMaker(&MakeCutService);
    struct Case
    {
        const char* name;
        OutputCut cut;
        bool sound;
    };
    const Case cases[] = {
        {"the whole output", {false, false}, true},
        {"no closing line", {true, false}, false},
        {"an empty file", {false, true}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_cut = c.cut;
        const int32_t result = m_map->QZDBAutoBackupFile(0, DatabasePath());
        if (c.sound)
        {
            EXPECT_EQ(result, 0) << ErrorText();
            EXPECT_EQ(Inode(Slot(2)), kept);
            kept = Inode(Slot(1));
        }
        else
        {
            EXPECT_LT(result, 0);
            EXPECT_EQ(Inode(Slot(1)), kept) << "a backup cut short took the first slot";
        }
        EXPECT_FALSE(fs::exists(Slot(1) + ".tmp"));
    }
    g_cut = OutputCut();
    m_map->SetServiceMaker(nullptr);
}

TEST_F(BackupRestore, ASlotThatCannotBeReplacedStopsTheRotationAndKeepsEveryGoodBackup)
{
    // The backups in the folder, by inode.
    const auto backups = [&] {
        std::set<uint64_t> found;
        for (const auto& entry : fs::directory_iterator(m_folder + "/DBBackup"))
            if (entry.is_regular_file())
                found.insert(Inode(entry.path().string()));
        return found;
    };
    struct Case
    {
        const char* name;
        std::vector<int> filled;  // slots holding a backup; a folder in slot 4
    };
    const Case cases[] = {
        {"every slot full", {1, 2, 3, 5, 6, 7}},
        {"a free slot above the folder", {1, 2, 3, 5}},
    };
    int reports = EventLines("could not be moved to ");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder + "/DBBackup");
        ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
        for (int n : c.filled)
            if (n != 1)
                fs::copy_file(Slot(1), Slot(n));
        fs::create_directories(Slot(4));
        const std::set<uint64_t> before = backups();
        const uint64_t first = Inode(Slot(1)), second = Inode(Slot(2)), third = Inode(Slot(3));
        for (int attempt = 1; attempt <= 2; ++attempt)
        {
            SCOPED_TRACE("backup " + std::to_string(attempt));
            EXPECT_LT(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0);
            EXPECT_EQ(backups(), before);
            EXPECT_EQ(Inode(Slot(1)), first);
            EXPECT_EQ(Inode(Slot(2)), second);
            EXPECT_EQ(Inode(Slot(3)), third);
            EXPECT_TRUE(fs::is_directory(Slot(4)));
            EXPECT_EQ(EventLines("could not be moved to "), ++reports);
        }
    }
}

TEST_F(BackupRestore, TheFirstLoginRemovesWhatAKilledBackupLeft)
{
    ASSERT_EQ(m_map->QZDBAutoBackupFile(1, DatabasePath()), 0) << ErrorText();
    const std::string dated = m_folder + "/DBBackup/DBBackup/BRENVO_2001_01_01_0.FBK.tmp";
    WriteFile(Slot(1) + ".tmp", std::string(4096, 'b'));
    WriteFile(dated, std::string(4096, 'b'));
    // One the server still writes is left alone.
    const std::string busy = m_folder + "/DBBackup/DBBackup/BRENVO_2001_01_01_1.FBK.tmp";
    WriteFile(busy, "b");
    const int held = ::open(busy.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    NewMap();
    ASSERT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText();
    EXPECT_FALSE(fs::exists(Slot(1) + ".tmp"));
    EXPECT_FALSE(fs::exists(dated));
    EXPECT_TRUE(fs::exists(busy));
    ::close(held);
}

TEST_F(BackupRestore, ABackupFolderSwappedForALinkByTheServersAccountMovesNoFileElsewhere)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const telu::test::Account account{server.uid, server.gid, {server.gid}};
    const std::string backups = m_folder + "/DBBackup";
    const std::string away = m_folder + "/DBBackup.away";
    // Root's backups elsewhere, with leftovers that pass for unfinished
    // backups (today's first dated one among them).
    const std::string victims = m_folder + "/victims";
    platform::SYSTEMTIME now;
    platform::GetSystemTime(now);
    char today[64];
    std::snprintf(today, sizeof today, "DBBackup/BRENVO_%04d_%02d_%02d_0.FBK", now.wYear, now.wMonth, now.wDay);
    const std::vector<std::string> names{"BRENVO_1.FBK", "BRENVO_2.FBK", "BRENVO_3.FBK", "BRENVO_1.FBK.tmp",
                                         std::string(today) + ".tmp"};
    const auto shape = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(victims))
            found[entry.path().string()] = std::to_string(Inode(entry.path().string())) + ":" +
                                           (entry.is_regular_file() ? ReadFile(entry.path().string()) : "");
        return found;
    };
    const auto size = [](const std::string& path) {
        std::error_code error;
        const uintmax_t n = fs::file_size(path, error);
        return error ? 0 : n;
    };
    // The account moves its own folder aside in the shared folder and puts
    // a link to root's folder under its name.
    const auto swap = [&] {
        return telu::test::AsAccount(account, [&] {
            if (::rename(backups.c_str(), away.c_str()) != 0)
                return 1;
            return ::symlink(victims.c_str(), backups.c_str()) == 0 ? 0 : 2;
        });
    };
    enum class When
    {
        eBeforeTheNextLogin,
        eWhileTheServerWritesTheBackup,
        eWhileTheServerWritesADatedBackup,
    };
    const std::pair<When, const char*> cases[] = {
        {When::eBeforeTheNextLogin, "before the next login"},
        {When::eWhileTheServerWritesTheBackup, "while the server writes the backup"},
        {When::eWhileTheServerWritesADatedBackup, "while the server writes a dated backup"},
    };
    for (const auto& [when, name] : cases)
    {
        SCOPED_TRACE(name);
        fs::remove_all(victims);
        fs::remove(backups);
        fs::remove_all(away);
        if (when == When::eWhileTheServerWritesADatedBackup)
            for (const std::string& file : names)
                if (file.find('/') != std::string::npos)
                    WriteFile(victims + "/" + file, "root's " + file);
        for (const std::string& file : names)
            if (file.find('/') == std::string::npos)
                WriteFile(victims + "/" + file, "root's " + file);
        ASSERT_EQ(::chmod(victims.c_str(), 0755), 0);
        const std::map<std::string, std::string> before = shape();
        ASSERT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), 0) << ErrorText();
        const uint64_t kept = Inode(Slot(1));
        if (when == When::eBeforeTheNextLogin)
        {
            ASSERT_EQ(swap(), 0);
            NewMap();
            EXPECT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText();
            // The link is refused before the server writes anything.
            EXPECT_EQ(m_map->QZDBAutoBackupFile(0, DatabasePath()), qzdba::QZDB_E_ACCESS_DENIED);
            EXPECT_NE(ErrorText().find("is refused: it is a link"), std::string::npos) << ErrorText();
            EXPECT_EQ(Inode(away + "/BRENVO_1.FBK"), kept);
        }
        else
        {
            int swapped = -1;
            g_atOutputEnd = [&] {
                if (swapped < 0)
                    swapped = swap();
            };
            m_map->SetServiceMaker(&MakeCutService);
            const bool dated = when == When::eWhileTheServerWritesADatedBackup;
            const int32_t result = m_map->QZDBAutoBackupFile(dated ? 1 : 0, DatabasePath());
            m_map->SetServiceMaker(nullptr);
            g_atOutputEnd = nullptr;
            ASSERT_EQ(swapped, 0);
            // The backup goes on in the folder that was checked, wherever
            // the account moved it.
            EXPECT_EQ(result, 0) << ErrorText();
            if (dated)
            {
                EXPECT_GT(size(away + "/" + today), 1000u);
                EXPECT_FALSE(fs::exists(away + "/" + today + ".tmp"));
            }
            else
            {
                EXPECT_EQ(Inode(away + "/BRENVO_2.FBK"), kept);
                EXPECT_GT(size(away + "/BRENVO_1.FBK"), 1000u);
                EXPECT_FALSE(fs::exists(away + "/BRENVO_1.FBK.tmp"));
            }
        }
        EXPECT_EQ(shape(), before);
    }
    fs::remove(backups);
}

namespace {

// Lets go of the database at the restore's first pause.
class ReleasingTiming : public CappedTiming
{
public:
    explicit ReleasingTiming(int fd) : CappedTiming(10), m_fd(fd) {}
    void Sleep(uint32_t milliseconds) override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        CappedTiming::Sleep(milliseconds);
    }

private:
    int m_fd;
};

}  // namespace

// What a restore leaves behind and how the keeper puts it back: the same
// fixture, a suite of its own so that the test program's shards share the
// load.
class KeptCatalogue : public BackupRestore
{
};

TEST_F(KeptCatalogue, ARestoreFromADamagedBackupNamesTheCauseFirst)
{
    const std::string good = FortyRowsBackup();
    const std::string bytes = ReadFile(good);
    const std::string damaged = m_folder + "/damaged.fbk";
    WriteFile(damaged, bytes.substr(0, bytes.size() / 2));
    // Another process's hold on the database delays the move once.
    m_map->Logout();
    const int held = ::open(Database().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ReleasingTiming timing(held);
    TimingScope scope(&timing);
    ServiceHostStandIn host;
    EXPECT_EQ(Restore(damaged), qzdba::QZDB_E_FAIL);
    const std::string text = ErrorText();
    EXPECT_EQ(text.rfind("DBRestore: the restored database cannot be used", 0), 0u) << text;
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"});
}

namespace {

// The real server's restore, whose connection the program sees cut once,
// some lines into the output, while the server's job goes on: the cut
// attempt's service stays open with its output unread, so that its job
// keeps its file open until the test lets it end.
struct CutRestore
{
    std::string catalogue;        // watched while a restore's output is read
    bool catalogueShown = false;  // a file stood at the catalogue's name meanwhile
    FBL::IService* cut = nullptr;  // the cut attempt's service
} g_cutRestore;

// What the client library says of a connection cut under a call.
class ConnectionCut : public FBL::Exception
{
public:
    const char16_t* Origin() const override { return u"Service::WaitMsg"; }
    const char16_t* ErrorMessage() const override { return u"Error reading data from the connection."; }
    int SqlCode() const override { return -902; }
    int EngineCode() const override { return 335544726; }
};

class CutRestoreService : public fbl_internals::ServiceImpl
{
public:
    using ServiceImpl::ServiceImpl;
    void Restore(const CWideString& backupFile, const CWideString& database, int pageSize, int flags) override
    {
        m_restoring = true;
        ServiceImpl::Restore(backupFile, database, pageSize, flags);
    }
    const char16_t* WaitMsg() override
    {
        const char16_t* line = ServiceImpl::WaitMsg();
        if (!m_restoring || line == nullptr)
            return line;
        if (fs::exists(fs::symlink_status(g_cutRestore.catalogue)))
            g_cutRestore.catalogueShown = true;
        if (++m_lines == 20 && g_cutRestore.cut == nullptr)
        {
            g_cutRestore.cut = AddRef();
            throw ConnectionCut();
        }
        return line;
    }

private:
    bool m_restoring = false;
    int m_lines = 0;
};

FBL::IService* MakeCutRestoreService(CDBAccessMap& map, const CWideString& server, const CWideString& user,
                                     const CWideString& password)
{
    return new CutRestoreService(dynamic_cast<fbl_internals::GDSImpl*>(map.GetGDS()), server, user, password);
}

std::vector<std::string> MakingFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".making-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

// A restore whose connection is cut while the server's job runs on: the
// retry restores beside it, the catalogue's name never shows a file before
// one is proven sound, and what the cut job left goes once it has ended, at
// the next start or the next attempt.
TEST_F(KeptCatalogue, ARestoreWhoseConnectionIsCutIsRetriedBesideTheJobThatRunsOn)
{
    const std::string good = FortyRowsBackup();
    g_cutRestore = CutRestore();
    g_cutRestore.catalogue = Database();
    m_map->SetServiceMaker(&MakeCutRestoreService);
    int32_t restored = 0;
    {
        ServiceHostStandIn host;
        restored = Restore(good);
    }
    m_map->SetServiceMaker(nullptr);
    ASSERT_NE(g_cutRestore.cut, nullptr) << "the restore's connection was never cut";
    EXPECT_EQ(restored, 0) << ErrorText();
    EXPECT_FALSE(g_cutRestore.catalogueShown) << "the catalogue's name showed a file being restored";
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"});
    // The cut job still holds its file; it ends once its output is read.
    const std::vector<std::string> left = MakingFiles(m_folder);
    ASSERT_EQ(left.size(), 1u);
    try
    {
        while (g_cutRestore.cut->WaitMsg() != nullptr)
        {
        }
        g_cutRestore.cut->Disconnect();
    }
    catch (const FBL::Exception& e)
    {
        ADD_FAILURE() << "the cut job: " << CWideString(e.ErrorMessage()).ToUtf8();
    }
    g_cutRestore.cut->Release(g_cutRestore.cut);
    // The server may hold the file a moment after its job ended.
    const std::string leftPath = m_folder + "/" + left.front();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (platform::FindFileHolder(leftPath) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What the cut job left goes at the next start...
    NewMap();
    ASSERT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText();
    EXPECT_EQ(MakingFiles(m_folder), std::vector<std::string>{});
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"});
    // ...or at the next attempt of a restore.
    WriteFile(m_folder + "/brenvo.fdb.making-" + std::to_string(::getpid()) + "-999999", "left by an attempt");
    {
        ServiceHostStandIn host;
        EXPECT_EQ(Restore(good), 0) << ErrorText();
    }
    EXPECT_EQ(MakingFiles(m_folder), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.rec"));
}

namespace {

struct stat Stat(const std::string& path)
{
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st;
}

bool Present(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Whatever the server's account leaves at the record's names (a folder, a
// fifo, a link, a second name of a file of root's open to all, a file of its
// own), or no record at all, beside the old catalogue kept aside and a
// catalogue cut short: the login brings the old rows back and says so once,
// root's entry names are free again, nothing a link or a second name leads
// to is touched, and a restore works. With nothing kept aside the planted
// entry stops neither the login nor the restore.
TEST_F(KeptCatalogue, ARestoreRecordOfAnyShapeOrNoneStillLeadsBackToTheOldRows)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const telu::test::Account account{server.uid, server.gid, {}};
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    const std::string kept = m_folder + "/kept.copy";
    fs::copy_file(Database(), kept);
    const std::string bytes = ReadFile(kept);
    // The catalogue's folder as the program shares it with the server's
    // account: root's, sticky, the account's group may make entries.
    ASSERT_EQ(::chown(m_folder.c_str(), 0, server.gid), 0);
    ASSERT_EQ(::chmod(m_folder.c_str(), 01731), 0);
    const std::string outside = telu::test::MakeTempFolder("outside");
    const std::string open = outside + "/open";
    WriteFile(open, "root's, open to all");
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    const std::string record = m_folder + "/TmpRest.rec";
    const std::string pending = record + ".new";
    struct Shape
    {
        const char* what;
        std::function<int()> plant;  // run as the server's account
    };
    const Shape shapes[] = {
        {"a folder", [&] { return ::mkdir(record.c_str(), 0700); }},
        {"a fifo", [&] { return ::mkfifo(record.c_str(), 0600); }},
        {"a symbolic link", [&] { return ::symlink(open.c_str(), record.c_str()); }},
        {"a hard link of root's file", [&] { return ::link(open.c_str(), record.c_str()); }},
        {"the account's file",
         [&] {
             const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             const bool written = fd >= 0 && ::write(fd, "restored\ntelu=0\n", 16) == 16;
             if (fd >= 0)
                 ::close(fd);
             return written ? 0 : 1;
         }},
        {"a folder at the rewrite's name", [&] { return ::mkdir(pending.c_str(), 0700); }},
        {"no record", [] { return 0; }},
    };
    const std::string said = "left no record that can be used, and the database cannot be opened";
    for (const bool keptAside : {true, false})
        for (const Shape& shape : shapes)
        {
            // Under the sanitizers, with nothing kept aside, one shape the
            // record's open refuses stands for the others; the plain run
            // plants each.
            const std::string what = shape.what;
            if (telu::test::kSanitized && !keptAside &&
                (what == "a folder" || what == "a fifo" || what == "a hard link of root's file"))
                continue;
            SCOPED_TRACE(std::string(shape.what) + (keptAside ? ", the old catalogue kept aside" : ", nothing kept"));
            m_map->Logout();
            fs::remove(Database());
            // Cut short: the server cannot find its pages.
            WriteFile(Database(), keptAside ? bytes.substr(0, bytes.size() / 3) : bytes);
            if (keptAside)
                fs::copy_file(kept, m_folder + "/TmpRest.fdb", fs::copy_options::overwrite_existing);
            // The server's files, as the server left them.
            for (const std::string& file : {Database(), m_folder + "/TmpRest.fdb"})
                if (fs::exists(file))
                {
                    ASSERT_EQ(::chown(file.c_str(), server.uid, server.gid), 0);
                    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
                }
            ASSERT_EQ(telu::test::AsAccount(account, shape.plant), 0);
            const int before = EventLines(said);
            NewMap();
            ServiceHostStandIn host;
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
            EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
            EXPECT_EQ(EventLines(said) - before, keptAside ? 1 : 0);
            EXPECT_FALSE(Present(record));
            EXPECT_EQ(ReadFile(open), "root's, open to all");
            // The way forward is open again.
            EXPECT_EQ(Restore(good), 0) << ErrorText();
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"}) << ErrorText();
            EXPECT_FALSE(Present(record));
            EXPECT_FALSE(Present(pending));
            m_map->Logout();
            fs::copy_file(kept, Database(), fs::copy_options::overwrite_existing);
        }
    // What root may not clear (a folder the account filled) is named, with
    // its owner and the way out, and nothing else is done.
    NewMap();
    ASSERT_EQ(telu::test::AsAccount(account,
                                    [&] {
                                        if (::mkdir(pending.c_str(), 0700) != 0)
                                            return 1;
                                        const int fd = ::open((pending + "/inside").c_str(), O_WRONLY | O_CREAT, 0600);
                                        if (fd < 0)
                                            return 2;
                                        ::close(fd);
                                        return 0;
                                    }),
              0);
    ServiceHostStandIn host;
    EXPECT_EQ(Restore(good), qzdba::QZDB_E_ACCESS_DENIED);
    const std::string refused = "could not write " + WindowsOf(record) + ": " + WindowsOf(record) +
                                ".new is a folder of the account " + server.name + " (" + std::to_string(server.uid) +
                                "); remove it, then restore again";
    EXPECT_NE(ErrorText().find(refused), std::string::npos) << ErrorText();
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
    EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
    fs::remove_all(pending);
    EXPECT_EQ(Restore(good), 0) << ErrorText();
}

// A restore on a disk with no room: with none for its record it leaves no
// record (and no later login speaks of it), with none for the restored file
// it puts the old catalogue back; both say that the disk is full.
TEST_F(KeptCatalogue, ARestoreOnAFullDiskLeavesNoRecordAndSaysTheDiskIsFull)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a volume";
    const std::string backup = telu::test::MakeTempFolder("fullbackup") + "/good.fbk";
    fs::copy_file(FortyRowsBackup(), backup);
    m_map->Logout();
    const std::string saved = telu::test::MakeTempFolder("fullsaved") + "/brenvo.fdb";
    fs::copy_file(Database(), saved);
    const struct stat owner = Stat(Database());
    struct stat st{};
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    const std::string data = "size=64m,mode=" + std::string(mode) + ",uid=" + std::to_string(st.st_uid) +
                             ",gid=" + std::to_string(st.st_gid);
    // Named as the map names them, before the volume has a drive of its own.
    const std::string full = "the disk holding " + WindowsOf(m_folder) + "\\ is full";
    const std::string recordName = WindowsOf(m_folder + "/TmpRest.rec"), databaseName = WindowsOf(Database());
    if (::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, data.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        CDBAccessMap*& map;
        ~Unmount()
        {
            map->Logout();
            ::umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{m_folder, m_map};
    struct Case
    {
        const char* what;
        uint64_t room;  // left on the volume
    };
    for (const Case& c : {Case{"no room for the record", 0}, Case{"no room for the restored file", 256 * 1024}})
    {
        SCOPED_TRACE(c.what);
        m_map->Logout();
        fs::remove(m_folder + "/filler");
        fs::copy_file(saved, Database(), fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(Database().c_str(), owner.st_uid, owner.st_gid), 0);
        NewMap();
        ASSERT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        struct statvfs volume{};
        ASSERT_EQ(::statvfs(m_folder.c_str(), &volume), 0);
        const uint64_t room = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
        const int fd = ::open((m_folder + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(room - c.room)), 0);
        ::close(fd);
        const int reports = EventLines("did not finish");
        const int fullLines = EventLines("failed: " + full);
        ServiceHostStandIn host;
        EXPECT_LT(Restore(backup), 0);
        EXPECT_NE(ErrorText().find(c.room == 0 ? "could not write " + recordName + ": " + full
                                               : "DBRestore: " + full),
                  std::string::npos)
            << ErrorText();
        EXPECT_EQ(EventLines("A restore of " + databaseName + " failed: " + full) - fullLines, 1);
        // The attempt's partial file gave its room back at once.
        EXPECT_EQ(MakingFilesIn(m_folder), std::vector<std::string>{});
        EXPECT_FALSE(Present(m_folder + "/TmpRest.rec"));
        EXPECT_FALSE(Present(m_folder + "/TmpRest.rec.new"));
        EXPECT_FALSE(Present(m_folder + "/TmpRest.fdb"));
        fs::remove(m_folder + "/filler");
        NewMap();
        EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        EXPECT_EQ(EventLines("did not finish"), reports);
    }
    // A process that died between making its record and writing it left an
    // empty one: no restore began, none is reported.
    m_map->Logout();
    const int reports = EventLines("did not finish");
    WriteFile(m_folder + "/TmpRest.rec", "");
    ASSERT_EQ(::chmod((m_folder + "/TmpRest.rec").c_str(), 0600), 0);
    NewMap();
    EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
    EXPECT_FALSE(Present(m_folder + "/TmpRest.rec"));
    EXPECT_EQ(EventLines("did not finish"), reports);
}

// A copy left beside a catalogue that opens, with no record, is a restore
// that finished: it is judged once, not at every connect, until another
// copy stands there.
TEST_F(KeptCatalogue, ACopyLeftBesideACatalogueThatOpensIsJudgedOnce)
{
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string trace = m_folder + "/judged.trace";
    const std::string judged = "TmpRest.fdb left beside ";
    const auto judgements = [&] {
        CDBAccess::CloseTrace();
        const std::string text = ReadFile(trace);
        int count = 0;
        for (size_t at = text.find(judged); at != std::string::npos; at = text.find(judged, at + 1))
            ++count;
        CDBAccess::Login(3, CWideString::FromUtf8(trace).GetString(), true);
        return count;
    };
    m_map->Logout();
    fs::copy_file(Database(), copy);
    NewMap();
    CDBAccess::Login(3, CWideString::FromUtf8(trace).GetString(), false);
    // Each thread connects on its own.
    for (int i = 0; i < 3; ++i)
        std::thread([&] { EXPECT_EQ(Select(u"SELECT CAST(1 AS VARCHAR(1)) FROM RDB$DATABASE"), std::vector<std::string>{"1"}) << ErrorText(); }).join();
    EXPECT_EQ(judgements(), 1);
    EXPECT_TRUE(fs::exists(copy));
    // Another copy is judged again.
    fs::resize_file(copy, fs::file_size(copy) + 4096);
    std::thread([&] { EXPECT_EQ(Select(u"SELECT CAST(1 AS VARCHAR(1)) FROM RDB$DATABASE"), std::vector<std::string>{"1"}) << ErrorText(); }).join();
    EXPECT_EQ(judgements(), 2);
    CDBAccess::CloseTrace();
}

namespace {

// The server's own tools, run as SYSDBA of the map's server.
telu::test::ProgramResult SysdbaTool(const std::string& tool, CDBAccessMap& map, std::vector<std::string> args,
                                     const std::string& input = {})
{
    std::vector<std::string> argv{tool};
    if (tool == "fbsvcmgr")
        argv.push_back(map.GetConnectServer().ToUtf8() + ":service_mgr");
    for (const char* part : {"-user", "SYSDBA", "-password"})
        argv.push_back(part);
    argv.push_back(StoredPassword(u"Returnvalue"));
    argv.insert(argv.end(), args.begin(), args.end());
    return telu::test::RunProgram(argv, input);
}

void KillHolder(pid_t& holder)
{
    if (holder > 0)
    {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    holder = -1;
}

}  // namespace

// A catalogue with 41 rows and an older copy with 40 beside it, no record:
// whatever keeps the catalogue from opening that is not damage to the file
// (root's own copy, a single-user shutdown, the older generation, an
// on-disk structure of another major version or of a minor one the server
// does not know, another engine's lock, a stopped or killed server, a
// refused login) leaves both files as they are, named once in the event
// log; only a missing or damaged catalogue, or one without the catalogue's
// schema, gives way, kept under a name of its own.
TEST_F(KeptCatalogue, ACopyWithoutARecordTakesThePlaceOnlyOfAMissingOrDamagedCatalogue)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    std::vector<std::u16string> fill{u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))"};
    for (int i = 1; i <= 40; ++i)
        fill.push_back(u"INSERT INTO T_KEEP VALUES (" + CWideString::FromUtf8(std::to_string(i)).ToU16String() +
                       u", 'row')");
    ASSERT_EQ(Run(fill), 0) << ErrorText();
    m_map->Logout();
    const std::string saved = telu::test::MakeTempFolder("keptcopy");
    fs::copy_file(Database(), saved + "/forty.fdb");
    NewMap();
    ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (41, 'after')"}), 0) << ErrorText();
    m_map->Logout();
    fs::copy_file(Database(), saved + "/catalogue.fdb");
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string serverName = m_map->GetConnectServer().ToUtf8();
    const std::string attachName = serverName + ":" + Database();
    const std::string catalogue = ReadFile(saved + "/catalogue.fdb");
    // The header's on-disk structure: its major version (with the
    // server's flag) one the server does not support, its minor one the
    // server does not know.
    std::string otherMajor = catalogue;
    otherMajor[18] = static_cast<char>(otherMajor[18] + 1);
    std::string unknownMinor = catalogue;
    unknownMinor[64] = 99;
    unknownMinor[65] = 0;
    const std::string program = StoredPassword(u"Password");
    const std::string left = "left the database kept as " + copy + " (";
    const std::string backInPlace = "the database kept as " + copy + " is back in place";
    const auto serverFile = [&](const std::string& file) {
        ASSERT_EQ(::chown(file.c_str(), server.uid, server.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    };
    const auto olderCount = [&] {
        const telu::test::ProgramResult counted = SysdbaTool(
            "isql-fb", *m_map, {"-q", attachName}, "SELECT 'rows=' || COUNT(*) FROM T_KEEP;\n");
        const size_t at = counted.output.find("rows=");
        return at == std::string::npos ? counted.output
                                       : counted.output.substr(at, counted.output.find_first_of(" \n", at) - at);
    };
    FBL::Database held;
    pid_t holder = -1;
    const auto setImmutable = [&](bool on) {
        return telu::test::RunProgram({"chattr", on ? "+i" : "-i", Database()}).exitCode == 0;
    };
    // Whether the test's file system keeps a file immutable at all.
    const bool immutable = setImmutable(true) && setImmutable(false);
    const struct passwd* nobodyEntry = ::getpwnam("nobody");
    ASSERT_NE(nobodyEntry, nullptr);
    const struct
    {
        uid_t uid;
        gid_t gid;
    } nobody{nobodyEntry->pw_uid, nobodyEntry->pw_gid};
    struct Cell
    {
        const char* what;
        std::function<void()> make, undo;
        int lines;  // event lines that name the copy left beside
        bool repeat = false;  // a kind of failure met in another cell: the plain run only
        // The server's answer the line names: each environment's cell meets
        // its own, which no other cell stands in for.
        const char* answer = nullptr;
    };
    const Cell cells[] = {
        {"root's 0600 copy of the catalogue",
         [&] {
             fs::remove(Database());
             fs::copy_file(saved + "/catalogue.fdb", Database());
             ASSERT_EQ(::chmod(Database().c_str(), 0600), 0);
         },
         [] {}, 0},
        {"single-user shutdown with an attachment held",
         [&] {
             // gfix attaches the catalogue itself: the service manager's
             // request would carry the path in a field of 255 bytes, which
             // a long temporary folder outgrows.
             const auto shut = SysdbaTool("gfix", *m_map, {"-shut", "single", "-force", "0", attachName});
             ASSERT_EQ(shut.exitCode, 0) << shut.output;
             held = FBL::Database(m_map->GetGDS()->DatabaseFactory(
                 m_map->GetConnectServer(), CWideString::FromUtf8(Database()), u"SYSDBA",
                 CWideString::FromUtf8(StoredPassword(u"Returnvalue"))));
             held->Connect();
         },
         [&] {
             held->Disconnect();
             held = FBL::Database();
             const auto online = SysdbaTool("gfix", *m_map, {"-online", attachName});
             EXPECT_EQ(online.exitCode, 0) << online.output;
         },
         1},
        {"the older generation",
         [&] {
             fs::remove(Database());
             const auto made = SysdbaTool("isql-fb", *m_map, {"-q"},
                                          "CREATE DATABASE '" + attachName +
                                              "' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8;\n"
                                              "CREATE COLLATION QZ_WIN1252_NC FOR WIN1252 FROM WIN_PTBR;\n"
                                              "CREATE TABLE T_KEEP (ID INTEGER);\n"
                                              "INSERT INTO T_KEEP VALUES (1);\nCOMMIT;\n");
             ASSERT_EQ(made.exitCode, 0) << made.output;
         },
         [] {}, 1},
        {"another engine holding the file",
         [&] {
             holder = HoldFileLock(Database());
             ASSERT_GT(holder, 0);
         },
         [&] { KillHolder(holder); }, 1},
        {"an on-disk structure of another major version", [&] { WriteFile(Database(), otherMajor); },
         [&] { WriteFile(Database(), catalogue); }, 1},
        {"an on-disk structure of an unknown minor version", [&] { WriteFile(Database(), unknownMinor); },
         [&] { WriteFile(Database(), catalogue); }, 1},
        // A server that is away has not looked at the file: nothing is said
        // of it.
        {"the server stopped", [&] { KillServers(SharedOwnInstance().Binary()); }, [] {}, 0},
        {"the server killed",
         [&] {
             for (const uint32_t pid : ServerProcesses(SharedOwnInstance().Binary()))
                 ::kill(static_cast<pid_t>(pid), SIGKILL);
             KillServers(SharedOwnInstance().Binary());
         },
         [] {}, 0, true},
        {"a refused login",
         [&] {
             const auto changed = SysdbaTool("isql-fb", *m_map, {"-q", attachName},
                                             "ALTER USER BRENVO PASSWORD 'not the stored one';\nCOMMIT;\n");
             ASSERT_EQ(changed.exitCode, 0) << changed.output;
         },
         [&] {
             SysdbaTool("isql-fb", *m_map, {"-q", attachName},
                        "ALTER USER BRENVO PASSWORD '" + program + "';\nCOMMIT;\n");
         },
         1},
        // The environment's refusals: the server may not write the file
        // (it opens it to read and refuses the write access it needs) or
        // may not open it at all (an I/O error). None is the file's own
        // fault.
        {"an immutable catalogue", [&] { ASSERT_TRUE(setImmutable(true)); }, [&] { setImmutable(false); }, 1, false,
         "no permission for read-write access"},
        {"a catalogue on a read-only mount",
         [&] {
             ASSERT_EQ(::mount(Database().c_str(), Database().c_str(), nullptr, MS_BIND, nullptr), 0)
                 << std::strerror(errno);
             ASSERT_EQ(::mount(nullptr, Database().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                 << std::strerror(errno);
         },
         [&] { ::umount2(Database().c_str(), MNT_DETACH); }, 1, false, "no permission for read-write access"},
        {"a catalogue of another account the server may not open",
         [&] {
             ASSERT_EQ(::chown(Database().c_str(), nobody.uid, nobody.gid), 0);
             ASSERT_EQ(::chmod(Database().c_str(), 0600), 0);
         },
         [&] { serverFile(Database()); }, 1, false, "I/O error during \"open\" operation"},
    };
    for (const Cell& cell : cells)
    {
        // Under the sanitizers the server is stopped once; the plain run
        // kills it too.
        if (telu::test::kSanitized && cell.repeat)
            continue;
        SCOPED_TRACE(cell.what);
        const std::string what = cell.what;
        if (what == "an immutable catalogue" && !immutable)
        {
            std::printf("[  SKIPPED ] %s: the file system keeps no file immutable\n", cell.what);
            continue;
        }
        m_map->Logout();
        NewMap();
        fs::remove(Database());
        fs::copy_file(saved + "/catalogue.fdb", Database());
        serverFile(Database());
        fs::copy_file(saved + "/forty.fdb", copy, fs::copy_options::overwrite_existing);
        serverFile(copy);
        // The server runs, as a login left it.
        ASSERT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        m_map->Logout();
        ASSERT_NO_FATAL_FAILURE(cell.make());
        const std::map<std::string, uint64_t> before = Entries(m_folder);
        const std::string copyBytes = ReadFile(copy);
        const int lines = EventLines(left), putBack = EventLines(backInPlace);
        const std::string answered = std::string("cannot be used now (") + (cell.answer ? cell.answer : "");
        const int answers = EventLines(answered);
        NewMap();
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            m_map->Login(0, nullptr, false);
            // A second connect of the same process names the copy no more.
            std::thread([&] { Select(u"SELECT CAST(1 AS VARCHAR(1)) FROM RDB$DATABASE"); }).join();
        }
        m_map->Logout();
        cell.undo();
        EXPECT_EQ(Entries(m_folder), before) << "a database file was renamed, replaced or deleted";
        EXPECT_EQ(ReadFile(copy), copyBytes);
        EXPECT_EQ(EventLines(left) - lines, cell.lines);
        if (cell.answer != nullptr)
        {
            EXPECT_EQ(EventLines(answered) - answers, 1) << answered;
        }
        EXPECT_EQ(EventLines(backInPlace), putBack);
        if (what == "the older generation")
            EXPECT_EQ(olderCount(), "rows=1");
        else
        {
            NewMap();
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        }
    }

    // Missing, damaged or without the catalogue's schema (a creation cut
    // short, an empty database): the copy goes back, the file is kept under
    // a name of its own, and one line names both.
    const std::string bare = m_folder + "/bare.fdb";
    const auto madeBare = SysdbaTool("isql-fb", *m_map, {"-q"},
                                     "CREATE DATABASE '" + serverName + ":" + bare +
                                         "' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8;\n");
    ASSERT_EQ(madeBare.exitCode, 0) << madeBare.output;
    const std::string schemaless = ReadFile(bare);
    fs::remove(bare);
    const struct
    {
        const char* what;
        std::string bytes;  // empty: no catalogue
    } gone[] = {{"missing", ""},
                {"garbage", std::string(64 * 1024, '\x5a')},
                {"cut short", catalogue.substr(0, catalogue.size() / 3)},
                {"without the catalogue's schema", schemaless}};
    for (const auto& cell : gone)
    {
        SCOPED_TRACE(cell.what);
        m_map->Logout();
        for (const auto& [name, inode] : Entries(m_folder))
            if (name != "brenvo.fdb")
                fs::remove(m_folder + "/" + name);
        fs::remove(Database());
        if (!cell.bytes.empty())
        {
            WriteFile(Database(), cell.bytes);
            serverFile(Database());
        }
        fs::copy_file(saved + "/forty.fdb", copy);
        serverFile(copy);
        const uint64_t copyInode = Inode(copy), damagedInode = Inode(Database());
        const std::string keptAside = "is kept as " + m_folder + "/brenvo.1.fdb, and " + backInPlace;
        const int putBack = EventLines(backInPlace), keptLines = EventLines(keptAside);
        NewMap();
        {
            ServiceHostStandIn host;
            EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"}) << ErrorText();
        }
        EXPECT_EQ(Inode(Database()), copyInode);
        EXPECT_FALSE(Present(copy));
        EXPECT_EQ(EventLines(backInPlace) - putBack, 1);
        if (cell.bytes.empty())
            EXPECT_FALSE(Present(m_folder + "/brenvo.1.fdb"));
        else
        {
            EXPECT_EQ(Inode(m_folder + "/brenvo.1.fdb"), damagedInode);
            // The server writes the header of a database it opens.
            if (cell.bytes != schemaless)
            {
                EXPECT_EQ(ReadFile(m_folder + "/brenvo.1.fdb"), cell.bytes);
            }
            EXPECT_EQ(EventLines(keptAside) - keptLines, 1);
        }
    }

    // A damaged catalogue that a process holds open is never set aside (it
    // may still be written): both files stay, one line says so, and no
    // put-back is tried.
    m_map->Logout();
    for (const auto& [name, inode] : Entries(m_folder))
        if (name != "brenvo.fdb")
            fs::remove(m_folder + "/" + name);
    WriteFile(Database(), std::string(64 * 1024, '\x5a'));
    serverFile(Database());
    fs::copy_file(saved + "/forty.fdb", copy);
    serverFile(copy);
    const std::map<std::string, uint64_t> before = Entries(m_folder);
    const std::string failed = "could not be put back: ";
    const std::string beingWritten = "it is being written or copied: it is judged again at the next login";
    const int failures = EventLines(failed), said = EventLines(beingWritten);
    const int open = ::open(Database().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    NewMap();
    {
        ServiceHostStandIn host;
        CappedTiming timing(10);
        TimingScope scope(&timing);
        EXPECT_LT(m_map->Login(0, nullptr, false), 0);
    }
    ::close(open);
    EXPECT_EQ(Entries(m_folder), before);
    EXPECT_EQ(EventLines(failed), failures);
    EXPECT_EQ(EventLines(beingWritten), said + 1);
}

namespace {

// The keeper's hook: before each move (step 2) the test's action for that
// move, counted from 1; move 0 when a keeper nested in the one held is made
// (the put-back's, after the judgement).
std::function<void(int move)> g_beforeMove;
int g_moves = 0;
void BeforeMove(int step)
{
    if (step == 2 && g_beforeMove)
        g_beforeMove(++g_moves);
    else if (step == 3 && g_beforeMove)
        g_beforeMove(0);
}

struct KeeperHookScope
{
    explicit KeeperHookScope(std::function<void(int)> action)
    {
        g_moves = 0;
        g_beforeMove = std::move(action);
        qzdba::CCatalogueKeeper::SetStepHook(BeforeMove);
    }
    ~KeeperHookScope()
    {
        qzdba::CCatalogueKeeper::SetStepHook(nullptr);
        g_beforeMove = nullptr;
    }
};

}  // namespace

// The restore, a login's clean-up of a copy a restore left and the check of
// a catalogue set aside each judge only once they hold the keeper's lock:
// while another holds it, each waits with the catalogue's folder as it was
// (no file moved, made or removed), and goes on once it is free.
TEST_F(KeptCatalogue, TheRestoreTheLoginsCleanUpAndTheSetAsideCheckWaitForTheKeeper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    const std::string lock = m_folder + "/Catalogue.lock";
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string aside = m_folder + "/UninstalledDB21.FDB";
    const struct
    {
        const char* what;
        std::function<void()> make, call, undo;
    } callers[] = {
        {"the restore", [] {}, [&] { EXPECT_EQ(Restore(good), 0) << ErrorText(); }, [] {}},
        {"a login's clean-up of a copy left beside the catalogue", [&] { fs::copy_file(Database(), copy); },
         [&] { EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"}) << ErrorText(); },
         [&] { fs::remove(copy); }},
        {"a login's check of a catalogue set aside", [&] { fs::copy_file(Database(), aside); },
         [&] { EXPECT_EQ(KeepSummary(), std::vector<std::string>{"40|1|40"}) << ErrorText(); },
         [&] { fs::remove(aside); }},
    };
    for (const auto& caller : callers)
    {
        SCOPED_TRACE(caller.what);
        m_map->Logout();
        caller.make();
        NewMap();
        {
            ServiceHostStandIn host;
            telu::test::HeldKeeperLock held(lock);
            ASSERT_TRUE(held.Held());
            const auto before = Entries(m_folder);
            std::atomic<bool> done{false};
            std::thread call([&] {
                caller.call();
                done = true;
            });
            EXPECT_TRUE(telu::test::WaitsForLock(lock, [&] { return done.load(); })) << "it went on without the lock";
            EXPECT_EQ(Entries(m_folder), before) << "it changed the folder before it had the lock";
            held.Release();
            call.join();
        }
        m_map->Logout();
        caller.undo();
    }
}

// The restore removes the copy it kept once the restored catalogue stands,
// by the copy judged then: a file put under the copy's name meanwhile is no
// copy of the restore's and stays.
TEST_F(KeptCatalogue, TheRestoreRemovesOnlyTheCopyItJudged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string good = FortyRowsBackup();
    const std::string copy = m_folder + "/TmpRest.fdb";
    bool swapped = false;
    {
        // At the keeper's last step, when both the restored catalogue and
        // the copy stand: the removal of the copy.
        KeeperHookScope hook([&](int) {
            if (swapped || !fs::exists(copy) || !fs::exists(Database()))
                return;
            std::ofstream(copy + ".other") << "another file";
            fs::rename(copy + ".other", copy);
            swapped = true;
        });
        EXPECT_EQ(Restore(good), 0) << ErrorText();
    }
    EXPECT_TRUE(swapped);
    ASSERT_TRUE(fs::exists(copy)) << "a file the restore never judged was removed";
    EXPECT_EQ(ReadFile(copy), "another file");
    fs::remove(copy);
}

// What another process puts at the catalogue's name while a restore's
// attempt runs (held open by it, or not).
std::string g_plantAt;
bool g_plantHeld = false;
int g_plantFd = -1;
void PlantAtCatalogue(int step)
{
    // After the server's job, before the attempt's file takes the name.
    if (step != 5 || g_plantAt.empty())
        return;
    WriteFile(g_plantAt, "another process's catalogue");
    if (g_plantHeld)
        g_plantFd = ::open(g_plantAt.c_str(), O_RDWR | O_CLOEXEC);
    g_plantAt.clear();
}

// The roll-back of a failed restore removes only what its own attempt put
// at the catalogue's name: a file another process made there first stays,
// held open or not, beside the copy of the old rows. The restore is over:
// no record, no move left for the next start, and one line names both.
TEST_F(KeptCatalogue, ARollBackLeavesAFileAnotherProcessMadeAtTheCataloguesName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string line = "failed and is rolled back: another process made " + Database();
    for (const bool held : {false, true})
    {
        SCOPED_TRACE(held ? "held open" : "not held open");
        const int lines = EventLines(line);
        g_plantHeld = held;
        g_plantAt = Database();
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            CDBAccessMap::SetRestoreStepHook(PlantAtCatalogue);
            EXPECT_LT(Restore(good), 0);
            CDBAccessMap::SetRestoreStepHook(nullptr);
        }
        if (g_plantFd >= 0)
            ::close(g_plantFd);
        g_plantFd = -1;
        ASSERT_TRUE(g_plantAt.empty()) << "the restore never came to its attempt";
        EXPECT_TRUE(ReadFile(Database()) == "another process's catalogue") << "the other process's file is gone";
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_FALSE(Present(m_folder + "/TmpRest.rec"));
        EXPECT_EQ(EventLines(line) - lines, 1) << ErrorText();
        EXPECT_EQ(MakingFilesIn(m_folder), std::vector<std::string>{});
        for (const std::string& name : {copy, Database()})
        {
            CWideString windows;
            ASSERT_EQ(platform::HostToWindowsPath(name, windows), 0u);
            EXPECT_EQ(platform::CancelPendingFileOperations(windows), std::vector<std::string>{}) << name;
        }
        // The copy holds the old rows: back under its name for the next case.
        ASSERT_TRUE(fs::exists(copy));
        fs::remove(Database());
        fs::rename(copy, Database());
        NewMap();
        EXPECT_EQ(KeepSummary(), std::vector<std::string>{"41|1|41"}) << ErrorText();
        m_map->Logout();
    }
}

// A catalogue made under the catalogue's name while a copy goes back is
// never replaced: the put-back stops, the copy stays, and a damaged
// catalogue moved aside for it stays kept, named in one line. The next
// judgement finds the new catalogue sound and uses it. So too when the
// damaged file judged is swapped for the new one before the put-back: the
// put-back acts on the file judged, never on the one found at its name.
TEST_F(KeptCatalogue, AFileMadeUnderTheNameWhileTheCopyGoesBackIsNeverReplaced)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))", u"INSERT INTO T_KEEP VALUES (1, 'one')"}),
              0)
        << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    fs::copy_file(Database(), copy);
    const std::string copyBytes = ReadFile(copy);
    NewMap();
    ASSERT_EQ(Run({u"INSERT INTO T_KEEP VALUES (2, 'two')"}), 0) << ErrorText();
    m_map->Logout();
    const std::string made = ReadFile(Database());
    const struct
    {
        const char* what;
        std::string bytes;  // empty: no catalogue
        int lastMove;       // the move that gives the copy the name (0: before the put-back)
    } cells[] = {{"missing", "", 1},
                 {"damaged", std::string(64 * 1024, '\x5a'), 2},
                 {"damaged, swapped after the judgement", std::string(64 * 1024, '\x5a'), 0}};
    const std::string swapped = m_folder + "/judged-damaged.fdb";
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.what);
        fs::remove(Database());
        fs::remove(m_folder + "/brenvo.1.fdb");
        if (!cell.bytes.empty())
            WriteFile(Database(), cell.bytes);
        const int stays = EventLines("stays kept as " + m_folder + "/brenvo.1.fdb");
        bool swappedOnce = false;
        NewMap();
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            KeeperHookScope hook([&](int move) {
                if (move != cell.lastMove || (move == 0 && std::exchange(swappedOnce, true)))
                    return;
                if (move == 0)
                    fs::rename(Database(), swapped);
                WriteFile(Database(), made);
                EXPECT_EQ(::chown(Database().c_str(), server.uid, server.gid), 0);
            });
            m_map->Login(0, nullptr, false);
            EXPECT_EQ(Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"2"})
                << ErrorText();
        }
        m_map->Logout();
        EXPECT_EQ(ReadFile(copy), copyBytes);
        if (cell.lastMove == 0)
        {
            EXPECT_TRUE(swappedOnce);
            EXPECT_FALSE(fs::exists(m_folder + "/brenvo.1.fdb")) << "the file found at the name was moved aside";
            EXPECT_EQ(ReadFile(swapped), cell.bytes);
            fs::remove(swapped);
        }
        else if (!cell.bytes.empty())
        {
            EXPECT_EQ(ReadFile(m_folder + "/brenvo.1.fdb"), cell.bytes);
            EXPECT_EQ(EventLines("stays kept as " + m_folder + "/brenvo.1.fdb"), stays + 1);
        }
    }
}

// While the catalogue is set aside and none stands under its name, a
// restore is refused with the line a login gives, and puts nothing in its
// place: not its own file, not a copy an earlier restore left.
TEST_F(KeptCatalogue, ARestoreWhileTheCatalogueIsSetAsideIsRefused)
{
    const std::string good = FortyRowsBackup();
    m_map->Logout();
    const std::string aside = m_folder + "/UninstalledDB21.FDB";
    const std::string copy = m_folder + "/TmpRest.fdb";
    fs::copy_file(Database(), copy);
    fs::rename(Database(), aside);
    const uint64_t asideInode = Inode(aside), copyInode = Inode(copy);
    NewMap();
    int32_t result = 0;
    {
        ServiceHostStandIn host;
        result = Restore(good);
    }
    EXPECT_EQ(result, qzdba::QZDB_E_INSTALL_NOT_REGISTERED) << ErrorText();
    EXPECT_NE(ErrorText().find("The catalogue " + Database() + " is set aside as " + aside +
                               " since the program was unregistered: telu -register brings it back"),
              std::string::npos)
        << ErrorText();
    EXPECT_FALSE(Present(Database()));
    EXPECT_EQ(Inode(aside), asideInode);
    EXPECT_EQ(Inode(copy), copyInode);
    fs::rename(aside, Database());
    fs::remove(copy);
}

// A map on another file of the catalogue's folder (a conversion's working
// file) never takes a restore's copy left there: the copy stays for the
// catalogue, and the file is made empty.
TEST_F(KeptCatalogue, AConversionsWorkingFileIsNeverFilledFromARestoresCopy)
{
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))", u"INSERT INTO T_KEEP VALUES (1, 'one')"}),
              0)
        << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    fs::copy_file(Database(), copy);
    const uint64_t copyInode = Inode(copy);
    const std::string working = m_folder + "/" + CWideString(qzdba::kConversionWorkingFileName).ToUtf8();
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(working, windows), 0u);
    auto* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, windows.GetString());
    map->AddRef();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(map->Login(0, nullptr, false), 0);
    }
    const int32_t read = qzdba::RunWithRetry(*map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        Rows(connection.GetDatabase(), u"SELECT COUNT(*) FROM T_KEEP");
        return 0;
    });
    map->ShutdownAllConnections();
    map->Release();
    EXPECT_LT(read, 0) << "the working file holds the copy's table";
    EXPECT_EQ(Inode(copy), copyInode);
    EXPECT_NE(Inode(working), copyInode);
    fs::remove(working);
    fs::remove(copy);
}

// A catalogue that another process still writes or copies in at the moment
// of a login is never taken for one cut short: it keeps its name, no
// put-back is tried, one line says why; once it is whole it is used.
TEST_F(KeptCatalogue, ACatalogueBeingWrittenIsNeverSetAsideAsCutShort)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))", u"INSERT INTO T_KEEP VALUES (1, 'one')",
                   u"INSERT INTO T_KEEP VALUES (2, 'two')"}),
              0)
        << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string whole = ReadFile(Database());
    fs::copy_file(Database(), copy);
    ASSERT_EQ(::chown(copy.c_str(), server.uid, server.gid), 0);
    // The first third is written; the writer still holds the file.
    WriteFile(Database(), whole.substr(0, whole.size() / 3));
    ASSERT_EQ(::chown(Database().c_str(), server.uid, server.gid), 0);
    pid_t writer = HoldLockInChild(Database(), [](int fd) { return fd >= 0; });
    ASSERT_GT(writer, 0);
    const std::map<std::string, uint64_t> before = Entries(m_folder);
    const std::string beingWritten = "it is being written or copied: it is judged again at the next login";
    const int said = EventLines(beingWritten), failed = EventLines("could not be put back");
    NewMap();
    {
        ServiceHostStandIn host;
        CappedTiming timing(10);
        TimingScope scope(&timing);
        m_map->Login(0, nullptr, false);
    }
    m_map->Logout();
    EXPECT_EQ(Entries(m_folder), before);
    EXPECT_EQ(EventLines(beingWritten), said + 1);
    EXPECT_EQ(EventLines("could not be put back"), failed);
    KillHolder(writer);
    // The rest arrives: the whole catalogue is used, the copy stays aside.
    WriteFile(Database(), whole);
    NewMap();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"2"})
            << ErrorText();
    }
    EXPECT_FALSE(Present(m_folder + "/brenvo.1.fdb"));
    EXPECT_TRUE(Present(copy));
    m_map->Logout();
    fs::remove(copy);
}

// A catalogue that grows while a login judges it, with no process holding
// it when it is looked at again (a copy that writes and closes by turns),
// is no damaged one either: it keeps its name, no put-back is tried, and
// one line says it is being written.
TEST_F(KeptCatalogue, ACatalogueThatGrowsWhileItIsJudgedIsNeverSetAside)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (3)"}), 0) << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string whole = ReadFile(Database());
    fs::copy_file(Database(), copy);
    ASSERT_EQ(::chown(copy.c_str(), server.uid, server.gid), 0);
    WriteFile(Database(), whole.substr(0, whole.size() / 3));
    ASSERT_EQ(::chown(Database().c_str(), server.uid, server.gid), 0);
    const std::map<std::string, uint64_t> before = Entries(m_folder);
    const std::string beingWritten = "it is being written or copied: it is judged again at the next login";
    const int said = EventLines(beingWritten), failed = EventLines("could not be put back");
    static std::string s_growing;
    static int s_grown;
    s_growing = Database();
    s_grown = 0;
    // Between the server's look and the check that the file is unchanged,
    // more of it arrives; the writer has closed it again.
    CDBAccessMap::SetRestoreStepHook([](int step) {
        if (step != 12)
            return;
        std::ofstream(s_growing, std::ios::binary | std::ios::app) << std::string(4096, 'x');
        ++s_grown;
    });
    NewMap();
    {
        ServiceHostStandIn host;
        CappedTiming timing(10);
        TimingScope scope(&timing);
        m_map->Login(0, nullptr, false);
    }
    CDBAccessMap::SetRestoreStepHook(nullptr);
    m_map->Logout();
    EXPECT_EQ(s_grown, 1);
    EXPECT_EQ(Entries(m_folder), before);
    EXPECT_EQ(fs::file_size(Database()), whole.size() / 3 + 4096);
    EXPECT_EQ(EventLines(beingWritten), said + 1);
    EXPECT_EQ(EventLines("could not be put back"), failed);
    // Whole again, it is used; the copy stays aside.
    WriteFile(Database(), whole);
    NewMap();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(Select(u"SELECT CAST(ID AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"3"}) << ErrorText();
    }
    EXPECT_TRUE(Present(copy));
    m_map->Logout();
    fs::remove(copy);
}

// A restore's copy goes back past another account's descriptor that holds
// only its name or the damaged catalogue's (nobody, O_PATH). A root process
// that reads the copy stops the put-back: the login's text and the event
// line name it by pid and account, and the database server, which does not
// hold it, runs on untouched. When the server holds the copy too, it is
// stopped for it and runs again once the put-back has failed.
TEST_F(KeptCatalogue, APutBackStopsOnlyForAHolderThatMayWriteTheCopyAndNamesIt)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!server.exists || !nobody)
        GTEST_SKIP() << "needs root, the account nobody and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER, NAME VARCHAR(20))", u"INSERT INTO T_KEEP VALUES (7, 'kept')"}),
              0)
        << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string saved = telu::test::MakeTempFolder("heldcopy") + "/kept.fdb";
    fs::copy_file(Database(), saved);
    const auto damagedBesideCopy = [&] {
        m_map->Logout();
        for (const auto& [name, inode] : Entries(m_folder))
            if (name != "brenvo.fdb" && fs::is_regular_file(m_folder + "/" + name))
                fs::remove(m_folder + "/" + name);
        WriteFile(Database(), std::string(64 * 1024, '\x5a'));
        fs::copy_file(saved, copy, fs::copy_options::overwrite_existing);
        for (const std::string& file : {Database(), copy})
        {
            ASSERT_EQ(::chown(file.c_str(), server.uid, server.gid), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
        }
    };
    const std::vector<std::string> kept{"kept"};

    ASSERT_NO_FATAL_FAILURE(damagedBesideCopy());
    {
        telu::test::HeldFile copyName(copy, O_PATH, nobody), catalogueName(Database(), O_PATH, nobody);
        ASSERT_GT(copyName.pid, 0);
        ASSERT_GT(catalogueName.pid, 0);
        NewMap();
        ServiceHostStandIn host;
        CappedTiming timing(10);
        TimingScope scope(&timing);
        EXPECT_EQ(Select(u"SELECT NAME FROM T_KEEP"), kept) << ErrorText();
        EXPECT_FALSE(Present(copy));
    }

    ASSERT_NO_FATAL_FAILURE(damagedBesideCopy());
    const std::vector<uint32_t> servers = ServerProcesses(SharedOwnInstance().Binary());
    ASSERT_FALSE(servers.empty());
    {
        telu::test::HeldFile reader(copy, O_RDONLY);
        ASSERT_GT(reader.pid, 0);
        const std::string named =
            "it is held open by process " + std::to_string(reader.pid) + " (account root (0), running ";
        const int lines = EventLines(named);
        NewMap();
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            EXPECT_LT(m_map->Login(0, nullptr, false), 0);
        }
        EXPECT_NE(ErrorText().find(named), std::string::npos) << ErrorText();
        EXPECT_EQ(EventLines(named), lines + 1);
        EXPECT_TRUE(Present(copy));
        EXPECT_EQ(ServerProcesses(SharedOwnInstance().Binary()), servers) << "the server was stopped";
    }
    NewMap();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(Select(u"SELECT NAME FROM T_KEEP"), kept) << ErrorText();
        EXPECT_FALSE(Present(copy));
    }

    // The server and a root reader both hold the copy: the server, among its
    // holders whatever the order of their pids, is stopped, and started again
    // when the reader keeps the copy from going back.
    ASSERT_NO_FATAL_FAILURE(damagedBesideCopy());
    {
        FBL::Database attached(m_map->GetGDS()->DatabaseFactory(m_map->GetConnectServer(), CWideString::FromUtf8(copy),
                                                                m_map->GetUser(), m_map->GetPasssword()));
        ASSERT_TRUE(attached);
        attached->Connect();
        telu::test::HeldFile reader(copy, O_RDONLY);
        ASSERT_GT(reader.pid, 0);
        const std::vector<uint32_t> before = ServerProcesses(SharedOwnInstance().Binary());
        NewMap();
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            EXPECT_LT(m_map->Login(0, nullptr, false), 0);
        }
        EXPECT_TRUE(Present(copy));
        const std::vector<uint32_t> after = ServerProcesses(SharedOwnInstance().Binary());
        EXPECT_FALSE(after.empty()) << "the server stopped for the put-back stays stopped";
        EXPECT_NE(after, before) << "the server that held the copy was not stopped: " << ErrorText();
        try
        {
            attached->Disconnect();
        }
        catch (const FBL::Exception&)
        {
            // Its server was stopped under it.
        }
    }
    NewMap();
    {
        ServiceHostStandIn host;
        EXPECT_EQ(Select(u"SELECT NAME FROM T_KEEP"), kept) << ErrorText();
    }
    fs::remove_all(fs::path(saved).parent_path());
}

// Behind a copy held open for good, on a machine of thousands of processes
// (each retry looks for the holder among them all), a login's put-back
// gives up within the wait bound and names the holder and its wait.
TEST_F(KeptCatalogue, APutBackBehindAHeldCopyAmongManyProcessesEndsWithinTheBound)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (!server.exists)
        GTEST_SKIP() << "needs the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (7)"}), 0) << ErrorText();
    m_map->Logout();
    const std::string copy = m_folder + "/TmpRest.fdb";
    fs::copy_file(Database(), copy);
    WriteFile(Database(), std::string(64 * 1024, '\x5a'));
    for (const std::string& file : {Database(), copy})
    {
        ASSERT_EQ(::chown(file.c_str(), server.uid, server.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    }
    // Enough that a hundred retries of a few looks each outlast the bound
    // many times over; few enough that the other test programs' looks,
    // running meanwhile, still read every process within theirs.
    telu::test::SleepingProcesses crowd(1000);
    ASSERT_GE(crowd.Started(), 800);
    telu::test::HeldFile reader(copy, O_RDONLY);
    ASSERT_GT(reader.pid, 0);
    // One look among them all, for a bound that tells the login's few looks
    // past the wait bound from a hundred retries of three looks each.
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::FindFileHolder(copy));
    const auto lookBefore = std::chrono::steady_clock::now() - begun;
    constexpr auto kBound = std::chrono::seconds(2);
    qzdba::CCatalogueKeeper::SetWaitBound(kBound);
    const std::shared_ptr<void> unbound(
        nullptr, [](void*) { qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0)); });
    NewMap();
    begun = std::chrono::steady_clock::now();
    {
        ServiceHostStandIn host;
        EXPECT_LT(m_map->Login(0, nullptr, false), 0);
    }
    const auto took = std::chrono::steady_clock::now() - begun;
    const std::string text = ErrorText();
    // The other test programs start crowds of their own meanwhile: the
    // bound's margin is taken from the slower of a look before and after.
    begun = std::chrono::steady_clock::now();
    platform::FindFileHolder(copy);
    const auto look = std::max(lookBefore, std::chrono::steady_clock::now() - begun);
    EXPECT_LT(took, kBound + 20 * look + std::chrono::seconds(10))
        << "one look took " << std::chrono::duration<double>(look).count() << " s: " << text;
    EXPECT_TRUE(Present(copy));
    // A walk has its own bound: on a machine busier than it can read in
    // time, the holder is one that cannot be seen, and the catalogue it
    // could not judge is left as it is. Either way the answer says so.
    if (text.find(" could not be read in time)") != std::string::npos)
    {
        EXPECT_NE(text.find("it is held open by a process that cannot be seen ("), std::string::npos) << text;
        return;
    }
    EXPECT_NE(text.find("it is held open by process " + std::to_string(reader.pid) + " (account root (0), running "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" s in all for the file to be let go"), std::string::npos) << text;
}

// The restore stops the server only when the server holds the catalogue.
// When the catalogue still cannot move aside (a root reader holds it too),
// the server stopped for it runs again, and the old rows stay in use.
TEST_F(KeptCatalogue, ARestoreThatStoppedTheServerAndStillCannotMoveTheCatalogueStartsItAgain)
{
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (5)"}), 0) << ErrorText();
    const std::string backup = MakeBackup("held.fbk");
    m_map->Logout();
    const uint64_t inode = Inode(Database());
    FBL::Database attached(m_map->GetGDS()->DatabaseFactory(m_map->GetConnectServer(),
                                                            CWideString::FromUtf8(Database()), m_map->GetUser(),
                                                            m_map->GetPasssword()));
    ASSERT_TRUE(attached);
    attached->Connect();
    {
        telu::test::HeldFile reader(Database(), O_RDONLY);
        ASSERT_GT(reader.pid, 0);
        const std::vector<uint32_t> before = ServerProcesses(SharedOwnInstance().Binary());
        ASSERT_FALSE(before.empty());
        // The refusal's event line names the holder, as the returned text
        // does.
        const std::string refused = "A restore of " + Database() +
                                    " was refused: the database could not be moved aside (it is held open by "
                                    "process " +
                                    std::to_string(reader.pid) + " (";
        const int said = EventLines(refused);
        int32_t result = 0;
        {
            ServiceHostStandIn host;
            CappedTiming timing(10);
            TimingScope scope(&timing);
            result = Restore(backup);
        }
        EXPECT_EQ(result, qzdba::QZDB_E_DATABASE_IN_USE) << ErrorText();
        EXPECT_EQ(EventLines(refused), said + 1);
        EXPECT_NE(ErrorText().find("it is held open by process " + std::to_string(reader.pid)), std::string::npos)
            << ErrorText();
        EXPECT_EQ(Inode(Database()), inode) << "the catalogue was moved";
        EXPECT_FALSE(fs::exists(m_folder + "/TmpRest.fdb"));
        const std::vector<uint32_t> after = ServerProcesses(SharedOwnInstance().Binary());
        EXPECT_FALSE(after.empty()) << "the server stopped for the move stays stopped";
        EXPECT_NE(after, before) << "the server that held the catalogue was not stopped: " << ErrorText();
    }
    try
    {
        attached->Disconnect();
    }
    catch (const FBL::Exception&)
    {
        // Its server was stopped under it.
    }
    NewMap();
    EXPECT_EQ(Select(u"SELECT CAST(ID AS VARCHAR(10)) FROM T_KEEP"), std::vector<std::string>{"5"}) << ErrorText();
}

// Each line that names a catalogue kept aside says what it holds: the media
// files it lists, read without moving it, holding it or dating it anew, or
// plainly why they cannot be read. The catalogue lists five files, the
// copies kept beside it three.
TEST_F(KeptCatalogue, EachKeptCatalogueIsNamedWithTheMediaFilesItHolds)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run(MediaFiles(1, 3)), 0) << ErrorText();
    m_map->Logout();
    const std::string saved = telu::test::MakeTempFolder("counted");
    fs::copy_file(Database(), saved + "/three.fdb");
    NewMap();
    ASSERT_EQ(Run(MediaFiles(4, 2)), 0) << ErrorText();
    const std::string good = MakeBackup("five.fbk");
    m_map->Logout();
    fs::copy_file(Database(), saved + "/five.fdb");
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string aside = m_folder + "/UninstalledDB21.FDB";
    const std::string numbered = m_folder + "/brenvo.1.fdb";
    const auto place = [&](const std::string& from, const std::string& to) {
        fs::copy_file(saved + "/" + from, to, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(to.c_str(), server.uid, server.gid), 0);
        ASSERT_EQ(::chmod(to.c_str(), 0660), 0);
    };
    const std::string garbage(64 * 1024, '\x5a');
    pid_t holder = -1;
    struct Cell
    {
        const char* what;
        std::function<void()> make, act;
        std::string line;                   // the event line's mark
        std::vector<std::string> described;  // what the line says of each kept file, in order
        std::string kept;                   // a file named, unchanged by the count ("": none)
    };
    const Cell cells[] = {
        {"a copy beside a sound catalogue", [&] { place("three.fdb", copy); },
         [&] { EXPECT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText(); }, "beside the catalogue in use",
         {copy + " (3 media files, "}, copy},
        {"a copy beside a catalogue another engine holds",
         [&] {
             place("three.fdb", copy);
             holder = HoldFileLock(Database());
             ASSERT_GT(holder, 0);
         },
         [&] {
             CappedTiming timing(10);
             TimingScope scope(&timing);
             m_map->Login(0, nullptr, false);
             KillHolder(holder);
         },
         "cannot be used now", {copy + " (3 media files, "}, copy},
        {"a damaged catalogue that gives way to the copy",
         [&] {
             place("three.fdb", copy);
             WriteFile(Database(), garbage);
             ASSERT_EQ(::chown(Database().c_str(), server.uid, server.gid), 0);
         },
         [&] { EXPECT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText(); }, "the file kept, ",
         {numbered + " (damaged, its rows cannot be read: "}, numbered},
        {"a stale copy a restore keeps", [&] { place("three.fdb", copy); },
         [&] { EXPECT_EQ(Restore(good), 0) << ErrorText(); }, "found the database an earlier restore kept",
         {m_folder + "/TmpRest.1.fdb (3 media files, "}, m_folder + "/TmpRest.1.fdb"},
        {"a catalogue beside the one set aside", [&] { place("three.fdb", aside); },
         [&] { EXPECT_EQ(m_map->Login(0, nullptr, false), 0) << ErrorText(); }, "may hold rows",
         {Database() + " (5 media files, ", aside + " (3 media files, "}, aside},
    };
    for (const Cell& cell : cells)
    {
        SCOPED_TRACE(cell.what);
        m_map->Logout();
        for (const auto& [name, inode] : Entries(m_folder))
            fs::remove(m_folder + "/" + name);
        place("five.fdb", Database());
        ASSERT_NO_FATAL_FAILURE(cell.make());
        const int before = EventLines(cell.line);
        NewMap();
        {
            ServiceHostStandIn host;
            cell.act();
        }
        m_map->Logout();
        ASSERT_EQ(EventLines(cell.line), before + 1) << LastEventLine(cell.line);
        const std::string line = LastEventLine(cell.line);
        size_t at = 0;
        for (const std::string& described : cell.described)
        {
            at = line.find(described, at);
            ASSERT_NE(at, std::string::npos) << "no \"" << described << "\" in: " << line;
        }
        // Every path of the line in one form: the host's.
        EXPECT_EQ(line.find('\\'), std::string::npos) << line;
        // The count left the file as it found it: its name, its date, no
        // process holding it.
        const struct stat counted = Stat(cell.kept);
        EXPECT_FALSE(platform::FindFileHolder(cell.kept));
        CWideString windows;
        ASSERT_EQ(platform::HostToWindowsPath(cell.kept, windows), 0u);
        qzdba::CCatalogueKeeper::Describe(windows, m_map);
        EXPECT_EQ(Stat(cell.kept).st_ino, counted.st_ino);
        EXPECT_EQ(Stat(cell.kept).st_mtim.tv_sec, counted.st_mtim.tv_sec);
        EXPECT_EQ(Stat(cell.kept).st_mtim.tv_nsec, counted.st_mtim.tv_nsec);
        EXPECT_FALSE(platform::FindFileHolder(cell.kept));
        // Nothing read for a line is left behind.
        for (const auto& entry : fs::directory_iterator(m_folder))
            EXPECT_NE(entry.path().extension(), ".count") << entry.path();
    }

    // Each start's list of numbered copies says what each holds.
    m_map->Logout();
    for (const auto& [name, inode] : Entries(m_folder))
        fs::remove(m_folder + "/" + name);
    place("five.fdb", Database());
    place("three.fdb", numbered);
    WriteFile(m_folder + "/brenvo.2.fdb", garbage);
    ASSERT_EQ(::chown((m_folder + "/brenvo.2.fdb").c_str(), server.uid, server.gid), 0);
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(Database(), windows), 0u);
    NewMap();
    const std::string list = qzdba::CCatalogueKeeper::NumberedCopies(windows, m_map).ToUtf8();
    const size_t first = list.find(numbered + " (3 media files, ");
    EXPECT_NE(first, std::string::npos) << list;
    EXPECT_NE(list.find(m_folder + "/brenvo.2.fdb (damaged, its rows cannot be read: ", first), std::string::npos)
        << list;
    const std::string lie = "2 numbered copies of the catalogue (brenvo.<n>.fdb) lie in " + m_folder + ", ";
    EXPECT_EQ(list.compare(0, lie.size(), lie), 0) << list;
    fs::remove(m_folder + "/brenvo.2.fdb");
    const std::string one = qzdba::CCatalogueKeeper::NumberedCopies(windows).ToUtf8();
    const std::string lies = "1 numbered copy of the catalogue (brenvo.<n>.fdb) lies in " + m_folder + ", ";
    EXPECT_EQ(one.compare(0, lies.size(), lies), 0) << one;
}

namespace {

// Set when a thread other than the keeper's holder is about to wait for the
// keeper's turn.
std::atomic<bool> g_otherWaitsForKeeper{false};
std::thread::id g_keeperHolder;
void OtherWaits(int step)
{
    if (step == 0 && std::this_thread::get_id() != g_keeperHolder)
        g_otherWaitsForKeeper = true;
}

}  // namespace

namespace
{

// The catalogue's folder as the program shares it with the server's account
// (root's, sticky, the account's group may make entries) while the object
// lives; its owner and mode come back after.
class FolderSharedWithServer
{
public:
    FolderSharedWithServer(const std::string& folder, gid_t group) : m_folder(folder)
    {
        m_saved = ::stat(folder.c_str(), &m_before) == 0;
        made = m_saved && ::chown(folder.c_str(), 0, group) == 0 && ::chmod(folder.c_str(), 01731) == 0;
    }
    ~FolderSharedWithServer()
    {
        if (!m_saved)
            return;
        ::chown(m_folder.c_str(), m_before.st_uid, m_before.st_gid);
        ::chmod(m_folder.c_str(), m_before.st_mode & 07777);
    }
    FolderSharedWithServer(const FolderSharedWithServer&) = delete;
    FolderSharedWithServer& operator=(const FolderSharedWithServer&) = delete;
    bool made = false;

private:
    std::string m_folder;
    struct stat m_before{};
    bool m_saved = false;
};

}  // namespace

// A fifo, a folder or a link the server's account made at the name of a
// restore's copy or of the catalogue set aside (it may make names in the
// catalogue's folder) is never opened: a root login ends at once, and one
// line names the entry and where it was moved, unopened.
TEST_F(KeptCatalogue, WhatStandsAtAKeptNameIsNamedAndNeverHoldsARootLogin)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (1)"}), 0) << ErrorText();
    const FolderSharedWithServer shared(m_folder, server.gid);
    ASSERT_TRUE(shared.made);
    const struct
    {
        const char* kind;
        fs::file_type type;
        int (*make)(const char* path);
    } kinds[] = {
        {"a fifo", fs::file_type::fifo, [](const char* p) { return ::mkfifo(p, 0644); }},
        {"a folder", fs::file_type::directory, [](const char* p) { return ::mkdir(p, 0755); }},
        {"a link", fs::file_type::symlink, [](const char* p) { return ::symlink("/etc/passwd", p); }},
    };
    for (const auto& kind : kinds)
    {
        for (const char* name : {"TmpRest.fdb", "UninstalledDB21.FDB"})
        {
            SCOPED_TRACE(std::string(kind.kind) + " at " + name);
            const std::string planted = m_folder + "/" + name;
            m_map->Logout();
            NewMap();
            ASSERT_EQ(telu::test::AsAccount(telu::test::Account{server.uid, server.gid, {}},
                                            [&] { return kind.make(planted.c_str()) == 0 ? 0 : 1; }),
                      0);
            const std::string named = std::string(kind.kind) + " of the account " + server.name + " (" +
                                      std::to_string(server.uid) + ") stood at " + planted +
                                      ": it was moved, unopened, to " + planted + ".planted-";
            const int told = EventLines(named);
            std::atomic<bool> done{false};
            std::vector<std::string> rows;
            std::thread login([&] {
                ServiceHostStandIn host;
                rows = Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP");
                done = true;
            });
            const bool ended = telu::test::WaitFor([&] { return done.load(); }, std::chrono::seconds(10));
            if (!ended)
            {
                // A reader held in open() goes on once a writer comes.
                const int writer = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                ADD_FAILURE() << "the login waits on " << kind.kind;
                login.join();
                if (writer >= 0)
                    ::close(writer);
            }
            else
                login.join();
            EXPECT_EQ(rows, std::vector<std::string>{"1"}) << ErrorText();
            EXPECT_EQ(EventLines(named) - told, 1);
            EXPECT_FALSE(Present(planted));
            std::error_code ignored;
            fs::remove_all(planted, ignored);
            for (const auto& entry : fs::directory_iterator(m_folder))
                if (entry.path().string().rfind(planted + ".planted-", 0) == 0)
                {
                    EXPECT_EQ(entry.symlink_status().type(), kind.type);
                    fs::remove(entry.path());
                }
        }
    }
}

namespace {

// What the server's account may put at the catalogue's name: a fifo, a
// socket, a folder, a link to `linkTarget` (the server would attach what it
// leads to), a device root made and gave it, and a folder that cannot be
// moved (`mounted` is bound on it; the caller unmounts it).
struct Plant
{
    const char* kind;
    mode_t type;
    std::function<int(const std::string&)> make;
    bool moves;
};

std::vector<Plant> PlantsOfTheServersAccount(const platform::ServerAccount& server, const std::string& linkTarget,
                                             const std::string& mounted)
{
    const auto asServer = [server](const std::function<int()>& make) {
        const telu::test::Account serverAccount{server.uid, server.gid, {}};
        return telu::test::AsAccount(serverAccount, [&] { return make() == 0 ? 0 : 1; });
    };
    return {
        {"a fifo", S_IFIFO, [=](const std::string& p) { return asServer([&] { return ::mkfifo(p.c_str(), 0666); }); },
         true},
        {"a socket", S_IFSOCK,
         [=](const std::string& p) {
             return asServer([&] {
                 // Bound by its name in the folder: a long temporary path
                 // outgrows a socket's address.
                 if (::chdir(fs::path(p).parent_path().c_str()) != 0)
                     return -1;
                 const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 std::snprintf(address.sun_path, sizeof address.sun_path, "%s", fs::path(p).filename().c_str());
                 const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
                 ::close(s);
                 return bound;
             });
         },
         true},
        {"a folder", S_IFDIR, [=](const std::string& p) { return asServer([&] { return ::mkdir(p.c_str(), 0777); }); },
         true},
        {"a link", S_IFLNK,
         [=](const std::string& p) { return asServer([&] { return ::symlink(linkTarget.c_str(), p.c_str()); }); },
         true},
        {"a device", S_IFCHR,
         [=](const std::string& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 ? ::chown(p.c_str(), server.uid, server.gid)
                                                                             : -1;
         },
         true},
        {"a folder", S_IFDIR,
         [=](const std::string& p) {
             // The folder seen at the name is the one mounted there.
             return ::mkdir(p.c_str(), 0755) == 0 && ::chown(mounted.c_str(), server.uid, server.gid) == 0
                        ? ::mount(mounted.c_str(), p.c_str(), nullptr, MS_BIND, nullptr)
                        : -1;
         },
         false},
    };
}

// Runs `login` on a thread of its own, a server's stand-in host and short
// retries around it. A login held in open() by what stands at `name` (a
// fifo) fails the test, and is let go: a writer comes.
void LoginNeverHeld(const std::function<void()>& login, const std::string& name, const char* kind)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        ServiceHostStandIn host;
        CappedTiming timing(10);
        TimingScope scope(&timing);
        login();
        done = true;
    });
    if (!telu::test::WaitFor([&] { return done.load(); }, std::chrono::seconds(60)))
    {
        const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ADD_FAILURE() << "the login waits on " << kind;
        thread.join();
        if (writer >= 0)
            ::close(writer);
    }
    else
        thread.join();
}

// The entry the keeper moved aside from `name`; empty when none.
std::string MovedAside(const std::string& name)
{
    for (const auto& entry : fs::directory_iterator(fs::path(name).parent_path()))
        if (entry.path().string().rfind(name + ".planted-", 0) == 0)
            return entry.path().string();
    return std::string();
}

}  // namespace

// With the catalogue missing and its copy kept as TmpRest.fdb, what the
// server's account put at the catalogue's name (a fifo, a socket, a folder,
// a link; a device root made and gave it) is never handed to the server:
// a root login moves it aside unopened, says so in one line naming its kind
// and owner, and the copy's rows come back. What cannot be moved (a folder
// something is mounted on) is named in a line, and the copy stays.
TEST_F(KeptCatalogue, WhatStandsAtTheCataloguesNameWhileItsCopyWaitsIsMovedAsideUnopened)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (1)"}), 0) << ErrorText();
    const FolderSharedWithServer shared(m_folder, server.gid);
    ASSERT_TRUE(shared.made);
    const std::string copy = m_folder + "/TmpRest.fdb";
    const std::string mounted = telu::test::MakeTempFolder("mountedhere");
    // A link to the copy itself: the server would attach the copy through
    // the catalogue's name.
    const std::vector<Plant> cells = PlantsOfTheServersAccount(server, copy, mounted);
    const std::string record = m_folder + "/TmpRest.rec";
    // With the record of the restore that kept the copy, and without one.
    for (const bool recorded : {false, true})
    for (const Plant& cell : cells)
    {
        SCOPED_TRACE(std::string(cell.kind) + (cell.moves ? "" : " that cannot be moved") +
                     (recorded ? ", with the restore's record" : ", without a record"));
        m_map->Logout();
        NewMap();
        // The put state: the catalogue missing, its copy kept beside.
        ASSERT_FALSE(Present(copy));
        fs::rename(Database(), copy);
        const uint64_t copyInode = Inode(copy);
        if (cell.make(Database()) != 0)
        {
            const int error = errno;
            fs::rename(copy, Database());
            if (cell.type == S_IFCHR)
            {
                std::printf("[  SKIPPED ] a device: it cannot be made here (%s)\n", std::strerror(error));
                continue;
            }
            FAIL() << "could not make " << cell.kind << ": " << std::strerror(error);
        }
        if (recorded)
            WriteFile(record, "restoring\ntelu=0\n");
        const std::string named = std::string(cell.kind) + " of the account " + server.name + " (" +
                                  std::to_string(server.uid) + ") stood at " + Database();
        const int told = EventLines(named);
        const int stays = EventLines(named + " and could not be moved aside (");
        std::vector<std::string> rows;
        LoginNeverHeld([&] { rows = Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP"); }, Database(),
                       cell.kind);
        const std::string aside = MovedAside(Database());
        struct stat st{};
        if (cell.moves)
        {
            EXPECT_EQ(rows, std::vector<std::string>{"1"}) << ErrorText();
            EXPECT_EQ(Inode(Database()), copyInode);
            EXPECT_FALSE(Present(copy));
            ASSERT_FALSE(aside.empty()) << "nothing was moved aside";
            EXPECT_EQ(::lstat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, cell.type);
            EXPECT_EQ(EventLines(named + ": it was moved, unopened, to " + aside), 1) << named;
            EXPECT_EQ(EventLines(named) - told, 1);
            EXPECT_FALSE(Present(record));
            m_map->Logout();
            fs::remove(aside);
        }
        else
        {
            EXPECT_NE(rows, std::vector<std::string>{"1"});
            EXPECT_TRUE(aside.empty()) << aside;
            EXPECT_EQ(Inode(copy), copyInode);
            EXPECT_EQ(EventLines(named + " and could not be moved aside (") - stays, 1) << named;
            EXPECT_EQ(EventLines(named) - told, 1);
            m_map->Logout();
            ::umount2(Database().c_str(), MNT_DETACH);
            fs::remove(Database());
            fs::rename(copy, Database());
            fs::remove(record);
        }
    }
}

// With no copy kept beside it, what the server's account put at the
// catalogue's name is never handed to the server either: a root login moves
// it aside unopened, says so in one line naming its kind and owner, and goes
// on as for a missing catalogue (a new one is made; the rows under another
// name, which a link there leads to, are left as they are). What cannot be
// moved is named in a line, and nothing is opened. With the catalogue set
// aside beside it, the login is refused as for a missing catalogue.
TEST_F(KeptCatalogue, WhatStandsAtTheCataloguesNameWithNoCopyBesideItIsMovedAsideUnopened)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (1)"}), 0) << ErrorText();
    const FolderSharedWithServer shared(m_folder, server.gid);
    ASSERT_TRUE(shared.made);
    // The rows, out of the catalogue's way while each cell runs.
    const std::string away = m_folder + "/away.fdb";
    const std::string mounted = telu::test::MakeTempFolder("mountedhere");
    const std::u16string query =
        u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_KEEP'";
    for (const Plant& cell : PlantsOfTheServersAccount(server, away, mounted))
    {
        SCOPED_TRACE(std::string(cell.kind) + (cell.moves ? "" : " that cannot be moved"));
        m_map->Logout();
        NewMap();
        fs::rename(Database(), away);
        const uint64_t rows = Inode(away);
        if (cell.make(Database()) != 0)
        {
            const int error = errno;
            fs::rename(away, Database());
            if (cell.type == S_IFCHR)
            {
                std::printf("[  SKIPPED ] a device: it cannot be made here (%s)\n", std::strerror(error));
                continue;
            }
            FAIL() << "could not make " << cell.kind << ": " << std::strerror(error);
        }
        const std::string named = std::string(cell.kind) + " of the account " + server.name + " (" +
                                  std::to_string(server.uid) + ") stood at " + Database();
        const int told = EventLines(named);
        std::vector<std::string> found;
        LoginNeverHeld([&] { found = Select(query); }, Database(), cell.kind);
        const std::string aside = MovedAside(Database());
        EXPECT_EQ(Inode(away), rows);
        EXPECT_EQ(EventLines(named) - told, 1);
        if (cell.moves)
        {
            // A new catalogue, without the rows' table.
            EXPECT_EQ(found, std::vector<std::string>{"0"}) << ErrorText();
            struct stat st{};
            EXPECT_EQ(::lstat(Database().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            ASSERT_FALSE(aside.empty()) << "nothing was moved aside";
            EXPECT_EQ(::lstat(aside.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, cell.type);
            EXPECT_EQ(EventLines("No catalogue stood at its name: " + named + ": it was moved, unopened, to " + aside +
                                 "; the login goes on as for a missing catalogue"),
                      1);
            m_map->Logout();
            fs::remove(aside);
        }
        else
        {
            EXPECT_EQ(found.size(), 1u);
            EXPECT_EQ(found.empty() ? std::string() : found[0].substr(0, 8), "<failed ") << found[0];
            EXPECT_TRUE(aside.empty()) << aside;
            EXPECT_EQ(EventLines("No catalogue stands at its name: " + named + " and could not be moved aside ("), 1);
            m_map->Logout();
            ::umount2(Database().c_str(), MNT_DETACH);
            fs::remove(Database());
        }
        fs::rename(away, Database());
    }

    // The catalogue set aside: a fifo at its name goes, and the login is
    // refused as without a catalogue, the rows set aside left as they are.
    m_map->Logout();
    NewMap();
    const std::string setAside = m_folder + "/UninstalledDB21.FDB";
    fs::rename(Database(), setAside);
    const uint64_t rows = Inode(setAside);
    ASSERT_EQ(PlantsOfTheServersAccount(server, away, mounted)[0].make(Database()), 0);
    std::vector<std::string> found;
    std::string error;
    LoginNeverHeld(
        [&] {
            found = Select(query);
            error = ErrorText();
        },
        Database(), "a fifo");
    EXPECT_NE(found, std::vector<std::string>{"0"});
    EXPECT_NE(error.find("is set aside as " + setAside), std::string::npos) << error;
    EXPECT_FALSE(Present(Database()));
    EXPECT_EQ(Inode(setAside), rows);
    const std::string aside = MovedAside(Database());
    EXPECT_FALSE(aside.empty());
    m_map->Logout();
    fs::remove(aside);
    fs::rename(setAside, Database());
}

// A login and a query that need no keeper (nothing set aside, nothing a
// restore left) go through while another thread of the process holds the
// keeper, or another process its lock: they wait for neither. Waiting,
// they would end only when the keeper's wait bound (made long here) ran
// out; the holder lets go at the deadline, so the test ends either way.
TEST_F(KeptCatalogue, AConnectThatNeedsNoKeeperNeverWaitsForItsHolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    ASSERT_EQ(Run({u"RECREATE TABLE T_KEEP (ID INTEGER)", u"INSERT INTO T_KEEP VALUES (1)"}), 0) << ErrorText();
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(Database(), windows), 0u);
    qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::seconds(120));
    for (const bool otherProcess : {false, true})
    {
        SCOPED_TRACE(otherProcess ? "another process holds the keeper's lock" : "another thread holds the keeper");
        m_map->Logout();
        NewMap();
        std::atomic<bool> held{false}, connected{false};
        std::optional<telu::test::HeldKeeperLock> lock;
        std::thread holder;
        if (otherProcess)
        {
            lock.emplace(m_folder + "/Catalogue.lock");
            held = lock->Held();
        }
        else
            holder = std::thread([&] {
                qzdba::CCatalogueKeeper keeper(windows);
                held = keeper.Held();
                telu::test::WaitFor([&] { return connected.load(); }, std::chrono::seconds(20));
            });
        EXPECT_TRUE(telu::test::WaitFor([&] { return held.load(); }));
        std::vector<std::string> rows;
        std::thread connect([&] {
            ServiceHostStandIn host;
            rows = Select(u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_KEEP");
            connected = true;
        });
        EXPECT_TRUE(telu::test::WaitFor([&] { return connected.load(); }, std::chrono::seconds(20)))
            << "the connect waits for the keeper's holder";
        if (lock)
            lock->Release();
        if (holder.joinable())
            holder.join();
        connect.join();
        EXPECT_EQ(rows, std::vector<std::string>{"1"}) << ErrorText();
    }
    qzdba::CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0));
}

// A thread that holds the catalogue's keeper and then needs the map's own
// lock (a command that logs the map out before it renames) while another
// thread of the process connects, and the connect's check of a catalogue
// set aside needs the keeper, or repairs a missing catalogue, which the
// repair's recovery makes under the keeper: neither holds the map's lock
// while it waits for the keeper, so both end. A deadlock would hang both
// threads for good: past the deadline the test says so and ends the process.
TEST_F(KeptCatalogue, AConnectWaitingForTheKeeperNeverHoldsTheMapItsHolderNeeds)
{
    const std::string aside = m_folder + "/UninstalledDB21.FDB";
    const struct
    {
        const char* what;
        std::function<void()> make;
        std::function<int32_t()> call;
    } callers[] = {
        {"a connect beside a catalogue set aside", [&] { fs::copy_file(Database(), aside); },
         [&] { return m_map->Login(0, nullptr, false); }},
        {"a repair of a missing catalogue", [&] { fs::remove(Database()); }, [&] { return m_map->RepairDatabase(); }},
    };
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(Database(), windows), 0u);
    for (const auto& caller : callers)
    {
        SCOPED_TRACE(caller.what);
        m_map->Logout();
        caller.make();
        NewMap();
        g_otherWaitsForKeeper = false;
        std::atomic<bool> held{false}, loggedOut{false}, connected{false};
        std::atomic<int32_t> login{1};
        std::thread holder([&] {
            g_keeperHolder = std::this_thread::get_id();
            qzdba::CCatalogueKeeper keeper(windows);
            held = true;
            telu::test::WaitFor([] { return g_otherWaitsForKeeper.load(); }, std::chrono::seconds(60));
            m_map->Logout();
            loggedOut = true;
        });
        qzdba::CCatalogueKeeper::SetStepHook(OtherWaits);
        ASSERT_TRUE(telu::test::WaitFor([&] { return held.load(); }));
        std::thread connect([&] {
            ServiceHostStandIn host;
            login = caller.call();
            connected = true;
        });
        const bool ended =
            telu::test::WaitFor([&] { return loggedOut.load() && connected.load(); }, std::chrono::seconds(60));
        qzdba::CCatalogueKeeper::SetStepHook(nullptr);
        if (!ended)
        {
            ADD_FAILURE() << "deadlock: the keeper's holder waits for the map's lock, which the other thread holds "
                             "while it waits for the keeper";
            std::fflush(stdout);
            std::_Exit(1);
        }
        holder.join();
        connect.join();
        EXPECT_TRUE(g_otherWaitsForKeeper.load());
        EXPECT_EQ(login.load(), 0) << ErrorText();
        fs::remove(aside);
    }
}

// A process killed while it read a kept catalogue's rows left its private
// copy in the catalogue's folder: the next keeper removes it, in one line.
// A copy whose maker still runs stays (this process's, another's), and so
// do a link named as a left copy and the file it leads to.
TEST_F(KeptCatalogue, ACopyLeftByAKilledCountIsRemovedByTheNextKeeper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    m_map->Logout();
    // Each child makes its copy as a count does, tells the name, and ends
    // (or waits to be killed) without removing it.
    const auto copyInChild = [&](bool stays, pid_t& child) {
        int told[2];
        if (::pipe(told) != 0)
            return std::string();
        child = ::fork();
        if (child == 0)
        {
            const std::string name = platform::PrivateCopyName(Database());
            if (platform::CopyToNewFile(Database(), name))
            {
                ssize_t ignored = ::write(told[1], name.data(), name.size());
                (void)ignored;
            }
            ::close(told[1]);
            if (stays)
                ::pause();
            ::_exit(0);
        }
        ::close(told[1]);
        std::string name;
        char buffer[512];
        for (ssize_t got = 0; (got = ::read(told[0], buffer, sizeof(buffer))) > 0;)
            name.append(buffer, static_cast<size_t>(got));
        ::close(told[0]);
        if (!stays)
            ::waitpid(child, nullptr, 0);
        return name;
    };
    pid_t ended = -1, running = -1;
    const std::string endedCopy = copyInChild(false, ended);
    const std::string runningCopy = copyInChild(true, running);
    // The running maker ends with the test whatever fails.
    struct EndChild
    {
        pid_t& pid;
        ~EndChild()
        {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                ::waitpid(pid, nullptr, 0);
        }
    } endRunning{running};
    ASSERT_TRUE(fs::exists(endedCopy)) << endedCopy;
    ASSERT_TRUE(fs::exists(runningCopy)) << runningCopy;
    const std::string ownCopy = platform::PrivateCopyName(Database());
    ASSERT_TRUE(platform::CopyToNewFile(Database(), ownCopy));
    // An earlier process with this one's id.
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const std::string earlierCopy = Database() + "." + std::to_string(self) + "-" +
                                    std::to_string(platform::LiveProcessStartTime(self) + 1) + ".1.count";
    ASSERT_TRUE(platform::CopyToNewFile(Database(), earlierCopy));
    const std::string outside = telu::test::MakeTempFolder("countlink") + "/kept";
    WriteFile(outside, "not a copy");
    const std::string link = Database() + "." + std::to_string(ended) + "-1.9.count";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

    const std::string said = "Removed the copies that processes which ended while they read a kept catalogue's rows";
    const int before = EventLines(said);
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(Database(), windows), 0u);
    {
        qzdba::CCatalogueKeeper keeper(windows);
        ASSERT_TRUE(keeper.Held());
    }
    EXPECT_FALSE(fs::exists(endedCopy));
    EXPECT_FALSE(fs::exists(earlierCopy));
    EXPECT_TRUE(fs::exists(runningCopy));
    EXPECT_TRUE(fs::exists(ownCopy));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(outside), "not a copy");
    ASSERT_EQ(EventLines(said), before + 1);
    const std::string line = LastEventLine(said);
    EXPECT_NE(line.find(" " + endedCopy), std::string::npos) << line;
    EXPECT_NE(line.find(" " + earlierCopy), std::string::npos) << line;
    EXPECT_EQ(line.find(runningCopy), std::string::npos) << line;

    // Its maker killed, the other copy goes at the next keeper's turn too.
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    running = -1;
    {
        qzdba::CCatalogueKeeper keeper(windows);
    }
    EXPECT_FALSE(fs::exists(runningCopy));
    EXPECT_TRUE(fs::exists(ownCopy));
    fs::remove(ownCopy);
    fs::remove(link);
}
