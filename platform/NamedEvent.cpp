#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/FileSystem.h"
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

// Takes a lock another account may hold, polling until the deadline: a
// holder that never lets go makes the caller fail, never hang. 0, 258
// (WAIT_TIMEOUT), or the Win32 error of the lock call.
uint32_t LockWithin(int fd, short type, off_t byte, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (LockFileByte(fd, F_OFD_SETLK, type, byte)) return 0;
    if (errno != EAGAIN && errno != EACCES) return Win32ErrorFromErrno(errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left + std::chrono::milliseconds(1)));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

// Opens (or makes, mode 0660) the lock file of a name in the event folder,
// which the Local group writes in: never through a link, only a plain file
// with one name (the creator truncates it), and never left writable by
// others. -1 with errno set.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // From the folder's descriptor, reached from the state root's: a link on
    // the way is never followed.
    int fd = OpenPathNoLinks(path, O_RDWR | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      fd = OpenPathNoLinks(path, O_RDWR | O_CREAT | O_EXCL, 0660);
      if (fd < 0 && errno == EEXIST) continue;  // another process made it first
      if (fd >= 0) ::fchmod(fd, 0660);            // the umask may have taken group bits
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == EPERM) errno = EACCES;  // a planted link, a refused root
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    if ((st.st_mode & 0007) != 0 && (::geteuid() == 0 || st.st_uid == ::geteuid()))
      ::fchmod(fd, st.st_mode & 07770);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string NamedEvent::LockFilePath(const CWideString& name) {
  return EventFolder() + "/" + FileNameFor(name);
}

uint32_t NamedMutex::Acquire(const CWideString& name, std::chrono::milliseconds timeout) {
  Release();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  if (uint32_t error = EnsureGroupFolder(EventFolder())) return error;
  const int fd = OpenLockFile(EventFolder() + "/" + FileNameFor(name));
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (uint32_t error = LockWithin(fd, F_WRLCK, 0, timeout)) {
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
