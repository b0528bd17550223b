// Copying, moving, backing up and linking entries through the procedures,
// with the rows the file triggers change on the way.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;

namespace {

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "copies";
class DBDesignCopyProcedures : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Copies() { return DBDesignCopyProcedures::Shared(); }

FBL::IDatabase* Db() { return Copies().db(); }

std::u16string U(const std::string& text) { return CWideString::FromUtf8(text).ToU16String(); }

std::u16string CopyEntry(int source, int dir, int name)
{
    return u"EXECUTE PROCEDURE SP_COPY_ENTRY(" + Num(source) + u", " + Num(dir) + u", " + Num(name) + u")";
}

std::u16string LinkHard(const std::u16string& baseDir, const std::u16string& baseName, int linked)
{
    return u"EXECUTE PROCEDURE SP_LINK_HARD(" + Lit(baseDir) + u", " + Lit(baseName) + u", " + Num(linked) + u")";
}

}  // namespace

TEST_F(DBDesignCopyProcedures, CopyOntoAnEntryKeepsItsIdAndTakesTheSourcesData)
{
    FBL::IDatabase* db = Db();
    const int srcDir = DirId(db, u"/copy/src/");
    const int dstDir = DirId(db, u"/copy/dst/");
    // A comment of 1000 characters: as wide as the column allows and more
    // than twice what a narrow variable would hold.
    std::u16string comment;
    for (int i = 0; comment.size() < 1000; ++i)
        comment += static_cast<char16_t>(u'a' + i % 26);
    const int source = NewFile(db, srcDir, u"song.mp3", 0x1 | 0x4,
                               u", C_FACFlags, C_Title, C_Comment, C_TrackNr, C_UserRating, C_Filesize, C_RefArtistID",
                               u", 50331653, 'Title', " + Lit(comment) +
                                   u", 7, 5, 1234, (SELECT result FROM SP_GET_ARTISTID('Artist'))");
    const int existing = NewFile(db, dstDir, u"song.mp3", 0x4, u", C_Title", u", 'Old'");
    Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('copy one')",
             u"INSERT INTO T_Category (C_Category) VALUES ('copy two')",
             u"INSERT INTO T_Category (C_Category) VALUES ('copy old')"});
    const std::string one = One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='copy one'");
    const std::string two = One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='copy two'");
    const std::string old = One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='copy old'");
    const std::string desc = One(db, u"SELECT result FROM SP_INS_FACE_DESC2(0.1, 0.2, 0.3, 0.4, 0, 3)");
    Sql(db, {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + U(one) + u", " + Num(source) + u")",
             u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID, C_RefCatAssignDescID) VALUES (" + U(two) + u", " +
                 Num(source) + u", " + U(desc) + u")",
             u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + U(old) + u", " + Num(existing) + u")",
             u"INSERT INTO T_VisualInfo (C_RefFileID, C_HRes, C_VRes, C_AspectRatio, C_JpxLastWrite) VALUES (" +
                 Num(source) + u", 640, 480, 1.5, 99)",
             u"INSERT INTO T_VisualInfo (C_RefFileID, C_HRes, C_VRes) VALUES (" + Num(existing) + u", 1, 1)",
             u"INSERT INTO T_StreamInfo (C_RefFileID, C_Streamlen, C_StreamStart, C_InMarker, C_OutMarker, C_StreamEnd, "
             u"C_LocAudioID2, C_StreamFlags, C_GlobalAudioID) VALUES (" +
                 Num(source) + u", 100, 1, 2, 3, 4, 77, 5, 88)"});

    const std::string copy = One(db, CopyEntry(source, dstDir, NameId(db, u"song.mp3")));
    EXPECT_EQ(copy, std::to_string(existing)) << "the copy keeps the id of the entry it replaces";
    EXPECT_EQ(One(db, u"SELECT C_RefDirectoryID, C_Title, CHAR_LENGTH(C_Comment), C_FACFlags, C_FileFlags, C_TrackNr, "
                      u"C_UserRating, C_Filesize, (SELECT C_Artist FROM T_Artist WHERE C_ArtistID=C_RefArtistID) FROM "
                      u"T_Files WHERE C_FileID=" + U(copy)),
              std::to_string(dstDir) + "|Title|1000|5|4|7|5|1234|Artist");
    EXPECT_EQ(One(db, u"SELECT C_Comment FROM T_Files WHERE C_FileID=" + U(copy)), CWideString(comment).ToUtf8());
    EXPECT_EQ(Sql(db, {u"SELECT C_RefCategoryID, C_RefCatAssignDescID FROM T_CatAssign WHERE C_RefFileID=" + U(copy) +
                       u" ORDER BY 1"}),
              (std::vector<std::string>{one + "|<null>", two + "|" + desc}));
    EXPECT_EQ(Sql(db, {u"SELECT C_HRes, C_VRes, C_AspectRatio, C_JpxLastWrite FROM T_VisualInfo WHERE C_RefFileID=" +
                       U(copy)}),
              (std::vector<std::string>{"640|480|1.5|<null>"}));
    EXPECT_EQ(Sql(db, {u"SELECT C_Streamlen, C_StreamStart, C_InMarker, C_OutMarker, C_StreamEnd, C_LocAudioID2, "
                       u"C_StreamFlags, C_GlobalAudioID FROM T_StreamInfo WHERE C_RefFileID=" + U(copy)}),
              (std::vector<std::string>{"100|1|2|3|4|<null>|0|88"}));
    // The replaced entry went through the delete trigger.
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles WHERE C_RefFileID=" + U(copy)), "1");
    // The source is untouched.
    EXPECT_EQ(One(db, u"SELECT C_FACFlags, C_FileFlags FROM T_Files WHERE C_FileID=" + Num(source)), "50331653|5");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_CatAssign WHERE C_RefFileID=" + Num(source)), "2");
}

