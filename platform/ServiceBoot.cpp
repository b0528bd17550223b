#include "platform/ServiceBoot.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

extern char** environ;

namespace platform {
namespace {

const char kUnitFolderVariable[] = "TELU_SYSTEMD_UNIT_FOLDER";
const char kSystemUnitFolder[] = "/etc/systemd/system";
const char kSystemdRunning[] = "/run/systemd/system";
const char kWantedBy[] = "multi-user.target";
// The program beside the boot program that tells the started service of its
// watched folders, as a media application's first call would: nothing
// calls at boot on this platform.
const char kServiceProgram[] = "telu";
const char kWatchArgument[] = " -watchdirchanged";
// systemd takes unit names of up to 255 bytes.
constexpr size_t kUnitNameLimit = 255;

std::string Hex2(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  return std::string{'\\', 'x', kHex[c >> 4], kHex[c & 15]};
}

// systemd's escaping of a path as a unit name: slashes folded and trimmed,
// "/" becomes "-", bytes outside [A-Za-z0-9:_.] (and a leading '.') "\xNN";
// the root itself is "-".
std::string EscapePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return "-";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '-';
    const std::string& part = parts[i];
    for (size_t j = 0; j < part.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(part[j]);
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                         c == '_' || (c == '.' && !(i == 0 && j == 0));
      out += plain ? std::string(1, static_cast<char>(c)) : Hex2(c);
    }
  }
  return out;
}

// Text as unit files read it: '%' starts a specifier, and in a command line
// '$' a variable; both are doubled. Quoted, a backslash and a quote are
// escaped.
std::string UnitText(const std::string& value, bool quoted, bool command) {
  std::string out = quoted ? "\"" : "";
  for (char c : value) {
    if (quoted && (c == '\\' || c == '"')) out += '\\';
    if (c == '%' || (command && c == '$')) out += c;
    out += c;
  }
  return quoted ? out + "\"" : out;
}

bool Representable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// The state root as an absolute path without "." or ".." parts.
std::string AbsoluteRoot() {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(std::filesystem::absolute(StateRoot()), error);
  if (error) root = std::filesystem::absolute(StateRoot()).lexically_normal();
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool SystemdRuns() {
  struct stat info {};
  return ::lstat(kSystemdRunning, &info) == 0 && S_ISDIR(info.st_mode);
}

// "systemctl daemon-reload", bounded: a systemd that does not answer must
// not hold a registration up.
void ReloadSystemd() {
  const char* argv[] = {"systemctl", "daemon-reload", nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    ReportDiagnostic("service boot", "systemctl could not be started");
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ReportDiagnostic("service boot", "systemctl daemon-reload did not end in time");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    ReportDiagnostic("service boot", "systemctl daemon-reload failed");
}

// Written whole or not at all: a half-written unit would fail the next boot.
uint32_t WriteUnitFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  FILE* file = std::fopen(temp.c_str(), "wxe");
  if (file == nullptr && errno == EEXIST) {
    ::unlink(temp.c_str());
    file = std::fopen(temp.c_str(), "wxe");
  }
  if (file == nullptr) return Win32ErrorFromErrno(errno);
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0 && ok;
  ok = std::fclose(file) == 0 && ok;
  if (ok) ok = ::chmod(temp.c_str(), 0644) == 0;
  const int error = errno;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return 0;
  ::unlink(temp.c_str());
  return Win32ErrorFromErrno(ok ? errno : error);
}

}  // namespace

std::vector<CWideString> AutoStartOrder(IServiceControl& scm) {
  std::vector<CWideString> names;
  RegKey services;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(kServicesKey), KEY_READ, services) == 0)
    services.GetSubKeyNames(names);

  struct Entry {
    CWideString name;
    ServiceConfig config;
  };
  std::vector<Entry> groups[2];  // not delayed, delayed
  for (const CWideString& name : names) {
    // A stopped service marked for delete goes with this query, as a
    // machine start deletes it.
    ServiceStatus status;
    scm.QueryStatus(name, status);
    Entry entry{name, {}};
    if (scm.QueryConfig(name, entry.config) != 0 || entry.config.startType != SERVICE_AUTO_START) continue;
    groups[entry.config.delayedAutoStart ? 1 : 0].push_back(std::move(entry));
  }

  std::vector<CWideString> order;
  for (const std::vector<Entry>& group : groups) {
    // Depth first along the dependencies inside the group; a cycle is cut
    // where it closes (starting such a service fails on its own).
    std::vector<int> mark(group.size(), 0);  // 0 new, 1 on the path, 2 placed
    std::function<void(size_t)> place = [&](size_t index) {
      if (mark[index] != 0) return;
      mark[index] = 1;
      for (const CWideString& dependency : group[index].config.dependencies) {
        for (size_t other = 0; other < group.size(); ++other) {
          if (group[other].name.CompareNoCase(dependency) == 0) place(other);
        }
      }
      mark[index] = 2;
      order.push_back(group[index].name);
    };
    for (size_t index = 0; index < group.size(); ++index) place(index);
  }
  return order;
}

BootOutcome RunMachineStart(IServiceControl& scm) {
  BootOutcome outcome;
  outcome.failedFileOperations = RunPendingFileOperations();
  for (const CWideString& name : AutoStartOrder(scm)) {
    const uint32_t error = scm.StartService(name);
    if (error == 0) {
      outcome.started.push_back(name);
    } else if (error == ERROR_SERVICE_ALREADY_RUNNING) {
      outcome.running.push_back(name);
    } else {
      // A start that ran out of room fails with whatever the step met
      // (a pid file not written, a process that ended): the disk is said.
      const std::string why = StartFailureText(error);
      outcome.failed.push_back({name, error, why});
      ReportDiagnostic("service boot", "the service " + name.ToUtf8() + " did not start: " + why);
    }
  }
  return outcome;
}

