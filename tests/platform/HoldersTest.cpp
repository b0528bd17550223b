#include "platform/Holders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/CommandBound.h"
#include "tests/support/CommandBoundScope.h"
#include "tests/support/HangingFs.h"
#include "tests/support/LocalGroupSupport.h"

using namespace platform;

// Another process holds a file of a mount that stops answering: every look
// for who holds a local file still ends at once and names its holder, since
// no descriptor's file system is asked (the look once stat-ed each one
// through /proc/<pid>/fd, and waited with the mount).
TEST(FileHolders, ALookNeverWaitsForAMountThatStoppedAnswering) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  char name[] = "/tmp/hanging.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  const std::string local = folder + "/catalogue.fdb";
  std::ofstream(local) << "rows";
  telu::test::HangingFs fs(folder + "/mount");
  fs.AddFile("held.fdb", "far");
  ASSERT_GT(fs.HoldOpen("held.fdb"), 0);
  telu::test::HeldFile near(local, O_RDWR);
  ASSERT_GT(near.pid, 0);
  const int own = ::open(local.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(own, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(own, F_OFD_SETLK, &lock), 0);
  // The lock is seen from a second description of the file, as a waiter
  // sees it.
  const int other = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  fs.Stall();
  constexpr auto kLimit = std::chrono::seconds(60);
  const struct {
    const char* look;
    std::function<void()> run;
  } cells[] = {
      {"FindFileHolder",
       [&] {
         const FileHolder holder = FindFileHolder(local);
         EXPECT_TRUE(holder.pid == static_cast<uint32_t>(near.pid) || holder.pid == static_cast<uint32_t>(::getpid()))
             << holder.Text();
         EXPECT_EQ(holder.unread, 0u);
       }},
      {"FileHeldElsewhere", [&] { EXPECT_TRUE(FileHeldElsewhere(own)); }},
      {"LockHolders",
       [&] {
         EXPECT_EQ(LockHolders(other, 0).find("process " + std::to_string(::getpid()) + " ("), 0u)
             << LockHolders(other, 0);
       }},
  };
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.look);
    const telu::test::ResumeWatchdog watchdog(fs, kLimit);
    const auto begun = std::chrono::steady_clock::now();
    cell.run();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kLimit) << "the look waited for the stalled mount";
  }
  ::close(other);
  ::close(own);
}

// Past a typed command's bound its walks of /proc share one grace of their
// own time (and the time a starved walk gets beyond it): a look names the
// holder however long the command's other work went on past the bound (a
// server's stop left to end, a conversion), and once the walks have spent
// it a look reads nothing and ends at once, its file held by a process that
// cannot be seen, so that a command that judges many files past its bound
// ends a few seconds later, not a few for each file.
TEST(FileHolders, TheWalksOfACommandPastItsBoundShareOneGrace) {
  char name[] = "/tmp/walkgrace.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  const std::string file = folder + "/catalogue.fdb";
  std::ofstream(file) << "rows";
  telu::test::HeldFile held(file, O_RDWR);
  ASSERT_GT(held.pid, 0);
  constexpr std::chrono::milliseconds kBound{100};
  // A walk given its time reads every process, unless a machine far busier
  // than its cores (another test program's crowd of processes beside
  // twice the cores' load) gives it too little of it: a command is tried
  // anew then. Under a rule that left the first walk no time, every try
  // reads nothing.
  std::optional<telu::test::CommandBoundScope> command;
  FileHolder first;
  for (int tried = 0; tried < 5 && first.pid != static_cast<uint32_t>(held.pid); ++tried) {
    command.reset();
    command.emplace(kBound);
    const auto begun = std::chrono::steady_clock::now();
    CommandWaitLeft(kBound);  // the command's first wait starts its clock
    // Longer than the grace (1 s) and a starved walk's time past it (2 s).
    std::this_thread::sleep_until(begun + kBound + std::chrono::milliseconds(3200));
    first = FindFileHolder(file);
  }
  EXPECT_EQ(first.pid, static_cast<uint32_t>(held.pid)) << "the first look past the bound: " << first.Text();
  // Looks spend the grace; the bound only catches a hang. A look that found
  // no holder may have been cut by its own time (half a second of its
  // thread's work) with some of the starved walks' time still left for the
  // next one; one cut with less of its own work was cut by the clock, and
  // that is the shared time all spent.
  const auto threadTime = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  FileHolder holder;
  for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < limit;) {
    const auto worked = threadTime();
    holder = FindFileHolder(file);
    if (holder.pid == 0 && threadTime() - worked < std::chrono::milliseconds(400)) break;
  }
  EXPECT_EQ(holder.pid, 0u) << holder.Text();
  EXPECT_GT(holder.unread, 0u);
  EXPECT_EQ(holder.Text().rfind("a process that cannot be seen (", 0), 0u) << holder.Text();
  const auto looked = std::chrono::steady_clock::now();
  EXPECT_EQ(FindFileHolder(file).pid, 0u) << "a look once the grace is spent";
  EXPECT_LT(std::chrono::steady_clock::now() - looked, std::chrono::seconds(1)) << "the spent walk went on";
  // Its command over, the process's looks read every process again.
  EndCommandWaits();
  EXPECT_EQ(FindFileHolder(file).pid, static_cast<uint32_t>(held.pid));
}

