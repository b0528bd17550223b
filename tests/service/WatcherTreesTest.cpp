// The watcher on real trees: symbolic links under one rule whichever way a
// tree arrives (copied in while watched, found by the start-up scan, found
// again after a restart), merged queue work against the unmerged queue, and
// a copied tree that leaves no useless work once the catalogue equals the
// disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/EventLog.h"
#include "service/WatchDirs.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"

namespace {

namespace fs = std::filesystem;
using telu::CWatchDirsUnit;
using watchertest::CatalogueTest;
using watchertest::kSanitized;
using watchertest::Row;
using watchertest::SetTime;
using watchertest::WaitIdle;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

void Link(const std::string& target, const std::string& at)
{
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

class WatcherTrees : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        outside = folder + "/outside";
        fs::create_directories(outside);
    }
    void TearDown() override
    {
        StopUnit();
        CatalogueTest::TearDown();
    }
    void Start(const std::string& root, bool merging = true, uint64_t delayMs = 300)
    {
        fs::create_directories(root);
        SetWatched(root, true);
        unit = std::make_unique<CWatchDirsUnit>(s_map);
        unit->SetMerging(merging);
        unit->SetChangeDelayMs(delayMs);
        unit->StartWatching();
        ASSERT_TRUE(WaitIdle(*unit, std::chrono::seconds(60)));
    }
    void StopUnit()
    {
        if (unit)
            unit->Stop();
        unit.reset();
    }
    // Waits until the worker is idle and the rows below the root are what
    // the disk implies.
    bool Settled(const std::string& root, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return unit->Idle() && TimesOf(RowsBelow(root)) == FilesBelow(root);
            },
            limit);
    }
    static std::set<std::string> Paths(const std::map<std::string, Row>& rows)
    {
        std::set<std::string> paths;
        for (const auto& [path, row] : rows)
            paths.insert(path);
        return paths;
    }
    static void Copy(const std::string& from, const std::string& to)
    {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::string outside;
    std::unique_ptr<CWatchDirsUnit> unit;
};

