#pragma once
// Data sets: one fetched row of a read with typed getters by column id.
// A value the read selected comes from its current row; any other value,
// and every value of a row the read has moved past, comes from a
// single-column query by file id.
#include <atomic>
#include <cstdint>

#include "fbl/Statement.h"
#include "fbl/Values.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/Time.h"
#include "qzdba/Interfaces.h"
#include "qzdba/schema/ColumnIDs.h"

namespace qzdba {

class CDBAccess;

class IQZDBCategoryList;
class IQZDBFavouriteSongEntry;

// Row access: the row side of a data set and the source side of a read.
class CDataSet_Base
{
public:
    // Takes a reference of the source; reads the file id from it when the
    // source selected C_FileID.
    explicit CDataSet_Base(CDataSet_Base* source);
    virtual ~CDataSet_Base();
    CDataSet_Base(const CDataSet_Base&) = delete;
    CDataSet_Base& operator=(const CDataSet_Base&) = delete;

    // The source's statement, null without a source.
    virtual FBL::IStatement* GetStatement();
    // The source's connection, or the own one once detached.
    virtual CDBAccess* GetDBAccess();
    virtual bool IsColumnSelected(int id);
    // 1-based select-list position, 255 when not selected, -1 without source.
    virtual int GetColumnPosition(int id);
    virtual int32_t AddRef();
    virtual int32_t Release();

    // Lets go of the source (and first of the dependent row), keeping the
    // source's connection for later queries.
    void Detach();
    void SetFileID(int32_t id)
    {
        m_fileId = id;
        m_fileIdKnown = true;
    }
    bool HasFileID() const { return m_fileIdKnown; }
    int32_t FileID() const { return m_fileId; }
    CDataSet_Base* GetDependent() const { return m_dependent; }
    void SetDependent(CDataSet_Base* row) { m_dependent = row; }

    // The value of a column: 0; 0x80000000 for NULL (the output unchanged)
    // or no row; 0x8000000b without a file id or for an unknown column.
    int32_t GetValue(int id, int32_t& value);
    int32_t GetValue(int id, int64_t& value);
    int32_t GetValue(int id, int16_t& value);
    int32_t GetValue(int id, float& value);
    int32_t GetValue(int id, CWideString& value);
    int32_t GetValue(int id, platform::FILETIME& value);
    int32_t GetValue(int id, FBL::Timestamp& value);

protected:
    template <class T>
    int32_t GetValueT(int id, T& value);

