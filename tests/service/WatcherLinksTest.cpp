// The watcher and the names it cannot follow: a watched folder that is a
// link changed while watched (re-pointed, replaced, removed, made again)
// gives the rows a restart gives; a folder behind a link inside a watched
// folder keeps no live row; a folder mounted over inside a watched one has
// the rows of what it shows; a name the catalogue cannot store is said in
// the event log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/FolderWatch.h"
#include "service/WatchDirs.h"
#include "tests/service/WatcherFixture.h"
#include "tests/support/ScopedMount.h"

namespace {

namespace fs = std::filesystem;
using watchertest::Row;
using watchertest::WaitIdle;
using watchertest::EventLines;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

constexpr int32_t kMissing = 8;

void Link(const std::string& target, const std::string& at)
{
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

void Shell(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A row as the table compares it: its time, whether it is flagged missing,
// and the path whose row had its id before the change ("" for a new row).
struct Seen
{
    uint64_t time = 0;
    bool missing = false;
    std::string idOf;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen)
{
    return out << "{" << seen.time << (seen.missing ? " missing" : "") << " id of '" << seen.idOf << "'}";
}

class WatcherLinks : public watchertest::RunningUnitTest
{
protected:
    // The files the disk shows below a watched folder (none when it leads
    // nowhere).
    static std::map<std::string, uint64_t> OnDisk(const std::string& root)
    {
        return fs::is_directory(root) ? FilesBelow(root) : std::map<std::string, uint64_t>{};
    }
    // The worker is idle and the rows below the folder are what the disk
    // implies: a live row with the file's time for each file, every other
    // row flagged missing.
    bool Settled(const std::string& root)
    {
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!unit->Idle())
                    return false;
                const auto disk = OnDisk(root);
                std::map<std::string, uint64_t> live;
                for (const auto& [path, row] : RowsBelow(root))
                {
                    if ((row.flags & kMissing) == 0)
                        live[path] = row.time;
                    else if (disk.count(path) != 0)
                        return false;
                }
                return live == disk;
            },
            std::chrono::seconds(60));
    }

    // The paths of the rows below a folder, by id.
    static std::map<int64_t, std::string> PathsById(const std::string& root)
    {
        std::map<int64_t, std::string> paths;
        for (const auto& [path, row] : RowsBelow(root))
            paths[row.id] = path;
        return paths;
    }
    // The rows below a folder as the tables compare them, with the path
    // whose row had each id at first.
    static std::map<std::string, Seen> SeenBelow(const std::string& root, const std::map<int64_t, std::string>& first)
    {
        std::map<std::string, Seen> seen;
        for (const auto& [path, row] : RowsBelow(root))
        {
            const auto id = first.find(row.id);
            seen[path] = {row.time, (row.flags & kMissing) != 0, id == first.end() ? std::string() : id->second};
        }
        return seen;
    }
    // A table's rows, their times given in seconds after 1970.
    static std::map<std::string, Seen> InFileTimes(const std::map<std::string, Seen>& rows)
    {
        std::map<std::string, Seen> out;
        for (const auto& [path, seen] : rows)
            out[path] = {platform::FileTimeFromUnix(static_cast<int64_t>(seen.time), 0), seen.missing, seen.idOf};
        return out;
    }

    // A case of the tables: makes its files below `base` and answers the
    // watched path; changes it (by events: while the watcher runs, else
    // while it is stopped); then adds files once the rows have settled.
    struct Change
    {
        std::function<std::string(const std::string& base)> prepare;
        std::function<void(const std::string& base, const std::string& root, bool byEvents)> act;
        std::function<void(const std::string& base)> later;
    };
    // The change reached by events and after a restart: the same rows with
    // the same ids either way, and those are `expected`.
    void ExpectTheRowsOfARestartByEvents(const std::string& name, const Change& change,
                                         const std::map<std::string, Seen>& expected)
    {
        std::map<std::string, Seen> reached[2];
        for (const bool byEvents : {true, false})
        {
            SCOPED_TRACE(name + (byEvents ? ", by events" : ", after a restart"));
            const std::string base = folder + "/case" + std::to_string(++cases);
            const std::string root = change.prepare(base);
            SetWatched(root, true);
            StartUnit();
            ASSERT_TRUE(Settled(root));
            const std::map<int64_t, std::string> initialIds = PathsById(root);
            ASSERT_EQ(initialIds.size(), 3u);

            if (!byEvents)
                StopUnit();
            change.act(base, root, byEvents);
            if (HasFatalFailure())
                return;
            if (!byEvents)
                StartUnit();
            ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
            change.later(base);
            ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));

