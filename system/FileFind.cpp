#include "system/FileFind.h"

#include "platform/Diagnostics.h"
#include "platform/Win32Error.h"

namespace QzOSAL
{
QzFileFind::QzFileFind(const QzPath& folder, const char16_t* pattern) : m_folder(folder) { StartSearch(pattern); }

QzFileFind::~QzFileFind()
{
    if (m_handle)
        platform::FindClose(m_handle);
}

void QzFileFind::StartSearch(const char16_t* pattern)
{
    m_item = QzFileSystemItem();
    m_found = false;
    m_lastError = 0;
    QzPath search(m_folder);
    if (m_folder.IsFolderPath())
        search.SetName(CWideString(pattern));
    m_handle = platform::FindFirstFile(search.GetPath(), m_item.m_findData);
    m_lastError = platform::GetLastError();
    if (!m_handle)
    {
        m_item.m_findData = platform::WIN32_FIND_DATAW();
        return;
    }
    if (AcceptName(m_item.m_findData.cFileName))
        MakeCurrent();
    else
        Next();
}

bool QzFileFind::Next()
{
    while (m_handle)
    {
        const bool more = platform::FindNextFile(m_handle, m_item.m_findData);
        m_lastError = platform::GetLastError();
        if (!more)
        {
            m_found = false;
            return false;
        }
        if (AcceptName(m_item.m_findData.cFileName))
        {
            MakeCurrent();
            return true;
        }
    }
    m_found = false;
    return false;
}

void QzFileFind::MakeCurrent()
{
    QzPath path(m_folder);
    const CWideString name(m_item.m_findData.cFileName);
    if (m_item.m_findData.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY)
    {
        path.SetName(CWideString());
        path.AppendFolder(name);
    }
    else
        path.SetNameExt(name);
    m_item.m_path = path;
    m_item.m_exists = true;
    m_found = true;
}

bool QzFileFind::AcceptName(const char16_t* name)
{
    const CWideString text(name);
    if (text == u"." || text == u"..")
        return true;
    CWideString probe = text;
    if (!QzPath::MakeValidFileName(probe))
        return true;
    // Windows could never have shown this name; say which one went missing.
    platform::ReportDiagnostic("file search", "skipped a name Windows cannot hold: \"" + text.ToUtf8() + "\"");
    return false;
}

QzFolderWalker::QzFolderWalker(QzFolderWalkCallback* callback) : m_callback(callback) {}

bool QzFolderWalker::Run(const char16_t* folder, const char16_t* pattern, bool recurse)
{
    if (!m_callback)
        return false;
    m_recurse = recurse;
    m_continue = true;
    return WalkFolder(QzPath(folder), pattern);
}

bool QzFolderWalker::WalkFolder(const QzPath& folder, const char16_t* pattern)
{
    QzFileFind finder(folder, pattern);
    if (!finder.Found())
        return false;
    do
    {
        m_callback->OnEntry(finder, m_continue);
        if (!m_continue)
            return true;
        const QzFileSystemItem& item = finder.GetItem();
        // Links are not followed: a link back up the tree would never end.
        if (m_recurse && item.IsDirectory() && !item.IsDotEntry() && !item.IsReparsePoint())
        {
            if (!WalkFolder(item.GetPath(), pattern))
                return false;
            if (!m_continue)
                return true;
        }
    } while (finder.Next());
    return true;
}
} // namespace QzOSAL
