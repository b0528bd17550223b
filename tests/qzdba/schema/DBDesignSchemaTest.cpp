// The schema that a verification builds, read back from the system tables.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;

namespace {

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "schema";
class DBDesignSchema : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Built() { return DBDesignSchema::Shared(); }

FBL::IDatabase* Db() { return Built().db(); }

std::string Upper(std::u16string_view text)
{
    std::string out = CWideString(text).ToUtf8();
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

struct ExpectedColumn
{
    const char16_t* table;
    const char16_t* column;
    int position;
    const char* type;
    const char* length;
    bool notNull;
    const char* defaultSource;
    const char* computedSource;
    const char* charset;
    const char* collation;
};

// C_Directory is narrowed to 543 characters: wider keys in the path
// collation exceed the engine's key size.
const ExpectedColumn kExpectedColumns[] = {
    {u"T_Files", u"C_FileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_RefFilenameID", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_RefDirectoryID", 2, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_LastWriteTime", 3, "BIGINT", "", true, "", "", "", ""},
    {u"T_Files", u"C_LastDBWriteTime", 4, "TIMESTAMP", "", false, "DEFAULT 'now'", "", "", ""},
    {u"T_Files", u"C_CreationTime", 5, "BIGINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_UsageCounter", 6, "INTEGER", "", true, "DEFAULT 0", "", "", ""},
    {u"T_Files", u"C_Filesize", 7, "BIGINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_RefExtensionID", 8, "SMALLINT", "", true, "", "", "", ""},
    {u"T_Files", u"C_FACFlags", 9, "INTEGER", "", false, "", "", "", ""},
    {u"T_Files", u"C_FileFlags", 10, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_Title", 11, "VARCHAR", "250", false, "", "", "UTF8", "UTF8"},
    {u"T_Files", u"C_RefGenreID", 12, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_RefArtistID", 13, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_RefAlbumID", 14, "INTEGER", "", true, "", "", "", ""},
    {u"T_Files", u"C_Comment", 15, "VARCHAR", "1024", false, "", "", "UTF8", "UTF8"},
    {u"T_Files", u"C_MediaCreationTm", 16, "BIGINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_Year", 17, "INTEGER", "", false, "", "(C_MediaCreationTm/100000000000000)", "", ""},
    {u"T_Files", u"C_TrackNr", 18, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_UserSort", 19, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_RefUserID", 20, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_UserRating", 21, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_MetaDataSource", 22, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_RefSPInstrID", 23, "INTEGER", "", false, "", "", "", ""},
    {u"T_Files", u"C_RefSPStyleID", 24, "INTEGER", "", false, "", "", "", ""},
    {u"T_Files", u"C_LocAudioID", 25, "BIGINT", "", false, "", "", "", ""},
    {u"T_Files", u"C_DBInsertTm", 26, "TIMESTAMP", "", true, "DEFAULT 'now'", "", "", ""},
    {u"T_Files", u"C_LastUseTm", 27, "TIMESTAMP", "", false, "", "", "", ""},
    {u"T_Files", u"C_RefSourceID", 28, "INTEGER", "", false, "", "", "", ""},
    {u"T_Filename", u"C_FilenameID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Filename", u"C_Filename", 1, "VARCHAR", "256", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Directory", u"C_DirectoryID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Directory", u"C_Directory", 1, "VARCHAR", "543", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Directory", u"C_RefVolumeID", 2, "INTEGER", "", true, "", "", "", ""},
    {u"T_Directory", u"C_DirectoryType", 3, "INTEGER", "", false, "", "", "", ""},
    {u"T_Directory", u"C_DirectoryFlags", 4, "INTEGER", "", false, "", "", "", ""},
    {u"T_Directory", u"C_RefParentDirID", 5, "INTEGER", "", false, "", "", "", ""},
    {u"T_Directory", u"C_FolderCreationTm", 6, "BIGINT", "", false, "", "", "", ""},
    {u"T_Directory", u"C_RefDirUserID", 7, "SMALLINT", "", false, "", "", "", ""},
    {u"T_Volume", u"C_VolumeID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Volume", u"C_VolumeName", 1, "VARCHAR", "250", false, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Volume", u"C_VolumeSerial", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_Volume", u"C_FilesystemName", 3, "VARCHAR", "250", false, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Volume", u"C_Location", 4, "INTEGER", "", true, "", "", "", ""},
    {u"T_Volume", u"C_Drive", 5, "VARCHAR", "256", false, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Volume", u"C_UniqueVolume", 6, "VARCHAR", "250", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Extension", u"C_ExtensionID", 0, "SMALLINT", "", true, "", "", "", ""},
    {u"T_Extension", u"C_Extension", 1, "VARCHAR", "256", false, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_Extension", u"C_ExtensionFlags", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_Extension", u"C_MediatypeFlags", 3, "INTEGER", "", false, "", "", "", ""},
    {u"T_Album", u"C_AlbumID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Album", u"C_Album", 1, "VARCHAR", "250", false, "", "", "UTF8", "UTF8"},
    {u"T_Album", u"C_CoverArtID", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_Genre", u"C_GenreID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Genre", u"C_Genre", 1, "VARCHAR", "250", false, "", "", "UTF8", "UTF8"},
    {u"T_Artist", u"C_ArtistID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Artist", u"C_Artist", 1, "VARCHAR", "250", false, "", "", "UTF8", "UTF8"},
    {u"T_Category", u"C_CategoryID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_Category", u"C_Category", 1, "VARCHAR", "180", true, "", "", "UTF8", "UTF8"},
    {u"T_Category", u"C_ParentID", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_Category", u"C_CategoryIcon", 3, "BLOB", "", false, "", "", "", ""},
    {u"T_Category", u"C_CategoryFlags", 4, "INTEGER", "", false, "", "", "", ""},
    {u"T_CatAssign", u"C_RefCategoryID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_CatAssign", u"C_RefFileID", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_CatAssign", u"C_RefCatAssignDescID", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_BackupInfo", u"C_RefFileID", 0, "INTEGER", "", false, "", "", "", ""},
    {u"T_BackupInfo", u"C_BackupFile", 1, "INTEGER", "", false, "", "", "", ""},
    {u"T_BackupInfo", u"C_FilenameID", 2, "INTEGER", "", true, "", "", "", ""},
    {u"T_BackupInfo", u"C_DirectoryID", 3, "INTEGER", "", true, "", "", "", ""},
    {u"T_BackupInfo", u"C_BackupTime", 4, "BIGINT", "", false, "", "", "", ""},
    {u"T_VisualInfo", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_VisualInfo", u"C_HRes", 1, "INTEGER", "", false, "", "", "", ""},
    {u"T_VisualInfo", u"C_VRes", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_VisualInfo", u"C_AspectRatio", 3, "FLOAT", "", false, "", "", "", ""},
    {u"T_VisualInfo", u"C_JpxLastWrite", 4, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_StreamInfo", u"C_Streamlen", 1, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_Bitrate", 2, "FLOAT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_BitrateType", 3, "SMALLINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_StreamStart", 4, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_StreamEnd", 5, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_Tempo", 6, "FLOAT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_InMarker", 7, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_OutMarker", 8, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_AutoLoudness", 9, "FLOAT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_LocAudioID2", 10, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_AudioID2ScanLen", 11, "INTEGER", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_AudioID2Version", 12, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_GlobalAudioID", 13, "BIGINT", "", false, "", "", "", ""},
    {u"T_StreamInfo", u"C_StreamFlags", 14, "INTEGER", "", true, "DEFAULT 0", "", "", ""},
    {u"T_SoftReference", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SoftReference", u"C_RefedFileID", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_HardReference", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_HardReference", u"C_RefedFileID", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_User", u"C_UserID", 0, "SMALLINT", "", true, "", "", "", ""},
    {u"T_User", u"C_User", 1, "VARCHAR", "250", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"VT_CatAssignCount", u"C_CatAssignCount", 0, "SMALLINT", "", false, "", "", "", ""},
    {u"VT_CatAssignCount", u"C_RefFileID", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_SPInstr", u"C_SPInstrID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SPInstr", u"C_SPInstr", 1, "VARCHAR", "128", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_SPInstr", u"C_RefSPInstrGroupID", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_SPInstrGroup", u"C_SPInstrGroupID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SPInstrGroup", u"C_SPInstrGroup", 1, "VARCHAR", "128", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_SPStyle", u"C_SPStyleID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SPStyle", u"C_SPStyle", 1, "VARCHAR", "128", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_SPStyle", u"C_RefSPStyleGroupID", 2, "INTEGER", "", false, "", "", "", ""},
    {u"T_SPStyleGroup", u"C_SPStyleGroupID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SPStyleGroup", u"C_SPStyleGroup", 1, "VARCHAR", "128", true, "", "", "UTF8", "UTF8_FILESYS_QZ"},
    {u"T_CatAssignDesc", u"C_CatAssignDescID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_Desc_X1", 1, "FLOAT", "", false, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_Desc_Y1", 2, "FLOAT", "", false, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_Desc_X2", 3, "FLOAT", "", false, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_Desc_Y2", 4, "FLOAT", "", false, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_Desc_Angle", 5, "FLOAT", "", false, "", "", "", ""},
    {u"T_CatAssignDesc", u"C_FID_AssignFlags", 6, "INTEGER", "", false, "", "", "", ""},
    {u"T_DeletedFiles", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_DeletedFiles", u"C_DBDeleteTime", 1, "TIMESTAMP", "", true, "", "", "", ""},
    {u"T_SourceDesc", u"C_SourceID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_SourceDesc", u"C_SourceType", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_SourceDesc", u"C_SourceDesc", 2, "VARCHAR", "815", true, "", "", "UTF8", "UTF8"},
    {u"T_DatabaseInfo", u"C_DBInfoUniqueZero", 0, "INTEGER", "", true, "DEFAULT 0", "", "", ""},
    {u"T_DatabaseInfo", u"C_DBInfoGUID", 1, "VARCHAR", "128", true, "", "", "UTF8", "UTF8"},
    {u"T_DatabaseInfo", u"C_DBInfoSetupTime", 2, "TIMESTAMP", "", true, "", "", "", ""},
    {u"T_UsageHistory", u"C_RefFileID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_UsageHistory", u"C_UsageType", 1, "INTEGER", "", true, "", "", "", ""},
    {u"T_UsageHistory", u"C_UsageFlags", 2, "INTEGER", "", true, "", "", "", ""},
    {u"T_UsageHistory", u"C_UsageTime", 3, "TIMESTAMP", "", true, "", "", "", ""},
    {u"T_UsageHistory", u"C_AmountOfUse", 4, "SMALLINT", "", true, "DEFAULT 100", "", "", ""},
    {u"T_TimeZoneLog", u"C_ChangeTime", 0, "TIMESTAMP", "", true, "", "", "", ""},
    {u"T_TimeZoneLog", u"C_LocalVsUTC", 1, "FLOAT", "", true, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FavouriteID", 0, "INTEGER", "", true, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveRefFileID", 1, "INTEGER", "", false, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveGlobalAudioID", 2, "BIGINT", "", false, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveURL", 3, "VARCHAR", "1024", false, "", "", "UTF8", "UTF8"},
    {u"T_FavouriteSongs", u"C_FaveRefArtistID", 4, "INTEGER", "", false, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveRefTitle", 5, "VARCHAR", "250", false, "", "", "UTF8", "UTF8"},
    {u"T_FavouriteSongs", u"C_FaveFlags", 6, "INTEGER", "", true, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveSetTime", 7, "TIMESTAMP", "", true, "", "", "", ""},
    {u"T_FavouriteSongs", u"C_FaveArtist", 8, "VARCHAR", "250", false, "", "((SELECT C_Artist FROM T_Artist WHERE C_FaveRefArtistID=C_ArtistID))", "UTF8", "UTF8"},
    {u"T_PelkoOSLogin", u"C_LoginID", 0, "SMALLINT", "", true, "", "", "", ""},
    {u"T_PelkoOSLogin", u"C_UserName", 1, "VARCHAR", "815", true, "", "", "UTF8", "UTF8"},
    {u"T_PelkoOSLogin", u"C_UserID", 2, "BIGINT", "", true, "", "", "", ""},
    {u"T_PelkoOSLogin", u"C_LastChangeTime", 3, "BIGINT", "", false, "", "", "", ""},
    {u"T_PelkoOSLogin", u"C_LoginFlags", 4, "INTEGER", "", true, "DEFAULT 0", "", "", ""},
    {u"T_PelkoOSLogin", u"C_LastFileChange", 5, "TIMESTAMP", "", false, "", "", "", ""},
    {u"T_PelkoOS", u"C_RefLoginID", 0, "SMALLINT", "", true, "", "", "", ""},
    {u"T_PelkoOS", u"C_RefPelkoOSFileID", 1, "INTEGER", "", false, "", "", "", ""},
    {u"T_PelkoOS", u"C_UploadID", 2, "BIGINT", "", false, "", "", "", ""},
    {u"T_PelkoOS", u"C_PelkoOSEntryFlags", 3, "INTEGER", "", true, "DEFAULT 0", "", "", ""},
    {u"T_PelkoOS", u"C_UploadBegin", 4, "BIGINT", "", false, "", "", "", ""},
    {u"T_PelkoOS", u"C_UploadEnd", 5, "BIGINT", "", false, "", "", "", ""},
};

std::string Describe(const ExpectedColumn& c)
{
    std::string row = Upper(c.table) + "|" + Upper(c.column) + "|" + std::to_string(c.position) + "|" + c.type + "|" +
                      c.length + "|" + (c.notNull ? "1" : "0") + "|" + c.defaultSource + "|" + c.computedSource + "|" +
                      c.charset + "|" + c.collation;
    return row;
}

}  // namespace

TEST_F(DBDesignSchema, EveryColumnHasItsTypeNullabilityDefaultAndCollation)
{
    const std::vector<std::string> actual = Rows(
        Db(),
        u"SELECT TRIM(RF.RDB$RELATION_NAME), TRIM(RF.RDB$FIELD_NAME), CAST(RF.RDB$FIELD_POSITION AS VARCHAR(5)), "
        u"CASE F.RDB$FIELD_TYPE WHEN 8 THEN 'INTEGER' WHEN 7 THEN 'SMALLINT' WHEN 16 THEN 'BIGINT' WHEN 35 THEN "
        u"'TIMESTAMP' WHEN 10 THEN 'FLOAT' WHEN 37 THEN 'VARCHAR' WHEN 261 THEN 'BLOB' ELSE 'OTHER' END, "
        u"IIF(F.RDB$FIELD_TYPE=37, CAST(F.RDB$CHARACTER_LENGTH AS VARCHAR(5)), ''), "
        u"IIF(COALESCE(RF.RDB$NULL_FLAG,0)=1,'1','0'), COALESCE(CAST(RF.RDB$DEFAULT_SOURCE AS VARCHAR(200)),''), "
        u"COALESCE(CAST(F.RDB$COMPUTED_SOURCE AS VARCHAR(200)),''), "
        u"IIF(F.RDB$FIELD_TYPE=37, TRIM(CS.RDB$CHARACTER_SET_NAME), ''), IIF(F.RDB$FIELD_TYPE=37, "
        u"TRIM(CO.RDB$COLLATION_NAME), '') "
        u"FROM RDB$RELATION_FIELDS RF JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME=RF.RDB$RELATION_NAME "
        u"JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE "
        u"LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID=F.RDB$CHARACTER_SET_ID "
        u"LEFT JOIN RDB$COLLATIONS CO ON CO.RDB$CHARACTER_SET_ID=F.RDB$CHARACTER_SET_ID AND "
        u"CO.RDB$COLLATION_ID=COALESCE(RF.RDB$COLLATION_ID,F.RDB$COLLATION_ID,0) "
        u"WHERE R.RDB$SYSTEM_FLAG=0");
    std::set<std::string> actualSet(actual.begin(), actual.end());
    std::set<std::string> expectedSet;
    for (const ExpectedColumn& c : kExpectedColumns)
        expectedSet.insert(Describe(c));
    std::vector<std::string> missing, extra;
    for (const std::string& e : expectedSet)
        if (!actualSet.count(e))
            missing.push_back(e);
    for (const std::string& a : actualSet)
        if (!expectedSet.count(a))
            extra.push_back(a);
    EXPECT_TRUE(missing.empty()) << "expected, not found: " << testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "found, not expected: " << testing::PrintToString(extra);
    EXPECT_EQ(Single(Db(), u"SELECT CAST(RDB$SEGMENT_LENGTH AS VARCHAR(5)) FROM RDB$FIELDS F JOIN RDB$RELATION_FIELDS RF "
                           u"ON F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE WHERE RF.RDB$FIELD_NAME='C_CATEGORYICON'"),
              "80");
}

TEST_F(DBDesignSchema, EveryColumnCarriesItsVersion)
{
    // The twelve path columns are at version 2, every other column at 0.
    const std::vector<std::string> versions =
        Rows(Db(), u"SELECT TRIM(RF.RDB$RELATION_NAME)||'.'||TRIM(RF.RDB$FIELD_NAME), "
                   u"TRIM(CAST(RF.RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$RELATION_FIELDS RF JOIN RDB$RELATIONS R "
                   u"ON R.RDB$RELATION_NAME=RF.RDB$RELATION_NAME WHERE R.RDB$SYSTEM_FLAG=0");
    ASSERT_EQ(versions.size(), 151u);
    int atTwo = 0;
    for (const std::string& row : versions)
    {
        const std::string text = row.substr(row.find('|') + 1);
        EXPECT_TRUE(text == "VERSION(0)" || text == "VERSION(2)") << row;
        atTwo += text == "VERSION(2)";
    }
    EXPECT_EQ(atTwo, 12);
}

TEST_F(DBDesignSchema, PathCollationIgnoresCase)
{
    EXPECT_EQ(Single(Db(), u"SELECT 'equal' FROM RDB$DATABASE WHERE CAST('\\Music\\' AS VARCHAR(20) CHARACTER SET UTF8) "
                           u"COLLATE UTF8_FILESYS_QZ = '\\MUSIC\\'"),
              "equal");
    // A key over a path column: two spellings of one name are one row.
    Exec(Db(), {u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (900001, 'Song.MP3')"});
    const std::string failure =
        FailureOf([] { Exec(Db(), {u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (900002, 'song.mp3')"}); });
    EXPECT_NE(failure.find("UK_TFILENAME"), std::string::npos) << failure;
    EXPECT_EQ(Single(Db(), u"SELECT CAST(C_FilenameID AS VARCHAR(10)) FROM T_Filename WHERE C_Filename='SONG.mp3'"),
              "900001");
    Exec(Db(), {u"DELETE FROM T_Filename WHERE C_FilenameID=900001"});
}

TEST_F(DBDesignSchema, ConstraintsHaveTheirKindColumnsAndRules)
{
    // Every catalogue constraint: its kind, its table and key columns, and
    // for a foreign key the referenced key and both rules.
    std::map<std::string, std::string> actual;
    for (const std::string& row : Rows(
             Db(),
             u"SELECT TRIM(C.RDB$CONSTRAINT_NAME), TRIM(C.RDB$CONSTRAINT_TYPE), TRIM(C.RDB$RELATION_NAME), "
             u"COALESCE(CAST((SELECT LIST(TRIM(S.RDB$FIELD_NAME), ',') FROM RDB$INDEX_SEGMENTS S "
             u"WHERE S.RDB$INDEX_NAME=C.RDB$INDEX_NAME) AS VARCHAR(200)),''), "
             u"COALESCE(TRIM(RC.RDB$UPDATE_RULE),''), COALESCE(TRIM(RC.RDB$DELETE_RULE),''), "
             u"COALESCE((SELECT TRIM(P.RDB$RELATION_NAME) FROM RDB$RELATION_CONSTRAINTS P WHERE "
             u"P.RDB$CONSTRAINT_NAME=RC.RDB$CONST_NAME_UQ),'') "
             u"FROM RDB$RELATION_CONSTRAINTS C JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME=C.RDB$RELATION_NAME "
             u"LEFT JOIN RDB$REF_CONSTRAINTS RC ON RC.RDB$CONSTRAINT_NAME=C.RDB$CONSTRAINT_NAME "
             u"WHERE R.RDB$SYSTEM_FLAG=0 AND C.RDB$CONSTRAINT_TYPE<>'NOT NULL'"))
        actual[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);

    struct Case
    {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"PK_TFILES", "PRIMARY KEY|T_FILES|C_FILEID|||"},
        {"PK_TFAVOURITESONGS", "PRIMARY KEY|T_FAVOURITESONGS|C_FAVOURITEID|||"},
        {"M_PK_TPELKOOSLOGIN", "PRIMARY KEY|T_PELKOOSLOGIN|C_LOGINID|||"},
        {"UK_TFILES", "UNIQUE|T_FILES|C_REFFILENAMEID,C_REFDIRECTORYID|||"},
        {"UK_TDIRECTORY", "UNIQUE|T_DIRECTORY|C_DIRECTORY,C_REFVOLUMEID|||"},
        {"UK_TSOURCEDESC", "UNIQUE|T_SOURCEDESC|C_SOURCETYPE,C_SOURCEDESC|||"},
        {"UK_LOCAUDIOID2", "UNIQUE|T_STREAMINFO|C_LOCAUDIOID2|||"},
        {"UK_TCATEGORY", "UNIQUE|T_CATEGORY|C_CATEGORY,C_PARENTID|||"},
        {"FK_CAT_CATID", "FOREIGN KEY|T_CATASSIGN|C_REFCATEGORYID|CASCADE|CASCADE|T_CATEGORY"},
        {"FK_CATPARENTID", "FOREIGN KEY|T_CATEGORY|C_PARENTID|NO ACTION|CASCADE|T_CATEGORY"},
        {"FK_BINFOFILEID", "FOREIGN KEY|T_BACKUPINFO|C_REFFILEID|CASCADE|SET NULL|T_FILES"},
        {"FK_FILENAMEID", "FOREIGN KEY|T_FILES|C_REFFILENAMEID|CASCADE|NO ACTION|T_FILENAME"},
        {"FK_CATASSIGNDESCID", "FOREIGN KEY|T_CATASSIGN|C_REFCATASSIGNDESCID|SET NULL|CASCADE|T_CATASSIGNDESC"},
        {"FK_COVERARTID", "FOREIGN KEY|T_ALBUM|C_COVERARTID|SET NULL|SET NULL|T_FILES"},
        {"FK_SOURDCEID", "FOREIGN KEY|T_FILES|C_REFSOURCEID|CASCADE|SET NULL|T_SOURCEDESC"},
        {"FK_PELKOOSLOGINID", "FOREIGN KEY|T_PELKOOS|C_REFLOGINID|NO ACTION|NO ACTION|T_PELKOOSLOGIN"},
        {"CC_AMOUNTOFUSE", "CHECK|T_USAGEHISTORY||||"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(actual[c.name], c.expected) << c.name;

    // And every catalogue constraint exists with its kind.
    std::map<std::string, int> kinds;
    for (const auto& [name, row] : actual)
        ++kinds[row.substr(0, row.find('|'))];
    EXPECT_EQ(kinds["PRIMARY KEY"], 20);
    EXPECT_EQ(kinds["UNIQUE"], 23);
    EXPECT_EQ(kinds["FOREIGN KEY"], 32);
    EXPECT_EQ(kinds["CHECK"], 1);
    for (qzdba::CNamedObject* member : Built().design.m_constraints.Members())
        EXPECT_EQ(actual.count(Upper(member->GetName())), 1u) << CWideString(member->GetName()).ToUtf8();
}

TEST_F(DBDesignSchema, IndexesHaveTheirFlags)
{
    // name | unique | descending | expression
    const std::vector<std::string> rows =
        Rows(Db(), u"SELECT TRIM(RDB$INDEX_NAME), CAST(COALESCE(RDB$UNIQUE_FLAG,0) AS VARCHAR(1)), "
                   u"CAST(COALESCE(RDB$INDEX_TYPE,0) AS VARCHAR(1)), IIF(RDB$EXPRESSION_SOURCE IS NULL,'0','1') "
                   u"FROM RDB$INDICES WHERE RDB$INDEX_NAME STARTING WITH 'I_' ORDER BY RDB$INDEX_NAME");
    const std::vector<std::string> expected = {
        "I_DBINSERTTM|0|1|0",       "I_DRIVE|0|0|0",           "I_LASTDBWRITETIME|0|0|0",
        "I_LASTUSETM|0|1|0",        "I_LOCATION|0|0|0",        "I_MEDIACREATIONTM|0|0|0",
        "I_PELKOOSFILEID|0|0|0",    "I_PELKOOSREFLOGINID|0|0|0", "I_PELKOOSUPLOADID|0|0|0",
        "I_UNQPELKOOSFILEID|1|0|1", "I_UNQPELKOOSUPLOADID|1|0|1", "I_VOLUMESERIAL|0|0|0",
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(DBDesignSchema, ComputedUniqueIndexesRejectDuplicatesButAcceptNulls)
{
    Exec(Db(), {u"INSERT INTO T_PelkoOSLogin (C_LoginID, C_UserName, C_UserID) VALUES (1, 'u', 77)",
                u"INSERT INTO T_PelkoOS (C_RefLoginID, C_UploadID) VALUES (1, 5)",
                u"INSERT INTO T_PelkoOS (C_RefLoginID, C_UploadID) VALUES (1, NULL)",
                u"INSERT INTO T_PelkoOS (C_RefLoginID, C_UploadID) VALUES (1, NULL)"});
    const std::string failure =
        FailureOf([] { Exec(Db(), {u"INSERT INTO T_PelkoOS (C_RefLoginID, C_UploadID) VALUES (1, 5)"}); });
    EXPECT_NE(failure.find("I_UNQPELKOOSUPLOADID"), std::string::npos) << failure;
    EXPECT_EQ(Single(Db(), u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM T_PelkoOS"), "3");
    Exec(Db(), {u"DELETE FROM T_PelkoOS", u"DELETE FROM T_PelkoOSLogin"});
}

TEST_F(DBDesignSchema, ExternalFunctionsAreCallable)
{
    EXPECT_EQ(Single(Db(), u"SELECT CAST(\"bin_and\"(6,3) AS VARCHAR(5)), CAST(\"bin_or\"(4,1) AS VARCHAR(5)), "
                           u"substr('abcdef',2,3), CAST(strlen('abcd') AS VARCHAR(5)) FROM RDB$DATABASE"),
              "2|5|bc|4");
    // Both clocks answer; their difference is the server's offset from UTC.
    const std::string offset = Single(
        Db(), u"SELECT IIF(ABS(DATEDIFF(MINUTE FROM getExactTimestampUTC() TO getExactTimestamp())) <= 14*60, 'ok', "
              u"'far') FROM RDB$DATABASE");
    EXPECT_EQ(offset, "ok");
}

TEST_F(DBDesignSchema, EachSelfDefinedExceptionMapsToItsStatus)
{
    struct Case
    {
        const char16_t* exception;
        int32_t status;
    };
    const Case cases[] = {
        {u"E_UNIQUE_T_Directory", qzdba::QZDB_E_FAIL},
        {u"E_NO_HARD_LINK_BASE", qzdba::QZDB_E_NO_HARD_LINK_BASE},
        {u"E_UNKNOWN_VOL_LOCATION", qzdba::QZDB_E_FAIL},
        {u"E_INSERT_BELOW_EXCLUSION", qzdba::QZDB_E_FAIL},
        {u"E_INVAL_STREAM_START", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_INVAL_IN_MARKER", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_INVAL_OUT_MARKER", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_INVAL_STREAM_END", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_INVAL_STREAMLEN", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_INVAL_OUT_MARKER_ZERO", qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {u"E_OVERWRITE_PELKO_OS_UPID", qzdba::QZDB_E_OVERWRITE_UPLOAD_ID},
    };
    qzdba::CDBExceptions exceptions;
    for (const Case& c : cases)
    {
        bool raised = false;
        try
        {
            Exec(Db(), {u"EXECUTE BLOCK AS BEGIN EXCEPTION " + std::u16string(c.exception) + u"; END"});
        }
        catch (const FBL::Exception& e)
        {
            raised = true;
            EXPECT_EQ(exceptions.GetErrorCode(e), c.status) << CWideString(c.exception).ToUtf8();
            // Only the exception itself matches, not one whose name it starts with.
            int matching = 0;
            for (qzdba::CNamedObject* member : exceptions.Members())
                matching += static_cast<qzdba::CDBException*>(member)->Matches(e) ? 1 : 0;
            EXPECT_EQ(matching, 1) << CWideString(c.exception).ToUtf8();
        }
        EXPECT_TRUE(raised) << CWideString(c.exception).ToUtf8();
    }

    // An exception the catalogue does not know, and an error that is none.
    Exec(Db(), {u"CREATE EXCEPTION E_SOMEONE_ELSES 'not ours'"});
    try
    {
        Exec(Db(), {u"EXECUTE BLOCK AS BEGIN EXCEPTION E_SOMEONE_ELSES; END"});
        ADD_FAILURE() << "no exception raised";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(exceptions.GetErrorCode(e), qzdba::QZDB_E_FAIL);
    }
    Exec(Db(), {u"DROP EXCEPTION E_SOMEONE_ELSES"});
}
