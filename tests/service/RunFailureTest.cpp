// A run typed on the command line that failed says so on standard error in
// one line, naming what failed and the log with the rest; its exit code
// stays 0 (installers rely on it).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/NamedEvent.h"
#include "platform/Security.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "service/LoginFailure.h"
#include "tests/support/HangingFs.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/SleepingProcesses.h"
#include "tests/service/ProgramSupport.h"

using namespace telutest;

namespace {

std::string ModeText(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "no folder";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string BootProgram()
{
    return (std::filesystem::path(Program()).parent_path() / "telu-boot").string();
}

struct Outcome
{
    int exitCode = -1;
    std::vector<std::string> errorLines;
    std::string all;  // both streams, for the failure message
};

// Runs the command with TELU_ROOT=root, its standard error kept apart.
Outcome RunWithRoot(const std::string& root, const std::vector<std::string>& command, const std::string& errorFile,
                    const std::vector<std::string>& environment = {})
{
    // Run in an empty folder of its own: whatever a run writes by a path
    // that is not absolute lands there.
    const std::string workingFolder = errorFile + ".cwd";
    std::filesystem::remove_all(workingFolder);
    std::filesystem::create_directories(workingFolder);
    ::chmod(workingFolder.c_str(), 01777);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$TELU_TEST_CWD\" && exec \"$@\" 2>\"$TELU_TEST_STDERR\"",
                                     "sh"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<std::string> variables = {"TELU_ROOT=" + root, "TELU_TEST_STDERR=" + errorFile,
                                          "TELU_TEST_CWD=" + workingFolder};
    variables.insert(variables.end(), environment.begin(), environment.end());
    const telu::test::ProgramResult result = telu::test::RunProgram(argv, "", variables);
    for (const auto& entry : std::filesystem::directory_iterator(workingFolder))
        ADD_FAILURE() << "the run wrote " << entry.path().filename() << " into the folder it ran in";
    Outcome outcome;
    outcome.exitCode = result.exitCode;
    const std::string errors = ReadWhole(errorFile);
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);)
        outcome.errorLines.push_back(line);
    outcome.all = "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.output + "\nstderr: " + errors;
    return outcome;
}

class RunFailure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedRoot = std::getenv("TELU_ROOT");
        m_suiteRoot = telu::test::MakeTempFolder("runfailure");
    }
    void TearDown() override
    {
        for (const std::string& root : m_roots)
        {
            ::setenv("TELU_ROOT", root.c_str(), 1);
            RunTelu({"-unregister", "-remove"});
            KillProgram(Program());
        }
        for (const std::string& instance : m_instances)
            KillProgram(instance + "/bin/firebird");
        ::setenv("TELU_ROOT", m_savedRoot.c_str(), 1);
    }
    // A state root of the case's own, made the process's for its set-up.
    std::string NewRoot(const std::string& name)
    {
        const std::string root = m_suiteRoot + "/" + name;
        std::filesystem::create_directories(root);
        ::setenv("TELU_ROOT", root.c_str(), 1);
        m_roots.push_back(root);
        return root;
    }
    // Registers the root's instance; answers its catalogue's path, empty
    // when the registration failed or made none.
    std::string RegisteredCatalogue(const std::string& root)
    {
        EXPECT_EQ(RunTelu({"-register"}).exitCode, 0);
        // Once more, now that there is nothing to make: the work of a
        // registration that waits for nothing, on this machine now.
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(RunTelu({"-register"}).exitCode, 0);
        m_ownWork = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.path().filename() == "brenvo.fdb")
                return entry.path().string();
        return {};
    }
    // A new root of the case's own (made the process's) with its own
    // database instance, registered; answers its catalogue's path, empty when
    // the registration made none.
    std::string RegisteredNewRoot(const std::string& name)
    {
        const std::string root = NewRoot(name);
        m_instances.push_back(InstallDefaultInstance());
        return RegisteredCatalogue(root);
    }
    // Runs -register on the root with the command's wait bound set to
    // `bound`: it must end in one line on standard error naming `holder`'s
    // process, within one bound in all and the command's own work. That work
    // is allowed a bound, or three times what a registration that waited for
    // nothing took in this run where the machine is slower than that: a wait
    // outside the bound (two start-up event waits of 20 s, a lock's 30 s, a
    // mount's for good) still overruns it. Answers the run for the caller's
    // further checks.
    Outcome RegisterRefusedWithinBound(const std::string& root, std::chrono::milliseconds bound, pid_t holder)
    {
        const auto begun = std::chrono::steady_clock::now();
        const Outcome outcome = RunWithRoot(root, {Program(), "-register"}, m_suiteRoot + "/stderr",
                                            {"TELU_KEEPER_WAIT_MS=" + std::to_string(bound.count())});
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_EQ(outcome.errorLines.size(), 1u) << outcome.all;
        if (!outcome.errorLines.empty())
        {
            EXPECT_NE(outcome.errorLines[0].find("held by process " + std::to_string(holder) + " ("),
                      std::string::npos)
                << outcome.all;
        }
        EXPECT_LT(took, bound + std::max<std::chrono::milliseconds>(bound, 3 * m_ownWork))
            << "a registration that waited for nothing took " << m_ownWork.count() << " ms: " << outcome.all;
        return outcome;
    }
    std::string m_savedRoot;
    std::string m_suiteRoot;
    std::vector<std::string> m_roots;
    std::vector<std::string> m_instances;
    std::chrono::milliseconds m_ownWork{0};  // the last registration that waited for nothing
};

