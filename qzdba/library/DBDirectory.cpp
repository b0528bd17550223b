// Directory objects: lookup of a stored or new folder with inherited flags,
// pending changes, commit with every missing parent, exclusion and removal
// of a subtree, the access map's directory operations, and the iterator
// over flagged directories or one directory's subtree.
#include "qzdba/library/DBDirectory.h"

#include <new>

#include "platform/FileSystem.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/query/PathSplitter.h"

namespace qzdba {

const char16_t kDirectorySelect[] =
    u"D.C_Directory,C_Drive,C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Location,D.C_DirectoryType,"
    u"D.C_DirectoryFlags,D.C_DirectoryID,D.C_RefVolumeID,D.C_FolderCreationTm,D.C_RefDirUserID,C_User"
    u" FROM T_Directory D LEFT JOIN T_Volume ON D.C_RefVolumeID=T_Volume.C_VolumeID LEFT JOIN T_User ON "
    u"D.C_RefDirUSerID=T_User.C_UserID";

namespace {

constexpr int32_t kInheritedFlags = 0x3F;

[[noreturn]] void Refuse(const char16_t* context, const CWideString& message, int32_t status)
{
    throw CFBLExtensionException(CWideString(context), message, status);
}

CWideString Literal(const CWideString& text)
{
    CWideString sql;
    WriteSQLString(sql, text);
    return sql;
}

// The directory text one level up ("\a\b\" gives "\a\"); empty for the root.
CWideString ParentDirectory(const CWideString& directory)
{
    CWideString text = directory;
    text.TrimRight(u'\\');
    const int at = text.ReverseFind(u'\\');
    if (at < 0 || directory.GetLength() < 2)
        return CWideString();
    return text.Left(at + 1);
}

// Exactly one leading and one trailing backslash.
CWideString NormalisedDirectory(const CWideString& text)
{
    CWideString directory = text;
    directory.TrimLeft(u"\\/");
    if (!directory.IsEmpty() && !directory.EndsWith(u"\\") && !directory.EndsWith(u"/"))
        directory += u"\\";
    directory.Insert(0, u'\\');
    return directory;
}

bool TakeOut(IQZDBDirectory** out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    return true;
}

// Hands out the first row of a directory select, or answers `noRow`.
int32_t SelectDirectory(CDBAccess& connection, IQZDBDirectory** out, const CWideString& where, int32_t noRow)
{
    FBL::Transaction tx = StartedTransaction(connection.GetDatabase(), FBL::amRead, FBL::lrWait);
    FBL::Statement st = StatementOn(connection.GetDatabase(), tx.intf());
    const CWideString sql = CWideString(u"SELECT ") + kDirectorySelect + where;
    CDBAccess::Log(3, u"IQZDBDirectory::ConstructDir " + sql);
    st->Execute(sql);
    if (!st->Fetch())
        return noRow;
    CDBDirectory* directory = new (std::nothrow) CDBDirectory(&connection, st.intf());
    if (directory == nullptr)
        return QZDB_E_OUTOFMEMORY;
    directory->AddRef();
    *out = directory;
    return QZDB_OK;
}

// Adds a name to a ", " separated list unless the list holds it as an item.
void AddUserName(CWideString& names, const CWideString& name)
{
    if (names.IsEmpty())
    {
        names = name;
        return;
    }
    int start = 0;
    for (;;)
    {
        const int end = names.Find(u", ", start);
        const CWideString item = end < 0 ? names.Mid(start) : names.Mid(start, end - start);
        if (item == name)
            return;
        if (end < 0)
            break;
        start = end + 2;
    }
    names += u", " + name;
}

}  // namespace

// ---- construction and lookup

CDBDirectory::CDBDirectory(CDBAccess* connection, FBL::IStatement* statement) : CVolumeData(-1, 0), m_connection(connection)
{
    m_connection->AddRef();
    m_status = QZDB_E_FAIL;
    ReadRow(statement);
    m_stored = true;
}

CDBDirectory::CDBDirectory(CDBAccess* connection, const CWideString& directory, int32_t type,
                           const CWideString& drive, const CWideString& volumeName, const CWideString& fileSystemName,
                           int32_t serial, int32_t location, FBL::IStatement* statement)
    : CVolumeData(-1, 0), m_connection(connection)
{
    m_connection->AddRef();
    Init(directory, type, drive, volumeName, fileSystemName, serial, location, statement);
}

CDBDirectory::CDBDirectory(CDBAccess* connection, const char16_t* folderPath) : CVolumeData(-1, 0), m_connection(connection)
{
    m_connection->AddRef();
    m_status = QZDB_OK;
    const CWideString path(folderPath != nullptr ? folderPath : u"");
    const CDBDirInfo info(path, false);
    if (info.GetLocation() == qzdbvlNone || !info.HasVolumeData())
    {
        m_status = QZDB_E_FAIL;
        return;
    }
    CWideString drive = info.GetDrive();
    CWideString volumeName;
    CWideString fileSystemName;
    if (info.GetLocation() == qzdbvlNetworkDrive)
    {
        QzPath::AddBackslash(drive);
        volumeName = u"";
    }
    else
        VolumeManager().GetVolumeData(path, &volumeName, nullptr, nullptr, nullptr, &fileSystemName);
    const CWideString directory = NormalisedDirectory(info.GetDirectory());

    FBL::Transaction tx = StartedTransaction(m_connection->GetDatabase(), FBL::amRead, FBL::lrWait);
    FBL::Statement st = StatementOn(m_connection->GetDatabase(), tx.intf());
    Init(directory, qzdbdtFolder, drive, volumeName, fileSystemName, static_cast<int32_t>(info.GetSerial()),
         info.GetLocation(), st.intf());
    ReleaseFBLPtrs(tx, st, u"CDBDirectory", m_connection, false);
}

CDBDirectory::~CDBDirectory()
{
    m_connection->Release();
}

void CDBDirectory::ReadRow(FBL::IStatement* statement)
{
    const char16_t* context = u"CDBDirectory::CDBDirectory";
    m_setMask = 0;
    m_clearMask = 0;
    if (statement->Get(1, m_directory))
        Refuse(context, CWideString(u"no dir!"), QZDB_E_INVALIDARG);
    if (statement->Get(2, m_drive))
        Refuse(context, CWideString(u"no drive!"), QZDB_E_INVALIDARG);
    if (statement->Get(3, m_volumeName))
        Refuse(context, CWideString(u"no volumename!"), QZDB_E_INVALIDARG);
    if (statement->Get(4, m_serial))
        Refuse(context, CWideString(u"no volume nr!"), QZDB_E_INVALIDARG);
    if (statement->Get(5, m_fileSystemName))
        Refuse(context, CWideString(u"no FS name!"), QZDB_E_INVALIDARG);
    if (statement->Get(6, m_location))
        Refuse(context, CWideString(u"no valid location!"), QZDB_E_INVALIDARG);
    int32_t type = 0;
    if (!statement->Get(7, type))
        m_type = type;
    if (statement->Get(8, m_flags))
        m_flags = 0;
    if (statement->Get(9, m_directoryId))
        m_directoryId = -1;
    if (statement->Get(10, m_volumeId))
        m_volumeId = -1;
    int64_t created = 0;
    if (!statement->Get(11, created))
        m_creationTime.Set(created);
    int16_t userId = 0;
    if (!statement->Get(12, userId))
    {
        m_userKnown = true;
        m_assignedToCurrent = userId == m_connection->GetUserID_local(nullptr, nullptr);
    }
    else
        m_userKnown = false;
    CWideString user;
    if (!statement->Get(13, user))
        m_userName.Set(user);
    m_status = QZDB_OK;
}

void CDBDirectory::Init(const CWideString& directory, int32_t type, const CWideString& drive,
                        const CWideString& volumeName, const CWideString& fileSystemName, int32_t serial,
                        int32_t location, FBL::IStatement* statement)
{
    m_directory = directory;
    m_drive = drive;
    m_volumeName = volumeName;
    m_fileSystemName = fileSystemName;
    m_serial = serial;
    m_location = location;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        m_flags = 0;
        m_type = type;
        m_directoryId = -1;
        m_setMask = 0;
        m_clearMask = 0;
        try
        {
            InitOnce(statement);
            return;
        }
        catch (const FBL::Exception& e)
        {
            CDBAccess::Log(2, u"CDBDirectory::ConstructLocalDir " + ExceptionText(e));
            if (m_connection->HandleException(e, status) && status.CanRetry())
                continue;
            m_status = FailedStatus(status);
            return;
        }
    }
}