            reached[byEvents] = SeenBelow(root, initialIds);
            StopUnit();
            SetWatched(root, false);
        }
        SCOPED_TRACE(name);
        EXPECT_EQ(reached[true], reached[false]);
        EXPECT_EQ(reached[true], InFileTimes(expected));
    }

    int cases = 0;
};

// The ways a watched link changes, each reached by events (the watcher runs
// through the change) and after a restart (the watcher is stopped through
// it): the same rows with the same ids either way; by events, one event-log
// line per change, and files added afterwards behind the link get their
// rows, none behind the folder it left.
TEST_F(WatcherLinks, AWatchedLinkChangedGivesTheRowsOfARestartByEvents)
{
    struct Step
    {
        std::function<void(const std::string& base)> act;
        const char* said;  // what its event-log line says
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        const char* leadsTo;  // where the link leads in the end: "R1", "R2" or nowhere
        std::map<std::string, Seen> rows;
    };
    const Step repointed{[](const std::string& b) { Shell("ln -sfn '" + b + "/real/R2' '" + b + "/W/LR'"); },
                         "is a symbolic link that now leads to"};
    const Step replaced{[](const std::string& b) {
                            Link(b + "/real/R2", b + "/W/LR.new");
                            Shell("mv -T '" + b + "/W/LR.new' '" + b + "/W/LR'");
                        },
                        "is a symbolic link that now leads to"};
    const Step removed{[](const std::string& b) { fs::remove(b + "/W/LR"); }, "is no longer watched"};
    const Step madeAgain{[](const std::string& b) { Link(b + "/real/R1", b + "/W/LR"); }, "is watched again"};
    const std::map<std::string, Seen> pointedToR2 = {
        {"a.mp3", {1600000001, true, "a.mp3"}},        {"both.mp3", {1600000005, false, "both.mp3"}},
        {"sub/b.mp3", {1600000003, true, "sub/b.mp3"}}, {"c.mp3", {1600000004, false, ""}},
        {"sub2/d.mp3", {1600000006, false, ""}},        {"later.mp3", {1600000100, false, ""}}};
    const Case cases[] = {
        {"ln -sfn", {repointed}, "R2", pointedToR2},
        {"mv -T", {replaced}, "R2", pointedToR2},
        {"removed",
         {removed},
         "",
         {{"a.mp3", {1600000001, true, "a.mp3"}},
          {"both.mp3", {1600000002, true, "both.mp3"}},
          {"sub/b.mp3", {1600000003, true, "sub/b.mp3"}}}},
        {"made again",
         {removed, madeAgain},
         "R1",
         {{"a.mp3", {1600000001, false, "a.mp3"}},
          {"both.mp3", {1600000002, false, "both.mp3"}},
          {"sub/b.mp3", {1600000003, false, "sub/b.mp3"}},
          {"later.mp3", {1600000100, false, ""}}}},
    };

    for (const Case& c : cases)
    {
        const Change change{
            [](const std::string& base) {
                WriteFile(base + "/real/R1/a.mp3", "a", 1600000001);
                WriteFile(base + "/real/R1/both.mp3", "b1", 1600000002);
                WriteFile(base + "/real/R1/sub/b.mp3", "b", 1600000003);
                WriteFile(base + "/real/R2/c.mp3", "c", 1600000004);
                WriteFile(base + "/real/R2/both.mp3", "b2", 1600000005);
                WriteFile(base + "/real/R2/sub2/d.mp3", "d", 1600000006);
                Link(base + "/real/R1", base + "/W/LR");
                return base + "/W/LR";
            },
            [&](const std::string& base, const std::string& root, bool byEvents) {
                const std::string quoted = "\"" + WinText(root + "/").ToUtf8() + "\"";
                for (const Step& step : c.steps)
                {
                    const int before = EventLines({quoted});
                    const int saidBefore = EventLines({quoted, step.said});
                    step.act(base);
                    if (!byEvents)
                        continue;
                    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
                    // The line may follow the rows by a moment.
                    EXPECT_TRUE(WaitUntil([&] { return EventLines({quoted}) > before; }, std::chrono::seconds(5)));
                    EXPECT_EQ(EventLines({quoted}) - before, 1);
                    EXPECT_EQ(EventLines({quoted, step.said}) - saidBefore, 1) << step.said;
                }
            },
            // Later files: behind the link a row, behind the folder it left none.
            [&](const std::string& base) {
                if (std::string(c.leadsTo) == "R2")
                    WriteFile(base + "/real/R1/left.mp3", "l", 1600000101);
                if (*c.leadsTo != '\0')
                    WriteFile(base + "/real/" + c.leadsTo + "/later.mp3", "n", 1600000100);
            }};
        ExpectTheRowsOfARestartByEvents(c.name, change, c.rows);
        if (HasFatalFailure())
            return;
    }
}

