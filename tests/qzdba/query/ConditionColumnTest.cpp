// Column conditions: the text each (column, value type, comparator) writes,
// the time spans of the date setter, and the requests that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/schema/DBDesign.h"

namespace {

using namespace qzdba;
using Setter = std::function<void(CColumnCnd&)>;

const std::string K = "  COLLATE UTF8_FILESYS_QZ";

Setter Text(TInternColumnID column, const char16_t* text, TComparator c, int32_t caseSensitive = 0)
{
    return [=](CColumnCnd& cnd) { cnd.Set(column, text, c, caseSensitive); };
}
Setter Int(TInternColumnID column, std::optional<int32_t> value, TComparator c)
{
    return [=](CColumnCnd& cnd) { cnd.Set(column, value ? &*value : nullptr, c); };
}
Setter Int64(TInternColumnID column, std::optional<int64_t> value, TComparator c)
{
    return [=](CColumnCnd& cnd) { cnd.Set(column, value ? &*value : nullptr, c); };
}
Setter Float(TInternColumnID column, std::optional<float> value, TComparator c)
{
    return [=](CColumnCnd& cnd) { cnd.Set(column, value ? &*value : nullptr, c); };
}
platform::SYSTEMTIME Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms)
{
    platform::SYSTEMTIME t;
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    t.wDayOfWeek = 3;
    return t;
}
Setter Date(TInternColumnID column, std::optional<platform::SYSTEMTIME> value, TComparator c, int resolution)
{
    return [=](CColumnCnd& cnd) {
        cnd.Set(column, value ? &*value : nullptr, c, static_cast<TTimeResolution>(resolution));
    };
}

std::string TextOf(const Setter& set)
{
    CColumnCnd condition;
    set(condition);
    return condition.GetText().ToUtf8();
}

struct Failure
{
    int32_t status = 0;
    std::string message;
};

Failure FailureOf(const Setter& set)
{
    CColumnCnd condition;
    try
    {
        set(condition);
    }
    catch (const CFBLExtensionException& e)
    {
        EXPECT_EQ(CWideString(e.Origin()).ToUtf8(), "CColumnCnd::Set");
        return {e.GetStatus(), CWideString(e.ErrorMessage()).ToUtf8()};
    }
    return {};
}

const platform::SYSTEMTIME kJune = Time(2005, 6, 15, 10, 20, 30, 400);

