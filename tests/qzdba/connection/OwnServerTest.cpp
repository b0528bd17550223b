// The library runs its own server: started as a service on the first login,
// restarted after it was killed, given up on when it cannot start; started
// as a plain process without installation rights; stopped by its full path
// only. A lock conflict between two attachments backs off and waits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

#include "fbl/Database.h"
#include "fbl/Transaction.h"
#include "platform/CommandBound.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/query/Read.h"
#include "qzdba/library/UsageIterator.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/support/CommandBoundScope.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/connection/OwnServerSupport.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/PortHolder.h"
#include "tests/support/Sanitized.h"

using namespace qzdbatest;
using qzdba::CDBAccess;
using qzdba::CDBAccessMap;
using qzdba::CErrorStatus;
using QzOSAL::QzPath;

namespace {

// A map on a database file of its own in the instance's test folder.
struct OwnMap
{
    OwnMap(const OwnInstance& instance, uint32_t flags = qzdba::eNoFlags)
    {
        std::filesystem::path host = std::filesystem::path(instance.folder).parent_path() / "brenvo.fdb";
        platform::HostToWindowsPath(host.string(), path);
        map = new CDBAccessMap(qzdba::kDefaultInstanceName, flags, path.GetString());
        map->AddRef();
    }
    ~OwnMap()
    {
        map->ShutdownAllConnections();
        map->Release();
    }
    OwnMap(const OwnMap&) = delete;
    OwnMap& operator=(const OwnMap&) = delete;
    CDBAccessMap* operator->() const { return map; }

    CWideString path;
    CDBAccessMap* map;
};

// A public operation: one statement on the calling thread's connection.
int32_t Query(CDBAccessMap* map, const std::u16string& sql, std::string* result = nullptr)
{
    return qzdba::RunWithRetry(*map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        const std::string value = Single(connection.GetDatabase(), sql);
        if (result != nullptr)
            *result = value;
        return 0;
    });
}

std::string ErrorText(CDBAccessMap* map)
{
    CWideString text;
    map->GetLastErrorText(text);
    return text.ToUtf8();
}

uint32_t ServicePid()
{
    platform::ServiceStatus status;
    if (platform::ServiceControl().QueryStatus(qzdba::kServerServiceName, status) != 0)
        return 0;
    return status.currentState == platform::SERVICE_RUNNING ? status.processId : 0;
}

// Kills every process of the shared instance's server and waits for them.
void KillSharedServer()
{
    for (uint32_t pid : ServerProcesses(SharedOwnInstance().Binary()))
    {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        platform::ProcessHandle::Open(pid).WaitForExit(std::chrono::seconds(10));
    }
}

class OwnServer : public ::testing::Test
{
protected:
    void TearDown() override { CDBAccess::CloseTrace(); }
    std::map<std::u16string, std::vector<uint8_t>> m_kept;
};

}  // namespace

