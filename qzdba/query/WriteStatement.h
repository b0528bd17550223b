#pragma once
// The writer: the one road by which file records are inserted and changed.
// Setters only record values; an execute resolves the file's row (creating
// its volume, folder and name rows when needed) and writes everything
// recorded in the writer's transaction; Commit ends that transaction.
#include <cstdint>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/ValueHelpers.h"
#include "platform/Time.h"

namespace qzdba {

class CDBAccess;
class CBaseCondition;

// Which metadata fields a writer has set (C_FACFlags).
enum TFACFlags : int32_t
{
    facTitle = 0x1,
    facGenre = 0x2,
    facArtist = 0x4,
    facAlbum = 0x8,
    facComment = 0x10,
    facMediaCreationTime = 0x20,
    facStreamLength = 0x40,
    facBitrate = 0x80,
    facBitrateType = 0x100,
    facTempo = 0x200,
    facStreamStart = 0x400,
    facStreamEnd = 0x800,
    facResolution = 0x3000,
    facAspectRatio = 0x4000,
    facFileSize = 0x8000,
    facCreationTime = 0x10000,
    facTrackNr = 0x20000,
    facAutoLoudness = 0x200000,
    facInstrument = 0x400000,
    facStyle = 0x800000,
    facLocAudioID = 0x1000000,
    facLocAudioID2 = 0x2000000,
};

// File flag bits the writer sets or tests itself.
constexpr int32_t qzdbffNotFound = 0x8;
constexpr int32_t qzdbffBackupCopy = 0x40000;
constexpr int32_t qzdbffDBBackupable = 0x1000000;

class IQZDBWrite : public IQZDBABase
{
public:
    virtual int32_t Commit() = 0;
    virtual int32_t Execute() = 0;
    virtual int32_t Reset() = 0;
    virtual int32_t ExecuteToAllMatchingFiles(IQZDBCondition* condition) = 0;
    virtual int32_t GetFileID(int32_t* fileId) = 0;
    virtual int32_t SetFileID(int32_t fileId) = 0;
    virtual int32_t SetPath(const char16_t* path) = 0;
    virtual int32_t SetFilename(const char16_t* name) = 0;
    virtual int32_t SetDirectory(const char16_t* directory) = 0;
    virtual int32_t SetDrive(const char16_t* drive) = 0;
    virtual int32_t SetVolumeSerial(uint32_t serial) = 0;
    virtual int32_t SetLocation(int32_t location) = 0;
    virtual int32_t SetDirectoryType(int32_t type) = 0;
    virtual int32_t SetVolumeName(const char16_t* name) = 0;
    virtual int32_t SetFileSystemName(const char16_t* name) = 0;
    virtual int32_t SetDirFlags(int32_t mask) = 0;
    virtual int32_t ClearDirFlags(int32_t mask) = 0;
    virtual int32_t SetHardLinkBase(const char16_t* basePath) = 0;
    virtual int32_t SetFilesize(int64_t size) = 0;
    virtual int32_t SetLastWriteTime(const platform::FILETIME* time) = 0;
    virtual int32_t SetCreationTime(const platform::FILETIME* time) = 0;
    virtual int32_t SetJpxLastWrite(const platform::FILETIME* time) = 0;
    virtual int32_t SetUserSort(int32_t sort) = 0;
    virtual int32_t SetArtist(const char16_t* text) = 0;
    virtual int32_t SetAlbum(const char16_t* text) = 0;
    virtual int32_t SetGenre(const char16_t* text) = 0;
    virtual int32_t SetComment(const char16_t* text) = 0;
    virtual int32_t SetTitle(const char16_t* text) = 0;
    virtual int32_t SetTrackNr(uint16_t track) = 0;
    virtual int32_t AddUsageCount(int32_t count) = 0;
    virtual int32_t SetMediaCreationTime(const platform::SYSTEMTIME* time) = 0;
    virtual int32_t SetUserRating(const unsigned char* rating) = 0;
    virtual int32_t SetMetaDataSource(int32_t source) = 0;
    virtual int32_t SetStreamlen(int64_t length) = 0;
    virtual int32_t SetTempo(const float* tempo) = 0;
    virtual int32_t SetAutoLoudness(float loudness) = 0;
    virtual int32_t SetStreamStart(int64_t start) = 0;
    virtual int32_t SetStreamEnd(int64_t end) = 0;
    virtual int32_t SetInMarker(int64_t marker) = 0;
    virtual int32_t SetOutMarker(int64_t marker) = 0;
    virtual int32_t SetBitrate(float bitrate) = 0;
    virtual int32_t SetBitrateType(int32_t type) = 0;
    virtual int32_t SetStreamFlags(int32_t mask) = 0;
    virtual int32_t ClearStreamFlags(int32_t mask) = 0;
    virtual int32_t SetSPInstr(const char16_t* instrument, const char16_t* group) = 0;
    virtual int32_t SetSPStyle(const char16_t* style, const char16_t* group) = 0;
    virtual int32_t SetResolution(int32_t horizontal, int32_t vertical) = 0;
    virtual int32_t SetAspectRatio(float ratio) = 0;
    virtual int32_t ClearFileFlags(int32_t mask) = 0;
    virtual int32_t SetFileFlags(int32_t mask) = 0;
    virtual int32_t SetFACFlags(int32_t mask) = 0;
    virtual int32_t ClearFACFlags(int32_t mask) = 0;
    virtual int32_t SetBackupOf(const char16_t* path, int32_t backupFlag, const platform::FILETIME* time,
                                const int32_t* directoryId) = 0;
    virtual int32_t SetBackupTime(const platform::FILETIME* time) = 0;
    virtual int32_t SetUserID(int32_t userId) = 0;
    virtual int32_t SetUser(const char16_t* userName) = 0;
    virtual int32_t SetLocAudioID(const int64_t* id) = 0;
    virtual int32_t SetLocAudioID2(const int64_t* id, int32_t scanLength, int64_t version) = 0;
    virtual int32_t SetGlobalAudioID(const int64_t* id) = 0;
    virtual int32_t SetSource(int32_t type, const char16_t* description) = 0;
};

// Packs a media creation time into its decimal digits (year, month, day,
// hour, minute, second, milliseconds, day of week); false for a value out
// of range. The data sets unpack it.
bool PackMediaTime(const platform::SYSTEMTIME& time, int64_t& packed);

// SQL value writers. Floats use the shortest text that reads back as the
// same value, whatever the locale.
void WriteSQLListSeparator(CWideString& sql, bool& first);
void WriteNullableInt(CWideString& sql, const CNullable<int32_t>& value);
void WriteNullableInt64(CWideString& sql, const CNullable<int64_t>& value);
void WriteNullableFloat(CWideString& sql, const CNullable<float>& value);
void WriteSQLFloat(CWideString& sql, float value);

class CWrite : public CRefCounted<IQZDBWrite>
{
public:
    explicit CWrite(CDBAccess* connection);
    ~CWrite() override;
    CWrite(const CWrite&) = delete;
    CWrite& operator=(const CWrite&) = delete;

