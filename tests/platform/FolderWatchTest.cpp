#include "platform/FolderWatch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/HangingFs.h"
#include "tests/support/ScopedMount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kFileFilter = 0x59;  // file name, size, last write, creation
constexpr uint32_t kFolderFilter = 0x02;

struct Record {
  uint32_t action;
  std::string name;  // UTF-8 for readable failures
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& record) {
  return out << "{" << record.action << " " << record.name << "}";
}

void WriteFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!text.empty()) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
}

void AppendFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string NewFolder(const std::string& stem) {
  static int counter = 0;
  std::string path = platform::StateRoot() + "/watch-" + stem + "-" + std::to_string(++counter);
  fs::create_directories(path);
  return path;
}

// A watch with its queue and buffer, read on the test's thread.
class Reader {
 public:
  explicit Reader(uint32_t bufferBytes = 8192) : buffer_(bufferBytes / 4) {}
  ~Reader() { watch.Close(); }

  uint32_t Open(const std::string& folder, uint32_t filter, bool subtree = true,
                platform::FolderWatchOptions options = {}) {
    filter_ = filter;
    folder_ = folder;
    uint32_t error = watch.Open(folder, subtree, filter, queue, options);
    if (error == 0) error = watch.Read(buffer_.data(), static_cast<uint32_t>(buffer_.size() * 4), 7);
    return error;
  }

  // Takes completions until `done` holds for the records so far or the time
  // is up; re-issues the read after each.
  std::vector<Record> Until(const std::function<bool(const std::vector<Record>&)>& done,
                            std::chrono::milliseconds timeout = 10s) {
    std::vector<Record> records;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(records) && std::chrono::steady_clock::now() < deadline) {
      platform::Completion completion;
      if (!queue.Get(completion, 50ms)) continue;
      EXPECT_EQ(completion.key, 7u);
      if (completion.bytes == 0) ++zeroCompletions;
      if (completion.bytes == 0 && completion.error == 0) {
        std::vector<platform::LostFolder> folders = watch.TakeLostFolders();
        if (folders.empty()) ++wholeTreeLosses;
        for (platform::LostFolder& folder : folders) {
          lost.push_back(folder.path);
          std::sort(folder.watched.begin(), folder.watched.end());
          watchedBelow[folder.path] = std::move(folder.watched);
        }
      }
      if (completion.error == platform::ERROR_NOTIFY_ENUM_DIR) ++linkChanges;
      if (completion.error == platform::ERROR_NOTIFY_MOUNT_CHANGED) {
        ++mountChanges;
        for (std::string& tree : watch.TakeRemountedTrees()) remounted.push_back(std::move(tree));
      }
      platform::ForEachChangeRecord(buffer_.data(), completion.bytes, [&](uint32_t action, std::u16string_view name) {
        records.push_back({action, CWideString(name).ToUtf8()});
      });
      EXPECT_EQ(watch.Read(buffer_.data(), static_cast<uint32_t>(buffer_.size() * 4), 7), 0u);
    }
    return records;
  }

  // Makes a marker entry in the watched folder and answers the records that
  // came before its own. A folder made or moved in is listed on the queue's
  // own thread, which may report what it holds after the marker: then the
  // records until a second marker, made once every folder was listed, are
  // answered too.
  std::vector<Record> Settle() {
    std::vector<Record> records = UntilMarker();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (watch.FoldersToList() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.FoldersToList(), 0u) << "folders were never listed";
    std::vector<Record> more = UntilMarker();
    records.insert(records.end(), more.begin(), more.end());
    return records;
  }

  // Makes a marker entry in the watched folder and answers the records that
  // came before its own, and those that came with it but its own.
  std::vector<Record> UntilMarker() {
    static int markers = 0;
    std::string name = "~marker" + std::to_string(++markers);
    if (filter_ & platform::FILE_NOTIFY_CHANGE_FILE_NAME) {
      WriteFile(folder_ + "/" + name, "");
    } else {
      fs::create_directory(folder_ + "/" + name);
    }
    Record marker{platform::FILE_ACTION_ADDED, name};
    std::vector<Record> records = Until([&](const std::vector<Record>& r) {
      return std::find(r.begin(), r.end(), marker) != r.end();
    });
    auto at = std::find(records.begin(), records.end(), marker);
    EXPECT_NE(at, records.end()) << "marker " << name << " never reported";
    // What came after it in the same completion is kept: a folder's listing
    // may report what it holds after the marker's own record.
    if (at != records.end()) records.erase(at);
    return records;
  }

  platform::CompletionQueue queue;
  platform::FolderWatch watch;
  int zeroCompletions = 0;
  int linkChanges = 0;  // completions that say the watched link changed
  int mountChanges = 0;  // completions that say a mount below changed
  std::vector<std::string> remounted;  // the folders they named
  int wholeTreeLosses = 0;  // changes lost anywhere in the tree
  std::vector<std::string> lost;  // the folders named as having lost changes
  // Of each folder named last, the subfolders that keep their own watch.
  std::map<std::string, std::vector<std::string>> watchedBelow;

 private:
  std::vector<uint32_t> buffer_;
  uint32_t filter_ = 0;
  std::string folder_;
};

struct WatchCase {
  const char* name;
  std::function<void(const std::string& root, const std::string& outside)> prepare;
  std::function<void(const std::string& root, const std::string& outside)> act;
  std::vector<Record> expected;
};

void Nothing(const std::string&, const std::string&) {}

TEST(FolderWatch, EachChangeGivesExactlyItsRecords) {
  const std::vector<WatchCase> cases = {
      {"file create, written", Nothing, [](auto& root, auto&) { WriteFile(root + "/sub/new.mp3", "data"); },
       {{1, "sub\\new.mp3"}, {3, "sub\\new.mp3"}}},
      {"file create, empty", Nothing, [](auto& root, auto&) { WriteFile(root + "/sub/empty.mp3", ""); },
       {{1, "sub\\empty.mp3"}}},
      {"file delete", [](auto& root, auto&) { WriteFile(root + "/sub/old.mp3", "x"); },
       [](auto& root, auto&) { fs::remove(root + "/sub/old.mp3"); }, {{2, "sub\\old.mp3"}}},
      {"file modify, several writes", [](auto& root, auto&) { WriteFile(root + "/sub/m.mp3", "x"); },
       [](auto& root, auto&) {
         AppendFile(root + "/sub/m.mp3", "more");
         AppendFile(root + "/sub/m.mp3", "again");
       },
       {{3, "sub\\m.mp3"}}},
      {"file modify, times set", [](auto& root, auto&) { WriteFile(root + "/sub/t.mp3", "x"); },
       [](auto& root, auto&) {
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ::utimensat(AT_FDCWD, (root + "/sub/t.mp3").c_str(), times, 0);
       },
       {{3, "sub\\t.mp3"}}},
      {"file read, nothing", [](auto& root, auto&) { WriteFile(root + "/sub/r.mp3", "x"); },
       [](auto& root, auto&) { std::ifstream(root + "/sub/r.mp3").get(); }, {}},
      {"file rename within a folder", [](auto& root, auto&) { WriteFile(root + "/sub/a.mp3", "x"); },
       [](auto& root, auto&) { fs::rename(root + "/sub/a.mp3", root + "/sub/b.mp3"); },
       {{4, "sub\\a.mp3"}, {5, "sub\\b.mp3"}}},
      {"file rename across folders of the tree", [](auto& root, auto&) { WriteFile(root + "/sub/a.mp3", "x"); },
       [](auto& root, auto&) { fs::rename(root + "/sub/a.mp3", root + "/a.mp3"); },
       {{4, "sub\\a.mp3"}, {5, "a.mp3"}}},
      {"file move in", [](auto&, auto& outside) { WriteFile(outside + "/in.mp3", "x"); },
       [](auto& root, auto& outside) { fs::rename(outside + "/in.mp3", root + "/sub/in.mp3"); },
       {{1, "sub\\in.mp3"}}},
      {"file move out", [](auto& root, auto&) { WriteFile(root + "/sub/out.mp3", "x"); },
       [](auto& root, auto& outside) { fs::rename(root + "/sub/out.mp3", outside + "/out.mp3"); },
       {{2, "sub\\out.mp3"}}},
      {"file move out, then one of the same name made",
       [](auto& root, auto&) { WriteFile(root + "/sub/again.mp3", "x"); },
       [](auto& root, auto& outside) {
         fs::rename(root + "/sub/again.mp3", outside + "/again.mp3");
         WriteFile(root + "/sub/again.mp3", "");
       },
       {{2, "sub\\again.mp3"}, {1, "sub\\again.mp3"}}},
      {"file rename over an existing file",
       [](auto& root, auto&) {
         WriteFile(root + "/sub/a.mp3", "x");
         WriteFile(root + "/sub/b.mp3", "y");
       },
       [](auto& root, auto&) { fs::rename(root + "/sub/a.mp3", root + "/sub/b.mp3"); },
       {{4, "sub\\a.mp3"}, {5, "sub\\b.mp3"}}},
      {"folder create", Nothing, [](auto& root, auto&) { fs::create_directory(root + "/sub/d"); }, {{1, "sub\\d"}}},
      {"folder delete", [](auto& root, auto&) { fs::create_directory(root + "/sub/d"); },
       [](auto& root, auto&) { fs::remove(root + "/sub/d"); }, {{2, "sub\\d"}}},
      {"folder modify, nothing of its own", [](auto& root, auto&) { fs::create_directory(root + "/sub/d"); },
       [](auto& root, auto&) { ::chmod((root + "/sub/d").c_str(), 0700); }, {}},
      {"folder rename within, then a file in it",
       [](auto& root, auto&) { fs::create_directories(root + "/sub/d/deep"); },
       [](auto& root, auto&) {
         fs::rename(root + "/sub/d", root + "/sub/e");
         WriteFile(root + "/sub/e/deep/f.mp3", "");
       },
       {{4, "sub\\d"}, {5, "sub\\e"}, {1, "sub\\e\\deep\\f.mp3"}}},
      {"folder move in, with its content, then a file in it",
       [](auto&, auto& outside) {
         fs::create_directories(outside + "/d/deep");
         WriteFile(outside + "/d/x.mp3", "x");
       },
       [](auto& root, auto& outside) {
         fs::rename(outside + "/d", root + "/sub/d");
         WriteFile(root + "/sub/d/deep/y.mp3", "");
       },
       {{1, "sub\\d"}, {1, "sub\\d\\deep"}, {1, "sub\\d\\x.mp3"}, {1, "sub\\d\\deep\\y.mp3"}}},
      {"folder move out, then a file in it", [](auto& root, auto&) { fs::create_directories(root + "/sub/d"); },
       [](auto& root, auto& outside) {
         fs::rename(root + "/sub/d", outside + "/d");
         WriteFile(outside + "/d/gone.mp3", "");
       },
       {{2, "sub\\d"}}},
      {"folder rename over an empty folder",
       [](auto& root, auto&) {
         fs::create_directory(root + "/sub/d");
         fs::create_directory(root + "/sub/e");
       },
       [](auto& root, auto&) { fs::rename(root + "/sub/d", root + "/sub/e"); }, {{4, "sub\\d"}, {5, "sub\\e"}}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = NewFolder("case");
    std::string outside = NewFolder("outside");
    fs::create_directory(root + "/sub");
    c.prepare(root, outside);
    Reader reader;
    ASSERT_EQ(reader.Open(root, kFileFilter | kFolderFilter), 0u);
    c.act(root, outside);
    std::vector<Record> records = reader.Settle();
    // The chmod of a folder and the moves of the folders order the output
    // the same way; the listing of a moved-in folder comes in directory
    // order, so compare it as a set after its first record.
    if (std::string(c.name).rfind("folder move in", 0) == 0 && records.size() == c.expected.size()) {
      EXPECT_EQ(records.front(), c.expected.front());
      EXPECT_EQ(std::multiset<std::string>({records[1].name, records[2].name}),
                std::multiset<std::string>({c.expected[1].name, c.expected[2].name}));
      EXPECT_EQ(records.back(), c.expected.back());
    } else {
      EXPECT_EQ(records, c.expected);
    }
    EXPECT_EQ(reader.zeroCompletions, 0);
  }
}

TEST(FolderWatch, FileAndFolderFiltersSeeOnlyTheirOwnEntries) {
  std::string root = NewFolder("filters");
  Reader files;
  Reader folders;
  ASSERT_EQ(files.Open(root, kFileFilter), 0u);
  ASSERT_EQ(folders.Open(root, kFolderFilter), 0u);
  fs::create_directory(root + "/d");
  EXPECT_EQ(files.Settle(), (std::vector<Record>{}));
  EXPECT_EQ(folders.Settle(), (std::vector<Record>{{1, "d"}}));
  WriteFile(root + "/d/f.mp3", "x");
  fs::rename(root + "/d", root + "/e");
  fs::rename(root + "/e/f.mp3", root + "/e/g.mp3");
  EXPECT_EQ(files.Settle(), (std::vector<Record>{{1, "d\\f.mp3"}, {3, "d\\f.mp3"}, {4, "e\\f.mp3"}, {5, "e\\g.mp3"}}));
  EXPECT_EQ(folders.Settle(), (std::vector<Record>{{4, "d"}, {5, "e"}}));
}

// A watch of folder names that asks for attributes is told when a folder's
// mode changes (a modification of the folder), at any depth, and never of a
// file's; one without them is told of neither.
TEST(FolderWatch, AFolderWatchAskingForAttributesSeesAFoldersModeChange) {
  std::string root = NewFolder("folderattributes");
  fs::create_directories(root + "/d/e");
  WriteFile(root + "/d/f.mp3", "x");
  Reader attributes;
  Reader names;
  ASSERT_EQ(attributes.Open(root, kFolderFilter | platform::FILE_NOTIFY_CHANGE_ATTRIBUTES |
                                      platform::FILE_NOTIFY_CHANGE_SECURITY),
            0u);
  ASSERT_EQ(names.Open(root, kFolderFilter), 0u);
  ASSERT_EQ(::chmod((root + "/d").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root + "/d/f.mp3").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root + "/d/e").c_str(), 0700), 0);
  EXPECT_EQ(attributes.Settle(), (std::vector<Record>{{3, "d"}, {3, "d\\e"}}));
  // The other reader's marker comes to this one too.
  std::vector<Record> plain = names.Settle();
  std::erase_if(plain, [](const Record& record) { return record.name.rfind("~marker", 0) == 0; });
  EXPECT_EQ(plain, (std::vector<Record>{}));
}

