// Directory objects on a connection of their own against the real server:
// lookup and inherited flags, commit with missing parents, validation,
// exclusion, removal of a subtree, user assignments and the iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Drives.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/DBDirectory.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

constexpr int32_t kSerial = 0x1234;

// One reference of a library object, released at the end of the scope.
template <class T>
struct Held
{
    T* p = nullptr;
    Held() = default;
    explicit Held(T* object) : p(object) {}
    ~Held()
    {
        if (p != nullptr)
            p->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return p; }
};

class Directory : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static int suites = 0;
        s_database = new VerifiedDatabase("directory_" + std::to_string(++suites));
    }
    static void TearDownTestSuite()
    {
        delete s_database;
        s_database = nullptr;
    }

    // E: is a fixed disk and \\srv\share a share, both over temporary folders.
    void SetUp() override
    {
        m_root = telu::test::MakeTempFolder("directory");
        std::filesystem::create_directories(m_root + "/e");
        std::filesystem::create_directories(m_root + "/share");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = m_root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = kSerial;
        e.label = CWideString(u"Data");
        e.fileSystem = CWideString(u"NTFS");
        map->SetDrive(u'E', e);
        platform::VolumeConfig share = e;
        share.hostPath = m_root + "/share";
        share.type = platform::DRIVE_REMOTE;
        map->SetShare(u"srv", u"share", share);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"E:\\");
    }
    void TearDown() override
    {
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"E:\\");
    }

    static FBL::IDatabase* db() { return s_database->db(); }
    static CDBAccess* connection() { return s_database->connection.get(); }

    // A directory object made by the lookup, with one reference.
    static CDBDirectory* Lookup(const std::u16string& directory, int32_t type = qzdbdtFolder,
                                const std::u16string& drive = u"E:", int32_t location = qzdbvlLocalFixedHD,
                                int32_t serial = kSerial)
    {
        FBL::Transaction tx(FBL::TransactionFactory(db(), FBL::amRead));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db(), tx.intf()));
        auto* made = new CDBDirectory(connection(), CWideString(directory.c_str()), type,
                                      CWideString(drive.c_str()), CWideString(u"Data"), CWideString(u"NTFS"), serial,
                                      location, st.intf());
        made->AddRef();
        st.Clear();
        tx->Commit();
        return made;
    }

    // Looks the directory up and commits it; answers its id.
    static int32_t Stored(const std::u16string& directory)
    {
        Held<CDBDirectory> made(Lookup(directory));
        EXPECT_EQ(made->Commit(), 0) << CWideString(directory.c_str()).ToUtf8();
        int32_t id = -1;
        made->GetDirectoryID(&id);
        return id;
    }

    // The failure of the statement-level commit as "<status>|<message>".
    static std::string CommitFailure(CDBDirectory* directory)
    {
        FBL::Transaction tx(FBL::TransactionFactory(db(), FBL::amWrite, FBL::ilConcurrency, FBL::lrNoWait));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db(), tx.intf()));
        std::string result = "none";
        try
        {
            directory->Commit(st.intf());
        }
        catch (const CFBLExtensionException& e)
        {
            char code[16];
            snprintf(code, sizeof(code), "%08x", static_cast<uint32_t>(e.GetStatus()));
            result = std::string(code) + "|" + CWideString(e.ErrorMessage()).ToUtf8();
        }
        st.Clear();
        tx->Rollback();
        return result;
    }

    static std::string Count(const std::u16string& where)
    {
        return One(db(), u"SELECT COUNT(*) FROM T_Directory WHERE " + where);
    }
    static std::u16string Text(int64_t value) { return Num(value); }

    static VerifiedDatabase* s_database;
    std::string m_root;
};

VerifiedDatabase* Directory::s_database = nullptr;

