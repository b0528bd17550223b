// Recovery by engine code and server control against a fake service
// manager and an install folder whose "server" is a listening socket: what
// each engine code repairs, whether the call is retried, and the code it
// ends with.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/CommandBound.h"
#include "platform/FileSystem.h"
#include "platform/ServiceManager.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/support/CommandBoundScope.h"
#include "tests/qzdba/connection/OwnServerSupport.h"

using namespace qzdbatest;
using qzdba::CDBAccess;
using qzdba::CDBAccessMap;
using qzdba::CErrorStatus;
namespace fs = std::filesystem;

namespace {

struct EngineFailure : FakeEngineError
{
    explicit EngineFailure(int code, const char16_t* message = u"engine says no")
        : FakeEngineError(-902, code, message, u"Test::Operation")
    {
    }
};

// Ticks move by what is slept; nothing really sleeps.
class FakeTiming : public qzdba::IRetryTiming
{
public:
    uint64_t TickCount() override { return ticks; }
    void Sleep(uint32_t milliseconds) override
    {
        ticks += milliseconds;
        slept.push_back(milliseconds);
    }
    uint64_t ticks = 0;
    std::vector<uint32_t> slept;
};

class FakeServices : public platform::IServiceControl
{
public:
    struct Record
    {
        platform::ServiceConfig config;
        uint32_t state = platform::SERVICE_STOPPED;
        uint32_t pid = 0;
        std::vector<uint8_t> access;
    };

    std::map<std::u16string, Record> records;
    std::string runnableBinary;  // StartService answers 2 for another program
    uint32_t startError = 0;     // forced answer of StartService
    uint32_t createError = 0;
    uint32_t stateAfterStart = platform::SERVICE_RUNNING;
    uint32_t stopError = 0;      // forced answer of a stop control
    uint32_t stateAfterStop = platform::SERVICE_STOPPED;
    int starts = 0;
    int stops = 0;

    Record* Find(const CWideString& name)
    {
        auto it = records.find(std::u16string(name.GetString()));
        return it == records.end() ? nullptr : &it->second;
    }
    uint32_t CreateService(const CWideString& name, const platform::ServiceConfig& config) override
    {
        if (createError != 0)
            return createError;
        if (Find(name) != nullptr)
            return platform::ERROR_SERVICE_EXISTS;
        records[std::u16string(name.GetString())].config = config;
        return 0;
    }
    uint32_t openError = 0;  // forced answer of OpenService
    uint32_t OpenService(const CWideString& name) override
    {
        if (openError != 0)
            return openError;
        return Find(name) != nullptr ? 0 : platform::ERROR_SERVICE_DOES_NOT_EXIST;
    }
    uint32_t QueryConfig(const CWideString& name, platform::ServiceConfig& config) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        config = record->config;
        return 0;
    }
    uint32_t ChangeConfig(const CWideString& name, const platform::ServiceConfigChange& change) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        if (change.startType)
            record->config.startType = *change.startType;
        if (change.binaryPath)
            record->config.binaryPath = *change.binaryPath;
        if (change.displayName)
            record->config.displayName = *change.displayName;
        if (change.environment)
            record->config.environment = *change.environment;
        return 0;
    }
    uint32_t SetAccessList(const CWideString& name, const std::vector<uint8_t>& descriptor) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        record->access = descriptor;
        return 0;
    }
    uint32_t QueryAccessList(const CWideString& name, std::vector<uint8_t>& descriptor) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        descriptor = record->access;
        return 0;
    }
    uint32_t QueryStatus(const CWideString& name, platform::ServiceStatus& status) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        status = platform::ServiceStatus();
        status.currentState = record->state;
        status.processId = record->pid;
        return 0;
    }
    uint32_t StartService(const CWideString& name) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        if (record->config.startType == platform::SERVICE_DISABLED)
            return platform::ERROR_SERVICE_DISABLED;
        if (startError != 0)
            return startError;
        if (record->state != platform::SERVICE_STOPPED)
            return platform::ERROR_SERVICE_ALREADY_RUNNING;
        if (record->config.binaryPath.ToUtf8() != "\"" + runnableBinary + "\"")
            return platform::ERROR_FILE_NOT_FOUND;
        ++starts;
        record->state = stateAfterStart;
        return 0;
    }
    uint32_t ControlService(const CWideString& name, uint32_t control, platform::ServiceStatus& status) override
    {
        Record* record = Find(name);
        if (record == nullptr)
            return platform::ERROR_SERVICE_DOES_NOT_EXIST;
        if (control != platform::SERVICE_CONTROL_STOP)
            return platform::ERROR_INVALID_SERVICE_CONTROL;
        ++stops;
        if (stopError != 0)
            return stopError;
        if (record->state == platform::SERVICE_STOPPED)
            return platform::ERROR_SERVICE_NOT_ACTIVE;
        record->state = stateAfterStop;
        status.currentState = record->state;
        return 0;
    }
    uint32_t deleteError = 0;  // forced answer of DeleteService
    uint32_t DeleteService(const CWideString& name) override
    {
        // Not found: the record went between the open and the delete (an
        // earlier removal finished once the server stopped).
        if (deleteError == platform::ERROR_SERVICE_DOES_NOT_EXIST)
            records.erase(std::u16string(name.GetString()));
        if (deleteError != 0)
            return deleteError;
        return records.erase(std::u16string(name.GetString())) == 1 ? 0 : platform::ERROR_SERVICE_DOES_NOT_EXIST;
    }
};

