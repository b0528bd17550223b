#pragma once
// A database with the whole verified schema for the procedure and trigger
// tests, and helpers that run a statement and read its rows as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

namespace qzdbatest {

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
        float single = 0;
        if (st->ColumnType(column) == FBL::sdFloat ? st->Get(column, single) : st->Get(column, value))
            return "<null>";
        if (st->ColumnType(column) == FBL::sdFloat)
            value = single;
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
// Failures come as std::runtime_error with the engine's message, so that a
// test names what failed.
inline std::vector<std::string> Sql(FBL::IDatabase* db, const std::vector<std::u16string>& statements);

inline std::vector<std::string> SqlOrThrow(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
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
        if (type != FBL::stSelect && type != FBL::stSelectForUpdate && !procedure)
            continue;
        if (procedure)
        {
            // A procedure without outputs has no row at all.
            try
            {
                if (st->Columns() == 0)
                    continue;
            }
            catch (const FBL::Exception&)
            {
                continue;
            }
        }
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

inline std::vector<std::string> Sql(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
{
    try
    {
        return SqlOrThrow(db, statements);
    }
    catch (const FBL::Exception& e)
    {
        throw std::runtime_error(CWideString(e.ErrorMessage()).ToUtf8());
    }
}

inline std::string One(FBL::IDatabase* db, const std::u16string& sql)
{
    std::vector<std::string> rows;
    try
    {
        rows = Sql(db, {sql});
    }
    catch (const std::runtime_error& e)
    {
        return std::string("<failed: ") + e.what() + ">";
    }
    return rows.empty() ? std::string("<none>") : rows.front();
}

// The message of the failure of the statements, "" when they ran.
inline std::string RunFailure(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
{
    try
    {
        Sql(db, statements);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}

// Text as an SQL literal, apostrophes doubled.
inline std::u16string Lit(const std::u16string& text)
{
    CWideString literal;
    qzdba::WriteSQLString(literal, CWideString(text));
    return literal.ToU16String();
}

inline std::u16string Num(long long value)
{
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// The number a query answered; a query that failed or answered no number
// throws with what it answered, so that the failure names its cause.
inline int AnsweredNumber(const std::string& answer)
{
    try
    {
        size_t used = 0;
        const int value = std::stoi(answer, &used);
        if (used == answer.size())
            return value;
    }
    catch (const std::logic_error&)
    {
    }
    throw std::runtime_error("no number: " + answer);
}

// The id of a directory on a volume (made, with the volume, when missing).
inline int DirId(FBL::IDatabase* db, const std::u16string& path, int location = 1, int serial = 1,
                 const std::u16string& parent = u"NULL")
{
    return AnsweredNumber(One(db, u"EXECUTE PROCEDURE SP_GET_DIRID(" + Lit(path) + u", 0, 'Volume', " + Num(serial) +
                                 u", 'ext4', " + Num(location) + u", '//server/share', " + parent + u")"));
}

inline int NameId(FBL::IDatabase* db, const std::u16string& name)
{
    return AnsweredNumber(One(db, u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Lit(name) + u")"));
}

// A new file row; `columns` and `values` add further columns (each starting
// with a comma).
inline int NewFile(FBL::IDatabase* db, int dir, const std::u16string& name, int flags = 0,
                   const std::u16string& columns = u"", const std::u16string& values = u"")
{
    return AnsweredNumber(One(db, u"EXECUTE BLOCK RETURNS (ID INTEGER) AS DECLARE N INTEGER; BEGIN "
                             u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Lit(name) + u") RETURNING_VALUES :N; "
                             u"ID = GEN_ID(G_PrimFileID, 1); INSERT INTO T_Files (C_FileID, C_RefFilenameID, "
                             u"C_RefDirectoryID, C_LastWriteTime, C_FileFlags" + columns + u") VALUES (:ID, :N, " +
                             Num(dir) + u", 0, " + Num(flags) + values + u"); SUSPEND; END"));
}

// The first column of every row as numbers, in ascending order.
inline std::vector<long long> SortedIds(FBL::IDatabase* db, const std::u16string& sql)
{
    std::vector<long long> ids;
    for (const std::string& row : Sql(db, {sql}))
        ids.push_back(std::stoll(row.substr(0, row.find('|'))));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The status code that the connection's error handling gives the failure
// of the statement (a self-defined exception's own code); 0 when it ran.
inline int32_t StatusOf(const qzdba::CDBDesign& design, FBL::IDatabase* db, const std::u16string& sql)
{
    try
    {
        SqlOrThrow(db, {sql});
    }
    catch (const FBL::Exception& e)
    {
        return design.m_exceptions.GetErrorCode(e);
    }
    return 0;
}

// The base of a suite whose tests share one object made from a name (a
// verified database, a library of files): made for each run of the suite
// (a repeated run too) and dropped after it, since the tests write rows of
// fixed names into it. Suites of one type and name (whose helpers reach the
// object through either) each make their own at their start.
template <class T, const char* Name>
class SuiteShared : public ::testing::Test
{
public:
    static T& Shared() { return *Object(); }

protected:
    static void SetUpTestSuite() { Object() = std::make_unique<T>(Name); }
    static void TearDownTestSuite() { Object().reset(); }

private:
    static std::unique_ptr<T>& Object()
    {
        static std::unique_ptr<T> object;
        return object;
    }
};

}  // namespace qzdbatest
