// Volumes and directories looked up through the process-wide access map and
// its factory slots, with drives of a drive map of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/DBDirectory.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

// A serial no other suite of this program uses: they share the database.
constexpr int32_t kSerial = 0x5E7A1B0C;

template <class T>
struct Held
{
    T* p = nullptr;
    ~Held()
    {
        if (p != nullptr)
            p->Release();
    }
    T* operator->() const { return p; }
};

class VolumeLookup : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        const std::string root = telu::test::MakeTempFolder("volume_drives");
        std::filesystem::create_directories(root + "/e/Music/Rock");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = kSerial;
        e.label = CWideString(u"Data");
        e.fileSystem = CWideString(u"NTFS");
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

    static FBL::IDatabase* Db()
    {
        CGlobalMapRef global;
        if (global.map == nullptr)
            return nullptr;
        CErrorStatus status;
        CDBAccess* connection = global.map->GetDBAccessPtr(status);
        return connection != nullptr ? connection->GetDatabase() : nullptr;
    }
    static int Volume(FBL::IDatabase* db, const std::u16string& name, int32_t serial, int32_t location,
                      const std::u16string& drive)
    {
        return std::stoi(One(db, u"EXECUTE PROCEDURE SP_GET_LOC_VOLUME_ID(" + Lit(name) + u"," + Num(serial) +
                                     u",'NTFS'," + Num(location) + u"," + Lit(drive) + u")"));
    }
    static int32_t IdOf(IQZDBVolume* volume)
    {
        int32_t id = -1;
        EXPECT_EQ(volume->GetVolumeID(&id), 0);
        return id;
    }
};

