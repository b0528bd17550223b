// The watcher's worker messages against the real server and real folders:
// additions by extension, modifications by time, removals, renames and
// moves, folder scans, the check of all local entries, the one-second delay
// and one event per burst.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/Category.h"
#include "qzdba/library/DBDirectory.h"
#include "service/ScanningUnit.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"

namespace {

using telu::CCheckAllLocalEntriesMsg;
using telu::CExtensionsMap;
using telu::CFileChangeMsg;
using telu::CScanDirectoryMsg;
using telu::CScanningUnit;
using watchertest::CatalogueTest;
using watchertest::DiskTime;
using watchertest::Row;
using watchertest::SetTime;
using watchertest::WaitIdle;
using watchertest::WinText;
using watchertest::WriteFile;

// A clock the test moves; read by the worker.
class TestClock : public platform::Clock
{
public:
    uint64_t NowFileTime() const override { return 0; }
    uint64_t TickCount() const override { return ticks.load(); }
    std::atomic<uint64_t> ticks{1000};
};

class WatcherMessages : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        unit = std::make_unique<CScanningUnit>(s_map, &clock);
        unit->SetChangeDelayMs(0);
    }
    void TearDown() override
    {
        unit->Stop();
        unit.reset();
        CatalogueTest::TearDown();
    }
    // Runs one change to its end.
    void Change(const std::string& oldHost, const std::string& newHost, uint16_t priority = 8)
    {
        const CWideString oldPath = oldHost.empty() ? CWideString() : WinText(oldHost);
        const CWideString newPath = newHost.empty() ? CWideString() : WinText(newHost);
        unit->PostCounted(new CFileChangeMsg(*unit, oldHost.empty() ? nullptr : oldPath.GetString(),
                                             newHost.empty() ? nullptr : newPath.GetString()),
                          priority);
        ASSERT_TRUE(WaitIdle(*unit));
    }
    void Scan(const std::string& host, bool reconcile = false)
    {
        unit->PostCounted(new CScanDirectoryMsg(WinText(host), reconcile), 2);
        ASSERT_TRUE(WaitIdle(*unit));
    }
    std::map<std::string, Row> Rows() { return RowsBelow(folder); }

    TestClock clock;
    std::unique_ptr<CScanningUnit> unit;
};

TEST(WatcherExtensions, KeysIgnoreCaseAndOneLeadingDot)
{
    EXPECT_EQ(CExtensionsMap::Key(CWideString(u".mp3")), CWideString(u"MP3"));
    EXPECT_EQ(CExtensionsMap::Key(CWideString(u"Mp3")), CWideString(u"MP3"));
    EXPECT_EQ(CExtensionsMap::Key(CWideString(u"..mp3")), CWideString(u".MP3"));
    EXPECT_EQ(CExtensionsMap::Key(CWideString()), CWideString());
}

// A scan of a folder whose scan is queued is dropped only when the queued
// one does all it would: scans no fewer subfolders, and removes what is gone
// when the second one would.
TEST(WatcherScanCovers, AQueuedScanTakesInOnlyAScanThatDoesNoMore)
{
    struct Case
    {
        bool queuedReconciles;
        std::set<std::string> queuedLeaves;
        bool laterReconciles;
        std::set<std::string> laterLeaves;
        bool covered;
    };
    const Case cases[] = {
        {false, {}, false, {}, true},
        {false, {}, false, {"a"}, true},
        {false, {"a"}, false, {}, false},
        {false, {"a"}, false, {"a", "b"}, true},
        {false, {"a", "b"}, false, {"a"}, false},
        {false, {"a"}, false, {"b"}, false},
        {false, {}, true, {}, false},
        {true, {}, false, {}, true},
        {true, {"a"}, true, {"a"}, true},
        {true, {"a"}, true, {}, false},
    };
    for (const Case& c : cases)
    {
        CScanDirectoryMsg queued(u"C:\\music\\", c.queuedReconciles);
        queued.LeaveSubfolders(c.queuedLeaves);
        CScanDirectoryMsg later(u"C:\\music\\", c.laterReconciles);
        later.LeaveSubfolders(c.laterLeaves);
        EXPECT_EQ(queued.Covers(later), c.covered)
            << "queued " << c.queuedReconciles << " " << ::testing::PrintToString(c.queuedLeaves) << ", later "
            << c.laterReconciles << " " << ::testing::PrintToString(c.laterLeaves);
    }
}

