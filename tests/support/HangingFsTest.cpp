// The hanging file system answers as a plain read-only one until it is
// stalled; then a call that reaches it waits, is counted as held, and ends
// when it is resumed or torn down. Tests that lean on it only show what they
// claim if these hold.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tests/support/HangingFs.h"

namespace telu::test {
namespace {

class HangingFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = HangingFs::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/hangingfs.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    if (!m_dir.empty()) {
      ::rmdir((m_dir + "/mnt").c_str());
      ::rmdir(m_dir.c_str());
    }
  }
  std::string m_dir;
};

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Entries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST_F(HangingFsTest, AnswersAsAReadOnlyFileSystem) {
  HangingFs fs(m_dir + "/mnt");
  fs.AddFile("music/a.mp3", "abc");
  fs.AddFolder("empty");
  struct stat st {};
  ASSERT_EQ(::stat((fs.Path() + "/music/a.mp3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(Entries(fs.Path()), 2);
  EXPECT_EQ(Entries(fs.Path() + "/empty"), 0);
  const int fd = ::open((fs.Path() + "/music/a.mp3").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "abc");
  ::close(fd);
  EXPECT_LT(::open((fs.Path() + "/new.mp3").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  // A file added while mounted shows at once: nothing is cached.
  fs.AddFile("late.mp3");
  EXPECT_EQ(::access((fs.Path() + "/late.mp3").c_str(), F_OK), 0);
}

TEST_F(HangingFsTest, AStalledCallWaitsUntilResumed) {
  HangingFs fs(m_dir + "/mnt");
  fs.AddFile("a.mp3", "x");
  fs.Stall();
  auto look = std::async(std::launch::async, [&] {
    struct stat st {};
    return ::stat((fs.Path() + "/a.mp3").c_str(), &st);
  });
  ASSERT_TRUE(WaitFor([&] { return fs.Waiting() > 0; }));
  EXPECT_EQ(look.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fs.Resume();
  EXPECT_EQ(look.get(), 0);
  EXPECT_EQ(fs.Waiting(), 0u);
}

TEST_F(HangingFsTest, TearingDownEndsAHeldCallAndAHolder) {
  std::future<int> look;
  {
    HangingFs fs(m_dir + "/mnt");
    fs.AddFile("a.mp3", "x");
    const pid_t holder = fs.HoldOpen("a.mp3");
    EXPECT_GT(holder, 0);
    fs.Stall();
    look = std::async(std::launch::async, [&fs] { return Entries(fs.Path()); });
    ASSERT_TRUE(WaitFor([&] { return fs.Waiting() > 0; }));
  }
  EXPECT_EQ(look.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(look.get(), -1);
}

}  // namespace
}  // namespace telu::test