void CDBDirectory::InitOnce(FBL::IStatement* statement)
{
    if (m_directory.GetLength() > kMaxDirectoryText)
        Refuse(u"CDBDirectory::Init", u"path-Component too long: " + m_directory, QZDB_E_INVALIDARG);
    CWideString sql = CWideString(u"SELECT ") + kDirectorySelect + u" WHERE D.C_Directory=" + Literal(m_directory);
    if (m_location >= qzdbvlLocalFixedHD && m_location <= qzdbvlLocalCDROM)
        sql += u" AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE C_VolumeSerial='" + Decimal(m_serial) +
               u"' AND C_Location = '" + Decimal(m_location) + u"')";
    else if (m_location == qzdbvlNetworkDrive)
        sql += u" AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE C_Drive=" + Literal(m_drive) +
               u" AND C_Location = '" + Decimal(m_location) + u"')";
    else
    {
        CDBAccess::Log(2, u"CDBDirectory::Init invalid volume location : " + Decimal(m_location));
        return;
    }
    CDBAccess::Log(3, u"CDBDirectory::Init : " + sql);
    statement->Execute(sql);
    if (statement->Fetch())
    {
        ReadRow(statement);
        statement->Close();
        m_stored = true;
        return;
    }
    statement->Close();
    m_stored = false;
    if (m_directory.GetLength() < 2)
        return;
    const CWideString parentText = ParentDirectory(m_directory);
    if (!parentText.IsEmpty())
    {
        const CDBDirectory parent(m_connection, parentText, m_type, m_drive, m_volumeName, m_fileSystemName, m_serial,
                                  m_location, statement);
        m_flags = parent.m_flags & kInheritedFlags;
        m_status = parent.m_status;
        m_parentExcluded = parent.m_flags & qzdbdfExcluded;
    }
    if (m_location <= qzdbvlLocalCDROM)
        LookAtDisk();
}

