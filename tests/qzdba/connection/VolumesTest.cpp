// Drives and volumes over a drive map of temporary folders: lookups by
// serial and by share, locations of paths, and forgetting drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/Drives.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "tests/support/FirebirdFixture.h"

using qzdba::CVolumeManager;

namespace {

class Volumes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = telu::test::MakeTempFolder("volumes");
        for (const char* folder : {"e", "f", "h", "share", "music-share"})
            std::filesystem::create_directories(root + "/" + folder);
        std::filesystem::create_directories(root + "/share/music");
        Install();
    }
    void TearDown() override { platform::SetDriveMapOverride(nullptr); }

    platform::VolumeConfig Letter(const std::string& folder, uint32_t type, uint32_t serial)
    {
        platform::VolumeConfig config;
        config.hostPath = root + "/" + folder;
        config.type = type;
        config.serial = serial;
        config.label = CWideString(u"LABEL");
        config.fileSystem = CWideString(u"NTFS");
        return config;
    }

    void Install()
    {
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        map->SetDrive(u'E', Letter("e", platform::DRIVE_FIXED, 0x1111));
        map->SetDrive(u'F', Letter("f", platform::DRIVE_FIXED, 0x1111));  // same serial as E:
        map->SetDrive(u'G', Letter("g", platform::DRIVE_REMOVABLE, 0x2222));  // no medium yet
        map->SetDrive(u'H', Letter("h", platform::DRIVE_CDROM, 0x3333));
        platform::VolumeConfig music;
        music.type = platform::DRIVE_REMOTE;
        music.unc = u"\\\\server\\share\\music";
        map->SetDrive(u'M', music);
        platform::VolumeConfig whole;
        whole.type = platform::DRIVE_REMOTE;
        whole.unc = u"\\\\server\\share";
        map->SetDrive(u'N', whole);
        map->SetShare(u"server", u"share", Letter("share", platform::DRIVE_REMOTE, 0x4444));
        platform::SetDriveMapOverride(map);
    }

    std::string root;
    CVolumeManager manager;
};

std::string Text(const CWideString& s)
{
    return s.ToUtf8();
}

}  // namespace

TEST_F(Volumes, RootsBySerialComeFromTheMatchingKindOfDrive)
{
    struct Case
    {
        uint32_t serial;
        int32_t location;
        int32_t result;
        const char* root;
    };
    const Case cases[] = {
        {0x1111, qzdba::qzdbvlLocalFixedHD, 0, "E:\\"},  // the lower letter wins a shared serial
        {0x3333, qzdba::qzdbvlLocalCDROM, 0, "H:\\"},
        {0x3333, qzdba::qzdbvlLocalFixedHD, qzdba::QZDB_E_NOT_FOUND, ""},
        {0x2222, qzdba::qzdbvlLocalRemoveable, qzdba::QZDB_E_NOT_FOUND, ""},  // no medium
        {0x1111, qzdba::qzdbvlNetworkDrive, qzdba::QZDB_E_NOT_FOUND, ""},
        {0x9999, qzdba::qzdbvlLocalFixedHD, qzdba::QZDB_E_NOT_FOUND, ""},
    };
    for (const Case& c : cases)
    {
        CWideString found;
        EXPECT_EQ(manager.GetDriveRootBySerial(c.serial, c.location, found), c.result) << std::hex << c.serial;
        EXPECT_EQ(Text(found), c.root) << std::hex << c.serial;
    }
}

TEST_F(Volumes, RootsByShareIgnoreCaseAndKeepMappedFolders)
{
    struct Case
    {
        const char16_t* unc;
        int32_t result;
        const char* root;
    };
    const Case cases[] = {
        {u"\\\\server\\share\\music\\", 0, "M:\\"},
        {u"\\\\SERVER\\Share\\MUSIC\\", 0, "M:\\"},
        {u"\\\\server\\share\\", 0, "N:\\"},
        {u"\\\\server\\other\\", qzdba::QZDB_E_NOT_FOUND, ""},
    };
    for (const Case& c : cases)
    {
        CWideString found;
        EXPECT_EQ(manager.GetDriveRootByUNC(c.unc, found), c.result) << Text(c.unc);
        EXPECT_EQ(Text(found), c.root) << Text(c.unc);
    }
}

