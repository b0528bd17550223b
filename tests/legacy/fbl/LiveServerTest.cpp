// The main paths against the test instance's server.
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/CodePage.h"
#include "tests/legacy/LegacySupport.h"
#include "tests/support/FirebirdFixture.h"

namespace legacytest {
namespace {

class LegacyLive : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        try
        {
            Prepare();
        }
        catch (const FBL::Exception& e)
        {
            setUpFailure = e.ErrorMessage();
        }
    }

    static void Prepare()
    {
        const auto& fb = telu::test::Firebird();
        QzOSAL::SetAnsiCodePage(QzOSAL::CodePage1252);
        SetDefaultInstance((fb.folder + "/").c_str());
        LoadOnly({});
        server = "localhost/" + std::to_string(fb.port);
        password = fb.sysdbaPassword;
        path = telu::test::MakeTempFolder("legacy") + "/old.fdb";
        FBL::Database db = FBL::DatabaseFactory(server, path, "SYSDBA", password, "", "",
                                                "PAGE_SIZE 4096 DEFAULT CHARACTER SET WIN1252");
        db->Create(3);
    }
    static void TearDownTestSuite() { GDS::ResetForTests(); }

    void SetUp() override
    {
        ASSERT_EQ("", setUpFailure);
        // Another suite may have pointed the loader elsewhere meanwhile.
        if (GDS::LoadedPath() != telu::test::Firebird().folder + "/bin/libfbclient.so.2")
        {
            SetDefaultInstance((telu::test::Firebird().folder + "/").c_str());
            LoadOnly({});
        }
        Raised r = RaisedBy([&] { db = Attach(); });
        ASSERT_FALSE(r.any) << r.text;
    }

    static FBL::Database Attach()
    {
        FBL::Database d = FBL::DatabaseFactory(server, path, "SYSDBA", password, "", "WIN1252", "");
        d->Connect();
        return d;
    }

    FBL::Transaction Started()
    {
        FBL::Transaction t = FBL::TransactionFactory(db.intf(), 0, 3, 1, 0);
        t->Start();
        return t;
    }

    void Run(const std::string& sql)
    {
        FBL::Transaction t = Started();
        FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
        s->ExecuteImmediate(sql);
        t->Commit();
    }

    static inline std::string server, password, path, setUpFailure;
    FBL::Database db;
};

TEST_F(LegacyLive, NarrowTextRoundTripsInTheAnsiCodePage)
{
    Run("CREATE TABLE T_NAMES (ID INTEGER NOT NULL, NAME VARCHAR(40), CODE CHAR(4))");
    const std::string andre = "Andr\xE9";  // "André" in code page 1252
    {
        FBL::Transaction t = Started();
        FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf(), "INSERT INTO T_NAMES VALUES (?, ?, ?)");
        s->Set(1, int32_t{1});
        s->Set(2, andre);
        s->Set(3, "ab");
        s->Execute();
        s->Execute("INSERT INTO T_NAMES VALUES (2, '" + andre + "', NULL)");
        t->Commit();
    }
    FBL::Transaction t = Started();
    FBL::Statement s = FBL::StatementFactory(db.intf(), t.intf());
    s->Execute("SELECT ID, NAME, ASCII_VAL(SUBSTRING(NAME FROM 5 FOR 1)), CHAR_LENGTH(NAME), CODE "
               "FROM T_NAMES ORDER BY ID");
    for (int id = 1; id <= 2; ++id)
    {
        ASSERT_TRUE(s->Fetch());
        std::string name;
        EXPECT_FALSE(s->Get(2, name));
        EXPECT_EQ(andre, name);
        int32_t code = 0, length = 0;
        s->Get(3, code);
        s->Get(4, length);
        // The server holds the character itself, not two UTF-8 bytes.
        EXPECT_EQ(0xE9, code);
        EXPECT_EQ(5, length);
        std::string fixed = "untouched";
        EXPECT_EQ(id == 2, s->Get("CODE", fixed));
        EXPECT_EQ(id == 1 ? std::string("ab  ") : std::string("untouched"), fixed);
    }
    EXPECT_FALSE(s->Fetch());
    t->Commit();
}

