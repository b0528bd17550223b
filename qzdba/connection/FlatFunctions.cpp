// The plain functions over the process-wide access map.
#include "qzdba/FlatFunctions.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/FileSystem.h"
#include "platform/ServiceManager.h"
#include "platform/Time.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "qzdba/query/WriteStatement.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// The retry frame of the functions that work on the calling thread's
// connection: `body` runs again while recovery asks for it, at most 20 more
// times. `onGiveUp` sees the exception that ended the call.
template <class Body, class GiveUp>
int32_t RunOnConnection(CDBAccessMap& map, Body&& body, GiveUp&& onGiveUp)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = map.GetDBAccessPtr(status);
        if (connection == nullptr)
            return FailedStatus(status);
        CDBAccessRef hold(connection);
        try
        {
            return body(*connection);
        }
        catch (const FBL::Exception& e)
        {
            if (!connection->HandleException(e, status) || !status.CanRetry())
            {
                onGiveUp(e);
                return FailedStatus(status);
            }
        }
    }
}

template <class Body>
int32_t RunOnConnection(CDBAccessMap& map, Body&& body)
{
    return RunOnConnection(map, std::forward<Body>(body), [](const FBL::Exception&) {});
}

// Holds a reference of a library object handed out through an out pointer.
template <class T>
struct Owned
{
    T* p = nullptr;
    ~Owned()
    {
        if (p != nullptr)
            p->Release();
    }
};

// Deletes the backup files the library made: every file row flagged as
// backable that names an existing file.
int32_t DeleteBackupFiles(CDBAccessMap& map)
{
    Owned<IQZDBCondition> condition;
    int32_t result = QZDBCreateColumnCondition(&condition.p, qzdbcolFileFlags, qzdbffDBBackupable, qzdbcmpContaining);
    if (result < 0)
        return result;
    Owned<IQZDBRead> read;
    result = map.CreateRead(&read.p, condition.p);
    if (result < 0)
        return result;
    TColumnSet columns;
    for (TInternColumnID id : {qzdbcolFilename, qzdbcolDirectory, qzdbcolDrive, qzdbcolVolumeSerial, qzdbcolLocation})
        columns.Add(id);
    result = read.p->AddColumnOfInterest(columns, false);
    if (result < 0)
        return result;
    result = read.p->Execute(-1);
    if (result < 0)
        return result;
    for (;;)
    {
        Owned<IQZDBDataSet> row;
        if (read.p->Fetch(&row.p) < 0 || row.p == nullptr)
            break;
        CWideString path;
        if (row.p->GetFullPath(path) < 0)
            continue;
        platform::SetLastError(0);
        const uint32_t attributes = platform::GetFileAttributes(path);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES || (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
        {
            if (attributes != platform::INVALID_FILE_ATTRIBUTES)
                continue;  // a folder took the backup's place: nothing of ours to delete
            const uint32_t error = platform::GetLastError();
            if (error == 2 || error == 3)
                continue;
            throw CFBLExtensionException(u"QZDBDDeleteAllEntries",
                                         u"Failed to find \"" + path + u"\" LastError " + Decimal(error),
                                         QZDB_E_FAIL);
        }
        if (!platform::DeleteFile(path))
        {
            const uint32_t error = platform::GetLastError();
            throw CFBLExtensionException(
                u"QZDBDDeleteAllEntries",
                u"QZDBDDeleteAllEntries. Failed to delete \"" + path + u"\" LastError " + Decimal(error), QZDB_E_FAIL);
        }
    }
    return QZDB_OK;
}

void DeleteAllRows(FBL::IDatabase* db, IQZDBProgress* progress)
{
    FBL::Transaction transaction = StartedTransaction(db, FBL::amWrite, FBL::lrNoWait, FBL::ilConsistency);
    FBL::Statement statement = StatementOn(db, transaction.intf());
    if (progress == nullptr)
        statement->Execute(CWideString(u"EXECUTE PROCEDURE SP_DELETE_ALL_ENTRIES"));
    else
    {
        progress->SetProgress(0);
        statement->Execute(CWideString(u"SELECT COUNT(*) FROM T_Files"));
        int32_t count = 1;
        if (statement->Fetch())
            statement->Get(1, count);
        const uint64_t rows = count < 1 ? 1 : static_cast<uint64_t>(count);
        int32_t more = 1;
        uint64_t batch = 1000;
        uint64_t total = 0;
        const uint64_t start = platform::GetTickCount64();
        while (more == 1 || total < rows)
        {
            CWideString sql(u"EXECUTE PROCEDURE SP_DELETE_ALL_ENTRIES_2(");
            sql += Decimal(static_cast<int64_t>(std::min<uint64_t>(batch, INT32_MAX)));
            sql += u")";
            statement->Execute(sql);
            // A procedure's outputs are there at once, without a fetch.
            if (statement->Get(1, more))
                more = 0;
            const uint64_t next = NextDeleteBatch(total + batch, platform::GetTickCount64() - start);
            progress->SetProgress(static_cast<float>(static_cast<double>(total) * 100.0 / static_cast<double>(rows)));
            total += next;
            batch = next;
        }
    }
    statement.Clear();
    transaction->Commit();
}

CWideString UpperCase(const CWideString& text)
{
    CWideString copy(text);
    copy.MakeUpper();
    return copy;
}

}  // namespace