TEST_F(Volumes, LocationsAndShareNamesOfPaths)
{
    struct Case
    {
        const char16_t* path;
        int32_t location;
    };
    const Case cases[] = {
        {u"E:\\rock\\a.mp3", qzdba::qzdbvlLocalFixedHD},
        {u"G:\\a.mp3", qzdba::qzdbvlLocalRemoveable},
        {u"H:\\track01.cda", qzdba::qzdbvlLocalCDROM},
        {u"M:\\a.mp3", qzdba::qzdbvlNetworkDrive},
        {u"\\\\server\\share\\a.mp3", qzdba::qzdbvlNetworkDrive},
        {u"rock\\a.mp3", qzdba::qzdbvlNone},
        {u"Q:\\a.mp3", qzdba::qzdbvlNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager.GetLocation(c.path), c.location) << Text(c.path);

    CWideString share, sub;
    EXPECT_EQ(manager.GetUNCName(u"M:\\a.mp3", share, sub), 1);
    EXPECT_EQ(Text(share), "\\\\server\\share\\");
    EXPECT_EQ(Text(sub), "music\\");
    CWideString rootShare, rootSub;
    EXPECT_EQ(manager.GetUNCName(u"N:\\a.mp3", rootShare, rootSub), 1);
    EXPECT_EQ(Text(rootSub), "");
    EXPECT_EQ(manager.GetUNCName(u"E:\\a.mp3", share, sub), 0);

    CWideString label, fileSystem;
    uint32_t serial = 0;
    EXPECT_EQ(manager.GetVolumeData(u"H:\\", &label, &serial, nullptr, nullptr, &fileSystem), 1);
    EXPECT_EQ(serial, 0x3333u);
    EXPECT_EQ(Text(label), "LABEL");
    EXPECT_EQ(manager.GetVolumeData(u"G:\\", &label, &serial, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(manager.GetVolumeData(u"rock", &label, &serial, nullptr, nullptr, nullptr), 0);
}

TEST_F(Volumes, MediaAreSeenAgainOnlyAfterInvalidation)
{
    CWideString found;
    EXPECT_EQ(manager.GetDriveRootBySerial(0x2222, qzdba::qzdbvlLocalRemoveable, found), qzdba::QZDB_E_NOT_FOUND);
    std::filesystem::create_directories(root + "/g");  // the medium comes
    EXPECT_EQ(manager.GetDriveRootBySerial(0x2222, qzdba::qzdbvlLocalRemoveable, found), qzdba::QZDB_E_NOT_FOUND)
        << "cached until invalidated";
    EXPECT_EQ(manager.InvalidateDrive(u"G:\\"), 0);
    EXPECT_EQ(manager.GetDriveRootBySerial(0x2222, qzdba::qzdbvlLocalRemoveable, found), 0);
    EXPECT_EQ(Text(found), "G:\\");

    // Forgetting F: (same serial as E:) leaves E:'s entry.
    EXPECT_EQ(manager.InvalidateDrive(u"F:\\x"), 0);
    EXPECT_EQ(manager.GetDriveRootBySerial(0x1111, qzdba::qzdbvlLocalFixedHD, found), 0);
    EXPECT_EQ(Text(found), "E:\\");

    // A full reset sees a changed serial.
    std::filesystem::remove_all(root + "/g");
    EXPECT_EQ(manager.InvalidateDrive(nullptr), 0);
    EXPECT_EQ(manager.GetDriveRootBySerial(0x2222, qzdba::qzdbvlLocalRemoveable, found), qzdba::QZDB_E_NOT_FOUND);
}

TEST_F(Volumes, SharesWithoutALetterAreCheckedOnce)
{
    EXPECT_EQ(manager.GetUNCLocation(u"\\\\server\\share\\music\\"), 1) << "mapped by M:";
    EXPECT_EQ(manager.GetUNCLocation(u"\\\\server\\other\\"), 0);
    EXPECT_EQ(qzdba::LocationFromDriveType(platform::DRIVE_RAMDISK), qzdba::qzdbvlNone);
    EXPECT_EQ(qzdba::LocationFromDriveType(platform::DRIVE_NO_ROOT_DIR), qzdba::qzdbvlNone);
}
