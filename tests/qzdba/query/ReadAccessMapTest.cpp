// Reads and file rows through the process-wide access map, with drives of
// a drive map of the test's own so that rows compose their full paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

class ReadThroughAccessMap : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        const std::string root = telu::test::MakeTempFolder("read_drives");
        std::filesystem::create_directories(root + "/e");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = 0x1234;
        map->SetDrive(u'E', e);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"E:\\");
    }
    void TearDown() override
    {
        CDBAccessMap::LogoutGlobalMap();
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"E:\\");
        FreshServerTest::TearDown();
    }

    static CDBAccess* Connection() { return qzdbatest::ThreadConnection(); }
};

TEST_F(ReadThroughAccessMap, FlatFunctionsReadAFileAndItsFullPath)
{
    CDBAccess* connection = Connection();
    ASSERT_NE(connection, nullptr);
    FBL::IDatabase* db = connection->GetDatabase();
    const int dir = DirId(db, u"\\Music\\Rock'n\\", 1, 0x1234);
    const int file = NewFile(db, dir, u"song's.mp3", 0x1, u", C_Title", u", 'Song'");

    IQZDBDataSet* row = nullptr;
    ASSERT_EQ(QZDBGetFileDataSet(&row, file, qzdbcolFileID | qzdbcolFilename | qzdbcolDirectory), 0);
    ASSERT_NE(row, nullptr);
    CWideString text;
    EXPECT_EQ(row->GetTitle(text), 0);
    EXPECT_EQ(text.ToUtf8(), "Song");
    EXPECT_EQ(row->GetDrive(text), 0);
    EXPECT_EQ(text.ToUtf8(), "E:\\");
    EXPECT_EQ(row->GetFullPath(text), 0);
    EXPECT_EQ(text.ToUtf8(), "E:\\Music\\Rock'n\\song's.mp3");
    QzPath path;
    EXPECT_EQ(row->GetFullPath(path), 0);
    EXPECT_EQ(path.GetPath().ToUtf8(), "E:\\Music\\Rock'n\\song's.mp3");
    EXPECT_EQ(row->Release(), 0);

    // A file id that does not exist: no row.
    EXPECT_EQ(QZDBGetFileDataSet(&row, file + 1000, TColumnSet(qzdbcolFileID)), QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(row, nullptr);

    // The read of the flat function and of the map's slot.
    IQZDBRead* read = nullptr;
    ASSERT_EQ(QZDBCreateRead(nullptr, &read), 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false), 0);
    int32_t count = 0;
    EXPECT_EQ(read->Count(&count), 0);
    EXPECT_EQ(count, AnsweredNumber(One(db, u"SELECT COUNT(*) FROM T_Files")));
    EXPECT_EQ(read->Release(), 0);
}

}  // namespace