void CDBDirectory::LookAtDisk()
{
    CWideString path = m_drive + m_directory;
    if (m_directory.GetLength() > 1)
        path.TrimRight(u'\\');
    const uint32_t attributes = platform::GetFileAttributes(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES)
        return;
    const bool folder = (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!folder && m_type != qzdbdtFileEntry)
    {
        m_status = QZDB_E_FAIL;
        return;
    }
    if ((attributes & platform::FILE_ATTRIBUTE_HIDDEN) != 0)
    {
        m_flags |= qzdbdfHidden;
        m_setMask |= qzdbdfHidden;
    }
    if ((attributes & platform::FILE_ATTRIBUTE_SYSTEM) != 0)
    {
        m_flags |= qzdbdfInvisible;
        m_setMask |= qzdbdfInvisible;
    }
    if (folder)
        m_type = qzdbdtFolder;
}

// ---- the volume's data

// ---- the directory's data

int32_t CDBDirectory::GetDirectory(CWideString& out)
{
    out = m_directory;
    return m_status;
}

int32_t CDBDirectory::GetPath(QzPath& out)
{
    CWideString directory;
    int32_t result = GetDirectory(directory);
    if (result < 0)
        return result;
    QzPath root;
    result = GetDrive(root);
    if (result < 0)
        return result;
    out.SetParts(root.GetPath(), directory, CWideString(), CWideString());
    return result;
}

int32_t CDBDirectory::GetFullPath(CWideString& out)
{
    CWideString directory;
    int32_t result = GetDirectory(directory);
    if (result < 0)
        return result;
    CWideString root;
    result = GetDrive(root);
    if (result < 0)
        return result;
    QzPath path;
    path.SetParts(root, directory, CWideString(), CWideString());
    out = path.GetPath();
    return QZDB_OK;
}

int32_t CDBDirectory::GetDirectoryType(int32_t* out)
{
    if (out != nullptr)
        *out = m_type;
    return m_status;
}

int32_t CDBDirectory::GetFlags(int32_t* out)
{
    if (out != nullptr)
        *out = m_flags;
    return m_status;
}

int32_t CDBDirectory::GetDirectoryID(int32_t* out)
{
    if (out != nullptr)
        *out = m_directoryId;
    return m_status;
}

int32_t CDBDirectory::IsInDB(int32_t* out)
{
    if (out != nullptr)
        *out = m_stored ? 1 : 0;
    return m_status;
}

int32_t CDBDirectory::GetFolderCreationTime(int64_t* out)
{
    if (m_creationTime.IsNull())
        return QZDB_E_FAIL;
    if (out != nullptr)
        *out = m_creationTime.m_value;
    return m_status;
}

