// A restore made by a program other than the service's own (this test
// program, with no client factory of the service's installed) leaves the
// service watching the folders again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "qzdba/FlatFunctions.h"
#include "tests/service/ProgramSupport.h"
#include "tests/service/WatcherFixture.h"

namespace {

using watchertest::WaitUntil;
using watchertest::WriteFile;

class RestoreWatch : public watchertest::RegisteredProgramTest
{
protected:
    static void SetUpTestSuite() { SetUpRegistered("restorewatch"); }
    static void TearDownTestSuite() { TearDownRegistered(); }
};

TEST_F(RestoreWatch, RestoreFromAPlainProgramLeavesTheServiceWatching)
{
    const std::string root = folder + "/root";
    std::filesystem::create_directories(root);
    SetWatched(root, true);
    // The service runs and watches, as on a machine in use.
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    WriteFile(root + "/before.mp3", "x", 1600000000);
    ASSERT_TRUE(WaitUntil([&] { return RowsBelow(root).size() == 1; }, std::chrono::seconds(60)));

    CWideString backup;
    ASSERT_EQ(platform::HostToWindowsPath(folder + "/catalogue.fbk", backup), 0u);
    ASSERT_EQ(qzdba::QZDBBackupTo(backup.GetString()), 0);
    // Nothing of this program holds the database while it is replaced.
    s_map->Logout();
    CWideString trace;
    ASSERT_EQ(platform::HostToWindowsPath(folder + "/restore.trace", trace), 0u);
    ASSERT_EQ(qzdba::QZDBRestoreBackup(backup.GetString(), 4, trace.GetString(), 0), 0);
    qzdba::CDBAccess::CloseTrace();

    WriteFile(root + "/after.mp3", "x", 1600000001);
    EXPECT_TRUE(WaitUntil([&] { return RowsBelow(root).count("after.mp3") == 1; }, std::chrono::seconds(60)))
        << "the service does not watch the folders after the restore\n"
        << telutest::ReadWhole(folder + "/restore.trace") << "\n"
        << telutest::ReadWhole(platform::EventLogPath(u"Telu"));
}

}  // namespace
