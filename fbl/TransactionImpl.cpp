#include "fbl/TransactionImpl.h"

#include <algorithm>

#include "fbl/DatabaseImpl.h"
#include "fbl/Internal.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr int LostConnection = 335544741;

DatabaseImpl* CheckDatabase(FBL::IDatabase* database, const char* context, const char* nullMessage)
{
    if (database == nullptr)
        Fail(context, nullMessage);
    auto* impl = dynamic_cast<DatabaseImpl*>(database);
    if (impl == nullptr)
        throw ExceptionImpl(context, "Illegal parameter (database)");
    return impl;
}

std::unique_ptr<TPB> BuildTPB(int accessMode, int isolation, int lockResolution, int flags)
{
    auto tpb = std::make_unique<TPB>();
    tpb->AddByte(accessMode == FBL::amRead ? isc_tpb_read : isc_tpb_write);
    switch (isolation)
    {
    case FBL::ilReadCommitted:
        tpb->AddByte(isc_tpb_read_committed);
        tpb->AddByte(isc_tpb_rec_version);
        break;
    case FBL::ilReadCommittedNoVersion:
        tpb->AddByte(isc_tpb_read_committed);
        tpb->AddByte(isc_tpb_no_rec_version);
        break;
    case FBL::ilConsistency:
        tpb->AddByte(isc_tpb_consistency);
        break;
    default:
        tpb->AddByte(isc_tpb_concurrency);
        break;
    }
    tpb->AddByte(lockResolution == FBL::lrNoWait ? isc_tpb_nowait : isc_tpb_wait);
    if (flags & FBL::tfIgnoreLimbo)
        tpb->AddByte(isc_tpb_ignore_limbo);
    if (flags & FBL::tfAutoCommit)
        tpb->AddByte(isc_tpb_autocommit);
    if (flags & FBL::tfNoAutoUndo)
        tpb->AddByte(isc_tpb_no_auto_undo);
    return tpb;
}

// Detaches the last object of the list until none is left. A detach that
// keeps failing would otherwise hold destruction for ever: after the bound
// the remaining objects are told to forget this transaction.
template <class T>
void DrainOnDestroy(std::vector<T*>& list, TransactionImpl* self)
{
    int failures = 0;
    while (!list.empty() && failures < TransactionImpl::DestroyRetries)
    {
        try
        {
            list.back()->DetachFromTransaction(self);
        }
        catch (const FBL::Exception&)
        {
            ++failures;
        }
    }
    for (T* item : list)
        item->ForgetTransaction(self);
    list.clear();
}

}  // namespace

TransactionImpl::TransactionImpl(GDSImpl* gds) : m_gds(gds) {}

TransactionImpl::~TransactionImpl()
{
    if (Started())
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
    DrainOnDestroy(m_blobs, this);
    DrainOnDestroy(m_arrays, this);
    DrainOnDestroy(m_statements, this);
    int failures = 0;
    while (!m_databases.empty() && failures < 10)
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
    // Databases still listed would keep a pointer to this transaction.
    for (DatabaseImpl* db : m_databases)
    {
        try
        {
            db->DetachTransaction(this);
        }
        catch (const FBL::Exception&)
        {
        }
    }
}

FBL::ITransaction* TransactionImpl::AddRef()
{
    ++m_refs;
    return this;
}

void TransactionImpl::Release(FBL::ITransaction*& holder)
{
    ReleaseReference(this, m_refs, holder, "Transaction::Release");
}

void TransactionImpl::AttachDatabase(FBL::IDatabase* database, int accessMode, int isolation, int lockResolution,
                                     int flags)
{
    if (Started())
        throw ExceptionImpl("Transaction::AttachDatabase", "Can't attach a Database if Transaction started.");
    DatabaseImpl* db = CheckDatabase(database, "Transaction::AttachDatabase", "Can't attach a null Database.");
    m_tpbs.push_back(BuildTPB(accessMode, isolation, lockResolution, flags));
    m_databases.push_back(db);
    db->AttachTransaction(this);
}

