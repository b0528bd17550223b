// Moves, copies, removals and date changes of files and folders mirrored into
// the catalogue, against the real server, on drives of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/Filesys.h"
#include "qzdba/query/PathSplitter.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/qzdba/DesignFixture.h"

namespace {

using qzdbatest::Exec;
using qzdbatest::Rows;
using qzdbatest::Single;

std::u16string U16(const std::string& text)
{
    return CWideString::FromUtf8(text).ToU16String();
}

// The text with apostrophes doubled, for a literal.
std::u16string Lit(std::u16string text)
{
    for (size_t at = text.find(u'\''); at != std::u16string::npos; at = text.find(u'\'', at + 2))
        text.insert(at, 1, u'\'');
    return text;
}

std::u16string Num(int64_t value)
{
    return U16(std::to_string(value));
}

// A fixed E:, a removable R: and a fixed Q: that the catalogue never saw.
class FileSysChange : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_database = new qzdbatest::VerifiedDatabase("filesys_change"); }
    static void TearDownTestSuite()
    {
        delete s_database;
        s_database = nullptr;
    }

    void SetUp() override
    {
        m_folder = telu::test::MakeTempFolder("filesys");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        struct Drive
        {
            char16_t letter;
            const char* folder;
            uint32_t type;
            uint32_t serial;
        };
        for (const Drive& d : {Drive{u'E', "/e", platform::DRIVE_FIXED, 0x1234},
                               Drive{u'R', "/r", platform::DRIVE_REMOVABLE, 0x777},
                               Drive{u'Q', "/q", platform::DRIVE_FIXED, 0x999}})
        {
            std::filesystem::create_directories(m_folder + d.folder);
            platform::VolumeConfig config;
            config.hostPath = m_folder + d.folder;
            config.type = d.type;
            config.serial = d.serial;
            config.label = CWideString(u"Vol");
            config.fileSystem = CWideString(u"NTFS");
            map->SetDrive(d.letter, config);
        }
        platform::SetDriveMapOverride(map);
        InvalidateDrives();
        m_change = std::make_unique<qzdba::CFileSysChange>(s_database->connection.get());
    }
    void TearDown() override
    {
        m_change.reset();
        platform::SetDriveMapOverride(nullptr);
        InvalidateDrives();
    }
    static void InvalidateDrives()
    {
        for (const char16_t* root : {u"E:\\", u"R:\\", u"Q:\\"})
            qzdba::VolumeManager().InvalidateDrive(root);
    }

    FBL::IDatabase* db() const { return s_database->db(); }

    // The file on disk (below the drive's folder) and its catalogue row.
    int32_t Write(const std::u16string& path)
    {
        MakeHostFile(path);
        return WriteRow(path);
    }
    void MakeHostFile(const std::u16string& path)
    {
        std::string host = CWideString(path.c_str()).ToUtf8();
        const char drive = static_cast<char>(std::tolower(host[0]));
        host = m_folder + "/" + drive + host.substr(2);
        for (char& c : host)
            if (c == '\\')
                c = '/';
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream(host) << "data";
    }
    int32_t WriteRow(const std::u16string& path)
    {
        qzdba::CWrite* writer = new qzdba::CWrite(s_database->connection.get());
        writer->AddRef();
        writer->SetPath(path.c_str());
        int32_t id = -1;
        EXPECT_EQ(writer->Execute(), 0) << CWideString(path.c_str()).ToUtf8() << ": "
                                        << s_database->connection->GetLastErrorText().ToUtf8();
        EXPECT_EQ(writer->GetFileID(&id), 0);
        EXPECT_EQ(writer->Commit(), 0);
        writer->Release();
        return id;
    }

    // "<directory>|<parent's directory>" of the folders below `prefix`.
    std::vector<std::string> Folders(const std::u16string& prefix)
    {
        return Rows(db(), u"SELECT D.C_Directory,COALESCE(P.C_Directory,'<none>') FROM T_Directory D LEFT JOIN "
                          u"T_Directory P ON P.C_DirectoryID=D.C_RefParentDirID WHERE D.C_Directory STARTING WITH '" +
                              Lit(prefix) + u"' ORDER BY D.C_Directory");
    }
    // "<directory>|<name>" of a file row, "<none>" without one.
    std::string PlaceOf(int32_t fileId)
    {
        return Single(db(), u"SELECT D.C_Directory,N.C_Filename FROM T_Files F JOIN T_Directory D ON "
                            u"D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
                            u"WHERE F.C_FileID=" +
                                Num(fileId));
    }
    std::string DirId(const std::u16string& directory)
    {
        return Single(db(), u"SELECT CAST(C_DirectoryID AS VARCHAR(20)) FROM T_Directory WHERE C_Directory='" + Lit(directory) + u"'");
    }
    int32_t VolumeOf(int32_t fileId)
    {
        return std::stoi(Single(db(), u"SELECT CAST(D.C_RefVolumeID AS VARCHAR(20)) FROM T_Files F JOIN T_Directory D ON "
                                      u"D.C_DirectoryID=F.C_RefDirectoryID WHERE F.C_FileID=" +
                                          Num(fileId)));
    }
    // A backup record of `fileId` (in backup file `backupId`) that names `directory`.
    void AddBackupRecord(int32_t fileId, int32_t backupId, const std::u16string& directory)
    {
        Exec(db(), {u"INSERT INTO T_BackupInfo(C_RefFileID,C_BackupFile,C_FilenameID,C_DirectoryID,C_BackupTime) "
                    u"VALUES(" +
                    Num(fileId) + u"," + Num(backupId) + u",(SELECT C_RefFilenameID FROM T_Files WHERE C_FileID=" +
                    Num(fileId) + u"),(SELECT CAST(C_DirectoryID AS VARCHAR(20)) FROM T_Directory WHERE C_Directory='" + Lit(directory) +
                    u"'),0)"});
    }

    static int32_t StatusOf(const std::function<void()>& run)
    {
        try
        {
            run();
        }
        catch (const qzdba::CFBLExtensionException& e)
        {
            return e.GetStatus();
        }
        return 0;
    }

    static qzdbatest::VerifiedDatabase* s_database;
    std::string m_folder;
    std::unique_ptr<qzdba::CFileSysChange> m_change;
};

