// The watcher with a mounted folder below a watched one that stops
// answering (a FUSE file system served by the test): the other watched
// folder's rows go on, the folder is said once, a restart and a stop end
// within seconds, and once it answers the next watcher's rows follow the
// disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FolderWatch.h"
#include "service/BoundedReads.h"
#include "service/WatchDirs.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"
#include "tests/support/HangingFs.h"

namespace {

using namespace std::chrono_literals;
using telu::CWatchDirsUnit;
using watchertest::CatalogueTest;
using watchertest::EventLines;
using watchertest::WaitIdle;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

// Runs `step`; false when it did not end within `bound`. Past the bound a
// watchdog lets it go by `unblock` (the file system answers again), so that
// a step that waits for the folder ends all the same. The step runs on the
// test's own thread, whose connections the suite ends.
bool EndsWithin(std::chrono::seconds bound, const std::function<void()>& step, const std::function<void()>& unblock)
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!ended.wait_for(guard, bound, [&] { return done; }))
            unblock();
    });
    const auto start = std::chrono::steady_clock::now();
    step();
    const bool inTime = std::chrono::steady_clock::now() - start < bound;
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    return inTime;
}

// The reads of one call go on side by side: two reads that each wait for
// the other to have begun both see it, and a third that never returns is set
// aside on its own bound while they return.
TEST(BoundedReads, ReadsOfSeveralFoldersRunSideBySideAndAHungOneHoldsBackItselfAlone)
{
    telu::CBoundedReads reads;
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    bool release = false;
    std::atomic<int> sawTheOther{0};
    auto meet = [&] {
        std::unique_lock<std::mutex> guard(lock);
        ++begun;
        changed.notify_all();
        if (changed.wait_for(guard, 2s, [&] { return begun >= 2; }))
            ++sawTheOther;
    };
    std::vector<telu::CBoundedReads::FolderRead> batch;
    batch.emplace_back(u"C:\\one\\", meet);
    batch.emplace_back(u"C:\\two\\", meet);
    batch.emplace_back(u"C:\\hung\\", [&] {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, 60s, [&] { return release; });
    });
    const auto start = std::chrono::steady_clock::now();
    const std::vector<bool> returned = reads.RunEach(std::move(batch));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(returned, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(sawTheOther.load(), 2) << "the reads of one call ran one after the other";
    EXPECT_LT(took, telu::CBoundedReads::kHangAfter + 5s);
    EXPECT_EQ(reads.Unanswered(), std::vector<CWideString>{u"C:\\HUNG\\"});
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return reads.Unanswered().empty(); }, 30s));
}

class WatcherHang : public CatalogueTest
{
protected:
    void TearDown() override
    {
        if (unit)
            unit->Stop();
        unit.reset();
        CatalogueTest::TearDown();
    }

    bool HasRow(const std::string& root, const std::string& relative)
    {
        return RowsBelow(root).count(relative) != 0;
    }

    // With a folder still hung: a restart ends within `bound` and the
    // watcher it starts gives the other folder's new file a row; then a stop
    // ends within `bound`.
    void RestartAndStopWhileHung(telu::test::HangingFs& hangs, const std::string& otherRoot,
                                 std::chrono::seconds bound)
    {
        EXPECT_TRUE(EndsWithin(bound, [&] { unit->RestartWatching(); }, [&] { hangs.Resume(); }))
            << "the watcher's restart waited for the folder that does not answer";
        ASSERT_TRUE(WaitUntil([&] { return hangs.Waiting() > 0; }, 30s))
            << "the mount answered meanwhile: the test proves nothing";
        WriteFile(otherRoot + "/after.mp3", "a");
        EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "after.mp3"); }, 60s))
            << "the restarted watcher gave a new file no row while a folder hung";
        ASSERT_GT(hangs.Waiting(), 0u);
        EXPECT_TRUE(EndsWithin(bound, [&] {
            unit->Stop();
            unit.reset();
        }, [&] { hangs.Resume(); })) << "the watcher's stop waited for the folder that does not answer";
    }

    std::unique_ptr<CWatchDirsUnit> unit;
};

