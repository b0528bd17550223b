// What the watcher may take into the catalogue, which every member of the
// Local group reads while the service runs as root: only what a member could
// list itself (by the first scan, by changes, by later scans, also once a
// folder is closed after it was flagged); and a file that can have no row
// is said in one trace line with the reason.
#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/ListedFolder.h"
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

// Writes the whole of `bytes` into a pipe to a tool (a write a signal cut
// short goes on where it stopped) and flushes it; empty, or what stopped it
// with its errno.
std::string WriteWhole(FILE* pipe, std::string_view bytes)
{
    size_t done = 0;
    for (;;)
    {
        errno = 0;
        done += std::fwrite(bytes.data() + done, 1, bytes.size() - done, pipe);
        if (done == bytes.size() && std::fflush(pipe) == 0)
            return std::string();
        if (errno != EINTR)
            return "wrote " + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                   " bytes: " + std::strerror(errno);
        std::clearerr(pipe);
    }
}

// Writes an archive's end into tar's pipe: tar may stop reading at its
// first zero blocks and leave, so the rest may meet a closed pipe.
std::string WriteArchiveEnd(FILE* pipe, std::string_view bytes)
{
    const std::string stopped = WriteWhole(pipe, bytes);
    return stopped.find("Broken pipe") != std::string::npos ? std::string() : stopped;
}

class WatcherListing : public watchertest::RunningUnitTest
{
protected:
    // A unit that watched and scanned the flagged folders and is idle; a
    // folder left out is said once it stayed closed `settleMs`, and looked at
    // again every `lookMs`.
    void StartUnit(uint64_t settleMs = 300, uint64_t lookMs = 30000)
    {
        unit = std::make_unique<telu::CWatchDirsUnit>(s_map);
        unit->SetChangeDelayMs(200);
        unit->SetLeftOutTiming(settleMs, lookMs);
        unit->StartWatching();
        ASSERT_TRUE(WaitIdle(*unit));
    }
    // Whether the unit holds a host folder as left out (said or settling).
    bool HeldLeftOut(const std::string& hostFolder)
    {
        const CWideString wanted = WinText(hostFolder + "/");
        for (const CWideString& held : unit->LeftOutFolders())
            if (held.CompareNoCase(wanted) == 0)
                return true;
        return false;
    }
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
    static int CataloguedAgainLines(LogCapture& log, const std::string& hostFolder)
    {
        return log.CountContaining("\"" + WinText(hostFolder + "/").ToUtf8() + "\" is catalogued again");
    }
    // Rows equal to the files on disk below the folder (times too).
    bool RowsMatchDisk(const std::string& hostFolder)
    {
        const std::string prefix = fs::relative(hostFolder, folder).string() + "/";
        std::map<std::string, uint64_t> expected;
        for (const auto& [path, time] : FilesBelow(hostFolder))
            expected[prefix + path] = time;
        std::map<std::string, uint64_t> rows;
        for (const auto& [path, time] : TimesOf(Rows()))
            if (path.rfind(prefix, 0) == 0)
                rows[path] = time;
        return !expected.empty() && rows == expected;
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
        EXPECT_TRUE(WaitUntil([&] { return LeftOutLines(log, closed) == 1; }, std::chrono::seconds(30))) << closed;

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
    // Nothing inside a folder left out is held or said on its own.
    EXPECT_FALSE(HeldLeftOut(root + "/closed/inner"));
    EXPECT_EQ(LeftOutLines(log, root + "/closed/inner"), 0);
}

// A folder closed to the group after it was catalogued keeps its rows as
// they were: changes in it are not written, later scans and the check of
// all entries leave its rows alone (not even flagged missing), until it is
// open to the group again: then it is brought in step at once.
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
    EXPECT_TRUE(WaitUntil([&] { return LeftOutLines(log, root + "/music") == 1; }, std::chrono::seconds(30)));

    // A start of the watcher: its scan and its check of every entry.
    StopUnit();
    StartUnit();
    EXPECT_EQ(Rows(), before);
    ASSERT_TRUE(WaitUntil([&] { return LeftOutLines(log, root + "/music") == 2; }, std::chrono::seconds(30)));

