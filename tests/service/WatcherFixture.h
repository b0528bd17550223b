#pragma once
// What the watcher's tests share: a logged-in access map on the test
// program's server, real folders under the test's own temporary folder with
// their Windows paths, the catalogue's rows below a folder, and a listener
// that counts the "files changed" database events.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Exception.h"
#include "platform/Diagnostics.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "service/ScanningUnit.h"
#include "service/WatchDirs.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/qzdba/InstanceRegistry.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/support/Sanitized.h"

namespace watchertest {

// Holds a thread of the code under test at a test hook until the test lets
// it go (bounded, to catch a hang). Shared with the hook, which may still
// run after the test.
class HookGate
{
public:
    // Ready to hold again; `path` is what At() answers for.
    void Arm(std::string path = {})
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_path = std::move(path);
        m_held = false;
        m_released = false;
    }
    // Whether the hook, called for `path`, is to hold.
    bool At(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return !m_released && path == m_path;
    }
    // Called by the hook: holds its thread until released.
    void Hold()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait_for(guard, std::chrono::seconds(120), [&] { return m_released; });
    }
    bool WaitHeld(std::chrono::seconds bound)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, bound, [&] { return m_held; });
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_path;
    bool m_held = false;
    bool m_released = false;
};

// Lets the gate go and takes its hook away when the test ends, however it
// ends.
struct GateHook
{
    std::shared_ptr<HookGate> gate;
    std::function<void()> unset;
    ~GateHook()
    {
        gate->Release();
        unset();
    }
};

using telu::test::kSanitized;

// The Windows form of a host path on the default drive map (C: is /).
inline std::u16string Win(const std::string& hostPath)
{
    std::string path = "C:" + hostPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return CWideString::FromUtf8(path).ToU16String();
}

inline CWideString WinText(const std::string& hostPath)
{
    return CWideString(Win(hostPath).c_str());
}

// Writes a file (making its folders); with `seconds` >= 0 its last-write
// time is set to that many seconds after 1970.
inline void WriteFile(const std::string& path, const std::string& content = "data", int64_t seconds = -1)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (seconds >= 0)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

