#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CommandBound.h"
#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "tests/support/NullServices.h"
#include "platform/Registry.h"
#include "platform/ServiceBoot.h"
#include "platform/StateRoot.h"
#include "tests/support/CommandBoundScope.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/Sanitized.h"

using namespace std::chrono_literals;
using platform::ServiceStatus;

namespace {

CWideString W(const std::string& text) { return CWideString::FromUtf8(text); }

std::vector<std::string> ServiceReports(uint32_t pid) {
  std::ifstream in(platform::EventLogPath(u"TeluTestService"));
  std::vector<std::string> lines;
  std::string line;
  std::string marker = "\t" + std::to_string(pid) + ": ";
  while (std::getline(in, line)) {
    size_t at = line.find(marker);
    if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
  }
  return lines;
}

bool Reported(uint32_t pid, const std::string& text) {
  std::vector<std::string> lines = ServiceReports(pid);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() : manager_(FastOptions()) {}

  static platform::ServiceManager::Options FastOptions() {
    platform::ServiceManager::Options options;
    // Only a hang outlasts these, even at many times the cores' load.
    options.startTimeout = platform_test::kHangBound;
    options.controlTimeout = platform_test::kHangBound;
    options.killTimeout = 300ms;
    return options;
  }

  // No service process outlives its test, and no record either.
  void TearDown() override {
    for (const CWideString& name : names_) {
      ServiceStatus status;
      if (manager_.QueryStatus(name, status) == 0 && status.processId != 0) {
        pid_t pid = static_cast<pid_t>(status.processId);
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(platform_test::WaitUntil([pid] { return !platform_test::ProcessAlive(pid); }));
      }
      manager_.DeleteService(name);
    }
  }

  CWideString NewName(const std::string& stem) {
    static int counter = 0;
    CWideString name = W("TeluTest-" + stem + "-" + std::to_string(++counter));
    names_.push_back(name);
    return name;
  }

  CWideString CreateHelperService(const std::string& stem, const std::string& mode, bool plain = false) {
    CWideString name = NewName(stem);
    platform::ServiceConfig config;
    config.binaryPath = W(platform_test::HelperCommandLine(mode));
    config.plainProcess = plain;
    EXPECT_EQ(manager_.CreateService(name, config), 0u);
    return name;
  }

  ServiceStatus Status(const CWideString& name) {
    ServiceStatus status;
    EXPECT_EQ(manager_.QueryStatus(name, status), 0u);
    return status;
  }

  bool WaitForState(const CWideString& name, uint32_t state,
                    std::chrono::milliseconds timeout = platform_test::kHangBound) {
    return platform_test::WaitUntil([&] { return Status(name).currentState == state; }, timeout);
  }

  uint32_t Stop(const CWideString& name) {
    ServiceStatus status;
    return manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status);
  }

  platform::ServiceManager manager_;
  std::vector<CWideString> names_;
};

