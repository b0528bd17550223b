// The entry points that make or run anything under a state root (telu in
// every run mode, telu-boot, tools/install-instance, tools/instance,
// tools/quickstart) refuse a root that another account could swap, naming
// the folder or link at fault, before they make anything; the quickstart refuses to
// run as another account than root before it builds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/LocalGroupSupport.h"

namespace {

using telu::test::ProgramResult;
using telu::test::RunProgram;
using telu::test::SourceDir;

std::string TeluBoot()
{
    return (std::filesystem::path(telutest::Program()).parent_path() / "telu-boot").string();
}

// A copy of the quickstart and the tools it sources in a checkout of its own
// that holds no sources: should a check let it through, it stops at the
// build's first step instead of building.
std::string QuickstartCopy(const std::string& checkout)
{
    std::filesystem::create_directories(checkout + "/tools");
    for (const char* name : {"quickstart", "stateroot.sh", "packages.sh"})
        std::filesystem::copy_file(SourceDir() + "/tools/" + name, checkout + "/tools/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    return checkout + "/tools/quickstart";
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(StateRootTrust, EveryEntryPointRefusesARootAnotherAccountCouldSwapAndMakesNothing)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string base = telu::test::MakeTempFolder("trust");
    const std::string quickstart = QuickstartCopy(base + "/checkout");
    const std::string theirs = "is owned by uid " + std::to_string(nobody->uid) + ", not root";
    // The case's folder is root's, nobody's, or nobody's link to a folder of
    // root's (which nobody may point elsewhere at any time).
    enum Owner
    {
        kRoots,
        kNobodys,
        kNobodysLink
    };
    struct Case
    {
        const char* what;
        mode_t mode;  // of the case's folder
        Owner owner;
        const char* root;   // below the case's folder
        std::string fault;  // empty: accepted
    };
    const Case cases[] = {
        {"below a folder every account writes", 0777, kRoots, "/var",
         "is writable by every account without the sticky bit (mode 0777)"},
        {"below a folder of another account", 0755, kNobodys, "/var", theirs},
        {"the root itself another account's", 0755, kNobodys, "", theirs},
        {"through another account's link to root's folder", 0755, kNobodysLink, "/var",
         "is a link owned by uid " + std::to_string(nobody->uid) + ", not root"},
        {"below a sticky folder, as /tmp", 01777, kRoots, "/var", ""},
    };
    struct Run
    {
        const char* tool;  // the prefix of its line
        std::vector<std::string> argv;
        int refusedExit;
        bool refusedOnly;  // too heavy to let through on an accepted root
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string folder = base + "/case" + std::to_string(++index);
        const std::string real = c.owner == kNobodysLink ? folder + "-target" : folder;
        ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.owner == kNobodys)
        {
            ASSERT_EQ(::chown(folder.c_str(), nobody->uid, nobody->gid), 0);
        }
        if (c.owner == kNobodysLink)
        {
            ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
            ASSERT_EQ(::lchown(folder.c_str(), nobody->uid, nobody->gid), 0);
        }
        const std::string root = folder + c.root;
        // Every run mode of telu (the service's start too) checks first thing
        // in main: registering, a client's call, unregistering.
        const Run runs[] = {
            {"telu", {telutest::Program(), "-register"}, 0, true},
            {"telu", {telutest::Program(), "-watchdirchanged"}, 0, true},
            {"telu", {telutest::Program(), "-unregister"}, 0, false},
            {"telu-boot", {TeluBoot()}, 0, false},
            // An accepted root stops at the missing server, having made nothing.
            {"install-instance", {SourceDir() + "/tools/install-instance", root + "/firebird", "3050"}, 1, false},
            // An accepted root holds no instance to report.
            {"instance", {SourceDir() + "/tools/instance", "status", root + "/firebird"}, 1, false},
            // An accepted root stops at the copy's missing sources.
            {"quickstart", {quickstart}, 1, false},
        };
        for (const Run& run : runs)
        {
            const bool accepted = c.fault.empty();
            if (accepted && run.refusedOnly)
                continue;
            const std::string what = std::string(c.what) + ", " + run.argv.back();
            const ProgramResult r =
                RunProgram(run.argv, "", {"TELU_ROOT=" + root, "TELU_FIREBIRD_SERVER=" + folder + "/no-server"});
            if (accepted)
            {
                EXPECT_EQ(r.output.find("refused"), std::string::npos) << what << ": " << r.output;
                continue;
            }
            EXPECT_EQ(r.exitCode, run.refusedExit) << what << ": " << r.output;
            EXPECT_EQ(r.output, std::string(run.tool) + ": state root " + root + " refused: " + folder + " " +
                                    c.fault + "\n")
                << what;
            const std::vector<std::string> made = Entries(folder);
            EXPECT_TRUE(made.empty()) << what << ": made " << made.front();
        }
    }
    // The accepted root was used: telu logged there.
    EXPECT_TRUE(std::filesystem::exists(base + "/case5/var/log/eventlog")) << base;
}

// As another account the quickstart says at once that it needs root, before
// it builds or makes anything; in a checkout of another account it names a
// state root that works.
TEST(StateRootTrust, TheQuickstartNeedsRootAndARootOfRootsOwn)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody || telu::test::AsAccountCommand(*nobody, {"x"}).empty())
        GTEST_SKIP() << "needs root, the account nobody and setpriv";
    // Below the temporary folder itself, which every account reaches.
    std::string checkout = std::filesystem::temp_directory_path().string() + "/quickstart.XXXXXX";
    ASSERT_NE(::mkdtemp(checkout.data()), nullptr);
    ASSERT_EQ(::chmod(checkout.c_str(), 0755), 0);
    const std::string quickstart = QuickstartCopy(checkout);

    const auto start = std::chrono::steady_clock::now();
    const ProgramResult asNobody = RunProgram(telu::test::AsAccountCommand(*nobody, {quickstart}), "",
                                              {"TELU_ROOT=" + checkout + "/var"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(asNobody.exitCode, 0) << asNobody.output;
    EXPECT_EQ(asNobody.output.rfind("quickstart: needs root", 0), 0u) << asNobody.output;
    EXPECT_EQ(std::count(asNobody.output.begin(), asNobody.output.end(), '\n'), 1) << asNobody.output;
    EXPECT_EQ(Entries(checkout), std::vector<std::string>{"tools"});

    // Root, in a checkout of nobody's: root would run what nobody can
    // replace, wherever the state goes: no other state root is offered.
    ASSERT_EQ(::chown(checkout.c_str(), nobody->uid, nobody->gid), 0);
    for (const char* root : {"", "/var/lib/telu"})
    {
        const std::vector<std::string> argv = *root ? std::vector<std::string>{"/usr/bin/env", std::string("TELU_ROOT=") + root, quickstart}
                                                     : std::vector<std::string>{"/usr/bin/env", "-u", "TELU_ROOT", quickstart};
        const ProgramResult asRoot = RunProgram(argv);
        EXPECT_NE(asRoot.exitCode, 0) << asRoot.output;
        EXPECT_EQ(asRoot.output, "quickstart: checkout " + checkout + " refused: " + checkout + " is owned by uid " +
                                     std::to_string(nobody->uid) + ", not root\n"
                                     "quickstart: build from a checkout of root's own: clone the project as root into "
                                     "a folder only root writes (e.g. /root or /opt) and run tools/quickstart there\n");
        EXPECT_EQ(asRoot.output.find("TELU_ROOT="), std::string::npos) << asRoot.output;
    }
    EXPECT_EQ(Entries(checkout), std::vector<std::string>{"tools"});
    std::filesystem::remove_all(checkout);
}

// A state root whose path holds a quote, which the server's configuration
// cannot hold, is refused with the other checks of the root: one line,
// before packages, the build or the root itself are made.
TEST(StateRootTrust, TheQuickstartRefusesAQuoteInTheStateRootBeforeItMakesAnything)
{
    const std::string base = telu::test::MakeTempFolder("quote");
    const std::string checkout = base + "/checkout";
    const std::string quickstart = QuickstartCopy(checkout);
    for (const std::string& root : {base + "/it's", base + "/say\"hi\""})
    {
        const ProgramResult r = RunProgram({"/usr/bin/env", "TELU_ROOT=" + root, quickstart});
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, "quickstart: state root " + root +
                                " refused: it holds a quote, which the server's configuration (firebird.conf) cannot "
                                "hold; choose a path without quotes\n");
        EXPECT_FALSE(std::filesystem::exists(root)) << root;
    }
    EXPECT_EQ(Entries(checkout), std::vector<std::string>{"tools"}) << "nothing built";
}