TEST_F(WatcherHang, AFolderThatDoesNotAnswerHoldsBackItselfAloneAndNeitherARestartNorAStopWaitsForIt)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string hungRoot = folder + "/hungroot";
    const std::string otherRoot = folder + "/otherroot";
    WriteFile(hungRoot + "/beside.mp3", "b", 1600000000);
    WriteFile(otherRoot + "/first.mp3", "f", 1600000000);
    auto hangs = std::make_unique<telu::test::HangingFs>(hungRoot + "/mnt");
    hangs->AddFolder("sub");
    hangs->AddFile("sub/in.mp3", "i");
    hangs->AddFile("top.mp3", "t");
    hangs->Stall();
    SetWatched(hungRoot, true);
    SetWatched(otherRoot, true);

    // The start: both watched folders are scanned; the scan that reaches the
    // mount does not hold back the other folder's.
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    unit->SetChangeDelayMs(200);
    ASSERT_TRUE(EndsWithin(20s, [&] { unit->StartWatching(); }, [&] { hangs->Resume(); }))
        << "the watcher's start waited for the folder that does not answer";
    EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "first.mp3") && HasRow(hungRoot, "beside.mp3"); }, 60s))
        << "the start's scan of the watched folders waited for the folder that does not answer";
    WriteFile(otherRoot + "/new.mp3", "n");
    EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "new.mp3"); }, 60s))
        << "a new file of the other watched folder got no row while a folder hung";
    EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s)) << "nothing looked at the stalled mount";
    const std::string mountShown = watchertest::WinText(hungRoot + "/mnt").ToUtf8();
    EXPECT_TRUE(WaitUntil([&] { return EventLines({mountShown, "does not answer (a mount that hangs)"}) >= 1; }, 30s))
        << "the folder that does not answer was not said";

    // A restart, with the folder still hung, ends within seconds, and the
    // watcher it starts follows the other folder; so does a stop.
    ASSERT_NO_FATAL_FAILURE(RestartAndStopWhileHung(*hangs, otherRoot, 15s));
    EXPECT_EQ(EventLines({mountShown, "does not answer (a mount that hangs)"}), 1)
        << "the folder that does not answer was said more than once";

    // Once it answers, the next watcher's rows follow the disk, the hung
    // folder's too.
    hangs->Resume();
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    unit->SetChangeDelayMs(200);
    unit->StartWatching();
    EXPECT_TRUE(WaitUntil([&] {
        return HasRow(hungRoot, "mnt/top.mp3") && HasRow(hungRoot, "mnt/sub/in.mp3") && HasRow(otherRoot, "after.mp3");
    }, 60s)) << "the next watcher did not bring the folder that answers again in step";
    EXPECT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(TimesOf(RowsBelow(otherRoot)), FilesBelow(otherRoot));
    EXPECT_EQ(TimesOf(RowsBelow(hungRoot)), FilesBelow(hungRoot));
    unit->Stop();
    unit.reset();
    hangs.reset();
}

// A folder set aside is brought in step by the watcher that set it aside
// once it answers: no restart is needed for its rows.
TEST_F(WatcherHang, AFolderThatAnswersAgainGetsItsRowsFromTheRunningWatcher)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string root = folder + "/root";
    WriteFile(root + "/beside.mp3", "b", 1600000000);
    auto hangs = std::make_unique<telu::test::HangingFs>(root + "/mnt");
    hangs->AddFolder("deep/er");
    hangs->AddFile("deep/er/song.mp3", "s");
    hangs->Stall();
    SetWatched(root, true);
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    unit->SetChangeDelayMs(200);
    unit->StartWatching();
    ASSERT_TRUE(WaitUntil([&] { return !unit->UnansweredFolders().empty(); }, 60s))
        << "the scan never set the folder that does not answer aside";
    EXPECT_TRUE(WaitUntil([&] { return HasRow(root, "beside.mp3"); }, 60s));
    EXPECT_FALSE(HasRow(root, "mnt/deep/er/song.mp3"));

    hangs->Resume();
    EXPECT_TRUE(WaitUntil([&] { return HasRow(root, "mnt/deep/er/song.mp3"); }, 60s))
        << "the folder that answers again was not brought in step";
    EXPECT_TRUE(WaitUntil([&] { return unit->UnansweredFolders().empty(); }, 30s));
    // The folder watches' threads, which tell a folder they set aside when
    // the port's thread next asks (within a few seconds), say nothing more
    // of a folder that answered.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(EventLines({WinText(root + "/mnt").ToUtf8(), "does not answer (a mount that hangs)"}), 1);
    unit->Stop();
    unit.reset();
    hangs.reset();
}