// A folder made and renamed before its creation is read: what it holds by
// then is reported under its new name.
TEST(FolderWatch, AFolderRenamedBeforeItWasSeenReportsItsContent) {
  std::string root = NewFolder("early");
  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter | kFolderFilter), 0u);
  fs::create_directory(root + "/d");
  WriteFile(root + "/d/f.mp3", "x");
  fs::rename(root + "/d", root + "/e");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "d"}, {4, "d"}, {5, "e"}, {1, "e\\f.mp3"}}));
  WriteFile(root + "/e/g.mp3", "");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "e\\g.mp3"}}));
}

// A watched folder that is itself a symbolic link is watched through it:
// changes behind the link are reported under the linked path. Below it a
// link is an entry, never followed: nothing behind an inner link is seen.
TEST(FolderWatch, AWatchedFolderThatIsALinkIsWatchedBehindIt) {
  std::string base = NewFolder("linked");
  fs::create_directories(base + "/real/RR/sub");
  fs::create_directories(base + "/elsewhere");
  ASSERT_EQ(::symlink((base + "/real/RR").c_str(), (base + "/LR").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/real/RR/inner").c_str()), 0);
  Reader reader;
  ASSERT_EQ(reader.Open(base + "/LR", kFileFilter | kFolderFilter), 0u);
  WriteFile(base + "/real/RR/f.txt", "");
  WriteFile(base + "/LR/sub/g.txt", "");
  WriteFile(base + "/elsewhere/behind.txt", "");
  fs::remove(base + "/LR/f.txt");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "f.txt"}, {1, "sub\\g.txt"}, {2, "f.txt"}}));
}

// The watched link itself is watched: re-pointed, removed and made again,
// each change completes a read with ERROR_NOTIFY_ENUM_DIR, and from then on
// the changes of the folder it leads to are reported, none of the folder it
// left; the watch stays open while it leads nowhere.
TEST(FolderWatch, AWatchedLinkIsFollowedWhereverItLeadsNext) {
  std::string base = NewFolder("relinked");
  fs::create_directories(base + "/R1/sub");
  fs::create_directories(base + "/R2");
  ASSERT_EQ(::symlink((base + "/R1").c_str(), (base + "/LR").c_str()), 0);
  Reader reader;
  ASSERT_EQ(reader.Open(base + "/LR", kFileFilter | kFolderFilter), 0u);
  auto changed = [&](int count) {
    reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= count; });
    return reader.linkChanges >= count;
  };

  ASSERT_EQ(std::system(("ln -sfn '" + base + "/R2' '" + base + "/LR'").c_str()), 0);
  ASSERT_TRUE(changed(1));
  WriteFile(base + "/R1/left.txt", "");
  WriteFile(base + "/R1/sub/left.txt", "");
  WriteFile(base + "/R2/new.txt", "");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "new.txt"}}));

  fs::remove(base + "/LR");
  ASSERT_TRUE(changed(reader.linkChanges + 1));
  EXPECT_TRUE(reader.watch.IsOpen());
  EXPECT_EQ(reader.watch.WatchedFolders(), 0u);
  WriteFile(base + "/R2/unseen.txt", "");

  ASSERT_EQ(::symlink((base + "/R1").c_str(), (base + "/LR").c_str()), 0);
  ASSERT_TRUE(changed(reader.linkChanges + 1));
  EXPECT_EQ(reader.watch.WatchedFolders(), 2u);
  WriteFile(base + "/R2/after.txt", "");
  WriteFile(base + "/R1/sub/again.txt", "");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "sub\\again.txt"}}));
}

// The watch follows the path: the folder moved, renamed or removed away,
// and a link's target renamed away, each completes a read with
// ERROR_NOTIFY_ENUM_DIR and nothing of the folder is reported under the
// path; back under the path it is watched again (another completion), and
// only what happens from then on is reported. The names on the way are
// watched, those of the folders above too, so these need no periodic look
// (its interval is an hour).
TEST(FolderWatch, AWatchedFolderThatLeavesItsPathIsWatchedAgainWhenItIsBack) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& base)> prepare;  // answers the watched path
    std::function<void(const std::string& base)> away;
    std::string movedTo;  // where the folder is while away ("" when removed)
    std::function<void(const std::string& base)> back;
    std::chrono::milliseconds pathCheck;
  };
  auto run = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  const Case cases[] = {
      {"renamed away and back",
       [](const std::string& b) { return b + "/W/P"; },
       [&](const std::string& b) { run("mv -T '" + b + "/W/P' '" + b + "/W/Pmoved'"); }, "/W/Pmoved",
       [&](const std::string& b) { run("mv -T '" + b + "/W/Pmoved' '" + b + "/W/P'"); }, 1h},
      {"moved to another parent and back",
       [](const std::string& b) { return b + "/W/P"; },
       [&](const std::string& b) { run("mv '" + b + "/W/P' '" + b + "/other/'"); }, "/other/P",
       [&](const std::string& b) { run("mv '" + b + "/other/P' '" + b + "/W/'"); }, 1h},
      {"removed and made again",
       [](const std::string& b) { return b + "/W/P"; },
       [](const std::string& b) { fs::remove_all(b + "/W/P"); }, "",
       [](const std::string& b) {
         // Made whole elsewhere and moved in, so that its subfolder is no
         // change of its own.
         fs::create_directories(b + "/made/P/sub");
         fs::rename(b + "/made/P", b + "/W/P");
       },
       1h},
      {"the link's target renamed away and back",
       [](const std::string& b) {
         EXPECT_EQ(::symlink((b + "/real/T").c_str(), (b + "/W/LR").c_str()), 0);
         return b + "/W/LR";
       },
       [&](const std::string& b) { run("mv -T '" + b + "/real/T' '" + b + "/real/Tmoved'"); }, "/real/Tmoved",
       [&](const std::string& b) { run("mv -T '" + b + "/real/Tmoved' '" + b + "/real/T'"); }, 1h},
      {"a folder above renamed away and back",
       [](const std::string& b) { return b + "/W/P"; },
       [&](const std::string& b) { run("mv -T '" + b + "/W' '" + b + "/Wmoved'"); }, "/Wmoved/P",
       [&](const std::string& b) { run("mv -T '" + b + "/Wmoved' '" + b + "/W'"); }, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = NewFolder("leaves");
    for (const char* sub : {"/W/P/sub", "/real/T/sub", "/other"}) fs::create_directories(base + sub);
    const std::string watched = c.prepare(base);
    Reader reader;
    platform::FolderWatchOptions options;
    options.pathCheckInterval = c.pathCheck;
    ASSERT_EQ(reader.Open(watched, kFileFilter | kFolderFilter, true, options), 0u);
    auto changed = [&](int count) {
      reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= count; });
      return reader.linkChanges >= count;
    };
    WriteFile(watched + "/sub/before.txt", "");
    EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "sub\\before.txt"}}));

    c.away(base);
    ASSERT_TRUE(changed(1));
    EXPECT_EQ(reader.watch.WatchedFolders(), 0u);
    EXPECT_TRUE(reader.watch.IsOpen());
    if (!c.movedTo.empty()) {
      // Changes of the folder where it is now are not the path's.
      WriteFile(base + c.movedTo + "/away.txt", "");
      fs::remove(base + c.movedTo + "/sub/before.txt");
    }

    c.back(base);
    ASSERT_TRUE(changed(2));
    EXPECT_EQ(reader.watch.WatchedFolders(), 2u);
    WriteFile(watched + "/sub/after.txt", "");
    EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "sub\\after.txt"}}));
    EXPECT_EQ(reader.linkChanges, 2);
  }
}

// A file moved out of the tree, with nothing after it: its moved-from half
// is settled as a removal a moment after the kernel's queue is empty, not at
// the next look at the path (an hour) or the next event.
TEST(FolderWatch, AFileMovedOutWithNothingAfterItIsRemovedAtOnce) {
  const std::string root = NewFolder("moved-out");
  const std::string outside = NewFolder("moved-out-to");
  WriteFile(root + "/leaving.mp3", "");
  Reader reader;
  platform::FolderWatchOptions options;
  options.pathCheckInterval = 1h;
  ASSERT_EQ(reader.Open(root, kFileFilter, true, options), 0u);
  fs::rename(root + "/leaving.mp3", outside + "/leaving.mp3");
  const Record removed{platform::FILE_ACTION_REMOVED, "leaving.mp3"};
  const std::vector<Record> records = reader.Until(
      [&](const std::vector<Record>& so) { return std::find(so.begin(), so.end(), removed) != so.end(); }, 60s);
  EXPECT_EQ(records, std::vector<Record>{removed});
}

