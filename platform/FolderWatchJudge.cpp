// The queue's own thread: the listings of folders made, moved in or
// mounted on, and the judgements of which trees lost changes at an
// overflow, done beside the reading of the kernel's queue.
#include "platform/FolderWatchImpl.h"

namespace platform {

namespace {

std::mutex g_judgeHookLock;

}  // namespace

std::function<void(const std::string&)>& JudgeHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}
std::function<void(const std::string&)>& ListingHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void CallHook(std::function<void(const std::string&)>& (*which)(), const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(g_judgeHookLock);
    hook = which();
  }
  if (hook) hook(path);
}

bool IsFolderEntry(int dirFd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Lists a folder on disk (no lock held: it may block, and it costs in
// proportion to the folder).
FolderListing ListFolder(const std::string& path) {
  CallHook(ListingHook, path);
  FolderListing listing;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return listing;
  // Stamped before it is listed: what changed before the stamp is in the
  // listing, what changes after moves the stamp.
  struct stat st;
  if (::fstat(::dirfd(dir), &st) == 0) listing.stamp = StampOf(st);
  while (const struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    listing.entries.emplace_back(entry->d_name, IsFolderEntry(::dirfd(dir), entry));
  }
  ::closedir(dir);
  return listing;
}

void CompletionQueue::Impl::StartJudge() {
  if (!judge.joinable()) judge = std::thread([this] { JudgeLoop(); });
  judgeWake.notify_all();
}

void CompletionQueue::Impl::Overflowed() {
  for (auto& [key, watch] : watches) {
    if (watch->touched) {
      watch->LoseEventsAtOverflow();
    }
  }
  ++overflows;
  judging = true;
  judgeWanted = true;
  StartJudge();
}

void CompletionQueue::Impl::JudgeLoop() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    judgeWake.wait(guard, [this] { return closed || judgeWanted || !listJobs.empty(); });
    if (closed) return;
    if (!judgeWanted) {
      if (!ListOne(guard)) return;
      continue;
    }
    judgeWanted = false;
    std::vector<std::shared_ptr<FolderWatch::Impl>> all;
    for (auto& [key, watch] : watches) all.push_back(watch);
    // The two watches of one folder (and nested ones) share folders: each
    // is looked at once a judgement.
    std::unordered_map<std::string, FolderStamp> looked;
    for (const auto& watch : all) {
      if (!Judge(*watch, guard, looked)) return;
    }
    if (!judgeWanted) judging = false;
  }
}

