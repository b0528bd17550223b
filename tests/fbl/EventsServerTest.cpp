// Database events against the private server: posts made by a procedure in
// another attachment reach the handlers, inside DispatchEvents only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fbl/DatabaseImpl.h"
#include "fbl/EventQueue.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "tests/support/FirebirdFixture.h"

namespace fbltest {
namespace {

using telu::test::Firebird;

CWideString W(const std::string& utf8) { return CWideString::FromUtf8(utf8); }

struct Call
{
    std::string name;
    int count;
    std::thread::id thread;
    bool insideDispatch;
};

// Set around every DispatchEvents call of these tests.
thread_local bool t_dispatching = false;

class Recorder : public FBL::EventInterface
{
public:
    void HandleEvent(FBL::IDatabase*, const CWideString& name, int count) override
    {
        calls.push_back({name.ToUtf8(), count, std::this_thread::get_id(), t_dispatching});
    }
    std::vector<Call> calls;
};

class EventsOnServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        gds_ = new FBL::GDS(FBL::GDSFactory(W(Firebird().clientLibrary)));
        path_ = telu::test::MakeTempFolder("events") + "/events.fdb";
        FBL::Database db =
            (*gds_)->DatabaseFactory(Server(), W(path_), CWideString(u"SYSDBA"), W(Firebird().sysdbaPassword),
                                     CWideString(), CWideString(u" DEFAULT CHARACTER SET UTF8"));
        db->Create(3);
        db = Open();
        db->Connect();
        Execute(db, u"CREATE PROCEDURE POST_A AS BEGIN POST_EVENT 'EVT_A'; POST_EVENT 'EVT_A'; END");
        Execute(db, u"CREATE PROCEDURE POST_B AS BEGIN POST_EVENT 'EVT_B'; END");
    }
    static void TearDownTestSuite()
    {
        delete gds_;
        gds_ = nullptr;
    }

    static CWideString Server() { return W(Firebird().host + "/" + std::to_string(Firebird().port)); }
    static FBL::IDatabase* Open()
    {
        return (*gds_)->DatabaseFactory(Server(), W(path_), CWideString(u"SYSDBA"), W(Firebird().sysdbaPassword));
    }

    // One statement in a transaction of its own, committed: a post goes out
    // at the commit.
    static void Execute(FBL::Database& db, const CWideString& sql)
    {
        FBL::Transaction tr = FBL::TransactionFactory(db.intf());
        tr->Start();
        FBL::Statement st = FBL::StatementFactory(db.intf(), tr.intf());
        st->ExecuteImmediate(sql);
        tr->Commit();
    }

    void SetUp() override
    {
        listener = Open();
        listener->Connect();
        poster = Open();
        poster->Connect();
    }

    void Post(const char16_t* procedure) { Execute(poster, CWideString(u"EXECUTE PROCEDURE ") + procedure); }

    void Dispatch() { Dispatch(listener); }
    static void Dispatch(FBL::Database& db)
    {
        t_dispatching = true;
        db->DispatchEvents();
        t_dispatching = false;
    }

