#include "platform/StateRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/Processes.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

std::string RootFromVariable(const char* root) {
  if (root != nullptr && *root != '\0') {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }
  return "/var/lib/telu";
}

}  // namespace

std::string StateRoot() { return RootFromVariable(std::getenv("TELU_ROOT")); }

std::optional<std::string> StateRootOfProcess(uint32_t pid, ProcReader& reader, std::chrono::milliseconds wait) {
  const std::optional<std::string> all = reader.Read("/proc/" + std::to_string(pid) + "/environ", wait);
  // A process whose environment is empty is either a kernel thread or one
  // that is not ours to read (a zombie reads empty too): no answer.
  if (!all || all->empty()) return std::nullopt;
  std::string root;
  bool found = false;
  for (size_t at = 0; at < all->size();) {
    size_t end = all->find('\0', at);
    if (end == std::string::npos) end = all->size();
    if (all->compare(at, 10, "TELU_ROOT=") == 0) {
      root = all->substr(at + 10, end - at - 10);
      found = true;
    }
    at = end + 1;
  }
  return RootFromVariable(found ? root.c_str() : nullptr);
}

bool SameStateRoot(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  if (ea || eb) return RootFromVariable(a.c_str()) == RootFromVariable(b.c_str());
  return ca == cb;
}

std::string StatePath(const std::string& relative) {
  std::string root = StateRoot();
  if (relative.empty()) return root;
  if (root == "/") return "/" + relative;
  return root + "/" + relative;
}

CWideString FullDiskSaidFirst(const CWideString& what) {
  const std::string root = StateRoot();
  const std::string full = "the disk holding " + root + " is full";
  CWideString windows;
  if (what.Find(u"the disk is full") >= 0 || what.Find(static_cast<const char16_t*>(CWideString::FromUtf8(full))) >= 0 ||
      HostToWindowsPath(root, windows) != 0 || !IsVolumeFull(windows))
    return what;
  return what.IsEmpty() ? CWideString::FromUtf8(full) : CWideString::FromUtf8(full + ": ") + what;
}

std::string StartFailureText(uint32_t error) {
  return FullDiskSaidFirst(CWideString::FromUtf8("error " + std::to_string(error))).ToUtf8();
}

namespace {

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether a name of `path` is "." or "..".
bool HoldsDots(const std::string& path) {
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view name = std::string_view(path).substr(at, slash - at);
    if (name == "." || name == "..") return true;
    at = slash + 1;
  }
  return false;
}

// Why one entry met on the way to a path is not to be trusted: owned by
// another account than root, the caller and `also`, or (unless a link)
// written by its group or others; a folder may be, with the sticky bit.
std::optional<std::string> UntrustedEntry(const std::string& path, const struct stat& st, uid_t also) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != also) {
    return path + (S_ISLNK(st.st_mode) ? " is a link of the account " : " belongs to the account ") +
           AccountText(st.st_uid) + ", not root";
  }
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  const bool folder = S_ISDIR(st.st_mode);
  if (folder && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  return path + " is writable by " +
         ((st.st_mode & S_IWOTH) != 0 ? std::string("every account") : "the group gid " + std::to_string(st.st_gid)) +
         (folder ? " without the sticky bit" : "") + " (mode " + OctalMode(st.st_mode) + ")";
}