bool BootUnitName(const std::string& stateRoot, std::string& name) {
  if (!Representable(stateRoot)) return false;
  name = "telu-boot-" + EscapePath(stateRoot) + ".service";
  return name.size() <= kUnitNameLimit;
}

bool BootUnitText(const std::string& stateRoot, const std::string& bootProgram, std::string& text) {
  std::string name;
  if (!BootUnitName(stateRoot, name) || !Representable(bootProgram)) return false;
  text = "# Written by telu -register, removed by telu -unregister.\n"
         "[Unit]\n"
         "Description=Telu: auto-start services of the state root " + UnitText(stateRoot, false, false) + "\n"
         "RequiresMountsFor=" + UnitText(stateRoot, true, false) + "\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         // The services it starts keep running once it has ended.
         "RemainAfterExit=yes\n"
         "Environment=" + UnitText("TELU_ROOT=" + stateRoot, true, false) + "\n"
         "ExecStart=" + UnitText(bootProgram, true, true) + "\n" +
         "ExecStart=" + UnitText((std::filesystem::path(bootProgram).parent_path() / kServiceProgram).string(), true, true) +
         kWatchArgument + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + kWantedBy + "\n";
  return true;
}

std::string BootUnitFolder() {
  if (const char* folder = std::getenv(kUnitFolderVariable); folder != nullptr && *folder != '\0') return folder;
  return SystemdRuns() ? kSystemUnitFolder : std::string();
}

uint32_t InstallBootUnit(const std::string& bootProgram) {
  const std::string folder = BootUnitFolder();
  if (folder.empty()) return 0;
  // The unit runs the boot program as root.
  if (const std::optional<std::string> refusal = ProgramRefusal(bootProgram)) {
    ReportDiagnostic("service boot", *refusal);
    return ERROR_ACCESS_DENIED;
  }
  const std::string root = AbsoluteRoot();
  std::string name, text;
  if (!BootUnitText(root, bootProgram, text) || !BootUnitName(root, name)) return ERROR_INVALID_NAME;
  const std::string wants = folder + "/" + kWantedBy + ".wants";
  if (uint32_t error = EnsurePrivateFolder(wants)) return error;
  const std::string unit = folder + "/" + name;
  if (uint32_t error = WriteUnitFile(unit, text)) return error;
  // Enabling is the link systemctl enable makes for WantedBy.
  const std::string link = wants + "/" + name;
  ::unlink(link.c_str());
  if (::symlink(unit.c_str(), link.c_str()) != 0) return Win32ErrorFromErrno(errno);
  if (std::getenv(kUnitFolderVariable) == nullptr) ReloadSystemd();
  return 0;
}

uint32_t RemoveBootUnit() {
  const std::string folder = BootUnitFolder();
  if (folder.empty()) return 0;
  std::string name;
  if (!BootUnitName(AbsoluteRoot(), name)) return 0;
  const std::string unit = folder + "/" + name;
  const std::string link = folder + "/" + kWantedBy + ".wants/" + name;
  uint32_t result = 0;
  bool removed = false;
  for (const std::string& path : {link, unit}) {
    if (::unlink(path.c_str()) == 0)
      removed = true;
    else if (errno != ENOENT)
      result = Win32ErrorFromErrno(errno);
  }
  if (removed && std::getenv(kUnitFolderVariable) == nullptr) ReloadSystemd();
  return result;
}

int RunBootProgram() {
  // Nothing is started from a state root another account could steer.
  std::optional<std::string> refusal = StateRootRefusal();
  // Nor one whose database server could never reach it.
  if (!refusal) refusal = ServerReachRefusal(StateRoot());
  // Nor does a boot program that another account could have replaced (a
  // unit an older build wrote may name one).
  if (!refusal) refusal = ProgramRefusal(ProgramHostPath());
  if (refusal) {
    std::fprintf(stderr, "telu-boot: %s\n", refusal->c_str());
    return 0;
  }
  const std::string root = StateRoot();
  // A root that is no folder holds no service: said once, and nothing to
  // start (exit code 0, as for a root without services).
  std::string problem;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) problem = "is not a folder";
  } else if (errno != ENOENT) {
    problem = std::string("cannot be used: ") + std::strerror(errno);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "telu-boot: the state root %s %s\n", root.c_str(), problem.c_str());
    return 0;
  }
  // What lies below the root is reached from the root's own descriptor: a
  // plant at its name since it was judged ends the start with the walk's
  // one line, and nothing is made.
  if (int fd = -1; OpenStateFolder(root, fd) == 0) ::close(fd);
  if (RefusedStateRoot()) return 0;
  const BootOutcome outcome = RunMachineStart(ServiceControl());
  if (RefusedStateRoot()) return 0;
  if (outcome.failedFileOperations != 0)
    std::printf("%s: %u pending file operations failed\n", root.c_str(), outcome.failedFileOperations);
  for (const CWideString& name : outcome.started) std::printf("%s: started %s\n", root.c_str(), name.ToUtf8().c_str());
  for (const CWideString& name : outcome.running)
    std::printf("%s: %s was running\n", root.c_str(), name.ToUtf8().c_str());
  for (const FailedStart& failed : outcome.failed)
    std::printf("%s: %s did not start: %s\n", root.c_str(), failed.name.ToUtf8().c_str(), failed.why.c_str());
  std::fflush(stdout);
  return outcome.failed.empty() ? 0 : 1;
}

}  // namespace platform
