#pragma once
// A server instance that the library starts and stops itself: installed once
// per test program into a folder of its own on a free port, registered as
// the library's instance for the tests that use it, and stopped (every
// process of its binary) when the program ends. The registry values a login
// settles (generated passwords) belong to this instance, so they are kept
// apart from those of the program's shared server and swapped in and out
// around each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/Process.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/support/FirebirdFixture.h"

namespace qzdbatest {

struct OwnInstance
{
    std::string folder;  // host path of the install folder
    int port = 0;
    std::string Binary() const { return folder + "/bin/firebird"; }
};

// Processes that run the instance's binary (never this one).
inline std::vector<uint32_t> ServerProcesses(const std::string& binary)
{
    std::vector<uint32_t> pids;
    for (const platform::ProcessEntry& entry : platform::SnapshotProcesses())
        if (entry.exePath == binary && entry.pid != static_cast<uint32_t>(::getpid()))
            pids.push_back(entry.pid);
    return pids;
}

// Ends every process of the binary: SIGTERM, then SIGKILL; waits for them.
inline void KillServers(const std::string& binary)
{
    for (int signal : {SIGTERM, SIGKILL})
    {
        for (uint32_t pid : ServerProcesses(binary))
        {
            platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
            if (handle.IsValid())
            {
                handle.SendSignal(signal);
                handle.WaitForExit(std::chrono::seconds(signal == SIGTERM ? 10 : 5));
            }
        }
    }
}

class OwnInstanceCleanup : public ::testing::Environment
{
public:
    void TearDown() override;
};

inline std::vector<std::string>& InstalledBinaries()
{
    static std::vector<std::string> binaries;
    return binaries;
}

inline void OwnInstanceCleanup::TearDown()
{
    platform::ServiceStatus status;
    platform::ServiceControl().ControlService(qzdba::kServerServiceName, platform::SERVICE_CONTROL_STOP, status);
    for (const std::string& binary : InstalledBinaries())
        KillServers(binary);
}

inline void StopOwnServersAtExit()
{
    for (const std::string& binary : InstalledBinaries())
        KillServers(binary);
}

// A fresh instance; the library has not started it.
inline OwnInstance InstallOwnInstance(const std::string& name)
{
    static bool registered = [] {
        // The list is made first so that it outlives the exit handler.
        InstalledBinaries();
        ::testing::AddGlobalTestEnvironment(new OwnInstanceCleanup);
        std::atexit(StopOwnServersAtExit);
        return true;
    }();
    (void)registered;
    OwnInstance instance;
    instance.folder = telu::test::MakeTempFolder(name) + "/instance";
    instance.port = telu::test::InstallInstance(instance.folder);
    InstalledBinaries().push_back(instance.Binary());
    return instance;
}

// The one instance the tests of this program share.
inline const OwnInstance& SharedOwnInstance()
{
    static OwnInstance instance = InstallOwnInstance("ownserver");
    return instance;
}

// The registry values the shared instance's logins settled.
inline std::map<std::u16string, std::vector<uint8_t>>& SharedInstanceValues()
{
    static std::map<std::u16string, std::vector<uint8_t>> values;
    return values;
}

// No service left from another test: the record goes, its server stops.
inline void RemoveServerService()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceStatus status;
    scm.ControlService(qzdba::kServerServiceName, platform::SERVICE_CONTROL_STOP, status);
    scm.DeleteService(qzdba::kServerServiceName);
    scm.QueryStatus(qzdba::kServerServiceName, status);  // a record marked for delete goes now
}

// Registry values that belong to one instance: swapped in for a test and
// swapped out afterwards, so the program's other tests find theirs.
class RegistrySwap
{
public:
    static constexpr const char16_t* kValues[] = {u"Password", u"Returnvalue", u"DBLocation"};

