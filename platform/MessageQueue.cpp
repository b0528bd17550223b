#include "platform/MessageQueue.h"

namespace platform {

uint32_t GetCurrentThreadId() { return 0; }
WindowHandle RegisterMessageTarget(IMessageTarget*) { return 0; }
void UnregisterMessageTarget(WindowHandle) {}
bool PostWindowMessage(WindowHandle, uint32_t, uintptr_t, intptr_t) { return false; }
WindowHandle CreateMessageWindow(WindowProcedure) { return 0; }
void DestroyMessageWindow(WindowHandle) {}
bool PostThreadMessage(uint32_t, uint32_t, uintptr_t, intptr_t) { return false; }
void PostQuitMessage(int) {}
int GetMessage(Message&) { return 0; }
bool PeekMessage(Message&, uint32_t) { return false; }
bool WaitMessage(std::chrono::milliseconds) { return false; }
void DispatchMessage(const Message&) {}
int RunMessageLoop() { return 0; }
uint32_t AddWaitSource(int, std::function<void()>) { return 50; }
void RemoveWaitSource(int) {}
size_t QueuedMessageCount() { return 0; }

}  // namespace platform