// The ways a watched folder leaves its path and comes back (renamed away,
// moved to another parent, the folder a watched link leads to renamed
// away), with a file added and one removed while it is away, each reached by
// events and after a restart: the same rows with the same ids either way.
// By events, while away no row under the path is live and one event-log
// line says so; back, one line says that, and a file added later gets its
// row.
TEST_F(WatcherLinks, AWatchedFolderThatLeavesAndComesBackGivesTheRowsOfARestartByEvents)
{
    struct Case
    {
        const char* name;
        const char* watched;  // below the case's folder
        const char* away;     // where the folder is while away
        const char* moved;    // the folder that moves, below the case's folder
    };
    const Case cases[] = {
        {"renamed away and back", "W/P", "W/Pmoved", "W/P"},
        {"moved to another parent and back", "W/P", "other/P", "W/P"},
        {"the link's target renamed away and back", "W/LR", "real/Tmoved", "real/T"},
    };
    const std::map<std::string, Seen> expected = {
        {"a.mp3", {1600000001, false, "a.mp3"}},
        {"gone.mp3", {1600000002, true, "gone.mp3"}},
        {"sub/b.mp3", {1600000003, false, "sub/b.mp3"}},
        {"new.mp3", {1600000010, false, ""}},
        {"later.mp3", {1600000100, false, ""}},
    };
    for (const Case& c : cases)
    {
        const Change change{
            [&](const std::string& base) {
                const std::string root = base + "/" + c.watched;
                const std::string moved = base + "/" + c.moved;
                WriteFile(moved + "/a.mp3", "a", 1600000001);
                WriteFile(moved + "/gone.mp3", "g", 1600000002);
                WriteFile(moved + "/sub/b.mp3", "b", 1600000003);
                fs::create_directories(base + "/other");
                if (moved != root)
                    Link(moved, root);
                return root;
            },
            [&](const std::string& base, const std::string& root, bool byEvents) {
                const std::string moved = base + "/" + c.moved;
                const std::string away = base + "/" + c.away;
                const std::string quoted = "\"" + WinText(root + "/").ToUtf8() + "\"";
                const int linesBefore = EventLines({quoted});
                Shell("mv -T '" + moved + "' '" + away + "'");
                if (byEvents)
                {
                    // No live row under the path, and one line.
                    EXPECT_TRUE(WaitUntil(
                        [&] {
                            for (const auto& [path, row] : RowsBelow(root))
                                if ((row.flags & kMissing) == 0)
                                    return false;
                            return unit->Idle();
                        },
                        std::chrono::seconds(30)))
                        << ::testing::PrintToString(RowsBelow(root));
                    EXPECT_TRUE(
                        WaitUntil([&] { return EventLines({quoted}) > linesBefore; }, std::chrono::seconds(5)));
                    EXPECT_EQ(EventLines({quoted}) - linesBefore, 1);
                    EXPECT_EQ(EventLines({quoted, "is no longer watched"}), 1);
                }
                // Changes of the folder while away are not the path's.
                WriteFile(away + "/new.mp3", "n", 1600000010);
                fs::remove(away + "/gone.mp3");
                Shell("mv -T '" + away + "' '" + moved + "'");
                if (!byEvents)
                    return;
                ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
                EXPECT_TRUE(
                    WaitUntil([&] { return EventLines({quoted}) > linesBefore + 1; }, std::chrono::seconds(5)));
                EXPECT_EQ(EventLines({quoted}) - linesBefore, 2);
                EXPECT_EQ(EventLines({quoted, "is watched again:"}), 1);
            },
            [&](const std::string& base) { WriteFile(base + "/" + c.moved + "/later.mp3", "l", 1600000100); }};
        ExpectTheRowsOfARestartByEvents(c.name, change, expected);
        if (HasFatalFailure())
            return;
    }
}

