#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Drives.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace platform;
using telu::test::DiagnosticCapture;
using telu::test::PrivateStateRoot;
using telu::test::ReadWholeFile;

namespace {

CWideString W(const char16_t* s) { return CWideString(s); }
CWideString W(const std::string& utf8) { return CWideString::FromUtf8(utf8); }

void Touch(const std::string& path, const std::string& content = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SetVolume(const CWideString& keyPath, std::initializer_list<std::pair<const char16_t*, CWideString>> texts,
               std::initializer_list<std::pair<const char16_t*, uint32_t>> numbers) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, keyPath, KEY_ALL_ACCESS, key), 0u);
  for (const auto& [name, value] : texts) ASSERT_EQ(key.SetString(W(name), value), 0u);
  for (const auto& [name, value] : numbers) ASSERT_EQ(key.SetDword(W(name), value), 0u);
}

// A drive map in the registry over folders of the test's state root:
//   D:  fixed      vol/d           serial 0x1234, label "Music"
//   E:  removable  vol/e           (its folder is missing: no medium)
//   F:  CD-ROM     vol/f
//   M:  remote     \\srv\music\rock (no folder of its own)
//   \\srv\music    srv/music
// C: stays the host's "/".
class WindowsPaths : public PrivateStateRoot {
 protected:
  void SetUp() override {
    PrivateStateRoot::SetUp();
    d_ = Root() + "/vol/d";
    share_ = Root() + "/srv/music";
    std::filesystem::create_directories(Root() + "/vol/f");
    Touch(d_ + "/Music/Rock/Song.MP3", "song");
    Touch(share_ + "/rock/Tune.ogg", "tune");
    SetVolume(W(u"SYSTEM\\Platform\\Drives\\D"), {{u"Path", W(d_)}, {u"Label", W(u"Music")}},
              {{u"Type", DRIVE_FIXED}, {u"Serial", 0x1234}});
    SetVolume(W(u"SYSTEM\\Platform\\Drives\\E"), {{u"Path", W(Root() + "/vol/e")}}, {{u"Type", DRIVE_REMOVABLE}});
    SetVolume(W(u"SYSTEM\\Platform\\Drives\\F"), {{u"Path", W(Root() + "/vol/f")}, {u"FileSystem", W(u"CDFS")}},
              {{u"Type", DRIVE_CDROM}});
    SetVolume(W(u"SYSTEM\\Platform\\Drives\\M"), {{u"UNC", W(u"\\\\srv\\music\\rock")}}, {{u"Type", DRIVE_REMOTE}});
    SetVolume(W(u"SYSTEM\\Platform\\Shares\\srv\\music"), {{u"Path", W(share_)}}, {{u"Serial", 0xABCD}});
  }

  std::string d_, share_;
};

}  // namespace

TEST_F(WindowsPaths, MapsWindowsPathsToHostPathsOrWin32Errors) {
  const std::string long300(300, 'a');
  struct Case {
    std::u16string path;
    std::string host;  // relative to the state root; "/..." absolute
    bool exists;
    uint32_t error;
  } cases[] = {
      {u"D:\\Music\\Rock\\Song.MP3", "vol/d/Music/Rock/Song.MP3", true, 0},
      {u"d:/music/ROCK/song.mp3", "vol/d/Music/Rock/Song.MP3", true, 0},   // case and slashes
      {u"D:\\Music\\Rock\\new.mp3", "vol/d/Music/Rock/new.mp3", false, 0},  // last part may be missing
      {u"D:\\Missing\\new.mp3", "", false, ERROR_PATH_NOT_FOUND},
      {u"D:\\Music\\Rock\\Song.MP3\\x", "", false, ERROR_PATH_NOT_FOUND},
      {u"D:\\..\\..\\Music", "vol/d/Music", true, 0},  // ".." stops at the root
      {u"D:\\Music\\.\\Rock\\..\\Rock", "vol/d/Music/Rock", true, 0},
      {u"\\\\?\\D:\\Music", "vol/d/Music", true, 0},
      {u"D:", "vol/d", true, 0},
      {u"E:\\a.mp3", "", false, ERROR_NOT_READY},   // removable, no medium
      {u"F:\\", "vol/f", true, 0},
      {u"Q:\\a.mp3", "", false, ERROR_PATH_NOT_FOUND},  // no such letter
      {u"\\\\srv\\music\\", "srv/music", true, 0},        // share root
      {u"\\\\SRV\\Music\\Rock\\tune.OGG", "srv/music/rock/Tune.ogg", true, 0},
      {u"M:\\Tune.ogg", "srv/music/rock/Tune.ogg", true, 0},  // letter mapped to a sub-folder
      {u"M:\\..", "srv/music/rock", true, 0},
      {u"\\\\srv\\nothing\\x", "", false, ERROR_BAD_NET_NAME},
      {u"\\\\elsewhere\\music\\x", "", false, ERROR_BAD_NETPATH},
      {u"D:\\" + std::u16string(300, u'a'), "", false, ERROR_FILENAME_EXCED_RANGE},
      {u"D:\\Music\\a<b", "", false, ERROR_INVALID_NAME},
      {u"C:\\", "/", true, 0},
  };
  for (const auto& c : cases) {
    HostPath host;
    const uint32_t err = ResolveWindowsPath(CWideString(c.path), host);
    const std::string label = CWideString(c.path).ToUtf8();
    EXPECT_EQ(err, c.error) << label;
    if (c.error == 0 && err == 0) {
      EXPECT_EQ(host.path, c.host[0] == '/' ? c.host : Root() + "/" + c.host) << label;
      EXPECT_EQ(host.exists, c.exists) << label;
    }
  }
}

