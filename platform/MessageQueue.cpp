#include "platform/MessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Win32Error.h"

namespace platform {
namespace {

// One thread's queue. Posters reach it through the registry by thread id
// and hold a shared reference while they push, so a thread that ends while
// someone posts never frees a queue under them.
struct ThreadQueue {
  ThreadQueue() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadQueue() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Push(const Message& message) {
    {
      std::lock_guard<std::mutex> guard(lock);
      messages.push_back(message);
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
  }

  bool Take(Message& out, bool remove) {
    std::lock_guard<std::mutex> guard(lock);
    if (messages.empty()) {
      uint64_t drained;
      ssize_t ignored = ::read(wakeFd, &drained, sizeof drained);
      (void)ignored;
      return false;
    }
    out = messages.front();
    if (remove) messages.pop_front();
    return true;
  }

  std::mutex lock;
  std::deque<Message> messages;
  int wakeFd;
  uint32_t threadId = 0;
  // Only the owning thread touches these.
  struct Source {
    std::function<void()> ready;
    uint64_t generation;
    short events = POLLIN;
  };
  std::map<int, Source> sources;
  uint64_t nextGeneration = 1;
  std::map<WindowHandle, WindowProcedure> windows;
};

std::mutex g_threadsLock;
std::map<uint32_t, std::shared_ptr<ThreadQueue>>& Threads() {
  static auto* threads = new std::map<uint32_t, std::shared_ptr<ThreadQueue>>;
  return *threads;
}

// Drops the thread's queue from the registry when the thread ends.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    std::lock_guard<std::mutex> guard(g_threadsLock);
    auto found = Threads().find(queue->threadId);
    if (found != Threads().end() && found->second == queue) Threads().erase(found);
  }
};
thread_local QueueHolder t_queue;

ThreadQueue& OwnQueue() {
  if (!t_queue.queue) {
    auto queue = std::make_shared<ThreadQueue>();
    queue->threadId = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_threadsLock);
    Threads()[queue->threadId] = queue;
    t_queue.queue = std::move(queue);
  }
  return *t_queue.queue;
}

std::shared_ptr<ThreadQueue> QueueOf(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(g_threadsLock);
  auto found = Threads().find(threadId);
  return found == Threads().end() ? nullptr : found->second;
}

// The window registry: handles to targets.
struct WindowRegistry {
  std::mutex lock;
  std::map<WindowHandle, IMessageTarget*> targets;
  WindowHandle next = 1;
};

WindowRegistry& Windows() {
  static auto* registry = new WindowRegistry;
  return *registry;
}

// A window made by CreateMessageWindow: posts go into its thread's queue.
class QueueWindow : public IMessageTarget {
 public:
  explicit QueueWindow(std::weak_ptr<ThreadQueue> queue) : queue_(std::move(queue)) {}
  void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    if (auto queue = queue_.lock()) queue->Push({handle, message, wParam, lParam});
  }
  WindowHandle handle = 0;

 private:
  std::weak_ptr<ThreadQueue> queue_;
};

std::mutex g_queueWindowsLock;
std::map<WindowHandle, std::unique_ptr<QueueWindow>>& QueueWindows() {
  static auto* windows = new std::map<WindowHandle, std::unique_ptr<QueueWindow>>;
  return *windows;
}

// Waits until the queue's eventfd or a source is readable, for at most
// `timeout` (negative: for ever), then runs the ready sources. True when
// the wake-up came from a post.
bool WaitAndServe(ThreadQueue& queue, int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> generations;
  fds.push_back({queue.wakeFd, POLLIN, 0});
  generations.push_back(0);
  for (const auto& [fd, source] : queue.sources) {
    fds.push_back({fd, source.events, 0});
    generations.push_back(source.generation);
  }
  int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  if (ready <= 0) return false;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // A callback may have removed or replaced this source meanwhile.
    auto found = queue.sources.find(fds[i].fd);
    if (found == queue.sources.end() || found->second.generation != generations[i]) continue;
    std::function<void()> callback = found->second.ready;
    callback();
  }
  return fds[0].revents != 0;
}

}  // namespace

uint32_t GetCurrentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

WindowHandle RegisterMessageTarget(IMessageTarget* target) {
  WindowRegistry& registry = Windows();
  std::lock_guard<std::mutex> guard(registry.lock);
  const WindowHandle handle = registry.next++;
  registry.targets[handle] = target;
  return handle;
}

