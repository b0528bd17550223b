// Column conditions (one column compared with a text, number or time) and
// the flat functions through which clients create every kind of condition.
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <new>
#include <string>

#include "foundation/Path.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/PathSplitter.h"

namespace qzdba {

using QzOSAL::QzPath;

namespace {

const char16_t kSetContext[] = u"CColumnCnd::Set";
const char16_t kStreamInfoSource[] = u"T_StreamInfo LEFT JOIN T_Files ON T_StreamInfo.C_RefFileID=T_Files.C_FileID";

[[noreturn]] void ThrowSet(const CWideString& message, int32_t status)
{
    throw CFBLExtensionException(CWideString(kSetContext), message, status);
}

[[noreturn]] void ThrowUnsupported(TInternColumnID column, const char16_t* type)
{
    ThrowSet(u"Unsupported column: " + Decimal(column) + u" for type " + type, QZDB_E_NOT_SUPPORTED);
}

// The marker of comparator 10 only fails later, when the database prepares
// the statement: refuse it where it has no meaning.
void CheckNotFlagOnly(TComparator comparator)
{
    if (comparator == qzdbcmpContainsNot)
        ThrowSet(CWideString(u"Invalid comparator!"), QZDB_E_INVALIDARG);
}

// The ASCII text of a number, or false for anything else.
bool NarrowNumberText(const CWideString& text, std::string& out)
{
    out.clear();
    for (int i = 0; i < text.GetLength(); ++i)
    {
        const char16_t ch = text[i];
        if (ch == 0 || ch > 0x7f)
            return false;
        out += static_cast<char>(ch);
    }
    return true;
}

size_t SkipBlanks(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// The whole text as a decimal floating-point number ('.' as the point,
// whatever the process locale says).
bool ParseFloat(const CWideString& text, float& out)
{
    std::string narrow;
    if (!NarrowNumberText(text, narrow))
        return false;
    size_t at = SkipBlanks(narrow);
    if (at < narrow.size() && narrow[at] == '+')
        ++at;
    if (at >= narrow.size())
        return false;
    const char* first = narrow.data() + at;
    const char* last = narrow.data() + narrow.size();
    const auto result = std::from_chars(first, last, out, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == last;
}

// The whole text as a decimal whole number.
bool ParseInt64(const CWideString& text, int64_t& out)
{
    std::string narrow;
    if (!NarrowNumberText(text, narrow))
        return false;
    size_t at = SkipBlanks(narrow);
    if (at < narrow.size() && narrow[at] == '+')
        ++at;
    const char* first = narrow.data() + at;
    const char* last = narrow.data() + narrow.size();
    if (first == last)
        return false;
    const auto result = std::from_chars(first, last, out);
    return result.ec == std::errc() && result.ptr == last;
}

// The leading whole number of a text as the C runtime reads it: blanks, a
// sign, digits up to the first other character; 0 without digits.
int64_t LeadingInteger(const CWideString& text)
{
    std::string narrow;
    for (int i = 0; i < text.GetLength() && text[i] < 0x80; ++i)
        narrow += static_cast<char>(text[i]);
    size_t at = SkipBlanks(narrow);
    bool negative = false;
    if (at < narrow.size() && (narrow[at] == '+' || narrow[at] == '-'))
        negative = narrow[at++] == '-';
    int64_t value = 0;
    while (at < narrow.size() && narrow[at] >= '0' && narrow[at] <= '9' && value < 100000000)
        value = value * 10 + (narrow[at++] - '0');
    return negative ? -value : value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A calendar date and time of day that a statement can carry.
void CheckTime(const platform::SYSTEMTIME& t)
{
    const bool valid = t.wYear <= 9999 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
                       t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 &&
                       t.wSecond < 60 && t.wMilliseconds < 1000;
    if (!valid)
        ThrowSet(CWideString(u"Time conversion failed!"), QZDB_E_INVALIDARG);
}

// A value the digit form of C_MediaCreationTm can carry: every field within
// its digits, day and month 0 standing for "before the first".
void CheckDigits(const platform::SYSTEMTIME& t)
{
    const bool valid = t.wYear <= 9999 && t.wMonth <= 12 && t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 &&
                       t.wSecond < 60 && t.wMilliseconds < 1000;
    if (!valid)
        ThrowSet(CWideString(u"Time conversion failed!"), QZDB_E_INVALIDARG);
}

CWideString DigitForm(const platform::SYSTEMTIME& t)
{
    CWideString text;
    text.Format(u"%04i%02i%02i%02i%02i%02i%03i0", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                t.wMilliseconds);
    return text;
}

CWideString TimestampForm(const platform::SYSTEMTIME& t)
{
    CWideString text;
    text.Format(u"'%04i-%02i-%02i %02i:%02i:%02i'", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// A local time as the UTC file time the columns hold.
int64_t LocalToFileTime(const platform::SYSTEMTIME& t)
{
    platform::FILETIME local;
    platform::FILETIME utc;
    if (!platform::SystemTimeToFileTime(t, local) || !platform::LocalFileTimeToFileTime(local, utc))
        ThrowSet(CWideString(u"Time conversion failed!"), QZDB_E_INVALIDARG);
    return static_cast<int64_t>(platform::ToUInt64(utc));
}

const char16_t* TimestampColumn(TInternColumnID column)
{
    switch (column)
    {
    case qzdbcolLastDBWriteTime:
        return u"C_LastDBWriteTime";
    case qzdbcolDBInsertTm:
        return u"C_DBInsertTm";
    case qzdbcolLastUseTm:
        return u"C_LastUseTm";
    default:
        return nullptr;
    }
}

const char16_t* FileTimeColumn(TInternColumnID column)
{
    switch (column)
    {
    case qzdbcolLastWriteTime:
    case qzdbcolJpxLastWrite:
        return u"C_LastWriteTime";
    case qzdbcolCreationTime:
        return u"C_CreationTime";
    default:
        return nullptr;
    }
}

}  // namespace

// ---- CColumnCnd

CColumnCnd::CColumnCnd(TInternColumnID column, const CWideString& collation)
    : m_column(column), m_collation(collation)
{
}

void CColumnCnd::GetColumnIDs(TColumnSet& out) const { out = TColumnSet(m_column); }

void CColumnCnd::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    if (columns == nullptr || m_sourceTables.IsEmpty() || m_whereText.IsEmpty())
    {
        WriteBaseSQL(sql, columns);
        return;
    }
    sql += m_sourceTables;
    switch (m_column)
    {
    case qzdbcolSPInstrGroup:
        WriteJoinsExcept(connection, sql, columns, {u"T_SPInstrGroup", u"T_SPInstr"});
        break;
    case qzdbcolSPStyleGroup:
        WriteJoinsExcept(connection, sql, columns, {u"T_SPStyleGroup", u"T_SPStyle"});
        break;
    default:
        WriteJoinsExcept(connection, sql, columns, {u"T_StreamInfo"});
        break;
    }
    sql += u" WHERE ";
    sql += m_whereText;
}

void CColumnCnd::SetYear(const CWideString* text, TComparator comparator)
{
    const CWideString op(ComparatorToSQL(comparator, text == nullptr));
    if (text == nullptr)
    {
        m_text.Format(u"C_MediaCreationTm%snull", op);
        return;
    }
    CheckNotFlagOnly(comparator);
    const int64_t year = LeadingInteger(*text);
    // C_MediaCreationTm holds YYYYMMDDhhmmssfff and one digit.
    if (year < 0 || year > 9999)
        ThrowSet(u"Invalid year " + *text, QZDB_E_INVALIDARG);
    const int64_t lower = year * 100000000000000LL;
    const int64_t upper = (year + 1) * 100000000000000LL;
    switch (comparator)
    {
    case qzdbcmpEqual:
        m_text.Format(u"C_MediaCreationTm>='%I64d' AND C_MediaCreationTm<'%I64d'", lower, upper);
        break;
    case qzdbcmpNotEqual:
        m_text.Format(u"C_MediaCreationTm<'%I64d' OR C_MediaCreationTm>='%I64d'", lower, upper);
        break;
    case qzdbcmpGreater:
    case qzdbcmpLessOrEqual:
        m_text.Format(u"C_MediaCreationTm%s'%I64d'", op, upper);
        break;
    default:
        m_text.Format(u"C_MediaCreationTm%s'%I64d'", op, lower);
        break;
    }
}

void CColumnCnd::Set(TInternColumnID column, const char16_t* textIn, TComparator comparator, int32_t caseSensitive)
{
    m_column = column;
    m_sourceTables.Empty();
    m_whereText.Empty();
    const bool isNull = textIn == nullptr;
    const CWideString op(ComparatorToSQL(comparator, isNull));
    const CWideString text(textIn);

    switch (column)
    {
    case qzdbcolYear:
        SetYear(isNull ? nullptr : &text, comparator);
        return;
    case qzdbcolTempo:
    case qzdbcolBitrate:
    case qzdbcolAutoLoudness:
    {
        if (isNull)
        {
            Set(column, static_cast<const float*>(nullptr), comparator);
            return;
        }
        float value = 0;
        if (!ParseFloat(text, value))
            ThrowSet(u"Couldn't convert " + text + u" to float for column" + Decimal(column), QZDB_E_INVALIDARG);
        Set(column, &value, comparator);
        return;
    }
    default:
        break;
    }

    CheckNotFlagOnly(comparator);
    const CWideString value = isNull ? CWideString(u"null") : [&] {
        CWideString literal;
        WriteSQLString(literal, text);
        return literal;
    }();
    const bool sensitive = caseSensitive != 0;
    const CWideString sub(comparator == qzdbcmpEqual && sensitive ? u"=" : u"IN");
    // UPPER(null) IS UPPER(null) is not SQL: a NULL compares as it is.
    CWideString upper;
    CWideString tail;
    if (sensitive || isNull)
        tail.Format(u")%s%s", op, value);
    else
    {
        upper = u"UPPER";
        tail.Format(u" %s)%sUPPER(%s %s)", m_collation, op, value, m_collation);
    }

    switch (column)
    {
    case qzdbcolFileID:
        m_text.Format(u"C_FileID%s%s", op, value);
        break;
    case qzdbcolRefDirectoryID:
        m_text.Format(u"C_RefDirectoryID%s%s", op, value);
        break;
    case qzdbcolFilename:
        m_text.Format(u"C_RefFilenameID %s (SELECT C_FilenameID FROM T_Filename WHERE %s(C_Filename%s)", sub, upper,
                      tail);
        break;
    case qzdbcolDirectory:
        m_text.Format(u"C_RefDirectoryID %s (SELECT C_DirectoryID FROM T_Directory WHERE %s(C_Directory%s)", sub,
                      upper, tail);
        break;
    case qzdbcolVolumeName:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT "
                      u"C_VolumeID FROM T_Volume WHERE %s(C_Volumename%s))",
                      upper, tail);
        break;
    case qzdbcolVolumeSerial:
    {
        // A number column: the text must be a number, never SQL of its own.
        CWideString serial(u"null");
        if (!isNull)
        {
            int64_t number = 0;
            if (!ParseInt64(text, number) || number < INT32_MIN || number > UINT32_MAX)
                ThrowSet(u"Couldn't convert " + text + u" to int for column" + Decimal(column), QZDB_E_INVALIDARG);
            // Stored as a signed integer: a serial above 2^31 is negative.
            serial = Decimal(static_cast<int32_t>(static_cast<uint32_t>(number)));
        }
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT "
                      u"C_VolumeID FROM T_Volume WHERE C_VolumeSerial%s%s))",
                      op, serial);
        break;
    }
    case qzdbcolExtension:
        m_text.Format(u"C_RefExtensionID %s (SELECT C_ExtensionID FROM T_Extension WHERE %s(C_Extension%s)", sub,
                      upper, tail);
        break;
    case qzdbcolTitle:
        m_text.Format(u"%s(C_Title%s", upper, tail);
        break;
    case qzdbcolGenre:
        m_text.Format(u"C_RefGenreID %s (SELECT C_GenreID FROM T_Genre WHERE %s(C_Genre%s)", sub, upper, tail);
        break;
    case qzdbcolArtist:
        m_text.Format(u"C_RefArtistID %s (SELECT C_ArtistID FROM T_Artist WHERE %s(C_Artist%s)", sub, upper, tail);
        break;
    case qzdbcolAlbum:
        m_text.Format(u"C_RefAlbumID %s (SELECT C_AlbumID FROM T_Album WHERE %s(C_Album%s)", sub, upper, tail);
        break;
    case qzdbcolComment:
        m_text.Format(u"%s(C_Comment%s", upper, tail);
        break;
    case qzdbcolHRes:
        m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_VisualInfo WHERE C_HRes%s%s)", op, value);
        break;
    case qzdbcolVRes:
        m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_VisualInfo WHERE C_VRes%s%s)", op, value);
        break;
    case qzdbcolCategory:
        m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_CatAssign WHERE C_RefCategoryID IN ( SELECT "
                      u"C_CategoryID FROM T_Category WHERE %s(C_Category%s))",
                      upper, tail);
        break;
    case qzdbcolSPInstr:
        m_text.Format(u"C_RefSPInstrID %s (SELECT C_SPInstrID FROM T_SPInstr WHERE %s(C_SPInstr%s)", sub, upper,
                      tail);
        break;
    case qzdbcolSPInstrGroup:
        m_text.Format(u"C_RefSPInstrID IN (SELECT C_SPInstrID FROM T_SPInstr WHERE C_RefSPInstrGroupID %s (SELECT "
                      u"C_SPInstrGroupID FROM T_SPInstrGroup WHERE %s(C_SPInstrGroup%s))",
                      sub, upper, tail);
        m_sourceTables = u"T_SPInstrGroup LEFT JOIN T_SPInstr ON (C_RefSPInstrGroupID=C_SPInstrGroupID) JOIN T_Files "
                         u"ON C_RefSPInstrID=C_SPInstrID";
        m_whereText.Format(u"%s(C_SPInstrGroup%s", upper, tail);
        break;
    case qzdbcolSPStyle:
        m_text.Format(u"C_RefSPStyleID %s (SELECT C_SPStyleID FROM T_SPStyle WHERE %s(C_SPStyle%s)", sub, upper,
                      tail);
        break;
    case qzdbcolSPStyleGroup:
        m_text.Format(u"C_RefSPStyleID IN (SELECT C_SPStyleID FROM T_SPStyle WHERE C_RefSPStyleGroupID %s (SELECT "
                      u"C_SPStyleGroupID FROM T_SPStyleGroup WHERE %s(C_SPStyleGroup%s))",
                      sub, upper, tail);
        m_sourceTables = u"T_SPStyleGroup LEFT JOIN T_SPStyle ON (C_RefSPStyleGroupID=C_SPStyleGroupID) JOIN T_Files "
                         u"ON C_RefSPStyleID=C_SPStyleID";
        m_whereText.Format(u"%s(C_SPStyleGroup%s", upper, tail);
        break;
    default:
        ThrowUnsupported(column, u"string");
    }
}

void CColumnCnd::Set(TInternColumnID column, const float* value, TComparator comparator)
{
    m_column = column;
    m_sourceTables.Empty();
    m_whereText.Empty();
    const CWideString op(ComparatorToSQL(comparator, value == nullptr));
    if (value != nullptr && !std::isfinite(*value))
        ThrowSet(u"NaN value for column: " + Decimal(column), QZDB_E_INVALIDARG);
    CWideString text(u"null");
    if (value != nullptr)
        text.Format(u"'%f'", static_cast<double>(*value));
    const char16_t* name = nullptr;
    switch (column)
    {
    case qzdbcolBitrate:
        name = u"C_Bitrate";
        break;
    case qzdbcolTempo:
        name = u"C_Tempo";
        break;
    case qzdbcolAutoLoudness:
        name = u"C_AutoLoudness";
        break;
    default:
        ThrowUnsupported(column, u"float");
    }
    CheckNotFlagOnly(comparator);
    m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE %s%s%s)", name, op, text);
}