TEST_F(WindowsPaths, MapsHostPathsBackThroughTheLongestRoot) {
  struct Case {
    std::string host;
    std::u16string windows;
    uint32_t error;
  } cases[] = {
      {"vol/d/Music/Rock", u"D:\\Music\\Rock", 0},
      {"vol/d", u"D:\\", 0},
      {"vol/d/./Music/../Music", u"D:\\Music", 0},
      {"srv/music/rock/Tune.ogg", u"M:\\Tune.ogg", 0},  // M: is longer than the share
      {"srv/music/other", u"\\\\srv\\music\\other", 0},
      {"/etc/passwd", u"C:\\etc\\passwd", 0},
      {"vol/d/back\\slash", u"", ERROR_INVALID_NAME},
      {"vol/d/bad\xff", u"", ERROR_INVALID_NAME},
      {"relative/path", u"", ERROR_BAD_PATHNAME},
  };
  DiagnosticCapture diagnostics;
  for (const auto& c : cases) {
    const std::string host = c.host[0] == '/' || c.host.rfind("relative", 0) == 0 ? c.host : Root() + "/" + c.host;
    CWideString windows;
    EXPECT_EQ(HostToWindowsPath(host, windows), c.error) << host;
    if (c.error == 0) {
      EXPECT_EQ(windows.ToU16String(), c.windows) << host;
    }
  }
  EXPECT_TRUE(diagnostics.Contains("back\\slash"));
}

TEST_F(WindowsPaths, CaseClashTakesTheFirstNameInByteOrderAndSaysSo) {
  Touch(d_ + "/Clash/abc.txt", "lower");
  Touch(d_ + "/Clash/ABC.txt", "upper");
  DiagnosticCapture diagnostics;
  HostPath host;
  ASSERT_EQ(ResolveWindowsPath(W(u"D:\\Clash\\Abc.TXT"), host), 0u);
  EXPECT_EQ(host.path, d_ + "/Clash/ABC.txt");
  EXPECT_TRUE(diagnostics.Contains("differ only in case"));
  // An exact name wins without a search.
  ASSERT_EQ(ResolveWindowsPath(W(u"D:\\Clash\\abc.txt"), host), 0u);
  EXPECT_EQ(host.path, d_ + "/Clash/abc.txt");
}