TEST_F(DBDesignCopyProcedures, CopyToANewPlaceOntoItselfOrFromNothing)
{
    FBL::IDatabase* db = Db();
    const int srcDir = DirId(db, u"/copy/plain/");
    const int dstDir = DirId(db, u"/copy/plain-target/");
    const int source = NewFile(db, srcDir, u"track.flac", 0x2, u", C_Title", u", 'Kept'");
    Sql(db, {u"INSERT INTO T_VisualInfo (C_RefFileID, C_HRes) VALUES (" + Num(source) + u", 3)"});
    // The next entry id is taken by a row stored with its own key.
    const std::string taken = One(db, u"SELECT GEN_ID(G_PrimFileID, 0) + 1 FROM RDB$DATABASE");
    Sql(db, {u"INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_FileFlags) VALUES "
             u"(" + U(taken) + u", " + Num(NameId(db, u"taken.flac")) + u", " + Num(dstDir) + u", 0, 2)"});

    const std::string copy = One(db, CopyEntry(source, dstDir, NameId(db, u"renamed.flac")));
    EXPECT_NE(copy, taken);
    EXPECT_EQ(One(db, u"SELECT C_Title, (SELECT C_Extension FROM T_Extension WHERE C_ExtensionID=C_RefExtensionID), "
                      u"(SELECT C_Filename FROM T_Filename WHERE C_FilenameID=C_RefFilenameID) FROM T_Files WHERE "
                      u"C_FileID=" + U(copy)),
              "Kept|flac|renamed.flac");

    // Onto itself: nothing is lost.
    EXPECT_EQ(One(db, CopyEntry(source, srcDir, NameId(db, u"track.flac"))), std::to_string(source));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_VisualInfo WHERE C_RefFileID=" + Num(source)), "1");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_DeletedFiles WHERE C_RefFileID=" + Num(source)), "0");

    // No source: no copy.
    const std::string files = One(db, u"SELECT COUNT(*) FROM T_Files");
    EXPECT_EQ(One(db, CopyEntry(999999, dstDir, NameId(db, u"ghost.flac"))), "<null>");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files"), files);
}