// The parent of a watched folder renamed away and back, after a short while
// or a longer one, with a file added and one changed at the end of its time
// away, when the watcher has seen it leave and watches nothing there: the
// return is seen at once and the folder scanned, so by events the rows are
// those of a restart, with the same ids.
TEST_F(WatcherLinks, AFolderAboveRenamedAwayAndBackGivesTheRowsOfARestartByEvents)
{
    const std::map<std::string, Seen> expected = {
        {"keep.mp3", {1600000001, false, "keep.mp3"}},
        {"changed.mp3", {1600000020, false, "changed.mp3"}},
        {"sub/deep.mp3", {1600000003, false, "sub/deep.mp3"}},
        {"new.mp3", {1600000010, false, ""}},
        {"later.mp3", {1600000100, false, ""}},
    };
    for (const std::chrono::milliseconds away : {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                                                 std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)})
    {
        const Change change{
            [](const std::string& base) {
                WriteFile(base + "/P/W/keep.mp3", "k", 1600000001);
                WriteFile(base + "/P/W/changed.mp3", "c", 1600000002);
                WriteFile(base + "/P/W/sub/deep.mp3", "d", 1600000003);
                return base + "/P/W";
            },
            [away](const std::string& base, const std::string&, bool byEvents) {
                const auto renamed = std::chrono::steady_clock::now();
                ASSERT_EQ(::rename((base + "/P").c_str(), (base + "/P-away").c_str()), 0);
                // The time away is the case's, not a wait for the watcher
                // (stopped, nothing sees it).
                if (byEvents)
                    std::this_thread::sleep_until(renamed + away);
                WriteFile(base + "/P-away/W/new.mp3", "n", 1600000010);
                WriteFile(base + "/P-away/W/changed.mp3", "changed", 1600000020);
                ASSERT_EQ(::rename((base + "/P-away").c_str(), (base + "/P").c_str()), 0);
            },
            [](const std::string& base) { WriteFile(base + "/P/W/later.mp3", "l", 1600000100); }};
        ExpectTheRowsOfARestartByEvents("away for " + std::to_string(away.count()) + " ms", change, expected);
        if (HasFatalFailure())
            return;
    }
}

