// The machine's start for a state root: pending file operations, then the
// auto-start services in dependency order, delayed ones last; and the
// systemd unit that has the machine run it.
#include "platform/ServiceBoot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "tests/platform/HelperProcess.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/support/LocalGroupSupport.h"

using namespace std::chrono_literals;
using telu::test::DiagnosticCapture;
using telu::test::ReadWholeFile;

namespace {

std::vector<std::string> Utf8(const std::vector<CWideString>& names) {
  std::vector<std::string> out;
  for (const CWideString& name : names) out.push_back(name.ToUtf8());
  return out;
}

// A state root of the test's own: the machine start sees every service of
// its root, and no other test's.
class ServiceBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("TELU_ROOT");
    root_ = telu::test::MakeTempFolder("boot");
    ::setenv("TELU_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : created_) {
      platform::ServiceStatus status;
      if (manager_.QueryStatus(CWideString::FromUtf8(name), status) == 0 && status.processId != 0) {
        const pid_t pid = static_cast<pid_t>(status.processId);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(platform_test::WaitUntil([pid] { return !platform_test::ProcessAlive(pid); }));
      }
      manager_.DeleteService(CWideString::FromUtf8(name));
    }
    ::setenv("TELU_ROOT", saved_.c_str(), 1);
  }

  void Create(const char* name, uint32_t startType, bool delayed, std::vector<CWideString> dependencies,
              const std::string& program = "/no/such/program") {
    platform::ServiceConfig config;
    config.binaryPath = CWideString::FromUtf8(program);
    config.startType = startType;
    config.delayedAutoStart = delayed;
    config.dependencies = std::move(dependencies);
    ASSERT_EQ(manager_.CreateService(CWideString::FromUtf8(name), config), 0u) << name;
    created_.push_back(name);
  }

  uint32_t State(const char* name) {
    platform::ServiceStatus status;
    return manager_.QueryStatus(CWideString::FromUtf8(name), status) == 0 ? status.currentState : 0;
  }

  platform::ServiceManager manager_;
  std::string saved_;
  std::string root_;
  std::vector<const char*> created_;
};

// Replaces a file's bytes.
void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the operations recorded for the start while another open file
// description holds the keeper's lock `lock`: nothing happens to `path`
// until that one lets go, and then they run.
void RunPendingBehindHeldLock(const std::string& lock, const std::string& path, const char* what) {
  std::string refusal;
  const int held = platform::TakeRootsLockFile(lock, 0600, 1s, refusal);
  ASSERT_GE(held, 0) << refusal;
  std::atomic<bool> done{false};
  std::thread start([&] {
    platform::RunPendingFileOperations();
    done = true;
  });
  EXPECT_FALSE(platform_test::WaitUntil([&] { return done.load(); }, 500ms));
  EXPECT_TRUE(std::filesystem::exists(path)) << what << " while another held the keeper's lock";
  ::close(held);
  EXPECT_TRUE(platform_test::WaitUntil([&] { return done.load(); }, 20s));
  start.join();
}

}  // namespace

// Name order would give the dependent before its dependency and the delayed
// service first: the order must come from the dependencies and start types.
TEST_F(ServiceBoot, OrderPutsDependenciesFirstAndDelayedServicesLast) {
  using platform::SERVICE_AUTO_START;
  Create("0-Late", SERVICE_AUTO_START, true, {u"C-Base"});
  Create("1-Later", SERVICE_AUTO_START, true, {u"2-Latest"});
  Create("2-Latest", SERVICE_AUTO_START, true, {});
  Create("A-Top", SERVICE_AUTO_START, false, {u"RPCSS", u"b-mid"});
  Create("B-Mid", SERVICE_AUTO_START, false, {u"C-Base", u"D-Manual"});
  Create("C-Base", SERVICE_AUTO_START, false, {});
  Create("D-Manual", platform::SERVICE_DEMAND_START, false, {});
  Create("E-Off", platform::SERVICE_DISABLED, false, {});
  // A cycle does not hang the order.
  Create("F-Loop", SERVICE_AUTO_START, false, {u"G-Loop"});
  Create("G-Loop", SERVICE_AUTO_START, false, {u"F-Loop"});
  EXPECT_EQ(Utf8(platform::AutoStartOrder(manager_)),
            (std::vector<std::string>{"C-Base", "B-Mid", "A-Top", "G-Loop", "F-Loop", "0-Late", "2-Latest", "1-Later"}));
}