    // Open again: brought in step at once, as after lost changes.
    ASSERT_EQ(::chmod((root + "/music").c_str(), 0755), 0);
    EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(root + "/music"); }, std::chrono::seconds(30)));
    const std::map<std::string, Row> after = Rows();
    EXPECT_EQ(Names(after),
              (std::set<std::string>{"root/music/a.mp3", "root/music/later.mp3", "root/other/b.mp3"}));
    ASSERT_EQ(after.count("root/music/a.mp3"), 1u);
    EXPECT_EQ(after.at("root/music/a.mp3").id, before.at("root/music/a.mp3").id);
    EXPECT_TRUE(WaitUntil([&] { return CataloguedAgainLines(log, root + "/music") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(LeftOutLines(log, root + "/music"), 2);
}

// The look at a left-out folder opens it as the group, which may block (a
// hung mount): held there, the changes of another folder are still read
// and get their rows meanwhile.
TEST_F(WatcherListing, ALookAtALeftOutFolderWhoseOpenBlocksHoldsNoReadingOfChanges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    const std::string closed = root + "/closed";
    WriteFile(closed + "/a.mp3", "a", 1600000001);
    WriteFile(root + "/other/b.mp3", "b", 1600000002);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    SetWatched(root, true);
    StartUnit();
    ASSERT_TRUE(WaitUntil([&] { return HeldLeftOut(closed); }, std::chrono::seconds(30)));

    const auto gate = std::make_shared<watchertest::HookGate>();
    telu::SetGroupOpenHook([gate, closed](const std::string& host) {
        if (host == closed)
            gate->Hold();
    });
    const watchertest::GateHook unhook{gate, [] { telu::SetGroupOpenHook(nullptr); }};

    // A change of its mode asks for a look, which holds at the open.
    ASSERT_EQ(::chmod(closed.c_str(), 0711), 0);
    ASSERT_TRUE(gate->WaitHeld(std::chrono::seconds(30))) << "the left-out folder was never looked at";
    WriteFile(root + "/other/c.mp3", "c", 1600000003);
    EXPECT_TRUE(WaitUntil([&] { return RowsBelow(folder).count("root/other/c.mp3") == 1; }, std::chrono::seconds(30)))
        << "a change was not read while the look was held";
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

// A folder made private, filled and opened after its files (as a copy that
// keeps modes makes each folder): its rows come once it opens, by the change
// of its mode, long before the look at the end of the settle, and no line
// says it was left out.
TEST_F(WatcherListing, AFolderMadePrivateFilledAndOpenedGetsItsRowsAndNoLeftOutLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    fs::create_directories(root);
    SetWatched(root, true);
    LogCapture log;
    // A settle longer than the test waits: only the change of the mode can
    // bring the rows in.
    StartUnit(120000, 120000);

    const std::string copy = root + "/copy";
    ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((copy + "/inner").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((copy + "/inner").c_str(), 0700), 0);
    WriteFile(copy + "/a.mp3", "a", 1600000001);
    WriteFile(copy + "/inner/b.mp3", "b", 1600000002);
    // The watcher met it closed.
    ASSERT_TRUE(WaitUntil([&] { return HeldLeftOut(copy); }, std::chrono::seconds(30)));
    ASSERT_EQ(::chmod((copy + "/inner").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);

    EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(copy); }, std::chrono::seconds(30))) << Names(Rows()).size();
    EXPECT_EQ(Names(Rows()), (std::set<std::string>{"root/copy/a.mp3", "root/copy/inner/b.mp3"}));
    ASSERT_TRUE(WaitUntil([&] { return unit->LeftOutFolders().empty(); }, std::chrono::seconds(30)));
    for (const std::string& quiet : {copy, copy + "/inner"})
    {
        EXPECT_EQ(LeftOutLines(log, quiet), 0) << quiet;
        EXPECT_EQ(CataloguedAgainLines(log, quiet), 0) << quiet;
    }
    // Watched since: a later file gets its row.
    WriteFile(copy + "/inner/later.mp3", "l", 1600000003);
    EXPECT_TRUE(WaitUntil([&] { return Rows().count("root/copy/inner/later.mp3") == 1; }, std::chrono::seconds(30)));
}

// A folder the group may not list that stays closed is said in one line
// once it stayed closed past the settle, and nothing in it is catalogued; as
// soon as the group may list it (its own mode, or that of a folder above
// the watched folder, which no change report covers), it is scanned, one
// line says it is catalogued again, and it is watched. A folder the group
// may read but not search is one it may not list: its names could be read,
// its entries not looked at.
TEST_F(WatcherListing, AFolderThatStaysClosedIsSaidOnceAndCataloguedAsSoonAsItOpens)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    struct Case
    {
        const char* name;
        const char* watched;  // below the test's folder
        const char* closed;   // the folder whose mode closes it
        const char* said;     // the folder the line names
        mode_t mode;
    };
    const Case cases[] = {
        {"private", "w1", "w1/private", "w1/private", 0700},
        {"read but not searched", "w2", "w2/names", "w2/names", 0744},
        {"a folder above the watched one", "above/w3", "above", "above/w3", 0700},
        {"the watched folder itself", "w4", "w4", "w4", 0744},
    };
    for (const Case& c : cases)
    {
        const std::string watched = folder + "/" + c.watched;
        const std::string closed = folder + "/" + c.closed;
        const std::string said = folder + "/" + c.said;
        WriteFile(said + "/a.mp3", "a", 1600000001);
        WriteFile(said + "/sub/b.mp3", "b", 1600000002);
        ASSERT_EQ(::chmod(closed.c_str(), c.mode), 0) << c.name;
        SetWatched(watched, true);
    }
    LogCapture log;
    StartUnit(300, 500);
    for (const Case& c : cases)
        EXPECT_TRUE(WaitUntil([&] { return LeftOutLines(log, folder + "/" + c.said) == 1; }, std::chrono::seconds(30)))
            << c.name;
    // Changes in it while closed are not written either.
    for (const Case& c : cases)
        WriteFile(folder + "/" + c.said + "/sub/closed.mp3", "c", 1600000003);
    WriteFile(folder + "/w1/marker/m.mp3", "m", 1600000004);
    ASSERT_NO_FATAL_FAILURE(Settle(folder + "/w1/marker"));
    EXPECT_EQ(Names(Rows()), (std::set<std::string>{"w1/marker/m.mp3"}));

    for (const Case& c : cases)
        ASSERT_EQ(::chmod((folder + "/" + c.closed).c_str(), 0755), 0) << c.name;
    for (const Case& c : cases)
    {
        const std::string said = folder + "/" + c.said;
        EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(said); }, std::chrono::seconds(30))) << c.name;
        EXPECT_TRUE(WaitUntil([&] { return CataloguedAgainLines(log, said) == 1; }, std::chrono::seconds(10)))
            << c.name;
        EXPECT_EQ(LeftOutLines(log, said), 1) << c.name;
        EXPECT_EQ(LeftOutLines(log, said + "/sub"), 0) << c.name;
        // Watched: a file added now gets its row.
        WriteFile(said + "/sub/later.mp3", "l", 1600000005);
    }
    for (const Case& c : cases)
        EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(folder + "/" + c.said); }, std::chrono::seconds(30)))
            << c.name;
}

