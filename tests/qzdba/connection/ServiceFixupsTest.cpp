// The repairs the service runs after its login, on the test server's
// database through the process-wide map, with a drive map of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Volumes.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

constexpr uint32_t kSerialE = 0x5e71a;

class ServiceFixups : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        const std::string root = telu::test::MakeTempFolder("fixup_drives");
        std::filesystem::create_directories(root + "/e");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = kSerialE;
        e.label = CWideString(u"Bob's Disk");
        map->SetDrive(u'E', e);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"E:\\");
        ClearLegacyValues();
    }
    void TearDown() override
    {
        CDBAccessMap::LogoutGlobalMap();
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"E:\\");
        ClearLegacyValues();
        FreshServerTest::TearDown();
    }

    static void ClearLegacyValues()
    {
        platform::RegKey config = MachineKey(kConfigKey);
        config.DeleteValue(u"UseLocalhost");
        config.DeleteValue(u"Charset");
        config.DeleteValue(u"Collation 1");
    }

    static FBL::IDatabase* Database()
    {
        CGlobalMapRef global;
        if (global.map == nullptr)
            return nullptr;
        CErrorStatus status;
        CDBAccess* connection = global.map->GetDBAccessPtr(status);
        return connection != nullptr ? connection->GetDatabase() : nullptr;
    }

    static std::string NullFlag(FBL::IDatabase* db)
    {
        return One(db, u"SELECT COALESCE(RDB$NULL_FLAG, -1) FROM RDB$RELATION_FIELDS WHERE "
                       u"RDB$RELATION_NAME='T_FILES' AND RDB$FIELD_NAME='C_USAGECOUNTER'");
    }
};

TEST_F(ServiceFixups, NullableUsageCounterGetsZerosDefaultAndNotNull)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    // The column as an older schema made it: nullable, no default.
    ASSERT_EQ(RunFailure(db, {u"ALTER TABLE T_FILES ALTER C_USAGECOUNTER DROP NOT NULL",
                              u"ALTER TABLE T_FILES ALTER C_USAGECOUNTER DROP DEFAULT"}),
              "");
    ASSERT_EQ(NullFlag(db), "-1");
    const int dir = DirId(db, u"\\Fix\\", 1, 0x77);
    const int withNull = NewFile(db, dir, u"null.mp3", 0, u", C_UsageCounter", u", NULL");
    const int withValue = NewFile(db, dir, u"seven.mp3", 0, u", C_UsageCounter", u", 7");
    ASSERT_EQ(One(db, u"SELECT COALESCE(C_UsageCounter, -1) FROM T_Files WHERE C_FileID=" + Num(withNull)), "-1");

    EXPECT_EQ(QZDBCheckDBDesign(), 0);

    EXPECT_EQ(One(db, u"SELECT C_UsageCounter FROM T_Files WHERE C_FileID=" + Num(withNull)), "0");
    EXPECT_EQ(One(db, u"SELECT C_UsageCounter FROM T_Files WHERE C_FileID=" + Num(withValue)), "7");
    EXPECT_EQ(NullFlag(db), "1");
    const int fresh = NewFile(db, dir, u"fresh.mp3");
    EXPECT_EQ(One(db, u"SELECT C_UsageCounter FROM T_Files WHERE C_FileID=" + Num(fresh)), "0");
    EXPECT_NE(RunFailure(db, {u"UPDATE T_Files SET C_UsageCounter=NULL WHERE C_FileID=" + Num(fresh)}), "");

    // Already NOT NULL: a second run leaves the column as it is.
    EXPECT_EQ(QZDBCheckDBDesign(), 0);
    EXPECT_EQ(NullFlag(db), "1");
}

TEST_F(ServiceFixups, LegacyRegistryValuesAreWrittenOnlyWhenMissing)
{
    // The values name the system's code page, which the older programs work
    // in, never this program's own (UTF-8, which has no WIN character set).
    struct Case
    {
        const char* name;
        const char16_t* systemCodePage;  // the registry's "ACP"; null: none
        uint32_t useLocalhost;  // 0xffffffff: leave missing
        const char16_t* charset;
        const char16_t* collation;
        uint32_t expectedUseLocalhost;  // 0xffffffff: still missing
        std::string expectedCharset;
        std::string expectedCollation;
    };
    const Case cases[] = {
        {"all missing", nullptr, 0xffffffff, nullptr, nullptr, 0xffffffff, "WIN1252", "QZ_WIN1252_NC"},
        {"all missing, system code page 1250", u"1250", 0xffffffff, nullptr, nullptr, 0xffffffff, "WIN1250",
         "QZ_WIN1250_NC"},
        {"all present", nullptr, 1, u"UTF8", u"QZ'Other", 0, "UTF8", "QZ'Other"},
        {"localhost already off", nullptr, 0, u"WIN1250", u"X", 0, "WIN1250", "X"},
        // What earlier builds wrote (this program's own code page) cannot be attached with.
        {"UTF-8 values of earlier builds", nullptr, 0xffffffff, u"WIN65001", u"QZ_WIN65001_NC", 0xffffffff, "WIN1252",
         "QZ_WIN1252_NC"},
    };
    platform::RegKey nls = MachineKey(u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClearLegacyValues();
        nls.DeleteValue(u"ACP");
        if (c.systemCodePage != nullptr)
            nls.SetString(u"ACP", c.systemCodePage);
        platform::RegKey config = MachineKey(kConfigKey);
        if (c.useLocalhost != 0xffffffff)
            config.SetDword(u"UseLocalhost", c.useLocalhost);
        if (c.charset != nullptr)
            config.SetString(u"Charset", c.charset);
        if (c.collation != nullptr)
            config.SetString(u"Collation 1", c.collation);

        EXPECT_EQ(QZDBCheckDBDesign(), 0);

        platform::RegKey after = MachineKey(kConfigKey);
        uint32_t useLocalhost = 0xffffffff;
        after.GetDword(u"UseLocalhost", useLocalhost);
        EXPECT_EQ(useLocalhost, c.expectedUseLocalhost);
        CWideString text;
        EXPECT_EQ(after.GetString(u"Charset", text), 0u);
        EXPECT_EQ(text.ToUtf8(), c.expectedCharset);
        EXPECT_EQ(after.GetString(u"Collation 1", text), 0u);
        EXPECT_EQ(text.ToUtf8(), c.expectedCollation);
    }
    nls.DeleteValue(u"ACP");
}

