#pragma once
// The service manager: service records, start, stop, status and control
// codes, with no daemon.
//
// Records live in the registry under HKLM\SYSTEM\CurrentControlSet\Services
// \<name>; names compare without case. The run state of a service lives in
// $TELU_ROOT/run/services: <key>.pid (process id and start time, so a reused
// id is never taken for the service), <key>.status (the last status the
// service reported), <key>.sock (where its dispatcher takes control codes)
// and <key>.lock (serialises starts across processes).
// The folder is root's (0755); the socket is root's and the Local group's
// (0660, 0600 without the group). The dispatcher checks each peer
// (SO_PEERCRED): root may send any code, the Local group only
// SERVICE_CONTROL_INTERROGATE (other codes answer ERROR_ACCESS_DENIED and
// never reach the handler), anyone else is turned away; refusals go to the
// service's event log.
//
// A started program sees TELU_SERVICE_NAME=<name> in its environment; with it
// StartServiceCtrlDispatcher runs the service, without it the dispatcher
// fails at once (1063), which is the signal for a program's plain fallback.
// It starts with a clean environment, nothing of its starter's (HOME, PATH,
// whatever the starter's shell held): a fixed PATH, TELU_ROOT, the name and
// its record's "Environment"; a program that runs a dispatcher (one of this
// system's) also keeps the starter's TELU_* settings, TMPDIR and a
// sanitizer's options. An image that another account than the one it runs
// as could replace (it or a folder above it not root's, or written by
// others; a link of another account on the way) is never started: 5.
// A program that runs no dispatcher (ServiceConfig::plainProcess) counts as
// running while its process lives; stopping it sends SIGTERM and, after a
// bounded wait, SIGKILL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "platform/Win32Error.h"

namespace platform {

// The machine key that holds one key per service, its record.
inline constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// Win32 error numbers of the service manager; the general ones are in
// platform/Win32Error.h.
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_LOGON_FAILED = 1069;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_DEPENDENCY_FAIL = 1068;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_SERVICE_DEPENDENCY_DELETED = 1075;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

// Service types.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
// Start types.
inline constexpr uint32_t SERVICE_BOOT_START = 0;
inline constexpr uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
// Error control.
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;
// Control codes; 128 to 255 are the program's own.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
// Controls a service accepts.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

// The environment variable that tells a program it was started as a service.
inline constexpr const char* kServiceNameVariable = "TELU_SERVICE_NAME";

struct ServiceStatus {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t currentState = SERVICE_STOPPED;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;  // 0 while stopped
};

struct ServiceConfig {
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_DEMAND_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  // Program and arguments, quoted the Windows way ("\"/opt/x/bin/telu\" /DisableUI").
  // The program is a host path or a Windows path on the default drive C:.
  CWideString binaryPath;
  CWideString loadOrderGroup;
  std::vector<CWideString> dependencies;  // "RPCSS" always counts as running
  // "ObjectName": the account the program runs as (its uid, gid and
  // supplementary groups); empty: LocalSystem, the starter's own (root).
  CWideString account;
  CWideString displayName;                // empty: the service name
  CWideString description;
  bool delayedAutoStart = false;
  // The program runs no dispatcher: running while its process lives.
  bool plainProcess = false;
  // "NAME=value" entries the program gets in its environment.
  std::vector<CWideString> environment;
};

// A change of configuration: what is left empty keeps its value.
struct ServiceConfigChange {
  std::optional<uint32_t> serviceType;
  std::optional<uint32_t> startType;
  std::optional<uint32_t> errorControl;
  std::optional<CWideString> binaryPath;
  std::optional<CWideString> loadOrderGroup;
  std::optional<std::vector<CWideString>> dependencies;
  std::optional<CWideString> account;
  std::optional<CWideString> displayName;
  std::optional<CWideString> description;
  std::optional<bool> delayedAutoStart;
  std::optional<bool> plainProcess;
  std::optional<std::vector<CWideString>> environment;
};

// The operations on service records and running services. Each returns 0 or
// a Win32 error number. Callers hold an IServiceControl so tests can fake it.
class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  // 1073 when a service of that name exists, 1072 while one is marked for
  // delete, 123 for an empty name or one with a slash or backslash.
  virtual uint32_t CreateService(const CWideString& name, const ServiceConfig& config) = 0;
  // 0 when the service exists, else 1060.
  virtual uint32_t OpenService(const CWideString& name) = 0;
  virtual uint32_t QueryConfig(const CWideString& name, ServiceConfig& config) = 0;
  virtual uint32_t ChangeConfig(const CWideString& name, const ServiceConfigChange& change) = 0;
  // The access list as the security model serialises it; stored, not enforced.
  virtual uint32_t SetAccessList(const CWideString& name, const std::vector<uint8_t>& descriptor) = 0;
  virtual uint32_t QueryAccessList(const CWideString& name, std::vector<uint8_t>& descriptor) = 0;
  // A service whose process died without reporting stopped is stopped with
  // win32ExitCode 1067. A stopped service marked for delete answers once
  // more and is gone afterwards.
  virtual uint32_t QueryStatus(const CWideString& name, ServiceStatus& status) = 0;
  // Returns once the program runs its dispatcher (status start pending or
  // later) or, for a plain process, once it is spawned. 1056 when it is
  // already running, 1058 when disabled, 1072 when marked for delete, 2 or 3
  // when the program is missing, 1053 when the dispatcher does not come up in
  // time (the program is ended), 1067 when the program ends before it does.
  // Dependencies are started first: 1075 when one does not exist, 1068 when
  // one does not start.
  virtual uint32_t StartService(const CWideString& name) = 0;
  // Delivers a control code and returns the status after the handler ran.
  // 1062 when not running, 1061 while start or stop is pending, 1052 for a
  // control the service does not accept, 1053 when the handler does not
  // answer in time. A plain process takes stop (SIGTERM, then SIGKILL; the
  // call returns once the process has ended) and interrogate only.
  virtual uint32_t ControlService(const CWideString& name, uint32_t control, ServiceStatus& status) = 0;
  // A running service is marked for delete and goes when it stops.
  virtual uint32_t DeleteService(const CWideString& name) = 0;
};

