// The guards of a judged move, each with a case that fails without it, the
// private copy that never opens what is no plain file, and the bounded wait
// for a lock that names who holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "platform/FileSystem.h"
#include "platform/PrivateCopy.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "tests/platform/HelperProcess.h"
#include "tests/platform/RegistryTestSupport.h"

using namespace platform;
using telu::test::PrivateStateRoot;
using telu::test::ReadWholeFile;

namespace {

void Write(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

CWideString Windows(const std::string& host) {
  CWideString out;
  EXPECT_EQ(HostToWindowsPath(host, out), 0u);
  return out;
}

// The hook's action for a step of the move under test.
std::function<void(int, const std::string&, const std::string&)> g_action;
void Act(int step, const std::string& from, const std::string& to) {
  if (g_action) g_action(step, from, to);
}

struct HookScope {
  explicit HookScope(std::function<void(int, const std::string&, const std::string&)> action) {
    g_action = std::move(action);
    SetMoveJudgedFileHook(Act);
  }
  ~HookScope() {
    SetMoveJudgedFileHook(nullptr);
    g_action = nullptr;
  }
};

class JudgedMove : public PrivateStateRoot {};

// Each case judges "from" (holding "judged"), lets something happen, and
// moves it to "to". What must hold after, case by case.
TEST_F(JudgedMove, EachGuardKeepsTheMoveToTheFileJudged) {
  const struct Case {
    const char* what;
    // Done after the judgement, before the move; may hold a descriptor.
    std::function<void(const std::string& dir, int& held)> between;
    std::function<void(int, const std::string&, const std::string&)> hook;
    bool moves;
    uint32_t error;
    // from, to, and where the judged file is afterwards ("" nowhere else).
    std::string atFrom, atTo, elsewhere;
  } cases[] = {
      // Of the judged file's size: only its identity tells it apart.
      {"another file under the name since the judgement",
       [](const std::string& dir, int&) {
         std::filesystem::rename(dir + "/from", dir + "/judged");
         Write(dir + "/from", "others");
       },
       nullptr, false, ERROR_FILE_INVALID, "others", "", "judged"},
      {"the file grew since the judgement",
       [](const std::string& dir, int&) { std::ofstream(dir + "/from", std::ios::app) << "more"; }, nullptr, false,
       ERROR_FILE_INVALID, "judgedmore", "", ""},
      {"a process holds the file open", [](const std::string& dir, int& held) {
         held = ::open((dir + "/from").c_str(), O_RDONLY | O_CLOEXEC);
       },
       nullptr, false, ERROR_SHARING_VIOLATION, "judged", "", ""},
      {"a file made at the target after it was found free", nullptr,
       [](int step, const std::string&, const std::string& to) {
         if (step == 0) Write(to, "made meanwhile");
       },
       false, ERROR_ALREADY_EXISTS, "judged", "made meanwhile", ""},
      {"another file slipped under the name after the check: it goes back", nullptr,
       [](int step, const std::string& from, const std::string&) {
         if (step != 0) return;
         std::filesystem::rename(from, from + "-aside");
         Write(from, "slipped");
       },
       false, ERROR_FILE_INVALID, "slipped", "", "judged"},
      {"nothing in the way", nullptr, nullptr, true, 0, "", "judged", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Root() + "/case" + std::to_string(&c - cases);
    std::filesystem::create_directories(dir);
    Write(dir + "/from", "judged");
    FileIdentity judged;
    ASSERT_TRUE(IdentifyFile(Windows(dir + "/from"), judged));
    int held = -1;
    if (c.between) c.between(dir, held);
    bool moved = false;
    {
      HookScope hook(c.hook);
      SetLastError(0);
      moved = MoveJudgedFile(Windows(dir + "/from"), Windows(dir + "/to"), judged);
    }
    const uint32_t error = GetLastError();
    if (held >= 0) ::close(held);
    EXPECT_EQ(moved, c.moves);
    if (!c.moves) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(ReadWholeFile(dir + "/from"), c.atFrom);
    EXPECT_EQ(std::filesystem::exists(dir + "/from"), !c.atFrom.empty());
    EXPECT_EQ(ReadWholeFile(dir + "/to"), c.atTo);
    EXPECT_EQ(std::filesystem::exists(dir + "/to"), !c.atTo.empty());
    if (!c.elsewhere.empty()) {
      const std::string aside = std::filesystem::exists(dir + "/judged") ? dir + "/judged" : dir + "/from-aside";
      EXPECT_EQ(ReadWholeFile(aside), c.elsewhere);
    }
  }
}

// A rename that took another file and cannot be undone says so, naming the
// name it came from and the name it stays at.
TEST_F(JudgedMove, AnUndoThatFailsNamesBothFiles) {
  const std::string dir = Root() + "/undo";
  std::filesystem::create_directories(dir);
  Write(dir + "/from", "judged");
  FileIdentity judged;
  ASSERT_TRUE(IdentifyFile(Windows(dir + "/from"), judged));
  std::string failure;
  bool moved = true;
  telu::test::DiagnosticCapture said;
  {
    HookScope hook([](int step, const std::string& from, const std::string&) {
      if (step == 0) {
        std::filesystem::rename(from, from + "-aside");
        Write(from, "slipped");
      } else if (step == 1) {
        // The name is taken again before the undo.
        Write(from, "third");
      }
    });
    moved = MoveJudgedFile(Windows(dir + "/from"), Windows(dir + "/to"), judged, nullptr, &failure);
  }
  EXPECT_FALSE(moved);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  EXPECT_EQ(ReadWholeFile(dir + "/to"), "slipped");
  EXPECT_EQ(ReadWholeFile(dir + "/from"), "third");
  EXPECT_NE(failure.find(dir + "/from "), std::string::npos) << failure;
  EXPECT_NE(failure.find("it stays at " + dir + "/to"), std::string::npos) << failure;
  EXPECT_TRUE(said.Contains(failure));
}

// What a rename moved may be gone from its new name before it is checked
// (another process removed it): nothing is moved back, and the line names
// both names, a fresh one too.
TEST_F(JudgedMove, AMovedFileGoneBeforeItsCheckIsSaidWithBothNames) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "to a fresh name" : "to a given name");
    const std::string dir = Root() + (fresh ? "/gonefresh" : "/gone");
    std::filesystem::create_directories(dir);
    Write(dir + "/brenvo.fdb", "judged");
    FileIdentity judged;
    ASSERT_TRUE(IdentifyFile(Windows(dir + "/brenvo.fdb"), judged));
    static std::string s_movedTo;
    s_movedTo.clear();
    std::string failure;
    bool moved = true;
    {
      HookScope hook([](int step, const std::string&, const std::string& to) {
        if (step == 2) {
          s_movedTo = to;
          std::filesystem::remove(to);
        }
      });
      moved = MoveJudgedFile(Windows(dir + "/brenvo.fdb"), fresh ? CWideString() : Windows(dir + "/to"), judged,
                             nullptr, &failure);
    }
    EXPECT_FALSE(moved);
    EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
    EXPECT_EQ(s_movedTo, fresh ? dir + "/brenvo.1.fdb" : dir + "/to");
    EXPECT_EQ(failure, "the entry moved from " + dir + "/brenvo.fdb to " + s_movedTo +
                           " was gone from there before it could be checked: nothing is moved back");
  }
}