TEST_F(ServiceBoot, MachineStartRunsPendingMovesAndStartsAutoStartServicesOnly) {
  const std::string service = platform_test::HelperCommandLine("service");
  Create("Base", platform::SERVICE_AUTO_START, false, {}, service);
  Create("Dependent", platform::SERVICE_AUTO_START, true, {u"Base"}, service);
  Create("Manual", platform::SERVICE_DEMAND_START, false, {}, service);
  Create("Off", platform::SERVICE_DISABLED, false, {}, service);
  Create("Broken", platform::SERVICE_AUTO_START, false, {});
  Create("Running", platform::SERVICE_AUTO_START, false, {}, service);
  ASSERT_EQ(manager_.StartService(u"Running"), 0u);

  // A move after reboot, recorded before the machine went down.
  const std::string from = root_ + "/pending.old";
  std::ofstream(from) << "x";
  CWideString winFrom, winTo;
  ASSERT_EQ(platform::HostToWindowsPath(from, winFrom), 0u);
  ASSERT_EQ(platform::HostToWindowsPath(root_ + "/pending.new", winTo), 0u);
  ASSERT_TRUE(platform::MoveFileEx(winFrom, winTo, platform::MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(std::filesystem::exists(from));

  const platform::BootOutcome outcome = platform::RunMachineStart(manager_);
  EXPECT_EQ(outcome.failedFileOperations, 0u);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/pending.new"));
  EXPECT_EQ(Utf8(outcome.started), (std::vector<std::string>{"Base", "Dependent"}));
  EXPECT_EQ(Utf8(outcome.running), (std::vector<std::string>{"Running"}));
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].name.ToUtf8(), "Broken");
  for (const char* name : {"Base", "Dependent", "Running"})
    EXPECT_TRUE(platform_test::WaitUntil([&] { return State(name) == platform::SERVICE_RUNNING; })) << name;
  EXPECT_EQ(State("Manual"), platform::SERVICE_STOPPED);
  EXPECT_EQ(State("Off"), platform::SERVICE_STOPPED);
}

// A put-back left to the next start (a catalogue's copy the server held
// open) is made then as its folder's keeper makes moves: under the keeper's
// lock, only for the file judged when it was recorded, never over a file
// at the name; a move not made is said in one line.
TEST_F(ServiceBoot, AJudgedMoveAtTheNextStartMovesOnlyTheFileJudgedUnderTheFoldersLock) {
  const std::string folder = telu::test::MakeTempFolder("boot-move");
  const std::string from = folder + "/copy.fdb";
  const std::string to = folder + "/catalogue.fdb";
  const std::string lock = folder + "/Keeper.lock";
  CWideString winFrom, winTo;
  ASSERT_EQ(platform::HostToWindowsPath(from, winFrom), 0u);
  ASSERT_EQ(platform::HostToWindowsPath(to, winTo), 0u);
  struct Case {
    const char* what;
    std::function<void()> meanwhile;  // between the record and the start
    bool moved;
    const char* said;
  };
  const Case cases[] = {
      {"the file judged", [] {}, true, ""},
      {"another file under its name",
       [&] {
         WriteWhole(from + ".other", "rows");
         std::filesystem::rename(from + ".other", from);
       },
       false, "it is no longer the file judged"},
      {"the file judged, grown since", [&] { std::ofstream(from, std::ios::app) << "more"; }, false,
       "it was written since it was recorded, and is left as it is"},
      {"a file at the target's name", [&] { WriteWhole(to, "newer rows"); }, false, "a file has taken the name since"},
  };
  DiagnosticCapture diagnostics;
  const std::vector<std::string>& lines = diagnostics.Lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(to);
    WriteWhole(from, "rows");
    platform::FileIdentity judged;
    ASSERT_TRUE(platform::IdentifyFile(winFrom, judged));
    ASSERT_TRUE(platform::MoveJudgedFileAtRestart(winFrom, winTo, judged, u"Keeper.lock"));
    c.meanwhile();
    const std::string atFrom = ReadWholeFile(from);
    const std::string atTo = std::filesystem::exists(to) ? ReadWholeFile(to) : std::string();
    diagnostics.Clear();
    EXPECT_EQ(platform::RunPendingFileOperations(), c.moved ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(from), !c.moved);
    if (c.moved) {
      EXPECT_EQ(ReadWholeFile(to), atFrom);
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(ReadWholeFile(from), atFrom) << "the file at the source stays";
      EXPECT_EQ(std::filesystem::exists(to) ? ReadWholeFile(to) : std::string(), atTo) << "the file at the target stays";
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_NE(lines.empty() ? std::string::npos : lines[0].find("the move of " + winFrom.ToUtf8() + " to " + winTo.ToUtf8() +
                              " recorded for this start was not made: " + c.said),
                std::string::npos)
          << (lines.empty() ? "no line" : lines[0]);
    }
  }

  // The keeper's lock, held by another open file description: the move
  // waits for it.
  std::filesystem::remove(to);
  WriteWhole(from, "rows");
  platform::FileIdentity judged;
  ASSERT_TRUE(platform::IdentifyFile(winFrom, judged));
  ASSERT_TRUE(platform::MoveJudgedFileAtRestart(winFrom, winTo, judged, u"Keeper.lock"));
  RunPendingBehindHeldLock(lock, from, "moved");
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(ReadWholeFile(to), "rows");
  std::filesystem::remove_all(folder);
}