TEST_F(Directory, CommitInsertsEveryMissingParentTopDown)
{
    Stored(u"\\");
    Held<CDBDirectory> live(Lookup(u"\\Music\\Rock\\Live\\"));
    int32_t inDb = -1;
    int32_t id = 0;
    EXPECT_EQ(live->IsInDB(&inDb), 0);
    EXPECT_EQ(live->GetDirectoryID(&id), 0);
    EXPECT_EQ(inDb, 0);
    EXPECT_EQ(id, -1);
    ASSERT_EQ(live->Commit(), 0);
    EXPECT_EQ(live->IsInDB(&inDb), 0);
    EXPECT_EQ(inDb, 1);

    // Each row points at the one above; ids grow downwards (top first).
    const std::vector<std::string> rows =
        Sql(db(), {u"SELECT D.C_Directory, P.C_Directory, CASE WHEN D.C_DirectoryID > P.C_DirectoryID THEN 'later' "
                   u"ELSE 'earlier' END FROM T_Directory D JOIN T_Directory P ON P.C_DirectoryID=D.C_RefParentDirID "
                   u"WHERE D.C_Directory STARTING WITH '\\Music\\' ORDER BY D.C_DirectoryID"});
    EXPECT_EQ(rows, (std::vector<std::string>{"\\Music\\|\\|later", "\\Music\\Rock\\|\\Music\\|later",
                                              "\\Music\\Rock\\Live\\|\\Music\\Rock\\|later"}));

    // A second lookup finds the row, with or without the same object.
    live->GetDirectoryID(&id);
    Held<CDBDirectory> again(Lookup(u"\\Music\\Rock\\Live\\"));
    int32_t againId = 0;
    EXPECT_EQ(again->GetDirectoryID(&againId), 0);
    EXPECT_EQ(againId, id);
    EXPECT_EQ(again->Commit(), 0);
    EXPECT_EQ(Count(u"C_Directory='\\Music\\Rock\\Live\\'"), "1");
}

TEST_F(Directory, TextsWithApostrophesAndAtTheLengthLimitAreFound)
{
    const std::u16string apostrophe = u"\\Rock'n'Roll\\";
    const int32_t id = Stored(apostrophe);
    ASSERT_GT(id, 0);
    Held<CDBDirectory> found(Lookup(apostrophe));
    int32_t foundId = 0;
    EXPECT_EQ(found->GetDirectoryID(&foundId), 0);
    EXPECT_EQ(foundId, id);

    // 252 characters: looked up (and stored); 253: refused.
    std::u16string longest = u"\\" + std::u16string(250, u'a') + u"\\";
    ASSERT_EQ(longest.size(), 252u);
    Held<CDBDirectory> fits(Lookup(longest));
    EXPECT_EQ(fits->GetStatus(), 0);
    EXPECT_EQ(fits->Commit(), 0);
    Held<CDBDirectory> tooLong(Lookup(u"\\" + std::u16string(251, u'a') + u"\\"));
    EXPECT_EQ(tooLong->GetStatus(), QZDB_E_INVALIDARG);
    CWideString error;
    EXPECT_EQ(tooLong->GetDirectory(error), QZDB_E_INVALIDARG);
}

TEST_F(Directory, CommitRefusesMalformedVolumeAndDirectoryTexts)
{
    struct Case
    {
        const char16_t* directory;
        const char16_t* drive;
        int32_t location;
        const char* failure;
    };
    const Case cases[] = {
        {u"\\Ok\\", u"E:", 1, "none"},
        {u"\\Ok\\", u"E:\\", 1, "8000000b|wrong drive!"},
        {u"\\Ok\\", u"E", 3, "8000000b|wrong drive!"},
        {u"\\Ok\\", u"\\\\server\\share\\", 4, "none"},
        {u"\\Ok\\", u"\\\\server\\share", 4, "8000000b|wrong network drive! : \\\\server\\share"},
        {u"\\Ok", u"\\\\server\\share\\", 4, "8000000b|wrong network drive! : \\\\server\\share\\"},
        {u"\\NoEnd", u"E:", 1, "8000000b|wrong directory string! : \\NoEnd"},
        {u"NoStart\\", u"E:", 1, "8000000b|wrong directory string! : NoStart\\"},
        // An empty component would be stored as a folder of its own.
        {u"\\Empty\\\\Part\\", u"E:", 1, "8000000b|wrong path. Double backslash!"},
        {u"\\\\Lead\\", u"E:", 1, "8000000b|wrong path. Double backslash!"},
        {u"\\Trail\\\\", u"\\\\server\\share\\", 4, "8000000b|wrong path. Double backslash!"},
    };
    for (const Case& c : cases)
    {
        Held<CDBDirectory> made(Lookup(c.directory, qzdbdtFolder, c.drive, c.location, 77));
        EXPECT_EQ(CommitFailure(made.p), c.failure) << CWideString(c.drive).ToUtf8() << " "
                                                    << CWideString(c.directory).ToUtf8();
    }
    // Nor does the public commit, which keeps what it wrote, store them.
    for (const char16_t* text : {u"\\Empty\\\\Part\\", u"\\\\Lead\\"})
    {
        Held<CDBDirectory> made(Lookup(text, qzdbdtFolder, u"E:", 1, 77));
        EXPECT_EQ(made->Commit(), QZDB_E_INVALIDARG) << CWideString(text).ToUtf8();
    }
    EXPECT_EQ(Count(u"C_Directory STARTING WITH '\\Empty\\' OR C_Directory STARTING WITH '\\\\'"), "0");
    // An object with a location outside 1..4 is never written.
    Held<CDBDirectory> nowhere(Lookup(u"\\Ok\\", qzdbdtFolder, u"E:", 5, 77));
    EXPECT_EQ(CommitFailure(nowhere.p), "8000000b|wrong location!");
}

