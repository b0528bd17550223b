// Backups through the server's service manager (rotating, dated, on
// request) and the restore that replaces the live database file, with the
// old file kept aside as TmpRest.fdb until the restored one opens.
#include <cstdio>
#include <memory>

#include "fbl/Service.h"
#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "platform/Win32Error.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/Generation.h"

namespace qzdba {

namespace {

constexpr char16_t kTempRestoreName[] = u"TmpRest.fdb";
// Slots 6 and 7 are refreshed only when older than this many units of a
// file time's high half (2^32 x 100 ns each, about 29.8 days in all).
constexpr uint32_t kOldAgeHighUnits = 6000;

void Pause(uint32_t milliseconds)
{
    CurrentRetryTiming().Sleep(milliseconds);
}

QzPath BackupFolder(const QzPath& databasePath)
{
    QzPath folder(databasePath.GetFolder());
    folder.AppendFolder(u"DBBackup");
    return folder;
}

QzPath RotatingSlot(const QzPath& folder, int32_t n)
{
    QzPath slot(folder);
    CWideString name;
    name.Format(u"BRENVO_%i.FBK", n);
    slot.SetNameExt(name);
    return slot;
}

bool Exists(const CWideString& path)
{
    return platform::GetFileAttributes(path) != platform::INVALID_FILE_ATTRIBUTES;
}

// Missing, or last written more than the age limit ago (or in the future).
bool MissingOrOld(const QzPath& file)
{
    platform::FILETIME written;
    if (!platform::GetFileTimes(file.GetPath(), nullptr, nullptr, &written))
        return true;
    platform::FILETIME now;
    platform::GetSystemTimeAsFileTime(now);
    const uint32_t age = now.dwHighDateTime - written.dwHighDateTime;
    return age > kOldAgeHighUnits;
}

// The service's output read to its end; a failure in it raises. With
// `mark`, `marked` tells whether a line held it.
CWideString ReadServiceOutput(FBL::IService* service, size_t& lines, const char16_t* mark = nullptr,
                              bool* marked = nullptr)
{
    CWideString first;
    lines = 0;
    while (const char16_t* line = service->WaitMsg())
    {
        if (lines++ == 0)
            first = line;
        if (mark != nullptr && CWideString(line).Find(mark) >= 0)
            *marked = true;
    }
    return first;
}

// The last step of a restore that read its backup to the end. A backup cut
// short ends the server's restore early without an error and without this
// line, leaving a database with part of the rows.
constexpr char16_t kRestoreFinishedLine[] = u"finishing, closing, and going home";

// The server may finish a restore of a damaged backup without an error and
// leave no file, or an empty or foreign database. The restored file counts
// only when it attaches as it is (no repair may create it), has the
// current structure and carries the catalogue's schema; `reason` says why
// not.
bool RestoredDatabaseIsSound(FBL::IGDS* gds, const CWideString& server, const QzPath& database,
                             const CWideString& user, const CWideString& password, int requiredODS,
                             CWideString& reason)
{
    if (!Exists(database.GetPath()))
    {
        reason = u"the restore left no database file";
        return false;
    }
    try
    {
        FBL::Database attached(gds->DatabaseFactory(server, DatabaseHostPath(database), user, password));
        if (!attached)
        {
            reason = u"no database object";
            return false;
        }
        attached->Connect();
        const int ods = attached->ODSMajor();
        const bool schema = ods >= requiredODS && CarriesCurrentSchema(attached.intf());
        attached->Disconnect();
        if (ods < requiredODS)
            reason = u"ODS version " + Decimal(ods);
        else if (!schema)
            reason = u"the restored database carries no catalogue";
        return ods >= requiredODS && schema;
    }
    catch (const FBL::Exception& e)
    {
        reason = ExceptionText(e);
        return false;
    }
}

}  // namespace

void CDBAccessMap::Backup(const QzPath& databasePath, const QzPath& backupPath)
{
    CDBAccess::Log(3, u"CDBAccessMap::Backup : " + databasePath.GetPath() + u" to " + backupPath.GetPath() + u"\n");
    const int32_t folder = CheckDirectory(backupPath.GetFolder(), false, false);
    if (folder < 0)
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Backup"), CWideString(u"CheckDirectory failed "), folder);
    // The server writes the file as root, in a folder the Local group writes
    // in: the file is made here first as the caller's own plain file, so the
    // server never follows a link planted in its place nor writes another
    // account's file (the sticky folder keeps the planted entry's owner from
    // swapping it afterwards).
    const CWideString hostBackup = DatabaseHostPath(backupPath);
    std::FILE* target = platform::OpenHostFileStream(hostBackup.ToUtf8(), true, 0640);
    if (target == nullptr && platform::GetLastError() == platform::ERROR_ACCESS_DENIED &&
        platform::DeleteFile(backupPath.GetPath()))
        target = platform::OpenHostFileStream(hostBackup.ToUtf8(), true, 0640);
    if (target == nullptr)
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Backup"),
                                     u"The backup file could not be made: " + backupPath.GetPath(),
                                     platform::GetLastError() == platform::ERROR_ACCESS_DENIED ? QZDB_E_ACCESS_DENIED
                                                                                               : QZDB_E_FAIL);
    std::fclose(target);
    // The server writes it under its own account, never root's: the file and
    // the catalogue's backup folder are that account's (root only).
    HandDatabaseFolderToServer(databasePath.GetPath());
    platform::HandFileToDatabaseServer(hostBackup.ToUtf8());
    const CWideString password = GetPasssword();
    const CWideString user = GetUser();
    FBL::Service service(GetGDS()->ServiceFactory(GetConnectServer(), user, password));
    if (!service)
        ThrowNoObject(QZDB_SOURCE_LINE());
    service->Connect();
    service->Backup(DatabaseHostPath(databasePath), hostBackup, FBL::bkVerbose);
    // Only an output read to its end tells that the server finished the file.
    size_t lines = 0;
    const CWideString first = ReadServiceOutput(service.intf(), lines);
    CDBAccess::Log(3, u"Backup returned : " + first + u" (" + Decimal(static_cast<int64_t>(lines)) + u" lines)\n");
    service->Disconnect();
}