TEST_F(DBDesignCopyProcedures, DirectoriesCopyEveryEntry)
{
    FBL::IDatabase* db = Db();
    const int srcDir = DirId(db, u"/copy/whole/", 1, 601);
    const int byPath = DirId(db, u"/copy/whole-by-path/");
    const int byId = DirId(db, u"/copy/whole-by-id/");
    for (const char16_t* name : {u"1.mp3", u"2.mp3", u"3.mp3"})
        NewFile(db, srcDir, name);
    Sql(db, {u"EXECUTE PROCEDURE SP_COPY_DIRECTORY('/copy/whole/', 601, 1, " + Num(byPath) + u")",
             u"EXECUTE PROCEDURE SP_COPY_DIRECTORY2(" + Num(srcDir) + u", " + Num(byId) + u")"});
    const std::vector<std::string> names = {"1.mp3", "2.mp3", "3.mp3"};
    for (int dir : {byPath, byId})
        EXPECT_EQ(Sql(db, {u"SELECT N.C_Filename FROM T_Files F JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
                           u"WHERE F.C_RefDirectoryID=" + Num(dir) + u" ORDER BY 1"}),
                  names);
}

TEST_F(DBDesignCopyProcedures, HardLinksAreStoredOnceAndNeedTheirBase)
{
    FBL::IDatabase* db = Db();
    const int baseDir = DirId(db, u"/links/");
    const int base = NewFile(db, baseDir, u"set.zip");
    const int linkedDir = DirId(db, u"/links/set.zip/");
    const int linked = NewFile(db, linkedDir, u"inner.mp3");
    Sql(db, {LinkHard(u"/links/", u"set.zip", linked), LinkHard(u"/links/", u"set.zip", linked)});
    EXPECT_EQ(Sql(db, {u"SELECT C_RefFileID, C_RefedFileID FROM T_HardReference WHERE C_RefedFileID=" + Num(base)}),
              (std::vector<std::string>{std::to_string(linked) + "|" + std::to_string(base)}));

    EXPECT_EQ(StatusOf(Copies().design, db, LinkHard(u"/links/", u"missing.zip", linked)), qzdba::QZDB_E_NO_HARD_LINK_BASE);
    EXPECT_EQ(StatusOf(Copies().design, db, LinkHard(u"/nowhere/", u"set.zip", linked)), qzdba::QZDB_E_NO_HARD_LINK_BASE);
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_HardReference WHERE C_RefFileID=" + Num(linked)), "1");

    // Deleting the link deletes the linked entry with it.
    Sql(db, {u"DELETE FROM T_HardReference WHERE C_RefFileID=" + Num(linked)});
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files WHERE C_FileID=" + Num(linked)), "0");
}

TEST_F(DBDesignCopyProcedures, CopyAndRenameOfABaseEntryCarryItsLinkedEntries)
{
    FBL::IDatabase* db = Db();
    const int baseDir = DirId(db, u"/base/");
    const int otherDir = DirId(db, u"/other/");
    const int base = NewFile(db, baseDir, u"album.zip");
    const int linkedDir = DirId(db, u"/base/album.zip/sub/");
    const int a = NewFile(db, linkedDir, u"a.mp3");
    const int b = NewFile(db, linkedDir, u"b.mp3");
    Sql(db, {LinkHard(u"/base/", u"album.zip", a), LinkHard(u"/base/", u"album.zip", b)});

    const std::string copy = One(db, CopyEntry(base, otherDir, NameId(db, u"album.zip")));
    const std::string copiedDir = One(db, u"SELECT C_DirectoryID FROM T_Directory WHERE C_Directory='/other/album.zip/sub/'");
    ASSERT_NE(copiedDir, "<none>");
    EXPECT_EQ(Sql(db, {u"SELECT N.C_Filename FROM T_HardReference H JOIN T_Files F ON F.C_FileID=H.C_RefFileID JOIN "
                       u"T_Filename N ON N.C_FilenameID=F.C_RefFilenameID WHERE H.C_RefedFileID=" + U(copy) +
                       u" AND F.C_RefDirectoryID=" + U(copiedDir) + u" ORDER BY 1"}),
              (std::vector<std::string>{"a.mp3", "b.mp3"}));
    // The linked directory of the copy is there already: found, not made again.
    const std::string dirs = One(db, u"SELECT COUNT(*) FROM T_Directory");
    EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_COPY_SUBDIR(" + Num(linkedDir) + u", '/base/', 'album.zip', " +
                          Num(otherDir) + u", " + Num(NameId(db, u"album.zip")) + u")"),
              copiedDir);
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory"), dirs);

    // Renaming the base moves its linked directory along; a directory that
    // stood at the new path gives way.
    const int stale = DirId(db, u"/base/renamed.zip/sub/");
    NewFile(db, stale, u"stale.mp3");
    Sql(db, {u"UPDATE T_Files SET C_RefFilenameID=" + Num(NameId(db, u"renamed.zip")) + u" WHERE C_FileID=" + Num(base)});
    EXPECT_EQ(One(db, u"SELECT C_Directory FROM T_Directory WHERE C_DirectoryID=" + Num(linkedDir)),
              "/base/renamed.zip/sub/");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory WHERE C_DirectoryID=" + Num(stale)), "0");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files F JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID WHERE "
                      u"N.C_Filename='stale.mp3'"),
              "0");
    EXPECT_EQ(SortedIds(db, u"SELECT C_FileID FROM T_Files WHERE C_RefDirectoryID=" + Num(linkedDir)),
              (std::vector<long long>{a, b}));
}