// A watched folder missing when the watcher starts is said in one line at
// that start; back while the watcher runs, its rows stay flagged missing
// (also through the check another watched folder's move brings) and a file
// added there gets no row, until the next start watches it: then the rows
// are live with their ids, and the file has its row.
TEST_F(WatcherLinks, AFolderMissingAtTheStartIsWatchedFromTheNextStart)
{
    const std::string base = folder + "/missing";
    const std::string root = base + "/W";
    const std::string other = base + "/O/S";
    WriteFile(root + "/a.mp3", "a", 1600000001);
    WriteFile(root + "/sub/b.mp3", "b", 1600000002);
    WriteFile(other + "/s.mp3", "s", 1600000003);
    SetWatched(root, true);
    SetWatched(other, true);
    StartUnit();
    ASSERT_TRUE(Settled(root));
    ASSERT_TRUE(Settled(other));
    const auto before = RowsBelow(root);
    ASSERT_EQ(before.size(), 2u);
    StopUnit();

    fs::rename(root, base + "/W-away");
    const std::string said = "\tTelu watcher: \"" + WinText(root + "/").ToUtf8() +
                             "\" cannot be watched: the folder is missing; it is watched from the watcher's next "
                             "start, and its rows stay flagged missing until then";
    auto linesSaying = [&] {
        std::ifstream in(platform::EventLogPath(u"Telu"));
        int count = 0;
        for (std::string line; std::getline(in, line);)
            count += line.size() >= said.size() && line.compare(line.size() - said.size(), said.size(), said) == 0;
        return count;
    };
    const std::map<std::string, int32_t> flagged = {{"a.mp3", kMissing}, {"sub/b.mp3", kMissing}};
    auto flagsBelow = [&] {
        std::map<std::string, int32_t> flags;
        for (const auto& [path, row] : RowsBelow(root))
            flags[path] = row.flags & kMissing;
        return flags;
    };
    StartUnit();
    EXPECT_EQ(linesSaying(), 1);
    EXPECT_EQ(flagsBelow(), flagged);

    // Back, with a file added; the other folder moved away and back brings
    // its scan and a check of the catalogue.
    fs::rename(base + "/W-away", root);
    WriteFile(root + "/new.mp3", "n", 1600000010);
    fs::rename(base + "/O", base + "/O-away");
    WriteFile(base + "/O-away/S/s2.mp3", "s2", 1600000004);
    fs::rename(base + "/O-away", base + "/O");
    ASSERT_TRUE(WaitUntil([&] { return RowsBelow(other).count("s2.mp3") == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(Settled(other));
    EXPECT_EQ(flagsBelow(), flagged);
    EXPECT_EQ(linesSaying(), 1);

    // The next start watches it.
    unit->RestartWatching();
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
    const auto after = RowsBelow(root);
    ASSERT_EQ(after.size(), 3u);
    for (const auto& [path, row] : before)
        EXPECT_EQ(after.at(path).id, row.id) << path;
    EXPECT_EQ(linesSaying(), 1);
}

// A watched link that leads to no folder when the watcher starts (its
// target missing, a file, a loop) is said in one line, which says what
// happens; once it leads to a folder the rows come by events, and one line
// says so.
TEST_F(WatcherLinks, ALinkThatLeadsNowhereAtTheStartIsWatchedOnceItLeadsToAFolder)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string& base)> prepare;
        std::function<void(const std::string& base)> mend;  // the folder is made in "stage/T" first
    };
    const Case cases[] = {
        {"its target missing", [](const std::string&) {},
         [](const std::string& b) { fs::rename(b + "/stage/T", b + "/real/T"); }},
        {"its target a file", [](const std::string& b) { WriteFile(b + "/real/T", "file"); },
         [](const std::string& b) {
             fs::remove(b + "/real/T");
             fs::rename(b + "/stage/T", b + "/real/T");
         }},
        {"a loop",
         [](const std::string& b) {
             fs::remove(b + "/W/LR");
             Link(b + "/W/L2", b + "/W/LR");
             Link(b + "/W/LR", b + "/W/L2");
         },
         [](const std::string& b) {
             fs::rename(b + "/stage/T", b + "/real/T");
             Link(b + "/real/T", b + "/W/L2.new");
             Shell("mv -T '" + b + "/W/L2.new' '" + b + "/W/L2'");
         }},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string base = folder + "/nowhere" + std::to_string(++index);
        const std::string root = base + "/W/LR";
        // Flagged while it led to a folder, as a media application flags it.
        fs::create_directories(base + "/real/T");
        Link(base + "/real/T", root);
        SetWatched(root, true);
        fs::remove(base + "/real/T");
        c.prepare(base);
        WriteFile(base + "/stage/T/a.mp3", "a", 1600000001);
        WriteFile(base + "/stage/T/sub/b.mp3", "b", 1600000002);
        const std::string quoted = "\"" + WinText(root + "/").ToUtf8() + "\"";
        watchertest::LogCapture log;
        StartUnit();
        EXPECT_EQ(EventLines({quoted}), 1);
        EXPECT_EQ(EventLines({quoted, "is not watched yet: the symbolic link leads to no folder"}), 1);
        EXPECT_EQ(log.CountContaining(quoted + " cannot be watched"), 0) << ::testing::PrintToString(log.Lines());

        c.mend(base);
        ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
        EXPECT_EQ(RowsBelow(root).size(), 2u);
        EXPECT_TRUE(WaitUntil([&] { return EventLines({quoted}) == 2; }, std::chrono::seconds(5)));
        EXPECT_EQ(EventLines({quoted, "is watched again: the symbolic link leads to"}), 1);
        WriteFile(base + "/real/T/later.mp3", "l", 1600000100);
        ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
        EXPECT_EQ(RowsBelow(root).size(), 3u);
        EXPECT_EQ(EventLines({quoted}), 2);
        StopUnit();
        SetWatched(root, false);
    }
}

