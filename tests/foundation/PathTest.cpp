#include "foundation/Path.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <string>

using QzOSAL::QzPath;
namespace ShellPath = QzOSAL::ShellPath;

namespace
{
std::u16string Repeat(char16_t c, int n) { return std::u16string(static_cast<size_t>(n), c); }

const std::u16string kLongFolder = u"C:\\" + Repeat(u'f', 300) + u"\\song.mp3";
const std::u16string kFolder255 = u"C:\\" + Repeat(u'f', 253) + u"\\x.mp3"; // directory of 255

struct ParseCase
{
    const char* label;
    std::u16string text;
    std::u16string root, directory, name, extension, full;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class QzPathParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(QzPathParse, SplitsIntoPartsAndRebuildsTheText)
{
    const ParseCase& c = GetParam();
    QzPath p(c.text.c_str());
    EXPECT_EQ(p.GetRoot(), c.root.c_str());
    EXPECT_EQ(p.GetDirectory(), c.directory.c_str());
    EXPECT_EQ(p.GetName(), c.name.c_str());
    EXPECT_EQ(p.GetExtension(), c.extension.c_str());
    EXPECT_EQ(p.GetPath(), c.full.c_str());
    EXPECT_EQ(p.GetPath(), p.GetRoot() + p.GetDirectory() + p.GetName() + p.GetExtension());
}

INSTANTIATE_TEST_SUITE_P(
    Table, QzPathParse,
    ::testing::Values(
        ParseCase{"drive only", u"C:", u"C:", u"\\", u"", u"", u"C:\\"},
        ParseCase{"drive relative", u"C:Music", u"C:", u"\\", u"Music", u"", u"C:\\Music"},
        ParseCase{"drive file", u"C:\\Music\\Rock\\song.mp3", u"C:", u"\\Music\\Rock\\", u"song", u".mp3",
                  u"C:\\Music\\Rock\\song.mp3"},
        ParseCase{"last dot splits", u"C:\\a\\archive.tar.gz", u"C:", u"\\a\\", u"archive.tar", u".gz",
                  u"C:\\a\\archive.tar.gz"},
        ParseCase{"forward slashes", u"C:/a/b.txt", u"C:", u"/a/", u"b", u".txt", u"C:/a/b.txt"},
        ParseCase{"dot file", u"C:\\a\\.hidden", u"C:", u"\\a\\", u"", u".hidden", u"C:\\a\\.hidden"},
        ParseCase{"relative", u"Music\\Rock\\", u"", u"Music\\Rock\\", u"", u"", u"Music\\Rock\\"},
        ParseCase{"relative file", u"..\\x.txt", u"", u"..\\", u"x", u".txt", u"..\\x.txt"},
        ParseCase{"name only", u"readme", u"", u"", u"readme", u"", u"readme"},
        ParseCase{"unc server", u"\\\\srv", u"\\\\srv", u"", u"", u"", u"\\\\srv"},
        ParseCase{"unc share", u"\\\\srv\\share", u"\\\\srv\\share", u"\\", u"", u"", u"\\\\srv\\share\\"},
        ParseCase{"unc share slash", u"\\\\srv\\share\\", u"\\\\srv\\share", u"\\", u"", u"",
                  u"\\\\srv\\share\\"},
        ParseCase{"unc file", u"\\\\srv\\share\\a\\b.txt", u"\\\\srv\\share", u"\\a\\", u"b", u".txt",
                  u"\\\\srv\\share\\a\\b.txt"},
        ParseCase{"url", u"scheme://host/dir/file.ext", u"scheme://host", u"/dir/", u"file", u".ext",
                  u"scheme://host/dir/file.ext"},
        ParseCase{"url host only", u"scheme://host", u"scheme://host", u"", u"", u"", u"scheme://host"},
        ParseCase{"url dot segment kept", u"http://host/d/.config", u"http://host", u"/d/", u"", u".config",
                  u"http://host/d/.config"},
        ParseCase{"300-character folder", kLongFolder, u"", u"", u"", u"", u""},
        ParseCase{"255-character folder", kFolder255, u"C:", kFolder255.substr(2, 255), u"x", u".mp3",
                  kFolder255},
        ParseCase{"256-character name", u"C:\\" + Repeat(u'n', 256), u"", u"", u"", u"", u""},
        ParseCase{"empty", u"", u"", u"", u"", u"", u""}));

struct PartsCase
{
    const char* label;
    std::u16string root, directory, name, extension;
    std::u16string expected;
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.label; }

class QzPathSetParts : public ::testing::TestWithParam<PartsCase>
{
};

TEST_P(QzPathSetParts, NormalisesThePartsBeforeJoiningThem)
{
    const PartsCase& c = GetParam();
    QzPath p;
    EXPECT_TRUE(p.SetParts(CWideString(c.root.c_str()), CWideString(c.directory.c_str()),
                           CWideString(c.name.c_str()), CWideString(c.extension.c_str())));
    EXPECT_EQ(p.GetPath(), c.expected.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, QzPathSetParts,
    ::testing::Values(
        PartsCase{"bare letter and parts", u"c", u"Music", u"song", u"mp3", u"c:\\Music\\song.mp3"},
        PartsCase{"name blank trimmed without extension", u"c", u"Music", u"song ", u"", u"c:\\Music\\song"},
        PartsCase{"name blank kept with extension", u"c", u"Music", u"song ", u"mp3", u"c:\\Music\\song .mp3"},
        PartsCase{"root with backslash", u"C:\\", u"\\a\\\\\\", u"x", u".txt", u"C:\\a\\x.txt"},
        PartsCase{"directory with trailing blanks", u"C:", u"\\a  ", u"", u"", u"C:\\a\\"},
        PartsCase{"root without directory", u"D:", u"", u"", u"", u"D:\\"},
        PartsCase{"unc root with backslash", u"\\\\srv\\share\\", u"a", u"b", u"c", u"\\\\srv\\share\\a\\b.c"},
        PartsCase{"no root keeps relative", u"", u"a\\b", u"n", u".e", u"a\\b\\n.e"},
        PartsCase{"extension blank trimmed", u"C:", u"\\", u"n", u".e  ", u"C:\\n.e"}));

TEST(QzPathFolders, MovesUpAndAppendsFolders)
{
    QzPath p(u"C:\\a\\b\\x.txt");
    EXPECT_TRUE(p.ToParentFolder());
    EXPECT_EQ(p.GetPath(), u"C:\\a\\x.txt");
    EXPECT_TRUE(p.ToParentFolder());
    EXPECT_EQ(p.GetPath(), u"C:\\x.txt");
    EXPECT_FALSE(p.ToParentFolder());
    EXPECT_EQ(p.GetPath(), u"C:\\x.txt");

    QzPath root(u"C:\\");
    EXPECT_FALSE(root.ToParentFolder());

    QzPath music(u"C:\\Music\\");
    EXPECT_TRUE(music.AppendFolder(u"..\\Other"));
    EXPECT_EQ(music.GetPath(), u"C:\\Other\\");
    EXPECT_TRUE(music.IsFolderPath());

    QzPath deep(u"C:\\Music\\song.mp3");
    EXPECT_TRUE(deep.AppendFolder(u"Rock\\Live"));
    EXPECT_EQ(deep.GetPath(), u"C:\\Music\\Rock\\Live\\song.mp3");
    // ".." stops at the root.
    EXPECT_TRUE(deep.AppendFolder(u"..\\..\\..\\..\\x"));
    EXPECT_EQ(deep.GetPath(), u"C:\\x\\song.mp3");

    // A folder text that holds a dot stays one folder.
    QzPath dotted(u"C:\\a\\");
    EXPECT_TRUE(dotted.AppendFolder(u"v1.2"));
    EXPECT_EQ(dotted.GetPath(), u"C:\\a\\v1.2\\");

    QzPath rooted(u"C:\\a\\");
    EXPECT_FALSE(rooted.AppendRelativeFolder(QzPath(u"D:\\b\\")));
    EXPECT_FALSE(rooted.AppendRelativeFolder(QzPath(u"b\\c.txt")));

    QzPath replace(u"C:\\a\\b\\f.txt");
    EXPECT_TRUE(replace.ReplaceLastFolder(u"c"));
    EXPECT_EQ(replace.GetPath(), u"C:\\a\\c\\f.txt");
}

TEST(QzPathFolders, FailsWhenTheResultOutgrowsTheShellBuffer)
{
    // 250 characters of directory fit the splitter, but appending 20 more
    // goes past the 260-character buffer of the canonicaliser.
    QzPath p((u"C:\\" + Repeat(u'd', 240) + u"\\").c_str());
    ASSERT_FALSE(p.IsEmpty());
    const CWideString before = p.GetPath();
    EXPECT_FALSE(p.AppendFolder(Repeat(u'e', 20).c_str()));
    EXPECT_EQ(p.GetPath(), before);
}

TEST(QzPathParts, SettersKeepTheOtherParts)
{
    QzPath p(u"C:\\Music\\song.mp3");
    p.SetName(u"");
    EXPECT_EQ(p.GetPath(), u"C:\\Music\\");

    QzPath n(u"C:\\Music\\song.mp3");
    EXPECT_TRUE(n.SetNameExt(u".hidden"));
    EXPECT_EQ(n.GetName(), u"");
    EXPECT_EQ(n.GetExtension(), u".hidden");
    EXPECT_TRUE(n.SetNameExt(u"README"));
    EXPECT_EQ(n.GetPath(), u"C:\\Music\\README");
    EXPECT_TRUE(n.SetExtension(u"txt"));
    EXPECT_EQ(n.GetPath(), u"C:\\Music\\README.txt");
    n.SetFolder(u"\\\\srv\\share\\x");
    EXPECT_EQ(n.GetPath(), u"\\\\srv\\share\\x\\README.txt");
    EXPECT_EQ(n.GetRoot(), u"\\\\srv\\share");
    EXPECT_TRUE(n.SetRoot(u"e"));
    EXPECT_EQ(n.GetPath(), u"e:\\x\\README.txt");

    EXPECT_EQ(QzPath(2).GetPath(), u"C:\\");
    EXPECT_EQ(QzPath(0).GetPath(), u"A:\\");
    EXPECT_TRUE(QzPath(26).IsEmpty());
    EXPECT_TRUE(QzPath(-1).IsEmpty());

    EXPECT_EQ(QzPath(u"C:\\Music\\Rock\\").GetLastFolderName(), u"Rock");
    EXPECT_EQ(QzPath(u"C:\\").GetLastFolderName(), u"");
    EXPECT_EQ(QzPath(u"Rock\\").GetLastFolderName(), u"");
}

TEST(QzPathKinds, ClassifiesRootsAndDrives)
{
    struct Case
    {
        const char16_t* text;
        int kind;
        int drive;
    } cases[] = {
        {u"C:\\a", 2, 2},           {u"z:\\", 2, 25},       {u"\\\\srv\\share\\a", 3, 100},
        {u"http://h/x", 4, -1},     {u"a\\b", 1, -1},       {u"\\\\srv", 3, 100},
    };
    for (const Case& c : cases)
    {
        QzPath p(c.text);
        EXPECT_EQ(p.GetPathKind(), c.kind) << telu::test::Utf8(c.text);
        EXPECT_EQ(p.GetDriveIndex(), c.drive) << telu::test::Utf8(c.text);
    }
    EXPECT_TRUE(QzPath(u"\\\\srv\\share").IsUNCServerShare());
    EXPECT_FALSE(QzPath(u"\\\\srv\\share").IsUNCServer());
    EXPECT_TRUE(QzPath(u"\\\\srv").IsUNCServer());
    EXPECT_TRUE(QzPath(u"C:\\").IsRoot());
    EXPECT_FALSE(QzPath(u"C:\\a").IsRoot());
    EXPECT_TRUE(QzPath(u"C:\\a\\b.c").IsCompleteFilePath());
    EXPECT_FALSE(QzPath(u"C:\\a\\").IsCompleteFilePath());
}

TEST(QzPathCompare, SamePathIgnoresCaseAndDotFolders)
{
    struct Case
    {
        const char16_t* a;
        const char16_t* b;
        bool same;
    } cases[] = {
        {u"C:\\A\\.\\b.txt", u"c:\\a\\B.TXT", true},
        {u"C:\\a\\x\\..\\b.txt", u"C:\\A\\B.txt", true},
        {u"C:\\a\\b.txt", u"C:\\a\\c.txt", false},
        {u"C:\\Ä\\", u"c:\\ä\\", true},
        {u"C:\\a\\", u"D:\\a\\", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QzPath(c.a).IsSamePath(c.b), c.same) << telu::test::Utf8(c.a) << " vs " << telu::test::Utf8(c.b);

    EXPECT_TRUE(QzPath(u"C:\\a\\b\\").IsDirectChildOf(QzPath(u"C:\\a\\")));
    EXPECT_FALSE(QzPath(u"C:\\a\\b\\c\\").IsDirectChildOf(QzPath(u"C:\\a\\")));
    EXPECT_TRUE(QzPath(u"C:\\a\\b\\c\\").IsSubPathOf(QzPath(u"C:\\A\\")));
    EXPECT_FALSE(QzPath(u"C:\\a\\").IsSubPathOf(QzPath(u"C:\\a\\")));
    EXPECT_FALSE(QzPath(u"C:\\ab\\").IsSubPathOf(QzPath(u"C:\\a\\")));
    EXPECT_TRUE(QzPath(u"C:\\x").IsSameRoot(u"c:\\y\\z"));
    EXPECT_FALSE(QzPath(u"C:\\x").IsSameRoot(u"D:\\x"));
}

TEST(QzPathRelations, RelativePathsFollowTheShellRules)
{
    struct Case
    {
        const char16_t* from;
        const char16_t* to;
        const char16_t* relative; // null: fails
    } cases[] = {
        {u"C:\\a\\", u"C:\\a\\b\\c.txt", u".\\b\\c.txt"},
        {u"C:\\a\\f.txt", u"C:\\a\\b\\c.txt", u".\\b\\c.txt"},
        {u"C:\\a\\x\\", u"C:\\a\\b\\c.txt", u"..\\b\\c.txt"},
        {u"C:\\a\\x\\y\\", u"C:\\A\\b\\", u"..\\..\\b\\"},
        {u"C:\\a\\", u"C:\\ab\\c", u"..\\ab\\c"},
        {u"C:\\a\\", u"D:\\a\\", nullptr},
    };
    for (const Case& c : cases)
    {
        CWideString out = u"untouched";
        const bool ok = QzPath(c.from).GetRelativePath(c.to, out);
        EXPECT_EQ(ok, c.relative != nullptr) << telu::test::Utf8(c.from);
        EXPECT_EQ(out, c.relative ? c.relative : u"untouched") << telu::test::Utf8(c.from);
    }
    QzPath out(u"x");
    EXPECT_FALSE(QzPath(u"C:\\a").GetRelativePath(QzPath(u"\\\\s\\h\\a"), out));
    EXPECT_TRUE(out.IsEmpty());

    CWideString prefix;
    EXPECT_TRUE(QzPath(u"C:\\Music\\Rock\\a.mp3").GetCommonPrefix(prefix, u"c:\\music\\pop\\b.mp3"));
    EXPECT_EQ(prefix, u"C:\\Music\\");
    EXPECT_TRUE(QzPath(u"C:\\x\\.\\a.mp3").GetCommonPrefix(prefix, u"C:\\x\\a.mp3"));
    EXPECT_EQ(prefix, u"C:\\x\\a.mp3");

    QzPath combined;
    EXPECT_TRUE(QzPath::Combine(QzPath(u"C:\\a\\"), QzPath(u"\\b\\c.txt"), combined));
    EXPECT_EQ(combined.GetPath(), u"C:\\a\\b\\c.txt");
    EXPECT_TRUE(QzPath::Combine(QzPath(u"a\\"), QzPath(u"b\\c.txt"), combined));
    EXPECT_EQ(combined.GetPath(), u"a\\b\\c.txt");
    EXPECT_FALSE(QzPath::Combine(QzPath(u"C:\\a\\"), QzPath(u"D:\\b"), combined));
    EXPECT_TRUE(combined.IsEmpty());
}

TEST(QzPathNames, MakeValidNameReplacesForbiddenCharacters)
{
    struct Case
    {
        std::u16string in;
        std::u16string out;
        bool replaced;
    } cases[] = {
        {u"a<b>?.", u"a(b)", true},
        {u"C:x:y", u"C:x;y", true},
        {u"a\"b*c/d|e", u"a'b-c-d!e", true},
        {u"tab\there\x7F", u"tabhere", false}, // dropped, not replaced
        {u"dir...\\", u"dir\\", false},
        {u"Ünïcode ok", u"Ünïcode ok", false},
        {u"", u"", false},
    };
    for (const Case& c : cases)
    {
        CWideString s(c.in.c_str());
        EXPECT_EQ(QzPath::MakeValidName(s), c.replaced) << telu::test::Utf8(c.in);
        EXPECT_EQ(s, c.out.c_str()) << telu::test::Utf8(c.in);
    }

    CWideString title(u"AC/DC: Live ");
    EXPECT_TRUE(QzPath::MakeValidFileName(title));
    EXPECT_EQ(title, u"AC-DC  Live");
    CWideString plain(u"Plain?");
    EXPECT_FALSE(QzPath::MakeValidFileName(plain));
    EXPECT_EQ(plain, u"Plain");

    QzPath p(u"C:\\a<b>\\c?.txt");
    EXPECT_TRUE(p.MakeValidPath());
    EXPECT_EQ(p.GetPath(), u"C:\\a(b)\\c.txt");
    QzPath unc(u"\\\\srv\\share\\a<b");
    EXPECT_FALSE(unc.MakeValidPath());
    EXPECT_EQ(unc.GetPath(), u"\\\\srv\\share\\a<b");
}

TEST(ShellPathFunctions, CanonicalizeTable)
{
    struct Case
    {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"\\a\\b\\..\\c\\", u"\\a\\c\\"}, {u"\\a\\.\\b", u"\\a\\b"},  {u"\\a\\..", u"\\"},
        {u"C:\\..\\..\\a", u"C:\\a"},      {u"C:\\a\\b\\..", u"C:\\a"}, {u".\\Other\\", u"Other\\"},
        {u"\\\\s\\h\\..\\x", u"\\\\s\\h\\x"}, {u"", u"\\"},
    };
    for (const Case& c : cases)
    {
        CWideString out;
        EXPECT_TRUE(ShellPath::Canonicalize(c.in, out)) << telu::test::Utf8(c.in);
        EXPECT_EQ(out, c.out) << telu::test::Utf8(c.in);
    }
    CWideString out;
    EXPECT_FALSE(ShellPath::Canonicalize(u"\\" + Repeat(u'x', 259), out));
}

TEST(ShellPathFunctions, RecognisesRootsAndSchemes)
{
    EXPECT_TRUE(ShellPath::IsURL(u"http://x"));
    EXPECT_TRUE(ShellPath::IsURL(u"mailto:a@b"));
    EXPECT_FALSE(ShellPath::IsURL(u"C:\\x"));
    EXPECT_FALSE(ShellPath::IsURL(u"1a:x"));
    EXPECT_TRUE(ShellPath::IsUNC(u"\\\\?\\UNC\\s\\h"));
    EXPECT_FALSE(ShellPath::IsUNC(u"\\\\?\\C:\\x"));
    EXPECT_EQ(ShellPath::SkipRoot(u"C:\\x"), 3);
    EXPECT_EQ(ShellPath::SkipRoot(u"C:x"), -1);
    EXPECT_EQ(ShellPath::SkipRoot(u"\\\\srv\\share\\x"), 12);
    EXPECT_EQ(ShellPath::SkipRoot(u"\\\\srv\\share"), -1);
    EXPECT_EQ(ShellPath::CommonPrefix(u"C:\\a", u"c:\\B", nullptr), 3);
    EXPECT_EQ(ShellPath::CommonPrefix(u"C:\\win\\desktop", u"c:\\WIN\\system", nullptr), 6);
    EXPECT_EQ(ShellPath::CommonPrefix(u"C:\\a", u"D:\\a", nullptr), 0);
    EXPECT_EQ(ShellPath::CommonPrefix(u"\\\\s\\h\\a", u"\\\\s\\h\\b", nullptr), 5);
}
} // namespace