int32_t CDBAccessMap::QZDBAutoBackupFile(int32_t dated, const QzPath& databasePath)
{
    CDBAccess* connection = GetThreadAccess(true);
    if (connection == nullptr)
        return QZDB_E_OUTOFMEMORY;
    CDBAccessRef hold(connection);
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            const QzPath folder = BackupFolder(databasePath);
            if (dated != 0)
            {
                platform::SYSTEMTIME now;
                platform::GetSystemTime(now);
                QzPath candidate;
                bool found = false;
                for (int i = 0; i < 100 && !found; ++i)
                {
                    CWideString name;
                    name.Format(u"DBBackup\\BRENVO_%04i_%02i_%02i_%i.FBK", now.wYear, now.wMonth, now.wDay, i);
                    candidate.SetPath(folder.GetPath() + name);
                    platform::WIN32_FIND_DATAW data;
                    platform::FindHandle find = platform::FindFirstFile(candidate.GetPath(), data);
                    if (find == nullptr)
                        found = true;
                    else
                        platform::FindClose(find);
                }
                if (!found)
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::QZDBAutoBackupFile"),
                                                 CWideString(u"Could not find free file"), QZDB_E_FAIL);
                Backup(databasePath, candidate);
            }
            else
            {
                const uint32_t replace = platform::MOVEFILE_REPLACE_EXISTING;
                const QzPath slot7 = RotatingSlot(folder, 7);
                const QzPath slot6 = RotatingSlot(folder, 6);
                if (MissingOrOld(slot7) && !platform::MoveFileEx(slot6.GetPath(), slot7.GetPath(), replace))
                    CheckDirectory(slot7.GetFolder(), false, false);
                QzPath target;
                if (MissingOrOld(slot6))
                    target = slot6;
                for (int32_t n = 5; n >= 1; --n)
                {
                    const QzPath slot = RotatingSlot(folder, n);
                    if (!target.IsEmpty())
                        platform::MoveFileEx(slot.GetPath(), target.GetPath(), replace);
                    target = slot;
                }
                Backup(databasePath, RotatingSlot(folder, 1));
            }
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status) && status.CanRetry())
                continue;
            CDBAccess::Log(1, u"CDBAccessMap::QZDBAutoBackupFile could not handle : " + ExceptionText(e) + u"\n");
            return FailedStatus(status);
        }
    }
}

