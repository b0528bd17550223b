// Database events without a server: the event block's bytes and deliveries,
// and the request's life on the fake client library, with answers injected as
// the library's own thread would deliver them.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/EventBlock.h"
#include "fbl/EventQueue.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

using fbl_internals::EPB;
using fbl_internals::EventQueue;

const char* const HandlerError = "An error condition was detected by the asynchronous EventHandler() method.";

struct Call
{
    FBL::IDatabase* database;
    std::string name;
    int count;
    std::thread::id thread;
};

class Recorder : public FBL::EventInterface
{
public:
    void HandleEvent(FBL::IDatabase* database, const CWideString& name, int count) override
    {
        calls.push_back({database, name.ToUtf8(), count, std::this_thread::get_id()});
        if (raise)
            throw std::runtime_error("handler failed");
    }

    std::vector<Call> calls;
    bool raise = false;
};

std::vector<uint8_t> Entry(const std::string& name, uint32_t count)
{
    std::vector<uint8_t> bytes{static_cast<uint8_t>(name.size())};
    bytes.insert(bytes.end(), name.begin(), name.end());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(count >> (8 * i)));
    return bytes;
}

// A whole answer: version byte and one entry per (name, count).
std::vector<uint8_t> Answer(std::initializer_list<std::pair<std::string, uint32_t>> events)
{
    std::vector<uint8_t> bytes{1};
    for (const auto& [name, count] : events)
    {
        std::vector<uint8_t> entry = Entry(name, count);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

// Gives the block's names without a count the answer's counts as their base.
void GiveBase(EPB& block, const std::vector<uint8_t>& answer)
{
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.TakeBase();
    ASSERT_FALSE(block.NeedsBase());
}

TEST(EventBlock, LaysOutNamesOnceEachWithTheFirstSpellingAndNoCountYet)
{
    EPB block;
    Recorder first, second;
    block.Define(CWideString(u"EVT_A"), &first);
    block.Define(CWideString(u"evt_a"), &second);  // same event: second handler
    block.Define(CWideString(u"EVT_A"), &first);   // already there: no duplicate
    block.Define(CWideString(u"B"), &first);
    block.Define(CWideString(u"Ä"), &first);  // goes out as UTF-8

    std::vector<uint8_t> expected = Answer({{"EVT_A", 0}, {"B", 0}, {"\xC3\x84", 0}});
    EXPECT_EQ(block.EventBuffer(), expected);
    EXPECT_EQ(block.ResultBuffer(), expected);
    EXPECT_EQ(block.EventBuffer().size(), 1u + (5 + 5) + (1 + 5) + (2 + 5));
    ASSERT_EQ(block.Definitions().size(), 3u);
    EXPECT_EQ(block.Definitions()[0]->name.ToUtf8(), "EVT_A");
    EXPECT_EQ(block.Definitions()[0]->handlers, (std::vector<FBL::EventInterface*>{&first, &second}));
}

TEST(EventBlock, RefusesEmptyAndOverlongNames)
{
    struct Case
    {
        std::u16string name;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {u"", "Zero length event names not permitted"},
        {std::u16string(127, u'x'), nullptr},
        {std::u16string(128, u'x'), "Event name is too long"},
        {std::u16string(63, u'ä'), nullptr},                   // 126 bytes
        {std::u16string(64, u'ä'), "Event name is too long"},  // 64 units, but 128 bytes
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name.size());
        EPB block;
        Recorder handler;
        std::string raised = MessageOf([&] { block.Define(CWideString(std::u16string_view(c.name)), &handler); });
        if (c.message == nullptr)
        {
            EXPECT_EQ(raised, NothingRaised);
            EXPECT_EQ(block.Definitions().size(), 1u);
        }
        else
        {
            EXPECT_EQ(raised, LogicText("EPB::Define", c.message));
            EXPECT_TRUE(block.EventBuffer().empty());
        }
    }
}

TEST(EventBlock, DeliversOnlyGrowthAndOnlyOnce)
{
    EPB block;
    Recorder a, b, c;
    block.Define(CWideString(u"A"), &a);
    block.Define(CWideString(u"B"), &b);
    block.Define(CWideString(u"C"), &c);
    GiveBase(block, Answer({{"A", 1}, {"B", 1}, {"C", 1}}));
    std::vector<uint8_t> answer = Answer({{"A", 4}, {"B", 1}, {"C", 1}});
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.FireActions(nullptr);
    answer = Answer({{"A", 6}, {"B", 1}, {"C", 0}});  // C went down: not a post
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.FireActions(nullptr);
    block.FireActions(nullptr);  // nothing new

    ASSERT_EQ(a.calls.size(), 2u);
    EXPECT_EQ(a.calls[0].count, 3);
    EXPECT_EQ(a.calls[1].count, 2);
    EXPECT_EQ(a.calls[1].name, "A");
    EXPECT_TRUE(b.calls.empty());
    EXPECT_TRUE(c.calls.empty());
    EXPECT_EQ(block.EventBuffer(), answer);
}

TEST(EventBlock, FailingHandlerEndsOnlyItsOwnEvent)
{
    EPB block;
    Recorder failing, afterFailing, other;
    failing.raise = true;
    block.Define(CWideString(u"A"), &failing);
    block.Define(CWideString(u"A"), &afterFailing);
    block.Define(CWideString(u"B"), &other);
    GiveBase(block, Answer({{"A", 1}, {"B", 1}}));

    std::vector<uint8_t> answer = Answer({{"A", 2}, {"B", 3}});
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    EXPECT_NO_THROW(block.FireActions(nullptr));
    EXPECT_EQ(failing.calls.size(), 1u);
    EXPECT_TRUE(afterFailing.calls.empty());
    ASSERT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(other.calls[0].count, 2);
}

TEST(EventBlock, RemovedHandlerKeepsTheNameRequested)
{
    EPB block;
    Recorder kept, removed;
    block.Define(CWideString(u"A"), &removed);
    block.Define(CWideString(u"B"), &kept);
    block.Define(CWideString(u"B"), &removed);
    GiveBase(block, Answer({{"A", 1}, {"B", 1}}));
    std::vector<uint8_t> before = block.EventBuffer();

    block.RemoveHandler(&removed);
    EXPECT_EQ(block.EventBuffer(), before);
    ASSERT_EQ(block.Definitions().size(), 2u);
    EXPECT_TRUE(block.Definitions()[0]->handlers.empty());

    std::vector<uint8_t> answer = Answer({{"A", 2}, {"B", 2}});
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.FireActions(nullptr);
    EXPECT_TRUE(removed.calls.empty());
    EXPECT_EQ(kept.calls.size(), 1u);
}

// Posts the server counted before a handler was there are never its posts:
// a new name, and a name that gains a handler after it had none, deliver only
// growth beyond the base their next answer gives them, whether DefineEvent
// took it or the dispatch does.
TEST(EventBlock, NamesWithoutABaseTakeItFromTheirNextAnswer)
{
    EPB block;
    Recorder a, b, first, later;
    block.Define(CWideString(u"A"), &a);
    GiveBase(block, Answer({{"A", 3}}));
    block.Define(CWideString(u"B"), &b);  // new: no base
    block.Define(CWideString(u"C"), &first);
    GiveBase(block, Answer({{"A", 5}, {"B", 9}, {"C", 2}}));
    EXPECT_EQ(block.EventBuffer(), Answer({{"A", 3}, {"B", 9}, {"C", 2}})) << "the old name keeps its base";

    block.RemoveHandler(&first);
    std::vector<uint8_t> answer = Answer({{"A", 5}, {"B", 10}, {"C", 4}});  // C posted with nobody there
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.Define(CWideString(u"C"), &later);  // the answer is still undelivered
    EXPECT_TRUE(block.NeedsBase());
    EXPECT_EQ(block.EventBuffer(), Answer({{"A", 3}, {"B", 9}, {"C", 0}}));

    // No base taken before the answer came: the dispatch takes it.
    block.FireActions(nullptr);
    EXPECT_FALSE(block.NeedsBase());
    answer = Answer({{"A", 5}, {"B", 10}, {"C", 5}});
    ASSERT_TRUE(block.StoreAnswer(answer.data(), static_cast<int>(answer.size())));
    block.FireActions(nullptr);

    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].count, 2);
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0].count, 1);
    EXPECT_TRUE(first.calls.empty());
    ASSERT_EQ(later.calls.size(), 1u);
    EXPECT_EQ(later.calls[0].count, 1);
}

