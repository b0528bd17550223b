#include "platform/FolderWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

using WatchClock = std::chrono::steady_clock;

constexpr uint32_t kRawBufferSize = 64 * 1024;
// Kernel reads one wait for completions may take before it lets the
// queue's lock go (a lasting stream of events never keeps a Read or Close
// waiting); the rest is read at once after.
constexpr int kReadsPerPump = 16;
// Folders the overflow's judge looks up under the queue's lock at a time;
// it looks at them on disk without the lock.
constexpr size_t kJudgedPerHold = 256;
constexpr uint32_t kErrorBusy = 170;
// How long a moved-from half waits for its moved-to half once the kernel's
// queue is empty; the kernel queues both within one rename, so this only
// bridges the moment between the two.
constexpr std::chrono::milliseconds kMovePairGrace{5};
// Every folder (and link) on the way to the watched folder is watched for
// its own move or removal: that changes where the watched path leads, while
// the names made and removed beside it in the same folder (a busy temporary
// folder, `/`) cost nothing. Only the folder where the way ends (the next
// name is missing or may not be looked at) is watched for names, for that
// name to come.
constexpr uint32_t kSelfMask = IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kNameMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// Flags of inotify_add_watch that say how the path is taken, not what is
// watched.
constexpr uint32_t kHowFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// Symbolic links followed from the watched path before giving up (the
// kernel's own limit).
constexpr int kMaxLinkHops = 40;

constexpr uint32_t kModifyFilters = FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr uint32_t kAttribFilters = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;
constexpr uint32_t kNameFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// What a folder's own inode says of its entries: its change and write
// times move when an entry is added, removed or renamed in it (and with its
// own mode or owner). Compared for equality only, never with a clock, so a
// clock stepped back or a file system stamping times behind this host
// hides nothing.
struct FolderStamp {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp StampOf(const struct stat& st) {
  FolderStamp stamp;
  stamp.known = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

// The stamp of a folder by its path (not following a last link); unknown
// when it cannot be looked at or is no folder.
FolderStamp StampOfPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{};
  return StampOf(st);
}

std::mutex g_judgeHookLock;
std::function<void(const std::string&)>& JudgeHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}
std::function<void(const std::string&)>& ListingHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void CallHook(std::function<void(const std::string&)>& (*which)(), const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_judgeHookLock);
    hook = which();
  }
  if (hook) hook(path);
}

bool IsFolderEntry(int dirFd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// What a folder held when it was listed, with its stamp taken before.
struct FolderListing {
  FolderStamp stamp;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
};

// Lists a folder on disk (no lock held: it may block, and it costs in
// proportion to the folder).
FolderListing ListFolder(const std::string& path) {
  CallHook(ListingHook, path);
  FolderListing listing;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return listing;
  // Stamped before it is listed: what changed before the stamp is in the
  // listing, what changes after moves the stamp.
  struct stat st;
  if (::fstat(::dirfd(dir), &st) == 0) listing.stamp = StampOf(st);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    listing.entries.emplace_back(entry->d_name, IsFolderEntry(::dirfd(dir), entry));
  }
  ::closedir(dir);
  return listing;
}

uint32_t InotifyMask(uint32_t filter) {
  // Folder events are always needed to follow the tree.
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                  IN_EXCL_UNLINK;
  if (filter & kModifyFilters) mask |= IN_MODIFY;
  if (filter & kAttribFilters) mask |= IN_ATTRIB;
  return mask;
}

}  // namespace

// ================================================================ the instance

// The one inotify instance of a queue, shared by all its watches: the
// kernel keeps one watch per folder in it however many watches use the
// folder (each re-add of a folder searches a list with an entry per
// instance, and every event is queued once per instance, so instances of
// their own would make both grow with the watches). Each use of a kernel
// watch is counted with the events it asked for; the kernel watch asks for
// what its users together ask for and ends with its last user.
class WatchInstance {
 public:
  using User = FolderWatch::Impl;

  ~WatchInstance() { CloseFd(); }

  int fd = -1;
  // errno of the last refused instance, while there is none.
  int refused = 0;

  // Makes the instance unless there is one. False with errno set.
  bool Make() {
    if (fd >= 0) return true;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      refused = errno;
      return false;
    }
    NoteInotifyInstance(fd, "the folder watches");
    refused = 0;
    return true;
  }

  // Whether a refused instance was the kernel's limit of instances (EMFILE
  // is also the process's limit of descriptors: a descriptor of another
  // kind tells them apart).
  bool RefusedForInstanceLimit() const {
    if (refused != EMFILE) return false;
    const int probe = ::eventfd(0, EFD_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    return true;
  }

  void CloseFd() {
    if (fd >= 0) {
      ForgetInotifyInstance(fd);
      ::close(fd);
    }
    fd = -1;
    marks.clear();
  }

  // Watches `path` for `mask` (events and how-flags) on behalf of `user`;
  // the watch descriptor, or -1 with errno set (ENOSPC: the kernel's watch
  // limit; ENOENT/EACCES/ENOTDIR: the path).
  int Watch(User* user, const std::string& path, uint32_t mask) {
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return -1;
    Mark& mark = marks[wd];
    mark.kernelMask |= mask & ~kHowFlags;
    mark.how = mask & (IN_ONLYDIR | IN_DONT_FOLLOW);
    mark.path = path;
    ++mark.users[user];
    ++mark.masks[mask & ~kHowFlags];
    return wd;
  }

  // Ends one use of `wd` by `user` that asked for `mask`; the kernel watch
  // ends with its last use, and asks for less when what is left needs less.
  void Release(User* user, int wd, uint32_t mask) {
    auto found = marks.find(wd);
    if (found == marks.end()) return;
    Mark& mark = found->second;
    auto uses = mark.users.find(user);
    if (uses == mark.users.end()) return;
    if (--uses->second == 0) mark.users.erase(uses);
    if (mark.users.empty()) {
      ::inotify_rm_watch(fd, wd);
      marks.erase(found);
      return;
    }
    auto asked = mark.masks.find(mask & ~kHowFlags);
    if (asked != mark.masks.end() && --asked->second == 0) mark.masks.erase(asked);
    uint32_t wanted = 0;
    for (const auto& [bits, count] : mark.masks) wanted |= bits;
    if (wanted == mark.kernelMask) return;
    // Asked for anew by the path it was made through; if that path leads
    // to another folder by now, what was done there is undone.
    const int again = ::inotify_add_watch(fd, mark.path.c_str(), wanted | mark.how);
    if (again == wd) {
      mark.kernelMask = wanted;
    } else if (again >= 0) {
      auto other = marks.find(again);
      if (other == marks.end()) {
        ::inotify_rm_watch(fd, again);
      } else {
        ::inotify_add_watch(fd, mark.path.c_str(), other->second.kernelMask | mark.how);
      }
    }
  }

  // The users of a kernel watch, into `out` (each once).
  void UsersOf(int wd, std::vector<User*>& out) const {
    out.clear();
    auto found = marks.find(wd);
    if (found == marks.end()) return;
    for (const auto& [user, count] : found->second.users) out.push_back(user);
  }

  // After the kernel ended a watch (IN_IGNORED): its uses are void.
  void Forget(int wd) { marks.erase(wd); }

  // Kernel watches in use (for tests and benchmarks).
  size_t Size() const { return marks.size(); }

  // stat() of a watched path; the watches that look at one path on the
  // same beat (a folder's two watches) share one look. No beat: looked at
  // now.
  bool LookAt(const std::string& path, WatchClock::time_point beat, struct stat& st) {
    if (beat == WatchClock::time_point{}) return ::stat(path.c_str(), &st) == 0;
    if (beat != lookBeat) {
      looks.clear();
      lookBeat = beat;
    }
    auto [look, made] = looks.try_emplace(path);
    if (made) look->second.found = ::stat(path.c_str(), &look->second.st) == 0;
    st = look->second.st;
    return look->second.found;
  }

 private:
  struct Mark {
    uint32_t kernelMask = 0;
    uint32_t how = 0;
    std::string path;
    // Uses by user, and by the events asked for.
    std::unordered_map<User*, uint32_t> users;
    std::map<uint32_t, uint32_t> masks;
  };
  std::unordered_map<int, Mark> marks;
  struct Look {
    bool found = false;
    struct stat st {};
  };
  std::unordered_map<std::string, Look> looks;
  WatchClock::time_point lookBeat{};
};

// ================================================================ the watch

struct FolderWatch::Impl {
  struct Dir {
    int wd = -1;
    Dir* parent = nullptr;
    std::string name;  // host bytes; empty for the root
    std::unordered_map<std::string, Dir*> children;
    // The folder's UTF-16 path below the root with a trailing backslash, as
    // of tree generation `prefixGeneration`.
    std::u16string prefix;
    uint64_t prefixGeneration = 0;
    // The folder's stamp when it was last listed, or when the events of
    // its changes had all been read; `stale` once an event named a change
    // in it since (what changed is in the events read, until an overflow).
    FolderStamp stamp;
    bool stale = false;
  };
  struct PendingMove {
    uint32_t cookie;
    int parentWd;  // the folder may go before the move is settled
    std::string name;
    std::u16string relative;
    bool isDir;
    WatchClock::time_point due;
  };

