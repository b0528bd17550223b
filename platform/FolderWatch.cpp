#include "platform/FolderWatch.h"

namespace platform {

struct CompletionQueue::Impl {};
struct FolderWatch::Impl {};

CompletionQueue::CompletionQueue() = default;
CompletionQueue::~CompletionQueue() { Close(); }
bool CompletionQueue::Post(uint32_t, uintptr_t, uint32_t) { return false; }
bool CompletionQueue::Get(Completion&, std::chrono::milliseconds) { return false; }
void CompletionQueue::Close() {}

FolderWatch::FolderWatch() = default;
FolderWatch::~FolderWatch() { Close(); }
uint32_t FolderWatch::Open(const std::string&, bool, uint32_t, CompletionQueue&, const FolderWatchOptions&) {
  return 50;
}
uint32_t FolderWatch::Open(const CWideString&, bool, uint32_t, CompletionQueue&, const FolderWatchOptions&) {
  return 50;
}
uint32_t FolderWatch::Read(void*, uint32_t, uintptr_t) { return 50; }
void FolderWatch::Close() {}
bool FolderWatch::IsOpen() const { return false; }
uint32_t FolderWatch::UnwatchedFolders() const { return 0; }
uint32_t FolderWatch::WatchedFolders() const { return 0; }

}  // namespace platform
