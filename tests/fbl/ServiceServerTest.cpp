// The service manager against the private server: logins, accounts,
// database properties, backup and restore.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "fbl/Errors.h"
#include "fbl/Service.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "tests/fbl/Failures.h"
#include "tests/support/FirebirdFixture.h"

namespace fbltest {
namespace {

using telu::test::Firebird;

CWideString W(const std::string& utf8) { return CWideString::FromUtf8(utf8); }

std::vector<std::string> Names(const std::vector<CWideString>& users)
{
    std::vector<std::string> names;
    for (const CWideString& u : users)
        names.push_back(u.ToUtf8());
    return names;
}

bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

class ServiceOnServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gds_ = new FBL::GDS(FBL::GDSFactory(W(Firebird().clientLibrary))); }
    static void TearDownTestSuite()
    {
        delete gds_;
        gds_ = nullptr;
    }

    static CWideString Server() { return W(Firebird().host + "/" + std::to_string(Firebird().port)); }

    FBL::IService* NewService(const std::string& user, const std::string& password)
    {
        return (*gds_)->ServiceFactory(Server(), W(user), W(password));
    }
    FBL::Service Admin()
    {
        FBL::Service service = NewService("SYSDBA", Firebird().sysdbaPassword);
        service->Connect();
        return service;
    }
    FBL::IDatabase* Open(const std::string& path)
    {
        return (*gds_)->DatabaseFactory(Server(), W(path), CWideString(u"SYSDBA"), W(Firebird().sysdbaPassword));
    }

    // A database with a table of three rows, detached again.
    std::string NewDatabase(const std::string& name)
    {
        std::string path = telu::test::MakeTempFolder("svc") + "/" + name;
        {
            FBL::Database db = (*gds_)->DatabaseFactory(Server(), W(path), CWideString(u"SYSDBA"),
                                                        W(Firebird().sysdbaPassword), CWideString(),
                                                        CWideString(u" DEFAULT CHARACTER SET UTF8"));
            db->Create(3);
        }
        FBL::Database db = Open(path);
        db->Connect();
        Run(db, u"CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40))");
        Run(db, u"INSERT INTO T VALUES (1, 'eins')");
        Run(db, u"INSERT INTO T VALUES (2, 'zwei – ä')");
        Run(db, u"INSERT INTO T VALUES (3, NULL)");
        db->Disconnect();
        return path;
    }

    static void Run(FBL::Database& db, const char16_t* sql)
    {
        FBL::Transaction tr = FBL::TransactionFactory(db.intf());
        tr->Start();
        FBL::Statement st = FBL::StatementFactory(db.intf(), tr.intf());
        st->ExecuteImmediate(CWideString(sql));
        tr->Commit();
    }

    static std::vector<std::string> Rows(FBL::IDatabase* db)
    {
        FBL::Transaction tr = FBL::TransactionFactory(db);
        tr->Start();
        FBL::Statement st = FBL::StatementFactory(db, tr.intf(), CWideString(u"SELECT ID, NAME FROM T ORDER BY ID"));
        st->Execute();
        std::vector<std::string> rows;
        while (st->Fetch())
        {
            int32_t id = 0;
            CWideString name(u"-");
            st->Get(1, id);
            bool null = st->GetString(CWideString(u"NAME"), name);
            rows.push_back(std::to_string(id) + ":" + (null ? "null" : name.ToUtf8()));
        }
        tr->Commit();
        return rows;
    }

    // Reads the running action's output to its end.
    static std::vector<std::string> Output(FBL::IService* service)
    {
        std::vector<std::string> lines;
        while (const char16_t* line = service->WaitMsg())
            lines.push_back(Utf8(line));
        return lines;
    }

    static FBL::GDS* gds_;
};

FBL::GDS* ServiceOnServer::gds_ = nullptr;

// A server that takes the connection but never answers (stopped): the
// service manager's attach ends after the timeout it was given, not after
// the client library's minutes.
TEST_F(ServiceOnServer, ConnectTimeoutEndsTheAttachToAServerThatNeverAnswers)
{
    const std::shared_ptr<void> paused = telu::test::PauseServersUnder(Firebird().folder);
    ASSERT_TRUE(paused) << "no server to stop";
    FBL::Service service = NewService("SYSDBA", Firebird().sysdbaPassword);
    service->SetConnectTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(service->Connect(), FBL::Exception);
    // Far below the library's own 180 s, generous above the 2 s asked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(service->Connected());
}