TEST_F(LegacyLive, StatementDescribesExecutesAndFetches)
{
    Run("CREATE TABLE T_FIVE (A INTEGER, B VARCHAR(10), C DOUBLE PRECISION, D DATE, E NUMERIC(9,2))");
    Run("CREATE PROCEDURE SP_TWICE (X INTEGER) RETURNS (Y INTEGER) AS BEGIN Y = X * 2; END");
    FBL::Transaction t = Started();
    FBL::Statement ins = FBL::StatementFactory(db.intf(), t.intf(), "INSERT INTO T_FIVE VALUES (?, ?, ?, ?, ?)");
    EXPECT_EQ(FBL::stInsert, ins->Type());
    EXPECT_EQ(5, ins->Parameters());
    ins->Set(1, int32_t{7});
    ins->Set(2, std::string("seven"));
    ins->Set(3, 7.5);
    EXPECT_EQ("All parameters must be specified.", MessageOf([&] { ins->Execute(); }));
    FBL::Date day;
    day.SetDate(2024, 2, 29);
    ins->Set(4, day);
    ins->Set(5, 1.25);
    ins->Execute();
    EXPECT_EQ(1, ins->AffectedRows());
    ins->Execute();  // the same values again

    FBL::Statement sel = FBL::StatementFactory(db.intf(), t.intf(), "SELECT * FROM T_FIVE");
    EXPECT_EQ(5, sel->Columns());
    EXPECT_EQ(FBL::sdDouble, sel->ColumnType(3));
    EXPECT_EQ(2, sel->ColumnScale(5));
    EXPECT_EQ(4, sel->ColumnNum("D"));
    EXPECT_EQ(4, sel->ColumnNum("d"));
    EXPECT_EQ(0, sel->ColumnNum("NO_SUCH"));
    sel->Execute();
    int rows = 0;
    while (sel->Fetch())
    {
        ++rows;
        int32_t a = 0;
        double e = 0;
        FBL::Date d;
        char buffer[4];
        EXPECT_FALSE(sel->Get("A", a));
        EXPECT_FALSE(sel->Get(5, e));
        EXPECT_FALSE(sel->Get(4, d));
        // The buffer's capacity bounds the copy.
        EXPECT_FALSE(sel->Get(2, buffer, static_cast<int>(sizeof buffer)));
        EXPECT_EQ(7, a);
        EXPECT_DOUBLE_EQ(1.25, e);
        EXPECT_EQ(day.DayNumber(), d.DayNumber());
        EXPECT_STREQ("sev", buffer);
    }
    EXPECT_EQ(2, rows);
    EXPECT_EQ("No statement has been executed or no result set available.", MessageOf([&] { sel->Fetch(); }));
    EXPECT_EQ("Variable index out of range.", MessageOf([&] {
                  int32_t v;
                  sel->Get("NO_SUCH", v);
              }));

    FBL::Statement proc = FBL::StatementFactory(db.intf(), t.intf(), "EXECUTE PROCEDURE SP_TWICE(?)");
    EXPECT_EQ(FBL::stExecProcedure, proc->Type());
    proc->Set(1, int32_t{21});
    proc->Execute();
    int32_t y = 0;
    EXPECT_FALSE(proc->Get(1, y));
    EXPECT_EQ(42, y);

    // A text longer than its column is cut to the column (a single-byte code
    // page splits no character).
    Raised tooLong = RaisedBy([&] { ins->Set(2, std::string("eleven char")); });
    EXPECT_FALSE(tooLong.any) << tooLong.text;
    ins->Execute();
    FBL::Statement count = FBL::StatementFactory(db.intf(), t.intf(),
                                                 "SELECT COUNT(*) FROM T_FIVE WHERE B = 'eleven cha'");
    count->Execute();
    ASSERT_TRUE(count->Fetch());
    int64_t cut = 0;
    count->Get(1, cut);
    EXPECT_EQ(1, cut);

    FBL::Statement commit = FBL::StatementFactory(db.intf(), t.intf());
    EXPECT_EQ("Unknown or unsupported statement type", MessageOf([&] { commit->Prepare("COMMIT"); }));
    EXPECT_EQ(FBL::stUnknown, commit->Type());
    EXPECT_EQ("Statement must be a SELECT FOR UPDATE.",
              MessageOf([&] { commit->CursorExecute("C1", "SELECT A FROM T_FIVE"); }));

    FBL::Statement cursor = FBL::StatementFactory(db.intf(), t.intf());
    cursor->CursorExecute("C_FIVE", "SELECT A FROM T_FIVE FOR UPDATE");
    EXPECT_EQ(FBL::stSelectForUpdate, cursor->Type());
    ASSERT_TRUE(cursor->Fetch());
    FBL::Statement update = FBL::StatementFactory(db.intf(), t.intf());
    update->Execute("UPDATE T_FIVE SET A = 8 WHERE CURRENT OF C_FIVE");
    EXPECT_EQ(1, update->AffectedRows());

    std::string plan;
    sel->Plan(plan);
    EXPECT_EQ("PLAN (T_FIVE NATURAL)", plan);

    Raised bad = RaisedBy([&] { commit->Prepare("SELECT NOPE FROM T_FIVE"); });
    EXPECT_EQ("Statement::Prepare( SELECT NOPE FROM T_FIVE )", bad.origin);
    EXPECT_EQ(-206, bad.sqlCode);

    // The commit closes every open cursor of the transaction.
    sel->Execute();
    t->Commit();
    EXPECT_EQ("No statement has been executed or no result set available.", MessageOf([&] { sel->Fetch(); }));
}

