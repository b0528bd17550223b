#pragma once
// Shell items and shell libraries.
//
// A shell item is a path that names an existing file or folder. A shell
// library is a file, named "<name>.library-ms", that holds an ordered list of
// folders; the shell shows it by its name without that ending. The file is
// UTF-8 text: the line "[ShellLibrary]", then one Windows folder path per
// line, in the library's order:
//
//   [ShellLibrary]
//   C:\home\anna\Music
//   E:\Concerts
//
// A library is loaded from its item, changed in memory and written back as a
// whole by Commit (a new file renamed over the old one, so a reader never
// sees half a list). Functions answer 0 or a Win32 error: 2/3 the path names
// nothing, 5 the library was loaded read-only or cannot be written, 13 the
// file is no library, 267 a folder was expected, 1168 the folder is not in
// the library.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace platform {

inline constexpr char16_t kShellLibraryExtension[] = u".library-ms";

struct ShellItem
{
    CWideString path;      // Windows path; a folder without trailing backslash unless it is a root
    std::string hostPath;  // where it is on the host
    bool folder = false;
};

uint32_t CreateShellItem(const CWideString& windowsPath, ShellItem& out);

// The name the shell shows: a library's file name without ".library-ms",
// another file's or folder's own name, a drive or share root as written.
uint32_t GetShellItemDisplayName(const ShellItem& item, CWideString& out);

class ShellLibrary
{
public:
    uint32_t LoadFromItem(const ShellItem& item, bool readWrite);
    // A folder the library lists already keeps its place.
    uint32_t AddFolder(const ShellItem& folder);
    uint32_t RemoveFolder(const ShellItem& folder);
    uint32_t Commit();

    const std::vector<CWideString>& GetFolders() const { return m_folders; }

private:
    // The listed folder that is the same folder as `folder`, or -1.
    int Find(const ShellItem& folder) const;

    ShellItem m_item;
    bool m_loaded = false;
    bool m_writable = false;
    std::vector<CWideString> m_folders;
};

}  // namespace platform
