// The legacy schema catalogue against the test instance: what it creates on
// an empty database, counted from the system tables, and how it brings an
// older variant of the schema to its versions.
#include <fstream>
#include <iterator>

#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

class LegacySchema : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseInstance();
        SetConfigString(u"Collation 1", u"QZ_WIN1252_NC");
        qz::CDBAccessMap::Instance().ResetForTests();
    }
};

TEST_F(LegacySchema, EmptyDatabaseGetsEveryObjectOfTheCatalogue)
{
    const std::string path = CreateEmptyDatabase("schema-empty");
    FBL::Database db = AttachAdmin(path);
    Raised r = RaisedBy([&] { qz::VerifySchema(db.intf()); });
    ASSERT_FALSE(r.any) << r.origin << "\n" << r.text;

    EXPECT_EQ(21, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 AND "
                                    "RDB$VIEW_BLR IS NULL"));
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 AND "
                                   "RDB$VIEW_BLR IS NOT NULL AND RDB$RELATION_NAME = 'VT_CATASSIGNCOUNT'"));
    EXPECT_EQ(60, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS C JOIN RDB$RELATIONS R ON "
                                    "R.RDB$RELATION_NAME = C.RDB$RELATION_NAME WHERE R.RDB$SYSTEM_FLAG = 0 AND "
                                    "C.RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY')"));
    EXPECT_EQ(6, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME STARTING WITH 'I_'"));
    EXPECT_EQ(20, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$SYSTEM_FLAG = 0 AND "
                                    "RDB$TRIGGER_NAME STARTING WITH 'TR_' AND RDB$TRIGGER_INACTIVE = 0"));
    EXPECT_EQ(29, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(15, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$COLLATIONS WHERE RDB$COLLATION_NAME STARTING WITH "
                                    "'QZ_' AND RDB$CHARACTER_SET_ID = 53"));
    EXPECT_EQ(5, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$FUNCTIONS WHERE RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(9, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$EXCEPTIONS WHERE RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(16, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$GENERATORS WHERE RDB$SYSTEM_FLAG = 0"));
    // Every column of the tables and the view, computed C_Year included.
    EXPECT_EQ(109, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATION_FIELDS F JOIN RDB$RELATIONS R ON "
                                     "R.RDB$RELATION_NAME = F.RDB$RELATION_NAME WHERE R.RDB$SYSTEM_FLAG = 0"));
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT GEN_ID(G_CategoryID, 0) FROM RDB$DATABASE"));
    // Versioned constraints carry their description record (size 104, then the version).
    EXPECT_EQ(3, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$DESCRIPTION IS NOT NULL AND "
                                   "RDB$INDEX_NAME IN ('UK_TVOLUME', 'UK_LOCAUDIOID', 'FK_BACKUPFILEID')"));
    EXPECT_EQ(2, Scalar(db.intf(), "SELECT ASCII_VAL(SUBSTRING(CAST(RDB$DESCRIPTION AS VARCHAR(104) CHARACTER SET "
                                   "OCTETS) FROM 5 FOR 1)) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'UK_LOCAUDIOID'"));
    EXPECT_EQ(10, Scalar(db.intf(), "SELECT ASCII_VAL(SUBSTRING(CAST(RDB$DESCRIPTION AS VARCHAR(104) CHARACTER SET "
                                    "OCTETS) FROM 5 FOR 1)) FROM RDB$PROCEDURES WHERE RDB$PROCEDURE_NAME = "
                                    "'SP_COPY_ENTRY'"));
}

}  // namespace
}  // namespace legacytest

