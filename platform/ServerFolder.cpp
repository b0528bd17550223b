#include "platform/ServerFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

// What an entry is and whose, for a line: "a file with a second name of
// the account root (0)".
std::string EntryKind(const struct stat& st) {
  const char* kind = S_ISDIR(st.st_mode)                      ? "a folder"
                     : S_ISLNK(st.st_mode)                    ? "a link"
                     : S_ISFIFO(st.st_mode)                   ? "a fifo"
                     : S_ISSOCK(st.st_mode)                   ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISREG(st.st_mode) && st.st_nlink > 1 ? "a file with a second name"
                     : S_ISREG(st.st_mode)                    ? "a file"
                                                              : "an entry";
  return std::string(kind) + " of the account " + AccountText(st.st_uid);
}

std::string OtherThanPlainFile(const std::string& hostPath) {
  std::string name;
  const int folder = OpenFolderOfPath(hostPath, name);
  if (folder < 0) return std::string();
  struct stat st {};
  const bool found = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(folder);
  return !found || S_ISREG(st.st_mode) ? std::string() : EntryKind(st);
}

namespace {

// Removes the name `name` in `folder` (`st` its lstat), made durable: a
// link or a second name goes, never what it leads to (a file keeps its
// other names); a folder only when empty. True when the name is gone.
bool RemoveNameAt(int folder, const std::string& name, const struct stat& st) {
  if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) return false;
  if (folder == AT_FDCWD)
    SyncFolder(HostParent(name));
  else
    SyncFolderAt(folder);
  return true;
}

// 5, with `reason`, for a name that is no entry of a folder.
uint32_t RefuseName(const std::string& name, std::string& reason) {
  reason = "\"" + name + "\" is no name of an entry";
  return ERROR_ACCESS_DENIED;
}

enum class Trust { kTrusted, kForeign, kOpen };

// Whether a folder seen through `st` is trusted; `reason` says why not.
Trust Judge(const struct stat& st, const ServerAccount& server, std::string& reason) {
  reason.clear();
  if (!S_ISDIR(st.st_mode)) {
    reason = "it is no folder";
    return Trust::kForeign;
  }
  const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid() || (server.exists && st.st_uid == server.uid);
  if (!ownerTrusted) {
    reason = "it belongs to the account " + AccountText(st.st_uid);
    return Trust::kForeign;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    reason = "every account may write in it (mode " + OctalMode(st.st_mode) + ")";
    return Trust::kOpen;
  }
  if ((st.st_mode & S_IWGRP) != 0 && !(server.exists && st.st_gid == server.gid)) {
    reason = "the group " + std::to_string(st.st_gid) + " may write in it (mode " + OctalMode(st.st_mode) + ")";
    return Trust::kOpen;
  }
  return Trust::kTrusted;
}

// Gives the folder behind `fd` to the server (when the caller may) and sets
// mode 0700, as the catalogue's handover leaves it.
uint32_t HandToServer(int fd, const struct stat& st, const ServerAccount& server) {
  if (server.exists && ::geteuid() == 0 && (st.st_uid != server.uid || st.st_gid != server.gid) &&
      ::fchown(fd, server.uid, server.gid) != 0)
    return Win32ErrorFromErrno(errno);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return Win32ErrorFromErrno(errno);
  return 0;
}

}  // namespace

uint32_t CheckServerFolder(const std::string& hostFolder, std::string& reason) {
  ServerFolderHandle folder;
  return folder.Open(hostFolder, reason);
}

