// Parameter blocks byte for byte, the bounded reading of information replies,
// and text at the client boundary.
#include <cstring>

#include "fbl/Buffers.h"
#include "fbl/Errors.h"
#include "fbl/Text.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

using fbl_internals::DPB;
using fbl_internals::RB;
using fbl_internals::SPB;
using fbl_internals::TPB;

template <class Block>
B Of(const Block& block)
{
    return Bytes(block.Data(), block.Length());
}

TEST_F(FakeTest, DatabaseBlockItems)
{
    struct Case { const char* name; std::function<void(DPB&)> add; B bytes; } cases[] = {
        {"nothing", [](DPB&) {}, {}},
        {"user", [](DPB& d) { d.AddText(isc_dpb_user_name, "SYSDBA"); }, {1, 28, 6, 'S', 'Y', 'S', 'D', 'B', 'A'}},
        {"empty text", [](DPB& d) { d.AddText(isc_dpb_password, ""); }, {1, 29, 0}},
        {"16-bit", [](DPB& d) { d.Add16(isc_dpb_num_buffers, 0x1234); }, {1, 5, 2, 0x34, 0x12}},
        {"flag", [](DPB& d) { d.AddFlag(isc_dpb_force_write, true); d.AddFlag(isc_dpb_force_write, false); },
         {1, 24, 1, 1, 24, 1, 0}},
        {"byte", [](DPB& d) { d.AddByte(isc_dpb_sql_dialect, 3); }, {1, 63, 1, 3}},
    };
    for (const auto& c : cases)
    {
        DPB dpb(&Impl());
        c.add(dpb);
        EXPECT_EQ(Of(dpb), c.bytes) << c.name;
    }
}

TEST_F(FakeTest, DatabaseBlockGrowsInSteps)
{
    DPB small(&Impl());
    small.AddText(isc_dpb_user_name, "SYSDBA");
    EXPECT_EQ(small.Capacity(), 128);
    DPB large(&Impl());
    large.AddText(isc_dpb_user_name, std::string(126, 'a'));  // 128 bytes with tag and length
    EXPECT_EQ(large.Capacity(), 256);
    EXPECT_EQ(large.Length(), 129);
    for (int i = 0; i < 10; ++i)
        large.AddText(isc_dpb_password, std::string(200, 'b'));
    EXPECT_EQ(large.Length(), 129 + 10 * 202);
    EXPECT_EQ(static_cast<uint8_t>(large.Data()[129 + 9 * 202 + 2]), 'b');
    large.Reset();
    EXPECT_EQ(large.Length(), 0);
    EXPECT_TRUE(large.Empty());
}

TEST_F(FakeTest, OneByteLengthsRefuseLongerTexts)
{
    DPB dpb(&Impl());
    dpb.AddText(isc_dpb_user_name, std::string(255, 'u'));
    int length = dpb.Length();
    EXPECT_NE(MessageOf([&] { dpb.AddText(isc_dpb_password, std::string(256, 'p')); }), NothingRaised);
    EXPECT_EQ(dpb.Length(), length);  // nothing half-written

    SPB spb(&Impl());
    EXPECT_NE(MessageOf([&] { spb.AddText(isc_spb_dbname, 1, CWideString(std::u16string(200, u'é'))); }),
              NothingRaised);
    EXPECT_EQ(spb.Length(), 0);

    TPB tpb;
    EXPECT_NE(MessageOf([&] { tpb.AddCounted(std::string(300, 't')); }), NothingRaised);
}

