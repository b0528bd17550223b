#include "platform/CommandBound.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {

int64_t DefaultWaitBound() {
  const char* set = std::getenv("TELU_KEEPER_WAIT_MS");
  const long long ms = set != nullptr ? std::atoll(set) : 0;
  return ms > 0 ? ms : 30000;
}

std::atomic<int64_t> g_waitBound{DefaultWaitBound()};
// 0 none (each wait has its own bound), -1 the command has not waited yet,
// else when its first wait began (ms of the steady clock).
std::atomic<int64_t> g_commandWaitsFrom{0};

// The calling thread's login scope, as g_commandWaitsFrom counts a
// command's; 0 outside one.
thread_local int64_t t_loginWaitsFrom = 0;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::chrono::milliseconds WaitBound() { return std::chrono::milliseconds(g_waitBound.load()); }

void SetWaitBound(std::chrono::milliseconds bound) {
  g_waitBound.store(bound.count() > 0 ? bound.count() : DefaultWaitBound());
}

void BoundCommandWaits() { g_commandWaitsFrom.store(-1); }

bool CommandWaitsBounded() { return g_commandWaitsFrom.load() != 0; }

void EndCommandWaits() { g_commandWaitsFrom.store(0); }

std::chrono::milliseconds CommandWaitLeft(std::chrono::milliseconds own, std::chrono::milliseconds* spent) {
  if (spent != nullptr) *spent = std::chrono::milliseconds(0);
  int64_t from = g_commandWaitsFrom.load();
  if (from == 0 && t_loginWaitsFrom == 0) return own;
  const int64_t now = SteadyMs();
  if (from < 0) {
    g_commandWaitsFrom.compare_exchange_strong(from, now);
    from = g_commandWaitsFrom.load();
  } else if (from == 0) {
    if (t_loginWaitsFrom < 0) t_loginWaitsFrom = now;
    from = t_loginWaitsFrom;
  }
  if (spent != nullptr) *spent = std::chrono::milliseconds(now - from);
  return std::chrono::milliseconds(std::clamp<int64_t>(from + g_waitBound.load() - now, 0, own.count()));
}

std::chrono::milliseconds CommandTimeLeft(std::chrono::milliseconds own, std::chrono::milliseconds past) {
  const int64_t command = g_commandWaitsFrom.load();
  const int64_t from = command != 0 ? command : t_loginWaitsFrom;
  if (from <= 0) return own;
  return std::chrono::milliseconds(
      std::clamp<int64_t>(from + g_waitBound.load() + past.count() - SteadyMs(), 0, own.count()));
}

int64_t CommandBoundEnd() {
  const int64_t command = g_commandWaitsFrom.load();
  const int64_t from = command != 0 ? command : t_loginWaitsFrom;
  return from > 0 ? from + g_waitBound.load() : 0;
}

std::chrono::milliseconds KilledProcessWait(std::chrono::milliseconds own) {
  constexpr std::chrono::milliseconds kMoment{200};
  return std::max(CommandWaitLeft(own), std::min(own, kMoment));
}

CWideString Seconds(std::chrono::milliseconds time) {
  CWideString text;
  text.Format(u"%.1f s", static_cast<double>(time.count()) / 1000);
  return text;
}

SharedWaitBound::SharedWaitBound() : outermost_(t_loginWaitsFrom == 0) {
  if (outermost_) t_loginWaitsFrom = -1;
}

SharedWaitBound::~SharedWaitBound() {
  if (outermost_) t_loginWaitsFrom = 0;
}

}  // namespace platform
