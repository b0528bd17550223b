#pragma once

// QzFileSystemItem: one file or folder, looked up once when the object is
// made: whether it exists, and its Windows find data. File operations go
// through the platform layer's Windows-path file system; shell items and
// libraries through its shell-library stand-in (platform/ShellLibrary.h).

#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/ShellLibrary.h"

#include <cstdint>
#include <vector>

namespace QzOSAL
{
class QzFileFind;

class QzFileSystemItem
{
public:
    QzFileSystemItem();
    explicit QzFileSystemItem(const QzPath& path);
    QzFileSystemItem(const QzFileSystemItem& other);
    QzFileSystemItem& operator=(const QzFileSystemItem& other) { return Assign(other); }
    virtual ~QzFileSystemItem();

    QzFileSystemItem& Assign(const QzFileSystemItem& other);

    bool Exists() const { return m_exists; }
    const QzPath& GetPath() const { return m_path; }
    const platform::WIN32_FIND_DATAW& GetFindData() const { return m_findData; }

    uint64_t GetCreationTime() const { return platform::ToUInt64(m_findData.ftCreationTime); }
    uint64_t GetLastAccessTime() const { return platform::ToUInt64(m_findData.ftLastAccessTime); }
    uint64_t GetLastWriteTime() const { return platform::ToUInt64(m_findData.ftLastWriteTime); }
    uint64_t GetSize() const;
    bool IsDotEntry() const;

    bool IsReadOnly() const { return HasAttribute(0x1); }
    bool IsHidden() const { return HasAttribute(0x2); }
    bool IsSystem() const { return HasAttribute(0x4); }
    bool IsDirectory() const { return HasAttribute(0x10); }
    bool IsArchive() const { return HasAttribute(0x20); }
    bool IsNormal() const { return HasAttribute(0x80); }
    bool IsTemporary() const { return HasAttribute(0x100); }
    bool IsSparseFile() const { return HasAttribute(0x200); }
    bool IsReparsePoint() const { return HasAttribute(0x400); }
    bool IsCompressed() const { return HasAttribute(0x800); }
    bool IsOffline() const { return HasAttribute(0x1000); }
    bool IsContentIndexed() const { return !HasAttribute(0x2000); }
    bool IsEncrypted() const { return HasAttribute(0x4000); }

    // Set or clear one attribute and write them all; whether that worked.
    // Read-only is the owner's write permission; hidden and system follow
    // from the name and cannot be changed to another state.
    bool SetReadOnly(bool on) { return SetAttribute(0x1, on); }
    bool SetHidden(bool on) { return SetAttribute(0x2, on); }
    bool SetSystem(bool on) { return SetAttribute(0x4, on); }
    bool SetArchive(bool on) { return SetAttribute(0x20, on); }

    // 0 on success, 1 on failure.
    int CopyTo(const QzPath& target) const;
    int Delete() const;
    int MoveTo(const char16_t* target) const;
    int MoveByCopy(const QzPath& target) const;
    static int CreateFolder(const QzPath& path);
    // Look the source up first; a missing source gives 1 for a copy and 0 for
    // the others.
    static int CopyPath(const char16_t* source, const QzPath& target);
    static int DeletePath(const char16_t* source);
    static int MovePath(const char16_t* source, const char16_t* target);
    static int MovePathByCopy(const char16_t* source, const QzPath& target);

    // For an item that is a library file: add the folder (a folder path) to
    // the library, or take it out, and write the library; whether all of it
    // worked.
    bool AddFolderToLibrary(const QzPath& folder) const;
    bool RemoveFolderFromLibrary(const QzPath& folder) const;
    // The name the shell shows for the item (a library without its file
    // ending); `out` stays empty on failure.
    void GetDisplayName(CWideString& out) const;

    // Looks the path up again.
    void Probe();

private:
    friend class QzFileFind;
    bool HasAttribute(uint32_t bit) const { return (m_findData.dwFileAttributes & bit) != 0; }
    bool SetAttribute(uint32_t bit, bool on);
    // The path text as the file functions take it: a folder without its
    // trailing separator.
    CWideString OperationText() const;

    bool m_exists = false;
    QzPath m_path;
    platform::WIN32_FIND_DATAW m_findData;
};

// A shell item for a path that names an existing file or folder.
bool CreateShellItem(const QzPath& path, platform::ShellItem& out);

// The user's libraries: every "*.library-ms" file in the application-data
// folder's "Microsoft\Windows\Libraries", in search order.
void ListShellLibraries(std::vector<QzFileSystemItem>& out);
} // namespace QzOSAL
