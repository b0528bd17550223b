// The writer's setters, its reset and the statements that carry the
// recorded values into T_Files, T_StreamInfo, T_VisualInfo and T_BackupInfo.
#include "qzdba/query/WriteStatement.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "system/FileSystemItem.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

namespace {

constexpr int32_t kTextLimit = 250;
constexpr int32_t kCommentLimit = 1023;

// Cuts to at most `limit` UTF-16 units without splitting a surrogate pair.
CWideString CutAtCodePoint(const char16_t* text, int32_t limit)
{
    CWideString value(text);
    if (value.GetLength() <= limit)
        return value;
    int32_t length = limit;
    const char16_t last = value.GetAt(length - 1);
    if (last >= 0xD800 && last <= 0xDBFF)
        --length;
    return value.Left(length);
}

CWideString TextOrEmpty(const char16_t* text)
{
    return text != nullptr ? CWideString(text) : CWideString();
}

void AppendInt(CWideString& sql, int64_t value)
{
    sql += Decimal(value);
}

[[noreturn]] void FailMarkers(const char16_t* message)
{
    throw CFBLExtensionException(CWideString(u"CWrite::Execute_intern"), CWideString(message),
                                 QZDB_E_INVALID_STREAM_MARKERS);
}

}  // namespace

// ---- packing and value writers

bool PackMediaTime(const platform::SYSTEMTIME& t, int64_t& packed)
{
    if (t.wYear > 9999 || t.wMonth == 0 || t.wMonth > 12 || t.wDay == 0 || t.wDay > 31 || t.wHour > 23 ||
        t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999 || t.wDayOfWeek > 6)
        return false;
    packed = t.wYear * 100000000000000LL + t.wMonth * 1000000000000LL + t.wDay * 10000000000LL +
             t.wHour * 100000000LL + t.wMinute * 1000000LL + t.wSecond * 10000LL + t.wMilliseconds * 10LL +
             t.wDayOfWeek;
    return true;
}

void WriteSQLListSeparator(CWideString& sql, bool& first)
{
    if (!first)
        sql += u",";
    first = false;
}

void WriteNullableInt(CWideString& sql, const CNullable<int32_t>& value)
{
    if (value.IsNull())
        sql += u"null";
    else
        AppendInt(sql, value.m_value);
}

void WriteNullableInt64(CWideString& sql, const CNullable<int64_t>& value)
{
    if (value.IsNull())
        sql += u"null";
    else
        AppendInt(sql, value.m_value);
}

void WriteSQLFloat(CWideString& sql, float value)
{
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value);
    sql += CWideString(buffer, static_cast<int>(r.ptr - buffer));
}

void WriteNullableFloat(CWideString& sql, const CNullable<float>& value)
{
    if (value.IsNull())
        sql += u"null";
    else
        WriteSQLFloat(sql, value.m_value);
}

// ---- life cycle

CWrite::CWrite(CDBAccess* connection) : m_connection(connection)
{
    if (m_connection != nullptr)
        m_connection->AddRef();
}

CWrite::~CWrite()
{
    ReleaseFBLPtrs(m_transaction, m_statement, u"CWrite", m_connection, true);
    if (m_connection != nullptr)
        m_connection->Release();
}

void CWrite::ResetFields()
{
    m_lastFileId = m_fileId;
    m_visualPending = m_visualExists = m_streamPending = m_streamExists = 0;
    m_facSet = m_facClear = m_facReplace = 0;
    m_fileId.SetNull();
    for (CNullableString* s : {&m_path, &m_drive, &m_directory, &m_filename, &m_hardLinkBase, &m_volumeName,
                               &m_fileSystemName, &m_title, &m_genre, &m_artist, &m_album, &m_comment,
                               &m_instrument, &m_instrumentGroup, &m_style, &m_styleGroup, &m_backupOfPath,
                               &m_userName, &m_sourceDescription})
        s->SetNull();
    for (CNullable<int64_t>* v : {&m_lastWriteTime, &m_creationTime, &m_jpxLastWrite, &m_filesize,
                                  &m_mediaCreationTime, &m_streamLength, &m_inMarker, &m_outMarker, &m_streamStart,
                                  &m_streamEnd, &m_backupTime, &m_locAudioId, &m_locAudioId2, &m_audioId2Version,
                                  &m_globalAudioId})
        v->SetNull();
    for (CNullable<int32_t>* v :
         {&m_fileFlagsSet, &m_fileFlagsClear, &m_dirFlagsSet, &m_dirFlagsClear, &m_directoryType, &m_userSort,
          &m_location, &m_usageCount, &m_userRating, &m_metaDataSource, &m_hRes, &m_vRes, &m_bitrateType,
          &m_streamFlagsSet, &m_streamFlagsClear, &m_userId, &m_audioId2ScanLength, &m_sourceType})
        v->SetNull();
    for (CNullable<float>* v : {&m_aspectRatio, &m_tempo, &m_autoLoudness, &m_bitrate})
        v->SetNull();
    m_volumeSerial.SetNull();
    m_trackNr.SetNull();
    m_mediaCreationTimeClear = m_userRatingTouched = m_tempoClear = 0;
    m_locAudioIdClear = m_locAudioId2Clear = m_globalAudioIdClear = 0;
    m_backupOfDirectoryId = m_backupFlag = 0;
    m_backupOfTime = 0;
}