TEST(ConditionColumns, EachColumnWritesItsOwnForm)
{
    struct Case
    {
        Setter set;
        std::string text;
    };
    const std::string stream = "C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE ";
    const Case cases[] = {
        // Text through name tables, without and with case.
        {Text(qzdbcolArtist, u"abc", qzdbcmpEqual),
         "C_RefArtistID IN (SELECT C_ArtistID FROM T_Artist WHERE UPPER(C_Artist" + K + ")=UPPER('abc'" + K + "))"},
        {Text(qzdbcolArtist, u"O'Brien", qzdbcmpEqual, 1),
         "C_RefArtistID = (SELECT C_ArtistID FROM T_Artist WHERE (C_Artist)='O''Brien')"},
        {Text(qzdbcolGenre, u"Pop", qzdbcmpNotEqual, 1),
         "C_RefGenreID IN (SELECT C_GenreID FROM T_Genre WHERE (C_Genre)!='Pop')"},
        {Text(qzdbcolTitle, u"x", qzdbcmpContaining),
         "UPPER(C_Title" + K + ") CONTAINING UPPER('x'" + K + ")"},
        {Text(qzdbcolCategory, u"Live", qzdbcmpStarting, 1),
         "C_FileID IN (SELECT C_RefFileID FROM T_CatAssign WHERE C_RefCategoryID IN ( SELECT C_CategoryID FROM "
         "T_Category WHERE (C_Category) STARTING 'Live'))"},
        // NULL texts compare as they are, whatever the case flag says.
        {Text(qzdbcolTitle, nullptr, qzdbcmpNotEqual), "(C_Title) IS NOT null"},
        {Text(qzdbcolAlbum, nullptr, qzdbcmpEqual),
         "C_RefAlbumID IN (SELECT C_AlbumID FROM T_Album WHERE (C_Album) IS null)"},
        // Numbers given as text.
        {Text(qzdbcolVolumeSerial, u"3000000000", qzdbcmpEqual),
         "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT C_VolumeID FROM "
         "T_Volume WHERE C_VolumeSerial=-1294967296))"},
        {Text(qzdbcolBitrate, u" 12.5", qzdbcmpGreater), stream + "C_Bitrate>'12.500000')"},
        // Years.
        {Text(qzdbcolYear, u"2001", qzdbcmpEqual),
         "C_MediaCreationTm>='200100000000000000' AND C_MediaCreationTm<'200200000000000000'"},
        {Int(qzdbcolYear, 2001, qzdbcmpNotEqual),
         "C_MediaCreationTm<'200100000000000000' OR C_MediaCreationTm>='200200000000000000'"},
        {Int(qzdbcolYear, 2001, qzdbcmpGreater), "C_MediaCreationTm>'200200000000000000'"},
        {Int(qzdbcolYear, 2001, qzdbcmpLessOrEqual), "C_MediaCreationTm<='200200000000000000'"},
        {Int(qzdbcolYear, 2001, qzdbcmpLess), "C_MediaCreationTm<'200100000000000000'"},
        {Text(qzdbcolYear, nullptr, qzdbcmpEqual), "C_MediaCreationTm IS null"},
        // Whole-number tempo stands for a span.
        {Int(qzdbcolTempo, 120, qzdbcmpEqual), stream + "(C_Tempo>=119.500000 AND C_Tempo<120.500000))"},
        {Int(qzdbcolTempoInt, 120, qzdbcmpNotEqual), stream + "(C_Tempo<=119.500000 OR C_Tempo>=120.500000))"},
        {Int(qzdbcolTempo, 120, qzdbcmpGreaterOrEqual), stream + "C_Tempo>=120)"},
        {Float(qzdbcolTempo, 120.25f, qzdbcmpLess), stream + "C_Tempo<'120.250000')"},
        {Float(qzdbcolAutoLoudness, std::nullopt, qzdbcmpEqual), stream + "C_AutoLoudness IS null)"},
        // Flags.
        {Int(qzdbcolFileFlags, 8, qzdbcmpContaining), "bin_and(C_FileFlags,8)=8"},
        {Int(qzdbcolFileFlags, 8, qzdbcmpNotContaining), "bin_and(C_FileFlags,8)=0"},
        {Int(qzdbcolFileFlags, 6, qzdbcmpContainsNot), "bin_and(C_FileFlags,6)!=6"},
        {Int(qzdbcolFACFlags, 7, qzdbcmpEqual), "C_FACFlags=7"},
        {Int(qzdbcolFACFlags, std::nullopt, qzdbcmpEqual), "C_FACFlags IS null"},
        {Int(qzdbcolStreamFlags, 4, qzdbcmpContaining), stream + "bin_and(C_StreamFlags,4)=4)"},
        // Other integers.
        {Int(qzdbcolRefVolumeID, 3, qzdbcmpEqual),
         "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID=3)"},
        {Int(qzdbcolLocation, 4, qzdbcmpNotEqual),
         "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT C_VolumeID FROM "
         "T_Volume WHERE C_Location!=4))"},
        {Int(qzdbcolUserRating, std::nullopt, qzdbcmpNotEqual), "C_UserRating IS NOT null"},
        {Int(qzdbcolSourceType, 0, qzdbcmpEqual), "C_RefSourceID  IS null"},
        {Int(qzdbcolSourceType, std::nullopt, qzdbcmpNotEqual), "C_RefSourceID  IS NOT null"},
        {Int(qzdbcolSourceType, 2, qzdbcmpEqual),
         "C_RefSourceID IN (SELECT C_SourceID FROM T_SourceDesc WHERE C_SourceType=2)"},
        // 64-bit values.
        {Int64(qzdbcolTrackNr, 5, qzdbcmpEqual), "C_TrackNr=5"},
        {Int64(qzdbcolFilesize, int64_t(1) << 40, qzdbcmpGreater), "C_Filesize>1099511627776"},
        {Int64(qzdbcolStreamEnd, std::nullopt, qzdbcmpEqual), stream + "C_StreamEnd IS null)"},
        {Int64(qzdbcolLocAudioID2, 7, qzdbcmpEqual), "C_FileID = (SELECT C_RefFileID FROM T_StreamInfo WHERE C_LocAudioID2=7)"},
        {Int64(qzdbcolLocAudioID2, 7, qzdbcmpLess), "C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_LocAudioID2<7)"},
        {Int64(qzdbcolLocAudioID2, std::nullopt, qzdbcmpNotEqual),
         "EXISTS( SELECT C_LocAudioID2 FROM T_StreamInfo SubSelNoLocAudioID WHERE "
         "SubSelNoLocAudioID.C_RefFileID=C_FileID AND SubSelNoLocAudioID.C_LocAudioID2 IS NOT NULL)"},
        {Int64(qzdbcolLocAudioID2, std::nullopt, qzdbcmpEqual),
         "NOT EXISTS( SELECT C_LocAudioID2 FROM T_StreamInfo SubSelNoLocAudioID WHERE "
         "SubSelNoLocAudioID.C_RefFileID=C_FileID AND SubSelNoLocAudioID.C_LocAudioID2 IS NOT NULL)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextOf(c.set), c.text);
    }
}

TEST(ConditionColumns, DatesStandForTheSpanOfTheirResolution)
{
    struct Case
    {
        Setter set;
        std::string text;
    };
    const Case cases[] = {
        {Date(qzdbcolMediaCreationTm, kJune, qzdbcmpEqual, 0),
         " (C_MediaCreationTm >= '200506151020304000' AND C_MediaCreationTm <= '200506151020304000') "},
        {Date(qzdbcolMediaCreationTm, kJune, qzdbcmpEqual, 2),
         " (C_MediaCreationTm >= '200506000000000000' AND C_MediaCreationTm <= '200506312359599990') "},
        {Date(qzdbcolMediaCreationTm, kJune, qzdbcmpNotEqual, 1),
         " (C_MediaCreationTm < '200506150000000000' OR C_MediaCreationTm > '200506152359599990') "},
        {Date(qzdbcolMediaCreationTm, kJune, qzdbcmpGreater, 1), " C_MediaCreationTm > '200506152359599990'"},
        {Date(qzdbcolMediaCreationTm, kJune, qzdbcmpLess, 1), " C_MediaCreationTm < '200506150000000000'"},
        // The year column always means the whole year.
        {Date(qzdbcolYear, kJune, qzdbcmpEqual, 0),
         " (C_MediaCreationTm >= '200500000000000000' AND C_MediaCreationTm <= '200512312359599990') "},
        // Time stamps need real days: the last of the month, not the 31st.
        {Date(qzdbcolLastUseTm, kJune, qzdbcmpEqual, 1),
         " (C_LastUseTm >= '2005-06-15 00:00:00' AND C_LastUseTm <= '2005-06-15 23:59:59') "},
        {Date(qzdbcolLastDBWriteTime, kJune, qzdbcmpGreater, 2), " C_LastDBWriteTime > '2005-06-30 23:59:59'"},
        {Date(qzdbcolLastDBWriteTime, Time(2004, 2, 10, 0, 0, 0, 0), qzdbcmpEqual, 2),
         " (C_LastDBWriteTime >= '2004-02-01 00:00:00' AND C_LastDBWriteTime <= '2004-02-29 23:59:59') "},
        {Date(qzdbcolDBInsertTm, kJune, qzdbcmpNotEqual, 3),
         " (C_DBInsertTm < '2005-01-01 00:00:00' OR C_DBInsertTm > '2005-12-31 23:59:59') "},
        {Date(qzdbcolDBInsertTm, kJune, qzdbcmpGreaterOrEqual, 0), " C_DBInsertTm >= '2005-06-15 10:20:30'"},
        // NULL.
        {Date(qzdbcolMediaCreationTm, std::nullopt, qzdbcmpEqual, 0), "(C_MediaCreationTm IS null)"},
        {Date(qzdbcolYear, std::nullopt, qzdbcmpNotEqual, 0), "(C_MediaCreationTm IS NOT null)"},
        {Date(qzdbcolLastUseTm, std::nullopt, qzdbcmpEqual, 0), "(C_LastUseTm IS null)"},
        {Date(qzdbcolCreationTime, std::nullopt, qzdbcmpNotEqual, 0), "(C_CreationTime IS NOT null)"},
        {Date(qzdbcolJpxLastWrite, std::nullopt, qzdbcmpEqual, 0), "(C_LastWriteTime IS null)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextOf(c.set), c.text);
    }
}

// Sets the time zone for one test and puts the old one back.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(ConditionColumns, FileTimesAreLocalTimesTurnedIntoUtc)
{
    {
        TimeZone utc("UTC");
        EXPECT_EQ(TextOf(Date(qzdbcolLastWriteTime, kJune, qzdbcmpEqual, 0)),
                  "(C_LastWriteTime>='127633044304000000' AND C_LastWriteTime<='127633044304000000')");
        EXPECT_EQ(TextOf(Date(qzdbcolCreationTime, kJune, qzdbcmpLess, 0)), "C_CreationTime<127633044304000000");
        // A whole day: from its first to its last millisecond.
        EXPECT_EQ(TextOf(Date(qzdbcolLastWriteTime, kJune, qzdbcmpNotEqual, 1)),
                  "(C_LastWriteTime<'127632672000000000' OR C_LastWriteTime>'127633535999990000')");
        // A whole year, given without month and day.
        EXPECT_EQ(TextOf(Date(qzdbcolJpxLastWrite, Time(2001, 0, 0, 0, 0, 0, 0), qzdbcmpEqual, 3)),
                  "(C_LastWriteTime>='126227808000000000' AND C_LastWriteTime<='126543167999990000')");
    }
    {
        // Two hours east of Greenwich: 10:20 local is 08:20 UTC.
        TimeZone east("UTC-2");
        EXPECT_EQ(TextOf(Date(qzdbcolLastWriteTime, kJune, qzdbcmpGreater, 0)), "C_LastWriteTime>127632972304000000");
    }
}

TEST(ConditionColumns, RefusedRequestsNameTheirReason)
{
    struct Case
    {
        Setter set;
        int32_t status;
        std::string message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {Text(qzdbcolRefVolumeID, u"x", qzdbcmpEqual), QZDB_E_NOT_SUPPORTED, "Unsupported column: 3 for type string"},
        {Float(qzdbcolFilesize, 1.0f, qzdbcmpEqual), QZDB_E_NOT_SUPPORTED, "Unsupported column: 11 for type float"},
        {Int(qzdbcolFilename, 1, qzdbcmpEqual), QZDB_E_NOT_SUPPORTED, "Unsupported column: 4 for type int"},
        {Int64(qzdbcolTrackNr, int64_t(1) << 40, qzdbcmpEqual), QZDB_E_NOT_SUPPORTED,
         "Unsupported column: 30 for type int64"},
        {Int64(qzdbcolTrackNr, std::nullopt, qzdbcmpEqual), QZDB_E_NOT_SUPPORTED,
         "Unsupported column: 30 for type int64"},
        {Date(qzdbcolTitle, kJune, qzdbcmpEqual, 0), QZDB_E_NOT_SUPPORTED, "Unsupported column: 12 for type SYSTEMTIME"},
        {Date(qzdbcolDBInsertTm, std::nullopt, qzdbcmpEqual, 0), QZDB_E_NOT_SUPPORTED,
         "Unsupported column: 71 for type SYSTEMTIME"},
        {Text(qzdbcolBitrate, u"12,5", qzdbcmpEqual), QZDB_E_INVALIDARG, "Couldn't convert 12,5 to float for column23"},
        {Text(qzdbcolTempo, u"", qzdbcmpEqual), QZDB_E_INVALIDARG, "Couldn't convert  to float for column19"},
        {Text(qzdbcolTempo, u"nan", qzdbcmpEqual), QZDB_E_INVALIDARG, "NaN value for column: 19"},
        {Float(qzdbcolBitrate, nan, qzdbcmpEqual), QZDB_E_INVALIDARG, "NaN value for column: 23"},
        {Float(qzdbcolFilesize, inf, qzdbcmpEqual), QZDB_E_INVALIDARG, "NaN value for column: 11"},
        {Text(qzdbcolTitle, nullptr, qzdbcmpLess), QZDB_E_INVALIDARG, "Invalid comparator on NULL!"},
        {Date(qzdbcolLastUseTm, std::nullopt, qzdbcmpGreater, 0), QZDB_E_INVALIDARG, "Invalid comparator on NULL!"},
        {Int(qzdbcolFileFlags, 8, qzdbcmpLess), QZDB_E_INVALIDARG, "Invalid comparator on flags!"},
        {Int(qzdbcolTrackNr, 8, static_cast<TComparator>(11)), QZDB_E_INVALIDARG, "Invalid comparator!"},
        // Comparator 10 means something on flag columns only.
        {Int(qzdbcolTrackNr, 8, qzdbcmpContainsNot), QZDB_E_INVALIDARG, "Invalid comparator!"},
        {Text(qzdbcolTitle, u"x", qzdbcmpContainsNot), QZDB_E_INVALIDARG, "Invalid comparator!"},
        // A number column never takes SQL text.
        {Text(qzdbcolVolumeSerial, u"1 OR 1=1", qzdbcmpEqual), QZDB_E_INVALIDARG,
         "Couldn't convert 1 OR 1=1 to int for column8"},
        {Date(qzdbcolLastUseTm, kJune, qzdbcmpEqual, 4), QZDB_E_INVALIDARG, "Unsupported time res"},
        {Date(qzdbcolLastUseTm, Time(2005, 13, 1, 0, 0, 0, 0), qzdbcmpEqual, 0), QZDB_E_INVALIDARG,
         "Time conversion failed!"},
        {Date(qzdbcolLastWriteTime, Time(2005, 2, 30, 0, 0, 0, 0), qzdbcmpEqual, 0), QZDB_E_INVALIDARG,
         "Time conversion failed!"},
        {Int(qzdbcolYear, 10000, qzdbcmpEqual), QZDB_E_INVALIDARG, "Invalid year 10000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        const Failure failure = FailureOf(c.set);
        EXPECT_EQ(failure.status, c.status);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(ConditionColumns, ColumnsWithTheirOwnTablesKeepThemInTopForm)
{
    CDBDesign design;
    CDBAccess* connection = new CDBAccess(&design);
    connection->AddRef();
    struct Case
    {
        Setter set;
        std::initializer_list<TInternColumnID> ids;
        std::string top;
    };
    const Case cases[] = {
        {Text(qzdbcolSPInstrGroup, u"Strings", qzdbcmpEqual),
         {qzdbcolSPInstr, qzdbcolArtist},
         "T_SPInstrGroup LEFT JOIN T_SPInstr ON (C_RefSPInstrGroupID=C_SPInstrGroupID) JOIN T_Files ON "
         "C_RefSPInstrID=C_SPInstrID LEFT JOIN T_Artist ON T_Artist.C_ArtistID=C_RefArtistID  WHERE "
         "UPPER(C_SPInstrGroup" + K + ")=UPPER('Strings'" + K + ")"},
        // Stream flags have no where text of their own: the sub-select stays.
        {Int(qzdbcolStreamFlags, 4, qzdbcmpNotContaining),
         {qzdbcolBitrate},
         " T_Files  LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID WHERE (C_FileID IN (SELECT "
         "C_RefFileID FROM T_StreamInfo WHERE bin_and(C_StreamFlags,4)=0))"},
        {Int64(qzdbcolLocAudioID2, 9, qzdbcmpEqual),
         {qzdbcolLocAudioID2},
         "T_StreamInfo LEFT JOIN T_Files ON T_StreamInfo.C_RefFileID=T_Files.C_FileID WHERE (C_LocAudioID2=9)"},
        {Int(qzdbcolTrackNr, 3, qzdbcmpEqual), {qzdbcolTrackNr}, " T_Files  WHERE (C_TrackNr=3)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.top);
        CColumnCnd condition;
        c.set(condition);
        CColumnIDs columns(connection);
        for (TInternColumnID id : c.ids)
            columns.Add(id);
        CWideString sql;
        condition.WriteSQL(connection, sql, &columns);
        EXPECT_EQ(sql.ToUtf8(), c.top);
    }
    connection->Release();
}

}  // namespace
