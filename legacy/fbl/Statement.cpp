#include <algorithm>
#include <cstring>

#include "fbl/Sqlda.h"
#include "fbl/Text.h"
#include "foundation/CodePage.h"
#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {

using ::fbl_internals::ValueKind;
using ::fbl_internals::XSDA;

constexpr const char* NotPrepared = "No statement has been prepared.";

// Moves the statement from the owner it is on, if any, onto another; each
// owner keeps the list of its statements.
template <class Owner>
void MoveTo(Owner*& link, Owner* owner, StatementImpl* self)
{
    if (link != nullptr)
        link->DetachStatement(self);
    link = owner;
    link->AttachStatement(self);
}

FBL::StatementType TypeFromEngine(int answer)
{
    switch (answer)
    {
    case isc_info_sql_stmt_select: return FBL::stSelect;
    case isc_info_sql_stmt_insert: return FBL::stInsert;
    case isc_info_sql_stmt_update: return FBL::stUpdate;
    case isc_info_sql_stmt_delete: return FBL::stDelete;
    case isc_info_sql_stmt_ddl: return FBL::stDDL;
    case isc_info_sql_stmt_exec_procedure: return FBL::stExecProcedure;
    case isc_info_sql_stmt_select_for_upd: return FBL::stSelectForUpdate;
    case isc_info_sql_stmt_set_generator: return FBL::stSetGenerator;
    default: return FBL::stUnsupported;
    }
}

}  // namespace

StatementImpl::StatementImpl(FBL::IDatabase* database, FBL::ITransaction* transaction, const std::string& sql)
{
    AttachDatabase(dynamic_cast<DatabaseImpl*>(database));
    try
    {
        if (transaction != nullptr)
            AttachTransaction(dynamic_cast<TransactionImpl*>(transaction));
        if (!sql.empty())
            Prepare(sql);
    }
    catch (...)
    {
        // No statement comes into being: nothing may keep pointing at it.
        if (m_transaction != nullptr)
            m_transaction->DetachStatement(this);
        m_database->DetachStatement(this);
        throw;
    }
}

StatementImpl::~StatementImpl()
{
    CloseQuietly();
    try
    {
        if (m_transaction != nullptr)
            m_transaction->DetachStatement(this);
        if (m_database != nullptr)
            m_database->DetachStatement(this);
    }
    catch (const FBL::Exception&)
    {
    }
}

FBL::IStatement* StatementImpl::AddRef()
{
    ++m_refs;
    return this;
}

int StatementImpl::Release(FBL::IStatement*& holder)
{
    if (dynamic_cast<StatementImpl*>(holder) != this)
        Fail("Statement::Release", "Invalid Release()");
    holder = nullptr;
    const int refs = --m_refs;
    if (refs < 1)
        delete this;
    return refs;
}

void StatementImpl::AttachDatabase(DatabaseImpl* database)
{
    if (database == nullptr)
        Fail("Statement::AttachDatabase", "Can't attach a 0 IDatabase object.");
    MoveTo(m_database, database, this);
}

void StatementImpl::AttachTransaction(TransactionImpl* transaction)
{
    if (transaction == nullptr)
        Fail("Statement::AttachTransaction", "Can't attach a 0 ITransaction object.");
    MoveTo(m_transaction, transaction, this);
}

void StatementImpl::DetachDatabase()
{
    if (m_database == nullptr)
        Fail("Statement::DetachDatabase", "No IDatabase was attached.");
    CloseQuietly();
    m_database->DetachStatement(this);
    m_database = nullptr;
}

void StatementImpl::DetachTransaction()
{
    if (m_transaction == nullptr)
        Fail("Statement::DetachTransaction", "No ITransaction was attached.");
    CloseQuietly();
    m_transaction->DetachStatement(this);
    m_transaction = nullptr;
}

void StatementImpl::CloseQuietly() noexcept
{
    try
    {
        Close();
    }
    catch (...)
    {
    }
}