TEST_F(ServiceManagerTest, KeepsRecordsUnderTheServicesKeyWithNamesWithoutCase) {
  CWideString name = NewName("Record");
  platform::ServiceConfig config;
  config.binaryPath = u"\"/opt/telu/bin/telu\" /DisableUI";
  config.startType = platform::SERVICE_AUTO_START;
  config.displayName = u"TELU - Helping agent";
  config.description = u"Watches filechanges";
  config.dependencies = {u"RPCSS"};
  config.delayedAutoStart = true;
  ASSERT_EQ(manager_.CreateService(name, config), 0u);

  CWideString upper = name;
  upper.MakeUpper();
  EXPECT_EQ(manager_.OpenService(upper), 0u);
  EXPECT_EQ(manager_.CreateService(upper, config), platform::ERROR_SERVICE_EXISTS);

  platform::ServiceConfig read;
  ASSERT_EQ(manager_.QueryConfig(upper, read), 0u);
  EXPECT_EQ(read.binaryPath, config.binaryPath);
  EXPECT_EQ(read.startType, platform::SERVICE_AUTO_START);
  EXPECT_EQ(read.serviceType, platform::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(read.errorControl, platform::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(read.displayName, config.displayName);
  EXPECT_EQ(read.description, config.description);
  EXPECT_EQ(read.dependencies, config.dependencies);
  EXPECT_TRUE(read.account.IsEmpty());
  EXPECT_TRUE(read.delayedAutoStart);
  EXPECT_FALSE(read.plainProcess);

  // Other programs read the record where Windows keeps it.
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::Open(platform::RegRoot::LocalMachine,
                                   u"SYSTEM\\CurrentControlSet\\Services\\" + name, platform::KEY_READ, key),
            0u);
  CWideString imagePath;
  EXPECT_EQ(key.GetString(u"ImagePath", imagePath, true), 0u);
  EXPECT_EQ(imagePath, config.binaryPath);
  uint32_t start = 0;
  EXPECT_EQ(key.GetDword(u"Start", start), 0u);
  EXPECT_EQ(start, platform::SERVICE_AUTO_START);
  CWideString account;
  EXPECT_EQ(key.GetString(u"ObjectName", account), 0u);
  EXPECT_EQ(account, CWideString(u"LocalSystem"));
}

TEST_F(ServiceManagerTest, ChangesOnlyTheGivenParts) {
  CWideString name = NewName("Change");
  platform::ServiceConfig config;
  config.binaryPath = u"/bin/true";
  config.displayName = u"Before";
  config.description = u"Kept";
  ASSERT_EQ(manager_.CreateService(name, config), 0u);

  platform::ServiceConfigChange change;
  change.startType = platform::SERVICE_DISABLED;
  change.binaryPath = CWideString(u"\"C:\\Program Files\\x.exe\"");
  change.displayName = CWideString(u"After");
  ASSERT_EQ(manager_.ChangeConfig(name, change), 0u);

  platform::ServiceConfig read;
  ASSERT_EQ(manager_.QueryConfig(name, read), 0u);
  EXPECT_EQ(read.startType, platform::SERVICE_DISABLED);
  EXPECT_EQ(read.binaryPath, CWideString(u"\"C:\\Program Files\\x.exe\""));
  EXPECT_EQ(read.displayName, CWideString(u"After"));
  EXPECT_EQ(read.description, CWideString(u"Kept"));

  platform::ServiceConfigChange empty;
  empty.binaryPath = CWideString();
  EXPECT_EQ(manager_.ChangeConfig(name, empty), platform::ERROR_INVALID_PARAMETER);

  const std::vector<uint8_t> acl = {1, 0, 4, 0x80, 0x20, 0, 0, 0};
  ASSERT_EQ(manager_.SetAccessList(name, acl), 0u);
  std::vector<uint8_t> readAcl;
  ASSERT_EQ(manager_.QueryAccessList(name, readAcl), 0u);
  EXPECT_EQ(readAcl, acl);
}

TEST_F(ServiceManagerTest, AnswersWithWin32ErrorsForBadNamesAndMissingServices) {
  platform::ServiceConfig config;
  config.binaryPath = u"/bin/true";
  for (const char16_t* bad : {u"", u"a/b", u"a\\b"}) {
    EXPECT_EQ(manager_.CreateService(bad, config), platform::ERROR_INVALID_NAME) << CWideString(bad).ToUtf8();
  }
  EXPECT_EQ(manager_.CreateService(NewName("NoPath"), platform::ServiceConfig()), platform::ERROR_INVALID_PARAMETER);

  const CWideString missing = u"TeluTest-NoSuchService";
  ServiceStatus status;
  platform::ServiceConfig read;
  std::vector<uint8_t> acl;
  struct Case {
    const char* operation;
    uint32_t result;
  } cases[] = {
      {"OpenService", manager_.OpenService(missing)},
      {"QueryConfig", manager_.QueryConfig(missing, read)},
      {"ChangeConfig", manager_.ChangeConfig(missing, platform::ServiceConfigChange())},
      {"QueryAccessList", manager_.QueryAccessList(missing, acl)},
      {"QueryStatus", manager_.QueryStatus(missing, status)},
      {"StartService", manager_.StartService(missing)},
      {"ControlService", manager_.ControlService(missing, platform::SERVICE_CONTROL_STOP, status)},
      {"DeleteService", manager_.DeleteService(missing)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, platform::ERROR_SERVICE_DOES_NOT_EXIST) << c.operation;
}

TEST_F(ServiceManagerTest, StartsRunsStopsAndDeletesADispatcherService) {
  CWideString name = CreateHelperService("Lifecycle", "service");
  platform::ServiceConfigChange change;
  change.environment = std::vector<CWideString>{u"TELU_TEST_VALUE=from the record"};
  ASSERT_EQ(manager_.ChangeConfig(name, change), 0u);
  ServiceStatus status = Status(name);
  EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
  EXPECT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status),
            platform::ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  status = Status(name);
  const uint32_t pid = status.processId;
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(platform_test::ProcessAlive(static_cast<pid_t>(pid)));
  EXPECT_EQ(status.controlsAccepted, platform::SERVICE_ACCEPT_STOP);
  EXPECT_EQ(manager_.StartService(name), platform::ERROR_SERVICE_ALREADY_RUNNING);
  CWideString lower = name;
  lower.MakeLower();
  EXPECT_EQ(manager_.StartService(lower), platform::ERROR_SERVICE_ALREADY_RUNNING);
  // The program learns its name as created, and the record's environment.
  EXPECT_TRUE(platform_test::WaitUntil(
      [&] { return Reported(pid, "running as " + name.ToUtf8() + " with from the record"); }));

  ASSERT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status), 0u);
  EXPECT_TRUE(status.currentState == platform::SERVICE_STOP_PENDING ||
              status.currentState == platform::SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
  EXPECT_TRUE(platform_test::WaitUntil([pid] { return !platform_test::ProcessAlive(static_cast<pid_t>(pid)); }));
  status = Status(name);
  EXPECT_EQ(status.win32ExitCode, 0u);
  EXPECT_EQ(status.processId, 0u);

  // The stop reached the handler on the thread that ran the dispatcher, and
  // the dispatcher returned once the service had stopped.
  EXPECT_TRUE(Reported(pid, "control 1 on dispatcher thread"));
  EXPECT_TRUE(platform_test::WaitUntil([pid] { return Reported(pid, "dispatcher returned 0"); }));

  ASSERT_EQ(manager_.DeleteService(name), 0u);
  EXPECT_EQ(manager_.OpenService(name), platform::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, DeliversOtherControlsAndRefusesUnacceptedOnes) {
  CWideString name = CreateHelperService("Controls", "service");
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  const uint32_t pid = Status(name).processId;

  ServiceStatus status;
  EXPECT_EQ(manager_.ControlService(name, 200, status), 0u);
  EXPECT_TRUE(Reported(pid, "control 200 on dispatcher thread"));
  EXPECT_EQ(status.currentState, platform::SERVICE_RUNNING);
  EXPECT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_INTERROGATE, status), 0u);
  EXPECT_EQ(status.processId, pid);
  EXPECT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_PAUSE, status),
            platform::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_SHUTDOWN, status),
            platform::ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(Reported(pid, "control 2 on dispatcher thread"));

  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, DisabledServiceDoesNotStartUntilEnabled) {
  CWideString name = CreateHelperService("Disabled", "service");
  platform::ServiceConfigChange disable;
  disable.startType = platform::SERVICE_DISABLED;
  ASSERT_EQ(manager_.ChangeConfig(name, disable), 0u);
  EXPECT_EQ(manager_.StartService(name), platform::ERROR_SERVICE_DISABLED);
  EXPECT_EQ(Status(name).currentState, platform::SERVICE_STOPPED);

  platform::ServiceConfigChange enable;
  enable.startType = platform::SERVICE_DEMAND_START;
  ASSERT_EQ(manager_.ChangeConfig(name, enable), 0u);
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, DeletingARunningServiceMarksItUntilItStops) {
  CWideString name = CreateHelperService("Marked", "service");
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));

  ASSERT_EQ(manager_.DeleteService(name), 0u);
  EXPECT_EQ(manager_.OpenService(name), 0u);
  EXPECT_EQ(Status(name).currentState, platform::SERVICE_RUNNING);
  EXPECT_EQ(manager_.DeleteService(name), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  platform::ServiceConfig config;
  config.binaryPath = u"/bin/true";
  EXPECT_EQ(manager_.CreateService(name, config), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  platform::ServiceConfigChange change;
  change.description = CWideString(u"x");
  EXPECT_EQ(manager_.ChangeConfig(name, change), platform::ERROR_SERVICE_MARKED_FOR_DELETE);

  ASSERT_EQ(Stop(name), 0u);
  EXPECT_TRUE(platform_test::WaitUntil(
      [&] { return manager_.OpenService(name) == platform::ERROR_SERVICE_DOES_NOT_EXIST; }));
  EXPECT_EQ(manager_.CreateService(name, config), 0u);
}

TEST_F(ServiceManagerTest, ServiceWhoseProgramDiesIsStoppedAndSaysSo) {
  CWideString name = CreateHelperService("Dies", "service");
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  pid_t pid = static_cast<pid_t>(Status(name).processId);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
  ServiceStatus status = Status(name);
  EXPECT_EQ(status.win32ExitCode, platform::ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.processId, 0u);
  EXPECT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status),
            platform::ERROR_SERVICE_NOT_ACTIVE);

  // It can be started again.
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  EXPECT_NE(Status(name).processId, static_cast<uint32_t>(pid));
  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
}

