// The export and the session object: what the shared library shows, how it
// is found, a login that fails, and the logout steps against a fake
// service manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/session/QZDB15Access.h"
#include "platform/ServiceManager.h"
#include "tests/legacy/SessionSupport.h"
#include "tests/support/NullServices.h"

namespace legacytest {
namespace {

TEST(LegacyExport, LibraryShowsOnlyTheLoginFunction)
{
    const auto listed = telu::test::RunProgram({"nm", "-D", "--defined-only", DRUSK_LIBRARY});
    ASSERT_EQ(0, listed.exitCode) << listed.output;
    std::set<std::string> symbols;
    std::istringstream lines(listed.output);
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        symbols.insert(name);
    EXPECT_EQ(std::set<std::string>{"QZDBA15Login"}, symbols) << listed.output;
}

TEST(LegacyExport, LoadsFromTheProgramsFolderByItsWindowsName)
{
    EXPECT_EQ("libDrusk.so", platform::LibraryFileName("Drusk.dll"));
    EXPECT_EQ("libDrusk.so", platform::LibraryFileName("DRUSK.DLL"));
    EXPECT_EQ("other.dll", platform::LibraryFileName("other.dll"));
    const LoadedDrusk drusk;
    ASSERT_NE(nullptr, drusk.library) << drusk.error;
    ASSERT_NE(nullptr, drusk.login);
    // The program's own copy of the same function is another one.
    EXPECT_NE(reinterpret_cast<void*>(drusk.login), reinterpret_cast<void*>(&QZDBA15Login));
}

// A login in a fresh state root (its own process: the loaded library keeps
// its state) finds no server and no client library.
TEST(LegacyExport, AFailedLoginLeavesTheSessionPointerAlone)
{
    if (std::getenv("LEGACY_EXPORT_CHILD") != nullptr)
        GTEST_SKIP() << "inside the child";
    const auto child = telu::test::RunProgram(
        {ProgramFolder() + "legacy_tests", "--gtest_also_run_disabled_tests",
         "--gtest_filter=LegacyExportChild.DISABLED_FailedLogin"},
        "", {"LEGACY_EXPORT_CHILD=1"});
    EXPECT_EQ(0, child.exitCode) << child.output;
    EXPECT_NE(std::string::npos, child.output.find("[  PASSED  ] 1 test")) << child.output;
}

TEST(LegacyExportChild, DISABLED_FailedLogin)
{
    const LoadedDrusk drusk;
    ASSERT_NE(nullptr, drusk.login) << drusk.error;
    IQZDB15Access* const sentinel = reinterpret_cast<IQZDB15Access*>(0x1234);
    IQZDB15Access* session = sentinel;
    const int32_t status = drusk.login(4, u"", 0, &session);
    EXPECT_LT(status, 0);
    EXPECT_EQ(sentinel, session);
    std::cout << "login status " << std::hex << status << std::endl;
}

// A service manager that stops and deletes whatever it is asked to.
class RecordingServices : public telu::test::NullServices
{
public:
    uint32_t QueryStatus(const CWideString&, platform::ServiceStatus& status) override
    {
        status.currentState = platform::SERVICE_STOPPED;
        return 0;
    }
    uint32_t ControlService(const CWideString&, uint32_t control, platform::ServiceStatus& status) override
    {
        stops += control == platform::SERVICE_CONTROL_STOP;
        status.currentState = platform::SERVICE_STOP_PENDING;
        return 0;
    }
    uint32_t DeleteService(const CWideString&) override
    {
        ++deletes;
        return 0;
    }
    int stops = 0;
    int deletes = 0;
};

class LegacySessionObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uint32_t one = 1;
        Machine(u"Software\\Brenvo\\Common\\Database\\Config").SetDword(u"RunAsService", one);
        previous = platform::SetServiceControl(&services);
        session = new drusk::qzdba15::CQZDB15Access();
        session->AddRef();
    }
    void TearDown() override
    {
        drusk::qzdba15::SetSessionLogout(nullptr);
        if (session != nullptr)
            session->Release();
        platform::SetServiceControl(previous);
    }
    RecordingServices services;
    platform::IServiceControl* previous = nullptr;
    IQZDB15Access* session = nullptr;
};

TEST_F(LegacySessionObject, LogoutWithoutConnectionStillStopsAndRemoves)
{
    EXPECT_EQ(6, session->Logout()) << "this thread never connected";
    EXPECT_EQ(6, session->LogoutAndRemoveService());
    EXPECT_EQ(1, services.stops);
    EXPECT_EQ(1, services.deletes);
}

TEST_F(LegacySessionObject, OnlyALoginOfZeroOrMoreHandsOutASession)
{
    for (const int32_t failed : {static_cast<int32_t>(0x80000017), static_cast<int32_t>(0x80000000)})
    {
        IQZDB15Access* const sentinel = reinterpret_cast<IQZDB15Access*>(0x99);
        IQZDB15Access* out = sentinel;
        EXPECT_EQ(failed, drusk::qzdba15::HandOutSession(failed, &out));
        EXPECT_EQ(sentinel, out) << "no session, the pointer as the caller set it";
    }
    for (const int32_t fine : {0, 5})
    {
        IQZDB15Access* out = nullptr;
        EXPECT_EQ(fine, drusk::qzdba15::HandOutSession(fine, &out));
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(2, out->AddRef()) << "handed out with one reference";
        out->Release();
        drusk::qzdba15::SetSessionLogout([] { return 6; });
        EXPECT_EQ(0, out->Release());
    }
}

// The session belongs to the thread that logged in: released elsewhere, it
// must not log out the releasing thread.
TEST_F(LegacySessionObject, ReleasedOnAnotherThreadLeavesThatThreadsConnection)
{
    auto& map = drusk::qzdba15::CDBAccessMap::Instance();
    size_t before = 0, after = 0;
    std::thread([&] {
        map.GetThreadAccess();
        before = map.ConnectionCount();
        session->Release();
        after = map.ConnectionCount();
        map.Logout();
    }).join();
    session = nullptr;
    EXPECT_EQ(before, after);
}

// The session's end closes the trace that the login opened.
TEST_F(LegacySessionObject, ReleaseClosesTheTrace)
{
    const std::string folder = telu::test::MakeTempFolder("session-trace");
    const CWideString path = CWideString::FromUtf8(folder + "/trace.log");
    drusk::qzdba15::CDBAccess::OpenTrace(4, path.GetString(), 0);
    ASSERT_EQ(4, drusk::qzdba15::CDBAccess::TraceLevel());
    drusk::qzdba15::SetSessionLogout([] { return 6; });
    session->Release();
    session = nullptr;
    EXPECT_EQ(-1, drusk::qzdba15::CDBAccess::TraceLevel());
}

TEST_F(LegacySessionObject, AFailingLogoutNeitherStopsNorRemoves)
{
    drusk::qzdba15::SetSessionLogout([] { return static_cast<int32_t>(0x80000000); });
    EXPECT_EQ(static_cast<int32_t>(0x80000000), session->LogoutAndRemoveService());
    EXPECT_EQ(0, services.stops);
    EXPECT_EQ(0, services.deletes);
}

}  // namespace
}  // namespace legacytest
