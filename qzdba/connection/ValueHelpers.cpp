#include "qzdba/connection/ValueHelpers.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "fbl/Values.h"
#include "platform/Time.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

int TAssignROI::Contains(float x, float y) const
{
    return X1 <= x && x <= X2 && Y1 <= y && y <= Y2 ? 1 : 0;
}

int TAssignROI::IsNear(const TAssignROI& other) const
{
    const float cx = (X1 + X2) * 0.5f;
    const float cy = (Y1 + Y2) * 0.5f;
    const float ox = (other.X1 + other.X2) * 0.5f;
    const float oy = (other.Y1 + other.Y2) * 0.5f;
    const float half = std::sqrt((cx - X1) * (cx - X1) + (cy - Y1) * (cy - Y1));
    const float otherHalf = std::sqrt((ox - other.X1) * (ox - other.X1) + (oy - other.Y1) * (oy - other.Y1));
    const float distance = std::sqrt((cx - ox) * (cx - ox) + (cy - oy) * (cy - oy));
    return distance < std::min(half, otherHalf) ? 1 : 0;
}

float TAssignROI::Overlap(const TAssignROI& other) const
{
    const float w = other.X1 >= X1 ? X2 - other.X1 : other.X2 - X1;
    if (w <= 0)
        return 0;
    const float h = other.Y1 >= Y1 ? Y2 - other.Y1 : other.Y2 - Y1;
    if (h <= 0)
        return 0;
    const float minW = std::min(X2 - X1, other.X2 - other.X1);
    const float minH = std::min(Y2 - Y1, other.Y2 - other.Y1);
    return (w * h / minW) / minH;
}

int CompareFileTimes(const platform::FILETIME& a, const platform::FILETIME& b)
{
    const uint64_t x = platform::ToUInt64(a);
    const uint64_t y = platform::ToUInt64(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

platform::FILETIME CurrentFileTime()
{
    platform::FILETIME now;
    platform::GetSystemTimeAsFileTime(now);
    return now;
}

void TimestampToSystemTime(platform::SYSTEMTIME* out, const FBL::Timestamp& timestamp)
{
    if (out == nullptr)
        return;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    timestamp.GetDate(year, month, day);
    timestamp.GetTime(hour, minute, second);
    *out = platform::SYSTEMTIME{};
    out->wYear = static_cast<uint16_t>(year);
    out->wMonth = static_cast<uint16_t>(month);
    out->wDay = static_cast<uint16_t>(day);
    out->wHour = static_cast<uint16_t>(hour);
    out->wMinute = static_cast<uint16_t>(minute);
    out->wSecond = static_cast<uint16_t>(second);
}

void WriteSQLString(CWideString& sql, const CWideString& text)
{
    sql += u'\'';
    if (text.Find(u'\'') < 0)
        sql += text;
    else
    {
        CWideString doubled = text;
        doubled.Replace(u"'", u"''");
        sql += doubled;
    }
    sql += u'\'';
}

void WriteSQLStringOrNull(CWideString& sql, const CNullableString& text)
{
    if (text.IsNull())
        sql += u"null";
    else
        WriteSQLString(sql, text.m_value);
}

void WriteVolumeCondition(CWideString& sql, int32_t location, uint32_t serial, const CWideString& drive)
{
    if (location < 1 || location > 4)
        throw CFBLExtensionException(CWideString(u"CDBFileInfo::GetFileID"), CWideString(u"unexpected Locationtype!"),
                                     QZDB_E_INVALIDARG);
    sql += u" C_Location=";
    sql += Decimal(location);
    if (location <= 3)
    {
        sql += u" AND C_VolumeSerial=";
        // The column is a signed integer: a serial above 2^31 is stored negative.
        sql += Decimal(static_cast<int32_t>(serial));
        return;
    }
    CWideString root = drive;
    if (!root.EndsWith(u"\\"))
        root += u"\\";
    sql += u" AND C_Drive=";
    WriteSQLString(sql, root);
}

}  // namespace qzdba
