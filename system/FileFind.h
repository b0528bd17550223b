#pragma once

// QzFileFind enumerates the entries of one folder as QzFileSystemItems;
// QzFolderWalker walks a folder tree with a callback.
//
// Names that cannot be used as Windows file names (holding ':', '\' or '/',
// or ending in white space) are skipped and reported; "." and ".." reach the
// caller, who tests IsDotEntry.

#include "system/FileSystemItem.h"
#include "foundation/Path.h"
#include "platform/FileSystem.h"

#include <cstdint>

namespace QzOSAL
{
class QzFileFind
{
public:
    // folder: a folder path (searched with the pattern) or a path whose name
    // part is the pattern itself.
    QzFileFind(const QzPath& folder, const char16_t* pattern);
    virtual ~QzFileFind();
    QzFileFind(const QzFileFind&) = delete;
    QzFileFind& operator=(const QzFileFind&) = delete;

    bool Found() const { return m_found; }
    const QzFileSystemItem& GetItem() const { return m_item; }
    virtual bool Next();
    // The Win32 error of the last step of the search (2 nothing matched,
    // 3 no such folder, 18 no more entries).
    uint32_t GetLastError() const { return m_lastError; }

private:
    void StartSearch(const char16_t* pattern);
    void MakeCurrent();
    static bool AcceptName(const char16_t* name);

    bool m_found = false;
    uint32_t m_lastError = 0;
    platform::FindHandle m_handle = nullptr;
    QzFileSystemItem m_item;
    QzPath m_folder;
};

class QzFolderWalkCallback
{
public:
    virtual ~QzFolderWalkCallback() = default;
    // The finder stands on the entry; clearing `continueWalk` stops the walk.
    virtual void OnEntry(const QzFileFind& finder, bool& continueWalk) = 0;
};

class QzFolderWalker
{
public:
    explicit QzFolderWalker(QzFolderWalkCallback* callback);

    // False without callback, when the folder shows no entry, or when a
    // sub-folder cannot be walked; true when the walk ran to its end or was
    // stopped by the callback.
    bool Run(const char16_t* folder, const char16_t* pattern, bool recurse);

private:
    bool WalkFolder(const QzPath& folder, const char16_t* pattern);

    QzFolderWalkCallback* m_callback;
    bool m_recurse = false;
    bool m_continue = false;
};
} // namespace QzOSAL
