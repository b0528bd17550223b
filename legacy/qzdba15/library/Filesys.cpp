#include "legacy/qzdba15/library/Filesys.h"

#include <sstream>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/Volumes.h"
#include "legacy/qzdba15/query/Statements.h"
#include "legacy/qzdba15/query/Write.h"
#include "legacy/qzdba15/text/Path.h"
#include "platform/Drives.h"

namespace drusk::qzdba15 {

std::string QuotedSQL(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
    {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

void WriteVolumeCondition(std::ostream& out, int32_t location, uint32_t serial, const std::string& drive)
{
    out << " C_Location=" << Decimal(location);
    if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
        // C_VolumeSerial is a signed INT: a serial from 2^31 on is stored negative.
        out << " AND C_VolumeSerial=" << Decimal(static_cast<int32_t>(serial));
    else if (location == qzdbvlNetworkDrive)
    {
        std::string root = drive;
        QzOSAL::AddBackslash(root);
        out << " AND C_Drive='" << root << "'";
    }
    else
        throw CFBLExtensionException("CDBFileInfo::GetFileID", "unexpected Locationtype!", QZDB_E_INVALIDARG);
}

CDBFileInfo::CDBFileInfo(const std::string& path) : m_path(path)
{
    const QzOSAL::QzPath p(path);
    if (p.IsUNC())
    {
        m_drive = p.GetRoot();
        m_location = qzdbvlNetworkDrive;
        m_volumeStatus = 1;
    }
    else
    {
        CLegacyVolumeData volume;
        m_volumeStatus = CVolumeManager::GetVolumeData(path, volume);
        m_location = volume.location;
        m_serial = volume.serial;
        m_volumeName = QuotedSQL(volume.volumeName);
        m_fileSystemName = QuotedSQL(volume.fileSystemName);
        m_drive = p.GetRoot();
        if (m_location == qzdbvlNetworkDrive)
        {
            CWideString unc;
            if (platform::GetUniversalName(CWideString(std::u16string_view(Widen(p.GetRoot() + "\\"))), unc) == 0)
                m_drive = Narrow(unc.ToU16String());
        }
    }
    std::string directory = p.GetDirectory();
    QzOSAL::AddLeadingBackslash(directory);
    QzOSAL::AddBackslash(directory);
    if (directory.empty())
        directory = "\\";
    m_directory = QuotedSQL(directory);
    std::string name;
    m_name = QuotedSQL(p.GetNameExt(name));
}

void CDBFileInfo::AppendVolumeCondition(std::ostream& out) const
{
    WriteVolumeCondition(out, m_location, m_serial, m_drive);
}

int32_t CDBFileInfo::GetFileID(bool insert, FBL::ITransaction* given) const
{
    FBL::IDatabase* database = ThreadDatabase();
    FBL::Transaction transaction;
    if (given != nullptr)
        transaction = given;
    else
    {
        transaction = FBL::TransactionFactory(database, insert ? 0 : 1, 0, insert ? 1 : 0, 0);
        if (!transaction)
            throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                         QZDB_E_OUTOFMEMORY);
        transaction->Start();
    }
    FBL::Statement statement = NewStatement(database, transaction.intf(), QZDBA15_SOURCE_LINE());
    std::ostringstream sql;
    sql << "SELECT C_FileID FROM T_Files WHERE C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
           "C_Filename="
        << m_name << ") AND C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE C_Directory="
        << m_directory << " AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE";
    AppendVolumeCondition(sql);
    sql << "))";
    statement->Execute(sql.str());
    if (statement->Fetch())
    {
        int32_t id = 0;
        if (statement->Get(1, id))
            throw CFBLExtensionException("CDBDirInfo::GetDirID", "get failed", QZDB_E_FAIL);
        return id;
    }
    if (insert)
    {
        statement.Clear();
        CWrite* writer = nullptr;
        if (CWrite::Create(&writer) < 0)
            throw CFBLExtensionException("CDBDirInfo::GetDirID", "could not construct IQZDBWrite", QZDB_E_FAIL);
        CRef<CWrite> held(writer);
        writer->Release();
        writer->SetPath(m_path.c_str());
        int32_t result = writer->Execute();
        if (result < 0)
            throw CFBLExtensionException("CDBDirInfo::GetDirID", "IQZDBWrite::execute failed", result);
        int32_t id = 0;
        if ((result = writer->GetFileID(&id)) < 0)
            throw CFBLExtensionException("CDBDirInfo::GetDirID", "IQZDBWrite::GetFileID failed", result);
        writer->Commit();
        if (given != nullptr)
        {
            given->Commit();
            given->Start();
        }
        return id;
    }
    // No row and nothing to insert: a settled "not found", never a made-up id.
    throw CFBLExtensionException("CDBFileInfo::GetFileID", "file not found", QZDB_E_NOT_FOUND);
}

}  // namespace drusk::qzdba15