uint32_t NextDeleteBatch(uint64_t deletedWithBatch, uint64_t elapsedMs)
{
    if (elapsedMs <= 1)
        elapsedMs = 1;
    // 64-bit: the product overflows 32 bits after a few million rows.
    const uint64_t next = deletedWithBatch * 500 / elapsedMs;
    if (next <= 100)
        return 100;
    return static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
}

int32_t QZDBCreateAccess(IQZDBAccess** out, int32_t traceLevel, const char16_t* tracePath, CWideString* errorText,
                         uint32_t flags, const char16_t* databasePath)
{
    CDBAccessMap* map = new (std::nothrow) CDBAccessMap(kDefaultInstanceName, flags, databasePath);
    if (map == nullptr)
        return QZDB_E_OUTOFMEMORY;
    map->AddRef();
    const int32_t result = map->Login(traceLevel, tracePath, (flags & eAppendTrace) != 0);
    if (result < 0)
    {
        if (errorText != nullptr)
            map->GetLastErrorText(*errorText);
        map->Logout();
        map->Release();
        return result;
    }
    if (out != nullptr)
        *out = map;
    else
        map->Release();
    return result;
}

int32_t QZDBLogin(int32_t traceLevel, const char16_t* tracePath, int32_t append)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->Login(traceLevel, tracePath, append != 0);
}

void QZDBStartTrace(int32_t traceLevel, const char16_t* tracePath, int32_t append)
{
    CDBAccess::Login(traceLevel, tracePath, append != 0);
}

void QZDBGetLastErrorText(CWideString& out)
{
    CGlobalMapRef global;
    if (global.map != nullptr)
        global.map->GetLastErrorText(out);
}

int32_t QZDBDispatchEvents()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunOnConnection(*global.map, [](CDBAccess& connection) {
        connection.GetDatabase()->DispatchEvents();
        return QZDB_OK;
    });
}

int32_t QZDBStartTELU(int32_t option)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->StartTELU(option);
}

int32_t QZDBShutdownServer(CWideString* leftStopping)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CErrorStatus status(QZDB_E_FAIL);
    return global.map->ShutdownServer(status, leftStopping);
}

int32_t QZDBCheckDBDesign()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return static_cast<IQZDBAccess_TELU*>(global.map)->QZDBCheckDBDesign();
}

int32_t QZDBAutoBackup(int32_t dated, int32_t allUsers)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return static_cast<IQZDBAccess_TELU*>(global.map)->QZDBAutoBackup(dated, allUsers);
}

int32_t QZDBBackupTo(const char16_t* backupPath)
{
    return CDBAccessMap::BackupTo(backupPath);
}

int32_t QZDBGetBackupFileName(int32_t n, CWideString& out)
{
    return CDBAccessMap::GetBackupFileName(n, out);
}

int32_t QZDBRestoreBackup(const char16_t* backupPath, int32_t traceLevel, const char16_t* tracePath, int32_t append)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->RestoreBackup(backupPath, traceLevel, tracePath, append != 0);
}

int32_t QZDBRepairDatabase()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->RepairDatabase();
}

int32_t QZDBGetDatabaseGUID(CWideString& out)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->GetDatabaseGUID(out);
}

int32_t QZDBGetDatabaseFilePath(QzPath& out)
{
    return CDBAccessMap::QZDBGetDatabaseFilePath(out);
}

int32_t QZDBGetDatabaseFolder(CWideString& out)
{
    QzPath path;
    const int32_t result = CDBAccessMap::QZDBGetDatabaseFilePath(path);
    if (result >= 0)
        out = path.GetFolder();
    return result;
}

