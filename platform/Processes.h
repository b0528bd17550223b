#pragma once
// Processes on Linux in the shapes the system needs: a snapshot of /proc,
// process handles that are pidfds (so a reused id is never signalled), and
// the stand-in for "the process has a window": it handles SIGTERM.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
  // Clock ticks after boot at which the process started; with the id it
  // names one process for good.
  uint64_t startTime = 0;
  // /proc/<pid>/exe without " (deleted)"; empty when it cannot be read
  // (another user's process, a kernel thread).
  std::string exePath;
  // The base name of exePath, else the kernel's short command name.
  std::string exeName;
};

// The ids of the processes in /proc at one moment.
std::vector<uint32_t> ProcessIds();
// One entry per process, by id; false for a process that is gone.
bool ReadProcessEntry(uint32_t pid, ProcessEntry& out);
// Every process at one moment, in id order.
std::vector<ProcessEntry> SnapshotProcesses();

// The start time of a process that still runs; 0 when it is gone or a
// zombie.
uint64_t LiveProcessStartTime(uint32_t pid);

// Whether the maker of a leftover named by its process id and start time
// still runs: a process with that id that started then. A newcomer that
// reuses the id is not the maker. A start time of 0 (a name an older build
// made, without one) is judged by the id alone.
bool MakerStillRuns(uint32_t pid, uint64_t start);

// Whether the process has a handler installed for the signal (SigCgt).
bool ProcessCatchesSignal(uint32_t pid, int signal);

// The host path of the running program, without " (deleted)"; empty when
// /proc/self/exe cannot be read.
std::string SelfExePath();

// The reads of one walk of /proc that the kernel may hold: a read of
// another process's memory (its environment, its command line) waits for
// that process's memory map, which stays locked while the process is held
// in the kernel (its own read of a mapping of a file system that stopped
// answering, say). Each read runs in a child process of its own and is
// given up when its wait runs out: the child is killed, which ends its wait
// in the kernel, and every later read of the walk answers nothing at once,
// so the walk ends at its bound. (A thread left waiting would hold this
// process's own end, and anything that stops all its threads.)
class ProcReader {
 public:
  ProcReader() = default;
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  // The whole file; nothing when it cannot be read or was not read within
  // `wait`.
  std::optional<std::string> Read(const std::string& path, std::chrono::milliseconds wait);
  // A read was given up: the walk's reads have ended.
  bool GaveUp() const { return gaveUp_; }

 private:
  bool gaveUp_ = false;
};

// An open process: a pidfd. Move-only; closes on destruction.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens the process; with a start time, only when the id still names the
  // process that started then. Sets the last error (87 no such process,
  // 5 access denied) on failure.
  static ProcessHandle Open(uint32_t pid, uint64_t expectedStartTime = 0);

  bool IsValid() const { return fd_ >= 0; }
  uint32_t Pid() const { return pid_; }
  // The process has ended (a zombie counts as ended).
  bool HasExited() const;
  // True when it ends within the time-out (at once when it has already).
  bool WaitForExit(std::chrono::milliseconds timeout) const;
  // Refuses (false, error 5) the calling process and pid 1.
  bool SendSignal(int signal) const;
  void Close();

 private:
  int fd_ = -1;
  uint32_t pid_ = 0;
};

}  // namespace platform
