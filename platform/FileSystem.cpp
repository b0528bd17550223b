#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "foundation/CaseMap.h"
#include "foundation/CodePage.h"
#include "platform/Diagnostics.h"
#include "platform/Drives.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

// ---------------------------------------------------------------- text helpers

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t UpperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// UTF-8 that decodes and encodes back to the same bytes.
bool DecodeHostName(std::string_view bytes, std::u16string& out) {
  out = QzOSAL::Utf8ToUtf16(bytes);
  return QzOSAL::Utf16ToUtf8(out) == bytes;
}

bool EncodeName(std::u16string_view name, std::string& out) {
  out = QzOSAL::Utf16ToUtf8(name);
  return QzOSAL::Utf8ToUtf16(out) == name;
}

bool HasWildcard(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

bool InvalidNameChar(char16_t c, bool allowWildcards) {
  if (c < 0x20) return true;
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'|': return true;
    case u'*': case u'?': return !allowWildcards;
    default: return false;
  }
}

std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  QzOSAL::ToLowerInPlace(out.data(), out.size());
  return out;
}

// Windows wildcards on names folded to lower case: '*' any run, '?' one.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// ---------------------------------------------------------------- parsing

struct ParsedPath {
  char16_t letter = 0;  // 0 for a share
  CWideString server, share;
  std::vector<std::u16string> components;
};

uint32_t HostToWindowsPathImpl(const std::string& host, CWideString& out, bool report);

uint32_t ParseWindowsPath(std::u16string_view input, bool wildcardsInLast, ParsedPath& out) {
  std::u16string p(input);
  std::replace(p.begin(), p.end(), u'/', u'\\');
  if (p.compare(0, 4, u"\\\\?\\") == 0) {
    p.erase(0, 4);
    if (p.size() >= 4 && Lower(p.substr(0, 4)) == u"unc\\") p = u"\\\\" + p.substr(4);
  } else if (p.compare(0, 4, u"\\\\.\\") == 0) {
    return ERROR_BAD_PATHNAME;
  }
  std::u16string rest;
  if (p.size() >= 2 && p[1] == u':' && IsLetter(p[0])) {
    out.letter = UpperLetter(p[0]);
    rest = p.substr(2);
  } else if (p.compare(0, 2, u"\\\\") == 0) {
    size_t s1 = p.find(u'\\', 2);
    out.server = CWideString(std::u16string_view(p).substr(2, s1 == std::u16string::npos ? std::u16string::npos : s1 - 2));
    if (out.server.IsEmpty()) return ERROR_BAD_PATHNAME;
    if (s1 == std::u16string::npos) return ERROR_BAD_NETPATH;
    size_t s2 = p.find(u'\\', s1 + 1);
    out.share = CWideString(std::u16string_view(p).substr(s1 + 1, s2 == std::u16string::npos ? std::u16string::npos : s2 - s1 - 1));
    if (out.share.IsEmpty()) return ERROR_BAD_NETPATH;
    rest = s2 == std::u16string::npos ? std::u16string() : p.substr(s2);
  } else if (!p.empty() && p[0] == u'\\') {
    out.letter = u'C';
    rest = p;
  } else {
    // Relative to the working folder, in its Windows form.
    char cwd[4096];
    CWideString base;
    if (::getcwd(cwd, sizeof cwd) == nullptr || HostToWindowsPathImpl(cwd, base, false) != 0)
      return ERROR_PATH_NOT_FOUND;
    return ParseWindowsPath(base.ToU16String() + u"\\" + p, wildcardsInLast, out);
  }
  size_t i = 0;
  std::vector<std::u16string> parts;
  while (i <= rest.size()) {
    size_t j = rest.find(u'\\', i);
    if (j == std::u16string::npos) j = rest.size();
    parts.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    const auto& c = parts[k];
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      if (!out.components.empty()) out.components.pop_back();
      continue;
    }
    const bool last = k + 1 == parts.size();
    for (char16_t ch : c)
      if (InvalidNameChar(ch, wildcardsInLast && last)) return ERROR_INVALID_NAME;
    out.components.push_back(c);
  }
  return 0;
}

// ---------------------------------------------------------------- roots

struct Root {
  std::string host;
  CWideString windows;  // "C:\" or "\\srv\share\"
  uint32_t maxComponent = 255;
  bool driveRoot = true;  // a drive letter's root lists no "." and ".."
};

uint32_t RootOf(const ParsedPath& p, const DriveMap& map, Root& out) {
  VolumeConfig config;
  if (uint32_t err = RootVolumeConfig(map, p.letter, p.server, p.share, config)) return err;
  out.driveRoot = p.letter != 0;
  out.windows = out.driveRoot ? CWideString(std::u16string{p.letter, u':', u'\\'})
                              : u"\\\\" + p.server + u"\\" + p.share + u"\\";
  struct stat st;
  if (uint32_t err = StatVolumeFolder(config, st)) return err;
  out.host = config.hostPath;
  out.maxComponent = config.maxComponentLength.value_or(255);
  return 0;
}

// ---------------------------------------------------------------- lookup

// The entry of dir whose name equals name without case; the first in byte
// order when several do. In the state's folders, where the group may add
// names, only an entry of root's, the caller's or the database server's
// account counts: another account's name in another case is never taken
// for the system's own.
bool FindNoCase(const std::string& dir, std::u16string_view name, std::string& found) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const bool state = IsStateFolder(dir);
  // The server's account is looked up only for a name that needs judging:
  // most looks find none (a name gone since it was reported).
  std::optional<uid_t> server;
  std::vector<std::string> matches;
  std::u16string decoded;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!DecodeHostName(e->d_name, decoded)) continue;
    if (QzOSAL::CompareNoCase(decoded, name) != 0) continue;
    struct stat st {};
    if (state) {
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        if (!server) server = DatabaseServerAccount().uid;
        if (st.st_uid != *server) continue;
      }
    }
    matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (matches.empty()) return false;
  std::sort(matches.begin(), matches.end());
  if (matches.size() > 1) {
    std::string all;
    for (const auto& m : matches) all += (all.empty() ? "" : ", ") + m;
    ReportDiagnostic("file system", "names in " + dir + " differ only in case (" + all + "); using " + matches.front());
  }
  found = matches.front();
  return true;
}

struct Resolved {
  Root root;
  std::string host;
  bool exists = false;
  std::u16string lastName;  // the true name of the last component (empty at the root)
};

// Most paths name what is on disk in its own case: one look at the whole
// path then answers for every folder on the way, as the walk would.
bool ResolveExact(const ParsedPath& p, Resolved& out) {
  if (p.components.empty()) return false;
  std::string whole = out.root.host;
  std::string name;
  for (const std::u16string& comp : p.components) {
    if (comp.size() > out.root.maxComponent || !EncodeName(comp, name) || name.size() > 255) return false;
    whole = JoinHost(whole, name);
  }
  struct stat st;
  if (::lstat(whole.c_str(), &st) != 0) return false;
  out.exists = true;
  std::u16string decoded;
  out.lastName = DecodeHostName(name, decoded) ? decoded : p.components.back();
  out.host = std::move(whole);
  return true;
}