int32_t QZDBInvalidateDrive(const char16_t* path)
{
    VolumeManager().InvalidateDrive(path);
    return QZDB_OK;
}

int32_t QZDBAVolumenameExists(const char16_t* volumeName)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return 0;
    const CWideString name(volumeName != nullptr ? volumeName : u"");
    const int32_t result = RunOnConnection(
        *global.map,
        [&name](CDBAccess& connection) -> int32_t {
            FBL::IDatabase* db = connection.GetDatabase();
            FBL::Transaction transaction = StartedTransaction(db, FBL::amRead, FBL::lrWait);
            FBL::Statement statement = StatementOn(db, transaction.intf());
            statement->Prepare(CWideString(u"SELECT COUNT(*) FROM T_Volume WHERE C_VolumeName = ?"));
            statement->Set(1, name.GetString());
            statement->Execute();
            int32_t count = 0;
            if (statement->Fetch() && statement->Get(1, count))
                count = 0;
            statement.Clear();
            transaction->Commit();
            return count > 0 ? 1 : 0;
        },
        [](const FBL::Exception& e) { CDBAccess::Log(1, u"QZDBAVolumenameExists " + ExceptionText(e) + u"\n"); });
    return result > 0 ? 1 : 0;
}

namespace {

// An operation of the process-wide map, which is held for the call.
template <class Call>
int32_t OnGlobalMap(Call&& call)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return call(*global.map);
}

}  // namespace

int32_t QZDBConstructDir(IQZDBDirectory** out, const char16_t* path, int32_t location, uint32_t serial,
                         const char16_t* /*drive*/)
{
    return OnGlobalMap([&](CDBAccessMap& map) { return map.ConstructDir(out, path, location, serial); });
}

int32_t QZDBGetDirsWithFlags(IQZDBDirIterator** out, uint32_t flags, TDirFlagsMatch match)
{
    return OnGlobalMap([&](CDBAccessMap& map) { return map.GetDirsWithFlags(out, flags, match); });
}

int32_t QZDBGetExtension(IQZDBExtension** out, const char16_t* name)
{
    return OnGlobalMap([&](CDBAccessMap& map) { return map.GetExtension(out, name); });
}

int32_t QZDBGetExtensions(IQZDBExtensions** out)
{
    return OnGlobalMap([&](CDBAccessMap& map) { return map.GetExtensions(out); });
}

int32_t QZDBCreateCategory(const char16_t* name, IQZDBCategory* parent, IQZDBBuffer* icon, IQZDBCategory** out,
                           int32_t flags)
{
    return OnGlobalMap([&](CDBAccessMap& map) { return map.CreateCategory(out, name, parent, icon, flags); });
}

int32_t QZDBDDeleteAllEntries(IQZDBProgress* progress)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CDBAccessMap& map = *global.map;
    const int32_t result = RunOnConnection(map, [&map, progress](CDBAccess& connection) -> int32_t {
        const int32_t deleted = DeleteBackupFiles(map);
        if (deleted < 0)
            return deleted;
        DeleteAllRows(connection.GetDatabase(), progress);
        return QZDB_OK;
    });
    if (result < 0)
        return result;
    map.StartTELU(1);
    return QZDB_OK;
}

namespace {

// Stops what holds the catalogue's files open for the uninstall's delete:
// the service (unless this process is it) and the database server.
void StopCatalogueHolders()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceStatus status;
    if (scm.QueryStatus(kTeluServiceName, status) == 0 && status.currentState != platform::SERVICE_STOPPED &&
        status.processId != static_cast<uint32_t>(::getpid()))
    {
        CDBAccess::Log(2, u"QZDBDeleteDatabaseFiles : stopping the service, which holds the catalogue's files\n");
        CDBAccessMap::StopService(kTeluServiceName);
    }
    if (scm.QueryStatus(kServerServiceName, status) != 0 || status.currentState == platform::SERVICE_STOPPED)
        return;
    CDBAccess::Log(2, u"QZDBDeleteDatabaseFiles : stopping the database server, which holds the catalogue's files\n");
    CGlobalMapRef global;
    if (global.map != nullptr)
        global.map->ShutdownServer();
    else
        CDBAccessMap::StopService(kServerServiceName);
}

}  // namespace

