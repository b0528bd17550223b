// The path splitter over a drive map of temporary folders: local, removable,
// mapped network and UNC paths, unknown drives, apostrophes and non-ASCII
// names.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/PathSplitter.h"
#include "tests/support/FirebirdFixture.h"

namespace {

using qzdba::CDBDirInfo;
using qzdba::CDBFileInfo;
using qzdba::CDBVolumeInfo;

// Drives E: (fixed), G: (removable), M: (mapped to a folder of a share) and
// the share \\server\share itself, on the process-wide volume manager.
class PathSplitter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = telu::test::MakeTempFolder("splitter");
        for (const char* folder : {"e", "g", "share/music"})
            std::filesystem::create_directories(root + "/" + folder);
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        map->SetDrive(u'E', Letter("e", platform::DRIVE_FIXED, 0x1234));
        map->SetDrive(u'G', Letter("g", platform::DRIVE_REMOVABLE, 0x80000001));
        platform::VolumeConfig music;
        music.type = platform::DRIVE_REMOTE;
        music.unc = u"\\\\server\\share\\music";
        map->SetDrive(u'M', music);
        map->SetShare(u"server", u"share", Letter("share", platform::DRIVE_REMOTE, 0x4444));
        platform::SetDriveMapOverride(map);
        Forget();
    }
    void TearDown() override
    {
        platform::SetDriveMapOverride(nullptr);
        Forget();
    }
    // The process-wide manager keeps drives it validated under another map.
    static void Forget()
    {
        for (const char16_t* drive : {u"E:\\", u"G:\\", u"M:\\", u"Q:\\"})
            qzdba::VolumeManager().InvalidateDrive(drive);
    }
    platform::VolumeConfig Letter(const std::string& folder, uint32_t type, uint32_t serial)
    {
        platform::VolumeConfig config;
        config.hostPath = root + "/" + folder;
        config.type = type;
        config.serial = serial;
        config.label = CWideString(u"Vol'A");
        config.fileSystem = CWideString(u"NTFS");
        return config;
    }

    std::string root;
};

std::string Text(const CWideString& s) { return s.ToUtf8(); }

TEST_F(PathSplitter, FilePathsGiveTheStoredVolumeDirectoryAndName)
{
    struct Case
    {
        const char16_t* path;
        const char* drive;
        int32_t location;
        const char* serial;
        const char* directory;
        const char* fileName;
        const char* volumeName;
    };
    const Case cases[] = {
        {u"E:\\Music\\Song.MP3", "E:", 1, "'4660'", "'\\Music\\'", "'song.mp3'", "'Vol''A'"},
        {u"E:\\Rock'n\\x.mp3", "E:", 1, "'4660'", "'\\Rock''n\\'", "'x.mp3'", "'Vol''A'"},
        {u"E:\\top.wav", "E:", 1, "'4660'", "'\\'", "'top.wav'", "'Vol''A'"},
        // A serial above 2^31 is stored as the signed column holds it.
        {u"G:\\Stick\\A.ogg", "G:", 2, "'-2147483647'", "'\\Stick\\'", "'a.ogg'", "'Vol''A'"},
        // Mapped drive: the share root and its serial, and the folder the
        // letter points at in front of the directory.
        {u"M:\\a\\B.mp3", "\\\\server\\share", 4, "'17476'", "'\\music\\a\\'", "'b.mp3'", nullptr},
        // UNC paths: the volume manager is not asked.
        {u"\\\\srv\\share\\a\\b.mp3", "\\\\srv\\share", 4, "'0'", "'\\a\\'", "'b.mp3'", "''"},
        {u"\\\\srv\\it's\\x.mp3", "\\\\srv\\it's", 4, "'0'", "'\\'", "'x.mp3'", "''"},
        // Non-ASCII capitals are lower-cased too.
        {u"E:\\Ärzte\\ÜBER ÖL.MP3", "E:", 1, "'4660'", "'\\Ärzte\\'", "'über öl.mp3'", "'Vol''A'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(CWideString(c.path).ToUtf8());
        const CDBFileInfo info(c.path);
        EXPECT_EQ(Text(info.GetDrive()), c.drive);
        EXPECT_EQ(info.GetLocation(), c.location);
        EXPECT_EQ(Text(info.GetQuotedSerial()), c.serial);
        EXPECT_EQ(Text(info.GetQuotedDirectory()), c.directory);
        EXPECT_EQ(Text(info.GetQuotedFileName()), c.fileName);
        if (c.volumeName != nullptr)
        {
            EXPECT_EQ(Text(info.GetQuotedVolumeName()), c.volumeName);
        }
        EXPECT_EQ(Text(info.GetPath()), CWideString(c.path).ToUtf8());
    }
}

TEST_F(PathSplitter, FolderPathsKeepOrLeaveTheirTrailingBackslash)
{
    struct Case
    {
        const char16_t* path;
        const char* directory;
    };
    const Case cases[] = {
        {u"E:\\Music\\Rock", "\\Music\\Rock"},
        {u"E:\\Music\\Rock\\", "\\Music\\Rock\\"},
        {u"E:\\", "\\"},
        {u"M:\\a", "\\music\\a"},
        {u"M:\\", "\\music\\"},
        {u"\\\\srv\\share\\a\\b", "\\a\\b"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(CWideString(c.path).ToUtf8());
        const CDBDirInfo info(c.path, false);
        EXPECT_EQ(Text(info.GetDirectory()), c.directory);
    }
}

TEST_F(PathSplitter, UnknownDrivesHaveNoLocationAndNoVolumeClause)
{
    const CDBFileInfo info(u"Q:\\x\\y.mp3");
    EXPECT_EQ(info.GetLocation(), 0);
    EXPECT_FALSE(info.HasVolumeData());
    CWideString sql;
    try
    {
        info.AppendVolumeCondition(sql);
        ADD_FAILURE() << "no clause for an unknown volume";
    }
    catch (const qzdba::CFBLExtensionException& e)
    {
        EXPECT_EQ(e.GetStatus(), qzdba::QZDB_E_INVALIDARG);
    }
}

TEST_F(PathSplitter, VolumeClausesQuoteTheShareRoot)
{
    CWideString local;
    CDBVolumeInfo(u"E:\\a.mp3").AppendVolumeCondition(local);
    EXPECT_EQ(Text(local), " C_Location=1 AND C_VolumeSerial=4660");
    CWideString share;
    CDBVolumeInfo(u"\\\\srv\\it's\\a.mp3").AppendVolumeCondition(share);
    EXPECT_EQ(Text(share), " C_Location=4 AND C_Drive='\\\\srv\\it''s\\'");
}

TEST_F(PathSplitter, TheInfoKeepsItsOwnCopyOfThePath)
{
    std::u16string path = u"E:\\Music\\a.mp3";
    const CDBFileInfo info(path.c_str());
    path.assign(path.size(), u'x');
    EXPECT_EQ(Text(info.GetPath()), "E:\\Music\\a.mp3");
}

}  // namespace