// Lines of the service's event log that hold the text.
int EventLines(const std::string& text)
{
    std::ifstream in(platform::EventLogPath(u"Telu"));
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A watched folder that is itself a symbolic link is followed, for the
// start-up scan and for the watch: files added and removed behind it get
// the rows the disk implies by events, across a restart (the same unit's
// and a new one's) and at the start-up scan of an empty catalogue; no link
// inside it is followed; the event log says so once per unit.
TEST_F(WatcherTrees, AWatchedFolderThatIsALinkHasTheSameRowsOnEveryPath)
{
    const std::string real = folder + "/real/RR";
    const std::string watched = folder + "/W/LR";
    WriteFile(real + "/f.mp3", "f", 1600000001);
    WriteFile(real + "/old/o.mp3", "o", 1600000002);
    WriteFile(outside + "/ext/e.mp3", "e", 1600000003);
    Link(real, watched);
    Link(outside + "/ext", real + "/inner");
    const std::string said = "\"" + WinText(watched + "/").ToUtf8() + "\" is a symbolic link to a folder";
    const int saidBefore = EventLines(said);

    struct Step
    {
        const char* name;
        std::function<void()> act;
        bool restartFirst;  // a new unit before the step (the service started again)
        std::set<std::string> rows;
    };
    const Step steps[] = {
        {"start-up scan", [] {}, false, {"f.mp3", "old/o.mp3"}},
        {"added behind the link", [&] { WriteFile(real + "/g.mp3", "g", 1600000004); }, false,
         {"f.mp3", "g.mp3", "old/o.mp3"}},
        {"added through the link", [&] { WriteFile(watched + "/new/h.mp3", "h", 1600000005); }, false,
         {"f.mp3", "g.mp3", "new/h.mp3", "old/o.mp3"}},
        {"removed behind the link", [&] { fs::remove(real + "/f.mp3"); }, false, {"g.mp3", "new/h.mp3", "old/o.mp3"}},
        {"removed after a restart", [&] { fs::remove(real + "/g.mp3"); }, true, {"new/h.mp3", "old/o.mp3"}},
        {"added after a restart", [&] { WriteFile(real + "/old/p.mp3", "p", 1600000006); }, true,
         {"new/h.mp3", "old/o.mp3", "old/p.mp3"}},
        {"a folder removed and a link added inside",
         [&] {
             fs::remove_all(real + "/new");
             Link(outside + "/ext/e.mp3", real + "/linked.mp3");
         },
         false, {"old/o.mp3", "old/p.mp3"}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        if (step.restartFirst || !unit)
        {
            StopUnit();
            Start(watched);
        }
        step.act();
        ASSERT_TRUE(Settled(watched)) << ::testing::PrintToString(Paths(RowsBelow(watched)));
        EXPECT_EQ(Paths(RowsBelow(watched)), step.rows);
    }
    // Three units so far, each said it once; a restart of the same unit
    // (the watched folders changed) says nothing more.
    EXPECT_EQ(EventLines(said) - saidBefore, 3);
    unit->RestartWatching();
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(EventLines(said) - saidBefore, 3);

    // The start-up scan of a catalogue without them gives the same rows.
    const auto byEvents = TimesOf(RowsBelow(watched));
    StopUnit();
    ASSERT_GE(s_map->LocalFileChange(WinText(watched + "/").GetString(), nullptr, 1), 0);
    ASSERT_TRUE(RowsBelow(watched).empty());
    Start(watched);
    EXPECT_EQ(TimesOf(RowsBelow(watched)), byEvents);
    // Nothing under the real folder's own path, nothing behind the inner link.
    EXPECT_TRUE(RowsBelow(real).empty());
    EXPECT_TRUE(RowsBelow(outside).empty());
}

// A watched folder below a linked parent is an ordinary folder to watch; a
// watched folder behind a link inside another watched folder is neither
// scanned nor watched (no link inside a watched folder is followed), and
// the event log says so.
TEST_F(WatcherTrees, LinkedParentsAndLinksInsideWatchedFolders)
{
    const std::string real = folder + "/real";
    WriteFile(real + "/below/a.mp3", "a", 1600000001);
    Link(real, folder + "/P");
    const std::string below = folder + "/P/below";
    Start(below);
    EXPECT_EQ(Paths(RowsBelow(below)), (std::set<std::string>{"a.mp3"}));
    WriteFile(real + "/below/b.mp3", "b", 1600000002);
    ASSERT_TRUE(Settled(below));
    EXPECT_EQ(Paths(RowsBelow(below)), (std::set<std::string>{"a.mp3", "b.mp3"}));
    StopUnit();
    SetWatched(below, false);
    ASSERT_GE(s_map->LocalFileChange(WinText(below + "/").GetString(), nullptr, 1), 0);

    const std::string outer = folder + "/outer";
    WriteFile(outer + "/c.mp3", "c", 1600000003);
    Link(real, outer + "/L");
    SetWatched(outer + "/L/below", true);
    const std::string said = "\"" + WinText(outer + "/L/below/").ToUtf8() + "\" lies behind the symbolic link";
    const int saidBefore = EventLines(said);
    Start(outer);
    EXPECT_EQ(Paths(RowsBelow(outer)), (std::set<std::string>{"c.mp3"}));
    EXPECT_EQ(EventLines(said) - saidBefore, 1);
}

// One rule for links: none is taken in or descended, so a loop is never
// entered and the rows are those of the tree without its links, whether the
// tree was copied in while watched, found by the start-up scan or found
// again after a restart.
TEST_F(WatcherTrees, LinksGiveTheSameBoundedRowsOnEveryWayATreeArrives)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& dir)> make;
        std::vector<std::string> rows;
    };
    WriteFile(outside + "/ext/b.mp3", "b", 1600000000);
    WriteFile(outside + "/o.mp3", "o", 1600000000);
    const Case cases[] = {
        {"loop",
         [&](const std::string& d) {
             WriteFile(d + "/real/f.mp3", "f", 1600000001);
             Link("real", d + "/dirlink");
             Link("..", d + "/real/up");
         },
         {"loop/real/f.mp3"}},
        {"inside",
         [&](const std::string& d) {
             WriteFile(d + "/music/a.mp3", "a", 1600000002);
             Link("music", d + "/alias");
         },
         {"inside/music/a.mp3"}},
        {"outside", [&](const std::string& d) { Link(outside + "/ext", d + "/ext"); }, {}},
        {"dangling", [&](const std::string& d) { Link("nowhere.mp3", d + "/dangling.mp3"); }, {}},
        {"file",
         [&](const std::string& d) {
             WriteFile(d + "/song.mp3", "s", 1600000003);
             Link("song.mp3", d + "/linked.mp3");
             Link(outside + "/o.mp3", d + "/outfile.mp3");
         },
         {"file/song.mp3"}},
        // Replaced by a folder once the tree is in (below).
        {"replaced", [&](const std::string& d) { Link("../inside/music", d + "/swap"); }, {"replaced/swap/d.mp3"}},
    };
    const std::string staging = folder + "/staging";
    std::set<std::string> expected;
    for (const Case& c : cases)
    {
        c.make(staging + "/" + c.name);
        expected.insert(c.rows.begin(), c.rows.end());
    }

    // Copied in while watched, then the link replaced by a folder.
    const std::string root = folder + "/root";
    Start(root);
    for (const Case& c : cases)
        Copy(staging + "/" + c.name, root + "/" + c.name);
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(Paths(RowsBelow(root)));
    fs::remove(root + "/replaced/swap");
    WriteFile(root + "/replaced/swap/d.mp3", "d", 1600000004);
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(Paths(RowsBelow(root)));
    const auto byEvents = RowsBelow(root);
    EXPECT_EQ(Paths(byEvents), expected);

    // Found again after a restart: nothing is written.
    StopUnit();
    Start(root);
    EXPECT_EQ(RowsBelow(root), byEvents);

    // Found by the start-up scan of a catalogue without them.
    StopUnit();
    ASSERT_GE(s_map->LocalFileChange(WinText(root + "/").GetString(), nullptr, 1), 0);
    ASSERT_TRUE(RowsBelow(root).empty());
    Start(root);
    const auto byScan = RowsBelow(root);
    EXPECT_EQ(TimesOf(byScan), TimesOf(byEvents));

    // A folder replaced by a link of the same name loses its rows, on the
    // event path as after a rescan.
    fs::remove_all(root + "/replaced/swap");
    Link("../inside/music", root + "/replaced/swap");
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(Paths(RowsBelow(root)));
    EXPECT_EQ(RowsBelow(root).count("replaced/swap/d.mp3"), 0u);
}

