// The real program: registration, removal, the service under the service
// manager, the plain local server, COM calls and the shutdown keyword. One
// state root and one database server instance for the whole suite; the tests
// run in order and each leaves the program registered.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "system/Security.h"
#include "platform/Com.h"
#include "platform/Security.h"
#include "platform/StateRoot.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/Credentials.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/QzTELU.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/qzdba/connection/MediaFilesSupport.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace telutest;
using platform::RegRoot;

namespace {

constexpr char16_t kAppIdKey[] = u"AppID\\{D17E056B-A8D1-4433-9CE9-58095900F900}";
constexpr char16_t kTeluKey[] = u"Software\\Brenvo\\Common\\Database\\TELU";

std::string g_instance;
std::vector<std::string> g_instances;

// A fresh server instance named as the library's: the setup program's part.
void InstallFreshInstance()
{
    g_instance = InstallDefaultInstance();
    g_instances.push_back(g_instance);
}

class TeluProgram : public ::testing::Test
{
protected:
    // A state root of the suite's own: the program's registration, server
    // and removal never meet the other suites' state.
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder("program");
        ::setenv("TELU_ROOT", root.c_str(), 1);
        InstallFreshInstance();
    }
    static void TearDownTestSuite()
    {
        RunTelu({"-unregister", "-remove"});
        KillProgram(Program());
        for (const std::string& instance : g_instances)
            KillProgram(instance + "/bin/firebird");
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    static inline std::string s_savedRoot;
    void Register()
    {
        const telu::test::ProgramResult result = RunTelu({"-register"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
};

bool ServiceAccessIsSet()
{
    std::vector<uint8_t> bytes;
    if (platform::ServiceControl().QueryAccessList(u"Telu", bytes) != 0)
        return false;
    platform::SecurityDescriptor descriptor;
    if (!platform::DescriptorFromText(std::string(bytes.begin(), bytes.end()), descriptor))
        return false;
    bool everyone = false, system = false;
    for (const platform::AccessEntry& e : descriptor.dacl)
    {
        everyone |= !e.deny && e.sid == platform::kSidEveryone && e.mask == 0x1200BD;
        system |= !e.deny && e.sid == platform::kSidLocalSystem && e.mask == 0x100F01FF;
    }
    return everyone && system;
}

}  // namespace

TEST_F(TeluProgram, RegisterInstallsServiceComRegistrationAndDatabase)
{
    Register();
    platform::ServiceConfig config;
    ASSERT_EQ(platform::ServiceControl().QueryConfig(u"Telu", config), 0u);
    EXPECT_EQ(config.displayName.ToUtf8(), "TELU - Helping agent for BRENVO media database");
    EXPECT_EQ(config.description.ToUtf8(), "Watches filechanges, does automatic backups and configuration stuff.");
    EXPECT_EQ(config.startType, platform::SERVICE_AUTO_START);
    EXPECT_TRUE(config.delayedAutoStart);
    ASSERT_EQ(config.dependencies.size(), 1u);
    EXPECT_EQ(config.dependencies[0].ToUtf8(), "RPCSS");
    EXPECT_EQ(config.binaryPath.ToUtf8(), Program() + " /DisableUI");
    EXPECT_TRUE(ServiceAccessIsSet());

    EXPECT_EQ(Text(RegRoot::ClassesRoot, kAppIdKey), "TELU");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, kAppIdKey, u"LocalService"), "TELU");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, kAppIdKey, u"ServiceParameters"), "-Service");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, u"AppID\\TELU.EXE", u"AppID"), "{D17E056B-A8D1-4433-9CE9-58095900F900}");
    const std::u16string clsid = u"CLSID\\{888D448A-FA72-4EAD-9014-C695C5A9CADF}";
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid), "QzTELU Class");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid + u"\\ProgID"), "TELU.QzTELU.1");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid + u"\\VersionIndependentProgID"), "TELU.QzTELU");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid + u"\\LocalServer32"), Program());
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid, u"AppID"), "{D17E056B-A8D1-4433-9CE9-58095900F900}");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, clsid + u"\\TypeLib"), "{3693D69B-1242-48DA-BA61-DC6597D2B13C}");
    EXPECT_TRUE(Key(RegRoot::ClassesRoot, clsid + u"\\Programmable").IsOpen());
    const std::u16string callback = u"CLSID\\{399E336A-B4D8-47E9-88BF-7DE361942E23}";
    EXPECT_EQ(Text(RegRoot::ClassesRoot, callback + u"\\ProgID"), "TELU.QzTELU_Convt15to21Callback.1");
    EXPECT_FALSE(Key(RegRoot::ClassesRoot, callback + u"\\Programmable").IsOpen());
    EXPECT_EQ(Text(RegRoot::ClassesRoot, u"TELU.QzTELU\\CurVer"), "TELU.QzTELU.1");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, u"TELU.QzTELU.1\\CLSID"), "{888D448A-FA72-4EAD-9014-C695C5A9CADF}");
    EXPECT_EQ(Text(RegRoot::ClassesRoot, u"TypeLib\\{3693D69B-1242-48DA-BA61-DC6597D2B13C}\\1.0"),
              "TELU 1.0 Typbibliothek");
    // The type library's help strings and DISPIDs, where the registration keeps them.
    const std::u16string types = u"TypeLib\\{3693D69B-1242-48DA-BA61-DC6597D2B13C}\\1.0\\Types\\";
    struct Help
    {
        std::u16string key;
        const char* text;
        int32_t dispid;
    };
    const Help helps[] = {
        {u"IQzTELU", "IQzTELU-Schnittstelle", -1},
        {u"IQzTELU2", "IQzTELU2-Schnittstelle", -1},
        {u"IQzTELU_Convt15to21Callback", "IQzTELU_Convt15to21Callback-Schnittstelle", -1},
        {u"IQzTELU\\Members\\Convert15to21",
         "Method Convert15to21. Possible results: S_OK, E_FAIL, E_ABORT( user cancelld opration - see wC15to21_Cancel), "
         "E_PENDING( connection error possibly caused by firewall), STG_E_MEDIUMFULL( nopt enough disc psace to perform "
         "operation) ",
         1},
        {u"IQzTELU\\Members\\StartWatchingFileChanges", "Method StartWatchingFileChanges", 2},
        {u"IQzTELU\\Members\\AutoBackup", "Method AutoBackup", 3},
        {u"IQzTELU\\Members\\NotifyWatchDirChanged", "Method NotifyWatchDirChanged", 4},
        {u"IQzTELU2\\Members\\StartRegistryProtection", "Methode StartRegistryProtection", 1},
        {u"IQzTELU_Convt15to21Callback\\Members\\OnProgress", "Method OnProgress", 1},
        {u"EQzTELU_Convt15to21Control\\Members\\wC15to21_Cancel", "", 1},
        {u"QzTELU", "QzTELU Class", -1},
        {u"QzTELU_Convt15to21Callback", "QzTELU_Convt15to21Callback Class", -1},
    };
    for (const Help& h : helps)
    {
        EXPECT_EQ(Text(RegRoot::ClassesRoot, types + h.key), h.text) << CWideString(std::u16string_view(h.key)).ToUtf8();
        uint32_t dispid = 0;
        if (h.dispid >= 0)
        {
            EXPECT_EQ(Key(RegRoot::ClassesRoot, types + h.key).GetDword(u"DISPID", dispid), 0u);
            EXPECT_EQ(dispid, static_cast<uint32_t>(h.dispid));
        }
    }
    EXPECT_EQ(Text(RegRoot::ClassesRoot, types + u"IQzTELU", u"GUID"), "{3DE6E3F7-8C50-45F8-8D03-C6E4586C7C78}");
    uint32_t watch = 0;
    EXPECT_EQ(Key(RegRoot::LocalMachine, kTeluKey).GetDword(u"WatchRegistry", watch), 0u);
    EXPECT_EQ(watch, 1u);

    // The login made the database with the current schema.
    const std::string database = DatabaseHostPath();
    ASSERT_TRUE(std::filesystem::exists(database)) << database;
    int32_t ods = 0;
    EXPECT_TRUE(telu::GetOdsVersion(database, ods, "/usr/bin/fbstat"));
    EXPECT_EQ(ods, 12);

    // A second registration resets a hand edit.
    platform::ServiceConfigChange edit;
    edit.displayName = CWideString(u"edited by hand");
    ASSERT_EQ(platform::ServiceControl().ChangeConfig(u"Telu", edit), 0u);
    Register();
    ASSERT_EQ(platform::ServiceControl().QueryConfig(u"Telu", config), 0u);
    EXPECT_EQ(config.displayName.ToUtf8(), "TELU - Helping agent for BRENVO media database");
    EXPECT_TRUE(ServiceAccessIsSet());
}

