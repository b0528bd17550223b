// The tree of watched folders: a watch's folders and their kernel watches,
// the folders on the way to it, and the change records made of events.
#include "platform/FolderWatchImpl.h"

namespace platform {

FolderStamp StampOf(const struct stat& st) {
  FolderStamp stamp;
  stamp.known = true;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.ctime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

FolderStamp StampOfPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{};
  return StampOf(st);
}

uint32_t InotifyMask(uint32_t filter) {
  // Folder events are always needed to follow the tree.
  uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                  IN_EXCL_UNLINK;
  if (filter & kModifyFilters) mask |= IN_MODIFY;
  if (filter & kAttribFilters) mask |= IN_ATTRIB;
  return mask;
}

// Whether the kernel hears of every change of the folder at `path`: on a
// network or user-space file system another machine or the file system's
// own process changes it unheard, so a watch whose way crosses one still
// looks at its path now and then.
bool EventsTellEveryChange(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return EventsTellEveryChange(fs);
}

bool EventsTellEveryChange(const struct statfs& fs) {
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
      return false;
    default:
      return true;
  }
}

void FolderWatch::Impl::DropRecords() {
  pending.clear();
  units.clear();
  unitHead = 0;
  lastAction = 0;
}

void FolderWatch::Impl::ReleaseAnchors() {
  for (const auto& [wd, anchor] : anchors) {
    for (uint32_t use : anchor.uses) instance->Release(this, wd, use);
  }
  anchors.clear();
}

void FolderWatch::Impl::CloseFd() {
  if (instance != nullptr) {
    for (const auto& [wd, dir] : dirs) instance->Release(this, wd, DirMask(dir.get()));
    ReleaseAnchors();
  }
  // Filed only while the queue holds the watch (the queue may be gone by
  // the watch's own end).
  if (owner != nullptr && (dueFiled || wayFiled)) {
    owner->UnfileDue(*this);
    owner->UnfileWay(*this);
  }
  instance = nullptr;
  open = false;
  listings.clear();
  dirs.clear();
  anchors.clear();
  root = nullptr;
}

uint32_t FolderWatch::Impl::DirMask(const Dir* dir) const {
  // The watched folder itself is followed when it is a symbolic link (the
  // caller named it, and Open took it as a folder); below it no link is.
  // The root's own move is asked for: it leaves the path then.
  return FolderMask(dir->parent == nullptr);
}

uint32_t FolderWatch::Impl::FolderMask(bool isRoot) const {
  return isRoot ? (mask & ~IN_DONT_FOLLOW) | IN_MOVE_SELF : mask;
}

int FolderWatch::Impl::WatchFolder(const std::string& path, bool isRoot) {
  return instance->Watch(this, path, FolderMask(isRoot));
}

std::string FolderWatch::Impl::RelativeFolder(const Dir* dir) const {
  std::vector<const Dir*> chain;
  for (const Dir* d = dir; d != nullptr && d->parent != nullptr; d = d->parent) chain.push_back(d);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += (*it)->name;
    path += '/';
  }
  return path;
}

std::string FolderWatch::Impl::HostPath(const Dir* dir) const {
  std::string relative = RelativeFolder(dir);
  if (relative.empty()) return rootPath;
  relative.pop_back();
  return (rootPath == "/" ? std::string() : rootPath) + "/" + relative;
}

void FolderWatch::Impl::AppendUtf16(std::u16string& out, std::string_view name) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.append(name.begin(), name.end());
  } else {
    CWideString wide = CWideString::FromUtf8(name);
    out.append(wide.View());
  }
}

const std::u16string& FolderWatch::Impl::Prefix(Dir* dir) {
  if (dir->prefixGeneration != treeGeneration) {
    dir->prefix.clear();
    if (dir->parent != nullptr) {
      dir->prefix = Prefix(dir->parent);
      AppendUtf16(dir->prefix, dir->name);
      dir->prefix += u'\\';
    }
    dir->prefixGeneration = treeGeneration;
  }
  return dir->prefix;
}

std::u16string FolderWatch::Impl::Relative(Dir* dir, std::string_view name) {
  std::u16string out = Prefix(dir);
  AppendUtf16(out, name);
  return out;
}

