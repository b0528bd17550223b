// The kernel queue's reader: the one inotify instance of a completion
// queue, the reads of its events and their hand-out to the watches, and
// the queue's waits for completions.
#include "platform/FolderWatchImpl.h"

namespace platform {

bool WatchInstance::Make() {
  if (fd >= 0) return true;
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    refused = errno;
    return false;
  }
  NoteInotifyInstance(fd, "the folder watches");
  refused = 0;
  return true;
}

bool WatchInstance::RefusedForInstanceLimit() const {
  if (refused != EMFILE) return false;
  const int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

void WatchInstance::CloseFd() {
  if (fd >= 0) {
    ForgetInotifyInstance(fd);
    ::close(fd);
  }
  fd = -1;
  marks.clear();
}

int WatchInstance::Watch(User* user, const std::string& path, uint32_t mask) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  const int wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
  if (wd >= 0) Note(user, wd, path, mask);
  return wd;
}

void WatchInstance::Note(User* user, int wd, const std::string& path, uint32_t mask) {
  Mark& mark = marks[wd];
  mark.kernelMask |= mask & ~kHowFlags;
  mark.how = mask & (IN_ONLYDIR | IN_DONT_FOLLOW);
  mark.path = path;
  ++mark.users[user];
  ++mark.masks[mask & ~kHowFlags];
}

void WatchInstance::Release(User* user, int wd, uint32_t mask) {
  auto found = marks.find(wd);
  if (found == marks.end()) return;
  Mark& mark = found->second;
  auto uses = mark.users.find(user);
  if (uses == mark.users.end()) return;
  if (--uses->second == 0) mark.users.erase(uses);
  if (mark.users.empty()) {
    ::inotify_rm_watch(fd, wd);
    marks.erase(found);
    return;
  }
  // The kernel watch goes on asking for what its users asked for together
  // until the last one ends (the events no user wants are dropped when
  // handed out): asking for less takes the folder's path, whose file system
  // may not answer, and this runs under the queue's lock.
  auto asked = mark.masks.find(mask & ~kHowFlags);
  if (asked != mark.masks.end() && --asked->second == 0) mark.masks.erase(asked);
}

void WatchInstance::UsersOf(int wd, std::vector<User*>& out) const {
  out.clear();
  auto found = marks.find(wd);
  if (found == marks.end()) return;
  for (const auto& [user, count] : found->second.users) out.push_back(user);
}

CompletionQueue::Impl::Impl() {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd >= 0 && wakeFd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
  }
}

CompletionQueue::Impl::~Impl() {
  if (epollFd >= 0) ::close(epollFd);
  if (wakeFd >= 0) ::close(wakeFd);
  if (mountFd >= 0) ::close(mountFd);
}

void CompletionQueue::Impl::Wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd, &one, sizeof one);
  (void)ignored;
}

void CompletionQueue::Impl::Push(const Completion& completion) {
  packets.push_back(completion);
  Wake();
}

bool CompletionQueue::Impl::EnsureInstance() {
  if (instance.fd >= 0) return true;
  if (!instance.Make()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = instance.fd;
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, instance.fd, &event);
  rawPos = rawEnd = 0;
  FollowMounts();
  return true;
}

void CompletionQueue::Impl::Pump() {
  if (instance.fd < 0) return;
  if (raw.empty()) raw.resize(kRawBufferSize);
  for (int reads = 0;;) {
    if (rawPos >= rawEnd) {
      if (reads++ == kReadsPerPump) break;
      ssize_t n = ::read(instance.fd, raw.data(), raw.size());
      if (n <= 0) {
        // The folders that changed are stamped anew, and the stamps kept
        // only when no event came meanwhile: an overflow then would
        // have been read first. A watch whose overflow is being judged
        // keeps its stamps until it is.
        stamps.clear();
        for (auto& [key, watch] : watches) {
          if (!watch->staleWds.empty() && !watch->judgePending) {
            const size_t from = stamps.size();
            watch->TakeStamps(stamps);
            stamped.emplace_back(watch.get(), from);
          }
        }
        if (!stamped.empty()) {
          n = ::read(instance.fd, raw.data(), raw.size());
          if (n <= 0) {
            for (size_t at = 0; at < stamped.size(); ++at) {
              const size_t to = at + 1 < stamped.size() ? stamped[at + 1].second : stamps.size();
              stamped[at].first->KeepStamps({stamps.begin() + static_cast<std::ptrdiff_t>(stamped[at].second),
                                             stamps.begin() + static_cast<std::ptrdiff_t>(to)});
            }
          }
          stamped.clear();
        }
      }
      if (n <= 0) {
        for (auto& [key, watch] : watches) {
          if (watch->touched) watch->Drained();
        }
        break;
      }
      rawPos = 0;
      rawEnd = static_cast<size_t>(n);
    }
    const auto* event = reinterpret_cast<const struct inotify_event*>(raw.data() + rawPos);
    rawPos += sizeof(struct inotify_event) + event->len;
    if (Dispatch(event)) break;
  }
  for (auto& [key, watch] : watches) watch->ReportLimit();
}