int32_t CDBDirectory::SetFolderCreationTime(const int64_t* value)
{
    if (value != nullptr)
        m_pendingCreationTime.Set(*value);
    return QZDB_OK;
}

int32_t CDBDirectory::SetUserName(const char16_t* name)
{
    if (name == nullptr)
    {
        m_pendingUser = PendingUser::eCurrentUserOrNone;
        m_assign = false;
        m_recursive = false;
        return QZDB_OK;
    }
    m_pendingUser = PendingUser::eByName;
    m_pendingUserName.Set(CWideString(name));
    return QZDB_OK;
}

int32_t CDBDirectory::AssignToCurrentUser(int32_t assign, int32_t recursive)
{
    m_pendingUser = PendingUser::eCurrentUserOrNone;
    m_assign = assign != 0;
    m_recursive = recursive != 0;
    m_userKnown = m_assign;
    m_assignedToCurrent = m_assign;
    return QZDB_OK;
}

int32_t CDBDirectory::IsAssignedToCurrentUser(int32_t* out)
{
    if (!m_userKnown)
        return QZDB_E_FAIL;
    if (out != nullptr)
        *out = m_assignedToCurrent ? 1 : 0;
    return m_status;
}

int32_t CDBDirectory::GetUserName(CWideString& out)
{
    if (m_userName.IsNull())
        return QZDB_E_FAIL;
    out = m_userName.m_value;
    return m_status;
}

int32_t CDBDirectory::SetFlags(int32_t mask)
{
    m_setMask |= mask;
    return m_status;
}

int32_t CDBDirectory::ClearFlags(int32_t mask)
{
    m_clearMask |= mask;
    return m_status;
}

// ---- users of the subtree

int32_t CDBDirectory::GetUsers(int32_t* onlyCurrentUser, CWideString* names)
{
    int32_t result = QZDB_E_FAIL;
    if (!m_stored)
        return result;
    int32_t only = 1;
    if (m_userKnown)
    {
        result = QZDB_OK;
        if (!m_assignedToCurrent)
        {
            only = 0;
            if (names != nullptr && !m_userName.IsNull())
                AddUserName(*names, m_userName.m_value);
        }
    }

    CDBDirIterator* subtree = new (std::nothrow) CDBDirIterator(m_connection, this);
    if (subtree != nullptr)
    {
        subtree->AddRef();
        if (subtree->Execute() == QZDB_OK)
        {
            IQZDBDirectory* child = nullptr;
            while (subtree->Fetch(&child) == QZDB_OK)
            {
                int32_t childId = -1;
                child->GetDirectoryID(&childId);
                if (childId != m_directoryId)
                {
                    int32_t childOnly = 1;
                    if (child->GetUsers(&childOnly, names) >= 0)
                        result = QZDB_OK;
                    if (childOnly == 0)
                        only = 0;
                }
                child->Release();
                child = nullptr;
            }
        }
        subtree->Release();
    }

    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            FBL::Transaction tx(FBL::TransactionFactory(m_connection->GetDatabase(), FBL::amRead,
                                                        FBL::ilConcurrency, FBL::lrNoWait, 0));
            if (!tx)
                Refuse(u"CDBDirectory::GetUsers", CWideString(u"Unable to allocate memory from operating system"),
                       QZDB_E_OUTOFMEMORY);
            tx->Start();
            FBL::Statement st = StatementOn(m_connection->GetDatabase(), tx.intf());
            const int16_t current = m_connection->GetUserID_local(nullptr, nullptr);
            const CWideString sql = u"SELECT DISTINCT C_UserID,C_User FROM T_Files LEFT JOIN T_User ON "
                                    u"C_RefUserID=C_UserID WHERE  C_refUserID IS NOT NULL AND C_RefDirectoryID=" +
                                    Decimal(m_directoryId);
            CDBAccess::Log(3, u"CDBDirectory::GetUsers " + sql);
            st->Execute(sql);
            while (st->Fetch())
            {
                int16_t userId = 0;
                if (st->Get(1, userId))
                    continue;
                result = QZDB_OK;
                if (userId == current)
                    continue;
                only = 0;
                CWideString name;
                if (names != nullptr && !st->Get(2, name))
                    AddUserName(*names, name);
            }
            st.Clear();
            tx->Commit();
            break;
        }
        catch (const FBL::Exception& e)
        {
            if (m_connection->HandleException(e, status) && status.CanRetry())
                continue;
            if (result != QZDB_OK)
                result = FailedStatus(status);
            break;
        }
    }
    if (onlyCurrentUser != nullptr)
        *onlyCurrentUser = only;
    return result;
}