TEST_F(ServiceOnServer, WrongAdministratorPasswordIsRefusedByTheServer)
{
    FBL::Service service = NewService("SYSDBA", "not-" + Firebird().sysdbaPassword);
    int code = 0;
    std::string message = MessageOf([&] { service->Connect(); }, &code);
    EXPECT_EQ(code, 335544472) << message;
    EXPECT_NE(message.find("Context: Service::Connect\nMessage: isc_service_attach failed\n"), std::string::npos);
    EXPECT_FALSE(service->Connected());

    FBL::Service admin = Admin();
    EXPECT_TRUE(admin->Connected());
    CWideString version;
    admin->GetVersion(version);
    EXPECT_FALSE(version.IsEmpty());
    EXPECT_EQ(MessageOf([&] { admin->Connect(); }),
              "*** FBL::Exception ***\nContext: Service::Connect\nMessage: Service\tis already connected.\n\n");
    admin->Disconnect();
    EXPECT_FALSE(admin->Connected());
}

TEST_F(ServiceOnServer, UsersAreAddedListedChangedAndRemoved)
{
    FBL::Service admin = Admin();
    admin->AddUser(u"h9_alice", u"alice-1", u"Alice", u"", u"Ärger");
    admin->AddUser(u"h9_bob", u"bob-1", u"", u"", u"");

    std::vector<CWideString> users{CWideString(u"stale entry")};
    admin->ListUsers(users);
    std::vector<std::string> names = Names(users);
    EXPECT_TRUE(Contains(names, "SYSDBA"));
    EXPECT_TRUE(Contains(names, "H9_ALICE"));
    EXPECT_TRUE(Contains(names, "H9_BOB"));
    EXPECT_FALSE(Contains(names, "stale entry"));

    admin->ModifyUser(u"h9_alice", u"alice-2", u"", u"", u"");
    FBL::Service alice = NewService("h9_alice", "alice-2");
    EXPECT_NO_THROW(alice->Connect());
    FBL::Service oldPassword = NewService("h9_alice", "alice-1");
    int code = 0;
    MessageOf([&] { oldPassword->Connect(); }, &code);
    EXPECT_EQ(code, 335544472);

    admin->RemoveUser(u"h9_bob");
    admin->ListUsers(users);
    names = Names(users);
    EXPECT_TRUE(Contains(names, "H9_ALICE"));
    EXPECT_FALSE(Contains(names, "H9_BOB"));

    // Removing a user that is not there is the server's error.
    EXPECT_NE(MessageOf([&] { admin->RemoveUser(u"h9_bob"); }, &code).find("Context: Service::RemoveUser"),
              std::string::npos);
    EXPECT_NE(code, 0);
    admin->RemoveUser(u"h9_alice");
}

TEST_F(ServiceOnServer, ConnectedServiceStillChecksItsArguments)
{
    FBL::Service admin = Admin();
    FBL::IService* s = admin.intf();
    struct Case
    {
        std::function<void()> call;
        const char* context;
        const char* message;
    };
    const char* noDatabase = "Main database file must be specified.";
    const Case cases[] = {
        {[&] { s->AddUser(u"", u"p", u"", u"", u""); }, "Service::AddUser", "Username\trequired."},
        {[&] { s->AddUser(u"u", u"", u"", u"", u""); }, "Service::AddUser", "Password\trequired."},
        {[&] { s->ModifyUser(u"", u"p", u"", u"", u""); }, "Service::ModifyUser", "Username required."},
        {[&] { s->RemoveUser(u""); }, "Service::RemoveUser", "Username required."},
        {[&] { s->SetPageBuffers(u"", 100); }, "Service::SetPageBuffers", noDatabase},
        {[&] { s->Repair(u"", FBL::rpMendRecords); }, "Service::Repair", noDatabase},
        {[&] { s->Backup(u"", u"/tmp/x.fbk", 0); }, "Service::Backup", noDatabase},
        {[&] { s->Backup(u"/tmp/x.fdb", u"", 0); }, "Service::Backup", "Backup file must be specified."},
        {[&] { s->Restore(u"", u"/tmp/x.fdb", 0, 0); }, "Service::Restore", "Backup file must be specified."},
        {[&] { s->Restore(u"/tmp/x.fbk", u"", 0, 0); }, "Service::Restore", noDatabase},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageOf(c.call),
                  std::string("*** FBL::Exception ***\nContext: ") + c.context + "\nMessage: " + c.message + "\n\n");
}