bool CompletionQueue::Impl::Dispatch(const struct inotify_event* event) {
  if (event->mask & IN_Q_OVERFLOW) {
    Overflowed();
    return false;
  }
  instance.UsersOf(event->wd, users);
  bool full = false;
  // A watch's handling may change the users of the kernel watch (users
  // is a copy); a watch closed meanwhile cannot be among them (closing
  // takes the queue's lock).
  std::vector<FolderWatch::Impl*> now;
  now.swap(users);
  for (FolderWatch::Impl* watch : now) {
    watch->Handle(event);
    full = full || watch->Full();
  }
  now.swap(users);
  if (event->mask & IN_IGNORED) instance.Forget(event->wd);
  return full;
}

void CompletionQueue::Impl::Settle() {
  Completion done;
  for (auto& [key, watch] : watches) {
    if (watch->TryComplete(done)) Push(done);
  }
  if (rawPos < rawEnd) {
    Pump();
    for (auto& [key, watch] : watches) {
      if (watch->TryComplete(done)) Push(done);
    }
  }
}

void CompletionQueue::Impl::FileDue(FolderWatch::Impl& watch) {
  const WatchClock::time_point due = watch.NextDue();
  if (watch.dueFiled && watch.filedDue == due) return;
  UnfileDue(watch);
  if (due == WatchClock::time_point::max()) return;
  const bool first = dues.empty() || due < dues.begin()->first;
  dues.emplace(due, &watch);
  watch.filedDue = due;
  watch.dueFiled = true;
  // A thread may be waiting for a later time.
  if (first) Wake();
}

void CompletionQueue::Impl::UnfileDue(FolderWatch::Impl& watch) {
  if (!watch.dueFiled) return;
  dues.erase({watch.filedDue, &watch});
  watch.dueFiled = false;
}

void CompletionQueue::Impl::Detach(FolderWatch::Impl& watch) {
  watch.CloseFd();
  watches.erase(&watch);
}

CompletionQueue::CompletionQueue() : impl_(std::make_shared<Impl>()) {}


CompletionQueue::~CompletionQueue() { Close(); }

bool CompletionQueue::Post(uint32_t bytes, uintptr_t key, uint32_t error) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  impl_->Push({bytes, key, error});
  return true;
}

bool CompletionQueue::Get(Completion& out, std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  const bool forever = timeout.count() < 0;
  const auto deadline = forever ? WatchClock::time_point::max() : WatchClock::now() + timeout;
  for (;;) {
    WatchClock::time_point due = deadline;
    {
      std::lock_guard<std::mutex> guard(impl.lock);
      if (impl.closed || impl.epollFd < 0) {
        SetLastError(ERROR_ABANDONED_WAIT_0);
        return false;
      }
      const auto now = WatchClock::now();
      // The watches due now, each once (one whose time stays due waits for
      // the next pass); the others are not looked at.
      impl.dueNow.clear();
      for (auto at = impl.dues.begin(); at != impl.dues.end() && at->first <= now; ++at) {
        impl.dueNow.push_back(at->second);
      }
      for (FolderWatch::Impl* watch : impl.dueNow) {
        // A retry may find an instance given now.
        if (watch->rootUnwatched && watch->retryDue <= now) impl.EnsureInstance();
        watch->RunDue(now);
        impl.FileDue(*watch);
      }
      if (!impl.dueNow.empty()) {
        impl.Pump();
        impl.Settle();
      }
      if (!impl.dues.empty()) due = std::min(due, impl.dues.begin()->first);
      if (!impl.workers.empty()) due = std::min(due, impl.SetAsideHung(now));
      due = std::min(due, impl.RearmMounts(now));
      if (!impl.packets.empty()) {
        out = impl.packets.front();
        impl.packets.pop_front();
        return true;
      }
    }
    int waitMs = -1;
    if (due != WatchClock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - WatchClock::now()).count();
      if (left <= 0 && due == deadline) {
        SetLastError(WAIT_TIMEOUT);
        return false;
      }
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    epoll_event events[4];
    int n = ::epoll_wait(impl.epollFd, events, 4, waitMs);
    std::lock_guard<std::mutex> guard(impl.lock);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == impl.wakeFd) {
        uint64_t drained;
        ssize_t ignored = ::read(impl.wakeFd, &drained, sizeof drained);
        (void)ignored;
        continue;
      }
      if (fd == impl.mountFd) {
        impl.MountsSignalled(WatchClock::now());
        continue;
      }
      if (fd != impl.instance.fd) continue;
      impl.Pump();
      impl.Settle();
    }
  }
}

