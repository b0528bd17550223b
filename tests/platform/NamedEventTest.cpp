#include "platform/NamedEvent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace std::chrono_literals;

namespace {

const char16_t kStartupEvent[] = u"Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a";

CWideString UniqueName(const char* stem) {
  static int counter = 0;
  return CWideString::FromUtf8(std::string("Global\\") + stem + "-" + std::to_string(++counter));
}

TEST(NamedEvent, FirstHolderCreatesAndOthersOpenUntilAllHaveClosed) {
  CWideString name = UniqueName("generations");
  platform::NamedEvent first;
  ASSERT_EQ(first.Create(name), 0u);
  EXPECT_TRUE(first.CreatedNew());
  EXPECT_FALSE(first.IsSet());

  {
    platform::NamedEvent second;
    ASSERT_EQ(second.Create(name), 0u);
    EXPECT_FALSE(second.CreatedNew());
    first.Set();
    EXPECT_TRUE(second.IsSet());
    first.Close();
    // The event lives on in the remaining holder, still signalled.
    platform::NamedEvent third;
    ASSERT_EQ(third.Create(name), 0u);
    EXPECT_FALSE(third.CreatedNew());
    EXPECT_TRUE(third.IsSet());
  }

  // Every holder has gone: the next one starts a new, unsignalled generation.
  platform::NamedEvent again;
  ASSERT_EQ(again.Create(name), 0u);
  EXPECT_TRUE(again.CreatedNew());
  EXPECT_FALSE(again.IsSet());
}

TEST(NamedEvent, NamespacePrefixesNameTheSameEventAndCaseMatters) {
  platform::NamedEvent global;
  ASSERT_EQ(global.Create(u"Global\\Event-prefix-test"), 0u);
  platform::NamedEvent local;
  ASSERT_EQ(local.Create(u"Local\\Event-prefix-test"), 0u);
  platform::NamedEvent bare;
  ASSERT_EQ(bare.Create(u"Event-prefix-test"), 0u);
  EXPECT_FALSE(local.CreatedNew());
  EXPECT_FALSE(bare.CreatedNew());

  platform::NamedEvent otherCase;
  ASSERT_EQ(otherCase.Create(u"Global\\EVENT-prefix-test"), 0u);
  EXPECT_TRUE(otherCase.CreatedNew());
}

TEST(NamedEvent, NamesWithSeparatorsStayInsideTheEventFolder) {
  const char16_t* names[] = {u"a/b", u"..", u"user\\anna", u"Event-\u00e4\u00f6"};
  const std::string folder = platform::StatePath("run/events/");
  for (const char16_t* name : names) {
    std::string path = platform::NamedEvent::LockFilePath(name);
    ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
    EXPECT_EQ(path.find('/', folder.size()), std::string::npos) << path;
    EXPECT_NE(path.substr(folder.size()), "..");
    platform::NamedEvent event;
    EXPECT_EQ(event.Create(name), 0u);
    EXPECT_TRUE(event.CreatedNew());
  }
  platform::NamedEvent empty;
  EXPECT_EQ(empty.Create(CWideString()), 123u);
}

// The service runs as root: the lock files are open to root and the Local
// group only, in a folder of that group with the sticky bit.
TEST(NamedEvent, LockFileIsOpenToTheLocalGroupOnly) {
  telu::test::TestLocalGroup group;
  if (!group.skip.empty()) GTEST_SKIP() << group.skip;
  const std::string folder = platform::StatePath("run/events");
  std::filesystem::remove_all(folder);
  platform::NamedEvent event;
  ASSERT_EQ(event.Create(kStartupEvent), 0u);
  platform::NamedMutex mutex;
  ASSERT_EQ(mutex.Acquire(UniqueName("mode"), 1s), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
  EXPECT_EQ(st.st_gid, group.gid);
  for (const std::string& name : {std::string("Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a"), std::string("mode-")}) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().rfind(name, 0) != 0) continue;
      ++files;
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0660u) << entry.path();
      EXPECT_EQ(st.st_gid, group.gid) << entry.path();
    }
    EXPECT_EQ(files, 1) << "the lock file of " << name << " in " << folder;
  }
  event.Close();
  mutex.Release();
  std::filesystem::remove_all(folder);
}

