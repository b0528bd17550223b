#include "system/Process.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace
{
// How a child helper treats the close signals.
enum class Behaviour
{
    ExitsOnTerm,   // handles SIGTERM by ending; SIGHUP would end it with 42
    IgnoresAll,    // handles SIGTERM and does nothing; ignores SIGHUP and SIGINT
    NoHandler,     // default dispositions
};

volatile sig_atomic_t g_terminate = 0;
void OnTerm(int) { g_terminate = 1; }
void OnHup(int) { _exit(42); }
void Nothing(int) {}

// A forked copy of this program that behaves as told until it is ended; the
// test reaps it at the end of its scope at the latest.
class Child
{
public:
    explicit Child(Behaviour behaviour)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            struct sigaction sa{};
            sigemptyset(&sa.sa_mask);
            switch (behaviour)
            {
            case Behaviour::ExitsOnTerm:
                sa.sa_handler = OnTerm;
                sigaction(SIGTERM, &sa, nullptr);
                sa.sa_handler = OnHup;
                sigaction(SIGHUP, &sa, nullptr);
                break;
            case Behaviour::IgnoresAll:
                sa.sa_handler = Nothing;
                sigaction(SIGTERM, &sa, nullptr);
                signal(SIGHUP, SIG_IGN);
                signal(SIGINT, SIG_IGN);
                break;
            case Behaviour::NoHandler:
                signal(SIGTERM, SIG_DFL);
                signal(SIGHUP, SIG_DFL);
                signal(SIGINT, SIG_DFL);
                break;
            }
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(99);
            close(ready[1]);
            while (!g_terminate)
                pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        if (read(ready[0], &c, 1) != 1)
            m_pid = -1;
        close(ready[0]);
    }
    ~Child()
    {
        if (m_pid > 0 && !m_reaped)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // The wait status once the child has ended.
    int Reap()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reaped = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

using Clock = std::chrono::steady_clock;

TEST(CQzProcessClose, ChildThatHandlesCloseEndsAfterOneWait)
{
    Child child(Behaviour::ExitsOnTerm);
    ASSERT_GT(child.Pid(), 0);
    CQzProcess process(static_cast<uint32_t>(child.Pid()));
    EXPECT_NE(process.FindMainWindow(), 0u);
    EXPECT_TRUE(process.CloseGracefully(30000));
    const int status = child.Reap();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal it did not handle";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an end-of-session signal was sent after the close";
}

TEST(CQzProcessClose, ChildThatIgnoresEverythingIsKilledAfterTheGraceTime)
{
    Child child(Behaviour::IgnoresAll);
    ASSERT_GT(child.Pid(), 0);
    CQzProcess process(static_cast<uint32_t>(child.Pid()));
    const uint32_t grace = 600;
    const auto start = Clock::now();
    EXPECT_TRUE(process.CloseOrTerminate(grace, 3));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(30 * (grace / 30)));
    const int status = child.Reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(CQzProcessClose, ChildWithoutHandlerIsRefusedAtOnceThenKilled)
{
    Child child(Behaviour::NoHandler);
    ASSERT_GT(child.Pid(), 0);
    CQzProcess process(static_cast<uint32_t>(child.Pid()));
    EXPECT_EQ(process.FindMainWindow(), 0u);
    const auto start = Clock::now();
    EXPECT_FALSE(process.CloseGracefully(60000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "no wait without a window";
    EXPECT_TRUE(process.CloseOrTerminate(60000, 3));
    const int status = child.Reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(CQzProcessClose, NeverSignalsItselfOrInit)
{
    CQzProcess self(static_cast<uint32_t>(getpid()));
    EXPECT_FALSE(self.Terminate(3));
    EXPECT_FALSE(self.CloseOrTerminate(30, 3));
    CQzProcess init(1);
    EXPECT_FALSE(init.Terminate(3));
}

TEST(CQzProcessClose, SnapshotEntryOfAnEndedProcessIsNotSignalled)
{
    // The entry pins the process by its start time; a later process with the
    // same id must not be hit. An entry whose start time no longer matches
    // stands for that case.
    Child child(Behaviour::NoHandler);
    ASSERT_GT(child.Pid(), 0);
    PROCESSENTRY32W entry;
    ASSERT_TRUE(QzReadProcessEntry(static_cast<uint32_t>(child.Pid()), entry));
    entry.startTime += 1;
    CQzProcess stale(entry);
    EXPECT_FALSE(stale.Terminate(3));
    EXPECT_EQ(kill(child.Pid(), 0), 0) << "the child is still alive";
}

TEST(CQzProcessInfo, ParentAndEntries)
{
    CQzProcess self(static_cast<uint32_t>(getpid()));
    CQzProcess parent;
    ASSERT_TRUE(self.GetParent(parent));
    EXPECT_EQ(parent.GetProcessId(), static_cast<uint32_t>(getppid()));
    EXPECT_FALSE(parent.IsEntryFilled());
    EXPECT_TRUE(self.IsEntryFilled());

    CWideString windowsExe;
    ASSERT_EQ(platform::HostToWindowsPath(platform::SelfExePath(), windowsExe), 0u);
    EXPECT_EQ(CWideString(self.GetEntry().szExePath), windowsExe);
    EXPECT_EQ(CWideString(self.GetEntry().szExeFile), QzOSAL::QzPath(windowsExe).GetNameExt());

    // An id that no longer exists.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    CQzProcess ended(static_cast<uint32_t>(gone));
    EXPECT_FALSE(ended.GetParent(parent));
}

TEST(CQzProcessIteratorWalk, NeverReturnsTheCallingProcess)
{
    Child a(Behaviour::NoHandler);
    Child b(Behaviour::NoHandler);
    std::set<uint32_t> seen;
    CQzProcessIterator all;
    CQzProcess p;
    for (; all.GetCurrent(p); all.Next())
        seen.insert(p.GetProcessId());
    EXPECT_EQ(seen.count(static_cast<uint32_t>(getpid())), 0u);
    EXPECT_EQ(seen.count(static_cast<uint32_t>(a.Pid())), 1u);
    EXPECT_EQ(seen.count(1u), 1u);

    // The children run this very program; matching by its path finds them
    // (in any case of the path) but not the caller.
    CWideString windowsExe;
    ASSERT_EQ(platform::HostToWindowsPath(platform::SelfExePath(), windowsExe), 0u);
    windowsExe.MakeUpper();
    std::set<uint32_t> matched;
    for (CQzProcessIteratorByModulePath byPath{QzOSAL::QzPath(windowsExe)}; byPath.GetCurrent(p); byPath.Next())
        matched.insert(p.GetProcessId());
    EXPECT_EQ(matched.count(static_cast<uint32_t>(getpid())), 0u);
    EXPECT_EQ(matched.count(static_cast<uint32_t>(a.Pid())), 1u);
    EXPECT_EQ(matched.count(static_cast<uint32_t>(b.Pid())), 1u);
    EXPECT_EQ(matched.count(1u), 0u);

    // A bare file name matches nothing: it may be any program's.
    CQzProcessIteratorByModulePath byName{QzOSAL::QzPath(QzOSAL::QzPath(windowsExe).GetNameExt())};
    EXPECT_FALSE(byName.GetCurrent(p));
}

// A walk with a bound reads no process once the bound has passed, however
// many there are, and counts every one it left unread; one with time reads
// them all.
TEST(CQzProcessIteratorWalk, AWalkWithABoundLeavesWhatItHadNoTimeForUnread)
{
    Child a(Behaviour::NoHandler);
    CWideString windowsExe;
    ASSERT_EQ(platform::HostToWindowsPath(platform::SelfExePath(), windowsExe), 0u);
    CQzProcess p;
    CQzProcessIteratorByModulePath passed{QzOSAL::QzPath(windowsExe), std::chrono::steady_clock::now()};
    EXPECT_FALSE(passed.GetCurrent(p));
    // The calling process and pid 1 at least.
    EXPECT_GE(passed.Unread(), 2u);
    std::set<uint32_t> matched;
    CQzProcessIteratorByModulePath timed{QzOSAL::QzPath(windowsExe),
                                         std::chrono::steady_clock::now() + std::chrono::minutes(10)};
    for (; timed.GetCurrent(p); timed.Next())
        matched.insert(p.GetProcessId());
    EXPECT_EQ(timed.Unread(), 0u);
    EXPECT_EQ(matched.count(static_cast<uint32_t>(a.Pid())), 1u);
}
} // namespace
