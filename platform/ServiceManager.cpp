#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/CommandBound.h"
#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

// ---------------------------------------------------------------- names

bool ValidServiceName(const CWideString& name) {
  if (name.GetLength() == 0 || name.GetLength() > 256) return false;
  for (char16_t c : name.View()) {
    if (c == u'/' || c == u'\\' || c < 0x20) return false;
  }
  return true;
}

// Run files are named after the service name folded to lower case, so that
// every spelling of a name finds the same files.
std::string FileKey(const CWideString& name) {
  std::string utf8 = name.ToUtf8();
  for (char& c : utf8) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = EscapeFileName(utf8, kHex);
  // Long names keep a readable head and a hash of the whole, so that the
  // control socket's name fits a socket address.
  return ShortenFileName(out, 64, 40, out, kHex);
}

std::string RunFolder() { return StatePath("run/services"); }
std::string RunFile(const std::string& key, const char* suffix) { return RunFolder() + "/" + key + suffix; }

// Only root writes here: another account could otherwise plant a control
// socket or a pid file of its own.
uint32_t EnsureRunFolder() { return EnsurePrivateFolder(RunFolder()); }

// ---------------------------------------------------------------- files

// Run files are written and renamed through their folder's descriptor,
// reached from the state root's: a link on the way is never followed.
bool WriteFileAtomic(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::string name;
  const int folder = OpenFolderOfPath(path, name);
  if (folder < 0) return false;
  const std::string temp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0;
    if (!ok) ::unlinkat(folder, temp.c_str(), 0);
  }
  ::close(folder);
  return ok;
}

// The numbers a run file holds; none when it cannot be read.
std::vector<uint64_t> ReadNumbers(const std::string& path) {
  std::vector<uint64_t> out;
  const int fd = OpenPathNoLinks(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return out;
  const std::string text = ReadRecordFile(fd);
  ::close(fd);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    if (p >= end) break;
    uint64_t value = 0;
    auto result = std::from_chars(p, end, value);
    if (result.ec != std::errc()) break;
    out.push_back(value);
    p = result.ptr;
  }
  return out;
}

std::string JoinNumbers(std::initializer_list<uint64_t> values) {
  std::string out;
  char buffer[24];
  for (uint64_t value : values) {
    if (!out.empty()) out += ' ';
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
  out += '\n';
  return out;
}

// An exclusive lock on a lock file, held for the object's life. Only its
// owner opens the file (0600, never through a link): an account that could
// open it could hold it. The wait is bounded all the same; past it the
// caller goes on without the lock rather than hang.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = OpenPathNoLinks(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd_, 0600);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- processes

struct PidRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;
};

bool ReadPidFile(const std::string& key, PidRecord& out) {
  std::vector<uint64_t> values = ReadNumbers(RunFile(key, ".pid"));
  if (values.size() < 2) return false;
  out.pid = static_cast<pid_t>(values[0]);
  out.startTime = values[1];
  return true;
}

bool Alive(const PidRecord& record) {
  return record.pid > 0 && record.startTime != 0 &&
         LiveProcessStartTime(static_cast<uint32_t>(record.pid)) == record.startTime;
}

// Only the process recorded is signalled, never a newcomer with its id.
void EndProcess(const PidRecord& record, milliseconds gracePeriod) {
  if (!Alive(record)) return;
  ProcessHandle process = ProcessHandle::Open(static_cast<uint32_t>(record.pid), record.startTime);
  if (!process.IsValid() || !Alive(record)) return;
  if (gracePeriod.count() > 0) {
    process.SendSignal(SIGTERM);
    if (process.WaitForExit(gracePeriod)) return;
  }
  process.SendSignal(SIGKILL);
  process.WaitForExit(KilledProcessWait(milliseconds(5000)));
}

uint32_t Win32FromSpawnErrno(int error) {
  return error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : Win32ErrorFromErrno(error);
}

bool ReadFull(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What the children of SpawnDetached report through their pipe; one write
// each, so records never interleave.
struct SpawnReport {
  enum : int32_t { kChild = 1, kForkFailed = 2, kExecFailed = 3 };
  int32_t kind;
  int32_t value;  // the grandchild's pid, or the errno of what failed
};

// The account a service runs under (its record's "ObjectName"), resolved
// before fork: the children only call setgroups, setgid and setuid.
struct LogOnAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, as initgroups would set them
};

// Empty for LocalSystem (the starter's own account); ERROR_SERVICE_LOGON_FAILED
// for an account the machine lacks or one a starter other than root cannot
// become.
uint32_t ResolveLogOnAccount(const CWideString& objectName, std::optional<LogOnAccount>& out) {
  out.reset();
  CWideString name = objectName;
  if (name.GetLength() == 0 || name.CompareNoCase(u"LocalSystem") == 0) return 0;
  if (name.GetLength() > 2 && name[0] == u'.' && name[1] == u'\\') name = name.Mid(2);
  const std::string user = name.ToUtf8();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return ERROR_SERVICE_LOGON_FAILED;
  LogOnAccount account{pw.pw_uid, pw.pw_gid, AccountGroups(user, pw.pw_gid)};
  if (::geteuid() != 0 && account.uid != ::geteuid()) return ERROR_SERVICE_LOGON_FAILED;
  out = std::move(account);
  return 0;
}