  std::weak_ptr<CompletionQueue::Impl> queue;
  // The queue itself (it outlives the watch; used under its lock).
  CompletionQueue::Impl* owner = nullptr;
  // The queue's inotify instance while the watch is open (null: closed).
  WatchInstance* instance = nullptr;
  bool open = false;
  std::string rootPath;
  bool subtree = false;
  uint32_t filter = 0;
  uint32_t mask = 0;
  std::chrono::milliseconds retryInterval{60000};
  std::chrono::milliseconds pathCheckInterval{2000};
  WatchClock::time_point pathCheckDue = WatchClock::time_point::max();

  std::unordered_map<int, std::unique_ptr<Dir>> dirs;  // by watch descriptor
  Dir* root = nullptr;
  // Folders whose watch the kernel refused for lack of watches, relative to
  // the root; with the number of folders in their subtrees.
  std::vector<std::string> unwatched;
  uint32_t unwatchedCount = 0;
  // The root itself has no watch for a kernel limit (no instance, or no
  // watch left): the whole tree is unwatched.
  bool rootUnwatched = false;
  // Folders on the way to the root left without their watch by the limit.
  uint32_t unwatchedOnTheWay = 0;
  // The limit that left the folders above without a watch.
  WatchLimit limit = WatchLimit::None;
  bool limitReported = false;
  WatchClock::time_point retryDue{};

  // Records waiting for a read: whole records in the final layout (the
  // next-entry offsets are set when copied out), and where each unit (a
  // record, or a rename pair) starts. Reads take units from `unitHead` on;
  // what they took is dropped once it is half of what is kept, so a read
  // never moves all that is kept (a burst a reader is behind on would cost
  // in proportion to its square).
  std::vector<uint8_t> pending;
  std::vector<uint32_t> units;
  size_t unitHead = 0;
  size_t KeptUnits() const { return units.size() - unitHead; }
  void DropRecords() {
    pending.clear();
    units.clear();
    unitHead = 0;
    lastAction = 0;
  }
  bool overflow = false;
  // The last record's action and name, so a burst of writes to one file
  // makes one record.
  uint32_t lastAction = 0;
  std::u16string lastName;

  // The read in flight.
  bool reading = false;
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  uintptr_t key = 0;

  std::vector<PendingMove> moves;
  // Names reported by listing a new folder, so that the kernel's own event
  // for the same entry (it came in after the watch was made) is not
  // reported twice; forgotten when the kernel's queue has been emptied.
  std::unordered_set<std::u16string> listed;
  // Events came since the kernel's queue was last empty.
  bool touched = false;

  // Folders watched but not yet listed (by watch descriptor): the queue's
  // own thread lists them, never the thread that reads the kernel's queue.
  // Until then their subfolders have no watch. The names that had an event
  // of their own meanwhile are told by those events: the listing leaves
  // them to them.
  struct PendingListing {
    bool report = false;
    std::unordered_set<std::string> named;
  };
  std::unordered_map<int, PendingListing> listings;
  // Open lists the tree itself, on its caller's thread.
  bool listInline = false;

  // Where the watched path leads can change without an event of the tree:
  // the folder moved away or removed, a link on the way re-pointed, the
  // folder (or another) back under the path. Every folder on the way
  // (above the watched folder, and above each link's target) is watched for
  // the name of the next step (anchors, by watch descriptor); the path is
  // also looked at every `pathCheckInterval` (a volume mounted, a folder on
  // the way that may not be read). When it leads to another folder than
  // the tree watched, or to none, the tree is dropped and the folder it
  // leads to now, if any, watched.
  struct AnchorFolder {
    std::string path;
    uint32_t mask = 0;              // what its events are looked at for
    std::vector<uint32_t> uses;     // of the kernel watch, one per path
    // The names waited for (the way ends here).
    std::set<std::string> names;
  };

  void ReleaseAnchors() {
    for (const auto& [wd, anchor] : anchors) {
      for (uint32_t use : anchor.uses) instance->Release(this, wd, use);
    }
    anchors.clear();
  }
  std::unordered_map<int, AnchorFolder> anchors;
  bool pathChanged = false;
  // Folders below the root whose mount changed, relative to the root, not
  // yet taken by the caller.
  std::vector<std::string> remounted;
  dev_t rootDevice = 0;
  ino_t rootInode = 0;

  ~Impl() { CloseFd(); }

  // Ends the watch's uses of the instance's kernel watches.
  void CloseFd() {
    if (instance != nullptr) {
      for (const auto& [wd, dir] : dirs) instance->Release(this, wd, DirMask(dir.get()));
      ReleaseAnchors();
    }
    instance = nullptr;
    open = false;
    listings.clear();
    dirs.clear();
    anchors.clear();
    root = nullptr;
  }

  uint32_t DirMask(const Dir* dir) const {
    // The watched folder itself is followed when it is a symbolic link (the
    // caller named it, and Open took it as a folder); below it no link is.
    // The root's own move is asked for: it leaves the path then.
    return dir->parent == nullptr ? (mask & ~IN_DONT_FOLLOW) | IN_MOVE_SELF : mask;
  }

  int WatchFolder(const std::string& path, bool isRoot) {
    return instance->Watch(this, path, isRoot ? (mask & ~IN_DONT_FOLLOW) | IN_MOVE_SELF : mask);
  }

  // ---- paths