inline void SetTime(const std::string& path, int64_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The file's last-write time as the catalogue stores it.
inline uint64_t DiskTime(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return platform::FileTimeFromTimespec(st.st_mtim);
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lines of the service's event log that hold every one of the texts.
inline int EventLines(const std::vector<std::string>& texts)
{
    std::ifstream in(platform::EventLogPath(u"Telu"));
    int count = 0;
    for (std::string line; std::getline(in, line);)
    {
        bool all = true;
        for (const std::string& text : texts)
            all = all && line.find(text) != std::string::npos;
        count += all ? 1 : 0;
    }
    return count;
}

inline bool WaitIdle(const telu::CScanningUnit& unit, std::chrono::milliseconds limit = std::chrono::seconds(120))
{
    return WaitUntil([&] { return unit.Idle(); }, limit);
}

// One catalogue row of a file.
struct Row
{
    int64_t id = 0;
    uint64_t time = 0;
    int32_t flags = 0;
    int64_t version = 0;  // the record's transaction: changes with every write
    bool operator==(const Row&) const = default;
};

// Counts one database event on the calling thread's connection.
class EventCounter : public FBL::EventInterface
{
public:
    EventCounter(FBL::IDatabase* db, const char16_t* name) : m_db(db)
    {
        m_db->DefineEvent(CWideString(name), this);
        m_db->DispatchEvents();
        m_count = 0;
    }
    ~EventCounter() override { m_db->RemoveEventHandler(this); }
    void HandleEvent(FBL::IDatabase*, const CWideString&, int count) override { m_count += count; }
    // Dispatches until `expected` events came (or the deadline passed).
    int CountUntil(int expected)
    {
        WaitUntil([&] {
            m_db->DispatchEvents();
            return m_count >= expected;
        }, std::chrono::seconds(20));
        return m_count;
    }
    int Count()
    {
        m_db->DispatchEvents();
        return m_count;
    }

private:
    FBL::IDatabase* m_db;
    int m_count = 0;
};

// Diagnostics lines while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        m_previous = platform::SetDiagnosticSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { platform::SetDiagnosticSink(m_previous); }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    int CountContaining(const std::string& text)
    {
        int n = 0;
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    platform::DiagnosticSink m_previous;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A suite with one logged-in map and a fresh folder per test.
class CatalogueTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qzdbatest::RegisterInstance();
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        const int32_t status = s_map->Login(0, nullptr, false);
        if (status < 0)
        {
            CWideString error;
            s_map->GetLastErrorText(error);
            ADD_FAILURE() << "login: " << status << " " << error.ToUtf8();
        }
        SetExtension(u"mp3", true);
        SetExtension(u"wav", true);
        SetExtension(u"txt", false);
    }
    static void TearDownTestSuite()
    {
        s_map->Logout();
        qzdba::CDBAccessMap::LogoutGlobalMap();
        s_map->Release();
        s_map = nullptr;
    }
    void SetUp() override { folder = telu::test::MakeTempFolder("watch"); }

    static void SetExtension(const char16_t* name, bool watched)
    {
        qzdba::IQZDBExtension* extension = nullptr;
        ASSERT_GE(s_map->GetExtension(&extension, name), 0);
        ASSERT_NE(extension, nullptr);
        int32_t flags = 0;
        extension->GetExtensionFlags(&flags);
        extension->SetExtensionFlags(watched ? (flags | 1) : (flags & ~1));
        EXPECT_GE(extension->Commit(), 0);
        extension->Release();
    }

    static FBL::IDatabase* Db()
    {
        qzdba::CErrorStatus status;
        qzdba::CDBAccess* connection = s_map->GetDBAccessPtr(status);
        return connection != nullptr ? connection->GetDatabase() : nullptr;
    }

    // A query's rows; an engine error fails the test with its text.
    static std::vector<std::string> Query(const std::u16string& sql)
    {
        try
        {
            return qzdbatest::Rows(Db(), sql);
        }
        catch (const FBL::Exception& e)
        {
            ADD_FAILURE() << e;
            return {};
        }
    }
    static std::string QuerySingle(const std::u16string& sql)
    {
        const std::vector<std::string> rows = Query(sql);
        return rows.empty() ? std::string("<none>") : rows.front();
    }

    // The rows of the files below a host folder, by their path relative to
    // it (with '/').
    static std::map<std::string, Row> RowsBelow(const std::string& hostFolder)
    {
        const std::string directory = DirectoryText(hostFolder);
        const std::string quoted = Quoted(directory);
        const std::u16string sql = CWideString::FromUtf8(
            "SELECT D.C_Directory || N.C_Filename, CAST(F.C_FileID AS VARCHAR(20)), CAST(F.C_LastWriteTime AS VARCHAR(30)), "
            "CAST(F.C_FileFlags AS VARCHAR(20)), CAST(F.RDB$RECORD_VERSION AS VARCHAR(20)) FROM T_Files F "
            "JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID JOIN T_Directory D ON "
            "D.C_DirectoryID=F.C_RefDirectoryID WHERE D.C_Directory STARTING WITH '" + quoted + "'").ToU16String();
        std::map<std::string, Row> rows;
        for (const std::string& line : Query(sql))
        {
            std::vector<std::string> cells;
            size_t start = 0;
            for (size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', start))
            {
                cells.push_back(line.substr(start, bar - start));
                start = bar + 1;
            }
            cells.push_back(line.substr(start));
            std::string relative = cells[0].substr(directory.size());
            for (char& c : relative)
                c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            Row row;
            row.id = std::stoll(cells[1]);
            row.time = cells[2] == "<null>" ? 0 : std::stoull(cells[2]);
            row.flags = cells[3] == "<null>" ? 0 : std::stoi(cells[3]);
            row.version = std::stoll(cells[4]);
            EXPECT_TRUE(rows.emplace(relative, row).second) << "duplicate row " << relative;
        }
        return rows;
    }

    // Every regular file of a watched extension below a host folder, by its
    // relative path, with its time; symbolic links are left out.
    static std::map<std::string, uint64_t> FilesBelow(const std::string& hostFolder,
                                                      const std::vector<std::string>& extensions = {".mp3", ".wav"})
    {
        std::map<std::string, uint64_t> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(hostFolder))
        {
            // The watcher takes in no symbolic link (and the walk enters none).
            if (entry.is_symlink() || !entry.is_regular_file())
                continue;
            std::string extension = entry.path().extension().string();
            for (char& c : extension)
                c = static_cast<char>(std::tolower(c));
            if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end())
                continue;
            std::string relative = std::filesystem::relative(entry.path(), hostFolder).string();
            for (char& c : relative)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            files[relative] = DiskTime(entry.path().string());
        }
        return files;
    }
    static std::map<std::string, uint64_t> TimesOf(const std::map<std::string, Row>& rows)
    {
        std::map<std::string, uint64_t> times;
        for (const auto& [path, row] : rows)
            times[path] = row.time;
        return times;
    }

    // Marks a host folder as a watched root (or no longer); the test's
    // tear-down unmarks what it marked.
    // A host folder as the catalogue's folder rows spell it (without the
    // drive, with a trailing backslash), and a text quoted for SQL.
    static std::string DirectoryText(const std::string& hostFolder)
    {
        std::string directory = CWideString(Win(hostFolder).c_str()).ToUtf8().substr(2);
        if (directory.back() != '\\')
            directory += '\\';
        return directory;
    }
    static std::string Quoted(const std::string& text)
    {
        std::string quoted;
        for (char c : text)
        {
            quoted += c;
            if (c == '\'')
                quoted += '\'';
        }
        return quoted;
    }

    // Clears the watched flag of every folder row strictly below a host
    // folder, in one statement.
    static void ClearWatchedBelow(const std::string& hostFolder)
    {
        const std::string below = Quoted(DirectoryText(hostFolder));
        qzdbatest::Exec(Db(), {CWideString::FromUtf8("UPDATE T_Directory SET C_DirectoryFlags = "
                                                     "BIN_AND(C_DirectoryFlags, -65537) WHERE C_Directory STARTING "
                                                     "WITH '" + below + "' AND C_Directory <> '" + below + "'")
                                   .ToU16String()});
    }

    // Flags sibling folders watched, as SetWatched does, many at once: the
    // first through SetWatched (which makes its row and its parent's), the
    // others' rows made as copies of its row, a few hundred per statement;
    // then every folder row of their parent is flagged.
    // One by one, a thousand would cost a test most of its time.
    void SetWatchedSiblings(const std::vector<std::string>& hostFolders)
    {
        SetWatched(hostFolders.front(), true);
        const std::string first = Quoted(DirectoryText(hostFolders.front()));
        std::vector<std::u16string> blocks;
        for (size_t at = 1; at < hostFolders.size(); at += 200)
        {
            std::string sql = "EXECUTE BLOCK AS DECLARE p INT; DECLARE v INT; DECLARE t INT; DECLARE f INT; BEGIN "
                              "SELECT FIRST 1 C_RefParentDirID, C_RefVolumeID, C_DirectoryType, C_DirectoryFlags FROM "
                              "T_Directory WHERE C_Directory = '" + first + "' INTO :p, :v, :t, :f; ";
            for (size_t i = at; i < std::min(at + 200, hostFolders.size()); ++i)
                sql += "INSERT INTO T_Directory (C_Directory, C_RefVolumeID, C_DirectoryType, C_DirectoryID, "
                       "C_DirectoryFlags, C_RefParentDirID) VALUES ('" + Quoted(DirectoryText(hostFolders[i])) +
                       "', :v, :t, GEN_ID(G_DirectoryID, 1), :f, :p); ";
            blocks.push_back(CWideString::FromUtf8(sql + "END").ToU16String());
        }
        // The catalogue's insert trigger sets a new row's flags from its
        // parent's: the flag is set afterwards, on the rows of the parent's
        // folders.
        blocks.push_back(CWideString::FromUtf8("UPDATE T_Directory SET C_DirectoryFlags = BIN_OR(C_DirectoryFlags, "
                                               "65536) WHERE C_RefParentDirID = (SELECT FIRST 1 C_RefParentDirID FROM "
                                               "T_Directory WHERE C_Directory = '" + first + "')")
                             .ToU16String());
        qzdbatest::Exec(Db(), blocks);
    }

    void SetWatched(const std::string& hostFolder, bool watched)
    {
        qzdba::IQZDBDirectory* directory = nullptr;
        std::string path = hostFolder;
        if (path.back() != '/')
            path += '/';
        ASSERT_GE(qzdba::IQZDBDirectory::ConstructLocalDir(&directory, WinText(path).GetString()), 0);
        ASSERT_NE(directory, nullptr);
        if (watched)
            directory->SetFlags(0x10000);
        else
            directory->ClearFlags(0x10000);
        EXPECT_GE(directory->Commit(), 0);
        directory->Release();
        if (watched)
            m_watched.push_back(path);
    }
    void TearDown() override
    {
        for (const std::string& path : m_watched)
            if (std::filesystem::exists(path))
                SetWatched(path, false);
        m_watched.clear();
    }

    static inline qzdba::CDBAccessMap* s_map = nullptr;
    std::string folder;

private:
    std::vector<std::string> m_watched;
};

