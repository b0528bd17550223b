// The writer's execute: its transaction and retries, resolving the path and
// volume, validation, and finding or creating the file's row.
#include <unistd.h>

#include <memory>
#include <new>

#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/WriteStatement.h"

namespace qzdba {

namespace {

constexpr char16_t kSavepoint[] = u"CWRITE_EXECUTE";
constexpr int32_t kDirExcluded = 0x20;

[[noreturn]] void Fail(const char16_t* context, const CWideString& message, int32_t code)
{
    throw CFBLExtensionException(CWideString(context), message, code);
}

struct ConditionRef
{
    explicit ConditionRef(CBaseCondition* c) : condition(c) { condition->AddRef(); }
    ~ConditionRef() { condition->Release(); }
    ConditionRef(const ConditionRef&) = delete;
    ConditionRef& operator=(const ConditionRef&) = delete;
    CBaseCondition* condition;
};

// The path parser leaves every part empty for a path or part beyond its
// limits; that is named as such, not as a missing extension.
void FailWhenNotParsed(const QzOSAL::QzPath& q, const CWideString& text)
{
    if (q.GetPath().IsEmpty() && !text.IsEmpty())
        Fail(u"CWrite::Execute_intern - path too long: ", text, QZDB_E_INVALIDARG);
}

}  // namespace

void CWrite::EnsureTransaction()
{
    FBL::IDatabase* database = m_connection->GetDatabase();
    if (!m_transaction)
    {
        m_transaction = FBL::Transaction(
            FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrNoWait, 0));
        if (!m_transaction)
            ThrowNoObject(QZDB_SOURCE_LINE());
    }
    if (!m_transaction->Started())
        m_transaction->Start();
    if (!m_statement)
    {
        m_statement = FBL::Statement(FBL::StatementFactory(database, m_transaction.intf()));
        if (!m_statement)
            ThrowNoObject(QZDB_SOURCE_LINE());
    }
}

void CWrite::SetSavepoint()
{
    // A savepoint of the same name replaces the earlier one. Savepoint
    // statements cannot be prepared: they run immediately.
    m_statement->ExecuteImmediate(CWideString(u"SAVEPOINT ") + kSavepoint);
    m_savepointSet = true;
}

int32_t CWrite::Execute()
{
    CErrorStatus status(QZDB_E_FAIL);
    // An attempt consumes these; a retry starts from the recorded values.
    const CNullable<int32_t> fileId = m_fileId;
    const CNullableString backupOfPath = m_backupOfPath;
    const int32_t backupFlag = m_backupFlag;
    for (;;)
    {
        m_savepointSet = false;
        m_fileId = fileId;
        m_backupOfPath = backupOfPath;
        m_backupFlag = backupFlag;
        try
        {
            EnsureTransaction();
            Execute_intern();
            ++m_uncommitted;
            ResetFields();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            // What this execute wrote goes; earlier executes and the
            // vanished-file mark are committed below.
            if (m_savepointSet && m_statement)
            {
                try
                {
                    m_statement->ExecuteImmediate(CWideString(u"ROLLBACK TO SAVEPOINT ") + kSavepoint);
                }
                catch (const FBL::Exception& rollbackError)
                {
                    CDBAccess::Log(2, u"CWrite::Execute rollback to savepoint failed: " +
                                          ExceptionText(rollbackError));
                }
            }
            m_savepointSet = false;
            const int32_t lost = CommitHeldExecutes();
            if (lost > 0)
            {
                // The recovery still runs, so that the next call finds a
                // connection; this one fails: a retry would store this row
                // while the earlier ones are gone.
                m_connection->HandleException(e, status);
                ReportLostExecutes(status, u"CWrite::Execute", lost, true);
                ResetFields();
                m_connection->StoreErrorText(status);
                return FailedStatus(status);
            }
            if (m_connection->HandleException(e, status) && status.CanRetry())
                continue;
            ResetFields();
            m_connection->StoreErrorText(status);
            return FailedStatus(status);
        }
    }
}