// A process keeps a file open on a memory file system that was taken out of
// the mount table (a lazy unmount): its mount can no longer be told. The
// file of another memory file system with the same inode number (they all
// count from the same small numbers) has no holder; the same file, held
// through a bind mount taken out so, still has one.
TEST(FileHolders, ADescriptorOnAMountTakenOutOfTheTableHoldsOnlyItsOwnFile) {
  char name[] = "/tmp/detached.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  struct Mount {
    std::string path;
    bool made = false;
    Mount(const std::string& at, const char* source, const char* type, unsigned long flags) : path(at) {
      std::filesystem::create_directories(at);
      made = ::mount(source, at.c_str(), type, flags, type != nullptr ? "size=1m" : nullptr) == 0;
    }
    void Detach() {
      if (made) ::umount2(path.c_str(), MNT_DETACH);
      made = false;
    }
    ~Mount() { Detach(); }
  };
  const struct {
    const char* cell;
    bool sameFile;
  } cells[] = {{"another file system's file of the same inode number", false},
               {"the same file, through a bind mount taken out", true}};
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.cell);
    const std::string judgedAt = folder + "/judged" + (cell.sameFile ? "1" : "0");
    const std::string heldAt = folder + "/held" + (cell.sameFile ? "1" : "0");
    Mount judged(judgedAt, "tmpfs", "tmpfs", 0);
    if (!judged.made) GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
    std::ofstream(judgedAt + "/catalogue.fdb") << "rows";
    Mount held = cell.sameFile ? Mount(heldAt, judgedAt.c_str(), nullptr, MS_BIND) : Mount(heldAt, "tmpfs", "tmpfs", 0);
    ASSERT_TRUE(held.made);
    const std::string heldFile = heldAt + (cell.sameFile ? "/catalogue.fdb" : "/other.fdb");
    if (!cell.sameFile) std::ofstream(heldFile) << "other";
    struct stat a {}, b {};
    ASSERT_EQ(::stat((judgedAt + "/catalogue.fdb").c_str(), &a), 0);
    ASSERT_EQ(::stat(heldFile.c_str(), &b), 0);
    if (a.st_ino != b.st_ino) GTEST_SKIP() << "the two memory file systems number their files apart";
    telu::test::HeldFile holder(heldFile, O_RDWR);
    ASSERT_GT(holder.pid, 0);
    held.Detach();
    const FileHolder found = FindFileHolder(judgedAt + "/catalogue.fdb");
    EXPECT_EQ(static_cast<bool>(found), cell.sameFile) << found.Text();
  }
}

// A lock held through a description sent over a unix socket and not yet
// received is held by no process the walk can see: the line names the
// process whose socket keeps descriptors in flight, as one that may hold it.
TEST(FileHolders, ALockInFlightOnAUnixSocketNamesTheProcessThatKeepsTheSocket) {
  char name[] = "/tmp/inflight.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  const std::shared_ptr<void> removeFolder(nullptr, [&](void*) { std::filesystem::remove_all(folder); });
  const std::string file = folder + "/Catalogue.lock";
  std::ofstream(file) << "";
  int pair[2] = {-1, -1}, gate[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  // The keeper of the receiving end, which never receives.
  const pid_t keeper = ::fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    ::close(pair[0]);
    ::close(gate[1]);
    char c = 0;
    while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  const std::shared_ptr<void> reap(nullptr, [&](void*) {
    ::close(gate[1]);
    ::waitpid(keeper, nullptr, 0);
  });
  ::close(gate[0]);
  ::close(pair[1]);
  {
    const int held = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &held, sizeof(int));
    ASSERT_EQ(::sendmsg(pair[0], &message, 0), 1);
    ::close(held);
  }
  ::close(pair[0]);
  // Only its keeper's socket holds the description now.
  std::string info;
  {
    std::ifstream in("/proc/" + std::to_string(keeper) + "/fdinfo/" + std::to_string(pair[1]));
    info.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (info.find("scm_fds:") == std::string::npos)
    GTEST_SKIP() << "this kernel does not say how many descriptors a unix socket keeps in flight";
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_len = 1;
  ASSERT_EQ(::fcntl(other, F_OFD_GETLK, &probe), 0);
  ASSERT_NE(probe.l_type, F_UNLCK) << "the lock went with its last descriptor";
  const std::string holders = LockHolders(other, 0);
  ::close(other);
  EXPECT_EQ(holders.rfind("a process that cannot be seen, or a descriptor not yet received on a unix socket of ", 0),
            0u)
      << holders;
  EXPECT_NE(holders.find("process " + std::to_string(keeper) + " (account root (0), running "), std::string::npos)
      << holders;
}
