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

class RestoreWatch : public watchertest::CatalogueTest
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        const std::string root = telu::test::MakeTempFolder("restorewatch");
        ::setenv("TELU_ROOT", root.c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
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
    static inline std::string s_savedRoot;
    static inline std::string s_instance;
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
