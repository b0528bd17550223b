// The descriptor's value conversions, on descriptors built by hand: no server.
// The client library is loaded only for its date and time encoding.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fbl/Errors.h"
#include "fbl/GDSImpl.h"
#include "fbl/Sqlda.h"
#include "tests/fbl/Failures.h"

namespace {

using namespace fbl_internals;
using fbltest::FailureOf;

constexpr const char* ClientLibrary = "/usr/lib/x86_64-linux-gnu/libfbclient.so.2";

struct Column
{
    short type;  // with the nullable bit
    short scale = 0;
    short length = 0;
    const char* name = "";
    const char* alias = "";
};

GDSImpl* Loader()
{
    static FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(ClientLibrary)));
    return static_cast<GDSImpl*>(gds.intf());
}

short DefaultLength(short type)
{
    switch (type & ~1)
    {
    case SQL_SHORT:
        return 2;
    case SQL_LONG:
    case SQL_FLOAT:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME:
        return 4;
    case SQL_BOOLEAN:
        return 1;
    case SQL_NULL:
        return 0;
    default:
        return 8;
    }
}

// A descriptor as the client library would have described it.
std::unique_ptr<XSDA> Describe(std::vector<Column> columns)
{
    auto xsda = std::make_unique<XSDA>(Loader(), static_cast<short>(columns.size()));
    XSQLDA* da = xsda->Self();
    da->sqld = static_cast<short>(columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
    {
        XSQLVAR& var = da->sqlvar[i];
        var.sqltype = columns[i].type;
        var.sqlscale = columns[i].scale;
        var.sqllen = columns[i].length != 0 ? columns[i].length : DefaultLength(columns[i].type);
        var.sqlname_length = static_cast<short>(std::strlen(columns[i].name));
        std::memcpy(var.sqlname, columns[i].name, static_cast<size_t>(var.sqlname_length));
        var.aliasname_length = static_cast<short>(std::strlen(columns[i].alias));
        std::memcpy(var.aliasname, columns[i].alias, static_cast<size_t>(var.aliasname_length));
    }
    xsda->AllocVariables();
    return xsda;
}

int64_t StoredInteger(XSDA& xsda, int index)
{
    const XSQLVAR& var = xsda.Self()->sqlvar[index - 1];
    switch (var.sqltype & ~1)
    {
    case SQL_SHORT:
    {
        int16_t v;
        std::memcpy(&v, var.sqldata, 2);
        return v;
    }
    case SQL_LONG:
    {
        int32_t v;
        std::memcpy(&v, var.sqldata, 4);
        return v;
    }
    default:
    {
        int64_t v;
        std::memcpy(&v, var.sqldata, 8);
        return v;
    }
    }
}

std::string StoredText(XSDA& xsda, int index)
{
    const XSQLVAR& var = xsda.Self()->sqlvar[index - 1];
    if ((var.sqltype & ~1) == SQL_VARYING)
    {
        uint16_t count;
        std::memcpy(&count, var.sqldata, 2);
        return std::string(var.sqldata + 2, count);
    }
    return std::string(var.sqldata, static_cast<size_t>(var.sqllen));
}

struct Bytes
{
    std::string bytes;
};

using Input = std::variant<int16_t, int32_t, int64_t, float, double, bool, std::string, Bytes>;

void SetInput(XSDA& xsda, int index, const Input& value)
{
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes>)
                xsda.SetValue(index, vkBytes, v.bytes.data(), static_cast<int>(v.bytes.size()));
            else
            {
                ValueKind kind = std::is_same_v<T, int16_t>   ? vkShort
                                 : std::is_same_v<T, int32_t> ? vkInt
                                 : std::is_same_v<T, int64_t> ? vkInt64
                                 : std::is_same_v<T, float>   ? vkFloat
                                 : std::is_same_v<T, double>  ? vkDouble
                                 : std::is_same_v<T, bool>    ? vkBool
                                                              : vkText;
                xsda.SetValue(index, kind, &v);
            }
        },
        value);
}

