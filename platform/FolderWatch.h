#pragma once
// Folder watches and completion queues: directory change notification in
// the shape of an overlapped directory read on an I/O completion port.
//
// A FolderWatch watches one folder, and with `watchSubtree` every folder
// below it, for the changes its notify filter names. Read hands it a buffer;
// when changes are there the watch fills the buffer with change records and
// completes the read on its CompletionQueue with the byte count and the
// read's completion key. One read is outstanding at a time; changes that
// happen while none is outstanding are kept by the watch for its next reads,
// as many records as the kernel's own event queue would hold
// (fs.inotify.max_queued_events). A read takes as many whole records as
// fit; a rename's two records always travel together.
//
// Change records (the Windows layout, 4-byte aligned, one after another):
//   u32 NextEntryOffset   bytes from this record to the next, 0 for the last
//   u32 Action            FILE_ACTION_* below
//   u32 FileNameLength    bytes of the name
//   char16_t FileName[]   UTF-16, relative to the watched folder, folders
//                         separated by backslashes, not terminated
//
// A read completes with 0 bytes (and error 0) when changes were lost: the
// kernel's event queue overflowed (for the watches that had events since
// it was last emptied, and for those with a folder whose own change or
// write time differs from what it was when its events were all read: an
// entry added, removed or renamed in it; a file only written in place is
// not seen so),
// the records kept between reads outgrew that bound (a watch not read for
// long, a new folder with many entries listed at once), or a single record
// does not fit the buffer. The caller then rescans: after an overflow of
// the kernel's queue, only the folders TakeLostFolders names (those whose
// change or write time differs, or that had events since they were last
// stamped: the others lost no addition, removal or rename), each for its
// own entries and the subfolders it holds that have no watch of their own;
// the whole tree when it names none. Records of a completion are never
// repeated in a later one.
//
// The watch follows the path, not the folder: when the folder it leads to
// changes, the tree is watched anew, and the read completes with 0 bytes and
// ERROR_NOTIFY_ENUM_DIR (the caller compares the tree anew). That is when
// the watched folder is moved or renamed away (nothing is reported of it
// under the path any more), removed or unmounted, or back under the path
// (moved back, made again), and when a symbolic link on the way changes.
// A name on the way to the folder (the folder's own, or that of a folder
// above it) that goes and comes back completes a read the same way, also
// when the path leads to the same folder again by the time it is looked at:
// what happened meanwhile may have gone unseen under the path.
// A mount or unmount at a folder below the watched one changes what that
// folder shows, with no event of the tree (the kernel watches the folders
// behind the path, not the path): the queue follows the mount table
// (/proc/self/mountinfo), watches each such folder anew as it shows now,
// and completes the read with 0 bytes and ERROR_NOTIFY_MOUNT_CHANGED;
// TakeRemountedTrees names the folders, which the caller compares anew
// (records kept meanwhile are not lost: later reads take them). A mount or
// unmount at the watched folder or above it is a change of where the path
// leads (below), looked at at once. A change of the table within a quarter
// second of the last one read is read at the end of that quarter second,
// with whatever else came meanwhile: mounts coming and going anywhere in
// the namespace cost a read of the table per quarter second at most.
// While the path leads to no folder nothing is watched; the watch stays
// open and reads go on. Every folder and link on the way to the path (and
// to each link target) is watched for its own move or removal, so a rename
// above is seen at once, however soon it is undone. Where those events and
// the mount table may leave a change of the way untold (a folder on the way
// that may not be read, no mount table to follow, a network or user-space
// file system on the way) the path is looked at again every
// `pathCheckInterval` too, so a change is seen within that time at the
// latest; otherwise it is never looked at on a clock, and an idle watch
// costs nothing. The watches of a queue look at their paths on the same
// beat.
// The watched folder may be a symbolic link to a folder (or, at Open, a
// link that leads to no folder yet): the watch is on the folder it leads
// to, and records name entries below the path given.
// Below it no symbolic link is followed: a link is an entry like a file (its
// own additions, removals and renames are reported), never a folder to
// watch.
//
// Underneath: inotify, with one watch on the folder and, with
// `watchSubtree`, one on every folder below it, made at Open; then one on
// every folder created or moved in, each made before the new folder is
// listed, so that what lands in it before its watch existed is reported too
// (as additions). Moved-from and moved-to halves are paired by the kernel's
// cookie, also when they come in different kernel reads, and always leave
// as two adjacent records (4 then 5) of one completion. A move out of the
// tree is a removal, a move in an addition. Only the events the filter
// needs are asked for: never access or open, so reading files wakes nobody.
// A folder's own time change (an entry added below it) is not reported.
// A watch of folder names alone (FILE_NOTIFY_CHANGE_DIR_NAME without
// FILE_NOTIFY_CHANGE_FILE_NAME) is told of folders alone: with
// FILE_NOTIFY_CHANGE_ATTRIBUTES or FILE_NOTIFY_CHANGE_SECURITY, a change of
// a folder's mode, owner or access list below the watched folder is a
// modification (3) of that folder.
// All watches of a queue share one inotify instance, with one kernel watch
// per folder however many watches use it (counted, and ended with its last
// use): neither the kernel's work per event or per watch made nor the
// instances an account holds grow with the watches. A folder on the way to
// a watched path is watched for its own move or removal only (and the
// folder where the way ends, for the missing name), so names made and
// removed beside the way cost nothing; the way is walked anew only when
// it may have changed, not at each look at the path.
// When a kernel limit leaves folders without a watch (the watch limit,
// ENOSPC; or the limit of instances, EMFILE, which leaves the whole tree
// unwatched while Open succeeds), the watches made stay, the folders
// without one (of the tree, and on the way to it) are counted and reported
// once through platform::ReportDiagnostic("folderwatch", ...) with the
// setting to raise, and they are tried again every retry interval until all
// are watched; a retry that watches more completes the read with 0 bytes,
// as what came meanwhile was not seen.
//
// A watch without a read outstanding never holds back the events of the
// queue's other watches: the kernel's queue is read for them however many
// records that watch keeps.
//
// The kernel events are read, and records made, inside CompletionQueue::Get
// (on the thread that waits for completions), so a queue nobody waits on
// leaves the events in the kernel's queue. What may block or cost in
// proportion to a tree is done on threads of the queue's own, which take
// the queue's lock only for a few hundred folders, or one folder's listing,
// at a time: what an overflow asks (which quiet tree has a changed folder,
// the folders made meanwhile), and the listing of a folder made, moved in,
// or mounted on (its subfolders are watched once it is listed; a read that
// asks the caller to compare folders anew waits until they are). The events
// go on being read meanwhile. Each watch's work is done one job at a time,
// the watches' in turn on a few threads: a folder that does not answer (a
// hung mount) holds back its own watch's work alone, and its thread is set
// aside (TakeUnansweredFolders names the folder) until it answers. Close
// waits for none of these threads. Open lists the tree on its caller's
// thread, but for the mount points in it, which the queue's threads list.
//
// Threading: every call may be made on any thread; Get may run on several
// threads at once. A queue must outlive the watches opened on it (closing
// the queue closes them).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "platform/Win32Error.h"

