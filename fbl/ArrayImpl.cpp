#include "fbl/ArrayImpl.h"

#include <cstring>
#include <limits>

#include "fbl/DatabaseImpl.h"
#include "fbl/DateEncoding.h"
#include "fbl/Internal.h"
#include "fbl/Text.h"
#include "fbl/TransactionImpl.h"

namespace fbl_internals {
namespace {

// Element type codes of an array description.
constexpr int ElemShort = 7;
constexpr int ElemLong = 8;
constexpr int ElemFloat = 10;
constexpr int ElemDate = 12;
constexpr int ElemTime = 13;
constexpr int ElemText = 14;
constexpr int ElemInt64 = 16;
constexpr int ElemDouble = 27;
constexpr int ElemTimestamp = 35;
constexpr int ElemVarying = 37;
constexpr int ElemCString = 40;

constexpr const char* NoDescription = "Array description not set.";

// Rounded into the element's integer type; a value that does not fit is
// refused rather than wrapped.
int64_t RoundedInteger(double v, int places, int type, const char* context)
{
    const double r = Rounded(v, places);
    if (type == ElemShort)
        return CheckedFromDouble<int16_t>(r, context);
    if (type == ElemLong)
        return CheckedFromDouble<int32_t>(r, context);
    return CheckedFromDouble<int64_t>(r, context);
}

size_t CallerStride(FBL::ArrayValueKind kind, int type, int elementLength, int elementSize)
{
    switch (kind)
    {
    case FBL::avDate:
        return sizeof(FBL::Date);
    case FBL::avTime:
        return sizeof(FBL::Time);
    case FBL::avTimestamp:
        return sizeof(FBL::Timestamp);
    case FBL::avString:
        return static_cast<size_t>(type == ElemVarying ? elementSize - 1 : elementLength + 1);
    case FBL::avBool:
        return 1;
    case FBL::avShort:
        return 2;
    case FBL::avInt:
    case FBL::avFloat:
        return 4;
    default:
        return 8;
    }
}

}  // namespace

ArrayImpl::ArrayImpl(DatabaseImpl* database, TransactionImpl* transaction) : m_gds(database->GetGDS())
{
    AttachDatabase(database);
    if (transaction != nullptr)
        AttachTransaction(transaction);
}

ArrayImpl::~ArrayImpl()
{
    if (m_transaction != nullptr)
        m_transaction->DetachArray(this);
    if (m_database != nullptr)
        m_database->DetachArray(this);
}

FBL::IArray* ArrayImpl::AddRef()
{
    ++m_refs;
    return this;
}

void ArrayImpl::Release(FBL::IArray*& holder) { ReleaseReference(this, m_refs, holder, "Array::Release"); }

FBL::IDatabase* ArrayImpl::Database()
{
    if (m_database == nullptr)
        Fail("Array::Database", "No Database is attached.");
    return m_database;
}

FBL::ITransaction* ArrayImpl::Transaction()
{
    if (m_transaction == nullptr)
        Fail("Array::Transaction", "No Transaction is attached.");
    return m_transaction;
}

void ArrayImpl::AttachDatabase(FBL::IDatabase* database)
{
    auto* db = ImplOf<DatabaseImpl>(database, "Array::AttachDatabase", "Can't attach a 0 Database object.");
    if (m_database != nullptr)
        m_database->DetachArray(this);
    m_database = db;
    m_database->AttachArray(this);
}

void ArrayImpl::DetachDatabase()
{
    if (m_database == nullptr)
        Fail("Array::DetachDatabase", "No Database was attached.");
    m_database->DetachArray(this);
    m_database = nullptr;
}

void ArrayImpl::AttachTransaction(FBL::ITransaction* transaction)
{
    auto* tx = ImplOf<TransactionImpl>(transaction, "Array::AttachTransaction", "Can't attach a 0 Transaction object.");
    if (m_transaction != nullptr)
        m_transaction->DetachArray(this);
    m_transaction = tx;
    m_transaction->AttachArray(this);
}

void ArrayImpl::DetachTransaction()
{
    if (m_transaction == nullptr)
        Fail("Array::DetachTransaction", "No Transaction was attached.");
    m_transaction->DetachArray(this);
    m_transaction = nullptr;
}

void ArrayImpl::DetachFromDatabase(DatabaseImpl*) { DetachDatabase(); }
void ArrayImpl::DetachFromTransaction(TransactionImpl*) { DetachTransaction(); }

void ArrayImpl::ForgetDatabase(DatabaseImpl* database) noexcept
{
    if (m_database == database)
        m_database = nullptr;
}

void ArrayImpl::ForgetTransaction(TransactionImpl* transaction) noexcept
{
    if (m_transaction == transaction)
        m_transaction = nullptr;
}

void ArrayImpl::SetId(const ISC_QUAD* id)
{
    if (id == nullptr)
        Fail("ArrayImpl::SetId", "0 Id reference detected.");
    m_id = *id;
    m_idAssigned = true;
}

void ArrayImpl::GetId(ISC_QUAD* id) const
{
    if (id == nullptr)
        Fail("ArrayImpl::GetId", "0 Id reference detected.");
    *id = m_id;
}

void ArrayImpl::ClearId()
{
    m_id = ISC_QUAD{};
    m_idAssigned = false;
}

void ArrayImpl::SizeBuffer()
{
    int64_t count = 1;
    for (int d = 0; d < m_desc.array_desc_dimensions && d < 16; ++d)
        count *= m_desc.array_desc_bounds[d].array_bound_upper - m_desc.array_desc_bounds[d].array_bound_lower + 1;
    if (count < 0 || count > std::numeric_limits<int>::max())
        count = 0;
    int size = m_desc.array_desc_length;
    if (m_desc.array_desc_dtype == ElemVarying)
        size += 2;
    else if (m_desc.array_desc_dtype == ElemCString)
        size += 1;
    m_elementCount = static_cast<int>(count);
    m_elementSize = size;
    int64_t bytes = count * size;
    if (bytes > std::numeric_limits<int>::max())
        Fail("ArrayImpl::SizeBuffer", "Internal buffer size discrepancy.");
    m_bufferSize = static_cast<int>(bytes);
    m_buffer = std::make_unique<unsigned char[]>(static_cast<size_t>(std::max(m_bufferSize, 1)));
}

void ArrayImpl::RequireDescription(const char* context) const
{
    if (!m_described)
        Fail(context, NoDescription);
}

void ArrayImpl::Lookup(const CWideString& table, const CWideString& column)
{
    const char* context = "Array::Lookup";
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    ClearId();
    std::string tableName = ToUtf8(table);
    std::string columnName = ToUtf8(column);
    ISC_ARRAY_DESC desc{};
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_array_lookup_bounds(status, m_database->GetHandle(), m_transaction->GetHandle(),
                                              tableName.c_str(), columnName.c_str(), &desc);
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, context, "isc_array_lookup_bounds failed.");
    }
    m_desc = desc;
    SizeBuffer();
    m_described = true;
}

