#include "platform/Processes.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// The service manager tells a live service from a dead one by this start
// time; a process that has ended but is not yet reaped must count as dead.
TEST(Processes, StartTimeIsKnownOnlyWhileTheProcessRuns) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  platform::ProcessEntry entry;
  ASSERT_TRUE(platform::ReadProcessEntry(self, entry));
  EXPECT_NE(entry.startTime, 0u);
  EXPECT_EQ(platform::LiveProcessStartTime(self), entry.startTime);
  const std::vector<uint32_t> ids = platform::ProcessIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // Waits for the end but leaves the child a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(platform::LiveProcessStartTime(static_cast<uint32_t>(child)), 0u);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(platform::LiveProcessStartTime(static_cast<uint32_t>(child)), 0u);
}