int32_t CDBAccessMap::QZDBAutoBackup(int32_t dated, int32_t allUsers)
{
    CDBAccess::Log(3, u"CDBAccessMap::QZDBAutoBackup : " + Decimal(dated) + u" , " + Decimal(allUsers) + u"\n");
    if (allUsers != 0 && IsUserDependent())
    {
        int32_t result = QZDB_OK;
        platform::RegKey users;
        if (platform::RegKey::Open(platform::RegRoot::Users, CWideString(), platform::KEY_READ, users) != 0)
            return QZDB_E_FAIL;
        CWideString user;
        for (uint32_t i = 0; users.EnumKey(i, user) == 0; ++i)
        {
            CWideString location;
            if (RegQueryValueDB(u"DBLocation", location, user + u"\\" + kConfigKey, platform::RegRoot::Users) < 0)
            {
                CDBAccess::Log(2, u"CDBAccessMap::QZDBAutoBackup : Could not read DBDir from user " + user + u"\n");
                continue;
            }
            // The stored folder may hold %VAR% like the machine's does.
            CWideString folder = ExpandEnvironmentText(location);
            QzPath::AddBackslash(folder);
            QzPath path(folder);
            path.SetNameExt(kDatabaseFileName);
            const uint32_t attributes = platform::GetFileAttributes(path.GetPath());
            if (attributes != platform::INVALID_FILE_ATTRIBUTES &&
                (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 && QZDBAutoBackupFile(dated, path) < 0)
                result = QZDB_E_FAIL;
        }
        return result;
    }
    try
    {
        VerifyDBFolder();
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, u"CDBAccessMap::QZDBAutoBackup : GetDBFile excepts : " + ExceptionText(e) + u"\n");
        return QZDB_E_FAIL;
    }
    return QZDBAutoBackupFile(dated, GetDatabaseFile());
}

int32_t CDBAccessMap::BackupTo(const char16_t* backupPath)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CDBAccessMap& map = *global.map;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = map.GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    CDBAccessRef hold(connection);
    for (;;)
    {
        try
        {
            map.VerifyDBFolder();
            const QzPath database = map.GetDatabaseFile();
            CDBAccess::Log(3, u"CDBAccessMap::BackupTo : " + database.GetPath() + u"\n");
            const uint32_t attributes = platform::GetFileAttributes(database.GetPath());
            if (attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
            {
                map.Backup(database, QzPath(backupPath != nullptr ? backupPath : u""));
                return QZDB_OK;
            }
            if (attributes != platform::INVALID_FILE_ATTRIBUTES)
                CDBAccess::Log(2, u"CDBAccessMap::BackupTo DB-files-path is directory\n");
            else
                CDBAccess::Log(2, u"CDBAccessMap::BackupTo DB-files coes not exist\n");
            return QZDB_E_FAIL;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status) && status.CanRetry())
                continue;
            CDBAccess::Log(1, u"CDBAccessMap::CDBAccessMap::BackupTo could not handle : " + ExceptionText(e) + u"\n");
            return FailedStatus(status);
        }
    }
}

int32_t CDBAccessMap::GetBackupFileName(int32_t n, CWideString& out)
{
    QzPath database;
    const int32_t result = QZDBGetDatabaseFilePath(database);
    if (result < 0)
        return result;
    out = RotatingSlot(BackupFolder(database), n).GetPath();
    return result;
}