namespace platform {

// Notify filters.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;   // files added, removed, renamed
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;    // folders added, removed, renamed
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;  // modified: mode, owner
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;        // modified: written
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;  // modified: written or times set
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020; // not reported (never watched)
inline constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;    // modified: times set
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;    // modified: mode, owner

// Actions of a change record.
inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// Win32 errors of completions and waits (WAIT_TIMEOUT: Win32Error.h).
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr uint32_t ERROR_NOTIFY_ENUM_DIR = 1022;
// A mount or unmount changed what folders below the watched one show (an
// error code of this system's own: bit 29 set).
inline constexpr uint32_t ERROR_NOTIFY_MOUNT_CHANGED = 0x20000001;

// The fixed part of a change record (the name follows it).
struct FileNotifyInformation {
  uint32_t NextEntryOffset;
  uint32_t Action;
  uint32_t FileNameLength;
  char16_t FileName[1];
};
inline constexpr uint32_t kFileNotifyHeaderSize = 12;

// A completion: a finished read, or a packet someone posted.
struct Completion {
  uint32_t bytes = 0;
  uintptr_t key = 0;
  // 0, or ERROR_OPERATION_ABORTED for a read ended by Close,
  // ERROR_NOTIFY_ENUM_DIR when the folder the watched path leads to changed,
  // ERROR_NOTIFY_MOUNT_CHANGED when a mount changed folders below it.
  uint32_t error = 0;
};

class FolderWatch;

// A folder that may have lost changes of its entries: a path relative to
// the watched folder ('/'-separated host bytes; empty for the watched folder
// itself). Its subfolders named in `watched` keep watches of their own,
// which lost nothing unless they are named themselves; any other subfolder
// it holds (made while changes were lost, moved in unseen, or left without
// a watch by a limit) may have lost everything below it.
struct LostFolder {
  std::string path;
  std::vector<std::string> watched;
};

// The kernel limit that left folders without a watch.
enum class WatchLimit { None, Watches, Instances };
// Says which limit was reached and the setting that raises it.
std::string WatchLimitText(WatchLimit limit);

// Names what holds an inotify instance of this process (each holder, once
// it made one: the queue's, the registry's change notification), and
// forgets it when it is closed.
void NoteInotifyInstance(int fd, const std::string& holder);
void ForgetInotifyInstance(int fd);
// Who holds the account's inotify instances, for the line that says their
// limit was reached: this process's, each named by its holder, and how many
// other processes of the account hold, naming the one that holds most,
// e.g. "1 in this process (the registry's change notification), 3 in 2
// other processes (2 in pid 812, /usr/bin/x)", or "..., none seen in other
// processes" (those this process may not look into are not seen). Reads
// /proc.
std::string InotifyInstancesHeld();

class CompletionQueue {
 public:
  CompletionQueue();
  ~CompletionQueue();  // Close()
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Queues a packet of one's own (a key-0 packet that tells the waiting
  // thread to stop). False with ERROR_INVALID_HANDLE (6) once closed.
  bool Post(uint32_t bytes, uintptr_t key, uint32_t error = 0);

