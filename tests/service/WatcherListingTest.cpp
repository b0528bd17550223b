// What the watcher may take into the catalogue, which every member of the
// Local group reads while the service runs as root: only what a member could
// list itself (by the first scan, by changes, by later scans, also once a
// folder is closed after it was flagged); and a file that can have no row
// is said in one trace line with the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/service/WatcherFixture.h"

namespace {

namespace fs = std::filesystem;
using watchertest::LogCapture;
using watchertest::Row;
using watchertest::SetTime;
using watchertest::WaitIdle;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

class WatcherListing : public watchertest::RunningUnitTest
{
protected:
    void TearDown() override
    {
        StopUnit();
        // The tear-down unflags what a test flagged: closed folders are
        // opened again first.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_directory() && !entry.is_symlink())
                ::chmod(entry.path().c_str(), 0755);
        RunningUnitTest::TearDown();
    }
    // Waits until a file written after the changes before it has its row and
    // the unit is idle: the changes before it were handled by then.
    void Settle(const std::string& marker)
    {
        static int count = 0;
        const std::string file = marker + "/settled" + std::to_string(++count) + ".mp3";
        WriteFile(file, "s", 1600000999);
        const std::string relative = fs::relative(file, folder).string();
        ASSERT_TRUE(WaitUntil([&] { return RowsBelow(folder).count(relative) == 1; }, std::chrono::seconds(30)))
            << relative;
        ASSERT_TRUE(WaitIdle(*unit));
    }
    // The rows below the test's folder, but the markers of Settle.
    std::map<std::string, Row> Rows()
    {
        std::map<std::string, Row> rows = RowsBelow(folder);
        std::erase_if(rows, [](const auto& row) { return row.first.find("settled") != std::string::npos; });
        return rows;
    }
    static std::set<std::string> Names(const std::map<std::string, Row>& rows)
    {
        std::set<std::string> names;
        for (const auto& [path, row] : rows)
            names.insert(path);
        return names;
    }
    // The lines that say a folder is left out (its Windows path, with the
    // trailing backslash the watcher gives folders).
    static int LeftOutLines(LogCapture& log, const std::string& hostFolder)
    {
        return log.CountContaining("\"" + WinText(hostFolder + "/").ToUtf8() + "\" is left out of the catalogue");
    }
};

// Folders of root's that a member may not list, below a watched folder and
// flagged themselves: nothing in them gets a row, neither by the first scan
// nor by changes, and each is said in one line; what the group may list
// beside them, or inside a folder it may only pass (flagged itself, also
// inside another flagged folder), is catalogued.
TEST_F(WatcherListing, AFolderTheGroupMayNotListGetsNoRows)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    WriteFile(root + "/open/a.mp3", "a", 1600000001);
    WriteFile(root + "/closed/b.mp3", "b", 1600000002);
    WriteFile(root + "/closed/inner/c.mp3", "c", 1600000003);
    // Open to its own group only (the tests' folders' group, not the Local
    // group's).
    WriteFile(root + "/ownGroup/d.mp3", "d", 1600000004);
    // A flagged folder the group may pass but not list, and a flagged folder
    // in it that the group may list.
    WriteFile(folder + "/passable/e.mp3", "e", 1600000005);
    WriteFile(folder + "/passable/inner/f.mp3", "f", 1600000006);
    // A flagged folder closed altogether.
    WriteFile(folder + "/closedRoot/g.mp3", "g", 1600000007);
    // Inside a flagged folder, a folder the group may pass but not list, and
    // a flagged folder in that one which the group may list: the outer scan
    // cannot reach it, so it is scanned and watched on its own.
    WriteFile(folder + "/outer/passable/inner/h.mp3", "h", 1600000008);
    ASSERT_EQ(::chmod((root + "/closed").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((root + "/ownGroup").c_str(), 0770), 0);
    ASSERT_EQ(::chmod((folder + "/passable").c_str(), 0711), 0);
    ASSERT_EQ(::chmod((folder + "/closedRoot").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((folder + "/outer/passable").c_str(), 0711), 0);
    for (const std::string& watched : {root, folder + "/passable", folder + "/passable/inner", folder + "/closedRoot",
                                       folder + "/outer", folder + "/outer/passable/inner"})
        SetWatched(watched, true);

    LogCapture log;
    StartUnit();
    EXPECT_EQ(Names(Rows()),
              (std::set<std::string>{"root/open/a.mp3", "passable/inner/f.mp3", "outer/passable/inner/h.mp3"}));
    for (const std::string& closed : {root + "/closed", root + "/ownGroup", folder + "/passable",
                                      folder + "/closedRoot", folder + "/outer/passable"})
        EXPECT_EQ(LeftOutLines(log, closed), 1) << closed;

    // Changes: in the closed folders none is written.
    WriteFile(root + "/closed/new.mp3", "n", 1600000010);
    WriteFile(root + "/closed/inner/new.mp3", "n", 1600000011);
    SetTime(root + "/closed/b.mp3", 1600000012);
    WriteFile(root + "/ownGroup/new.mp3", "n", 1600000013);
    WriteFile(root + "/open/new.mp3", "n", 1600000014);
    WriteFile(folder + "/outer/passable/inner/new.mp3", "n", 1600000015);
    ASSERT_NO_FATAL_FAILURE(Settle(root + "/open"));
    ASSERT_NO_FATAL_FAILURE(Settle(folder + "/outer/passable/inner"));
    EXPECT_EQ(Names(Rows()), (std::set<std::string>{"root/open/a.mp3", "root/open/new.mp3", "passable/inner/f.mp3",
                                                    "outer/passable/inner/h.mp3", "outer/passable/inner/new.mp3"}));
    EXPECT_EQ(LeftOutLines(log, root + "/closed"), 1);
}

// A folder closed to the group after it was catalogued keeps its rows as
// they were: changes in it are not written, later scans and the check of
// all entries leave its rows alone (not even flagged missing), until it is
// open to the group again and the watcher starts.
TEST_F(WatcherListing, AFolderClosedAfterItWasCataloguedKeepsItsRowsAsTheyWere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    WriteFile(root + "/music/a.mp3", "a", 1600000001);
    WriteFile(root + "/music/gone.mp3", "g", 1600000002);
    WriteFile(root + "/other/b.mp3", "b", 1600000003);
    SetWatched(root, true);
    LogCapture log;
    StartUnit();
    const std::map<std::string, Row> before = Rows();
    ASSERT_EQ(Names(before), (std::set<std::string>{"root/music/a.mp3", "root/music/gone.mp3", "root/other/b.mp3"}));

    ASSERT_EQ(::chmod((root + "/music").c_str(), 0700), 0);
    SetTime(root + "/music/a.mp3", 1600000020);
    WriteFile(root + "/music/later.mp3", "l", 1600000021);
    fs::remove(root + "/music/gone.mp3");
    ASSERT_NO_FATAL_FAILURE(Settle(root + "/other"));
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(LeftOutLines(log, root + "/music"), 1);

    // A start of the watcher: its scan and its check of every entry.
    StopUnit();
    StartUnit();
    EXPECT_EQ(Rows(), before);

    // Open again: the next start brings it in step.
    ASSERT_EQ(::chmod((root + "/music").c_str(), 0755), 0);
    StopUnit();
    StartUnit();
    const std::map<std::string, Row> after = Rows();
    ASSERT_EQ(Names(after), (std::set<std::string>{"root/music/a.mp3", "root/music/gone.mp3", "root/music/later.mp3",
                                                   "root/other/b.mp3"}));
    EXPECT_EQ(after.at("root/music/a.mp3").time, watchertest::DiskTime(root + "/music/a.mp3"));
    EXPECT_EQ(after.at("root/music/a.mp3").id, before.at("root/music/a.mp3").id);
    EXPECT_EQ(after.at("root/music/gone.mp3").flags & 8, 8);
}

// A watched file whose name holds a line break or is no UTF-8, or whose
// folder's path is longer than the catalogue holds, gets no row: one trace
// line names it (escaped) and says why, found by a scan or by a change, and
// a name met again by a later scan adds no line.
TEST_F(WatcherListing, AFileThatCanHaveNoRowIsSaidInOneTraceLine)
{
    const std::string root = folder + "/root";
    // The catalogue takes a folder's path of 255 characters without the
    // root (the Windows form ends with a backslash).
    const int room = 255 - static_cast<int>(root.size()) - 2;
    if (room < 1)
        GTEST_SKIP() << "the temporary folder's path is too long for a folder that fits";
    const std::string fits = root + "/" + std::string(static_cast<size_t>(room), 'a');
    const std::string tooLong = fits + "/" + std::string(50, 'c');
    WriteFile(root + "/line\nbreak.mp3", "n", 1600000001);
    WriteFile(root + "/bad\xff.mp3", "u", 1600000002);
    WriteFile(root + "/bad\xff.txt", "t", 1600000003);  // no watched extension: nothing said
    WriteFile(fits + "/fits.mp3", "f", 1600000004);
    WriteFile(tooLong + "/deep.mp3", "d", 1600000005);
    SetWatched(root, true);

    struct Case
    {
        std::string shown;  // the host path as the line shows it
        const char* why;
    };
    const Case cases[] = {
        {root + "/line\\nbreak.mp3", "its name holds a line break"},
        {root + "/bad\\xFF.mp3", "its name is not valid UTF-8"},
        {tooLong + "/deep.mp3", "the path of its folder is longer than the catalogue holds"},
        // By changes, after the watcher started.
        {root + "/live\\nname.mp3", "its name holds a line break"},
        {tooLong + "/live.mp3", "the path of its folder is longer than the catalogue holds"},
        {root + "/live\\xFE.mp3", "its name is not valid UTF-8"},
    };
    LogCapture log;
    auto lines = [&](const Case& c) { return log.CountContaining("\"" + c.shown + "\" gets no row: " + c.why); };
    StartUnit();
    WriteFile(root + "/live\nname.mp3", "n", 1600000006);
    WriteFile(tooLong + "/live.mp3", "l", 1600000007);
    WriteFile(root + "/live\xfe.mp3", "u", 1600000008);
    ASSERT_NO_FATAL_FAILURE(Settle(root));
    for (const Case& c : cases)
        EXPECT_TRUE(WaitUntil([&] { return lines(c) == 1; }, std::chrono::seconds(10))) << c.shown;
    EXPECT_EQ(log.CountContaining("bad\\xFF.txt"), 0);

    // Scanned again: no second line.
    StopUnit();
    StartUnit();
    for (const Case& c : cases)
        EXPECT_EQ(lines(c), 1) << c.shown;
    const std::string fitsRow = fs::relative(fits + "/fits.mp3", folder).string();
    EXPECT_EQ(Names(Rows()), (std::set<std::string>{fitsRow}));
}

}  // namespace