FBL::DataType ArrayImpl::ElementType()
{
    RequireDescription("Array::ElementType");
    switch (m_desc.array_desc_dtype)
    {
    case ElemShort:
        return FBL::sdSmallint;
    case ElemLong:
        return FBL::sdInteger;
    case ElemFloat:
        return FBL::sdFloat;
    case ElemDate:
        return FBL::sdDate;
    case ElemTime:
        return FBL::sdTime;
    case ElemText:
    case ElemVarying:
    case ElemCString:
        return FBL::sdString;
    case ElemInt64:
        return FBL::sdLargeint;
    case ElemDouble:
        return FBL::sdDouble;
    case ElemTimestamp:
        return FBL::sdTimestamp;
    default:
        Fail("Array::ElementType", "Found an unknown sqltype !");
    }
}

int ArrayImpl::ElementSize()
{
    RequireDescription("Array::ElementSize");
    return m_desc.array_desc_length;
}

int ArrayImpl::ElementScale()
{
    RequireDescription("Array::ElementScale");
    return m_desc.array_desc_scale;
}

int ArrayImpl::Dimensions()
{
    RequireDescription("Array::Dimensions");
    return m_desc.array_desc_dimensions;
}

void ArrayImpl::Bounds(int dimension, int* lower, int* upper)
{
    const char* context = "Array::Bounds";
    RequireDescription(context);
    if (dimension < 0 || dimension >= m_desc.array_desc_dimensions)
        Fail(context, "Invalid dimension.");
    if (lower == nullptr || upper == nullptr)
        Fail(context, "0 reference detected.");
    *lower = m_desc.array_desc_bounds[dimension].array_bound_lower;
    *upper = m_desc.array_desc_bounds[dimension].array_bound_upper;
}

