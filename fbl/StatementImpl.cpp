#include "fbl/StatementImpl.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "fbl/ArrayImpl.h"
#include "fbl/BlobImpl.h"
#include "fbl/Buffers.h"
#include "fbl/DatabaseImpl.h"
#include "fbl/Internal.h"
#include "fbl/Text.h"
#include "fbl/TransactionImpl.h"

namespace fbl_internals {
namespace {

constexpr const char* NotPrepared = "No statement has been prepared.";
constexpr const char* NoRow = "The row is not initialized.";
constexpr const char* NullPointer = "Null pointer detected";
constexpr int EndOfCursor = 100;

FBL::StatementType MapType(int code)
{
    switch (code)
    {
    case isc_info_sql_stmt_select:
        return FBL::stSelect;
    case isc_info_sql_stmt_insert:
        return FBL::stInsert;
    case isc_info_sql_stmt_update:
        return FBL::stUpdate;
    case isc_info_sql_stmt_delete:
        return FBL::stDelete;
    case isc_info_sql_stmt_ddl:
        return FBL::stDDL;
    case isc_info_sql_stmt_exec_procedure:
        return FBL::stExecProcedure;
    case isc_info_sql_stmt_select_for_upd:
        return FBL::stSelectForUpdate;
    case isc_info_sql_stmt_set_generator:
        return FBL::stSetGenerator;
    default:
        return FBL::stUnsupported;
    }
}

short Estimate(int count) { return static_cast<short>(std::clamp(count, 1, 32767)); }

std::string SqlContext(const char* operation, const std::string& sql)
{
    return std::string(operation) + "( " + sql + " )";
}

}  // namespace

StatementImpl::StatementImpl(DatabaseImpl* database, TransactionImpl* transaction) : m_gds(database->GetGDS())
{
    AttachDatabase(database);
    if (transaction != nullptr)
        AttachTransaction(transaction);
}

StatementImpl::~StatementImpl()
{
    CloseQuietly();
    if (m_transaction != nullptr)
    {
        try
        {
            DetachTransaction();
        }
        catch (const FBL::Exception&)
        {
        }
    }
    if (m_database != nullptr)
    {
        try
        {
            DetachDatabase();
        }
        catch (const FBL::Exception&)
        {
        }
    }
}

FBL::IStatement* StatementImpl::AddRef()
{
    ++m_refs;
    return this;
}

void StatementImpl::Release(FBL::IStatement*& holder) { ReleaseReference(this, m_refs, holder, "Statement::Release"); }

FBL::IDatabase* StatementImpl::Database() { return m_database; }

FBL::ITransaction* StatementImpl::Transaction() { return m_transaction; }

void StatementImpl::AttachDatabase(DatabaseImpl* database)
{
    if (database == nullptr)
        Fail("Statement::AttachDatabase", "Can't attach a 0 IDatabase object.");
    if (m_database != nullptr)
        m_database->DetachStatement(this);
    m_database = database;
    m_database->AttachStatement(this);
}

void StatementImpl::DetachDatabase()
{
    if (m_database == nullptr)
        Fail("Statement::DetachDatabase", "No IDatabase was attached.");
    CloseQuietly();
    m_database->DetachStatement(this);
    m_database = nullptr;
}

void StatementImpl::AttachTransaction(TransactionImpl* transaction)
{
    if (transaction == nullptr)
        Fail("Statement::AttachTransaction", "Can't attach a 0 ITransaction object.");
    if (m_transaction != nullptr)
        m_transaction->DetachStatement(this);
    m_transaction = transaction;
    m_transaction->AttachStatement(this);
}

void StatementImpl::DetachTransaction()
{
    if (m_transaction == nullptr)
        Fail("Statement::DetachTransaction", "No ITransaction was attached.");
    CloseQuietly();
    m_transaction->DetachStatement(this);
    m_transaction = nullptr;
}

void StatementImpl::DetachFromDatabase(DatabaseImpl*) { DetachDatabase(); }

void StatementImpl::DetachFromTransaction(TransactionImpl*) { DetachTransaction(); }

void StatementImpl::ForgetDatabase(DatabaseImpl* database) noexcept
{
    if (m_database != database)
        return;
    // The handle belonged to the attachment that is going away.
    m_database = nullptr;
    m_handle = 0;
    m_cursorOpen = false;
    m_params.reset();
    m_row.reset();
    m_unset.clear();
    m_type = FBL::stNone;
}

void StatementImpl::ForgetTransaction(TransactionImpl* transaction) noexcept
{
    if (m_transaction != transaction)
        return;
    m_transaction = nullptr;
    m_cursorOpen = false;
}

void StatementImpl::CheckAttached(const char* context)
{
    if (m_database == nullptr)
        Fail(context, "An IDatabase must be attached.");
    if (!m_database->Connected())
        Fail(context, "IDatabase must be connected.");
    if (m_transaction == nullptr)
        Fail(context, "An ITransaction must be attached.");
    if (!m_transaction->Started())
        Fail(context, "ITransaction must be started.");
}

void StatementImpl::CloseQuietly() noexcept
{
    try
    {
        Close();
    }
    catch (const FBL::Exception&)
    {
    }
}

void StatementImpl::Close()
{
    if (m_handle != 0)
    {
        StatusVector status;
        GDSLock lock(*m_gds);
        m_gds->Call().isc_dsql_free_statement(status, &m_handle, DSQL_drop);
        m_handle = 0;
        m_unset.clear();
        m_params.reset();
        m_row.reset();
        m_cursorOpen = false;
        m_type = FBL::stNone;
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Statement::Close", "isc_dsql_free_statement failed.");
        return;
    }
    m_unset.clear();
    m_params.reset();
    m_row.reset();
    m_cursorOpen = false;
    m_type = FBL::stNone;
}

void StatementImpl::Prepare(const CWideString& sql)
{
    const char* context = "Statement::Prepare";
    CheckAttached(context);
    if (sql.IsEmpty())
        Fail(context, "SQL statement can't be 0.");
    const std::string text = ToUtf8(sql);
    CloseQuietly();

    // Literals and comments count too; a wrong guess only costs a second describe.
    int marks = 0;
    int commas = 0;
    for (char16_t c : sql.View())
    {
        marks += c == u'?' ? 1 : 0;
        commas += c == u',' ? 1 : 0;
    }

    const EntryPoints& call = m_gds->Call();
    StatusVector status;
    GDSLock lock(*m_gds);
    call.isc_dsql_allocate_statement(status, m_database->GetHandle(), &m_handle);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, context, "isc_dsql_allocate_statement failed");
    }

    auto fail = [&](const std::string& where, const char* message) {
        ExceptionImpl error(*m_gds, status, where.c_str(), "%s", message);
        CloseQuietly();
        throw error;
    };

    auto row = std::make_unique<XSDA>(m_gds.get(), Estimate(commas + 1));
    // Length 0: the text is NUL-terminated and passed whole, however long.
    call.isc_dsql_prepare(status, m_transaction->GetHandle(), &m_handle, 0, text.c_str(),
                          static_cast<unsigned short>(m_database->Dialect()), row->Self());
    if (status.Errors())
        fail(SqlContext(context, text), "isc_dsql_prepare failed");

    const char typeItem[] = {isc_info_sql_stmt_type};
    char typeReply[8] = {};
    call.isc_dsql_sql_info(status, &m_handle, sizeof typeItem, typeItem, sizeof typeReply, typeReply);
    if (status.Errors())
        fail(context, "isc_dsql_sql_info failed");
    FBL::StatementType type = FBL::stNone;
    if (typeReply[0] == isc_info_sql_stmt_type)
        type = MapType(static_cast<unsigned char>(typeReply[3]));
    if (type == FBL::stNone || type == FBL::stUnsupported)
    {
        CloseQuietly();
        Fail(context, "Unknown or unsupported statement type");
    }

    if (row->Self()->sqld == 0)
        row.reset();
    else if (row->Self()->sqld > row->Self()->sqln)
    {
        row->SetCapacity(row->Self()->sqld);
        call.isc_dsql_describe(status, &m_handle, SQLDA_VERSION1, row->Self());
        if (status.Errors())
            fail(context, "isc_dsql_describe failed");
    }

    std::unique_ptr<XSDA> params;
    if (marks > 0)
    {
        params = std::make_unique<XSDA>(m_gds.get(), Estimate(marks));
        call.isc_dsql_describe_bind(status, &m_handle, SQLDA_VERSION1, params->Self());
        if (status.Errors())
            fail(context, "isc_dsql_describe_bind failed");
        if (params->Self()->sqld == 0)
            params.reset();
        else if (params->Self()->sqld > params->Self()->sqln)
        {
            params->SetCapacity(params->Self()->sqld);
            call.isc_dsql_describe_bind(status, &m_handle, SQLDA_VERSION1, params->Self());
            if (status.Errors())
                fail(context, "isc_dsql_describe_bind failed");
        }
    }

    if (params)
    {
        params->AllocVariables();
        m_unset.assign(static_cast<size_t>(params->Count()), 1);
    }
    if (row)
        row->AllocVariables();
    m_params = std::move(params);
    m_row = std::move(row);
    m_type = type;
}