// ---- commit, exclusion, removal

int32_t CDBDirectory::GetDirectoryID_insert(int32_t* out, FBL::IStatement* statement)
{
    if (!m_stored && m_status >= 0)
        Commit(statement);
    if (out != nullptr)
        *out = m_directoryId;
    return m_status;
}

void CDBDirectory::Commit(FBL::IStatement* statement)
{
    const char16_t* context = u"CDBDirectory::Commit";
    if (m_parentExcluded != 0)
        Refuse(context, CWideString(u"parent directory is excluded from DB!"), QZDB_E_PARENT_EXCLUDED);
    if (!m_stored)
    {
        if (m_location >= qzdbvlLocalFixedHD && m_location <= qzdbvlLocalCDROM)
        {
            if (m_drive.GetLength() != 2 || m_drive[1] != u':')
                Refuse(context, CWideString(u"wrong drive!"), QZDB_E_INVALIDARG);
        }
        else if (m_location == qzdbvlNetworkDrive)
        {
            int backslashes = 0;
            for (int i = 0; i < m_drive.GetLength(); ++i)
                backslashes += m_drive[i] == u'\\' ? 1 : 0;
            if (m_drive.GetLength() < 6 || !m_drive.StartsWith(u"\\\\") || backslashes != 4 ||
                !m_directory.EndsWith(u"\\"))
                Refuse(context, u"wrong network drive! : " + m_drive, QZDB_E_INVALIDARG);
        }
        else
            Refuse(context, CWideString(u"wrong location!"), QZDB_E_INVALIDARG);
        if (!m_directory.StartsWith(u"\\") || !m_directory.EndsWith(u"\\"))
            Refuse(context, u"wrong directory string! : " + m_directory, QZDB_E_INVALIDARG);
        // An empty component would become a folder row of its own, which no
        // path on disk ever names.
        if (m_directory.Find(u"\\\\") >= 0)
            Refuse(context, CWideString(u"wrong path. Double backslash!"), QZDB_E_INVALIDARG);

        CWideString sql(u"EXECUTE PROCEDURE SP_GET_DIRID(");
        sql += Literal(m_directory) + u"," + Decimal(m_type) + u"," + Literal(m_volumeName) + u"," +
               Decimal(m_serial) + u"," + Literal(m_fileSystemName) + u"," + Decimal(m_location) + u"," +
               Literal(m_drive);
        const CWideString parentText = ParentDirectory(m_directory);
        if (!parentText.IsEmpty())
        {
            CDBDirectory parent(m_connection, parentText, m_type, m_drive, m_volumeName, m_fileSystemName, m_serial,
                                m_location, statement);
            int32_t parentId = -1;
            if (parent.GetDirectoryID_insert(&parentId, statement) < 0 || parentId < 0)
                Refuse(context, CWideString(u"no parent id!"), QZDB_E_INVALIDARG);
            sql += u"," + Decimal(parentId) + u")";
        }
        else
            sql += u",null)";
        CDBAccess::Log(3, u"CDBDirectory::Commit " + sql);
        statement->Execute(sql);
        int32_t id = 0;
        if (!statement->Get(1, id))
        {
            m_stored = true;
            m_directoryId = id;
        }
        if (!m_stored)
            Refuse(context, CWideString(u"could not insert dir!"), QZDB_E_FAIL);
    }

    CWideString items;
    auto add = [&items](const CWideString& item) {
        if (!items.IsEmpty())
            items += u",";
        items += item;
    };
    if (m_setMask != 0 && m_clearMask != 0)
        add(u"C_DirectoryFlags=bin_and(bin_or(C_DirectoryFlags," + Decimal(m_setMask) + u")," +
            Decimal(~m_clearMask) + u")");
    else if (m_clearMask != 0)
        add(u"C_DirectoryFlags=bin_and(C_DirectoryFlags," + Decimal(~m_clearMask) + u")");
    else if (m_setMask != 0)
        add(u"C_DirectoryFlags=bin_or(C_DirectoryFlags," + Decimal(m_setMask) + u")");
    if (!m_pendingCreationTime.IsNull())
        add(u"C_FolderCreationTm=" + Decimal(m_pendingCreationTime.m_value));
    int16_t currentUser = 0;
    const bool byCurrentUser = m_pendingUser == PendingUser::eCurrentUserOrNone;
    if (byCurrentUser && m_assign)
        currentUser = m_connection->GetUserID_local(nullptr, nullptr);
    if (m_pendingUser == PendingUser::eByName)
        add(u"C_RefDirUserID=(SELECT result FROM SP_GET_USERID(" + Literal(m_pendingUserName.m_value) + u"))");
    else if (byCurrentUser)
        add(m_assign ? u"C_RefDirUserID=" + Decimal(currentUser) : CWideString(u"C_RefDirUserID=null"));
    if (!items.IsEmpty())
    {
        const CWideString sql =
            u"UPDATE T_Directory SET " + items + u" WHERE C_DirectoryID='" + Decimal(m_directoryId) + u"'";
        CDBAccess::Log(3, u"CDBDirectory::Commit " + sql);
        statement->Execute(sql);
    }
    if (byCurrentUser && m_recursive)
    {
        const CWideString sql = u"EXECUTE PROCEDURE SP_RECURSIVE_ASSIGN_TO_USER(" + Decimal(m_directoryId) + u"," +
                                (m_assign ? Decimal(currentUser) : CWideString(u"null")) + u")";
        CDBAccess::Log(3, u"CDBDirectory::Commit " + sql);
        statement->Execute(sql);
    }
    m_pendingUser = PendingUser::eNone;
}