// An install folder whose port answers: a socket that listens and never
// accepts (the kernel completes the handshake).
class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 64);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class Recovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_instance.folder = telu::test::MakeTempFolder("fakeinstance");
        m_instance.port = m_listener.Port();
        fs::create_directories(m_instance.folder + "/bin");
        std::ofstream(m_instance.Binary()) << "server";
        std::ofstream(m_instance.folder + "/firebird.conf") << "RemoteServicePort = " << m_instance.port << "\n";
        m_swap = std::make_unique<RegistrySwap>(m_instance, m_kept);
        m_services.runnableBinary = m_instance.Binary();
        m_previousServices = platform::SetServiceControl(&m_services);
        m_previousTiming = qzdba::SetRetryTiming(&m_timing);
        m_map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        m_map->AddRef();
    }
    void TearDown() override
    {
        m_map->ShutdownAllConnections();
        m_map->Release();
        qzdba::SetRetryTiming(nullptr);
        platform::SetServiceControl(m_previousServices);
        m_swap.reset();
    }

    // One call of the calling thread's connection's recovery.
    int Handle(const FBL::Exception& e, CErrorStatus& status)
    {
        CDBAccess* connection = m_map->GetThreadAccess(true);
        return connection->HandleException(e, status);
    }
    int Handle(int code, CErrorStatus& status) { return Handle(EngineFailure(code), status); }
    FakeServices::Record* Server() { return m_services.Find(qzdba::kServerServiceName); }
    // A process that sleeps for two minutes, installed as the fake
    // instance's binaries are (ended with them); 0 when it did not start.
    // `path` gets its program's path.
    static uint32_t StartSleeper(const char* folderName, std::string* path = nullptr)
    {
        const std::string binary = telu::test::MakeTempFolder(folderName) + "/sleeper";
        if (path != nullptr)
            *path = binary;
        fs::copy_file("/bin/sleep", binary);
        InstalledBinaries().push_back(binary);
        uint32_t pid = 0;
        return platform::StartDetachedProgram(binary, {binary, "120"}, {}, pid) == 0 ? pid : 0;
    }
    void AddServerService(const std::string& binary, uint32_t state = platform::SERVICE_STOPPED)
    {
        platform::ServiceConfig config;
        config.binaryPath = CWideString::FromUtf8("\"" + binary + "\"");
        config.plainProcess = true;
        m_services.records[qzdba::kServerServiceName].config = config;
        m_services.records[qzdba::kServerServiceName].state = state;
    }

    Listener m_listener;
    OwnInstance m_instance;
    std::map<std::u16string, std::vector<uint8_t>> m_kept;
    std::unique_ptr<RegistrySwap> m_swap;
    FakeServices m_services;
    platform::IServiceControl* m_previousServices = nullptr;
    qzdba::IRetryTiming* m_previousTiming = nullptr;
    FakeTiming m_timing;
    CDBAccessMap* m_map = nullptr;
};

}  // namespace