TEST_F(Directory, NewDirectoriesInheritTheFirstStoredAncestorsFlags)
{
    const int32_t top = Stored(u"\\Inherit\\");
    Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=" + Text(0x10003 | 0x100) +
                u" WHERE C_DirectoryID=" + Text(top)});
    Held<CDBDirectory> deep(Lookup(u"\\Inherit\\a\\b\\c\\"));
    int32_t flags = 0;
    EXPECT_EQ(deep->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0x3);
    ASSERT_EQ(deep->Commit(), 0);

    // Below an excluded folder: flags 0x21 and the commit refuses, writing nothing.
    const int32_t excluded = Stored(u"\\Shut\\");
    Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=" + Text(0x10021) + u" WHERE C_DirectoryID=" +
                Text(excluded)});
    Held<CDBDirectory> below(Lookup(u"\\Shut\\x\\y\\"));
    EXPECT_EQ(below->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0x21);
    EXPECT_EQ(below->Commit(), QZDB_E_PARENT_EXCLUDED);
    EXPECT_EQ(below->GetStatus(), QZDB_E_PARENT_EXCLUDED);
    EXPECT_EQ(Count(u"C_Directory STARTING WITH '\\Shut\\x'"), "0");
}

TEST_F(Directory, AttributesOnDiskAreReadOnLocalVolumesOnly)
{
    std::filesystem::create_directories(m_root + "/e/Disk/.hidden");
    std::filesystem::create_directories(m_root + "/share/.hidden");
    std::ofstream(m_root + "/e/Disk/plain.txt") << "x";

    Held<CDBDirectory> hidden(Lookup(u"\\Disk\\.hidden\\"));
    int32_t flags = 0;
    EXPECT_EQ(hidden->GetFlags(&flags), 0);
    EXPECT_EQ(flags, qzdbdfHidden);
    ASSERT_EQ(hidden->Commit(), 0);
    int32_t id = 0;
    hidden->GetDirectoryID(&id);
    EXPECT_EQ(One(db(), u"SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID=" + Text(id)), "2");

    Held<CDBDirectory> onShare(Lookup(u"\\.hidden\\", qzdbdtFolder, u"\\\\srv\\share\\", qzdbvlNetworkDrive, 0));
    EXPECT_EQ(onShare->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0);

    // A plain file stands for a directory entry only with the entry type.
    struct Case
    {
        int32_t type;
        int32_t status;
        int32_t typeAfter;
    };
    for (const Case& c : {Case{qzdbdtFileEntry, 0, qzdbdtFileEntry}, Case{qzdbdtFolder, QZDB_E_FAIL, qzdbdtFolder}})
    {
        Held<CDBDirectory> plain(Lookup(u"\\Disk\\plain.txt\\", c.type));
        EXPECT_EQ(plain->GetStatus(), c.status) << c.type;
        int32_t type = -1;
        plain->GetDirectoryType(&type);
        EXPECT_EQ(type, c.typeAfter);
    }
    // A folder found on disk is an ordinary folder whatever was asked.
    Held<CDBDirectory> folder(Lookup(u"\\Disk\\", qzdbdtFileEntry));
    int32_t type = -1;
    folder->GetDirectoryType(&type);
    EXPECT_EQ(type, qzdbdtFolder);
}

