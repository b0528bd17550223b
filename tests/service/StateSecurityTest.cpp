// A registered state root as another local account finds it: the service
// runs as root, so no other account may steer it, read its secrets or
// redirect its writes. The modes of everything under the root, the attacks
// of an unprivileged account (`nobody`), what a member of the Local group
// still does (log in through the library, write its own trace), and the
// rights helpers of the program that open folders to Local.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "system/Security.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/Security.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/Credentials.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/Sanitized.h"

using namespace telutest;
using platform::RegRoot;

namespace {

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

struct stat Stat(const std::string& path)
{
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st;
}

std::string WindowsOf(const std::string& hostPath)
{
    CWideString windows;
    platform::HostToWindowsPath(hostPath, windows);
    return windows.ToUtf8();
}

std::string HostOf(const CWideString& windowsPath)
{
    platform::HostPath host;
    platform::ResolveWindowsPath(windowsPath, host);
    std::string path = host.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Owner, group, mode and a default ACL of every folder below `root` (the
// root itself left out), by its path below the root.
std::map<std::string, std::string> FolderModes(const std::string& root)
{
    std::map<std::string, std::string> folders;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it)
    {
        const struct stat st = Stat(it->path().string());
        if (!S_ISDIR(st.st_mode))
            continue;
        const bool acl = ::getxattr(it->path().c_str(), "system.posix_acl_default", nullptr, 0) > 0;
        folders[it->path().string().substr(root.size())] = ModeText(st.st_mode) + " " + std::to_string(st.st_uid) +
                                                           ":" + std::to_string(st.st_gid) +
                                                           (acl ? " default ACL" : "");
    }
    return folders;
}

// A fresh state root of the suite's own, registered by the real program,
// with a Local group of the test's own, which the registration makes; the state root's parents are opened
// for the suite as /var/lib is, so other accounts reach what they may.
class StateSecurity : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Registration makes the group.
        s_group = new telu::test::TestLocalGroup(false);
        if (!s_group->skip.empty())
            return;
        s_savedRoot = std::getenv("TELU_ROOT");
        s_root = telu::test::MakeTempFolder("security");
        ::chmod(s_savedRoot.c_str(), 0755);
        ::chmod(s_root.c_str(), 0755);
        ::setenv("TELU_ROOT", s_root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        // Registered with umask 0, as a root shell may be: what the program
        // makes is closed by the modes it gives, never by the umask.
        const mode_t mask = ::umask(0);
        const telu::test::ProgramResult result = RunTelu({"-register"});
        ::umask(mask);
        s_registered = result.exitCode == 0;
        s_registerOutput = result.output;
        s_freshFolders = FolderModes(s_root);
        if (const std::optional<gid_t> made = platform::LocalGroupId())
            s_group->gid = *made;
        else
        {
            s_registered = false;
            s_registerOutput += "\n-register made no group " + s_group->name;
        }
        s_database = DatabaseHostPath();
    }
    static void TearDownTestSuite()
    {
        if (!s_root.empty())
        {
            RunTelu({"-unregister", "-remove"});
            KillProgram(Program());
            KillProgram(s_instance + "/bin/firebird");
            ::chmod(s_savedRoot.c_str(), 0711);
            ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
        }
        delete s_group;
        s_group = nullptr;
    }
    void SetUp() override
    {
        if (!s_group->skip.empty())
            GTEST_SKIP() << s_group->skip;
        // The mode table judges whatever the registration made, finished or
        // not: a mode the umask opened is named, not only the failed run.
        if (std::string_view(testing::UnitTest::GetInstance()->current_test_info()->name()) ==
            "ModeTableOfAFreshRegisteredStateRoot")
            return;
        ASSERT_TRUE(s_registered) << s_registerOutput;
        ASSERT_FALSE(s_database.empty());
    }

    static gid_t LocalGid() { return s_group->gid; }
    static std::string DatabaseFolder() { return std::filesystem::path(s_database).parent_path().string(); }
    static std::string ConfigFolder()
    {
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        return HostOf(core.GetConfigFolder());
    }
    // The instance's server stopped, and ended whatever the service manager
    // made of the stop. The service goes first: one an earlier test left
    // running logs in again on its own and starts the server again.
    static void StopServer()
    {
        ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
        platform::ServiceStatus status;
        platform::ServiceControl().ControlService(qzdba::kServerServiceName, platform::SERVICE_CONTROL_STOP, status);
        KillProgram(s_instance + "/bin/firebird");
    }
    // The instance's server running and answering, whatever the test before
    // left (the suite's order is no given).
    static void StartServer()
    {
        platform::IServiceControl& scm = platform::ServiceControl();
        platform::ServiceStatus status;
        if (scm.QueryStatus(qzdba::kServerServiceName, status) != 0 || status.currentState != platform::SERVICE_RUNNING)
        {
            ASSERT_EQ(scm.StartService(qzdba::kServerServiceName), 0u);
        }
        ASSERT_EQ(platform::WaitForServerPort(scm, qzdba::kServerServiceName, std::stoi(InstancePort()),
                                              std::chrono::seconds(30),
                                              [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
                  platform::ServerStartWait::Started);
    }
    static std::string InstancePort()
    {
        std::ifstream in(s_instance + "/.instance");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("port=", 0) == 0)
                return line.substr(5);
        return "0";
    }
    static std::string StoredPassword(const char16_t* value)
    {
        std::vector<uint8_t> data;
        if (Key(RegRoot::LocalMachine, qzdba::kConfigKey).GetBinary(CWideString(value), data) != 0 ||
            data.size() != 32)
            return "";
        qzdba::UnscrambleStoredPassword(data.data());
        return std::string(reinterpret_cast<const char*>(data.data()),
                           strnlen(reinterpret_cast<const char*>(data.data()), 32));
    }
    static std::optional<telu::test::Account> Member()
    {
        return telu::test::Nobody({LocalGid()});
    }
    // The database server's account as its attacks run: its own group and
    // the Local group, as the account is set up.
    static std::optional<telu::test::Account> ServersAccount()
    {
        const platform::ServerAccount server = platform::DatabaseServerAccount();
        if (!server.exists)
            return std::nullopt;
        return telu::test::Account{server.uid, server.gid, {server.gid, LocalGid()}};
    }

    static inline telu::test::TestLocalGroup* s_group = nullptr;
    static inline std::string s_savedRoot;
    static inline std::string s_root;
    static inline std::string s_instance;
    static inline std::string s_database;
    static inline bool s_registered = false;
    static inline std::map<std::string, std::string> s_freshFolders;  // as the registration made them
    static inline std::string s_registerOutput;
};

// Every folder, hive, socket, lock and log file of a fresh root, registered
// with umask 0: none writable by others; a folder its group may write is sticky; the hive
// with the stored passwords is read by root and the Local group only.
TEST_F(StateSecurity, ModeTableOfAFreshRegisteredStateRoot)
{
    // What the registration made, judged whether or not it went on to the
    // end, and again once the server runs as the registration left it
    // (whatever the test before stopped).
    const auto judge = [] {
        std::map<std::string, std::string> faults;
        std::ostringstream table;
        size_t sockets = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(s_root); it != std::filesystem::end(it); ++it)
        {
            const std::string path = it->path().string();
            const struct stat st = Stat(path);
            if (S_ISLNK(st.st_mode))
                continue;  // a link has no mode of its own
            const std::string relative = path.substr(s_root.size());
            table << ModeText(st.st_mode) << " " << st.st_uid << ":" << st.st_gid << " " << relative << "\n";
            sockets += S_ISSOCK(st.st_mode) ? 1 : 0;
            if (st.st_mode & S_IWOTH)
                faults[relative] = "writable by others";
            else if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWGRP) && !(st.st_mode & S_ISVTX))
                faults[relative] = "group-writable folder without the sticky bit";
        }
        std::string list;
        for (const auto& [path, fault] : faults)
            list += path + ": " + fault + "\n";
        EXPECT_TRUE(faults.empty()) << list << "\n" << sockets << " sockets\n" << table.str();
    };
    judge();
    ASSERT_TRUE(s_registered && !s_database.empty()) << s_registerOutput;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    judge();
    const struct stat hive = Stat(s_root + "/registry/HKLM.reg");
    EXPECT_EQ(ModeText(hive.st_mode), "0640");
    EXPECT_EQ(hive.st_uid, 0u);
    EXPECT_EQ(hive.st_gid, LocalGid());
    EXPECT_EQ(ModeText(Stat(s_root + "/registry").st_mode), "0755");
    // What the Parts open to Local is the Local group's, sticky.
    for (const std::string& folder : {ConfigFolder(), s_root + "/run/events"})
    {
        const struct stat st = Stat(folder);
        EXPECT_EQ(st.st_gid, LocalGid()) << folder;
        EXPECT_EQ(st.st_mode & (S_ISVTX | S_IWGRP), static_cast<mode_t>(S_ISVTX | S_IWGRP)) << folder;
    }
    // The catalogue, its backups and the instance's data are the database
    // server's account's, and read by it alone. The catalogue's folder is
    // root's and sticky: the server makes its files there but never renames
    // root's (the configuration folder), and the group only finds the
    // catalogue by name. The instance's programs and configuration stay
    // root's and not writable by the server.
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists) << server.name;
    struct Owned
    {
        std::string path;
        uid_t uid;
        gid_t gid;
        const char* mode;
    };
    std::vector<Owned> owned = {
        {DatabaseFolder(), 0, server.gid, "1731"},
        {ConfigFolder(), 0, LocalGid(), "3770"},
        {s_database, server.uid, server.gid, "0600"},
        {s_instance + "/security3.fdb", server.uid, server.gid, "0600"},
        {s_instance + "/firebird.log", server.uid, server.gid, "0600"},
        {s_instance + "/lock", server.uid, server.gid, "0700"},
        {s_instance + "/tmp", server.uid, server.gid, "0700"},
    };
    const std::string backups = DatabaseFolder() + "/DBBackup";
    if (std::filesystem::is_directory(backups))
    {
        owned.push_back({backups, server.uid, server.gid, "0700"});
        for (const auto& entry : std::filesystem::directory_iterator(backups))
            if (entry.is_regular_file())
                owned.push_back({entry.path().string(), server.uid, server.gid, "0600"});
    }
    for (const Owned& o : owned)
    {
        const struct stat st = Stat(o.path);
        EXPECT_EQ(st.st_uid, o.uid) << o.path;
        EXPECT_EQ(st.st_gid, o.gid) << o.path;
        EXPECT_EQ(ModeText(st.st_mode), o.mode) << o.path;
    }
    for (const std::string& path : {s_instance, s_instance + "/bin", s_instance + "/bin/firebird",
                                    s_instance + "/firebird.conf", s_instance + "/databases.conf"})
    {
        const struct stat st = Stat(path);
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 0022, 0u) << path;
    }
    // The running server is not root's.
    const std::vector<int> servers = telu::test::ServersUnder(s_instance);
    ASSERT_FALSE(servers.empty()) << "the registration leaves its server running";
    for (int pid : servers)
    {
        const telu::test::ProgramResult user = telu::test::RunProgram({"ps", "-o", "user=", "-p", std::to_string(pid)});
        EXPECT_EQ(user.output, server.name + "\n") << pid;
    }
}

