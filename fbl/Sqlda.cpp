#include "fbl/Sqlda.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "fbl/ArrayImpl.h"
#include "fbl/BlobImpl.h"
#include "fbl/DateEncoding.h"
#include "fbl/Internal.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr const char* IndexOutOfRange = "Variable index out of range.";
constexpr const char* ScaleOnSet = "NUM/DEC with scale : use SetDouble()";
constexpr const char* ScaleOnGet = "NUM/DEC with scale : use GetDouble()";
constexpr const char* ScaledInt64 = "Numeric(x,y) field : use IStatement::GetDouble()";
constexpr const char* Unsupported = "The field uses an unsupported SQL type !";
constexpr const char* UnknownType = "Found an unknown sqltype !";

int BaseType(const XSQLVAR& var) { return var.sqltype & ~1; }
bool HasIndicator(const XSQLVAR& var) { return (var.sqltype & 1) != 0; }
// The number of decimal places.
int Places(const XSQLVAR& var) { return -var.sqlscale; }

// Storage bytes of a column; types the layer cannot convert still get room
// for what the client library may write.
size_t StorageBytes(const XSQLVAR& var)
{
    switch (BaseType(var))
    {
    case SQL_VARYING:
        return static_cast<size_t>(var.sqllen) + 3;
    case SQL_TEXT:
        return static_cast<size_t>(var.sqllen) + 1;
    case SQL_DOUBLE:
    case SQL_INT64:
    case SQL_TIMESTAMP:
    case SQL_BLOB:
    case SQL_ARRAY:
        return 8;
    case SQL_FLOAT:
    case SQL_LONG:
    case SQL_TYPE_TIME:
    case SQL_TYPE_DATE:
        return 4;
    case SQL_SHORT:
        return 2;
    default:
        return std::max<size_t>(8, static_cast<size_t>(std::max<short>(var.sqllen, 0)));
    }
}

void InitialContent(const XSQLVAR& var, char* data)
{
    switch (BaseType(var))
    {
    case SQL_VARYING:
        std::memset(data, 0, 2);
        std::memset(data + 2, ' ', static_cast<size_t>(var.sqllen));
        data[var.sqllen + 2] = 0;
        break;
    case SQL_TEXT:
        std::memset(data, ' ', static_cast<size_t>(var.sqllen));
        data[var.sqllen] = 0;
        break;
    default:
        break;
    }
}

// An integer column's value as a 64-bit integer.
int64_t IntegerValue(const XSQLVAR& var)
{
    switch (BaseType(var))
    {
    case SQL_SHORT:
        return Load<int16_t>(var.sqldata);
    case SQL_LONG:
        return Load<int32_t>(var.sqldata);
    default:
        return Load<int64_t>(var.sqldata);
    }
}

bool TrueText(const char* data, int count)
{
    if (count < 1)
        return false;
    return TrueByte(static_cast<unsigned char>(data[0]));
}

// Text bytes of kind 5 or 13. A text longer than the column is refused: cut,
// it would lose data and could end inside a UTF-8 character.
std::string_view TextArgument(const XSQLVAR& var, ValueKind kind, const void* value, int length,
                              const char* context)
{
    std::string_view bytes;
    if (kind == vkText)
        bytes = *static_cast<const std::string*>(value);
    else
    {
        if (length < 0)
            Fail(context, "Length must be >= 0");
        bytes = std::string_view(static_cast<const char*>(value), static_cast<size_t>(length));
    }
    if (bytes.size() > static_cast<size_t>(std::max<short>(var.sqllen, 0)))
        throw ExceptionImpl(context, "Text of %zu bytes does not fit the column of %d bytes.", bytes.size(),
                            static_cast<int>(var.sqllen));
    return bytes;
}

void StoreText(XSQLVAR& var, std::string_view bytes)
{
    if (BaseType(var) == SQL_VARYING)
    {
        Store<uint16_t>(var.sqldata, static_cast<uint16_t>(bytes.size()));
        std::memcpy(var.sqldata + 2, bytes.data(), bytes.size());
    }
    else
    {
        std::memcpy(var.sqldata, bytes.data(), bytes.size());
        std::memset(var.sqldata + bytes.size(), ' ', static_cast<size_t>(var.sqllen) - bytes.size());
    }
}

}  // namespace

XSDA::XSDA(GDSImpl* gds, short capacity) : m_gds(gds) { SetCapacity(capacity); }

