#pragma once
// Backup records of the old database: one row of T_BackupInfo per file that
// is a backup of another, with the place of the file it was made of.
#include <cstdint>
#include <optional>
#include <string>

#include "legacy/qzdba15/query/RowIterator.h"

namespace drusk::qzdba15 {

class CBackupInfo : public CRefCounted<IQZDBA>
{
public:
    // A snapshot of the row; a NULL source directory, directory, file name,
    // drive, serial or location throws (context "CBackupInfo::CBackupInfo").
    explicit CBackupInfo(FBL::IStatement* row);

    int32_t GetBackupTime(int64_t* out) const;
    int32_t GetFileID(int32_t* out) const;
    int32_t GetBackupFileID(int32_t* out) const;
    // The source path with the drive root its volume is mounted at now; the
    // status of that look-up (0x80000014: the stored drive is kept).
    int32_t GetSourceFullPath(std::string& out) const;
    int32_t GetSourceDirectoryID(int32_t* out) const;

private:
    ~CBackupInfo() override = default;

    std::optional<int32_t> m_fileId, m_backupFileId;
    std::optional<int64_t> m_backupTime;
    std::string m_fileName, m_directory, m_drive;
    int32_t m_serial = 0, m_location = 0, m_sourceDirectoryId = 0;
};

class CBackupIterator : public CRefCounted<IQZDBA>
{
public:
    static int32_t Create(CBackupIterator** out);
    int32_t Count(int32_t* out);
    int32_t Execute();
    // 0x80000031 after the last row; 0x80000000 before Execute or on an error.
    int32_t Fetch(CBackupInfo** out);

private:
    ~CBackupIterator() override = default;
    CRowQuery m_query;
};

}  // namespace drusk::qzdba15
