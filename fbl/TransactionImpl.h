#pragma once
// The transaction object: one client transaction over the attached databases,
// each with its own parameter block.
#include <ibase.h>

#include <memory>
#include <vector>

#include "fbl/Buffers.h"
#include "fbl/GDSImpl.h"
#include "fbl/Links.h"
#include "fbl/Transaction.h"

namespace fbl_internals {

class DatabaseImpl;

// One entry of isc_start_multiple, laid out as the client library reads it.
struct TransactionEntry
{
    isc_db_handle* database;
    int tpbLength;
    const char* tpb;
};

class TransactionImpl : public FBL::ITransaction
{
public:
    explicit TransactionImpl(GDSImpl* gds);
    ~TransactionImpl() override;
    TransactionImpl(const TransactionImpl&) = delete;
    TransactionImpl& operator=(const TransactionImpl&) = delete;

    void AttachDatabase(FBL::IDatabase* database, int accessMode, int isolation, int lockResolution,
                        int flags) override;
    void DetachDatabase(FBL::IDatabase* database) override;
    void AddReservation(FBL::IDatabase* database, const CWideString& table, int kind) override;
    void Start() override;
    bool Started() override { return m_handle != 0; }
    void Commit() override;
    void Rollback() override;
    void CommitRetain() override;
    void RollbackRetain() override;
    FBL::ITransaction* AddRef() override;
    void Release(FBL::ITransaction*& holder) override;

    void AttachStatement(StatementLink* statement);
    void DetachStatement(StatementLink* statement);
    void AttachBlob(BlobLink* blob);
    void DetachBlob(BlobLink* blob);
    void AttachArray(ArrayLink* array);
    void DetachArray(ArrayLink* array);

    // The database is being destroyed while still listed here: drop it
    // without calling it.
    void ForgetDatabase(DatabaseImpl* database) noexcept;

    isc_tr_handle* GetHandle() { return &m_handle; }
    GDSImpl* GetGDS() { return m_gds.get(); }
    // The parameter block of the n-th attached database.
    const TPB& ParameterBlock(size_t index) const { return *m_tpbs.at(index); }

    // How often destruction retries a failing detach before it drops the link.
    static constexpr int DestroyRetries = 1000;

private:
    void EndAndReleaseCursors(const char* context, bool commit);

    int32_t m_refs = 0;
    isc_tr_handle m_handle = 0;
    std::vector<DatabaseImpl*> m_databases;
    std::vector<StatementLink*> m_statements;
    std::vector<BlobLink*> m_blobs;
    std::vector<ArrayLink*> m_arrays;
    std::vector<std::unique_ptr<TPB>> m_tpbs;
    GDSRef m_gds;
};

}  // namespace fbl_internals
