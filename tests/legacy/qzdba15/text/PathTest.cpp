// Drusk's narrow path value and its string helpers.
#include <gtest/gtest.h>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/text/Path.h"

namespace {

using drusk::QzOSAL::QzPath;
namespace dq = drusk::QzOSAL;

struct Parsed
{
    const char* text;
    const char* root;
    const char* directory;
    const char* name;
    const char* extension;
};

void ExpectParts(const QzPath& p, const Parsed& c)
{
    EXPECT_EQ(c.root, p.GetRoot());
    EXPECT_EQ(c.directory, p.GetDirectory());
    EXPECT_EQ(c.name, p.GetName());
    EXPECT_EQ(c.extension, p.GetExtension());
    EXPECT_EQ(std::string(c.root) + c.directory + c.name + c.extension, p.GetPath());
}

TEST(LegacyPath, ParsesDriveUncAndUrlForms)
{
    const Parsed cases[] = {
        {"C:\\Music\\Rock\\song.mp3", "C:", "\\Music\\Rock\\", "song", ".mp3"},
        {"\\\\server\\share\\dir\\file.ext", "\\\\server\\share", "\\dir\\", "file", ".ext"},
        {"\\\\server\\share", "\\\\server\\share", "\\", "", ""},
        {"\\\\server", "\\\\server", "", "", ""},
        {"\\\\server\\share\\", "\\\\server\\share", "\\", "", ""},
        {"scheme://host/a/b/file.mp3", "scheme://host", "/a/b/", "file", ".mp3"},
        {"scheme://host", "scheme://host", "", "", ""},
        {"scheme://host/a.b/file", "scheme://host", "/a.b/", "file", ""},
        // Without "://" the remainder starts at the third character.
        {"ab:c/d/e.f", "ab:c", "/d/", "e", ".f"},
        {"Music\\song.mp3", "", "Music\\", "song", ".mp3"},
        {"README", "", "", "README", ""},
        {"", "", "", "", ""},
    };
    for (const Parsed& c : cases)
    {
        SCOPED_TRACE(c.text);
        ExpectParts(QzPath(c.text), c);
    }
}

TEST(LegacyPath, DriveSplitCutsLongPartsTo255Characters)
{
    const std::string longPart(300, 'a');
    QzPath p(("C:\\" + longPart + "\\" + longPart + "." + longPart).c_str());
    EXPECT_EQ(255u, p.GetDirectory().size());
    EXPECT_EQ(255u, p.GetName().size());
    EXPECT_EQ(255u, p.GetExtension().size());
    EXPECT_EQ(p.GetRoot() + p.GetDirectory() + p.GetName() + p.GetExtension(), p.GetPath());
}

TEST(LegacyPath, ComposesNormalisedParts)
{
    struct Case
    {
        const char* root;
        const char* directory;
        const char* name;
        const char* extension;
        const char* expected;
    };
    const Case cases[] = {
        {"C", "Music", "song", "mp3", "C:\\Music\\song.mp3"},
        {"C:\\", "", "song", ".mp3", "C:\\song.mp3"},
        {"", "Music", "song", "mp3", "Music\\song.mp3"},
        {"C:", "\\Music\\\\\\", "song", ".mp3", "C:\\Music\\song.mp3"},
        {"\\\\srv\\share\\", "\\\\dir", "f", "x", "\\\\srv\\share\\dir\\f.x"},
        {"\\\\srv\\share", "dir", "f", "", "\\\\srv\\share\\dir\\f"},
        {"C", "Music  ", "song  ", "", "C:\\Music\\song"},
        {"C", "Music", "song", "mp3  ", "C:\\Music\\song.mp3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        QzPath p;
        EXPECT_TRUE(p.SetParts(c.root, c.directory, c.name, c.extension));
        EXPECT_EQ(c.expected, p.GetPath());
    }
}

TEST(LegacyPath, SettersKeepTheOtherParts)
{
    QzPath p;
    p.SetNameExt("archive.tar.gz");
    EXPECT_EQ("archive.tar", p.GetName());
    EXPECT_EQ(".gz", p.GetExtension());
    p.SetDirectory("\\Music\\Rock\\");
    p.SetRoot("D");
    EXPECT_EQ("D:\\Music\\Rock\\archive.tar.gz", p.GetPath());
    p.SetNameExt("README");
    EXPECT_EQ("README", p.GetName());
    EXPECT_EQ("", p.GetExtension());
    EXPECT_EQ("D:\\Music\\Rock\\README", std::string(p.GetPathText()));
    std::string nameExt;
    EXPECT_EQ("README", p.GetNameExt(nameExt));
    QzPath copy;
    copy = p;
    EXPECT_EQ(p.GetPath(), copy.GetPath());
    EXPECT_FALSE(copy.IsUNC());
    EXPECT_TRUE(QzPath("\\\\s\\x\\a.b").IsUNC());
}

TEST(LegacyPath, StringHelpers)
{
    std::string s = "dir\\\\\\  ";
    dq::TrimDirectoryEnd(s);
    EXPECT_EQ("dir\\\\\\", s);  // the last character was a blank: only blanks go
    s = "dir \\\\";
    dq::TrimDirectoryEnd(s);
    EXPECT_EQ("dir", s);
    s = "a/";
    dq::AddBackslash(s);
    EXPECT_EQ("a/", s);
    s = "";
    dq::AddBackslash(s);
    dq::AddLeadingBackslash(s);
    dq::AddLeadingDot(s);
    dq::NormalizeDriveRoot(s);
    EXPECT_EQ("", s);
    s = "C:\\/";
    dq::NormalizeDriveRoot(s);
    EXPECT_EQ("C:", s);
    s = "\\\\srv\\share\\";
    dq::NormalizeDriveRoot(s);
    EXPECT_EQ("\\\\srv\\share\\", s);

    EXPECT_FALSE(dq::StartsWith("ABC", ""));
    EXPECT_FALSE(dq::StartsWith("ABC", "ABCD"));
    EXPECT_TRUE(dq::StartsWith("ABC", "AB"));
    EXPECT_FALSE(dq::StartsWith("ABC", "ab"));
    EXPECT_FALSE(dq::EndsWith("ABC", ""));
    EXPECT_FALSE(dq::EndsWith("ABC", "ZABC"));
    EXPECT_FALSE(dq::EndsWith("ABC", "bc"));
    EXPECT_TRUE(dq::EndsWith("ABC", "BC"));
    EXPECT_EQ(0, dq::GetCharCount(""));
    EXPECT_EQ(0, dq::GetCharAt("", 0));
    EXPECT_EQ('B', dq::GetCharAt("ABC", 1));
}

// In code page 932 the trail byte of 0x95 0x5C is the byte of '\': it must
// neither end a directory nor be counted as a character of its own.
TEST(LegacyPath, TrailBytesAreNoSeparators)
{
    const int saved = QzOSAL::GetAnsiCodePage();
    QzOSAL::SetAnsiCodePage(932);
    const std::string dbcs = "\x95\x5C";
    QzPath p(("C:\\d\\n" + dbcs + ".x").c_str());
    EXPECT_EQ("\\d\\", p.GetDirectory());
    EXPECT_EQ("n" + dbcs, p.GetName());
    EXPECT_EQ(2, dq::GetCharCount("a" + dbcs));
    EXPECT_EQ(0x955C, dq::GetCharAt("a" + dbcs, 1));
    std::string dir = "d" + dbcs;
    dq::TrimDirectoryEnd(dir);
    EXPECT_EQ("d" + dbcs, dir);
    dq::AddBackslash(dir);
    EXPECT_EQ("d" + dbcs + "\\", dir);
    EXPECT_FALSE(dq::EndsWith("a" + dbcs, "\x5C"));
    QzOSAL::SetAnsiCodePage(saved);
}

}  // namespace
