// A login's waits share one bound on the thread that logs in: the other
// threads of the process (the service's watcher, its other logins) keep
// their own bound for each wait, and a login that ended leaves nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/CommandBound.h"
#include "tests/support/CommandBoundScope.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kOwn{60000};

TEST(SharedWaitBound, OnlyTheLoggingInThreadsWaitsShareTheBoundAndOnlyWhileItLogsIn)
{
    constexpr milliseconds kBound{400};
    platform::SetWaitBound(kBound);
    const std::shared_ptr<void> unbound(nullptr, [](void*) { platform::SetWaitBound(milliseconds(0)); });
    ASSERT_FALSE(platform::CommandWaitsBounded()) << "this process runs a typed command's bound";
    EXPECT_EQ(platform::CommandWaitLeft(kOwn), kOwn);
    {
        platform::SharedWaitBound login;
        // A walk before the first wait starts no clock.
        EXPECT_EQ(platform::CommandTimeLeft(kOwn), kOwn);
        EXPECT_LE(platform::CommandWaitLeft(kOwn), kBound);
        {
            // A nested scope (a login inside a login) keeps the outer clock.
            platform::SharedWaitBound nested;
            std::this_thread::sleep_for(kBound + milliseconds(100));
            EXPECT_EQ(platform::CommandWaitLeft(kOwn), milliseconds(0));
            EXPECT_EQ(platform::CommandTimeLeft(kOwn), milliseconds(0));
        }
        EXPECT_EQ(platform::CommandWaitLeft(kOwn), milliseconds(0));
        milliseconds other{0};
        std::thread([&] { other = platform::CommandWaitLeft(kOwn); }).join();
        EXPECT_EQ(other, kOwn) << "another thread's wait was cut by this thread's login";
    }
    EXPECT_EQ(platform::CommandWaitLeft(kOwn), kOwn);
    EXPECT_EQ(platform::CommandTimeLeft(kOwn), kOwn);
    // A new login starts a clock of its own.
    platform::SharedWaitBound again;
    EXPECT_GT(platform::CommandWaitLeft(kOwn), milliseconds(0));
}

// Work that waits on nothing may go on past the bound by what it is given,
// counted once from the bound's end; a wait for a killed process gets what
// is left of the bound, yet a moment at least.
TEST(CommandBound, WorkPastTheBoundSharesItsGraceAndAKilledProcessGetsAMoment)
{
    constexpr milliseconds kBound{200};
    constexpr milliseconds kPast{60000};
    EXPECT_EQ(platform::KilledProcessWait(kOwn), kOwn) << "outside a command";
    const telu::test::CommandBoundScope command(kBound);
    const auto begun = std::chrono::steady_clock::now();
    platform::CommandWaitLeft(kOwn);
    std::this_thread::sleep_until(begun + kBound + milliseconds(100));
    EXPECT_EQ(platform::CommandTimeLeft(kOwn), milliseconds(0));
    const milliseconds grace = platform::CommandTimeLeft(kOwn, kPast);
    EXPECT_GT(grace, milliseconds(0));
    EXPECT_LE(grace, kPast - milliseconds(100));
    EXPECT_EQ(platform::CommandWaitLeft(kOwn), milliseconds(0));
    EXPECT_EQ(platform::KilledProcessWait(kOwn), milliseconds(200));
    EXPECT_EQ(platform::KilledProcessWait(milliseconds(50)), milliseconds(50));
}

}  // namespace
