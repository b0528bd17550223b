#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "foundation/CodePage.h"
#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/FolderWatch.h"
#include "platform/LocalGroup.h"
#include "platform/RegistryHive.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

using reghive::DwordBytes;
using reghive::DwordFromBytes;
using reghive::Fold;
using reghive::Hive;
using reghive::Node;
using reghive::Utf16Bytes;
using reghive::Utf16FromBytes;
using reghive::Value;

// ---------------------------------------------------------------- ChangeEvent

struct ChangeEvent::Impl {
  int fd = -1;
  Impl() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

ChangeEvent::ChangeEvent() : impl_(std::make_shared<Impl>()) {}

void ChangeEvent::Set() {
  uint64_t one = 1;
  ssize_t ignored = ::write(impl_->fd, &one, sizeof one);
  (void)ignored;
}

void ChangeEvent::Reset() {
  uint64_t value;
  while (::read(impl_->fd, &value, sizeof value) > 0) {
  }
}

bool ChangeEvent::IsSet() const { return Wait(std::chrono::milliseconds(0)); }

bool ChangeEvent::Wait(std::chrono::milliseconds timeout) const { return WaitAny({this}, timeout) == 0; }

int ChangeEvent::Fd() const { return impl_->fd; }

int ChangeEvent::WaitAny(const std::vector<const ChangeEvent*>& events, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const ChangeEvent* e : events) fds.push_back({e->impl_->fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX)));
    }
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) return static_cast<int>(i);
    }
    if (n < 0 && errno != EINTR) return -1;
    if (n == 0) return -1;
  }
}

// ---------------------------------------------------------------- hive files

namespace {

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  // Inode numbers are reused and times are coarse, so two quick writes can
  // look alike by the file's data alone; the generation in the file tells.
  uint64_t generation = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const struct stat& st, uint64_t generation) {
  return Stamp{true, st.st_dev, st.st_ino, st.st_size,
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, generation};
}

// The "; generation N" line near the start of a hive file; 0 without one.
uint64_t ReadGeneration(int fd) {
  char buf[160];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view head(buf, static_cast<size_t>(n));
  constexpr std::string_view key = "\n; generation ";
  size_t at = head.find(key);
  if (at == std::string_view::npos) return 0;
  uint64_t g = 0;
  for (size_t i = at + key.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) g = g * 10 + (head[i] - '0');
  return g;
}

std::string RegistryDir();
std::string UsersDir();

// Makes the folder of a hive: registry/ only root writes (0755); users/
// belongs to root and the Local group (sticky, so each keeps its own hive).
uint32_t EnsureHiveFolder(const std::string& dir);

// Whether a hive file may be trusted: a plain file, and in users/ one of
// root, the caller or the account it is named after (the folder is shared
// with the Local group, so anyone of the group could plant a file there).
bool TrustedHiveFile(const std::string& path, const struct stat& st);

// Waits for the hive's lock at most this long: another process of the Local
// group may hold the lock of a hive in users/ for good.
constexpr auto kHiveLockWait = std::chrono::seconds(10);
constexpr auto kHiveLockPoll = std::chrono::milliseconds(5);
// A process waiting for the lock holds a read lock on this byte of the lock
// file (an OFD lock, apart from the flock on the whole file).
constexpr off_t kWaitingByte = 0;

// Takes the hive's lock file `fd` (flock): 0, WAIT_TIMEOUT or the error. The
// lock is taken without blocking, so that the wait has its bound; a waiter
// marks itself (kWaitingByte), and a writer that finds one lets it go first.
// Otherwise a process that writes in a loop takes the lock again at once,
// every time, and the other one's wait ends in its time-out.
uint32_t LockHive(int fd) {
  if (FileByteLockedByOther(fd, F_WRLCK, kWaitingByte)) std::this_thread::sleep_for(kHiveLockPoll * 4);
  const auto deadline = std::chrono::steady_clock::now() + kHiveLockWait;
  bool marked = false;
  uint32_t result = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) {
      result = Win32ErrorFromErrno(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    if (!marked) marked = LockFileByte(fd, F_OFD_SETLK, F_RDLCK, kWaitingByte);
    std::this_thread::sleep_for(kHiveLockPoll);
  }
  if (marked) LockFileByte(fd, F_OFD_SETLK, F_UNLCK, kWaitingByte);
  return result;
}