void StatementImpl::RequireReady(const char* context, const std::string& sql)
{
    if (m_database == nullptr)
        Fail(context, "An IDatabase must be attached.");
    if (!m_database->Connected())
        Fail(context, "IDatabase must be connected.");
    if (m_transaction == nullptr)
        Fail(context, "An ITransaction must be attached.");
    if (!m_transaction->Started())
        Fail(context, "ITransaction must be started.");
    if (sql.empty())
        Fail(context, "SQL statement can't be 0.");
}

void StatementImpl::Prepare(const std::string& sql)
{
    const char* context = "Statement::Prepare";
    RequireReady(context, sql);
    m_sql = sql;
    CloseQuietly();

    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    const EntryPoints& call = gds.Entries();
    StatusVector status;
    call.isc_dsql_allocate_statement(status, m_database->Handle(), &m_handle);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, "isc_dsql_allocate_statement failed");
    }
    auto failClosed = [&](const std::string& where, const char* message) {
        ExceptionImpl e(status, where.c_str(), "%s", message);
        CloseQuietly();
        throw e;
    };

    int questionMarks = 0;
    int columns = 1;
    for (char c : sql)
    {
        questionMarks += c == '?' ? 1 : 0;
        columns += c == ',' ? 1 : 0;
    }
    m_row = std::make_unique<XSDA>(&gds.Impl(), static_cast<short>(std::min(columns, 32767)));
    const unsigned short dialect = static_cast<unsigned short>(m_database->Dialect());

    status.Reset();
    call.isc_dsql_prepare(status, m_transaction->Handle(), &m_handle, 0, sql.c_str(), dialect, m_row->Self());
    if (status.Errors())
        failClosed("Statement::Prepare( " + sql + " )", "isc_dsql_prepare failed");

    status.Reset();
    const char typeItem[] = {isc_info_sql_stmt_type};
    char answer[8];
    std::memset(answer, 0, sizeof answer);
    call.isc_dsql_sql_info(status, &m_handle, sizeof typeItem, typeItem, sizeof answer, answer);
    if (status.Errors())
        failClosed(context, "isc_dsql_sql_info failed");
    m_type = answer[0] == isc_info_sql_stmt_type ? TypeFromEngine(static_cast<uint8_t>(answer[3])) : FBL::stUnknown;
    if (m_type == FBL::stUnknown || m_type == FBL::stUnsupported)
    {
        CloseQuietly();
        Fail(context, "Unknown or unsupported statement type");
    }

    // The described count, which may exceed the room the descriptor had.
    auto described = [](XSDA& da) { return static_cast<int>(da.Self()->sqld); };
    if (described(*m_row) == 0)
        m_row.reset();
    else if (described(*m_row) > m_row->Capacity())
    {
        m_row->SetCapacity(static_cast<short>(described(*m_row)));
        status.Reset();
        call.isc_dsql_describe(status, &m_handle, 1, m_row->Self());
        if (status.Errors())
            failClosed(context, "isc_dsql_describe failed");
    }

    if (static_cast<short>(questionMarks) > 0)
    {
        m_params = std::make_unique<XSDA>(&gds.Impl(), static_cast<short>(questionMarks));
        status.Reset();
        call.isc_dsql_describe_bind(status, &m_handle, 1, m_params->Self());
        if (status.Errors())
            failClosed(context, "isc_dsql_describe_bind failed");
        if (described(*m_params) == 0)
            m_params.reset();
        else if (described(*m_params) > m_params->Capacity())
        {
            m_params->SetCapacity(static_cast<short>(described(*m_params)));
            status.Reset();
            call.isc_dsql_describe_bind(status, &m_handle, 1, m_params->Self());
            if (status.Errors())
                failClosed(context, "isc_dsql_describe_bind failed");
        }
    }
    if (m_params != nullptr)
    {
        m_params->AllocVariables();
        m_paramFlags.assign(static_cast<size_t>(m_params->Count()), 1);
    }
    if (m_row != nullptr)
        m_row->AllocVariables();
}