TEST_F(Recovery, CodesWithoutARepairGiveUpWithTheirStatus)
{
    struct Case
    {
        int code;
        int32_t status;
    };
    const Case cases[] = {
        {335544321, qzdba::QZDB_E_FAIL},                // arithmetic
        {335544333, qzdba::QZDB_E_FAIL},                // internal error
        {335544430, qzdba::QZDB_E_OUTOFMEMORY},         // out of memory
        {335544335, qzdba::QZDB_E_DATABASE_CORRUPT},    // corrupt file (map level)
        {336330797, qzdba::QZDB_E_ENGINE_336330797},
        {335544379, qzdba::QZDB_E_WRONG_ODS},           // older on-disk structure at attach
        {335544999, qzdba::QZDB_E_FAIL},                // unknown
        {335544347, qzdba::QZDB_E_FAIL},                // validation, not of the volume key
        {335544569, qzdba::QZDB_E_FAIL},                // SQL error, not an unknown table
        {335544349, qzdba::QZDB_E_FAIL},                // duplicate, not of the category key
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        CErrorStatus status;
        EXPECT_EQ(Handle(c.code, status), 0);
        EXPECT_EQ(status.GetStatus(), c.status);
        EXPECT_NE(status.GetText().Find(u"engine says no"), -1) << "the exception is in the status text";
        CWideString last;
        m_map->GetLastErrorText(last);
        EXPECT_EQ(last, status.GetText());
    }
    // The library's own exception keeps its code and is never retried.
    CErrorStatus status;
    EXPECT_EQ(Handle(qzdba::CFBLExtensionException(CWideString(u"Wrong ODS version"), CWideString(u"Current: 10"),
                                                   qzdba::QZDB_E_WRONG_ODS),
                     status),
              0);
    EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_WRONG_ODS);
}

TEST_F(Recovery, LockKindsBackOffUntilEightSecondsHavePassed)
{
    for (int code : {335544336, 335544345, 335544475, 335544476, 335544351})
    {
        SCOPED_TRACE(code);
        m_timing.slept.clear();
        CErrorStatus status;
        int retries = 0;
        while (Handle(code, status) == 1)
            ++retries;
        // Sleeps of 1, 2, 4 ... ms: the fourteenth wait finds more than
        // 8000 ms passed; a metadata update then gets one shutdown retry.
        EXPECT_EQ(retries, code == 335544351 ? 14 : 13);
        ASSERT_GE(m_timing.slept.size(), 3u);
        EXPECT_EQ(m_timing.slept[0], 1u);
        EXPECT_EQ(m_timing.slept[1], 2u);
        EXPECT_EQ(m_timing.slept[2], 4u);
        if (code == 335544351)
        {
            // A metadata update that keeps timing out shuts the server down.
            EXPECT_TRUE(status.IsFlagSet(CErrorStatus::eShutdownServer));
            EXPECT_NE(status.GetText().Find(u"- Timed out: Going to shutdown DB server!!!"), -1);
        }
        else
            EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_LOCK_TIMEOUT);
    }
}

TEST_F(Recovery, LostConnectionReconnectsOncePerCall)
{
    // A network error without an attachment to drop is the map's: it
    // switches the host first.
    for (int code : {335544726, 335544727})
    {
        SCOPED_TRACE(code);
        CErrorStatus status;
        EXPECT_EQ(Handle(code, status), 1);
        EXPECT_FALSE(status.IsFlagSet(CErrorStatus::eReconnect));
        EXPECT_TRUE(status.IsFlagSet(CErrorStatus::eSwitchConnection));
    }
    CErrorStatus status;
    EXPECT_EQ(Handle(335544741, status), 1);
    EXPECT_EQ(Handle(335544741, status), 0);
    EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_FAIL);
}