std::string DirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A hive's file or folder as the kernel judges it for the caller: from the
// descriptor of its folder that the one walk reached, never through a link
// on the way or at its name. One whose folder the walk refuses counts as
// there and not writable.
struct EntryAccess {
  bool exists = false;
  bool writable = false;
};
EntryAccess AccessOf(const std::string& hostPath) {
  EntryAccess access;
  std::string name;
  const int folder = OpenFolderOfPath(hostPath, name);
  if (folder < 0) {
    access.exists = errno != ENOENT && errno != ENOTDIR;
    return access;
  }
  struct stat st {};
  access.exists = IsEntryName(name) && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  access.writable = access.exists && ::faccessat(folder, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(folder);
  return access;
}

bool ReadWholeFile(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// One hive file as this process knows it. The mutex serialises this process's
// writers (the flock serialises processes) and guards the cache.
struct HiveFile {
  std::string path;
  std::u16string rootName;
  std::mutex mutex;
  std::shared_ptr<const Hive> cached;
  Stamp stamp;
  std::string reportedError;  // the last damage reported, so it is said once
  int lockFd = -1;
};

class HiveStore {
 public:
  static HiveStore& Instance() {
    static HiveStore* store = new HiveStore;  // never destroyed: used by the watcher thread at exit
    return *store;
  }

  HiveFile& Get(const std::string& path, const std::u16string& rootName) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = files_[path];
    if (!slot) {
      slot = std::make_unique<HiveFile>();
      slot->path = path;
      slot->rootName = rootName;
    }
    return *slot;
  }

  // The hive as it is on disk now; a missing file is an empty hive.
  uint32_t Load(HiveFile& hf, std::shared_ptr<const Hive>& out) {
    std::lock_guard<std::mutex> lock(hf.mutex);
    return LoadLocked(hf, out, nullptr, false);
  }

  // Runs change on a fresh copy of the hive under the hive's lock and, when
  // it reports a change, replaces the file.
  template <typename Fn>
  uint32_t Modify(HiveFile& hf, Fn&& change) {
    std::lock_guard<std::mutex> lock(hf.mutex);
    const std::string dir = DirOf(hf.path);
    if (uint32_t error = EnsureHiveFolder(dir)) return error;
    if (!AccessOf(dir).writable) return ERROR_ACCESS_DENIED;
    if (const EntryAccess file = AccessOf(hf.path); file.exists && !file.writable) return ERROR_ACCESS_DENIED;
    if (hf.lockFd < 0) {
      // Only the writer opens the lock (0600): an account that could open
      // it could hold it and stop every change of the hive.
      const std::string lockPath = hf.path + ".lock";
      // Every file of a hive is opened from its folder's descriptor, reached
      // from the state root's: a link on the way is never followed.
      hf.lockFd = OpenPathNoLinks(lockPath, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
      if (hf.lockFd < 0) hf.lockFd = OpenPathNoLinks(lockPath, O_RDONLY | O_NONBLOCK);
      if (hf.lockFd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
      struct stat st {};
      if (::fstat(hf.lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(hf.lockFd);
        hf.lockFd = -1;
        return ERROR_ACCESS_DENIED;
      }
      if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(hf.lockFd, 0600);
    }
    if (uint32_t error = LockHive(hf.lockFd)) return error;
    struct Unlock {
      int fd;
      ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{hf.lockFd};

    std::unique_ptr<Hive> fresh;
    // Under the lock the file is always read: a writer must start from
    // exactly what is on disk.
    uint32_t err = LoadLocked(hf, hf.cached, &fresh, true);
    if (err != 0) return err;
    bool changed = false;
    err = change(*fresh, changed);
    if (err != 0 || !changed) return err;
    fresh->generation += 1;
    return Store(hf, std::move(fresh));
  }

 private:
  // Reads the file unless the cache is current (or force is set). With fresh
  // set, also hands out a private, changeable copy.
  uint32_t LoadLocked(HiveFile& hf, std::shared_ptr<const Hive>& out, std::unique_ptr<Hive>* fresh, bool force) {
    int fd = OpenPathNoLinks(hf.path, O_RDONLY | O_NONBLOCK);
    Stamp now;
    if (fd < 0) {
      if (errno == ELOOP || errno == EPERM) return ERROR_ACCESS_DENIED;
      if (errno == EACCES && DirOf(hf.path) == RegistryDir()) {
        // The machine's settings hold the stored database passwords: an
        // account outside the Local group is told why it cannot read them.
        const std::string message = hf.path + ": readable by root and the group \"" + LocalGroupName() +
                                    "\" only; this account is not a member";
        if (message != hf.reportedError) {
          ReportDiagnostic("registry", message);
          hf.reportedError = message;
        }
        return ERROR_ACCESS_DENIED;
      }
      if (errno != ENOENT) return Win32ErrorFromErrno(errno);
    } else {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Win32ErrorFromErrno(e);
      }
      if (!TrustedHiveFile(hf.path, st)) {
        ::close(fd);
        const std::string message = hf.path + ": not a plain file of its owner; left unread";
        if (message != hf.reportedError) {
          ReportDiagnostic("registry", message);
          hf.reportedError = message;
        }
        return ERROR_ACCESS_DENIED;
      }
      now = StampOf(st, ReadGeneration(fd));
    }
    if (force || !hf.cached || !(now == hf.stamp)) {
      auto hive = std::make_shared<Hive>();
      if (fd >= 0) {
        std::string text;
        if (!ReadWholeFile(fd, text)) {
          int e = errno;
          ::close(fd);
          return Win32ErrorFromErrno(e);
        }
        std::string error;
        if (!reghive::ParseHive(text, hf.rootName, *hive, error)) {
          ::close(fd);
          std::string message = hf.path + ": " + error + " (left as it is; mend it by hand)";
          if (message != hf.reportedError) {
            ReportDiagnostic("registry", message);
            hf.reportedError = message;
          }
          return ERROR_BADDB;
        }
      }
      hf.reportedError.clear();
      hf.cached = std::move(hive);
      hf.stamp = now;
    }
    if (fd >= 0) ::close(fd);
    out = hf.cached;
    if (fresh != nullptr) {
      *fresh = std::make_unique<Hive>();
      (*fresh)->generation = hf.cached->generation;
      (*fresh)->root = hf.cached->root->Clone();
    }
    return 0;
  }

  uint32_t Store(HiveFile& hf, std::unique_ptr<Hive> hive) {
    static std::atomic<uint64_t> counter{0};
    const std::string text = reghive::SerializeHive(*hive, hf.rootName);
    // The temporary file, the old one's state and the rename all go through
    // one descriptor of the hive's folder.
    std::string name;
    const int dfd = OpenFolderOfPath(hf.path, name);
    if (dfd < 0) return errno == ELOOP || errno == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    struct Folder {
      int fd;
      ~Folder() { ::close(fd); }
    } folder{dfd};
    const std::string tmp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    // No hive is open to others: the machine's holds the stored database
    // passwords and is readable by root and the Local group only (0640
    // root:Local); a user's keeps its owner. The new file takes the mode
    // before it gets its name, so the rename never shows a wider one.
    mode_t mode = 0640;
    struct stat old;
    if (::fstatat(dfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Only root may give the file away; anyone else writes it as themselves.
      }
      mode = old.st_mode & 0770;
    }
    if (DirOf(hf.path) == RegistryDir()) {
      mode = 0640;
      if (const std::optional<gid_t> local = LocalGroupId(); local && ::geteuid() == 0)
        (void)::fchown(fd, 0, *local);
    }
    ::fchmod(fd, mode);
    struct stat st;
    if (!WriteAll(fd, text) || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      ::unlinkat(dfd, tmp.c_str(), 0);
      return Win32ErrorFromErrno(e);
    }
    ::close(fd);
    if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
      int e = errno;
      ::unlinkat(dfd, tmp.c_str(), 0);
      return Win32ErrorFromErrno(e);
    }
    SyncFolderAt(dfd);
    hf.stamp = StampOf(st, hive->generation);
    hf.cached = std::shared_ptr<const Hive>(std::move(hive));
    return 0;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<HiveFile>> files_;
};

std::string RegistryDir() { return StatePath("registry"); }
std::string UsersDir() { return StatePath("registry/users"); }

uint32_t EnsureHiveFolder(const std::string& dir) {
  if (uint32_t error = EnsurePrivateFolder(RegistryDir())) return error;
  if (dir == RegistryDir()) return 0;
  if (dir == UsersDir()) return EnsureGroupFolder(dir);
  return EnsurePrivateFolder(dir);
}

bool TrustedHiveFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
  if (DirOf(path) != UsersDir()) return false;
  const size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".reg") == 0) name.resize(name.size() - 4);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  return getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_uid == st.st_uid;
}

const std::u16string kHklmRoot = u"HKEY_LOCAL_MACHINE";

std::vector<std::u16string> SplitPath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool ValidName(std::u16string_view name, bool keyName) {
  if (keyName && (name.empty() || name.size() > 255)) return false;
  for (char16_t c : name)
    if (c < 0x20 || (keyName && c == u'\\')) return false;
  // Names live in UTF-8 text; an unpaired surrogate would not come back.
  return QzOSAL::Utf8ToUtf16(QzOSAL::Utf16ToUtf8(name)) == name;
}

// The users' hives: file stem per user, found without case.
bool FindUserHive(std::u16string_view user, std::u16string& stem) {
  DIR* d = ::opendir(UsersDir().c_str());
  if (d == nullptr) return false;
  const std::u16string want = Fold(user);
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".reg") != 0) continue;
    std::string base = name.substr(0, name.size() - 4);
    if (Fold(QzOSAL::Utf8ToUtf16(base)) == want) matches.push_back(base);
  }
  ::closedir(d);
  if (matches.empty()) return false;
  std::sort(matches.begin(), matches.end());
  stem = QzOSAL::Utf8ToUtf16(matches.front());
  return true;
}

