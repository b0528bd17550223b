// File-system change mirroring, and the catalogue id of a local file path.
#include "qzdba/library/Filesys.h"

#include <functional>
#include <new>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/query/PathSplitter.h"
#include "qzdba/query/WriteStatement.h"

namespace qzdba {

using QzOSAL::QzPath;

namespace {

[[noreturn]] void Fail(const char16_t* context, const CWideString& message, int32_t status)
{
    throw CFBLExtensionException(CWideString(context), message, status);
}

bool IsNullOrEmpty(const char16_t* text)
{
    return text == nullptr || *text == 0;
}

// The WHERE text that finds a file row by directory, name and volume clause.
CWideString FileRowWhere(const CWideString& quotedName, const CWideString& quotedDirectory,
                         const CWideString& volumeClause)
{
    return u" WHERE C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE C_Filename=" + quotedName +
           u") AND C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE C_Directory=" + quotedDirectory +
           u" AND C_RefVolumeID=" + volumeClause + u")";
}

CWideString VolumeById(int32_t volumeId)
{
    return Decimal(volumeId);
}

CWideString VolumeByCondition(const CDBVolumeInfo& info)
{
    CWideString clause(u"(SELECT C_VolumeID FROM T_Volume WHERE");
    info.AppendVolumeCondition(clause);
    return clause + u")";
}

CWideString FileSelect(const CDBFileInfo& info)
{
    return u"SELECT C_FileID,C_LastWriteTime FROM T_Files" +
           FileRowWhere(info.GetQuotedFileName(), info.GetQuotedDirectory(), VolumeByCondition(info));
}

CWideString Quoted(const CWideString& text)
{
    CWideString sql;
    WriteSQLString(sql, text);
    return sql;
}

}  // namespace

// ---- CDBFileInfo::GetFileID

int32_t CDBFileInfo::GetFileID(CDBAccess* connection, bool insert, FBL::ITransaction* transaction) const
{
    FBL::IDatabase* database = connection->GetDatabase();
    FBL::Transaction own;
    FBL::ITransaction* tx = transaction;
    if (tx == nullptr)
    {
        own = FBL::Transaction(FBL::TransactionFactory(database, insert ? FBL::amWrite : FBL::amRead,
                                                       FBL::ilConcurrency, insert ? FBL::lrNoWait : FBL::lrWait, 0));
        if (!own)
            ThrowNoObject(QZDB_SOURCE_LINE());
        tx = own.intf();
    }
    if (!tx->Started())
        tx->Start();
    FBL::Statement statement(FBL::StatementFactory(database, tx));
    if (!statement)
        ThrowNoObject(QZDB_SOURCE_LINE());
    const CWideString sql = FileSelect(*this);
    CDBAccess::Log(3, u"CDBFileInfo::GetFileID: " + sql + u"\n");
    statement->Execute(sql);
    if (statement->Fetch())
    {
        int32_t id = 0;
        if (statement->Get(1, id))
            Fail(u"CDBDirInfo::GetDirID", CWideString(u"get failed"), QZDB_E_FAIL);
        statement->Close();
        if (own && own->Started())
            own->Commit();
        return id;
    }
    statement->Close();
    if (own && own->Started())
        own->Commit();
    // No row: 0 matches no file, so a lookup by that id finds nothing.
    if (!insert)
        return 0;

    CWrite* writer = new (std::nothrow) CWrite(connection);
    if (writer == nullptr)
        Fail(u"CDBDirInfo::GetDirID", CWideString(u"could not construct IQZDBWrite"), QZDB_E_FAIL);
    writer->AddRef();
    struct Releaser
    {
        CWrite* w;
        ~Releaser() { w->Release(); }
    } release{writer};
    writer->SetPath(m_path);
    int32_t result = writer->Execute();
    if (result < 0)
        Fail(u"CDBDirInfo::GetDirID", CWideString(u"IQZDBWrite::execute failed"), result);
    int32_t id = 0;
    result = writer->GetFileID(&id);
    if (result < 0)
        Fail(u"CDBDirInfo::GetDirID", CWideString(u"IQZDBWrite::GetFileID failed"), result);
    writer->Commit();
    if (transaction != nullptr)
    {
        // The caller's snapshot would not see the new row.
        transaction->Commit();
        transaction->Start();
    }
    return id;
}

// ---- CFileSysChange

CFileSysChange::CFileSysChange(CDBAccess* connection) : m_connection(connection)
{
    m_connection->AddRef();
}

CFileSysChange::~CFileSysChange()
{
    m_connection->Release();
}

FBL::Transaction CFileSysChange::StartTransaction(int accessMode, int lockResolution)
{
    return StartedTransaction(m_connection->GetDatabase(), accessMode, lockResolution);
}

FBL::Statement CFileSysChange::NewStatement(FBL::Transaction& transaction)
{
    return StatementOn(m_connection->GetDatabase(), transaction.intf());
}

void CFileSysChange::Run(FBL::Statement& statement, const char16_t* context, const CWideString& sql)
{
    CDBAccess::Log(3, context + sql + u"\n");
    statement->Execute(sql);
}

void CFileSysChange::LocalFileChange(const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag)
{
    if (IsNullOrEmpty(oldPath))
        return;
    const QzPath from(oldPath);
    const bool hasNew = !IsNullOrEmpty(newPath);
    const QzPath to(hasNew ? newPath : u"");
    if (from.IsFolderPath())
    {
        if (!hasNew)
            return RemoveDir(from);
        if (!to.IsFolderPath())
            Fail(u"CFileSysChange::LocalFileChange", CWideString(u"howto move a dir into a single file?"),
                 QZDB_E_INVALIDARG);
        if (CWideString(oldPath).CompareNoCase(CWideString(newPath)) == 0)
            return;
        if (moveFlag == 1)
            return MoveLocalDir(from, to);
        return CopyLocalDir(from, to);
    }
    if (!hasNew)
        return RemoveFile(from);
    if (CWideString(oldPath).CompareNoCase(CWideString(newPath)) == 0)
        return RefreshFileDate(from);
    QzPath target(to);
    if (target.IsFolderPath())
        target.SetNameExt(from.GetNameExt());
    CopyOrMoveFile(from, target, moveFlag);
}

void CFileSysChange::FileChange(int32_t volumeId, const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag)
{
    if (IsNullOrEmpty(oldPath))
        return;
    const QzPath from(oldPath);
    const bool hasNew = !IsNullOrEmpty(newPath);
    const QzPath to(hasNew ? newPath : u"");
    if (from.IsFolderPath())
    {
        if (!hasNew)
            return RemoveDir(volumeId, from);
        if (!to.IsFolderPath())
            Fail(u"CFileSysChange::FileChange", CWideString(u"howto move a dir into a single file?"),
                 QZDB_E_INVALIDARG);
        if (CWideString(oldPath).CompareNoCase(CWideString(newPath)) == 0)
            return;
        if (moveFlag == 1)
            return MoveDir(volumeId, from, to);
        return CopyDir(volumeId, from, to);
    }
    if (!hasNew)
        return RemoveFile(volumeId, from);
    if (CWideString(oldPath).CompareNoCase(CWideString(newPath)) == 0)
        return;
    QzPath target(to);
    if (target.IsFolderPath())
        target.SetNameExt(from.GetNameExt());
    CopyOrMoveFile(volumeId, from, target, moveFlag);
}

void CFileSysChange::RefreshFileDate(const QzPath& path)
{
    platform::FILETIME onDisk{};
    if (!platform::GetFileTimes(path.GetPath(), nullptr, nullptr, &onDisk))
        return;
    // The lookup runs on this connection: the process-wide map may be
    // another database altogether.
    int32_t fileId = 0;
    int64_t stored = 0;
    bool storedNull = true;
    try
    {
        const CDBFileInfo info(path.GetPathText());
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::RefreshFileDate: ", FileSelect(info));
        if (!statement->Fetch() || statement->Get(1, fileId))
            return;
        storedNull = statement->Get(2, stored);
        statement->Close();
        tx->Commit();
    }
    catch (const CFBLExtensionException&)
    {
        return;
    }
    const int64_t current = static_cast<int64_t>(platform::ToUInt64(onDisk));
    if (!storedNull && stored == current)
        return;

    CWrite* writer = new (std::nothrow) CWrite(m_connection);
    if (writer == nullptr)
        Fail(u"CFileSysChange::LocalFileChange", CWideString(u"refresh of file date failed"), QZDB_E_OUTOFMEMORY);
    writer->AddRef();
    struct Releaser
    {
        CWrite* w;
        ~Releaser() { w->Release(); }
    } release{writer};
    int32_t result = writer->SetFileID(fileId);
    if (result >= 0)
        result = writer->SetLastWriteTime(&onDisk);
    if (result >= 0)
        result = writer->Execute();
    if (result >= 0)
        result = writer->Commit();
    if (result < 0)
        Fail(u"CFileSysChange::LocalFileChange", CWideString(u"refresh of file date failed"), result);
}

void CFileSysChange::DeleteFileRows(FBL::Statement& statement, int32_t fileId)
{
    Run(statement, u"CFileSysChange::RemoveFile: ", u"DELETE FROM T_BackupInfo WHERE C_BackupFile=" + Decimal(fileId));
    Run(statement, u"CFileSysChange::RemoveFile: ", u"DELETE FROM T_Files WHERE C_FileID=" + Decimal(fileId));
}

void CFileSysChange::RemoveFile(int32_t volumeId, const QzPath& path)
{
    FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
    FBL::Statement statement = NewStatement(tx);
    Run(statement, u"CFileSysChange::RemoveFile: ",
        u"SELECT C_FileID FROM T_Files" +
            FileRowWhere(Quoted(path.GetNameExt()), Quoted(path.GetDirectory()), VolumeById(volumeId)));
    if (!statement->Fetch())
        return;
    int32_t id = 0;
    if (statement->Get(1, id))
        Fail(u"CFileSysChange::RemoveFile", CWideString(u"could not get file id!"), QZDB_E_FAIL);
    statement->Close();
    DeleteFileRows(statement, id);
    tx->Commit();
}

void CFileSysChange::RemoveFile(const QzPath& path)
{
    const CDBFileInfo info(path.GetPathText());
    const int32_t location = info.GetLocation();
    if (location < 1 || location > 4)
        Fail(u"CopyOrMoveFileEntry::GetFileID", CWideString(u"unexpected Locationtype!"), QZDB_E_INVALIDARG);
    const int32_t id = info.GetFileID(m_connection, false, nullptr);
    if (id == 0)
        return;
    FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
    FBL::Statement statement = NewStatement(tx);
    DeleteFileRows(statement, id);
    tx->Commit();
}

namespace {

// The three steps of a folder tree's removal: backup records of its files,
// its files (committed), then its directory rows that no backup names.
void RemoveTree(FBL::Transaction& tx, const CWideString& startingWith,
                const CWideString& volumeClause, const std::function<void(const CWideString&)>& run)
{
    const CWideString dirs = u"SELECT C_DirectoryID FROM T_Directory WHERE UPPER(C_Directory) STARTING WITH UPPER(" +
                             startingWith + u") AND C_RefVolumeID=" + volumeClause;
    run(u"DELETE FROM T_BackupInfo WHERE C_BackupFile IN (SELECT C_FileID FROM T_Files WHERE C_RefDirectoryID IN (" +
        dirs + u"))");
    run(u"DELETE FROM T_Files WHERE C_RefDirectoryID IN (" + dirs + u")");
    tx->Commit();
    tx->Start();
    run(u"DELETE FROM T_Directory WHERE UPPER(C_Directory) STARTING WITH UPPER(" + startingWith +
        u") AND C_RefVolumeID=" + volumeClause +
        u" AND NOT EXISTS (SELECT C_DirectoryID FROM T_Backupinfo WHERE "
        u"T_Backupinfo.C_DirectoryID=T_Directory.C_DirectoryID)");
    tx->Commit();
}

}  // namespace

void CFileSysChange::RemoveDir(int32_t volumeId, const QzPath& folder)
{
    FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
    FBL::Statement statement = NewStatement(tx);
    RemoveTree(tx, Quoted(folder.GetDirectory()) + m_connection->GetCollation_intern(1),
               VolumeById(volumeId),
               [&](const CWideString& sql) { Run(statement, u"CFileSysChange::RemoveDir: ", sql); });
}

void CFileSysChange::RemoveDir(const QzPath& folder)
{
    const CDBDirInfo info(folder.GetPathText(), false);
    const CWideString volume = VolumeByCondition(info);
    FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
    FBL::Statement statement = NewStatement(tx);
    RemoveTree(tx, info.GetQuotedDirectory() + m_connection->GetCollation_intern(1), volume,
               [&](const CWideString& sql) { Run(statement, u"CFileSysChange::RemoveDir: ", sql); });
}

void CFileSysChange::CopyOrMoveFile(int32_t volumeId, const QzPath& oldPath, const QzPath& newPath, int32_t moveFlag)
{
    int32_t id = 0;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrNoWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::CopyOrMoveFile: ",
            u"SELECT C_FileID FROM T_Files" +
                FileRowWhere(Quoted(oldPath.GetNameExt()), Quoted(oldPath.GetDirectory()), VolumeById(volumeId)));
        if (!statement->Fetch())
            Fail(u"CFileSysChange::CopyOrMoveFile", CWideString(u"fetch fail"), QZDB_E_FAIL);
        if (statement->Get(1, id))
            Fail(u"CFileSysChange::CopyOrMoveFile", CWideString(u"could not get file id!"), QZDB_E_FAIL);
        statement->Close();
        tx->Commit();
    }
    CopyOrMoveFileEntry(volumeId, id, newPath, moveFlag);
}

