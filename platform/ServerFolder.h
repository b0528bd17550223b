#pragma once
// Folders the database server writes in for the program, and the small
// record files that tell a later process what a step left half done.
//
// The server runs under an account of its own and follows any link it is
// handed. A folder it writes in is therefore trusted only when no account
// but root, the caller and the server's may change its entries: owned by one
// of them, never writable by others, and writable by its group only when the
// group is the server's own.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time.h"

namespace platform {

struct SecurityDescriptor;

// Makes `hostFolder` (its parent must exist) for the server: owned by the
// server's account when the caller may give it away, mode 0700. An existing
// one is checked as said above; with `adopt`, one that the caller or the
// server owns but that others or a foreign group may write (an older build
// made it so) is closed and given to the server, and a second name of a
// file at the name (one another account linked there) is removed first,
// the file keeping its other names: then `reason` says so. 0, or 5 with
// `reason` set for a folder that is refused, or another Win32 error.
uint32_t EnsureServerFolder(const std::string& hostFolder, bool adopt, std::string& reason);
// Only the check: 0 for a trusted folder, 5 with `reason` otherwise (2 or 3
// when it does not exist).
uint32_t CheckServerFolder(const std::string& hostFolder, std::string& reason);

// A folder the server writes in, held open so that the caller renames and
// deletes in it by name only. The account that owns it may swap its name
// for a link to another folder at any time; what is done through the handle
// stays in the folder that was opened and checked.
class ServerFolderHandle {
 public:
  ServerFolderHandle() = default;
  ~ServerFolderHandle();
  ServerFolderHandle(ServerFolderHandle&& other) noexcept;
  ServerFolderHandle& operator=(ServerFolderHandle&& other) noexcept;
  ServerFolderHandle(const ServerFolderHandle&) = delete;
  ServerFolderHandle& operator=(const ServerFolderHandle&) = delete;

  // Opens `hostFolder` (a link at its last component is refused; the
  // folders above are the caller's to trust) and checks it as
  // CheckServerFolder does: 0, 5 with `reason` set, 2 or 3 when missing.
  uint32_t Open(const std::string& hostFolder, std::string& reason);
  // The same for the folder `name` in `parent`.
  uint32_t OpenIn(const ServerFolderHandle& parent, const std::string& name, std::string& reason);
  // Makes the folder (or `name` in `parent`) as EnsureServerFolder does and
  // keeps it open.
  uint32_t Ensure(const std::string& hostFolder, bool adopt, std::string& reason);
  uint32_t EnsureIn(const ServerFolderHandle& parent, const std::string& name, bool adopt, std::string& reason);
  bool IsOpen() const { return fd_ >= 0; }

  struct Entry {
    bool folder = false;
    uint64_t size = 0;
    FILETIME lastWrite{};
  };
  // The entry `name` (a link is not followed); false with the last error
  // set (2 when missing).
  bool Find(const std::string& name, Entry& entry) const;
  // The names of the entries that start with `prefix` and end with `suffix`.
  std::vector<std::string> Names(const std::string& prefix, const std::string& suffix) const;
  // Whether a process holds the file `name` open.
  bool IsOpenByAnyProcess(const std::string& name) const;
  // Renames `from` to `to` in the folder, as MoveFileEx does: a folder never
  // moves nor is replaced (5), a file held open neither (32), an existing
  // `to` only with `replace` (183). False with the last error set.
  bool MoveIn(const std::string& from, const std::string& to, bool replace) const;
  // Removes the file `name` as DeleteFile does (5 for a folder, 32 while
  // held open); false with the last error set.
  bool DeleteIn(const std::string& name) const;
  // Makes the entries durable.
  void Sync() const;