// What another account put at the keeper's lock file's name (a fifo, a
// folder, a link, a file of its own) never stops the start's judged move,
// nor takes root's place as the lock: it is moved aside unopened, said in
// one line naming its kind and owner, and the move is made under a lock
// file of root's own.
TEST_F(ServiceBoot, WhatStandsAtTheKeepersLockIsMovedAsideInOneLineAndTheMoveIsMade) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  const std::string folder = telu::test::MakeTempFolder("boot-plant");
  const std::string from = folder + "/copy.fdb";
  const std::string to = folder + "/catalogue.fdb";
  const std::string lock = folder + "/Keeper.lock";
  const std::string target = folder + "/roots";
  WriteWhole(target, "root's");
  CWideString winFrom, winTo;
  ASSERT_EQ(platform::HostToWindowsPath(from, winFrom), 0u);
  ASSERT_EQ(platform::HostToWindowsPath(to, winTo), 0u);
  const struct {
    const char* kind;
    mode_t type;
    std::function<int()> make;
  } cells[] = {
      {"a fifo", S_IFIFO, [&] { return ::mkfifo(lock.c_str(), 0666); }},
      {"a folder", S_IFDIR, [&] { return ::mkdir(lock.c_str(), 0777); }},
      {"a link", S_IFLNK, [&] { return ::symlink(target.c_str(), lock.c_str()); }},
      {"a file", S_IFREG,
       [&] {
         WriteWhole(lock, "");
         return 0;
       }},
  };
  DiagnosticCapture diagnostics;
  const std::vector<std::string>& lines = diagnostics.Lines();
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.kind);
    std::filesystem::remove(to);
    WriteWhole(from, "rows");
    platform::FileIdentity judged;
    ASSERT_TRUE(platform::IdentifyFile(winFrom, judged));
    ASSERT_TRUE(platform::MoveJudgedFileAtRestart(winFrom, winTo, judged, u"Keeper.lock"));
    ASSERT_EQ(cell.make(), 0) << std::strerror(errno);
    ASSERT_EQ(::lchown(lock.c_str(), nobody->uid, nobody->gid), 0);
    diagnostics.Clear();
    EXPECT_EQ(platform::RunPendingFileOperations(), 0u);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(ReadWholeFile(to), "rows");
    EXPECT_EQ(ReadWholeFile(target), "root's");
    std::string aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.path().string().rfind(lock + ".planted-", 0) == 0) aside = entry.path().string();
    ASSERT_FALSE(aside.empty()) << "nothing was moved aside";
    struct stat st {};
    EXPECT_EQ(::lstat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, cell.type);
    EXPECT_EQ(st.st_uid, nobody->uid);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(cell.kind) + " of the account nobody (" + std::to_string(nobody->uid) +
                            ") stood at " + lock + ", where root's own lock file belongs: it was moved to " + aside),
              std::string::npos)
        << lines[0];
    // Root's own lock file took the name.
    EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(aside);
    std::filesystem::remove(lock);
  }
  std::filesystem::remove_all(folder);
}

