#include "qzdba/library/PelkoOSLogin.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <optional>

#include "fbl/Values.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/UsageIterator.h"

namespace qzdba {

namespace {

[[noreturn]] void ThrowNoMemory()
{
    throw CFBLExtensionException(QZDB_SOURCE_LINE(), CWideString(u"Unable to allocate memory from operating system"),
                                 QZDB_E_OUTOFMEMORY);
}

}  // namespace

CPelkoOSLogin::CPelkoOSLogin(CDBAccessMap* map, int32_t loginId) : m_map(map), m_loginId(loginId)
{
    m_map->AddRef();
}

CPelkoOSLogin::~CPelkoOSLogin() { m_map->Release(); }

CPelkoOSLogin* CPelkoOSLogin::FromInterface(IQZDBPelkoOSLogin* login)
{
    auto* own = dynamic_cast<CPelkoOSLogin*>(login);
    if (own == nullptr)
        CDBAccess::Log(2, CWideString(u"CPelkoOSLogin : dyn_cast failed!"));
    return own;
}

int32_t CPelkoOSLogin::IsSameLogin(IQZDBPelkoOSLogin* other)
{
    if (other == nullptr)
        return 0;
    CPelkoOSLogin* login = FromInterface(other);
    return login != nullptr && login->m_loginId == m_loginId ? 1 : 0;
}

int32_t CPelkoOSLogin::GetLastPelkoOSChangeTimeUTC(const char16_t* column, FBL::Transaction& transaction,
                                                   FBL::Statement& statement)
{
    return RunWithRetry(*m_map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::IDatabase* database = connection.GetDatabase();
        statement.Clear();
        transaction = FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrWait, 0);
        if (!transaction)
            ThrowNoMemory();
        transaction->Start();
        statement = FBL::StatementFactory(database, transaction.intf());
        if (!statement)
            ThrowNoMemory();
        CWideString sql(u"SELECT ");
        sql += column;
        sql += u" FROM T_PelkoOSLogin WHERE C_LoginID=";
        sql += Decimal(m_loginId);
        CDBAccess::Log(3, CWideString(u"GetLastPelkoOSChangeTimeUTC: ") + sql);
        statement->Execute(sql);
        return statement->Fetch() ? QZDB_OK : QZDB_E_LOGIN_NOT_FOUND;
    });
}

template <class T>
int32_t CPelkoOSLogin::ReadValue(const char16_t* column, T& value)
{
    FBL::Transaction transaction;
    FBL::Statement statement;
    int32_t result = GetLastPelkoOSChangeTimeUTC(column, transaction, statement);
    if (result >= 0 && statement->Get(1, value))
        result = QZDB_E_FAIL;
    CDBAccess* connection = m_map->GetThreadAccess(false);
    ReleaseFBLPtrs(transaction, statement, u"CPelkoOSLogin", connection, true);
    return result;
}

int32_t CPelkoOSLogin::GetLastChangeTime(int64_t* value)
{
    if (value == nullptr)
        return QZDB_E_INVALIDARG;
    int64_t stored = 0;
    const int32_t result = ReadValue(u"C_LastChangeTime", stored);
    if (result >= 0)
        *value = stored;
    return result;
}

int32_t CPelkoOSLogin::GetLoginFlags(int32_t* flags)
{
    if (flags == nullptr)
        return QZDB_E_INVALIDARG;
    int32_t stored = 0;
    const int32_t result = ReadValue(u"C_LoginFlags", stored);
    if (result >= 0)
        *flags = stored;
    return result;
}

int32_t CPelkoOSLogin::GetLastFileChange(platform::FILETIME* time)
{
    if (time == nullptr)
        return QZDB_E_INVALIDARG;
    FBL::Timestamp stored;
    int32_t result = ReadValue(u"C_LastFileChange", stored);
    if (result >= 0 && !TimestampToFileTime(time, stored))
        result = QZDB_E_FAIL;
    return result;
}

