// The account set-up's conversation with the service manager, on a fake
// service: which calls it makes, and what stays in the registry when the
// server refuses a step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fbl/Service.h"
#include "qzdba/connection/Credentials.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/support/CommandBoundScope.h"

using namespace qzdbatest;

namespace {

struct ServiceRefusal : FakeEngineError
{
    ServiceRefusal() : FakeEngineError(-901, 335544472, u"refused", u"Service::ModifyUser") {}
};

// The server's accounts as the fake keeps them, and what was asked of it.
struct FakeServer
{
    std::map<std::string, std::string> users{{"SYSDBA", "lanternox"}};
    std::vector<std::string> calls;
    // The connect timeout of each attach; -1 for none set.
    std::vector<int> connectTimeouts;
    bool refuseSysdbaChange = false;
};
FakeServer g_server;

std::string Utf8(const CWideString& s)
{
    return s.ToUtf8();
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class FakeService : public FBL::IService
{
public:
    FakeService(const CWideString& user, const CWideString& password) : m_user(Utf8(user)), m_password(Utf8(password))
    {
    }
    void Connect() override
    {
        g_server.calls.push_back("connect " + m_user + " " + m_password);
        g_server.connectTimeouts.push_back(m_connectTimeout);
        auto it = g_server.users.find(Upper(m_user));
        if (it == g_server.users.end() || it->second != m_password)
            throw ServiceRefusal();
        m_connected = true;
    }
    void SetConnectTimeout(int seconds) override { m_connectTimeout = seconds; }
    bool Connected() override { return m_connected; }
    void Disconnect() override { m_connected = false; }
    void GetVersion(CWideString&) override {}
    void AddUser(const CWideString& user, const CWideString& password, const CWideString&, const CWideString&,
                 const CWideString&) override
    {
        g_server.calls.push_back("add " + Utf8(user));
        g_server.users[Upper(Utf8(user))] = Utf8(password);
    }
    void ModifyUser(const CWideString& user, const CWideString& password, const CWideString&, const CWideString&,
                    const CWideString&) override
    {
        g_server.calls.push_back("modify " + Utf8(user));
        if (g_server.refuseSysdbaChange && Upper(Utf8(user)) == "SYSDBA")
            throw ServiceRefusal();
        g_server.users[Upper(Utf8(user))] = Utf8(password);
    }
    void RemoveUser(const CWideString&) override {}
    void ListUsers(std::vector<CWideString>& users) override
    {
        g_server.calls.push_back("list");
        for (const auto& entry : g_server.users)
            users.push_back(CWideString::FromUtf8(entry.first));
    }
    void SetPageBuffers(const CWideString&, int) override {}
    void SetSweepInterval(const CWideString&, int) override {}
    void SetSyncWrite(const CWideString&, bool) override {}
    void SetReadOnly(const CWideString&, bool) override {}
    void SetReserveSpace(const CWideString&, bool) override {}
    void Shutdown(const CWideString&, int, int) override {}
    void Restart(const CWideString&) override {}
    void Sweep(const CWideString&) override {}
    void Repair(const CWideString&, int) override {}
    void Backup(const CWideString&, const CWideString&, int) override {}
    void Restore(const CWideString&, const CWideString&, int, int) override {}
    const char16_t* WaitMsg() override { return nullptr; }
    void Wait() override {}
    FBL::IService* AddRef() override
    {
        ++m_refs;
        return this;
    }
    void Release(FBL::IService*& holder) override
    {
        holder = nullptr;
        if (--m_refs == 0)
            delete this;
    }

private:
    std::string m_user;
    std::string m_password;
    bool m_connected = false;
    int m_connectTimeout = -1;
    int m_refs = 0;
};

FBL::IService* MakeFake(qzdba::CDBAccessMap&, const CWideString&, const CWideString& user,
                        const CWideString& password)
{
    return new FakeService(user, password);
}

class AccountSetup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_server = FakeServer();
        // An install folder of its own: the fake stands in for its server.
        MachineKey(qzdba::kDatabaseKey).SetString(qzdba::kDefaultInstanceName, u"C:\\nowhere\\instance");
        platform::RegKey config = MachineKey(qzdba::kConfigKey);
        config.DeleteValue(u"Password");
        config.DeleteValue(u"Returnvalue");
        map->SetServiceMaker(&MakeFake);
    }
    void TearDown() override
    {
        MachineKey(qzdba::kDatabaseKey).DeleteValue(qzdba::kDefaultInstanceName);
        platform::RegKey config = MachineKey(qzdba::kConfigKey);
        config.DeleteValue(u"Password");
        config.DeleteValue(u"Returnvalue");
    }
    MapHolder map;
};

}  // namespace

