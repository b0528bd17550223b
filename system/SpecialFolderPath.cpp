// The special-folder parts of QzPath: they ask the platform layer's resolver,
// so they live in system rather than with the rest of QzPath.

#include "foundation/Path.h"

#include "platform/SpecialFolders.h"

namespace QzOSAL
{
bool QzPath::GetSpecialFolder(QzSpecialFolder folder, bool create, QzPath& out)
{
    out.SetPath(u"");
    CWideString text;
    if (platform::GetSpecialFolderPath(static_cast<int>(folder), create, text) != 0 || text.IsEmpty())
        return false;
    if (folder != qzsfProgramPath)
        AddBackslash(text);
    // The shell hands these out in buffers of kMaxPath characters.
    if (text.GetLength() >= kMaxPath)
        return false;
    out.SetPath(text);
    return !out.IsEmpty();
}

QzPath::QzPath(QzSpecialFolder folder, const char16_t* subFolder)
{
    if (GetSpecialFolder(folder, false, *this) && subFolder)
        AppendFolder(subFolder);
}

bool QzPath::IsSpecialFolder(QzSpecialFolder folder) const
{
    QzPath special;
    return GetSpecialFolder(folder, false, special) && IsSamePath(special);
}

bool QzPath::IsAnySpecialFolder() const
{
    for (int id = 0; id <= qzsfLastSpecialFolder; ++id)
        if (IsSpecialFolder(static_cast<QzSpecialFolder>(id)))
            return true;
    return false;
}
} // namespace QzOSAL
