#include "platform/Holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/CommandBound.h"
#include "platform/Processes.h"
#include "platform/Security.h"

namespace platform {

namespace {

// The value of a "Name:\t..." line of /proc/<pid>/status.
std::string ProcLine(const std::string& path, const char* name) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::string();
  const size_t length = std::strlen(name);
  char line[512];
  std::string value;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      value = line + length + 1;
      break;
    }
  }
  std::fclose(f);
  return value;
}

// A descriptor's open file as the kernel keeps it: /proc/<pid>/fdinfo/<fd>
// gives its flags, its mount and its inode without asking the file's own
// file system. A stat through /proc/<pid>/fd/<fd> asks it, and a FUSE or
// NFS mount that stops answering holds that stat, and so every walk.
struct OpenFile {
  unsigned long flags = 0;
  int mountId = -1;
  unsigned long long ino = 0;
  // A unix socket's descriptors sent to it and not yet received (the
  // kernel's "scm_fds:" line; 0 where it has none).
  unsigned long inFlight = 0;
  std::string text;  // as read, for its "lock:" lines
};

// Reads the descriptor's flags, mount and inode, which its first lines
// hold; `whole` reads on to the end (an inotify descriptor lists every
// watch after them, so only where the lines after are wanted).
bool ReadOpenFile(int infos, const char* fd, OpenFile& file, bool whole = false) {
  const int f = infos < 0 ? -1 : ::openat(infos, fd, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  file.text.clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(f, buffer, sizeof buffer)) > 0;) {
    file.text.append(buffer, static_cast<size_t>(n));
    if (!whole) break;
  }
  ::close(f);
  bool flags = false, mount = false, ino = false;
  file.inFlight = 0;
  for (size_t at = 0; at < file.text.size();) {
    size_t end = file.text.find('\n', at);
    if (end == std::string::npos) end = file.text.size();
    const char* line = file.text.c_str() + at;
    if (std::strncmp(line, "flags:", 6) == 0) {
      file.flags = std::strtoul(line + 6, nullptr, 8);
      flags = true;
    } else if (std::strncmp(line, "mnt_id:", 7) == 0) {
      file.mountId = static_cast<int>(std::strtol(line + 7, nullptr, 10));
      mount = true;
    } else if (std::strncmp(line, "ino:", 4) == 0) {
      file.ino = std::strtoull(line + 4, nullptr, 10);
      ino = true;
    } else if (std::strncmp(line, "scm_fds:", 8) == 0) {
      file.inFlight = std::strtoul(line + 8, nullptr, 10);
    }
    at = end + 1;
  }
  return flags && mount && ino;
}

// The device of each mount by its id, from a mountinfo file ("36 35 98:0
// /mnt1 /mnt1 rw ..."): the mount table names it without asking the mount.
void ReadMounts(const std::string& path, std::map<int, dev_t>& devices) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return;
  char* line = nullptr;
  size_t size = 0;
  while (::getline(&line, &size, f) > 0) {
    int id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line, "%d %d %u:%u", &id, &parent, &major, &minor) == 4) devices.emplace(id, makedev(major, minor));
  }
  std::free(line);
  std::fclose(f);
}

// The mounts of this process's namespace, read once per walk, and those of
// another namespace, read from a process of it when one of its descriptors
// may be the file (mount ids are the same in every namespace).
class Mounts {
 public:
  bool Device(uint32_t pid, int mountId, dev_t& dev) {
    if (!own_) {
      ReadMounts("/proc/self/mountinfo", devices_);
      own_ = true;
    }
    auto found = devices_.find(mountId);
    if (found == devices_.end() && pid != 0) {
      ReadMounts("/proc/" + std::to_string(pid) + "/mountinfo", devices_);
      found = devices_.find(mountId);
    }
    if (found == devices_.end()) return false;
    dev = found->second;
    return true;
  }

 private:
  bool own_ = false;
  std::map<int, dev_t> devices_;
};

// A file as every descriptor of it is told: the device its mount names and
// its inode, both as the kernel keeps them for the open file (the file's own
// answers to a stat may differ, and are never asked for).
struct FileKey {
  dev_t dev = 0;
  unsigned long long ino = 0;
  std::string name;  // its last name, as the kernel keeps it for the open file
};