// A port another program holds is refused with the root's checks, in the
// installer's words, before packages are looked up or anything is built:
// stand-ins for the package tools and cmake note any call.
TEST(StateRootTrust, TheQuickstartRefusesAHeldPortBeforePackagesAndTheBuild)
{
    const std::string base = telu::test::MakeTempFolder("heldport");
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const std::string checkout = base + "/checkout";
    const std::string quickstart = QuickstartCopy(checkout);
    const std::string stubs = base + "/bin";
    const std::string calls = base + "/calls";
    std::filesystem::create_directories(stubs);
    for (const char* name : {"dpkg-query", "apt-get", "cmake"})
    {
        std::ofstream(stubs + "/" + name) << "#!/bin/sh\necho " << name << " >>" << calls << "\nexit 1\n";
        ASSERT_EQ(::chmod((stubs + "/" + name).c_str(), 0755), 0);
    }
    const int port = telu::test::FreeLoopbackPort();
    telu::test::PortHolder holder(port);
    ASSERT_TRUE(holder.Listening());
    const std::string root = base + "/root";
    const ProgramResult r =
        RunProgram({"/usr/bin/env", "PATH=" + stubs + ":" + std::getenv("PATH"), "TELU_ROOT=" + root,
                    "TELU_PORT=" + std::to_string(port), quickstart});
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "quickstart: port " + std::to_string(port) + " on 127.0.0.1 is already in use\n");
    EXPECT_FALSE(std::filesystem::exists(calls)) << telutest::ReadWhole(calls);
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(Entries(checkout), std::vector<std::string>{"tools"}) << "nothing built";
}