// Follows the absolute `path` from "/" one name at a time, as the kernel
// resolves it, and judges every folder a name is looked up in, every link
// met (whose owner could point it elsewhere at any time) and where it leads:
// `resolved` and `st` get that. Nothing when all are sound, else why not.
// `error` gets the errno of a part that cannot be read (then nothing is
// judged further).
std::optional<std::string> UntrustedWay(const std::string& path, uid_t also, std::string& resolved, struct stat& st,
                                        int& error) {
  error = 0;
  auto broken = [&error](int why) {
    error = why;
    return std::optional<std::string>();
  };
  std::vector<std::string> pending;  // the names still to walk, the next one last
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
      size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      if (slash > at) names.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  push(path);
  std::string at = "/";
  std::string judged;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = HostParent(at);  // a folder already judged on the way down
      continue;
    }
    if (judged != at) {
      if (::lstat(at.c_str(), &st) != 0) return broken(errno);
      if (std::optional<std::string> why = UntrustedEntry(at, st, also)) return why;
      judged = at;
    }
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return broken(errno);
    if (S_ISLNK(st.st_mode)) {
      if (std::optional<std::string> why = UntrustedEntry(next, st, also)) return why;
      // /proc/self, /proc/<pid>/cwd and the like lead every process that
      // reads them to a folder of its own: the service, the boot program and
      // the tools would each find a different state under one name.
      struct statfs fs {};
      if (::statfs(at.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
        return next + " is a link of the kernel's process view, which names another folder in every process; name "
                      "the folder by its own path";
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
      if (length < 0) return broken(errno);
      if (++links > 40) return broken(ELOOP);
      target.resize(static_cast<size_t>(length));
      if (!target.empty() && target[0] == '/') at = "/";
      push(target);
      continue;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return broken(ENOTDIR);
    at = next;
  }
  resolved = at;
  if (::lstat(at.c_str(), &st) != 0) return broken(errno);
  return UntrustedEntry(at, st, also);
}

// The nearest part of `path` that exists: the path itself, else the
// closest folder above it. False with `why` set when one cannot be read.
bool NearestExisting(const std::string& path, std::string& at, std::string& why) {
  at = WithoutTrailingSlashes(path.empty() ? "." : path);
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    // A component that is a file reads as ENOTDIR: it is met further up.
    if ((errno != ENOENT && errno != ENOTDIR) || at == "/" || at == ".") {
      why = at + " cannot be read: " + std::strerror(errno);
      return false;
    }
    at = HostParent(at);
  }
  return true;
}

// Why the state root `path` is not to be trusted: the nearest folder of it
// that exists judged with the way to it. Nothing when all is sound; then
// `nearest` (when given) gets that folder as named and `resolved` the same
// folder with every link on the way resolved.
std::optional<std::string> UntrustedFolder(const std::string& path, std::string* nearest = nullptr,
                                           std::string* resolvedOut = nullptr) {
  std::string at, cannot;
  if (!NearestExisting(path, at, cannot)) return cannot;
  struct stat st {};
  std::string absolute = at;
  if (absolute[0] != '/') {
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return at + " cannot be resolved: " + std::strerror(errno);
    absolute = std::string(here) + "/" + absolute;
    std::free(here);
  }
  std::string resolved;
  int error = 0;
  std::optional<std::string> why = UntrustedWay(absolute, 0, resolved, st, error);
  if (error != 0) return at + " cannot be resolved: " + std::strerror(error);
  if (!why && !S_ISDIR(st.st_mode)) return resolved + " is not a folder";
  if (nearest != nullptr) *nearest = at;
  if (resolvedOut != nullptr) *resolvedOut = resolved;
  return why;
}