void CFileSysChange::CopyOrMoveFile(const QzPath& oldPath, const QzPath& newPath, int32_t moveFlag)
{
    const CDBFileInfo info(oldPath.GetPathText());
    const int32_t location = info.GetLocation();
    if (location < 1 || location > 4)
        Fail(u"CopyOrMoveFileEntry::GetFileID", CWideString(u"unexpected Locationtype!"), QZDB_E_INVALIDARG);
    // The row is read on this connection: the process-wide map may be
    // another database altogether.
    int32_t id = 0;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::CopyOrMoveFile: ",
            u"SELECT C_FileID FROM T_Files" +
                FileRowWhere(info.GetQuotedFileName(), info.GetQuotedDirectory(), VolumeByCondition(info)));
        if (!statement->Fetch())
            return;
        if (statement->Get(1, id))
            Fail(u"CopyOrMoveFile", CWideString(u"GetFileID failed!"), QZDB_E_FAIL);
        statement->Close();
        tx->Commit();
    }
    CopyOrMoveFileEntry(id, newPath, moveFlag);
}

int32_t CFileSysChange::FindDirectoryID(FBL::Statement& statement, const CDBDirInfo& folder)
{
    const int32_t location = folder.GetLocation();
    if (location < 1 || location > 4)
        return -1;
    return FindDirectoryID(statement, folder.GetQuotedDirectory(), VolumeByCondition(folder));
}

