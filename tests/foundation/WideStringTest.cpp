#include "foundation/CodePage.h"
#include "foundation/StringTable.h"
#include "foundation/WideString.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace
{
const char16_t* const kTen = u"0123456789";

// Restores the allocation-failure hook even when an expectation fails.
struct FailAllocationsAfter
{
    explicit FailAllocationsAfter(int n) { CWideString::FailAllocationAfterForTest(n); }
    ~FailAllocationsAfter() { CWideString::FailAllocationAfterForTest(-1); }
};
} // namespace

TEST(WideStringSharing, EmptyStringsShareTheStaticInstance)
{
    const CWideString a;
    const CWideString b(static_cast<const char16_t*>(nullptr));
    const CWideString c(u"");
    EXPECT_EQ(a.GetString(), b.GetString());
    EXPECT_EQ(a.GetString(), c.GetString());
    EXPECT_EQ(a.GetRefCountForTest(), -1);
    EXPECT_EQ(a.GetAllocLength(), 0);
    EXPECT_EQ(a.GetString()[0], u'\0');
    { CWideString d(a); }
    EXPECT_EQ(a.GetRefCountForTest(), -1);
}

TEST(WideStringSharing, CopyOnWriteLeavesTheOriginalAlone)
{
    // Each change runs on a copy of a shared 10-character string; the original
    // must keep its text and the copy must get a buffer of its own.
    struct Case
    {
        const char* name;
        void (*change)(CWideString&);
        const char16_t* expected;
    };
    const Case cases[] = {
        {"MakeUpper", [](CWideString& s) { s.MakeUpper(); }, u"ABCDEFGHIJ"},
        {"MakeLower", [](CWideString& s) { s = s.Left(3); s.MakeLower(); }, u"abc"},
        {"MakeReverse", [](CWideString& s) { s.MakeReverse(); }, u"jihgfedcba"},
        {"SetAt", [](CWideString& s) { s.SetAt(0, u'X'); }, u"Xbcdefghij"},
        {"Replace char", [](CWideString& s) { s.Replace(u'a', u'z'); }, u"zbcdefghij"},
        {"Replace text", [](CWideString& s) { s.Replace(u"cd", u"-"); }, u"ab-efghij"},
        {"Remove", [](CWideString& s) { s.Remove(u'j'); }, u"abcdefghi"},
        {"Insert", [](CWideString& s) { s.Insert(1, u"++"); }, u"a++bcdefghij"},
        {"Delete", [](CWideString& s) { s.Delete(0, 2); }, u"cdefghij"},
        {"append", [](CWideString& s) { s += u"!"; }, u"abcdefghij!"},
        {"TrimRight", [](CWideString& s) { s.TrimRight(u"ij"); }, u"abcdefgh"},
        {"TrimLeft", [](CWideString& s) { s.TrimLeft(u'a'); }, u"bcdefghij"},
        {"GetBuffer", [](CWideString& s) { s.GetBuffer(0)[1] = u'B'; s.ReleaseBuffer(); }, u"aBcdefghij"},
        {"assign", [](CWideString& s) { s = u"other"; }, u"other"},
        {"Format", [](CWideString& s) { s.Format(u"%i", 7); }, u"7"},
        {"Empty", [](CWideString& s) { s.Empty(); }, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CWideString original(u"abcdefghij");
        CWideString copy(original);
        EXPECT_EQ(copy.GetString(), original.GetString());
        EXPECT_EQ(original.GetRefCountForTest(), 2);
        c.change(copy);
        EXPECT_EQ(copy, c.expected);
        EXPECT_EQ(original, u"abcdefghij");
        EXPECT_NE(copy.GetString(), original.GetString());
        EXPECT_EQ(original.GetRefCountForTest(), 1);
    }
}

TEST(WideStringSharing, AssignmentSharesAndWholeSubstringsShare)
{
    const CWideString s(kTen);
    CWideString t;
    t = s;
    EXPECT_EQ(t.GetString(), s.GetString());
    EXPECT_EQ(s.Right(15).GetString(), s.GetString());
    EXPECT_EQ(s.Left(10).GetString(), s.GetString());
    EXPECT_EQ(s.Mid(0, 10).GetString(), s.GetString());
    EXPECT_EQ(s.Mid(0).GetString(), s.GetString());
    EXPECT_EQ(s.GetRefCountForTest(), 2);
}

TEST(WideStringSharing, LockedBufferIsNeverShared)
{
    CWideString locked(u"locked");
    char16_t* p = locked.LockBuffer();
    EXPECT_EQ(locked.GetRefCountForTest(), -1);

    const CWideString copy(locked);
    EXPECT_NE(copy.GetString(), locked.GetString());
    CWideString assigned;
    assigned = locked;
    EXPECT_NE(assigned.GetString(), locked.GetString());

    const CWideString other(u"xy");
    locked = other; // copied into the locked buffer
    EXPECT_EQ(locked.GetString(), p);
    EXPECT_EQ(locked, u"xy");
    EXPECT_EQ(other.GetRefCountForTest(), 1);
    EXPECT_EQ(copy, u"locked");

    locked.Empty(); // a locked buffer stays, set to ""
    EXPECT_EQ(locked.GetString(), p);
    locked.UnlockBuffer();
    EXPECT_EQ(locked.GetRefCountForTest(), 1);
}

TEST(WideStringSharing, CopiesOnManyThreadsKeepCountsRight)
{
    const CWideString shared(u"shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i)
            {
                CWideString copy(shared);
                CWideString other;
                other = copy;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared.GetRefCountForTest(), 1);
    EXPECT_EQ(shared, u"shared between threads");
}

TEST(WideStringPools, BufferClassesFollowTheLength)
{
    // Under TELU_NO_POOLS the buffers come from the heap, with the same classes.
    const struct
    {
        int length;
        int allocLength;
    } cases[] = {
        {1, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 513}, {5000, 5000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        const CWideString s(u'x', c.length);
        EXPECT_EQ(s.GetLength(), c.length);
        EXPECT_EQ(s.GetAllocLength(), c.allocLength);
        EXPECT_EQ(s.GetString()[c.length], u'\0');
    }
}

TEST(WideStringPools, GrowingAppendsTakeTheNextClassOnly)
{
    CWideString s(u'a', 60);
    const char16_t* before = s.GetString();
    s += u"bcd"; // 63 fits in place
    EXPECT_EQ(s.GetString(), before);
    s += u"efgh"; // 67: the 128 class, no growth factor
    EXPECT_EQ(s.GetAllocLength(), 128);
    s += CWideString(u'z', 500); // 567: exactly
    EXPECT_EQ(s.GetAllocLength(), 567);
    EXPECT_EQ(s.GetLength(), 567);
    s.Delete(10, 1000);
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 64);
    EXPECT_EQ(s, CWideString(u'a', 10));
}

// Past the largest pool class appends must not copy the text every time:
// 2,000 appends of 7 characters may move it only a few times.
TEST(WideStringPools, AppendsPastThePoolsGrowGeometrically)
{
    CWideString s;
    int moves = 0;
    const char16_t* buffer = s.GetString();
    for (int i = 0; i < 2000; ++i)
    {
        s += u"\\folder";
        if (s.GetString() != buffer)
            ++moves;
        buffer = s.GetString();
    }
    EXPECT_EQ(s.GetLength(), 14000);
    EXPECT_EQ(s.Mid(13993), u"\\folder");
    EXPECT_LE(moves, 12); // 64, 128, 256, 512 and a handful of doublings
    EXPECT_LT(s.GetAllocLength(), 2 * 14000);
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 14000);
}

// A long text of multi-byte characters keeps no buffer of its byte count.
TEST(WideStringPools, FromUtf8GivesBackWhatALongTextDoesNotUse)
{
    std::string utf8;
    for (int i = 0; i < 1000; ++i)
        utf8 += "\xe2\x82\xac"; // U+20AC
    const CWideString s = CWideString::FromUtf8(utf8);
    EXPECT_EQ(s, CWideString(u'\u20ac', 1000));
    EXPECT_EQ(s.GetAllocLength(), 1000);
}

TEST(WideStringSubstrings, MidLeftRightClamp)
{
    const CWideString s(kTen);
    const struct
    {
        const char* call;
        CWideString result;
        const char16_t* expected;
    } cases[] = {
        {"Left(-1)", s.Left(-1), u""},
        {"Left(0)", s.Left(0), u""},
        {"Left(3)", s.Left(3), u"012"},
        {"Left(10)", s.Left(10), kTen},
        {"Right(-5)", s.Right(-5), u""},
        {"Right(2)", s.Right(2), u"89"},
        {"Right(15)", s.Right(15), kTen},
        {"Mid(20,3)", s.Mid(20, 3), u""},
        {"Mid(10,3)", s.Mid(10, 3), u""},
        {"Mid(8,5)", s.Mid(8, 5), u"89"},
        {"Mid(-2,3)", s.Mid(-2, 3), u"012"},
        {"Mid(2,-1)", s.Mid(2, -1), u""},
        {"Mid(3,4)", s.Mid(3, 4), u"3456"},
        {"Mid(7)", s.Mid(7), u"789"},
        {"Mid(11)", s.Mid(11), u""},
        {"Mid(INT_MAX,INT_MAX)", s.Mid(INT_MAX, INT_MAX), u""},
        {"Mid(5,INT_MAX)", s.Mid(5, INT_MAX), u"56789"},
        {"SpanIncluding", s.SpanIncluding(u"210"), u"012"},
        {"SpanExcluding", s.SpanExcluding(u"54"), u"0123"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.call;
}

TEST(WideStringSearch, FindAndFriends)
{
    const CWideString s(u"abcab");
    const struct
    {
        const char* call;
        int result;
        int expected;
    } cases[] = {
        {"Find('b')", s.Find(u'b'), 1},
        {"Find('b',2)", s.Find(u'b', 2), 4},
        {"Find('a',5)", s.Find(u'a', 5), -1},
        {"Find('z')", s.Find(u'z'), -1},
        {"Find(\"\",3)", s.Find(u"", 3), 3},
        {"Find(\"\",5)", s.Find(u"", 5), 5},
        {"Find(\"\",6)", s.Find(u"", 6), -1},
        {"Find(\"ab\",1)", s.Find(u"ab", 1), 3},
        {"Find(\"abcabc\")", s.Find(u"abcabc"), -1},
        {"Find(\"ca\")", s.Find(u"ca"), 2},
        {"ReverseFind('a')", s.ReverseFind(u'a'), 3},
        {"ReverseFind('z')", s.ReverseFind(u'z'), -1},
        {"FindOneOf(\"xc\")", s.FindOneOf(u"xc"), 2},
        {"FindOneOf(\"\")", s.FindOneOf(u""), -1},
        {"ReverseFindOneOf(\"ab\")", s.ReverseFindOneOf(u"ab"), 4},
        {"ReverseFindOneOf(\"xyz\")", s.ReverseFindOneOf(u"xyz"), -1},
        {"StartsWith(\"ab\")", s.StartsWith(u"ab"), 1},
        {"StartsWith(\"\")", s.StartsWith(u""), 0},
        {"StartsWith(\"abcabx\")", s.StartsWith(u"abcabx"), 0},
        {"EndsWith(\"ab\")", s.EndsWith(u"ab"), 1},
        {"EndsWith(\"ca\")", s.EndsWith(u"ca"), 0},
        {"EndsWith(\"\")", s.EndsWith(u""), 0},
        {"EndsWith(whole)", s.EndsWith(u"abcab"), 1},
        {"ab StartsWith abc", CWideString(u"ab").StartsWith(u"abc"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.call;
}

TEST(WideStringEdit, ReplaceText)
{
    const struct
    {
        const char16_t* text;
        const char16_t* from;
        const char16_t* to;
        int count;
        const char16_t* expected;
    } cases[] = {
        {u"abab", u"ab", u"x", 2, u"xx"},
        {u"aaa", u"aa", u"b", 1, u"ba"},
        {u"abc", u"", u"x", 0, u"abc"},
        {u"abc", nullptr, u"x", 0, u"abc"},
        {u"abc", u"b", nullptr, 1, u"ac"},
        {u"abc", u"z", u"y", 0, u"abc"},
        {u"a.b.c", u".", u"\\\\", 2, u"a\\\\b\\\\c"},
        {u"'it''s'", u"'", u"''", 4, u"''it''''s''"},
        {u"", u"a", u"b", 0, u""},
        {u"xxxx", u"xx", u"xx", 2, u"xxxx"},
    };
    for (const auto& c : cases)
    {
        CWideString s(c.text);
        EXPECT_EQ(s.Replace(c.from, c.to), c.count) << telu::test::Utf8(c.text);
        EXPECT_EQ(s, c.expected) << telu::test::Utf8(c.text);
    }
}

TEST(WideStringEdit, ReplaceGrowsPastThePoolAndAcceptsItsOwnText)
{
    CWideString s(u'a', 300);
    EXPECT_EQ(s.Replace(u"a", u"bb"), 300);
    EXPECT_EQ(s, CWideString(u'b', 600));
    EXPECT_EQ(s.GetAllocLength(), 600);

    CWideString self(u"abcabc");
    EXPECT_EQ(self.Replace(self.GetString() + 3, u"Z"), 2); // "abc", read from the buffer being changed
    EXPECT_EQ(self, u"ZZ");
    CWideString grow(u"xy");
    EXPECT_EQ(grow.Replace(u"y", grow), 1);
    EXPECT_EQ(grow, u"xxy");
}

TEST(WideStringEdit, InsertDeleteRemove)
{
    CWideString s(u"abc");
    EXPECT_EQ(s.Insert(-5, u"<"), 4);
    EXPECT_EQ(s.Insert(100, u'>'), 5);
    EXPECT_EQ(s.Insert(2, u""), 5);
    EXPECT_EQ(s, u"<abc>");
    EXPECT_EQ(s.Insert(1, s.GetString() + 3), 7); // its own text
    EXPECT_EQ(s, u"<c>abc>");
    EXPECT_EQ(s.Remove(u'>'), 2);
    EXPECT_EQ(s, u"<cabc");

    const struct
    {
        int index;
        int count;
        const char16_t* expected;
    } deletes[] = {
        {0, 1, u"123456789"},
        {8, 5, u"01234567"}, // a count past the end removes the rest only
        {5, INT_MAX, u"01234"},
        {-3, 2, u"23456789"},
        {10, 1, kTen},
        {3, 0, kTen},
        {3, -2, kTen},
    };
    for (const auto& d : deletes)
    {
        CWideString t(kTen);
        EXPECT_EQ(t.Delete(d.index, d.count), 10);
        EXPECT_EQ(t, d.expected) << d.index << "," << d.count;
        EXPECT_EQ(t.GetLength(), static_cast<int>(std::char_traits<char16_t>::length(d.expected)));
    }
}

TEST(WideStringEdit, Trimming)
{
    const struct
    {
        const char* name;
        void (*trim)(CWideString&);
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {"Trim", [](CWideString& s) { s.Trim(); }, u" \t\r\n a b \u3000\n", u"a b"},
        {"TrimRight", [](CWideString& s) { s.TrimRight(); }, u"  a  ", u"  a"},
        {"TrimLeft", [](CWideString& s) { s.TrimLeft(); }, u"  a  ", u"a  "},
        {"Trim all blank", [](CWideString& s) { s.Trim(); }, u"   ", u""},
        {"TrimRight(char)", [](CWideString& s) { s.TrimRight(u'\\'); }, u"C:\\dir\\\\", u"C:\\dir"},
        {"TrimLeft(char)", [](CWideString& s) { s.TrimLeft(u'\\'); }, u"\\\\srv", u"srv"},
        {"Trim(char)", [](CWideString& s) { s.Trim(u'x'); }, u"xxaxx", u"a"},
        {"TrimRight(set)", [](CWideString& s) { s.TrimRight(u"\\/"); }, u"a/\\/", u"a"},
        {"TrimLeft(set)", [](CWideString& s) { s.TrimLeft(u"\\/"); }, u"/\\a/", u"a/"},
        {"Trim(empty set)", [](CWideString& s) { s.Trim(u""); }, u" a ", u" a "},
        {"Trim(set) inner kept", [](CWideString& s) { s.Trim(u"."); }, u"..a.b..", u"a.b"},
    };
    for (const auto& c : cases)
    {
        CWideString s(c.text);
        c.trim(s);
        EXPECT_EQ(s, c.expected) << c.name;
    }
}

TEST(WideStringSplit, FieldsBetweenSeparators)
{
    const struct
    {
        const char16_t* text;
        const char16_t* separator;
        std::vector<std::u16string> fields;
    } cases[] = {
        {u"a,b,,c,", u",", {u"a", u"b", u"", u"c"}},
        {u",a,,b,", u",", {u"a", u"", u"b"}},
        {u",x", u",", {u"x"}},
        {u"", u",", {}},
        {u",", u",", {}},
        {u"abc", u",", {u"abc"}},
        {u"1.2.3.4.5", u".", {u"1", u"2", u"3", u"4", u"5"}},
        {u"a::b::", u"::", {u"a", u"b"}},
    };
    for (const auto& c : cases)
    {
        std::vector<CWideString> fields{CWideString(u"stale")};
        EXPECT_TRUE(CWideString(c.text).Split(c.separator, fields));
        std::vector<std::u16string> got;
        for (const CWideString& f : fields)
            got.push_back(f.ToU16String());
        EXPECT_EQ(got, c.fields) << telu::test::Utf8(c.text);
    }
}

TEST(WideStringSplit, ExtractSubString)
{
    const struct
    {
        const char16_t* text;
        int index;
        bool ok;
        const char16_t* expected;
    } cases[] = {
        {u"a|b|c", 0, true, u"a"}, {u"a|b|c", 2, true, u"c"}, {u"a|b|c", 3, false, u""},
        {u"a||c", 1, true, u""},   {u"", 0, true, u""},       {u"a|", 1, true, u""},
    };
    for (const auto& c : cases)
    {
        CWideString out(u"stale");
        EXPECT_EQ(ExtractSubString(out, c.text, c.index, u'|'), c.ok);
        EXPECT_EQ(out, c.expected);
    }
    CWideString untouched(u"keep");
    EXPECT_FALSE(ExtractSubString(untouched, nullptr, 0, u'|'));
    EXPECT_EQ(untouched, u"keep");
}

TEST(WideStringCase, MappingIgnoresTheProcessLocale)
{
    // Test programs run with LC_CTYPE C.UTF-8; the mapping must not need it.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    CWideString upper(u"\u00e4bc \u00df \u00e9t\u00e9 \u0434\u043e\u043c \U00010428 i");
    upper.MakeUpper();
    CWideString lower(u"\u00c4BC \u0394 \U00010400 \u0130");
    lower.MakeLower();
    const int noCase = CWideString(u"\u00c4bc").CompareNoCase(u"\u00e4BC");
    std::setlocale(LC_CTYPE, saved.c_str());

    EXPECT_EQ(upper, u"\u00c4BC \u00df \u00c9T\u00c9 \u0414\u041e\u041c \U00010400 I");
    EXPECT_EQ(lower, u"\u00e4bc \u03b4 \U00010428 i");
    EXPECT_EQ(noCase, 0);
}

TEST(WideStringCompare, OrderAndCaseInsensitiveEquality)
{
    const struct
    {
        const char16_t* a;
        const char16_t* b;
        int compare;
        int noCase; // sign only
    } cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"abd", -1, -1},
        {u"abd", u"abc", 1, 1},
        {u"ab", u"abc", -1, -1},
        {u"", u"", 0, 0},
        {u"ABC", u"abc", -1, 0},
        {u"Music\\\u00c4rzte", u"MUSIC\\\u00e4RZTE", 1, 0},
        {u"a", u"B", 1, -1}, // folded: 'a' < 'b'
        {u"\U00010400", u"\U00010428", -1, 0},
        {u"\uffff", u"\U00010000", 1, 1}, // by code unit, not code point
    };
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const auto& c : cases)
    {
        const CWideString a(c.a);
        SCOPED_TRACE(telu::test::Utf8(c.a) + " vs " + telu::test::Utf8(c.b));
        EXPECT_EQ(a.Compare(c.b), c.compare);
        EXPECT_EQ(sign(a.CompareNoCase(c.b)), c.noCase);
        EXPECT_EQ(a == c.b, c.compare == 0);
        EXPECT_EQ(a < CWideString(c.b), c.compare < 0);
        EXPECT_EQ(c.b > a, c.compare < 0);
    }
    EXPECT_EQ(CWideString(u"abc").Compare(nullptr), 1);
    EXPECT_EQ(CWideString().Compare(nullptr), 0);
}

TEST(WideStringConcat, OperatorsAndSelfAppend)
{
    const CWideString a(u"ab");
    EXPECT_EQ(a + CWideString(u"cd"), u"abcd");
    EXPECT_EQ(a + u"x", u"abx");
    EXPECT_EQ(u"x" + a, u"xab");
    EXPECT_EQ(a + u'!', u"ab!");
    EXPECT_EQ(u'!' + a, u"!ab");
    const CWideString empty = CWideString() + CWideString();
    EXPECT_EQ(empty.GetRefCountForTest(), -1);

    CWideString s(u"xyz");
    s += s;
    EXPECT_EQ(s, u"xyzxyz");
    s += s.GetString() + 4; // a pointer into the own buffer, appended in place
    EXPECT_EQ(s, u"xyzxyzyz");
    CWideString big(u'q', 64);
    big += big.GetString() + 60; // forces a new buffer while reading the old one
    EXPECT_EQ(big, CWideString(u'q', 68));

    CWideString target;
    target += a; // appending to an empty string shares
    EXPECT_EQ(target.GetString(), a.GetString());
    target += u"";
    EXPECT_EQ(target.GetString(), a.GetString());
}

TEST(WideStringAssign, SelfAndOverlappingAssignment)
{
    CWideString s(u"hello world");
    s = s;
    EXPECT_EQ(s, u"hello world");
    s = s.GetString() + 6;
    EXPECT_EQ(s, u"world");
    s = std::u16string_view(s.GetString() + 1, 3);
    EXPECT_EQ(s, u"orl");
    CWideString moved(std::move(s));
    EXPECT_EQ(moved, u"orl");
    EXPECT_TRUE(s.IsEmpty()); // NOLINT(bugprone-use-after-move)
}

TEST(WideStringBuffer, GetBufferAndReleaseBuffer)
{
    CWideString s(u"abc");
    char16_t* p = s.GetBuffer(200);
    EXPECT_EQ(s.GetAllocLength(), 256);
    EXPECT_EQ(s.GetLength(), 3); // the length stays until released
    std::char_traits<char16_t>::copy(p, u"written\0tail", 12);
    s.ReleaseBuffer();
    EXPECT_EQ(s, u"written");
    s.GetBuffer(0);
    s.ReleaseBuffer(3);
    EXPECT_EQ(s, u"wri");
    char16_t* q = s.GetBufferSetLength(5);
    q[3] = u'-';
    q[4] = u'-';
    EXPECT_EQ(s, u"wri--");
    EXPECT_EQ(s.GetTextLength(), 5);

    // A caller that fills the whole buffer without a NUL gets the full buffer.
    CWideString full;
    char16_t* f = full.GetBuffer(64);
    std::char_traits<char16_t>::assign(f, 65, u'f');
    full.ReleaseBuffer();
    EXPECT_EQ(full.GetLength(), 64);
    EXPECT_EQ(full, CWideString(u'f', 64));
    EXPECT_EQ(CWideString().GetCharAt(0), u'\0');
}

TEST(WideStringFailure, FailedAllocationLeavesTheStringAsItWas)
{
    // Each operation needs exactly one new buffer; that allocation fails.
    struct Case
    {
        const char* name;
        void (*change)(CWideString&);
    };
    const Case cases[] = {
        {"MakeUpper on a shared buffer", [](CWideString& s) { s.MakeUpper(); }},
        {"assign a longer text", [](CWideString& s) { s = u"a text far longer than sixty-four characters, so it needs a new buffer"; }},
        {"append past the class", [](CWideString& s) { s += std::u16string(100, u'x'); }},
        {"GetBuffer", [](CWideString& s) { s.GetBuffer(1000); }},
        {"Replace", [](CWideString& s) { s.Replace(u"b", u"B"); }},
        {"Delete on a shared buffer", [](CWideString& s) { s.Delete(0, 2); }},
        {"Format", [](CWideString& s) { s.Format(u"%s", std::u16string(300, u'y')); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CWideString original(u"abc");
        CWideString s(original); // shared, so even in-place changes must copy
        {
            FailAllocationsAfter guard(0);
            EXPECT_THROW(c.change(s), std::bad_alloc);
        }
        EXPECT_EQ(s, u"abc");
        EXPECT_EQ(original, u"abc");
    }
    CWideString huge(u"x");
    EXPECT_THROW(huge.GetBuffer(INT_MAX), std::bad_alloc);
    EXPECT_EQ(huge, u"x");
}

TEST(WideStringNarrow, ConvertsFromTheAnsiCodePage)
{
    const int saved = QzOSAL::GetAnsiCodePage();
    EXPECT_EQ(saved, QzOSAL::CodePageUtf8);
    EXPECT_EQ(CWideString("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(CWideString("\xe9"), u"\ufffd"); // not UTF-8: replaced
    EXPECT_TRUE(CWideString(static_cast<const char*>(nullptr)).IsEmpty());
    EXPECT_EQ(CWideString("abcdef", 3), u"abc");

    QzOSAL::SetAnsiCodePage(1252);
    EXPECT_EQ(CWideString("\xe9"), u"\u00e9");
    EXPECT_EQ(CWideString("\x80"), u"\u20ac");
    CWideString assigned;
    assigned = "\x9c";
    EXPECT_EQ(assigned, u"\u0153");
    QzOSAL::SetAnsiCodePage(saved);
}

TEST(WideStringResources, LoadStringFromTheTable)
{
    const std::u16string long300(300, u'r');
    QzOSAL::RegisterStringResource(40001, long300);
    QzOSAL::RegisterStringResource(40002, u"Files: %i");
    QzOSAL::RegisterStringResource(40003, u"");

    CWideString s(u"stale");
    EXPECT_TRUE(s.LoadString(40001));
    EXPECT_EQ(s.ToU16String(), long300);
    EXPECT_FALSE(s.LoadString(40003));
    EXPECT_TRUE(s.IsEmpty());
    s = u"stale";
    EXPECT_FALSE(s.LoadString(49999));
    EXPECT_TRUE(s.IsEmpty());

    // A pointer value below 0x10000 is an id, as the resource macros pass it.
    const auto* asId = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(40001));
    EXPECT_EQ(CWideString(asId).GetLength(), 300);
    EXPECT_TRUE(CWideString(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(49999))).IsEmpty());

    CWideString f;
    f.Format(40002u, 7);
    EXPECT_EQ(f, u"Files: 7");
}

TEST(WideStringNumbers, ParseLikeTheCRuntime)
{
    const struct
    {
        const char16_t* text;
        int base;
        uint32_t ulong;
        int32_t slong;
    } cases[] = {
        {u"42", 10, 42, 42},
        {u"  17abc", 10, 17, 17},
        {u"-1", 10, 4294967295u, -1},
        {u"+8", 10, 8, 8},
        {u"ff", 16, 255, 255},
        {u"0x1F", 16, 31, 31},
        {u"0x1F", 0, 31, 31},
        {u"017", 0, 15, 15},
        {u"x", 10, 0, 0},
        {u"", 10, 0, 0},
        {u"99999999999", 10, 4294967295u, 2147483647},
        {u"-99999999999", 10, 4294967295u, INT32_MIN},
        {u"\u0661", 10, 0, 0}, // only ASCII digits
    };
    for (const auto& c : cases)
    {
        const CWideString s(c.text);
        EXPECT_EQ(s.ToULong(c.base), c.ulong) << telu::test::Utf8(c.text);
        EXPECT_EQ(s.ToLong(c.base), c.slong) << telu::test::Utf8(c.text);
    }
    EXPECT_EQ(CWideString(u"-9223372036854775808").ToInt64(), INT64_MIN);
    EXPECT_EQ(CWideString(u"12345678901234").ToInt64(), 12345678901234);
    EXPECT_EQ(CWideString(u" 2.5e3x").ToDouble(), 2500.0);
    EXPECT_EQ(CWideString(u"-0.25").ToDouble(), -0.25);
    EXPECT_EQ(CWideString(u"+1.5").ToFloat(), 1.5f);
    EXPECT_EQ(CWideString(u"1,5").ToDouble(), 1.0); // never a decimal comma
    EXPECT_EQ(CWideString(u"abc").ToDouble(), 0.0);

    CWideString n;
    n.FromInt(-12);
    EXPECT_EQ(n, u"-12");
    n.FromUInt(4000000000u);
    EXPECT_EQ(n, u"4000000000");
    n.FromInt64(-9000000000LL);
    EXPECT_EQ(n, u"-9000000000");
    n.FromDouble(0.5);
    EXPECT_EQ(n, u"0.500000");
    n.FromFloat(1.25f);
    EXPECT_EQ(n, u"1.250000");
}

TEST(WideStringHash, EqualTextsHashEqual)
{
    std::unordered_set<CWideString> set;
    set.insert(CWideString(u"one"));
    set.insert(CWideString(u"one").Left(3));
    set.insert(CWideString(u"two"));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.count(CWideString(u"two")));
}
