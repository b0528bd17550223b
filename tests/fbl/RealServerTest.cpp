// The database and transaction objects against the private server instance.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/TransactionImpl.h"
#include "tests/fbl/Failures.h"
#include "tests/support/FirebirdFixture.h"

namespace fbltest {
namespace {

using telu::test::Firebird;
using telu::test::FirebirdInstance;

CWideString W(const std::string& utf8) { return CWideString::FromUtf8(utf8); }

std::string DoubleQuotes(std::string s)
{
    for (size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 2)
        s.insert(at, 1, '\'');
    return s;
}

class RealServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FirebirdInstance& fb = Firebird();
        gds_ = new FBL::GDS(FBL::GDSFactory(W(fb.clientLibrary)));
    }
    static void TearDownTestSuite()
    {
        delete gds_;
        gds_ = nullptr;
    }

    const FirebirdInstance& fb() { return Firebird(); }
    FBL::IGDS* gds() { return gds_->intf(); }
    fbl_internals::GDSImpl& impl() { return *dynamic_cast<fbl_internals::GDSImpl*>(gds()); }
    CWideString Server() { return W(fb().host + "/" + std::to_string(fb().port)); }

    FBL::IDatabase* Open(const std::string& path, const std::string& password = "")
    {
        return gds()->DatabaseFactory(Server(), W(path), CWideString(u"SYSDBA"),
                                      W(password.empty() ? fb().sysdbaPassword : password));
    }

    // A new database file, created through the layer and left detached.
    std::string NewDatabase(const std::string& name)
    {
        std::string path = telu::test::MakeTempFolder("fbl") + "/" + name;
        FBL::Database db = gds()->DatabaseFactory(Server(), W(path), CWideString(u"SYSDBA"), W(fb().sysdbaPassword),
                                                  CWideString(),
                                                  CWideString(u" PAGE_SIZE = 16384 DEFAULT CHARACTER SET UTF8"));
        db->Create(3);
        EXPECT_FALSE(db->Connected());
        return path;
    }

    // Runs SQL through the client library inside the transaction; the engine code or 0.
    int Run(FBL::Database& db, FBL::Transaction& tr, const std::string& sql)
    {
        auto* d = dynamic_cast<fbl_internals::DatabaseImpl*>(db.intf());
        auto* t = dynamic_cast<fbl_internals::TransactionImpl*>(tr.intf());
        fbl_internals::StatusVector status;
        fbl_internals::GDSLock lock(impl());
        impl().Call().isc_dsql_execute_immediate(status, d->GetHandle(), t->GetHandle(), 0, sql.c_str(), 3, nullptr);
        return status.EngineCode();
    }
    void Execute(FBL::Database& db, FBL::Transaction& tr, const std::string& sql)
    {
        ASSERT_EQ(Run(db, tr, sql), 0) << sql;
    }

    std::string Isql(const std::string& path, const std::string& sql)
    {
        std::string script = "connect '" + DoubleQuotes(fb().connectString(path)) + "' user 'SYSDBA' password '" +
                             fb().sysdbaPassword + "';\n" + sql;
        auto r = telu::test::RunProgram({"isql-fb", "-q"}, script, {"LANG=C.UTF-8"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    }

    static FBL::GDS* gds_;
};

FBL::GDS* RealServer::gds_ = nullptr;

TEST_F(RealServer, CreatedDatabaseConnectsWithCurrentStructureAndDialect)
{
    std::string path = NewDatabase("created.fdb");
    EXPECT_TRUE(std::filesystem::exists(path));
    FBL::Database db = Open(path);
    db->Connect();
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(db->ODSMajor(), 12);
    EXPECT_EQ(db->Dialect(), 3);

    int ods = 0, pageSize = 0, pages = 0, buffers = 0;
    bool sync = false, reserve = false;
    db->Info(&ods, nullptr, &pageSize, &pages, &buffers, nullptr, &sync, &reserve);
    EXPECT_EQ(ods, 12);
    EXPECT_EQ(pageSize, 16384);
    EXPECT_GT(pages, 0);
    EXPECT_GT(buffers, 0);

    int fetches = -1, reads = -1;
    db->Statistics(&fetches, nullptr, &reads, nullptr);
    EXPECT_GT(fetches, 0);
    int inserts = -1;
    db->Counts(&inserts, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GE(inserts, 0);

    std::vector<CWideString> users;
    db->Users(users);
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users[0].ToUtf8().substr(0, 6), "SYSDBA");

    db->Disconnect();
    EXPECT_FALSE(db->Connected());
    EXPECT_NE(Isql(path, "select 'CS=' || trim(rdb$character_set_name) from rdb$database;\n").find("CS=UTF8"),
              std::string::npos);
}

TEST_F(RealServer, PathWithApostropheAndNonAsciiCharacters)
{
    std::string path = NewDatabase("O'Brien – Müller 日本.fdb");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
    FBL::Database db = Open(path);
    db->Connect();
    EXPECT_EQ(db->ODSMajor(), 12);
    EXPECT_EQ(Utf8(db->DatabaseName()), path);
    db->Drop();
    EXPECT_FALSE(db->Connected());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path)));
}

TEST_F(RealServer, WrongPasswordGivesTheEngineCode)
{
    std::string path = NewDatabase("password.fdb");
    FBL::Database db = Open(path, "not-the-password");
    try
    {
        db->Connect();
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(e.EngineCode(), 335544472);
        std::string text = Utf8(e.ErrorMessage());
        EXPECT_NE(text.find("Context: Database::Connect\nMessage: isc_attach_database failed\n"), std::string::npos);
        EXPECT_NE(text.find("Engine Code    : 335544472\nEngine Message :\n"), std::string::npos) << text;
    }
    EXPECT_FALSE(db->Connected());
}