  // The folder's path below the root, '/'-separated, with a trailing '/'
  // (empty for the root).
  std::string RelativeFolder(const Dir* dir) const {
    std::vector<const Dir*> chain;
    for (const Dir* d = dir; d != nullptr && d->parent != nullptr; d = d->parent) chain.push_back(d);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path += (*it)->name;
      path += '/';
    }
    return path;
  }

  std::string HostPath(const Dir* dir) const {
    std::string relative = RelativeFolder(dir);
    if (relative.empty()) return rootPath;
    relative.pop_back();
    return (rootPath == "/" ? std::string() : rootPath) + "/" + relative;
  }

  static void AppendUtf16(std::u16string& out, std::string_view name) {
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      out.append(name.begin(), name.end());
    } else {
      CWideString wide = CWideString::FromUtf8(name);
      out.append(wide.View());
    }
  }

  // Bumped by every rename of a folder, which changes the paths below it.
  uint64_t treeGeneration = 1;

  const std::u16string& Prefix(Dir* dir) {
    if (dir->prefixGeneration != treeGeneration) {
      dir->prefix.clear();
      if (dir->parent != nullptr) {
        dir->prefix = Prefix(dir->parent);
        AppendUtf16(dir->prefix, dir->name);
        dir->prefix += u'\\';
      }
      dir->prefixGeneration = treeGeneration;
    }
    return dir->prefix;
  }

  std::u16string Relative(Dir* dir, std::string_view name) {
    std::u16string out = Prefix(dir);
    AppendUtf16(out, name);
    return out;
  }

  std::string RelativeHost(const Dir* dir, const std::string& name) const { return RelativeFolder(dir) + name; }

  // ---- records

  bool Wants(uint32_t action, bool isDir) const {
    // A watch of folder names alone sees folders alone; a folder's
    // modification is a change of its mode, owner or access list.
    const bool foldersOnly = (filter & (FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME)) ==
                             FILE_NOTIFY_CHANGE_DIR_NAME;
    if (action == FILE_ACTION_MODIFIED)
      return isDir ? foldersOnly && (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) != 0
                   : !foldersOnly;
    return (filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
  }

  void AppendRecord(uint32_t action, const std::u16string& name) {
    const uint32_t nameBytes = static_cast<uint32_t>(name.size() * 2);
    const uint32_t size = (kFileNotifyHeaderSize + nameBytes + 3) & ~3u;
    const size_t at = pending.size();
    pending.resize(at + size, 0);
    uint32_t header[3] = {0, action, nameBytes};
    std::memcpy(pending.data() + at, header, sizeof header);
    std::memcpy(pending.data() + at + kFileNotifyHeaderSize, name.data(), nameBytes);
  }

  void Emit(uint32_t action, const std::u16string& name, bool isDir) {
    if (overflow || !Wants(action, isDir)) return;
    if (action == FILE_ACTION_MODIFIED && lastAction == FILE_ACTION_MODIFIED && lastName == name && KeptUnits() != 0) {
      return;
    }
    units.push_back(static_cast<uint32_t>(pending.size()));
    AppendRecord(action, name);
    lastAction = action;
    if (action == FILE_ACTION_MODIFIED) lastName = name;
    CheckCapacity();
  }

  void EmitRename(const std::u16string& from, const std::u16string& to, bool isDir) {
    if (overflow || !Wants(FILE_ACTION_RENAMED_OLD_NAME, isDir)) return;
    units.push_back(static_cast<uint32_t>(pending.size()));
    AppendRecord(FILE_ACTION_RENAMED_OLD_NAME, from);
    AppendRecord(FILE_ACTION_RENAMED_NEW_NAME, to);
    lastAction = FILE_ACTION_RENAMED_NEW_NAME;
    CheckCapacity();
  }

  // Records kept for a watch without a read outstanding are bounded as the
  // kernel bounds its own queue (by count, fs.inotify.max_queued_events):
  // past that the watch alone lost changes, and its next read says so.
  void CheckCapacity() {
    if (KeptUnits() > KeptRecords()) SetOverflow();
  }

  static size_t KeptRecords() {
    static const size_t kept = [] {
      size_t value = 16384;
      if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
        unsigned long read = 0;
        if (std::fscanf(file, "%lu", &read) == 1 && read > 0) value = read;
        std::fclose(file);
      }
      return value;
    }();
    return kept;
  }

  // Changes were lost anywhere in the tree: the read completes with 0
  // bytes and names no folder (the caller compares the whole tree).
  void SetOverflow() {
    overflow = true;
    DropRecords();
  }
  // Changes were lost only in the folders of `lostWds` (the kernel's queue
  // overflowed): the next read completes with 0 bytes and names them, and
  // the records kept follow in later reads (they are changes that were
  // seen; the folders' comparison and the records agree in the end).
  bool lostSome = false;
  std::set<int> lostWds;
  // Named by the last 0-byte completion, for TakeLostTrees.
  std::vector<std::string> lostTrees;

  // The folders of `lostWds` as paths relative to the root (each standing
  // for itself and what lies below it); none when the whole tree is.
  std::vector<std::string> LostTrees() const {
    std::vector<std::string> trees;
    for (int wd : lostWds) {
      auto found = dirs.find(wd);
      if (found == dirs.end()) continue;
      std::string relative = RelativeFolder(found->second.get());
      if (relative.empty()) return {};
      relative.pop_back();
      trees.push_back(std::move(relative));
    }
    return trees;
  }


  // Moves what fits into the read's buffer; true when the read completed.
  bool TryComplete(Completion& done) {
    if (!reading) return false;
    if (pathChanged && Listed()) {
      // What was recorded belongs to the folder the path led to before.
      done = {0, key, ERROR_NOTIFY_ENUM_DIR};
      pathChanged = false;
      reading = false;
      DropRecords();
      remounted.clear();
      return true;
    }
    if (overflow && Listed()) {
      // The whole tree is compared anew: the remounted folders with it.
      lostTrees.clear();
      lostSome = false;
      lostWds.clear();
      done = {0, key, 0};
      overflow = false;
      reading = false;
      remounted.clear();
      return true;
    }
    if (lostSome && Listed()) {
      lostTrees = LostTrees();
      lostSome = false;
      lostWds.clear();
      done = {0, key, 0};
      reading = false;
      return true;
    }
    if (!remounted.empty() && Listed()) {
      done = {0, key, ERROR_NOTIFY_MOUNT_CHANGED};
      reading = false;
      return true;
    }
    if (KeptUnits() == 0) return false;
    const size_t start = units[unitHead];
    size_t taken = 0;
    size_t end = 0;
    while (unitHead + taken < units.size()) {
      const size_t next = unitHead + taken + 1;
      size_t unitEnd = (next < units.size() ? units[next] : pending.size()) - start;
      if (unitEnd > bufferSize) break;
      end = unitEnd;
      ++taken;
    }
    if (taken == 0) {
      // Not even one record fits: the changes are lost to this reader.
      DropRecords();
      lostTrees.clear();
      done = {0, key, 0};
      reading = false;
      return true;
    }
    std::memcpy(buffer, pending.data() + start, end);
    // Chain the records: each one's offset to the next, 0 for the last.
    uint32_t offset = 0;
    while (offset < end) {
      uint32_t nameBytes;
      std::memcpy(&nameBytes, buffer + offset + 8, 4);
      uint32_t size = (kFileNotifyHeaderSize + nameBytes + 3) & ~3u;
      uint32_t next = offset + size < end ? size : 0;
      std::memcpy(buffer + offset, &next, 4);
      offset += size;
    }
    unitHead += taken;
    if (unitHead == units.size()) {
      DropRecords();
    } else if (unitHead * 2 >= units.size()) {
      const uint32_t dropped = units[unitHead];
      pending.erase(pending.begin(), pending.begin() + dropped);
      units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(unitHead));
      unitHead = 0;
      for (uint32_t& unit : units) unit -= dropped;
    }
    done = {static_cast<uint32_t>(end), key, 0};
    reading = false;
    return true;
  }

  // A read that asks the caller to compare folders anew waits until every
  // folder of the watch is watched: what changes after the comparison is
  // then told.
  bool Listed() const { return listings.empty(); }

  // A read outstanding whose buffer the records fill: it completes now.
  bool Full() const { return reading && KeptUnits() != 0 && pending.size() - units[unitHead] >= bufferSize; }

  // ---- the tree

  static bool IsFolder(int dirFd, const struct dirent* entry) { return IsFolderEntry(dirFd, entry); }

  // Counts the folders of a subtree that has no watches (itself included).
  static uint32_t CountFolders(const std::string& path) {
    uint32_t count = 1;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return count;
    while (const struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (IsFolder(::dirfd(dir), entry)) count += CountFolders(path + "/" + entry->d_name);
    }
    ::closedir(dir);
    return count;
  }

  // Watches the folder `name` below `parent` and everything below it; with
  // `report`, every entry found in it is reported as added (it may have
  // landed before the watch existed). The folder is watched now; it is
  // listed (and what is below it watched) by the queue's own thread, or at
  // once by Open. Answers the new node or null.
  Dir* AddTree(Dir* parent, const std::string& name, bool report) {
    const std::string path = parent == nullptr ? rootPath : Join(HostPath(parent), name);
    int wd = WatchFolder(path, parent == nullptr);
    if (wd < 0) {
      if (errno == ENOSPC) {
        if (parent == nullptr) {
          rootUnwatched = true;
          unwatchedCount += CountFolders(path);
        } else {
          unwatched.push_back(RelativeHost(parent, name));
          unwatchedCount += CountFolders(path);
        }
        LimitReached(WatchLimit::Watches);
      }
      return nullptr;
    }
    Dir* node;
    auto found = dirs.find(wd);
    if (found != dirs.end()) {
      // Already watched (reached twice: by its creation event and a listing).
      instance->Release(this, wd, DirMask(found->second.get()));
      return found->second.get();
    }
    auto owned = std::make_unique<Dir>();
    node = owned.get();
    node->wd = wd;
    node->parent = parent;
    node->name = name;
    dirs[wd] = std::move(owned);
    if (parent != nullptr) parent->children[name] = node;
    if (!subtree && parent == nullptr) {
      node->stamp = LookStamp(node);
      return node;
    }
    if (listInline) {
      TakeListing(node, ListFolder(path), report);
    } else {
      QueueListing(node, report);
    }
    return node;
  }

  // Hands the folder's listing to the queue's own thread (defined with the
  // queue).
  void QueueListing(Dir* node, bool report);

  // Takes what a listing of `node` found: with `report`, every entry is
  // reported as added (it may have landed before the watch existed), but
  // those named in `named` (their own events told them); every folder
  // without a watch is watched, with everything below it.
  void TakeListing(Dir* node, const FolderListing& listing, bool report,
                   const std::unordered_set<std::string>& named = {}) {
    if (listing.stamp.known) node->stamp = listing.stamp;
    for (const auto& [name, isDir] : listing.entries) {
      if (!named.empty() && named.count(name) != 0) continue;
      if (report) {
        std::u16string relative = Relative(node, name);
        Emit(FILE_ACTION_ADDED, relative, isDir);
        listed.insert(std::move(relative));
      }
      if (isDir && Child(node, name) == nullptr) AddTree(node, name, report);
    }
  }

  static std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }

  Dir* ByWd(int wd) {
    auto found = dirs.find(wd);
    return found == dirs.end() ? nullptr : found->second.get();
  }

  // Drops the watch's nodes of a subtree and its uses of their kernel
  // watches (the kernel may have ended them already).
  void DropTree(Dir* node) {
    if (node == nullptr) return;
    if (!listings.empty()) listings.erase(node->wd);
    for (auto& [name, child] : node->children) DropTree(child);
    node->children.clear();
    instance->Release(this, node->wd, DirMask(node));
    dirs.erase(node->wd);  // frees node
  }

  // Notes that a kernel limit left folders without a watch: reported once
  // (after the walk that found it, with the full count), tried again every
  // retry interval.
  void LimitReached(WatchLimit which) {
    limit = which;
    if (!limitReported) {
      limitReported = true;
      reportLimitPending = true;
    }
    if (retryDue == WatchClock::time_point{}) retryDue = WatchClock::now() + retryInterval;
  }

  bool AnythingUnwatched() const { return rootUnwatched || !unwatched.empty() || unwatchedOnTheWay > 0; }

  void Detach(Dir* node) {
    if (node->parent == nullptr) return;
    auto found = node->parent->children.find(node->name);
    if (found != node->parent->children.end() && found->second == node) node->parent->children.erase(found);
  }

  Dir* Child(Dir* parent, const std::string& name) {
    auto found = parent->children.find(name);
    return found == parent->children.end() ? nullptr : found->second;
  }

  // ---- kernel events

  void ResolveMove(const PendingMove& move) {
    // The moved-to half never came: the entry left the tree.
    if (!listed.empty()) listed.erase(move.relative);
    Emit(FILE_ACTION_REMOVED, move.relative, move.isDir);
    Dir* parent = ByWd(move.parentWd);
    if (move.isDir && parent != nullptr) {
      if (Dir* node = Child(parent, move.name)) {
        Detach(node);
        DropTree(node);
      }
    }
  }

  // Resolves the pending moved-from halves due by `now`, and those that an
  // event of `folder` shows settled: the kernel queues a move's two halves
  // one right after the other, so a later name event (a create, delete or
  // another move) means the moved-to half is not coming, and so does any
  // event inside the moved folder. (A name event of another process may
  // slip between the halves of a move across folders; the move then reads
  // as a removal and an addition, which leaves the same tree.)
  void ResolveMoves(WatchClock::time_point now, const Dir* folder = nullptr, bool nameEvent = false) {
    for (size_t i = 0; i < moves.size();) {
      if (moves[i].due <= now || nameEvent || (folder != nullptr && moves[i].isDir && Below(folder, moves[i]))) {
        PendingMove move = std::move(moves[i]);
        moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
        ResolveMove(move);
      } else {
        ++i;
      }
    }
  }

  // Whether `dir` is the moved-from folder or lies below it: its events come
  // after the move, so the moved-to half would have come already.
  bool Below(const Dir* dir, const PendingMove& move) {
    Dir* parent = ByWd(move.parentWd);
    Dir* moved = parent == nullptr ? nullptr : Child(parent, move.name);
    for (const Dir* d = dir; moved != nullptr && d != nullptr; d = d->parent) {
      if (d == moved) return true;
    }
    return false;
  }

  // Looks at where the watched path leads. When it leads to another folder
  // than the tree watched (or to none, or to one again), the tree behind it
  // is dropped and the folder it leads to now, if any, is watched; the read
  // then completes with ERROR_NOTIFY_ENUM_DIR, as it does with `nameMoved`
  // (a name on the way went or came) when the path leads to the same
  // folder again. With `gone` the tree's root is known to have left (its
  // watch ended). The anchors follow the path and its links anew when it
  // may lead elsewhere (the periodic look that finds the same folder
  // watches nothing anew). A root left without a watch by a kernel limit
  // is left to the retry.
  void CheckPath(bool gone = false, bool nameMoved = false, WatchClock::time_point beat = {}) {
    if (rootUnwatched) {
      if (nameMoved) Anchor();
      return;
    }
    struct stat st;
    const bool folder = instance->LookAt(rootPath, beat, st) && S_ISDIR(st.st_mode);
    const bool same = root != nullptr ? !gone && folder && st.st_dev == rootDevice && st.st_ino == rootInode : !folder;
    if (!same) {
      if (root != nullptr) DropTree(root);
      root = nullptr;
      moves.clear();
      listed.clear();
      DropRecords();
      unwatched.clear();
      unwatchedCount = 0;
      if (folder) {
        root = AddTree(nullptr, std::string(), false);
        rootDevice = st.st_dev;
        rootInode = st.st_ino;
      }
      pathChanged = true;
    } else if (nameMoved && root != nullptr) {
      pathChanged = true;
    }
    // A folder on the way may be another one now.
    if (!same || nameMoved) Anchor();
  }

  // Watches every folder on the way to the watched folder for its own move
  // or removal: the folders above it, and each link on the way with the
  // folders above its target. So a rename anywhere above is seen at once,
  // however soon it is undone, while what comes and goes beside the way
  // costs nothing. The walk stops at the first name missing (or that may
  // not be looked at): its folder is watched for that name to come. Each
  // new use of a kernel watch is made before an old one ends, so no moment
  // is left unwatched. The watched folder itself has its own watch (the
  // tree's root).
  void Anchor() {
    std::map<std::string, AnchorFolder> wanted;
    std::deque<std::string> steps;
    auto addSteps = [&steps](const std::string& path) {
      std::deque<std::string> more;
      for (size_t start = 0; start <= path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) more.push_back(path.substr(start, slash - start));
        start = slash + 1;
      }
      steps.insert(steps.begin(), more.begin(), more.end());
    };
    std::string at = "/";
    if (rootPath.empty() || rootPath.front() != '/') {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd != nullptr) at = cwd;
      std::free(cwd);
    }
    addSteps(rootPath);
    for (int hops = 0; !steps.empty();) {
      const std::string name = std::move(steps.front());
      steps.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        at = HostParent(at);
        continue;
      }
      const std::string path = JoinHost(at, name);
      struct stat st;
      const bool found = ::lstat(path.c_str(), &st) == 0;
      if (!found || (steps.empty() && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))) {
        // The way ends here: missing, not to be looked at, or no folder.
        AnchorFolder& end = wanted[at];
        end.mask |= kNameMask;
        end.names.insert(name);
        break;
      }
      if (!S_ISLNK(st.st_mode)) {
        // The watched folder itself has the tree's watch.
        if (!steps.empty()) wanted[path].mask |= kSelfMask | IN_ONLYDIR;
        at = path;
        continue;
      }
      wanted[path].mask |= kSelfMask | IN_DONT_FOLLOW;
      if (++hops > kMaxLinkHops) break;
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
      target.resize(static_cast<size_t>(length));
      if (target.front() == '/') at = "/";
      addSteps(target);
    }
    std::unordered_map<int, AnchorFolder> now;
    uint32_t refused = 0;
    for (auto& [path, want] : wanted) {
      const int wd = instance->Watch(this, path, want.mask);
      if (wd < 0) {
        // A folder on the way the kernel's limit leaves unwatched is tried
        // again with the tree's; one gone meanwhile or not readable is
        // covered by the periodic look at the path.
        if (errno == ENOSPC) ++refused;
        continue;
      }
      // Two paths may lead to one folder (through links): a use for each.
      AnchorFolder& anchor = now[wd];
      anchor.mask |= want.mask & ~kHowFlags;
      anchor.uses.push_back(want.mask);
      anchor.path = path;
      anchor.names.insert(want.names.begin(), want.names.end());
    }
    ReleaseAnchors();
    anchors = std::move(now);
    unwatchedOnTheWay = refused;
    if (refused > 0) LimitReached(WatchLimit::Watches);
  }

  // Events of a folder on the way: its own move or removal, or the name
  // the way waits for. A name that went and came back before it was looked
  // at leaves the path leading to the same folder, yet what happened
  // meanwhile may have gone unseen under the path: the caller compares the
  // tree anew all the same.
  void HandleAnchor(const struct inotify_event* event) {
    auto found = anchors.find(event->wd);
    if (event->mask & IN_IGNORED) {
      // The kernel ended the watch (removed, unmounted).
      anchors.erase(found);
      CheckPath(false, true);
      return;
    }
    const AnchorFolder& anchor = found->second;
    const bool self = event->len == 0 && (anchor.mask & kSelfMask) != 0 &&
                      (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) != 0;
    const bool name = event->len > 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                      anchor.names.count(event->name) != 0;
    if (self || name) CheckPath(false, true);
  }

  // The stamp of a folder of the tree now (the root's path may be a link,
  // which is followed).
  FolderStamp LookStamp(const Dir* dir) const {
    const std::string path = HostPath(dir);
    if (dir->parent != nullptr) return StampOfPath(path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{};
    return StampOf(st);
  }

  // The mount table changed at `points` (host paths as the table gives
  // them: no link in them). A mount or unmount at the root or above it may
  // have changed where the path leads: looked at now. One below the root
  // leaves the folders under it watched as they were (the kernel watches
  // the folders, not their paths): that folder is watched anew as it shows
  // now, as a folder moved in would be, and named to the caller, who
  // compares it anew.
  void MountsChanged(const std::set<std::string>& points) {
    const bool changedBefore = pathChanged;
    pathChanged = false;
    CheckPath();
    const bool replaced = pathChanged;  // the whole tree is watched anew
    pathChanged = pathChanged || changedBefore;
    if (root == nullptr || !subtree || replaced) return;
    char* real = ::realpath(rootPath.c_str(), nullptr);
    if (real == nullptr) return;
    std::string base = real;
    std::free(real);
    if (base != "/") base += '/';
    size_t rewatched = 0;  // the last entries of `remounted`, made now
    for (const std::string& point : points) {
      if (point.size() <= base.size() || point.compare(0, base.size(), base) != 0) continue;
      const std::string relative = point.substr(base.size());
      // Inside a folder watched anew just now (the set is in path order, a
      // folder before what lies inside it).
      if (std::any_of(remounted.end() - static_cast<std::ptrdiff_t>(rewatched), remounted.end(),
                      [&relative](const std::string& outer) {
                        return relative.size() > outer.size() && relative.compare(0, outer.size(), outer) == 0 &&
                               relative[outer.size()] == '/';
                      })) {
        continue;
      }
      Dir* parent = root;
      size_t start = 0;
      for (size_t slash; parent != nullptr && (slash = relative.find('/', start)) != std::string::npos;
           start = slash + 1) {
        parent = Child(parent, relative.substr(start, slash - start));
      }
      // A folder above it has no watch (a kernel limit: the periodic scan
      // of such folders covers it).
      if (parent == nullptr) continue;
      const std::string name = relative.substr(start);
      if (Dir* node = Child(parent, name)) {
        Detach(node);
        DropTree(node);
      }
      AddTree(parent, name, false);
      remounted.push_back(relative);
      ++rewatched;
    }
  }

  // An event named a change in the folder: its stamp is taken again once
  // the kernel's queue is empty.
  void MarkStale(Dir* dir) {
    if (dir->stale) return;
    dir->stale = true;
    staleWds.push_back(dir->wd);
  }
  std::vector<int> staleWds;

  // The stamps of the folders changed since they were stamped, taken now.
  void TakeStamps(std::vector<std::pair<int, FolderStamp>>& out) const {
    for (int wd : staleWds) {
      auto found = dirs.find(wd);
      // One not yet listed keeps no stamp: it may hold what was never told.
      if (found != dirs.end() && found->second->stale && listings.count(wd) == 0) {
        out.emplace_back(wd, LookStamp(found->second.get()));
      }
    }
  }

  // Keeps stamps taken when no event was left to read (and none came
  // after): every change before them was read.
  void KeepStamps(const std::vector<std::pair<int, FolderStamp>>& stamps) {
    for (const auto& [wd, stamp] : stamps) {
      if (Dir* dir = ByWd(wd)) {
        dir->stamp = stamp;
        dir->stale = false;
      }
    }
    staleWds.clear();
  }

  // Events of this watch were lost in an overflow of the kernel's queue in
  // the folders of `lostWds`: its read completes with 0 bytes (the caller
  // compares them anew). The folders that may have been made unseen are
  // watched by the overflow's judge.
  void LoseEvents() {
    lostSome = true;
    moves.clear();
    listed.clear();
  }
  // Had events when the kernel's queue overflowed: it lost some. The
  // folders with events since they were stamped were named to the caller
  // then (the judge names them again only when they had events since).
  bool lostAtOverflow = false;
  std::unordered_set<int> namedAtOverflow;
  void LoseEventsAtOverflow() {
    for (int wd : staleWds) {
      auto found = dirs.find(wd);
      if (found == dirs.end() || !found->second->stale) continue;
      lostWds.insert(wd);
      namedAtOverflow.insert(wd);
    }
    LoseEvents();
    lostAtOverflow = true;
  }

  // An event of a kernel watch this watch uses (the kernel watch may ask
  // for more than this watch does, for its other users).
  void Handle(const struct inotify_event* event) {
    touched = true;
    if (anchors.count(event->wd) != 0) {
      HandleAnchor(event);
      if (dirs.find(event->wd) == dirs.end()) return;
    }
    auto found = dirs.find(event->wd);
    if (found == dirs.end()) return;
    Dir* dir = found->second.get();
    MarkStale(dir);
    if (dir == root && (event->mask & (IN_IGNORED | IN_MOVE_SELF))) {
      // The watched folder went (removed, unmounted) or moved: the path
      // leads to another folder or to none, and may lead to one again; or
      // it moved away and back, and what happened meanwhile went unseen.
      CheckPath((event->mask & IN_IGNORED) != 0, (event->mask & IN_MOVE_SELF) != 0);
      return;
    }
    if (event->mask & IN_IGNORED) {
      Detach(dir);
      DropTree(dir);
      return;
    }
    if (event->len == 0) return;  // events of the folder itself
    const std::string name(event->name);
    const bool isDir = (event->mask & IN_ISDIR) != 0;
    if (!listings.empty() && (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
      auto pending = listings.find(dir->wd);
      if (pending != listings.end()) pending->second.named.insert(name);
    }

    std::optional<PendingMove> matched;
    if (event->mask & IN_MOVED_TO) {
      for (size_t i = 0; i < moves.size(); ++i) {
        if (moves[i].cookie != event->cookie) continue;
        matched = std::move(moves[i]);
        moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (!moves.empty()) {
      ResolveMoves(WatchClock::time_point{}, dir, (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0);
      if (ByWd(event->wd) == nullptr) {
        // It happened inside a folder that has left the tree.
        if (matched) ResolveMove(*matched);
        return;
      }
    }
    if (matched) {
      std::u16string relative = Relative(dir, name);
      if (!listed.empty()) listed.erase(matched->relative);
      EmitRename(matched->relative, relative, isDir);
      if (isDir && subtree) {
        Dir* from = ByWd(matched->parentWd);
        if (Dir* node = from == nullptr ? nullptr : Child(from, matched->name)) {
          Detach(node);
          if (Dir* replaced = Child(dir, name)) {
            Detach(replaced);
            DropTree(replaced);
          }
          node->parent = dir;
          node->name = name;
          dir->children[name] = node;
          // A moved folder's own change time moves with it.
          MarkStale(node);
          ++treeGeneration;
        } else {
          // Renamed before its creation was seen: what it holds was never
          // reported.
          AddTree(dir, name, true);
        }
      }
      return;
    }
    if (event->mask & IN_MOVED_FROM) {
      moves.push_back({event->cookie, dir->wd, name, Relative(dir, name), isDir, WatchClock::time_point::max()});
      return;
    }
    std::u16string relative = Relative(dir, name);
    if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
      if (listed.empty() || listed.erase(relative) == 0) Emit(FILE_ACTION_ADDED, relative, isDir);
      if (isDir && subtree) AddTree(dir, name, true);
    } else if (event->mask & IN_DELETE) {
      if (!listed.empty()) listed.erase(relative);
      Emit(FILE_ACTION_REMOVED, relative, isDir);
      if (isDir) {
        if (Dir* node = Child(dir, name)) {
          Detach(node);
          DropTree(node);
        }
      }
    } else if (event->mask & IN_MODIFY) {
      if (filter & kModifyFilters) Emit(FILE_ACTION_MODIFIED, relative, isDir);
    } else if (event->mask & IN_ATTRIB) {
      if (filter & kAttribFilters) Emit(FILE_ACTION_MODIFIED, relative, isDir);
    }
  }

  // The kernel's queue was emptied: what was listed is settled, and a
  // moved-from half alone gets a moment for its partner.
  void Drained() {
    touched = false;
    listed.clear();
    const auto due = WatchClock::now() + kMovePairGrace;
    for (PendingMove& move : moves) move.due = std::min(move.due, due);
  }

  bool reportLimitPending = false;
  void ReportLimit() {
    if (!reportLimitPending) return;
    reportLimitPending = false;
    std::string what = std::to_string(unwatchedCount) + " folders are not watched";
    if (unwatchedOnTheWay > 0) what += ", nor " + std::to_string(unwatchedOnTheWay) + " folders on the way to it";
    ReportDiagnostic("folderwatch", rootPath + ": " + what + ": " + WatchLimitText(limit));
  }

  // Tries again the watches a kernel limit refused: the instance, the
  // root's tree, the folders below it, the folders on the way. What could
  // not be watched meanwhile was not reported: once anything more is
  // watched, the read completes with 0 bytes (the caller compares the tree).
  void RetryUnwatched() {
    retryDue = {};
    const size_t before = dirs.size() + anchors.size();
    if (rootUnwatched) {
      struct stat st;
      if (instance->fd >= 0 && ::stat(rootPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        rootUnwatched = false;
        unwatchedCount = 0;
        root = AddTree(nullptr, std::string(), false);
        rootDevice = st.st_dev;
        rootInode = st.st_ino;
        Anchor();
      } else if (instance->fd >= 0) {
        // The path leads to no folder now: followed as any path is.
        rootUnwatched = false;
        unwatchedCount = 0;
        Anchor();
      }
    } else {
      std::vector<std::string> again = std::move(unwatched);
      unwatched.clear();
      unwatchedCount = 0;
      for (const std::string& relative : again) {
        // Find the parent node by walking the names.
        Dir* parent = root;
        size_t start = 0;
        for (size_t slash; parent != nullptr && (slash = relative.find('/', start)) != std::string::npos;
             start = slash + 1) {
          parent = Child(parent, relative.substr(start, slash - start));
        }
        if (parent != nullptr) AddTree(parent, relative.substr(start), false);
      }
      if (unwatchedOnTheWay > 0) Anchor();
    }
    if (dirs.size() + anchors.size() > before) SetOverflow();
    if (!AnythingUnwatched()) {
      limitReported = false;
      limit = WatchLimit::None;
    } else if (retryDue == WatchClock::time_point{}) {
      retryDue = WatchClock::now() + retryInterval;
    }
    reportLimitPending = false;
  }

  WatchClock::time_point NextDue() const {
    WatchClock::time_point due = WatchClock::time_point::max();
    if (AnythingUnwatched()) due = retryDue;
    due = std::min(due, pathCheckDue);
    for (const PendingMove& move : moves) due = std::min(due, move.due);
    return due;
  }

  // The next look at the path: on the interval's own beat, so that the
  // watches of a queue look at their paths together and the thread that
  // waits wakes once for all of them.
  WatchClock::time_point NextPathCheck(WatchClock::time_point now) const {
    const auto step = std::chrono::duration_cast<WatchClock::duration>(pathCheckInterval);
    if (step.count() <= 0) return now;
    return WatchClock::time_point((now.time_since_epoch() / step + 1) * step);
  }

  // Timed work: overdue moved-from halves, the retry of unwatched folders,
  // the look at the path.
  void RunDue(WatchClock::time_point now) {
    if (!moves.empty()) ResolveMoves(now);
    if (AnythingUnwatched() && retryDue <= now) RetryUnwatched();
    if (pathCheckDue <= now) {
      CheckPath(false, false, pathCheckDue);
      pathCheckDue = NextPathCheck(now);
    }
  }
};

// ================================================================ the queue

struct CompletionQueue::Impl {
  std::mutex lock;
  int epollFd = -1;
  int wakeFd = -1;
  bool closed = false;
  std::deque<Completion> packets;
  // The watches opened on the queue, and their one inotify instance (made
  // with the first watch).
  std::unordered_map<FolderWatch::Impl*, std::shared_ptr<FolderWatch::Impl>> watches;
  WatchInstance instance;
  // How many times the kernel's queue overflowed.
  uint64_t overflows = 0;
  // The queue's own thread (made when first needed): it judges overflows,
  // asked again by each one, and lists the folders made, moved in or
  // mounted, so that neither holds the reading of the kernel's queue.
  // `judging` from an overflow until the judge has done with it (no stamp
  // is taken meanwhile: a change lost in the overflow would be in it).
  std::thread judge;
  std::condition_variable judgeWake;
  bool judgeWanted = false;
  bool judging = false;
  // Folders to list, by watch and watch descriptor, in the order they were
  // watched.
  std::deque<std::pair<FolderWatch::Impl*, int>> listJobs;

  void StartJudge() {
    if (!judge.joinable()) judge = std::thread([this] { JudgeLoop(); });
    judgeWake.notify_all();
  }
  // Kernel events read but not yet handled.
  std::vector<char> raw;
  size_t rawPos = 0;
  size_t rawEnd = 0;
  std::vector<FolderWatch::Impl*> users;  // scratch: the users of one event
  // Scratch of the stamps taken when the queue is empty.
  std::vector<std::pair<int, FolderStamp>> stamps;
  std::vector<std::pair<FolderWatch::Impl*, size_t>> stamped;
  // The mount table, read through its own descriptor: the kernel makes it
  // ready (EPOLLPRI) when the table changed since it was last looked at.
  // Each mount by its id and mount point.
  int mountFd = -1;
  std::set<std::pair<long, std::string>> mounts;

  Impl() {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd >= 0 && wakeFd >= 0) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = wakeFd;
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    }
  }
  ~Impl() {
    if (judge.joinable()) judge.join();
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (mountFd >= 0) ::close(mountFd);
  }

  // Follows the mount table from now on (once). Without it (no /proc), a
  // mount at or above a watched folder is still seen by the look at its
  // path, one below it is not.
  void FollowMounts() {
    if (mountFd >= 0) return;
    mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountFd < 0) return;
    epoll_event event{};
    event.events = EPOLLPRI;
    event.data.fd = mountFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, mountFd, &event);
    ReadMounts(mounts);
  }

  // Reads the mount table anew: each line's mount id and mount point (with
  // the table's octal escapes of space, tab, newline and backslash undone).
  bool ReadMounts(std::set<std::pair<long, std::string>>& out) const {
    std::string text;
    if (::lseek(mountFd, 0, SEEK_SET) != 0) return false;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(mountFd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    out.clear();
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // id parent major:minor root mount-point ...
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      size_t field = 0;
      size_t at = 0;
      long id = -1;
      std::string_view point;
      while (at < line.size() && field <= 4) {
        size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        if (field == 0) id = std::strtol(std::string(line.substr(at, space - at)).c_str(), nullptr, 10);
        if (field == 4) point = line.substr(at, space - at);
        ++field;
        at = space + 1;
      }
      if (point.empty()) continue;
      std::string path;
      for (size_t i = 0; i < point.size(); ++i) {
        auto octal = [&point](size_t at, char last) { return point[at] >= '0' && point[at] <= last; };
        if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
          path += static_cast<char>(((point[i + 1] - '0') << 6) | ((point[i + 2] - '0') << 3) | (point[i + 3] - '0'));
          i += 3;
        } else {
          path += point[i];
        }
      }
      out.emplace(id, std::move(path));
    }
    return true;
  }

  // The mount table changed: each watch is told the mount points that came
  // or went (a mount point mounted on again has another id).
  void MountsChanged() {
    std::set<std::pair<long, std::string>> now;
    if (!ReadMounts(now)) return;
    std::set<std::string> points;
    std::set<std::pair<long, std::string>> changed;
    std::set_symmetric_difference(mounts.begin(), mounts.end(), now.begin(), now.end(),
                                  std::inserter(changed, changed.end()));
    for (const auto& [id, point] : changed) points.insert(point);
    mounts = std::move(now);
    if (points.empty()) return;
    for (auto& [key, watch] : watches) watch->MountsChanged(points);
    // A folder watched anew may have met a kernel limit.
    for (auto& [key, watch] : watches) watch->ReportLimit();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  void Push(const Completion& completion) {
    packets.push_back(completion);
    Wake();
  }

  // Makes the instance unless there is one, and waits on it. False when
  // the kernel refuses it.
  bool EnsureInstance() {
    if (instance.fd >= 0) return true;
    if (!instance.Make()) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = instance.fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, instance.fd, &event);
    rawPos = rawEnd = 0;
    FollowMounts();
    return true;
  }

  // Reads and hands out kernel events until the kernel's queue is empty, a
  // read outstanding is filled, or kReadsPerPump reads were taken. A watch
  // without a read outstanding keeps its records itself (up to what the
  // kernel's queue would hold), so it never holds the other watches' events
  // back.
  void Pump() {
    if (instance.fd < 0) return;
    if (raw.empty()) raw.resize(kRawBufferSize);
    for (int reads = 0;;) {
      if (rawPos >= rawEnd) {
        if (reads++ == kReadsPerPump) break;
        ssize_t n = ::read(instance.fd, raw.data(), raw.size());
        if (n <= 0 && !judging) {
          // The folders that changed are stamped anew, and the stamps kept
          // only when no event came meanwhile: an overflow then would
          // have been read first.
          stamps.clear();
          for (auto& [key, watch] : watches) {
            if (!watch->staleWds.empty()) {
              const size_t from = stamps.size();
              watch->TakeStamps(stamps);
              stamped.emplace_back(watch.get(), from);
            }
          }
          if (!stamped.empty()) {
            n = ::read(instance.fd, raw.data(), raw.size());
            if (n <= 0) {
              for (size_t at = 0; at < stamped.size(); ++at) {
                const size_t to = at + 1 < stamped.size() ? stamped[at + 1].second : stamps.size();
                stamped[at].first->KeepStamps({stamps.begin() + static_cast<std::ptrdiff_t>(stamped[at].second),
                                               stamps.begin() + static_cast<std::ptrdiff_t>(to)});
              }
            }
            stamped.clear();
          }
        }
        if (n <= 0) {
          for (auto& [key, watch] : watches) {
            if (watch->touched) watch->Drained();
          }
          break;
        }
        rawPos = 0;
        rawEnd = static_cast<size_t>(n);
      }
      const auto* event = reinterpret_cast<const struct inotify_event*>(raw.data() + rawPos);
      rawPos += sizeof(struct inotify_event) + event->len;
      if (Dispatch(event)) break;
    }
    for (auto& [key, watch] : watches) watch->ReportLimit();
  }

  // The kernel's queue overflowed: events of any watch may be lost since it
  // was last emptied. A watch that had events since then lost some: its
  // read completes with 0 bytes now (and its tree is compared anew). One
  // without lost only what changed its folders' entries, which their
  // stamps tell: the judge looks at them on its own thread, so that the
  // queue goes on being read meanwhile, and tells only a watch with such a
  // folder. So churn in one tree never costs a quiet tree its rescan.
  void Overflowed() {
    for (auto& [key, watch] : watches) {
      if (watch->touched) {
        watch->LoseEventsAtOverflow();
      }
    }
    ++overflows;
    judging = true;
    judgeWanted = true;
    StartJudge();
  }

  void JudgeLoop() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      judgeWake.wait(guard, [this] { return closed || judgeWanted || !listJobs.empty(); });
      if (closed) return;
      if (!judgeWanted) {
        if (!ListOne(guard)) return;
        continue;
      }
      judgeWanted = false;
      std::vector<std::shared_ptr<FolderWatch::Impl>> all;
      for (auto& [key, watch] : watches) all.push_back(watch);
      // The two watches of one folder (and nested ones) share folders: each
      // is looked at once a judgement.
      std::unordered_map<std::string, FolderStamp> looked;
      for (const auto& watch : all) {
        if (!Judge(*watch, guard, looked)) return;
      }
      if (!judgeWanted) judging = false;
    }
  }

  // Judges one watch (with the lock held, which it lets go while it looks
  // at folders on disk); false once the queue is closed.
  bool Judge(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard,
             std::unordered_map<std::string, FolderStamp>& looked) {
    using Dir = FolderWatch::Impl::Dir;
    if (!watch.open) return true;
    std::vector<int> wds;
    wds.reserve(watch.dirs.size());
    for (const auto& [wd, dir] : watch.dirs) wds.push_back(wd);
    struct Look {
      int wd;
      std::string path;
      FolderStamp stamp;
      bool stale;
      bool root;
    };
    std::vector<Look> looks;
    std::vector<std::pair<int, std::string>> changed;
    for (size_t at = 0; at < wds.size();) {
      looks.clear();
      for (const size_t end = std::min(wds.size(), at + kJudgedPerHold); at < end; ++at) {
        if (Dir* dir = watch.ByWd(wds[at])) {
          looks.push_back({wds[at], watch.HostPath(dir), dir->stamp, dir->stale, dir->parent == nullptr});
        }
      }
      guard.unlock();
      for (Look& look : looks) {
        bool differs = look.stale || !look.stamp.known;
        if (!differs) {
          auto [seen, fresh] = looked.try_emplace(look.path);
          if (fresh) {
            CallJudgeHook(look.path);
            struct stat st;
            const bool found = look.root ? ::stat(look.path.c_str(), &st) == 0 : ::lstat(look.path.c_str(), &st) == 0;
            if (found && S_ISDIR(st.st_mode)) seen->second = StampOf(st);
          }
          differs = seen->second != look.stamp;
        }
        if (differs) changed.emplace_back(look.wd, std::move(look.path));
      }
      guard.lock();
      if (closed) return false;
      if (!watch.open) return true;
    }
    // Only a folder whose entries changed can have lost an event of its
    // entries: those are compared anew, not the whole tree (those named
    // at the overflow were).
    bool lost = false;
    for (const auto& [wd, path] : changed) {
      if (watch.namedAtOverflow.count(wd) != 0) continue;
      watch.lostWds.insert(wd);
      lost = true;
    }
    if (lost) watch.LoseEvents();
    const bool lostAtOverflow = watch.lostAtOverflow;
    watch.lostAtOverflow = false;
    watch.namedAtOverflow.clear();
    // A folder on the way may have moved: looked at now, not at the next
    // beat.
    watch.CheckPath();
    for (const auto& [wd, path] : changed) {
      if (Dir* dir = watch.ByWd(wd)) watch.MarkStale(dir);
    }
    if ((lost || lostAtOverflow) && watch.subtree) {
      // Folders made while events were lost are watched: only a changed
      // folder can hold one, and it is listed without the lock. What such
      // a folder holds is reported: it may have been made after the lost
      // events' rescan was asked for, and its own creation event, still to
      // come, then finds it watched and lists nothing.
      for (const auto& [wd, path] : changed) {
        guard.unlock();
        std::vector<std::string> folders = SubfolderNames(path);
        guard.lock();
        if (closed) return false;
        if (!watch.open) return true;
        Dir* dir = watch.ByWd(wd);
        if (dir == nullptr) continue;
        for (const std::string& name : folders) {
          if (watch.Child(dir, name) == nullptr) watch.AddTree(dir, name, true);
        }
      }
    }
    Completion done;
    if (watch.TryComplete(done)) Push(done);
    return true;
  }

  // Lists the next folder waiting (with the lock held, which it lets go
  // while it lists); false once the queue is closed.
  bool ListOne(std::unique_lock<std::mutex>& guard) {
    const auto [owner, wd] = listJobs.front();
    listJobs.pop_front();
    auto found = watches.find(owner);
    if (found == watches.end()) return true;
    const std::shared_ptr<FolderWatch::Impl> watch = found->second;
    FolderWatch::Impl::Dir* dir = watch->ByWd(wd);
    if (dir == nullptr || watch->listings.count(wd) == 0) return true;
    const std::string path = watch->HostPath(dir);
    guard.unlock();
    const FolderListing listing = ListFolder(path);
    guard.lock();
    if (closed) return false;
    if (!watch->open) return true;
    auto pending = watch->listings.find(wd);
    dir = watch->ByWd(wd);
    if (dir == nullptr || pending == watch->listings.end()) return true;
    if (watch->HostPath(dir) != path) {
      // Renamed meanwhile: what was listed may be another folder's.
      listJobs.emplace_back(owner, wd);
      return true;
    }
    const FolderWatch::Impl::PendingListing taken = std::move(pending->second);
    watch->listings.erase(pending);
    watch->TakeListing(dir, listing, taken.report, taken.named);
    // Left without a stamp while it waited: stamped with the next ones.
    if (dir->stale) {
      dir->stale = false;
      watch->MarkStale(dir);
    }
    Completion done;
    if (watch->TryComplete(done)) Push(done);
    return true;
  }

  void CloseLocked();

  static std::vector<std::string> SubfolderNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (FolderWatch::Impl::IsFolder(::dirfd(dir), entry)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

  static void CallJudgeHook(const std::string& path) { CallHook(JudgeHook, path); }

  // Hands one event to the watches that use its kernel watch; true when a
  // read outstanding is full now.
  bool Dispatch(const struct inotify_event* event) {
    if (event->mask & IN_Q_OVERFLOW) {
      Overflowed();
      return false;
    }
    instance.UsersOf(event->wd, users);
    bool full = false;
    // A watch's handling may change the users of the kernel watch (users
    // is a copy); a watch closed meanwhile cannot be among them (closing
    // takes the queue's lock).
    std::vector<FolderWatch::Impl*> now;
    now.swap(users);
    for (FolderWatch::Impl* watch : now) {
      watch->Handle(event);
      full = full || watch->Full();
    }
    now.swap(users);
    if (event->mask & IN_IGNORED) instance.Forget(event->wd);
    return full;
  }

  // Completes the reads that records wait for, and goes on with kernel
  // events already read.
  void Settle() {
    Completion done;
    for (auto& [key, watch] : watches) {
      if (watch->TryComplete(done)) Push(done);
    }
    if (rawPos < rawEnd) {
      Pump();
      for (auto& [key, watch] : watches) {
        if (watch->TryComplete(done)) Push(done);
      }
    }
  }

  void Detach(FolderWatch::Impl& watch) {
    watch.CloseFd();
    watches.erase(&watch);
  }
};