int32_t CWrite::CommitHeldExecutes()
{
    const int32_t held = m_uncommitted;
    m_uncommitted = 0;
    bool committed = true;
    if (m_transaction && m_transaction->Started())
    {
        try
        {
            m_transaction->Commit();
        }
        catch (const FBL::Exception& e)
        {
            committed = false;
            CDBAccess::Log(1, u"CWrite : the commit of the held executes failed: " + ExceptionText(e));
        }
    }
    // A transaction whose commit failed is gone (or unusable): it is
    // dropped, not committed again.
    ReleaseFBLPtrs(m_transaction, m_statement, u"CWrite", m_connection, committed);
    return committed ? 0 : held;
}

void CWrite::ReportLostExecutes(CErrorStatus& status, const char16_t* call, int32_t lost, bool withThisOne)
{
    CWideString text(call);
    text += u" : the transaction was lost before its commit: ";
    text += withThisOne ? u"this execute and the " : u"the ";
    text += Decimal(lost);
    text += u" executes before it since the last commit were not stored; execute them again\n";
    ReportLostWork(status, text);
}

int32_t CWrite::Commit()
{
    if (!m_transaction || !m_transaction->Started())
        return 3;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            m_transaction->Commit();
            m_uncommitted = 0;
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (m_connection->HandleException(e, status) && status.CanRetry() && m_connection->HasDatabase())
                continue;
            // Not committed: the transaction goes with what it held, and
            // the caller learns how many executes to repeat.
            const int32_t lost = m_uncommitted;
            m_uncommitted = 0;
            ReleaseFBLPtrs(m_transaction, m_statement, u"CWrite", m_connection, false);
            if (lost > 0)
                ReportLostExecutes(status, u"CWrite::Commit", lost, false);
            m_connection->StoreErrorText(status);
            return FailedStatus(status);
        }
    }
}

int32_t CWrite::ExecuteToAllMatchingFiles(IQZDBCondition* condition)
{
    CBaseCondition* c = CBaseCondition::FromInterface(condition);
    if (c == nullptr)
        return QZDB_E_INVALIDARG;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            c->Prepare(m_connection);
            EnsureTransaction();
            ExecuteToAllMatchingFiles_intern(c);
            ++m_uncommitted;
            ResetFields();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            const bool retry = m_connection->HandleException(e, status) && status.CanRetry();
            if (!m_connection->HasDatabase() && m_transaction)
            {
                // The recovery dropped the attachment, and the transaction
                // with it: a retry needs a new one, and what it held is gone.
                const int32_t lost = m_uncommitted;
                m_uncommitted = 0;
                ReleaseFBLPtrs(m_transaction, m_statement, u"CWrite", m_connection, false);
                if (lost > 0)
                {
                    ReportLostExecutes(status, u"CWrite::ExecuteToAllMatchingFiles", lost, true);
                    ResetFields();
                    m_connection->StoreErrorText(status);
                    return FailedStatus(status);
                }
            }
            if (retry)
                continue;
            ResetFields();
            return FailedStatus(status);
        }
    }
}

void CWrite::ExecuteToAllMatchingFiles_intern(CBaseCondition* condition)
{
    CWideString where;
    condition->WriteSQL(m_connection, where, nullptr);
    const CWideString sql = BuildMatchingFilesSQL(where);
    CDBAccess::Log(3, u"CWrite::ExecuteToAllMatchingFiles_intern " + sql + u"\n");
    RunWithoutResult(sql);
}