TEST_F(WatcherMessages, AdditionsTakeWatchedExtensionsOnlyWithTheirTime)
{
    struct Case
    {
        const char* name;
        bool row;
    };
    const Case cases[] = {{"a.mp3", true}, {"B.MP3", true}, {"c.Wav", true}, {"d.txt", false},
                          {"e", false},    {"f.mp3.txt", false}, {"g.txt.mp3", true}};
    for (const Case& c : cases)
    {
        WriteFile(folder + "/" + c.name, "x", 1600000000);
        Change("", folder + "/" + c.name, 12);
    }
    const auto rows = Rows();
    for (const Case& c : cases)
    {
        std::string key = c.name;
        for (char& ch : key)
            ch = static_cast<char>(std::tolower(ch));
        ASSERT_EQ(rows.count(key), c.row ? 1u : 0u) << c.name;
        if (c.row)
        {
            EXPECT_EQ(rows.at(key).time, DiskTime(folder + "/" + c.name)) << c.name;
        }
    }
    // A file gone before its addition ran leaves nothing.
    Change("", folder + "/never.mp3", 12);
    EXPECT_EQ(Rows().count("never.mp3"), 0u);
}

TEST_F(WatcherMessages, ModificationWritesOnlyANewerTimeAndPostsEventsOnlyThen)
{
    watchertest::EventCounter events(Db(), u"EVT_NAKED_NEW_FILE");
    const std::string path = folder + "/song.mp3";
    WriteFile(path, "x", 1600000000);
    Change("", path, 12);
    ASSERT_EQ(events.CountUntil(1), 1);
    const Row first = Rows().at("song.mp3");
    const uint64_t eventsBefore = unit->EventsPosted();

    // Same time: nothing written, no event.
    Change(path, path);
    EXPECT_EQ(Rows().at("song.mp3"), first);
    EXPECT_EQ(unit->EventsPosted(), eventsBefore);

    // A newer time: the row is updated in place, one event.
    SetTime(path, 1700000000);
    Change(path, path);
    const Row second = Rows().at("song.mp3");
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.time, DiskTime(path));
    EXPECT_NE(second.version, first.version);
    EXPECT_EQ(unit->EventsPosted(), eventsBefore + 1);
    EXPECT_EQ(events.CountUntil(2), 2);

    // A modified folder path is ignored.
    const uint64_t eventsNow = unit->EventsPosted();
    std::filesystem::create_directories(folder + "/sub");
    unit->PostCounted(new CFileChangeMsg(*unit, WinText(folder + "/sub/").GetString(),
                                         WinText(folder + "/sub/").GetString()),
                      8);
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(unit->EventsPosted(), eventsNow);
}

TEST_F(WatcherMessages, RemovalOfAnUnknownFileStillPostsOneEvent)
{
    watchertest::EventCounter events(Db(), u"EVT_NAKED_NEW_FILE");
    const uint64_t before = unit->EventsPosted();
    Change(folder + "/unknown.mp3", "", 10);
    EXPECT_EQ(unit->EventsPosted(), before + 1);
    EXPECT_EQ(events.CountUntil(1), 1);
}

TEST_F(WatcherMessages, RemovalDeletesTheRowUnlessThePathExistsAgain)
{
    const std::string path = folder + "/back.mp3";
    WriteFile(path, "x", 1600000000);
    Change("", path, 12);
    ASSERT_EQ(Rows().count("back.mp3"), 1u);

    // Removed and created again before the removal ran: the row stays.
    Change(path, "", 10);
    EXPECT_EQ(Rows().count("back.mp3"), 1u);

    std::filesystem::remove(path);
    Change(path, "", 10);
    EXPECT_EQ(Rows().count("back.mp3"), 0u);
}