TEST_F(RunFailure, AFailedRunSaysWhatFailedInOneLineOnStandardErrorAndExitsWithZero)
{
    std::unique_ptr<telu::test::PortHolder> taker;
    std::string missingServer;
    struct Case
    {
        const char* name;
        // Makes the case's state root; answers TELU_ROOT for the run.
        std::function<std::string()> setUp;
        std::vector<std::string> command;
        std::string expected;  // the line's start
        bool namesLog;         // the line ends with the event log's path
        bool whole = false;    // the line is `expected` and the log's path, nothing between
    };
    // A root with no database instance named, in the words telu-demo uses too.
    const auto noInstance = [](const std::string& root) {
        return "telu: -register failed: the login to the database failed: the state root " + root +
               " names no database instance: it is not set up (tools/install-instance <folder> <port>, telu-demo "
               "instance <folder>, then telu -register) (0x80000026)";
    };
    // A stored password the server refuses, once the server runs (after
    // -shutdowntelu) and once -register has to start it (after -unregister).
    const auto wrongPassword = [&](const char* name, const char* stop) {
        const std::string root = NewRoot(name);
        m_instances.push_back(InstallDefaultInstance());
        EXPECT_EQ(RunTelu({"-register"}).exitCode, 0);
        RunTelu({stop});
        platform::RegKey config;
        EXPECT_EQ(platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kConfigKey),
                                         platform::KEY_ALL_ACCESS, config),
                  0u);
        const std::vector<uint8_t> other(32, 0x5a);
        EXPECT_EQ(config.SetValue(u"Password", platform::REG_BINARY, other.data(), 32), 0u);
        return root;
    };
    const std::string refused =
        "telu: -register failed: the login to the database failed: the database server refused the stored password "
        "(0x80000000)";
    const auto fileRoot = [this] {
        const std::string file = m_suiteRoot + "/rootfile";
        std::ofstream(file) << "not a folder";
        return file;
    };
    const Case cases[] = {
        {"register under a root that is a file", fileRoot, {Program(), "-register"},
         "telu: state root " + m_suiteRoot + "/rootfile refused: " + m_suiteRoot + "/rootfile is not a folder", false},
        {"watchdirchanged under a root that is a file", fileRoot, {Program(), "-watchdirchanged"},
         "telu: state root " + m_suiteRoot + "/rootfile refused: " + m_suiteRoot + "/rootfile is not a folder", false},
        {"boot under a root that is a file", fileRoot, {BootProgram()},
         "telu-boot: state root " + m_suiteRoot + "/rootfile refused: " + m_suiteRoot + "/rootfile is not a folder",
         false},
        {"watchdirchanged without a service", [this] { return NewRoot("noservice"); },
         {Program(), "-watchdirchanged"},
         "telu: -watchdirchanged failed: the state root " + m_suiteRoot +
             "/noservice has no service Telu: it is not registered (telu -register)",
         true, true},
        {"register without a database instance", [this] { return NewRoot("noinstance"); },
         {Program(), "-register"}, noInstance(m_suiteRoot + "/noinstance"), true, true},
        // A root not made yet is made (and fails at its missing instance).
        {"register under a root not made yet",
         [this] {
             const std::string root = m_suiteRoot + "/notyet/root";
             ::setenv("TELU_ROOT", root.c_str(), 1);
             m_roots.push_back(root);
             return root;
         },
         {Program(), "-register"}, noInstance(m_suiteRoot + "/notyet/root"), true, true},
        // The causes a person can act on are named in words.
        {"register while another program holds the server's port",
         [&] {
             const std::string root = NewRoot("porttaken");
             const std::string instance = InstallDefaultInstance();
             m_instances.push_back(instance);
             taker = std::make_unique<telu::test::PortHolder>(InstancePort(instance));
             EXPECT_TRUE(taker->Listening());
             return root;
         },
         {Program(), "-register"},
         "telu: -register failed: the login to the database failed: another program holds the database server's "
         "port (0x",
         true},
        {"register with the server's program gone",
         [&] {
             const std::string root = NewRoot("noserver");
             missingServer = InstallDefaultInstance() + "/bin/firebird";
             std::filesystem::remove(missingServer);
             return root;
         },
         {Program(), "-register"},
         "telu: -register failed: the login to the database failed: the database server's program /",
         true},
        {"register with a stored password the server refuses",
         [&] { return wrongPassword("wrongpassword", "-shutdowntelu"); }, {Program(), "-register"}, refused, true,
         true},
        {"register after unregister with a stored password the server refuses",
         [&] { return wrongPassword("wrongpasswordstopped", "-unregister"); }, {Program(), "-register"}, refused,
         true, true},
        {"register with the instance in a folder the server's account cannot enter",
         [&] {
             const std::string root = NewRoot("unreachable");
             const std::string closed = m_suiteRoot + "/closed";
             std::filesystem::create_directories(closed);
             ::chmod(closed.c_str(), 0700);
             platform::RegKey key;
             platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey),
                                      platform::KEY_ALL_ACCESS, key);
             key.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(closed + "/firebird"));
             return root;
         },
         {Program(), "-register"},
         "telu: instance " + m_suiteRoot + "/closed/firebird refused: the database server's account " +
             platform::AccountText(platform::DatabaseServerAccount().uid) + " cannot enter " + m_suiteRoot + "/closed (mode 0700",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string root = c.setUp();
        const Outcome outcome = RunWithRoot(root, c.command, m_suiteRoot + "/stderr");
        EXPECT_EQ(outcome.exitCode, 0) << outcome.all;
        EXPECT_EQ(outcome.errorLines.size(), 1u) << outcome.all;
        if (outcome.errorLines.size() != 1)
            continue;
        const std::string& line = outcome.errorLines[0];
        EXPECT_EQ(line.rfind(c.expected, 0), 0u) << line;
        if (std::string(c.name) == "register with the server's program gone")
        {
            EXPECT_NE(line.find(missingServer + " is missing or cannot be run (0x"), std::string::npos) << line;
        }
        if (std::string(c.name) == "register under a root not made yet")
        {
            EXPECT_EQ(ModeText(root), "0755");
        }
        const std::string log = "; see " + root + "/log/eventlog/Telu.log";
        if (c.whole)
        {
            EXPECT_EQ(line, c.expected + (c.namesLog ? log : std::string()));
        }
        if (c.namesLog)
            EXPECT_TRUE(line.size() > log.size() && line.compare(line.size() - log.size(), log.size(), log) == 0)
                << line;
        else
            EXPECT_EQ(line.find("; see "), std::string::npos) << line;
    }
}

