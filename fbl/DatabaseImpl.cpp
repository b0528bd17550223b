#include "fbl/DatabaseImpl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "fbl/Buffers.h"
#include "fbl/EventBlock.h"
#include "fbl/Internal.h"
#include "fbl/Text.h"
#include "fbl/TransactionImpl.h"

namespace fbl_internals {
namespace {

void PauseAfterFailure()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Detaches the last object of the list until none is left; a step that keeps
// failing ends the phase after the given number of failures.
template <class T, class Step>
void DrainList(std::vector<T*>& list, Step step)
{
    int failures = 0;
    while (!list.empty() && failures <= DatabaseImpl::InactivateRetries)
    {
        try
        {
            step(list.back());
        }
        catch (const FBL::Exception&)
        {
            PauseAfterFailure();
            ++failures;
        }
    }
}

}  // namespace

DatabaseImpl::DatabaseImpl(GDSImpl* gds, const CWideString& server, const CWideString& database,
                           const CWideString& user, const CWideString& password, const CWideString& role,
                           const CWideString& createParams)
    : m_server(server),
      m_database(database),
      m_user(user),
      m_password(password),
      m_role(role),
      m_createParams(createParams),
      m_gds(gds)
{
}

DatabaseImpl::~DatabaseImpl()
{
    if (Connected())
    {
        try
        {
            Disconnect();
        }
        catch (const FBL::Exception&)
        {
            // The attachment may still be in use by the client library: keep
            // the library loaded for the rest of the process.
            m_gds->AddRef();
        }
    }
    // Events defined while not connected were never queued: only the block is left.
    delete m_events;
    // Objects still listed would otherwise keep a pointer to this object.
    for (TransactionImpl* t : m_transactions)
        t->ForgetDatabase(this);
    for (StatementLink* s : m_statements)
        s->ForgetDatabase(this);
    for (BlobLink* b : m_blobs)
        b->ForgetDatabase(this);
    for (ArrayLink* a : m_arrays)
        a->ForgetDatabase(this);
}

FBL::IDatabase* DatabaseImpl::AddRef()
{
    ++m_refs;
    return this;
}

void DatabaseImpl::Release(FBL::IDatabase*& holder) { ReleaseReference(this, m_refs, holder, "Database::Release"); }

std::string DatabaseImpl::ConnectionName() const
{
    std::string name;
    if (!m_server.IsEmpty())
        name = ToUtf8(m_server) + ":";
    return name + ToUtf8(m_database);
}

void DatabaseImpl::DetachQuietly()
{
    StatusVector status;
    m_gds->Call().isc_detach_database(status, &m_handle);
    m_handle = 0;
}

void DatabaseImpl::Connect()
{
    if (Connected())
        throw ExceptionImpl("Database::Connect", "Database is already connected.");
    if (m_database.IsEmpty())
        throw ExceptionImpl("Database::Connect", "Unspecified database name.");
    if (m_user.IsEmpty())
        throw ExceptionImpl("Database::Connect", "Unspecified user name.");

    DPB dpb(m_gds.get());
    dpb.AddText(isc_dpb_user_name, ToUtf8(m_user));
    dpb.AddText(isc_dpb_password, ToUtf8(m_password));
    if (!m_role.IsEmpty())
        dpb.AddText(isc_dpb_sql_role_name, ToUtf8(m_role));
    dpb.AddText(isc_dpb_lc_ctype, "UTF8");
    dpb.AddText(isc_dpb_utf8_filename, "");
    dpb.AddText(isc_dpb_config, RemoteOnlyConfig);
    if (m_connectTimeout > 0)
        dpb.Add32(isc_dpb_connect_timeout, m_connectTimeout);
    std::string name = ConnectionName();

    const char items[] = {isc_info_ods_version, isc_info_db_sql_dialect, isc_info_end};
    RB result(m_gds.get(), 100);
    StatusVector status;
    const EntryPoints& call = m_gds->Call();

    GDSLock lock(*m_gds);
    // Length 0: the name is NUL-terminated, so a long path is never cut.
    call.isc_attach_database(status, 0, name.c_str(), &m_handle, static_cast<short>(dpb.Length()), dpb.Data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, "Database::Connect", "isc_attach_database failed");
    }

    call.isc_database_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
    if (status.Errors())
    {
        DetachQuietly();
        throw ExceptionImpl(*m_gds, status, "Database::Connect", "isc_database_info failed");
    }

    m_odsMajor = static_cast<int>(result.GetValue(isc_info_ods_version));
    if (m_odsMajor < 10)
    {
        DetachQuietly();
        throw ExceptionImpl("Database::Connect", "Unsupported Server : wrong ODS version (%d), at least '10' required.",
                            m_odsMajor);
    }
    m_dialect = static_cast<int>(result.GetValue(isc_info_db_sql_dialect));
    if (m_dialect != 1 && m_dialect != 3)
    {
        DetachQuietly();
        throw ExceptionImpl("Database::Connect", "Dialect 1 or 3 required");
    }
}

