#pragma once
// The objects behind the legacy client layer's interfaces, its exceptions and
// its loader. The machinery that behaves as in the main client layer (entry
// table, lock, status vector, parameter blocks, descriptors) is that layer's.
#include <ibase.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fbl/Buffers.h"
#include "fbl/Errors.h"
#include "fbl/GDSImpl.h"
#include "fbl/Internal.h"
#include "legacy/fbl/FBL.h"

namespace fbl_internals {
class XSDA;
}

namespace drusk::fbl_internals {

using ::fbl_internals::EntryPoints;
using StatusVector = ::fbl_internals::StatusVector;
using ::fbl_internals::RemoveFirst;

// A failure found by the layer or by a date or time value: no codes.
class ExceptionHelper : public FBL::Exception
{
public:
    ExceptionHelper(const char* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* Origin() const override { return m_context.c_str(); }
    const char* ErrorMessage() const override { return m_text.c_str(); }
    int SqlCode() const override { return 0; }
    int EngineCode() const override { return 0; }

    static ExceptionHelper From(const ::FBL::Exception& e);

protected:
    ExceptionHelper() = default;
    void CopyFrom(const ::FBL::Exception& e);
    void Build(const char* context, const char* format, va_list args);

    std::string m_context;
    std::string m_text;
};

// A layer error (codes 0) or an engine error with the codes and text of a failed call.
class ExceptionImpl : public ExceptionHelper
{
public:
    ExceptionImpl(const char* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ExceptionImpl(StatusVector& status, const char* context, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The main layer's failure in this layer's narrow form, codes kept.
    static ExceptionImpl From(const ::FBL::Exception& e);
    // The loader's diagnostic text as the context, no message.
    static ExceptionImpl FromContext(const std::string& context);

    int SqlCode() const override { return m_sqlCode; }
    int EngineCode() const override { return m_engineCode; }

private:
    ExceptionImpl() = default;
    int m_sqlCode = 0;
    int m_engineCode = 0;
};

[[noreturn]] void Fail(const char* context, const char* message);

// The owner lists of attached objects; a null object fails with the caller's message.
template <class T>
void AttachTo(std::vector<T*>& list, T* item, const char* context, const char* message)
{
    if (item == nullptr)
        Fail(context, message);
    list.push_back(item);
}

template <class T>
void DetachFrom(std::vector<T*>& list, T* item, const char* context, const char* message)
{
    if (item == nullptr)
        Fail(context, message);
    RemoveFirst(list, item);
}

// Runs a step of the main layer's machinery; its failures leave as this layer's.
template <class F>
auto Translated(F&& step) -> decltype(step())
{
    try
    {
        return step();
    }
    catch (const ::fbl_internals::ExceptionImpl& e)
    {
        throw ExceptionImpl::From(e);
    }
    catch (const ::FBL::Exception& e)
    {
        throw ExceptionHelper::From(e);
    }
}

// The process-wide loader: the client library found by the legacy search.
class GDS
{
public:
    // The bound entry table, loading the library on the first call.
    static GDS& Call();
    const EntryPoints& Entries() { return m_impl->Call(); }
    ::fbl_internals::GDSImpl& Impl() { return *m_impl; }
    CCritSect& Lock() { return m_impl->Lock(); }

    // For tests: the file that was loaded, the host folder searched after
    // the registry, and forgetting the loaded library so that the next call
    // searches again.
    static std::string LoadedPath();
    static void SetHostFolder(const std::string& folder);
    static void SetSystemNames(const std::vector<std::string>& names);
    static void ResetForTests();

private:
    ::fbl_internals::GDSImpl* m_impl = nullptr;
};

class GDSLock
{
public:
    explicit GDSLock(GDS& gds) : m_lock(gds.Lock()) {}
    GDSLock(const GDSLock&) = delete;
    GDSLock& operator=(const GDSLock&) = delete;

private:
    CCritSectLock m_lock;
};

class TransactionImpl;
class StatementImpl;
class BlobImpl;
class EPB;

class ServiceImpl : public FBL::IService
{
public:
    ServiceImpl(const std::string& server, const std::string& user, const std::string& password);
    ~ServiceImpl() override;

    void Connect() override;
    bool Connected() override { return m_handle != 0; }
    void Disconnect() override;
    void GetVersion(std::string& version) override;
    void AddUser(const std::string& user, const std::string& password, const std::string& first,
                 const std::string& middle, const std::string& last) override;
    void ModifyUser(const std::string& user, const std::string& password, const std::string& first,
                    const std::string& middle, const std::string& last) override;
    void RemoveUser(const std::string& user) override;
    void ListUsers(std::vector<std::string>& users) override;
    void SetPageBuffers(const std::string& file, int32_t buffers) override;
    void SetSweepInterval(const std::string& file, int32_t interval) override;
    void SetSyncWrite(const std::string& file, bool sync) override;
    void SetReadOnly(const std::string& file, bool readOnly) override;
    void SetReserveSpace(const std::string& file, bool reserve) override;
    void Shutdown(const std::string& file, int32_t mode, int32_t seconds) override;
    void Restart(const std::string& file) override;
    void Sweep(const std::string& file) override;
    void Repair(const std::string& file, int32_t flags) override;
    void Backup(const std::string& file, const std::string& backup, int32_t flags) override;
    void Restore(const std::string& backup, const std::string& file, int32_t pageSize, int32_t flags) override;
    const char* WaitMsg() override;
    void Wait() override;
    FBL::IService* AddRef() override;
    int Release(FBL::IService*& holder) override;

private:
    class Block;
    void RequireConnected(const char* context, const char* message);
    void RequireFile(const char* context, const std::string& file);
    void Start(const Block& block, const char* context, bool wait);
    // An action on one database file carrying a single numeric or byte option, run to its end.
    void StartOnFile(const char* context, uint8_t action, const std::string& file, uint8_t tag, int32_t value);
    void SetProperty(const char* context, const std::string& file, uint8_t tag, uint8_t value);
    // One output line of the running action; false when it is empty.
    bool QueryLine(std::string& line);

    int32_t m_refs = 0;
    isc_svc_handle m_handle = 0;
    std::string m_server;
    std::string m_user;
    std::string m_password;
    std::string m_lastLine;
};

class DatabaseImpl : public FBL::IDatabase
{
public:
    DatabaseImpl(const std::string& server, const std::string& database, const std::string& user,
                 const std::string& password, const std::string& role, const std::string& charset,
                 const std::string& createParams);
    ~DatabaseImpl() override;

    const std::string& ServerName() override { return m_server; }
    const std::string& DatabaseName() override { return m_database; }
    const std::string& Username() override { return m_user; }
    const std::string& UserPassword() override { return m_password; }
    const std::string& RoleName() override { return m_role; }
    const std::string& CharSet() override { return m_charset; }
    const std::string& CreateParams() override { return m_createParams; }
    void Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweep, bool* forcedWrites,
              bool* reserveSpace) override;
    void Statistics(int* fetches, int* marks, int* reads, int* writes) override;
    void Counts(int* inserts, int* updates, int* deletes, int* readIdx, int* readSeq) override;
    void Users(std::vector<std::string>& users) override;
    int Dialect() override { return m_dialect; }
    void Create(int dialect) override;
    void Connect() override;
    bool Connected() override { return m_handle != 0; }
    void Inactivate() override;
    void Disconnect() override;
    void Drop() override;
    void DefineEvent(const std::string& name, FBL::EventInterface* handler) override;
    void ClearEvents() override;
    void DispatchEvents() override;
    void RemoveEventHandler(FBL::EventInterface* handler) override;
    FBL::IDatabase* AddRef() override;
    int Release(FBL::IDatabase*& holder) override;

    isc_db_handle* Handle() { return &m_handle; }

    void AttachTransaction(TransactionImpl* t);
    void DetachTransaction(TransactionImpl* t);
    void AttachStatement(StatementImpl* s);
    void DetachStatement(StatementImpl* s);
    void AttachBlob(BlobImpl* b);
    void DetachBlob(BlobImpl* b);

    // The bytes of the event block as queued, for tests.
    std::vector<uint8_t> EventBytes() const;
    // How long DefineEvent waits for the server's count of a new name.
    void SetEventBaseWait(std::chrono::milliseconds wait) { m_eventBaseWait = wait; }

private:
    void RequireConnected(const char* context);
    void InfoRequest(const char* context, const std::vector<uint8_t>& items, int size,
                     const std::function<void(::fbl_internals::RB&)>& read);
    void Detach(bool drop);
    void QueueEvents();
    void CancelEvents();
    // Waits for the answer to a request that carries names without a base.
    void AwaitBase();
    static void EventHandler(void* self, ISC_USHORT length, const ISC_UCHAR* updated);

    int32_t m_refs = 0;
    isc_db_handle m_handle = 0;
    std::string m_server, m_database, m_user, m_password, m_role, m_charset, m_createParams;
    int m_dialect = 3;
    std::vector<TransactionImpl*> m_transactions;
    std::vector<StatementImpl*> m_statements;
    std::vector<BlobImpl*> m_blobs;

    std::unique_ptr<EPB> m_events;
    ISC_LONG m_requestId = 0;
    // Written by the client library's thread: the queued flag last.
    std::atomic<bool> m_queued{false};
    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_eventError{false};
    std::chrono::milliseconds m_eventBaseWait{5000};
};

class TransactionImpl : public FBL::ITransaction
{
public:
    TransactionImpl() = default;
    ~TransactionImpl() override;