size_t RunningReports() {
  std::ifstream in(platform::EventLogPath(u"TeluTestService"));
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) {
    if (line.size() > 9 && line.compare(line.size() - 9, 9, ": running") == 0) ++count;
  }
  return count;
}

TEST_F(ServiceManagerTest, TwoStartersAtOnceStartTheServiceOnce) {
  CWideString name = CreateHelperService("Race", "service");
  const size_t runningBefore = RunningReports();
  const std::string serviceOption = "--telu-service=" + name.ToUtf8();
  platform_test::HelperChild first("start-service", {serviceOption});
  platform_test::HelperChild second("start-service", {serviceOption});
  ASSERT_EQ(first.ReadLine(), "ready");
  ASSERT_EQ(second.ReadLine(), "ready");
  first.CloseInput();
  second.CloseInput();
  std::multiset<std::string> results = {first.ReadLine(), second.ReadLine()};
  EXPECT_EQ(results, (std::multiset<std::string>{"result 0", "result 1056"}));
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  const uint32_t pid = Status(name).processId;
  EXPECT_TRUE(platform_test::WaitUntil([pid] { return Reported(pid, "running"); }));
  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
  EXPECT_EQ(RunningReports() - runningBefore, 1u);
}

TEST_F(ServiceManagerTest, PlainProcessRunsWhileItLivesAndStopsBySignal) {
  for (const char* mode : {"plain", "plain-stubborn"}) {
    SCOPED_TRACE(mode);
    CWideString name = CreateHelperService(mode, mode, true);
    ASSERT_EQ(manager_.StartService(name), 0u);
    ServiceStatus status = Status(name);
    EXPECT_EQ(status.currentState, platform::SERVICE_RUNNING);
    const uint32_t pid = status.processId;
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(manager_.StartService(name), platform::ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(manager_.ControlService(name, 200, status), platform::ERROR_INVALID_SERVICE_CONTROL);
    // The stubborn one ignores SIGTERM only once it has said so.
    ASSERT_TRUE(platform_test::WaitUntil([&] { return Reported(pid, std::string(mode) + " ready"); }));

    ASSERT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_FALSE(platform_test::ProcessAlive(static_cast<pid_t>(pid)));
  }
}

// Inside a typed command whose bound is shorter than a plain process's
// grace, the stop waits what is left of the bound and leaves a process that
// is still stopping to end on its own; a later stop asks again and ends it.
TEST_F(ServiceManagerTest, APlainProcessStillStoppingWhenACommandsBoundRunsOutIsLeftStopping) {
  CWideString name = CreateHelperService("plain-bound", "plain-stubborn", true);
  ASSERT_EQ(manager_.StartService(name), 0u);
  const uint32_t pid = Status(name).processId;
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(platform_test::WaitUntil([&] { return Reported(pid, "plain-stubborn ready"); }));
  {
    const telu::test::CommandBoundScope command(100ms);
    ServiceStatus status;
    ASSERT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_EQ(status.currentState, platform::SERVICE_STOP_PENDING);
    EXPECT_EQ(status.processId, pid);
    // Not killed: it still runs well past the moment a kill would end it.
    EXPECT_FALSE(platform_test::WaitUntil([&] { return !platform_test::ProcessAlive(static_cast<pid_t>(pid)); },
                                          std::chrono::seconds(3)));
  }
  ServiceStatus status;
  ASSERT_EQ(manager_.ControlService(name, platform::SERVICE_CONTROL_STOP, status), 0u);
  EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
  EXPECT_FALSE(platform_test::ProcessAlive(static_cast<pid_t>(pid)));
}

TEST_F(ServiceManagerTest, StartFailsWhenTheProgramCannotServe) {
  struct Case {
    const char* stem;
    std::string binaryPath;
    uint32_t expected;
  } cases[] = {
      {"Missing", "\"/no/such/folder/program\" -x", platform::ERROR_FILE_NOT_FOUND},
      {"NotAFolder", "/etc/hostname/program", platform::ERROR_PATH_NOT_FOUND},
      // Ends before it reaches its dispatcher.
      {"Exits", platform_test::HelperCommandLine("exit"), platform::ERROR_PROCESS_ABORTED},
  };
  for (const Case& c : cases) {
    CWideString name = NewName(c.stem);
    platform::ServiceConfig config;
    config.binaryPath = W(c.binaryPath);
    ASSERT_EQ(manager_.CreateService(name, config), 0u);
    EXPECT_EQ(manager_.StartService(name), c.expected) << c.stem;
    EXPECT_EQ(Status(name).currentState, platform::SERVICE_STOPPED) << c.stem;
  }
}

TEST_F(ServiceManagerTest, MissingProgramIsReportedAsMissingEveryTime) {
  // The two children of a start report through one pipe in no fixed order.
  CWideString name = NewName("AlwaysMissing");
  platform::ServiceConfig config;
  config.binaryPath = W("\"/no/such/folder/program\"");
  ASSERT_EQ(manager_.CreateService(name, config), 0u);
  // Starters in several threads at once, so that the children of a start
  // are scheduled in every order.
  std::map<uint32_t, int> answers;
  std::mutex mutex;
  std::vector<std::thread> starters;
  constexpr int kEach = telu::test::kSanitized ? 50 : 250;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      platform::ServiceManager manager(FastOptions());
      for (int i = 0; i < kEach; ++i) {
        const uint32_t answer = manager.StartService(name);
        std::lock_guard<std::mutex> lock(mutex);
        ++answers[answer];
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  EXPECT_EQ(answers, (std::map<uint32_t, int>{{platform::ERROR_FILE_NOT_FOUND, 4 * kEach}}));
}

TEST_F(ServiceManagerTest, ProgramThatNeverRunsTheDispatcherTimesOutAndIsEnded) {
  platform::ServiceManager::Options options = FastOptions();
  options.startTimeout = 300ms;
  platform::ServiceManager impatient(options);
  CWideString name = CreateHelperService("Silent", "plain");
  EXPECT_EQ(impatient.StartService(name), platform::ERROR_SERVICE_REQUEST_TIMEOUT);
  ServiceStatus status = Status(name);
  EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
  EXPECT_EQ(status.processId, 0u);
}

TEST_F(ServiceManagerTest, RunsAProgramNamedByItsWindowsPathOnC) {
  std::string line = platform_test::HelperCommandLine("service");
  std::string self = platform_test::SelfPath();
  std::string windows = "C:" + self;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  line.replace(line.find(self), self.size(), windows);
  CWideString name = NewName("WindowsPath");
  platform::ServiceConfig config;
  config.binaryPath = W(line);
  ASSERT_EQ(manager_.CreateService(name, config), 0u);
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
}

// Under a deep state root, the control socket's path is longer than a
// socket address can hold; so is a long service name on its own.
TEST_F(ServiceManagerTest, ControlsReachAServiceWithALongNameUnderADeepRoot) {
  const std::string root = platform::StateRoot();
  const std::string deep = root + "/" + std::string(90, 'd');
  ASSERT_EQ(::setenv("TELU_ROOT", deep.c_str(), 1), 0);
  {
    CWideString name = CreateHelperService(std::string(200, 'L'), "service");
    EXPECT_EQ(manager_.StartService(name), 0u);
    EXPECT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
    EXPECT_EQ(Stop(name), 0u);
    EXPECT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
    EXPECT_EQ(manager_.DeleteService(name), 0u);
  }
  ::setenv("TELU_ROOT", root.c_str(), 1);
}

TEST_F(ServiceManagerTest, StartsDependenciesFirst) {
  CWideString base = CreateHelperService("Base", "service");
  CWideString dependent = NewName("Dependent");
  platform::ServiceConfig config;
  config.binaryPath = W(platform_test::HelperCommandLine("service"));
  config.dependencies = {u"RPCSS", base};
  ASSERT_EQ(manager_.CreateService(dependent, config), 0u);
  ASSERT_EQ(manager_.StartService(dependent), 0u);
  EXPECT_EQ(Status(base).currentState, platform::SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState(dependent, platform::SERVICE_RUNNING));

  CWideString orphan = NewName("Orphan");
  config.dependencies = {u"TeluTest-NoSuchDependency"};
  ASSERT_EQ(manager_.CreateService(orphan, config), 0u);
  EXPECT_EQ(manager_.StartService(orphan), platform::ERROR_SERVICE_DEPENDENCY_DELETED);

  for (const CWideString& name : {dependent, base}) {
    ASSERT_EQ(Stop(name), 0u);
    ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
  }
}

// ---- other accounts on the control socket

// What an unprivileged account does: connects to a service's control socket
// itself and sends a code. Says "connect <errno>", "answer <n>" or "closed".
const bool g_controlAsNobody = platform_test::RegisterHelper("control-as-nobody", [](const auto& args) {
  const std::string group = platform_test::HelperOption(args, "--sm-group=");
  std::optional<gid_t> gid;
  if (!group.empty()) gid = static_cast<gid_t>(std::stoul(group));
  if (!platform_test::BecomeNobody(gid)) {
    platform_test::HelperSay("cannot drop root");
    return 2;
  }
  // "--sm-repeat=<n>" sends the code n times, each on a connection of its
  // own, and tells the last answer.
  const std::string repeat = platform_test::HelperOption(args, "--sm-repeat=");
  const int times = repeat.empty() ? 1 : std::stoi(repeat);
  std::string said;
  for (int i = 0; i < times; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (platform::UnixSocketAt(fd, platform::StatePath("run/services"),
                               platform_test::HelperOption(args, "--sm-socket="), false) != 0) {
      platform_test::HelperSay("connect " + std::to_string(errno));
      return 0;
    }
    uint32_t control = static_cast<uint32_t>(std::stoul(platform_test::HelperOption(args, "--sm-control=")));
    uint32_t answer = 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, &control, sizeof control, MSG_NOSIGNAL) == sizeof control &&
        ::recv(fd, &answer, sizeof answer, MSG_WAITALL) == sizeof answer) {
      said = "answer " + std::to_string(answer);
    } else {
      said = "closed";
    }
    ::close(fd);
  }
  platform_test::HelperSay(said);
  return 0;
});