TEST_F(DBDesignCopyProcedures, SetBackupOfRecordsTheBackupWithOrWithoutAnOriginal)
{
    FBL::IDatabase* db = Db();
    const int origDir = DirId(db, u"/backup/orig/");
    const int storeDir = DirId(db, u"/backup/store/");
    const int original = NewFile(db, origDir, u"doc.txt", 0, u", C_Title", u", 'Original'");
    const int first = NewFile(db, storeDir, u"doc.1.bak");
    const int second = NewFile(db, storeDir, u"doc.2.bak");
    const std::u16string info =
        u"SELECT C_RefFileID, C_BackupFile, C_BackupTime, C_DirectoryID, (SELECT C_Filename FROM T_Filename WHERE "
        u"C_FilenameID=T_BackupInfo.C_FilenameID) FROM T_BackupInfo WHERE C_DirectoryID=";
    auto setBackup = [&](int backup, const std::u16string& name, int dir, const std::u16string& writeTime, int when) {
        return One(db, u"EXECUTE PROCEDURE SP_SET_BACKUP_OF(" + Num(backup) + u", " + Lit(name) + u", " + Num(dir) +
                           u", " + writeTime + u", " + Num(when) + u")");
    };

    // With the original: the backup entry takes its data and keeps its id.
    EXPECT_EQ(setBackup(first, u"doc.txt", origDir, u"123", 1000), std::to_string(original));
    EXPECT_EQ(One(db, u"SELECT C_Title, C_RefDirectoryID FROM T_Files WHERE C_FileID=" + Num(first)),
              "Original|" + std::to_string(storeDir));
    EXPECT_EQ(Sql(db, {info + Num(origDir) + u" ORDER BY C_BackupTime"}),
              (std::vector<std::string>{std::to_string(original) + "|" + std::to_string(first) + "|1000|" +
                                        std::to_string(origDir) + "|doc.txt"}));
    // A second backup: the earlier row now refers to the newer backup file.
    EXPECT_EQ(setBackup(second, u"doc.txt", origDir, u"123", 2000), std::to_string(original));
    EXPECT_EQ(Sql(db, {info + Num(origDir) + u" ORDER BY C_BackupTime"}),
              (std::vector<std::string>{
                  std::to_string(second) + "|" + std::to_string(first) + "|1000|" + std::to_string(origDir) + "|doc.txt",
                  std::to_string(original) + "|" + std::to_string(second) + "|2000|" + std::to_string(origDir) +
                      "|doc.txt"}));

    // Without an original and without a write time: nothing at all.
    const int goneDir = DirId(db, u"/backup/gone/");
    const int third = NewFile(db, storeDir, u"gone.bak");
    const std::string files = One(db, u"SELECT COUNT(*) FROM T_Files");
    EXPECT_EQ(setBackup(third, u"gone.txt", goneDir, u"NULL", 3000), "<null>");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Files"), files);
    EXPECT_TRUE(Sql(db, {info + Num(goneDir)}).empty());

    // Without an original but with a write time: the original is recorded
    // as a new entry, and the backup row refers to it.
    Sql(db, {u"UPDATE T_Directory SET C_DirectoryFlags=18 WHERE C_DirectoryID=" + Num(goneDir)});
    EXPECT_EQ(setBackup(third, u"gone.txt", goneDir, u"555", 3000), "<null>");
    const std::string made = One(db, u"SELECT C_FileID FROM T_Files WHERE C_RefDirectoryID=" + Num(goneDir));
    ASSERT_NE(made, "<none>");
    EXPECT_EQ(One(db, u"SELECT C_LastWriteTime, C_FACFlags, C_FileFlags FROM T_Files WHERE C_FileID=" + U(made)),
              "555|0|2");
    EXPECT_EQ(Sql(db, {info + Num(goneDir)}),
              (std::vector<std::string>{made + "|" + std::to_string(third) + "|3000|" + std::to_string(goneDir) +
                                        "|gone.txt"}));
}