// Root runs the registered program (as the service, as the boot unit's
// program beside it): a program in a folder another account owns, which that
// account could swap for anything, is neither registered nor started, and a
// boot program there starts nothing.
TEST(StateRootTrust, AProgramInAFolderOfAnotherAccountIsNeitherRegisteredNorStarted)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string base = telu::test::MakeTempFolder("theirs");
    const std::string checkout = base + "/checkout";
    ASSERT_EQ(::mkdir(checkout.c_str(), 0755), 0);
    // The programs themselves stay root's: the folder is what nobody may swap.
    const std::string program = checkout + "/telu";
    const std::string boot = checkout + "/telu-boot";
    for (const auto& [from, to] : {std::pair{telutest::Program(), program}, std::pair{TeluBoot(), boot}})
    {
        if (::link(from.c_str(), to.c_str()) != 0)
            std::filesystem::copy_file(from, to);
    }
    ASSERT_EQ(::chown(checkout.c_str(), nobody->uid, nobody->gid), 0);
    const std::string fault = checkout + " is owned by uid " + std::to_string(nobody->uid) + ", not root";
    const std::string refusal = "program " + program + " refused: " + fault;

    const std::string root = base + "/var";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const ProgramResult registered = RunProgram({program, "-register"}, "", {"TELU_ROOT=" + root});
    EXPECT_NE(registered.output.find("the registration failed (0x80070005)"), std::string::npos) << registered.output;
    EXPECT_NE(telutest::ReadWhole(root + "/log/eventlog/Telu.log").find(refusal), std::string::npos);
    if (std::filesystem::exists(root + "/registry"))
    {
        for (const auto& hive : std::filesystem::directory_iterator(root + "/registry"))
            EXPECT_EQ(telutest::ReadWhole(hive.path().string()).find("checkout"), std::string::npos) << hive.path();
    }

    // A record that names it, made by hand: the service manager starts nothing.
    platform::IServiceControl& scm = platform::ServiceControl();
    const CWideString name = u"TeluTheirs";
    platform::ServiceConfig config;
    config.binaryPath = CWideString::FromUtf8("\"" + program + "\" /DisableUI");
    config.startType = platform::SERVICE_AUTO_START;
    ASSERT_EQ(scm.CreateService(name, config), 0u);
    std::vector<std::string> lines;
    auto previous = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(scm.StartService(name), platform::ERROR_ACCESS_DENIED);
    platform::SetDiagnosticSink(previous);
    EXPECT_EQ(lines, std::vector<std::string>{"service manager: TeluTheirs: " + refusal});
    EXPECT_TRUE(telutest::ProgramProcesses(program).empty());

    // A boot program there starts nothing, the record's service neither.
    const ProgramResult booted = RunProgram({boot});
    EXPECT_EQ(booted.exitCode, 0);
    EXPECT_EQ(booted.output, "telu-boot: program " + boot + " refused: " + fault + "\n");
    EXPECT_EQ(scm.DeleteService(name), 0u);
}

