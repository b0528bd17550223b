// The transaction object against the fake client library.
#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/TransactionImpl.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

using fbl_internals::DatabaseImpl;
using fbl_internals::TransactionImpl;

TransactionImpl* TxImpl(FBL::Transaction& t) { return dynamic_cast<TransactionImpl*>(t.intf()); }
DatabaseImpl* DbImpl(FBL::Database& d) { return dynamic_cast<DatabaseImpl*>(d.intf()); }

// Stands in for a statement working in a database and a transaction.
class StandInStatement : public fbl_internals::StatementLink
{
public:
    StandInStatement(DatabaseImpl* db, TransactionImpl* tr) : database(db), transaction(tr)
    {
        database->AttachStatement(this);
        transaction->AttachStatement(this);
    }
    ~StandInStatement()
    {
        if (database != nullptr)
            database->DetachStatement(this);
        if (transaction != nullptr)
            transaction->DetachStatement(this);
    }
    void ReleaseCursor() override { ++cursorReleases; }
    void DetachFromDatabase(DatabaseImpl* db) override
    {
        if (failDetach)
            throw fbl_internals::ExceptionImpl("Statement::Close", "stuck");
        database = nullptr;
        db->DetachStatement(this);
    }
    void DetachFromTransaction(TransactionImpl* tr) override
    {
        ++detachTries;
        if (failDetach)
            throw fbl_internals::ExceptionImpl("Statement::Close", "stuck");
        transaction = nullptr;
        tr->DetachStatement(this);
    }
    void ForgetDatabase(DatabaseImpl*) noexcept override { database = nullptr; }
    void ForgetTransaction(TransactionImpl*) noexcept override { transaction = nullptr; }

    DatabaseImpl* database;
    TransactionImpl* transaction;
    int cursorReleases = 0;
    int detachTries = 0;
    bool failDetach = false;
};

TEST_F(FakeTest, ParameterBlockFollowsTheOptions)
{
    struct Case { int access, isolation, lock, flags; B bytes; } cases[] = {
        {0, 0, 1, 0, {3, 9, 2, 7}},
        {1, 0, 0, 0, {3, 8, 2, 6}},
        {0, 3, 1, 0, {3, 9, 1, 7}},
        {0, 1, 0, 0, {3, 9, 15, 17, 6}},
        {0, 2, 0, 0, {3, 9, 15, 18, 6}},
        {1, 7, 0, 0, {3, 8, 2, 6}},  // unknown isolation: concurrency
        {0, 0, 0, 0x7, {3, 9, 2, 6, 14, 16, 20}},
        {0, 0, 0, 0x4, {3, 9, 2, 6, 20}},
    };
    FBL::Database db = NewDatabase();
    for (const auto& c : cases)
    {
        FBL::Transaction tr = FBL::TransactionFactory(db.intf(), c.access, c.isolation, c.lock, c.flags);
        const auto& tpb = TxImpl(tr)->ParameterBlock(0);
        EXPECT_EQ(Bytes(tpb.Data(), tpb.Length()), c.bytes) << c.access << c.isolation << c.lock << c.flags;
    }
}