    void AttachDatabase(FBL::IDatabase* database, int32_t access, int32_t isolation, int32_t lockResolution,
                        int32_t flags) override;
    void DetachDatabase(FBL::IDatabase* database) override;
    // The database is going away while this transaction still lists it.
    void ForgetDatabase(DatabaseImpl* database) noexcept;
    void AddReservation(FBL::IDatabase* database, const std::string& table, int32_t kind) override;
    void Start() override;
    bool Started() override { return m_handle != 0; }
    void Commit() override;
    void Rollback() override;
    void CommitRetain() override;
    void RollbackRetain() override;
    FBL::ITransaction* AddRef() override;
    int Release(FBL::ITransaction*& holder) override;

    isc_tr_handle* Handle() { return &m_handle; }
    void AttachStatement(StatementImpl* s);
    void DetachStatement(StatementImpl* s);
    void AttachBlob(BlobImpl* b);
    void DetachBlob(BlobImpl* b);
    // The parameter block of the i-th database, for tests.
    std::vector<uint8_t> BlockOf(int index) const;

private:
    void RequireStarted(const char* context);
    void FreeCursors();
    // Commits or rolls back the work so far through the given entry point; the transaction stays open.
    void Retain(const char* context, decltype(EntryPoints::isc_commit_retaining) EntryPoints::*entry);