int32_t CDBAccessMap::RestoreBackup(const char16_t* backupPath, int32_t traceLevel, const char16_t* tracePath,
                                    bool append)
{
    CDBAccess::Login(traceLevel, tracePath, append);
    const QzPath backup(backupPath != nullptr ? backupPath : u"");
    LogBanner(u"CDBAccessMap::RestoreBackup " + backup.GetPath());
    CCritSectLock lock(m_lock);

    // The service host is stopped for the swap and, when the restore fails,
    // left as it was found.
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceStatus teluState;
    const bool teluWasRunning = scm.QueryStatus(kTeluServiceName, teluState) == 0 &&
                                teluState.currentState != platform::SERVICE_STOPPED;
    StopService(kTeluServiceName);
    Logout();

    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess::Log(3, u"Going top get GetDBFile Path\n");
    QzPath database;
    try
    {
        CopyDatabaseFilePath(database);
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RestoreBackup : " + ExceptionText(e) + u"\n");
        return QZDB_E_FAIL;
    }
    QzPath temp(database);
    temp.SetNameExt(kTempRestoreName);
    CDBAccess::Log(3, u"Going to move \"" + database.GetPath() + u"\" to \"" + temp.GetPath() + u"\"\n");

    // A file that any process holds open is not moved (error 32): moving it
    // under a running attachment would lose that attachment's writes.
    bool moved = false;
    for (int attempt = 1; attempt <= 10 && !moved; ++attempt)
    {
        if (platform::MoveFileEx(database.GetPath(), temp.GetPath(), platform::MOVEFILE_REPLACE_EXISTING))
        {
            moved = true;
            break;
        }
        const uint32_t error = platform::GetLastError();
        Pause(1000);
        const CWideString text =
            u"CDBAccessMap::BackupTo could not copy db-file top temp file. Last error: " + Decimal(error) + u"\n";
        CDBAccess::Log(2, text);
        status.GetTextStream() += text;
        if (error == platform::ERROR_SHARING_VIOLATION)
        {
            status.SetStatus(QZDB_E_DATABASE_IN_USE);
            if (attempt == 6)
            {
                CErrorStatus shutdown(QZDB_E_FAIL);
                ShutdownServer(shutdown);
            }
        }
        else
            status.SetStatus(QZDB_E_FAIL);
    }

    bool connected = false;
    if (!moved)
    {
        CDBAccess::Log(1, u"CDBAccessMap::BackupTo (no DB) could not handle : " + status.GetText() + u"\n");
    }
    else
    {
        CDBAccess::Log(3, u"done\n");
        status.SetStatus(QZDB_OK);
        SetRepairMode(true);
        int attempt = 0;
        do
        {
            ++attempt;
            CDBAccess* connection = nullptr;
            try
            {
                CDBAccess::Log(3, u"Going to restore with service\n");
                // The server restores only into a new file: what a failed
                // attempt left goes (the old database is safe in the copy).
                if (attempt > 1 && Exists(database.GetPath()))
                    platform::DeleteFile(database.GetPath());
                const CWideString password = GetPasssword();
                if (password.IsEmpty())
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::GetPasssword()"), CWideString(u"empty"),
                                                 QZDB_E_FAIL);
                const CWideString user = GetUser();
                FBL::Service service(GetGDS()->ServiceFactory(GetConnectServer(), user, password));
                if (!service)
                    ThrowNoObject(QZDB_SOURCE_LINE());
                service->Connect();
                // Verbose: only the output tells that the whole backup was read.
                service->Restore(DatabaseHostPath(backup), DatabaseHostPath(database), 0, FBL::rsVerbose);
                size_t lines = 0;
                bool finished = false;
                ReadServiceOutput(service.intf(), lines, kRestoreFinishedLine, &finished);
                service->Disconnect();
                CWideString unsound = u"the restore stopped before the end of the backup";
                if (!finished || !RestoredDatabaseIsSound(GetGDS(), GetConnectServer(), database, user,
                                                          password, GetRequiredODS(), unsound))
                {
                    // Restoring the same backup again gives the same file:
                    // the old database goes back.
                    const CWideString text = u"DBRestore: the restored database cannot be used: " + unsound + u"\n";
                    CDBAccess::Log(1, text);
                    status.GetTextStream() += text;
                    status.SetStatus(QZDB_E_FAIL);
                    break;
                }
                SetRepairMode(false);
                SetStartupDone(false);
                CDBAccess::Log(3, u"Done.\nGoin to open restored DB ... \n");
                connection = GetDBAccessPtr(status);
                if (connection == nullptr)
                {
                    status.SetStatus(QZDB_E_FAIL);
                    status.GetTextStream() += u"DBRestore could not get DB-object\n";
                    SetRepairMode(true);
                    continue;
                }
                connected = true;
                if (Exists(temp.GetPath()))
                    platform::DeleteFile(temp.GetPath());
                std::unique_ptr<IQzTELU> telu(CreateTeluClient());
                if (telu)
                    telu->NotifyWatchDirChanged();
                else
                {
                    // Making the class object would have started the service
                    // host; without one it is started as it was running.
                    CDBAccess::Log(2, u"CDBAccessMap::RestoreBackup : no server registered for QzTELU\n");
                    if (teluWasRunning)
                        scm.StartService(kTeluServiceName);
                }
                CDBAccess::Log(3, u"Restore completely succeeded!\n");
                status.SetStatus(QZDB_OK);
                return QZDB_OK;
            }
            catch (const FBL::Exception& e)
            {
                int retry = 0;
                if (connection != nullptr)
                    retry = connection->HandleException(e, status);
                else
                    retry = HandleException(e, status);
                if (retry == 1)
                {
                    SetRepairMode(true);
                    continue;
                }
                if (connection != nullptr)
                    CDBAccess::Log(1, u"CDBAccessMap::BackupTo could not handle : " + ExceptionText(e) + u"\n");
                else
                {
                    CDBAccess::Log(1, u"CDBAccessMap::BackupTo (no DB) could not handle : " + ExceptionText(e) + u"\n");
                    status.AddException(e);
                    status.EnsureFailure();
                }
                break;
            }
        } while (status.CanRetry());

        // Roll back: the old database goes back under its own name.
        CDBAccess::Log(3, u"Going to roll back.\n");
        SetRepairMode(false);
        status.EnsureFailure();
        for (int retry = 0; !platform::MoveFileEx(temp.GetPath(), database.GetPath(), platform::MOVEFILE_REPLACE_EXISTING);
             ++retry)
        {
            if (retry == 100)
            {
                platform::MoveFileEx(temp.GetPath(), database.GetPath(), platform::MOVEFILE_DELAY_UNTIL_REBOOT);
                break;
            }
            const uint32_t error = platform::GetLastError();
            Pause(100);
            const CWideString text =
                u"CDBAccessMap::BackupTo could not copy backup to db-file. Last error: " + Decimal(error) + u"\n";
            CDBAccess::Log(2, text);
            status.GetTextStream() += text;
            if (error == platform::ERROR_FILE_NOT_FOUND)
            {
                status.SetStatus(QZDB_E_FAIL);
                break;
            }
            if (error == platform::ERROR_SHARING_VIOLATION)
            {
                status.SetStatus(QZDB_E_DATABASE_IN_USE);
                if (retry == 50)
                {
                    CErrorStatus shutdown(QZDB_E_FAIL);
                    ShutdownServer(shutdown);
                }
            }
            else
                status.SetStatus(QZDB_E_FAIL);
        }
        SetStartupDone(false);
    }

    if (teluWasRunning)
        scm.StartService(kTeluServiceName);
    if (!connected)
        StoreErrorText(status);
    return FailedStatus(status);
}

}  // namespace qzdba