std::vector<std::u16string> ListUserHives() {
  std::vector<std::u16string> users;
  DIR* d = ::opendir(UsersDir().c_str());
  if (d == nullptr) return users;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name[0] == '.' || name.compare(name.size() - 4, 4, ".reg") != 0) continue;
    users.push_back(QzOSAL::Utf8ToUtf16(name.substr(0, name.size() - 4)));
  }
  ::closedir(d);
  std::sort(users.begin(), users.end(),
            [](const std::u16string& a, const std::u16string& b) { return Fold(a) < Fold(b); });
  return users;
}

bool ValidUserName(std::u16string_view user) {
  if (user.empty() || user[0] == u'.' || user.size() > 255) return false;
  for (char16_t c : user)
    if (c == u'/' || c < 0x20) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- key state

// Where a key lives: the hive and the names inside it.
struct KeyLocation {
  HiveFile* hive = nullptr;
  size_t fixed = 0;            // leading names that always exist (HKCR's Software\Classes)
  std::vector<std::u16string> names;   // inside the hive, as given
  std::vector<std::u16string> folded;
};

struct RegKey::State : KeyLocation {
  RegRoot root = RegRoot::LocalMachine;
  bool usersRoot = false;      // HKEY_USERS itself: its subkeys are the hives
  std::u16string rootPrefix;   // path shown before the key's own path (HKU\<user>)
  uint32_t access = 0;
  uint64_t id = 0;
  std::atomic<bool> armed{false};
  ~State();
};

namespace {

std::atomic<uint64_t> g_nextKeyId{1};

const Node& EmptyNode() {
  static const Node* empty = new Node;
  return *empty;
}

// The key's node in a hive, or null when it is gone. Names within the fixed
// prefix read as an empty key when missing.
const Node* Walk(const Hive& hive, const KeyLocation& s) {
  const Node* node = hive.root.get();
  for (size_t i = 0; i < s.folded.size(); ++i) {
    node = node->Child(s.folded[i]);
    if (node == nullptr) return i < s.fixed && s.folded.size() == s.fixed ? &EmptyNode() : nullptr;
  }
  return node;
}

Node* WalkForWrite(Hive& hive, const KeyLocation& s) {
  Node* node = hive.root.get();
  for (size_t i = 0; i < s.folded.size(); ++i) {
    Node* next = node->Child(s.folded[i]);
    if (next == nullptr) {
      if (i >= s.fixed) return nullptr;
      next = node->AddChild(s.names[i]);
    }
    node = next;
  }
  return node;
}

// Resolves root + path into a state (not yet checked for existence).
uint32_t Resolve(RegRoot root, std::u16string_view path, bool forCreate, std::shared_ptr<RegKey::State>& out) {
  auto s = std::make_shared<RegKey::State>();
  s->root = root;
  s->id = g_nextKeyId++;
  std::vector<std::u16string> parts = SplitPath(path);
  for (const auto& p : parts)
    if (!ValidName(p, true)) return ERROR_INVALID_PARAMETER;
  std::string file;
  std::u16string rootName;
  switch (root) {
    case RegRoot::LocalMachine:
      file = RegistryDir() + "/HKLM.reg";
      rootName = kHklmRoot;
      break;
    case RegRoot::ClassesRoot:
      file = RegistryDir() + "/HKLM.reg";
      rootName = kHklmRoot;
      parts.insert(parts.begin(), {u"Software", u"Classes"});
      s->fixed = 2;
      break;
    case RegRoot::CurrentUser: {
      std::u16string user = CurrentUserName().ToU16String();
      file = UsersDir() + "/" + QzOSAL::Utf16ToUtf8(user) + ".reg";
      rootName = u"HKEY_USERS\\" + user;
      break;
    }
    case RegRoot::Users: {
      if (parts.empty()) {
        s->usersRoot = true;
        out = std::move(s);
        return 0;
      }
      std::u16string user = parts.front();
      if (!ValidUserName(user)) return ERROR_INVALID_PARAMETER;
      std::u16string stem;
      if (FindUserHive(user, stem)) {
        user = stem;
      } else if (!forCreate) {
        return ERROR_FILE_NOT_FOUND;
      }
      parts.erase(parts.begin());
      file = UsersDir() + "/" + QzOSAL::Utf16ToUtf8(user) + ".reg";
      rootName = u"HKEY_USERS\\" + user;
      s->rootPrefix = user;
      break;
    }
  }
  s->hive = &HiveStore::Instance().Get(file, rootName);
  for (auto& p : parts) s->folded.push_back(Fold(p));
  s->names = std::move(parts);
  out = std::move(s);
  return 0;
}

bool WantsWrite(uint32_t access) {
  return access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE | KEY_WRITE_DAC);
}

uint32_t CheckWritable(const RegKey::State& s) {
  if (s.usersRoot) return 0;
  const std::string dir = DirOf(s.hive->path);
  if (const EntryAccess file = AccessOf(s.hive->path); file.exists) {
    if (!file.writable) return ERROR_ACCESS_DENIED;
  } else {
    std::string probe = dir;
    EntryAccess found;
    while (!probe.empty() && !(found = AccessOf(probe)).exists) probe = DirOf(probe);
    if (!probe.empty() && !found.writable) return ERROR_ACCESS_DENIED;
  }
  if (const EntryAccess folder = AccessOf(dir); folder.exists && !folder.writable) return ERROR_ACCESS_DENIED;
  return 0;
}

// ---------------------------------------------------------------- watcher

struct Arm {
  uint64_t keyId;
  KeyLocation key;
  bool subtree;
  uint32_t filter;
  std::string snapshot;
  std::shared_ptr<ChangeEvent::Impl> event;
};

void SignalImpl(ChangeEvent::Impl& e) {
  uint64_t one = 1;
  ssize_t ignored = ::write(e.fd, &one, sizeof one);
  (void)ignored;
}

// One thread per process watches the registry folders with inotify; a hive
// that was replaced is re-read and every notification armed on it compares
// its key with the snapshot it took when armed.
class Watcher {
 public:
  static Watcher& Instance() {
    static Watcher* w = new Watcher;  // never destroyed; its thread runs until exit
    return *w;
  }

  uint32_t ArmKey(const std::shared_ptr<RegKey::State>& key, bool subtree, uint32_t filter,
                  const std::shared_ptr<ChangeEvent::Impl>& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t err = StartLocked(DirOf(key->hive->path));
    if (err != 0) return err;
    uint64_t zero;
    while (::read(event->fd, &zero, sizeof zero) > 0) {
    }
    std::shared_ptr<const Hive> hive;
    err = HiveStore::Instance().Load(*key->hive, hive);
    if (err != 0) return err;
    const Node* node = Walk(*hive, *key);
    if (node == nullptr) return ERROR_KEY_DELETED;
    key->armed = true;
    arms_.push_back(Arm{key->id, *key, subtree, filter, reghive::Fingerprint(node, subtree, filter), event});
    return 0;
  }

  void Cancel(uint64_t keyId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(arms_, [&](const Arm& a) { return a.keyId == keyId; });
  }

 private:
  Watcher() = default;

  uint32_t StartLocked(const std::string& dir) {
    if (inotifyFd_ < 0) {
      inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (inotifyFd_ < 0) return Win32ErrorFromErrno(errno);
      // Counted against the account's instances beside the folder watches'.
      NoteInotifyInstance(inotifyFd_, "the registry's change notification");
      std::thread([this] { Run(); }).detach();
    }
    if (watched_.count(dir) == 0) {
      if (uint32_t error = EnsureHiveFolder(dir)) return error;
      int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE);
      if (wd < 0) return Win32ErrorFromErrno(errno);
      watched_[dir] = wd;
      dirs_[wd] = dir;
    }
    return 0;
  }

  void Run() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd p{inotifyFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      std::set<std::string> changed;
      bool all = false;
      for (;;) {
        ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* ptr = buf; ptr < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(ptr);
          ptr += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) all = true;
          if (ev->mask & IN_IGNORED) {
            // The folder went away; watch it afresh when it is used again.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = dirs_.find(ev->wd);
            if (it != dirs_.end()) {
              watched_.erase(it->second);
              dirs_.erase(it);
            }
            continue;
          }
          if (ev->len == 0) continue;
          std::string name = ev->name;
          if (name.size() < 4 || name.compare(name.size() - 4, 4, ".reg") != 0) continue;
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = dirs_.find(ev->wd);
          if (it != dirs_.end()) changed.insert(it->second + "/" + name);
        }
      }
      if (!changed.empty() || all) Evaluate(changed, all);
    }
  }

  void Evaluate(const std::set<std::string>& changed, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<ChangeEvent::Impl>> fire;
    std::unordered_map<HiveFile*, std::shared_ptr<const Hive>> loaded;
    for (auto it = arms_.begin(); it != arms_.end();) {
      HiveFile* hf = it->key.hive;
      if (!all && changed.count(hf->path) == 0) {
        ++it;
        continue;
      }
      auto found = loaded.find(hf);
      if (found == loaded.end()) {
        std::shared_ptr<const Hive> hive;
        // A hive that cannot be read now (damaged by hand) keeps its arms.
        if (HiveStore::Instance().Load(*hf, hive) != 0) hive = nullptr;
        found = loaded.emplace(hf, hive).first;
      }
      if (found->second &&
          reghive::Fingerprint(Walk(*found->second, it->key), it->subtree, it->filter) != it->snapshot) {
        fire.push_back(it->event);
        it = arms_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& e : fire) SignalImpl(*e);
  }

  std::mutex mutex_;
  int inotifyFd_ = -1;
  std::unordered_map<std::string, int> watched_;
  std::unordered_map<int, std::string> dirs_;
  std::vector<Arm> arms_;
};

}  // namespace