namespace {

std::vector<std::string> FindAll(const CWideString& pattern, uint32_t* error = nullptr,
                                 std::vector<uint32_t>* attributes = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFile(pattern, data);
  if (error) *error = h == nullptr ? GetLastError() : 0;
  if (h == nullptr) return names;
  do {
    names.push_back(CWideString(data.cFileName).ToUtf8());
    if (attributes) attributes->push_back(data.dwFileAttributes);
  } while (FindNextFile(h, data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(h));
  return names;
}

}  // namespace

TEST_F(WindowsPaths, FindListsSortedMatchesAndSkipsNamesWithoutWindowsForm) {
  const std::string dir = d_ + "/Find";
  for (const char* name : {"Zeta.mp3", "alpha.MP3", ".hidden", "Beta.txt", "back\\slash.mp3", "bad\xff.mp3"})
    Touch(dir + "/" + name);
  std::filesystem::create_directories(dir + "/Sub");
  using V = std::vector<std::string>;

  DiagnosticCapture diagnostics;
  std::vector<uint32_t> attributes;
  EXPECT_EQ(FindAll(W(u"D:\\Find\\*"), nullptr, &attributes),
            (V{".", "..", ".hidden", "alpha.MP3", "Beta.txt", "Sub", "Zeta.mp3"}));
  EXPECT_TRUE(diagnostics.Contains("back\\slash.mp3"));
  EXPECT_TRUE(diagnostics.Contains("bad\xff.mp3"));
  EXPECT_EQ(attributes, (std::vector<uint32_t>{FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY,
                                               FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE,
                                               FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_DIRECTORY,
                                               FILE_ATTRIBUTE_ARCHIVE}));

  struct Case {
    const char16_t* pattern;
    V names;
    uint32_t error;
  } cases[] = {
      {u"D:\\Find\\*.mp3", {"alpha.MP3", "Zeta.mp3"}, 0},
      {u"d:\\find\\*.*", {".", "..", ".hidden", "alpha.MP3", "Beta.txt", "Sub", "Zeta.mp3"}, 0},
      {u"D:\\Find\\?eta.*", {"Beta.txt", "Zeta.mp3"}, 0},
      {u"D:\\Find\\ALPHA.mp3", {"alpha.MP3"}, 0},  // a probe gives the true name
      {u"D:\\Find\\Sub", {"Sub"}, 0},
      {u"D:\\Find\\*.xyz", {}, ERROR_FILE_NOT_FOUND},
      {u"D:\\Find\\nothing.txt", {}, ERROR_FILE_NOT_FOUND},
      {u"D:\\Nowhere\\*", {}, ERROR_PATH_NOT_FOUND},
      {u"D:\\Find\\", {}, ERROR_FILE_NOT_FOUND},
      {u"E:\\*", {}, ERROR_NOT_READY},
      {u"D:\\*", {"Find", "Music"}, 0},                  // no "." and ".." at a drive root
      {u"\\\\srv\\music\\*", {".", "..", "rock"}, 0},   // a share root has them
      {u"M:\\*", {"Tune.ogg"}, 0},
  };
  for (const auto& c : cases) {
    uint32_t error = 0;
    EXPECT_EQ(FindAll(W(c.pattern), &error), c.names) << W(c.pattern).ToUtf8();
    EXPECT_EQ(error, c.error) << W(c.pattern).ToUtf8();
  }
}

TEST_F(WindowsPaths, ReportsSizesTimesAndAttributes) {
  // A sparse file past 4 GiB needs the high word.
  const std::string big = d_ + "/big.bin";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
  ::close(fd);
  WIN32_FIND_DATAW data;
  FindHandle h = FindFirstFile(W(u"D:\\BIG.bin"), data);
  ASSERT_NE(h, nullptr);
  FindClose(h);
  EXPECT_EQ(data.nFileSizeHigh, 1u);
  EXPECT_EQ(data.nFileSizeLow, 0x40000000u);
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(W(u"d:\\big.bin"), size));
  EXPECT_EQ(size, 5ull << 30);

  // A last-write time set on the host reads back truncated to 100 ns.
  const std::string song = d_ + "/Music/Rock/Song.MP3";
  timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, song.c_str(), times, 0), 0);
  WIN32_FILE_ATTRIBUTE_DATA attr;
  ASSERT_TRUE(GetFileAttributesEx(W(u"D:\\music\\rock\\song.mp3"), attr));
  EXPECT_EQ(ToUInt64(attr.ftLastWriteTime), (1234567890ull + 11644473600ull) * 10000000ull + 1234567ull);
  EXPECT_EQ(ToUInt64(attr.ftLastAccessTime), (1000000000ull + 11644473600ull) * 10000000ull);
  FILETIME write = ToFileTime(FileTimeFromUnix(1500000000, 700));
  ASSERT_TRUE(SetFileTimes(W(u"D:\\Music\\Rock\\Song.MP3"), nullptr, nullptr, &write));
  FILETIME back;
  ASSERT_TRUE(GetFileTimes(W(u"D:\\Music\\Rock\\Song.MP3"), nullptr, nullptr, &back));
  EXPECT_EQ(ToUInt64(back), ToUInt64(write));

  // Read-only is the owner's write bit; hidden follows the name.
  const CWideString path = W(u"D:\\Music\\Rock\\Song.MP3");
  EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes(path), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_FALSE(SetFileAttributes(path, FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetFileAttributes(W(u"D:\\")), FILE_ATTRIBUTE_DIRECTORY);

  struct Missing {
    const char16_t* path;
    uint32_t error;
  } missing[] = {{u"D:\\Music\\nothing.mp3", ERROR_FILE_NOT_FOUND},
                 {u"D:\\Nothing\\nothing.mp3", ERROR_PATH_NOT_FOUND},
                 {u"E:\\nothing.mp3", ERROR_NOT_READY}};
  for (const auto& m : missing) {
    EXPECT_EQ(GetFileAttributes(W(m.path)), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), m.error) << W(m.path).ToUtf8();
  }
}

