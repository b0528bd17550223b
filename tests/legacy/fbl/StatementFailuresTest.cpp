// The legacy statement as a new caller meets it: the failure table of its
// parameter and column operations, narrow text that crosses byte for byte,
// and text cut to its column.
#include <unistd.h>

#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

class LegacyStatementUse : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        UseInstance();
        path = CreateEmptyDatabase("statement-use");
        FBL::Database db = AttachAdmin(path);
        RunSql(db.intf(), "CREATE TABLE T_CUT (ID INTEGER NOT NULL, SHORTTEXT VARCHAR(4), FIXED CHAR(3))");
        RunSql(db.intf(), "CREATE EXCEPTION E_NAMED 'named'");
    }
    void SetUp() override
    {
        UseInstance();
        db = AttachAdmin(path);
        transaction = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
        transaction->Start();
    }
    FBL::Statement NewStatement(const std::string& sql = {})
    {
        return FBL::StatementFactory(db.intf(), transaction.intf(), sql);
    }

    static inline std::string path;
    FBL::Database db;
    FBL::Transaction transaction;
};

std::string Failure(const std::function<void()>& action)
{
    Raised r = RaisedBy(action);
    if (!r.any)
        return "no exception";
    std::string message;
    const size_t at = r.text.find("Message: ");
    if (at != std::string::npos)
        message = r.text.substr(at + 9, r.text.find('\n', at) - at - 9);
    return r.origin + " | " + message;
}