TEST_F(OwnServer, FirstLoginStartsTheServiceARestartFollowsAKillAndAMissingBinaryGivesUp)
{
    RemoveServerService();
    const OwnInstance instance = InstallOwnInstance("fresh");
    RegistrySwap swap(instance, m_kept);
    ASSERT_TRUE(ServerProcesses(instance.Binary()).empty());

    OwnMap map(instance);
    const std::string trace = telu::test::MakeTempFolder("trace") + "/trace.log";
    ASSERT_EQ(map->Login(9, CWideString::FromUtf8(trace).GetString(), false), 0) << ErrorText(map.map);

    // The service was made for the instance's binary, runs it, and the
    // login then settled the accounts on it.
    platform::ServiceConfig config;
    ASSERT_EQ(platform::ServiceControl().QueryConfig(qzdba::kServerServiceName, config), 0u);
    EXPECT_EQ(config.binaryPath.ToUtf8(), "\"" + instance.Binary() + "\"");
    EXPECT_TRUE(config.plainProcess);
    EXPECT_EQ(config.startType, platform::SERVICE_DEMAND_START);
    EXPECT_EQ(config.displayName.ToUtf8(), "Firebird Server - BRENVO Instance");
    std::vector<std::string> environment;
    for (const CWideString& entry : config.environment)
        environment.push_back(entry.ToUtf8());
    EXPECT_EQ(environment, (std::vector<std::string>{"FIREBIRD=" + instance.folder, "FIREBIRD_LOCK=" + instance.folder + "/lock",
                                                     "FIREBIRD_TMP=" + instance.folder + "/tmp"}));
    const uint32_t first = ServicePid();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(ServerProcesses(instance.Binary()), std::vector<uint32_t>{first});
    EXPECT_EQ(StoredPassword(u"Returnvalue").size(), 31u);
    std::string user;
    ASSERT_EQ(Query(map.map, u"SELECT CURRENT_USER FROM RDB$DATABASE", &user), 0) << ErrorText(map.map);
    EXPECT_EQ(user, "BRENVO");

    // Killed in the middle of the session: the next call restarts it.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    platform::ProcessHandle::Open(first).WaitForExit(std::chrono::seconds(10));
    std::string one;
    EXPECT_EQ(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE", &one), 0) << ErrorText(map.map) << ReadFile(trace);
    EXPECT_EQ(one, "1");
    const uint32_t second = ServicePid();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(ServerProcesses(instance.Binary()).size(), 1u);

    // The server stopped and its binary gone: the call gives up with the
    // missing-executable code, and no server is left.
    EXPECT_EQ(map->ShutdownServer(), 0);
    EXPECT_TRUE(ServerProcesses(instance.Binary()).empty());
    std::filesystem::rename(instance.Binary(), instance.Binary() + ".away");
    const int32_t result = Query(map.map, u"SELECT 1 FROM RDB$DATABASE");
    EXPECT_TRUE(result == qzdba::QZDB_E_SERVER_UNREACHABLE || result == qzdba::QZDB_E_SERVER_EXE_ACCESS)
        << std::hex << result << " " << ErrorText(map.map);
    EXPECT_NE(ErrorText(map.map).find("Cannot access sever-executable"), std::string::npos) << ErrorText(map.map);
    EXPECT_TRUE(ServerProcesses(instance.Binary()).empty());
    std::filesystem::rename(instance.Binary() + ".away", instance.Binary());
    RemoveServerService();
}

TEST_F(OwnServer, WhileAnotherProgramHoldsTheServersPortAttachesWaitAGrowingPauseUntilOneWorks)
{
    RemoveServerService();
    const OwnInstance instance = InstallOwnInstance("porttaken");
    RegistrySwap swap(instance, m_kept);
    OwnMap map(instance);
    ASSERT_EQ(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0) << ErrorText(map.map);

    // The server ends and another program takes its port: it takes each
    // connection and closes it, and a server started again cannot listen.
    KillServers(instance.Binary());
    telu::test::PortHolder holder(instance.port);
    ASSERT_TRUE(holder.Listening());
    // Call after call fails; each waits a pause before it attaches, which
    // grows to a few seconds (200 ms, doubled each time, at most 4 s):
    // without it the calls attach thousands of times in these seconds.
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
    {
        EXPECT_LT(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0);
        ++calls;
    }
    const int connections = holder.Connections();
    EXPECT_GE(map->FailedConnectAttempts(), 3u);
    EXPECT_GT(connections, 0);
    EXPECT_LE(connections, 20) << connections << " connections in " << calls << " calls";

    // The port is free (and a server that could not listen is gone): the
    // next call starts the server, attaches, and no pause is left.
    holder.Stop();
    KillServers(instance.Binary());
    EXPECT_EQ(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0) << ErrorText(map.map);
    EXPECT_EQ(map->FailedConnectAttempts(), 0u);
    KillServers(instance.Binary());
    RemoveServerService();
}

// A server that takes connections but never answers (stopped): a login
// inside a typed command's bound ends within that bound and a margin, not
// after the client library's own wait of minutes for each attach.
TEST_F(OwnServer, ALoginToAServerThatNeverAnswersEndsWithinTheCommandsBound)
{
    RemoveServerService();
    const OwnInstance instance = InstallOwnInstance("stopped");
    RegistrySwap swap(instance, m_kept);
    {
        OwnMap first(instance);
        ASSERT_EQ(Query(first.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0) << ErrorText(first.map);
    }
    const std::vector<uint32_t> servers = ServerProcesses(instance.Binary());
    ASSERT_FALSE(servers.empty());
    const std::shared_ptr<void> resume(nullptr, [&](void*) {
        for (uint32_t pid : servers)
            ::kill(static_cast<pid_t>(pid), SIGCONT);
        KillServers(instance.Binary());
        RemoveServerService();
    });
    for (uint32_t pid : servers)
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);

    OwnMap map(instance);
    const telu::test::CommandBoundScope command(std::chrono::seconds(3));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_LT(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0);
    const auto took = std::chrono::steady_clock::now() - begun;
    // One attach alone would wait 180 s.
    EXPECT_LT(took, std::chrono::seconds(90)) << ErrorText(map.map);
}

TEST_F(OwnServer, WithoutInstallationRightsTheServerRunsAsAPlainProcessStartedOnce)
{
    RemoveServerService();
    const OwnInstance& instance = SharedOwnInstance();
    KillServers(instance.Binary());
    RegistrySwap swap(instance, SharedInstanceValues());
    CappedTiming timing(100);
    TimingScope scope(&timing);

    // No database path is known yet, so the restart does not test a login.
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    CErrorStatus status;
    EXPECT_EQ(map->RestartServer(status), 1) << status.GetText().ToUtf8();
    EXPECT_EQ(status.GetStatus(), 0);
    const std::vector<uint32_t> running = ServerProcesses(instance.Binary());
    EXPECT_EQ(running.size(), 1u);
    EXPECT_TRUE(platform::LoopbackPortAnswers(instance.port));
    EXPECT_NE(platform::ServiceControl().OpenService(qzdba::kServerServiceName), 0u) << "no service is made";

    // Up already: only a wait of two seconds, no second server.
    const size_t before = timing.Slept().size();
    EXPECT_EQ(map->RestartServer(status), 0);
    ASSERT_EQ(timing.Slept().size(), before + 1);
    EXPECT_EQ(timing.Slept().back(), 2000u);
    EXPECT_EQ(ServerProcesses(instance.Binary()), running);

    // Shut down by its path: the process ends.
    EXPECT_EQ(map->ShutdownServer(status), 0);
    EXPECT_TRUE(ServerProcesses(instance.Binary()).empty());
    EXPECT_FALSE(platform::LoopbackPortAnswers(instance.port));
    map->ShutdownAllConnections();
    map->Release();
}

TEST_F(OwnServer, TerminateProcSparesTheCallerAndProcessesWithoutAWindow)
{
    // A program at the server's path that does not handle SIGTERM.
    const std::string folder = telu::test::MakeTempFolder("terminate");
    std::filesystem::create_directories(folder + "/bin");
    const std::string binary = folder + "/bin/firebird";
    std::filesystem::copy_file("/bin/sleep", binary);
    InstalledBinaries().push_back(binary);
    uint32_t pid = 0;
    ASSERT_EQ(platform::StartDetachedProgram(binary, {binary, "60"}, {}, pid), 0u);
    for (int i = 0; i < 200 && ServerProcesses(binary).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ServerProcesses(binary), std::vector<uint32_t>{pid});

    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(binary, windows), 0u);
    EXPECT_TRUE(map->TerminateProc(QzPath(windows)));
    EXPECT_EQ(ServerProcesses(binary), std::vector<uint32_t>{pid}) << "left alone";

    map->ShutdownAllConnections();
    map->Release();
    KillServers(binary);
    EXPECT_TRUE(ServerProcesses(binary).empty());

    // The caller is spared: this test program run under a name of its own,
    // so that no other run of it (another shard, another run) is touched.
    const std::string caller = folder + "/bin/caller";
    std::error_code linked;
    std::filesystem::create_hard_link(platform::SelfExePath(), caller, linked);
    if (linked)
        std::filesystem::copy_file(platform::SelfExePath(), caller);
    const telu::test::ProgramResult child =
        RunChild("OwnServerChild.DISABLED_TerminateProcOfItsOwnProgramSparesIt", {}, caller);
    EXPECT_EQ(child.exitCode, 0) << child.output;
}