ServerFolderHandle::~ServerFolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ServerFolderHandle::ServerFolderHandle(ServerFolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ServerFolderHandle& ServerFolderHandle::operator=(ServerFolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// The folder that holds `hostFolder`, and its name there: below the state
// root the parent's descriptor, reached from the root's without following a
// link; elsewhere AT_FDCWD and the whole path, the folders above being the
// caller's to trust. -1 with `reason` and `error` set.
namespace {

int OpenParentOf(const std::string& hostFolder, std::string& name, std::string& reason, uint32_t& error) {
  reason.clear();
  if (!IsStateFolder(hostFolder)) {
    name = hostFolder;
    return AT_FDCWD;
  }
  std::string link;
  const int parent = OpenFolderOfPath(hostFolder, name, &link);
  if (parent >= 0) return parent;
  const int why = errno;
  if (why == ELOOP || why == EPERM) {
    reason = link.empty() ? "its state root is refused" : "a link stands at " + link;
    error = ERROR_ACCESS_DENIED;
  } else {
    reason = std::strerror(why);
    error = Win32ErrorFromErrno(why);
  }
  return -1;
}

}  // namespace

uint32_t ServerFolderHandle::Take(int fd, std::string& reason) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reason.clear();
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      reason = "it is a link or no folder";
      return ERROR_ACCESS_DENIED;
    }
    reason = std::strerror(error);
    return Win32ErrorFromErrno(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    reason = std::strerror(error);
    return Win32ErrorFromErrno(error);
  }
  if (Judge(st, DatabaseServerAccount(), reason) != Trust::kTrusted) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  fd_ = fd;
  return 0;
}

uint32_t ServerFolderHandle::Open(const std::string& hostFolder, std::string& reason) {
  std::string name;
  uint32_t error = 0;
  const int parent = OpenParentOf(hostFolder, name, reason, error);
  if (parent == -1) return error;
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int opened = errno;
  if (parent != AT_FDCWD) ::close(parent);
  errno = opened;
  return Take(fd, reason);
}

uint32_t ServerFolderHandle::OpenIn(const ServerFolderHandle& parent, const std::string& name, std::string& reason) {
  if (!IsEntryName(name)) return RefuseName(name, reason);
  return Take(::openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), reason);
}

namespace {

bool FailWith(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

bool ServerFolderHandle::Find(const std::string& name, Entry& entry) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailWith(Win32ErrorFromErrno(errno));
  entry.folder = S_ISDIR(st.st_mode);
  entry.size = static_cast<uint64_t>(st.st_size);
  entry.lastWrite = ToFileTime(FileTimeFromTimespec(st.st_mtim));
  return true;
}

std::vector<std::string> ServerFolderHandle::Names(const std::string& prefix, const std::string& suffix) const {
  std::vector<std::string> names;
  // A description of its own: reading moves no offset that another call
  // shares.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool ServerFolderHandle::IsOpenByAnyProcess(const std::string& name) const {
  // Resolved below the descriptor, not below the folder's name.
  return static_cast<bool>(FindFileHolder("/proc/self/fd/" + std::to_string(fd_) + "/" + name));
}

bool ServerFolderHandle::MoveIn(const std::string& from, const std::string& to, bool replace) const {
  Entry source, target;
  if (!Find(from, source)) return false;
  if (source.folder) return FailWith(ERROR_ACCESS_DENIED);
  if (Find(to, target)) {
    if (!replace) return FailWith(ERROR_ALREADY_EXISTS);
    if (target.folder) return FailWith(ERROR_ACCESS_DENIED);
    if (IsOpenByAnyProcess(to)) return FailWith(ERROR_SHARING_VIOLATION);
  }
  if (IsOpenByAnyProcess(from)) return FailWith(ERROR_SHARING_VIOLATION);
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno));
  return true;
}

bool ServerFolderHandle::DeleteIn(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailWith(Win32ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0))
    return FailWith(ERROR_ACCESS_DENIED);
  if (S_ISREG(st.st_mode) && IsOpenByAnyProcess(name)) return FailWith(ERROR_SHARING_VIOLATION);
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return FailWith(Win32ErrorFromErrno(errno));
  return true;
}

void ServerFolderHandle::Sync() const {
  if (fd_ >= 0) ::fsync(fd_);
}

uint32_t EnsureServerFolder(const std::string& hostFolder, bool adopt, std::string& reason) {
  ServerFolderHandle folder;
  return folder.Ensure(hostFolder, adopt, reason);
}

uint32_t ServerFolderHandle::Ensure(const std::string& hostFolder, bool adopt, std::string& reason) {
  std::string name;
  uint32_t error = 0;
  const int parent = OpenParentOf(hostFolder, name, reason, error);
  if (parent == -1) return error;
  error = EnsureAt(parent, name, adopt, reason);
  if (parent != AT_FDCWD) ::close(parent);
  return error;
}