// Starts the program in a session of its own, as a grandchild, so that it
// belongs to no process of its starter and no starter has to reap it.
// Everything the children need is prepared before fork: after it they only
// make async-signal-safe calls.
uint32_t SpawnDetached(const std::string& program, std::vector<std::string> args,
                       std::vector<std::string> environment, pid_t& pid,
                       const std::optional<LogOnAccount>& account = std::nullopt) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const char* path = program.c_str();

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2];
  if (devNull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    if (devNull >= 0) ::close(devNull);
    return Win32ErrorFromErrno(error);
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(devNull);
    ::close(report[0]);
    ::close(report[1]);
    return Win32ErrorFromErrno(error);
  }
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      if (::chdir("/") != 0) {
      }
      // A starter's umask (a root shell's may be 0) never opens what the
      // service makes without a mode of its own.
      ::umask(022);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
      // Handles of the starter do not reach the service.
      ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
      // The service's own account: groups first, the user last, and all of
      // it or no start at all.
      bool becameAccount = true;
      if (account) {
        becameAccount = ::setgroups(account->groups.size(), account->groups.data()) == 0 &&
                        ::setresgid(account->gid, account->gid, account->gid) == 0 &&
                        ::setresuid(account->uid, account->uid, account->uid) == 0;
      }
      if (becameAccount) ::execve(path, argv.data(), envp.data());
      const SpawnReport failed{SpawnReport::kExecFailed, errno};
      ssize_t ignored = ::write(report[1], &failed, sizeof failed);
      (void)ignored;
      ::_exit(127);
    }
    const SpawnReport forked =
        child < 0 ? SpawnReport{SpawnReport::kForkFailed, errno} : SpawnReport{SpawnReport::kChild, child};
    ssize_t ignored = ::write(report[1], &forked, sizeof forked);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(devNull);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Both children write to the pipe in no fixed order; it is read to its
  // end, which comes when the program runs or the grandchild has exited.
  pid_t child = -1;
  int error = 0;
  bool failed = false;
  SpawnReport record{};
  while (ReadFull(report[0], &record, sizeof record)) {
    if (record.kind == SpawnReport::kChild) {
      child = record.value;
    } else {
      failed = true;
      error = record.value;
    }
  }
  ::close(report[0]);
  if (failed) return Win32FromSpawnErrno(error);
  if (child <= 0) return ERROR_GEN_FAILURE;
  pid = child;
  return 0;
}

// `entries` without the variables `own` sets, then `own`.
std::vector<std::string> WithEntries(std::vector<std::string> entries, const std::vector<std::string>& own) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::erase_if(entries, [&](const std::string& entry) {
    for (const std::string& mine : own) {
      if (nameOf(mine) == nameOf(entry)) return true;
    }
    return false;
  });
  entries.insert(entries.end(), own.begin(), own.end());
  return entries;
}

// The starter's environment without the variables `own` sets, then `own`.
std::vector<std::string> WithOwnEnvironment(const std::vector<std::string>& own) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) merged.emplace_back(*entry);
  return WithEntries(std::move(merged), own);
}

// What a started program runs with, none of its starter's variables (its
// HOME, its PATH, what its shell holds): a fixed PATH, the state root, then
// `own`. A program of this system (`settings`) also keeps the
// starter's TELU_* settings, its temporary folder and a sanitizer's options.
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& own, bool settings) {
  std::vector<std::string> clean = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "TELU_ROOT=" + StateRoot()};
  for (char** entry = environ; settings && entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool sanitizer = name.size() > 12 && name.substr(name.size() - 12) == "SAN_OPTIONS";
    if (name.rfind("TELU_", 0) == 0 || name == "TMPDIR" || sanitizer) clean = WithEntries(std::move(clean), {*entry});
  }
  return WithEntries(std::move(clean), own);
}

// Root runs no program that another account could replace (but the one it
// runs as): 5, and one line that names what is wrong.
uint32_t RefuseUntrustedProgram(const std::string& program, const std::optional<LogOnAccount>& account,
                                const std::string& starter) {
  // The program runs from "/" (see SpawnDetached).
  const std::optional<std::string> refusal =
      ProgramRefusal(program.empty() || program[0] == '/' ? program : "/" + program, account ? account->uid : 0);
  if (!refusal) return 0;
  ReportDiagnostic("service manager", starter + *refusal);
  return ERROR_ACCESS_DENIED;
}

// ---------------------------------------------------------------- status

struct StatusRecord {
  pid_t pid = 0;
  ServiceStatus status;
};

bool ReadStatusFile(const std::string& key, StatusRecord& out) {
  std::vector<uint64_t> v = ReadNumbers(RunFile(key, ".status"));
  if (v.size() < 8) return false;
  out.pid = static_cast<pid_t>(v[0]);
  out.status.serviceType = static_cast<uint32_t>(v[1]);
  out.status.currentState = static_cast<uint32_t>(v[2]);
  out.status.controlsAccepted = static_cast<uint32_t>(v[3]);
  out.status.win32ExitCode = static_cast<uint32_t>(v[4]);
  out.status.serviceSpecificExitCode = static_cast<uint32_t>(v[5]);
  out.status.checkPoint = static_cast<uint32_t>(v[6]);
  out.status.waitHint = static_cast<uint32_t>(v[7]);
  return true;
}

