#pragma once
// The registry and server state that access-map tests start from, and child
// processes that log in through a map of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fbl/Service.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/Credentials.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/qzdba/InstanceRegistry.h"
#include "tests/support/FirebirdFixture.h"

namespace qzdbatest {

// A stored scrambled password, decoded; "" when there is none.
inline std::string StoredPassword(const char16_t* value)
{
    std::vector<uint8_t> data;
    if (MachineKey(qzdba::kConfigKey).GetBinary(CWideString(value), data) != 0 || data.size() != 32)
        return "";
    qzdba::UnscrambleStoredPassword(data.data());
    return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), 32));
}

// Whether SYSDBA can reach the service manager with this password.
inline bool SysdbaAccepts(const std::string& password)
{
    try
    {
        FBL::Service service(Gds()->ServiceFactory(Server(), u"SYSDBA", CWideString::FromUtf8(password)));
        service->Connect();
        service->Disconnect();
        return true;
    }
    catch (const FBL::Exception&)
    {
        return false;
    }
}

// Gives SYSDBA its fresh-instance password back and forgets the generated
// ones, so that every test (and the schema tests) starts from a fresh
// server, whatever a login changed.
inline void RestoreFreshServer()
{
    const std::string fresh = telu::test::Firebird().sysdbaPassword;
    const std::string stored = StoredPassword(u"Returnvalue");
    if (!stored.empty() && !SysdbaAccepts(fresh))
    {
        FBL::Service service(Gds()->ServiceFactory(Server(), u"SYSDBA", CWideString::FromUtf8(stored)));
        service->Connect();
        service->ModifyUser(u"SYSDBA", CWideString::FromUtf8(fresh), u"", u"", u"");
        service->Disconnect();
    }
    platform::RegKey config = MachineKey(qzdba::kConfigKey);
    config.DeleteValue(u"Returnvalue");
    config.DeleteValue(u"Password");
    config.DeleteValue(u"DBLocation");
}

// A map that each test releases.
struct MapHolder
{
    explicit MapHolder(const char16_t* path = nullptr, uint32_t flags = qzdba::eNoFlags)
        : map(new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, flags, path))
    {
        map->AddRef();
    }
    ~MapHolder() { map->Release(); }
    MapHolder(const MapHolder&) = delete;
    MapHolder& operator=(const MapHolder&) = delete;
    qzdba::CDBAccessMap* operator->() const { return map; }
    qzdba::CDBAccessMap* map;
};

// The calling thread's connection of the process-wide map; null when there
// is no map or no connection.
inline qzdba::CDBAccess* ThreadConnection()
{
    qzdba::CGlobalMapRef global;
    if (global.map == nullptr)
        return nullptr;
    qzdba::CErrorStatus status;
    return global.map->GetDBAccessPtr(status);
}

// Every test starts from a fresh server and registry and leaves them so.
class FreshServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RegisterInstance();
        RestoreFreshServer();
    }
    void TearDown() override
    {
        qzdba::CDBAccess::CloseTrace();
        RestoreFreshServer();
    }
};

// While it lives, the current user's database is user dependent and its data
// home a fresh folder; afterwards the user's values (with the DBLocation a
// map stored) are gone and XDG_DATA_HOME is as it was.
class UserDependentDatabase
{
public:
    UserDependentDatabase() : home(telu::test::MakeTempFolder("xdg"))
    {
        const char* old = std::getenv("XDG_DATA_HOME");
        m_hadHome = old != nullptr;
        m_savedHome = old != nullptr ? old : "";
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        created = platform::RegKey::Create(platform::RegRoot::CurrentUser, qzdba::kConfigKey, platform::KEY_ALL_ACCESS,
                                           key);
        key.SetDword(u"UserDependantDB", 1);
    }
    ~UserDependentDatabase()
    {
        key.DeleteValue(u"UserDependantDB");
        key.DeleteValue(u"DBLocation");
        if (m_hadHome)
            ::setenv("XDG_DATA_HOME", m_savedHome.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    UserDependentDatabase(const UserDependentDatabase&) = delete;
    UserDependentDatabase& operator=(const UserDependentDatabase&) = delete;

    const std::string home;
    platform::RegKey key;  // the current user's configuration key
    uint32_t created = 0;  // what creating the key returned

private:
    bool m_hadHome = false;
    std::string m_savedHome;
};

// This test program run again for one child test, in the same state root;
// `program` is this program at another name.
inline telu::test::ProgramResult RunChild(const std::string& test, const std::vector<std::string>& environment,
                                          const std::string& program = "/proc/self/exe")
{
    std::vector<std::string> env = environment;
    env.push_back("QZDBA_PARENT_ROOT=" + platform::StateRoot());
    return telu::test::RunProgram({program, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, "", env);
}

// In a child: the parent's state root; skips the test when not a child.
inline bool EnterParentRoot()
{
    const char* root = std::getenv("QZDBA_PARENT_ROOT");
    if (root == nullptr)
        return false;
    ::setenv("TELU_ROOT", root, 1);
    return true;
}

}  // namespace qzdbatest