  // Takes the oldest completion, waiting up to `timeout` (negative: for
  // ever) while reading the watches' kernel events. True with `out` set;
  // false with the last error WAIT_TIMEOUT (258) when nothing came in time,
  // or ERROR_ABANDONED_WAIT_0 (735) when the queue was closed (waiting
  // threads return at once).
  bool Get(Completion& out, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Closes every watch opened on the queue and wakes the waiting threads;
  // packets not yet taken are dropped.
  void Close();

  // Kernel watches of the queue's inotify instance (one per folder however
  // many watches use it).
  size_t KernelWatches() const;
  // How many times the kernel's queue of the instance overflowed.
  uint64_t Overflows() const;
  // How many periodic looks the watches took at their paths.
  uint64_t PathLooks() const;
  // The folders (host paths) whose look or listing by the queue's own
  // threads has not answered for a few seconds since the last call (a hung
  // network or FUSE mount), each once while it does not answer: set aside,
  // they hold back their own watch's listings and judgements alone.
  std::vector<std::string> TakeUnansweredFolders();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class FolderWatch;
};

struct FolderWatchOptions {
  // How often folders left without a kernel watch are tried again.
  std::chrono::milliseconds retryInterval{60000};
  // How often the watched path is looked at for where it leads.
  std::chrono::milliseconds pathCheckInterval{2000};
};

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();  // Close()
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching an existing folder, given as a host path or as a
  // Windows path (mapped through the drive map), and binds the watch to
  // `queue`; a symbolic link is taken whatever it leads to. 0 or a Win32
  // error: 2 or 3 when the folder is missing, 267 (ERROR_DIRECTORY) when it
  // is no folder, 5 when it may not be read, 87
  // for a filter without any bit this layer reports, 6 for a closed queue,
  // 4 (too many open files) when the process has no descriptor left for the
  // queue's inotify instance. A watch that is open already is closed first.
  uint32_t Open(const std::string& hostFolder, bool watchSubtree, uint32_t notifyFilter, CompletionQueue& queue,
                const FolderWatchOptions& options = {});
  uint32_t Open(const CWideString& windowsFolder, bool watchSubtree, uint32_t notifyFilter, CompletionQueue& queue,
                const FolderWatchOptions& options = {});

