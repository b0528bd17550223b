// The lookup, category and maintenance procedures on real rows of a
// verified database, with the rows that the triggers change beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;

namespace {

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "procedures";
class DBDesignProcedures : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Lookups() { return DBDesignProcedures::Shared(); }

FBL::IDatabase* Db() { return Lookups().db(); }

std::u16string U(const std::string& text) { return CWideString::FromUtf8(text).ToU16String(); }

}  // namespace

TEST_F(DBDesignProcedures, FreshSchemaHoldsEveryProcedureAndTriggerAtItsVersion)
{
    FBL::IDatabase* db = Db();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG=0"), "36");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0"), "34");
    // Every one is active and carries the version of the catalogue.
    for (const qzdba::CNamedObject* member : Lookups().design.m_procedures.Members())
    {
        const auto* procedure = static_cast<const qzdba::CStoredProcedure*>(member);
        EXPECT_EQ(One(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$PROCEDURES WHERE "
                          u"RDB$PROCEDURE_NAME=UPPER(" + Lit(procedure->GetName()) + u")"),
                  "VERSION(" + std::to_string(procedure->GetWantedVersion()) + ")")
            << CWideString(procedure->GetName()).ToUtf8();
    }
    for (const qzdba::CNamedObject* member : Lookups().design.m_triggers.Members())
    {
        const auto* trigger = static_cast<const qzdba::CStoredProcedure*>(member);
        EXPECT_EQ(One(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))), RDB$TRIGGER_INACTIVE FROM "
                          u"RDB$TRIGGERS WHERE RDB$TRIGGER_NAME=" + Lit(trigger->GetName())),
                  "VERSION(" + std::to_string(trigger->GetWantedVersion()) + ")|0")
            << CWideString(trigger->GetName()).ToUtf8();
    }
}

TEST_F(DBDesignProcedures, ExtractExtensionTakesTheTextAfterTheLastDot)
{
    const std::string longStem(250, 'n');
    const struct
    {
        std::string name;
        std::string extension;
    } cases[] = {
        {"song.mp3", "mp3"}, {"a.b.c", "c"},   {"archive.tar.gz", "gz"}, {"noext", ""},
        {".hidden", "hidden"}, {"a.", ""},    {"a", "<null>"},         {"", "<null>"},
        {"Bild.JPEG", "JPEG"}, {longStem + ".flac", "flac"},
    };
    FBL::IDatabase* db = Db();
    for (const auto& c : cases)
        EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_EXTRACT_EXTENSION(" + Lit(U(c.name)) + u")"), c.extension)
            << c.name;
    EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_EXTRACT_EXTENSION(NULL)"), "<null>");
}