void CColumnCnd::Set(TInternColumnID column, const int32_t* value, TComparator comparator)
{
    m_column = column;
    m_sourceTables.Empty();
    m_whereText.Empty();
    const CWideString op(ComparatorToSQL(comparator, value == nullptr));
    const CWideString text = value != nullptr ? Decimal(*value) : CWideString(u"null");

    // Flag columns give comparator 10 its meaning.
    switch (column)
    {
    case qzdbcolFileFlags:
        m_text.Empty();
        WriteFlagComparison(m_text, comparator, u"C_FileFlags", op, text);
        return;
    case qzdbcolFACFlags:
        m_text.Empty();
        WriteFlagComparison(m_text, comparator, u"C_FACFlags", op, text);
        return;
    case qzdbcolStreamFlags:
    {
        CWideString flags;
        WriteFlagComparison(flags, comparator, u"C_StreamFlags", op, text);
        m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE %s)", flags);
        // Without a where text of its own the top form is the sub-select.
        m_sourceTables = kStreamInfoSource;
        return;
    }
    case qzdbcolYear:
    {
        const CWideString year = text;
        SetYear(value != nullptr ? &year : nullptr, comparator);
        return;
    }
    default:
        break;
    }

    CheckNotFlagOnly(comparator);
    const char16_t* form = nullptr;
    switch (column)
    {
    case qzdbcolFileID:
        form = u"C_FileID%s%s";
        break;
    case qzdbcolRefDirectoryID:
        form = u"C_RefDirectoryID%s%s";
        break;
    case qzdbcolRefVolumeID:
        form = u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID%s%s)";
        break;
    case qzdbcolVolumeSerial:
        form = u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT "
               u"C_VolumeID FROM T_Volume WHERE C_VolumeSerial%s%s))";
        break;
    case qzdbcolFilesize:
        form = u"C_Filesize%s%s";
        break;
    case qzdbcolTempo:
    case qzdbcolTempoInt:
        if (value != nullptr && (comparator == qzdbcmpEqual || comparator == qzdbcmpNotEqual))
        {
            // A whole-number tempo stands for the half-open span around it.
            const double low = *value - 0.5;
            const double high = *value + 0.5;
            if (comparator == qzdbcmpEqual)
                m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE (C_Tempo>=%f AND "
                              u"C_Tempo<%f))",
                              low, high);
            else
                m_text.Format(u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE (C_Tempo<=%f OR "
                              u"C_Tempo>=%f))",
                              low, high);
            return;
        }
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_Tempo%s%s)";
        break;
    case qzdbcolStreamlen:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_Streamlen%s%s)";
        break;
    case qzdbcolBitrate:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_Bitrate%s%s)";
        break;
    case qzdbcolStreamStart:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_StreamStart%s%s)";
        break;
    case qzdbcolStreamEnd:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_StreamEnd%s%s)";
        break;
    case qzdbcolAutoLoudness:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_AutoLoudness%s%s)";
        break;
    case qzdbcolTrackNr:
        form = u"C_TrackNr%s%s";
        break;
    case qzdbcolUsageCounter:
        form = u"C_UsageCounter%s%s";
        break;
    case qzdbcolDirectoryType:
        form = u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_DirectoryType%s%s)";
        break;
    case qzdbcolHRes:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_VisualInfo WHERE C_HRes%s%s)";
        break;
    case qzdbcolVRes:
        form = u"C_FileID IN (SELECT C_RefFileID FROM T_VisualInfo WHERE C_VRes%s%s)";
        break;
    case qzdbcolRefArtistID:
        form = u"C_RefArtistID%s%s";
        break;
    case qzdbcolRefGenreID:
        form = u"C_RefGenreID%s%s";
        break;
    case qzdbcolRefAlbumID:
        form = u"C_RefAlbumID%s%s";
        break;
    case qzdbcolRefExtensionID:
        form = u"C_RefExtensionID%s%s";
        break;
    case qzdbcolLocation:
        form = u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID IN ( SELECT "
               u"C_VolumeID FROM T_Volume WHERE C_Location%s%s))";
        break;
    case qzdbcolUserRating:
        form = u"C_UserRating%s%s";
        break;
    case qzdbcolRefSPInstrID:
        form = u"C_RefSPInstrID%s%s";
        break;
    case qzdbcolRefSPInstrGroupID:
        form = u"C_RefSPInstrID IN (SELECT C_SPInstrID FROM T_SPInstr WHERE C_RefSPInstrGroupID%s%s)";
        break;
    case qzdbcolRefSPStyleID:
        form = u"C_RefSPStyleID%s%s";
        break;
    case qzdbcolRefSPStyleGroupID:
        form = u"C_RefSPStyleID IN (SELECT C_SPStyleID FROM T_SPStyle WHERE C_RefSPStyleGroupID%s%s)";
        break;
    case qzdbcolSourceType:
        if (value == nullptr || *value == 0)
        {
            // No source type: the file has no source row at all.
            m_text.Format(u"C_RefSourceID %snull", ComparatorToSQL(comparator, true));
            return;
        }
        form = u"C_RefSourceID IN (SELECT C_SourceID FROM T_SourceDesc WHERE C_SourceType%s%s)";
        break;
    default:
        ThrowUnsupported(column, u"int");
    }
    m_text.Format(form, op, text);
}