// The scan of a folder just made may list a file before its addition runs
// (the addition came after the scan had begun): the addition then finds its
// row equal to the disk and writes nothing; a time that differs is written.
TEST_F(WatcherMessages, AnAdditionLeavesARowThatEqualsTheDiskAsItIs)
{
    const std::string path = folder + "/made/early.mp3";
    WriteFile(path, "x", 1600000000);
    Scan(folder + "/made");
    const std::map<std::string, Row> scanned = Rows();
    ASSERT_EQ(scanned.count("made/early.mp3"), 1u);
    Change("", path, 12);
    EXPECT_EQ(Rows(), scanned) << "the addition wrote a row that equalled the disk again";

    WriteFile(path, "y", 1600000100);
    Change("", path, 12);
    const std::map<std::string, Row> after = Rows();
    ASSERT_EQ(after.count("made/early.mp3"), 1u);
    EXPECT_NE(after.at("made/early.mp3").time, scanned.at("made/early.mp3").time);
    EXPECT_EQ(after.at("made/early.mp3").id, scanned.at("made/early.mp3").id);
}

TEST_F(WatcherMessages, NothingRunsBeforeTheDelayHasPassed)
{
    unit->SetChangeDelayMs(1000);
    const std::string path = folder + "/late.mp3";
    WriteFile(path, "x", 1600000000);
    unit->PostCounted(new CFileChangeMsg(*unit, nullptr, WinText(path).GetString()), 12);
    // The worker holds it while the clock stands 999 ms after its making.
    clock.ticks += 999;
    EXPECT_FALSE(WaitIdle(*unit, std::chrono::seconds(1)));
    EXPECT_EQ(Rows().count("late.mp3"), 0u);
    clock.ticks += 1;
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(Rows().count("late.mp3"), 1u);

    // A due time past the 32-bit wrap of the tick count is still a second
    // away, neither due at once nor 49 days off.
    clock.ticks = (uint64_t{1} << 32) - 10;
    unit->PostCounted(new CFileChangeMsg(*unit, WinText(path).GetString(), nullptr), 10);
    EXPECT_FALSE(WaitIdle(*unit, std::chrono::seconds(1)));
    clock.ticks += 20;
    EXPECT_FALSE(WaitIdle(*unit, std::chrono::milliseconds(500)));
    clock.ticks += 1000;
    EXPECT_TRUE(WaitIdle(*unit));
}

TEST_F(WatcherMessages, RenamesAndMovesEndWithTheRowsTheDiskImplies)
{
    // A category assignment travels with the row.
    WriteFile(folder + "/a.mp3", "a", 1600000001);
    WriteFile(folder + "/over.mp3", "o", 1600000002);
    WriteFile(folder + "/dir/x.mp3", "x", 1600000003);
    WriteFile(folder + "/dir/deep/y.mp3", "y", 1600000004);
    WriteFile(folder + "/tmpname.part", "t", 1600000005);
    Scan(folder);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    const int64_t idA = rows.at("a.mp3").id;
    const int64_t idX = rows.at("dir/x.mp3").id;

    qzdba::IQZDBCategory* category = nullptr;
    ASSERT_GE(s_map->CreateCategory(&category, u"watcher rename", nullptr, nullptr, 0), 0);
    ASSERT_GE(category->AssignFile(static_cast<int32_t>(idA), nullptr), 0);

    struct Step
    {
        const char* from;
        const char* to;
    };
    // Each step is done on disk first, then its change runs.
    const Step steps[] = {
        {"a.mp3", "b.mp3"},             // a rename keeps the row
        {"b.mp3", "over.mp3"},          // over an existing file: one row, the moved one
        {"dir/", "renamed/"},           // a folder rename moves the rows below it
        {"renamed/x.mp3", "renamed/deep/x.mp3"},  // a move into a subfolder
        {"tmpname.part", "final.mp3"},  // a temporary name becoming a media file
    };
    for (const Step& s : steps)
    {
        std::filesystem::rename(folder + "/" + s.from, folder + "/" + s.to);
        Change(folder + "/" + s.from, folder + "/" + s.to, 5);
    }
    rows = Rows();
    const std::map<std::string, uint64_t> expected = {
        {"over.mp3", DiskTime(folder + "/over.mp3")},
        {"renamed/deep/x.mp3", DiskTime(folder + "/renamed/deep/x.mp3")},
        {"renamed/deep/y.mp3", DiskTime(folder + "/renamed/deep/y.mp3")},
        {"final.mp3", DiskTime(folder + "/final.mp3")},
    };
    EXPECT_EQ(TimesOf(rows), expected);
    EXPECT_EQ(rows.at("over.mp3").id, idA);
    EXPECT_EQ(rows.at("renamed/deep/x.mp3").id, idX);
    const std::string assigned = QuerySingle(
        u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_CatAssign WHERE C_RefFileID=" +
                  CWideString::FromUtf8(std::to_string(idA)).ToU16String());
    EXPECT_EQ(assigned, "1");
    category->Delete();
    category->Release();

    // Out of the tree (a lone old name): a removal; into it: an addition.
    const std::string outside = telu::test::MakeTempFolder("outside");
    std::filesystem::rename(folder + "/over.mp3", outside + "/over.mp3");
    Change(folder + "/over.mp3", "", 10);
    std::filesystem::rename(outside + "/over.mp3", folder + "/in.mp3");
    Change("", folder + "/in.mp3", 12);
    rows = Rows();
    EXPECT_EQ(rows.count("over.mp3"), 0u);
    EXPECT_EQ(rows.count("in.mp3"), 1u);
}