// A folder mounted over a watched subfolder (another folder bound there, or
// a fresh file system; before the watch opened, or while it is open; its
// name has a space, which the mount table escapes) and
// unmounted again: each change names the subfolder to the reader, and what
// it shows now is watched, also once the kernel ended the watches of an
// unmounted file system. No periodic look helps (its interval is an hour).
// Mounted over the watched folder itself, the path leads to another folder.
TEST(FolderWatch, AMountOrUnmountBelowTheWatchedFolderIsWatchedAsItShowsNow) {
  struct Case {
    const char* name;
    bool tmpfs;
    bool beforeOpen;
  };
  for (const Case& c : {Case{"a folder bound over it", false, false}, Case{"a file system mounted over it", true, false},
                        Case{"a file system mounted before the watch opened", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string root = NewFolder("mount");
    const std::string shown = NewFolder("mount-source");
    fs::create_directories(root + "/sub folder/deep");
    fs::create_directories(shown + "/deeper");
    telu::test::ScopedMount mount;
    auto mountOver = [&]() {
      if (c.tmpfs ? mount.Tmpfs(root + "/sub folder") : mount.Bind(shown, root + "/sub folder")) return true;
      if (!mount.NotPermitted()) ADD_FAILURE() << mount.Refused();
      return false;
    };
    if (c.beforeOpen && !mountOver()) GTEST_SKIP() << "mounting is not permitted here: " << mount.Refused();
    Reader reader;
    platform::FolderWatchOptions options;
    options.pathCheckInterval = 1h;
    ASSERT_EQ(reader.Open(root, kFileFilter, true, options), 0u);
    auto changed = [&](int count) {
      reader.Until([&](const std::vector<Record>&) { return reader.mountChanges >= count; });
      return reader.mountChanges >= count;
    };
    const uint32_t folders = reader.watch.WatchedFolders();
    EXPECT_EQ(folders, c.beforeOpen ? 2u : 3u);
    {
      // A mount beside the tree (its path begins with the tree's) is none
      // of its business.
      const std::string beside = root + "-beside";
      fs::create_directories(beside);
      telu::test::ScopedMount elsewhere;
      if (!elsewhere.Tmpfs(beside)) {
        if (elsewhere.NotPermitted()) GTEST_SKIP() << "mounting is not permitted here: " << elsewhere.Refused();
        FAIL() << elsewhere.Refused();
      }
      EXPECT_EQ(reader.Settle(), std::vector<Record>{});
      EXPECT_EQ(reader.mountChanges, 0);
    }

    if (!c.beforeOpen) {
      if (!mountOver()) GTEST_SKIP() << "mounting is not permitted here: " << mount.Refused();
      ASSERT_TRUE(changed(1));
      EXPECT_EQ(reader.remounted, std::vector<std::string>{"sub folder"});
    }
    if (c.tmpfs) fs::create_directories(root + "/sub folder/deeper");
    WriteFile(root + "/sub folder/deeper/in-view.txt", "");
    WriteFile(root + "/sub folder/in-view.txt", "");
    // A file made in the new folder before its watch is reported by its
    // listing, which may come after the other file's own record.
    std::vector<Record> inView = reader.Settle();
    std::sort(inView.begin(), inView.end(), [](const Record& a, const Record& b) { return a.name < b.name; });
    EXPECT_EQ(inView,
              (std::vector<Record>{{1, "sub folder\\deeper\\in-view.txt"}, {1, "sub folder\\in-view.txt"}}));
    EXPECT_EQ(reader.watch.WatchedFolders(), 3u);

    ASSERT_TRUE(mount.Unmount());
    const int changes = c.beforeOpen ? 1 : 2;
    ASSERT_TRUE(changed(changes));
    EXPECT_EQ(reader.remounted, std::vector<std::string>(static_cast<size_t>(changes), "sub folder"));
    WriteFile(root + "/sub folder/deep/back.txt", "");
    EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "sub folder\\deep\\back.txt"}}));
    EXPECT_EQ(reader.watch.WatchedFolders(), c.beforeOpen ? 3u : folders);
    EXPECT_EQ(reader.mountChanges, changes);
    EXPECT_EQ(reader.linkChanges, 0);
  }

  // Over the watched folder itself: where its path leads changed, seen at
  // once; unmounted, it leads back.
  const std::string root = NewFolder("mount-root");
  const std::string shown = NewFolder("mount-root-source");
  Reader reader;
  platform::FolderWatchOptions options;
  options.pathCheckInterval = 1h;
  ASSERT_EQ(reader.Open(root, kFileFilter, true, options), 0u);
  telu::test::ScopedMount mount;
  ASSERT_TRUE(mount.Bind(shown, root)) << mount.Refused();
  reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 1; });
  EXPECT_EQ(reader.linkChanges, 1);
  WriteFile(root + "/in-view.txt", "");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "in-view.txt"}}));
  ASSERT_TRUE(mount.Unmount());
  reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 2; });
  EXPECT_EQ(reader.linkChanges, 2);
  EXPECT_EQ(reader.mountChanges, 0);
}

// A folder above the watched one (its parent, or one further up, or one
// above a link's target) renamed away and back at once, with the folder
// changed meanwhile: the path leads to the same folder again, yet a read
// completes with ERROR_NOTIFY_ENUM_DIR (the caller compares the tree anew),
// with no periodic look (its interval is an hour); the tree stays watched.
TEST(FolderWatch, AFolderAboveRenamedAwayAndBackAtOnceCompletesARead) {
  struct Case {
    const char* name;
    const char* watched;  // below the case's folder
    const char* renamed;  // the folder renamed away and back
    const char* inside;   // the watched folder, below the renamed one
  };
  const Case cases[] = {
      {"its parent", "A/B/W", "A/B", "W"},
      {"two folders up", "A/B/W", "A", "B/W"},
      {"above a link's target", "L", "A/B", "W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = NewFolder("above");
    fs::create_directories(base + "/A/B/W/sub");
    ASSERT_EQ(::symlink((base + "/A/B/W").c_str(), (base + "/L").c_str()), 0);
    const std::string watched = base + "/" + c.watched;
    Reader reader;
    platform::FolderWatchOptions options;
    options.pathCheckInterval = 1h;
    ASSERT_EQ(reader.Open(watched, kFileFilter | kFolderFilter, true, options), 0u);
    WriteFile(watched + "/sub/before.txt", "");
    EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "sub\\before.txt"}}));

    const std::string renamed = base + "/" + c.renamed;
    const std::string away = renamed + "-away";
    ASSERT_EQ(::rename(renamed.c_str(), away.c_str()), 0);
    WriteFile(away + "/" + c.inside + "/meanwhile.txt", "");
    ASSERT_EQ(::rename(away.c_str(), renamed.c_str()), 0);
    reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 1; });
    EXPECT_GE(reader.linkChanges, 1);
    EXPECT_EQ(reader.watch.WatchedFolders(), 2u);
    WriteFile(watched + "/sub/after.txt", "");
    // The file made meanwhile may be reported after the completion (its
    // event read later than the renames'): the caller compares anew anyway.
    std::vector<Record> records = reader.Settle();
    std::erase(records, Record{1, "meanwhile.txt"});
    EXPECT_EQ(records, (std::vector<Record>{{1, "sub\\after.txt"}}));
  }
}

// A watched link that leads to no folder when the watch opens (its target
// missing, a file, a loop) is watched all the same: once it leads to a
// folder, a read completes with ERROR_NOTIFY_ENUM_DIR and the folder's
// changes are reported.
TEST(FolderWatch, ALinkThatLeadsNowhereAtOpenIsWatchedOnceItLeadsToAFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> prepare;
    std::function<void(const std::string& base)> mend;
  };
  const Case cases[] = {
      {"its target missing", [](const std::string&) {},
       [](const std::string& b) { fs::create_directories(b + "/real/T"); }},
      {"its target a file", [](const std::string& b) { WriteFile(b + "/real/T", ""); },
       [](const std::string& b) {
         fs::remove(b + "/real/T");
         fs::create_directories(b + "/real/T");
       }},
      {"a loop, then re-pointed",
       [](const std::string& b) {
         fs::remove(b + "/W/LR");
         ASSERT_EQ(::symlink((b + "/W/L2").c_str(), (b + "/W/LR").c_str()), 0);
         ASSERT_EQ(::symlink((b + "/W/LR").c_str(), (b + "/W/L2").c_str()), 0);
       },
       [](const std::string& b) {
         fs::create_directories(b + "/real/T");
         fs::remove(b + "/W/L2");
         ASSERT_EQ(::symlink((b + "/real/T").c_str(), (b + "/W/L2").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = NewFolder("nowhere");
    fs::create_directories(base + "/W");
    fs::create_directories(base + "/real");
    ASSERT_EQ(::symlink((base + "/real/T").c_str(), (base + "/W/LR").c_str()), 0);
    c.prepare(base);
    Reader reader;
    platform::FolderWatchOptions options;
    options.pathCheckInterval = 1h;
    ASSERT_EQ(reader.Open(base + "/W/LR", kFileFilter, true, options), 0u);
    EXPECT_EQ(reader.watch.WatchedFolders(), 0u);
    c.mend(base);
    reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 1; });
    ASSERT_EQ(reader.linkChanges, 1);
    EXPECT_EQ(reader.watch.WatchedFolders(), 1u);
    WriteFile(base + "/W/LR/now.txt", "");
    EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "now.txt"}}));
  }
}

// A watched path whose every change the kernel tells (events of the folders
// and links on the way, the mount table) is never looked at on a clock, so
// idle watches cost nothing however many there are; one whose way crosses a
// file system changed unheard (here a user-space one whose contents the
// test changes with no event) is still looked at, and so finds its folder.
TEST(FolderWatch, OnlyAPathWhoseChangesMayGoUntoldIsLookedAtOnAClock) {
  platform::FolderWatchOptions options;
  options.pathCheckInterval = 20ms;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to a folder still missing" : "a folder");
    const std::string base = NewFolder("told");
    fs::create_directories(base + "/W");
    if (link) {
      ASSERT_EQ(::symlink((base + "/later/T").c_str(), (base + "/L").c_str()), 0);
    }
    Reader reader;
    ASSERT_EQ(reader.Open(base + (link ? "/L" : "/W"), kFileFilter, true, options), 0u);
    reader.Until([](const std::vector<Record>&) { return false; }, 500ms);
    EXPECT_EQ(reader.queue.PathLooks(), 0u);
    if (link) {
      fs::create_directories(base + "/later/T");
      reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 1; });
      EXPECT_EQ(reader.linkChanges, 1);
      WriteFile(base + "/L/now.txt", "");
      EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "now.txt"}}));
    }
  }

  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string base = NewFolder("untold");
  telu::test::HangingFs unheard(base + "/mnt");
  ASSERT_EQ(::symlink((base + "/mnt/W").c_str(), (base + "/L").c_str()), 0);
  Reader reader;
  ASSERT_EQ(reader.Open(base + "/L", kFileFilter, true, options), 0u);
  EXPECT_EQ(reader.watch.WatchedFolders(), 0u);
  unheard.AddFolder("W");
  reader.Until([&](const std::vector<Record>&) { return reader.linkChanges >= 1; });
  EXPECT_EQ(reader.linkChanges, 1);
  EXPECT_EQ(reader.watch.WatchedFolders(), 1u);
  // Another test's mount elsewhere may have had the path looked at first:
  // the clock's looks go on all the same.
  reader.Until([&](const std::vector<Record>&) { return reader.queue.PathLooks() > 0; });
  EXPECT_GT(reader.queue.PathLooks(), 0u);
}

TEST(FolderWatch, WithoutSubtreeOnlyTheFolderItself) {
  std::string root = NewFolder("flat");
  fs::create_directory(root + "/sub");
  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter | kFolderFilter, false), 0u);
  WriteFile(root + "/sub/below.mp3", "");
  fs::create_directory(root + "/new");
  WriteFile(root + "/new/below.mp3", "");
  WriteFile(root + "/top.mp3", "");
  EXPECT_EQ(reader.Settle(), (std::vector<Record>{{1, "new"}, {1, "top.mp3"}}));
}