void CWrite::Execute_intern()
{
    if (m_backupFlag != 0)
        m_fileFlagsSet.Set(m_fileFlagsSet.IsNull() ? qzdbffBackupCopy : (m_fileFlagsSet.m_value | qzdbffBackupCopy));
    // Checks that need no database come first: a refused write then leaves
    // no trace at all.
    ValidateStreamValues();
    SetSavepoint();

    if (m_fileId.IsNull())
    {
        QzOSAL::QzPath path;
        ResolvePath(path);
        CompleteVolumeData(path);
        if (!m_location.IsNull() && m_location.m_value == qzdbvlNetworkDrive && !QzOSAL::QzPath(m_drive.m_value).IsUNC())
        {
            CWideString share;
            // The directory as seen from the share: the mapped folder, then ours.
            CWideString directory = m_directory.m_value;
            directory.TrimLeft(u'\\');
            if (VolumeManager().GetUNCName(m_drive.m_value, share, directory) == 0)
                Fail(u"CWrite::Execute_intern", CWideString(u"could not get UNC path for drive"), QZDB_E_INVALIDARG);
            if (!share.EndsWith(u"\\"))
                share += u"\\";
            if (!directory.StartsWith(u"\\"))
                directory = u"\\" + directory;
            m_drive.Set(share);
            m_directory.Set(directory);
        }
        Validate(path);
        DropDBBackupableOutsideDatabaseFolder(path);
    }
    ApplySource();
    CreateOrFind();
    CheckBackupInformation();
    WriteFileColumns();
    WriteInformation();
}

void CWrite::ResolvePath(QzOSAL::QzPath& q)
{
    if (!m_drive.IsNull() && !m_directory.IsNull() && !m_filename.IsNull())
    {
        CWideString drive = m_drive.m_value;
        if (drive.EndsWith(u"\\") && m_directory.m_value.StartsWith(u"\\"))
            drive = drive.Left(drive.GetLength() - 1);
        const CWideString text = drive + m_directory.m_value + m_filename.m_value;
        q.SetPath(text);
        FailWhenNotParsed(q, text);
        if (m_filename.m_value.ReverseFind(u'.') < 0)
            Fail(u"CWrite::Execute_intern - no extension: ", q.GetPath(), QZDB_E_INVALIDARG);
        return;
    }
    if (m_path.IsNull() || m_path.m_value.IsEmpty())
        Fail(u"CWrite::Execute_intern", CWideString(u"no valid path!"), QZDB_E_INVALIDARG);
    q.SetPath(m_path.m_value);
    FailWhenNotParsed(q, m_path.m_value);
    CWideString drive = q.GetRoot();
    if (q.IsUNC() && !drive.EndsWith(u"\\"))
        drive += u"\\";
    m_drive.Set(drive);
    m_directory.Set(q.GetDirectory());
    m_filename.Set(q.GetNameExt());
    if (q.GetExtension().IsEmpty())
        Fail(u"CWrite::Execute_intern - no extension: ", q.GetPath(), QZDB_E_INVALIDARG);
}

void CWrite::CompleteVolumeData(const QzOSAL::QzPath& q)
{
    const bool missing = m_volumeName.IsNull() || m_fileSystemName.IsNull() || m_location.IsNull() ||
                         m_volumeSerial.IsNull() || m_lastWriteTime.IsNull() || m_directoryType.IsNull();
    const bool plainFile = m_directoryType.IsNull() || m_directoryType.m_value == 0;
    const bool localOrUnknown = m_location.IsNull() || (m_location.m_value >= 1 && m_location.m_value <= 3);
    if (!missing || !plainFile || !localOrUnknown)
        return;

    platform::WIN32_FIND_DATAW data;
    platform::FindHandle handle = platform::FindFirstFile(q.GetPath(), data);
    if (handle == nullptr)
    {
        const uint32_t error = platform::GetLastError();
        CDBAccess::Log(3, u"CWrite::Execute_intern could not find file: " + q.GetPath() + u"\n");
        if ((error == 2 || error == 3) && !m_directoryType.IsNull() && !m_location.IsNull())
            MarkVanished(q);
        return;
    }
    platform::FindClose(handle);
    if (m_lastWriteTime.IsNull())
        SetLastWriteTime(&data.ftLastWriteTime);
    m_directoryType.Set(0);
    if (q.IsUNC())
    {
        m_location.Set(qzdbvlNetworkDrive);
        m_volumeSerial.Set(0);
        m_volumeName.Set(CWideString());
        m_fileSystemName.Set(CWideString());
        return;
    }
    CWideString root;
    root += m_drive.m_value.IsEmpty() ? u'C' : m_drive.m_value.GetAt(0);
    root += u":\\";
    platform::VolumeInfo info;
    if (platform::GetVolumeInformation(root, info) != 0)
    {
        CDBAccess::Log(2, u"CWrite::Execute_intern could not get volume info for: " + root + u"\n");
        return;
    }
    m_location.Set(VolumeManager().GetLocation(root));
    m_volumeSerial.Set(info.serial);
    m_volumeName.Set(info.label);
    m_fileSystemName.Set(info.fileSystem);
}