void UnregisterMessageTarget(WindowHandle window) {
  WindowRegistry& registry = Windows();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.targets.erase(window);
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  WindowRegistry& registry = Windows();
  // Held while posting, so that a target is never posted to after it was
  // unregistered.
  std::lock_guard<std::mutex> guard(registry.lock);
  auto found = registry.targets.find(window);
  if (found == registry.targets.end() || found->second == nullptr) return false;
  found->second->Post(message, wParam, lParam);
  return true;
}

WindowHandle CreateMessageWindow(WindowProcedure procedure) {
  ThreadQueue& queue = OwnQueue();
  auto window = std::make_unique<QueueWindow>(t_queue.queue);
  QueueWindow* raw = window.get();
  std::lock_guard<std::mutex> guard(g_queueWindowsLock);
  raw->handle = RegisterMessageTarget(raw);
  queue.windows[raw->handle] = std::move(procedure);
  QueueWindows()[raw->handle] = std::move(window);
  return raw->handle;
}

void DestroyMessageWindow(WindowHandle window) {
  std::unique_ptr<QueueWindow> owned;
  {
    std::lock_guard<std::mutex> guard(g_queueWindowsLock);
    auto found = QueueWindows().find(window);
    if (found == QueueWindows().end()) return;
    owned = std::move(found->second);
    QueueWindows().erase(found);
  }
  UnregisterMessageTarget(window);
  // The procedure itself is dropped by its own thread: DispatchMessage
  // checks the handle is still live before calling it.
  if (t_queue.queue) t_queue.queue->windows.erase(window);
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<ThreadQueue> queue = QueueOf(threadId);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  queue->Push({0, message, wParam, lParam});
  return true;
}

void PostQuitMessage(int exitCode) {
  OwnQueue().Push({0, WM_QUIT, static_cast<uintptr_t>(exitCode), 0});
}

int GetMessage(Message& message) {
  ThreadQueue& queue = OwnQueue();
  while (!queue.Take(message, true)) WaitAndServe(queue, -1);
  return message.message == WM_QUIT ? 0 : 1;
}

bool PeekMessage(Message& message, uint32_t removeFlags) {
  ThreadQueue& queue = OwnQueue();
  WaitAndServe(queue, 0);
  return queue.Take(message, (removeFlags & PM_REMOVE) != 0);
}

bool WaitMessage(std::chrono::milliseconds timeout) {
  ThreadQueue& queue = OwnQueue();
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Message ignored;
  for (;;) {
    if (queue.Take(ignored, false)) return true;
    int waitMs = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      waitMs = static_cast<int>(left.count());
    }
    WaitAndServe(queue, waitMs);
  }
}

void DispatchMessage(const Message& message) {
  if (message.window == 0 || !t_queue.queue) return;
  {
    std::lock_guard<std::mutex> guard(g_queueWindowsLock);
    if (QueueWindows().count(message.window) == 0) {
      t_queue.queue->windows.erase(message.window);
      return;
    }
  }
  auto found = t_queue.queue->windows.find(message.window);
  if (found == t_queue.queue->windows.end()) return;
  WindowProcedure procedure = found->second;
  procedure(message);
}

int RunMessageLoop() {
  Message message;
  while (GetMessage(message) != 0) DispatchMessage(message);
  return static_cast<int>(message.wParam);
}

uint32_t AddWaitSource(int fd, std::function<void()> ready) {
  if (fd < 0 || !ready) return ERROR_INVALID_PARAMETER;
  ThreadQueue& queue = OwnQueue();
  if (queue.sources.count(fd) != 0) return ERROR_INVALID_PARAMETER;
  queue.sources[fd] = {std::move(ready), queue.nextGeneration++};
  return 0;
}

void RemoveWaitSource(int fd) {
  if (t_queue.queue) t_queue.queue->sources.erase(fd);
}

void SetWaitSourceWritable(int fd, bool writable) {
  if (!t_queue.queue) return;
  auto found = t_queue.queue->sources.find(fd);
  if (found != t_queue.queue->sources.end()) found->second.events = writable ? POLLIN | POLLOUT : POLLIN;
}

size_t QueuedMessageCount() {
  ThreadQueue& queue = OwnQueue();
  std::lock_guard<std::mutex> guard(queue.lock);
  return queue.messages.size();
}

}  // namespace platform