TEST_F(FakeTest, ServiceBlockItems)
{
    struct Case { const char* name; std::function<void(SPB&)> add; B bytes; } cases[] = {
        {"version bytes", [](SPB& s) { s.AddByte(isc_spb_version); s.AddByte(isc_spb_current_version); }, {2, 2}},
        {"two bytes", [](SPB& s) { s.AddTwo(isc_spb_rpr_validate_db, 0x81); }, {1, 0x81}},
        {"integer", [](SPB& s) { s.AddInt(isc_spb_options, 0x01020304); }, {108, 4, 3, 2, 1}},
        {"width 1", [](SPB& s) { s.AddText(isc_spb_user_name, 1, CWideString(u"Ab")); }, {28, 2, 'A', 'b'}},
        {"width 2", [](SPB& s) { s.AddText(isc_spb_dbname, 2, CWideString(u"é")); }, {106, 2, 0, 0xC3, 0xA9}},
    };
    for (const auto& c : cases)
    {
        SPB spb(&Impl());
        c.add(spb);
        EXPECT_EQ(Of(spb), c.bytes) << c.name;
    }
    SPB spb(&Impl());
    spb.AddText(isc_spb_dbname, 2, CWideString(std::u16string(300, u'x')));
    EXPECT_EQ(Of(spb).size(), 303u);
    EXPECT_EQ(Of(spb)[1], 0x2C);
    EXPECT_EQ(Of(spb)[2], 0x01);
    for (int width : {0, 3})
        EXPECT_EQ(MessageOf([&] { spb.AddText(isc_spb_dbname, width, CWideString(u"x")); }),
                  "*** FBL::Exception ***\nContext: IISPB::IISPB\nMessage: Invalid length parameter\n\n");
}

TEST(TransactionBlock, VersionByteComesWithTheFirstByte)
{
    TPB tpb;
    EXPECT_EQ(tpb.Length(), 0);
    tpb.AddByte(isc_tpb_write);
    tpb.AddCounted("T");
    EXPECT_EQ(Of(tpb), (B{3, 9, 1, 'T'}));
}

class ResultBufferTest : public FakeTest
{
protected:
    // A buffer of the given size holding these reply bytes, the rest 0xFF.
    std::unique_ptr<RB> Reply(const B& bytes, int size = 64)
    {
        auto rb = std::make_unique<RB>(&Impl(), size);
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), static_cast<size_t>(size)), rb->Self());
        return rb;
    }
};

