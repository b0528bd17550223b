#pragma once
// The folder watches' own parts, shared by the files that make them up:
// FolderWatch.cpp reads the kernel's queue (the inotify instance and the
// completion queue), FolderWatchTree.cpp keeps the tree of watched folders
// and turns events into records, FolderWatchMounts.cpp follows the mount
// table, and FolderWatchJudge.cpp is the queue's own threads with every
// look that may reach another file system (Open's, a new folder's watch and
// listing, the path's way, the overflow's judgements, the retry of what a
// kernel limit refused).
#include "platform/FolderWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

using WatchClock = std::chrono::steady_clock;

constexpr uint32_t kRawBufferSize = 64 * 1024;
// Kernel reads one wait for completions may take before it lets the
// queue's lock go (a lasting stream of events never keeps a Read or Close
// waiting); the rest is read at once after.
constexpr int kReadsPerPump = 16;
// Folders the overflow's judge looks up under the queue's lock at a time;
// it looks at them on disk without the lock.
constexpr size_t kJudgedPerHold = 256;
// The queue's own threads working at once (those set aside not counted),
// how long one's look or listing may take before it is set aside, and how
// long an idle one waits for work before it ends.
constexpr size_t kWorkers = 4;
constexpr std::chrono::milliseconds kHangAfter{3000};
constexpr std::chrono::milliseconds kIdleEnd{2000};
constexpr uint32_t kErrorBusy = 170;
// After a change of the mount table is read, the table is not waited on
// for this long: every mount anywhere in the namespace signals it, and each
// read formats the whole table in the kernel, so a storm of mounts elsewhere
// would cost a read each. A change alone is followed at once; those within
// the gap after it together, when it ends.
constexpr std::chrono::milliseconds kMountFollowGap{250};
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

FolderStamp StampOf(const struct stat& st);
// The stamp of a folder by its path (not following a last link); unknown
// when it cannot be looked at or is no folder.
FolderStamp StampOfPath(const std::string& path);

// Hooks for tests (set through SetOverflowJudgeHook, SetFolderListingHook).
std::function<void(const std::string&)>& JudgeHook();
std::function<void(const std::string&)>& ListingHook();
void CallHook(std::function<void(const std::string&)>& (*which)(), const std::string& path);

bool IsFolderEntry(int dirFd, const struct dirent* entry);
bool EventsTellEveryChange(const std::string& path);
bool EventsTellEveryChange(const struct statfs& fs);
// Whether the path (not following a last link) is a folder.
bool IsFolderPath(const std::string& path);

// What a folder held when it was listed, with its stamp taken before.
struct FolderListing {
  FolderStamp stamp;
  // Its file system is one whose looks may hang (EventsTellEveryChange
  // says no): the thread that reads the kernel's queue never looks at it.
  bool mayHang = false;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
};

// Lists a folder on disk (no lock held: it may block, and it costs in
// proportion to the folder).
FolderListing ListFolder(const std::string& path);

uint32_t InotifyMask(uint32_t filter);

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
  bool Make();

  // Whether a refused instance was the kernel's limit of instances (EMFILE
  // is also the process's limit of descriptors: a descriptor of another
  // kind tells them apart).
  bool RefusedForInstanceLimit() const;

  void CloseFd();

  // Watches `path` for `mask` (events and how-flags) on behalf of `user`;
  // the watch descriptor, or -1 with errno set (ENOSPC: the kernel's watch
  // limit; ENOENT/EACCES/ENOTDIR: the path).
  int Watch(User* user, const std::string& path, uint32_t mask);

  // Notes a use by `user` of the kernel watch `wd` the kernel gave for
  // `path` and `mask` (asked for without the queue's lock, by a thread of
  // the queue's own: the path may not answer).
  void Note(User* user, int wd, const std::string& path, uint32_t mask);

  // Whether a kernel watch is in use.
  bool Known(int wd) const { return marks.count(wd) != 0; }

  // Ends one use of `wd` by `user` that asked for `mask`; the kernel watch
  // ends with its last use.
  void Release(User* user, int wd, uint32_t mask);

  // The users of a kernel watch, into `out` (each once).
  void UsersOf(int wd, std::vector<User*>& out) const;

  // After the kernel ended a watch (IN_IGNORED): its uses are void.
  void Forget(int wd) { marks.erase(wd); }

  // Kernel watches in use (for tests and benchmarks).
  size_t Size() const { return marks.size(); }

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
};