TEST(FolderWatch, OpenAndReadAnswerWin32Errors) {
  platform::CompletionQueue queue;
  platform::FolderWatch watch;
  std::string root = NewFolder("errors");
  WriteFile(root + "/file", "");
  EXPECT_EQ(watch.Open(root + "/missing", true, kFileFilter, queue), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(watch.Open(root + "/file", true, kFileFilter, queue), platform::ERROR_DIRECTORY);
  EXPECT_EQ(watch.Open(root, true, platform::FILE_NOTIFY_CHANGE_LAST_ACCESS, queue), platform::ERROR_INVALID_PARAMETER);
  alignas(4) uint8_t buffer[64];
  EXPECT_EQ(watch.Read(buffer, sizeof buffer, 1), platform::ERROR_INVALID_HANDLE);
  // A Windows path through the drive map (C: is the host's root here).
  std::string windows = "C:" + root;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  ASSERT_EQ(watch.Open(CWideString::FromUtf8(windows), true, kFileFilter, queue), 0u);
  EXPECT_EQ(watch.Read(buffer + 1, 60, 1), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(watch.Read(buffer, 8, 1), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(watch.Read(buffer, sizeof buffer, 1), 0u);
  EXPECT_EQ(watch.Read(buffer, sizeof buffer, 1), 170u);  // one read at a time
  // Closing ends the read in flight.
  watch.Close();
  platform::Completion completion;
  ASSERT_TRUE(queue.Get(completion, 1s));
  EXPECT_EQ(completion.error, platform::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(completion.bytes, 0u);
  // Nothing more; a posted packet comes through; a closed queue refuses.
  EXPECT_FALSE(queue.Get(completion, 10ms));
  EXPECT_EQ(platform::GetLastError(), platform::WAIT_TIMEOUT);
  EXPECT_TRUE(queue.Post(0, 0));
  ASSERT_TRUE(queue.Get(completion, 1s));
  EXPECT_EQ(completion.key, 0u);
  queue.Close();
  EXPECT_FALSE(queue.Post(0, 0));
  EXPECT_FALSE(queue.Get(completion, 1s));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ABANDONED_WAIT_0);
}

TEST(FolderWatch, AStopPacketWakesAThreadWaitingForEver) {
  platform::CompletionQueue queue;
  platform::FolderWatch watch;
  ASSERT_EQ(watch.Open(NewFolder("stop"), true, kFileFilter, queue), 0u);
  std::atomic<bool> stopped{false};
  std::thread port([&] {
    platform::Completion completion;
    while (queue.Get(completion) && completion.key != 0) {
    }
    stopped = true;
  });
  queue.Post(0, 0);
  port.join();
  EXPECT_TRUE(stopped);
}

TEST(FolderWatch, RenamePairsStayTogetherAcrossKernelReadsAndSmallBuffers) {
  std::string root = NewFolder("pairs");
  const int kFiles = 1500;
  // Names of many lengths, so the kernel's reads (whole events of padded
  // sizes) end between the two halves of some moves.
  auto from = [](int i) { return std::string(40 + i % 61, 'n') + "-" + std::to_string(i); };
  for (int i = 0; i < kFiles; ++i) WriteFile(root + "/" + from(i), "");
  Reader reader(1024);
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  // The events pile up in the kernel (several 64 KiB reads of them) before
  // anyone reads.
  for (int i = 0; i < kFiles; ++i) fs::rename(root + "/" + from(i), root + "/r" + std::to_string(i));
  std::vector<Record> records = reader.Settle();
  ASSERT_EQ(records.size(), 2u * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(records[2 * i], (Record{4, from(i)}));
    EXPECT_EQ(records[2 * i + 1], (Record{5, "r" + std::to_string(i)}));
  }
  EXPECT_EQ(reader.zeroCompletions, 0);
}

TEST(FolderWatch, RecordsThatDoNotFitTheBufferCompleteWithZeroBytes) {
  std::string root = NewFolder("tiny");
  Reader reader(16);
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  WriteFile(root + "/a-name-longer-than-the-buffer.mp3", "");
  reader.Until([&](const std::vector<Record>&) { return reader.zeroCompletions > 0; });
  EXPECT_EQ(reader.zeroCompletions, 1);
}

TEST(FolderWatch, ManyCreatesIntoAWatchNobodyReadsOverflowToZeroBytes) {
  std::string root = NewFolder("overflow");
  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  const int kCreates = 20000;
  for (int i = 0; i < kCreates; ++i) WriteFile(root + "/f" + std::to_string(i), "");
  std::vector<Record> records =
      reader.Until([&](const std::vector<Record>&) { return reader.zeroCompletions > 0; }, 60s);
  EXPECT_GE(reader.zeroCompletions, 1);
  EXPECT_LT(records.size(), static_cast<size_t>(kCreates));
  // The watch goes on working after the loss, for the folder and the tree.
  fs::create_directory(root + "/later");
  WriteFile(root + "/later/x.mp3", "");
  std::vector<Record> after = reader.Settle();
  EXPECT_NE(std::find(after.begin(), after.end(), Record{1, "later\\x.mp3"}), after.end());
}

// The kernel's queue holds this many events; one more overflows it.
size_t KernelQueueSize() {
  std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
  size_t size = 16384;
  file >> size;
  return size;
}

// An overflow of the kernel's queue names the folders that may have lost
// changes, not the whole tree: the folder whose events filled it, and one
// whose entries changed while it was full (its stamp differs); not the
// folders that stayed quiet. Of each, the subfolders that keep their watch
// are named with it; one made while the queue was full is not among them.
TEST(FolderWatch, AnOverflowNamesOnlyTheFoldersThatMayHaveLostChanges) {
  std::string root = NewFolder("lostfolders");
  for (const char* name : {"quiet1", "noisy", "later", "quiet2"}) fs::create_directories(root + "/" + name + "/deep");
  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  // Nothing reads the kernel's queue meanwhile: it fills and overflows.
  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(root + "/noisy/f" + std::to_string(i), "");
  WriteFile(root + "/later/deep/lost.mp3", "");
  fs::create_directories(root + "/noisy/made/below");
  const auto named = [&](const std::string& tree) {
    return std::find(reader.lost.begin(), reader.lost.end(), tree) != reader.lost.end();
  };
  reader.Until([&](const std::vector<Record>&) { return named("noisy") && named("later/deep"); }, 60s);
  EXPECT_TRUE(named("noisy"));
  EXPECT_TRUE(named("later/deep"));
  EXPECT_EQ(reader.watchedBelow["noisy"], std::vector<std::string>{"deep"});
  EXPECT_TRUE(reader.watchedBelow["later/deep"].empty());
  // The judge named what it found in one completion: nothing after it is
  // a loss.
  reader.Settle();
  EXPECT_EQ(reader.wholeTreeLosses, 0);
  for (const std::string& tree : reader.lost) EXPECT_TRUE(tree == "noisy" || tree == "later/deep") << tree;
}

// A folder made while an overflow is being judged may be found by the
// judge before its own creation event is read: that event then finds it
// watched and lists nothing, so the judge reports what it holds.
TEST(FolderWatch, AFolderTheOverflowsJudgeFindsHasWhatItHoldsReported) {
  std::string root = NewFolder("judged");
  fs::create_directory(root + "/quiet");
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool judging = false;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  const std::string quiet = root + "/quiet";
  platform::SetOverflowJudgeHook([gate, quiet](const std::string& path) {
    if (path != quiet) return;
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->judging = true;
    gate->changed.notify_all();
    gate->changed.wait_for(guard, 120s, [&] { return gate->released; });
  });
  struct Unhook {
    std::shared_ptr<Gate> gate;
    ~Unhook() {
      {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->released = true;
      }
      gate->changed.notify_all();
      platform::SetOverflowJudgeHook(nullptr);
    }
  } unhook{gate};

  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(root + "/f" + std::to_string(i), "");
  // Read until the judge holds at the quiet folder; nothing is read while
  // the folder is made.
  reader.Until([&](const std::vector<Record>&) {
    std::lock_guard<std::mutex> guard(gate->lock);
    return gate->judging;
  }, 60s);
  {
    std::lock_guard<std::mutex> guard(gate->lock);
    ASSERT_TRUE(gate->judging) << "the overflow was never judged";
  }
  fs::create_directory(root + "/later");
  WriteFile(root + "/later/x.mp3", "");
  {
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->released = true;
  }
  gate->changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (reader.watch.WatchedFolders() < 3u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(reader.watch.WatchedFolders(), 3u) << "the judge never watched the folder made";
  std::vector<Record> after = reader.Settle();
  EXPECT_NE(std::find(after.begin(), after.end(), Record{1, "later\\x.mp3"}), after.end());
}

// A judgement held on one folder past the bound sets that folder aside and
// goes on to the next folders once its look returns: the folder set aside,
// not the last one looked at, is then said to answer again (and no longer
// counts as one that hangs).
TEST(FolderWatch, AFolderSetAsideInAnOverflowsJudgementIsSaidToAnswerAgain) {
  std::string root = NewFolder("aside");
  for (int i = 0; i < 8; ++i) fs::create_directories(root + "/quiet/d" + std::to_string(i));
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::string held;
    bool released = false;
    std::vector<std::string> lines;
  };
  const auto gate = std::make_shared<Gate>();
  const std::string inside = root + "/quiet/";
  platform::SetOverflowJudgeHook([gate, inside](const std::string& path) {
    if (path.rfind(inside, 0) != 0) return;
    std::unique_lock<std::mutex> guard(gate->lock);
    if (!gate->held.empty()) return;
    gate->held = path;
    gate->changed.wait_for(guard, 120s, [&] { return gate->released; });
  });
  platform::SetDiagnosticSink([gate](const std::string& line) {
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->lines.push_back(line);
  });
  struct Unhook {
    std::shared_ptr<Gate> gate;
    void Release() {
      {
        std::lock_guard<std::mutex> guard(gate->lock);
        gate->released = true;
      }
      gate->changed.notify_all();
    }
    ~Unhook() {
      Release();
      platform::SetOverflowJudgeHook(nullptr);
      platform::SetDiagnosticSink(nullptr);
    }
  } unhook{gate};
  const auto said = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(gate->lock);
    return !gate->held.empty() && std::any_of(gate->lines.begin(), gate->lines.end(), [&](const std::string& line) {
      return line == "folderwatch: " + gate->held + ": " + text;
    });
  };

  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter), 0u);
  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(root + "/f" + std::to_string(i), "");
  reader.Until([&](const std::vector<Record>&) { return said("does not answer; set aside, the other folders go on"); },
               60s);
  ASSERT_TRUE(said("does not answer; set aside, the other folders go on")) << "no judgement was held and set aside";
  unhook.Release();
  reader.Until([&](const std::vector<Record>&) { return said("answers again"); }, 30s);
  EXPECT_TRUE(said("answers again")) << gate->held;
}

// Watches of one queue, each with a read outstanding, read on the test's
// thread; counts what came for each.
class Readers {
 public:
  explicit Readers(size_t count) : watches_(count), buffers_(count, std::vector<uint32_t>(2048)) {
    zero.resize(count);
    records.resize(count);
  }
  uint32_t Open(size_t at, const std::string& folder) {
    uint32_t error = watches_[at].Open(folder, true, kFileFilter, queue);
    return error != 0 ? error : Reissue(at);
  }
  uint32_t Reissue(size_t at) { return watches_[at].Read(buffers_[at].data(), 8192, at + 1); }
  // Takes completions (re-issuing each read) until `done` holds or the time
  // is up; false on the time.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      platform::Completion completion;
      if (!queue.Get(completion, 50ms)) continue;
      const size_t at = completion.key - 1;
      if (completion.bytes == 0) ++zero[at];
      platform::ForEachChangeRecord(buffers_[at].data(), completion.bytes,
                                    [&](uint32_t action, std::u16string_view name) {
                                      records[at].push_back({action, CWideString(name).ToUtf8()});
                                    });
      EXPECT_EQ(Reissue(at), 0u);
    }
    return true;
  }
  bool Judging() const {
    return std::any_of(watches_.begin(), watches_.end(), [](const platform::FolderWatch& w) { return w.Judging(); });
  }
  bool Saw(size_t at, const std::string& name) const {
    return std::find(records[at].begin(), records[at].end(), Record{platform::FILE_ACTION_ADDED, name}) !=
           records[at].end();
  }

  platform::CompletionQueue queue;
  std::vector<int> zero;
  std::vector<std::vector<Record>> records;

 private:
  std::vector<platform::FolderWatch> watches_;
  std::vector<std::vector<uint32_t>> buffers_;
};

// An overflow of the kernel's queue (nobody read it while it filled) loses
// the events of whatever came while it was full. Told (a 0-byte read, which
// the service answers with a rescan of the tree): the tree that filled it,
// a tree with an event before it filled, and trees whose folders changed
// only while it was full (their events were dropped; the folders' own
// stamps tell): a file added deep down, a file renamed in a folder whose
// times were then set back a year (as a clock stepped back or a file
// system stamping times behind this host would have them), a folder made;
// not a tree that stayed quiet, whose later events go on as records.
TEST(FolderWatch, AnOverflowIsToldOnlyToTheWatchesThatMayHaveLostEvents) {
  enum Tree : size_t { kQuiet, kNoisy, kEventBefore, kAddedWhileFull, kSetBackWhileFull, kFolderWhileFull, kTrees };
  std::vector<std::string> roots;
  for (const char* name : {"quiet", "noisy", "before", "added", "setback", "folder"}) roots.push_back(NewFolder(name));
  for (int i = 0; i < 20; ++i) {
    fs::create_directories(roots[kQuiet] + "/d" + std::to_string(i % 4));
    WriteFile(roots[kQuiet] + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".mp3", "x");
  }
  fs::create_directories(roots[kAddedWhileFull] + "/a/b");
  fs::create_directories(roots[kSetBackWhileFull] + "/a");
  fs::create_directories(roots[kFolderWhileFull] + "/a");
  WriteFile(roots[kAddedWhileFull] + "/a/b/old.mp3", "x");
  WriteFile(roots[kSetBackWhileFull] + "/a/old.mp3", "x");
  WriteFile(roots[kFolderWhileFull] + "/a/old.mp3", "x");
  Readers readers(kTrees);
  for (size_t at = 0; at < kTrees; ++at) ASSERT_EQ(readers.Open(at, roots[at]), 0u);

  WriteFile(roots[kEventBefore] + "/new.mp3", "");
  const size_t noise = KernelQueueSize() + 500;
  for (size_t i = 0; i < noise; ++i) WriteFile(roots[kNoisy] + "/n" + std::to_string(i), "");
  WriteFile(roots[kAddedWhileFull] + "/a/b/new.mp3", "");
  const std::string setBack = roots[kSetBackWhileFull] + "/a";
  fs::rename(setBack + "/old.mp3", setBack + "/renamed.mp3");
  const struct timespec yearAgo[2] = {{::time(nullptr) - 365 * 86400, 0}, {::time(nullptr) - 365 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, setBack.c_str(), yearAgo, 0), 0);
  fs::create_directory(roots[kFolderWhileFull] + "/a/made");

  EXPECT_TRUE(readers.Until([&] {
    return readers.zero[kNoisy] > 0 && readers.zero[kEventBefore] > 0 && readers.zero[kAddedWhileFull] > 0 &&
           readers.zero[kSetBackWhileFull] > 0 && readers.zero[kFolderWhileFull] > 0;
  })) << "zero-byte reads: noisy " << readers.zero[kNoisy] << ", event before " << readers.zero[kEventBefore]
      << ", added while full " << readers.zero[kAddedWhileFull] << ", set back while full "
      << readers.zero[kSetBackWhileFull] << ", folder while full " << readers.zero[kFolderWhileFull];
  // Every tree's judgement has ended before the quiet tree changes: a change
  // made while its folders are looked at cannot be told from a lost one.
  EXPECT_TRUE(readers.Until([&] { return !readers.Judging(); })) << "the overflow's judgement never ended";
  // The folder made while events were lost is watched: its next file comes
  // as a record.
  WriteFile(roots[kFolderWhileFull] + "/a/made/later.mp3", "");
  EXPECT_TRUE(readers.Until([&] { return readers.Saw(kFolderWhileFull, "a\\made\\later.mp3"); }));
  // The quiet tree's next change comes as its record, and nothing said it
  // lost any.
  fs::create_directory(roots[kQuiet] + "/later");
  WriteFile(roots[kQuiet] + "/later/x.mp3", "");
  EXPECT_TRUE(readers.Until([&] { return readers.Saw(kQuiet, "later\\x.mp3"); }));
  EXPECT_EQ(readers.zero[kQuiet], 0);
}

