#pragma once
// The one interface between the program and the conversion library Drusk,
// included by both deliverables. Drusk exports QZDBA15Login alone; every
// other object crosses as a pointer to one of the interfaces below, whose
// slot order and argument lists both sides compile from this header.
//
// Across the boundary: fixed-width integers, UTF-16 text as char16_t (never
// wchar_t), FILETIME as two 32-bit words low word first, SYSTEMTIME as eight
// 16-bit fields. Each interface opens with the deleting destructor, AddRef
// and Release; counts are interlocked. The receiver of an out parameter owns
// one reference, except for IQZDB15Category::GetParent's borrowed pointer.
// Everything belongs to the thread that called QZDBA15Login.
#include <cstdint>

#include "platform/Time.h"

// Statuses that cross unchanged; the others are the legacy library's.
enum : int32_t
{
    QZDB15_OK = 0,
    QZDB15_NO_CONNECTION = 6,  // Logout: the thread had no connection
    QZDB15_FAILED = static_cast<int32_t>(0x80000000),
    QZDB15_OUT_OF_MEMORY = static_cast<int32_t>(0x80000006),
    QZDB15_NOT_FOUND = static_cast<int32_t>(0x80000014),  // soft: treat as success
    QZDB15_SERVER_BUSY = static_cast<int32_t>(0x80000017),  // try the login again later
    QZDB15_ROI_INVALID = static_cast<int32_t>(0x80000021),  // an assignment without a region
    QZDB15_END_OF_ROWS = static_cast<int32_t>(0x80000031),  // Fetch after the last row
};