void FolderWatch::Impl::QueueListing(Dir* node, bool report) {
  listings[node->wd].report = report;
  owner->listJobs.emplace_back(this, node->wd);
  owner->StartJudge();
}

CompletionQueue::CompletionQueue() : impl_(std::make_shared<Impl>()) {}

CompletionQueue::~CompletionQueue() { Close(); }

bool CompletionQueue::Post(uint32_t bytes, uintptr_t key, uint32_t error) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  impl_->Push({bytes, key, error});
  return true;
}

bool CompletionQueue::Get(Completion& out, std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  const bool forever = timeout.count() < 0;
  const auto deadline = forever ? WatchClock::time_point::max() : WatchClock::now() + timeout;
  for (;;) {
    WatchClock::time_point due = deadline;
    {
      std::lock_guard<std::mutex> guard(impl.lock);
      if (impl.closed || impl.epollFd < 0) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return false;
      }
      const auto now = WatchClock::now();
      bool ran = false;
      for (auto& [key, watch] : impl.watches) {
        if (watch->NextDue() <= now) {
          // A retry may find an instance given now.
          if (watch->rootUnwatched && watch->retryDue <= now) impl.EnsureInstance();
          watch->RunDue(now);
          ran = true;
        }
        due = std::min(due, watch->NextDue());
      }
      if (ran) {
        impl.Pump();
        impl.Settle();
      }
      if (!impl.packets.empty()) {
        out = impl.packets.front();
        impl.packets.pop_front();
        return true;
      }
    }
    int waitMs = -1;
    if (due != WatchClock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - WatchClock::now()).count();
      if (left <= 0 && due == deadline) {
        SetLastError(WAIT_TIMEOUT);
        return false;
      }
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    epoll_event events[4];
    int n = ::epoll_wait(impl.epollFd, events, 4, waitMs);
    std::lock_guard<std::mutex> guard(impl.lock);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == impl.wakeFd) {
        uint64_t drained;
        ssize_t ignored = ::read(impl.wakeFd, &drained, sizeof drained);
        (void)ignored;
        continue;
      }
      if (fd == impl.mountFd) {
        impl.MountsChanged();
        impl.Settle();
        continue;
      }
      if (fd != impl.instance.fd) continue;
      impl.Pump();
      impl.Settle();
    }
  }
}