TEST_F(FakeTest, ReservationsAppendToTheirDatabasesBlock)
{
    struct Case { int kind; B tail; } cases[] = {
        {0, {11, 1, 'T', 3}}, {1, {10, 1, 'T', 3}}, {2, {11, 1, 'T', 4}}, {3, {10, 1, 'T', 4}},
    };
    for (const auto& c : cases)
    {
        FBL::Database db = NewDatabase();
        FBL::Transaction tr = FBL::TransactionFactory(db.intf(), 0, 0, 0);
        tr->AddReservation(db.intf(), CWideString(u"T"), c.kind);
        B expected{3, 9, 2, 6};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const auto& tpb = TxImpl(tr)->ParameterBlock(0);
        EXPECT_EQ(Bytes(tpb.Data(), tpb.Length()), expected) << c.kind;
    }

    FBL::Database db = NewDatabase();
    FBL::Database other = NewDatabase();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    tr->AddReservation(db.intf(), CWideString(u"Tähti"), 1);
    const auto& tpb = TxImpl(tr)->ParameterBlock(0);
    EXPECT_EQ(Bytes(tpb.Data(), tpb.Length()), (B{3, 9, 2, 6, 10, 6, 'T', 0xC3, 0xA4, 'h', 't', 'i', 3}));

    const char* context = "Transaction::AddReservation";
    EXPECT_EQ(MessageOf([&] { tr->AddReservation(nullptr, CWideString(u"T"), 0); }),
              LogicText(context, "Null IDatabase pointer detected."));
    EXPECT_EQ(MessageOf([&] { tr->AddReservation(other.intf(), CWideString(u"T"), 0); }),
              LogicText(context, "The database connection you specified is not attached to this transaction."));
    EXPECT_EQ(MessageOf([&] { tr->AddReservation(db.intf(), CWideString(u"T"), 4); }),
              LogicText(context, "Illegal TTR value detected."));
    EXPECT_NE(MessageOf([&] { tr->AddReservation(db.intf(), CWideString(std::u16string(256, u'T')), 0); }),
              NothingRaised);
    EXPECT_EQ(TxImpl(tr)->ParameterBlock(0).Length(), 13);  // refusals append nothing

    db->Connect();
    tr->Start();
    EXPECT_EQ(MessageOf([&] { tr->AddReservation(db.intf(), CWideString(u"T"), 0); }),
              LogicText(context, "Can't add table reservation if Transaction started."));
}

TEST_F(FakeTest, TwoDatabasesStartInOneCallInAttachmentOrder)
{
    FBL::Database first = NewDatabase(u"h", u"/a.fdb");
    FBL::Database second = NewDatabase(u"h", u"/b.fdb");
    first->Connect();
    second->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(first.intf(), 0, 0, 1);
    tr->AttachDatabase(second.intf(), 1, 3, 0, 0);
    Fake().Reset();
    tr->Start();
    EXPECT_TRUE(tr->Started());
    EXPECT_EQ(Fake().CountOf("isc_start_multiple"), 1);
    ASSERT_EQ(Fake().startEntries.size(), 2u);
    EXPECT_EQ(Fake().startEntries[0].databaseHandle, *DbImpl(first)->GetHandle());
    EXPECT_EQ(Fake().startEntries[0].tpb, (B{3, 9, 2, 7}));
    EXPECT_EQ(Fake().startEntries[1].databaseHandle, *DbImpl(second)->GetHandle());
    EXPECT_EQ(Fake().startEntries[1].tpb, (B{3, 8, 1, 6}));
    static_assert(sizeof(fbl_internals::TransactionEntry) == 24);
}