TEST_F(Directory, PendingFlagsAndCreationTimeAreWrittenWithoutTouchingOtherBits)
{
    const int32_t id = Stored(u"\\Flags\\");
    Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=" + Text(0x2 | 0x400) + u" WHERE C_DirectoryID=" +
                Text(id)});
    struct Case
    {
        int32_t set;
        int32_t clear;
        const char* stored;
    };
    const Case cases[] = {
        {0x1, 0x2, "1025"},          // both masks: 0x401
        {0x10000, 0, "66561"},       // watched bit added
        {0, 0x10000, "1025"},        // and taken away again
        {0, 0, "1025"},              // nothing pending: nothing written
    };
    for (const Case& c : cases)
    {
        Held<CDBDirectory> made(Lookup(u"\\Flags\\"));
        made->SetFlags(c.set);
        made->ClearFlags(c.clear);
        ASSERT_EQ(made->Commit(), 0);
        EXPECT_EQ(One(db(), u"SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID=" + Text(id)), c.stored)
            << c.set << "/" << c.clear;
    }

    Held<CDBDirectory> timed(Lookup(u"\\Flags\\"));
    int64_t created = 0;
    EXPECT_EQ(timed->GetFolderCreationTime(&created), QZDB_E_FAIL);
    const int64_t value = 132000000000000001;
    timed->SetFolderCreationTime(&value);
    ASSERT_EQ(timed->Commit(), 0);
    Held<CDBDirectory> read(Lookup(u"\\Flags\\"));
    EXPECT_EQ(read->GetFolderCreationTime(&created), 0);
    EXPECT_EQ(created, value);
}

TEST_F(Directory, UserAssignmentsAreWrittenByNameOrForTheCurrentUserRecursively)
{
    const int32_t top = Stored(u"\\Owned\\");
    const int32_t sub = Stored(u"\\Owned\\Sub\\");
    const int file = NewFile(db(), sub, u"a.mp3");

    Held<CDBDirectory> byName(Lookup(u"\\Owned\\"));
    CWideString name;
    EXPECT_EQ(byName->GetUserName(name), QZDB_E_FAIL);
    byName->SetUserName(u"O'Neil");
    ASSERT_EQ(byName->Commit(), 0);
    EXPECT_EQ(One(db(), u"SELECT U.C_User FROM T_Directory D JOIN T_User U ON U.C_UserID=D.C_RefDirUserID "
                           u"WHERE D.C_DirectoryID=" + Text(top)),
              "O'Neil");
    Held<CDBDirectory> named(Lookup(u"\\Owned\\"));
    EXPECT_EQ(named->GetUserName(name), 0);
    EXPECT_EQ(name.ToUtf8(), "O'Neil");
    int32_t mine = -1;
    EXPECT_EQ(named->IsAssignedToCurrentUser(&mine), 0);
    EXPECT_EQ(mine, 0);

    // Assigning to the current user shows at once; recursively it reaches files below.
    Held<CDBDirectory> current(Lookup(u"\\Owned\\"));
    current->AssignToCurrentUser(1, 1);
    EXPECT_EQ(current->IsAssignedToCurrentUser(&mine), 0);
    EXPECT_EQ(mine, 1);
    ASSERT_EQ(current->Commit(), 0);
    const std::string me = std::to_string(connection()->GetUserID_local(nullptr, nullptr));
    EXPECT_EQ(One(db(), u"SELECT C_RefDirUserID FROM T_Directory WHERE C_DirectoryID=" + Text(top)), me);
    EXPECT_EQ(One(db(), u"SELECT C_RefDirUserID FROM T_Directory WHERE C_DirectoryID=" + Text(sub)), me);
    EXPECT_EQ(One(db(), u"SELECT C_RefUserID FROM T_Files WHERE C_FileID=" + Text(file)), me);

    // Un-assigning makes the assignment unknown until the row is read again.
    Held<CDBDirectory> none(Lookup(u"\\Owned\\"));
    none->AssignToCurrentUser(0, 0);
    EXPECT_EQ(none->IsAssignedToCurrentUser(&mine), QZDB_E_FAIL);
    ASSERT_EQ(none->Commit(), 0);
    EXPECT_EQ(One(db(), u"SELECT C_RefDirUserID FROM T_Directory WHERE C_DirectoryID=" + Text(top)), "<null>");
}

