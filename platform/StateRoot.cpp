#include "platform/StateRoot.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/Win32Error.h"

namespace platform {

std::string StateRoot() {
  const char* root = std::getenv("TELU_ROOT");
  if (root != nullptr && *root != '\0') {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }
  return "/var/lib/telu";
}

std::string StatePath(const std::string& relative) {
  std::string root = StateRoot();
  if (relative.empty()) return root;
  if (root == "/") return "/" + relative;
  return root + "/" + relative;
}

uint32_t EnsureSharedFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if ((st.st_mode & 01777) != 01777 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), 01777);
  return 0;
}

std::string EscapeFileName(std::string_view bytes, const char* hexDigits) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || (c == '.' && i > 0);
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 15];
    }
  }
  return out;
}

std::string ShortenFileName(std::string name, size_t limit, size_t head, std::string_view hashed,
                            const char* hexDigits) {
  if (name.size() <= limit) return name;
  uint64_t hash = 1469598103934665603ULL;
  for (char c : hashed) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string tail = "~";
  for (int shift = 60; shift >= 0; shift -= 4) tail += hexDigits[(hash >> shift) & 15];
  return name.substr(0, head) + tail;
}

int UnixSocketAt(int fd, const std::string& folder, const std::string& fileName, bool bindIt) {
  std::string path = folder + "/" + fileName;
  int folderFd = -1;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + fileName;
  }
  int result = -1;
  if (path.size() < sizeof(sockaddr_un::sun_path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    do {
      result = bindIt ? ::bind(fd, raw, sizeof address) : ::connect(fd, raw, sizeof address);
    } while (result != 0 && errno == EINTR);
  } else {
    errno = ENAMETOOLONG;
  }
  int error = errno;
  if (folderFd >= 0) ::close(folderFd);
  errno = error;
  return result;
}

}  // namespace platform