uint32_t ServerFolderHandle::EnsureIn(const ServerFolderHandle& parent, const std::string& name, bool adopt,
                                      std::string& reason) {
  if (!IsEntryName(name)) return RefuseName(name, reason);
  return EnsureAt(parent.fd_, name, adopt, reason);
}

uint32_t ServerFolderHandle::EnsureAt(int parent, const std::string& name, bool adopt, std::string& reason) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reason.clear();
  const ServerAccount server = DatabaseServerAccount();
  std::string cleared;
  bool made = false;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Made private first: nobody else reaches it before it is handed over.
    made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      reason = std::strerror(errno);
      return Win32ErrorFromErrno(errno);
    }
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) break;
    const int error = errno;
    if (error != ELOOP && error != ENOTDIR) {
      reason = std::strerror(error);
      return Win32ErrorFromErrno(error);
    }
    // At the name of the program's own folder, a second name of a file
    // (another account linked a file of root's there, which it cannot
    // remove again) goes; the file keeps its other names.
    struct stat entry {};
    const bool found = ::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (adopt && attempt < 2 && found && S_ISREG(entry.st_mode) && entry.st_nlink > 1 &&
        RemoveNameAt(parent, name, entry)) {
      cleared = "a second name of a file of the account " + AccountText(entry.st_uid) +
                " stood at its name and was removed";
      continue;
    }
    reason = found ? "it is " + EntryKind(entry) + ", no folder; remove it and try again"
                   : std::string("it is a link or no folder");
    return ERROR_ACCESS_DENIED;
  }
  struct stat st {};
  uint32_t result = 0;
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    result = Win32ErrorFromErrno(errno);
  } else if (made) {
    result = HandToServer(fd, st, server);
    if (result != 0) reason = std::strerror(errno);
  } else {
    const Trust trust = Judge(st, server, reason);
    const bool ours = st.st_uid == ::geteuid() || (server.exists && st.st_uid == server.uid);
    if (trust == Trust::kOpen && adopt && ours) {
      // Made by an older build for the Local group: what is in it now
      // stays (every name the server gets is cleared first), but nobody
      // else adds to it from here on.
      result = HandToServer(fd, st, server);
      reason = result != 0 ? std::string(std::strerror(errno)) : std::string();
    } else if (trust != Trust::kTrusted) {
      result = ERROR_ACCESS_DENIED;
    } else if (adopt && st.st_uid == ::geteuid() && server.exists && st.st_uid != server.uid) {
      // The caller's own folder: the server must be able to write in it.
      result = HandToServer(fd, st, server);
      if (result != 0) reason = std::strerror(errno);
    }
  }
  if (result == 0) {
    fd_ = fd;
    reason = cleared;
  } else {
    ::close(fd);
  }
  if (made) {
    if (parent == AT_FDCWD)
      SyncFolder(HostParent(name));
    else
      SyncFolderAt(parent);
  }
  return result;
}