bool CompletionQueue::Impl::Judge(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard,
           std::unordered_map<std::string, FolderStamp>& looked) {
  using Dir = FolderWatch::Impl::Dir;
  if (!watch.open) return true;
  std::vector<int> wds;
  wds.reserve(watch.dirs.size());
  for (const auto& [wd, dir] : watch.dirs) wds.push_back(wd);
  struct Look {
    int wd;
    std::string path;
    FolderStamp stamp;
    bool stale;
    bool root;
  };
  std::vector<Look> looks;
  std::vector<std::pair<int, std::string>> changed;
  for (size_t at = 0; at < wds.size();) {
    looks.clear();
    for (const size_t end = std::min(wds.size(), at + kJudgedPerHold); at < end; ++at) {
      if (Dir* dir = watch.ByWd(wds[at])) {
        looks.push_back({wds[at], watch.HostPath(dir), dir->stamp, dir->stale, dir->parent == nullptr});
      }
    }
    guard.unlock();
    for (Look& look : looks) {
      bool differs = look.stale || !look.stamp.known;
      if (!differs) {
        auto [seen, fresh] = looked.try_emplace(look.path);
        if (fresh) {
          CallJudgeHook(look.path);
          struct stat st;
          const bool found = look.root ? ::stat(look.path.c_str(), &st) == 0 : ::lstat(look.path.c_str(), &st) == 0;
          if (found && S_ISDIR(st.st_mode)) seen->second = StampOf(st);
        }
        differs = seen->second != look.stamp;
      }
      if (differs) changed.emplace_back(look.wd, std::move(look.path));
    }
    guard.lock();
    if (closed) return false;
    if (!watch.open) return true;
  }
  // Only a folder whose entries changed can have lost an event of its
  // entries: those are compared anew, not the whole tree (those named
  // at the overflow were).
  bool lost = false;
  for (const auto& [wd, path] : changed) {
    if (watch.namedAtOverflow.count(wd) != 0) continue;
    watch.lostWds.insert(wd);
    lost = true;
  }
  if (lost) watch.LoseEvents();
  const bool lostAtOverflow = watch.lostAtOverflow;
  watch.lostAtOverflow = false;
  watch.namedAtOverflow.clear();
  // A folder on the way may have moved: looked at now, not at the next
  // beat.
  watch.CheckPath();
  for (const auto& [wd, path] : changed) {
    if (Dir* dir = watch.ByWd(wd)) watch.MarkStale(dir);
  }
  if ((lost || lostAtOverflow) && watch.subtree) {
    // Folders made while events were lost are watched: only a changed
    // folder can hold one, and it is listed without the lock. What such
    // a folder holds is reported: it may have been made after the lost
    // events' rescan was asked for, and its own creation event, still to
    // come, then finds it watched and lists nothing.
    for (const auto& [wd, path] : changed) {
      guard.unlock();
      std::vector<std::string> folders = SubfolderNames(path);
      guard.lock();
      if (closed) return false;
      if (!watch.open) return true;
      Dir* dir = watch.ByWd(wd);
      if (dir == nullptr) continue;
      for (const std::string& name : folders) {
        if (watch.Child(dir, name) == nullptr) watch.AddTree(dir, name, true);
      }
    }
  }
  Completion done;
  if (watch.TryComplete(done)) Push(done);
  return true;
}

bool CompletionQueue::Impl::ListOne(std::unique_lock<std::mutex>& guard) {
  const auto [owner, wd] = listJobs.front();
  listJobs.pop_front();
  auto found = watches.find(owner);
  if (found == watches.end()) return true;
  const std::shared_ptr<FolderWatch::Impl> watch = found->second;
  FolderWatch::Impl::Dir* dir = watch->ByWd(wd);
  if (dir == nullptr || watch->listings.count(wd) == 0) return true;
  const std::string path = watch->HostPath(dir);
  guard.unlock();
  const FolderListing listing = ListFolder(path);
  guard.lock();
  if (closed) return false;
  if (!watch->open) return true;
  auto pending = watch->listings.find(wd);
  dir = watch->ByWd(wd);
  if (dir == nullptr || pending == watch->listings.end()) return true;
  if (watch->HostPath(dir) != path) {
    // Renamed meanwhile: what was listed may be another folder's.
    listJobs.emplace_back(owner, wd);
    return true;
  }
  const FolderWatch::Impl::PendingListing taken = std::move(pending->second);
  watch->listings.erase(pending);
  watch->TakeListing(dir, listing, taken.report, taken.named);
  // Left without a stamp while it waited: stamped with the next ones.
  if (dir->stale) {
    dir->stale = false;
    watch->MarkStale(dir);
  }
  Completion done;
  if (watch->TryComplete(done)) Push(done);
  return true;
}

std::vector<std::string> CompletionQueue::Impl::SubfolderNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (FolderWatch::Impl::IsFolder(::dirfd(dir), entry)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

void FolderWatch::Impl::QueueListing(Dir* node, bool report) {
  listings[node->wd].report = report;
  owner->listJobs.emplace_back(this, node->wd);
  owner->StartJudge();
}

void SetOverflowJudgeHook(std::function<void(const std::string& hostFolder)> hook) {
  std::lock_guard<std::mutex> guard(g_judgeHookLock);
  JudgeHook() = std::move(hook);
}

void SetFolderListingHook(std::function<void(const std::string& hostFolder)> hook) {
  std::lock_guard<std::mutex> guard(g_judgeHookLock);
  ListingHook() = std::move(hook);
}

}  // namespace platform