void CColumnCnd::Set(TInternColumnID column, const int64_t* value, TComparator comparator)
{
    m_column = column;
    m_sourceTables.Empty();
    m_whereText.Empty();
    const CWideString op(ComparatorToSQL(comparator, value == nullptr));
    const CWideString text = value != nullptr ? Decimal(*value) : CWideString(u"null");
    switch (column)
    {
    case qzdbcolFilesize:
    case qzdbcolStreamlen:
    case qzdbcolStreamStart:
    case qzdbcolStreamEnd:
    {
        CheckNotFlagOnly(comparator);
        const char16_t* form = column == qzdbcolFilesize ? u"C_Filesize%s%s"
                               : column == qzdbcolStreamlen
                                   ? u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_Streamlen%s%s)"
                               : column == qzdbcolStreamStart
                                   ? u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_StreamStart%s%s)"
                                   : u"C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE C_StreamEnd%s%s)";
        m_text.Format(form, op, text);
        return;
    }
    case qzdbcolLocAudioID2:
    {
        CheckNotFlagOnly(comparator);
        if (value != nullptr)
            m_text.Format(u"C_FileID %s (SELECT C_RefFileID FROM T_StreamInfo WHERE C_LocAudioID2%s%s)",
                          comparator == qzdbcmpEqual ? u"=" : u"IN", op, text);
        else
        {
            m_text = comparator == qzdbcmpEqual ? u"NOT " : u"";
            m_text += u"EXISTS( SELECT C_LocAudioID2 FROM T_StreamInfo SubSelNoLocAudioID WHERE "
                      u"SubSelNoLocAudioID.C_RefFileID=C_FileID AND SubSelNoLocAudioID.C_LocAudioID2 IS NOT NULL)";
        }
        m_sourceTables = kStreamInfoSource;
        m_whereText.Format(u"(C_LocAudioID2%s%s)", op, text);
        return;
    }
    default:
        break;
    }
    if (value == nullptr || *value < INT32_MIN || *value > INT32_MAX)
        ThrowUnsupported(column, u"int64");
    const int32_t narrow = static_cast<int32_t>(*value);
    Set(column, &narrow, comparator);
}