void StatementImpl::Execute(const std::string& sql)
{
    const char* context = "Statement::Execute";
    if (!sql.empty())
        Prepare(sql);
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (std::find(m_paramFlags.begin(), m_paramFlags.end(), 1) != m_paramFlags.end())
        Fail(context, "All parameters must be specified.");
    CursorFree();

    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    XSQLDA* in = m_params != nullptr ? m_params->Self() : nullptr;
    const std::string where = "Statement::Execute( " + m_sql + " )";
    if (m_type == FBL::stSelect)
    {
        gds.Entries().isc_dsql_execute(status, m_transaction->Handle(), &m_handle, 1, in);
        if (status.Errors())
            throw ExceptionImpl(status, where.c_str(), "isc_dsql_execute failed");
        m_cursorOpen = m_row != nullptr;
    }
    else
    {
        gds.Entries().isc_dsql_execute2(status, m_transaction->Handle(), &m_handle, 1, in,
                                        m_row != nullptr ? m_row->Self() : nullptr);
        if (status.Errors())
            throw ExceptionImpl(status, where.c_str(), "isc_dsql_execute2 failed");
    }
}

void StatementImpl::CursorExecute(const std::string& cursor, const std::string& sql)
{
    const char* context = "Statement::CursorExecute";
    if (cursor.empty())
        Fail(context, "Cursor name can't be 0.");
    if (!sql.empty())
        Prepare(sql);
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_type != FBL::stSelectForUpdate)
        Fail(context, "Statement must be a SELECT FOR UPDATE.");
    if (m_row == nullptr)
        Fail(context, "Statement would return no rows.");
    if (std::find(m_paramFlags.begin(), m_paramFlags.end(), 1) != m_paramFlags.end())
        Fail(context, "All parameters must be specified.");
    CursorFree();

    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_dsql_execute(status, m_transaction->Handle(), &m_handle, 1,
                                   m_params != nullptr ? m_params->Self() : nullptr);
    if (status.Errors())
        throw ExceptionImpl(status, ("Statement::CursorExecute( " + m_sql + " )").c_str(), "isc_dsql_execute failed");
    status.Reset();
    gds.Entries().isc_dsql_set_cursor_name(status, &m_handle, cursor.c_str(), 0);
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_dsql_set_cursor_name failed");
    m_cursorOpen = true;
}

void StatementImpl::ExecuteImmediate(const std::string& sql)
{
    const char* context = "Statement::ExecuteImmediate";
    RequireReady(context, sql);
    CloseQuietly();
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_dsql_execute_immediate(status, m_database->Handle(), m_transaction->Handle(), 0, sql.c_str(),
                                             static_cast<unsigned short>(m_database->Dialect()), nullptr);
    if (status.Errors())
    {
        ExceptionImpl e(status, ("Statement::ExecuteImmediate( " + sql + " )").c_str(),
                        "isc_dsql_execute_immediate failed");
        CloseQuietly();
        throw e;
    }
}

bool StatementImpl::Fetch()
{
    const char* context = "Statement::Fetch";
    if (!m_cursorOpen)
        Fail(context, "No statement has been executed or no result set available.");
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    const ISC_STATUS rc = gds.Entries().isc_dsql_fetch(status, &m_handle, 1, m_row->Self());
    if (rc == 100)
    {
        CursorFree();
        return false;
    }
    if (status.Errors())
    {
        ExceptionImpl e(status, context, "isc_dsql_fetch failed.");
        CloseQuietly();
        throw e;
    }
    return true;
}

void StatementImpl::CursorFree()
{
    if (!m_cursorOpen || m_handle == 0)
        return;
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_dsql_free_statement(status, &m_handle, DSQL_close);
    if (status.Errors())
        throw ExceptionImpl(status, "StatementImpl::CursorFree", "isc_dsql_free_statement failed.");
    m_cursorOpen = false;
}