// A folder flagged on its own and reached through a link, then its parent
// flagged: no link inside a watched folder is followed, so the rows behind
// the link are flagged missing and none is added, whether the watcher
// starts again or is told that the watched folders changed, and after a
// change behind the link; unflagging the parent makes them live again.
TEST_F(WatcherLinks, ALinkedFolderFlaggedBeforeItsParentKeepsNoLiveRow)
{
    const char* ways[] = {"a new start", "told the folders changed"};
    int index = 0;
    for (const char* way : ways)
    {
        SCOPED_TRACE(way);
        const bool restart = index == 0;
        const std::string base = folder + "/way" + std::to_string(++index);
        WriteFile(base + "/real/X/x1.mp3", "1", 1600000001);
        WriteFile(base + "/real/X/deep/x2.mp3", "2", 1600000002);
        WriteFile(base + "/P/p.mp3", "p", 1600000003);
        Link("../real/X", base + "/P/L");
        const std::string parent = base + "/P";
        const std::string linked = parent + "/L";
        SetWatched(linked, true);
        StartUnit();
        ASSERT_TRUE(Settled(linked));
        const auto before = RowsBelow(linked);
        ASSERT_EQ(before.size(), 2u);

        auto flagsBelowLink = [&] {
            std::map<std::string, int32_t> flags;
            for (const auto& [path, row] : RowsBelow(linked))
                flags[path] = row.flags & kMissing;
            return flags;
        };
        const std::map<std::string, int32_t> allMissing = {{"deep/x2.mp3", kMissing}, {"x1.mp3", kMissing}};
        SetWatched(parent, true);
        if (restart)
        {
            StopUnit();
            StartUnit();
        }
        else
        {
            unit->RestartWatching();
            ASSERT_TRUE(WaitIdle(*unit));
        }
        EXPECT_EQ(flagsBelowLink(), allMissing);
        EXPECT_EQ(RowsBelow(parent).count("p.mp3"), 1u);
        // The ids stay: the rows are flagged, not removed.
        for (const auto& [path, row] : RowsBelow(linked))
            EXPECT_EQ(row.id, before.at(path).id) << path;

        // A change behind the link: still no live row, and no new one.
        fs::remove(base + "/real/X/x1.mp3");
        WriteFile(base + "/real/X/x3.mp3", "3", 1600000004);
        StopUnit();
        StartUnit();
        EXPECT_EQ(flagsBelowLink(), allMissing);

        // The parent no longer watched: the linked folder is its own watched
        // folder again, and its rows are those of the disk.
        SetWatched(parent, false);
        unit->RestartWatching();
        ASSERT_TRUE(Settled(linked)) << ::testing::PrintToString(RowsBelow(linked));
        EXPECT_EQ(flagsBelowLink(), (std::map<std::string, int32_t>{{"deep/x2.mp3", 0}, {"x1.mp3", kMissing}, {"x3.mp3", 0}}));
        StopUnit();
        SetWatched(linked, false);
    }
}

