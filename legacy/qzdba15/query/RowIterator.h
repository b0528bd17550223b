#pragma once
// What the legacy extension list, directory iterator and backup iterator
// share: a query in a read-only transaction of their own, rows fetched one
// by one, and a count in a transaction of its own.
#include <cstdint>
#include <new>
#include <string>

#include "legacy/qzdba15/Interfaces.h"

namespace drusk::qzdba15 {

class CRowQuery
{
public:
    ~CRowQuery();
    // Commits the previous run, starts the transaction and runs the query,
    // under the legacy retry rule.
    int32_t Execute(const std::string& sql, const std::string& context);
    // True with the statement on the next row; false at the end. Throws the
    // client layer's exceptions. Null statement before Execute.
    bool Next();
    FBL::IStatement* Row() const { return m_statement.intf(); }
    // "SELECT COUNT(*) ..." in a new transaction; 0x80000000 for no row or NULL.
    static int32_t Count(const std::string& sql, int32_t* out);

private:
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    std::string m_context;
};

// The next row as a new object of type Row (made from the statement) with
// one reference: 0; 0x80000031 after the last row; 0x80000000 before
// Execute or on a client-layer error (traced after `context`).
void LogFetchFailure(const char* context, const FBL::Exception& e);
template <class Row>
int32_t FetchRow(CRowQuery& query, Row** out, const char* context)
{
    if (query.Row() == nullptr)
        return QZDB_E_FAIL;
    try
    {
        if (!query.Next())
            return QZDB_E_NO_MORE_ROWS;
        Row* row = new (std::nothrow) Row(query.Row());
        if (row == nullptr)
            return QZDB_E_OUTOFMEMORY;
        row->AddRef();
        *out = row;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        LogFetchFailure(context, e);
        return QZDB_E_FAIL;
    }
}

}  // namespace drusk::qzdba15