    std::atomic<int32_t> m_refCount{0};

private:
    CDataSet_Base* m_dependent = nullptr;
    CDBAccess* m_ownConnection = nullptr;
    CDataSet_Base* m_source = nullptr;
    bool m_fileIdKnown = false;
    int32_t m_fileId = 0;
};

class IQZDBDataSet : public IQZDBABase
{
public:
    virtual int32_t GetFileID(int32_t* id) = 0;
    virtual int32_t GetFilename(CWideString& out) = 0;
    virtual int32_t GetDirectory(CWideString& out) = 0;
    virtual int32_t GetDrive(QzPath& out) = 0;
    virtual int32_t GetDrive(CWideString& out) = 0;
    virtual int32_t GetExtension(CWideString& out) = 0;
    virtual int32_t GetFullPath(QzPath& out) = 0;
    virtual int32_t GetFullPath(CWideString& out) = 0;
    virtual int32_t GetVolumeName(CWideString& out) = 0;
    virtual int32_t GetFileSystemName(CWideString& out) = 0;
    virtual int32_t GetVolumeSerial(int32_t* serial) = 0;
    virtual int32_t GetLocation(int32_t* location) = 0;
    virtual int32_t GetDirectoryID(int32_t* id) = 0;
    virtual int32_t GetNetworkRoot(QzPath& out) = 0;
    virtual int32_t GetNetworkRoot(CWideString& out) = 0;
    virtual int32_t GetVolumeID(int32_t* id) = 0;
    virtual int32_t GetFilesize(int64_t* size) = 0;
    virtual int32_t GetLastWriteTime(platform::FILETIME* time) = 0;
    virtual int32_t GetJpxLastWrite(platform::FILETIME* time) = 0;
    virtual int32_t GetCreationTime(platform::FILETIME* time) = 0;
    virtual int32_t GetLastDBWriteTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetLastUseTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetDBInsertTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetDirectoryType(int32_t* type) = 0;
    virtual int32_t GetDirectoryFlags(int32_t* flags) = 0;
    virtual int32_t GetUserSort(int32_t* sort) = 0;
    virtual int32_t GetFolderCreationTime(platform::FILETIME* time) = 0;
    virtual int32_t GetFileFlags(int32_t* flags) = 0;
    virtual int32_t GetFACFlags(int32_t* flags) = 0;
    virtual int32_t GetMediatypeFlags(int32_t* flags) = 0;
    virtual int32_t GetArtist(CWideString& out) = 0;
    virtual int32_t GetAlbum(CWideString& out) = 0;
    virtual int32_t GetGenre(CWideString& out) = 0;
    virtual int32_t GetComment(CWideString& out) = 0;
    virtual int32_t GetTitle(CWideString& out) = 0;
    virtual int32_t GetTrackNr(int16_t* track) = 0;
    virtual int32_t GetMediaCreationTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetYear(int32_t* year) = 0;
    virtual int32_t GetArtistID(int32_t* id) = 0;
    virtual int32_t GetAlbumID(int32_t* id) = 0;
    virtual int32_t GetGenreID(int32_t* id) = 0;
    virtual int32_t GetSPInstr(CWideString& out) = 0;
    virtual int32_t GetSPInstrGroup(CWideString& out) = 0;
    virtual int32_t GetSPStyle(CWideString& out) = 0;
    virtual int32_t GetSPStyleGroup(CWideString& out) = 0;
    virtual int32_t GetSPInstrID(int32_t* id) = 0;
    virtual int32_t GetSPInstrGroupID(int32_t* id) = 0;
    virtual int32_t GetSPStyleID(int32_t* id) = 0;
    virtual int32_t GetSPStyleGroupID(int32_t* id) = 0;
    virtual int32_t GetUsageCounter(int32_t* count) = 0;
    virtual int32_t GetUserRating(unsigned char* rating) = 0;
    virtual int32_t GetMetaDataSource(int32_t* source) = 0;
    virtual int32_t GetStreamlen(int64_t* length) = 0;
    virtual int32_t GetTempo(float* tempo) = 0;
    virtual int32_t GetAutoLoudness(float* loudness) = 0;
    virtual int32_t GetInMarker(int64_t* marker) = 0;
    virtual int32_t GetOutMarker(int64_t* marker) = 0;
    virtual int32_t GetStreamStart(int64_t* start) = 0;
    virtual int32_t GetStreamEnd(int64_t* end) = 0;
    virtual int32_t GetBitrate(float* bitrate) = 0;
    virtual int32_t GetBitrateType(int32_t* type) = 0;
    virtual int32_t GetStreamFlags(int32_t* flags) = 0;
    virtual int32_t GetResolution(int32_t* horizontal, int32_t* vertical) = 0;
    virtual int32_t GetAspectRatio(float* ratio) = 0;
    virtual int32_t GetBackupTime(platform::FILETIME* time) = 0;
    virtual int32_t IsOwnedByCurrentUser(int32_t* owned) = 0;
    virtual int32_t GetUser(CWideString& out) = 0;
    virtual int32_t GetCatAssignCount(int16_t* count) = 0;
    virtual int32_t GetCategories(IQZDBCategoryList** out) = 0;
    virtual int32_t GetColumn64(int32_t* value) = 0;
    virtual int32_t GetLocAudioID2(int64_t* id, int32_t* scanLength, int64_t* version) = 0;
    virtual int32_t GetGlobalAudioID(int64_t* id) = 0;
    virtual int32_t GetCoverArtID(int32_t* id, int32_t* fromAlbum) = 0;
    virtual int32_t GetSource(int32_t* type, CWideString* description) = 0;
    virtual int32_t GetFavouriteSongEntry(IQZDBFavouriteSongEntry** out) = 0;
    virtual int32_t GetPelkoOSEntry(IQZDBPelkoOSEntry** out) = 0;
    virtual int32_t GetPelkoOSEntry2(IQZDBPelkoOSEntry** out) = 0;
};

// The categories and the favourite entry of a row are objects of the
// media-library layer, which installs their makers; without one the getter
// answers 0x80000004.
using TCategoryListMaker = int32_t (*)(CDBAccess* connection, int32_t fileId, IQZDBCategoryList** out);
using TFavouriteEntryMaker = int32_t (*)(CDataSet_Base* row, int32_t favouriteId, IQZDBFavouriteSongEntry** out);
TCategoryListMaker SetCategoryListMaker(TCategoryListMaker maker);
TFavouriteEntryMaker SetFavouriteEntryMaker(TFavouriteEntryMaker maker);

class CDataSet : public IQZDBDataSet, public CDataSet_Base
{
public:
    explicit CDataSet(CDataSet_Base* source) : CDataSet_Base(source) {}

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    int32_t GetFileID(int32_t* id) override;
    int32_t GetFilename(CWideString& out) override;
    int32_t GetDirectory(CWideString& out) override;
    int32_t GetDrive(QzPath& out) override;
    int32_t GetDrive(CWideString& out) override;
    int32_t GetExtension(CWideString& out) override;
    int32_t GetFullPath(QzPath& out) override;
    int32_t GetFullPath(CWideString& out) override;
    int32_t GetVolumeName(CWideString& out) override;
    int32_t GetFileSystemName(CWideString& out) override;
    int32_t GetVolumeSerial(int32_t* serial) override;
    int32_t GetLocation(int32_t* location) override;
    int32_t GetDirectoryID(int32_t* id) override;
    int32_t GetNetworkRoot(QzPath& out) override;
    int32_t GetNetworkRoot(CWideString& out) override;
    int32_t GetVolumeID(int32_t* id) override;
    int32_t GetFilesize(int64_t* size) override;
    int32_t GetLastWriteTime(platform::FILETIME* time) override;
    int32_t GetJpxLastWrite(platform::FILETIME* time) override;
    int32_t GetCreationTime(platform::FILETIME* time) override;
    int32_t GetLastDBWriteTime(platform::SYSTEMTIME* time) override;
    int32_t GetLastUseTime(platform::SYSTEMTIME* time) override;
    int32_t GetDBInsertTime(platform::SYSTEMTIME* time) override;
    int32_t GetDirectoryType(int32_t* type) override;
    int32_t GetDirectoryFlags(int32_t* flags) override;
    int32_t GetUserSort(int32_t* sort) override;
    int32_t GetFolderCreationTime(platform::FILETIME* time) override;
    int32_t GetFileFlags(int32_t* flags) override;
    int32_t GetFACFlags(int32_t* flags) override;
    int32_t GetMediatypeFlags(int32_t* flags) override;
    int32_t GetArtist(CWideString& out) override;
    int32_t GetAlbum(CWideString& out) override;
    int32_t GetGenre(CWideString& out) override;
    int32_t GetComment(CWideString& out) override;
    int32_t GetTitle(CWideString& out) override;
    int32_t GetTrackNr(int16_t* track) override;
    int32_t GetMediaCreationTime(platform::SYSTEMTIME* time) override;
    int32_t GetYear(int32_t* year) override;
    int32_t GetArtistID(int32_t* id) override;
    int32_t GetAlbumID(int32_t* id) override;
    int32_t GetGenreID(int32_t* id) override;
    int32_t GetSPInstr(CWideString& out) override;
    int32_t GetSPInstrGroup(CWideString& out) override;
    int32_t GetSPStyle(CWideString& out) override;
    int32_t GetSPStyleGroup(CWideString& out) override;
    int32_t GetSPInstrID(int32_t* id) override;
    int32_t GetSPInstrGroupID(int32_t* id) override;
    int32_t GetSPStyleID(int32_t* id) override;
    int32_t GetSPStyleGroupID(int32_t* id) override;
    int32_t GetUsageCounter(int32_t* count) override;
    int32_t GetUserRating(unsigned char* rating) override;
    int32_t GetMetaDataSource(int32_t* source) override;
    int32_t GetStreamlen(int64_t* length) override;
    int32_t GetTempo(float* tempo) override;
    int32_t GetAutoLoudness(float* loudness) override;
    int32_t GetInMarker(int64_t* marker) override;
    int32_t GetOutMarker(int64_t* marker) override;
    int32_t GetStreamStart(int64_t* start) override;
    int32_t GetStreamEnd(int64_t* end) override;
    int32_t GetBitrate(float* bitrate) override;
    int32_t GetBitrateType(int32_t* type) override;
    int32_t GetStreamFlags(int32_t* flags) override;
    int32_t GetResolution(int32_t* horizontal, int32_t* vertical) override;
    int32_t GetAspectRatio(float* ratio) override;
    int32_t GetBackupTime(platform::FILETIME* time) override;
    int32_t IsOwnedByCurrentUser(int32_t* owned) override;
    int32_t GetUser(CWideString& out) override;
    int32_t GetCatAssignCount(int16_t* count) override;
    int32_t GetCategories(IQZDBCategoryList** out) override;
    int32_t GetColumn64(int32_t* value) override;
    int32_t GetLocAudioID2(int64_t* id, int32_t* scanLength, int64_t* version) override;
    int32_t GetGlobalAudioID(int64_t* id) override;
    int32_t GetCoverArtID(int32_t* id, int32_t* fromAlbum) override;
    int32_t GetSource(int32_t* type, CWideString* description) override;
    int32_t GetFavouriteSongEntry(IQZDBFavouriteSongEntry** out) override;
    int32_t GetPelkoOSEntry(IQZDBPelkoOSEntry** out) override;
    int32_t GetPelkoOSEntry2(IQZDBPelkoOSEntry** out) override;

    virtual int32_t GetDirectoryTypeValue(int32_t* type);
    virtual int32_t GetMediaCreationTm(int64_t* packed);

protected:
    // An upload entry answers itself; a plain row is none.
    virtual IQZDBPelkoOSEntry* AsPelkoOSEntry() { return nullptr; }

private:
    template <class T>
    int32_t CopyOnSuccess(int id, T* out);
    int32_t ReadSystemTime(int id, platform::SYSTEMTIME* out);
};

// Unpacks a media creation time: yyyy mm dd hh mi ss mmm w, decimal.
void UnpackMediaTime(int64_t packed, platform::SYSTEMTIME& out);

// One file's row by id over the calling thread's connection of the
// process-wide map.
int32_t QZDBGetFileDataSet(IQZDBDataSet** out, int32_t fileId, const TColumnSet& columns);

}  // namespace qzdba