std::string ReadWholeFileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t LinesWith(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(ServiceManagerTest, OnlyRootStopsAServiceAndTheLocalGroupOnlyInterrogates) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  telu::test::TestLocalGroup local;
  if (!local.skip.empty()) GTEST_SKIP() << local.skip;
  platform_test::OpenStateRootPath();
  CWideString name = CreateHelperService("Guarded", "service");
  ASSERT_EQ(manager_.StartService(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_RUNNING));
  const uint32_t pid = Status(name).processId;
  CWideString key = name;
  key.MakeLower();
  const std::string socketName = key.ToUtf8() + ".sock";
  const std::string socketPath = platform::StatePath("run/services/" + socketName);

  // Root's own folder; the socket is root's and the Local group's only.
  struct stat st {};
  ASSERT_EQ(::lstat(platform::StatePath("run/services").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, local.gid);

  auto attempt = [&](uint32_t control, std::optional<gid_t> group, int times = 1) {
    std::vector<std::string> extra{"--sm-socket=" + socketName, "--sm-control=" + std::to_string(control),
                                   "--sm-repeat=" + std::to_string(times)};
    if (group) extra.push_back("--sm-group=" + std::to_string(*group));
    platform_test::HelperChild child("control-as-nobody", extra);
    return child.ReadLine();
  };
  // A stranger: the socket's mode keeps him out.
  EXPECT_EQ(attempt(platform::SERVICE_CONTROL_STOP, std::nullopt), "connect 13");
  // A member of the Local group may interrogate, never stop or send any
  // other code; the code never reaches the handler.
  EXPECT_EQ(attempt(platform::SERVICE_CONTROL_STOP, std::optional<gid_t>(local.gid)), "answer 5");
  EXPECT_EQ(attempt(200, std::optional<gid_t>(local.gid)), "answer 5");
  EXPECT_EQ(attempt(platform::SERVICE_CONTROL_INTERROGATE, std::optional<gid_t>(local.gid)), "answer 0");
  // With the mode opened up, the peer's credentials still keep a stranger
  // out, and the refusal is logged.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
  EXPECT_EQ(attempt(platform::SERVICE_CONTROL_STOP, std::nullopt), "closed");
  EXPECT_TRUE(platform_test::WaitUntil([&] { return Reported(pid, "control 4 on dispatcher thread"); }));
  EXPECT_FALSE(Reported(pid, "control 1 on dispatcher thread"));
  EXPECT_FALSE(Reported(pid, "control 200 on dispatcher thread"));
  std::ifstream log(platform::EventLogPath(name));
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("Control code 1 refused from process "), std::string::npos) << all;
  EXPECT_NE(all.find("Connection refused from process "), std::string::npos) << all;
  // A flood of refused codes is a line a minute per account, not a line each.
  const std::string logPath = platform::EventLogPath(name);
  const size_t before = LinesWith(logPath, " refused from ");
  EXPECT_EQ(attempt(200, std::optional<gid_t>(local.gid), 1000), "answer 5");
  EXPECT_EQ(attempt(platform::SERVICE_CONTROL_STOP, std::nullopt, 300), "closed");
  EXPECT_LE(LinesWith(logPath, " refused from "), before + 2) << ReadWholeFileText(logPath);
  EXPECT_EQ(Status(name).currentState, platform::SERVICE_RUNNING);
  EXPECT_TRUE(platform_test::ProcessAlive(static_cast<pid_t>(pid)));

  // Root still stops it.
  ASSERT_EQ(Stop(name), 0u);
  ASSERT_TRUE(WaitForState(name, platform::SERVICE_STOPPED));
}

