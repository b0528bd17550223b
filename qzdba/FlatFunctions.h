#pragma once
// The library's plain functions for programs that hold no access map of
// their own: setup, the media applications and the service host's
// maintenance modes. Most work on the process-wide map, holding one
// reference of it for the span of the call; none throws.
#include <cstdint>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"

namespace qzdba {

// The caller's progress sink; the library keeps no reference of it.
class IQZDBProgress
{
public:
    virtual ~IQZDBProgress() = default;
    // Per cent, 0 to 100.
    virtual void SetProgress(float percent) = 0;
};

// A new map with one reference, logged in; on failure the error text goes
// into `errorText` (when given) and `out` is left as it was.
int32_t QZDBCreateAccess(IQZDBAccess** out, int32_t traceLevel, const char16_t* tracePath, CWideString* errorText,
                         uint32_t flags, const char16_t* databasePath);
int32_t QZDBLogin(int32_t traceLevel, const char16_t* tracePath, int32_t append);
// Opens the trace log only.
void QZDBStartTrace(int32_t traceLevel, const char16_t* tracePath, int32_t append);
void QZDBGetLastErrorText(CWideString& out);
int32_t QZDBDispatchEvents();
int32_t QZDBStartTELU(int32_t option);
// QZDB_E_SERVER_TIMEOUT when a typed command's bound ran out while the
// server was stopping: it is left to end on its own, and `leftStopping`
// gets one line naming it.
int32_t QZDBShutdownServer(CWideString* leftStopping = nullptr);
int32_t QZDBCheckDBDesign();
int32_t QZDBAutoBackup(int32_t dated, int32_t allUsers);
int32_t QZDBBackupTo(const char16_t* backupPath);
int32_t QZDBGetBackupFileName(int32_t n, CWideString& out);
int32_t QZDBRestoreBackup(const char16_t* backupPath, int32_t traceLevel, const char16_t* tracePath, int32_t append);
int32_t QZDBRepairDatabase();
int32_t QZDBGetDatabaseGUID(CWideString& out);
int32_t QZDBGetDatabaseFilePath(QzPath& out);
// The database file's folder with its trailing backslash; `out` is left as
// it was when the path cannot be had.
int32_t QZDBGetDatabaseFolder(CWideString& out);
int32_t QZDBInvalidateDrive(const char16_t* path);
// 1 when a volume has exactly this name, else 0.
int32_t QZDBAVolumenameExists(const char16_t* volumeName);
// Empties the media library and deletes the backup files it made.
int32_t QZDBDDeleteAllEntries(IQZDBProgress* progress);
// Deletes the files of the library's own database folder (uninstall).
int32_t QZDBDeleteDatabaseFiles();
int32_t QZDBVerifyIndexesAndConstraints();
int32_t QZDBRemoveAllDBFiles();
int32_t QZDBRemoveRegistry();
int32_t QZDBRemoveDBService();
// The server's administrator back to a fresh server's password, the stored
// passwords forgotten (see CDBAccessMap::ResetAccounts).
int32_t QZDBResetServerAccounts();

// The access map's operations of the same names on the process-wide map;
// without one 0x80000000. QZDBConstructDir does not use the drive.
int32_t QZDBConstructDir(IQZDBDirectory** out, const char16_t* path, int32_t location, uint32_t serial,
                         const char16_t* drive);
int32_t QZDBGetDirsWithFlags(IQZDBDirIterator** out, uint32_t flags, TDirFlagsMatch match);
int32_t QZDBGetExtension(IQZDBExtension** out, const char16_t* name);
int32_t QZDBGetExtensions(IQZDBExtensions** out);
// 0 created, 5 found under that parent, or the failure.
int32_t QZDBCreateCategory(const char16_t* name, IQZDBCategory* parent, IQZDBBuffer* icon, IQZDBCategory** out,
                           int32_t flags);

// The next batch size of the paced deletion: what the rate so far deletes
// in half a second, at least 100.
uint32_t NextDeleteBatch(uint64_t deletedWithBatch, uint64_t elapsedMs);

}  // namespace qzdba
