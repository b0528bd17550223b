// Statements against the real server: parameters, rows, NULLs, cursors and
// the failures a caller can run into.
#include <gtest/gtest.h>

#include <string>

#include "fbl/Blob.h"
#include "fbl/StatementImpl.h"
#include "tests/fbl/StatementFixture.h"

namespace fbltest {
namespace {

class StatementTest : public DatabaseTest
{
protected:
    static void SetUpTestSuite()
    {
        CWideString wide(u"RECREATE TABLE T_WIDE (");
        for (int i = 1; i <= 40; ++i)
        {
            std::string column = "C" + std::to_string(i) + " INTEGER" + (i < 40 ? ", " : ")");
            wide += CWideString::FromUtf8(column);
        }
        Ddl(Connect(),
            {u"RECREATE TABLE T_ALL (C_ID INTEGER NOT NULL PRIMARY KEY, C_SMALL SMALLINT, "
             u"C_BIG BIGINT, C_FLOAT FLOAT, C_DOUBLE DOUBLE PRECISION, C_NUM NUMERIC(9,2), "
             u"C_NUM18 NUMERIC(18,4), C_VAR VARCHAR(252), C_CHAR CHAR(4), C_TS TIMESTAMP, "
             u"C_DATE DATE, C_TIME TIME, C_BLOB BLOB SUB_TYPE 0 SEGMENT SIZE 80, C_SHORTVAR VARCHAR(4))",
             wide,
             u"CREATE OR ALTER PROCEDURE SP_SUM_PRODUCT (A INTEGER, B INTEGER) RETURNS (S INTEGER, P BIGINT) "
             u"AS BEGIN S = A + B; P = A * B; END",
             u"RECREATE SEQUENCE G_ALL"});
    }
};

TEST_F(StatementTest, WritesAndReadsEveryColumnTypeThroughParametersAndByName)
{
    const CWideString text = CWideString::FromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 'quoted' ?");
    FBL::Statement insert = NewStatement(
        u"INSERT INTO T_ALL (C_ID, C_SMALL, C_BIG, C_FLOAT, C_DOUBLE, C_NUM, C_NUM18, C_VAR, C_CHAR, C_TS, "
        u"C_DATE, C_TIME) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(insert->Type(), FBL::stInsert);
    ASSERT_EQ(insert->Parameters(), 12);
    EXPECT_EQ(insert->ParameterType(6), FBL::sdInteger);
    EXPECT_EQ(insert->ParameterScale(6), 2);
    EXPECT_EQ(insert->ParameterSize(9), 16) << "CHAR(4) in UTF8 takes 4 bytes a character";
    insert->Set(1, int32_t{1});
    insert->Set(2, int16_t{-12345});
    insert->Set(3, int64_t{9000000000000000001});
    insert->Set(4, 2.5f);
    insert->Set(5, 1.0 / 3.0);
    insert->Set(6, 1234567.891);
    insert->Set(7, -98765.43216);
    insert->Set(8, text.GetString());
    insert->Set(9, std::string("ab"));
    insert->Set(10, FBL::Timestamp(2024, 2, 29, 23, 59, 58));
    insert->Set(11, FBL::Date(1, 1, 1));
    insert->Set(12, FBL::Time(12, 0, 1));
    insert->Execute();
    EXPECT_EQ(insert->AffectedRows(), 1);

    FBL::Statement select = NewStatement(u"SELECT * FROM T_ALL WHERE C_ID = ?");
    select->Set(1, int32_t{1});
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    int32_t id = 0;
    int16_t small = 0;
    int64_t big = 0;
    float f = 0;
    double d = 0, num = 0, num18 = 0;
    CWideString var, fixed;
    FBL::Timestamp ts;
    FBL::Date date;
    FBL::Time time;
    EXPECT_FALSE(select->Get(u"c_id", id));
    EXPECT_FALSE(select->Get(u"C_SMALL", small));
    EXPECT_FALSE(select->Get(u"C_BIG", big));
    EXPECT_FALSE(select->Get(u"C_FLOAT", f));
    EXPECT_FALSE(select->Get(u"C_DOUBLE", d));
    EXPECT_FALSE(select->Get(u"C_NUM", num));
    EXPECT_FALSE(select->Get(u"C_NUM18", num18));
    EXPECT_FALSE(select->GetString(u"C_VAR", var));
    EXPECT_FALSE(select->GetString(u"C_CHAR", fixed));
    EXPECT_FALSE(select->Get(u"C_TS", ts));
    EXPECT_FALSE(select->Get(u"C_DATE", date));
    EXPECT_FALSE(select->Get(u"C_TIME", time));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(small, -12345);
    EXPECT_EQ(big, 9000000000000000001);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(d, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(num, 1234567.89);
    EXPECT_DOUBLE_EQ(num18, -98765.4322);
    EXPECT_EQ(Text(var), Text(text));
    // Fixed text comes back with the blanks up to its byte length.
    EXPECT_EQ(Text(fixed), "ab" + std::string(14, ' '));
    EXPECT_EQ(ts, FBL::Timestamp(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(date, FBL::Date(1, 1, 1));
    EXPECT_EQ(time, FBL::Time(12, 0, 1));
    EXPECT_EQ(select->ColumnType(select->ColumnNum(u"C_BIG")), FBL::sdLargeint);
    EXPECT_EQ(Text(select->ColumnTable(1)), "T_ALL");
    EXPECT_FALSE(select->Fetch());
}

TEST_F(StatementTest, NullColumnsAnswerTrueAndLeaveTheVariable)
{
    FBL::Statement insert = NewStatement(u"INSERT INTO T_ALL (C_ID, C_SMALL, C_BIG, C_FLOAT, C_DOUBLE, C_NUM, "
                                         u"C_VAR, C_CHAR, C_TS, C_DATE, C_TIME, C_BLOB) "
                                         u"VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert->Set(1, int32_t{2});
    for (int i = 2; i <= 12; ++i)
        insert->SetNull(i);
    insert->Execute();

    FBL::Statement select = NewStatement(u"SELECT * FROM T_ALL WHERE C_ID = 2");
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    int16_t small = 7;
    int32_t asInt = 8;
    int64_t big = 9;
    float f = 1.5f;
    double d = 2.5;
    bool flag = true;
    CWideString text(u"keep");
    FBL::Timestamp ts(2000, 1, 2, 3, 4, 5);
    FBL::Date date(2001, 2, 3);
    FBL::Time time(4, 5, 6);
    FBL::Blob blob(FBL::BlobFactory(db.intf(), tx.intf()));
    char bytes[4] = {'x', 'x', 'x', 'x'};
    int size = 4;
    EXPECT_TRUE(select->IsNull(u"C_SMALL"));
    EXPECT_TRUE(select->Get(u"C_SMALL", small));
    EXPECT_TRUE(select->Get(u"C_BIG", asInt)) << "NULL answers before any range or type check";
    EXPECT_TRUE(select->Get(u"C_BIG", big));
    EXPECT_TRUE(select->Get(u"C_FLOAT", f));
    EXPECT_TRUE(select->Get(u"C_NUM", d));
    EXPECT_TRUE(select->Get(u"C_NUM", &small));
    EXPECT_TRUE(select->Get(u"C_VAR", flag));
    EXPECT_TRUE(select->GetString(u"C_CHAR", text));
    EXPECT_TRUE(select->Get(u"C_VAR", bytes, size));
    EXPECT_TRUE(select->Get(u"C_TS", ts));
    EXPECT_TRUE(select->Get(u"C_DATE", date));
    EXPECT_TRUE(select->Get(u"C_TIME", time));
    EXPECT_TRUE(select->Get(u"C_BLOB", blob));
    EXPECT_EQ(small, 7);
    EXPECT_EQ(asInt, 8);
    EXPECT_EQ(big, 9);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(flag);
    EXPECT_EQ(Text(text), "keep");
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(bytes, 4), "xxxx");
    EXPECT_EQ(ts, FBL::Timestamp(2000, 1, 2, 3, 4, 5));
    EXPECT_EQ(date, FBL::Date(2001, 2, 3));
    EXPECT_EQ(time, FBL::Time(4, 5, 6));
    EXPECT_FALSE(select->IsNull(u"C_ID"));
}

TEST_F(StatementTest, RefusesToExecuteWithAParameterNotGiven)
{
    FBL::Statement select = NewStatement(u"SELECT C_ID FROM T_ALL WHERE C_ID = ? OR C_SMALL = ?");
    select->Set(1, int32_t{1});
    EXPECT_EQ(FailureOf([&] { select->Execute(); }), "All parameters must be specified.");
    select->SetNull(2);
    EXPECT_EQ(FailureOf([&] { select->Execute(); }), "");
    // Values stay for the next execution; only a new Prepare forgets them.
    EXPECT_EQ(FailureOf([&] { select->Execute(); }), "");
    select->Prepare(u"SELECT C_ID FROM T_ALL WHERE C_ID = ?");
    EXPECT_EQ(FailureOf([&] { select->Execute(); }), "All parameters must be specified.");
}

TEST_F(StatementTest, FetchPastTheEndClosesTheCursor)
{
    FBL::Statement select = NewStatement(u"SELECT C_ID FROM T_ALL WHERE 1 = 0");
    EXPECT_EQ(FailureOf([&] { select->Fetch(); }), "No statement has been executed or no result set available.");
    select->Execute();
    EXPECT_FALSE(select->Fetch());
    EXPECT_EQ(FailureOf([&] { select->Fetch(); }), "No statement has been executed or no result set available.");
    // Still prepared: it runs again.
    select->Execute();
    EXPECT_FALSE(select->Fetch());
}

TEST_F(StatementTest, QuestionMarkInsideALiteralIsNoParameter)
{
    FBL::Statement select =
        NewStatement(u"SELECT CAST('why?' AS VARCHAR(8)), CAST('a,b' AS VARCHAR(8)) FROM RDB$DATABASE /* ? */");
    EXPECT_EQ(FailureOf([&] { select->Parameters(); }), "The statement uses no parameters.");
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    CWideString first, second;
    select->Get(1, first);
    select->Get(2, second);
    EXPECT_EQ(Text(first), "why?");
    EXPECT_EQ(Text(second), "a,b");
}

TEST_F(StatementTest, SelectStarOverFortyColumnsDescribesThemAll)
{
    FBL::Statement insert = NewStatement();
    CWideString sql(u"INSERT INTO T_WIDE VALUES (");
    for (int i = 1; i <= 40; ++i)
        sql += i < 40 ? u"?, " : u"?)";
    insert->Prepare(sql);
    ASSERT_EQ(insert->Parameters(), 40);
    for (int i = 1; i <= 40; ++i)
        insert->Set(i, int32_t{i * 11});
    insert->Execute();

    FBL::Statement select = NewStatement(u"SELECT * FROM T_WIDE");
    ASSERT_EQ(select->Columns(), 40);
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    for (int i = 1; i <= 40; ++i)
    {
        int32_t value = 0;
        EXPECT_FALSE(select->Get(i, value));
        EXPECT_EQ(value, i * 11);
        EXPECT_EQ(Text(select->ColumnName(i)), "C" + std::to_string(i));
    }
    int32_t last = 0;
    EXPECT_FALSE(select->Get(u"c40", last));
    EXPECT_EQ(last, 440);
}

TEST_F(StatementTest, ProcedureOutputsAndReturningAreReadWithoutFetch)
{
    FBL::Statement call = NewStatement(u"EXECUTE PROCEDURE SP_SUM_PRODUCT(?, ?)");
    EXPECT_EQ(call->Type(), FBL::stExecProcedure);
    call->Set(1, int32_t{6});
    call->Set(2, int32_t{7});
    call->Execute();
    int32_t sum = 0;
    int64_t product = 0;
    EXPECT_FALSE(call->Get(u"S", sum));
    EXPECT_FALSE(call->Get(2, product));
    EXPECT_EQ(sum, 13);
    EXPECT_EQ(product, 42);
    EXPECT_EQ(FailureOf([&] { call->Fetch(); }), "No statement has been executed or no result set available.");

    FBL::Statement insert = NewStatement(
        u"INSERT INTO T_ALL (C_ID, C_VAR) VALUES (NEXT VALUE FOR G_ALL + 1000, ?) RETURNING C_ID, C_VAR");
    insert->Set(1, u"returned");
    insert->Execute();
    int32_t id = 0;
    CWideString var;
    EXPECT_FALSE(insert->Get(1, id));
    EXPECT_FALSE(insert->Get(2, var));
    EXPECT_GT(id, 1000);
    EXPECT_EQ(Text(var), "returned");
}

TEST_F(StatementTest, ImmediateRowRunsTheTextOnceAndKeepsItsIntegerRow)
{
    FBL::Statement s = NewStatement();
    s->ExecuteImmediate(u"INSERT INTO T_ALL (C_ID, C_BIG) VALUES (501, 5000000000)");
    s->ExecuteImmediate(u"INSERT INTO T_ALL (C_ID, C_BIG) VALUES (502, NULL)");
    struct Case
    {
        const char16_t* sql;
        int columns;
        bool row;
        int32_t id;     // column 1
        int64_t value;  // column 2; -1: NULL
    } cases[] = {
        {u"SELECT C_ID, C_BIG FROM T_ALL WHERE C_ID=501", 2, true, 501, 5000000000},
        {u"SELECT C_ID, C_BIG FROM T_ALL WHERE C_ID=502", 2, true, 502, -1},
        {u"SELECT C_ID, C_BIG FROM T_ALL WHERE C_ID=599", 2, false, 0, 0},
        // Several rows: the first, as a prepared select and its first fetch give.
        {u"SELECT C_ID, C_BIG FROM T_ALL WHERE C_ID IN (501, 502) ORDER BY C_ID DESC", 2, true, 502, -1},
        {u"EXECUTE PROCEDURE SP_SUM_PRODUCT(6, 7)", 2, true, 13, 42},
        {u"INSERT INTO T_ALL (C_ID, C_BIG) VALUES (503, 77) RETURNING C_ID, C_BIG", 2, true, 503, 77},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Text(CWideString(c.sql)));
        ASSERT_EQ(s->ExecuteImmediateRow(CWideString(c.sql), c.columns), c.row);
        if (!c.row)
            continue;
        int32_t id = 0;
        int64_t value = 0;
        EXPECT_FALSE(s->Get(1, id));
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(s->Get(2, value), c.value == -1);
        if (c.value != -1)
        {
            EXPECT_EQ(value, c.value);
        }
    }
    FBL::Statement count = NewStatement(u"SELECT COUNT(*) FROM T_ALL WHERE C_ID=503");
    count->Execute();
    ASSERT_TRUE(count->Fetch());
    int32_t inserted = 0;
    count->Get(1, inserted);
    EXPECT_EQ(inserted, 1);

    // Engine errors name the text; the transaction goes on.
    for (const char16_t* bad : {u"SELECT NO_SUCH_COLUMN FROM T_ALL", u"SELECT C_ID, C_BIG FROM T_ALL WHERE C_ID=501"})
    {
        try
        {
            s->ExecuteImmediateRow(CWideString(bad), 1);
            FAIL() << "ran " << Text(CWideString(bad));
        }
        catch (const FBL::Exception& e)
        {
            EXPECT_EQ(Text(e.Origin()), "Statement::ExecuteImmediate( " + Text(CWideString(bad)) + " )");
            EXPECT_NE(e.EngineCode(), 0);
            EXPECT_NE(Text(e.ErrorMessage()).find("isc_dsql_exec_immed2 failed"), std::string::npos);
        }
    }
    EXPECT_TRUE(s->ExecuteImmediateRow(u"SELECT C_ID FROM T_ALL WHERE C_ID=501", 1));
}

TEST_F(StatementTest, CountIsBigintAndFitsA32BitGet)
{
    FBL::Statement count = NewStatement(u"SELECT COUNT(*), CAST(5000000000 AS BIGINT) FROM RDB$DATABASE");
    EXPECT_EQ(count->ColumnType(1), FBL::sdLargeint);
    count->Execute();
    ASSERT_TRUE(count->Fetch());
    int32_t rows = 0;
    EXPECT_FALSE(count->Get(1, rows));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(FailureOf([&] { count->Get(2, rows); }), "Out of range numeric conversion !");
}

TEST_F(StatementTest, TextLongerThanTheColumnIsRefusedNotCut)
{
    FBL::Statement insert = NewStatement(u"INSERT INTO T_ALL (C_ID, C_SHORTVAR) VALUES (?, ?)");
    insert->Set(1, int32_t{3});
    // VARCHAR(4) in UTF8 holds 16 bytes: four characters of four bytes fit,
    // a fifth byte does not.
    const std::string fits = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    EXPECT_EQ(FailureOf([&] { insert->Set(2, fits + "x"); }), "Text of 17 bytes does not fit the column of 16 bytes.");
    insert->Set(2, fits);
    insert->Execute();
    FBL::Statement select = NewStatement(u"SELECT C_SHORTVAR FROM T_ALL WHERE C_ID = 3");
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    CWideString back;
    select->Get(1, back);
    EXPECT_EQ(Text(back), fits);
}

TEST_F(StatementTest, FindsColumnsByAliasAndRefusesUnknownNames)
{
    FBL::Statement select = NewStatement(u"SELECT RDB$RELATION_ID AS NICK, RDB$RELATION_ID FROM RDB$DATABASE");
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    EXPECT_EQ(select->ColumnNum(u"nick"), 1);
    EXPECT_EQ(select->ColumnNum(u"rdb$relation_id"), 1) << "the first column's name wins over the second's";
    EXPECT_EQ(select->ColumnNum(u"nothing"), 0);
    int32_t value = 0;
    EXPECT_EQ(FailureOf([&] { select->Get(u"nothing", value); }), "Variable index out of range.");
    EXPECT_EQ(FailureOf([&] { select->Get(u"", value); }), "Unexpected null pointer detected.");
    EXPECT_EQ(FailureOf([&] { select->Get(3, value); }), "Variable index out of range.");
    EXPECT_EQ(Text(select->ColumnAlias(1)), "NICK");
}

TEST_F(StatementTest, ReportsMisuseBeforeCallingTheServer)
{
    FBL::Statement s = NewStatement();
    int32_t value = 0;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"No statement has been prepared.", [&] { s->Execute(); }},
        {"No statement has been prepared.", [&] { s->Set(1, int32_t{1}); }},
        {"No statement has been prepared.", [&] { s->AffectedRows(); }},
        {"The row is not initialized.", [&] { s->Get(1, value); }},
        {"The row is not initialized.", [&] { s->Columns(); }},
        {"SQL statement can't be 0.", [&] { s->Prepare(CWideString()); }},
        {"Cursor name can't be 0.", [&] { s->CursorExecute(CWideString()); }},
    };
    for (const auto& [message, call] : cases)
        EXPECT_EQ(FailureOf(call), message);

    s->Prepare(u"UPDATE T_ALL SET C_SMALL = 1 WHERE 1 = 0");
    EXPECT_EQ(FailureOf([&] { s->Set(1, int32_t{1}); }), "The statement does not take parameters.");
    EXPECT_EQ(FailureOf([&] { s->ColumnType(1); }), "The statement does not return results.");
    EXPECT_EQ(FailureOf([&] { s->CursorExecute(u"C"); }), "Statement must be a SELECT FOR UPDATE.");
    EXPECT_EQ(FailureOf([&] { s->Get(1, static_cast<int32_t*>(nullptr)); }), "The row is not initialized.");

    FBL::Statement unstarted(FBL::StatementFactory(db.intf(), nullptr));
    EXPECT_EQ(FailureOf([&] { unstarted->Prepare(u"SELECT 1 FROM RDB$DATABASE"); }),
              "An ITransaction must be attached.");
    tx->Commit();
    FBL::Statement late = NewStatement();
    EXPECT_EQ(FailureOf([&] { late->Prepare(u"SELECT 1 FROM RDB$DATABASE"); }), "ITransaction must be started.");
}

TEST_F(StatementTest, EngineErrorsCarryTheTextAndLeaveTheStatementClosed)
{
    FBL::Statement s = NewStatement();
    try
    {
        s->Prepare(u"SELECT NO_SUCH_COLUMN FROM T_ALL");
        FAIL() << "prepared";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(Text(e.Origin()), "Statement::Prepare( SELECT NO_SUCH_COLUMN FROM T_ALL )");
        EXPECT_NE(e.EngineCode(), 0);
        EXPECT_NE(Text(e.ErrorMessage()).find("isc_dsql_prepare failed"), std::string::npos);
    }
    EXPECT_EQ(s->Type(), FBL::stNone);
    EXPECT_EQ(FailureOf([&] { s->Execute(); }), "No statement has been prepared.");
}

TEST_F(StatementTest, PassesStatementsLongerThan64KilobytesWhole)
{
    // Cut at 16 bits, the text would end inside the comment and fail.
    std::string filler(70000, 'x');
    FBL::Statement s = NewStatement(CWideString::FromUtf8("SELECT 1 /* " + filler + " */ , 2 FROM RDB$DATABASE"));
    s->Execute();
    ASSERT_TRUE(s->Fetch());
    int32_t two = 0;
    s->Get(2, two);
    EXPECT_EQ(two, 2);
}

TEST_F(StatementTest, UpdatesThroughANamedCursor)
{
    FBL::Statement insert = NewStatement(u"INSERT INTO T_ALL (C_ID, C_SMALL) VALUES (?, 0)");
    for (int32_t id : {20, 21, 22})
    {
        insert->Set(1, id);
        insert->Execute();
    }
    FBL::Statement cursor = NewStatement(
        u"SELECT C_ID FROM T_ALL WHERE C_ID BETWEEN 20 AND 22 FOR UPDATE OF C_SMALL");
    EXPECT_EQ(cursor->Type(), FBL::stSelectForUpdate);
    cursor->CursorExecute(u"CUR_H8");
    FBL::Statement update = NewStatement(u"UPDATE T_ALL SET C_SMALL = C_ID * 2 WHERE CURRENT OF CUR_H8");
    int rows = 0;
    while (cursor->Fetch())
    {
        update->Execute();
        ++rows;
    }
    EXPECT_EQ(rows, 3);

    FBL::Statement sum = NewStatement(u"SELECT SUM(C_SMALL) FROM T_ALL WHERE C_ID BETWEEN 20 AND 22");
    sum->Execute();
    ASSERT_TRUE(sum->Fetch());
    int64_t total = 0;
    sum->Get(1, total);
    EXPECT_EQ(total, 126);

    FBL::Statement counted = NewStatement(u"UPDATE T_ALL SET C_SMALL = 0 WHERE C_ID BETWEEN 20 AND 22");
    counted->Execute();
    EXPECT_EQ(counted->AffectedRows(), 3);
    CWideString plan;
    sum->Plan(plan);
    EXPECT_EQ(Text(plan).rfind("PLAN", 0), 0u) << Text(plan);
}

TEST_F(StatementTest, CommitClosesTheCursorAndTheStatementRunsAgain)
{
    FBL::Statement select = NewStatement(u"SELECT 1 FROM RDB$DATABASE");
    select->Execute();
    CommitAndRestart();
    EXPECT_EQ(FailureOf([&] { select->Fetch(); }), "No statement has been executed or no result set available.");
    select->Execute();
    EXPECT_TRUE(select->Fetch());
}

TEST_F(StatementTest, BooleanAndNullTypesAreRefusedNotMisread)
{
    FBL::Statement select = NewStatement(u"SELECT TRUE, NULL FROM RDB$DATABASE WHERE ? IS NULL");
    EXPECT_EQ(FailureOf([&] { select->Set(1, int32_t{1}); }), "The field uses an unsupported SQL type !");
    select->SetNull(1);
    select->Execute();
    ASSERT_TRUE(select->Fetch());
    int32_t value = 5;
    bool flag = false;
    EXPECT_EQ(FailureOf([&] { select->Get(1, flag); }), "Found an unknown sqltype !");
    EXPECT_EQ(FailureOf([&] { select->ColumnType(1); }), "Found an unknown sqltype !");
    EXPECT_TRUE(select->Get(2, value));
    EXPECT_EQ(value, 5);
}

TEST_F(StatementTest, DialectOneKeepsDatesAsTimestampsAndRefusesTimes)
{
    const telu::test::FirebirdInstance& fb = telu::test::Firebird();
    const std::string path = telu::test::MakeTempFolder("dialect1") + "/dialect1.fdb";
    FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(fb.clientLibrary)));
    CWideString server = CWideString::FromUtf8(fb.host + "/" + std::to_string(fb.port));
    CWideString password = CWideString::FromUtf8(fb.sysdbaPassword);
    FBL::Database old(gds->DatabaseFactory(server, CWideString::FromUtf8(path), u"SYSDBA", password, u"",
                                           u"DEFAULT CHARACTER SET UTF8"));
    old->Create(1);
    old->Connect();
    ASSERT_EQ(old->Dialect(), 1);
    FBL::Transaction t(FBL::TransactionFactory(old.intf()));
    t->Start();
    FBL::Statement s(FBL::StatementFactory(old.intf(), t.intf()));
    s->ExecuteImmediate(u"CREATE TABLE T_OLD (C_DAY DATE)");
    t->CommitRetain();

