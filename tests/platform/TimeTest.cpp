#include "platform/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Win32Error.h"

using namespace platform;

namespace {

struct Calendar {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, ms;
};

uint64_t Ticks(int64_t unixSeconds, uint64_t extra100ns = 0) {
  return static_cast<uint64_t>(unixSeconds + 11644473600) * 10000000ull + extra100ns;
}

}  // namespace

TEST(FileTimeConversion, CalendarDatesBothWays) {
  struct Case {
    uint64_t fileTime;
    Calendar date;
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                                    // the epoch, a Monday
      {Ticks(0), {1970, 1, 4, 1, 0, 0, 0, 0}},                             // a Thursday
      {Ticks(951827696, 7890000), {2000, 2, 2, 29, 12, 34, 56, 789}},      // leap day of a century year
      {Ticks(4107542399, 9990000), {2100, 2, 0, 28, 23, 59, 59, 999}},     // 2100 is not a leap year
      {Ticks(1709164800), {2024, 2, 4, 29, 0, 0, 0, 0}},
      {Ticks(253402300799), {9999, 12, 5, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(ToFileTime(c.fileTime), st)) << c.fileTime;
    EXPECT_EQ(st.wYear, c.date.year) << c.fileTime;
    EXPECT_EQ(st.wMonth, c.date.month) << c.fileTime;
    EXPECT_EQ(st.wDayOfWeek, c.date.dayOfWeek) << c.fileTime;
    EXPECT_EQ(st.wDay, c.date.day) << c.fileTime;
    EXPECT_EQ(st.wHour, c.date.hour) << c.fileTime;
    EXPECT_EQ(st.wMinute, c.date.minute) << c.fileTime;
    EXPECT_EQ(st.wSecond, c.date.second) << c.fileTime;
    EXPECT_EQ(st.wMilliseconds, c.date.ms) << c.fileTime;
    FILETIME back;
    st.wDayOfWeek = 6;  // ignored on the way back
    ASSERT_TRUE(SystemTimeToFileTime(st, back));
    EXPECT_EQ(ToUInt64(back), c.fileTime - c.fileTime % 10000) << c.fileTime;
  }
}

TEST(FileTimeConversion, RejectsImpossibleDates) {
  const SYSTEMTIME bad[] = {
      {1900, 2, 0, 29, 0, 0, 0, 0},  // 1900 had no 29 February
      {2023, 13, 0, 1, 0, 0, 0, 0},  {2023, 0, 0, 1, 0, 0, 0, 0},   {2023, 4, 0, 31, 0, 0, 0, 0},
      {2023, 1, 0, 0, 0, 0, 0, 0},   {2023, 1, 0, 1, 24, 0, 0, 0},  {2023, 1, 0, 1, 0, 60, 0, 0},
      {2023, 1, 0, 1, 0, 0, 60, 0},  {2023, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
      {30828, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const auto& st : bad) {
    FILETIME ft;
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(st, ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(ToFileTime(0x8000000000000000ull), st));
  EXPECT_TRUE(FileTimeToSystemTime(ToFileTime(0x7FFFFFFFFFFFFFFFull), st));
  EXPECT_EQ(st.wYear, 30828);
}

TEST(FileTimeConversion, UnixTimesTruncateTo100Nanoseconds) {
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000ull);
  EXPECT_EQ(FileTimeFromUnix(0, 199), 116444736000000001ull);  // truncated, not rounded
  EXPECT_EQ(FileTimeFromUnix(-11644473600, 0), 0u);
  EXPECT_EQ(FileTimeFromUnix(-11644473601, 0), 0u);  // before 1601
  const timespec ts = FileTimeToTimespec(FileTimeFromUnix(1234567890, 123456789));
  EXPECT_EQ(ts.tv_sec, 1234567890);
  EXPECT_EQ(ts.tv_nsec, 123456700);
  const FILETIME halves = ToFileTime(0x0123456789ABCDEFull);
  EXPECT_EQ(halves.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(halves.dwLowDateTime, 0x89ABCDEFu);
}

TEST(FileTimeConversion, LocalTimeUsesTheZoneOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east, no daylight saving
  ::tzset();
  const FILETIME utc = ToFileTime(Ticks(1700000000));
  FILETIME local, back;
  ASSERT_TRUE(FileTimeToLocalFileTime(utc, local));
  EXPECT_EQ(ToUInt64(local) - ToUInt64(utc), 2ull * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(local, back));
  EXPECT_EQ(ToUInt64(back), ToUInt64(utc));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TickCount, IsMonotonicAndSixtyFourBits) {
  const uint64_t a = GetTickCount64();
  const uint64_t b = SystemClock().TickCount();
  EXPECT_LE(a, b);
  ManualClock clock(Ticks(0), 0xFFFFFFF0ull);
  clock.AdvanceMilliseconds(0x20);
  EXPECT_EQ(clock.TickCount(), 0x100000010ull);  // past 2^32 without wrapping
  EXPECT_EQ(clock.NowFileTime(), Ticks(0) + 0x20 * 10000);
}