void CWrite::MarkVanished(const QzOSAL::QzPath& q)
{
    CWideString sql(u"UPDATE T_Files SET C_FileFlags=bin_or(C_FileFlags,8) WHERE ");
    try
    {
        ConditionRef hold(new CLocalFileCnd(q.GetPath()));
        hold.condition->WriteSQL(m_connection, sql, nullptr);
    }
    catch (const CFBLExtensionException& e)
    {
        // No volume known for the path: there is no row to mark either.
        CDBAccess::Log(3, u"CWrite::Execute_intern " + ExceptionText(e) + u"\n");
        return;
    }
    CDBAccess::Log(3, u"CWrite::Execute_intern " + sql + u"\n");
    RunWithoutResult(sql);
    // The mark stays even when the rest of this execute fails.
    SetSavepoint();
}

void CWrite::Validate(const QzOSAL::QzPath&)
{
    const char16_t* context = u"CWrite::Execute_intern";
    if (m_volumeName.IsNull())
        Fail(context, CWideString(u"missing volume name"), QZDB_E_INVALIDARG);
    if (m_fileSystemName.IsNull())
        Fail(context, CWideString(u"missing filesystem name"), QZDB_E_INVALIDARG);
    if (m_location.IsNull() || m_location.m_value == 0)
        Fail(context, CWideString(u"missing location id"), QZDB_E_INVALIDARG);
    if (m_volumeSerial.IsNull())
        Fail(context, CWideString(u"missing volume nr"), QZDB_E_INVALIDARG);
    if (m_directoryType.IsNull())
        Fail(context, CWideString(u"missing directory type"), QZDB_E_INVALIDARG);
}

void CWrite::DropDBBackupableOutsideDatabaseFolder(const QzOSAL::QzPath& q)
{
    if (m_fileFlagsSet.IsNull() || (m_fileFlagsSet.m_value & qzdbffDBBackupable) == 0)
        return;
    CDBAccessMap* map = m_connection->GetOwner();
    if (map == nullptr)
        return;
    QzOSAL::QzPath database;
    map->CopyDatabaseFilePath(database);
    const CWideString folder = database.GetFolder();
    const CWideString path = q.GetPath();
    if (!folder.IsEmpty() && path.GetLength() >= folder.GetLength() &&
        path.Left(folder.GetLength()).CompareNoCase(folder) == 0)
        return;
    // Only files in or below the database's folder may carry the flag.
    CDBAccess::Log(2, u"refuse qzdbffDBBackupable-flag not in or below db dir: " + path + u"\n");
    m_fileFlagsSet.m_value &= ~qzdbffDBBackupable;
}

void CWrite::ApplySource()
{
    if (!m_sourceType.IsNull())
    {
        switch (m_sourceType.m_value)
        {
        case 101:
            SetFileFlags(0x10000);
            break;
        case 102:
            SetFileFlags(0x200000);
            break;
        case 106:
            SetFileFlags(0x400000);
            break;
        case 201:
            SetFileFlags(0x80000);
            break;
        default:
            break;
        }
        return;
    }
    if (m_fileFlagsSet.IsNull() || (m_fileFlagsSet.m_value & 0x690000) == 0)
        return;
    static const struct
    {
        int32_t flag;
        int32_t source;
    } kSources[] = {{0x10000, 101}, {0x80000, 201}, {0x200000, 102}, {0x400000, 106}};
    for (const auto& s : kSources)
    {
        if ((m_fileFlagsSet.m_value & s.flag) != 0)
        {
            SetSource(s.source, u"");
            return;
        }
    }
}