// A server that takes SIGTERM and goes on (it has its "window", its
// shutdown never ends) and no service to stop it: inside a typed command it
// is asked to end within what is left of the command's bound, then left to
// end on its own and named in one line; with time enough for its grace it
// is killed.
TEST_F(OwnServer, AServerThatDoesNotEndWhenAskedIsLeftAtACommandsBoundOrKilledAfterItsGrace)
{
    RemoveServerService();
    OwnInstance instance;
    instance.folder = telu::test::MakeTempFolder("stubborn") + "/instance";
    std::filesystem::create_directories(instance.folder + "/bin");
    std::filesystem::copy_file("/usr/bin/perl", instance.Binary());
    InstalledBinaries().push_back(instance.Binary());
    RegistrySwap swap(instance, m_kept);
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    const std::shared_ptr<void> release(nullptr, [&](void*) {
        map->ShutdownAllConnections();
        map->Release();
        KillServers(instance.Binary());
    });

    struct Case
    {
        std::chrono::milliseconds bound;
        bool left;
    };
    for (const Case c : {Case{std::chrono::seconds(1), true}, Case{std::chrono::seconds(60), false}})
    {
        SCOPED_TRACE(c.bound.count());
        uint32_t pid = 0;
        ASSERT_EQ(platform::StartDetachedProgram(instance.Binary(),
                                                 {instance.Binary(), "-e", "$SIG{TERM} = sub {}; sleep 1 while 1"}, {},
                                                 pid),
                  0u);
        platform::ProcessHandle server = platform::ProcessHandle::Open(pid);
        ASSERT_TRUE(server.IsValid());
        // Its handler is set once perl has read the program.
        for (int i = 0; i < 3000 && !platform::ProcessCatchesSignal(pid, SIGTERM); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(platform::ProcessCatchesSignal(pid, SIGTERM));

        CErrorStatus status(qzdba::QZDB_E_FAIL);
        CWideString left;
        int32_t code = 0;
        std::chrono::steady_clock::duration took{};
        {
            const telu::test::CommandBoundScope command(c.bound);
            const auto begun = std::chrono::steady_clock::now();
            code = map->ShutdownServer(status, &left);
            took = std::chrono::steady_clock::now() - begun;
        }
        if (!c.left)
        {
            // Its grace of 5 s, then the kill.
            EXPECT_EQ(code, qzdba::QZDB_OK) << left.ToUtf8();
            EXPECT_TRUE(server.WaitForExit(std::chrono::milliseconds(0)));
            EXPECT_TRUE(left.IsEmpty()) << left.ToUtf8();
            continue;
        }
        EXPECT_EQ(code, qzdba::QZDB_E_SERVER_TIMEOUT);
        // Its grace alone is 5 s.
        EXPECT_LT(took, std::chrono::seconds(4));
        const std::string line = left.ToUtf8();
        EXPECT_EQ(line.rfind("the database server, process " + std::to_string(pid) + " (account root (0), running " +
                                 instance.Binary() + "), had not stopped when the command's wait ran out (",
                             0),
                  0u)
            << line;
        EXPECT_NE(line.find(" s in all): it was asked to stop and is left to end on its own"), std::string::npos)
            << line;
        EXPECT_NE(status.GetText().ToUtf8().find(line), std::string::npos) << status.GetText().ToUtf8();
        EXPECT_FALSE(server.WaitForExit(std::chrono::milliseconds(0))) << "killed before its grace was over";
        server.SendSignal(SIGKILL);
        EXPECT_TRUE(server.WaitForExit(std::chrono::seconds(30)));
    }
}

namespace {

void IgnoreTerminate(int) {}

}  // namespace

TEST(OwnServerChild, DISABLED_TerminateProcOfItsOwnProgramSparesIt)
{
    if (!EnterParentRoot())
        GTEST_SKIP() << "run by OwnServer.TerminateProcSparesTheCallerAndProcessesWithoutAWindow";
    // A "window" of its own: only the caller's exemption keeps it alive.
    struct sigaction caught{};
    caught.sa_handler = IgnoreTerminate;
    sigemptyset(&caught.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &caught, nullptr), 0);
    CDBAccessMap* map = new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eSuppressInstall, nullptr);
    map->AddRef();
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(platform::SelfExePath(), windows), 0u);
    EXPECT_TRUE(map->TerminateProc(QzPath(windows)));  // and we are still here
    map->ShutdownAllConnections();
    map->Release();
}

namespace {

// A retry timing that runs `commit` once the call has slept twice.
class CommitAfterTwoSleeps : public CappedTiming
{
public:
    explicit CommitAfterTwoSleeps(std::function<void()> commit) : CappedTiming(10000), m_commit(std::move(commit)) {}
    void Sleep(uint32_t milliseconds) override
    {
        CappedTiming::Sleep(milliseconds);
        if (Slept().size() == 2)
            m_commit();
    }

private:
    std::function<void()> m_commit;
};

}  // namespace