void StatementImpl::TransactionEnded() noexcept
{
    try
    {
        CursorFree();
    }
    catch (...)
    {
    }
    m_cursorOpen = false;
}

void StatementImpl::Close()
{
    if (m_handle != 0)
    {
        GDS& gds = GDS::Call();
        GDSLock lock(gds);
        StatusVector status;
        gds.Entries().isc_dsql_free_statement(status, &m_handle, DSQL_drop);
        m_handle = 0;
        if (status.Errors())
            throw ExceptionImpl(status, "Statement::Close", "isc_dsql_free_statement failed.");
    }
    m_paramFlags.clear();
    m_params.reset();
    m_row.reset();
    m_cursorOpen = false;
    m_type = FBL::stUnknown;
}

void StatementImpl::SqlInfo(const char* context, char item, int size,
                            const std::function<void(::fbl_internals::RB&)>& read)
{
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_database == nullptr)
        Fail(context, "A Database must be attached.");
    if (!m_database->Connected())
        Fail(context, "Database must be connected.");
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    ::fbl_internals::RB rb(&gds.Impl(), size);
    const char items[] = {item};
    gds.Entries().isc_dsql_sql_info(status, &m_handle, sizeof items, items, rb.Size(), rb.Self());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_dsql_sql_info failed.");
    read(rb);
}

int StatementImpl::AffectedRows()
{
    int rows = 0;
    SqlInfo("Statement::AffectedRows", isc_info_sql_records, 1024, [&](::fbl_internals::RB& rb) {
        uint8_t sub = 0;
        switch (m_type)
        {
        case FBL::stInsert: sub = isc_info_req_insert_count; break;
        case FBL::stUpdate: sub = isc_info_req_update_count; break;
        case FBL::stDelete: sub = isc_info_req_delete_count; break;
        case FBL::stSelect: sub = isc_info_req_select_count; break;
        default: return;
        }
        rows = Translated([&] { return static_cast<int>(rb.GetValue(isc_info_sql_records, sub)); });
    });
    return rows;
}

void StatementImpl::Plan(std::string& plan)
{
    SqlInfo("Statement::Plan", isc_info_sql_get_plan, 2048, [&](::fbl_internals::RB& rb) {
        const auto* p = reinterpret_cast<const uint8_t*>(rb.Self());
        const size_t size = static_cast<size_t>(rb.Size());
        if (size < 3 || p[0] != isc_info_sql_get_plan)
            Fail("RB::GetString", "Token not found.");
        const size_t length = std::min<size_t>(p[1] | (p[2] << 8), size - 3);
        plan.assign(reinterpret_cast<const char*>(p + 3), length);
        if (!plan.empty() && plan[0] == '\n')
            plan.erase(0, 1);
    });
}

XSDA& StatementImpl::Params(const char* context)
{
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_params == nullptr)
        Fail(context, "The statement does not take parameters.");
    return *m_params;
}

XSDA& StatementImpl::Row(const char* context)
{
    if (m_row == nullptr)
        Fail(context, "The row is not initialized.");
    return *m_row;
}

namespace {

// The length of the longest start of `text` that fits `limit` bytes without
// splitting a character of the ANSI code page (a single-byte page splits
// nothing).
size_t CharacterBoundary(std::string_view text, size_t limit)
{
    const int codePage = QzOSAL::GetAnsiCodePage();
    auto width = [&](unsigned char c) -> size_t {
        switch (codePage)
        {
        case 932:
            return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
        case 936:
        case 949:
        case 950:
            return c >= 0x81 && c <= 0xFE ? 2 : 1;
        case QzOSAL::CodePageUtf8:
            return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        default:
            return 1;
        }
    };
    size_t at = 0;
    while (at < text.size())
    {
        const size_t next = at + width(static_cast<unsigned char>(text[at]));
        if (next > limit)
            break;
        at = next;
    }
    return at;
}

}  // namespace