// Names a value in the HKLM registry of the state root `root`.
void SetMachineString(const std::string& root, const char16_t* key, const char16_t* name, const std::string& value)
{
    const std::string saved = platform::StateRoot();
    ::setenv("TELU_ROOT", root.c_str(), 1);
    platform::RegKey handle;
    EXPECT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(key), platform::KEY_ALL_ACCESS,
                                       handle),
              0u);
    EXPECT_EQ(handle.SetString(name, CWideString::FromUtf8(value)), 0u);
    ::setenv("TELU_ROOT", saved.c_str(), 1);
}

// The database server runs as its own account: a state root, an instance or
// a catalogue folder below a folder that account cannot enter (root's own
// 0700, as /root is) is refused by every entry point at once, naming the
// folder and the account, before anything is made there.
TEST(StateRootTrust, EveryEntryPointRefusesWhatTheServersAccountCannotReach)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string account = platform::DatabaseServerAccountName();
    const std::string base = telu::test::MakeTempFolder("reach");
    const std::string quickstart = QuickstartCopy(base + "/checkout");
    const std::string closed = base + "/closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);  // no set-group-id from above
    ASSERT_EQ(::mkdir((closed + "/db").c_str(), 0755), 0);
    const std::string open = base + "/open";  // a state root the account reaches

    const std::string instanceRoot = open + "/instance";
    SetMachineString(instanceRoot, qzdba::kDatabaseKey, qzdba::kDefaultInstanceName, closed + "/firebird");
    const std::string catalogueRoot = open + "/catalogue";
    CWideString catalogue;
    ASSERT_EQ(platform::HostToWindowsPath(closed + "/db", catalogue), 0u);
    SetMachineString(catalogueRoot, qzdba::kConfigKey, u"DBLocation", catalogue.ToUtf8());

    struct Case
    {
        const char* what;  // as the line names it
        std::string path;  // below the closed folder
        std::string root;  // TELU_ROOT of the runs
        std::vector<std::vector<std::string>> runs;
        std::vector<std::string> environment;
    };
    const std::vector<std::string> teluRuns[] = {{"-register"}, {"-unregister"}, {"-shutdowntelu"},
                                                 {"-watchdirchanged"}, {"-unregister", "-remove"}};
    std::vector<std::vector<std::string>> telu;
    for (const std::vector<std::string>& args : teluRuns)
    {
        telu.push_back({telutest::Program()});
        telu.back().insert(telu.back().end(), args.begin(), args.end());
    }
    // The service's start: the service manager names the service.
    telu.push_back({"/usr/bin/env", "TELU_SERVICE_NAME=Telu", telutest::Program()});
    const std::string installInstance = SourceDir() + "/tools/install-instance";
    const std::string instanceTool = SourceDir() + "/tools/instance";
    std::vector<Case> cases = {
        {"state root", closed + "/var", closed + "/var", telu, {}},
        {"instance", closed + "/firebird", instanceRoot, telu, {}},
        {"catalogue folder", closed + "/db", catalogueRoot, telu, {}},
    };
    cases[0].runs.push_back({TeluBoot()});
    cases[0].runs.push_back({installInstance, open + "/firebird", "3050"});
    cases[0].runs.push_back({instanceTool, "status", open + "/firebird"});
    cases[0].runs.push_back({quickstart});
    cases[1].runs.push_back({installInstance, closed + "/firebird", "3050"});
    cases[1].runs.push_back({instanceTool, "start", closed + "/firebird"});
    cases[2].runs.push_back({installInstance, open + "/firebird", "3050"});
    cases[2].environment.push_back("TELU_DATABASE_ACCESS=" + closed + "/db");

    for (const Case& c : cases)
    {
        for (const std::vector<std::string>& argv : c.runs)
        {
            const std::string tool =
                std::filesystem::path(argv[0] == "/usr/bin/env" ? argv.back() : argv[0]).filename().string();
            std::string what = std::string(c.what) + ", " + tool;
            for (size_t i = 1; i < argv.size(); ++i)
                what += " " + argv[i];
            std::vector<std::string> environment = c.environment;
            environment.push_back("TELU_ROOT=" + c.root);
            const auto start = std::chrono::steady_clock::now();
            const ProgramResult r = RunProgram(argv, "", environment);
            // Refused before any install or build, which take minutes; the
            // bound leaves room for a loaded machine.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << what;
            const std::string line = tool + ": " + c.what + " " +
                                     c.path + " refused: the database server's account " + account +
                                     " cannot enter " + closed + " (mode 0700, uid 0); choose a place outside it";
            EXPECT_EQ(r.output.rfind(line, 0), 0u) << what << ": " << r.output;
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << what << ": " << r.output;
            EXPECT_EQ(r.exitCode, tool == "telu" || tool == "telu-boot" ? 0 : 1) << what;
            EXPECT_EQ(Entries(closed), std::vector<std::string>{"db"}) << what;
            EXPECT_TRUE(std::filesystem::is_empty(closed + "/db")) << what;
            EXPECT_FALSE(std::filesystem::exists(open + "/firebird")) << what;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(instanceRoot + "/log")) << "telu made its log";
}