// A delete left to the next start (a catalogue's file a process held open)
// is made then as the keeper makes it: under the folder's lock, only while
// the file judged when it was recorded is still at the name; another file
// there is left, said in one line.
TEST_F(ServiceBoot, AJudgedDeleteAtTheNextStartDeletesOnlyTheFileJudgedUnderTheFoldersLock) {
  const std::string folder = telu::test::MakeTempFolder("boot-delete");
  const std::string file = folder + "/old.fbk";
  const std::string lock = folder + "/Keeper.lock";
  CWideString winFile;
  ASSERT_EQ(platform::HostToWindowsPath(file, winFile), 0u);
  const auto record = [&] {
    WriteWhole(file, "old rows");
    platform::FileIdentity judged;
    return platform::IdentifyFile(winFile, judged) &&
           platform::MoveJudgedFileAtRestart(winFile, CWideString(), judged, u"Keeper.lock");
  };
  DiagnosticCapture diagnostics;
  const std::vector<std::string>& lines = diagnostics.Lines();

  ASSERT_TRUE(record());
  EXPECT_EQ(platform::RunPendingFileOperations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file judged stays";
  EXPECT_TRUE(lines.empty()) << lines.front();

  // Another file of the same size under the name since the record.
  ASSERT_TRUE(record());
  WriteWhole(file + ".new", "new rows");
  std::filesystem::rename(file + ".new", file);
  diagnostics.Clear();
  EXPECT_EQ(platform::RunPendingFileOperations(), 1u);
  EXPECT_EQ(ReadWholeFile(file), "new rows");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the delete of " + winFile.ToUtf8() +
                          " recorded for this start was not made: it is no longer the file judged"),
            std::string::npos)
      << lines[0];

  // The keeper's lock, held by another open file description: the delete
  // waits for it.
  ASSERT_TRUE(record());
  RunPendingBehindHeldLock(lock, file, "deleted");
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(folder);
}

// A delete left to the next start acts only on the file as it was judged:
// one written since at the same size (its write time set back, too) is
// left, said in one line as written since; and what takes the file back
// into use cancels the delete.
TEST_F(ServiceBoot, AJudgedDeleteAtTheNextStartLeavesTheFileWrittenSinceAtTheSameSize) {
  const std::string folder = telu::test::MakeTempFolder("boot-written");
  const std::string file = folder + "/brenvo.fdb";
  CWideString winFile;
  ASSERT_EQ(platform::HostToWindowsPath(file, winFile), 0u);
  const auto record = [&] {
    WriteWhole(file, "three rows");
    platform::FileIdentity judged;
    return platform::IdentifyFile(winFile, judged) &&
           platform::MoveJudgedFileAtRestart(winFile, CWideString(), judged, u"Keeper.lock");
  };
  // In place, as the server writes a page: the same file, the same size.
  const auto rewrite = [&] {
    std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "THREE ROWS";
  };
  struct stat judgedTimes {};
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"written in place", rewrite},
      {"written in place, its write time set back",
       [&] {
         rewrite();
         const timespec times[2] = {judgedTimes.st_atim, judgedTimes.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
  };
  DiagnosticCapture diagnostics;
  const std::vector<std::string>& lines = diagnostics.Lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(record());
    ASSERT_EQ(::stat(file.c_str(), &judgedTimes), 0);
    // File times come from the kernel's coarse clock: the write comes in a
    // later tick than the judgement.
    ASSERT_TRUE(platform_test::WaitUntil([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > judgedTimes.st_ctim.tv_sec ||
             (now.tv_sec == judgedTimes.st_ctim.tv_sec && now.tv_nsec > judgedTimes.st_ctim.tv_nsec);
    }));
    c.meanwhile();
    diagnostics.Clear();
    EXPECT_EQ(platform::RunPendingFileOperations(), 1u);
    EXPECT_EQ(ReadWholeFile(file), "THREE ROWS");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the delete of " + winFile.ToUtf8() +
                            " recorded for this start was not made: it was written since it was recorded"),
              std::string::npos)
        << lines[0];
  }

  // Taken back into use: the delete is forgotten, named once.
  ASSERT_TRUE(record());
  EXPECT_EQ(platform::CancelPendingFileOperations(winFile),
            std::vector<std::string>{"the delete of " + winFile.ToUtf8()});
  EXPECT_TRUE(platform::CancelPendingFileOperations(winFile).empty());
  diagnostics.Clear();
  EXPECT_EQ(platform::RunPendingFileOperations(), 0u);
  EXPECT_EQ(ReadWholeFile(file), "three rows");
  EXPECT_TRUE(lines.empty()) << lines.front();
  std::filesystem::remove_all(folder);
}