int32_t CFileSysChange::FindDirectoryID(FBL::Statement& statement, const CWideString& quotedDirectory,
                                        const CWideString& volumeClause)
{
    Run(statement, u"CFileSysChange::FindDirectoryID: ",
        u"SELECT C_DirectoryID FROM T_Directory WHERE C_Directory=" + quotedDirectory + u" AND C_RefVolumeID=" +
            volumeClause);
    int32_t id = -1;
    if (statement->Fetch() && statement->Get(1, id))
        id = -1;
    statement->Close();
    return id;
}

int32_t CFileSysChange::GetDirectoryID_insert(FBL::Statement& statement, const QzPath& folder, int32_t* flags)
{
    CDBDirectory* directory = new (std::nothrow) CDBDirectory(m_connection, folder.GetPathText());
    if (directory == nullptr)
        ThrowNoObject(QZDB_SOURCE_LINE());
    directory->AddRef();
    struct Releaser
    {
        CDBDirectory* d;
        ~Releaser() { d->Release(); }
    } release{directory};
    int32_t id = -1;
    if (directory->GetDirectoryID_insert(&id, statement.intf()) < 0 || id < 0)
        return -1;
    if (flags != nullptr && directory->GetFlags(flags) < 0)
        *flags = 0;
    return id;
}

