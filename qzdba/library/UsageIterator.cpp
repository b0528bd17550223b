#include "qzdba/library/UsageIterator.h"

#include <ctime>
#include <new>
#include <optional>
#include <set>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/query/Conditions.h"

namespace qzdba {

namespace {

// The retry rule on one connection: the connection's handling gives up or
// asks for another run, at most 20 more. `failed` runs first after each
// failure.
template <class Body, class Failed>
int32_t RetryOn(CDBAccess* connection, CErrorStatus& status, Body&& body, Failed&& failed)
{
    for (;;)
    {
        try
        {
            return body();
        }
        catch (const FBL::Exception& e)
        {
            failed();
            if (const std::optional<int32_t> result = StatusUnlessRetry(*connection, e, status))
                return *result;
        }
    }
}

}  // namespace

// ---- time conversions

bool TimestampToFileTime(platform::FILETIME* out, const FBL::Timestamp& timestamp)
{
    if (out == nullptr)
        return false;
    platform::SYSTEMTIME calendar;
    TimestampToSystemTime(&calendar, timestamp);
    return platform::SystemTimeToFileTime(calendar, *out);
}

bool UsageTimeToLocal(platform::SYSTEMTIME* out, const FBL::Timestamp& timestamp)
{
    if (out == nullptr)
        return false;
    platform::SYSTEMTIME stored;
    TimestampToSystemTime(&stored, timestamp);
    const bool utc = stored.wYear > 2009 || (stored.wYear == 2009 && (stored.wMonth > 6 ||
                                                                       (stored.wMonth == 6 && stored.wDay >= 6)));
    if (!utc)
    {
        *out = stored;
        return true;
    }
    std::tm fields{};
    fields.tm_year = stored.wYear - 1900;
    fields.tm_mon = stored.wMonth - 1;
    fields.tm_mday = stored.wDay;
    fields.tm_hour = stored.wHour;
    fields.tm_min = stored.wMinute;
    fields.tm_sec = stored.wSecond;
    const time_t seconds = ::timegm(&fields);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr)
        return false;
    *out = platform::SYSTEMTIME{};
    out->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    out->wDay = static_cast<uint16_t>(local.tm_mday);
    out->wHour = static_cast<uint16_t>(local.tm_hour);
    out->wMinute = static_cast<uint16_t>(local.tm_min);
    out->wSecond = static_cast<uint16_t>(local.tm_sec);
    return true;
}

// ---- iterator

CUsageIterator::CUsageIterator(CDBAccess* connection, IQZDBCondition* condition) : CRead(connection, condition)
{
    m_usageCondition = CBaseCondition::FromInterface(condition);
    if (m_usageCondition != nullptr)
        m_usageCondition->AddRef();
}

CUsageIterator::~CUsageIterator()
{
    if (!m_heldFlags.empty())
    {
        CErrorStatus status(QZDB_E_FAIL);
        if (CommitHeldFlags(status) < 0)
        {
            // Nobody is left to hand them to: the trace and the thread's
            // error text say what to set again.
            CWideString text(u"CUsageIterator : the flag changes of ");
            text += Decimal(static_cast<int64_t>(m_heldFlags.size()));
            text += u" files were not stored:";
            for (const auto& [fileId, flags] : m_heldFlags)
                text += u" file " + Decimal(fileId) + u" flags " + Decimal(flags) + u";";
            text += u" set them again\n";
            ReportLostWork(status, text);
            GetDBAccess()->StoreErrorText(status);
        }
    }
    ReleaseFBLPtrs(m_updateTransaction, m_updateStatement, u"CUsageIterator", GetDBAccess(), true);
    m_updateDatabase.Clear();
    if (m_usageCondition != nullptr)
        m_usageCondition->Release();
}

void CUsageIterator::WriteFromAndWhere(CWideString& sql)
{
    sql += u" FROM ";
    sql += u" T_UsageHistory LEFT JOIN T_Files ON T_UsageHistory.C_RefFileID=T_Files.C_FileID ";
    CWideString joins;
    std::set<const char16_t*> written;
    Columns().GetJoinString(joins, &written);
    sql += joins;
    if (m_usageCondition != nullptr)
    {
        sql += u" WHERE ";
        m_usageCondition->WriteSQL(GetDBAccess(), sql, nullptr);
    }
    if (HasLoginFilter())
    {
        sql += m_usageCondition != nullptr ? u" AND ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID="
                                           : u" WHERE ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID=";
        sql += Decimal(LoginFilterId());
        sql += u")";
    }
}