TEST_F(RunFailure, ARunThatWorkedPrintsNothingOnStandardError)
{
    const std::string root = NewRoot("works");
    m_instances.push_back(InstallDefaultInstance());
    const Outcome registered = RunWithRoot(root, {Program(), "-register"}, m_suiteRoot + "/stderr");
    EXPECT_EQ(registered.exitCode, 0) << registered.all;
    EXPECT_TRUE(registered.errorLines.empty()) << registered.all;
    const Outcome notified = RunWithRoot(root, {Program(), "-watchdirchanged"}, m_suiteRoot + "/stderr");
    EXPECT_EQ(notified.exitCode, 0) << notified.all;
    EXPECT_TRUE(notified.errorLines.empty()) << notified.all;
}

// A service that no longer answers (stopped by a signal) keeps a typed
// shutdown or unregistration waiting: the run says that it waits and how
// long at most (the stop's own waits, shortened here, or what is left of the
// command's bound when that is shorter), ends the service and says that it
// had to.
TEST_F(RunFailure, AShutdownOrUnregisterSaysThatItWaitsForAServiceThatDoesNotAnswerAndThatItEndedIt)
{
    const std::string root = NewRoot("stoppedservice");
    m_instances.push_back(InstallDefaultInstance());
    struct Case
    {
        const char* keyword;
        const char* wait;  // the run's setting
        int most;          // the longest wait the line may say, in seconds
    };
    for (const Case c : {Case{"-shutdowntelu", "TELU_SHUTDOWN_WAIT_MS=300", 1},
                         Case{"-unregister", "TELU_SHUTDOWN_WAIT_MS=300", 1},
                         Case{"-shutdowntelu", "TELU_KEEPER_WAIT_MS=3000", 3}})
    {
        const char* const keyword = c.keyword;
        SCOPED_TRACE(std::string(keyword) + " " + c.wait);
        ASSERT_EQ(RunTelu({"-register"}).exitCode, 0);
        ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
        platform::ServiceStatus status;
        ASSERT_EQ(platform::ServiceControl().QueryStatus(u"Telu", status), 0u);
        platform::ProcessHandle service = platform::ProcessHandle::Open(status.processId);
        ASSERT_TRUE(service.IsValid());
        ASSERT_TRUE(service.SendSignal(SIGSTOP));
        // Whatever fails below, the clean-up never meets a service that does
        // not answer.
        const std::shared_ptr<void> killer(nullptr, [&](void*) {
            service.SendSignal(SIGKILL);
            service.WaitForExit(std::chrono::seconds(10));
        });

        const Outcome outcome = RunWithRoot(root, {Program(), keyword}, m_suiteRoot + "/stderr", {c.wait});
        EXPECT_EQ(outcome.exitCode, 0) << outcome.all;
        const std::string named = "process " + std::to_string(status.processId) + " (account root (0), running " +
                                  std::filesystem::canonical(Program()).string() + ")";
        const std::string waits = "telu: " + std::string(keyword) + ": the service, " + named +
                                  ", has not stopped yet: waiting for it, up to ";
        ASSERT_EQ(outcome.errorLines.size(), 2u) << outcome.all;
        const std::string& said = outcome.errorLines[0];
        EXPECT_EQ(said.rfind(waits, 0), 0u) << said;
        const int seconds = said.size() > waits.size() ? std::atoi(said.c_str() + waits.size()) : -1;
        EXPECT_GE(seconds, 0) << said;
        EXPECT_LE(seconds, c.most) << said;
        EXPECT_EQ(said.substr(std::min(said.size(), waits.size() + std::to_string(seconds).size())),
                  " s, before it is ended")
            << said;
        EXPECT_EQ(outcome.errorLines[1],
                  "telu: " + std::string(keyword) + ": the service, " + named + ", did not stop when asked: it was ended");
        // The kill has been sent when the run ends; the process may take a moment to go.
        EXPECT_TRUE(service.WaitForExit(std::chrono::seconds(10))) << outcome.all;
    }
}

