// The legacy server control: the service cases on a fake service manager,
// and a killed server of a real instance started again by the next call.
#include <signal.h>

#include <fstream>
#include <algorithm>
#include <map>
#include <thread>

#include "platform/Processes.h"
#include "platform/ServiceManager.h"
#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

class FakeServiceControl : public platform::IServiceControl
{
public:
    bool exists = true;
    uint32_t startError = 0;
    uint32_t stateAfterStart = platform::SERVICE_RUNNING;
    bool stopCompletes = true;
    platform::ServiceConfig config;
    std::vector<std::string> calls;
    uint32_t state = platform::SERVICE_STOPPED;

    uint32_t CreateService(const CWideString&, const platform::ServiceConfig& c) override
    {
        calls.push_back("create");
        exists = true;
        config = c;
        return 0;
    }
    uint32_t OpenService(const CWideString&) override { return exists ? 0 : 1060; }
    uint32_t QueryConfig(const CWideString&, platform::ServiceConfig& out) override
    {
        out = config;
        return exists ? 0 : 1060;
    }
    uint32_t ChangeConfig(const CWideString&, const platform::ServiceConfigChange& change) override
    {
        calls.push_back("change");
        if (change.binaryPath)
            config.binaryPath = *change.binaryPath;
        if (change.startType)
            config.startType = *change.startType;
        return 0;
    }
    uint32_t SetAccessList(const CWideString&, const std::vector<uint8_t>&) override { return 0; }
    uint32_t QueryAccessList(const CWideString&, std::vector<uint8_t>& d) override
    {
        d.clear();
        return 0;
    }
    uint32_t QueryStatus(const CWideString&, platform::ServiceStatus& s) override
    {
        s.currentState = state;
        return exists ? 0 : 1060;
    }
    uint32_t StartService(const CWideString&) override
    {
        calls.push_back("start");
        if (startError != 0)
            return startError;
        state = stateAfterStart;
        return 0;
    }
    uint32_t ControlService(const CWideString&, uint32_t, platform::ServiceStatus& s) override
    {
        calls.push_back("stop");
        if (stopCompletes)
            state = platform::SERVICE_STOPPED;
        else
            state = platform::SERVICE_STOP_PENDING;
        s.currentState = state;
        return 0;
    }
    uint32_t DeleteService(const CWideString&) override
    {
        calls.push_back("delete");
        exists = false;
        return 0;
    }
    size_t Count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

class SleeplessClock : public qz::ITiming
{
public:
    uint64_t now = 1;
    uint64_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override { now += ms; }
};

void SetDword(const char16_t* name, uint32_t value)
{
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetDword(name, value));
}

class LegacyServerControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseInstance();
        previousControl = platform::SetServiceControl(&services);
        previousTiming = qz::SetTiming(&clock);
        // An install folder whose server nobody runs and whose binary is missing.
        install = telu::test::MakeTempFolder("legacy-install");
        std::ofstream(install + "/firebird.conf") << "RemoteServicePort = " << telu::test::FreeLoopbackPort() << "\n";
        SetInstallFolder(install + "/");
        SetDword(u"RunAsService", 1);
    }
    void TearDown() override
    {
        platform::SetServiceControl(previousControl == &services ? nullptr : previousControl);
        qz::SetTiming(previousTiming == &clock ? nullptr : previousTiming);
        DeleteConfigValue(u"RunAsService");
        UseInstance();
    }

    FakeServiceControl services;
    SleeplessClock clock;
    platform::IServiceControl* previousControl = nullptr;
    qz::ITiming* previousTiming = nullptr;
    std::string install;
};

TEST_F(LegacyServerControl, AlreadyRunningWithoutAnsweringServerSwitchesThenStopsThenGivesUp)
{
    services.startError = 1056;
    qz::CDBAccess connection;
    qz::CErrorStatus status;
    EXPECT_EQ(1, connection.SwitchConnectionType(status));
    EXPECT_EQ("localhost", connection.GetHost());
    EXPECT_TRUE(status.IsFlagSet(qz::CErrorStatus::eSwitched));

    // Second time: the service is stopped and the process form tried (its
    // binary is missing here).
    EXPECT_EQ(0, connection.SwitchConnectionType(status));
    EXPECT_EQ(1u, services.Count("stop"));
    EXPECT_TRUE(status.IsFlagSet(qz::CErrorStatus::eServiceStopped));
    EXPECT_EQ(qz::QZDB_E_SERVER_NOT_STARTED, status.GetStatus());
    EXPECT_NE(std::string::npos, status.Text().find("Could not create DB proc"));

    // The second call of a status switches the host again; the third gives up.
    EXPECT_EQ(0, connection.SwitchConnectionType(status));
    EXPECT_EQ(qz::QZDB_E_SERVER_UNREACHABLE, status.GetStatus());
    for (int i = 0; i < 4; ++i)
        connection.SwitchConnectionType(status);
    EXPECT_EQ(6u, services.Count("start")) << "six start attempts per operation";
}

