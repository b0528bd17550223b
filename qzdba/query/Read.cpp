#include "qzdba/query/Read.h"

#include <climits>
#include <new>
#include <optional>
#include <set>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/PelkoOSEntry.h"
#include "qzdba/library/PelkoOSLogin.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// A started transaction that writes without waiting for locks, and a
// statement on it: the watch's triggers are made and dropped so.
FBL::Statement StartNoWaitWrite(FBL::IDatabase* database, FBL::Transaction& transaction)
{
    transaction = NewWriteTransaction(database);
    return StatementOn(database, transaction.intf());
}

int32_t StatusOfFailure(CDBAccess* connection, const FBL::Exception& e)
{
    CErrorStatus status(QZDB_E_FAIL);
    if (connection == nullptr || !connection->HandleException(e, status))
        return FailedStatus(status);
    // Recovery asked for a retry that a single attempt cannot make.
    if (const auto* own = dynamic_cast<const CFBLExtensionException*>(&e))
        return own->GetStatus();
    return QZDB_E_FAIL;
}

const CColumn* ColumnOf(CDBAccess* connection, int id)
{
    CDBDesign* design = connection != nullptr ? connection->GetDesign() : nullptr;
    if (design == nullptr || id < 0 || id >= kColumnIDCount)
        return nullptr;
    return design->m_columnsAndTables.GetColumn(static_cast<TInternColumnID>(id));
}

}  // namespace

CRead::CRead(CDBAccess* connection, IQZDBCondition* condition)
    : CDataSet_Base(nullptr), m_connection(connection), m_columns(connection)
{
    m_connection->AddRef();
    m_condition = CBaseCondition::FromInterface(condition);
    if (m_condition == nullptr)
        return;
    m_condition->AddRef();
    try
    {
        m_condition->Prepare(m_connection);
    }
    catch (...)
    {
        m_condition->Release();
        m_connection->Release();
        throw;
    }
}

CRead::~CRead()
{
    ReleaseFBLPtrs(m_transaction, m_statement, u"CRead::~m_pStatement", m_connection, false);
    DropWatch();
    m_events.clear();
    for (auto& trigger : m_triggers)
        trigger.reset();
    if (m_condition != nullptr)
        m_condition->Release();
    if (m_login != nullptr)
        m_login->Release();
    m_connection->Release();
}

void CRead::DropWatch()
{
    CErrorStatus status(QZDB_E_FAIL);
    while (!m_watchName.IsEmpty())
    {
        try
        {
            FBL::Transaction transaction;
            FBL::Statement statement(StartNoWaitWrite(m_connection->GetDatabase(), transaction));
            for (auto& trigger : m_triggers)
                if (trigger)
                    trigger->Drop(statement.intf());
            statement.Clear();
            transaction->Commit();
            for (auto& trigger : m_triggers)
                if (trigger)
                    trigger->ForgetCreated();
            m_watchName.Empty();
        }
        catch (const FBL::Exception& e)
        {
            if (!m_connection->HandleException(e, status) || !status.CanRetry())
                return;
        }
    }
}

template <class Body>
int32_t CRead::WithRetry(Body&& body)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            return body();
        }
        catch (const FBL::Exception& e)
        {
            if (const std::optional<int32_t> result = StatusUnlessRetry(*m_connection, e, status))
                return *result;
        }
    }
}

// ---- columns and sort order

int32_t CRead::AddColumnOfInterest(const TColumnSet& columns, bool distinct)
{
    if (distinct)
        m_distinct = true;
    CDBDesign* design = m_connection->GetDesign();
    if (design == nullptr || !design->m_columnsAndTables.HasColumns(columns))
        return QZDB_E_FAIL;
    m_columns.Add(columns);
    if (columns.Contains(qzdbcolVolumeName) || columns.Contains(qzdbcolVolumeSerial) ||
        columns.Contains(qzdbcolFilesystemName))
        m_columns.Add(qzdbcolDirectory);
    for (int id = qzdbcolFaveFlags; id <= qzdbcolFaveSetTime; ++id)
        if (columns.Contains(static_cast<TInternColumnID>(id)))
            m_columns.Add(qzdbcolFavouriteID);
    if (columns.Contains(qzdbcolCoverArtID))
    {
        m_columns.Add(qzdbcolFileID);
        m_columns.Add(qzdbcolFileFlags);
    }
    return QZDB_OK;
}