void CUsageIterator::GetStatement(CWideString& sql, int statType, int32_t rows)
{
    sql += u"SELECT ";
    CWideString columns;
    Columns().GetColumnString(columns, statType);
    sql += columns;
    WriteFromAndWhere(sql);
    if (rows != -1)
    {
        sql += u" ROWS ";
        sql += Decimal(rows);
    }
    sql += u";";
}

void CUsageIterator::GetCountStatement(CWideString& sql)
{
    sql += u"SELECT COUNT(*)";
    WriteFromAndWhere(sql);
    sql += u";";
}

CDataSet_Base* CUsageIterator::CreateDataSet() { return new (std::nothrow) CUsageHistoryEntry(this); }

int32_t CUsageIterator::Execute(int32_t unused)
{
    if ((m_updateTransaction && m_updateTransaction->Started()) || !m_heldFlags.empty())
    {
        CErrorStatus status(QZDB_E_FAIL);
        const int32_t committed = CommitHeldFlags(status);
        if (committed < 0)
            return committed;
    }
    return CRead::Execute(unused);
}

int32_t CUsageIterator::CommitHeldFlags(CErrorStatus& status)
{
    return RetryOn(
        GetDBAccess(), status,
        [this] {
            EnsureUpdateTransaction();
            m_updateTransaction->Commit();
            m_heldFlags.clear();
            return QZDB_OK;
        },
        [this] { DropUpdateTransaction(); });
}

void CUsageIterator::EnsureUpdateTransaction()
{
    FBL::IDatabase* database = GetDBAccess()->GetDatabase();
    if (m_updateTransaction && m_updateDatabase.intf() != database)
        DropUpdateTransaction();
    const bool fresh = !m_updateTransaction;
    if (fresh)
    {
        m_updateTransaction = NewWriteTransaction(database);
        if (!m_updateTransaction)
            throw CFBLExtensionException(QZDB_SOURCE_LINE(),
                                         CWideString(u"Unable to allocate memory from operating system"),
                                         QZDB_E_OUTOFMEMORY);
        m_updateDatabase = database;
    }
    if (!m_updateTransaction->Started())
        m_updateTransaction->Start();
    if (!m_updateStatement)
    {
        m_updateStatement = FBL::StatementFactory(database, m_updateTransaction.intf());
        if (!m_updateStatement)
            ThrowNoObject(QZDB_SOURCE_LINE());
    }
    if (fresh && !m_heldFlags.empty())
    {
        CWideString note(u"CUsageIterator : the update transaction before this one was not committed; writing its ");
        note += Decimal(static_cast<int64_t>(m_heldFlags.size())) + u" flag changes again\n";
        CDBAccess::Log(2, note);
        for (const auto& [fileId, flags] : m_heldFlags)
            WriteFlags(fileId, flags);
    }
}

void CUsageIterator::WriteFlags(int32_t fileId, int32_t flags)
{
    CWideString sql(u"UPDATE T_UsageHistory SET C_UsageFlags=");
    sql += Decimal(flags);
    sql += u" WHERE C_RefFileID=";
    sql += Decimal(fileId);
    sql += u";";
    CDBAccess::Log(3, CWideString(u"CUsageHistoryEntry::SetUsageFlags : ") + sql);
    m_updateStatement->Execute(sql);
}

void CUsageIterator::DropUpdateTransaction()
{
    // Not committed: a transaction that failed once may be gone with its
    // attachment, and what it held is written again in the next one. The
    // caller's retry rule runs the recovery.
    ReleaseFBLPtrs(m_updateTransaction, m_updateStatement, u"CUsageIterator", nullptr, false);
    m_updateDatabase.Clear();
}

int32_t CUsageIterator::Fetch(IQZDBUsageEntry** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    IQZDBDataSet* row = nullptr;
    const int32_t result = CRead::Fetch(&row);
    if (result < 0)
        return result;
    auto* entry = dynamic_cast<CUsageHistoryEntry*>(row);
    if (entry == nullptr)
    {
        row->Release();
        return QZDB_E_FAIL;
    }
    // The read's reference passes to the caller.
    *out = entry;
    return result;
}

int32_t CUsageIterator::UpdateFlags(int32_t fileId, int32_t flags)
{
    CErrorStatus status(QZDB_E_FAIL);
    return RetryOn(
        GetDBAccess(), status,
        [&] {
            EnsureUpdateTransaction();
            WriteFlags(fileId, flags);
            m_heldFlags[fileId] = flags;
            return QZDB_OK;
        },
        [this] { DropUpdateTransaction(); });
}

// ---- entry

CUsageHistoryEntry::CUsageHistoryEntry(CUsageIterator* iterator) : CDataSet(iterator), m_iterator(iterator)
{
    // The row lets go of its read when the read moves on; the entry keeps
    // the iterator for its flag changes.
    m_iterator->AddRef();
}

