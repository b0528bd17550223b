// The writer against the real server: rows it creates and finds, what it
// refuses, and that a failed execute leaves nothing half-written.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/qzdba/DesignFixture.h"

namespace {

using qzdba::CWrite;

// A column as text ("<null>" for NULL); numbers of any type in decimal,
// floats in their shortest round-trip form.
std::string AnyCell(FBL::IStatement* st, int c)
{
    if (st->IsNull(c))
        return "<null>";
    try
    {
        return qzdbatest::TextCell(st, c);
    }
    catch (const FBL::Exception&)
    {
    }
    try
    {
        int64_t number = 0;
        st->Get(c, number);
        return std::to_string(number);
    }
    catch (const FBL::Exception&)
    {
    }
    char buffer[64];
    try
    {
        float single = 0;
        st->Get(c, single);
        return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), single).ptr);
    }
    catch (const FBL::Exception&)
    {
    }
    double real = 0;
    st->Get(c, real);
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), real).ptr);
}

std::vector<std::string> Rows(FBL::IDatabase* db, const std::u16string& sql)
{
    return qzdbatest::Rows(db, sql, AnyCell);
}

std::string Single(FBL::IDatabase* db, const std::u16string& sql) { return qzdbatest::Single(db, sql, AnyCell); }

class WriteExecute : public ::testing::Test
{
protected:
    // Each suite of this fixture's family gets a database of its own.
    static void SetUpTestSuite()
    {
        static int suites = 0;
        s_database = new qzdbatest::VerifiedDatabase("write_execute_" + std::to_string(++suites));
    }
    static void TearDownTestSuite()
    {
        delete s_database;
        s_database = nullptr;
    }

    void SetUp() override
    {
        m_folder = telu::test::MakeTempFolder("write");
        m_writer = new CWrite(s_database->connection.get());
        m_writer->AddRef();
    }
    void TearDown() override
    {
        if (m_writer != nullptr)
            m_writer->Release();
    }

    FBL::IDatabase* db() const { return s_database->db(); }

    // A file on disk under the test's folder; answers its Windows path.
    std::u16string MakeFile(const std::string& name)
    {
        std::ofstream(m_folder + "/" + name) << "data";
        return WindowsPath(name);
    }
    std::u16string WindowsPath(const std::string& name) const
    {
        std::string path = "C:" + m_folder + "/" + name;
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return CWideString::FromUtf8(path).ToU16String();
    }
    std::string StoredDirectory() const
    {
        std::string dir = m_folder + "/";
        for (char& c : dir)
            if (c == '/')
                c = '\\';
        return dir;
    }
    static int64_t LastWriteTime(const std::u16string& path)
    {
        platform::FILETIME lastWrite;
        EXPECT_TRUE(platform::GetFileTimes(CWideString(path.c_str()), nullptr, nullptr, &lastWrite));
        return static_cast<int64_t>(platform::ToUInt64(lastWrite));
    }

    int32_t WritePath(const std::u16string& path, const char16_t* title = nullptr)
    {
        m_writer->SetPath(path.c_str());
        if (title != nullptr)
            m_writer->SetTitle(title);
        const int32_t result = m_writer->Execute();
        if (result != 0)
            return result;
        int32_t id = 0;
        EXPECT_EQ(m_writer->GetFileID(&id), 0);
        return id;
    }

    std::string FileCount() const
    {
        return Single(db(), u"SELECT COUNT(*) FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                            u"WHERE D.C_Directory='" +
                                CWideString::FromUtf8(SqlText(StoredDirectory())).ToU16String() + u"'");
    }
    static std::string SqlText(std::string text)
    {
        for (size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2))
            text.insert(at, 1, '\'');
        return text;
    }
    static std::u16string Id(int32_t id) { return CWideString::FromUtf8(std::to_string(id)).ToU16String(); }

    static qzdbatest::VerifiedDatabase* s_database;
    std::string m_folder;
    CWrite* m_writer = nullptr;
};