  // Issues a read into `buffer` (at least 16 bytes, 4-byte aligned, valid
  // until the read completes or the watch is closed); the completion carries
  // `key`. 0, or 6 when the watch is not open, 87 for a bad buffer, 170
  // (ERROR_BUSY) while a read is outstanding.
  uint32_t Read(void* buffer, uint32_t size, uintptr_t key);

  // Ends the watch. An outstanding read completes with 0 bytes and
  // ERROR_OPERATION_ABORTED, and its buffer is never written again.
  void Close();

  bool IsOpen() const;
  // Folders of the tree that currently have no kernel watch (the limit was
  // reached); 0 for a closed watch. A refused folder whose subtree was not
  // counted within Open's bound (it does not answer) counts as one until
  // its count comes.
  uint32_t UnwatchedFolders() const;
  // Folders on the way to the watched folder that have no kernel watch
  // (the limit was reached).
  uint32_t UnwatchedOnTheWay() const;
  // The limit that leaves folders (of the tree or on the way) without a
  // watch now; None when all are watched.
  WatchLimit Limit() const;
  // Folders that have a kernel watch.
  uint32_t WatchedFolders() const;
  // Folders watched but not yet listed by the queue's own thread (what is
  // below them is watched once they are).
  uint32_t FoldersToList() const;
  // Whether the judgement of an overflow (which of the tree's folders may
  // have lost changes) is still to end for this watch: a folder changed
  // before it ends cannot be told from one that lost a change.
  bool Judging() const;
  // The folders of the tree a kernel limit leaves without a watch, each
  // standing for itself and everything below it: paths relative to the
  // watched folder ('/'-separated host bytes); one empty path when the whole
  // tree is unwatched.
  std::vector<std::string> UnwatchedTrees() const;
  // The folders below the watched one whose mount changed since the last
  // call (each watched anew with everything below it): paths relative to
  // the watched folder ('/'-separated host bytes), each once, outermost
  // first.
  std::vector<std::string> TakeRemountedTrees();
  // After a read that completed with 0 bytes: the folders that may have
  // lost changes (above); none when the whole tree may have (or for any
  // other completion).
  std::vector<LostFolder> TakeLostFolders();

  struct Impl;

 private:
  // The path is looked at (and a Windows path resolved) by the queue's own
  // threads: `windowsFolder` null, or the folder to resolve into the host
  // path.
  uint32_t OpenLooked(const std::string& hostFolder, const CWideString* windowsFolder, bool watchSubtree,
                      uint32_t notifyFilter, CompletionQueue& queue, const FolderWatchOptions& options);

  std::shared_ptr<Impl> impl_;
};

// For tests: called on the overflow's judge thread with each folder's host
// path before it is looked at (null: none).
void SetOverflowJudgeHook(std::function<void(const std::string& hostFolder)> hook);
// For tests: called with each folder's host path before it is listed (on
// the queue's own thread, or on Open's caller; null: none).
void SetFolderListingHook(std::function<void(const std::string& hostFolder)> hook);

// Walks the change records of the first `bytes` bytes of a buffer; stops at
// a record that does not fit. The callback gets each record's action and
// name. For callers and tests.
template <typename Visit>
void ForEachChangeRecord(const void* buffer, uint32_t bytes, Visit visit) {
  const auto* base = static_cast<const uint8_t*>(buffer);
  uint32_t offset = 0;
  while (offset + kFileNotifyHeaderSize <= bytes) {
    const auto* record = reinterpret_cast<const FileNotifyInformation*>(base + offset);
    if (offset + kFileNotifyHeaderSize + record->FileNameLength > bytes) return;
    visit(record->Action, std::u16string_view(record->FileName, record->FileNameLength / 2));
    if (record->NextEntryOffset == 0) return;
    offset += record->NextEntryOffset;
  }
}

}  // namespace platform