template <class T>
std::string Decimal(T value)
{
    char digits[64];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// What the column stores, read straight from its storage.
constexpr int Raw = -1;

// The column read back in the given kind, as text; "NULL" for a NULL column.
std::string ReadBack(XSDA& xsda, int readAs)
{
    if (readAs == Raw)
    {
        int type = xsda.Self()->sqlvar[0].sqltype & ~1;
        return type == SQL_TEXT || type == SQL_VARYING ? StoredText(xsda, 1) : Decimal(StoredInteger(xsda, 1));
    }
    int length = 0;
    const void* p = xsda.GetValue(1, static_cast<ValueKind>(readAs), &length);
    if (p == nullptr)
        return "NULL";
    switch (readAs)
    {
    case vkShort:
        return Decimal(*static_cast<const int16_t*>(p));
    case vkInt:
        return Decimal(*static_cast<const int32_t*>(p));
    case vkInt64:
        return Decimal(*static_cast<const int64_t*>(p));
    case vkFloat:
        return Decimal(*static_cast<const float*>(p));
    case vkDouble:
        return Decimal(*static_cast<const double*>(p));
    case vkBool:
        return *static_cast<const int16_t*>(p) != 0 ? "true" : "false";
    case vkText:
        return *static_cast<const std::string*>(p);
    default:
        return std::string(static_cast<const char*>(p), static_cast<size_t>(length));
    }
}

// One value written into one column (or the column set NULL) and read back:
// the text of what was read, or the message of the step that failed.
struct ConversionCase
{
    const char* what;
    Column column;
    std::optional<Input> write;  // none: SetNull
    int readAs;                  // a ValueKind, or Raw
    std::string expected;
};

TEST(XSDAConversion, FollowsTheConversionTable)
{
    using namespace std::string_literals;
    constexpr const char* OutOfRange = "Out of range numeric conversion !";
    constexpr const char* Incompatible = "Incompatible types.";
    constexpr const char* Unsupported = "The field uses an unsupported SQL type !";
    const Column shortCol{SQL_SHORT + 1}, intCol{SQL_LONG + 1}, bigCol{SQL_INT64 + 1};
    const Column char4{SQL_TEXT + 1, 0, 4}, varchar4{SQL_VARYING + 1, 0, 4};
    const ConversionCase cases[] = {
        // integers: range, scale and sign
        {"40000 into a short", shortCol, int32_t{40000}, Raw, OutOfRange},
        {"-32768 into a short", shortCol, int32_t{-32768}, Raw, "-32768"},
        {"12.3456 at scale -2 gives 1235", {SQL_SHORT + 1, -2}, 12.3456, Raw, "1235"},
        {"-1.04 at scale -1 rounds half up to -10", {SQL_LONG + 1, -1}, -1.04, Raw, "-10"},
        {"a short into a scaled short", {SQL_SHORT + 1, -2}, int16_t{5}, Raw, "NUM/DEC with scale : use SetDouble()"},
        {"an int into a scaled int", {SQL_LONG + 1, -2}, int32_t{5}, Raw, "NUM/DEC with scale : use SetDouble()"},
        {"an int64 into a scaled int64", {SQL_INT64 + 1, -2}, int64_t{5}, Raw,
         "Numeric(x,y) field : use IStatement::GetDouble()"},
        {"a bool into a scaled int64", {SQL_INT64 + 1, -2}, true, Raw,
         "Numeric(x,y) field : use IStatement::GetDouble()"},
        {"a short into an int64 sign-extends", bigCol, int16_t{-7}, Raw, "-7"},
        {"an int64 beyond 32 bits into an int", intCol, int64_t{3000000000}, Raw, OutOfRange},
        {"the smallest int64 that fits an int", intCol, int64_t{-2147483648LL}, Raw, "-2147483648"},
        {"true into an int", intCol, true, Raw, "1"},
        // floating point into integers: rounded, then range-checked
        {"a double beyond 32 bits into an int", intCol, 3.0e9, Raw, OutOfRange},
        {"a float that rounds past a short", shortCol, 32767.5f, Raw, OutOfRange},
        {"a float that rounds inside a short", shortCol, 32767.4f, Raw, "32767"},
        {"a double that rounds past a scaled short", {SQL_SHORT + 1, -2}, 327.68, Raw, OutOfRange},
        {"a double beyond 64 bits", bigCol, 1e19, Raw, OutOfRange},
        {"a double into a scaled int64", {SQL_INT64 + 1, -4}, 123456.7891, Raw, "1234567891"},
        // floating point columns
        {"a float into a float column", {SQL_FLOAT + 1}, 1.25f, vkFloat, "1.25"},
        {"a double into a float column", {SQL_FLOAT + 1}, 1.5, Raw, Incompatible},
        {"a float into a double column", {SQL_DOUBLE + 1}, 1.5f, Raw, Incompatible},
        {"a double into a scaled double is rounded", {SQL_DOUBLE + 1, -2}, 1.256, vkDouble, "1.26"},
        // kinds a column refuses
        {"text into an int", intCol, "12"s, Raw, Incompatible},
        {"bytes into a bigint", bigCol, Bytes{"1"}, Raw, Incompatible},
        {"bytes into a timestamp", {SQL_TIMESTAMP + 1}, Bytes{"1"}, Raw, Incompatible},
        {"an int into a timestamp", {SQL_TIMESTAMP + 1}, int32_t{1}, Raw, Incompatible},
        {"anything into a D_FLOAT", {530 + 1}, int32_t{1}, Raw, Unsupported},
        {"anything into a QUAD", {SQL_QUAD + 1}, int32_t{1}, Raw, Unsupported},
        {"anything into a BOOLEAN", {SQL_BOOLEAN + 1}, true, Raw, Unsupported},
        {"anything into a NULL", {SQL_NULL + 1}, int32_t{1}, Raw, Unsupported},
        // text: padded, kept whole, never cut
        {"short text into CHAR(4) is padded", char4, "ab"s, Raw, "ab  "},
        {"CHAR(4) reads back with its blanks", char4, "ab"s, vkText, "ab  "},
        {"exact text into CHAR(4)", char4, "abcd"s, Raw, "abcd"},
        {"long text into CHAR(4) is refused", char4, "abcdefghij"s, Raw,
         "Text of 10 bytes does not fit the column of 4 bytes."},
        {"text into VARCHAR(4) keeps its length", varchar4, "ab"s, vkText, "ab"},
        {"a NUL inside text is kept", varchar4, "a\0b"s, vkBytes, "a\0b"s},
        {"UTF-8 longer than the column's bytes is refused", varchar4, "\xC3\xA4\xC3\xB6\xC3\xBC"s, Raw,
         "Text of 6 bytes does not fit the column of 4 bytes."},
        {"bytes into CHAR(4) are padded", char4, Bytes{"xy"}, Raw, "xy  "},
        {"too many bytes into VARCHAR(3)", {SQL_VARYING + 1, 0, 3}, Bytes{"wxyz"}, Raw,
         "Text of 4 bytes does not fit the column of 3 bytes."},
        {"text read as a number", varchar4, "12"s, vkInt, Incompatible},
        // booleans through text
        {"true into CHAR(4) is T", char4, true, Raw, "T   "},
        {"false into VARCHAR(4) is F", varchar4, false, Raw, "F"},
        {"T reads back as true", char4, true, vkBool, "true"},
        {"F reads back as false", varchar4, false, vkBool, "false"},
        {"y reads as true", varchar4, "y"s, vkBool, "true"},
        {"1 reads as true", varchar4, "1"s, vkBool, "true"},
        {"only the first byte counts", varchar4, " T"s, vkBool, "false"},
        // reading numbers
        {"70000 read as a short", intCol, int32_t{70000}, vkShort, OutOfRange},
        {"a 64-bit count read into 32 bits", bigCol, int64_t{42}, vkInt, "42"},
        {"a 64-bit value beyond 32 bits read into 32 bits", bigCol, int64_t{5000000000}, vkInt, OutOfRange},
        {"a scaled short read as a short", {SQL_SHORT + 1, -2}, 12.35, vkShort, "NUM/DEC with scale : use GetDouble()"},
        {"a scaled short read as a double", {SQL_SHORT + 1, -2}, 12.35, vkDouble, "12.35"},
        {"a scaled int read as a bool", {SQL_LONG + 1, -2}, 1.0, vkBool, "NUM/DEC with scale : use GetDouble()"},
        // NULL wins over any type check
        {"NULL int read as text", intCol, std::nullopt, vkText, "NULL"},
        {"NULL text read as a double", char4, std::nullopt, vkDouble, "NULL"},
        {"NULL BOOLEAN read as an int", {SQL_BOOLEAN + 1}, std::nullopt, vkInt, "NULL"},
    };
    for (const ConversionCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto xsda = Describe({c.column});
        std::string result;
        std::string error = FailureOf([&] {
            if (c.write)
                SetInput(*xsda, 1, *c.write);
            else
                xsda->SetNull(1);
        });
        if (!error.empty())
            EXPECT_TRUE(xsda->IsNull(1)) << "a failed store must leave the column as it was";
        else
            error = FailureOf([&] { result = ReadBack(*xsda, c.readAs); });
        EXPECT_EQ(error.empty() ? result : error, c.expected);
    }
}

TEST(XSDAConversion, BooleansTravelThroughTextAsTOrF)
{
    auto xsda = Describe({{SQL_TEXT + 1, 0, 4}, {SQL_VARYING + 1, 0, 4}, {SQL_TEXT + 1, 0, 4}, {SQL_VARYING + 1, 0, 4}});
    bool yes = true, no = false;
    xsda->SetValue(1, vkBool, &yes);
    xsda->SetValue(2, vkBool, &no);
    EXPECT_EQ(StoredText(*xsda, 1), "T   ");
    EXPECT_EQ(StoredText(*xsda, 2), "F");
    EXPECT_EQ(*static_cast<const int16_t*>(xsda->GetValue(1, vkBool)), 1);
    EXPECT_EQ(*static_cast<const int16_t*>(xsda->GetValue(2, vkBool)), 0);

    // What counts as true when reading text: the first byte only.
    const std::pair<std::string, int16_t> firstBytes[] = {{"t", 1}, {"Y", 1}, {"y", 1}, {"1", 1}, {"T", 1},
                                                          {"F", 0}, {"n", 0}, {"0", 0}, {"", 0}, {" T", 0}};
    for (const auto& [text, expected] : firstBytes)
    {
        SCOPED_TRACE(text);
        xsda->SetValue(4, vkText, &text);
        EXPECT_EQ(*static_cast<const int16_t*>(xsda->GetValue(4, vkBool)), expected);
    }
}

TEST(XSDAConversion, ReadsNumbersWithScaleAndRange)
{
    auto xsda = Describe({{SQL_SHORT + 1, -2}, {SQL_LONG + 1}, {SQL_INT64 + 1}, {SQL_INT64 + 1, -3}, {SQL_DOUBLE + 1, -2}});
    double d = 12.35;
    int32_t big = 70000;
    int64_t huge = 5000000000LL;
    double scaled = -4.0005;
    double money = 0.125;
    xsda->SetValue(1, vkDouble, &d);
    xsda->SetValue(2, vkInt, &big);
    xsda->SetValue(3, vkInt64, &huge);
    xsda->SetValue(4, vkDouble, &scaled);
    xsda->SetValue(5, vkDouble, &money);

    EXPECT_DOUBLE_EQ(*static_cast<const double*>(xsda->GetValue(1, vkDouble)), 12.35);
    EXPECT_FLOAT_EQ(*static_cast<const float*>(xsda->GetValue(1, vkFloat)), 12.35f);
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(1, vkShort); }), "NUM/DEC with scale : use GetDouble()");
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(1, vkBool); }), "NUM/DEC with scale : use GetDouble()");

    EXPECT_EQ(FailureOf([&] { xsda->GetValue(2, vkShort); }), "Out of range numeric conversion !");
    EXPECT_EQ(*static_cast<const int64_t*>(xsda->GetValue(2, vkInt64)), 70000);
    EXPECT_EQ(*static_cast<const int16_t*>(xsda->GetValue(2, vkBool)), 1);

    // A 64-bit count read into 32 bits passes only when it fits.
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(3, vkInt); }), "Out of range numeric conversion !");
    int64_t small = 42;
    xsda->SetValue(3, vkInt64, &small);
    EXPECT_EQ(*static_cast<const int32_t*>(xsda->GetValue(3, vkInt)), 42);

    EXPECT_DOUBLE_EQ(*static_cast<const double*>(xsda->GetValue(4, vkDouble)), -4.0);
    EXPECT_EQ(StoredInteger(*xsda, 4), -4000);
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(4, vkInt64); }), "NUM/DEC with scale : use GetDouble()");
    EXPECT_DOUBLE_EQ(*static_cast<const double*>(xsda->GetValue(5, vkDouble)), 0.13);
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(5, vkFloat); }), "Incompatible types.");
}

