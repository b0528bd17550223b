#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fbl/Internal.h"
#include "foundation/CodePage.h"
#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {

bool SameNameNoCase(const std::string& a, const std::string& b)
{
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return fold(x) == fold(y); });
}

std::string AnsiToUtf8(const std::string& text)
{
    std::u16string wide;
    QzOSAL::NarrowToUtf16(QzOSAL::CodePageAnsi, text, wide);
    return QzOSAL::Utf16ToUtf8(wide);
}

std::mutex& AnswerLock()
{
    static std::mutex lock;
    return lock;
}

// Signalled whenever an answer closes a request.
std::condition_variable& AnswerArrived()
{
    static std::condition_variable arrived;
    return arrived;
}

uint32_t Count4(const std::vector<uint8_t>& buffer, size_t at)
{
    return static_cast<uint32_t>(buffer[at]) | static_cast<uint32_t>(buffer[at + 1]) << 8 |
           static_cast<uint32_t>(buffer[at + 2]) << 16 | static_cast<uint32_t>(buffer[at + 3]) << 24;
}

}  // namespace

// The events of one database: definitions in order, the counts last seen and
// the counts the client library's callback delivered last.
class EPB
{
public:
    struct Definition
    {
        std::vector<FBL::EventInterface*> handlers;
        std::string name;
    };

    // A new name, and one that gains a handler after it had none, goes out
    // with count 0: the server answers that at once with its count of now,
    // the name's base (see TakeBase), so posts made before the registration
    // are never delivered.
    void Define(const std::string& name, FBL::EventInterface* handler)
    {
        if (name.empty())
            Fail("EPB::Define", "Zero length event names not permitted");
        if (name.size() > 127)
            Fail("EPB::Define", "Event name is too long");
        Definition* found = nullptr;
        size_t countAt = 1;
        for (auto& d : definitions)
        {
            if (SameNameNoCase(d->name, name))
            {
                found = d.get();
                countAt += 1 + d->name.size();
                break;
            }
            countAt += 1 + d->name.size() + 4;
        }
        if (found == nullptr)
        {
            definitions.push_back(std::make_unique<Definition>());
            found = definitions.back().get();
            found->name = name;
            if (events.empty())
                events.push_back(1);  // block version
            events.push_back(static_cast<uint8_t>(name.size()));
            events.insert(events.end(), name.begin(), name.end());
            events.insert(events.end(), {0, 0, 0, 0});
            // Guarded: the callback may write the result bytes meanwhile.
            std::lock_guard<std::mutex> lock(resultMutex);
            results = events;
        }
        else if (found->handlers.empty() && countAt + 4 <= events.size())
        {
            // Posts counted while the name had no handler belong to nobody.
            std::fill_n(events.begin() + static_cast<std::ptrdiff_t>(countAt), 4, uint8_t{0});
        }
        if (std::find(found->handlers.begin(), found->handlers.end(), handler) == found->handlers.end())
            found->handlers.push_back(handler);
    }

    // Calls visit(count offset) per definition; false when a buffer is out
    // of step with the list.
    template <class Visit>
    bool WalkCounts(const std::vector<uint8_t>& answer, Visit visit) const
    {
        size_t at = 1;
        for (auto& d : definitions)
        {
            const size_t item = 1 + d->name.size() + 4;
            if (at + item > events.size() || at + item > answer.size())
                return false;
            visit(at + 1 + d->name.size(), *d);
            at += item;
        }
        return true;
    }

    bool NeedsBase() const
    {
        bool needed = false;
        WalkCounts(events, [&](size_t at, const Definition&) { needed = needed || Count4(events, at) == 0; });
        return needed;
    }