// The same creates, writes, renames and removals give the same rows with the
// queue's merging on and off; with it on, work was in fact merged.
TEST_F(WatcherTrees, MergedQueueEndsWithTheRowsOfTheUnmergedOne)
{
    const int kFiles = kSanitized ? 10 : 40;
    const int64_t kDelayMs = 4000;
    std::map<std::string, uint64_t> rows[2];
    uint64_t merged[2] = {0, 0};
    int64_t burstMs[2] = {0, 0};
    for (const bool merging : {false, true})
    {
        const std::string r = folder + (merging ? "/on" : "/off");
        for (int i = 0; i < kFiles; ++i)
        {
            WriteFile(r + "/d/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
            WriteFile(r + "/e/s/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
        }
        WriteFile(r + "/e/keep.mp3", "k", 1600000000);
        WriteFile(r + "/m/moved.mp3", "m", 1600000000);
        // A delay the burst below stays inside on a loaded machine: work
        // whose delay ran out before the burst's next change came is not
        // merged, and the count below would then say nothing of merging.
        Start(r, merging, kDelayMs);
        ASSERT_TRUE(Settled(r));
        const uint64_t mergedBefore = unit->MergedCount();

        // One burst, all inside the delay.
        const auto burstStart = std::chrono::steady_clock::now();
        WriteFile(r + "/a.mp3", "a", 1600000100);  // created, written again, time set back
        std::ofstream(r + "/a.mp3", std::ios::app) << "more";
        SetTime(r + "/a.mp3", 1600000050);
        WriteFile(r + "/b.mp3", "b", 1600000101);  // renamed, then written
        fs::rename(r + "/b.mp3", r + "/c.mp3");
        std::ofstream(r + "/c.mp3", std::ios::app) << "more";
        SetTime(r + "/c.mp3", 1600000102);
        fs::remove(r + "/d/f0.mp3");  // a file, then its whole folder
        fs::remove_all(r + "/d");
        fs::remove(r + "/e/s/f1.mp3");  // a folder removed and made again
        fs::remove_all(r + "/e");
        WriteFile(r + "/e/new.mp3", "n", 1600000104);
        WriteFile(r + "/g.mp3", "g", 1600000105);  // removed and made again
        fs::remove(r + "/g.mp3");
        WriteFile(r + "/g.mp3", "g2", 1600000106);
        fs::rename(r + "/m", r + "/m2");  // a folder renamed, then a file in it written
        SetTime(r + "/m2/moved.mp3", 1600000107);
        for (int i = 0; i < kFiles; ++i)  // a new folder filled
            WriteFile(r + "/n/f" + std::to_string(i) + ".mp3", "x", 1600000200 + i);
        burstMs[merging] = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - burstStart)
                               .count();
        ASSERT_TRUE(Settled(r)) << (merging ? "merging" : "not merging") << "\n"
                                << ::testing::PrintToString(TimesOf(RowsBelow(r))) << "\n"
                                << ::testing::PrintToString(FilesBelow(r));
        rows[merging] = TimesOf(RowsBelow(r));
        merged[merging] = unit->MergedCount() - mergedBefore;
        StopUnit();
        SetWatched(r, false);
    }
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(rows[1].size(), static_cast<size_t>(kFiles + 5));  // a c e/new g m2/moved n/*
    EXPECT_EQ(merged[0], 0u);
    EXPECT_GT(merged[1], static_cast<uint64_t>(kFiles))
        << "the burst took " << burstMs[1] << " ms of a delay of " << kDelayMs << " ms";
}

// A file written under a temporary name and renamed (as rsync does) while
// its addition is queued: the rename becomes the addition's work. The rows
// are those of the queue without that merge, on an rsync-like sequence (a
// new folder, whose scan takes the files in, and an existing one), and where
// a rename must move a row: a file with a row renamed, a name whose row was
// left from a file removed while nobody watched, and a name removed and made
// again before its rename.
TEST_F(WatcherTrees, RenameMergedIntoTheAdditionGivesTheRowsOfTheUnmergedQueue)
{
    const int kFiles = kSanitized ? 8 : 30;
    struct Result
    {
        std::map<std::string, uint64_t> times;
        std::set<std::string> keptId;  // rows that still have the id their old name had
        uint64_t renamesMerged = 0;
    };
    Result results[2];
    for (const bool merging : {false, true})
    {
        const std::string r = folder + (merging ? "/on" : "/off");
        WriteFile(r + "/have/kept.mp3", "k", 1600000000);
        WriteFile(r + "/have/update.mp3", "u", 1600000001);
        WriteFile(r + "/have/stale.mp3", "s", 1600000002);
        WriteFile(r + "/have/again.mp3", "a", 1600000003);
        Start(r, true, 1000);
        unit->SetRenameMerging(merging);
        std::map<std::string, int64_t> ids;
        for (const auto& [path, row] : RowsBelow(r))
            ids[path] = row.id;
        ASSERT_EQ(ids.size(), 4u);
        // A row left from a file removed while nobody watched.
        StopUnit();
        fs::remove(r + "/have/stale.mp3");
        Start(r, true, 1000);
        unit->SetRenameMerging(merging);
        ASSERT_EQ(RowsBelow(r).count("have/stale.mp3"), 1u);
        const uint64_t mergedBefore = unit->RenamesMerged();

        // All within the change delay.
        auto viaTemporary = [&](const std::string& path, int64_t seconds) {
            const fs::path target(path);
            const std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".Xy12Ab")).string();
            WriteFile(temporary, "t", seconds);
            fs::rename(temporary, path);
        };
        for (int i = 0; i < kFiles; ++i)
            viaTemporary(r + "/have/g" + std::to_string(i) + ".mp3", 1600000200 + i);
        viaTemporary(r + "/have/update.mp3", 1600000300);           // over a file with a row
        fs::rename(r + "/have/kept.mp3", r + "/have/kept2.mp3");     // a row, no addition: not merged
        WriteFile(r + "/have/stale.mp3", "s2", 1600000301);          // made again, then renamed:
        fs::rename(r + "/have/stale.mp3", r + "/have/stale2.mp3");   // the row left moves
        fs::remove(r + "/have/again.mp3");                           // removed, made again, renamed:
        WriteFile(r + "/have/again.mp3", "a2", 1600000302);          // the removal takes the row
        fs::rename(r + "/have/again.mp3", r + "/have/again2.mp3");
        // A new folder, whose scan takes the files in (a temporary name made
        // before the folder's watch is seen only by its rename).
        fs::create_directories(r + "/new");
        for (int i = 0; i < kFiles; ++i)
            viaTemporary(r + "/new/f" + std::to_string(i) + ".mp3", 1600000100 + i);
        ASSERT_TRUE(Settled(r)) << (merging ? "merging" : "not merging") << "\n"
                                << ::testing::PrintToString(TimesOf(RowsBelow(r)));
        Result& result = results[merging];
        result.renamesMerged = unit->RenamesMerged() - mergedBefore;
        const auto rows = RowsBelow(r);
        result.times = TimesOf(rows);
        for (const auto& [from, to] : std::map<std::string, std::string>{{"have/kept.mp3", "have/kept2.mp3"},
                                                                          {"have/update.mp3", "have/update.mp3"},
                                                                          {"have/stale.mp3", "have/stale2.mp3"},
                                                                          {"have/again.mp3", "have/again2.mp3"}})
        {
            const auto found = rows.find(to);
            if (found != rows.end() && found->second.id == ids[from])
                result.keptId.insert(to);
        }
        StopUnit();
        SetWatched(r, false);
    }
    EXPECT_EQ(results[0].times, results[1].times);
    EXPECT_EQ(results[0].keptId, results[1].keptId);
    EXPECT_EQ(results[1].keptId, (std::set<std::string>{"have/kept2.mp3", "have/update.mp3", "have/stale2.mp3"}));
    EXPECT_EQ(results[1].times.size(), static_cast<size_t>(2 * kFiles + 4));
    EXPECT_EQ(results[0].renamesMerged, 0u);
    // Most renames in the folder watched from the start (a loaded machine
    // may run an addition before its rename is seen, now and then).
    EXPECT_GE(results[1].renamesMerged, static_cast<uint64_t>(kFiles));
}

