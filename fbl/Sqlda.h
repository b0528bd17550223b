#pragma once
// The descriptor through which the client library describes a statement's
// parameters or result columns, the storage of every column's value, and the
// conversions between the callers' values and the columns' SQL types.
#include <ibase.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fbl/GDSImpl.h"
#include "fbl/Values.h"
#include "foundation/WideString.h"

namespace fbl_internals {

// The kind of value a caller hands in or asks for. The pointer passed with
// each kind: 0 ArrayImpl*, 1 BlobImpl*, 2 FBL::Date*, 3 FBL::Time*,
// 4 FBL::Timestamp*, 5 std::string*, 6 int16_t*, 7 int32_t*, 8 int64_t*,
// 9 float*, 10 double*, 11 bool*, 12 FBL::DBKey*, 13 the bytes themselves.
enum ValueKind : int
{
    vkArray = 0,
    vkBlob = 1,
    vkDate = 2,
    vkTime = 3,
    vkTimestamp = 4,
    vkText = 5,
    vkShort = 6,
    vkInt = 7,
    vkInt64 = 8,
    vkFloat = 9,
    vkDouble = 10,
    vkBool = 11,
    vkDBKey = 12,
    vkBytes = 13,
};

class XSDA
{
public:
    explicit XSDA(GDSImpl* gds, short capacity = 1);
    // Deep: descriptor, storage, indicators and slots are duplicated.
    XSDA(const XSDA& other);
    XSDA& operator=(const XSDA&) = delete;
    ~XSDA();

    // Frees everything and starts over with n empty entries.
    void SetCapacity(short n);
    // Gives every described column its storage and, when nullable, its
    // indicator (starting as NULL).
    void AllocVariables();
    void Free();

    XSQLDA* Self() { return m_da; }
    short Capacity() const { return m_da != nullptr ? m_da->sqln : 0; }
    // The number of columns the client library described.
    int Count() const;

    void SetNull(int index);
    bool IsNull(int index);
    FBL::DataType GetType(int index);
    int GetSize(int index);
    int GetScale(int index);
    CWideString GetName(int index);
    CWideString GetAlias(int index);
    CWideString GetTable(int index);
    // 1-based index of the column by name, else by alias, else 0.
    int GetVarNum(const CWideString& name);
    int GetVarNumAlias(const CWideString& name);

    // Converts and stores; length counts only for vkBytes. A failure changes nothing.
    void SetValue(int index, ValueKind kind, const void* value, int length = 0);
    // Null for a NULL column (before any type check), else the value in the
    // asked kind. For vkBytes, out is an optional int* receiving the length;
    // for the object kinds, out is the caller's object, filled and returned.
    const void* GetValue(int index, ValueKind kind, void* out = nullptr);

private:
    XSQLVAR& Var(int index, const char* context);
    XSQLVAR& Storage(int index, const char* context);
    int FindByName(const CWideString& name, bool aliases, const char* context);
    void Point();

    GDSRef m_gds;
    XSQLDA* m_da = nullptr;
    bool m_allocated = false;
    // Column storage in one block, each column 8-byte aligned.
    std::vector<uint64_t> m_storage;
    std::vector<size_t> m_offsets;
    std::vector<short> m_indicators;

    std::vector<double> m_doubles;
    std::vector<float> m_floats;
    std::vector<int64_t> m_int64s;
    std::vector<int32_t> m_int32s;
    std::vector<int16_t> m_int16s;
    std::vector<int16_t> m_bools;
    std::vector<std::string> m_texts;
};

}  // namespace fbl_internals
