// The connection's start-up work and repairs on a database with the whole
// schema: they run the catalogue's own procedures and fire its triggers.
#include <gtest/gtest.h>

#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesignTriggers.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;
using qzdba::CErrorStatus;

TEST(StartupRepairs, StartupStepsRunOnTheSchema)
{
    VerifiedDatabase schema("startup_steps");
    FBL::IDatabase* db = schema.db();
    qzdba::CDBAccess* connection = schema.connection.get();
    // A dynamic trigger and view beside the catalogue's own objects.
    Sql(db, {u"CREATE TRIGGER DYN_TR_1 FOR T_Files AFTER INSERT AS BEGIN END",
             u"CREATE VIEW DYN_VIEW_FILES AS SELECT C_FileID FROM T_Files"});
    const int file = NewFile(db, DirId(db, u"/startup/"), u"gone.mp3");
    Sql(db, {u"DELETE FROM T_Files WHERE C_FileID=" + Num(file)});
    ASSERT_EQ(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles"), "1");

    connection->CleanupDynamicObjects();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'DYN_'"), "0");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'TR_'"), "34");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING WITH 'DYN_'"), "0");

    connection->CleanupDeletedFilesTable();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles"), "0");

    // The client start runs the history and time-zone procedures.
    EXPECT_EQ(FailureOf([&] { connection->CallOnClientStartProc(true); }), "");
    EXPECT_EQ(FailureOf([&] { connection->CallOnClientStartProc(false); }), "");
}

TEST(StartupRepairs, UserIdComesFromTheUserTable)
{
    VerifiedDatabase schema("startup_user");
    FBL::IDatabase* db = schema.db();
    qzdba::CDBAccess* connection = schema.connection.get();
    const int16_t own = connection->GetUserID_local(nullptr, nullptr);
    EXPECT_EQ(One(db, u"SELECT C_User FROM T_User WHERE C_UserID=" + Num(own)), platform::CurrentUserName().ToUtf8());
    EXPECT_EQ(connection->GetUserID_local(nullptr, nullptr), own);
    const int16_t quoted = connection->GetUserID_local(nullptr, u"d'Artagnan");
    EXPECT_NE(quoted, own);
    EXPECT_EQ(connection->GetUserID_local(nullptr, u"d'Artagnan"), quoted);
    EXPECT_EQ(One(db, u"SELECT C_UserID FROM T_User WHERE C_User='d''Artagnan'"), std::to_string(quoted));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_User"), "2");
}

TEST(StartupRepairs, OldInsertTimesAreFixedPastAFailingDynamicTrigger)
{
    VerifiedDatabase schema("startup_insert_time");
    FBL::IDatabase* db = schema.db();
    qzdba::CDBAccess* connection = schema.connection.get();
    const int old = NewFile(db, DirId(db, u"/insert-time/"), u"old.mp3");
    const int recent = NewFile(db, DirId(db, u"/insert-time/"), u"recent.mp3");
    Sql(db, {u"UPDATE T_Files SET C_DBInsertTm='0001-01-01 00:00:00' WHERE C_FileID=" + Num(old)});
    const std::string recentTime = One(db, u"SELECT CAST(C_DBInsertTm AS VARCHAR(30)) FROM T_Files WHERE C_FileID=" +
                                               Num(recent));
    // A dynamic trigger left over from a reader, failing on every update
    // with a conversion error: the repair drops it and tries again.
    Sql(db, {u"CREATE TRIGGER DYN_SEL_BROKEN FOR T_Files BEFORE UPDATE AS DECLARE X INTEGER; BEGIN X = CAST('x' AS "
             u"INTEGER); END"});

    qzdba::CDBAccess::ResetOncePerProcess();
    CErrorStatus status;
    EXPECT_EQ(connection->FixDefaultValueOnDBInsertTm(status), 1);
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files WHERE C_DBInsertTm < '1000-01-01'"), "0");
    EXPECT_EQ(One(db, u"SELECT CAST(C_DBInsertTm AS VARCHAR(30)) FROM T_Files WHERE C_FileID=" + Num(recent)),
              recentTime);
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME='DYN_SEL_BROKEN'"), "0");
    qzdba::CDBAccess::ResetOncePerProcess();
}