TEST_F(Recovery, NetworkErrorSwitchesTheHostThenStartsTheMissingService)
{
    CErrorStatus status;
    EXPECT_EQ(Handle(335544721, status), 1);
    EXPECT_EQ(m_map->GetHost().ToUtf8(), "localhost");
    EXPECT_EQ(m_services.starts, 0);

    EXPECT_EQ(Handle(335544721, status), 1) << status.GetText().ToUtf8();
    EXPECT_EQ(m_services.starts, 1);
    ASSERT_NE(Server(), nullptr);
    const platform::ServiceConfig& config = Server()->config;
    EXPECT_EQ(config.binaryPath.ToUtf8(), "\"" + m_instance.Binary() + "\"");
    EXPECT_TRUE(config.plainProcess);
    EXPECT_EQ(config.startType, platform::SERVICE_DEMAND_START);
    EXPECT_EQ(config.displayName.ToUtf8(), "Firebird Server - BRENVO Instance");
    EXPECT_EQ(config.description.ToUtf8(), "Special build to run beside other versions of firebird");
    ASSERT_EQ(config.environment.size(), 3u);
    EXPECT_EQ(config.environment[0].ToUtf8(), "FIREBIRD=" + m_instance.folder);
    const std::string access(Server()->access.begin(), Server()->access.end());
    EXPECT_NE(access.find("S-1-1-0"), std::string::npos) << access;
    EXPECT_NE(access.find("S-1-5-32-544"), std::string::npos) << access;
}