// A real copy that keeps modes (each folder 0700 while it is filled, its
// mode given afterwards) of a tree with nested folders into a watched
// folder: every file gets its row with its time, and no line says a folder
// was left out. Each copy is held with its folders closed until the watcher
// has met them so, as a large copy or a loaded machine makes it.
TEST_F(WatcherListing, ACopyKeepingModesOfANestedTreeGetsARowForEveryFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    fs::create_directories(root);
    SetWatched(root, true);
    // The tree each tool copies: files at every depth, one of another
    // extension.
    const auto makeTree = [&](const std::string& top) {
        WriteFile(top + "/a1.mp3", "a1", 1600000001);
        WriteFile(top + "/notes.txt", "t", 1600000002);
        WriteFile(top + "/B/b1.mp3", "b1", 1600000003);
        WriteFile(top + "/B/C/c1.mp3", "c1", 1600000004);
        WriteFile(top + "/B/C/c2.wav", "c2", 1600000005);
        WriteFile(top + "/B/C/E/e1.mp3", "e1", 1600000006);
        WriteFile(top + "/D/d1.mp3", "d1", 1600000007);
        for (const std::string& sub : {top, top + "/B", top + "/B/C", top + "/B/C/E", top + "/D"})
            ::chmod(sub.c_str(), 0755);
    };
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    LogCapture log;
    StartUnit(3000, 30000);

    struct Tool
    {
        const char* name;
        // Whether it keeps a folder closed while it fills it (rsync makes
        // each folder 0700 and gives it its mode before filling it: the
        // watcher meets its folders closed only by chance).
        bool holds;
        // Starts the copy of `source`'s folder A into `target`; returns once
        // the tool holds its folders closed.
        std::function<void(const std::string& source, const std::string& target)> start;
        // Lets it finish; its exit status.
        std::function<int()> finish;
    };
    FILE* pipe = nullptr;
    std::string fifo;
    std::string rest;
    // The tool's exit status. A status another waiter of the process took
    // first (ECHILD) is no failure of the tool: the rows and files checked
    // next say whether it did its work.
    const auto Closed = [](FILE* stream) {
        const int status = ::pclose(stream);
        return status == -1 && errno == ECHILD ? 0 : status;
    };
    const Tool tools[] = {
        {"cp -a", true,
         [&](const std::string& source, const std::string& target) {
             // It waits for the content of a pipe in the deepest folder.
             fifo = source + "/A/B/C/slow.mp3";
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             pipe = ::popen(("cp -a --copy-contents " + quoted(source + "/A") + " " + quoted(target + "/")).c_str(),
                            "r");
             ASSERT_NE(pipe, nullptr);
         },
         [&]() {
             int fd = -1;
             EXPECT_TRUE(WaitUntil(
                 [&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                 std::chrono::seconds(30)));
             if (fd >= 0)
             {
                 EXPECT_EQ(::write(fd, "slow", 4), 4);
                 ::close(fd);
             }
             return Closed(pipe);
         }},
        {"tar x", true,
         [&](const std::string& source, const std::string& target) {
             const std::string archive = source + "/A.tar";
             ASSERT_EQ(std::system(("tar -c --sort=name -f " + quoted(archive) + " -C " + quoted(source) + " A")
                                       .c_str()),
                       0);
             std::ifstream in(archive, std::ios::binary);
             const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // Every member but the end of the archive: the folders keep
             // their modes of the extraction until the end is read.
             size_t end = 0;
             while (end + 512 <= bytes.size() && bytes.compare(end, 512, std::string(512, '\0')) != 0)
             {
                 const size_t size = std::stoul(bytes.substr(end + 124, 12), nullptr, 8);
                 end += 512 + (size + 511) / 512 * 512;
             }
             ASSERT_LT(end, bytes.size());
             pipe = ::popen(("tar -x -b 1 -f - -C " + quoted(target)).c_str(), "w");
             ASSERT_NE(pipe, nullptr);
             ASSERT_EQ(WriteWhole(pipe, std::string_view(bytes).substr(0, end)), "");
             rest = bytes.substr(end);
         },
         [&]() {
             EXPECT_EQ(WriteArchiveEnd(pipe, rest), "");
             return Closed(pipe);
         }},
        {"rsync -a", false,
         [&](const std::string& source, const std::string& target) {
             pipe = ::popen(("rsync -a " + quoted(source + "/A") + " " + quoted(target + "/")).c_str(), "r");
             ASSERT_NE(pipe, nullptr);
         },
         [&]() { return Closed(pipe); }},
    };
    const bool rsyncInstalled = std::system("rsync --version > /dev/null 2>&1") == 0;
    int count = 0;
    for (const Tool& tool : tools)
    {
        if (std::string_view(tool.name) == "rsync -a" && !rsyncInstalled)
        {
            ADD_FAILURE() << "rsync is not installed (tools/packages.sh installs it)";
            continue;
        }
        const std::string source = folder + "/source" + std::to_string(++count);
        const std::string target = root + "/copy" + std::to_string(count);
        makeTree(source + "/A");
        fs::create_directories(target);
        ASSERT_NO_FATAL_FAILURE(tool.start(source, target)) << tool.name;
        // The watcher met the copy's folder closed.
        if (tool.holds)
        {
            EXPECT_TRUE(WaitUntil([&] { return HeldLeftOut(target + "/A"); }, std::chrono::seconds(30)))
                << tool.name;
        }
        EXPECT_EQ(tool.finish(), 0) << tool.name;
        EXPECT_EQ(fs::status(target + "/A").permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec)
            << tool.name;
        EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(target); }, std::chrono::seconds(30))) << tool.name;
        EXPECT_EQ(FilesBelow(target).size(), count == 1 ? 7u : 6u) << tool.name;
        // Once no longer held, no line can come.
        EXPECT_TRUE(WaitUntil([&] { return !HeldLeftOut(target + "/A"); }, std::chrono::seconds(30))) << tool.name;
        EXPECT_EQ(log.CountContaining("is left out of the catalogue"), 0) << tool.name;
    }
}

