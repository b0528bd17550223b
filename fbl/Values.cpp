#include "fbl/Values.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "fbl/Errors.h"

namespace FBL {
namespace {

constexpr int SecondsPerDay = 86400;

bool YmdToDay(int64_t year, int64_t month, int64_t day, int32_t& out)
{
    if (month < 3)
    {
        month += 12;
        year -= 1;
    }
    int64_t n = 365 * year + year / 4 - year / 100 + year / 400 + (153 * month - 457) / 5 + day - 693901;
    if (n < Date::MinDay || n > Date::MaxDay)
        return false;
    out = static_cast<int32_t>(n);
    return true;
}

bool DayToYmd(int32_t n, int& year, int& month, int& day)
{
    if (n < Date::MinDay || n > Date::MaxDay)
        return false;
    int64_t j = static_cast<int64_t>(n) + 693901;
    int64_t a = 100 * j - 25;
    int64_t g = a / 3652425;
    int64_t b = g - g / 4;
    int64_t y = (100 * b + a) / 36525;
    int64_t c = b + j - 365 * y - y / 4;
    int64_t m = (5 * c + 456) / 153;
    int64_t d = c - (153 * m - 457) / 5;
    if (m > 12)
    {
        y += 1;
        m -= 12;
    }
    year = static_cast<int>(y);
    month = static_cast<int>(m);
    day = static_cast<int>(d);
    return true;
}

std::tm LocalNow()
{
    std::time_t now = std::time(nullptr);
    std::tm record{};
    ::localtime_r(&now, &record);
    return record;
}

void RaiseDate(const char* context)
{
    throw fbl_internals::ExceptionHelper(context, "Out of range date");
}

}  // namespace

Date::Date(const int& dayNumber)
{
    if (dayNumber < MinDay || dayNumber > MaxDay)
        RaiseDate("Date::Date(int&)");
    m_day = dayNumber;
}

Date::Date(const Timestamp& timestamp) : m_day(static_cast<const Date&>(timestamp).m_day) {}

Date& Date::operator=(int dayNumber)
{
    if (dayNumber < MinDay || dayNumber > MaxDay)
        RaiseDate("Date::operator=(int)");
    m_day = dayNumber;
    return *this;
}

void Date::Today()
{
    std::tm now = LocalNow();
    if (!YmdToDay(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, m_day))
        RaiseDate("Date::Today");
}

void Date::SetDate(int year, int month, int day)
{
    if (!YmdToDay(year, month, day, m_day))
        RaiseDate("Date::SetDate");
}

void Date::GetDate(int& year, int& month, int& day) const
{
    if (!DayToYmd(m_day, year, month, day))
        RaiseDate("Date::GetDate");
}

void Date::Add(int days)
{
    int64_t n = static_cast<int64_t>(m_day) + days;
    if (n < MinDay || n > MaxDay)
        RaiseDate("Date::Add()");
    m_day = static_cast<int32_t>(n);
}

void Date::StartOfMonth()
{
    int year, month, day;
    if (!DayToYmd(m_day, year, month, day) || !YmdToDay(year, month, 1, m_day))
        RaiseDate("Date::StartOfMonth()");
}

void Date::EndOfMonth()
{
    int year, month, day;
    int32_t first = 0;
    if (!DayToYmd(m_day, year, month, day))
        RaiseDate("Date::EndOfMonth()");
    if (++month > 12)
    {
        month = 1;
        ++year;
    }
    // 31 December 9999 has no following month inside the range.
    if (YmdToDay(year, month, 1, first))
        m_day = first - 1;
    else if (!YmdToDay(year - 1, 12, 31, m_day))
        RaiseDate("Date::EndOfMonth()");
}

Time::Time(const int& seconds)
{
    if (seconds < 0 || seconds >= SecondsPerDay)
        throw fbl_internals::ExceptionHelper("Time::Time(int&)", "Invalid time value");
    m_seconds = seconds;
}

Time::Time(const Timestamp& timestamp) : m_seconds(static_cast<const Time&>(timestamp).m_seconds) {}

Time& Time::operator=(int seconds)
{
    if (seconds < 0 || seconds >= SecondsPerDay)
        throw fbl_internals::ExceptionHelper("Time::operator=(int)", "Invalid time value");
    m_seconds = seconds;
    return *this;
}

void Time::Now()
{
    std::tm now = LocalNow();
    // A leap second would give 86400 for 23:59:60.
    int second = now.tm_sec > 59 ? 59 : now.tm_sec;
    m_seconds = now.tm_hour * 3600 + now.tm_min * 60 + second;
}

void Time::SetTime(int hour, int minute, int second)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw fbl_internals::ExceptionHelper("Time::SetTime", "Invalid hour, minute, second values");
    m_seconds = hour * 3600 + minute * 60 + second;
}

void Time::GetTime(int& hour, int& minute, int& second) const
{
    hour = m_seconds / 3600;
    minute = (m_seconds % 3600) / 60;
    second = m_seconds % 60;
}

void Timestamp::Now()
{
    std::tm now = LocalNow();
    SetDate(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    SetTime(now.tm_hour, now.tm_min, now.tm_sec > 59 ? 59 : now.tm_sec);
}

void DBKey::Clear()
{
    m_key.clear();
    m_text.Empty();
    m_textBuilt = false;
}

void DBKey::SetKey(const void* bytes, int size)
{
    if (bytes == nullptr)
        throw fbl_internals::ExceptionImpl("FBL::DBKey::SetKey", "0 DBKey reference detected.");
    if (size <= 0 || size % 8 != 0)
        throw fbl_internals::ExceptionImpl("FBL::DBKey::SetKey", "Invalid DBKey size.");
    m_text.Empty();
    m_textBuilt = false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_key.assign(p, p + size);
}

void DBKey::GetKey(void* out, int size) const
{
    if (m_key.empty())
        throw fbl_internals::ExceptionImpl("FBL::DBKey::GetKey", "DBKey not assigned.");
    if (out == nullptr)
        throw fbl_internals::ExceptionImpl("FBL::DBKey::GetKey", "0 DBKey reference detected.");
    if (size != Size())
        throw fbl_internals::ExceptionImpl("FBL::DBKey::GetKey", "Incompatible DBKey size detected.");
    std::memcpy(out, m_key.data(), m_key.size());
}

const char16_t* DBKey::GetString() const
{
    if (m_key.empty())
        throw fbl_internals::ExceptionImpl("FBL::DBKey::GetString", "DBKey not assigned.");
    if (!m_textBuilt)
    {
        std::string text;
        for (size_t group = 0; group + 8 <= m_key.size(); group += 8)
        {
            uint32_t first = 0, second = 0;
            for (int i = 0; i < 4; ++i)
            {
                first |= static_cast<uint32_t>(m_key[group + i]) << (8 * i);
                second |= static_cast<uint32_t>(m_key[group + 4 + i]) << (8 * i);
            }
            char part[32];
            std::snprintf(part, sizeof part, "%s%4X:%8X", group == 0 ? "" : "-", first, second);
            text += part;
        }
        m_text = CWideString::FromUtf8(text);
        m_textBuilt = true;
    }
    return m_text.GetString();
}

}  // namespace FBL
