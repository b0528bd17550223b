// The service runs as root, so what the platform layer keeps under the state
// root is closed to other accounts: the well-known accounts' projection onto
// modes (Local is a group, Everyone never writes, a folder its group writes
// is sticky), the files root writes where others may write, the hives, the
// event log, and the mending of what an older build left open. Tests run as
// root, which hides permission faults: they check modes, and act as `nobody`
// where access itself is the point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "tests/platform/HelperProcess.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/LocalGroupSupport.h"

namespace {

using telu::test::ReadWholeFile;

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  { std::ofstream(path, std::ios::trunc) << text; }
  ::chmod(path.c_str(), mode);
}

// A state root and a Local group of the test's own.
class StateSecurity : public telu::test::PrivateStateRoot {
 protected:
  void SetUp() override {
    if (!group_.skip.empty()) GTEST_SKIP() << group_.skip;
    PrivateStateRoot::SetUp();
  }
  telu::test::TestLocalGroup group_;
};

platform::SecurityDescriptor Descriptor(std::vector<platform::AccessEntry> entries) {
  platform::SecurityDescriptor d;
  d.daclPresent = true;
  d.control = platform::SE_DACL_PRESENT;
  d.dacl = std::move(entries);
  return d;
}

constexpr uint32_t kAll = platform::GENERIC_ALL;
constexpr uint32_t kInherit = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;

// The library gives each folder it makes on the way to the catalogue's
// Local's inheritable all-access. The state root and the platform's folders
// in it keep a fresh root's modes through that: a default ACL there would
// be handed on to everything made below, the database server's instance
// among it. A folder below them takes the list.
TEST_F(StateSecurity, TheStateRootAndThePlatformsFoldersTakeNoAccessList) {
  ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
  const std::string programData = Root() + "/ProgramData";
  const std::string below = programData + "/Brenvo";
  for (const std::string& folder : {programData, below}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  const platform::SecurityDescriptor local = Descriptor({{false, kInherit, kAll, platform::kSidLocal}});
  for (const std::string& folder : {Root(), programData, Root() + "/", below})
    EXPECT_EQ(platform::ApplyHostFileSecurity(folder, local), 0u) << folder;
  for (const std::string& folder : {Root(), programData}) {
    const struct stat st = Stat(folder);
    EXPECT_EQ(ModeText(st.st_mode), "0755") << folder;
    EXPECT_EQ(st.st_gid, 0u) << folder;
    EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0), 0) << folder;
  }
  const struct stat st = Stat(below);
  EXPECT_EQ(ModeText(st.st_mode), "3775");
  EXPECT_EQ(st.st_gid, group_.gid);
}

TEST_F(StateSecurity, WellKnownAccountsProjectOntoGroupAndModeBits) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  enum Group { kKept, kLocal };
  struct Case {
    const char* what;
    mode_t before;
    std::vector<platform::AccessEntry> entries;
    mode_t after;
    Group group;
  };
  const Case cases[] = {
      {"Local all, inherited: the group's, sticky", 0755, {{false, kInherit, kAll, platform::kSidLocal}}, 03775, kLocal},
      {"Local read", 0700, {{false, kInherit, platform::GENERIC_READ, platform::kSidLocal}}, 02750, kLocal},
      {"Everyone all: others read, never write", 0700, {{false, kInherit, kAll, platform::kSidEveryone}}, 0705, kKept},
      {"Everyone on an open folder takes others' write away", 0777, {{false, 0, platform::GENERIC_READ,
                                                                     platform::kSidEveryone}}, 01775, kKept},
      {"Local and LocalSystem: the Local group keeps the class", 0755,
       {{false, kInherit, kAll, platform::kSidLocal}, {false, kInherit, kAll, platform::kSidLocalSystem}}, 03775, kLocal},
      {"LocalSystem after Local on a folder of the group", 03775, {{false, kInherit, kAll, platform::kSidLocalSystem}},
       03775, kKept},
  };
  for (const Case& c : cases) {
    const std::string folder = Root() + "/case";
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const bool startsLocal = std::string(c.what).find("folder of the group") != std::string::npos;
    if (startsLocal) {
      ASSERT_EQ(::chown(folder.c_str(), 0, group_.gid), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    const gid_t before = Stat(folder).st_gid;
    ASSERT_EQ(platform::ApplyHostFileSecurity(folder, Descriptor(c.entries)), 0u) << c.what;
    const struct stat st = Stat(folder);
    EXPECT_EQ(ModeText(st.st_mode), ModeText(c.after)) << c.what;
    EXPECT_EQ(st.st_gid, c.group == kLocal ? group_.gid : before) << c.what;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << c.what;
  }

  // Read back, a folder of the Local group gives Local its rights, and root
  // (LocalSystem) all of them; every account may read, none may write.
  const std::string folder = Root() + "/case";
  platform::SecurityDescriptor read;
  ASSERT_EQ(platform::ReadHostFileSecurity(folder, read), 0u);
  uint32_t mask = 0;
  ASSERT_EQ(platform::GetEffectiveRightsFromAcl(read.dacl, platform::kSidLocal, mask), 0u);
  EXPECT_EQ(mask, platform::FILE_ALL_ACCESS);
  ASSERT_EQ(platform::GetEffectiveRightsFromAcl(read.dacl, platform::kSidLocalSystem, mask), 0u);
  if (server.exists) {
    EXPECT_EQ(mask, platform::FILE_ALL_ACCESS);
  }
  ASSERT_EQ(platform::GetEffectiveRightsFromAcl(read.dacl, platform::kSidEveryone, mask), 0u);
  EXPECT_EQ(mask & platform::FILE_WRITE_DATA, 0u);

  // What the folder holds inherits the group, never others' write.
  const std::string file = folder + "/brenvo.fdb";
  WriteText(file, "catalogue", 0666);
  ASSERT_EQ(platform::ApplyHostFileSecurity(folder, Descriptor({{false, kInherit, kAll, platform::kSidLocal}})), 0u);
  EXPECT_EQ(Stat(file).st_gid, group_.gid);
  EXPECT_EQ(Stat(file).st_mode & S_IWOTH, 0u);
}

TEST_F(StateSecurity, WithoutTheLocalGroupLocalGetsNothing) {
  const std::string folder = Root() + "/nogroup";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ::chmod(folder.c_str(), 0755);
  ::setenv("TELU_LOCAL_GROUP", "telu-no-such-group", 1);
  const uint32_t applied =
      platform::ApplyHostFileSecurity(folder, Descriptor({{false, kInherit, kAll, platform::kSidLocal}}));
  ::setenv("TELU_LOCAL_GROUP", group_.name.c_str(), 1);
  ASSERT_EQ(applied, 0u);
  EXPECT_EQ(ModeText(Stat(folder).st_mode), "0755");
  EXPECT_EQ(Stat(folder).st_gid, 0u);
}

// Root writes traces and logs where the Local group writes too.
TEST_F(StateSecurity, FilesRootWritesInSharedFoldersAreNeverLinksOrOtherAccountsFiles) {
  const std::string folder = Root() + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string target = Root() + "/target";
  WriteText(target, "root's own", 0600);

  // A missing file is made with exactly the mode asked, whatever the umask.
  const mode_t oldMask = ::umask(077);
  int fd = platform::OpenHostFileForWriting(folder + "/made.log", false, 0640);
  ::umask(oldMask);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "a", 1), 1);
  ::close(fd);
  EXPECT_EQ(ModeText(Stat(folder + "/made.log").st_mode), "0640");
  // The caller's own file: appended, or emptied when asked.
  fd = platform::OpenHostFileForWriting(folder + "/made.log", false, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "b", 1), 1);
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(folder + "/made.log"), "ab");
  fd = platform::OpenHostFileForWriting(folder + "/made.log", true, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(folder + "/made.log"), "");
  // One a folder's access list opened to its group (or others) is the
  // caller's alone to write again.
  ASSERT_EQ(::chmod((folder + "/made.log").c_str(), 0772), 0);
  fd = platform::OpenHostFileForWriting(folder + "/made.log", false, 0640);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeText(Stat(folder + "/made.log").st_mode), "0750");

  ASSERT_EQ(::symlink(target.c_str(), (folder + "/link.log").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), (folder + "/hard.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/fifo.log").c_str(), 0600), 0);
  WriteText(folder + "/theirs.log", "another account's", 0644);
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (nobody) {
    ASSERT_EQ(::chown((folder + "/theirs.log").c_str(), nobody->uid, nobody->gid), 0);
  }
  for (const char* name : {"link.log", "hard.log", "fifo.log", "theirs.log"}) {
    if (std::string(name) == "theirs.log" && !nobody) continue;
    for (bool truncate : {false, true}) {
      platform::SetLastError(0);
      EXPECT_EQ(platform::OpenHostFileForWriting(folder + "/" + name, truncate, 0640), -1) << name;
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED) << name;
    }
  }
  EXPECT_EQ(ReadWholeFile(target), "root's own");
  EXPECT_EQ(ModeText(Stat(target).st_mode), "0600");
  if (nobody) {
    EXPECT_EQ(ReadWholeFile(folder + "/theirs.log"), "another account's");
  }
}

