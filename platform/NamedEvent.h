#pragma once
// Machine-wide named manual-reset events.
//
// Each name is a lock file under $TELU_ROOT/run/events (mode 0660, group
// Local, in a folder only root and the Local group write), and the state lives
// in open-file-description locks on it:
//   byte 0  held (shared) by every holder; taken exclusively only by the
//           creator of a new generation, so "created new" means nobody else
//           held the event;
//   byte 1  held exclusively by the creator until it signals;
//   byte 2  a short mutex around creation.
// The kernel drops the locks of a process that dies, so a creator that
// crashes before signalling releases its waiters at once instead of leaving
// them to their time-out, and once every holder has gone the next creator is
// first again. Every NamedEvent object is its own open file description, so
// two objects in one process behave like two processes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "foundation/WideString.h"

namespace platform {

// A machine-wide named mutex: a write lock on its lock file (named as an
// event's); the kernel releases it when its holder dies. Every object is a
// holder of its own, so two objects in one process exclude each other.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Release(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits until this object holds the mutex, at most `timeout` (another
  // account of the Local group may hold it for good); 0, 258 (WAIT_TIMEOUT)
  // or another Win32 error number. Root takes it as TakeRootsLockFile
  // takes its lock files: what another account put at its name (a fifo, a
  // folder, a link, a file of its own) is moved aside first, said in
  // `movedAside`. On a time-out `holders` names who holds it (LockHolders).
  uint32_t Acquire(const CWideString& name, std::chrono::milliseconds timeout, std::string* movedAside = nullptr,
                   std::string* holders = nullptr);
  void Release();

 private:
  int fd_ = -1;
};


// The one way root takes a lock file of its own at `hostPath` in a folder
// other accounts may make names in (the catalogue keeper's, the boot's,
// the credentials' set-up's, the named events'): never through a link.
// Root's own plain file is the lock whatever its number of names; what
// else stands at the name (another account's entry, anything that is no
// plain file) is moved aside unopened, under a name no other account can
// foresee, and said in `movedAside`. Root's takers judge the name, move
// aside and open one at a time, under a lock only root can take, so that
// what goes aside is only what was judged. A file made here gets `mode`.
// Once the lock (a write lock on `byte`) is granted the name must still
// lead to the file locked, else it is taken again. Waits at most `timeout`
// in all. The descriptor that holds the lock (closing it lets go), or -1
// with the last error set (258 when another held it past the bound,
// `holders` naming who) and `refusal` saying why in words (what stands at
// the name, or who holds it).
int TakeRootsLockFile(const std::string& hostPath, mode_t mode, std::chrono::milliseconds timeout,
                      std::string& refusal, std::string* movedAside = nullptr, std::string* holders = nullptr,
                      off_t byte = 0);
// Removes the name of the lock file `fd` holds (taken as above) and lets
// go of its lock in the same step, with no taker between, so that nobody
// takes a new file at the name while this one is still held: only while
// the name leads to that file (1006 when not) and no other process holds
// it open as FileHeldElsewhere says (32: a process that waits for it keeps
// it, and its folder). The caller still closes `fd`. False with the last
// error set.
bool RemoveHeldLockFile(int fd, const std::string& hostPath);

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, unsignalled, or opens it when another holder has it.
  // "Global\" and "Local\" in front of the name select the same machine-wide
  // event. Root takes its file as TakeRootsLockFile takes root's lock files
  // (what another account put at the name said in `movedAside`). Waits at
  // most `timeout` in all. Returns 0 or a Win32 error number (5 access
  // denied, 3 path not found, 123 invalid name, 258 when another process
  // kept it past `timeout`; `refusal` says why in words, who holds it).
  uint32_t Create(const CWideString& name, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                  std::string* refusal = nullptr, std::string* movedAside = nullptr);

  bool IsOpen() const { return fd_ >= 0; }
  // True for the holder that started this generation of the event (Windows
  // reports ERROR_ALREADY_EXISTS, 183, to all others).
  bool CreatedNew() const { return createdNew_; }

  // Signals the event for good; any holder may signal it.
  bool Set();
  bool IsSet() const;
  // True when the event is (or becomes) signalled within the time-out.
  bool Wait(std::chrono::milliseconds timeout) const;
  // Who keeps the event unsignalled (LockHolders): empty when nobody does
  // or when it is this holder.
  std::string UnsignalledHolders() const;

  // Drops this holder's claim; the event stays while others hold it. An
  // unsignalled creator that closes (or dies) releases the waiters.
  void Close();

  // The lock file that stands for `name`.
  static std::string LockFilePath(const CWideString& name);

 private:
  int fd_ = -1;
  bool createdNew_ = false;
  bool holdsUnsignalled_ = false;
};

}  // namespace platform
