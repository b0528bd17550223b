// The connection's start-up work and repairs on plain databases of the
// private server: dynamic objects, duplicate assignments, the user id cache,
// dropping a connection and letting go of readers' transactions.
#include <gtest/gtest.h>

#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/AccessMapSupport.h"

using namespace qzdbatest;
using qzdba::CErrorStatus;

namespace {

class ConnectionRepairs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterInstance();
        RestoreFreshServer();
    }
    qzdba::CDBDesign design;
};

}  // namespace

TEST_F(ConnectionRepairs, CleanupDropsOnlyDynamicObjects)
{
    const std::string path = CreateDatabase("dynamic_objects");
    ConnectionHolder connection(&design, path);
    FBL::IDatabase* db = connection->GetDatabase();
    Exec(db, {u"CREATE TABLE T_X (A INTEGER)",
              u"CREATE TRIGGER DYN_TRG FOR T_X BEFORE INSERT AS BEGIN END",
              u"CREATE TRIGGER dyn_lower FOR T_X BEFORE INSERT AS BEGIN END",
              u"CREATE TRIGGER DYNAMIC FOR T_X BEFORE INSERT AS BEGIN END",
              u"CREATE VIEW DYN_VIEW_1 AS SELECT A FROM T_X",
              u"CREATE VIEW DYN_A AS SELECT A FROM T_X",
              u"CREATE PROCEDURE DYN_SP_1 AS BEGIN END",
              u"CREATE PROCEDURE DYN_A_PROC AS BEGIN END"});

    connection->CleanupDynamicObjects();

    EXPECT_EQ(Rows(db, u"SELECT TRIM(RDB$TRIGGER_NAME) FROM RDB$TRIGGERS WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1"),
              (std::vector<std::string>{"DYNAMIC"}));
    EXPECT_EQ(Rows(db, u"SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1"),
              (std::vector<std::string>{"DYN_A", "T_X"}));
    EXPECT_EQ(Rows(db, u"SELECT TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1"),
              (std::vector<std::string>{"DYN_A_PROC"}));
}

TEST_F(ConnectionRepairs, DuplicateAssignmentsKeepOneRowEach)
{
    const std::string path = CreateDatabase("duplicates");
    ConnectionHolder connection(&design, path);
    FBL::IDatabase* db = connection->GetDatabase();
    Exec(db, {u"CREATE TABLE T_CatAssign (C_RefFileID INTEGER, C_RefCategoryID INTEGER, C_Note VARCHAR(10))",
              u"INSERT INTO T_CatAssign VALUES (1, 1, 'a')", u"INSERT INTO T_CatAssign VALUES (1, 1, 'b')",
              u"INSERT INTO T_CatAssign VALUES (1, 1, 'c')", u"INSERT INTO T_CatAssign VALUES (1, 2, 'd')",
              u"INSERT INTO T_CatAssign VALUES (2, 1, 'e')", u"INSERT INTO T_CatAssign VALUES (2, 1, 'f')"});

    CErrorStatus status;
    EXPECT_EQ(connection->RemoveDoublesFromTCatAssign(status), 1);
    EXPECT_EQ(Rows(db, u"SELECT CAST(C_RefFileID AS VARCHAR(5)) || '-' || CAST(C_RefCategoryID AS VARCHAR(5)) "
                       u"FROM T_CatAssign ORDER BY 1"),
              (std::vector<std::string>{"1-1", "1-2", "2-1"}));
    EXPECT_EQ(connection->RemoveDoublesFromTCatAssign(status), 0) << "once per call";
}

TEST_F(ConnectionRepairs, UserIdIsCachedAndQuotesAreDoubled)
{
    const std::string path = CreateDatabase("user_id");
    ConnectionHolder connection(&design, path);
    FBL::IDatabase* db = connection->GetDatabase();
    // A stand-in procedure: the id is the name's length; every call is counted.
    Exec(db, {u"CREATE TABLE T_Calls (N VARCHAR(100))",
              u"CREATE PROCEDURE SP_GET_USERID (NAME VARCHAR(100)) RETURNS (RESULT SMALLINT) AS BEGIN "
              u"INSERT INTO T_Calls VALUES (:NAME); RESULT = CHAR_LENGTH(:NAME); SUSPEND; END"});
    const int own = static_cast<int>(platform::CurrentUserName().GetLength());
    EXPECT_EQ(connection->GetUserID_local(nullptr, nullptr), own);
    EXPECT_EQ(connection->GetUserID_local(nullptr, nullptr), own);
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_Calls"), "1");

    EXPECT_EQ(connection->GetUserID_local(nullptr, u"o'brien"), 7);
    EXPECT_EQ(connection->GetUserID_local(nullptr, u"o'brien"), 7) << "named users are not cached";
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_Calls WHERE N = 'o''brien'"), "2");

    // The caller's started transaction goes on after the call.
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    EXPECT_EQ(connection->GetUserID_local(tx.intf(), u"x"), 1);
    EXPECT_TRUE(tx->Started());
    tx->Commit();
}

