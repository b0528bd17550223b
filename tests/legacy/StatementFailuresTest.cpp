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
