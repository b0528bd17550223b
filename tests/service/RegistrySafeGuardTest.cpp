// The registry guard: guarded values written back, its reports, failures
// that are retried quietly, and its stop.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "service/RegistrySafeGuard.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/platform/RegistryTestSupport.h"

using platform::RegKey;
using platform::RegRoot;

namespace {

class RecordingGuard : public telu::CRegistrySafeGuard
{
public:
    using telu::CRegistrySafeGuard::LeftThreads;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    int Count(const std::string& part)
    {
        int count = 0;
        for (const std::string& line : Lines())
            count += line.find(part) != std::string::npos ? 1 : 0;
        return count;
    }
    bool WaitCount(const std::string& part, int count)
    {
        return telu::test::WaitFor([&] { return Count(part) >= count; });
    }
    // Runs on the guard's thread after each report; set before the start.
    std::function<void(const std::string&)> afterReport;

protected:
    void Report(const CWideString& text) override
    {
        const std::string line = text.ToUtf8();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.push_back(line);
        }
        if (afterReport)
            afterReport(line);
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

CWideString ReadText(const char16_t* path, const char16_t* name)
{
    RegKey key;
    CWideString value;
    if (RegKey::Open(RegRoot::LocalMachine, CWideString(path), platform::KEY_READ, key) == 0)
        key.GetString(CWideString(name), value);
    return value;
}

void SetText(const char16_t* path, const char16_t* name, const char16_t* text)
{
    RegKey key;
    ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, CWideString(path), platform::KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.SetString(CWideString(name), CWideString(text)), 0u);
}

void DeleteFirebirdKey()
{
    RegKey company;
    ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, u"SOFTWARE\\Brenvo", platform::KEY_ALL_ACCESS, company), 0u);
    ASSERT_EQ(company.DeleteTree(u"Firebird"), 0u);
}

constexpr char16_t kEngine[] = u"SOFTWARE\\Brenvo\\Firebird";
constexpr char16_t kDatabase[] = u"SOFTWARE\\Brenvo\\Common\\Database";

const char* const kValues[] = {"ProgramExe", "ProgramPath", "ProgramTitle", "SilentMode", "Version"};

std::string Restored(const std::string& name)
{
    return "Restored: \"" + name + "\"";
}

// A thread left by a stop that timed out finishes its step at the paths the
// state root gives then; waited for, it acts on no other test's registry and
// not on the program's.
bool NoLeftGuardThread()
{
    return telu::test::WaitFor([] { return RecordingGuard::LeftThreads() == 0; }, std::chrono::seconds(60));
}

// The guard thread's registry state is the test's own: every test starts
// without the company key, in a state root of its own, since that key also
// holds the stored database passwords and the instance the program's other
// suites log in with. The folders on the way keep their modes.
class RegistryGuard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(NoLeftGuardThread()) << "a guard thread of an earlier test still runs";
        const char* saved = std::getenv("TELU_ROOT");
        m_savedRoot = saved != nullptr ? saved : "";
        const std::string root = telu::test::MakeTempFolder("guard");
        for (std::string dir = root; dir.size() > 1; dir = std::filesystem::path(dir).parent_path().string())
        {
            if (dir == "/tmp" || dir == std::filesystem::temp_directory_path().string())
                break;
            struct stat st{};
            if (::stat(dir.c_str(), &st) == 0)
                m_modes.emplace_back(dir, st.st_mode & 07777);
        }
        ::setenv("TELU_ROOT", root.c_str(), 1);
        RegKey software;
        ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, u"SOFTWARE", platform::KEY_ALL_ACCESS, software), 0u);
        software.DeleteTree(u"Brenvo");
        ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, u"SOFTWARE\\Brenvo", platform::KEY_ALL_ACCESS, software), 0u);
    }
    void TearDown() override
    {
        EXPECT_TRUE(NoLeftGuardThread()) << "a guard thread left by a stop still runs";
        for (const auto& [dir, mode] : m_modes)
            ::chmod(dir.c_str(), mode);
        if (m_savedRoot.empty())
            ::unsetenv("TELU_ROOT");
        else
            ::setenv("TELU_ROOT", m_savedRoot.c_str(), 1);
    }

private:
    std::string m_savedRoot;
    std::vector<std::pair<std::string, mode_t>> m_modes;
};

}  // namespace

TEST(RegistryGuardFolders, ProgramInBinGivesInstallAndInstanceFolders)
{
    CWideString install, instance;
    telu::CRegistrySafeGuard::ExpectedFolders("/opt/brenvo/bin/telu", install, instance);
    EXPECT_EQ(install.ToUtf8(), "/opt/brenvo");
    EXPECT_EQ(instance.ToUtf8(), "/opt/brenvo/Compat1.5/");
}

