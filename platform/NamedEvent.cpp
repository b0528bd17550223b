#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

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

bool Lock(int fd, int command, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether some other open file description holds a write lock on `byte`.
bool WriteLocked(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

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

}  // namespace

std::string NamedEvent::LockFilePath(const CWideString& name) {
  return EventFolder() + "/" + FileNameFor(name);
}

uint32_t NamedMutex::Acquire(const CWideString& name) {
  Release();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  if (uint32_t error = EnsureSharedFolder(EventFolder())) return error;
  const std::string path = EventFolder() + "/" + FileNameFor(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0666 && st.st_uid == ::geteuid()) ::fchmod(fd, 0666);
  if (!Lock(fd, F_OFD_SETLKW, F_WRLCK, 0)) {
    const int error = errno;
    ::close(fd);
    return Win32ErrorFromErrno(error);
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

uint32_t NamedEvent::Create(const CWideString& name) {
  Close();
  if (name.GetLength() == 0) return ERROR_INVALID_NAME;
  // Events are shared by every user of the machine.
  if (uint32_t error = EnsureSharedFolder(EventFolder())) return error;
  std::string path = LockFilePath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0666 && st.st_uid == ::geteuid()) {
    ::fchmod(fd, 0666);
  }
  if (!Lock(fd, F_OFD_SETLKW, F_WRLCK, kCreateMutexByte)) {
    uint32_t error = Win32ErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  // Inside the mutex nobody holds byte 0 exclusively, so failing to take it
  // exclusively means a live generation exists.
  bool first = Lock(fd, F_OFD_SETLK, F_WRLCK, kHoldersByte);
  bool ok = true;
  if (first) {
    ok = ::ftruncate(fd, 0) == 0 && Lock(fd, F_OFD_SETLK, F_WRLCK, kUnsignalledByte) &&
         Lock(fd, F_OFD_SETLK, F_RDLCK, kHoldersByte);
  } else {
    ok = Lock(fd, F_OFD_SETLK, F_RDLCK, kHoldersByte);
  }
  uint32_t error = ok ? 0 : Win32ErrorFromErrno(errno);
  Lock(fd, F_OFD_SETLK, F_UNLCK, kCreateMutexByte);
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
    Lock(fd_, F_OFD_SETLK, F_UNLCK, kUnsignalledByte);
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
  return !WriteLocked(fd_, kUnsignalledByte);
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
