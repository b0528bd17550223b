#pragma once

// QzPath: a Windows path held as its full text and split into root,
// directory, name and extension. Pure text: nothing here touches the file
// system. Host paths never appear in a QzPath ('/x' is not rooted); the
// platform layer maps Windows paths to host paths at the file-system boundary.
//
// The special-folder constructor and the special-folder tests reach the
// operating system; they are defined in the system library
// (system/SpecialFolderPath.cpp), so a program that uses them links it.

#include "foundation/WideString.h"

#include <string_view>

namespace QzOSAL
{
// The buffer size the shell path functions work with: results of 260
// characters or more make them fail.
constexpr int kMaxPath = 260;
// Longest part the path splitter accepts (directory, name, extension).
constexpr int kMaxPathPart = 255;

// Our own implementations of the Windows shell path tests and conversions
// that QzPath is built on. Only '\' separates components here, as in the
// shell, except where noted.
namespace ShellPath
{
// "\\server...": also true for "\\?\UNC\...".
bool IsUNC(std::u16string_view path);
// Exactly "\\server".
bool IsUNCServer(std::u16string_view path);
// Exactly "\\server\share".
bool IsUNCServerShare(std::u16string_view path);
// "scheme:..." with a scheme of at least two characters (letters, digits,
// '+', '-', '.', starting with a letter); so "C:\x" is not a URL.
bool IsURL(std::u16string_view path);
// "\", "X:\", "\\server", "\\server\share" with or without a trailing "\".
bool IsRoot(std::u16string_view path);
// Index just behind the root ("X:\" -> 3, "\x" -> 1, "\\srv\share\x" -> 12),
// or -1 when the path has no root that ends in a separator.
int SkipRoot(std::u16string_view path);
// Removes "." and ".." components; ".." stops at the root. The drive or UNC
// root is kept as it is. Fails (false, out untouched) when the input or the
// result does not fit kMaxPath.
bool Canonicalize(std::u16string_view path, CWideString& out);
// Length of the common prefix of two paths, component by component and
// without case; a drive root keeps its "\" ("C:\a" and "C:\b" -> 3). 0 when
// the paths share no root. out (when given) receives the prefix.
int CommonPrefix(std::u16string_view a, std::u16string_view b, CWideString* out);
// The path that leads from `from` to `to`: ".\b\c.txt" for a child,
// "..\x\y" for a sibling. `from` that is a file counts from its folder.
// Fails across roots and when the result does not fit kMaxPath.
bool RelativePathTo(CWideString& out, std::u16string_view from, bool fromIsFolder, std::u16string_view to,
                    bool toIsFolder);
// Both paths have the same root (compared without case).
bool IsSameRoot(std::u16string_view a, std::u16string_view b);

// The C runtime's path splitter: drive "X:", directory up to the last '\' or
// '/', extension from the last '.' behind it. False when a part does not fit
// its limit (drive 2, others kMaxPathPart); the parts are then empty.
struct SplitParts
{
    CWideString drive, directory, name, extension;
};
bool Split(std::u16string_view path, SplitParts& parts);
} // namespace ShellPath

// Special folders by number; the values name the folders the system uses.
// Any other number from 0 to 45 is valid too.
enum QzSpecialFolder : int
{
    qzsfAppData = 0,
    qzsfCommonAppData = 1,
    qzsfCommonDocuments = 2,
    qzsfDesktop = 8,
    qzsfLocalAppData = 14,
    qzsfMyMusic = 15,
    qzsfMyPictures = 16,
    qzsfPersonal = 17,
    qzsfProfile = 18,
    qzsfTempFolder = 42,
    qzsfProgramFolder = 43,
    qzsfProgramPath = 44,
    qzsfLastSpecialFolder = 45
};

class QzPath
{
public:
    QzPath();
    QzPath(const char16_t* text);
    QzPath(const CWideString& text);
    QzPath(const QzPath& other);
    // 0..25: the root "A:" .. "Z:" (path "A:\" .. "Z:\"); otherwise empty.
    explicit QzPath(int driveIndex);
    // The special folder with an optional sub-folder appended; empty when the
    // folder cannot be found. Defined in system.
    QzPath(QzSpecialFolder folder, const char16_t* subFolder = nullptr);
    // The special folder alone, made first when missing and `create` is set.
    // False (and out empty) when there is none. Defined in system.
    static bool GetSpecialFolder(QzSpecialFolder folder, bool create, QzPath& out);
    virtual ~QzPath();

    QzPath(const wchar_t*) = delete;

    virtual QzPath& operator=(const QzPath& other);
    virtual void SetPath(const CWideString& text);
    virtual void SetPath(const char16_t* text);