void DatabaseImpl::Create(int dialect)
{
    if (Connected())
        throw ExceptionImpl("Database::Create", "Database is already connected.");
    if (m_database.IsEmpty())
        throw ExceptionImpl("Database::Create", "Unspecified database name.");
    if (m_user.IsEmpty())
        throw ExceptionImpl("Database::Create", "Unspecified user name.");
    if (dialect != 1 && dialect != 3)
        throw ExceptionImpl("Database::Create", "Only dialects 1 and 3 are supported.");

    // The statement carries no parameter block that could keep the client
    // from creating the file in-process, so a name without host goes over
    // loopback explicitly.
    CWideString sql(u"CREATE DATABASE '");
    if (!m_server.IsEmpty())
        sql += DoubleApostrophes(m_server) + u":";
    else
        sql += CWideString::FromUtf8(LoopbackHost) + u":";
    sql += DoubleApostrophes(m_database) + u"' ";
    sql += u"USER '" + DoubleApostrophes(m_user) + u"' ";
    if (!m_password.IsEmpty())
        sql += u"PASSWORD '" + DoubleApostrophes(m_password) + u"' ";
    if (!m_createParams.IsEmpty())
        sql += m_createParams;
    std::string text = ToUtf8(sql);

    isc_tr_handle transaction = 0;
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_dsql_execute_immediate(status, &m_handle, &transaction, 0, text.c_str(),
                                             static_cast<unsigned short>(dialect), nullptr);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, "Database::Create", "isc_dsql_execute_immediate failed");
    }
    // The new database is left attached; the caller connects with its own options.
    Disconnect();
}

void DatabaseImpl::Disconnect()
{
    if (!Connected())
        throw ExceptionImpl("Database::Disconnect", "Database is not connected.");
    Inactivate();
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_detach_database(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Database::Disconnect", "isc_detach_database failed");
    m_handle = 0;
}

void DatabaseImpl::Drop()
{
    if (!Connected())
        throw ExceptionImpl("Database::Drop", "Database is not connected.");
    Inactivate();
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_drop_database(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Database::Drop", "isc_drop_database failed");
    m_handle = 0;
}

void DatabaseImpl::Inactivate()
{
    if (!Connected())
        throw ExceptionImpl("Database::Inactivate", "Database is not connected.");
    ClearEvents();

    // Roll back what is running first, so that detaching closes no open work.
    int failures = 0;
    for (size_t i = 0; i < m_transactions.size() && failures <= InactivateRetries; ++i)
    {
        try
        {
            if (m_transactions[i]->Started())
                m_transactions[i]->Rollback();
        }
        catch (const FBL::Exception&)
        {
            PauseAfterFailure();
            ++failures;
        }
    }
    DrainList(m_blobs, [this](BlobLink* b) { b->DetachFromDatabase(this); });
    DrainList(m_arrays, [this](ArrayLink* a) { a->DetachFromDatabase(this); });
    DrainList(m_statements, [this](StatementLink* s) { s->DetachFromDatabase(this); });
    DrainList(m_transactions, [this](TransactionImpl* t) {
        if (t->Started())
            t->Rollback();
        t->DetachDatabase(this);
    });
}

void DatabaseImpl::Info(int* ods, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweepInterval,
                        bool* syncWrites, bool* reserve)
{
    if (!Connected())
        throw ExceptionImpl("Database::Info", "Database is not connected.");
    const char items[] = {isc_info_ods_version,    isc_info_ods_minor_version, isc_info_page_size,
                          isc_info_allocation,     isc_info_num_buffers,       isc_info_sweep_interval,
                          isc_info_forced_writes,  isc_info_no_reserve,        isc_info_end};
    RB result(m_gds.get(), 256);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_database_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Database::Info", "isc_database_info failed");
    }
    if (ods != nullptr)
        *ods = static_cast<int>(result.GetValue(isc_info_ods_version));
    if (odsMinor != nullptr)
        *odsMinor = static_cast<int>(result.GetValue(isc_info_ods_minor_version));
    if (pageSize != nullptr)
        *pageSize = static_cast<int>(result.GetValue(isc_info_page_size));
    if (pages != nullptr)
        *pages = static_cast<int>(result.GetValue(isc_info_allocation));
    if (buffers != nullptr)
        *buffers = static_cast<int>(result.GetValue(isc_info_num_buffers));
    if (sweepInterval != nullptr)
        *sweepInterval = static_cast<int>(result.GetValue(isc_info_sweep_interval));
    if (syncWrites != nullptr)
        *syncWrites = result.GetValue(isc_info_forced_writes) == 1;
    if (reserve != nullptr)
        *reserve = result.GetValue(isc_info_no_reserve) != 1;
}

void DatabaseImpl::Statistics(int* fetches, int* marks, int* reads, int* writes)
{
    if (!Connected())
        throw ExceptionImpl("Database::Statistics", "Database is not connected.");
    const char items[] = {isc_info_fetches, isc_info_marks, isc_info_reads, isc_info_writes, isc_info_end};
    RB result(m_gds.get(), 128);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_database_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Database::Statistics", "isc_database_info failed");
    }
    if (fetches != nullptr)
        *fetches = static_cast<int>(result.GetValue(isc_info_fetches));
    if (marks != nullptr)
        *marks = static_cast<int>(result.GetValue(isc_info_marks));
    if (reads != nullptr)
        *reads = static_cast<int>(result.GetValue(isc_info_reads));
    if (writes != nullptr)
        *writes = static_cast<int>(result.GetValue(isc_info_writes));
}