bool FolderWatch::Impl::Wants(uint32_t action, bool isDir) const {
  // A watch of folder names alone sees folders alone; a folder's
  // modification is a change of its mode, owner or access list.
  const bool foldersOnly = (filter & (FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME)) ==
                           FILE_NOTIFY_CHANGE_DIR_NAME;
  if (action == FILE_ACTION_MODIFIED)
    return isDir ? foldersOnly && (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY)) != 0
                 : !foldersOnly;
  return (filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

void FolderWatch::Impl::AppendRecord(uint32_t action, const std::u16string& name) {
  const uint32_t nameBytes = static_cast<uint32_t>(name.size() * 2);
  const uint32_t size = (kFileNotifyHeaderSize + nameBytes + 3) & ~3u;
  const size_t at = pending.size();
  pending.resize(at + size, 0);
  uint32_t header[3] = {0, action, nameBytes};
  std::memcpy(pending.data() + at, header, sizeof header);
  std::memcpy(pending.data() + at + kFileNotifyHeaderSize, name.data(), nameBytes);
}

void FolderWatch::Impl::Emit(uint32_t action, const std::u16string& name, bool isDir) {
  if (overflow || !Wants(action, isDir)) return;
  if (action == FILE_ACTION_MODIFIED && lastAction == FILE_ACTION_MODIFIED && lastName == name && KeptUnits() != 0) {
    return;
  }
  units.push_back(static_cast<uint32_t>(pending.size()));
  AppendRecord(action, name);
  lastAction = action;
  if (action == FILE_ACTION_MODIFIED) lastName = name;
  CheckCapacity();
}

void FolderWatch::Impl::EmitRename(const std::u16string& from, const std::u16string& to, bool isDir) {
  if (overflow || !Wants(FILE_ACTION_RENAMED_OLD_NAME, isDir)) return;
  units.push_back(static_cast<uint32_t>(pending.size()));
  AppendRecord(FILE_ACTION_RENAMED_OLD_NAME, from);
  AppendRecord(FILE_ACTION_RENAMED_NEW_NAME, to);
  lastAction = FILE_ACTION_RENAMED_NEW_NAME;
  CheckCapacity();
}

void FolderWatch::Impl::CheckCapacity() {
  if (KeptUnits() > KeptRecords()) SetOverflow();
}

size_t FolderWatch::Impl::KeptRecords() {
  static const size_t kept = [] {
    size_t value = 16384;
    if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
      unsigned long read = 0;
      if (std::fscanf(file, "%lu", &read) == 1 && read > 0) value = read;
      std::fclose(file);
    }
    return value;
  }();
  return kept;
}

void FolderWatch::Impl::SetOverflow() {
  overflow = true;
  DropRecords();
}

std::vector<LostFolder> FolderWatch::Impl::LostFolders() {
  std::vector<LostFolder> folders;
  std::vector<Dir*> named;
  for (int wd : lostWds) {
    auto found = dirs.find(wd);
    if (found == dirs.end()) continue;
    Dir* dir = found->second.get();
    LostFolder folder;
    folder.path = RelativeFolder(dir);
    if (!folder.path.empty()) folder.path.pop_back();
    for (const auto& [name, child] : dir->children) {
      if (child->wd >= 0 && !child->madeUnseen) folder.watched.push_back(name);
    }
    folders.push_back(std::move(folder));
    named.push_back(dir);
  }
  // Compared with the folder that holds them from now on.
  for (Dir* dir : named) {
    for (const auto& [name, child] : dir->children) child->madeUnseen = false;
  }
  return folders;
}

bool FolderWatch::Impl::TryComplete(Completion& done) {
  if (!reading) return false;
  if (pathChanged && Listed()) {
    // What was recorded belongs to the folder the path led to before.
    done = {0, key, ERROR_NOTIFY_ENUM_DIR};
    pathChanged = false;
    reading = false;
    DropRecords();
    remounted.clear();
    return true;
  }
  if (overflow && Listed()) {
    // The whole tree is compared anew: the remounted folders with it.
    lostFolders.clear();
    lostSome = false;
    lostWds.clear();
    done = {0, key, 0};
    overflow = false;
    reading = false;
    remounted.clear();
    return true;
  }
  if (lostSome && Listed()) {
    lostFolders = LostFolders();
    lostSome = false;
    lostWds.clear();
    done = {0, key, 0};
    reading = false;
    return true;
  }
  if (!remounted.empty() && Listed()) {
    done = {0, key, ERROR_NOTIFY_MOUNT_CHANGED};
    reading = false;
    return true;
  }
  if (KeptUnits() == 0) return false;
  const size_t start = units[unitHead];
  size_t taken = 0;
  size_t end = 0;
  while (unitHead + taken < units.size()) {
    const size_t next = unitHead + taken + 1;
    size_t unitEnd = (next < units.size() ? units[next] : pending.size()) - start;
    if (unitEnd > bufferSize) break;
    end = unitEnd;
    ++taken;
  }
  if (taken == 0) {
    // Not even one record fits: the changes are lost to this reader.
    DropRecords();
    lostFolders.clear();
    done = {0, key, 0};
    reading = false;
    return true;
  }
  std::memcpy(buffer, pending.data() + start, end);
  // Chain the records: each one's offset to the next, 0 for the last.
  uint32_t offset = 0;
  while (offset < end) {
    uint32_t nameBytes;
    std::memcpy(&nameBytes, buffer + offset + 8, 4);
    uint32_t size = (kFileNotifyHeaderSize + nameBytes + 3) & ~3u;
    uint32_t next = offset + size < end ? size : 0;
    std::memcpy(buffer + offset, &next, 4);
    offset += size;
  }
  unitHead += taken;
  if (unitHead == units.size()) {
    DropRecords();
  } else if (unitHead * 2 >= units.size()) {
    const uint32_t dropped = units[unitHead];
    pending.erase(pending.begin(), pending.begin() + dropped);
    units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(unitHead));
    unitHead = 0;
    for (uint32_t& unit : units) unit -= dropped;
  }
  done = {static_cast<uint32_t>(end), key, 0};
  reading = false;
  return true;
}