// A typed command whose catalogue keeper another process holds past the
// keeper's wait moves nothing, and its one line on standard error names
// the lock and the process that holds it. Each command meets the files it
// would move: the catalogue in place (-preupdate, -unregister), set aside
// (-register), or a conversion's swap cut short between its renames
// (-convert); once the lock is free, the last two move them.
TEST_F(RunFailure, ACommandWhoseKeeperIsHeldNamesTheHolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    const std::string catalogue = RegisteredNewRoot("keeperheld");
    const std::string root = m_roots.back();
    const std::string instance = m_instances.back();
    ASSERT_FALSE(catalogue.empty());
    const std::string folder = std::filesystem::path(catalogue).parent_path().string();
    const std::string lock = folder + "/Catalogue.lock";
    const std::string working = folder + "/_tmp_conv_dst.fdb";
    const std::string keptOld = folder + "/BRENVO_OLD_1_5.fdb";
    // The catalogue's database files by name, each with its inode.
    const auto databases = [&] {
        std::map<std::string, ino_t> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
        {
            std::string extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
            struct stat st{};
            if (extension == ".fdb" && ::lstat(entry.path().c_str(), &st) == 0)
                found[entry.path().filename().string()] = st.st_ino;
        }
        return found;
    };
    // A conversion stopped between its renames: the old catalogue kept, the
    // converted one not yet under the database's name, the record naming
    // both. The command finishes the swap by moving the converted one.
    const auto swapCutShort = [&] {
        RunTelu({"-shutdowntelu"});
        KillProgram(instance + "/bin/firebird");
        std::filesystem::rename(catalogue, working);
        std::filesystem::copy_file(working, keptOld);
        CWideString windowsKept, windowsDatabase;
        ASSERT_EQ(platform::HostToWindowsPath(keptOld, windowsKept), 0u);
        ASSERT_EQ(platform::HostToWindowsPath(catalogue, windowsDatabase), 0u);
        platform::RegKey key;
        ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                           platform::KEY_ALL_ACCESS, key),
                  0u);
        ASSERT_EQ(key.SetString(u"TempBackup", windowsKept), 0u);
        ASSERT_EQ(key.SetString(u"RegularPath", windowsDatabase), 0u);
    };
    const struct
    {
        const char* command;
        std::function<void()> setUp;
    } cells[] = {
        {"-preupdate", [] {}},
        {"-unregister", [] {}},
        {"-register", [&] { ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0); }},
        {"-convert",
         [&] {
             ASSERT_EQ(RunTelu({"-register"}).exitCode, 0);
             ASSERT_TRUE(std::filesystem::exists(catalogue));
             ASSERT_NO_FATAL_FAILURE(swapCutShort());
         }},
    };
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.command);
        ASSERT_NO_FATAL_FAILURE(cell.setUp());
        // Held by a process of its own: an open file description's lock
        // conflicts with the command's whichever process holds it; the
        // holder is named by what it runs.
        const pid_t child = ::fork();
        if (child == 0)
        {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_len = 1;
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        const std::shared_ptr<void> reap(nullptr, [&](void*) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        });
        ASSERT_TRUE(telu::test::WaitFor([&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_len = 1;
            const bool free = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
            if (fd >= 0)
                ::close(fd);
            return !free;
        }));
        const std::map<std::string, ino_t> before = databases();
        const Outcome outcome =
            RunWithRoot(root, {Program(), cell.command}, m_suiteRoot + "/stderr", {"TELU_KEEPER_WAIT_MS=500"});
        // The exit code stays 0 in every run mode.
        EXPECT_EQ(outcome.exitCode, 0) << outcome.all;
        // Past its short bound the command leaves a database server that is
        // still stopping to end on its own, and may say so first.
        std::vector<std::string> lines = outcome.errorLines;
        const std::string serverLeft = std::string("telu: ") + cell.command + ": the database server, process ";
        std::erase_if(lines, [&](const std::string& l) {
            return l.rfind(serverLeft, 0) == 0 && l.find("is left to end on its own") != std::string::npos;
        });
        ASSERT_EQ(lines.size(), 1u) << outcome.all;
        const std::string& line = lines[0];
        EXPECT_EQ(line.rfind(std::string("telu: ") + cell.command + " failed: ", 0), 0u) << line;
        EXPECT_NE(line.find("the keeper's lock " + lock + " could not be taken: it is held by process " +
                            std::to_string(child) + " ("),
                  std::string::npos)
            << line;
        EXPECT_EQ(databases(), before) << "a database file was moved, made or deleted";
    }
    // Without a holder, the last two commands move what they were kept from.
    ASSERT_TRUE(std::filesystem::exists(working));
    EXPECT_EQ(RunTelu({"-convert"}).exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(catalogue));
    EXPECT_FALSE(std::filesystem::exists(working));
}