// Nor through a link on the way: whoever owns a link in a folder above the
// file would choose where root writes.
TEST_F(StateSecurity, FilesRootWritesAreNeverReachedThroughALinkOnTheWay) {
  const std::string shared = Root() + "/shared";
  const std::string rootOnly = Root() + "/root-only";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shared + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/via").c_str()), 0);
  ASSERT_EQ(::symlink(rootOnly.c_str(), (shared + "/sub/in").c_str()), 0);
  ASSERT_EQ(::symlink(shared.c_str(), (Root() + "/alias").c_str()), 0);
  struct Case {
    std::string path;
    std::string link;  // the component refused
  };
  const Case cases[] = {
      {shared + "/via/qzdba.log", shared + "/via"},
      {shared + "/sub/in/qzdba.log", shared + "/sub/in"},
      {Root() + "/alias/sub/qzdba.log", Root() + "/alias"},
      {Root() + "/alias/../shared/sub/qzdba.log", Root() + "/alias"},
  };
  for (const Case& c : cases) {
    std::string refusal;
    platform::SetLastError(0);
    EXPECT_EQ(platform::OpenHostFileStream(c.path, false, 0640, &refusal), nullptr) << c.path;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED) << c.path;
    EXPECT_EQ(refusal, "a link stands at " + c.link) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
  EXPECT_EQ(ModeText(Stat(rootOnly).st_mode), "0700");
  // The same folders without a link on the way take the file; a relative
  // path is walked from the current folder the same way.
  std::FILE* direct = platform::OpenHostFileStream(shared + "/sub/qzdba.log", false, 0640);
  ASSERT_NE(direct, nullptr);
  std::fclose(direct);
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(shared.c_str()), 0);
  std::string refusal;
  const int relative = platform::OpenHostFileForWriting("via/x.log", false, 0640, &refusal);
  std::FILE* relativeOk = platform::OpenHostFileStream("sub/relative.log", false, 0640);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(relative, -1);
  EXPECT_EQ(refusal, "a link stands at via");
  ASSERT_NE(relativeOk, nullptr);
  std::fclose(relativeOk);
  EXPECT_TRUE(std::filesystem::is_regular_file(shared + "/sub/relative.log"));

  // Below the state root the walk starts at the root's own descriptor, as
  // the state-root walk opened it: a link at the root's name, even root's,
  // is no root to write below.
  const std::string linkedRoot = Root() + "/linked-root";
  ASSERT_EQ(::symlink(shared.c_str(), linkedRoot.c_str()), 0);
  ::setenv("TELU_ROOT", linkedRoot.c_str(), 1);
  std::string belowRefusal;
  const int belowLinkedRoot = platform::OpenHostFileForWriting(linkedRoot + "/sub/root.log", false, 0640, &belowRefusal);
  ::setenv("TELU_ROOT", Root().c_str(), 1);
  EXPECT_EQ(belowLinkedRoot, -1);
  EXPECT_EQ(belowRefusal, "its state root is refused");
  EXPECT_FALSE(std::filesystem::exists(shared + "/sub/root.log"));
  EXPECT_TRUE(std::filesystem::is_empty(rootOnly));
}

// HKLM holds the stored database passwords: root and the Local group read
// it, nobody else; only root opens its lock.
TEST_F(StateSecurity, HivesAreClosedToOthersAndTheMachineHiveToAllButTheLocalGroup) {
  const std::string registry = Root() + "/registry";
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(u"Software\\Brenvo"),
                                     platform::KEY_ALL_ACCESS, key),
            0u);
  ASSERT_EQ(key.SetString(u"Password", CWideString(u"secret")), 0u);
  EXPECT_EQ(ModeText(Stat(registry).st_mode), "0755");
  EXPECT_EQ(ModeText(Stat(registry + "/HKLM.reg").st_mode), "0640");
  EXPECT_EQ(Stat(registry + "/HKLM.reg").st_gid, group_.gid);
  EXPECT_EQ(ModeText(Stat(registry + "/HKLM.reg.lock").st_mode), "0600");

  // A hive an older build left readable by every account is closed at the
  // next change; the temporary file and the rename keep the mode.
  ::chmod((registry + "/HKLM.reg").c_str(), 0644);
  ::chown((registry + "/HKLM.reg").c_str(), 0, 0);
  ASSERT_EQ(key.SetString(u"Password", CWideString(u"secret2")), 0u);
  EXPECT_EQ(ModeText(Stat(registry + "/HKLM.reg").st_mode), "0640");
  EXPECT_EQ(Stat(registry + "/HKLM.reg").st_gid, group_.gid);

  if (const std::optional<telu::test::Account> nobody = telu::test::Nobody()) {
    // Both reach the folder, as they reach /var/lib/telu/registry.
    const std::string parent = std::filesystem::path(Root()).parent_path().string();
    ::chmod(parent.c_str(), 0755);
    ::chmod(Root().c_str(), 0755);
    const std::string hive = registry + "/HKLM.reg";
    EXPECT_EQ(telu::test::AsAccount(*nobody, [&] { return ::open(hive.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0)
        << "another account read the stored passwords";
    telu::test::Account member = *nobody;
    member.groups = {group_.gid};
    EXPECT_EQ(telu::test::AsAccount(member, [&] { return ::open(hive.c_str(), O_RDONLY) >= 0 ? 0 : 1; }), 0)
        << "a member of the Local group cannot read the machine's settings";
    ::chmod(parent.c_str(), 0700);
  }

  // Users' hives: in a folder of the Local group with the sticky bit, never
  // open to others; a planted link is never read.
  platform::RegKey zoe;
  ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::Users, CWideString(u"zoe\\Software"),
                                     platform::KEY_ALL_ACCESS, zoe),
            0u);
  ASSERT_EQ(zoe.SetDword(u"x", 1), 0u);
  EXPECT_EQ(ModeText(Stat(registry + "/users").st_mode), "3770");
  EXPECT_EQ(Stat(registry + "/users").st_gid, group_.gid);
  EXPECT_EQ(Stat(registry + "/users/zoe.reg").st_mode & 0007, 0u);
  const std::string target = Root() + "/not-a-hive";
  WriteText(target, "[HKEY_USERS\\mallory\\Planted]\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), (registry + "/users/mallory.reg").c_str()), 0);
  platform::RegKey mallory;
  EXPECT_EQ(platform::RegKey::Open(platform::RegRoot::Users, CWideString(u"mallory\\Planted"), platform::KEY_READ,
                                   mallory),
            platform::ERROR_ACCESS_DENIED);
}

TEST_F(StateSecurity, EventLogIsRootsAloneAndWhatAnOlderBuildLeftThereIsNeverWritten) {
  // An older build's folder, which the Local group wrote in: root's file
  // writable by the group, a member's file and a link at root's names.
  const std::string folder = Root() + "/log/eventlog";
  ASSERT_EQ(::mkdir((Root() + "/log").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 0, group_.gid), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 03770), 0);
  WriteText(folder + "/Old.log", "old line\n", 0660);
  WriteText(folder + "/Foreign.log", "forged line\n", 0660);
  ASSERT_EQ(::chown((folder + "/Foreign.log").c_str(), 65534, group_.gid), 0);
  const std::string target = Root() + "/target";
  WriteText(target, "root's own", 0600);
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/Planted.log").c_str()), 0);

  for (const char16_t* source : {u"Old", u"Foreign", u"Planted"})
    ASSERT_TRUE(platform::ReportEvent(source, platform::EVENTLOG_INFORMATION_TYPE, u"new line"))
        << CWideString(source).ToUtf8();
  EXPECT_EQ(ModeText(Stat(folder).st_mode), "0750");
  EXPECT_EQ(Stat(folder).st_gid, group_.gid);
  EXPECT_EQ(ModeText(Stat(Root() + "/log").st_mode), "0755");
  for (const char16_t* source : {u"Old", u"Foreign", u"Planted"}) {
    const std::string log = platform::EventLogPath(source);
    EXPECT_EQ(log, folder + "/" + CWideString(source).ToUtf8() + ".log");
    EXPECT_TRUE(S_ISREG(Stat(log).st_mode)) << log;
    EXPECT_EQ(Stat(log).st_uid, 0u) << log;
    EXPECT_EQ(ModeText(Stat(log).st_mode), "0640") << log;
    EXPECT_EQ(Stat(log).st_gid, group_.gid) << log;
    const std::string text = ReadWholeFile(log);
    EXPECT_NE(text.find("\tnew line\n"), std::string::npos) << log;
    EXPECT_EQ(text.find("forged"), std::string::npos) << log;
  }
  // Root's old lines are kept, in a file nobody writes any more.
  EXPECT_EQ(ReadWholeFile(platform::EventLogPath(u"Old") + ".1"), "old line\n");
  EXPECT_EQ(ReadWholeFile(target), "root's own");
  // Other accounts report in a folder of their own.
  EXPECT_EQ(ModeText(Stat(folder + "/accounts").st_mode), "3770");
  EXPECT_EQ(Stat(folder + "/accounts").st_gid, group_.gid);
}