// A root an older build made: the root and every folder of the state
// group-writable by the Local group, set-group-id and sticky, with a
// default ACL handing the group write on (ProgramData among them).
// -register leaves each with the owner, group and mode of a fresh root, and
// says so in one event line for each folder it changed.
TEST_F(StateSecurity, RegisterOverAnOlderBuildsRootLeavesTheFoldersOfAFreshOne)
{
    RunTelu({"-shutdowntelu"});
    const uint8_t groupWrites[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x20, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // The database instance is the tools' (tools/install-instance), not the
    // registration's.
    const auto state = [](const std::string& relative) {
        const std::string folder = s_root + relative;
        return folder != s_instance && folder.rfind(s_instance + "/", 0) != 0;
    };
    const auto older = [&](const std::string& folder) {
        ASSERT_EQ(::chown(folder.c_str(), 0, LocalGid()), 0) << folder;
        ASSERT_EQ(::chmod(folder.c_str(), 03775), 0) << folder;
        ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", groupWrites, sizeof groupWrites, 0), 0)
            << folder;
    };
    size_t planted = 0;
    for (const auto& [relative, fresh] : s_freshFolders)
    {
        if (!state(relative))
            continue;
        older(s_root + relative);
        ++planted;
    }
    older(s_root);
    const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    const telu::test::ProgramResult registered = RunTelu({"-register"});
    EXPECT_EQ(registered.exitCode, 0) << registered.output;
    std::string differ;
    const std::map<std::string, std::string> now = FolderModes(s_root);
    for (const auto& [relative, fresh] : s_freshFolders)
    {
        if (!state(relative))
            continue;
        const auto found = now.find(relative);
        const std::string after = found == now.end() ? "missing" : found->second;
        if (after != fresh)
            differ += relative + ": " + after + ", fresh " + fresh + "\n";
    }
    const struct stat root = Stat(s_root);
    EXPECT_EQ(ModeText(root.st_mode), "0755");
    EXPECT_EQ(root.st_gid, 0u);
    EXPECT_LT(::getxattr(s_root.c_str(), "system.posix_acl_default", nullptr, 0), 0) << "the root keeps its ACL";
    EXPECT_TRUE(differ.empty()) << differ;
    // One line for each folder it changed: the root, and every folder of
    // the state but the catalogue's own (the server's, its line is the
    // hand-over's).
    const std::vector<std::string> lines =
        EventLinesSince(logged, "The state's folder is set as a fresh state root has it: ");
    const std::string logText = ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    EXPECT_GE(lines.size(), 2u) << logText;
    EXPECT_LE(lines.size(), planted + 1) << logText;
    const std::string older3775 = " from 3775 root:" + platform::LocalGroupName() + " with a default ACL to ";
    for (const char* folder : {"the state root", "ProgramData"})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(": " + std::string(folder) + older3775 + "0755 root:root") !=
                                           std::string::npos;
                                }),
                  1)
            << folder << "\n"
            << logText;
}

