// The flat condition functions over the process-wide access map: what each
// hands out, the statuses of refused requests, extension lists combined into
// one, and files found by path through the map's own database.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"

namespace {

using namespace qzdba;
using qzdbatest::Lit;
using qzdbatest::Num;
using qzdbatest::One;
using qzdbatest::Sql;

// E: a fixed disk (serial 0x1234), M: a letter mapped to \\server\share\music.
class ConditionFactories : public qzdbatest::FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        const std::string root = telu::test::MakeTempFolder("factory_drives");
        for (const char* folder : {"e", "share/music"})
            std::filesystem::create_directories(root + "/" + folder);
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = 0x1234;
        map->SetDrive(u'E', e);
        platform::VolumeConfig music;
        music.type = platform::DRIVE_REMOTE;
        music.unc = u"\\\\server\\share\\music";
        map->SetDrive(u'M', music);
        platform::VolumeConfig share;
        share.hostPath = root + "/share";
        share.type = platform::DRIVE_REMOTE;
        share.serial = 0x4444;
        map->SetShare(u"server", u"share", share);
        platform::SetDriveMapOverride(map);
        Forget();
    }
    void TearDown() override
    {
        CDBAccessMap::LogoutGlobalMap();
        platform::SetDriveMapOverride(nullptr);
        Forget();
        FreshServerTest::TearDown();
    }
    static void Forget()
    {
        for (const char16_t* drive : {u"E:\\", u"M:\\", u"Q:\\"})
            VolumeManager().InvalidateDrive(drive);
    }

    // The calling thread's connection of the process-wide map.
    static CDBAccess* Connection() { return qzdbatest::ThreadConnection(); }
    static std::string LastError()
    {
        CDBAccess* connection = Connection();
        return connection != nullptr ? connection->GetLastErrorText().ToUtf8() : "<no connection>";
    }
};

std::string Nested(IQZDBCondition* condition)
{
    CWideString sql;
    CBaseCondition::FromInterface(condition)->WriteSQL(nullptr, sql, nullptr);
    return sql.ToUtf8();
}

// Releases what a flat function handed out.
struct Out
{
    ~Out()
    {
        if (p != nullptr)
            p->Release();
    }
    IQZDBCondition* p = nullptr;
};

TEST_F(ConditionFactories, PathsBecomeConditionsOnTheirStoredVolumeAndDirectory)
{
    Out dir;
    ASSERT_EQ(QZDBCreateDirCondition(&dir.p, u"E:\\Music\\Rock'n"), QZDB_OK);
    ASSERT_NE(dynamic_cast<CDirectoryCnd*>(dir.p), nullptr);
    EXPECT_EQ(Nested(dir.p),
              "(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\Music\\Rock''n\\'  "
              "AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE (T_Volume.C_Location='1' AND "
              "T_Volume.C_VolumeSerial='4660'))))");
    EXPECT_EQ(static_cast<CBaseCondition*>(dir.p)->RefCount(), 1);

    Out mapped;
    ASSERT_EQ(QZDBCreateFileCondition(&mapped.p, u"M:\\a\\B.mp3"), QZDB_OK);
    EXPECT_EQ(Nested(mapped.p),
              "(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\music\\a\\' AND "
              "C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE T_Volume.C_Drive='\\\\server\\share\\' AND "
              "T_Volume.C_Location='4'))\t\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
              "T_Filename.C_Filename='B.mp3'))");

    Out mappedDir;
    ASSERT_EQ(QZDBCreateDirCondition(&mappedDir.p, u"M:\\"), QZDB_OK);
    EXPECT_NE(Nested(mappedDir.p).find("C_Directory='\\music\\'"), std::string::npos) << Nested(mappedDir.p);

    Out byId;
    ASSERT_EQ(QZDBCreateDirConditionByVolumeID(&byId.p, u"\\x", 5), QZDB_OK);
    EXPECT_NE(Nested(byId.p).find("C_Directory='\\x\\'  AND C_RefVolumeID=5"), std::string::npos);
}