class IQZDB15Base
{
public:
    virtual ~IQZDB15Base() = default;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

// Text handed across: the legacy library's narrow (ANSI code page) text and
// its UTF-16 form; both pointers stay valid while the string lives (the wide
// one until the next GetWide).
class IQZDB15String : public IQZDB15Base
{
public:
    virtual const char* GetAnsi() = 0;
    virtual const char16_t* GetWide() = 0;
};

// A category icon.
class IQZDB15Buffer : public IQZDB15Base
{
public:
    virtual const uint8_t* GetData() = 0;
    virtual uint32_t GetSize() = 0;
};

// Region of interest of one category assignment, a value object.
class IQZDB15AssignROI : public IQZDB15Base
{
public:
    virtual int32_t GetAssignFlags() = 0;
    virtual float GetX1() = 0;
    virtual float GetY1() = 0;
    virtual float GetX2() = 0;
    virtual float GetY2() = 0;
    virtual float GetAngle() = 0;
};

class IQZDB15CategoryList;

class IQZDB15DataSet : public IQZDB15Base
{
public:
    virtual int32_t GetFileID(int32_t* out) = 0;
    virtual int32_t GetFilename(IQZDB15String** out) = 0;
    virtual int32_t GetDirectory(IQZDB15String** out) = 0;
    virtual int32_t GetDrive(IQZDB15String** out) = 0;
    virtual int32_t GetExtension(IQZDB15String** out) = 0;
    virtual int32_t GetFullPath(IQZDB15String** out) = 0;
    virtual int32_t GetVolumeName(IQZDB15String** out) = 0;
    virtual int32_t GetFilesystemName(IQZDB15String** out) = 0;
    virtual int32_t GetVolumeSerial(int32_t* out) = 0;
    virtual int32_t GetLocation(int32_t* out) = 0;
    virtual int32_t GetDirectoryID(int32_t* out) = 0;
    virtual int32_t GetNetworkRoot(IQZDB15String** out) = 0;
    virtual int32_t GetVolumeID(int32_t* out) = 0;
    virtual int32_t GetFilesize(int64_t* out) = 0;
    virtual int32_t GetLastWriteTime(platform::FILETIME* out) = 0;
    virtual int32_t GetJpxLastWrite(platform::FILETIME* out) = 0;
    virtual int32_t GetCreationTime(platform::FILETIME* out) = 0;
    virtual int32_t GetLastDBWriteTime(platform::SYSTEMTIME* out) = 0;
    virtual int32_t GetDirectoryType(int32_t* out) = 0;
    virtual int32_t GetDirectoryFlags(int32_t* out) = 0;
    virtual int32_t GetUserSort(int32_t* out) = 0;
    virtual int32_t GetFolderCreationTime(platform::FILETIME* out) = 0;
    virtual int32_t GetFileFlags(int32_t* out) = 0;
    virtual int32_t GetFACFlags(int32_t* out) = 0;
    virtual int32_t GetMediatypeFlags(int32_t* out) = 0;
    virtual int32_t GetArtist(IQZDB15String** out) = 0;
    virtual int32_t GetAlbum(IQZDB15String** out) = 0;
    virtual int32_t GetGenre(IQZDB15String** out) = 0;
    virtual int32_t GetComment(IQZDB15String** out) = 0;
    virtual int32_t GetTitle(IQZDB15String** out) = 0;
    virtual int32_t GetTrackNr(int16_t* out) = 0;
    virtual int32_t GetMediaCreationTime(platform::SYSTEMTIME* out) = 0;
    virtual int32_t GetYear(int32_t* out) = 0;
    virtual int32_t GetArtistID(int32_t* out) = 0;
    virtual int32_t GetAlbumID(int32_t* out) = 0;
    virtual int32_t GetGenreID(int32_t* out) = 0;
    virtual int32_t GetSPInstr(IQZDB15String** out) = 0;
    virtual int32_t GetSPInstrGroup(IQZDB15String** out) = 0;
    virtual int32_t GetSPStyle(IQZDB15String** out) = 0;
    virtual int32_t GetSPStyleGroup(IQZDB15String** out) = 0;
    virtual int32_t GetSPInstrID(int32_t* out) = 0;
    virtual int32_t GetSPInstrGroupID(int32_t* out) = 0;
    virtual int32_t GetSPStyleID(int32_t* out) = 0;
    virtual int32_t GetSPStyleGroupID(int32_t* out) = 0;
    virtual int32_t GetUsageCounter(int32_t* out) = 0;
    virtual int32_t GetUserRating(uint8_t* out) = 0;
    virtual int32_t GetMetaDataSource(int32_t* out) = 0;
    virtual int32_t GetStreamlen(int64_t* out) = 0;
    virtual int32_t GetTempo(float* out) = 0;
    virtual int32_t GetAutoLoudness(float* out) = 0;
    virtual int32_t GetInMarker(int64_t* out) = 0;
    virtual int32_t GetOutMarker(int64_t* out) = 0;
    virtual int32_t GetStreamStart(int64_t* out) = 0;
    virtual int32_t GetStreamEnd(int64_t* out) = 0;
    virtual int32_t GetBitrate(float* out) = 0;
    virtual int32_t GetBitrateType(int32_t* out) = 0;
    virtual int32_t GetResolution(int32_t* horizontal, int32_t* vertical) = 0;
    virtual int32_t GetAspectRatio(float* out) = 0;
    virtual int32_t GetBackupTime(platform::FILETIME* out) = 0;
    virtual int32_t IsOwnedByCurrentUser(int32_t* out) = 0;
    virtual int32_t GetUser(IQZDB15String** out) = 0;
    virtual int32_t GetCatAssignCount(int16_t* out) = 0;
    virtual int32_t GetCategories(IQZDB15CategoryList** out) = 0;
    virtual int32_t GetCount(int32_t* out) = 0;
    virtual int32_t GetLocAudioID(int64_t* out) = 0;
    // The scan length and version pointers may be null.
    virtual int32_t GetLocAudioID2(int64_t* out, int32_t* scanLength, int64_t* version) = 0;
};

// The file query of the session's CreateRead.
class IQZDB15Read : public IQZDB15Base
{
public:
    virtual int32_t Execute(int32_t unused) = 0;
    virtual int32_t Fetch(IQZDB15DataSet** out) = 0;
    virtual int32_t Count(int32_t* out) = 0;
};

class IQZDB15Category : public IQZDB15Base
{
public:
    virtual int32_t GetName(IQZDB15String** out) = 0;
    virtual int32_t GetID() = 0;
    virtual int32_t GetParentID() = 0;
    // Borrowed: valid while this category lives; null for a root.
    virtual IQZDB15Category* GetParent() = 0;
    virtual int32_t GetIcon(IQZDB15Buffer** out) = 0;
    virtual int32_t GetFlags() = 0;
    virtual int32_t GetAssignROI(int32_t fileId, IQZDB15AssignROI** out) = 0;
};

class IQZDB15CategoryList : public IQZDB15Base
{
public:
    virtual int32_t Execute(int32_t reload) = 0;
    virtual int32_t Fetch(IQZDB15Category** out) = 0;
};

class IQZDB15Extension : public IQZDB15Base
{
public:
    virtual int32_t GetName(IQZDB15String** out) = 0;
    virtual int32_t GetExtensionFlags(int32_t* out) = 0;
    virtual int32_t GetMediatypeFlags(int32_t* out) = 0;
};

class IQZDB15Extensions : public IQZDB15Base
{
public:
    virtual int32_t Execute() = 0;
    virtual int32_t Fetch(IQZDB15Extension** out) = 0;
};

class IQZDB15Directory : public IQZDB15Base
{
public:
    virtual int32_t GetLocation(int32_t* out) = 0;
    virtual int32_t GetVolumeSerial(int32_t* out) = 0;
    virtual int32_t GetVolumeName(IQZDB15String** out) = 0;
    virtual int32_t GetFileSystemName(IQZDB15String** out) = 0;
    virtual int32_t GetDrive(IQZDB15String** out) = 0;
    virtual int32_t GetNetworkShare(IQZDB15String** out) = 0;
    virtual int32_t GetVolumeID(int32_t* out) = 0;
    virtual int32_t GetDirectory(IQZDB15String** out) = 0;
    virtual int32_t GetFullPath(IQZDB15String** out) = 0;
    virtual int32_t GetDirectoryType(int32_t* out) = 0;
    virtual int32_t GetFlags(int32_t* out) = 0;
    virtual int32_t GetDirectoryID(int32_t* out) = 0;
    virtual int32_t GetFolderCreationTime(platform::FILETIME* out) = 0;
    virtual int32_t IsAssignedToCurrentUser(int32_t* out) = 0;
    virtual int32_t GetUserName(IQZDB15String** out) = 0;
};

class IQZDB15DirIterator : public IQZDB15Base
{
public:
    virtual int32_t Execute() = 0;
    virtual int32_t Fetch(IQZDB15Directory** out) = 0;
    virtual int32_t Count(int32_t* out) = 0;
};

class IQZDB15BackupInfo : public IQZDB15Base
{
public:
    virtual int32_t GetBackupTime(platform::FILETIME* out) = 0;
    virtual int32_t GetFileID(int32_t* out) = 0;
    virtual int32_t GetBackupFileID(int32_t* out) = 0;
    virtual int32_t GetSourceFullPath(IQZDB15String** out) = 0;
    virtual int32_t GetSourceDirectoryID(int32_t* out) = 0;
};

class IQZDB15BackupIterator : public IQZDB15Base
{
public:
    virtual int32_t Execute() = 0;
    virtual int32_t Fetch(IQZDB15BackupInfo** out) = 0;
    virtual int32_t Count(int32_t* out) = 0;
};

// The session: every operation acts on the calling thread's connection.
class IQZDB15Access : public IQZDB15Base
{
public:
    virtual int32_t Logout() = 0;
    virtual int32_t GetDatabaseLocation(IQZDB15String** out) = 0;
    virtual int32_t CreateRead(IQZDB15Read** out) = 0;
    virtual int32_t GetCategoryList(IQZDB15CategoryList** out) = 0;
    virtual int32_t GetExtensions(IQZDB15Extensions** out) = 0;
    virtual int32_t GetDirIterator(IQZDB15DirIterator** out) = 0;
    virtual int32_t GetBackupIterator(IQZDB15BackupIterator** out) = 0;
    virtual int32_t LogoutAndRemoveService() = 0;
};

// The export, bound by name: trace level, trace file (UTF-16, NUL-terminated),
// append flag (non-zero: append) and the session out parameter, which is
// written only when the login's status is 0 or more.
extern "C" {
typedef int32_t (*QZDBA15LoginFunction)(int32_t traceLevel, const char16_t* traceFile, int32_t append,
                                        IQZDB15Access** session);
}
inline constexpr const char* QZDBA15LoginName = "QZDBA15Login";
// The library's Windows name; platform::LoadLibrary maps it to the file.
inline constexpr const char16_t* DruskLibraryName = u"Drusk.dll";