    // Polls for the condition with a deadline; true when it came.
    static bool Eventually(const std::function<bool()>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Dispatches until the recorder has this many calls.
    bool DispatchUntil(const Recorder& recorder, size_t calls) { return DispatchUntil(listener, recorder, calls); }
    static bool DispatchUntil(FBL::Database& db, const Recorder& recorder, size_t calls)
    {
        return Eventually([&] {
            Dispatch(db);
            return recorder.calls.size() >= calls;
        });
    }

    // Registers EVT_A on the database after the server has counted posts of
    // it: only the post made after the registration reaches the handler.
    void ExpectOnlyLaterPosts(FBL::Database& db)
    {
        Recorder later, marker;
        db->DefineEvent(CWideString(u"EVT_A"), &later);
        db->DefineEvent(CWideString(u"EVT_B"), &marker);
        Post(u"POST_B");
        // Every answer carries both counts: once EVT_B's post is in, any
        // count of EVT_A the registration would be handed has come with it.
        ASSERT_TRUE(DispatchUntil(db, marker, 1));
        EXPECT_TRUE(later.calls.empty()) << "handed " << later.calls.front().count << " earlier posts";

        Post(u"POST_A");
        ASSERT_TRUE(DispatchUntil(db, later, 1));
        EXPECT_EQ(later.calls[0].count, 2);
        db->ClearEvents();
    }

    fbl_internals::EventQueue Queue()
    {
        return fbl_internals::EventQueue(*dynamic_cast<fbl_internals::DatabaseImpl*>(listener.intf()));
    }

    static FBL::GDS* gds_;
    static std::string path_;
    FBL::Database listener;
    FBL::Database poster;
};

FBL::GDS* EventsOnServer::gds_ = nullptr;
std::string EventsOnServer::path_;

TEST_F(EventsOnServer, ProcedurePostReachesItsHandlerOnlyInsideDispatchWithItsCountOnce)
{
    Recorder a, b;
    listener->DefineEvent(CWideString(u"EVT_A"), &a);
    listener->DefineEvent(CWideString(u"EVT_B"), &b);
    Post(u"POST_A");  // posts EVT_A twice in one transaction

    ASSERT_TRUE(Eventually([&] { return !Queue().Queued(); })) << "no answer from the server";
    EXPECT_TRUE(a.calls.empty()) << "handler ran outside DispatchEvents";
    Dispatch();
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].name, "EVT_A");
    EXPECT_EQ(a.calls[0].count, 2);
    EXPECT_EQ(a.calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(a.calls[0].insideDispatch);
    EXPECT_TRUE(b.calls.empty());

    // The second event on the same database; by the time it arrives any
    // repeat of the first would have come too.
    Post(u"POST_B");
    ASSERT_TRUE(DispatchUntil(b, 1));
    EXPECT_EQ(b.calls[0].name, "EVT_B");
    EXPECT_EQ(b.calls[0].count, 1);
    EXPECT_TRUE(b.calls[0].insideDispatch);
    EXPECT_EQ(a.calls.size(), 1u);

    Post(u"POST_A");
    ASSERT_TRUE(DispatchUntil(a, 2));
    EXPECT_EQ(a.calls[1].count, 2);
    EXPECT_EQ(b.calls.size(), 1u);
}

TEST_F(EventsOnServer, CancelledRegistrationsDeliverNothing)
{
    Recorder a, b, later;
    listener->DefineEvent(CWideString(u"EVT_A"), &a);
    listener->DefineEvent(CWideString(u"EVT_B"), &b);

    listener->RemoveEventHandler(&a);
    Post(u"POST_A");
    Post(u"POST_B");
    ASSERT_TRUE(DispatchUntil(b, 1));
    EXPECT_TRUE(a.calls.empty());

    listener->ClearEvents();
    EXPECT_FALSE(Queue().Queued());
    Post(u"POST_B");  // nobody asks: nothing may arrive
    listener->DefineEvent(CWideString(u"EVT_A"), &later);
    Post(u"POST_A");
    ASSERT_TRUE(DispatchUntil(later, 1));
    EXPECT_EQ(later.calls[0].count, 2);
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_TRUE(a.calls.empty());
}

// The server goes on counting a name for as long as any attachment has ever
// asked for it: this one after its request was cancelled and its block
// deleted, or another one that still asks.
TEST_F(EventsOnServer, RegistrationAfterClearEventsIsNotHandedEarlierPosts)
{
    Recorder first;
    listener->DefineEvent(CWideString(u"EVT_A"), &first);
    Post(u"POST_A");
    ASSERT_TRUE(DispatchUntil(first, 1));
    listener->ClearEvents();
    Post(u"POST_A");  // counted by the server, asked for by nobody here

    ExpectOnlyLaterPosts(listener);
}

TEST_F(EventsOnServer, RegistrationIsNotHandedPostsCountedForAnotherAttachment)
{
    Recorder first;
    listener->DefineEvent(CWideString(u"EVT_A"), &first);
    Post(u"POST_A");
    ASSERT_TRUE(DispatchUntil(first, 1));

    FBL::Database other = Open();
    other->Connect();
    ExpectOnlyLaterPosts(other);
}

TEST_F(EventsOnServer, HandlerAddedToANameLeftWithoutHandlersIsNotHandedItsUndeliveredPosts)
{
    Recorder first;
    listener->DefineEvent(CWideString(u"EVT_A"), &first);
    listener->RemoveEventHandler(&first);  // the name stays requested
    Post(u"POST_A");
    ASSERT_TRUE(Eventually([&] { return Queue().Pending(); })) << "no answer from the server";

    ExpectOnlyLaterPosts(listener);
    EXPECT_TRUE(first.calls.empty());
}

}  // namespace
}  // namespace fbltest