TEST_F(LegacyServerControl, DisabledServiceIsReEnabledAndAWrongPathRewritten)
{
    services.startError = 1058;
    services.config.startType = platform::SERVICE_DISABLED;
    qz::CDBAccess connection;
    qz::CErrorStatus status;
    EXPECT_EQ(0, connection.SwitchConnectionType(status));
    EXPECT_EQ(qz::QZDB_E_SERVER_NOT_STARTED, status.GetStatus());
    EXPECT_EQ(platform::SERVICE_DEMAND_START, services.config.startType);

    services.startError = 2;
    services.config.binaryPath = u"\"/elsewhere/bin/fbserver.exe\"";
    qz::CErrorStatus other;
    EXPECT_EQ(0, connection.SwitchConnectionType(other));
    EXPECT_EQ(CWideString::FromUtf8("\"" + install + "/bin/firebird\""), services.config.binaryPath);

    // A missing service is created with demand start, then started.
    services.exists = false;
    services.startError = 0;
    services.stateAfterStart = platform::SERVICE_STOPPED;
    qz::CErrorStatus created;
    connection.SwitchConnectionType(created);
    EXPECT_EQ(1u, services.Count("create"));
    EXPECT_EQ(platform::SERVICE_DEMAND_START, services.config.startType);
    EXPECT_EQ(qz::QZDB_E_SERVER_NOT_STARTED, created.GetStatus());
}

TEST_F(LegacyServerControl, AStopThatNeverCompletesDeletesTheService)
{
    services.state = platform::SERVICE_RUNNING;
    services.stopCompletes = false;
    EXPECT_EQ(qz::QZDB_E_FAIL, qz::CDBAccess::ShutdownServer());
    EXPECT_EQ(1u, services.Count("delete"));
    EXPECT_LT(clock.now, 60000u) << "the stop loops are bounded";

    services.exists = true;
    services.stopCompletes = true;
    services.state = platform::SERVICE_RUNNING;
    EXPECT_EQ(qz::QZDB_OK, qz::CDBAccess::ShutdownServer());
    EXPECT_EQ(1u, services.Count("delete"));
    EXPECT_EQ(qz::QZDB_OK, qz::CDBAccess::RemoveDBService());
    EXPECT_EQ(qz::QZDB_E_FAIL, qz::CDBAccess::RemoveDBService());
}

// A real instance of our own, run as a process: killed, it is started again
// by the next call; nothing but its own binary is ever ended.
TEST(LegacyServerProcess, AKilledServerIsStartedAgainByTheNextCall)
{
    UseInstance();
    const std::string folder = telu::test::MakeTempFolder("legacy-own") + "/instance";
    const int port = telu::test::InstallInstance(folder);
    SetInstallFolder(folder + "/");
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetDword(u"RunAsService", 0));
    EXPECT_EQ(port, qz::CDBAccess::ServerPort());
    EXPECT_FALSE(qz::CDBAccess::ServerWindowExists());

    qz::CDBAccess connection;
    qz::CErrorStatus status;
    EXPECT_EQ(1, connection.SwitchConnectionType(status));
    EXPECT_TRUE(qz::CDBAccess::ServerWindowExists());

    uint32_t pid = 0;
    for (const auto& entry : platform::SnapshotProcesses())
        if (entry.exePath == folder + "/bin/firebird")
            pid = entry.pid;
    ASSERT_NE(0u, pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 100 && qz::CDBAccess::ServerWindowExists(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(qz::CDBAccess::ServerWindowExists());

    qz::CErrorStatus next;
    EXPECT_EQ(1, connection.SwitchConnectionType(next));
    EXPECT_TRUE(qz::CDBAccess::ServerWindowExists());
    EXPECT_TRUE(telu::test::FirebirdRunning()) << "the test instance is not ours to end";

    EXPECT_EQ(qz::QZDB_OK, qz::CDBAccess::ShutdownServer());
    for (int i = 0; i < 100 && qz::CDBAccess::ServerWindowExists(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(qz::CDBAccess::ServerWindowExists());
    EXPECT_TRUE(telu::test::FirebirdRunning());
    key.DeleteValue(u"RunAsService");
    UseInstance();
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

class CountingVerification : public qz::CDBAccess
{
public:
    int verifications = 0;
    void VerifyDBObjects() override { ++verifications; }
};

TEST_F(LegacyServerControl, RepairsThatReachTheServerRunOncePerOperation)
{
    services.state = platform::SERVICE_RUNNING;
    CountingVerification connection;
    qz::CErrorStatus status;
    EXPECT_EQ(1, connection.ShutdownServerOnce(status));
    EXPECT_EQ(0, connection.ShutdownServerOnce(status));
    EXPECT_EQ(1u, services.Count("stop"));
    EXPECT_EQ(1, connection.VerifyDBObjectsOnce(status));
    EXPECT_EQ(0, connection.VerifyDBObjectsOnce(status));
    EXPECT_EQ(1, connection.verifications);

    qz::CErrorStatus next;
    EXPECT_EQ(1, connection.VerifyDBObjectsOnce(next)) << "a new operation may repair again";
    EXPECT_EQ(2, connection.verifications);
}

}  // namespace
}  // namespace legacytest