TEST_F(OwnServer, LockConflictBacksOffUntilTheOtherCommitsElseTimesOut)
{
    const OwnInstance& instance = SharedOwnInstance();
    RegistrySwap swap(instance, SharedInstanceValues());
    OwnMap map(instance);
    ASSERT_EQ(map->Login(0, nullptr, false), 0) << ErrorText(map.map);
    ASSERT_EQ(qzdba::RunWithRetry(*map.map,
                                  [](CDBAccess& connection, CErrorStatus&) -> int32_t {
                                      Exec(connection.GetDatabase(),
                                           {u"RECREATE TABLE T_LOCKPROBE (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)",
                                            u"INSERT INTO T_LOCKPROBE VALUES (1, 0)"});
                                      return 0;
                                  }),
              0)
        << ErrorText(map.map);

    // The other attachment holds an uncommitted change of the row.
    FBL::Database other(Gds()->DatabaseFactory(map->GetConnectServer(), qzdba::DatabaseHostPath(map->GetDatabaseFile()),
                                               map->GetUser(), map->GetPasssword()));
    other->Connect();
    auto update = [&](int value) {
        return qzdba::RunWithRetry(*map.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
            FBL::Transaction tx = qzdba::NewWriteTransaction(connection.GetDatabase());
            FBL::Statement st(FBL::StatementFactory(connection.GetDatabase(), tx.intf()));
            CWideString sql;
            sql.Format(u"UPDATE T_LOCKPROBE SET V = %i WHERE ID = 1", value);
            st->Execute(sql);
            st.Clear();
            tx->Commit();
            return 0;
        });
    };

    {
        // Waits with growing sleeps and succeeds once the other commits.
        FBL::Transaction holder(FBL::TransactionFactory(other.intf()));
        holder->Start();
        FBL::Statement st(FBL::StatementFactory(other.intf(), holder.intf()));
        st->Execute(u"UPDATE T_LOCKPROBE SET V = 7 WHERE ID = 1");
        st.Clear();
        // The other commits once the call has backed off twice: it meets
        // the conflict however slow the machine (a commit after a fixed
        // time could come before its first try).
        CommitAfterTwoSleeps timing([&] { holder->Commit(); });
        TimingScope scope(&timing);
        EXPECT_EQ(update(8), 0) << ErrorText(map.map);
        ASSERT_GE(timing.Slept().size(), 2u);
        EXPECT_EQ(timing.Slept()[0], 1u);
        EXPECT_EQ(timing.Slept()[1], 2u);
        std::string value;
        Query(map.map, u"SELECT CAST(V AS VARCHAR(10)) FROM T_LOCKPROBE WHERE ID = 1", &value);
        EXPECT_EQ(value, "8");
    }
    {
        // The other holds on: the call ends with the lock time-out code
        // once more than 8000 ms of back-off have passed.
        FBL::Transaction holder(FBL::TransactionFactory(other.intf()));
        holder->Start();
        FBL::Statement st(FBL::StatementFactory(other.intf(), holder.intf()));
        st->Execute(u"UPDATE T_LOCKPROBE SET V = 9 WHERE ID = 1");
        st.Clear();
        CappedTiming timing(1);
        TimingScope scope(&timing);
        EXPECT_EQ(update(10), qzdba::QZDB_E_LOCK_TIMEOUT);
        EXPECT_GT(timing.TickCount(), 8000u);
        EXPECT_LE(timing.Slept().size(), 21u);
        holder->Rollback();
    }
    other->Disconnect();
}

TEST_F(OwnServer, LoginFailureWithoutTheDefaultAdministratorPasswordGivesUp)
{
    const OwnInstance& instance = SharedOwnInstance();
    {
        // Settle the instance's passwords first.
        RegistrySwap swap(instance, SharedInstanceValues());
        OwnMap map(instance);
        ASSERT_EQ(map->Login(0, nullptr, false), 0) << ErrorText(map.map);
    }
    // A copy of the stored values with the program account's password
    // spoilt: the login fails, the reset finds SYSDBA's default password
    // refused too, and the call gives up without touching the values.
    std::map<std::u16string, std::vector<uint8_t>> spoilt = SharedInstanceValues();
    ASSERT_GT(spoilt[u"Password"].size(), 10u);
    spoilt[u"Password"][10] ^= 0x21;
    const std::vector<uint8_t> kept = spoilt[u"Password"];
    {
        RegistrySwap swap(instance, spoilt);
        OwnMap map(instance);
        EXPECT_EQ(map->Login(0, nullptr, false), qzdba::QZDB_E_FAIL);
        const std::string text = ErrorText(map.map);
        EXPECT_NE(text.find("335544472"), std::string::npos) << text;
    }
    EXPECT_EQ(spoilt[u"Password"], kept);
    EXPECT_FALSE(spoilt[u"Returnvalue"].empty());
}

namespace {

// A fresh state root: an installed instance, no service, no server, no
// database. TELU_ROOT is the process's: callers on several threads hold a
// lock around this.
std::string MakeFreshRoot()
{
    const std::string root = telu::test::MakeTempFolder("fresh-root");
    const std::string folder = root + "/instance";
    telu::test::InstallInstance(folder);
    const std::string saved = std::getenv("TELU_ROOT");
    ::setenv("TELU_ROOT", root.c_str(), 1);
    MachineKey(qzdba::kDatabaseKey).SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(folder));
    ::setenv("TELU_ROOT", saved.c_str(), 1);
    return root;
}

}  // namespace

