#include "fbl/EventQueue.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/EventBlock.h"

namespace fbl_internals {
namespace {

constexpr const char* HandlerError = "An error condition was detected by the asynchronous EventHandler() method.";

// Guards the hand-over between the client library's thread and the owning
// thread: the result buffer and the flags while a request is out. Held only
// for a few stores, never across a client call.
std::mutex& AnswerLock()
{
    static std::mutex lock;
    return lock;
}

// Signalled whenever an answer closes a request.
std::condition_variable& AnswerArrived()
{
    static std::condition_variable arrived;
    return arrived;
}

}  // namespace

void EventQueue::Define(const CWideString& name, FBL::EventInterface* handler)
{
    if (name.IsEmpty() || handler == nullptr)
        throw ExceptionImpl("Database::DefineEvent", "Null pointer reference detected.");
    if (m_db.m_eventError.load())
        throw ExceptionImpl("Database::DefineEvent", "%s", HandlerError);
    if (m_db.m_events == nullptr)
    {
        m_db.m_events = new (std::nothrow) EPB;
        if (m_db.m_events == nullptr)
            throw ExceptionImpl("Database::DefineEvent", "out of memory");
    }
    Cancel();
    m_db.m_events->Define(name, handler);
    Queue();
    if (m_db.m_events->NeedsBase())
        AwaitBase();
}

void EventQueue::AwaitBase()
{
    {
        std::unique_lock<std::mutex> lock(AnswerLock());
        // No answer in time: the first answer that comes gives the base
        // at the dispatch, and the posts made until then go undelivered.
        if (!AnswerArrived().wait_for(lock, m_db.m_eventBaseWait, [&] { return !m_db.m_eventsQueued.load(); }))
            return;
    }
    // An empty or oversized answer gives no base; the dispatch goes on from it.
    if (!m_db.m_eventsPending.load())
        return;
    m_db.m_events->TakeBase();
    // Counts that grew for the names that had a base come back at once.
    Queue();
}

void EventQueue::Dispatch()
{
    if (m_db.m_events == nullptr || m_db.m_eventsQueued.load(std::memory_order_acquire))
        return;
    if (!m_db.Connected())
        throw ExceptionImpl("Database::DispatchEvents", "Database is not connected.");
    if (m_db.m_eventError.load())
        throw ExceptionImpl("Database::DispatchEvents", "%s", HandlerError);
    if (m_db.m_eventsPending.load())
        m_db.m_events->FireActions(&m_db);
    // A handler may have cleared the events; Queue checks for the block again.
    Queue();
}

void EventQueue::RemoveHandler(FBL::EventInterface* handler)
{
    if (m_db.m_events == nullptr)
        return;
    Cancel();
    m_db.m_events->RemoveHandler(handler);
    Queue();
}

void EventQueue::Clear()
{
    Cancel();
    delete m_db.m_events;
    m_db.m_events = nullptr;
    m_db.m_eventId = 0;
}

void EventQueue::Queue()
{
    if (m_db.m_events == nullptr || m_db.m_eventsQueued.load())
        return;
    if (!m_db.Connected())
        throw ExceptionImpl("Database::QueueEvents", "Database is not connected");

    {
        std::lock_guard<std::mutex> lock(AnswerLock());
        m_db.m_eventsPending.store(false);
        m_db.m_eventsQueued.store(true);
    }
    const std::vector<uint8_t>& block = m_db.m_events->EventBuffer();
    GDSImpl& gds = *m_db.GetGDS();
    StatusVector status;
    GDSLock lock(gds);
    gds.Call().isc_que_events(status, &m_db.m_handle, &m_db.m_eventId, static_cast<short>(block.size()), block.data(),
                              &EventQueue::Answer, &m_db);
    if (status.Errors())
    {
        {
            std::lock_guard<std::mutex> answerLock(AnswerLock());
            m_db.m_eventsQueued.store(false);
        }
        m_db.m_eventId = 0;
        throw ExceptionImpl(gds, status, "Database::QueueEvents", "isc_que_events failed");
    }
}

void EventQueue::Cancel()
{
    if (m_db.m_events == nullptr || !m_db.m_eventsQueued.load())
        return;
    if (!m_db.Connected())
        throw ExceptionImpl("Database::CancelEvents", "Database is not connected");

    // Close the request to answers first: whatever the library delivers from
    // now on, during the cancel or late, belongs to a request we gave up.
    {
        std::lock_guard<std::mutex> lock(AnswerLock());
        if (!m_db.m_eventsQueued.load())
            return;  // answered meanwhile: nothing left to cancel
        m_db.m_eventsQueued.store(false);
    }
    GDSImpl& gds = *m_db.GetGDS();
    StatusVector status;
    {
        GDSLock lock(gds);
        gds.Call().isc_cancel_events(status, &m_db.m_handle, &m_db.m_eventId);
        if (status.Errors())
            throw ExceptionImpl(gds, status, "Database::CancelEvents", "isc_cancel_events failed");
    }
    m_db.m_eventId = 0;
    m_db.m_eventError.store(false);
}

void EventQueue::Answer(void* database, ISC_USHORT length, const ISC_UCHAR* bytes)
{
    auto* db = static_cast<DatabaseImpl*>(database);
    std::lock_guard<std::mutex> lock(AnswerLock());
    if (!db->m_eventsQueued.load())
        return;
    if (length != 0 && bytes != nullptr)
    {
        if (db->m_events->StoreAnswer(bytes, length))
            db->m_eventsPending.store(true);
        else
            db->m_eventError.store(true);
    }
    // Last: the owning thread reads the buffer once it sees this.
    db->m_eventsQueued.store(false, std::memory_order_release);
    AnswerArrived().notify_all();
}

bool EventQueue::Queued() const
{
    return m_db.m_eventsQueued.load();
}

bool EventQueue::Pending() const
{
    return m_db.m_eventsPending.load();
}

bool EventQueue::Failed() const
{
    return m_db.m_eventError.load();
}

const EPB* EventQueue::Block() const
{
    return m_db.m_events;
}

}  // namespace fbl_internals