TEST_F(Recovery, RestartOfTheServiceByItsState)
{
    // What RestartServer answers for one unavailable-database failure, the
    // code the call ends with and the host afterwards.
    struct Case
    {
        const char* name;
        const char* registered;   // "" none, "ok" the right binary, else a wrong one
        uint32_t startType;
        uint32_t state;
        uint32_t startError;
        uint32_t stateAfterStart;
        int answer;
        int32_t code;
        const char* host;
    };
    const Case cases[] = {
        {"stopped and healthy", "ok", platform::SERVICE_DEMAND_START, platform::SERVICE_STOPPED, 0,
         platform::SERVICE_RUNNING, 1, 0, ""},
        {"already running", "ok", platform::SERVICE_DEMAND_START, platform::SERVICE_RUNNING, 0,
         platform::SERVICE_RUNNING, 1, 0, "localhost"},
        {"disabled", "ok", platform::SERVICE_DISABLED, platform::SERVICE_STOPPED, 0, platform::SERVICE_RUNNING, 0,
         qzdba::QZDB_E_SERVER_NOT_STARTED, ""},
        {"wrong path", "/nowhere/bin/firebird", platform::SERVICE_DEMAND_START, platform::SERVICE_STOPPED, 0,
         platform::SERVICE_RUNNING, 0, qzdba::QZDB_E_SERVER_UNREACHABLE, ""},
        {"stops at once", "ok", platform::SERVICE_DEMAND_START, platform::SERVICE_STOPPED, 0,
         platform::SERVICE_STOPPED, 0, qzdba::QZDB_E_SERVER_NOT_STARTED, ""},
        {"start pending for ever", "ok", platform::SERVICE_DEMAND_START, platform::SERVICE_STOPPED, 0,
         platform::SERVICE_START_PENDING, 0, qzdba::QZDB_E_SERVER_TIMEOUT, ""},
        {"other start error", "ok", platform::SERVICE_DEMAND_START, platform::SERVICE_STOPPED, 5,
         platform::SERVICE_RUNNING, 0, qzdba::QZDB_E_FAIL, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_services.records.clear();
        m_services.starts = 0;
        m_services.startError = c.startError;
        m_services.stateAfterStart = c.stateAfterStart;
        AddServerService(std::string(c.registered) == "ok" ? m_instance.Binary() : c.registered, c.state);
        Server()->config.startType = c.startType;
        m_map->SetHost(CWideString());

        CErrorStatus status;
        EXPECT_EQ(Handle(335544375, status), c.answer) << status.GetText().ToUtf8();
        EXPECT_EQ(status.GetStatus(), c.code) << std::hex << status.GetStatus();
        EXPECT_EQ(m_map->GetHost().ToUtf8(), c.host);
        m_services.startError = 0;
        m_services.stateAfterStart = platform::SERVICE_RUNNING;
        if (c.answer == 0 && (std::string(c.name) == "disabled" || std::string(c.name) == "wrong path"))
        {
            // Repaired on the way: the next call starts it.
            EXPECT_EQ(Server()->config.startType, platform::SERVICE_DEMAND_START);
            EXPECT_EQ(Server()->config.binaryPath.ToUtf8(), "\"" + m_instance.Binary() + "\"");
            CErrorStatus next;
            EXPECT_EQ(Handle(335544375, next), 1) << next.GetText().ToUtf8();
            EXPECT_EQ(Server()->state, platform::SERVICE_RUNNING);
        }
    }
}

TEST_F(Recovery, RestartsAreBoundedAndTheSecondAlsoSwitchesTheHost)
{
    AddServerService(m_instance.Binary());
    m_services.stateAfterStart = platform::SERVICE_STOPPED;  // dies at once, every time
    CErrorStatus status;
    for (int call = 1; call <= 8; ++call)
    {
        EXPECT_EQ(m_map->RestartServer(status), 0);
        if (call == 1)
        {
            EXPECT_EQ(m_map->GetHost().ToUtf8(), "");
        }
        if (call == 2)
        {
            EXPECT_EQ(m_map->GetHost().ToUtf8(), "localhost");
        }
        Server()->state = platform::SERVICE_STOPPED;
    }
    EXPECT_EQ(m_services.starts, 6);
}

TEST_F(Recovery, ServerThatCannotBeStartedGivesUpWithAServerCode)
{
    struct Case
    {
        const char* name;
        bool binary;
        uint32_t createError;
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"binary missing", false, 0, qzdba::QZDB_E_SERVER_EXE_ACCESS, "Cannot access sever-executable "},
        {"service not creatable", true, 5, qzdba::QZDB_E_SERVICE_UNAVAILABLE, "Could not create or open service. LastError: 1060"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_services.records.clear();
        m_services.createError = c.createError;
        if (!c.binary)
        {
            fs::remove(m_instance.Binary());
            AddServerService(m_instance.Binary());
            m_services.runnableBinary = "";
        }
        CErrorStatus status;
        EXPECT_EQ(Handle(335544792, status), 0);
        EXPECT_EQ(status.GetStatus(), c.code) << std::hex << status.GetStatus();
        EXPECT_NE(status.GetText().Find(CWideString::FromUtf8(c.text)), -1) << status.GetText().ToUtf8();
        std::ofstream(m_instance.Binary()) << "server";
        m_services.runnableBinary = m_instance.Binary();
        m_services.createError = 0;
    }
}

TEST_F(Recovery, SecurityDatabaseFailureSwitchesThenReportsTheInstancesUserFile)
{
    for (int code : {335544653, 335545106})
    {
        SCOPED_TRACE(code);
        CErrorStatus status;
        EXPECT_EQ(Handle(code, status), 1);
        EXPECT_EQ(Handle(code, status), 0);
        const std::string text = status.GetText().ToUtf8();
        EXPECT_NE(text.find("- Still on TCP/IP: Going to check rights on DB dir"), std::string::npos) << text;
        EXPECT_NE(text.find("Security database: \""), std::string::npos) << text;
        EXPECT_NE(text.find("security3.fdb\" \nCANNOT be accessed. Last error: 2"), std::string::npos) << text;
        std::ofstream(m_instance.folder + "/security3.fdb") << "users";
        CErrorStatus found;
        m_map->LogSecurityDatabase(found);
        EXPECT_NE(found.GetText().Find(u"can be accessed.\nWIN32_FIND_DATA: for cFileName: security3.fdb"), -1)
            << found.GetText().ToUtf8();
        fs::remove(m_instance.folder + "/security3.fdb");
    }
}

TEST_F(Recovery, StopWaitsBoundedlyThenEndsTheServiceProcess)
{
    // A stop that is accepted but never completes.
    const uint32_t pid = StartSleeper("stuck");
    ASSERT_NE(pid, 0u);
    AddServerService(m_instance.Binary(), platform::SERVICE_RUNNING);
    Server()->pid = pid;
    m_services.stateAfterStop = platform::SERVICE_STOP_PENDING;

    EXPECT_EQ(CDBAccessMap::StopService(qzdba::kServerServiceName), qzdba::QZDB_E_FAIL);
    EXPECT_GT(m_timing.ticks, 60000u);
    EXPECT_LT(m_timing.ticks, 61000u);
    platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
    EXPECT_TRUE(!handle.IsValid() || handle.WaitForExit(std::chrono::seconds(5))) << "the stuck process was ended";

    // Stopping a stopped service answers at once; one that refuses the
    // stop is asked a hundred times more.
    Server()->state = platform::SERVICE_STOPPED;
    m_timing.ticks = 0;
    EXPECT_EQ(CDBAccessMap::StopService(qzdba::kServerServiceName), 0);
    EXPECT_EQ(m_timing.ticks, 0u);
    Server()->state = platform::SERVICE_RUNNING;
    m_services.stopError = platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    m_services.stops = 0;
    EXPECT_EQ(CDBAccessMap::StopService(qzdba::kServerServiceName), qzdba::QZDB_E_FAIL);
    EXPECT_EQ(m_services.stops, 101);
    EXPECT_EQ(CDBAccessMap::StopService(u"NoSuchService"), qzdba::QZDB_E_FAIL);
}

TEST_F(Recovery, AStopThatOutlastsATypedCommandsBoundIsLeftToEndOnItsOwnAndNamed)
{
    std::string binary;
    const uint32_t pid = StartSleeper("outlasts", &binary);
    ASSERT_NE(pid, 0u);
    platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
    ASSERT_TRUE(handle.IsValid());
    AddServerService(m_instance.Binary(), platform::SERVICE_RUNNING);
    Server()->pid = pid;
    m_services.stateAfterStop = platform::SERVICE_STOP_PENDING;

    // A command whose bound of 2 s began with this wait.
    telu::test::CommandBoundScope command(std::chrono::seconds(2));
    CWideString left;
    EXPECT_EQ(CDBAccessMap::StopService(qzdba::kServerServiceName, &left), qzdba::QZDB_E_SERVER_TIMEOUT);
    EXPECT_GE(m_timing.ticks, 2000u);
    EXPECT_LT(m_timing.ticks, 3000u);
    const std::string line = left.ToUtf8();
    EXPECT_EQ(line.rfind("the database server, process " + std::to_string(pid) + " (account root (0), running " +
                             binary + "), had not stopped when the command's wait ran out (",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find(" s in all): it was asked to stop and is left to end on its own"), std::string::npos) << line;
    // Left running, not killed: it ends on its own.
    EXPECT_FALSE(handle.WaitForExit(std::chrono::milliseconds(0)));
    handle.SendSignal(SIGKILL);
    EXPECT_TRUE(handle.WaitForExit(std::chrono::seconds(30)));
}

// A server an earlier command asked to stop and left stopping: a restart
// waits for its end within the command's bound and then starts it again;
// one still stopping when the bound runs out is neither started nor
// attached to, and named in one line.
TEST_F(Recovery, ARestartWaitsForAServerLeftStoppingWithinTheBoundOrNamesIt)
{
    std::string binary;
    const uint32_t pid = StartSleeper("leftstopping", &binary);
    ASSERT_NE(pid, 0u);
    platform::ProcessHandle handle = platform::ProcessHandle::Open(pid);
    const std::shared_ptr<void> killer(nullptr, [&](void*) {
        handle.SendSignal(SIGKILL);
        handle.WaitForExit(std::chrono::seconds(30));
    });

    // Ends after three pauses: started again once it has.
    {
        class EndsAfterThreePauses : public qzdba::IRetryTiming
        {
        public:
            explicit EndsAfterThreePauses(FakeServices::Record* server) : m_server(server) {}
            uint64_t TickCount() override { return ticks; }
            void Sleep(uint32_t milliseconds) override
            {
                ticks += milliseconds;
                if (++pauses == 3)
                    m_server->state = platform::SERVICE_STOPPED;
            }
            uint64_t ticks = 0;
            int pauses = 0;

        private:
            FakeServices::Record* m_server;
        };
        AddServerService(m_instance.Binary(), platform::SERVICE_STOP_PENDING);
        Server()->pid = pid;
        EndsAfterThreePauses timing(Server());
        qzdba::SetRetryTiming(&timing);
        telu::test::CommandBoundScope command(std::chrono::seconds(2));
        CErrorStatus status;
        EXPECT_EQ(m_map->RestartServer(status, false), 1) << status.GetText().ToUtf8();
        qzdba::SetRetryTiming(&m_timing);
        EXPECT_EQ(m_services.starts, 1);
        EXPECT_GE(timing.pauses, 3);
        EXPECT_EQ(Server()->state, platform::SERVICE_RUNNING);
    }

    // Still stopping when the bound runs out.
    m_services.starts = 0;
    AddServerService(m_instance.Binary(), platform::SERVICE_STOP_PENDING);
    Server()->pid = pid;
    telu::test::CommandBoundScope command(std::chrono::seconds(2));
    CErrorStatus status;
    EXPECT_EQ(m_map->RestartServer(status, true), 0);
    EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_SERVER_TIMEOUT);
    EXPECT_EQ(m_services.starts, 0);
    EXPECT_GE(m_timing.ticks, 2000u);
    EXPECT_LT(m_timing.ticks, 3000u);
    const std::string text = status.GetText().ToUtf8();
    EXPECT_NE(text.find("the database server, process " + std::to_string(pid) + " (account root (0), running " +
                        binary + "), is still stopping: an earlier stop asked it to, and it had not ended when the "
                                 "command's wait ran out ("),
              std::string::npos)
        << text;
    EXPECT_EQ(Server()->state, platform::SERVICE_STOP_PENDING);
}

// A restart's waits for the server to start share the command's bound: a
// service that stays starting (its own wait 90 s) and, without installation
// rights, another starter's server on the port (a pause of 2 s).
TEST_F(Recovery, ARestartsStartWaitsEndWithinTheCommandsBound)
{
    struct Case
    {
        uint32_t flags;
        int32_t answer;
        int32_t status;
    };
    for (const Case c : {Case{qzdba::eNoFlags, 0, qzdba::QZDB_E_SERVER_TIMEOUT}, Case{qzdba::eSuppressInstall, 0, 0}})
    {
        SCOPED_TRACE(c.flags);
        CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, c.flags, nullptr);
        map->AddRef();
        AddServerService(m_instance.Binary(), platform::SERVICE_STOPPED);
        m_services.stateAfterStart = platform::SERVICE_START_PENDING;
        m_timing.ticks = 0;
        CErrorStatus status;
        {
            telu::test::CommandBoundScope command(std::chrono::seconds(1));
            EXPECT_EQ(map->RestartServer(status, false), c.answer) << status.GetText().ToUtf8();
        }
        EXPECT_EQ(status.GetStatus(), c.status);
        EXPECT_LE(m_timing.ticks, 1100u);
        map->ShutdownAllConnections();
        map->Release();
    }
}

