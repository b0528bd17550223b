// Dates, times, timestamps and database keys.
#include <cstring>
#include <ctime>

#include "fbl/Exception.h"
#include "fbl/Values.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

template <class F>
std::string Fails(F action)
{
    try
    {
        action();
    }
    catch (const FBL::Exception& e)
    {
        return Utf8(e.Origin()) + " | " + Utf8(e.ErrorMessage());
    }
    return "no exception";
}

std::string Expect(const char* context, const char* message)
{
    return std::string(context) + " | *** FBL::Exception ***\nContext: " + context + "\nMessage: " + message + "\n\n";
}

TEST(Date, DayNumbersOfKnownDates)
{
    struct Case { int y, m, d, day; } cases[] = {
        {1, 1, 1, -693594}, {9999, 12, 31, 2958464}, {1899, 12, 31, 0}, {1900, 1, 1, 1},
        {1900, 3, 1, 60}, {2000, 2, 29, 36584}, {2024, 1, 1, 45291}, {1600, 3, 1, -109512},
    };
    for (const auto& c : cases)
    {
        FBL::Date date(c.y, c.m, c.d);
        EXPECT_EQ(date.GetDate(), c.day) << c.y << "-" << c.m << "-" << c.d;
        int y, m, d;
        date.GetDate(y, m, d);
        EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d);
    }
}

TEST(Date, EveryDayRoundTripsOverTheWholeRange)
{
    // Stepping through the range catches any month or leap-year slip.
    int y0, m0, d0;
    FBL::Date(FBL::Date::MinDay).GetDate(y0, m0, d0);
    for (int n = FBL::Date::MinDay; n <= FBL::Date::MaxDay; n += 1)
    {
        int y, m, d;
        FBL::Date(n).GetDate(y, m, d);
        FBL::Date back(y, m, d);
        ASSERT_EQ(back.GetDate(), n);
        if (n > FBL::Date::MinDay)
        {
            ASSERT_TRUE((y == y0 && m == m0 && d == d0 + 1) || (y == y0 && m == m0 + 1 && d == 1) ||
                        (y == y0 + 1 && m == 1 && d == 1 && m0 == 12 && d0 == 31))
                << n;
        }
        y0 = y, m0 = m, d0 = d;
    }
}

TEST(Date, MonthAndDayOverflowRollOver)
{
    struct Case { int y, m, d; int ey, em, ed; } cases[] = {
        {2020, 13, 1, 2021, 1, 1}, {2020, 3, 0, 2020, 2, 29}, {2019, 3, 0, 2019, 2, 28}, {2020, 1, 32, 2020, 2, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FBL::Date(c.y, c.m, c.d).GetDate(), FBL::Date(c.ey, c.em, c.ed).GetDate());
}

TEST(Date, OutOfRangeFailsAndLeavesTheValue)
{
    FBL::Date first(1, 1, 1);
    EXPECT_EQ(Fails([&] { first.Add(-1); }), Expect("Date::Add()", "Out of range date"));
    EXPECT_EQ(first.GetDate(), FBL::Date::MinDay);
    FBL::Date last(9999, 12, 31);
    EXPECT_EQ(Fails([&] { last.Add(1); }), Expect("Date::Add()", "Out of range date"));
    EXPECT_EQ(Fails([&] { last.SetDate(10000, 1, 1); }), Expect("Date::SetDate", "Out of range date"));
    EXPECT_EQ(Fails([&] { last.SetDate(2147483647, 12, 31); }), Expect("Date::SetDate", "Out of range date"));
    EXPECT_EQ(last.GetDate(), FBL::Date::MaxDay);
    EXPECT_EQ(Fails([] { FBL::Date d(FBL::Date::MaxDay + 1); }), Expect("Date::Date(int&)", "Out of range date"));
    EXPECT_EQ(Fails([&] { last = FBL::Date::MinDay - 1; }), Expect("Date::operator=(int)", "Out of range date"));

    FBL::Date cleared;
    EXPECT_EQ(cleared.GetDate(), -693595);
    int y, m, d;
    EXPECT_EQ(Fails([&] { cleared.GetDate(y, m, d); }), Expect("Date::GetDate", "Out of range date"));
    EXPECT_EQ(Fails([&] { cleared.EndOfMonth(); }), Expect("Date::EndOfMonth()", "Out of range date"));
    EXPECT_EQ(Fails([&] { cleared.StartOfMonth(); }), Expect("Date::StartOfMonth()", "Out of range date"));
    last.Clear();
    EXPECT_EQ(last.GetDate(), -693595);
}

TEST(Date, StartAndEndOfMonth)
{
    struct Case { int y, m, d; int sd; int ey, em, ed; } cases[] = {
        {2000, 2, 10, 1, 2000, 2, 29}, {1900, 2, 1, 1, 1900, 2, 28}, {2021, 12, 31, 1, 2021, 12, 31},
        {2023, 4, 15, 1, 2023, 4, 30}, {9999, 12, 5, 1, 9999, 12, 31},
    };
    for (const auto& c : cases)
    {
        FBL::Date start(c.y, c.m, c.d), end(c.y, c.m, c.d);
        start.StartOfMonth();
        end.EndOfMonth();
        EXPECT_EQ(start.GetDate(), FBL::Date(c.y, c.m, c.sd).GetDate());
        EXPECT_EQ(end.GetDate(), FBL::Date(c.ey, c.em, c.ed).GetDate()) << c.y << "-" << c.m;
    }
}

TEST(Date, TodayIsTheLocalCalendarDay)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    FBL::Date today;
    today.Today();
    int y, m, d;
    today.GetDate(y, m, d);
    // A midnight between the two readings moves the day by one at most.
    int delta = today.GetDate() - FBL::Date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday).GetDate();
    EXPECT_TRUE(delta == 0 || delta == 1) << delta;
}

