#include "platform/LocalGroup.h"

#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Holders.h"
#include "platform/Security.h"

extern char** environ;

namespace platform {

std::string LocalGroupName() {
  const char* name = std::getenv("TELU_LOCAL_GROUP");
  if (name != nullptr && *name != '\0') return name;
  return "telu";
}

std::optional<gid_t> LocalGroupId() {
  const std::string name = LocalGroupName();
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  while (true) {
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

uint32_t EnsureLocalGroup() {
  if (LocalGroupId()) return 0;
  if (::geteuid() != 0) return 5;
  const std::string name = LocalGroupName();
  // groupadd takes the group file's own lock, so two registrations at once
  // make one group; the loser's "already exists" (9) is success.
  const char* candidates[] = {"/usr/sbin/groupadd", "/sbin/groupadd"};
  for (const char* tool : candidates) {
    if (::access(tool, X_OK) != 0) continue;
    char* argv[] = {const_cast<char*>(tool), const_cast<char*>("--system"), const_cast<char*>(name.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) break;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (LocalGroupId()) return 0;
    break;
  }
  return 1332;  // ERROR_NONE_MAPPED: the group could not be made
}

std::optional<PeerCredentials> PeerOf(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::string PeerText(const PeerCredentials& peer) {
  // Named as any process is, by the account its socket's credentials name.
  FileHolder process = ProcessHolder(static_cast<uint32_t>(peer.pid));
  process.uid = peer.uid;
  process.account = AccountText(peer.uid);
  return process.Text();
}

bool ProcessInGroup(pid_t pid, gid_t primaryGid, gid_t group) {
  if (primaryGid == group) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream groups(line.substr(7));
    gid_t g;
    while (groups >> g)
      if (g == group) return true;
  }
  return false;
}

bool PeerIsRootOrLocal(const PeerCredentials& peer) {
  if (peer.uid == 0) return true;
  std::optional<gid_t> local = LocalGroupId();
  return local && ProcessInGroup(peer.pid, peer.gid, *local);
}

}  // namespace platform