XSDA::XSDA(const XSDA& other) : m_gds(other.m_gds)
{
    SetCapacity(other.Capacity());
    if (other.m_da == nullptr)
        return;
    std::memcpy(m_da, other.m_da, XSQLDA_LENGTH(other.Capacity()));
    m_allocated = other.m_allocated;
    m_storage = other.m_storage;
    m_offsets = other.m_offsets;
    m_indicators = other.m_indicators;
    m_doubles = other.m_doubles;
    m_floats = other.m_floats;
    m_int64s = other.m_int64s;
    m_int32s = other.m_int32s;
    m_int16s = other.m_int16s;
    m_bools = other.m_bools;
    m_texts = other.m_texts;
    if (m_allocated)
        Point();
}

XSDA::~XSDA() { Free(); }

void XSDA::Free()
{
    m_storage.clear();
    m_offsets.clear();
    m_indicators.clear();
    m_allocated = false;
    std::free(m_da);
    m_da = nullptr;
    m_doubles.clear();
    m_floats.clear();
    m_int64s.clear();
    m_int32s.clear();
    m_int16s.clear();
    m_bools.clear();
    m_texts.clear();
}

void XSDA::SetCapacity(short n)
{
    Free();
    if (n < 1)
        n = 1;
    m_da = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    if (m_da == nullptr)
        throw std::bad_alloc();
    m_da->version = SQLDA_VERSION1;
    m_da->sqln = n;
    const auto size = static_cast<size_t>(n);
    m_doubles.assign(size, 0.0);
    m_floats.assign(size, 0.0f);
    m_int64s.assign(size, 0);
    m_int32s.assign(size, 0);
    m_int16s.assign(size, 0);
    m_bools.assign(size, 0);
    m_texts.assign(size, std::string());
}

int XSDA::Count() const
{
    if (m_da == nullptr)
        return 0;
    // A descriptor that was too small reports more columns than it holds.
    return std::min<int>(m_da->sqld, m_da->sqln);
}

void XSDA::AllocVariables()
{
    const int count = Count();
    m_offsets.assign(static_cast<size_t>(count), 0);
    size_t words = 0;
    for (int i = 0; i < count; ++i)
    {
        m_offsets[static_cast<size_t>(i)] = words;
        words += (StorageBytes(m_da->sqlvar[i]) + 7) / 8;
    }
    m_storage.assign(std::max<size_t>(words, 1), 0);
    m_indicators.assign(static_cast<size_t>(count), -1);
    m_allocated = true;
    Point();
    for (int i = 0; i < count; ++i)
        InitialContent(m_da->sqlvar[i], m_da->sqlvar[i].sqldata);
}

// Aims every column's data and indicator pointers at this object's storage.
void XSDA::Point()
{
    auto* base = reinterpret_cast<char*>(m_storage.data());
    for (size_t i = 0; i < m_offsets.size(); ++i)
    {
        XSQLVAR& var = m_da->sqlvar[i];
        var.sqldata = base + m_offsets[i] * 8;
        var.sqlind = HasIndicator(var) ? &m_indicators[i] : nullptr;
    }
}

XSQLVAR& XSDA::Var(int index, const char* context)
{
    if (index < 1 || index > Count())
        Fail(context, IndexOutOfRange);
    return m_da->sqlvar[index - 1];
}

XSQLVAR& XSDA::Storage(int index, const char* context)
{
    XSQLVAR& var = Var(index, context);
    if (!m_allocated || static_cast<size_t>(index) > m_offsets.size())
        AllocVariables();
    return var;
}

void XSDA::SetNull(int index)
{
    XSQLVAR& var = Storage(index, "XSDA::SetNull");
    if (!HasIndicator(var))
        Fail("XSDA::SetNull", "This parameter can't be null.");
    *var.sqlind = -1;
}

bool XSDA::IsNull(int index)
{
    XSQLVAR& var = Storage(index, "XSDA::IsNull");
    return HasIndicator(var) && *var.sqlind != 0;
}

FBL::DataType XSDA::GetType(int index)
{
    XSQLVAR& var = Var(index, "XSDA::GetType");
    switch (BaseType(var))
    {
    case SQL_VARYING:
    case SQL_TEXT:
        return FBL::sdString;
    case SQL_DOUBLE:
        return FBL::sdDouble;
    case SQL_FLOAT:
        return FBL::sdFloat;
    case SQL_LONG:
        return FBL::sdInteger;
    case SQL_SHORT:
        return FBL::sdSmallint;
    case SQL_TIMESTAMP:
        return FBL::sdTimestamp;
    case SQL_BLOB:
        return FBL::sdBlob;
    case SQL_ARRAY:
        return FBL::sdArray;
    case SQL_TYPE_TIME:
        return FBL::sdTime;
    case SQL_TYPE_DATE:
        return FBL::sdDate;
    case SQL_INT64:
        return FBL::sdLargeint;
    default:
        Fail("XSDA::GetType", UnknownType);
    }
}