// Run by the tests below as a program of its own: logs in on the state root
// QZDBA_CHILD_ROOT, tracing into QZDBA_CHILD_TRACE; to brenvo.fdb in the
// root, or with QZDBA_CHILD_DEFAULT_PLACE set to the catalogue where a fresh
// machine keeps it.
TEST(LoginChild, DISABLED_LogsInOnTheGivenRoot)
{
    const char* root = std::getenv("QZDBA_CHILD_ROOT");
    const char* trace = std::getenv("QZDBA_CHILD_TRACE");
    ASSERT_TRUE(root != nullptr && trace != nullptr);
    ::setenv("TELU_ROOT", root, 1);
    CWideString database;
    ASSERT_EQ(platform::HostToWindowsPath(std::string(root) + "/brenvo.fdb", database), 0u);
    const bool defaultPlace = std::getenv("QZDBA_CHILD_DEFAULT_PLACE") != nullptr;
    CDBAccessMap* map =
        new CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, defaultPlace ? nullptr : database.GetString());
    map->AddRef();
    EXPECT_EQ(map->Login(4, CWideString::FromUtf8(trace).GetString(), false), 0) << ErrorText(map);
    std::string one;
    EXPECT_EQ(Query(map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE", &one), 0) << ErrorText(map);
    // The map (and with it the start-up event) lives until both children
    // have logged in: a process that comes after the last one ended is
    // first again, by design.
    std::ofstream(std::string(trace) + ".done") << "x";
    auto bothDone = [&] {
        int done = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            done += entry.path().extension() == ".done";
        return done >= 2;
    };
    for (int wait = 0; wait < 3000 && !bothDone(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    map->ShutdownAllConnections();
    map->Release();
    CDBAccess::CloseTrace();
}

TEST(OwnServerStart, TwoProcessesLoggingInAtOnceOnAFreshRootBothSucceed)
{
    // 20 runs (4 under the sanitizers, one a lane: each run is the same
    // race), four at a time, each on a state root and instance of its own.
    constexpr int kRunsPerLane = telu::test::kSanitized ? 1 : 5;
    std::mutex rootChange;  // TELU_ROOT is the process's: changed by one at a time
    std::atomic<int> passed{0};
    auto lane = [&](int first) {
        for (int run = first; run < first + kRunsPerLane; ++run)
        {
            SCOPED_TRACE("run " + std::to_string(run));
            // A fresh state root: an installed instance, no service, no
            // server, no database.
            std::string root;
            {
                std::lock_guard<std::mutex> lock(rootChange);
                root = MakeFreshRoot();
            }
            pid_t children[2];
            for (int i = 0; i < 2; ++i)
                children[i] = telu::test::SpawnTestChild(
                    "LoginChild.DISABLED_LogsInOnTheGivenRoot",
                    {"QZDBA_CHILD_ROOT=" + root, "QZDBA_CHILD_TRACE=" + root + "/trace-" + std::to_string(i) + ".log",
                     // The leak check at a child's end can crash under load
                     // (its tracer); the parent's run checks leaks.
                     "ASAN_OPTIONS=detect_leaks=0"});
            int failed = 0;
            for (pid_t child : children)
                failed += telu::test::WaitTestChild(child) != 0;
            // The first process's start-up work: the cleanup and the client
            // start procedure with flag 1.
            int cleanups = 0;
            int firstStarts = 0;
            std::string traces;
            auto count = [](const std::string& text, const std::string& what) {
                int n = 0;
                for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
                    ++n;
                return n;
            };
            for (int i = 0; i < 2; ++i)
            {
                const std::string text = ReadFile(root + "/trace-" + std::to_string(i) + ".log");
                cleanups += count(text, "CDBAccess::CleanupDynamicObjects");
                firstStarts += count(text, "SP_ON_CLIENT_START(1)");
                traces += text;
            }
            telu::test::StopServersUnder(root);
            EXPECT_EQ(failed, 0) << traces;
            EXPECT_EQ(cleanups, 1) << traces;
            EXPECT_EQ(firstStarts, 1) << traces;
            passed += failed == 0 && cleanups == 1 && firstStarts == 1;
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    };
    std::vector<std::thread> lanes;
    for (int first = 0; first < 4 * kRunsPerLane; first += kRunsPerLane)
        lanes.emplace_back(lane, first);
    for (std::thread& running : lanes)
        running.join();
    EXPECT_EQ(passed, 4 * kRunsPerLane);
}

// Two processes that check the schema of one empty catalogue at once (two
// maps: each has its own design and its own hold of the machine-wide lock,
// as two processes have): one makes the tables, the other finds them made.
TEST(OwnServerStart, TwoSchemaChecksAtOnceOnAnEmptyCatalogueBothSucceed)
{
    const std::string path = CreateDatabase("schema-at-once");
    std::atomic<int> ready{0};
    std::string failed[2];
    auto check = [&](int i) {
        MapHolder map;
        qzdba::CDBAccess* connection = new qzdba::CDBAccess(map.map);
        connection->AddRef();
        connection->SetDatabase(Connect(path).intf());
        // Both begin together.
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        try
        {
            connection->VerifyDBObjects();
        }
        catch (const FBL::Exception& e)
        {
            failed[i] = CWideString(e.ErrorMessage()).ToUtf8();
        }
        connection->Release();
    };
    std::thread first(check, 0), second(check, 1);
    first.join();
    second.join();
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
}

// The first login on a fresh machine makes the catalogue's folder as the
// server shares it, and has no change of anybody's folder to say.
TEST(OwnServerStart, AFirstLoginMakesTheCataloguesFolderSharedWithTheServerAndSaysNoChange)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string root = MakeFreshRoot();
    // The login child waits for a second one's mark before it ends: none comes.
    std::ofstream(root + "/none.done") << "x";
    const std::string trace = root + "/trace.log";
    const pid_t child = telu::test::SpawnTestChild(
        "LoginChild.DISABLED_LogsInOnTheGivenRoot",
        {"QZDBA_CHILD_ROOT=" + root, "QZDBA_CHILD_TRACE=" + trace, "QZDBA_CHILD_DEFAULT_PLACE=1",
         "ASAN_OPTIONS=detect_leaks=0"});
    const int exit = telu::test::WaitTestChild(child);
    telu::test::StopServersUnder(root);
    ASSERT_EQ(exit, 0) << ReadFile(trace);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/ProgramData/Brenvo/Common/Database").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01731u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, server.gid);
    const std::string saved = std::getenv("TELU_ROOT");
    ::setenv("TELU_ROOT", root.c_str(), 1);
    const std::string log = ReadFile(platform::EventLogPath(qzdba::kTeluServiceName));
    ::setenv("TELU_ROOT", saved.c_str(), 1);
    EXPECT_EQ(log.find("is shared with the database server"), std::string::npos) << log;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

TEST_F(OwnServer, ServerKilledDuringWritesThroughOneWriterLosesNoRowUnreported)
{
    RegistrySwap swap(SharedOwnInstance(), SharedInstanceValues());
    OwnMap map(SharedOwnInstance());
    // The first login may start the shared server: it waits as long as a
    // loaded machine makes it. Only the retries after the kill are hurried.
    ASSERT_EQ(map->Login(0, nullptr, false), 0) << ErrorText(map.map);
    CappedTiming timing(20);
    TimingScope scope(&timing);
    const std::string folder = telu::test::MakeTempFolder("killed-writes");
    // Under the sanitizers half the writes and kills: each kill is the same
    // fault at another moment; the plain run makes ten.
    constexpr int kWrites = telu::test::kSanitized ? 500 : 1000;
    constexpr int kKills = telu::test::kSanitized ? 5 : 10;
    std::vector<std::u16string> paths;
    for (int i = 0; i < kWrites; ++i)
    {
        const std::string file = folder + "/kw16_" + std::to_string(i) + ".mp3";
        std::ofstream(file) << "x";
        CWideString windows;
        ASSERT_EQ(platform::HostToWindowsPath(file, windows), 0u);
        paths.push_back(windows.ToU16String());
    }
    qzdba::IQZDBWrite* writer = nullptr;
    ASSERT_EQ(map->CreateWrite(&writer), 0) << ErrorText(map.map);
    // A reader made before the kills, used after them.
    qzdba::IQZDBRead* reader = nullptr;
    ASSERT_EQ(map->CreateRead(&reader, nullptr), 0) << ErrorText(map.map);
    ASSERT_EQ(reader->AddColumnOfInterest(qzdba::TColumnSet(qzdba::qzdbcolFileID), false), 0);
    ASSERT_EQ(reader->Execute(0), 0) << ErrorText(map.map);

    // Kills at random moments: each waits for a random write to begin,
    // then for a random fraction of a few milliseconds.
    std::atomic<int> progress{0};
    std::atomic<int> kills{0};
    // Targets the killer is done with: the writer never runs more than
    // kAhead writes past one the killer has not reached, however seldom a
    // loaded machine lets the killer run (a writer that ended first left
    // kills with no server to kill).
    std::atomic<int> targetsDone{0};
    constexpr int kAhead = 50;
    uint32_t seed = 1016;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    std::vector<int> targets;
    for (int k = 0; k < kKills; ++k)
        targets.push_back(static_cast<int>(next() % (kWrites - kAhead)));
    std::sort(targets.begin(), targets.end());
    std::thread killer([&] {
        for (int target : targets)
        {
            while (progress < target)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::this_thread::sleep_for(std::chrono::microseconds(next() % 3000));
            std::vector<uint32_t> servers = ServerProcesses(SharedOwnInstance().Binary());
            // The last kill's restart may still be on its way.
            for (int wait = 0; servers.empty() && wait < 3000; ++wait)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                servers = ServerProcesses(SharedOwnInstance().Binary());
            }
            for (uint32_t pid : servers)
            {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                platform::ProcessHandle::Open(pid).WaitForExit(std::chrono::seconds(60));
            }
            kills += !servers.empty();
            ++targetsDone;
        }
    });

    std::set<int> committed, reported, pending;
    int failures = 0;
    int unreportedCommitFailures = 0;
    auto lostText = [&] { return ErrorText(map.map).find("were not stored") != std::string::npos; };
    for (int i = 0; i < kWrites; ++i)
    {
        progress = i;
        const int due = static_cast<int>(
            std::upper_bound(targets.begin(), targets.end(), i - kAhead) - targets.begin());
        for (int wait = 0; targetsDone < due && wait < 60000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        writer->SetPath(paths[i].c_str());
        if (writer->Execute() == 0)
            pending.insert(i);
        else
        {
            ++failures;
            reported.insert(i);
            // Reported lost, or committed by the failure handling.
            (lostText() ? reported : committed).insert(pending.begin(), pending.end());
            pending.clear();
        }
        if (i % 7 == 6 || i == kWrites - 1)
        {
            const int32_t result = writer->Commit();
            if (result == 0 || result == 3)
                committed.insert(pending.begin(), pending.end());
            else
            {
                ++failures;
                if (lostText())
                    reported.insert(pending.begin(), pending.end());
                else
                    ++unreportedCommitFailures;
            }
            pending.clear();
        }
    }
    progress = kWrites;
    killer.join();
    EXPECT_EQ(kills, kKills);
    EXPECT_EQ(unreportedCommitFailures, 0);
    // Each kill costs at most the call it hit and the commit after it.
    EXPECT_LE(failures, 2 * kills) << ErrorText(map.map);
    // Afterwards the same writer works.
    writer->SetPath(paths[0].c_str());
    EXPECT_EQ(writer->Execute(), 0) << ErrorText(map.map);
    EXPECT_EQ(writer->Commit(), 0) << ErrorText(map.map);
    writer->Release();
    int32_t rows = 0;
    EXPECT_EQ(reader->Count(&rows), 0) << ErrorText(map.map);
    EXPECT_EQ(reader->Execute(0), 0) << ErrorText(map.map);
    qzdba::IQZDBDataSet* row = nullptr;
    EXPECT_EQ(reader->Fetch(&row), 0) << ErrorText(map.map);
    if (row != nullptr)
        row->Release();
    reader->Release();

    std::set<int> present;
    ASSERT_EQ(qzdba::RunWithRetry(*map.map,
                                  [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
                                      present.clear();
                                      for (const std::string& name :
                                           Rows(connection.GetDatabase(),
                                                u"SELECT C_Filename FROM T_Files JOIN T_Filename ON "
                                                u"T_Filename.C_FilenameID=C_RefFilenameID WHERE C_Filename LIKE 'kw16!_%' "
                                                u"ESCAPE '!'"))
                                          present.insert(std::atoi(name.c_str() + 5));
                                      return 0;
                                  }),
              0)
        << ErrorText(map.map);
    for (int i : committed)
        EXPECT_TRUE(present.count(i)) << "row " << i << " was committed and is gone";
    for (int i = 0; i < kWrites; ++i)
        EXPECT_TRUE(present.count(i) || reported.count(i)) << "row " << i << " was lost without a word";
    EXPECT_GT(present.size(), static_cast<size_t>(kWrites / 2));
}

TEST_F(OwnServer, WriteToAllMatchingFilesAfterAKillReportsTheLostExecutesThenWorks)
{
    RegistrySwap swap(SharedOwnInstance(), SharedInstanceValues());
    OwnMap map(SharedOwnInstance());
    // The first login may start the shared server: it waits as long as a
    // loaded machine makes it. Only the retries after the kill are hurried.
    ASSERT_EQ(map->Login(0, nullptr, false), 0) << ErrorText(map.map);
    CappedTiming timing(20);
    TimingScope scope(&timing);
    const std::string file = telu::test::MakeTempFolder("matching") + "/all16.mp3";
    std::ofstream(file) << "x";
    CWideString path;
    ASSERT_EQ(platform::HostToWindowsPath(file, path), 0u);
    qzdba::IQZDBWrite* writer = nullptr;
    ASSERT_EQ(map->CreateWrite(&writer), 0) << ErrorText(map.map);
    writer->SetPath(path.GetString());
    ASSERT_EQ(writer->Execute(), 0) << ErrorText(map.map);

    KillSharedServer();
    qzdba::CBaseCondition* condition = new qzdba::CBaseCondition(CWideString(u"C_FileID > 0"), qzdba::TColumnSet());
    condition->AddRef();
    writer->SetGenre(u"Lost");
    EXPECT_LT(writer->ExecuteToAllMatchingFiles(condition), 0);
    EXPECT_NE(ErrorText(map.map).find("this execute and the 1 executes before it"), std::string::npos)
        << ErrorText(map.map);
    writer->SetGenre(u"Kept");
    EXPECT_EQ(writer->ExecuteToAllMatchingFiles(condition), 0) << ErrorText(map.map);
    EXPECT_EQ(writer->Commit(), 0) << ErrorText(map.map);
    condition->Release();
    writer->Release();
}

namespace {

// The shared instance's server binary is away for a scope: no restart can
// bring the server back.
struct ServerBinaryAway
{
    ServerBinaryAway() { std::filesystem::rename(binary, binary + ".away"); }
    ~ServerBinaryAway() { std::filesystem::rename(binary + ".away", binary); }
    ServerBinaryAway(const ServerBinaryAway&) = delete;
    ServerBinaryAway& operator=(const ServerBinaryAway&) = delete;

    const std::string binary = SharedOwnInstance().Binary();
};

// `count` catalogued files with one use each (flags 0); their file ids.
std::vector<int32_t> FilesWithUses(CDBAccessMap* map, const std::string& stem, int count)
{
    const std::string folder = telu::test::MakeTempFolder(stem);
    std::vector<int32_t> ids;
    qzdba::IQZDBWrite* writer = nullptr;
    EXPECT_EQ(map->CreateWrite(&writer), 0) << ErrorText(map);
    if (writer == nullptr)
        return ids;
    for (int i = 0; i < count; ++i)
    {
        const std::string file = folder + "/" + stem + std::to_string(i) + ".mp3";
        std::ofstream(file) << "x";
        CWideString path;
        EXPECT_EQ(platform::HostToWindowsPath(file, path), 0u);
        writer->SetPath(path.GetString());
        int32_t id = 0;
        EXPECT_EQ(writer->Execute(), 0) << ErrorText(map);
        EXPECT_EQ(writer->GetFileID(&id), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(writer->Commit(), 0) << ErrorText(map);
    writer->Release();
    for (int32_t id : ids)
        EXPECT_EQ(qzdba::RunWithRetry(*map,
                                      [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
                                          Exec(connection.GetDatabase(),
                                               {u"INSERT INTO T_UsageHistory(C_RefFileID,C_UsageType,C_UsageFlags,"
                                                u"C_UsageTime,C_AmountOfUse) VALUES(" +
                                                qzdba::Decimal(id).ToU16String() + u",1,0,CURRENT_TIMESTAMP,50)"});
                                          return 0;
                                      }),
                  0)
            << ErrorText(map);
    return ids;
}

// The committed flags of the files' uses, as "a;b;...", in the order given.
std::string StoredFlags(CDBAccessMap* map, const std::vector<int32_t>& files)
{
    std::string flags;
    for (int32_t id : files)
    {
        std::string value;
        EXPECT_EQ(Query(map,
                        u"SELECT CAST(C_UsageFlags AS VARCHAR(12)) FROM T_UsageHistory WHERE C_RefFileID=" +
                            qzdba::Decimal(id).ToU16String(),
                        &value),
                  0)
            << ErrorText(map);
        flags += value + ";";
    }
    return flags;
}

// An iterator over the uses of `files`, executed, with its entries in the
// order of `files`.
struct UsesOf
{
    UsesOf(CDBAccessMap* map, const std::vector<int32_t>& files)
    {
        CWideString in(u"T_Files.C_FileID IN (");
        for (size_t i = 0; i < files.size(); ++i)
            in += (i > 0 ? u"," : u"") + qzdba::Decimal(files[i]);
        in += u")";
        auto* condition = new qzdba::CBaseCondition(in, qzdba::TColumnSet(qzdba::qzdbcolFileID));
        condition->AddRef();
        EXPECT_EQ(map->GetUsageIterator(&iterator, condition, qzdba::TColumnSet(qzdba::qzdbcolFileID)), 0)
            << ErrorText(map);
        condition->Release();
        if (iterator == nullptr)
            return;
        EXPECT_EQ(iterator->Execute(0), 0) << ErrorText(map);
        entries.assign(files.size(), nullptr);
        qzdba::IQZDBUsageEntry* entry = nullptr;
        while (iterator->Fetch(&entry) == 0)
        {
            int32_t id = 0;
            entry->GetFileID(&id);
            const auto at = std::find(files.begin(), files.end(), id);
            if (at != files.end() && entries[at - files.begin()] == nullptr)
                entries[at - files.begin()] = entry;
            else
                entry->Release();
        }
        for (qzdba::IQZDBUsageEntry* e : entries)
            EXPECT_NE(e, nullptr);
    }
    ~UsesOf() { Release(); }
    UsesOf(const UsesOf&) = delete;
    UsesOf& operator=(const UsesOf&) = delete;

    // Lets go of the entries, then of the iterator: its end.
    void Release()
    {
        for (qzdba::IQZDBUsageEntry*& e : entries)
            if (e != nullptr)
                std::exchange(e, nullptr)->Release();
        if (iterator != nullptr)
            std::exchange(iterator, nullptr)->Release();
    }

    qzdba::IQZDBUsageIterator* iterator = nullptr;
    std::vector<qzdba::IQZDBUsageEntry*> entries;
};

}  // namespace

// Flag changes held by a usage iterator's open update transaction when the
// server is killed: they are written again on the attachment that recovery
// makes, at the next flag change, the next Execute or the iterator's end.
TEST_F(OwnServer, UsageFlagChangesPendingWhenTheServerIsKilledAreStoredAfterTheRestart)
{
    RegistrySwap swap(SharedOwnInstance(), SharedInstanceValues());
    OwnMap map(SharedOwnInstance());
    // The first login may start the shared server: it waits as long as a
    // loaded machine makes it. Only the retries after the kill are hurried.
    ASSERT_EQ(map->Login(0, nullptr, false), 0) << ErrorText(map.map);
    CappedTiming timing(20);
    TimingScope scope(&timing);

    enum class Then
    {
        kChangeMore,  // two more flag changes, then Execute
        kExecute,     // Execute at once
        kRelease,     // the iterator ends
        kOtherFirst,  // another call on the connection recovers it, then Execute
    };
    const struct
    {
        const char* name;
        Then then;
    } cases[] = {{"more", Then::kChangeMore}, {"execute", Then::kExecute}, {"release", Then::kRelease},
                 {"other first", Then::kOtherFirst}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string stem = "uk26" + std::to_string(static_cast<int>(c.then));
        const std::vector<int32_t> files = FilesWithUses(map.map, stem, 4);
        ASSERT_EQ(files.size(), 4u);
        UsesOf uses(map.map, files);
        ASSERT_NE(uses.iterator, nullptr);
        EXPECT_EQ(uses.entries[0]->SetUsageFlags(0x11), 0) << ErrorText(map.map);
        EXPECT_EQ(uses.entries[1]->SetUsageFlags(0x12), 0) << ErrorText(map.map);
        EXPECT_EQ(uses.entries[0]->SetUsageFlags(0x13), 0) << ErrorText(map.map);
        KillSharedServer();
        std::string expected = "19;18;0;0;";
        switch (c.then)
        {
        case Then::kChangeMore:
            EXPECT_EQ(uses.entries[2]->SetUsageFlags(0x14), 0) << ErrorText(map.map);
            EXPECT_EQ(uses.entries[3]->SetUsageFlags(0x15), 0) << ErrorText(map.map);
            expected = "19;18;20;21;";
            EXPECT_EQ(uses.iterator->Execute(0), 0) << ErrorText(map.map);
            break;
        case Then::kExecute:
            EXPECT_EQ(uses.iterator->Execute(0), 0) << ErrorText(map.map);
            break;
        case Then::kRelease:
            uses.Release();
            break;
        case Then::kOtherFirst:
            EXPECT_EQ(Query(map.map, u"SELECT CAST(1 AS VARCHAR(5)) FROM RDB$DATABASE"), 0) << ErrorText(map.map);
            EXPECT_EQ(uses.iterator->Execute(0), 0) << ErrorText(map.map);
            break;
        }
        EXPECT_EQ(StoredFlags(map.map, files), expected);
        if (uses.iterator != nullptr)
        {
            // The iterator goes on working on the new attachment.
            EXPECT_EQ(uses.entries[1]->SetUsageFlags(0x16), 0) << ErrorText(map.map);
            uses.Release();
            EXPECT_EQ(StoredFlags(map.map, {files[1]}), "22;");
        }
    }
}

// While the server cannot come back, the calls fail and the changes stay
// held: once it is back, the next Execute stores them. An iterator that
// ends while the server is away says in the trace which changes it lost.
TEST_F(OwnServer, UsageFlagChangesHeldWhileTheServerIsAwayAreStoredOnceItIsBackOrReportedAtTheEnd)
{
    RegistrySwap swap(SharedOwnInstance(), SharedInstanceValues());
    OwnMap map(SharedOwnInstance());
    const std::string trace = telu::test::MakeTempFolder("usage-trace") + "/trace.log";
    // The first login may start the shared server: it waits as long as a
    // loaded machine makes it.
    ASSERT_EQ(map->Login(2, CWideString::FromUtf8(trace).GetString(), false), 0) << ErrorText(map.map);
    CappedTiming timing(20);
    TimingScope scope(&timing);
    const std::vector<int32_t> files = FilesWithUses(map.map, "uk26away", 2);
    ASSERT_EQ(files.size(), 2u);
    {
        UsesOf uses(map.map, files);
        ASSERT_NE(uses.iterator, nullptr);
        EXPECT_EQ(uses.entries[0]->SetUsageFlags(0x21), 0) << ErrorText(map.map);
        {
            // Killed first: a running binary moved away is no longer found by its path.
            KillSharedServer();
            ServerBinaryAway away;
            EXPECT_LT(uses.iterator->Execute(0), 0);
            EXPECT_LT(uses.entries[1]->SetUsageFlags(0x22), 0);
        }
        EXPECT_EQ(uses.iterator->Execute(0), 0) << ErrorText(map.map);
        EXPECT_EQ(StoredFlags(map.map, files), "33;0;");
    }
    {
        UsesOf uses(map.map, files);
        ASSERT_NE(uses.iterator, nullptr);
        EXPECT_EQ(uses.entries[1]->SetUsageFlags(0x23), 0) << ErrorText(map.map);
        KillSharedServer();
        ServerBinaryAway away;
        uses.Release();
    }
    EXPECT_NE(ErrorText(map.map).find("file " + std::to_string(files[1]) + " flags 35"), std::string::npos)
        << ErrorText(map.map);
    const std::string lost = ReadFile(trace);
    EXPECT_NE(lost.find("CUsageIterator : the flag changes of 1 files were not stored"), std::string::npos) << lost;
    EXPECT_NE(lost.find("file " + std::to_string(files[1]) + " flags 35"), std::string::npos) << lost;
    EXPECT_EQ(StoredFlags(map.map, files), "33;0;");
}
