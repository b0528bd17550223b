#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/StateRoot.h"

namespace platform {
namespace {

void AppendNumber(std::string& out, long value, int width) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (int pad = width - static_cast<int>(result.ptr - buffer); pad > 0; --pad) out += '0';
  out.append(buffer, result.ptr);
}

std::string UtcNow() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts {};
  ::gmtime_r(&now.tv_sec, &parts);
  std::string out;
  AppendNumber(out, parts.tm_year + 1900L, 4);
  out += '-';
  AppendNumber(out, parts.tm_mon + 1L, 2);
  out += '-';
  AppendNumber(out, parts.tm_mday, 2);
  out += 'T';
  AppendNumber(out, parts.tm_hour, 2);
  out += ':';
  AppendNumber(out, parts.tm_min, 2);
  out += ':';
  AppendNumber(out, parts.tm_sec, 2);
  out += '.';
  AppendNumber(out, now.tv_nsec / 1000000, 3);
  out += 'Z';
  return out;
}

std::string OneLine(const CWideString& text) {
  std::string utf8 = text.ToUtf8();
  for (char& c : utf8) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return utf8;
}

// A source name becomes a file name: path separators and control characters
// cannot stand in it.
std::string SourceFileName(const CWideString& source) {
  std::string name = OneLine(source);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

std::mutex g_syslogLock;

void SendToSyslog(const std::string& ident, uint16_t type, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_syslogLock);
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(SyslogPriority(type), "%s", text.c_str());
  ::closelog();
}

}  // namespace

std::string EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "Success";
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
      return "AuditFailure";
    default: {
      std::string out;
      AppendNumber(out, type, 1);
      return out;
    }
  }
}

namespace {

constexpr int kKeptFiles = 3;                 // <file>.1 to <file>.3
constexpr size_t kMaxLine = 64 * 1024;        // a report longer than this is cut
std::atomic<uint64_t> g_rotationSize{1u << 20};
std::atomic<int64_t> g_refusalIntervalMs{60 * 1000};

std::string RootFolder() { return StatePath("log/eventlog"); }
std::string AccountsFolder() { return StatePath("log/eventlog/accounts"); }

// Root's folder: root writes there alone; the Local group reads.
uint32_t EnsureRootFolder() {
  const std::string folder = RootFolder();
  if (uint32_t error = EnsurePrivateFolder(folder, 0750)) return error;
  if (::geteuid() != 0) return 0;
  int fd = -1;
  if (OpenStateFolder(folder, fd) != 0) return 0;
  struct stat st {};
  const std::optional<gid_t> local = LocalGroupId();
  // In a user namespace that does not map the group the folder stays root's.
  if (local && ::fstat(fd, &st) == 0 && st.st_uid == 0 && st.st_gid != *local)
    (void)::fchown(fd, static_cast<uid_t>(-1), *local);
  ::close(fd);
  return 0;
}

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Shifts <name> to <name>.1 (and .1 to .2, ...; the oldest goes) in the
// folder `folder`. False when <name> itself could not move.
bool ShiftFiles(int folder, const std::string& name) {
  for (int n = kKeptFiles - 1; n >= 1; --n)
    ::renameat(folder, Numbered(name, n).c_str(), folder, Numbered(name, n + 1).c_str());
  return ::renameat(folder, name.c_str(), folder, Numbered(name, 1).c_str()) == 0;
}

// Moves the file behind `fd` to <path>.1, unless another writer did so
// already. Root's writers take a lock only root can open; another account's
// writers take the lock of their own file and leave the rotation to
// whoever holds it.
void Rotate(int fd, const std::string& path, bool root) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return;
  // The names are changed through the folder's descriptor, reached from the
  // state root's (root's own file lies in root's folder, beside the lock).
  std::string name;
  const int folder = OpenFolderOfPath(path, name);
  if (folder < 0) return;
  int lock = -1;
  if (root) {
    lock = ::openat(folder, ".rotation.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      ::close(folder);
      return;
    }
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(folder);
    return;
  }
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == mine.st_ino &&
      now.st_dev == mine.st_dev) {
    // A name another account holds beside ours cannot be replaced: the file
    // starts over, and the bound holds all the same.
    if (!ShiftFiles(folder, name)) (void)::ftruncate(fd, 0);
  }
  if (lock >= 0) ::close(lock);
  else ::flock(fd, LOCK_UN);
  ::close(folder);
}

void RotateWhenFull(int fd, const std::string& path, bool root) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= g_rotationSize.load()) Rotate(fd, path, root);
}

// Root's own file: made exclusively, with mode 0640. What else stands at its
// name (a link, another account's file or a file writable by others, left
// by an older build whose folder the Local group could write) is never
// written: a foreign entry is removed, root's old group-writable file is
// rotated away, so whoever still holds it open writes only the old file.
int OpenRootFileIn(int folder, const std::string& name, const std::string& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool made = true;
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
    }
    struct stat st {};
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
    if (opened && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
      if (made) {
        const std::optional<gid_t> local = LocalGroupId();
        (void)::fchown(fd, static_cast<uid_t>(-1), local ? *local : 0);
        ::fchmod(fd, 0640);  // the umask may have taken bits
        return fd;
      }
      if ((st.st_mode & 0022) == 0) {
        ::fcntl(fd, F_SETFL, O_APPEND);
        return fd;
      }
      Rotate(fd, path, true);
      ::close(fd);
      continue;
    }
    if (fd >= 0) ::close(fd);
    if (fd < 0 && errno != ELOOP && errno != ENXIO && errno != EACCES && errno != EPERM) return -1;
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