TEST_F(ConditionFactories, RefusedRequestsGiveTheirStatusAndNoCondition)
{
    const int64_t huge = int64_t(1) << 40;
    struct Case
    {
        const char* what;
        std::function<int32_t(IQZDBCondition**)> call;
        int32_t status;
    };
    const Case cases[] = {
        {"no folder", [](IQZDBCondition** o) { return QZDBCreateDirCondition(o, nullptr); }, QZDB_E_INVALIDARG},
        {"empty folder", [](IQZDBCondition** o) { return QZDBCreateDirCondition(o, u""); }, QZDB_E_INVALIDARG},
        {"unknown drive", [](IQZDBCondition** o) { return QZDBCreateDirCondition(o, u"Q:\\x"); }, QZDB_E_INVALIDARG},
        {"unknown file drive", [](IQZDBCondition** o) { return QZDBCreateFileCondition(o, u"Q:\\x.mp3"); },
         QZDB_E_INVALIDARG},
        {"share without root",
         [](IQZDBCondition** o) { return QZDBCreateFileConditionByVolume(o, u"\\a\\b.mp3", 0, nullptr, 4); },
         QZDB_E_INVALIDARG},
        {"unknown location",
         [](IQZDBCondition** o) { return QZDBCreateFileConditionByVolume(o, u"\\a\\b.mp3", 1, nullptr, 7); },
         QZDB_E_INVALIDARG},
        {"directory on empty share",
         [](IQZDBCondition** o) { return QZDBCreateDirConditionByVolume(o, u"\\a\\", 1, u"", 4); }, QZDB_E_INVALIDARG},
        {"no directory", [](IQZDBCondition** o) { return QZDBCreateDirConditionByVolumeID(o, u"", 1); },
         QZDB_E_INVALIDARG},
        {"location set", [](IQZDBCondition** o) { return QZDBCreateLocationCondition(o, 1, static_cast<TLocationSet>(9)); },
         QZDB_E_INVALIDARG},
        {"text column", [](IQZDBCondition** o) { return QZDBCreateColumnCondition(o, qzdbcolRefVolumeID, u"x", qzdbcmpEqual, 0); },
         QZDB_E_NOT_SUPPORTED},
        {"null order", [](IQZDBCondition** o) { return QZDBCreateColumnCondition(o, qzdbcolTitle, nullptr, qzdbcmpLess, 0); },
         QZDB_E_INVALIDARG},
        {"serial text", [](IQZDBCondition** o) {
             return QZDBCreateColumnCondition(o, qzdbcolVolumeSerial, u"1 OR 1=1", qzdbcmpEqual, 0);
         },
         QZDB_E_INVALIDARG},
        {"big track", [&](IQZDBCondition** o) { return QZDBCreateColumnCondition(o, qzdbcolTrackNr, &huge, qzdbcmpEqual); },
         QZDB_E_NOT_SUPPORTED},
        {"float column", [](IQZDBCondition** o) { return QZDBCreateColumnCondition(o, qzdbcolTitle, 1.5f, qzdbcmpEqual); },
         QZDB_E_NOT_SUPPORTED},
        {"no path", [](IQZDBCondition** o) { return QZDBCreatePathCondition(o, nullptr, qzdbcmpEqual); },
         QZDB_E_INVALIDARG},
        {"path operator", [](IQZDBCondition** o) { return QZDBCreatePathCondition(o, u"E:\\a", qzdbcmpContainsNot); },
         QZDB_E_NOT_SUPPORTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        IQZDBCondition* out = reinterpret_cast<IQZDBCondition*>(0x1);
        EXPECT_EQ(c.call(&out), c.status);
        EXPECT_EQ(out, nullptr);
    }
    Out kept;
    ASSERT_EQ(QZDBCreateColumnCondition(&kept.p, qzdbcolRefVolumeID, u"x", qzdbcmpEqual, 0), QZDB_E_NOT_SUPPORTED);
    EXPECT_NE(LastError().find("Unsupported column: 3 for type string"), std::string::npos) << LastError();
}

TEST_F(ConditionFactories, RefusedPathsLeaveTheirMessageAsTheLastError)
{
    struct Case
    {
        const char* what;
        std::function<int32_t(IQZDBCondition**)> call;
        const char* message;
    };
    const Case cases[] = {
        {"unknown drive", [](IQZDBCondition** o) { return QZDBCreateDirCondition(o, u"Q:\\x"); },
         "unexpected Locationtype!"},
        {"unknown file drive", [](IQZDBCondition** o) { return QZDBCreateFileCondition(o, u"Q:\\x.mp3"); },
         "unexpected Locationtype!"},
        {"share without root",
         [](IQZDBCondition** o) { return QZDBCreateFileConditionByVolume(o, u"\\a\\b.mp3", 0, nullptr, 4); },
         "no share root"},
        {"unknown location",
         [](IQZDBCondition** o) { return QZDBCreateFileConditionByVolume(o, u"\\a\\b.mp3", 1, nullptr, 7); },
         "unexpected Locationtype! 7"},
        {"directory on empty share",
         [](IQZDBCondition** o) { return QZDBCreateDirConditionByVolume(o, u"\\a\\", 1, u"", 4); }, "no share root"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A text of an earlier call that must not survive.
        Out before;
        ASSERT_EQ(QZDBCreateColumnCondition(&before.p, qzdbcolRefVolumeID, u"x", qzdbcmpEqual, 0),
                  QZDB_E_NOT_SUPPORTED);
        Out out;
        EXPECT_EQ(c.call(&out.p), QZDB_E_INVALIDARG);
        EXPECT_NE(LastError().find(c.message), std::string::npos) << LastError();
        EXPECT_EQ(LastError().find("Unsupported column"), std::string::npos) << LastError();
    }
}

TEST_F(ConditionFactories, TwoExtensionsCombineIntoOneList)
{
    Out mp3;
    Out wav;
    Out artist;
    ASSERT_EQ(QZDBCreateExtensionCondition(&mp3.p, u"mp3"), QZDB_OK);
    ASSERT_EQ(QZDBCreateExtensionCondition(&wav.p, u"wav"), QZDB_OK);
    ASSERT_EQ(QZDBCreateColumnCondition(&artist.p, qzdbcolArtist, u"a", qzdbcmpEqual, 0), QZDB_OK);

    Out list;
    ASSERT_EQ(QZDBCombineConditions(&list.p, mp3.p, wav.p, 0), QZDB_OK);
    EXPECT_EQ(list.p, mp3.p);
    EXPECT_EQ(static_cast<CExtensionCnd*>(mp3.p)->GetExtensionCount(), 2);
    EXPECT_EQ(static_cast<CBaseCondition*>(mp3.p)->RefCount(), 2);

    Out both;
    ASSERT_EQ(QZDBCombineConditions(&both.p, artist.p, wav.p, 1), QZDB_OK);
    auto* combined = dynamic_cast<CCombinedCondition*>(both.p);
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->GetLeft(), artist.p);
    EXPECT_EQ(combined->GetRight(), wav.p);
    EXPECT_EQ(static_cast<CBaseCondition*>(wav.p)->RefCount(), 2);
}

TEST_F(ConditionFactories, FilesWithApostrophesAreFoundThroughTheMapsDatabase)
{
    CDBAccess* connection = Connection();
    ASSERT_NE(connection, nullptr) << LastError();
    FBL::IDatabase* db = connection->GetDatabase();
    const int dir = std::stoi(One(db, u"EXECUTE PROCEDURE SP_GET_DIRID('\\Rock''n\\Roll\\', 0, 'Vol', 4660, 'NTFS', 1, "
                                      u"'E:\\', NULL)"));
    const int file = qzdbatest::NewFile(db, dir, u"it's.mp3", 0);
    const int shareDir = std::stoi(One(db, u"EXECUTE PROCEDURE SP_GET_DIRID('\\music\\o''k\\', 0, 'Vol', 0, 'NTFS', 4, "
                                           u"'\\\\server\\share\\', NULL)"));
    const int shareFile = qzdbatest::NewFile(db, shareDir, u"y'z.mp3", 0);

    struct Case
    {
        std::function<int32_t(IQZDBCondition**)> make;
        int expected;
    };
    const Case cases[] = {
        {[](IQZDBCondition** o) { return QZDBCreateFileCondition(o, u"E:\\Rock'n\\Roll\\IT'S.MP3"); }, file},
        {[](IQZDBCondition** o) { return QZDBCreateDirCondition(o, u"E:\\Rock'n\\Roll"); }, file},
        {[](IQZDBCondition** o) { return QZDBCreatePathCondition(o, u"E:\\Rock'n\\Roll\\it's.mp3", qzdbcmpEqual); },
         file},
        {[](IQZDBCondition** o) { return QZDBCreateFileCondition(o, u"M:\\o'k\\Y'Z.mp3"); }, shareFile},
        {[](IQZDBCondition** o) { return QZDBCreateDirCondition(o, u"M:\\o'k\\"); }, shareFile},
        {[](IQZDBCondition** o) {
             return QZDBCreateFileConditionByVolume(o, u"\\music\\o'k\\y'z.mp3", 0, u"\\\\server\\share", 4);
         },
         shareFile},
    };
    for (const Case& c : cases)
    {
        Out condition;
        ASSERT_EQ(c.make(&condition.p), QZDB_OK);
        CWideString sql(u"SELECT C_FileID FROM T_Files WHERE ");
        CBaseCondition::FromInterface(condition.p)->WriteSQL(connection, sql, nullptr);
        SCOPED_TRACE(sql.ToUtf8());
        EXPECT_EQ(Sql(db, {sql.ToU16String()}), std::vector<std::string>{std::to_string(c.expected)});
    }

    // The current user's visibility needs the user row of the map's database.
    Out visible;
    ASSERT_EQ(QZDBCreateVisibilityCondition(&visible.p, 1, 0), QZDB_OK);
    const std::string text = Nested(visible.p);
    EXPECT_EQ(text.rfind("( (C_RefUserID IS NULL OR C_RefUserID=", 0), 0u) << text;
    EXPECT_NE(text.find(") AND bin_and(C_FileFlags,1)=0)"), std::string::npos) << text;
}

}  // namespace