TEST_F(WindowsPaths, ChangesAnswerWin32Errors) {
  struct Step {
    const char* what;
    std::function<bool()> op;
    bool ok;
    uint32_t error;
  };
  const std::vector<Step> steps = {
      {"create folder", [] { return CreateDirectory(W(u"D:\\New")); }, true, 0},
      {"create it again", [] { return CreateDirectory(W(u"d:\\new")); }, false, ERROR_ALREADY_EXISTS},
      {"create below a missing folder", [] { return CreateDirectory(W(u"D:\\No\\New")); }, false, ERROR_PATH_NOT_FOUND},
      {"copy a file", [] { return CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\New\\copy.mp3"), true); }, true, 0},
      {"copy onto it, fail if exists",
       [] { return CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\New\\COPY.mp3"), true); }, false, ERROR_FILE_EXISTS},
      {"copy onto it", [] { return CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\New\\COPY.mp3"), false); }, true, 0},
      {"copy a missing file", [] { return CopyFile(W(u"D:\\none.mp3"), W(u"D:\\New\\x.mp3"), false); }, false,
       ERROR_FILE_NOT_FOUND},
      {"move onto an existing file", [] { return MoveFileEx(W(u"D:\\New\\copy.mp3"), W(u"D:\\Music\\Rock\\Song.MP3"), 0); },
       false, ERROR_ALREADY_EXISTS},
      {"move with replace",
       [] { return MoveFileEx(W(u"D:\\New\\copy.mp3"), W(u"D:\\New\\moved.mp3"), MOVEFILE_REPLACE_EXISTING); }, true, 0},
      {"rename to another case", [] { return MoveFileEx(W(u"D:\\New\\moved.mp3"), W(u"D:\\New\\Moved.MP3"), 0); }, true, 0},
      {"move a missing file", [] { return MoveFileEx(W(u"D:\\New\\gone.mp3"), W(u"D:\\New\\x.mp3"), 0); }, false,
       ERROR_FILE_NOT_FOUND},
      {"remove a folder that is not empty", [] { return RemoveDirectory(W(u"D:\\New")); }, false, ERROR_DIR_NOT_EMPTY},
      {"remove a file as a folder", [] { return RemoveDirectory(W(u"D:\\New\\Moved.mp3")); }, false, ERROR_DIRECTORY},
      {"delete a folder as a file", [] { return DeleteFile(W(u"D:\\New")); }, false, ERROR_ACCESS_DENIED},
      {"delete a file", [] { return DeleteFile(W(u"D:\\NEW\\moved.mp3")); }, true, 0},
      {"delete it again", [] { return DeleteFile(W(u"D:\\New\\moved.mp3")); }, false, ERROR_FILE_NOT_FOUND},
      {"remove the empty folder", [] { return RemoveDirectory(W(u"D:\\New")); }, true, 0},
      {"create on a drive without medium", [] { return CreateDirectory(W(u"E:\\x")); }, false, ERROR_NOT_READY},
  };
  for (const auto& s : steps) {
    SetLastError(0);
    EXPECT_EQ(s.op(), s.ok) << s.what;
    if (!s.ok) {
      EXPECT_EQ(GetLastError(), s.error) << s.what;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(d_ + "/Music/Rock/Song.MP3"));
  EXPECT_FALSE(std::filesystem::exists(d_ + "/New"));
}

TEST_F(WindowsPaths, CopyKeepsContentAndLastWriteTime) {
  const std::string song = d_ + "/Music/Rock/Song.MP3";
  timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, song.c_str(), times, 0), 0);
  ASSERT_TRUE(CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"M:\\copy.mp3"), true));
  EXPECT_EQ(ReadWholeFile(share_ + "/rock/copy.mp3"), "song");
  FILETIME a, b;
  ASSERT_TRUE(GetFileTimes(W(u"D:\\Music\\Rock\\Song.MP3"), nullptr, nullptr, &a));
  ASSERT_TRUE(GetFileTimes(W(u"\\\\srv\\music\\rock\\copy.mp3"), nullptr, nullptr, &b));
  EXPECT_EQ(ToUInt64(a), ToUInt64(b));
}

TEST_F(WindowsPaths, FileOpenInAProcessCannotBeDeletedOrMoved) {
  const std::string host = d_ + "/Music/Rock/Song.MP3";
  const CWideString path = W(u"D:\\Music\\Rock\\Song.MP3");
  ASSERT_TRUE(CopyFile(path, W(u"D:\\target.mp3"), true));
  int fd = ::open(host.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FindFileHolder(host));
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileEx(path, W(u"D:\\moved.mp3"), 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Replacing a file that is open fails the same way.
  EXPECT_FALSE(MoveFileEx(W(u"D:\\target.mp3"), path, MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ::close(fd);
  EXPECT_FALSE(FindFileHolder(host));
  EXPECT_TRUE(MoveFileEx(path, W(u"D:\\moved.mp3"), 0));
}

// A file counts as in use only through a descriptor that reads or writes
// it, of an account that may write it (as the kernel judges it: its owner
// by the owner's bits alone, else a member of its group by the group's);
// the holder is named.
TEST(FileHolders, OnlyAReadOrWriteDescriptorOfAnAccountThatMayWriteTheFileCounts) {
  // A group of nobody's own, for the file's group.
  constexpr gid_t kGroup = 54321;
  const std::optional<telu::test::Account> nobody = telu::test::Nobody({kGroup});
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  char name[] = "/tmp/holders.XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string folder = name;
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const std::string file = folder + "/catalogue.fdb";
  std::ofstream(file) << "rows";
  const struct {
    const char* what;
    mode_t mode;
    bool nobodysFile;  // else root's; the group is nobody's in both
    int flags;
    bool asNobody;
    bool counts;
    bool primaryGroup = false;  // the file's group is nobody's own, not among its groups
  } cells[] = {
      {"root reading", 0600, false, O_RDONLY, false, true},
      {"root holding the name only", 0600, false, O_PATH, false, false},
      {"nobody holding the name only", 0600, false, O_PATH, true, false},
      {"nobody reading a file it may not write", 0644, false, O_RDONLY, true, false},
      {"nobody reading a file others may write", 0666, false, O_RDONLY, true, true},
      {"nobody reading a file its group may write", 0660, false, O_RDONLY, true, true},
      {"nobody reading a file its group may only read", 0640, false, O_RDONLY, true, false},
      {"nobody reading its own file", 0644, true, O_RDONLY, true, true},
      {"nobody reading its own read-only file its group may write", 0464, true, O_RDONLY, true, false},
      {"nobody reading a file its primary group may write", 0660, false, O_RDONLY, true, true, true},
      {"nobody reading a file its primary group may only read", 0640, false, O_RDONLY, true, false, true},
  };
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.what);
    ASSERT_EQ(::chown(file.c_str(), cell.nobodysFile ? nobody->uid : 0, cell.primaryGroup ? nobody->gid : kGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), cell.mode), 0);
    telu::test::Account as = *nobody;
    if (cell.primaryGroup) as.groups.clear();
    telu::test::HeldFile held(file, cell.flags, cell.asNobody ? std::optional(as) : std::nullopt);
    ASSERT_GT(held.pid, 0);
    const FileHolder holder = FindFileHolder(file);
    if (!cell.counts) {
      EXPECT_FALSE(holder) << holder.Text();
      continue;
    }
    EXPECT_EQ(holder.pid, static_cast<uint32_t>(held.pid));
    EXPECT_EQ(holder.account, cell.asNobody ? "nobody (" + std::to_string(nobody->uid) + ")" : "root (0)");
    EXPECT_EQ(holder.program, SelfExePath());
    EXPECT_EQ(holder.Text(), "process " + std::to_string(held.pid) + " (account " + holder.account + ", running " +
                                 SelfExePath() + ")");
  }
  std::filesystem::remove_all(folder);
}

TEST_F(WindowsPaths, FreshNameSkipsTakenNamesAndReplacesNothing) {
  Touch(d_ + "/db/brenvo.fdb", "kept");
  Touch(d_ + "/db/brenvo.1.fdb", "one");
  Touch(d_ + "/db/BRENVO.2.FDB", "two");  // taken in another case
  Touch(d_ + "/db/brenvo.4.fdb", "four");
  CWideString taken;
  ASSERT_TRUE(MoveFileToFreshName(W(u"D:\\db\\brenvo.fdb"), taken));
  EXPECT_EQ(taken.ToUtf8(), "D:\\db\\brenvo.3.fdb");
  EXPECT_EQ(ReadWholeFile(d_ + "/db/brenvo.3.fdb"), "kept");
  EXPECT_FALSE(std::filesystem::exists(d_ + "/db/brenvo.fdb"));
  EXPECT_EQ(ReadWholeFile(d_ + "/db/brenvo.1.fdb"), "one");
  EXPECT_EQ(ReadWholeFile(d_ + "/db/BRENVO.2.FDB"), "two");
  EXPECT_EQ(ReadWholeFile(d_ + "/db/brenvo.4.fdb"), "four");

  // The next one goes past every taken number; a name with no extension
  // gets the number last.
  Touch(d_ + "/db/brenvo.fdb", "again");
  ASSERT_TRUE(MoveFileToFreshName(W(u"d:\\DB\\brenvo.fdb"), taken));
  EXPECT_EQ(taken.ToUtf8(), "d:\\DB\\brenvo.5.fdb");
  EXPECT_EQ(ReadWholeFile(d_ + "/db/brenvo.5.fdb"), "again");
  Touch(d_ + "/db/plain", "p");
  ASSERT_TRUE(MoveFileToFreshName(W(u"D:\\db\\plain"), taken));
  EXPECT_EQ(ReadWholeFile(d_ + "/db/plain.1"), "p");

  // A missing file, a folder and an open file stay where they are.
  SetLastError(0);
  EXPECT_FALSE(MoveFileToFreshName(W(u"D:\\db\\none.fdb"), taken));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileToFreshName(W(u"D:\\db"), taken));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int fd = ::open((d_ + "/db/brenvo.1.fdb").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(MoveFileToFreshName(W(u"D:\\db\\brenvo.1.fdb"), taken));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(d_ + "/db/brenvo.1.fdb"), "one");
  EXPECT_EQ(taken.ToUtf8(), "D:\\db\\plain.1");
}

TEST_F(WindowsPaths, MovesAfterRebootWaitForThePendingOperations) {
  ASSERT_TRUE(CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\old.mp3"), true));
  ASSERT_TRUE(CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\gone.mp3"), true));
  ASSERT_TRUE(MoveFileEx(W(u"D:\\old.mp3"), W(u"D:\\new.mp3"), MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileEx(W(u"D:\\gone.mp3"), CWideString(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(std::filesystem::exists(d_ + "/old.mp3"));  // nothing happens now
  EXPECT_EQ(RunPendingFileOperations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(d_ + "/old.mp3"));
  EXPECT_TRUE(std::filesystem::exists(d_ + "/new.mp3"));
  EXPECT_FALSE(std::filesystem::exists(d_ + "/gone.mp3"));
  EXPECT_EQ(RunPendingFileOperations(), 0u);  // done once
}

TEST_F(WindowsPaths, MoveAcrossFileSystemsCopiesWhenAllowed) {
  struct stat shm, here;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(d_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to move to";
  char tmpl[] = "/dev/shm/telu-move.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  SetVolume(W(u"SYSTEM\\Platform\\Drives\\S"), {{u"Path", W(std::string(tmpl))}}, {{u"Type", DRIVE_FIXED}});
  ASSERT_TRUE(CopyFile(W(u"D:\\Music\\Rock\\Song.MP3"), W(u"D:\\cross.mp3"), true));
  EXPECT_FALSE(MoveFileEx(W(u"D:\\cross.mp3"), W(u"S:\\cross.mp3"), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(MoveFile(W(u"D:\\cross.mp3"), W(u"S:\\cross.mp3")));
  EXPECT_EQ(ReadWholeFile(std::string(tmpl) + "/cross.mp3"), "song");
  EXPECT_FALSE(std::filesystem::exists(d_ + "/cross.mp3"));
  std::filesystem::remove_all(tmpl);
}

TEST_F(WindowsPaths, DrivesAnswerTypeVolumeAndUniversalName) {
  struct TypeCase {
    const char16_t* root;
    uint32_t type;
  } types[] = {{u"C:\\", DRIVE_FIXED},         {u"d:", DRIVE_FIXED},   {u"E:\\", DRIVE_REMOVABLE},
               {u"F:\\", DRIVE_CDROM},          {u"M:\\", DRIVE_REMOTE}, {u"Q:\\", DRIVE_NO_ROOT_DIR},
               {u"\\\\srv\\music\\", DRIVE_REMOTE}, {u"\\\\srv\\none\\", DRIVE_NO_ROOT_DIR}};
  for (const auto& t : types) EXPECT_EQ(GetDriveType(W(t.root)), t.type) << W(t.root).ToUtf8();
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 12));

  VolumeInfo info;
  ASSERT_EQ(GetVolumeInformation(W(u"D:\\"), info), 0u);
  EXPECT_EQ(info.serial, 0x1234u);
  EXPECT_EQ(info.label, W(u"Music"));
  EXPECT_EQ(info.maxComponentLength, 255u);
  EXPECT_FALSE(info.fileSystem.IsEmpty());
  ASSERT_EQ(GetVolumeInformation(W(u"F:\\"), info), 0u);
  EXPECT_EQ(info.fileSystem, W(u"CDFS"));
  ASSERT_EQ(GetVolumeInformation(W(u"M:\\"), info), 0u);
  EXPECT_EQ(info.serial, 0xABCDu);  // the share's volume
  ASSERT_EQ(GetVolumeInformation(W(u"\\\\SRV\\MUSIC\\"), info), 0u);
  EXPECT_EQ(info.serial, 0xABCDu);
  EXPECT_EQ(GetVolumeInformation(W(u"E:\\"), info), ERROR_NOT_READY);
  EXPECT_EQ(GetVolumeInformation(W(u"Q:\\"), info), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetVolumeInformation(W(u"\\\\nobody\\x"), info), ERROR_BAD_NETPATH);
  // C: is "/" with a serial folded from statfs, the same every time.
  VolumeInfo c1, c2;
  ASSERT_EQ(GetVolumeInformation(W(u"C:\\"), c1), 0u);
  ASSERT_EQ(GetVolumeInformation(W(u"C:\\"), c2), 0u);
  EXPECT_EQ(c1.serial, c2.serial);

  CWideString unc;
  ASSERT_EQ(GetUniversalName(W(u"M:\\sub\\a.mp3"), unc), 0u);
  EXPECT_EQ(unc, W(u"\\\\srv\\music\\rock\\sub\\a.mp3"));
  EXPECT_EQ(GetUniversalName(W(u"D:\\a.mp3"), unc), ERROR_NOT_CONNECTED);

  uint64_t freeBytes = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx(W(u"D:\\Music"), &freeBytes, &total, nullptr));
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);

  // The medium arrives and a letter is added: the map follows the registry.
  std::filesystem::create_directories(Root() + "/vol/e");
  SetVolume(W(u"SYSTEM\\Platform\\Drives\\G"), {{u"Path", W(d_)}}, {{u"Type", DRIVE_FIXED}});
  EXPECT_EQ(GetVolumeInformation(W(u"E:\\"), info), 0u);
  EXPECT_EQ(GetDriveType(W(u"G:\\")), DRIVE_FIXED);
}

TEST(DriveMapOverride, TakesThePlaceOfTheRegistry) {
  auto map = std::make_shared<DriveMap>(DriveMap::Default());
  VolumeConfig z;
  z.hostPath = "/tmp/";
  z.type = DRIVE_RAMDISK;
  map->SetDrive(u'z', z);
  SetDriveMapOverride(map);
  EXPECT_EQ(GetDriveType(W(u"Z:\\")), DRIVE_RAMDISK);
  HostPath host;
  EXPECT_EQ(ResolveWindowsPath(W(u"z:\\x"), host), 0u);
  EXPECT_EQ(host.path, "/tmp/x");
  SetDriveMapOverride(nullptr);
  EXPECT_EQ(GetDriveType(W(u"Z:\\")), DRIVE_NO_ROOT_DIR);
}
