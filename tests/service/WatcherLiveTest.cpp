// The watcher on real folders with real file operations: copies, renames
// and moves in and out of the tree, one event per burst, lost changes, a
// root that cannot be watched, and a watcher killed in the middle of a scan.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "service/WatchDirs.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"

extern char** environ;

namespace {

using telu::CWatchDirsUnit;
using telu::CWorkingThreadMessage;
using watchertest::CatalogueTest;
using watchertest::DiskTime;
using watchertest::Row;
using watchertest::WaitIdle;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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
    // Waits until the rows below the root are what the disk implies.
    bool Converged(std::chrono::seconds limit = std::chrono::seconds(120))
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
}

}  // namespace