// Work posted after a rename that touches its paths (or a folder around
// them) waits for it, though queued at a higher priority: an addition to a
// folder made again under the old name would otherwise be moved along with
// the renamed folder's rows, and a change to the new name would find none.
TEST_F(WatcherMessages, WorkTouchingAQueuedRenameRunsAfterIt)
{
    WriteFile(folder + "/b/x.mp3", "x", 1600000001);
    WriteFile(folder + "/e.mp3", "e", 1600000002);
    Scan(folder);
    ASSERT_EQ(Rows().size(), 2u);
    unit->SetChangeDelayMs(1000);
    std::filesystem::rename(folder + "/b", folder + "/c");
    WriteFile(folder + "/b/y.mp3", "y", 1600000003);
    std::filesystem::rename(folder + "/e.mp3", folder + "/f.mp3");
    WriteFile(folder + "/f.mp3", "f", 1600000004);
    const auto post = [&](const std::string& from, const std::string& to, uint16_t priority) {
        const CWideString oldPath = WinText(folder + "/" + from);
        const CWideString newPath = WinText(folder + "/" + to);
        unit->PostCounted(new CFileChangeMsg(*unit, from.empty() ? nullptr : oldPath.GetString(),
                                             to.empty() ? nullptr : newPath.GetString()),
                          priority);
    };
    post("b", "c", telu::ePrioRenamed);
    post("", "b/y.mp3", telu::ePrioAdded);       // in a folder around which a rename waits
    post("e.mp3", "f.mp3", telu::ePrioRenamed);
    post("f.mp3", "f.mp3", telu::ePrioModified);  // the rename's own new path
    // All are due at once: the worker takes them by priority.
    clock.ticks += 1000;
    ASSERT_TRUE(WaitIdle(*unit));
    const std::map<std::string, uint64_t> expected = {
        {"b/y.mp3", DiskTime(folder + "/b/y.mp3")},
        {"c/x.mp3", DiskTime(folder + "/c/x.mp3")},
        {"f.mp3", DiskTime(folder + "/f.mp3")},
    };
    EXPECT_EQ(TimesOf(Rows()), expected);
}