void CWrite::CreateOrFind()
{
    m_visualExists = m_streamExists = m_facReplace = 0;
    const bool visual = m_visualPending != 0;
    const bool stream = m_streamPending != 0;
    CWideString joins;
    if (visual)
        joins += u" LEFT JOIN T_VisualInfo ON T_VisualInfo.C_RefFileID=C_FileID";
    if (stream)
        joins += u" LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID";
    CWideString extraColumns;
    if (visual)
        extraColumns += u",T_VisualInfo.C_RefFileID";
    if (stream)
        extraColumns += u",T_StreamInfo.C_RefFileID";

    auto readRowState = [&](int firstColumn) {
        int column = firstColumn;
        if (visual)
            m_visualExists = m_statement->IsNull(column++) ? 0 : 1;
        if (stream)
            m_streamExists = m_statement->IsNull(column++) ? 0 : 1;
    };

    if (!m_fileId.IsNull())
    {
        if (!m_lastWriteTime.IsNull() || visual || stream)
        {
            const CWideString sql = u"SELECT C_LastWriteTime" + extraColumns + u" FROM T_Files" + joins +
                                    u" WHERE C_FileID=" + Decimal(m_fileId.m_value);
            CDBAccess::Log(3, u"CWrite::CreateOrFind  " + sql + u"\n");
            // No row to read: the failure every unreadable lookup row gives.
            if (!RunForRow(sql, 1 + (visual ? 1 : 0) + (stream ? 1 : 0)))
                Fail(u"CWrite::CreateOrFind", u"no file with id " + Decimal(m_fileId.m_value), QZDB_E_FAIL);
            int64_t stored = 0;
            const bool storedNull = m_statement->Get(1, stored);
            readRowState(2);
            if (!m_lastWriteTime.IsNull() && !storedNull && stored != m_lastWriteTime.m_value)
                m_facReplace = 1;
        }
        WriteDirFlagsOfFile();
        return;
    }

    CWideString sql = u"SELECT C_DirectoryID,C_DirectoryFlags,C_FileID,C_LastWriteTime" + extraColumns +
                      u" FROM T_Volume left JOIN T_Directory on (C_VolumeID=C_RefVolumeID AND C_Directory=";
    WriteSQLStringOrNull(sql, m_directory);
    sql += u") left JOIN t_files ON (C_RefDirectoryID=C_DirectoryID AND C_RefFilenameID=(SELECT C_FileNameID FROM "
           u"T_Filename WHERE C_Filename=";
    WriteSQLStringOrNull(sql, m_filename);
    sql += u"))" + joins + u" WHERE C_DirectoryType=";
    WriteNullableInt(sql, m_directoryType);
    sql += u" AND ";
    WriteVolumeCondition(sql, m_location.m_value, m_volumeSerial.m_value, m_drive.m_value);
    CDBAccess::Log(3, u"CWrite::CreateOrFind  " + sql + u"\n");
    int32_t directoryId = -1;
    if (RunForRow(sql, 4 + (visual ? 1 : 0) + (stream ? 1 : 0)))
    {
        int32_t dirId = 0;
        const bool dirFound = !m_statement->Get(1, dirId);
        int32_t dirFlags = 0;
        if (m_statement->Get(2, dirFlags))
            dirFlags = 0;
        int32_t fileId = 0;
        const bool fileFound = !m_statement->Get(3, fileId);
        int64_t stored = 0;
        const bool storedNull = m_statement->Get(4, stored);
        readRowState(5);

        if ((dirFlags & kDirExcluded) != 0)
            Fail(u"CDBDirectory::Commit", CWideString(u"parent directory is excluded from DB!"),
                 QZDB_E_PARENT_EXCLUDED);
        if (fileFound && !storedNull)
        {
            // Without a time of its own the write has nothing to compare.
            m_facReplace = !m_lastWriteTime.IsNull() && stored != m_lastWriteTime.m_value ? 1 : 0;
            if (!m_lastWriteTime.IsNull() && stored > m_lastWriteTime.m_value)
                CDBAccess::Log(3, CWideString(u"QZDBA tries to write on older date than still in DB\n\n"));
        }
        if (dirFound)
        {
            WriteDirFlags(dirId, dirFlags);
            directoryId = dirId;
        }
        if (fileFound)
        {
            m_fileId.Set(fileId);
            return;
        }
    }
    if (directoryId < 0)
    {
        directoryId = InsertDirectory(m_directory.m_value, m_directoryType.m_value, m_drive.m_value,
                                      m_volumeName.m_value, m_fileSystemName.m_value, m_volumeSerial.m_value,
                                      m_location.m_value, true);
        if (directoryId < 0)
            Fail(u"CWrite::CreateOrFind", CWideString(u"could not insert dir!"), QZDB_E_INVALIDARG);
    }

    CWideString insert(u"INSERT INTO T_Files( C_FileID,C_RefFilenameID,C_RefDirectoryID,C_LastWriteTime,C_FACFlags,"
                       u"C_FileFlags) VALUES((SELECT GEN_ID( G_PrimFileID, 1) FROM RDB$DATABASE),"
                       u"(SELECT result FROM SP_GET_FILENAMEID2(");
    WriteSQLStringOrNull(insert, m_filename);
    insert += u")),'" + Decimal(directoryId) + u"',";
    WriteNullableInt64(insert, m_lastWriteTime);
    insert += u",0,null) RETURNING C_FileID";
    CDBAccess::Log(3, u"CWrite::CreateOrFind(" + Decimal(static_cast<int64_t>(gettid())) + u") : " + insert + u"\n");
    int32_t newId = 0;
    if (!RunForRow(insert, 1) || m_statement->Get(1, newId))
    {
        CDBAccess::Log(2, u"CWrite::CreateOrFind no FileID: " + sql + u"\n");
        m_fileId.SetNull();
        Fail(u"CWrite::CreateOrFind", CWideString(u"no FileID after insertion!"), QZDB_E_INVALIDARG);
    }
    m_fileId.Set(newId);
    m_facReplace = 1;
}

