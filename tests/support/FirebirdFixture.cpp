#include "tests/support/FirebirdFixture.h"
#include "tests/support/Sanitized.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <random>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/Security.h"
#include "platform/StateRoot.h"

extern char** environ;

namespace telu::test {
namespace {

std::mutex g_mutex;

// Closes every descriptor above 2 but `keep` (after fork: system calls only).
void CloseAllBut(std::initializer_list<int> keep) {
  int sorted[8];
  size_t count = 0;
  for (int fd : keep) {  // insertion in order, with no allocation
    if (fd <= 2 || count == 8) continue;
    size_t at = count++;
    for (; at > 0 && sorted[at - 1] > fd; --at) sorted[at] = sorted[at - 1];
    sorted[at] = fd;
  }
  unsigned from = 3;
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<unsigned>(sorted[i]) > from) ::syscall(SYS_close_range, from, sorted[i] - 1U, 0U);
    from = static_cast<unsigned>(sorted[i]) + 1U;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}
FirebirdInstance g_instance;
pid_t g_serverPid = -1;  // the guardian of the server
int g_lifeline = -1;      // closing it tells the guardian to stop the server

bool PortAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void StopServerLocked() {
  if (g_serverPid <= 0) return;
  ::close(g_lifeline);
  g_lifeline = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(g_serverPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(g_serverPid, SIGKILL);
      ::waitpid(g_serverPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_serverPid = -1;
}

void StopAtExit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  StopServerLocked();
}

}  // namespace

std::pair<int, int> OutgoingPortRange() {
  int low = 32768, high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  return {low, high};
}

namespace {

// Whether no socket of any program holds the port on any address.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the range the kernel gives outgoing connections: a port from
  // that range may be taken by any program's connection between the probe
  // and the server's start (or its start again after a test stopped it),
  // and the server then waits out its bind retries without listening.
  const int low = OutgoingPortRange().first;
  constexpr int kFirst = 10000;
  if (low - kFirst >= 1000) {
    static std::mutex mutex;
    static std::mt19937 pick{std::random_device{}()};
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> ports(kFirst, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = ports(pick);
      if (PortFree(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

int InstallInstance(const std::string& folder) {
  // Another program may grab the port between our probe and the install;
  // a few tries make that harmless.
  ProgramResult installed;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreeLoopbackPort();
    // The server opens databases only below the tests' state root.
    installed = RunProgram({SourceDir() + "/tools/install-instance", folder, std::to_string(port)}, "",
                           {"TELU_DATABASE_ACCESS=" + platform::StateRoot()});
    if (installed.exitCode == 0) return port;
  }
  throw std::runtime_error("install-instance failed: " + installed.output);
}

std::vector<int> ServersUnder(const std::string& root) {
  std::vector<int> pids;
  const std::string prefix = root + "/";
  const std::string binary = "/bin/firebird";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    std::error_code ignored;
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).string();
    if (exe.compare(0, prefix.size(), prefix) == 0 && exe.size() > binary.size() &&
        exe.compare(exe.size() - binary.size(), binary.size(), binary) == 0)
      pids.push_back(pid);
  }
  return pids;
}

std::shared_ptr<void> PauseServersUnder(const std::string& root) {
  const std::vector<int> servers = ServersUnder(root);
  if (servers.empty()) return nullptr;
  std::shared_ptr<std::vector<int>> paused(new std::vector<int>(servers), [](std::vector<int>* pids) {
    for (int pid : *pids) ::kill(pid, SIGCONT);
    delete pids;
  });
  for (int pid : servers)
    if (::kill(pid, SIGSTOP) != 0) return nullptr;
  return paused;
}

int StopServersUnder(const std::string& root) {
  const std::vector<int> found = ServersUnder(root);
  for (int signal : {SIGTERM, SIGKILL}) {
    std::vector<int> running = ServersUnder(root);
    for (int pid : running) ::kill(pid, signal);
    // A process gone, or a zombie of ours, has no program any more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(signal == SIGTERM ? 10 : 5);
    while (!ServersUnder(root).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int pid : running) ::waitpid(pid, nullptr, WNOHANG);
    if (ServersUnder(root).empty()) break;
  }
  return static_cast<int>(found.size());
}

std::string FirebirdInstance::connectString(const std::string& path) const {
  return host + "/" + std::to_string(port) + ":" + path;
}

std::string FirebirdInstance::serviceManager() const { return connectString("service_mgr"); }

std::string SourceDir() { return TELU_SOURCE_DIR; }

namespace {
// The instance tools hand their data over through the program this build
// made, whichever build folder the tests run from.
const bool g_handoverNamed = ::setenv("TELU_HANDOVER", TELU_HANDOVER_PROGRAM, 0) == 0;
}  // namespace

void MakeReachableByServer(const std::string& folder) {
  const platform::ServerAccount server = platform::DatabaseServerAccount();
  if (::geteuid() != 0 || !server.exists) return;
  if (::chown(folder.c_str(), static_cast<uid_t>(-1), server.gid) != 0 ||
      ::chmod(folder.c_str(), 03770) != 0)
    throw std::runtime_error("cannot open " + folder + " to the database server's account");
}

void MakeStateRootTraversable() {
  if (::geteuid() != 0) return;
  const std::string root = platform::StateRoot();
  struct stat st {};
  // The server's account passes through to the folders opened to it, and
  // lists nothing: root's own 0700 becomes 0711.
  if (::stat(root.c_str(), &st) == 0 && (st.st_mode & 0011) != 0011) ::chmod(root.c_str(), (st.st_mode & 07777) | 0011);
}

std::string MakeTempFolder(const std::string& prefix) {
  std::string pattern = platform::StatePath(prefix + ".XXXXXX");
  std::filesystem::create_directories(platform::StateRoot());
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  MakeStateRootTraversable();
  MakeReachableByServer(pattern);
  if (::geteuid() == 0 && ::chmod(pattern.c_str(), 03775) != 0)
    throw std::runtime_error("cannot open " + pattern + " to other accounts' listing");
  return pattern;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& environment) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The extra entries replace ours of the same name (getenv finds the first).
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& mine : environment) replaced = replaced || nameOf(mine) == nameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& e : environment) env.push_back(WithInheritedSanitizerOptions(e));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Feed and drain together so that neither pipe can fill up and stall.
  ProgramResult result;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) { ::close(inFd); inFd = -1; }
  ::signal(SIGPIPE, SIG_IGN);
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, inFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) { ::close(inFd); inFd = -1; }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const FirebirdInstance& Firebird() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_serverPid > 0) return g_instance;

  // Stopped before (StopFirebird), the instance installed then is started
  // again as it is, on its port.
  FirebirdInstance inst = g_instance;
  if (inst.port == 0 || inst.folder != platform::StatePath("firebird")) {
    inst.folder = platform::StatePath("firebird");
    inst.host = "localhost";
    inst.sysdbaPassword = "lanternox";
    inst.clientLibrary = inst.folder + "/bin/libfbclient.so.2";
    inst.port = InstallInstance(inst.folder);
  }

  MakeStateRootTraversable();
  std::string logPath = inst.folder + "/server.out";
  std::string exe = inst.folder + "/bin/firebird";
  // The server runs as its own account, never as root, as the service
  // manager starts it: the account's groups are looked up before fork.
  const platform::ServerAccount account = platform::DatabaseServerAccount();
  const bool dropRoot = ::geteuid() == 0 && account.exists;
  std::vector<gid_t> groups;
  if (dropRoot) {
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(account.gid);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("FIREBIRD=" + inst.folder);
  env.push_back("FIREBIRD_LOCK=" + inst.folder + "/lock");
  env.push_back("FIREBIRD_TMP=" + inst.folder + "/tmp");
  env.push_back("LANG=C.UTF-8");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The server must not outlive this program, even when it crashes. A
  // guardian process watches a pipe that only we hold open for writing; when
  // it reads end-of-file it stops the server. (A parent-death signal on the
  // server itself makes Firebird take many seconds to shut down.)
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(lifeline[1]);
    // The guardian lives as long as the program and runs no new program, so
    // it drops the descriptors it inherited: a lock a test holds right now
    // (a map's start-up event) would otherwise stay held for the program's
    // life, and every later test would find it taken.
    CloseAllBut({lifeline[0], logFd, nullFd});
    pid_t server = ::fork();
    if (server == 0) {
      ::close(lifeline[0]);
      if (logFd >= 0) { ::dup2(logFd, 1); ::dup2(logFd, 2); }
      if (nullFd >= 0) ::dup2(nullFd, 0);
      if (dropRoot && (::setgroups(groups.size(), groups.data()) != 0 ||
                       ::setresgid(account.gid, account.gid, account.gid) != 0 ||
                       ::setresuid(account.uid, account.uid, account.uid) != 0))
        ::_exit(125);
      char* const args[] = {exe.data(), nullptr};
      ::execve(exe.c_str(), args, envp.data());
      ::_exit(127);
    }
    if (server < 0) ::_exit(126);
    int status = 0;
    for (;;) {
      pollfd fd = {lifeline[0], POLLIN, 0};
      ::poll(&fd, 1, 100);
      if (::waitpid(server, &status, WNOHANG) == server) ::_exit(1);
      if (fd.revents != 0) break;
    }
    ::kill(server, SIGTERM);
    for (int waited = 0; waited < 200; ++waited) {
      if (::waitpid(server, &status, WNOHANG) == server) ::_exit(0);
      ::poll(nullptr, 0, 50);
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
    ::_exit(0);
  }
  ::close(lifeline[0]);
  if (logFd >= 0) ::close(logFd);
  if (nullFd >= 0) ::close(nullFd);
  g_lifeline = lifeline[1];
  g_serverPid = pid;
  static bool registered = false;
  if (!registered) { std::atexit(StopAtExit); registered = true; }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!PortAnswers(inst.port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      g_serverPid = -1;
      throw std::runtime_error("the Firebird server ended at start; see " + logPath);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      StopServerLocked();
      throw std::runtime_error("the Firebird server did not answer on port " + std::to_string(inst.port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_instance = inst;
  return g_instance;
}

bool FirebirdRunning() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_serverPid > 0;
}

void StopFirebird() {
  std::lock_guard<std::mutex> lock(g_mutex);
  StopServerLocked();
}

}  // namespace telu::test
