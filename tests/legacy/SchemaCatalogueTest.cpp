// The legacy schema catalogue against the test instance: what it creates on
// an empty database, counted from the system tables, and how it brings an
// older variant of the schema to its versions.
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