// The real service manager.
class ServiceManager : public IServiceControl {
 public:
  struct Options {
    // How long a started program may take to reach its dispatcher.
    std::chrono::milliseconds startTimeout{30000};
    // How long a control handler may take to answer.
    std::chrono::milliseconds controlTimeout{30000};
    // How long a plain process has between SIGTERM and SIGKILL.
    std::chrono::milliseconds killTimeout{10000};
  };

  ServiceManager();
  explicit ServiceManager(Options options);

  uint32_t CreateService(const CWideString& name, const ServiceConfig& config) override;
  uint32_t OpenService(const CWideString& name) override;
  uint32_t QueryConfig(const CWideString& name, ServiceConfig& config) override;
  uint32_t ChangeConfig(const CWideString& name, const ServiceConfigChange& change) override;
  uint32_t SetAccessList(const CWideString& name, const std::vector<uint8_t>& descriptor) override;
  uint32_t QueryAccessList(const CWideString& name, std::vector<uint8_t>& descriptor) override;
  uint32_t QueryStatus(const CWideString& name, ServiceStatus& status) override;
  uint32_t StartService(const CWideString& name) override;
  uint32_t ControlService(const CWideString& name, uint32_t control, ServiceStatus& status) override;
  uint32_t DeleteService(const CWideString& name) override;

 private:
  uint32_t StartService(const CWideString& name, int depth);

  Options options_;
};

// The process-wide service control; tests may put a fake in its place
// (nullptr restores the real one). Returns the previous one.
IServiceControl& ServiceControl();
IServiceControl* SetServiceControl(IServiceControl* control);

// Starts a program detached from its starter (a session of its own, standard
// handles on /dev/null), with the "NAME=value" entries of `environment` on
// top of the caller's: how a server that runs as no service is started.
// 0 or a Win32 error (2 or 3 when the program is missing, 5 when it may not
// be run or another account could replace it, 1069 when it cannot run as
// `account`); `pid` gets the program's process id. A non-empty `account`
// (not "LocalSystem") names the user the program runs as, with that user's
// groups, as a service's "ObjectName" does; such a program takes nothing of
// the caller's environment: a fixed PATH, TELU_ROOT and `environment` only.
uint32_t StartDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment, uint32_t& pid,
                              const CWideString& account = CWideString());

// Whether a program accepts TCP connections on 127.0.0.1:<port>: how a
// server without a dispatcher shows that it has come up. One look waits a
// moment at most (100 ms, or `most` when less, and no longer than what is
// left of a typed command's or a login's bound), also for a server whose
// queue of connections is full.
bool LoopbackPortAnswers(int port, std::chrono::milliseconds most = std::chrono::milliseconds(100));

// The waits for a starting server's port: a look at once, then one each
// 100 ms (`pause`, given milliseconds), for up to `wait` within what is
// left of a typed command's or a login's bound. The wait counts each pause
// as asked (a test's pauses may pass no time) and each look as long as it
// took, and no look or pause goes past what is left: a server whose queue
// of connections is full, where each look takes its whole moment, ends the
// wait at its bound too. One look is made in any case.
//
// WaitForLoopbackPort: whether the port answered.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds wait, const std::function<void(uint32_t)>& pause);
// After StartService of a server that runs no dispatcher: it counts as
// started once the service runs and its port answers, and as pending until
// then; the service is queried before each look. One that is neither
// running nor pending (or cannot be queried) ends the wait after one more
// pause.
enum class ServerStartWait { Started, Stopped, TimedOut };
ServerStartWait WaitForServerPort(IServiceControl& scm, const CWideString& service, int port,
                                  std::chrono::milliseconds wait, const std::function<void(uint32_t)>& pause);

// --- inside a program started as a service ---

using ServiceMainFunction = std::function<void(const std::vector<CWideString>& args)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;

struct ServiceTableEntry {
  CWideString name;
  ServiceMainFunction main;
};

// Connects to the service manager, runs the service's main function on a
// thread of its own and delivers control codes to its handler on the calling
// thread, until the service reports stopped. Fails at once with 1063 when
// the program was not started as a service.
uint32_t StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);

struct ServiceStatusContext;
using ServiceStatusHandle = ServiceStatusContext*;

// Called from the service's main function; nullptr (error 1083) outside the
// dispatcher or for a name that is not this program's service.
ServiceStatusHandle RegisterServiceCtrlHandler(const CWideString& name, ServiceControlHandler handler,
                                               uint32_t* error = nullptr);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Splits a command line the Windows way: the program (quoted or up to the
// first blank), then arguments with quotes and backslash escapes.
std::vector<CWideString> SplitCommandLine(const CWideString& commandLine);

}  // namespace platform
