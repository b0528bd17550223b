#include "platform/PrivateCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

bool Fail(int error) {
  SetLastError(Win32ErrorFromErrno(error));
  return false;
}

constexpr char kCopySuffix[] = ".count";

bool Digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The maker named in a private copy's name: "<pid>-<start>" before ".<n>" and
// the suffix; false for any other name.
bool MakerOf(const std::string& name, uint32_t& pid, uint64_t& start) {
  const size_t suffix = sizeof(kCopySuffix) - 1;
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kCopySuffix) != 0) return false;
  const std::string stem = name.substr(0, name.size() - suffix);
  const size_t counter = stem.rfind('.');
  if (counter == std::string::npos || counter == 0 || !Digits(stem.substr(counter + 1))) return false;
  const size_t maker = stem.rfind('.', counter - 1);
  if (maker == std::string::npos || maker == 0) return false;
  const std::string text = stem.substr(maker + 1, counter - maker - 1);
  const size_t dash = text.find('-');
  if (dash == std::string::npos || !Digits(text.substr(0, dash)) || !Digits(text.substr(dash + 1))) return false;
  pid = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  start = std::strtoull(text.c_str() + dash + 1, nullptr, 10);
  return pid != 0;
}

}  // namespace

bool CopyToNewFile(const std::string& from, const std::string& to) {
  // Judged before it is opened for reading: a fifo, a socket or a device
  // another account put at the name is never opened (a fifo's open would
  // wait for a writer), only named by its type.
  const int found = ::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (found < 0) return Fail(errno);
  struct stat st {};
  if (::fstat(found, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(found);
    return Fail(EACCES);
  }
  // The very file judged, opened again through its descriptor.
  const int in = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int opened = errno;
  ::close(found);
  if (in < 0) return Fail(opened);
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

std::string PrivateCopyName(const std::string& of) {
  static std::atomic<uint32_t> made{0};
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  return of + "." + std::to_string(pid) + "-" + std::to_string(LiveProcessStartTime(pid)) + "." +
         std::to_string(++made) + kCopySuffix;
}

std::vector<std::string> RemoveOrphanedPrivateCopiesBeside(const std::string& file) {
  std::vector<std::string> removed;
  // The folder reached as the file itself would be: below the state root
  // from the root's descriptor, never through a link on the way.
  std::string ignored;
  const int dir = OpenFolderOfPath(file, ignored);
  if (dir < 0) return removed;
  const std::string folder = HostParent(file);
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (list == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dir);
    return removed;
  }
  while (const dirent* entry = ::readdir(list)) {
    const std::string name = entry->d_name;
    uint32_t pid = 0;
    uint64_t start = 0;
    if (!MakerOf(name, pid, start)) continue;
    // A maker still running (the same process, not a newcomer with its id)
    // may be reading its copy.
    if (MakerStillRuns(pid, start)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = folder + "/" + name;
    if (FindFileHolder(path)) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) removed.push_back(path);
  }
  ::closedir(list);
  ::close(dir);
  return removed;
}

}  // namespace platform