qzdbatest::VerifiedDatabase* FileSysChange::s_database = nullptr;

TEST_F(FileSysChange, MovedFolderTreeTakesNewTextsAndParents)
{
    struct Case
    {
        const char16_t* from;  // below E:\mv\ ...
        const char16_t* to;
    };
    const Case cases[] = {{u"A", u"B"}, {u"o'neil", u"o'brien"}};
    for (const Case& c : cases)
    {
        const std::u16string from = std::u16string(u"\\mv\\") + c.from + u"\\";
        const std::u16string to = std::u16string(u"\\mv\\") + c.to + u"\\";
        const int32_t one = Write(u"E:" + from + u"one.mp3");
        const int32_t two = Write(u"E:" + from + u"X\\two.mp3");
        m_change->LocalFileChange((u"E:" + from).c_str(), (u"E:" + to).c_str(), 1);

        const std::string target = CWideString(to.c_str()).ToUtf8();
        EXPECT_EQ(Folders(from), std::vector<std::string>{}) << target;
        EXPECT_EQ(Folders(to), (std::vector<std::string>{target + "|\\mv\\", target + "X\\|" + target}));
        EXPECT_EQ(PlaceOf(one), target + "|one.mp3");
        EXPECT_EQ(PlaceOf(two), target + "X\\|two.mp3");
    }
}

TEST_F(FileSysChange, FolderMovedOntoAnExistingRowMergesIntoIt)
{
    const int32_t same = Write(u"E:\\mg\\A\\same.mp3");
    const int32_t only = Write(u"E:\\mg\\A\\only.mp3");
    const int32_t replaced = Write(u"E:\\mg\\B\\same.mp3");
    const int32_t other = Write(u"E:\\mg\\B\\other.mp3");
    const int32_t child = Write(u"E:\\mg\\B\\Y\\deep.mp3");
    const int32_t backup = Write(u"E:\\mg\\bak\\other.bak");
    AddBackupRecord(other, backup, u"\\mg\\B\\");
    const std::string movedRow = DirId(u"\\mg\\A\\");

    m_change->LocalFileChange(u"E:\\mg\\A\\", u"E:\\mg\\B\\", 1);

    EXPECT_EQ(DirId(u"\\mg\\B\\"), movedRow);
    EXPECT_EQ(PlaceOf(same), "\\mg\\B\\|same.mp3");
    EXPECT_EQ(PlaceOf(only), "\\mg\\B\\|only.mp3");
    EXPECT_EQ(PlaceOf(other), "\\mg\\B\\|other.mp3");
    EXPECT_EQ(PlaceOf(replaced), "<none>");
    EXPECT_EQ(PlaceOf(child), "\\mg\\B\\Y\\|deep.mp3");
    EXPECT_EQ(Folders(u"\\mg\\B\\"), (std::vector<std::string>{"\\mg\\B\\|\\mg\\", "\\mg\\B\\Y\\|\\mg\\B\\"}));
    EXPECT_EQ(Single(db(), u"SELECT CAST(C_DirectoryID AS VARCHAR(20)) FROM T_BackupInfo WHERE C_BackupFile=" + Num(backup)), movedRow);
}

