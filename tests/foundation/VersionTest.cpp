#include "foundation/Version.h"
#include "tests/foundation/TextPrinters.h"

#include <gtest/gtest.h>

using namespace QzOSAL;

namespace
{
// Sets the reported Windows version for one test.
struct EmulatedWindows
{
    explicit EmulatedWindows(const QzEmulatedWindows& w) : saved(GetEmulatedWindows()) { SetEmulatedWindows(w); }
    ~EmulatedWindows() { SetEmulatedWindows(saved); }
    QzEmulatedWindows saved;
};

QzEmulatedWindows Windows(uint32_t major, uint32_t minor, uint8_t productType, uint32_t productInfo = 0)
{
    QzEmulatedWindows w;
    w.major = major;
    w.minor = minor;
    w.productType = productType;
    w.productInfo = productInfo;
    return w;
}
} // namespace

TEST(QzVersion, Parse)
{
    const struct
    {
        const char16_t* text;
        QzVersion expected;
    } cases[] = {
        {u"10.2", {10, 2, 0, 0}},
        {u"1.2.3.4.5", {1, 2, 3, 4}},
        {u"1..3", {1, 0, 3, 0}},
        {u"x.7", {0, 7, 0, 0}},
        {u".5", {5, 0, 0, 0}},
        {u"", {0, 0, 0, 0}},
        {u"6.1.7600.16385", {6, 1, 7600, 16385}},
        {u"4294967295.1", {4294967295u, 1, 0, 0}},
        {u" 3 . 4", {3, 4, 0, 0}}, // white space before a number is skipped
    };
    for (const auto& c : cases)
    {
        QzVersion v(0, 0, 0, 9);
        v.Parse(CWideString(c.text));
        EXPECT_EQ(v.ToString(), c.expected.ToString()) << telu::test::Utf8(c.text);
        EXPECT_TRUE(v == c.expected);
    }
}

TEST(QzVersion, OrderingIsPartByPart)
{
    EXPECT_GT(QzVersion(1, 10, 0, 0), QzVersion(1, 9, 99, 99));
    EXPECT_LT(QzVersion(1, 9, 99, 99), QzVersion(1, 10, 0, 0));
    EXPECT_GT(QzVersion(0, 0, 0, 4294967295u), QzVersion(0, 0, 0, 1)); // unsigned
    EXPECT_LE(QzVersion(2, 0, 0, 0), QzVersion(2, 0, 0, 0));
    EXPECT_GE(QzVersion(2, 0, 0, 1), QzVersion(2, 0, 0, 0));
    EXPECT_NE(QzVersion(2, 0, 0, 1), QzVersion(2, 0, 0, 0));
    EXPECT_EQ(QzVersion(6, 1, 7600, 0).ToString(), u"6.1.7600.0");
    QzVersion v;
    v = CWideString(u"3.2");
    v.SetPart(3, 8);
    EXPECT_EQ(v.GetPart(0), 3u);
    EXPECT_EQ(v.ToString(), u"3.2.0.8");
    v.Clear();
    EXPECT_EQ(v.ToString(), u"0.0.0.0");
}

TEST(QzOSVersionInfo, DefaultIsWindows7ServicePack1NeverTheKernel)
{
    const QzOSVersionInfo info;
    EXPECT_EQ(info.GetVersion().ToString(), u"6.1.0.0");
    EXPECT_EQ(info.GetServicePack().ToString(), u"1.0.0.0");
    const QzOSVersionInfoWindows win;
    EXPECT_EQ(win.GetType(), 11);
    EXPECT_TRUE(win.IsWindows7());
    EXPECT_EQ(GetOSText(2), u"Windows 7 Professional");
}

TEST(QzOSVersionInfo, FailedQueryGivesZeros)
{
    QzEmulatedWindows w;
    w.available = false;
    EmulatedWindows scope(w);
    const QzOSVersionInfoWindows info;
    EXPECT_EQ(info.GetVersion().ToString(), u"0.0.0.0");
    EXPECT_EQ(info.GetServicePack().ToString(), u"0.0.0.0");
    EXPECT_EQ(info.GetType(), 0);
    EXPECT_EQ(info.GetEdition(), 0);
}