TEST(XSDAConversion, ReadsFixedTextWithItsBlanksAndVaryingTextByCount)
{
    auto xsda = Describe({{SQL_TEXT + 1, 0, 4}, {SQL_VARYING + 1, 0, 8}});
    std::string two = "ab", three = "xyz";
    xsda->SetValue(1, vkText, &two);
    xsda->SetValue(2, vkText, &three);
    EXPECT_EQ(*static_cast<const std::string*>(xsda->GetValue(1, vkText)), "ab  ");
    EXPECT_EQ(*static_cast<const std::string*>(xsda->GetValue(2, vkText)), "xyz");
    int length = -1;
    const char* bytes = static_cast<const char*>(xsda->GetValue(2, vkBytes, &length));
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(bytes, 3), "xyz");
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(2, vkInt); }), "Incompatible types.");
}

TEST(XSDAConversion, NullWinsOverEveryTypeCheck)
{
    auto xsda = Describe({{SQL_LONG + 1}, {SQL_NULL + 1}, {SQL_BOOLEAN + 1}, {530 + 1}, {SQL_TEXT + 1, 0, 4}});
    for (ValueKind kind : {vkText, vkBytes, vkDate, vkDouble, vkInt})
        for (int index : {1, 2, 3, 4, 5})
        {
            SCOPED_TRACE(index);
            EXPECT_EQ(xsda->GetValue(index, kind), nullptr);
        }
    // Not NULL, the types this layer cannot convert are refused, never read.
    for (int index : {3, 4})
    {
        xsda->Self()->sqlvar[index - 1].sqlind[0] = 0;
        EXPECT_EQ(FailureOf([&] { xsda->GetValue(index, vkInt); }), "Found an unknown sqltype !");
        EXPECT_EQ(FailureOf([&] { xsda->GetType(index); }), "Found an unknown sqltype !");
    }
    // Marking NULL keeps the stored value.
    int32_t seven = 7;
    xsda->SetValue(1, vkInt, &seven);
    xsda->SetNull(1);
    EXPECT_TRUE(xsda->IsNull(1));
    EXPECT_EQ(StoredInteger(*xsda, 1), 7);
}

