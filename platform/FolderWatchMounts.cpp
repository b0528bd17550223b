// The mount table's follower: a mount or unmount below a watched folder is
// watched anew as the folder shows now.
#include "platform/FolderWatchImpl.h"

namespace platform {

void CompletionQueue::Impl::FollowMounts() {
  if (mountFd >= 0) return;
  mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mountFd < 0) return;
  epoll_event event{};
  event.events = EPOLLPRI;
  event.data.fd = mountFd;
  mountArmed = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, mountFd, &event) == 0;
  ReadMounts(mounts);
  NoteMountPoints();
}

void CompletionQueue::Impl::MountsSignalled(WatchClock::time_point now) {
  if (mountArmed) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, mountFd, nullptr);
  mountArmed = false;
  mountRearmDue = now + kMountFollowGap;
  if (MountsChanged()) Settle();
}

WatchClock::time_point CompletionQueue::Impl::RearmMounts(WatchClock::time_point now) {
  if (mountFd < 0 || mountArmed) return WatchClock::time_point::max();
  if (now < mountRearmDue) return mountRearmDue;
  // Waited on first, read after: a change before the read is in it, one
  // after it signals. (Adding the descriptor polls it, which marks a change
  // of the gap seen without the wait ever reporting it: only the read
  // finds those.)
  epoll_event event{};
  event.events = EPOLLPRI;
  event.data.fd = mountFd;
  mountArmed = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, mountFd, &event) == 0;
  const uint64_t before = mountTableChanges;
  if (MountsChanged()) Settle();
  if (mountArmed && mountTableChanges == before) return WatchClock::time_point::max();
  // Still changing: read again at the end of another gap.
  if (mountArmed) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, mountFd, nullptr);
  mountArmed = false;
  mountRearmDue = now + kMountFollowGap;
  return mountRearmDue;
}

bool CompletionQueue::Impl::ReadMounts(std::set<std::pair<long, std::string>>& out) const {
  std::string text;
  if (::lseek(mountFd, 0, SEEK_SET) != 0) return false;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(mountFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  out.clear();
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // id parent major:minor root mount-point ...
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    size_t field = 0;
    size_t at = 0;
    long id = -1;
    std::string_view point;
    while (at < line.size() && field <= 4) {
      size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      if (field == 0) id = std::strtol(std::string(line.substr(at, space - at)).c_str(), nullptr, 10);
      if (field == 4) point = line.substr(at, space - at);
      ++field;
      at = space + 1;
    }
    if (point.empty()) continue;
    std::string path;
    for (size_t i = 0; i < point.size(); ++i) {
      auto octal = [&point](size_t at, char last) { return point[at] >= '0' && point[at] <= last; };
      if (point[i] == '\\' && i + 3 < point.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
        path += static_cast<char>(((point[i + 1] - '0') << 6) | ((point[i + 2] - '0') << 3) | (point[i + 3] - '0'));
        i += 3;
      } else {
        path += point[i];
      }
    }
    out.emplace(id, std::move(path));
  }
  return true;
}

bool CompletionQueue::Impl::MountsChanged() {
  std::set<std::pair<long, std::string>> now;
  if (!ReadMounts(now)) return false;
  std::set<std::string> points;
  std::set<std::pair<long, std::string>> changed;
  std::set_symmetric_difference(mounts.begin(), mounts.end(), now.begin(), now.end(),
                                std::inserter(changed, changed.end()));
  for (const auto& [id, point] : changed) points.insert(point);
  mounts = std::move(now);
  if (points.empty()) return false;
  ++mountTableChanges;
  NoteMountPoints();
  // Mounts elsewhere in the namespace (any process's, anywhere) cost the
  // watches nothing: only those at, above or below a watch's way are told,
  // found through the filed ways.
  std::set<FolderWatch::Impl*> concerned;
  for (const std::string& point : points) Concerned(point, concerned);
  for (FolderWatch::Impl* watch : concerned) {
    watch->MountsChanged(points);
    // A folder watched anew may have met a kernel limit.
    watch->ReportLimit();
  }
  return !concerned.empty();
}