void CompletionQueue::Close() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->CloseLocked();
  }
  // The judge ends at its next look at the queue.
  if (impl_->judge.joinable()) impl_->judge.join();
}


void CompletionQueue::Impl::CloseLocked() {
  for (auto& [key, watch] : watches) {
    watch->reading = false;
    watch->CloseFd();
  }
  watches.clear();
  if (instance.fd >= 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, instance.fd, nullptr);
  instance.CloseFd();
  if (mountFd >= 0) {
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, mountFd, nullptr);
    ::close(mountFd);
    mountFd = -1;
  }
  packets.clear();
  Wake();
  judgeWake.notify_all();
}

// ================================================================ FolderWatch

namespace {

std::mutex g_holdersLock;
std::map<int, std::string>& Holders() {
  static auto* holders = new std::map<int, std::string>;
  return *holders;
}

// The inotify instances each process holds (its descriptors of them), as
// the one walk of /proc finds them.
std::map<uint32_t, int> InotifyDescriptors() {
  std::map<uint32_t, int> held;
  char target[64];
  // Read for a line of words only: a second at most.
  ForEachOpenDescriptor(
      [&](const ProcessDescriptors& process, const char* fd) {
        const ssize_t length = ::readlinkat(process.fds, fd, target, sizeof target - 1);
        if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == "anon_inode:inotify")
          ++held[process.pid];
        return true;
      },
      std::chrono::seconds(1));
  return held;
}

}  // namespace