TEST_F(RealServer, NameWithoutHostNeverOpensTheFileInProcess)
{
    std::string path = NewDatabase("nohost.fdb");
    FBL::Database db = gds()->DatabaseFactory(CWideString(), W(path), CWideString(u"SYSDBA"), W(fb().sysdbaPassword));
    // In-process access would succeed as root; only the server's port is right.
    EXPECT_THROW(db->Connect(), FBL::Exception);
    EXPECT_FALSE(db->Connected());
}

// A server that takes the connection but never answers (stopped): the attach
// ends after the timeout it was given, not after the client library's
// minutes.
TEST_F(RealServer, ConnectTimeoutEndsTheAttachToAServerThatNeverAnswers)
{
    const std::string path = NewDatabase("stopped.fdb");
    const std::shared_ptr<void> paused = telu::test::PauseServersUnder(fb().folder);
    ASSERT_TRUE(paused) << "no server to stop";
    FBL::Database db = Open(path);
    db->SetConnectTimeout(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(db->Connect(), FBL::Exception);
    // Far below the library's own 180 s, generous above the 2 s asked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(db->Connected());
}

// The connect timeout bounds the attach alone: a call on the attachment
// later waits for a server that is slow to answer, as before.
TEST_F(RealServer, ConnectTimeoutLeavesLaterCallsToWaitForTheServer)
{
    const std::string path = NewDatabase("later.fdb");
    FBL::Database db = Open(path);
    db->SetConnectTimeout(1);
    db->Connect();
    std::shared_ptr<void> paused = telu::test::PauseServersUnder(fb().folder);
    ASSERT_TRUE(paused) << "no server to stop";
    const auto start = std::chrono::steady_clock::now();
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        paused.reset();
    });
    FBL::Transaction ddl = FBL::TransactionFactory(db.intf());
    EXPECT_NO_THROW({
        ddl->Start();
        Execute(db, ddl, "create table T (N integer)");
        ddl->Commit();
    });
    resume.join();
    // It did wait for the stopped server, longer than the timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_TRUE(db->Connected());
}

TEST_F(RealServer, CommitAndRollbackIncludingRetainingForms)
{
    std::string path = NewDatabase("transactions.fdb");
    FBL::Database db = Open(path);
    db->Connect();
    {
        FBL::Transaction ddl = FBL::TransactionFactory(db.intf());
        ddl->Start();
        Execute(db, ddl, "create table T (N integer)");
        ddl->Commit();
    }
    FBL::Transaction tr = FBL::TransactionFactory(db.intf(), FBL::amWrite, FBL::ilConcurrency, FBL::lrNoWait);
    tr->Start();
    Execute(db, tr, "insert into T values (1)");
    tr->CommitRetain();
    EXPECT_TRUE(tr->Started());
    Execute(db, tr, "insert into T values (2)");
    tr->RollbackRetain();
    EXPECT_TRUE(tr->Started());
    Execute(db, tr, "insert into T values (3)");
    tr->Commit();
    EXPECT_FALSE(tr->Started());
    tr->Start();
    Execute(db, tr, "insert into T values (4)");
    tr->Rollback();
    EXPECT_FALSE(tr->Started());

    FBL::Transaction reader = FBL::TransactionFactory(db.intf(), FBL::amRead);
    reader->Start();
    EXPECT_EQ(Run(db, reader, "insert into T values (5)"), 335544361);  // read-only
    reader->Commit();
    db->Disconnect();
    EXPECT_NE(Isql(path, "select 'SUM=' || sum(N) from T;\n").find("SUM=4 "), std::string::npos);
}

TEST_F(RealServer, TwoDatabasesInOneTransaction)
{
    std::string first = NewDatabase("first.fdb");
    std::string second = NewDatabase("second.fdb");
    FBL::Database a = Open(first), b = Open(second);
    a->Connect();
    b->Connect();
    for (auto* db : {&a, &b})
    {
        FBL::Transaction ddl = FBL::TransactionFactory(db->intf());
        ddl->Start();
        Execute(*db, ddl, "create table T (N integer)");
        ddl->Commit();
    }
    FBL::Transaction tr = FBL::TransactionFactory(a.intf());
    tr->AttachDatabase(b.intf());
    tr->AddReservation(a.intf(), CWideString(u"T"), FBL::trProtectedWrite);
    tr->Start();
    Execute(a, tr, "insert into T values (10)");
    Execute(b, tr, "insert into T values (20)");
    tr->Commit();
    tr->Start();
    Execute(a, tr, "insert into T values (100)");
    Execute(b, tr, "insert into T values (200)");
    tr->Rollback();
    tr.Clear();
    a->Disconnect();
    b->Disconnect();
    EXPECT_NE(Isql(first, "select 'SUM=' || sum(N) from T;\n").find("SUM=10 "), std::string::npos);
    EXPECT_NE(Isql(second, "select 'SUM=' || sum(N) from T;\n").find("SUM=20 "), std::string::npos);
}

TEST_F(RealServer, InactivateEndsWorkButStaysAttached)
{
    std::string path = NewDatabase("inactivate.fdb");
    FBL::Database db = Open(path);
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    tr->Start();
    db->Inactivate();
    EXPECT_FALSE(tr->Started());
    EXPECT_TRUE(db->Connected());
    FBL::Transaction again = FBL::TransactionFactory(db.intf());
    again->Start();  // the attachment still works
    again->Commit();
    // A transaction destroyed while started is rolled back, not left open.
    {
        FBL::Transaction open = FBL::TransactionFactory(db.intf());
        open->Start();
    }
    db->Disconnect();
}

}  // namespace
}  // namespace fbltest
