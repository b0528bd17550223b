#pragma once
// The blob object: one blob handle of the client library and the blob's id.
#include <ibase.h>

#include "fbl/Blob.h"
#include "fbl/GDSImpl.h"
#include "fbl/Links.h"

namespace fbl_internals {

class DatabaseImpl;
class TransactionImpl;

class BlobImpl : public FBL::IBlob, public BlobLink
{
public:
    static constexpr int MaxSegment = 65535;

    BlobImpl(DatabaseImpl* database, TransactionImpl* transaction);
    ~BlobImpl() override;
    BlobImpl(const BlobImpl&) = delete;
    BlobImpl& operator=(const BlobImpl&) = delete;

    FBL::IDatabase* GetDatabase() override;
    FBL::ITransaction* GetTransaction() override;
    void Create() override;
    void Open() override;
    void Close() override;
    void Cancel() override;
    int Read(void* buffer, int size) override;
    void Write(const void* buffer, int size) override;
    void GetInfo(int* totalSize, int* largestSegment, int* segments) override;
    FBL::IBlob* AddRef() override;
    void Release(FBL::IBlob*& holder) override;

    void AttachDatabase(FBL::IDatabase* database);
    void DetachDatabase();
    void AttachTransaction(FBL::ITransaction* transaction);
    void DetachTransaction();
    void SetId(const ISC_QUAD* id);
    void GetId(ISC_QUAD* id) const;

    DatabaseImpl* DatabasePtr() const { return m_database; }
    TransactionImpl* TransactionPtr() const { return m_transaction; }
    bool Opened() const { return m_handle != 0; }

    // BlobLink
    void DetachFromDatabase(DatabaseImpl* database) override;
    void DetachFromTransaction(TransactionImpl* transaction) override;
    void ForgetDatabase(DatabaseImpl* database) noexcept override;
    void ForgetTransaction(TransactionImpl* transaction) noexcept override;

private:
    // A handle that outlives its attachment or transaction is dropped.
    void DropHandle() noexcept;

    int32_t m_refs = 0;
    bool m_idAssigned = false;
    ISC_QUAD m_id{};
    isc_blob_handle m_handle = 0;
    bool m_writeMode = false;
    DatabaseImpl* m_database = nullptr;
    TransactionImpl* m_transaction = nullptr;
    GDSRef m_gds;
};

}  // namespace fbl_internals