namespace {

// Sixteen random hex digits: a name no other account can foresee.
std::string RandomSuffix() {
  uint64_t bits = 0;
  for (size_t got = 0; got < sizeof bits;) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (errno != EINTR)
      break;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

bool MoveEntryAside(int folder, const std::string& name, std::string& aside) {
  for (int tries = 0; tries < 8; ++tries) {
    aside = name + ".planted-" + RandomSuffix();
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
      SyncFolderAt(folder);
      return true;
    }
    if (errno != EEXIST) break;
  }
  aside.clear();
  return false;
}

namespace {

// Removes the entry `name` in `folder` of the server's account and all it
// holds, through descriptors: a link in it is removed, never followed.
// Only the account's own entries go (and names of files that have another
// name elsewhere); anything else stops the removal, with `blocker` naming
// it. False with errno set.
bool RemoveAccountsEntryAt(int folder, const std::string& name, const std::string& shown, uid_t account,
                           int depth, std::string& blocker) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const bool accounts = st.st_uid == account || (!S_ISDIR(st.st_mode) && st.st_nlink > 1);
  if (!accounts || (S_ISDIR(st.st_mode) && depth >= 16)) {
    blocker = shown + (accounts ? " lies too deep" : " belongs to the account " + AccountText(st.st_uid));
    errno = EACCES;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_uid != account) {
    // Swapped for another folder in between.
    ::close(fd);
    blocker = shown + " changed while it was removed";
    errno = EACCES;
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool removed = true;
  while (const dirent* d = ::readdir(dir)) {
    const std::string child = d->d_name;
    if (child == "." || child == "..") continue;
    if (!RemoveAccountsEntryAt(fd, child, shown + "/" + child, account, depth + 1, blocker)) {
      removed = false;
      break;
    }
  }
  ::closedir(dir);
  return removed && (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// Root's files in its folder `fd` (traces) are its own alone: what an older
// build left to the group or others (a trace at 0770) loses that now, not
// only when root next opens each one. Through descriptors, never a link;
// another account's files and second names are left alone.
uint32_t CloseRootsFilesIn(int fd, std::string& reason, std::string* closed) {
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    return 0;  // not the caller's to read: nothing of its own to close
  }
  uint32_t result = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const int file = ::openat(listed, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) continue;
    struct stat st {};
    const mode_t kept = static_cast<mode_t>(S_IRUSR | S_IWUSR | S_IRGRP);
    if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 07777 & ~kept) != 0) {
      if (::fchmod(file, st.st_mode & kept) == 0) {
        if (closed != nullptr)
          *closed += (closed->empty() ? "" : ", ") + std::string(entry->d_name) + " from " +
                     OctalMode(st.st_mode) + " to " + OctalMode(st.st_mode & kept);
      } else if (result == 0) {
        result = Win32ErrorFromErrno(errno);
        reason = std::string(entry->d_name) + " cannot be closed to the group: " + std::strerror(errno);
      }
    }
    ::close(file);
  }
  ::closedir(dir);
  return result;
}

}  // namespace

