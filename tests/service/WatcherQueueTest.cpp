// The watcher's work queue: order of priorities, first-in-first-out among
// equals, stopping, restarting, and many posting threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/WorkQueue.h"

namespace {

using telu::CPrioQueuedThread;
using telu::CRCPtr;
using telu::CScanningUnit;
using telu::CWorkingThreadMessage;

std::atomic<int> g_liveMessages{0};

class Tagged : public CWorkingThreadMessage
{
public:
    explicit Tagged(int tag) : tag(tag) { ++g_liveMessages; }
    ~Tagged() override { --g_liveMessages; }
    int Execute(CScanningUnit&) override { return 0; }
    const int tag;
};

using Holder = CRCPtr<CWorkingThreadMessage>;

// Records the tags in the order the worker takes them; the worker can be
// held inside a message until released.
class RecordingQueue : public CPrioQueuedThread<Holder>
{
public:
    ~RecordingQueue() override { StopThread(true); }

    std::vector<int> Taken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }
    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_taken.size() >= count; });
    }
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_inside; });
    }
    std::atomic<int> exits{0};

protected:
    void ProcessMessage(Holder& message) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_taken.push_back(static_cast<Tagged*>(message.get())->tag);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_holding; });
        m_inside = false;
    }
    void OnThreadExit() override
    {
        ++exits;
        CPrioQueuedThread::OnThreadExit();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_taken;
    bool m_holding = false;
    bool m_inside = false;
};

TEST(WatcherQueue, HigherPrioritiesFirstAndEqualOnesInPostingOrder)
{
    RecordingQueue queue;
    ASSERT_TRUE(queue.StartThread());
    EXPECT_FALSE(queue.StartThread());
    // The worker is held in a first message while the rest is posted.
    queue.Hold();
    queue.Post(Holder(new Tagged(0)), 1);
    ASSERT_TRUE(queue.WaitUntilHeld());
    struct Post
    {
        int tag;
        uint16_t priority;
    };
    // Priorities 2, 12, 8, 12, then many equal ones: renames A->B, B->C ...
    const Post posts[] = {{1, 2},  {2, 12}, {3, 8},  {4, 12}, {5, 5},  {6, 5},  {7, 5},  {8, 5},
                          {9, 5},  {10, 5}, {11, 5}, {12, 5}, {13, 5}, {14, 5}, {15, 8}, {16, 12}};
    for (const Post& p : posts)
        queue.Post(Holder(new Tagged(p.tag)), p.priority);
    queue.Release();
    ASSERT_TRUE(queue.WaitForCount(1 + std::size(posts)));
    const std::vector<int> expected = {0, 2, 4, 16, 3, 15, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1};
    EXPECT_EQ(queue.Taken(), expected);
}

TEST(WatcherQueue, StopDiscardsQueuedEntriesWhileTheCurrentOneFinishes)
{
    const int liveBefore = g_liveMessages.load();
    RecordingQueue queue;
    queue.StartThread();
    queue.Hold();
    queue.Post(Holder(new Tagged(1)), 5);
    ASSERT_TRUE(queue.WaitUntilHeld());
    for (int i = 2; i <= 50; ++i)
        queue.Post(Holder(new Tagged(i)), 5);

    std::thread stopper([&] { EXPECT_TRUE(queue.StopThread(true)); });
    // The discarded messages are released at once; the current one is not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_liveMessages.load() != liveBefore + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(g_liveMessages.load(), liveBefore + 1);
    queue.Release();
    stopper.join();
    EXPECT_EQ(queue.Taken(), std::vector<int>{1});
    EXPECT_EQ(queue.exits.load(), 1);
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(g_liveMessages.load(), liveBefore);
    // A second stop finds no worker and returns at once.
    EXPECT_TRUE(queue.StopThread(true));
}

// The message being finished during a stop posts more work (a scan posts its
// subfolders): the stop still ends the worker, and the work waits for the
// next start.
TEST(WatcherQueue, StopEndsTheWorkerAlsoWhenTheCurrentMessagePostsMore)
{
    const int liveBefore = g_liveMessages.load();
    RecordingQueue queue;
    queue.StartThread();
    queue.Hold();
    queue.Post(Holder(new Tagged(1)), 5);
    queue.Post(Holder(new Tagged(2)), 5);
    ASSERT_TRUE(queue.WaitUntilHeld());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        queue.StopThread(true);
        stopped = true;
    });
    // The stop has begun once the queued message is released.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_liveMessages.load() != liveBefore + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    queue.Post(Holder(new Tagged(3)), 5);
    queue.Release();
    while (!stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stopped.load()) << "the stop waits for a worker that took the new work";
    stopper.join();
    EXPECT_EQ(queue.Taken(), std::vector<int>{1});
    EXPECT_EQ(queue.QueuedCount(), 1u);
    ASSERT_TRUE(queue.StartThread());
    ASSERT_TRUE(queue.WaitForCount(2));
    EXPECT_EQ(queue.Taken(), (std::vector<int>{1, 3}));
}

TEST(WatcherQueue, PostsAfterAStopWaitForTheNextStart)
{
    RecordingQueue queue;
    queue.StartThread();
    queue.StopThread(true);
    queue.Post(Holder(new Tagged(7)), 3);
    queue.Post(Holder(new Tagged(8)), 9);
    EXPECT_EQ(queue.QueuedCount(), 2u);
    EXPECT_TRUE(queue.Taken().empty());
    ASSERT_TRUE(queue.StartThread());
    ASSERT_TRUE(queue.WaitForCount(2));
    EXPECT_EQ(queue.Taken(), (std::vector<int>{8, 7}));
}

TEST(WatcherQueue, ManyPostersLoseNothingAndKeepEachPostersOrder)
{
    const int liveBefore = g_liveMessages.load();
    {
        RecordingQueue queue;
        queue.StartThread();
        constexpr int kThreads = 8;
        constexpr int kEach = 500;
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    queue.Post(Holder(new Tagged(t * kEach + i)), 4);
            });
        for (std::thread& poster : posters)
            poster.join();
        ASSERT_TRUE(queue.WaitForCount(kThreads * kEach));
        const std::vector<int> taken = queue.Taken();
        ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kEach));
        std::vector<int> last(kThreads, -1);
        for (int tag : taken)
        {
            EXPECT_GT(tag % kEach, last[tag / kEach]);
            last[tag / kEach] = tag % kEach;
        }
    }
    EXPECT_EQ(g_liveMessages.load(), liveBefore);
}

TEST(WatcherQueue, IntrusivePointerCountsEveryHolder)
{
    const int liveBefore = g_liveMessages.load();
    Tagged* message = new Tagged(1);
    {
        Holder a(message);
        Holder b = a;
        Holder c;
        c = b;
        c = message;  // the same object again keeps it alive
        Holder d(std::move(b));
        EXPECT_EQ(g_liveMessages.load(), liveBefore + 1);
        a = nullptr;
        c = nullptr;
        EXPECT_EQ(g_liveMessages.load(), liveBefore + 1);
    }
    EXPECT_EQ(g_liveMessages.load(), liveBefore);
}

}  // namespace
