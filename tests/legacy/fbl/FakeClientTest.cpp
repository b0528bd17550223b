// Byte-level and error-path behaviour on the fake client library.
#include <ibase.h>

#include <cstring>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/query/Conditions.h"
#include "tests/legacy/LegacySupport.h"

namespace legacytest {
namespace {

B Text(const std::string& s) { return B(s.begin(), s.end()); }

B Concat(std::initializer_list<B> parts)
{
    B out;
    for (const B& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

using LegacyException = FakeTest;

TEST_F(LegacyException, LayerErrorTextsFollowTheFixedLayout)
{
    const std::string longMessage(2000, 'x');
    struct Case
    {
        const char* context;
        const char* message;
        std::string text;
    };
    const Case cases[] = {
        {"", nullptr, "*** FBL::Exception ***\n\n"},
        {nullptr, "", "*** FBL::Exception ***\n\n"},
        {"Database::Connect", "Unspecified user name.",
         "*** FBL::Exception ***\nContext: Database::Connect\nMessage: Unspecified user name.\n\n"},
        {"Blob::Read", longMessage.c_str(),
         "*** FBL::Exception ***\nContext: Blob::Read\nMessage: " + longMessage.substr(0, 1023) + "\n\n"},
    };
    for (const Case& c : cases)
    {
        drusk::fbl_internals::ExceptionImpl e(c.context, c.message == nullptr ? nullptr : "%s", c.message);
        EXPECT_EQ(c.text, e.ErrorMessage());
        EXPECT_EQ(c.context == nullptr ? "" : c.context, std::string(e.Origin()));
        EXPECT_EQ(0, e.SqlCode());
        EXPECT_EQ(0, e.EngineCode());
    }
    // The message is a format only where a caller means it to be one.
    drusk::fbl_internals::ExceptionImpl e("c", "%s", "100%d");
    EXPECT_NE(std::string::npos, std::string(e.ErrorMessage()).find("Message: 100%d\n"));
}

TEST_F(LegacyException, EngineErrorsCarryCodesAndTheEngineText)
{
    Fake().messages[335544344] = "I/O error during open";
    Fake().messages[335544734] = "second line";

    Fake().sqlCode = -902;
    Fake().failures["isc_attach_database"] = {{335544344, 335544734}};
    FBL::Database db = NewDatabase();
    Raised r = RaisedBy([&] { db->Connect(); });
    EXPECT_EQ("Database::Connect", r.origin);
    EXPECT_EQ(335544344, r.engineCode);
    EXPECT_EQ(-902, r.sqlCode);
    EXPECT_EQ("*** FBL::Exception ***\nContext: Database::Connect\nMessage: isc_attach_database failed\n\n"
              "SQL Message : -902\nfake SQL text\n\n"
              "Engine Code    : 335544344\nEngine Message :\nI/O error during open\nsecond line\n",
              r.text);
    EXPECT_FALSE(db->Connected());

    // Without an SQL code the engine part starts at the engine code; the
    // transaction's errors carry no message line.
    Fake().sqlCode = -999;
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    Fake().failures["isc_start_multiple"] = {{335544344}};
    r = RaisedBy([&] { t->Start(); });
    EXPECT_EQ("*** FBL::Exception ***\nContext: Transaction::Start\n\n"
              "Engine Code    : 335544344\nEngine Message :\nI/O error during open\n",
              r.text);
}

using LegacyDatabase = FakeTest;

TEST_F(LegacyDatabase, ConnectSendsOnlyTheTextsThatAreSetAndNamesAsUtf8)
{
    QzOSAL::SetAnsiCodePage(QzOSAL::CodePage1252);
    struct Case
    {
        const char* server;
        const char* path;
        const char* user;
        const char* role;
        const char* charset;
        std::string name;
        B block;
    };
    // UTF-8 names, and never the file opened in-process past the server.
    const B utf8Names = Concat({{isc_dpb_utf8_filename, 0, isc_dpb_config, 25}, Text("Providers=Remote,Loopback")});
    const B base = Concat({{1, isc_dpb_user_name, 6}, Text("SYSDBA"), {isc_dpb_password, 2}, Text("pw")});
    const Case cases[] = {
        {"", "/data/old.fdb", "SYSDBA", "", "", "/data/old.fdb", Concat({base, utf8Names})},
        {"localhost/3051", "/data/old.fdb", "SYSDBA", "ADMIN", "WIN1252", "localhost/3051:/data/old.fdb",
         Concat({base, {isc_dpb_sql_role_name, 5}, Text("ADMIN"), {isc_dpb_lc_ctype, 7}, Text("WIN1252"), utf8Names})},
        // Names in the ANSI code page reach the server and the file system as UTF-8.
        {"", "/data/caf\xE9.fdb", "REN\xC9", "", "", "/data/caf\xC3\xA9.fdb",
         Concat({{1, isc_dpb_user_name, 5}, Text("REN\xC3\x89"), {isc_dpb_password, 2}, Text("pw"), utf8Names})},
    };
    for (const Case& c : cases)
    {
        Fake().Reset();
        FBL::Database db = FBL::DatabaseFactory(c.server, c.path, c.user, "pw", c.role, c.charset, "");
        db->Connect();
        EXPECT_EQ(c.name, Fake().attachName);
        EXPECT_EQ(c.block, Fake().attachDpb);
        EXPECT_EQ(3, db->Dialect());
        EXPECT_TRUE(db->Connected());
    }
}

TEST_F(LegacyDatabase, ConnectRefusesOldStructuresAndOddDialectsAndDetaches)
{
    struct Case
    {
        uint8_t ods, dialect;
        const char* message;
    };
    const Case cases[] = {
        {9, 3, "Unsupported Server : wrong ODS version (9), at least '10' required."},
        {12, 2, "Dialect 1 or 3 required"},
    };
    for (const Case& c : cases)
    {
        Fake().Reset();
        Fake().infoReplies.push_back(
            {isc_info_ods_version, 1, 0, c.ods, isc_info_db_sql_dialect, 1, 0, c.dialect, isc_info_end});
        FBL::Database db = NewDatabase();
        EXPECT_EQ(c.message, MessageOf([&] { db->Connect(); }));
        EXPECT_FALSE(db->Connected());
        EXPECT_EQ(1, Fake().CountOf("isc_detach_database"));
    }
}

TEST_F(LegacyDatabase, CreateWritesTheStatementWithQuotesDoubledAndEndsDisconnected)
{
    FBL::Database db = FBL::DatabaseFactory("srv", "/data/o'clock.fdb", "brenvo", "", "", "", "");
    db->Create(3);
    EXPECT_EQ("CREATE DATABASE 'srv:/data/o''clock.fdb' USER 'brenvo' ", Fake().immediateSql);
    EXPECT_EQ(3, Fake().immediateDialect);
    EXPECT_FALSE(db->Connected());

    FBL::Database withAll = FBL::DatabaseFactory("", "/d.fdb", "u", "p'w", "", "", "PAGE_SIZE 4096");
    withAll->Create(1);
    EXPECT_EQ("CREATE DATABASE 'localhost:/d.fdb' USER 'u' PASSWORD 'p''w' PAGE_SIZE 4096", Fake().immediateSql);

    FBL::Database bad = FBL::DatabaseFactory("", "/d.fdb", "u", "p", "", "", "");
    EXPECT_EQ("Only dialects 1 and 3 are supported.", MessageOf([&] { bad->Create(2); }));
    FBL::Database noName = FBL::DatabaseFactory("", "", "u", "p", "", "", "");
    EXPECT_EQ("Unspecified database name.", MessageOf([&] { noName->Create(3); }));
}

TEST_F(LegacyDatabase, InactivateRollsBackAndDetachesButKeepsTheAttachment)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    t->Start();
    db->Inactivate();
    EXPECT_EQ(1, Fake().CountOf("isc_rollback_transaction"));
    EXPECT_FALSE(t->Started());
    EXPECT_TRUE(db->Connected());
    // The transaction has let go of the database.
    EXPECT_EQ("No Database is attached.", MessageOf([&] { t->Start(); }));
}

// A transaction whose rollback keeps failing cannot let go of the database;
// released after the database, it must not reach the freed object: the
// database's end cut its link, so it has no database left.
TEST_F(LegacyDatabase, ATransactionThatCannotLetGoOutlivesItsDatabase)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    t->Start();
    Fake().failures["isc_rollback_transaction"] = {{335544344}, {335544344}};
    db->Inactivate();
    EXPECT_TRUE(t->Started());
    db.Clear();
    EXPECT_TRUE(t->Started()) << "the database's own disconnect could not end it either";
    t->Rollback();
    EXPECT_EQ("No Database is attached.", MessageOf([&] { t->Start(); }));
    t.Clear();
    EXPECT_EQ(3, Fake().CountOf("isc_rollback_transaction"));
}

// Statements, blobs and transactions still listed when a database that was
// never connected goes (nothing detached them) lose their link to it.
TEST_F(LegacyDatabase, ObjectsStillListedForgetTheDatabaseThatGoes)
{
    FBL::Database db = NewDatabase();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    FBL::Statement onTransaction = FBL::StatementFactory(db.intf(), t.intf());
    FBL::Statement alone = FBL::StatementFactory(db.intf(), nullptr);
    FBL::Blob blob = FBL::BlobFactory(db.intf(), t.intf());
    FBL::Blob looseBlob = FBL::BlobFactory(db.intf(), nullptr);
    ASSERT_EQ(db.intf(), alone->Database());
    ASSERT_EQ(db.intf(), looseBlob->GetDatabase());
    db.Clear();
    EXPECT_EQ(nullptr, onTransaction->Database());
    EXPECT_EQ(nullptr, alone->Database());
    EXPECT_EQ("No Database is attached.", MessageOf([&] { blob->GetDatabase(); }));
    EXPECT_EQ("No Database is attached.", MessageOf([&] { looseBlob->GetDatabase(); }));
    EXPECT_EQ(t.intf(), blob->GetTransaction()) << "the transaction link stays";
    EXPECT_EQ("No Database is attached.", MessageOf([&] { t->Start(); }));
    alone.Clear();
    looseBlob.Clear();
    onTransaction.Clear();
    blob.Clear();
    t.Clear();
}

// An event goes off the database of its thread's connection, but never
// connects the thread: after a logout there is nothing to go off.
TEST_F(LegacyDatabase, AnEventLetsGoOfTheThreadsConnectionWithoutMakingOne)
{
    namespace qz = drusk::qzdba15;
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    map.Logout();
    FBL::Database db = NewDatabase();
    db->Connect();
    map.GetThreadAccess()->SetDatabase(db.intf());
    const int attaches = Fake().CountOf("isc_attach_database");
    int cancels = 0;
    {
        qz::CWindowEvent event;
        event.Register("ABC", db.intf());
        cancels = Fake().CountOf("isc_cancel_events");
    }
    EXPECT_EQ(cancels + 1, Fake().CountOf("isc_cancel_events")) << "the handler is removed";

    ASSERT_EQ(0, map.Logout());
    EXPECT_FALSE(db->Connected()) << "the logout ended the thread's connection with its attachment";
    EXPECT_EQ(attaches, Fake().CountOf("isc_attach_database")) << "the first event attached nothing";
    db->Connect();
    const int attachesAfterLogout = Fake().CountOf("isc_attach_database");
    {
        qz::CWindowEvent event;
        event.Register("DEF", db.intf());
        cancels = Fake().CountOf("isc_cancel_events");
    }
    EXPECT_EQ(cancels, Fake().CountOf("isc_cancel_events"));
    EXPECT_EQ(nullptr, map.FindThreadAccess()) << "no connection made for the thread";
    EXPECT_EQ(0u, map.ConnectionCount());
    EXPECT_EQ(attachesAfterLogout, Fake().CountOf("isc_attach_database"));
}

class Counter : public FBL::EventInterface
{
public:
    void HandleEvent(FBL::IDatabase*, const std::string& name, int32_t count) override
    {
        calls.push_back(name + ":" + std::to_string(count));
    }
    std::vector<std::string> calls;
};

TEST_F(LegacyDatabase, EventsMergeByNameAndFireOnDispatchOnly)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    auto* impl = dynamic_cast<drusk::fbl_internals::DatabaseImpl*>(db.intf());
    Counter first, second;
    db->DefineEvent("ABC", &first);
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 1, 0, 0, 0}), impl->EventBytes());
    db->DefineEvent("abc", &second);
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 1, 0, 0, 0}), impl->EventBytes());
    EXPECT_EQ("Null pointer reference detected.", MessageOf([&] { db->DefineEvent("X", nullptr); }));

    // Nothing happens while the request is queued.
    db->DispatchEvents();
    EXPECT_TRUE(first.calls.empty());

    const unsigned char update[] = {1, 3, 'A', 'B', 'C', 4, 0, 0, 0};
    ASSERT_NE(nullptr, Fake().eventCallback);
    Fake().eventCallback(Fake().eventArgument, sizeof update, update);
    db->DispatchEvents();
    EXPECT_EQ(std::vector<std::string>{"ABC:3"}, first.calls);
    EXPECT_EQ(std::vector<std::string>{"ABC:3"}, second.calls);

    // Queued again; a second dispatch before the next callback fires nothing.
    db->DispatchEvents();
    Fake().eventCallback(Fake().eventArgument, sizeof update, update);
    db->DispatchEvents();
    EXPECT_EQ(1u, first.calls.size());

    // More bytes than the block holds are an error, reported on dispatch.
    const unsigned char tooLong[16] = {1};
    Fake().eventCallback(Fake().eventArgument, sizeof tooLong, tooLong);
    EXPECT_EQ("An error condition was detected by the asynchronous EventHandler() method.",
              MessageOf([&] { db->DispatchEvents(); }));
    db->ClearEvents();
}