uint32_t EnsureRootsFolderIn(const std::string& hostFolder, const std::string& name,
                             const SecurityDescriptor& descriptor, std::string& reason, std::string* cleared,
                             std::string* reset) {
  reason.clear();
  if (cleared != nullptr) cleared->clear();
  if (reset != nullptr) reset->clear();
  auto refuse = [&reason](std::string why) {
    reason = std::move(why);
    return ERROR_ACCESS_DENIED;
  };
  auto failed = [&reason](int error) {
    reason = std::strerror(error);
    return Win32ErrorFromErrno(error);
  };
  if (!IsEntryName(name)) return RefuseName(name, reason);
  // O_PATH: another account passes through the shared folder without
  // reading it, as it finds the catalogue.
  const int folder = ::open(hostFolder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return errno == ELOOP || errno == ENOTDIR ? refuse(hostFolder + " is a link or no folder") : failed(errno);
  const uid_t me = ::geteuid();
  const ServerAccount server = DatabaseServerAccount();
  const std::string shown = hostFolder + "/" + name;
  struct stat st {};
  uint32_t result = 0;
  if (::fstat(folder, &st) != 0) {
    result = failed(errno);
  } else if (me == 0 && server.exists && st.st_uid == server.uid) {
    // An older build gave the folder to the server's account.
    const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    result = opened < 0 ? Win32ErrorFromErrno(errno) : ShareFolderWithDatabaseServer(opened);
    if (opened >= 0) ::close(opened);
    if (result != 0) reason = "it cannot be taken back from the server's account";
    if (result == 0 && ::fstat(folder, &st) != 0) result = failed(errno);
  }
  if (result == 0 && st.st_uid != 0 && st.st_uid != me) {
    result = refuse(hostFolder + " belongs to the account " + AccountText(st.st_uid));
  } else if (result == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    result = refuse("others may replace what " + hostFolder + " holds (mode " + OctalMode(st.st_mode) + ")");
  }
  // Only root's own folder stands at the name. What the server's account
  // put there (a link, a file, a folder of its own) is removed, never
  // followed: the account gains no lasting say over root's folder. Another
  // account's entry is refused with the way out; a second plant in the
  // same moment gives up.
  const bool serversToClear = me == 0 && server.exists && server.uid != 0;
  int fd = -1;
  bool made = false;
  for (int attempt = 0; result == 0 && fd < 0 && attempt < 3; ++attempt) {
    made = ::mkdirat(folder, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      result = failed(errno);
      break;
    }
    fd = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat entry {};
    if (fd >= 0) {
      if (::fstat(fd, &entry) != 0) {
        result = failed(errno);
        break;
      }
      if (entry.st_uid == 0 || entry.st_uid == me) break;
      ::close(fd);
      fd = -1;
    } else {
      const int openError = errno;
      if (openError == ENOENT) continue;  // removed in between: made again
      // A link or a file fails as "no folder" (or a link as a link, on
      // some kernels).
      if (openError != ENOTDIR && openError != ELOOP) {
        result = failed(openError);
        break;
      }
      if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(entry.st_mode)) {
        ::unlinkat(folder, name.c_str(), 0);
        continue;
      }
      // A second name of a file (an account linked a file of root's here,
      // which it cannot remove again) goes; the file keeps its other names.
      if (S_ISREG(entry.st_mode) && entry.st_nlink > 1 && RemoveNameAt(folder, name, entry)) {
        if (cleared != nullptr)
          *cleared = "a second name " + shown + " of a file of the account " + AccountText(entry.st_uid) + " was removed";
        continue;
      }
      if (entry.st_uid == 0 || entry.st_uid == me) {
        result = refuse(shown + " is " + EntryKind(entry) + ", no folder; remove it (rm '" + shown +
                        "') and start again");
        break;
      }
    }
    // An entry of another account stands at the name.
    std::string blocker;
    if (!serversToClear || entry.st_uid != server.uid) {
      result = refuse(shown + " belongs to the account " + AccountText(entry.st_uid) +
                      ", not root; remove it (rm -r '" + shown + "') and start again");
      break;
    }
    const std::string what = std::string(S_ISDIR(entry.st_mode) ? "the folder " : "the entry ") + shown +
                             " of the server's account " + AccountText(server.uid);
    if (RemoveAccountsEntryAt(folder, name, shown, server.uid, 0, blocker)) {
      if (cleared != nullptr) *cleared = what + " was removed";
      continue;
    }
    // What cannot be removed (too deep, or holding another account's
    // entry) is moved aside under a name of its own: it blocks root no
    // longer. The name is one the account cannot guess and take first.
    std::string aside;
    if (!MoveEntryAside(folder, name, aside)) {
      result = refuse(what + " cannot be removed: " +
                      (blocker.empty() ? std::string(std::strerror(errno)) : blocker) + "; remove it (rm -r '" +
                      shown + "') and start again");
      break;
    }
    if (cleared != nullptr) *cleared = what + " was moved to " + hostFolder + "/" + aside + " (" + blocker + ")";
  }
  if (result == 0 && fd < 0) result = refuse("an entry keeps being planted at " + shown);
  if (result == 0) {
    if (::fstat(fd, &st) != 0) {
      result = failed(errno);
    } else if (made || (st.st_mode & S_IRWXO) != 0) {
      // Secured when made here, as any folder the program makes, and again
      // when an older build left it open to others: from the owner's bits
      // alone, so that it ends as a new one does.
      const int opened = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (opened < 0) {
        result = failed(errno);
      } else {
        if (!made && ::fchmod(opened, st.st_mode & S_IRWXU) != 0) result = failed(errno);
        // Only the folder: root's files in it (its traces) stay root's
        // alone, whatever the folder hands on to what is made later.
        if (result == 0) result = ApplyFileSecurityTo(opened, shown, descriptor, false);
        struct stat now {};
        if (result == 0 && !made && reset != nullptr && ::fstat(opened, &now) == 0 &&
            (now.st_mode & 07777) != (st.st_mode & 07777))
          *reset = "its mode from " + OctalMode(st.st_mode) + " to " + OctalMode(now.st_mode);
        ::close(opened);
      }
      if (result != 0 && reason.empty()) reason = "its access list cannot be set";
    }
  }
  std::string closed;
  if (result == 0) result = CloseRootsFilesIn(fd, reason, &closed);
  if (reset != nullptr && !closed.empty())
    *reset += (reset->empty() ? "" : "; ") + std::string("its files ") + closed;
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return result;
}

