// Array columns: the element conversions on a description built by hand,
// and whole arrays written and read back through the real server.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fbl/Array.h"
#include "fbl/ArrayImpl.h"
#include "tests/fbl/StatementFixture.h"

namespace fbltest {
namespace {

using fbl_internals::ArrayImpl;

class ArrayTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite()
    {
        Ddl(Connect(), {u"RECREATE TABLE T_ARRAYS (C_ID INTEGER NOT NULL PRIMARY KEY, C_INTS INTEGER[1:5], "
                        u"C_MONEY NUMERIC(9,2)[0:2], C_CODES CHAR(3)[2])"});
    }

    FBL::Array NewArray() { return FBL::Array(FBL::ArrayFactory(db.intf(), tx.intf())); }

    // An array object with a one-dimensional description of n elements.
    FBL::Array Described(int type, int scale, int length, int n)
    {
        FBL::Array array = NewArray();
        auto* impl = static_cast<ArrayImpl*>(array.intf());
        ISC_ARRAY_DESC& desc = impl->Description();
        desc.array_desc_dtype = static_cast<unsigned char>(type);
        desc.array_desc_scale = static_cast<char>(scale);
        desc.array_desc_length = static_cast<unsigned short>(length);
        desc.array_desc_dimensions = 1;
        desc.array_desc_bounds[0].array_bound_lower = 1;
        desc.array_desc_bounds[0].array_bound_upper = static_cast<short>(n);
        impl->SizeBuffer();
        impl->MarkDescribed();
        return array;
    }
};

TEST_F(ArrayTest, ConvertsElementsWithScaleAndRange)
{
    // 16-bit elements at scale -2: doubles are rounded, 64-bit values must fit.
    FBL::Array money = Described(7, -2, 2, 3);
    auto* impl = static_cast<ArrayImpl*>(money.intf());
    const double in[3] = {12.3456, -0.004, 327.67};
    impl->FromCaller(FBL::avDouble, in, "test");
    int16_t stored[3];
    std::memcpy(stored, impl->Buffer(), sizeof stored);
    EXPECT_EQ(stored[0], 1235);
    EXPECT_EQ(stored[1], 0);
    EXPECT_EQ(stored[2], 32767);
    double out[3] = {};
    impl->ToCaller(FBL::avDouble, out, "test");
    EXPECT_DOUBLE_EQ(out[0], 12.35);
    EXPECT_DOUBLE_EQ(out[2], 327.67);
    int32_t ints[3] = {};
    EXPECT_EQ(FailureOf([&] { impl->ToCaller(FBL::avInt, ints, "test"); }), "NUM/DEC with scale : use GetDouble()");
    const double tooBig[3] = {327.68, 0, 0};
    EXPECT_EQ(FailureOf([&] { impl->FromCaller(FBL::avDouble, tooBig, "test"); }),
              "Out of range numeric conversion !");

    FBL::Array shorts = Described(7, 0, 2, 2);
    const int64_t wide[2] = {1, 40000};
    EXPECT_EQ(FailureOf([&] { static_cast<ArrayImpl*>(shorts.intf())->FromCaller(FBL::avInt64, wide, "test"); }),
              "Out of range numeric conversion !");

    FBL::Array bigs = Described(16, 0, 8, 1);
    const char text[4] = "abc";
    EXPECT_EQ(FailureOf([&] { static_cast<ArrayImpl*>(bigs.intf())->FromCaller(FBL::avString, text, "test"); }),
              "Incompatible types (blr_int64 and ADT 3).");
}

TEST_F(ArrayTest, FixedTextElementsArePaddedAndBooleansAreTOrF)
{
    FBL::Array codes = Described(14, 0, 4, 2);
    auto* impl = static_cast<ArrayImpl*>(codes.intf());
    // The caller's strings lie at a stride of the element length plus one.
    const char in[10] = {'a', 'b', 0, 0, 0, 'w', 'x', 'y', 'z', 0};
    impl->FromCaller(FBL::avString, in, "test");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(impl->Buffer()), 8), "ab  wxyz");
    char out[10];
    impl->ToCaller(FBL::avString, out, "test");
    EXPECT_STREQ(out, "ab  ");
    EXPECT_STREQ(out + 5, "wxyz");

    const bool flags[2] = {true, false};
    impl->FromCaller(FBL::avBool, flags, "test");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(impl->Buffer()), 8), "T   F   ");
    bool back[2] = {false, true};
    impl->ToCaller(FBL::avBool, back, "test");
    EXPECT_TRUE(back[0]);
    EXPECT_FALSE(back[1]);
}

