#include "system/ModulePath.h"

#include "foundation/Path.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"

#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{
// The Windows form of a host path when it fits the 260-character buffer the
// callers expect; empty otherwise.
CWideString WindowsFormOf(const std::string& hostPath)
{
    CWideString windows;
    if (hostPath.empty() || platform::HostToWindowsPath(hostPath, windows) != 0)
        return CWideString();
    if (windows.GetLength() < 1 || windows.GetLength() >= QzOSAL::kMaxPath)
        return CWideString();
    return windows;
}
} // namespace

CStringW GetModuleFilePath()
{
    CWideString path = WindowsFormOf(platform::SelfExePath());
    if (!path.IsEmpty())
        return path;

    if (program_invocation_name && *program_invocation_name)
    {
        char resolved[PATH_MAX];
        if (realpath(program_invocation_name, resolved))
        {
            path = WindowsFormOf(resolved);
            if (!path.IsEmpty())
                return path;
        }
    }

    QzOSAL::QzPath temp(QzOSAL::qzsfTempFolder);
    if (!temp.IsEmpty() && temp.GetPath().GetLength() < QzOSAL::kMaxPath)
        return temp.GetPath() + u"TheProgram.exe";
    return CWideString(u"C:\\TheProgram.exe");
}

CStringW GetModuleFolderFilePath(const char16_t* fileName)
{
    QzOSAL::QzPath path(GetModuleFilePath());
    CWideString result = path.GetFolder();
    if (fileName)
        result += fileName;
    return result.GetLength() < QzOSAL::kMaxPath ? result : CWideString();
}

CScopedLocale::CScopedLocale(int category, const char* locale) : m_category(category)
{
    if (const char* current = setlocale(category, nullptr))
        m_saved = strdup(current);
    setlocale(category, locale);
}

CScopedLocale::~CScopedLocale()
{
    if (m_saved)
    {
        setlocale(m_category, m_saved);
        free(m_saved);
    }
}