qzdbatest::VerifiedDatabase* WriteExecute::s_database = nullptr;

TEST_F(WriteExecute, ANewPathCreatesItsRowsAndARepeatFindsTheSameFile)
{
    const std::u16string path = MakeFile("Song's.mp3");
    const int32_t id = WritePath(path, u"It's a title");
    ASSERT_GT(id, 0);
    EXPECT_EQ(m_writer->Commit(), 0);
    // The id survives further setters until the next execute.
    m_writer->SetTitle(u"pending");
    int32_t again = 0;
    EXPECT_EQ(m_writer->GetFileID(&again), 0);
    EXPECT_EQ(again, id);
    m_writer->Reset();

    const std::string row =
        Single(db(), u"SELECT F.C_Title,F.C_FACFlags,F.C_MetaDataSource,F.C_LastWriteTime,N.C_Filename,D.C_Directory,"
                     u"D.C_DirectoryType,V.C_Location FROM T_Files F JOIN T_Filename N ON "
                     u"N.C_FilenameID=F.C_RefFilenameID JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                     u"JOIN T_Volume V ON V.C_VolumeID=D.C_RefVolumeID WHERE F.C_FileID=" +
                         Id(id));
    EXPECT_EQ(row, "It's a title|1|0|" + std::to_string(LastWriteTime(path)) + "|Song's.mp3|" + StoredDirectory() +
                       "|0|1");
    // Every parent folder has its row, linked to its parent.
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*) FROM T_Directory WHERE C_Directory='\\'"), "1");
    EXPECT_EQ(Single(db(), u"SELECT P.C_Directory FROM T_Directory D JOIN T_Directory P ON "
                           u"P.C_DirectoryID=D.C_RefParentDirID WHERE D.C_DirectoryID=(SELECT C_RefDirectoryID FROM "
                           u"T_Files WHERE C_FileID=" +
                               Id(id) + u")"),
              StoredDirectory().substr(0, StoredDirectory().rfind('\\', StoredDirectory().size() - 2) + 1));

    EXPECT_EQ(WritePath(path, u"Second"), id);
    EXPECT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(FileCount(), "1");
    // Same last-write time: the FAC masks merge into the stored value.
    EXPECT_EQ(Single(db(), u"SELECT C_Title,C_FACFlags FROM T_Files WHERE C_FileID=" + Id(id)), "Second|1");
}

TEST_F(WriteExecute, AChangedLastWriteTimeReplacesTheFacFlags)
{
    const std::u16string path = MakeFile("a.mp3");
    m_writer->SetPath(path.c_str());
    m_writer->SetTitle(u"t");
    m_writer->SetFACFlags(0x100);
    ASSERT_EQ(m_writer->Execute(), 0);
    int32_t id = 0;
    ASSERT_EQ(m_writer->GetFileID(&id), 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), u"SELECT C_FACFlags FROM T_Files WHERE C_FileID=" + Id(id)), "257");

    struct Case
    {
        const char* what;
        int64_t lastWrite;
        const char* facFlags;
    };
    const int64_t onDisk = LastWriteTime(path);
    const Case cases[] = {
        {"unchanged time merges", onDisk, "259"},
        {"later time replaces", onDisk + 10000000, "4"},
        {"older time replaces too", onDisk - 10000000, "4"},
    };
    for (const Case& c : cases)
    {
        const platform::FILETIME t = platform::ToFileTime(static_cast<uint64_t>(c.lastWrite));
        m_writer->SetPath(path.c_str());
        m_writer->SetLastWriteTime(&t);
        m_writer->SetFACFlags(c.facFlags[0] == '2' ? 0x2 : 0x4);
        ASSERT_EQ(m_writer->Execute(), 0) << c.what;
        ASSERT_EQ(m_writer->Commit(), 0) << c.what;
        EXPECT_EQ(Single(db(), u"SELECT C_FACFlags,C_LastWriteTime FROM T_Files WHERE C_FileID=" + Id(id)),
                  std::string(c.facFlags) + "|" + std::to_string(c.lastWrite))
            << c.what;
    }
}

