// Verification of databases that an earlier release left behind: missing
// columns, older versions, text columns without the path collation.
#include <gtest/gtest.h>

#include <thread>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

using namespace qzdbatest;

namespace {

// Captures the trace log at information level while it lives.
class TraceCapture
{
public:
    TraceCapture()
    {
        static int counter = 0;
        static std::string folder = telu::test::MakeTempFolder("trace");
        m_path = folder + "/trace" + std::to_string(++counter) + ".log";
        qzdba::CDBAccess::CloseTrace();
        qzdba::CDBAccess::Login(4, CWideString::FromUtf8(m_path).GetString(), false);
    }
    ~TraceCapture() { qzdba::CDBAccess::CloseTrace(); }
    std::string Text() const { return ReadFile(m_path); }

private:
    std::string m_path;
};

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST(DBDesignUpgrade, ConstraintWithoutVersionIsRecreatedOnce)
{
    VerifiedDatabase schema("lowered_constraint");
    Exec(schema.db(), {u"COMMENT ON INDEX UK_TVolume IS NULL"});

    TraceCapture trace;
    // Drop, add and the version: nothing else is touched.
    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 3u);
    const std::string log = trace.Text();
    EXPECT_NE(log.find("CConstraint::Create: ALTER TABLE T_Volume DROP CONSTRAINT UK_TVolume\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("CConstraint::Create: ALTER TABLE T_Volume ADD CONSTRAINT UK_TVolume UNIQUE (C_UniqueVolume)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Single(schema.db(), u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$INDICES WHERE "
                                  u"RDB$INDEX_NAME='UK_TVOLUME'"),
              "VERSION(1)");

    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 0u);
}

TEST(DBDesignUpgrade, MissingConstraintIsAddedWithoutDrop)
{
    // A constraint found at an old version by one read and missing in the
    // next must not be dropped: it is gone already.
    VerifiedDatabase schema("missing_constraint");
    Exec(schema.db(), {u"COMMENT ON INDEX FK_BACKUPFILEID IS 'VERSION(0)'"});
    qzdba::CConstraint* fk =
        static_cast<qzdba::CConstraint*>(schema.design.m_constraints.Find(u"FK_BACKUPFILEID"));
    ASSERT_NE(fk, nullptr);
    {
        FBL::Transaction tx(FBL::TransactionFactory(schema.db()));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(schema.db(), tx.intf()));
        schema.design.m_constraints.ResetFound();
        schema.design.m_constraints.ReadExisting(st.intf());
        tx->Commit();
    }
    EXPECT_EQ(fk->GetFoundVersion(), 0);
    Exec(schema.db(), {u"ALTER TABLE T_BackupInfo DROP CONSTRAINT FK_BACKUPFILEID"});

    TraceCapture trace;
    schema.Verify();
    const std::string log = trace.Text();
    EXPECT_EQ(log.find("DROP CONSTRAINT FK_BACKUPFILEID"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "ADD CONSTRAINT FK_BACKUPFILEID foreign key"), 1u) << log;
    EXPECT_EQ(Single(schema.db(), u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$INDICES WHERE "
                                  u"RDB$INDEX_NAME='FK_BACKUPFILEID'"),
              "VERSION(1)");
}

TEST(DBDesignUpgrade, CollationColumnWithoutVersionIsUpgradedInPlace)
{
    VerifiedDatabase schema("lowered_column");
    Exec(schema.db(), {u"COMMENT ON COLUMN T_Filename.C_Filename IS NULL"});

    TraceCapture trace;
    schema.Verify();
    const std::string log = trace.Text();
    // The merge ran, the unique key went and came back, the values were
    // rewritten; the column already had its collation, so it stays.
    EXPECT_NE(log.find("CollUpdate : EXECUTE BLOCK"), std::string::npos) << log;
    EXPECT_NE(log.find("CConstraint::Drop : ALTER TABLE T_Filename DROP CONSTRAINT UK_TFilename"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ADD CONSTRAINT UK_TFilename UNIQUE (C_Filename)"), std::string::npos) << log;
    EXPECT_NE(log.find("CollUpdate : update T_Filename SET C_Filename=C_Filename;"), std::string::npos) << log;
    EXPECT_EQ(log.find("C_Filename_QZ"), std::string::npos) << log;
    EXPECT_EQ(Single(schema.db(), u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$RELATION_FIELDS "
                                  u"WHERE RDB$RELATION_NAME='T_FILENAME' AND RDB$FIELD_NAME='C_FILENAME'"),
              "VERSION(2)");

    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 0u);
}

// The rows a file needs, and files in two directories of one volume.
const std::vector<std::u16string> kBaseRows = {
    u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_UniqueVolume) VALUES (1, 7, 1, 'FIX:7')",
    u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (1, 'C:\\Music\\', 1)",
    u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (2, 'C:\\Other\\', 1)",
    u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (1, 'mp3')",
    u"INSERT INTO T_Artist (C_ArtistID, C_Artist) VALUES (1, 'artist')",
    u"INSERT INTO T_Genre (C_GenreID, C_Genre) VALUES (1, 'genre')",
    u"INSERT INTO T_Album (C_AlbumID, C_Album) VALUES (1, 'album')",
};

