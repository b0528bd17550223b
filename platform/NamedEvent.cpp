#include "platform/NamedEvent.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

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

// Moves what another account put at root's lock's name aside (never
// opening it); `said` tells what went where. False when it stays.
bool MoveLockPlantAside(int folder, const std::string& path, const std::string& name, const struct stat& st,
                        std::string& said) {
  std::string aside;
  if (!MoveEntryAside(folder, name, aside)) return false;
  said = EntryKind(st) + " stood at " + path + ", where root's own lock file belongs: it was moved to " +
         HostParent(path) + "/" + aside;
  return true;
}

// Opens (or makes, mode 0660) the lock file of a name in the event folder,
// which the Local group writes in: never through a link, only a plain file
// with one name (the creator truncates it), and never left writable by
// others. Its type is judged before it is opened, so that a fifo or a
// device never blocks. With `rootsOwn` (root's mutex) only root's own file
// is taken: what another account put at the name, or any entry that is no
// plain file with one name, is moved aside first and said in `movedAside`.
// -1 with errno set.
int OpenLockFile(const std::string& path, bool rootsOwn = false, std::string* movedAside = nullptr) {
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
      const bool plain = S_ISREG(st.st_mode) && st.st_nlink == 1;
      if (!plain || (rootsOwn && st.st_uid != 0)) {
        std::string said;
        const bool moved = rootsOwn && MoveLockPlantAside(folder, path, name, st, said);
        const int error = errno;
        ::close(folder);
        if (!moved) {
          errno = rootsOwn && error != 0 ? error : EACCES;
          if (errno == ENOENT) continue;  // gone in between: look again
          return -1;
        }
        if (movedAside != nullptr) *movedAside += (movedAside->empty() ? "" : "; ") + said;
        continue;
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (rootsOwn && st.st_uid != 0)) {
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
  // Root's processes share it with the group's: root takes it only as a
  // file of its own, which no other account can swap or hold open for
  // good without being named.
  const int fd = OpenLockFile(EventFolder() + "/" + FileNameFor(name), ::geteuid() == 0, movedAside);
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

int TakeRootsLockFile(const std::string& hostPath, std::chrono::milliseconds timeout, std::string& refusal,
                      std::string* cleared) {
  refusal.clear();
  int fd = OpenHostFileForWriting(hostPath, false, 0600, &refusal);
  if (fd < 0) {
    std::string entry;
    if (!ClearRecordName(hostPath, entry, cleared)) {
      refusal = entry + " stands at its name and cannot be moved aside";
      return -1;
    }
    fd = OpenHostFileForWriting(hostPath, false, 0600, &refusal);
  }
  if (fd < 0) {
    refusal = "it cannot be opened: " + refusal;
    return -1;
  }
  if (const uint32_t error = LockWithin(fd, F_WRLCK, 0, timeout)) {
    if (error == WAIT_TIMEOUT) {
      const std::string holders = LockHolders(fd, 0);
      char bound[32];
      std::snprintf(bound, sizeof bound, "%.1f s", static_cast<double>(timeout.count()) / 1000);
      refusal = "it is held by " + (holders.empty() ? std::string("a process that cannot be seen") : holders) +
                " for more than " + bound;
    } else {
      refusal = "locking it failed: error " + std::to_string(error);
    }
    ::close(fd);
    return -1;
  }
  return fd;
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

uint32_t NamedEvent::Create(const CWideString& name, std::chrono::milliseconds timeout) {
  Close();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  // Events are shared by root and the Local group, not by every account.
  if (uint32_t error = EnsureGroupFolder(EventFolder())) return error;
  const int fd = OpenLockFile(LockFilePath(name));
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (uint32_t error = LockWithin(fd, F_WRLCK, kCreateMutexByte, timeout)) {
    ::close(fd);
    return error;
  }
  // Inside the mutex nobody holds byte 0 exclusively, so failing to take it
  // exclusively means a live generation exists.
  bool first = LockFileByte(fd, F_OFD_SETLK, F_WRLCK, kHoldersByte);
  bool ok = true;
  if (first) {
    ok = ::ftruncate(fd, 0) == 0 && LockFileByte(fd, F_OFD_SETLK, F_WRLCK, kUnsignalledByte) &&
         LockFileByte(fd, F_OFD_SETLK, F_RDLCK, kHoldersByte);
  } else {
    ok = LockFileByte(fd, F_OFD_SETLK, F_RDLCK, kHoldersByte);
  }
  uint32_t error = ok ? 0 : Win32ErrorFromErrno(errno);
  LockFileByte(fd, F_OFD_SETLK, F_UNLCK, kCreateMutexByte);
  if (!ok) {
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

void NamedEvent::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  createdNew_ = false;
  holdsUnsignalled_ = false;
}

}  // namespace platform