// A name starts from the server's count of it: posts made before the
// registration, or while the name had no handler, reach nobody.
TEST_F(LegacyDatabase, ARegistrationStartsFromTheServersCount)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    auto* impl = dynamic_cast<drusk::fbl_internals::DatabaseImpl*>(db.intf());
    auto fire = [&](const B& answer) {
        Fake().eventCallback(Fake().eventArgument, static_cast<unsigned short>(answer.size()), answer.data());
        db->DispatchEvents();
    };
    Counter first, second;
    Fake().eventPosts["ABC"] = 5;
    db->DefineEvent("ABC", &first);
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 6, 0, 0, 0}), impl->EventBytes()) << "the server's count is the base";
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 6, 0, 0, 0}), Fake().eventBlock) << "queued again from the base";
    db->DispatchEvents();
    fire({1, 3, 'A', 'B', 'C', 7, 0, 0, 0});
    EXPECT_EQ(std::vector<std::string>{"ABC:1"}, first.calls) << "only the post after the registration";

    // Back after a time without a handler: the posts meanwhile are nobody's.
    db->RemoveEventHandler(&first);
    Fake().eventPosts["ABC"] = 9;
    db->DefineEvent("ABC", &first);
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 10, 0, 0, 0}), impl->EventBytes());
    EXPECT_EQ(1u, first.calls.size());

    // No answer in time: the first answer to come gives the base.
    Fake().answerNewNames = false;
    impl->SetEventBaseWait(std::chrono::milliseconds(20));
    db->DefineEvent("XY", &second);
    EXPECT_EQ(B({1, 3, 'A', 'B', 'C', 10, 0, 0, 0, 2, 'X', 'Y', 0, 0, 0, 0}), impl->EventBytes());
    fire({1, 3, 'A', 'B', 'C', 10, 0, 0, 0, 2, 'X', 'Y', 4, 0, 0, 0});
    EXPECT_TRUE(second.calls.empty());
    fire({1, 3, 'A', 'B', 'C', 11, 0, 0, 0, 2, 'X', 'Y', 6, 0, 0, 0});
    EXPECT_EQ(std::vector<std::string>{"XY:2"}, second.calls);
    EXPECT_EQ((std::vector<std::string>{"ABC:1", "ABC:1"}), first.calls);
    db->ClearEvents();
}