int32_t CFileSysChange::GetDirectoryID_insert(FBL::Statement& statement, int32_t volumeId,
                                              const CWideString& directory, int32_t* flags)
{
    Run(statement, u"CDBDirectory::Commit ",
        u"SELECT C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Location,C_Drive FROM T_Volume WHERE C_VolumeID=" +
            Decimal(volumeId));
    if (!statement->Fetch())
        return -1;
    CWideString volumeName;
    CWideString fileSystemName;
    CWideString drive;
    int32_t serial = 0;
    int32_t location = 0;
    const bool nameNull = statement->Get(1, volumeName);
    const bool serialNull = statement->Get(2, serial);
    const bool fileSystemNull = statement->Get(3, fileSystemName);
    const bool locationNull = statement->Get(4, location);
    const bool driveNull = statement->Get(5, drive);
    statement->Close();
    if (locationNull || driveNull)
        return -1;
    CNullableString name;
    if (!nameNull)
        name.Set(volumeName);
    CNullableString fileSystem;
    if (!fileSystemNull)
        fileSystem.Set(fileSystemName);
    CWideString volumeArgs(u",0,");
    WriteSQLStringOrNull(volumeArgs, name);
    volumeArgs += u"," + (serialNull ? CWideString(u"null") : Decimal(serial)) + u",";
    WriteSQLStringOrNull(volumeArgs, fileSystem);
    volumeArgs += u"," + Decimal(location) + u"," + Quoted(drive);
    return InsertDirectoryChain(statement, directory, volumeArgs, flags);
}