    // The latest answer's counts become the base of the names that have none.
    void TakeBase()
    {
        std::vector<uint8_t> fresh;
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            fresh = results;
        }
        std::vector<uint8_t> based = events;
        const bool inStep = WalkCounts(fresh, [&](size_t at, const Definition&) {
            if (Count4(events, at) == 0)
                std::copy_n(fresh.begin() + static_cast<std::ptrdiff_t>(at), 4,
                            based.begin() + static_cast<std::ptrdiff_t>(at));
        });
        if (inStep)
            events.swap(based);
    }

    void DropHandler(FBL::EventInterface* handler)
    {
        for (auto& d : definitions)
            d->handlers.erase(std::remove(d->handlers.begin(), d->handlers.end(), handler), d->handlers.end());
    }

    void FireActions(FBL::IDatabase* database)
    {
        std::vector<uint8_t> fresh;
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            fresh = results;
        }
        // A name without a base (0) takes the answer's count as its base and
        // hears nothing of it.
        struct Fired
        {
            std::string name;
            std::vector<FBL::EventInterface*> handlers;
            uint32_t count;
        };
        std::vector<Fired> fired;
        const bool inStep = WalkCounts(fresh, [&](size_t at, const Definition& d) {
            const uint32_t now = Count4(fresh, at);
            const uint32_t before = Count4(events, at);
            if (before != 0 && now > before)
                fired.push_back({d.name, d.handlers, now - before});
        });
        if (!inStep)
            Fail("EPB::FireActions", "Internal buffer size error");
        events = fresh;
        for (const Fired& f : fired)
        {
            try
            {
                for (FBL::EventInterface* handler : f.handlers)
                    handler->HandleEvent(database, f.name, static_cast<int32_t>(f.count));
            }
            catch (...)
            {
            }
        }
    }

    // Called on the client library's thread; false when the bytes do not fit.
    bool Store(const ISC_UCHAR* updated, size_t length)
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        if (length > results.size())
            return false;
        std::memcpy(results.data(), updated, length);
        return true;
    }

    std::vector<std::unique_ptr<Definition>> definitions;
    std::vector<uint8_t> events;
    std::vector<uint8_t> results;
    std::mutex resultMutex;
};

namespace {

template <class T, class F>
void DetachEach(std::vector<T*>& list, F detach)
{
    for (T* item : std::vector<T*>(list.rbegin(), list.rend()))
    {
        try
        {
            detach(item);
        }
        catch (const FBL::Exception&)
        {
        }
    }
}

}  // namespace

DatabaseImpl::DatabaseImpl(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& role, const std::string& charset,
                           const std::string& createParams)
    : m_server(server), m_database(database), m_user(user), m_password(password), m_role(role),
      m_charset(charset), m_createParams(createParams)
{
}

DatabaseImpl::~DatabaseImpl()
{
    if (m_handle != 0)
    {
        try
        {
            Disconnect();
        }
        catch (const FBL::Exception&)
        {
        }
    }
    if (m_events != nullptr && m_queued)
    {
        // The callback must not find a deleted object.
        try
        {
            CancelEvents();
        }
        catch (const FBL::Exception&)
        {
        }
    }
    // Objects still listed would otherwise keep a pointer to this object.
    for (TransactionImpl* t : m_transactions)
        t->ForgetDatabase(this);
    for (StatementImpl* s : m_statements)
        s->ForgetDatabase();
    for (BlobImpl* b : m_blobs)
        b->ForgetDatabase();
}

FBL::IDatabase* DatabaseImpl::AddRef()
{
    ++m_refs;
    return this;
}

int DatabaseImpl::Release(FBL::IDatabase*& holder)
{
    if (dynamic_cast<DatabaseImpl*>(holder) != this)
        Fail("Database::Release", "Invalid Release()");
    holder = nullptr;
    const int refs = --m_refs;
    if (refs <= 0)
        delete this;
    return refs;
}

void DatabaseImpl::RequireConnected(const char* context)
{
    if (m_handle == 0)
        Fail(context, "Database is not connected.");
}

void DatabaseImpl::AttachTransaction(TransactionImpl* t)
{
    AttachTo(m_transactions, t, "Database::AttachTransaction", "Transaction object is null.");
}

void DatabaseImpl::DetachTransaction(TransactionImpl* t)
{
    DetachFrom(m_transactions, t, "Database::DetachTransaction", "ITransaction object is null.");
}

void DatabaseImpl::AttachStatement(StatementImpl* s)
{
    AttachTo(m_statements, s, "Database::AttachStatement", "Can't attach a null Statement object.");
}

void DatabaseImpl::DetachStatement(StatementImpl* s)
{
    DetachFrom(m_statements, s, "Database::DetachStatement", "Can't detach a null Statement object.");
}

void DatabaseImpl::AttachBlob(BlobImpl* b)
{
    AttachTo(m_blobs, b, "Database::AttachBlob", "Can't attach a null Blob object.");
}

void DatabaseImpl::DetachBlob(BlobImpl* b)
{
    DetachFrom(m_blobs, b, "Database::DetachBlob", "Can't detach a null Blob object.");
}

void DatabaseImpl::InfoRequest(const char* context, const std::vector<uint8_t>& items, int size,
                               const std::function<void(::fbl_internals::RB&)>& read)
{
    RequireConnected(context);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    ::fbl_internals::RB rb(&gds.Impl(), size);
    gds.Entries().isc_database_info(status, &m_handle, static_cast<short>(items.size()),
                                    reinterpret_cast<const char*>(items.data()), rb.Size(), rb.Self());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_database_info failed");
    Translated([&] { read(rb); });
}