// What an older build left open (1777, 2777, 0666) among what the platform
// makes is closed, its folders set as a fresh root has them; whatever else lies under the root (watched media, the
// database instance, a folder the platform does not make), the root itself,
// what belongs to another account, and what a link points at stay as they
// are.
TEST_F(StateSecurity, MendingTheStateTreeClosesOnlyWhatThePlatformMakes) {
  const std::string root = Root() + "/old";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  struct Entry {
    std::string path;
    bool folder;
    mode_t before, after;
  };
  // The platform's folders get what a fresh root gives them.
  const mode_t groupFolder = platform::LocalGroupId() ? 03770 : 01700;
  const std::vector<Entry> entries = {
      {root + "/registry", true, 0777, 0755},
      {root + "/registry/HKLM.reg", false, 0666, 0664},
      {root + "/run", true, 01777, 0755},
      {root + "/run/events", true, 01777, groupFolder},
      {root + "/run/events/Event-x", false, 0666, 0664},
      {root + "/log", true, 0755, 0755},
      {root + "/log/eventlog", true, 02777, 0750},
      {root + "/log/eventlog/Telu.log", false, 0666, 0664},
      {root + "/ProgramData", true, 0777, 0755},
      // Not the platform's: kept.
      {root + "/run/events/sub", true, 01777, 01777},
      {root + "/run/extra", true, 0777, 0777},
      {root + "/ProgramData/Brenvo", true, 02777, 02777},
      {root + "/demo", true, 01777, 01777},
      {root + "/demo/song.mp3", false, 0666, 0666},
      {root + "/firebird", true, 0777, 0777},
      {root + "/firebird/firebird.log", false, 0666, 0666},
  };
  for (const Entry& e : entries) {
    if (e.folder)
      ASSERT_EQ(::mkdir(e.path.c_str(), 0700), 0);
    else
      WriteText(e.path, "x", 0600);
    ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0);
  }
  const std::string outside = Root() + "/outside";
  WriteText(outside, "x", 0666);
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/log/eventlog/link.log").c_str()), 0);
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  const std::string theirs = root + "/run/events/theirs";
  WriteText(theirs, "x", 0666);
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  if (nobody) {
    ASSERT_EQ(::chown(theirs.c_str(), nobody->uid, nobody->gid), 0);
  }

  EXPECT_EQ(platform::SecureStateTree(root), 0u);
  for (const Entry& e : entries) EXPECT_EQ(ModeText(Stat(e.path).st_mode), ModeText(e.after)) << e.path;
  EXPECT_EQ(ModeText(Stat(root).st_mode), "1777");
  EXPECT_EQ(ModeText(Stat(outside).st_mode), "0666");
  if (nobody) {
    EXPECT_EQ(ModeText(Stat(theirs).st_mode), "0666");
  }
}

