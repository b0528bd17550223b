#include "platform/PrivateCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Win32Error.h"

namespace platform {

namespace {

bool Fail(int error) {
  SetLastError(Win32ErrorFromErrno(error));
  return false;
}

}  // namespace

bool CopyToNewFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(EACCES);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return Fail(error);
  }
  int error = 0;
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Shorter than it was: a file still being cut is no copy.
      error = n < 0 ? errno : EIO;
      break;
    }
    left -= n;
  }
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0) return true;
  ::unlink(to.c_str());
  return Fail(error);
}

bool RemoveHostFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

}  // namespace platform
