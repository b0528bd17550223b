#pragma once
// One row of a legacy read seen through typed getters. A getter reads its
// column from the row when the read selected it; otherwise, when the row's
// file id is known, a separate one-column query for that file (slow, and
// traced). Every getter answers a status and writes its out value only on
// success: 0x80000000 for NULL or no row, 0x8000000b for a column that can
// be reached neither way.
#include <cstdint>
#include <string>

#include "legacy/qzdba15/Interfaces.h"
#include "legacy/qzdba15/query/ColumnSet.h"
#include "legacy/qzdba15/text/Path.h"
#include "platform/Time.h"

namespace drusk::qzdba15 {

class CRead;
class CCategoryListForFile;

class CDataSet : public CRefCounted<IQZDBA>
{
public:
    explicit CDataSet(CRead* read);
    // The read moved on: only the separate query answers from now on.
    void Detach();
    bool IsAttached() const { return m_read != nullptr; }

    int32_t GetFileID(int32_t* out);
    int32_t GetFilename(std::string& out);
    int32_t GetDirectory(std::string& out);
    int32_t GetDrive(QzOSAL::QzPath& out);
    int32_t GetDrive(std::string& out);
    int32_t GetExtension(std::string& out);
    int32_t GetPath(QzOSAL::QzPath& out);
    int32_t GetFullPath(std::string& out);
    int32_t GetVolumeName(std::string& out);
    int32_t GetFilesystemName(std::string& out);
    int32_t GetVolumeSerial(int32_t* out);
    int32_t GetLocation(int32_t* out);
    int32_t GetDirectoryID(int32_t* out);
    int32_t GetNetworkRoot(QzOSAL::QzPath& out);
    int32_t GetNetworkRoot(std::string& out);
    int32_t GetVolumeID(int32_t* out);
    int32_t GetFilesize(int64_t* out);
    int32_t GetLastWriteTime(platform::FILETIME* out);
    int32_t GetJpxLastWrite(platform::FILETIME* out);
    int32_t GetCreationTime(platform::FILETIME* out);
    int32_t GetLastDBWriteTime(platform::SYSTEMTIME* out);
    int32_t GetDirectoryType(int32_t* out);
    int32_t GetDirectoryFlags(int32_t* out);
    int32_t GetUserSort(int32_t* out);
    int32_t GetFolderCreationTime(platform::FILETIME* out);
    int32_t GetFileFlags(int32_t* out);
    int32_t GetFACFlags(int32_t* out);
    int32_t GetMediatypeFlags(int32_t* out);
    int32_t GetArtist(std::string& out);
    int32_t GetAlbum(std::string& out);
    int32_t GetGenre(std::string& out);
    int32_t GetComment(std::string& out);
    int32_t GetTitle(std::string& out);
    int32_t GetTrackNr(int16_t* out);
    int32_t GetMediaCreationTime(platform::SYSTEMTIME* out);
    int32_t GetYear(int32_t* out);
    int32_t GetArtistID(int32_t* out);
    int32_t GetAlbumID(int32_t* out);
    int32_t GetGenreID(int32_t* out);
    int32_t GetSPInstr(std::string& out);
    int32_t GetSPInstrGroup(std::string& out);
    int32_t GetSPStyle(std::string& out);
    int32_t GetSPStyleGroup(std::string& out);
    int32_t GetSPInstrID(int32_t* out);
    int32_t GetSPInstrGroupID(int32_t* out);
    int32_t GetSPStyleID(int32_t* out);
    int32_t GetSPStyleGroupID(int32_t* out);
    int32_t GetUsageCounter(int32_t* out);
    int32_t GetUserRating(uint8_t* out);
    int32_t GetMetaDataSource(int32_t* out);
    int32_t GetStreamlen(int64_t* out);
    int32_t GetTempo(float* out);
    int32_t GetAutoLoudness(float* out);
    int32_t GetInMarker(int64_t* out);
    int32_t GetOutMarker(int64_t* out);
    int32_t GetStreamStart(int64_t* out);
    int32_t GetStreamEnd(int64_t* out);
    int32_t GetBitrate(float* out);
    int32_t GetBitrateType(int32_t* out);
    int32_t GetResolution(int32_t* horizontal, int32_t* vertical);
    int32_t GetAspectRatio(float* out);
    int32_t GetBackupTime(platform::FILETIME* out);
    // 1 when C_RefUserID is the calling user's id, else 0; a NULL
    // C_RefUserID answers 0x80000000, so the caller takes no owner.
    int32_t IsOwnedByCurrentUser(int32_t* out);
    int32_t GetUser(std::string& out);
    int32_t GetCatAssignCount(int16_t* out);
    int32_t GetCategories(CCategoryListForFile** out);
    int32_t GetCount(int32_t* out);
    int32_t GetLocAudioID(int64_t* out);
    int32_t GetLocAudioID2(int64_t* out, int32_t* scanLength, int64_t* version);
    int32_t GetDirectoryTypeRaw(int32_t* out);
    int32_t GetMediaCreationTimeRaw(int64_t* out);

    // The value of the column (or of the first selected column of the set).
    template <class T>
    int32_t GetValue(const CQZDBCol& columns, T& out);

private:
    // The drive's text; see GetDrive.
    int32_t DriveText(std::string& out, bool shareWithoutMapping);
    ~CDataSet() override;
    int32_t GetFileTime(int id, platform::FILETIME* out);
    int32_t GetLowWord(int id, int32_t* out);

    CRead* m_read = nullptr;  // one reference while attached
    FBL::Statement m_statement;
    bool m_fileIdAvailable = false;
    int32_t m_fileId = 0;
};

// The decimal-packed C_MediaCreationTm (yyyyMMddhhmmssmmmw) as a SYSTEMTIME.
platform::SYSTEMTIME UnpackMediaCreationTime(int64_t packed);

}  // namespace drusk::qzdba15