// A suite that runs one watcher unit at a time on the suite's login, with
// the change delay shortened; the tear-down stops it.
class RunningUnitTest : public CatalogueTest
{
protected:
    void TearDown() override
    {
        StopUnit();
        CatalogueTest::TearDown();
    }
    // A unit that watched and scanned the flagged folders and is idle.
    void StartUnit()
    {
        unit = std::make_unique<telu::CWatchDirsUnit>(s_map);
        unit->SetChangeDelayMs(200);
        unit->StartWatching();
        ASSERT_TRUE(WaitIdle(*unit));
    }
    void StopUnit()
    {
        if (unit)
            unit->Stop();
        unit.reset();
    }

    std::unique_ptr<telu::CWatchDirsUnit> unit;
};

// A suite with a state root, a server instance and a registration of its
// own, and the test's own login to that catalogue: the real program serves
// it. Derived suites call these from their SetUpTestSuite/TearDownTestSuite.
class RegisteredProgramTest : public CatalogueTest
{
protected:
    static void SetUpRegistered(const std::string& prefix)
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder(prefix);
        ::setenv("TELU_ROOT", root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        ASSERT_GE(s_map->Login(0, nullptr, false), 0);
        SetExtension(u"mp3", true);
    }
    static void TearDownRegistered()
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

}  // namespace watchertest