// The last name of the file a descriptor (a name in `fds`, a process's
// /proc/<pid>/fd) is open on, as the kernel keeps it: read from the link,
// never from the file's own file system.
std::string OpenFileName(int fds, const char* fd) {
  char target[4096];
  const ssize_t length = ::readlinkat(fds, fd, target, sizeof target - 1);
  if (length <= 0) return std::string();
  std::string path(target, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path.substr(path.rfind('/') + 1);
}

// The key of this process's descriptor `fd`, read as every other one is.
bool OwnFileKey(int fd, Mounts& mounts, FileKey& key) {
  const int infos = ::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (infos < 0) return false;
  OpenFile file;
  const bool read = ReadOpenFile(infos, std::to_string(fd).c_str(), file);
  ::close(infos);
  key.ino = file.ino;
  const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds >= 0) {
    key.name = OpenFileName(fds, std::to_string(fd).c_str());
    ::close(fds);
  }
  return read && mounts.Device(0, file.mountId, key.dev);
}

// Whether the open file (descriptor `fd` of `process`) is one of the file
// keyed; false too when its mount cannot be told, which `unknown` then
// says. Such a mount was taken out of every mount table while the file
// stayed open (a lazy unmount): one of another file system whose inode
// numbers happen to meet the file's (small numbers on every memory file
// system) is no holder, and is told apart by its name.
bool OfFile(const OpenFile& file, const ProcessDescriptors& process, const char* fd, const FileKey& key,
            Mounts& mounts, bool* unknown = nullptr) {
  if (file.ino != key.ino) return false;
  dev_t dev = 0;
  if (!mounts.Device(process.pid, file.mountId, dev)) {
    if (unknown != nullptr) *unknown = key.name.empty() || OpenFileName(process.fds, fd) == key.name;
    return false;
  }
  return dev == key.dev;
}

// The time this thread has run.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
constexpr std::chrono::milliseconds kWalkOwnTime{500};
constexpr std::chrono::milliseconds kWalkStarvedExtra{2000};
// How long the walks of a command (or a login) may go on past its bound,
// all of them together: a walk just past it still reads a machine of some
// thousand processes whole, and a command that judges many files past it
// ends a second later, not a second later for each file. It is the walks'
// own time that counts, not the clock's since the bound: a command whose
// work went on past its bound (a conversion of a large catalogue, a stop of
// a server left to end on its own) still reads who holds what once, and
// names them.
constexpr std::chrono::milliseconds kWalkGrace{1000};

int64_t WalkClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time the walks have spent past the bound that ends at `boundEnd`
// (CommandBoundEnd); a walk under another bound (a later login's) starts
// the count anew.
struct WalksPastBound {
  int64_t boundEnd = 0;
  int64_t spent = 0;
};
std::mutex g_walksPastLock;
WalksPastBound g_walksPast;

// How long one walk may take now (what is left of the command's bound and
// of the walks' grace past it), and how much longer a walk the machine was
// too busy to run may take (what is left of that extra time past the
// grace, shared the same way); `boundEnd` is 0 when no bound holds.
struct WalkTime {
  std::chrono::milliseconds bound;
  std::chrono::milliseconds starved;
  int64_t boundEnd = 0;
};
WalkTime HolderWalkTime() {
  const std::chrono::milliseconds own = WaitBound() + kWalkGrace;
  const int64_t boundEnd = CommandBoundEnd();
  if (boundEnd == 0) return {own, kWalkStarvedExtra, 0};
  const int64_t now = WalkClockMs();
  int64_t spent = 0;
  {
    std::lock_guard guard(g_walksPastLock);
    if (g_walksPast.boundEnd != boundEnd) g_walksPast = {boundEnd, 0};
    spent = g_walksPast.spent;
  }
  const int64_t grace = std::max<int64_t>(kWalkGrace.count() - spent, 0);
  const int64_t starved = std::max<int64_t>(kWalkGrace.count() + kWalkStarvedExtra.count() - spent, 0) - grace;
  const int64_t left = std::clamp<int64_t>(boundEnd - now, 0, own.count());
  return {std::chrono::milliseconds(left + grace), std::chrono::milliseconds(starved), boundEnd};
}

size_t WalkHolders(const std::function<bool(const ProcessDescriptors& process, const char* fd)>& visit) {
  const WalkTime time = HolderWalkTime();
  const int64_t begun = WalkClockMs();
  const size_t unread = ForEachOpenDescriptor(visit, time.bound, time.starved);
  if (time.boundEnd != 0) {
    const int64_t past = WalkClockMs() - std::max(begun, time.boundEnd);
    std::lock_guard guard(g_walksPastLock);
    if (past > 0 && g_walksPast.boundEnd == time.boundEnd) g_walksPast.spent += past;
  }
  return unread;
}