    // Parts.
    const CWideString& GetRoot() const { return m_root; }
    const CWideString& GetDirectory() const { return m_directory; }
    const CWideString& GetName() const { return m_name; }
    const CWideString& GetExtension() const { return m_extension; }
    const CWideString& GetPath() const { return m_path; }
    const char16_t* GetPathText() const { return m_path; }
    CWideString GetFolder() const { return m_root + m_directory; }
    CWideString GetNameExt() const { return m_name + m_extension; }
    CWideString GetPathWithoutExtension() const { return m_root + m_directory + m_name; }
    CWideString GetPathWithoutRoot() const { return m_directory + m_name + m_extension; }
    bool GetParts(CWideString& root, CWideString& directory, CWideString& name, CWideString& extension) const;
    CWideString GetLastFolderName() const;
    // 100 for a UNC path, 0..25 for a drive letter, else -1.
    int GetDriveIndex() const;
    // 3 UNC, 4 URL, 1 no root, 0 a root that is not a drive letter, 2 a drive.
    int GetPathKind() const;

    // Tests.
    bool IsEmpty() const { return m_path.IsEmpty(); }
    bool IsFolderPath() const;
    bool IsUNC() const;
    bool IsURL() const;
    bool IsUNCServer() const;
    bool IsUNCServerShare() const;
    bool IsURLOrUNC() const { return IsURL() || IsUNC(); }
    bool HasNoRoot() const { return m_root.IsEmpty(); }
    static bool IsRelativePath(const CWideString& text) { return QzPath(text).HasNoRoot(); }
    bool HasRoot() const { return !m_root.IsEmpty(); }
    bool HasDirectory() const { return !m_directory.IsEmpty(); }
    bool HasName() const { return !m_name.IsEmpty(); }
    bool HasExtension() const { return !m_extension.IsEmpty(); }
    bool HasFileName() const { return HasName() || HasExtension(); }
    bool IsRoot() const;
    bool IsCompleteFilePath() const;
    bool IsCanonical() const;
    bool IsSamePath(const QzPath& other) const;
    bool IsSamePath(const CWideString& other) const { return IsSamePath(QzPath(other)); }
    bool IsSamePath(const char16_t* other) const { return IsSamePath(QzPath(other)); }
    bool IsOtherPath(const QzPath& other) const { return !IsSamePath(other); }
    bool IsSameRoot(const QzPath& other) const;
    bool IsSameRoot(const CWideString& other) const { return IsSameRoot(QzPath(other)); }
    bool IsSameRoot(const char16_t* other) const { return IsSameRoot(QzPath(other)); }
    bool IsDirectChildOf(const QzPath& other) const;
    bool IsSubPathOf(const QzPath& other) const;
    // Defined in system.
    bool IsSpecialFolder(QzSpecialFolder folder) const;
    bool IsAnySpecialFolder() const;

    // Changing parts. SetParts normalises the parts before it joins them.
    bool SetParts(const CWideString& root, const CWideString& directory, const CWideString& name,
                  const CWideString& extension);
    bool SetParts(int driveIndex, const char16_t* directory, const char16_t* name, const char16_t* extension);
    bool SetRoot(const CWideString& root);
    bool SetDirectory(const CWideString& directory);
    bool SetExtension(const CWideString& extension);
    // Replaces the name without normalising; an empty name drops the extension.
    void SetName(const CWideString& name);
    bool SetNameExt(const CWideString& nameExt);
    void SetFolder(const CWideString& folder);
    bool AppendRelativeFolder(const QzPath& relative);
    bool AppendFolder(const char16_t* folder);
    bool AppendFolder(const CWideString& folder) { return AppendFolder(static_cast<const char16_t*>(folder)); }
    bool ToParentFolder();
    bool ReplaceLastFolder(const CWideString& folder);
    bool CanonicalizeDirectory();
    bool Canonicalize();
    bool MakeValidPath();
    static bool Combine(const QzPath& a, const QzPath& b, QzPath& out);

    // Relations.
    bool GetRelativePath(const QzPath& to, QzPath& out) const;
    bool GetRelativePath(const CWideString& to, CWideString& out) const;
    bool GetRelativePath(const char16_t* to, CWideString& out) const;
    bool GetCommonPrefix(CWideString& out, const QzPath& other) const;
    bool GetCommonPrefix(CWideString& out, const CWideString& other) const;
    bool GetCommonPrefix(CWideString& out, const char16_t* other) const;
    static bool CommonPrefix(QzPath& out, const char16_t* a, const char16_t* b);

    // Text operations.
    static void AddBackslash(CWideString& text);
    static void AddLeadingBackslash(CWideString& text);
    static bool MakeValidName(CWideString& text);
    static bool MakeValidFileName(CWideString& text);
    static int NextDriveIndex(int& index);
    static int PreviousDriveIndex(int& index);

private:
    void Clear();
    void Rebuild() { m_path = m_root + m_directory + m_name + m_extension; }

    CWideString m_root;
    CWideString m_directory;
    CWideString m_name;
    CWideString m_extension;
    CWideString m_path;
};

bool GetParts(const QzPath& path, CWideString& root, CWideString& directory, CWideString& name,
              CWideString& extension);
void AddBackslash(CWideString& text);
} // namespace QzOSAL