void DatabaseImpl::Counts(int* inserts, int* updates, int* deletes, int* indexReads, int* sequentialReads)
{
    if (!Connected())
        throw ExceptionImpl("Database::Counts", "Database is not connected.");
    const char items[] = {isc_info_insert_count, isc_info_update_count, isc_info_delete_count,
                          isc_info_read_idx_count, isc_info_read_seq_count, isc_info_end};
    RB result(m_gds.get(), 1024);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_database_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Database::Counts", "isc_database_info failed");
    }
    if (inserts != nullptr)
        *inserts = static_cast<int>(result.GetCountValue(isc_info_insert_count));
    if (updates != nullptr)
        *updates = static_cast<int>(result.GetCountValue(isc_info_update_count));
    if (deletes != nullptr)
        *deletes = static_cast<int>(result.GetCountValue(isc_info_delete_count));
    if (indexReads != nullptr)
        *indexReads = static_cast<int>(result.GetCountValue(isc_info_read_idx_count));
    if (sequentialReads != nullptr)
        *sequentialReads = static_cast<int>(result.GetCountValue(isc_info_read_seq_count));
}

void DatabaseImpl::Users(std::vector<CWideString>& users)
{
    if (!Connected())
        throw ExceptionImpl("Database::Users", "Database is not connected.");
    const char items[] = {isc_info_user_names, isc_info_end};
    RB result(m_gds.get(), 8000);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_database_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Database::Users", "isc_database_info failed");
    }
    users.clear();
    // Each entry: tag, 2-byte cluster length, name length, name. The walk
    // stays inside the buffer.
    const auto* p = reinterpret_cast<const uint8_t*>(result.Self());
    const int size = result.Size();
    int at = 0;
    while (at + 4 <= size && p[at] == isc_info_user_names)
    {
        int length = p[at + 3];
        if (at + 4 + length > size)
            break;
        if (length != 0)
            users.push_back(FromCodePage(reinterpret_cast<const char*>(p + at + 4), length, CodePageUtf8));
        at += length + 4;
    }
}

void DatabaseImpl::AttachTransaction(TransactionImpl* transaction)
{
    if (transaction == nullptr)
        throw ExceptionImpl("Database::AttachTransaction", "Transaction object is null.");
    m_transactions.push_back(transaction);
}

void DatabaseImpl::DetachTransaction(TransactionImpl* transaction)
{
    if (transaction == nullptr)
        throw ExceptionImpl("Database::DetachTransaction", "ITransaction object is null.");
    RemoveFirst(m_transactions, transaction);
}

void DatabaseImpl::AttachStatement(StatementLink* statement)
{
    if (statement == nullptr)
        throw ExceptionImpl("Database::AttachStatement", "Can't attach a null Statement object.");
    m_statements.push_back(statement);
}

void DatabaseImpl::DetachStatement(StatementLink* statement)
{
    if (statement == nullptr)
        throw ExceptionImpl("Database::DetachStatement", "Can't detach a null Statement object.");
    RemoveFirst(m_statements, statement);
}

void DatabaseImpl::AttachBlob(BlobLink* blob)
{
    if (blob == nullptr)
        throw ExceptionImpl("Database::AttachBlob", "Can't attach a null Blob object.");
    m_blobs.push_back(blob);
}

void DatabaseImpl::DetachBlob(BlobLink* blob)
{
    if (blob == nullptr)
        throw ExceptionImpl("Database::DetachBlob", "Can't detach a null Blob object.");
    RemoveFirst(m_blobs, blob);
}

void DatabaseImpl::AttachArray(ArrayLink* array)
{
    if (array == nullptr)
        throw ExceptionImpl("Database::AttachArray", "Can't attach a null Array object.");
    m_arrays.push_back(array);
}

void DatabaseImpl::DetachArray(ArrayLink* array)
{
    if (array == nullptr)
        throw ExceptionImpl("Database::DetachArray", "Can't detach a null Array object.");
    RemoveFirst(m_arrays, array);
}

}  // namespace fbl_internals
