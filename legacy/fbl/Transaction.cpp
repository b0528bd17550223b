#include <algorithm>

#include "fbl/TransactionImpl.h"
#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {

TransactionImpl::~TransactionImpl()
{
    if (m_handle != 0)
    {
        try
        {
            Rollback();
        }
        catch (const FBL::Exception&)
        {
            m_handle = 0;
        }
    }
    while (!m_blobs.empty())
    {
        BlobImpl* b = m_blobs.back();
        try
        {
            b->DetachTransaction();
        }
        catch (const FBL::Exception&)
        {
        }
        RemoveFirst(m_blobs, b);
    }
    while (!m_statements.empty())
    {
        StatementImpl* s = m_statements.back();
        try
        {
            s->DetachTransaction();
        }
        catch (const FBL::Exception&)
        {
        }
        RemoveFirst(m_statements, s);
    }
    for (int failures = 0; !m_databases.empty() && failures < 10;)
    {
        try
        {
            DetachDatabase(m_databases.back());
        }
        catch (const FBL::Exception&)
        {
            ++failures;
        }
    }
}

FBL::ITransaction* TransactionImpl::AddRef()
{
    ++m_refs;
    return this;
}

int TransactionImpl::Release(FBL::ITransaction*& holder)
{
    if (dynamic_cast<TransactionImpl*>(holder) != this)
        Fail("Transaction::Release", "Invalid Release()");
    holder = nullptr;
    const int refs = --m_refs;
    if (refs <= 0)
        delete this;
    return refs;
}

void TransactionImpl::AttachDatabase(FBL::IDatabase* database, int32_t access, int32_t isolation,
                                     int32_t lockResolution, int32_t flags)
{
    const char* context = "Transaction::AttachDatabase";
    if (m_handle != 0)
        Fail(context, "Can't attach a Database if Transaction started.");
    if (database == nullptr)
        Fail(context, "Can't attach a null Database.");
    auto* db = dynamic_cast<DatabaseImpl*>(database);
    if (db == nullptr)
        Fail(context, "Illegal parameter (database)");

    auto block = std::make_unique<::fbl_internals::TPB>();
    block->AddByte(access == 1 ? isc_tpb_read : isc_tpb_write);
    switch (isolation)
    {
    case 1:
        block->AddByte(isc_tpb_read_committed);
        block->AddByte(isc_tpb_rec_version);
        break;
    case 2:
        block->AddByte(isc_tpb_read_committed);
        block->AddByte(isc_tpb_no_rec_version);
        break;
    case 3:
        block->AddByte(isc_tpb_consistency);
        break;
    default:
        block->AddByte(isc_tpb_concurrency);
        break;
    }
    block->AddByte(lockResolution == 1 ? isc_tpb_nowait : isc_tpb_wait);
    if (flags & 0x1)
        block->AddByte(isc_tpb_ignore_limbo);
    if (flags & 0x2)
        block->AddByte(isc_tpb_autocommit);
    if (flags & 0x4)
        block->AddByte(isc_tpb_no_auto_undo);

    m_databases.push_back(db);
    m_blocks.push_back(std::move(block));
    db->AttachTransaction(this);
}

void TransactionImpl::DetachDatabase(FBL::IDatabase* database)
{
    const char* context = "Transaction::DetachDatabase";
    if (m_handle != 0)
        Fail(context, "Can't detach a Database if Transaction started.");
    if (database == nullptr)
        Fail(context, "Can't detach a null Database.");
    auto* db = dynamic_cast<DatabaseImpl*>(database);
    if (db == nullptr)
        Fail(context, "Illegal parameter (database)");
    auto it = std::find(m_databases.begin(), m_databases.end(), db);
    if (it != m_databases.end())
    {
        m_blocks.erase(m_blocks.begin() + (it - m_databases.begin()));
        m_databases.erase(it);
    }
    db->DetachTransaction(this);
}

