#include "platform/StateRoot.h"

#include <cstdlib>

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

}  // namespace platform