FolderWatch::Impl::Dir* FolderWatch::Impl::AddTree(Dir* parent, const std::string& name, bool report) {
  // A retry takes the kernel watch its look asked for; a folder it did not
  // look at (renamed meanwhile) is watched as a new folder is.
  const RetryLook::Watched* looked = nullptr;
  if (retrying) {
    auto found = retryLook->watched.find(parent == nullptr ? rootPath : Join(HostPath(parent), name));
    if (found != retryLook->watched.end()) looked = &found->second;
  }
  if (looked == nullptr && (retrying || !listInline || rootMayHang || IsMountPoint(parent, name))) {
    // Watched and listed by the queue's own threads: its path may not
    // answer. Known by a key of its own until then.
    if (parent != nullptr) {
      if (Dir* known = Child(parent, name)) return known;
    }
    auto owned = std::make_unique<Dir>();
    Dir* node = owned.get();
    node->wd = nextUnwatchedKey--;
    node->parent = parent;
    node->name = name;
    dirs[node->wd] = std::move(owned);
    if (parent != nullptr) parent->children[name] = node;
    QueueListing(node, report);
    return node;
  }
  const std::string path = parent == nullptr ? rootPath : Join(HostPath(parent), name);
  int wd;
  if (looked != nullptr) {
    wd = looked->wd;
    if (wd >= 0) instance->Note(this, wd, path, FolderMask(parent == nullptr));
    errno = looked->error;
  } else {
    wd = WatchFolder(path, parent == nullptr);
  }
  if (wd < 0) {
    if (errno == ENOSPC) {
      if (parent == nullptr) {
        rootUnwatched = true;
      } else {
        unwatched.push_back(RelativeHost(parent, name));
      }
      // Counted by the queue's own threads when Open lists: what lies below
      // it may be a mount that does not answer.
      if (looked != nullptr) {
        unwatchedCount += looked->folders;
      } else {
        WantCount(path);
      }
      LimitReached(WatchLimit::Watches);
    }
    return nullptr;
  }
  Dir* node;
  auto found = dirs.find(wd);
  if (found != dirs.end()) {
    // Already watched (reached twice: by its creation event and a listing).
    instance->Release(this, wd, DirMask(found->second.get()));
    return found->second.get();
  }
  auto owned = std::make_unique<Dir>();
  node = owned.get();
  node->wd = wd;
  node->parent = parent;
  node->name = name;
  dirs[wd] = std::move(owned);
  if (parent != nullptr) parent->children[name] = node;
  if (!subtree && parent == nullptr) {
    node->stamp = LookStamp(node);
    return node;
  }
  if (retrying) {
    QueueListing(node, report);
  } else {
    TakeListing(node, ListFolder(path), report);
  }
  return node;
}

FolderWatch::Impl::Dir* FolderWatch::Impl::TakeWatch(int key, int wd, const std::string& path) {
  auto found = dirs.find(key);
  if (found == dirs.end()) return nullptr;
  Dir* node = found->second.get();
  const uint32_t dirMask = DirMask(node);
  instance->Note(this, wd, path, dirMask);
  if (dirs.count(wd) != 0) {
    // Already watched (reached twice, or through a mount of a folder
    // watched elsewhere in the tree): this one is dropped.
    instance->Release(this, wd, dirMask);
    Detach(node);
    if (root == node) root = nullptr;
    listings.erase(key);
    dirs.erase(found);
    return nullptr;
  }
  std::unique_ptr<Dir> owned = std::move(found->second);
  dirs.erase(found);
  node->wd = wd;
  dirs[wd] = std::move(owned);
  if (auto pending = listings.find(key); pending != listings.end()) {
    PendingListing taken = std::move(pending->second);
    listings.erase(pending);
    listings[wd] = std::move(taken);
  }
  // Marked stale while it waited (moved): stamped with the next ones.
  if (node->stale) {
    node->stale = false;
    MarkStale(node);
  }
  return node;
}

void FolderWatch::Impl::DropUnwatched(int key) {
  auto found = dirs.find(key);
  if (found == dirs.end()) return;
  Dir* node = found->second.get();
  Detach(node);
  if (root == node) root = nullptr;
  // Nothing below it was watched: it was never listed.
  listings.erase(key);
  dirs.erase(found);
}

void FolderWatch::Impl::TakeListing(Dir* node, const FolderListing& listing, bool report,
                 const std::unordered_set<std::string>& named) {
  if (listing.stamp.known) node->stamp = listing.stamp;
  node->mayHang = listing.mayHang;
  // A watch of one folder alone lists its folder for the stamp.
  if (!subtree) return;
  for (const auto& [name, isDir] : listing.entries) {
    if (!named.empty() && named.count(name) != 0) continue;
    if (report) {
      std::u16string relative = Relative(node, name);
      Emit(FILE_ACTION_ADDED, relative, isDir);
      listed.insert(std::move(relative));
    }
    if (isDir && Child(node, name) == nullptr) AddTree(node, name, report);
  }
}

std::string FolderWatch::Impl::Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool FolderWatch::Impl::IsMountPoint(const Dir* parent, const std::string& name) const {
  if (owner == nullptr || owner->mountPoints.empty() || realRoot.empty()) return false;
  if (parent == nullptr) return owner->mountPoints.count(realRoot) != 0;
  std::string real = realRoot == "/" ? std::string() : realRoot;
  real += '/' + RelativeFolder(parent) + name;
  return owner->mountPoints.count(real) != 0;
}

FolderWatch::Impl::Dir* FolderWatch::Impl::ByWd(int wd) {
  auto found = dirs.find(wd);
  return found == dirs.end() ? nullptr : found->second.get();
}

void FolderWatch::Impl::DropTree(Dir* node) {
  if (node == nullptr) return;
  if (!listings.empty()) listings.erase(node->wd);
  for (auto& [name, child] : node->children) DropTree(child);
  node->children.clear();
  instance->Release(this, node->wd, DirMask(node));
  dirs.erase(node->wd);  // frees node
}

