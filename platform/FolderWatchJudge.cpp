// The queue's own threads: every look that may reach another file system,
// done beside the reading of the kernel's queue: Open's looks at its path,
// the kernel watches and listings of folders made, moved in or mounted on,
// the looks at where a watched path leads, the judgements of which trees
// lost changes at an overflow, and the retry of what a kernel limit
// refused.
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

bool IsFolderPath(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFolderEntry(int dirFd, const struct dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Reads a folder's entries. Its descriptor is held for the reads alone: a
// folder just mounted on is listed at once, and its unmount must not find
// it busy while the kinds of entries the listing does not give are looked
// at.
FolderListing ReadFolder(const std::string& path) {
  FolderListing listing;
  std::vector<size_t> unknown;
  {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return listing;
    // Stamped before it is listed: what changed before the stamp is in the
    // listing, what changes after moves the stamp.
    struct stat st;
    if (::fstat(::dirfd(dir), &st) == 0) listing.stamp = StampOf(st);
    struct statfs fs;
    listing.mayHang = ::fstatfs(::dirfd(dir), &fs) != 0 || !EventsTellEveryChange(fs);
    while (const struct dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (entry->d_type == DT_UNKNOWN) unknown.push_back(listing.entries.size());
      listing.entries.emplace_back(entry->d_name, entry->d_type == DT_DIR);
    }
    ::closedir(dir);
  }
  for (size_t at : unknown) listing.entries[at].second = IsFolderPath(path + "/" + listing.entries[at].first);
  return listing;
}

// Whether `path` is `folder` or lies below it.
bool AtOrBelow(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

}  // namespace

// Lists a folder on disk (no lock held: it may block, and it costs in
// proportion to the folder).
FolderListing ListFolder(const std::string& path) {
  CallHook(ListingHook, path);
  return ReadFolder(path);
}

void CompletionQueue::Impl::Schedule(const std::shared_ptr<FolderWatch::Impl>& watch) {
  if (watch->scheduled || watch->jobRunning || !watch->HasJobs()) return;
  watch->scheduled = true;
  ready.push_back(watch);
  StartJudge();
}

void CompletionQueue::Impl::StartJudge() {
  if (closed) return;
  if (idle > 0) {
    judgeWake.notify_one();
    return;
  }
  if (counted >= kWorkers || ready.empty()) return;
  auto worker = std::make_shared<Worker>();
  workers.push_back(worker);
  ++counted;
  // The thread holds the queue while it runs: a Close never waits for it,
  // and one that hangs ends on its own once its folder answers.
  std::thread([keep = shared_from_this(), worker] { keep->JudgeLoop(keep, worker); }).detach();
}

void CompletionQueue::Impl::Busy(Worker& self, const std::string& path) {
  bool aside;
  {
    std::lock_guard<std::mutex> guard(self.lock);
    aside = self.setAside;
  }
  if (aside) {
    // The folder it was set aside on answered: a folder after it that does
    // not answer is set aside and said in turn.
    std::unique_lock<std::mutex> queue(lock);
    Done(self, queue);
  }
  std::lock_guard<std::mutex> guard(self.lock);
  self.path = path;
  self.since = WatchClock::now();
}

void CompletionQueue::Impl::Done(Worker& self, std::unique_lock<std::mutex>& guard) {
  (void)guard;  // held
  std::lock_guard<std::mutex> worker(self.lock);
  self.since = {};
  if (!self.setAside) return;
  self.setAside = false;
  ++counted;
  auto found = unanswered.find(self.asidePath);
  if (found != unanswered.end() && --found->second == 0) {
    unanswered.erase(found);
    ReportDiagnostic("folderwatch", self.asidePath + ": answers again");
  }
}

WatchClock::time_point CompletionQueue::Impl::SetAsideHung(WatchClock::time_point now, const std::string* path,
                                                           WatchClock::time_point since) {
  WatchClock::time_point next = WatchClock::time_point::max();
  bool setAside = false;
  for (const std::shared_ptr<Worker>& worker : workers) {
    std::lock_guard<std::mutex> guard(worker->lock);
    if (worker->setAside || worker->since == WatchClock::time_point{}) continue;
    const WatchClock::time_point due = worker->since + kHangAfter;
    if (due > now && (path == nullptr || !AtOrBelow(worker->path, *path) || worker->since > since)) {
      next = std::min(next, due);
      continue;
    }
    worker->setAside = true;
    worker->asidePath = worker->path;
    --counted;
    setAside = true;
    if (unanswered[worker->path]++ == 0) {
      newlyUnanswered.push_back(worker->path);
      ReportDiagnostic("folderwatch", worker->path + ": does not answer; set aside, the other folders go on");
    }
  }
  if (setAside) StartJudge();
  return next;
}

void CompletionQueue::Impl::Overflowed() {
  for (auto& [key, watch] : watches) {
    if (watch->touched) {
      watch->LoseEventsAtOverflow();
    }
  }
  ++overflows;
  // A new round of judgements: what was looked at before may hide what
  // this overflow lost.
  ++judgeRound;
  looked.clear();
  for (auto& [key, watch] : watches) {
    watch->judgeWanted = true;
    watch->judgePending = true;
    Schedule(watch);
  }
}

void CompletionQueue::Impl::JudgeLoop(std::shared_ptr<Impl> keep, std::shared_ptr<Worker> self) {
  (void)keep;  // the queue outlives this thread
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    if (!closed && ready.empty()) {
      ++idle;
      const bool woken = judgeWake.wait_for(guard, kIdleEnd, [this] { return closed || !ready.empty(); });
      --idle;
      if (!woken) break;
    }
    if (closed || counted > kWorkers) break;
    const std::shared_ptr<FolderWatch::Impl> watch = std::move(ready.front());
    ready.pop_front();
    watch->scheduled = false;
    if (!watch->open || !watch->HasJobs()) continue;
    watch->jobRunning = true;
    // Another thread for the other watches' work.
    if (!ready.empty()) StartJudge();
    bool going;
    if (watch->openLook != nullptr && !watch->openLook->started) {
      going = LookForOpen(*watch, guard, *self);
    } else if (!watch->countWanted.empty()) {
      going = CountNow(*watch, guard, *self);
    } else if (watch->judgeWanted) {
      watch->judgeWanted = false;
      going = Judge(*watch, guard, *self);
      if (going && watch->open && !watch->judgeWanted) watch->judgePending = false;
    } else if (watch->checkWanted) {
      going = CheckPathNow(*watch, guard, *self);
    } else if (watch->retryWanted) {
      going = RetryNow(*watch, guard, *self);
    } else {
      going = ListOne(watch, guard, *self);
    }
    watch->jobRunning = false;
    if (!going) break;
    if (watch->open) Schedule(watch);
    if (!looked.empty() &&
        std::none_of(watches.begin(), watches.end(), [](const auto& entry) { return entry.second->judgePending; })) {
      looked.clear();
    }
  }
  workers.erase(std::remove(workers.begin(), workers.end(), self), workers.end());
  if (!self->setAside) --counted;
}

bool CompletionQueue::Impl::Judge(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self) {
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
    // Looked at already this round (`seen` is then its stamp).
    bool cached;
    FolderStamp seen;
  };
  const uint64_t round = judgeRound;
  std::vector<Look> looks;
  std::vector<std::pair<int, std::string>> changed;
  for (size_t at = 0; at < wds.size();) {
    looks.clear();
    for (const size_t end = std::min(wds.size(), at + kJudgedPerHold); at < end; ++at) {
      // One not yet watched is listed once it is: what it holds is told then.
      if (wds[at] < 0) continue;
      if (Dir* dir = watch.ByWd(wds[at])) {
        Look look{wds[at], watch.HostPath(dir), dir->stamp, dir->stale, dir->parent == nullptr, false, {}};
        if (auto seen = looked.find(look.path); seen != looked.end() && round == judgeRound) {
          look.cached = true;
          look.seen = seen->second;
        }
        looks.push_back(std::move(look));
      }
    }
    guard.unlock();
    for (Look& look : looks) {
      if (look.stale || !look.stamp.known || look.cached) continue;
      Busy(self, look.path);
      CallJudgeHook(look.path);
      struct stat st;
      const bool found = look.root ? ::stat(look.path.c_str(), &st) == 0 : ::lstat(look.path.c_str(), &st) == 0;
      if (found && S_ISDIR(st.st_mode)) look.seen = StampOf(st);
    }
    guard.lock();
    Done(self, guard);
    if (closed) return false;
    if (!watch.open) return true;
    for (Look& look : looks) {
      bool differs = look.stale || !look.stamp.known;
      if (!differs) {
        if (!look.cached && round == judgeRound) looked.emplace(look.path, look.seen);
        differs = look.seen != look.stamp;
      }
      if (differs) changed.emplace_back(look.wd, std::move(look.path));
    }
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
      Busy(self, path);
      std::vector<std::string> folders = SubfolderNames(path);
      guard.lock();
      Done(self, guard);
      if (closed) return false;
      if (!watch.open) return true;
      Dir* dir = watch.ByWd(wd);
      if (dir == nullptr) continue;
      for (const std::string& name : folders) {
        if (watch.Child(dir, name) != nullptr) continue;
        if (Dir* made = watch.AddTree(dir, name, true)) made->madeUnseen = true;
      }
    }
  }
  Completion done;
  if (watch.TryComplete(done)) Push(done);
  return true;
}