TEST_F(DBDesignProcedures, LookupsAreIdempotentAndSkipKeysAlreadyTaken)
{
    // Each lookup finds or makes a row by its text. The next generator value
    // is taken beforehand by a row stored with a key of its own.
    const std::u16string longName(256, u'f');
    const std::u16string longArtist(250, u'a');
    const struct
    {
        const char* name;
        std::u16string call;     // the lookup; the id is its first column
        std::u16string occupy;   // stores a row under the next generator value
        std::u16string count;    // rows that carry the looked-up text
    } cases[] = {
        {"file name", u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Lit(longName) + u")",
         u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (GEN_ID(G_FilenameID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_Filename WHERE C_Filename=" + Lit(longName)},
        {"file name, selectable", u"SELECT result FROM SP_GET_FILENAMEID2('second.mp3')",
         u"INSERT INTO T_Filename (C_FilenameID, C_Filename) VALUES (GEN_ID(G_FilenameID,0)+1, 'taken2')",
         u"SELECT COUNT(*) FROM T_Filename WHERE C_Filename='second.mp3'"},
        {"artist", u"SELECT result FROM SP_GET_ARTISTID(" + Lit(longArtist) + u")",
         u"INSERT INTO T_Artist (C_ArtistID, C_Artist) VALUES (GEN_ID(G_ArtistID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_Artist WHERE C_Artist=" + Lit(longArtist)},
        {"album", u"SELECT result FROM SP_GET_ALBUMID('Album')",
         u"INSERT INTO T_Album (C_AlbumID, C_Album) VALUES (GEN_ID(G_AlbumID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_Album WHERE C_Album='Album'"},
        {"genre", u"SELECT result FROM SP_GET_GENREID('Genre')",
         u"INSERT INTO T_Genre (C_GenreID, C_Genre) VALUES (GEN_ID(G_GenreID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_Genre WHERE C_Genre='Genre'"},
        {"user", u"SELECT result FROM SP_GET_USERID('o''Brien')",
         u"INSERT INTO T_User (C_UserID, C_User) VALUES (GEN_ID(G_UserID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_User WHERE C_User='o''Brien'"},
        {"extension", u"EXECUTE PROCEDURE SP_GET_EXTENSIONID('ogg')",
         u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (GEN_ID(G_ExtensionID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_Extension WHERE C_Extension='ogg'"},
        {"source", u"SELECT result FROM SP_GET_SOURCEID(7, 'a source')",
         u"INSERT INTO T_SourceDesc (C_SourceID, C_SourceType, C_SourceDesc) VALUES (GEN_ID(G_SourceDescID,0)+1, 7, "
         u"'taken')",
         u"SELECT COUNT(*) FROM T_SourceDesc WHERE C_SourceType=7 AND C_SourceDesc='a source'"},
        {"instrument", u"SELECT LocInstrID FROM SP_GET_SPINSTRID('Piano', NULL)",
         u"INSERT INTO T_SPInstr (C_SPInstrID, C_SPInstr) VALUES (GEN_ID(G_SPInstrID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_SPInstr WHERE C_SPInstr='Piano'"},
        {"style", u"SELECT LocStyleID FROM SP_GET_SPSTYLEID('Swing', NULL)",
         u"INSERT INTO T_SPStyle (C_SPStyleID, C_SPStyle) VALUES (GEN_ID(G_SPStyleID,0)+1, 'taken')",
         u"SELECT COUNT(*) FROM T_SPStyle WHERE C_SPStyle='Swing'"},
        {"volume", u"EXECUTE PROCEDURE SP_GET_LOC_VOLUME_ID('Data', 4711, 'ext4', 1, NULL)",
         u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (GEN_ID(G_VolumeID,0)+1, 99, 1)",
         u"SELECT COUNT(*) FROM T_Volume WHERE C_VolumeSerial=4711"},
        {"directory", u"EXECUTE PROCEDURE SP_GET_DIRID('/music/', 0, 'Data', 4711, 'ext4', 1, NULL, NULL)",
         u"INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID) VALUES (GEN_ID(G_DirectoryID,0)+1, "
         u"'/taken/', (SELECT MIN(C_VolumeID) FROM T_Volume))",
         u"SELECT COUNT(*) FROM T_Directory WHERE C_Directory='/music/'"},
    };
    FBL::IDatabase* db = Db();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The key the generator hands out next, stored beforehand.
        const std::size_t from = c.occupy.find(u"GEN_ID(");
        const std::u16string next = c.occupy.substr(from, c.occupy.find(u"+1", from) + 2 - from);
        const std::string taken = One(db, u"SELECT " + next + u" FROM RDB$DATABASE");
        ASSERT_EQ(RunFailure(db, {c.occupy}), "");
        const std::string first = One(db, c.call);
        ASSERT_EQ(first.find("<failed"), std::string::npos) << first;
        ASSERT_NE(first, "<null>");
        EXPECT_NE(first, taken);
        EXPECT_EQ(One(db, c.call), first) << "a second call finds the same row";
        EXPECT_EQ(One(db, c.count), "1");
    }
    // The rows stored beforehand kept their keys: each lookup went past them.
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Filename WHERE C_Filename IN ('taken','taken2')"), "2");
    EXPECT_EQ(One(db, u"SELECT COUNT(DISTINCT C_FilenameID) FROM T_Filename"),
              One(db, u"SELECT COUNT(*) FROM T_Filename"));
}

TEST_F(DBDesignProcedures, NullNamesHaveOneRowExceptUsersWhoNeedAName)
{
    FBL::IDatabase* db = Db();
    const struct
    {
        const char16_t* call;
        const char16_t* count;
    } cases[] = {
        {u"SELECT result FROM SP_GET_ARTISTID(NULL)", u"SELECT COUNT(*) FROM T_Artist WHERE C_Artist IS NULL"},
        {u"SELECT result FROM SP_GET_ALBUMID(NULL)", u"SELECT COUNT(*) FROM T_Album WHERE C_Album IS NULL"},
        {u"SELECT result FROM SP_GET_GENREID(NULL)", u"SELECT COUNT(*) FROM T_Genre WHERE C_Genre IS NULL"},
        {u"EXECUTE PROCEDURE SP_GET_EXTENSIONID(NULL)",
         u"SELECT COUNT(*) FROM T_Extension WHERE C_Extension IS NULL"},
    };
    for (const auto& c : cases)
    {
        const std::string first = One(db, c.call);
        EXPECT_NE(first, "<null>") << CWideString(c.call).ToUtf8();
        EXPECT_EQ(One(db, c.call), first) << CWideString(c.call).ToUtf8();
        EXPECT_EQ(One(db, c.count), "1") << CWideString(c.call).ToUtf8();
    }
    // A one-letter file name has no extension text: its files share one row.
    const int x = NameId(db, u"x");
    const std::u16string byName = u"EXECUTE PROCEDURE SP_GET_EXTENSIONID2(" + Num(x) + u")";
    EXPECT_EQ(One(db, byName), One(db, byName));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Extension WHERE C_Extension IS NULL"), "1");

    // C_User is NOT NULL: no user row for no name, and no failure either.
    const std::string users = One(db, u"SELECT COUNT(*) FROM T_User");
    EXPECT_EQ(One(db, u"SELECT result FROM SP_GET_USERID(NULL)"), "<null>");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_User"), users);
}

TEST_F(DBDesignProcedures, GetDirIdSetsFlagsByLocationAndParent)
{
    FBL::IDatabase* db = Db();
    // Parents on a volume of their own, with the flags under test.
    const int plain = DirId(db, u"/flags/plain/", 1, 501);
    const int watched = DirId(db, u"/flags/watched/", 1, 501);
    const int excluded = DirId(db, u"/flags/excluded/", 1, 501);
    Sql(db, {u"UPDATE T_Directory SET C_DirectoryFlags=65539 WHERE C_DirectoryID=" + Num(watched),
             u"UPDATE T_Directory SET C_DirectoryFlags=32 WHERE C_DirectoryID=" + Num(excluded)});
    const struct
    {
        const char16_t* path;
        int location;
        int parent;  // 0: none
        std::string flags;
    } cases[] = {
        {u"/flags/fixed/", 1, 0, "0"},
        {u"/flags/removable/", 2, 0, "1"},
        {u"/flags/cdrom/", 3, 0, "1"},
        {u"//server/share/flags/", 4, 0, "0"},
        {u"/flags/plain/child/", 1, plain, "0"},
        // The insert trigger takes the parent's flags, masked with 63.
        {u"/flags/watched/child/", 1, watched, "3"},
    };
    for (const auto& c : cases)
    {
        const std::u16string parent = c.parent == 0 ? std::u16string(u"NULL") : Num(c.parent);
        const int id = DirId(db, c.path, c.location, 501, parent);
        EXPECT_EQ(One(db, u"SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID=" + Num(id)), c.flags)
            << CWideString(c.path).ToUtf8();
        EXPECT_EQ(DirId(db, c.path, c.location, 501, parent), id) << CWideString(c.path).ToUtf8();
    }
    // Below an excluded folder nothing may be stored.
    const std::string failure = RunFailure(
        db, {u"EXECUTE PROCEDURE SP_GET_DIRID('/flags/excluded/child/', 0, 'Volume', 501, 'ext4', 1, NULL, " +
             Num(excluded) + u")"});
    EXPECT_NE(failure.find("E_INSERT_BELOW_EXCLUSION"), std::string::npos) << failure;
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory WHERE C_Directory='/flags/excluded/child/'"), "0");
}

TEST_F(DBDesignProcedures, CategoryMembersAreRecursiveChildrenOneLevel)
{
    FBL::IDatabase* db = Db();
    const int dir = DirId(db, u"/categories/");
    const int a = NewFile(db, dir, u"a.jpg");
    const int b = NewFile(db, dir, u"b.jpg");
    const int c = NewFile(db, dir, u"c.jpg");
    auto category = [&](const std::u16string& name, const std::u16string& parent) {
        Sql(db, {u"INSERT INTO T_Category (C_Category, C_ParentID) VALUES (" + Lit(name) + u", " + parent + u")"});
        return One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category=" + Lit(name));
    };
    const std::string root = category(u"root", u"NULL");
    const std::string child = category(u"child", U(root));
    const std::string grandchild = category(u"grandchild", U(child));
    const std::string sibling = category(u"sibling", U(root));
    auto assign = [&](int file, const std::string& cat) {
        Sql(db, {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + U(cat) + u", " + Num(file) + u")"});
    };
    assign(a, root);
    assign(b, child);
    assign(c, grandchild);
    assign(a, grandchild);  // twice in the tree: listed twice

    using Ids = std::vector<long long>;
    auto id = [](const std::string& text) { return std::stoll(text); };
    EXPECT_EQ(SortedIds(db, u"SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(" + U(root) + u")"), (Ids{a, a, b, c}));
    EXPECT_EQ(SortedIds(db, u"SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(" + U(grandchild) + u")"), (Ids{a, c}));
    EXPECT_TRUE(SortedIds(db, u"SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(" + U(sibling) + u")").empty());

    Ids level = {id(root), id(child), id(sibling)};
    std::sort(level.begin(), level.end());
    EXPECT_EQ(SortedIds(db, u"SELECT C_CatARefID FROM SP_GET_CAT_AND_CHILDREN(" + U(root) + u")"), level);
    EXPECT_EQ(SortedIds(db, u"SELECT C_CatARefID FROM SP_GET_CAT_AND_CHILDREN(" + U(grandchild) + u")"),
              (Ids{id(grandchild)}));
}

TEST_F(DBDesignProcedures, ClientStartTrimsTheUsageHistoryToFiftyThousand)
{
    VerifiedDatabase fresh("usage_history");
    FBL::IDatabase* db = fresh.db();
    const int file = NewFile(db, DirId(db, u"/usage/"), u"played.mp3");
    // 50003 uses, one a second from 2020 on; low amounts so the counter
    // trigger stays out of the way.
    Sql(db, {u"EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 50003) DO BEGIN "
             u"INSERT INTO T_UsageHistory (C_RefFileID, C_UsageType, C_UsageFlags, C_UsageTime, C_AmountOfUse) "
             u"VALUES (" + Num(file) + u", 1, 0, DATEADD(:I SECOND TO TIMESTAMP '2020-01-01 00:00:00'), 10); "
             u"I = I + 1; END END"});
    Sql(db, {u"EXECUTE PROCEDURE SP_ON_CLIENT_START(0)"});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_UsageHistory"), "50003") << "without the start flag nothing runs";
    Sql(db, {u"EXECUTE PROCEDURE SP_ON_CLIENT_START(1)"});
    EXPECT_EQ(One(db, u"SELECT COUNT(*), CAST(MIN(C_UsageTime) AS VARCHAR(24)) FROM T_UsageHistory"),
              "50000|2020-01-01 00:00:03.0000");
    Sql(db, {u"EXECUTE PROCEDURE SP_LIMIT_USAGE_HISTORY"});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_UsageHistory"), "50000");
}

TEST_F(DBDesignProcedures, TimeZoneLogGainsARowOnlyWhenTheOffsetChanges)
{
    VerifiedDatabase fresh("time_zone_log");
    FBL::IDatabase* db = fresh.db();
    const std::u16string offsetMinutes =
        u"SELECT CAST(ROUND((getExactTimestamp() - getExactTimestampUTC()) * 1440) AS INTEGER) FROM RDB$DATABASE";
    const std::string minutes = One(db, offsetMinutes);
    const std::string expectedFirst = minutes == "0" ? "0" : "1";
    for (int start = 0; start < 5; ++start)
        Sql(db, {u"EXECUTE PROCEDURE SP_VERIFY_TIMEZONE_LOG"});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_TimeZoneLog"), expectedFirst)
        << "repeated starts with one offset log it once at most";

    // A logged offset of another zone: the present one is logged once, in
    // whole minutes.
    Sql(db, {u"DELETE FROM T_TimeZoneLog",
             u"INSERT INTO T_TimeZoneLog (C_ChangeTime, C_LocalVsUTC) VALUES (DATEADD(-1 HOUR TO "
             u"getExactTimestampUTC()), 0.125)"});
    const std::string before = One(db, u"SELECT COUNT(*) FROM T_TimeZoneLog");
    Sql(db, {u"EXECUTE PROCEDURE SP_VERIFY_TIMEZONE_LOG"});
    Sql(db, {u"EXECUTE PROCEDURE SP_VERIFY_TIMEZONE_LOG"});
    EXPECT_EQ(std::stoi(One(db, u"SELECT COUNT(*) FROM T_TimeZoneLog")), std::stoi(before) + 1);
    EXPECT_EQ(One(db, u"SELECT FIRST 1 CAST(ROUND(C_LocalVsUTC * 1440) AS INTEGER) FROM T_TimeZoneLog ORDER BY "
                      u"C_ChangeTime DESC"),
              minutes);
}

TEST_F(DBDesignProcedures, InstrumentsAndStylesKeepTheirGroup)
{
    FBL::IDatabase* db = Db();
    const struct
    {
        const char16_t* proc;
        const char16_t* table;
        const char16_t* text;
        const char16_t* group;
        const char16_t* groupTable;
        const char16_t* groupText;
        const char16_t* groupKey;
    } kinds[] = {
        {u"SP_GET_SPINSTRID", u"T_SPInstr", u"C_SPInstr", u"C_RefSPInstrGroupID", u"T_SPInstrGroup", u"C_SPInstrGroup",
         u"C_SPInstrGroupID"},
        {u"SP_GET_SPSTYLEID", u"T_SPStyle", u"C_SPStyle", u"C_RefSPStyleGroupID", u"T_SPStyleGroup", u"C_SPStyleGroup",
         u"C_SPStyleGroupID"},
    };
    for (const auto& k : kinds)
    {
        SCOPED_TRACE(CWideString(k.proc).ToUtf8());
        const std::u16string proc(k.proc);
        auto call = [&](const char16_t* name, const char16_t* group) {
            return Sql(db, {u"SELECT * FROM " + proc + u"(" + (name ? Lit(name) : u"NULL") + u", " +
                            (group ? Lit(group) : u"NULL") + u")"});
        };
        auto groupOf = [&](const char16_t* name) {
            return One(db, u"SELECT COALESCE(G." + std::u16string(k.groupText) + u", '<none>') FROM " + k.table +
                               u" T LEFT JOIN " + k.groupTable + u" G ON G." + k.groupKey + u"=T." + k.group +
                               u" WHERE T." + k.text + u"=" + Lit(name));
        };
        EXPECT_TRUE(call(nullptr, u"Group").empty()) << "no name, no row";
        const std::vector<std::string> first = call(u"Lonely", nullptr);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(groupOf(u"Lonely"), "<none>");
        // Named again with a group: same id, and the group is stored even by
        // a caller that reads one row.
        EXPECT_EQ(Sql(db, {u"SELECT FIRST 1 * FROM " + proc + u"('Lonely', 'Found')"}), first);
        EXPECT_EQ(groupOf(u"Lonely"), "Found");
        // A group once set stays.
        EXPECT_EQ(call(u"Lonely", u"Other"), first);
        EXPECT_EQ(groupOf(u"Lonely"), "Found");
        // A new one with an existing group shares the group row.
        EXPECT_EQ(call(u"Second", u"Found").size(), 1u);
        EXPECT_EQ(groupOf(u"Second"), "Found");
        EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM " + std::u16string(k.groupTable) + u" WHERE " + k.groupText +
                              u"='Found'"),
                  "1");
    }
}

TEST_F(DBDesignProcedures, RegionDescriptionsTakeFileNameIds)
{
    FBL::IDatabase* db = Db();
    const std::string before = One(db, u"SELECT GEN_ID(G_FilenameID, 0) FROM RDB$DATABASE");
    const std::string id = One(db, u"SELECT result FROM SP_INS_FACE_DESC2(0.25, 0.5, 0.75, 1, 90, 6)");
    EXPECT_EQ(std::stoll(id), std::stoll(before) + 1);
    EXPECT_EQ(One(db, u"SELECT C_FID_Desc_X1, C_FID_Desc_Y1, C_FID_Desc_X2, C_FID_Desc_Y2, C_FID_Desc_Angle, "
                      u"C_FID_AssignFlags FROM T_CatAssignDesc WHERE C_CatAssignDescID=" + U(id)),
              "0.25|0.5|0.75|1|90|6");
    const std::string plain = One(db, u"SELECT result FROM SP_INS_FACE_DESC(1, 2, 3, 4, 5)");
    EXPECT_EQ(One(db, u"SELECT C_FID_Desc_Angle, C_FID_AssignFlags FROM T_CatAssignDesc WHERE C_CatAssignDescID=" +
                          U(plain)),
              "5|<null>");
}

TEST_F(DBDesignProcedures, VolumesAndAllEntriesAreRemoved)
{
    VerifiedDatabase fresh("remove_entries");
    FBL::IDatabase* db = fresh.db();
    const int keepDir = DirId(db, u"/keep/", 1, 1);
    const int goneDir = DirId(db, u"/gone/", 1, 2);
    const int goneSub = DirId(db, u"/gone/sub/", 1, 2);
    const int kept = NewFile(db, keepDir, u"kept.mp3");
    const int gone = NewFile(db, goneDir, u"gone.mp3");
    NewFile(db, goneSub, u"gone2.mp3");
    Sql(db, {u"INSERT INTO T_BackupInfo (C_RefFileID, C_FilenameID, C_DirectoryID) VALUES (" + Num(gone) + u", " +
             Num(NameId(db, u"gone.mp3")) + u", " + Num(goneDir) + u")"});
    const std::string volume = One(db, u"SELECT C_RefVolumeID FROM T_Directory WHERE C_DirectoryID=" + Num(goneDir));
    Sql(db, {u"EXECUTE PROCEDURE SP_REMOVE_VOLUME(" + U(volume) + u")"});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Volume WHERE C_VolumeID=" + U(volume)), "0");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory WHERE C_RefVolumeID=" + U(volume)), "0");
    EXPECT_EQ(SortedIds(db, u"SELECT C_FileID FROM T_Files"), (std::vector<long long>{kept}));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_BackupInfo"), "0");

    // Everything in slices of two files; the tables go once no file is left.
    for (const char16_t* name : {u"1.mp3", u"2.mp3", u"3.mp3", u"4.mp3"})
        NewFile(db, keepDir, name);
    Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('cat')",
             u"INSERT INTO T_UsageHistory (C_RefFileID, C_UsageType, C_UsageFlags, C_UsageTime) VALUES (" + Num(kept) +
                 u", 1, 0, CURRENT_TIMESTAMP)"});
    const std::vector<std::string> remains = {"1", "1", "0"};
    for (const std::string& remain : remains)
    {
        EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_DELETE_ALL_ENTRIES_2(2)"), remain);
        EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Category"), "0");
        EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Volume"), remain == "0" ? "0" : "1");
    }
    for (const char16_t* table : {u"T_Files", u"T_Filename", u"T_Directory", u"T_Extension", u"T_Artist", u"T_Album",
                                  u"T_Genre", u"T_SourceDesc"})
        EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM " + std::u16string(table)), "0") << CWideString(table).ToUtf8();
    // The log of deleted files stays.
    EXPECT_NE(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles"), "0");

    NewFile(db, DirId(db, u"/again/"), u"again.mp3");
    Sql(db, {u"EXECUTE PROCEDURE SP_DELETE_ALL_ENTRIES"});
    for (const char16_t* table : {u"T_Files", u"T_Filename", u"T_Directory", u"T_Volume"})
        EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM " + std::u16string(table)), "0") << CWideString(table).ToUtf8();
}