int32_t CFileSysChange::TargetDirectoryID(FBL::Statement& statement, int32_t volumeId, const QzPath& folder,
                                          int32_t* flags)
{
    if (volumeId >= 0 && folder.HasNoRoot())
        return GetDirectoryID_insert(statement, volumeId, folder.GetDirectory(), flags);
    return GetDirectoryID_insert(statement, folder, flags);
}

int32_t CFileSysChange::InsertDirectoryChain(FBL::Statement& statement, const CWideString& directory,
                                             const CWideString& volumeArgs, int32_t* flags)
{
    if (directory.IsEmpty() || !directory.StartsWith(u"\\") || !directory.EndsWith(u"\\"))
        return -1;
    // Top down, so that every new row gets its parent's id and flags.
    int32_t parentId = -1;
    for (int end = directory.Find(u'\\'); end >= 0; end = directory.Find(u'\\', end + 1))
    {
        CWideString sql(u"EXECUTE PROCEDURE SP_GET_DIRID(");
        WriteSQLString(sql, directory.Left(end + 1));
        sql += volumeArgs + u"," + (parentId < 0 ? CWideString(u"null") : Decimal(parentId)) + u")";
        Run(statement, u"CDBDirectory::Commit ", sql);
        int32_t id = 0;
        if (statement->Get(1, id))
            return -1;
        parentId = id;
    }
    if (flags != nullptr)
    {
        Run(statement, u"CDBDirectory::GetFlags ",
            u"SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID=" + Decimal(parentId));
        if (!statement->Fetch() || statement->Get(1, *flags))
            *flags = 0;
        statement->Close();
    }
    return parentId;
}

void CFileSysChange::CopyOrMoveFileEntry(int32_t fileId, const QzPath& newPath, int32_t moveFlag)
{
    CopyOrMoveFileEntry(-1, fileId, newPath, moveFlag);
}

