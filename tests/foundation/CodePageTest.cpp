#include "foundation/CodePage.h"
#include "foundation/QzString.h"
#include "foundation/WideString.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using QzOSAL::QzAString;
using QzOSAL::QzWString;

TEST(Utf8, RoundTripsWellFormedText)
{
    const char16_t* const texts[] = {
        u"",
        u"plain ASCII \\Music\\a.mp3",
        u"\u00e4\u00f6\u00fc\u00df \u20ac \u00e9t\u00e9",
        u"\u4e2d\u6587 \u65e5\u672c\u8a9e \ud55c\uad6d\uc5b4",
        u"\U0001F3B5 music \U0001F600",    // supplementary characters
        u"\U00010000\U0010FFFF\uffff\ue000", // the edges of the planes
        u"nul\u0000inside",
    };
    for (const char16_t* t : texts)
    {
        const std::u16string text = t == texts[6] ? std::u16string(t, 11) : std::u16string(t);
        const CWideString s(std::u16string_view{text});
        const std::string utf8 = s.ToUtf8();
        EXPECT_EQ(CWideString::FromUtf8(utf8).ToU16String(), text) << utf8;
        EXPECT_EQ(QzOSAL::Utf8ToUtf16(utf8), text);
    }
    EXPECT_EQ(CWideString(u"\U0001F3B5").ToUtf8(), "\xf0\x9f\x8e\xb5");
    EXPECT_EQ(CWideString(u"\u20ac").ToUtf8(), "\xe2\x82\xac");
    EXPECT_EQ(CWideString::FromUtf8("\xf0\x9f\x8e\xb5").GetLength(), 2);
}

TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const struct
    {
        std::u16string text;
        const char* utf8;
    } cases[] = {
        {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xef\xbf\xbd" "b"},
        {std::u16string{char16_t(0xDC00)}, "\xef\xbf\xbd"},
        {std::u16string{u'x', char16_t(0xD83C)}, "x\xef\xbf\xbd"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xef\xbf\xbd\xef\xbf\xbd"}, // reversed pair
        {std::u16string{char16_t(0xD83C), char16_t(0xD83C), char16_t(0xDFB5)}, "\xef\xbf\xbd\xf0\x9f\x8e\xb5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CWideString(std::u16string_view{c.text}).ToUtf8(), c.utf8);
}

TEST(Utf8, MalformedInputDecodesToReplacementCharacters)
{
    const struct
    {
        const char* name;
        std::string utf8;
        std::u16string expected;
    } cases[] = {
        {"lone continuation", "a\x80" "b", u"a\ufffd" "b"},
        {"stray lead at end", "a\xc3", u"a\ufffd"},
        {"truncated 3-byte", "\xe2\x82" "x", u"\ufffdx"},
        {"truncated 4-byte", "\xf0\x9f\x8e", u"\ufffd"},
        {"overlong slash", "\xc0\xaf", u"\ufffd\ufffd"},
        {"overlong 3-byte", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
        {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"invalid bytes", "\xfe\xff", u"\ufffd\ufffd"},
        {"latin-1 byte", "caf\xe9", u"caf\ufffd"},
        {"valid after invalid", "\xe9\xc3\xa9", u"\ufffd\u00e9"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(CWideString::FromUtf8(c.utf8).ToU16String(), c.expected) << c.name;
        // Whatever came in, what goes back out is well-formed and stable.
        const std::string out = CWideString::FromUtf8(c.utf8).ToUtf8();
        EXPECT_EQ(CWideString::FromUtf8(out).ToUtf8(), out) << c.name;
    }
}

TEST(CodePage, SevenBitAscii)
{
    const struct
    {
        const char* narrow;
        const char16_t* wide;
    } toWide[] = {
        {"caf\xe9", u"caf?"},
        {"C:\\Music\\a.mp3", u"C:\\Music\\a.mp3"},
        {"\x7f\x80", u"\x7f?"},
    };
    for (const auto& c : toWide)
        EXPECT_EQ(std::u16string(QzWString(c.narrow, 65002).GetText()), c.wide) << c.narrow;

    const struct
    {
        const char16_t* wide;
        const char* narrow;
    } toNarrow[] = {
        {u"\u00c41", "?1"},
        {u"abc", "abc"},
        {u"\U0001F3B5", "??"}, // one '?' per unit
    };
    for (const auto& c : toNarrow)
        EXPECT_STREQ(QzAString(c.wide, 65002).GetText(), c.narrow);
}

TEST(CodePage, RoundTripTellsPureAsciiPaths)
{
    const struct
    {
        const char16_t* path;
        bool survives;
    } cases[] = {
        {u"C:\\Users\\Public\\Documents\\db.fdb", true},
        {u"C:\\Users\\J\u00fcrgen\\db.fdb", false},
        {u"\\\\srv\\share\\x", true},
        {u"D:\\\U0001F3B5", false},
    };
    for (const auto& c : cases)
    {
        const QzAString narrow(c.path, 65002);
        const QzWString back(narrow.GetText(), 65002);
        EXPECT_EQ(std::u16string(back.GetText()) == c.path, c.survives) << telu::test::Utf8(c.path);
    }
}

TEST(CodePage, Windows1252AndIconvCodePages)
{
    std::u16string wide;
    ASSERT_TRUE(QzOSAL::NarrowToUtf16(1252, "\x80\x81\x9f\xe9\xff", wide));
    EXPECT_EQ(wide, u"\u20ac\u0081\u0178\u00e9\u00ff");
    std::string narrow;
    ASSERT_TRUE(QzOSAL::Utf16ToNarrow(1252, u"\u20ac\u00e9\u0153\u4e2d", narrow));
    EXPECT_EQ(narrow, "\x80\xe9\x9c?");

    // Code pages beyond the built-in ones go through iconv.
    ASSERT_TRUE(QzOSAL::NarrowToUtf16(1251, "\xc4\xee\xec", wide));
    EXPECT_EQ(wide, u"\u0414\u043e\u043c");
    ASSERT_TRUE(QzOSAL::Utf16ToNarrow(1251, u"\u0414\u00e9x", narrow));
    EXPECT_EQ(narrow, "\xc4?x");
    ASSERT_TRUE(QzOSAL::NarrowToUtf16(850, "\x81", wide));
    EXPECT_EQ(wide, u"\u00fc");
    ASSERT_TRUE(QzOSAL::NarrowToUtf16(932, "\x82\xa0\x82", wide)); // truncated at the end
    EXPECT_EQ(wide, u"\u3042\ufffd");

    EXPECT_FALSE(QzOSAL::NarrowToUtf16(424242, "x", wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(QzOSAL::Utf16ToNarrow(-7, u"x", narrow));
}

TEST(CodePage, AnsiCodePageIsConfigurable)
{
    EXPECT_EQ(QzOSAL::GetAnsiCodePage(), 65001);
    EXPECT_EQ(std::u16string(QzWString("\xc3\xbc", 0).GetText()), u"\u00fc");
    EXPECT_EQ(std::u16string(QzWString("\xe9", 0).GetText()), u"\ufffd");

    QzOSAL::SetAnsiCodePage(1252);
    EXPECT_EQ(std::u16string(QzWString("\xe9", 0).GetText()), u"\u00e9");
    EXPECT_STREQ(QzAString(u"\u00e9", 0).GetText(), "\xe9");
    QzOSAL::SetAnsiCodePage(0); // 0 means the default again
    EXPECT_EQ(QzOSAL::GetAnsiCodePage(), 65001);
}

TEST(QzStrings, NoTextCases)
{
    const QzWString emptyNarrow("", 65001);
    EXPECT_FALSE(emptyNarrow.HasText());
    EXPECT_EQ(emptyNarrow.GetLength(), 0);
    EXPECT_EQ(std::u16string(emptyNarrow.GetText()), u"");
    EXPECT_TRUE(emptyNarrow.IsEmpty());
    EXPECT_FALSE(QzWString(static_cast<const char*>(nullptr), 0).HasText());
    EXPECT_FALSE(QzWString("x", 424242).HasText()); // unknown code page
    EXPECT_FALSE(QzWString(static_cast<const QzAString*>(nullptr)).HasText());
    EXPECT_FALSE(QzAString(u"", 65001).HasText());
    EXPECT_STREQ(QzAString(u"", 65001).GetText(), "");
    EXPECT_EQ(QzAString(u"x", 424242).GetLength(), 0);
}

TEST(QzStrings, ConversionsBetweenCodePages)
{
    // Equal code pages copy the bytes, even bytes that are not valid there.
    EXPECT_STREQ(QzAString("\xe9\xff", 1252, 1252).GetText(), "\xe9\xff");
    EXPECT_STREQ(QzAString("\xe9\xff", 65001, 65001).GetText(), "\xe9\xff");
    EXPECT_STREQ(QzAString("\xe9", 65001, 1252).GetText(), "\xc3\xa9");
    EXPECT_STREQ(QzAString("\xc3\xa9", 65002, 65001).GetText(), "?");

    const QzAString utf8("\xc3\xbc", 65001, 65001);
    const QzAString latin(&utf8, 1252);
    EXPECT_STREQ(latin.GetText(), "\xfc");
    EXPECT_EQ(latin.GetTargetCodePage(), 1252);
    const QzWString wide(&latin);
    EXPECT_EQ(std::u16string(wide.GetText()), u"\u00fc");
    EXPECT_EQ(wide.GetCodePage(), 1252);

    QzAString assign(1252, 65001);
    assign = "\xc3\xbc"; // from the source to the target code page
    EXPECT_STREQ(assign.GetText(), "\xfc");
    assign = u"\u20ac";
    EXPECT_STREQ(assign.GetText(), "\x80");

    QzWString w(1252);
    w = "\x80";
    EXPECT_EQ(std::u16string(w.GetText()), u"\u20ac");
    w = u"direct";
    EXPECT_EQ(w.GetLength(), 6);

    const QzWString copy(w);
    w = u"changed";
    EXPECT_EQ(std::u16string(copy.GetText()), u"direct");
}

TEST(QzStrings, FixedLengthBuffers)
{
    QzWString w(u"abcdef");
    char16_t* p = w.GetBuffer(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::u16string(p), u"abc");
    EXPECT_EQ(w.GetBuffer(100), p); // the same while one is out
    p[0] = u'X';
    w.ReleaseBuffer();
    EXPECT_EQ(std::u16string(w.GetText()), u"Xbc");

    QzAString a("\xc3\xbc", 1252, 65001);
    EXPECT_STREQ(a.GetText(), "\xfc");
    char* b = a.GetBuffer(10);
    std::strcpy(b, "\xc3\xa4!");
    a.ReleaseBuffer(); // re-encoded from the source code page
    EXPECT_STREQ(a.GetText(), "\xe4!");
}

TEST(CodePage, BufferConversionsNeverSplitACharacter)
{
    char16_t wide[4];
    EXPECT_EQ(QzOSAL::AnsiToWideBuffer("ab\xf0\x9f\x8e\xb5", wide, 4), 2); // the pair does not fit
    EXPECT_EQ(std::u16string(wide), u"ab");
    EXPECT_EQ(QzOSAL::AnsiToWideBuffer("abcdef", wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(QzOSAL::AnsiToWideBuffer(nullptr, wide, 4), 0);
    EXPECT_EQ(wide[0], u'\0');
    EXPECT_EQ(QzOSAL::AnsiToWideBuffer("x", wide, 0), 0);

    char narrow[4];
    EXPECT_EQ(QzOSAL::WideToAnsiBuffer(u"a\u20ac", narrow, 4), 1); // 3 bytes do not fit after 'a'
    EXPECT_STREQ(narrow, "a");
    EXPECT_EQ(QzOSAL::WideToAnsiBuffer(u"\u20ac", narrow, 4), 3);
    EXPECT_STREQ(narrow, "\xe2\x82\xac");
}