// What Open looks at of the watched path, looked at by the queue's own
// threads (the path may lie in a mount that does not answer).
struct OpenLook {
  // The host path; the Windows path's text until it is resolved.
  std::string path;
  // A Windows path to resolve first, and how that ended.
  CWideString windows;
  bool resolve = false;
  uint32_t resolveError = 0;
  bool started = false;
  bool done = false;
  // Open waited no longer: the watch takes the path when it is resolved.
  bool abandoned = false;
  bool isLink = false;
  bool found = false;
  int statError = 0;
  struct stat st {};
  bool readable = false;
  bool mayHang = false;
  std::string realRoot;
  // Looks (without any lock).
  void Look();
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
    // On a file system whose looks may hang: never stamped by the thread
    // that reads the kernel's queue (it stays stale: an overflow takes it
    // as changed).
    bool mayHang = false;
    // Made while changes were lost (found by the overflow's judge): what
    // it holds may not all have been told, so it is no watched subfolder
    // of the next folder named as having lost changes.
    bool madeUnseen = false;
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
  void DropRecords();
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
  // Until then their subfolders have no watch. A folder not yet watched
  // either has a key of its own below zero in place of its watch
  // descriptor (its watch takes its path, which may not answer: the queue's
  // own thread asks for it, then lists it). The names that had an event
  // of their own meanwhile are told by those events: the listing leaves
  // them to them.
  struct PendingListing {
    bool report = false;
    std::unordered_set<std::string> named;
  };
  std::unordered_map<int, PendingListing> listings;
  // Open lists the tree itself, on its caller's thread, but for a mount
  // point, which may not answer: the queue's own threads list that one.
  bool listInline = false;
  // The watched folder's file system may hang: Open lists nothing itself.
  bool rootMayHang = false;
  // The retry of what a kernel limit refused is a job of the queue's own
  // threads (RetryNow, wanted once due): they look at the paths and ask the
  // kernel for the watches without the lock, and RetryUnwatched takes what
  // they found under it (`retryLook`, while `retrying`); the folders'
  // listings follow as jobs of their own.
  bool retrying = false;
  bool retryWanted = false;
  struct RetryLook;
  RetryLook* retryLook = nullptr;
  // The watched folder's real path (for the mount table) while Open lists.
  std::string realRoot;

  // The queue's own threads' work for this watch, done one job at a time
  // (a job that hangs holds back this watch alone): the folders to list in
  // the order they were watched, and a judgement after an overflow.
  // `judgePending` from an overflow until its judgement is done (no stamp
  // is taken meanwhile: a change lost in the overflow would be in it).
  std::deque<int> listQueue;
  bool judgeWanted = false;
  bool judgePending = false;
  bool jobRunning = false;
  bool scheduled = false;
  // A look at where the path leads is wanted (CheckPath), with what asked
  // for it; `anchorWanted`: the way is walked even when it leads to the
  // same folder.
  bool checkWanted = false;
  bool checkGone = false;
  bool checkMoved = false;
  bool anchorWanted = false;
  // Open's look at the path, while it is not taken.
  std::shared_ptr<OpenLook> openLook;
  bool HasJobs() const {
    return judgeWanted || checkWanted || retryWanted || !listQueue.empty() || !countWanted.empty() ||
           (openLook != nullptr && !openLook->started);
  }
  // Folders a kernel limit refused while Open listed the tree (host paths),
  // whose subtrees the queue's own threads count for the line that says
  // what is left unwatched (a subtree may hold a mount that does not
  // answer). Each counts as one folder until its count comes; Open waits
  // for them within its bound, and says those not counted by then as such.
  std::vector<std::string> countWanted;
  uint32_t uncounted = 0;
  void WantCount(const std::string& path);
  // The next key of a folder not yet watched.
  int nextUnwatchedKey = -2;