void CFileSysChange::CopyOrMoveFileEntry(int32_t volumeId, int32_t fileId, const QzPath& newPath, int32_t moveFlag)
{
    FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
    FBL::Statement statement = NewStatement(tx);
    int32_t flags = 0;
    int32_t directoryId = -1;
    QzPath folder(newPath);
    folder.SetNameExt(CWideString());
    try
    {
        directoryId = TargetDirectoryID(statement, volumeId, folder, &flags);
    }
    catch (const CFBLExtensionException&)
    {
        // A target the catalogue refuses (below an exclusion): the entry stays.
        directoryId = -1;
    }
    if (directoryId >= 0)
    {
        Run(statement, u"CopyOrMoveFileEntry : ",
            u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Quoted(newPath.GetNameExt()) + u")");
        int32_t nameId = 0;
        if (statement->Get(1, nameId))
            Fail(u"CopyOrMoveFileEntry", CWideString(u"no file name id"), QZDB_E_FAIL);
        if (moveFlag == 1)
        {
            // A row already at the target goes, but never the moved row itself
            // (a file "moved" onto its own name).
            CWideString sql(u"DELETE FROM T_Files WHERE C_RefDirectoryID=? AND C_RefFilenameID=? AND C_FileID<>?;");
            CDBAccess::Log(3, u"CopyOrMoveFileEntry : " + sql + u"\n");
            statement->Prepare(sql);
            statement->Set(1, directoryId);
            statement->Set(2, nameId);
            statement->Set(3, fileId);
            statement->Execute();
            Run(statement, u"CopyOrMoveFileEntry : ",
                u"UPDATE T_Files SET C_RefFileNameID=" + Decimal(nameId) + u", C_RefDirectoryID=" +
                    Decimal(directoryId) + u", C_FileFlags=bin_or(bin_and(C_FileFlags,-4)," + Decimal(flags & 3) +
                    u") WHERE C_FileID=" + Decimal(fileId));
        }
        else
        {
            const CWideString sql(u"EXECUTE PROCEDURE SP_COPY_ENTRY(?,?,?);");
            CDBAccess::Log(3, u"CopyOrMoveFileEntry : " + sql + u"\n");
            statement->Prepare(sql);
            statement->Set(1, fileId);
            statement->Set(2, directoryId);
            statement->Set(3, nameId);
            statement->Execute();
        }
    }
    tx->Commit();
}

void CFileSysChange::MoveLocalDir(const QzPath& oldFolder, const QzPath& newFolder)
{
    const CDBDirInfo info(oldFolder.GetPathText(), false);
    CWideString sql(u"SELECT C_VolumeID FROM t_volume WHERE");
    info.AppendVolumeCondition(sql);
    int32_t volumeId = 0;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::MoveLocalDir: ", sql);
        if (!statement->Fetch())
            Fail(u"CFileSysChange::MoveLocalDir", CWideString(u"wrong volume ID"), QZDB_E_INVALIDARG);
        if (statement->Get(1, volumeId))
            Fail(u"CFileSysChange::MoveLocalDir", CWideString(u"could not get source volume ID"), QZDB_E_FAIL);
        statement->Close();
        tx->Commit();
    }
    MoveDir(volumeId, oldFolder, newFolder);
}

void CFileSysChange::CopyLocalDir(const QzPath& oldFolder, const QzPath& newFolder)
{
    const CDBDirInfo info(oldFolder.GetPathText(), false);
    CWideString sql(u"SELECT C_VolumeID FROM t_volume LEFT JOIN t_directory on C_RefVolumeID=C_VolumeID WHERE");
    info.AppendVolumeCondition(sql);
    int32_t volumeId = 0;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::CopyLocalDir: ", sql);
        if (!statement->Fetch())
            Fail(u"CFileSysChange::CopyLocalDir", CWideString(u"wrong volume ID"), QZDB_E_INVALIDARG);
        if (statement->Get(1, volumeId))
            Fail(u"CDBDirInfo::GetDirID", CWideString(u"could not get source volume ID"), QZDB_E_FAIL);
        statement->Close();
        tx->Commit();
    }
    CopyDir(volumeId, oldFolder, newFolder);
}