using LegacyTransaction = FakeTest;

TEST_F(LegacyTransaction, ParameterBlocksFollowTheSettings)
{
    struct Case
    {
        int access, isolation, lock, flags;
        B block;
    };
    const Case cases[] = {
        {0, 3, 1, 0, {3, isc_tpb_write, isc_tpb_consistency, isc_tpb_nowait}},
        {0, 1, 0, 5,
         {3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_wait, isc_tpb_ignore_limbo,
          isc_tpb_no_auto_undo}},
        {1, 2, 0, 2, {3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_no_rec_version, isc_tpb_wait, isc_tpb_autocommit}},
        {0, 0, 0, 0, {3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait}},
    };
    FBL::Database db = NewDatabase();
    db->Connect();
    for (const Case& c : cases)
    {
        FBL::Transaction t = FBL::TransactionFactory(db.intf(), c.access, c.isolation, c.lock, c.flags);
        t->Start();
        ASSERT_EQ(1u, Fake().startEntries.size());
        EXPECT_EQ(c.block, Fake().startEntries[0].tpb);
        t->Commit();
    }

    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    t->AddReservation(db.intf(), "T_Files", 3);
    t->Start();
    EXPECT_EQ(Concat({{3, 9, 1, 7, isc_tpb_lock_read, 7}, Text("T_Files"), {isc_tpb_protected}}),
              Fake().startEntries[0].tpb);
    EXPECT_EQ("Can't add table reservation if Transaction started.",
              MessageOf([&] { t->AddReservation(db.intf(), "X", 0); }));
    t->Commit();
    EXPECT_EQ("Illegal TTR value detected.", MessageOf([&] { t->AddReservation(db.intf(), "X", 4); }));
}