void ArrayImpl::SetBounds(int dimension, int lower, int upper)
{
    const char* context = "Array::SetBounds";
    RequireDescription(context);
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    if (dimension < 0 || dimension >= m_desc.array_desc_dimensions)
        Fail(context, "Invalid dimension.");
    ISC_ARRAY_BOUND& bound = m_desc.array_desc_bounds[dimension];
    if (lower < bound.array_bound_lower || lower > upper || upper > bound.array_bound_upper)
        Fail(context, "Invalid bounds. You can only narrow the bounds.");
    bound.array_bound_lower = static_cast<short>(lower);
    bound.array_bound_upper = static_cast<short>(upper);
    SizeBuffer();
}

void ArrayImpl::ReadTo(FBL::ArrayValueKind kind, void* buffer, int count)
{
    const char* context = "Array::ReadTo";
    if (!m_idAssigned)
        Fail(context, "Array Id not read from column.");
    RequireDescription(context);
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    if (count != m_elementCount)
        Fail(context, "Wrong count of array elements");
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    StatusVector status;
    GDSLock lock(*m_gds);
    ISC_LONG size = m_bufferSize;
    m_gds->Call().isc_array_get_slice(status, m_database->GetHandle(), m_transaction->GetHandle(), &m_id, &m_desc,
                                      m_buffer.get(), &size);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, context, "isc_array_get_slice failed.");
    if (size != m_bufferSize)
        Fail(context, "Internal buffer size discrepancy.");
    ToCaller(kind, buffer, context);
}

void ArrayImpl::WriteFrom(FBL::ArrayValueKind kind, const void* buffer, int count)
{
    const char* context = "Array::WriteFrom";
    RequireDescription(context);
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    if (count != m_elementCount)
        Fail(context, "Wrong count of array elements");
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    FromCaller(kind, buffer, context);
    StatusVector status;
    GDSLock lock(*m_gds);
    ISC_LONG size = m_bufferSize;
    m_gds->Call().isc_array_put_slice(status, m_database->GetHandle(), m_transaction->GetHandle(), &m_id, &m_desc,
                                      m_buffer.get(), &size);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, context, "isc_array_put_slice failed.");
    if (size != m_bufferSize)
        Fail(context, "Internal buffer size discrepancy.");
    m_idAssigned = true;
}

