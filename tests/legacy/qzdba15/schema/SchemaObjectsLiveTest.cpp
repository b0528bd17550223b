// Triggers and procedures of the old schema on real rows.
#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

class LegacySchemaLive : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        UseInstance();
        SetConfigString(u"Collation 1", u"QZ_WIN1252_NC");
        qz::CDBAccessMap::Instance().ResetForTests();
        path = CreateEmptyDatabase("schema-live");
        FBL::Database db = AttachAdmin(path);
        Raised r = RaisedBy([&] { qz::VerifySchema(db.intf()); });
        failure = r.any ? r.text : "";
    }

    void SetUp() override
    {
        UseInstance();
        ASSERT_EQ("", failure);
        db = AttachAdmin(path);
    }

    // The engine's message of a statement that fails, empty when it works.
    std::string Failure(const std::string& sql)
    {
        Raised r = RaisedBy([&] {
            FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
            t->Start();
            FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
            s->ExecuteImmediate(sql);
            t->Commit();
        });
        return r.any ? r.text : "";
    }

    std::string Text(const std::string& sql)
    {
        std::string value;
        Raised r = RaisedBy([&] {
            FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
            t->Start();
            FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
            s->Execute(sql);
            if (s->Fetch() && s->Get(1, value))
                value = "<null>";
            t->Commit();
        });
        EXPECT_FALSE(r.any) << sql << "\n" << r.text;
        return value;
    }

    static inline std::string path, failure;
    FBL::Database db;
};

TEST_F(LegacySchemaLive, VolumeTriggersFillTheUniqueVolumeAndRefuseUnknownLocations)
{
    const std::string fail = Failure(
        "INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_Drive) VALUES (9001, 77, 5, 'x:')");
    EXPECT_NE(std::string::npos, fail.find("E_UNKNOWN_VOL_LOCATION")) << fail;
    EXPECT_NE(std::string::npos, fail.find("335544517")) << fail;

    EXPECT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_Drive) VALUES (9002, 0, 4, "
                          "'\\\\server\\share\\')"));
    EXPECT_EQ("UNC:\\\\server\\share\\", Text("SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID = 9002"));
    EXPECT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (9003, 1234, 2)"));
    EXPECT_EQ("REM:1234", Text("SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID = 9003"));
    EXPECT_EQ("", Failure("UPDATE T_Volume SET C_Location = 1 WHERE C_VolumeID = 9003"));
    EXPECT_EQ("FIX:1234", Text("SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID = 9003"));
}

TEST_F(LegacySchemaLive, StreamMarkersMustNotGoBack)
{
    ASSERT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (8001, 81, 1)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) "
                          "VALUES (8001, '\\m\\', 8001, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (8001, 'a.mp3')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                          "C_RefExtensionID, C_FileFlags) VALUES (8001, 8001, 8001, 1, 0, 0)"));
    const struct
    {
        const char* values;  // start, in, out, end, length
        const char* refused;
    } cases[] = {
        {"-1, NULL, NULL, NULL, NULL", "E_INVAL_STREAM_START"},
        {"10, 5, NULL, NULL, NULL", "E_INVAL_IN_MARKER"},
        {"NULL, 20, 10, NULL, NULL", "E_INVAL_OUT_MARKER"},
        {"10, NULL, 30, 20, NULL", "E_INVAL_STREAM_END"},
        {"10, 20, 30, 40, 35", "E_INVAL_STREAMLEN"},
        {"NULL, 5, NULL, 10, 10", ""},
    };
    for (const auto& c : cases)
    {
        const std::string fail =
            Failure(std::string("INSERT INTO T_StreamInfo (C_RefFileID, C_StreamStart, C_InMarker, C_OutMarker, "
                                "C_StreamEnd, C_Streamlen) VALUES (8001, ") +
                    c.values + ")");
        if (*c.refused == 0)
            EXPECT_EQ("", fail) << c.values;
        else
            EXPECT_NE(std::string::npos, fail.find(c.refused)) << c.values << "\n" << fail;
    }
    EXPECT_NE(std::string::npos,
              Failure("UPDATE T_StreamInfo SET C_OutMarker = 1 WHERE C_RefFileID = 8001").find("E_INVAL_OUT_MARKER"));
}

