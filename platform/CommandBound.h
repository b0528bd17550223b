#pragma once
// The one bound of a typed command's waits, and of a login's. A command that
// meets held locks, a held file or a slow walk of /proc at several of its
// steps ends within one bound, not one for each: from its first wait on,
// every wait of the process gets at most what is left of it.
#include <chrono>
#include <cstdint>

#include "foundation/WideString.h"

namespace platform {

// The bound: 30 s, or TELU_KEEPER_WAIT_MS (a test's short bound for a
// whole command).
std::chrono::milliseconds WaitBound();
// Sets the bound; 0 goes back to the one above.
void SetWaitBound(std::chrono::milliseconds bound);
// From now on this process runs a typed command: its waits share the bound,
// counted from the first of them.
void BoundCommandWaits();
// This process runs a typed command whose waits share the bound.
bool CommandWaitsBounded();
// The typed command has ended: later waits of the process (a test's, after
// a command run inside it) get their own bounds again.
void EndCommandWaits();
// How long a wait whose own bound is `own` may take now (`own` outside a
// command); the first one of a command starts its clock. `spent` gets how
// long the command has waited already (0 outside a command's bound).
std::chrono::milliseconds CommandWaitLeft(std::chrono::milliseconds own, std::chrono::milliseconds* spent = nullptr);
// The same for work that waits on nothing but may run long (a walk of
// every process's descriptors): it never starts the clock. Such work may go
// on `past` the bound's end: that time is counted once, from the end, and
// all such work past it shares it.
std::chrono::milliseconds CommandTimeLeft(std::chrono::milliseconds own,
                                          std::chrono::milliseconds past = std::chrono::milliseconds(0));
// When the bound of the command (or of the calling thread's login) ends, in
// ms of the steady clock; 0 while its clock has not started. Work that goes
// on past the end tells one bound from the next by it.
int64_t CommandBoundEnd();

// How long to wait for a process just sent SIGKILL: what is left of the
// bound (`own` outside a command), yet a moment at least. The kernel ends
// such a process at once unless a call holds it; a wait of nothing would
// take a kill at the bound's end for one that failed.
std::chrono::milliseconds KilledProcessWait(std::chrono::milliseconds own);

// A time in seconds to a tenth ("1.5 s"): how the lines that say how long
// was waited write it.
CWideString Seconds(std::chrono::milliseconds time);

// A login in a process that runs no typed command (the service, a media
// application) shares the bound across its waits the same way, on the
// thread that logs in: from the first wait inside the scope on, each wait
// of that thread gets at most what is left of it, until the scope ends.
// Scopes nest (the outermost one's clock counts); inside a typed command
// the command's bound counts and the scope changes nothing.
class SharedWaitBound {
 public:
  SharedWaitBound();
  ~SharedWaitBound();
  SharedWaitBound(const SharedWaitBound&) = delete;
  SharedWaitBound& operator=(const SharedWaitBound&) = delete;

 private:
  bool outermost_;
};

}  // namespace platform