// An instance whose server cannot start as its account (here: a server
// program only root may run) is never reported installed, and is not left
// behind.
TEST(StateRootTrust, AnInstanceWhoseServerCannotStartIsNotInstalled)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string base = telu::test::MakeTempFolder("nostart");
    const std::string server = base + "/firebird";
    std::filesystem::copy_file("/usr/sbin/firebird", server);
    ASSERT_EQ(::chmod(server.c_str(), 0700), 0);
    const std::string folder = base + "/instance";
    const ProgramResult r =
        RunProgram({SourceDir() + "/tools/install-instance", folder, std::to_string(telu::test::FreeLoopbackPort())}, "",
                   {"TELU_FIREBIRD_SERVER=" + server, "TELU_DATABASE_ACCESS=" + base});
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "install-instance: the server of " + folder + " could not start as the account " +
                            platform::DatabaseServerAccountName() + ": it cannot use " + folder + "/bin/firebird\n");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(Entries(base), std::vector<std::string>{"firebird"});
}

// The printed command after "<label>:" in the quickstart's output, up to
// two spaces (a remark follows them).
std::string PrintedCommand(const std::string& output, const std::string& label)
{
    const size_t at = output.find("\n" + label + ":");
    if (at == std::string::npos)
        return std::string();
    size_t start = output.find_first_not_of(' ', at + label.size() + 2);
    size_t end = std::min(output.find('\n', start), output.find("   ", start));
    return output.substr(start, end - start);
}