TEST_F(RegistryGuard, MissingKeyIsCreatedWithAllValuesAndEachRestoreIsReported)
{
    RecordingGuard guard;
    ASSERT_TRUE(guard.StartGuard());
    EXPECT_TRUE(guard.StartGuard()) << "a running guard answers true";
    for (const char* name : kValues)
        ASSERT_TRUE(guard.WaitCount(Restored(name), 1)) << name;
    ASSERT_TRUE(guard.WaitCount(Restored("DefaultInstance"), 1));
    EXPECT_EQ(ReadText(kEngine, u"ProgramExe").ToUtf8(), "bin\\fbserver.exe");
    EXPECT_EQ(ReadText(kEngine, u"ProgramTitle").ToUtf8(), "Firebird SQL Server - BRENVO Edition");
    EXPECT_EQ(ReadText(kEngine, u"SilentMode").ToUtf8(), "A");
    EXPECT_EQ(ReadText(kEngine, u"Version").ToUtf8(), "1.0.0.0");
    EXPECT_EQ(ReadText(kEngine, u"ProgramPath").ToUtf8(), guard.InstallFolder().ToUtf8());
    EXPECT_EQ(ReadText(kDatabase, u"DefaultInstance").ToUtf8(), guard.InstanceFolder().ToUtf8());
    EXPECT_NE(guard.Count("Restored: \"SilentMode\" to \"A\""), 0);
    // The build has no older engine's instance: the report says that the
    // value names no folder.
    ASSERT_FALSE(std::filesystem::exists(guard.InstanceFolder().ToUtf8()));
    EXPECT_EQ(guard.Count("Restored: \"DefaultInstance\" to \"" + guard.InstanceFolder().ToUtf8() +
                          "\" (the value only: no such folder here, the older engine's instance is not installed "
                          "on this machine)"),
              1)
        << ::testing::PrintToString(guard.Lines());

    // Deleted twice while running: restored twice, one report per value each time.
    for (int round = 2; round <= 3; ++round)
    {
        DeleteFirebirdKey();
        for (const char* name : kValues)
            ASSERT_TRUE(guard.WaitCount(Restored(name), round)) << name << " round " << round << ::testing::PrintToString(guard.Lines());
        EXPECT_EQ(ReadText(kEngine, u"SilentMode").ToUtf8(), "A");
    }
    // A later change is seen after the guard's own writes have settled, so
    // the counts are final: no value was written twice in a round.
    SetText(kEngine, u"SilentMode", u"a");
    ASSERT_TRUE(guard.WaitCount(Restored("SilentMode"), 4));
    EXPECT_EQ(ReadText(kEngine, u"SilentMode").ToUtf8(), "A") << "compared exactly";
    for (const char* name : {"ProgramExe", "ProgramPath", "ProgramTitle", "Version"})
        EXPECT_EQ(guard.Count(Restored(name)), 3) << name;

    // The same text in capitals is kept where the comparison ignores case.
    const std::string upper = "BIN\\FBSERVER.EXE";
    SetText(kEngine, u"ProgramExe", u"BIN\\FBSERVER.EXE");
    SetText(kDatabase, u"DefaultInstance", u"/elsewhere/");
    ASSERT_TRUE(guard.WaitCount(Restored("DefaultInstance"), 2));
    EXPECT_EQ(ReadText(kEngine, u"ProgramExe").ToUtf8(), upper);
    EXPECT_EQ(guard.Count(Restored("ProgramExe")), 3);
    EXPECT_EQ(guard.Count("FATAL"), 0);

    const auto start = std::chrono::steady_clock::now();
    guard.StopGuard();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(guard.IsGuardRunning());
    ASSERT_FALSE(guard.Lines().empty());
    EXPECT_EQ(guard.Lines().back(), "RegistrySafeGuard: did poll 0 times per second. Highest delay: 0 ms");
}

// In a child process: the parent's state root, as user nobody.
void ActAsNobodyOnParentsRoot()
{
    const char* root = std::getenv("TELU_GUARD_CHILD_ROOT");
    ASSERT_TRUE(root);
    telu::test::UseParentsStateRoot(root);
    ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
}