void StatementImpl::RunExecute(const CWideString& sql)
{
    const char* context = "Statement::Execute";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (std::find(m_unset.begin(), m_unset.end(), 1) != m_unset.end())
        Fail(context, "All parameters must be specified.");
    if (m_transaction == nullptr)
        Fail(context, "An ITransaction must be attached.");
    CursorFree();

    StatusVector status;
    XSQLDA* in = m_params ? m_params->Self() : nullptr;
    XSQLDA* out = m_row ? m_row->Self() : nullptr;
    GDSLock lock(*m_gds);
    if (m_type == FBL::stSelect)
    {
        m_gds->Call().isc_dsql_execute(status, m_transaction->GetHandle(), &m_handle, SQLDA_VERSION1, in);
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, SqlContext(context, ToUtf8(sql)).c_str(), "isc_dsql_execute failed");
        m_cursorOpen = m_row != nullptr;
    }
    else
    {
        // A procedure's outputs and the values of RETURNING land in the row
        // right away; there is no cursor to fetch from.
        m_gds->Call().isc_dsql_execute2(status, m_transaction->GetHandle(), &m_handle, SQLDA_VERSION1, in, out);
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, SqlContext(context, ToUtf8(sql)).c_str(), "isc_dsql_execute2 failed");
    }
}

