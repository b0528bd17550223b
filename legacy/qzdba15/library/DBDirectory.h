#pragma once
// Legacy directories read with their volume, and the iterator over the
// directories that match a flag mask.
#include <cstdint>
#include <optional>
#include <string>

#include "legacy/qzdba15/query/RowIterator.h"
#include "platform/Time.h"

namespace drusk::qzdba15 {

enum TDirFlagsMatch : int32_t
{
    qzdbfmAny = 0,
    qzdbfmAll = 1,
    qzdbfmNone = 2,
};

class CDBDirectory : public CRefCounted<IQZDBA>
{
public:
    // From a row of the iterator's select list.
    explicit CDBDirectory(FBL::IStatement* row);

    int32_t GetLocation(int32_t* out) const;
    int32_t GetVolumeSerial(int32_t* out) const;
    int32_t GetVolumeName(std::string& out) const;
    int32_t GetFileSystemName(std::string& out) const;
    // The root the volume is mounted at now; 0x80000014 with the stored
    // drive when it is not mounted.
    int32_t GetDrive(std::string& out) const;
    // C_Drive of a network volume; 0x80000015 for other locations.
    int32_t GetNetworkShare(std::string& out) const;
    // C_RefVolumeID, -1 when NULL.
    int32_t GetVolumeID(int32_t* out) const;
    int32_t GetDirectory(std::string& out) const;
    // Drive root and directory; 0x80000014 (with the stored root) as GetDrive.
    int32_t GetFullPath(std::string& out) const;
    int32_t GetDirectoryType(int32_t* out) const;
    // C_DirectoryFlags; a NULL value is no flag: 0.
    int32_t GetFlags(int32_t* out) const;
    int32_t GetDirectoryID(int32_t* out) const;
    int32_t GetFolderCreationTime(platform::FILETIME* out) const;
    // 1 when C_RefDirUserID is the calling user's id; 0x80000000 for NULL.
    int32_t IsAssignedToCurrentUser(int32_t* out) const;
    int32_t GetUserName(std::string& out) const;

private:
    ~CDBDirectory() override = default;

    std::optional<std::string> m_directory, m_drive, m_volumeName, m_fileSystemName, m_user;
    std::optional<int32_t> m_serial, m_location, m_type, m_flags, m_volumeId, m_userId;
    int32_t m_id = 0;
    std::optional<int64_t> m_folderCreation;
};

class CDBDirIterator : public CRefCounted<IQZDBA>
{
public:
    static int32_t Create(int32_t flagMask, TDirFlagsMatch match, CDBDirIterator** out);
    int32_t Execute();
    // 0x80000031 after the last row, 0x80000000 before Execute or on an error.
    int32_t Fetch(CDBDirectory** out);
    // Every row of T_Directory.
    int32_t Count(int32_t* out);
    // The query's text.
    std::string Statement() const;

    CDBDirIterator(int32_t flagMask, TDirFlagsMatch match) : m_mask(flagMask), m_match(match) {}

private:
    ~CDBDirIterator() override = default;

    int32_t m_mask;
    TDirFlagsMatch m_match;
    CRowQuery m_query;
};

}  // namespace drusk::qzdba15