// A command whose steps each meet a lock held (by a process that is
// stopped, and so never lets go) waits for it one bound in all, not a
// bound at each step, and its one line names the holder: the keeper's lock
// (the registration's look at the catalogue and its login each judge a
// restore's copy inside the keeper), and the credentials' set-up lock a
// member holds (each login of the command sets its credentials up), and
// the start-up event a member keeps unsignalled (each login of the command
// waits for its start-up work).
TEST_F(RunFailure, ARegisterBehindAHeldLockEndsWithinOneBound)
{
    telu::test::LocalMember local;
    if (!local.skip.empty())
        GTEST_SKIP() << local.skip;
    const std::optional<telu::test::Account>& member = local.account;
    const std::string catalogue = RegisteredNewRoot("lockbound");
    const std::string root = m_roots.back();
    ASSERT_FALSE(catalogue.empty());
    const std::filesystem::path folder = std::filesystem::path(catalogue).parent_path();
    const std::string copy = (folder / "TmpRest.fdb").string();
    const struct
    {
        const char* lock;
        std::string path;
        std::optional<telu::test::Account> holder;  // none: root
        std::function<void()> setUp;
        bool saysAllWaited = false;  // its line says how long the command waited in all
        off_t byte = 0;  // the byte held for good; any other: an event's, its holders' byte shared
    } cells[] = {
        {"the keeper's lock", (folder / "Catalogue.lock").string(), std::nullopt,
         [&] { std::filesystem::copy_file(catalogue, copy); }, true},
        {"the credentials' set-up lock",
         platform::NamedEvent::LockFilePath(CWideString(u"Global\\QzDBACredentials") + qzdba::kDefaultInstanceName),
         member, [&] { std::filesystem::remove(copy); }},
        // A holder of the start-up event that never signals: its holders'
        // byte shared, its unsignalled byte for good.
        {"the start-up event",
         platform::NamedEvent::LockFilePath(CWideString(u"Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a")),
         member, [] {}, false, 1},
    };
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.lock);
        // The lock is the case's alone: the service the registration, or
        // the last cell's command, started holds none of it meanwhile (a
        // login of it that met the start-up event signalled signals it again
        // as it goes on, after the cell's holder cleared it).
        ASSERT_NO_FATAL_FAILURE(StopServiceAndWait());
        ASSERT_NO_FATAL_FAILURE(cell.setUp());
        ASSERT_TRUE(std::filesystem::exists(cell.path));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0)
        {
            const auto& as = cell.holder;
            if (as && (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
                       ::setuid(as->uid) != 0))
                ::_exit(126);
            const int fd = ::open(cell.path.c_str(), O_RDWR | O_CLOEXEC);
            struct flock shared{};
            shared.l_type = F_RDLCK;
            shared.l_len = 1;
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_start = cell.byte;
            fl.l_len = 1;
            // An event's creator clears its signalled flag.
            const char held = fd >= 0 &&
                                      (cell.byte == 0 || (::fcntl(fd, F_OFD_SETLK, &shared) == 0 &&
                                                          ::ftruncate(fd, 0) == 0)) &&
                                      ::fcntl(fd, F_OFD_SETLK, &fl) == 0
                                  ? 1
                                  : 0;
            if (::write(ready[1], &held, 1) != 1 || held == 0)
                ::_exit(1);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        const std::shared_ptr<void> reap(nullptr, [&](void*) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        });
        char held = 0;
        ASSERT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_EQ(held, 1);
        // Long beside the command's own work, which the sanitizers slow: the
        // elapsed time only tells one bound from two.
        constexpr auto kBound = std::chrono::seconds(8);
        const Outcome outcome = RegisterRefusedWithinBound(root, kBound, child);
        ASSERT_EQ(outcome.errorLines.size(), 1u) << outcome.all;
        if (!cell.saysAllWaited)
            continue;
        // The wait the bound cut short says the command's wait, not its own.
        std::smatch said;
        ASSERT_TRUE(std::regex_search(outcome.errorLines[0], said,
                                      std::regex(", and this command has waited for held locks ([0-9]+\\.[0-9]) s in all")))
            << outcome.all;
        const double seconds = std::stod(said[1].str());
        EXPECT_GE(seconds, std::chrono::duration<double>(kBound).count() - 0.1) << outcome.all;
        EXPECT_LT(seconds, std::chrono::duration<double>(2 * kBound).count()) << outcome.all;
    }
}