  // Where the watched path leads can change without an event of the tree:
  // the folder moved away or removed, a link on the way re-pointed, the
  // folder (or another) back under the path. Every folder on the way
  // (above the watched folder, and above each link's target) is watched for
  // the name of the next step (anchors, by watch descriptor), and the
  // mount table is followed; only where those may leave a change untold (a
  // folder on the way that may not be read, no mount table, a network file
  // system) is the path also looked at every `pathCheckInterval`. When it leads to another folder than
  // the tree watched, or to none, the tree is dropped and the folder it
  // leads to now, if any, watched.
  struct AnchorFolder {
    std::string path;
    uint32_t mask = 0;              // what its events are looked at for
    std::vector<uint32_t> uses;     // of the kernel watch, one per path
    // The names waited for (the way ends here).
    std::set<std::string> names;
  };

  void ReleaseAnchors();
  std::unordered_map<int, AnchorFolder> anchors;
  // Every change of where the path leads is told by an event, as of the
  // last walk of the way: each step's folder or link is watched, the way
  // ends at a name that is missing (not one that may not be looked at),
  // the mount table is followed, and no folder on the way is on a file
  // system that others change unheard. The path then has no periodic look:
  // its cost would grow with the watches while nothing changes.
  bool wayTold = false;
  bool pathChanged = false;
  // Folders below the root whose mount changed, relative to the root, not
  // yet taken by the caller.
  std::vector<std::string> remounted;
  dev_t rootDevice = 0;
  ino_t rootInode = 0;

  ~Impl() { CloseFd(); }

  // Ends the watch's uses of the instance's kernel watches.
  void CloseFd();

  uint32_t DirMask(const Dir* dir) const;
  uint32_t FolderMask(bool isRoot) const;

  int WatchFolder(const std::string& path, bool isRoot);

  // ---- paths

  // The folder's path below the root, '/'-separated, with a trailing '/'
  // (empty for the root).
  std::string RelativeFolder(const Dir* dir) const;

  std::string HostPath(const Dir* dir) const;

  static void AppendUtf16(std::u16string& out, std::string_view name);

  // Bumped by every rename of a folder, which changes the paths below it.
  uint64_t treeGeneration = 1;

  const std::u16string& Prefix(Dir* dir);

  std::u16string Relative(Dir* dir, std::string_view name);

  std::string RelativeHost(const Dir* dir, const std::string& name) const { return RelativeFolder(dir) + name; }

  // ---- records

  bool Wants(uint32_t action, bool isDir) const;

  void AppendRecord(uint32_t action, const std::u16string& name);

  void Emit(uint32_t action, const std::u16string& name, bool isDir);

  void EmitRename(const std::u16string& from, const std::u16string& to, bool isDir);

  // Records kept for a watch without a read outstanding are bounded as the
  // kernel bounds its own queue (by count, fs.inotify.max_queued_events):
  // past that the watch alone lost changes, and its next read says so.
  void CheckCapacity();

  static size_t KeptRecords();

  // Changes were lost anywhere in the tree: the read completes with 0
  // bytes and names no folder (the caller compares the whole tree).
  void SetOverflow();
  // Changes were lost only in the folders of `lostWds` (the kernel's queue
  // overflowed): the next read completes with 0 bytes and names them, and
  // the records kept follow in later reads (they are changes that were
  // seen; the folders' comparison and the records agree in the end).
  bool lostSome = false;
  std::set<int> lostWds;
  // Named by the last 0-byte completion, for TakeLostFolders.
  std::vector<LostFolder> lostFolders;

  // The folders of `lostWds`, each with its subfolders that keep their
  // watch; none when none of them is left.
  std::vector<LostFolder> LostFolders();


  // Moves what fits into the read's buffer; true when the read completed.
  bool TryComplete(Completion& done);

  // A read that asks the caller to compare folders anew waits until every
  // folder of the watch is watched: what changes after the comparison is
  // then told.
  bool Listed() const { return listings.empty(); }

  // A read outstanding whose buffer the records fill: it completes now.
  bool Full() const { return reading && KeptUnits() != 0 && pending.size() - units[unitHead] >= bufferSize; }

  // ---- the tree

  static bool IsFolder(int dirFd, const struct dirent* entry) { return IsFolderEntry(dirFd, entry); }

  // Counts the folders of a subtree that has no watches (itself included),
  // telling `visit` of each folder before it is read (the queue's own
  // threads name the folder they wait for). It may block: never on the
  // thread that reads the kernel's queue, nor on Open's.
  static uint32_t CountFolders(const std::string& path,
                               const std::function<void(const std::string&)>& visit = {});