TEST_F(DBDesignCopyProcedures, LongPathsAndNamesCopyLinkAndMove)
{
    // Paths and names far beyond 252 characters, as wide as the columns.
    FBL::IDatabase* db = Db();
    const std::u16string baseDirPath = u"/long/" + std::u16string(293, u'd') + u"/";
    const std::u16string name(200, u'n');
    const std::u16string otherDirPath = u"/long-other/" + std::u16string(287, u'o') + u"/";
    const int baseDir = DirId(db, baseDirPath);
    const int otherDir = DirId(db, otherDirPath);
    const int base = NewFile(db, baseDir, name);
    const int linkedDir = DirId(db, baseDirPath + name + u"/");
    const int linked = NewFile(db, linkedDir, u"inner.mp3");
    ASSERT_EQ(RunFailure(db, {LinkHard(baseDirPath, name, linked)}), "");

    const std::string copy = One(db, CopyEntry(base, otherDir, NameId(db, name)));
    ASSERT_EQ(copy.find("<failed"), std::string::npos) << copy;
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory WHERE C_Directory=" + Lit(otherDirPath + name + u"/")), "1");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_HardReference WHERE C_RefedFileID=" + U(copy)), "1");

    // Moving the base to the other folder under a new name moves its link.
    const std::u16string renamed(180, u'r');
    ASSERT_EQ(RunFailure(db, {u"UPDATE T_Files SET C_RefDirectoryID=" + Num(otherDir) + u", C_RefFilenameID=" +
                              Num(NameId(db, renamed)) + u" WHERE C_FileID=" + Num(base)}),
              "");
    EXPECT_EQ(One(db, u"SELECT C_Directory FROM T_Directory WHERE C_DirectoryID=" + Num(linkedDir)),
              CWideString(otherDirPath + renamed + u"/").ToUtf8());
}

namespace {

// A base entry with one linked entry inside its own folder of linked
// entries and one elsewhere (a hard link in another folder, or an earlier
// backup that was linked to the file it backs up).
struct BaseWithLinks
{
    BaseWithLinks(FBL::IDatabase* db, const std::u16string& root)
    {
        baseDir = DirId(db, root + u"music/");
        base = NewFile(db, baseDir, u"tape.zip", 0, u", C_Title", u", 'Tape'");
        innerDir = DirId(db, root + u"music/tape.zip/side/");
        inner = NewFile(db, innerDir, u"a.mp3");
        outsideDir = DirId(db, root + u"m/");
        outside = NewFile(db, outsideDir, u"tape.lnk");
        Sql(db, {LinkHard(root + u"music/", u"tape.zip", inner), LinkHard(root + u"music/", u"tape.zip", outside)});
    }
    int baseDir, base, innerDir, inner, outsideDir, outside;
};

std::vector<std::string> LinkedPaths(FBL::IDatabase* db, const std::string& baseId)
{
    return Sql(db, {u"SELECT D.C_Directory || N.C_Filename FROM T_HardReference H JOIN T_Files F ON "
                    u"F.C_FileID=H.C_RefFileID JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Filename "
                    u"N ON N.C_FilenameID=F.C_RefFilenameID WHERE H.C_RefedFileID=" + U(baseId) + u" ORDER BY 1"});
}

}  // namespace

