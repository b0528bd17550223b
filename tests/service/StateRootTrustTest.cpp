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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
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

    // Root, in a checkout of nobody's, with the default root ./var.
    ASSERT_EQ(::chown(checkout.c_str(), nobody->uid, nobody->gid), 0);
    const ProgramResult asRoot = RunProgram({"/usr/bin/env", "-u", "TELU_ROOT", quickstart});
    EXPECT_NE(asRoot.exitCode, 0) << asRoot.output;
    EXPECT_NE(asRoot.output.find("quickstart: state root " + checkout + "/var refused: " + checkout +
                                 " is owned by uid " + std::to_string(nobody->uid)),
              std::string::npos)
        << asRoot.output;
    EXPECT_NE(asRoot.output.find("TELU_ROOT=/var/lib/telu"), std::string::npos) << asRoot.output;
    EXPECT_EQ(Entries(checkout), std::vector<std::string>{"tools"});
    std::filesystem::remove_all(checkout);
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

}  // namespace
