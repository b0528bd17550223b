#pragma once
// The file system on Windows paths. The system keeps Windows paths
// everywhere; this is the one place that turns them into host paths and back
// (through the drive map, Drives.h) and answers with Win32 shapes and error
// numbers.
//
// Windows path to host path: '/' and '\' both separate; "." and ".." are
// resolved as text and ".." stops at the root; the root goes through the
// drive map. File names are case-insensitive on Windows, so a component that
// is not found as written is looked up ignoring case (when several names
// differ only in case, the first in byte order wins and the clash is
// reported). Host path to Windows path: the longest drive-map root that is a
// prefix; a host name holding a backslash or invalid UTF-8 has no Windows
// form (searches skip it and report it).
//
// Functions answering bool set the last error (Win32Error.h); functions
// answering uint32_t return 0 or the error. Errors: 2 file not found, 3 path
// not found (also a missing parent folder or drive), 5 access denied, 21 drive
// not ready, 32 the file is open in some process, 53 unknown network path,
// 80/183 already exists, 123 invalid name, 145 folder not empty, 206 a name
// longer than the volume allows.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WideString.h"
#include "platform/Holders.h"
#include "platform/Time.h"

namespace platform {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

inline constexpr int MAX_PATH = 260;

struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t dwReserved0 = 0;
  uint32_t dwReserved1 = 0;
  char16_t cFileName[MAX_PATH] = {};
  char16_t cAlternateFileName[14] = {};
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
};

// ---- paths

// A Windows path resolved on the host.
struct HostPath {
  std::string path;      // the host path
  bool exists = false;   // the last component was found
  CWideString root;      // the Windows root it went through ("C:\", "\\srv\share\")
};

// Resolves every component but the last, which may be missing (for a file
// about to be created). Errors: 3 (a folder on the way is missing, unknown
// drive letter), 21, 53, 123, 206, 161 (a path with no usable root).
uint32_t ResolveWindowsPath(const CWideString& windowsPath, HostPath& out);
// Whether a path is taken relative to the current folder: no drive, no
// share and no leading separator (an empty path too).
bool IsRelativeToCurrentFolder(const CWideString& windowsPath);
// The Windows form of a host path (absolute); 123 for a name that has none
// (reported), 3 when no drive-map root holds it.
uint32_t HostToWindowsPath(const std::string& hostPath, CWideString& out);

// ---- search

struct FindState;
using FindHandle = FindState*;

// pattern: a folder path and a name that may hold '*' and '?' ("*.*" is
// everything). Entries come sorted without case, "." and ".." first (none at
// a drive root). Null on failure: 2 nothing matches, 3 the folder is missing.
FindHandle FindFirstFile(const CWideString& pattern, WIN32_FIND_DATAW& data);
// False with ERROR_NO_MORE_FILES (18) at the end.
bool FindNextFile(FindHandle handle, WIN32_FIND_DATAW& data);
bool FindClose(FindHandle handle);

// ---- items