void CFileSysChange::MoveDir(int32_t volumeId, const QzPath& oldFolder, const QzPath& newFolder)
{
    if (oldFolder.GetDirectory().IsEmpty())
        Fail(u"CFileSysChange::MoveDir", u"wrong old path: " + oldFolder.GetPath(), QZDB_E_INVALIDARG);
    if (newFolder.GetDirectory().IsEmpty())
        Fail(u"CFileSysChange::MoveDir", u"wrong new path: " + newFolder.GetPath(), QZDB_E_INVALIDARG);
    const char16_t* context = u"CFileSysChange::MoveDir: ";
    {
        FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
        FBL::Statement statement = NewStatement(tx);
        if (TargetDirectoryID(statement, volumeId, newFolder, nullptr) < 0)
            Fail(u"CFileSysChange::MoveDir", u"wrong new path: " + newFolder.GetPath(), QZDB_E_INVALIDARG);
        tx->Commit();
    }
    const CWideString oldVolume = u"(SELECT C_VolumeID FROM T_Volume WHERE C_VolumeID=" + Decimal(volumeId) + u")";
    // A new folder without a root lies below the same volume's root.
    const bool onVolume = newFolder.HasNoRoot();
    CWideString newDirectory = newFolder.GetDirectory();
    CWideString newVolume = oldVolume;
    int32_t newLocation = 0;
    if (!onVolume)
    {
        const CDBDirInfo target(newFolder.GetPathText(), false);
        newDirectory = target.GetDirectory();
        newVolume = VolumeByCondition(target);
        newLocation = target.GetLocation();
    }

    struct Row
    {
        int32_t id;
        CWideString directory;
        int32_t location;
    };
    std::vector<Row> rows;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, context,
            u"SELECT C_DirectoryID,C_Directory,C_Location FROM T_Volume LEFT JOIN t_directory ON C_RefVolumeID = "
            u"C_VolumeID WHERE C_VolumeID=" +
                Decimal(volumeId) + u" AND UPPER(C_Directory) STARTING WITH UPPER(" +
                Quoted(oldFolder.GetDirectory()) + m_connection->GetCollation_intern(1) + u") ORDER BY C_Directory");
        while (statement->Fetch())
        {
            Row row{};
            if (statement->Get(1, row.id) || statement->Get(2, row.directory) || statement->Get(3, row.location))
                continue;
            rows.push_back(row);
        }
        tx->Commit();
    }

    const int oldLength = oldFolder.GetDirectory().GetLength();
    for (const Row& row : rows)
    {
        const CWideString newText = newDirectory + row.directory.Mid(oldLength);
        const CWideString quotedNew = Quoted(newText);
        const CWideString quotedOld = Quoted(row.directory);
        const bool clearInvisible = row.location != 1 && newLocation == 1;
        const CWideString targetDir =
            u"(SELECT C_DirectoryID FROM T_Directory WHERE C_Directory=" + quotedNew + u" AND C_RefVolumeID=" +
            newVolume + u")";

        FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, context,
            u"DELETE FROM T_Files WHERE C_RefDirectoryID=" + targetDir +
                u" AND C_RefFilenameID IN (SELECT C_RefFilenameID FROM T_Files WHERE C_RefDirectoryID="
                u"(SELECT C_DirectoryID FROM T_Directory WHERE C_Directory=" +
                quotedOld + u" AND C_RefVolumeID=" + oldVolume + u"));");
        Run(statement, context,
            u"UPDATE T_Files SET C_RefDirectoryID='" + Decimal(row.id) + u"' WHERE C_RefDirectoryID=" + targetDir);
        if (clearInvisible)
            Run(statement, context,
                u"UPDATE T_Files SET C_FileFlags=bin_and(C_FileFlags,-2) WHERE C_RefDirectoryID=" + Decimal(row.id) +
                    u";");
        // The target row goes: backup records and sub-folders that name it
        // follow the moved row first, or the delete fails (backups) or
        // leaves children without their parent.
        Run(statement, context,
            u"UPDATE T_BackupInfo SET C_DirectoryID=" + Decimal(row.id) + u" WHERE C_DirectoryID=" + targetDir +
                u" AND C_DirectoryID<>" + Decimal(row.id));
        Run(statement, context,
            u"UPDATE T_Directory SET C_RefParentDirID=" + Decimal(row.id) + u" WHERE C_RefParentDirID=" + targetDir +
                u" AND C_DirectoryID<>" + Decimal(row.id));
        Run(statement, context,
            u"DELETE FROM T_Directory WHERE C_Directory=" + quotedNew + u" AND C_RefVolumeID=" + newVolume +
                u" AND C_DirectoryID<>" + Decimal(row.id));

        int32_t parentId = -1;
        QzPath parent;
        parent.SetParts(newFolder.GetRoot(), newText, CWideString(), CWideString());
        if (parent.ToParentFolder() && parent.HasDirectory())
        {
            if (onVolume)
                parentId = FindDirectoryID(statement, Quoted(parent.GetDirectory()), oldVolume);
            else
                parentId = FindDirectoryID(statement, CDBDirInfo(parent.GetPathText(), false));
        }
        Run(statement, context,
            u"UPDATE T_Directory SET C_Directory=" + quotedNew + u", C_RefParentDirID=" +
                (parentId < 0 ? CWideString(u"null") : Decimal(parentId)) + u", " +
                (clearInvisible ? CWideString(u"C_DirectoryFlags=bin_and(C_DirectoryFlags,-2), ") : CWideString()) +
                u"C_RefVolumeID=" + newVolume + u" WHERE C_RefVolumeID=" + oldVolume + u"\tAND  C_Directory=" +
                quotedOld + u";");
        tx->Commit();
    }
}

