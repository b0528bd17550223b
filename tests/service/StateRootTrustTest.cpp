// The entry points that make or run anything under a state root (telu in
// every run mode, telu-boot, tools/install-instance, tools/instance,
// tools/quickstart) refuse a root that another account could swap, naming
// the folder or link at fault, before they make anything; the quickstart refuses to
// run as another account than root before it builds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServiceBoot.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "service/LoginFailure.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"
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
    const std::string theirs = "belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root";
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
         "is a link of the account nobody (" + std::to_string(nobody->uid) + "), not root"},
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

// What `nobody` plants at the missing state root in the moment root makes
// its first folder of it (run by the creation hook, once): a link to a
// folder of root's, or (no target) a folder of its own.
struct RootPlant
{
    telu::test::Account account;
    std::string at;
    std::string target;
    int result = -1;  // the planting child's exit code
};
RootPlant* g_rootPlant = nullptr;

void PlantAtTheRoot(const std::string& folder)
{
    RootPlant* plant = g_rootPlant;
    if (plant == nullptr || folder != plant->at)
        return;
    g_rootPlant = nullptr;
    plant->result = telu::test::AsAccount(plant->account, [plant] {
        const int made = plant->target.empty() ? ::mkdir(plant->at.c_str(), 0777)
                                               : ::symlink(plant->target.c_str(), plant->at.c_str());
        return made == 0 ? 0 : 1;
    });
}

// Every entry below `folder`, links not followed.
std::vector<std::string> Tree(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        names.push_back(it->path().string().substr(folder.size()));
    std::sort(names.begin(), names.end());
    return names;
}