TEST_F(LegacyTransaction, StateRulesAndALostConnectionOnRollback)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    EXPECT_EQ("Transaction is not started.", MessageOf([&] { t->Commit(); }));
    EXPECT_EQ(0, Fake().CountOf("isc_commit_transaction"));

    struct Case
    {
        long code;
        bool startedAfter;
    };
    for (const Case& c : {Case{335544741, false}, Case{335544344, true}})
    {
        if (!t->Started())
            t->Start();
        Fake().failures["isc_rollback_transaction"] = {{c.code}};
        Raised r = RaisedBy([&] { t->Rollback(); });
        EXPECT_EQ(c.code, r.engineCode);
        EXPECT_EQ(c.startedAfter, t->Started());
    }
    t->Rollback();

    FBL::Database other = NewDatabase();
    FBL::Transaction t2 = FBL::TransactionFactory(other.intf(), 0, 3, 1, 0);
    EXPECT_EQ("All attached Database should have been connected.", MessageOf([&] { t2->Start(); }));
    EXPECT_FALSE(t2->Started());
}

TEST_F(LegacyTransaction, RetainingCallsUseTheirOwnEntryAndKeepTheTransactionOpen)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    struct Case
    {
        const char* origin;
        const char* entry;
        std::function<void()> action;
    };
    const Case cases[] = {
        {"Transaction::CommitRetain", "isc_commit_retaining", [&] { t->CommitRetain(); }},
        {"Transaction::RollbackRetain", "isc_rollback_retaining", [&] { t->RollbackRetain(); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ("Transaction is not started.", MessageOf(c.action));
        EXPECT_EQ(0, Fake().CountOf(c.entry));
        t->Start();
        c.action();
        EXPECT_EQ(1, Fake().CountOf(c.entry));
        EXPECT_TRUE(t->Started());
        Fake().failures[c.entry] = {{335544344}};
        Raised r = RaisedBy(c.action);
        EXPECT_EQ(c.origin, r.origin);
        EXPECT_EQ(335544344, r.engineCode);
        EXPECT_TRUE(t->Started());
        t->Commit();
    }
}

using LegacyBlob = FakeTest;

TEST_F(LegacyBlob, CreateAndOpenNeedATransaction)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Blob loose = FBL::BlobFactory(db.intf(), nullptr);
    struct Case
    {
        std::function<void()> action;
        const char* origin;
    };
    const Case cases[] = {
        {[&] { loose->Create(); }, "Blob::Create"},
        {[&] { loose->Open(); }, "Blob::Open"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.origin, RaisedBy(c.action).origin);
        EXPECT_EQ("No Transaction is attached.", MessageOf(c.action));
    }
    EXPECT_EQ(0, Fake().CountOf("isc_create_blob2"));
    EXPECT_EQ(0, Fake().CountOf("isc_open_blob2"));
}

