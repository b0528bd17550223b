// The watcher's start with the real program when the catalogue's server
// cannot run as the service starts: the service keeps trying, and watches
// once the server runs, with no further call of a client; the call that
// started it says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/service/ProgramSupport.h"

namespace {

namespace fs = std::filesystem;

using telutest::Rows;

class WatcherStartProgram : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        ::setenv("TELU_ROOT", telu::test::MakeTempFolder("start").c_str(), 1);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
    }
    static void TearDownTestSuite()
    {
        fs::permissions(Server(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        telutest::RunTelu({"-unregister", "-remove"});
        telutest::KillProgram(telutest::Program());
        telutest::KillProgram(Server());
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    static std::string Server() { return s_instance + "/bin/firebird"; }
    // The folder flagged as watched (files ending in .mp3), then the service
    // stopped.
    static void WatchThenStop(const std::string& folder)
    {
        const telu::test::ProgramResult flagged = telu::test::RunProgram({TELU_DEMO, "watch", folder, ".mp3"});
        ASSERT_EQ(flagged.exitCode, 0) << flagged.output;
        ASSERT_EQ(telutest::RunTelu({"-shutdowntelu"}).exitCode, 0);
        ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_STOPPED));
    }
    static inline std::string s_savedRoot;
    static inline std::string s_instance;
};

TEST_F(WatcherStartProgram, AServiceStartedWhileTheServerCannotRunWatchesOnceItCan)
{
    const std::string folder = telu::test::MakeTempFolder("watched");
    // The service stopped, and its server ended and unable to start again.
    ASSERT_NO_FATAL_FAILURE(WatchThenStop(folder));
    fs::permissions(Server(), fs::perms::none);
    telutest::KillProgram(Server());
    const int failedBefore = telutest::EventCount("Login failed");

    // The service starts (the boot's call): its login fails. The run says
    // so, with the cause, and that no further call is needed; it is no
    // failure of the run.
    const telu::test::ProgramResult notified = telutest::RunTelu({"-watchdirchanged"});
    EXPECT_EQ(notified.exitCode, 0);
    const std::string said = "telu: -watchdirchanged: the service cannot log in to the catalogue yet: ";
    const std::string keeps = "; it keeps trying and watches the folders as soon as it can, with no further call\n";
    const size_t at = notified.output.find(said);
    ASSERT_NE(at, std::string::npos) << notified.output;
    const size_t end = notified.output.find(keeps, at);
    ASSERT_NE(end, std::string::npos) << notified.output;
    // The cause in words (the server is not there), not a code.
    const std::string cause = notified.output.substr(at + said.size(), end - at - said.size());
    EXPECT_TRUE(cause == "the database server does not answer on its port" ||
                cause == "the database server's program " + Server() + " is missing or cannot be run")
        << cause;
    EXPECT_EQ(notified.output.find("failed"), std::string::npos) << notified.output;
    ASSERT_EQ(telutest::ServiceState(), platform::SERVICE_RUNNING);
    ASSERT_TRUE(telutest::WaitEvent("Login failed", failedBefore + 1));
    // A few of its tries fail too (the pause grows to its longest, 4 s).
    std::this_thread::sleep_for(std::chrono::seconds(5));

    // The server can run: with no call of a client, a file copied in gets
    // its row, and so does one copied in later.
    fs::permissions(Server(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(folder + "/first.mp3") << "first";
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 1; }, std::chrono::seconds(60))) << Rows(folder);
    std::ofstream(folder + "/later.mp3") << "later";
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 2; }, std::chrono::seconds(30))) << Rows(folder);
    // Said once, not at every try.
    EXPECT_EQ(telutest::EventCount("Login failed"), failedBefore + 1);
}

// A service whose root names no database instance (as before the setup
// named it) cannot log in: the call says what is missing and how to make
// it, and once the instance is named again the service watches, with no
// further call.
TEST_F(WatcherStartProgram, AServiceStartedBeforeItsInstanceIsNamedWatchesOnceItIs)
{
    const std::string folder = telu::test::MakeTempFolder("named");
    ASSERT_NO_FATAL_FAILURE(WatchThenStop(folder));
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey),
                                     platform::KEY_ALL_ACCESS, key),
              0u);
    CWideString instance;
    ASSERT_EQ(key.GetString(qzdba::kDefaultInstanceName, instance), 0u);
    ASSERT_EQ(key.DeleteValue(qzdba::kDefaultInstanceName), 0u);
    // Named again whatever fails below: the suite's other tests need it.
    const std::shared_ptr<void> rename(nullptr, [&](void*) { key.SetString(qzdba::kDefaultInstanceName, instance); });
    const int failedBefore = telutest::EventCount("Login failed");

    const telu::test::ProgramResult notified = telutest::RunTelu({"-watchdirchanged"});
    EXPECT_EQ(notified.exitCode, 0);
    EXPECT_EQ(notified.output,
              "telu: -watchdirchanged: the service cannot log in to the catalogue yet: the state root " +
                  platform::StateRoot() +
                  " names no database instance: it is not set up (tools/install-instance <folder> <port>, "
                  "telu-demo instance <folder>, then telu -register); it keeps trying and watches the folders as "
                  "soon as it can, with no further call\n");
    ASSERT_TRUE(telutest::WaitEvent("Login failed", failedBefore + 1));

    ASSERT_EQ(key.SetString(qzdba::kDefaultInstanceName, instance), 0u);
    std::ofstream(folder + "/named.mp3") << "named";
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 1; }, std::chrono::seconds(60))) << Rows(folder);
}

}  // namespace