TEST_F(FakeTest, StartRefusesBeforeAnyCall)
{
    FBL::Database connected = NewDatabase();
    FBL::Database idle = NewDatabase();
    connected->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(connected.intf());
    tr->AttachDatabase(idle.intf());
    Fake().Reset();
    EXPECT_EQ(MessageOf([&] { tr->Start(); }),
              LogicText("Transaction::Start", "All attached Database should have been connected."));
    tr->DetachDatabase(idle.intf());
    tr->DetachDatabase(connected.intf());
    EXPECT_EQ(MessageOf([&] { tr->Start(); }), LogicText("Transaction::Start", "No Database is attached."));
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, EndingWithoutStartCallsNothing)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    Fake().Reset();
    struct Case { const char* context; std::function<void()> call; } cases[] = {
        {"Transaction::Commit", [&] { tr->Commit(); }},
        {"Transaction::Rollback", [&] { tr->Rollback(); }},
        {"Transaction::CommitRetain", [&] { tr->CommitRetain(); }},
        {"Transaction::RollbackRetain", [&] { tr->RollbackRetain(); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.call), LogicText(c.context, "Transaction is not started."));
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, EndingCallsAndTheirFailures)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    struct Case { const char* entry; long code; std::function<void()> call; bool startedAfter; const char* context; }
    cases[] = {
        {"isc_commit_transaction", 335544345, [&] { tr->Commit(); }, true, "Transaction::Commit"},
        {"isc_rollback_transaction", 335544345, [&] { tr->Rollback(); }, true, "Transaction::Rollback"},
        {"isc_rollback_transaction", 335544741, [&] { tr->Rollback(); }, false, "Transaction::Rollback"},
        {"isc_commit_retaining", 335544345, [&] { tr->CommitRetain(); }, true, "Transaction::CommitRetain"},
        {"isc_rollback_retaining", 335544345, [&] { tr->RollbackRetain(); }, true, "Transaction::RollbackRetain"},
        {"isc_start_multiple", 335544345, [&] { tr->Start(); }, false, "Transaction::Start"},
    };
    for (const auto& c : cases)
    {
        if (!tr->Started() && std::string(c.entry) != "isc_start_multiple")
            tr->Start();
        if (tr->Started() && std::string(c.entry) == "isc_start_multiple")
            tr->Rollback();
        Fake().failures[c.entry].push_back({c.code});
        try
        {
            c.call();
            ADD_FAILURE() << c.entry << ": no exception";
        }
        catch (const FBL::Exception& e)
        {
            EXPECT_EQ(e.EngineCode(), c.code);
            std::string text = Utf8(e.ErrorMessage());
            // Engine errors of transactions carry a context and no message line.
            std::string head = std::string("*** FBL::Exception ***\nContext: ") + c.context + "\n\nEngine Code    : ";
            EXPECT_EQ(text.substr(0, head.size()), head) << c.entry;
        }
        EXPECT_EQ(tr->Started(), c.startedAfter) << c.entry << " " << c.code;
    }

    // The retaining forms keep the transaction running.
    tr->Start();
    tr->CommitRetain();
    tr->RollbackRetain();
    EXPECT_TRUE(tr->Started());
    tr->Commit();
    EXPECT_FALSE(tr->Started());
}

TEST_F(FakeTest, AttachAndDetachOfDatabasesAreCheckedAndMirrored)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    struct Foreign : FBL::IDatabase
    {
        const char16_t* ServerName() const override { return u""; }
        const char16_t* DatabaseName() const override { return u""; }
        const char16_t* Username() const override { return u""; }
        const char16_t* UserPassword() const override { return u""; }
        const char16_t* RoleName() const override { return u""; }
        const char16_t* CreateParams() const override { return u""; }
        void Info(int*, int*, int*, int*, int*, int*, bool*, bool*) override {}
        void Statistics(int*, int*, int*, int*) override {}
        void Counts(int*, int*, int*, int*, int*) override {}
        void Users(std::vector<CWideString>&) override {}
        int Dialect() override { return 3; }
        int ODSMajor() override { return 12; }
        void Create(int) override {}
        void Connect() override {}
        void SetConnectTimeout(int) override {}
        bool Connected() override { return true; }
        void Inactivate() override {}
        void Disconnect() override {}
        void Drop() override {}
        void DefineEvent(const CWideString&, FBL::EventInterface*) override {}
        void ClearEvents() override {}
        void DispatchEvents() override {}
        void RemoveEventHandler(FBL::EventInterface*) override {}
        FBL::IDatabase* AddRef() override { return this; }
        void Release(FBL::IDatabase*& h) override { h = nullptr; }
    } foreign;
    struct Case { const char* context; const char* message; std::function<void()> call; } cases[] = {
        {"Transaction::AttachDatabase", "Can't attach a null Database.", [&] { tr->AttachDatabase(nullptr); }},
        {"Transaction::AttachDatabase", "Illegal parameter (database)", [&] { tr->AttachDatabase(&foreign); }},
        {"Transaction::DetachDatabase", "Can't detach a null Database.", [&] { tr->DetachDatabase(nullptr); }},
        {"Transaction::DetachDatabase", "Illegal parameter (database)", [&] { tr->DetachDatabase(&foreign); }},
        {"Transaction::AttachDatabase", "Illegal parameter (database)",
         [&] { FBL::Transaction t = FBL::TransactionFactory(&foreign); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.call), LogicText(c.context, c.message));

    tr->Start();
    EXPECT_EQ(MessageOf([&] { tr->AttachDatabase(db.intf()); }),
              LogicText("Transaction::AttachDatabase", "Can't attach a Database if Transaction started."));
    EXPECT_EQ(MessageOf([&] { tr->DetachDatabase(db.intf()); }),
              LogicText("Transaction::DetachDatabase", "Can't detach a Database if Transaction started."));
    tr->Commit();

    // A database not attached to the transaction is still told to drop it.
    FBL::Database other = NewDatabase();
    other->Connect();
    DbImpl(other)->AttachTransaction(TxImpl(tr));
    tr->DetachDatabase(other.intf());
    tr->Start();
    Fake().Reset();
    other->Inactivate();  // would roll the transaction back if it were still listed
    EXPECT_TRUE(Fake().Names().empty());
    EXPECT_TRUE(tr->Started());
}