  // Watches the folder `name` below `parent` and everything below it; with
  // `report`, every entry found in it is reported as added (it may have
  // landed before the watch existed). The folder is watched now; it is
  // listed (and what is below it watched) by the queue's own thread, or at
  // once by Open. Answers the new node or null.
  Dir* AddTree(Dir* parent, const std::string& name, bool report);

  // The kernel watch `wd` asked for at `path` by the queue's own thread is
  // the watch of the folder known by `key` until now (the node, or null
  // when the folder was watched already: this one is dropped).
  Dir* TakeWatch(int key, int wd, const std::string& path);
  // Drops the folder known by `key` that could not be watched.
  void DropUnwatched(int key);

  // Whether the folder `name` below `parent` (null: the root) is a mount
  // point of the queue's mount table, while Open lists.
  bool IsMountPoint(const Dir* parent, const std::string& name) const;

  // Hands the folder's listing to the queue's own thread (defined with the
  // queue).
  void QueueListing(Dir* node, bool report);

  // Takes what a listing of `node` found: with `report`, every entry is
  // reported as added (it may have landed before the watch existed), but
  // those named in `named` (their own events told them); every folder
  // without a watch is watched, with everything below it.
  void TakeListing(Dir* node, const FolderListing& listing, bool report,
                   const std::unordered_set<std::string>& named = {});

  static std::string Join(const std::string& folder, const std::string& name);

  Dir* ByWd(int wd);

  // Drops the watch's nodes of a subtree and its uses of their kernel
  // watches (the kernel may have ended them already).
  void DropTree(Dir* node);

  // Notes that a kernel limit left folders without a watch: reported once
  // (after the walk that found it, with the full count), tried again every
  // retry interval.
  void LimitReached(WatchLimit which);

  bool AnythingUnwatched() const { return rootUnwatched || !unwatched.empty() || unwatchedOnTheWay > 0; }

  void Detach(Dir* node);

  Dir* Child(Dir* parent, const std::string& name);

  // ---- kernel events

  void ResolveMove(const PendingMove& move);

  // Resolves the pending moved-from halves due by `now`, and those that an
  // event of `folder` shows settled: the kernel queues a move's two halves
  // one right after the other, so a later name event (a create, delete or
  // another move) means the moved-to half is not coming, and so does any
  // event inside the moved folder. (A name event of another process may
  // slip between the halves of a move across folders; the move then reads
  // as a removal and an addition, which leaves the same tree.)
  void ResolveMoves(WatchClock::time_point now, const Dir* folder = nullptr, bool nameEvent = false);

  // Whether `dir` is the moved-from folder or lies below it: its events come
  // after the move, so the moved-to half would have come already.
  bool Below(const Dir* dir, const PendingMove& move);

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
  // Asked for here, done by the queue's own threads (CheckPathNow): the
  // path may lie on a file system that does not answer, and the thread
  // that reads the kernel's queue never waits for one.
  void CheckPath(bool gone = false, bool nameMoved = false);

  // Watches every folder on the way to the watched folder for its own move
  // or removal: the folders above it, and each link on the way with the
  // folders above its target. So a rename anywhere above is seen at once,
  // however soon it is undone, while what comes and goes beside the way
  // costs nothing. The walk stops at the first name missing (or that may
  // not be looked at): its folder is watched for that name to come. Each
  // new use of a kernel watch is made before an old one ends, so no moment
  // is left unwatched. The watched folder itself has its own watch (the
  // tree's root).
  // The walk and the kernel watches it asks for take paths: WalkWay does
  // them without the queue's lock, ApplyWay files what it found under it.
  struct WayLook {
    std::map<std::string, AnchorFolder> wanted;
    bool told = false;
    // The kernel watch of each folder wanted (-1 with its errno), and
    // whether its file system tells every change.
    struct Added {
      int wd = -1;
      int error = 0;
      bool tellsAll = false;
    };
    std::map<std::string, Added> added;
    std::string realWay;
  };
  static void WalkWay(const std::string& rootPath, bool mountsFollowed, int instanceFd, WayLook& look);
  void ApplyWay(WayLook& look);
  // Both at once (the retry of what a kernel limit refused).
  void Anchor();