void FolderWatch::Impl::LimitReached(WatchLimit which) {
  limit = which;
  if (!limitReported) {
    limitReported = true;
    reportLimitPending = true;
  }
  if (retryDue == WatchClock::time_point{}) retryDue = WatchClock::now() + retryInterval;
  if (owner != nullptr) owner->FileDue(*this);
}

void FolderWatch::Impl::Detach(Dir* node) {
  if (node->parent == nullptr) return;
  auto found = node->parent->children.find(node->name);
  if (found != node->parent->children.end() && found->second == node) node->parent->children.erase(found);
}

FolderWatch::Impl::Dir* FolderWatch::Impl::Child(Dir* parent, const std::string& name) {
  auto found = parent->children.find(name);
  return found == parent->children.end() ? nullptr : found->second;
}

void FolderWatch::Impl::ResolveMove(const PendingMove& move) {
  // The moved-to half never came: the entry left the tree.
  if (!listed.empty()) listed.erase(move.relative);
  Emit(FILE_ACTION_REMOVED, move.relative, move.isDir);
  Dir* parent = ByWd(move.parentWd);
  if (move.isDir && parent != nullptr) {
    if (Dir* node = Child(parent, move.name)) {
      Detach(node);
      DropTree(node);
    }
  }
}

void FolderWatch::Impl::ResolveMoves(WatchClock::time_point now, const Dir* folder, bool nameEvent) {
  for (size_t i = 0; i < moves.size();) {
    if (moves[i].due <= now || nameEvent || (folder != nullptr && moves[i].isDir && Below(folder, moves[i]))) {
      PendingMove move = std::move(moves[i]);
      moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
      ResolveMove(move);
    } else {
      ++i;
    }
  }
}

bool FolderWatch::Impl::Below(const Dir* dir, const PendingMove& move) {
  Dir* parent = ByWd(move.parentWd);
  Dir* moved = parent == nullptr ? nullptr : Child(parent, move.name);
  for (const Dir* d = dir; moved != nullptr && d != nullptr; d = d->parent) {
    if (d == moved) return true;
  }
  return false;
}

void FolderWatch::Impl::CheckPath(bool gone, bool nameMoved) {
  checkWanted = true;
  checkGone = checkGone || gone;
  checkMoved = checkMoved || nameMoved;
  if (owner == nullptr) return;
  auto self = owner->watches.find(this);
  // A watch being opened is not on the queue yet: Open schedules it.
  if (self != owner->watches.end()) owner->Schedule(self->second);
}

void FolderWatch::Impl::WalkWay(const std::string& rootPath, bool mountsFollowed, int instanceFd, WayLook& look) {
  std::map<std::string, AnchorFolder>& wanted = look.wanted;
  std::deque<std::string> steps;
  auto addSteps = [&steps](const std::string& path) {
    std::deque<std::string> more;
    for (size_t start = 0; start <= path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      if (slash > start) more.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    steps.insert(steps.begin(), more.begin(), more.end());
  };
  std::string at = "/";
  if (rootPath.empty() || rootPath.front() != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd != nullptr) at = cwd;
    std::free(cwd);
  }
  addSteps(rootPath);
  // Whether every change of where the path leads is told by an event (of a
  // folder or link on the way, or of the mount table): then the path needs
  // no periodic look.
  bool told = mountsFollowed;
  for (int hops = 0; !steps.empty();) {
    const std::string name = std::move(steps.front());
    steps.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = HostParent(at);
      continue;
    }
    const std::string path = JoinHost(at, name);
    struct stat st;
    const bool found = ::lstat(path.c_str(), &st) == 0;
    const int lookError = found ? 0 : errno;
    if (!found || (steps.empty() && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))) {
      // The way ends here: missing, not to be looked at, or no folder. A
      // name that may not be looked at comes within reach by a change of
      // a mode, which no event of the way tells.
      if (!found && lookError != ENOENT) told = false;
      AnchorFolder& end = wanted[at];
      end.mask |= kNameMask;
      end.names.insert(name);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      // The watched folder itself has the tree's watch.
      if (!steps.empty()) wanted[path].mask |= kSelfMask | IN_ONLYDIR;
      at = path;
      continue;
    }
    wanted[path].mask |= kSelfMask | IN_DONT_FOLLOW;
    // A loop: every link of it is watched for its own change.
    if (++hops > kMaxLinkHops) break;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
      told = false;
      break;
    }
    target.resize(static_cast<size_t>(length));
    if (target.front() == '/') at = "/";
    addSteps(target);
  }
  for (const auto& [path, want] : wanted) {
    WayLook::Added& added = look.added[path];
    added.wd = instanceFd < 0 ? -1 : ::inotify_add_watch(instanceFd, path.c_str(), want.mask | IN_MASK_ADD);
    added.error = added.wd < 0 ? (instanceFd < 0 ? EBADF : errno) : 0;
    // A link's own file system is its folder's.
    if (added.wd >= 0)
      added.tellsAll = EventsTellEveryChange((want.mask & IN_DONT_FOLLOW) != 0 ? HostParent(path) : path);
  }
  look.realWay.clear();
  if (char* real = ::realpath(rootPath.c_str(), nullptr)) {
    look.realWay = real;
    std::free(real);
  }
  if (told && !look.realWay.empty() && !EventsTellEveryChange(look.realWay)) told = false;
  look.told = told;
}