// A folder bound over a watched, catalogued subfolder: what it shows gets
// rows and what it hides has none live, and the files it shows are watched;
// unmounted again, the rows follow back and the subfolder is watched again.
// Only the subfolder is compared with the catalogue anew.
TEST_F(WatcherLinks, AFolderMountedOverACataloguedSubfolderHasTheRowsOfWhatItShows)
{
    const std::string root = folder + "/root";
    const std::string shown = folder + "/shown";
    WriteFile(root + "/kept.mp3", "k", 1600000001);
    WriteFile(root + "/sub/hidden.mp3", "h", 1600000002);
    WriteFile(root + "/sub/deep/hidden2.mp3", "h", 1600000003);
    WriteFile(shown + "/shown.mp3", "s", 1600000004);
    WriteFile(shown + "/deeper/shown2.mp3", "s", 1600000005);
    SetWatched(root, true);
    StartUnit();
    ASSERT_TRUE(Settled(root));
    const auto live = [&] {
        std::map<std::string, uint64_t> times;
        for (const auto& [path, row] : RowsBelow(root))
            if ((row.flags & kMissing) == 0)
                times[path] = row.time;
        return times;
    };
    const auto time = [](int64_t seconds) { return platform::FileTimeFromUnix(seconds, 0); };
    ASSERT_EQ(live(), (std::map<std::string, uint64_t>{{"kept.mp3", time(1600000001)},
                                                        {"sub/deep/hidden2.mp3", time(1600000003)},
                                                        {"sub/hidden.mp3", time(1600000002)}}));
    const Row kept = RowsBelow(root).at("kept.mp3");

    telu::test::ScopedMount mount;
    if (!mount.Bind(shown, root + "/sub"))
    {
        if (mount.NotPermitted())
            GTEST_SKIP() << "mounting is not permitted here: " << mount.Refused();
        FAIL() << mount.Refused();
    }
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
    EXPECT_EQ(live(), (std::map<std::string, uint64_t>{{"kept.mp3", time(1600000001)},
                                                        {"sub/deeper/shown2.mp3", time(1600000005)},
                                                        {"sub/shown.mp3", time(1600000004)}}));
    // What the mount shows is watched.
    WriteFile(root + "/sub/deeper/new.mp3", "n", 1600000006);
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
    EXPECT_EQ(live().count("sub/deeper/new.mp3"), 1u);

    ASSERT_TRUE(mount.Unmount());
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
    EXPECT_EQ(live(), (std::map<std::string, uint64_t>{{"kept.mp3", time(1600000001)},
                                                        {"sub/deep/hidden2.mp3", time(1600000003)},
                                                        {"sub/hidden.mp3", time(1600000002)}}));
    // The folder it showed again is watched, and the rest of the tree was
    // left as it was.
    WriteFile(root + "/sub/deep/new.mp3", "n", 1600000007);
    ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
    EXPECT_EQ(live().count("sub/deep/new.mp3"), 1u);
    EXPECT_EQ(RowsBelow(root).at("kept.mp3"), kept);
    // Only the subfolder was compared anew, never the whole tree.
    EXPECT_EQ(unit->RescansAfterLostChanges(), 0u);
}