    s->Prepare(u"INSERT INTO T_OLD (C_DAY) VALUES (?)");
    EXPECT_EQ(s->ParameterType(1), FBL::sdTimestamp);
    EXPECT_EQ(FailureOf([&] { s->Set(1, FBL::Time(1, 2, 3)); }), "Requires use of a dialect 3 database.");
    s->Set(1, FBL::Date(1999, 12, 31));
    s->Execute();

    s->Execute(u"SELECT C_DAY FROM T_OLD");
    ASSERT_TRUE(s->Fetch());
    FBL::Date day;
    FBL::Timestamp stamp;
    EXPECT_FALSE(s->Get(1, day));
    EXPECT_FALSE(s->Get(1, stamp));
    EXPECT_EQ(day, FBL::Date(1999, 12, 31));
    EXPECT_EQ(stamp, FBL::Timestamp(1999, 12, 31, 0, 0, 0)) << "stored at midnight";
    t->Rollback();
    old->Drop();
}

TEST_F(StatementTest, DatabaseInactivateClosesAndDetachesStatements)
{
    FBL::Statement select = NewStatement(u"SELECT 1 FROM RDB$DATABASE");
    select->Execute();
    db->Inactivate();
    EXPECT_EQ(select->Database(), nullptr);
    EXPECT_EQ(select->Type(), FBL::stNone);
    EXPECT_EQ(FailureOf([&] { select->Prepare(u"SELECT 1 FROM RDB$DATABASE"); }), "An IDatabase must be attached.");
}

}  // namespace
}  // namespace fbltest