TEST_F(TeluProgram, ServiceRunsUnderTheServiceManagerAndReportsItsStates)
{
    Register();
    platform::IServiceControl& scm = platform::ServiceControl();
    if (ServiceState() != platform::SERVICE_RUNNING)
    {
        const uint32_t started = scm.StartService(u"Telu");
        ASSERT_TRUE(started == 0 || started == platform::ERROR_SERVICE_ALREADY_RUNNING) << started;
    }
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    const int started = EventCount("Dienst gestartet");
    EXPECT_GE(started, 1);
    const int stopped = EventCount("Dienst angehalten");

    // The service guards the engine's key ("WatchRegistry" is 1): deleted,
    // it is made again, each value reported to the event log.
    const int restored = EventCount("RegistryProtection: Restored: \"ProgramExe\" to \"bin\\fbserver.exe\"");
    const int silent = EventCount("RegistryProtection: Restored: \"SilentMode\" to \"A\"");
    platform::RegKey company = Key(RegRoot::LocalMachine, u"SOFTWARE\\Brenvo");
    ASSERT_EQ(company.DeleteTree(u"Firebird"), 0u);
    EXPECT_TRUE(WaitEvent("RegistryProtection: Restored: \"ProgramExe\" to \"bin\\fbserver.exe\"", restored + 1));
    EXPECT_TRUE(WaitEvent("RegistryProtection: Restored: \"SilentMode\" to \"A\"", silent + 1));
    EXPECT_EQ(Text(RegRoot::LocalMachine, u"SOFTWARE\\Brenvo\\Firebird", u"SilentMode"), "A");

    platform::ServiceStatus status;
    EXPECT_EQ(scm.ControlService(u"Telu", 200, status), 0u);
    EXPECT_TRUE(WaitEvent("Fehlerhafte Dienstanforderung"));
    EXPECT_EQ(ServiceState(), platform::SERVICE_RUNNING);

    EXPECT_EQ(scm.ControlService(u"Telu", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    EXPECT_TRUE(WaitEvent("Dienst angehalten", stopped + 1));
    EXPECT_TRUE(telu::test::WaitFor([] { return ProgramProcesses(Program()).empty(); }, std::chrono::seconds(30)));

    // Started again, it reports running again.
    ASSERT_EQ(scm.StartService(u"Telu"), 0u);
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    EXPECT_TRUE(WaitEvent("Dienst gestartet", started + 1));
}

namespace {

// Starts the program by hand and waits for its loop (its events go to its
// standard output when it runs as no service).
bool StartPlain(Background& program, const std::vector<std::string>& args)
{
    return program.Start(args, telu::test::MakeTempFolder("plain") + "/out.txt") &&
           telu::test::WaitFor([&] { return program.Output().find("Dienst gestartet") != std::string::npos; },
                               std::chrono::seconds(30));
}

// One object of the program's, held for a moment and released.
void UseOneObject(Background& program)
{
    ASSERT_TRUE(platform::Succeeded(platform::CoInitialize()));
    platform::ComPtr object;
    ASSERT_EQ(platform::CoCreateInstance(telu::ClsidQzTELU(), platform::CLSCTX_LOCAL_SERVER, telu::IidQzTELU(), object),
              platform::S_OK);
    EXPECT_TRUE(object.IsProxy());
    EXPECT_EQ(program.WaitExit(std::chrono::milliseconds(300)), -1) << "still serving its object";
    object.Reset();
    platform::CoUninitialize();
}

}  // namespace

TEST_F(TeluProgram, WithoutLocalServiceThePlainLoopEndsAtTheLastRelease)
{
    Register();
    RunTelu({"-shutdowntelu"});
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    platform::RegKey appId = Key(RegRoot::ClassesRoot, kAppIdKey);
    ASSERT_EQ(appId.DeleteValue(u"LocalService"), 0u);

    // Started by hand (as COM would start it), the program serves until its
    // last object is released.
    Background plain;
    ASSERT_TRUE(StartPlain(plain, {Program(), "-Embedding"}));
    UseOneObject(plain);
    EXPECT_EQ(plain.WaitExit(std::chrono::seconds(30)), 0);
    EXPECT_EQ(ServiceState(), platform::SERVICE_STOPPED) << "never went through the service manager";

    // With "LocalService" but not started by the service manager, the
    // dispatcher fails and the program falls back to the plain loop.
    Register();
    RunTelu({"-shutdowntelu"});
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    Background byHand;
    ASSERT_TRUE(StartPlain(byHand, {Program()}));
    UseOneObject(byHand);
    EXPECT_EQ(byHand.WaitExit(std::chrono::seconds(30)), 0);
}

namespace {

// A client's object that is no progress callback; while the service asks it
// for the callback interface, a second client's call must wait.
class NotACallback : public platform::ComObject
{
public:
    std::atomic<bool> asked{false};
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> secondDone{false};
    std::atomic<bool> secondWaited{false};

    platform::HRESULT QueryInterface(const platform::Guid& iid) override
    {
        if (iid == platform::IID_IUnknown)
            return platform::S_OK;
        asked = true;
        telu::test::WaitFor([this] { return secondStarted.load(); }, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        secondWaited = secondStarted && !secondDone;
        return platform::E_NOINTERFACE;
    }
    platform::HRESULT Invoke(const platform::Guid&, int32_t, const platform::ComArgs&, platform::ComArgs&) override
    {
        return platform::DISP_E_MEMBERNOTFOUND;
    }
};

platform::ComPtr CreateService(const platform::Guid& iid)
{
    platform::ComPtr object;
    EXPECT_EQ(platform::CoCreateInstance(telu::ClsidQzTELU(), platform::CLSCTX_LOCAL_SERVER, iid, object),
              platform::S_OK);
    return object;
}

}  // namespace

TEST_F(TeluProgram, ComClientsReachTheRunningService)
{
    Register();
    ASSERT_TRUE(platform::Succeeded(platform::CoInitialize()));
    platform::ComPtr telu = CreateService(telu::IidQzTELU());
    ASSERT_TRUE(telu);
    EXPECT_TRUE(WaitServiceState(platform::SERVICE_RUNNING)) << "activation started the service";

    // AutoBackup: a rotating backup file appears beside the database.
    const std::filesystem::path backups = std::filesystem::path(DatabaseHostPath()).parent_path() / "DBBackup";
    std::error_code ignored;
    std::filesystem::remove_all(backups, ignored);
    EXPECT_EQ(telu.Call(telu::kDispAutoBackup), platform::S_OK);
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(backups, ignored))
        found |= entry.path().filename().string().rfind("BRENVO_", 0) == 0 && entry.path().extension() == ".FBK";
    EXPECT_TRUE(found) << backups;

    // Members by name across the connection, in any case.
    struct Name
    {
        const char16_t* name;
        int32_t dispid;
    };
    for (const Name& n : {Name{u"convert15to21", 1}, Name{u"StartWatchingFileChanges", 2}, Name{u"AUTOBACKUP", 3},
                          Name{u"NotifyWatchDirChanged", 4}})
    {
        int32_t dispid = 0;
        EXPECT_EQ(telu.GetIDOfName(n.name, dispid), platform::S_OK) << CWideString(n.name).ToUtf8();
        EXPECT_EQ(dispid, n.dispid);
    }
    int32_t unknownId = 0;
    EXPECT_EQ(telu.GetIDOfName(u"StartRegistryProtection", unknownId), platform::DISP_E_UNKNOWNNAME)
        << "a member of IQzTELU2, not of IQzTELU";

    // StartRegistryProtection answers S_OK only while "WatchRegistry" is 1.
    platform::ComPtr second;
    ASSERT_EQ(telu.QueryInterface(telu::IidQzTELU2(), second), platform::S_OK);
    int32_t protectionId = 0;
    EXPECT_EQ(second.GetIDOfName(u"startregistryprotection", protectionId), platform::S_OK);
    EXPECT_EQ(protectionId, telu::kDispStartRegistryProtection);
    EXPECT_EQ(second.Call(telu::kDispStartRegistryProtection), platform::S_OK);
    ASSERT_EQ(Key(RegRoot::LocalMachine, kTeluKey).SetDword(u"WatchRegistry", 0), 0u);
    EXPECT_EQ(second.Call(telu::kDispStartRegistryProtection), platform::E_FAIL);
    ASSERT_EQ(Key(RegRoot::LocalMachine, kTeluKey).SetDword(u"WatchRegistry", 1), 0u);

    // A callback without the callback interface: E_NOINTERFACE, and a second
    // client's call waits until that call is done.
    NotACallback* callback = new NotACallback;
    platform::ComPtr callbackRef(callback, platform::IID_IUnknown);
    std::atomic<bool> ready{false};
    std::thread other([&] {
        platform::CoInitialize();
        platform::ComPtr client = CreateService(telu::IidQzTELU());
        ready = true;
        telu::test::WaitFor([&] { return callback->asked.load(); }, std::chrono::seconds(10));
        callback->secondStarted = true;
        EXPECT_EQ(client.Call(telu::kDispStartWatchingFileChanges), platform::S_OK);
        callback->secondDone = true;
        client.Reset();
        platform::CoUninitialize();
    });
    ASSERT_TRUE(telu::test::WaitFor([&] { return ready.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(telu.Call(telu::kDispConvert15to21, {callbackRef, uint32_t{0}}), platform::E_NOINTERFACE);
    other.join();
    EXPECT_TRUE(callback->asked);
    EXPECT_TRUE(callback->secondWaited) << "the second call ran while the first one did";
    EXPECT_TRUE(callback->secondDone);
    callbackRef.Reset();
    second.Reset();
    telu.Reset();
    platform::CoUninitialize();
}

TEST_F(TeluProgram, UnregisterRenamesOrRemovesTheDatabaseAndRegisterBringsItBack)
{
    Register();
    const std::string database = DatabaseHostPath();
    const std::filesystem::path folder = std::filesystem::path(database).parent_path();
    ASSERT_TRUE(std::filesystem::exists(database));

    telu::test::ProgramResult result = RunTelu({"-unregister"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_TRUE(std::filesystem::exists(folder / "UninstalledDB21.FDB"));
    EXPECT_NE(platform::ServiceControl().OpenService(u"Telu"), 0u) << "service record deleted";
    EXPECT_FALSE(Key(RegRoot::ClassesRoot, kAppIdKey).IsOpen());
    uint32_t watch = 1;
    EXPECT_EQ(Key(RegRoot::LocalMachine, kTeluKey).GetDword(u"WatchRegistry", watch), 0u);
    EXPECT_EQ(watch, 0u);
    EXPECT_TRUE(ProgramProcesses(Program()).empty());

    Register();
    EXPECT_TRUE(std::filesystem::exists(database)) << "moved back";
    EXPECT_FALSE(std::filesystem::exists(folder / "UninstalledDB21.FDB"));

    result = RunTelu({"-unregister", "-remove"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(std::filesystem::exists(database));
    EXPECT_FALSE(std::filesystem::exists(folder / "UninstalledDB21.FDB"));
    EXPECT_FALSE(Key(RegRoot::LocalMachine, qzdba::kConfigKey).IsOpen()) << "configuration removed";

    // The same server instance: the removal gave its accounts back, so a new
    // registration logs in, makes a fresh catalogue and the service follows
    // a watched folder into it.
    Register();
    EXPECT_TRUE(std::filesystem::exists(database)) << "a new database";
    EXPECT_EQ(EventCount("Your user name and password are not defined"), 0);
    EXPECT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    const std::string watched = telu::test::MakeTempFolder("watched");
    const telu::test::ProgramResult flagged = telu::test::RunProgram({TELU_DEMO, "watch", watched, ".mp3"});
    ASSERT_EQ(flagged.exitCode, 0) << flagged.output;
    ASSERT_EQ(RunTelu({"-watchdirchanged"}).exitCode, 0);
    std::ofstream(watched + "/song.mp3") << "tune";
    EXPECT_TRUE(telu::test::WaitFor(
        [&] {
            return telu::test::RunProgram({TELU_DEMO, "list", watched}).output.find("1 row(s) in the catalogue") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << telu::test::RunProgram({TELU_DEMO, "list", watched}).output;
}

// A root removed stays removed until -register: telu-demo's list and watch
// and -convert are refused in one line naming the missing registration, and
// a second -unregister -remove has nothing to remove and says nothing. None
// of them makes the catalogue's folder, starts the database server or logs
// a failed removal.
TEST_F(TeluProgram, ARemovedRootStaysRemovedUntilRegister)
{
    Register();
    const std::string folder = std::filesystem::path(DatabaseHostPath()).parent_path().string();
    const std::string server = g_instance + "/bin/firebird";
    const std::string watched = telu::test::MakeTempFolder("removed");
    ASSERT_EQ(RunTelu({"-unregister", "-remove"}).exitCode, 0);
    ASSERT_FALSE(std::filesystem::exists(folder));
    ASSERT_TRUE(ProgramProcesses(server).empty());

    const std::string unregistered =
        "the state root " + platform::StateRoot() + " has no service Telu: it is not registered (telu -register)";
    struct Case
    {
        std::vector<std::string> command;
        std::string output;  // its start; one line, or nothing when empty
    };
    const Case cases[] = {
        {{TELU_DEMO, "list", watched}, "telu-demo list: " + unregistered + "\n"},
        {{TELU_DEMO, "watch", watched, ".mp3"}, "telu-demo watch: " + unregistered + "\n"},
        {{Program(), "-convert"}, "telu: -convert failed: " + unregistered},
        {{Program(), "-unregister", "-remove"}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.command[1]);
        const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
        const telu::test::ProgramResult result = telu::test::RunProgram(c.command);
        EXPECT_EQ(result.exitCode, c.command[0] == TELU_DEMO ? 1 : 0) << result.output;
        if (c.output.empty())
            EXPECT_EQ(result.output, "");
        else
        {
            EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << result.output;
            EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        }
        EXPECT_FALSE(std::filesystem::exists(folder)) << "the catalogue's folder was made";
        EXPECT_TRUE(ProgramProcesses(server).empty()) << "the database server was started";
        EXPECT_NE(platform::ServiceControl().OpenService(u"Telu"), 0u) << "registered";
        const std::string logs = ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
        EXPECT_EQ(logs.find("Removing the"), std::string::npos) << logs;
    }
}

TEST_F(TeluProgram, ShutdownStopsTheServiceAndOtherInstancesButNotItself)
{
    Register();
    if (ServiceState() != platform::SERVICE_RUNNING)
        platform::ServiceControl().StartService(u"Telu");
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    // Another instance, serving as a plain local server, and one typed with
    // no keyword: beside the service (which serves the class) neither says
    // a word of the class's registration.
    Background other;
    ASSERT_TRUE(StartPlain(other, {Program(), "-Embedding"}));
    Background typed;
    ASSERT_TRUE(StartPlain(typed, {Program()}));
    EXPECT_EQ(other.Output(), "Dienst gestartet\n");
    EXPECT_EQ(typed.Output(), "Dienst gestartet\n");
    // The same program serving another state root: a machine of its own.
    const std::string thisRoot = platform::StateRoot();
    const std::string otherRoot = telu::test::MakeTempFolder("otherroot");
    ::setenv("TELU_ROOT", otherRoot.c_str(), 1);
    Background elsewhere;
    const bool startedElsewhere = StartPlain(elsewhere, {Program(), "-Embedding"});
    ::setenv("TELU_ROOT", thisRoot.c_str(), 1);
    ASSERT_TRUE(startedElsewhere) << elsewhere.Output();

    // One argument holding quotes and blanks is no keyword: the run says
    // so and does nothing, the service keeps running.
    telu::test::ProgramResult result = RunTelu({"-commitconvert", "a\" -shutdowntelu \"b"});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("is no keyword"), std::string::npos) << result.output;
    EXPECT_EQ(ServiceState(), platform::SERVICE_RUNNING);
    EXPECT_EQ(other.WaitExit(std::chrono::milliseconds(0)), -1) << "still running";

    result = RunTelu({"-shutdowntelu"});
    EXPECT_EQ(result.exitCode, 0) << "the calling process ends by itself: " << result.output;
    EXPECT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    EXPECT_NE(other.WaitExit(std::chrono::seconds(30)), -1);
    EXPECT_NE(typed.WaitExit(std::chrono::seconds(30)), -1);
    EXPECT_TRUE(telu::test::WaitFor([] { return ProgramProcesses(Program()).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(elsewhere.WaitExit(std::chrono::milliseconds(0)), -1) << "the other root's program was ended";
}

// Another account serving the program's class where clients look (as a
// run/com open to all once let it): root's keyword runs that call the
// service talk to no one there. The stranger only counts what reaches it.
TEST_F(TeluProgram, KeywordRunsTalkToNoServerOfAnotherAccount)
{
    Register();
    RunTelu({"-shutdowntelu"});
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    const std::string folder = platform::StatePath("run/com");
    const std::string socketName = telu::ClsidQzTELU().ToUtf8() + ".sock";
    const std::string socketPath = folder + "/" + socketName;
    // The stranger binds through the folder's descriptor, as the service
    // does: under a long TMPDIR the plain path is longer than a socket
    // address holds.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folderFd, 0) << folder;
    struct CloseFolder
    {
        int fd;
        ~CloseFolder() { ::close(fd); }
    } closeFolder{folderFd};
    const std::string bindPath = "/proc/self/fd/" + std::to_string(folderFd) + "/" + socketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(bindPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
    ::unlink(socketPath.c_str());
    const std::string temp = std::filesystem::temp_directory_path().string();
    for (std::string dir = platform::StateRoot(); dir.size() > 1 && dir != temp;
         dir = std::filesystem::path(dir).parent_path())
        ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    struct Restore
    {
        std::string folder, socket;
        ~Restore()
        {
            ::unlink(socket.c_str());
            if (::chown(folder.c_str(), 0, 0) != 0)
                ADD_FAILURE() << "run/com stays the stranger's";
        }
    } restore{folder, socketPath};

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t stranger = ::fork();
    if (stranger == 0)
    {
        // Only async-signal-safe calls from here on.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
            ::chmod(address.sun_path, 0666) != 0)
            ::_exit(3);
        if (::write(report[1], "L", 1) != 1)
            ::_exit(4);
        for (;;)
        {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                ::_exit(0);
            char bytes[256];
            while (::read(fd, bytes, sizeof bytes) > 0)
                if (::write(report[1], "B", 1) != 1)
                    ::_exit(5);
            ::close(fd);
        }
    }
    ::close(report[1]);
    struct Reap
    {
        pid_t pid;
        int fd;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } reap{stranger, report[0]};
    char first = 0;
    pollfd ready{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    ASSERT_EQ(::read(report[0], &first, 1), 1);
    ASSERT_EQ(first, 'L');

    const int failedBefore = EventCount("NotifyWatchDirChanged of the service failed");
    telu::test::ProgramResult result = RunTelu({"-watchdirchanged"});
    EXPECT_EQ(EventCount("NotifyWatchDirChanged of the service failed"), failedBefore + 1) << result.output;
    result = RunTelu({"-register"});
    // Not one byte reached the stranger.
    const int flags = ::fcntl(report[0], F_GETFL);
    ::fcntl(report[0], F_SETFL, flags | O_NONBLOCK);
    char received = 0;
    EXPECT_EQ(::read(report[0], &received, 1), -1) << "the stranger was talked to";
}

namespace {

// Whether the process's main thread sleeps in poll on a process descriptor
// of `target`: how a program waits for another's end.
bool WaitsForTheEndOf(uint32_t pid, uint32_t target)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream syscall(proc + "/syscall");
    long number = -1;
    std::string first;
    if (!(syscall >> number >> first) || (number != SYS_poll && number != SYS_ppoll))
        return false;
    const uint64_t fds = std::stoull(first, nullptr, 16);
    const int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return false;
    pollfd polled{};
    const bool got = ::pread(memory, &polled, sizeof polled, static_cast<off_t>(fds)) == sizeof polled;
    ::close(memory);
    if (!got || polled.fd < 0)
        return false;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(polled.fd));
    for (std::string line; std::getline(info, line);)
        if (line == "Pid:\t" + std::to_string(target))
            return true;
    return false;
}

// A client's object that is no progress callback; while the service asks it
// for the callback interface, it runs what the test holds the call open for.
class HoldingCallback : public platform::ComObject
{
public:
    std::function<void()> whileHeld;

    platform::HRESULT QueryInterface(const platform::Guid& iid) override
    {
        if (iid == platform::IID_IUnknown)
            return platform::S_OK;
        if (whileHeld)
            whileHeld();
        return platform::E_NOINTERFACE;
    }
    platform::HRESULT Invoke(const platform::Guid&, int32_t, const platform::ComArgs&, platform::ComArgs&) override
    {
        return platform::DISP_E_MEMBERNOTFOUND;
    }
};

}  // namespace

TEST_F(TeluProgram, ShutdownLetsTheServiceFinishItsCallAndItsStop)
{
    Register();
    if (ServiceState() != platform::SERVICE_RUNNING)
        platform::ServiceControl().StartService(u"Telu");
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_RUNNING));
    const int stopped = EventCount("Dienst angehalten");
    ASSERT_TRUE(platform::Succeeded(platform::CoInitialize()));
    platform::ComPtr telu = CreateService(telu::IidQzTELU());
    ASSERT_TRUE(telu);

    // The stop reaches the service while it serves a call, which goes on
    // well past the shutdown's own short wait.
    telu::test::ProgramResult shutdown;
    std::thread shutting;
    HoldingCallback* callback = new HoldingCallback;
    callback->whileHeld = [&] {
        shutting = std::thread([&] { shutdown = RunTelu({"-shutdowntelu"}); });
        EXPECT_TRUE(telu::test::WaitFor([] { return ServiceState() == platform::SERVICE_STOP_PENDING; },
                                        std::chrono::seconds(30)));
        // Held until the shutdown waits for the service's end: a shutdown
        // that went on to end the other instances instead would end it
        // while the call runs.
        platform::ServiceStatus status;
        ASSERT_EQ(platform::ServiceControl().QueryStatus(u"Telu", status), 0u);
        EXPECT_TRUE(telu::test::WaitFor(
            [&] {
                for (uint32_t pid : ProgramProcesses(Program()))
                    if (pid != status.processId && WaitsForTheEndOf(pid, status.processId))
                        return true;
                return false;
            },
            std::chrono::seconds(30)))
            << "the shutdown never waited for the service's end";
    };
    platform::ComPtr callbackRef(callback, platform::IID_IUnknown);
    EXPECT_EQ(telu.Call(telu::kDispConvert15to21, {callbackRef, uint32_t{0}}), platform::E_NOINTERFACE)
        << "the call was served to its end";
    if (shutting.joinable())
        shutting.join();
    EXPECT_EQ(shutdown.exitCode, 0) << shutdown.output;
    EXPECT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    EXPECT_TRUE(WaitEvent("Dienst angehalten", stopped + 1)) << "the service ended its own stop";
    callbackRef.Reset();
    telu.Reset();
    platform::CoUninitialize();
}

// On a root never converted, -CommitConvert says so and deletes nothing:
// this library's own rotating backups carry the names of the older
// generation's, and a restore makes the catalogue anew, so that every
// backup was written before it.
TEST_F(TeluProgram, CommitConvertWithoutAConversionSaysSoAndKeepsEveryBackup)
{
    Register();
    const std::filesystem::path backups = std::filesystem::path(DatabaseHostPath()).parent_path() / "DBBackup";
    std::vector<std::string> written;
    for (const char* name : {"BRENVO_1.FBK", "BRENVO_2.FBK"})
    {
        CWideString path;
        ASSERT_EQ(platform::HostToWindowsPath((backups / name).string(), path), 0u);
        ASSERT_EQ(qzdba::QZDBBackupTo(path.GetString()), 0);
        written.push_back((backups / name).string());
    }
    const auto kept = [&] {
        return std::all_of(written.begin(), written.end(), [](const std::string& f) { return std::filesystem::exists(f); });
    };
    const int before = EventCount("CommitConvert: no conversion to commit");
    const telu::test::ProgramResult result = RunTelu({"-CommitConvert"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(WaitEvent("CommitConvert: no conversion to commit", before + 1));
    EXPECT_TRUE(kept());

    CWideString first;
    ASSERT_EQ(platform::HostToWindowsPath(written[0], first), 0u);
    qzdba::CDBAccessMap::LogoutGlobalMap();
    ASSERT_EQ(qzdba::QZDBRestoreBackup(first.GetString(), 0, nullptr, 0), 0);
    qzdba::CDBAccessMap::LogoutGlobalMap();
    const telu::test::ProgramResult again = RunTelu({"-CommitConvert"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(WaitEvent("CommitConvert: no conversion to commit", before + 2));
    EXPECT_TRUE(kept()) << "a backup written before the restore was deleted";
}

namespace {

std::string StoredSysdbaPassword()
{
    std::vector<uint8_t> data;
    if (Key(RegRoot::LocalMachine, qzdba::kConfigKey).GetBinary(u"Returnvalue", data) != 0 || data.size() != 32)
        return "";
    qzdba::UnscrambleStoredPassword(data.data());
    return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), 32));
}

std::string InstancePort()
{
    std::istringstream lines(ReadWhole(g_instance + "/.instance"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("port=", 0) == 0)
            return line.substr(5);
    return "";
}

// A database of the older schema, made by the running server.
void MakeOlderGenerationDatabase(const std::string& path)
{
    const telu::test::ProgramResult made = telu::test::RunProgram(
        {"/usr/bin/isql-fb", "-q"},
        "create database 'localhost/" + InstancePort() + ":" + path + "' user 'SYSDBA' password '" +
            StoredSysdbaPassword() +
            "' default character set WIN1252;\n"
            "create collation QZ_WIN1252_NC for WIN1252 from WIN_PTBR;\n"
            "create table T_CatAssignCount (C_CategoryID integer);\ncommit;\n",
        {"LANG=C.UTF-8"});
    ASSERT_TRUE(std::filesystem::exists(path)) << made.output;
}

// A catalogue made by the registered root's server at `path` that lists
// `files` media files, left to the server's account as the server leaves one.
void MakeCatalogueWithMediaFiles(const std::string& path, int files)
{
    CWideString windows;
    ASSERT_EQ(platform::HostToWindowsPath(path, windows), 0u);
    qzdba::IQZDBAccess* made = nullptr;
    CWideString error;
    ASSERT_GE(qzdba::QZDBCreateAccess(&made, 0, nullptr, &error, qzdba::eNoFlags, windows.GetString()), 0)
        << error.ToUtf8();
    qzdba::CErrorStatus status;
    qzdba::CDBAccess* connection = static_cast<qzdba::CDBAccessMap*>(made)->GetDBAccessPtr(status);
    ASSERT_NE(connection, nullptr);
    qzdbatest::Exec(connection->GetDatabase(), qzdbatest::MediaFiles(1, files));
    made->Logout();
    made->Release();
    ASSERT_TRUE(telu::test::WaitFor([&] { return !platform::FindFileHolder(path); },
                                    std::chrono::seconds(60)));
}

// A copy of `from` at `to` (replacing what is there), the server's as the
// server leaves its files.
void PlaceServersCopy(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    ASSERT_TRUE(server.exists);
    ASSERT_EQ(::chown(to.c_str(), server.uid, server.gid), 0);
}

}  // namespace

TEST_F(TeluProgram, OlderGenerationDatabaseIsSetAsideOnRegistration)
{
    Register();
    const std::string database = DatabaseHostPath();
    const std::filesystem::path folder = std::filesystem::path(database).parent_path();
    const std::string legacy = (folder / "legacy.fdb").string();
    ASSERT_NO_FATAL_FAILURE(MakeOlderGenerationDatabase(legacy));

    ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    std::filesystem::remove(folder / "UninstalledDB21.FDB");
    std::filesystem::rename(legacy, database);
    Register();
    EXPECT_TRUE(std::filesystem::exists(folder / "NotConvertedDB15.FDB"));
    EXPECT_TRUE(std::filesystem::exists(database)) << "a new database of the current generation";
    int32_t ods = 0;
    EXPECT_TRUE(telu::GetOdsVersion(database, ods, "/usr/bin/fbstat"));
    std::filesystem::remove(folder / "NotConvertedDB15.FDB");
}

// No rename in the catalogue's folder replaces a file that may hold rows:
// the catalogue set aside at -unregister or -preupdate onto one set aside
// before (a catalogue was made in between), and an older-generation
// catalogue set aside at -register onto an earlier one, keep the file that
// held the name under a new name of its own; one event line names both,
// and how many media files the kept one lists (three here).
TEST_F(TeluProgram, SettingAsideOntoATakenNameKeepsBothFiles)
{
    Register();
    const std::string database = DatabaseHostPath();
    const std::string folder = std::filesystem::path(database).parent_path().string();
    const std::string aside = folder + "/UninstalledDB21.FDB";
    const auto said = [](const std::string& from, const std::string& to, const std::string& kept) {
        return from + " is set aside as " + to + "; the file that held that name is kept as " + kept;
    };
    const std::string three = folder + "/three.fdb";
    ASSERT_NO_FATAL_FAILURE(MakeCatalogueWithMediaFiles(three, 3));

    // Rows: a watched folder.
    const std::string watched = telu::test::MakeTempFolder("watched");
    const telu::test::ProgramResult watch = telu::test::RunProgram({TELU_DEMO, "watch", watched, ".mp3"});
    ASSERT_EQ(watch.exitCode, 0) << watch.output;
    ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    // A catalogue made meanwhile, with rows of its own; the one set aside
    // lists three media files.
    std::filesystem::copy_file(aside, database);
    ASSERT_NO_FATAL_FAILURE(PlaceServersCopy(three, aside));
    const ino_t first = Inode(aside);
    const ino_t second = Inode(database);
    size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    Register();
    // Neither gives way to the other, said once.
    EXPECT_EQ(EventLinesSince(logged, "The catalogue " + database +
                                          " may hold rows and stands beside the catalogue set aside as " + aside +
                                          " when the program was unregistered: both are kept as they are")
                  .size(),
              1u)
        << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    EXPECT_EQ(Inode(database), second);
    logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    const std::string keptAside = folder + "/UninstalledDB21.1.FDB";
    EXPECT_EQ(Inode(aside), second);
    EXPECT_EQ(Inode(keptAside), first);
    EXPECT_EQ(EventLinesSince(logged, said(database, aside, keptAside) + " (3 media files, ").size(), 1u)
        << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    std::filesystem::remove(keptAside);

    // -preupdate sets aside onto a taken name as -unregister does.
    Register();
    ASSERT_NO_FATAL_FAILURE(PlaceServersCopy(three, aside));
    const ino_t kept = Inode(aside);
    logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    const telu::test::ProgramResult preupdate = RunTelu({"-preupdate", "7"});
    ASSERT_EQ(preupdate.exitCode, 0) << preupdate.output;
    EXPECT_EQ(Inode(keptAside), kept);
    EXPECT_EQ(EventLinesSince(logged, said(database, aside, keptAside) + " (3 media files, ").size(), 1u)
        << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    std::filesystem::remove(keptAside);
    std::filesystem::remove(three);

    // An older-generation catalogue under the database's name, and an
    // earlier one set aside: the set-aside catalogue comes back as well.
    Register();
    const std::string legacy = folder + "/legacy.fdb";
    ASSERT_NO_FATAL_FAILURE(MakeOlderGenerationDatabase(legacy));
    ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    const std::string notConverted = folder + "/NotConvertedDB15.FDB";
    std::filesystem::copy_file(legacy, notConverted);
    std::filesystem::rename(legacy, database);
    const ino_t earlier = Inode(notConverted);
    const ino_t older = Inode(database);
    const ino_t rows = Inode(aside);
    logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    Register();
    const std::string keptOlder = folder + "/NotConvertedDB15.1.FDB";
    EXPECT_EQ(Inode(notConverted), older);
    EXPECT_EQ(Inode(keptOlder), earlier);
    EXPECT_EQ(Inode(database), rows);
    EXPECT_EQ(EventLinesSince(logged, said(database, notConverted, keptOlder)).size(), 1u)
        << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    std::filesystem::remove(notConverted);
    std::filesystem::remove(keptOlder);
    std::filesystem::remove_all(watched);
}

// What the server's account put at the name the catalogue is set aside
// under (a folder, a fifo, a socket, a link; a device root made and gave
// it) holds no rows: -unregister moves it aside unopened in one line naming
// its kind and owner and sets the catalogue aside; a root login beside the
// catalogue in use does the same, never advising to bring it back. No line
// says a failure that did not happen.
TEST_F(TeluProgram, WhatStandsAtTheSetAsideNameIsMovedAsideAndNoFailureIsSaidThatDidNotHappen)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const telu::test::Account serverAccount{server.uid, server.gid, {}};
    const auto asServer = [&](const std::function<int()>& make) {
        return telu::test::AsAccount(serverAccount, [&] { return make() == 0 ? 0 : 1; });
    };
    const struct
    {
        const char* kind;
        mode_t type;
        std::function<int(const std::string&)> make;
    } cells[] = {
        {"a folder", S_IFDIR, [&](const std::string& p) { return asServer([&] { return ::mkdir(p.c_str(), 0777); }); }},
        {"a fifo", S_IFIFO, [&](const std::string& p) { return asServer([&] { return ::mkfifo(p.c_str(), 0666); }); }},
        {"a socket", S_IFSOCK,
         [&](const std::string& p) {
             return asServer([&] {
                 if (::chdir(std::filesystem::path(p).parent_path().c_str()) != 0)
                     return -1;
                 const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                               std::filesystem::path(p).filename().c_str());
                 const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
                 ::close(s);
                 return bound;
             });
         }},
        {"a link", S_IFLNK, [&](const std::string& p) { return asServer([&] { return ::symlink("/etc", p.c_str()); }); }},
        {"a device", S_IFCHR,
         [&](const std::string& p) {
             return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 ? ::lchown(p.c_str(), server.uid, server.gid)
                                                                             : -1;
         }},
    };
    const auto planted = [](const std::string& name) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(name).parent_path()))
            if (entry.path().string().rfind(name + ".planted-", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    };
    const std::vector<std::string> failures = {"failed", "could not", "cannot"};
    for (const bool atLogin : {false, true})
    {
        for (const auto& cell : cells)
        {
            SCOPED_TRACE(std::string(cell.kind) + (atLogin ? " beside the catalogue in use" : " at -unregister"));
            Register();
            const std::string database = DatabaseHostPath();
            const std::string aside = std::filesystem::path(database).parent_path().string() + "/UninstalledDB21.FDB";
            ASSERT_FALSE(std::filesystem::exists(aside));
            if (cell.make(aside) != 0)
            {
                const int error = errno;
                if (cell.type == S_IFCHR)
                {
                    std::printf("[  SKIPPED ] a device: it cannot be made here (%s)\n", std::strerror(error));
                    continue;
                }
                FAIL() << "could not make " << cell.kind << ": " << std::strerror(error);
            }
            const ino_t catalogue = Inode(database);
            const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
            if (atLogin)
            {
                const telu::test::ProgramResult listed = telu::test::RunProgram({TELU_DEMO, "list", "/"});
                EXPECT_EQ(Inode(database), catalogue) << listed.output;
            }
            else
            {
                const telu::test::ProgramResult result = RunTelu({"-unregister"});
                EXPECT_EQ(result.exitCode, 0) << result.output;
                EXPECT_EQ(Inode(aside), catalogue) << "the catalogue is set aside";
            }
            const std::string since = ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
            const std::vector<std::string> aside0 = planted(aside);
            EXPECT_EQ(aside0.size(), 1u) << since;
            if (aside0.size() != 1u)
            {
                // Left where it stood: cleared for the next cell.
                struct stat left{};
                if (::lstat(aside.c_str(), &left) == 0 && !S_ISREG(left.st_mode))
                    std::filesystem::remove(aside);
                continue;
            }
            struct stat st{};
            EXPECT_EQ(::lstat(aside0[0].c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, cell.type);
            EXPECT_EQ(EventLinesSince(logged, std::string(cell.kind) + " of the account " + server.name + " (" +
                                                  std::to_string(server.uid) + ") stood at " + aside +
                                                  ": it was moved, unopened, to " + aside0[0])
                          .size(),
                      1u)
                << since;
            for (const std::string& failure : failures)
                EXPECT_TRUE(EventLinesSince(logged, failure).empty()) << since;
            EXPECT_TRUE(EventLinesSince(logged, "run telu -register").empty()) << since;
            std::filesystem::remove(aside0[0]);
        }
    }
    // A registration that never logged in recorded no character set for
    // the server: its removal has nothing to remove, and no failure is said.
    Register();
    {
        platform::RegKey config = Key(RegRoot::LocalMachine, qzdba::kConfigKey);
        ASSERT_TRUE(config.IsOpen());
        ASSERT_EQ(config.DeleteValue(u"Charset"), 0u);
    }
    const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
    EXPECT_EQ(RunTelu({"-unregister"}).exitCode, 0);
    EXPECT_EQ(platform::ServiceControl().OpenService(qzdba::kServerServiceName), platform::ERROR_SERVICE_DOES_NOT_EXIST);
    for (const std::string& failure : failures)
        EXPECT_TRUE(EventLinesSince(logged, failure).empty()) << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
}

// -unregister removes the server's service whatever the registration left
// of it: a whole one, one that recorded no character set, one whose own
// service is gone, one unregistered before, one whose server's removal was
// asked while the server ran. The service is gone after it, and no line
// says a failure that did not happen.
TEST_F(TeluProgram, UnregisterSaysNoFailureThatDidNotHappenWhateverTheRegistrationLeft)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the registration is root's";
    platform::IServiceControl& scm = platform::ServiceControl();
    const struct
    {
        const char* what;
        std::function<void()> leave;
    } cells[] = {
        {"a whole registration", [] {}},
        {"no character set recorded",
         [] {
             platform::RegKey config = Key(RegRoot::LocalMachine, qzdba::kConfigKey);
             ASSERT_TRUE(config.IsOpen());
             ASSERT_EQ(config.DeleteValue(u"Charset"), 0u);
         }},
        {"its own service gone",
         [&] {
             platform::ServiceStatus status;
             scm.ControlService(u"Telu", platform::SERVICE_CONTROL_STOP, status);
             ASSERT_TRUE(telu::test::WaitFor([&] {
                 return scm.QueryStatus(u"Telu", status) == 0 && status.currentState == platform::SERVICE_STOPPED;
             }));
             ASSERT_EQ(scm.DeleteService(u"Telu"), 0u);
         }},
        {"unregistered before", [] { ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0); }},
        {"the server's removal asked while it ran",
         [&] { ASSERT_EQ(scm.DeleteService(qzdba::kServerServiceName), 0u); }},
    };
    const std::vector<std::string> failures = {"failed", "could not", "cannot"};
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.what);
        Register();
        ASSERT_NO_FATAL_FAILURE(cell.leave());
        const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
        const telu::test::ProgramResult result = RunTelu({"-unregister"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(scm.OpenService(qzdba::kServerServiceName), platform::ERROR_SERVICE_DOES_NOT_EXIST);
        for (const std::string& failure : failures)
            EXPECT_TRUE(EventLinesSince(logged, failure).empty())
                << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
    }
}

// A descriptor of another account that holds only the catalogue's name
// (nobody, O_PATH) stops neither -unregister nor -register. A root process
// that reads the file stops each, and -preupdate: the event line and the
// command's own line on standard error name it by pid and account with a
// way out that works, and a login finds the catalogue or the one set aside
// throughout.
TEST_F(TeluProgram, OnlyAHolderThatMayWriteTheCatalogueStopsItsMoveAndIsNamed)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    Register();
    const std::string database = DatabaseHostPath();
    const std::string aside = std::filesystem::path(database).parent_path().string() + "/UninstalledDB21.FDB";
    {
        telu::test::HeldFile name(database, O_PATH, nobody);
        ASSERT_GT(name.pid, 0);
        const telu::test::ProgramResult unregistered = RunTelu({"-unregister"});
        EXPECT_EQ(unregistered.exitCode, 0);
        EXPECT_EQ(unregistered.output.find("failed"), std::string::npos) << unregistered.output;
        EXPECT_FALSE(std::filesystem::exists(database));
        EXPECT_TRUE(std::filesystem::exists(aside));
    }
    {
        telu::test::HeldFile name(aside, O_PATH, nobody);
        ASSERT_GT(name.pid, 0);
        const telu::test::ProgramResult registered = RunTelu({"-register"});
        EXPECT_EQ(registered.exitCode, 0);
        EXPECT_EQ(registered.output.find("failed"), std::string::npos) << registered.output;
        EXPECT_TRUE(std::filesystem::exists(database));
        EXPECT_FALSE(std::filesystem::exists(aside));
    }
    const struct
    {
        const char* command;
        const std::string& held;
        const std::string& other;  // the name it would take
    } cells[] = {{"-unregister", database, aside}, {"-preupdate", database, aside}, {"-register", aside, database}};
    for (const auto& cell : cells)
    {
        SCOPED_TRACE(cell.command);
        if (std::string(cell.command) == "-register")
        {
            ASSERT_EQ(RunTelu({"-unregister"}).exitCode, 0);
        }
        ASSERT_TRUE(std::filesystem::exists(cell.held));
        telu::test::HeldFile reader(cell.held, O_RDONLY);
        ASSERT_GT(reader.pid, 0);
        const std::string named =
            "it is held open by process " + std::to_string(reader.pid) + " (account root (0), running ";
        const size_t logged = ReadWhole(platform::EventLogPath(u"Telu")).size();
        const telu::test::ProgramResult result = RunTelu({cell.command});
        EXPECT_EQ(result.exitCode, 0);
        const size_t line = result.output.find(std::string("telu: ") + cell.command + " failed: ");
        ASSERT_NE(line, std::string::npos) << result.output;
        const std::string said = result.output.substr(line, result.output.find('\n', line) - line);
        EXPECT_NE(said.find(named), std::string::npos) << said;
        EXPECT_NE(said.find(std::string("then run telu ") + cell.command + " again"), std::string::npos) << said;
        EXPECT_EQ(EventLinesSince(logged, named).size(), 1u) << ReadWhole(platform::EventLogPath(u"Telu")).substr(logged);
        // Not the command that has just failed, said as the way back.
        EXPECT_EQ(result.output.find("telu -register brings it back"), std::string::npos) << result.output;
        EXPECT_TRUE(std::filesystem::exists(cell.held));
        EXPECT_FALSE(std::filesystem::exists(cell.other));
    }
    Register();
    EXPECT_TRUE(std::filesystem::exists(database));
    EXPECT_FALSE(std::filesystem::exists(aside));
}

TEST_F(TeluProgram, UnreachableDatabaseFailsOnlyTheWatchNotice)
{
    Register();
    RunTelu({"-shutdowntelu"});
    ASSERT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
    // The service's first login finds no server instance.
    platform::RegKey key = Key(RegRoot::LocalMachine, qzdba::kDatabaseKey);
    ASSERT_EQ(key.SetString(qzdba::kDefaultInstanceName, u"/nonexistent/instance"), 0u);
    ASSERT_TRUE(platform::Succeeded(platform::CoInitialize()));
    {
        platform::ComPtr telu = CreateService(telu::IidQzTELU());
        ASSERT_TRUE(telu);
        EXPECT_EQ(telu.Call(telu::kDispAutoBackup), platform::S_OK);
        EXPECT_EQ(telu.Call(telu::kDispStartWatchingFileChanges), platform::S_OK);
        // A failure, and one that mends itself: the watcher starts once the
        // login succeeds.
        EXPECT_EQ(telu.Call(telu::kDispNotifyWatchDirChanged), platform::E_PENDING);
    }
    platform::CoUninitialize();
    ASSERT_EQ(key.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(g_instance)), 0u);
    RunTelu({"-shutdowntelu"});

    // The failed login is an error entry, for an operator to find.
    std::istringstream lines(ReadWhole(platform::EventLogPath(u"Telu")));
    std::string failed;
    for (std::string line; std::getline(lines, line);)
        if (line.find("\tLogin failed: ") != std::string::npos)
            failed = line;
    EXPECT_NE(failed.find("\tError\tLogin failed: 0x"), std::string::npos) << failed;
}

TEST_F(TeluProgram, PreupdateWithAWordClosesTheParentOnly)
{
    // A service an earlier test registered may run on: only the program the
    // shell starts is awaited.
    const std::vector<uint32_t> before = ProgramProcesses(Program());
    // The parent is a shell that would go on after the program returned.
    const telu::test::ProgramResult result =
        telu::test::RunProgram({"/bin/sh", "-c", Program() + " -preupdate now; echo survived"});
    EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(telu::test::WaitFor(
        [&] {
            for (const uint32_t pid : ProgramProcesses(Program()))
                if (std::find(before.begin(), before.end(), pid) == before.end())
                    return false;
            return true;
        },
        std::chrono::seconds(30)))
        << "the program itself ended normally";
}