TEST_F(LegacySchemaLive, ExtractExtensionLikeTheSplitter)
{
    const std::string longExt(33, 'x');
    const struct
    {
        std::string name;
        std::string ext;
    } cases[] = {
        {"song.mp3", "mp3"}, {"README", ""}, {"a.b.c.flac", "flac"}, {"name." + longExt, ""},
        {"name." + longExt.substr(1), longExt.substr(1)}, {"trailing.", ""}, {"Andr\xE9.J\xC9G", "J\xC9G"},
    };
    for (const auto& c : cases)
    {
        std::string ext = "<none>";
        Raised r = RaisedBy([&] {
            FBL::Transaction t = FBL::TransactionFactory(db.intf(), 1, 0, 1, 0);
            t->Start();
            FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf(), "EXECUTE PROCEDURE SP_EXTRACT_EXTENSION(?)");
            s->Set(1, c.name);
            s->Execute();
            if (s->Get(1, ext))
                ext = "<null>";
            t->Commit();
        });
        EXPECT_FALSE(r.any) << r.text;
        EXPECT_EQ(c.ext, ext) << c.name;
    }
}

TEST_F(LegacySchemaLive, SetBackupOfAnExistingSourceKeepsTheLink)
{
    ASSERT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (7001, 71, 1)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) "
                          "VALUES (7001, '\\src\\', 7001, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) "
                          "VALUES (7002, '\\bak\\', 7001, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (7001, 'photo.jpg')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (7002, 'photo_1.jpg')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                          "C_RefExtensionID, C_FileFlags) VALUES (7001, 7001, 7001, 5, 0, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                          "C_RefExtensionID, C_FileFlags) VALUES (7002, 7002, 7002, 5, 0, 0)"));
    // The extension comes from the file name through the insert trigger.
    EXPECT_EQ("jpg", Text("SELECT E.C_Extension FROM T_Files F JOIN T_Extension E ON E.C_ExtensionID = "
                          "F.C_RefExtensionID WHERE F.C_FileID = 7001"));

    std::string original;
    Raised r = RaisedBy([&] {
        FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
        t->Start();
        FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
        s->Execute("EXECUTE PROCEDURE SP_SET_BACKUP_OF(7002, 'photo.jpg', 7001, 5, 99)");
        int32_t id = 0;
        if (s->Get(1, id))
            original = "<null>";
        else
            original = std::to_string(id);
        t->Commit();
    });
    ASSERT_FALSE(r.any) << r.text;
    EXPECT_EQ("7001", original);
    EXPECT_EQ("1", Text("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_BackupInfo WHERE C_RefFileID = 7001 AND "
                        "C_BackupFile IS NOT NULL AND C_BackupTime = 99"));
}

TEST_F(LegacySchemaLive, SetBackupOfAMissingSourceLinksItsNewRow)
{
    ASSERT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (6001, 61, 1)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) "
                          "VALUES (6001, '\\six\\', 6001, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (6001, 'copy.txt')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                          "C_RefExtensionID, C_FileFlags) VALUES (6001, 6001, 6001, 5, 0, 0)"));
    std::string original;
    Raised r = RaisedBy([&] {
        FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
        t->Start();
        FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
        s->Execute("EXECUTE PROCEDURE SP_SET_BACKUP_OF(6001, 'gone.txt', 6001, 5, 42)");
        int32_t id = 0;
        original = s->Get(1, id) ? "<null>" : std::to_string(id);
        t->Commit();
    });
    ASSERT_FALSE(r.any) << r.text;
    ASSERT_NE("<null>", original);
    EXPECT_EQ("1", Text("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_BackupInfo B JOIN T_Files F ON F.C_FileID = "
                        "B.C_RefFileID JOIN T_Filename N ON N.C_FilenameID = F.C_RefFilenameID WHERE "
                        "N.C_Filename = 'gone.txt' AND B.C_BackupFile = 6001 AND B.C_RefFileID = " +
                        original));
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