// Two watches on one queue: the one with a read outstanding gets its
// events while the other, with none, has more records waiting than its
// buffer holds; those wait for its next reads, none lost.
TEST(FolderWatch, AWatchWithoutAReadNeverHoldsBackAnotherWatchsEvents) {
  const std::string unreadRoot = NewFolder("unread");
  const std::string readRoot = NewFolder("read");
  platform::CompletionQueue queue;
  platform::FolderWatch unread;
  platform::FolderWatch read;
  ASSERT_EQ(unread.Open(unreadRoot, true, kFileFilter, queue), 0u);
  ASSERT_EQ(read.Open(readRoot, true, kFileFilter, queue), 0u);
  std::vector<uint32_t> unreadBuffer(64);  // 256 bytes
  std::vector<uint32_t> readBuffer(1024);
  auto take = [&](uintptr_t key, std::vector<uint32_t>& buffer, std::vector<Record>& into, int& zero) {
    return platform_test::WaitUntil([&] {
      platform::Completion completion;
      if (!queue.Get(completion, 50ms)) return false;
      EXPECT_EQ(completion.key, key);
      if (completion.bytes == 0) ++zero;
      platform::ForEachChangeRecord(buffer.data(), completion.bytes, [&](uint32_t action, std::u16string_view name) {
        into.push_back({action, CWideString(name).ToUtf8()});
      });
      return true;
    });
  };
  // The unread watch's read completes, and none is issued again.
  std::vector<Record> unreadRecords;
  int unreadZero = 0;
  ASSERT_EQ(unread.Read(unreadBuffer.data(), 256, 1), 0u);
  WriteFile(unreadRoot + "/first", "");
  ASSERT_TRUE(take(1, unreadBuffer, unreadRecords, unreadZero));
  const int kWaiting = 200;  // records of some 20 bytes each
  for (int i = 0; i < kWaiting; ++i) WriteFile(unreadRoot + "/u" + std::to_string(i), "");

  std::vector<Record> readRecords;
  int readZero = 0;
  ASSERT_EQ(read.Read(readBuffer.data(), 4096, 2), 0u);
  WriteFile(readRoot + "/x.mp3", "");
  EXPECT_TRUE(take(2, readBuffer, readRecords, readZero)) << "the read watch's event was held back";
  EXPECT_EQ(readRecords, (std::vector<Record>{{platform::FILE_ACTION_ADDED, "x.mp3"}}));

  // The unread watch's records, all of them, at its next reads.
  EXPECT_TRUE(platform_test::WaitUntil([&] {
    if (unread.Read(unreadBuffer.data(), 256, 1) != 0) return false;
    take(1, unreadBuffer, unreadRecords, unreadZero);
    return unreadRecords.size() >= 1u + kWaiting;
  }));
  EXPECT_EQ(unreadRecords.size(), 1u + kWaiting);
  EXPECT_EQ(unreadZero, 0);
}

// mkdir -p a/b/c and a file written into a/b/c at once: the file is always
// reported, though it may land before the watch on c exists.
TEST(FolderWatch, AFileInAFreshNestedFolderIsAlwaysReported) {
  std::string root = NewFolder("nested");
  platform::CompletionQueue queue;
  platform::FolderWatch watch;
  ASSERT_EQ(watch.Open(root, true, kFileFilter, queue), 0u);
  std::mutex lock;
  std::set<std::string> seen;
  std::atomic<int> zero{0};
  std::thread port([&] {
    std::vector<uint32_t> buffer(2048);
    watch.Read(buffer.data(), 8192, 1);
    platform::Completion completion;
    while (queue.Get(completion) && completion.key != 0) {
      if (completion.bytes == 0) ++zero;
      std::lock_guard<std::mutex> guard(lock);
      platform::ForEachChangeRecord(buffer.data(), completion.bytes, [&](uint32_t action, std::u16string_view name) {
        if (action == platform::FILE_ACTION_ADDED) seen.insert(CWideString(name).ToUtf8());
      });
      watch.Read(buffer.data(), 8192, 1);
    }
  });
  const int kRuns = 1000;
  int missed = 0;
  for (int run = 0; run < kRuns && missed == 0; ++run) {
    std::string top = "r" + std::to_string(run);
    std::string folder = root + "/" + top + "/a/b/c";
    ASSERT_EQ(::mkdir((root + "/" + top).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/" + top + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/" + top + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/song.mp3", "data");
    std::string expected = top + "\\a\\b\\c\\song.mp3";
    bool found = platform_test::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(lock);
      return seen.count(expected) != 0;
    });
    if (!found) missed = run + 1;  // the first run that missed
  }
  queue.Post(0, 0);
  port.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(zero, 0);
}

// ---- one inotify instance per queue

// The inotify descriptors of this process, with the inode and mask of each
// kernel watch they hold (from /proc/self/fdinfo).
struct KernelWatch {
  unsigned long inode;
  uint32_t mask;
};
std::vector<std::vector<KernelWatch>> InotifyInstances() {
  std::vector<std::vector<KernelWatch>> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::vector<KernelWatch> watches;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) != 0) continue;
      KernelWatch watch{};
      const size_t ino = line.find(" ino:");
      const size_t mask = line.find(" mask:");
      watch.inode = std::stoul(line.substr(ino + 5), nullptr, 16);
      watch.mask = static_cast<uint32_t>(std::stoul(line.substr(mask + 6), nullptr, 16));
      watches.push_back(watch);
    }
    out.push_back(std::move(watches));
  }
  return out;
}

// Two watches (files, folders) on each of 20 folders below one path, as the
// service makes them: one instance, one kernel watch per folder however many
// watches use it, the folders on the way watched for their own move or
// removal only (names made beside the way are not queued), and the kernel
// watches end with their last user.
TEST(FolderWatch, WatchesOfAQueueShareOneInstanceAndOneKernelWatchPerFolder) {
  const std::string base = NewFolder("shared") + "/deep/er";
  const int kFolders = 20;
  for (int i = 0; i < kFolders; ++i) fs::create_directories(base + "/f" + std::to_string(i) + "/sub");
  const size_t instancesBefore = InotifyInstances().size();
  platform::CompletionQueue queue;
  std::vector<std::unique_ptr<platform::FolderWatch>> watches;
  for (int i = 0; i < 2 * kFolders; ++i) {
    watches.push_back(std::make_unique<platform::FolderWatch>());
    ASSERT_EQ(watches.back()->Open(base + "/f" + std::to_string(i / 2), true, i % 2 ? kFolderFilter : kFileFilter,
                                   queue),
              0u);
  }
  std::vector<std::vector<KernelWatch>> instances = InotifyInstances();
  ASSERT_EQ(instances.size(), instancesBefore + 1);
  // The folders on the way: every name of `base` (`base` itself included).
  std::vector<unsigned long> onTheWay;
  for (fs::path path = base; path != path.root_path(); path = path.parent_path()) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    onTheWay.push_back(st.st_ino);
  }
  EXPECT_EQ(queue.KernelWatches(), onTheWay.size() + 2 * kFolders);
  const std::vector<KernelWatch>* ours = nullptr;
  for (const auto& instance : instances) {
    if (instance.size() == onTheWay.size() + 2 * kFolders) ours = &instance;
  }
  ASSERT_NE(ours, nullptr);
  for (unsigned long inode : onTheWay) {
    auto found = std::find_if(ours->begin(), ours->end(), [&](const KernelWatch& w) { return w.inode == inode; });
    ASSERT_NE(found, ours->end()) << "no watch on the folder on the way with inode " << inode;
    EXPECT_EQ(found->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY), 0u)
        << "names beside the way are queued: mask " << std::hex << found->mask;
    EXPECT_NE(found->mask & IN_MOVE_SELF, 0u);
  }
  // Half the watches closed: each folder keeps its kernel watch for the
  // other; all closed, none is left.
  for (int i = 0; i < 2 * kFolders; i += 2) watches[static_cast<size_t>(i)].reset();
  EXPECT_EQ(queue.KernelWatches(), onTheWay.size() + 2 * kFolders);
  // A watch left alone on a folder still gets what it asks for.
  std::vector<uint32_t> buffer(1024);
  ASSERT_EQ(watches[7]->Read(buffer.data(), 4096, 3), 0u);
  fs::create_directory(base + "/f3/sub/new");
  std::vector<Record> records;
  platform_test::WaitUntil([&] {
    platform::Completion completion;
    if (!queue.Get(completion, 50ms)) return false;
    platform::ForEachChangeRecord(buffer.data(), completion.bytes, [&](uint32_t action, std::u16string_view name) {
      records.push_back({action, CWideString(name).ToUtf8()});
    });
    return true;
  });
  EXPECT_EQ(records, (std::vector<Record>{{platform::FILE_ACTION_ADDED, "sub\\new"}}));
  for (auto& watch : watches) watch.reset();
  EXPECT_EQ(queue.KernelWatches(), 0u);
}

// ---- watch exhaustion, in a user namespace of its own

// Keeps the watches' reports of kernel limits.
void CollectWatchReports(std::vector<std::string>& reports) {
  platform::SetDiagnosticSink([&reports](const std::string& line) {
    if (line.find("folderwatch") == 0) reports.push_back(line);
  });
}

// Runs inside `unshare -U -r`: the namespace allows 50 watches; the tree
// has 200 folders below the root.
int WatchLimitHelper(const std::vector<std::string>&) {
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 50;
    if (!limit.flush()) {
      platform_test::HelperSay("cannot set the limit");
      return 2;
    }
  }
  std::string root = platform::StateRoot() + "/watch-limit";
  fs::remove_all(root);
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/d%03d", i);
    fs::create_directories(root + name);
  }
  std::vector<std::string> reports;
  CollectWatchReports(reports);
  Reader reader;
  platform::FolderWatchOptions options;
  options.retryInterval = 100ms;
  uint32_t error = reader.Open(root, kFileFilter, true, options);
  platform_test::HelperSay("open " + std::to_string(error) + " watched " +
                           std::to_string(reader.watch.WatchedFolders()) + " unwatched " +
                           std::to_string(reader.watch.UnwatchedFolders()));
  // A watched folder still reports; find one.
  std::string watchedFile;
  for (int i = 0; i < 200 && watchedFile.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d", i);
    WriteFile(root + "/" + name + "/x.mp3", "");
    std::vector<Record> records = reader.Settle();
    if (std::find(records.begin(), records.end(), Record{1, std::string(name) + "\\x.mp3"}) != records.end()) {
      watchedFile = name;
    }
  }
  platform_test::HelperSay("reported in " + (watchedFile.empty() ? std::string("none") : watchedFile));
  // Free ten watches: the retry takes up ten of the unwatched folders.
  int removed = 0;
  for (int i = 0; i < 200 && removed < 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%03d", i);
    if (name + 1 == watchedFile) continue;
    fs::remove_all(root + name);
    ++removed;
  }
  platform_test::WaitUntil(
      [&] {
        reader.Until([](const std::vector<Record>&) { return false; }, 20ms);
        return reader.watch.UnwatchedFolders() <= 141;
      },
      10s);
  platform_test::HelperSay("after retry unwatched " + std::to_string(reader.watch.UnwatchedFolders()));
  // Five more retries, each failing for the folders still unwatched: no
  // report more.
  reader.Until([](const std::vector<Record>&) { return false; }, 5 * options.retryInterval);
  platform_test::HelperSay("reports " + std::to_string(reports.size()) + (reports.empty() ? "" : ": " + reports[0]));
  return 0;
}