void ArrayImpl::ToCaller(FBL::ArrayValueKind kind, void* buffer, const char* context)
{
    const int type = m_desc.array_desc_dtype;
    const int places = -m_desc.array_desc_scale;
    const int length = m_desc.array_desc_length;
    const size_t stride = CallerStride(kind, type, length, m_elementSize);
    auto* out = static_cast<unsigned char*>(buffer);
    auto unscaled = [&] {
        if (places != 0)
            Fail(context, "NUM/DEC with scale : use GetDouble()");
    };

    for (int i = 0; i < m_elementCount; ++i)
    {
        const unsigned char* e = m_buffer.get() + static_cast<size_t>(i) * static_cast<size_t>(m_elementSize);
        unsigned char* o = out + static_cast<size_t>(i) * stride;
        switch (type)
        {
        case ElemShort:
        case ElemLong:
        case ElemInt64:
        {
            int64_t v = type == ElemShort ? Load<int16_t>(e) : type == ElemLong ? Load<int32_t>(e) : Load<int64_t>(e);
            switch (kind)
            {
            case FBL::avBool:
                unscaled();
                *o = v != 0 ? 1 : 0;
                break;
            case FBL::avShort:
                unscaled();
                Store<int16_t>(o, CheckedInteger<int16_t>(v, context));
                break;
            case FBL::avInt:
                unscaled();
                Store<int32_t>(o, CheckedInteger<int32_t>(v, context));
                break;
            case FBL::avInt64:
                unscaled();
                Store<int64_t>(o, v);
                break;
            case FBL::avFloat:
                Store<float>(o, static_cast<float>(static_cast<double>(v) / PowerOfTen(places)));
                break;
            case FBL::avDouble:
                Store<double>(o, static_cast<double>(v) / PowerOfTen(places));
                break;
            default:
                Fail(context, Incompatible);
            }
            break;
        }
        case ElemFloat:
            if (kind != FBL::avFloat || places != 0)
                Fail(context, Incompatible);
            std::memcpy(o, e, 4);
            break;
        case ElemDouble:
        {
            if (kind != FBL::avDouble)
                Fail(context, Incompatible);
            double v = Load<double>(e);
            Store<double>(o, places != 0 ? v / PowerOfTen(places) : v);
            break;
        }
        case ElemDate:
        {
            if (kind != FBL::avDate)
                Fail(context, Incompatible);
            DecodeDate(*m_gds, Load<ISC_DATE>(e), *reinterpret_cast<FBL::Date*>(o));
            break;
        }
        case ElemTime:
        {
            if (kind != FBL::avTime)
                Fail(context, Incompatible);
            DecodeTime(*m_gds, Load<ISC_TIME>(e), *reinterpret_cast<FBL::Time*>(o));
            break;
        }
        case ElemTimestamp:
        {
            if (kind != FBL::avTimestamp)
                Fail(context, Incompatible);
            DecodeTimestamp(*m_gds, Load<ISC_TIMESTAMP>(e), *reinterpret_cast<FBL::Timestamp*>(o));
            break;
        }
        case ElemText:
        case ElemVarying:
        case ElemCString:
            if (kind == FBL::avString)
            {
                size_t limit = type == ElemVarying ? static_cast<size_t>(m_elementSize - 2) : static_cast<size_t>(length);
                size_t n = 0;
                while (n < limit && e[n] != 0)
                    ++n;
                std::memcpy(o, e, n);
                o[n] = 0;
            }
            else if (kind == FBL::avBool)
                *o = TrueByte(e[0]) ? 1 : 0;
            else
                Fail(context, Incompatible);
            break;
        default:
            Fail(context, "Unknown sql type.");
        }
    }
}

