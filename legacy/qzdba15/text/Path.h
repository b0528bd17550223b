#pragma once
// Drusk's path value: narrow text in the ANSI code page, split into root,
// directory, name and extension, the full text kept beside the parts. The
// main program's wide QzPath (foundation/Path.h) is another class; this one
// lives in drusk::QzOSAL so that the two never meet in one link.
//
// Character tests and searches are multi-byte aware: in a multi-byte ANSI
// code page a lead byte and its trail byte are one character, so a trail
// byte equal to '\' never separates anything.
#include <string>

namespace drusk::QzOSAL {

// True when the byte opens a two-byte character of the ANSI code page.
bool IsAnsiLeadByte(unsigned char c);

// The narrow framework string's members (free functions over std::string).
// Characters, a lead byte with its trail byte counting once; 0 when empty.
int GetCharCount(const std::string& s);
// The character at a character index: one byte, or lead << 8 | trail; 0 when
// empty or out of range.
int GetCharAt(const std::string& s, int index);
// Case-sensitive; false for an empty text or one longer than s.
bool StartsWith(const std::string& s, const std::string& text);
bool EndsWith(const std::string& s, const std::string& text);

// Helpers of the composition; each leaves an empty string as it is.
void TrimDirectoryEnd(std::string& s);     // trailing '\' run, then trailing white space
void AddBackslash(std::string& s);         // '\' unless it ends in '\' or '/'
void AddLeadingBackslash(std::string& s);  // '\' unless it starts with '\' or '/'
void AddLeadingDot(std::string& s);        // '.' unless it starts with '.'
void NormalizeDriveRoot(std::string& s);   // "C", "C:\" -> "C:"; UNC and URL unchanged

// The shell's path tests, narrow.
bool PathIsUNC(const std::string& s);
bool PathIsUNCServer(const std::string& s);
bool PathIsUNCServerShare(const std::string& s);
bool PathIsURL(const std::string& s);

class QzPath
{
public:
    QzPath() = default;
    explicit QzPath(const char* path);
    explicit QzPath(const std::string& path);
    QzPath(const QzPath& other) = default;
    virtual ~QzPath() = default;

    virtual QzPath& operator=(const QzPath& other);
    // The parser: UNC, URL or drive split; the full text is the four parts.
    virtual QzPath& SetPath(const std::string& path);
    // Goes through the string form's slot, so an override serves both.
    virtual QzPath& SetPath(const char* path);

    bool GetParts(std::string& root, std::string& directory, std::string& name, std::string& extension) const;
    // Normalises the parts, composes them and parses the result again.
    bool SetParts(const std::string& root, const std::string& directory, const std::string& name,
                  const std::string& extension);
    bool SetParts(const char* root, const char* directory, const char* name, const char* extension);
    bool SetRoot(const std::string& root);
    bool SetDirectory(const std::string& directory);
    // Split at the last '.'; without one the whole text is the name.
    bool SetNameExt(const std::string& nameExt);

    const std::string& GetRoot() const { return m_root; }
    const std::string& GetDirectory() const { return m_directory; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetExtension() const { return m_extension; }
    const std::string& GetPath() const { return m_path; }
    std::string& GetNameExt(std::string& out) const;
    const char* GetPathText() const { return m_path.c_str(); }
    bool IsUNC() const { return PathIsUNC(m_path); }

private:
    void SplitDrive(const std::string& text, bool keepDrive);
    void SplitUNC(const std::string& text);
    void SplitURL(const std::string& text);

    std::string m_root;
    std::string m_directory;
    std::string m_name;
    std::string m_extension;
    std::string m_path;
};

}  // namespace drusk::QzOSAL