void CFileSysChange::CopyDir(int32_t volumeId, const QzPath& oldFolder, const QzPath& newFolder)
{
    struct Row
    {
        int32_t id;
        CWideString directory;
        bool hasCreation;
        int64_t creation;
    };
    std::vector<Row> rows;
    {
        FBL::Transaction tx = StartTransaction(FBL::amRead, FBL::lrWait);
        FBL::Statement statement = NewStatement(tx);
        Run(statement, u"CFileSysChange::CopyDir: ",
            u"SELECT C_DirectoryID,C_Directory,C_DirectoryType,C_FolderCreationTm FROM t_directory WHERE "
            u"C_RefVolumeID=" +
                Decimal(volumeId) + u" AND UPPER(C_Directory) STARTING WITH UPPER(" +
                Quoted(oldFolder.GetDirectory()) + m_connection->GetCollation_intern(1) + u")");
        while (statement->Fetch())
        {
            Row row{};
            int32_t type = 0;
            if (statement->Get(1, row.id) || statement->Get(2, row.directory) || statement->Get(3, type) || type != 0)
                continue;
            row.hasCreation = !statement->Get(4, row.creation);
            rows.push_back(row);
        }
        tx->Commit();
    }
    const CWideString& oldDirectory = oldFolder.GetDirectory();
    for (const Row& row : rows)
    {
        if (row.directory.GetLength() < oldDirectory.GetLength() ||
            row.directory.Left(oldDirectory.GetLength()).CompareNoCase(oldDirectory) != 0)
            Fail(u"CFileSysChange::CopyLocalDir",
                 u"Error while trying to make relative path from \"" + row.directory + u"\" expected subdir of \"" +
                     oldFolder.GetPath() + u"\"",
                 QZDB_E_FAIL);
        QzPath targetPath(newFolder);
        targetPath.SetDirectory(newFolder.GetDirectory() + row.directory.Mid(oldDirectory.GetLength()));

        FBL::Transaction tx = StartTransaction(FBL::amWrite, FBL::lrNoWait);
        FBL::Statement statement = NewStatement(tx);
        const int32_t targetId = TargetDirectoryID(statement, volumeId, targetPath, nullptr);
        if (targetId < 0)
            Fail(u"CFileSysChange::CopyLocalDir", CWideString(u"NewDir.GetDirectoryID_insert failed"), QZDB_E_FAIL);
        if (row.hasCreation)
            Run(statement, u"CFileSysChange::CopyLocalDir: ",
                u"UPDATE T_Directory SET C_FolderCreationTm=" + Decimal(row.creation) + u" WHERE C_DirectoryID=" +
                    Decimal(targetId));
        Run(statement, u"CFileSysChange::CopyLocalDir: ",
            u"EXECUTE PROCEDURE SP_COPY_DIRECTORY2(" + Decimal(row.id) + u"," + Decimal(targetId) + u")");
        tx->Commit();
    }
}

}  // namespace qzdba