// A change reported inside a folder that stops answering holds back neither
// the thread that reports it, nor the worker's other work, nor a restart or
// a stop; the folder is said once, and the change's work is done once it
// answers.
TEST_F(WatcherHang, AChangeInsideAFolderThatDoesNotAnswerHoldsBackNeitherTheOtherFoldersNorAStop)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string hungRoot = folder + "/hungroot";
    const std::string otherRoot = folder + "/otherroot";
    WriteFile(otherRoot + "/first.mp3", "f", 1600000000);
    std::filesystem::create_directories(hungRoot);
    auto hangs = std::make_unique<telu::test::HangingFs>(hungRoot + "/mnt");
    hangs->AddFile("song.mp3", "s");
    SetWatched(hungRoot, true);
    SetWatched(otherRoot, true);
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    unit->SetChangeDelayMs(200);
    unit->StartWatching();
    ASSERT_TRUE(WaitUntil([&] { return HasRow(hungRoot, "mnt/song.mp3") && HasRow(otherRoot, "first.mp3"); }, 60s));
    ASSERT_TRUE(WaitIdle(*unit));

    // The file system stops answering; a file comes in it, and its addition
    // is reported (the kernel reports no change of this file system: the
    // report is posted as the watches' thread posts it).
    hangs->Stall();
    hangs->AddFile("later.mp3", "l");
    auto report = [&](const std::string& path, bool modified) {
        const auto text = WinText(path);
        unit->PostCounted(new telu::CFileChangeMsg(*unit, modified ? text.GetString() : nullptr, text.GetString()),
                          modified ? telu::ePrioModified : telu::ePrioAdded);
    };
    ASSERT_TRUE(EndsWithin(15s, [&] { report(hungRoot + "/mnt/later.mp3", false); }, [&] { hangs->Resume(); }))
        << "reporting a change inside the folder that does not answer waited for it";
    EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s)) << "nothing looked at the stalled mount";
    WriteFile(otherRoot + "/new.mp3", "n");
    EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "new.mp3"); }, 60s))
        << "a new file of the other watched folder got no row behind a change inside the folder that hangs";
    ASSERT_GT(hangs->Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
    const std::string mountShown = WinText(hungRoot + "/mnt").ToUtf8();
    EXPECT_TRUE(WaitUntil([&] { return EventLines({mountShown, "does not answer (a mount that hangs)"}) >= 1; }, 30s))
        << "the folder that does not answer was not said";
    EXPECT_EQ(EventLines({mountShown, "does not answer (a mount that hangs)"}), 1);
    EXPECT_FALSE(HasRow(hungRoot, "mnt/later.mp3"));

    // Once it answers, the running watcher does the change's work.
    hangs->Resume();
    EXPECT_TRUE(WaitUntil([&] { return HasRow(hungRoot, "mnt/later.mp3"); }, 60s))
        << "the change inside the folder that answers again was never taken in";
    EXPECT_TRUE(WaitUntil([&] { return unit->UnansweredFolders().empty(); }, 30s));

    // A restart, and then a stop, while a change's look waits for the folder
    // each end within seconds; between them the other folder's new file gets
    // its row.
    hangs->Stall();
    ASSERT_TRUE(EndsWithin(15s, [&] { report(hungRoot + "/mnt/song.mp3", true); }, [&] { hangs->Resume(); }));
    EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s));
    ASSERT_GT(hangs->Waiting(), 0u);
    EXPECT_TRUE(EndsWithin(15s, [&] { unit->RestartWatching(); }, [&] { hangs->Resume(); }))
        << "the watcher's restart waited for a change's look at the folder that does not answer";
    WriteFile(otherRoot + "/after.mp3", "a");
    EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "after.mp3"); }, 60s))
        << "after a restart, a new file of the other watched folder got no row behind a change inside the folder "
           "that hangs";
    ASSERT_TRUE(EndsWithin(15s, [&] { report(hungRoot + "/mnt/song.mp3", true); }, [&] { hangs->Resume(); }));
    EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s));
    ASSERT_GT(hangs->Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
    EXPECT_TRUE(EndsWithin(15s, [&] {
        unit->Stop();
        unit.reset();
    }, [&] { hangs->Resume(); })) << "the watcher's stop waited for a change's look at the folder that does not answer";
    hangs.reset();
}