void FolderWatch::Impl::ApplyWay(WayLook& look) {
  std::unordered_map<int, AnchorFolder> now;
  uint32_t refused = 0;
  bool told = look.told;
  for (auto& [path, want] : look.wanted) {
    const WayLook::Added& added = look.added[path];
    if (added.wd < 0) {
      // A folder on the way the kernel's limit leaves unwatched is tried
      // again with the tree's; one gone meanwhile or not readable is
      // covered by the periodic look at the path.
      if (added.error == ENOSPC) ++refused;
      told = false;
      continue;
    }
    instance->Note(this, added.wd, path, want.mask);
    if (!added.tellsAll) told = false;
    // Two paths may lead to one folder (through links): a use for each.
    AnchorFolder& anchor = now[added.wd];
    anchor.mask |= want.mask & ~kHowFlags;
    anchor.uses.push_back(want.mask);
    anchor.path = path;
    anchor.names.insert(want.names.begin(), want.names.end());
  }
  ReleaseAnchors();
  anchors = std::move(now);
  realWay = std::move(look.realWay);
  wayTold = told;
  pathCheckDue = NextPathCheck(WatchClock::now());
  unwatchedOnTheWay = refused;
  if (refused > 0) LimitReached(WatchLimit::Watches);
  owner->FileWay(*this);
  owner->FileDue(*this);
}

void FolderWatch::Impl::Anchor() {
  WayLook look;
  WalkWay(rootPath, owner->mountFd >= 0, instance->fd, look);
  ApplyWay(look);
}

void FolderWatch::Impl::HandleAnchor(const struct inotify_event* event) {
  auto found = anchors.find(event->wd);
  if (event->mask & IN_IGNORED) {
    // The kernel ended the watch (removed, unmounted).
    anchors.erase(found);
    CheckPath(false, true);
    return;
  }
  const AnchorFolder& anchor = found->second;
  const bool self = event->len == 0 && (anchor.mask & kSelfMask) != 0 &&
                    (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) != 0;
  const bool name = event->len > 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                    anchor.names.count(event->name) != 0;
  if (self || name) CheckPath(false, true);
}