CUsageHistoryEntry::~CUsageHistoryEntry()
{
    if (m_iterator != nullptr)
        m_iterator->Release();
}

int32_t CUsageHistoryEntry::GetUsageType(int32_t* type)
{
    if (type == nullptr)
        return QZDB_E_INVALIDARG;
    int32_t value = 0;
    const int32_t result = GetValue(qzdbcolUsageType, value);
    if (result >= 0)
        *type = value;
    return result;
}

int32_t CUsageHistoryEntry::GetUsageFlags(int32_t* flags)
{
    if (flags == nullptr)
        return QZDB_E_INVALIDARG;
    int32_t value = 0;
    const int32_t result = GetValue(qzdbcolUsageFlags, value);
    if (result >= 0)
        *flags = value;
    return result;
}

int32_t CUsageHistoryEntry::GetUsageTime(platform::SYSTEMTIME* time)
{
    if (time == nullptr)
        return QZDB_E_INVALIDARG;
    FBL::Timestamp value;
    value.Clear();
    const int32_t result = GetValue(qzdbcolUsageTime, value);
    if (result >= 0)
        UsageTimeToLocal(time, value);
    return result;
}

int32_t CUsageHistoryEntry::GetAmountOfUse(unsigned char* amount)
{
    if (amount == nullptr)
        return QZDB_E_INVALIDARG;
    int16_t value = 0;
    const int32_t result = GetValue(qzdbcolAmountOfUse, value);
    if (result >= 0)
        *amount = static_cast<unsigned char>(value);
    return result;
}

int32_t CUsageHistoryEntry::GetDataSet(IQZDBDataSet** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = static_cast<IQZDBDataSet*>(this);
    AddRef();
    return QZDB_OK;
}

int32_t CUsageHistoryEntry::SetUsageFlags(int32_t flags)
{
    if (m_iterator == nullptr)
        return QZDB_E_FAIL;
    int32_t fileId = 0;
    const int32_t result = GetFileID(&fileId);
    if (result < 0)
        return result;
    return m_iterator->UpdateFlags(fileId, flags);
}

int32_t IQZDBUsageEntry::AddUsageEntry(int32_t fileId, int32_t usageType, int32_t usageFlags,
                                       unsigned char amountOfUse)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::IDatabase* database = connection.GetDatabase();
        FBL::Transaction transaction(NewWriteTransaction(database));
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        if (!statement)
            return QZDB_E_OUTOFMEMORY;
        CWideString sql(u"INSERT INTO T_UsageHistory(C_RefFileID,C_UsageType,C_UsageFlags,C_UsageTime,C_AmountOfUse) "
                        u"VALUES(");
        sql += Decimal(fileId);
        sql += u",";
        sql += Decimal(usageType);
        sql += u",";
        sql += Decimal(usageFlags);
        sql += u", getExactTimestampUTC(),";
        sql += Decimal(amountOfUse);
        sql += u");";
        CDBAccess::Log(3, CWideString(u"IQZDBUsageEntry::AddUsageEntry : ") + sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

// ---- factories

int32_t CreateUsageIterator(CDBAccess* connection, IQZDBUsageIterator** out, IQZDBCondition* condition,
                            const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    auto* iterator = new (std::nothrow) CUsageIterator(connection, condition);
    if (iterator == nullptr)
        return QZDB_E_OUTOFMEMORY;
    iterator->AddRef();
    iterator->AddColumnOfInterest(columns, false);
    if (!columns.Contains(qzdbcolFileID))
        iterator->AddColumnIDOfInterest(qzdbcolFileID, false);
    for (TInternColumnID id : {qzdbcolUsageType, qzdbcolUsageFlags, qzdbcolUsageTime, qzdbcolAmountOfUse})
        iterator->AddColumnIDOfInterest(id, false);
    *out = iterator;
    return QZDB_OK;
}

int32_t GetUsageIteratorOnMap(CDBAccessMap& map, IQZDBUsageIterator** out, IQZDBCondition* condition,
                              const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    return RunWithRetry(map, [&](CDBAccess& connection, CErrorStatus&) {
        return CreateUsageIterator(&connection, out, condition, columns);
    });
}

int32_t QZDBGetUsageIterator(IQZDBUsageIterator** out, IQZDBCondition* condition, const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->GetUsageIterator(out, condition, columns);
}

// The access map's slot, answered here.
int32_t CDBAccessMap::GetUsageIterator(IQZDBUsageIterator** out, IQZDBCondition* condition, const TColumnSet& columns)
{
    return GetUsageIteratorOnMap(*this, out, condition, columns);
}

}  // namespace qzdba