TEST(XSDAConversion, RefusesIndexesOutsideTheColumnsAndNullWhereNotAllowed)
{
    auto xsda = Describe({{SQL_LONG + 1}, {SQL_LONG}});
    int32_t one = 1;
    for (int index : {0, 3, -1})
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(FailureOf([&] { xsda->SetValue(index, vkInt, &one); }), "Variable index out of range.");
        EXPECT_EQ(FailureOf([&] { xsda->GetValue(index, vkInt); }), "Variable index out of range.");
        EXPECT_EQ(FailureOf([&] { xsda->IsNull(index); }), "Variable index out of range.");
        EXPECT_EQ(FailureOf([&] { xsda->SetNull(index); }), "Variable index out of range.");
        EXPECT_EQ(FailureOf([&] { xsda->GetType(index); }), "Variable index out of range.");
    }
    EXPECT_EQ(FailureOf([&] { xsda->SetNull(2); }), "This parameter can't be null.");
    EXPECT_FALSE(xsda->IsNull(2));
    EXPECT_EQ(FailureOf([&] { xsda->SetValue(1, vkInt, nullptr); }), "Unexpected null pointer detected.");
}

TEST(XSDAConversion, DatesAndTimesRoundTripThroughTheirEncodings)
{
    auto xsda = Describe({{SQL_TYPE_DATE + 1}, {SQL_TYPE_TIME + 1}, {SQL_TIMESTAMP + 1}});
    FBL::Date date(2024, 2, 29);
    FBL::Time time(23, 59, 58);
    FBL::Timestamp stamp(1900, 1, 1, 0, 0, 1);
    xsda->SetValue(1, vkDate, &date);
    xsda->SetValue(2, vkTime, &time);
    xsda->SetValue(3, vkTimestamp, &stamp);

    FBL::Date readDate;
    FBL::Time readTime;
    FBL::Timestamp readStamp;
    EXPECT_EQ(xsda->GetValue(1, vkDate, &readDate), &readDate);
    xsda->GetValue(2, vkTime, &readTime);
    xsda->GetValue(3, vkTimestamp, &readStamp);
    EXPECT_EQ(readDate, date);
    EXPECT_EQ(readTime, time);
    EXPECT_EQ(readStamp, stamp);
    EXPECT_EQ(FailureOf([&] { xsda->SetValue(1, vkTimestamp, &stamp); }), "Incompatible types.");
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(3, vkDate, &readDate); }), "Incompatible types.");
}