// The folder holding the last component, when the path names it in its
// own case: a name missing in its own case (gone since it was named, most
// often) is then looked for in that folder alone, not by a walk from the
// root.
bool ParentExact(const ParsedPath& p, const Root& root, std::string& parent) {
  if (p.components.size() < 2) return false;
  std::string path = root.host;
  std::string name;
  for (size_t i = 0; i + 1 < p.components.size(); ++i) {
    const std::u16string& comp = p.components[i];
    if (comp.size() > root.maxComponent || !EncodeName(comp, name) || name.size() > 255) return false;
    path = JoinHost(path, name);
  }
  struct stat st;
  // Folders on the way may be symbolic links, as in the walk.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  parent = std::move(path);
  return true;
}

uint32_t Resolve(const ParsedPath& p, Resolved& out) {
  auto map = CurrentDriveMap();
  uint32_t err = RootOf(p, *map, out.root);
  if (err != 0) return err;
  if (ResolveExact(p, out)) return 0;
  std::string cur = out.root.host;
  size_t first = 0;
  if (ParentExact(p, out.root, cur)) {
    first = p.components.size() - 1;
  } else {
    cur = out.root.host;
  }
  for (size_t i = first; i < p.components.size(); ++i) {
    const std::u16string& comp = p.components[i];
    const bool last = i + 1 == p.components.size();
    if (comp.size() > out.root.maxComponent) return ERROR_FILENAME_EXCED_RANGE;
    std::string name;
    if (!EncodeName(comp, name)) return ERROR_INVALID_NAME;
    if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    std::string candidate = JoinHost(cur, name);
    struct stat st;
    // Folders on the way may be symbolic links; the item itself is looked at
    // as it is.
    bool found = (last ? ::lstat(candidate.c_str(), &st) : ::stat(candidate.c_str(), &st)) == 0;
    if (!found) {
      if (errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      if (errno == EACCES) return ERROR_ACCESS_DENIED;
      if (errno == ENAMETOOLONG) return ERROR_FILENAME_EXCED_RANGE;
      std::string trueName;
      if (FindNoCase(cur, comp, trueName)) {
        name = trueName;
        candidate = JoinHost(cur, name);
        found = (last ? ::lstat(candidate.c_str(), &st) : ::stat(candidate.c_str(), &st)) == 0;
      }
    }
    if (!last) {
      if (!found) return ERROR_PATH_NOT_FOUND;
      if (!S_ISDIR(st.st_mode) && (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return ERROR_PATH_NOT_FOUND;
    } else {
      out.exists = found;
      std::u16string decoded;
      out.lastName = found && DecodeHostName(name, decoded) ? decoded : comp;
    }
    cur = std::move(candidate);
  }
  if (p.components.empty()) out.exists = true;
  out.host = std::move(cur);
  return 0;
}

uint32_t ResolvePath(const CWideString& path, Resolved& out) {
  ParsedPath p;
  uint32_t err = ParseWindowsPath(path.View(), false, p);
  return err != 0 ? err : Resolve(p, out);
}

// ---------------------------------------------------------------- host to Windows

std::vector<std::string> SplitHost(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(std::move(c));
    }
    i = j + 1;
  }
  return parts;
}

uint32_t HostToWindowsPathImpl(const std::string& host, CWideString& out, bool report) {
  if (host.empty() || host[0] != '/') return ERROR_BAD_PATHNAME;
  const std::vector<std::string> parts = SplitHost(host);
  auto map = CurrentDriveMap();
  size_t bestLen = 0;
  bool haveBest = false;
  CWideString bestRoot;
  auto consider = [&](const std::string& rootHost, const CWideString& windowsRoot) {
    if (rootHost.empty() || rootHost[0] != '/') return;
    const std::vector<std::string> rootParts = SplitHost(rootHost);
    if (rootParts.size() > parts.size() || (haveBest && rootParts.size() <= bestLen)) return;
    if (!std::equal(rootParts.begin(), rootParts.end(), parts.begin())) return;
    bestLen = rootParts.size();
    bestRoot = windowsRoot;
    haveBest = true;
  };
  for (int i = 0; i < 26; ++i) {
    const char16_t letter = static_cast<char16_t>(u'A' + i);
    if (auto config = EffectiveDriveConfig(*map, letter))
      consider(config->hostPath, CWideString(std::u16string{letter, u':', u'\\'}));
  }
  for (const auto& s : map->Shares()) consider(s.config.hostPath, u"\\\\" + s.server + u"\\" + s.share + u"\\");
  if (!haveBest) return ERROR_PATH_NOT_FOUND;
  std::u16string result(bestRoot.View());
  for (size_t i = bestLen; i < parts.size(); ++i) {
    std::u16string name;
    if (!DecodeHostName(parts[i], name) || name.find(u'\\') != std::u16string::npos) {
      if (report) ReportDiagnostic("file system", "host path has no Windows form, skipped: " + host);
      return ERROR_INVALID_NAME;
    }
    if (i != bestLen) result += u'\\';
    result += name;
  }
  out = CWideString(result);
  return 0;
}

// ---------------------------------------------------------------- item data

struct Info {
  bool ok = false;
  bool isDir = false;
  bool isReg = false;
  bool isLink = false;
  mode_t mode = 0;
  uint64_t size = 0;
  uint64_t creation = 0, access = 0, write = 0;
};

Info InfoOf(const std::string& host) {
  Info info;
  struct statx sx;
  bool followed = ::statx(AT_FDCWD, host.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
  if (!followed && ::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return info;
  struct statx lx;
  info.isLink = ::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &lx) == 0 && S_ISLNK(lx.stx_mode);
  info.ok = true;
  info.mode = sx.stx_mode;
  info.isDir = S_ISDIR(sx.stx_mode);
  info.isReg = S_ISREG(sx.stx_mode);
  info.size = info.isDir ? 0 : sx.stx_size;
  auto ft = [](const statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); };
  info.write = ft(sx.stx_mtime);
  info.access = ft(sx.stx_atime);
  if (sx.stx_mask & STATX_BTIME) {
    info.creation = ft(sx.stx_btime);
  } else {
    info.creation = std::min(info.write, ft(sx.stx_ctime));
  }
  return info;
}

uint32_t AttributesOf(const Info& info, std::u16string_view name) {
  uint32_t a = 0;
  if (info.isDir) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!name.empty() && name[0] == u'.' && name != u"." && name != u"..") a |= FILE_ATTRIBUTE_HIDDEN;
  if (!(info.mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (info.isReg) a |= FILE_ATTRIBUTE_ARCHIVE;
  if (info.isLink) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Looks the path up and wants it to exist.
bool ResolveExisting(const CWideString& path, Resolved& r) {
  uint32_t err = ResolvePath(path, r);
  if (err != 0) return Fail(err);
  if (!r.exists) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

// An item that exists, with its data.
bool ResolveExistingInfo(const CWideString& path, Resolved& r, Info& info) {
  if (!ResolveExisting(path, r)) return false;
  info = InfoOf(r.host);
  if (!info.ok) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

// What a search entry and an attribute query both tell of an item.
template <typename Data>
void FillItemData(const Info& info, std::u16string_view name, Data& data) {
  data.dwFileAttributes = AttributesOf(info, name);
  data.ftCreationTime = ToFileTime(info.creation);
  data.ftLastAccessTime = ToFileTime(info.access);
  data.ftLastWriteTime = ToFileTime(info.write);
  data.nFileSizeHigh = static_cast<uint32_t>(info.size >> 32);
  data.nFileSizeLow = static_cast<uint32_t>(info.size);
}

bool CopyContents(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Win32ErrorFromErrno(errno));
  struct stat st;
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(Win32ErrorFromErrno(e));
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int e = errno;
  if (ok) {
    ::fchmod(out, st.st_mode & 07777);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(to.c_str());
    return Fail(Win32ErrorFromErrno(e));
  }
  return true;
}

const char16_t kPendingKey[] = u"SYSTEM\\Platform\\PendingFileOperations";

// The key of the records goes with its last record. The check that it holds
// none and its delete are one change of the hive, under the hive's lock that
// each record is written under: a record written meanwhile keeps the key, and
// a record written after it makes the key again.
void ForgetEmptyPendingKey() {
  RegKey parent;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform"), KEY_ALL_ACCESS, parent) == 0)
    parent.DeleteSubKey(CWideString(u"PendingFileOperations"));
}

}  // namespace

// ---------------------------------------------------------------- public: paths

uint32_t ResolveWindowsPath(const CWideString& windowsPath, HostPath& out) {
  Resolved r;
  uint32_t err = ResolvePath(windowsPath, r);
  if (err != 0) return err;
  out.path = r.host;
  out.exists = r.exists;
  out.root = r.root.windows;
  return 0;
}

bool IsRelativeToCurrentFolder(const CWideString& windowsPath) {
  const std::u16string_view p = windowsPath.View();
  if (p.empty()) return true;
  if (p[0] == u'\\' || p[0] == u'/') return false;
  return !(p.size() >= 2 && p[1] == u':' && IsLetter(p[0]));
}

uint32_t HostToWindowsPath(const std::string& hostPath, CWideString& out) {
  return HostToWindowsPathImpl(hostPath, out, true);
}

// ---------------------------------------------------------------- public: search

struct FindState {
  std::string dir;
  struct Entry {
    std::string host;
    std::u16string name;
  };
  std::vector<Entry> entries;
  size_t next = 0;
};

namespace {

bool FillNext(FindState& s, WIN32_FIND_DATAW& data) {
  while (s.next < s.entries.size()) {
    const auto& e = s.entries[s.next++];
    Info info = InfoOf(e.host);
    if (!info.ok) continue;  // gone since the folder was read
    data = WIN32_FIND_DATAW();
    FillItemData(info, e.name, data);
    size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
    std::copy_n(e.name.data(), n, data.cFileName);
    return true;
  }
  return false;
}

}  // namespace

FindHandle FindFirstFile(const CWideString& pattern, WIN32_FIND_DATAW& data) {
  std::u16string text(pattern.View());
  std::replace(text.begin(), text.end(), u'/', u'\\');
  size_t sep = text.rfind(u'\\');
  std::u16string folder, name;
  if (sep != std::u16string::npos) {
    folder = text.substr(0, sep + 1);
    name = text.substr(sep + 1);
  } else if (text.size() >= 2 && text[1] == u':' && IsLetter(text[0])) {
    folder = text.substr(0, 2) + u"\\";
    name = text.substr(2);
  } else {
    folder = u".";
    name = text;
  }
  // A bare share root ("\\srv\share") names no entry.
  if (name.empty() || folder == u"\\\\" || (folder.size() > 2 && folder.compare(0, 2, u"\\\\") == 0 &&
                                          std::count(folder.begin() + 2, folder.end(), u'\\') < 2)) {
    SetLastError(name.empty() ? ERROR_FILE_NOT_FOUND : ERROR_BAD_NETPATH);
    return nullptr;
  }
  for (char16_t c : name)
    if (InvalidNameChar(c, true)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }

  ParsedPath parsed;
  uint32_t err = ParseWindowsPath(folder, false, parsed);
  Resolved dir;
  if (err == 0) err = Resolve(parsed, dir);
  if (err == 0 && !dir.exists) err = ERROR_PATH_NOT_FOUND;
  if (err == 0) {
    struct stat st;
    if (::stat(dir.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = ERROR_PATH_NOT_FOUND;
  }
  if (err != 0) {
    SetLastError(err);
    return nullptr;
  }
  const bool atDriveRoot = parsed.components.empty() && dir.root.driveRoot;

  auto state = std::make_unique<FindState>();
  state->dir = dir.host;
  if (HasWildcard(name) || name == u"." || name == u"..") {
    const std::u16string folded = name == u"*.*" ? std::u16string(u"*") : Lower(name);
    if (!atDriveRoot) {
      for (const char* dot : {".", ".."})
        if (WildcardMatch(folded, QzOSAL::Utf8ToUtf16(dot)))
          state->entries.push_back({JoinHost(dir.host, dot), QzOSAL::Utf8ToUtf16(dot)});
    }
    const size_t dots = state->entries.size();
    DIR* d = ::opendir(dir.host.c_str());
    if (d == nullptr) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
    std::u16string decoded;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (!DecodeHostName(e->d_name, decoded) || decoded.find(u'\\') != std::u16string::npos) {
        ReportDiagnostic("file system", "host file name has no Windows form, skipped: " + JoinHost(dir.host, e->d_name));
        continue;
      }
      if (WildcardMatch(folded, Lower(decoded))) state->entries.push_back({JoinHost(dir.host, e->d_name), decoded});
    }
    ::closedir(d);
    std::sort(state->entries.begin() + static_cast<long>(dots), state->entries.end(),
              [](const FindState::Entry& a, const FindState::Entry& b) {
                int c = QzOSAL::CompareNoCase(a.name, b.name);
                return c != 0 ? c < 0 : a.host < b.host;
              });
  } else {
    parsed.components.push_back(name);
    Resolved item;
    err = Resolve(parsed, item);
    if (err != 0 || !item.exists) {
      SetLastError(err != 0 ? err : ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    state->entries.push_back({item.host, item.lastName});
  }
  if (!FillNext(*state, data)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  SetLastError(0);
  return state.release();
}

bool FindNextFile(FindHandle handle, WIN32_FIND_DATAW& data) {
  if (handle == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!FillNext(*handle, data)) return Fail(ERROR_NO_MORE_FILES);
  SetLastError(0);
  return true;
}

bool FindClose(FindHandle handle) {
  if (handle == nullptr) return Fail(ERROR_INVALID_HANDLE);
  delete handle;
  return true;
}

// ---------------------------------------------------------------- public: items

uint32_t GetFileAttributes(const CWideString& path) {
  Resolved r;
  Info info;
  if (!ResolveExistingInfo(path, r, info)) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(info, r.lastName);
}

bool GetFileAttributesEx(const CWideString& path, WIN32_FILE_ATTRIBUTE_DATA& data) {
  Resolved r;
  Info info;
  if (!ResolveExistingInfo(path, r, info)) return false;
  FillItemData(info, r.lastName, data);
  return true;
}

bool SetFileAttributes(const CWideString& path, uint32_t attributes) {
  Resolved r;
  Info info;
  if (!ResolveExistingInfo(path, r, info)) return false;
  const uint32_t now = AttributesOf(info, r.lastName);
  if (((attributes ^ now) & FILE_ATTRIBUTE_HIDDEN) || (attributes & FILE_ATTRIBUTE_SYSTEM))
    return Fail(ERROR_NOT_SUPPORTED);
  mode_t mode = info.mode & 07777;
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (mode != (info.mode & 07777) && ::chmod(r.host.c_str(), mode) != 0) return Fail(Win32ErrorFromErrno(errno));
  return true;
}

bool GetFileSize(const CWideString& path, uint64_t& size) {
  Resolved r;
  Info info;
  if (!ResolveExistingInfo(path, r, info)) return false;
  size = info.size;
  return true;
}

bool GetFileTimes(const CWideString& path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  Resolved r;
  Info info;
  if (!ResolveExistingInfo(path, r, info)) return false;
  if (creation) *creation = ToFileTime(info.creation);
  if (lastAccess) *lastAccess = ToFileTime(info.access);
  if (lastWrite) *lastWrite = ToFileTime(info.write);
  return true;
}

bool SetFileTimes(const CWideString& path, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  timespec times[2];
  times[0] = lastAccess ? FileTimeToTimespec(ToUInt64(*lastAccess)) : timespec{0, UTIME_OMIT};
  times[1] = lastWrite ? FileTimeToTimespec(ToUInt64(*lastWrite)) : timespec{0, UTIME_OMIT};
  if (::utimensat(AT_FDCWD, r.host.c_str(), times, 0) != 0) return Fail(Win32ErrorFromErrno(errno));
  return true;
}

// ---------------------------------------------------------------- public: changes

bool CreateDirectory(const CWideString& path) {
  Resolved r;
  uint32_t err = ResolvePath(path, r);
  if (err != 0) return Fail(err);
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  // Below the state root a folder is made from the root's descriptor only:
  // a link or another account's folder on the way is refused, not followed.
  if (IsStateFolder(r.host)) {
    if (const uint32_t error = MakeFolderInState(r.host)) return Fail(error);
    return true;
  }
  if (::mkdir(r.host.c_str(), 0777) != 0) return Fail(Win32ErrorFromErrno(errno));
  return true;
}

bool RemoveDirectory(const CWideString& path) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  struct stat st;
  if (::lstat(r.host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (::rmdir(r.host.c_str()) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return Fail(ERROR_DIR_NOT_EMPTY);
    return Fail(Win32ErrorFromErrno(errno));
  }
  return true;
}

bool DeleteFile(const CWideString& path) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  struct stat st;
  if (::lstat(r.host.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
  if (FindFileHolder(r.host)) return Fail(ERROR_SHARING_VIOLATION);
  if (::unlink(r.host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  return true;
}

bool CopyFile(const CWideString& from, const CWideString& to, bool failIfExists) {
  Resolved src, dst;
  if (!ResolveExisting(from, src)) return false;
  uint32_t err = ResolvePath(to, dst);
  if (err != 0) return Fail(err);
  struct stat st;
  if (::stat(src.host.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (dst.exists) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    struct stat dt;
    if (::stat(dst.host.c_str(), &dt) == 0) {
      if (S_ISDIR(dt.st_mode) || !(dt.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
      if (dt.st_ino == st.st_ino && dt.st_dev == st.st_dev) return Fail(ERROR_SHARING_VIOLATION);
    }
    if (FindFileHolder(dst.host)) return Fail(ERROR_SHARING_VIOLATION);
  }
  return CopyContents(src.host, dst.host);
}

namespace {

// Records an operation for RunPendingFileOperations; a judged one carries
// the file's identity and the name of its folder's lock.
bool RecordPendingOperation(const CWideString& from, const CWideString& to, uint32_t flags,
                            const FileIdentity* judged = nullptr, const CWideString& lockName = CWideString(),
                            const UseMark* mark = nullptr) {
  RegKey key;
  uint32_t err = RegKey::Create(RegRoot::LocalMachine, CWideString(kPendingKey), KEY_ALL_ACCESS, key);
  if (err != 0) return Fail(err);
  // Names in time order, unique across processes.
  FILETIME now;
  GetSystemTimeAsFileTime(now);
  char name[48];
  std::snprintf(name, sizeof name, "%016llx-%08x", static_cast<unsigned long long>(ToUInt64(now)),
                static_cast<unsigned>(::getpid()));
  RegKey op;
  err = key.CreateSubKey(CWideString::FromUtf8(name), KEY_ALL_ACCESS, op);
  if (err == 0) err = op.SetString(CWideString(u"From"), from);
  if (err == 0) err = op.SetString(CWideString(u"To"), to);
  if (err == 0) err = op.SetDword(CWideString(u"Flags"), flags & ~MOVEFILE_DELAY_UNTIL_REBOOT);
  if (err == 0 && judged != nullptr) {
    err = op.SetQword(CWideString(u"Device"), judged->device);
    if (err == 0) err = op.SetQword(CWideString(u"Inode"), judged->inode);
    if (err == 0) err = op.SetQword(CWideString(u"Size"), judged->size);
    if (err == 0) err = op.SetQword(CWideString(u"Modified"), judged->modified);
    if (err == 0) err = op.SetQword(CWideString(u"Changed"), judged->changed);
    if (err == 0) err = op.SetString(CWideString(u"Lock"), lockName);
    if (err == 0 && mark != nullptr && !mark->bytes.empty()) {
      err = op.SetQword(CWideString(u"MarkOffset"), mark->offset);
      if (err == 0) err = op.SetBinary(CWideString(u"Mark"), mark->bytes);
    }
  }
  if (err != 0) {
    op.Close();
    key.DeleteTree(CWideString::FromUtf8(name));
    ForgetEmptyPendingKey();
    return Fail(err);
  }
  return true;
}

}  // namespace

bool MoveJudgedFileAtRestart(const CWideString& from, const CWideString& to, const FileIdentity& judged,
                             const CWideString& lockName, const UseMark* mark) {
  if (from.IsEmpty() || lockName.IsEmpty()) return Fail(ERROR_INVALID_PARAMETER);
  return RecordPendingOperation(from, to, 0, &judged, lockName, mark);
}

bool MoveFileEx(const CWideString& from, const CWideString& to, uint32_t flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return RecordPendingOperation(from, to, flags);
  Resolved src, dst;
  if (!ResolveExisting(from, src)) return false;
  uint32_t err = ResolvePath(to, dst);
  if (err != 0) return Fail(err);
  struct stat st;
  if (::lstat(src.host.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  const bool isDir = S_ISDIR(st.st_mode);
  if (dst.exists) {
    struct stat dt;
    const bool sameFile = ::lstat(dst.host.c_str(), &dt) == 0 && dt.st_ino == st.st_ino && dt.st_dev == st.st_dev;
    if (!sameFile) {  // a change of case only renames in place
      if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(dt.st_mode) || isDir) return Fail(ERROR_ACCESS_DENIED);
      if (FindFileHolder(dst.host)) return Fail(ERROR_SHARING_VIOLATION);
    }
  }
  if (!isDir && FindFileHolder(src.host)) return Fail(ERROR_SHARING_VIOLATION);
  if (::rename(src.host.c_str(), dst.host.c_str()) != 0) {
    if (errno != EXDEV) return Fail(Win32ErrorFromErrno(errno));
    if (isDir || !(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    if (!CopyContents(src.host, dst.host)) return false;
    if (::unlink(src.host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int fd = ::open(HostParent(dst.host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  return true;
}

namespace {

// Renames the resolved `src` (the Windows path `from`) to the first
// numbered name of its folder no entry holds, never replacing.
bool RenameToFreshName(const Resolved& src, const CWideString& from, CWideString& newName) {
  const std::u16string_view name = src.lastName;
  const size_t dot = name.rfind(u'.');
  const bool hasExt = dot != std::u16string_view::npos && dot > 0;
  const std::u16string_view stem = hasExt ? name.substr(0, dot) : name;
  const std::u16string_view ext = hasExt ? name.substr(dot) : std::u16string_view();
  const int cut = from.ReverseFindOneOf(u"\\/");
  const CWideString folder = cut < 0 ? CWideString() : from.Left(cut + 1);
  const std::string hostFolder = HostParent(src.host);
  for (unsigned n = 1; n < 100000; ++n) {
    std::u16string fresh(stem);
    fresh += u'.';
    for (char c : std::to_string(n)) fresh += static_cast<char16_t>(c);
    fresh += ext;
    CWideString candidate = folder;
    candidate += std::u16string_view(fresh);
    // A name taken in another case counts as taken: lookups ignore case.
    Resolved dst;
    uint32_t err = ResolvePath(candidate, dst);
    if (err != 0) return Fail(err);
    if (dst.exists) continue;
    std::string hostName;
    if (!EncodeName(fresh, hostName)) return Fail(ERROR_INVALID_NAME);
    const std::string target = JoinHost(hostFolder, hostName);
    if (::renameat2(AT_FDCWD, src.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      newName = candidate;
      return true;
    }
    if (errno != EEXIST) return Fail(Win32ErrorFromErrno(errno));
  }
  return Fail(ERROR_ALREADY_EXISTS);
}

uint64_t Nanoseconds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = Nanoseconds(st.st_mtim);
  id.changed = Nanoseconds(st.st_ctim);
  return id;
}

// Whether the bytes of `mark` are what the file behind `fd` holds there.
bool HoldsMark(int fd, const UseMark& mark) {
  std::vector<uint8_t> now(mark.bytes.size());
  const ssize_t got = ::pread(fd, now.data(), now.size(), static_cast<off_t>(mark.offset));
  return got == static_cast<ssize_t>(now.size()) && now == mark.bytes;
}

// The descriptor of the file at `host` when it is the one judged (and
// holds `mark`) and no process holds it open (a writer, a copy, the
// server); -1 with the last error set. The descriptor locks the file
// whole until it is closed: the database server locks each file it opens
// so, and fails to open one while the lock is held, so that no attach
// comes between this judgement and the act.
int OpenJudged(const std::string& host, const FileIdentity& judged, const UseMark* mark = nullptr) {
  if (FindFileHolder(host)) return Fail(ERROR_SHARING_VIOLATION), -1;
  // Only a plain file is opened: a fifo or a device another account put at
  // the name is never opened (the open of the file found is checked below).
  struct stat before;
  if (::lstat(host.c_str(), &before) != 0) return Fail(Win32ErrorFromErrno(errno)), -1;
  if (!S_ISREG(before.st_mode)) return Fail(ERROR_FILE_INVALID), -1;
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Win32ErrorFromErrno(errno)), -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !judged.Matches(IdentityOf(st))) {
    ::close(fd);
    return Fail(ERROR_FILE_INVALID), -1;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    ::close(fd);
    return Fail(ERROR_SHARING_VIOLATION), -1;
  }
  if (mark != nullptr && !mark->bytes.empty() && !HoldsMark(fd, *mark)) {
    ::close(fd);
    return Fail(ERROR_FILE_INVALID), -1;
  }
  return fd;
}

}  // namespace

bool MoveFileToFreshName(const CWideString& from, CWideString& newName) {
  Resolved src;
  if (!ResolveExisting(from, src)) return false;
  struct stat st;
  if (::lstat(src.host.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (FindFileHolder(src.host)) return Fail(ERROR_SHARING_VIOLATION);
  return RenameToFreshName(src, from, newName);
}

bool ReadUseMark(const CWideString& path, uint64_t offset, size_t length, UseMark& out) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  const int fd = ::open(r.host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Win32ErrorFromErrno(errno));
  struct stat st;
  std::vector<uint8_t> bytes(length);
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = plain ? ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) : -1;
  ::close(fd);
  if (!plain) return Fail(ERROR_ACCESS_DENIED);
  if (got != static_cast<ssize_t>(length)) return Fail(ERROR_FILE_INVALID);
  out.offset = offset;
  out.bytes = std::move(bytes);
  return true;
}

bool IdentifyFile(const CWideString& path, FileIdentity& out) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  struct stat st;
  if (::lstat(r.host.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  out = IdentityOf(st);
  return true;
}

namespace {
std::atomic<MoveJudgedFileHook> g_moveHook{nullptr};
}  // namespace

void SetMoveJudgedFileHook(MoveJudgedFileHook hook) { g_moveHook.store(hook); }

bool MoveJudgedFile(const CWideString& from, const CWideString& to, const FileIdentity& judged, CWideString* newName,
                    std::string* undoFailure, const UseMark* mark) {
  if (undoFailure != nullptr) undoFailure->clear();
  Resolved src;
  if (!ResolveExisting(from, src)) return false;
  const int fd = OpenJudged(src.host, judged, mark);
  if (fd < 0) return false;
  CWideString taken = to;
  bool moved = false;
  std::string target;
  if (to.IsEmpty()) {
    moved = RenameToFreshName(src, from, taken);
    // The name taken, whether or not an entry still holds it.
    Resolved dst;
    if (moved && ResolvePath(taken, dst) == 0) target = dst.host;
  } else {
    Resolved dst;
    const uint32_t err = ResolvePath(to, dst);
    if (err != 0) {
      ::close(fd);
      return Fail(err);
    }
    // A name taken in another case counts as taken: lookups ignore case.
    if (dst.exists) {
      ::close(fd);
      return Fail(ERROR_ALREADY_EXISTS);
    }
    target = dst.host;
    if (MoveJudgedFileHook hook = g_moveHook.load()) hook(0, src.host, target);
    // An entry made at `to` since the lookup is never replaced.
    moved = ::renameat2(AT_FDCWD, src.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved) Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno));
  }
  if (moved) {
    if (MoveJudgedFileHook hook = g_moveHook.load()) hook(2, src.host, target);
    // Another file slipped under the name between the check and the
    // rename: it goes back, and nothing is moved.
    struct stat held, now;
    const bool found = ::lstat(target.c_str(), &now) == 0;
    if (::fstat(fd, &held) == 0 && (!found || now.st_ino != held.st_ino || now.st_dev != held.st_dev)) {
      if (MoveJudgedFileHook hook = g_moveHook.load()) hook(1, src.host, target);
      if (!found) {
        // What the rename moved left `target` before it could be looked
        // at: there is nothing to move back, and the file judged is not
        // known to have moved.
        const std::string text = "the entry moved from " + src.host + " to " + target +
                                 " was gone from there before it could be checked: nothing is moved back";
        ReportDiagnostic("file system", text);
        if (undoFailure != nullptr) *undoFailure = text;
      } else if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, src.host.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        const std::string text = "another entry took the name " + src.host + " before the rename and was moved to " +
                                 target + "; moving it back failed (" + std::strerror(error) + "): it stays at " +
                                 target;
        ReportDiagnostic("file system", text);
        if (undoFailure != nullptr) *undoFailure = text;
      }
      moved = false;
      Fail(ERROR_FILE_INVALID);
    }
  }
  ::close(fd);
  if (moved && newName != nullptr) *newName = taken;
  return moved;
}

bool DeleteJudgedFile(const CWideString& path, const FileIdentity& judged, const UseMark* mark) {
  Resolved r;
  if (!ResolveExisting(path, r)) return false;
  const int fd = OpenJudged(r.host, judged, mark);
  if (fd < 0) return false;
  const bool deleted = ::unlink(r.host.c_str()) == 0;
  if (!deleted) Fail(Win32ErrorFromErrno(errno));
  ::close(fd);
  return deleted;
}

bool WrittenSinceJudged(const CWideString& path, const FileIdentity& judged) {
  FileIdentity now;
  return IdentifyFile(path, now) && now.device == judged.device && now.inode == judged.inode &&
         !judged.Matches(now);
}

namespace {

std::atomic<PendingOperationHook> g_pendingHook{nullptr};

// A judged move or delete as its record holds it.
struct JudgedRecord {
  CWideString from, to, lockName;
  FileIdentity judged;
  UseMark mark;
  // Whether it carries what tells a later use or write of the file: an
  // earlier build's record carries neither.
  bool tells = false;
  bool operator==(const JudgedRecord& other) const {
    return from == other.from && to == other.to && lockName == other.lockName && judged == other.judged &&
           judged.modified == other.judged.modified && judged.changed == other.judged.changed && mark == other.mark;
  }
};

// The judged operation recorded under `name`; false when there is none
// (gone, or one that judged nothing).
bool ReadJudgedRecord(RegKey& key, const CWideString& name, JudgedRecord& out) {
  RegKey op;
  if (key.OpenSubKey(name, KEY_READ, op) != 0 || op.GetString(CWideString(u"From"), out.from) != 0 ||
      op.GetQword(CWideString(u"Inode"), out.judged.inode) != 0)
    return false;
  op.GetString(CWideString(u"To"), out.to);
  op.GetQword(CWideString(u"Device"), out.judged.device);
  op.GetQword(CWideString(u"Size"), out.judged.size);
  op.GetString(CWideString(u"Lock"), out.lockName);
  const bool times = op.GetQword(CWideString(u"Modified"), out.judged.modified) == 0 &&
                     op.GetQword(CWideString(u"Changed"), out.judged.changed) == 0;
  uint32_t type = 0;
  const bool marked = op.GetQword(CWideString(u"MarkOffset"), out.mark.offset) == 0 &&
                      op.QueryValue(CWideString(u"Mark"), type, out.mark.bytes) == 0 && !out.mark.bytes.empty();
  if (!marked) out.mark = UseMark();
  // A record with a mark is judged by it: the writes of a holder the file
  // had already when it was recorded do not count, a later use does.
  out.judged.writesCount = times && !marked;
  out.judged.sizeCounts = !marked;
  out.tells = times || marked;
  return true;
}

// A recorded move (to empty: delete) of a judged file, made as the
// folder's keeper makes one: under its lock, judged again there (its
// record still standing, only the file judged, never over another); said
// in one line when it is not made. False when it failed.
bool RunJudgedMove(RegKey& key, const CWideString& name, const JudgedRecord& record) {
  const CWideString& from = record.from;
  const CWideString& to = record.to;
  Resolved src;
  const uint32_t resolved = ResolvePath(from, src);
  if (PendingOperationHook hook = g_pendingHook.load()) hook(0, resolved == 0 ? src.host : std::string());
  std::string refusal;
  int lock = -1;
  const std::string lockPath =
      resolved == 0 ? JoinHost(HostParent(src.host), record.lockName.ToUtf8()) : std::string();
  if (resolved == 0 && IsEntryName(record.lockName.ToUtf8())) {
    std::string movedAside;
    lock = TakeRootsLockFile(lockPath, 0600, std::chrono::seconds(30), refusal, &movedAside);
    if (!movedAside.empty()) ReportDiagnostic("file system", movedAside);
  }
  const std::string what =
      to.IsEmpty() ? "the delete of " + from.ToUtf8() : "the move of " + from.ToUtf8() + " to " + to.ToUtf8();
  bool moved = false;
  uint32_t error = resolved != 0 ? resolved : ERROR_ACCESS_DENIED;
  const char* why = "";
  if (lock >= 0) {
    // What takes the file back into use cancels the record under this
    // lock: one cancelled since it was read here is not acted on.
    JudgedRecord now;
    if (!ReadJudgedRecord(key, name, now) || !(now == record)) {
      ::close(lock);
      ReportDiagnostic("file system", what + " recorded for this start was not made: it was cancelled since, "
                                             "the file taken back into use");
      return true;
    }
    if (!record.tells) {
      ::close(lock);
      ReportDiagnostic("file system",
                       what + " recorded for this start was not made: an earlier build recorded it without what "
                              "tells whether the file was used or written since, and it is left as it is");
      SetLastError(ERROR_FILE_INVALID);
      return false;
    }
    const UseMark* mark = record.mark.bytes.empty() ? nullptr : &record.mark;
    moved = to.IsEmpty() ? DeleteJudgedFile(from, record.judged, mark)
                         : MoveJudgedFile(from, to, record.judged, nullptr, nullptr, mark);
    error = moved ? 0 : GetLastError();
    if (moved) SyncFolder(HostParent(src.host));
    if (!moved && error == ERROR_FILE_INVALID) {
      // Which file it is tells another file at the name; the mark, one
      // used again since; the write times, one written since.
      FileIdentity found;
      UseMark seen;
      const bool same =
          IdentifyFile(from, found) && found.device == record.judged.device && found.inode == record.judged.inode;
      if (same && mark != nullptr && (!ReadUseMark(from, mark->offset, mark->bytes.size(), seen) || !(seen == *mark)))
        why = ": it was used again since it was recorded, and is left as it is";
      else if (same && mark == nullptr && WrittenSinceJudged(from, record.judged))
        why = ": it was written since it was recorded, and is left as it is";
      else
        why = ": it is no longer the file judged when it was recorded";
    }
    ::close(lock);
  }
  if (!moved) {
    if (*why == 0)
      why = error == ERROR_ALREADY_EXISTS       ? ": a file has taken the name since"
            : error == ERROR_SHARING_VIOLATION  ? ": a process holds it open"
            : error == ERROR_FILE_NOT_FOUND     ? ": it is gone"
                                                : "";
    ReportDiagnostic("file system", what + " recorded for this start was not made" +
                                        (lock < 0 ? ": no lock " + lockPath + " (" + refusal + ")"
                                                  : why + std::string(" (error ") + std::to_string(error) + ")"));
    SetLastError(error);
  }
  return moved;
}

}  // namespace

void SetPendingOperationHook(PendingOperationHook hook) { g_pendingHook.store(hook); }

uint32_t RunPendingFileOperations() {
  RegKey key;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(kPendingKey), KEY_ALL_ACCESS, key) != 0) return 0;
  std::vector<CWideString> names;
  key.GetSubKeyNames(names);
  uint32_t failed = 0;
  for (const auto& name : names) {
    JudgedRecord judged;
    if (ReadJudgedRecord(key, name, judged)) {
      if (!RunJudgedMove(key, name, judged)) ++failed;
      key.DeleteTree(name);
      continue;
    }
    RegKey op;
    CWideString from, to;
    uint32_t flags = 0;
    if (key.OpenSubKey(name, KEY_READ, op) == 0 && op.GetString(CWideString(u"From"), from) == 0) {
      op.GetString(CWideString(u"To"), to);
      op.GetDword(CWideString(u"Flags"), flags);
      bool ok;
      if (to.IsEmpty()) {
        const uint32_t attributes = GetFileAttributes(from);
        ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectory(from)
                                                                                             : DeleteFile(from);
      } else {
        ok = MoveFileEx(from, to, flags | MOVEFILE_COPY_ALLOWED);
      }
      if (!ok) {
        ++failed;
        ReportDiagnostic("file system", "pending operation on " + from.ToUtf8() + " failed with error " +
                                            std::to_string(GetLastError()));
      }
    }
    op.Close();
    key.DeleteTree(name);
  }
  ForgetEmptyPendingKey();
  return failed;
}

bool HasPendingFileOperation(const CWideString& path) {
  Resolved file;
  if (ResolvePath(path, file) != 0) return false;
  RegKey key;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(kPendingKey), KEY_READ, key) != 0) return false;
  std::vector<CWideString> names;
  key.GetSubKeyNames(names);
  for (const auto& name : names) {
    JudgedRecord record;
    Resolved recorded;
    if (ReadJudgedRecord(key, name, record) && ResolvePath(record.from, recorded) == 0 && recorded.host == file.host)
      return true;
  }
  return false;
}

std::vector<std::string> CancelPendingFileOperations(const CWideString& path) {
  std::vector<std::string> cancelled;
  Resolved file;
  if (ResolvePath(path, file) != 0) return cancelled;
  RegKey key;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(kPendingKey), KEY_ALL_ACCESS, key) != 0) return cancelled;
  std::vector<CWideString> names;
  key.GetSubKeyNames(names);
  for (const auto& name : names) {
    RegKey op;
    CWideString from, to;
    uint64_t inode = 0;
    Resolved recorded;
    // Only a judged operation (one the keeper recorded) of this very name.
    const bool ours = key.OpenSubKey(name, KEY_READ, op) == 0 && op.GetString(CWideString(u"From"), from) == 0 &&
                      op.GetQword(CWideString(u"Inode"), inode) == 0 && ResolvePath(from, recorded) == 0 &&
                      recorded.host == file.host;
    if (ours) op.GetString(CWideString(u"To"), to);
    op.Close();
    if (!ours || key.DeleteTree(name) != 0) continue;
    cancelled.push_back(to.IsEmpty() ? "the delete of " + from.ToUtf8()
                                     : "the move of " + from.ToUtf8() + " to " + to.ToUtf8());
  }
  if (!cancelled.empty()) ForgetEmptyPendingKey();
  return cancelled;
}

bool GetDiskFreeSpaceEx(const CWideString& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) {
  Resolved r;
  uint32_t err = ResolvePath(path, r);
  if (err != 0) return Fail(err);
  if (!r.exists) return Fail(ERROR_PATH_NOT_FOUND);
  struct statvfs vfs;
  if (::statvfs(r.host.c_str(), &vfs) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (freeToCaller) *freeToCaller = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (total) *total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  if (totalFree) *totalFree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  return true;
}

bool IsVolumeFull(const CWideString& path) {
  Resolved r;
  if (ResolvePath(path, r) != 0 || !r.exists) return false;
  struct statvfs vfs;
  if (::statvfs(r.host.c_str(), &vfs) != 0) return false;
  // A file system with no inode left refuses every new file and folder
  // with ENOSPC however many bytes it has free (one that counts no inodes
  // reports none at all).
  constexpr fsfilcnt_t kFewInodes = 16;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < (uint64_t{1} << 20) ||
         (vfs.f_files > 0 && vfs.f_favail < kFewInodes);
}

bool LockFileByte(int fd, int command, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, command, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

namespace {

void WakeWaiter(int) {}

// The signal that ends a bounded lock wait's blocked call now and then: a
// real-time one nothing else here uses; 0 when another handler has it.
int WaitWakeSignal() {
  static const int signal = [] {
    const int chosen = SIGRTMAX - 3;
    struct sigaction current {};
    if (::sigaction(chosen, nullptr, &current) != 0) return 0;
    if (current.sa_handler == WakeWaiter) return chosen;
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) return 0;
    struct sigaction wake {};
    wake.sa_handler = WakeWaiter;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no restart: the blocked lock call returns EINTR
    return ::sigaction(chosen, &wake, nullptr) == 0 ? chosen : 0;
  }();
  return signal;
}

}  // namespace

bool LockFileByteWithin(int fd, short type, off_t byte, std::chrono::milliseconds bound) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Waited for in the kernel (so that it shows as a waiter), woken by a
  // timer of this thread alone to look at the clock.
  const int wake = WaitWakeSignal();
  timer_t timer{};
  bool timed = false;
  sigset_t previous;
  if (wake != 0) {
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
      struct itimerspec every {};
      every.it_value.tv_nsec = 100 * 1000 * 1000;
      every.it_interval.tv_nsec = 100 * 1000 * 1000;
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, wake);
      ::pthread_sigmask(SIG_UNBLOCK, &only, &previous);
      timed = ::timer_settime(timer, 0, &every, nullptr) == 0;
      if (!timed) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::timer_delete(timer);
      }
    }
  }
  bool taken = false;
  int error = ETIMEDOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::fcntl(fd, timed ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) {
      taken = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      error = errno;
      break;
    }
    ::usleep(20 * 1000);
  }
  if (timed) {
    ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (!taken) errno = error;
  return taken;
}

bool FileByteLockedByOther(int fd, short type, off_t byte) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string HostParent(const std::string& hostPath) {
  const size_t slash = hostPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : hostPath.substr(0, slash);
}

std::string JoinHost(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string OctalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

namespace {

// The state root's descriptor as the walk judged and opened it, kept while
// the root's name still leads to that very folder: files below the root
// (a hive read on every registry call) are reached without walking from
// "/" each time. A root refused since, or another folder at its name,
// is walked (and judged) again.
struct JudgedRoot {
  std::mutex lock;
  std::string root;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// 0 with `fd` a descriptor of its own, or the walk's Win32 error.
uint32_t OpenJudgedRoot(const std::string& root, int& fd) {
  static JudgedRoot judged;
  fd = -1;
  struct stat named {};
  const bool found = ::lstat(root.c_str(), &named) == 0 && S_ISDIR(named.st_mode);
  std::lock_guard<std::mutex> guard(judged.lock);
  if (found && judged.fd >= 0 && judged.root == root && judged.dev == named.st_dev && judged.ino == named.st_ino &&
      !RefusedStateRoot()) {
    fd = ::fcntl(judged.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return 0;
  }
  if (const uint32_t error = OpenStateFolder(root, fd)) return error;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0) {
    const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) {
      if (judged.fd >= 0) ::close(judged.fd);
      judged.root = root;
      judged.fd = kept;
      judged.dev = opened.st_dev;
      judged.ino = opened.st_ino;
    }
  }
  return 0;
}

}  // namespace

int OpenFolderOfPath(const std::string& hostPath, std::string& name, std::string* link) {
  const size_t slash = hostPath.find_last_of('/');
  name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  const std::string root = StateRoot();
  const bool below = root.size() > 1 && slash != std::string::npos && slash >= root.size() &&
                     hostPath.compare(0, root.size() + 1, root + "/") == 0;
  int fd = -1;
  if (below) {
    // The root as the state-root walk judged and opened it: a link or
    // another account's folder put at its name is never the root.
    if (const uint32_t error = OpenJudgedRoot(root, fd)) {
      errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EPERM;
      return -1;
    }
  } else {
    fd = ::open(!hostPath.empty() && hostPath[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0 || slash == std::string::npos) return fd;
  size_t start = below ? root.size() + 1 : 0;
  while (fd >= 0 && start < slash) {
    size_t end = hostPath.find('/', start);
    const std::string part = hostPath.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    struct stat st {};
    const bool isLink =
        next < 0 && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (isLink && link != nullptr) *link = hostPath.substr(0, end);
    ::close(fd);
    fd = next;
    errno = isLink ? ELOOP : error;
  }
  return fd;
}

int OpenPathNoLinks(const std::string& hostPath, int flags, mode_t mode, int* folder) {
  if (folder != nullptr) *folder = -1;
  std::string name;
  const int at = OpenFolderOfPath(hostPath, name);
  if (at < 0) return -1;
  if (!IsEntryName(name)) {
    ::close(at);
    errno = EISDIR;
    return -1;
  }
  const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int error = errno;
  if (fd >= 0 && folder != nullptr) *folder = at;
  else ::close(at);
  errno = error;
  return fd;
}

namespace {

int Refused(std::string* refusal, uint32_t error, std::string why) {
  if (refusal != nullptr) *refusal = std::move(why);
  SetLastError(error);
  return -1;
}

// The file `name` of an open folder, as OpenHostFileForWriting says.
int OpenFileIn(int folder, const std::string& name, bool truncate, mode_t mode, std::string* refusal) {
  auto refuse = [refusal](uint32_t error, std::string why) { return Refused(refusal, error, std::move(why)); };
  const int access = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? 0 : O_APPEND);
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool made = true;
    int fd = ::openat(folder, name.c_str(), access | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::openat(folder, name.c_str(), access);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between: make it again
    }
    if (fd < 0) {
      // A link (ELOOP) or a pipe nobody reads (ENXIO) is refused as any
      // other file that is not plain.
      if (errno == ELOOP) return refuse(ERROR_ACCESS_DENIED, "a link stands at its name");
      if (errno == ENXIO) return refuse(ERROR_ACCESS_DENIED, "it is not a plain file");
      if (errno == EISDIR) return refuse(Win32ErrorFromErrno(EISDIR), "it is not a plain file");
      const int error = errno;
      return refuse(Win32ErrorFromErrno(error), std::strerror(error));
    }
    struct stat st {};
    const uid_t me = ::geteuid();
    std::string why;
    if (::fstat(fd, &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "it is not a plain file";
    else if (st.st_nlink != 1) why = "it has more than one name";
    else if ((st.st_uid != me && st.st_uid != 0) || (truncate && st.st_uid != me))
      why = "it belongs to the account " + AccountText(st.st_uid);
    if (why.empty() && made && ::fchmod(fd, mode) != 0) why = std::strerror(errno);  // the umask may have taken bits
    // An older build (or a folder's access list handed on) left it writable
    // by others, or by its group beyond `mode`: root's file stays its own.
    const mode_t opened = S_IWOTH | (S_IWGRP & ~mode);
    if (why.empty() && !made && (st.st_mode & opened) && st.st_uid == me)
      ::fchmod(fd, st.st_mode & 07777 & ~opened);
    if (why.empty() && truncate && !made && ::ftruncate(fd, 0) != 0) why = std::strerror(errno);
    if (!why.empty()) {
      ::close(fd);
      return refuse(ERROR_ACCESS_DENIED, why);
    }
    ::fcntl(fd, F_SETFL, access & ~(O_NONBLOCK | O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd;
  }
  return refuse(ERROR_ACCESS_DENIED, "it keeps being replaced");
}

}  // namespace

int OpenHostFileForWriting(const std::string& hostPath, bool truncate, mode_t mode, std::string* refusal) {
  // A link on the way is refused as one at the name: whoever may change it
  // would choose where root writes.
  std::string name;
  std::string link;
  const int folder = OpenFolderOfPath(hostPath, name, &link);
  if (folder < 0) {
    const int error = errno;
    if (!link.empty()) return Refused(refusal, ERROR_ACCESS_DENIED, "a link stands at " + link);
    if (error == EPERM) return Refused(refusal, ERROR_ACCESS_DENIED, "its state root is refused");
    return Refused(refusal, Win32ErrorFromErrno(error), std::strerror(error));
  }
  const int fd = OpenFileIn(folder, name, truncate, mode, refusal);
  ::close(folder);
  return fd;
}

std::FILE* OpenHostFileStream(const std::string& hostPath, bool truncate, mode_t mode, std::string* refusal) {
  const int fd = OpenHostFileForWriting(hostPath, truncate, mode, refusal);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, truncate ? "w" : "a");
  if (stream == nullptr) {
    SetLastError(Win32ErrorFromErrno(errno));
    ::close(fd);
  }
  return stream;
}

}  // namespace platform