namespace {

// The folder that holds a record, as OpenParentOf reaches it (below the
// state root from the root's descriptor, never following a link), and the
// record's name there; closed when done. The last error is set when it
// cannot be reached.
struct RecordFolder {
  int fd = -1;
  std::string name;
  explicit RecordFolder(const std::string& hostPath) {
    std::string reason;
    uint32_t error = 0;
    fd = OpenParentOf(hostPath, name, reason, error);
    if (!Reached()) SetLastError(error);
  }
  ~RecordFolder() {
    if (fd >= 0) ::close(fd);
  }
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;
  bool Reached() const { return fd >= 0 || fd == AT_FDCWD; }
  void Sync() const {
    if (fd == AT_FDCWD)
      SyncFolder(HostParent(name));
    else
      SyncFolderAt(fd);
  }
};

// The name a record's next content is written under before it takes the
// record's name: a crash at any point leaves the record as it was, or as
// it is meant to be, never cut short.
std::string PendingRecordName(const std::string& name) { return name + ".new"; }

bool ClearRecordNameIn(const RecordFolder& folder, const std::string& name, std::string& entry) {
  entry.clear();
  struct stat st {};
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    entry = "an entry that cannot be read (error " + std::to_string(errno) + ")";
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) return true;
  // An empty folder goes like any other entry; one with content is not
  // searched through (its inner names are another account's to change).
  if (RemoveNameAt(folder.fd, name, st)) return true;
  entry = EntryKind(st);
  return false;
}

}  // namespace

int OpenRecordFile(const std::string& hostPath, bool create) {
  const RecordFolder folder(hostPath);
  if (!folder.Reached()) return -1;
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::openat(folder.fd, folder.name.c_str(), flags, 0600);
  if (fd < 0) {
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  const int fileFlags = ::fcntl(fd, F_GETFL);
  if (fileFlags >= 0) ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK);
  return fd;
}

bool IsRootsRecordFile(const std::string& hostPath) {
  const RecordFolder folder(hostPath);
  struct stat st {};
  return folder.Reached() && ::fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

bool ClearRecordName(const std::string& hostPath, std::string& entry) {
  const RecordFolder folder(hostPath);
  if (!folder.Reached()) {
    entry = "an entry whose folder cannot be reached (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return ClearRecordNameIn(folder, folder.name, entry);
}

bool LockRecordFile(int fd) { return LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0); }

void CloseRecordFile(int fd) {
  if (fd >= 0) ::close(fd);
}

bool WriteRecordFile(int& fd, const std::string& hostPath, const std::string& text) {
  const RecordFolder folder(hostPath);
  if (!folder.Reached()) return false;
  const std::string pending = PendingRecordName(folder.name);
  std::string entry;
  if (!ClearRecordNameIn(folder, pending, entry)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (::unlinkat(folder.fd, pending.c_str(), 0) != 0 && errno != ENOENT) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  const int next = ::openat(folder.fd, pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (next < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  // The lock comes with the new content: whoever opens the record after the
  // rename finds it held, as before.
  const bool written = LockRecordFile(next) && WriteAll(next, text) && ::fsync(next) == 0 &&
                       ::renameat(folder.fd, pending.c_str(), folder.fd, folder.name.c_str()) == 0;
  if (!written) {
    SetLastError(Win32ErrorFromErrno(errno));
    ::close(next);
    ::unlinkat(folder.fd, pending.c_str(), 0);
    return false;
  }
  folder.Sync();
  CloseRecordFile(fd);
  fd = next;
  return true;
}

bool IsReplacedRecordFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

std::string ReadRecordFile(int fd) {
  std::string text(4096, '\0');
  ssize_t n = 0;
  do n = ::pread(fd, text.data(), text.size(), 0);
  while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool RemoveRecordFile(const std::string& hostPath) {
  const RecordFolder folder(hostPath);
  if (!folder.Reached()) return false;
  ::unlinkat(folder.fd, PendingRecordName(folder.name).c_str(), 0);
  if (::unlinkat(folder.fd, folder.name.c_str(), 0) != 0 && errno != ENOENT) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  folder.Sync();
  return true;
}

void SyncFolder(const std::string& hostFolder) {
  const int fd = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void SyncFolderAt(int folder) {
  // An O_PATH descriptor cannot be synced: the folder is opened for reading
  // through it.
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace platform
