#pragma once
// Rows that make a catalogue list a known number of media files, for the
// lines that name what a kept catalogue holds.
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace qzdbatest {

// `count` media files, with the rows each needs, from id `first` on.
inline std::vector<std::u16string> MediaFiles(int first, int count)
{
    std::vector<std::u16string> rows;
    if (first == 1)
        rows = {u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_UniqueVolume) VALUES (1, 7, 1, "
                u"'FIX:7')",
                u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (1, 'C:\\Music\\', 1)",
                u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (1, 'mp3')"};
    for (int id = first; id < first + count; ++id)
    {
        const std::string n = std::to_string(id);
        rows.push_back(CWideString::FromUtf8("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (" + n +
                                             ", 'song" + n + ".mp3')")
                           .ToU16String());
        rows.push_back(CWideString::FromUtf8("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, "
                                             "C_LastWriteTime, C_RefExtensionID, C_FileFlags) VALUES (" +
                                             n + ", " + n + ", 1, 0, 1, 0)")
                           .ToU16String());
    }
    return rows;
}

}  // namespace qzdbatest