void StatementImpl::SetValue(int param, int kind, const void* value, int length, const char* context)
{
    XSDA& params = Params(context);
    // Text longer than a text parameter's column is cut to the column.
    std::string cut;
    if ((kind == ::fbl_internals::vkText || (kind == ::fbl_internals::vkBytes && length >= 0)) && param >= 1 &&
        param <= params.Count())
    {
        const XSQLVAR& var = params.Self()->sqlvar[param - 1];
        const int type = var.sqltype & ~1;
        const std::string_view text = kind == ::fbl_internals::vkText
                                          ? std::string_view(*static_cast<const std::string*>(value))
                                          : std::string_view(static_cast<const char*>(value), static_cast<size_t>(length));
        const size_t limit = static_cast<size_t>(std::max<short>(var.sqllen, 0));
        if ((type == SQL_TEXT || type == SQL_VARYING) && text.size() > limit)
        {
            cut.assign(text.substr(0, CharacterBoundary(text, limit)));
            value = &cut;
            kind = ::fbl_internals::vkText;
        }
    }
    Translated([&] {
        if (kind < 0)
            params.SetNull(param);
        else
            params.SetValue(param, static_cast<ValueKind>(kind), value, length);
    });
    m_paramFlags.at(static_cast<size_t>(param - 1)) = 0;
}

void StatementImpl::SetNull(int param) { SetValue(param, -1, nullptr, 0, "Statement::SetNull"); }

void StatementImpl::Set(int param, const FBL::Blob& value)
{
    const char* context = "Statement::Set[Blob]";
    Params(context);
    auto* blob = dynamic_cast<BlobImpl*>(value.intf());
    if (blob == nullptr)
        Fail(context, "Null pointer detected");
    if (blob->DatabaseObject() != m_database)
        Fail(context, "IBlob and Statement attached to different databases");
    if (blob->TransactionObject() != m_transaction)
        Fail(context, "IBlob and Statement attached to different transactions");
    // The descriptor's own checks, with its context: it stores the id.
    const char* descriptor = "XSDA::SetValue";
    if (param < 1 || param > m_params->Count())
        Fail(descriptor, "Variable index out of range.");
    XSQLVAR& var = m_params->Self()->sqlvar[param - 1];
    if ((var.sqltype & ~1) != SQL_BLOB)
        Fail(descriptor, ::fbl_internals::Incompatible);
    ISC_QUAD id{};
    blob->GetId(&id);
    std::memcpy(var.sqldata, &id, sizeof id);
    if (var.sqlind != nullptr)
        *var.sqlind = 0;
    m_paramFlags.at(static_cast<size_t>(param - 1)) = 0;
}

void StatementImpl::Set(int param, const FBL::DBKey& value)
{
    const char* context = "Statement::Set[DBKey]";
    Params(context);
    // The key is read as the descriptor reads it: an unassigned one fails in
    // its own GetKey.
    std::vector<uint8_t> bytes(static_cast<size_t>(value.Size()));
    value.GetKey(bytes.data(), value.Size());
    ::FBL::DBKey key;
    Translated([&] { key.SetKey(bytes.data(), static_cast<int>(bytes.size())); });
    SetValue(param, ::fbl_internals::vkDBKey, &key, 0, context);
}

void StatementImpl::Set(int param, const FBL::Time& value)
{
    if (m_database != nullptr && m_database->Dialect() == 1)
        Fail("Statement::Set[Time]", "Requires use of a dialect 3 database.");
    ::FBL::Time time(static_cast<int>(value.Seconds()));
    SetValue(param, ::fbl_internals::vkTime, &time, 0, "Statement::Set[Time]");
}

void StatementImpl::Set(int param, const FBL::Date& value)
{
    ::FBL::Date date(static_cast<int>(value.DayNumber()));
    if (m_database != nullptr && m_database->Dialect() == 1)
    {
        ::FBL::Timestamp stamp(date, ::FBL::Time());
        SetValue(param, ::fbl_internals::vkTimestamp, &stamp, 0, "Statement::Set[Date]");
        return;
    }
    SetValue(param, ::fbl_internals::vkDate, &date, 0, "Statement::Set[Date]");
}