void DatabaseImpl::Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweep,
                        bool* forcedWrites, bool* reserveSpace)
{
    InfoRequest("Database::Info",
                {isc_info_ods_version, isc_info_ods_minor_version, isc_info_page_size, isc_info_allocation,
                 isc_info_num_buffers, isc_info_sweep_interval, isc_info_forced_writes, isc_info_no_reserve,
                 isc_info_end},
                256, [&](::fbl_internals::RB& rb) {
                    if (odsMajor)
                        *odsMajor = static_cast<int>(rb.GetValue(isc_info_ods_version));
                    if (odsMinor)
                        *odsMinor = static_cast<int>(rb.GetValue(isc_info_ods_minor_version));
                    if (pageSize)
                        *pageSize = static_cast<int>(rb.GetValue(isc_info_page_size));
                    if (pages)
                        *pages = static_cast<int>(rb.GetValue(isc_info_allocation));
                    if (buffers)
                        *buffers = static_cast<int>(rb.GetValue(isc_info_num_buffers));
                    if (sweep)
                        *sweep = static_cast<int>(rb.GetValue(isc_info_sweep_interval));
                    if (forcedWrites)
                        *forcedWrites = rb.GetValue(isc_info_forced_writes) == 1;
                    if (reserveSpace)
                        *reserveSpace = rb.GetValue(isc_info_no_reserve) != 1;
                });
}

void DatabaseImpl::Statistics(int* fetches, int* marks, int* reads, int* writes)
{
    InfoRequest("Database::Statistics",
                {isc_info_fetches, isc_info_marks, isc_info_reads, isc_info_writes, isc_info_end}, 128,
                [&](::fbl_internals::RB& rb) {
                    if (fetches)
                        *fetches = static_cast<int>(rb.GetValue(isc_info_fetches));
                    if (marks)
                        *marks = static_cast<int>(rb.GetValue(isc_info_marks));
                    if (reads)
                        *reads = static_cast<int>(rb.GetValue(isc_info_reads));
                    if (writes)
                        *writes = static_cast<int>(rb.GetValue(isc_info_writes));
                });
}

void DatabaseImpl::Counts(int* inserts, int* updates, int* deletes, int* readIdx, int* readSeq)
{
    InfoRequest("Database::Counts",
                {isc_info_insert_count, isc_info_update_count, isc_info_delete_count, isc_info_read_idx_count,
                 isc_info_read_seq_count, isc_info_end},
                1024, [&](::fbl_internals::RB& rb) {
                    if (inserts)
                        *inserts = static_cast<int>(rb.GetCountValue(isc_info_insert_count));
                    if (updates)
                        *updates = static_cast<int>(rb.GetCountValue(isc_info_update_count));
                    if (deletes)
                        *deletes = static_cast<int>(rb.GetCountValue(isc_info_delete_count));
                    if (readIdx)
                        *readIdx = static_cast<int>(rb.GetCountValue(isc_info_read_idx_count));
                    if (readSeq)
                        *readSeq = static_cast<int>(rb.GetCountValue(isc_info_read_seq_count));
                });
}

void DatabaseImpl::Users(std::vector<std::string>& users)
{
    users.clear();
    InfoRequest("Database::Users", {isc_info_user_names, isc_info_end}, 8000, [&](::fbl_internals::RB& rb) {
        const auto* p = reinterpret_cast<const uint8_t*>(rb.Self());
        const size_t size = static_cast<size_t>(rb.Size());
        size_t at = 0;
        while (at + 3 < size && p[at] == isc_info_user_names)
        {
            const size_t length = p[at + 1] | (p[at + 2] << 8);
            if (at + 3 + length > size || length == 0)
                break;
            const size_t nameLength = std::min<size_t>(p[at + 3], length - 1);
            if (nameLength > 0)
                users.emplace_back(reinterpret_cast<const char*>(p + at + 4), nameLength);
            at += 3 + length;
        }
    });
}