 private:
  uint32_t Take(int fd, std::string& reason);
  uint32_t EnsureAt(int parent, const std::string& name, bool adopt, std::string& reason);
  int fd_ = -1;
};

// Root's own folder `name` in `hostFolder`, a folder that another account
// may write in (the catalogue's, shared with the server): made when missing
// and then secured with `descriptor`, all through descriptors, never
// through a path that another account can change; one of root's that an
// older build left open to others is secured again the same way. The
// folder itself must be the caller's or root's and keep others from
// renaming what is in it (the sticky bit where its group or others may
// write); one the server's account owns (an older build gave it away) is
// shared first (ShareFolderWithDatabaseServer). What the server's account
// put at `name` (a link, a file, a folder of its own) is removed, never
// followed (what cannot be removed is moved aside, whole, to
// `name`.planted-<random hex>), and so is a second name of any file there
// (the file keeps its other names), each said in `cleared`; another
// account's entry there, or a file of root's, is refused, `reason` naming
// it, its owner and the way out. Root's own files in the folder (its
// traces) keep no more than 0640: what an older build left open to the
// group loses that at every call. What of root's folder and files changed
// mode is said in `reset` ("its mode from 3775 to 3770; its files
// qzdba.log from 0770 to 0640"), empty when nothing did. 0, or 5 with
// `reason` set when refused, or another Win32 error.
uint32_t EnsureRootsFolderIn(const std::string& hostFolder, const std::string& name,
                             const SecurityDescriptor& descriptor, std::string& reason,
                             std::string* cleared = nullptr, std::string* reset = nullptr);

// What an entry is and whose, for a line: "a fifo of the account anna (1000)".
std::string EntryKind(const struct stat& st);
// Moves the entry `name` of the folder `folder` aside, whole and unopened,
// under a fresh name the account that put it there cannot foresee and take
// first ("<name>.planted-<random>"), never over anything; the folder synced.
// False with errno set when it stays.
bool MoveEntryAside(int folder, const std::string& name, std::string& aside);
// What stands at a host path when it is no plain file ("a fifo of the
// account firebird (102)"), judged without opening it or following a link
// at its name; empty for a plain file or none.
std::string OtherThanPlainFile(const std::string& hostPath);

// A record file: a plain file of the caller's own, never reached through a
// link (below the state root each call reaches the record's folder from the
// root's own descriptor, as OpenFolderOfPath does). Opens (and with `create` makes, mode 0600) it for reading and
// writing; -1 with the last error set (2 when missing and not made, 5 for a
// link, another type or another account's file).
int OpenRecordFile(const std::string& hostPath, bool create);
// Whether the record is a plain file of root's with no second name (one
// that a process of another account cannot act on, but must not ignore
// either).
bool IsRootsRecordFile(const std::string& hostPath);
// Clears a record's name (or the name its rewrite goes under) of what
// stands there and is no record of the caller's: a folder, a fifo, a link,
// another account's file, a file with a second name. Only the name goes,
// never what a link or a second name leads to. true when the name is free
// or holds a record of the caller's; false with `entry` saying what stands
// there and whose it is (a folder with content stays).
bool ClearRecordName(const std::string& hostPath, std::string& entry);
// Takes the record's lock (one process at a time, dropped when the process
// dies); false when another holds it.
bool LockRecordFile(int fd);
void CloseRecordFile(int fd);
// Replaces the content: written and synced under a name of its own, then
// renamed over the record and the folder synced, so that a crash leaves
// the old content or the new one. `fd` becomes the new file's, locked.
bool WriteRecordFile(int& fd, const std::string& hostPath, const std::string& text);
// Whether the file behind `fd` no longer has a name (another process wrote
// the record anew since it was opened): open it again.
bool IsReplacedRecordFile(int fd);
// The content (at most 4 KiB).
std::string ReadRecordFile(int fd);
// Removes the file (and a rewrite a crash left) and makes the removal
// durable; true when it is gone.
bool RemoveRecordFile(const std::string& hostPath);
// Makes the entries of a folder durable (after renames in it).
void SyncFolder(const std::string& hostFolder);
// The same for the folder behind a descriptor (an O_PATH one too).
void SyncFolderAt(int folder);

}  // namespace platform