int32_t CRead::AddColumnIDOfInterest(int32_t id, bool distinct)
{
    if (distinct)
        m_distinct = true;
    if (id == qzdbcolNone || ColumnOf(m_connection, id) == nullptr)
        return QZDB_E_FAIL;
    if (id == qzdbcolVolumeName || id == qzdbcolVolumeSerial || id == qzdbcolFilesystemName)
        m_columns.Add(qzdbcolDirectory);
    m_columns.Add(static_cast<TInternColumnID>(id));
    if (id == qzdbcolCoverArtID)
    {
        m_columns.Add(qzdbcolFileID);
        m_columns.Add(qzdbcolFileFlags);
    }
    return QZDB_OK;
}

int32_t CRead::AddOrderBy(int32_t columnId, bool descending)
{
    m_sort.push_back({columnId, descending});
    return QZDB_OK;
}

int32_t CRead::SetPelkoOSLogin(IQZDBPelkoOSLogin* login)
{
    // Any other object (logged as such) clears the filter.
    CPelkoOSLogin* own = CPelkoOSLogin::FromInterface(login);
    if (own != nullptr)
        own->AddRef();
    if (m_login != nullptr)
        m_login->Release();
    m_login = own;
    SetLoginFilter(own != nullptr ? own->GetLoginID() : -1);
    return QZDB_OK;
}

void CRead::SetLoginFilter(int64_t loginId)
{
    m_hasLogin = loginId >= 0;
    m_loginId = loginId;
    if (!m_hasLogin)
        return;
    CDBDesign* design = m_connection->GetDesign();
    const CTable* table = design != nullptr ? design->m_columnsAndTables.FindTable(u"T_PelkoOS") : nullptr;
    if (table != nullptr)
        m_columns |= table->GetColumnIDs();
}

bool CRead::IsColumnSelected(int id)
{
    return id >= 0 && id < kColumnIDCount && m_columns.Contains(static_cast<TInternColumnID>(id));
}

int CRead::GetColumnPosition(int id)
{
    if (id < 0 || id >= kColumnIDCount)
        return 255;
    return m_columns.GetPosition(static_cast<TInternColumnID>(id));
}

// ---- statement texts

void CRead::WriteLoginClause(CWideString& sql, bool hasWhere) const
{
    if (!m_hasLogin)
        return;
    sql += hasWhere ? u" AND ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID="
                    : u" WHERE ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID=";
    sql += Decimal(m_loginId);
    sql += u")";
}

void CRead::GetStatement(CWideString& sql, int statType, int32_t rows)
{
    sql += u"SELECT ";
    if (m_distinct)
        sql += u" DISTINCT ";
    CWideString columns;
    m_columns.GetColumnString(columns, statType);
    sql += columns;
    sql += u" FROM ";
    if (m_condition == nullptr || !m_sort.empty())
    {
        sql += u" T_Files ";
        // A sort column that is not selected still needs its table.
        CColumnIDs joined(m_columns);
        for (const SortEntry& entry : m_sort)
            if (ColumnOf(m_connection, entry.id) != nullptr)
                joined.Add(static_cast<TInternColumnID>(entry.id));
        CWideString joins;
        std::set<const char16_t*> written;
        joined.GetJoinString(joins, &written);
        sql += joins;
        if (m_condition != nullptr)
        {
            sql += u" WHERE ";
            m_condition->WriteSQL(m_connection, sql, nullptr);
        }
    }
    else
        m_condition->WriteSQL(m_connection, sql, &m_columns);
    WriteLoginClause(sql, m_condition != nullptr);
    bool first = true;
    for (const SortEntry& entry : m_sort)
    {
        const CColumn* column = ColumnOf(m_connection, entry.id);
        if (column == nullptr)
            throw CFBLExtensionException(CWideString(u"CRead::GetStatement"),
                                         CWideString(u"could not find column for sort!"), QZDB_E_INVALIDARG);
        sql += first ? u" ORDER BY " : u", ";
        first = false;
        sql += column->GetName();
        sql += entry.descending ? u" DESCENDING " : u" ASCENDING ";
    }
    if (rows != -1)
    {
        sql += u" ROWS ";
        sql += Decimal(rows);
    }
    sql += u";";
}

