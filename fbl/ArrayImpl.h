#pragma once
// The array object: the description of one array column and one slice buffer
// holding all of its elements.
#include <ibase.h>

#include <memory>

#include "fbl/Array.h"
#include "fbl/GDSImpl.h"
#include "fbl/Links.h"

namespace fbl_internals {

class DatabaseImpl;
class TransactionImpl;

class ArrayImpl : public FBL::IArray, public ArrayLink
{
public:
    ArrayImpl(DatabaseImpl* database, TransactionImpl* transaction);
    ~ArrayImpl() override;
    ArrayImpl(const ArrayImpl&) = delete;
    ArrayImpl& operator=(const ArrayImpl&) = delete;

    FBL::IDatabase* Database() override;
    FBL::ITransaction* Transaction() override;
    void Lookup(const CWideString& table, const CWideString& column) override;
    void ReadTo(FBL::ArrayValueKind kind, void* buffer, int count) override;
    void WriteFrom(FBL::ArrayValueKind kind, const void* buffer, int count) override;
    FBL::DataType ElementType() override;
    int ElementSize() override;
    int ElementScale() override;
    int Dimensions() override;
    void Bounds(int dimension, int* lower, int* upper) override;
    void SetBounds(int dimension, int lower, int upper) override;
    FBL::IArray* AddRef() override;
    void Release(FBL::IArray*& holder) override;

    void AttachDatabase(FBL::IDatabase* database);
    void DetachDatabase();
    void AttachTransaction(FBL::ITransaction* transaction);
    void DetachTransaction();
    void SetId(const ISC_QUAD* id);
    void GetId(ISC_QUAD* id) const;
    void ClearId();
    // Element count, element size and buffer from the description.
    void SizeBuffer();

    int ElementCount() const { return m_elementCount; }
    int BufferSize() const { return m_bufferSize; }
    // The description as Lookup left it, for tests that build one by hand.
    ISC_ARRAY_DESC& Description() { return m_desc; }
    void MarkDescribed() { m_described = true; }
    unsigned char* Buffer() { return m_buffer.get(); }

    // The conversions between the caller's elements and the slice buffer.
    void ToCaller(FBL::ArrayValueKind kind, void* buffer, const char* context);
    void FromCaller(FBL::ArrayValueKind kind, const void* buffer, const char* context);

    // ArrayLink
    void DetachFromDatabase(DatabaseImpl* database) override;
    void DetachFromTransaction(TransactionImpl* transaction) override;
    void ForgetDatabase(DatabaseImpl* database) noexcept override;
    void ForgetTransaction(TransactionImpl* transaction) noexcept override;

private:
    void RequireDescription(const char* context) const;

    int32_t m_refs = 0;
    bool m_idAssigned = false;
    ISC_QUAD m_id{};
    bool m_described = false;
    ISC_ARRAY_DESC m_desc{};
    DatabaseImpl* m_database = nullptr;
    TransactionImpl* m_transaction = nullptr;
    std::unique_ptr<unsigned char[]> m_buffer;
    int m_bufferSize = 0;
    int m_elementCount = 0;
    int m_elementSize = 0;
    GDSRef m_gds;
};

}  // namespace fbl_internals