CWideString CDBDirectory::SubtreeCondition() const
{
    // The trailing backslash keeps \Musical\ out of \Music\'s subtree.
    CWideString condition = u"( UPPER(C_Directory) STARTING WITH UPPER( " + Literal(m_directory) +
                            m_connection->GetCollation_intern(1) + u") )";
    condition += u" AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE";
    WriteVolumeCondition(condition, m_location, static_cast<uint32_t>(m_serial), m_drive);
    condition += u")";
    return condition;
}

void CDBDirectory::Remove(FBL::ITransaction* transaction)
{
    const CWideString condition = SubtreeCondition();
    FBL::Statement st = StatementOn(m_connection->GetDatabase(), transaction);
    const CWideString files =
        u"DELETE FROM T_Files WHERE C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE " + condition +
        u")";
    CDBAccess::Log(3, u"CDBDirectory::Remove: " + files);
    st->Execute(files);
    transaction->Commit();
    transaction->Start();
    // A directory that a backup record still names stays: deleting it would
    // break the backup's reference and fail the whole removal for good.
    const CWideString directories = u"DELETE FROM T_Directory WHERE " + condition +
                                    u" AND NOT EXISTS (SELECT 1 FROM T_BackupInfo B WHERE "
                                    u"B.C_DirectoryID=T_Directory.C_DirectoryID)";
    CDBAccess::Log(3, u"CDBDirectory::Remove: " + directories);
    st->Execute(directories);
    m_stored = false;
    m_directoryId = 0;
}

int32_t CDBDirectory::Commit()
{
    // A failed lookup (a text too long, a plain file) is not to be stored:
    // every later lookup would refuse the row.
    if (m_status < 0)
        return m_status;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            FBL::Transaction tx = StartedTransaction(m_connection->GetDatabase(), FBL::amWrite, FBL::lrNoWait);
            if ((m_setMask & qzdbdfExcluded) != 0)
                Remove(tx.intf());
            FBL::Statement st = StatementOn(m_connection->GetDatabase(), tx.intf());
            Commit(st.intf());
            st.Clear();
            tx->Commit();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (m_connection->HandleException(e, status) && status.CanRetry())
                continue;
            m_status = FailedStatus(status);
            return m_status;
        }
    }
}

int32_t CDBDirectory::Remove()
{
    if (m_status < 0)
        return m_status;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            FBL::Transaction tx = StartedTransaction(m_connection->GetDatabase(), FBL::amWrite, FBL::lrNoWait);
            Remove(tx.intf());
            tx->Commit();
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

// ---- static lookups and the access map's operations

int32_t IQZDBDirectory::ConstructDir(IQZDBDirectory** out, int32_t directoryId)
{
    if (!TakeOut(out))
        return QZDB_E_INVALIDARG;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) {
        return SelectDirectory(connection, out, u" WHERE C_DirectoryID=" + Decimal(directoryId), QZDB_E_FAIL);
    });
}