using LegacyService = FakeTest;

TEST_F(LegacyService, ConnectAttachesToTheServiceManagerOfTheServer)
{
    for (const char* server : {"", "localhost/3051"})
    {
        FBL::Service svc = FBL::ServiceFactory(server, "SYSDBA", "pw");
        svc->Connect();
        EXPECT_EQ(std::string(server).empty() ? "service_mgr" : std::string(server) + ":service_mgr",
                  Fake().serviceName);
        EXPECT_EQ(Concat({{isc_spb_version, isc_spb_current_version, isc_spb_user_name, 6}, Text("SYSDBA"),
                          {isc_spb_password, 2}, Text("pw")}),
                  Fake().serviceAttachBlock);
        EXPECT_TRUE(svc->Connected());
    }
    Fake().Reset();
    FBL::Service noPassword = FBL::ServiceFactory("", "SYSDBA", "");
    EXPECT_EQ("Unspecified user password.", MessageOf([&] { noPassword->Connect(); }));
    EXPECT_EQ(0, Fake().CountOf("isc_service_attach"));
}

TEST_F(LegacyService, ActionsSendTheirBlocks)
{
    FBL::Service svc = FBL::ServiceFactory("", "SYSDBA", "pw");
    svc->Connect();
    auto i32 = [](uint8_t tag, int32_t v) {
        return B{tag, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
    };
    auto text = [](uint8_t tag, const std::string& s) {
        return Concat({{tag, static_cast<uint8_t>(s.size()), static_cast<uint8_t>(s.size() >> 8)}, Text(s)});
    };
    struct Case
    {
        const char* name;
        std::function<void()> action;
        B block;
    };
    const Case cases[] = {
        {"add user without names", [&] { svc->AddUser("ANNA", "secret", "", "", ""); },
         Concat({{isc_action_svc_add_user}, text(isc_spb_sec_username, "ANNA"), text(isc_spb_sec_password, "secret")})},
        {"add user with every name", [&] { svc->AddUser("ANNA", "secret", "Anna", "Maria", "Berg"); },
         Concat({{isc_action_svc_add_user}, text(isc_spb_sec_username, "ANNA"), text(isc_spb_sec_password, "secret"),
                 text(isc_spb_sec_firstname, "Anna"), text(isc_spb_sec_middlename, "Maria"),
                 text(isc_spb_sec_lastname, "Berg")})},
        {"modify user keeps the password", [&] { svc->ModifyUser("ANNA", "", "Anna", "", "Berg"); },
         Concat({{isc_action_svc_modify_user}, text(isc_spb_sec_username, "ANNA"), text(isc_spb_sec_firstname, "Anna"),
                 text(isc_spb_sec_lastname, "Berg")})},
        {"shutdown with an unknown mode", [&] { svc->Shutdown("/d.fdb", 3, 10); },
         Concat({{isc_action_svc_properties}, text(isc_spb_dbname, "/d.fdb")})},
        {"full validation wins", [&] { svc->Repair("/d.fdb", 0x6); },
         Concat({{isc_action_svc_repair}, text(isc_spb_dbname, "/d.fdb"),
                 i32(isc_spb_options, isc_spb_rpr_full | isc_spb_rpr_validate_db)})},
        {"restore creates", [&] { svc->Restore("/b.fbk", "/d.fdb", 0, 0); },
         Concat({{isc_action_svc_restore}, text(isc_spb_bkp_file, "/b.fbk"), text(isc_spb_dbname, "/d.fdb"),
                 i32(isc_spb_options, isc_spb_res_create)})},
        {"restore replaces", [&] { svc->Restore("/b.fbk", "/d.fdb", 4096, 0x10001); },
         Concat({{isc_action_svc_restore}, text(isc_spb_bkp_file, "/b.fbk"), text(isc_spb_dbname, "/d.fdb"),
                 {isc_spb_verbose}, i32(isc_spb_res_page_size, 4096), i32(isc_spb_options, isc_spb_res_replace)})},
        {"backup without options", [&] { svc->Backup("/d.fdb", "/b.fbk", 0); },
         Concat({{isc_action_svc_backup}, text(isc_spb_dbname, "/d.fdb"), text(isc_spb_bkp_file, "/b.fbk")})},
        {"synchronous writes", [&] { svc->SetSyncWrite("/d.fdb", true); },
         Concat({{isc_action_svc_properties}, text(isc_spb_dbname, "/d.fdb"),
                 {isc_spb_prp_write_mode, isc_spb_prp_wm_sync}})},
        {"reserve space off", [&] { svc->SetReserveSpace("/d.fdb", false); },
         Concat({{isc_action_svc_properties}, text(isc_spb_dbname, "/d.fdb"),
                 {isc_spb_prp_reserve_space, isc_spb_prp_res_use_full}})},
        {"page buffers", [&] { svc->SetPageBuffers("/d.fdb", 2048); },
         Concat({{isc_action_svc_properties}, text(isc_spb_dbname, "/d.fdb"), i32(isc_spb_prp_page_buffers, 2048)})},
        {"sweep", [&] { svc->Sweep("/d.fdb"); },
         Concat({{isc_action_svc_repair}, text(isc_spb_dbname, "/d.fdb"), i32(isc_spb_options, isc_spb_rpr_sweep_db)})},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fake().serviceStartBlock.clear();
        c.action();
        EXPECT_EQ(c.block, Fake().serviceStartBlock);
    }
}

TEST_F(LegacyService, PreconditionsFailBeforeAnyClientCall)
{
    FBL::Service idle = FBL::ServiceFactory("", "SYSDBA", "pw");
    FBL::Service svc = FBL::ServiceFactory("", "SYSDBA", "pw");
    svc->Connect();
    const std::string longName(256, 'n');
    struct Case
    {
        std::function<void()> action;
        const char* message;
    };
    const Case cases[] = {
        {[&] { idle->AddUser("A", "B", "", "", ""); }, "Service\tis not connected."},
        {[&] { svc->AddUser("", "B", "", "", ""); }, "Username\trequired."},
        {[&] { svc->AddUser("A", "", "", "", ""); }, "Password\trequired."},
        {[&] { svc->RemoveUser(""); }, "Username required."},
        {[&] { svc->Repair("/d.fdb", 0x100); }, "One of rpMendRecords, rpValidatePages, rpValidateFull is required."},
        {[&] { svc->Sweep(""); }, "Main database file must be specified."},
        {[&] { svc->Restore("", "/d.fdb", 0, 0); }, "Backup file must be specified."},
        {[&] { idle->Disconnect(); }, "Service is not connected."},
        {[&] { svc->Connect(); }, "Service\tis already connected."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, MessageOf(c.action));
    EXPECT_EQ(0, Fake().CountOf("isc_service_start"));

    FBL::Service longUser = FBL::ServiceFactory("", longName, "pw");
    EXPECT_EQ("Text too long for its length field", MessageOf([&] { longUser->Connect(); }));
}

using LegacyStatement = FakeTest;

TEST_F(LegacyStatement, RefusalsComeBeforeAnyEngineCall)
{
    EXPECT_EQ("Can't attach a 0 IDatabase object.",
              MessageOf([] { FBL::Statement s = FBL::StatementFactory(nullptr, nullptr, ""); }));
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
    FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
    struct Case
    {
        std::function<void()> action;
        const char* message;
    };
    const Case cases[] = {
        {[&] { s->Execute(); }, "No statement has been prepared."},
        {[&] { s->Prepare("SELECT 1 FROM RDB$DATABASE"); }, "ITransaction must be started."},
        {[&] { s->CursorExecute(""); }, "Cursor name can't be 0."},
        {[&] { s->Fetch(); }, "No statement has been executed or no result set available."},
        {[&] { s->Set(1, int32_t{1}); }, "No statement has been prepared."},
        {[&] { int32_t v; s->Get(1, v); }, "The row is not initialized."},
        {[&] { s->AffectedRows(); }, "No statement has been prepared."},
        {[&] { std::string plan; s->Plan(plan); }, "No statement has been prepared."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, MessageOf(c.action));
    EXPECT_EQ(0, Fake().CountOf("isc_dsql_allocate_statement"));
    EXPECT_EQ(0, Fake().CountOf("isc_dsql_sql_info"));
    EXPECT_EQ(FBL::stUnknown, s->Type());
}

TEST_F(LegacyStatement, ReleaseThroughAnotherStatementsHolderIsRefused)
{
    FBL::Database db = NewDatabase();
    FBL::Statement a = FBL::StatementFactory(db.intf(), nullptr);
    FBL::Statement b = FBL::StatementFactory(db.intf(), nullptr);
    FBL::IStatement* holder = b.intf();
    EXPECT_EQ("Invalid Release()", MessageOf([&] { a->Release(holder); }));
    EXPECT_EQ(b.intf(), holder);
}

TEST(LegacyValues, DatesTimesAndKeys)
{
    struct DateCase
    {
        int y, m, d;
        int32_t day;
        int ry, rm, rd;
    };
    const DateCase dates[] = {
        {1900, 1, 1, 1, 1900, 1, 1},       {1899, 12, 31, 0, 1899, 12, 31}, {1, 1, 1, -693594, 1, 1, 1},
        {9999, 12, 31, 2958464, 9999, 12, 31}, {2000, 2, 29, 36584, 2000, 2, 29}, {1900, 2, 29, 60, 1900, 3, 1},
        {2001, 2, 30, 36951, 2001, 3, 2},
    };
    for (const DateCase& c : dates)
    {
        FBL::Date date;
        date.SetDate(c.y, c.m, c.d);
        EXPECT_EQ(c.day, date.DayNumber()) << c.y << "-" << c.m << "-" << c.d;
        int y = 0, m = 0, d = 0;
        date.GetDate(&y, &m, &d);
        EXPECT_EQ(c.ry * 10000 + c.rm * 100 + c.rd, y * 10000 + m * 100 + d);
    }
    FBL::Date date;
    date.SetDate(2000, 1, 1);
    Raised r = RaisedBy([&] { date.SetDate(10000, 1, 1); });
    EXPECT_EQ("Date::SetDate", r.origin);
    EXPECT_NE(std::string::npos, r.text.find("Message: Out of range date\n"));
    EXPECT_EQ(36525, date.DayNumber());
    date.SetDayNumber(2958465);
    EXPECT_EQ("Out of range date", MessageOf([&] { date.GetDate(nullptr, nullptr, nullptr); }));
    // A value error is not a layer error.
    bool layerError = false;
    try
    {
        date.GetDate(nullptr, nullptr, nullptr);
    }
    catch (const drusk::fbl_internals::ExceptionImpl&)
    {
        layerError = true;
    }
    catch (const FBL::Exception&)
    {
    }
    EXPECT_FALSE(layerError);

    FBL::Time time;
    time.SetTime(23, 59, 59);
    EXPECT_EQ(86399, time.Seconds());
    EXPECT_EQ("Invalid hour, minute, second values", MessageOf([&] { time.SetTime(24, 0, 0); }));

    FBL::DBKey key;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    key.SetKey(bytes, 8);
    uint8_t out[16] = {};
    key.GetKey(out, 8);
    EXPECT_EQ(0, std::memcmp(bytes, out, 8));
    EXPECT_EQ("Incompatible DBKey size detected.", MessageOf([&] { key.GetKey(out, 16); }));
    EXPECT_EQ("Invalid DBKey size.", MessageOf([&] { key.SetKey(bytes, 12); }));
    EXPECT_EQ(8, key.Size());
    EXPECT_EQ("DBKey not assigned.", MessageOf([] { FBL::DBKey().GetKey(nullptr, 8); }));
}

}  // namespace
}  // namespace legacytest
