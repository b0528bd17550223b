#include "platform/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/StateRoot.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/HangingFs.h"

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

namespace {

// A process held in the kernel with its memory map locked: it reads its own
// mapping of a file (--held-file=) through /proc/self/mem, which keeps the
// map locked for the whole read, and once its input ends the file system
// is expected to stall; a second thread then asks to change the map and
// waits, and every later reader of its memory queues behind it.
const bool g_heldMemoryMap = platform_test::RegisterHelper("held-memory-map", [](const auto& args) {
  const int fd = ::open(platform_test::HelperOption(args, "--held-file=").c_str(), O_RDONLY | O_CLOEXEC);
  void* const map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (map == MAP_FAILED || memory < 0) {
    platform_test::HelperSay("cannot map");
    return 1;
  }
  platform_test::HelperSay("mapped");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::thread([] {
    for (;;) {
      void* other = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (other != MAP_FAILED) ::munmap(other, 4096);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
  (void)!::pread(memory, &c, 1, static_cast<off_t>(reinterpret_cast<uintptr_t>(map)));
  return 0;
});

}  // namespace

// A walk reads another process's environment through its one reader: a
// read the kernel holds (the process is held with its memory map locked,
// here on a file system that stopped answering) is given up at the walk's
// bound, and the walk's later reads answer nothing at once.
TEST(Processes, AWalksReadOfAProcessHeldInTheKernelEndsAtItsBound) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  char name[] = "/tmp/heldmap.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  telu::test::HangingFs fs(folder + "/mount");
  const std::shared_ptr<void> resume(nullptr, [&](void*) { fs.Resume(); });
  fs.AddFile("mapped", std::string(4096, 'x'));
  platform_test::HelperChild held("held-memory-map", {"--held-file=" + fs.Path() + "/mapped"});
  ASSERT_EQ(held.ReadLine(), "mapped");
  const uint32_t pid = static_cast<uint32_t>(held.Pid());
  {
    platform::ProcReader before;
    EXPECT_TRUE(platform::StateRootOfProcess(pid, before, platform_test::kHangBound)) << "read while not held";
  }
  fs.Stall();
  held.CloseInput();
  // Held once a read of its environment no longer ends: a look that does
  // not end within a moment is left waiting for the file system's answer.
  const std::string environment = "/proc/" + std::to_string(pid) + "/environ";
  ASSERT_TRUE(platform_test::WaitUntil([&] {
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([environment, ended] {
      std::ifstream in(environment, std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      *ended = true;
    }).detach();
    return !platform_test::WaitUntil([&] { return ended->load(); }, std::chrono::milliseconds(200));
  })) << "the process is never held";

  // On a thread of the test's, which the file system's answer ends in any
  // case: a read that waited for it fails the test instead of hanging it.
  constexpr std::chrono::milliseconds kBound{1000};
  std::optional<std::string> root{"unset"};
  bool gaveUp = false;
  std::optional<std::string> later{"unset"};
  std::chrono::steady_clock::duration took{};
  std::atomic<bool> done{false};
  std::thread walk([&] {
    platform::ProcReader reader;
    const auto start = std::chrono::steady_clock::now();
    root = platform::StateRootOfProcess(pid, reader, kBound);
    took = std::chrono::steady_clock::now() - start;
    gaveUp = reader.GaveUp();
    later = platform::StateRootOfProcess(static_cast<uint32_t>(::getpid()), reader, platform_test::kHangBound);
    done = true;
  });
  platform_test::WaitUntil([&] { return done.load(); });
  fs.Resume();
  walk.join();
  EXPECT_FALSE(root) << *root;
  EXPECT_TRUE(gaveUp);
  // Generous for a loaded machine; the read itself waits as long as the
  // file system does not answer.
  EXPECT_LT(took, kBound + std::chrono::seconds(20));
  EXPECT_FALSE(later) << "a walk that gave up reads no more";
}

// A walk's reader process keeps none of the caller's descriptors while it
// reads: one held in the kernel must not keep a lock file or a socket of
// the caller's open. Here it waits in its open of a FIFO nobody writes yet
// when the caller lets go of its end of a pipe: the pipe's other end sees
// that end closed at once only when no reader keeps a copy of it.
TEST(Processes, AWalksReaderKeepsNoneOfTheCallersDescriptors) {
  char name[] = "/tmp/procreader.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Close-on-exec, as the program's own are: the reader is forked, never
  // run anew, so that alone closes nothing.
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  std::optional<std::string> text;
  std::thread read([&] {
    platform::ProcReader reader;
    text = reader.Read(fifo, platform_test::kHangBound);
  });
  // The FIFO opens for writing once the reader waits in its open: forked
  // while the pipe's end was open here.
  int writer = -1;
  const bool waiting = platform_test::WaitUntil([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  });
  ::close(held[1]);
  pollfd end{held[0], POLLIN, 0};
  const int ready = ::poll(&end, 1, 0);
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, "x", 1), 1);
    ::close(writer);
  }
  read.join();
  ::close(held[0]);
  ASSERT_TRUE(waiting) << "the reader never opened the FIFO";
  EXPECT_EQ(ready, 1);
  EXPECT_NE(end.revents & POLLHUP, 0) << "the reader keeps the caller's end of the pipe";
  EXPECT_EQ(text, std::optional<std::string>("x"));
}