// Closing the last handle of a key cancels what was armed through it.
RegKey::State::~State() {
  if (armed) Watcher::Instance().Cancel(id);
}

// ---------------------------------------------------------------- RegKey

RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(const RegKey&) = default;
RegKey& RegKey::operator=(const RegKey&) = default;
RegKey::RegKey(RegKey&&) noexcept = default;
RegKey& RegKey::operator=(RegKey&&) noexcept = default;
RegKey::RegKey(std::shared_ptr<State> state) : state_(std::move(state)) {}

void RegKey::Close() { state_.reset(); }

namespace {

uint32_t OpenState(std::shared_ptr<RegKey::State>& s, uint32_t access) {
  s->access = access;
  if (s->usersRoot) return 0;
  std::shared_ptr<const Hive> hive;
  uint32_t err = HiveStore::Instance().Load(*s->hive, hive);
  if (err != 0) return err;
  if (Walk(*hive, *s) == nullptr) return ERROR_FILE_NOT_FOUND;
  if (WantsWrite(access)) return CheckWritable(*s);
  return 0;
}

uint32_t CreateState(std::shared_ptr<RegKey::State>& s, uint32_t access, uint32_t* disposition) {
  s->access = access;
  if (s->usersRoot) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return 0;
  }
  std::shared_ptr<const Hive> hive;
  uint32_t err = HiveStore::Instance().Load(*s->hive, hive);
  if (err != 0) return err;
  if (Walk(*hive, *s) != nullptr && s->folded.size() != s->fixed) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    return WantsWrite(access) ? CheckWritable(*s) : 0;
  }
  if ((err = CheckWritable(*s)) != 0) return err;
  bool createdNew = false;
  err = HiveStore::Instance().Modify(*s->hive, [&](Hive& h, bool& changed) -> uint32_t {
    Node* node = h.root.get();
    for (const auto& name : s->names) {
      Node* next = node->Child(Fold(name));
      if (next == nullptr) {
        next = node->AddChild(name);
        createdNew = changed = true;
      }
      node = next;
    }
    // A hive that does not exist yet is written even when empty, so the
    // user's hive shows up under HKEY_USERS.
    if (!AccessOf(s->hive->path).exists) changed = true;
    return 0;
  });
  if (err != 0) return err;
  if (disposition) *disposition = createdNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return 0;
}