int32_t QZDBDeleteDatabaseFiles()
{
    QzPath database;
    int32_t result = CDBAccessMap::QZDBGetDatabaseFilePath(database);
    CErrorStatus status(QZDB_E_FAIL);
    // The library's own folder only: a folder the user chose may hold
    // anything. The library writes the folder in mixed case, so the
    // comparison ignores case.
    if (result >= 0 && UpperCase(database.GetPath()).Find(u"\\BRENVO\\COMMON\\DATABASE\\") >= 0)
    {
        const CWideString folder = database.GetFolder();
        // Each file goes through the folder's keeper: judged under its
        // lock and deleted only as judged, never while a process holds it.
        CCatalogueKeeper keeper(database.GetPath());
        if (keeper.Refused())
        {
            // Without the lock nothing is deleted or stopped.
            const CWideString line = u"Nothing is deleted: " + keeper.Refusal() + u"\n";
            CDBAccess::Log(1, line);
            status.GetTextStream() += line;
            result = QZDB_E_DATABASE_IN_USE;
        }
        // The delete is made now or refused: a file left for the next start
        // would be kept there by what its holder writes as it stops.
        const auto deleteFile = [&](const CWideString& file, std::vector<CWideString>* held) {
            platform::FileIdentity judged;
            const bool isFile = CCatalogueKeeper::Judge(file, judged);
            if (isFile && keeper.Delete(file, judged))
                return;
            const uint32_t error = platform::GetLastError();
            if (error == platform::ERROR_FILE_NOT_FOUND)
                return;
            if (isFile && error == platform::ERROR_SHARING_VIOLATION && held != nullptr)
            {
                held->push_back(file);
                return;
            }
            CWideString line = u"Could not delete: \"" + file + u"\". LastError: " + Decimal(error);
            // A holder left once the service and the server are stopped is
            // named: the caller learns why the file stays.
            if (error == platform::ERROR_SHARING_VIOLATION)
            {
                const platform::FileHolder holder = platform::FindFileHolder(HostPathOf(file).ToUtf8());
                line += holder ? u" (held open by " + CWideString::FromUtf8(holder.Text()) + u"; it is not deleted)"
                               : CWideString(u" (held open; it is not deleted)");
                if (result >= 0)
                    result = QZDB_E_DATABASE_IN_USE;
            }
            else
                result = QZDB_E_FAIL;
            CDBAccess::Log(1, line + u"\n");
            status.GetTextStream() += line + u"\n";
        };
        std::vector<CWideString> held;
        platform::WIN32_FIND_DATAW data;
        platform::FindHandle find = keeper.Refused() ? nullptr : platform::FindFirstFile(folder + u"*", data);
        if (find != nullptr)
        {
            do
            {
                // The lock's file stays: its name gone while the lock is
                // held (or just after) lets another process lock a new
                // file at the same time. The folder's removal takes it.
                if ((data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                    CWideString(data.cFileName) == kKeeperLockFileName)
                    continue;
                deleteFile(folder + data.cFileName, &held);
            } while (platform::FindNextFile(find, data));
            platform::FindClose(find);
        }
        if (!held.empty())
        {
            StopCatalogueHolders();
            for (const CWideString& file : held)
                deleteFile(file, nullptr);
        }
    }
    if (result < 0)
    {
        status.SetStatus(result);
        CGlobalMapRef global;
        if (global.map != nullptr)
            global.map->StoreErrorText(status);
    }
    return result;
}

int32_t QZDBVerifyIndexesAndConstraints()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CDBAccessMap& map = *global.map;
    const int32_t result = RunOnConnection(map, [](CDBAccess& connection) -> int32_t {
        FBL::IDatabase* db = connection.GetDatabase();
        {
            FBL::Transaction transaction = StartedTransaction(db, FBL::amWrite, FBL::lrNoWait, FBL::ilConsistency);
            CIndexes indexes;
            indexes.RecomputeAll(transaction.intf(), db);
            transaction->Commit();
        }
        {
            FBL::Transaction transaction = StartedTransaction(db, FBL::amWrite, FBL::lrNoWait, FBL::ilConsistency);
            CConstraints constraints;
            constraints.RecomputeAll(transaction.intf(), db);
            transaction->Commit();
        }
        return QZDB_OK;
    });
    if (result < 0)
        return result;
    map.StartTELU(1);
    return QZDB_OK;
}

int32_t QZDBRemoveAllDBFiles()
{
    CDBAccess::CloseTrace();
    return CDBAccessMap::RemoveAllDBFiles();
}

int32_t QZDBRemoveRegistry()
{
    return CDBAccessMap::RemoveRegistry();
}

int32_t QZDBRemoveDBService()
{
    return CDBAccessMap::RemoveDBService();
}

int32_t QZDBResetServerAccounts()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->ResetAccounts();
}

}  // namespace qzdba