    int32_t Commit() override;
    int32_t Execute() override;
    int32_t Reset() override;
    int32_t ExecuteToAllMatchingFiles(IQZDBCondition* condition) override;
    int32_t GetFileID(int32_t* fileId) override;
    int32_t SetFileID(int32_t fileId) override;
    int32_t SetPath(const char16_t* path) override;
    int32_t SetFilename(const char16_t* name) override;
    int32_t SetDirectory(const char16_t* directory) override;
    int32_t SetDrive(const char16_t* drive) override;
    int32_t SetVolumeSerial(uint32_t serial) override;
    int32_t SetLocation(int32_t location) override;
    int32_t SetDirectoryType(int32_t type) override;
    int32_t SetVolumeName(const char16_t* name) override;
    int32_t SetFileSystemName(const char16_t* name) override;
    int32_t SetDirFlags(int32_t mask) override;
    int32_t ClearDirFlags(int32_t mask) override;
    int32_t SetHardLinkBase(const char16_t* basePath) override;
    int32_t SetFilesize(int64_t size) override;
    int32_t SetLastWriteTime(const platform::FILETIME* time) override;
    int32_t SetCreationTime(const platform::FILETIME* time) override;
    int32_t SetJpxLastWrite(const platform::FILETIME* time) override;
    int32_t SetUserSort(int32_t sort) override;
    int32_t SetArtist(const char16_t* text) override;
    int32_t SetAlbum(const char16_t* text) override;
    int32_t SetGenre(const char16_t* text) override;
    int32_t SetComment(const char16_t* text) override;
    int32_t SetTitle(const char16_t* text) override;
    int32_t SetTrackNr(uint16_t track) override;
    int32_t AddUsageCount(int32_t count) override;
    int32_t SetMediaCreationTime(const platform::SYSTEMTIME* time) override;
    int32_t SetUserRating(const unsigned char* rating) override;
    int32_t SetMetaDataSource(int32_t source) override;
    int32_t SetStreamlen(int64_t length) override;
    int32_t SetTempo(const float* tempo) override;
    int32_t SetAutoLoudness(float loudness) override;
    int32_t SetStreamStart(int64_t start) override;
    int32_t SetStreamEnd(int64_t end) override;
    int32_t SetInMarker(int64_t marker) override;
    int32_t SetOutMarker(int64_t marker) override;
    int32_t SetBitrate(float bitrate) override;
    int32_t SetBitrateType(int32_t type) override;
    int32_t SetStreamFlags(int32_t mask) override;
    int32_t ClearStreamFlags(int32_t mask) override;
    int32_t SetSPInstr(const char16_t* instrument, const char16_t* group) override;
    int32_t SetSPStyle(const char16_t* style, const char16_t* group) override;
    int32_t SetResolution(int32_t horizontal, int32_t vertical) override;
    int32_t SetAspectRatio(float ratio) override;
    int32_t ClearFileFlags(int32_t mask) override;
    int32_t SetFileFlags(int32_t mask) override;
    int32_t SetFACFlags(int32_t mask) override;
    int32_t ClearFACFlags(int32_t mask) override;
    int32_t SetBackupOf(const char16_t* path, int32_t backupFlag, const platform::FILETIME* time,
                        const int32_t* directoryId) override;
    int32_t SetBackupTime(const platform::FILETIME* time) override;
    int32_t SetUserID(int32_t userId) override;
    int32_t SetUser(const char16_t* userName) override;
    int32_t SetLocAudioID(const int64_t* id) override;
    int32_t SetLocAudioID2(const int64_t* id, int32_t scanLength, int64_t version) override;
    int32_t SetGlobalAudioID(const int64_t* id) override;
    int32_t SetSource(int32_t type, const char16_t* description) override;