// Without installation rights the server is started as a plain process,
// and its port is waited for (up to 10 s) within the command's bound: here
// a program that never listens.
TEST_F(Recovery, APlainProcessStartsWaitForItsPortEndsWithinTheCommandsBound)
{
    int closedPort = 0;
    {
        Listener gone;
        closedPort = gone.Port();
    }
    std::ofstream(m_instance.folder + "/firebird.conf") << "RemoteServicePort = " << closedPort << "\n";
    fs::remove(m_instance.Binary());
    fs::copy_file("/bin/true", m_instance.Binary());
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    CErrorStatus status;
    {
        telu::test::CommandBoundScope command(std::chrono::seconds(1));
        EXPECT_EQ(map->RestartServer(status, false), 0) << status.GetText().ToUtf8();
    }
    EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_SERVER_TIMEOUT) << status.GetText().ToUtf8();
    // Looked at the port each 100 ms: 10 s of looks outside the bound.
    EXPECT_GE(m_timing.ticks, 100u);
    EXPECT_LE(m_timing.ticks, 1100u);
    map->ShutdownAllConnections();
    map->Release();
}

TEST_F(Recovery, ShutdownWithoutInstallationRightsAndWithoutABinaryReportsTheMissingExecutable)
{
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    AddServerService(m_instance.Binary(), platform::SERVICE_RUNNING);
    fs::remove(m_instance.Binary());
    CErrorStatus status;
    EXPECT_EQ(map->ShutdownServer(status), qzdba::QZDB_E_SERVER_EXE_ACCESS);
    EXPECT_EQ(Server()->state, platform::SERVICE_STOPPED);
    // Shut down at most once per call.
    CErrorStatus once;
    EXPECT_EQ(map->ShutdownServerOnce(once), 0);
    EXPECT_EQ(map->ShutdownServerOnce(once), 0);
    EXPECT_EQ(m_services.stops, 2);
    map->ShutdownAllConnections();
    map->Release();
}

