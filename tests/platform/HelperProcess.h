#pragma once
// Child processes for the platform tests. A helper is this test program run
// again with "--telu-helper=<mode>": it runs the helper body for that mode in
// the state root it was given ("--telu-root=<folder>") and exits without
// running any test.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform_test {

// The command line that runs this program as helper `mode`, quoted the
// Windows way, with the current state root.
std::string HelperCommandLine(const std::string& mode, const std::vector<std::string>& extra = {});
std::string SelfPath();

// The default bound of the waits below: only a hang outlasts it, even at
// many times the cores' load under the sanitizers.
inline constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(60);

// A helper started by the test itself, with pipes on its standard input and
// output; killed and reaped at the end of its scope at the latest.
class HelperChild {
 public:
  HelperChild(const std::string& mode, const std::vector<std::string>& extra = {});
  ~HelperChild();
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line the helper wrote that starts with "helper: " (without
  // that prefix), or "" when none came in time.
  std::string ReadLine(std::chrono::milliseconds timeout = kHangBound);
  void CloseInput();
  void Kill();
  // Exit code, or -1 when it did not exit in time or was killed.
  int Wait(std::chrono::milliseconds timeout = kHangBound);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Whether a process with this id is alive (a zombie counts as gone).
bool ProcessAlive(pid_t pid);
// Polls `condition` until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kHangBound);

// ---- other accounts (tests run as root)

// Lets other accounts walk down to the state root (mkdtemp made it 0700).
void OpenStateRootPath();

// For a helper body: becomes `nobody`, with `group` as its only
// supplementary group when given. False when that failed.
bool BecomeNobody(std::optional<gid_t> group);
// The same for any account id (it needs no entry in the password file).
bool BecomeAccount(uid_t uid, std::optional<gid_t> group);
inline constexpr uid_t kNobody = 65534;

// Helper lines a test reads ("helper: first").
void HelperSay(const std::string& line);

// A helper body of another test file, run for "--telu-helper=<mode>" with
// the program's arguments; registered by static initialisation.
using HelperBody = std::function<int(const std::vector<std::string>& args)>;
bool RegisterHelper(const std::string& mode, HelperBody body);
// The value of "<prefix>..." among the arguments, or "".
std::string HelperOption(const std::vector<std::string>& args, const std::string& prefix);

}  // namespace platform_test