void StatementImpl::Set(int param, const FBL::Timestamp& value)
{
    ::FBL::Timestamp stamp(::FBL::Date(static_cast<int>(value.DayNumber())),
                           ::FBL::Time(static_cast<int>(value.Seconds())));
    SetValue(param, ::fbl_internals::vkTimestamp, &stamp, 0, "Statement::Set[Timestamp]");
}

void StatementImpl::Set(int param, double value) { SetValue(param, ::fbl_internals::vkDouble, &value, 0, "Statement::Set[double]"); }
void StatementImpl::Set(int param, float value) { SetValue(param, ::fbl_internals::vkFloat, &value, 0, "Statement::Set[float]"); }
void StatementImpl::Set(int param, int64_t value) { SetValue(param, ::fbl_internals::vkInt64, &value, 0, "Statement::Set[int64]"); }
void StatementImpl::Set(int param, int32_t value) { SetValue(param, ::fbl_internals::vkInt, &value, 0, "Statement::Set[int]"); }
void StatementImpl::Set(int param, int16_t value) { SetValue(param, ::fbl_internals::vkShort, &value, 0, "Statement::Set[short]"); }
void StatementImpl::Set(int param, bool value) { SetValue(param, ::fbl_internals::vkBool, &value, 0, "Statement::Set[bool]"); }
void StatementImpl::Set(int param, const std::string& value) { SetValue(param, ::fbl_internals::vkText, &value, 0, "Statement::Set[string]"); }

void StatementImpl::Set(int param, const void* bytes, int length)
{
    const char* context = "Statement::Set[void*]";
    if (bytes == nullptr)
        Fail(context, "0 char* pointer detected.");
    if (length < 0)
        Fail(context, "Length must be >= 0");
    SetValue(param, ::fbl_internals::vkBytes, bytes, length, context);
}

void StatementImpl::Set(int param, const char* text)
{
    const char* context = "Statement::Set[char*]";
    if (text == nullptr)
        Fail(context, "0 char* pointer detected.");
    SetValue(param, ::fbl_internals::vkBytes, text, static_cast<int>(std::strlen(text)), context);
}