// The state root is trusted as sshd trusts its key paths: resolved, it and
// every folder above it are root's and written by no one else unless sticky.
// A refused root names the folder at fault, and the platform makes nothing
// below it.
TEST_F(StateSecurity, AStateRootBelowAFolderAnotherAccountCouldSwapIsRefused) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  const std::string theirs = "belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root";
  // The case's folder is root's, nobody's, or nobody's link to a folder of
  // root's (which nobody may point elsewhere at any time).
  enum Owner { kRoots, kNobodys, kNobodysLink };
  struct Case {
    const char* what;
    mode_t mode;        // of the case's folder
    Owner owner;
    const char* root;   // below the case's folder
    std::string fault;  // empty: accepted
  };
  const Case cases[] = {
      {"below a folder every account writes", 0777, kRoots, "/var", "is writable by every account without the sticky bit (mode 0777)"},
      {"below a folder its group writes", 0775, kRoots, "/var", "is writable by the group gid 0 without the sticky bit"},
      {"below a folder of another account", 0755, kNobodys, "/var", theirs},
      {"the root itself another account's", 0755, kNobodys, "", theirs},
      {"an open folder further up, a sound one between", 0777, kRoots, "/mid/var", "is writable by every account"},
      {"not made yet, deep below an open folder", 0777, kRoots, "/a/b/c", "is writable by every account"},
      {"the root itself open", 0777, kRoots, "", "is writable by every account"},
      {"through another account's link to root's folder", 0755, kNobodysLink, "/var",
       "is a link of the account nobody (" + std::to_string(nobody->uid) + "), not root"},
      {"below a sticky folder, as /tmp", 01777, kRoots, "/var", ""},
      {"below a sticky folder of the group", 03770, kRoots, "/var", ""},
      {"below root's folder", 0755, kRoots, "/mid/var", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string folder = Root() + "/case" + std::to_string(++index);
    const std::string real = c.owner == kNobodysLink ? folder + "-target" : folder;
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((real + "/mid").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.owner == kNobodys) {
      ASSERT_EQ(::chown(folder.c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.owner == kNobodysLink) {
      ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
      ASSERT_EQ(::lchown(folder.c_str(), nobody->uid, nobody->gid), 0);
    }
    const std::string root = folder + c.root;
    const std::optional<std::string> refusal = platform::StateRootRefusal(root);
    const bool accepted = c.fault.empty();
    if (accepted) {
      EXPECT_FALSE(refusal) << c.what << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_NE(refusal->find("state root " + root + " refused: " + folder + " " + c.fault), std::string::npos)
          << c.what << ": " << *refusal;
    }
    // What the platform makes under the root: nothing below a refused one.
    std::vector<std::string> lines;
    auto previous = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
    const uint32_t made = platform::EnsurePrivateFolder(root + "/run/services");
    const uint32_t madeGroup = platform::EnsureGroupFolder(root + "/run/events");
    platform::SetDiagnosticSink(previous);
    EXPECT_EQ(made, accepted ? 0u : 5u) << c.what;
    EXPECT_EQ(madeGroup, accepted ? 0u : 5u) << c.what;
    EXPECT_EQ(std::filesystem::exists(root + "/run"), accepted) << c.what;
    if (!accepted) {
      ASSERT_EQ(lines.size(), 2u) << c.what;
      // The root lies below the state root: the walk from the state root's
      // descriptor names another account's entry with its owner.
      const std::string owner = "of the account nobody (" + std::to_string(nobody->uid) + ")";
      const bool named = lines[0].find(folder + " " + c.fault) != std::string::npos ||
                         (c.owner != kRoots && lines[0].find(folder + " is a ") != std::string::npos &&
                          lines[0].find(owner) != std::string::npos);
      EXPECT_TRUE(named) << c.what << ": " << lines[0];
    }
  }
}

// What another account plants at a missing name in the moment between the
// judgement of the way and the making of the folder (set by the test, run
// by the creation hook once, as that account).
struct Plant {
  telu::test::Account account;
  std::string at;      // the folder about to be made
  std::string target;  // of a link; empty: a folder of the account's own
  int result = -1;     // the planting child's exit code
};
Plant* g_plant = nullptr;

void PlantAtMissingName(const std::string& folder) {
  Plant* plant = g_plant;
  if (plant == nullptr || folder != plant->at) return;
  g_plant = nullptr;
  plant->result = telu::test::AsAccount(plant->account, [plant] {
    const int made =
        plant->target.empty() ? ::mkdir(plant->at.c_str(), 0777) : ::symlink(plant->target.c_str(), plant->at.c_str());
    return made == 0 ? 0 : 1;
  });
}

// A state root not made yet below a sticky folder every account writes in
// (as one below /tmp): root is held at its first folder creation while
// `nobody` plants a link to root's folder, a link to root's file, or a
// folder of its own at the missing name, the first of several to make or
// the last one. Nothing outside changes mode or gets anything of root's;
// the refusal is one line naming what stood there.
TEST_F(StateSecurity, AFolderPlantedAtAMissingNameOfTheStateIsRefusedNeverFollowed) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  platform_test::OpenStateRootPath();
  const std::string open = Root() + "/open";
  const std::string rootsFolder = Root() + "/roots-folder";
  const std::string rootsFile = Root() + "/roots-file";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
  WriteText(rootsFile, "root's\n", 0600);
  struct Case {
    const char* what;
    std::string target;
    uint32_t error;
    std::string line;  // what the refusal names
  };
  const std::string owner = "of the account nobody (" + std::to_string(nobody->uid) + ")";
  const Case cases[] = {
      {"a link to root's folder", rootsFolder, 5, " is a link " + owner + ", no folder"},
      {"a link to root's file", rootsFile, 5, " is a link " + owner + ", no folder"},
      {"a folder of nobody's", "", 5, " is a folder " + owner + ", not root"},
  };
  const platform::FolderCreationHook previous = platform::SetFolderCreationHook(PlantAtMissingName);
  int n = 0;
  for (const Case& c : cases) {
    for (const bool group : {false, true}) {
      for (const bool last : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (group ? ", a group folder" : ", a private folder") +
                     (last ? ", the last name" : ", the first of several names"));
        const std::string state = open + "/state" + std::to_string(n++);
        Plant plant{*nobody, state, c.target};
        g_plant = &plant;
        std::vector<std::string> lines;
        auto sink = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
        const uint32_t result = group ? platform::EnsureGroupFolder(last ? state : state + "/run/events")
                                      : platform::EnsurePrivateFolder(last ? state : state + "/run/services");
        platform::SetDiagnosticSink(sink);
        g_plant = nullptr;
        ASSERT_EQ(plant.result, 0) << "nothing was planted";
        EXPECT_EQ(result, c.error);
        EXPECT_EQ(lines.size(), 1u);
        if (!lines.empty()) {
          EXPECT_NE(lines[0].find(state + c.line), std::string::npos) << lines[0];
          EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
        }
        if (c.target.empty()) {
          EXPECT_EQ(Stat(state).st_uid, nobody->uid);
          EXPECT_TRUE(std::filesystem::is_empty(state));
        }
      }
    }
  }
  platform::SetFolderCreationHook(previous);
  EXPECT_EQ(ModeText(Stat(rootsFolder).st_mode), "0700");
  EXPECT_TRUE(std::filesystem::is_empty(rootsFolder));
  EXPECT_EQ(ModeText(Stat(rootsFile).st_mode), "0600");
  EXPECT_EQ(Stat(rootsFile).st_gid, 0u);
  EXPECT_EQ(ReadWholeFile(rootsFile), "root's\n");
  EXPECT_EQ(ModeText(Stat(open).st_mode), "1777");
}

// Below the state root a folder is reached from the root's descriptor, by
// the system's one spelling: a name `nobody` made in another case is never
// taken for the system's folder (elsewhere, as among watched media, it
// still is), and a link or a folder of its own at the exact name is refused,
// never followed, whichever code makes the folder.
TEST_F(StateSecurity, BelowTheStateRootAnotherAccountsNameIsNeverTheSystemsFolder) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  platform_test::OpenStateRootPath();
  const std::string data = Root() + "/ProgramData";
  const std::string target = Root() + "-target";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const auto windows = [](const std::string& host) {
    CWideString path;
    EXPECT_EQ(platform::HostToWindowsPath(host, path), 0u) << host;
    return path;
  };
  const auto asNobody = [&](const std::function<int()>& body) { return telu::test::AsAccount(*nobody, body); };
  ASSERT_EQ(asNobody([&] { return ::mkdir((data + "/BRENVO").c_str(), 0777); }), 0);
  EXPECT_EQ(platform::GetFileAttributes(windows(data + "/Brenvo")), platform::INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(platform::CreateDirectory(windows(data + "/Brenvo")));
  EXPECT_EQ(Stat(data + "/Brenvo").st_uid, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(data + "/BRENVO"));
  // The special folders' own making goes the same way.
  std::string host;
  EXPECT_EQ(platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, true, host), 0u);
  EXPECT_EQ(host, data);
  // At the exact name: refused in one line, nothing made through it.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a folder of nobody's");
    const std::string at = data + (link ? "/Linked" : "/Owned");
    ASSERT_EQ(asNobody([&] { return link ? ::symlink(target.c_str(), at.c_str()) : ::mkdir(at.c_str(), 0777); }), 0);
    std::vector<std::string> lines;
    auto sink = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(platform::CreateDirectory(windows(at + "/Common")));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::EnsurePrivateFolder(at + "/Common"), platform::ERROR_ACCESS_DENIED);
    platform::SetDiagnosticSink(sink);
    EXPECT_EQ(lines.size(), 2u);
    if (!link) {
      EXPECT_TRUE(std::filesystem::is_empty(at));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_EQ(ModeText(Stat(target).st_mode), "0700");
  // Outside the state root a name in another case is still found.
  ASSERT_EQ(::mkdir((target + "/Media").c_str(), 0755), 0);
  ASSERT_EQ(::chown((target + "/Media").c_str(), nobody->uid, nobody->gid), 0);
  EXPECT_NE(platform::GetFileAttributes(windows(target + "/MEDIA")), platform::INVALID_FILE_ATTRIBUTES);
  std::filesystem::remove_all(target);
}