int32_t CWrite::Reset()
{
    ResetFields();
    m_lastFileId.SetNull();
    return QZDB_OK;
}

int32_t CWrite::GetFileID(int32_t* fileId)
{
    if (m_lastFileId.IsNull() || fileId == nullptr)
        return QZDB_E_FAIL;
    *fileId = m_lastFileId.m_value;
    return QZDB_OK;
}

// ---- setters

int32_t CWrite::SetFileID(int32_t fileId)
{
    m_fileId.Set(fileId);
    return QZDB_OK;
}

int32_t CWrite::SetPath(const char16_t* path)
{
    m_path.Set(TextOrEmpty(path));
    return QZDB_OK;
}

int32_t CWrite::SetFilename(const char16_t* name)
{
    m_filename.Set(TextOrEmpty(name));
    return QZDB_OK;
}

int32_t CWrite::SetDirectory(const char16_t* directory)
{
    m_directory.Set(TextOrEmpty(directory));
    return QZDB_OK;
}

int32_t CWrite::SetDrive(const char16_t* drive)
{
    m_drive.Set(TextOrEmpty(drive));
    return QZDB_OK;
}

int32_t CWrite::SetVolumeSerial(uint32_t serial)
{
    m_volumeSerial.Set(serial);
    return QZDB_OK;
}

int32_t CWrite::SetLocation(int32_t location)
{
    if (location < qzdbvlLocalFixedHD || location > qzdbvlNetworkDrive)
    {
        // Left at 0 so that a later execute fails unless a valid one follows.
        m_location.Set(0);
        return QZDB_E_INVALIDARG;
    }
    m_location.Set(location);
    return QZDB_OK;
}

int32_t CWrite::SetDirectoryType(int32_t type)
{
    m_directoryType.Set(type);
    return QZDB_OK;
}

int32_t CWrite::SetVolumeName(const char16_t* name)
{
    m_volumeName.Set(TextOrEmpty(name));
    return QZDB_OK;
}

int32_t CWrite::SetFileSystemName(const char16_t* name)
{
    m_fileSystemName.Set(TextOrEmpty(name));
    return QZDB_OK;
}

int32_t CWrite::SetDirFlags(int32_t mask)
{
    m_dirFlagsSet.Set(mask);
    return QZDB_OK;
}

int32_t CWrite::ClearDirFlags(int32_t mask)
{
    m_dirFlagsClear.Set(mask);
    return QZDB_OK;
}

int32_t CWrite::SetHardLinkBase(const char16_t* basePath)
{
    m_hardLinkBase.Set(TextOrEmpty(basePath));
    return QZDB_OK;
}

int32_t CWrite::SetFilesize(int64_t size)
{
    m_filesize.Set(size);
    m_facSet |= facFileSize;
    return QZDB_OK;
}

int32_t CWrite::SetLastWriteTime(const platform::FILETIME* time)
{
    if (time != nullptr)
        m_lastWriteTime.Set(static_cast<int64_t>(platform::ToUInt64(*time)));
    return QZDB_OK;
}

int32_t CWrite::SetCreationTime(const platform::FILETIME* time)
{
    if (time != nullptr)
    {
        m_creationTime.Set(static_cast<int64_t>(platform::ToUInt64(*time)));
        m_facSet |= facCreationTime;
    }
    return QZDB_OK;
}

int32_t CWrite::SetJpxLastWrite(const platform::FILETIME* time)
{
    if (time != nullptr)
    {
        m_jpxLastWrite.Set(static_cast<int64_t>(platform::ToUInt64(*time)));
        m_visualPending = 1;
    }
    return QZDB_OK;
}

int32_t CWrite::SetUserSort(int32_t sort)
{
    m_userSort.Set(sort);
    return QZDB_OK;
}

int32_t CWrite::SetLimitedText(CNullableString& field, const char16_t* text, int32_t limit, int32_t fac)
{
    if (text == nullptr)
        return QZDB_E_FAIL;
    field.Set(CutAtCodePoint(text, limit));
    m_facSet |= fac;
    return QZDB_OK;
}

int32_t CWrite::SetArtist(const char16_t* text)
{
    return SetLimitedText(m_artist, text, kTextLimit, facArtist);
}