// Whether an account (uid, groups) may search the folder of `st`, by its mode
// bits as the kernel checks them: owner, else group, else others.
bool MaySearch(const struct stat& st, bool exists, uid_t uid, const std::vector<gid_t>& groups) {
  if (exists && st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (exists && std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// The nearest folder of `path` that exists, links resolved.
bool ResolveNearestFolder(const std::string& path, std::string& resolved, std::string& why) {
  std::string at;
  if (!NearestExisting(path, at, why)) return false;
  char* real = ::realpath(at.c_str(), nullptr);
  if (real == nullptr) {
    why = at + " cannot be resolved: " + std::strerror(errno);
    return false;
  }
  resolved = real;
  std::free(real);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = resolved + " is not a folder";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> StateRootRefusal(const std::string& root) {
  // A longer path than the kernel takes cannot even be looked at, nor can
  // any folder of the state below it: refused by its length alone, before
  // any of its folders is judged.
  std::string absolute = WithoutTrailingSlashes(root);
  if (absolute.empty() || absolute[0] != '/') {
    char* here = ::getcwd(nullptr, 0);
    if (here != nullptr) {
      absolute = WithoutTrailingSlashes(std::string(here) + "/" + absolute);
      std::free(here);
    }
  }
  if (absolute.size() >= PATH_MAX)
    return "state root " + root + " refused: it is " + std::to_string(absolute.size()) +
           " bytes long, and a path holds at most " + std::to_string(PATH_MAX - 1);
  std::string nearest, resolved;
  std::optional<std::string> why = UntrustedFolder(root, &nearest, &resolved);
  // "/" in any spelling ("///", "/.", "/tmp/..") would make the state's
  // folders the host's own.
  const bool isSlash = !root.empty() && root[0] == '/' &&
                       (std::filesystem::path(root).lexically_normal() == "/" ||
                        (!why && nearest == WithoutTrailingSlashes(root) && resolved == "/"));
  if (isSlash) why = "it is the file system's root /, not a folder of its own";
  // "x/.." names the folder above a part that may not exist yet, and
  // whichever folder stands there then: a root is named by its own path.
  if (!isSlash && HoldsDots(root)) why = "it holds \".\" or \"..\"; name the folder by its own path";
  if (!why) return std::nullopt;
  return "state root " + root + " refused: " + *why;
}

std::optional<std::string> StateRootRefusal() { return StateRootRefusal(StateRoot()); }

std::optional<std::string> ProgramRefusal(const std::string& program, uid_t runsAs) {
  if (program.empty() || program[0] != '/') return std::nullopt;
  std::string resolved;
  struct stat st {};
  int error = 0;
  std::optional<std::string> why = UntrustedWay(program, runsAs, resolved, st, error);
  if (error == ENOENT || error == ENOTDIR) return std::nullopt;  // nothing there to run
  if (error != 0) why = program + " cannot be resolved: " + std::strerror(error);
  else if (!why && !S_ISREG(st.st_mode)) why = resolved + " is not a file";
  if (!why) return std::nullopt;
  return "program " + program + " refused: " + *why;
}

int OpenTrustedFile(const std::string& path, const std::string& what, std::string& refusal) {
  refusal.clear();
  struct stat st {};
  auto refuse = [&](const std::string& why) {
    struct stat own {};
    const std::string owner = ::lstat(path.c_str(), &own) == 0 ? " of the account " + AccountText(own.st_uid) : "";
    refusal = what + " " + path + owner + " refused: " + why;
    errno = EACCES;
    return -1;
  };
  if (path.empty() || path[0] != '/') return refuse("it is no absolute path");
  std::string resolved;
  int error = 0;
  if (std::optional<std::string> why = UntrustedWay(path, 0, resolved, st, error)) return refuse(*why);
  if (error == ENOENT || error == ENOTDIR) {
    errno = error;
    return -1;
  }
  if (error != 0) return refuse(path + " cannot be resolved: " + std::strerror(error));
  if (!S_ISREG(st.st_mode)) return refuse(resolved + " is not a file");
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return refuse(resolved + " cannot be opened: " + std::strerror(errno));
  }
  struct stat opened {};
  std::optional<std::string> why;
  if (::fstat(fd, &opened) != 0)
    why = resolved + " cannot be read: " + std::strerror(errno);
  else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode))
    why = resolved + " was replaced while it was judged";
  else
    why = UntrustedEntry(resolved, opened, 0);
  if (why) {
    ::close(fd);
    return refuse(*why);
  }
  return fd;
}

std::optional<std::string> ServerReachRefusal(const std::string& path, const std::string& what, bool itself) {
  std::string resolved, why;
  if (!ResolveNearestFolder(itself ? path : HostParent(WithoutTrailingSlashes(path)), resolved, why)) return std::nullopt;
  const ServerAccount account = DatabaseServerAccount();
  // An account not made yet belongs to no group: the others' bits count.
  const std::vector<gid_t> groups = account.exists ? AccountGroups(account.name, account.gid) : std::vector<gid_t>();
  // The topmost folder it cannot enter is the one to name.
  std::optional<std::string> blocked;
  struct stat blockedStat {};
  for (std::string folder = resolved;; folder = HostParent(folder)) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;  // the trust walk names it
    if (!MaySearch(st, account.exists, account.uid, groups)) {
      blocked = folder;
      blockedStat = st;
    }
    if (folder == "/") break;
  }
  if (!blocked) return std::nullopt;
  return what + " " + path + " refused: the database server's account " +
         (account.exists ? AccountText(account.uid) : account.name) + " cannot enter " +
         *blocked + " (mode " + OctalMode(blockedStat.st_mode) + ", of the account " + AccountText(blockedStat.st_uid) +
         "); choose a place outside it (e.g. the state root /var/lib/telu): folders this system did not make keep "
         "their modes";
}

