#include "platform/ShellLibrary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

constexpr char kHeader[] = "[ShellLibrary]";
constexpr uint32_t kNotALibrary = 13;  // ERROR_INVALID_DATA

bool IsSeparator(char16_t ch) { return ch == u'\\' || ch == u'/'; }

// The path without trailing separators, a root in the form the drive map
// gave it ("C:\", "\\srv\share\").
CWideString ItemText(const CWideString& windowsPath, const CWideString& root)
{
    CWideString text = windowsPath;
    text.TrimRight(u"\\/");
    CWideString bareRoot = root;
    bareRoot.TrimRight(u"\\/");
    if (text.IsEmpty() || text.CompareNoCase(bareRoot.GetString()) == 0)
        return root;
    return text;
}

}  // namespace

uint32_t CreateShellItem(const CWideString& windowsPath, ShellItem& out)
{
    out = ShellItem();
    if (windowsPath.IsEmpty())
        return ERROR_PATH_NOT_FOUND;
    HostPath host;
    if (const uint32_t error = ResolveWindowsPath(windowsPath, host); error != 0)
        return error;
    if (!host.exists)
        return ERROR_FILE_NOT_FOUND;
    struct stat st;
    if (::stat(host.path.c_str(), &st) != 0)
        return Win32ErrorFromErrno(errno);
    out.path = ItemText(windowsPath, host.root);
    out.hostPath = host.path;
    out.folder = S_ISDIR(st.st_mode);
    return 0;
}

uint32_t GetShellItemDisplayName(const ShellItem& item, CWideString& out)
{
    out.Empty();
    if (item.path.IsEmpty())
        return ERROR_PATH_NOT_FOUND;
    if (IsSeparator(item.path[item.path.GetLength() - 1]))
    {
        out = item.path;  // a root
        return 0;
    }
    int at = item.path.GetLength();
    while (at > 0 && !IsSeparator(item.path[at - 1]))
        --at;
    CWideString name = item.path.Mid(at);
    const CWideString ending(kShellLibraryExtension);
    if (!item.folder && name.GetLength() > ending.GetLength() &&
        name.Right(ending.GetLength()).CompareNoCase(kShellLibraryExtension) == 0)
        name = name.Left(name.GetLength() - ending.GetLength());
    out = name;
    return 0;
}

uint32_t ShellLibrary::LoadFromItem(const ShellItem& item, bool readWrite)
{
    m_loaded = false;
    m_writable = false;
    m_folders.clear();
    if (item.hostPath.empty())
        return ERROR_FILE_NOT_FOUND;
    if (item.folder)
        return kNotALibrary;
    std::ifstream in(item.hostPath, std::ios::binary);
    if (!in)
        return Win32ErrorFromErrno(errno != 0 ? errno : ENOENT);
    std::string line;
    if (!std::getline(in, line))
        return kNotALibrary;
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line != kHeader)
        return kNotALibrary;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            m_folders.push_back(CWideString::FromUtf8(line));
    }
    if (readWrite && ::access(item.hostPath.c_str(), W_OK) != 0)
    {
        m_folders.clear();
        return ERROR_ACCESS_DENIED;
    }
    m_item = item;
    m_loaded = true;
    m_writable = readWrite;
    return 0;
}

int ShellLibrary::Find(const ShellItem& folder) const
{
    for (size_t i = 0; i < m_folders.size(); ++i)
    {
        // The same folder however it is written; a listed folder that is
        // gone can only match by its text.
        HostPath listed;
        if (ResolveWindowsPath(m_folders[i], listed) == 0 && listed.exists)
        {
            if (listed.path == folder.hostPath)
                return static_cast<int>(i);
        }
        else if (m_folders[i].CompareNoCase(folder.path.GetString()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

uint32_t ShellLibrary::AddFolder(const ShellItem& folder)
{
    if (!m_loaded)
        return ERROR_INVALID_FUNCTION;
    if (!folder.folder)
        return ERROR_DIRECTORY;
    if (Find(folder) < 0)
        m_folders.push_back(folder.path);
    return 0;
}

uint32_t ShellLibrary::RemoveFolder(const ShellItem& folder)
{
    if (!m_loaded)
        return ERROR_INVALID_FUNCTION;
    if (!folder.folder)
        return ERROR_DIRECTORY;
    const int at = Find(folder);
    if (at < 0)
        return ERROR_NOT_FOUND;
    m_folders.erase(m_folders.begin() + at);
    return 0;
}

uint32_t ShellLibrary::Commit()
{
    if (!m_loaded)
        return ERROR_INVALID_FUNCTION;
    if (!m_writable)
        return ERROR_ACCESS_DENIED;
    std::string text = std::string(kHeader) + "\n";
    for (const CWideString& folder : m_folders)
        text += folder.ToUtf8() + "\n";

    struct stat old;
    // The file's mode is kept, but never writable by others.
    const mode_t mode = ::stat(m_item.hostPath.c_str(), &old) == 0 ? (old.st_mode & 0775) : 0600;
    std::string temp = m_item.hostPath + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return Win32ErrorFromErrno(errno);
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), m_item.hostPath.c_str()) != 0)
    {
        ok = false;
        error = errno;
    }
    if (!ok)
    {
        ::unlink(temp.c_str());
        return Win32ErrorFromErrno(error != 0 ? error : EIO);
    }
    return 0;
}

}  // namespace platform