TEST_F(ServiceFixups, FilesOfAnEmptyExtensionGetTheirNamesExtension)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    const std::string empty =
        One(db, u"EXECUTE BLOCK RETURNS (ID INTEGER) AS BEGIN ID = GEN_ID(G_ExtensionID, 1); "
                u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (:ID, ''); SUSPEND; END");
    ASSERT_NE(empty.find_first_of("0123456789"), std::string::npos) << empty;
    const int dir = DirId(db, u"\\Ext\\", 1, 0x78);
    const int song = NewFile(db, dir, u"it's.flac");
    const int other = NewFile(db, dir, u"keep.ogg");
    const std::string otherExtension = One(db, u"SELECT C_RefExtensionID FROM T_Files WHERE C_FileID=" + Num(other));
    ASSERT_EQ(RunFailure(db, {u"UPDATE T_Files SET C_RefExtensionID=" + CWideString::FromUtf8(empty).ToU16String() +
                              u" WHERE C_FileID=" + Num(song)}),
              "");

    EXPECT_EQ(QZDBCheckDBDesign(), 0);

    const std::string expected =
        One(db, u"EXECUTE PROCEDURE SP_GET_EXTENSIONID2(" + Num(NameId(db, u"it's.flac")) + u")");
    EXPECT_NE(expected, empty);
    EXPECT_EQ(One(db, u"SELECT C_RefExtensionID FROM T_Files WHERE C_FileID=" + Num(song)), expected);
    EXPECT_EQ(One(db, u"SELECT C_RefExtensionID FROM T_Files WHERE C_FileID=" + Num(other)), otherExtension);
}

TEST_F(ServiceFixups, EmptyVolumeNamesAreFilledFromMountedMediaOnly)
{
    FBL::IDatabase* db = Database();
    ASSERT_NE(db, nullptr);
    struct Case
    {
        const char* name;
        int32_t serial;
        int32_t location;
        std::string expected;
    };
    const Case cases[] = {
        {"mounted fixed volume", static_cast<int32_t>(kSerialE), 1, "Bob's Disk"},
        {"medium not inserted", 0x0bad, 2, ""},
        {"network volume", static_cast<int32_t>(kSerialE), 4, ""},
    };
    std::vector<int> ids;
    for (const Case& c : cases)
        ids.push_back(std::stoi(One(
            db, u"EXECUTE BLOCK RETURNS (ID INTEGER) AS BEGIN ID = GEN_ID(G_VolumeID, 1); "
                u"INSERT INTO T_Volume (C_VolumeID, C_VolumeName, C_VolumeSerial, C_FilesystemName, C_Location, "
                u"C_Drive) VALUES (:ID, '', " + Num(c.serial) + u", 'ext4', " + Num(c.location) +
                u", '\\\\srv\\share'); SUSPEND; END")));

    EXPECT_EQ(QZDBCheckDBDesign(), 0);

    for (size_t i = 0; i < ids.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(One(db, u"SELECT C_VolumeName FROM T_Volume WHERE C_VolumeID=" + Num(ids[i])), cases[i].expected);
    }
    // Only its own rows: a volume of another test's may be in use.
    for (const int id : ids)
        Sql(db, {u"DELETE FROM T_Volume WHERE C_VolumeID=" + Num(id)});
}

TEST_F(ServiceFixups, WithoutAConnectionTheLoginFailureIsTheResult)
{
    MapHolder map(u"Z:\\nowhere\\at\\all\\brenvo.fdb", eOpenExisting | eSuppressInstall);
    EXPECT_LT(static_cast<IQZDBAccess_TELU*>(map.map)->QZDBCheckDBDesign(), 0);
    map->Logout();
}

}  // namespace