int32_t CWrite::SetAlbum(const char16_t* text)
{
    return SetLimitedText(m_album, text, kTextLimit, facAlbum);
}

int32_t CWrite::SetGenre(const char16_t* text)
{
    return SetLimitedText(m_genre, text, kTextLimit, facGenre);
}

int32_t CWrite::SetTitle(const char16_t* text)
{
    return SetLimitedText(m_title, text, kTextLimit, facTitle);
}

int32_t CWrite::SetComment(const char16_t* text)
{
    if (text == nullptr)
    {
        m_comment.SetNull();
        m_facSet &= ~facComment;
        return QZDB_E_FAIL;
    }
    return SetLimitedText(m_comment, text, kCommentLimit, facComment);
}

int32_t CWrite::SetTrackNr(uint16_t track)
{
    m_trackNr.Set(track);
    m_facSet |= facTrackNr;
    return QZDB_OK;
}

int32_t CWrite::AddUsageCount(int32_t count)
{
    m_usageCount.Set(count);
    return QZDB_OK;
}

int32_t CWrite::SetMediaCreationTime(const platform::SYSTEMTIME* time)
{
    if (time == nullptr)
    {
        m_mediaCreationTimeClear = 1;
        return QZDB_OK;
    }
    int64_t packed = 0;
    if (!PackMediaTime(*time, packed))
        return QZDB_E_INVALIDARG;
    m_mediaCreationTime.Set(packed);
    m_mediaCreationTimeClear = 0;
    m_facSet |= facMediaCreationTime;
    return QZDB_OK;
}

int32_t CWrite::SetUserRating(const unsigned char* rating)
{
    m_userRatingTouched = 1;
    if (rating != nullptr)
        m_userRating.Set(*rating);
    return QZDB_OK;
}

int32_t CWrite::SetMetaDataSource(int32_t source)
{
    m_metaDataSource.Set(source);
    return QZDB_OK;
}

