#pragma once
// Type codes of columns and parameters, and the date, time, timestamp and
// database key values that travel between the callers and the statements.
#include <cstdint>
#include <vector>

#include "foundation/WideString.h"

namespace FBL {

enum DataType : int32_t
{
    sdArray = 0,
    sdBlob = 1,
    sdDate = 2,
    sdTime = 3,
    sdTimestamp = 4,
    sdString = 5,
    sdSmallint = 6,
    sdInteger = 7,
    sdLargeint = 8,
    sdFloat = 9,
    sdDouble = 10,
};

class Timestamp;

// A day number: 0 is 31 December 1899, valid from 1 January 0001 (-693594)
// to 31 December 9999 (2958464), proleptic Gregorian.
class Date
{
public:
    static constexpr int32_t MinDay = -693594;
    static constexpr int32_t MaxDay = 2958464;
    // One day before the valid range: no date.
    static constexpr int32_t NullDay = MinDay - 1;

    Date() = default;
    Date(int year, int month, int day) { SetDate(year, month, day); }
    Date(const int& dayNumber);
    Date(const Timestamp& timestamp);
    Date& operator=(int dayNumber);

    void Clear() { m_day = NullDay; }
    void Today();
    // Month and day are not checked on their own: month 13 is January of
    // the next year, day 0 the last day of the previous month.
    void SetDate(int year, int month, int day);
    void GetDate(int& year, int& month, int& day) const;
    int GetDate() const { return m_day; }
    void Add(int days);
    void StartOfMonth();
    void EndOfMonth();

    bool operator==(const Date& other) const { return m_day == other.m_day; }

protected:
    int32_t m_day = NullDay;
};

// Seconds since midnight, 0 to 86399.
class Time
{
public:
    Time() = default;
    Time(int hour, int minute, int second) { SetTime(hour, minute, second); }
    Time(const int& seconds);
    Time(const Timestamp& timestamp);
    Time& operator=(int seconds);

    void Clear() { m_seconds = 0; }
    void Now();
    void SetTime(int hour, int minute, int second);
    void GetTime(int& hour, int& minute, int& second) const;
    int GetTime() const { return m_seconds; }

    bool operator==(const Time& other) const { return m_seconds == other.m_seconds; }

protected:
    int32_t m_seconds = 0;
};

class Timestamp : public Date, public Time
{
public:
    Timestamp() = default;
    Timestamp(const Date& date, const Time& time) : Date(date), Time(time) {}
    Timestamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
        : Date(year, month, day), Time(hour, minute, second)
    {
    }

    void Clear()
    {
        Date::Clear();
        Time::Clear();
    }
    // The local date and time of one moment.
    void Now();

    bool operator==(const Timestamp& other) const
    {
        return Date::operator==(other) && Time::operator==(other);
    }
};

// The bytes of a database key, in groups of 8, with a cached text form.
class DBKey
{
public:
    DBKey() = default;
    DBKey(const DBKey&) = default;
    DBKey& operator=(const DBKey&) = default;

    void Clear();
    int Size() const { return static_cast<int>(m_key.size()); }
    void SetKey(const void* bytes, int size);
    void GetKey(void* out, int size) const;
    // Per group "-"-joined: the first 4 bytes as hex in 4 places, ":", the
    // last 4 in 8 places, both little-endian and right-aligned.
    const char16_t* GetString() const;

private:
    std::vector<uint8_t> m_key;
    mutable CWideString m_text;
    mutable bool m_textBuilt = false;
};

}  // namespace FBL
