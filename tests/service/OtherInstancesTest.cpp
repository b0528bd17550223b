// -unregister and -shutdowntelu end the other instances of their program in
// their own state root, and name in one line each a process they left
// running because its state root cannot be read: never a process of another
// root, nor one that ended after the process list was taken.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Processes.h"
#include "platform/StateRoot.h"
#include "tests/service/ProgramSupport.h"
#include "tests/support/HangingFs.h"

namespace {

using telu::test::RunProgram;
using telutest::Background;

// The pid a started helper gave with its "ready" line (0 for none), waited for.
int Ready(const Background& helper)
{
    std::string said;
    telu::test::WaitFor(
        [&] {
            said = helper.Output();
            return said.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10));
    if (said.rfind("ready", 0) != 0)
        return -1;
    return said.size() > 6 ? std::atoi(said.c_str() + 6) : 0;
}

TEST(OtherInstances, OnlyARunningProcessWhoseRootCannotBeReadIsSaidLeftRunning)
{
    const std::string folder = telu::test::MakeTempFolder("instances");
    const std::string thisRoot = platform::StateRoot();
    // The program serving another state root: a machine of its own.
    Background elsewhere;
    ::setenv("TELU_ROOT", (folder + "/other-root").c_str(), 1);
    const bool startedElsewhere = elsewhere.Start({OTHER_INSTANCES, "wait"}, folder + "/elsewhere");
    ::setenv("TELU_ROOT", thisRoot.c_str(), 1);
    ASSERT_TRUE(startedElsewhere);
    // One whose environment is empty: its root cannot be read, and it runs on.
    Background unreadable;
    ASSERT_TRUE(unreadable.Start({OTHER_INSTANCES, "wait", "--bare"}, folder + "/unreadable"));
    // One of this root whose end takes its own child (environment empty too)
    // with it: the child was listed, and is gone when it is looked at.
    Background parent;
    ASSERT_TRUE(parent.Start({OTHER_INSTANCES, "parent"}, folder + "/parent"));
    ASSERT_EQ(Ready(elsewhere), 0) << elsewhere.Output();
    ASSERT_EQ(Ready(unreadable), 0) << unreadable.Output();
    const int child = Ready(parent);
    ASSERT_GT(child, 0) << parent.Output();
    // Held by its pidfd: should the test stop before its parent ends it, it
    // goes with the test.
    struct EndAtLast
    {
        platform::ProcessHandle handle;
        ~EndAtLast()
        {
            if (handle.IsValid() && !handle.HasExited())
                handle.SendSignal(SIGKILL);
        }
    } childHandle{platform::ProcessHandle::Open(static_cast<uint32_t>(child))};
    // The list is walked in the order of the ids: the child after its parent.
    ASSERT_GT(child, parent.pid) << "the ids wrapped around";

    const std::string log = platform::EventLogPath(u"Telu");
    const size_t logged = telutest::ReadWhole(log).size();
    const telu::test::ProgramResult ended = RunProgram({OTHER_INSTANCES, "end"});
    EXPECT_EQ(ended.exitCode, 0) << ended.output;
    const std::string all = telutest::ReadWhole(log);
    const std::string lines = all.size() > logged ? all.substr(logged) : std::string();

    const size_t unreadableLine = lines.find("process " + std::to_string(unreadable.pid) + " (account ");
    EXPECT_NE(unreadableLine, std::string::npos) << lines;
    EXPECT_NE(lines.find(") is left running: its state root cannot be read", unreadableLine), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("process " + std::to_string(child) + " "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("process " + std::to_string(elsewhere.pid) + " "), std::string::npos) << lines;
    size_t said = 0;
    for (size_t at = lines.find("left running"); at != std::string::npos; at = lines.find("left running", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << lines;

    EXPECT_NE(parent.WaitExit(std::chrono::seconds(10)), -1) << "this root's instance was not ended";
    EXPECT_NE(::kill(child, 0), 0) << "the child outlived its parent";
    EXPECT_EQ(elsewhere.WaitExit(std::chrono::milliseconds(0)), -1) << "the other root's instance was ended";
    EXPECT_EQ(unreadable.WaitExit(std::chrono::milliseconds(0)), -1) << "an instance of an unknown root was ended";
}

// Many processes of the program whose roots cannot be read, each read
// again for a second: inside a typed command they are read within its bound
// (and the second past it the walks of /proc have), the rest left running
// and counted in one line.
TEST(OtherInstances, ReadingManyUnreadableRootsEndsWithinTheCommandsBound)
{
    const std::string folder = telu::test::MakeTempFolder("manyinstances");
    constexpr int kCount = 16;
    std::vector<std::unique_ptr<Background>> unreadable;
    for (int i = 0; i < kCount; ++i)
    {
        unreadable.push_back(std::make_unique<Background>());
        ASSERT_TRUE(unreadable.back()->Start({OTHER_INSTANCES, "wait", "--bare"},
                                             folder + "/unreadable" + std::to_string(i)));
    }
    for (const auto& one : unreadable)
        ASSERT_EQ(Ready(*one), 0) << one->Output();

    const std::string log = platform::EventLogPath(u"Telu");
    const size_t logged = telutest::ReadWhole(log).size();
    const auto begun = std::chrono::steady_clock::now();
    const telu::test::ProgramResult ended =
        RunProgram({OTHER_INSTANCES, "end", "--bounded"}, {}, {"TELU_KEEPER_WAIT_MS=1000"});
    const auto took = std::chrono::steady_clock::now() - begun;
    // Read in full they take 16 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    const std::string all = telutest::ReadWhole(log);
    const std::string lines = all.size() > logged ? all.substr(logged) : std::string();
    size_t named = 0;
    for (size_t at = lines.find("is left running: its state root cannot be read"); at != std::string::npos;
         at = lines.find("is left running: its state root cannot be read", at + 1))
        ++named;
    // Each is named, or counted among those left unread.
    int unread = 0;
    const size_t count = lines.find(" processes of this program are left running: the command's wait ran out before "
                                    "their state roots were read");
    if (count != std::string::npos)
    {
        size_t digits = count;
        while (digits > 0 && lines[digits - 1] >= '0' && lines[digits - 1] <= '9')
            --digits;
        unread = std::atoi(lines.c_str() + digits);
        EXPECT_GT(unread, 0) << lines;
    }
    EXPECT_EQ(static_cast<int>(named) + unread, kCount) << lines;
    EXPECT_EQ(ended.exitCode, unread == 0 ? 0 : 1) << ended.output;
    for (const auto& one : unreadable)
        EXPECT_EQ(one->WaitExit(std::chrono::milliseconds(0)), -1) << "an instance of an unknown root was ended";
}

// An instance held in the kernel with its memory map locked (its read of a
// mapping on a file system that stopped answering): its environment cannot
// be read while it is held, and the command gives that read up at its bound
// (and the second past it), counts the instance as left unread, and ends.
TEST(OtherInstances, AnInstanceHeldInTheKernelIsLeftUnreadWithinTheCommandsBound)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string folder = telu::test::MakeTempFolder("heldinstance");
    telu::test::HangingFs fs(folder + "/mount");
    const std::shared_ptr<void> resume(nullptr, [&](void*) { fs.Resume(); });
    fs.AddFile("mapped", std::string(4096, 'x'));
    Background held;
    ASSERT_TRUE(held.Start({OTHER_INSTANCES, "held", "--file=" + fs.Path() + "/mapped"}, folder + "/held"));
    const std::shared_ptr<void> kill(nullptr, [&](void*) {
        ::kill(held.pid, SIGKILL);
        held.WaitExit(std::chrono::seconds(30));
    });
    ASSERT_EQ(Ready(held), 0) << held.Output();
    fs.Stall();
    ASSERT_EQ(::kill(held.pid, SIGUSR1), 0);
    // Held once a read of its environment no longer ends: a look that does
    // not end within a moment is left waiting for the file system's answer.
    const std::string environment = "/proc/" + std::to_string(held.pid) + "/environ";
    ASSERT_TRUE(telu::test::WaitFor(
        [&] {
            const auto ended = std::make_shared<std::atomic<bool>>(false);
            std::thread([environment, ended] {
                telutest::ReadWhole(environment);
                *ended = true;
            }).detach();
            return !telu::test::WaitFor([&] { return ended->load(); }, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(60)))
        << "the instance is never held";

    const std::string log = platform::EventLogPath(u"Telu");
    const size_t logged = telutest::ReadWhole(log).size();
    // On a thread of the test's, which the file system's answer ends in any
    // case: a command that waited for it fails the test instead of hanging it.
    telu::test::ProgramResult ended;
    std::chrono::steady_clock::duration took{};
    std::atomic<bool> done{false};
    std::thread command([&] {
        const auto begun = std::chrono::steady_clock::now();
        ended = RunProgram({OTHER_INSTANCES, "end", "--bounded"}, {}, {"TELU_KEEPER_WAIT_MS=10000"});
        took = std::chrono::steady_clock::now() - begun;
        done = true;
    });
    telu::test::WaitFor([&] { return done.load(); }, std::chrono::seconds(60));
    fs.Resume();
    command.join();
    // A bound of 10 s and a second past it. The bound is room for the walk
    // of the machine's processes to reach the held one: at 1 s a loaded
    // machine's walk under the sanitizers ran out before it got there, and
    // the test saw the line of a walk cut short instead.
    EXPECT_LT(took, std::chrono::seconds(45));
    const std::string all = telutest::ReadWhole(log);
    const std::string lines = all.size() > logged ? all.substr(logged) : std::string();
    EXPECT_NE(lines.find("processes of this program are left running: the command's wait ran out before their "
                         "state roots were read"),
              std::string::npos)
        << lines;
    EXPECT_EQ(ended.exitCode, 1) << ended.output;
}

}  // namespace