void StatementImpl::Execute(const CWideString& sql)
{
    if (!sql.IsEmpty())
        Prepare(sql);
    RunExecute(sql);
}

void StatementImpl::Execute() { RunExecute(CWideString()); }

void StatementImpl::CursorExecute(const CWideString& cursor, const CWideString& sql)
{
    const char* context = "Statement::CursorExecute";
    if (cursor.IsEmpty())
        Fail(context, "Cursor name can't be 0.");
    if (!sql.IsEmpty())
        Prepare(sql);
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_type != FBL::stSelectForUpdate)
        Fail(context, "Statement must be a SELECT FOR UPDATE.");
    if (!m_row)
        Fail(context, "Statement would return no rows.");
    if (std::find(m_unset.begin(), m_unset.end(), 1) != m_unset.end())
        Fail(context, "All parameters must be specified.");
    if (m_transaction == nullptr)
        Fail(context, "An ITransaction must be attached.");
    CursorFree();
    const std::string name = ToUtf8(cursor);
    const std::string text = ToUtf8(sql);

    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_dsql_execute(status, m_transaction->GetHandle(), &m_handle, SQLDA_VERSION1,
                                   m_params ? m_params->Self() : nullptr);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, SqlContext(context, text).c_str(), "isc_dsql_execute failed");
    m_cursorOpen = true;
    m_gds->Call().isc_dsql_set_cursor_name(status, &m_handle, name.c_str(), 0);
    if (status.Errors())
    {
        ExceptionImpl error(*m_gds, status, context, "isc_dsql_set_cursor_name failed");
        try
        {
            CursorFree();
        }
        catch (const FBL::Exception&)
        {
        }
        throw error;
    }
}

void StatementImpl::CursorExecute(const CWideString& cursor) { CursorExecute(cursor, CWideString()); }

void StatementImpl::ExecuteImmediate(const CWideString& sql)
{
    const char* context = "Statement::ExecuteImmediate";
    CheckAttached(context);
    if (sql.IsEmpty())
        Fail(context, "SQL statement can't be 0.");
    const std::string text = ToUtf8(sql);
    CloseQuietly();
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_dsql_execute_immediate(status, m_database->GetHandle(), m_transaction->GetHandle(), 0,
                                             text.c_str(), static_cast<unsigned short>(m_database->Dialect()),
                                             nullptr);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, SqlContext(context, text).c_str(), "isc_dsql_execute_immediate failed");
}