// A state root not made yet below a sticky folder every account writes in:
// root judged the way, and `nobody` plants a link to a folder of root's, or
// a folder of its own, at the missing name as root makes its first folder
// (or first opens the root, as telu-boot does). The walk's refusal ends the whole command in one line: nothing is made in
// the plant, in the folder the link leads to, nor anywhere outside.
TEST(StateRootTrust, APlantAtTheMissingRootEndsTheCommandAndNothingIsMade)
{
    const std::optional<telu::test::Account> nobody = telu::test::Nobody();
    if (!nobody)
        GTEST_SKIP() << "needs root and the account nobody";
    const std::string base = telu::test::MakeTempFolder("plant");
    ASSERT_EQ(::chmod(base.c_str(), 0711), 0);  // nobody passes through to the open folder
    const std::string open = base + "/open";
    const std::string rootsFolder = base + "/roots-folder";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
    const bool slashBrenvo = std::filesystem::exists("/BRENVO");
    const std::string savedRoot = platform::StateRoot();
    struct Case
    {
        const char16_t* command;  // none: telu-boot's work
        bool link;
    };
    // An empty command line is the service's start. telu-boot makes nothing
    // under a missing root: the plant comes as it opens the root.
    const Case cases[] = {{u"-register", true},        {u"-register", false}, {u"-watchdirchanged", true},
                          {u"-watchdirchanged", false}, {u"", true},          {u"", false},
                          {nullptr, true},              {nullptr, false}};
    // The hook and the root are put back however the test ends.
    struct Restore
    {
        platform::FolderCreationHook hook;
        std::string root;
        ~Restore()
        {
            platform::SetFolderCreationHook(hook);
            g_rootPlant = nullptr;
            ::setenv("TELU_ROOT", root.c_str(), 1);
        }
    } restore{platform::SetFolderCreationHook(PlantAtTheRoot), savedRoot};
    std::vector<std::string> planted;
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string state = open + "/state" + std::to_string(n++);
        SCOPED_TRACE((c.command == nullptr ? std::string("telu-boot")
                      : *c.command != 0    ? CWideString(c.command).ToUtf8()
                                           : std::string("a service start")) +
                     (c.link ? ", a link" : ", a folder of nobody's"));
        ::setenv("TELU_ROOT", state.c_str(), 1);
        RootPlant plant{*nobody, state, c.link ? rootsFolder : ""};
        g_rootPlant = &plant;
        testing::internal::CaptureStderr();
        {
            // A command that goes on past the refusal (a start would serve
            // until stopped) is failed and stopped.
            telu::CServiceModule module;
            telu::CTELUCore core(module);
            std::atomic<bool> ended{false};
            std::thread run([&] {
                if (c.command == nullptr)
                    EXPECT_EQ(platform::RunBootProgram(), 0);
                else
                    core.Run(c.command);
                ended = true;
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!ended && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(ended) << "the command went on after the refusal";
            while (!ended)
            {
                module.PostQuit();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            run.join();
        }
        // The command's one bound ended with it: a spent bound left behind
        // made every later keeper of this process give up at once.
        EXPECT_FALSE(qzdba::CCatalogueKeeper::CommandWaitsBounded());
        const std::string output = testing::internal::GetCapturedStderr();
        g_rootPlant = nullptr;
        ASSERT_EQ(plant.result, 0) << "nothing was planted";
        planted.push_back("/" + std::filesystem::path(state).filename().string());
        const std::string owner = "of the account nobody (" + std::to_string(nobody->uid) + ")";
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find(state + " refused: " + state + " is " +
                              (c.link ? "a link " + owner + ", no folder" : "a folder " + owner + ", not root")),
                  std::string::npos)
            << output;
        EXPECT_EQ(Tree(open), planted);
        EXPECT_TRUE(Tree(rootsFolder).empty());
    }
    std::vector<std::string> whole = {"/open", "/roots-folder"};
    for (const std::string& name : planted)
        whole.push_back("/open" + name);
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(Tree(base), whole);
    struct stat folderStat {};
    ASSERT_EQ(::lstat(rootsFolder.c_str(), &folderStat), 0);
    EXPECT_EQ(folderStat.st_mode & 07777, 0700u);
    if (!slashBrenvo)
    {
        EXPECT_FALSE(std::filesystem::exists("/BRENVO"));
        std::filesystem::remove_all("/BRENVO");
    }
}

// When the state's ProgramData cannot be made (a link to a file stands at
// its name; the file system is read-only) -register fails in one line that
// says why, and no folder of the state is made anywhere else (an older
// build put the configuration folder in the host's /BRENVO then).
TEST(StateRootTrust, AProgramDataThatCannotBeMadeFailsTheCommandAndNothingIsMadeElsewhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string base = telu::test::MakeTempFolder("programdata");
    const bool slashBrenvo = std::filesystem::exists("/BRENVO");
    const std::string linked = base + "/linked";
    ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);
    { std::ofstream(base + "/file") << "root's\n"; }
    ASSERT_EQ(::symlink((base + "/file").c_str(), (linked + "/ProgramData").c_str()), 0);
    const std::string readOnly = base + "/readonly";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
    const bool mounted = ::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m,mode=0755") == 0;
    struct Case
    {
        std::string root;
        std::string reason;
    };
    std::vector<Case> cases = {
        {linked, "state folder: " + linked + "/ProgramData refused: " + linked +
                     "/ProgramData is a link of the account root (0), no folder; remove it and start again"}};
    if (mounted)
        cases.push_back({readOnly, "the folder " + readOnly +
                                       "/ProgramData cannot be made: the file system is read-only (error 19)"});
    else
        ADD_FAILURE() << "no read-only file system could be mounted: " << std::strerror(errno);
    const std::string savedRoot = platform::StateRoot();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.root);
        const std::vector<std::string> before = Tree(base);
        const ProgramResult r = RunProgram({telutest::Program(), "-register"}, "", {"TELU_ROOT=" + c.root});
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        EXPECT_EQ(r.output.rfind("telu: -register failed: " + c.reason, 0), 0u) << r.output;
        // The service's own folder code finds no folder elsewhere either.
        ::setenv("TELU_ROOT", c.root.c_str(), 1);
        {
            telu::CServiceModule module;
            telu::CTELUCore core(module);
            EXPECT_TRUE(core.GetConfigFolder().IsEmpty());
        }
        ::setenv("TELU_ROOT", savedRoot.c_str(), 1);
        std::vector<std::string> made;
        for (const std::string& name : Tree(base))
            if (std::find(before.begin(), before.end(), name) == before.end() &&
                name.rfind("/linked/registry", 0) != 0 && name.rfind("/linked/log", 0) != 0 &&
                name.rfind("/linked/run", 0) != 0)
                made.push_back(name);
        EXPECT_TRUE(made.empty()) << made.front();
    }
    if (mounted)
        ::umount2(readOnly.c_str(), MNT_DETACH);
    if (!slashBrenvo)
    {
        EXPECT_FALSE(std::filesystem::exists("/BRENVO"));
        std::filesystem::remove_all("/BRENVO");
    }
}