    RegistrySwap(const OwnInstance& instance, std::map<std::u16string, std::vector<uint8_t>>& kept)
        : m_kept(kept)
    {
        // A server's service another test left (a login of the program's
        // shared server that met it slow makes one for that server's binary)
        // is found running by this instance's first login, which then waits
        // in vain on its own port: it goes first.
        platform::ServiceConfig service;
        if (platform::ServiceControl().QueryConfig(qzdba::kServerServiceName, service) == 0 &&
            service.binaryPath.ToUtf8() != "\"" + instance.Binary() + "\"")
            RemoveServerService();
        platform::RegKey database = MachineKey(qzdba::kDatabaseKey);
        Save(database, qzdba::kDefaultInstanceName, m_othersInstall);
        database.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(instance.folder));
        platform::RegKey config = MachineKey(qzdba::kConfigKey);
        for (const char16_t* value : kValues)
        {
            Save(config, value, m_others[value]);
            Put(config, value, m_kept[value]);
        }
    }
    ~RegistrySwap()
    {
        platform::RegKey config = MachineKey(qzdba::kConfigKey);
        for (const char16_t* value : kValues)
        {
            Save(config, value, m_kept[value]);
            Put(config, value, m_others[value]);
        }
        Put(MachineKey(qzdba::kDatabaseKey), qzdba::kDefaultInstanceName, m_othersInstall);
    }
    RegistrySwap(const RegistrySwap&) = delete;
    RegistrySwap& operator=(const RegistrySwap&) = delete;

private:
    struct Saved
    {
        bool present = false;
        uint32_t type = 0;
        std::vector<uint8_t> data;
    };

    // Stored as: first byte present flag, four bytes type, then data.
    static void Save(const platform::RegKey& key, const char16_t* name, std::vector<uint8_t>& out)
    {
        out.clear();
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (key.QueryValue(CWideString(name), type, data) != 0)
            return;
        out.push_back(1);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(type >> (8 * i)));
        out.insert(out.end(), data.begin(), data.end());
    }
    static void Put(platform::RegKey key, const char16_t* name, const std::vector<uint8_t>& saved)
    {
        if (saved.empty())
        {
            key.DeleteValue(CWideString(name));
            return;
        }
        uint32_t type = 0;
        for (int i = 0; i < 4; ++i)
            type |= static_cast<uint32_t>(saved[1 + i]) << (8 * i);
        key.SetValue(CWideString(name), type, saved.data() + 5, static_cast<uint32_t>(saved.size() - 5));
    }

    std::map<std::u16string, std::vector<uint8_t>>& m_kept;
    std::map<std::u16string, std::vector<uint8_t>> m_others;
    std::vector<uint8_t> m_othersInstall;
};

// Retry timing that sleeps for real but at most `cap` ms at a time, and
// whose tick count moves by the full amount asked for: back-offs and long
// waits pass quickly while a server still gets real time to come up.
class CappedTiming : public qzdba::IRetryTiming
{
public:
    explicit CappedTiming(uint32_t cap) : m_cap(cap) {}
    uint64_t TickCount() override { return m_ticks; }
    void Sleep(uint32_t milliseconds) override
    {
        m_ticks += milliseconds;
        m_slept.push_back(milliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, m_cap)));
    }
    const std::vector<uint32_t>& Slept() const { return m_slept; }

private:
    uint32_t m_cap;
    uint64_t m_ticks = 0;
    std::vector<uint32_t> m_slept;
};

// Puts a retry timing in force for a scope.
class TimingScope
{
public:
    explicit TimingScope(qzdba::IRetryTiming* timing) : m_previous(qzdba::SetRetryTiming(timing)) {}
    ~TimingScope() { qzdba::SetRetryTiming(m_previous == &qzdba::SystemRetryTiming() ? nullptr : m_previous); }
    TimingScope(const TimingScope&) = delete;
    TimingScope& operator=(const TimingScope&) = delete;

private:
    qzdba::IRetryTiming* m_previous;
};

}  // namespace qzdbatest
