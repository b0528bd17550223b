#include "legacy/qzdba15/query/Statements.h"

#include <charconv>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"

namespace drusk::qzdba15 {

FBL::IDatabase* ThreadDatabase() { return CDBAccessMap::Instance().GetDBAccessPtr()->GetDatabase(); }

FBL::ITransaction* NewReadTransaction(FBL::IDatabase* database, const std::string& context)
{
    FBL::ITransaction* transaction = FBL::TransactionFactory(database, 1, 0, 0, 0);
    if (transaction == nullptr)
        throw CFBLExtensionException(context, "Unable to allocate memory from operating system", QZDB_E_OUTOFMEMORY);
    return transaction;
}

FBL::IStatement* NewStatement(FBL::IDatabase* database, FBL::ITransaction* transaction, const std::string& context)
{
    FBL::IStatement* statement = FBL::StatementFactory(database, transaction);
    if (statement == nullptr)
        throw CFBLExtensionException(context, "Unable to allocate memory from operating system", QZDB_E_OUTOFMEMORY);
    return statement;
}

void LogException(int threshold, const std::string& text, const FBL::Exception& e)
{
    if (CDBAccess::TraceLevel() > threshold)
        CDBAccess::Log(threshold, text + e.Origin() + " :\n" + e.ErrorMessage());
}

void ReleaseStatement(FBL::Statement& statement, const std::string& text)
{
    try
    {
        statement.Clear();
    }
    catch (const FBL::Exception& e)
    {
        LogException(2, text, e);
    }
}

int32_t QueryWithRecovery(const std::string& sql, const std::function<void(FBL::IStatement*)>& rows)
{
    CErrorStatus status;
    return RunWithRecovery(
        [&] {
            FBL::IDatabase* database = ThreadDatabase();
            FBL::Transaction transaction = NewReadTransaction(database, QZDBA15_SOURCE_LINE());
            transaction->Start();
            FBL::Statement statement = NewStatement(database, transaction.intf(), QZDBA15_SOURCE_LINE());
            CDBAccess::Log(3, "Execute_intern: " + sql);
            statement->Execute(sql);
            rows(statement.intf());
            statement.Clear();
            transaction->Commit();
        },
        status);
}

std::string Decimal(int64_t value)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

}  // namespace drusk::qzdba15