TEST_F(WriteExecute, StreamAndVisualRowsAreInsertedThenUpdated)
{
    const std::u16string path = MakeFile("b.mp3");
    const float tempo = 123.4567f;
    const int64_t global = 9000000000LL;
    m_writer->SetPath(path.c_str());
    m_writer->SetStreamlen(1000);
    m_writer->SetBitrate(1411234.0f);
    m_writer->SetTempo(&tempo);
    m_writer->SetStreamFlags(0x6);
    m_writer->SetGlobalAudioID(&global);
    m_writer->SetResolution(640, 480);
    ASSERT_EQ(m_writer->Execute(), 0);
    int32_t id = 0;
    ASSERT_EQ(m_writer->GetFileID(&id), 0);

    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), u"SELECT C_Streamlen,C_Bitrate,C_StreamFlags,C_GlobalAudioID FROM T_StreamInfo WHERE "
                           u"C_RefFileID=" +
                               Id(id)),
              "1000|1411234|6|9000000000");
    {
        FBL::Transaction read(FBL::TransactionFactory(db()));
        read->Start();
        FBL::Statement st(FBL::StatementFactory(db(), read.intf()));
        st->Execute(CWideString(u"SELECT C_Tempo FROM T_StreamInfo WHERE C_RefFileID=") + CWideString(Id(id).c_str()));
        ASSERT_TRUE(st->Fetch());
        float stored = 0;
        st->Get(1, stored);
        EXPECT_EQ(stored, tempo);
        read->Commit();
    }
    EXPECT_EQ(Single(db(), u"SELECT C_HRes,C_VRes FROM T_VisualInfo WHERE C_RefFileID=" + Id(id)), "640|480");

    m_writer->SetFileID(id);
    m_writer->SetTempo(nullptr);
    m_writer->ClearStreamFlags(0x2);
    m_writer->SetAspectRatio(1.5f);
    ASSERT_EQ(m_writer->Execute(), 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*),MAX(C_Streamlen),MAX(COALESCE(C_Tempo,-1)),MAX(C_StreamFlags),"
                           u"MAX(C_GlobalAudioID) FROM T_StreamInfo WHERE C_RefFileID=" +
                               Id(id)),
              "1|1000|-1|4|9000000000");
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*),MAX(C_HRes),MAX(C_AspectRatio) FROM T_VisualInfo WHERE C_RefFileID=" +
                               Id(id)),
              "1|640|1.5");
}

TEST_F(WriteExecute, BackupTimeInsertsItsRowThenUpdatesIt)
{
    const std::u16string path = MakeFile("c.mp3");
    const int32_t id = WritePath(path);
    ASSERT_GT(id, 0);
    for (uint64_t time : {1000ULL, 2000ULL})
    {
        const platform::FILETIME t = platform::ToFileTime(time);
        m_writer->SetFileID(id);
        m_writer->SetBackupTime(&t);
        ASSERT_EQ(m_writer->Execute(), 0);
    }
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*),MAX(B.C_BackupTime),MAX(B.C_FilenameID)-MAX(F.C_RefFilenameID),"
                           u"MAX(B.C_DirectoryID)-MAX(F.C_RefDirectoryID) FROM T_BackupInfo B JOIN T_Files F ON "
                           u"F.C_FileID=B.C_RefFileID WHERE B.C_RefFileID=" +
                               Id(id)),
              "1|2000|0|0");
}