// Another account of the group can hold a lock for good: every wait ends at
// its time-out with WAIT_TIMEOUT.
TEST(NamedEvent, WaitsOnLocksAnotherHolderKeepsEndAtTheirTimeOut) {
  const CWideString name = UniqueName("held");
  platform::NamedMutex holder;
  ASSERT_EQ(holder.Acquire(name, 1s), 0u);
  platform::NamedMutex second;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.Acquire(name, 150ms), 258u);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  holder.Release();
  EXPECT_EQ(second.Acquire(name, 150ms), 0u);

  // The short creation lock of an event, held by another process for good.
  const CWideString eventName = UniqueName("creation");
  const std::string path = platform::NamedEvent::LockFilePath(eventName);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  int fd2 = -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 2;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  platform::NamedEvent event;
  std::string refusal;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Create(eventName, 150ms, &refusal), 258u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(event.IsOpen());
  EXPECT_NE(refusal.find("held by process " + std::to_string(::getpid()) + " ("), std::string::npos) << refusal;
  ::close(fd);
  EXPECT_EQ(event.Create(eventName, 150ms), 0u);
  event.Close();

  // A process that keeps the holders' byte for itself is waited for within
  // the bound too, and named.
  ASSERT_GE(fd2 = ::open(path.c_str(), O_RDWR | O_CLOEXEC), 0);
  fl.l_start = 0;
  ASSERT_EQ(::fcntl(fd2, F_OFD_SETLK, &fl), 0);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Create(eventName, 150ms, &refusal), 258u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(refusal.find("held by process " + std::to_string(::getpid()) + " ("), std::string::npos) << refusal;
  ::close(fd2);
}