// A tree copied in while watched: once the catalogue equals the disk no
// queued message is left to rewrite a row or to find nothing to do.
TEST_F(WatcherTrees, CopiedTreeLeavesNoUselessWorkOnceTheCatalogueEqualsTheDisk)
{
    const int kFolders = kSanitized ? 5 : 20;
    const int kEach = 25;
    const std::string staging = folder + "/staging";
    for (int f = 0; f < kFolders; ++f)
        for (int i = 0; i < kEach; ++i)
            WriteFile(staging + "/t" + std::to_string(f) + "/x" + std::to_string(i) + ".mp3", "x",
                      1600000000 + f * kEach + i);
    const std::string root = folder + "/root";
    Start(root, true, 1000);
    const uint64_t eventsBefore = unit->EventsPosted();
    ASSERT_EQ(std::system(("cp -a '" + staging + "' '" + root + "/tree'").c_str()), 0);

    std::map<std::string, Row> equal;
    uint64_t processedAtEqual = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            processedAtEqual = unit->ProcessedCount();
            equal = RowsBelow(root);
            return equal.size() == static_cast<size_t>(kFolders * kEach) && TimesOf(equal) == FilesBelow(root);
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(RowsBelow(root), equal) << "a row was written again";
    // The rows were read after the count: a message or two may have made
    // them equal in between; none is left beyond that.
    EXPECT_LE(unit->ProcessedCount() - processedAtEqual, 2u);
    // Merged work leaves the count of work in flight to the work that took
    // it in: the files-changed event still follows.
    EXPECT_GT(unit->EventsPosted(), eventsBefore);
}

}  // namespace