const bool g_watchLimitHelper = platform_test::RegisterHelper("watch-limit", WatchLimitHelper);

// Runs inside `unshare -U -r` with no inotify instance allowed: the watch
// opens all the same, its tree unwatched and said once with the setting to
// raise; once an instance is allowed, the retry watches the tree and says
// with a 0-byte completion that changes may have been missed.
int InstanceLimitHelper(const std::vector<std::string>&) {
  auto setLimit = [](int instances) {
    std::ofstream limit("/proc/sys/user/max_inotify_instances");
    limit << instances;
    return static_cast<bool>(limit.flush());
  };
  if (!setLimit(0)) {
    platform_test::HelperSay("cannot set the limit");
    return 2;
  }
  std::string root = platform::StateRoot() + "/instance-limit";
  fs::remove_all(root);
  for (int i = 0; i < 3; ++i) fs::create_directories(root + "/d" + std::to_string(i));
  std::vector<std::string> reports;
  CollectWatchReports(reports);
  Reader reader;
  platform::FolderWatchOptions options;
  options.retryInterval = 100ms;
  const uint32_t error = reader.Open(root, kFileFilter, true, options);
  platform_test::HelperSay("open " + std::to_string(error) + " limit " +
                           std::to_string(static_cast<int>(reader.watch.Limit())) + " unwatched " +
                           std::to_string(reader.watch.UnwatchedFolders()));
  // Retries that fail say nothing more.
  reader.Until([](const std::vector<Record>&) { return false; }, 3 * options.retryInterval);
  platform_test::HelperSay("reports " + std::to_string(reports.size()) + (reports.empty() ? "" : ": " + reports[0]));
  setLimit(1);
  reader.Until([&](const std::vector<Record>&) { return reader.zeroCompletions > 0; }, 10s);
  platform_test::HelperSay("zero " + std::to_string(reader.zeroCompletions) + " limit " +
                           std::to_string(static_cast<int>(reader.watch.Limit())));
  WriteFile(root + "/d1/x.mp3", "");
  std::vector<Record> records = reader.Settle();
  platform_test::HelperSay(std::find(records.begin(), records.end(), Record{1, "d1\\x.mp3"}) != records.end()
                               ? "reported"
                               : "not reported");
  return 0;
}

const bool g_instanceLimitHelper = platform_test::RegisterHelper("instance-limit", InstanceLimitHelper);

// The lines of a helper run in a user namespace of its own (with `more`
// of unshare's flags: "-m", a mount namespace too).
std::vector<std::string> RunInNamespace(const std::string& helper, int& status, const std::string& more = "") {
  std::string line = "unshare -U -r " + more + " '" + platform_test::SelfPath() + "' --telu-helper=" + helper +
                     " '--telu-root=" + platform::StateRoot() + "' 2>&1";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return lines;
  }
  char chunk[1024];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
    std::string text(chunk);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("helper: ", 0) == 0) lines.push_back(text.substr(8));
  }
  status = ::pclose(pipe);
  return lines;
}

TEST(FolderWatch, WithoutAnInstanceTheTreeIsSaidAndWatchedOnceOneIsAllowed) {
  if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "user namespaces are refused here";
  int status = 0;
  std::vector<std::string> lines = RunInNamespace("instance-limit", status);
  if (!lines.empty() && lines[0] == "cannot set the limit") {
    GTEST_SKIP() << "the namespace's max_inotify_instances cannot be set here";
  }
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 4u);
  // The root and its 3 folders; the limit of instances (2).
  EXPECT_EQ(lines[0], "open 0 limit 2 unwatched 4");
  EXPECT_EQ(lines[1].substr(0, 10), "reports 1:");
  EXPECT_NE(lines[1].find("4 folders are not watched"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("fs.inotify.max_user_instances"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "zero 1 limit 0");
  EXPECT_EQ(lines[3], "reported");
}

TEST(FolderWatch, WatchExhaustionKeepsTheWatchedPartAndReportsTheRestOnce) {
  if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "user namespaces are refused here";
  int status = 0;
  std::vector<std::string> lines = RunInNamespace("watch-limit", status);
  if (!lines.empty() && lines[0] == "cannot set the limit") {
    GTEST_SKIP() << "the namespace's max_inotify_watches cannot be set here";
  }
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 4u);
  // The root and 49 folders have the namespace's 50 watches.
  EXPECT_EQ(lines[0], "open 0 watched 50 unwatched 151");
  EXPECT_NE(lines[1], "reported in none");
  EXPECT_EQ(lines[2], "after retry unwatched 141");
  EXPECT_EQ(lines[3].substr(0, 10), "reports 1:");
  EXPECT_NE(lines[3].find("151 folders are not watched"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("fs.inotify.max_user_watches"), std::string::npos) << lines[3];
}

}  // namespace

namespace hung {

// A watch of its own on a shared queue, read by the test's thread.
struct Watched {
  platform::FolderWatch watch;
  std::vector<uint32_t> buffer = std::vector<uint32_t>(2048);
  std::vector<Record> records;
  int zeroCompletions = 0;
  int mountChanges = 0;
  int pathChanges = 0;
  uint32_t Read(uintptr_t key) { return watch.Read(buffer.data(), static_cast<uint32_t>(buffer.size() * 4), key); }
};

// Takes the queue's completions for the watches (their keys: their
// places) until `done` holds or the time is up.
bool Drive(platform::CompletionQueue& queue, std::vector<Watched*> watches, const std::function<bool()>& done,
           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::Completion completion;
    if (!queue.Get(completion, 50ms)) continue;
    if (completion.key >= watches.size()) continue;
    Watched& watched = *watches[completion.key];
    if (completion.bytes == 0 && completion.error == 0) ++watched.zeroCompletions;
    if (completion.error == platform::ERROR_NOTIFY_ENUM_DIR) ++watched.pathChanges;
    if (completion.error == platform::ERROR_NOTIFY_MOUNT_CHANGED) {
      ++watched.mountChanges;
      watched.watch.TakeRemountedTrees();
    }
    platform::ForEachChangeRecord(watched.buffer.data(), completion.bytes,
                                  [&](uint32_t action, std::u16string_view name) {
                                    watched.records.push_back({action, CWideString(name).ToUtf8()});
                                  });
    EXPECT_EQ(watched.Read(completion.key), 0u);
  }
  return true;
}

bool Has(const std::vector<Record>& records, const Record& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

// Runs `what` on a thread of its own and answers whether it ended within
// `bound`; the thread is joined all the same (once `release` lets a hung
// call end), so that a failure shows as a failure, not as a hang.
bool EndsWithin(std::chrono::milliseconds bound, const std::function<void()>& what,
                const std::function<void()>& release) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([what, ended] {
    what();
    ended->store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool inTime = ended->load();
  if (!inTime) release();
  runner.join();
  return inTime;
}

}  // namespace hung

// A mounted folder below a watched one stops answering (a hung network or
// FUSE mount), and the overflows that follow are judged: the judgement of
// its own watch waits for it, the other watch's goes on and finds the file
// it lost. With that folder still hung, closing the queue ends at once, and
// a queue opened anew on both folders watches the other one as before.
TEST(FolderWatch, AFolderThatDoesNotAnswerHoldsBackOnlyItsOwnWatch) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string hungRoot = NewFolder("hungtree");
  const std::string otherRoot = NewFolder("othertree");
  fs::create_directories(hungRoot + "/noise");
  auto queue = std::make_unique<platform::CompletionQueue>();
  auto hungWatch = std::make_unique<hung::Watched>();
  auto otherWatch = std::make_unique<hung::Watched>();
  ASSERT_EQ(hungWatch->watch.Open(hungRoot, true, kFileFilter, *queue), 0u);
  ASSERT_EQ(otherWatch->watch.Open(otherRoot, true, kFileFilter, *queue), 0u);
  ASSERT_EQ(hungWatch->Read(0), 0u);
  ASSERT_EQ(otherWatch->Read(1), 0u);
  std::vector<hung::Watched*> both{hungWatch.get(), otherWatch.get()};

  telu::test::HangingFs hangs(hungRoot + "/mnt");
  hangs.AddFolder("sub");
  hangs.AddFile("sub/a.mp3", "a");
  ASSERT_TRUE(hung::Drive(*queue, both, [&] {
    return hungWatch->mountChanges > 0 && hungWatch->watch.FoldersToList() == 0;
  }, 30s)) << "the mount was not followed";
  hangs.Stall();

  // First overflow: the hung tree's judgement looks at the mount and hangs.
  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(hungRoot + "/noise/a" + std::to_string(i), "");
  ASSERT_TRUE(hung::Drive(*queue, both, [&] { return hangs.Waiting() > 0; }, 30s))
      << "nothing looked at the stalled mount";
  // Second overflow, with a file made in the other tree while the kernel's
  // queue is full: only its judgement can find it.
  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(hungRoot + "/noise/b" + std::to_string(i), "");
  WriteFile(otherRoot + "/later.mp3", "l");
  const int before = otherWatch->zeroCompletions;
  EXPECT_TRUE(hung::Drive(*queue, both, [&] {
    return otherWatch->zeroCompletions > before || hung::Has(otherWatch->records, {1, "later.mp3"});
  }, 60s)) << "the other tree's lost file was never told while a folder of another tree hung";
  EXPECT_GT(hangs.Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
  // The folder is named once it has not answered for a few seconds.
  std::vector<std::string> unanswered;
  hung::Drive(*queue, both, [&] {
    for (std::string& folder : queue->TakeUnansweredFolders()) unanswered.push_back(std::move(folder));
    return !unanswered.empty();
  }, 30s);
  // (the mount point, or the folder in it that was looked at first)
  EXPECT_EQ(unanswered.size(), 1u) << ::testing::PrintToString(unanswered);
  for (const std::string& folder : unanswered) EXPECT_EQ(folder.rfind(hungRoot + "/mnt", 0), 0u) << folder;

  // A stop: closing the queue waits for no hung thread.
  EXPECT_TRUE(hung::EndsWithin(10s, [&] {
    hungWatch->watch.Close();
    otherWatch->watch.Close();
    queue->Close();
    queue.reset();
  }, [&] { hangs.Resume(); })) << "closing the queue waited for the hung folder";

  // A restart: opened anew with the folder still hung, the other tree is
  // watched as before.
  ASSERT_GT(hangs.Waiting(), 0u);
  queue = std::make_unique<platform::CompletionQueue>();
  hungWatch = std::make_unique<hung::Watched>();
  otherWatch = std::make_unique<hung::Watched>();
  both = {hungWatch.get(), otherWatch.get()};
  EXPECT_TRUE(hung::EndsWithin(10s, [&] {
    EXPECT_EQ(hungWatch->watch.Open(hungRoot, true, kFileFilter, *queue), 0u);
    EXPECT_EQ(otherWatch->watch.Open(otherRoot, true, kFileFilter, *queue), 0u);
  }, [&] { hangs.Resume(); })) << "opening the watch waited for the hung folder";
  ASSERT_EQ(hungWatch->Read(0), 0u);
  ASSERT_EQ(otherWatch->Read(1), 0u);
  WriteFile(otherRoot + "/after.mp3", "n");
  EXPECT_TRUE(hung::Drive(*queue, both, [&] { return hung::Has(otherWatch->records, {1, "after.mp3"}); }, 30s))
      << "the watch opened anew missed a new file";
  EXPECT_TRUE(hung::EndsWithin(10s, [&] {
    hungWatch->watch.Close();
    otherWatch->watch.Close();
    queue->Close();
  }, [&] { hangs.Resume(); })) << "closing the queue opened anew waited for the hung folder";
}

namespace {

// Opens `watched` on `queue` with a files watch (key) and a folders watch
// (key + 1) on the same folder, as the service does: the two share their
// kernel watches, whose masks differ.
void OpenPair(hung::Watched& files, hung::Watched& folders, const std::string& path, platform::CompletionQueue& queue,
              uintptr_t key, const platform::FolderWatchOptions& options = {}) {
  ASSERT_EQ(files.watch.Open(path, true, kFileFilter, queue, options), 0u);
  ASSERT_EQ(folders.watch.Open(path, true, kFolderFilter, queue, options), 0u);
  ASSERT_EQ(files.Read(key), 0u);
  ASSERT_EQ(folders.Read(key + 1), 0u);
}

// Four watches: a pair on the folder that will hang (keys 0, 1) and a pair
// on another one (keys 2, 3).
struct FourWatches {
  std::unique_ptr<platform::CompletionQueue> queue = std::make_unique<platform::CompletionQueue>();
  std::vector<std::unique_ptr<hung::Watched>> owned;
  std::vector<hung::Watched*> all;
  FourWatches() {
    for (int i = 0; i < 4; ++i) {
      owned.push_back(std::make_unique<hung::Watched>());
      all.push_back(owned.back().get());
    }
  }
  hung::Watched& Hung() { return *all[0]; }
  hung::Watched& HungFolders() { return *all[1]; }
  hung::Watched& Other() { return *all[2]; }
  void Close() {
    for (hung::Watched* watched : all) watched->watch.Close();
    queue->Close();
  }
};

}  // namespace

// A watched folder that lies inside a mount that stops answering: the
// path's own looks (the watch of a folder on such a file system looks at
// its path on a clock) hold back neither the thread that reads the queue
// nor another watched folder's changes; a close ends at once, an open of
// the folder anew waits a few seconds at most, and once the mount answers
// the watch takes the folder up and asks for it to be compared.
TEST(FolderWatch, AWatchedFolderInsideAMountThatStopsAnsweringHoldsBackNoOtherFolder) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string base = NewFolder("insidehung");
  const std::string otherRoot = NewFolder("besidehung");
  telu::test::HangingFs hangs(base + "/mnt");
  hangs.AddFolder("music/album");
  hangs.AddFile("music/album/a.mp3", "a");
  const std::string watched = base + "/mnt/music";
  platform::FolderWatchOptions options;
  options.pathCheckInterval = 200ms;

  auto watches = std::make_unique<FourWatches>();
  OpenPair(watches->Hung(), watches->HungFolders(), watched, *watches->queue, 0, options);
  OpenPair(*watches->all[2], *watches->all[3], otherRoot, *watches->queue, 2, options);
  ASSERT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
    return watches->Hung().watch.FoldersToList() == 0 && watches->Hung().watch.WatchedFolders() == 2;
  }, 30s)) << "the folder inside the mount was not watched";

  hangs.Stall();
  EXPECT_TRUE(hung::EndsWithin(60s, [&] {
    // The path's looks reach the stalled mount...
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] { return hangs.Waiting() > 0; }, 30s))
        << "nothing looked at the stalled mount";
    // ...and the other folder's new file is told all the same (the hung
    // look is set aside after a few seconds, longer on one busy CPU: the
    // bound catches a thread that waits for the folder for good).
    WriteFile(otherRoot + "/later.mp3", "l");
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
      return hung::Has(watches->Other().records, {1, "later.mp3"});
    }, 20s)) << "the other folder's new file was not told";
  }, [&] { hangs.Resume(); })) << "the thread that reads the queue waited for the folder that does not answer";
  ASSERT_GT(hangs.Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";

  // A stop, and a start anew with the folder still hung.
  EXPECT_TRUE(hung::EndsWithin(10s, [&] { watches->Close(); }, [&] { hangs.Resume(); }))
      << "closing the queue waited for the folder that does not answer";
  watches = std::make_unique<FourWatches>();
  EXPECT_TRUE(hung::EndsWithin(15s, [&] {
    OpenPair(watches->Hung(), watches->HungFolders(), watched, *watches->queue, 0, options);
    OpenPair(*watches->all[2], *watches->all[3], otherRoot, *watches->queue, 2, options);
  }, [&] { hangs.Resume(); })) << "opening the watches anew waited for the folder that does not answer";
  ASSERT_GT(hangs.Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
  WriteFile(otherRoot + "/after.mp3", "n");
  EXPECT_TRUE(hung::EndsWithin(20s, [&] {
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
      return hung::Has(watches->Other().records, {1, "after.mp3"});
    }, 15s)) << "the watch opened anew missed the other folder's new file";
  }, [&] { hangs.Resume(); }));
  std::vector<std::string> unanswered;
  hung::Drive(*watches->queue, watches->all, [&] {
    for (std::string& folder : watches->queue->TakeUnansweredFolders()) unanswered.push_back(std::move(folder));
    return !unanswered.empty();
  }, 10s);
  EXPECT_EQ(unanswered, std::vector<std::string>{watched}) << "the folder that does not answer was not named once";

  // It answers: watched again, and the read asks for the folder to be
  // compared anew (it was not watched meanwhile).
  ASSERT_GT(hangs.Waiting(), 0u);
  hangs.Resume();
  EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
    return watches->Hung().watch.WatchedFolders() == 2 && watches->Hung().watch.FoldersToList() == 0 &&
           watches->Hung().pathChanges > 0 && watches->HungFolders().pathChanges > 0;
  }, 30s)) << "the folder that answers again was not watched again, or not asked to be compared";
  EXPECT_TRUE(hung::EndsWithin(10s, [&] { watches->Close(); }, [] {}));
}