// A state root on a full disk, by its bytes or by its inodes: -register, the
// service's start, the machine's start (telu-boot) and a login say that the
// disk is full, naming it, in their one line, not only the error the step
// that ran out of room met (a key it could not write reads as missing to the
// next step).
TEST(StateRootTrust, AFullDiskWhileTheStateIsMadeIsSaidAsAFullDisk)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    enum Step
    {
        kRegister,
        kStart,     // by the service manager, of a registered service
        kBoot,      // telu-boot starting the registered service
        kLogin,     // the cause telu and telu-demo give for a failed login
        kDemoList,  // telu-demo list, run whole, its login failing
    };
    struct Case
    {
        const char* what;
        const char* options;
        bool fill;  // the bytes; a start's and a login's inodes are used up
        Step step;
    };
    // Four inodes run out at the registry's first hive, six at the
    // registration's keys.
    for (const Case& c : {Case{"bytes", "size=256k,mode=0755", true, kRegister},
                          Case{"4 inodes", "nr_inodes=4,mode=0755", false, kRegister},
                          Case{"6 inodes", "nr_inodes=6,mode=0755", false, kRegister},
                          Case{"start", "nr_inodes=256,mode=0755", false, kStart},
                          Case{"boot", "nr_inodes=256,mode=0755", false, kBoot},
                          Case{"login", "nr_inodes=256,mode=0755", false, kLogin},
                          Case{"telu-demo list", "nr_inodes=256,mode=0755", false, kDemoList}})
    {
        SCOPED_TRACE(c.what);
        const std::string root = telu::test::MakeTempFolder("full") + "/var";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, c.options), 0) << std::strerror(errno);
        if (c.fill)
        {
            std::ofstream fill(root + "/fill", std::ios::binary);
            const std::string block(4096, '\0');
            for (int i = 0; i < 64 && fill; ++i)
                fill.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (c.step == kRegister)
        {
            const ProgramResult r = RunProgram({telutest::Program(), "-register"}, "", {"TELU_ROOT=" + root});
            ::umount2(root.c_str(), MNT_DETACH);
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
            EXPECT_EQ(r.output.rfind("telu: -register failed: the disk holding " + root + " is full: ", 0), 0u)
                << r.output;
            EXPECT_EQ(r.output.find("(0x80070002)"), std::string::npos) << "a missing file named: " << r.output;
            continue;
        }
        // What the root held before its disk ran full: the service's
        // registration as a service, and its event log.
        const std::string savedRoot = std::getenv("TELU_ROOT") != nullptr ? std::getenv("TELU_ROOT") : "";
        ::setenv("TELU_ROOT", root.c_str(), 1);
        {
            platform::RegKey appId;
            EXPECT_EQ(platform::RegKey::Create(platform::RegRoot::ClassesRoot,
                                               CWideString(u"AppID\\") + telu::kAppID, platform::KEY_ALL_ACCESS,
                                               appId),
                      0u);
            EXPECT_EQ(appId.SetString(u"LocalService", u"Telu"), 0u);
        }
        if (c.step == kBoot || c.step == kDemoList)
        {
            // Registered to start with the machine, as -register leaves it,
            // and (for the login) an instance named that holds no server.
            platform::ServiceConfig config;
            config.binaryPath = CWideString::FromUtf8(telutest::Program());
            config.startType = platform::SERVICE_AUTO_START;
            EXPECT_EQ(platform::ServiceControl().CreateService(u"Telu", config), 0u);
        }
        if (c.step == kDemoList)
        {
            const ProgramResult named =
                RunProgram({TELU_DEMO, "instance", root + "/firebird"}, "", {"TELU_ROOT=" + root});
            EXPECT_EQ(named.exitCode, 0) << named.output;
        }
        EXPECT_TRUE(platform::ReportEvent(u"Telu", platform::EVENTLOG_INFORMATION_TYPE, u"before the disk ran full"));
        const std::string log = platform::EventLogPath(u"Telu");
        const size_t logged = telutest::ReadWhole(log).size();
        for (int i = 0; i < 1000; ++i)
        {
            const int fd = ::open((root + "/inode" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                break;
            ::close(fd);
        }
        std::string line;
        std::string said = "the disk holding " + root + " is full: ";
        if (c.step == kLogin)
            line = telu::LoginFailureCause(u"Error while connecting: 335544344 I/O error").ToUtf8();
        ::setenv("TELU_ROOT", savedRoot.c_str(), 1);
        if (c.step == kBoot)
        {
            const ProgramResult r = RunProgram({"timeout", "60", TeluBoot()}, "", {"TELU_ROOT=" + root});
            EXPECT_EQ(r.exitCode, 1) << r.output;
            // Its printed line and its diagnostic both.
            const std::string full = "did not start: the disk holding " + root + " is full: error ";
            EXPECT_NE(r.output.find(root + ": Telu " + full), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("service boot: the service Telu " + full), std::string::npos) << r.output;
            line = r.output;
        }
        if (c.step == kDemoList)
        {
            const ProgramResult r =
                RunProgram({"timeout", "60", TELU_DEMO, "list", root}, "", {"TELU_ROOT=" + root});
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
            // The library's text names no cause of its own here.
            said = "telu-demo list: the login under the state root " + root + " failed: the disk holding " + root +
                   " is full";
            line = r.output;
        }
        if (c.step == kStart)
        {
            // Bounded: a start that went on as a plain local server would
            // wait for its callers forever.
            const ProgramResult r = RunProgram({"timeout", "60", telutest::Program()}, "",
                                               {"TELU_ROOT=" + root, "TELU_SERVICE_NAME=Telu"});
            EXPECT_NE(r.exitCode, 0) << r.output;
            EXPECT_NE(r.exitCode, 124) << "served though it could not start: " << r.output;
            const std::string all = telutest::ReadWhole(log);
            line = all.size() > logged ? all.substr(logged) : std::string();
            // One inode freed at a time, the start gets further each time
            // (the service manager's files, then the class's sockets) until
            // it starts: a start that did not get there never says it
            // started, and what failed is an Error.
            const int made = static_cast<int>(std::distance(std::filesystem::directory_iterator(root),
                                                            std::filesystem::directory_iterator()));
            size_t from = all.size();
            for (int freed = 0; freed < 12 && freed < made; ++freed)
            {
                ::unlink((root + "/inode" + std::to_string(freed)).c_str());
                const ProgramResult again = RunProgram({"timeout", "5", telutest::Program()}, "",
                                                       {"TELU_ROOT=" + root, "TELU_SERVICE_NAME=Telu"});
                const std::string now = telutest::ReadWhole(log);
                const std::string lines = now.size() > from ? now.substr(from) : std::string();
                from = now.size();
                SCOPED_TRACE(std::to_string(freed + 1) + " inode(s) freed: exit " + std::to_string(again.exitCode) +
                             "\n" + lines);
                const bool failed = lines.find(" could not ") != std::string::npos;
                if (failed)
                {
                    EXPECT_EQ(lines.find("Dienst gestartet"), std::string::npos);
                    EXPECT_EQ(lines.find("Dienst angehalten"), std::string::npos);
                    EXPECT_NE(again.exitCode, 124) << "served though it could not start";
                }
                std::istringstream each(lines);
                for (std::string one; std::getline(each, one);)
                {
                    if (one.find(" could not ") != std::string::npos)
                    {
                        EXPECT_NE(one.find("\tError\t"), std::string::npos) << one;
                    }
                }
                if (!failed && lines.find("Dienst gestartet") != std::string::npos)
                    break;
            }
        }
        ::umount2(root.c_str(), MNT_DETACH);
        EXPECT_NE(line.find(said), std::string::npos) << line;
    }
}

// "/" in any spelling is no state root: the state's folders would be the
// host's own.
TEST(StateRootTrust, TheFileSystemsRootInAnySpellingIsRefused)
{
    for (const std::string root : {"///", "/", "/.", "//.//", "/tmp/.."})
    {
        EXPECT_EQ(platform::StateRootRefusal(root),
                  "state root " + root + " refused: it is the file system's root /, not a folder of its own");
    }
    EXPECT_FALSE(platform::StateRootRefusal("/tmp"));
    const ProgramResult r = RunProgram({telutest::Program(), "-watchdirchanged"}, "", {"TELU_ROOT=///"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "telu: state root / refused: it is the file system's root /, not a folder of its own\n");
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
        EXPECT_EQ(asRoot.output, "quickstart: checkout " + checkout + " refused: " + checkout + " belongs to the account nobody (" +
                                     std::to_string(nobody->uid) + "), not root\n"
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
    const std::string fault = checkout + " belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root";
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
    const std::string account = platform::AccountText(platform::DatabaseServerAccount().uid);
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
                                     " cannot enter " + closed + " (mode 0700, of the account root (0)); choose a place outside it";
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
// copied files appear, and the commands it prints stop it and remove its
// catalogue.
// The programs are the built ones, linked beside the copy of the tools.
// A checkout in a folder only root enters (base/home/clone) with the
// quickstart, the tools it runs and the built programs; `base`/bin holds a
// cmake that has nothing to do. Answers the quickstart's path.
std::string BuiltQuickstart(const std::string& base)
{
    const std::string closed = base + "/home";
    EXPECT_EQ(::mkdir(closed.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(closed.c_str(), 0700), 0);
    const std::string checkout = closed + "/clone";
    const std::string quickstart = QuickstartCopy(checkout);
    for (const char* name : {"install-instance", "instance"})
        std::filesystem::copy_file(SourceDir() + "/tools/" + name, checkout + "/tools/" + name);
    std::filesystem::create_directories(checkout + "/build/service");
    std::filesystem::create_symlink(telutest::Program(), checkout + "/build/service/telu");
    std::filesystem::create_symlink(TELU_DEMO, checkout + "/build/service/telu-demo");
    std::filesystem::create_directories(base + "/bin");
    std::ofstream(base + "/bin/cmake") << "#!/bin/sh\nexit 0\n";
    EXPECT_EQ(::chmod((base + "/bin/cmake").c_str(), 0755), 0);
    return quickstart;
}

TEST(StateRootTrust, TheQuickstartWorksFromACheckoutInAClosedFolder)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string base = telu::test::MakeTempFolder("closedcheckout");
    const std::string checkout = base + "/home/clone";
    const std::string quickstart = BuiltQuickstart(base);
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
    const std::string remove = PrintedCommand(run.output, "remove the catalogue");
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

// A state root as an older `telu -help` left it (it served as no keyword):
// the root and ProgramData its Local group's, 3775, with a default ACL
// handing the group write on to all made in them. The quickstart on it
// works: the instance it installs there is root's and closed, the server
// starts, the service registers and watches.
TEST(StateRootTrust, TheQuickstartWorksOnARootAnOlderHelpLeftOpenToItsGroup)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string base = telu::test::MakeTempFolder("olderhelp");
    const std::string checkout = base + "/home/clone";
    const std::string quickstart = BuiltQuickstart(base);
    const std::string root = base + "/machine";
    const std::string path = base + "/bin:" + std::getenv("PATH");
    const gid_t group = platform::DatabaseServerAccount().gid;
    const uint8_t groupWrites[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0x20, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const std::string& folder : {root, root + "/ProgramData"})
    {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        ASSERT_EQ(::chown(folder.c_str(), 0, group), 0) << folder;
        ASSERT_EQ(::chmod(folder.c_str(), 03775), 0) << folder;
        ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", groupWrites, sizeof groupWrites, 0), 0)
            << folder;
    }
    const ProgramResult run =
        RunProgram({"/usr/bin/env", "-u", "TELU_ROOT", "PATH=" + path, "TELU_DEFAULT_ROOT=" + root,
                    "TELU_PORT=" + std::to_string(telu::test::FreeLoopbackPort()), quickstart});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("3 row(s) in the catalogue"), std::string::npos) << run.output;
    for (const std::string& folder : {root + "/firebird", root + "/firebird/bin", root + "/firebird/intl"})
    {
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07022, 0u) << folder << " mode " << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_gid, 0u) << folder;
        // Nor does anything made there later take the group's write from
        // an ACL the folder inherited from the root.
        EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0), 0)
            << folder << " keeps an inherited default ACL";
    }
    RunProgram({telutest::Program(), "-unregister", "-remove"}, "", {"TELU_ROOT=" + root});
    telutest::KillProgram(root + "/firebird/bin/firebird");
}