TEST_F(VolumeLookup, FindsVolumesByIdentityPathAndId)
{
    FBL::IDatabase* db = Db();
    ASSERT_NE(db, nullptr);
    const int fixed = Volume(db, u"Data", kSerial, 1, u"E:");
    const int share = Volume(db, u"Share", 0, 4, u"\\\\srv\\it's\\");

    Held<IQZDBVolume> v;
    // A fixed disk is found by its serial; the drive text plays no part.
    ASSERT_EQ(IQZDBVolume::ConstructVolume(&v.p, 1, kSerial, u"Z:\\whatever'"), 0);
    EXPECT_EQ(IdOf(v.p), fixed);
    CWideString text(u"untouched");
    EXPECT_EQ(v->GetNetworkShare(text), QZDB_E_NOT_NETWORK_VOLUME);
    EXPECT_EQ(text.ToUtf8(), "untouched");
    EXPECT_EQ(v->GetDrive(text), 0);
    EXPECT_EQ(text.ToUtf8(), "E:\\");
    CWideString name;
    int32_t location = 0;
    EXPECT_EQ(v->GetVolumeName(name), 0);
    EXPECT_EQ(v->GetLocation(&location), 0);
    EXPECT_EQ(name.ToUtf8() + "/" + std::to_string(location), "Data/1");
    v.p->Release();
    v.p = nullptr;

    // A share with an apostrophe, with or without its trailing backslash.
    for (const char16_t* drive : {u"\\\\srv\\it's", u"\\\\srv\\it's\\"})
    {
        ASSERT_EQ(IQZDBVolume::ConstructVolume(&v.p, 4, 0, drive), 0) << CWideString(drive).ToUtf8();
        EXPECT_EQ(IdOf(v.p), share);
        EXPECT_EQ(v->GetNetworkShare(text), 0);
        EXPECT_EQ(text.ToUtf8(), "\\\\srv\\it's\\");
        v.p->Release();
        v.p = nullptr;
    }

    // By path and by id.
    ASSERT_EQ(IQZDBVolume::ConstructLocalVolume(&v.p, u"E:\\Music\\song.mp3"), 0);
    EXPECT_EQ(IdOf(v.p), fixed);
    v.p->Release();
    v.p = nullptr;
    ASSERT_EQ(IQZDBVolume::Construct(&v.p, share), 0);
    EXPECT_EQ(IdOf(v.p), share);
    v.p->Release();
    v.p = nullptr;

    struct Case
    {
        const char* what;
        int32_t (*lookup)(IQZDBVolume**);
        int32_t result;
    };
    const Case failures[] = {
        {"location 0", [](IQZDBVolume** out) { return IQZDBVolume::ConstructVolume(out, 0, kSerial, u"E:"); },
         QZDB_E_INVALIDARG},
        {"location 5", [](IQZDBVolume** out) { return IQZDBVolume::ConstructVolume(out, 5, kSerial, u"E:"); },
         QZDB_E_INVALIDARG},
        {"unknown id", [](IQZDBVolume** out) { return IQZDBVolume::Construct(out, 999999); }, QZDB_E_OUTOFMEMORY},
        {"unknown serial", [](IQZDBVolume** out) { return IQZDBVolume::ConstructVolume(out, 2, 0x4321, nullptr); },
         QZDB_E_OUTOFMEMORY},
        {"unknown drive", [](IQZDBVolume** out) { return IQZDBVolume::ConstructLocalVolume(out, u"Q:\\a.mp3"); },
         QZDB_E_NOT_FOUND},
    };
    for (const Case& c : failures)
    {
        IQZDBVolume* out = nullptr;
        EXPECT_EQ(c.lookup(&out), c.result) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
}

TEST_F(VolumeLookup, AnAbsentMediumHasNoDriveAndLeavesThePathAlone)
{
    FBL::IDatabase* db = Db();
    ASSERT_NE(db, nullptr);
    const int removable = Volume(db, u"Stick", 0x5555, 2, u"G:");
    Held<IQZDBVolume> v;
    ASSERT_EQ(IQZDBVolume::Construct(&v.p, removable), 0);
    QzPath path(CWideString(u"C:\\keep\\"));
    EXPECT_EQ(v->GetDrive(path), QZDB_E_NOT_FOUND);
    EXPECT_EQ(path.GetPath().ToUtf8(), "C:\\keep\\");
}

TEST_F(VolumeLookup, RemovingAVolumeLeavesNoneOfItsRows)
{
    FBL::IDatabase* db = Db();
    ASSERT_NE(db, nullptr);
    const int dir = DirId(db, u"\\Gone\\", 1, 0x7777);
    const int file = NewFile(db, dir, u"a.mp3");
    Exec(db, {u"INSERT INTO T_BackupInfo (C_RefFileID, C_FilenameID, C_DirectoryID) VALUES (" + Num(file) + u"," +
              Num(NameId(db, u"a.mp3")) + u"," + Num(dir) + u")"});
    const std::string volume = One(db, u"SELECT C_RefVolumeID FROM T_Directory WHERE C_DirectoryID=" + Num(dir));
    const int kept = DirId(db, u"\\Kept\\", 1, 0x8888);

    ASSERT_EQ(IQZDBVolume::RemoveVolume(std::stoi(volume)), 0);
    const std::u16string id = CWideString::FromUtf8(volume).ToU16String();
    EXPECT_EQ(One(db, u"SELECT (SELECT COUNT(*) FROM T_Volume WHERE C_VolumeID=" + id +
                          u") + (SELECT COUNT(*) FROM T_Directory WHERE C_RefVolumeID=" + id +
                          u") + (SELECT COUNT(*) FROM T_Files WHERE C_FileID=" + Num(file) +
                          u") + (SELECT COUNT(*) FROM T_BackupInfo WHERE C_DirectoryID=" + Num(dir) +
                          u") FROM RDB$DATABASE"),
              "0");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM T_Directory WHERE C_DirectoryID=" + Num(kept)), "1");
}

TEST_F(VolumeLookup, ExplicitVolumesSelectTheSubtreeAndOnlyLocationsOneToFourAreLookedUp)
{
    CGlobalMapRef global;
    ASSERT_NE(global.map, nullptr);
    Held<IQZDBDirectory> created;
    ASSERT_EQ(global.map->CreateDir(&created.p, u"\\Sub\\A\\B\\", 1, u"Data", u"NTFS", kSerial, u"E:", 0), 0);
    ASSERT_EQ(created->Commit(), 0);

    struct Case
    {
        const char* what;
        int32_t location;
        int32_t serial;
        const char16_t* drive;
        int32_t status;
        int rows;
    };
    const Case cases[] = {
        {"its own volume", 1, kSerial, u"E:", 0, 3},
        // The drive text plays no part: the volume is location and serial.
        {"another drive text", 1, kSerial, u"X:", 0, 3},
        {"no drive text", 1, kSerial, nullptr, 0, 3},
        {"another serial", 1, kSerial + 1, u"E:", QZDB_E_DIRECTORY_NOT_IN_DB, 0},
        {"another location", 2, kSerial, u"E:", QZDB_E_DIRECTORY_NOT_IN_DB, 0},
        {"location 0", 0, kSerial, u"E:", QZDB_E_INVALIDARG, 0},
        {"location 5", 5, kSerial, u"E:", QZDB_E_INVALIDARG, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Held<IQZDBDirIterator> subtree;
        ASSERT_EQ(IQZDBDirIterator::GetSubDirs(&subtree.p, u"E:\\Sub", c.location, c.serial, c.drive), c.status);
        int rows = 0;
        if (subtree.p != nullptr)
        {
            ASSERT_EQ(subtree->Execute(), 0);
            IQZDBDirectory* row = nullptr;
            while (subtree->Fetch(&row) == 0)
            {
                ++rows;
                row->Release();
                row = nullptr;
            }
        }
        EXPECT_EQ(rows, c.rows);
        if (c.location == 0 || c.location == 5)
        {
            IQZDBDirectory* direct = reinterpret_cast<IQZDBDirectory*>(0x1);
            EXPECT_EQ(global.map->ConstructDir(&direct, u"E:\\Sub", c.location, kSerial), QZDB_E_INVALIDARG);
            EXPECT_EQ(direct, nullptr);
        }
    }
}

TEST_F(VolumeLookup, TheAccessMapConstructsStoredDirectoriesAndCreatesNewOnes)
{
    CGlobalMapRef global;
    ASSERT_NE(global.map, nullptr);
    FBL::IDatabase* db = Db();
    ASSERT_NE(db, nullptr);
    // The catalogue outlives a test: the folder an earlier run stored goes.
    Exec(db, {u"DELETE FROM T_Directory WHERE C_Directory='\\Music\\Rock\\' AND C_RefVolumeID IN (SELECT "
              u"C_VolumeID FROM T_Volume WHERE C_VolumeSerial=" + Num(kSerial) + u")"});

    // Not stored yet: the lookup refuses, the factory makes a new object.
    Held<IQZDBDirectory> missing;
    EXPECT_EQ(global.map->ConstructDir(&missing.p, u"E:\\Music\\Rock", 1, kSerial), QZDB_E_DIRECTORY_NOT_IN_DB);
    EXPECT_EQ(missing.p, nullptr);
    Held<IQZDBDirectory> created;
    ASSERT_EQ(global.map->CreateDir(&created.p, u"\\Music\\Rock\\", 1, u"Data", u"NTFS", kSerial, u"E:\\", 0), 0);
    int32_t inDb = -1;
    int32_t id = 0;
    EXPECT_EQ(created->IsInDB(&inDb), 0);
    EXPECT_EQ(created->GetDirectoryID(&id), 0);
    EXPECT_EQ(std::to_string(inDb) + "/" + std::to_string(id), "0/-1");
    ASSERT_EQ(created->Commit(), 0);
    created->GetDirectoryID(&id);
    EXPECT_EQ(One(db, u"SELECT V.C_Drive FROM T_Directory D JOIN T_Volume V ON V.C_VolumeID=D.C_RefVolumeID "
                      u"WHERE D.C_DirectoryID=" + Num(id)),
              "E:");
    Held<IQZDBDirectory> badLocation;
    EXPECT_EQ(global.map->CreateDir(&badLocation.p, u"\\x\\", 0, u"", u"", 0, u"E:", 0), QZDB_E_INVALIDARG);
    EXPECT_EQ(badLocation.p, nullptr);

    // Stored: found with or without the trailing backslash, by path and by id.
    for (const char16_t* path : {u"E:\\Music\\Rock", u"E:\\Music\\Rock\\"})
    {
        Held<IQZDBDirectory> found;
        ASSERT_EQ(global.map->ConstructDir(&found.p, path, 1, kSerial), 0) << CWideString(path).ToUtf8();
        int32_t foundId = 0;
        found->GetDirectoryID(&foundId);
        EXPECT_EQ(foundId, id);
        CWideString full;
        EXPECT_EQ(found->GetFullPath(full), 0);
        EXPECT_EQ(full.ToUtf8(), "E:\\Music\\Rock\\");
    }
    // Texts beyond the path limits are refused, not read as the volume's
    // root folder (which is stored: the commit above made the parents).
    Held<IQZDBDirectory> root;
    ASSERT_EQ(global.map->ConstructDir(&root.p, u"E:\\", 1, kSerial), 0);
    for (size_t length : {256u, 300u, 1000u})
    {
        const std::u16string tooLong = u"E:\\" + std::u16string(length, u'a') + u"\\";
        Held<IQZDBDirectory> refused;
        EXPECT_EQ(global.map->ConstructDir(&refused.p, tooLong.c_str(), 1, kSerial), QZDB_E_INVALIDARG) << length;
        EXPECT_EQ(refused.p, nullptr) << length;
    }
    Held<IQZDBDirectory> byId;
    ASSERT_EQ(IQZDBDirectory::ConstructDir(&byId.p, id), 0);
    Held<IQZDBDirectory> unknownId;
    EXPECT_EQ(IQZDBDirectory::ConstructDir(&unknownId.p, id + 100000), QZDB_E_FAIL);
    EXPECT_EQ(unknownId.p, nullptr);
    Held<IQZDBDirectory> local;
    ASSERT_EQ(IQZDBDirectory::ConstructLocalDir(&local.p, u"E:\\Music\\Rock"), 0);
    int32_t localId = 0;
    local->GetDirectoryID(&localId);
    EXPECT_EQ(localId, id);
    Held<IQZDBDirectory> unknownDrive;
    EXPECT_EQ(IQZDBDirectory::ConstructLocalDir(&unknownDrive.p, u"Q:\\Music"), QZDB_E_FAIL);
    EXPECT_EQ(unknownDrive.p, nullptr);

    // A share's folder: found by its share root, whichever way the path ends.
    Held<IQZDBDirectory> onShare;
    ASSERT_EQ(global.map->CreateDir(&onShare.p, u"\\It's\\", 4, u"", u"", 0, u"\\\\srv\\share'\\", 0), 0);
    ASSERT_EQ(onShare->Commit(), 0);
    int32_t shareId = 0;
    onShare->GetDirectoryID(&shareId);
    for (const char16_t* path : {u"\\\\srv\\share'\\It's", u"\\\\srv\\share'\\It's\\"})
    {
        Held<IQZDBDirectory> found;
        ASSERT_EQ(global.map->ConstructDir(&found.p, path, 4, 0), 0) << CWideString(path).ToUtf8();
        int32_t foundId = 0;
        found->GetDirectoryID(&foundId);
        EXPECT_EQ(foundId, shareId);
        CWideString share;
        EXPECT_EQ(found->GetNetworkShare(share), 0);
        EXPECT_EQ(share.ToUtf8(), "\\\\srv\\share'\\");
    }

    // The subtree of \Music\ and the watched roots.
    Held<IQZDBDirIterator> subtree;
    ASSERT_EQ(IQZDBDirIterator::GetSubDirs(&subtree.p, u"E:\\Music"), 0);
    ASSERT_EQ(subtree->Execute(), 0);
    int rows = 0;
    IQZDBDirectory* row = nullptr;
    while (subtree->Fetch(&row) == 0)
    {
        ++rows;
        row->Release();
        row = nullptr;
    }
    EXPECT_EQ(rows, 2);
    Held<IQZDBDirIterator> notStored;
    EXPECT_EQ(IQZDBDirIterator::GetSubDirs(&notStored.p, u"E:\\Other"), QZDB_E_DIRECTORY_NOT_IN_DB);

    byId->SetFlags(qzdbdfWatched);
    ASSERT_EQ(byId->Commit(), 0);
    Held<IQZDBDirIterator> watched;
    ASSERT_EQ(global.map->GetDirsWithFlags(&watched.p, qzdbdfWatched, qzdbfmAll), 0);
    ASSERT_EQ(watched->Execute(), 0);
    bool found = false;
    while (watched->Fetch(&row) == 0)
    {
        int32_t flags = 0;
        int32_t watchedId = 0;
        row->GetFlags(&flags);
        row->GetDirectoryID(&watchedId);
        EXPECT_NE(flags & qzdbdfWatched, 0);
        found = found || watchedId == id;
        row->Release();
        row = nullptr;
    }
    EXPECT_TRUE(found);
}

}  // namespace
