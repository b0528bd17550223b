#include "legacy/qzdba15/library/DBDirectory.h"

#include <new>

#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/connection/Volumes.h"
#include "legacy/qzdba15/query/Statements.h"
#include "legacy/qzdba15/text/Path.h"

namespace drusk::qzdba15 {
namespace {

template <class T>
std::optional<T> Column(FBL::IStatement* row, int column)
{
    T value{};
    if (row->Get(column, value))
        return std::nullopt;
    return value;
}

template <class T, class U>
int32_t Give(const std::optional<T>& value, U& out)
{
    if (!value)
        return QZDB_E_FAIL;
    out = *value;
    return QZDB_OK;
}

}  // namespace

CDBDirectory::CDBDirectory(FBL::IStatement* row)
{
    m_directory = Column<std::string>(row, 1);
    m_drive = Column<std::string>(row, 2);
    m_volumeName = Column<std::string>(row, 3);
    m_serial = Column<int32_t>(row, 4);
    m_fileSystemName = Column<std::string>(row, 5);
    m_location = Column<int32_t>(row, 6);
    m_type = Column<int32_t>(row, 7);
    m_flags = Column<int32_t>(row, 8);
    m_id = Column<int32_t>(row, 9).value_or(0);
    m_volumeId = Column<int32_t>(row, 10);
    m_folderCreation = Column<int64_t>(row, 11);
    m_userId = Column<int32_t>(row, 12);
    m_user = Column<std::string>(row, 13);
}

int32_t CDBDirectory::GetLocation(int32_t* out) const { return Give(m_location, *out); }
int32_t CDBDirectory::GetVolumeSerial(int32_t* out) const { return Give(m_serial, *out); }
int32_t CDBDirectory::GetVolumeName(std::string& out) const { return Give(m_volumeName, out); }
int32_t CDBDirectory::GetFileSystemName(std::string& out) const { return Give(m_fileSystemName, out); }
int32_t CDBDirectory::GetDirectory(std::string& out) const { return Give(m_directory, out); }
int32_t CDBDirectory::GetDirectoryType(int32_t* out) const { return Give(m_type, *out); }
int32_t CDBDirectory::GetUserName(std::string& out) const { return Give(m_user, out); }

int32_t CDBDirectory::GetDirectoryID(int32_t* out) const
{
    *out = m_id;
    return QZDB_OK;
}

int32_t CDBDirectory::GetFlags(int32_t* out) const
{
    *out = m_flags.value_or(0);
    return QZDB_OK;
}

int32_t CDBDirectory::GetVolumeID(int32_t* out) const
{
    *out = m_volumeId.value_or(-1);
    return QZDB_OK;
}

int32_t CDBDirectory::GetFolderCreationTime(platform::FILETIME* out) const
{
    if (!m_folderCreation)
        return QZDB_E_FAIL;
    *out = platform::ToFileTime(static_cast<uint64_t>(*m_folderCreation));
    return QZDB_OK;
}

int32_t CDBDirectory::GetNetworkShare(std::string& out) const
{
    if (m_location.value_or(0) != qzdbvlNetworkDrive)
        return Qzdb15Code(0x80000015);
    return Give(m_drive, out);
}

int32_t CDBDirectory::GetDrive(std::string& out) const
{
    const int32_t location = m_location.value_or(0);
    if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
    {
        out = m_drive.value_or("");
        return CVolumeManager::GetDriveRootBySerial(static_cast<uint32_t>(m_serial.value_or(0)), location, out);
    }
    if (location == qzdbvlNetworkDrive)
    {
        out = m_drive.value_or("");
        return CVolumeManager::GetDriveRootByUNC(m_drive.value_or(""), out);
    }
    return QZDB_E_FAIL;
}

int32_t CDBDirectory::GetFullPath(std::string& out) const
{
    std::string drive;
    const int32_t result = GetDrive(drive);
    if (result < 0 && result != QZDB_E_NOT_FOUND)
        return result;
    QzOSAL::QzPath path;
    path.SetParts(drive, m_directory.value_or(""), std::string(), std::string());
    out = path.GetPath();
    return result;
}

int32_t CDBDirectory::IsAssignedToCurrentUser(int32_t* out) const
{
    if (!m_userId)
        return QZDB_E_FAIL;
    int32_t user = 0;
    const int32_t result = CDBAccessMap::Instance().GetUserID(user);
    *out = user == *m_userId ? 1 : 0;
    return result;
}

// ---- the iterator

int32_t CDBDirIterator::Create(int32_t flagMask, TDirFlagsMatch match, CDBDirIterator** out)
{
    return CreateCounted(out, flagMask, match);
}

std::string CDBDirIterator::Statement() const
{
    std::string sql =
        "SELECT D.C_Directory,C_Drive,C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Location,D.C_DirectoryType,"
        "D.C_DirectoryFlags,D.C_DirectoryID,D.C_RefVolumeID,D.C_FolderCreationTm,D.C_RefDirUserID,C_User FROM "
        "T_Directory D LEFT JOIN T_Volume ON D.C_RefVolumeID=T_Volume.C_VolumeID LEFT JOIN T_User ON "
        "D.C_RefDirUSerID=T_User.C_UserID WHERE bin_and(C_DirectoryFlags,'" +
        Decimal(m_mask);
    switch (m_match)
    {
    case qzdbfmAny:
        return sql + "')!=0";
    case qzdbfmAll:
        return sql + "')='" + Decimal(m_mask) + "'";
    default:
        return sql + "')=0";
    }
}

int32_t CDBDirIterator::Execute() { return m_query.Execute(Statement(), "CDBDirIterator"); }

int32_t CDBDirIterator::Fetch(CDBDirectory** out) { return FetchRow(m_query, out, "CDBDirIterator::Fetch"); }

int32_t CDBDirIterator::Count(int32_t* out) { return CRowQuery::Count("SELECT COUNT(*) FROM T_Directory", out); }

}  // namespace drusk::qzdba15
