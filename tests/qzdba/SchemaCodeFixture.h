#pragma once
// A database with the whole verified schema for the procedure and trigger
// tests, and helpers that run a statement and read its rows as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qzdba/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

namespace qzdbatest {

// One verified database per name, shared by the tests of a program.
struct VerifiedDatabase
{
    explicit VerifiedDatabase(const std::string& name) : path(CreateDatabase(name)), connection(&design, path)
    {
        try
        {
            design.VerifyDBObjects(connection.get());
        }
        catch (const FBL::Exception& e)
        {
            ADD_FAILURE() << "verification failed: " << CWideString(e.ErrorMessage()).ToUtf8();
            throw;
        }
    }
    FBL::IDatabase* db() const { return connection->GetDatabase(); }

    qzdba::CDBDesign design;
    std::string path;
    ConnectionHolder connection;
};

// A column of the current row as text: numbers in decimal, NULL as "<null>".
inline std::string ValueText(FBL::IStatement* st, int column)
{
    switch (st->ColumnType(column))
    {
    case FBL::sdSmallint:
    case FBL::sdInteger:
    case FBL::sdLargeint:
        if (st->ColumnScale(column) == 0)
        {
            int64_t value = 0;
            return st->Get(column, value) ? "<null>" : std::to_string(value);
        }
        [[fallthrough]];
    case FBL::sdFloat:
    case FBL::sdDouble:
    {
        double value = 0;
        if (st->Get(column, value))
            return "<null>";
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%g", value);
        return buffer;
    }
    case FBL::sdString:
    {
        CWideString value;
        if (st->Get(column, value))
            return "<null>";
        value.TrimRight();
        return value.ToUtf8();
    }
    default:
        return st->IsNull(column) ? "<null>" : "<value>";
    }
}

// Runs the statements in one transaction, committed; the rows of the last
// one (if it has any) come back as text.
inline std::vector<std::string> Run(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
{
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    std::vector<std::string> rows;
    for (const std::u16string& sql : statements)
    {
        FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
        st->Execute(CWideString(sql));
        rows.clear();
        const FBL::StatementType type = st->Type();
        const bool procedure = type == FBL::stExecProcedure;
        if (type != FBL::stSelect && type != FBL::stSelectForUpdate && !(procedure && st->Columns() > 0))
            continue;
        // A procedure's outputs are in the row at once; a select is fetched.
        while (procedure || st->Fetch())
        {
            std::string row;
            for (int c = 1; c <= st->Columns(); ++c)
            {
                if (c > 1)
                    row += "|";
                row += ValueText(st.intf(), c);
            }
            rows.push_back(row);
            if (procedure)
                break;
        }
    }
    tx->Commit();
    return rows;
}

inline std::string One(FBL::IDatabase* db, const std::u16string& sql)
{
    std::vector<std::string> rows;
    try
    {
        rows = Run(db, {sql});
    }
    catch (const FBL::Exception& e)
    {
        return "<failed: " + CWideString(e.ErrorMessage()).ToUtf8() + ">";
    }
    return rows.empty() ? std::string("<none>") : rows.front();
}

// The message of the failure of the statements, "" when they ran.
inline std::string RunFailure(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
{
    return FailureOf([&] { Run(db, statements); });
}

}  // namespace qzdbatest
