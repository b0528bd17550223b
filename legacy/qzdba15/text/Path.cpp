#include "legacy/qzdba15/text/Path.h"

#include <algorithm>

#include "foundation/CodePage.h"

namespace drusk::QzOSAL {
namespace {

constexpr size_t npos = std::string::npos;
// Longest part the run-time's path splitter keeps (directory, name, extension).
constexpr size_t kMaxPart = 255;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t CharLength(const std::string& s, size_t at)
{
    return IsAnsiLeadByte(static_cast<unsigned char>(s[at])) && at + 1 < s.size() ? 2 : 1;
}

// Start of the last character; npos for an empty string.
size_t LastCharAt(const std::string& s)
{
    size_t last = npos;
    for (size_t i = 0; i < s.size(); i += CharLength(s, i))
        last = i;
    return last;
}

bool IsCharBoundary(const std::string& s, size_t at)
{
    size_t i = 0;
    while (i < at)
        i += CharLength(s, i);
    return i == at;
}

// First single-byte character c at or behind `from` (a character boundary).
size_t FindChar(const std::string& s, char c, size_t from = 0)
{
    for (size_t i = from; i < s.size(); i += CharLength(s, i))
        if (s[i] == c)
            return i;
    return npos;
}

size_t FindText(const std::string& s, const std::string& text)
{
    for (size_t i = 0; i + text.size() <= s.size(); i += CharLength(s, i))
        if (s.compare(i, text.size(), text) == 0)
            return i;
    return npos;
}

void RemoveTrailing(std::string& s, bool (*matches)(char))
{
    for (size_t last = LastCharAt(s); last != npos && CharLength(s, last) == 1 && matches(s[last]);
         last = LastCharAt(s))
        s.erase(last);
}

// At most `max` bytes, never half a character.
std::string Cut(const std::string& s, size_t max)
{
    size_t end = 0;
    while (end < s.size() && end + CharLength(s, end) <= max)
        end += CharLength(s, end);
    return s.substr(0, end);
}

// Index just behind the backslash that ends "\\server\share", npos when the
// path has none.
size_t SkipUNCRoot(const std::string& s)
{
    size_t server = 2;
    if (s.compare(0, 4, "\\\\?\\") == 0)
        server = 8;  // "\\?\UNC\server\share\..."
    const size_t shareAt = FindChar(s, '\\', server);
    if (shareAt == npos)
        return npos;
    const size_t end = FindChar(s, '\\', shareAt + 1);
    return end == npos ? npos : end + 1;
}

}  // namespace

bool IsAnsiLeadByte(unsigned char c)
{
    switch (::QzOSAL::GetAnsiCodePage())
    {
    case 932:
        return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
        return c >= 0x81 && c <= 0xFE;
    default:
        return false;
    }
}

int GetCharCount(const std::string& s)
{
    int count = 0;
    for (size_t i = 0; i < s.size(); i += CharLength(s, i))
        ++count;
    return count;
}

int GetCharAt(const std::string& s, int index)
{
    size_t i = 0;
    for (int n = 0; i < s.size() && n < index; ++n)
        i += CharLength(s, i);
    if (index < 0 || i >= s.size())
        return 0;
    const auto lead = static_cast<unsigned char>(s[i]);
    return CharLength(s, i) == 2 ? (lead << 8) | static_cast<unsigned char>(s[i + 1]) : lead;
}

bool StartsWith(const std::string& s, const std::string& text)
{
    return !text.empty() && text.size() <= s.size() && s.compare(0, text.size(), text) == 0;
}

bool EndsWith(const std::string& s, const std::string& text)
{
    if (text.empty() || text.size() > s.size())
        return false;
    const size_t at = s.size() - text.size();
    return IsCharBoundary(s, at) && s.compare(at, text.size(), text) == 0;
}

void TrimDirectoryEnd(std::string& s)
{
    const size_t last = LastCharAt(s);
    if (last != npos && s[last] == '\\')
        RemoveTrailing(s, [](char c) { return c == '\\'; });
    RemoveTrailing(s, IsBlank);
}

void AddBackslash(std::string& s)
{
    const size_t last = LastCharAt(s);
    if (last != npos && !(CharLength(s, last) == 1 && IsSeparator(s[last])))
        s += '\\';
}

void AddLeadingBackslash(std::string& s)
{
    if (!s.empty() && !IsSeparator(s[0]))
        s.insert(s.begin(), '\\');
}

void AddLeadingDot(std::string& s)
{
    if (!s.empty() && s[0] != '.')
        s.insert(s.begin(), '.');
}

void NormalizeDriveRoot(std::string& s)
{
    if (s.empty() || PathIsUNC(s) || PathIsURL(s))
        return;
    RemoveTrailing(s, IsSeparator);
    const size_t colon = FindChar(s, ':');
    if (colon == npos || colon != LastCharAt(s))
        s += ':';
}

bool PathIsUNC(const std::string& s)
{
    if (s.size() < 2 || s[0] != '\\' || s[1] != '\\')
        return false;
    if (s.size() >= 4 && s[2] == '?' && s[3] == '\\')
        return s.size() >= 8 && s.compare(4, 4, "UNC\\") == 0;
    return true;
}

bool PathIsUNCServer(const std::string& s)
{
    return PathIsUNC(s) && s.size() > 2 && FindChar(s, '\\', 2) == npos;
}

bool PathIsUNCServerShare(const std::string& s)
{
    if (!PathIsUNC(s))
        return false;
    const size_t server = FindChar(s, '\\', 2);
    if (server == npos || server == 2 || server + 1 >= s.size())
        return false;
    return FindChar(s, '\\', server + 1) == npos;
}

bool PathIsURL(const std::string& s)
{
    const size_t colon = s.find(':');
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (colon == npos || colon < 2 || !letter(s[0]))
        return false;
    for (size_t i = 1; i < colon; ++i)
    {
        const char c = s[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// ---- QzPath

QzPath::QzPath(const char* path) { SetPath(path); }

QzPath::QzPath(const std::string& path) { SetPath(path); }

QzPath& QzPath::operator=(const QzPath& other)
{
    m_root = other.m_root;
    m_directory = other.m_directory;
    m_name = other.m_name;
    m_extension = other.m_extension;
    m_path = other.m_path;
    return *this;
}

QzPath& QzPath::SetPath(const char* path) { return SetPath(std::string(path != nullptr ? path : "")); }

QzPath& QzPath::SetPath(const std::string& path)
{
    const std::string text = path;  // may be one of our own fields
    m_root.clear();
    m_directory.clear();
    m_name.clear();
    m_extension.clear();
    m_path.clear();
    if (text.empty())
        return *this;
    if (PathIsUNC(text))
        SplitUNC(text);
    else if (PathIsURL(text))
        SplitURL(text);
    else
        SplitDrive(text, true);
    m_path = m_root + m_directory + m_name + m_extension;
    return *this;
}

void QzPath::SplitDrive(const std::string& text, bool keepDrive)
{
    size_t at = 0;
    if (text.size() >= 2 && !IsAnsiLeadByte(static_cast<unsigned char>(text[0])) && text[1] == ':')
    {
        if (keepDrive)
            m_root = text.substr(0, 2);
        at = 2;
    }
    size_t lastSeparator = npos, lastDot = npos;
    for (size_t i = at; i < text.size(); i += CharLength(text, i))
    {
        if (IsSeparator(text[i]))
            lastSeparator = i;
        else if (text[i] == '.')
            lastDot = i;
    }
    const size_t nameAt = lastSeparator == npos ? at : lastSeparator + 1;
    m_directory = Cut(text.substr(at, nameAt - at), kMaxPart);
    if (lastDot != npos && lastDot >= nameAt)
    {
        m_name = Cut(text.substr(nameAt, lastDot - nameAt), kMaxPart);
        m_extension = Cut(text.substr(lastDot), kMaxPart);
    }
    else
        m_name = Cut(text.substr(nameAt), kMaxPart);
}

void QzPath::SplitUNC(const std::string& text)
{
    if (PathIsUNCServer(text) || PathIsUNCServerShare(text))
    {
        m_root = text;
        m_directory = PathIsUNCServerShare(text) ? "\\" : "";
        return;
    }
    const size_t rest = SkipUNCRoot(text);
    if (rest == npos)
    {
        m_root = text;
        return;
    }
    m_root = text.substr(0, rest - 1);
    SplitDrive(text.substr(rest - 1), false);
}

void QzPath::SplitURL(const std::string& text)
{
    const size_t scheme = FindText(text, "://");
    // Without "://" the remainder starts at the third character.
    const size_t remainderAt = std::min(scheme == npos ? 2 : scheme + 3, text.size());
    const std::string rest = text.substr(remainderAt);
    size_t first = npos, last = npos, dot = npos;
    for (size_t i = 0; i < rest.size(); i += CharLength(rest, i))
    {
        if (IsSeparator(rest[i]))
        {
            if (first == npos)
                first = i;
            last = i;
        }
        else if (rest[i] == '.')
            dot = i;
    }
    if (first == npos)
    {
        m_root = text;
        return;
    }
    if (dot != npos && dot < last)
        dot = npos;
    m_root = text.substr(0, remainderAt + first);
    m_directory = rest.substr(first, last - first + 1);
    if (last + 1 < rest.size())
    {
        if (dot != npos)
        {
            m_name = rest.substr(last + 1, dot - last - 1);
            m_extension = rest.substr(dot);
        }
        else
            m_name = rest.substr(last + 1);
    }
}

bool QzPath::GetParts(std::string& root, std::string& directory, std::string& name, std::string& extension) const
{
    root = m_root;
    directory = m_directory;
    name = m_name;
    extension = m_extension;
    return true;
}

bool QzPath::SetParts(const std::string& rootIn, const std::string& directoryIn, const std::string& nameIn,
                      const std::string& extensionIn)
{
    std::string root = rootIn, directory = directoryIn, name = nameIn, extension = extensionIn;
    TrimDirectoryEnd(directory);
    AddBackslash(directory);
    if (!root.empty())
    {
        if (directory.empty())
            directory = "\\";
        AddLeadingBackslash(directory);
        NormalizeDriveRoot(root);
        const size_t last = LastCharAt(root);
        if (PathIsUNC(root) && root[last] == '\\')
            directory.erase(0, directory.find_first_not_of('\\') == npos ? directory.size()
                                                                           : directory.find_first_not_of('\\'));
    }
    AddLeadingDot(extension);
    RemoveTrailing(extension.empty() ? name : extension, IsBlank);
    SetPath(root + directory + name + extension);
    return true;
}

bool QzPath::SetParts(const char* root, const char* directory, const char* name, const char* extension)
{
    auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    return SetParts(text(root), text(directory), text(name), text(extension));
}

bool QzPath::SetRoot(const std::string& root)
{
    return SetParts(root, std::string(m_directory), std::string(m_name), std::string(m_extension));
}

bool QzPath::SetDirectory(const std::string& directory)
{
    return SetParts(std::string(m_root), directory, std::string(m_name), std::string(m_extension));
}

bool QzPath::SetNameExt(const std::string& nameExt)
{
    const size_t dot = nameExt.rfind('.');
    if (dot == npos)
        return SetParts(std::string(m_root), std::string(m_directory), nameExt, std::string());
    return SetParts(std::string(m_root), std::string(m_directory), nameExt.substr(0, dot), nameExt.substr(dot));
}

std::string& QzPath::GetNameExt(std::string& out) const
{
    out = m_name + m_extension;
    return out;
}

}  // namespace drusk::QzOSAL