int XSDA::GetSize(int index) { return Var(index, "XSDA::GetSize").sqllen; }

int XSDA::GetScale(int index) { return Places(Var(index, "XSDA::GetScale")); }

CWideString XSDA::GetName(int index)
{
    XSQLVAR& var = Var(index, "XSDA::GetName");
    return FromCodePage(var.sqlname, std::clamp<int>(var.sqlname_length, 0, sizeof var.sqlname), CodePageUtf8);
}

CWideString XSDA::GetAlias(int index)
{
    XSQLVAR& var = Var(index, "XSDA::GetAlias");
    return FromCodePage(var.aliasname, std::clamp<int>(var.aliasname_length, 0, sizeof var.aliasname), CodePageUtf8);
}

CWideString XSDA::GetTable(int index)
{
    XSQLVAR& var = Var(index, "XSDA::GetTable");
    return FromCodePage(var.relname, std::clamp<int>(var.relname_length, 0, sizeof var.relname), CodePageUtf8);
}

int XSDA::FindByName(const CWideString& name, bool aliases, const char* context)
{
    if (name.IsEmpty())
        Fail(context, "Unexpected null pointer detected.");
    char key[33];
    ToAnsiBuffer(name, key, sizeof key);
    const int length = static_cast<int>(std::strlen(key));
    for (int i = 0; i < length; ++i)
        if (key[i] >= 'a' && key[i] <= 'z')
            key[i] = static_cast<char>(key[i] - 'a' + 'A');
    for (int i = 0; i < Count(); ++i)
    {
        const XSQLVAR& var = m_da->sqlvar[i];
        const short n = aliases ? var.aliasname_length : var.sqlname_length;
        const char* text = aliases ? var.aliasname : var.sqlname;
        if (n == length && std::memcmp(text, key, static_cast<size_t>(length)) == 0)
            return i + 1;
    }
    return 0;
}

int XSDA::GetVarNum(const CWideString& name)
{
    int found = FindByName(name, false, "XSDA::GetVarNum");
    return found != 0 ? found : GetVarNumAlias(name);
}

int XSDA::GetVarNumAlias(const CWideString& name) { return FindByName(name, true, "XSDA::GetVarNumAlias"); }

