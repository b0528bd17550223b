#pragma once
// The legacy client layer's tests: what a call raised, the loader pointed at
// the fake client library or at the test instance, and the registry value
// the loader reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "legacy/fbl/Internals.h"
#include "platform/Registry.h"
#include "tests/fbl/FakeClientSupport.h"

namespace legacytest {

namespace FBL = drusk::FBL;
using drusk::fbl_internals::GDS;
using fbltest::B;
using fbltest::Fake;

inline const char16_t* KeyPath = u"Software\\Brenvo\\Common\\Database";

struct Raised
{
    std::string origin;
    std::string text;
    int sqlCode = 0;
    int engineCode = 0;
    bool any = false;
};

inline Raised RaisedBy(const std::function<void()>& action)
{
    Raised r;
    try
    {
        action();
    }
    catch (const FBL::Exception& e)
    {
        r = {e.Origin(), e.ErrorMessage(), e.SqlCode(), e.EngineCode(), true};
    }
    return r;
}

// The "Message: " line of a layer or engine error, without the label.
inline std::string MessageOf(const std::function<void()>& action)
{
    Raised r = RaisedBy(action);
    if (!r.any)
        return "no exception";
    auto at = r.text.find("Message: ");
    if (at == std::string::npos)
        return "";
    at += 9;
    return r.text.substr(at, r.text.find('\n', at) - at);
}

inline void RemoveDefaultInstance()
{
    platform::RegKey root;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, u"", platform::KEY_ALL_ACCESS, root) == 0)
        root.DeleteTree(KeyPath);
}

// Creates the key; a null folder leaves the value out.
inline void SetDefaultInstance(const char* folder)
{
    RemoveDefaultInstance();
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, KeyPath, platform::KEY_ALL_ACCESS, key));
    if (folder != nullptr)
    {
        ASSERT_EQ(0u, key.SetString(u"DefaultInstance", CWideString::FromUtf8(folder)));
    }
}

// Points the loader at nothing but the given system names, afresh.
inline void LoadOnly(const std::vector<std::string>& systemNames, const std::string& hostFolder = {})
{
    GDS::ResetForTests();
    GDS::SetHostFolder(hostFolder);
    GDS::SetSystemNames(systemNames);
}

// The loader on the fake client library, the fake's record cleared.
class FakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RemoveDefaultInstance();
        LoadOnly({FBL_FAKE_CLIENT});
        Fake().Reset();
    }
    void TearDown() override { GDS::ResetForTests(); }

    FBL::IDatabase* NewDatabase(const std::string& server = "", const std::string& role = "",
                                const std::string& charset = "")
    {
        return FBL::DatabaseFactory(server, "/data/old.fdb", "SYSDBA", "pw", role, charset, "");
    }
};

}  // namespace legacytest