TEST_F(FakeTest, CommitReleasesCursorsOfAttachedStatements)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    StandInStatement first(DbImpl(db), TxImpl(tr)), second(DbImpl(db), TxImpl(tr));
    tr->Start();
    tr->CommitRetain();
    EXPECT_EQ(first.cursorReleases, 0);
    tr->Commit();
    EXPECT_EQ(first.cursorReleases, 1);
    EXPECT_EQ(second.cursorReleases, 1);
    tr->Start();
    tr->Rollback();
    EXPECT_EQ(first.cursorReleases, 2);
    tr.Clear();
    EXPECT_EQ(first.transaction, nullptr);
    EXPECT_EQ(second.transaction, nullptr);
}

TEST_F(FakeTest, InactivateRollsBackAndDetachesButStaysAttached)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    StandInStatement statement(DbImpl(db), TxImpl(tr));
    tr->Start();
    Fake().Reset();
    db->Inactivate();
    EXPECT_FALSE(tr->Started());
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"isc_rollback_transaction"}));
    EXPECT_EQ(statement.database, nullptr);
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(MessageOf([&] { tr->Start(); }), LogicText("Transaction::Start", "No Database is attached."));
}

TEST_F(FakeTest, DestroyingStartedTransactionRollsBackEvenWhenThatFails)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    {
        FBL::Transaction tr = FBL::TransactionFactory(db.intf());
        tr->Start();
    }
    EXPECT_EQ(Fake().CountOf("isc_rollback_transaction"), 1);
    {
        FBL::Transaction tr = FBL::TransactionFactory(db.intf());
        tr->Start();
        Fake().failures["isc_rollback_transaction"].push_back({335544345});
    }
    EXPECT_EQ(Fake().CountOf("isc_rollback_transaction"), 2);
    // Neither transaction is left in the database's list.
    Fake().Reset();
    db->Inactivate();
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, DestructionGivesUpOnAStatementThatNeverDetaches)
{
    FBL::Database db = NewDatabase();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    StandInStatement stuck(DbImpl(db), TxImpl(tr));
    stuck.failDetach = true;
    tr.Clear();  // must end
    EXPECT_EQ(stuck.detachTries, TransactionImpl::DestroyRetries);
    EXPECT_EQ(stuck.transaction, nullptr);  // told to forget the transaction
    stuck.failDetach = false;
}

TEST_F(FakeTest, DestroyedDatabaseIsForgottenByItsTransaction)
{
    FBL::Database db = NewDatabase();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    StandInStatement statement(DbImpl(db), TxImpl(tr));
    db.Clear();  // never connected: nothing detached it
    EXPECT_EQ(statement.database, nullptr);
    EXPECT_EQ(MessageOf([&] { tr->Start(); }), LogicText("Transaction::Start", "No Database is attached."));
}

TEST_F(FakeTest, InactivateGivesUpOnAStatementThatNeverDetaches)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    FBL::Transaction tr = FBL::TransactionFactory(db.intf());
    StandInStatement stuck(DbImpl(db), TxImpl(tr));
    stuck.failDetach = true;
    db->Inactivate();  // must end
    EXPECT_TRUE(db->Connected());
    EXPECT_NE(stuck.database, nullptr);
    // The transactions are still dealt with after the stuck phase.
    EXPECT_EQ(MessageOf([&] { tr->Start(); }), LogicText("Transaction::Start", "No Database is attached."));
    stuck.failDetach = false;
}

}  // namespace
}  // namespace fbltest
