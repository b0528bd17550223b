#include "platform/NamedEvent.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/CommandBound.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/ServerFolder.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {
namespace {

constexpr off_t kHoldersByte = 0;
constexpr off_t kUnsignalledByte = 1;
constexpr off_t kCreateMutexByte = 2;
// The signalled flag is file content, not a lock, so that holders other
// than the creator can signal too.
constexpr off_t kFlagOffset = 0;

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Object names are case-sensitive; everything outside a safe set is
// percent-encoded so that any name maps to exactly one file name.
std::string FileNameFor(const CWideString& name) {
  std::string utf8 = name.ToUtf8();
  if (StartsWithNoCase(utf8, "Global\\")) {
    utf8.erase(0, 7);
  } else if (StartsWithNoCase(utf8, "Local\\")) {
    utf8.erase(0, 6);
  }
  static const char kHex[] = "0123456789ABCDEF";
  // Too long for one file name: a readable head and a hash of all.
  return ShortenFileName(EscapeFileName(utf8, kHex), 200, 180, utf8, kHex);
}

std::string EventFolder() { return StatePath("run/events"); }

// Takes a lock another account may hold, waiting at most until the deadline: a
// holder that never lets go makes the caller fail, never hang. 0, 258
// (WAIT_TIMEOUT), or the Win32 error of the lock call.
uint32_t LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds timeout) {
  if (LockFileByteWithin(fd, type, byte, timeout)) return 0;
  return errno == ETIMEDOUT ? WAIT_TIMEOUT : Win32ErrorFromErrno(errno);
}

// Opens (or makes, mode 0660) the lock file of a name in the event folder,
// which the Local group writes in, for an account other than root (root
// takes its own as TakeRootsLockFile does): never through a link, only a plain file
// with one name (the creator truncates it), and never left writable by
// others. Its type is judged before it is opened, so that a fifo or a
// device never blocks. -1 with errno set.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // From the folder's descriptor, reached from the state root's: a link on
    // the way is never followed.
    std::string name;
    const int folder = OpenFolderOfPath(path, name);
    if (folder < 0) {
      if (errno == ELOOP || errno == EPERM) errno = EACCES;  // a planted link, a refused root
      return -1;
    }
    struct stat st {};
    int fd = -1;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(folder);
        errno = EACCES;
        return -1;
      }
      fd = ::openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } else if (errno == ENOENT) {
      fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd >= 0) ::fchmod(fd, 0660);  // the umask may have taken group bits
    }
    const int error = errno;
    ::close(folder);
    if (fd < 0) {
      if (error == ENOENT || error == EEXIST) continue;  // changed in between: look again
      errno = error == ELOOP ? EACCES : error;
      return -1;
    }
    // Swapped between the look and the open: looked at again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      continue;
    }
    if ((st.st_mode & 0007) != 0 && (::geteuid() == 0 || st.st_uid == ::geteuid()))
      ::fchmod(fd, st.st_mode & 07770);
    return fd;
  }
  errno = EACCES;
  return -1;
}

}  // namespace

std::string NamedEvent::LockFilePath(const CWideString& name) {
  return EventFolder() + "/" + FileNameFor(name);
}

uint32_t NamedMutex::Acquire(const CWideString& name, std::chrono::milliseconds timeout, std::string* movedAside,
                             std::string* holders) {
  Release();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  if (uint32_t error = EnsureGroupFolder(EventFolder())) return error;
  const std::string path = EventFolder() + "/" + FileNameFor(name);
  if (::geteuid() == 0) {
    // Root's processes share it with the group's: root takes it only as a
    // file of its own, as every lock of root's in a folder others write.
    std::string refusal;
    const int fd = TakeRootsLockFile(path, 0660, timeout, refusal, movedAside, holders);
    if (fd < 0) return GetLastError();
    fd_ = fd;
    return 0;
  }
  const int fd = OpenLockFile(path);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (uint32_t error = LockWithin(fd, F_WRLCK, 0, timeout)) {
    if (error == WAIT_TIMEOUT && holders != nullptr) *holders = LockHolders(fd, 0);
    ::close(fd);
    return error;
  }
  fd_ = fd;
  return 0;
}