int32_t IQZDBDirectory::ConstructLocalDir(IQZDBDirectory** out, const char16_t* folderPath)
{
    if (!TakeOut(out) || folderPath == nullptr)
        return QZDB_E_INVALIDARG;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        CDBDirectory* directory = new (std::nothrow) CDBDirectory(&connection, folderPath);
        if (directory == nullptr)
            return QZDB_E_OUTOFMEMORY;
        directory->AddRef();
        if (directory->GetStatus() < 0)
        {
            const int32_t result = directory->GetStatus();
            directory->Release();
            return result;
        }
        *out = directory;
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::ConstructDir(IQZDBDirectory** out, const char16_t* path, int32_t location, uint32_t serial)
{
    if (!TakeOut(out) || path == nullptr)
        return QZDB_E_INVALIDARG;
    if (location < qzdbvlLocalFixedHD || location > qzdbvlNetworkDrive)
        return QZDB_E_INVALIDARG;
    CWideString text(path);
    if (!text.EndsWith(u"\\") && !text.EndsWith(u"/"))
        text += u"\\";
    const QzPath folder(text);
    // A text the path parser cannot take leaves an empty directory, which
    // would find the volume's root folder.
    if (text.GetLength() >= QzOSAL::kMaxPath || folder.GetDirectory().IsEmpty())
        return QZDB_E_INVALIDARG;
    CWideString where = u" WHERE C_Location=" + Decimal(location) + u" AND D.C_Directory=" +
                        Literal(NormalisedDirectory(folder.GetDirectory()));
    if (location == qzdbvlNetworkDrive)
    {
        CWideString root = folder.GetRoot();
        QzPath::AddBackslash(root);
        where += u" AND C_Drive=" + Literal(root);
    }
    else
        where += u" AND C_VolumeSerial=" + Decimal(static_cast<int32_t>(serial));
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus&) {
        return SelectDirectory(connection, out, where, QZDB_E_DIRECTORY_NOT_IN_DB);
    });
}

int32_t CDBAccessMap::CreateDir(IQZDBDirectory** out, const char16_t* directory, int32_t location,
                                const char16_t* volumeName, const char16_t* fileSystemName, uint32_t serial,
                                const char16_t* drive, int32_t directoryType)
{
    if (!TakeOut(out) || directory == nullptr)
        return QZDB_E_INVALIDARG;
    if (location < qzdbvlLocalFixedHD || location > qzdbvlNetworkDrive)
    {
        CDBAccess::Log(2, u"CDBAccessMap::CreateDir invalid volume location : " + Decimal(location));
        return QZDB_E_INVALIDARG;
    }
    CWideString driveText(drive != nullptr ? drive : u"");
    if (location != qzdbvlNetworkDrive)
        driveText.TrimRight(u"\\/");
    const CWideString volume(volumeName != nullptr ? volumeName : u"");
    const CWideString fileSystem(fileSystemName != nullptr ? fileSystemName : u"");
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::Transaction tx = StartedTransaction(connection.GetDatabase(), FBL::amRead, FBL::lrWait);
        FBL::Statement st = StatementOn(connection.GetDatabase(), tx.intf());
        CDBDirectory* made = new (std::nothrow)
            CDBDirectory(&connection, CWideString(directory), directoryType, driveText, volume, fileSystem,
                         static_cast<int32_t>(serial), location, st.intf());
        if (made == nullptr)
            return QZDB_E_OUTOFMEMORY;
        // A failed lookup is handed out too: every getter answers its status.
        made->AddRef();
        *out = made;
        return QZDB_OK;
    });
}

// ---- the iterator

CDBDirIterator::CDBDirIterator(CDBAccess* connection, int32_t flags, TDirFlagsMatch mode) : m_connection(connection)
{
    m_connection->AddRef();
    m_sql = CWideString(u"SELECT ") + kDirectorySelect + u" WHERE ";
    const CWideString masked = u"bin_and(C_DirectoryFlags," + Decimal(flags) + u")";
    switch (mode)
    {
    case qzdbfmAny:
        m_sql += masked + u"!=0";
        break;
    case qzdbfmAll:
        m_sql += masked + u"=" + Decimal(flags);
        break;
    case qzdbfmNone:
        m_sql += masked + u"=0";
        break;
    default:
        // An unfinished WHERE would only fail in the engine.
        CDBAccess::Log(2, CWideString(u"IQZDBDirIterator::GetDirsWithFlags: invalid arg"));
        m_invalid = QZDB_E_INVALIDARG;
        break;
    }
}