// The engine's names and aliases are in the connection's character set, the
// ANSI code page: they are read and compared as bytes, never decoded.
int StatementImpl::FindColumn(const std::string& name)
{
    XSQLDA* da = m_row->Self();
    std::string key = name.substr(0, 32);
    for (char& c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (bool aliases : {false, true})
        for (int i = 0; i < m_row->Count(); ++i)
        {
            const XSQLVAR& var = da->sqlvar[i];
            const short n = aliases ? var.aliasname_length : var.sqlname_length;
            const char* text = aliases ? var.aliasname : var.sqlname;
            if (static_cast<size_t>(n) == key.size() && std::memcmp(text, key.data(), key.size()) == 0)
                return i + 1;
        }
    return 0;
}

int StatementImpl::Column(const std::string& name, const char* rowContext, const char* missContext)
{
    Row(rowContext);
    const int index = FindColumn(name);
    if (index == 0)
        Fail(missContext, "Variable index out of range.");
    return index;
}

const void* StatementImpl::GetValue(int column, int kind, void* out)
{
    XSDA& row = Row("Statement::Get");
    return Translated([&] { return row.GetValue(column, static_cast<ValueKind>(kind), out); });
}

bool StatementImpl::IsNull(int column)
{
    XSDA& row = Row("Statement::IsNull");
    return Translated([&] { return row.IsNull(column); });
}

bool StatementImpl::IsNull(const std::string& column)
{
    return IsNull(Column(column, "Statement::IsNull", "XSDA::IsNull"));
}

bool StatementImpl::Get(int column, FBL::Blob& value)
{
    const char* context = "Statement::Get";
    XSDA& row = Row(context);
    auto* blob = dynamic_cast<BlobImpl*>(value.intf());
    if (blob == nullptr)
        Fail(context, "Null pointer detected");
    // The descriptor's own checks, with its context: it hands out the id.
    const char* descriptor = "XSDA::GetValue";
    if (column < 1 || column > row.Count())
        Fail(descriptor, "Variable index out of range.");
    if (IsNull(column))
        return true;
    XSQLVAR& var = row.Self()->sqlvar[column - 1];
    if ((var.sqltype & ~1) != SQL_BLOB)
        Fail(descriptor, ::fbl_internals::Incompatible);
    ISC_QUAD id{};
    std::memcpy(&id, var.sqldata, sizeof id);
    blob->SetId(&id);
    return false;
}

bool StatementImpl::Get(int column, FBL::DBKey& value)
{
    ::FBL::DBKey key;
    if (GetValue(column, ::fbl_internals::vkDBKey, &key) == nullptr)
        return true;
    std::vector<uint8_t> bytes(static_cast<size_t>(key.Size()));
    Translated([&] { key.GetKey(bytes.data(), key.Size()); });
    value.SetKey(bytes.data(), static_cast<int>(bytes.size()));
    return false;
}

bool StatementImpl::Get(int column, FBL::Time& value)
{
    ::FBL::Time time;
    if (GetValue(column, ::fbl_internals::vkTime, &time) == nullptr)
        return true;
    value.SetSeconds(time.GetTime());
    return false;
}

bool StatementImpl::Get(int column, FBL::Date& value)
{
    if (m_database != nullptr && m_database->Dialect() == 1)
    {
        ::FBL::Timestamp stamp;
        if (GetValue(column, ::fbl_internals::vkTimestamp, &stamp) == nullptr)
            return true;
        value.SetDayNumber(stamp.GetDate());
        return false;
    }
    ::FBL::Date date;
    if (GetValue(column, ::fbl_internals::vkDate, &date) == nullptr)
        return true;
    value.SetDayNumber(date.GetDate());
    return false;
}

bool StatementImpl::Get(int column, FBL::Timestamp& value)
{
    ::FBL::Timestamp stamp;
    if (GetValue(column, ::fbl_internals::vkTimestamp, &stamp) == nullptr)
        return true;
    value.SetDayNumber(stamp.GetDate());
    value.SetSeconds(stamp.Time::GetTime());
    return false;
}

namespace {
template <class T>
bool Deliver(const void* got, T& target)
{
    if (got == nullptr)
        return true;
    std::memcpy(&target, got, sizeof target);
    return false;
}
}  // namespace

bool StatementImpl::Get(int column, double& value) { return Deliver(GetValue(column, ::fbl_internals::vkDouble, nullptr), value); }
bool StatementImpl::Get(int column, float& value) { return Deliver(GetValue(column, ::fbl_internals::vkFloat, nullptr), value); }
bool StatementImpl::Get(int column, int64_t& value) { return Deliver(GetValue(column, ::fbl_internals::vkInt64, nullptr), value); }
bool StatementImpl::Get(int column, int32_t& value) { return Deliver(GetValue(column, ::fbl_internals::vkInt, nullptr), value); }
bool StatementImpl::Get(int column, int16_t& value) { return Deliver(GetValue(column, ::fbl_internals::vkShort, nullptr), value); }

bool StatementImpl::Get(int column, bool& value)
{
    const void* got = GetValue(column, ::fbl_internals::vkBool, nullptr);
    if (got == nullptr)
        return true;
    int16_t flag = 0;
    std::memcpy(&flag, got, sizeof flag);
    value = flag != 0;
    return false;
}

bool StatementImpl::Get(int column, std::string& value)
{
    const void* got = GetValue(column, ::fbl_internals::vkText, nullptr);
    if (got == nullptr)
        return true;
    value = *static_cast<const std::string*>(got);
    return false;
}

bool StatementImpl::Get(int column, void* buffer, int& size)
{
    const char* context = "Statement::Get";
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    if (size < 0)
        Fail(context, "Length must be >= 0");
    int length = 0;
    const void* got = GetValue(column, ::fbl_internals::vkBytes, &length);
    if (got == nullptr)
        return true;
    size = std::min(size, length);
    std::memcpy(buffer, got, static_cast<size_t>(size));
    return false;
}

bool StatementImpl::Get(int column, char* buffer, int capacity)
{
    const char* context = "Statement::Get";
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    if (capacity < 1)
        Fail(context, "Length must be >= 0");
    int length = 0;
    const void* got = GetValue(column, ::fbl_internals::vkBytes, &length);
    if (got == nullptr)
        return true;
    // The caller's capacity bounds the copy: the text is cut, never overrun.
    const int count = std::min(length, capacity - 1);
    std::memcpy(buffer, got, static_cast<size_t>(count));
    buffer[count] = 0;
    return false;
}

int StatementImpl::Columns() { return Row("Statement::Columns").Count(); }

int StatementImpl::Parameters() { return ParameterRow("Statement::Parameters").Count(); }

XSDA& StatementImpl::ParameterRow(const char* context)
{
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_params == nullptr)
        Fail(context, "The statement uses no parameters.");
    return *m_params;
}