void CColumnCnd::Set(TInternColumnID column, const platform::SYSTEMTIME* value, TComparator comparator,
                     TTimeResolution resolution)
{
    m_column = column;
    m_sourceTables.Empty();
    m_whereText.Empty();
    const CWideString op(ComparatorToSQL(comparator, value == nullptr));
    if (resolution < qzdbtresInstant || resolution > qzdbtresYear)
        ThrowSet(CWideString(u"Unsupported time res"), QZDB_E_INVALIDARG);
    const bool digitColumn = column == qzdbcolMediaCreationTm || column == qzdbcolYear;
    const char16_t* stampColumn = TimestampColumn(column);
    const char16_t* fileTimeColumn = FileTimeColumn(column);

    if (value == nullptr)
    {
        const char16_t* name = digitColumn ? u"C_MediaCreationTm"
                               : column == qzdbcolLastUseTm ? u"C_LastUseTm"
                                                            : fileTimeColumn;
        if (name == nullptr)
            ThrowUnsupported(column, u"SYSTEMTIME");
        m_text.Format(comparator == qzdbcmpEqual ? u"(%s IS null)" : u"(%s IS NOT null)", name);
        return;
    }
    if (!digitColumn && stampColumn == nullptr && fileTimeColumn == nullptr)
        ThrowUnsupported(column, u"SYSTEMTIME");
    CheckNotFlagOnly(comparator);

    if (column == qzdbcolYear)
        resolution = qzdbtresYear;
    platform::SYSTEMTIME lower = *value;
    platform::SYSTEMTIME upper = *value;
    lower.wDayOfWeek = upper.wDayOfWeek = 0;
    if (resolution >= qzdbtresDay)
    {
        lower.wHour = lower.wMinute = lower.wSecond = lower.wMilliseconds = 0;
        upper.wHour = 23;
        upper.wMinute = upper.wSecond = 59;
        upper.wMilliseconds = 999;
    }
    // The digit form sorts day and month 0 before every day of the month
    // and year; the time columns need real calendar days. The fields a
    // resolution replaces are not looked at, so a year may come as yyyy-00-00.
    if (resolution >= qzdbtresYear)
    {
        lower.wMonth = digitColumn ? 0 : 1;
        upper.wMonth = 12;
    }
    if (resolution >= qzdbtresMonth)
    {
        lower.wDay = digitColumn ? 0 : 1;
        upper.wDay = digitColumn || upper.wMonth < 1 || upper.wMonth > 12
                         ? 31
                         : static_cast<uint16_t>(DaysInMonth(upper.wYear, upper.wMonth));
    }
    for (const platform::SYSTEMTIME* bound : {&lower, &upper})
    {
        if (digitColumn)
            CheckDigits(*bound);
        else
            CheckTime(*bound);
    }
    if (comparator == qzdbcmpGreater || comparator == qzdbcmpLessOrEqual)
        lower = upper;

    if (digitColumn)
    {
        const CWideString low = DigitForm(lower);
        const CWideString high = DigitForm(upper);
        if (comparator == qzdbcmpEqual)
            m_text.Format(u" (C_MediaCreationTm >= '%s' AND C_MediaCreationTm <= '%s') ", low, high);
        else if (comparator == qzdbcmpNotEqual)
            m_text.Format(u" (C_MediaCreationTm < '%s' OR C_MediaCreationTm > '%s') ", low, high);
        else
            m_text.Format(u" C_MediaCreationTm %s '%s'", op, low);
        return;
    }
    if (stampColumn != nullptr)
    {
        const CWideString low = TimestampForm(lower);
        const CWideString high = TimestampForm(upper);
        if (comparator == qzdbcmpEqual)
            m_text.Format(u" (%s >= %s AND %s <= %s) ", stampColumn, low, stampColumn, high);
        else if (comparator == qzdbcmpNotEqual)
            m_text.Format(u" (%s < %s OR %s > %s) ", stampColumn, low, stampColumn, high);
        else
            m_text.Format(u" %s %s %s", stampColumn, op, low);
        return;
    }
    const int64_t low = LocalToFileTime(lower);
    const int64_t high = LocalToFileTime(upper);
    if (comparator == qzdbcmpEqual)
        m_text.Format(u"(%s>='%I64d' AND %s<='%I64d')", fileTimeColumn, low, fileTimeColumn, high);
    else if (comparator == qzdbcmpNotEqual)
        m_text.Format(u"(%s<'%I64d' OR %s>'%I64d')", fileTimeColumn, low, fileTimeColumn, high);
    else
        m_text.Format(u"%s%s%I64d", fileTimeColumn, op, low);
}