void NoteInotifyInstance(int fd, const std::string& holder) {
  std::lock_guard<std::mutex> guard(g_holdersLock);
  Holders()[fd] = holder;
}

void ForgetInotifyInstance(int fd) {
  std::lock_guard<std::mutex> guard(g_holdersLock);
  Holders().erase(fd);
}

std::string InotifyInstancesHeld() {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const std::map<uint32_t, int> held = InotifyDescriptors();
  const auto own = held.find(self);
  const int ownCount = own == held.end() ? 0 : own->second;
  std::map<std::string, int> named;
  int unnamed = ownCount;
  {
    std::lock_guard<std::mutex> guard(g_holdersLock);
    for (const auto& [fd, holder] : Holders()) {
      ++named[holder];
      --unnamed;
    }
  }
  std::string text = std::to_string(ownCount) + " in this process";
  if (ownCount > 0) {
    std::string names;
    for (const auto& [holder, count] : named) {
      names += (names.empty() ? "" : ", ") + (count > 1 ? std::to_string(count) + " " : std::string()) + holder;
    }
    if (unnamed > 0) names += (names.empty() ? "" : ", ") + std::to_string(unnamed) + " unnamed";
    text += " (" + names + ")";
  }
  // Other processes of the account (the kernel counts by account).
  const uid_t account = ::geteuid();
  int others = 0;
  int processes = 0;
  int most = 0;
  std::string mostName;
  for (const auto& [pid, count] : held) {
    if (pid == self) continue;
    const FileHolder process = ProcessHolder(pid);
    if (process.uid != account) continue;
    others += count;
    ++processes;
    if (count > most) {
      most = count;
      mostName = process.Text();
    }
  }
  if (processes == 0) return text + ", none seen in other processes";
  return text + ", " + std::to_string(others) + " in " + std::to_string(processes) + " other process" +
         (processes == 1 ? "" : "es") + " (" + std::to_string(most) + " in " + mostName + ")";
}