TEST(ServiceDispatcher, FailsAtOnceInAProgramNotStartedAsAService) {
  const char* saved = std::getenv(platform::kServiceNameVariable);
  std::string keep = saved != nullptr ? saved : "";
  ::unsetenv(platform::kServiceNameVariable);
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::StartServiceCtrlDispatcher({{u"Telu", [&ran](const std::vector<CWideString>&) { ran = true; }}}),
            platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ran);

  uint32_t error = 0;
  EXPECT_EQ(platform::RegisterServiceCtrlHandler(u"Telu", [](uint32_t) {}, &error), nullptr);
  EXPECT_EQ(error, platform::ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_FALSE(platform::SetServiceStatus(nullptr, ServiceStatus()));
  if (saved != nullptr) ::setenv(platform::kServiceNameVariable, keep.c_str(), 1);
}

TEST(ServiceCommandLine, SplitsTheWindowsWay) {
  struct Case {
    const char16_t* line;
    std::vector<const char16_t*> words;
  } cases[] = {
      {u"\"C:\\Program Files\\Telu\\telu.exe\" /DisableUI", {u"C:\\Program Files\\Telu\\telu.exe", u"/DisableUI"}},
      {u"/opt/telu/bin/telu", {u"/opt/telu/bin/telu"}},
      {u"  prog  a\tb  ", {u"prog", u"a", u"b"}},
      {u"C:\\dir\\prog.exe \"two words\" x\\\\y", {u"C:\\dir\\prog.exe", u"two words", u"x\\\\y"}},
      {u"p a\\\"b \"c\\\\\" \"d\"\"e\"", {u"p", u"a\"b", u"c\\", u"d\"e"}},
      {u"p \"\"", {u"p", u""}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    std::vector<CWideString> words = platform::SplitCommandLine(c.line);
    ASSERT_EQ(words.size(), c.words.size()) << CWideString(c.line).ToUtf8();
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], CWideString(c.words[i])) << i;
  }
}

}  // namespace