TEST_F(FileSysChange, OnlyAMoveOntoAFixedDiskClearsTheInvisibleBit)
{
    struct Case
    {
        const char16_t* from;
        const char16_t* to;
        const char* flags;  // file flags & 1, folder flags & 1 afterwards
    };
    const Case cases[] = {
        {u"R:\\rm\\", u"E:\\rm\\", "0|0"},
        {u"R:\\rr\\", u"R:\\rr2\\", "1|1"},
    };
    for (const Case& c : cases)
    {
        const int32_t id = Write(std::u16string(c.from) + u"a.mp3");
        ASSERT_EQ(Single(db(), u"SELECT CAST(BIN_AND(C_FileFlags,1) AS VARCHAR(20)) FROM T_Files WHERE C_FileID=" + Num(id)), "1");
        m_change->LocalFileChange(c.from, c.to, 1);
        EXPECT_EQ(Single(db(), u"SELECT CAST(BIN_AND(F.C_FileFlags,1) AS VARCHAR(20)),CAST(BIN_AND(D.C_DirectoryFlags,1) AS VARCHAR(20)) FROM T_Files F JOIN "
                               u"T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID WHERE F.C_FileID=" +
                                   Num(id)),
                  c.flags)
            << CWideString(c.to).ToUtf8();
        const qzdba::CDBDirInfo target(c.to, false);
        EXPECT_EQ(Single(db(), u"SELECT CAST(V.C_VolumeSerial AS VARCHAR(20)) FROM T_Volume V WHERE V.C_VolumeID=" + Num(VolumeOf(id))),
                  std::to_string(static_cast<int32_t>(target.GetSerial())));
    }
}

TEST_F(FileSysChange, FileMovesAndCopiesFollowTheTarget)
{
    const int32_t own = Write(u"E:\\fm\\own.mp3");
    const int32_t toFolder = Write(u"E:\\fm\\away.mp3");
    const int32_t renamed = Write(u"E:\\fm\\c.mp3");
    const int32_t overwritten = Write(u"E:\\fm\\d.mp3");
    const int32_t copied = Write(u"E:\\fm\\it's.mp3");

    // "Moved" into its own folder: the same row, not a deleted one.
    m_change->LocalFileChange(u"E:\\fm\\own.mp3", u"E:\\fm\\", 1);
    EXPECT_EQ(PlaceOf(own), "\\fm\\|own.mp3");

    m_change->LocalFileChange(u"E:\\fm\\away.mp3", u"E:\\fm\\sub\\", 1);
    EXPECT_EQ(PlaceOf(toFolder), "\\fm\\sub\\|away.mp3");
    EXPECT_EQ(Folders(u"\\fm\\sub\\"), std::vector<std::string>{"\\fm\\sub\\|\\fm\\"});

    m_change->LocalFileChange(u"E:\\fm\\c.mp3", u"E:\\fm\\d.mp3", 1);
    EXPECT_EQ(PlaceOf(renamed), "\\fm\\|d.mp3");
    EXPECT_EQ(PlaceOf(overwritten), "<none>");

    m_change->LocalFileChange(u"E:\\fm\\it's.mp3", u"E:\\fm\\copy\\", 0);
    EXPECT_EQ(PlaceOf(copied), "\\fm\\|it's.mp3");
    EXPECT_EQ(Single(db(), u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                           u"WHERE D.C_Directory='\\fm\\copy\\'"),
              "1");

    // The volume form, with paths below the volume's root.
    const int32_t volume = VolumeOf(own);
    m_change->FileChange(volume, u"\\fm\\own.mp3", u"\\fm\\vol\\", 1);
    EXPECT_EQ(PlaceOf(own), "\\fm\\vol\\|own.mp3");
    EXPECT_EQ(StatusOf([&] { m_change->FileChange(volume, u"\\fm\\missing.mp3", u"\\fm\\vol\\", 1); }),
              qzdba::QZDB_E_FAIL);
}