TEST_F(ResultBufferTest, ValuesOfEveryWidth)
{
    auto rb = Reply({10, 0, 0,                                       // empty
                     11, 1, 0, 0x7F,                                 // one byte
                     12, 2, 0, 0x00, 0x40,                           // two bytes
                     13, 4, 0, 0x00, 0x00, 0x01, 0x00,               // four bytes
                     14, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0,               // eight bytes: 2^32
                     15, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,               // signed
                     isc_info_end});
    struct Case { uint8_t tag; int64_t value; } cases[] = {
        {10, 0}, {11, 127}, {12, 0x4000}, {13, 0x10000}, {14, int64_t(1) << 32}, {15, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rb->GetValue(c.tag), c.value) << int(c.tag);
    EXPECT_TRUE(rb->GetBool(11));
    EXPECT_FALSE(rb->GetBool(10));
}

TEST_F(ResultBufferTest, SubClustersAndCountSums)
{
    auto rb = Reply({23, 10, 0, 13, 4, 0, 9, 0, 0, 0, 14, 0, 0,                 // nested
                     25, 18, 0, 1, 0, 5, 0, 0, 0, 2, 0, 7, 0, 0, 0, 3, 0, 11, 0, 0, 0,  // per table
                     26, 0, 0, isc_info_end});
    EXPECT_EQ(rb->GetValue(23, 13), 9);
    EXPECT_EQ(rb->GetValue(23, 14), 0);
    EXPECT_EQ(rb->GetCountValue(25), 23);
    EXPECT_EQ(rb->GetCountValue(26), 0);
    EXPECT_EQ(MessageOf([&] { rb->GetValue(23, 15); }),
              "*** FBL::Exception ***\nContext: RB::GetValue\nMessage: Token/Subtoken not found.\n\n");
}

TEST_F(ResultBufferTest, MissingTokenNamesTheReadingOperation)
{
    auto rb = Reply({11, 1, 0, 5, isc_info_end, 30, 1, 0, 1});
    struct Case { const char* context; std::function<void()> read; } cases[] = {
        {"RB::GetValue", [&] { rb->GetValue(30); }},
        {"RB::GetCountValue", [&] { rb->GetCountValue(30); }},
        {"RB::GetBool", [&] { rb->GetBool(30); }},
        {"RB::GetString", [&] { CWideString s; rb->GetString(30, s); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.read),
                  std::string("*** FBL::Exception ***\nContext: ") + c.context + "\nMessage: Token not found.\n\n");
}

TEST_F(ResultBufferTest, WalksStayInsideTheBuffer)
{
    // Unanswered buffer (all 0xFF), a truncated reply, an error reply, and a
    // cluster whose length runs past the end.
    std::vector<B> replies = {
        {},
        {11, 1, 0, 5, isc_info_truncated, 30, 1, 0, 1},
        {isc_info_error, 30, 1, 0, 1},
        {11, 0xF0, 0xFF, 30, 1, 0, 1},
    };
    for (const auto& bytes : replies)
    {
        auto rb = Reply(bytes, 16);
        EXPECT_NE(MessageOf([&] { rb->GetValue(30); }), NothingRaised);
        EXPECT_NE(MessageOf([&] { rb->GetCountValue(30); }), NothingRaised);
    }
    // Counts stop at the cluster's end even when its length is not whole entries.
    auto partial = Reply({25, 8, 0, 1, 0, 5, 0, 0, 0, 2, 0, isc_info_end});
    EXPECT_EQ(partial->GetCountValue(25), 5);
}

TEST_F(ResultBufferTest, StringsAreDecodedAsUtf8)
{
    auto rb = Reply({40, 5, 0, 'J', 0xC3, 0xBC, 'r', 'g', 41, 0, 0, isc_info_end});
    CWideString text(u"old");
    EXPECT_EQ(rb->GetString(40, text), 5);
    EXPECT_EQ(text, u"Jürg");
    EXPECT_EQ(rb->GetString(41, text), 0);
    EXPECT_TRUE(text.IsEmpty());
    rb->Reset();
    EXPECT_EQ(static_cast<uint8_t>(rb->Self()[0]), 0xFF);
}

TEST(ClientText, Utf8BothWays)
{
    const char16_t samples[][8] = {u"abc", u"Zürich", u"日本", u"\U0001F3B5x"};
    for (const auto* s : samples)
    {
        CWideString wide(s);
        std::string utf8 = fbl_internals::ToUtf8(wide);
        EXPECT_EQ(fbl_internals::FromCodePage(utf8, fbl_internals::CodePageUtf8), wide);
    }
    EXPECT_EQ(fbl_internals::ToUtf8(CWideString(u"\U0001F3B5")), "\xF0\x9F\x8E\xB5");
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(fbl_internals::ToUtf8(CWideString(lone)), "a\xEF\xBF\xBD" "b");
    // Invalid bytes never reach the caller as anything but U+FFFD.
    EXPECT_EQ(fbl_internals::FromCodePage(std::string("a\xFF"), fbl_internals::CodePageUtf8), u"a\uFFFD");
}

TEST(ClientText, OnlyAnsiAndUtf8CodePages)
{
    EXPECT_EQ(fbl_internals::FromCodePage("abc", 0), u"abc");
    EXPECT_EQ(fbl_internals::FromCodePage("abc", 65001), u"abc");
    try
    {
        fbl_internals::FromCodePage("abc", 1252);
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(Utf8(e.Origin()), "\nSomeone tries to use unknown charset page: 1252\n");
        EXPECT_EQ(Utf8(e.ErrorMessage()), "*** FBL::Exception ***\nContext: \nSomeone tries to use unknown charset page: 1252\n\n\n");
    }
    CWideString appended(u"x");
    fbl_internals::AppendFromCodePage(appended, "yz", 2, 65001);
    EXPECT_EQ(appended, u"xyz");
}

TEST(ClientText, FixedBufferIsCutBeforeTheLastByteOnACharacterBoundary)
{
    char buffer[6];
    std::memset(buffer, 'X', sizeof buffer);
    fbl_internals::ToAnsiBuffer(CWideString(u"abcdefgh"), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "abcde");
    fbl_internals::ToAnsiBuffer(CWideString(u"abcdé"), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "abcd");  // é would need two bytes
}

}  // namespace
}  // namespace fbltest
