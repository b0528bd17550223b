#include "foundation/Path.h"

#include "foundation/CaseMap.h"

#include <vector>

namespace QzOSAL
{
namespace
{
using View = std::u16string_view;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

char16_t FoldUnit(char16_t c)
{
    char16_t u = c;
    ToLowerInPlace(&u, 1);
    return u;
}

bool EqualNoCase(View a, View b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

CWideString Str(View v) { return CWideString(v); }

bool HasDriveRoot(View p) { return p.size() >= 2 && p[1] == u':'; }

// Position behind "\\server\share" (at its following '\' or the end), or the
// end of "\\server" when there is no share.
size_t UncRootEnd(View p)
{
    size_t server = p.find(u'\\', 2);
    if (server == View::npos)
        return p.size();
    size_t share = p.find(u'\\', server + 1);
    return share == View::npos ? p.size() : share;
}
} // namespace

// ---------------------------------------------------------------------------
// Shell path functions

namespace ShellPath
{
bool IsUNC(View p)
{
    if (p.size() < 2 || p[0] != u'\\' || p[1] != u'\\')
        return false;
    if (p.size() >= 4 && p[2] == u'?' && p[3] == u'\\')
        return p.size() >= 8 && EqualNoCase(p.substr(4, 4), u"UNC\\");
    return true;
}

bool IsUNCServer(View p)
{
    return IsUNC(p) && p.size() > 2 && p.find(u'\\', 2) == View::npos;
}

bool IsUNCServerShare(View p)
{
    if (!IsUNC(p))
        return false;
    size_t server = p.find(u'\\', 2);
    if (server == View::npos || server == 2 || server + 1 >= p.size())
        return false;
    return p.find(u'\\', server + 1) == View::npos;
}

bool IsURL(View p)
{
    size_t colon = p.find(u':');
    if (colon == View::npos || colon < 2 || !IsAsciiLetter(p[0]))
        return false;
    for (size_t i = 1; i < colon; ++i)
    {
        char16_t c = p[i];
        if (!IsAsciiLetter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

bool IsRoot(View p)
{
    if (p == u"\\")
        return true;
    if (p.size() == 3 && p[1] == u':' && p[2] == u'\\')
        return true;
    if (IsUNC(p))
    {
        View q = p;
        if (q.size() > 2 && q.back() == u'\\')
            q.remove_suffix(1);
        return IsUNCServer(q) || IsUNCServerShare(q);
    }
    return false;
}

int SkipRoot(View p)
{
    if (IsUNC(p))
    {
        size_t end = UncRootEnd(p);
        if (end >= p.size())
            return -1;
        return static_cast<int>(end + 1);
    }
    if (p.size() >= 3 && p[1] == u':' && p[2] == u'\\')
        return 3;
    if (!p.empty() && p[0] == u'\\')
        return 1;
    return -1;
}

bool Canonicalize(View p, CWideString& out)
{
    if (p.size() >= static_cast<size_t>(kMaxPath))
        return false;

    // The root stays as it is: a drive, a UNC server and share, or nothing.
    size_t rootLen = 0;
    if (IsUNC(p))
        rootLen = UncRootEnd(p);
    else if (HasDriveRoot(p))
        rootLen = 2;
    View root = p.substr(0, rootLen);
    View rest = p.substr(rootLen);
    const bool absolute = !rest.empty() && rest[0] == u'\\';

    std::vector<View> parts;
    bool trailing = false;
    size_t pos = 0;
    while (pos <= rest.size())
    {
        size_t next = rest.find(u'\\', pos);
        if (next == View::npos)
            next = rest.size();
        View part = rest.substr(pos, next - pos);
        const bool last = next >= rest.size();
        if (part == u".")
            trailing = false;
        else if (part == u"..")
        {
            if (!parts.empty())
                parts.pop_back();
            trailing = false;
        }
        else if (!part.empty())
        {
            parts.push_back(part);
            trailing = !last;
        }
        else if (last && !parts.empty())
            trailing = true;
        pos = next + 1;
    }

    std::u16string result(root);
    if (absolute || (!root.empty() && rootLen > 2))
        result += u'\\';
    for (size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            result += u'\\';
        result += parts[i];
    }
    if (trailing && !parts.empty())
        result += u'\\';
    if (result.empty())
        result = u"\\";
    if (result.size() >= static_cast<size_t>(kMaxPath))
        return false;
    out = CWideString(View(result));
    return true;
}

int CommonPrefix(View a, View b, CWideString* out)
{
    const bool uncA = IsUNC(a);
    const bool uncB = IsUNC(b);
    size_t last = 0;
    if (uncA != uncB)
    {
        if (out)
            out->Empty();
        return 0;
    }
    size_t i = uncA ? 2 : 0;
    for (;; ++i)
    {
        const char16_t ca = i < a.size() ? a[i] : u'\0';
        const char16_t cb = i < b.size() ? b[i] : u'\0';
        const bool endA = ca == u'\0' || ca == u'\\';
        const bool endB = cb == u'\0' || cb == u'\\';
        if (endA && endB)
        {
            if (i == 0 && ca == u'\\')
                last = 1;
            else if (i == 2 && ca == u'\\' && cb == u'\\' && HasDriveRoot(a))
                last = 3;
            else if (i > (uncA ? 2u : 0u))
                last = i;
            if (ca == u'\0' || cb == u'\0')
                break;
        }
        if (ca == u'\0' || cb == u'\0' || FoldUnit(ca) != FoldUnit(cb))
            break;
    }
    if (out)
        *out = Str(a.substr(0, last));
    return static_cast<int>(last);
}

bool RelativePathTo(CWideString& out, View from, bool fromIsFolder, View to, bool /*toIsFolder*/)
{
    if (from.size() >= static_cast<size_t>(kMaxPath) || to.size() >= static_cast<size_t>(kMaxPath))
        return false;
    std::u16string fromText(from);
    if (!fromIsFolder)
    {
        // The folder of a file: drop the last component, keep a root's "\".
        size_t sep = fromText.find_last_of(u'\\');
        if (sep != std::u16string::npos)
        {
            int skip = SkipRoot(fromText);
            fromText.resize(skip >= 0 && sep + 1 <= static_cast<size_t>(skip) ? sep + 1 : sep);
        }
        else
            fromText.clear();
    }
    const int common = CommonPrefix(fromText, to, nullptr);
    if (common == 0)
        return false;

    View fromRest = View(fromText).substr(static_cast<size_t>(common));
    View toRest = to.substr(static_cast<size_t>(common));
    while (!fromRest.empty() && fromRest.front() == u'\\')
        fromRest.remove_prefix(1);
    while (!toRest.empty() && toRest.front() == u'\\')
        toRest.remove_prefix(1);

    std::u16string result;
    size_t pos = 0;
    while (pos < fromRest.size())
    {
        size_t next = fromRest.find(u'\\', pos);
        if (next == View::npos)
            next = fromRest.size();
        if (next > pos)
            result += result.empty() ? u".." : u"\\..";
        pos = next + 1;
    }
    if (result.empty())
        result = u".";
    result += u'\\';
    result += toRest;
    if (result.size() >= static_cast<size_t>(kMaxPath))
        return false;
    out = CWideString(View(result));
    return true;
}

bool IsSameRoot(View a, View b)
{
    const int ra = SkipRoot(a);
    const int rb = SkipRoot(b);
    if (ra <= 0 || rb <= 0)
        return false;
    return EqualNoCase(a.substr(0, static_cast<size_t>(ra)), b.substr(0, static_cast<size_t>(rb)));
}

bool Split(View p, SplitParts& parts)
{
    parts = SplitParts();
    View drive;
    View rest = p;
    if (HasDriveRoot(p))
    {
        drive = p.substr(0, 2);
        rest = p.substr(2);
    }
    size_t lastSep = rest.find_last_of(u"\\/");
    View dir = lastSep == View::npos ? View() : rest.substr(0, lastSep + 1);
    View file = lastSep == View::npos ? rest : rest.substr(lastSep + 1);
    size_t dot = file.find_last_of(u'.');
    View name = dot == View::npos ? file : file.substr(0, dot);
    View ext = dot == View::npos ? View() : file.substr(dot);
    const size_t limit = static_cast<size_t>(kMaxPathPart);
    if (dir.size() > limit || name.size() > limit || ext.size() > limit)
        return false;
    parts.drive = Str(drive);
    parts.directory = Str(dir);
    parts.name = Str(name);
    parts.extension = Str(ext);
    return true;
}
} // namespace ShellPath

// ---------------------------------------------------------------------------
// QzPath

QzPath::QzPath() = default;

QzPath::QzPath(const char16_t* text) { SetPath(text); }

QzPath::QzPath(const CWideString& text) { SetPath(text); }

QzPath::QzPath(const QzPath& other)
    : m_root(other.m_root), m_directory(other.m_directory), m_name(other.m_name), m_extension(other.m_extension),
      m_path(other.m_path)
{
}

QzPath::QzPath(int driveIndex)
{
    if (driveIndex >= 0 && driveIndex <= 25)
    {
        CWideString root;
        root.Format(u"%c:", static_cast<int>(u'A' + driveIndex));
        SetRoot(root);
    }
}

QzPath::~QzPath() = default;

QzPath& QzPath::operator=(const QzPath& other)
{
    if (this != &other)
    {
        m_root = other.m_root;
        m_directory = other.m_directory;
        m_name = other.m_name;
        m_extension = other.m_extension;
        m_path = other.m_path;
    }
    return *this;
}

void QzPath::Clear()
{
    m_root.Empty();
    m_directory.Empty();
    m_name.Empty();
    m_extension.Empty();
    m_path.Empty();
}

void QzPath::SetPath(const char16_t* text) { SetPath(CWideString(text)); }

void QzPath::SetPath(const CWideString& textIn)
{
    const CWideString text = textIn; // the argument may be one of our members
    Clear();
    if (text.IsEmpty())
        return;
    const View v = text.View();

    if (ShellPath::IsUNC(v))
    {
        if (ShellPath::IsUNCServer(v))
        {
            m_root = text;
        }
        else if (ShellPath::IsUNCServerShare(v))
        {
            m_root = text;
            m_directory = u"\\";
        }
        else
        {
            View rest = v;
            const int skip = ShellPath::SkipRoot(v);
            if (skip > 0)
            {
                m_root = Str(v.substr(0, static_cast<size_t>(skip - 1)));
                rest = v.substr(static_cast<size_t>(skip - 1));
            }
            ShellPath::SplitParts parts;
            if (!ShellPath::Split(rest, parts))
            {
                Clear();
                return;
            }
            m_directory = parts.directory;
            m_name = parts.name;
            m_extension = parts.extension;
        }
    }
    else if (ShellPath::IsURL(v))
    {
        size_t scheme = v.find(u"://");
        // A URL without "://" ("mailto:x"): everything behind the scheme's ':'.
        size_t restStart = scheme == View::npos ? v.find(u':') + 1 : scheme + 3;
        View rest = v.substr(restStart);
        size_t first = rest.find_first_of(u"/\\");
        if (first == View::npos)
        {
            m_root = text;
        }
        else
        {
            size_t last = rest.find_last_of(u"/\\");
            m_root = Str(v.substr(0, restStart + first));
            m_directory = Str(rest.substr(first, last - first + 1));
            // A last segment such as ".config" is kept whole as the extension,
            // so it stays in the rebuilt path.
            View segment = rest.substr(last + 1);
            size_t dot = segment.find_last_of(u'.');
            if (dot == View::npos)
                m_name = Str(segment);
            else
            {
                m_name = Str(segment.substr(0, dot));
                m_extension = Str(segment.substr(dot));
            }
        }
    }
    else
    {
        ShellPath::SplitParts parts;
        if (!ShellPath::Split(v, parts))
            return;
        m_root = parts.drive;
        m_directory = parts.directory;
        m_name = parts.name;
        m_extension = parts.extension;
        if (!m_root.IsEmpty() && m_directory.IsEmpty())
            m_directory = u"\\";
    }
    Rebuild();
}

bool QzPath::GetParts(CWideString& root, CWideString& directory, CWideString& name, CWideString& extension) const
{
    root = m_root;
    directory = m_directory;
    name = m_name;
    extension = m_extension;
    return true;
}

bool GetParts(const QzPath& path, CWideString& root, CWideString& directory, CWideString& name,
              CWideString& extension)
{
    return path.GetParts(root, directory, name, extension);
}

CWideString QzPath::GetLastFolderName() const
{
    CWideString dir = m_directory;
    dir.TrimRight(u"\\/");
    int sep = dir.ReverseFind(u'\\');
    if (sep < 0)
        return CWideString();
    return dir.Mid(sep + 1);
}

int QzPath::GetDriveIndex() const
{
    if (IsUNC())
        return 100;
    const int len = m_root.GetLength();
    if ((len == 1 || len == 2) && m_root != u"\\\\")
    {
        char16_t c = m_root[0];
        if (c >= u'a' && c <= u'z')
            return c - u'a';
        if (c >= u'A' && c <= u'Z')
            return c - u'A';
    }
    return -1;
}

int QzPath::GetPathKind() const
{
    if (IsUNC())
        return 3;
    if (IsURL())
        return 4;
    if (m_root.IsEmpty())
        return 1;
    return GetDriveIndex() >= 0 ? 2 : 0;
}

bool QzPath::IsFolderPath() const
{
    return !IsEmpty() && HasDirectory() && !HasName() && !HasExtension();
}

bool QzPath::IsUNC() const { return ShellPath::IsUNC(m_path.View()); }

bool QzPath::IsURL() const { return ShellPath::IsURL(m_path.View()); }

bool QzPath::IsUNCServer() const
{
    View v = m_path.View();
    if (m_directory == u"\\" && !v.empty() && v.back() == u'\\')
        v.remove_suffix(1);
    return ShellPath::IsUNCServer(v);
}

bool QzPath::IsUNCServerShare() const
{
    View v = m_path.View();
    if (m_directory == u"\\" && !v.empty() && v.back() == u'\\')
        v.remove_suffix(1);
    return ShellPath::IsUNCServerShare(v);
}

bool QzPath::IsRoot() const
{
    if (ShellPath::IsRoot(m_path.View()))
        return true;
    return HasRoot() && m_directory.IsEmpty() && m_name.IsEmpty() && m_extension.IsEmpty();
}

bool QzPath::IsCompleteFilePath() const { return HasRoot() && HasDirectory() && HasName(); }

bool QzPath::IsCanonical() const
{
    return m_path.Find(u"\\.\\") < 0 && m_path.Find(u"\\..\\") < 0;
}

bool QzPath::IsSamePath(const QzPath& other) const
{
    if (IsCanonical() && other.IsCanonical())
        return m_path.CompareNoCase(other.m_path) == 0;
    QzPath a(*this);
    QzPath b(other);
    a.CanonicalizeDirectory();
    b.CanonicalizeDirectory();
    return a.m_path.CompareNoCase(b.m_path) == 0;
}

bool QzPath::IsSameRoot(const QzPath& other) const
{
    QzPath a(*this);
    QzPath b(other);
    if (!a.HasDirectory())
        a.SetDirectory(u"\\");
    if (!b.HasDirectory())
        b.SetDirectory(u"\\");
    return ShellPath::IsSameRoot(a.m_path.View(), b.m_path.View());
}

bool QzPath::IsDirectChildOf(const QzPath& other) const
{
    QzPath up(*this);
    if (!up.ToParentFolder())
        return false;
    return up.IsSamePath(other);
}

bool QzPath::IsSubPathOf(const QzPath& other) const
{
    if (IsSamePath(other))
        return false;
    QzPath prefix;
    if (!CommonPrefix(prefix, m_path, other.m_path))
        return false;
    return prefix.IsSamePath(other);
}

bool QzPath::SetParts(const CWideString& rootIn, const CWideString& directoryIn, const CWideString& nameIn,
                      const CWideString& extensionIn)
{
    CWideString root = rootIn;
    CWideString dir = directoryIn;
    CWideString name = nameIn;
    CWideString ext = extensionIn;

    if (!dir.IsEmpty() && dir[dir.GetLength() - 1] == u'\\')
        dir.TrimRight(u'\\');
    dir.TrimRight();
    AddBackslash(dir);

    if (!root.IsEmpty())
    {
        if (dir.IsEmpty())
            dir = u"\\";
        else if (!IsSep(dir[0]))
            dir.Insert(0, u'\\');
        const View rv = root.View();
        if (!ShellPath::IsUNC(rv) && !ShellPath::IsURL(rv))
        {
            root.TrimRight(u"\\/");
            const int colon = root.Find(u':');
            if (colon < 0 || colon != root.GetLength() - 1)
                root += u':';
        }
        else if (ShellPath::IsUNC(rv) && rv.back() == u'\\')
            root.TrimRight(u'\\');
    }

    if (!ext.IsEmpty() && ext[0] != u'.')
        ext.Insert(0, u'.');
    if (!ext.IsEmpty())
        ext.TrimRight();
    else
        name.TrimRight();

    CWideString text;
    text.Format(u"%s%s%s%s", root, dir, name, ext);
    SetPath(text);
    return true;
}

bool QzPath::SetParts(int driveIndex, const char16_t* directory, const char16_t* name, const char16_t* extension)
{
    CWideString root;
    if (driveIndex >= 0 && driveIndex <= 25)
        root.Format(u"%c:", static_cast<int>(u'A' + driveIndex));
    return SetParts(root, CWideString(directory), CWideString(name), CWideString(extension));
}

bool QzPath::SetRoot(const CWideString& root)
{
    return SetParts(root, m_directory, m_name, m_extension);
}

bool QzPath::SetDirectory(const CWideString& directory)
{
    return SetParts(m_root, directory, m_name, m_extension);
}

bool QzPath::SetExtension(const CWideString& extension)
{
    return SetParts(m_root, m_directory, m_name, extension);
}

void QzPath::SetName(const CWideString& name)
{
    m_name = name;
    if (m_name.IsEmpty())
        m_extension.Empty();
    Rebuild();
}

bool QzPath::SetNameExt(const CWideString& nameExt)
{
    const int dot = nameExt.ReverseFind(u'.');
    if (dot < 0)
        return SetParts(m_root, m_directory, nameExt, CWideString());
    return SetParts(m_root, m_directory, nameExt.Left(dot), nameExt.Mid(dot));
}

void QzPath::SetFolder(const CWideString& folder)
{
    CWideString text = folder;
    AddBackslash(text);
    text += m_name;
    text += m_extension;
    SetPath(text);
}

bool QzPath::AppendRelativeFolder(const QzPath& relative)
{
    if (relative.HasRoot() || relative.HasName() || relative.HasExtension())
        return false;
    CWideString relDir = relative.m_directory;
    AddLeadingBackslash(relDir);
    CWideString joined;
    joined.Format(u"%s.%s", m_directory, relDir);
    CWideString canonical;
    if (!ShellPath::Canonicalize(joined.View(), canonical))
        return false;
    return SetParts(m_root, canonical, m_name, m_extension);
}

bool QzPath::AppendFolder(const char16_t* folder)
{
    QzPath relative;
    relative.SetDirectory(CWideString(folder));
    return AppendRelativeFolder(relative);
}

bool QzPath::ToParentFolder()
{
    if (m_directory.IsEmpty() || m_directory == u"\\")
        return false;
    CWideString dir = m_directory;
    AddBackslash(dir);
    CWideString up;
    up.Format(u"%s..", dir);
    CWideString canonical;
    if (!ShellPath::Canonicalize(up.View(), canonical))
        return false;
    AddBackslash(canonical);
    return SetParts(m_root, canonical, m_name, m_extension);
}

bool QzPath::ReplaceLastFolder(const CWideString& folder)
{
    CWideString text = folder;
    AddBackslash(text);
    if (m_directory.IsEmpty())
        return SetDirectory(text);
    AddLeadingBackslash(text);
    CWideString dir;
    dir.Format(u"%s..%s", m_directory, text);
    SetDirectory(dir);
    CanonicalizeDirectory();
    return true;
}

bool QzPath::CanonicalizeDirectory()
{
    if (m_directory.IsEmpty() || m_directory == u"\\" || IsCanonical())
        return false;
    CWideString canonical;
    if (!ShellPath::Canonicalize(m_directory.View(), canonical))
        return false;
    AddBackslash(canonical);
    m_directory = canonical;
    Rebuild();
    return true;
}

bool QzPath::Canonicalize()
{
    m_root.MakeLower();
    m_directory.MakeLower();
    m_name.MakeLower();
    m_extension.MakeLower();
    m_path.MakeLower();
    return CanonicalizeDirectory();
}

bool QzPath::MakeValidPath()
{
    if (IsURL() || IsUNC())
        return false;
    CWideString text = m_path;
    const bool replaced = MakeValidName(text);
    SetPath(text);
    return replaced;
}

bool QzPath::Combine(const QzPath& a, const QzPath& b, QzPath& out)
{
    if (a.HasRoot() && b.HasRoot())
    {
        out.SetPath(u"");
        return false;
    }
    if (!a.HasRoot() && !b.HasRoot())
        return out.SetParts(CWideString(), a.m_directory + b.m_directory, b.m_name, b.m_extension);
    const QzPath& rooted = a.HasRoot() ? a : b;
    const QzPath& other = a.HasRoot() ? b : a;
    CWideString dir = rooted.m_directory + other.m_directory;
    while (dir.Replace(u"\\\\", u"\\") > 0)
    {
    }
    return out.SetParts(rooted.m_root, dir, other.m_name, other.m_extension);
}

bool QzPath::GetRelativePath(const QzPath& to, QzPath& out) const
{
    CWideString result;
    if (!ShellPath::RelativePathTo(result, m_path.View(), !HasFileName(), to.m_path.View(), !to.HasFileName()))
    {
        out.SetPath(u"");
        return false;
    }
    out.SetPath(result);
    return true;
}

bool QzPath::GetRelativePath(const CWideString& to, CWideString& out) const
{
    QzPath result;
    if (!GetRelativePath(QzPath(to), result))
        return false;
    out = result.GetPath();
    return true;
}

bool QzPath::GetRelativePath(const char16_t* to, CWideString& out) const
{
    return GetRelativePath(CWideString(to), out);
}

bool QzPath::GetCommonPrefix(CWideString& out, const QzPath& other) const
{
    QzPath a(*this);
    QzPath b(other);
    a.CanonicalizeDirectory();
    b.CanonicalizeDirectory();
    CWideString prefix;
    ShellPath::CommonPrefix(a.m_path.View(), b.m_path.View(), &prefix);
    if (!prefix.IsEmpty())
    {
        const CWideString nameExt = GetNameExt();
        const int at = prefix.Find(nameExt);
        if (nameExt.IsEmpty() || at < 0 || at + nameExt.GetLength() != prefix.GetLength())
            AddBackslash(prefix);
    }
    out = prefix;
    return !out.IsEmpty();
}

bool QzPath::GetCommonPrefix(CWideString& out, const CWideString& other) const
{
    return GetCommonPrefix(out, QzPath(other));
}

bool QzPath::GetCommonPrefix(CWideString& out, const char16_t* other) const
{
    return GetCommonPrefix(out, QzPath(other));
}

bool QzPath::CommonPrefix(QzPath& out, const char16_t* a, const char16_t* b)
{
    const View va = a ? View(a) : View();
    const View vb = b ? View(b) : View();
    CWideString prefix;
    const int len = ShellPath::CommonPrefix(va, vb, &prefix);
    // A prefix that stops at a separator in both texts is a folder.
    if (len > 0 && static_cast<size_t>(len) < va.size() && static_cast<size_t>(len) < vb.size())
        AddBackslash(prefix);
    out.SetPath(prefix);
    return len > 0;
}

void QzPath::AddBackslash(CWideString& text)
{
    const int len = text.GetLength();
    if (len > 0 && !IsSep(text[len - 1]))
        text += u'\\';
}

void AddBackslash(CWideString& text) { QzPath::AddBackslash(text); }

void QzPath::AddLeadingBackslash(CWideString& text)
{
    if (!text.IsEmpty() && !IsSep(text[0]))
        text.Insert(0, u'\\');
}

bool QzPath::MakeValidName(CWideString& text)
{
    if (text.IsEmpty())
        return false;
    std::u16string out;
    const View in = text.View();
    size_t i = 0;
    if (in.size() >= 2 && in[1] == u':')
    {
        out.append(in.substr(0, 2));
        i = 2;
    }
    bool replaced = false;
    for (; i < in.size(); ++i)
    {
        const char16_t c = in[i];
        char16_t r = c;
        switch (c)
        {
        case u'"': r = u'\''; break;
        case u'*': r = u'-'; break;
        case u'/': r = u'-'; break;
        case u':': r = u';'; break;
        case u'<': r = u'('; break;
        case u'>': r = u')'; break;
        case u'|': r = u'!'; break;
        case u'?':
        case 0x7F: r = 0; break;
        default:
            if (c < 0x20)
                r = 0;
        }
        if (r == 0)
            continue;
        if (r != c)
            replaced = true;
        out += r;
    }
    const bool finalBackslash = !out.empty() && out.back() == u'\\';
    if (finalBackslash)
        out.pop_back();
    while (!out.empty() && out.back() == u'.')
        out.pop_back();
    if (finalBackslash)
        out += u'\\';
    text = CWideString(View(out));
    return replaced;
}

bool QzPath::MakeValidFileName(CWideString& text)
{
    const CWideString before = text;
    text.TrimRight();
    text.Replace(u':', u' ');
    text.Replace(u'\\', u'-');
    text.Replace(u'/', u'-');
    const bool changed = text != before;
    MakeValidName(text);
    return changed;
}

int QzPath::NextDriveIndex(int& index)
{
    if (index <= 25)
        ++index;
    return index;
}

int QzPath::PreviousDriveIndex(int& index)
{
    if (index >= 0)
        --index;
    return index;
}
} // namespace QzOSAL