// The quickstart again over an instance whose configuration an older
// version wrote, its server running: the configuration is brought up to
// date, and that the server keeps the older one until it is restarted is
// said where the install does it and again as the last line.
TEST(StateRootTrust, TheQuickstartOverAnOlderConfigurationSaysAgainAtTheEndThatTheServerKeepsIt)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "needs root and the database server's account";
    const std::string base = telu::test::MakeTempFolder("olderconf");
    const std::string quickstart = BuiltQuickstart(base);
    const std::string root = base + "/machine";
    const std::string instance = root + "/firebird";
    const std::string path = base + "/bin:" + std::getenv("PATH");
    const std::string port = std::to_string(telu::test::FreeLoopbackPort());
    const std::vector<std::string> command = {"/usr/bin/env", "-u", "TELU_ROOT", "PATH=" + path,
                                              "TELU_DEFAULT_ROOT=" + root, "TELU_PORT=" + port, quickstart};
    const ProgramResult first = RunProgram(command);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output.find("still runs with the older one"), std::string::npos) << first.output;
    const std::vector<uint32_t> servers = telutest::ProgramProcesses(instance + "/bin/firebird");
    ASSERT_EQ(servers.size(), 1u) << first.output;
    // An older version wrote no database restriction.
    std::string conf = telutest::ReadWhole(instance + "/firebird.conf");
    const size_t restriction = conf.find("DatabaseAccess = ");
    ASSERT_NE(restriction, std::string::npos) << conf;
    conf.erase(restriction, conf.find('\n', restriction) + 1 - restriction);
    std::ofstream(instance + "/firebird.conf", std::ios::trunc) << conf;

    const ProgramResult again = RunProgram(command);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    const std::string said = "instance in " + instance + " already installed on port " + port +
                             ": configuration brought up to date; its server (pid " + std::to_string(servers[0]) +
                             ") still runs with the older one until it is restarted";
    const size_t once = again.output.find(said);
    ASSERT_NE(once, std::string::npos) << again.output;
    EXPECT_NE(again.output.find("\nstop the service:"), std::string::npos) << again.output;
    std::string output = again.output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    const std::string last = output.substr(output.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(said, 0), 0u) << again.output;
    EXPECT_NE(again.output.find(said, once + said.size()), std::string::npos) << "said once only: " << again.output;
    RunProgram({telutest::Program(), "-unregister", "-remove"}, "", {"TELU_ROOT=" + root});
    telutest::KillProgram(instance + "/bin/firebird");
}

}  // namespace