TEST_F(LegacyLive, BlobSegmentsAndIdRules)
{
    Run("CREATE TABLE T_BLOBS (ID INTEGER, DATA BLOB SUB_TYPE 0)");
    std::string bytes(100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    FBL::Transaction t = Started();
    {
        FBL::Blob blob = FBL::BlobFactory(db.intf(), t.intf());
        blob->Create();
        EXPECT_EQ("Blob already opened.", MessageOf([&] { blob->Create(); }));
        EXPECT_EQ("Blob already opened.", MessageOf([&] { blob->Open(); }));
        EXPECT_EQ("Can't read from Blob opened for write", MessageOf([&] {
                      char b[4];
                      blob->Read(b, 4);
                  }));
        for (int size : {0, 65536, -1})
            EXPECT_EQ("Invalid segment size (max 64Kb-1)", MessageOf([&] { blob->Write(bytes.data(), size); }));
        blob->Write(bytes.data(), 100);
        FBL::Statement ins = FBL::StatementFactory(db.intf(), t.intf(), "INSERT INTO T_BLOBS VALUES (1, ?)");
        EXPECT_EQ("Can't get Id on an opened BlobImpl.", MessageOf([&] { ins->Set(1, blob); }));
        blob->Close();
        ins->Set(1, blob);
        ins->Execute();
        ins->Execute();  // the id is given again
    }
    FBL::Statement sel = FBL::StatementFactory(db.intf(), t.intf(), "SELECT DATA FROM T_BLOBS WHERE ID = 1");
    sel->Execute();
    ASSERT_TRUE(sel->Fetch());
    FBL::Blob reader = FBL::BlobFactory(db.intf(), t.intf());
    EXPECT_EQ("Blob Id is not assigned.", MessageOf([&] { reader->Open(); }));
    EXPECT_FALSE(sel->Get(1, reader));
    reader->Open();
    int total = 0, largest = 0, segments = 0;
    reader->GetInfo(&total, &largest, &segments);
    EXPECT_EQ(100, total);
    EXPECT_EQ(100, largest);
    EXPECT_EQ(1, segments);
    char buffer[40];
    std::string read;
    std::vector<int> counts;
    for (int n = reader->Read(buffer, 40);; n = reader->Read(buffer, 40))
    {
        counts.push_back(n);
        if (n == 0)
            break;
        read.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ((std::vector<int>{40, 40, 20, 0}), counts);
    EXPECT_EQ(bytes, read);
    EXPECT_EQ("Can't write to Blob opened for read", MessageOf([&] { reader->Write(buffer, 1); }));
    EXPECT_EQ("Can't cancel a Blob opened for read", MessageOf([&] { reader->Cancel(); }));
    reader->Close();
    ISC_QUAD id{};
    auto* impl = dynamic_cast<drusk::fbl_internals::BlobImpl*>(reader.intf());
    EXPECT_EQ("Can only get Id of a newly created Blob.", MessageOf([&] { impl->GetId(&id); }));

    FBL::Blob cancelled = FBL::BlobFactory(db.intf(), t.intf());
    cancelled->Create();
    cancelled->Cancel();
    EXPECT_EQ("Blob Id is not assigned.", MessageOf([&] { cancelled->Open(); }));
    t->Commit();
}

TEST_F(LegacyLive, ServiceManagerManagesUsers)
{
    FBL::Service svc = FBL::ServiceFactory(server, "SYSDBA", password);
    svc->Connect();
    std::string version;
    svc->GetVersion(version);
    EXPECT_FALSE(version.empty());
    svc->AddUser("LEGACY_A", "pwA", "Anna", "", "");
    svc->AddUser("LEGACY_B", "pwB", "", "", "");
    std::vector<std::string> users;
    svc->ListUsers(users);
    EXPECT_NE(users.end(), std::find(users.begin(), users.end(), "LEGACY_A"));
    EXPECT_NE(users.end(), std::find(users.begin(), users.end(), "LEGACY_B"));
    EXPECT_NE(users.end(), std::find(users.begin(), users.end(), "SYSDBA"));

    svc->ModifyUser("LEGACY_A", "pwA2", "", "", "");
    FBL::Database asA = FBL::DatabaseFactory(server, path, "LEGACY_A", "pwA2", "", "WIN1252", "");
    asA->Connect();
    asA->Disconnect();

    // A backup returns at once; its output lines follow one by one, then null.
    const std::string backup = telu::test::MakeTempFolder("backup") + "/old.fbk";
    svc->Backup(path, backup, FBL::brVerbose);
    int lines = 0;
    while (svc->WaitMsg() != nullptr)
        ++lines;
    EXPECT_GT(lines, 10);
    EXPECT_TRUE(std::filesystem::exists(backup));

    svc->RemoveUser("LEGACY_A");
    svc->RemoveUser("LEGACY_B");
    svc->ListUsers(users);
    EXPECT_EQ(users.end(), std::find(users.begin(), users.end(), "LEGACY_A"));
    svc->Disconnect();
    EXPECT_FALSE(svc->Connected());
}

TEST_F(LegacyLive, DatabaseReportsItsStructureAndEveryAttachment)
{
    int ods = 0, pageSize = 0;
    bool forced = false;
    db->Info(&ods, nullptr, &pageSize, nullptr, nullptr, nullptr, &forced, nullptr);
    EXPECT_EQ(12, ods);
    EXPECT_EQ(4096, pageSize);
    int fetches = -1;
    db->Statistics(&fetches, nullptr, nullptr, nullptr);
    EXPECT_GE(fetches, 0);

    std::vector<std::string> users;
    db->Users(users);
    const auto before = std::count(users.begin(), users.end(), "SYSDBA");
    EXPECT_GE(before, 1);
    // A user is listed once for each attachment.
    FBL::Database second = Attach();
    db->Users(users);
    EXPECT_EQ(before + 1, std::count(users.begin(), users.end(), "SYSDBA"));
}

class Recorder : public FBL::EventInterface
{
public:
    void HandleEvent(FBL::IDatabase*, const std::string& name, int32_t count) override
    {
        calls.push_back(name + ":" + std::to_string(count));
    }
    std::vector<std::string> calls;
};

TEST_F(LegacyLive, PostedEventsReachTheHandlerOnDispatch)
{
    Recorder handler;
    db->DefineEvent("LEGACY_EVENT", &handler);
    // Dispatches until the handler has been called, or the deadline passes.
    auto dispatchUntilCalled = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (handler.calls.empty() && std::chrono::steady_clock::now() < deadline)
        {
            db->DispatchEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !handler.calls.empty();
    };
    // The server's first answer only reports the present counts, and a post
    // that comes before it is folded into it: post until one is seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do
        Run("EXECUTE BLOCK AS BEGIN POST_EVENT 'LEGACY_EVENT'; END");
    while (!dispatchUntilCalled(std::chrono::milliseconds(500)) && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(handler.calls.empty());
    EXPECT_EQ(0u, handler.calls.front().rfind("LEGACY_EVENT:", 0));

    // From now on each post is counted exactly once.
    handler.calls.clear();
    Run("EXECUTE BLOCK AS BEGIN POST_EVENT 'LEGACY_EVENT'; END");
    ASSERT_TRUE(dispatchUntilCalled(std::chrono::seconds(20)));
    EXPECT_EQ(std::vector<std::string>{"LEGACY_EVENT:1"}, handler.calls);
    db->DispatchEvents();
    EXPECT_EQ(1u, handler.calls.size());
    db->ClearEvents();
}

}  // namespace
}  // namespace legacytest