TEST(XSDAConversion, DatabaseKeysGoIntoFixedTextOfTheirSize)
{
    auto xsda = Describe({{SQL_TEXT + 1, 0, 8}, {SQL_TEXT + 1, 0, 16}});
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    FBL::DBKey key;
    key.SetKey(bytes, 8);
    xsda->SetValue(1, vkDBKey, &key);
    FBL::DBKey back;
    xsda->GetValue(1, vkDBKey, &back);
    unsigned char out[8] = {};
    back.GetKey(out, 8);
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    EXPECT_EQ(FailureOf([&] { xsda->SetValue(2, vkDBKey, &key); }), "Incompatible DBKey size detected.");
    FBL::DBKey empty;
    EXPECT_EQ(FailureOf([&] { xsda->SetValue(1, vkDBKey, &empty); }), "DBKey not assigned.");
}

TEST(XSDALookup, FindsColumnsByUpperCasedNameThenByAlias)
{
    auto xsda = Describe({{SQL_LONG + 1, 0, 0, "C_NAME", "C_NAME"},
                          {SQL_LONG + 1, 0, 0, "C_ID", "NICK"},
                          {SQL_LONG + 1, 0, 0, "lower", "lower"},
                          {SQL_LONG + 1, 0, 0, "NICK", "OTHER"}});
    EXPECT_EQ(xsda->GetVarNum(u"c_name"), 1);
    EXPECT_EQ(xsda->GetVarNum(u"C_ID"), 2);
    // A name wins over an alias that an earlier column carries.
    EXPECT_EQ(xsda->GetVarNum(u"nick"), 4);
    EXPECT_EQ(xsda->GetVarNumAlias(u"nick"), 2);
    EXPECT_EQ(xsda->GetVarNum(u"other"), 4);
    // Reported names are compared as they are: lower case is never found.
    EXPECT_EQ(xsda->GetVarNum(u"lower"), 0);
    EXPECT_EQ(xsda->GetVarNum(u"missing"), 0);
    // Only the first 32 bytes take part.
    EXPECT_EQ(xsda->GetVarNum(CWideString(u"C_NAME") + CWideString(u'X', 40)), 0);
    EXPECT_EQ(FailureOf([&] { xsda->GetVarNum(CWideString()); }), "Unexpected null pointer detected.");
    EXPECT_EQ(xsda->GetName(2), CWideString(u"C_ID"));
    EXPECT_EQ(xsda->GetAlias(2), CWideString(u"NICK"));
}

TEST(XSDAStorage, CopiesAreDeepAndResizingStartsOver)
{
    auto xsda = Describe({{SQL_VARYING + 1, 0, 10}, {SQL_LONG + 1}});
    std::string text = "first";
    int32_t number = 5;
    xsda->SetValue(1, vkText, &text);
    xsda->SetValue(2, vkInt, &number);

    XSDA copy(*xsda);
    std::string other = "second";
    xsda->SetValue(1, vkText, &other);
    xsda->SetNull(2);
    EXPECT_EQ(*static_cast<const std::string*>(copy.GetValue(1, vkText)), "first");
    EXPECT_EQ(*static_cast<const int32_t*>(copy.GetValue(2, vkInt)), 5);
    EXPECT_NE(copy.Self()->sqlvar[0].sqldata, xsda->Self()->sqlvar[0].sqldata);

    xsda->SetCapacity(40);
    EXPECT_EQ(xsda->Capacity(), 40);
    EXPECT_EQ(xsda->Count(), 0);
    EXPECT_EQ(FailureOf([&] { xsda->GetValue(1, vkInt); }), "Variable index out of range.");
}

}  // namespace