bool StatementImpl::ExecuteImmediateRow(const CWideString& sql, int columns)
{
    const char* context = "Statement::ExecuteImmediate";
    CheckAttached(context);
    if (sql.IsEmpty())
        Fail(context, "SQL statement can't be 0.");
    if (columns < 1 || columns > SHRT_MAX)
        Fail(context, "Invalid number of result columns.");
    const std::string text = ToUtf8(sql);
    CloseQuietly();

    // The server converts each value to the row's type, so the caller only
    // states how many integer columns it reads.
    auto row = std::make_unique<XSDA>(m_gds.get(), static_cast<short>(columns));
    XSQLDA* da = row->Self();
    da->sqld = static_cast<short>(columns);
    for (int i = 0; i < columns; ++i)
    {
        XSQLVAR& var = da->sqlvar[i];
        var.sqltype = SQL_INT64 + 1;
        var.sqllen = sizeof(int64_t);
        var.sqlscale = 0;
    }
    row->AllocVariables();

    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_dsql_exec_immed2(status, m_database->GetHandle(), m_transaction->GetHandle(), 0,
                                           text.c_str(), static_cast<unsigned short>(m_database->Dialect()),
                                           nullptr, da);
    }
    if (!status.Errors())
    {
        m_row = std::move(row);
        return true;
    }
    // A select answers these instead of a row: none, or more than one.
    if (status.EngineCode() == isc_stream_eof)
        return false;
    if (status.EngineCode() == isc_sing_select_err)
    {
        Execute(sql);
        if (m_type != FBL::stSelect)
            return m_row != nullptr;
        if (!Fetch())
            return false;
        CursorFree();
        return true;
    }
    throw ExceptionImpl(*m_gds, status, SqlContext(context, text).c_str(), "isc_dsql_exec_immed2 failed");
}

bool StatementImpl::Fetch()
{
    const char* context = "Statement::Fetch";
    if (!m_cursorOpen || !m_row)
        Fail(context, "No statement has been executed or no result set available.");
    StatusVector status;
    GDSLock lock(*m_gds);
    ISC_STATUS result = m_gds->Call().isc_dsql_fetch(status, &m_handle, SQLDA_VERSION1, m_row->Self());
    if (result == EndOfCursor)
    {
        CursorFree();
        return false;
    }
    if (status.Errors())
    {
        ExceptionImpl error(*m_gds, status, context, "isc_dsql_fetch failed");
        CloseQuietly();
        throw error;
    }
    return true;
}

void StatementImpl::CursorFree()
{
    if (m_cursorOpen && m_handle != 0)
    {
        m_cursorOpen = false;
        StatusVector status;
        GDSLock lock(*m_gds);
        m_gds->Call().isc_dsql_free_statement(status, &m_handle, DSQL_close);
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "StatementImpl::CursorFree", "isc_dsql_free_statement failed.");
    }
    m_cursorOpen = false;
}

int StatementImpl::AffectedRows()
{
    const char* context = "Statement::AffectedRows";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_database == nullptr)
        Fail(context, "A Database must be attached.");
    if (!m_database->Connected())
        Fail(context, "Database must be connected.");
    const char items[] = {isc_info_sql_records};
    RB result(m_gds.get(), 1024);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_dsql_sql_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, context, "isc_dsql_sql_info failed.");
    }
    switch (m_type)
    {
    case FBL::stSelect:
        return static_cast<int>(result.GetValue(isc_info_sql_records, isc_info_req_select_count));
    case FBL::stInsert:
        return static_cast<int>(result.GetValue(isc_info_sql_records, isc_info_req_insert_count));
    case FBL::stUpdate:
        return static_cast<int>(result.GetValue(isc_info_sql_records, isc_info_req_update_count));
    case FBL::stDelete:
        return static_cast<int>(result.GetValue(isc_info_sql_records, isc_info_req_delete_count));
    default:
        return 0;
    }
}

void StatementImpl::Plan(CWideString& plan)
{
    const char* context = "Statement::Plan";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (m_database == nullptr)
        Fail(context, "A Database must be attached.");
    if (!m_database->Connected())
        Fail(context, "Database must be connected.");
    const char items[] = {isc_info_sql_get_plan};
    RB result(m_gds.get(), 2048);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_dsql_sql_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, context, "isc_dsql_sql_info failed.");
    }
    CWideString text;
    result.GetString(isc_info_sql_get_plan, text);
    if (!text.IsEmpty() && text[0] == u'\n')
        text = text.Mid(1);
    plan = text;
}

// --- parameters -----------------------------------------------------------

