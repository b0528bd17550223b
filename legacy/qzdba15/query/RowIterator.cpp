#include "legacy/qzdba15/query/RowIterator.h"

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/query/Statements.h"

namespace drusk::qzdba15 {

CRowQuery::~CRowQuery() { ReleaseStatement(m_statement, "~" + m_context + " -> Statement destruction throws: "); }

int32_t CRowQuery::Execute(const std::string& sql, const std::string& context)
{
    m_context = context;
    CErrorStatus status;
    return RunWithRecovery(
        [&] {
            FBL::IDatabase* database = ThreadDatabase();
            if (!m_transaction)
                m_transaction = NewReadTransaction(database, QZDBA15_SOURCE_LINE());
            else if (m_transaction->Started())
                m_transaction->Commit();
            m_transaction->Start();
            if (!m_statement)
                m_statement = NewStatement(database, m_transaction.intf(), QZDBA15_SOURCE_LINE());
            CDBAccess::Log(3, context + "::Execute_intern: " + sql);
            m_statement->Execute(sql);
        },
        status);
}

void LogFetchFailure(const char* context, const FBL::Exception& e) { LogException(2, context, e); }

bool CRowQuery::Next() { return m_statement && m_statement->Fetch(); }

int32_t CRowQuery::Count(const std::string& sql, int32_t* out)
{
    int32_t result = QZDB_E_FAIL;
    const int32_t run = QueryWithRecovery(sql, [&](FBL::IStatement* statement) {
        int32_t count = 0;
        result = QZDB_E_FAIL;
        if (statement->Fetch() && !statement->Get(1, count))
        {
            *out = count;
            result = QZDB_OK;
        }
    });
    return run < 0 ? run : result;
}

}  // namespace drusk::qzdba15