namespace {

std::atomic<FolderCreationHook> g_folderCreationHook{nullptr};

// What stood at a name where a folder was to be, for a refusal line: "a
// link of the account nobody (65534)".
std::string EntryText(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "an entry that cannot be read";
  return EntryKind(st);
}

// A folder met on the way down, opened without following a link: for
// changing it where the caller may read it, else for passing through.
int OpenFolderAt(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The state root's refusal met in this process: once the walk refused the
// root (a plant at its name or on the way), nothing more is made or opened
// below it, whatever stands there later.
struct RootRefusal {
  std::mutex lock;
  std::string root;
  std::string line;
};
RootRefusal& Refused() {
  static RootRefusal refused;
  return refused;
}

bool RootRefusedBefore(const std::string& root) {
  RootRefusal& refused = Refused();
  std::lock_guard<std::mutex> guard(refused.lock);
  return !refused.line.empty() && refused.root == root;
}

// Each name of `rest` ("a/b/c") in order; false for ".." (a name that
// would climb back out) .
bool SplitNames(const std::string& rest, std::vector<std::string>& names) {
  for (size_t at = 0; at <= rest.size();) {
    size_t slash = rest.find('/', at);
    if (slash == std::string::npos) slash = rest.size();
    const std::string name = rest.substr(at, slash - at);
    if (name == "..") return false;
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  return true;
}

// Whether `folder` lies strictly below the state root `root` as written;
// `names` then gets the names below it.
bool BelowStateRoot(const std::string& folder, const std::string& root, std::vector<std::string>& names,
                    bool& climbs) {
  climbs = false;
  if (root == "/" || folder.size() <= root.size() || folder.compare(0, root.size(), root) != 0 ||
      folder[root.size()] != '/')
    return false;
  climbs = !SplitNames(folder.substr(root.size() + 1), names);
  return climbs || !names.empty();
}

using Refuse = std::function<uint32_t(const std::string& why, uint32_t error)>;

// The folders `names` below the folder `at` (a descriptor this takes over,
// shown as `shown`): each made, unless only opened (`create` false), from a
// descriptor of the one above (private until its mode is set through its
// own descriptor), then opened without following a link and judged by
// fstat: root's (or the caller's) and new, or root's and already sound.
// What another account puts at a missing name (a link, a folder of its own)
// is refused, never followed nor taken as made. `fd` gets the last folder,
// `st` its state; else 2 or 3 for a missing one not made, 5 (or 267 for a
// file at the name) through `refuse`.
uint32_t FoldersBelow(int at, std::string shown, const std::vector<std::string>& names, mode_t mode, bool create,
                      const Refuse& refuse, struct stat& st, int& fd) {
  fd = -1;
  auto failed = [&at](int error) {
    if (at >= 0) ::close(at);
    return Win32ErrorFromErrno(error);
  };
  if (::fstat(at, &st) != 0) return failed(errno);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const bool last = i + 1 == names.size();
    shown = (shown == "/" ? "" : shown) + "/" + name;
    bool made = false;
    if (create) {
      if (const FolderCreationHook hook = g_folderCreationHook.load()) hook(shown);
      made = ::mkdirat(at, name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return failed(errno);
    }
    const int next = OpenFolderAt(at, name);
    if (next < 0) {
      const int error = errno;
      if (error == ENOENT && !create) {
        ::close(at);
        return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
      }
      if (error != ELOOP && error != ENOTDIR) return failed(error);
      struct stat entry {};
      const bool link = ::fstatat(at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(entry.st_mode);
      const std::string what = EntryText(at, name);
      ::close(at);
      return refuse(shown + " is " + what + ", no folder; remove it and start again", link ? 5 : 267);
    }
    ::close(at);
    at = next;
    if (::fstat(at, &st) != 0) return failed(errno);
    // Made here, it is the caller's; found, it is root's (or the
    // caller's), and a folder on the way is written by no one else.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      ::close(at);
      return refuse(shown + " is a folder of the account " + AccountText(st.st_uid) +
                        ", not root; remove it and start again",
                    5);
    }
    if (!made && !last) {
      if (const std::optional<std::string> why = UntrustedEntry(shown, st, 0)) {
        ::close(at);
        return refuse(*why, 5);
      }
    }
    // mkdir honours the umask: the mode is set through the folder's own
    // descriptor.
    if (made && ::fchmod(at, last ? mode : 0755) == 0) st.st_mode = (st.st_mode & ~07777u) | (last ? mode : 0755);
  }
  fd = at;
  return 0;
}

// Makes the missing folders of `folder` (parents 0755, the last `mode`)
// after judging the way to it, all through descriptors: the way is walked
// from "/" as the judgement resolved it, never following a link, then the
// missing names are made as FoldersBelow makes them. `fd` gets the folder,
// `st` its state.
uint32_t FolderFromTop(const std::string& folder, mode_t mode, bool create, const Refuse& refuse, struct stat& st,
                       int& fd) {
  fd = -1;
  // Nothing is made below a folder that another account could swap.
  std::string nearest, resolved;
  if (const std::optional<std::string> why = UntrustedFolder(HostParent(folder), &nearest, &resolved))
    return refuse(*why, 5);
  std::vector<std::string> names;
  // The names below the nearest existing folder ("." stands for a relative
  // path's start).
  const bool under = folder.compare(0, nearest.size(), nearest) == 0 &&
                     (nearest == "/" || folder.size() == nearest.size() || folder[nearest.size()] == '/');
  if (!SplitNames(under ? folder.substr(nearest.size()) : folder, names))
    return refuse("\"..\" names no folder to make", 5);
  if (names.empty()) return refuse("it names no folder to make", 5);
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string shown = "/";
  // The folders judged above, again by what is opened: a swap since then
  // is seen.
  for (size_t from = 1; at >= 0 && from < resolved.size();) {
    size_t slash = resolved.find('/', from);
    if (slash == std::string::npos) slash = resolved.size();
    const std::string name = resolved.substr(from, slash - from);
    from = slash + 1;
    if (name.empty()) continue;
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      const std::string what = EntryText(at, name);
      ::close(at);
      return refuse(resolved.substr(0, slash) + " was replaced by " + what + " while it was judged", 5);
    }
    ::close(at);
    at = next;
    shown = resolved.substr(0, slash);
  }
  if (at < 0) return Win32ErrorFromErrno(errno);
  struct stat here {};
  if (::fstat(at, &here) != 0) {
    const int error = errno;
    ::close(at);
    return Win32ErrorFromErrno(error);
  }
  if (const std::optional<std::string> why = UntrustedEntry(shown, here, 0)) {
    ::close(at);
    return refuse(*why, 5);
  }
  return FoldersBelow(at, nearest, names, mode, create, refuse, st, fd);
}

// The state root `root` opened by the walk from "/" (made when missing and
// `create`), and judged as the root: a refusal is said once and kept, and
// from then on nothing below it is made or opened by this process.
uint32_t OpenStateRootFolder(const std::string& root, bool create, struct stat& st, int& fd) {
  fd = -1;
  if (RootRefusedBefore(root)) return ERROR_ACCESS_DENIED;
  const Refuse refuse = [&root](const std::string& why, uint32_t error) {
    const std::string line = root + " refused: " + why;
    {
      RootRefusal& refused = Refused();
      std::lock_guard<std::mutex> guard(refused.lock);
      refused.root = root;
      refused.line = "state root " + line;
    }
    ReportDiagnostic("state folder", line);
    return error;
  };
  if (!create) {
    // The moment between the judgement of the way and the root's open, as
    // for a folder about to be made.
    if (const FolderCreationHook hook = g_folderCreationHook.load()) hook(root);
    struct stat entry {};
    if (::lstat(root.c_str(), &entry) != 0 && errno == ENOENT) return ERROR_PATH_NOT_FOUND;
  }
  if (const uint32_t error = FolderFromTop(root, 0755, create, refuse, st, fd)) return error;
  // The root itself is judged as every folder above it is.
  if (const std::optional<std::string> why = UntrustedEntry(root, st, 0)) {
    ::close(fd);
    fd = -1;
    return refuse(*why, 5);
  }
  return 0;
}

// The folder `folderIn` as EnsurePrivateFolder and the others want it:
// below the state root, reached from the root's own descriptor only; any
// other folder from "/" (see FolderFromTop).
uint32_t CheckedFolder(const std::string& folderIn, mode_t mode, bool create, struct stat& st, int& fd) {
  fd = -1;
  const std::string folder = WithoutTrailingSlashes(folderIn);
  const Refuse refuse = [&folder](const std::string& why, uint32_t error) {
    ReportDiagnostic("state folder", folder + " refused: " + why);
    return error;
  };
  const std::string root = StateRoot();
  std::vector<std::string> names;
  bool climbs = false;
  if (BelowStateRoot(folder, root, names, climbs)) {
    if (climbs) return refuse("\"..\" names no folder to make", 5);
    struct stat rootStat {};
    int rootFd = -1;
    if (const uint32_t error = OpenStateRootFolder(root, create, rootStat, rootFd)) return error;
    return FoldersBelow(rootFd, root, names, mode, create, refuse, st, fd);
  }
  if (folder == root) return OpenStateRootFolder(root, create, st, fd);
  return FolderFromTop(folder, mode, create, refuse, st, fd);
}

}  // namespace

FolderCreationHook SetFolderCreationHook(FolderCreationHook hook) { return g_folderCreationHook.exchange(hook); }

uint32_t EnsurePrivateFolder(const std::string& folder, mode_t mode) {
  mode &= ~static_cast<mode_t>(S_IWOTH);
  struct stat st {};
  int fd = -1;
  if (uint32_t error = CheckedFolder(folder, mode, true, st, fd)) return error;
  uint32_t result = 0;
  if ((st.st_mode & 07777) != mode && st.st_uid == ::geteuid() && ::fchmod(fd, mode) != 0)
    result = Win32ErrorFromErrno(errno);
  ::close(fd);
  return result;
}

uint32_t EnsureGroupFolder(const std::string& folder) {
  const std::optional<gid_t> local = LocalGroupId();
  const mode_t mode = local ? 03770 : 01700;
  struct stat st {};
  int fd = -1;
  if (uint32_t error = CheckedFolder(folder, mode, true, st, fd)) return error;
  uint32_t result = 0;
  if (st.st_uid == ::geteuid()) {  // root's folder otherwise: root set it up
    // In a user namespace that does not map the group (EINVAL) the folder
    // stays as root set it up outside.
    if (local && st.st_gid != *local && ::fchown(fd, static_cast<uid_t>(-1), *local) != 0 && errno != EINVAL)
      result = Win32ErrorFromErrno(errno);
    // A chown takes the set-group-id bit: the mode is set after it.
    if (result == 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
      result = Win32ErrorFromErrno(errno);
  }
  ::close(fd);
  return result;
}

std::optional<std::string> RefusedStateRoot() {
  const std::string root = StateRoot();
  RootRefusal& refused = Refused();
  std::lock_guard<std::mutex> guard(refused.lock);
  if (refused.line.empty() || refused.root != root) return std::nullopt;
  return refused.line;
}

uint32_t OpenStateFolder(const std::string& folder, int& fd) {
  struct stat st {};
  return CheckedFolder(folder, 0, false, st, fd);
}

uint32_t MakeFolderInState(const std::string& hostFolder, mode_t mode) {
  const std::string folder = WithoutTrailingSlashes(hostFolder);
  const std::string name = folder.substr(folder.rfind('/') + 1);
  int parent = -1;
  if (const uint32_t error = OpenStateFolder(HostParent(folder), parent))
    return error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error;
  if (const FolderCreationHook hook = g_folderCreationHook.load()) hook(folder);
  // Only the umask would take others' write away: a root started with
  // umask 0 must not leave its folders open.
  // A folder the group may write keeps each member's entries its own.
  mode_t closed = mode & 07777 & ~static_cast<mode_t>(S_IWOTH);
  if (closed & S_IWGRP) closed |= S_ISVTX;
  const uint32_t result = ::mkdirat(parent, name.c_str(), closed) == 0 ? 0 : Win32ErrorFromErrno(errno);
  ::close(parent);
  return result;
}

bool IsStateFolder(const std::string& hostPath) {
  std::vector<std::string> names;
  bool climbs = false;
  const std::string path = WithoutTrailingSlashes(hostPath);
  return path == StateRoot() || BelowStateRoot(path, StateRoot(), names, climbs);
}

// "3775 root:telu" of a folder, its owner and group by name where known.
std::string ShapeText(const struct stat& st, bool defaultAcl) {
  std::string owner = UserNameOf(st.st_uid);
  if (owner.empty()) owner = std::to_string(st.st_uid);
  std::string grp = GroupNameOf(st.st_gid);
  if (grp.empty()) grp = std::to_string(st.st_gid);
  return OctalMode(st.st_mode) + " " + owner + ":" + grp + (defaultAcl ? " with a default ACL" : "");
}

namespace {

// The folders the platform makes under the state root, the owner, group and
// mode each gets when it is made (their makers: the registry, the service
// manager, the named events, the COM servers, the event log, the special
// folders), and whether the files directly in each are the platform's too
// (hives, run state, lock files, logs).
struct MadeFolder {
  const char* relative;
  bool files;
  mode_t mode;  // the Local group's (EnsureGroupFolder) when 0
  bool localGroup;
};
constexpr mode_t kGroupFolder = 0;
constexpr MadeFolder kMadeFolders[] = {
    {"registry", true, 0755, false},
    {"registry/users", true, kGroupFolder, true},
    {"run", false, 0755, false},
    {"run/services", true, 0755, false},
    {"run/events", true, kGroupFolder, true},
    {"run/com", true, 0755, false},
    {"log", false, 0755, false},
    {"log/eventlog", true, 0750, true},
    {"log/eventlog/accounts", false, kGroupFolder, true},
    {"ProgramData", false, 0755, false},
    {"Documents", false, 0755, false},
};

// Sets the folder behind `fd` (one of root's made folders, `relative` below
// the root) to the owner, group and mode a fresh root gives it, with no
// default ACL: what an older build gave it (its group, the Local group's
// write, the set-group-id bit, an ACL handing write on) goes. What changed
// is added to `changed`.
void ResetMadeFolder(int fd, const MadeFolder& made, uint32_t& first, std::vector<std::string>& changed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)) return;
  const std::optional<gid_t> local = made.localGroup ? LocalGroupId() : std::nullopt;
  const gid_t gid = local ? *local : ::getegid();
  const mode_t mode = made.mode != kGroupFolder ? made.mode : local ? 03770 : 01700;
  const bool acl = ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) > 0;
  if (st.st_gid == gid && (st.st_mode & 07777) == mode && !acl) return;
  const std::string before = ShapeText(st, acl);
  uint32_t error = 0;
  if (acl && ::fremovexattr(fd, "system.posix_acl_default") != 0 && errno != ENODATA) error = Win32ErrorFromErrno(errno);
  // In a user namespace that does not map the group (EINVAL) the folder
  // keeps the group root gave it outside.
  if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0 && errno != EINVAL && error == 0)
    error = Win32ErrorFromErrno(errno);
  // A chown takes the set-group-id bit: the mode is set after it.
  if (::fchmod(fd, mode) != 0 && error == 0) error = Win32ErrorFromErrno(errno);
  if (error != 0 && first == 0) first = error;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return;
  changed.push_back(std::string(*made.relative != '\0' ? made.relative : "the state root") + " from " + before +
                    " to " + ShapeText(now, ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) > 0));
}