  // Events of a folder on the way: its own move or removal, or the name
  // the way waits for. A name that went and came back before it was looked
  // at leaves the path leading to the same folder, yet what happened
  // meanwhile may have gone unseen under the path: the caller compares the
  // tree anew all the same.
  void HandleAnchor(const struct inotify_event* event);

  // The stamp of a folder of the tree now (the root's path may be a link,
  // which is followed).
  FolderStamp LookStamp(const Dir* dir) const;

  // The mount table changed at `points` (host paths as the table gives
  // them: no link in them). A mount or unmount at the root or above it may
  // have changed where the path leads: looked at now. One below the root
  // leaves the folders under it watched as they were (the kernel watches
  // the folders, not their paths): that folder is watched anew as it shows
  // now, as a folder moved in would be, and named to the caller, who
  // compares it anew.
  // Told only when a point may change what the watch sees (the queue's
  // Concerned).
  void MountsChanged(const std::set<std::string>& points);
  // The real path the watched path led to when the way was last walked
  // (empty: none).
  std::string realWay;
  // What the queue filed of the watch: its way (the real path and the
  // folders on the way to it) for the mount table's changes, and its next
  // due time for the waits.
  std::vector<std::string> filedWay;
  std::string filedRealWay;
  bool wayFiled = false;
  WatchClock::time_point filedDue{};
  bool dueFiled = false;

  // An event named a change in the folder: its stamp is taken again once
  // the kernel's queue is empty.
  void MarkStale(Dir* dir);
  std::vector<int> staleWds;

  // The stamps of the folders changed since they were stamped, taken now.
  void TakeStamps(std::vector<std::pair<int, FolderStamp>>& out) const;

  // Keeps stamps taken when no event was left to read (and none came
  // after): every change before them was read.
  void KeepStamps(const std::vector<std::pair<int, FolderStamp>>& stamps);

  // Events of this watch were lost in an overflow of the kernel's queue in
  // the folders of `lostWds`: its read completes with 0 bytes (the caller
  // compares them anew). The folders that may have been made unseen are
  // watched by the overflow's judge.
  void LoseEvents();
  // Had events when the kernel's queue overflowed: it lost some. The
  // folders with events since they were stamped were named to the caller
  // then (the judge names them again only when they had events since).
  bool lostAtOverflow = false;
  std::unordered_set<int> namedAtOverflow;
  void LoseEventsAtOverflow();

  // An event of a kernel watch this watch uses (the kernel watch may ask
  // for more than this watch does, for its other users).
  void Handle(const struct inotify_event* event);

  // The kernel's queue was emptied: what was listed is settled, and a
  // moved-from half alone gets a moment for its partner.
  void Drained();

  bool reportLimitPending = false;
  void ReportLimit();

  // What the queue's own threads found for a retry of what a kernel limit
  // refused, without the lock.
  struct RetryLook {
    // The queue had an instance to ask (none: nothing was looked at).
    bool asked = false;
    // The root itself was refused: whether its path leads to a folder now.
    bool rootFolder = false;
    struct stat rootStat {};
    // The kernel watch each folder refused got now, by host path: -1 with
    // its errno, and the folders of its subtree when the limit refused it
    // again.
    struct Watched {
      int wd = -1;
      int error = 0;
      uint32_t folders = 0;
    };
    std::unordered_map<std::string, Watched> watched;
    // The way, walked when folders on it (or the root) were refused.
    bool walked = false;
    WayLook way;
  };

  // The retry is due: the queue's own threads do it (RetryNow); not due
  // again until it is done.
  void AskRetry();

  // Tries again the watches a kernel limit refused: the instance, the
  // root's tree, the folders below it, the folders on the way, as
  // `retryLook` found them. What could not be watched meanwhile was not
  // reported: once anything more is watched, the read completes with 0
  // bytes (the caller compares the tree).
  void RetryUnwatched();

  WatchClock::time_point NextDue() const;

  // The next look at the path: on the interval's own beat, so that the
  // watches of a queue look at their paths together and the thread that
  // waits wakes once for all of them.
  WatchClock::time_point NextPathCheck(WatchClock::time_point now) const;

  // Timed work: overdue moved-from halves, the retry of unwatched folders,
  // the look at the path.
  void RunDue(WatchClock::time_point now);
};;

// ================================================================ the queue