uint32_t GetFileAttributes(const CWideString& path);  // INVALID_FILE_ATTRIBUTES on failure
bool GetFileAttributesEx(const CWideString& path, WIN32_FILE_ATTRIBUTE_DATA& data);
// Read-only is the owner's write permission. Hidden and system follow from
// the name and cannot be changed: asking for another state fails with
// ERROR_NOT_SUPPORTED (50). Other attributes are accepted and ignored.
bool SetFileAttributes(const CWideString& path, uint32_t attributes);
bool GetFileSize(const CWideString& path, uint64_t& size);
// Creation time is the host's birth time where the file system keeps one.
bool GetFileTimes(const CWideString& path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
// The creation time cannot be set on the host and is ignored.
bool SetFileTimes(const CWideString& path, const FILETIME* creation, const FILETIME* lastAccess,
                  const FILETIME* lastWrite);

// ---- changes

bool CreateDirectory(const CWideString& path);
bool RemoveDirectory(const CWideString& path);
// A read-only file gives 5; a file open in any process gives 32.
bool DeleteFile(const CWideString& path);
// Copies data, permissions and times; failIfExists gives 80 for an existing
// target.
bool CopyFile(const CWideString& from, const CWideString& to, bool failIfExists);
// rename(); across file systems a file is copied and deleted when
// MOVEFILE_COPY_ALLOWED is given. Without MOVEFILE_REPLACE_EXISTING an
// existing target gives 183. A source (or a replaced target) open in any
// process gives 32. MOVEFILE_DELAY_UNTIL_REBOOT records the move (to empty:
// a delete) for RunPendingFileOperations and changes nothing now.
bool MoveFileEx(const CWideString& from, const CWideString& to, uint32_t flags);
inline bool MoveFile(const CWideString& from, const CWideString& to) {
  return MoveFileEx(from, to, MOVEFILE_COPY_ALLOWED);
}
// Keeps a file aside in its own folder under a name no entry holds
// ("brenvo.fdb" becomes "brenvo.1.fdb", or "brenvo.2.fdb" when that is
// taken, in any case; the extension stays last) and never replaces
// anything. newName gets the Windows path it took. A file open in any
// process gives 32; a folder gives 5.
bool MoveFileToFreshName(const CWideString& from, CWideString& newName);
// A file as it was judged: which file (device and inode) and its size, so
// that a move acts only on the file judged, and not on one still being
// written; and what a write changes: the modification time and the change
// time (which no call sets back), in nanoseconds. A move made at once,
// under the keeper's lock, compares only which file and its size (the
// server writes a catalogue's header as it opens it to judge it). An act
// left for later (at the next start, after a listing) sets `writesCount`:
// a file written since is no longer the one judged.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t modified = 0;
  uint64_t changed = 0;
  bool writesCount = false;
  // Cleared where something else tells a later use (a UseMark): the size
  // then changes with the writes of a holder the file had already.
  bool sizeCounts = true;
  // Which file and its size.
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size;
  }
  // Whether `now` is the file judged: as above (the size where it counts),
  // and not written since when writes count.
  bool Matches(const FileIdentity& now) const {
    return (sizeCounts ? *this == now : device == now.device && inode == now.inode) &&
           (!writesCount || (modified == now.modified && changed == now.changed));
  }
};
// The identity of the plain file at a path (a link at its name is not
// followed); false with the last error set when there is none.
bool IdentifyFile(const CWideString& path, FileIdentity& out);
// What a later use of a file changes where its writes do not tell: bytes
// at an offset of it (a database's header counts each attach there, while
// the writes of a holder that was attached already change the file too).
// Empty: none kept.
struct UseMark {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const UseMark& other) const = default;
};
// The `length` bytes at `offset` of the plain file at `path` (a link is not
// followed); false with the last error set when it cannot be read so far.
bool ReadUseMark(const CWideString& path, uint64_t offset, size_t length, UseMark& out);
// Moves `from` to `to` only when the file at `from`, checked through a
// descriptor just before the move, is the one `judged` (same device,
// inode and size, and the bytes of `mark` where one is given: 1006 when it
// changed or another took the
// name), no process holds it open (32: a writer, a copy still at work, the
// server) or locks it whole (32: the database server locks each file it
// opens, and cannot while the move holds that lock), and no entry holds `to`
// (183; the rename never replaces). With `to` empty the file gets a fresh
// numbered name as MoveFileToFreshName gives, answered in `newName`.
// When the rename took another file that came under `from` meanwhile, it
// is moved back (1006); when that fails too, `undoFailure` names both
// names (the file stays at `to`).
bool MoveJudgedFile(const CWideString& from, const CWideString& to, const FileIdentity& judged,
                    CWideString* newName = nullptr, std::string* undoFailure = nullptr,
                    const UseMark* mark = nullptr);
// Tests act inside a move to a given name: step 0 between the check that
// `to` is free and the rename, step 1 before a rename that took another
// file is undone; inside any move, step 2 after the rename, before what it
// moved is checked (host paths).
using MoveJudgedFileHook = void (*)(int step, const std::string& fromHost, const std::string& toHost);
void SetMoveJudgedFileHook(MoveJudgedFileHook hook);
// Deletes the file at `path` only when it is the one judged (as above).
bool DeleteJudgedFile(const CWideString& path, const FileIdentity& judged, const UseMark* mark = nullptr);
// Whether the plain file at `path` is the file judged (device and inode)
// written since: what an act refused with 1006 finds there, when it is no
// other file that took the name.
bool WrittenSinceJudged(const CWideString& path, const FileIdentity& judged);
// Records, for the machine's next start, the move of the judged file at
// `from` to `to`, made then as MoveJudgedFile makes it (only that file, by
// the device, inode, size and write times recorded here: one written since
// is left; never over an entry at `to`),
// while holding the lock that the folder's keeper holds: `lockName` in the
// folder of `from`, taken as TakeRootsLockFile takes it (NamedEvent.h).
// An empty `to` records the delete of the judged file, made then as
// DeleteJudgedFile makes it. With a `mark`, the file is judged then by it
// instead of by its write times: one used again since (the mark changed) is
// left, one only written by a holder it had already is not. A record that
// carries neither (an earlier build's) is left then, in one line: nothing
// tells whether the file was used since.
bool MoveJudgedFileAtRestart(const CWideString& from, const CWideString& to, const FileIdentity& judged,
                             const CWideString& lockName, const UseMark* mark = nullptr);