TEST(StartupRepairs, UniqueVolumeRepairMergesDoubleVolumes)
{
    // A database from before the unique volume key: the column may be
    // empty, and one disk may have two rows.
    VerifiedDatabase schema("startup_volumes");
    FBL::IDatabase* db = schema.db();
    Sql(db, {u"ALTER TABLE T_Volume DROP CONSTRAINT UK_TVolume", u"ALTER TABLE T_Volume ALTER C_UniqueVolume DROP NOT NULL",
             u"ALTER TRIGGER TR_BEFORE_INSERT_VOLUME_VOLUME INACTIVE"});
    Sql(db, {u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (101, 1234, 1)",
             u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_UniqueVolume) VALUES (102, 1234, 1, "
             u"'FIX:1234')",
             u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_Drive) VALUES (103, 99, 4, '//nas/share')"});
    Sql(db, {u"ALTER TRIGGER TR_BEFORE_INSERT_VOLUME_VOLUME ACTIVE",
             u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (110, '/a/', 101)",
             u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (120, '/A/', 102)",
             u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (121, '/b/', 102)"});
    const int x1 = NewFile(db, 110, u"x.mp3");
    NewFile(db, 120, u"x.mp3");  // twin of x1: goes
    const int y = NewFile(db, 120, u"y.mp3");
    const int z = NewFile(db, 121, u"z.mp3");
    // A backup recorded in the double directory follows it.
    Sql(db, {u"INSERT INTO T_BackupInfo (C_RefFileID, C_FilenameID, C_DirectoryID) VALUES (" + Num(y) + u", " +
             Num(NameId(db, u"y.mp3")) + u", 120)"});
    ASSERT_EQ(One(db, u"SELECT COUNT(*) FROM T_Volume WHERE C_UniqueVolume IS NULL"), "2");

    CErrorStatus status;
    EXPECT_EQ(schema.connection->CallUniqueVolumeProc(status), 1);
    EXPECT_EQ(Sql(db, {u"SELECT C_VolumeID, C_UniqueVolume FROM T_Volume WHERE C_VolumeID > 100 ORDER BY 1"}),
              (std::vector<std::string>{"101|FIX:1234", "103|UNC://nas/share"}));
    EXPECT_EQ(Sql(db, {u"SELECT C_DirectoryID, C_RefVolumeID FROM T_Directory WHERE C_DirectoryID > 100 ORDER BY 1"}),
              (std::vector<std::string>{"110|101", "121|101"}));
    EXPECT_EQ(Sql(db, {u"SELECT C_FileID, C_RefDirectoryID FROM T_Files WHERE C_RefDirectoryID > 100 ORDER BY 1"}),
              (std::vector<std::string>{std::to_string(x1) + "|110", std::to_string(y) + "|110",
                                        std::to_string(z) + "|121"}));
    EXPECT_EQ(One(db, u"SELECT C_DirectoryID FROM T_BackupInfo WHERE C_RefFileID=" + Num(y)), "110");
}

TEST(StartupRepairs, VerificationOnceSwitchesATriggerOnAgain)
{
    VerifiedDatabase schema("startup_verify_once");
    FBL::IDatabase* db = schema.db();
    Sql(db, {u"ALTER TRIGGER TR_AFTER_DEL_FILE INACTIVE"});
    CErrorStatus status;
    EXPECT_EQ(schema.connection->VerifyDBObjectsOnce(status), 1);
    EXPECT_EQ(One(db, u"SELECT RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME='TR_AFTER_DEL_FILE'"), "0");
    EXPECT_EQ(schema.connection->VerifyDBObjectsOnce(status), 0) << "once per call";
}

class StartupLogin : public FreshServerTest
{
};

TEST_F(StartupLogin, LoginsRunTheClientStartOnTheWholeSchema)
{
    const std::string trace = telu::test::MakeTempFolder("startup_trace") + "/qzdba.log";
    const CWideString tracePath = CWideString::FromUtf8(trace);
    {
        MapHolder map;
        const int32_t result = map->Login(4, tracePath.GetString(), false);
        CWideString text;
        map->GetLastErrorText(text);
        ASSERT_EQ(result, 0) << text.ToUtf8();
        CErrorStatus status;
        qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(One(connection->GetDatabase(), u"SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG=0"), "36");
        EXPECT_EQ(map->Logout(), 0);
    }
    qzdba::CDBAccess::CloseTrace();
    const std::string log = ReadFile(trace);
    EXPECT_NE(log.find("CallOnClientStartProc : EXECUTE PROCEDURE SP_ON_CLIENT_START(1);"), std::string::npos) << log;
    EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
}

TEST_F(StartupLogin, FlatTriggerVerificationSwitchesTriggersOnAgain)
{
    // Through the process-wide map, as the flat functions use it.
    ASSERT_EQ(qzdba::VerifyTriggers(), 0);
    qzdba::CDBAccessMap* map = nullptr;
    ASSERT_NE(qzdba::CDBAccessMap::GetGlobalDBAccessMap(map), 0);
    CErrorStatus status;
    qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
    ASSERT_NE(connection, nullptr);
    FBL::IDatabase* db = connection->GetDatabase();
    Sql(db, {u"ALTER TRIGGER TR_ON_UPDATE_DIR INACTIVE", u"ALTER TRIGGER TR_AFTER_DEL_FILE INACTIVE"});
    EXPECT_EQ(qzdba::VerifyTriggers(), 0);
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'TR_' AND "
                      u"RDB$TRIGGER_INACTIVE=0"),
              "34");
    map->Release();
    qzdba::CDBAccessMap::LogoutGlobalMap();
}