// The first command of the README from a checkout that root keeps below a
// folder closed to every other account (as /root is), with no TELU_ROOT:
// the quickstart takes the machine's place for the state, the rows of the
// copied files appear, and the commands it prints stop and remove it all.
// The programs are the built ones, linked beside the copy of the tools.
TEST(StateRootTrust, TheQuickstartWorksFromACheckoutInAClosedFolder)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string base = telu::test::MakeTempFolder("closedcheckout");
    const std::string closed = base + "/home";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    const std::string checkout = closed + "/clone";
    const std::string quickstart = QuickstartCopy(checkout);
    for (const char* name : {"install-instance", "instance"})
        std::filesystem::copy_file(SourceDir() + "/tools/" + name, checkout + "/tools/" + name);
    std::filesystem::create_directories(checkout + "/build/service");
    std::filesystem::create_symlink(telutest::Program(), checkout + "/build/service/telu");
    std::filesystem::create_symlink(TELU_DEMO, checkout + "/build/service/telu-demo");
    // The build is there already: cmake has nothing to do.
    std::filesystem::create_directories(base + "/bin");
    std::ofstream(base + "/bin/cmake") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod((base + "/bin/cmake").c_str(), 0755), 0);
    const std::string machineRoot = base + "/machine";
    const std::string path = base + "/bin:" + std::getenv("PATH");

    // A run that fails leaves no empty state root behind.
    const int takenPort = telu::test::FreeLoopbackPort();
    telu::test::PortHolder taken(takenPort);
    ASSERT_TRUE(taken.Listening());
    struct Failed
    {
        const char* what;
        std::string root;
        int port;
    };
    const Failed failures[] = {
        {"port taken", machineRoot, takenPort},
        {"quote in the path", base + "/it's", telu::test::FreeLoopbackPort()},
    };
    for (const Failed& f : failures)
    {
        const ProgramResult failed =
            RunProgram({"/usr/bin/env", "-u", "TELU_ROOT", "PATH=" + path, "TELU_DEFAULT_ROOT=" + f.root,
                        "TELU_PORT=" + std::to_string(f.port), quickstart});
        EXPECT_NE(failed.exitCode, 0) << f.what << ": " << failed.output;
        EXPECT_FALSE(std::filesystem::exists(f.root)) << f.what << ": " << failed.output;
    }

    const ProgramResult run = RunProgram(
        {"/usr/bin/env", "-u", "TELU_ROOT", "PATH=" + path, "TELU_DEFAULT_ROOT=" + machineRoot,
         "TELU_PORT=" + std::to_string(telu::test::FreeLoopbackPort()), quickstart});
    const std::string stop = PrintedCommand(run.output, "stop the service");
    const std::string remove = PrintedCommand(run.output, "remove everything");
    const std::string instance = machineRoot + "/firebird";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("state root:     " + machineRoot + "\n"), std::string::npos) << run.output;
    for (const char* name : {"first.mp3", "second.mp3", "third.jpg"})
        EXPECT_NE(run.output.find(std::string(name) + "\n"), std::string::npos) << name << ": " << run.output;
    EXPECT_NE(run.output.find("3 row(s) in the catalogue"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(checkout + "/var"));

    EXPECT_EQ(stop, "TELU_ROOT=" + machineRoot + " " + checkout + "/build/service/telu -shutdowntelu");
    const ProgramResult stopped = RunProgram({"/bin/sh", "-c", stop});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_TRUE(telutest::ProgramProcesses(telutest::Program()).empty());
    EXPECT_EQ(remove, "TELU_ROOT=" + machineRoot + " " + checkout + "/build/service/telu -unregister -remove");
    const ProgramResult removed = RunProgram({"/bin/sh", "-c", remove});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_TRUE(telutest::ProgramProcesses(instance + "/bin/firebird").empty());
    const ProgramResult status = RunProgram({TELU_DEMO, "status"}, "", {"TELU_ROOT=" + machineRoot});
    EXPECT_NE(status.exitCode, 0) << status.output;
    // Whatever the commands left running goes with the test.
    RunProgram({telutest::Program(), "-unregister", "-remove"}, "", {"TELU_ROOT=" + machineRoot});
    telutest::KillProgram(instance + "/bin/firebird");
}

}  // namespace
