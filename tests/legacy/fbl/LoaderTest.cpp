#include <filesystem>

#include "tests/legacy/LegacySupport.h"
#include "tests/support/FirebirdFixture.h"

namespace legacytest {
namespace {

namespace fs = std::filesystem;

// Copies of the fake client library under the names the search looks for.
class LegacyLoader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = telu::test::MakeTempFolder("loader");
        instance = root + "/instance/";
        host = root + "/host";
        fs::create_directories(instance + "bin");
        fs::create_directories(host);
    }
    void TearDown() override
    {
        GDS::ResetForTests();
        RemoveDefaultInstance();
    }

    void Place(const std::string& path) { fs::copy_file(FBL_FAKE_CLIENT, path, fs::copy_options::overwrite_existing); }

    std::string root, instance, host;
};

TEST_F(LegacyLoader, TakesTheFirstLoadableCandidateInSearchOrder)
{
    struct Case
    {
        const char* name;
        int registry;  // 0 no value, 1 the instance folder, 2 the folder without its trailing slash
        bool instanceLibrary, hostEmbedded, hostClient;
        const char* expected;  // relative to root
    };
    const Case cases[] = {
        {"registry copy wins over the host folder", 1, true, true, true, "/instance/bin/libfbclient.so.2"},
        {"embedded library beats the client in the host folder", 0, false, true, true, "/host/libfbembed.so"},
        {"client library in the host folder", 0, false, false, true, "/host/libfbclient.so.2"},
        {"a glued registry path fails and the fallbacks run", 2, true, false, true, "/host/libfbclient.so.2"},
        {"a registry folder without the library falls back", 1, false, true, false, "/host/libfbembed.so"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh folders each time: a library once loaded stays known by its path.
        SetUp();
        if (c.instanceLibrary)
            Place(instance + "bin/libfbclient.so.2");
        if (c.hostEmbedded)
            Place(host + "/libfbembed.so");
        if (c.hostClient)
            Place(host + "/libfbclient.so.2");
        std::string value = c.registry == 2 ? instance.substr(0, instance.size() - 1) : instance;
        SetDefaultInstance(c.registry == 0 ? nullptr : value.c_str());
        LoadOnly({}, host);

        Raised r = RaisedBy([] { GDS::Call(); });
        EXPECT_FALSE(r.any) << r.text;
        EXPECT_EQ(root + c.expected, GDS::LoadedPath());
    }
}

TEST_F(LegacyLoader, NothingFoundRaisesTheDiagnosticOfEveryFailedStep)
{
    const std::string glued = instance.substr(0, instance.size() - 1);
    struct Case
    {
        const char* name;
        int registry;  // -1 no key, 0 key without value, 1 glued value
        std::string expectedStart;
        bool exact;
    };
    const Case cases[] = {
        {"no key", -1, "GDS::Call()\nCould not open reg key Software\\Brenvo\\Common\\Database Returnvalue :2", true},
        {"no value", 0, "GDS::Call()\nCould not query reg key DefaultInstance Returnvalue :2", true},
        {"unloadable registry path", 1,
         "GDS::Call()\nCould not load dll from " + glued + "bin/libfbclient.so.2 Last Error :", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.registry < 0)
            RemoveDefaultInstance();
        else
            SetDefaultInstance(c.registry == 0 ? nullptr : glued.c_str());
        LoadOnly({}, host);
        Raised r = RaisedBy([] { FBL::DatabaseFactory("", "x", "u", "p", "", "", ""); });
        ASSERT_TRUE(r.any);
        if (c.exact)
            EXPECT_EQ(c.expectedStart, r.origin);
        else
            EXPECT_EQ(0u, r.origin.rfind(c.expectedStart, 0)) << r.origin;
        EXPECT_EQ(0, r.sqlCode);
        EXPECT_EQ(0, r.engineCode);
        EXPECT_EQ("", GDS::LoadedPath());
    }
}

TEST_F(LegacyLoader, MissingEntryPointFailsAndTheNextCallSearchesAgain)
{
    RemoveDefaultInstance();
    LoadOnly({FBL_FAKE_CLIENT_SHORT});
    Raised r = RaisedBy([] { GDS::Call(); });
    EXPECT_EQ("GDS:gds()", r.origin);
    EXPECT_NE(std::string::npos, r.text.find("Message: Entry-point isc_encode_timestamp not found\n"));

    // A library installed in the meantime is found by the next call.
    GDS::SetSystemNames({FBL_FAKE_CLIENT});
    r = RaisedBy([] { GDS::Call(); });
    EXPECT_FALSE(r.any) << r.text;
    EXPECT_EQ(FBL_FAKE_CLIENT, GDS::LoadedPath());
}

TEST_F(LegacyLoader, LoadedLibraryStaysWithoutSearchingAgain)
{
    Place(instance + "bin/libfbclient.so.2");
    SetDefaultInstance(instance.c_str());
    LoadOnly({}, host);
    GDS::Call();
    // Neither the registry nor the file is looked at again.
    RemoveDefaultInstance();
    fs::remove(instance + "bin/libfbclient.so.2");
    Raised r = RaisedBy([] { GDS::Call(); });
    EXPECT_FALSE(r.any);
    EXPECT_EQ(instance + "bin/libfbclient.so.2", GDS::LoadedPath());
}

}  // namespace
}  // namespace legacytest