void XSDA::SetValue(int index, ValueKind kind, const void* value, int length)
{
    const char* context = "XSDA::SetValue";
    XSQLVAR& var = Storage(index, context);
    if (value == nullptr)
        Fail(context, "Unexpected null pointer detected.");
    const int places = Places(var);
    auto requireUnscaled = [&](const char* message = ScaleOnSet) {
        if (places != 0)
            Fail(context, message);
    };
    auto asBool = [&] { return *static_cast<const bool*>(value) ? 1 : 0; };

    switch (BaseType(var))
    {
    case SQL_VARYING:
    case SQL_TEXT:
        if (kind == vkText || kind == vkBytes)
            StoreText(var, TextArgument(var, kind, value, length, context));
        else if (kind == vkBool)
        {
            if (var.sqllen < 1)
                Fail(context, Incompatible);
            StoreText(var, *static_cast<const bool*>(value) ? "T" : "F");
        }
        else if (kind == vkDBKey && BaseType(var) == SQL_TEXT)
        {
            std::vector<char> key(static_cast<size_t>(var.sqllen));
            static_cast<const FBL::DBKey*>(value)->GetKey(key.data(), var.sqllen);
            std::memcpy(var.sqldata, key.data(), key.size());
        }
        else
            Fail(context, Incompatible);
        break;

    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    {
        const int type = BaseType(var);
        int64_t stored = 0;
        switch (kind)
        {
        case vkShort:
            requireUnscaled();
            stored = *static_cast<const int16_t*>(value);
            break;
        case vkInt:
            requireUnscaled();
            stored = *static_cast<const int32_t*>(value);
            if (type == SQL_SHORT)
                stored = CheckedInteger<int16_t>(stored, context);
            break;
        case vkInt64:
            requireUnscaled(type == SQL_INT64 ? ScaledInt64 : ScaleOnSet);
            stored = *static_cast<const int64_t*>(value);
            if (type == SQL_SHORT)
                stored = CheckedInteger<int16_t>(stored, context);
            else if (type == SQL_LONG)
                stored = CheckedInteger<int32_t>(stored, context);
            break;
        case vkFloat:
        case vkDouble:
        {
            double v = kind == vkFloat ? *static_cast<const float*>(value) : *static_cast<const double*>(value);
            double r = Rounded(v, places);
            if (type == SQL_SHORT)
                stored = CheckedFromDouble<int16_t>(r, context);
            else if (type == SQL_LONG)
                stored = CheckedFromDouble<int32_t>(r, context);
            else
                stored = CheckedFromDouble<int64_t>(r, context);
            break;
        }
        case vkBool:
            requireUnscaled(type == SQL_INT64 ? ScaledInt64 : ScaleOnSet);
            stored = asBool();
            break;
        default:
            Fail(context, Incompatible);
        }
        if (type == SQL_SHORT)
            Store<int16_t>(var.sqldata, static_cast<int16_t>(stored));
        else if (type == SQL_LONG)
            Store<int32_t>(var.sqldata, static_cast<int32_t>(stored));
        else
            Store<int64_t>(var.sqldata, stored);
        break;
    }

    case SQL_FLOAT:
        if (kind != vkFloat || places != 0)
            Fail(context, Incompatible);
        Store<float>(var.sqldata, *static_cast<const float*>(value));
        break;

    case SQL_DOUBLE:
    {
        if (kind != vkDouble)
            Fail(context, Incompatible);
        double v = *static_cast<const double*>(value);
        if (places != 0)
            v = Rounded(v, places) / PowerOfTen(places);
        Store<double>(var.sqldata, v);
        break;
    }

    case SQL_TIMESTAMP:
    {
        if (kind != vkTimestamp)
            Fail(context, Incompatible);
        Store(var.sqldata, EncodeTimestamp(*m_gds, *static_cast<const FBL::Timestamp*>(value)));
        break;
    }

    case SQL_TYPE_DATE:
    {
        if (kind != vkDate)
            Fail(context, Incompatible);
        Store(var.sqldata, EncodeDate(*m_gds, *static_cast<const FBL::Date*>(value)));
        break;
    }

    case SQL_TYPE_TIME:
    {
        if (kind != vkTime)
            Fail(context, Incompatible);
        Store(var.sqldata, EncodeTime(*m_gds, *static_cast<const FBL::Time*>(value)));
        break;
    }

    case SQL_BLOB:
    {
        if (kind != vkBlob)
            Fail(context, Incompatible);
        ISC_QUAD id{};
        static_cast<const BlobImpl*>(value)->GetId(&id);
        Store(var.sqldata, id);
        break;
    }

    case SQL_ARRAY:
    {
        if (kind != vkArray)
            Fail(context, Incompatible);
        auto* array = static_cast<ArrayImpl*>(const_cast<void*>(value));
        ISC_QUAD id{};
        array->GetId(&id);
        Store(var.sqldata, id);
        array->ClearId();
        break;
    }

    default:
        // Also the boolean and NULL types that newer servers describe.
        Fail(context, Unsupported);
    }
    if (HasIndicator(var))
        *var.sqlind = 0;
}