    int32_t m_refs = 0;
    isc_tr_handle m_handle = 0;
    std::vector<DatabaseImpl*> m_databases;
    std::vector<StatementImpl*> m_statements;
    std::vector<BlobImpl*> m_blobs;
    std::vector<std::unique_ptr<::fbl_internals::TPB>> m_blocks;
};

class BlobImpl : public FBL::IBlob
{
public:
    BlobImpl(FBL::IDatabase* database, FBL::ITransaction* transaction);
    ~BlobImpl() override;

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
    int Release(FBL::IBlob*& holder) override;

    void SetId(const ISC_QUAD* id);
    void GetId(ISC_QUAD* id) const;
    void DetachDatabase();
    void DetachTransaction();
    void ForgetDatabase() noexcept { m_database = nullptr; }
    DatabaseImpl* DatabaseObject() const { return m_database; }
    TransactionImpl* TransactionObject() const { return m_transaction; }

private:
    void RequireOpen(const char* context);
    // Creating or opening needs a closed blob on a database and a transaction.
    void RequireReadyToOpen(const char* context);

    int32_t m_refs = 0;
    bool m_idAssigned = false;
    ISC_QUAD m_id{};
    isc_blob_handle m_handle = 0;
    bool m_writeMode = false;
    DatabaseImpl* m_database = nullptr;
    TransactionImpl* m_transaction = nullptr;
};

class StatementImpl : public FBL::IStatement
{
public:
    StatementImpl(FBL::IDatabase* database, FBL::ITransaction* transaction, const std::string& sql);
    ~StatementImpl() override;

    FBL::IDatabase* Database() override { return m_database; }
    FBL::ITransaction* Transaction() override { return m_transaction; }
    void Prepare(const std::string& sql) override;
    void Execute(const std::string& sql) override;
    void Execute() override { Execute(std::string()); }
    void ExecuteImmediate(const std::string& sql) override;
    void CursorExecute(const std::string& cursor, const std::string& sql) override;
    void CursorExecute(const std::string& cursor) override { CursorExecute(cursor, std::string()); }
    bool Fetch() override;
    int AffectedRows() override;
    void Close() override;
    FBL::StatementType Type() override { return m_type; }
    void Plan(std::string& plan) override;

    void SetNull(int param) override;
    void Set(int param, const FBL::Blob& value) override;
    void Set(int param, const FBL::DBKey& value) override;
    void Set(int param, const FBL::Time& value) override;
    void Set(int param, const FBL::Date& value) override;
    void Set(int param, const FBL::Timestamp& value) override;
    void Set(int param, double value) override;
    void Set(int param, float value) override;
    void Set(int param, int64_t value) override;
    void Set(int param, int32_t value) override;
    void Set(int param, int16_t value) override;
    void Set(int param, const std::string& value) override;
    void Set(int param, const void* bytes, int length) override;
    void Set(int param, const char* text) override;
    void Set(int param, bool value) override;