// A copy that keeps modes and takes much longer than the settle (tar x fed
// one file at a time): its folder stays closed throughout, but something
// is written in it all the while, so no line says it is left out; its rows
// come once it opens at the end.
TEST_F(WatcherListing, ACopyKeepingModesThatOutlastsTheSettleWritesNoLeftOutLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    const std::string source = folder + "/source";
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(source + "/top/f" + std::to_string(100 + i) + ".mp3", "x", 1600000000 + i);
    ::chmod((source + "/top").c_str(), 0755);
    fs::create_directories(root);
    SetWatched(root, true);
    const std::string archive = folder + "/top.tar";
    ASSERT_EQ(std::system(("tar -c --sort=name -f '" + archive + "' -C '" + source + "' top").c_str()), 0);
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Where each member ends (a header and its data in 512-byte blocks).
    std::vector<size_t> ends;
    for (size_t end = 0; end + 512 <= bytes.size() && bytes.compare(end, 512, std::string(512, '\0')) != 0;)
    {
        end += 512 + (std::stoul(bytes.substr(end + 124, 12), nullptr, 8) + 511) / 512 * 512;
        ends.push_back(end);
    }
    ASSERT_EQ(ends.size(), static_cast<size_t>(kFiles + 1));
    LogCapture log;
    constexpr uint64_t kSettleMs = 500;
    StartUnit(kSettleMs, 30000);

    FILE* pipe = ::popen(("tar -x -b 1 -f - -C '" + root + "'").c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    // The folder and its first file; the watcher meets the folder closed.
    ASSERT_EQ(WriteWhole(pipe, std::string_view(bytes).substr(0, ends[1])), "");
    EXPECT_TRUE(WaitUntil([&] { return HeldLeftOut(root + "/top"); }, std::chrono::seconds(30)));
    // The other files one at a time, four times the settle in all.
    const auto pause = std::chrono::milliseconds(4 * kSettleMs / (kFiles - 1));
    for (size_t member = 2; member < ends.size(); ++member)
    {
        std::this_thread::sleep_for(pause);
        ASSERT_EQ(WriteWhole(pipe, std::string_view(bytes).substr(ends[member - 1], ends[member] - ends[member - 1])),
                  "");
    }
    EXPECT_TRUE(HeldLeftOut(root + "/top"));
    EXPECT_EQ(WriteArchiveEnd(pipe, std::string_view(bytes).substr(ends.back())), "");
    const int status = ::pclose(pipe);
    EXPECT_TRUE(status == 0 || (status == -1 && errno == ECHILD)) << status;
    EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(root + "/top"); }, std::chrono::seconds(30)));
    EXPECT_EQ(FilesBelow(root + "/top").size(), static_cast<size_t>(kFiles));
    EXPECT_TRUE(WaitUntil([&] { return !HeldLeftOut(root + "/top"); }, std::chrono::seconds(30)));
    EXPECT_EQ(LeftOutLines(log, root + "/top"), 0);
    EXPECT_EQ(CataloguedAgainLines(log, root + "/top"), 0);
}

