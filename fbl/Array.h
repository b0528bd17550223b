#pragma once
// Access to one array column: its description, and the whole array read or
// written through one slice.
#include "fbl/GDS.h"
#include "fbl/Values.h"

namespace FBL {

// The element layout of the caller's buffer.
enum ArrayValueKind : int
{
    avDate = 0,       // FBL::Date
    avTime = 1,       // FBL::Time
    avTimestamp = 2,  // FBL::Timestamp
    avString = 3,     // zero-terminated texts at a fixed stride
    avBool = 4,       // 1 byte
    avShort = 5,
    avInt = 6,
    avInt64 = 7,
    avFloat = 8,
    avDouble = 9,
};

class IArray
{
public:
    virtual IDatabase* Database() = 0;
    virtual ITransaction* Transaction() = 0;
    virtual void Lookup(const CWideString& table, const CWideString& column) = 0;
    virtual void ReadTo(ArrayValueKind kind, void* buffer, int count) = 0;
    virtual void WriteFrom(ArrayValueKind kind, const void* buffer, int count) = 0;
    virtual DataType ElementType() = 0;
    virtual int ElementSize() = 0;
    // 0 or negative.
    virtual int ElementScale() = 0;
    virtual int Dimensions() = 0;
    // Dimensions are numbered from 0.
    virtual void Bounds(int dimension, int* lower, int* upper) = 0;
    // Only narrows.
    virtual void SetBounds(int dimension, int lower, int upper) = 0;
    virtual IArray* AddRef() = 0;
    virtual void Release(IArray*& holder) = 0;
    virtual ~IArray() = default;
};

// A new array object without description; the transaction may be null.
IArray* ArrayFactory(IDatabase* database, ITransaction* transaction);

}  // namespace FBL