void CompletionQueue::Close() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->CloseLocked();
  }
  // The queue's own threads end at their next look at the queue, each on
  // its own: none is waited for (one may hang on a folder that does not
  // answer).
}

void CompletionQueue::Impl::CloseLocked() {
  for (auto& [key, watch] : watches) {
    watch->reading = false;
    watch->CloseFd();
  }
  watches.clear();
  if (instance.fd >= 0) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, instance.fd, nullptr);
  instance.CloseFd();
  if (mountFd >= 0) {
    if (mountArmed) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, mountFd, nullptr);
    mountArmed = false;
    ::close(mountFd);
    mountFd = -1;
  }
  packets.clear();
  Wake();
  judgeWake.notify_all();
}

// ================================================================ FolderWatch

namespace {

std::mutex g_holdersLock;
std::map<int, std::string>& Holders() {
  static auto* holders = new std::map<int, std::string>;
  return *holders;
}

// The inotify instances each process holds (its descriptors of them), as
// the one walk of /proc finds them.
std::map<uint32_t, int> InotifyDescriptors() {
  std::map<uint32_t, int> held;
  char target[64];
  // Read for a line of words only: a second at most.
  ForEachOpenDescriptor(
      [&](const ProcessDescriptors& process, const char* fd) {
        const ssize_t length = ::readlinkat(process.fds, fd, target, sizeof target - 1);
        if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == "anon_inode:inotify")
          ++held[process.pid];
        return true;
      },
      std::chrono::seconds(1));
  return held;
}

}  // namespace

void NoteInotifyInstance(int fd, const std::string& holder) {
  std::lock_guard<std::mutex> guard(g_holdersLock);
  Holders()[fd] = holder;
}

void ForgetInotifyInstance(int fd) {
  std::lock_guard<std::mutex> guard(g_holdersLock);
  Holders().erase(fd);
}

std::string InotifyInstancesHeld() {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const std::map<uint32_t, int> held = InotifyDescriptors();
  const auto own = held.find(self);
  const int ownCount = own == held.end() ? 0 : own->second;
  std::map<std::string, int> named;
  int unnamed = ownCount;
  {
    std::lock_guard<std::mutex> guard(g_holdersLock);
    for (const auto& [fd, holder] : Holders()) {
      ++named[holder];
      --unnamed;
    }
  }
  std::string text = std::to_string(ownCount) + " in this process";
  if (ownCount > 0) {
    std::string names;
    for (const auto& [holder, count] : named) {
      names += (names.empty() ? "" : ", ") + (count > 1 ? std::to_string(count) + " " : std::string()) + holder;
    }
    if (unnamed > 0) names += (names.empty() ? "" : ", ") + std::to_string(unnamed) + " unnamed";
    text += " (" + names + ")";
  }
  // Other processes of the account (the kernel counts by account).
  const uid_t account = ::geteuid();
  int others = 0;
  int processes = 0;
  int most = 0;
  std::string mostName;
  for (const auto& [pid, count] : held) {
    if (pid == self) continue;
    const FileHolder process = ProcessHolder(pid);
    if (process.uid != account) continue;
    others += count;
    ++processes;
    if (count > most) {
      most = count;
      mostName = process.Text();
    }
  }
  if (processes == 0) return text + ", none seen in other processes";
  return text + ", " + std::to_string(others) + " in " + std::to_string(processes) + " other process" +
         (processes == 1 ? "" : "es") + " (" + std::to_string(most) + " in " + mostName + ")";
}

std::string WatchLimitText(WatchLimit limit) {
  switch (limit) {
    case WatchLimit::Instances:
      return "the kernel's limit of inotify instances was reached (raise fs.inotify.max_user_instances)";
    case WatchLimit::Watches:
      return "the kernel's limit of watches was reached (raise fs.inotify.max_user_watches)";
    case WatchLimit::None:
      break;
  }
  return std::string();
}

size_t CompletionQueue::KernelWatches() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->instance.Size();
}

uint64_t CompletionQueue::PathLooks() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->pathLooks;
}

uint64_t CompletionQueue::Overflows() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->overflows;
}

std::vector<std::string> CompletionQueue::TakeUnansweredFolders() {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<std::string> taken;
  taken.swap(impl_->newlyUnanswered);
  return taken;
}

}  // namespace platform