TEST_F(ConnectionRepairs, DeletedFilesAreClearedAndOldInsertTimesFixedOnce)
{
    const std::string path = CreateDatabase("startup_tables");
    ConnectionHolder connection(&design, path);
    FBL::IDatabase* db = connection->GetDatabase();
    Exec(db, {u"CREATE TABLE T_DeletedFiles (C_RefFileID INTEGER)", u"INSERT INTO T_DeletedFiles VALUES (1)",
              u"CREATE TABLE T_Files (C_FileID INTEGER, C_DBInsertTm TIMESTAMP)",
              u"INSERT INTO T_Files VALUES (1, '0001-01-01 00:00:00')",
              u"INSERT INTO T_Files VALUES (2, '2020-01-01 00:00:00')",
              u"DECLARE EXTERNAL FUNCTION getExactTimestamp TIMESTAMP RETURNS PARAMETER 1 "
              u"ENTRY_POINT 'getExactTimestamp' MODULE_NAME 'fbudf'"});
    connection->CleanupDeletedFilesTable();
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_DeletedFiles"), "0");

    qzdba::CDBAccess::ResetOncePerProcess();
    CErrorStatus status;
    EXPECT_EQ(connection->FixDefaultValueOnDBInsertTm(status), 1);
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_Files WHERE C_DBInsertTm < '1000-01-01'"), "0");
    EXPECT_EQ(Single(db, u"SELECT CAST(C_DBInsertTm AS VARCHAR(30)) FROM T_Files WHERE C_FileID = 2"),
              "2020-01-01 00:00:00.0000");
    Exec(db, {u"INSERT INTO T_Files VALUES (3, '0001-01-01 00:00:00')"});
    EXPECT_EQ(connection->FixDefaultValueOnDBInsertTm(status), 0) << "once per process";
    qzdba::CDBAccess::ResetOncePerProcess();
}

TEST_F(ConnectionRepairs, ReconnectDropsTheAttachmentOncePerCall)
{
    const std::string path = CreateDatabase("reconnect");
    ConnectionHolder connection(&design, path);
    CErrorStatus status;
    EXPECT_EQ(connection->Reconnect(status), 1);
    EXPECT_FALSE(connection->HasDatabase());
    EXPECT_EQ(connection->Reconnect(status), 0);
    try
    {
        connection->GetDatabase();
        ADD_FAILURE() << "no exception without a database";
    }
    catch (const qzdba::CFBLExtensionException& e)
    {
        EXPECT_EQ(e.GetStatus(), qzdba::QZDB_E_OUTOFMEMORY);
    }
    CErrorStatus other;
    EXPECT_EQ(connection->Reconnect(other), 1) << "nothing held: retry";
}

TEST_F(ConnectionRepairs, ReleaseFBLPtrsCommitsAndLetsGo)
{
    const std::string path = CreateDatabase("release");
    ConnectionHolder connection(&design, path);
    FBL::IDatabase* db = connection->GetDatabase();
    Exec(db, {u"CREATE TABLE T_R (A INTEGER)"});
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
    st->Execute(CWideString(u"INSERT INTO T_R VALUES (1)"));
    qzdba::ReleaseFBLPtrs(tx, st, u"test", connection.get(), true);
    EXPECT_FALSE(tx);
    EXPECT_FALSE(st);
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_R"), "1");

    FBL::Transaction only(FBL::TransactionFactory(db));
    only->Start();
    FBL::Statement none;
    qzdba::ReleaseFBLPtrs(only, none, u"test", nullptr, false);
    EXPECT_FALSE(only);
}

TEST_F(ConnectionRepairs, LastErrorTextComesFromTheStatus)
{
    MapHolder map;
    CWideString text;
    map->GetLastErrorText(text);
    EXPECT_EQ(text.ToUtf8(), "");
    CErrorStatus status;
    status.GetTextStream() += u"what went wrong";
    EXPECT_EQ(map->StoreErrorText(status), 1);
    map->GetLastErrorText(text);
    EXPECT_EQ(text.ToUtf8(), "what went wrong");
    EXPECT_EQ(map->Logout(), 0) << "the unconnected connection object counts";
    EXPECT_EQ(map->Logout(), qzdba::QZDB_S_NO_CONNECTION);
}
