#include "platform/StateRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

}  // namespace platform