void TransactionImpl::ForgetDatabase(DatabaseImpl* database) noexcept
{
    for (size_t i = m_databases.size(); i-- > 0;)
    {
        if (m_databases[i] == database)
        {
            m_databases.erase(m_databases.begin() + static_cast<std::ptrdiff_t>(i));
            m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void TransactionImpl::AddReservation(FBL::IDatabase* database, const std::string& table, int32_t kind)
{
    const char* context = "Transaction::AddReservation";
    if (m_handle != 0)
        Fail(context, "Can't add table reservation if Transaction started.");
    if (database == nullptr)
        Fail(context, "Null IDatabase pointer detected.");
    auto* db = dynamic_cast<DatabaseImpl*>(database);
    auto it = std::find(m_databases.begin(), m_databases.end(), db);
    if (db == nullptr || it == m_databases.end())
        Fail(context, "The database connection you specified is not attached to this transaction.");
    if (kind < 0 || kind > 3)
        Fail(context, "Illegal TTR value detected.");
    // The table name goes out with a one-byte length.
    if (table.size() > 255)
        Fail(context, "Table name too long.");
    auto& block = *m_blocks[static_cast<size_t>(it - m_databases.begin())];
    block.AddByte((kind == 0 || kind == 2) ? isc_tpb_lock_write : isc_tpb_lock_read);
    block.AddCounted(table);
    block.AddByte(kind < 2 ? isc_tpb_shared : isc_tpb_protected);
}

void TransactionImpl::Start()
{
    const char* context = "Transaction::Start";
    if (m_handle != 0)
        Fail(context, "Transaction already started.");
    if (m_databases.empty())
        Fail(context, "No Database is attached.");
    std::vector<::fbl_internals::TransactionEntry> vector;
    for (size_t i = 0; i < m_databases.size(); ++i)
    {
        if (!m_databases[i]->Connected())
            Fail(context, "All attached Database should have been connected.");
        vector.push_back({m_databases[i]->Handle(), m_blocks[i]->Length(), m_blocks[i]->Data()});
    }
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_start_multiple(status, &m_handle, static_cast<short>(vector.size()), vector.data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, nullptr);
    }
}

void TransactionImpl::RequireStarted(const char* context)
{
    if (m_handle == 0)
        Fail(context, "Transaction is not started.");
}

void TransactionImpl::FreeCursors()
{
    for (auto it = m_statements.rbegin(); it != m_statements.rend(); ++it)
        (*it)->TransactionEnded();
}

void TransactionImpl::Commit()
{
    const char* context = "Transaction::Commit";
    RequireStarted(context);
    {
        GDS& gds = GDS::Call();
        GDSLock lock(gds);
        StatusVector status;
        gds.Entries().isc_commit_transaction(status, &m_handle);
        if (status.Errors())
            throw ExceptionImpl(status, context, nullptr);
        m_handle = 0;
    }
    FreeCursors();
}

void TransactionImpl::Rollback()
{
    const char* context = "Transaction::Rollback";
    RequireStarted(context);
    {
        GDS& gds = GDS::Call();
        GDSLock lock(gds);
        StatusVector status;
        gds.Entries().isc_rollback_transaction(status, &m_handle);
        if (status.Errors())
        {
            // The connection is gone: the transaction is gone with it.
            if (status.EngineCode() == 335544741)
                m_handle = 0;
            throw ExceptionImpl(status, context, nullptr);
        }
        m_handle = 0;
    }
    FreeCursors();
}

void TransactionImpl::Retain(const char* context, decltype(EntryPoints::isc_commit_retaining) EntryPoints::*entry)
{
    RequireStarted(context);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    (gds.Entries().*entry)(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(status, context, nullptr);
}

void TransactionImpl::CommitRetain() { Retain("Transaction::CommitRetain", &EntryPoints::isc_commit_retaining); }

void TransactionImpl::RollbackRetain() { Retain("Transaction::RollbackRetain", &EntryPoints::isc_rollback_retaining); }

void TransactionImpl::AttachStatement(StatementImpl* s)
{
    AttachTo(m_statements, s, "Transaction::AttachStatement", "Can't attach a 0 Statement object.");
}

void TransactionImpl::DetachStatement(StatementImpl* s)
{
    DetachFrom(m_statements, s, "Transaction::DetachStatement", "Can't detach a 0 Statement object.");
}

void TransactionImpl::AttachBlob(BlobImpl* b)
{
    AttachTo(m_blobs, b, "Transaction::AttachBlob", "Can't attach a 0 BlobImpl object.");
}

void TransactionImpl::DetachBlob(BlobImpl* b)
{
    DetachFrom(m_blobs, b, "Transaction::DetachBlob", "Can't detach a 0 BlobImpl object.");
}

std::vector<uint8_t> TransactionImpl::BlockOf(int index) const
{
    const auto& block = *m_blocks.at(static_cast<size_t>(index));
    const auto* p = reinterpret_cast<const uint8_t*>(block.Data());
    return std::vector<uint8_t>(p, p + block.Length());
}

}  // namespace drusk::fbl_internals