// The record's account ("ObjectName") is what the service runs as: that
// account's uid, gid and supplementary groups, never the starter's (root's).
// An account the machine lacks starts nothing.
TEST_F(ServiceManagerTest, AServiceRunsUnderTheAccountItsRecordNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::vector<gid_t> expected(64);
  int count = static_cast<int>(expected.size());
  ASSERT_GE(::getgrouplist("nobody", gid, expected.data(), &count), 0);
  expected.resize(static_cast<size_t>(count));

  CWideString name = NewName("account");
  platform::ServiceConfig config;
  config.binaryPath = u"/bin/sleep 30";
  config.plainProcess = true;
  config.account = u"nobody";
  ASSERT_EQ(manager_.CreateService(name, config), 0u);
  platform::ServiceConfig read;
  ASSERT_EQ(manager_.QueryConfig(name, read), 0u);
  EXPECT_EQ(read.account.ToUtf8(), "nobody");
  ASSERT_EQ(manager_.StartService(name), 0u);
  const uint32_t pid = Status(name).processId;
  ASSERT_NE(pid, 0u);

  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  auto numbers = [](const std::string& text) {
    std::vector<unsigned> out;
    std::istringstream in(text);
    for (unsigned n; in >> n;) out.push_back(n);
    return out;
  };
  EXPECT_EQ(numbers(fields["Uid"]), std::vector<unsigned>(4, uid));
  EXPECT_EQ(numbers(fields["Gid"]), std::vector<unsigned>(4, gid));
  std::vector<unsigned> groups = numbers(fields["Groups"]);
  std::vector<unsigned> want(expected.begin(), expected.end());
  std::sort(groups.begin(), groups.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(groups, want) << "the account's supplementary groups, not the starter's";
  EXPECT_EQ(Stop(name), 0u);

  // No such account: no start, and no process left behind.
  CWideString missing = NewName("no-account");
  config.account = u"telu-no-such-account";
  ASSERT_EQ(manager_.CreateService(missing, config), 0u);
  EXPECT_EQ(manager_.StartService(missing), platform::ERROR_SERVICE_LOGON_FAILED);
  EXPECT_EQ(Status(missing).currentState, platform::SERVICE_STOPPED);
}

// Root never starts an image that another account could replace: the file,
// a folder above it or a link on the way another account's, or written by
// others. Neither as a service, nor as a detached program, nor as the boot
// unit's program; one line names what is wrong.
TEST_F(ServiceManagerTest, AnImageAnotherAccountCouldReplaceIsNeverStarted) {
  const std::optional<telu::test::Account> nobody = telu::test::Nobody();
  if (!nobody) GTEST_SKIP() << "needs root and the account nobody";
  const std::string base = platform::StateRoot() + "/images";
  // The images are the test's own: gone when it ends, whatever it found.
  struct RemoveImages {
    std::string base;
    ~RemoveImages() {
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    }
  } removeImages{base};
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  const std::string theirs = "belongs to the account nobody (" + std::to_string(nobody->uid) + "), not root";
  enum Setup { kSound, kFolderNobodys, kFileNobodys, kFolderOpen, kFileOpen, kFileOfTheGroup, kNobodysLink };
  struct Case {
    const char* what;
    Setup setup;
    mode_t folderMode;
    bool fileNamed;     // the fault lies with the file, else with the folder
    std::string fault;  // empty: started
  };
  const Case cases[] = {
      {"in a folder of another account", kFolderNobodys, 0755, false, theirs},
      {"another account's file", kFileNobodys, 0755, true, theirs},
      {"in a folder every account writes", kFolderOpen, 0777, false,
       "is writable by every account without the sticky bit (mode 0777)"},
      {"a file every account writes", kFileOpen, 0755, true, "is writable by every account (mode 0757)"},
      {"a file its group writes", kFileOfTheGroup, 0755, true, "is writable by the group gid 0 (mode 0775)"},
      {"through another account's link to root's folder", kNobodysLink, 0755, false,
       "is a link of the account nobody (" + std::to_string(nobody->uid) + "), not root"},
      {"root's, in a sticky folder", kSound, 01777, false, ""},
      {"root's all the way up", kSound, 0755, false, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = base + "/case" + std::to_string(++index);
    const std::string real = c.setup == kNobodysLink ? folder + "-target" : folder;
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), c.folderMode), 0);
    const std::string program = folder + "/sleep";
    std::filesystem::copy_file("/bin/sleep", real + "/sleep");
    const mode_t fileMode = c.setup == kFileOpen ? 0757 : c.setup == kFileOfTheGroup ? 0775 : 0755;
    ASSERT_EQ(::chmod((real + "/sleep").c_str(), fileMode), 0);
    if (c.setup == kFolderNobodys) {
      ASSERT_EQ(::chown(folder.c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.setup == kFileNobodys) {
      ASSERT_EQ(::chown(program.c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.setup == kNobodysLink) {
      ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
      ASSERT_EQ(::lchown(folder.c_str(), nobody->uid, nobody->gid), 0);
    }

    CWideString name = NewName("image");
    platform::ServiceConfig config;
    config.binaryPath = W("\"" + program + "\" 30");
    config.plainProcess = true;
    ASSERT_EQ(manager_.CreateService(name, config), 0u);
    std::vector<std::string> lines;
    auto previous = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
    const uint32_t started = manager_.StartService(name);
    uint32_t pid = 0;
    const uint32_t detached = platform::StartDetachedProgram(program, {program, "30"}, {}, pid);
    const uint32_t unit = platform::InstallBootUnit(program);
    platform::SetDiagnosticSink(previous);
    EXPECT_EQ(platform::RemoveBootUnit(), 0u);
    if (c.fault.empty()) {
      EXPECT_EQ(started, 0u);
      EXPECT_EQ(detached, 0u);
      EXPECT_EQ(unit, 0u);
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_EQ(Stop(name), 0u);
      if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      continue;
    }
    EXPECT_EQ(started, platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(detached, platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(unit, platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Status(name).processId, 0u);
    const std::string refusal =
        "program " + program + " refused: " + (c.fileNamed ? program : folder) + " " + c.fault;
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "service manager: " + name.ToUtf8() + ": " + refusal);
    EXPECT_EQ(lines[1], "service manager: " + refusal);
    EXPECT_EQ(lines[2], "service boot: " + refusal);
  }

  // The account a program runs as gains nothing by replacing it: nobody's
  // program (the first case's) runs as nobody.
  const std::string theirsProgram = base + "/case1/sleep";
  CWideString name = NewName("image-of-its-account");
  platform::ServiceConfig config;
  config.binaryPath = W("\"" + theirsProgram + "\" 30");
  config.plainProcess = true;
  config.account = u"nobody";
  ASSERT_EQ(manager_.CreateService(name, config), 0u);
  EXPECT_EQ(manager_.StartService(name), 0u);
  EXPECT_EQ(Stop(name), 0u);
  uint32_t pid = 0;
  EXPECT_EQ(platform::StartDetachedProgram(theirsProgram, {theirsProgram, "30"}, {}, pid, u"nobody"), 0u);
  if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A started program takes none of its starter's variables (HOME, PATH, what
// its shell holds): a fixed PATH, the state root, a service's name and its
// record's variables. A program of this system (one that runs a dispatcher)
// also keeps the starter's TELU_* settings.
TEST_F(ServiceManagerTest, AStartedProgramHoldsNoVariableOfItsStarter) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* variable : {"HOME", "PATH", "STARTER_SECRET", "TELU_TEST_SETTING"}) {
    const char* value = std::getenv(variable);
    saved.push_back({variable, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }
  ::setenv("HOME", "/home/starter", 1);
  ::setenv("PATH", "/home/starter/bin:/usr/bin:/bin", 1);
  ::setenv("STARTER_SECRET", "s3cret", 1);
  ::setenv("TELU_TEST_SETTING", "kept", 1);
  const std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  const std::string root = "TELU_ROOT=" + platform::StateRoot();
  // Read once the process runs the program (before its exec the child
  // still holds its starter's variables).
  auto environment = [](uint32_t pid, const std::string& program) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const std::filesystem::path expected = std::filesystem::canonical(program);
    for (auto deadline = std::chrono::steady_clock::now() + platform_test::kHangBound;
         std::chrono::steady_clock::now() < deadline;) {
      std::error_code error;
      if (std::filesystem::read_symlink(exe, error) == expected) break;
      std::this_thread::sleep_for(1ms);
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  auto sorted = [](std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
  };

  // The database server, as its service.
  CWideString server = NewName("server");
  platform::ServiceConfig config;
  config.binaryPath = u"/bin/sleep 30";
  config.plainProcess = true;
  config.environment = {u"FIREBIRD=/opt/instance"};
  ASSERT_EQ(manager_.CreateService(server, config), 0u);
  ASSERT_EQ(manager_.StartService(server), 0u);
  EXPECT_EQ(environment(Status(server).processId, "/bin/sleep"),
            sorted({path, root, "TELU_SERVICE_NAME=" + server.ToUtf8(), "FIREBIRD=/opt/instance"}));
  EXPECT_EQ(Stop(server), 0u);

  // A program of this system, as its service.
  CWideString own = CreateHelperService("own", "service");
  ASSERT_EQ(manager_.StartService(own), 0u);
  // The helper is this test program: running, it has been through its exec.
  ASSERT_TRUE(WaitForState(own, platform::SERVICE_RUNNING));
  const std::vector<std::string> ownEntries = environment(Status(own).processId, "/proc/self/exe");
  for (const std::string& entry :
       {path, root, "TELU_SERVICE_NAME=" + own.ToUtf8(), std::string("TELU_TEST_SETTING=kept")})
    EXPECT_NE(std::find(ownEntries.begin(), ownEntries.end(), entry), ownEntries.end()) << entry;
  for (const std::string& entry : ownEntries) {
    EXPECT_NE(entry.rfind("HOME=", 0), 0u);
    EXPECT_NE(entry.rfind("STARTER_SECRET=", 0), 0u);
  }
  EXPECT_EQ(Stop(own), 0u);

  // The server as a program of its own account.
  if (::geteuid() == 0 && ::getpwnam("nobody") != nullptr) {
    uint32_t pid = 0;
    ASSERT_EQ(platform::StartDetachedProgram("/bin/sleep", {"/bin/sleep", "30"}, {"FIREBIRD=/opt/instance"}, pid,
                                             u"nobody"),
              0u);
    EXPECT_EQ(environment(pid, "/bin/sleep"), sorted({path, root, "FIREBIRD=/opt/instance"}));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  for (const Saved& variable : saved) {
    if (variable.value)
      ::setenv(variable.name, variable.value->c_str(), 1);
    else
      ::unsetenv(variable.name);
  }
}

namespace {

// A loopback listener that never accepts; `backlog` 0 holds one connection.
struct Listener {
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A connection begun without waiting; connected when `wait` saw it done.
  int Connect(std::chrono::milliseconds wait, bool& connected) const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    pollfd look{client, POLLOUT, 0};
    if (!connected && errno == EINPROGRESS) connected = ::poll(&look, 1, static_cast<int>(wait.count())) == 1;
    return client;
  }

  int fd = -1;
  int port = 0;
};

}  // namespace

// A look at a server's port ends at once for a port that answers or that
// nobody listens on, and within a moment for a server whose queue of
// connections is full (stopped, or never accepting): the kernel drops its
// handshake, and a connect that waits for it retries for minutes.
TEST(LoopbackPort, ALookEndsWithinAMomentAlsoWhenTheServersQueueIsFull) {
  Listener answering(64);
  ASSERT_NE(answering.port, 0);
  EXPECT_TRUE(platform::LoopbackPortAnswers(answering.port));

  Listener full(0);
  ASSERT_NE(full.port, 0);
  bool connected = false;
  const int filler = full.Connect(platform_test::kHangBound, connected);
  ASSERT_TRUE(connected) << "the queue's one place";
  // Full now: a second handshake does not complete.
  const int probe = full.Connect(500ms, connected);
  ::close(probe);
  ASSERT_FALSE(connected) << "the queue is not full";
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    std::optional<telu::test::CommandBoundScope> command;
    if (bounded) command.emplace(2s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::LoopbackPortAnswers(full.port));
    // A moment is asked; generous for a loaded machine, far below the
    // handshake's own retries (over two minutes).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  ::close(filler);

  int closedPort = 0;
  {
    Listener gone(1);
    closedPort = gone.port;
  }
  EXPECT_FALSE(platform::LoopbackPortAnswers(closedPort));
}

namespace {

// A service manager whose every service runs: a start's wait looks at the
// port alone.
class RunningServices : public telu::test::NullServices {
 public:
  uint32_t QueryStatus(const CWideString&, ServiceStatus& status) override {
    status.currentState = platform::SERVICE_RUNNING;
    return 0;
  }
};

}  // namespace

// A start's wait for the server's port ends within the command's bound
// also when the server's queue of connections is full, where each look
// takes its whole moment, and when its pauses take longer than asked, as on
// a busy machine: a wait that counted looks and pauses of 100 ms each ran
// past the bound, well past it here.
TEST(LoopbackPort, AStartsWaitForAServerWhoseQueueIsFullEndsWithinTheCommandsBound) {
  Listener full(0);
  ASSERT_NE(full.port, 0);
  bool connected = false;
  const int filler = full.Connect(platform_test::kHangBound, connected);
  const std::shared_ptr<void> closeFiller(nullptr, [&](void*) { ::close(filler); });
  ASSERT_TRUE(connected) << "the queue's one place";
  RunningServices services;
  const auto pause = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(2 * ms)); };
  struct Wait {
    const char* what;
    std::function<bool()> answered;
  };
  const Wait waits[] = {
      {"a plain process's port", [&] { return platform::WaitForLoopbackPort(full.port, 90s, pause); }},
      {"a service's port",
       [&] {
         return platform::WaitForServerPort(services, u"Server", full.port, 90s, pause) ==
                platform::ServerStartWait::Started;
       }},
  };
  constexpr auto kBound = 4s;
  for (const Wait& wait : waits) {
    SCOPED_TRACE(wait.what);
    telu::test::CommandBoundScope command(kBound);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait.answered());
    // Generous for a loaded machine; counted as 100 ms each, its looks
    // and pauses took over twice the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound + 3s);
  }
}