// The file is made and opened from its folder's descriptor, reached from the
// state root's: a link on the way is never followed.
int OpenRootFile(const std::string& path) {
  std::string name;
  const int folder = OpenFolderOfPath(path, name);
  if (folder < 0) return -1;
  const int fd = OpenRootFileIn(folder, name, path);
  ::close(folder);
  return fd;
}

// ---- refusals

struct RefusalWindow {
  std::chrono::steady_clock::time_point start;
  std::string startText;  // UTC time the window began
  uint64_t unreported = 0;
  CWideString source;
  uint16_t type = 0;
  CWideString lastText;
};

struct Refusals {
  std::mutex lock;
  std::condition_variable pending;
  std::map<std::string, RefusalWindow> windows;
  bool flusher = false;
};

Refusals& TheRefusals() {
  static auto* refusals = new Refusals;  // the flusher thread outlives static destruction
  return *refusals;
}

std::chrono::milliseconds RefusalInterval() { return std::chrono::milliseconds(g_refusalIntervalMs.load()); }

// Writes the counts of windows that are over, and starts the next window of
// each; answers when the earliest open count is due.
std::optional<std::chrono::steady_clock::time_point> FlushDue(std::unique_lock<std::mutex>& guard) {
  Refusals& r = TheRefusals();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    auto due = r.windows.end();
    for (auto it = r.windows.begin(); it != r.windows.end();) {
      RefusalWindow& w = it->second;
      const auto end = w.start + RefusalInterval();
      if (w.unreported == 0) {
        it = end <= now ? r.windows.erase(it) : std::next(it);
        continue;
      }
      if (end <= now) {
        due = it;
        break;
      }
      if (!next || end < *next) next = end;
      ++it;
    }
    if (due == r.windows.end()) return next;
    RefusalWindow& w = due->second;
    const CWideString source = w.source;
    const uint16_t type = w.type;
    const CWideString text = w.lastText + CWideString::FromUtf8(" (and " + std::to_string(w.unreported) +
                                                                " more since " + w.startText + ")");
    w.start = now;
    w.startText = UtcNow();
    w.unreported = 0;
    guard.unlock();
    ReportEvent(source, type, text);
    guard.lock();
  }
}

void RunFlusher() {
  Refusals& r = TheRefusals();
  std::unique_lock<std::mutex> guard(r.lock);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> next = FlushDue(guard);
    if (next) r.pending.wait_until(guard, *next);
    else r.pending.wait(guard);
  }
}

}  // namespace

std::string EventLogPath(const CWideString& source, std::optional<uid_t> account) {
  const uid_t uid = account.value_or(::geteuid());
  if (uid == 0) return RootFolder() + "/" + SourceFileName(source) + ".log";
  return AccountsFolder() + "/" + SourceFileName(source) + "." + std::to_string(uid) + ".log";
}

uint64_t SetEventLogRotationSize(uint64_t bytes) { return g_rotationSize.exchange(bytes); }

std::chrono::milliseconds SetRefusalReportInterval(std::chrono::milliseconds interval) {
  // Changed under the flusher's lock: a flusher between its look at the
  // windows and its wait would otherwise miss the call and sleep out the old
  // interval.
  Refusals& r = TheRefusals();
  std::chrono::milliseconds previous;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    previous = std::chrono::milliseconds(g_refusalIntervalMs.exchange(interval.count()));
  }
  r.pending.notify_all();
  return previous;
}

bool ReportEvent(const CWideString& source, uint16_t type, const CWideString& text) {
  std::string ident = OneLine(source);
  std::string body = OneLine(text);
  if (body.size() > kMaxLine) body.resize(kMaxLine);
  std::string line = UtcNow() + '\t' + ident + '\t' + EventTypeName(type) + '\t' + body + '\n';

  const bool root = ::geteuid() == 0;
  const std::string path = EventLogPath(source);
  bool written = false;
  int fd = -1;
  if (root) {
    // Root makes both folders; the accounts' one is where other accounts
    // report, so it exists before the first of them does.
    if (EnsureRootFolder() == 0) {
      EnsureGroupFolder(AccountsFolder());
      fd = OpenRootFile(path);
    }
  } else if (EnsureGroupFolder(AccountsFolder()) == 0) {
    fd = OpenHostFileForWriting(path, false, 0600);
  }
  if (fd >= 0) {
    // One write per line keeps concurrent writers' lines whole.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    written = n == static_cast<ssize_t>(line.size());
    RotateWhenFull(fd, path, root);
    ::close(fd);
  }
  SendToSyslog(ident, type, body);
  return written;
}

bool ReportRefusal(const CWideString& source, uint16_t type, const std::string& peer, const CWideString& text) {
  Refusals& r = TheRefusals();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    const std::string key = OneLine(source) + '\n' + peer;
    const auto now = std::chrono::steady_clock::now();
    auto found = r.windows.find(key);
    if (found != r.windows.end() && (now - found->second.start < RefusalInterval() || found->second.unreported > 0)) {
      RefusalWindow& w = found->second;
      ++w.unreported;
      w.source = source;
      w.type = type;
      w.lastText = text;
      if (!r.flusher) {
        r.flusher = true;
        std::thread(RunFlusher).detach();
      }
      r.pending.notify_all();
      return false;
    }
    if (r.windows.size() >= 1024) {
      // Many peers: windows that are over and owe no count go.
      for (auto it = r.windows.begin(); it != r.windows.end();)
        it = it->second.unreported == 0 && now - it->second.start >= RefusalInterval() ? r.windows.erase(it)
                                                                                       : std::next(it);
    }
    RefusalWindow& w = r.windows[key];
    w = RefusalWindow{};
    w.start = now;
    w.startText = UtcNow();
  }
  return ReportEvent(source, type, text);
}

}  // namespace platform