// A mount that stops answering, with a file of it held open by another
// process, holds no refusal: a -register kept from the keeper's lock ends
// within its bound and names the holder (each look for who holds the lock
// reads every descriptor on the machine, the held file's too, and once
// waited with the mount).
TEST_F(RunFailure, ARegisterRefusedWhileAMountStopsAnsweringEndsWithinItsBound)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string catalogue = RegisteredNewRoot("stalledmount");
    const std::string root = m_roots.back();
    ASSERT_FALSE(catalogue.empty());
    const std::filesystem::path folder = std::filesystem::path(catalogue).parent_path();
    // A restore's copy: the registration judges it inside the keeper.
    std::filesystem::copy_file(catalogue, folder / "TmpRest.fdb");
    telu::test::HangingFs fs(m_suiteRoot + "/stalled");
    fs.AddFile("media/song.mp3", "far");
    // Its holder, forked before the lock is taken, holds no copy of it.
    ASSERT_GT(fs.HoldOpen("media/song.mp3"), 0);
    telu::test::HeldKeeperLock lock((folder / "Catalogue.lock").string());
    ASSERT_TRUE(lock.Held());
    // Resumed past the limit, so that a run that waits fails the test
    // rather than holding it for good.
    constexpr auto kBound = std::chrono::seconds(6);
    constexpr auto kLimit = std::chrono::seconds(120);
    const telu::test::ResumeWatchdog watchdog(fs, kLimit);
    fs.Stall();
    RegisterRefusedWithinBound(root, kBound, ::getpid());
}

