#include "fbl/DateEncoding.h"

#include <ctime>

namespace fbl_internals {
namespace {

std::tm CalendarDay(const FBL::Date& date)
{
    std::tm t{};
    int year, month, day;
    date.GetDate(year, month, day);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return t;
}

}  // namespace

ISC_DATE EncodeDate(GDSImpl& gds, const FBL::Date& date)
{
    std::tm t = CalendarDay(date);
    ISC_DATE encoded = 0;
    GDSLock lock(gds);
    gds.Call().isc_encode_sql_date(&t, &encoded);
    return encoded;
}

ISC_TIME EncodeTime(GDSImpl& gds, const FBL::Time& time)
{
    std::tm t{};
    time.GetTime(t.tm_hour, t.tm_min, t.tm_sec);
    ISC_TIME encoded = 0;
    GDSLock lock(gds);
    gds.Call().isc_encode_sql_time(&t, &encoded);
    return encoded;
}

ISC_TIMESTAMP EncodeTimestamp(GDSImpl& gds, const FBL::Timestamp& timestamp)
{
    std::tm t = CalendarDay(timestamp);
    static_cast<const FBL::Time&>(timestamp).GetTime(t.tm_hour, t.tm_min, t.tm_sec);
    ISC_TIMESTAMP encoded{};
    GDSLock lock(gds);
    gds.Call().isc_encode_timestamp(&t, &encoded);
    return encoded;
}

void DecodeDate(GDSImpl& gds, ISC_DATE encoded, FBL::Date& date)
{
    std::tm t{};
    GDSLock lock(gds);
    gds.Call().isc_decode_sql_date(&encoded, &t);
    date.SetDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

void DecodeTime(GDSImpl& gds, ISC_TIME encoded, FBL::Time& time)
{
    std::tm t{};
    GDSLock lock(gds);
    gds.Call().isc_decode_sql_time(&encoded, &t);
    time.SetTime(t.tm_hour, t.tm_min, t.tm_sec);
}

void DecodeTimestamp(GDSImpl& gds, ISC_TIMESTAMP encoded, FBL::Timestamp& timestamp)
{
    std::tm t{};
    GDSLock lock(gds);
    gds.Call().isc_decode_timestamp(&encoded, &t);
    static_cast<FBL::Date&>(timestamp).SetDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    static_cast<FBL::Time&>(timestamp).SetTime(t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace fbl_internals
