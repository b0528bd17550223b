#pragma once
// FILETIME, SYSTEMTIME and the tick count.
//
// A FILETIME counts 100 ns intervals since 1601-01-01 UTC. Every conversion
// from a Linux time goes through FileTimeFromUnix, so times compared for
// equality (a stored last-write time against the file's) are truncated the
// same way everywhere.
#include <cstdint>
#include <ctime>

namespace platform {

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1 = January
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFileTimeEpochOffsetSeconds = 11644473600;
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000;

// (seconds + 11644473600) * 10^7 + nanoseconds / 100; times before 1601 give 0.
uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
inline uint64_t FileTimeFromTimespec(const timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }
timespec FileTimeToTimespec(uint64_t fileTime);

inline uint64_t ToUInt64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME ToFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Calendar conversions in UTC. SystemTimeToFileTime ignores wDayOfWeek and
// fails (false, last error 87) for a field out of range or a year outside
// 1601..30827; FileTimeToSystemTime fails for values above 0x7FFFFFFFFFFFFFFF.
bool FileTimeToSystemTime(const FILETIME& in, SYSTEMTIME& out);
bool SystemTimeToFileTime(const SYSTEMTIME& in, FILETIME& out);

// Between UTC and local FILETIMEs with the time zone's current offset, as
// Windows does.
bool FileTimeToLocalFileTime(const FILETIME& in, FILETIME& out);
bool LocalFileTimeToFileTime(const FILETIME& in, FILETIME& out);

void GetSystemTime(SYSTEMTIME& out);  // UTC
void GetLocalTime(SYSTEMTIME& out);
void GetSystemTimeAsFileTime(FILETIME& out);

// Milliseconds from a monotonic clock; 64 bits, so it never wraps.
uint64_t GetTickCount64();

// The time source of code whose tests need to move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowFileTime() const = 0;  // UTC
  virtual uint64_t TickCount() const = 0;    // milliseconds, monotonic
};

// The real clock.
const Clock& SystemClock();

// A clock that stands still until told to move.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t fileTime = 0, uint64_t tickCount = 0) : now_(fileTime), ticks_(tickCount) {}
  uint64_t NowFileTime() const override { return now_; }
  uint64_t TickCount() const override { return ticks_; }
  void AdvanceMilliseconds(uint64_t ms) {
    ticks_ += ms;
    now_ += ms * 10000;
  }
  void SetFileTime(uint64_t fileTime) { now_ = fileTime; }

 private:
  uint64_t now_;
  uint64_t ticks_;
};

}  // namespace platform