FolderStamp FolderWatch::Impl::LookStamp(const Dir* dir) const {
  const std::string path = HostPath(dir);
  if (dir->parent != nullptr) return StampOfPath(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderStamp{};
  return StampOf(st);
}

void FolderWatch::Impl::MarkStale(Dir* dir) {
  if (dir->stale) return;
  dir->stale = true;
  staleWds.push_back(dir->wd);
}

void FolderWatch::Impl::TakeStamps(std::vector<std::pair<int, FolderStamp>>& out) const {
  for (int wd : staleWds) {
    auto found = dirs.find(wd);
    // One not yet listed keeps no stamp: it may hold what was never told.
    // One whose file system may hang is not looked at here.
    if (found != dirs.end() && found->second->stale && !found->second->mayHang && listings.count(wd) == 0) {
      out.emplace_back(wd, LookStamp(found->second.get()));
    }
  }
}

void FolderWatch::Impl::KeepStamps(const std::vector<std::pair<int, FolderStamp>>& stamps) {
  for (const auto& [wd, stamp] : stamps) {
    if (Dir* dir = ByWd(wd)) {
      dir->stamp = stamp;
      dir->stale = false;
    }
  }
  staleWds.clear();
}

void FolderWatch::Impl::LoseEvents() {
  lostSome = true;
  moves.clear();
  listed.clear();
}

void FolderWatch::Impl::LoseEventsAtOverflow() {
  for (int wd : staleWds) {
    auto found = dirs.find(wd);
    if (found == dirs.end() || !found->second->stale) continue;
    lostWds.insert(wd);
    namedAtOverflow.insert(wd);
  }
  LoseEvents();
  lostAtOverflow = true;
}

void FolderWatch::Impl::Handle(const struct inotify_event* event) {
  touched = true;
  if (anchors.count(event->wd) != 0) {
    HandleAnchor(event);
    if (dirs.find(event->wd) == dirs.end()) return;
  }
  auto found = dirs.find(event->wd);
  if (found == dirs.end()) return;
  Dir* dir = found->second.get();
  MarkStale(dir);
  if (dir == root && (event->mask & (IN_IGNORED | IN_MOVE_SELF))) {
    // The watched folder went (removed, unmounted) or moved: the path
    // leads to another folder or to none, and may lead to one again; or
    // it moved away and back, and what happened meanwhile went unseen.
    CheckPath((event->mask & IN_IGNORED) != 0, (event->mask & IN_MOVE_SELF) != 0);
    return;
  }
  if (event->mask & IN_IGNORED) {
    Detach(dir);
    DropTree(dir);
    return;
  }
  if (event->len == 0) return;  // events of the folder itself
  const std::string name(event->name);
  const bool isDir = (event->mask & IN_ISDIR) != 0;
  if (!listings.empty() && (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
    auto pending = listings.find(dir->wd);
    if (pending != listings.end()) pending->second.named.insert(name);
  }

  std::optional<PendingMove> matched;
  if (event->mask & IN_MOVED_TO) {
    for (size_t i = 0; i < moves.size(); ++i) {
      if (moves[i].cookie != event->cookie) continue;
      matched = std::move(moves[i]);
      moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (!moves.empty()) {
    ResolveMoves(WatchClock::time_point{}, dir, (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0);
    if (ByWd(event->wd) == nullptr) {
      // It happened inside a folder that has left the tree.
      if (matched) ResolveMove(*matched);
      return;
    }
  }
  if (matched) {
    std::u16string relative = Relative(dir, name);
    if (!listed.empty()) listed.erase(matched->relative);
    EmitRename(matched->relative, relative, isDir);
    if (isDir && subtree) {
      Dir* from = ByWd(matched->parentWd);
      if (Dir* node = from == nullptr ? nullptr : Child(from, matched->name)) {
        Detach(node);
        if (Dir* replaced = Child(dir, name)) {
          Detach(replaced);
          DropTree(replaced);
        }
        node->parent = dir;
        node->name = name;
        dir->children[name] = node;
        // A moved folder's own change time moves with it.
        MarkStale(node);
        ++treeGeneration;
      } else {
        // Renamed before its creation was seen: what it holds was never
        // reported.
        AddTree(dir, name, true);
      }
    }
    return;
  }
  if (event->mask & IN_MOVED_FROM) {
    moves.push_back({event->cookie, dir->wd, name, Relative(dir, name), isDir, WatchClock::time_point::max()});
    return;
  }
  std::u16string relative = Relative(dir, name);
  if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
    if (listed.empty() || listed.erase(relative) == 0) Emit(FILE_ACTION_ADDED, relative, isDir);
    if (isDir && subtree) AddTree(dir, name, true);
  } else if (event->mask & IN_DELETE) {
    if (!listed.empty()) listed.erase(relative);
    Emit(FILE_ACTION_REMOVED, relative, isDir);
    if (isDir) {
      if (Dir* node = Child(dir, name)) {
        Detach(node);
        DropTree(node);
      }
    }
  } else if (event->mask & IN_MODIFY) {
    if (filter & kModifyFilters) Emit(FILE_ACTION_MODIFIED, relative, isDir);
  } else if (event->mask & IN_ATTRIB) {
    if (filter & kAttribFilters) Emit(FILE_ACTION_MODIFIED, relative, isDir);
  }
}

void FolderWatch::Impl::Drained() {
  touched = false;
  listed.clear();
  const auto due = WatchClock::now() + kMovePairGrace;
  for (PendingMove& move : moves) move.due = std::min(move.due, due);
  if (!moves.empty()) owner->FileDue(*this);
}

void FolderWatch::Impl::ReportLimit() {
  if (!reportLimitPending) return;
  reportLimitPending = false;
  std::string what = std::to_string(unwatchedCount) + " folders are not watched";
  if (uncounted > 0) what += " (what lies below " + std::to_string(uncounted) + " of them is not counted yet)";
  if (unwatchedOnTheWay > 0) what += ", nor " + std::to_string(unwatchedOnTheWay) + " folders on the way to it";
  ReportDiagnostic("folderwatch", rootPath + ": " + what + ": " + WatchLimitText(limit));
}

void FolderWatch::Impl::AskRetry() {
  retryDue = WatchClock::time_point::max();
  retryWanted = true;
  if (owner == nullptr) return;
  auto self = owner->watches.find(this);
  if (self != owner->watches.end()) owner->Schedule(self->second);
}

void FolderWatch::Impl::RetryUnwatched() {
  RetryLook& look = *retryLook;
  retryDue = {};
  // The kernel's answers are counted as they come.
  retrying = true;
  const size_t before = dirs.size() + anchors.size();
  if (rootUnwatched) {
    rootUnwatched = false;
    unwatchedCount = 0;
    countWanted.clear();
    uncounted = 0;
    if (look.rootFolder) {
      root = AddTree(nullptr, std::string(), false);
      rootDevice = look.rootStat.st_dev;
      rootInode = look.rootStat.st_ino;
    }
    // (one that leads to no folder now is followed as any path is)
    ApplyWay(look.way);
  } else {
    std::vector<std::string> again = std::move(unwatched);
    unwatched.clear();
    unwatchedCount = 0;
    countWanted.clear();
    uncounted = 0;
    for (const std::string& relative : again) {
      // Find the parent node by walking the names.
      Dir* parent = root;
      size_t start = 0;
      for (size_t slash; parent != nullptr && (slash = relative.find('/', start)) != std::string::npos;
           start = slash + 1) {
        parent = Child(parent, relative.substr(start, slash - start));
      }
      if (parent != nullptr) AddTree(parent, relative.substr(start), false);
    }
    if (unwatchedOnTheWay > 0 && look.walked) ApplyWay(look.way);
  }
  retrying = false;
  if (dirs.size() + anchors.size() > before) SetOverflow();
  if (!AnythingUnwatched()) {
    limitReported = false;
    limit = WatchLimit::None;
  } else if (retryDue == WatchClock::time_point{}) {
    retryDue = WatchClock::now() + retryInterval;
  }
  reportLimitPending = false;
}

WatchClock::time_point FolderWatch::Impl::NextDue() const {
  WatchClock::time_point due = WatchClock::time_point::max();
  if (AnythingUnwatched()) due = retryDue;
  due = std::min(due, pathCheckDue);
  for (const PendingMove& move : moves) due = std::min(due, move.due);
  return due;
}

WatchClock::time_point FolderWatch::Impl::NextPathCheck(WatchClock::time_point now) const {
  if (wayTold) return WatchClock::time_point::max();
  const auto step = std::chrono::duration_cast<WatchClock::duration>(pathCheckInterval);
  if (step.count() <= 0) return now;
  return WatchClock::time_point((now.time_since_epoch() / step + 1) * step);
}

void FolderWatch::Impl::RunDue(WatchClock::time_point now) {
  if (!moves.empty()) ResolveMoves(now);
  if (AnythingUnwatched() && retryDue <= now) AskRetry();
  if (pathCheckDue <= now) {
    ++owner->pathLooks;
    pathCheckDue = NextPathCheck(now);
    CheckPath();
  }
}

FolderWatch::FolderWatch() = default;

FolderWatch::~FolderWatch() { Close(); }

uint32_t FolderWatch::Open(const CWideString& windowsFolder, bool watchSubtree, uint32_t notifyFilter,
                           CompletionQueue& queue, const FolderWatchOptions& options) {
  return OpenLooked(std::string(), &windowsFolder, watchSubtree, notifyFilter, queue, options);
}

uint32_t FolderWatch::Open(const std::string& hostFolder, bool watchSubtree, uint32_t notifyFilter,
                           CompletionQueue& queue, const FolderWatchOptions& options) {
  return OpenLooked(hostFolder, nullptr, watchSubtree, notifyFilter, queue, options);
}

uint32_t FolderWatch::OpenLooked(const std::string& hostFolder, const CWideString* windowsFolder, bool watchSubtree,
                                 uint32_t notifyFilter, CompletionQueue& queue, const FolderWatchOptions& options) {
  Close();
  if ((notifyFilter & (kNameFilters | kModifyFilters | kAttribFilters)) == 0) return ERROR_INVALID_PARAMETER;
  std::string rootPath = windowsFolder != nullptr ? windowsFolder->ToUtf8() : hostFolder;
  while (windowsFolder == nullptr && rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();

  CompletionQueue::Impl& q = *queue.impl_;
  std::unique_lock<std::mutex> guard(q.lock);
  if (q.closed || q.epollFd < 0) return ERROR_INVALID_HANDLE;
  // The folder is looked at by the queue's own threads, for kHangAfter at
  // most: one that does not answer (its path lies in a hung mount) is
  // opened as a path that leads to no folder yet, and watched once it
  // answers; the caller waits no longer, nor the next open of a folder
  // around it, nor the queue's other watches. What the limit of watches
  // leaves unwatched is counted within the same bound.
  const WatchClock::time_point bound = WatchClock::now() + kHangAfter;
  auto look = std::make_shared<OpenLook>();
  look->path = rootPath;
  if (windowsFolder != nullptr) {
    look->windows = *windowsFolder;
    look->resolve = true;
  }
  auto impl = std::make_shared<Impl>();
  impl->open = true;
  impl->owner = &q;
  bool answered = false;
  const bool wait = !q.UnansweredAround(rootPath);
  if (wait || windowsFolder != nullptr) {
    impl->openLook = look;
    q.Schedule(impl);
  }
  if (wait) {
    answered = q.openDone.wait_until(guard, bound, [&q, &look] { return look->done || q.closed; });
    if (q.closed) return ERROR_INVALID_HANDLE;
    // Set aside now: a second watch of the folder does not wait again.
    if (!answered) q.SetAsideHung(WatchClock::now(), &rootPath);
  }
  impl->open = false;
  if (answered) {
    impl->openLook.reset();
    if (look->resolveError != 0) return look->resolveError;
    rootPath = look->path;
  } else if (windowsFolder != nullptr) {
    // Not resolved yet: the watch takes the path once it is (the look
    // stays the watch's first job).
    rootPath.clear();
    look->abandoned = true;
  }
  const bool isLink = answered ? look->isLink : true;
  const bool found = answered && look->found;
  const bool folder = found && S_ISDIR(look->st.st_mode);
  const struct stat& st = look->st;
  if (!isLink) {
    if (!found) return look->statError == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(look->statError);
    if (!folder) return ERROR_DIRECTORY;
  }
  if (folder && !look->readable) return ERROR_ACCESS_DENIED;
  // A folder on a file system that may hang is neither listed nor walked
  // to under the queue's lock: the queue's own threads do both.
  const bool mayHang = !answered || (folder && look->mayHang);
  const std::string realRoot = look->realRoot;

  impl->rootPath = rootPath;
  impl->subtree = watchSubtree;
  impl->filter = notifyFilter;
  impl->mask = InotifyMask(notifyFilter);
  impl->retryInterval = options.retryInterval;
  impl->pathCheckInterval = options.pathCheckInterval;
  impl->instance = &q.instance;
  impl->owner = &q;
  impl->open = true;
  if (!q.EnsureInstance()) {
    // The process's own limit of descriptors fails the open, as any open
    // would; the kernel's limit of instances (counted for the whole
    // account) leaves the tree unwatched, said and tried again.
    if (!q.instance.RefusedForInstanceLimit()) return q.instance.refused == EMFILE ? 4 : ERROR_NOT_ENOUGH_MEMORY;
    impl->rootUnwatched = true;
    if (folder) impl->WantCount(rootPath);
    impl->LimitReached(WatchLimit::Instances);
  } else if (folder) {
    impl->listInline = true;
    impl->rootMayHang = mayHang;
    impl->realRoot = realRoot;
    impl->root = impl->AddTree(nullptr, std::string(), false);
    impl->listInline = false;
    impl->realRoot.clear();
    if (impl->root == nullptr && !impl->rootUnwatched) {
      uint32_t error = Win32ErrorFromErrno(errno);
      impl->CloseFd();
      return error == 0 ? ERROR_ACCESS_DENIED : error;
    }
    impl->rootDevice = st.st_dev;
    impl->rootInode = st.st_ino;
  }
  if (q.instance.fd >= 0 && mayHang) {
    // (one that did not answer is watched once it does, as a path that
    // leads to a folder again)
    impl->checkWanted = true;
    impl->anchorWanted = true;
  } else if (q.instance.fd >= 0) {
    impl->Anchor();
  }
  impl->pathCheckDue = impl->NextPathCheck(WatchClock::now());
  impl->queue = queue.impl_;
  q.watches[impl.get()] = impl;
  // Without a walk of its way (no instance) any mount may concern it.
  q.FileWay(*impl);
  q.FileDue(*impl);
  // Mount points found in the tree are listed by the queue's own threads,
  // and what the limit left unwatched is counted by them.
  const std::vector<std::string> counting = impl->countWanted;
  q.Schedule(impl);
  // Open waits for the counts no longer than for its look, and not at all
  // when a folder around one does not answer already (the second watch of
  // a folder).
  const bool countsWait = std::none_of(counting.begin(), counting.end(),
                                       [&q](const std::string& path) { return q.UnansweredAround(path, true); });
  if (!counting.empty() && countsWait) {
    const WatchClock::time_point waited = WatchClock::now();
    q.openDone.wait_until(guard, bound, [&q, &impl] { return impl->uncounted == 0 || !impl->open || q.closed; });
    if (q.closed) return ERROR_INVALID_HANDLE;
    // A folder the count has waited for since the first half of this wait
    // is set aside now (one that goes on from folder to folder is not): the
    // next open of the folder does not wait again.
    if (impl->uncounted > 0) {
      const WatchClock::time_point now = WatchClock::now();
      const WatchClock::time_point since = waited + (bound - waited) / 2;
      for (const std::string& path : counting) q.SetAsideHung(now, &path, since);
    }
  }
  impl->ReportLimit();
  impl_ = std::move(impl);
  return 0;
}

uint32_t FolderWatch::Read(void* buffer, uint32_t size, uintptr_t key) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(queue->lock);
  if (!impl_->open) return ERROR_INVALID_HANDLE;
  if (buffer == nullptr || size < 16 || reinterpret_cast<uintptr_t>(buffer) % 4 != 0) return ERROR_INVALID_PARAMETER;
  if (impl_->reading) return kErrorBusy;
  impl_->reading = true;
  impl_->buffer = static_cast<uint8_t*>(buffer);
  impl_->bufferSize = size & ~3u;
  impl_->key = key;
  queue->Settle();
  return 0;
}

void FolderWatch::Close() {
  if (!impl_) return;
  if (std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock()) {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (impl_->reading && !queue->closed) queue->Push({0, impl_->key, ERROR_OPERATION_ABORTED});
    impl_->reading = false;
    queue->Detach(*impl_);
  }
  impl_.reset();
}

bool FolderWatch::IsOpen() const { return impl_ && impl_->open; }

namespace {

// What an open watch holds, read under its queue's lock; `closed` for a
// closed watch.
template <typename T, typename Read>
T ReadOpen(const std::shared_ptr<FolderWatch::Impl>& impl, T closed, Read read) {
  if (!impl) return closed;
  std::shared_ptr<CompletionQueue::Impl> queue = impl->queue.lock();
  if (!queue) return closed;
  std::lock_guard<std::mutex> guard(queue->lock);
  return impl->open ? read(*impl) : closed;
}

}  // namespace

uint32_t FolderWatch::UnwatchedFolders() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return watch.unwatchedCount; });
}

uint32_t FolderWatch::UnwatchedOnTheWay() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return watch.unwatchedOnTheWay; });
}

