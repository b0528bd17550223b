// Convert15to21 over COM: a client activates the running service's class and
// hands it a progress callback object of its own. The service calls it back
// across the connection while the client waits for its call, in order, and a
// cancel answered from the callback ends the conversion with E_ABORT and
// leaves the old catalogue in place. The service loads the real conversion
// library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/Com.h"
#include "service/Conversion.h"
#include "service/QzTELU.h"
#include "service/TELUCore.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/service/ConversionSupport.h"

using namespace telutest;

namespace {

bool RollbackRecordExists()
{
    platform::RegKey key;
    CWideString value;
    return platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                  platform::KEY_READ, key) == 0 &&
           (key.GetString(u"TempBackup", value) == 0 || key.GetString(u"RegularPath", value) == 0);
}

// The client's progress callback: it records every per mille and whether one
// came on a thread other than the client's, and answers cancel at one.
class ProgressCallback : public platform::ComObject
{
public:
    platform::HRESULT QueryInterface(const platform::Guid& iid) override
    {
        return iid == platform::IID_IUnknown || iid == telu::IidCallback() ? platform::S_OK : platform::E_NOINTERFACE;
    }
    platform::HRESULT Invoke(const platform::Guid& iid, int32_t dispid, const platform::ComArgs& in,
                             platform::ComArgs& out) override
    {
        uint32_t promille = 0;
        if (iid != telu::IidCallback() || dispid != telu::kDispOnProgress || in.size() != 1 ||
            !platform::ValueAsUInt32(in[0], promille))
            return platform::DISP_E_MEMBERNOTFOUND;
        seen.push_back(promille);
        onOtherThread |= std::this_thread::get_id() != m_client;
        out.emplace_back(cancelAt >= 0 && promille == cancelAt ? telu::wC15to21_Cancel : telu::wC15to21_Continue);
        return platform::S_OK;
    }

    std::vector<uint32_t> seen;
    bool onOtherThread = false;
    int64_t cancelAt = -1;

private:
    std::thread::id m_client = std::this_thread::get_id();
};

// One call of Convert15to21 with a fresh callback; the callback stays alive
// with the holder.
struct Conversion
{
    ProgressCallback* callback = new ProgressCallback;
    platform::ComPtr holder{callback, platform::IID_IUnknown};
    platform::HRESULT Run(const platform::ComPtr& service) const
    {
        return service.Call(telu::kDispConvert15to21, {holder, uint32_t{0}});
    }
};

class ConversionCom : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_own.Start();
        // The service loads and unloads the conversion library, whose
        // process-wide state a sanitizer's leak check at the program's end
        // would report: the library's own tests check it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        s_savedAsan = asan != nullptr ? asan : "";
        ::setenv("ASAN_OPTIONS", (s_savedAsan + ":detect_leaks=0").c_str(), 1);

        // The old catalogue, made by the conversion library beside the
        // program and filled through its own procedures.
        s_folder = telu::test::MakeTempFolder("old");
        SetDatabaseFolder(s_folder);
        const std::string library = std::filesystem::path(Program()).parent_path().string() + "/Drusk.dll";
        const telu::test::ProgramResult made =
            telu::test::RunProgram({MAKE_OLD_CATALOGUE, library, s_folder + "/made.log"});
        ASSERT_EQ(0, made.exitCode) << made.output << ReadWhole(s_folder + "/made.log");
        const telu::test::ProgramResult seeded = s_own.RunSeed(s_folder + "/brenvo.fdb", legacytest::SeedScript());
        ASSERT_EQ(0, seeded.exitCode) << seeded.output;

        // Registered beside a current catalogue of its own, as a setup program
        // leaves it, then stopped with its registry guard off: the guard would
        // point the older library's instance value elsewhere.
        SetDatabaseFolder(telu::test::MakeTempFolder("registered"));
        const telu::test::ProgramResult registered = RunTelu({"-register"});
        ASSERT_EQ(0, registered.exitCode) << registered.output;
        RunTelu({"-shutdowntelu"});
        ASSERT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
        legacytest::Machine(telu::kTeluKey).SetDword(u"WatchRegistry", 0);
        legacytest::Machine(qzdba::kDatabaseKey)
            .SetString(u"DefaultInstance", CWideString::FromUtf8(s_own.folder + "/"));
        SetDatabaseFolder(s_folder);
    }
    static void SetDatabaseFolder(const std::string& folder)
    {
        legacytest::Machine(qzdba::kConfigKey).SetString(u"DBLocation", CWideString::FromUtf8(folder));
    }
    static void TearDownTestSuite()
    {
        qzdba::CDBAccessMap::LogoutGlobalMap();
        RunTelu({"-shutdowntelu"});
        s_own.Stop();
        ::setenv("ASAN_OPTIONS", s_savedAsan.c_str(), 1);
    }

    static inline conversiontest::OwnInstance s_own;
    static inline std::string s_folder, s_savedAsan;
};