TEST_F(DBDesignProcedures, OlderProceduresWithNarrowParametersAreUpgradedInPlace)
{
    // Procedures as an older schema had them: the same bodies with narrow
    // text parameters and an older version; other procedures call them.
    VerifiedDatabase fresh("narrow_parameters");
    FBL::IDatabase* db = fresh.db();
    const struct
    {
        const char16_t* name;
        const char16_t* oldVersion;
        const char16_t* body;
    } older[] = {
        {u"SP_GET_FILENAMEID", u"1",
         u"(A VARCHAR(252)) RETURNS (result INTEGER) AS BEGIN SELECT FIRST 1 C_FilenameID FROM T_Filename WHERE "
         u"C_Filename = :A INTO :result; END"},
        {u"SP_GET_EXTENSIONID", u"1",
         u"(INEXTENSION VARCHAR(252)) RETURNS (result INTEGER) AS BEGIN SELECT FIRST 1 C_ExtensionID FROM T_Extension "
         u"WHERE C_Extension = :INEXTENSION INTO :result; END"},
        {u"SP_GET_LOC_VOLUME_ID", u"2",
         u"(InName VARCHAR(252), InSerial INT, InFileSys VARCHAR(252), InLocation INT, InDrive VARCHAR(252)) RETURNS "
         u"(result INTEGER) AS BEGIN result = NULL; END"},
        {u"SP_COPY_SUBDIR", u"3",
         u"(InSubDirID INT, InSrcDir VARCHAR(252), InSrcFName VARCHAR(252), InDstDirID INT, InDstFNameID INT) RETURNS "
         u"(OutDstDirID INTEGER) AS BEGIN OutDstDirID = NULL; END"},
        {u"SP_COPY_ENTRY", u"12",
         u"(InSrcFileID INT, InDstDirID INT, InDstFNameID INT) RETURNS (OutDstFileID INTEGER) AS DECLARE VARIABLE "
         u"LOCCOMMENT VARCHAR(512); BEGIN OutDstFileID = NULL; END"},
    };
    for (const auto& o : older)
        ASSERT_EQ(RunFailure(db, {u"ALTER PROCEDURE " + std::u16string(o.name) + std::u16string(o.body),
                                  u"COMMENT ON PROCEDURE " + std::u16string(o.name) + u" IS 'VERSION(" + o.oldVersion +
                                      u")'"}),
                  "")
            << CWideString(o.name).ToUtf8();

    qzdba::CDBDesign& design = fresh.design;
    ASSERT_EQ(FailureOf([&] { design.VerifyDBObjects(fresh.connection.get()); }), "");
    for (const auto& o : older)
    {
        const auto* procedure = static_cast<const qzdba::CStoredProcedure*>(design.m_procedures.Find(o.name));
        EXPECT_EQ(One(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$PROCEDURES WHERE "
                          u"RDB$PROCEDURE_NAME=" + Lit(o.name)),
                  "VERSION(" + std::to_string(procedure->GetWantedVersion()) + ")")
            << CWideString(o.name).ToUtf8();
    }
    // The upgraded lookups take long texts again.
    const std::u16string longName(256, u'z');
    EXPECT_NE(One(db, u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Lit(longName) + u")"), "<null>");
    EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_GET_FILENAMEID(" + Lit(longName) + u")").find("<failed"), std::string::npos);
}