TEST_F(WriteExecute, AFileInAnExcludedFolderIsRefusedAndNotInserted)
{
    const std::u16string first = MakeFile("first.mp3");
    const std::u16string second = MakeFile("second.mp3");
    // The folder's row comes with the first file; then it is excluded.
    const int32_t id = WritePath(first);
    ASSERT_GT(id, 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    qzdbatest::Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=32 WHERE C_DirectoryID=(SELECT "
                           u"C_RefDirectoryID FROM T_Files WHERE C_FileID=" +
                           Id(id) + u")"});
    ASSERT_EQ(FileCount(), "1");

    EXPECT_EQ(WritePath(second), qzdba::QZDB_E_PARENT_EXCLUDED);
    EXPECT_EQ(m_writer->Commit(), 3);
    EXPECT_EQ(FileCount(), "1");
}

TEST_F(WriteExecute, DirectoryFlagsSetAndClearedAtOnceAreBothApplied)
{
    const std::u16string path = MakeFile("d.mp3");
    m_writer->SetPath(path.c_str());
    m_writer->SetDirFlags(0x300);
    const int32_t id = WritePath(path);
    ASSERT_GT(id, 0);
    const std::u16string dirOfFile = u"SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID=(SELECT "
                                     u"C_RefDirectoryID FROM T_Files WHERE C_FileID=" +
                                     Id(id) + u")";
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), dirOfFile), "768");

    struct Case
    {
        const char* what;
        bool byId;
        const char* flags;
    };
    // Set 0x4, clear 0x100, on a found folder and on a write by id.
    const Case cases[] = {{"found by path", false, "516"}, {"written by id", true, "516"}};
    for (const Case& c : cases)
    {
        qzdbatest::Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=768 WHERE C_DirectoryID=(SELECT "
                               u"C_RefDirectoryID FROM T_Files WHERE C_FileID=" +
                               Id(id) + u")"});
        if (c.byId)
            m_writer->SetFileID(id);
        else
            m_writer->SetPath(path.c_str());
        m_writer->SetDirFlags(0x4);
        m_writer->ClearDirFlags(0x100);
        ASSERT_EQ(m_writer->Execute(), 0) << c.what;
        ASSERT_EQ(m_writer->Commit(), 0) << c.what;
        EXPECT_EQ(Single(db(), dirOfFile), c.flags) << c.what;
    }
}