void ArrayImpl::FromCaller(FBL::ArrayValueKind kind, const void* buffer, const char* context)
{
    const int type = m_desc.array_desc_dtype;
    const int places = -m_desc.array_desc_scale;
    const int length = m_desc.array_desc_length;
    const size_t stride = CallerStride(kind, type, length, m_elementSize);
    const auto* in = static_cast<const unsigned char*>(buffer);
    auto unscaled = [&] {
        if (places != 0)
            Fail(context, "NUM/DEC with scale : use SetDouble()");
    };
    auto incompatible = [&] {
        if (type == ElemInt64)
            throw ExceptionImpl(context, "Incompatible types (blr_int64 and ADT %d).", static_cast<int>(kind));
        Fail(context, Incompatible);
    };

    for (int i = 0; i < m_elementCount; ++i)
    {
        unsigned char* e = m_buffer.get() + static_cast<size_t>(i) * static_cast<size_t>(m_elementSize);
        const unsigned char* v = in + static_cast<size_t>(i) * stride;
        switch (type)
        {
        case ElemShort:
        case ElemLong:
        case ElemInt64:
        {
            int64_t value = 0;
            switch (kind)
            {
            case FBL::avBool:
                unscaled();
                value = *v != 0 ? 1 : 0;
                break;
            case FBL::avShort:
                unscaled();
                value = Load<int16_t>(v);
                break;
            case FBL::avInt:
                unscaled();
                value = Load<int32_t>(v);
                break;
            case FBL::avInt64:
                unscaled();
                value = Load<int64_t>(v);
                break;
            case FBL::avFloat:
                value = RoundedInteger(Load<float>(v), places, type, context);
                break;
            case FBL::avDouble:
                value = RoundedInteger(Load<double>(v), places, type, context);
                break;
            default:
                incompatible();
            }
            if (type == ElemShort)
                Store<int16_t>(e, CheckedInteger<int16_t>(value, context));
            else if (type == ElemLong)
                Store<int32_t>(e, CheckedInteger<int32_t>(value, context));
            else
                Store<int64_t>(e, value);
            break;
        }
        case ElemFloat:
            if (kind != FBL::avFloat || places != 0)
                Fail(context, Incompatible);
            std::memcpy(e, v, 4);
            break;
        case ElemDouble:
        {
            if (kind != FBL::avDouble)
                Fail(context, Incompatible);
            double d = Load<double>(v);
            if (places != 0)
                d = Rounded(d, places) / PowerOfTen(places);
            Store<double>(e, d);
            break;
        }
        case ElemDate:
        {
            if (kind != FBL::avDate)
                Fail(context, Incompatible);
            Store(e, EncodeDate(*m_gds, *reinterpret_cast<const FBL::Date*>(v)));
            break;
        }
        case ElemTime:
        {
            if (kind != FBL::avTime)
                Fail(context, Incompatible);
            Store(e, EncodeTime(*m_gds, *reinterpret_cast<const FBL::Time*>(v)));
            break;
        }
        case ElemTimestamp:
        {
            if (kind != FBL::avTimestamp)
                Fail(context, Incompatible);
            Store(e, EncodeTimestamp(*m_gds, *reinterpret_cast<const FBL::Timestamp*>(v)));
            break;
        }
        case ElemText:
        case ElemCString:
            if (kind == FBL::avString)
            {
                size_t n = 0;
                while (n < static_cast<size_t>(length) && v[n] != 0)
                    ++n;
                std::memcpy(e, v, n);
                std::memset(e + n, ' ', static_cast<size_t>(m_elementSize) - n);
            }
            else if (kind == FBL::avBool)
            {
                std::memset(e, ' ', static_cast<size_t>(m_elementSize));
                e[0] = *v != 0 ? 'T' : 'F';
            }
            else
                Fail(context, Incompatible);
            break;
        case ElemVarying:
            if (kind == FBL::avString)
            {
                size_t limit = static_cast<size_t>(m_elementSize - 2);
                size_t n = 0;
                while (n < limit && v[n] != 0)
                    ++n;
                std::memcpy(e, v, n);
                std::memset(e + n, 0, static_cast<size_t>(m_elementSize) - n);
            }
            else if (kind == FBL::avBool)
            {
                std::memset(e, 0, static_cast<size_t>(m_elementSize));
                Store<uint16_t>(e, 1);
                e[2] = *v != 0 ? 'T' : 'F';
            }
            else
                Fail(context, Incompatible);
            break;
        default:
            Fail(context, "Unknown sql type.");
        }
    }
}

}  // namespace fbl_internals

namespace FBL {

IArray* ArrayFactory(IDatabase* database, ITransaction* transaction)
{
    using namespace fbl_internals;
    auto* db = ImplOf<DatabaseImpl>(database, "Array::AttachDatabase", "Can't attach a 0 Database object.");
    TransactionImpl* tx = nullptr;
    if (transaction != nullptr)
        tx = ImplOf<TransactionImpl>(transaction, "Array::AttachTransaction", "Can't attach a 0 Transaction object.");
    return new ArrayImpl(db, tx);
}

}  // namespace FBL