void NamedMutex::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock
  fd_ = -1;
}

namespace {

int RootsLockRefused(std::string& refusal, uint32_t error, std::string why) {
  refusal = std::move(why);
  SetLastError(error);
  return -1;
}

std::chrono::milliseconds LeftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

// Root's takers judge what stands at a lock file's name and move it aside,
// and a holder removes the name and lets go, one at a time: under a lock
// no other account can take (a file of root's, mode 0600, in the state
// root's run folder, which only root writes). Held only for those few
// calls, never across a wait for a lock file itself. Its descriptor, or
// -1 with `refusal` and the last error set.
class TakersLock {
 public:
  TakersLock(std::chrono::steady_clock::time_point deadline, std::string& refusal) {
    const std::string path = StatePath("run/lockfiles.lock");
    fd_ = OpenPathNoLinks(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (fd_ < 0 && errno == ENOENT && EnsurePrivateFolder(StatePath("run")) == 0)
      fd_ = OpenPathNoLinks(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (fd_ < 0) {
      RootsLockRefused(refusal, Win32ErrorFromErrno(errno),
                       "the takers' lock " + path + " cannot be opened: " + std::strerror(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
      Drop();
      RootsLockRefused(refusal, ERROR_ACCESS_DENIED, "the takers' lock " + path + " is no file of root's alone");
      return;
    }
    const std::chrono::milliseconds left = LeftUntil(deadline);
    if (const uint32_t error = LockWithin(fd_, F_WRLCK, 0, left)) {
      const std::string held = error == WAIT_TIMEOUT ? LockHolders(fd_, 0) : std::string();
      Drop();
      RootsLockRefused(refusal, error,
                       error != WAIT_TIMEOUT ? "locking the takers' lock " + path + " failed: error " +
                                                   std::to_string(error)
                                             : "the takers' lock " + path + " is held by " +
                                                   (held.empty() ? std::string("a process that cannot be seen")
                                                                 : held) +
                                                   " for more than " + Seconds(left).ToUtf8());
    }
  }
  ~TakersLock() { Drop(); }
  TakersLock(const TakersLock&) = delete;
  TakersLock& operator=(const TakersLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

int TakeRootsLockFile(const std::string& hostPath, mode_t mode, std::chrono::milliseconds timeout,
                      std::string& refusal, std::string* movedAside, std::string* holders, off_t byte) {
  refusal.clear();
  if (holders != nullptr) holders->clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // What stands at the name is judged, moved aside and opened with no
    // other root taker between: another taker never moves aside a file
    // this one made and locks, nor makes one beside it.
    TakersLock takers(deadline, refusal);
    if (!takers.Held()) return -1;
    // From the folder's descriptor (below the state root reached from the
    // root's own): a link on the way is never followed.
    std::string name;
    std::string link;
    const int folder = OpenFolderOfPath(hostPath, name, &link);
    if (folder < 0) {
      const int error = errno;
      if (!link.empty()) return RootsLockRefused(refusal, ERROR_ACCESS_DENIED, "a link stands at " + link);
      if (error == EPERM) return RootsLockRefused(refusal, ERROR_ACCESS_DENIED, "its state root is refused");
      return RootsLockRefused(refusal, Win32ErrorFromErrno(error),
                              std::string("its folder cannot be reached: ") + std::strerror(error));
    }
    if (!IsEntryName(name)) {
      ::close(folder);
      return RootsLockRefused(refusal, ERROR_INVALID_NAME, "it names no entry of a folder");
    }
    // Root's own plain file is the lock whatever its number of names (a
    // member may give the group's file a second name; moving root's file
    // aside for that would let the next root process in beside its
    // holder). Anything else at the name is moved aside unopened: a fifo
    // or a device never blocks, a link is never followed.
    struct stat st {};
    int fd = -1;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        std::string aside;
        if (!MoveEntryAside(folder, name, aside)) {
          const int error = errno;
          ::close(folder);
          if (error == ENOENT) continue;  // gone in between: look again
          return RootsLockRefused(refusal, Win32ErrorFromErrno(error),
                                  EntryKind(st) + " stands at its name and cannot be moved aside: " +
                                      std::strerror(error));
        }
        ::close(folder);
        if (movedAside != nullptr)
          *movedAside += (movedAside->empty() ? "" : "; ") + EntryKind(st) + " stood at " + hostPath +
                         ", where root's own lock file belongs: it was moved to " + HostParent(hostPath) + "/" +
                         aside;
        continue;
      }
      fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else if (errno == ENOENT) {
      fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) ::fchmod(fd, mode);  // the umask may have taken bits
    }
    if (fd < 0) {
      const int error = errno;
      ::close(folder);
      if (error == ENOENT || error == EEXIST || error == ELOOP || error == ENXIO) continue;  // changed in between
      return RootsLockRefused(refusal, Win32ErrorFromErrno(error),
                              std::string("it cannot be opened: ") + std::strerror(error));
    }
    // Swapped between the look and the open: looked at again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
      ::close(fd);
      ::close(folder);
      continue;
    }
    // Open now, the file keeps a holder's removal of its name away until
    // this taker lets go (RemoveHeldLockFile): the takers' lock is not
    // needed for the wait.
    takers.Drop();
    // Never more open than the caller makes it (an older build's mode).
    if ((st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, st.st_mode & mode);
    if (const uint32_t error = LockWithin(fd, F_WRLCK, byte, LeftUntil(deadline))) {
      ::close(folder);
      if (error != WAIT_TIMEOUT) {
        ::close(fd);
        return RootsLockRefused(refusal, error, "locking it failed: error " + std::to_string(error));
      }
      const std::string held = LockHolders(fd, byte);
      ::close(fd);
      if (holders != nullptr) *holders = held;
      return RootsLockRefused(refusal, WAIT_TIMEOUT,
                              "it is held by " + (held.empty() ? std::string("a process that cannot be seen") : held) +
                                  " for more than " + Seconds(timeout).ToUtf8());
    }
    // The lock is granted on the file this process opened; the name must
    // still lead to it (its holder may have removed or moved it meanwhile,
    // and another process may lock a new file there): else taken again.
    struct stat named {};
    const bool same = ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == st.st_dev && named.st_ino == st.st_ino;
    ::close(folder);
    if (same) return fd;
    ::close(fd);
  }
  return RootsLockRefused(refusal, ERROR_ACCESS_DENIED, "its name keeps being replaced");
}

bool RemoveHeldLockFile(int fd, const std::string& hostPath) {
  // No taker judges the name, nor makes a new file there, between the
  // removal and the let-go.
  std::string refusal;
  TakersLock takers(std::chrono::steady_clock::now() + std::chrono::seconds(30), refusal);
  if (!takers.Held()) return false;
  std::string name;
  const int folder = OpenFolderOfPath(hostPath, name);
  if (folder < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  struct stat held {}, named {};
  bool removed = false;
  if (::fstat(fd, &held) != 0 || ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
  } else if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    SetLastError(ERROR_FILE_INVALID);  // no longer the lock held here
  } else if (FileHeldElsewhere(fd)) {
    SetLastError(ERROR_SHARING_VIOLATION);  // a waiter keeps it (and its folder)
  } else {
    removed = ::unlinkat(folder, name.c_str(), 0) == 0;
    if (removed) {
      SyncFolderAt(folder);
      LockFileByte(fd, F_OFD_SETLK, F_UNLCK, 0);
    } else {
      SetLastError(Win32ErrorFromErrno(errno));
    }
  }
  ::close(folder);
  return removed;
}

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      createdNew_(std::exchange(other.createdNew_, false)),
      holdsUnsignalled_(std::exchange(other.holdsUnsignalled_, false)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    createdNew_ = std::exchange(other.createdNew_, false);
    holdsUnsignalled_ = std::exchange(other.holdsUnsignalled_, false);
  }
  return *this;
}

uint32_t NamedEvent::Create(const CWideString& name, std::chrono::milliseconds timeout, std::string* refusal,
                            std::string* movedAside) {
  Close();
  if (refusal != nullptr) refusal->clear();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  // Events are shared by root and the Local group, not by every account.
  if (uint32_t error = EnsureGroupFolder(EventFolder())) return error;
  const std::string path = LockFilePath(name);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto heldPastTheBound = [&](int fd, off_t byte) {
    if (refusal == nullptr) return;
    const std::string held = LockHolders(fd, byte);
    *refusal = "it is held by " +
               (held.empty() ? std::string("a process that cannot be seen") : held) + " for more than " +
               Seconds(timeout).ToUtf8();
  };
  int fd = -1;
  if (::geteuid() == 0) {
    // Root's event is a file of its own, taken as its lock files are: a
    // member's entry at the name goes aside, a member's second name of it
    // changes nothing.
    std::string why;
    fd = TakeRootsLockFile(path, 0660, timeout, why, movedAside, nullptr, kCreateMutexByte);
    if (fd < 0) {
      if (refusal != nullptr) *refusal = why;
      return GetLastError();
    }
  } else {
    fd = OpenLockFile(path);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    if (uint32_t error = LockWithin(fd, F_WRLCK, kCreateMutexByte, timeout)) {
      if (error == WAIT_TIMEOUT) heldPastTheBound(fd, kCreateMutexByte);
      ::close(fd);
      return error;
    }
  }
  // Inside the mutex nobody holds byte 0 exclusively, so failing to take it
  // exclusively means a live generation exists; a process that keeps it
  // exclusively all the same is waited for as long as the bound lasts.
  bool first = LockFileByte(fd, F_OFD_SETLK, F_WRLCK, kHoldersByte);
  uint32_t error = 0;
  if (first) {
    if (::ftruncate(fd, 0) != 0 || !LockFileByte(fd, F_OFD_SETLK, F_WRLCK, kUnsignalledByte) ||
        !LockFileByte(fd, F_OFD_SETLK, F_RDLCK, kHoldersByte))
      error = Win32ErrorFromErrno(errno);
  } else {
    error = LockWithin(fd, F_RDLCK, kHoldersByte, LeftUntil(deadline));
    if (error == WAIT_TIMEOUT) heldPastTheBound(fd, kHoldersByte);
  }
  LockFileByte(fd, F_OFD_SETLK, F_UNLCK, kCreateMutexByte);
  if (error != 0) {
    ::close(fd);
    return error;
  }
  fd_ = fd;
  createdNew_ = first;
  holdsUnsignalled_ = first;
  return 0;
}

bool NamedEvent::Set() {
  if (fd_ < 0) return false;
  const char one = '1';
  bool written = ::pwrite(fd_, &one, 1, kFlagOffset) == 1;
  if (holdsUnsignalled_) {
    LockFileByte(fd_, F_OFD_SETLK, F_UNLCK, kUnsignalledByte);
    holdsUnsignalled_ = false;
    return true;
  }
  return written;
}

bool NamedEvent::IsSet() const {
  if (fd_ < 0) return false;
  char flag = 0;
  if (::pread(fd_, &flag, 1, kFlagOffset) == 1 && flag == '1') return true;
  if (holdsUnsignalled_) return false;
  return !FileByteLockedByOther(fd_, F_RDLCK, kUnsignalledByte);
}

bool NamedEvent::Wait(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (IsSet()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left + std::chrono::milliseconds(1)));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

std::string NamedEvent::UnsignalledHolders() const {
  return fd_ < 0 || holdsUnsignalled_ ? std::string() : LockHolders(fd_, kUnsignalledByte);
}

void NamedEvent::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  createdNew_ = false;
  holdsUnsignalled_ = false;
}

}  // namespace platform