// A watched link re-pointed into a mount that stops answering between the
// watch's look at its new folder and the watcher's comparison of where it
// leads: the comparison holds back neither the reading of changes nor the
// other watched folder, and once the mount answers the link is compared
// and said to lead to its new folder, whose files get their rows.
TEST_F(WatcherHang, AWatchedLinkIntoAMountThatStopsAnsweringHoldsBackNoOtherFolder)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string otherRoot = folder + "/otherroot";
    const std::string link = folder + "/W/L";
    WriteFile(otherRoot + "/first.mp3", "f", 1600000000);
    auto hangs = std::make_unique<telu::test::HangingFs>(folder + "/mnt");
    hangs->AddFolder("a");
    hangs->AddFile("a/one.mp3", "1");
    hangs->AddFolder("b");
    hangs->AddFile("b/two.mp3", "2");
    std::filesystem::create_directories(folder + "/W");
    ASSERT_EQ(::symlink((folder + "/mnt/a").c_str(), link.c_str()), 0);
    SetWatched(link, true);
    SetWatched(otherRoot, true);
    unit = std::make_unique<CWatchDirsUnit>(s_map);
    // Long enough for the mount to stop answering after the watch looked at
    // the link's new folder and before the watcher compares it.
    const auto delay = 3s;
    unit->SetChangeDelayMs(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    unit->StartWatching();
    ASSERT_TRUE(WaitUntil([&] { return HasRow(link, "one.mp3") && HasRow(otherRoot, "first.mp3"); }, 60s));
    ASSERT_TRUE(WaitIdle(*unit));

    // The watch lists the link's new folder once it looked at it: held there
    // until the test knows the look is done.
    const auto gate = std::make_shared<watchertest::HookGate>();
    gate->Arm(link);
    platform::SetFolderListingHook([gate](const std::string& host) {
        if (gate->At(host))
            gate->Hold();
    });
    const watchertest::GateHook unhook{gate, [] { platform::SetFolderListingHook(nullptr); }};
    ASSERT_EQ(std::system(("ln -sfn '" + folder + "/mnt/b' '" + link + "'").c_str()), 0);
    ASSERT_TRUE(gate->WaitHeld(30s)) << "the link's new folder was never listed";
    gate->Release();
    // (the listing of a folder that answers ends within a moment, and the
    // watch tells the new folder then)
    std::this_thread::sleep_for(1s);
    hangs->Stall();
    // The comparison is due meanwhile.
    std::this_thread::sleep_for(delay);
    EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s)) << "nothing looked at the stalled mount";
    WriteFile(otherRoot + "/new.mp3", "n");
    EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "new.mp3"); }, 60s))
        << "a new file of the other watched folder got no row behind the look at where the link leads";
    ASSERT_GT(hangs->Waiting(), 0u) << "the mount answered meanwhile: the test proves nothing";
    const std::string shown = "\"" + WinText(link).ToUtf8() + "\"";
    EXPECT_TRUE(WaitUntil([&] { return EventLines({shown, "does not answer (a mount that hangs)"}) >= 1; }, 30s))
        << "the link that does not answer was not said";

    // Once it answers, the running watcher compares the link.
    hangs->Resume();
    const std::string quoted = "\"" + WinText(link + "/").ToUtf8() + "\"";
    EXPECT_TRUE(WaitUntil([&] { return EventLines({quoted, "is a symbolic link that now leads to"}) == 1; }, 60s))
        << "the link was not compared once its mount answered";
    EXPECT_TRUE(WaitUntil([&] { return HasRow(link, "two.mp3"); }, 60s));
    EXPECT_TRUE(WaitIdle(*unit));
    EXPECT_EQ(EventLines({shown, "does not answer (a mount that hangs)"}), 1);
    unit->Stop();
    unit.reset();
    hangs.reset();
    // The link leads nowhere once the mount is gone: the later watchers of
    // this program would watch its way.
    SetWatched(link, false);
    SetWatched(otherRoot, false);
}