TEST_F(FileSysChange, FileMovedBelowAnExcludedFolderKeepsItsEntry)
{
    const int32_t id = Write(u"E:\\ex\\a.mp3");
    Write(u"E:\\exclude\\b.mp3");
    Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=32 WHERE C_Directory='\\exclude\\'"});
    m_change->LocalFileChange(u"E:\\ex\\a.mp3", u"E:\\exclude\\sub\\", 1);
    EXPECT_EQ(PlaceOf(id), "\\ex\\|a.mp3");
    EXPECT_EQ(Folders(u"\\exclude\\sub\\"), std::vector<std::string>{});
}

TEST_F(FileSysChange, RemovedFolderKeepsOnlyDirectoriesThatBackupsName)
{
    struct Case
    {
        bool local;
        const char16_t* top;
    };
    const Case cases[] = {{true, u"\\rd\\"}, {false, u"\\rv\\"}};
    for (const Case& c : cases)
    {
        const std::u16string top = c.top;
        const int32_t kept = Write(u"E:" + top + u"keep\\a.mp3");
        const int32_t below = Write(u"E:" + top + u"keep\\sub\\b.mp3");
        Write(u"E:" + top + u"gone\\c.mp3");
        const int32_t backup = Write(u"E:\\bak" + top + u"a.bak");
        AddBackupRecord(kept, backup, top + u"keep\\");
        // A sibling whose name only starts like the folder stays.
        const int32_t sibling = Write(u"E:" + top.substr(0, top.size() - 1) + u"x\\d.mp3");

        if (c.local)
            m_change->LocalFileChange((u"E:" + top).c_str(), nullptr, 1);
        else
            m_change->FileChange(VolumeOf(sibling), top.c_str(), u"", 1);

        const std::string text = CWideString(top.c_str()).ToUtf8();
        EXPECT_EQ(PlaceOf(kept), "<none>") << text;
        EXPECT_EQ(PlaceOf(below), "<none>") << text;
        // Its parent row went with the rest.
        EXPECT_EQ(Folders(top), std::vector<std::string>{text + "keep\\|<none>"}) << text;
        EXPECT_NE(PlaceOf(sibling), "<none>") << text;
        EXPECT_NE(PlaceOf(backup), "<none>") << text;
    }
}

TEST_F(FileSysChange, RemovedFilesLoseRowAndBackupRecords)
{
    const int32_t local = Write(u"E:\\rf\\a.mp3");
    const int32_t byVolume = Write(u"E:\\rf\\b.mp3");
    const int32_t backup = Write(u"E:\\rf\\a.bak");
    AddBackupRecord(backup, local, u"\\rf\\");

    m_change->LocalFileChange(u"E:\\rf\\a.mp3", nullptr, 1);
    m_change->FileChange(VolumeOf(byVolume), u"\\rf\\b.mp3", nullptr, 1);
    // Files the catalogue never had are no failure.
    m_change->LocalFileChange(u"E:\\rf\\never.mp3", nullptr, 1);
    m_change->FileChange(VolumeOf(backup), u"\\rf\\never.mp3", nullptr, 1);

    EXPECT_EQ(PlaceOf(local), "<none>");
    EXPECT_EQ(PlaceOf(byVolume), "<none>");
    EXPECT_EQ(PlaceOf(backup), "\\rf\\|a.bak");
    EXPECT_EQ(Single(db(), u"SELECT CAST(COUNT(*) AS VARCHAR(20)) FROM T_BackupInfo WHERE C_BackupFile=" + Num(local)), "0");
}

TEST_F(FileSysChange, EqualPathsRefreshTheDateOnlyForLocalPaths)
{
    const int32_t id = Write(u"E:\\eq\\a.mp3");
    const std::u16string stale = u"UPDATE T_Files SET C_LastWriteTime=1 WHERE C_FileID=" + Num(id);
    const std::u16string stored = u"SELECT CAST(C_LastWriteTime AS VARCHAR(30)) FROM T_Files WHERE C_FileID=" + Num(id);

    Exec(db(), {stale});
    m_change->FileChange(VolumeOf(id), u"\\eq\\a.mp3", u"\\EQ\\A.mp3", 1);
    EXPECT_EQ(Single(db(), stored), "1");
    EXPECT_EQ(PlaceOf(id), "\\eq\\|a.mp3");

    m_change->LocalFileChange(u"E:\\eq\\a.mp3", u"E:\\eq\\a.mp3", 1);
    platform::FILETIME onDisk{};
    ASSERT_TRUE(platform::GetFileTimes(CWideString(u"E:\\eq\\a.mp3"), nullptr, nullptr, &onDisk));
    EXPECT_EQ(Single(db(), stored), std::to_string(platform::ToUInt64(onDisk)));
}