bool CompletionQueue::Impl::ListOne(const std::shared_ptr<FolderWatch::Impl>& watch,
                                    std::unique_lock<std::mutex>& guard, Worker& self) {
  const int wd = watch->listQueue.front();
  watch->listQueue.pop_front();
  FolderWatch::Impl::Dir* dir = watch->ByWd(wd);
  if (dir == nullptr || watch->listings.count(wd) == 0) return true;
  if (wd < 0) return WatchOne(*watch, wd, guard, self);
  const std::string path = watch->HostPath(dir);
  guard.unlock();
  Busy(self, path);
  const FolderListing listing = ListFolder(path);
  guard.lock();
  Done(self, guard);
  if (closed) return false;
  if (!watch->open) return true;
  auto pending = watch->listings.find(wd);
  dir = watch->ByWd(wd);
  if (dir == nullptr || pending == watch->listings.end()) return true;
  if (watch->HostPath(dir) != path) {
    // Renamed meanwhile: what was listed may be another folder's.
    watch->listQueue.push_back(wd);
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

bool CompletionQueue::Impl::WatchOne(FolderWatch::Impl& watch, int key, std::unique_lock<std::mutex>& guard,
                                     Worker& self) {
  FolderWatch::Impl::Dir* dir = watch.ByWd(key);
  const std::string path = watch.HostPath(dir);
  const uint32_t mask = watch.DirMask(dir);
  // Its own descriptor of the instance: a close meanwhile may hand the
  // number to another file.
  const int fd = instance.fd < 0 ? -1 : ::fcntl(instance.fd, F_DUPFD_CLOEXEC, 0);
  guard.unlock();
  Busy(self, path);
  const int wd = fd < 0 ? -1 : ::inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
  const int error = fd < 0 ? EBADF : errno;
  const uint32_t unwatched =
      wd < 0 && error == ENOSPC
          ? FolderWatch::Impl::CountFolders(path, [this, &self](const std::string& folder) { Busy(self, folder); })
          : 0;
  if (fd >= 0) ::close(fd);
  guard.lock();
  Done(self, guard);
  // A kernel watch no one took is ended (ending one takes no path).
  const auto drop = [this, wd] {
    if (wd >= 0 && !instance.Known(wd) && instance.fd >= 0) ::inotify_rm_watch(instance.fd, wd);
  };
  if (closed) return false;
  if (!watch.open) return true;
  dir = watch.ByWd(key);
  if (dir == nullptr) {
    drop();
    return true;
  }
  if (watch.HostPath(dir) != path) {
    // Renamed meanwhile: watched again where it is now.
    drop();
    watch.listQueue.push_front(key);
    return true;
  }
  if (wd < 0) {
    if (error == ENOSPC) {
      if (dir->parent == nullptr) {
        watch.rootUnwatched = true;
      } else {
        watch.unwatched.push_back(watch.RelativeHost(dir->parent, dir->name));
      }
      watch.unwatchedCount += unwatched;
      watch.LimitReached(WatchLimit::Watches);
      watch.ReportLimit();
    }
    // Gone, or not to be watched: what it held is not told.
    watch.DropUnwatched(key);
  } else if (FolderWatch::Impl::Dir* node = watch.TakeWatch(key, wd, path)) {
    // Listed next: what landed in it before its watch is told then, what
    // lands after is told by its events, which come only now.
    watch.listQueue.push_front(node->wd);
  }
  Completion done;
  if (watch.TryComplete(done)) Push(done);
  return true;
}

bool CompletionQueue::Impl::RetryNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self) {
  watch.retryWanted = false;
  // What is asked for again: the root, or each folder refused below it;
  // and the way, when folders on it were refused.
  const std::string rootPath = watch.rootPath;
  const bool rootRefused = watch.rootUnwatched;
  std::vector<std::pair<std::string, uint32_t>> wanted;
  if (rootRefused) {
    wanted.emplace_back(rootPath, watch.FolderMask(true));
  } else {
    for (const std::string& relative : watch.unwatched) {
      wanted.emplace_back(FolderWatch::Impl::Join(rootPath, relative), watch.FolderMask(false));
    }
  }
  const bool walk = rootRefused || watch.unwatchedOnTheWay > 0;
  const bool mountsFollowed = mountFd >= 0;
  // Its own descriptor of the instance: a close meanwhile may hand the
  // number to another file.
  const int fd = instance.fd < 0 ? -1 : ::fcntl(instance.fd, F_DUPFD_CLOEXEC, 0);
  FolderWatch::Impl::RetryLook look;
  look.asked = fd >= 0;
  guard.unlock();
  // Each path its own step: one that does not answer is set aside by name.
  // Once the watch or the queue is closed nothing more is looked at.
  bool ended = false;
  const auto step = [&](const std::string& path, const std::function<void()>& what) {
    if (ended) return;
    Busy(self, path);
    what();
    guard.lock();
    Done(self, guard);
    ended = closed || !watch.open;
    guard.unlock();
  };
  if (fd >= 0) {
    if (rootRefused) {
      step(rootPath, [&] {
        look.rootFolder = ::stat(rootPath.c_str(), &look.rootStat) == 0 && S_ISDIR(look.rootStat.st_mode);
      });
    }
    for (const auto& [path, mask] : wanted) {
      if (rootRefused && !look.rootFolder) break;
      step(path, [&, &path = path, mask = mask] {
        FolderWatch::Impl::RetryLook::Watched& watched = look.watched[path];
        watched.wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
        watched.error = watched.wd < 0 ? errno : 0;
        if (watched.error == ENOSPC) {
          watched.folders =
              FolderWatch::Impl::CountFolders(path, [&](const std::string& folder) { Busy(self, folder); });
        }
      });
    }
    if (walk) {
      step(rootPath, [&] {
        FolderWatch::Impl::WalkWay(rootPath, mountsFollowed, fd, look.way);
        look.walked = true;
      });
    }
    ::close(fd);
  }
  guard.lock();
  if (!closed && watch.open) {
    // (all looked at, and what was refused is as it was: the watch's jobs
    // are done one at a time)
    if (look.asked && (!walk || look.walked) && watch.rootUnwatched == rootRefused) {
      watch.retryLook = &look;
      watch.RetryUnwatched();
      watch.retryLook = nullptr;
    } else {
      watch.retryDue = watch.AnythingUnwatched() ? WatchClock::now() + watch.retryInterval : WatchClock::time_point{};
    }
    FileDue(watch);
  }
  // A kernel watch no one took is ended (ending one takes no path).
  if (instance.fd >= 0) {
    for (const auto& [path, watched] : look.watched) {
      if (watched.wd >= 0 && !instance.Known(watched.wd)) ::inotify_rm_watch(instance.fd, watched.wd);
    }
    for (const auto& [path, added] : look.way.added) {
      if (added.wd >= 0 && !instance.Known(added.wd)) ::inotify_rm_watch(instance.fd, added.wd);
    }
  }
  if (closed) return false;
  Completion done;
  if (watch.open && watch.TryComplete(done)) Push(done);
  return true;
}

void OpenLook::Look() {
  if (resolve) {
    // The resolution looks at each folder on the way.
    HostPath host;
    resolveError = ResolveWindowsPath(windows, host);
    if (resolveError != 0) return;
    path = host.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  // A symbolic link is watched whatever it leads to now: the folder it
  // leads to once it leads to one.
  struct stat link;
  isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  found = ::stat(path.c_str(), &st) == 0;
  statError = found ? 0 : errno;
  if (!found || !S_ISDIR(st.st_mode)) return;
  readable = ::access(path.c_str(), R_OK | X_OK) == 0;
  mayHang = !EventsTellEveryChange(path);
  if (mayHang) return;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    realRoot = real;
    std::free(real);
  }
}

bool CompletionQueue::Impl::LookForOpen(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard,
                                        Worker& self) {
  const std::shared_ptr<OpenLook> look = watch.openLook;
  look->started = true;
  guard.unlock();
  Busy(self, look->path);
  look->Look();
  guard.lock();
  Done(self, guard);
  look->done = true;
  openDone.notify_all();
  if (look->abandoned && look->resolve && look->resolveError == 0 && watch.open && watch.rootPath.empty()) {
    // Open waited no longer for the resolution: the path is known now.
    watch.rootPath = look->path;
    watch.CheckPath();
  }
  return !closed;
}

bool CompletionQueue::Impl::UnansweredAround(const std::string& path, bool orBelow) const {
  for (const auto& [folder, count] : unanswered) {
    if (AtOrBelow(path, folder) || (orBelow && AtOrBelow(folder, path))) return true;
  }
  return false;
}

bool CompletionQueue::Impl::CheckPathNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard,
                                         Worker& self) {
  const bool gone = watch.checkGone;
  const bool moved = watch.checkMoved;
  const bool anchor = watch.anchorWanted;
  watch.checkWanted = watch.checkGone = watch.checkMoved = watch.anchorWanted = false;
  // A root a kernel limit left without a watch is left to the retry: only
  // its way is followed.
  const bool limited = watch.rootUnwatched;
  if (limited && !moved) return true;
  const std::string rootPath = watch.rootPath;
  const bool hadRoot = watch.root != nullptr;
  const dev_t device = watch.rootDevice;
  const ino_t inode = watch.rootInode;
  const int fd = instance.fd < 0 ? -1 : ::fcntl(instance.fd, F_DUPFD_CLOEXEC, 0);
  const bool mountsFollowed = mountFd >= 0;
  guard.unlock();
  Busy(self, rootPath);
  struct stat st {};
  const bool folder = !limited && ::stat(rootPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const bool same = limited || (hadRoot ? !gone && folder && st.st_dev == device && st.st_ino == inode : !folder);
  FolderWatch::Impl::WayLook way;
  const bool walk = !same || moved || anchor;
  if (walk) FolderWatch::Impl::WalkWay(rootPath, mountsFollowed, fd, way);
  if (fd >= 0) ::close(fd);
  guard.lock();
  Done(self, guard);
  if (closed || !watch.open) {
    // What the walk watched is ended with the queue's instance, or here.
    for (const auto& [path, added] : way.added) {
      if (added.wd >= 0 && !instance.Known(added.wd) && instance.fd >= 0) ::inotify_rm_watch(instance.fd, added.wd);
    }
    return !closed;
  }
  // Asked for again meanwhile: what these looks found is taken, and the
  // path looked at once more after.
  if (!same) {
    if (watch.root != nullptr) watch.DropTree(watch.root);
    watch.root = nullptr;
    watch.moves.clear();
    watch.listed.clear();
    watch.DropRecords();
    watch.unwatched.clear();
    watch.unwatchedCount = 0;
    watch.countWanted.clear();
    watch.uncounted = 0;
    if (folder) {
      watch.root = watch.AddTree(nullptr, std::string(), false);
      watch.rootDevice = st.st_dev;
      watch.rootInode = st.st_ino;
    }
    watch.pathChanged = true;
  } else if (moved && watch.root != nullptr) {
    watch.pathChanged = true;
  }
  // A folder on the way may be another one now.
  if (walk) watch.ApplyWay(way);
  Completion done;
  if (watch.TryComplete(done)) Push(done);
  return true;
}

uint32_t FolderWatch::Impl::CountFolders(const std::string& path,
                                         const std::function<void(const std::string&)>& visit) {
  if (visit) visit(path);
  uint32_t count = 1;
  // Each folder's names are read before what lies below it is: no
  // descriptor is held across the walk.
  for (const std::string& name : CompletionQueue::Impl::SubfolderNames(path)) {
    count += CountFolders(Join(path, name), visit);
  }
  return count;
}

void FolderWatch::Impl::WantCount(const std::string& path) {
  countWanted.push_back(path);
  ++uncounted;
  ++unwatchedCount;
}

bool CompletionQueue::Impl::CountNow(FolderWatch::Impl& watch, std::unique_lock<std::mutex>& guard, Worker& self) {
  const std::vector<std::string> paths = std::move(watch.countWanted);
  watch.countWanted.clear();
  for (const std::string& path : paths) {
    guard.unlock();
    const uint32_t count =
        FolderWatch::Impl::CountFolders(path, [this, &self](const std::string& folder) { Busy(self, folder); });
    guard.lock();
    Done(self, guard);
    if (closed) return false;
    // (what a limit left unwatched is taken anew only by the watch's other
    // jobs, which wait for this one)
    if (!watch.open || watch.uncounted == 0) break;
    --watch.uncounted;
    watch.unwatchedCount += count - 1;
    openDone.notify_all();
  }
  return true;
}

std::vector<std::string> CompletionQueue::Impl::SubfolderNames(const std::string& path) {
  // As ListFolder: the descriptor is held for the reads alone.
  FolderListing listing = ReadFolder(path);
  std::vector<std::string> names;
  for (auto& [name, isDir] : listing.entries) {
    if (isDir) names.push_back(std::move(name));
  }
  return names;
}

void FolderWatch::Impl::QueueListing(Dir* node, bool report) {
  listings[node->wd].report = report;
  listQueue.push_back(node->wd);
  auto self = owner->watches.find(this);
  // A watch being opened is not on the queue yet: Open schedules it.
  if (self != owner->watches.end()) owner->Schedule(self->second);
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