// The key of the records goes with its last record, taken back or carried
// out, and stays while one is left.
TEST_F(ServiceBoot, TheKeyOfTheRecordsGoesWithTheirLast) {
  const std::string folder = telu::test::MakeTempFolder("boot-key");
  const auto keyIsThere = [] {
    platform::RegKey pending;
    return platform::RegKey::Open(platform::RegRoot::LocalMachine, u"SYSTEM\\Platform\\PendingFileOperations",
                                  platform::KEY_READ, pending) == 0;
  };
  const auto record = [&](const std::string& name) {
    CWideString winFile;
    EXPECT_EQ(platform::HostToWindowsPath(folder + "/" + name, winFile), 0u);
    WriteWhole(folder + "/" + name, "rows");
    platform::FileIdentity judged;
    EXPECT_TRUE(platform::IdentifyFile(winFile, judged) &&
                platform::MoveJudgedFileAtRestart(winFile, CWideString(), judged, u"Keeper.lock"));
    return winFile;
  };
  const CWideString first = record("brenvo.fdb");
  const CWideString second = record("old.fbk");
  EXPECT_EQ(platform::CancelPendingFileOperations(first).size(), 1u);
  EXPECT_TRUE(keyIsThere()) << "one record is left";
  EXPECT_EQ(platform::CancelPendingFileOperations(second).size(), 1u);
  EXPECT_FALSE(keyIsThere()) << "the last record was taken back";

  record("brenvo.fdb");
  EXPECT_TRUE(keyIsThere());
  EXPECT_EQ(platform::RunPendingFileOperations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder + "/brenvo.fdb"));
  EXPECT_FALSE(keyIsThere()) << "the last record was carried out";
  std::filesystem::remove_all(folder);
}

TEST(ServiceBootUnit, NameCarriesTheRootInSystemdsEscapedForm) {
  struct Case {
    std::string root;
    std::string name;
  };
  const Case cases[] = {
      {"/var/lib/telu", "telu-boot-var-lib-telu.service"},
      {"/", "telu-boot--.service"},
      {"//srv//telu root/", "telu-boot-srv-telu\\x20root.service"},
      {"/tmp/telu-test.AB/.x", "telu-boot-tmp-telu\\x2dtest.AB-.x.service"},
      {"/.hidden/ä", "telu-boot-\\x2ehidden-\\xc3\\xa4.service"},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(platform::BootUnitName(c.root, name)) << c.root;
    EXPECT_EQ(name, c.name) << c.root;
  }
  std::string name;
  EXPECT_FALSE(platform::BootUnitName("relative/root", name));
  EXPECT_FALSE(platform::BootUnitName("/with\nline", name));
  EXPECT_FALSE(platform::BootUnitName("/" + std::string(250, 'x'), name)) << "longer than systemd takes";
}

TEST(ServiceBootUnit, InstalledAndEnabledInTheUnitFolderThenRemoved) {
  const std::string folder = telu::test::MakeTempFolder("units");
  const char* saved = std::getenv("TELU_SYSTEMD_UNIT_FOLDER");
  const std::string savedFolder = saved != nullptr ? saved : "";
  ::setenv("TELU_SYSTEMD_UNIT_FOLDER", folder.c_str(), 1);
  std::string name;
  ASSERT_TRUE(platform::BootUnitName(platform::StateRoot(), name));
  const std::string unit = folder + "/" + name;
  const std::string link = folder + "/multi-user.target.wants/" + name;

  ASSERT_EQ(platform::InstallBootUnit("/opt/te%lu $x/bin/telu-boot"), 0u);
  std::ifstream in(unit);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Environment=\"TELU_ROOT=" + platform::StateRoot() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/te%%lu $$x/bin/telu-boot\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(unit.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), unit);

  EXPECT_EQ(platform::RemoveBootUnit(), 0u);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(platform::RemoveBootUnit(), 0u) << "nothing left to remove";
  ::setenv("TELU_SYSTEMD_UNIT_FOLDER", savedFolder.c_str(), 1);
}