void CRead::GetCountStatement(CWideString& sql)
{
    CWideString columns;
    if (m_distinct)
    {
        m_columns.GetColumnString(columns, qzdbstatNone);
        sql += u"SELECT ";
        sql += columns;
        sql += u" ";
    }
    else
        sql += u"SELECT COUNT(*)";
    sql += u" FROM ";
    if (m_condition == nullptr)
    {
        sql += u" T_Files ";
        CWideString joins;
        std::set<const char16_t*> written;
        m_columns.GetJoinString(joins, &written);
        sql += joins;
    }
    else
        m_condition->WriteSQL(m_connection, sql, &m_columns);
    WriteLoginClause(sql, m_condition != nullptr);
    if (m_distinct)
    {
        sql += u" GROUP BY ";
        sql += columns;
    }
    sql += u";";
}

// ---- execution

void CRead::Execute_intern(int statType)
{
    CWideString sql;
    GetStatement(sql, statType, -1);
    // A row still attached would read the new result under the old row's
    // file id: it answers by query from now on.
    if (CDataSet_Base* current = GetDependent())
    {
        current->Detach();
        SetDependent(nullptr);
    }
    RestartReadStatement(m_connection->GetDatabase(), m_transaction, m_statement);
    m_executed = false;
    m_atEnd = false;
    CDBAccess::Log(3, CWideString(u"Execute_intern: ") + sql);
    m_statement->Prepare(sql);
    m_statement->Execute();
    m_executed = true;
}

int32_t CRead::Execute(int32_t)
{
    return WithRetry([this] {
        Execute_intern(qzdbstatNone);
        return QZDB_OK;
    });
}

int32_t CRead::ExecuteAndFetch(IQZDBDataSet** out, TStatType statType)
{
    return WithRetry([this, out, statType] {
        Execute_intern(statType);
        return Fetch(out);
    });
}

int32_t CRead::Fetch(IQZDBDataSet** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (!m_statement || !m_executed)
        return QZDB_E_FETCH_BEFORE_EXECUTE;
    if (CDataSet_Base* current = GetDependent())
    {
        current->Detach();
        SetDependent(nullptr);
    }
    // The cursor closes at its end; a further fetch must not reach it.
    if (m_atEnd)
        return QZDB_E_NO_MORE_ROWS;
    try
    {
        if (!m_statement->Fetch())
        {
            m_atEnd = true;
            return QZDB_E_NO_MORE_ROWS;
        }
    }
    catch (const FBL::Exception& e)
    {
        return StatusOfFailure(m_connection, e);
    }
    CDataSet_Base* row = CreateDataSet();
    if (row == nullptr)
        return QZDB_E_OUTOFMEMORY;
    row->AddRef();
    IQZDBDataSet* dataSet = dynamic_cast<IQZDBDataSet*>(row);
    if (dataSet == nullptr || out == nullptr)
    {
        row->Release();
        return dataSet == nullptr ? QZDB_E_FAIL : QZDB_E_INVALIDARG;
    }
    SetDependent(row);
    *out = dataSet;
    return QZDB_OK;
}

CDataSet_Base* CRead::CreateDataSet()
{
    // The rows of a read restricted to a login are its upload entries.
    int32_t flags = 0;
    if (m_login != nullptr && GetValue(qzdbcolPelkoOSEntryFlags, flags) >= 0)
        return new (std::nothrow) CPelkoOSEntry(this, m_login, flags);
    return new (std::nothrow) CDataSet(this);
}

int32_t CRead::Count_intern(int32_t* count)
{
    FBL::IDatabase* database = m_connection->GetDatabase();
    FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrWait, 0));
    if (!transaction)
        ThrowNoObject(QZDB_SOURCE_LINE());
    FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
    if (!statement)
        ThrowNoObject(QZDB_SOURCE_LINE());
    // A read that has neither yet keeps this pair for its execution.
    if (!m_transaction && !m_statement)
    {
        m_transaction = transaction;
        m_statement = statement;
    }
    transaction->Start();
    CWideString sql;
    GetCountStatement(sql);
    CDBAccess::Log(3, CWideString(u"Execute_intern: ") + sql);
    statement->Execute(sql);
    int64_t value = 0;
    if (m_distinct)
    {
        while (statement->Fetch())
            ++value;
    }
    else
    {
        if (!statement->Fetch())
            throw CFBLExtensionException(CWideString(u"CRead::Count_intern"), CWideString(u"no fetch!"), QZDB_E_FAIL);
        if (statement->Get(1, value))
            throw CFBLExtensionException(CWideString(u"CRead::Count_intern"), CWideString(u"get result failed!"),
                                         QZDB_E_FAIL);
        statement->Fetch();
    }
    // COUNT(*) is a 64-bit value; the answer is 32 bits.
    if (value > INT32_MAX)
        throw CFBLExtensionException(CWideString(u"CRead::Count_intern"), CWideString(u"count out of range!"),
                                     QZDB_E_FAIL);
    statement.Clear();
    transaction->Commit();
    *count = static_cast<int32_t>(value);
    return QZDB_OK;
}