int32_t CWrite::SetStreamlen(int64_t length)
{
    m_streamLength.Set(length);
    m_facSet |= facStreamLength;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::RefuseNaN(float value, const char16_t* logLine)
{
    if (std::isfinite(value))
        return QZDB_OK;
    CDBAccess::Log(3, CWideString(logLine) + u"\n");
    return QZDB_E_INVALIDARG;
}

int32_t CWrite::SetTempo(const float* tempo)
{
    if (tempo == nullptr)
    {
        m_tempo.SetNull();
        m_tempoClear = 1;
    }
    else
    {
        if (RefuseNaN(*tempo, u"CWrite::SetTempo NaN") != QZDB_OK)
            return QZDB_E_INVALIDARG;
        m_tempo.Set(*tempo);
        m_tempoClear = 0;
    }
    m_facSet |= facTempo;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetAutoLoudness(float loudness)
{
    if (RefuseNaN(loudness, u"CWrite::SetAutoLoudness NaN") != QZDB_OK)
        return QZDB_E_INVALIDARG;
    m_autoLoudness.Set(loudness);
    m_facSet |= facAutoLoudness;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetStreamStart(int64_t start)
{
    m_streamStart.Set(start);
    m_facSet |= facStreamStart;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetStreamEnd(int64_t end)
{
    m_streamEnd.Set(end);
    m_facSet |= facStreamEnd;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetInMarker(int64_t marker)
{
    m_inMarker.Set(marker);
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetOutMarker(int64_t marker)
{
    m_outMarker.Set(marker);
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetBitrate(float bitrate)
{
    if (RefuseNaN(bitrate, u"CWrite::SetBitrate NaN") != QZDB_OK)
        return QZDB_E_INVALIDARG;
    m_bitrate.Set(bitrate);
    m_facSet |= facBitrate;
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetBitrateType(int32_t type)
{
    m_bitrateType.Set(type);
    m_facSet |= facBitrateType;
    m_streamPending = 1;
    return QZDB_OK;
}

namespace {
void Accumulate(CNullable<int32_t>& field, int32_t mask)
{
    field.Set(field.IsNull() ? mask : (field.m_value | mask));
}
}  // namespace

int32_t CWrite::SetStreamFlags(int32_t mask)
{
    Accumulate(m_streamFlagsSet, mask);
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::ClearStreamFlags(int32_t mask)
{
    Accumulate(m_streamFlagsClear, mask);
    m_streamPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetSPInstr(const char16_t* instrument, const char16_t* group)
{
    if (instrument == nullptr)
        return QZDB_E_FAIL;
    m_facSet |= facInstrument;
    m_instrument.Set(CWideString(instrument));
    if (group != nullptr)
        m_instrumentGroup.Set(CWideString(group));
    else
        m_instrumentGroup.SetNull();
    return QZDB_OK;
}

int32_t CWrite::SetSPStyle(const char16_t* style, const char16_t* group)
{
    if (style == nullptr)
        return QZDB_E_FAIL;
    m_facSet |= facStyle;
    m_style.Set(CWideString(style));
    if (group != nullptr)
        m_styleGroup.Set(CWideString(group));
    else
        m_styleGroup.SetNull();
    return QZDB_OK;
}

int32_t CWrite::SetResolution(int32_t horizontal, int32_t vertical)
{
    m_hRes.Set(horizontal);
    m_vRes.Set(vertical);
    m_facSet |= facResolution;
    m_visualPending = 1;
    return QZDB_OK;
}

int32_t CWrite::SetAspectRatio(float ratio)
{
    if (RefuseNaN(ratio, u"CWrite::SetAspectRatio NaN") != QZDB_OK)
        return QZDB_E_INVALIDARG;
    m_aspectRatio.Set(ratio);
    m_facSet |= facAspectRatio;
    m_visualPending = 1;
    return QZDB_OK;
}

int32_t CWrite::ClearFileFlags(int32_t mask)
{
    Accumulate(m_fileFlagsClear, mask);
    return QZDB_OK;
}

int32_t CWrite::SetFileFlags(int32_t mask)
{
    Accumulate(m_fileFlagsSet, mask);
    return QZDB_OK;
}

int32_t CWrite::SetFACFlags(int32_t mask)
{
    m_facSet |= mask;
    return QZDB_OK;
}

int32_t CWrite::ClearFACFlags(int32_t mask)
{
    m_facClear |= mask;
    return QZDB_OK;
}

int32_t CWrite::SetBackupTime(const platform::FILETIME* time)
{
    m_backupTime.Set(static_cast<int64_t>(platform::ToUInt64(time != nullptr ? *time : CurrentFileTime())));
    return QZDB_OK;
}

int32_t CWrite::SetUserID(int32_t userId)
{
    m_userId.Set(userId);
    return QZDB_OK;
}

int32_t CWrite::SetUser(const char16_t* userName)
{
    if (userName != nullptr)
    {
        m_userName.Set(CWideString(userName));
        m_userId.SetNull();
    }
    else
    {
        m_userName.SetNull();
        m_userId.Set(0);
    }
    return QZDB_OK;
}

int32_t CWrite::SetLocAudioID(const int64_t* id)
{
    if (id != nullptr)
    {
        m_locAudioId.Set(*id);
        m_facSet |= facLocAudioID;
    }
    else
    {
        m_facClear |= facLocAudioID;
        m_locAudioIdClear = 1;
    }
    return QZDB_OK;
}

int32_t CWrite::SetLocAudioID2(const int64_t* id, int32_t scanLength, int64_t version)
{
    m_streamPending = 1;
    if (id != nullptr)
    {
        m_locAudioId2.Set(*id);
        m_audioId2ScanLength.Set(scanLength);
        m_audioId2Version.Set(version);
        m_facSet |= facLocAudioID2;
    }
    else
    {
        m_facClear |= facLocAudioID2;
        m_locAudioId2Clear = 1;
    }
    return QZDB_OK;
}

int32_t CWrite::SetGlobalAudioID(const int64_t* id)
{
    m_streamPending = 1;
    if (id != nullptr)
        m_globalAudioId.Set(*id);
    else
        m_globalAudioIdClear = 1;
    return QZDB_OK;
}

int32_t CWrite::SetSource(int32_t type, const char16_t* description)
{
    m_sourceType.Set(type);
    m_sourceDescription.Set(TextOrEmpty(description));
    return QZDB_OK;
}

// ---- statements

void CWrite::WriteFlagItem(CWideString& sql, const char16_t* column, const CNullable<int32_t>& set,
                           const CNullable<int32_t>& clear) const
{
    const CWideString c(column);
    if (!clear.IsNull() && set.IsNull())
    {
        sql += c + u"=bin_and(" + c + u",";
        AppendInt(sql, ~clear.m_value);
        sql += u")";
    }
    else if (!clear.IsNull())
    {
        sql += c + u"=bin_and(bin_or(" + c + u",";
        AppendInt(sql, set.m_value);
        sql += u"),";
        AppendInt(sql, ~clear.m_value);
        sql += u")";
    }
    else
    {
        sql += c + u"=bin_or(" + c + u",";
        AppendInt(sql, set.m_value);
        sql += u")";
    }
}

void CWrite::WriteFacMerge(CWideString& sql, bool& first) const
{
    if (m_facSet != 0 && m_facClear != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_FACFlags=bin_and( bin_or(C_FACFlags,";
        AppendInt(sql, m_facSet);
        sql += u"), ";
        AppendInt(sql, ~m_facClear);
        sql += u")";
    }
    else if (m_facSet != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_FACFlags=bin_or(C_FACFlags,";
        AppendInt(sql, m_facSet);
        sql += u")";
    }
    else if (m_facClear != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_FACFlags=bin_and(C_FACFlags,";
        AppendInt(sql, ~m_facClear);
        sql += u")";
    }
}

// Items 3, 4, 6 and 8 to 14: the ones that an update of many files writes too.
void CWrite::WriteSharedFileItems(CWideString& sql, bool& first, bool allMatching)
{
    if (!allMatching)
    {
        if (!m_lastWriteTime.IsNull())
        {
            WriteSQLListSeparator(sql, first);
            sql += u"C_LastWriteTime=";
            AppendInt(sql, m_lastWriteTime.m_value);
        }
        if (!m_creationTime.IsNull())
        {
            WriteSQLListSeparator(sql, first);
            sql += u"C_CreationTime=";
            AppendInt(sql, m_creationTime.m_value);
        }
    }
    if (!m_usageCount.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_UsageCounter=C_UsageCounter+";
        AppendInt(sql, m_usageCount.m_value);
    }
    if (!m_userRating.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_UserRating=";
        AppendInt(sql, m_userRating.m_value);
    }
    else if (m_userRatingTouched != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_UserRating=null";
    }
    if (!allMatching && !m_filesize.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_Filesize=";
        AppendInt(sql, m_filesize.m_value);
    }
    if (!m_fileFlagsSet.IsNull() || !m_fileFlagsClear.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        WriteFlagItem(sql, u"C_FileFlags", m_fileFlagsSet, m_fileFlagsClear);
    }
    if (!allMatching && !m_title.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_Title=";
        WriteSQLString(sql, m_title.m_value);
    }
    struct Lookup
    {
        const CNullableString& value;
        const char16_t* prefix;
    };
    for (const Lookup& l : {Lookup{m_genre, u"C_RefGenreID=(SELECT RESULT FROM SP_GET_GENREID("},
                            Lookup{m_artist, u"C_RefArtistID=(SELECT RESULT FROM SP_GET_ARTISTID("},
                            Lookup{m_album, u"C_RefAlbumID=(SELECT RESULT FROM SP_GET_ALBUMID("}})
    {
        if (l.value.IsNull())
            continue;
        WriteSQLListSeparator(sql, first);
        sql += l.prefix;
        WriteSQLString(sql, l.value.m_value);
        sql += u"))";
    }
    if (!m_instrument.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_RefSPInstrID=(SELECT LocInstrID FROM SP_GET_SPINSTRID(";
        WriteSQLString(sql, m_instrument.m_value);
        sql += u",";
        WriteSQLStringOrNull(sql, m_instrumentGroup);
        sql += u"))";
    }
    if (!m_style.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_RefSPStyleID=(SELECT LocStyleID FROM SP_GET_SPSTYLEID(";
        WriteSQLString(sql, m_style.m_value);
        sql += u",";
        WriteSQLStringOrNull(sql, m_styleGroup);
        sql += u"))";
    }
    if (!m_mediaCreationTime.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_MediaCreationTm=";
        AppendInt(sql, m_mediaCreationTime.m_value);
    }
    else if (m_mediaCreationTimeClear != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_MediaCreationTm=null";
    }
    if (!m_comment.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_Comment=";
        WriteSQLString(sql, m_comment.m_value);
    }
}

CWideString CWrite::BuildFileColumnsSQL()
{
    CWideString sql(u"UPDATE T_Files SET ");
    bool first = true;
    WriteSharedFileItems(sql, first, false);
    if (!m_userSort.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_UserSort=";
        AppendInt(sql, m_userSort.m_value);
    }
    if (m_facReplace != 0)
    {
        m_facSet &= ~m_facClear;
        WriteSQLListSeparator(sql, first);
        sql += u"C_FACFlags='";
        AppendInt(sql, m_facSet);
        sql += u"'";
    }
    else
        WriteFacMerge(sql, first);
    if (!m_trackNr.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_TrackNr=";
        AppendInt(sql, m_trackNr.m_value);
    }
    if (!m_metaDataSource.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_MetaDataSource=";
        AppendInt(sql, m_metaDataSource.m_value);
    }
    else if (!m_title.IsNull() || !m_artist.IsNull() || !m_album.IsNull() || !m_comment.IsNull() ||
             !m_trackNr.IsNull() || !m_mediaCreationTime.IsNull() || !m_genre.IsNull() ||
             m_mediaCreationTimeClear != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_MetaDataSource=0";
    }
    if (!m_userId.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        if (m_userId.m_value != 0)
        {
            sql += u"C_RefUserID=";
            AppendInt(sql, m_connection->GetUserID_local(m_transaction.intf(), nullptr));
        }
        else
            sql += u"C_RefUserID=null";
    }
    else if (!m_userName.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_RefUserID=(SELECT result FROM SP_GET_USERID(";
        WriteSQLString(sql, m_userName.m_value);
        sql += u"))";
    }
    if (m_locAudioIdClear != 0)
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_LocAudioID=NULL";
    }
    else if (!m_locAudioId.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        sql += u"C_LocAudioID=";
        AppendInt(sql, m_locAudioId.m_value);
    }
    if (!m_sourceType.IsNull())
    {
        WriteSQLListSeparator(sql, first);
        if (m_sourceType.m_value != 0)
        {
            sql += u"C_RefSourceID=(SELECT result FROM SP_GET_SOURCEID(";
            AppendInt(sql, m_sourceType.m_value);
            sql += u",";
            WriteSQLStringOrNull(sql, m_sourceDescription);
            sql += u"))";
        }
        else
            sql += u"C_RefSourceID=null";
    }
    if (first)
        return CWideString();
    sql += u" WHERE C_FileID=";
    WriteNullableInt(sql, m_fileId);
    return sql;
}

CWideString CWrite::BuildMatchingFilesSQL(const CWideString& where)
{
    if (!m_lastWriteTime.IsNull() || !m_creationTime.IsNull() || !m_filesize.IsNull() || !m_title.IsNull() ||
        !m_userSort.IsNull() || !m_trackNr.IsNull())
        throw CFBLExtensionException(CWideString(u"CWrite::ExecuteToAllMatchingFiles"),
                                     CWideString(u"file individual column!"), QZDB_E_INVALIDARG);
    CWideString sql(u"UPDATE T_Files SET ");
    bool first = true;
    WriteSharedFileItems(sql, first, true);
    if (first)
        throw CFBLExtensionException(CWideString(u"CWrite::ExecuteToAllMatchingFiles"),
                                     CWideString(u"nothing to set!"), QZDB_E_INVALIDARG);
    WriteFacMerge(sql, first);
    sql += u" WHERE ";
    sql += where;
    return sql;
}

void CWrite::ValidateStreamValues() const
{
    if (m_streamPending == 0)
        return;
    const int64_t limit = m_streamLength.IsNull() ? std::numeric_limits<int64_t>::max() : m_streamLength.m_value;
    int64_t current = 0;
    if (!m_streamStart.IsNull())
    {
        if (m_streamStart.m_value < 0)
            FailMarkers(u"invalid streamstart");
        current = m_streamStart.m_value;
    }
    if (!m_inMarker.IsNull())
    {
        if (m_inMarker.m_value < current)
            FailMarkers(u"invalid in marker");
        current = m_inMarker.m_value;
    }
    if (!m_outMarker.IsNull())
    {
        if (m_outMarker.m_value < current)
            FailMarkers(u"invalid out marker");
        if (m_outMarker.m_value == 0)
            FailMarkers(u"out marker is 0");
        current = m_outMarker.m_value;
    }
    if (!m_streamEnd.IsNull())
    {
        if (m_streamEnd.m_value < current)
            FailMarkers(u"invalid streamend marker");
        current = m_streamEnd.m_value;
    }
    if (current > limit)
        FailMarkers(u"invalid streamend marker");
    if (!m_locAudioId2.IsNull() && (m_audioId2ScanLength.IsNull() || m_audioId2Version.IsNull()))
        FailMarkers(u"LocAudioID2 without scanlen or version ID");
}

CWideString CWrite::BuildVisualSQL() const
{
    CWideString columns;
    CWideString values;
    CWideString assignments;
    auto add = [&](const char16_t* column, bool set, const std::function<void(CWideString&)>& write) {
        if (!set)
            return;
        columns += u",";
        columns += column;
        values += u",";
        write(values);
        if (!assignments.IsEmpty())
            assignments += u",";
        assignments += column;
        assignments += u"=";
        write(assignments);
    };
    add(u"C_HRes", !m_hRes.IsNull(), [&](CWideString& s) { AppendInt(s, m_hRes.m_value); });
    add(u"C_VRes", !m_vRes.IsNull(), [&](CWideString& s) { AppendInt(s, m_vRes.m_value); });
    add(u"C_AspectRatio", !m_aspectRatio.IsNull(), [&](CWideString& s) { WriteSQLFloat(s, m_aspectRatio.m_value); });
    add(u"C_JpxLastWrite", !m_jpxLastWrite.IsNull(), [&](CWideString& s) { AppendInt(s, m_jpxLastWrite.m_value); });
    if (m_visualExists != 0)
    {
        if (assignments.IsEmpty())
            return CWideString();
        return CWideString(u"UPDATE T_VisualInfo SET ") + assignments + u" WHERE C_RefFileID=" +
               Decimal(m_fileId.m_value);
    }
    return CWideString(u"INSERT INTO T_VisualInfo(C_RefFileID") + columns + u") VALUES (" + Decimal(m_fileId.m_value) +
           values + u");";
}

CWideString CWrite::BuildStreamSQL() const
{
    CWideString columns;
    CWideString values;
    CWideString assignments;
    auto assign = [&](const CWideString& text) {
        if (!assignments.IsEmpty())
            assignments += u",";
        assignments += text;
    };
    auto add = [&](const char16_t* column, bool set, const CWideString& value) {
        if (!set)
            return;
        columns += u",";
        columns += column;
        values += u",";
        values += value;
        assign(CWideString(column) + u"=" + value);
    };
    auto i64 = [](const CNullable<int64_t>& v) { return v.IsNull() ? CWideString() : Decimal(v.m_value); };
    auto flt = [](const CNullable<float>& v) {
        CWideString s;
        if (!v.IsNull())
            WriteSQLFloat(s, v.m_value);
        return s;
    };
    add(u"C_Streamlen", !m_streamLength.IsNull(), i64(m_streamLength));
    add(u"C_Bitrate", !m_bitrate.IsNull(), flt(m_bitrate));
    add(u"C_BitrateType", !m_bitrateType.IsNull(),
        m_bitrateType.IsNull() ? CWideString() : Decimal(m_bitrateType.m_value));
    add(u"C_StreamStart", !m_streamStart.IsNull(), i64(m_streamStart));
    add(u"C_StreamEnd", !m_streamEnd.IsNull(), i64(m_streamEnd));
    if (m_tempoClear != 0)
    {
        // An insert leaves the column null anyway.
        assign(CWideString(u"C_Tempo=NULL"));
    }
    else
        add(u"C_Tempo", !m_tempo.IsNull(), flt(m_tempo));
    add(u"C_AutoLoudness", !m_autoLoudness.IsNull(), flt(m_autoLoudness));
    add(u"C_InMarker", !m_inMarker.IsNull(), i64(m_inMarker));
    add(u"C_OutMarker", !m_outMarker.IsNull(), i64(m_outMarker));
    if (!m_streamFlagsSet.IsNull() || !m_streamFlagsClear.IsNull())
    {
        CWideString item;
        WriteFlagItem(item, u"C_StreamFlags", m_streamFlagsSet, m_streamFlagsClear);
        assign(item);
        // A new row has no flags of its own yet: the bits to set are the value.
        if (!m_streamFlagsSet.IsNull())
        {
            columns += u",C_StreamFlags";
            const int32_t clear = m_streamFlagsClear.IsNull() ? 0 : m_streamFlagsClear.m_value;
            values += u",";
            values += Decimal(m_streamFlagsSet.m_value & ~clear);
        }
    }
    if (!m_locAudioId2.IsNull())
    {
        const CWideString scan = m_audioId2ScanLength.IsNull() ? CWideString(u"null")
                                                               : Decimal(m_audioId2ScanLength.m_value);
        const CWideString version = i64(m_audioId2Version).IsEmpty() ? CWideString(u"null") : i64(m_audioId2Version);
        columns += u",C_LocAudioID2,C_AudioID2ScanLen,C_AudioID2Version";
        values += u"," + i64(m_locAudioId2) + u"," + scan + u"," + version;
        assign(u"C_LocAudioID2=" + i64(m_locAudioId2) + u",C_AudioID2ScanLen=" + scan + u",C_AudioID2Version=" +
               version);
    }
    else if (m_locAudioId2Clear != 0)
        assign(CWideString(u"C_LocAudioID2=NULL, C_AudioID2ScanLen=NULL, C_AudioID2Version=NULL"));
    if (!m_globalAudioId.IsNull())
    {
        columns += u",C_GlobalAudioID";
        values += u"," + i64(m_globalAudioId);
        assign(u"C_GlobalAudioID=" + i64(m_globalAudioId));
    }
    else if (m_globalAudioIdClear != 0)
        assign(CWideString(u"C_GlobalAudioID=NULL"));

    if (m_streamExists != 0)
    {
        if (assignments.IsEmpty())
            return CWideString();
        return CWideString(u"UPDATE T_StreamInfo SET ") + assignments + u" WHERE C_RefFileID=" +
               Decimal(m_fileId.m_value);
    }
    if (columns.IsEmpty())
        return CWideString(u"INSERT INTO T_StreamInfo (C_RefFileID) VALUES (") + Decimal(m_fileId.m_value) + u")";
    return CWideString(u"INSERT INTO T_StreamInfo(C_RefFileID") + columns + u") VALUES (" +
           Decimal(m_fileId.m_value) + values + u");";
}

void CWrite::Run(const CWideString& sql)
{
    m_statement->Execute(sql);
}

void CWrite::RunWithoutResult(const CWideString& sql)
{
    m_statement->ExecuteImmediate(sql);
}

bool CWrite::RunForRow(const CWideString& sql, int columns)
{
    return m_statement->ExecuteImmediateRow(sql, columns);
}

void CWrite::CheckBackupInformation()
{
    if (m_fileId.IsNull())
        return;
    if (!m_backupOfPath.IsNull())
    {
        const QzOSAL::QzPath original(m_backupOfPath.m_value);
        CWideString name;
        WriteSQLString(name, original.GetNameExt());
        QzOSAL::QzFileSystemItem item(original);
        CWideString sql(u"execute procedure SP_SET_BACKUP_OF(");
        sql += Decimal(m_fileId.m_value) + u"," + name + u"," + Decimal(m_backupOfDirectoryId) + u",";
        if (item.Exists())
            sql += Decimal(static_cast<int64_t>(item.GetLastWriteTime()));
        else
            sql += u"null";
        sql += u"," + Decimal(m_backupOfTime) + u")";
        CDBAccess::Log(3, u"CWrite::CheckBackupInformation" + sql + u"\n");
        RunWithoutResult(sql);
        m_backupOfPath.SetNull();
        if (m_streamPending != 0 || m_visualPending != 0)
        {
            m_streamExists = m_visualExists = 0;
            if (RunForRow(u"SELECT T_StreamInfo.C_RefFileID,T_VisualInfo.C_RefFileID FROM T_Files LEFT JOIN "
                          u"T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID LEFT JOIN T_VisualInfo ON "
                          u"T_VisualInfo.C_RefFileID=C_FileID WHERE C_FileID=" +
                              Decimal(m_fileId.m_value),
                          2))
            {
                m_streamExists = m_statement->IsNull(1) ? 0 : 1;
                m_visualExists = m_statement->IsNull(2) ? 0 : 1;
            }
        }
    }
    if (!m_backupTime.IsNull())
    {
        const CWideString id = Decimal(m_fileId.m_value);
        const CWideString select = u"SELECT * FROM T_BackupInfo WHERE C_RefFileID=" + id + u";";
        CDBAccess::Log(3, u"CWrite::CheckBackupInformation" + select + u"\n");
        Run(select);
        const bool exists = m_statement->Fetch();
        if (exists)
            m_statement->Close();
        CWideString sql;
        if (exists)
            sql = u"UPDATE T_BackupInfo SET C_BackupTime=" + Decimal(m_backupTime.m_value) + u" WHERE C_RefFileID=" +
                  id + u";";
        else
            sql = u"INSERT INTO T_BackupInfo (C_RefFileID,C_BackupTime,C_FilenameID,C_DirectoryID) VALUES(" + id +
                  u"," + Decimal(m_backupTime.m_value) + u",(SELECT C_RefFilenameID FROM T_Files WHERE C_FileID=" +
                  id + u"),(SELECT C_RefDirectoryID FROM T_Files WHERE C_FileID=" + id + u"));";
        CDBAccess::Log(3, u"CWrite::CheckBackupInformation " + sql + u"\n");
        RunWithoutResult(sql);
        m_backupFlag = 0;
    }
}

void CWrite::WriteFileColumns()
{
    const CWideString sql = BuildFileColumnsSQL();
    if (sql.IsEmpty())
        return;
    CDBAccess::Log(3, u"CWrite :  " + sql + u"\n");
    RunWithoutResult(sql);
}

void CWrite::WriteInformation()
{
    if (m_visualPending != 0)
    {
        const CWideString sql = BuildVisualSQL();
        if (!sql.IsEmpty())
        {
            CDBAccess::Log(3, u"CWrite::WriteInformation  " + sql + u"\n");
            RunWithoutResult(sql);
        }
    }
    if (m_streamPending != 0)
    {
        ValidateStreamValues();
        const CWideString sql = BuildStreamSQL();
        if (!sql.IsEmpty())
        {
            CDBAccess::Log(3, u"CWrite::WriteInformation  " + sql + u"\n");
            RunWithoutResult(sql);
        }
    }
    if (!m_hardLinkBase.IsNull())
    {
        const QzOSAL::QzPath base(m_hardLinkBase.m_value);
        CWideString sql(u"EXECUTE PROCEDURE SP_LINK_HARD(");
        WriteSQLString(sql, base.GetDirectory());
        sql += u",";
        WriteSQLString(sql, base.GetNameExt());
        sql += u"," + Decimal(m_fileId.m_value) + u")";
        RunWithoutResult(sql);
    }
}

}  // namespace qzdba