TEST(EventBlock, AnswersThatDoNotMatchTheBlockAreRefused)
{
    EPB block;
    Recorder handler;
    block.Define(CWideString(u"A"), &handler);
    std::vector<uint8_t> longer = Answer({{"A", 2}, {"B", 2}});
    EXPECT_FALSE(block.StoreAnswer(longer.data(), static_cast<int>(longer.size())));
    EXPECT_EQ(block.ResultBuffer(), Answer({{"A", 0}}));

    // Same length, other name length: the walk would leave the block.
    std::vector<uint8_t> garbled = Answer({{"A", 2}});
    garbled[1] = 200;
    ASSERT_TRUE(block.StoreAnswer(garbled.data(), static_cast<int>(garbled.size())));
    EXPECT_EQ(MessageOf([&] { block.FireActions(nullptr); }),
              LogicText("EPB::FireActions", "Internal buffer size error"));
    EXPECT_TRUE(handler.calls.empty());
}

class EventQueueFake : public FakeTest
{
protected:
    void SetUp() override
    {
        FakeTest::SetUp();
        db = NewDatabase();
        db->Connect();
    }

    fbl_internals::DatabaseImpl& Impl() { return *dynamic_cast<fbl_internals::DatabaseImpl*>(db.intf()); }
    EventQueue Queue() { return EventQueue(Impl()); }