int32_t CRead::Count(int32_t* count)
{
    if (count == nullptr)
        return QZDB_E_INVALIDARG;
    return WithRetry([this, count] { return Count_intern(count); });
}

// ---- change notification

int32_t CRead::WatchEvent(int32_t kinds, IQZDBEventCallback* callback)
{
    return WatchEvent(kinds, CDBEventPtr(new (std::nothrow) CCallbackEvent(callback, this)));
}

int32_t CRead::WatchEvent(int32_t kinds, WindowHandle window, uint32_t message)
{
    return WatchEvent(kinds, CDBEventPtr(new (std::nothrow) CWindowEvent(
                                 window, message, reinterpret_cast<intptr_t>(static_cast<IQZDBRead*>(this)))));
}

int32_t CRead::WatchEvent(int32_t kinds, CDBEventPtr event)
{
    if (!event)
        return QZDB_E_OUTOFMEMORY;
    if (!m_watchName.IsEmpty())
        return QZDB_OK;
    FBL::Transaction transaction;
    try
    {
        FBL::Statement statement(StartNoWaitWrite(m_connection->GetDatabase(), transaction));
        statement->Execute(CWideString(u"SELECT GEN_ID( G_DynamicObjects, 1) FROM RDB$DATABASE"));
        int64_t number = 0;
        if (statement->Fetch() && !statement->Get(1, number))
        {
            statement->Close();
            CWideString name;
            name.Format(u"DYN_SEL_%04i", static_cast<int32_t>(number));
            m_watchName = name;
            static const int32_t kKinds[3] = {qzdbwkInsert, qzdbwkUpdate, qzdbwkDelete};
            for (int slot = 0; slot < 3; ++slot)
            {
                if ((kinds & kKinds[slot]) == 0)
                    continue;
                m_triggers[slot].reset();
                m_triggers[slot] = std::make_unique<CReadEventTrigger>(m_connection, name, kKinds[slot],
                                                                       statement.intf(), m_condition, m_columns);
                event->Register(m_triggers[slot]->GetEventName(), m_connection);
            }
            if (m_condition != nullptr)
                m_condition->RegisterEvents(m_connection, event.get());
        }
        statement.Clear();
        transaction->Commit();
        m_events.push_back(event);
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, CWideString(u"CRead::WatchEvent ") + ExceptionText(e));
        // What the rolled-back transaction created never came to be: nothing
        // of it is to be dropped, and a later watch may try again.
        try
        {
            if (transaction && transaction->Started())
                transaction->Rollback();
        }
        catch (const FBL::Exception&)
        {
        }
        for (auto& trigger : m_triggers)
        {
            if (trigger)
                trigger->ForgetCreated();
            trigger.reset();
        }
        m_watchName.Empty();
        return QZDB_E_FAIL;
    }
}

// ---------------------------------------------------------------------------

int32_t CreateRead(CDBAccess* connection, IQZDBCondition* condition, IQZDBRead** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    if (connection == nullptr)
        return QZDB_E_FAIL;
    try
    {
        CRead* read = new (std::nothrow) CRead(connection, condition);
        if (read == nullptr)
            return QZDB_E_OUTOFMEMORY;
        read->AddRef();
        *out = read;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        // A condition that cannot prepare (its view) fails the creation.
        return StatusOfFailure(connection, e);
    }
}

int32_t CDBAccessMap::CreateRead(IQZDBRead** out, IQZDBCondition* condition)
{
    if (out != nullptr)
        *out = nullptr;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    return qzdba::CreateRead(connection, condition, out);
}

int32_t QZDBCreateRead(IQZDBCondition* condition, IQZDBRead** out)
{
    if (out != nullptr)
        *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->CreateRead(out, condition);
}

}  // namespace qzdba