// Inserts the folder and every missing parent, top down, through the
// schema's directory procedure (which finds rows that exist).
int32_t CWrite::InsertDirectory(const CWideString& directory, int32_t type, const CWideString& drive,
                                const CWideString& volumeName, const CWideString& fileSystemName, uint32_t serial,
                                int32_t location, bool applyFlags)
{
    const char16_t* context = u"CDBDirectory::Commit";
    if (directory.IsEmpty() || !directory.StartsWith(u"\\") || !directory.EndsWith(u"\\"))
        Fail(context, u"wrong directory string! : " + directory, QZDB_E_INVALIDARG);
    if (directory.Find(u"\\\\") >= 0)
        Fail(context, CWideString(u"wrong path. Double backslash!"), QZDB_E_INVALIDARG);
    CWideString volumeArgs;
    volumeArgs += u"," + Decimal(type) + u",";
    WriteSQLString(volumeArgs, volumeName);
    volumeArgs += u"," + Decimal(static_cast<int32_t>(serial)) + u",";
    WriteSQLString(volumeArgs, fileSystemName);
    volumeArgs += u"," + Decimal(location) + u",";
    WriteSQLString(volumeArgs, drive);

    int32_t parentId = -1;
    for (int end = directory.Find(u'\\'); end >= 0; end = directory.Find(u'\\', end + 1))
    {
        CWideString sql(u"EXECUTE PROCEDURE SP_GET_DIRID(");
        WriteSQLString(sql, directory.Left(end + 1));
        sql += volumeArgs + u",";
        sql += parentId < 0 ? CWideString(u"null") : Decimal(parentId);
        sql += u")";
        CDBAccess::Log(3, u"CDBDirectory::Commit " + sql + u"\n");
        int32_t id = 0;
        if (!RunForRow(sql, 1) || m_statement->Get(1, id))
            return -1;
        parentId = id;
    }
    if (applyFlags && (!m_dirFlagsSet.IsNull() || !m_dirFlagsClear.IsNull()))
        WriteDirFlagsStatement(u" WHERE C_DirectoryID=" + Decimal(parentId));
    return parentId;
}

