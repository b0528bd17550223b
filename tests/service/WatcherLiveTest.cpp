// The watcher on real folders with real file operations: copies, renames
// and moves in and out of the tree, one event per burst, lost changes, a
// root that cannot be watched, and a watcher killed in the middle of a scan.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "service/WatchDirs.h"
#include "platform/FolderWatch.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"

extern char** environ;

namespace {

using telu::CWatchDirsUnit;
using telu::CWorkingThreadMessage;
using watchertest::CatalogueTest;
using watchertest::kSanitized;
using watchertest::DiskTime;
using watchertest::Row;
using watchertest::WaitIdle;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

// A unit whose completion-port thread can be held where it posts, so that
// the kernel's queue of changes overflows.
class HoldableUnit : public CWatchDirsUnit
{
public:
    using CWatchDirsUnit::CWatchDirsUnit;
    void PostCounted(CWorkingThreadMessage* message, uint16_t priority) override
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (std::this_thread::get_id() != m_holder)
                m_open.wait(lock, [&] { return !m_held; });
        }
        CWatchDirsUnit::PostCounted(message, priority);
    }
    // Holds every thread but the caller.
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = true;
        m_holder = std::this_thread::get_id();
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = false;
        m_open.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_open;
    bool m_held = false;
    std::thread::id m_holder;
};

class WatcherLive : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        root = folder + "/root";
        std::filesystem::create_directories(root);
    }
    void TearDown() override
    {
        if (unit)
            unit->Stop();
        unit.reset();
        CatalogueTest::TearDown();
    }
    template <class Unit = CWatchDirsUnit>
    Unit& Start(uint64_t delayMs = 200)
    {
        SetWatched(root, true);
        auto made = std::make_unique<Unit>(s_map);
        Unit& ref = *made;
        made->SetChangeDelayMs(delayMs);
        unit = std::move(made);
        unit->StartWatching();
        EXPECT_TRUE(WaitIdle(*unit));
        return ref;
    }
    // Waits until the rows below the root are what the disk implies; the
    // bound only catches a hang (a thousand rows took over 120 s at a load
    // of four times the cores).
    bool Converged(std::chrono::seconds limit = std::chrono::seconds(600))
    {
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return unit->Idle() && TimesOf(RowsBelow(root)) == FilesBelow(root);
            },
            limit);
    }

    std::string root;
    std::unique_ptr<CWatchDirsUnit> unit;
};

TEST_F(WatcherLive, CopiedFilesGetRowsByExtension)
{
    Start();
    ASSERT_TRUE(unit->IsWatching());
    WriteFile(folder + "/src/song.mp3", "music", 1600000000);
    WriteFile(folder + "/src/notes.txt", "text", 1600000000);
    std::filesystem::create_directories(root + "/in");
    std::filesystem::copy(folder + "/src", root + "/in", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Converged());
    const auto rows = RowsBelow(root);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at("in/song.mp3").time, DiskTime(root + "/in/song.mp3"));
}

TEST_F(WatcherLive, RenamesAndMovesEndWithTheRowsTheDiskImplies)
{
    const std::string outside = folder + "/outside";
    for (const char* rel : {"a.mp3", "b.mp3", "dir/c.mp3", "dir/sub/d.mp3", "keep.mp3", "tmp.part"})
        WriteFile(root + "/" + rel, rel, 1600000000);
    WriteFile(outside + "/e.mp3", "e", 1600000000);
    WriteFile(outside + "/odir/f.mp3", "f", 1600000000);
    Start();
    const auto before = RowsBelow(root);
    ASSERT_EQ(before.size(), 5u);

    struct Move
    {
        std::string from;
        std::string to;
    };
    const Move moves[] = {
        {root + "/a.mp3", root + "/a2.mp3"},                 // rename in place
        {root + "/b.mp3", root + "/keep.mp3"},               // over an existing file
        {root + "/dir", root + "/dir2"},                     // a folder with its subfolder
        {root + "/dir2/c.mp3", root + "/c.mp3"},             // a move up
        {root + "/dir2/sub/d.mp3", outside + "/d.mp3"},      // out of the tree
        {outside + "/e.mp3", root + "/dir2/e.mp3"},          // into it
        {outside + "/odir", root + "/odir"},                 // a folder into it
        {root + "/tmp.part", root + "/final.mp3"},           // a temporary name becoming media
        {root + "/A2.MP3", root + "/a3.mp3"},                // named in other case
    };
    for (const Move& m : moves)
    {
        std::error_code error;
        std::filesystem::rename(m.from, m.to, error);
        if (error)
        {
            // The case-insensitive name: the file is a2.mp3 on disk.
            std::filesystem::rename(root + "/a2.mp3", m.to);
        }
        ASSERT_TRUE(Converged()) << m.from << " -> " << m.to << "\n"
                                 << ::testing::PrintToString(TimesOf(RowsBelow(root))) << "\n"
                                 << ::testing::PrintToString(FilesBelow(root));
    }
    const auto after = RowsBelow(root);
    EXPECT_EQ(after.at("a3.mp3").id, before.at("a.mp3").id);
    EXPECT_EQ(after.at("keep.mp3").id, before.at("b.mp3").id);
    EXPECT_EQ(after.at("c.mp3").id, before.at("dir/c.mp3").id);
    EXPECT_EQ(after.count("dir2/sub/d.mp3"), 0u);
    EXPECT_EQ(after.count("odir/f.mp3"), 1u);
}

