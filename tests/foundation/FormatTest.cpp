#include "foundation/CodePage.h"
#include "foundation/StringTable.h"
#include "foundation/WideString.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
template <typename... Args>
CWideString F(const char16_t* format, const Args&... args)
{
    CWideString s;
    s.Format(format, args...);
    return s;
}

enum class Color
{
    Red = 2
};
} // namespace

TEST(Format, Conversions)
{
    const char16_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    const struct
    {
        const char* name;
        CWideString result;
        const char16_t* expected;
    } cases[] = {
        {"plain text", F(u"no conversions"), u"no conversions"},
        {"percent", F(u"100%% sure"), u"100% sure"},
        {"%s wide", F(u"[%s]", u"w\u00e4"), u"[w\u00e4]"},
        {"%s CWideString", F(u"[%s]", CWideString(u"cw")), u"[cw]"},
        {"%s u16string", F(u"[%s]", std::u16string(u"std")), u"[std]"},
        {"%ls", F(u"[%ls]", u"l"), u"[l]"},
        {"%S narrow", F(u"[%S]", "n\xc3\xa4"), u"[n\u00e4]"},
        {"%hs narrow", F(u"[%hs]", std::string("h")), u"[h]"},
        {"%s null", F(u"[%s]", nullWide), u"[(null)]"},
        {"%S null", F(u"[%S]", nullNarrow), u"[(null)]"},
        {"%s nullptr", F(u"[%s]", nullptr), u"[(null)]"},
        {"%10s", F(u"[%10s]", u"abc"), u"[       abc]"},
        {"%-6s", F(u"[%-6s]", u"abc"), u"[abc   ]"},
        {"%.2s", F(u"[%.2s]", u"abc"), u"[ab]"},
        {"%.0s", F(u"[%.0s]", u"abc"), u"[]"},
        {"%*.*s", F(u"[%*.*s]", 5, 2, u"abc"), u"[   ab]"},
        {"%*s negative width", F(u"[%*s]", -4, u"a"), u"[a   ]"},
        {"%c", F(u"%c%c", u'A', u'\u00df'), u"A\u00df"},
        {"%c from int", F(u"%c", 0x263A), u"\u263a"},
        {"%3c", F(u"[%3c]", u'x'), u"[  x]"},
        {"%C narrow char", F(u"%C", 'z'), u"z"},
        {"%c of 0 ends the text", F(u"ab%cde", 0), u"ab"},
        {"%i", F(u"%i", -42), u"-42"},
        {"%d", F(u"%d", 7), u"7"},
        {"%d min", F(u"%d", std::numeric_limits<int32_t>::min()), u"-2147483648"},
        {"%04i", F(u"%04i", 7), u"0007"},
        {"%04i negative", F(u"%04i", -7), u"-007"},
        {"%02i", F(u"%02i.%02i", 3, 14), u"03.14"},
        {"%+d", F(u"%+d %+d", 5, -5), u"+5 -5"},
        {"% d", F(u"[% d]", 5), u"[ 5]"},
        {"%-5d|", F(u"%-5d|", 12), u"12   |"},
        {"%.3d", F(u"%.3d", 5), u"005"},
        {"%.0d of 0", F(u"[%.0d]", 0), u"[]"},
        {"%05.2d", F(u"[%05.2d]", 5), u"[   05]"},
        {"%u", F(u"%u", 4000000000u), u"4000000000"},
        {"%u of -1", F(u"%u", -1), u"4294967295"},
        {"%x", F(u"%x", 255), u"ff"},
        {"%X", F(u"%X", 0xBEEFu), u"BEEF"},
        {"%#x", F(u"%#x %#x", 255, 0), u"0xff 0"},
        {"%08X", F(u"%08X", 0x1Fu), u"0000001F"},
        {"%o", F(u"%o %#o", 8, 8), u"10 010"},
        {"%hd", F(u"%hd", 70000), u"4464"},
        {"%I64d", F(u"%I64d", int64_t{-9000000000}), u"-9000000000"},
        {"%I64i", F(u"%I64i", int64_t{1} << 40), u"1099511627776"},
        {"%I64u", F(u"%I64u", std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
        {"%I64d min", F(u"%I64d", std::numeric_limits<int64_t>::min()), u"-9223372036854775808"},
        {"%I64X", F(u"%I64X", uint64_t{0xABCDEF0123}), u"ABCDEF0123"},
        {"%I64d of int", F(u"%I64d", 5), u"5"},
        {"%lld", F(u"%lld", 5LL), u"5"},
        {"%f", F(u"%f", 1.5), u"1.500000"},
        {"%.1f", F(u"%.1f", 2.25), u"2.2"},
        {"%.1f rounds", F(u"%.1f", 0.06), u"0.1"},
        {"%.0f", F(u"%.0f", 2.5), u"2"},
        {"%8.3f", F(u"[%8.3f]", -3.14159), u"[  -3.142]"},
        {"%08.2f", F(u"%08.2f", -1.5), u"-0001.50"},
        {"%+.2f", F(u"%+.2f", 1.0), u"+1.00"},
        {"%#.0f", F(u"%#.0f", 3.0), u"3."},
        {"%f float", F(u"%f", 0.25f), u"0.250000"},
        {"%f big", F(u"%.0f", 1e20), u"100000000000000000000"},
        {"%f negative zero", F(u"%.1f", -0.0), u"-0.0"},
        {"%e", F(u"%e", 12345.678), u"1.234568e+04"},
        {"%E", F(u"%.2E", 0.000123), u"1.23E-04"},
        {"%g", F(u"%g %g", 0.0001, 1e10), u"0.0001 1e+10"},
        {"%G", F(u"%G", 1e-10), u"1E-10"},
        {"%f inf", F(u"%f", std::numeric_limits<double>::infinity()), u"inf"},
        {"%f nan", F(u"%f", std::nan("")), u"nan"},
        {"bool and enum", F(u"%i %d", true, Color::Red), u"1 2"},
        {"extra arguments", F(u"%i", 1, 2, 3), u"1"},
        {"size_t with I64", F(u"%I64u", size_t{12}), u"12"},
        {"mixed", F(u"%s: %i files, %.1f%%, %I64d bytes", u"Music", 12, 99.5, int64_t{5000000000}),
         u"Music: 12 files, 99.5%, 5000000000 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(Format, PointerIsFixedWidthUpperHex)
{
    int x = 0;
    const CWideString s = F(u"%p", &x);
    EXPECT_EQ(s.GetLength(), static_cast<int>(2 * sizeof(void*)));
    EXPECT_EQ(s.SpanIncluding(u"0123456789ABCDEF"), s);
    EXPECT_NE(s, CWideString(u'0', 2 * sizeof(void*)));
    EXPECT_EQ(F(u"%p", nullptr), CWideString(u'0', 2 * sizeof(void*)));
}

TEST(Format, LongArgumentsAndWidthsAreNeverCut)
{
    const std::u16string tenK(10000, u'k');
    const CWideString big = F(u"<%s>", tenK);
    EXPECT_EQ(big.GetLength(), 10002);
    EXPECT_EQ(big.ToU16String(), u"<" + tenK + u">");

    const CWideString repeated = F(u"%s%s%s|%s", tenK, tenK, tenK, CWideString(tenK));
    EXPECT_EQ(repeated.GetLength(), 40001);

    const std::string narrow(10000, 'n');
    EXPECT_EQ(F(u"%S", narrow).GetLength(), 10000);

    EXPECT_EQ(F(u"%5000d", 1).GetLength(), 5000);
    EXPECT_EQ(F(u"%.3000d", 1).GetLength(), 3000);
    EXPECT_EQ(F(u"%-4000c|", u'c').GetLength(), 4001);
    // 1e308 in fixed notation has 309 digits before the point.
    EXPECT_EQ(F(u"%.2f", 1e308).GetLength(), 312);
    EXPECT_EQ(F(u"%300.250f", 1.0).GetLength(), 300);
}

TEST(Format, MismatchedArgumentsThrowAndKeepTheText)
{
    const struct
    {
        const char* name;
        void (*call)(CWideString&);
    } cases[] = {
        {"%s with narrow text", [](CWideString& s) { s.Format(u"%s", "narrow"); }},
        {"%S with wide text", [](CWideString& s) { s.Format(u"%S", u"wide"); }},
        {"%d with text", [](CWideString& s) { s.Format(u"%d", u"text"); }},
        {"%d with a double", [](CWideString& s) { s.Format(u"%d", 1.5); }},
        {"%d with a 64-bit value", [](CWideString& s) { s.Format(u"%d", int64_t{1}); }},
        {"%u with size_t", [](CWideString& s) { s.Format(u"%u", size_t{1}); }},
        {"%f with an int", [](CWideString& s) { s.Format(u"%f", 1); }},
        {"%s with an int", [](CWideString& s) { s.Format(u"%s", 1); }},
        {"%c with text", [](CWideString& s) { s.Format(u"%c", u"c"); }},
        {"%p with an int", [](CWideString& s) { s.Format(u"%p", 1); }},
        {"missing argument", [](CWideString& s) { s.Format(u"%i and %i", 1); }},
        {"missing '*' width", [](CWideString& s) { s.Format(u"%*d"); }},
        {"'*' with text", [](CWideString& s) { s.Format(u"%*d", u"x", 1); }},
        {"%n", [](CWideString& s) { int n = 0; s.Format(u"ab%n", &n); }},
        {"unknown conversion", [](CWideString& s) { s.Format(u"%k", 1); }},
        {"%z", [](CWideString& s) { s.Format(u"%zd", 1); }},
        {"dangling percent", [](CWideString& s) { s.Format(u"50%"); }},
        {"huge width", [](CWideString& s) { s.Format(u"%99999999d", 1); }},
        {"huge '*' width", [](CWideString& s) { s.Format(u"%*d", 2000000000, 1); }},
    };
    for (const auto& c : cases)
    {
        CWideString s(u"before");
        EXPECT_THROW(c.call(s), std::invalid_argument) << c.name;
        EXPECT_EQ(s, u"before") << c.name;
    }
}

TEST(Format, MessageNamesTheArgument)
{
    CWideString s;
    try
    {
        s.Format(u"%i %s", 1, "narrow");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("argument 2"), std::string::npos) << what;
        EXPECT_NE(what.find("narrow text"), std::string::npos) << what;
    }
}

TEST(Format, NarrowConversionsFollowTheAnsiCodePage)
{
    const int saved = QzOSAL::GetAnsiCodePage();
    QzOSAL::SetAnsiCodePage(1252);
    const CWideString s = F(u"%S %C", "\x80\xe9", '\xfc');
    QzOSAL::SetAnsiCodePage(saved);
    EXPECT_EQ(s, u"\u20ac\u00e9 \u00fc");
}

TEST(Format, AppendFormatAddsToTheText)
{
    CWideString s(u"n=");
    s.AppendFormat(u"%i;", 1);
    s.AppendFormat(u"%s", u"x");
    EXPECT_EQ(s, u"n=1;x");
}

TEST(Format, FormatMayUseItsOwnTextAsArgument)
{
    CWideString s(u"abc");
    s.Format(u"<%s|%s>", s, s.GetString() + 1);
    EXPECT_EQ(s, u"<abc|bc>");
}

TEST(FormatMessage, NumberedInsertsAndEscapes)
{
    const struct
    {
        const char* name;
        CWideString result;
        const char16_t* expected;
    } cases[] = {
        {"order by number", [] { CWideString s; s.FormatMessage(u"%2 before %1", u"one", u"two"); return s; }(),
         u"two before one"},
        {"printf conversion", [] { CWideString s; s.FormatMessage(u"%1!04i!|%2!S!", 7, "n"); return s; }(), u"0007|n"},
        {"repeated insert", [] { CWideString s; s.FormatMessage(u"%1%1", u"ab"); return s; }(), u"abab"},
        {"escapes", [] { CWideString s; s.FormatMessage(u"a%nb%tc%bd%%e%.%!"); return s; }(), u"a\r\nb\tc d%e.!"},
        {"%0 ends", [] { CWideString s; s.FormatMessage(u"kept%0dropped"); return s; }(), u"kept"},
        {"two-digit insert", [] {
             CWideString s;
             s.FormatMessage(u"%10-%1!i!", 1, 2, 3, 4, 5, 6, 7, 8, 9, u"ten");
             return s;
         }(), u"ten-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;

    CWideString s(u"before");
    EXPECT_THROW(s.FormatMessage(u"%3", 1, 2), std::invalid_argument);
    EXPECT_THROW(s.FormatMessage(u"%1!d", 1), std::invalid_argument);
    EXPECT_THROW(s.FormatMessage(u"%1", 1), std::invalid_argument); // an int is not text
    EXPECT_EQ(s, u"before");
}

TEST(FormatMessage, SystemMessagesComeFromTheRegisteredSource)
{
    CWideString s(u"unchanged");
    QzOSAL::SetSystemMessageSource(nullptr);
    EXPECT_FALSE(s.FormatSystemMessage(2));
    QzOSAL::SetSystemMessageSource([](uint32_t code, std::u16string& text) {
        if (code != 2)
            return false;
        text = u"The file %1 was not found.";
        return true;
    });
    EXPECT_FALSE(s.FormatSystemMessage(3));
    EXPECT_EQ(s, u"unchanged");
    EXPECT_TRUE(s.FormatSystemMessage(2));
    EXPECT_EQ(s, u"The file %1 was not found."); // inserts stay
    QzOSAL::SetSystemMessageSource(nullptr);
}