namespace legacytest {
namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the verification with the trace at level 4 and answers the trace.
std::string VerifyTraced(FBL::IDatabase* db, const std::string& folder)
{
    const std::string trace = folder + "/trace.log";
    const std::u16string path = QzOSAL::Utf8ToUtf16(trace);
    qz::QZDBCloseTrace();
    qz::CDBAccess::OpenTrace(4, path.c_str(), 0);
    Raised r = RaisedBy([&] { qz::VerifySchema(db); });
    qz::QZDBCloseTrace();
    EXPECT_FALSE(r.any) << r.text;
    return ReadFile(trace);
}

int64_t DescriptionVersion(FBL::IDatabase* db, const std::string& table, const std::string& column,
                           const std::string& name)
{
    return Scalar(db, "SELECT ASCII_VAL(SUBSTRING(CAST(RDB$DESCRIPTION AS VARCHAR(104) CHARACTER SET OCTETS) FROM 5 "
                      "FOR 1)) FROM " + table + " WHERE " + column + " = '" + name + "'");
}

TEST_F(LegacySchema, CompleteDatabaseGetsNoStatementAndOlderVariantIsBroughtUpToDate)
{
    const std::string path = CreateEmptyDatabase("schema-older");
    const std::string folder = path.substr(0, path.rfind('/'));
    FBL::Database db = AttachAdmin(path);
    ASSERT_FALSE(RaisedBy([&] { qz::VerifySchema(db.intf()); }).any);

    // A complete schema: not one statement that changes metadata.
    const std::string quiet = VerifyTraced(db.intf(), folder);
    for (const char* ddl : {"CREATE ", "ALTER ", "DROP ", "StoreDescription"})
        EXPECT_EQ(std::string::npos, quiet.find(ddl)) << ddl << "\n" << quiet;

    // The older variant.
    RunSql(db.intf(), "DROP PROCEDURE SP_GET_SPSTYLEID");
    RunSql(db.intf(), "DROP PROCEDURE SP_DELETE_ALL_ENTRIES");
    RunSql(db.intf(), "ALTER TABLE T_SPStyle DROP CONSTRAINT FK_SPStyleGroupID");
    RunSql(db.intf(), "DROP TABLE T_SPStyleGroup");
    RunSql(db.intf(), "ALTER TABLE T_StreamInfo DROP C_LocAudioID2, DROP C_AudioID2ScanLen, DROP C_AudioID2Version");
    RunSql(db.intf(), "COMMENT ON INDEX UK_TVOLUME IS NULL");
    RunSql(db.intf(), "ALTER TRIGGER TR_ON_UPDATE_DIR INACTIVE");
    RunSql(db.intf(), "COMMENT ON PROCEDURE SP_COPY_ENTRY IS x'6800000009000000'");
    db->Disconnect();
    db = AttachAdmin(path);

    const std::string trace = VerifyTraced(db.intf(), folder);
    EXPECT_NE(std::string::npos, trace.find("CREATE TABLE T_SPStyleGroup(C_SPStyleGroupID INT NOT NULL,"
                                            "C_SPStyleGroup VARCHAR(128) NOT NULL COLLATE QZ_WIN1252_NC  );"))
        << trace;
    EXPECT_NE(std::string::npos, trace.find("ALTER TABLE T_StreamInfo ADD C_LocAudioID2 BIGINT ,ADD "
                                            "C_AudioID2ScanLen INT ,ADD C_AudioID2Version BIGINT ;"));
    EXPECT_NE(std::string::npos, trace.find("ALTER TRIGGER TR_ON_UPDATE_DIR ACTIVE BEFORE UPDATE"));
    EXPECT_NE(std::string::npos, trace.find("ALTER PROCEDURE SP_COPY_ENTRY "));
    EXPECT_NE(std::string::npos, trace.find("CREATE PROCEDURE SP_GET_SPSTYLEID "));
    EXPECT_NE(std::string::npos, trace.find("ALTER TABLE T_SPStyle ADD CONSTRAINT FK_SPStyleGroupID foreign key"));
    EXPECT_EQ(std::string::npos, trace.find("ALTER PROCEDURE SP_GET_DIRID")) << "a current procedure is left alone";

    db->Disconnect();
    db = AttachAdmin(path);
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T_SPSTYLEGROUP'"));
    EXPECT_EQ(13, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
                                    "'T_STREAMINFO'"));
    EXPECT_EQ(0, Scalar(db.intf(), "SELECT RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME = "
                                   "'TR_ON_UPDATE_DIR'"));
    EXPECT_EQ(1, DescriptionVersion(db.intf(), "RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "SP_GET_SPSTYLEID"));
    EXPECT_EQ(10, DescriptionVersion(db.intf(), "RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "SP_COPY_ENTRY"));
    EXPECT_EQ(1, DescriptionVersion(db.intf(), "RDB$INDICES", "RDB$INDEX_NAME", "UK_TVOLUME"));
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_NAME = "
                                   "'FK_SPSTYLEGROUPID'"));
}

}  // namespace
}  // namespace legacytest
