#include "legacy/qzdba15/library/Backup.h"

#include <new>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/Volumes.h"
#include "legacy/qzdba15/query/Statements.h"
#include "legacy/qzdba15/text/Path.h"

namespace drusk::qzdba15 {
namespace {

template <class T>
void Required(FBL::IStatement* row, int column, T& out, const char* message)
{
    if (row->Get(column, out))
    {
        CFBLExtensionException e("CBackupInfo::CBackupInfo", message, QZDB_E_FAIL);
        throw e;
    }
}

}  // namespace

CBackupInfo::CBackupInfo(FBL::IStatement* row)
{
    int32_t i = 0;
    if (!row->Get(1, i))
        m_fileId = i;
    if (!row->Get(2, i))
        m_backupFileId = i;
    int64_t t = 0;
    if (!row->Get(3, t))
        m_backupTime = t;
    Required(row, 4, m_sourceDirectoryId, "could not get source dir ID");
    Required(row, 5, m_directory, "could not get source directory");
    Required(row, 6, m_fileName, "could not get source filename");
    Required(row, 7, m_drive, "could not get source drive");
    Required(row, 8, m_serial, "could not get source volume serial nr");
    Required(row, 9, m_location, "could not get source volume location");
}

int32_t CBackupInfo::GetBackupTime(int64_t* out) const
{
    if (!m_backupTime)
        return QZDB_E_FAIL;
    *out = *m_backupTime;
    return QZDB_OK;
}

int32_t CBackupInfo::GetFileID(int32_t* out) const
{
    if (!m_fileId)
        return QZDB_E_FAIL;
    *out = *m_fileId;
    return QZDB_OK;
}

int32_t CBackupInfo::GetBackupFileID(int32_t* out) const
{
    if (!m_backupFileId)
        return QZDB_E_FAIL;
    *out = *m_backupFileId;
    return QZDB_OK;
}

int32_t CBackupInfo::GetSourceDirectoryID(int32_t* out) const
{
    *out = m_sourceDirectoryId;
    return QZDB_OK;
}

int32_t CBackupInfo::GetSourceFullPath(std::string& out) const
{
    std::string drive;
    int32_t result;
    if (m_location >= qzdbvlLocalFixedHD && m_location <= qzdbvlLocalCDROM)
    {
        drive = m_drive;
        result = CVolumeManager::GetDriveRootBySerial(static_cast<uint32_t>(m_serial), m_location, drive);
    }
    else if (m_location == qzdbvlNetworkDrive)
        result = CVolumeManager::GetDriveRootByUNC(m_drive, drive);
    else
    {
        CDBAccess::Log(2, "CBackupInfo::GetSourceFullPath unknown drive");
        result = QZDB_E_FAIL;
    }
    QzOSAL::QzPath path;
    path.SetNameExt(m_fileName);
    path.SetDirectory(m_directory);
    path.SetRoot(drive);
    out = path.GetPath();
    return result;
}

int32_t CBackupIterator::Create(CBackupIterator** out) { return CreateCounted(out); }

int32_t CBackupIterator::Count(int32_t* out) { return CRowQuery::Count("SELECT COUNT(*) FROM T_BackupInfo", out); }

int32_t CBackupIterator::Execute()
{
    return m_query.Execute(
        "SELECT B.C_RefFileID,B.C_BackupFile,B.C_BackupTime,B.C_DirectoryID,D.C_Directory,F.C_Filename,V.C_Drive,"
        "V.C_VolumeSerial,V.C_Location FROM T_BackupInfo B LEFT JOIN T_Filename F ON B.C_FilenameID=F.C_FilenameID "
        "LEFT JOIN T_Directory D ON B.C_DirectoryID=D.C_DirectoryID LEFT JOIN T_Volume V ON "
        "D.C_RefVolumeID=V.C_VolumeID;",
        "CBackupIterator");
}

int32_t CBackupIterator::Fetch(CBackupInfo** out) { return FetchRow(m_query, out, "CDBDirIterator::Fetch"); }

}  // namespace drusk::qzdba15