TEST_F(Recovery, FileAccessErrorTriesEachRepairOnce)
{
    const std::string folder = telu::test::MakeTempFolder("access");
    std::ofstream(folder + "/brenvo.fdb") << "database";
    CWideString file;
    ASSERT_EQ(platform::HostToWindowsPath(folder + "/brenvo.fdb", file), 0u);
    // Never created here: the server behind this install folder is a socket.
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eOpenExisting, file.GetString());
    map->AddRef();
    CDBAccess* connection = map->GetThreadAccess(true);
    for (int code : {335544344, 335544373})
    {
        SCOPED_TRACE(code);
        map->SetHost(CWideString());
        CErrorStatus status;
        // The file exists: one plain retry, then the host switch.
        EXPECT_EQ(connection->HandleException(EngineFailure(code), status), 1);
        EXPECT_TRUE(status.IsFlagSet(CErrorStatus::eFileAccessRetry));
        EXPECT_FALSE(status.HasText());
        EXPECT_EQ(connection->HandleException(EngineFailure(code), status), 1);
        EXPECT_EQ(map->GetHost().ToUtf8(), "localhost");
        const std::string text = status.GetText().ToUtf8();
        EXPECT_NE(text.find("- Could not access: \"" + file.ToUtf8() + "\" - going to check dir for international chars"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("- Creating DB failed: going to switch to TCP/IP connect"), std::string::npos) << text;
        // Then the rights on the folder, once; after that nothing is left.
        connection->HandleException(EngineFailure(code), status);
        EXPECT_NE(status.GetText().Find(u"- till on TCP/IP : going to check rights on DB dir"), -1);
        EXPECT_EQ(connection->HandleException(EngineFailure(code), status), 0);
        EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_FAIL);
    }
    map->ShutdownAllConnections();
    map->Release();
}