bool WriteStatusFile(const std::string& key, pid_t pid, const ServiceStatus& s) {
  return WriteFileAtomic(RunFile(key, ".status"),
                         JoinNumbers({static_cast<uint64_t>(pid), s.serviceType, s.currentState, s.controlsAccepted,
                                      s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint}));
}

void RemoveRunFiles(const std::string& key) {
  std::string name;
  const int folder = OpenFolderOfPath(RunFile(key, ".pid"), name);
  if (folder < 0) return;
  ::unlinkat(folder, name.c_str(), 0);
  ::unlinkat(folder, (key + ".status").c_str(), 0);
  ::close(folder);
}

struct RunState {
  ServiceStatus status;
  PidRecord process;
  bool active = false;  // a live process that has not reported stopped
};

RunState ComputeRunState(const std::string& key, bool plainProcess) {
  RunState run;
  if (!ReadPidFile(key, run.process)) return run;
  StatusRecord reported;
  bool hasStatus = ReadStatusFile(key, reported) && reported.pid == run.process.pid;
  bool stoppedReport = hasStatus && reported.status.currentState == SERVICE_STOPPED;
  if (!Alive(run.process)) {
    if (stoppedReport) {
      run.status = reported.status;
    } else if (!(plainProcess && hasStatus && reported.status.currentState == SERVICE_STOP_PENDING)) {
      // The program ended without saying it stopped.
      run.status.win32ExitCode = ERROR_PROCESS_ABORTED;
    }
    run.status.currentState = SERVICE_STOPPED;
    run.status.controlsAccepted = 0;
    run.status.processId = 0;
    return run;
  }
  if (stoppedReport) {
    run.status = reported.status;
    run.status.processId = 0;
    return run;
  }
  run.active = true;
  run.status.processId = static_cast<uint32_t>(run.process.pid);
  if (plainProcess) {
    run.status.currentState = hasStatus && reported.status.currentState == SERVICE_STOP_PENDING
                                  ? SERVICE_STOP_PENDING
                                  : SERVICE_RUNNING;
    run.status.controlsAccepted = SERVICE_ACCEPT_STOP;
  } else if (hasStatus) {
    run.status = reported.status;
    run.status.processId = static_cast<uint32_t>(run.process.pid);
  } else {
    run.status.currentState = SERVICE_START_PENDING;
  }
  return run;
}

// ---------------------------------------------------------------- records

CWideString RecordPath(const CWideString& name) { return CWideString(kServicesKey) + u"\\" + name; }

