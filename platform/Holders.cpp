#include "platform/Holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/Processes.h"
#include "platform/Security.h"

namespace platform {

namespace {

// The value of a "Name:\t..." line of /proc/<pid>/status or fdinfo.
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

// Every line of /proc/<pid>/fdinfo/<fd> that starts with `name`.
std::vector<std::string> ProcLines(const std::string& path, const char* name) {
  std::vector<std::string> lines;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return lines;
  const size_t length = std::strlen(name);
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') lines.emplace_back(line + length + 1);
  std::fclose(f);
  return lines;
}

std::string FdInfoPath(uint32_t pid, const char* fd) {
  return "/proc/" + std::to_string(pid) + "/fdinfo/" + fd;
}

// Whether the descriptor `fd` of `pid` was opened with O_PATH: a name held,
// nothing read or written through it.
bool PathOnlyDescriptor(uint32_t pid, const char* fd) {
  const std::string flags = ProcLine(FdInfoPath(pid, fd), "flags");
  if (flags.empty()) return false;
  return (std::strtoul(flags.c_str(), nullptr, 8) & O_PATH) != 0;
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

// Whether the descriptor `name` of the fd folder `fds` is one of the file
// `file`.
bool DescriptorOf(int fds, const char* name, const struct stat& file) {
  struct stat st {};
  return ::fstatat(fds, name, &st, 0) == 0 && st.st_ino == file.st_ino && st.st_dev == file.st_dev;
}

}  // namespace

void ForEachOpenDescriptor(const std::function<bool(uint32_t pid, int fds, const char* fd)>& visit) {
  for (uint32_t pid : ProcessIds()) {
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (!visit(pid, ::dirfd(fds), entry->d_name)) break;
    }
    ::closedir(fds);
  }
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
  if (pid == 0) return std::string();
  return "process " + std::to_string(pid) + " (account " + account + ", running " + program + ")";
}

FileHolder FindFileHolder(const std::string& hostPath) {
  FileHolder holder;
  struct stat target;
  if (::stat(hostPath.c_str(), &target) != 0) return holder;
  std::vector<uint32_t> holding;
  ForEachOpenDescriptor([&](uint32_t pid, int fds, const char* fd) {
    if (!DescriptorOf(fds, fd, target) || PathOnlyDescriptor(pid, fd)) return true;
    holding.push_back(pid);
    return false;  // one is enough: the rest of this process is not read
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
  return holder;
}

std::string LockHolders(int fd, off_t byte) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return std::string();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::vector<uint32_t> holding;
  ForEachOpenDescriptor([&](uint32_t pid, int fds, const char* name) {
    if ((pid == self && std::atoi(name) == fd) || !DescriptorOf(fds, name, file)) return true;
    // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 0 0": the locks the
    // description holds (a waiter's line has "->"), first and last byte.
    for (const std::string& line : ProcLines(FdInfoPath(pid, name), "lock")) {
      if (line.find("->") != std::string::npos) continue;
      std::istringstream fields(line);
      std::string id, kind, mode, access, owner, where, first, last;
      if (!(fields >> id >> kind >> mode >> access >> owner >> where >> first >> last)) continue;
      if (std::strtoll(first.c_str(), nullptr, 10) <= byte &&
          (last == "EOF" || std::strtoll(last.c_str(), nullptr, 10) >= byte)) {
        holding.push_back(pid);
        return false;
      }
    }
    return true;
  });
  std::string text;
  for (uint32_t pid : holding) text += (text.empty() ? "" : ", ") + ProcessHolder(pid).Text();
  return text;
}

bool FileHeldElsewhere(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return true;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  bool found = false;
  ForEachOpenDescriptor([&](uint32_t pid, int fds, const char* name) {
    if ((pid == self && std::atoi(name) == fd) || !DescriptorOf(fds, name, file) || PathOnlyDescriptor(pid, name))
      return true;
    found = MayWrite(pid, file);
    return !found;
  });
  return found;
}

}  // namespace platform