XSDA& StatementImpl::DescribedRow(const char* context, const char* missing)
{
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_row == nullptr)
        Fail(context, missing);
    return *m_row;
}

int StatementImpl::ColumnNum(const std::string& name)
{
    const char* context = "Statement::ColumnNum";
    Row(context);
    if (name.empty())
        Fail(context, "0 parameter detected.");
    return FindColumn(name);
}

std::string StatementImpl::RawName(int column, int which)
{
    XSDA& row = Row("Statement::Columns");
    // The descriptor checks the number; the bytes are taken as they are.
    Translated([&] {
        return which == 0 ? row.GetName(column) : which == 1 ? row.GetAlias(column) : row.GetTable(column);
    });
    const XSQLVAR& var = row.Self()->sqlvar[column - 1];
    const char* text = which == 0 ? var.sqlname : which == 1 ? var.aliasname : var.relname;
    const short n = which == 0 ? var.sqlname_length : which == 1 ? var.aliasname_length : var.relname_length;
    return std::string(text, static_cast<size_t>(std::clamp<int>(n, 0, 32)));
}

std::string StatementImpl::ColumnName(int column) { return RawName(column, 0); }
std::string StatementImpl::ColumnAlias(int column) { return RawName(column, 1); }
std::string StatementImpl::ColumnTable(int column) { return RawName(column, 2); }

FBL::ColumnDataType StatementImpl::ColumnType(int column)
{
    XSDA& row = DescribedRow("Statement::ColumnType", "The statement does not return results.");
    return static_cast<FBL::ColumnDataType>(Translated([&] { return static_cast<int>(row.GetType(column)); }));
}

int StatementImpl::ColumnSize(int column)
{
    XSDA& row = DescribedRow("Statement::ColumnSize", "The row is not initialized.");
    return Translated([&] { return row.GetSize(column); });
}

int StatementImpl::ColumnScale(int column)
{
    XSDA& row = DescribedRow("Statement::ColumnScale", "The row is not initialized.");
    return Translated([&] { return row.GetScale(column); });
}

FBL::ColumnDataType StatementImpl::ParameterType(int param)
{
    XSDA& params = ParameterRow("Statement::ParameterType");
    return static_cast<FBL::ColumnDataType>(Translated([&] { return static_cast<int>(params.GetType(param)); }));
}

int StatementImpl::ParameterSize(int param)
{
    XSDA& params = ParameterRow("Statement::ParameterSize");
    return Translated([&] { return params.GetSize(param); });
}

int StatementImpl::ParameterScale(int param)
{
    XSDA& params = ParameterRow("Statement::ParameterScale");
    return Translated([&] { return params.GetScale(param); });
}

}  // namespace drusk::fbl_internals
