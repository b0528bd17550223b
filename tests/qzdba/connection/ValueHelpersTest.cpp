// SQL literals, the volume clause, regions of interest and file times.
#include <gtest/gtest.h>

#include "fbl/Values.h"
#include "platform/Time.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"

using qzdba::TAssignROI;

TEST(SqlLiterals, DoubleEveryApostrophe)
{
    struct Case
    {
        const char16_t* text;
        const char* sql;
    };
    const Case cases[] = {
        {u"rock", "'rock'"},
        {u"rock'n'roll", "'rock''n''roll'"},
        {u"", "''"},
        {u"'", "''''"},
        {u"O'Brien's '' x", "'O''Brien''s '''' x'"},
    };
    for (const Case& c : cases)
    {
        CWideString sql(u"x=");
        qzdba::WriteSQLString(sql, c.text);
        EXPECT_EQ(sql.ToUtf8(), std::string("x=") + c.sql);
    }
    qzdba::CNullableString value;
    CWideString sql;
    qzdba::WriteSQLStringOrNull(sql, value);
    EXPECT_EQ(sql.ToUtf8(), "null");
    value.Set(u"it's");
    sql.Empty();
    qzdba::WriteSQLStringOrNull(sql, value);
    EXPECT_EQ(sql.ToUtf8(), "'it''s'");
    value.SetNull();
    EXPECT_TRUE(value.IsNull());
}

TEST(VolumeCondition, NamesSerialOrShareByLocation)
{
    struct Case
    {
        int32_t location;
        uint32_t serial;
        const char16_t* drive;
        const char* sql;
    };
    const Case cases[] = {
        {1, 1234, u"C:\\", " C_Location=1 AND C_VolumeSerial=1234"},
        {2, 0xF0000001u, u"", " C_Location=2 AND C_VolumeSerial=-268435455"},
        {3, 7, u"", " C_Location=3 AND C_VolumeSerial=7"},
        {4, 0, u"\\\\srv\\share", " C_Location=4 AND C_Drive='\\\\srv\\share\\'"},
        {4, 0, u"\\\\srv\\share\\", " C_Location=4 AND C_Drive='\\\\srv\\share\\'"},
        {4, 0, u"\\\\srv\\o'brien", " C_Location=4 AND C_Drive='\\\\srv\\o''brien\\'"},
    };
    for (const Case& c : cases)
    {
        CWideString sql;
        qzdba::WriteVolumeCondition(sql, c.location, c.serial, c.drive);
        EXPECT_EQ(sql.ToUtf8(), c.sql);
    }
    for (int32_t bad : {0, 5, -1})
    {
        CWideString sql;
        try
        {
            qzdba::WriteVolumeCondition(sql, bad, 1, u"");
            ADD_FAILURE() << "no exception for location " << bad;
        }
        catch (const qzdba::CFBLExtensionException& e)
        {
            EXPECT_EQ(e.GetStatus(), qzdba::QZDB_E_INVALIDARG);
            EXPECT_EQ(CWideString(e.ErrorMessage()).ToUtf8(), "unexpected Locationtype!");
        }
    }
}

TEST(AssignROI, ContainsIsNearAndOverlap)
{
    TAssignROI a;
    a.Set(0, 0, 10, 10, 0.5f, 3);
    EXPECT_EQ(a.GetAssignFlags(), 3);
    struct Point
    {
        float x, y;
        int inside;
    };
    for (const Point& p : {Point{0, 0, 1}, Point{10, 10, 1}, Point{5, 10, 1}, Point{10.01f, 5, 0}, Point{-1, 5, 0}})
        EXPECT_EQ(a.Contains(p.x, p.y), p.inside) << p.x << "," << p.y;

    struct Pair
    {
        TAssignROI other;
        float overlap;
        int near;
    };
    auto roi = [](float x1, float y1, float x2, float y2) {
        TAssignROI r;
        r.Set(x1, y1, x2, y2, 0, 0);
        return r;
    };
    const Pair pairs[] = {
        {roi(0, 0, 10, 10), 1.0f, 1},       // the same rectangle
        {roi(10, 0, 20, 10), 0.0f, 0},      // touching at an edge
        {roi(5, 5, 15, 15), 0.25f, 0},      // a quarter at a corner
        {roi(2, 2, 4, 4), 16.0f, 0},        // inside: the span counts from the later start
        {roi(1, 1, 11, 11), 0.81f, 1},      // shifted a little
        {roi(20, 20, 30, 30), 0.0f, 0},
    };
    for (const Pair& p : pairs)
    {
        EXPECT_FLOAT_EQ(a.Overlap(p.other), p.overlap) << p.other.X1 << "," << p.other.Y1;
        EXPECT_EQ(a.IsNear(p.other), p.near) << p.other.X1 << "," << p.other.Y1;
    }
    TAssignROI copy;
    copy = a;
    EXPECT_EQ(copy.Angle, 0.5f);
    copy.Clear();
    EXPECT_EQ(copy.X2, 0.0f);
    EXPECT_EQ(copy.AssignFlags, 0);
}

TEST(FileTimes, CompareAsSixtyFourBitValues)
{
    const platform::FILETIME early{0xFFFFFFFFu, 1};
    const platform::FILETIME late{0, 2};
    EXPECT_EQ(qzdba::CompareFileTimes(early, late), -1);
    EXPECT_EQ(qzdba::CompareFileTimes(late, early), 1);
    EXPECT_EQ(qzdba::CompareFileTimes(late, late), 0);
    EXPECT_EQ(qzdba::CompareFileTimes(qzdba::CurrentFileTime(), late), 1);
}

TEST(FileTimes, TimestampGivesDateAndTimeOfDay)
{
    platform::SYSTEMTIME st;
    st.wDayOfWeek = 4;
    st.wMilliseconds = 999;
    qzdba::TimestampToSystemTime(&st, FBL::Timestamp(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(st.wMinute, 59);
    EXPECT_EQ(st.wSecond, 58);
    EXPECT_EQ(st.wDayOfWeek, 0);
    EXPECT_EQ(st.wMilliseconds, 0);
}