void DatabaseImpl::Create(int dialect)
{
    const char* context = "Database::Create";
    if (m_handle != 0)
        Fail(context, "Database is already connected.");
    if (m_database.empty())
        Fail(context, "Unspecified database name.");
    if (m_user.empty())
        Fail(context, "Unspecified user name.");
    if (dialect != 1 && dialect != 3)
        Fail(context, "Only dialects 1 and 3 are supported.");
    // Apostrophes inside the texts are doubled, so a name cannot end the literal.
    auto quoted = [](const std::string& text) {
        std::string out;
        for (char c : text)
        {
            out += c;
            if (c == '\'')
                out += '\'';
        }
        return out;
    };
    // The statement carries no parameter block that could keep the client
    // from creating the file in-process, past the server and its logins, so
    // a name without a host goes over loopback like every attach.
    std::string sql = "CREATE DATABASE '";
    sql += (m_server.empty() ? std::string(::fbl_internals::LoopbackHost) : quoted(m_server)) + ":";
    sql += quoted(m_database) + "' ";
    sql += "USER '" + quoted(m_user) + "' ";
    if (!m_password.empty())
        sql += "PASSWORD '" + quoted(m_password) + "' ";
    sql += m_createParams;

    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    isc_tr_handle transaction = 0;
    gds.Entries().isc_dsql_execute_immediate(status, &m_handle, &transaction, 0, sql.c_str(),
                                             static_cast<unsigned short>(dialect), nullptr);
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_dsql_execute_immediate failed");
    Disconnect();
}

void DatabaseImpl::Connect()
{
    const char* context = "Database::Connect";
    if (m_handle != 0)
        Fail(context, "Database is already connected.");
    if (m_database.empty())
        Fail(context, "Unspecified database name.");
    if (m_user.empty())
        Fail(context, "Unspecified user name.");

    GDS& gds = GDS::Call();
    ::fbl_internals::DPB dpb(&gds.Impl());
    // The names cross to the server, and the file system, as UTF-8 with the
    // flag that says so: without it the client library would recode them
    // from the connection's character set, which it cannot load itself. The
    // statements' text and data stay in the caller's code page.
    Translated([&] {
        dpb.AddText(isc_dpb_user_name, AnsiToUtf8(m_user));
        dpb.AddText(isc_dpb_password, AnsiToUtf8(m_password));
        if (!m_role.empty())
            dpb.AddText(isc_dpb_sql_role_name, AnsiToUtf8(m_role));
        if (!m_charset.empty())
            dpb.AddText(isc_dpb_lc_ctype, m_charset);
        dpb.AddText(isc_dpb_utf8_filename, "");
        // A name without a host must never open the file in-process, past
        // the server and its logins.
        dpb.AddText(isc_dpb_config, ::fbl_internals::RemoteOnlyConfig);
    });
    const std::string name = AnsiToUtf8(m_server.empty() ? m_database : m_server + ":" + m_database);

    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_attach_database(status, static_cast<short>(name.size()), name.c_str(), &m_handle,
                                      static_cast<short>(dpb.Length()), dpb.Data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, "isc_attach_database failed");
    }
    auto detachQuietly = [&](StatusVector& detachStatus) {
        detachStatus.Reset();
        gds.Entries().isc_detach_database(detachStatus, &m_handle);
        m_handle = 0;
    };

    status.Reset();
    const char items[] = {isc_info_ods_version, isc_info_db_sql_dialect, isc_info_end};
    ::fbl_internals::RB rb(&gds.Impl(), 100);
    gds.Entries().isc_database_info(status, &m_handle, sizeof items, items, rb.Size(), rb.Self());
    if (status.Errors())
    {
        StatusVector detachStatus;
        detachQuietly(detachStatus);
        throw ExceptionImpl(detachStatus, context, "isc_database_info failed");
    }
    int ods = 0;
    int dialect = 0;
    try
    {
        ods = static_cast<int>(rb.GetValue(isc_info_ods_version));
        dialect = static_cast<int>(rb.GetValue(isc_info_db_sql_dialect));
    }
    catch (const ::FBL::Exception& e)
    {
        detachQuietly(status);
        throw ExceptionImpl::From(e);
    }
    if (ods <= 9)
    {
        detachQuietly(status);
        throw ExceptionImpl(context, "Unsupported Server : wrong ODS version (%d), at least '10' required.", ods);
    }
    m_dialect = dialect;
    if (dialect != 1 && dialect != 3)
    {
        detachQuietly(status);
        Fail(context, "Dialect 1 or 3 required");
    }
}

void DatabaseImpl::Inactivate()
{
    RequireConnected("Database::Inactivate");
    ClearEvents();
    for (TransactionImpl* t : std::vector<TransactionImpl*>(m_transactions))
    {
        if (t->Started())
        {
            try
            {
                t->Rollback();
            }
            catch (const FBL::Exception&)
            {
            }
        }
    }
    // An object whose detach fails still points at this database: it stays
    // listed, so that the destructor can cut its link, and each walk ends
    // after one attempt per object.
    DetachEach(m_blobs, [](BlobImpl* b) { b->DetachDatabase(); });
    DetachEach(m_statements, [](StatementImpl* s) { s->DetachDatabase(); });
    DetachEach(m_transactions, [this](TransactionImpl* t) { t->DetachDatabase(this); });
}