TEST_F(LegacyStatementUse, FailureTableOfParametersAndColumns)
{
    FBL::Statement unprepared = NewStatement();
    FBL::Statement noParams = NewStatement("SELECT ID FROM T_CUT");
    FBL::Statement noResults = NewStatement("DELETE FROM T_CUT WHERE ID = 0");
    FBL::Statement select = NewStatement("SELECT ID, SHORTTEXT FROM T_CUT WHERE ID = ?");
    int32_t value = 0;
    std::string text;
    char bytes[8] = {};
    int size = sizeof bytes;
    FBL::Blob blob = FBL::BlobFactory(db.intf(), transaction.intf());
    const FBL::DBKey unassigned;
    const struct
    {
        std::function<void()> action;
        const char* expected;
    } cases[] = {
        {[&] { unprepared->Columns(); }, "Statement::Columns | The row is not initialized."},
        {[&] { unprepared->ColumnName(1); }, "Statement::Columns | The row is not initialized."},
        {[&] { unprepared->ColumnAlias(1); }, "Statement::Columns | The row is not initialized."},
        {[&] { unprepared->ColumnTable(1); }, "Statement::Columns | The row is not initialized."},
        {[&] { unprepared->ColumnNum("ID"); }, "Statement::ColumnNum | The row is not initialized."},
        {[&] { unprepared->ColumnType(1); }, "Statement::ColumnType | No statement has been prepared."},
        {[&] { unprepared->ColumnSize(1); }, "Statement::ColumnSize | No statement has been prepared."},
        {[&] { unprepared->ColumnScale(1); }, "Statement::ColumnScale | No statement has been prepared."},
        {[&] { unprepared->Parameters(); }, "Statement::Parameters | No statement has been prepared."},
        {[&] { unprepared->ParameterType(1); }, "Statement::ParameterType | No statement has been prepared."},
        {[&] { unprepared->ParameterSize(1); }, "Statement::ParameterSize | No statement has been prepared."},
        {[&] { unprepared->ParameterScale(1); }, "Statement::ParameterScale | No statement has been prepared."},
        {[&] { unprepared->IsNull(1); }, "Statement::IsNull | The row is not initialized."},
        {[&] { unprepared->IsNull("ID"); }, "Statement::IsNull | The row is not initialized."},
        {[&] { unprepared->Get(1, value); }, "Statement::Get | The row is not initialized."},
        {[&] { unprepared->Get("ID", value); }, "Statement::Get | The row is not initialized."},
        {[&] { unprepared->Get("ID", text); }, "Statement::GetString | The row is not initialized."},
        {[&] { unprepared->Get("ID", static_cast<void*>(bytes), size); },
         "Statement::Get[void*,int] | The row is not initialized."},
        {[&] { unprepared->Get("ID", bytes, static_cast<int>(sizeof bytes)); },
         "Statement::Get[char*] | The row is not initialized."},
        {[&] { select->Set(2, blob); }, "XSDA::SetValue | Variable index out of range."},
        {[&] { select->Set(1, blob); }, "XSDA::SetValue | Incompatible types."},
        {[&] { select->Get(3, blob); }, "XSDA::GetValue | Variable index out of range."},
        {[&] { select->Get(1, blob); }, "XSDA::GetValue | Incompatible types."},
        {[&] { select->Set(1, unassigned); }, "FBL::DBKey::GetKey | DBKey not assigned."},
        {[&] { noParams->Parameters(); }, "Statement::Parameters | The statement uses no parameters."},
        {[&] { noParams->ParameterType(1); }, "Statement::ParameterType | The statement uses no parameters."},
        {[&] { noParams->ParameterSize(1); }, "Statement::ParameterSize | The statement uses no parameters."},
        {[&] { noParams->ParameterScale(1); }, "Statement::ParameterScale | The statement uses no parameters."},
        {[&] { noResults->ColumnType(1); }, "Statement::ColumnType | The statement does not return results."},
        {[&] { noResults->ColumnSize(1); }, "Statement::ColumnSize | The row is not initialized."},
        {[&] { noResults->ColumnScale(1); }, "Statement::ColumnScale | The row is not initialized."},
        {[&] { noResults->Columns(); }, "Statement::Columns | The row is not initialized."},
        {[&] { select->ColumnNum(""); }, "Statement::ColumnNum | 0 parameter detected."},
        {[&] { select->Get("UNKNOWN", value); }, "XSDA::GetValue | Variable index out of range."},
        {[&] { select->IsNull("UNKNOWN"); }, "XSDA::IsNull | Variable index out of range."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Failure(c.action));
    EXPECT_EQ(0, select->ColumnNum("UNKNOWN"));
}

TEST_F(LegacyStatementUse, NarrowTextCrossesByteForByte)
{
    Raised prepared = RaisedBy([&] {
        FBL::Statement alias = NewStatement("SELECT ID AS \"CAF\xC9\" FROM T_CUT");
        EXPECT_EQ("CAF\xC9", alias->ColumnAlias(1));
        EXPECT_EQ(1, alias->ColumnNum("CAF\xC9"));
    });
    EXPECT_FALSE(prepared.any) << prepared.text;

    FBL::Statement raise = NewStatement();
    Raised r = RaisedBy([&] { raise->Execute("EXECUTE BLOCK AS BEGIN EXCEPTION E_NAMED 'Andr\xE9'; END"); });
    ASSERT_TRUE(r.any);
    EXPECT_NE(std::string::npos, r.text.find("Andr\xE9")) << r.text;
}

TEST_F(LegacyStatementUse, TextLongerThanItsColumnIsCut)
{
    FBL::Statement insert = NewStatement("INSERT INTO T_CUT (ID, SHORTTEXT, FIXED) VALUES (?, ?, ?)");
    insert->Set(1, int32_t{1});
    insert->Set(2, std::string("Andr\xE9s"));
    insert->Set(3, std::string("abcdef"));
    Raised r = RaisedBy([&] { insert->Execute(); });
    ASSERT_FALSE(r.any) << r.text;
    FBL::Statement read = NewStatement("SELECT SHORTTEXT, FIXED FROM T_CUT WHERE ID = 1");
    read->Execute();
    ASSERT_TRUE(read->Fetch());
    std::string shortText, fixed;
    read->Get(1, shortText);
    read->Get(2, fixed);
    EXPECT_EQ("Andr", shortText);
    EXPECT_EQ("abc", fixed);

    // A multi-byte code page is cut where a character ends.
    QzOSAL::SetAnsiCodePage(932);
    insert->Set(1, int32_t{2});
    insert->Set(2, std::string("abc\x82\xA0"));
    insert->Set(3, std::string("\x82\xA0\x82\xA0"));
    r = RaisedBy([&] { insert->Execute(); });
    QzOSAL::SetAnsiCodePage(QzOSAL::CodePage1252);
    ASSERT_FALSE(r.any) << r.text;
    FBL::Statement second = NewStatement("SELECT SHORTTEXT, FIXED FROM T_CUT WHERE ID = 2");
    second->Execute();
    ASSERT_TRUE(second->Fetch());
    second->Get(1, shortText);
    second->Get(2, fixed);
    EXPECT_EQ("abc", shortText);
    EXPECT_EQ("\x82\xA0 ", fixed);
}

// A database key read from a row finds that row again as a parameter.
TEST_F(LegacyStatementUse, ADatabaseKeyPassesThroughAStatement)
{
    FBL::Statement insert = NewStatement("INSERT INTO T_CUT (ID, SHORTTEXT) VALUES (?, ?)");
    for (int32_t id : {41, 42})
    {
        insert->Set(1, id);
        insert->Set(2, std::string("k") + std::to_string(id));
        insert->Execute();
    }
    FBL::Statement keys = NewStatement("SELECT RDB$DB_KEY FROM T_CUT WHERE ID = 42");
    keys->Execute();
    ASSERT_TRUE(keys->Fetch());
    FBL::DBKey key;
    EXPECT_FALSE(keys->Get(1, key));
    EXPECT_EQ(8, key.Size());

    FBL::Statement byKey = NewStatement("SELECT ID, SHORTTEXT FROM T_CUT WHERE RDB$DB_KEY = ?");
    byKey->Set(1, key);
    byKey->Execute();
    ASSERT_TRUE(byKey->Fetch());
    int32_t id = 0;
    std::string text;
    byKey->Get(1, id);
    byKey->Get("SHORTTEXT", text);
    EXPECT_EQ(42, id);
    EXPECT_EQ("k42", text);
    EXPECT_FALSE(byKey->Fetch());
}

// A dialect-1 database has no date type: a date goes in as a timestamp at
// midnight and comes out as the date part of one; a time is refused.
TEST(LegacyDialectOne, DatesTravelAsTimestamps)
{
    UseInstance();
    const std::string path = telu::test::MakeTempFolder("dialect-one") + "/old.fdb";
    {
        FBL::Database creator = FBL::DatabaseFactory(InstanceServer(), path, "SYSDBA", "lanternox", "", "",
                                                     "PAGE_SIZE 4096 DEFAULT CHARACTER SET WIN1252");
        creator->Create(1);
    }
    FBL::Database db = AttachAdmin(path);
    ASSERT_EQ(1, db->Dialect());
    RunSql(db.intf(), "CREATE TABLE T_DAY (ID INTEGER NOT NULL, D DATE)");
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    t->Start();
    FBL::Statement insert = FBL::StatementFactory(db.intf(), t.intf(), "INSERT INTO T_DAY (ID, D) VALUES (?, ?)");
    FBL::Date leapDay;
    leapDay.SetDate(2024, 2, 29);
    insert->Set(1, int32_t{1});
    insert->Set(2, leapDay);
    insert->Execute();
    FBL::Time noon;
    noon.SetTime(12, 0, 0);
    EXPECT_EQ("Statement::Set[Time] | Requires use of a dialect 3 database.", Failure([&] { insert->Set(2, noon); }));
    FBL::Statement direct = FBL::StatementFactory(db.intf(), t.intf());
    direct->ExecuteImmediate("INSERT INTO T_DAY (ID, D) VALUES (2, '2024-03-01 13:14:15')");

    struct Case
    {
        int32_t id;
        int day;
        int seconds;
    };
    for (const Case& c : {Case{1, 29, 0}, Case{2, 1, 13 * 3600 + 14 * 60 + 15}})
    {
        FBL::Statement read = FBL::StatementFactory(db.intf(), t.intf(), "SELECT D FROM T_DAY WHERE ID = ?");
        read->Set(1, c.id);
        read->Execute();
        ASSERT_TRUE(read->Fetch());
        FBL::Timestamp stamp;
        EXPECT_FALSE(read->Get(1, stamp));
        EXPECT_EQ(c.seconds, static_cast<int>(stamp.Seconds())) << c.id;
        FBL::Date date;
        EXPECT_FALSE(read->Get(1, date));
        int year = 0, month = 0, day = 0;
        date.GetDate(&year, &month, &day);
        EXPECT_EQ(2024, year);
        EXPECT_EQ(c.day, day) << "only the date part";
        EXPECT_EQ(stamp.DayNumber(), date.DayNumber());
    }
    t->Commit();
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST(LegacyCreate, WithoutAHostNeverOpensTheFileInProcess)
{
    UseInstance();
    const std::string path = telu::test::MakeTempFolder("create-local") + "/local.fdb";
    FBL::Database db = FBL::DatabaseFactory("", path, "SYSDBA", "not the password", "", "", "");
    EXPECT_TRUE(RaisedBy([&] { db->Create(3); }).any);
    EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "the file was made past the server's logins";
}

}  // namespace
}  // namespace legacytest