// ---- the flat creation functions

namespace {

// The calling thread's connection through the process-wide map, held for
// the call; null with the failed attempt's status.
class CThreadConnection
{
public:
    CThreadConnection()
    {
        if (m_global.map == nullptr)
        {
            m_status.SetStatus(QZDB_E_FAIL);
            return;
        }
        m_connection = m_global.map->GetDBAccessPtr(m_status);
        if (m_connection != nullptr)
            m_connection->AddRef();
    }
    ~CThreadConnection()
    {
        if (m_connection != nullptr)
            m_connection->Release();
    }
    CThreadConnection(const CThreadConnection&) = delete;
    CThreadConnection& operator=(const CThreadConnection&) = delete;

    CDBAccess* Get() const { return m_connection; }
    int32_t FailedStatus() { return qzdba::FailedStatus(m_status); }

private:
    CGlobalMapRef m_global;
    CDBAccess* m_connection = nullptr;
    CErrorStatus m_status{QZDB_E_FAIL};
};

// Hands out a new condition with one reference.
int32_t HandOut(IQZDBCondition** out, CBaseCondition* condition)
{
    condition->AddRef();
    *out = condition;
    return QZDB_OK;
}

// Runs a creation step that needs no database; the library's own failures
// become their status, and their message the calling thread's last error
// text through the connection's exception handling (the thread's connection
// object is made, unconnected, when it has none yet).
template <class Make>
int32_t CreateWithoutConnection(IQZDBCondition** out, Make&& make)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    try
    {
        return HandOut(out, make());
    }
    catch (const std::bad_alloc&)
    {
        return QZDB_E_OUTOFMEMORY;
    }
    catch (const CFBLExtensionException& e)
    {
        CErrorStatus status(QZDB_E_FAIL);
        CGlobalMapRef global;
        CDBAccess* connection = global.map != nullptr ? global.map->GetThreadAccess(true) : nullptr;
        if (connection == nullptr)
            return e.GetStatus() < 0 ? e.GetStatus() : QZDB_E_FAIL;
        connection->HandleException(e, status);
        return FailedStatus(status);
    }
}