int32_t CPelkoOSLogin::Write(const CWideString& text)
{
    CWideString sql(text);
    sql += u" WHERE C_LoginID=";
    sql += Decimal(m_loginId);
    return RunWithRetry(*m_map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::IDatabase* database = connection.GetDatabase();
        FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrWait, 0));
        if (!transaction)
            ThrowNoMemory();
        transaction->Start();
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        if (!statement)
            ThrowNoMemory();
        CDBAccess::Log(3, CWideString(u"CPelkoOSLogin::Write ") + sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CPelkoOSLogin::SetLastChangeTime(int64_t value)
{
    return Write(CWideString(u"UPDATE T_PelkoOSLogin SET C_LastChangeTime=") + Decimal(value));
}

int32_t CPelkoOSLogin::SetLoginFlags(int32_t mask)
{
    return Write(CWideString(u"UPDATE T_PelkoOSLogin SET C_LoginFlags=bin_or(C_LoginFlags,") + Decimal(mask) + u")");
}

int32_t CPelkoOSLogin::ClearLoginFlags(int32_t mask)
{
    return Write(CWideString(u"UPDATE T_PelkoOSLogin SET C_LoginFlags=bin_xor(C_LoginFlags,bin_and(C_LoginFlags,") +
                 Decimal(mask) + u")) ");
}

// ---- finding or creating a login

int32_t GetPelkoOSLoginOnMap(CDBAccessMap& map, IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CWideString name;
    WriteSQLString(name, CWideString(userName != nullptr ? userName : u""));
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = map.GetDBAccessPtr(status);
        if (connection == nullptr)
            return FailedStatus(status);
        CDBAccessRef hold(connection);
        FBL::IDatabase* database = connection->GetDatabase();
        FBL::Transaction transaction;
        FBL::Statement statement;
        int32_t loginId = 0;
        bool found = false;
        try
        {
            transaction = FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrWait, 0);
            if (!transaction)
                ThrowNoMemory();
            transaction->Start();
            statement = FBL::StatementFactory(database, transaction.intf());
            if (!statement)
                ThrowNoMemory();
            CWideString sql(u"SELECT C_LoginID FROM T_PelkoOSLogin WHERE C_UserID=");
            sql += Decimal(userId);
            sql += u";";
            CDBAccess::Log(3, CWideString(u"GetPelkoOSLogin: ") + sql);
            statement->Execute(sql);
            if (statement->Fetch() && !statement->Get(1, loginId))
                found = true;
            statement.Clear();
            transaction->Rollback();
            transaction.Clear();
            if (!found)
            {
                transaction =
                    FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrWait, 0);
                if (!transaction)
                    ThrowNoMemory();
                transaction->Start();
                statement = FBL::StatementFactory(database, transaction.intf());
                if (!statement)
                    ThrowNoMemory();
                CWideString insert(u"INSERT INTO T_PelkoOSLogin (C_LoginID,C_UserName,C_UserID) VALUES ("
                                   u"NEXT VALUE FOR G_PelkoOSLoginID,");
                insert += name;
                insert += u",";
                insert += Decimal(userId);
                insert += u") RETURNING C_LoginID;";
                CDBAccess::Log(3, CWideString(u"GetPelkoOSLogin: ") + insert);
                statement->Execute(insert);
                if (!statement->Get(1, loginId))
                {
                    statement.Clear();
                    transaction->Commit();
                    found = true;
                }
            }
            if (transaction && transaction->Started())
                transaction->Rollback();
        }
        catch (const FBL::Exception& e)
        {
            statement.Clear();
            try
            {
                if (transaction && transaction->Started())
                    transaction->Rollback();
            }
            catch (const FBL::Exception&)
            {
            }
            // Another client made the row first: it is found on the next run.
            if (e.EngineCode() != kUniqueKeyViolation)
            {
                if (const std::optional<int32_t> result = StatusUnlessRetry(*connection, e, status))
                    return *result;
            }
            else if (!status.CanRetry())
                return FailedStatus(status);
            continue;
        }
        if (found)
        {
            auto* login = new (std::nothrow) CPelkoOSLogin(&map, loginId);
            if (login == nullptr)
                return QZDB_E_OUTOFMEMORY;
            login->AddRef();
            *out = login;
            return QZDB_OK;
        }
        if (!status.CanRetry())
            return FailedStatus(status);
    }
}

int32_t QZDBGetPelkoOSLogin(IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->GetPelkoOSLogin(out, userName, userId);
}

int32_t QZDBGetPelkoOSLoginFromText(IQZDBPelkoOSLogin** out, const char16_t* userName, const char* userId)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    int64_t id = 0;
    if (userId == nullptr || std::sscanf(userId, "%" SCNi64, &id) != 1)
        return QZDB_E_INVALIDARG;
    return QZDBGetPelkoOSLogin(out, userName, id);
}

// The access map's slot, answered here.
int32_t CDBAccessMap::GetPelkoOSLogin(IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId)
{
    return GetPelkoOSLoginOnMap(*this, out, userName, userId);
}

}  // namespace qzdba