// The ids of "Uid:" or "Gid:" of /proc/<pid>/status: real, effective,
// saved, file system.
bool StatusIds(const std::string& status, const char* name, unsigned long (&ids)[4]) {
  return std::sscanf(ProcLine(status, name).c_str(), "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4;
}

// Whether the process, by the credentials the kernel checks access with,
// may write the file whose status is `target`. Unknown counts as may: a
// holder not understood is not ignored.
bool MayWrite(uint32_t pid, const struct stat& target) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  unsigned long ids[4] = {0, 0, 0, 0};
  if (!StatusIds(status, "Uid", ids)) return true;
  const unsigned long fsUid = ids[3];
  if (fsUid == 0) return true;
  if (fsUid == target.st_uid) return (target.st_mode & S_IWUSR) != 0;
  if (target.st_mode & S_IWOTH) return true;
  if (!(target.st_mode & S_IWGRP)) return false;
  if (!StatusIds(status, "Gid", ids)) return true;
  if (ids[3] == target.st_gid) return true;
  const std::string groups = ProcLine(status, "Groups");
  const char* p = groups.c_str();
  char* end = nullptr;
  for (unsigned long g = std::strtoul(p, &end, 10); end != p; g = std::strtoul(p, &end, 10)) {
    if (g == target.st_gid) return true;
    p = end;
  }
  return false;
}

}  // namespace

size_t ForEachOpenDescriptor(const std::function<bool(const ProcessDescriptors& process, const char* fd)>& visit,
                             std::chrono::milliseconds bound, std::chrono::milliseconds starved) {
  const auto begun = std::chrono::steady_clock::now();
  const auto deadline = begun + bound;
  const auto cpuBegun = ThreadCpuTime();
  // Past its bound the walk ends, unless the machine was too busy to give
  // it the time: one that had less than half a second of its own thread's
  // time goes on for up to `starved` more. Under load a walk of a few
  // thousand processes takes seconds of the clock for a fraction of one of
  // work, and a holder it did not read is named as one that cannot be seen.
  const auto over = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) return false;
    return now >= deadline + starved || ThreadCpuTime() - cpuBegun >= kWalkOwnTime;
  };
  const std::vector<uint32_t> pids = ProcessIds();
  for (size_t i = 0; i < pids.size(); ++i) {
    if (over()) return pids.size() - i;
    const std::string folder = "/proc/" + std::to_string(pids[i]);
    DIR* fds = ::opendir((folder + "/fd").c_str());
    if (fds == nullptr) continue;
    const int infos = ::open((folder + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const ProcessDescriptors process{pids[i], ::dirfd(fds), infos};
    // A process of very many descriptors is left at the bound too.
    size_t read = 0;
    bool cut = false;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (++read % 256 == 0 && over()) {
        cut = true;
        break;
      }
      if (!visit(process, entry->d_name)) break;
    }
    if (infos >= 0) ::close(infos);
    ::closedir(fds);
    if (cut) return pids.size() - i;
  }
  return 0;
}

FileHolder ProcessHolder(uint32_t pid) {
  FileHolder holder;
  holder.pid = pid;
  unsigned long ids[4] = {0, 0, 0, 0};
  if (StatusIds("/proc/" + std::to_string(pid) + "/status", "Uid", ids)) {
    holder.uid = static_cast<uint32_t>(ids[1]);
    holder.account = AccountText(holder.uid);
  } else {
    holder.uid = UINT32_MAX;
    holder.account = "unknown";
  }
  ProcessEntry entry;
  if (ReadProcessEntry(pid, entry)) holder.program = !entry.exePath.empty() ? entry.exePath : entry.exeName;
  if (holder.program.empty()) holder.program = "an unknown program";
  return holder;
}

std::string FileHolder::Text() const {
  if (pid != 0) return "process " + std::to_string(pid) + " (account " + account + ", running " + program + ")";
  if (unread == 0) return std::string();
  return "a process that cannot be seen (" + std::to_string(unread) + (unread == 1 ? " process" : " processes") +
         " could not be read in time)";
}