TEST_F(DBDesignCopyProcedures, ABaseWithALinkOutsideItsFolderIsBackedUpCopiedAndRenamed)
{
    FBL::IDatabase* db = Db();
    const BaseWithLinks set(db, u"/outside/");
    const int storeDir = DirId(db, u"/outside/store/");
    const int backup = NewFile(db, storeDir, u"tape.zip.1");
    const std::string dirs = One(db, u"SELECT COUNT(*) FROM T_Directory");

    // The backup takes the base's data and the linked entry of its folder;
    // the link elsewhere stays the base's alone.
    const std::string backedUp = One(db, u"EXECUTE PROCEDURE SP_SET_BACKUP_OF(" + Num(backup) +
                                             u", 'tape.zip', " + Num(set.baseDir) + u", 1, 1000)");
    ASSERT_EQ(backedUp, std::to_string(set.base));
    EXPECT_EQ(One(db, u"SELECT C_Title FROM T_Files WHERE C_FileID=" + Num(backup)), "Tape");
    EXPECT_EQ(One(db, u"SELECT C_BackupFile FROM T_BackupInfo WHERE C_RefFileID=" + Num(set.base)),
              std::to_string(backup));
    EXPECT_EQ(LinkedPaths(db, std::to_string(backup)),
              (std::vector<std::string>{"/outside/store/tape.zip.1/side/a.mp3"}));
    EXPECT_EQ(LinkedPaths(db, std::to_string(set.base)),
              (std::vector<std::string>{"/outside/m/tape.lnk", "/outside/music/tape.zip/side/a.mp3"}));
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory"), std::to_string(std::stoi(dirs) + 1));

    // A second backup now finds the first one among the base's links too.
    Sql(db, {LinkHard(u"/outside/music/", u"tape.zip", backup)});
    const int second = NewFile(db, storeDir, u"tape.zip.2");
    EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_SET_BACKUP_OF(" + Num(second) + u", 'tape.zip', " + Num(set.baseDir) +
                          u", 1, 2000)"),
              std::to_string(set.base));
    EXPECT_EQ(LinkedPaths(db, std::to_string(second)),
              (std::vector<std::string>{"/outside/store/tape.zip.2/side/a.mp3"}));

    // A folder outside the source's, shorter or longer than the source's
    // path, has no place below the destination.
    const int longOutside = DirId(db, u"/outside/a-folder-longer-than-the-base-path/");
    const int copyDir = DirId(db, u"/outside/copies/");
    const std::string before = One(db, u"SELECT COUNT(*) FROM T_Directory");
    for (int dir : {set.outsideDir, longOutside, DirId(db, u"/outside/music/tape.zip2/")})
        EXPECT_EQ(One(db, u"EXECUTE PROCEDURE SP_COPY_SUBDIR(" + Num(dir) + u", '/outside/music/', 'tape.zip', " +
                              Num(copyDir) + u", " + Num(NameId(db, u"tape.zip")) + u")"),
                  "<null>")
            << dir;
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory"), std::to_string(std::stoi(before) + 1));
    // The folder of linked entries is matched as paths are, without case.
    EXPECT_NE(One(db, u"EXECUTE PROCEDURE SP_COPY_SUBDIR(" + Num(set.innerDir) + u", '/Outside/Music/', 'TAPE.zip', " +
                          Num(copyDir) + u", " + Num(NameId(db, u"tape.zip")) + u")"),
              "<null>");

    // Renaming the base moves the folder of its linked entries, and no other.
    Sql(db, {u"UPDATE T_Files SET C_RefFilenameID=" + Num(NameId(db, u"reel.zip")) + u" WHERE C_FileID=" +
             Num(set.base)});
    EXPECT_EQ(One(db, u"SELECT C_Directory FROM T_Directory WHERE C_DirectoryID=" + Num(set.innerDir)),
              "/outside/music/reel.zip/side/");
    EXPECT_EQ(One(db, u"SELECT C_Directory FROM T_Directory WHERE C_DirectoryID=" + Num(set.outsideDir)), "/outside/m/");
    EXPECT_EQ(One(db, u"SELECT C_Directory FROM T_Directory WHERE C_DirectoryID=" + Num(storeDir)), "/outside/store/");
}

