#pragma once
// A local path described for SQL (volume, directory, file name) and the
// lookups built on it: the volume condition and the file-id lookup.
#include <cstdint>
#include <ostream>
#include <string>

#include "legacy/qzdba15/connection/ErrorStatus.h"

namespace drusk::qzdba15 {

// " C_Location=" n, then " AND C_VolumeSerial=" s (locations 1-3) or
// " AND C_Drive='" root with one trailing backslash "'" (4); any other
// location throws "unexpected Locationtype!" (0x8000000b) after the first
// part was written.
void WriteVolumeCondition(std::ostream& out, int32_t location, uint32_t serial, const std::string& drive);

class CDBFileInfo
{
public:
    explicit CDBFileInfo(const std::string& path);

    void AppendVolumeCondition(std::ostream& out) const;
    // The file's C_FileID. Without a row: with the insert flag the write
    // builder makes it (a given transaction is committed and started again),
    // without it 0x80000014 is raised, never a made-up id.
    int32_t GetFileID(bool insert, FBL::ITransaction* transaction) const;

    const std::string& Drive() const { return m_drive; }
    int32_t Location() const { return m_location; }
    uint32_t Serial() const { return m_serial; }
    const std::string& QuotedDirectory() const { return m_directory; }
    const std::string& QuotedName() const { return m_name; }
    const std::string& QuotedVolumeName() const { return m_volumeName; }
    const std::string& QuotedFileSystemName() const { return m_fileSystemName; }
    const std::string& FullPath() const { return m_path; }

private:
    std::string m_drive;
    std::string m_volumeName;
    std::string m_fileSystemName;
    uint32_t m_serial = 0;
    int32_t m_location = 0;
    int32_t m_volumeStatus = 0;
    std::string m_directory;  // 'dir' with leading and trailing backslash
    std::string m_name;       // 'name.ext'
    std::string m_path;
};

// 'text' with every apostrophe doubled.
std::string QuotedSQL(const std::string& text);

}  // namespace drusk::qzdba15