TEST_F(Directory, UsersOfASubtreeAreListedAsWholeNames)
{
    const int32_t top = Stored(u"\\Shared\\");
    const int32_t sub = Stored(u"\\Shared\\Deep\\");
    Held<CDBDirectory> empty(Lookup(u"\\Shared\\"));
    int32_t only = -1;
    CWideString names;
    EXPECT_EQ(empty->GetUsers(&only, &names), QZDB_E_FAIL);
    EXPECT_EQ(only, 1);
    EXPECT_TRUE(names.IsEmpty());

    const std::string me = std::to_string(connection()->GetUserID_local(nullptr, nullptr));
    const std::u16string ann = u"(SELECT result FROM SP_GET_USERID('Ann'))";
    NewFile(db(), top, u"mine.mp3", 0, u", C_RefUserID", u", " + CWideString::FromUtf8(me).ToU16String());
    // The subfolder is walked first, so "MaryAnn" is listed before "Ann".
    NewFile(db(), sub, u"maryann.mp3", 0, u", C_RefUserID", u", (SELECT result FROM SP_GET_USERID('MaryAnn'))");
    NewFile(db(), top, u"ann.mp3", 0, u", C_RefUserID", u", " + ann);
    NewFile(db(), sub, u"bob.mp3", 0, u", C_RefUserID", u", (SELECT result FROM SP_GET_USERID('Bob'))");
    NewFile(db(), top, u"bob2.mp3", 0, u", C_RefUserID", u", (SELECT result FROM SP_GET_USERID('Bob'))");

    Held<CDBDirectory> shared(Lookup(u"\\Shared\\"));
    names.Empty();
    EXPECT_EQ(shared->GetUsers(&only, &names), 0);
    EXPECT_EQ(only, 0);
    // "Ann" is listed although "MaryAnn" contains it; "Bob" only once.
    std::vector<std::string> listed;
    std::string text = names.ToUtf8();
    for (size_t at = 0; at <= text.size();)
    {
        const size_t end = text.find(", ", at);
        listed.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Ann", "Bob", "MaryAnn"})) << text;

    // Only the current user's files: success and only-current-user 1.
    const int32_t solo = Stored(u"\\Solo\\");
    NewFile(db(), solo, u"mine.mp3", 0, u", C_RefUserID", u", " + CWideString::FromUtf8(me).ToU16String());
    Held<CDBDirectory> mineOnly(Lookup(u"\\Solo\\"));
    names.Empty();
    EXPECT_EQ(mineOnly->GetUsers(&only, &names), 0);
    EXPECT_EQ(only, 1);
    EXPECT_TRUE(names.IsEmpty());
}

TEST_F(Directory, ExclusionLeavesOneMarkedRowAndRefusesNewChildren)
{
    const int32_t id = Stored(u"\\Ex\\");
    const int32_t sub = Stored(u"\\Ex\\Sub\\");
    NewFile(db(), id, u"one.mp3");
    NewFile(db(), sub, u"two.mp3");
    Held<CDBDirectory> ex(Lookup(u"\\Ex\\"));
    ex->SetFlags(qzdbdfExcluded);
    ASSERT_EQ(ex->Commit(), 0);

    const std::vector<std::string> rows =
        Sql(db(), {u"SELECT C_DirectoryID, bin_and(C_DirectoryFlags, 32) FROM T_Directory WHERE C_Directory "
                   u"STARTING WITH '\\Ex\\'"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0], std::to_string(id) + "|32");
    EXPECT_EQ(rows[0].substr(rows[0].find('|')), "|32");
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_Files WHERE C_RefDirectoryID IN (" + Text(id) + u"," + Text(sub) +
                               u")"),
              "0");

    Held<CDBDirectory> child(Lookup(u"\\Ex\\New\\"));
    EXPECT_EQ(child->Commit(), QZDB_E_PARENT_EXCLUDED);
    EXPECT_EQ(Count(u"C_Directory='\\Ex\\New\\'"), "0");
}