std::string WatchLimitText(WatchLimit limit) {
  switch (limit) {
    case WatchLimit::Instances:
      return "the kernel's limit of inotify instances was reached (raise fs.inotify.max_user_instances)";
    case WatchLimit::Watches:
      return "the kernel's limit of watches was reached (raise fs.inotify.max_user_watches)";
    case WatchLimit::None:
      break;
  }
  return std::string();
}

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() { Close(); }

uint32_t FolderWatch::Open(const CWideString& windowsFolder, bool watchSubtree, uint32_t notifyFilter,
                           CompletionQueue& queue, const FolderWatchOptions& options) {
  platform::HostPath host;
  if (uint32_t error = ResolveWindowsPath(windowsFolder, host)) return error;
  return Open(host.path, watchSubtree, notifyFilter, queue, options);
}

uint32_t FolderWatch::Open(const std::string& hostFolder, bool watchSubtree, uint32_t notifyFilter,
                           CompletionQueue& queue, const FolderWatchOptions& options) {
  Close();
  if ((notifyFilter & (kNameFilters | kModifyFilters | kAttribFilters)) == 0) return ERROR_INVALID_PARAMETER;
  std::string rootPath = hostFolder;
  while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
  // A symbolic link is watched whatever it leads to now: the folder it
  // leads to once it leads to one.
  struct stat link;
  const bool isLink = ::lstat(rootPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  struct stat st;
  const bool found = ::stat(rootPath.c_str(), &st) == 0;
  const int statError = errno;
  const bool folder = found && S_ISDIR(st.st_mode);
  if (!isLink) {
    if (!found) return statError == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(statError);
    if (!folder) return ERROR_DIRECTORY;
  }
  if (folder && ::access(rootPath.c_str(), R_OK | X_OK) != 0) return ERROR_ACCESS_DENIED;

  CompletionQueue::Impl& q = *queue.impl_;
  std::lock_guard<std::mutex> guard(q.lock);
  if (q.closed || q.epollFd < 0) return ERROR_INVALID_HANDLE;
  auto impl = std::make_shared<Impl>();
  impl->rootPath = rootPath;
  impl->subtree = watchSubtree;
  impl->filter = notifyFilter;
  impl->mask = InotifyMask(notifyFilter);
  impl->retryInterval = options.retryInterval;
  impl->pathCheckInterval = options.pathCheckInterval;
  impl->instance = &q.instance;
  impl->owner = &q;
  impl->open = true;
  if (!q.EnsureInstance()) {
    // The process's own limit of descriptors fails the open, as any open
    // would; the kernel's limit of instances (counted for the whole
    // account) leaves the tree unwatched, said and tried again.
    if (!q.instance.RefusedForInstanceLimit()) return q.instance.refused == EMFILE ? 4 : ERROR_NOT_ENOUGH_MEMORY;
    impl->rootUnwatched = true;
    impl->unwatchedCount = folder ? Impl::CountFolders(rootPath) : 0;
    impl->LimitReached(WatchLimit::Instances);
  } else if (folder) {
    impl->listInline = true;
    impl->root = impl->AddTree(nullptr, std::string(), false);
    impl->listInline = false;
    if (impl->root == nullptr && !impl->rootUnwatched) {
      uint32_t error = Win32ErrorFromErrno(errno);
      impl->CloseFd();
      return error == 0 ? ERROR_ACCESS_DENIED : error;
    }
    impl->rootDevice = st.st_dev;
    impl->rootInode = st.st_ino;
  }
  if (q.instance.fd >= 0) impl->Anchor();
  impl->pathCheckDue = impl->NextPathCheck(WatchClock::now());
  impl->ReportLimit();
  impl->queue = queue.impl_;
  q.watches[impl.get()] = impl;
  impl_ = std::move(impl);
  return 0;
}

uint32_t FolderWatch::Read(void* buffer, uint32_t size, uintptr_t key) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (!impl_->open) return ERROR_INVALID_HANDLE;
  if (buffer == nullptr || size < 16 || reinterpret_cast<uintptr_t>(buffer) % 4 != 0) return ERROR_INVALID_PARAMETER;
  if (impl_->reading) return kErrorBusy;
  impl_->reading = true;
  impl_->buffer = static_cast<uint8_t*>(buffer);
  impl_->bufferSize = size & ~3u;
  impl_->key = key;
  queue->Settle();
  return 0;
}