// A column condition: the thread's connection gives the collation and
// takes the error text.
template <class Setter>
int32_t CreateColumn(IQZDBCondition** out, TInternColumnID column, Setter&& set)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CThreadConnection connection;
    if (connection.Get() == nullptr)
        return connection.FailedStatus();
    CColumnCnd* condition = new (std::nothrow) CColumnCnd(column, connection.Get()->GetCollation_intern(1));
    if (condition == nullptr)
        return QZDB_E_OUTOFMEMORY;
    condition->AddRef();
    CErrorStatus status(QZDB_E_FAIL);
    try
    {
        set(*condition);
    }
    catch (const FBL::Exception& e)
    {
        condition->Release();
        connection.Get()->HandleException(e, status);
        return FailedStatus(status);
    }
    *out = condition;
    return QZDB_OK;
}

bool IsEmptyText(const char16_t* text) { return text == nullptr || *text == 0; }

}  // namespace

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const char16_t* text,
                                  TComparator comparator, int32_t caseSensitive)
{
    return CreateColumn(out, column,
                        [&](CColumnCnd& c) { c.Set(column, text, comparator, caseSensitive); });
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const float* value,
                                  TComparator comparator)
{
    return CreateColumn(out, column, [&](CColumnCnd& c) { c.Set(column, value, comparator); });
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, float value, TComparator comparator)
{
    return QZDBCreateColumnCondition(out, column, &value, comparator);
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const platform::SYSTEMTIME* value,
                                  TComparator comparator, TTimeResolution resolution)
{
    return CreateColumn(out, column, [&](CColumnCnd& c) { c.Set(column, value, comparator, resolution); });
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const int32_t* value,
                                  TComparator comparator)
{
    return CreateColumn(out, column, [&](CColumnCnd& c) { c.Set(column, value, comparator); });
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, int32_t value, TComparator comparator)
{
    return QZDBCreateColumnCondition(out, column, &value, comparator);
}

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const int64_t* value,
                                  TComparator comparator)
{
    return CreateColumn(out, column, [&](CColumnCnd& c) { c.Set(column, value, comparator); });
}