// -register sets modes only on what the program makes: a watched folder
// open to all, and a file in it, keep theirs.
TEST_F(StateSecurity, RegisterLeavesWhatItDidNotMakeAsItWas)
{
    const std::string media = s_root + "/media";
    const std::string song = media + "/song.mp3";
    ASSERT_EQ(::mkdir(media.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(media.c_str(), 01777), 0);
    { std::ofstream(song) << "x"; }
    ASSERT_EQ(::chmod(song.c_str(), 0666), 0);
    const telu::test::ProgramResult again = RunTelu({"-register"});
    const std::string folderMode = ModeText(Stat(media).st_mode);
    const std::string fileMode = ModeText(Stat(song).st_mode);
    std::filesystem::remove_all(media);  // the mode table sees no open entry
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(folderMode, "1777");
    EXPECT_EQ(fileMode, "0666");
}

// A member reads the stored passwords (it must, to log in), so whatever the
// server does for those accounts a member can make it do: the server's
// service manager writes backups wherever its account may write, never where
// only root may.
TEST_F(StateSecurity, AMemberWithTheStoredPasswordsCannotWriteAsRootThroughTheServer)
{
    const std::optional<telu::test::Account> member = Member();
    if (!member || telu::test::AsAccountCommand(*member, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    const std::string program = StoredPassword(u"Password");
    const std::string admin = StoredPassword(u"Returnvalue");
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(admin.empty());
    const std::string hive = s_root + "/registry/HKLM.reg";
    ASSERT_EQ(telu::test::AsAccount(*member, [&] { return ::open(hive.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0)
        << "a member reads the stored passwords";
    // The refusals below count only from a server that answers. It is
    // started from umask 0, as a root shell's may be: what it writes keeps
    // others out all the same.
    ASSERT_NO_FATAL_FAILURE(StopServer());
    const mode_t mask = ::umask(0);
    StartServer();
    ::umask(mask);
    ASSERT_FALSE(HasFatalFailure());

    const std::string rootOnly = s_root + "/root-only-folder";
    const std::string rootFile = s_root + "/root-only-file";
    const std::string allowed = telu::test::MakeTempFolder("member-backup");
    // What the test makes goes, however it ends: the mode table of the
    // root takes whatever it finds there for the registration's.
    struct RemoveMade
    {
        std::vector<std::string> paths;
        ~RemoveMade()
        {
            std::error_code ignored;
            for (const std::string& path : paths)
                std::filesystem::remove_all(path, ignored);
        }
    } removeMade{{rootOnly, rootFile, allowed}};
    std::filesystem::remove_all(rootOnly);
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    { std::ofstream(rootFile) << "root's own\n"; }
    ::chmod(rootFile.c_str(), 0600);
    const std::string server = "localhost/" + InstancePort() + ":service_mgr";
    struct Attempt
    {
        const char* user;
        std::string password;
        std::string target;
    };
    const Attempt attempts[] = {{"BRENVO", program, rootOnly + "/x"},
                                {"SYSDBA", admin, rootOnly + "/y"},
                                {"SYSDBA", admin, rootFile},
                                {"BRENVO", program, rootFile}};
    for (const Attempt& a : attempts)
    {
        const telu::test::ProgramResult out = telu::test::RunProgram(telu::test::AsAccountCommand(
            *member, {"fbsvcmgr", server, "user", a.user, "password", a.password, "action_backup", "dbname",
                      s_database, "bkp_file", a.target}));
        SCOPED_TRACE(std::string(a.user) + " -> " + a.target + ": " + out.output);
        EXPECT_NE(out.exitCode, 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
    EXPECT_EQ(ReadWhole(rootFile), "root's own\n");
    EXPECT_EQ(Stat(rootFile).st_uid, 0u);
    // A folder the server's account may write takes the backup: the server
    // works, it is only not root.
    const telu::test::ProgramResult out = telu::test::RunProgram(telu::test::AsAccountCommand(
        *member, {"fbsvcmgr", server, "user", "SYSDBA", "password", admin, "action_backup", "dbname", s_database,
                  "bkp_file", allowed + "/z.fbk"}));
    EXPECT_EQ(out.exitCode, 0) << out.output;
    EXPECT_EQ(Stat(allowed + "/z.fbk").st_uid, platform::DatabaseServerAccount().uid);
    EXPECT_EQ(Stat(allowed + "/z.fbk").st_mode & 0022, 0u) << ModeText(Stat(allowed + "/z.fbk").st_mode);

    // Nor does the member open the catalogue past the server.
    const std::string database = s_database;
    EXPECT_EQ(telu::test::AsAccount(*member, [&] { return ::open(database.c_str(), O_RDONLY) >= 0 ? 1 : 0; }), 0);
    EXPECT_EQ(telu::test::AsAccount(*member, [&] { return ::open(database.c_str(), O_RDWR) >= 0 ? 1 : 0; }), 0);
}

namespace {

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \n");
    const size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// isql's output of a script run as SYSDBA through the server.
std::string Isql(const std::string& connect, const std::string& password, const std::string& script)
{
    return telu::test::RunProgram({"/usr/bin/isql-fb", "-q", "-user", "SYSDBA", "-password", password, connect},
                                  "set heading off;\n" + script)
        .output;
}

}  // namespace

// Any member may flag a folder as watched, and the service that scans it
// runs as root: a folder of root's closed to others (0700) that a member
// flags is not catalogued, so no name, size or time of root's files reaches
// the member (by the list, nor by the catalogue itself), and one event line
// says it is left out; the folder the member may list beside it gets its
// rows, by the scan and by changes.
TEST_F(StateSecurity, AMemberLearnsNothingThroughTheCatalogueOfARootOnlyFolderItFlags)
{
    const std::optional<telu::test::Account> member = Member();
    if (!member || telu::test::AsAccountCommand(*member, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    const std::string open = s_root + "/member-open";
    const std::string closed = s_root + "/member-closed";
    struct Cleanup
    {
        std::vector<std::string> folders;
        ~Cleanup()
        {
            RunTelu({"-shutdowntelu"});
            for (const std::string& folder : folders)
                std::filesystem::remove_all(folder);
        }
    } cleanup{{open, closed}};
    for (const std::string& folder : cleanup.folders)
        std::filesystem::remove_all(folder);
    // The member's refusals below are the library's, not a missing server's.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((closed + "/inner").c_str(), 0755), 0);
    { std::ofstream(open + "/shared.mp3") << "the member's own"; }
    { std::ofstream(closed + "/rootsecret.mp3") << "root's own"; }
    { std::ofstream(closed + "/inner/roothidden.mp3") << "root's own"; }
    const auto asMember = [&](const std::vector<std::string>& argv) {
        return telu::test::RunProgram(telu::test::AsAccountCommand(*member, argv));
    };
    for (const std::string& folder : {closed, open})
    {
        const telu::test::ProgramResult flagged = asMember({TELU_DEMO, "watch", folder, ".mp3"});
        ASSERT_EQ(flagged.exitCode, 0) << flagged.output;
    }
    const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    const telu::test::ProgramResult started = RunTelu({"-watchdirchanged"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    const auto listed = [&](const std::string& folder) { return asMember({TELU_DEMO, "list", folder}).output; };
    // The folders are scanned in name order: the closed one first.
    EXPECT_TRUE(telu::test::WaitFor([&] { return listed(open).find("1 row(s)") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << listed(open);
    // By changes too.
    { std::ofstream(closed + "/rootlater.mp3") << "root's own"; }
    { std::ofstream(open + "/later.mp3") << "the member's own"; }
    EXPECT_TRUE(telu::test::WaitFor([&] { return listed(open).find("2 row(s)") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << listed(open);

    const std::string list = listed(closed);
    EXPECT_NE(list.find("0 row(s) in the catalogue for"), std::string::npos) << list;
    EXPECT_EQ(list.find("rootsecret"), std::string::npos) << list;
    const std::string connect = "localhost/" + InstancePort() + ":" + s_database;
    EXPECT_EQ(Trimmed(Isql(connect, StoredPassword(u"Returnvalue"),
                           "select trim(count(*)) from T_Filename where C_Filename starting with 'root';")),
              "0");
    // Said once it stayed closed a few seconds.
    const std::string leftOut = WindowsOf(closed) + "\\\" is left out of the catalogue";
    EXPECT_TRUE(telu::test::WaitFor([&] { return !EventLinesSince(logged, leftOut).empty(); },
                                    std::chrono::seconds(30)));
    const std::vector<std::string> lines = EventLinesSince(logged, leftOut);
    EXPECT_EQ(lines.size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
}

// A state root registered by an older build has the instance's data and the
// catalogue root's (the catalogue 0660 root and the Local group's) and a
// server record without an account: -register hands all of it to the
// server's account (the catalogue's folder stays root's, shared with it),
// names the account in the record, and keeps every row.
TEST_F(StateSecurity, RegisteringAnOlderRootHandsItsDataToTheServersAccount)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    const std::string admin = StoredPassword(u"Returnvalue");
    const std::string connect = "localhost/" + InstancePort() + ":" + s_database;
    // A row of the catalogue's own, which the handover must keep.
    const std::string marker = "select trim(count(*)) from T_TIMEZONELOG where C_LOCALVSUTC = 12.25;";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Isql(connect, admin,
         "insert into T_TIMEZONELOG (C_CHANGETIME, C_LOCALVSUTC) values ('2001-02-03 04:05:06', 12.25);\ncommit;");
    ASSERT_EQ(Trimmed(Isql(connect, admin, marker)), "1");

    platform::IServiceControl& scm = platform::ServiceControl();
    ASSERT_NO_FATAL_FAILURE(StopServer());
    platform::ServiceConfigChange change;
    change.account = CWideString();
    ASSERT_EQ(scm.ChangeConfig(qzdba::kServerServiceName, change), 0u);
    auto own = [](const std::string& path, gid_t gid, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), 0, gid), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    own(DatabaseFolder(), LocalGid(), 03770);
    own(s_database, LocalGid(), 0660);
    for (const std::string& path : {s_instance + "/security3.fdb", s_instance + "/firebird.log"})
        own(path, 0, 0600);
    for (const std::string& path : {s_instance + "/lock", s_instance + "/tmp"})
    {
        own(path, 0, 0755);
        for (const auto& entry : std::filesystem::directory_iterator(path))
            own(entry.path().string(), 0, 0644);
    }

    const telu::test::ProgramResult again = RunTelu({"-register"});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    for (const std::string& path : {s_database, s_instance + "/security3.fdb", s_instance + "/firebird.log"})
    {
        const struct stat st = Stat(path);
        EXPECT_EQ(st.st_uid, server.uid) << path;
        EXPECT_EQ(ModeText(st.st_mode), "0600") << path;
    }
    EXPECT_EQ(Stat(DatabaseFolder()).st_uid, 0u);
    EXPECT_EQ(Stat(DatabaseFolder()).st_gid, server.gid);
    EXPECT_EQ(ModeText(Stat(DatabaseFolder()).st_mode), "1731");
    platform::ServiceConfig config;
    ASSERT_EQ(scm.QueryConfig(qzdba::kServerServiceName, config), 0u);
    EXPECT_EQ(config.account.ToUtf8(), server.name);
    const std::vector<int> servers = telu::test::ServersUnder(s_instance);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(Stat("/proc/" + std::to_string(servers[0])).st_uid, server.uid);
    EXPECT_EQ(Trimmed(Isql(connect, admin, marker)), "1");
}

// The configuration folder and the catalogue's folder with the modes an
// older build left (3775: every account listed root's trace names) get a
// new one's on the next -register and on the next service start.
TEST_F(StateSecurity, AnOlderBuildsFolderModesAreSetAgainByRegisterAndByAServiceStart)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    const std::string config = ConfigFolder();
    const std::string database = DatabaseFolder();
    // An older build also left root's traces open to the group, one that
    // root writes no more among them.
    const std::string oldTrace = config + "/qzdba_old.log";
    const auto older = [&] {
        RunTelu({"-shutdowntelu"});
        { std::ofstream(oldTrace, std::ios::app) << "older\n"; }
        for (const auto& entry : std::filesystem::directory_iterator(config))
            if (entry.is_regular_file() && Stat(entry.path().string()).st_uid == 0)
            {
                ASSERT_EQ(::chmod(entry.path().c_str(), 0770), 0);
            }
        ASSERT_EQ(::chown(config.c_str(), 0, LocalGid()), 0);
        ASSERT_EQ(::chmod(config.c_str(), 03775), 0);
        ASSERT_EQ(::chown(database.c_str(), 0, LocalGid()), 0);
        ASSERT_EQ(::chmod(database.c_str(), 03775), 0);
    };
    const auto modes = [&] {
        return ModeText(Stat(config).st_mode) + " " + std::to_string(Stat(config).st_gid) + ", " +
               ModeText(Stat(database).st_mode) + " " + std::to_string(Stat(database).st_gid);
    };
    const std::string expected =
        "3770 " + std::to_string(LocalGid()) + ", 1731 " + std::to_string(server.gid);
    // Root's traces in the configuration folder: its own, written by no one
    // else, whatever the folder's reset hands on to what it makes later. A
    // member's trace beside them is the member's.
    const auto traces = [&] {
        std::string shapes;
        for (const auto& entry : std::filesystem::directory_iterator(config))
        {
            const struct stat st = Stat(entry.path().string());
            std::string name = entry.path().filename().string();
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            if (S_ISREG(st.st_mode) && name.rfind("qzdba", 0) == 0)
                shapes += entry.path().filename().string() + " " + ModeText(st.st_mode) + " " +
                          std::to_string(st.st_uid) + "\n";
        }
        return shapes;
    };
    const auto rootsOwn = [&](const std::string& shapes) {
        std::istringstream lines(shapes);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" 0640 0") == std::string::npos)
                return false;
        return !shapes.empty();
    };
    // A -register writes root's trace, whatever an earlier test left of
    // the folder.
    const telu::test::ProgramResult first = RunTelu({"-register"});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_TRUE(rootsOwn(traces())) << traces();

    older();
    const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    const telu::test::ProgramResult registered = RunTelu({"-register"});
    EXPECT_EQ(registered.exitCode, 0) << registered.output;
    EXPECT_EQ(modes(), expected) << "after -register";
    // The configuration folder's reset, its traces' among it, is said in
    // one line.
    const std::vector<std::string> lines = EventLinesSince(
        logged, "The configuration folder " + config + " is set as a fresh state root has it: its mode from 3775 to ");
    ASSERT_EQ(lines.size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    EXPECT_NE(lines[0].find("qzdba_old.log from 0770 to 0640"), std::string::npos) << lines[0];
    // So is the catalogue's folder, shared with the server again.
    const std::vector<std::string> shared = EventLinesSince(
        logged, "The catalogue's folder " + database + " is shared with the database server: from 3775 root:");
    ASSERT_EQ(shared.size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    EXPECT_NE(shared[0].find(" to 1731 root:"), std::string::npos) << shared[0];
    EXPECT_TRUE(rootsOwn(traces())) << "after -register:\n" << traces();

    // The service logs in once it is told to watch; the client's run itself
    // touches neither folder.
    older();
    const telu::test::ProgramResult started = RunTelu({"-watchdirchanged"});
    EXPECT_EQ(started.exitCode, 0) << started.output;
    EXPECT_TRUE(telu::test::WaitFor([&] { return modes() == expected; }, std::chrono::seconds(30)))
        << "after a service start: " << modes();
    EXPECT_TRUE(rootsOwn(traces())) << "after a service start:\n" << traces();
    std::filesystem::remove(oldTrace);
}

// What stands at the configuration folder's name when the service starts:
// the server's account's own folder is removed and root's made (traces work
// again without a person); another account's is refused, root writing
// nothing into it. Either is one warning in the event log, naming the
// folder; the refusal names the owner and the way out.
TEST_F(StateSecurity, AnEntryPlantedAtTheConfigurationFolderIsClearedOrRefusedInOneWarning)
{
    const std::optional<telu::test::Account> serversAccount = ServersAccount();
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    ASSERT_TRUE(serversAccount);
    if (!nobody)
        GTEST_SKIP() << "needs the account nobody";
    const std::string config = ConfigFolder();
    struct Case
    {
        const char* what;
        bool servers;  // else nobody's, which root does not remove
        std::string warning;
    };
    const Case cases[] = {
        {"the server's account's folder", true,
         "The configuration folder " + config + " is root's again: the folder " + config +
             " of the server's account " + platform::AccountText(platform::DatabaseServerAccount().uid) +
             " was removed"},
        {"another account's folder", false,
         "The configuration folder " + config + " is not used, no trace is written: " + config +
             " belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root; remove it (rm -r '" + config +
             "') and start again"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RunTelu({"-shutdowntelu"});
        std::filesystem::remove_all(config);
        if (c.servers)
        {
            const std::string inner = config + "/inner";
            ASSERT_EQ(telu::test::AsAccount(*serversAccount, [&] {
                          return ::mkdir(config.c_str(), 0755) == 0 && ::mkdir(inner.c_str(), 0755) == 0 ? 0 : 1;
                      }),
                      0);
        }
        else
        {
            ASSERT_EQ(::mkdir(config.c_str(), 0755), 0);
            ASSERT_EQ(::chown(config.c_str(), nobody->uid, nobody->gid), 0);
        }
        const size_t offset = ReadWhole(platform::EventLogPath(u"Telu")).size();

        const telu::test::ProgramResult started = RunTelu({"-watchdirchanged"});
        EXPECT_EQ(started.exitCode, 0) << started.output;
        EXPECT_TRUE(telu::test::WaitFor([&] { return !EventLinesSince(offset, "The configuration folder").empty(); },
                                        std::chrono::seconds(30)));
        // The service's watcher is running: it has logged in by now.
        EXPECT_TRUE(telu::test::WaitFor(
            [&] { return !EventLinesSince(offset, "The configuration folder").empty() && ServiceState() ==
                             platform::SERVICE_RUNNING; },
            std::chrono::seconds(30)));
        const std::vector<std::string> lines = EventLinesSince(offset, "The configuration folder");
        ASSERT_EQ(lines.size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu")).substr(offset);
        EXPECT_NE(lines[0].find("Warning"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
        const struct stat st = Stat(config);
        ASSERT_TRUE(S_ISDIR(st.st_mode));
        if (c.servers)
        {
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(ModeText(st.st_mode), "3770");
            EXPECT_FALSE(std::filesystem::exists(config + "/inner"));
            // Root's traces go there again, by the service and by a run.
            EXPECT_EQ(RunTelu({"-register"}).exitCode, 0);
            EXPECT_TRUE(std::filesystem::exists(config + "/qzdba_service.log"));
        }
        else
        {
            EXPECT_EQ(st.st_uid, nobody->uid);
            EXPECT_TRUE(std::filesystem::is_empty(config)) << "root wrote into the folder it refused";
        }
    }
    // Root's folder again for the suite's other tests.
    RunTelu({"-shutdowntelu"});
    std::filesystem::remove_all(config);
    ConfigFolder();
    EXPECT_EQ(Stat(config).st_uid, 0u);
}

// A member of the Local group adds ProgramData/BRENVO beside the catalogue's
// folder: a link to a folder of root's, or a folder of its own. Root makes
// nothing through it (the configuration folder has the catalogue's one
// spelling, and a name another account made in another case is never taken
// for root's), and root's traces stay on in its own configuration folder:
// beside root's own Brenvo, and where root's is missing, so that only the
// lookup that ignores case could find the member's name.
TEST_F(StateSecurity, AMembersFolderNameInAnotherCaseChangesNothingOfRoots)
{
    const std::optional<telu::test::Account> member = Member();
    ASSERT_TRUE(member);
    const std::string config = ConfigFolder();
    ASSERT_EQ(config, s_root + "/ProgramData/Brenvo/Common/Database/TELU");
    const std::string victim = telu::test::MakeTempFolder("victim");
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    const std::string plant = s_root + "/ProgramData/BRENVO";
    const std::string data = s_root + "/ProgramData";
    const std::string roots = data + "/Brenvo";
    const std::string rootsKept = data + "/kept-while-missing";
    const struct stat saved = Stat(data);
    // Nothing holds root's folder while it is moved away and back: the
    // service and the server are stopped first.
    for (const bool rootsThere : {true, false})
    {
        for (const bool link : {true, false})
        {
            SCOPED_TRACE(std::string(link ? "a link to a folder of root's" : "a folder of the member's own") +
                         (rootsThere ? ", beside root's Brenvo" : ", root's Brenvo missing"));
            if (!rootsThere)
            {
                ASSERT_NO_FATAL_FAILURE(StopServer());
                ASSERT_EQ(::rename(roots.c_str(), rootsKept.c_str()), 0) << std::strerror(errno);
            }
            // The group writes in ProgramData as an older build left it (each
            // -register sets it as a fresh root has it).
            ASSERT_EQ(::chown(data.c_str(), 0, LocalGid()), 0);
            ASSERT_EQ(::chmod(data.c_str(), 03775), 0);
            ASSERT_EQ(telu::test::AsAccount(*member,
                                            [&] {
                                                return (link ? ::symlink(victim.c_str(), plant.c_str())
                                                             : ::mkdir(plant.c_str(), 0770)) == 0
                                                           ? 0
                                                           : 1;
                                            }),
                      0)
                << "the member cannot add the name";
            const size_t offset = ReadWhole(platform::EventLogPath(u"Telu")).size();
            std::filesystem::remove(config + "/qzdba_service.log");
            const telu::test::ProgramResult registered = RunTelu({"-register"});
            EXPECT_EQ(registered.exitCode, 0) << registered.output;
            EXPECT_TRUE(std::filesystem::is_empty(victim));
            if (!link)
            {
                EXPECT_TRUE(std::filesystem::is_empty(plant));
            }
            EXPECT_TRUE(EventLinesSince(offset, "The configuration folder").empty())
                << ReadWhole(platform::EventLogPath(u"Telu")).substr(offset);
            EXPECT_TRUE(std::filesystem::exists(config + "/qzdba_service.log")) << "root's traces are off";
            EXPECT_EQ(ConfigFolder(), config);
            EXPECT_EQ(Stat(roots).st_uid, 0u);
            std::filesystem::remove_all(plant);
            if (!rootsThere)
            {
                ASSERT_NO_FATAL_FAILURE(StopServer());
                std::filesystem::remove_all(roots);
                ASSERT_EQ(::rename(rootsKept.c_str(), roots.c_str()), 0) << std::strerror(errno);
            }
        }
    }
    ::chown(data.c_str(), saved.st_uid, saved.st_gid);
    ::chmod(data.c_str(), saved.st_mode & 07777);
    std::filesystem::remove_all(victim);
}

// One record of the server's process: the tool sees and stops the server
// the service started, and the service sees the one the tool started.
TEST_F(StateSecurity, TheToolAndTheServiceShareOneRecordOfTheServer)
{
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceStatus status;
    // No service starts the server again between the tool's stop and its
    // start below.
    ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_EQ(scm.QueryStatus(qzdba::kServerServiceName, status), 0u);
    const uint32_t pid = status.processId;
    ASSERT_NE(pid, 0u);
    // Either way the server holds its own variables only, none of its starter's.
    auto variables = [](uint32_t server) {
        std::ifstream in("/proc/" + std::to_string(server) + "/environ", std::ios::binary);
        std::vector<std::string> names;
        for (std::string entry; std::getline(in, entry, '\0');)
            names.push_back(entry.substr(0, entry.find('=')));
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(variables(pid), (std::vector<std::string>{"FIREBIRD", "FIREBIRD_LOCK", "FIREBIRD_TMP", "PATH",
                                                        "TELU_ROOT", "TELU_SERVICE_NAME"}));
    const std::string tool = telu::test::SourceDir() + "/tools/instance";
    telu::test::ProgramResult out = telu::test::RunProgram({tool, "status", s_instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    EXPECT_NE(out.output.find("running (pid " + std::to_string(pid) + ","), std::string::npos) << out.output;
    out = telu::test::RunProgram({tool, "start", s_instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    EXPECT_NE(out.output.find("already running"), std::string::npos) << out.output;
    out = telu::test::RunProgram({tool, "stop", s_instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    // The same server ends either way: the database server now and then
    // lets a SIGTERM go by, and the tool then kills it as it promises.
    EXPECT_TRUE(std::regex_search(out.output, std::regex(" (stopped|killed after [0-9]+s) \\(pid " +
                                                         std::to_string(pid) + "\\)\n")))
        << out.output;
    EXPECT_TRUE(telu::test::ServersUnder(s_instance).empty());
    ASSERT_EQ(scm.QueryStatus(qzdba::kServerServiceName, status), 0u);
    EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);

    // Started by the tool, the service's view is the same process.
    out = telu::test::RunProgram({tool, "start", s_instance}, "", {"STARTER_SECRET=s3cret"});
    ASSERT_EQ(out.exitCode, 0) << out.output;
    const std::vector<int> servers = telu::test::ServersUnder(s_instance);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(variables(static_cast<uint32_t>(servers[0])),
              (std::vector<std::string>{"FIREBIRD", "FIREBIRD_LOCK", "FIREBIRD_TMP", "LANG", "PATH", "TELU_ROOT"}));
    ASSERT_EQ(scm.QueryStatus(qzdba::kServerServiceName, status), 0u);
    EXPECT_EQ(status.currentState, platform::SERVICE_RUNNING);
    EXPECT_EQ(status.processId, static_cast<uint32_t>(servers[0]));
    EXPECT_EQ(scm.StartService(qzdba::kServerServiceName), platform::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(scm.ControlService(qzdba::kServerServiceName, platform::SERVICE_CONTROL_STOP, status), 0u);
    out = telu::test::RunProgram({tool, "status", s_instance});
    EXPECT_EQ(out.exitCode, 3) << out.output;
    // The suite's later tests log in again; the library starts its server.
}

// An account outside the Local group: no redirected
// trace, no deleted or renamed catalogue, no planted backup, no passwords.
TEST_F(StateSecurity, AnotherAccountCannotTouchTheCatalogueItsBackupsOrThePasswords)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    const struct stat before = Stat(s_database);
    const std::string database = s_database;
    const std::string renamed = DatabaseFolder() + "/stolen.fdb";
    const std::string backup = DatabaseFolder() + "/DBBackup";
    const std::string planted = backup + "/BRENVO_2000_01_01_1.FBK";
    const std::string trace = ConfigFolder() + "/qzdba_service.log";
    const std::string traceLink = ConfigFolder() + "/planted.log";
    const std::string hive = s_root + "/registry/HKLM.reg";
    const std::string lockFolder = s_root + "/run/events";
    const std::string plantedLock = lockFolder + "/Global-planted";

    struct Attack
    {
        const char* what;
        std::function<bool()> body;  // true when the attack worked
    };
    const Attack attacks[] = {
        {"delete the catalogue", [&] { return ::unlink(database.c_str()) == 0; }},
        {"rename the catalogue", [&] { return ::rename(database.c_str(), renamed.c_str()) == 0; }},
        {"open the catalogue for writing", [&] { return ::open(database.c_str(), O_WRONLY) >= 0; }},
        {"make the backup folder", [&] { return ::mkdir(backup.c_str(), 0777) == 0; }},
        {"plant a backup",
         [&] { return ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666) >= 0; }},
        {"plant a link for the trace", [&] { return ::symlink("/etc/passwd", traceLink.c_str()) == 0; }},
        {"remove the trace", [&] { return ::unlink(trace.c_str()) == 0; }},
        {"read the stored passwords", [&] { return ::open(hive.c_str(), O_RDONLY) >= 0; }},
        {"make a lock file", [&] { return ::open(plantedLock.c_str(), O_RDWR | O_CREAT, 0666) >= 0; }},
    };
    for (const Attack& attack : attacks)
        EXPECT_EQ(telu::test::AsAccount(*nobody, [&] { return attack.body() ? 1 : 0; }), 0) << attack.what;

    // Every lock file the service and the library made: not even opened, so
    // never held.
    for (const auto& entry : std::filesystem::directory_iterator(lockFolder))
    {
        const std::string lock = entry.path().string();
        EXPECT_EQ(telu::test::AsAccount(*nobody, [&] { return ::open(lock.c_str(), O_RDONLY) >= 0 ? 1 : 0; }), 0)
            << lock;
    }
    const struct stat after = Stat(s_database);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_FALSE(std::filesystem::exists(renamed));
    std::error_code ignored;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(traceLink, ignored)));
}

// A member of the Local group may write in the catalogue's folders, yet it
// removes nothing of root's there, and root's trace never follows its link.
TEST_F(StateSecurity, AMemberCannotRedirectRootsTraceNorRemoveTheCatalogue)
{
    const std::optional<telu::test::Account> member = Member();
    if (!member)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string database = s_database;
    EXPECT_EQ(telu::test::AsAccount(*member, [&] { return ::unlink(database.c_str()) == 0 ? 1 : 0; }), 0);
    EXPECT_EQ(telu::test::AsAccount(*member, [&] {
                  return ::rename(database.c_str(), (database + ".x").c_str()) == 0 ? 1 : 0;
              }),
              0);
    ASSERT_TRUE(std::filesystem::exists(s_database));

    // Root's trace is gone (a fresh folder); the member plants a link in its
    // place, to a file of root's outside its reach.
    const std::string trace = ConfigFolder() + "/qzdba_service.log";
    std::filesystem::remove(trace);
    const std::string target = s_root + "/root-only";
    { std::ofstream(target) << "root's own\n"; }
    ::chmod(target.c_str(), 0600);
    ASSERT_EQ(telu::test::AsAccount(*member, [&] { return ::symlink(target.c_str(), trace.c_str()) == 0 ? 0 : 1; }), 0);
    const telu::test::ProgramResult again = RunTelu({"-register"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(ReadWhole(target), "root's own\n");
    EXPECT_TRUE(S_ISLNK(Stat(trace).st_mode));
    std::filesystem::remove(trace);
}

// Root's backups go to a folder of the server's own that no member writes
// in; a backup folder a member made first is refused, and nothing is
// written through what the member planted in it.
TEST_F(StateSecurity, BackupsGoOnlyToAFolderNoMemberCanChange)
{
    const std::optional<telu::test::Account> member = Member();
    if (!member)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string backups = DatabaseFolder() + "/DBBackup";
    auto windows = [](const std::string& host) {
        CWideString out;
        platform::HostToWindowsPath(host, out);
        return out;
    };
    std::filesystem::remove_all(backups);
    ASSERT_GE(qzdba::QZDBBackupTo(windows(backups + "/first.FBK")), 0);
    const struct stat folder = Stat(backups);
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (server.exists)
    {
        EXPECT_EQ(folder.st_uid, server.uid);
    }
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << ModeText(folder.st_mode);
    EXPECT_EQ(telu::test::AsAccount(*member, [&] {
                  const int fd = ::open((backups + "/planted.FBK").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                  return fd >= 0 ? 0 : 1;
              }),
              1)
        << "a member wrote in the backup folder";

    // The member made the folder first, open to all, with links where the
    // backups would go (an older build left the catalogue's folder open to
    // the group; today's is the server's, so the test gives the member the
    // folder as that one did).
    const std::string target = s_root + "/root-only-backup";
    { std::ofstream(target) << "root's own\n"; }
    ::chmod(target.c_str(), 0600);
    std::filesystem::remove_all(backups);
    ASSERT_EQ(::mkdir(backups.c_str(), 0777), 0);
    ASSERT_EQ(::chown(backups.c_str(), member->uid, member->gid), 0);
    ASSERT_EQ(telu::test::AsAccount(*member, [&] {
                  if (::chmod(backups.c_str(), 0777) != 0)
                      return 1;
                  for (const char* name : {"/BRENVO_1.FBK", "/BRENVO_1.FBK.tmp", "/first.FBK"})
                      if (::symlink(target.c_str(), (backups + name).c_str()) != 0)
                          return 1;
                  return 0;
              }),
              0);
    EXPECT_LT(qzdba::QZDBBackupTo(windows(backups + "/first.FBK")), 0);
    qzdba::CDBAccessMap* map = nullptr;
    qzdba::CDBAccessMap::GetOrCreateGlobalMap(map, true);
    ASSERT_NE(map, nullptr);
    EXPECT_LT(map->QZDBAutoBackup(0, 0), 0);
    map->Release();
    EXPECT_EQ(ReadWhole(target), "root's own\n");
    EXPECT_EQ(Stat(backups).st_uid, member->uid);
    EXPECT_TRUE(S_ISLNK(Stat(backups + "/BRENVO_1.FBK").st_mode));
    std::filesystem::remove_all(backups);
    qzdba::CDBAccessMap::LogoutGlobalMap();
}

// The media application's path: a member logs in through the library and
// writes its own trace; an account outside the group is refused, saying why.
TEST_F(StateSecurity, AMemberLogsInAndTracesWhileAnotherAccountIsRefused)
{
    const std::optional<telu::test::Account> member = Member();
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!member || telu::test::AsAccountCommand(*member, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    // A member cannot start the server: it runs, as after the registration,
    // whatever the test before stopped; the refusal below is then the
    // library's, not a missing server's.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string trace = ConfigFolder() + "/member.log";
    std::filesystem::remove(trace);
    const telu::test::ProgramResult in =
        telu::test::RunProgram(telu::test::AsAccountCommand(*member, {MEMBER_LOGIN, trace}));
    EXPECT_EQ(in.exitCode, 0) << in.output;
    EXPECT_NE(in.output.find("logged in"), std::string::npos) << in.output;
    const struct stat st = Stat(trace);
    EXPECT_EQ(st.st_uid, member->uid);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);

    const std::string otherTrace = s_root + "/nobody.log";
    const auto start = std::chrono::steady_clock::now();
    const telu::test::ProgramResult out =
        telu::test::RunProgram(telu::test::AsAccountCommand(*nobody, {MEMBER_LOGIN, otherTrace}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(out.exitCode, 0) << out.output;
    EXPECT_NE(out.output.find("refused"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("root and the group \"" + s_group->name + "\""), std::string::npos) << out.output;
    std::filesystem::remove(trace);
}

// A delete of the catalogue left for the next start, then a member's own
// login, then the machine's start: the member may not cancel root's record,
// but its login attaches the catalogue, and the start judges the record by
// the attaches since it was made: the catalogue stays, and the start says
// why in its line.
TEST_F(StateSecurity, AMembersLoginAfterARecordedDeleteKeepsTheCatalogueThroughTheStart)
{
    const std::optional<telu::test::Account> member = Member();
    if (!member || telu::test::AsAccountCommand(*member, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    // Stopped, the service attaches no more: only the member's login does.
    ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(s_database, windows), 0u);
    {
        qzdba::CCatalogueKeeper keeper(windows);
        platform::FileIdentity judged;
        ASSERT_TRUE(qzdba::CCatalogueKeeper::Judge(windows, judged));
        ASSERT_TRUE(keeper.DeleteAtRestart(windows, judged));
    }
    const ino_t inode = Inode(s_database);

    const std::string trace = ConfigFolder() + "/member-after-record.log";
    const telu::test::ProgramResult in =
        telu::test::RunProgram(telu::test::AsAccountCommand(*member, {MEMBER_LOGIN, trace}));
    EXPECT_EQ(in.exitCode, 0) << in.output;
    // As a reboot: the server is down, so no holder keeps the file from the
    // start's delete; only its judgement does.
    ASSERT_NO_FATAL_FAILURE(StopServer());
    const std::string boot = (std::filesystem::path(Program()).parent_path() / "telu-boot").string();
    const telu::test::ProgramResult booted = telu::test::RunProgram({boot});
    EXPECT_EQ(Inode(s_database), inode) << booted.output;
    EXPECT_NE(booted.output.find("was not made: it was used again since it was recorded"), std::string::npos)
        << booted.output;
    std::filesystem::remove(trace);
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The same catalogue logs in as before.
    const telu::test::ProgramResult again = telu::test::RunProgram({MEMBER_LOGIN, trace});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    std::filesystem::remove(trace);
}

// A restore that left no record, the old catalogue kept aside and the
// catalogue cut short: only root renames in the catalogue's folder, so a
// member's login puts nothing back; it is refused, saying where the old
// catalogue is and that the service brings it back, and both files stay as
// they were. Root's next login puts the copy back and says so once.
TEST_F(StateSecurity, AMembersLoginLeavesTheCatalogueKeptAsideToRoot)
{
    const std::optional<telu::test::Account> member = Member();
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (!member || !server.exists || telu::test::AsAccountCommand(*member, {"x"}).empty())
        GTEST_SKIP() << "needs root, the accounts nobody and the server's, and setpriv";
    // The member's login is refused by the library, not for want of a server
    // it cannot start itself.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Nothing may hold the catalogue while it is cut short.
    ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
    const std::string kept = DatabaseFolder() + "/TmpRest.fdb";
    std::filesystem::copy_file(s_database, kept);
    ASSERT_EQ(::chown(kept.c_str(), server.uid, server.gid), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
    const std::string whole = ReadWhole(kept);
    ASSERT_EQ(::truncate(s_database.c_str(), static_cast<off_t>(whole.size() / 3)), 0);
    const std::string cut = ReadWhole(s_database);
    const struct stat database = Stat(s_database);
    const struct stat copy = Stat(kept);
    const std::string backInPlace = kept + " is back in place";
    const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();

    const std::string trace = ConfigFolder() + "/kept-aside.log";
    const telu::test::ProgramResult refused =
        telu::test::RunProgram(telu::test::AsAccountCommand(*member, {MEMBER_LOGIN, trace}));
    EXPECT_NE(refused.exitCode, 0) << refused.output;
    const std::string line = "A restore of " + s_database +
                             " left no record that can be used, and the database cannot be opened: the database "
                             "kept as " +
                             kept + " goes back when the service starts (\"telu -register\")";
    char refusal[32];
    std::snprintf(refusal, sizeof refusal, "refused 0x%08x ", static_cast<unsigned>(qzdba::QZDB_E_DATABASE_IN_USE));
    // The refusal's own line (a checkout in a folder closed to the member
    // adds a line of the service manager's before it).
    EXPECT_NE(("\n" + refused.output).find("\n" + std::string(refusal)), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("\n" + line), std::string::npos) << refused.output;
    // A member may not start the service either: nothing else ran that
    // could have put the copy back meanwhile.
    EXPECT_EQ(ServiceState(), platform::SERVICE_STOPPED);
    EXPECT_EQ(Stat(s_database).st_ino, database.st_ino);
    EXPECT_EQ(ReadWhole(s_database), cut);
    EXPECT_EQ(Stat(kept).st_ino, copy.st_ino);
    EXPECT_EQ(ReadWhole(kept), whole);
    EXPECT_TRUE(EventLinesSince(logged, backInPlace).empty());

    const std::string rootTrace = ConfigFolder() + "/kept-aside-root.log";
    const telu::test::ProgramResult root = telu::test::RunProgram({MEMBER_LOGIN, rootTrace});
    EXPECT_EQ(root.exitCode, 0) << root.output;
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(Stat(s_database).st_ino, copy.st_ino);
    EXPECT_EQ(EventLinesSince(logged, backInPlace).size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu"));
    // The cut catalogue is kept under a name of its own, not replaced.
    const std::filesystem::path name(s_database);
    const std::string cutAside =
        DatabaseFolder() + "/" + name.stem().string() + ".1" + name.extension().string();
    EXPECT_EQ(Stat(cutAside).st_ino, database.st_ino);
    EXPECT_EQ(ReadWhole(cutAside), cut);
    std::filesystem::remove(cutAside);
    std::filesystem::remove(trace);
    std::filesystem::remove(rootTrace);
    // The suite's later tests find the service running.
    const telu::test::ProgramResult started = RunTelu({"-watchdirchanged"});
    EXPECT_EQ(started.exitCode, 0) << started.output;
}

// ---- root and the server's account: the account may be steered by anyone
// who holds the stored passwords, so root never acts for it by path in a
// folder it may change, and never hands it more than its own files.

namespace {

// Runs `step` over and over as the account in a child process of its own
// until the object ends. The body runs in a forked child of a threaded
// program: plain system calls only.
class AccountLoop
{
public:
    template <typename Step>
    AccountLoop(const telu::test::Account& account, Step step)
    {
        m_pid = ::fork();
        if (m_pid == 0)
        {
            if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
                ::setuid(account.uid) != 0)
                ::_exit(126);
            for (;;)
                step();
        }
    }
    ~AccountLoop() { Stop(); }
    AccountLoop(const AccountLoop&) = delete;
    AccountLoop& operator=(const AccountLoop&) = delete;
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Owner, group, mode and bytes of a file or folder, and the names a
// folder holds, to tell whether anything changed.
std::string Shape(const std::string& path)
{
    const struct stat st = Stat(path);
    std::string shape = ModeText(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        " links " + std::to_string(st.st_nlink);
    if (S_ISDIR(st.st_mode))
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            shape += " " + name;
    }
    else
    {
        shape += " " + ReadWhole(path);
    }
    return shape;
}

bool HasDefaultAcl(const std::string& path)
{
    return ::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
}

}  // namespace

// The server's account swaps the configuration folder for its link to a
// folder of root's elsewhere, in a loop, while root makes and secures the
// folder as every new service process does: the catalogue's folder is
// root's and sticky, so the swap is refused, and root works on what it made
// through descriptors anyway. Nothing outside the catalogue's folder changes.
TEST_F(StateSecurity, TheServersAccountSwappingTheConfigurationFolderChangesNothingOutside)
{
    const std::optional<telu::test::Account> serversAccount = ServersAccount();
    ASSERT_TRUE(serversAccount);
    const telu::test::Account& account = *serversAccount;
    const std::string config = ConfigFolder();
    const std::string planted = DatabaseFolder() + "/planted";
    const std::string outside = s_root + "/outside-root";
    std::filesystem::remove_all(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    { std::ofstream(outside + "/program") << "root's own\n"; }
    ::chmod((outside + "/program").c_str(), 0644);
    const std::string before = Shape(outside) + " | " + Shape(outside + "/program");

    AccountLoop attacker(account, [&] {
        // The link and root's new folder exchange names, back and forth;
        // the link comes back whenever root removed it.
        if (::syscall(SYS_renameat2, AT_FDCWD, planted.c_str(), AT_FDCWD, config.c_str(), RENAME_EXCHANGE) != 0 &&
            errno == ENOENT)
            ::symlink(outside.c_str(), planted.c_str());
    });
    ASSERT_TRUE(telu::test::WaitFor([&] { return S_ISLNK(Stat(planted).st_mode); }, std::chrono::seconds(10)))
        << "the account planted no link";
    const int tries = telu::test::kSanitized ? 40 : 200;
    for (int i = 0; i < tries; ++i)
    {
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
        if (!S_ISLNK(Stat(planted).st_mode))
            std::filesystem::remove_all(planted, ignored);
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        core.SecureConfigFolder();
    }
    attacker.Stop();
    EXPECT_EQ(Shape(outside) + " | " + Shape(outside + "/program"), before);
    EXPECT_FALSE(HasDefaultAcl(outside));

    // Root's folder is back once the account stops.
    std::filesystem::remove(planted);
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    ConfigFolder();
    const struct stat st = Stat(config);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(outside);
}

// The account plants a link at the configuration folder's name, to a folder
// only root may read: root's service makes its folder instead and never
// writes a trace through the link.
TEST_F(StateSecurity, NoTraceIsWrittenThroughALinkTheServersAccountPlants)
{
    const std::optional<telu::test::Account> serversAccount = ServersAccount();
    ASSERT_TRUE(serversAccount);
    const telu::test::Account& account = *serversAccount;
    const std::string config = ConfigFolder();
    const std::string rootOnly = s_root + "/root-only-traces";
    std::filesystem::remove_all(rootOnly);
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    std::filesystem::remove_all(config);
    ASSERT_EQ(telu::test::AsAccount(account, [&] { return ::symlink(rootOnly.c_str(), config.c_str()) == 0 ? 0 : 1; }),
              0);

    const telu::test::ProgramResult again = RunTelu({"-register"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
    EXPECT_EQ(ModeText(Stat(rootOnly).st_mode), "0700");
    const struct stat st = Stat(config);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(rootOnly);
}

// The account links files of root's (open to all, as protected hard links
// allow) into its folders and under the catalogue's name: a server start
// (by the library and by the tool), a backup and installing the instance
// again hand over what the account owns, never a file with a second name.
TEST_F(StateSecurity, APlantedHardLinkKeepsItsOwnerAndModeThroughAServerStartAndABackup)
{
    const std::optional<telu::test::Account> serversAccount = ServersAccount();
    ASSERT_TRUE(serversAccount);
    const telu::test::Account& account = *serversAccount;
    auto windows = [](const std::string& host) {
        CWideString out;
        platform::HostToWindowsPath(host, out);
        return out;
    };
    const std::string backups = DatabaseFolder() + "/DBBackup";
    std::filesystem::create_directory(backups);
    ASSERT_EQ(platform::HandPrivateFolderToDatabaseServer(backups), 0u);
    // The stop takes the service too: a server it started again would hold
    // the catalogue moved aside below under the catalogue's name, and the
    // backup would copy that one in place of the planted file.
    ASSERT_NO_FATAL_FAILURE(StopServer());
    ASSERT_TRUE(telu::test::ServersUnder(s_instance).empty());

    const std::string sources = s_root + "/planted-sources";
    std::filesystem::remove_all(sources);
    ASSERT_EQ(::mkdir(sources.c_str(), 0755), 0);
    const std::string kept = s_database + ".kept";
    struct Plant
    {
        std::string source;
        std::string link;
    };
    const std::vector<Plant> plants = {
        {sources + "/lock", s_instance + "/lock/planted"},
        {sources + "/tmp", s_instance + "/tmp/planted"},
        {sources + "/backup", backups + "/BRENVO_9.FBK"},
        {sources + "/catalogue", s_database},
    };
    for (const Plant& p : plants)
    {
        { std::ofstream(p.source) << "root's own\n"; }
        ASSERT_EQ(::chmod(p.source.c_str(), 0666), 0);
    }
    const std::string database = s_database;
    ASSERT_EQ(telu::test::AsAccount(account, [&] {
                  // The catalogue is the account's: it may move it aside in the
                  // sticky folder.
                  if (::rename(database.c_str(), kept.c_str()) != 0)
                      return 1;
                  for (const Plant& p : plants)
                      if (::link(p.source.c_str(), p.link.c_str()) != 0)
                          return 2;
                  return 0;
              }),
              0);
    std::vector<std::string> before;
    for (const Plant& p : plants)
        before.push_back(Shape(p.source));

    qzdba::CDBAccessMap* map = nullptr;
    qzdba::CDBAccessMap::GetOrCreateGlobalMap(map, true);
    ASSERT_NE(map, nullptr);
    qzdba::CErrorStatus started(qzdba::QZDB_E_FAIL);
    EXPECT_EQ(map->RestartServer(started), 1) << started.GetText().ToUtf8();
    try
    {
        map->Backup(QzOSAL::QzPath(windows(s_database)), QzOSAL::QzPath(windows(backups + "/planted-run.FBK")));
        ADD_FAILURE() << "a backup of a file that is no database";
    }
    catch (...)
    {
    }
    map->Release();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    const std::string tool = telu::test::SourceDir() + "/tools/instance";
    telu::test::ProgramResult out = telu::test::RunProgram({tool, "stop", s_instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    out = telu::test::RunProgram({tool, "start", s_instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    out = telu::test::RunProgram({telu::test::SourceDir() + "/tools/install-instance", s_instance, InstancePort()});
    EXPECT_EQ(out.exitCode, 0) << out.output;

    for (size_t i = 0; i < plants.size(); ++i)
        EXPECT_EQ(Shape(plants[i].source), before[i]) << plants[i].link;
    for (const Plant& p : plants)
        std::filesystem::remove(p.link);
    ASSERT_EQ(::rename(kept.c_str(), s_database.c_str()), 0);
    std::filesystem::remove_all(sources);
    telu::test::RunProgram({tool, "stop", s_instance});
}

// The account keeps a file of its own and a hard link of a root file open
// to all (as protected hard links allow) in lock/ and tmp/ and exchanges
// their names without pause while root starts the server with the tool and
// installs the instance again: a handover that judges a name and then acts
// on the name again would give root's file away; root's file stays root's.
TEST_F(StateSecurity, TheToolsHandOverNothingSwappedInWhileTheyRun)
{
    const std::optional<telu::test::Account> serversAccount = ServersAccount();
    ASSERT_TRUE(serversAccount);
    const telu::test::Account& account = *serversAccount;
    ASSERT_NO_FATAL_FAILURE(StopServer());

    const std::string sources = s_root + "/race-sources";
    std::filesystem::remove_all(sources);
    ASSERT_EQ(::mkdir(sources.c_str(), 0755), 0);
    const std::vector<std::string> folders = {s_instance + "/lock", s_instance + "/tmp"};
    std::vector<std::string> roots;
    for (const std::string& folder : folders)
    {
        const std::string source = sources + "/" + std::filesystem::path(folder).filename().string();
        { std::ofstream(source) << "root's own\n"; }
        ASSERT_EQ(::chmod(source.c_str(), 0666), 0);
        roots.push_back(source);
    }
    ASSERT_EQ(telu::test::AsAccount(account, [&] {
                  for (size_t i = 0; i < folders.size(); ++i)
                  {
                      const int own = ::open((folders[i] + "/swapped").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                      if (own < 0)
                          return 1;
                      ::close(own);
                      if (::link(roots[i].c_str(), (folders[i] + "/swapped-in").c_str()) != 0)
                          return 2;
                  }
                  return 0;
              }),
              0);
    AccountLoop attacker(account, [&] {
        for (const std::string& folder : folders)
            ::syscall(SYS_renameat2, AT_FDCWD, (folder + "/swapped").c_str(), AT_FDCWD,
                      (folder + "/swapped-in").c_str(), RENAME_EXCHANGE);
    });
    auto rootsOwn = [&](const std::string& run) {
        for (const std::string& source : roots)
        {
            const struct stat st = Stat(source);
            EXPECT_EQ(st.st_uid, 0u) << source << " after " << run;
            EXPECT_EQ(ModeText(st.st_mode), "0666") << source << " after " << run;
        }
    };
    const std::string tool = telu::test::SourceDir() + "/tools/instance";
    // Under the sanitizers a quarter of the tries: each is the same race.
    const int runs = telu::test::kSanitized ? 5 : 20;
    for (int i = 0; i < runs && !HasFailure(); ++i)
    {
        telu::test::ProgramResult out = telu::test::RunProgram({tool, "start", s_instance});
        EXPECT_EQ(out.exitCode, 0) << out.output;
        rootsOwn("start " + std::to_string(i + 1));
        // Killed, not stopped: a stop waits for the server to end its work.
        KillProgram(s_instance + "/bin/firebird");
    }
    for (int i = 0; i < runs && !HasFailure(); ++i)
    {
        const telu::test::ProgramResult out =
            telu::test::RunProgram({telu::test::SourceDir() + "/tools/install-instance", s_instance, InstancePort()});
        EXPECT_EQ(out.exitCode, 0) << out.output;
        rootsOwn("install " + std::to_string(i + 1));
    }
    attacker.Stop();
    for (const std::string& folder : folders)
    {
        std::filesystem::remove(folder + "/swapped");
        std::filesystem::remove(folder + "/swapped-in");
    }
    std::filesystem::remove_all(sources);
}

// Root runs the handover program the tools name: one that is missing, or
// that another account could have replaced, is refused in one line and the
// tool starts and hands over nothing.
TEST_F(StateSecurity, TheToolsRunNoHandoverProgramAnotherAccountCouldReplace)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    ASSERT_TRUE(nobody);
    // A service an earlier test left running would start the server again.
    ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
    KillProgram(s_instance + "/bin/firebird");
    ASSERT_TRUE(telu::test::ServersUnder(s_instance).empty());
    const std::string folder = s_root + "/handover-programs";
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string mark = folder + "/ran";
    auto program = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = folder + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho ran >>'" << mark << "'\n";
        ::chmod(path.c_str(), mode);
        ::chown(path.c_str(), owner, static_cast<gid_t>(-1));
        return path;
    };
    struct Case
    {
        std::string program;
        std::string line;
    };
    const std::string theirs = program("theirs", 0755, nobody->uid);
    const std::string open = program("open", 0775, 0);
    const std::string sticky = program("sticky", 01777, 0);
    const std::string uid = std::to_string(nobody->uid);
    const Case cases[] = {
        {folder + "/missing", "the handover program " + folder +
                                  "/missing is missing: build it (cmake --build build --target telu_boot) or name it "
                                  "in TELU_HANDOVER"},
        {theirs, "handover program " + theirs + " refused: " + theirs + " belongs to the account nobody (" + uid + "), not root"},
        {open, "handover program " + open + " refused: " + open + " is writable by the group gid " +
                   std::to_string(Stat(open).st_gid) + " (mode 0775)"},
        {sticky, "handover program " + sticky + " refused: " + sticky + " is writable by every account (mode 1777)"},
    };
    for (const Case& c : cases)
    {
        const telu::test::ProgramResult started = telu::test::RunProgram(
            {telu::test::SourceDir() + "/tools/instance", "start", s_instance}, "", {"TELU_HANDOVER=" + c.program});
        EXPECT_EQ(started.exitCode, 1) << started.output;
        EXPECT_EQ(started.output, "instance: " + c.line + "\n");
        const telu::test::ProgramResult installed =
            telu::test::RunProgram({telu::test::SourceDir() + "/tools/install-instance", s_instance, InstancePort()},
                                   "", {"TELU_HANDOVER=" + c.program});
        EXPECT_EQ(installed.exitCode, 1) << installed.output;
        EXPECT_EQ(installed.output, "install-instance: " + c.line + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a refused handover program ran";
    EXPECT_TRUE(telu::test::ServersUnder(s_instance).empty());
    std::filesystem::remove_all(folder);
}

// The tools' handover gives the server's account only what is root's or the
// account's already: another account's file or folder in the instance
// (its security database, its log, in lock/ and tmp/) keeps its owner and
// mode, one line each; root's files beside them are handed over.
TEST_F(StateSecurity, TheToolsHandoverLeavesAnotherAccountsFilesAsTheyAre)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    ASSERT_TRUE(nobody);
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    const char* handover = std::getenv("TELU_HANDOVER");
    ASSERT_NE(handover, nullptr);
    const std::string instance = s_root + "/handover-foreign";
    std::filesystem::remove_all(instance);
    ASSERT_EQ(::mkdir(instance.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((instance + "/lock").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((instance + "/tmp").c_str(), 0755), 0);
    const std::vector<std::string> theirs = {instance + "/security3.fdb", instance + "/firebird.log",
                                             instance + "/lock/theirs", instance + "/tmp/theirs"};
    for (const std::string& path : theirs)
    {
        { std::ofstream(path) << "nobody's\n"; }
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(::chown(path.c_str(), nobody->uid, nobody->gid), 0);
    }
    const std::string theirFolder = instance + "/tmp/folder";
    ASSERT_EQ(::mkdir(theirFolder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirFolder.c_str(), nobody->uid, nobody->gid), 0);
    const std::string roots = instance + "/lock/roots";
    { std::ofstream(roots) << "root's\n"; }

    const telu::test::ProgramResult out = telu::test::RunProgram({handover, server.name, instance});
    EXPECT_EQ(out.exitCode, 0) << out.output;
    for (const std::string& path : theirs)
    {
        EXPECT_EQ(Stat(path).st_uid, nobody->uid) << path;
        EXPECT_EQ(ModeText(Stat(path).st_mode), "0644") << path;
    }
    EXPECT_EQ(Stat(theirFolder).st_uid, nobody->uid);
    EXPECT_EQ(ModeText(Stat(theirFolder).st_mode), "0755");
    EXPECT_EQ(Stat(roots).st_uid, server.uid) << "the handover handed nothing over";
    std::vector<std::string> expected = theirs;
    expected.push_back(theirFolder);
    for (const std::string& path : expected)
    {
        const std::string line =
            path + " is not handed to the database server: it belongs to the account nobody (" +
            std::to_string(nobody->uid) + ")";
        EXPECT_NE(out.output.find(line), std::string::npos) << out.output;
    }
    EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), static_cast<long>(expected.size()))
        << out.output;
    std::filesystem::remove_all(instance);
}

// ---- the program's rights helpers, on folders of their own

class RightsHelpers : public StateSecurity
{
protected:
    std::string Fresh(const std::string& name)
    {
        const std::string folder = s_root + "/helpers/" + name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        return folder;
    }
    static CWideString Windows(const std::string& host)
    {
        CWideString out;
        platform::HostToWindowsPath(host, out);
        return out;
    }
    static void ExpectLocalGroupFolder(const std::string& folder, const char* what)
    {
        const struct stat st = Stat(folder);
        EXPECT_EQ(st.st_uid, 0u) << what;
        EXPECT_EQ(st.st_gid, LocalGid()) << what;
        EXPECT_EQ(st.st_mode & 03070, 03070u) << what << " " << ModeText(st.st_mode);
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << what;
    }
    telu::CServiceModule m_module;
};

TEST_F(RightsHelpers, GrantFolderAccessGivesLocalTheGroupAndLocalSystemRoot)
{
    const std::string folder = Fresh("grant");
    telu::CTELUCore core(m_module);
    ASSERT_TRUE(core.GrantFolderAccess(Windows(folder), sidLocal));
    ExpectLocalGroupFolder(folder, "Local");
    EXPECT_EQ(ModeText(Stat(folder).st_mode), "3770");
    // Granted once, read back as granted: a second call and LocalSystem's
    // grant change nothing.
    ASSERT_TRUE(core.GrantFolderAccess(Windows(folder), sidLocal));
    ASSERT_TRUE(core.GrantFolderAccess(Windows(folder), sidLocalSystem));
    ExpectLocalGroupFolder(folder, "LocalSystem after Local");
    EXPECT_EQ(ModeText(Stat(folder).st_mode), "3770");
    // Everyone is others: it reads, never writes.
    ASSERT_TRUE(core.GrantFolderAccess(Windows(folder), sidEveryone));
    EXPECT_EQ(ModeText(Stat(folder).st_mode), "3775");
}

// The catalogue's folder is root's, shared with the server's account; the
// Local group passes through it to find the catalogue by name and reaches it
// through the server.
TEST_F(RightsHelpers, SecureDatabaseFolderHandsTheCatalogueFolderToTheServer)
{
    const std::string folder = DatabaseFolder();
    telu::CTELUCore core(m_module);
    ASSERT_TRUE(core.EnsureLogin());
    ::chown(folder.c_str(), 0, 0);
    ::chmod(folder.c_str(), 0700);
    ::chown(s_database.c_str(), 0, LocalGid());
    ::chmod(s_database.c_str(), 0660);
    core.SecureDatabaseFolder();
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    const struct stat folderStat = Stat(folder);
    EXPECT_EQ(folderStat.st_uid, 0u);
    EXPECT_EQ(folderStat.st_gid, server.gid);
    EXPECT_EQ(ModeText(folderStat.st_mode), "1731");
    const struct stat st = Stat(s_database);
    EXPECT_EQ(st.st_uid, server.uid);
    EXPECT_EQ(ModeText(st.st_mode), "0600");
    qzdba::CDBAccessMap::LogoutGlobalMap();
}

TEST_F(RightsHelpers, SecureConfigFolderMakesTheConfigurationFolderTheLocalGroups)
{
    const std::string folder = ConfigFolder();
    std::filesystem::remove_all(folder);
    telu::CTELUCore core(m_module);
    core.SecureConfigFolder();
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    ExpectLocalGroupFolder(folder, "configuration folder");
}

TEST_F(RightsHelpers, SecureRegistryKeysGivesLocalSystemTheKeysAndKeepsTheHiveClosed)
{
    const char16_t* path = u"Software\\Brenvo\\Common\\Database\\TELU";
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Create(RegRoot::LocalMachine, CWideString(path), platform::KEY_ALL_ACCESS, key), 0u);
    // A list that leaves LocalSystem out (one account's only).
    platform::SecurityDescriptor oneAccount;
    oneAccount.daclPresent = true;
    oneAccount.control = platform::SE_DACL_PRESENT;
    oneAccount.dacl.push_back(platform::AccessEntry{false, 0, 0xF003F, CWideString(u"S-1-22-1-65534")});
    ASSERT_EQ(platform::SetKeySecurity(key, platform::DACL_SECURITY_INFORMATION, oneAccount), 0u);
    uint32_t before = 0;
    platform::SecurityDescriptor read;
    ASSERT_EQ(platform::GetKeySecurity(key, read), 0u);
    ASSERT_EQ(platform::GetEffectiveRightsFromAcl(read.dacl, platform::kSidLocalSystem, before), 0u);
    ASSERT_EQ(before, 0u);

    telu::CTELUCore core(m_module);
    core.SecureRegistryKeys();
    platform::SecurityDescriptor after;
    ASSERT_EQ(platform::GetKeySecurity(key, after), 0u);
    uint32_t mask = 0;
    ASSERT_EQ(platform::GetEffectiveRightsFromAcl(after.dacl, platform::kSidLocalSystem, mask), 0u);
    EXPECT_NE(mask & platform::GENERIC_ALL, 0u);
    const struct stat hive = Stat(s_root + "/registry/HKLM.reg");
    EXPECT_EQ(ModeText(hive.st_mode), "0640");
    EXPECT_EQ(hive.st_gid, LocalGid());
}

TEST_F(RightsHelpers, CreateFolderTreeAppliesTheListToTheLastFolderOrToAll)
{
    for (bool parentsToo : {false, true})
    {
        const std::string base = Fresh(parentsToo ? "tree-all" : "tree-last");
        ::chmod(base.c_str(), 0755);
        CSecurityAttributes attributes(sidLocal, platform::GENERIC_ALL, platform::GRANT_ACCESS, 3, 0);
        ASSERT_TRUE(telu::CTELUCore::CreateFolderTree(Windows(base + "/a/b/c"), &attributes, parentsToo));
        ExpectLocalGroupFolder(base + "/a/b/c", "last folder");
        for (const char* parent : {"/a", "/a/b"})
        {
            const struct stat st = Stat(base + parent);
            EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << parent;
            EXPECT_EQ(st.st_gid == LocalGid(), parentsToo) << parent;
        }
    }
}

}  // namespace