TEST_F(ServiceOnServer, PropertiesValidationAndSweepReachTheDatabase)
{
    std::string path = NewDatabase("props.fdb");
    CWideString file = W(path);
    FBL::Service admin = Admin();
    admin->SetSweepInterval(file, 12345);
    admin->SetPageBuffers(file, 777);
    admin->SetSyncWrite(file, false);
    admin->Repair(file, FBL::rpValidateFull);
    admin->Sweep(file);

    FBL::Database db = Open(path);
    db->Connect();
    int sweep = 0, buffers = 0;
    bool sync = true;
    db->Info(nullptr, nullptr, nullptr, nullptr, &buffers, &sweep, &sync, nullptr);
    EXPECT_EQ(sweep, 12345);
    EXPECT_EQ(buffers, 777);
    EXPECT_FALSE(sync);
}

TEST_F(ServiceOnServer, BackupRestoredUnderAnotherNameHoldsTheSameRows)
{
    std::string path = NewDatabase("original.fdb");
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::string backup = folder + "/original – Ä.fbk";
    std::string copy = folder + "/copy.fdb";

    FBL::Service admin = Admin();
    admin->Backup(W(path), W(backup), FBL::bkVerbose);
    std::vector<std::string> lines = Output(admin.intf());
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(admin->WaitMsg(), nullptr);  // stays at the end
    EXPECT_GT(std::filesystem::file_size(std::filesystem::u8path(backup)), 0u);

    admin->Restore(W(backup), W(copy), 0, FBL::rsVerbose);
    EXPECT_FALSE(Output(admin.intf()).empty());

    FBL::Database original = Open(path);
    original->Connect();
    FBL::Database restored = Open(copy);
    restored->Connect();
    std::vector<std::string> rows = Rows(original.intf());
    EXPECT_EQ(rows, (std::vector<std::string>{"1:eins", "2:zwei – ä", "3:null"}));
    EXPECT_EQ(Rows(restored.intf()), rows);
    restored->Disconnect();

    // Without the replace flag the restore refuses to overwrite; with it, it does.
    admin->Restore(W(backup), W(copy), 0, 0);
    int code = 0;
    std::string message = MessageOf([&] { admin->Wait(); }, &code);
    EXPECT_NE(code, 0) << message;
    admin->Restore(W(backup), W(copy), 0, FBL::rsReplace);
    admin->Wait();
}

TEST_F(ServiceOnServer, BackupTheServerCannotWriteFailsWithTheServersMessage)
{
    std::string path = NewDatabase("unwritable.fdb");
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::string notAFolder = folder + "/plain-file";
    std::ofstream(notAFolder) << "x";
    const std::string targets[] = {folder + "/missing/b.fbk", notAFolder + "/b.fbk"};

    FBL::Service admin = Admin();
    for (const std::string& target : targets)
    {
        for (int flags : {0, int(FBL::bkVerbose)})
        {
            SCOPED_TRACE(target + (flags ? " verbose" : ""));
            int code = 0;
            std::string message = MessageOf(
                [&] {
                    admin->Backup(W(path), W(target), flags);
                    Output(admin.intf());
                },
                &code);
            EXPECT_NE(code, 0) << message;
            EXPECT_NE(message.find("Context: ServiceImpl::Wait\nMessage: isc_service_query failed\n"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("b.fbk"), std::string::npos) << message;  // the server names the file
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
    // The service is usable after the failures.
    std::vector<CWideString> users;
    admin->ListUsers(users);
    EXPECT_TRUE(Contains(Names(users), "SYSDBA"));
}

}  // namespace
}  // namespace fbltest