void CompletionQueue::Impl::FileWay(FolderWatch::Impl& watch) {
  UnfileWay(watch);
  if (watch.realWay.empty()) {
    wayUnknown.insert(&watch);
  } else {
    realWays[watch.realWay].insert(&watch);
    watch.filedWay.push_back(watch.realWay);
  }
  for (const auto& [wd, anchor] : watch.anchors) watch.filedWay.push_back(anchor.path);
  std::sort(watch.filedWay.begin(), watch.filedWay.end());
  watch.filedWay.erase(std::unique(watch.filedWay.begin(), watch.filedWay.end()), watch.filedWay.end());
  for (const std::string& path : watch.filedWay) wayPaths[path].insert(&watch);
  watch.filedRealWay = watch.realWay;
  watch.wayFiled = true;
}

void CompletionQueue::Impl::UnfileWay(FolderWatch::Impl& watch) {
  if (!watch.wayFiled) return;
  const auto drop = [&watch](std::map<std::string, std::set<FolderWatch::Impl*>>& filed, const std::string& path) {
    auto at = filed.find(path);
    if (at == filed.end()) return;
    at->second.erase(&watch);
    if (at->second.empty()) filed.erase(at);
  };
  wayUnknown.erase(&watch);
  if (!watch.filedRealWay.empty()) drop(realWays, watch.filedRealWay);
  for (const std::string& path : watch.filedWay) drop(wayPaths, path);
  watch.filedWay.clear();
  watch.filedRealWay.clear();
  watch.wayFiled = false;
}

void CompletionQueue::Impl::Concerned(const std::string& point, std::set<FolderWatch::Impl*>& out) const {
  const auto add = [&out](const std::set<FolderWatch::Impl*>& watches) { out.insert(watches.begin(), watches.end()); };
  add(wayUnknown);
  // A way at or below the point: a real path, or a folder on the way.
  if (auto at = wayPaths.find(point); at != wayPaths.end()) add(at->second);
  const std::string below = point == "/" ? point : point + "/";
  for (auto at = wayPaths.lower_bound(below);
       at != wayPaths.end() && at->first.compare(0, below.size(), below) == 0; ++at) {
    add(at->second);
  }
  // A real path above the point: the mount is below a watched folder.
  std::string above = point;
  while (above.size() > 1) {
    const size_t slash = above.rfind('/');
    if (slash == std::string::npos) break;
    above.resize(slash == 0 ? 1 : slash);
    if (auto at = realWays.find(above); at != realWays.end()) add(at->second);
  }
}

void FolderWatch::Impl::MountsChanged(const std::set<std::string>& points) {
  // Whether the path leads elsewhere now is looked at by the queue's own
  // threads (a tree replaced then drops what is watched anew here); the
  // mounts below it are found by the real path of the last walk of the
  // way, with no look at the disk.
  CheckPath();
  if (root == nullptr || !subtree || realWay.empty()) return;
  std::string base = realWay;
  if (base != "/") base += '/';
  size_t rewatched = 0;  // the last entries of `remounted`, made now
  for (const std::string& point : points) {
    if (point.size() <= base.size() || point.compare(0, base.size(), base) != 0) continue;
    const std::string relative = point.substr(base.size());
    // Inside a folder watched anew just now (the set is in path order, a
    // folder before what lies inside it).
    if (std::any_of(remounted.end() - static_cast<std::ptrdiff_t>(rewatched), remounted.end(),
                    [&relative](const std::string& outer) {
                      return relative.size() > outer.size() && relative.compare(0, outer.size(), outer) == 0 &&
                             relative[outer.size()] == '/';
                    })) {
      continue;
    }
    Dir* parent = root;
    size_t start = 0;
    for (size_t slash; parent != nullptr && (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
      parent = Child(parent, relative.substr(start, slash - start));
    }
    // A folder above it has no watch (a kernel limit: the periodic scan
    // of such folders covers it).
    if (parent == nullptr) continue;
    const std::string name = relative.substr(start);
    if (Dir* node = Child(parent, name)) {
      Detach(node);
      DropTree(node);
    }
    AddTree(parent, name, false);
    remounted.push_back(relative);
    ++rewatched;
  }
}

void CompletionQueue::Impl::NoteMountPoints() {
  mountPoints.clear();
  for (const auto& [id, point] : mounts) mountPoints.insert(point);
}

}  // namespace platform