TEST_F(ArrayTest, DateAndTimeElementsUseTheClientEncoding)
{
    // Days since 17 November 1858; times in ten-thousandths of a second.
    FBL::Array dates = Described(12, 0, 4, 2);
    auto* dateImpl = static_cast<ArrayImpl*>(dates.intf());
    const FBL::Date days[2] = {FBL::Date(2024, 2, 29), FBL::Date(1, 1, 1)};
    dateImpl->FromCaller(FBL::avDate, days, "test");
    int32_t storedDays[2];
    std::memcpy(storedDays, dateImpl->Buffer(), sizeof storedDays);
    EXPECT_EQ(storedDays[0], 60369);
    EXPECT_EQ(storedDays[1], -678575);
    FBL::Date daysBack[2];
    dateImpl->ToCaller(FBL::avDate, daysBack, "test");
    EXPECT_EQ(daysBack[0], days[0]);
    EXPECT_EQ(daysBack[1], days[1]);

    FBL::Array times = Described(13, 0, 4, 1);
    auto* timeImpl = static_cast<ArrayImpl*>(times.intf());
    const FBL::Time time(23, 59, 58);
    timeImpl->FromCaller(FBL::avTime, &time, "test");
    uint32_t storedTime;
    std::memcpy(&storedTime, timeImpl->Buffer(), sizeof storedTime);
    EXPECT_EQ(storedTime, 863980000u);
    FBL::Time timeBack;
    timeImpl->ToCaller(FBL::avTime, &timeBack, "test");
    EXPECT_EQ(timeBack, time);

    FBL::Array stamps = Described(35, 0, 8, 1);
    auto* stampImpl = static_cast<ArrayImpl*>(stamps.intf());
    const FBL::Timestamp stamp(1900, 1, 1, 0, 0, 1);
    stampImpl->FromCaller(FBL::avTimestamp, &stamp, "test");
    ISC_TIMESTAMP storedStamp;
    std::memcpy(&storedStamp, stampImpl->Buffer(), sizeof storedStamp);
    EXPECT_EQ(storedStamp.timestamp_date, 15020);
    EXPECT_EQ(storedStamp.timestamp_time, 10000u);
    FBL::Timestamp stampBack;
    stampImpl->ToCaller(FBL::avTimestamp, &stampBack, "test");
    EXPECT_EQ(stampBack, stamp);

    // Each element type takes only its own kind of value.
    EXPECT_EQ(FailureOf([&] { dateImpl->FromCaller(FBL::avTimestamp, &stamp, "test"); }), "Incompatible types.");
    EXPECT_EQ(FailureOf([&] { timeImpl->ToCaller(FBL::avDate, daysBack, "test"); }), "Incompatible types.");
    EXPECT_EQ(FailureOf([&] { stampImpl->FromCaller(FBL::avTime, &time, "test"); }), "Incompatible types.");
}