// The root as a fresh one is: root's, 0755, no default ACL.
constexpr MadeFolder kRootFolder = {"", false, 0755, false};

// Takes others' write away from a regular file the caller owns. Through a
// descriptor of `name` in `folderFd`, never following a link.
void CloseFile(int folderFd, const char* name, uint32_t& first) {
  const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // missing, a link, or a socket
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && S_ISREG(st.st_mode)) {
    const mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWOTH);
    if (mode != (st.st_mode & 07777) && ::fchmod(fd, mode) != 0 && first == 0) first = Win32ErrorFromErrno(errno);
  }
  ::close(fd);
}

}  // namespace

bool IsPlatformFolder(const std::string& hostPath) {
  const std::string root = StateRoot();
  const std::string path = WithoutTrailingSlashes(hostPath);
  if (path == root) return true;
  for (const MadeFolder& made : kMadeFolders)
    if (path == root + "/" + made.relative) return true;
  return false;
}

uint32_t SecureStateTree(const std::string& root, std::vector<std::string>* changed) {
  uint32_t first = 0;
  std::vector<std::string> said;
  // The root as the walk judged it, never a link put at its name since.
  int rootFd = -1;
  if (const uint32_t error = OpenStateFolder(root, rootFd)) return error;
  // A root an older build handed to the Local group, or gave a default ACL
  // (which every folder made in it takes on, the database server's
  // instance among them), is set as a fresh one is. A root set up
  // otherwise by hand (a group of its own, sticky) is the caller's choice.
  {
    struct stat st {};
    const std::optional<gid_t> local = LocalGroupId();
    if (::fstat(rootFd, &st) == 0 &&
        (::fgetxattr(rootFd, "system.posix_acl_default", nullptr, 0) > 0 || (local && st.st_gid == *local)))
      ResetMadeFolder(rootFd, kRootFolder, first, said);
  }
  for (const MadeFolder& made : kMadeFolders) {
    // Each step through a descriptor: a folder on the way swapped for a link
    // is never followed.
    int folderFd = ::dup(rootFd);
    std::string_view rest = made.relative;
    while (folderFd >= 0 && !rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      const int next = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(folderFd);
      folderFd = next;
    }
    if (folderFd < 0) continue;  // not made (yet)
    ResetMadeFolder(folderFd, made, first, said);
    if (made.files) {
      if (DIR* dir = ::fdopendir(::dup(folderFd))) {
        while (const dirent* entry = ::readdir(dir)) {
          if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
            // A folder found here is not the platform's: only files are.
            struct stat st {};
            if (::fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
              CloseFile(folderFd, entry->d_name, first);
          }
        }
        ::closedir(dir);
      }
    }
    ::close(folderFd);
  }
  ::close(rootFd);
  if (changed != nullptr) *changed = said;
  return first;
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

int UnixSocketIn(int fd, int folderFd, const std::string& fileName, bool bindIt) {
  // The name is looked up in the folder behind the descriptor (its entry in
  // /proc), never along the folder's path again; the address stays short
  // whatever the folder's path.
  const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + fileName;
  if (folderFd < 0 || !IsEntryName(fileName) || path.size() >= sizeof(sockaddr_un::sun_path)) {
    errno = folderFd < 0 ? EBADF : !IsEntryName(fileName) ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  int result = -1;
  do {
    result = bindIt ? ::bind(fd, raw, sizeof address) : ::connect(fd, raw, sizeof address);
  } while (result != 0 && errno == EINTR);
  return result;
}

int UnixSocketAt(int fd, const std::string& folder, const std::string& fileName, bool bindIt) {
  // Whose the folder is, a client judges by its server's credentials.
  const int folderFd = OpenPathNoLinks(folder, O_PATH | O_DIRECTORY);
  if (folderFd < 0) return -1;
  const int result = UnixSocketIn(fd, folderFd, fileName, bindIt);
  const int error = errno;
  ::close(folderFd);
  errno = error;
  return result;
}

void ShareSocketWithLocalGroup(int folderFd, const std::string& fileName) {
  const std::optional<gid_t> local = LocalGroupId();
  const bool shared =
      local && ::fchownat(folderFd, fileName.c_str(), static_cast<uid_t>(-1), *local, AT_SYMLINK_NOFOLLOW) == 0;
  ::fchmodat(folderFd, fileName.c_str(), shared ? 0660 : 0600, AT_SYMLINK_NOFOLLOW);
}

}  // namespace platform
