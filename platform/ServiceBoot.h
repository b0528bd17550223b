#pragma once
// The machine's start for the services of one state root: what the service
// manager does when Windows starts, and the systemd unit that has the
// machine do it here.
//
// The unit is one file per state root, named after the root in systemd's
// escaped form ("telu-boot-var-lib-telu.service" for /var/lib/telu); it runs
// the boot program with TELU_ROOT set to the root. It goes into the folder
// named by TELU_SYSTEMD_UNIT_FOLDER when that is set (written and enabled
// there, systemd is not asked), else into /etc/systemd/system when systemd
// runs (/run/systemd/system exists; systemd then reloads its units), else
// nowhere.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"
#include "platform/ServiceManager.h"

namespace platform {

// A service that did not start: its Win32 error, and why in words ("error
// 1067", a full disk said first, as it was when the start failed).
struct FailedStart {
  CWideString name;
  uint32_t error = 0;
  std::string why;
};

struct BootOutcome {
  uint32_t failedFileOperations = 0;  // pending "move after reboot" operations that failed
  std::vector<CWideString> started;   // in the order they were started
  std::vector<CWideString> running;   // auto-start services that ran already
  std::vector<FailedStart> failed;
};

// The auto-start services in the order a machine start starts them: those
// without delayed start first, then the delayed ones; within each, a service
// after the services of its group it depends on. Demand-start and disabled
// services are left out.
std::vector<CWideString> AutoStartOrder(IServiceControl& scm);

// Carries out the pending file operations, then starts every auto-start
// service in AutoStartOrder; a service that runs already counts as started
// before. Failures are reported as diagnostics and in the outcome.
BootOutcome RunMachineStart(IServiceControl& scm);

// The unit's name and text for a state root (an absolute path) and the boot
// program; false for a root or program that no unit can name (a line break,
// a relative path, a name longer than systemd takes).
bool BootUnitName(const std::string& stateRoot, std::string& name);
bool BootUnitText(const std::string& stateRoot, const std::string& bootProgram, std::string& text);

// Where units go (see above); empty where nothing starts them.
std::string BootUnitFolder();

// Writes and enables the unit of the current state root; 0 (also where no
// systemd runs) or a Win32 error (5 for a boot program that another account
// could replace: see ProgramRefusal).
uint32_t InstallBootUnit(const std::string& bootProgram);
// Disables and removes it; 0 when it is gone.
uint32_t RemoveBootUnit();

// The boot program's work (telu-boot): the state root and the program
// judged, then RunMachineStart, each started service said on standard
// output and each that did not start with why (a full disk said first), a
// refusal in one line on standard error. Its exit code: 0 when
// every service runs or nothing was to be started (a refused or missing
// root), 1 when one did not start.
int RunBootProgram();

}  // namespace platform