TEST_F(Directory, RemovalTakesTheSubtreeWithoutCaseButNotItsSiblings)
{
    const int32_t music = Stored(u"\\Music'\\");
    const int32_t musical = Stored(u"\\Music'al\\");
    const int32_t live = Stored(u"\\MUSIC'\\Live\\");
    const int32_t old = Stored(u"\\Music'\\Old\\");
    NewFile(db(), music, u"a.mp3");
    NewFile(db(), live, u"b.mp3");
    const int keptFile = NewFile(db(), musical, u"c.mp3");
    const int oldFile = NewFile(db(), old, u"d.mp3");
    // A backup record names a directory of the subtree.
    Exec(db(), {u"INSERT INTO T_BackupInfo (C_RefFileID, C_FilenameID, C_DirectoryID) VALUES (" + Text(keptFile) +
                u"," + Text(NameId(db(), u"d.mp3")) + u"," + Text(old) + u")"});

    Held<CDBDirectory> subtree(Lookup(u"\\Music'\\"));
    ASSERT_EQ(subtree->Remove(), 0);
    int32_t inDb = -1;
    int32_t id = -1;
    subtree->IsInDB(&inDb);
    subtree->GetDirectoryID(&id);
    EXPECT_EQ(inDb, 0);
    EXPECT_EQ(id, 0);

    EXPECT_EQ(Count(u"C_DirectoryID IN (" + Text(music) + u"," + Text(live) + u")"), "0");
    EXPECT_EQ(Count(u"C_DirectoryID=" + Text(musical)), "1");
    EXPECT_EQ(Count(u"C_DirectoryID=" + Text(old)), "1");
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_Files WHERE C_FileID=" + Text(oldFile)), "0");
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_Files WHERE C_FileID=" + Text(keptFile)), "1");
}

// ---- the iterator