// A watched folder that lies inside a mount, and a folder below another
// watched folder mounted on while the watcher runs: both stop answering
// once the watcher has taken them in. In each case the other watched
// folder's new files get their rows, a restart and a stop end within
// seconds, and once the mount answers the next watcher's rows follow the
// disk.
TEST_F(WatcherHang, AWatchedFolderInsideAMountAndANewMountBelowOneThatStopAnsweringHoldBackNoOtherFolder)
{
    const std::string why = telu::test::HangingFs::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct Case
    {
        const char* name;
        bool rootInside;  // the watched folder lies inside the mount; else the mount is made below it
    };
    for (const Case& c : {Case{"inside", true}, Case{"below", false}})
    {
        SCOPED_TRACE(c.name);
        const std::string base = folder + "/" + c.name;
        const std::string otherRoot = base + "/otherroot";
        WriteFile(otherRoot + "/first.mp3", "f", 1600000000);
        std::string hungRoot;
        std::unique_ptr<telu::test::HangingFs> hangs;
        if (c.rootInside)
        {
            hangs = std::make_unique<telu::test::HangingFs>(base + "/mnt");
            hangs->AddFolder("music/album");
            hangs->AddFile("music/album/song.mp3", "s");
            hungRoot = base + "/mnt/music";
        }
        else
        {
            hungRoot = base + "/hungroot";
            WriteFile(hungRoot + "/beside.mp3", "b", 1600000000);
        }
        SetWatched(hungRoot, true);
        SetWatched(otherRoot, true);
        unit = std::make_unique<CWatchDirsUnit>(s_map);
        unit->SetChangeDelayMs(200);
        unit->StartWatching();
        if (!c.rootInside)
        {
            // Made and mounted on while the watcher runs.
            hangs = std::make_unique<telu::test::HangingFs>(hungRoot + "/new");
            hangs->AddFolder("album");
            hangs->AddFile("album/song.mp3", "s");
        }
        const std::string songRow = c.rootInside ? "album/song.mp3" : "new/album/song.mp3";
        ASSERT_TRUE(WaitUntil([&] { return HasRow(hungRoot, songRow) && HasRow(otherRoot, "first.mp3"); }, 60s))
            << "the folder in the mount was not taken in";
        ASSERT_TRUE(WaitIdle(*unit));

        hangs->Stall();
        // What looks at the mount now waits; the other folder goes on.
        if (c.rootInside)
        {
            EXPECT_TRUE(WaitUntil([&] { return hangs->Waiting() > 0; }, 30s)) << "nothing looked at the stalled mount";
        }
        WriteFile(otherRoot + "/new.mp3", "n");
        EXPECT_TRUE(WaitUntil([&] { return HasRow(otherRoot, "new.mp3"); }, 60s))
            << "a new file of the other watched folder got no row while a folder hung";

        // A restart and a stop end within seconds with the folder still hung.
        ASSERT_NO_FATAL_FAILURE(RestartAndStopWhileHung(*hangs, otherRoot, 20s));

        // Once it answers, the next watcher's rows follow the disk.
        hangs->Resume();
        hangs->AddFile(c.rootInside ? "music/album/later.mp3" : "album/later.mp3", "l");
        unit = std::make_unique<CWatchDirsUnit>(s_map);
        unit->SetChangeDelayMs(200);
        unit->StartWatching();
        const std::string laterRow = c.rootInside ? "album/later.mp3" : "new/album/later.mp3";
        EXPECT_TRUE(WaitUntil([&] { return HasRow(hungRoot, laterRow) && HasRow(otherRoot, "after.mp3"); }, 60s))
            << "the next watcher did not bring the folder that answers again in step";
        EXPECT_TRUE(WaitIdle(*unit));
        EXPECT_EQ(TimesOf(RowsBelow(otherRoot)), FilesBelow(otherRoot));
        EXPECT_EQ(TimesOf(RowsBelow(hungRoot)), FilesBelow(hungRoot));
        unit->Stop();
        unit.reset();
        hangs.reset();
        SetWatched(hungRoot, false);
        SetWatched(otherRoot, false);
    }
}

}  // namespace
