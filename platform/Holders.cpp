#include "platform/Holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Processes.h"
#include "platform/Security.h"

namespace platform {

namespace {

thread_local FileHolder t_lastHolder;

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

// Whether the descriptor `fd` of `pid` was opened with O_PATH: a name held,
// nothing read or written through it.
bool PathOnlyDescriptor(uint32_t pid, const char* fd) {
  const std::string flags = ProcLine("/proc/" + std::to_string(pid) + "/fdinfo/" + fd, "flags");
  if (flags.empty()) return false;
  return (std::strtoul(flags.c_str(), nullptr, 8) & O_PATH) != 0;
}

// Whether the process, by the credentials the kernel checks access with,
// may write the file whose status is `target`. Unknown counts as may: a
// holder not understood is not ignored.
bool MayWrite(uint32_t pid, const struct stat& target, uint32_t& uid) {
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  unsigned long ids[4] = {0, 0, 0, 0};
  const std::string uids = ProcLine(status, "Uid");
  if (std::sscanf(uids.c_str(), "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4) return true;
  uid = static_cast<uint32_t>(ids[1]);
  const unsigned long fsUid = ids[3];
  if (fsUid == 0) return true;
  if (fsUid == target.st_uid) return (target.st_mode & S_IWUSR) != 0;
  if (target.st_mode & S_IWOTH) return true;
  if (!(target.st_mode & S_IWGRP)) return false;
  const std::string gids = ProcLine(status, "Gid");
  if (std::sscanf(gids.c_str(), "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4) return true;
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

std::string FileHolder::Text() const {
  if (pid == 0) return std::string();
  return "process " + std::to_string(pid) + " (account " + account + ", running " + program + ")";
}

namespace {

// What a process runs, for a line: its program file, else its command name.
std::string ProgramOf(uint32_t pid) {
  ProcessEntry entry;
  std::string program;
  if (ReadProcessEntry(pid, entry)) program = !entry.exePath.empty() ? entry.exePath : entry.exeName;
  return program.empty() ? "an unknown program" : program;
}

// A holder as a line names it: the process, its account (UINT32_MAX: not
// known) and what it runs.
FileHolder ProcessHolder(uint32_t pid, uint32_t uid, const std::string& program) {
  FileHolder holder;
  holder.pid = pid;
  holder.uid = uid;
  if (uid == UINT32_MAX)
    holder.account = "unknown";
  else if (holder.account = UserNameOf(uid); holder.account.empty())
    holder.account = std::to_string(uid);
  holder.program = program;
  return holder;
}

}  // namespace

FileHolder FindFileHolder(const std::string& hostPath) {
  FileHolder holder;
  struct stat target;
  if (::stat(hostPath.c_str(), &target) != 0) return holder;
  for (uint32_t pid : ProcessIds()) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    bool counts = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      struct stat st;
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 && st.st_ino == target.st_ino &&
          st.st_dev == target.st_dev && !PathOnlyDescriptor(pid, f->d_name)) {
        counts = true;
        break;
      }
    }
    ::closedir(fds);
    uint32_t uid = UINT32_MAX;
    if (!counts || !MayWrite(pid, target, uid)) continue;
    const std::string program = ProgramOf(pid);
    if (!holder) {
      std::vector<std::string> programs = std::move(holder.programs);
      holder = ProcessHolder(pid, uid, program);
      holder.programs = std::move(programs);
    }
    holder.programs.push_back(program);
  }
  if (holder) t_lastHolder = holder;
  return holder;
}

FileHolder LastFileHolder() { return t_lastHolder; }

std::string LockHolders(int fd, off_t byte) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return std::string();
  const uint32_t self = static_cast<uint32_t>(::getpid());
  std::string text;
  for (uint32_t pid : ProcessIds()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (pid == self && std::atoi(entry->d_name) == fd) continue;
      struct stat st {};
      if (::fstatat(::dirfd(fds), entry->d_name, &st, 0) != 0 || st.st_ino != file.st_ino || st.st_dev != file.st_dev)
        continue;
      // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:123 0 0": the locks the
      // description holds (a waiter's line has "->"), first and last byte.
      std::ifstream info(proc + "/fdinfo/" + entry->d_name);
      std::string line;
      while (!holds && std::getline(info, line)) {
        if (line.rfind("lock:", 0) != 0 || line.find("->") != std::string::npos) continue;
        std::istringstream fields(line.substr(5));
        std::string id, kind, mode, access, owner, where, first, last;
        if (!(fields >> id >> kind >> mode >> access >> owner >> where >> first >> last)) continue;
        holds = std::strtoll(first.c_str(), nullptr, 10) <= byte &&
                (last == "EOF" || std::strtoll(last.c_str(), nullptr, 10) >= byte);
      }
      if (holds) break;
    }
    ::closedir(fds);
    if (!holds) continue;
    struct stat owner {};
    const uint32_t uid = ::stat(proc.c_str(), &owner) == 0 ? owner.st_uid : UINT32_MAX;
    text += (text.empty() ? "" : ", ") + ProcessHolder(pid, uid, ProgramOf(pid)).Text();
  }
  return text;
}


std::string CommandLineOf(uint32_t pid) {
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0' || c == '\n') c = ' ';
  if (text.empty()) {
    ProcessEntry entry;
    if (ReadProcessEntry(pid, entry)) text = entry.exeName;
  }
  return text;
}

}  // namespace platform