TEST_F(WatcherLive, AFolderRenamedAwayAndMadeAgainWithinTheDelayKeepsBoth)
{
    WriteFile(root + "/b/x.mp3", "x", 1600000000);
    Start(500);
    ASSERT_EQ(RowsBelow(root).size(), 1u);
    // Both changes fall within one change delay: the rename's message is
    // still waiting when the new folder of the old name appears.
    std::filesystem::rename(root + "/b", root + "/c");
    WriteFile(root + "/b/y.mp3", "y", 1600000000);
    ASSERT_TRUE(Converged(std::chrono::seconds(30)))
        << ::testing::PrintToString(TimesOf(RowsBelow(root))) << "\n"
        << ::testing::PrintToString(FilesBelow(root));
}

TEST_F(WatcherLive, OneFilesChangedEventPerBurst)
{
    const int kFiles = kSanitized ? 200 : 1000;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(folder + "/burst/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    Start(1000);
    watchertest::EventCounter events(Db(), u"EVT_NAKED_NEW_FILE");
    const uint64_t before = unit->EventsPosted();
    std::filesystem::copy(folder + "/burst", root + "/burst", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Converged());
    EXPECT_EQ(RowsBelow(root).size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(unit->EventsPosted(), before + 1);
    EXPECT_EQ(events.CountUntil(1), 1);
}

// Changes the kernel could not keep (its queue overflowed while nobody read
// it) are brought in by a scan of the tree, which writes only what changed.
TEST_F(WatcherLive, LostChangesAreBroughtInByAScanThatWritesOnlyWhatChanged)
{
    const int kTree = kSanitized ? 300 : 2000;
    for (int i = 0; i < kTree; ++i)
        WriteFile(root + "/t" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    // The noise's folders are watched from the start: their files' events
    // fill the kernel's queue however soon the watcher is held (made while
    // held, a folder whose creation was not read yet has no watch).
    for (int i = 0; i < 20; ++i)
        std::filesystem::create_directories(root + "/noise" + std::to_string(i));
    watchertest::LogCapture log;
    HoldableUnit& held = Start<HoldableUnit>();
    const auto before = RowsBelow(root);
    ASSERT_EQ(before.size(), static_cast<size_t>(kTree));

    held.Hold();
    // More changes than the kernel keeps (16384 by default): most of them
    // files the catalogue does not take, so that the test stays quick.
    std::set<std::string> changed;
    for (int i = 0; i < 17000; ++i)
        WriteFile(root + "/noise" + std::to_string(i % 20) + "/n" + std::to_string(i) + ".txt", "", -1);
    for (int i = 0; i < kTree / 10; ++i)
    {
        const std::string rel = "t" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".mp3";
        std::filesystem::remove(root + "/" + rel);
        changed.insert(rel);
    }
    for (int i = kTree / 10; i < kTree / 5; ++i)
    {
        const std::string rel = "t" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".mp3";
        std::filesystem::rename(root + "/" + rel, root + "/" + rel + ".moved.mp3");
        changed.insert(rel);
    }
    for (int i = 0; i < kTree / 10; ++i)
        WriteFile(root + "/added/a" + std::to_string(i) + ".mp3", "a", 1650000000 + i);
    held.Release();

    ASSERT_TRUE(Converged(std::chrono::seconds(300)));
    const auto after = RowsBelow(root);
    for (const auto& [rel, row] : before)
        if (!changed.count(rel))
        {
            ASSERT_EQ(after.count(rel), 1u) << rel;
            EXPECT_EQ(after.at(rel), row) << rel << " was written";
        }
    // The overflow did happen (else this test proves nothing).
    EXPECT_GE(unit->RescansAfterLostChanges(), 1u);
}

// A holdable unit that counts the scans of one folder after lost changes.
class CountingUnit : public HoldableUnit
{
public:
    using HoldableUnit::HoldableUnit;
    void PostCounted(CWorkingThreadMessage* message, uint16_t priority) override
    {
        if (auto* scan = dynamic_cast<telu::CScanDirectoryMsg*>(message); scan != nullptr && scan->Reconcile())
        {
            if (scan->Folder().CompareNoCase(counted) == 0)
                ++rescans;
            if (scan->Folder().CompareNoCase(countedToo) == 0)
                ++rescansToo;
        }
        if (holding && std::this_thread::get_id() != holder)
            ++heldPosts;
        HoldableUnit::PostCounted(message, priority);
    }
    // Holds the other threads where they post; WaitHeld waits until one is.
    void HoldOthers()
    {
        holder = std::this_thread::get_id();
        holding = true;
        Hold();
    }
    bool WaitHeld()
    {
        return WaitUntil([&] { return heldPosts > 0; }, std::chrono::seconds(30));
    }
    // Holds the watcher's thread where it posts the change of a first file
    // in `folder`, then makes more changes there than the kernel's queue
    // holds; false when the thread was never held.
    bool OverflowWhileHeld(const std::string& folder)
    {
        HoldOthers();
        WriteFile(folder + "/first.mp3", "f", 1600000000);
        if (!WaitHeld())
            return false;
        std::ifstream queueSize("/proc/sys/fs/inotify/max_queued_events");
        size_t kept = 16384;
        queueSize >> kept;
        for (size_t i = 0; i < kept + 1000; ++i)
            WriteFile(folder + "/n" + std::to_string(i) + ".txt", "", -1);
        return true;
    }
    void ReleaseAll()
    {
        holding = false;
        Release();
    }
    CWideString counted;
    std::atomic<int> rescans{0};
    CWideString countedToo;
    std::atomic<int> rescansToo{0};

private:
    std::thread::id holder;
    std::atomic<bool> holding{false};
    std::atomic<int> heldPosts{0};
};

// The kernel's queue overflows with changes of one watched folder: the
// folder of it that had them is compared with the catalogue anew (not the
// whole watched folder), a quiet watched tree beside it is not, and its
// next change still comes as an event.
TEST_F(WatcherLive, AnOverflowLeavesAQuietTreeUnscanned)
{
    const std::string quiet = folder + "/quiet";
    for (int i = 0; i < 40; ++i)
        WriteFile(quiet + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    SetWatched(quiet, true);
    CountingUnit& held = Start<CountingUnit>();
    held.counted = WinText(quiet + "/");
    held.countedToo = WinText(root + "/");
    ASSERT_EQ(RowsBelow(quiet).size(), 40u);
    // A change in the other folder, once in the catalogue, has emptied the
    // kernel's queue.
    WriteFile(root + "/noise/settle.mp3", "s", 1600000000);
    ASSERT_TRUE(Converged());

    // The watcher's thread held where it posts (the first change), more
    // changes than the kernel's queue holds.
    ASSERT_TRUE(held.OverflowWhileHeld(root + "/noise"));
    held.ReleaseAll();
    ASSERT_TRUE(WaitUntil([&] { return held.QueueOverflows() > 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Converged());
    EXPECT_GE(held.RescansAfterLostChanges(), 1u);
    EXPECT_EQ(held.rescans.load(), 0);
    EXPECT_EQ(held.rescansToo.load(), 0) << "the whole watched folder was compared anew";

    WriteFile(quiet + "/d1/later.mp3", "l", 1650000000);
    // The bound only catches a hang: the catalogue shows the rows before the
    // watcher is through looking at the 16,000 new paths the kernel kept
    // (the unit's queue counts only what they post), and the new file's
    // event comes after them: 20 s under the sanitizers on two busy cores,
    // and over 30 s on CI's.
    EXPECT_TRUE(WaitUntil([&] { return RowsBelow(quiet).count("d1/later.mp3") == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(held.rescans.load(), 0);
}

// An overflow in which one folder deep in a watched tree lost changes
// compares that folder's own entries with the catalogue, and whatever it
// holds that has no watch of its own (a folder renamed while the queue was
// full, one made then) with all below it; a watched folder below it that
// changed nothing, and the folders above it, are not scanned. The rows end
// equal to the disk.
TEST_F(WatcherLive, AnOverflowRescansTheFolderThatLostChangesNotTheWatchedFoldersBelowIt)
{
    const std::string lost = root + "/deep/a";
    for (const char* rel : {"fa.mp3", "gone.mp3", "b/fb.mp3", "b/c/fc.mp3", "b/c/d/fd.mp3", "old/fo.mp3",
                            "old/sub/fs.mp3", "s1/cd/x1.mp3", "s2/cd/x2.mp3"})
        WriteFile(lost + "/" + rel, rel, 1600000000);
    CountingUnit& held = Start<CountingUnit>();
    held.counted = WinText(lost + "/b/");
    held.countedToo = WinText(root + "/deep/");
    ASSERT_EQ(RowsBelow(root).size(), 9u);
    WriteFile(lost + "/settle.mp3", "s", 1600000000);
    ASSERT_TRUE(Converged());
    held.rescans = 0;
    held.rescansToo = 0;

    ASSERT_TRUE(held.OverflowWhileHeld(lost));
    // With the kernel's queue full, these changes are lost.
    std::filesystem::rename(lost + "/old", lost + "/moved");
    std::filesystem::remove(lost + "/gone.mp3");
    // Two watched folders swap names: each holds a folder of the same name.
    std::filesystem::rename(lost + "/s1", lost + "/swap");
    std::filesystem::rename(lost + "/s2", lost + "/s1");
    std::filesystem::rename(lost + "/swap", lost + "/s2");
    WriteFile(lost + "/made/x/fm.mp3", "m", 1600000000);
    held.ReleaseAll();
    ASSERT_TRUE(WaitUntil([&] { return held.QueueOverflows() > 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(Converged()) << ::testing::PrintToString(TimesOf(RowsBelow(root))) << "\n"
                             << ::testing::PrintToString(FilesBelow(root));
    const auto rows = RowsBelow(root);
    EXPECT_EQ(rows.count("deep/a/moved/sub/fs.mp3"), 1u);
    EXPECT_EQ(rows.count("deep/a/old/fo.mp3"), 0u);
    EXPECT_EQ(rows.count("deep/a/gone.mp3"), 0u);
    EXPECT_EQ(rows.count("deep/a/s1/cd/x2.mp3"), 1u);
    EXPECT_EQ(rows.count("deep/a/s2/cd/x1.mp3"), 1u);
    EXPECT_GE(held.RescansAfterLostChanges(), 1u);
    EXPECT_EQ(held.rescans.load(), 0) << "a watched folder below the one that lost changes was scanned";
    EXPECT_EQ(held.rescansToo.load(), 0) << "a folder above the one that lost changes was scanned";
}

// While the overflow's judgement looks at a large quiet tree (held there
// for as long as the test likes), the changes of the other watched folders
// go on being read: a new file in one gets its row meanwhile. The quiet tree
// is not rescanned.
TEST_F(WatcherLive, AnOverflowsJudgementOfAQuietTreeNeverHoldsTheReadingOfChanges)
{
    const std::string quiet = folder + "/quiet";
    const std::string other = folder + "/other";
    // Files the catalogue does not take, so that the first scan stays quick:
    // looking at every one of them held the reading of changes.
    const int kFiles = kSanitized ? 5000 : 30000;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(quiet + "/d" + std::to_string(i / 30) + "/f" + std::to_string(i) + ".txt", "", -1);
    std::filesystem::create_directories(other);
    SetWatched(quiet, true);
    SetWatched(other, true);
    CountingUnit& held = Start<CountingUnit>();
    held.counted = WinText(quiet + "/");

    // The judgement stops at the quiet tree's first folder until released
    // (the judge's thread may still hold the hook after the test: it shares
    // the gate).
    const auto gate = std::make_shared<watchertest::HookGate>();
    platform::SetOverflowJudgeHook([gate, quiet](const std::string& path) {
        if (path.rfind(quiet, 0) == 0)
            gate->Hold();
    });
    const watchertest::GateHook unhook{gate, [] { platform::SetOverflowJudgeHook(nullptr); }};

    ASSERT_TRUE(held.OverflowWhileHeld(root + "/noise"));
    held.ReleaseAll();
    ASSERT_TRUE(gate->WaitHeld(std::chrono::seconds(60))) << "the overflow was not judged";
    WriteFile(other + "/new.mp3", "n", 1650000000);
    // The bound only catches a hang, within the judgement's hold (120 s): the
    // row comes after the compare of the folder that lost its changes (the
    // noise's 17,000 files), which may take over 30 s under the sanitizers on
    // two busy cores.
    EXPECT_TRUE(WaitUntil([&] { return RowsBelow(other).count("new.mp3") == 1; }, std::chrono::seconds(90)))
        << "the new file got no row while the overflow was judged";
    gate->Release();
    ASSERT_TRUE(Converged());
    EXPECT_GE(held.RescansAfterLostChanges(), 1u);
    EXPECT_EQ(held.rescans.load(), 0);
}

TEST_F(WatcherLive, ARootThatCannotBeWatchedIsLoggedOncePerEpisode)
{
    watchertest::LogCapture log;
    Start();
    std::filesystem::remove_all(root);
    for (int i = 0; i < 3; ++i)
        unit->RestartWatching();
    ASSERT_TRUE(WaitIdle(*unit));
    const std::string name = WinText(root + "/").ToUtf8();
    const auto matching = [&](const std::string& text) {
        int n = 0;
        for (const std::string& line : log.Lines())
            if (line.find(name) != std::string::npos && line.find(text) != std::string::npos)
                ++n;
        return n;
    };
    // Gone while watched, then missing at each restart: one episode, one line.
    EXPECT_EQ(matching("is no longer watched: the folder went away") + matching("cannot be watched"), 1)
        << ::testing::PrintToString(log.Lines());
    std::filesystem::create_directories(root);
    WriteFile(root + "/x.mp3");
    unit->RestartWatching();
    EXPECT_EQ(matching("is watched again"), 1);
    ASSERT_TRUE(Converged());

    // A root that was never there: the reason is given.
    const std::string missing = folder + "/never";
    std::filesystem::create_directories(missing);
    SetWatched(missing, true);
    std::filesystem::remove_all(missing);
    unit->RestartWatching();
    unit->RestartWatching();
    int lines = 0;
    for (const std::string& line : log.Lines())
        if (line.find(WinText(missing + "/").ToUtf8() + "\" cannot be watched: the folder is missing") !=
            std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1) << ::testing::PrintToString(log.Lines());
    std::filesystem::create_directories(missing);  // so that the tear-down unmarks it
}

// Many watched folders: flagged at once, and cleared again at the end.
class WatcherMany : public WatcherLive
{
protected:
    void WatchEach(const std::string& parent, const std::vector<std::string>& folders)
    {
        m_parents.push_back(parent);
        SetWatchedSiblings(folders);
    }
    void TearDown() override
    {
        if (unit)
            unit->Stop();
        unit.reset();
        for (const std::string& parent : m_parents)
            ClearWatchedBelow(parent);
        WatcherLive::TearDown();
    }

private:
    std::vector<std::string> m_parents;
};

// A thousand watched folders below one path, that path's parent renamed
// away and back within a moment: every watch sees the move at once, and the
// rows by events end as a start of the watcher would leave them.
TEST_F(WatcherMany, AThousandWatchedFoldersFollowTheirParentRenamedAwayAndBack)
{
    const int kFolders = 1000;
    auto folderOf = [&](const std::string& top, int i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%04d", i);
        return top + "/lib" + name;
    };
    std::vector<std::string> folders;
    for (int i = 0; i < kFolders; ++i)
    {
        folders.push_back(folderOf(root, i));
        std::filesystem::create_directories(folders.back());
        if (i % 100 == 0)
            WriteFile(folders.back() + "/before.mp3", "b", 1600000000 + i);
    }
    WatchEach(root + "/lib", folders);
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    unit->SetChangeDelayMs(200);
    unit->StartWatching();
    ASSERT_TRUE(WaitIdle(*unit));
    ASSERT_EQ(unit->WatchedFolders().size(), static_cast<size_t>(kFolders));
    ASSERT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));

    const std::string away = folder + "/root-away";
    std::filesystem::rename(root, away);
    for (int i = 50; i < kFolders; i += 100)
        WriteFile(folderOf(away, i) + "/while-away.mp3", "w", 1610000000 + i);
    // Back within 0.3 s, as a program that renames a folder and undoes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::filesystem::rename(away, root);
    for (int i = 25; i < kFolders; i += 100)
        WriteFile(folderOf(root, i) + "/after.mp3", "a", 1620000000 + i);
    // The bound only catches a hang: a loaded machine or the sanitizers
    // make each step several times slower, and how fast the rows follow is
    // no matter of this test.
    const auto bound = std::chrono::seconds(watchertest::kSanitized ? 900 : 300);
    EXPECT_TRUE(Converged(bound));
    // And the watches go on: a file made later gets its row by its event.
    WriteFile(folderOf(root, kFolders - 1) + "/later.mp3", "l", 1630000000);
    EXPECT_TRUE(Converged(bound));
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

}  // namespace

namespace {

// In a child process: the parent's state root and watched tree; runs the
// watcher's start to its end.
TEST(WatcherChild, DISABLED_StartAndRunToTheEnd)
{
    const char* root = std::getenv("WATCHER_PARENT_ROOT");
    if (root == nullptr)
        GTEST_SKIP() << "only as a child";
    ::setenv("TELU_ROOT", root, 1);
    auto* map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
    map->AddRef();
    ASSERT_GE(map->Login(0, nullptr, false), 0);
    {
        CWatchDirsUnit unit(map);
        unit.StartWatching();
        ASSERT_TRUE(WaitIdle(unit, std::chrono::seconds(600)));
        unit.Stop();
    }
    map->Logout();
    map->Release();
}

pid_t SpawnChild(const std::string& stateRoot)
{
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=WatcherChild.DISABLED_StartAndRunToTheEnd"};
    std::vector<std::string> env;
    // The child makes its own temporary root, which a kill leaves behind:
    // it goes inside the parent's, which the parent removes.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0)
            env.emplace_back(*e);
    env.push_back("TMPDIR=" + platform::StateRoot());
    env.push_back("WATCHER_PARENT_ROOT=" + stateRoot);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || posix_spawn(&pid, exe, &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Killed at random points of its scan, 20 times: each following start
// brings the catalogue to the disk, with no duplicate rows.
TEST_F(WatcherLive, KilledInTheMiddleOfAScanAndStartedAgainConverges)
{
    if (kSanitized)
        GTEST_SKIP() << "20 kills and restarts are too slow under the sanitizers";
    const int kFiles = 150;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(root + "/d" + std::to_string(i % 15) + "/f" + std::to_string(i) + ".mp3", "x", 1600000000 + i);
    SetWatched(root, true);
    const std::string stateRoot = std::getenv("TELU_ROOT");
    std::mt19937 random(42);
    for (int round = 0; round < 20; ++round)
    {
        // Something for the scan to do: the rows are gone (the root's own
        // row, which carries the watched flag, stays), a few files new and
        // one touched.
        for (int d = 0; d < 15; ++d)
            s_map->LocalFileChange(WinText(root + "/d" + std::to_string(d) + "/").GetString(), nullptr, 1);
        ASSERT_TRUE(RowsBelow(root).empty());
        WriteFile(root + "/d" + std::to_string(round % 15) + "/new" + std::to_string(round) + ".mp3", "n",
                  1650000000 + round);
        watchertest::SetTime(root + "/d1/f1.mp3", 1660000000 + round);

        const pid_t victim = SpawnChild(stateRoot);
        ASSERT_GT(victim, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
        ::kill(victim, SIGKILL);
        int status = 0;
        ::waitpid(victim, &status, 0);

        const pid_t again = SpawnChild(stateRoot);
        ASSERT_GT(again, 0);
        ::waitpid(again, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        // RowsBelow fails the test on a duplicate row.
        EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root)) << "round " << round;
    }
}

}  // namespace

namespace {

// In a child in a user namespace of its own, where a kernel limit of inotify
// (watches or instances) is small: folders the limit leaves without a watch
// are still brought in step, by the periodic scan (every
// WATCHER_LIMIT_RESCAN_MS at least; 0: the service's own interval), and
// every file written below the tree's first WATCHER_LIMIT_FOLDERS folders
// gets its row within a minute. With WATCHER_ARM_REGISTRY a registry change
// notification is armed first, as the registry guard arms one (it takes an
// inotify instance of its own).
TEST(WatcherChild, DISABLED_InotifyLimit)
{
    const char* stateRoot = std::getenv("WATCHER_PARENT_ROOT");
    const char* tree = std::getenv("WATCHER_LIMIT_TREE");
    const char* setting = std::getenv("WATCHER_LIMIT_SETTING");
    if (stateRoot == nullptr || tree == nullptr || setting == nullptr)
        GTEST_SKIP() << "only as a child";
    {
        std::ofstream limit(std::string("/proc/sys/user/") + setting);
        limit << std::getenv("WATCHER_LIMIT_VALUE");
        ASSERT_TRUE(limit.good());
    }
    const int folders = std::atoi(std::getenv("WATCHER_LIMIT_FOLDERS"));
    const std::chrono::milliseconds rescan(std::atoi(std::getenv("WATCHER_LIMIT_RESCAN_MS")));
    ::setenv("TELU_ROOT", stateRoot, 1);
    platform::RegKey guarded;
    platform::ChangeEvent changed;
    if (std::getenv("WATCHER_ARM_REGISTRY") != nullptr)
    {
        ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, u"SOFTWARE\\WatcherLimitTest",
                                           platform::KEY_ALL_ACCESS, guarded),
                  0u);
        ASSERT_EQ(guarded.NotifyChange(true, platform::REG_NOTIFY_CHANGE_LAST_SET, changed), 0u);
    }
    auto* map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
    map->AddRef();
    ASSERT_GE(map->Login(0, nullptr, false), 0);
    {
        CWatchDirsUnit unit(map);
        unit.SetChangeDelayMs(100);
        if (rescan.count() > 0)
            unit.SetLimitRescanInterval(rescan);
        unit.StartWatching();
        ASSERT_TRUE(WaitIdle(unit));
        qzdba::CErrorStatus status;
        FBL::IDatabase* db = map->GetDBAccessPtr(status)->GetDatabase();
        const std::string directory = WinText(std::string(tree) + "/").ToUtf8().substr(2);
        const std::u16string sql = CWideString::FromUtf8(
            "SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_Files F JOIN T_Directory D ON "
            "D.C_DirectoryID=F.C_RefDirectoryID WHERE D.C_Directory STARTING WITH '" + directory + "'").ToU16String();
        const int before = std::stoi(qzdbatest::Single(db, sql));
        // New folders below every subfolder: those below folders without a
        // watch report nothing.
        for (int i = 0; i < folders; ++i)
            WriteFile(std::string(tree) + "/s" + std::to_string(i) + "/new/x" + std::to_string(i) + ".mp3", "x",
                      1600000000 + i);
        EXPECT_TRUE(WaitUntil([&] { return qzdbatest::Single(db, sql) == std::to_string(before + folders); },
                              std::chrono::seconds(60)));
        unit.Stop();
    }
    map->Logout();
    map->Release();
}

class WatcherLimits : public WatcherMany
{
protected:
    // Runs the child above in a user namespace with the limit `setting` at
    // `value`; false (test skipped) without user namespaces.
    bool RunChild(const std::string& setting, int value, int folders, int rescanMs,
                  const std::vector<std::string>& more = {})
    {
        if (telu::test::RunProgram({"/usr/bin/unshare", "-U", "-r", "/bin/true"}).exitCode != 0)
            return false;
        char exe[4096] = {};
        EXPECT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
        // The child's user namespace maps every account as the machine does
        // (written from outside while the child waits stopped): the watcher
        // takes the credentials of an account of the Local group to judge
        // what it may catalogue, which a namespace mapping root alone refuses.
        const std::string script =
            "unshare -U sh -c 'kill -STOP $$; exec \"$@\"' sh \"$0\" --gtest_also_run_disabled_tests "
            "--gtest_filter=WatcherChild.DISABLED_InotifyLimit & child=$!; tries=0; "
            "until grep -q '^State:.*stopped' /proc/$child/status; do "
            "tries=$((tries + 1)); [ $tries -lt 3000 ] || exit 99; sleep 0.01; done; "
            "echo '0 0 4294967295' > /proc/$child/uid_map && echo '0 0 4294967295' > /proc/$child/gid_map; "
            "kill -CONT $child; wait $child";
        std::vector<std::string> environment = {
            "WATCHER_PARENT_ROOT=" + std::string(std::getenv("TELU_ROOT")), "WATCHER_LIMIT_TREE=" + root,
            "WATCHER_LIMIT_SETTING=" + setting, "WATCHER_LIMIT_VALUE=" + std::to_string(value),
            "WATCHER_LIMIT_FOLDERS=" + std::to_string(folders), "WATCHER_LIMIT_RESCAN_MS=" + std::to_string(rescanMs)};
        environment.insert(environment.end(), more.begin(), more.end());
        child = telu::test::RunProgram({"/bin/sh", "-c", script, exe}, "", environment);
        EXPECT_EQ(child.exitCode, 0) << child.output;
        return true;
    }
    telu::test::ProgramResult child;
};

TEST_F(WatcherLimits, FoldersBeyondTheWatchLimitAreSaidAndBroughtInStepByPeriodicScans)
{
    for (int i = 0; i < 10; ++i)
        std::filesystem::create_directories(root + "/s" + std::to_string(i));
    SetWatched(root, true);
    // The two watches of the folder share a kernel watch per folder: the
    // root and 2 of its 10 folders get the 3 watches, the folders on the
    // way to the root (each watched for its own move) none.
    const int onTheWay = static_cast<int>(std::count(root.begin(), root.end(), '/')) - 1;
    if (!RunChild("max_inotify_watches", 3, 10, 1000))
        GTEST_SKIP() << "no user namespaces here: the kernel's watch limit cannot be lowered for one process";
    const std::string said = "\"" + WinText(root + "/").ToUtf8() + "\" has 8 folders and " +
                             std::to_string(onTheWay) + " folders on the way to it without a watch (the system's watch limit, "
                             "fs.inotify.max_user_watches, is reached); they are brought in step by a scan of those "
                             "folders every 1 s, and watched once the system allows";
    EXPECT_EQ(watchertest::EventLines({said}), 1) << child.output;
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

// The kernel refuses the watcher its inotify instance: every watched folder
// is said in an event line naming the limit and its setting, and brought in
// step by the periodic scan.
TEST_F(WatcherLimits, WithoutAnInotifyInstanceEveryFolderIsSaidAndBroughtInStepByPeriodicScans)
{
    const int kFolders = 3;
    for (int i = 0; i < kFolders; ++i)
    {
        std::filesystem::create_directories(root + "/s" + std::to_string(i));
        SetWatched(root + "/s" + std::to_string(i), true);
    }
    if (!RunChild("max_inotify_instances", 0, kFolders, 1000))
        GTEST_SKIP() << "no user namespaces here: the kernel's limit of instances cannot be lowered for one process";
    for (int i = 0; i < kFolders; ++i)
        EXPECT_EQ(watchertest::EventLines({"\"" + WinText(root + "/s" + std::to_string(i) + "/").ToUtf8() +
                                           "\" is not watched: the system refuses the watcher an inotify instance "
                                           "(the limit of instances, fs.inotify.max_user_instances, is reached); it "
                                           "is brought in step by a scan of the tree every 1 s"}),
                  1)
            << child.output;
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

// Past the kernel's watch limit, with the service's own scan interval (no
// shorter one set): a file written into a folder without a watch has its
// row within a minute (the child fails past that), and the line says how
// often those folders are scanned.
TEST_F(WatcherLimits, AFolderBeyondTheWatchLimitIsCaughtUpWithinAMinuteOfAChange)
{
    for (int i = 0; i < 10; ++i)
        std::filesystem::create_directories(root + "/s" + std::to_string(i));
    SetWatched(root, true);
    if (!RunChild("max_inotify_watches", 3, 10, 0))
        GTEST_SKIP() << "no user namespaces here: the kernel's watch limit cannot be lowered for one process";
    EXPECT_EQ(watchertest::EventLines({"\"" + WinText(root + "/").ToUtf8() + "\" has 8 folders",
                                       "brought in step by a scan of those folders every 10 s"}),
              1)
        << child.output;
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

// The registry's change notification took the only inotify instance the
// account may hold: the line that says the watcher has none names that
// holder, and the folders are brought in step all the same.
TEST_F(WatcherLimits, TheInstanceLimitLineNamesTheRegistrysInstance)
{
    const int kFolders = 2;
    for (int i = 0; i < kFolders; ++i)
    {
        std::filesystem::create_directories(root + "/s" + std::to_string(i));
        SetWatched(root + "/s" + std::to_string(i), true);
    }
    if (!RunChild("max_inotify_instances", 1, kFolders, 1000, {"WATCHER_ARM_REGISTRY=1"}))
        GTEST_SKIP() << "no user namespaces here: the kernel's limit of instances cannot be lowered for one process";
    for (int i = 0; i < kFolders; ++i)
        EXPECT_EQ(watchertest::EventLines({"\"" + WinText(root + "/s" + std::to_string(i) + "/").ToUtf8() +
                                               "\" is not watched: the system refuses the watcher an inotify instance",
                                           "the account's inotify instances are held: 1 in this process (the "
                                           "registry's change notification)"}),
                  1)
            << child.output;
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

// 150 watched folders where an account may hold 128 inotify instances (the
// system's default, shared with every other program of the account): the
// watcher holds one, and every file written after its start gets its row
// by events (no periodic scan comes within the wait).
TEST_F(WatcherLimits, OneHundredFiftyWatchedFoldersWithinTheDefaultLimitOfInstances)
{
    const int kFolders = 150;
    std::vector<std::string> folders;
    for (int i = 0; i < kFolders; ++i)
    {
        folders.push_back(root + "/s" + std::to_string(i));
        std::filesystem::create_directories(folders.back());
    }
    WatchEach(root, folders);
    if (!RunChild("max_inotify_instances", 128, kFolders, 3600 * 1000))
        GTEST_SKIP() << "no user namespaces here: the kernel's limit of instances cannot be set for one process";
    EXPECT_EQ(child.output.find("fs.inotify"), std::string::npos) << child.output;
    EXPECT_EQ(TimesOf(RowsBelow(root)), FilesBelow(root));
}

}  // namespace