CDBDirIterator::CDBDirIterator(CDBAccess* connection, IQZDBDirectory* directory) : m_connection(connection)
{
    m_connection->AddRef();
    int32_t volumeId = -1;
    CWideString text;
    if (directory == nullptr || directory->GetVolumeID(&volumeId) < 0 || volumeId < 0 ||
        directory->GetDirectory(text) < 0 || text.IsEmpty())
    {
        m_invalid = QZDB_E_INVALIDARG;
        return;
    }
    // A prefix match on the text with its trailing backslash: a range up to
    // "~" would also take siblings such as \Musical\ beside \Music\.
    CWideString literal;
    WriteSQLString(literal, text);
    m_sql = CWideString(u"SELECT ") + kDirectorySelect + u" WHERE (UPPER(D.C_Directory) STARTING WITH UPPER(" +
            literal + m_connection->GetCollation_intern(1) + u")) AND D.C_RefVolumeID='" + Decimal(volumeId) + u"'";
}

CDBDirIterator::~CDBDirIterator()
{
    ReleaseFBLPtrs(m_transaction, m_statement, u"CDBDirIterator", m_connection, false);
    m_connection->Release();
}

int32_t CDBDirIterator::Execute()
{
    if (m_invalid != 0)
        return m_invalid;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            m_done = false;
            RestartReadStatement(m_connection->GetDatabase(), m_transaction, m_statement);
            CDBAccess::Log(3, u"CDBDirIterator::Execute_intern: " + m_sql);
            m_statement->Execute(m_sql);
            m_executed = true;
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

int32_t CDBDirIterator::Fetch(IQZDBDirectory** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    if (!m_executed)
        return QZDB_E_FETCH_BEFORE_EXECUTE;
    if (m_done)
        return QZDB_E_NO_MORE_ROWS;
    try
    {
        if (!m_statement->Fetch())
        {
            m_done = true;
            return QZDB_E_NO_MORE_ROWS;
        }
        CDBDirectory* directory = new (std::nothrow) CDBDirectory(m_connection, m_statement.intf());
        if (directory == nullptr)
            return QZDB_E_OUTOFMEMORY;
        directory->AddRef();
        *out = directory;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CErrorStatus status(QZDB_E_FAIL);
        m_connection->HandleException(e, status);
        CDBAccess::Log(2, u"CDBDirIterator::Fetch" + ExceptionText(e));
        return FailedStatus(status);
    }
}

int32_t CDBAccessMap::GetDirsWithFlags(IQZDBDirIterator** out, uint32_t flags, TDirFlagsMatch match)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    CDBDirIterator* iterator = new (std::nothrow) CDBDirIterator(connection, static_cast<int32_t>(flags), match);
    if (iterator == nullptr)
        return QZDB_E_OUTOFMEMORY;
    iterator->AddRef();
    *out = iterator;
    return QZDB_OK;
}

int32_t IQZDBDirIterator::GetSubDirs(IQZDBDirIterator** out, const char16_t* folderPath, int32_t location,
                                     int32_t serial, const char16_t*)
{
    if (out == nullptr || folderPath == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    IQZDBDirectory* directory = nullptr;
    const int32_t result =
        global.map->ConstructDir(&directory, folderPath, location, static_cast<uint32_t>(serial));
    if (result < 0)
        return result;
    CDBDirectory* stored = dynamic_cast<CDBDirectory*>(directory);
    CDBDirIterator* iterator =
        stored != nullptr ? new (std::nothrow) CDBDirIterator(stored->GetConnection(), directory) : nullptr;
    directory->Release();
    if (iterator == nullptr)
        return QZDB_E_OUTOFMEMORY;
    iterator->AddRef();
    *out = iterator;
    return QZDB_OK;
}

int32_t IQZDBDirIterator::GetSubDirs(IQZDBDirIterator** out, const char16_t* folderPath)
{
    if (folderPath == nullptr)
        return QZDB_E_INVALIDARG;
    const CDBDirInfo info(folderPath, false);
    return GetSubDirs(out, folderPath, info.GetLocation(), static_cast<int32_t>(info.GetSerial()),
                      info.GetDrive().GetString());
}

}  // namespace qzdba