int32_t QZDBCreatePathCondition(IQZDBCondition** out, const char16_t* text, TComparator comparator)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CThreadConnection connection;
    if (connection.Get() == nullptr)
        return connection.FailedStatus();
    CPathCnd* condition = new (std::nothrow) CPathCnd(connection.Get()->GetCollation_intern(1));
    if (condition == nullptr)
        return QZDB_E_OUTOFMEMORY;
    condition->AddRef();
    int32_t result = QZDB_OK;
    try
    {
        result = condition->Set(text, comparator);
    }
    catch (const FBL::Exception& e)
    {
        CErrorStatus status(QZDB_E_FAIL);
        connection.Get()->HandleException(e, status);
        result = FailedStatus(status);
    }
    if (result != QZDB_OK)
    {
        condition->Release();
        return result;
    }
    *out = condition;
    return QZDB_OK;
}

int32_t QZDBCreateDirCondition(IQZDBCondition** out, const char16_t* folderPath)
{
    if (IsEmptyText(folderPath))
    {
        if (out != nullptr)
            *out = nullptr;
        return QZDB_E_INVALIDARG;
    }
    return CreateWithoutConnection(out, [&]() -> CBaseCondition* {
        // The stored directory of the folder, with its trailing backslash; on
        // a mapped drive it starts with the folder inside the share.
        const CDBDirInfo info(folderPath, false);
        CWideString directory = info.GetDirectory();
        QzPath::AddBackslash(directory);
        const int32_t location = info.GetLocation();
        if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
            return new CDirectoryCnd(directory, info.GetSerial(), location);
        if (location == qzdbvlNetworkDrive)
            return new CDirectoryCnd(directory, info.GetDrive(), location);
        throw CFBLExtensionException(CWideString(u"QZDBCreateDirCondition"), CWideString(u"unexpected Locationtype!"),
                                     QZDB_E_INVALIDARG);
    });
}