std::u16string JoinPath(const std::vector<std::u16string>& a, std::u16string_view b) {
  std::u16string out;
  for (const auto& n : a) {
    if (!out.empty()) out += u'\\';
    out += n;
  }
  if (!b.empty()) {
    if (!out.empty()) out += u'\\';
    out += b;
  }
  return out;
}

// Path of a child key relative to the root the parent was opened from.
std::u16string ChildPath(const RegKey::State& s, std::u16string_view sub) {
  std::vector<std::u16string> names(s.names.begin() + static_cast<long>(s.fixed), s.names.end());
  std::u16string base = JoinPath(names, {});
  if (!s.rootPrefix.empty()) base = base.empty() ? s.rootPrefix : s.rootPrefix + u'\\' + base;
  if (base.empty()) return std::u16string(sub);
  if (sub.empty()) return base;
  return base + u'\\' + std::u16string(sub);
}

}  // namespace

uint32_t RegKey::Open(RegRoot root, const CWideString& path, uint32_t access, RegKey& out) {
  out.Close();
  std::shared_ptr<State> s;
  uint32_t err = Resolve(root, path.View(), false, s);
  if (err == 0) err = OpenState(s, access);
  if (err == 0) out.state_ = std::move(s);
  return err;
}

uint32_t RegKey::Create(RegRoot root, const CWideString& path, uint32_t access, RegKey& out, uint32_t* disposition) {
  out.Close();
  std::shared_ptr<State> s;
  uint32_t err = Resolve(root, path.View(), true, s);
  if (err == 0) err = CreateState(s, access, disposition);
  if (err == 0) out.state_ = std::move(s);
  return err;
}