void DatabaseImpl::Detach(bool drop)
{
    const char* context = drop ? "Database::Drop" : "Database::Disconnect";
    RequireConnected(context);
    Inactivate();
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    if (drop)
        gds.Entries().isc_drop_database(status, &m_handle);
    else
        gds.Entries().isc_detach_database(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(status, context, drop ? "isc_drop_database failed" : "isc_detach_database failed");
    m_handle = 0;
}

void DatabaseImpl::Disconnect() { Detach(false); }
void DatabaseImpl::Drop() { Detach(true); }

void DatabaseImpl::DefineEvent(const std::string& name, FBL::EventInterface* handler)
{
    const char* context = "Database::DefineEvent";
    if (name.empty())
        Fail(context, "Null pointer reference detected.");
    // A null handler would be called when the event fires.
    if (handler == nullptr)
        Fail(context, "Null pointer reference detected.");
    if (m_eventError)
        Fail(context, "An error condition was detected by the asynchronous EventHandler() method.");
    if (m_events == nullptr)
        m_events = std::make_unique<EPB>();
    CancelEvents();
    m_events->Define(name, handler);
    QueueEvents();
    if (m_events->NeedsBase())
        AwaitBase();
}

void DatabaseImpl::AwaitBase()
{
    {
        std::unique_lock<std::mutex> lock(AnswerLock());
        // Without an answer in time the first one to come gives the base,
        // later; only posts made before it are then lost to the new name.
        if (!AnswerArrived().wait_for(lock, m_eventBaseWait, [&] { return !m_queued.load(); }))
            return;
    }
    if (!m_pending)
        return;
    m_events->TakeBase();
    // Counts that grew for the names that had a base come back at once.
    QueueEvents();
}

void DatabaseImpl::QueueEvents()
{
    if (m_events == nullptr || m_queued)
        return;
    if (m_handle == 0)
        Fail("Database::QueueEvents", "Database is not connected");
    m_pending = false;
    m_queued = true;
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_que_events(status, &m_handle, &m_requestId, static_cast<short>(m_events->events.size()),
                                 m_events->events.data(), &DatabaseImpl::EventHandler, this);
    if (status.Errors())
    {
        m_requestId = 0;
        m_queued = false;
        throw ExceptionImpl(status, "Database::QueueEvents", "isc_que_events failed");
    }
}

void DatabaseImpl::CancelEvents()
{
    if (m_events == nullptr || !m_queued)
        return;
    if (m_handle == 0)
        Fail("Database::CancelEvents", "Database is not connected");
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_cancel_events(status, &m_handle, &m_requestId);
    if (status.Errors())
        throw ExceptionImpl(status, "Database::CancelEvents", "isc_cancel_events failed");
    m_requestId = 0;
    m_queued = false;
    m_eventError = false;
}

void DatabaseImpl::EventHandler(void* object, ISC_USHORT length, const ISC_UCHAR* updated)
{
    auto* self = static_cast<DatabaseImpl*>(object);
    if (length != 0 && updated != nullptr && self->m_events != nullptr)
    {
        if (self->m_events->Store(updated, length))
            self->m_pending = true;
        else
            self->m_eventError = true;
    }
    {
        // Last: the owning thread reads the results once it sees this.
        std::lock_guard<std::mutex> lock(AnswerLock());
        self->m_queued = false;
    }
    AnswerArrived().notify_all();
}

void DatabaseImpl::DispatchEvents()
{
    if (m_queued || m_events == nullptr)
        return;
    const char* context = "Database::DispatchEvents";
    if (m_handle == 0)
        Fail(context, "Database is not connected.");
    if (m_eventError)
        Fail(context, "An error condition was detected by the asynchronous EventHandler() method.");
    if (m_pending)
        m_events->FireActions(this);
    QueueEvents();
}

void DatabaseImpl::ClearEvents()
{
    CancelEvents();
    m_events.reset();
    m_requestId = 0;
}

void DatabaseImpl::RemoveEventHandler(FBL::EventInterface* handler)
{
    if (m_events == nullptr)
        return;
    CancelEvents();
    m_events->DropHandler(handler);
    QueueEvents();
}

std::vector<uint8_t> DatabaseImpl::EventBytes() const
{
    return m_events != nullptr ? m_events->events : std::vector<uint8_t>();
}

}  // namespace drusk::fbl_internals