std::vector<std::string> Directories(IQZDBDirIterator* iterator)
{
    std::vector<std::string> found;
    IQZDBDirectory* directory = nullptr;
    while (iterator->Fetch(&directory) == 0)
    {
        CWideString text;
        directory->GetDirectory(text);
        found.push_back(text.ToUtf8());
        directory->Release();
        directory = nullptr;
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(Directory, FlagIteratorMatchesAnyAllOrNoneOfTheMask)
{
    // Bits of their own, so that other tests' rows stay out of the way.
    const int32_t a = 0x1000000;
    const int32_t b = 0x2000000;
    for (const auto& [text, flags] : {std::pair<std::u16string, int32_t>{u"\\It\\A\\", a},
                                      {u"\\It\\B\\", b},
                                      {u"\\It\\AB\\", a | b},
                                      {u"\\It\\None\\", 0}})
        Exec(db(), {u"UPDATE T_Directory SET C_DirectoryFlags=" + Text(flags) + u" WHERE C_DirectoryID=" +
                    Text(Stored(text))});

    struct Case
    {
        int32_t mask;
        TDirFlagsMatch mode;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {a | b, qzdbfmAny, {"\\It\\AB\\", "\\It\\A\\", "\\It\\B\\"}},
        {a | b, qzdbfmAll, {"\\It\\AB\\"}},
        {a, qzdbfmAll, {"\\It\\AB\\", "\\It\\A\\"}},
        {0, qzdbfmAny, {}},
    };
    for (const Case& c : cases)
    {
        Held<CDBDirIterator> iterator(new CDBDirIterator(connection(), c.mask, c.mode));
        iterator->AddRef();
        ASSERT_EQ(iterator->Execute(), 0);
        EXPECT_EQ(Directories(iterator.p), c.found) << c.mask << "/" << c.mode;
    }
    // None of the bits: everything but the three flagged rows.
    Held<CDBDirIterator> none(new CDBDirIterator(connection(), a | b, qzdbfmNone));
    none->AddRef();
    ASSERT_EQ(none->Execute(), 0);
    const std::vector<std::string> unflagged = Directories(none.p);
    EXPECT_EQ(std::to_string(unflagged.size()),
              One(db(), u"SELECT COUNT(*) FROM T_Directory WHERE bin_and(C_DirectoryFlags," + Text(a | b) +
                               u")=0"));
    EXPECT_NE(std::find(unflagged.begin(), unflagged.end(), "\\It\\None\\"), unflagged.end());

    Held<CDBDirIterator> invalid(new CDBDirIterator(connection(), a, static_cast<TDirFlagsMatch>(7)));
    invalid->AddRef();
    EXPECT_EQ(invalid->Execute(), QZDB_E_INVALIDARG);
}

TEST_F(Directory, IteratorFetchesOnlyAfterExecuteAndRepeatsItsRows)
{
    Stored(u"\\Rep\\");
    Held<CDBDirIterator> iterator(new CDBDirIterator(connection(), 0, qzdbfmNone));
    iterator->AddRef();
    IQZDBDirectory* directory = nullptr;
    EXPECT_EQ(iterator->Fetch(&directory), QZDB_E_FETCH_BEFORE_EXECUTE);
    ASSERT_EQ(iterator->Execute(), 0);
    const std::vector<std::string> first = Directories(iterator.p);
    EXPECT_FALSE(first.empty());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(iterator->Fetch(&directory), QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(directory, nullptr);
    ASSERT_EQ(iterator->Execute(), 0);
    EXPECT_EQ(Directories(iterator.p), first);
}

TEST_F(Directory, SubtreeIteratorTakesTheFolderAndItsDescendantsOnItsVolume)
{
    Stored(u"\\Tree\\");
    Stored(u"\\Tree\\a\\b\\");
    Stored(u"\\TREE\\c\\");
    Stored(u"\\Treetop\\");
    Stored(u"\\Tree&Co\\");
    // The same text on another volume.
    Held<CDBDirectory> elsewhere(Lookup(u"\\Tree\\x\\", qzdbdtFolder, u"F:", qzdbvlLocalFixedHD, 0x9999));
    ASSERT_EQ(elsewhere->Commit(), 0);

    Held<CDBDirectory> tree(Lookup(u"\\Tree\\"));
    Held<CDBDirIterator> iterator(new CDBDirIterator(connection(), tree.p));
    iterator->AddRef();
    ASSERT_EQ(iterator->Execute(), 0);
    EXPECT_EQ(Directories(iterator.p),
              (std::vector<std::string>{"\\TREE\\c\\", "\\Tree\\", "\\Tree\\a\\", "\\Tree\\a\\b\\"}));

    // A directory that is not stored has no subtree to walk.
    Held<CDBDirectory> missing(Lookup(u"\\NotThere\\"));
    Held<CDBDirIterator> nothing(new CDBDirIterator(connection(), missing.p));
    nothing->AddRef();
    EXPECT_EQ(nothing->Execute(), QZDB_E_INVALIDARG);
}

}  // namespace

// A directory whose lookup failed is never stored: its Commit answers the
// lookup's status and writes no row (a stored text the lookup refuses could
// never be found again).
TEST_F(Directory, CommitOfADirectoryWhoseLookupFailedWritesNothing)
{
    std::ofstream(m_root + "/e/plain.txt") << "data";
    const std::u16string tooLong = u"\\" + std::u16string(251, u'c') + u"\\";
    struct Case
    {
        const char* what;
        std::u16string directory;
        int32_t status;
        const char* rows;
    };
    const Case cases[] = {
        {"253 characters", tooLong, QZDB_E_INVALIDARG, "0"},
        {"a plain file on disk", u"\\plain.txt\\", QZDB_E_FAIL, "0"},
        {"below a plain file", u"\\plain.txt\\sub\\", QZDB_E_FAIL, "0"},
        {"252 characters", u"\\" + std::u16string(250, u'c') + u"\\", 0, "1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Held<CDBDirectory> made(Lookup(c.directory));
        EXPECT_EQ(made->GetStatus(), c.status);
        EXPECT_EQ(made->Commit(), c.status);
        int32_t stored = -1;
        EXPECT_EQ(made->IsInDB(&stored), c.status);
        EXPECT_EQ(stored, c.status == 0 ? 1 : 0);
        EXPECT_EQ(Count(u"C_Directory=" + Lit(c.directory)), c.rows);
        Held<CDBDirectory> again(Lookup(c.directory));
        EXPECT_EQ(again->GetStatus(), c.status);
    }
}