const void* XSDA::GetValue(int index, ValueKind kind, void* out)
{
    const char* context = "XSDA::GetValue";
    XSQLVAR& var = Storage(index, context);
    if (HasIndicator(var) && *var.sqlind != 0)
        return nullptr;
    const size_t slot = static_cast<size_t>(index - 1);
    const int places = Places(var);
    auto requireUnscaled = [&] {
        if (places != 0)
            Fail(context, ScaleOnGet);
    };

    switch (BaseType(var))
    {
    case SQL_VARYING:
    {
        const int count = std::min<int>(Load<uint16_t>(var.sqldata), std::max<short>(var.sqllen, 0));
        const char* data = var.sqldata + 2;
        switch (kind)
        {
        case vkText:
            m_texts[slot].assign(data, static_cast<size_t>(count));
            return &m_texts[slot];
        case vkBytes:
            if (out != nullptr)
                *static_cast<int*>(out) = count;
            return data;
        case vkBool:
            m_bools[slot] = TrueText(data, count) ? 1 : 0;
            return &m_bools[slot];
        default:
            Fail(context, Incompatible);
        }
    }

    case SQL_TEXT:
        switch (kind)
        {
        case vkText:
            m_texts[slot].assign(var.sqldata, static_cast<size_t>(std::max<short>(var.sqllen, 0)));
            return &m_texts[slot];
        case vkBytes:
            if (out != nullptr)
                *static_cast<int*>(out) = var.sqllen;
            return var.sqldata;
        case vkDBKey:
        {
            if (out == nullptr)
                Fail(context, "Unexpected null pointer detected.");
            auto* key = static_cast<FBL::DBKey*>(out);
            key->SetKey(var.sqldata, var.sqllen);
            return key;
        }
        case vkBool:
            m_bools[slot] = TrueText(var.sqldata, var.sqllen) ? 1 : 0;
            return &m_bools[slot];
        default:
            Fail(context, Incompatible);
        }

    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
    {
        const int type = BaseType(var);
        const int64_t v = IntegerValue(var);
        switch (kind)
        {
        case vkShort:
            requireUnscaled();
            if (type == SQL_SHORT)
                return var.sqldata;
            m_int16s[slot] = CheckedInteger<int16_t>(v, context);
            return &m_int16s[slot];
        case vkInt:
            requireUnscaled();
            if (type == SQL_LONG)
                return var.sqldata;
            m_int32s[slot] = CheckedInteger<int32_t>(v, context);
            return &m_int32s[slot];
        case vkInt64:
            requireUnscaled();
            if (type == SQL_INT64)
                return var.sqldata;
            m_int64s[slot] = v;
            return &m_int64s[slot];
        case vkFloat:
            m_floats[slot] = static_cast<float>(static_cast<double>(v) / PowerOfTen(places));
            return &m_floats[slot];
        case vkDouble:
            m_doubles[slot] = static_cast<double>(v) / PowerOfTen(places);
            return &m_doubles[slot];
        case vkBool:
            requireUnscaled();
            m_bools[slot] = v != 0 ? 1 : 0;
            return &m_bools[slot];
        default:
            Fail(context, Incompatible);
        }
    }

    case SQL_FLOAT:
        if (kind != vkFloat)
            Fail(context, Incompatible);
        return var.sqldata;

    case SQL_DOUBLE:
        if (kind != vkDouble)
            Fail(context, Incompatible);
        if (places == 0)
            return var.sqldata;
        m_doubles[slot] = Rounded(Load<double>(var.sqldata), places) / PowerOfTen(places);
        return &m_doubles[slot];

    case SQL_TIMESTAMP:
    {
        if (kind != vkTimestamp)
            Fail(context, Incompatible);
        if (out == nullptr)
            Fail(context, "Unexpected null pointer detected.");
        auto* ts = static_cast<FBL::Timestamp*>(out);
        DecodeTimestamp(*m_gds, Load<ISC_TIMESTAMP>(var.sqldata), *ts);
        return ts;
    }

    case SQL_TYPE_DATE:
    {
        if (kind != vkDate)
            Fail(context, Incompatible);
        if (out == nullptr)
            Fail(context, "Unexpected null pointer detected.");
        auto* date = static_cast<FBL::Date*>(out);
        DecodeDate(*m_gds, Load<ISC_DATE>(var.sqldata), *date);
        return date;
    }

    case SQL_TYPE_TIME:
    {
        if (kind != vkTime)
            Fail(context, Incompatible);
        if (out == nullptr)
            Fail(context, "Unexpected null pointer detected.");
        auto* time = static_cast<FBL::Time*>(out);
        DecodeTime(*m_gds, Load<ISC_TIME>(var.sqldata), *time);
        return time;
    }

    case SQL_BLOB:
    {
        if (kind != vkBlob)
            Fail(context, Incompatible);
        if (out == nullptr)
            Fail(context, "Unexpected null pointer detected.");
        const auto id = Load<ISC_QUAD>(var.sqldata);
        static_cast<BlobImpl*>(out)->SetId(&id);
        return out;
    }

    case SQL_ARRAY:
    {
        if (kind != vkArray)
            Fail(context, Incompatible);
        if (out == nullptr)
            Fail(context, "Unexpected null pointer detected.");
        const auto id = Load<ISC_QUAD>(var.sqldata);
        static_cast<ArrayImpl*>(out)->SetId(&id);
        return out;
    }

    default:
        Fail(context, UnknownType);
    }
}

}  // namespace fbl_internals