int32_t QZDBCreateDirConditionByVolume(IQZDBCondition** out, const char16_t* directory, uint32_t serial,
                                       const char16_t* drive, int32_t location)
{
    if (IsEmptyText(directory))
    {
        if (out != nullptr)
            *out = nullptr;
        return QZDB_E_INVALIDARG;
    }
    return CreateWithoutConnection(out, [&]() -> CBaseCondition* {
        if (location == qzdbvlNetworkDrive)
            return new CDirectoryCnd(CWideString(directory), CWideString(drive), location);
        return new CDirectoryCnd(CWideString(directory), serial, location);
    });
}

int32_t QZDBCreateDirConditionByVolumeID(IQZDBCondition** out, const char16_t* directory, int32_t volumeId)
{
    if (IsEmptyText(directory))
    {
        if (out != nullptr)
            *out = nullptr;
        return QZDB_E_INVALIDARG;
    }
    return CreateWithoutConnection(out, [&] { return new CDirectoryCnd(CWideString(directory), volumeId); });
}

int32_t QZDBCreateFileCondition(IQZDBCondition** out, const char16_t* filePath)
{
    if (IsEmptyText(filePath))
    {
        if (out != nullptr)
            *out = nullptr;
        return QZDB_E_INVALIDARG;
    }
    return CreateWithoutConnection(out, [&]() -> CBaseCondition* {
        const CDBFileInfo info(filePath);
        // The stored directory: on a mapped drive it starts with the folder
        // inside the share.
        QzPath path{CWideString(filePath)};
        if (!info.GetUNCPrefix().IsEmpty())
            path.SetPath(info.GetDrive() + info.GetDirectory() + path.GetNameExt());
        const int32_t location = info.GetLocation();
        if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
            return new CFileCnd(path.GetPath(), info.GetSerial(), location);
        if (location == qzdbvlNetworkDrive)
            return new CFileCnd(path.GetPath(), info.GetDrive(), location);
        throw CFBLExtensionException(CWideString(u"QZDBCreateFileCondition"),
                                     CWideString(u"unexpected Locationtype!"), QZDB_E_INVALIDARG);
    });
}

int32_t QZDBCreateFileConditionByVolume(IQZDBCondition** out, const char16_t* filePath, uint32_t serial,
                                        const char16_t* drive, int32_t location)
{
    if (IsEmptyText(filePath))
    {
        if (out != nullptr)
            *out = nullptr;
        return QZDB_E_INVALIDARG;
    }
    return CreateWithoutConnection(out, [&]() -> CBaseCondition* {
        if (location == qzdbvlNetworkDrive)
            return new CFileCnd(CWideString(filePath), CWideString(drive), location);
        return new CFileCnd(CWideString(filePath), serial, location);
    });
}

int32_t QZDBCreateLocationCondition(IQZDBCondition** out, int32_t directoryTypeMask, TLocationSet locations)
{
    return CreateWithoutConnection(out, [&] { return new CLocationCnd(directoryTypeMask, locations); });
}

int32_t QZDBCreateCategoryCondition(IQZDBCondition** out, int32_t categoryId, int32_t withSubcategories)
{
    return CreateWithoutConnection(out, [&] { return new CCategoryCnd(categoryId, withSubcategories); });
}

int32_t QZDBCreateMediatypeCondition(IQZDBCondition** out, int32_t mediatypeMask)
{
    return CreateWithoutConnection(out, [&] { return new CMediatypeCondition(mediatypeMask); });
}

int32_t QZDBCreateVisibilityCondition(IQZDBCondition** out, int32_t fileFlagsMask, int32_t allUsers)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CBaseCondition* condition = nullptr;
    int32_t result = QZDB_E_FAIL;
    {
        CGlobalMapRef global;
        if (global.map == nullptr)
            return QZDB_E_FAIL;
        result = RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) {
            condition = new CVisibilityCnd(&connection, fileFlagsMask, allUsers);
            return QZDB_OK;
        });
    }
    if (result < 0)
        return result;
    return HandOut(out, condition);
}

int32_t QZDBCreateFavouriteSongsCondition(IQZDBCondition** out, int32_t mode)
{
    return CreateWithoutConnection(out, [&] { return new CFavouriteSongsCondition(mode); });
}

int32_t QZDBCreateExtensionCondition(IQZDBCondition** out, const char16_t* extension)
{
    return CreateWithoutConnection(out, [&] { return new CExtensionCnd(CWideString(extension)); });
}

int32_t QZDBCombineConditions(IQZDBCondition** out, IQZDBCondition* left, IQZDBCondition* right, int32_t op)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    auto* leftExtension = dynamic_cast<CExtensionCnd*>(left);
    auto* rightExtension = dynamic_cast<CExtensionCnd*>(right);
    if (leftExtension != nullptr && rightExtension != nullptr)
    {
        // Both select by extension: one list, whatever the operator says.
        leftExtension->Append(*rightExtension);
        return HandOut(out, leftExtension);
    }
    return CreateWithoutConnection(out, [&] { return new CCombinedCondition(left, right, op); });
}

}  // namespace qzdba