TEST_F(Recovery, RemovingTheServiceAlsoForgetsTheCharset)
{
    struct Case
    {
        const char* name;
        bool registered;
        uint32_t openError;
        int32_t result;
        bool charsetLeft;
        uint32_t deleteError = 0;
    };
    const Case cases[] = {
        {"registered", true, 0, 0, false},
        // Nothing to remove is no failure.
        {"not registered", false, 0, qzdba::QZDB_OK, true},
        {"access denied", true, 5, qzdba::QZDB_E_SERVICE_DELETE_DENIED, true},
        // An earlier removal waits for the server to stop: asked already.
        {"marked for delete", true, 0, qzdba::QZDB_OK, false, platform::ERROR_SERVICE_MARKED_FOR_DELETE},
        {"delete failed", true, 0, qzdba::QZDB_E_FAIL, true, platform::ERROR_ACCESS_DENIED},
        // Gone between the open and the delete: removed, as asked.
        {"removed meanwhile", true, 0, qzdba::QZDB_OK, false, platform::ERROR_SERVICE_DOES_NOT_EXIST},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_services.records.clear();
        if (c.registered)
            AddServerService(m_instance.Binary());
        m_services.openError = c.openError;
        m_services.deleteError = c.deleteError;
        platform::RegKey config;
        ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, qzdba::kConfigKey, platform::KEY_ALL_ACCESS,
                                           config),
                  0u);
        config.SetString(u"Charset", u"UTF8");
        EXPECT_EQ(CDBAccessMap::RemoveDBService(), c.result);
        CWideString charset;
        EXPECT_EQ(config.GetString(u"Charset", charset) == 0, c.charsetLeft);
        EXPECT_EQ(Server() != nullptr,
                  c.registered && (c.openError != 0 || (c.deleteError != 0 &&
                                                         c.deleteError != platform::ERROR_SERVICE_DOES_NOT_EXIST)));
        config.DeleteValue(u"Charset");
        m_services.openError = 0;
        m_services.deleteError = 0;
    }
}