TEST_F(FileSysChange, RefusesWhatCannotBeMirrored)
{
    Write(u"E:\\bad\\a.mp3");
    struct Case
    {
        const char16_t* from;
        const char16_t* to;
        int32_t status;
    };
    const Case cases[] = {
        {u"E:\\bad\\", u"E:\\bad\\a.mp3", qzdba::QZDB_E_INVALIDARG},  // a folder into a file
        {u"Q:\\new\\", u"Q:\\other\\", qzdba::QZDB_E_INVALIDARG},     // a volume the catalogue never saw
        {u"", u"E:\\bad\\", 0},
        {u"E:\\bad\\", u"e:\\BAD\\", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusOf([&] { m_change->LocalFileChange(c.from, c.to, 1); }), c.status)
            << CWideString(c.from).ToUtf8() << " -> " << CWideString(c.to).ToUtf8();
    EXPECT_EQ(StatusOf([&] { m_change->FileChange(1, u"\\bad\\", u"\\bad\\a.mp3", 0); }), qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(Folders(u"\\bad\\"), std::vector<std::string>{"\\bad\\|\\"});
}

TEST_F(FileSysChange, CopiedFolderTreeHasItsEntriesTwice)
{
    const int32_t a = Write(u"E:\\cp\\src\\a.mp3");
    Write(u"E:\\cp\\src\\in\\b.mp3");
    m_change->LocalFileChange(u"E:\\cp\\src\\", u"E:\\cp\\dst\\", 0);
    EXPECT_EQ(PlaceOf(a), "\\cp\\src\\|a.mp3");
    EXPECT_EQ(Rows(db(), u"SELECT D.C_Directory,N.C_Filename FROM T_Files F JOIN T_Directory D ON "
                         u"D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
                         u"WHERE D.C_Directory STARTING WITH '\\cp\\' ORDER BY 1,2"),
              (std::vector<std::string>{"\\cp\\dst\\|a.mp3", "\\cp\\dst\\in\\|b.mp3", "\\cp\\src\\|a.mp3",
                                        "\\cp\\src\\in\\|b.mp3"}));
}

TEST_F(FileSysChange, ACopiedTreeTakesPlainFoldersOnlyWithTheirCreationTimes)
{
    Write(u"E:\\ct\\src\\a.mp3");
    Write(u"E:\\ct\\src\\timed\\b.mp3");
    Write(u"E:\\ct\\src\\untimed\\c.mp3");
    Write(u"E:\\ct\\src\\other\\d.mp3");
    Exec(db(), {u"UPDATE T_Directory SET C_FolderCreationTm=123456789 WHERE C_Directory='\\ct\\src\\timed\\'",
                u"UPDATE T_Directory SET C_FolderCreationTm=NULL WHERE C_Directory='\\ct\\src\\untimed\\'",
                u"UPDATE T_Directory SET C_DirectoryType=2 WHERE C_Directory='\\ct\\src\\other\\'"});
    m_change->LocalFileChange(u"E:\\ct\\src\\", u"E:\\ct\\dst\\", 0);

    EXPECT_EQ(Rows(db(), u"SELECT C_Directory,COALESCE(CAST(C_FolderCreationTm AS VARCHAR(20)),'<null>') FROM "
                         u"T_Directory WHERE C_Directory STARTING WITH '\\ct\\dst\\' ORDER BY 1"),
              (std::vector<std::string>{"\\ct\\dst\\|" + Single(db(), u"SELECT COALESCE(CAST(C_FolderCreationTm AS "
                                                                          u"VARCHAR(20)),'<null>') FROM T_Directory "
                                                                          u"WHERE C_Directory='\\ct\\src\\'"),
                                        "\\ct\\dst\\timed\\|123456789", "\\ct\\dst\\untimed\\|<null>"}));
    EXPECT_EQ(Rows(db(), u"SELECT D.C_Directory,N.C_Filename FROM T_Files F JOIN T_Directory D ON "
                         u"D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
                         u"WHERE D.C_Directory STARTING WITH '\\ct\\dst\\' ORDER BY 1,2"),
              (std::vector<std::string>{"\\ct\\dst\\|a.mp3", "\\ct\\dst\\timed\\|b.mp3",
                                        "\\ct\\dst\\untimed\\|c.mp3"}));
}

TEST_F(FileSysChange, FileLookupFindsOrInsertsTheRow)
{
    const int32_t existing = Write(u"E:\\gf\\it's.mp3");
    qzdba::CDBAccess* connection = s_database->connection.get();
    EXPECT_EQ(qzdba::CDBFileInfo(u"E:\\gf\\it's.mp3").GetFileID(connection, false, nullptr), existing);
    EXPECT_EQ(qzdba::CDBFileInfo(u"E:\\gf\\new\\n.mp3").GetFileID(connection, false, nullptr), 0);

    MakeHostFile(u"E:\\gf\\new\\n.mp3");
    const int32_t inserted = qzdba::CDBFileInfo(u"E:\\gf\\new\\n.mp3").GetFileID(connection, true, nullptr);
    ASSERT_GT(inserted, 0);
    EXPECT_EQ(PlaceOf(inserted), "\\gf\\new\\|n.mp3");
    EXPECT_EQ(Folders(u"\\gf\\"), (std::vector<std::string>{"\\gf\\|\\", "\\gf\\new\\|\\gf\\"}));
    EXPECT_EQ(qzdba::CDBFileInfo(u"E:\\gf\\new\\n.mp3").GetFileID(connection, false, nullptr), inserted);
}

}  // namespace

// The volume form takes folders below the catalogue volume's root, as it
// takes files: moved folders keep their rows under the new texts and
// parents (missing parents are inserted), copies get rows of their own.
TEST_F(FileSysChange, FoldersMoveAndCopyBelowACatalogueVolumeAsFilesDo)
{
    struct Case
    {
        const char16_t* from;
        const char16_t* to;
        int32_t moveFlag;
        const char16_t* prefix;
        std::vector<std::string> folders;  // "<directory>|<parent>" below the prefix
        std::vector<std::string> files;    // "<directory>|<name>" below the prefix
    };
    const Case cases[] = {
        {u"\\vm\\A\\", u"\\vm\\B\\", 1, u"\\vm\\",
         {"\\vm\\|\\", "\\vm\\B\\|\\vm\\", "\\vm\\B\\X\\|\\vm\\B\\"},
         {"\\vm\\B\\X\\|two.mp3", "\\vm\\B\\|one.mp3"}},
        {u"\\vn\\o'neil\\", u"\\vn\\deep\\o'brien\\", 1, u"\\vn\\",
         {"\\vn\\|\\", "\\vn\\deep\\o'brien\\X\\|\\vn\\deep\\o'brien\\", "\\vn\\deep\\o'brien\\|\\vn\\deep\\",
          "\\vn\\deep\\|\\vn\\"},
         {"\\vn\\deep\\o'brien\\X\\|two.mp3", "\\vn\\deep\\o'brien\\|one.mp3"}},
        {u"\\vc\\src\\", u"\\vc\\dst\\", 0, u"\\vc\\",
         {"\\vc\\dst\\X\\|\\vc\\dst\\", "\\vc\\dst\\|\\vc\\", "\\vc\\src\\X\\|\\vc\\src\\", "\\vc\\src\\|\\vc\\",
          "\\vc\\|\\"},
         {"\\vc\\dst\\X\\|two.mp3", "\\vc\\dst\\|one.mp3", "\\vc\\src\\X\\|two.mp3", "\\vc\\src\\|one.mp3"}},
    };
    for (const Case& c : cases)
    {
        const std::u16string from(c.from);
        SCOPED_TRACE(CWideString(c.to).ToUtf8());
        const int32_t one = Write(u"E:" + from + u"one.mp3");
        Write(u"E:" + from + u"X\\two.mp3");
        EXPECT_EQ(StatusOf([&] { m_change->FileChange(VolumeOf(one), c.from, c.to, c.moveFlag); }), 0);
        std::vector<std::string> folders = Folders(c.prefix);
        std::sort(folders.begin(), folders.end());
        std::vector<std::string> expected = c.folders;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folders, expected);
        expected = c.files;
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> files =
            Rows(db(), u"SELECT D.C_Directory,N.C_Filename FROM T_Files F JOIN T_Directory D ON "
                       u"D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
                       u"WHERE D.C_Directory STARTING WITH '" +
                           Lit(c.prefix) + u"'");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, expected);
    }
}