    bool IsNull(const std::string& column) override;
    bool IsNull(int column) override;

    bool Get(int column, FBL::Blob& value) override;
    bool Get(int column, FBL::DBKey& value) override;
    bool Get(int column, FBL::Time& value) override;
    bool Get(int column, FBL::Date& value) override;
    bool Get(int column, FBL::Timestamp& value) override;
    bool Get(int column, double& value) override;
    bool Get(int column, float& value) override;
    bool Get(int column, int64_t& value) override;
    bool Get(int column, int32_t& value) override;
    bool Get(int column, int16_t& value) override;
    bool Get(int column, std::string& value) override;
    bool Get(int column, void* buffer, int& size) override;
    bool Get(int column, char* buffer, int capacity) override;
    bool Get(int column, bool& value) override;

    bool Get(const std::string& column, FBL::Blob& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, FBL::DBKey& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, FBL::Time& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, FBL::Date& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, FBL::Timestamp& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, double& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, float& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, int64_t& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, int32_t& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, int16_t& value) override { return Get(Column(column), value); }
    bool Get(const std::string& column, std::string& value) override
    {
        return Get(Column(column, "Statement::GetString"), value);
    }
    bool Get(const std::string& column, void* buffer, int& size) override
    {
        return Get(Column(column, "Statement::Get[void*,int]"), buffer, size);
    }
    bool Get(const std::string& column, char* buffer, int capacity) override
    {
        return Get(Column(column, "Statement::Get[char*]"), buffer, capacity);
    }
    bool Get(const std::string& column, bool& value) override { return Get(Column(column), value); }

    int Columns() override;
    int ColumnNum(const std::string& name) override;
    std::string ColumnName(int column) override;
    std::string ColumnAlias(int column) override;
    std::string ColumnTable(int column) override;
    FBL::ColumnDataType ColumnType(int column) override;
    int ColumnSize(int column) override;
    int ColumnScale(int column) override;
    int Parameters() override;
    FBL::ColumnDataType ParameterType(int param) override;
    int ParameterSize(int param) override;
    int ParameterScale(int param) override;

    FBL::IStatement* AddRef() override;
    int Release(FBL::IStatement*& holder) override;

    void CursorFree();
    // The transaction has ended, and with it the cursor: it is closed here
    // too, even when the server, which closed it already, refuses the close.
    void TransactionEnded() noexcept;
    void DetachDatabase();
    void DetachTransaction();
    void ForgetDatabase() noexcept { m_database = nullptr; }

private:
    void AttachDatabase(DatabaseImpl* database);
    void AttachTransaction(TransactionImpl* transaction);
    void RequireReady(const char* context, const std::string& sql);
    void CloseQuietly() noexcept;
    // The common steps of every Set: checks, the descriptor's store, the flag.
    void SetValue(int param, int kind, const void* value, int length, const char* context);
    // The common steps of every Get: null for a NULL column.
    const void* GetValue(int column, int kind, void* out);
    // The number of a named column; a miss fails with `missContext`.
    int Column(const std::string& name, const char* rowContext = "Statement::Get",
               const char* missContext = "XSDA::GetValue");
    // 0 when no column or alias has the name.
    int FindColumn(const std::string& name);
    ::fbl_internals::XSDA& ParameterRow(const char* context);
    ::fbl_internals::XSDA& DescribedRow(const char* context, const char* missing);
    // Name (0), alias (1) or table (2) of a column, as the engine's bytes.
    std::string RawName(int column, int which);
    ::fbl_internals::XSDA& Row(const char* context);
    // Asks the server about the prepared statement on a connected database; read sees the answer.
    void SqlInfo(const char* context, char item, int size, const std::function<void(::fbl_internals::RB&)>& read);
    ::fbl_internals::XSDA& Params(const char* context);

    int32_t m_refs = 0;
    isc_stmt_handle m_handle = 0;
    DatabaseImpl* m_database = nullptr;
    TransactionImpl* m_transaction = nullptr;
    std::unique_ptr<::fbl_internals::XSDA> m_params;
    std::vector<uint8_t> m_paramFlags;
    std::unique_ptr<::fbl_internals::XSDA> m_row;
    bool m_cursorOpen = false;
    FBL::StatementType m_type = FBL::stUnknown;
    std::string m_sql;
};

}  // namespace drusk::fbl_internals
