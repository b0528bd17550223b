#pragma once
// Thread message queues and window handles.
//
// Every thread may own one message queue. It is made by the thread's first
// GetMessage, PeekMessage, CurrentMessageQueue or CoInitialize (platform/
// Com.h) and goes when the thread ends. Other threads post into it by the
// thread's id (PostThreadMessage) or through a window handle bound to it
// (PostWindowMessage); posting never blocks on the receiver.
//
// A window handle is an opaque number (never 0) of a registered message
// target. A target is either an object of the caller's (IMessageTarget: it
// is handed each message on the poster's thread and queues it itself) or a
// window made with CreateMessageWindow, whose messages go into its thread's
// queue and reach its procedure in DispatchMessage. Posting to a handle
// nobody registered, or one already unregistered, does nothing.
//
// The message loop waits on an eventfd that posting signals, together with
// the descriptors that other platform facilities add as wait sources (the
// COM sockets of the thread's apartment): while GetMessage waits, a ready
// source's callback runs on the waiting thread, one at a time, so COM calls
// are served on the thread that runs the loop. WM_QUIT ends the loop.
//
// Threading: PostThreadMessage, PostWindowMessage, RegisterMessageTarget,
// UnregisterMessageTarget and DestroyMessageWindow may be called on any
// thread. GetMessage, PeekMessage, DispatchMessage, RunMessageLoop,
// PostQuitMessage, CreateMessageWindow and the wait-source calls act on the
// calling thread's own queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Message numbers the Parts use.
inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// Win32 error of posting to a thread that has no message queue.
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;

using WindowHandle = uintptr_t;

struct Message {
  WindowHandle window = 0;  // 0 for a thread message
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// The calling thread's id as the message functions know it (the kernel's
// thread id), stable for the thread's life.
uint32_t GetCurrentThreadId();

// --------------------------------------------------------------- windows

// A receiver of window messages that queues them itself.
class IMessageTarget {
 public:
  virtual ~IMessageTarget() = default;
  // Called on the poster's thread, with the registry's lock held: must not
  // block and must not register or unregister targets.
  virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

// A new handle for the target (never 0, never one handed out before); the
// target stays the caller's and must stay alive until it is unregistered.
WindowHandle RegisterMessageTarget(IMessageTarget* target);
// After this returns no Post reaches the target any more; an unknown handle
// is ignored.
void UnregisterMessageTarget(WindowHandle window);
// Hands the message to the handle's target. False (and nothing happens) when
// no target is registered under the handle.
bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

using WindowProcedure = std::function<void(const Message& message)>;

// A window on the calling thread's queue (the queue is made when missing):
// what is posted to it is queued there with `window` set to the handle, and
// DispatchMessage on that thread calls the procedure. Destroy it on any
// thread; messages still queued for it are then dropped by DispatchMessage.
WindowHandle CreateMessageWindow(WindowProcedure procedure);
void DestroyMessageWindow(WindowHandle window);

// ------------------------------------------------------- thread messages

// Queues the message for the thread. False, with the last error
// ERROR_INVALID_THREAD_ID (1444), when the thread has no queue (it never
// made one, or it has ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Queues WM_QUIT (wParam = exitCode) for the calling thread.
void PostQuitMessage(int exitCode);

// Waits for the next message of the calling thread's queue, serving ready
// wait sources meanwhile (in the order they became ready). Messages come out
// in the order they were posted. 0 when the message is WM_QUIT, else 1.
int GetMessage(Message& message);

// PeekMessage's remove flags.
inline constexpr uint32_t PM_NOREMOVE = 0x0000;
inline constexpr uint32_t PM_REMOVE = 0x0001;

// Serves the wait sources that are ready now, then looks at the first
// queued message without waiting: false when there is none. With PM_REMOVE
// the message is taken out of the queue.
bool PeekMessage(Message& message, uint32_t removeFlags);

// Waits until a message is queued or the time-out passes, serving wait
// sources meanwhile; true when a message is queued. A negative time-out
// waits for ever.
bool WaitMessage(std::chrono::milliseconds timeout);

// Calls the procedure of the message's window when that window belongs to
// the calling thread and still exists; thread messages (window 0) and
// messages of other handles are ignored.
void DispatchMessage(const Message& message);

// GetMessage and DispatchMessage until WM_QUIT; returns WM_QUIT's wParam.
int RunMessageLoop();

// ---------------------------------------------------------- wait sources

// A descriptor the calling thread's message loop watches for readability:
// while the thread waits in GetMessage, PeekMessage or WaitMessage and the
// descriptor is readable (or hung up), `ready` runs on that thread. The
// callback may remove its own source or others, and may add new ones; it may
// itself wait on its descriptor (a COM call waiting for its answer). Used by
// the platform's COM apartments. 0, or ERROR_INVALID_PARAMETER (87) for a
// negative descriptor or one already added, or ERROR_NOT_ENOUGH_MEMORY (8).
uint32_t AddWaitSource(int fd, std::function<void()> ready);
// Stops watching the descriptor (it is not closed); unknown ones are ignored.
void RemoveWaitSource(int fd);
// Also runs the source's callback while the descriptor is writable (a
// connection with output waiting), until switched off again.
void SetWaitSourceWritable(int fd, bool writable);

// The number of messages queued for the calling thread (for tests).
size_t QueuedMessageCount();

}  // namespace platform