void CWrite::WriteDirFlagsStatement(const CWideString& where)
{
    CWideString sql(u"UPDATE T_Directory SET C_DirectoryFlags=");
    // One assignment: the engine refuses a column named twice in SET.
    CWideString value(u"C_DirectoryFlags");
    if (!m_dirFlagsClear.IsNull())
        value = u"bin_and(" + value + u"," + Decimal(~m_dirFlagsClear.m_value) + u")";
    if (!m_dirFlagsSet.IsNull())
        value = u"bin_or(" + value + u"," + Decimal(m_dirFlagsSet.m_value) + u")";
    sql += value + where;
    CDBAccess::Log(3, u"CWrite::WriteDirFlags  " + sql + u"\n");
    RunWithoutResult(sql);
}

void CWrite::WriteDirFlags(int32_t directoryId, int32_t currentFlags)
{
    if (m_dirFlagsSet.IsNull() && m_dirFlagsClear.IsNull())
        return;
    const bool setsNothingNew =
        m_dirFlagsSet.IsNull() || (m_dirFlagsSet.m_value & ~currentFlags) == 0;
    const bool clearsNothing = m_dirFlagsClear.IsNull() || (m_dirFlagsClear.m_value & currentFlags) == 0;
    if (setsNothingNew && clearsNothing)
        return;
    WriteDirFlagsStatement(u" WHERE C_DirectoryID=" + Decimal(directoryId));
}

void CWrite::WriteDirFlagsOfFile()
{
    if (m_dirFlagsSet.IsNull() && m_dirFlagsClear.IsNull())
        return;
    CWideString where(u" WHERE C_DirectoryID=(SELECT C_RefDirectoryID FROM T_Files WHERE C_FileID=");
    WriteNullableInt(where, m_fileId);
    where += u")";
    WriteDirFlagsStatement(where);
}

int32_t CWrite::SetBackupOf(const char16_t* path, int32_t backupFlag, const platform::FILETIME* time,
                            const int32_t* directoryId)
{
    if (path == nullptr)
        return QZDB_E_FAIL;
    m_backupOfPath.Set(CWideString(path));
    m_backupFlag = backupFlag;
    if (backupFlag != 0)
        m_backupOfTime = 0;
    else
        m_backupOfTime = static_cast<int64_t>(platform::ToUInt64(time != nullptr ? *time : CurrentFileTime()));
    if (directoryId != nullptr)
    {
        m_backupOfDirectoryId = *directoryId;
        return QZDB_OK;
    }

    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            EnsureTransaction();
            const QzOSAL::QzPath original(path);
            CWideString drive = original.GetRoot();
            if (original.IsUNC() && !drive.EndsWith(u"\\"))
                drive += u"\\";
            CWideString volumeName;
            CWideString fileSystemName;
            uint32_t serial = 0;
            int32_t location = qzdbvlNetworkDrive;
            if (!original.IsUNC())
            {
                location = VolumeManager().GetLocation(original.GetFolder());
                if (VolumeManager().GetVolumeData(original.GetFolder(), &volumeName, &serial, nullptr, nullptr,
                                                  &fileSystemName) == 0 ||
                    location == qzdbvlNone)
                    Fail(u"CDBDirectory::Commit", u"unknown volume: " + original.GetFolder(), QZDB_E_INVALIDARG);
            }
            const int32_t id =
                InsertDirectory(original.GetDirectory(), 0, drive, volumeName, fileSystemName, serial, location, false);
            if (id < 0)
                Fail(u"CDBDirectory::Commit", CWideString(u"could not insert dir!"), QZDB_E_FAIL);
            m_backupOfDirectoryId = id;
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (m_connection->HandleException(e, status) && status.CanRetry())
                continue;
            return FailedStatus(status);
        }
    }
}

int32_t QZDBCreateWrite(IQZDBWrite** out)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->CreateWrite(out);
}

int32_t CreateWriteOnConnection(CDBAccessMap& map, IQZDBWrite** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = map.GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    CWrite* writer = new (std::nothrow) CWrite(connection);
    if (writer == nullptr)
        return QZDB_E_OUTOFMEMORY;
    writer->AddRef();
    *out = writer;
    return QZDB_OK;
}

// The access map's slot, answered here.
int32_t CDBAccessMap::CreateWrite(IQZDBWrite** out)
{
    return CreateWriteOnConnection(*this, out);
}

}  // namespace qzdba