// What is no plain file at a name to be copied is never opened for
// reading: a fifo nobody writes, a socket, a folder and a link are refused
// at once.
TEST_F(JudgedMove, APrivateCopyNeverOpensWhatIsNoPlainFile) {
  const std::string dir = Root() + "/kinds";
  std::filesystem::create_directories(dir);
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } kinds[] = {
      {"a fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a socket",
       [](const std::string& p) {
         // Bound through the folder's descriptor: the address stays short
         // whatever TMPDIR is, and names this very entry.
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         const std::filesystem::path at(p);
         const bool bound = platform::UnixSocketAt(s, at.parent_path().string(), at.filename().string(), true) == 0;
         ::close(s);
         return bound;
       }},
      {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
      {"a link to a fifo",
       [&](const std::string& p) { return ::mkfifo((p + "-fifo").c_str(), 0600) == 0 && ::symlink((p + "-fifo").c_str(), p.c_str()) == 0; }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::string at = dir + "/entry" + std::to_string(&kind - kinds);
    ASSERT_TRUE(kind.make(at));
    auto copy = std::async(std::launch::async, [&] { return CopyToNewFile(at, at + ".copy"); });
    if (copy.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the open that waits for a writer go, so that the test ends.
      const int writer = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "the copy waits on " << kind.what;
      copy.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_FALSE(copy.get());
    EXPECT_FALSE(std::filesystem::exists(at + ".copy"));
  }
}

// A bounded wait for a lock another process holds ends at its bound and
// names that process; while it waits it shows in the kernel as a waiter,
// and it takes the lock once the holder is gone.
TEST_F(JudgedMove, ABoundedLockWaitEndsAndNamesTheHolder) {
  const std::string file = Root() + "/lock";
  Write(file, "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    const char byte = fd >= 0 && LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0) ? 1 : 0;
    ssize_t ignored = ::write(ready[1], &byte, 1);
    (void)ignored;
    ::pause();
    ::_exit(0);
  }
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  ASSERT_EQ(locked, 1);

  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Bounds far beyond what the waits take, only to end a test that hangs.
  constexpr auto kHang = std::chrono::seconds(60);
  auto bounded = std::async(std::launch::async, [&] {
    const bool taken = LockFileByteWithin(fd, F_WRLCK, 0, std::chrono::milliseconds(1500));
    return std::make_pair(taken, errno);
  });
  if (bounded.wait_for(kHang) != std::future_status::ready) {
    ::kill(holder, SIGKILL);  // lets the wait end
    ::waitpid(holder, nullptr, 0);
    reap.pid = -1;
    ADD_FAILURE() << "the wait has no bound";
    bounded.wait();
    ::close(fd);
    return;
  }
  const auto [taken, error] = bounded.get();
  EXPECT_FALSE(taken);
  EXPECT_EQ(error, ETIMEDOUT);
  const std::string holders = LockHolders(fd, 0);
  EXPECT_NE(holders.find("process " + std::to_string(holder) + " ("), std::string::npos) << holders;
  EXPECT_EQ(holders.find("process " + std::to_string(::getpid()) + " "), std::string::npos) << holders;

  // A wait whose bound outlasts the holder: it waits in the kernel, where
  // /proc/locks shows it, for as long as the holder lives, and has the lock
  // once the holder is gone. The holder ends only once the waiter was seen,
  // however late a loaded machine lets this thread look.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  auto waiting = std::async(std::launch::async, [&] { return LockFileByteWithin(fd, F_WRLCK, 0, kHang); });
  const bool sawWaiter = platform_test::WaitUntil(
      [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
          if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
      },
      kHang);
  EXPECT_TRUE(sawWaiter) << "the wait never showed as a waiter";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  reap.pid = -1;
  EXPECT_TRUE(waiting.get());
  ::close(fd);
}

}  // namespace