TEST(Time, SettersCheckTheirRanges)
{
    FBL::Time t(23, 59, 59);
    EXPECT_EQ(t.GetTime(), 86399);
    int h, m, s;
    t.GetTime(h, m, s);
    EXPECT_EQ(h * 10000 + m * 100 + s, 235959);
    struct Case { int h, m, s; } bad[] = {{24, 0, 0}, {-1, 0, 0}, {0, 60, 0}, {0, 0, 60}, {0, -1, 0}};
    for (const auto& c : bad)
        EXPECT_EQ(Fails([&] { t.SetTime(c.h, c.m, c.s); }),
                  Expect("Time::SetTime", "Invalid hour, minute, second values"));
    EXPECT_EQ(t.GetTime(), 86399);
    EXPECT_EQ(Fails([&] { t = 86400; }), Expect("Time::operator=(int)", "Invalid time value"));
    EXPECT_EQ(Fails([] { FBL::Time x(-1); }), Expect("Time::Time(int&)", "Invalid time value"));
    t = 0;
    EXPECT_EQ(t.GetTime(), 0);
    t.Now();
    EXPECT_GE(t.GetTime(), 0);
    EXPECT_LT(t.GetTime(), 86400);
}

TEST(Timestamp, HoldsDateThenTimeAndClearsBoth)
{
    FBL::Timestamp ts(2024, 2, 29, 13, 14, 15);
    FBL::Date date(ts);
    FBL::Time time(ts);
    int y, mo, d, h, mi, s;
    ts.GetDate(y, mo, d);
    ts.GetTime(h, mi, s);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 20240229);
    EXPECT_EQ(h * 10000 + mi * 100 + s, 131415);
    EXPECT_EQ(date.GetDate(), FBL::Date(2024, 2, 29).GetDate());
    EXPECT_EQ(time.GetTime(), 13 * 3600 + 14 * 60 + 15);
    ts.Clear();
    EXPECT_EQ(ts.Date::GetDate(), -693595);
    EXPECT_EQ(ts.Time::GetTime(), 0);
    EXPECT_EQ(FBL::Timestamp().Date::GetDate(), -693595);
}

TEST(DBKey, KeysAndTheirText)
{
    const uint8_t one[] = {0x81, 0, 0, 0, 5, 0, 0, 0};
    const uint8_t two[] = {0x81, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12};
    struct Case { const uint8_t* bytes; int size; const char* text; } cases[] = {
        {one, 8, "  81:       5"},
        {two, 16, "  81:       5-1FFFF:12345678"},
    };
    for (const auto& c : cases)
    {
        FBL::DBKey key;
        key.SetKey(c.bytes, c.size);
        EXPECT_EQ(Utf8(key.GetString()), c.text);
        FBL::DBKey copy(key);
        EXPECT_EQ(Utf8(copy.GetString()), c.text);
        std::vector<uint8_t> out(static_cast<size_t>(c.size));
        copy.GetKey(out.data(), c.size);
        EXPECT_EQ(std::memcmp(out.data(), c.bytes, out.size()), 0);
    }
    FBL::DBKey key;
    key.SetKey(two, 16);
    EXPECT_EQ(Utf8(key.GetString()), "  81:       5-1FFFF:12345678");
    key.SetKey(one, 8);  // a new key drops the cached text
    EXPECT_EQ(Utf8(key.GetString()), "  81:       5");
}

TEST(DBKey, Refusals)
{
    const uint8_t bytes[16] = {};
    uint8_t out[16];
    FBL::DBKey key;
    EXPECT_EQ(Fails([&] { key.GetString(); }), Expect("FBL::DBKey::GetString", "DBKey not assigned."));
    EXPECT_EQ(Fails([&] { key.GetKey(out, 8); }), Expect("FBL::DBKey::GetKey", "DBKey not assigned."));
    EXPECT_EQ(Fails([&] { key.SetKey(nullptr, 8); }), Expect("FBL::DBKey::SetKey", "0 DBKey reference detected."));
    for (int size : {12, 0, -8})
        EXPECT_EQ(Fails([&] { key.SetKey(bytes, size); }), Expect("FBL::DBKey::SetKey", "Invalid DBKey size."));
    key.SetKey(bytes, 16);
    EXPECT_EQ(Fails([&] { key.GetKey(out, 8); }),
              Expect("FBL::DBKey::GetKey", "Incompatible DBKey size detected."));
    EXPECT_EQ(Fails([&] { key.GetKey(nullptr, 16); }), Expect("FBL::DBKey::GetKey", "0 DBKey reference detected."));
    key.Clear();
    EXPECT_EQ(key.Size(), 0);
    EXPECT_EQ(Fails([&] { key.GetString(); }), Expect("FBL::DBKey::GetString", "DBKey not assigned."));
}

}  // namespace
}  // namespace fbltest