// A folder made below a watched folder and mounted on at once (its tree
// comes into view), watched by a pair of watches, then its file system
// stops answering: the other folder's changes go on, a close and an open
// anew end within seconds, and once it answers the mount's folders are
// watched again and its end is followed.
TEST(FolderWatch, ANewFolderBelowAWatchedOneThatStopsAnsweringHoldsBackNoOtherFolder) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string root = NewFolder("newhung");
  const std::string otherRoot = NewFolder("besidenew");
  fs::create_directories(root + "/noise");
  auto watches = std::make_unique<FourWatches>();
  OpenPair(watches->Hung(), watches->HungFolders(), root, *watches->queue, 0);
  OpenPair(*watches->all[2], *watches->all[3], otherRoot, *watches->queue, 2);
  auto hangs = std::make_unique<telu::test::HangingFs>(root + "/new");
  hangs->AddFolder("sub/deeper");
  hangs->AddFile("sub/deeper/a.mp3", "a");
  ASSERT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
    return hung::Has(watches->HungFolders().records, {1, "new"}) && watches->Hung().watch.FoldersToList() == 0 &&
           watches->HungFolders().watch.FoldersToList() == 0 && watches->Hung().watch.WatchedFolders() == 5;
  }, 30s)) << "the new folder and its mount were not watched";

  hangs->Stall();
  // An overflow: the judgement of the tree looks at the mount's folders.
  EXPECT_TRUE(hung::EndsWithin(60s, [&] {
    for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(root + "/noise/a" + std::to_string(i), "");
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] { return hangs->Waiting() > 0; }, 30s))
        << "nothing looked at the stalled mount";
    // Told all the same, within a bound that catches only a hang: as its
    // record, or, where the write met the overflow still being judged, as an
    // overflow told to its watch (its reader lists the folder anew).
    const int toldLost = watches->Other().zeroCompletions;
    WriteFile(otherRoot + "/later.mp3", "l");
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
      return hung::Has(watches->Other().records, {1, "later.mp3"}) || watches->Other().zeroCompletions > toldLost;
    }, 20s)) << "the other folder's new file was not told";
  }, [&] { hangs->Resume(); })) << "the thread that reads the queue waited for the folder that does not answer";
  ASSERT_GT(hangs->Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";

  // A stop, and a start anew with the folder still hung.
  EXPECT_TRUE(hung::EndsWithin(10s, [&] { watches->Close(); }, [&] { hangs->Resume(); }))
      << "closing the queue waited for the folder that does not answer";
  watches = std::make_unique<FourWatches>();
  EXPECT_TRUE(hung::EndsWithin(15s, [&] {
    OpenPair(watches->Hung(), watches->HungFolders(), root, *watches->queue, 0);
    OpenPair(*watches->all[2], *watches->all[3], otherRoot, *watches->queue, 2);
  }, [&] { hangs->Resume(); })) << "opening the watches anew waited for the folder that does not answer";
  ASSERT_GT(hangs->Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
  EXPECT_TRUE(hung::EndsWithin(20s, [&] {
    WriteFile(otherRoot + "/after.mp3", "n");
    EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
      return hung::Has(watches->Other().records, {1, "after.mp3"});
    }, 15s)) << "the watch opened anew missed the other folder's new file";
  }, [&] { hangs->Resume(); }));

  // It answers: its folders are watched, and the mount's end is followed.
  hangs->Resume();
  EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] {
    return watches->Hung().watch.FoldersToList() == 0 && watches->Hung().watch.WatchedFolders() == 5;
  }, 30s)) << "the folder that answers again was not watched";
  hangs.reset();
  EXPECT_TRUE(hung::Drive(*watches->queue, watches->all, [&] { return watches->Hung().mountChanges > 0; }, 30s))
      << "the mount's end was not followed";
  EXPECT_TRUE(hung::EndsWithin(10s, [&] { watches->Close(); }, [] {}));
}

// Folders made and filled at once: each new folder is told before what
// lands in it, and nothing twice (its watch is asked for off the thread
// that reads the kernel's queue, and its listing follows it).
TEST(FolderWatch, ANewFolderIsToldBeforeWhatLandsInItAndNothingTwice) {
  const std::string root = NewFolder("order");
  Reader reader;
  ASSERT_EQ(reader.Open(root, kFileFilter | kFolderFilter), 0u);
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    const std::string top = "r" + std::to_string(run);
    fs::create_directories(root + "/" + top + "/a/b");
    WriteFile(root + "/" + top + "/a/b/song.mp3", "data");
  }
  std::vector<Record> records;
  platform_test::WaitUntil([&] {
    for (const Record& record : reader.Settle()) records.push_back(record);
    return std::count(records.begin(), records.end(), Record{1, "r" + std::to_string(kRuns - 1) + "\\a\\b\\song.mp3"}) > 0;
  }, 60s);
  EXPECT_EQ(reader.zeroCompletions, 0);
  for (int run = 0; run < kRuns; ++run) {
    const std::string top = "r" + std::to_string(run);
    size_t last = 0;
    for (const std::string& name : {top, top + "\\a", top + "\\a\\b", top + "\\a\\b\\song.mp3"}) {
      const auto at = std::find(records.begin(), records.end(), Record{1, name});
      ASSERT_NE(at, records.end()) << name;
      EXPECT_EQ(std::count(records.begin(), records.end(), Record{1, name}), 1) << name;
      const size_t index = static_cast<size_t>(at - records.begin());
      EXPECT_GE(index, last) << name << " came before the folder that holds it";
      last = index;
    }
  }
}

namespace {

// Runs inside `unshare -U -r -m`, where it may mount a FUSE file system of
// its own and the namespace's watches can be used up: a watched folder
// inside the mount opens while no watch is left (its tree is left to the
// retry), and the mount stops answering before the retry; another watch of
// the queue still tells its change, and once the mount answers the retry
// watches the tree.
int RetryHangHelper(const std::vector<std::string>&) {
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 100;
    if (!limit.flush()) {
      platform_test::HelperSay("cannot set the limit");
      return 2;
    }
  }
  const std::string base = platform::StateRoot() + "/retry-hang";
  fs::remove_all(base);
  fs::create_directories(base + "/other");
  for (int i = 0; i < 150; ++i) fs::create_directories(base + "/fill/f" + std::to_string(i));
  std::unique_ptr<telu::test::HangingFs> hangs;
  const std::string why = telu::test::HangingFs::Unavailable();
  if (why.empty()) {
    try {
      hangs = std::make_unique<telu::test::HangingFs>(base + "/mnt");
    } catch (const std::exception& error) {
      platform_test::HelperSay(std::string("cannot mount: ") + error.what());
      return 2;
    }
  } else {
    platform_test::HelperSay("cannot mount: " + why);
    return 2;
  }
  hangs->AddFolder("tree/sub");
  const std::string tree = base + "/mnt/tree";
  std::vector<std::string> reports;
  std::mutex reportsLock;
  platform::SetDiagnosticSink([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(reportsLock);
    if (line.find("folderwatch") == 0) reports.push_back(line);
  });
  platform::FolderWatchOptions options;
  options.retryInterval = 100ms;
  platform::CompletionQueue queue;
  hung::Watched other;
  hung::Watched refused;
  std::vector<hung::Watched*> watches{&other, &refused};
  if (other.watch.Open(base + "/other", true, kFileFilter, queue, options) != 0 || other.Read(0) != 0) return 3;
  // Every watch left is taken by an instance of its own.
  const int filler = ::inotify_init1(IN_CLOEXEC);
  for (int i = 0; i < 150; ++i) {
    if (::inotify_add_watch(filler, (base + "/fill/f" + std::to_string(i)).c_str(), IN_CREATE) < 0) break;
  }
  if (refused.watch.Open(tree, true, kFileFilter, queue, options) != 0 || refused.Read(1) != 0) return 4;
  hung::Drive(queue, watches, [&] { return refused.watch.UnwatchedFolders() > 0; }, 30s);
  platform_test::HelperSay("refused " + std::to_string(refused.watch.UnwatchedFolders()) + " limit " +
                           std::to_string(static_cast<int>(refused.watch.Limit())));