    // The answer as the client library delivers it: on a thread of its own.
    void Deliver(const std::vector<uint8_t>& answer)
    {
        std::thread library([&] {
            EventQueue::Answer(&Impl(), static_cast<ISC_USHORT>(answer.size()), answer.data());
        });
        library.join();
    }

    FBL::Database db;
};

TEST_F(EventQueueFake, HandlersRunOnlyInsideDispatchOnTheCallingThread)
{
    Recorder a, b;
    db->DefineEvent(CWideString(u"A"), &a);
    db->DefineEvent(CWideString(u"B"), &b);
    EXPECT_TRUE(Queue().Queued());
    int queued = Fake().CountOf("isc_que_events");

    db->DispatchEvents();  // no answer yet
    EXPECT_EQ(Fake().CountOf("isc_que_events"), queued);

    Deliver(Answer({{"A", 1}, {"B", 3}}));
    EXPECT_FALSE(Queue().Queued());
    EXPECT_TRUE(Queue().Pending());
    EXPECT_TRUE(b.calls.empty());

    db->DispatchEvents();
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0].count, 2);
    EXPECT_EQ(b.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(b.calls[0].database, db.intf());
    EXPECT_TRUE(a.calls.empty());
    EXPECT_EQ(Fake().CountOf("isc_que_events"), queued + 1);  // asked again
    EXPECT_TRUE(Queue().Queued());

    // The library also calls back with nothing (on cancel, on a lost server).
    Deliver({});
    db->DispatchEvents();
    EXPECT_EQ(b.calls.size(), 1u);
}

TEST_F(EventQueueFake, DefineEventWaitsForTheServersCountOfANewName)
{
    Recorder handler;
    Fake().eventPosts["A"] = 6;  // posted before anyone here asked
    db->DefineEvent(CWideString(u"A"), &handler);
    EXPECT_EQ(Fake().CountOf("isc_que_events"), 2);
    EXPECT_EQ(Fake().eventBlock, Answer({{"A", 7}})) << "asked again from the server's count";
    EXPECT_TRUE(Queue().Queued());

    Deliver(Answer({{"A", 8}}));
    db->DispatchEvents();
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].count, 1);
}

TEST_F(EventQueueFake, WithoutATimelyCountTheFirstAnswerGivesTheBase)
{
    Recorder handler;
    Fake().answerNewNames = false;
    Impl().SetEventBaseWait(std::chrono::milliseconds(20));
    db->DefineEvent(CWideString(u"A"), &handler);
    EXPECT_TRUE(Queue().Queued());
    EXPECT_EQ(Fake().eventBlock, Answer({{"A", 0}}));

    Deliver(Answer({{"A", 5}}));
    db->DispatchEvents();
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(Fake().eventBlock, Answer({{"A", 5}}));
    Deliver(Answer({{"A", 6}}));
    db->DispatchEvents();
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].count, 1);
}