uint32_t RegKey::OpenSubKey(const CWideString& path, uint32_t access, RegKey& out) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  CWideString full(ChildPath(*state_, path.View()));
  return Open(state_->root, full, access, out);
}

uint32_t RegKey::CreateSubKey(const CWideString& path, uint32_t access, RegKey& out, uint32_t* disposition) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  if (!(state_->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  CWideString full(ChildPath(*state_, path.View()));
  return Create(state_->root, full, access, out, disposition);
}

RegRoot RegKey::GetRoot() const { return state_ ? state_->root : RegRoot::LocalMachine; }

CWideString RegKey::GetPath() const {
  if (!state_) return CWideString();
  const State& s = *state_;
  std::vector<std::u16string> names = s.names;
  if (!s.usersRoot) {
    std::shared_ptr<const Hive> hive;
    if (HiveStore::Instance().Load(*s.hive, hive) == 0) {
      const Node* node = hive->root.get();
      for (size_t i = 0; i < s.folded.size() && node != nullptr; ++i) {
        node = node->Child(s.folded[i]);
        if (node != nullptr) names[i] = node->name;
      }
    }
  }
  names.erase(names.begin(), names.begin() + static_cast<long>(s.fixed));
  std::u16string path = JoinPath(names, {});
  if (!s.rootPrefix.empty()) path = path.empty() ? s.rootPrefix : s.rootPrefix + u'\\' + path;
  return CWideString(path);
}

namespace {

// Runs fn on the key's node in the current hive.
template <typename Fn>
uint32_t ReadNode(const std::shared_ptr<RegKey::State>& s, uint32_t need, Fn&& fn) {
  if (!s) return ERROR_INVALID_HANDLE;
  if ((s->access & need) != need) return ERROR_ACCESS_DENIED;
  if (s->usersRoot) return fn(EmptyNode());
  std::shared_ptr<const Hive> hive;
  uint32_t err = HiveStore::Instance().Load(*s->hive, hive);
  if (err != 0) return err;
  const Node* node = Walk(*hive, *s);
  if (node == nullptr) return ERROR_KEY_DELETED;
  return fn(*node);
}

template <typename Fn>
uint32_t WriteNode(const std::shared_ptr<RegKey::State>& s, uint32_t need, Fn&& fn) {
  if (!s) return ERROR_INVALID_HANDLE;
  if ((s->access & need) != need) return ERROR_ACCESS_DENIED;
  if (s->usersRoot) return ERROR_ACCESS_DENIED;
  return HiveStore::Instance().Modify(*s->hive, [&](Hive& h, bool& changed) -> uint32_t {
    Node* node = WalkForWrite(h, *s);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return fn(*node, changed);
  });
}

}  // namespace

uint32_t RegKey::QueryValue(const CWideString& name, uint32_t& type, std::vector<uint8_t>& data) const {
  const std::u16string folded = Fold(name.View());
  return ReadNode(state_, KEY_QUERY_VALUE, [&](const Node& node) -> uint32_t {
    const Value* v = node.FindValue(folded);
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    type = v->type;
    data = v->data;
    return 0;
  });
}

uint32_t RegKey::QueryValue(const CWideString& name, uint32_t* type, void* data, uint32_t* size) const {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t t = 0;
  std::vector<uint8_t> bytes;
  uint32_t err = QueryValue(name, t, bytes);
  if (err != 0) return err;
  if (type) *type = t;
  if (size == nullptr) return 0;
  const uint32_t needed = static_cast<uint32_t>(bytes.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && needed != 0) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return 0;
}

uint32_t RegKey::GetString(const CWideString& name, CWideString& out, bool acceptExpand) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t err = QueryValue(name, type, data);
  if (err != 0) return err;
  if (type != REG_SZ && !(acceptExpand && type == REG_EXPAND_SZ)) return ERROR_UNSUPPORTED_TYPE;
  std::u16string text = Utf16FromBytes(data);
  size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  out = CWideString(text);
  return 0;
}