XSDA& StatementImpl::Params(const char* context)
{
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (!m_params)
        Fail(context, "The statement does not take parameters.");
    return *m_params;
}

void StatementImpl::SetParam(int param, ValueKind kind, const void* value, int length, const char* context)
{
    Params(context).SetValue(param, kind, value, length);
    m_unset[static_cast<size_t>(param - 1)] = 0;
}

void StatementImpl::SetNull(int param)
{
    Params("Statement::SetNull").SetNull(param);
    m_unset[static_cast<size_t>(param - 1)] = 0;
}

void StatementImpl::Set(int param, const FBL::Array& value)
{
    const char* context = "Statement::Set[Array]";
    Params(context);
    SetParam(param, vkArray, dynamic_cast<ArrayImpl*>(value.intf()), 0, context);
}

void StatementImpl::Set(int param, const FBL::Blob& value)
{
    const char* context = "Statement::Set[Blob]";
    Params(context);
    auto* blob = dynamic_cast<BlobImpl*>(value.intf());
    if (blob != nullptr)
    {
        if (blob->DatabasePtr() != m_database)
            Fail(context, "IBlob and Statement attached to different databases");
        if (blob->TransactionPtr() != m_transaction)
            Fail(context, "IBlob and Statement attached to different transactions");
    }
    SetParam(param, vkBlob, blob, 0, context);
}

void StatementImpl::Set(int param, const FBL::DBKey& value)
{
    SetParam(param, vkDBKey, &value, 0, "Statement::Set[DBKey]");
}

void StatementImpl::Set(int param, const FBL::Time& value)
{
    const char* context = "Statement::Set[Time]";
    Params(context);
    if (m_database != nullptr && m_database->Dialect() == 1)
        Fail(context, "Requires use of a dialect 3 database.");
    SetParam(param, vkTime, &value, 0, context);
}

void StatementImpl::Set(int param, const FBL::Date& value)
{
    const char* context = "Statement::Set[Date]";
    Params(context);
    if (m_database != nullptr && m_database->Dialect() == 1)
    {
        // Dialect 1 knows only timestamps: the date at midnight.
        FBL::Timestamp midnight(value, FBL::Time(0, 0, 0));
        SetParam(param, vkTimestamp, &midnight, 0, context);
        return;
    }
    SetParam(param, vkDate, &value, 0, context);
}

void StatementImpl::Set(int param, const FBL::Timestamp& value)
{
    SetParam(param, vkTimestamp, &value, 0, "Statement::Set[Timestamp]");
}

void StatementImpl::Set(int param, double value) { SetParam(param, vkDouble, &value, 0, "Statement::Set[double]"); }

void StatementImpl::Set(int param, float value) { SetParam(param, vkFloat, &value, 0, "Statement::Set[float]"); }

void StatementImpl::Set(int param, int64_t value) { SetParam(param, vkInt64, &value, 0, "Statement::Set[int64]"); }

void StatementImpl::Set(int param, int32_t value) { SetParam(param, vkInt, &value, 0, "Statement::Set[int]"); }

void StatementImpl::Set(int param, int16_t value) { SetParam(param, vkShort, &value, 0, "Statement::Set[short]"); }

void StatementImpl::Set(int param, const std::string& value)
{
    SetParam(param, vkText, &value, 0, "Statement::Set[string]");
}

void StatementImpl::Set(int param, const void* bytes, int length)
{
    const char* context = "Statement::Set[void*]";
    Params(context);
    if (bytes == nullptr)
        Fail(context, "0 char* pointer detected.");
    if (length < 0)
        Fail(context, "Length must be >= 0");
    SetParam(param, vkBytes, bytes, length, context);
}

void StatementImpl::Set(int param, const char16_t* text)
{
    const char* context = "Statement::Set[char*]";
    Params(context);
    if (text == nullptr)
        Fail(context, "0 char* pointer detected.");
    const std::string utf8 = ToUtf8(CWideString(text));
    SetParam(param, vkBytes, utf8.data(), static_cast<int>(utf8.size()), context);
}

void StatementImpl::Set(int param, bool value) { SetParam(param, vkBool, &value, 0, "Statement::Set[bool]"); }

// --- columns ----------------------------------------------------------------

XSDA& StatementImpl::Row(const char* context, const char* missing)
{
    if (!m_row)
        Fail(context, missing);
    return *m_row;
}