// A folder mounted over a catalogued subfolder, or moved into the tree, is
// listed (its folders watched) away from the thread that reads the changes:
// while that listing is held, a file made elsewhere in the tree gets its
// row; let go, the rows follow what the folder shows and it is watched.
TEST_F(WatcherLinks, AHeldListingOfAFolderMountedOrMovedInHoldsNoReadingOfChanges)
{
    struct Case
    {
        const char* name;
        bool mount;
    };
    const std::vector<Case> cases = {{"mounted over", true}, {"moved in", false}};
    for (const Case& c : cases)
    {
        WriteFile(folder + "/" + c.name + "/root/other/a.mp3", "a", 1600000001);
        WriteFile(folder + "/" + c.name + "/root/sub/hidden.mp3", "h", 1600000002);
        WriteFile(folder + "/" + c.name + "/source/top.mp3", "t", 1600000003);
        WriteFile(folder + "/" + c.name + "/source/deeper/shown.mp3", "s", 1600000004);
        SetWatched(folder + "/" + c.name + "/root", true);
    }
    StartUnit();

    const auto gate = std::make_shared<watchertest::HookGate>();
    platform::SetFolderListingHook([gate](const std::string& host) {
        if (gate->At(host))
            gate->Hold();
    });
    const watchertest::GateHook unhook{gate, [] { platform::SetFolderListingHook(nullptr); }};

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string root = folder + "/" + c.name + "/root";
        const std::string source = folder + "/" + c.name + "/source";
        ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
        gate->Arm(root + "/sub");
        telu::test::ScopedMount mount;
        if (c.mount)
        {
            if (!mount.Bind(source, root + "/sub"))
            {
                if (mount.NotPermitted())
                    continue;
                FAIL() << mount.Refused();
            }
        }
        else
        {
            fs::remove_all(root + "/sub");
            fs::rename(source, root + "/sub");
        }
        ASSERT_TRUE(gate->WaitHeld(std::chrono::seconds(30))) << "the folder was never listed";
        WriteFile(root + "/other/new.mp3", "n", 1600000005);
        EXPECT_TRUE(WaitUntil([&] { return RowsBelow(root).count("other/new.mp3") == 1; }, std::chrono::seconds(30)))
            << "a change was not read while the listing was held";
        gate->Release();
        ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
        EXPECT_EQ(RowsBelow(root).count("sub/deeper/shown.mp3"), 1u);
        // What it shows is watched, down to its folders.
        WriteFile(root + "/sub/deeper/later.mp3", "l", 1600000006);
        ASSERT_TRUE(Settled(root)) << ::testing::PrintToString(RowsBelow(root));
        EXPECT_EQ(RowsBelow(root).count("sub/deeper/later.mp3"), 1u);
    }
}

// A watched file whose name holds a character the catalogue cannot store
// gets no row, and the event log names it: found by a scan or by events,
// one line per name, and a name met again within the minute adds none.
TEST_F(WatcherLinks, ANameTheCatalogueCannotStoreIsNamedInTheEventLog)
{
    const std::vector<std::string> names = {"a<b.mp3", "c>d.mp3", "e:f.mp3", "g\"h.mp3", "i|j.mp3", "k\\l.mp3"};
    const std::string root = folder + "/root";
    for (const std::string& name : names)
        WriteFile(root + "/scanned/" + name, "s", 1600000001);
    WriteFile(root + "/scanned/ok.mp3", "o", 1600000002);
    WriteFile(root + "/scanned/x<y.txt", "t", 1600000003);  // no watched extension: nothing to say
    SetWatched(root, true);
    StartUnit();
    auto lines = [](const std::string& path) { return EventLines({"\"" + path + "\"", "cannot store"}); };
    for (const std::string& name : names)
        EXPECT_TRUE(WaitUntil([&] { return lines(root + "/scanned/" + name) == 1; }, std::chrono::seconds(10))) << name;
    EXPECT_EQ(lines(root + "/scanned/x<y.txt"), 0);

    // By events, in a folder watched since the start (a change report reads
    // a name with a backslash as a path below a folder that does not exist).
    for (const std::string& name : names)
        WriteFile(root + "/" + name, "e", 1600000004);
    for (const std::string& name : names)
        EXPECT_TRUE(WaitUntil([&] { return lines(root + "/" + name) == 1; }, std::chrono::seconds(10))) << name;
    // Met again (written, scanned again): no second line.
    WriteFile(root + "/a<b.mp3", "again", 1600000005);
    StopUnit();
    StartUnit();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(lines(root + "/a<b.mp3"), 1);
    EXPECT_EQ(lines(root + "/scanned/a<b.mp3"), 1);

    std::set<std::string> rows;
    for (const auto& [path, row] : RowsBelow(root))
        rows.insert(path);
    EXPECT_EQ(rows, (std::set<std::string>{"scanned/ok.mp3"}));
}

}  // namespace