uint32_t RegKey::GetDword(const CWideString& name, uint32_t& out) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t err = QueryValue(name, type, data);
  if (err != 0) return err;
  if (type != REG_DWORD || data.size() != 4) return ERROR_UNSUPPORTED_TYPE;
  out = DwordFromBytes(data);
  return 0;
}

uint32_t RegKey::GetQword(const CWideString& name, uint64_t& out) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t err = QueryValue(name, type, data);
  if (err != 0) return err;
  if (type != REG_QWORD || data.size() != 8) return ERROR_UNSUPPORTED_TYPE;
  out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | data[static_cast<size_t>(i)];
  return 0;
}

uint32_t RegKey::GetMultiString(const CWideString& name, std::vector<CWideString>& out) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t err = QueryValue(name, type, data);
  if (err != 0) return err;
  if (type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  out.clear();
  std::u16string text = Utf16FromBytes(data);
  size_t i = 0;
  while (i < text.size()) {
    size_t nul = text.find(u'\0', i);
    if (nul == std::u16string::npos) nul = text.size();
    if (nul == i) break;  // the empty string ends the list
    out.emplace_back(std::u16string_view(text).substr(i, nul - i));
    i = nul + 1;
  }
  return 0;
}

uint32_t RegKey::GetBinary(const CWideString& name, std::vector<uint8_t>& out) const {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  uint32_t err = QueryValue(name, type, data);
  if (err != 0) return err;
  if (type != REG_BINARY) return ERROR_UNSUPPORTED_TYPE;
  out = std::move(data);
  return 0;
}

uint32_t RegKey::SetValue(const CWideString& name, uint32_t type, const void* data, uint32_t size) {
  if (!ValidName(name.View(), false) || name.GetLength() > 16383) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  const std::u16string folded = Fold(name.View());
  return WriteNode(state_, KEY_SET_VALUE, [&](Node& node, bool& changed) -> uint32_t {
    if (Value* v = node.FindValue(folded)) {
      changed = v->type != type || v->data != bytes;
      v->type = type;
      v->data = std::move(bytes);
    } else {
      node.values.push_back(Value{std::u16string(name.View()), folded, type, std::move(bytes)});
      changed = true;
    }
    return 0;
  });
}

uint32_t RegKey::SetString(const CWideString& name, const CWideString& text, uint32_t type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes = Utf16Bytes(text.View(), true);
  return SetValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t RegKey::SetDword(const CWideString& name, uint32_t value) {
  const std::vector<uint8_t> bytes = DwordBytes(value);
  return SetValue(name, REG_DWORD, bytes.data(), 4);
}

uint32_t RegKey::SetQword(const CWideString& name, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_QWORD, b, 8);
}