// -unregister on a machine where a mount stops answering (a file of it held
// open by another process), thousands of processes sleep and a restore's
// copy waits to go back behind its holder ends within its one bound, exit 0:
// the service, whose login retries the put-back under the keeper's lock, is
// waited for within the bound and then ended, named, and the catalogue and
// the copy stay as they are.
TEST_F(RunFailure, AnUnregisterAmongAStalledMountManyProcessesAndAHeldCopyEndsWithinItsBound)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string catalogue = RegisteredNewRoot("stalledunregister");
    const std::string root = m_roots.back();
    ASSERT_FALSE(catalogue.empty());
    RunTelu({"-shutdowntelu"});
    const std::filesystem::path folder = std::filesystem::path(catalogue).parent_path();
    // A catalogue that cannot be opened beside a restore's sound copy: a
    // login puts the copy back, here behind its holder for good.
    const std::string copy = (folder / "TmpRest.fdb").string();
    std::filesystem::copy_file(catalogue, copy);
    std::ofstream(catalogue, std::ios::binary | std::ios::trunc) << std::string(64 * 1024, '\x5a');
    telu::test::HeldFile reader(copy, O_RDONLY);
    ASSERT_GT(reader.pid, 0);
    telu::test::HangingFs fs(m_suiteRoot + "/stalled");
    fs.AddFile("media/song.mp3", "far");
    ASSERT_GT(fs.HoldOpen("media/song.mp3"), 0);
    // A thousand: more make every other test program's looks meanwhile
    // miss processes on a loaded machine.
    telu::test::SleepingProcesses crowd(1000);
    ASSERT_GE(crowd.Started(), 800);
    // The service, started with its own bound (30 s), is told to watch
    // the folders: its login then retries the put-back, holding the
    // keeper's lock. The command that tells it gives up on its own login
    // at once.
    ASSERT_EQ(platform::ServiceControl().StartService(u"Telu"), 0u);
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    RunWithRoot(root, {Program(), "-watchdirchanged"}, m_suiteRoot + "/stderr", {"TELU_KEEPER_WAIT_MS=500"});
    const std::string lock = (folder / "Catalogue.lock").string();
    ASSERT_TRUE(telu::test::WaitFor(
        [&] {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock held{};
            held.l_type = F_WRLCK;
            held.l_len = 1;
            const bool locked = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &held) == 0 && held.l_type != F_UNLCK;
            if (fd >= 0)
                ::close(fd);
            return locked;
        },
        std::chrono::seconds(60)))
        << "the service's login never took the keeper";
    const std::vector<uint32_t> services = ProgramProcesses(Program());
    ASSERT_EQ(services.size(), 1u);
    // A database server that cannot end its stop within the bound: stopped.
    const std::string serverProgram = m_instances.back() + "/bin/firebird";
    const std::vector<uint32_t> servers = ProgramProcesses(serverProgram);
    ASSERT_EQ(servers.size(), 1u);
    platform::ProcessHandle server = platform::ProcessHandle::Open(servers[0]);
    ASSERT_TRUE(server.IsValid());
    ASSERT_TRUE(server.SendSignal(SIGSTOP));
    const std::shared_ptr<void> killer(nullptr, [&](void*) {
        server.SendSignal(SIGKILL);
        server.WaitForExit(std::chrono::seconds(30));
    });
    // Resumed past the limit, so that a run that waits fails the test
    // rather than holding it for good.
    constexpr auto kBound = std::chrono::seconds(10);
    constexpr auto kLimit = std::chrono::seconds(180);
    const telu::test::ResumeWatchdog watchdog(fs, kLimit);
    fs.Stall();
    const std::string eventLog = root + "/log/eventlog/Telu.log";
    const size_t eventsBefore = ReadWhole(eventLog).size();
    const auto begun = std::chrono::steady_clock::now();
    const Outcome outcome =
        RunWithRoot(root, {Program(), "-unregister"}, m_suiteRoot + "/stderr",
                    {"TELU_KEEPER_WAIT_MS=" + std::to_string(std::chrono::milliseconds(kBound).count())});
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(outcome.exitCode, 0) << outcome.all;
    // The bound, and what the command does past it: its walks of /proc
    // share one grace past the bound (a second, three on a machine too busy
    // to run them), the program starts before its first wait, and the
    // process's own exit follows the return of its main. 10.3-10.7 s on two
    // cores at a load of 30; with a second at least for each walk and a
    // fixed pause of the shutdown it took 10.9-12.3 s, with the server's
    // stop outside the bound 21 s. Under the sanitizers on one busy CPU:
    // 2.2 s to the first wait, 0.6-0.8 s from main's return to the end;
    // with an unbounded list of the processes and a second walk of it past
    // the bound 17.6 s.
    EXPECT_LT(took, kBound + std::chrono::seconds(5)) << outcome.all;
    // The server's stop outlasted the bound: it is named, asked to stop and
    // left to end on its own.
    const std::string serverLine = "telu: -unregister: the database server, " +
                                   platform::ProcessHolder(servers[0]).Text() +
                                   ", had not stopped when the command's wait ran out (";
    EXPECT_NE(std::find_if(outcome.errorLines.begin(), outcome.errorLines.end(),
                           [&](const std::string& line) {
                               return line.rfind(serverLine, 0) == 0 &&
                                      line.find(" s in all): it was asked to stop and is left to end on its own") !=
                                          std::string::npos;
                           }),
              outcome.errorLines.end())
        << outcome.all;
    EXPECT_FALSE(server.WaitForExit(std::chrono::milliseconds(0))) << "the stopping server was left to end";
    // A service that did not stop when asked is killed: ended, or said to be
    // still ending when the wait ran out. One that stopped when asked is not
    // said.
    const std::string service =
        "process " + std::to_string(services[0]) + " (account root (0), running " + Program() + ")";
    const std::string serviceLine = "telu: -unregister: the service, " + service + ", did not stop when asked: it was ";
    const std::string stillEnding = "killed and had not ended when the command's wait ran out";
    bool killedStillEnding = false;
    for (const std::string& line : outcome.errorLines)
    {
        if (line.rfind(serviceLine, 0) == 0)
        {
            EXPECT_TRUE(line == serviceLine + "ended" || line == serviceLine + stillEnding) << line;
            killedStillEnding = line == serviceLine + stillEnding;
        }
    }
    ASSERT_FALSE(outcome.errorLines.empty()) << outcome.all;
    // Judged under the keeper the service let go of as it was ended: the
    // command's last line is its judgement, no refusal of the keeper.
    const std::string& last = outcome.errorLines.back();
    const bool judged = last.rfind("telu: -unregister failed: The catalogue " + catalogue +
                                       " cannot be read and the database a restore kept as " + copy +
                                       " waits to go back: neither is set aside",
                                   0) == 0;
    if (!killedStillEnding || judged)
    {
        EXPECT_TRUE(judged) << outcome.all;
    }
    else
    {
        // A killed process lets go of its files only as it ends, and its end
        // waits for the kernel to tear down its inotify watches (a flush of a
        // kernel worker's): on a loaded machine that outlasts the moment the
        // command gives it at the bound's end. The keeper's lock the service
        // still holds then is refused and the files are left: the holder is
        // named, or, once its descriptors are gone while its files are still
        // being closed, cannot be seen. The service was killed before that,
        // as its event says first.
        const std::string refused = "telu: -unregister failed: The catalogue's files in " + folder.string() +
                                    " are left as they are: the keeper's lock " + lock +
                                    " could not be taken: it is held by ";
        EXPECT_TRUE(last.rfind(refused + service + ", ", 0) == 0 ||
                    last.rfind(refused + "a process that cannot be seen, ", 0) == 0)
            << outcome.all;
        const std::string log = ReadWhole(eventLog);
        const std::string events = log.size() > eventsBefore ? log.substr(eventsBefore) : std::string();
        const size_t killed = events.find("The service, " + service + ", was " + stillEnding);
        EXPECT_NE(killed, std::string::npos) << events;
        EXPECT_LT(killed, events.find("are left as they are: the keeper's lock " + lock)) << events;
    }
    EXPECT_TRUE(telu::test::WaitFor([&] { return ProgramProcesses(Program()).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(std::filesystem::exists(catalogue));
    EXPECT_TRUE(std::filesystem::exists(copy));
}

// A login that waited in vain for a server an earlier command left stopping
// fails with the library's line that names it, as the command's cause.
TEST(LoginFailureCause, IsTheLineThatNamesAServerLeftStopping)
{
    const std::string line =
        "the database server, process 4242 (account firebird (102), running /opt/i/bin/firebird), is still "
        "stopping: an earlier stop asked it to, and it had not ended when the command's wait ran out (8.0 s in all)";
    EXPECT_EQ(telu::LoginFailureCause(CWideString::FromUtf8("Going to restart server\n" + line +
                                                             "\nError while connecting: 335544721 unavailable\n"))
                  .ToUtf8(),
              line);
}

// A server program that is gone is named by the demo's login and by the
// instance tool's start, each in one line, not as a pointer to a log.
TEST_F(RunFailure, TheDemoAndTheInstanceToolNameAMissingServerProgram)
{
    const std::string root = NewRoot("programgone");
    const std::string instance = InstallDefaultInstance();
    m_instances.push_back(instance);
    const std::string program = instance + "/bin/firebird";
    // A registered root (the demo logs in on no other), its service and
    // server stopped.
    ASSERT_EQ(RunTelu({"-register"}).exitCode, 0);
    RunTelu({"-shutdowntelu"});
    KillProgram(program);
    ASSERT_TRUE(std::filesystem::remove(program));
    const std::string watched = root + "/watched";
    std::filesystem::create_directories(watched);
    struct Case
    {
        std::vector<std::string> command;
        std::string line;  // "(0x" ends a start; the error code and ")" follow
        int exitCode;
    };
    const Case cases[] = {
        {{TELU_DEMO, "list", watched},
         "telu-demo list: the login under the state root " + root + " failed: the database server's program " +
             program + " is missing or cannot be run (0x",
         1},
        {{telu::test::SourceDir() + "/tools/instance", "start", instance},
         "instance: the server's program " + program +
             " is missing or cannot be run (tools/install-instance installs it again)",
         1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command[0]);
        const Outcome outcome = RunWithRoot(root, c.command, m_suiteRoot + "/stderr");
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.all;
        ASSERT_EQ(outcome.errorLines.size(), 1u) << outcome.all;
        const std::string& line = outcome.errorLines[0];
        if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "(0x") == 0)
        {
            EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
            EXPECT_EQ(line.size(), c.line.size() + 9) << line;
            EXPECT_EQ(line.back(), ')') << line;
        }
        else
        {
            EXPECT_EQ(line, c.line);
        }
    }
}

