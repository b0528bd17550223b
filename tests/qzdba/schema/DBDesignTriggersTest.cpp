// The triggers on real rows: events that reach a listener, marker and
// location checks, the upload-id guard, and the columns and rows the file
// triggers fill in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesignTriggers.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;

namespace {

// The tests write rows of fixed names: each run of the suite (a repeated
// one too) has a database of its own.
constexpr char kDatabaseName[] = "triggers";
class DBDesignTriggers : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Triggers() { return DBDesignTriggers::Shared(); }

FBL::IDatabase* Db() { return Triggers().db(); }

std::u16string U(const std::string& text) { return CWideString::FromUtf8(text).ToU16String(); }

const char16_t* const kEvents[] = {
    u"EVT_WATCH_DIRS_CHANGED", u"EVT_NAKED_NEW_FILE",    u"T_Category_INS_EVENT",  u"T_Category_UPD_EVENT",
    u"T_Category_DEL_EVENT",   u"T_CATASSIGN_INS_EVENT", u"T_CATASSIGN_UPD_EVENT", u"T_CATASSIGN_DEL_EVENT",
};

class Recorder : public FBL::EventInterface
{
public:
    void HandleEvent(FBL::IDatabase*, const CWideString& name, int count) override { counts[name.ToUtf8()] += count; }
    std::map<std::string, int> counts;
};

// Dispatches the listener's events until `name` came or the deadline passed.
bool DispatchUntil(FBL::IDatabase* listener, const Recorder& recorder, const std::string& name)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (recorder.counts.count(name) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        listener->DispatchEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST_F(DBDesignTriggers, EventsReachAListenerOncePerChange)
{
    FBL::IDatabase* db = Db();
    const int dir = DirId(db, u"/events/");
    const int file = NewFile(db, dir, u"event.mp3");
    FBL::Database listener = Connect(Triggers().path);
    Recorder recorder;
    for (const char16_t* name : kEvents)
        listener->DefineEvent(CWideString(name), &recorder);

    const std::string category = "(SELECT C_CategoryID FROM T_Category WHERE C_Category='evt')";
    const struct
    {
        std::u16string sql;
        std::string event;  // "" when the change posts nothing
    } steps[] = {
        {u"INSERT INTO T_Category (C_Category) VALUES ('evt')", "T_Category_INS_EVENT"},
        {u"UPDATE T_Category SET C_CategoryFlags=1 WHERE C_Category='evt'", "T_Category_UPD_EVENT"},
        {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + U(category) + u", " + Num(file) + u")",
         "T_CATASSIGN_INS_EVENT"},
        {u"UPDATE T_CatAssign SET C_RefCatAssignDescID=(SELECT result FROM SP_INS_FACE_DESC(0,0,1,1,0)) WHERE "
         u"C_RefFileID=" + Num(file),
         "T_CATASSIGN_UPD_EVENT"},
        {u"DELETE FROM T_CatAssign WHERE C_RefFileID=" + Num(file), "T_CATASSIGN_DEL_EVENT"},
        {u"DELETE FROM T_Category WHERE C_Category='evt'", "T_Category_DEL_EVENT"},
        {u"UPDATE T_Directory SET C_DirectoryFlags=65536 WHERE C_DirectoryID=" + Num(dir), "EVT_WATCH_DIRS_CHANGED"},
        {u"UPDATE T_Directory SET C_DirectoryFlags=65537 WHERE C_DirectoryID=" + Num(dir), ""},
        {u"UPDATE T_Directory SET C_DirectoryType=3 WHERE C_DirectoryID=" + Num(dir), ""},
        {u"UPDATE T_Directory SET C_DirectoryFlags=1 WHERE C_DirectoryID=" + Num(dir), "EVT_WATCH_DIRS_CHANGED"},
        {u"EXECUTE PROCEDURE SP_POST_FILE_CHANGED", "EVT_NAKED_NEW_FILE"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(CWideString(step.sql).ToUtf8());
        Sql(db, {step.sql});
        if (step.event.empty())
            continue;
        // Events arrive in the order of their commits: by the time this one
        // is here, anything a silent step posted would have come too.
        ASSERT_TRUE(DispatchUntil(listener.intf(), recorder, step.event));
        EXPECT_EQ(recorder.counts, (std::map<std::string, int>{{step.event, 1}}));
        recorder.counts.clear();
    }
    listener->ClearEvents();
}

TEST_F(DBDesignTriggers, VolumeLocationsGiveTheirPrefixesAndUnknownOnesFail)
{
    FBL::IDatabase* db = Db();
    const struct
    {
        int location;
        std::string unique;
    } cases[] = {
        {1, "FIX:9001"}, {2, "REM:9001"}, {3, "CDR:9001"}, {4, "UNC://nas/media"},
    };
    for (const auto& c : cases)
    {
        const std::string id = One(db, u"SELECT GEN_ID(G_VolumeID, 1) FROM RDB$DATABASE");
        Sql(db, {u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, C_Drive) VALUES (" + U(id) +
                 u", 9001, " + Num(c.location) + u", '//nas/media')"});
        EXPECT_EQ(One(db, u"SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID=" + U(id)), c.unique);
        // An update computes it anew: the serial is part of it.
        Sql(db, {u"UPDATE T_Volume SET C_VolumeSerial=9002, C_Drive='//nas/other' WHERE C_VolumeID=" + U(id)});
        EXPECT_EQ(One(db, u"SELECT C_UniqueVolume FROM T_Volume WHERE C_VolumeID=" + U(id)),
                  c.location == 4 ? std::string("UNC://nas/other") : c.unique.substr(0, 4) + "9002");
        Sql(db, {u"DELETE FROM T_Volume WHERE C_VolumeID=" + U(id)});
    }
    for (const std::u16string& sql :
         {std::u16string(u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (-5, 1, 5)"),
          std::u16string(u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location) VALUES (-5, 1, 0)"),
          u"UPDATE T_Volume SET C_Location=5 WHERE C_VolumeID=" + Num(std::stoi(One(
              db, u"EXECUTE PROCEDURE SP_GET_LOC_VOLUME_ID('v', 9003, 'fs', 1, NULL)"))),
          })
    {
        const std::string failure = RunFailure(db, {sql});
        EXPECT_NE(failure.find("E_UNKNOWN_VOL_LOCATION"), std::string::npos) << failure;
        EXPECT_EQ(StatusOf(Triggers().design, db, sql), qzdba::QZDB_E_FAIL);
    }
}

TEST_F(DBDesignTriggers, StreamMarkersOutOfOrderAreRefused)
{
    FBL::IDatabase* db = Db();
    const int file = NewFile(db, DirId(db, u"/streams/"), u"stream.mp3");
    const std::string N = "NULL";
    const struct
    {
        std::string start, in, out, end, len;
        const char* exception;  // nullptr: accepted
    } cases[] = {
        {"0", "10", "20", "30", "40", nullptr},
        {N, N, N, N, N, nullptr},
        {"10", N, N, "10", "10", nullptr},
        {"-1", N, N, N, N, "E_INVAL_STREAM_START"},
        {"10", "5", N, N, N, "E_INVAL_IN_MARKER"},
        {N, "20", "10", N, N, "E_INVAL_OUT_MARKER"},
        {N, N, "0", N, N, "E_INVAL_OUT_MARKER_ZERO"},
        {"5", "10", "20", "15", N, "E_INVAL_STREAM_END"},
        {N, N, N, N, "-1", "E_INVAL_STREAMLEN"},
        // NULLs do not move the limit.
        {N, "50", N, "40", N, "E_INVAL_STREAM_END"},
        {"0", "10", N, N, "5", "E_INVAL_STREAMLEN"},
    };
    for (const auto& c : cases)
    {
        const std::string values = c.start + ", " + c.in + ", " + c.out + ", " + c.end + ", " + c.len;
        SCOPED_TRACE(values);
        const std::u16string insert =
            u"INSERT INTO T_StreamInfo (C_RefFileID, C_StreamStart, C_InMarker, C_OutMarker, C_StreamEnd, C_Streamlen) "
            u"VALUES (" + Num(file) + u", " + U(values) + u")";
        // The same values as an update of a valid row.
        const std::u16string update = u"UPDATE T_StreamInfo SET C_StreamStart=" + U(c.start) + u", C_InMarker=" +
                                      U(c.in) + u", C_OutMarker=" + U(c.out) + u", C_StreamEnd=" + U(c.end) +
                                      u", C_Streamlen=" + U(c.len) + u" WHERE C_RefFileID=" + Num(file);
        for (const std::u16string& sql : {insert, update})
        {
            Sql(db, {u"DELETE FROM T_StreamInfo WHERE C_RefFileID=" + Num(file),
                     u"INSERT INTO T_StreamInfo (C_RefFileID) VALUES (" + Num(file) + u")"});
            if (sql == insert)
                Sql(db, {u"DELETE FROM T_StreamInfo WHERE C_RefFileID=" + Num(file)});
            const std::string failure = RunFailure(db, {sql});
            if (c.exception == nullptr)
            {
                EXPECT_EQ(failure, "");
                continue;
            }
            // Name and message: OUT_MARKER is a prefix of OUT_MARKER_ZERO, the messages differ.
            const auto* raised = static_cast<const qzdba::CDBException*>(
                Triggers().design.m_exceptions.Find(CWideString::FromUtf8(c.exception).View()));
            ASSERT_NE(raised, nullptr);
            EXPECT_NE(failure.find(c.exception), std::string::npos) << failure;
            EXPECT_NE(failure.find(CWideString(raised->GetMessage()).ToUtf8()), std::string::npos) << failure;
            EXPECT_EQ(StatusOf(Triggers().design, db, sql), qzdba::QZDB_E_INVALID_STREAM_MARKERS);
        }
    }
}

TEST_F(DBDesignTriggers, UploadIdMayBeSetOnceButNeverChanged)
{
    FBL::IDatabase* db = Db();
    const int file = NewFile(db, DirId(db, u"/uploads/"), u"upload.mp3");
    Sql(db, {u"INSERT INTO T_PelkoOSLogin (C_LoginID, C_UserName, C_UserID) VALUES (1, 'user', 42)",
             u"INSERT INTO T_PelkoOS (C_RefLoginID, C_RefPelkoOSFileID, C_UploadID) VALUES (1, " + Num(file) +
                 u", NULL)"});
    const std::u16string row = u" WHERE C_RefPelkoOSFileID=" + Num(file);
    const struct
    {
        const char16_t* set;
        int32_t status;
    } steps[] = {
        {u"C_UploadID=7", 0},
        {u"C_UploadID=7", 0},
        {u"C_UploadBegin=1", 0},
        {u"C_UploadID=8", qzdba::QZDB_E_OVERWRITE_UPLOAD_ID},
        {u"C_UploadID=NULL", qzdba::QZDB_E_OVERWRITE_UPLOAD_ID},
    };
    for (const auto& step : steps)
        EXPECT_EQ(StatusOf(Triggers().design, db, u"UPDATE T_PelkoOS SET " + std::u16string(step.set) + row),
                  step.status)
            << CWideString(step.set).ToUtf8();
    EXPECT_EQ(One(db, u"SELECT C_UploadID FROM T_PelkoOS" + row), "7");

    // The entry loses its file: the login is marked, and entries left with
    // neither file nor upload id go.
    Sql(db, {u"INSERT INTO T_PelkoOS (C_RefLoginID, C_RefPelkoOSFileID) VALUES (1, " +
                 Num(NewFile(db, DirId(db, u"/uploads/"), u"second.mp3")) + u")",
             u"UPDATE T_PelkoOS SET C_RefPelkoOSFileID=NULL WHERE C_UploadID IS NULL"});
    EXPECT_EQ(One(db, u"SELECT C_LoginFlags, IIF(C_LastFileChange IS NULL, 0, 1) FROM T_PelkoOSLogin"), "1|1");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_PelkoOS"), "1");
}

TEST_F(DBDesignTriggers, FileInsertFillsItsDerivedColumns)
{
    FBL::IDatabase* db = Db();
    const int dir = DirId(db, u"/derived/");
    Sql(db, {u"UPDATE T_Directory SET C_DirectoryFlags=65559, C_RefDirUserID=(SELECT result FROM SP_GET_USERID('dir "
             u"owner')) WHERE C_DirectoryID=" + Num(dir)});
    const int file = NewFile(db, dir, u"Derived.Qzx");
    EXPECT_EQ(One(db, u"SELECT (SELECT C_Extension FROM T_Extension WHERE C_ExtensionID=C_RefExtensionID), C_FileFlags, "
                      u"(SELECT C_User FROM T_User WHERE C_UserID=C_RefUserID), (SELECT COALESCE(C_Album,'<none>') FROM "
                      u"T_Album WHERE C_AlbumID=C_RefAlbumID), (SELECT COALESCE(C_Artist,'<none>') FROM T_Artist WHERE "
                      u"C_ArtistID=C_RefArtistID), (SELECT COALESCE(C_Genre,'<none>') FROM T_Genre WHERE "
                      u"C_GenreID=C_RefGenreID), IIF(C_DBInsertTm=C_LastDBWriteTime, 1, 0), IIF(C_DBInsertTm > "
                      u"DATEADD(-1 HOUR TO CAST('NOW' AS TIMESTAMP)), 1, 0) FROM T_Files WHERE C_FileID=" + Num(file)),
              "Qzx|7|dir owner|<none>|<none>|<none>|1|1");
    // Files below an excluded folder are refused.
    Sql(db, {u"UPDATE T_Directory SET C_DirectoryFlags=32 WHERE C_DirectoryID=" + Num(dir)});
    const std::string failure = RunFailure(db, {u"EXECUTE BLOCK AS BEGIN INSERT INTO T_Files (C_FileID, C_RefFilenameID, "
                                                u"C_RefDirectoryID, C_LastWriteTime, C_FileFlags) VALUES (GEN_ID(G_PrimFileID,"
                                                u"1), (SELECT result FROM SP_GET_FILENAMEID2('no.mp3')), " +
                                                Num(dir) + u", 0, 0); END"});
    EXPECT_NE(failure.find("E_INSERT_BELOW_EXCLUSION"), std::string::npos) << failure;

    // The source follows the flags, a later flag winning over an earlier one.
    const int plain = DirId(db, u"/derived/sources/");
    const struct
    {
        int flags;
        std::string source;
    } cases[] = {
        {0x1, "<null>"},         {0x10000, "101"},         {0x80000, "201"},          {0x200000, "102"},
        {0x400000, "106"},       {0x10000 | 0x80000, "201"}, {0x10000 | 0x400000, "106"},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const int id = NewFile(db, plain, u"source" + Num(n++) + u".mp3", c.flags);
        EXPECT_EQ(One(db, u"SELECT COALESCE(CAST(S.C_SourceType AS VARCHAR(10)), '<null>') FROM T_Files F LEFT JOIN "
                          u"T_SourceDesc S ON S.C_SourceID=F.C_RefSourceID WHERE F.C_FileID=" + Num(id)),
                  c.source)
            << c.flags;
    }
    // A renamed file name carries its files to the new extension.
    Sql(db, {u"UPDATE T_Filename SET C_Filename='Derived.ogg' WHERE C_Filename='Derived.Qzx'"});
    EXPECT_EQ(One(db, u"SELECT (SELECT C_Extension FROM T_Extension WHERE C_ExtensionID=C_RefExtensionID) FROM T_Files "
                      u"WHERE C_FileID=" + Num(file)),
              "ogg");
}

TEST_F(DBDesignTriggers, CoverArtFollowsFlaggedFilesOfNamedAlbums)
{
    FBL::IDatabase* db = Db();
    const int dir = DirId(db, u"/covers/");
    const std::string album = One(db, u"SELECT result FROM SP_GET_ALBUMID('Covered')");
    const std::string blank = One(db, u"SELECT result FROM SP_GET_ALBUMID('')");
    const int cover = 0x2000000;
    const std::u16string coverOf = u"SELECT COALESCE(C_CoverArtID, 0) FROM T_Album WHERE C_AlbumID=";
    // The album may only point at a stored file: the insert sets it after
    // the row is there.
    const int first = NewFile(db, dir, u"front.jpg", cover, u", C_RefAlbumID", u", " + U(album));
    EXPECT_EQ(One(db, coverOf + U(album)), std::to_string(first));
    const int second = NewFile(db, dir, u"back.jpg", cover, u", C_RefAlbumID", u", " + U(album));
    NewFile(db, dir, u"plain.mp3", 0x1, u", C_RefAlbumID", u", " + U(album));
    EXPECT_EQ(One(db, coverOf + U(album)), std::to_string(first)) << "a cover that is set stays";
    NewFile(db, dir, u"blank.jpg", cover, u", C_RefAlbumID", u", " + U(blank));
    EXPECT_EQ(One(db, coverOf + U(blank)), "0") << "an album without a name gets no cover";

    // Deleting the cover hands it on; the delete is logged.
    Sql(db, {u"DELETE FROM T_Files WHERE C_FileID=" + Num(first)});
    EXPECT_EQ(One(db, coverOf + U(album)), std::to_string(second));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles WHERE C_RefFileID=" + Num(first)), "1");
    // Clearing the flag hands it on too, here to nobody.
    Sql(db, {u"UPDATE T_Files SET C_FileFlags=1 WHERE C_FileID=" + Num(second)});
    EXPECT_EQ(One(db, coverOf + U(album)), "0");
    // Setting it again takes the cover back.
    Sql(db, {u"UPDATE T_Files SET C_FileFlags=" + Num(cover | 1) + u" WHERE C_FileID=" + Num(second)});
    EXPECT_EQ(One(db, coverOf + U(album)), std::to_string(second));
}

TEST_F(DBDesignTriggers, UsageHistoryKeepsItsLastUseTime)
{
    FBL::IDatabase* db = Db();
    const int file = NewFile(db, DirId(db, u"/usage/"), u"used.mp3");
    const std::u16string state =
        u"SELECT C_UsageCounter, COALESCE(CAST(C_LastUseTm AS VARCHAR(24)), '<null>') FROM T_Files WHERE C_FileID=" +
        Num(file);
    auto use = [&](int amount, const char16_t* when) {
        Sql(db, {u"INSERT INTO T_UsageHistory (C_RefFileID, C_UsageType, C_UsageFlags, C_UsageTime, C_AmountOfUse) "
                 u"VALUES (" + Num(file) + u", 1, 0, TIMESTAMP '" + when + u"', " + Num(amount) + u")"});
    };
    use(50, u"2021-03-04 05:06:07");
    EXPECT_EQ(One(db, state), "0|<null>") << "a use of half the track is no use";
    use(95, u"2021-03-04 05:06:07");
    EXPECT_EQ(One(db, state), "1|2021-03-04 05:06:07.0000") << "the time of use, not of the insert";
    use(100, u"2022-01-01 00:00:00");
    EXPECT_EQ(One(db, state), "2|2022-01-01 00:00:00.0000");
    // A counter raised by hand takes the present moment.
    Sql(db, {u"UPDATE T_Files SET C_UsageCounter=C_UsageCounter+1 WHERE C_FileID=" + Num(file)});
    EXPECT_EQ(One(db, u"SELECT C_UsageCounter, IIF(C_LastUseTm > TIMESTAMP '2022-01-02 00:00:00', 1, 0) FROM T_Files "
                      u"WHERE C_FileID=" + Num(file)),
              "3|1");
}

TEST_F(DBDesignTriggers, RelatedRowsFollowAssignmentsLinksAndUsers)
{
    FBL::IDatabase* db = Db();
    const int dir = DirId(db, u"/related/");
    const int file = NewFile(db, dir, u"related.mp3");
    // An assignment's region goes with its last assignment.
    Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('related')"});
    const std::string category = One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='related'");
    const std::string desc = One(db, u"SELECT result FROM SP_INS_FACE_DESC(0, 0, 1, 1, 0)");
    Sql(db, {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID, C_RefCatAssignDescID) VALUES (" + U(category) +
             u", " + Num(file) + u", " + U(desc) + u")"});
    Sql(db, {u"DELETE FROM T_CatAssign WHERE C_RefFileID=" + Num(file)});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_CatAssignDesc WHERE C_CatAssignDescID=" + U(desc)), "0");

    // A linked entry takes the source of a base that passes it on.
    const int base = NewFile(db, dir, u"base.iso", 0x100000 | 0x10000);
    const int linked = NewFile(db, DirId(db, u"/related/base.iso/"), u"inner.mp3");
    Sql(db, {u"EXECUTE PROCEDURE SP_LINK_HARD('/related/', 'base.iso', " + Num(linked) + u")"});
    const std::u16string source = u"SELECT C_RefSourceID FROM T_Files WHERE C_FileID=";
    EXPECT_EQ(One(db, source + Num(linked)), One(db, source + Num(base)));
    const std::string other = One(db, u"SELECT result FROM SP_GET_SOURCEID(300, 'other')");
    Sql(db, {u"UPDATE T_Files SET C_RefSourceID=" + U(other) + u" WHERE C_FileID=" + Num(base)});
    EXPECT_EQ(One(db, source + Num(linked)), other);

    // A user set on a folder reaches every file below it, not the folder.
    const int top = DirId(db, u"/related/tree/");
    const int sub = DirId(db, u"/related/tree/sub/", 1, 1, Num(top));
    const int subsub = DirId(db, u"/related/tree/sub/sub/", 1, 1, Num(sub));
    const int a = NewFile(db, top, u"a.mp3");
    const int b = NewFile(db, subsub, u"b.mp3");
    const std::string user = One(db, u"SELECT result FROM SP_GET_USERID('tree user')");
    Sql(db, {u"EXECUTE PROCEDURE SP_RECURSIVE_ASSIGN_TO_USER(" + Num(top) + u", " + U(user) + u")"});
    EXPECT_EQ(Sql(db, {u"SELECT C_RefUserID FROM T_Files WHERE C_FileID IN (" + Num(a) + u", " + Num(b) + u")"}),
              (std::vector<std::string>{user, user}));
    EXPECT_EQ(Sql(db, {u"SELECT COALESCE(C_RefDirUserID, 0) FROM T_Directory WHERE C_DirectoryID IN (" + Num(top) +
                       u", " + Num(sub) + u", " + Num(subsub) + u") ORDER BY C_DirectoryID"}),
              (std::vector<std::string>{"0", user, user}));
    // A new folder below takes its parent's user.
    const int later = DirId(db, u"/related/tree/sub/later/", 1, 1, Num(sub));
    EXPECT_EQ(One(db, u"SELECT C_RefDirUserID FROM T_Directory WHERE C_DirectoryID=" + Num(later)), user);
}

TEST_F(DBDesignTriggers, CategoryIdsSkipZeroAndUsersGetIds)
{
    VerifiedDatabase fresh("category_ids");
    FBL::IDatabase* db = fresh.db();
    Sql(db, {u"SET GENERATOR G_CategoryID TO -1", u"INSERT INTO T_Category (C_Category) VALUES ('first')",
             u"INSERT INTO T_Category (C_Category) VALUES ('second')"});
    EXPECT_EQ(Sql(db, {u"SELECT C_CategoryID, C_Category FROM T_Category ORDER BY 1"}),
              (std::vector<std::string>{"1|first", "2|second"}));
    Sql(db, {u"INSERT INTO T_User (C_User) VALUES ('no id given')"});
    EXPECT_EQ(One(db, u"SELECT IIF(C_UserID = GEN_ID(G_UserID, 0), 1, 0) FROM T_User WHERE C_User='no id given'"), "1");
}

TEST_F(DBDesignTriggers, VerificationSwitchesTriggersOnAgainAndUpgradesOldOnes)
{
    VerifiedDatabase fresh("trigger_upgrade");
    FBL::IDatabase* db = fresh.db();
    Sql(db, {u"ALTER TRIGGER TR_ON_INSERT_USER INACTIVE",
             // An older version, and a body from before: it must be replaced.
             u"ALTER TRIGGER TR_ON_INSERT_CATEGORY ACTIVE BEFORE INSERT POSITION 1 AS BEGIN NEW.C_CategoryID = -7; END",
             u"COMMENT ON TRIGGER TR_ON_INSERT_CATEGORY IS 'VERSION(1)'"});
    qzdba::CDBDesign design;
    ConnectionHolder connection(&design, fresh.path);
    // One ALTER ... ACTIVE, one ALTER with the body and its version.
    EXPECT_EQ(DesignStatementsOf([&] { design.VerifyDBObjects(connection.get()); }), 3u);
    EXPECT_EQ(One(db, u"SELECT RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME='TR_ON_INSERT_USER'"), "0");
    EXPECT_EQ(One(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$TRIGGERS WHERE "
                      u"RDB$TRIGGER_NAME='TR_ON_INSERT_CATEGORY'"),
              "VERSION(2)");
    Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('after upgrade')"});
    EXPECT_NE(One(db, u"SELECT C_CategoryID FROM T_Category"), "-7");
    // Nothing more to do the next time.
    EXPECT_EQ(DesignStatementsOf([&] { design.VerifyDBObjects(connection.get()); }), 0u);
}

TEST_F(DBDesignTriggers, ChangesAroundAFileRenewItsWriteTime)
{
    VerifiedDatabase fresh("write_times");
    FBL::IDatabase* db = fresh.db();
    const int dir = DirId(db, u"/write-times/");
    const std::string album = One(db, u"SELECT result FROM SP_GET_ALBUMID('Timed')");
    const std::string otherAlbum = One(db, u"SELECT result FROM SP_GET_ALBUMID('Untimed')");
    const int file = NewFile(db, dir, u"timed.mp3", 0, u", C_RefAlbumID", u", " + U(album));
    const std::u16string id = Num(file);
    Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('timed parent')"});
    const std::string parent = One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='timed parent'");
    Sql(db, {u"INSERT INTO T_Category (C_Category, C_ParentID) VALUES ('timed child', " + U(parent) + u")",
             u"INSERT INTO T_StreamInfo (C_RefFileID) VALUES (" + id + u")",
             u"INSERT INTO T_VisualInfo (C_RefFileID) VALUES (" + id + u")",
             u"INSERT INTO T_PelkoOSLogin (C_LoginID, C_UserName, C_UserID) VALUES (3, 'timer', 3)"});
    const std::u16string child = u"(SELECT C_CategoryID FROM T_Category WHERE C_Category='timed child')";
    const struct
    {
        std::u16string sql;
        bool touches;
    } cases[] = {
        {u"UPDATE T_Album SET C_CoverArtID=NULL WHERE C_AlbumID=" + U(otherAlbum), false},
        {u"UPDATE T_Album SET C_CoverArtID=NULL WHERE C_AlbumID=" + U(album), true},
        {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + child + u", " + id + u")", true},
        // A change of the parent reaches the members of its child.
        {u"UPDATE T_Category SET C_CategoryFlags=2 WHERE C_CategoryID=" + U(parent), true},
        {u"UPDATE T_CatAssign SET C_RefCatAssignDescID=NULL WHERE C_RefFileID=" + id, true},
        {u"DELETE FROM T_CatAssign WHERE C_RefFileID=" + id, true},
        {u"INSERT INTO T_FavouriteSongs (C_FavouriteID, C_FaveRefFileID, C_FaveFlags, C_FaveSetTime) VALUES (1, " + id +
             u", 0, CURRENT_TIMESTAMP)",
         true},
        {u"UPDATE T_FavouriteSongs SET C_FaveFlags=1 WHERE C_FavouriteID=1", true},
        {u"DELETE FROM T_FavouriteSongs WHERE C_FavouriteID=1", true},
        {u"INSERT INTO T_PelkoOS (C_RefLoginID, C_RefPelkoOSFileID) VALUES (3, " + id + u")", true},
        {u"UPDATE T_PelkoOS SET C_UploadBegin=1 WHERE C_RefPelkoOSFileID=" + id, true},
        {u"UPDATE T_StreamInfo SET C_Tempo=120 WHERE C_RefFileID=" + id, true},
        {u"UPDATE T_VisualInfo SET C_HRes=10 WHERE C_RefFileID=" + id, true},
        {u"UPDATE T_Directory SET C_DirectoryType=2 WHERE C_DirectoryID=" + Num(dir), true},
        {u"UPDATE T_Directory SET C_DirectoryType=2 WHERE C_DirectoryID=" + Num(DirId(db, u"/write-times/other/")),
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(CWideString(c.sql).ToUtf8());
        // An old write time, set past the update trigger that would renew it.
        Sql(db, {u"ALTER TRIGGER TR_ON_UPDATE_FILE INACTIVE"});
        Sql(db, {u"UPDATE T_Files SET C_LastDBWriteTime=TIMESTAMP '2000-01-01 00:00:00' WHERE C_FileID=" + id});
        Sql(db, {u"ALTER TRIGGER TR_ON_UPDATE_FILE ACTIVE"});
        ASSERT_EQ(RunFailure(db, {c.sql}), "");
        EXPECT_EQ(One(db, u"SELECT IIF(C_LastDBWriteTime > TIMESTAMP '2000-01-02 00:00:00', 1, 0) FROM T_Files WHERE "
                          u"C_FileID=" + id),
                  c.touches ? "1" : "0");
    }
}

TEST_F(DBDesignTriggers, RunTimeTriggersAreCreatedWithTheirVersionAndDropped)
{
    // Triggers made at run time use the same class as the catalogue's.
    VerifiedDatabase& schema = Triggers();
    FBL::IDatabase* db = schema.db();
    qzdba::CTrigger dynamic(3, u"DYN_TEST_TRIGGER", u"T_Files", u"AFTER INSERT POSITION 10 AS BEGIN END");
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
    dynamic.ResetFound();
    ASSERT_EQ(FailureOf([&] { dynamic.Create(st.intf(), schema.connection.get()); }), "");
    tx->Commit();
    EXPECT_EQ(One(db, u"SELECT TRIM(RDB$RELATION_NAME), TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))), "
                      u"RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME='DYN_TEST_TRIGGER'"),
              "T_FILES|VERSION(3)|0");
    tx->Start();
    ASSERT_EQ(FailureOf([&] { dynamic.Drop(st.intf()); }), "");
    tx->Commit();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME='DYN_TEST_TRIGGER'"), "0");
}