struct CompletionQueue::Impl : std::enable_shared_from_this<CompletionQueue::Impl> {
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
  // The queue's own threads (made when needed, ended when idle): they judge
  // overflows and list the folders made, moved in or mounted, so that
  // neither holds the reading of the kernel's queue. Each takes one job of
  // one watch at a time, the watches in turn; at most kWorkers at once.
  // A thread whose look or listing does not answer within kHangAfter (a
  // hung network or FUSE mount) is set aside: it no longer counts, another
  // takes the other watches' work, the folder is named once
  // (TakeUnansweredFolders), and the thread goes on with its job once the
  // folder answers. No thread is ever joined: each holds the queue while it
  // runs, so a Close never waits for one.
  struct Worker {
    std::mutex lock;
    // The folder looked at or listed now, and since when (zero: none).
    std::string path;
    WatchClock::time_point since{};
    bool setAside = false;
    // The folder it was set aside on, said to answer again once the thread
    // goes on to another folder (a judgement's looks, a count's folders) or
    // is done.
    std::string asidePath;
  };
  std::condition_variable judgeWake;
  std::vector<std::shared_ptr<Worker>> workers;
  size_t counted = 0;  // workers not set aside
  size_t idle = 0;
  // Watches with work waiting and none running, in turn.
  std::deque<std::shared_ptr<FolderWatch::Impl>> ready;
  // Folders set aside, by how many threads wait on each; and those not yet
  // taken by TakeUnansweredFolders.
  std::map<std::string, int> unanswered;
  std::vector<std::string> newlyUnanswered;
  // Stamps looked at by the judgements of one overflow (the two watches of
  // a folder, and nested ones, share folders): each looked at once.
  std::unordered_map<std::string, FolderStamp> looked;
  uint64_t judgeRound = 0;

  // Queues the watch's jobs for the threads, starting one if needed.
  void Schedule(const std::shared_ptr<FolderWatch::Impl>& watch);
  void StartJudge();
  // Sets aside the threads whose look or listing has not answered for
  // kHangAfter; the time of the next such judgement (max: none due).
  // With `path`, the threads that look at that path, or below it, are set
  // aside now: those that have waited for one folder since `since` at
  // least (a count that goes on from folder to folder is not).
  WatchClock::time_point SetAsideHung(WatchClock::time_point now, const std::string* path = nullptr,
                                      WatchClock::time_point since = WatchClock::time_point::max());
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
  // Whether the epoll set waits on the table now; when not, from when on it
  // does again (kMountFollowGap after the last read).
  bool mountArmed = false;
  WatchClock::time_point mountRearmDue{};
  // Reads of the table that found it changed.
  uint64_t mountTableChanges = 0;
  // Periodic looks of watches at their paths (for tests and benchmarks).
  uint64_t pathLooks = 0;

  Impl();
  ~Impl();

  // Follows the mount table from now on (once). Without it (no /proc), a
  // mount at or above a watched folder is still seen by the look at its
  // path, one below it is not.
  void FollowMounts();

  // Reads the mount table anew: each line's mount id and mount point (with
  // the table's octal escapes of space, tab, newline and backslash undone).
  bool ReadMounts(std::set<std::pair<long, std::string>>& out) const;

  // The mount table changed: each watch concerned is told the mount points
  // that came or went (a mount point mounted on again has another id).
  // False when no watch was concerned.
  bool MountsChanged();

  // The table signalled a change: read now, and not waited on again until
  // the gap has passed (its changes meanwhile are read together then).
  void MountsSignalled(WatchClock::time_point now);
  // Once the gap has passed: waits on the table again and reads it, and
  // while it still changes, leaves another gap. When it is to be called
  // again (max: not before the table signals).
  WatchClock::time_point RearmMounts(WatchClock::time_point now);

  // The watches' ways, so that a mount or unmount costs only the watches it
  // may concern, however many others there are: each real path a watched
  // path leads to and each folder on the way to one, with the watches that
  // have it; the real paths alone; and the watches whose way is not known
  // (any mount may concern them). Filed by each walk of a way, dropped when
  // the watch closes.
  std::map<std::string, std::set<FolderWatch::Impl*>> wayPaths;
  std::map<std::string, std::set<FolderWatch::Impl*>> realWays;
  std::set<FolderWatch::Impl*> wayUnknown;
  void FileWay(FolderWatch::Impl& watch);
  void UnfileWay(FolderWatch::Impl& watch);
  // Adds the watches a mount or unmount at `point` may concern: at, above
  // or below the folder a watched path leads to, or on the way to it.
  void Concerned(const std::string& point, std::set<FolderWatch::Impl*>& out) const;