std::u16string InsertFile(int id, int filename, int directory)
{
    std::string sql = "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                      "C_RefExtensionID, C_FileFlags, C_RefGenreID, C_RefArtistID, C_RefAlbumID) VALUES (" +
                      std::to_string(id) + ", " + std::to_string(filename) + ", " + std::to_string(directory) +
                      ", 0, 1, 0, 1, 1, 1)";
    return CWideString::FromUtf8(sql).ToU16String();
}

TEST(DBDesignUpgrade, MissingColumnsAreAddedByOneAlter)
{
    VerifiedDatabase schema("missing_columns");
    std::vector<std::u16string> setup = kBaseRows;
    setup.push_back(u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (1, 'a.mp3')");
    setup.push_back(InsertFile(1, 1, 1));
    setup.push_back(u"INSERT INTO T_UsageHistory VALUES (1, 1, 0, '2020-01-01 10:00:00', 40)");
    setup.push_back(u"INSERT INTO T_UsageHistory VALUES (1, 1, 0, '2020-01-02 10:00:00', 50)");
    for (const char16_t* sql :
         {u"DROP INDEX I_LastUseTm", u"ALTER TABLE T_Files DROP CONSTRAINT FK_SourdceID", u"ALTER TABLE T_Files DROP "
          u"C_LastUseTm", u"ALTER TABLE T_Files DROP C_RefSourceID", u"ALTER TABLE T_UsageHistory DROP CONSTRAINT "
          u"CC_AmountOfUse", u"ALTER TABLE T_UsageHistory DROP C_AmountOfUse", u"ALTER TABLE T_Volume DROP CONSTRAINT "
          u"UK_TVolume", u"ALTER TABLE T_Volume DROP C_UniqueVolume"})
        setup.push_back(sql);
    ASSERT_EQ(FailureOf([&] {
                  DropAllCode(schema.db());
                  Exec(schema.db(), setup);
              }),
              "");

    TraceCapture trace;
    ASSERT_EQ(FailureOf([&] { schema.Verify(); }), "");
    const std::string log = trace.Text();
    EXPECT_NE(log.find("CTable::Create executes: ALTER TABLE T_Files ADD C_LastUseTm TIMESTAMP ,ADD C_RefSourceID INT ;"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Fill defaults: UPDATE T_UsageHistory SET C_AmountOfUse=100;"), std::string::npos) << log;
    EXPECT_EQ(Rows(schema.db(), u"SELECT CAST(C_AmountOfUse AS VARCHAR(5)) FROM T_UsageHistory"),
              (std::vector<std::string>{"100", "100"}));
    // What the dropped columns carried comes back in the later steps.
    for (const char16_t* name : {u"I_LASTUSETM", u"FK_SOURDCEID", u"CC_AMOUNTOFUSE", u"UK_TVOLUME"})
        EXPECT_EQ(Single(schema.db(), u"SELECT IIF(EXISTS(SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME='" +
                                          std::u16string(name) + u"') OR EXISTS(SELECT 1 FROM RDB$RELATION_CONSTRAINTS "
                                          u"WHERE RDB$CONSTRAINT_NAME='" + std::u16string(name) + u"'),'1','0') FROM "
                                          u"RDB$DATABASE"),
                  "1")
            << CWideString(name).ToUtf8();

    // A NOT NULL column without a default cannot be added NOT NULL to a
    // table with rows: it comes nullable and the rest of the schema follows.
    EXPECT_NE(log.find("T_Volume.C_UniqueVolume stays nullable"), std::string::npos) << log;
    const std::u16string nullFlag = u"SELECT CAST(COALESCE(RDB$NULL_FLAG,0) AS VARCHAR(1)) FROM RDB$RELATION_FIELDS "
                                    u"WHERE RDB$RELATION_NAME='T_VOLUME' AND RDB$FIELD_NAME='C_UNIQUEVOLUME'";
    EXPECT_EQ(Single(schema.db(), nullFlag), "0");
    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 0u);

    // Once its rows are filled, the next verification makes it NOT NULL.
    Exec(schema.db(), {u"UPDATE T_Volume SET C_UniqueVolume='FIX:7'"});
    schema.Verify();
    EXPECT_EQ(Single(schema.db(), nullFlag), "1");
    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 0u);
}

TEST(DBDesignUpgrade, OldTextColumnsAreMergedAndRebuiltWithTheCollation)
{
    // A file-name table from before the path collation: names compare with
    // case, so two spellings of one name are two rows.
    VerifiedDatabase schema("old_collation");
    std::vector<std::u16string> setup = {
        u"ALTER TABLE T_Files DROP CONSTRAINT FK_FilenameID",
        u"ALTER TABLE T_BackupInfo DROP CONSTRAINT FK_BUFilenameID",
        u"DROP TABLE T_Filename",
        u"CREATE TABLE T_Filename(C_FilenameID INT NOT NULL, C_Filename VARCHAR(256) CHARACTER SET UTF8 NOT NULL)",
        u"ALTER TABLE T_Filename ADD CONSTRAINT PK_TFilename PRIMARY KEY (C_FilenameID)",
        u"ALTER TABLE T_Filename ADD CONSTRAINT UK_TFilename UNIQUE (C_Filename)",
        u"INSERT INTO T_Filename VALUES (1, 'Song.mp3')",
        u"INSERT INTO T_Filename VALUES (2, 'SONG.MP3')",
        u"INSERT INTO T_Filename VALUES (3, 'other.mp3')",
    };
    setup.insert(setup.end(), kBaseRows.begin(), kBaseRows.end());
    setup.push_back(InsertFile(1, 1, 1));
    setup.push_back(InsertFile(2, 2, 1));  // twin of file 1: goes
    setup.push_back(InsertFile(3, 2, 2));  // moves to name 1
    setup.push_back(InsertFile(4, 3, 2));
    setup.push_back(u"INSERT INTO T_BackupInfo (C_RefFileID, C_FilenameID, C_DirectoryID) VALUES (NULL, 2, 1)");
    // Catalogue code that uses the column, directly and through another
    // procedure: it has to go for the column to be rebuilt.
    qzdba::CStoredProcedure byName(1, u"SP_TEST_BY_NAME",
                                   u"(ID INTEGER) RETURNS (NAME VARCHAR(256)) AS BEGIN SELECT C_Filename FROM "
                                   u"T_Filename WHERE C_FilenameID=:ID INTO :NAME; END");
    qzdba::CStoredProcedure caller(1, u"SP_TEST_CALLER",
                                   u" RETURNS (NAME VARCHAR(256)) AS BEGIN EXECUTE PROCEDURE SP_TEST_BY_NAME(1) "
                                   u"RETURNING_VALUES :NAME; SUSPEND; END");
    schema.design.m_procedures.Add(&byName);
    schema.design.m_procedures.Add(&caller);
    setup.push_back(u"CREATE PROCEDURE SP_TEST_BY_NAME(ID INTEGER) RETURNS (NAME VARCHAR(256)) AS BEGIN SELECT "
                    u"C_Filename FROM T_Filename WHERE C_FilenameID=:ID INTO :NAME; END");
    setup.push_back(u"CREATE PROCEDURE SP_TEST_CALLER RETURNS (NAME VARCHAR(256)) AS BEGIN EXECUTE PROCEDURE "
                    u"SP_TEST_BY_NAME(1) RETURNING_VALUES :NAME; SUSPEND; END");
    setup.push_back(u"COMMENT ON PROCEDURE SP_TEST_BY_NAME IS 'VERSION(1)'");
    setup.push_back(u"COMMENT ON PROCEDURE SP_TEST_CALLER IS 'VERSION(1)'");
    ASSERT_EQ(FailureOf([&] {
                  DropAllCode(schema.db());
                  Exec(schema.db(), setup);
              }),
              "");

    ASSERT_EQ(FailureOf([&] { schema.Verify(); }), "");
    FBL::IDatabase* db = schema.db();
    EXPECT_EQ(Rows(db, u"SELECT CAST(C_FilenameID AS VARCHAR(5)), C_Filename FROM T_Filename ORDER BY 1"),
              (std::vector<std::string>{"1|Song.mp3", "3|other.mp3"}));
    EXPECT_EQ(Rows(db, u"SELECT CAST(C_FileID AS VARCHAR(5))||':'||CAST(C_RefFilenameID AS VARCHAR(5))||':'||"
                       u"CAST(C_RefDirectoryID AS VARCHAR(5)) FROM T_Files ORDER BY C_FileID"),
              (std::vector<std::string>{"1:1:1", "3:1:2", "4:3:2"}));
    EXPECT_EQ(Single(db, u"SELECT CAST(C_FilenameID AS VARCHAR(5)) FROM T_BackupInfo"), "1");
    // Collation, place, nullability and version of the rebuilt column.
    EXPECT_EQ(Single(db, u"SELECT TRIM(C.RDB$COLLATION_NAME), CAST(RF.RDB$FIELD_POSITION AS VARCHAR(3)), "
                         u"CAST(COALESCE(RF.RDB$NULL_FLAG,0) AS VARCHAR(1)), TRIM(CAST(RF.RDB$DESCRIPTION AS "
                         u"VARCHAR(100))) FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
                         u"F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE JOIN RDB$COLLATIONS C ON "
                         u"C.RDB$COLLATION_ID=COALESCE(RF.RDB$COLLATION_ID,F.RDB$COLLATION_ID,0) AND "
                         u"C.RDB$CHARACTER_SET_ID=F.RDB$CHARACTER_SET_ID WHERE RF.RDB$RELATION_NAME='T_FILENAME' AND "
                         u"RF.RDB$FIELD_NAME='C_FILENAME'"),
              "UTF8_FILESYS_QZ|1|1|VERSION(2)");
    for (const char16_t* name : {u"UK_TFILENAME", u"FK_FILENAMEID", u"FK_BUFILENAMEID"})
        EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM RDB$RELATION_CONSTRAINTS WHERE "
                             u"RDB$CONSTRAINT_NAME='" + std::u16string(name) + u"'"),
                  "1")
            << CWideString(name).ToUtf8();
    const std::string failure = FailureOf([db] { Exec(db, {u"INSERT INTO T_Filename VALUES (4, 'OTHER.mp3')"}); });
    EXPECT_NE(failure.find("UK_TFILENAME"), std::string::npos) << failure;
    EXPECT_EQ(Single(db, u"SELECT NAME FROM SP_TEST_CALLER"), "Song.mp3");
    EXPECT_EQ(Single(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$PROCEDURES WHERE "
                         u"RDB$PROCEDURE_NAME='SP_TEST_BY_NAME'"),
              "VERSION(1)");

    EXPECT_EQ(DesignStatementsOf([&] { schema.Verify(); }), 0u);
}

