// End to end with the real program: registered, told that the watched
// folders changed, it follows files copied in with cp, renamed with mv and
// removed with rm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "tests/service/ProgramSupport.h"
#include "tests/service/WatcherFixture.h"

namespace {

using watchertest::DiskTime;
using watchertest::WaitUntil;
using watchertest::WinText;
using watchertest::WriteFile;

// A state root, a server instance and a registration of the suite's own.
class WatcherProgram : public watchertest::RegisteredProgramTest
{
protected:
    static void SetUpTestSuite() { SetUpRegistered("watchprogram"); }
    static void TearDownTestSuite() { TearDownRegistered(); }
    bool Follows(const std::map<std::string, uint64_t>& expected)
    {
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return TimesOf(RowsBelow(folder + "/root")) == expected;
            },
            std::chrono::seconds(120));
    }
};

TEST_F(WatcherProgram, RowsFollowCopiesRenamesAndRemovals)
{
    const std::string root = folder + "/root";
    std::filesystem::create_directories(root);
    SetWatched(root, true);
    const telu::test::ProgramResult notified = telutest::RunTelu({"-watchdirchanged"});
    ASSERT_EQ(notified.exitCode, 0) << notified.output;

    for (int i = 0; i < 20; ++i)
        WriteFile(folder + "/album/cd" + std::to_string(i % 2) + "/t" + std::to_string(i) + ".mp3", "x",
                  1600000000 + i);
    WriteFile(folder + "/album/cover.txt");
    ASSERT_EQ(telu::test::RunProgram({"/bin/cp", "-r", folder + "/album", root + "/"}).exitCode, 0);
    ASSERT_TRUE(Follows(FilesBelow(root))) << ::testing::PrintToString(TimesOf(RowsBelow(root)));
    EXPECT_EQ(RowsBelow(root).size(), 20u);
    const int64_t id = RowsBelow(root).at("album/cd0/t0.mp3").id;

    ASSERT_EQ(telu::test::RunProgram({"/bin/mv", root + "/album", root + "/renamed"}).exitCode, 0);
    ASSERT_EQ(telu::test::RunProgram({"/bin/mv", root + "/renamed/cd1/t1.mp3", root + "/single.mp3"}).exitCode, 0);
    ASSERT_TRUE(Follows(FilesBelow(root))) << ::testing::PrintToString(TimesOf(RowsBelow(root)));
    EXPECT_EQ(RowsBelow(root).at("renamed/cd0/t0.mp3").id, id);
    EXPECT_EQ(RowsBelow(root).at("single.mp3").time, DiskTime(root + "/single.mp3"));

    ASSERT_EQ(telu::test::RunProgram({"/bin/rm", "-r", root + "/renamed"}).exitCode, 0);
    ASSERT_TRUE(Follows(FilesBelow(root))) << ::testing::PrintToString(TimesOf(RowsBelow(root)));
    EXPECT_EQ(RowsBelow(root).size(), 1u);
}

}  // namespace