    // The statement texts, built from the recorded values (public for the
    // tests, which compare them).
    CWideString BuildFileColumnsSQL();
    CWideString BuildMatchingFilesSQL(const CWideString& where);
    CWideString BuildVisualSQL() const;
    CWideString BuildStreamSQL() const;
    // Throws 0x80000028 for stream markers out of order or beyond the length.
    void ValidateStreamValues() const;

    // The setter always records a version with the second audio id; the
    // stream check still refuses an id without one, which the tests reach
    // by dropping the version.
    void DropAudioId2VersionForTest() { m_audioId2Version.SetNull(); }

    // What the tests read back of the recorded state.
    const CNullable<int32_t>& FileID() const { return m_fileId; }
    bool FacReplace() const { return m_facReplace != 0; }
    int32_t FacSetMask() const { return m_facSet; }
    int32_t FacClearMask() const { return m_facClear; }
    const CNullableString& Title() const { return m_title; }
    const CNullableString& Comment() const { return m_comment; }
    const CNullable<int32_t>& Location() const { return m_location; }
    const CNullable<int32_t>& FileFlagsToSet() const { return m_fileFlagsSet; }
    const CNullable<int32_t>& DirFlagsToSet() const { return m_dirFlagsSet; }
    const CNullable<float>& Tempo() const { return m_tempo; }
    bool TempoClear() const { return m_tempoClear != 0; }
    const CNullable<int64_t>& MediaCreationTime() const { return m_mediaCreationTime; }
    const CNullable<int32_t>& UserID() const { return m_userId; }
    const CNullableString& UserName() const { return m_userName; }
    int64_t BackupOfTime() const { return m_backupOfTime; }
    bool StreamPending() const { return m_streamPending != 0; }
    bool VisualPending() const { return m_visualPending != 0; }

    // Tests: what the row looked like before this execute.
    void SetRowState(bool visualExists, bool streamExists, bool facReplace)
    {
        m_visualExists = visualExists;
        m_streamExists = streamExists;
        m_facReplace = facReplace;
    }

private:
    void ResetFields();
    void EnsureTransaction();
    void Run(const CWideString& sql);
    // Statements whose result the writer does not read, and those that give
    // one row of integers, each in one exchange with the server.
    void RunWithoutResult(const CWideString& sql);
    bool RunForRow(const CWideString& sql, int columns);
    void Execute_intern();
    void ResolvePath(QzOSAL::QzPath& path);
    void CompleteVolumeData(const QzOSAL::QzPath& path);
    void MarkVanished(const QzOSAL::QzPath& path);
    void SetSavepoint();
    // Commits what the transaction holds and drops it with the statement;
    // answers how many earlier executes were lost when the commit failed.
    int32_t CommitHeldExecutes();
    // The text and failure code of a call that lost `lost` earlier executes.
    void ReportLostExecutes(CErrorStatus& status, const char16_t* call, int32_t lost, bool withThisOne);
    void DropDBBackupableOutsideDatabaseFolder(const QzOSAL::QzPath& path);
    void Validate(const QzOSAL::QzPath& path);
    void ApplySource();
    void CreateOrFind();
    int32_t InsertDirectory(const CWideString& directory, int32_t type, const CWideString& drive,
                            const CWideString& volumeName, const CWideString& fileSystemName, uint32_t serial,
                            int32_t location, bool applyFlags);
    void WriteDirFlags(int32_t directoryId, int32_t currentFlags);
    void WriteDirFlagsOfFile();
    void WriteDirFlagsStatement(const CWideString& where);
    void CheckBackupInformation();
    void WriteFileColumns();
    void WriteInformation();
    void ExecuteToAllMatchingFiles_intern(CBaseCondition* condition);
    void WriteFlagItem(CWideString& sql, const char16_t* column, const CNullable<int32_t>& set,
                       const CNullable<int32_t>& clear) const;
    void WriteFacMerge(CWideString& sql, bool& first) const;
    void WriteSharedFileItems(CWideString& sql, bool& first, bool allMatching);
    int32_t SetLimitedText(CNullableString& field, const char16_t* text, int32_t limit, int32_t fac);
    int32_t RefuseNaN(float value, const char16_t* logLine);

    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    // Set once this execute's own statements begin: a failure rolls back to it.
    bool m_savepointSet = false;
    // Executes that succeeded since the transaction was last committed: a
    // transaction lost before its commit loses them, and the call says so.
    int32_t m_uncommitted = 0;