TEST_F(EventQueueFake, AnswerToACancelledRequestIsDropped)
{
    Recorder handler;
    db->DefineEvent(CWideString(u"A"), &handler);
    Queue().Cancel();
    EXPECT_EQ(Fake().CountOf("isc_cancel_events"), 1);

    Deliver(Answer({{"A", 5}}));  // too late
    EXPECT_FALSE(Queue().Pending());
    EXPECT_EQ(Queue().Block()->ResultBuffer(), Answer({{"A", 1}}));

    Queue().Queue();
    Deliver(Answer({{"A", 2}}));
    Deliver(Answer({{"A", 9}}));  // a second answer to one request
    db->DispatchEvents();
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].count, 1);
}

TEST_F(EventQueueFake, OversizedAnswerIsReportedByTheNextCalls)
{
    Recorder handler;
    db->DefineEvent(CWideString(u"A"), &handler);
    Deliver(Answer({{"A", 2}, {"LONGER", 1}}));
    EXPECT_TRUE(Queue().Failed());
    EXPECT_EQ(MessageOf([&] { db->DispatchEvents(); }), LogicText("Database::DispatchEvents", HandlerError));
    EXPECT_EQ(MessageOf([&] { db->DefineEvent(CWideString(u"B"), &handler); }),
              LogicText("Database::DefineEvent", HandlerError));
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(EventQueueFake, RefusesEmptyNameAndMissingHandlerBeforeAnyCall)
{
    Recorder handler;
    std::string expected = LogicText("Database::DefineEvent", "Null pointer reference detected.");
    EXPECT_EQ(MessageOf([&] { db->DefineEvent(CWideString(), &handler); }), expected);
    EXPECT_EQ(MessageOf([&] { db->DefineEvent(CWideString(u"A"), nullptr); }), expected);
    EXPECT_EQ(Fake().CountOf("isc_que_events"), 0);
    EXPECT_EQ(Queue().Block(), nullptr);
}

TEST_F(EventQueueFake, DisconnectCancelsAndDropsTheBlock)
{
    Recorder handler;
    db->DefineEvent(CWideString(u"A"), &handler);
    db->Disconnect();
    EXPECT_EQ(Fake().CountOf("isc_cancel_events"), 1);
    EXPECT_EQ(Queue().Block(), nullptr);
    EXPECT_FALSE(Queue().Queued());
    EXPECT_NO_THROW(db->DispatchEvents());

    // Not connected: the name is kept, the request cannot go out.
    EXPECT_EQ(MessageOf([&] { db->DefineEvent(CWideString(u"A"), &handler); }),
              LogicText("Database::QueueEvents", "Database is not connected"));
    ASSERT_NE(Queue().Block(), nullptr);
    EXPECT_EQ(MessageOf([&] { db->DispatchEvents(); }),
              LogicText("Database::DispatchEvents", "Database is not connected."));
}

TEST_F(EventQueueFake, FailedClientCallsRaiseEngineErrors)
{
    Recorder handler;
    Fake().failures["isc_que_events"] = {{335544721}};
    std::string raised = MessageOf([&] { db->DefineEvent(CWideString(u"A"), &handler); });
    EXPECT_NE(raised.find("Context: Database::QueueEvents\nMessage: isc_que_events failed\n"), std::string::npos)
        << raised;
    EXPECT_FALSE(Queue().Queued());

    db->DefineEvent(CWideString(u"A"), &handler);  // queues now
    Fake().failures["isc_cancel_events"] = {{335544721}};
    raised = MessageOf([&] { db->RemoveEventHandler(&handler); });
    EXPECT_NE(raised.find("Context: Database::CancelEvents\nMessage: isc_cancel_events failed\n"), std::string::npos)
        << raised;
    // The request counts as given up: a late answer to it is not taken.
    Deliver(Answer({{"A", 4}}));
    EXPECT_FALSE(Queue().Pending());
}

}  // namespace
}  // namespace fbltest