// A scan writes a file whose time differs from the stored one, an older
// one too (a file restored with its times), and leaves equal ones alone.
TEST_F(WatcherMessages, ScanInsertsWritesEveryOtherTimeSkipsEqualAndRecurses)
{
    WriteFile(folder + "/old.mp3", "o", 1600000000);
    WriteFile(folder + "/same.mp3", "s", 1600000000);
    WriteFile(folder + "/newer.mp3", "n", 1600000000);
    WriteFile(folder + "/skip.txt", "t", 1600000000);
    Scan(folder);
    const auto before = Rows();
    ASSERT_EQ(before.size(), 3u);

    SetTime(folder + "/old.mp3", 1500000000);
    SetTime(folder + "/newer.mp3", 1700000000);
    for (int i = 0; i < 25; ++i)
        WriteFile(folder + "/a/b/c/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    WriteFile(folder + "/a/deep.txt");
    Scan(folder);
    const auto after = Rows();
    EXPECT_EQ(after.size(), 3u + 25u);
    EXPECT_EQ(after.at("old.mp3").id, before.at("old.mp3").id);  // older: written
    EXPECT_EQ(after.at("old.mp3").time, DiskTime(folder + "/old.mp3"));
    EXPECT_EQ(after.at("same.mp3"), before.at("same.mp3"));  // equal: untouched
    EXPECT_EQ(after.at("newer.mp3").id, before.at("newer.mp3").id);
    EXPECT_EQ(after.at("newer.mp3").time, DiskTime(folder + "/newer.mp3"));
    EXPECT_EQ(after.at("a/b/c/f24.mp3").time, DiskTime(folder + "/a/b/c/f24.mp3"));
}

TEST_F(WatcherMessages, ScanAfterLostChangesRemovesWhatIsGoneAndWritesNothingElse)
{
    for (int i = 0; i < 12; ++i)
        WriteFile(folder + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    Scan(folder);
    const auto before = Rows();
    ASSERT_EQ(before.size(), 12u);

    std::filesystem::remove(folder + "/d0/f0.mp3");
    std::filesystem::remove_all(folder + "/d1");
    WriteFile(folder + "/d2/new.mp3", "n", 1600000100);
    Scan(folder, true);
    const auto after = Rows();
    EXPECT_EQ(TimesOf(after), FilesBelow(folder));
    for (const auto& [path, row] : after)
        if (before.count(path))
        {
            EXPECT_EQ(row, before.at(path)) << path << " was written";
        }

    // A scanned folder that is itself gone (an unmounted volume) removes
    // nothing.
    const std::string away = telu::test::MakeTempFolder("away") + "/d2";
    std::filesystem::rename(folder + "/d2", away);
    Scan(folder + "/d2", true);
    EXPECT_EQ(Rows(), after);
}

TEST_F(WatcherMessages, DatabaseFailuresAreWarnedAndTheWorkerGoesOn)
{
    watchertest::LogCapture log;
    // A folder the catalogue excludes refuses new files.
    const std::string excluded = folder + "/excluded/";
    WriteFile(excluded + "a.mp3");
    qzdba::IQZDBDirectory* directory = nullptr;
    ASSERT_GE(qzdba::IQZDBDirectory::ConstructLocalDir(&directory, WinText(excluded).GetString()), 0);
    ASSERT_NE(directory, nullptr);
    directory->SetFlags(0x20);
    ASSERT_GE(directory->Commit(), 0);
    directory->Release();

    Change("", excluded + "a.mp3", 12);
    EXPECT_EQ(Rows().count("excluded/a.mp3"), 0u);
    EXPECT_GE(log.CountContaining("warning: writing the file's row failed"), 1) << ::testing::PrintToString(log.Lines());
    // The next message still runs.
    WriteFile(folder + "/fine.mp3");
    Change("", folder + "/fine.mp3", 12);
    EXPECT_EQ(Rows().count("fine.mp3"), 1u);
}

// Location 1 entries are checked; a removable drive's are never flagged.
class CheckAllLocalEntries : public WatcherMessages
{
protected:
    void SetUp() override
    {
        WatcherMessages::SetUp();
        removable = folder + "/removable";
        std::filesystem::create_directories(removable);
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig config;
        config.hostPath = removable;
        config.type = platform::DRIVE_REMOVABLE;
        config.serial = 0x5151;
        config.label = CWideString(u"Stick");
        config.fileSystem = CWideString(u"FAT32");
        map->SetDrive(u'R', config);
        platform::SetDriveMapOverride(map);
        qzdba::VolumeManager().InvalidateDrive(u"R:\\");
    }
    void TearDown() override
    {
        WatcherMessages::TearDown();
        platform::SetDriveMapOverride(nullptr);
        qzdba::VolumeManager().InvalidateDrive(u"R:\\");
    }
    std::string removable;
};

TEST_F(CheckAllLocalEntries, MissingFilesAreFlaggedOnceAndClearedWhenBack)
{
    const std::string local = folder + "/local";
    for (int i = 0; i < 30; ++i)
        WriteFile(local + "/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    Scan(local);
    WriteFile(removable + "/r.mp3", "r", 1600000000);
    unit->PostCounted(new CScanDirectoryMsg(CWideString(u"R:\\")), 2);
    ASSERT_TRUE(WaitIdle(*unit));
    const std::u16string removableRow = u"SELECT CAST(F.C_FileFlags AS VARCHAR(20)) || '|' || "
                                        u"CAST(F.RDB$RECORD_VERSION AS VARCHAR(20)) FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                                        u"JOIN T_Volume V ON "
                                        u"V.C_VolumeID=D.C_RefVolumeID WHERE V.C_VolumeSerial=20817";
    const std::string removableBefore = QuerySingle(removableRow);
    ASSERT_NE(removableBefore, "<none>");

    // 25 missing (more than one commit of 20), one newer, one older.
    for (int i = 0; i < 25; ++i)
        std::filesystem::remove(local + "/f" + std::to_string(i) + ".mp3");
    SetTime(local + "/f29.mp3", 1700000000);
    SetTime(local + "/f28.mp3", 1500000000);
    platform::SetDriveMapOverride(nullptr);  // the stick is gone as well
    qzdba::VolumeManager().InvalidateDrive(u"R:\\");
    unit->PostCounted(new CCheckAllLocalEntriesMsg(), 1);
    ASSERT_TRUE(WaitIdle(*unit));
    auto rows = RowsBelow(local);
    ASSERT_EQ(rows.size(), 30u);
    for (int i = 0; i < 30; ++i)
    {
        const Row& row = rows.at("f" + std::to_string(i) + ".mp3");
        EXPECT_EQ((row.flags & 8) != 0, i < 25) << i;
    }
    EXPECT_EQ(rows.at("f29.mp3").time, DiskTime(local + "/f29.mp3"));
    EXPECT_EQ(rows.at("f28.mp3").time, DiskTime(local + "/f28.mp3"));
    EXPECT_EQ(QuerySingle(removableRow), removableBefore);

    // Flagged once: a second check writes none of them again.
    unit->PostCounted(new CCheckAllLocalEntriesMsg(), 1);
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(RowsBelow(local), rows);

    // Back: the flag goes and the time is refreshed.
    WriteFile(local + "/f3.mp3", "again", 1650000000);
    unit->PostCounted(new CCheckAllLocalEntriesMsg(), 1);
    ASSERT_TRUE(WaitIdle(*unit));
    const Row back = RowsBelow(local).at("f3.mp3");
    EXPECT_EQ(back.flags & 8, 0);
    EXPECT_EQ(back.id, rows.at("f3.mp3").id);
    EXPECT_EQ(back.time, DiskTime(local + "/f3.mp3"));
}

}  // namespace

namespace {

size_t GlobalConnections()
{
    qzdba::CDBAccessMap* global = nullptr;
    qzdba::CDBAccessMap::GetOrCreateGlobalMap(global, false);
    if (global == nullptr)
        return 0;
    const size_t count = global->ConnectionCount();
    global->Release();
    return count;
}

// The worker uses the unit's access and the process-wide map; when it ends
// it logs out of both.
TEST_F(CatalogueTest, WorkerLogsOutOfBothConnectionsWhenItEnds)
{
    const size_t unitBefore = s_map->ConnectionCount();
    const size_t globalBefore = GlobalConnections();
    {
        CScanningUnit unit(s_map);
        unit.SetChangeDelayMs(0);
        const std::string path = folder + "/c.mp3";
        WriteFile(path, "x", 1600000000);
        unit.PostCounted(new CFileChangeMsg(unit, nullptr, WinText(path).GetString()), 12);          // unit's access
        // Run first: a modification queued behind the addition would merge into it.
        ASSERT_TRUE(WaitIdle(unit));
        unit.PostCounted(new CFileChangeMsg(unit, WinText(path).GetString(), WinText(path).GetString()), 8);  // global map
        ASSERT_TRUE(WaitIdle(unit));
        EXPECT_EQ(s_map->ConnectionCount(), unitBefore + 1);
        EXPECT_EQ(GlobalConnections(), globalBefore + 1);
        unit.Stop();
        EXPECT_EQ(s_map->ConnectionCount(), unitBefore);
        EXPECT_EQ(GlobalConnections(), globalBefore);
    }
}

}  // namespace