TEST_F(WriteExecute, AVanishedFileKeepsItsMarkThoughTheExecuteFails)
{
    // Stored names compare without case, as the mark looks the name up lower-cased.
    const std::u16string path = MakeFile("Gone.MP3");
    const int32_t id = WritePath(path);
    ASSERT_GT(id, 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    ASSERT_EQ(platform::DeleteFile(CWideString(path.c_str())), true);

    m_writer->SetPath(path.c_str());
    m_writer->SetDirectoryType(0);
    m_writer->SetLocation(1);
    m_writer->SetTitle(u"never written");
    EXPECT_EQ(m_writer->Execute(), qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(Single(db(), u"SELECT bin_and(C_FileFlags,8),COALESCE(C_Title,'-') FROM T_Files WHERE C_FileID=" + Id(id)),
              "8|-");
}

TEST_F(WriteExecute, AFailedExecuteCommitsTheEarlierOneAndNothingOfItsOwn)
{
    const std::u16string good = MakeFile("good.mp3");
    const std::u16string bad = MakeFile("bad.mp3");
    const int32_t goodId = WritePath(good, u"kept");
    ASSERT_GT(goodId, 0);

    // The hard-link base is not in the database: the procedure refuses it
    // after the file's row and columns were written in this execute.
    m_writer->SetPath(bad.c_str());
    m_writer->SetTitle(u"half");
    m_writer->SetStreamlen(10);
    m_writer->SetHardLinkBase((WindowsPath("missing.mp3")).c_str());
    EXPECT_EQ(m_writer->Execute(), qzdba::QZDB_E_NO_HARD_LINK_BASE);
    EXPECT_EQ(m_writer->Commit(), 3);

    EXPECT_EQ(Single(db(), u"SELECT C_Title FROM T_Files WHERE C_FileID=" + Id(goodId)), "kept");
    EXPECT_EQ(FileCount(), "1");
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*) FROM T_Filename WHERE C_Filename='bad.mp3'"), "0");

    // The writer goes on with a new transaction.
    EXPECT_GT(WritePath(bad, u"whole"), 0);
    EXPECT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(FileCount(), "2");
}

TEST_F(WriteExecute, RefusedValuesLeaveTheRowAsItWas)
{
    const std::u16string path = MakeFile("e.mp3");
    const int32_t id = WritePath(path, u"before");
    ASSERT_GT(id, 0);
    ASSERT_EQ(m_writer->Commit(), 0);

    struct Case
    {
        const char* what;
        std::function<void(CWrite&)> set;
        int32_t status;
    };
    const Case cases[] = {
        {"in marker before start", [](CWrite& w) {
             w.SetStreamStart(10);
             w.SetInMarker(5);
         },
         qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {"end beyond length", [](CWrite& w) {
             w.SetStreamEnd(100);
             w.SetStreamlen(50);
         },
         qzdba::QZDB_E_INVALID_STREAM_MARKERS},
        {"location refused earlier", [&](CWrite& w) {
             w.SetDirectoryType(0);
             w.SetLocation(5);
             w.SetVolumeName(u"v");
             w.SetFileSystemName(u"fs");
             w.SetVolumeSerial(1);
             const platform::FILETIME t = platform::ToFileTime(1);
             w.SetLastWriteTime(&t);
         },
         qzdba::QZDB_E_INVALIDARG},
        {"no extension", [&](CWrite& w) { w.SetPath(WindowsPath("noext").c_str()); }, qzdba::QZDB_E_INVALIDARG},
        {"no path at all", [](CWrite& w) { w.SetPath(u""); }, qzdba::QZDB_E_INVALIDARG},
        {"id without a row", [](CWrite& w) {
             w.SetFileID(999999);
             w.SetStreamlen(1);
         },
         qzdba::QZDB_E_FAIL},
    };
    for (const Case& c : cases)
    {
        m_writer->SetPath(path.c_str());
        m_writer->SetTitle(u"after");
        c.set(*m_writer);
        EXPECT_EQ(m_writer->Execute(), c.status) << c.what;
        EXPECT_EQ(Single(db(), u"SELECT C_Title FROM T_Files WHERE C_FileID=" + Id(id)), "before") << c.what;
        EXPECT_EQ(Single(db(), u"SELECT COUNT(*) FROM T_StreamInfo WHERE C_RefFileID=" + Id(id)), "0") << c.what;
    }
    EXPECT_EQ(FileCount(), "1");
}

TEST_F(WriteExecute, AnOverLongPathIsNamedAsSuchNotAsMissingItsExtension)
{
    const std::u16string paths[] = {
        u"C:\\" + std::u16string(300, u'a') + u"\\song.mp3",     // the whole path
        u"C:\\music\\" + std::u16string(256, u'n') + u".mp3",     // one part
    };
    for (const std::u16string& path : paths)
    {
        m_writer->SetPath(path.c_str());
        EXPECT_EQ(m_writer->Execute(), qzdba::QZDB_E_INVALIDARG);
        const std::string text = s_database->connection->GetLastErrorText().ToUtf8();
        EXPECT_NE(text.find("path too long"), std::string::npos) << text;
        EXPECT_NE(text.find(CWideString(path).ToUtf8()), std::string::npos) << text;
        EXPECT_EQ(text.find("no extension"), std::string::npos) << text;
    }
    // Given in parts, the same.
    m_writer->SetDrive(u"C:\\");
    m_writer->SetDirectory((u"\\" + std::u16string(300, u'd') + u"\\").c_str());
    m_writer->SetFilename(u"song.mp3");
    EXPECT_EQ(m_writer->Execute(), qzdba::QZDB_E_INVALIDARG);
    EXPECT_NE(s_database->connection->GetLastErrorText().ToUtf8().find("path too long"), std::string::npos);
}

TEST_F(WriteExecute, AllMatchingFilesAreUpdatedAndNoOthers)
{
    const int32_t a = WritePath(MakeFile("m1.mp3"));
    const int32_t b = WritePath(MakeFile("m2.mp3"));
    const int32_t c = WritePath(MakeFile("m3.mp3"));
    ASSERT_GT(a, 0);
    ASSERT_GT(c, 0);
    ASSERT_EQ(m_writer->Commit(), 0);

    EXPECT_EQ(m_writer->ExecuteToAllMatchingFiles(nullptr), qzdba::QZDB_E_INVALIDARG);

    qzdba::CBaseCondition* condition = new qzdba::CBaseCondition(
        CWideString(u"C_FileID IN (") + CWideString(Id(a).c_str()) + u"," + CWideString(Id(b).c_str()) + u")",
        qzdba::TColumnSet());
    condition->AddRef();
    m_writer->SetGenre(u"Rock'n'Roll");
    m_writer->SetFileFlags(0x2);
    EXPECT_EQ(m_writer->ExecuteToAllMatchingFiles(condition), 0);
    EXPECT_EQ(m_writer->Commit(), 0);

    m_writer->SetTitle(u"one title for all");
    EXPECT_EQ(m_writer->ExecuteToAllMatchingFiles(condition), qzdba::QZDB_E_INVALIDARG);
    m_writer->SetFACFlags(1);
    EXPECT_EQ(m_writer->ExecuteToAllMatchingFiles(condition), qzdba::QZDB_E_INVALIDARG);
    condition->Release();

    const std::vector<std::string> rows =
        Rows(db(), u"SELECT F.C_FileID,COALESCE(G.C_Genre,'-'),bin_and(F.C_FileFlags,2),F.C_FACFlags FROM T_Files F "
                   u"LEFT JOIN T_Genre G ON G.C_GenreID=F.C_RefGenreID WHERE F.C_FileID IN (" +
                       Id(a) + u"," + Id(b) + u"," + Id(c) + u") ORDER BY F.C_FileID");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::to_string(a) + "|Rock'n'Roll|2|2");
    EXPECT_EQ(rows[1], std::to_string(b) + "|Rock'n'Roll|2|2");
    EXPECT_EQ(rows[2], std::to_string(c) + "|-|0|0");
}

}  // namespace