// A cp -a of a nested tree whose top folder the watcher met closed, and
// whose folders below were made after that: their own scans come after the
// top opened (their change delay outlasts the rest of the copy) and before
// the top's scan, and leave them to it. Each folder is listed once.
TEST_F(WatcherListing, ACopyThatOpensItsTopFolderLastListsEachFolderOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    const std::string root = folder + "/root";
    const std::string source = folder + "/source";
    fs::create_directories(root);
    fs::create_directories(source);
    // cp takes a folder's entries in the order its file system lists them:
    // on a tmpfs, the order they were made in (on a disk it sorts them by
    // inode number, which a test cannot choose).
    ASSERT_EQ(::mount("tmpfs", source.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{source};
    SetWatched(root, true);
    // The pipe first: cp waits in the top folder before it makes any folder
    // below it.
    fs::create_directories(source + "/top");
    const std::string fifo = source + "/top/slow.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<std::string> below = {"b", "b/c", "b/c/d", "b/e", "f"};
    int made = 0;
    for (const std::string& sub : below)
    {
        ++made;
        WriteFile(source + "/top/" + sub + "/f" + std::to_string(made) + ".mp3", "x", 1600000000 + made);
    }
    for (const std::string& sub : below)
        ::chmod((source + "/top/" + sub).c_str(), 0755);
    StartUnit(300, 30000);
    unit->SetChangeDelayMs(1500);
    const uint64_t listedBefore = unit->FoldersListed();

    FILE* pipe = ::popen(("cp -a --copy-contents '" + source + "/top' '" + root + "/'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return HeldLeftOut(root + "/top"); }, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(root + "/top/b")) << "cp made a folder below before it read the pipe";
    int fd = -1;
    EXPECT_TRUE(WaitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                          std::chrono::seconds(30)));
    if (fd >= 0)
    {
        EXPECT_EQ(::write(fd, "slow", 4), 4);
        ::close(fd);
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(status == 0 || (status == -1 && errno == ECHILD)) << status;
    EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(root + "/top"); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(Names(Rows()));
    EXPECT_EQ(FilesBelow(root + "/top").size(), below.size() + 1);
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(unit->FoldersListed() - listedBefore, below.size() + 1);
}

// A tree of nested folders copied in by every tool (the ones that keep
// modes and a plain copy), then moved, renamed, partly removed and copied
// again: the rows equal the files on disk after each round (none missing,
// extra, duplicate or stale).
TEST_F(WatcherListing, CopiesMovesRenamesAndRemovalsOfATreeLeaveRowsEqualToTheDisk)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: as another account the watcher lists only what that account may";
    if (std::system("rsync --version > /dev/null 2>&1") != 0)
        FAIL() << "rsync is not installed (tools/packages.sh installs it)";
    const std::string source = folder + "/source";
    const std::string root = folder + "/root";
    // 3 folders of 4 folders of 3 folders of 4 files: three of them of
    // watched extensions.
    int made = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 4; ++b)
            for (int c = 0; c < 3; ++c)
            {
                const std::string at = source + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                                       std::to_string(c);
                for (const char* extension : {".mp3", ".wav", ".mp3", ".txt"})
                {
                    ++made;
                    WriteFile(at + "/f" + std::to_string(made) + extension, "x", 1600000000 + made);
                }
            }
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_directory())
            ::chmod(entry.path().c_str(), 0755);
    ::chmod(source.c_str(), 0755);
    fs::create_directories(root);
    SetWatched(root, true);
    StartUnit(3000, 30000);
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    const auto run = [](const std::string& command) { return std::system(command.c_str()); };
    // The bound only catches a hang: at a load of about 30 on eight cores the
    // four copies' rows took longer than 60 s (5.5 s on a quiet machine).
    const auto equal = [&](const char* step) {
        EXPECT_TRUE(WaitUntil([&] { return RowsMatchDisk(root); }, std::chrono::seconds(180))) << step;
    };
    const std::string s = quoted(source);
    ASSERT_EQ(run("cp -a " + s + " " + quoted(root + "/cpa")), 0);
    ASSERT_EQ(run("rsync -a " + s + "/ " + quoted(root + "/rsync") + "/"), 0);
    ASSERT_EQ(run("mkdir " + quoted(root + "/tar") + " && tar -c -C " + s + " . | tar -x -C " + quoted(root + "/tar")),
              0);
    ASSERT_EQ(run("cp -r " + s + " " + quoted(root + "/cpr")), 0);
    equal("copied in");
    EXPECT_EQ(FilesBelow(root).size(), 4u * 3 * 4 * 3 * 3);

    // A folder renamed, one moved into another copy, a file renamed, a
    // folder and some files removed.
    fs::rename(root + "/cpa", root + "/moved");
    fs::rename(root + "/rsync/a1", root + "/tar/a1-from-rsync");
    fs::rename(root + "/cpr/a0/b0/c0/f1.mp3", root + "/cpr/a0/b0/c0/renamed.mp3");
    fs::remove_all(root + "/tar/a2");
    fs::remove(root + "/cpr/a1/b1/c1/f" + std::to_string(12 * 4 + 4 * 3 + 4 + 1) + ".mp3");
    equal("moved, renamed and removed");

    // Copied again over what is there and beside it.
    ASSERT_EQ(run("cp -a " + s + "/. " + quoted(root + "/moved")), 0);
    ASSERT_EQ(run("rsync -a " + s + "/ " + quoted(root + "/again") + "/"), 0);
    ASSERT_EQ(run("rm -r " + quoted(root + "/rsync")), 0);
    equal("copied again");
}

}  // namespace