  // The watches' next due times (NextDue), in order: a wait looks at the
  // watches due and sleeps until the first of the others, never walking
  // them all. FileDue files a watch's time anew wherever it may have come
  // earlier, and wakes a waiting thread when it is the first now.
  std::set<std::pair<WatchClock::time_point, FolderWatch::Impl*>> dues;
  std::vector<FolderWatch::Impl*> dueNow;  // scratch of Get
  void FileDue(FolderWatch::Impl& watch);
  void UnfileDue(FolderWatch::Impl& watch);

  void Wake();

  void Push(const Completion& completion);

  // Makes the instance unless there is one, and waits on it. False when
  // the kernel refuses it.
  bool EnsureInstance();

  // Reads and hands out kernel events until the kernel's queue is empty, a
  // read outstanding is filled, or kReadsPerPump reads were taken. A watch
  // without a read outstanding keeps its records itself (up to what the
  // kernel's queue would hold), so it never holds the other watches' events
  // back.
  void Pump();

  // The kernel's queue overflowed: events of any watch may be lost since it
  // was last emptied. A watch that had events since then lost some: its
  // read completes with 0 bytes now (and its tree is compared anew). One
  // without lost only what changed its folders' entries, which their
  // stamps tell: the judge looks at them on its own thread, so that the
  // queue goes on being read meanwhile, and tells only a watch with such a
  // folder. So churn in one tree never costs a quiet tree its rescan.
  void Overflowed();

  void JudgeLoop(std::shared_ptr<Impl> keep, std::shared_ptr<Worker> self);

  // Judges one watch (with the lock held, which it lets go while it looks
  // at folders on disk); false once the queue is closed.
  bool Judge(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self);

  // Lists the watch's next folder waiting (with the lock held, which it
  // lets go while it lists); false once the queue is closed.
  bool ListOne(const std::shared_ptr<FolderWatch::Impl>& watch, std::unique_lock<std::mutex>& guard, Worker& self);

  // Watches a folder known by its key alone (with the lock held, which it
  // lets go while it asks the kernel); false once the queue is closed.
  bool WatchOne(FolderWatch::Impl& watch, int key, std::unique_lock<std::mutex>& guard, Worker& self);

  // Tries again what a kernel limit refused the watch (with the lock held,
  // which it lets go while it looks at the paths and asks the kernel);
  // false once the queue is closed.
  bool RetryNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self);

  // Looks at where the watch's path leads (with the lock held, which it
  // lets go while it looks); false once the queue is closed.
  bool CheckPathNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self);

  // Open's look at its path (with the lock held, which it lets go while it
  // looks); told through `openDone`.
  bool LookForOpen(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self);
  std::condition_variable openDone;

  // Whether a folder set aside is the path or a folder above it (with
  // `orBelow`, or a folder below it).
  bool UnansweredAround(const std::string& path, bool orBelow = false) const;

  // Counts the subtrees of the folders a kernel limit refused while Open
  // listed the watch's tree (with the lock held, which it lets go while it
  // reads them); false once the queue is closed.
  bool CountNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self);

  // A thread is about to look at or list `path` (without the queue's
  // lock), and is done with it. A thread set aside on one folder that goes
  // on to the next is done with the first: it answers again, and the next
  // one is judged on its own.
  void Busy(Worker& self, const std::string& path);
  void Done(Worker& self, std::unique_lock<std::mutex>& guard);

  // Mount points of the mount table (real paths).
  std::unordered_set<std::string> mountPoints;
  void NoteMountPoints();

  void CloseLocked();

  static std::vector<std::string> SubfolderNames(const std::string& path);

  static void CallJudgeHook(const std::string& path) { CallHook(JudgeHook, path); }

  // Hands one event to the watches that use its kernel watch; true when a
  // read outstanding is full now.
  bool Dispatch(const struct inotify_event* event);

  // Completes the reads that records wait for, and goes on with kernel
  // events already read.
  void Settle();

  void Detach(FolderWatch::Impl& watch);
};

}  // namespace platform