void FolderWatch::Close() {
  if (!impl_) return;
  if (std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock()) {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (impl_->reading && !queue->closed) queue->Push({0, impl_->key, ERROR_OPERATION_ABORTED});
    impl_->reading = false;
    queue->Detach(*impl_);
  }
  impl_.reset();
}

bool FolderWatch::IsOpen() const { return impl_ && impl_->open; }

namespace {

// What an open watch holds, read under its queue's lock; `closed` for a
// closed watch.
template <typename T, typename Read>
T ReadOpen(const std::shared_ptr<FolderWatch::Impl>& impl, T closed, Read read) {
  if (!impl) return closed;
  std::shared_ptr<CompletionQueue::Impl> queue = impl->queue.lock();
  if (!queue) return closed;
  std::lock_guard<std::mutex> guard(queue->lock);
  return impl->open ? read(*impl) : closed;
}

}  // namespace

uint32_t FolderWatch::UnwatchedFolders() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return watch.unwatchedCount; });
}

uint32_t FolderWatch::UnwatchedOnTheWay() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return watch.unwatchedOnTheWay; });
}

WatchLimit FolderWatch::Limit() const {
  return ReadOpen(impl_, WatchLimit::None,
                  [](const Impl& watch) { return watch.AnythingUnwatched() ? watch.limit : WatchLimit::None; });
}

std::vector<std::string> FolderWatch::TakeRemountedTrees() {
  if (!impl_) return {};
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return {};
  std::lock_guard<std::mutex> guard(queue->lock);
  std::vector<std::string> taken;
  std::sort(impl_->remounted.begin(), impl_->remounted.end());
  for (std::string& tree : impl_->remounted) {
    // Each once, and none inside another one (it was watched anew with it).
    const bool inside = std::any_of(taken.begin(), taken.end(), [&tree](const std::string& outer) {
      return tree == outer ||
             (tree.size() > outer.size() && tree.compare(0, outer.size(), outer) == 0 && tree[outer.size()] == '/');
    });
    if (!inside) taken.push_back(std::move(tree));
  }
  impl_->remounted.clear();
  return taken;
}

std::vector<std::string> FolderWatch::TakeLostTrees() {
  if (!impl_) return {};
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return {};
  std::lock_guard<std::mutex> guard(queue->lock);
  std::vector<std::string> taken;
  taken.swap(impl_->lostTrees);
  return taken;
}

std::vector<std::string> FolderWatch::UnwatchedTrees() const {
  return ReadOpen(impl_, std::vector<std::string>(), [](const Impl& watch) {
    if (watch.rootUnwatched) return std::vector<std::string>{std::string()};
    return watch.unwatched;
  });
}

uint32_t FolderWatch::WatchedFolders() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return static_cast<uint32_t>(watch.dirs.size()); });
}

uint32_t FolderWatch::FoldersToList() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return static_cast<uint32_t>(watch.listings.size()); });
}

size_t CompletionQueue::KernelWatches() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->instance.Size();
}

void SetOverflowJudgeHook(std::function<void(const std::string& hostFolder)> hook) {
  std::lock_guard<std::mutex> guard(g_judgeHookLock);
  JudgeHook() = std::move(hook);
}

void SetFolderListingHook(std::function<void(const std::string& hostFolder)> hook) {
  std::lock_guard<std::mutex> guard(g_judgeHookLock);
  ListingHook() = std::move(hook);
}

uint64_t CompletionQueue::Overflows() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->overflows;
}

}  // namespace platform