  // The mount stops answering, the watches come free: the retry looks at
  // the folder that does not answer. Past a bound that only a hang
  // outlasts, the mount answers again, so that a reading held by the retry
  // ends all the same.
  hangs->Stall();
  ::close(filler);
  std::atomic<bool> told{false};
  std::mutex doneLock;
  std::condition_variable doneWake;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(doneLock);
    if (!doneWake.wait_for(guard, 40s, [&] { return done; })) hangs->Resume();
  });
  hung::Drive(queue, watches, [&] { return hangs->Waiting() > 0; }, 30s);
  const bool waited = hangs->Waiting() > 0;
  WriteFile(base + "/other/later.mp3", "l");
  hung::Drive(queue, watches, [&] { return hung::Has(other.records, {1, "later.mp3"}); }, 30s);
  told = hung::Has(other.records, {1, "later.mp3"}) && hangs->Waiting() > 0;
  {
    std::lock_guard<std::mutex> guard(doneLock);
    done = true;
  }
  doneWake.notify_all();
  watchdog.join();
  platform_test::HelperSay(std::string(waited ? "looked" : "not looked") + ", other " +
                           (told ? "told" : "held back"));
  const auto said = [&] {
    std::lock_guard<std::mutex> guard(reportsLock);
    return std::any_of(reports.begin(), reports.end(), [&](const std::string& line) {
      return line.find(tree + ": does not answer; set aside") != std::string::npos;
    });
  };
  hung::Drive(queue, watches, said, 30s);
  platform_test::HelperSay(said() ? "set aside" : "not set aside");

  // It answers: the retry watches the tree and asks for it to be compared.
  hangs->Resume();
  hung::Drive(queue, watches, [&] {
    return refused.zeroCompletions > 0 && refused.watch.Limit() == platform::WatchLimit::None;
  }, 30s);
  platform_test::HelperSay("zero " + std::to_string(refused.zeroCompletions) + " limit " +
                           std::to_string(static_cast<int>(refused.watch.Limit())) + " watched " +
                           std::to_string(refused.watch.WatchedFolders()));
  platform::SetDiagnosticSink(nullptr);
  other.watch.Close();
  refused.watch.Close();
  queue.Close();
  return 0;
}

const bool g_retryHangHelper = platform_test::RegisterHelper("retry-hang", RetryHangHelper);

}  // namespace

// The retry of a watched folder a kernel limit left unwatched looks at it
// on the queue's own threads: when it does not answer, the other watches'
// changes are still told, it is said once set aside, and once it answers
// the retry watches it.
TEST(FolderWatch, ARetryOfAFolderTheWatchLimitRefusedHoldsBackNoOtherWatchWhenItDoesNotAnswer) {
  if (std::system("unshare -U -r -m true 2>/dev/null") != 0) GTEST_SKIP() << "user namespaces are refused here";
  int status = 0;
  const std::vector<std::string> lines = RunInNamespace("retry-hang", status, "-m");
  if (!lines.empty() && (lines[0] == "cannot set the limit" || lines[0].rfind("cannot mount", 0) == 0)) {
    GTEST_SKIP() << lines[0];
  }
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The tree's root and its folder; the limit of watches (1).
  EXPECT_EQ(lines[0], "refused 2 limit 1");
  EXPECT_EQ(lines[1], "looked, other told");
  EXPECT_EQ(lines[2], "set aside");
  EXPECT_EQ(lines[3], "zero 1 limit 0 watched 2");
}

namespace {

// The lines said of the watches, kept for a test to look for.
struct SaidLines {
  std::mutex lock;
  std::vector<std::string> lines;
  SaidLines() {
    platform::SetDiagnosticSink([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock);
      if (line.find("folderwatch") == 0) lines.push_back(line);
    });
  }
  ~SaidLines() { platform::SetDiagnosticSink(nullptr); }
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
};

// Runs inside `unshare -U -r -m`: the kernel has one watch left for a tree
// whose subfolder holds a FUSE mount that does not answer. The root takes
// the watch, the subfolder is refused, and what lies below it is counted
// by the queue's own threads: the open ends within its bound, the count is
// said as not known, the other watch of the queue goes on, and once the
// mount answers the count comes.
int CountHangHelper(const std::vector<std::string>&) {
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << 100;
    if (!limit.flush()) {
      platform_test::HelperSay("cannot set the limit");
      return 2;
    }
  }
  const std::string base = platform::StateRoot() + "/count-hang";
  fs::remove_all(base);
  fs::create_directories(base + "/other");
  fs::create_directories(base + "/tree/sub");
  for (int i = 0; i < 150; ++i) fs::create_directories(base + "/fill/f" + std::to_string(i));
  std::unique_ptr<telu::test::HangingFs> hangs;
  const std::string why = telu::test::HangingFs::Unavailable();
  try {
    if (why.empty()) hangs = std::make_unique<telu::test::HangingFs>(base + "/tree/sub/mnt");
  } catch (const std::exception& error) {
    platform_test::HelperSay(std::string("cannot mount: ") + error.what());
    return 2;
  }
  if (!hangs) {
    platform_test::HelperSay("cannot mount: " + why);
    return 2;
  }
  // Below the refused folder: itself, the mount and two folders in it.
  hangs->AddFolder("a");
  hangs->AddFolder("b");
  const std::string tree = base + "/tree";
  SaidLines said;
  platform::CompletionQueue queue;
  hung::Watched other;
  hung::Watched limited;
  std::vector<hung::Watched*> watches{&other, &limited};
  if (other.watch.Open(base + "/other", true, kFileFilter, queue) != 0 || other.Read(0) != 0) return 3;
  // Every watch left but one is taken by an instance of its own.
  const int filler = ::inotify_init1(IN_CLOEXEC);
  std::vector<int> filled;
  for (int i = 0; i < 150; ++i) {
    const int wd = ::inotify_add_watch(filler, (base + "/fill/f" + std::to_string(i)).c_str(), IN_CREATE);
    if (wd < 0) break;
    filled.push_back(wd);
  }
  if (filled.empty() || filled.size() == 150) return 4;
  ::inotify_rm_watch(filler, filled.back());

  hangs->Stall();
  telu::test::ResumeWatchdog watchdog(*hangs, std::chrono::seconds(60));
  uint32_t opened = 1;
  const bool inTime = hung::EndsWithin(
      20s, [&] { opened = limited.watch.Open(tree, true, kFileFilter, queue); }, [&] { hangs->Resume(); });
  if (opened == 0 && limited.Read(1) != 0) return 5;
  platform_test::HelperSay("open " + std::to_string(opened) + (inTime ? " in time" : " late") + " watched " +
                           std::to_string(limited.watch.WatchedFolders()) + " unwatched " +
                           std::to_string(limited.watch.UnwatchedFolders()) +
                           (hangs->Waiting() > 0 ? ", mount held" : ", mount free"));
  WriteFile(base + "/other/later.mp3", "l");
  const bool told = hung::Drive(queue, watches, [&] { return hung::Has(other.records, {1, "later.mp3"}); }, 20s);
  platform_test::HelperSay(std::string("other ") + (told ? "told" : "held back") +
                           (hangs->Waiting() > 0 ? ", mount held" : ", mount free"));
  const std::string aside = tree + "/sub/mnt: does not answer; set aside";
  const std::string uncounted = tree + ": 1 folders are not watched (what lies below 1 of them is not counted yet)";
  hung::Drive(queue, watches, [&] { return said.Count(aside) > 0 && said.Count(uncounted) > 0; }, 20s);
  platform_test::HelperSay("aside " + std::to_string(said.Count(aside)) + " uncounted " +
                           std::to_string(said.Count(uncounted)));

  // It answers: the count comes.
  hangs->Resume();
  hung::Drive(queue, watches, [&] { return limited.watch.UnwatchedFolders() == 4; }, 20s);
  hung::Drive(queue, watches, [&] { return said.Count(tree + "/sub/mnt: answers again") > 0; }, 20s);
  platform_test::HelperSay("unwatched " + std::to_string(limited.watch.UnwatchedFolders()) + " answers " +
                           std::to_string(said.Count(tree + "/sub/mnt: answers again")));
  other.watch.Close();
  limited.watch.Close();
  queue.Close();
  ::close(filler);
  return 0;
}

const bool g_countHangHelper = platform_test::RegisterHelper("count-hang", CountHangHelper);

}  // namespace

// What the watch limit leaves unwatched is counted by the queue's own
// threads: a refused folder holding a mount that does not answer holds
// back neither the open of its tree nor another watch's changes.
TEST(FolderWatch, ACountOfWhatTheWatchLimitRefusedHoldsBackNothingWhenItDoesNotAnswer) {
  if (std::system("unshare -U -r -m true 2>/dev/null") != 0) GTEST_SKIP() << "user namespaces are refused here";
  int status = 0;
  const std::vector<std::string> lines = RunInNamespace("count-hang", status, "-m");
  if (!lines.empty() && (lines[0] == "cannot set the limit" || lines[0].rfind("cannot mount", 0) == 0)) {
    GTEST_SKIP() << lines[0];
  }
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The root has the last watch; its folder counts as one until counted.
  EXPECT_EQ(lines[0], "open 0 in time watched 1 unwatched 1, mount held");
  EXPECT_EQ(lines[1], "other told, mount held");
  EXPECT_EQ(lines[2], "aside 1 uncounted 1");
  // The folder, the mount and its two folders.
  EXPECT_EQ(lines[3], "unwatched 4 answers 1");
}

// An overflow's judgement meets two folders that do not answer, one after
// the other (the first answers again while the second still hangs): each
// is said once set aside, and each said to answer again.
TEST(FolderWatch, EachFolderThatDoesNotAnswerInOneJudgementIsSaid) {
  const std::string why = telu::test::HangingFs::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string root = NewFolder("twohung");
  fs::create_directories(root + "/noise");
  std::map<std::string, std::unique_ptr<telu::test::HangingFs>> mounts;
  for (const char* name : {"a", "b"}) {
    mounts[root + "/" + name] = std::make_unique<telu::test::HangingFs>(root + "/" + name);
  }
  SaidLines said;
  platform::CompletionQueue queue;
  hung::Watched watched;
  ASSERT_EQ(watched.watch.Open(root, true, kFileFilter, queue), 0u);
  ASSERT_EQ(watched.Read(0), 0u);
  ASSERT_TRUE(hung::Drive(queue, {&watched}, [&] {
    return watched.watch.FoldersToList() == 0 && watched.watch.WatchedFolders() == 4;
  }, 30s)) << "the mounts were not watched";
  std::vector<std::unique_ptr<telu::test::ResumeWatchdog>> watchdogs;
  for (auto& [path, mount] : mounts) {
    mount->Stall();
    watchdogs.push_back(std::make_unique<telu::test::ResumeWatchdog>(*mount, std::chrono::seconds(90)));
  }

  for (size_t i = 0; i < KernelQueueSize() + 500; ++i) WriteFile(root + "/noise/f" + std::to_string(i), "");
  const auto asideOf = [](const std::string& path) { return path + ": does not answer; set aside"; };
  std::string first;
  hung::Drive(queue, {&watched}, [&] {
    for (const auto& [path, mount] : mounts) {
      if (said.Count(asideOf(path)) > 0) first = path;
    }
    return !first.empty();
  }, 40s);
  ASSERT_FALSE(first.empty()) << "no folder was set aside";
  const std::string second = first == root + "/a" ? root + "/b" : root + "/a";
  // The first answers; the judgement goes on to the second, which does not.
  mounts[first]->Resume();
  EXPECT_TRUE(hung::Drive(queue, {&watched}, [&] { return said.Count(asideOf(second)) > 0; }, 30s))
      << "the second folder that does not answer was not said";
  EXPECT_GT(mounts[second]->Waiting(), 0u) << "the second mount answered meanwhile: the test proves nothing";
  mounts[second]->Resume();
  EXPECT_TRUE(hung::Drive(queue, {&watched}, [&] {
    return said.Count(first + ": answers again") > 0 && said.Count(second + ": answers again") > 0;
  }, 30s)) << "a folder was not said to answer again";
  EXPECT_EQ(said.Count(asideOf(first)), 1u);
  EXPECT_EQ(said.Count(asideOf(second)), 1u);
  watched.watch.Close();
  queue.Close();
}