// Runs as another user in a child process: the registry may be read, not
// written. One FATAL report, then quiet retries that cost next to no CPU.
TEST(RegistryGuardChild, DISABLED_UnwritableStore)
{
    ActAsNobodyOnParentsRoot();
    if (::testing::Test::HasFatalFailure())
        return;
    RecordingGuard guard;
    guard.SetRetryInterval(std::chrono::milliseconds(200));
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ASSERT_TRUE(guard.StartGuard());
    ASSERT_TRUE(guard.WaitCount("FATAL could not restore: \"SilentMode\" to \"A\" Error: 5", 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    const int64_t cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
    EXPECT_LT(cpu, 500000) << "CPU over 5 s in microseconds";
    std::cout << "guard CPU over 5 s: " << cpu << " us\n";
    EXPECT_EQ(guard.Count("FATAL"), 1);
    EXPECT_EQ(guard.Count("Restored"), 0);
    const auto start = std::chrono::steady_clock::now();
    guard.StopGuard();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(guard.Lines().back(), "RegistrySafeGuard: did poll 0 times per second. Highest delay: 0 ms");
}

// Runs as another user: the guarded keys are missing and cannot be made.
TEST(RegistryGuardChild, DISABLED_KeysThatCannotBeOpened)
{
    ActAsNobodyOnParentsRoot();
    if (::testing::Test::HasFatalFailure())
        return;
    RecordingGuard guard;
    ASSERT_TRUE(guard.StartGuard());
    ASSERT_TRUE(guard.WaitCount("RegistrySafeGuard: did poll", 1)) << "the guard ends by itself";
    EXPECT_EQ(guard.Count("FATAL could not open or create: \"SOFTWARE\\Brenvo\\Firebird\" Error: 5"), 1);
    EXPECT_EQ(guard.Count("RegistrySafeGuard: could not open \"SOFTWARE\\Brenvo\\Firebird\" Error: 2"), 1);
    guard.StopGuard();
}

namespace {

// Lets another user read the state root's registry, not write it.
void OpenRegistryForReading()
{
    const std::string root = platform::StateRoot();
    for (std::string dir = root; dir.size() > 1; dir = std::filesystem::path(dir).parent_path().string())
    {
        if (dir == "/tmp" || dir == std::filesystem::temp_directory_path().string())
            break;
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(::chmod((root + "/registry").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(platform::RegistryHivePath(RegRoot::LocalMachine, CWideString()).c_str(), 0644), 0);
}

}  // namespace

TEST_F(RegistryGuard, KeysThatCannotBeOpenedAreReportedAndEndTheGuard)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    OpenRegistryForReading();
    const pid_t pid = telu::test::SpawnTestChild("RegistryGuardChild.DISABLED_KeysThatCannotBeOpened",
                                                 {"TELU_GUARD_CHILD_ROOT=" + platform::StateRoot()});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(telu::test::WaitTestChild(pid), 0);
}

TEST_F(RegistryGuard, UnwritableStoreGivesOneFatalReportAndNoBusyLoop)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Every value right but one.
    CWideString install, instance;
    telu::CRegistrySafeGuard::ExpectedFolders(platform::ProgramHostPath(), install, instance);
    SetText(kEngine, u"ProgramExe", u"bin\\fbserver.exe");
    SetText(kEngine, u"ProgramPath", install);
    SetText(kEngine, u"ProgramTitle", u"Firebird SQL Server - BRENVO Edition");
    SetText(kEngine, u"Version", u"1.0.0.0");
    SetText(kEngine, u"SilentMode", u"a");
    SetText(kDatabase, u"DefaultInstance", instance);
    OpenRegistryForReading();
    const pid_t pid = telu::test::SpawnTestChild("RegistryGuardChild.DISABLED_UnwritableStore",
                                                 {"TELU_GUARD_CHILD_ROOT=" + platform::StateRoot()});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(telu::test::WaitTestChild(pid), 0);
    EXPECT_EQ(ReadText(kEngine, u"SilentMode").ToUtf8(), "a") << "nothing could be written";
}

TEST_F(RegistryGuard, CompanyKeyDeletedBeforeTheGuardOpensItsKeysIsMadeAgainAndStaysGuarded)
{
    // Deleted on the guard's own thread at its first restore's last report,
    // that is before it opens the keys it watches.
    RecordingGuard guard;
    bool deleted = false;
    guard.afterReport = [&deleted](const std::string& line) {
        if (deleted || line.find(Restored("DefaultInstance")) == std::string::npos)
            return;
        deleted = true;
        RegKey software;
        if (RegKey::Open(RegRoot::LocalMachine, u"SOFTWARE", platform::KEY_ALL_ACCESS, software) == 0)
            software.DeleteTree(u"Brenvo");
    };
    ASSERT_TRUE(guard.StartGuard());
    ASSERT_TRUE(guard.WaitCount(Restored("DefaultInstance"), 2)) << ::testing::PrintToString(guard.Lines());
    ASSERT_TRUE(guard.WaitCount(Restored("ProgramExe"), 2));
    EXPECT_EQ(ReadText(kEngine, u"ProgramExe").ToUtf8(), "bin\\fbserver.exe");
    // Still watching.
    DeleteFirebirdKey();
    EXPECT_TRUE(guard.WaitCount(Restored("ProgramExe"), 3)) << ::testing::PrintToString(guard.Lines());
    guard.StopGuard();
    EXPECT_EQ(guard.Count("could not open"), 0) << ::testing::PrintToString(guard.Lines());
}

TEST_F(RegistryGuard, CompanyKeyDeletedWhileRunningIsMadeAgain)
{
    RegKey software;
    ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, u"SOFTWARE", platform::KEY_ALL_ACCESS, software), 0u);
    RecordingGuard guard;
    ASSERT_TRUE(guard.StartGuard());
    ASSERT_TRUE(guard.WaitCount(Restored("DefaultInstance"), 1));
    software.DeleteTree(u"Brenvo");
    ASSERT_TRUE(guard.WaitCount(Restored("ProgramExe"), 2));
    guard.StopGuard();
    EXPECT_EQ(guard.Lines().back(), "RegistrySafeGuard: did poll 0 times per second. Highest delay: 0 ms");
}

