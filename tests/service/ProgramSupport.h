#pragma once
// The real program Telu run by the tests: its own database server instance
// (started and stopped by the library, as on a machine), the event log, the
// service manager's records and processes started by hand.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/support/PortHolder.h"

namespace telutest {

inline std::string Program()
{
    return TELU_PROGRAM;
}

// Installs a database instance in a fresh folder under the state root and
// names it the state root's default instance; answers the folder.
inline std::string InstallDefaultInstance()
{
    const std::string folder = telu::test::MakeTempFolder("instance");
    telu::test::InstallInstance(folder);
    platform::RegKey key;
    EXPECT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey),
                                       platform::KEY_ALL_ACCESS, key),
              0u);
    EXPECT_EQ(key.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(folder)), 0u);
    return folder;
}

inline telu::test::ProgramResult RunTelu(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return telu::test::RunProgram(argv);
}

// The catalogue's rows of a folder, as a media application lists them
// (telu-demo list); -1 when the list says no count.
inline int Rows(const std::string& folder)
{
    std::istringstream lines(telu::test::RunProgram({TELU_DEMO, "list", folder}).output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" row(s) in the catalogue") != std::string::npos)
            return std::atoi(line.c_str());
    return -1;
}

// A file's inode number; 0 when there is no file.
inline ino_t Inode(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines of the service's event log that hold the text.
inline int EventCount(const std::string& text)
{
    std::istringstream lines(ReadWhole(platform::EventLogPath(u"Telu")));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The event log's lines from `offset` on that hold `text`.
inline std::vector<std::string> EventLinesSince(size_t offset, const std::string& text)
{
    const std::string all = ReadWhole(platform::EventLogPath(u"Telu"));
    std::istringstream lines(all.size() > offset ? all.substr(offset) : std::string());
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

inline bool WaitEvent(const std::string& text, int count = 1)
{
    return telu::test::WaitFor([&] { return EventCount(text) >= count; }, std::chrono::seconds(60));
}

inline uint32_t ServiceState()
{
    platform::ServiceStatus status;
    if (platform::ServiceControl().QueryStatus(u"Telu", status) != 0)
        return 0;
    return status.currentState;
}

inline bool WaitServiceState(uint32_t state)
{
    return telu::test::WaitFor([&] { return ServiceState() == state; }, std::chrono::seconds(60));
}

// Processes that run the program (never this one). For the program Telu
// only those of the current state root: a service of another root (a
// quickstart, another suite) running from the same build is not the tests'.
// Other programs (a test instance's server) are told apart by their path.
inline std::vector<uint32_t> ProgramProcesses(const std::string& program)
{
    std::vector<uint32_t> pids;
    const std::string ownRoot = platform::StateRoot();
    for (const platform::ProcessEntry& entry : platform::SnapshotProcesses())
    {
        if (entry.exePath != program || entry.pid == static_cast<uint32_t>(::getpid()))
            continue;
        if (program == Program())
        {
            // A process of the tests' own is read at once; the bound only
            // keeps one held in the kernel from holding the test.
            platform::ProcReader reader;
            const std::optional<std::string> root =
                platform::StateRootOfProcess(entry.pid, reader, std::chrono::seconds(60));
            if (!root || !platform::SameStateRoot(*root, ownRoot))
                continue;
        }
        pids.push_back(entry.pid);
    }
    return pids;
}

inline void KillProgram(const std::string& program)
{
    for (uint32_t pid : ProgramProcesses(program))
    {
        platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
        if (handle.IsValid())
        {
            handle.SendSignal(SIGKILL);
            handle.WaitForExit(std::chrono::seconds(10));
        }
    }
}

// Stops the service of the process's state root (-shutdowntelu) and returns
// once no process of the program runs under that root: a service left
// running logs in again on its own, and its logins and their retries take
// locks and the start-up event of their own, and its server opens the
// catalogue by its name.
inline void StopServiceAndWait()
{
    const telu::test::ProgramResult stopped = RunTelu({"-shutdowntelu"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
    ASSERT_TRUE(telu::test::WaitFor([] { return ProgramProcesses(Program()).empty(); }, std::chrono::seconds(60)))
        << "a process of the program still runs under " << platform::StateRoot();
}

// A program started by hand in the background, its output in a file.
struct Background
{
    pid_t pid = -1;
    std::string output;

    bool Start(const std::vector<std::string>& args, const std::string& outputFile)
    {
        output = outputFile;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> all = args;
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind(platform::kServiceNameVariable, 0) != 0)
                env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    std::string Output() const { return ReadWhole(output); }
    // The exit status once the program has ended within the deadline, else -1.
    int WaitExit(std::chrono::milliseconds deadline)
    {
        int status = 0;
        int result = -1;
        telu::test::WaitFor(
            [&] {
                if (pid < 0)
                    return true;
                if (::waitpid(pid, &status, WNOHANG) == pid)
                {
                    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    pid = -1;
                    return true;
                }
                return false;
            },
            deadline);
        return result;
    }
    ~Background()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The port an instance's server listens on.
inline int InstancePort(const std::string& instance)
{
    std::istringstream lines(ReadWhole(instance + "/firebird.conf"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("RemoteServicePort", 0) == 0)
            return std::atoi(line.substr(line.find('=') + 1).c_str());
    return 0;
}

// The database file as the library names it, as a host path.
inline std::string DatabaseHostPath()
{
    QzOSAL::QzPath path;
    if (qzdba::QZDBGetDatabaseFilePath(path) < 0)
        return std::string();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    platform::HostPath host;
    platform::ResolveWindowsPath(path.GetPath(), host);
    return host.path;
}

inline platform::RegKey Key(platform::RegRoot root, const std::u16string& path)
{
    platform::RegKey key;
    platform::RegKey::Open(root, CWideString(path), platform::KEY_ALL_ACCESS, key);
    return key;
}

inline std::string Text(platform::RegRoot root, const std::u16string& path, const std::u16string& name = u"")
{
    CWideString value;
    Key(root, path).GetString(CWideString(name), value);
    return value.ToUtf8();
}

}  // namespace telutest