FileHolder FindFileHolder(const std::string& hostPath) {
  FileHolder holder;
  // Opened for its name alone: nothing of the file is read, and an O_PATH
  // descriptor is no holder.
  const int fd = ::open(hostPath.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return holder;
  struct stat target {};
  Mounts mounts;
  FileKey key;
  const bool known = ::fstat(fd, &target) == 0 && OwnFileKey(fd, mounts, key);
  ::close(fd);
  if (!known) return holder;
  std::vector<uint32_t> holding;
  OpenFile file;
  size_t unknown = 0;
  const size_t unread = WalkHolders(
      [&](const ProcessDescriptors& process, const char* name) {
        if (!ReadOpenFile(process.infos, name, file) || (file.flags & O_PATH) != 0) return true;
        bool unsure = false;
        if (OfFile(file, process, name, key, mounts, &unsure)) {
          holding.push_back(process.pid);
          return false;  // one is enough: the rest of this process is not read
        }
        if (!unsure) return true;
        ++unknown;
        return false;
      });
  for (uint32_t pid : holding) {
    if (!MayWrite(pid, target)) continue;
    FileHolder found = ProcessHolder(pid);
    if (!holder) {
      std::vector<std::string> programs = std::move(holder.programs);
      holder = found;
      holder.programs = std::move(programs);
    }
    holder.programs.push_back(found.program);
  }
  holder.unread = unread + unknown;
  return holder;
}

FileHolder WaitUntilLetGo(const std::string& hostPath, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    FileHolder holder = FindFileHolder(hostPath);
    if (!holder || std::chrono::steady_clock::now() >= deadline) return holder;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LockHolders(int fd, off_t byte) {
  Mounts mounts;
  FileKey key;
  if (!OwnFileKey(fd, mounts, key)) return std::string();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::vector<uint32_t> holding;
  // The processes with a unix socket that keeps descriptors sent and not
  // yet received: a lock held through one of those is held by nobody the
  // walk can see. Which files ride in a queue the kernel does not say.
  std::vector<uint32_t> keeping;
  OpenFile file;
  WalkHolders(
      [&](const ProcessDescriptors& process, const char* name) {
        if ((process.pid == self && std::atoi(name) == fd) || !ReadOpenFile(process.infos, name, file)) return true;
        if (file.inFlight != 0 && (keeping.empty() || keeping.back() != process.pid)) keeping.push_back(process.pid);
        if (!OfFile(file, process, name, key, mounts) || !ReadOpenFile(process.infos, name, file, true))
          return true;
        // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 0 0": the locks the
        // description holds (a waiter's line has "->"), first and last byte.
        std::istringstream lines(file.text);
        for (std::string line; std::getline(lines, line);) {
          if (line.rfind("lock:", 0) != 0 || line.find("->") != std::string::npos) continue;
          std::istringstream fields(line.substr(5));
          std::string id, kind, mode, access, owner, where, first, last;
          if (!(fields >> id >> kind >> mode >> access >> owner >> where >> first >> last)) continue;
          if (std::strtoll(first.c_str(), nullptr, 10) <= byte &&
              (last == "EOF" || std::strtoll(last.c_str(), nullptr, 10) >= byte)) {
            holding.push_back(process.pid);
            return false;
          }
        }
        return true;
      });
  std::string text;
  for (uint32_t pid : holding) text += (text.empty() ? "" : ", ") + ProcessHolder(pid).Text();
  if (!text.empty() || keeping.empty()) return text;
  constexpr size_t kNamed = 3;
  text = "a process that cannot be seen, or a descriptor not yet received on a unix socket of ";
  for (size_t i = 0; i < keeping.size() && i < kNamed; ++i)
    text += (i == 0 ? "" : ", ") + ProcessHolder(keeping[i]).Text();
  if (keeping.size() > kNamed) text += " or " + std::to_string(keeping.size() - kNamed) + " more";
  return text;
}

bool FileHeldElsewhere(int fd) {
  struct stat target {};
  Mounts mounts;
  FileKey key;
  if (::fstat(fd, &target) != 0 || !OwnFileKey(fd, mounts, key)) return true;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  bool found = false;
  OpenFile file;
  const size_t unread = WalkHolders(
      [&](const ProcessDescriptors& process, const char* name) {
        if ((process.pid == self && std::atoi(name) == fd) || !ReadOpenFile(process.infos, name, file) ||
            (file.flags & O_PATH) != 0)
          return true;
        bool unsure = false;
        const bool held = OfFile(file, process, name, key, mounts, &unsure) ? MayWrite(process.pid, target) : unsure;
        found = found || held;
        return !held;
      });
  return found || unread != 0;
}

}  // namespace platform
