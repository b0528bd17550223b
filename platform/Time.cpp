#include "platform/Time.h"

#include "platform/Win32Error.h"

namespace platform {

namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kTicksPerDay = 86400 * kFileTimeTicksPerSecond;
// Days from 0000-03-01 (proleptic Gregorian) to 1601-01-01.
constexpr int64_t kDaysTo1601 = 584694;

// Civil date <-> day number since 1601-01-01, by eras of 400 years.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - kDaysTo1601;
}

void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += kDaysTo1601;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

int64_t CurrentUtcOffsetSeconds() {
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace

uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  const int64_t since1601 = seconds + kFileTimeEpochOffsetSeconds;
  if (since1601 < 0) return 0;
  return static_cast<uint64_t>(since1601) * kFileTimeTicksPerSecond + static_cast<uint64_t>(nanoseconds / 100);
}

timespec FileTimeToTimespec(uint64_t fileTime) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeEpochOffsetSeconds);
  ts.tv_nsec = static_cast<long>((fileTime % kFileTimeTicksPerSecond) * 100);
  return ts;
}

bool FileTimeToSystemTime(const FILETIME& in, SYSTEMTIME& out) {
  const uint64_t value = ToUInt64(in);
  if (value > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t days = static_cast<int64_t>(value / kTicksPerDay);
  uint64_t rest = value % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  out.wYear = static_cast<uint16_t>(y);
  out.wMonth = static_cast<uint16_t>(m);
  out.wDay = static_cast<uint16_t>(d);
  out.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.wHour = static_cast<uint16_t>(rest / (3600 * kFileTimeTicksPerSecond));
  rest %= 3600 * kFileTimeTicksPerSecond;
  out.wMinute = static_cast<uint16_t>(rest / (60 * kFileTimeTicksPerSecond));
  rest %= 60 * kFileTimeTicksPerSecond;
  out.wSecond = static_cast<uint16_t>(rest / kFileTimeTicksPerSecond);
  rest %= kFileTimeTicksPerSecond;
  out.wMilliseconds = static_cast<uint16_t>(rest / kTicksPerMs);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& in, FILETIME& out) {
  if (in.wYear < 1601 || in.wYear > 30827 || in.wMonth < 1 || in.wMonth > 12 || in.wDay < 1 ||
      in.wDay > DaysInMonth(in.wYear, in.wMonth) || in.wHour > 23 || in.wMinute > 59 || in.wSecond > 59 ||
      in.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t days = DaysFromCivil(in.wYear, in.wMonth, in.wDay);
  const uint64_t seconds = static_cast<uint64_t>(days) * 86400 + in.wHour * 3600u + in.wMinute * 60u + in.wSecond;
  out = ToFileTime(seconds * kFileTimeTicksPerSecond + in.wMilliseconds * kTicksPerMs);
  return true;
}

namespace {
// Moves a file time by the current UTC offset, forwards (+1) or back (-1).
bool ShiftByUtcOffset(const FILETIME& in, int direction, FILETIME& out) {
  const int64_t shifted = static_cast<int64_t>(ToUInt64(in)) +
                          direction * CurrentUtcOffsetSeconds() * static_cast<int64_t>(kFileTimeTicksPerSecond);
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out = ToFileTime(static_cast<uint64_t>(shifted));
  return true;
}
}  // namespace

bool FileTimeToLocalFileTime(const FILETIME& in, FILETIME& out) { return ShiftByUtcOffset(in, 1, out); }

bool LocalFileTimeToFileTime(const FILETIME& in, FILETIME& out) { return ShiftByUtcOffset(in, -1, out); }

void GetSystemTimeAsFileTime(FILETIME& out) {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  out = ToFileTime(FileTimeFromTimespec(ts));
}

void GetSystemTime(SYSTEMTIME& out) {
  FILETIME ft;
  GetSystemTimeAsFileTime(ft);
  FileTimeToSystemTime(ft, out);
}

void GetLocalTime(SYSTEMTIME& out) {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(ft);
  if (!FileTimeToLocalFileTime(ft, local)) local = ft;
  FileTimeToSystemTime(local, out);
}

uint64_t GetTickCount64() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {
class RealClock : public Clock {
 public:
  uint64_t NowFileTime() const override {
    FILETIME ft;
    GetSystemTimeAsFileTime(ft);
    return ToUInt64(ft);
  }
  uint64_t TickCount() const override { return GetTickCount64(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace platform