const void* StatementImpl::GetColumn(int column, ValueKind kind, void* out)
{
    return Row("Statement::Get").GetValue(column, kind, out);
}

template <class T>
bool StatementImpl::GetNumber(int column, ValueKind kind, T* value)
{
    Row("Statement::Get");
    if (value == nullptr)
        Fail("Statement::Get", NullPointer);
    const void* p = GetColumn(column, kind, nullptr);
    if (p == nullptr)
        return true;
    std::memcpy(value, p, sizeof(T));
    return false;
}

bool StatementImpl::IsNull(int column) { return Row("Statement::IsNull").IsNull(column); }

bool StatementImpl::Get(int column, FBL::Array& value)
{
    Row("Statement::Get");
    auto* array = dynamic_cast<ArrayImpl*>(value.intf());
    if (array == nullptr)
        Fail("Statement::Get", NullPointer);
    return GetColumn(column, vkArray, array) == nullptr;
}

bool StatementImpl::Get(int column, FBL::Blob& value)
{
    Row("Statement::Get");
    auto* blob = dynamic_cast<BlobImpl*>(value.intf());
    if (blob == nullptr)
        Fail("Statement::Get", NullPointer);
    return GetColumn(column, vkBlob, blob) == nullptr;
}

bool StatementImpl::Get(int column, FBL::DBKey& value)
{
    FBL::DBKey key;
    if (GetColumn(column, vkDBKey, &key) == nullptr)
        return true;
    value = key;
    return false;
}

bool StatementImpl::Get(int column, FBL::Time& value)
{
    FBL::Time time;
    if (GetColumn(column, vkTime, &time) == nullptr)
        return true;
    value = time;
    return false;
}

bool StatementImpl::Get(int column, FBL::Date& value)
{
    if (m_database != nullptr && m_database->Dialect() == 1)
    {
        FBL::Timestamp stamp;
        stamp.Clear();
        if (GetColumn(column, vkTimestamp, &stamp) == nullptr)
            return true;
        value = static_cast<const FBL::Date&>(stamp);
        return false;
    }
    FBL::Date date;
    if (GetColumn(column, vkDate, &date) == nullptr)
        return true;
    value = date;
    return false;
}

bool StatementImpl::Get(int column, FBL::Timestamp& value)
{
    FBL::Timestamp stamp;
    if (GetColumn(column, vkTimestamp, &stamp) == nullptr)
        return true;
    value = stamp;
    return false;
}

bool StatementImpl::Get(int column, double& value) { return GetNumber(column, vkDouble, &value); }
bool StatementImpl::Get(int column, double* value) { return GetNumber(column, vkDouble, value); }
bool StatementImpl::Get(int column, float& value) { return GetNumber(column, vkFloat, &value); }
bool StatementImpl::Get(int column, float* value) { return GetNumber(column, vkFloat, value); }
bool StatementImpl::Get(int column, int64_t& value) { return GetNumber(column, vkInt64, &value); }
bool StatementImpl::Get(int column, int64_t* value) { return GetNumber(column, vkInt64, value); }
bool StatementImpl::Get(int column, int32_t& value) { return GetNumber(column, vkInt, &value); }
bool StatementImpl::Get(int column, int32_t* value) { return GetNumber(column, vkInt, value); }
bool StatementImpl::Get(int column, int16_t& value) { return GetNumber(column, vkShort, &value); }
bool StatementImpl::Get(int column, int16_t* value) { return GetNumber(column, vkShort, value); }

bool StatementImpl::Get(int column, bool* value)
{
    int16_t flag = 0;
    Row("Statement::Get");
    if (value == nullptr)
        Fail("Statement::Get", NullPointer);
    if (GetNumber(column, vkBool, &flag))
        return true;
    *value = flag != 0;
    return false;
}

bool StatementImpl::Get(int column, bool& value) { return Get(column, &value); }

bool StatementImpl::Get(int column, CWideString& value)
{
    // The column's bytes are decoded in place: no narrow copy on the way.
    int length = 0;
    const auto* bytes = static_cast<const char*>(GetColumn(column, vkBytes, &length));
    if (bytes == nullptr)
        return true;
    value = CWideString::FromUtf8(std::string_view(bytes, static_cast<size_t>(length)));
    return false;
}

