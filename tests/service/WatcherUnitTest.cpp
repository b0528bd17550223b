// The watched-folder unit: which roots it watches, and what a start brings
// into the catalogue (scans of the roots, the check of all local entries).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "service/WatchDirs.h"
#include "tests/service/WatcherFixture.h"

namespace {

using telu::CWatchDirsUnit;
using watchertest::CatalogueTest;
using watchertest::kSanitized;
using watchertest::DiskTime;
using watchertest::Row;
using watchertest::SetTime;
using watchertest::WaitIdle;
using watchertest::WinText;
using watchertest::WriteFile;

class WatcherUnit : public CatalogueTest
{
protected:
    // The watched folders of a new unit that lie below the test's folder,
    // relative to it.
    std::vector<std::string> WatchedBelowFolder()
    {
        CWatchDirsUnit unit(s_map);
        const std::string prefix = WinText(folder + "/").ToUtf8();
        std::vector<std::string> below;
        for (const CWideString& path : unit.WatchedFolders())
        {
            const std::string text = path.ToUtf8();
            if (text.size() >= prefix.size() && CWideString::FromUtf8(text.substr(0, prefix.size()))
                                                        .CompareNoCase(CWideString::FromUtf8(prefix)) == 0)
                below.push_back(text.substr(prefix.size()));
        }
        unit.Stop();
        return below;
    }
};

TEST_F(WatcherUnit, NestedRootsGiveOneWatchAndSiblingsStaySeparate)
{
    for (const char* sub : {"A", "A/B", "A/B/C", "AB", "A-x", "a-x/y"})
    {
        std::filesystem::create_directories(folder + "/" + sub);
        SetWatched(folder + "/" + sub, true);
    }
    std::vector<std::string> watched = WatchedBelowFolder();
    std::set<std::string> got(watched.begin(), watched.end());
    EXPECT_EQ(got, (std::set<std::string>{"A\\", "A-x\\", "AB\\"})) << ::testing::PrintToString(watched);
}

// Stop the watcher, change 1% of the tree, start it again: exactly those
// rows change; missing files are flagged once; returning ones lose it.
TEST_F(WatcherUnit, StartBringsTheCatalogueInStepWithChangesMadeWhileStopped)
{
    // 10,000 files are the bench's size; 3,000 prove the point here.
    const int kFiles = kSanitized ? 600 : 3000;
    const int kFolders = kFiles / 10;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(folder + "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".mp3", "x",
                  1600000000 + i);
    SetWatched(folder, true);
    auto start = [&] {
        auto unit = std::make_unique<CWatchDirsUnit>(s_map);
        unit->StartWatching();
        EXPECT_TRUE(WaitIdle(*unit, std::chrono::seconds(600)));
        unit->Stop();
    };
    start();
    const auto before = RowsBelow(folder);
    ASSERT_EQ(before.size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(TimesOf(before), FilesBelow(folder));

    // 1%: a third added, a third removed, a third touched.
    const int kChanged = kFiles / 100;
    std::mt19937 random(20);
    std::set<int> chosen;
    while (static_cast<int>(chosen.size()) < 2 * (kChanged / 3))
        chosen.insert(static_cast<int>(random() % kFiles));
    std::set<std::string> removed;
    std::set<std::string> touched;
    std::set<std::string> added;
    int n = 0;
    for (int i : chosen)
    {
        const std::string rel = "d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".mp3";
        if (n++ % 2 == 0)
        {
            std::filesystem::remove(folder + "/" + rel);
            removed.insert(rel);
        }
        else
        {
            SetTime(folder + "/" + rel, 1700000000 + i);
            touched.insert(rel);
        }
    }
    for (int i = 0; i < kChanged / 3; ++i)
    {
        const std::string rel = "new" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".mp3";
        WriteFile(folder + "/" + rel, "n", 1650000000 + i);
        added.insert(rel);
    }

    start();
    const auto after = RowsBelow(folder);
    ASSERT_EQ(after.size(), before.size() + added.size());
    for (const auto& [rel, row] : after)
    {
        if (added.count(rel))
        {
            EXPECT_EQ(row.time, DiskTime(folder + "/" + rel)) << rel;
            continue;
        }
        const Row& old = before.at(rel);
        EXPECT_EQ(row.id, old.id) << rel;
        if (removed.count(rel))
        {
            EXPECT_EQ(row.flags & 8, 8) << rel;
        }
        else if (touched.count(rel))
        {
            EXPECT_EQ(row.time, DiskTime(folder + "/" + rel)) << rel;
            EXPECT_EQ(row.flags & 8, 0) << rel;
        }
        else
        {
            EXPECT_EQ(row, old) << rel << " was written";
        }
    }

    // Again: the flagged rows are not written a second time; then the
    // removed files come back and lose the flag.
    start();
    EXPECT_EQ(RowsBelow(folder), after);
    for (const std::string& rel : removed)
        WriteFile(folder + "/" + rel, "back", 1660000000);
    start();
    const auto back = RowsBelow(folder);
    for (const std::string& rel : removed)
    {
        EXPECT_EQ(back.at(rel).flags & 8, 0) << rel;
        EXPECT_EQ(back.at(rel).time, DiskTime(folder + "/" + rel)) << rel;
    }
    EXPECT_EQ(TimesOf(back), FilesBelow(folder));
}

}  // namespace

namespace {

// A file replaced by an older one while the watcher is stopped (a restore
// that keeps times, `cp -p`, `rsync -a`) gets the file's time at the next
// start, its id kept; an unchanged file is not written: of all the rows,
// the replaced one alone is written.
TEST_F(WatcherUnit, AFileReplacedByAnOlderOneWhileStoppedGetsItsTimeAtTheStart)
{
    for (int i = 0; i < 20; ++i)
        WriteFile(folder + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".mp3", "new",
                  1600000000 + i);
    SetWatched(folder, true);
    auto start = [&] {
        CWatchDirsUnit unit(s_map);
        unit.StartWatching();
        EXPECT_TRUE(WaitIdle(unit));
        unit.Stop();
    };
    start();
    const auto before = RowsBelow(folder);
    ASSERT_EQ(before.size(), 20u);

    // The older file is put in place as a restore does: written elsewhere
    // with its old time, then renamed over the newer one.
    const std::string replaced = "d1/f7.mp3";
    WriteFile(folder + "/restore.tmp", "old", 1500000000);
    std::filesystem::rename(folder + "/restore.tmp", folder + "/" + replaced);
    start();
    const auto after = RowsBelow(folder);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.at(replaced).time, DiskTime(folder + "/" + replaced));
    EXPECT_EQ(after.at(replaced).id, before.at(replaced).id);
    std::set<std::string> written;
    for (const auto& [rel, row] : after)
        if (row.version != before.at(rel).version)
            written.insert(rel);
    EXPECT_EQ(written, std::set<std::string>{replaced});

    // Started again: nothing is written.
    start();
    EXPECT_EQ(RowsBelow(folder), after);
}

}  // namespace