// Once the walk refused the state root (a link planted at its missing name
// as root made its first folder), nothing below that root is made or opened
// by the process any more, by any of the ways that make folders, even when
// the plant is gone again.
TEST_F(StateSecurity, AStateRootRefusedOnceHasNothingMadeBelowIt) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  platform_test::OpenStateRootPath();
  const std::string open = Root() + "/open";
  const std::string rootsFolder = Root() + "/roots-folder";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
  const std::string state = open + "/state";
  ::setenv("TELU_ROOT", state.c_str(), 1);
  Plant plant{*nobody, state, rootsFolder};
  g_plant = &plant;
  const platform::FolderCreationHook previous = platform::SetFolderCreationHook(PlantAtMissingName);
  std::vector<std::string> lines;
  auto sink = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(platform::EnsurePrivateFolder(state + "/registry"), platform::ERROR_ACCESS_DENIED);
  platform::SetFolderCreationHook(previous);
  g_plant = nullptr;
  ASSERT_EQ(plant.result, 0) << "nothing was planted";
  EXPECT_EQ(platform::RefusedStateRoot().value_or(""),
            "state root " + state + " refused: " + state + " is a link of the account nobody (" +
                std::to_string(nobody->uid) + "), no folder; remove it and start again");
  ASSERT_EQ(::unlink(state.c_str()), 0);
  std::string host;
  int fd = -1;
  EXPECT_EQ(platform::EnsureGroupFolder(state + "/run/events"), platform::ERROR_ACCESS_DENIED);
  EXPECT_NE(platform::GetSpecialFolderHostPath(platform::kFolderCommonAppData, true, host), 0u);
  EXPECT_EQ(platform::OpenStateFolder(state, fd), platform::ERROR_ACCESS_DENIED);
  platform::SetDiagnosticSink(sink);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(open));
  EXPECT_TRUE(std::filesystem::is_empty(rootsFolder));
  ::setenv("TELU_ROOT", Root().c_str(), 1);
}

// A folder on the way to a file swapped for a link after the walk judged
// it: set by the test, done by the creation hook when root is about to make
// the last folder the file needs (the walk holds the folders above it open).
struct Swap {
  std::string at;      // the folder whose making triggers the swap
  std::string folder;  // the folder on the way, replaced by a link
  std::string target;  // where the link leads
  bool done = false;
};
Swap* g_swap = nullptr;

void SwapForLink(const std::string& folder) {
  Swap* swap = g_swap;
  if (swap == nullptr || folder != swap->at) return;
  g_swap = nullptr;
  swap->done = ::rename(swap->folder.c_str(), (swap->folder + ".judged").c_str()) == 0 &&
               ::symlink(swap->target.c_str(), swap->folder.c_str()) == 0;
}

// The files below the state root (a hive, the event log, a run file, the
// backups' folder, the restore's record, a local server's socket, the
// access read of a folder) are reached from the descriptors the walk judged, never
// by their path again: a folder on the way that has become a link since
// leads nowhere (traces take the walk of OpenHostFileStream, tested above).
// Only root may change root's folders; the swap stands for any change
// between the judgement and the use.
TEST_F(StateSecurity, AFolderSwappedForALinkAfterTheWalkLeadsNoFileOfTheStateElsewhere) {
  platform_test::OpenStateRootPath();
  struct Case {
    const char* what;
    std::string at;        // below Root()
    std::string swapped;   // below Root()
    std::string awaiting;  // a folder in the target a path would lead on to
    std::function<bool()> reached;
  };
  const std::string backups = Root() + "/db/DBBackup";
  const std::string record = Root() + "/cat/Database/TmpRest.rec";
  const std::string secured = Root() + "/sec/Database";
  const Case cases[] = {
      {"a user's hive", "registry/users", "registry", "users",
       [] {
         platform::RegKey key;
         return platform::RegKey::Create(platform::RegRoot::Users, CWideString(u"zoe\\Software"),
                                         platform::KEY_ALL_ACCESS, key) == 0 &&
                key.SetDword(u"x", 1) == 0;
       }},
      {"root's event log", "log/eventlog/accounts", "log/eventlog", "",
       [] { return platform::ReportEvent(u"SwapTest", platform::EVENTLOG_INFORMATION_TYPE, u"one line"); }},
      {"a named event's lock file", "run/events", "run", "events",
       [] {
         platform::NamedEvent event;
         return event.Create(u"Global\\SwapTest") == 0;
       }},
      {"the backups' folder", "db/DBBackup", "db", "DBBackup",
       [&backups] {
         if (platform::EnsurePrivateFolder(backups, 0700) != 0) return false;
         platform::ServerFolderHandle handle;
         std::string reason;
         return handle.Open(backups, reason) == 0;
       }},
      {"the restore's record", "cat/Database", "cat", "Database",
       [&record] {
         if (platform::EnsurePrivateFolder(platform::HostParent(record), 0700) != 0) return false;
         int fd = platform::OpenRecordFile(record, true);
         const bool opened = fd >= 0;
         const bool written = platform::WriteRecordFile(fd, record, "restoring\n");
         platform::CloseRecordFile(fd);
         return opened || written || platform::RemoveRecordFile(record);
       }},
      {"a local server's socket", "run/com", "run", "com",
       [] {
         platform::CoInitialize();
         uint32_t cookie = 0;
         const platform::HRESULT registered = platform::CoRegisterClassObject(
             platform::GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E71}"),
             [](const platform::Guid&, platform::ComPtr&) { return platform::E_NOINTERFACE; },
             platform::CLSCTX_LOCAL_SERVER, platform::REGCLS_MULTIPLEUSE, cookie);
         if (platform::Succeeded(registered)) platform::CoRevokeClassObject(cookie);
         platform::CoUninitialize();
         return platform::Succeeded(registered);
       }},
      {"the security read", "sec/Database", "sec", "Database",
       [&secured] {
         if (platform::EnsurePrivateFolder(secured, 0700) != 0) return false;
         platform::SecurityDescriptor descriptor;
         return platform::ReadHostFileSecurity(secured, descriptor) == 0;
       }},
  };
  const platform::FolderCreationHook previous = platform::SetFolderCreationHook(SwapForLink);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = Root() + "/target" + std::to_string(n++);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    if (!c.awaiting.empty()) {
      ASSERT_EQ(::mkdir((target + "/" + c.awaiting).c_str(), 0700), 0);
    }
    Swap swap{Root() + "/" + c.at, Root() + "/" + c.swapped, target};
    g_swap = &swap;
    const bool reached = c.reached();
    g_swap = nullptr;
    ASSERT_TRUE(swap.done) << "nothing was swapped";
    EXPECT_FALSE(reached);
    size_t entries = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(target);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      ++entries;
    EXPECT_EQ(entries, c.awaiting.empty() ? 0u : 1u) << "something was made through the link";
    EXPECT_EQ(ModeText(Stat(target).st_mode), "0700");
    // The judged folder back at its name: rows that share a folder (run)
    // each find it sound.
    ASSERT_EQ(::unlink(swap.folder.c_str()), 0);
    ASSERT_EQ(::rename((swap.folder + ".judged").c_str(), swap.folder.c_str()), 0);
  }
  platform::SetFolderCreationHook(previous);
  EXPECT_FALSE(platform::RefusedStateRoot().has_value());
}

