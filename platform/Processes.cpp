#include "platform/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Win32Error.h"

namespace platform {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::string ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::string();
  buf.resize(static_cast<size_t>(n));
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename T>
bool ParseNumber(std::string_view text, T& value, int base = 10) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Parent id, start time and state from /proc/<pid>/stat. The command name
// sits in parentheses and may hold anything, so fields are counted from its
// last ')'.
bool ReadStat(uint32_t pid, uint32_t& parent, uint64_t& startTime, std::string& comm, char* state = nullptr) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (field 3); ppid is field 4, starttime field 22.
  if (fields.size() < 20) return false;
  if (state != nullptr) *state = fields[0][0];
  return ParseNumber(fields[1], parent) && ParseNumber(fields[19], startTime);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

bool ReadProcessEntry(uint32_t pid, ProcessEntry& out) {
  ProcessEntry e;
  e.pid = pid;
  std::string comm;
  if (!ReadStat(pid, e.parentPid, e.startTime, comm)) return false;
  e.exePath = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  if (!e.exePath.empty()) {
    size_t slash = e.exePath.rfind('/');
    e.exeName = slash == std::string::npos ? e.exePath : e.exePath.substr(slash + 1);
  } else {
    e.exeName = comm;
  }
  out = std::move(e);
  return true;
}

std::vector<uint32_t> ProcessIds() {
  std::vector<uint32_t> ids;
  DIR* dir = opendir("/proc");
  if (!dir) return ids;
  while (dirent* d = readdir(dir)) {
    uint32_t pid = 0;
    if (ParseNumber(std::string_view(d->d_name), pid) && pid != 0) ids.push_back(pid);
  }
  closedir(dir);
  return ids;
}

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> result;
  for (uint32_t pid : ProcessIds()) {
    ProcessEntry e;
    if (ReadProcessEntry(pid, e)) result.push_back(std::move(e));
  }
  std::sort(result.begin(), result.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return result;
}

uint64_t LiveProcessStartTime(uint32_t pid) {
  uint32_t parent = 0;
  uint64_t startTime = 0;
  std::string comm;
  char state = 0;
  if (!ReadStat(pid, parent, startTime, comm, &state) || state == 'Z' || state == 'X') return 0;
  return startTime;
}

bool MakerStillRuns(uint32_t pid, uint64_t start) {
  const uint64_t running = LiveProcessStartTime(pid);
  return running != 0 && (start == 0 || running == start);
}

bool ProcessCatchesSignal(uint32_t pid, int signal) {
  if (signal < 1 || signal > 64) return false;
  std::istringstream in(ReadSmallFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    std::string hex = line.substr(7);
    hex.erase(0, hex.find_first_not_of(" \t"));
    uint64_t mask = 0;
    if (!ParseNumber(std::string_view(hex), mask, 16)) return false;
    return (mask >> (signal - 1)) & 1;
  }
  return false;
}

std::string SelfExePath() { return ReadLink("/proc/self/exe"); }

std::optional<std::string> ProcReader::Read(const std::string& path, std::chrono::milliseconds wait) {
  if (gaveUp_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t reader = ::fork();
  if (reader < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (reader == 0) {
    // Only calls that are safe after a fork of a threaded process. The
    // copies of the parent's descriptors go first: the reader must not keep
    // a lock of the parent's held, nor be seen as a holder of its files.
    int answer = out[1];
    if (answer != 3) {
      if (::dup2(answer, 3) < 0) ::_exit(1);
      answer = 3;
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) ::_exit(0);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::_exit(1);
      }
      for (ssize_t written = 0; written < n;) {
        const ssize_t w = ::write(answer, buffer + written, static_cast<size_t>(n - written));
        if (w < 0 && errno != EINTR) ::_exit(1);
        if (w > 0) written += w;
      }
    }
  }
  ::close(out[1]);
  std::string text;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd look{out[0], POLLIN, 0};
    const int ready = ::poll(&look, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready == 0) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      ended = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  if (ended) {
    // Its output ended: it is exiting.
    while (::waitpid(reader, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
  }
  // Given up: a kill ends the reader's wait in the kernel. The bound is
  // spent, so it is not waited for here: one not ended at once is reaped
  // by a thread of its own whenever it ends.
  gaveUp_ = true;
  ::kill(reader, SIGKILL);
  if (::waitpid(reader, &status, WNOHANG) == 0) {
    std::thread([reader] {
      int ended = 0;
      while (::waitpid(reader, &ended, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return std::nullopt;
}

ProcessHandle::~ProcessHandle() { Close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

void ProcessHandle::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ProcessHandle ProcessHandle::Open(uint32_t pid, uint64_t expectedStartTime) {
  ProcessHandle h;
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return h;
  }
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return h;
  }
  h.fd_ = fd;
  h.pid_ = pid;
  if (expectedStartTime != 0) {
    // The pidfd pins whatever process has the id now; make sure it is the
    // one the caller saw.
    uint32_t parent = 0;
    uint64_t start = 0;
    std::string comm;
    if (!ReadStat(pid, parent, start, comm) || start != expectedStartTime) {
      h.Close();
      SetLastError(ERROR_INVALID_PARAMETER);
    }
  }
  return h;
}

bool ProcessHandle::HasExited() const { return WaitForExit(std::chrono::milliseconds(0)); }

bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool ProcessHandle::SendSignal(int signal) const {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (pid_ == 1 || pid_ == static_cast<uint32_t>(getpid())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (PidfdSendSignal(fd_, signal) != 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace platform
