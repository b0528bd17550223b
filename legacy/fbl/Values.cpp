#include <cstring>

#include "fbl/Values.h"
#include "legacy/fbl/Internals.h"

namespace drusk::FBL {

using fbl_internals::ExceptionHelper;
using fbl_internals::Fail;

void Date::SetDate(int year, int month, int day)
{
    ::FBL::Date date;
    try
    {
        date.SetDate(year, month, day);
    }
    catch (const ::FBL::Exception&)
    {
        throw ExceptionHelper("Date::SetDate", "Out of range date");
    }
    m_day = date.GetDate();
}

void Date::GetDate(int* year, int* month, int* day) const
{
    int y = 0, m = 0, d = 0;
    try
    {
        ::FBL::Date(m_day).GetDate(y, m, d);
    }
    catch (const ::FBL::Exception&)
    {
        throw ExceptionHelper("Date::GetDate", "Out of range date");
    }
    if (m_day < -693594 || m_day > 2958464)
        throw ExceptionHelper("Date::GetDate", "Out of range date");
    if (year != nullptr)
        *year = y;
    if (month != nullptr)
        *month = m;
    if (day != nullptr)
        *day = d;
}

void Time::SetTime(int hour, int minute, int second)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        throw ExceptionHelper("Time::SetTime", "Invalid hour, minute, second values");
    m_seconds = (hour * 60 + minute) * 60 + second;
}

void Time::GetTime(int* hour, int* minute, int* second) const
{
    const int h = m_seconds / 3600;
    const int m = (m_seconds - 3600 * h) / 60;
    if (hour != nullptr)
        *hour = h;
    if (minute != nullptr)
        *minute = m;
    if (second != nullptr)
        *second = m_seconds - 3600 * h - 60 * m;
}

void DBKey::SetKey(const void* key, int size)
{
    if (key == nullptr)
        Fail("FBL::DBKey::SetKey", "0 DBKey reference detected.");
    if (size <= 0 || size % 8 != 0)
        Fail("FBL::DBKey::SetKey", "Invalid DBKey size.");
    const auto* bytes = static_cast<const uint8_t*>(key);
    m_key.assign(bytes, bytes + size);
}

void DBKey::GetKey(void* buffer, int size) const
{
    if (m_key.empty())
        Fail("FBL::DBKey::GetKey", "DBKey not assigned.");
    if (buffer == nullptr)
        Fail("FBL::DBKey::GetKey", "0 DBKey reference detected.");
    if (size != Size())
        Fail("FBL::DBKey::GetKey", "Incompatible DBKey size detected.");
    std::memcpy(buffer, m_key.data(), m_key.size());
}

}  // namespace drusk::FBL