TEST_F(ConversionCom, ProgressReachesTheClientsCallbackInOrderAndItsCancelKeepsTheOldCatalogue)
{
    ASSERT_TRUE(platform::Succeeded(platform::CoInitialize()));
    platform::ComPtr service;
    ASSERT_EQ(platform::S_OK, platform::CoCreateInstance(telu::ClsidQzTELU(), platform::CLSCTX_LOCAL_SERVER,
                                                         telu::IidQzTELU(), service));
    ASSERT_TRUE(service.IsProxy());
    const std::string database = s_folder + "/brenvo.fdb";
    const std::string kept = s_folder + "/BRENVO_OLD_1_5.fdb";

    ASSERT_TRUE(std::filesystem::exists(database));
    const ino_t old = Inode(database);

    // Cancelled at 150 per mille, after the extensions: nothing comes after
    // it, and the old catalogue stays where and what it was.
    {
        Conversion cancelled;
        cancelled.callback->cancelAt = 150;
        EXPECT_EQ(platform::E_ABORT, cancelled.Run(service)) << conversiontest::ConversionLogs();
        const std::vector<uint32_t>& seen = cancelled.callback->seen;
        ASSERT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
        EXPECT_EQ(0u, seen.front());
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), 50u));
        EXPECT_EQ((std::vector<uint32_t>{100, 150}), std::vector<uint32_t>(seen.end() - 2, seen.end()));
        EXPECT_FALSE(cancelled.callback->onOtherThread);
    }
    EXPECT_EQ(old, Inode(database));
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/_tmp_conv_dst.fdb"));
    EXPECT_FALSE(RollbackRecordExists());
    {
        // Still the older generation: the current library refuses it.
        conversiontest::Catalogue catalogue;
        EXPECT_EQ(static_cast<int32_t>(0x80000029), catalogue.status) << catalogue.text;
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();

    // Answered "continue" throughout: the reports come in order to the end,
    // and the old catalogue's content is in the new one.
    {
        Conversion converted;
        EXPECT_EQ(platform::S_OK, converted.Run(service))
            << ReadWhole(platform::EventLogPath(u"Telu")) << conversiontest::ConversionLogs();
        const std::vector<uint32_t>& seen = converted.callback->seen;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
        for (uint32_t mark : {0u, 50u, 100u, 150u, 700u, 800u})
            EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), mark)) << mark;
        EXPECT_LE(seen.back(), 1000u);
        EXPECT_FALSE(converted.callback->onOtherThread);
    }
    EXPECT_EQ(old, Inode(kept));
    EXPECT_TRUE(RollbackRecordExists());
    {
        conversiontest::Catalogue catalogue;
        ASSERT_GE(catalogue.status, 0) << catalogue.text;
        const auto files = catalogue.Files();
        EXPECT_EQ(1u, files.count(u"\\Music\\Caf\u00C9\\Chanson \u00E9t\u00E9.mp3")) << files.size();
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();

    service.Reset();
    platform::CoUninitialize();
}

}  // namespace