bool StatementImpl::Get(int column, void* buffer, int& size)
{
    Row("Statement::Get");
    if (buffer == nullptr)
        Fail("Statement::Get", NullPointer);
    if (size < 0)
        Fail("Statement::Get", "Length must be >= 0");
    int length = 0;
    const void* p = GetColumn(column, vkBytes, &length);
    if (p == nullptr)
        return true;
    size = std::min(size, length);
    std::memcpy(buffer, p, static_cast<size_t>(size));
    return false;
}

int StatementImpl::Lookup(const CWideString& column, const char* context)
{
    return Row(context).GetVarNum(column);
}

bool StatementImpl::IsNull(const CWideString& column) { return IsNull(Lookup(column, "Statement::IsNull")); }

bool StatementImpl::Get(const CWideString& c, FBL::Array& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, FBL::Blob& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, FBL::DBKey& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, FBL::Time& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, FBL::Date& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, FBL::Timestamp& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, double& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, double* v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, float& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, float* v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int64_t& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int64_t* v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int32_t& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int32_t* v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int16_t& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, int16_t* v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, bool& v) { return Get(Lookup(c, "Statement::Get"), v); }
bool StatementImpl::Get(const CWideString& c, bool* v) { return Get(Lookup(c, "Statement::Get"), v); }

bool StatementImpl::GetString(const CWideString& column, CWideString& value)
{
    return Get(Lookup(column, "Statement::GetString"), value);
}

bool StatementImpl::Get(const CWideString& column, void* buffer, int& size)
{
    return Get(Lookup(column, "Statement::Get[void*,int]"), buffer, size);
}

int StatementImpl::ColumnNum(const CWideString& name)
{
    const char* context = "Statement::ColumnNum";
    XSDA& row = Row(context);
    if (name.IsEmpty())
        Fail(context, "0 parameter detected.");
    return row.GetVarNum(name);
}

CWideString StatementImpl::ColumnName(int column) { return Row("Statement::Columns").GetName(column); }
CWideString StatementImpl::ColumnAlias(int column) { return Row("Statement::Columns").GetAlias(column); }
CWideString StatementImpl::ColumnTable(int column) { return Row("Statement::Columns").GetTable(column); }
int StatementImpl::Columns() { return Row("Statement::Columns").Count(); }

FBL::DataType StatementImpl::ColumnType(int column)
{
    const char* context = "Statement::ColumnType";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    return Row(context, "The statement does not return results.").GetType(column);
}

int StatementImpl::ColumnSize(int column)
{
    const char* context = "Statement::ColumnSize";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    return Row(context).GetSize(column);
}

int StatementImpl::ColumnScale(int column)
{
    const char* context = "Statement::ColumnScale";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    return Row(context).GetScale(column);
}

namespace {
constexpr const char* NoParameters = "The statement uses no parameters.";
}

int StatementImpl::Parameters()
{
    const char* context = "Statement::Parameters";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (!m_params)
        Fail(context, NoParameters);
    return m_params->Count();
}

FBL::DataType StatementImpl::ParameterType(int param)
{
    const char* context = "Statement::ParameterType";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (!m_params)
        Fail(context, NoParameters);
    return m_params->GetType(param);
}

int StatementImpl::ParameterSize(int param)
{
    const char* context = "Statement::ParameterSize";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (!m_params)
        Fail(context, NoParameters);
    return m_params->GetSize(param);
}

int StatementImpl::ParameterScale(int param)
{
    const char* context = "Statement::ParameterScale";
    if (m_handle == 0)
        Fail(context, NotPrepared);
    if (!m_params)
        Fail(context, NoParameters);
    return m_params->GetScale(param);
}

}  // namespace fbl_internals

namespace FBL {

IStatement* StatementFactory(IDatabase* database, ITransaction* transaction, const CWideString& sql)
{
    using namespace fbl_internals;
    auto* db = ImplOf<DatabaseImpl>(database, "Statement::AttachDatabase", "Can't attach a 0 IDatabase object.");
    TransactionImpl* tx = nullptr;
    if (transaction != nullptr)
        tx = ImplOf<TransactionImpl>(transaction, "Statement::AttachTransaction",
                                     "Can't attach a 0 ITransaction object.");
    auto statement = std::make_unique<StatementImpl>(db, tx);
    if (!sql.IsEmpty())
        statement->Prepare(sql);
    return statement.release();
}

IStatement* StatementFactory(IDatabase* database, ITransaction* transaction)
{
    return StatementFactory(database, transaction, CWideString());
}

}  // namespace FBL