TEST_F(ArrayTest, WritesAndReadsWholeArraysThroughTheServer)
{
    FBL::Array ints = NewArray();
    ints->Lookup(u"T_ARRAYS", u"C_INTS");
    EXPECT_EQ(ints->ElementType(), FBL::sdInteger);
    EXPECT_EQ(ints->Dimensions(), 1);
    int lower = 0, upper = 0;
    ints->Bounds(0, &lower, &upper);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 5);
    const int32_t values[5] = {10, -20, 30, -40, 50};
    EXPECT_EQ(FailureOf([&] { ints->WriteFrom(FBL::avInt, values, 4); }), "Wrong count of array elements");
    ints->WriteFrom(FBL::avInt, values, 5);

    FBL::Array money = NewArray();
    money->Lookup(u"T_ARRAYS", u"C_MONEY");
    EXPECT_EQ(money->ElementScale(), -2);
    const double amounts[3] = {1.5, 2.25, -3.125};
    money->WriteFrom(FBL::avDouble, amounts, 3);

    FBL::Statement insert = NewStatement(u"INSERT INTO T_ARRAYS (C_ID, C_INTS, C_MONEY) VALUES (1, ?, ?)");
    insert->Set(1, ints);
    insert->Set(2, money);
    insert->Execute();

    FBL::Statement select = NewStatement(u"SELECT C_INTS, C_MONEY, C_CODES FROM T_ARRAYS WHERE C_ID = 1");
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    FBL::Array readInts = NewArray();
    readInts->Lookup(u"T_ARRAYS", u"C_INTS");
    EXPECT_EQ(FailureOf([&] {
                  int32_t none[5];
                  readInts->ReadTo(FBL::avInt, none, 5);
              }),
              "Array Id not read from column.");
    EXPECT_FALSE(select->Get(1, readInts));
    int64_t back[5] = {};
    readInts->ReadTo(FBL::avInt64, back, 5);
    EXPECT_EQ(back[0], 10);
    EXPECT_EQ(back[3], -40);

    FBL::Array readMoney = NewArray();
    readMoney->Lookup(u"T_ARRAYS", u"C_MONEY");
    EXPECT_FALSE(select->Get(u"C_MONEY", readMoney));
    double moneyBack[3] = {};
    readMoney->ReadTo(FBL::avDouble, moneyBack, 3);
    EXPECT_DOUBLE_EQ(moneyBack[0], 1.5);
    EXPECT_DOUBLE_EQ(moneyBack[1], 2.25);
    EXPECT_DOUBLE_EQ(moneyBack[2], -3.12);

    FBL::Array codes = NewArray();
    EXPECT_TRUE(select->Get(3, codes)) << "an array column never written is NULL";

    // Narrowing shrinks what ReadTo expects; widening is refused.
    EXPECT_EQ(FailureOf([&] { readInts->SetBounds(0, 0, 5); }), "Invalid bounds. You can only narrow the bounds.");
    readInts->SetBounds(0, 2, 3);
    EXPECT_EQ(FailureOf([&] { readInts->ReadTo(FBL::avInt64, back, 5); }), "Wrong count of array elements");
    int32_t middle[2] = {};
    readInts->ReadTo(FBL::avInt, middle, 2);
    EXPECT_EQ(middle[0], -20);
    EXPECT_EQ(middle[1], 30);
}

TEST_F(ArrayTest, RefusesUseBeforeLookup)
{
    FBL::Array array = NewArray();
    int lower = 0, upper = 0;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Array description not set.", [&] { array->ElementType(); }},
        {"Array description not set.", [&] { array->Dimensions(); }},
        {"Array description not set.", [&] { array->Bounds(0, &lower, &upper); }},
        {"Array description not set.", [&] { array->SetBounds(0, 1, 1); }},
        {"Array description not set.", [&] { array->WriteFrom(FBL::avInt, &lower, 1); }},
    };
    for (const auto& [message, call] : cases)
        EXPECT_EQ(FailureOf(call), message);
    array->Lookup(u"T_ARRAYS", u"C_CODES");
    EXPECT_EQ(FailureOf([&] { array->Bounds(1, &lower, &upper); }), "Invalid dimension.");
    EXPECT_EQ(FailureOf([&] { array->Bounds(0, nullptr, &upper); }), "0 reference detected.");
}

}  // namespace
}  // namespace fbltest