namespace {

TEST_F(WriteExecute, HardLinksAndBackupsReachTheirTables)
{
    const std::u16string base = MakeFile("base.mp3");
    const std::u16string link = MakeFile("link.mp3");
    const std::u16string original = MakeFile("original.mp3");
    const std::u16string copy = MakeFile("copy.mp3");
    const int32_t baseId = WritePath(base);
    ASSERT_GT(baseId, 0);
    const int32_t originalId = WritePath(original);
    ASSERT_GT(originalId, 0);

    m_writer->SetPath(link.c_str());
    m_writer->SetHardLinkBase(base.c_str());
    ASSERT_EQ(m_writer->Execute(), 0);
    int32_t linkId = 0;
    ASSERT_EQ(m_writer->GetFileID(&linkId), 0);

    // The backed-up file's folder is looked up on the way (it is stored).
    const platform::FILETIME backedUpAt = platform::ToFileTime(5000);
    ASSERT_EQ(m_writer->SetBackupOf(original.c_str(), 0, &backedUpAt, nullptr), 0);
    m_writer->SetPath(copy.c_str());
    ASSERT_EQ(m_writer->Execute(), 0) << s_database->connection->GetLastErrorText().ToUtf8();
    int32_t copyId = 0;
    ASSERT_EQ(m_writer->GetFileID(&copyId), 0);
    ASSERT_EQ(m_writer->Commit(), 0);

    EXPECT_EQ(Single(db(), u"SELECT C_RefedFileID FROM T_HardReference WHERE C_RefFileID=" + Id(linkId)),
              std::to_string(baseId));
    EXPECT_EQ(Single(db(), u"SELECT C_BackupTime FROM T_BackupInfo WHERE C_RefFileID=" + Id(originalId)), "5000");

    // With the backup flag the row is marked as a backup copy.
    const int32_t folderId = std::stoi(
        Single(db(), u"SELECT C_RefDirectoryID FROM T_Files WHERE C_FileID=" + Id(originalId)));
    ASSERT_EQ(m_writer->SetBackupOf(original.c_str(), 1, &backedUpAt, &folderId), 0);
    m_writer->SetFileID(copyId);
    ASSERT_EQ(m_writer->Execute(), 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), u"SELECT bin_and(C_FileFlags,262144) FROM T_Files WHERE C_FileID=" + Id(copyId)), "262144");
}