uint32_t RegKey::SetMultiString(const CWideString& name, const std::vector<CWideString>& texts) {
  std::u16string all;
  for (const auto& t : texts) {
    if (t.IsEmpty()) return ERROR_INVALID_PARAMETER;  // would end the list early
    all.append(t.View());
    all += u'\0';
  }
  std::vector<uint8_t> bytes = Utf16Bytes(all, true);
  return SetValue(name, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t RegKey::SetBinary(const CWideString& name, const std::vector<uint8_t>& data) {
  return SetValue(name, REG_BINARY, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t RegKey::DeleteValue(const CWideString& name) {
  const std::u16string folded = Fold(name.View());
  return WriteNode(state_, KEY_SET_VALUE, [&](Node& node, bool& changed) -> uint32_t {
    auto it = std::find_if(node.values.begin(), node.values.end(),
                           [&](const Value& v) { return v.folded == folded; });
    if (it == node.values.end()) return ERROR_FILE_NOT_FOUND;
    node.values.erase(it);
    changed = true;
    return 0;
  });
}

uint32_t RegKey::GetSubKeyNames(std::vector<CWideString>& names) const {
  names.clear();
  if (state_ && state_->usersRoot) {
    if (!(state_->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    for (const auto& u : ListUserHives()) names.emplace_back(u);
    return 0;
  }
  return ReadNode(state_, KEY_ENUMERATE_SUB_KEYS, [&](const Node& node) -> uint32_t {
    for (const auto& [folded, child] : node.subkeys) names.emplace_back(child->name);
    return 0;
  });
}

uint32_t RegKey::GetValueNames(std::vector<CWideString>& names) const {
  names.clear();
  return ReadNode(state_, KEY_QUERY_VALUE, [&](const Node& node) -> uint32_t {
    for (const Value& v : node.values) names.emplace_back(v.name);
    return 0;
  });
}

uint32_t RegKey::EnumKey(uint32_t index, CWideString& name) const {
  std::vector<CWideString> names;
  uint32_t err = GetSubKeyNames(names);
  if (err != 0) return err;
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  name = names[index];
  return 0;
}

uint32_t RegKey::EnumValue(uint32_t index, CWideString& name, uint32_t* type, std::vector<uint8_t>* data) const {
  return ReadNode(state_, KEY_QUERY_VALUE, [&](const Node& node) -> uint32_t {
    if (index >= node.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = node.values[index];
    name = CWideString(v.name);
    if (type) *type = v.type;
    if (data) *data = v.data;
    return 0;
  });
}

uint32_t RegKey::QueryInfo(uint32_t* subKeys, uint32_t* values) const {
  if (state_ && state_->usersRoot) {
    if (subKeys) *subKeys = static_cast<uint32_t>(ListUserHives().size());
    if (values) *values = 0;
    return 0;
  }
  return ReadNode(state_, KEY_QUERY_VALUE, [&](const Node& node) -> uint32_t {
    if (subKeys) *subKeys = static_cast<uint32_t>(node.subkeys.size());
    if (values) *values = static_cast<uint32_t>(node.values.size());
    return 0;
  });
}

namespace {

uint32_t DeleteBelow(const std::shared_ptr<RegKey::State>& s, const CWideString& path, bool tree) {
  if (!s) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts = SplitPath(path.View());
  if (s->usersRoot) return ERROR_ACCESS_DENIED;  // users' hives are not deleted through the registry
  if (parts.empty()) {
    if (!tree) return ERROR_INVALID_PARAMETER;
    return WriteNode(s, 0, [&](Node& node, bool& changed) -> uint32_t {
      changed = !node.values.empty() || !node.subkeys.empty();
      node.values.clear();
      node.subkeys.clear();
      return 0;
    });
  }
  if (uint32_t err = CheckWritable(*s)) return err;
  return WriteNode(s, 0, [&](Node& node, bool& changed) -> uint32_t {
    Node* parent = &node;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      parent = parent->Child(Fold(parts[i]));
      if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    auto it = parent->subkeys.find(Fold(parts.back()));
    if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    if (!tree && !it->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent->subkeys.erase(it);
    changed = true;
    return 0;
  });
}

}  // namespace

uint32_t RegKey::DeleteSubKey(const CWideString& path) { return DeleteBelow(state_, path, false); }

uint32_t RegKey::DeleteTree(const CWideString& path) { return DeleteBelow(state_, path, true); }

uint32_t RegKey::GetSecurity(std::vector<uint8_t>& descriptor) const {
  return ReadNode(state_, KEY_READ_CONTROL, [&](const Node& node) -> uint32_t {
    descriptor = node.acl;
    return 0;
  });
}

uint32_t RegKey::SetSecurity(const std::vector<uint8_t>& descriptor) {
  return WriteNode(state_, KEY_WRITE_DAC, [&](Node& node, bool& changed) -> uint32_t {
    changed = node.acl != descriptor;
    node.acl = descriptor;
    return 0;
  });
}

uint32_t RegKey::NotifyChange(bool watchSubtree, uint32_t filter, const ChangeEvent& event) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  if (!(state_->access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
  if (state_->usersRoot || filter == 0 || (filter & ~0xFu) != 0) return ERROR_INVALID_PARAMETER;
  return Watcher::Instance().ArmKey(state_, watchSubtree, filter, event.impl_);
}

std::string RegistryHivePath(RegRoot root, const CWideString& path) {
  switch (root) {
    case RegRoot::LocalMachine:
    case RegRoot::ClassesRoot:
      return RegistryDir() + "/HKLM.reg";
    case RegRoot::CurrentUser:
      return UsersDir() + "/" + CurrentUserName().ToUtf8() + ".reg";
    case RegRoot::Users: {
      std::vector<std::u16string> parts = SplitPath(path.View());
      if (parts.empty()) return std::string();
      std::u16string stem = parts.front();
      FindUserHive(parts.front(), stem);
      return UsersDir() + "/" + QzOSAL::Utf16ToUtf8(stem) + ".reg";
    }
  }
  return std::string();
}

CWideString CurrentUserName() {
  const std::string name = UserNameOf(::geteuid());
  return CWideString::FromUtf8(name.empty() ? std::to_string(::geteuid()) : name);
}

}  // namespace platform