uint32_t OpenRecordKey(const CWideString& name, uint32_t access, RegKey& key) {
  if (!ValidServiceName(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
  uint32_t error = RegKey::Open(RegRoot::LocalMachine, RecordPath(name), access, key);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  return error;
}

// The name as the service was created.
CWideString StoredName(const RegKey& key, const CWideString& fallback) {
  CWideString path = key.GetPath();
  int slash = path.ReverseFind(u'\\');
  return slash >= 0 ? path.Mid(slash + 1) : fallback;
}

uint32_t Dword(const RegKey& key, const char16_t* name, uint32_t fallback) {
  uint32_t value = 0;
  return key.GetDword(name, value) == 0 ? value : fallback;
}

CWideString Text(const RegKey& key, const char16_t* name) {
  CWideString value;
  key.GetString(name, value, true);
  return value;
}

bool MarkedForDelete(const RegKey& key) { return Dword(key, u"DeleteFlag", 0) != 0; }
bool IsPlain(const RegKey& key) { return Dword(key, u"PlainProcess", 0) != 0; }

void ReadConfig(const RegKey& key, const CWideString& name, ServiceConfig& config) {
  config.serviceType = Dword(key, u"Type", SERVICE_WIN32_OWN_PROCESS);
  config.startType = Dword(key, u"Start", SERVICE_DEMAND_START);
  config.errorControl = Dword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
  config.binaryPath = Text(key, u"ImagePath");
  config.loadOrderGroup = Text(key, u"Group");
  config.dependencies.clear();
  key.GetMultiString(u"DependOnService", config.dependencies);
  config.account = Text(key, u"ObjectName");
  if (config.account.CompareNoCase(u"LocalSystem") == 0) config.account = CWideString();
  config.displayName = Text(key, u"DisplayName");
  if (config.displayName.GetLength() == 0) config.displayName = name;
  config.description = Text(key, u"Description");
  config.delayedAutoStart = Dword(key, u"DelayedAutostart", 0) != 0;
  config.plainProcess = IsPlain(key);
  config.environment.clear();
  key.GetMultiString(u"Environment", config.environment);
}

uint32_t WriteChange(RegKey& key, const ServiceConfigChange& change) {
  uint32_t error = 0;
  auto keep = [&error](uint32_t result) {
    if (error == 0) error = result;
  };
  if (change.serviceType) keep(key.SetDword(u"Type", *change.serviceType));
  if (change.startType) keep(key.SetDword(u"Start", *change.startType));
  if (change.errorControl) keep(key.SetDword(u"ErrorControl", *change.errorControl));
  if (change.binaryPath) keep(key.SetString(u"ImagePath", *change.binaryPath, REG_EXPAND_SZ));
  if (change.loadOrderGroup) keep(key.SetString(u"Group", *change.loadOrderGroup));
  if (change.dependencies) keep(key.SetMultiString(u"DependOnService", *change.dependencies));
  if (change.account) {
    keep(key.SetString(u"ObjectName", change.account->GetLength() == 0 ? CWideString(u"LocalSystem") : *change.account));
  }
  if (change.displayName) keep(key.SetString(u"DisplayName", *change.displayName));
  if (change.description) keep(key.SetString(u"Description", *change.description));
  if (change.delayedAutoStart) keep(key.SetDword(u"DelayedAutostart", *change.delayedAutoStart ? 1 : 0));
  if (change.plainProcess) keep(key.SetDword(u"PlainProcess", *change.plainProcess ? 1 : 0));
  if (change.environment) keep(key.SetMultiString(u"Environment", *change.environment));
  return error;
}

ServiceConfigChange FullChange(const ServiceConfig& config) {
  ServiceConfigChange change;
  change.serviceType = config.serviceType;
  change.startType = config.startType;
  change.errorControl = config.errorControl;
  change.binaryPath = config.binaryPath;
  change.loadOrderGroup = config.loadOrderGroup;
  change.dependencies = config.dependencies;
  change.account = config.account;
  change.displayName = config.displayName;
  change.description = config.description;
  change.delayedAutoStart = config.delayedAutoStart;
  change.plainProcess = config.plainProcess;
  change.environment = config.environment;
  return change;
}

// Record changes of all processes go one at a time.
std::string RecordsLockPath() { return RunFolder() + "/.records.lock"; }

void RemoveRecord(const CWideString& name, const std::string& fileKey) {
  RegKey services;
  if (RegKey::Open(RegRoot::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services", KEY_ALL_ACCESS, services) == 0) {
    services.DeleteTree(name);
  }
  RemoveRunFiles(fileKey);
}

// A service marked for delete goes once it no longer runs. Returns true when
// it went.
bool FinishDeleteIfStopped(const CWideString& name) {
  EnsureRunFolder();
  FileLock records(RecordsLockPath());
  RegKey key;
  if (OpenRecordKey(name, KEY_READ, key) != 0 || !MarkedForDelete(key)) return false;
  std::string fileKey = FileKey(name);
  if (ComputeRunState(fileKey, IsPlain(key)).active) return false;
  key.Close();
  RemoveRecord(name, fileKey);
  return true;
}

// Opens a record for an operation; a service that was marked for delete and
// has stopped is removed first.
uint32_t OpenRecord(const CWideString& name, uint32_t access, RegKey& key) {
  uint32_t error = OpenRecordKey(name, access, key);
  if (error != 0) return error;
  if (MarkedForDelete(key)) {
    key.Close();
    if (FinishDeleteIfStopped(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return OpenRecordKey(name, access, key);
  }
  return 0;
}

// ---------------------------------------------------------------- command line

// Windows programs name themselves by Windows paths; C: is the host's root
// unless the path is a host path already.
std::string HostProgramPath(const CWideString& program) {
  std::string utf8 = program.ToUtf8();
  if (utf8.size() >= 3 && (utf8[0] == 'C' || utf8[0] == 'c') && utf8[1] == ':' && utf8[2] == '\\') {
    utf8.erase(0, 2);
  }
  for (char& c : utf8) {
    if (c == '\\') c = '/';
  }
  return utf8;
}

// ---------------------------------------------------------------- control socket

// Binds or connects a Unix socket to a file in the run folder.
int SocketCall(int fd, const std::string& fileName, bool bindIt) {
  return UnixSocketAt(fd, RunFolder(), fileName, bindIt);
}

uint32_t DeliverControl(const std::string& key, uint32_t control, milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  uint32_t result = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (SocketCall(fd, key + ".sock", false) == 0) {
    uint32_t answer = 0;
    if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control && ReadFull(fd, &answer, sizeof answer)) {
      result = answer;
    }
  }
  ::close(fd);
  return result;
}

// A control connection the dispatcher turned away, in the service's event
// log (its standard error goes nowhere).
void RefuseControl(const CWideString& service, const std::optional<PeerCredentials>& peer, const uint32_t* control) {
  std::string text = control != nullptr ? "Control code " + std::to_string(*control) + " refused" : "Connection refused";
  text += " from " + (peer ? PeerText(*peer) : std::string("an unknown peer"));
  text += control != nullptr ? ": only root may send it" : ": not root and not of the group " + LocalGroupName();
  ReportDiagnostic("service-control", service.ToUtf8() + ": " + text);
  // One line a minute per account, with a count: a flood stays a few lines.
  const std::string key = std::string(control != nullptr ? "control" : "connection") + " uid " +
                          (peer ? std::to_string(peer->uid) : std::string("unknown"));
  ReportRefusal(service, EVENTLOG_WARNING_TYPE, key, CWideString::FromUtf8(text));
}

bool IsPending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

std::mutex g_controlLock;
IServiceControl* g_control = nullptr;

}  // namespace

// ================================================================ manager

ServiceManager::ServiceManager() : ServiceManager(Options()) {}
ServiceManager::ServiceManager(Options options) : options_(options) {}

uint32_t ServiceManager::CreateService(const CWideString& name, const ServiceConfig& config) {
  if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
  if (config.binaryPath.GetLength() == 0) return ERROR_INVALID_PARAMETER;
  if (uint32_t error = EnsureRunFolder()) return error;
  FileLock records(RecordsLockPath());
  std::string fileKey = FileKey(name);
  RegKey existing;
  if (OpenRecordKey(name, KEY_READ, existing) == 0) {
    if (!MarkedForDelete(existing)) return ERROR_SERVICE_EXISTS;
    if (ComputeRunState(fileKey, IsPlain(existing)).active) return ERROR_SERVICE_MARKED_FOR_DELETE;
    existing.Close();
    RemoveRecord(name, fileKey);
  }
  RegKey key;
  if (uint32_t error = RegKey::Create(RegRoot::LocalMachine, RecordPath(name), KEY_ALL_ACCESS, key)) return error;
  if (uint32_t error = WriteChange(key, FullChange(config))) {
    key.Close();
    RemoveRecord(name, fileKey);
    return error;
  }
  RemoveRunFiles(fileKey);
  return 0;
}

uint32_t ServiceManager::OpenService(const CWideString& name) {
  RegKey key;
  return OpenRecord(name, KEY_READ, key);
}

uint32_t ServiceManager::QueryConfig(const CWideString& name, ServiceConfig& config) {
  RegKey key;
  if (uint32_t error = OpenRecord(name, KEY_READ, key)) return error;
  ReadConfig(key, StoredName(key, name), config);
  return 0;
}

uint32_t ServiceManager::ChangeConfig(const CWideString& name, const ServiceConfigChange& change) {
  if (change.binaryPath && change.binaryPath->GetLength() == 0) return ERROR_INVALID_PARAMETER;
  if (uint32_t error = EnsureRunFolder()) return error;
  RegKey key;
  if (uint32_t error = OpenRecord(name, KEY_ALL_ACCESS, key)) return error;
  FileLock records(RecordsLockPath());
  if (MarkedForDelete(key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  return WriteChange(key, change);
}

uint32_t ServiceManager::SetAccessList(const CWideString& name, const std::vector<uint8_t>& descriptor) {
  RegKey key;
  if (uint32_t error = OpenRecord(name, KEY_ALL_ACCESS, key)) return error;
  RegKey security;
  if (uint32_t error = key.CreateSubKey(u"Security", KEY_ALL_ACCESS, security)) return error;
  return security.SetBinary(u"Security", descriptor);
}

uint32_t ServiceManager::QueryAccessList(const CWideString& name, std::vector<uint8_t>& descriptor) {
  RegKey key;
  if (uint32_t error = OpenRecord(name, KEY_READ, key)) return error;
  descriptor.clear();
  RegKey security;
  if (key.OpenSubKey(u"Security", KEY_READ, security) != 0) return 0;
  security.GetBinary(u"Security", descriptor);
  return 0;
}

uint32_t ServiceManager::QueryStatus(const CWideString& name, ServiceStatus& status) {
  RegKey key;
  if (uint32_t error = OpenRecordKey(name, KEY_READ, key)) return error;
  RunState run = ComputeRunState(FileKey(name), IsPlain(key));
  status = run.status;
  // A service marked for delete answers once more with its final status.
  if (!run.active && MarkedForDelete(key)) {
    key.Close();
    FinishDeleteIfStopped(name);
  }
  return 0;
}

uint32_t ServiceManager::StartService(const CWideString& name) { return StartService(name, 0); }

uint32_t ServiceManager::StartService(const CWideString& name, int depth) {
  RegKey key;
  CWideString storedName;
  ServiceConfig config;
  {
    // A record another process is creating has its key before its values:
    // read it whole, once its writer is done.
    if (uint32_t error = EnsureRunFolder()) return error;
    FileLock records(RecordsLockPath());
    if (uint32_t error = OpenRecord(name, KEY_READ, key)) return error;
    storedName = StoredName(key, name);
    ReadConfig(key, storedName, config);
  }
  if (MarkedForDelete(key)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;

  for (const CWideString& dependency : config.dependencies) {
    if (dependency.CompareNoCase(u"RPCSS") == 0) continue;
    ServiceStatus status;
    if (QueryStatus(dependency, status) != 0) return ERROR_SERVICE_DEPENDENCY_DELETED;
    if (status.currentState == SERVICE_RUNNING) continue;
    if (depth >= 8) return ERROR_SERVICE_DEPENDENCY_FAIL;
    uint32_t started = StartService(dependency, depth + 1);
    if (started != 0 && started != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    auto deadline = SteadyClock::now() + options_.startTimeout;
    for (;;) {
      if (QueryStatus(dependency, status) != 0) return ERROR_SERVICE_DEPENDENCY_FAIL;
      if (status.currentState == SERVICE_RUNNING) break;
      if (status.currentState == SERVICE_STOPPED || SteadyClock::now() >= deadline) return ERROR_SERVICE_DEPENDENCY_FAIL;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  if (uint32_t error = EnsureRunFolder()) return error;
  std::string fileKey = FileKey(name);
  // Two starters of one service: the second finds it running.
  FileLock starting(RunFile(fileKey, ".lock"));
  if (ComputeRunState(fileKey, config.plainProcess).active) return ERROR_SERVICE_ALREADY_RUNNING;
  RemoveRunFiles(fileKey);

  std::vector<CWideString> words = SplitCommandLine(config.binaryPath);
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  std::string program = HostProgramPath(words[0]);
  std::vector<std::string> args;
  args.push_back(program);
  for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].ToUtf8());
  std::optional<LogOnAccount> account;
  if (uint32_t error = ResolveLogOnAccount(config.account, account)) return error;
  if (uint32_t error = RefuseUntrustedProgram(program, account, storedName.ToUtf8() + ": ")) return error;
  std::vector<std::string> own = {std::string(kServiceNameVariable) + "=" + storedName.ToUtf8()};
  for (const CWideString& entry : config.environment) {
    if (entry.Find(u'=') > 0) own.push_back(entry.ToUtf8());
  }
  // A program that runs a dispatcher is one of this system's; one that runs
  // none (the database server) gets only what its record names.
  std::vector<std::string> environment = CleanEnvironment(own, !config.plainProcess);

  pid_t pid = 0;
  if (uint32_t error = SpawnDetached(program, args, environment, pid, account)) return error;
  PidRecord process{pid, LiveProcessStartTime(static_cast<uint32_t>(pid))};
  if (!WriteFileAtomic(RunFile(fileKey, ".pid"),
                       JoinNumbers({static_cast<uint64_t>(process.pid), process.startTime}))) {
    EndProcess(process, milliseconds(0));
    return ERROR_GEN_FAILURE;
  }
  if (config.plainProcess) return 0;

  // Wait for the program to reach its dispatcher.
  auto deadline = SteadyClock::now() + options_.startTimeout;
  auto pause = milliseconds(1);
  for (;;) {
    StatusRecord reported;
    if (ReadStatusFile(fileKey, reported) && reported.pid == pid) return 0;
    if (!Alive(process)) return ERROR_PROCESS_ABORTED;
    if (SteadyClock::now() >= deadline) {
      EndProcess(process, milliseconds(0));
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(20));
  }
}

uint32_t ServiceManager::ControlService(const CWideString& name, uint32_t control, ServiceStatus& status) {
  RegKey key;
  if (uint32_t error = OpenRecord(name, KEY_READ, key)) return error;
  bool plain = IsPlain(key);
  std::string fileKey = FileKey(name);
  RunState run = ComputeRunState(fileKey, plain);
  status = run.status;
  if (!run.active) return ERROR_SERVICE_NOT_ACTIVE;
  // A plain process left stopping (a command's bound ran out before it
  // ended) is asked again, and ended as any other once its grace is over.
  const bool stopAgain = plain && control == SERVICE_CONTROL_STOP && run.status.currentState == SERVICE_STOP_PENDING;
  if (IsPending(run.status.currentState) && control != SERVICE_CONTROL_INTERROGATE && !stopAgain) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  uint32_t accepted = run.status.controlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
      (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN))) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }

  if (plain) {
    if (control == SERVICE_CONTROL_INTERROGATE) return 0;
    if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
    ServiceStatus pending = run.status;
    pending.currentState = SERVICE_STOP_PENDING;
    WriteStatusFile(fileKey, run.process.pid, pending);
    // Within a typed command's one bound: a process still stopping when it
    // runs out is left to end on its own (its status stays pending), never
    // killed before its grace is over.
    const milliseconds grace = CommandWaitLeft(options_.killTimeout);
    if (grace < options_.killTimeout) {
      ProcessHandle process = ProcessHandle::Open(static_cast<uint32_t>(run.process.pid), run.process.startTime);
      if (process.IsValid() && Alive(run.process)) {
        process.SendSignal(SIGTERM);
        process.WaitForExit(grace);
      }
    } else {
      EndProcess(run.process, options_.killTimeout);
    }
    status = ComputeRunState(fileKey, plain).status;
    return 0;
  }

  uint32_t delivered = DeliverControl(fileKey, control, options_.controlTimeout);
  status = ComputeRunState(fileKey, plain).status;
  return delivered;
}

uint32_t ServiceManager::DeleteService(const CWideString& name) {
  if (uint32_t error = EnsureRunFolder()) return error;
  FileLock records(RecordsLockPath());
  RegKey key;
  if (uint32_t error = OpenRecordKey(name, KEY_ALL_ACCESS, key)) return error;
  std::string fileKey = FileKey(name);
  bool active = ComputeRunState(fileKey, IsPlain(key)).active;
  if (MarkedForDelete(key)) {
    if (active) return ERROR_SERVICE_MARKED_FOR_DELETE;
    key.Close();
    RemoveRecord(name, fileKey);
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  if (active) return key.SetDword(u"DeleteFlag", 1);
  key.Close();
  RemoveRecord(name, fileKey);
  return 0;
}

IServiceControl& ServiceControl() {
  std::lock_guard<std::mutex> guard(g_controlLock);
  if (g_control != nullptr) return *g_control;
  static ServiceManager real;
  return real;
}

IServiceControl* SetServiceControl(IServiceControl* control) {
  std::lock_guard<std::mutex> guard(g_controlLock);
  IServiceControl* previous = g_control;
  g_control = control;
  return previous;
}

uint32_t StartDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment, uint32_t& pid,
                              const CWideString& account) {
  std::optional<LogOnAccount> logOn;
  if (uint32_t error = ResolveLogOnAccount(account, logOn)) return error;
  if (uint32_t error = RefuseUntrustedProgram(program, logOn, "")) return error;
  // A program run as an account of its own takes nothing of its starter's.
  std::vector<std::string> merged = logOn ? CleanEnvironment(environment, false) : WithOwnEnvironment(environment);
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back(program);
  pid_t child = 0;
  if (uint32_t error = SpawnDetached(program, argv, merged, child, logOn)) return error;
  pid = static_cast<uint32_t>(child);
  return 0;
}

bool LoopbackPortAnswers(int port, milliseconds most) {
  if (port <= 0 || port > 65535) return false;
  // A server that answers completes the loopback handshake inside the
  // connect itself. One whose queue of connections is full (stopped, or
  // never accepting) drops the handshake, and a blocking connect would
  // retry it for minutes: the look waits what is left of the command's (or
  // login's) bound, and never more than a moment, as callers look again.
  constexpr milliseconds kLookCap{100};
  const milliseconds wait = CommandWaitLeft(std::clamp(most, milliseconds(0), kLookCap));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!answers && errno == EINPROGRESS) {
    const auto deadline = SteadyClock::now() + wait;
    pollfd look{fd, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
      ready = ::poll(&look, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready >= 0 || errno != EINTR) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    answers = ready == 1 && (look.revents & POLLOUT) != 0 &&
              ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return answers;
}

namespace {

// The time of one wait for a server's port: what is left of it counts the
// pauses as asked and everything else (looks, queries) as it took, and is
// cut to what is left of a typed command's or a login's bound each time it
// is asked.
class PortWait {
 public:
  explicit PortWait(milliseconds wait) : left_(CommandWaitLeft(wait)), mark_(SteadyClock::now()) {}

  // What is left now, `most` at the most.
  milliseconds Left(milliseconds most) {
    const auto now = SteadyClock::now();
    left_ -= std::chrono::duration_cast<milliseconds>(now - mark_);
    mark_ = now;
    return std::max(std::min({left_, most, CommandWaitLeft(most)}), milliseconds(0));
  }
  bool Look(int port) { return LoopbackPortAnswers(port, Left(kStep)); }
  // False, without a pause, when nothing is left.
  bool Pause(const std::function<void(uint32_t)>& pause) {
    const milliseconds step = Left(kStep);
    if (step.count() <= 0) return false;
    pause(static_cast<uint32_t>(step.count()));
    left_ -= step;
    mark_ = SteadyClock::now();
    return true;
  }

 private:
  static constexpr milliseconds kStep{100};
  milliseconds left_;
  SteadyClock::time_point mark_;
};

}  // namespace

bool WaitForLoopbackPort(int port, milliseconds wait, const std::function<void(uint32_t)>& pause) {
  PortWait time(wait);
  for (;;) {
    if (time.Look(port)) return true;
    if (!time.Pause(pause)) return false;
  }
}

ServerStartWait WaitForServerPort(IServiceControl& scm, const CWideString& service, int port, milliseconds wait,
                                  const std::function<void(uint32_t)>& pause) {
  PortWait time(wait);
  for (;;) {
    ServiceStatus state;
    if (scm.QueryStatus(service, state) != 0) state.currentState = SERVICE_STOPPED;
    const bool running = state.currentState == SERVICE_RUNNING;
    if (running && time.Look(port)) return ServerStartWait::Started;
    const bool paused = time.Pause(pause);
    if (!running && state.currentState != SERVICE_START_PENDING) return ServerStartWait::Stopped;
    if (!paused) return ServerStartWait::TimedOut;
  }
}

// ================================================================ dispatcher

struct ServiceStatusContext {
  CWideString name;
  std::string key;
  std::mutex lock;
  ServiceControlHandler handler;
  bool stopped = false;
  int wakeFd = -1;
};

namespace {
std::mutex g_dispatcherLock;
ServiceStatusContext* g_dispatcher = nullptr;
}  // namespace

uint32_t StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  const char* variable = std::getenv(kServiceNameVariable);
  if (variable == nullptr || *variable == '\0' || table.empty()) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  CWideString name = CWideString::FromUtf8(variable);
  // A program of one service runs it whatever name its table gives.
  const ServiceTableEntry* entry = &table.front();
  for (const ServiceTableEntry& candidate : table) {
    if (candidate.name.CompareNoCase(name) == 0) entry = &candidate;
  }

  ServiceStatusContext context;
  context.name = name;
  context.key = FileKey(name);
  {
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    if (g_dispatcher != nullptr) return ERROR_SERVICE_ALREADY_RUNNING;
    g_dispatcher = &context;
  }
  auto leave = [&context](uint32_t error) {
    if (context.wakeFd >= 0) ::close(context.wakeFd);
    std::lock_guard<std::mutex> guard(g_dispatcherLock);
    g_dispatcher = nullptr;
    return error;
  };

  if (uint32_t error = EnsureRunFolder()) return leave(error);
  context.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (context.wakeFd < 0 || listener < 0) {
    uint32_t error = Win32ErrorFromErrno(errno);
    if (listener >= 0) ::close(listener);
    return leave(error);
  }
  // The socket is bound, shared and removed through its folder's
  // descriptor, as the walk from the state root opened it.
  const std::string socketName = context.key + ".sock";
  int folderFd = -1;
  if (uint32_t error = OpenStateFolder(RunFolder(), folderFd)) {
    ::close(listener);
    return leave(error);
  }
  ::unlinkat(folderFd, socketName.c_str(), 0);
  if (UnixSocketIn(listener, folderFd, socketName, true) != 0 || ::listen(listener, 8) != 0) {
    uint32_t error = Win32ErrorFromErrno(errno);
    ::close(listener);
    ::close(folderFd);
    return leave(error);
  }
  // Root and the Local group may connect (the group only to interrogate);
  // without the group, root alone.
  ShareSocketWithLocalGroup(folderFd, socketName);
  struct stat bound {};
  ::fstatat(folderFd, socketName.c_str(), &bound, AT_SYMLINK_NOFOLLOW);

  ServiceStatus starting;
  starting.currentState = SERVICE_START_PENDING;
  WriteStatusFile(context.key, ::getpid(), starting);

  ServiceMainFunction main = entry->main;
  std::thread serviceThread([main, name] {
    if (main) main({name});
  });

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {context.wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    {
      std::lock_guard<std::mutex> guard(context.lock);
      if (context.stopped) break;
    }
    if (n < 0) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const std::optional<PeerCredentials> peer = PeerOf(connection);
    if (!peer || !PeerIsRootOrLocal(*peer)) {
      RefuseControl(context.name, peer, nullptr);
      ::close(connection);
      continue;
    }
    // A member that connects and sends nothing holds the dispatcher briefly.
    timeval limit{peer->uid == 0 ? 5 : 1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint32_t control = 0;
    if (!ReadFull(connection, &control, sizeof control)) {
      ::close(connection);
      continue;
    }
    if (peer->uid != 0 && control != SERVICE_CONTROL_INTERROGATE) {
      // Only root steers the service; the Local group may only ask.
      RefuseControl(context.name, peer, &control);
      uint32_t answer = ERROR_ACCESS_DENIED;
      ::send(connection, &answer, sizeof answer, MSG_NOSIGNAL);
    } else {
      ServiceControlHandler handler;
      {
        std::lock_guard<std::mutex> guard(context.lock);
        handler = context.handler;
      }
      // Handlers run on the dispatcher's thread, one control at a time.
      if (handler) handler(control);
      uint32_t answer = 0;
      ::send(connection, &answer, sizeof answer, MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  ::close(listener);
  // A newer instance of the service may own the socket file by now.
  struct stat current {};
  if (::fstatat(folderFd, socketName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_ino == bound.st_ino &&
      current.st_dev == bound.st_dev) {
    ::unlinkat(folderFd, socketName.c_str(), 0);
  }
  ::close(folderFd);
  serviceThread.join();
  return leave(0);
}

ServiceStatusHandle RegisterServiceCtrlHandler(const CWideString& /*name*/, ServiceControlHandler handler,
                                               uint32_t* error) {
  // One service per program: the name needs no check.
  std::lock_guard<std::mutex> guard(g_dispatcherLock);
  if (g_dispatcher == nullptr) {
    if (error != nullptr) *error = ERROR_SERVICE_NOT_IN_EXE;
    return nullptr;
  }
  std::lock_guard<std::mutex> contextGuard(g_dispatcher->lock);
  g_dispatcher->handler = std::move(handler);
  if (error != nullptr) *error = 0;
  return g_dispatcher;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  std::lock_guard<std::mutex> guard(g_dispatcherLock);
  if (handle == nullptr || handle != g_dispatcher) return false;
  std::lock_guard<std::mutex> contextGuard(handle->lock);
  // Once stopped, the service manager may already have started a new
  // instance whose status this must not overwrite.
  if (handle->stopped) return false;
  const bool written = WriteStatusFile(handle->key, ::getpid(), status);
  // A stop ends the dispatcher even when its status cannot be written (a
  // full disk): the process ends, and the record of a process that ended
  // reads as stopped.
  if (!written && status.currentState != SERVICE_STOPPED) return false;
  if (status.currentState == SERVICE_STOPPED) {
    handle->stopped = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(handle->wakeFd, &one, sizeof one);
    (void)ignored;
  }
  return written;
}

std::vector<CWideString> SplitCommandLine(const CWideString& commandLine) {
  std::u16string_view text = commandLine.View();
  std::vector<CWideString> words;
  size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i >= text.size()) return words;
  // The program: quoted or up to the first blank, backslashes as they are.
  std::u16string word;
  if (text[i] == u'"') {
    ++i;
    while (i < text.size() && text[i] != u'"') word += text[i++];
    if (i < text.size()) ++i;
  } else {
    while (i < text.size() && !blank(text[i])) word += text[i++];
  }
  words.emplace_back(std::u16string_view(word));
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    word.clear();
    bool quoted = false;
    while (i < text.size() && (quoted || !blank(text[i]))) {
      if (text[i] == u'\\') {
        size_t count = 0;
        while (i < text.size() && text[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < text.size() && text[i] == u'"') {
          word.append(count / 2, u'\\');
          if (count % 2 == 1) {
            word += u'"';
            ++i;
          }
        } else {
          word.append(count, u'\\');
        }
      } else if (text[i] == u'"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
          word += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        word += text[i++];
      }
    }
    words.emplace_back(std::u16string_view(word));
  }
  return words;
}

}  // namespace platform