TEST_F(WriteExecute, ABackupOfAFileWithAHardLinkBesideItLeavesTheLinkWithTheFile)
{
    const std::u16string base = MakeFile("base.mp3");
    const std::u16string link = MakeFile("link.mp3");
    const std::u16string backup = MakeFile("base.bak");
    const int32_t baseId = WritePath(base, u"Base");
    ASSERT_GT(baseId, 0);
    m_writer->SetPath(link.c_str());
    m_writer->SetHardLinkBase(base.c_str());
    ASSERT_EQ(m_writer->Execute(), 0);
    int32_t linkId = 0;
    ASSERT_EQ(m_writer->GetFileID(&linkId), 0);

    const platform::FILETIME backedUpAt = platform::ToFileTime(7000);
    ASSERT_EQ(m_writer->SetBackupOf(base.c_str(), 0, &backedUpAt, nullptr), 0);
    m_writer->SetPath(backup.c_str());
    ASSERT_EQ(m_writer->Execute(), 0) << s_database->connection->GetLastErrorText().ToUtf8();
    int32_t backupId = 0;
    ASSERT_EQ(m_writer->GetFileID(&backupId), 0);
    ASSERT_EQ(m_writer->Commit(), 0);

    EXPECT_EQ(Single(db(), u"SELECT C_BackupFile, C_BackupTime FROM T_BackupInfo WHERE C_RefFileID=" + Id(baseId)),
              std::to_string(backupId) + "|7000");
    EXPECT_EQ(Single(db(), u"SELECT C_Title FROM T_Files WHERE C_FileID=" + Id(backupId)), "Base");
    // The link beside the file is no entry of the file's own folder of
    // linked entries: it stays linked to the file, and the backup gets none.
    EXPECT_EQ(Single(db(), u"SELECT C_RefedFileID FROM T_HardReference WHERE C_RefFileID=" + Id(linkId)),
              std::to_string(baseId));
    EXPECT_EQ(Single(db(), u"SELECT COUNT(*) FROM T_HardReference WHERE C_RefedFileID=" + Id(backupId)), "0");
    EXPECT_EQ(FileCount(), "3");
}


}  // namespace

namespace {

TEST_F(WriteExecute, MediaTimesReadBackAsWrittenAndClearToNull)
{
    const std::u16string path = MakeFile("dated.mp3");
    const platform::SYSTEMTIME written{1999, 12, 5, 31, 23, 59, 58, 997};
    m_writer->SetPath(path.c_str());
    ASSERT_EQ(m_writer->SetMediaCreationTime(&written), 0);
    const int32_t id = WritePath(path);
    ASSERT_GT(id, 0);
    ASSERT_EQ(m_writer->Commit(), 0);

    const std::u16string query = u"SELECT C_MediaCreationTm FROM T_Files WHERE C_FileID=" + Id(id);
    platform::SYSTEMTIME read;
    qzdba::UnpackMediaTime(std::stoll(Single(db(), query)), read);
    EXPECT_EQ(std::vector<int>({read.wYear, read.wMonth, read.wDay, read.wHour, read.wMinute, read.wSecond,
                                read.wMilliseconds, read.wDayOfWeek}),
              std::vector<int>({1999, 12, 31, 23, 59, 58, 997, 5}));

    m_writer->SetFileID(id);
    m_writer->SetMediaCreationTime(nullptr);
    ASSERT_EQ(m_writer->Execute(), 0);
    ASSERT_EQ(m_writer->Commit(), 0);
    EXPECT_EQ(Single(db(), query), "<null>");
}

}  // namespace