    int32_t m_visualPending = 0;
    int32_t m_visualExists = 0;
    int32_t m_streamPending = 0;
    int32_t m_streamExists = 0;
    int32_t m_facSet = 0;
    int32_t m_facClear = 0;
    int32_t m_facReplace = 0;
    CNullable<int32_t> m_fileId;
    CNullable<int32_t> m_lastFileId;

    CNullableString m_path;
    CNullableString m_drive;
    CNullableString m_directory;
    CNullableString m_filename;
    CNullable<int64_t> m_lastWriteTime;
    CNullable<int64_t> m_creationTime;
    CNullable<int64_t> m_jpxLastWrite;
    CNullable<int64_t> m_filesize;
    CNullable<int32_t> m_fileFlagsSet;
    CNullable<int32_t> m_fileFlagsClear;
    CNullable<int32_t> m_dirFlagsSet;
    CNullable<int32_t> m_dirFlagsClear;
    CNullable<int32_t> m_directoryType;
    CNullable<int32_t> m_userSort;
    CNullable<int32_t> m_location;
    CNullableString m_hardLinkBase;
    CNullableString m_volumeName;
    CNullable<uint32_t> m_volumeSerial;
    CNullableString m_fileSystemName;
    CNullableString m_title;
    CNullableString m_genre;
    CNullableString m_artist;
    CNullableString m_album;
    CNullableString m_comment;
    CNullable<int64_t> m_mediaCreationTime;
    int32_t m_mediaCreationTimeClear = 0;
    CNullable<uint16_t> m_trackNr;
    CNullable<int32_t> m_usageCount;
    CNullable<int32_t> m_userRating;
    int32_t m_userRatingTouched = 0;
    CNullable<int32_t> m_metaDataSource;
    CNullableString m_instrument;
    CNullableString m_instrumentGroup;
    CNullableString m_style;
    CNullableString m_styleGroup;
    CNullable<int32_t> m_hRes;
    CNullable<int32_t> m_vRes;
    CNullable<float> m_aspectRatio;
    CNullable<int64_t> m_streamLength;
    CNullable<float> m_tempo;
    int32_t m_tempoClear = 0;
    CNullable<float> m_autoLoudness;
    CNullable<float> m_bitrate;
    CNullable<int32_t> m_bitrateType;
    CNullable<int64_t> m_inMarker;
    CNullable<int64_t> m_outMarker;
    CNullable<int64_t> m_streamStart;
    CNullable<int64_t> m_streamEnd;
    CNullable<int32_t> m_streamFlagsSet;
    CNullable<int32_t> m_streamFlagsClear;
    CNullableString m_backupOfPath;
    int32_t m_backupOfDirectoryId = 0;
    int32_t m_backupFlag = 0;
    int64_t m_backupOfTime = 0;
    CNullable<int64_t> m_backupTime;
    CNullable<int32_t> m_userId;
    CNullableString m_userName;
    CNullable<int64_t> m_locAudioId;
    int32_t m_locAudioIdClear = 0;
    CNullable<int64_t> m_locAudioId2;
    CNullable<int32_t> m_audioId2ScanLength;
    CNullable<int64_t> m_audioId2Version;
    int32_t m_locAudioId2Clear = 0;
    CNullable<int64_t> m_globalAudioId;
    int32_t m_globalAudioIdClear = 0;
    CNullable<int32_t> m_sourceType;
    CNullableString m_sourceDescription;
};

class CDBAccessMap;
// A writer on the calling thread's connection of the map, with one reference.
int32_t CreateWriteOnConnection(CDBAccessMap& map, IQZDBWrite** out);
// The same through the process-wide access map.
int32_t QZDBCreateWrite(IQZDBWrite** out);

}  // namespace qzdba