void TransactionImpl::DetachDatabase(FBL::IDatabase* database)
{
    if (Started())
        throw ExceptionImpl("Transaction::DetachDatabase", "Can't detach a Database if Transaction started.");
    DatabaseImpl* db = CheckDatabase(database, "Transaction::DetachDatabase", "Can't detach a null Database.");
    auto it = std::find(m_databases.begin(), m_databases.end(), db);
    if (it != m_databases.end())
    {
        m_tpbs.erase(m_tpbs.begin() + (it - m_databases.begin()));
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
            m_tpbs.erase(m_tpbs.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void TransactionImpl::AddReservation(FBL::IDatabase* database, const CWideString& table, int kind)
{
    const char* context = "Transaction::AddReservation";
    if (Started())
        throw ExceptionImpl(context, "Can't add table reservation if Transaction started.");
    if (database == nullptr)
        throw ExceptionImpl(context, "Null IDatabase pointer detected.");
    std::string name = ToUtf8(table);
    auto* db = dynamic_cast<DatabaseImpl*>(database);
    auto it = std::find(m_databases.begin(), m_databases.end(), db);
    if (db == nullptr || it == m_databases.end())
        throw ExceptionImpl(context, "The database connection you specified is not attached to this transaction.");
    if (kind < FBL::trSharedWrite || kind > FBL::trProtectedRead)
        throw ExceptionImpl(context, "Illegal TTR value detected.");
    if (name.size() > 255)
        throw ExceptionImpl(context, "Table name of %zu bytes is too long.", name.size());
    TPB& tpb = *m_tpbs[static_cast<size_t>(it - m_databases.begin())];
    bool write = kind == FBL::trSharedWrite || kind == FBL::trProtectedWrite;
    bool shared = kind == FBL::trSharedWrite || kind == FBL::trSharedRead;
    tpb.AddByte(write ? isc_tpb_lock_write : isc_tpb_lock_read);
    tpb.AddCounted(name);
    tpb.AddByte(shared ? isc_tpb_shared : isc_tpb_protected);
}

void TransactionImpl::Start()
{
    if (Started())
        throw ExceptionImpl("Transaction::Start", "Transaction already started.");
    if (m_databases.empty())
        throw ExceptionImpl("Transaction::Start", "No Database is attached.");
    std::vector<TransactionEntry> entries;
    entries.reserve(m_databases.size());
    for (size_t i = 0; i < m_databases.size(); ++i)
    {
        if (!m_databases[i]->Connected())
            throw ExceptionImpl("Transaction::Start", "All attached Database should have been connected.");
        entries.push_back({m_databases[i]->GetHandle(), m_tpbs[i]->Length(), m_tpbs[i]->Data()});
    }
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_start_multiple(status, &m_handle, static_cast<short>(entries.size()), entries.data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, "Transaction::Start", nullptr);
    }
}

void TransactionImpl::EndAndReleaseCursors(const char* context, bool commit)
{
    if (!Started())
        throw ExceptionImpl(context, "Transaction is not started.");
    StatusVector status;
    GDSLock lock(*m_gds);
    if (commit)
        m_gds->Call().isc_commit_transaction(status, &m_handle);
    else
        m_gds->Call().isc_rollback_transaction(status, &m_handle);
    if (status.Errors())
    {
        if (!commit && status.EngineCode() == LostConnection)
            m_handle = 0;
        throw ExceptionImpl(*m_gds, status, context, nullptr);
    }
    m_handle = 0;
    for (size_t i = m_statements.size(); i-- > 0;)
    {
        try
        {
            m_statements[i]->ReleaseCursor();
        }
        catch (const FBL::Exception&)
        {
        }
    }
}

void TransactionImpl::Commit()
{
    EndAndReleaseCursors("Transaction::Commit", true);
}

void TransactionImpl::Rollback()
{
    EndAndReleaseCursors("Transaction::Rollback", false);
}

void TransactionImpl::CommitRetain()
{
    if (!Started())
        throw ExceptionImpl("Transaction::CommitRetain", "Transaction is not started.");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_commit_retaining(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Transaction::CommitRetain", nullptr);
}

void TransactionImpl::RollbackRetain()
{
    if (!Started())
        throw ExceptionImpl("Transaction::RollbackRetain", "Transaction is not started.");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_rollback_retaining(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Transaction::RollbackRetain", nullptr);
}

void TransactionImpl::AttachStatement(StatementLink* statement)
{
    if (statement == nullptr)
        throw ExceptionImpl("Transaction::AttachStatement", "Can't attach a 0 Statement object.");
    m_statements.push_back(statement);
}

void TransactionImpl::DetachStatement(StatementLink* statement)
{
    if (statement == nullptr)
        throw ExceptionImpl("Transaction::DetachStatement", "Can't detach a 0 Statement object.");
    RemoveFirst(m_statements, statement);
}

void TransactionImpl::AttachBlob(BlobLink* blob)
{
    if (blob == nullptr)
        throw ExceptionImpl("Transaction::AttachBlob", "Can't attach a 0 BlobImpl object.");
    m_blobs.push_back(blob);
}

void TransactionImpl::DetachBlob(BlobLink* blob)
{
    if (blob == nullptr)
        throw ExceptionImpl("Transaction::DetachBlob", "Can't detach a 0 BlobImpl object.");
    RemoveFirst(m_blobs, blob);
}

void TransactionImpl::AttachArray(ArrayLink* array)
{
    if (array == nullptr)
        throw ExceptionImpl("Transaction::AttachArray", "Can't attach a 0 ArrayImpl object.");
    m_arrays.push_back(array);
}

void TransactionImpl::DetachArray(ArrayLink* array)
{
    if (array == nullptr)
        throw ExceptionImpl("Transaction::DetachArray", "Can't detach a 0 ArrayImpl object.");
    RemoveFirst(m_arrays, array);
}

}  // namespace fbl_internals

namespace FBL {

ITransaction* TransactionFactory(IDatabase* database, int accessMode, int isolation, int lockResolution, int flags)
{
    using namespace fbl_internals;
    DatabaseImpl* db = CheckDatabase(database, "Transaction::AttachDatabase", "Can't attach a null Database.");
    auto transaction = std::make_unique<TransactionImpl>(db->GetGDS());
    transaction->AttachDatabase(db, accessMode, isolation, lockResolution, flags);
    return transaction.release();
}

}  // namespace FBL
