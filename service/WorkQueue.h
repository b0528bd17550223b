#pragma once
// The watcher's work queue: reference-counted units of work, the intrusive
// pointer that holds them, and a priority queue with one worker thread.
//
// Entries of equal priority come out in the order they were posted (a
// sequence number breaks ties): two renames A->B and B->C must not swap.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace telu {

class CScanningUnit;

// One unit of work for the worker. Created with count 0; lives as long as a
// CRCPtr holds it.
class CWorkingThreadMessage
{
public:
    virtual ~CWorkingThreadMessage() = default;
    // Non-zero: the database may have changed.
    virtual int Execute(CScanningUnit& unit) = 0;
    int32_t AddRef() { return ++m_refCount; }
    int32_t Release()
    {
        const int32_t left = --m_refCount;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<int32_t> m_refCount{0};
};

template <class T>
class CRCPtr
{
public:
    CRCPtr() = default;
    CRCPtr(T* object) : m_object(object)
    {
        if (m_object)
            m_object->AddRef();
    }
    CRCPtr(const CRCPtr& other) : CRCPtr(other.m_object) {}
    CRCPtr(CRCPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~CRCPtr()
    {
        if (m_object)
            m_object->Release();
    }
    CRCPtr& operator=(T* object)
    {
        // The new object first, so that assigning a pointer to itself keeps it.
        if (object)
            object->AddRef();
        T* old = std::exchange(m_object, object);
        if (old)
            old->Release();
        return *this;
    }
    CRCPtr& operator=(const CRCPtr& other) { return *this = other.m_object; }
    CRCPtr& operator=(CRCPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A max-heap of (priority, message) served by one worker thread. Any thread
// may Post; ProcessMessage runs on the worker outside the lock, so a message
// may post further messages.
template <class Holder>
class CPrioQueuedThread
{
public:
    struct Entry
    {
        uint16_t priority = 0;
        uint64_t sequence = 0;
        Holder message;
    };

    CPrioQueuedThread() = default;
    CPrioQueuedThread(const CPrioQueuedThread&) = delete;
    CPrioQueuedThread& operator=(const CPrioQueuedThread&) = delete;
    // Derived classes must stop the worker in their own destructor: the
    // worker calls their overrides.
    virtual ~CPrioQueuedThread()
    {
        StopThread(true);
        JoinFinishedWorker();
    }

    // True only when this call created the worker.
    bool StartThread()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_running)
            return false;
        // A worker that ended by itself may still be leaving its procedure.
        if (m_worker.joinable())
            m_worker.join();
        m_running = true;
        m_stopping = false;
        m_signalled = !m_heap.empty();  // a stop left it set
        m_worker = std::thread(&CPrioQueuedThread::QueueWorkerThread, this);
        return true;
    }

    // False when the message was merged into work still queued (MergeLocked)
    // and adds nothing of its own.
    bool Post(const Holder& message, uint16_t priority)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        priority = OrderLocked(message, priority);
        if (MergeLocked(message, priority))
            return false;
        m_heap.push_back(Entry{priority, m_nextSequence++, message});
        std::push_heap(m_heap.begin(), m_heap.end(), Less);
        m_signalled = true;
        m_event.notify_all();
        return true;
    }

    // Waits for work and takes the most urgent entry; false: the worker is to
    // end (woken with an empty heap, which only a stop does).
    bool Pop(Entry& out)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;)
        {
            m_event.wait(lock, [this] { return m_signalled || m_stopping; });
            // A stop ends the worker also when the message it was finishing
            // posted more work (which waits for the next start).
            if (m_heap.empty() || m_stopping)
                return false;
            std::pop_heap(m_heap.begin(), m_heap.end(), Less);
            out = std::move(m_heap.back());
            m_heap.pop_back();
            if (m_heap.empty())
                m_signalled = false;
            if (TakeLocked(out.message))
                return true;
        }
    }

    // Discards every queued entry and wakes the worker so that it ends; with
    // wait, returns once it has ended. The message being processed finishes.
    bool StopThread(bool wait)
    {
        std::vector<Entry> discarded;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_running)
                return true;
            discarded.swap(m_heap);
            DiscardLocked();
            m_stopping = true;
            m_signalled = true;
            m_event.notify_all();
        }
        discarded.clear();  // releases the messages outside the lock
        if (wait && std::this_thread::get_id() != m_workerId.load())
            JoinFinishedWorker();
        return true;
    }

    size_t QueuedCount() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_heap.size();
    }
    bool IsRunning() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_running;
    }

protected:
    virtual void ProcessMessage(Holder& message) = 0;
    // These run under the queue's lock. OrderLocked: the priority a message
    // being posted is queued with (at most the one asked for). MergeLocked: true when a message being
    // posted is taken in by queued work (it is then not queued). TakeLocked:
    // a message leaves the queue to run; false when it was merged into
    // another and is dropped (the worker waits for the next one).
    virtual uint16_t OrderLocked(const Holder&, uint16_t priority) { return priority; }
    virtual bool MergeLocked(const Holder&, uint16_t) { return false; }
    virtual bool TakeLocked(Holder&) { return true; }
    // The queue was emptied by a stop.
    virtual void DiscardLocked() {}
    virtual void OnThreadStart() {}
    // The worker's last act; overrides call it at their end.
    virtual void OnThreadExit()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
        m_exited.notify_all();
    }

private:
    static bool Less(const Entry& a, const Entry& b)
    {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        return a.sequence > b.sequence;  // earlier posts are more urgent
    }

    void QueueWorkerThread()
    {
        m_workerId = std::this_thread::get_id();
        {
            // No virtual call before the owner is built: the first post (or a
            // stop) comes after construction.
            std::unique_lock<std::mutex> lock(m_lock);
            m_event.wait(lock, [this] { return m_signalled; });
        }
        OnThreadStart();
        for (;;) {
            Entry entry;
            if (!Pop(entry))
                break;
            ProcessMessage(entry.message);
        }
        OnThreadExit();
    }

    void JoinFinishedWorker()
    {
        std::lock_guard<std::mutex> join(m_joinLock);
        std::thread worker;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_exited.wait(lock, [this] { return !m_running; });
            worker.swap(m_worker);
        }
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
        else if (worker.joinable())
            worker.detach();
    }

    std::vector<Entry> m_heap;
    uint64_t m_nextSequence = 0;
    mutable std::mutex m_lock;
    std::mutex m_joinLock;
    std::condition_variable m_event;
    std::condition_variable m_exited;
    bool m_signalled = false;
    bool m_stopping = false;
    bool m_running = false;
    std::thread m_worker;
    std::atomic<std::thread::id> m_workerId{};
};

}  // namespace telu