namespace {

// Drives of the test's own: a fixed E:, a share and a letter mapped into it.
class WriteOnConfiguredDrives : public WriteExecute
{
protected:
    void SetUp() override
    {
        WriteExecute::SetUp();
        for (const char* folder : {"/e/album", "/share/music/o'neil"})
            std::filesystem::create_directories(m_folder + folder);
        for (const char* file : {"/e/album/a.mp3", "/share/music/b.mp3", "/share/music/o'neil/c.mp3"})
            std::ofstream(m_folder + file) << "x";
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = m_folder + "/e";
        e.serial = 0x1234;
        e.label = CWideString(u"Tunes");
        e.fileSystem = CWideString(u"NTFS");
        map->SetDrive(u'E', e);
        platform::VolumeConfig share;
        share.hostPath = m_folder + "/share";
        share.type = platform::DRIVE_REMOTE;
        map->SetShare(u"server", u"share", share);
        platform::VolumeConfig mapped;
        mapped.type = platform::DRIVE_REMOTE;
        mapped.unc = u"\\\\server\\share\\music";
        map->SetDrive(u'M', mapped);
        platform::SetDriveMapOverride(map);
        for (const char16_t* root : {u"E:\\", u"M:\\"})
            qzdba::VolumeManager().InvalidateDrive(root);
    }
    void TearDown() override
    {
        platform::SetDriveMapOverride(nullptr);
        for (const char16_t* root : {u"E:\\", u"M:\\"})
            qzdba::VolumeManager().InvalidateDrive(root);
        WriteExecute::TearDown();
    }
};

TEST_F(WriteOnConfiguredDrives, VolumeDataComeFromTheDriveAndNetworkPathsFromTheShare)
{
    struct Case
    {
        const char16_t* path;
        const char* stored;  // location, serial, volume name, file system, drive, directory
    };
    const Case cases[] = {
        {u"E:\\album\\a.mp3", "1|4660|Tunes|NTFS|E:|\\album\\"},
        {u"\\\\server\\share\\music\\b.mp3", "4|0|||\\\\server\\share\\|\\music\\"},
        {u"M:\\o'neil\\c.mp3", "4|0|||\\\\server\\share\\|\\music\\o'neil\\"},
    };
    for (const Case& c : cases)
    {
        const int32_t id = WritePath(c.path);
        ASSERT_GT(id, 0) << CWideString(c.path).ToUtf8() << ": "
                         << s_database->connection->GetLastErrorText().ToUtf8();
        ASSERT_EQ(m_writer->Commit(), 0);
        EXPECT_EQ(Single(db(), u"SELECT V.C_Location,V.C_VolumeSerial,COALESCE(V.C_VolumeName,''),"
                               u"COALESCE(V.C_FilesystemName,''),V.C_Drive,D.C_Directory FROM T_Files F JOIN "
                               u"T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Volume V ON "
                               u"V.C_VolumeID=D.C_RefVolumeID WHERE F.C_FileID=" +
                                   Id(id)),
                  c.stored)
            << CWideString(c.path).ToUtf8();
        // A second write of the same path finds the row.
        EXPECT_EQ(WritePath(c.path), id) << CWideString(c.path).ToUtf8();
        ASSERT_EQ(m_writer->Commit(), 0);
    }
}

}  // namespace