// An account outside the Local group keeps no log under the state root: its
// refused registration points to no file that is not there.
TEST_F(RunFailure, ANonMembersRefusedRegistrationNamesNoMissingLog)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody || telu::test::AsAccountCommand(*nobody, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    // The account passes through the suite's folder to the root.
    ASSERT_EQ(::chmod(m_suiteRoot.c_str(), 03771), 0);
    const std::string root = NewRoot("nonmember");
    m_instances.push_back(InstallDefaultInstance());
    const Outcome outcome =
        RunWithRoot(root, telu::test::AsAccountCommand(*nobody, {Program(), "-register"}), m_suiteRoot + "/stderr");
    // The refusal itself is said on the line before.
    ASSERT_FALSE(outcome.errorLines.empty()) << outcome.all;
    const std::string& line = outcome.errorLines.back();
    EXPECT_EQ(line.rfind("telu: -register failed: ", 0), 0u) << outcome.all;
    if (const size_t see = line.find("; see "); see != std::string::npos)
    {
        EXPECT_TRUE(std::filesystem::exists(line.substr(see + 6))) << line;
    }
}

// The quickstart's helper on a wrong or unregistered state root says in one
// line which root lacks what, and fails.
TEST_F(RunFailure, TheDemoNamesTheStateRootAndWhatItLacks)
{
    const std::string watched = m_suiteRoot + "/watched";
    std::filesystem::create_directories(watched);
    const std::string empty = m_suiteRoot + "/empty";
    std::filesystem::create_directories(empty);
    const std::string missing = m_suiteRoot + "/missing";
    struct Case
    {
        std::string root;
        std::vector<std::string> command;
        std::string expected;
    };
    const Case cases[] = {
        {missing, {TELU_DEMO, "status"}, "telu-demo status: the state root " + missing + " is no folder"},
        {missing, {TELU_DEMO, "list", watched}, "telu-demo list: the state root " + missing + " is no folder"},
        {empty, {TELU_DEMO, "status"},
         "telu-demo status: the state root " + empty + " has no service Telu: it is not registered (telu -register)\n"},
        {empty, {TELU_DEMO, "list", watched},
         "telu-demo list: the state root " + empty +
             " names no database instance: it is not set up (tools/install-instance <folder> <port>, telu-demo "
             "instance <folder>, then telu -register)\n"},
    };
    for (const Case& c : cases)
    {
        const telu::test::ProgramResult r = telu::test::RunProgram(c.command, "", {"TELU_ROOT=" + c.root});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_EQ(r.output.rfind(c.expected, 0), 0u) << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(std::filesystem::is_empty(empty));
}

}  // namespace