WatchLimit FolderWatch::Limit() const {
  return ReadOpen(impl_, WatchLimit::None,
                  [](const Impl& watch) { return watch.AnythingUnwatched() ? watch.limit : WatchLimit::None; });
}

std::vector<std::string> FolderWatch::TakeRemountedTrees() {
  if (!impl_) return {};
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return {};
  std::lock_guard<std::mutex> guard(queue->lock);
  std::vector<std::string> taken;
  std::sort(impl_->remounted.begin(), impl_->remounted.end());
  for (std::string& tree : impl_->remounted) {
    // Each once, and none inside another one (it was watched anew with it).
    const bool inside = std::any_of(taken.begin(), taken.end(), [&tree](const std::string& outer) {
      return tree == outer ||
             (tree.size() > outer.size() && tree.compare(0, outer.size(), outer) == 0 && tree[outer.size()] == '/');
    });
    if (!inside) taken.push_back(std::move(tree));
  }
  impl_->remounted.clear();
  return taken;
}

std::vector<LostFolder> FolderWatch::TakeLostFolders() {
  if (!impl_) return {};
  std::shared_ptr<CompletionQueue::Impl> queue = impl_->queue.lock();
  if (!queue) return {};
  std::lock_guard<std::mutex> guard(queue->lock);
  std::vector<LostFolder> taken;
  taken.swap(impl_->lostFolders);
  return taken;
}

std::vector<std::string> FolderWatch::UnwatchedTrees() const {
  return ReadOpen(impl_, std::vector<std::string>(), [](const Impl& watch) {
    if (watch.rootUnwatched) return std::vector<std::string>{std::string()};
    return watch.unwatched;
  });
}

uint32_t FolderWatch::WatchedFolders() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return static_cast<uint32_t>(watch.dirs.size()); });
}

uint32_t FolderWatch::FoldersToList() const {
  return ReadOpen(impl_, 0u, [](const Impl& watch) { return static_cast<uint32_t>(watch.listings.size()); });
}

bool FolderWatch::Judging() const {
  return ReadOpen(impl_, false, [](const Impl& watch) { return watch.judgePending; });
}

}  // namespace platform