TEST(DBDesignUpgrade, ForeignObjectsAndValuesSurvive)
{
    VerifiedDatabase schema("foreign_objects");
    ASSERT_EQ(FailureOf([&] {
                  Exec(schema.db(), {u"CREATE TABLE MY_OWN_TABLE (A INT)", u"CREATE GENERATOR DYN_GEN_1",
                                     u"SET GENERATOR G_CategoryID TO 500"});
                  schema.Verify();
              }),
              "");
    EXPECT_EQ(Single(schema.db(), u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='MY_OWN_TABLE'"), "1");
    EXPECT_EQ(Single(schema.db(), u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME='DYN_GEN_1'"), "1");
    EXPECT_EQ(Single(schema.db(), u"SELECT CAST(GEN_ID(G_CategoryID,0) AS VARCHAR(10)) FROM RDB$DATABASE"), "500");
}

TEST(DBDesignUpgrade, TwoThreadsOfOneDesignVerifyTogether)
{
    const std::string path = CreateDatabase("two_threads");
    qzdba::CDBDesign design;
    ConnectionHolder first(&design, path);
    ConnectionHolder second(&design, path);
    std::string failures[2];
    auto run = [&design](qzdba::CDBAccess* connection, std::string* failure) {
        *failure = FailureOf([&] { design.VerifyDBObjects(connection); });
    };
    std::thread a(run, first.get(), &failures[0]);
    std::thread b(run, second.get(), &failures[1]);
    a.join();
    b.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    EXPECT_EQ(Single(first->GetDatabase(), u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0"), "30");
}

TEST(DBDesignUpgrade, UniqueViolationOnAPathColumnMergesItsDoubles)
{
    VerifiedDatabase schema("merge_on_violation");
    // Rows that the key would refuse, as a key re-created over older rows meets them.
    Exec(schema.db(), {u"ALTER TABLE T_Filename DROP CONSTRAINT UK_TFilename",
                       u"INSERT INTO T_Filename VALUES (1, 'A.mp3')", u"INSERT INTO T_Filename VALUES (2, 'a.mp3')",
                       u"INSERT INTO T_Filename VALUES (3, 'b.mp3')"});
    struct Case
    {
        const char16_t* message;
        int expected;
    };
    const Case cases[] = {
        {u"violation of PRIMARY or UNIQUE KEY constraint \"UK_TVOLUME\" on table \"T_VOLUME\"", 0},
        {u"lock conflict on no wait transaction", 0},
        {u"violation of PRIMARY or UNIQUE KEY constraint \"UK_TFILENAME\" on table \"T_FILENAME\"", 1},
    };
    for (const Case& c : cases)
    {
        qzdba::CErrorStatus status;
        EXPECT_EQ(schema.design.m_columnsAndTables.MergeDoublesOnViolation(schema.connection.get(),
                                                                          CWideString(c.message), status),
                  c.expected)
            << CWideString(c.message).ToUtf8();
    }
    EXPECT_EQ(Rows(schema.db(), u"SELECT CAST(C_FilenameID AS VARCHAR(5)) FROM T_Filename ORDER BY 1"),
              (std::vector<std::string>{"1", "3"}));
}

TEST(DBDesignUpgrade, LongDirectoriesMergeAtTheColumnsOwnWidth)
{
    // An older directory table: 815 characters, compared with case. Paths
    // longer than 256 characters differ only in case.
    VerifiedDatabase schema("old_directory");
    const std::u16string longPath = u"C:\\" + std::u16string(300, u'd') + u"\\";
    std::u16string upperPath = longPath;
    for (char16_t& c : upperPath)
        if (c == u'd')
            c = u'D';
    std::vector<std::u16string> setup = {
        u"ALTER TABLE T_Files DROP CONSTRAINT FK_DirectoryID",
        u"ALTER TABLE T_BackupInfo DROP CONSTRAINT FK_BUDirectoryID",
        u"DROP TABLE T_Directory",
        u"CREATE TABLE T_Directory(C_DirectoryID INT NOT NULL, C_Directory VARCHAR(815) CHARACTER SET UTF8 NOT NULL, "
        u"C_RefVolumeID INT NOT NULL, C_DirectoryType INT, C_DirectoryFlags INT, C_RefParentDirID INT, "
        u"C_FolderCreationTm BIGINT, C_RefDirUserID SMALLINT)",
        u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_UniqueVolume) VALUES (1, 7, 1, 'FIX:7')",
        u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (1, '" + longPath + u"', 1)",
        u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_RefParentDirID) VALUES (2, '" +
            upperPath + u"', 1, NULL)",
        u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_RefParentDirID) VALUES (3, '" +
            longPath + u"sub\\', 1, 2)",
        u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (1, 'mp3')",
        u"INSERT INTO T_Artist (C_ArtistID, C_Artist) VALUES (1, 'artist')",
        u"INSERT INTO T_Genre (C_GenreID, C_Genre) VALUES (1, 'genre')",
        u"INSERT INTO T_Album (C_AlbumID, C_Album) VALUES (1, 'album')",
        u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (1, 'a.mp3')",
        u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (2, 'b.mp3')",
    };
    setup.push_back(InsertFile(1, 1, 1));
    setup.push_back(InsertFile(2, 1, 2));  // twin of file 1 in the double: goes
    setup.push_back(InsertFile(3, 2, 2));  // moves to directory 1
    ASSERT_EQ(FailureOf([&] {
                  DropAllCode(schema.db());
                  Exec(schema.db(), setup);
              }),
              "");

    ASSERT_EQ(FailureOf([&] { schema.Verify(); }), "");
    FBL::IDatabase* db = schema.db();
    EXPECT_EQ(Rows(db, u"SELECT CAST(C_DirectoryID AS VARCHAR(5))||':'||COALESCE(CAST(C_RefParentDirID AS "
                       u"VARCHAR(5)),'-')||':'||CAST(CHAR_LENGTH(C_Directory) AS VARCHAR(5)) FROM T_Directory ORDER BY 1"),
              (std::vector<std::string>{"1:-:304", "3:1:308"}));
    EXPECT_EQ(Rows(db, u"SELECT CAST(C_FileID AS VARCHAR(5))||':'||CAST(C_RefDirectoryID AS VARCHAR(5)) FROM T_Files "
                       u"ORDER BY C_FileID"),
              (std::vector<std::string>{"1:1", "3:1"}));
    EXPECT_EQ(Single(db, u"SELECT CAST(F.RDB$CHARACTER_LENGTH AS VARCHAR(5)) FROM RDB$RELATION_FIELDS RF JOIN "
                         u"RDB$FIELDS F ON F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME='T_DIRECTORY' "
                         u"AND RF.RDB$FIELD_NAME='C_DIRECTORY'"),
              "543");
}