TEST_F(LegacySchemaLive, RemovingDoubledAssignmentsKeepsOneOfEachPair)
{
    ASSERT_EQ("", Failure("ALTER TABLE T_CatAssign DROP CONSTRAINT UK_TCatAssign"));
    ASSERT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (5001, 51, 1)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) "
                          "VALUES (5001, '\\cat\\', 5001, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (5001, 'f.txt')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                          "C_RefExtensionID, C_FileFlags) VALUES (5001, 5001, 5001, 5, 0, 0)"));
    ASSERT_EQ("", Failure("INSERT INTO T_Category (C_Category) VALUES ('one')"));
    ASSERT_EQ("", Failure("INSERT INTO T_Category (C_Category) VALUES ('two')"));
    const std::string one = Text("SELECT CAST(C_CategoryID AS VARCHAR(10)) FROM T_Category WHERE C_Category = 'one'");
    const std::string two = Text("SELECT CAST(C_CategoryID AS VARCHAR(10)) FROM T_Category WHERE C_Category = 'two'");
    for (const std::string& category : {one, one, one, two})
        ASSERT_EQ("", Failure("INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + category + ", 5001)"));

    qz::CDBAccess connection;
    connection.SetDatabase(db.intf());
    qz::CErrorStatus status;
    EXPECT_EQ(1, connection.RemoveDoublesFromTCatAssign(status));
    EXPECT_EQ(0, connection.RemoveDoublesFromTCatAssign(status)) << "once per operation";
    EXPECT_EQ("1", Text("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_CatAssign WHERE C_RefCategoryID = " + one));
    EXPECT_EQ("1", Text("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_CatAssign WHERE C_RefCategoryID = " + two));
    connection.DropDatabase();
    ASSERT_EQ("", Failure("ALTER TABLE T_CatAssign ADD CONSTRAINT UK_TCatAssign UNIQUE (C_RefFileID,C_RefCategoryID)"));
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

// Volumes from before the unique column: duplicates merged by directory id,
// and a location the rule does not know refused rather than given another
// volume's value.
TEST_F(LegacySchemaLive, FillingTheUniqueVolumeColumnMergesDuplicatesByDirectory)
{
    for (const char* sql : {"ALTER TRIGGER TR_BEFORE_INSERT_VOLUME_VOLUME INACTIVE",
                            "ALTER TRIGGER TR_BEFORE_UPDATE_VOLUME_VOLUME INACTIVE",
                            "ALTER TABLE T_Volume DROP CONSTRAINT UK_TVolume",
                            "ALTER TABLE T_Volume ALTER C_UniqueVolume DROP NOT NULL"})
        ASSERT_EQ("", Failure(sql));
    const char* rows[] = {
        "INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (4001, 41, 1)",
        "INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (4002, 41, 1)",
        "INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) VALUES (4001, '\\d\\', "
        "4001, 0)",
        "INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) VALUES (4002, '\\d\\', "
        "4002, 0)",
        "INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryFlags) VALUES (4003, '\\e\\', "
        "4002, 0)",
        "INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (4001, 'same.txt')",
        "INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (4002, 'other.txt')",
        "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, "
        "C_FileFlags) VALUES (4001, 4001, 4001, 1, 0, 0)",
        "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, "
        "C_FileFlags) VALUES (4002, 4001, 4002, 1, 0, 0)",
        "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, "
        "C_FileFlags) VALUES (4003, 4002, 4002, 1, 0, 0)",
    };
    for (const char* sql : rows)
        ASSERT_EQ("", Failure(sql));
    // Every other volume has its value already.
    ASSERT_EQ("", Failure("UPDATE T_Volume SET C_UniqueVolume = 'X:' || C_VolumeID WHERE C_VolumeID < 4001 OR "
                          "C_VolumeID > 4002"));

    EXPECT_EQ("", Failure("EXECUTE PROCEDURE SP_FILL_UNIQUE_VOLUME_COLUMN"));
    EXPECT_EQ("FIX:41", Text("SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID = 4001"));
    EXPECT_EQ("0", Text("SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_Volume WHERE C_VolumeID = 4002"));
    // The duplicate's file of the same name went, the other one moved over.
    EXPECT_EQ("4001,4003", Text("SELECT CAST(LIST(C_FileID, ',') AS VARCHAR(100)) FROM (SELECT C_FileID FROM T_Files WHERE "
                                "C_RefDirectoryID = 4001 ORDER BY C_FileID)"));
    EXPECT_EQ("4001", Text("SELECT CAST(C_RefVolumeID AS VARCHAR(10)) FROM T_Directory WHERE C_DirectoryID = 4003"));

    ASSERT_EQ("", Failure("INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (4005, 45, 7)"));
    EXPECT_NE(std::string::npos, Failure("EXECUTE PROCEDURE SP_FILL_UNIQUE_VOLUME_COLUMN").find("E_UNKNOWN_VOL_LOCATION"));

    for (const char* sql : {"DELETE FROM T_Volume WHERE C_VolumeID = 4005",
                            "ALTER TABLE T_Volume ALTER C_UniqueVolume SET NOT NULL",
                            "ALTER TABLE T_Volume ADD CONSTRAINT UK_TVolume UNIQUE (C_UniqueVolume)",
                            "ALTER TRIGGER TR_BEFORE_INSERT_VOLUME_VOLUME ACTIVE",
                            "ALTER TRIGGER TR_BEFORE_UPDATE_VOLUME_VOLUME ACTIVE"})
        EXPECT_EQ("", Failure(sql));
}

}  // namespace
}  // namespace legacytest