TEST_F(DBDesignCopyProcedures, ADatabaseWithTheEarlierCopyProceduresIsUpgradedByTheNextVerification)
{
    VerifiedDatabase earlier("earlier_copy_procedures");
    FBL::IDatabase* db = earlier.db();
    // The versions before links outside a base's folder were told apart,
    // with the length arithmetic that failed on them.
    const std::u16string subpath =
        u"DECLARE VARIABLE SUBPATH VARCHAR(815); BEGIN SELECT C_Directory FROM T_Directory WHERE C_DirectoryID = "
        u":InSubDirID INTO :SUBPATH; SUBPATH = RIGHT(SUBPATH, CHAR_LENGTH(SUBPATH) - CHAR_LENGTH(";
    const struct
    {
        const char16_t* name;
        const char16_t* version;
        std::u16string body;
    } older[] = {
        {u"SP_COPY_SUBDIR", u"4",
         u"(InSubDirID INT, InSrcDir VARCHAR(815), InSrcFName VARCHAR(256), InDstDirID INT, InDstFNameID INT) RETURNS "
         u"(OutDstDirID INTEGER) AS " + subpath + u"InSrcDir || InSrcFName)); OutDstDirID = NULL; END"},
        {u"SP_MOVE_SUBDIR", u"2",
         u"(InSubDirID INT, InSrcDirID INT, InSrcFNameID INT, InDstDirID INT, InDstFNameID INT) AS " + subpath +
             u"'/outside/music/tape.zip')); END"},
    };
    for (const auto& o : older)
        ASSERT_EQ(RunFailure(db, {u"ALTER PROCEDURE " + std::u16string(o.name) + o.body,
                                  u"COMMENT ON PROCEDURE " + std::u16string(o.name) + u" IS 'VERSION(" + o.version +
                                      u")'"}),
                  "")
            << CWideString(o.name).ToUtf8();
    // The copy of an entry at its earlier version, by text alone.
    ASSERT_EQ(RunFailure(db, {u"COMMENT ON PROCEDURE SP_COPY_ENTRY IS 'VERSION(13)'"}), "");
    const BaseWithLinks set(db, u"/outside/");
    ASSERT_NE(RunFailure(db, {CopyEntry(set.base, DirId(db, u"/outside/store/"), NameId(db, u"tape.zip"))}), "");

    ASSERT_EQ(FailureOf([&] { earlier.Verify(); }), "");
    const std::pair<const char16_t*, const char*> upgraded[] = {
        {u"SP_COPY_SUBDIR", "5"}, {u"SP_COPY_ENTRY", "14"}, {u"SP_MOVE_SUBDIR", "3"}};
    for (const auto& [name, version] : upgraded)
        EXPECT_EQ(One(db, u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$PROCEDURES WHERE "
                          u"RDB$PROCEDURE_NAME=" + Lit(name)),
                  "VERSION(" + std::string(version) + ")")
            << CWideString(name).ToUtf8();
    const std::string copy = One(db, CopyEntry(set.base, DirId(db, u"/outside/store/"), NameId(db, u"tape.zip")));
    ASSERT_EQ(copy.find("<failed"), std::string::npos) << copy;
    EXPECT_EQ(LinkedPaths(db, copy), (std::vector<std::string>{"/outside/store/tape.zip/side/a.mp3"}));
    EXPECT_EQ(RunFailure(db, {u"UPDATE T_Files SET C_RefFilenameID=" + Num(NameId(db, u"reel.zip")) +
                              u" WHERE C_FileID=" + Num(set.base)}),
              "");
}