namespace {

std::string SwapCase(std::string text)
{
    for (char& c : text)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

// Each guarded value with its comparison: a value in other letter case is
// kept where the case is ignored and written back where it is compared
// exactly; another text is always written back. The guard's first pass is
// run alone (start, then stop), so each case is decided by exactly one pass.
TEST_F(RegistryGuard, EachValueHasItsComparisonRule)
{
    CWideString install, instance;
    telu::CRegistrySafeGuard::ExpectedFolders(platform::ProgramHostPath(), install, instance);
    struct Rule
    {
        const char16_t* key;
        const char16_t* name;
        std::string expected;
        bool exact;
    };
    const Rule rules[] = {
        {kEngine, u"ProgramExe", "bin\\fbserver.exe", false},
        {kEngine, u"ProgramPath", install.ToUtf8(), false},
        {kEngine, u"ProgramTitle", "Firebird SQL Server - BRENVO Edition", true},
        {kEngine, u"SilentMode", "A", true},
        // Digits only: its exact comparison shows only with another text.
        {kEngine, u"Version", "1.0.0.0", true},
        {kDatabase, u"DefaultInstance", instance.ToUtf8(), false},
    };
    for (const Rule& rule : rules)
    {
        const std::string name = CWideString(rule.name).ToUtf8();
        const std::string variants[] = {SwapCase(rule.expected), "x" + rule.expected};
        for (const std::string& variant : variants)
        {
            if (variant == rule.expected)
                continue;
            for (const Rule& other : rules)
                SetText(other.key, other.name, CWideString::FromUtf8(other.expected));
            SetText(rule.key, rule.name, CWideString::FromUtf8(variant));
            RecordingGuard guard;
            ASSERT_TRUE(guard.StartGuard());
            guard.StopGuard();
            ASSERT_TRUE(guard.WaitCount("RegistrySafeGuard: did poll", 1)) << "the first pass ran";
            const bool restored = rule.exact || variant != SwapCase(rule.expected);
            EXPECT_EQ(ReadText(rule.key, rule.name).ToUtf8(), restored ? rule.expected : variant)
                << name << " set to " << variant;
            EXPECT_EQ(guard.Count("Restored: "), restored ? 1 : 0)
                << name << " set to " << variant << ::testing::PrintToString(guard.Lines());
            EXPECT_EQ(guard.Count(Restored(name)), restored ? 1 : 0) << name << " set to " << variant;
        }
    }
}

// A stop that times out leaves the thread to end on its own: from then on
// nothing of it reaches the guard, which its owner may destroy at once.
TEST_F(RegistryGuard, GuardDestroyedAfterAStopThatTimedOutGetsNoReport)
{
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    auto guard = std::make_unique<RecordingGuard>();
    guard->SetStopLimit(std::chrono::milliseconds(20));
    // Each report takes long enough that the stop cannot wait for the thread.
    guard->afterReport = [stopped, late](const std::string&) {
        if (*stopped)
            ++*late;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    ASSERT_TRUE(guard->StartGuard());
    ASSERT_TRUE(guard->WaitCount("Restored: ", 1));
    guard->StopGuard();
    EXPECT_FALSE(guard->IsGuardRunning());
    *stopped = true;
    guard.reset();
    EXPECT_TRUE(NoLeftGuardThread()) << "the left thread ends by itself";
    EXPECT_EQ(*late, 0) << "reports reached the guard after its stop";
}