TEST(QzOSVersionInfoWindows, ReleaseDetection)
{
    const struct
    {
        uint32_t major, minor;
        uint8_t productType;
        int release;
    } cases[] = {
        {3, 51, 1, 4}, {4, 0, 1, 5},  {4, 0, 0, 1},  {4, 10, 0, 2}, {4, 10, 1, 0},   {4, 90, 0, 3},
        {5, 0, 1, 6},  {5, 1, 1, 7},  {5, 2, 3, 8},  {6, 0, 1, 9},  {6, 0, 3, 10},   {6, 1, 1, 11},
        {6, 1, 3, 12}, {6, 2, 1, 13}, // Windows 8 is reachable
        {6, 2, 3, 999}, {6, 3, 1, 999}, {10, 0, 1, 999}, {3, 10, 1, 0},
    };
    for (const auto& c : cases)
    {
        EmulatedWindows scope(Windows(c.major, c.minor, c.productType));
        EXPECT_EQ(QzOSVersionInfoWindows().GetType(), c.release) << c.major << "." << c.minor << " type "
                                                                 << int(c.productType);
    }
}

TEST(QzOSVersionInfoWindows, EditionDetectionAndNames)
{
    QzEmulatedWindows xpHome = Windows(5, 1, 1);
    xpHome.suiteMask = 0x200;
    {
        EmulatedWindows scope(xpHome);
        EXPECT_EQ(QzOSVersionInfoWindows().GetEdition(), 1);
        EXPECT_EQ(GetOSText(2), u"Windows XP Home");
    }
    {
        EmulatedWindows scope(Windows(5, 1, 1));
        EXPECT_EQ(QzOSVersionInfoWindows().GetEdition(), 2);
    }
    const struct
    {
        uint32_t product;
        int edition;
    } products[] = {{0x04, 9}, {0x0A, 9}, {0x07, 16}, {0x01, 19}, {0xABCDABCD, 21}, {0x30, 2}, {0x9999, 0}};
    for (const auto& p : products)
    {
        EmulatedWindows scope(Windows(6, 1, 1, p.product));
        EXPECT_EQ(QzOSVersionInfoWindows().GetEdition(), p.edition) << std::hex << p.product;
    }
    {
        EmulatedWindows scope(Windows(6, 1, 1, 0x9999));
        EXPECT_EQ(GetOSText(2), u"Windows 7"); // unknown edition: the release alone
        EXPECT_EQ(GetOSText(1), u"Windows 7");
        EXPECT_EQ(GetOSText(0), u"Windows");
        EXPECT_EQ(GetOSText(3), u"unknown");
    }
    EXPECT_EQ(GetOSTypeName(12), u"Windows Server 2008 R2");
    EXPECT_EQ(GetOSTypeName(999), u"");
    EXPECT_EQ(GetOSEditionName(6), u"Server Datacenter Full without HyperV");
    EXPECT_EQ(GetOSEditionName(22), u"");
}

TEST(QzOSVersionInfoWindows, ReleaseConstructor)
{
    const struct
    {
        int release;
        const char16_t* version;
        bool workstation;
    } cases[] = {
        {1, u"4.0.0.0", false},  {3, u"4.90.0.0", false}, {4, u"0.0.0.0", false},  {5, u"4.0.0.0", true},
        {8, u"5.2.0.0", false},  {11, u"6.1.0.0", true},  {13, u"6.2.0.0", true},  {77, u"0.0.0.0", false},
    };
    for (const auto& c : cases)
    {
        const QzOSVersionInfoWindows info(c.release);
        EXPECT_EQ(info.GetType(), c.release);
        EXPECT_EQ(info.GetVersion().ToString(), c.version) << c.release;
        EXPECT_EQ(info.IsWorkstation(), c.workstation) << c.release;
        EXPECT_EQ(info.GetEdition(), 0);
    }
    EXPECT_TRUE(QzOSVersionInfoWindows(2).IsWin9x());
    EXPECT_FALSE(QzOSVersionInfoWindows(5).IsWin9x());
    EXPECT_TRUE(QzOSVersionInfoWindows(9) < QzOSVersionInfoWindows(11));
}

TEST(OSInfo, Is64BitOnThisMachine)
{
    EXPECT_EQ(Is64BitOS(), sizeof(void*) == 8);
}
