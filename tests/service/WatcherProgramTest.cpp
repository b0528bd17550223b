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
class WatcherProgram : public watchertest::CatalogueTest
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder("watchprogram");
        ::setenv("TELU_ROOT", root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
        // The test's own login to the same catalogue.
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        ASSERT_GE(s_map->Login(0, nullptr, false), 0);
        SetExtension(u"mp3", true);
    }
    static void TearDownTestSuite()
    {
        if (s_map != nullptr)
        {
            s_map->Logout();
            qzdba::CDBAccessMap::LogoutGlobalMap();
            s_map->Release();
            s_map = nullptr;
        }
        telutest::RunTelu({"-shutdowntelu"});
        telutest::RunTelu({"-unregister", "-remove"});
        telutest::KillProgram(telutest::Program());
        telutest::KillProgram(s_instance + "/bin/firebird");
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    bool Follows(const std::map<std::string, uint64_t>& expected)
    {
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return TimesOf(RowsBelow(folder + "/root")) == expected;
            },
            std::chrono::seconds(120));
    }
    static inline std::string s_savedRoot;
    static inline std::string s_instance;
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
