#include "system/FileSystemItem.h"

#include "system/FileFind.h"

namespace QzOSAL
{
QzFileSystemItem::QzFileSystemItem() = default;

QzFileSystemItem::QzFileSystemItem(const QzPath& path) : m_path(path) { Probe(); }

QzFileSystemItem::QzFileSystemItem(const QzFileSystemItem& other)
    : m_exists(other.m_exists), m_path(other.m_path), m_findData(other.m_findData)
{
}

QzFileSystemItem::~QzFileSystemItem() = default;

QzFileSystemItem& QzFileSystemItem::Assign(const QzFileSystemItem& other)
{
    if (this != &other)
    {
        m_exists = other.m_exists;
        m_path = other.m_path;
        m_findData = other.m_findData;
    }
    return *this;
}

void QzFileSystemItem::Probe()
{
    m_exists = false;
    m_findData = platform::WIN32_FIND_DATAW();
    if (m_path.IsEmpty())
        return;
    CWideString text = m_path.GetPath();
    if (m_path.IsFolderPath())
    {
        // A share root names no entry of its own; list it instead.
        if (m_path.IsUNC() && m_path.GetDirectory() == u"\\")
            text += u'*';
        text.TrimRight(u'\\');
    }
    platform::FindHandle handle = platform::FindFirstFile(text, m_findData);
    if (handle)
    {
        m_exists = true;
        platform::FindClose(handle);
    }
    else
        m_findData = platform::WIN32_FIND_DATAW();
}

uint64_t QzFileSystemItem::GetSize() const
{
    if (!m_exists)
        return 0;
    return (static_cast<uint64_t>(m_findData.nFileSizeHigh) << 32) | m_findData.nFileSizeLow;
}

bool QzFileSystemItem::IsDotEntry() const
{
    CWideString name(m_findData.cFileName);
    return name.CompareNoCase(u".") == 0 || name.CompareNoCase(u"..") == 0;
}

CWideString QzFileSystemItem::OperationText() const
{
    CWideString text = m_path.GetPath();
    if (m_path.IsFolderPath() && !m_path.IsRoot())
        text.TrimRight(u'\\');
    return text;
}

bool QzFileSystemItem::SetAttribute(uint32_t bit, bool on)
{
    uint32_t attributes = m_findData.dwFileAttributes;
    attributes = on ? (attributes | bit) : (attributes & ~bit);
    if (!platform::SetFileAttributes(OperationText(), attributes))
        return false;
    m_findData.dwFileAttributes = attributes;
    return true;
}

int QzFileSystemItem::CopyTo(const QzPath& target) const
{
    return platform::CopyFile(OperationText(), target.GetPath(), false) ? 0 : 1;
}

int QzFileSystemItem::Delete() const { return platform::DeleteFile(OperationText()) ? 0 : 1; }

int QzFileSystemItem::MoveTo(const char16_t* target) const
{
    return target && platform::MoveFile(OperationText(), CWideString(target)) ? 0 : 1;
}

int QzFileSystemItem::MoveByCopy(const QzPath& target) const
{
    if (CopyTo(target) != 0)
        return 1;
    return Delete();
}

int QzFileSystemItem::CreateFolder(const QzPath& path)
{
    return platform::CreateDirectory(path.GetPath()) ? 0 : 1;
}

int QzFileSystemItem::CopyPath(const char16_t* source, const QzPath& target)
{
    QzFileSystemItem item{QzPath(source)};
    return item.Exists() ? item.CopyTo(target) : 1;
}

int QzFileSystemItem::DeletePath(const char16_t* source)
{
    QzFileSystemItem item{QzPath(source)};
    return item.Exists() ? item.Delete() : 0;
}

int QzFileSystemItem::MovePath(const char16_t* source, const char16_t* target)
{
    QzFileSystemItem item{QzPath(source)};
    return item.Exists() ? item.MoveTo(target) : 0;
}

int QzFileSystemItem::MovePathByCopy(const char16_t* source, const QzPath& target)
{
    QzFileSystemItem item{QzPath(source)};
    return item.Exists() ? item.MoveByCopy(target) : 0;
}

bool CreateShellItem(const QzPath& path, platform::ShellItem& out)
{
    return platform::CreateShellItem(path.GetPath(), out) == 0;
}

namespace
{
bool ChangeLibrary(const QzPath& library, const QzPath& folder, bool add)
{
    if (!folder.IsFolderPath())
        return false;
    platform::ShellItem libraryItem;
    if (!CreateShellItem(library, libraryItem))
        return false;
    platform::ShellLibrary shellLibrary;
    if (shellLibrary.LoadFromItem(libraryItem, true) != 0)
        return false;
    platform::ShellItem folderItem;
    if (!CreateShellItem(folder, folderItem))
        return false;
    const uint32_t changed = add ? shellLibrary.AddFolder(folderItem) : shellLibrary.RemoveFolder(folderItem);
    return changed == 0 && shellLibrary.Commit() == 0;
}
} // namespace

bool QzFileSystemItem::AddFolderToLibrary(const QzPath& folder) const { return ChangeLibrary(m_path, folder, true); }

bool QzFileSystemItem::RemoveFolderFromLibrary(const QzPath& folder) const
{
    return ChangeLibrary(m_path, folder, false);
}

void QzFileSystemItem::GetDisplayName(CWideString& out) const
{
    out.Empty();
    platform::ShellItem item;
    if (!CreateShellItem(m_path, item))
        return;
    CWideString name;
    if (platform::GetShellItemDisplayName(item, name) == 0)
        out = name;
}

void ListShellLibraries(std::vector<QzFileSystemItem>& out)
{
    out.clear();
    QzPath folder(qzsfAppData, u"Microsoft");
    if (folder.IsEmpty())
        return;
    folder.AppendFolder(u"Windows");
    folder.AppendFolder(u"Libraries");
    const CWideString pattern = CWideString(u"*") + platform::kShellLibraryExtension;
    for (QzFileFind find(folder, pattern); find.Found(); find.Next())
    {
        if (!find.GetItem().IsDirectory())
            out.push_back(find.GetItem());
    }
}
} // namespace QzOSAL