// A link planted in the event folder is never followed: root's event and
// root's mutex each move it aside and take a file of their own.
TEST(NamedEvent, PlantedLinksAreRefusedAndTheirTargetsStayUntouched) {
  const std::string target = platform::StatePath("event-link-target");
  { std::ofstream(target) << "root's file"; }
  ::chmod(target.c_str(), 0600);
  const CWideString eventName = UniqueName("linked");
  const CWideString mutexName = UniqueName("linked");
  for (const CWideString& name : {eventName, mutexName}) {
    const std::string path = platform::NamedEvent::LockFilePath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  platform::NamedEvent event;
  std::string eventMoved;
  EXPECT_EQ(event.Create(eventName, 150ms, nullptr, &eventMoved), 0u);
  EXPECT_NE(eventMoved.find("a link of the account root (0) stood at " +
                            platform::NamedEvent::LockFilePath(eventName)),
            std::string::npos)
      << eventMoved;
  EXPECT_TRUE(event.CreatedNew());
  platform::NamedMutex mutex;
  std::string movedAside;
  EXPECT_EQ(mutex.Acquire(mutexName, 150ms, &movedAside), 0u);
  const std::string mutexPath = platform::NamedEvent::LockFilePath(mutexName);
  EXPECT_NE(movedAside.find("a link of the account root (0) stood at " + mutexPath), std::string::npos) << movedAside;
  struct stat st {};
  const std::string movedTo = ": it was moved to " + mutexPath + ".planted-";
  const size_t at = movedAside.find(movedTo);
  ASSERT_NE(at, std::string::npos) << movedAside;
  const std::string aside = movedAside.substr(at + movedTo.size() - std::string(".planted-").size() - mutexPath.size(),
                                              mutexPath.size() + std::string(".planted-").size() + 16);
  ASSERT_EQ(::lstat(aside.c_str(), &st), 0) << movedAside;
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(mutexPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  mutex.Release();
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 11);
  std::filesystem::remove(target);
}

TEST(NamedEvent, WaitEndsWhenSignalledOrAtTheTimeOut) {
  CWideString name = UniqueName("wait");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent waiter;
  ASSERT_EQ(waiter.Create(name), 0u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.Wait(60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  auto waited = std::async(std::launch::async, [&] { return waiter.Wait(10s); });
  creator.Set();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(waiter.Wait(0ms));
}

TEST(NamedEvent, AnyHolderMaySignal) {
  CWideString name = UniqueName("opener-sets");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent opener;
  ASSERT_EQ(opener.Create(name), 0u);
  opener.Set();
  EXPECT_TRUE(creator.IsSet());
  EXPECT_TRUE(opener.IsSet());
}

TEST(NamedEvent, CreatorClosingWithoutSignallingReleasesWaiters) {
  CWideString name = UniqueName("closed-creator");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent waiter;
  ASSERT_EQ(waiter.Create(name), 0u);
  EXPECT_FALSE(waiter.IsSet());
  creator.Close();
  EXPECT_TRUE(waiter.Wait(1s));
}

// The start-up pattern across processes: the first process does the work and
// signals; a later one finds the event, waits, and goes on once signalled.
TEST(NamedEvent, SecondProcessWaitsForTheFirstToSignal) {
  CWideString name = UniqueName("startup");
  platform_test::HelperChild first("event-first", {"--telu-event=" + name.ToUtf8()});
  ASSERT_EQ(first.ReadLine(), "first");

  platform::NamedEvent event;
  ASSERT_EQ(event.Create(name), 0u);
  EXPECT_FALSE(event.CreatedNew());
  EXPECT_FALSE(event.Wait(50ms));

  first.CloseInput();  // lets the first process finish its work
  EXPECT_TRUE(event.Wait(10s));
  EXPECT_EQ(first.ReadLine(), "set");
  EXPECT_EQ(first.Wait(), 0);
}

TEST(NamedEvent, KilledCreatorFreesTheWaiterAtOnce) {
  CWideString name = UniqueName("killed");
  platform_test::HelperChild first("event-first", {"--telu-event=" + name.ToUtf8()});
  ASSERT_EQ(first.ReadLine(), "first");

  platform::NamedEvent event;
  ASSERT_EQ(event.Create(name), 0u);
  ASSERT_FALSE(event.CreatedNew());
  auto start = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { return event.Wait(20s); });
  first.Kill();
  EXPECT_TRUE(waited.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(NamedEvent, ProcessAfterTheLastHolderIsFirstAgain) {
  CWideString name = UniqueName("after-crash");
  {
    platform_test::HelperChild crashed("event-first", {"--telu-event=" + name.ToUtf8()});
    ASSERT_EQ(crashed.ReadLine(), "first");
    crashed.Kill();
  }
  platform_test::HelperChild next("event-first", {"--telu-event=" + name.ToUtf8()});
  EXPECT_EQ(next.ReadLine(), "first");
}

// A root process that holds a lock of root's, in a child of its own until
// the test lets go (or ends).
class RootHolder {
 public:
  explicit RootHolder(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(hold_[1]);  // the test's end alone: closing it lets go
      const char byte = take() ? 1 : 0;
      ssize_t ignored = ::write(ready[1], &byte, 1);
      char c = 0;
      ignored = ::read(hold_[0], &c, 1);  // until the test lets go
      (void)ignored;
      ::_exit(0);
    }
    ::close(ready[1]);
    char taken = 0;
    held = pid > 0 && ::read(ready[0], &taken, 1) == 1 && taken == 1;
    ::close(ready[0]);
  }
  ~RootHolder() {
    ::close(hold_[1]);
    ::close(hold_[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  RootHolder(const RootHolder&) = delete;
  RootHolder& operator=(const RootHolder&) = delete;
  pid_t pid = -1;
  bool held = false;

 private:
  int hold_[2] = {-1, -1};
};

// Root's credentials lock is the group's to lock, so a member may give it a
// second name. It stays root's lock all the same: the next root process
// waits for its holder and names it, and never moves the held file aside to
// lock a new one beside it.
TEST(RootsLockFile, ASecondNameAMemberGaveRootsHeldLockLeavesItTheLock) {
  telu::test::LocalMember local;
  if (!local.skip.empty()) GTEST_SKIP() << local.skip;
  const std::optional<telu::test::Account>& member = local.account;
  const std::string folder = platform::StatePath("run/events");
  std::filesystem::remove_all(folder);
  const CWideString name = UniqueName("QzDBACredentials");
  const std::string lock = platform::NamedEvent::LockFilePath(name);
  RootHolder holder([&] {
    static platform::NamedMutex mutex;
    return mutex.Acquire(name, 5s) == 0;
  });
  ASSERT_TRUE(holder.held);
  struct stat held {};
  ASSERT_EQ(::stat(lock.c_str(), &held), 0);
  const std::string second = folder + "/members-second-name";
  ASSERT_EQ(telu::test::AsAccount(*member, [&] { return ::link(lock.c_str(), second.c_str()) == 0 ? 0 : 1; }), 0)
      << "the member may give the group's file a second name";

  platform::NamedMutex next;
  std::string movedAside, holders;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(next.Acquire(name, 300ms, &movedAside, &holders), 258u) << "root entered beside the holder";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(holders.find("process " + std::to_string(holder.pid) + " (account root (0), "), std::string::npos)
      << holders;
  EXPECT_EQ(movedAside, "");
  struct stat now {};
  ASSERT_EQ(::stat(lock.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, held.st_ino) << "root's held lock file was moved aside";
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".planted-"), std::string::npos) << entry.path();
  std::filesystem::remove_all(folder);
}

// A lock granted on a file its name no longer leads to (its holder moved
// it, and another lock file took the name) is no lock: the waiter takes the
// one at the name, and waits for its holder. Nor does a holder remove the
// name while another process waits for it, nor keep the lock once it has.
TEST(RootsLockFile, AGrantedLockWhoseNameLeadsElsewhereIsTakenAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock files are root's";
  char made[] = "/tmp/rootslock.XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string folder = made;
  const std::string lock = folder + "/Catalogue.lock";
  std::string refusal;
  const int first = platform::TakeRootsLockFile(lock, 0600, 1s, refusal);
  ASSERT_GE(first, 0) << refusal;
  std::string waiterRefusal;
  auto waiter = std::async(std::launch::async, [&] {
    const int fd = platform::TakeRootsLockFile(lock, 0600, 4s, waiterRefusal);
    const uint32_t error = fd < 0 ? platform::GetLastError() : 0;
    if (fd >= 0) ::close(fd);
    return std::make_pair(fd, error);
  });
  ASSERT_TRUE(platform_test::WaitUntil([&] { return telu::test::SomeoneWaitsForLockOn(lock); }));
  EXPECT_FALSE(platform::RemoveHeldLockFile(first, lock)) << "the name went while another waited for it";
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(std::filesystem::exists(lock));

  ASSERT_EQ(::rename(lock.c_str(), (lock + ".old").c_str()), 0);
  const int second = platform::TakeRootsLockFile(lock, 0600, 1s, refusal);
  ASSERT_GE(second, 0) << refusal;
  ::close(first);
  const auto [fd, error] = waiter.get();
  EXPECT_LT(fd, 0) << "a lock on a file no longer at the name was taken for the lock";
  EXPECT_EQ(error, 258u);
  EXPECT_NE(waiterRefusal.find("it is held by process " + std::to_string(::getpid()) + " ("), std::string::npos)
      << waiterRefusal;

  // Once its holder lets go, the file at the name is the lock; its holder
  // removes the name while it still holds it.
  ::close(second);
  const int third = platform::TakeRootsLockFile(lock, 0600, 1s, refusal);
  ASSERT_GE(third, 0) << refusal;
  EXPECT_TRUE(platform::RemoveHeldLockFile(third, lock));
  EXPECT_FALSE(std::filesystem::exists(lock));
  // The removal let go with the name: a taker that makes a new file there
  // now is never beside a holder of the removed one.
  const int removed = ::open(("/proc/self/fd/" + std::to_string(third)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(removed, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  EXPECT_EQ(::fcntl(removed, F_OFD_SETLK, &fl), 0) << "the removed file is still locked by its holder";
  ::close(removed);
  ::close(third);
  std::filesystem::remove_all(folder);
}

// Three root takers at once and a file of the server's account at the
// lock's free name: each judges what stands there, and only what it judged
// goes aside. A taker that moved aside another's held file, or went in on a
// new file beside a holder, shows as two inside at once. Several names are
// raced side by side, each its own trial; TELU_LOCK_RACE_TRIES makes the
// loop longer.
TEST(RootsLockFile, ThreeTakersAndAPlantAtAFreeNameNeverHoldItTwice) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's lock files are root's";
  const struct passwd* server = ::getpwnam("firebird");
  if (server == nullptr) server = ::getpwnam("nobody");
  if (server == nullptr) GTEST_SKIP() << "needs the server's account or nobody";
  const uid_t planter = server->pw_uid;
  char made[] = "/tmp/lockrace.XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string folder = made;
  constexpr int kNames = 4;
  int tries = 60;
  if (const char* env = std::getenv("TELU_LOCK_RACE_TRIES"); env != nullptr && std::atoi(env) > 0)
    tries = std::atoi(env);
  std::atomic<int> inside[kNames] = {};
  std::atomic<int> twice{0}, refused{0};
  std::string lastRefusal;
  std::mutex refusalLock;
  for (int t = 0; t < tries; ++t) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    for (int n = 0; n < kNames; ++n) {
      const std::string lock = folder + "/Catalogue" + std::to_string(n) + ".lock";
      const int plant = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(plant, 0);
      ASSERT_EQ(::fchown(plant, planter, static_cast<gid_t>(-1)), 0);
      ::close(plant);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> takers;
    for (int n = 0; n < kNames; ++n)
      for (int i = 0; i < 3; ++i)
        takers.emplace_back([&, n] {
          const std::string lock = folder + "/Catalogue" + std::to_string(n) + ".lock";
          while (!go.load()) std::this_thread::yield();
          std::string refusal;
          const int fd = platform::TakeRootsLockFile(lock, 0600, 30s, refusal);
          if (fd < 0) {
            ++refused;
            std::lock_guard guard(refusalLock);
            lastRefusal = refusal;
            return;
          }
          if (++inside[n] > 1) ++twice;
          std::this_thread::sleep_for(1ms);
          --inside[n];
          ::close(fd);
        });
    go = true;
    for (std::thread& taker : takers) taker.join();
  }
  EXPECT_EQ(twice.load(), 0) << "two takers held one lock at once";
  EXPECT_EQ(refused.load(), 0) << lastRefusal;
  std::filesystem::remove_all(folder);
}

}  // namespace