// Carries out the recorded moves and deletes in order and forgets them; the
// machine-wide start-up calls it. Returns the number that failed; each
// judged move that is not made is said in one line. A judged one is judged
// again once its folder's lock is held: a record cancelled meanwhile (the
// file taken back into use) is not acted on.
uint32_t RunPendingFileOperations();
// Tests hold the start-up at a judged operation: step 0 once its record is
// read, before its folder's lock is taken (host path of the file).
using PendingOperationHook = void (*)(int step, const std::string& fromHost);
void SetPendingOperationHook(PendingOperationHook hook);
// Whether a judged move or delete of the file at `path` (by its name) is
// recorded for the next start.
bool HasPendingFileOperation(const CWideString& path);
// Forgets the judged moves and deletes recorded for the next start of the
// file at `path` (by its name): the file is taken back into use. Answers
// what each was ("the delete of <path>"), for the caller's line.
std::vector<std::string> CancelPendingFileOperations(const CWideString& path);

// Free space of the volume holding the path (any of the outputs may be null).
bool GetDiskFreeSpaceEx(const CWideString& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree);
// Whether the volume holding the path has less room left for the caller
// than a few more pages of a file need (1 MiB), or fewer inodes than a few
// more files and folders need: a write or a make that failed there failed
// for want of room.
bool IsVolumeFull(const CWideString& path);

// The folder that holds a host path: "/" for an entry of the root, "." for
// a bare name.
std::string HostParent(const std::string& hostPath);
// The host path of the entry `name` of the folder `dir` ("/" or a folder
// with a trailing slash gets none added).
std::string JoinHost(const std::string& dir, const std::string& name);
// Whether `name` names one entry of a folder: not empty, no "/", not "."
// or "..".
bool IsEntryName(const std::string& name);
// A mode's permission bits as four octal digits, as ls and chmod write them
// ("1777").
std::string OctalMode(mode_t mode);

// The folder that holds `hostPath`, opened one component at a time without
// following a link at any of them (only search rights are needed on the
// way); `name` gets the last component. Below the state root the walk
// starts at the root's own descriptor, as OpenStateFolder judges and opens
// it, never at its name again; elsewhere at "/" (or the current folder for
// a relative path). -1 with errno set: ELOOP for a link on the way (`link`,
// when given, names it), EPERM when the state root is refused.
int OpenFolderOfPath(const std::string& hostPath, std::string& name, std::string* link = nullptr);
// The file `hostPath` opened from the descriptor of its folder reached as
// above: openat(flags | O_NOFOLLOW | O_CLOEXEC, mode), so a link at its name
// or on the way is never followed. -1 with errno set. `folder`, when given,
// gets the folder's descriptor (the caller closes it) for what is done
// beside the file (a rename, an fsync of the folder).
int OpenPathNoLinks(const std::string& hostPath, int flags, mode_t mode = 0, int* folder = nullptr);

// Opens a host file for writing where another account may write in the
// folder (root writes traces and logs in folders of the Local group): never
// through a link, at its name or at any folder on the way ("a link stands
// at /a/b"), only a plain file with one name, and never a file of an
// account other than the caller and root. A missing file is made with
// exactly `mode`; the caller's existing one loses the write of others, and
// of its group where `mode` gives the group none; `truncate` empties the
// caller's own file only (someone else's is refused), else writes append.
// The descriptor, or -1 with the last error set (5 for a file refused here)
// and, when `refusal` is given, why in words ("a link stands at its name",
// "it belongs to uid 1000", ...).
int OpenHostFileForWriting(const std::string& hostPath, bool truncate, mode_t mode, std::string* refusal = nullptr);
// The same as a stream (appending unless `truncate`); null with the last
// error set.
std::FILE* OpenHostFileStream(const std::string& hostPath, bool truncate, mode_t mode,
                              std::string* refusal = nullptr);

// A lock on one byte of an open file, held by its open file description (an
// OFD lock, apart from any flock on the whole file): `command` F_OFD_SETLK
// or F_OFD_SETLKW, `type` F_RDLCK, F_WRLCK or F_UNLCK. False with errno set.
bool LockFileByte(int fd, int command, short type, off_t byte);
// The same lock waited for at most `bound` (in the kernel, so that it shows
// as a waiter): false with errno ETIMEDOUT once the bound passed, or the
// error that ended the wait.
bool LockFileByteWithin(int fd, short type, off_t byte, std::chrono::milliseconds bound);
// Whether another open file description holds a lock on `byte` that a lock
// of `type` would conflict with (F_RDLCK: a write lock; F_WRLCK: any lock).
bool FileByteLockedByOther(int fd, short type, off_t byte);

// Writes all of `bytes` to `fd`, again after an interruption; false with
// errno set when a write fails or writes nothing.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace platform