// Access below the state root is set through the entry's own descriptor,
// reached from the root's: a link a member of the Local group put in a
// folder of the group (as TELU is) is never followed to root's folder, by
// the route every caller takes (GrantAllAccess, ApplyToNamedObject).
TEST_F(StateSecurity, AccessSetBelowTheStateRootNeverFollowsAMembersLink) {
  std::optional<telu::test::Account> member = telu::test::Nobody({group_.gid});
  if (!member) GTEST_SKIP() << "needs root and the account nobody";
  const std::string parent = std::filesystem::path(Root()).parent_path().string();
  ::chmod(parent.c_str(), 0755);
  ::chmod(Root().c_str(), 0755);
  const std::string shared = Root() + "/TELU";
  const std::string rootsFolder = Root() + "/roots";
  ASSERT_EQ(platform::EnsureGroupFolder(shared), 0u);
  ASSERT_EQ(::mkdir(rootsFolder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((rootsFolder + "/inner").c_str(), 0700), 0);
  ASSERT_EQ(telu::test::AsAccount(*member, [&] {
              return ::symlink(rootsFolder.c_str(), (shared + "/via").c_str()) == 0 ? 0 : 1;
            }),
            0);
  ::chmod(parent.c_str(), 0700);
  CWideString windows;
  ASSERT_EQ(platform::HostToWindowsPath(shared + "/via/inner", windows), 0u);
  const platform::SecurityDescriptor everyone = Descriptor({{false, kInherit, kAll, platform::kSidEveryone}});
  EXPECT_EQ(platform::SetNamedSecurityInfo(windows, platform::SE_FILE_OBJECT, platform::DACL_SECURITY_INFORMATION,
                                           everyone),
            platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(ModeText(Stat(rootsFolder + "/inner").st_mode), "0700");
  EXPECT_EQ(ModeText(Stat(rootsFolder).st_mode), "0700");
  // The same folder reached without the link takes the access list.
  ASSERT_EQ(::mkdir((shared + "/own").c_str(), 0700), 0);
  ASSERT_EQ(platform::ApplyHostFileSecurity(shared + "/own", everyone), 0u);
  EXPECT_EQ(Stat(shared + "/own").st_mode & 0007, 0005u);
}

// The way is followed as the kernel resolves it: the folders checked are
// those the root really lies in, whatever links the name holds; a name with
// "." or ".." is refused.
TEST_F(StateSecurity, AStateRootIsJudgedByTheFoldersItResolvesTo) {
  const std::string open = Root() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string sound = Root() + "/sound";
  ASSERT_EQ(::mkdir(sound.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((open + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(open.c_str(), (sound + "/to-open").c_str()), 0);
  ASSERT_EQ(::symlink((Root() + "/missing").c_str(), (sound + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../sound", (sound + "/again").c_str()), 0);
  ASSERT_EQ(::symlink("../open/inner", (sound + "/into-open").c_str()), 0);
  WriteText(sound + "/file", "x", 0644);
  struct Case {
    std::string root;
    std::string refused;  // empty: accepted
  };
  const std::string dots = "it holds \".\" or \"..\"; name the folder by its own path";
  const Case cases[] = {
      {sound + "/to-open/var", open + " is writable by every account"},
      {sound + "/to-open/inner", open + " is writable by every account"},
      // "." and ".." are refused: "x/.." stands for whatever folder is
      // there once a missing x is made.
      {open + "/../sound/var", dots},
      {sound + "/missing/..", dots},
      {sound + "/./var", dots},
      {sound + "/var/.", dots},
      {sound + "/dangling/var", sound + "/dangling cannot be resolved"},
      {sound + "/file/var", sound + "/file is not a folder"},
      {sound + "//var/", ""},
      // A relative link is followed from the folder that holds it.
      {sound + "/again/again/var", ""},
      {sound + "/into-open/var", open + " is writable by every account"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = platform::StateRootRefusal(c.root);
    if (c.refused.empty()) {
      EXPECT_FALSE(refusal) << c.root << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.root;
      EXPECT_NE(refusal->find(" refused: " + c.refused), std::string::npos) << *refusal;
    }
  }
  // The suite's own root lies below the temporary folder (1777, like /tmp).
  EXPECT_FALSE(platform::StateRootRefusal()) << *platform::StateRootRefusal();
}

}  // namespace

namespace {

// Whether the path carries a default ACL.
bool HasDefaultAcl(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
}

}  // namespace

// A catalogue's folder an older build left to root and the Local group (a
// group-writable folder with a default ACL, catalogue and backups 0660/0640
// root's): handed over, the folder is root's and shared with the server's
// account (sticky, so the account never renames root's entries), the
// catalogue the account's by name, and the backups' folder once handed over
// by itself. Root's own entries there (the restore's record, the
// configuration folder) and anything else stay as they are; a link is never
// followed and a file with a second name never given away (that name may be
// any file the account could link), which is said once.
TEST_F(StateSecurity, TheCatalogueFolderIsSharedWithTheServersAccount) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account " << server.name;
  const std::optional<telu::test::Account> member = telu::test::Nobody({group_.gid});
  if (!member) GTEST_SKIP() << "needs the account nobody";
  platform_test::OpenStateRootPath();  // other accounts reach the root as /var/lib
  const std::string folder = Root() + "/Database";
  const std::string backups = folder + "/DBBackup";
  const std::string config = folder + "/TELU";
  const std::string outside = Root() + "/root-only";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  WriteText(folder + "/brenvo.fdb", "catalogue", 0660);
  WriteText(folder + "/TmpRest.rec", "moving\n", 0600);
  WriteText(folder + "/other.fdb", "not named", 0640);
  WriteText(backups + "/BRENVO_2000_01_01_1.FBK", "backup", 0640);
  WriteText(outside + "/secret", "root's", 0600);
  WriteText(outside + "/linked-twice", "root's, open", 0666);
  WriteText(outside + "/backup-twice", "root's, open", 0666);
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (folder + "/linked.fdb").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/linked-folder").c_str()), 0);
  ASSERT_EQ(::link((outside + "/linked-twice").c_str(), (folder + "/twice.fdb").c_str()), 0);
  ASSERT_EQ(::link((outside + "/backup-twice").c_str(), (backups + "/BRENVO_1.FBK").c_str()), 0);
  for (const std::string& path :
       {folder, backups, config, folder + "/brenvo.fdb", backups + "/BRENVO_2000_01_01_1.FBK"})
    ASSERT_EQ(::chown(path.c_str(), 0, group_.gid), 0);
  ::chmod(folder.c_str(), 03770);
  ::chmod(backups.c_str(), 02770);
  ::chmod(config.c_str(), 03770);
  const uint8_t acl[] = {2, 0, 0, 0, 1, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                         0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl, sizeof acl, 0), 0);

  telu::test::DiagnosticCapture diagnostics;
  const std::vector<std::string> named = {"brenvo.fdb", "linked.fdb", "twice.fdb", "missing.fdb"};
  ASSERT_EQ(platform::HandDatabaseFolderToServer(folder, named), 0u);
  // Subfolders are not the catalogue's...
  EXPECT_EQ(Stat(backups).st_uid, 0u);
  EXPECT_EQ(Stat(backups + "/BRENVO_2000_01_01_1.FBK").st_uid, 0u);
  // ...the backups' is the server's when it is handed over by itself.
  ASSERT_EQ(platform::HandPrivateFolderToDatabaseServer(backups), 0u);
  // Every server start and backup hands over again: said once all the same.
  ASSERT_EQ(platform::HandDatabaseFolderToServer(folder, named), 0u);
  ASSERT_EQ(platform::HandPrivateFolderToDatabaseServer(backups), 0u);

  struct Expected {
    std::string path;
    uid_t uid;
    gid_t gid;
    const char* mode;
  };
  const Expected table[] = {
      {folder, 0, server.gid, "1731"},
      {folder + "/brenvo.fdb", server.uid, server.gid, "0600"},
      {folder + "/TmpRest.rec", 0, 0, "0600"},
      {folder + "/other.fdb", 0, 0, "0640"},
      {config, 0, group_.gid, "3770"},
      {backups, server.uid, server.gid, "0700"},
      {backups + "/BRENVO_2000_01_01_1.FBK", server.uid, server.gid, "0600"},
      {outside, 0, 0, "0755"},
      {outside + "/secret", 0, 0, "0600"},
      {outside + "/linked-twice", 0, 0, "0666"},
      {outside + "/backup-twice", 0, 0, "0666"},
  };
  for (const Expected& e : table) {
    const struct stat st = Stat(e.path);
    EXPECT_EQ(st.st_uid, e.uid) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
    EXPECT_EQ(ModeText(st.st_mode), e.mode) << e.path;
  }
  EXPECT_FALSE(HasDefaultAcl(folder)) << "files made later would hand the group their rights";
  EXPECT_EQ(ReadWholeFile(outside + "/secret"), "root's");
  for (const std::string& left : {folder + "/twice.fdb", backups + "/BRENVO_1.FBK", folder + "/linked.fdb"}) {
    size_t said = 0;
    for (const std::string& line : diagnostics.Lines())
      said += line.find(left + " is not handed to the database server") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1u) << left;
  }

  // The server's account makes its own files in the folder, but neither
  // renames nor removes root's there.
  const telu::test::Account account{server.uid, server.gid, {}};
  EXPECT_EQ(telu::test::AsAccount(account, [&] {
              const int fd = ::open((folder + "/restored.fdb").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              if (fd < 0) return 1;
              ::close(fd);
              if (::rename((folder + "/brenvo.fdb").c_str(), (folder + "/brenvo.keep").c_str()) != 0) return 2;
              if (::rename((folder + "/brenvo.keep").c_str(), (folder + "/brenvo.fdb").c_str()) != 0) return 3;
              if (::rename(config.c_str(), (folder + "/moved").c_str()) == 0) return 4;
              if (::unlink((folder + "/TmpRest.rec").c_str()) == 0) return 5;
              if (::rename((folder + "/other.fdb").c_str(), (folder + "/TmpRest.rec").c_str()) == 0) return 6;
              return 0;
            }),
            0);

  // A member finds the catalogue by name, but neither reads nor writes it.
  const std::string database = folder + "/brenvo.fdb";
  EXPECT_EQ(telu::test::AsAccount(*member, [&] {
              struct stat st {};
              if (::stat(database.c_str(), &st) != 0) return 1;
              if (::open(database.c_str(), O_RDONLY) >= 0) return 2;
              if (::open(database.c_str(), O_WRONLY) >= 0) return 3;
              return 0;
            }),
            0);
}

// Root's own folder in a folder it shares (the configuration folder in the
// catalogue's): made and secured only where no other account can swap it;
// a link, file or folder the server's account planted at its name is
// removed, never followed; another account's entry is refused with the way
// out; and one an older build left open to others ends as a new one.
TEST_F(StateSecurity, RootsFolderInASharedFolderIsMadeOnlyWhereNoOtherAccountCanSwapIt) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!server.exists || !nobody) GTEST_SKIP() << "needs root, the account nobody and the account " << server.name;
  const std::string outside = Root() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const platform::SecurityDescriptor descriptor =
      Descriptor({{false, kInherit, kAll, platform::kSidLocal}, {false, kInherit, kAll, platform::kSidLocalSystem}});
  enum class At {
    kNothing,
    kLink,
    kNobodysFolder,
    kFile,
    kServersFolder,
    kServersFile,
    kServersDeepFolder,
    kServersFolderHoldingNobodys,
    kOlderFolder
  };
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    At at;
    std::string refused;  // empty: the folder is made
    const char* sharedAfter;
    std::string cleared;  // what the removal names, empty: nothing removed
  };
  const Case cases[] = {
      {"shared with the server", 0, server.gid, 01731, At::kNothing, "", "1731", ""},
      {"the server's, as an older build left it", server.uid, group_.gid, 0711, At::kNothing, "", "1731", ""},
      {"sticky and open to all", 0, 0, 01777, At::kNothing, "", "1777", ""},
      {"a link at the name", 0, server.gid, 01731, At::kLink, "", "1731", ""},
      {"another account's", nobody->uid, nobody->gid, 0755, At::kNothing, "belongs to the account", "0755", ""},
      {"open to all without the sticky bit", 0, 0, 0777, At::kNothing, "others may replace", "0777", ""},
      {"its group writes without the sticky bit", 0, group_.gid, 0770, At::kNothing, "others may replace", "0770",
       ""},
      {"another account's folder at the name", 0, server.gid, 01731, At::kNobodysFolder,
       "belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root; remove it (rm -r '", "1731", ""},
      {"a file at the name", 0, server.gid, 01731, At::kFile,
       "TELU is a file of the account root (0), no folder; remove it (rm '", "1731", ""},
      {"the server's folder at the name", 0, server.gid, 01731, At::kServersFolder, "", "1731",
       "TELU of the server's account " + server.name + " (" + std::to_string(server.uid) + ") was removed"},
      {"the server's file at the name", 0, server.gid, 01731, At::kServersFile, "", "1731",
       "TELU of the server's account " + server.name + " (" + std::to_string(server.uid) + ") was removed"},
      {"the server's folder too deep to remove", 0, server.gid, 01731, At::kServersDeepFolder, "", "1731",
       "TELU of the server's account " + server.name + " (" + std::to_string(server.uid) + ") was moved to "},
      {"the server's folder holding another account's entry", 0, server.gid, 01731,
       At::kServersFolderHoldingNobodys, "", "1731", "TELU of the server's account " + server.name + " (" + std::to_string(server.uid) + ") was moved to "},
      {"root's, open to others as an older build left it", 0, server.gid, 01731, At::kOlderFolder, "", "1731", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = Root() + "/shared" + std::to_string(n++);
    const std::string name = shared + "/TELU";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    if (c.at == At::kLink) {
      ASSERT_EQ(::symlink(outside.c_str(), name.c_str()), 0);
    }
    if (c.at == At::kNobodysFolder) {
      ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
      ASSERT_EQ(::chown(name.c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.at == At::kFile) WriteText(name, "", 0600);
    if (c.at == At::kServersFolder || c.at == At::kServersFile) {
      // The account's own tree, with a link out of it that is removed, never
      // followed.
      const std::string inner = name + "/inner";
      if (c.at == At::kServersFolder) {
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
        WriteText(inner + "/qzdba.log", "the account's\n", 0644);
        ASSERT_EQ(::symlink(outside.c_str(), (inner + "/out").c_str()), 0);
        for (const std::string& path : {name, inner, inner + "/qzdba.log"})
          ASSERT_EQ(::chown(path.c_str(), server.uid, server.gid), 0);
        ASSERT_EQ(::lchown((inner + "/out").c_str(), server.uid, server.gid), 0);
      } else {
        WriteText(name, "", 0644);
        ASSERT_EQ(::chown(name.c_str(), server.uid, server.gid), 0);
      }
    }
    if (c.at == At::kServersDeepFolder) {
      // Deeper than the removal goes: moved aside instead, whole.
      std::string path = name;
      for (int depth = 0; depth < 20; ++depth) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(path.c_str(), server.uid, server.gid), 0);
        path += "/d";
      }
    }
    if (c.at == At::kServersFolderHoldingNobodys) {
      // The account's folder holds nobody's file, which root must not
      // delete for it: moved aside whole.
      ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
      WriteText(name + "/own", "the account's\n", 0644);
      WriteText(name + "/theirs", "nobody's\n", 0644);
      ASSERT_EQ(::chown(name.c_str(), server.uid, server.gid), 0);
      ASSERT_EQ(::chown((name + "/own").c_str(), server.uid, server.gid), 0);
      ASSERT_EQ(::chown((name + "/theirs").c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.at == At::kOlderFolder) {
      ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
      ASSERT_EQ(::chown(name.c_str(), 0, group_.gid), 0);
      ASSERT_EQ(::chmod(name.c_str(), 03775), 0);
    }
    ASSERT_EQ(::chown(shared.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);

    std::string reason, cleared;
    const uint32_t result = platform::EnsureRootsFolderIn(shared, "TELU", descriptor, reason, &cleared);
    const struct stat st = Stat(name);
    if (c.at == At::kServersDeepFolder) {
      // Kept whole, beside root's.
      const size_t at = cleared.find(shared + "/TELU.planted-");
      const std::string aside = at == std::string::npos ? "" : cleared.substr(at, cleared.find(' ', at) - at);
      EXPECT_TRUE(std::filesystem::is_directory(aside + "/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d")) << cleared;
      EXPECT_EQ(Stat(aside).st_uid, server.uid);
    }
    if (c.at == At::kServersFolderHoldingNobodys) {
      const size_t at = cleared.find(shared + "/TELU.planted-");
      const std::string aside = at == std::string::npos ? "" : cleared.substr(at, cleared.find(' ', at) - at);
      EXPECT_EQ(Stat(aside).st_uid, server.uid) << cleared;
      EXPECT_EQ(Stat(aside + "/theirs").st_uid, nobody->uid) << cleared;
      EXPECT_EQ(ReadWholeFile(aside + "/theirs"), "nobody's\n") << cleared;
      EXPECT_NE(cleared.find(name + "/theirs belongs to the account nobody (" + std::to_string(nobody->uid) + ")"), std::string::npos)
          << cleared;
    }
    if (c.cleared.empty())
      EXPECT_EQ(cleared, "");
    else
      EXPECT_NE(cleared.find(c.cleared), std::string::npos) << cleared;
    if (c.refused.empty()) {
      EXPECT_EQ(result, 0u) << reason;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, group_.gid);
      EXPECT_EQ(ModeText(st.st_mode), "3770");
      EXPECT_EQ(Stat(shared).st_uid, 0u);
    } else {
      EXPECT_EQ(result, platform::ERROR_ACCESS_DENIED);
      EXPECT_NE(reason.find(c.refused), std::string::npos) << reason;
      EXPECT_FALSE(S_ISDIR(st.st_mode) && st.st_uid == 0);
    }
    EXPECT_EQ(ModeText(Stat(shared).st_mode), c.sharedAfter);
  }
  EXPECT_EQ(ModeText(Stat(outside).st_mode), "0755");
  EXPECT_EQ(Stat(outside).st_gid, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // A link in place of the shared folder itself is refused.
  const std::string linked = Root() + "/linked-shared";
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  std::string reason;
  EXPECT_EQ(platform::EnsureRootsFolderIn(linked, "TELU", descriptor, reason), platform::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

namespace {

// A deep tree of the account's at `path` (deeper than root removes).
bool MakeDeepTree(std::string path) {
  for (int depth = 0; depth < 20; ++depth, path += "/d")
    if (::mkdir(path.c_str(), 0755) != 0) return false;
  return true;
}

}  // namespace

// The server's account links a file of root's that it may write (as
// protected hard links allow) at a missing name only root uses, in the
// sticky catalogue folder, where the account cannot remove it again; or it
// takes first the name a deep plant would be moved aside to. The next start
// (the configuration folder) or backup (the backup folder) clears the name
// or goes around it without a person, in one line; root's file keeps its
// inode, bytes and other names.
TEST_F(StateSecurity, NamesTheServersAccountPlantsAtRootsFoldersAreClearedWithoutAPerson) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account " << server.name;
  const telu::test::Account account{server.uid, server.gid, {}};
  platform_test::OpenStateRootPath();
  const std::string source = Root() + "/roots-file";
  WriteText(source, "root's own\n", 0666);
  const platform::SecurityDescriptor descriptor =
      Descriptor({{false, kInherit, kAll, platform::kSidLocal}, {false, kInherit, kAll, platform::kSidLocalSystem}});
  enum class Plant { kHardLink, kDeepWithAsideTaken };
  struct Case {
    const char* what;
    const char* name;  // TELU: root's configuration folder; DBBackup: the backups'
    Plant plant;
    std::string line;
  };
  const Case cases[] = {
      {"a hard link of root's file at TELU", "TELU", Plant::kHardLink,
       "a second name @/TELU of a file of the account root (0) was removed"},
      {"a hard link of root's file at DBBackup", "DBBackup", Plant::kHardLink,
       "a second name of a file of the account root (0) stood at its name and was removed"},
      {"a deep plant at TELU, its old aside name taken", "TELU", Plant::kDeepWithAsideTaken,
       "the folder @/TELU of the server's account " + server.name + " (" + std::to_string(server.uid) + ") was moved to @/TELU.planted-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = Root() + "/catalogue" + std::to_string(n++);
    const std::string name = shared + "/" + c.name;
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, server.gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01731), 0);
    const struct stat before = Stat(source);
    std::string taken;
    if (c.plant == Plant::kHardLink) {
      ASSERT_EQ(telu::test::AsAccount(account, [&] { return ::link(source.c_str(), name.c_str()) == 0 ? 0 : 1; }), 0);
    } else {
      ASSERT_EQ(telu::test::AsAccount(account, [&] { return MakeDeepTree(name) ? 0 : 1; }), 0);
      // The name an older build moved such a plant to, taken first.
      taken = name + ".planted-" + std::to_string(Stat(name).st_ino);
      ASSERT_EQ(telu::test::AsAccount(account, [&] { return ::mkdir(taken.c_str(), 0755) == 0 ? 0 : 1; }), 0);
    }
    ASSERT_EQ(Stat(source).st_nlink, before.st_nlink + (c.plant == Plant::kHardLink ? 1 : 0));

    std::string line;
    if (std::string(c.name) == "TELU") {
      std::string reason;
      EXPECT_EQ(platform::EnsureRootsFolderIn(shared, c.name, descriptor, reason, &line), 0u) << reason;
      EXPECT_EQ(Stat(name).st_uid, 0u);
      EXPECT_EQ(ModeText(Stat(name).st_mode), "3770");
    } else {
      platform::ServerFolderHandle backups;
      EXPECT_EQ(backups.Ensure(name, true, line), 0u) << line;
      EXPECT_EQ(Stat(name).st_uid, server.uid);
      EXPECT_EQ(ModeText(Stat(name).st_mode), "0700");
    }
    EXPECT_TRUE(S_ISDIR(Stat(name).st_mode));
    std::string expected = c.line;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, shared);
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Root's file: the same inode and bytes, less the planted name.
    const struct stat after = Stat(source);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(ModeText(after.st_mode), "0666");
    EXPECT_EQ(ReadWholeFile(source), "root's own\n");
    if (!taken.empty()) {
      // The taken name is left as the account made it; the plant went
      // around it, whole.
      EXPECT_EQ(Stat(taken).st_uid, server.uid);
      EXPECT_TRUE(std::filesystem::is_empty(taken));
      const size_t at = line.find(name + ".planted-");
      const std::string aside = at == std::string::npos ? "" : line.substr(at, line.find(' ', at) - at);
      EXPECT_NE(aside, taken);
      EXPECT_TRUE(std::filesystem::is_directory(aside + "/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d")) << line;
    }
  }
}

// Root's own file (one name) where the backups' folder or the dated one in
// it would be: no plant of another account's, so it is refused, naming it,
// and kept as it is, never removed.
TEST_F(StateSecurity, RootsOwnFileAtTheBackupsFolderIsRefusedAndKept) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) GTEST_SKIP() << "needs root and the account " << server.name;
  const std::string shared = Root() + "/catalogue";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, server.gid), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01731), 0);
  const std::string backups = shared + "/DBBackup";
  for (const bool dated : {false, true}) {
    SCOPED_TRACE(dated ? "the dated backups' folder, through the folder above" : "the backups' folder, by its path");
    std::filesystem::remove_all(backups);
    platform::ServerFolderHandle outer;
    std::string reason;
    if (dated) {
      ASSERT_EQ(outer.Ensure(backups, true, reason), 0u) << reason;
    }
    const std::string name = dated ? backups + "/DBBackup" : backups;
    WriteText(name, "root's own\n", 0600);
    const struct stat before = Stat(name);
    platform::ServerFolderHandle folder;
    const uint32_t result = dated ? folder.EnsureIn(outer, "DBBackup", true, reason) : folder.Ensure(name, true, reason);
    EXPECT_EQ(result, platform::ERROR_ACCESS_DENIED);
    EXPECT_NE(reason.find("it is a file of the account root (0), no folder"), std::string::npos) << reason;
    const struct stat after = Stat(name);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(ReadWholeFile(name), "root's own\n");
  }
}

// Whatever the umask and the mode asked for, a folder made below the state
// root is never writable by others, and one the group may write is sticky.
TEST(StateFolderModes, NeverWritableByOthersAndStickyWhereTheGroupWrites) {
  // Put back however the test ends: the later tests judge modes too.
  struct Umask {
    mode_t saved = ::umask(0);
    ~Umask() { ::umask(saved); }
  } umask0;
  const struct {
    const char* name;
    mode_t asked;
    mode_t made;
  } cases[] = {{"plain", 0755, 0755}, {"open", 0777, 01775}, {"group", 0770, 01770}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = platform::StatePath(std::string("modes-") + c.name);
    ASSERT_EQ(0u, platform::MakeFolderInState(folder, c.asked));
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(c.made, st.st_mode & 07777);
    ::rmdir(folder.c_str());
  }
}
