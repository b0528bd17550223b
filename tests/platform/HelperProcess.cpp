#include "tests/platform/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/WideString.h"
#include "platform/EventLog.h"
#include "platform/LocalGroup.h"
#include "platform/NamedEvent.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"

extern char** environ;

namespace platform_test {
namespace {

std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string Option(const std::vector<std::string>& args, const std::string& prefix) {
  for (const std::string& arg : args) {
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return {};
}

CWideString W(const std::string& text) { return CWideString::FromUtf8(text); }

int EventFirstHelper(const std::vector<std::string>& args) {
  platform::NamedEvent event;
  uint32_t error = event.Create(W(Option(args, "--telu-event=")));
  if (error != 0) {
    HelperSay("error " + std::to_string(error));
    return 1;
  }
  HelperSay(event.CreatedNew() ? "first" : "opened");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  event.Set();
  HelperSay("set");
  return 0;
}

// A service that runs until it is stopped, telling through the event log on
// which thread its handler ran.
const char16_t kTestServiceSource[] = u"TeluTestService";

struct TestService {
  std::mutex lock;
  std::condition_variable changed;
  bool stopRequested = false;
  platform::ServiceStatusHandle handle = nullptr;
  std::thread::id dispatcherThread;
};
TestService g_service;

void Report(const std::string& text) {
  platform::ReportEvent(kTestServiceSource, platform::EVENTLOG_INFORMATION_TYPE,
                        W(std::to_string(::getpid()) + ": " + text));
}

void TestServiceHandler(uint32_t control) {
  bool onDispatcher = std::this_thread::get_id() == g_service.dispatcherThread;
  Report("control " + std::to_string(control) + (onDispatcher ? " on dispatcher thread" : " on another thread"));
  if (control == platform::SERVICE_CONTROL_STOP) {
    platform::ServiceStatus status;
    status.currentState = platform::SERVICE_STOP_PENDING;
    status.waitHint = 3000;
    platform::SetServiceStatus(g_service.handle, status);
    std::lock_guard<std::mutex> guard(g_service.lock);
    g_service.stopRequested = true;
    g_service.changed.notify_all();
  }
}

void TestServiceMain(const std::vector<CWideString>& args) {
  uint32_t error = 0;
  g_service.handle = platform::RegisterServiceCtrlHandler(args.empty() ? CWideString() : args[0],
                                                          TestServiceHandler, &error);
  if (g_service.handle == nullptr) {
    Report("handler not registered " + std::to_string(error));
    return;
  }
  platform::ServiceStatus status;
  status.currentState = platform::SERVICE_RUNNING;
  status.controlsAccepted = platform::SERVICE_ACCEPT_STOP;
  platform::SetServiceStatus(g_service.handle, status);
  const char* value = std::getenv("TELU_TEST_VALUE");
  Report("running as " + (args.empty() ? std::string() : args[0].ToUtf8()) + " with " + (value ? value : "nothing"));
  Report("running");
  {
    std::unique_lock<std::mutex> guard(g_service.lock);
    g_service.changed.wait(guard, [] { return g_service.stopRequested; });
  }
  status.currentState = platform::SERVICE_STOPPED;
  status.controlsAccepted = 0;
  platform::SetServiceStatus(g_service.handle, status);
}

int ServiceHelper() {
  g_service.dispatcherThread = std::this_thread::get_id();
  uint32_t error = platform::StartServiceCtrlDispatcher({{u"TeluTestService", TestServiceMain}});
  Report("dispatcher returned " + std::to_string(error));
  return error == 0 ? 0 : 3;
}

// Starts a service once its standard input closes, so that a test can let
// several starters go at the same moment.
int StartServiceHelper(const std::vector<std::string>& args) {
  HelperSay("ready");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  platform::ServiceManager manager;
  HelperSay("result " + std::to_string(manager.StartService(W(Option(args, "--telu-service=")))));
  return 0;
}

std::map<std::string, HelperBody>& Helpers() {
  static std::map<std::string, HelperBody> helpers;
  return helpers;
}

int RunHelper(const std::string& mode, const std::vector<std::string>& args) {
  auto registered = Helpers().find(mode);
  if (registered != Helpers().end()) return registered->second(args);
  if (mode == "event-first") return EventFirstHelper(args);
  if (mode == "start-service") return StartServiceHelper(args);
  if (mode == "service") return ServiceHelper();
  if (mode == "plain" || mode == "plain-stubborn") {
    if (mode == "plain-stubborn") ::signal(SIGTERM, SIG_IGN);
    Report(mode + " ready");
    HelperSay("plain");
    for (;;) ::pause();
  }
  if (mode == "exit") return 0;
  return 99;
}

// Registered before main runs: when this program was started as a helper,
// its first test-environment set-up runs the helper and ends the process.
class HelperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> args = OwnArguments();
    std::string mode = Option(args, "--telu-helper=");
    if (mode.empty()) return;
    // main made a fresh state root for this run; the helper works in the
    // one it was given.
    std::string root = Option(args, "--telu-root=");
    if (!root.empty()) {
      const char* own = std::getenv("TELU_ROOT");
      if (own != nullptr && root != own) ::rmdir(own);
      ::setenv("TELU_ROOT", root.c_str(), 1);
    }
    std::fflush(stdout);
    int code = RunHelper(mode, args);
    std::fflush(stdout);
    ::_exit(code);
  }
};

const bool g_registered = (::testing::AddGlobalTestEnvironment(new HelperEnvironment), true);

std::string Quote(const std::string& arg) { return "\"" + arg + "\""; }

}  // namespace

bool RegisterHelper(const std::string& mode, HelperBody body) {
  Helpers()[mode] = std::move(body);
  return true;
}

std::string HelperOption(const std::vector<std::string>& args, const std::string& prefix) {
  return Option(args, prefix);
}

void HelperSay(const std::string& line) {
  std::string text = "helper: " + line + "\n";
  ssize_t ignored = ::write(1, text.data(), text.size());
  (void)ignored;
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string HelperCommandLine(const std::string& mode, const std::vector<std::string>& extra) {
  std::string line = Quote(SelfPath()) + " --telu-helper=" + mode + " " + Quote("--telu-root=" + platform::StateRoot());
  for (const std::string& arg : extra) line += " " + Quote(arg);
  return line;
}

HelperChild::HelperChild(const std::string& mode, const std::vector<std::string>& extra) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {SelfPath(), "--telu-helper=" + mode, "--telu-root=" + platform::StateRoot()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

HelperChild::~HelperChild() {
  Kill();
  CloseInput();
  if (out_ >= 0) ::close(out_);
}

std::string HelperChild::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end;
    while ((end = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (line.rfind("helper: ", 0) == 0) return line.substr(8);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[512];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void HelperChild::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HelperChild::Kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

int HelperChild::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || reaped_) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool ProcessAlive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// ---- other accounts

void OpenStateRootPath() {
  const std::string temp = std::filesystem::temp_directory_path().string();
  for (std::string dir = platform::StateRoot(); dir.size() > 1; dir = std::filesystem::path(dir).parent_path()) {
    if (dir == "/tmp" || dir == temp) break;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0055);
  }
}

bool BecomeNobody(std::optional<gid_t> group) { return BecomeAccount(kNobody, group); }

bool BecomeAccount(uid_t uid, std::optional<gid_t> group) {
  std::vector<gid_t> groups;
  if (group) groups.push_back(*group);
  const gid_t primary = uid == kNobody ? kNobody : static_cast<gid_t>(uid);
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(primary, primary, primary) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace platform_test