TEST_F(AccountSetup, FreshServerGetsTwoGeneratedPasswords)
{
    EXPECT_EQ(map->SetupCredentials(), 0);
    const std::string admin = StoredPassword(u"Returnvalue");
    const std::string program = StoredPassword(u"Password");
    ASSERT_EQ(admin.size(), 31u);
    ASSERT_EQ(program.size(), 31u);
    EXPECT_EQ(g_server.calls, (std::vector<std::string>{"connect SYSDBA lanternox", "modify SYSDBA",
                                                        "connect SYSDBA " + admin, "list", "add brenvo"}));
    EXPECT_EQ(g_server.users["SYSDBA"], admin);
    EXPECT_EQ(g_server.users["BRENVO"], program);
    EXPECT_EQ(Utf8(map->GetPasssword()), program);
    EXPECT_EQ(Utf8(map->GetUser()), "brenvo");
}

// Each attach to the service manager inside a typed command's bound waits
// no longer than what is left of it (a second at least): a server that
// takes the connection but never answers held it for the client library's
// own 180 s. Outside a bound the library's wait stands.
TEST_F(AccountSetup, EachAttachInsideACommandsBoundWaitsWhatIsLeftOfIt)
{
    for (const bool bounded : {true, false})
    {
        SCOPED_TRACE(bounded);
        g_server = FakeServer();
        platform::RegKey config = MachineKey(qzdba::kConfigKey);
        config.DeleteValue(u"Password");
        config.DeleteValue(u"Returnvalue");
        map->ClearCredentials();
        {
            std::optional<telu::test::CommandBoundScope> command;
            if (bounded)
                command.emplace(std::chrono::seconds(5));
            EXPECT_EQ(map->SetupCredentials(), 0);
        }
        ASSERT_EQ(g_server.connectTimeouts.size(), 2u);
        for (int seconds : g_server.connectTimeouts)
        {
            EXPECT_GE(seconds, bounded ? 1 : 0);
            EXPECT_LE(seconds, bounded ? 5 : 0);
        }
    }
}

TEST_F(AccountSetup, ExistingProgramAccountIsModified)
{
    g_server.users["BRENVO"] = "old";
    EXPECT_EQ(map->SetupCredentials(), 0);
    EXPECT_EQ(g_server.calls.back(), "modify brenvo");
    EXPECT_EQ(g_server.users["BRENVO"], StoredPassword(u"Password"));
}

TEST_F(AccountSetup, RefusedAdministratorChangeKeepsTheStoredPassword)
{
    // SYSDBA's password from an earlier run is the only copy there is.
    std::array<uint8_t, 32> previous{};
    std::memcpy(previous.data(), "Earlier!Generated#1", 19);
    g_server.users["SYSDBA"] = "Earlier!Generated#1";
    qzdba::ScrambleStoredPassword(previous.data());
    MachineKey(qzdba::kConfigKey).SetBinary(u"Returnvalue", std::vector<uint8_t>(previous.begin(), previous.end()));
    g_server.refuseSysdbaChange = true;

    EXPECT_THROW(map->SetupCredentials(), ServiceRefusal);
    EXPECT_EQ(g_server.calls, (std::vector<std::string>{"connect SYSDBA Earlier!Generated#1", "modify SYSDBA"}));
    EXPECT_EQ(StoredPassword(u"Returnvalue"), "Earlier!Generated#1");
    EXPECT_EQ(StoredPassword(u"Password"), "");
    EXPECT_EQ(g_server.users["SYSDBA"], "Earlier!Generated#1");
}

TEST_F(AccountSetup, RefusedChangeOnAFreshServerLeavesNoStoredValue)
{
    g_server.refuseSysdbaChange = true;
    EXPECT_THROW(map->SetupCredentials(), ServiceRefusal);
    EXPECT_EQ(g_server.calls, (std::vector<std::string>{"connect SYSDBA lanternox", "modify SYSDBA"}));
    EXPECT_EQ(StoredPassword(u"Returnvalue"), "");
    g_server.refuseSysdbaChange = false;
    g_server.calls.clear();
    EXPECT_EQ(map->GetPasssword().GetLength(), 31) << "the next attempt starts over";
    EXPECT_EQ(g_server.calls.front(), "connect SYSDBA lanternox");
}

TEST_F(AccountSetup, SuppressInstallUsesTheDefaultPasswordAndAddsTheAccount)
{
    MapHolder suppressed(nullptr, qzdba::eSuppressInstall);
    suppressed->SetServiceMaker(&MakeFake);
    EXPECT_EQ(Utf8(suppressed->GetPasssword()), "lanternox");
    EXPECT_EQ(g_server.calls, (std::vector<std::string>{"connect SYSDBA lanternox", "list", "add brenvo"}));
    EXPECT_EQ(StoredPassword(u"Password"), "") << "nothing written";
    EXPECT_EQ(StoredPassword(u"Returnvalue"), "");
}
