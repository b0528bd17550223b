#include "platform/MessageQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/Win32Error.h"

namespace {

using platform::Message;

// A thread that runs a message loop and records what it dispatched.
class LoopThread {
 public:
  LoopThread() {
    std::promise<uint32_t> started;
    auto id = started.get_future();
    thread_ = std::thread([this, &started] {
      platform::Message ignored;
      platform::PeekMessage(ignored, platform::PM_NOREMOVE);  // makes the queue
      window_ = platform::CreateMessageWindow([this](const Message& m) { seen_.push_back(m); });
      started.set_value(platform::GetCurrentThreadId());
      Message message;
      while (platform::GetMessage(message) != 0) {
        if (message.window == 0) threadMessages_.push_back(message);
        platform::DispatchMessage(message);
      }
      quitCode_ = static_cast<int>(message.wParam);
    });
    threadId_ = id.get();
  }
  ~LoopThread() {
    if (thread_.joinable()) {
      platform::PostThreadMessage(threadId_, platform::WM_QUIT, 0, 0);
      thread_.join();
    }
  }
  void Join() { thread_.join(); }

  uint32_t threadId_ = 0;
  platform::WindowHandle window_ = 0;
  std::vector<Message> seen_;
  std::vector<Message> threadMessages_;
  int quitCode_ = -1;

 private:
  std::thread thread_;
};

TEST(MessageQueue, ThreadAndWindowMessagesArriveInOrderAndQuitEndsTheLoop) {
  LoopThread loop;
  ASSERT_NE(loop.window_, 0u);
  EXPECT_TRUE(platform::PostThreadMessage(loop.threadId_, platform::WM_USER + 1, 10, -1));
  EXPECT_TRUE(platform::PostWindowMessage(loop.window_, platform::WM_USER + 2, 20, -2));
  EXPECT_TRUE(platform::PostThreadMessage(loop.threadId_, platform::WM_USER + 3, 30, -3));
  EXPECT_TRUE(platform::PostThreadMessage(loop.threadId_, platform::WM_QUIT, 7, 0));
  loop.Join();
  EXPECT_EQ(loop.quitCode_, 7);
  ASSERT_EQ(loop.threadMessages_.size(), 2u);
  EXPECT_EQ(loop.threadMessages_[0].message, platform::WM_USER + 1u);
  EXPECT_EQ(loop.threadMessages_[1].lParam, -3);
  ASSERT_EQ(loop.seen_.size(), 1u);
  EXPECT_EQ(loop.seen_[0].window, loop.window_);
  EXPECT_EQ(loop.seen_[0].wParam, 20u);
}

TEST(MessageQueue, PostingToUnknownTargetsDoesNothing) {
  platform::SetLastError(0);
  // A thread id that has no queue: the id of a thread that has ended.
  uint32_t ended = 0;
  std::thread([&ended] { ended = platform::GetCurrentThreadId(); }).join();
  EXPECT_FALSE(platform::PostThreadMessage(ended, platform::WM_USER, 0, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(platform::PostWindowMessage(999999, 1, 1, 1));

  // A destroyed window takes nothing, also what was queued before.
  std::vector<Message> seen;
  platform::WindowHandle window = platform::CreateMessageWindow([&seen](const Message& m) { seen.push_back(m); });
  EXPECT_TRUE(platform::PostWindowMessage(window, platform::WM_USER, 1, 0));
  platform::DestroyMessageWindow(window);
  EXPECT_FALSE(platform::PostWindowMessage(window, platform::WM_USER, 2, 0));
  Message message;
  while (platform::PeekMessage(message, platform::PM_REMOVE)) platform::DispatchMessage(message);
  EXPECT_TRUE(seen.empty());
}

TEST(MessageQueue, RegisteredTargetGetsPostsUntilUnregistered) {
  struct Target : platform::IMessageTarget {
    void Post(uint32_t message, uintptr_t, intptr_t) override { posted.push_back(message); }
    std::vector<uint32_t> posted;
  } target;
  platform::WindowHandle handle = platform::RegisterMessageTarget(&target);
  platform::WindowHandle other = platform::RegisterMessageTarget(&target);
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, other);
  EXPECT_TRUE(platform::PostWindowMessage(handle, 5, 0, 0));
  platform::UnregisterMessageTarget(handle);
  EXPECT_FALSE(platform::PostWindowMessage(handle, 6, 0, 0));
  EXPECT_TRUE(platform::PostWindowMessage(other, 7, 0, 0));
  platform::UnregisterMessageTarget(other);
  EXPECT_EQ(target.posted, (std::vector<uint32_t>{5, 7}));
}

TEST(MessageQueue, WaitSourcesAreServedOnTheLoopThreadWhileItWaits) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<int> served{0};
  std::thread::id servedOn;
  std::promise<uint32_t> started;
  auto id = started.get_future();
  std::thread loop([&] {
    ASSERT_EQ(platform::AddWaitSource(fd, [&] {
      uint64_t value;
      if (::read(fd, &value, sizeof value) == sizeof value) {
        servedOn = std::this_thread::get_id();
        ++served;
        // A source may end its own watch from inside its callback.
        if (served == 2) platform::RemoveWaitSource(fd);
      }
    }), 0u);
    EXPECT_EQ(platform::AddWaitSource(fd, [] {}), platform::ERROR_INVALID_PARAMETER);
    started.set_value(platform::GetCurrentThreadId());
    platform::RunMessageLoop();
    EXPECT_EQ(servedOn, std::this_thread::get_id());
  });
  uint32_t threadId = id.get();
  auto signal = [fd] {
    uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  };
  signal();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  signal();
  while (served < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  signal();  // no longer watched
  platform::PostThreadMessage(threadId, platform::WM_QUIT, 0, 0);
  loop.join();
  EXPECT_EQ(served, 2);
  ::close(fd);
}

TEST(MessageQueue, ManyPostersLoseNoMessage) {
  LoopThread loop;
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&loop, p] {
      for (int i = 0; i < kEach; ++i) platform::PostThreadMessage(loop.threadId_, platform::WM_USER, p, i);
    });
  }
  for (auto& poster : posters) poster.join();
  platform::PostThreadMessage(loop.threadId_, platform::WM_QUIT, 0, 0);
  loop.Join();
  ASSERT_EQ(loop.threadMessages_.size(), static_cast<size_t>(kPosters * kEach));
  std::vector<intptr_t> next(kPosters, 0);
  for (const Message& m : loop.threadMessages_) {
    EXPECT_EQ(m.lParam, next[m.wParam]++);  // each poster's messages in its order
  }
}

TEST(MessageQueue, WaitMessageTimesOutAndPeekLeavesTheMessage) {
  EXPECT_FALSE(platform::WaitMessage(std::chrono::milliseconds(20)));
  platform::PostThreadMessage(platform::GetCurrentThreadId(), platform::WM_USER, 1, 2);
  EXPECT_TRUE(platform::WaitMessage(std::chrono::milliseconds(-1)));
  Message message;
  EXPECT_TRUE(platform::PeekMessage(message, platform::PM_NOREMOVE));
  EXPECT_EQ(platform::QueuedMessageCount(), 1u);
  EXPECT_TRUE(platform::PeekMessage(message, platform::PM_REMOVE));
  EXPECT_EQ(platform::QueuedMessageCount(), 0u);
  EXPECT_FALSE(platform::PeekMessage(message, platform::PM_REMOVE));
}

}  // namespace
