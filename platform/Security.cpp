#include "platform/Security.h"

#include <dirent.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "foundation/CaseMap.h"
#include "platform/Diagnostics.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/Registry.h"
#include "platform/ServerFolder.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

extern char** environ;

namespace platform {
namespace {

bool SameSid(const CWideString& a, const CWideString& b) { return a.CompareNoCase(b) == 0; }

std::string Hex(uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return "0x" + std::string(buf, r.ptr);
}

CWideString Decimal(const char16_t* prefix, uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  CWideString s(prefix);
  for (const char* p = buf; p != r.ptr; ++p) s += static_cast<char16_t>(*p);
  return s;
}

// "S-1-22-1-<n>" -> n.
std::optional<uint32_t> SidSuffix(const CWideString& sid, const char16_t* prefix) {
  if (!sid.StartsWith(prefix)) return std::nullopt;
  std::string digits = sid.Mid(static_cast<int>(std::u16string_view(prefix).size())).ToUtf8();
  uint32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

CWideString UserSid(uint32_t uid) { return Decimal(u"S-1-22-1-", uid); }
CWideString GroupSid(uint32_t gid) { return Decimal(u"S-1-22-2-", gid); }

std::mutex g_accountMutex;
std::string g_accountName;  // empty: $TELU_SERVER_ACCOUNT, else "firebird"

bool UserInGroup(uint32_t uid, uint32_t gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  if (pw.pw_gid == gid) return true;
  const std::vector<uint32_t> groups = AccountGroups(pw.pw_name, pw.pw_gid);
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Rights of one permission class (three bits) on a file.
uint32_t MaskFromBits(unsigned bits) {
  if ((bits & 7) == 7) return FILE_ALL_ACCESS;
  uint32_t mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE;
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

unsigned BitsFromMask(uint32_t mask, bool folder) {
  if (mask & GENERIC_ALL) return 7;
  if ((mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) return 7;
  unsigned bits = 0;
  if (mask & (GENERIC_READ | FILE_READ_DATA)) bits |= folder ? 5 : 4;
  if (mask & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= 2;
  if (mask & (GENERIC_EXECUTE | FILE_EXECUTE)) bits |= 1;
  return bits;
}

// How one access list changes a file: per class, the bits to set (when the
// list names the class) and the bits to take away.
struct Projection {
  std::optional<unsigned> owner, group, other;
  unsigned denyOwner = 0, denyGroup = 0, denyOther = 0;
  std::optional<uint32_t> newGroup;
  bool inheritable = false;
};

void AddBits(std::optional<unsigned>& cls, unsigned bits) { cls = cls.value_or(0) | bits; }

// Whether an entry reaches the object (a child sees only what it inherits).
bool Reaches(const AccessEntry& e, bool folder, bool forChild) {
  if (forChild) return folder ? (e.flags & CONTAINER_INHERIT_ACE) != 0 : (e.flags & OBJECT_INHERIT_ACE) != 0;
  return (e.flags & INHERIT_ONLY_ACE) == 0;
}

Projection Project(const std::vector<AccessEntry>& acl, const struct stat& st, bool folder, bool forChild) {
  Projection p;
  const ServerAccount server = DatabaseServerAccount();
  const std::optional<gid_t> local = LocalGroupId();
  // The group class is the Local group's once the list or the file gives it
  // to that group; LocalSystem is root then and takes no group of its own.
  bool localHoldsGroup = local && st.st_gid == *local;
  for (const AccessEntry& e : acl)
    if (local && !e.deny && SameSid(e.sid, kSidLocal) && Reaches(e, folder, forChild)) localHoldsGroup = true;
  for (const AccessEntry& e : acl) {
    if (!Reaches(e, folder, forChild)) continue;
    if (folder && (e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) p.inheritable = true;
    unsigned bits = BitsFromMask(e.mask, folder);
    std::optional<unsigned>* cls = nullptr;
    unsigned* deny = nullptr;
    if (SameSid(e.sid, kSidEveryone)) {
      // Every account of the machine: never write, the service runs as root.
      if (!e.deny) bits &= ~2u;
      cls = &p.other;
      deny = &p.denyOther;
    } else if (SameSid(e.sid, kSidLocal)) {
      if (!local) continue;  // no Local group: Local gets nothing, never others
      if (!e.deny) p.newGroup = *local;
      cls = &p.group;
      deny = &p.denyGroup;
    } else if (SameSid(e.sid, kSidCreatorOwner)) {
      cls = &p.owner;
      deny = &p.denyOwner;
    } else if (SameSid(e.sid, kSidAdministrators)) {
      if (st.st_uid != 0) continue;  // root needs no bits elsewhere
      cls = &p.owner;
      deny = &p.denyOwner;
    } else if (SameSid(e.sid, kSidLocalSystem)) {
      if (server.exists && st.st_uid == server.uid) {
        cls = &p.owner;
        deny = &p.denyOwner;
      } else if (server.exists && !localHoldsGroup) {
        if (!e.deny) p.newGroup = server.gid;
        cls = &p.group;
        deny = &p.denyGroup;
      } else {
        if (st.st_uid != 0) continue;
        cls = &p.owner;
        deny = &p.denyOwner;
      }
    } else if (auto uid = SidSuffix(e.sid, u"S-1-22-1-")) {
      if (*uid != st.st_uid) continue;  // only the owner has a class of its own
      cls = &p.owner;
      deny = &p.denyOwner;
    } else if (auto gid = SidSuffix(e.sid, u"S-1-22-2-")) {
      if (!e.deny && (!localHoldsGroup || *gid == *local)) p.newGroup = *gid;
      cls = &p.group;
      deny = &p.denyGroup;
    } else {
      continue;
    }
    if (e.deny)
      *deny |= bits;
    else
      AddBits(*cls, bits);
  }
  return p;
}

mode_t NewMode(const Projection& p, mode_t mode) {
  auto apply = [&](const std::optional<unsigned>& cls, unsigned deny, int shift) {
    if (cls) mode = (mode & ~(7u << shift)) | (*cls << shift);
    mode &= ~(deny << shift);
  };
  apply(p.owner, p.denyOwner, 6);
  apply(p.group, p.denyGroup, 3);
  apply(p.other, p.denyOther, 0);
  return mode;
}

// The default POSIX ACL of a folder in its extended-attribute form.
bool WriteDefaultAcl(int folder, mode_t mode) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, static_cast<uint16_t>((mode >> 6) & 7), 0xFFFFFFFFu},
                           {0x04, static_cast<uint16_t>((mode >> 3) & 7), 0xFFFFFFFFu},
                           {0x20, static_cast<uint16_t>(mode & 7), 0xFFFFFFFFu}};
  std::vector<uint8_t> bytes;
  auto put16 = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(static_cast<uint16_t>(v));
    put16(static_cast<uint16_t>(v >> 16));
  };
  put32(2);  // version
  for (const Entry& e : entries) {
    put16(e.tag);
    put16(e.perm);
    put32(e.id);
  }
  return fsetxattr(folder, "system.posix_acl_default", bytes.data(), bytes.size(), 0) == 0;
}

// An entry opened for changing its owner and mode without following a link:
// a folder as itself (it is listed too), anything else by O_PATH, which
// opens no device and no fifo. A link opens as the link and is skipped.
int OpenEntryAt(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return fd;
  // A folder the caller may not read keeps its O_PATH descriptor: its
  // mode still changes, its entries are not reached.
  const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return fd;
  ::close(fd);
  return listed;
}

// chown and chmod of what `fd` refers to (an O_PATH descriptor reaches the
// file through its own entry in /proc, never through a name).
int ChownAt(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }
int ChmodAt(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

uint32_t ApplyToEntry(int fd, const std::string& shown, const std::vector<AccessEntry>& acl, bool forChild,
                      int depth);
// How deep inheritable entries are handed on to what a folder holds.
constexpr int kPropagationDepth = 64;

uint32_t PropagateToChildren(int folder, const std::string& shown, const std::vector<AccessEntry>& acl, int depth) {
  const int listed = ::dup(folder);
  if (listed < 0) return Win32ErrorFromErrno(errno);
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return Win32ErrorFromErrno(errno);
  }
  uint32_t result = ERROR_SUCCESS;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    const int child = OpenEntryAt(folder, d->d_name);
    uint32_t r = child < 0 ? Win32ErrorFromErrno(errno) : ERROR_SUCCESS;
    if (child >= 0) {
      r = ApplyToEntry(child, shown + "/" + d->d_name, acl, true, depth + 1);
      ::close(child);
    }
    if (r != ERROR_SUCCESS && result == ERROR_SUCCESS) result = r;
  }
  closedir(dir);
  return result;
}

// Everything happens on the descriptor and on descriptors of the folder's
// entries: an account that swaps a name for a link meanwhile steers nothing.
uint32_t ApplyToEntry(int fd, const std::string& shown, const std::vector<AccessEntry>& acl, bool forChild,
                      int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_SUCCESS;  // links carry no rights of their own
  const bool folder = S_ISDIR(st.st_mode);
  const Projection p = Project(acl, st, folder, forChild);
  if (p.newGroup && *p.newGroup != st.st_gid) {
    if (ChownAt(fd, static_cast<uid_t>(-1), static_cast<gid_t>(*p.newGroup)) != 0)
      return Win32ErrorFromErrno(errno);
  }
  mode_t mode = NewMode(p, st.st_mode & 07777) & ~static_cast<mode_t>(S_IWOTH);
  if (folder && p.inheritable && p.newGroup) mode |= S_ISGID;
  // A member removes or renames only its own entries in a folder its group writes.
  if (folder && (mode & S_IWGRP)) mode |= S_ISVTX;
  if (ChmodAt(fd, mode) != 0) return Win32ErrorFromErrno(errno);
  if (folder && p.inheritable) {
    if (!WriteDefaultAcl(fd, mode))
      ReportDiagnostic("security", "no default ACL on " + shown + ": " + std::strerror(errno));
    // Windows hands inheritable entries on to what the folder holds already;
    // "no propagate" stops after the direct children.
    bool propagate = true;
    if (forChild) {
      propagate = false;
      for (const AccessEntry& e : acl)
        if ((e.flags & CONTAINER_INHERIT_ACE) && !(e.flags & NO_PROPAGATE_INHERIT_ACE)) propagate = true;
    }
    if (propagate && depth < kPropagationDepth) return PropagateToChildren(fd, shown, acl, depth);
  }
  return ERROR_SUCCESS;
}

// Whether `path` lies below the state root, where an entry is reached
// only as OpenStateEntry reaches it.
bool BelowTheStateRoot(const std::string& path) { return IsStateFolder(path) && path != StateRoot(); }

// The entry `path` below the state root, reached from the root's own
// descriptor with no link followed on the way, and opened itself without
// following one (OpenEntryAt): never by its name again. -1 with errno set
// (EPERM for a refused root).
int OpenStateEntry(const std::string& path) {
  std::string name;
  const int folder = OpenFolderOfPath(path, name);
  if (folder < 0) return -1;
  errno = EINVAL;  // "." or "..": no entry of the folder
  const int fd = IsEntryName(name) ? OpenEntryAt(folder, name.c_str()) : -1;
  const int error = errno;
  ::close(folder);
  errno = error;
  return fd;
}

uint32_t EntryError(int error) {
  return error == ELOOP || error == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(error);
}

uint32_t ApplyToPath(const std::string& path, const std::vector<AccessEntry>& acl) {
  // Below the state root the entry is changed through its own descriptor.
  // Elsewhere the way is the caller's.
  const int fd = BelowTheStateRoot(path) ? OpenStateEntry(path) : OpenEntryAt(AT_FDCWD, path.c_str());
  if (fd < 0) return EntryError(errno);
  const uint32_t result = ApplyToEntry(fd, path, acl, false, 0);
  ::close(fd);
  return result;
}

uint32_t RegistryKeyFromName(const CWideString& name, RegRoot& root, CWideString& path) {
  static const struct {
    const char16_t* prefix;
    RegRoot root;
  } prefixes[] = {{u"MACHINE", RegRoot::LocalMachine},
                  {u"USERS", RegRoot::Users},
                  {u"CURRENT_USER", RegRoot::CurrentUser},
                  {u"CLASSES_ROOT", RegRoot::ClassesRoot}};
  int sep = name.Find(u'\\');
  CWideString first = sep < 0 ? name : name.Left(sep);
  for (const auto& p : prefixes) {
    if (first.CompareNoCase(p.prefix) == 0) {
      root = p.root;
      path = sep < 0 ? CWideString() : name.Mid(sep + 1);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

// What Windows gives a key or a service that nobody has secured: full access
// for LocalSystem and Administrators, reading for everyone.
SecurityDescriptor DefaultDescriptor(uint32_t allAccess, uint32_t readAccess) {
  SecurityDescriptor d;
  d.daclPresent = true;
  d.control = SE_DACL_PRESENT;
  d.dacl.push_back(AccessEntry{false, 0, allAccess, CWideString(kSidLocalSystem)});
  d.dacl.push_back(AccessEntry{false, 0, allAccess, CWideString(kSidAdministrators)});
  d.dacl.push_back(AccessEntry{false, 0, readAccess, CWideString(kSidEveryone)});
  return d;
}

constexpr uint32_t kKeyAllAccess = 0x000F003F;
constexpr uint32_t kKeyRead = 0x00020019;
constexpr uint32_t kServiceAllAccess = 0x000F01FF;
constexpr uint32_t kServiceRead = 0x0002008D;

uint32_t ReadStored(const std::vector<uint8_t>& bytes, SecurityDescriptor& out, const SecurityDescriptor& fallback) {
  out = fallback;
  if (bytes.empty()) return ERROR_SUCCESS;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return DescriptorFromText(text, out) ? ERROR_SUCCESS : ERROR_INVALID_ACL;
}

std::vector<uint8_t> Stored(const SecurityDescriptor& d) {
  std::string text = DescriptorToText(d);
  return std::vector<uint8_t>(text.begin(), text.end());
}

SecurityDescriptor WithInfo(const SecurityDescriptor& d, uint32_t securityInfo) {
  SecurityDescriptor s = d;
  s.daclPresent = true;
  if (securityInfo & PROTECTED_DACL_SECURITY_INFORMATION)
    s.control |= SE_DACL_PROTECTED;
  else if (securityInfo & UNPROTECTED_DACL_SECURITY_INFORMATION)
    s.control &= static_cast<uint16_t>(~SE_DACL_PROTECTED);
  s.control |= SE_DACL_PRESENT;
  return s;
}

}  // namespace

namespace {
// The Windows path of a file object, mapped to the host; empty (with the
// last error set) when it cannot be.
std::string HostPathForSecurity(const CWideString& windowsPath) {
  HostPath host;
  if (uint32_t r = ResolveWindowsPath(windowsPath, host)) {
    SetLastError(r);
    return std::string();
  }
  return host.path;
}
}  // namespace

std::string DatabaseServerAccountName() {
  {
    std::lock_guard lock(g_accountMutex);
    if (!g_accountName.empty()) return g_accountName;
  }
  const char* named = std::getenv("TELU_SERVER_ACCOUNT");
  return named != nullptr && *named != '\0' ? std::string(named) : std::string("firebird");
}

std::string UserNameOf(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::string();
  return found->pw_name;
}

std::string AccountText(uint32_t uid) {
  const std::string name = UserNameOf(uid);
  return name.empty() ? std::to_string(uid) : name + " (" + std::to_string(uid) + ")";
}

std::string GroupNameOf(uint32_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::string();
  return found->gr_name;
}

std::vector<uint32_t> AccountGroups(const std::string& name, uint32_t primary) {
  std::vector<gid_t> groups;
  int count = 32;
  for (int tries = 0; tries < 4; ++tries) {
    groups.assign(static_cast<size_t>(count), 0);
    int n = count;
    if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    count = std::max(n, count * 2);
  }
  return {primary};
}

ServerAccount DatabaseServerAccount() {
  ServerAccount a;
  a.name = DatabaseServerAccountName();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // Root is never the server's account, whatever names it.
  if (getpwnam_r(a.name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_uid != 0) {
    a.exists = true;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
  }
  return a;
}

void SetDatabaseServerAccountName(const std::string& name) {
  std::lock_guard lock(g_accountMutex);
  g_accountName = name;
}

uint32_t EnsureDatabaseServerAccount() {
  if (DatabaseServerAccount().exists) return 0;
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  const std::string name = DatabaseServerAccountName();
  // useradd takes the account files' own lock, so two registrations at once
  // make one account; the loser's "already exists" is success.
  const char* candidates[] = {"/usr/sbin/useradd", "/sbin/useradd"};
  for (const char* tool : candidates) {
    if (::access(tool, X_OK) != 0) continue;
    const char* shell = ::access("/usr/sbin/nologin", X_OK) == 0 ? "/usr/sbin/nologin" : "/bin/false";
    char* argv[] = {const_cast<char*>(tool),    const_cast<char*>("--system"),      const_cast<char*>("--user-group"),
                    const_cast<char*>("--no-create-home"), const_cast<char*>("--home-dir"),
                    const_cast<char*>("/nonexistent"),     const_cast<char*>("--shell"), const_cast<char*>(shell),
                    const_cast<char*>(name.c_str()),       nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) break;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (DatabaseServerAccount().exists) return 0;
    break;
  }
  return ERROR_NONE_MAPPED;
}

namespace {

// Root's with the sticky bit: the server's account (the group) makes its
// own files and never renames or removes root's; others only pass through
// to find a file by name.
constexpr mode_t kSharedWithServerMode = 01731;
// How deep the handover goes into a folder only the server uses.
constexpr int kPrivateFolderDepth = 4;

// Owner, group and mode of what `fd` refers to, when they differ.
uint32_t SetOwnerAndMode(int fd, const struct stat& st, uid_t uid, gid_t gid, mode_t mode) {
  if ((st.st_uid != uid || st.st_gid != gid) && ChownAt(fd, uid, gid) != 0) return Win32ErrorFromErrno(errno);
  // fchown may have dropped set-id bits: the mode is set after it.
  if ((st.st_mode & 07777) != mode || st.st_uid != uid || st.st_gid != gid) {
    if (ChmodAt(fd, mode) != 0) return Win32ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// No default ACL on the folder: what is made there takes no rights from it.
uint32_t RemoveDefaultAcl(int folder) {
  if (::fremovexattr(folder, "system.posix_acl_default") != 0 && errno != ENODATA && errno != ENOTSUP)
    return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// What the handover does not take is said once per file and process: it
// runs before every server start and backup.
void LeaveAsItIs(const struct stat& st, const std::string& shown, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::pair<dev_t, ino_t>> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert({st.st_dev, st.st_ino}).second) return;
  }
  ReportDiagnostic("security", shown + " is not handed to the database server: " + why);
}

// Why an entry is not the server's own to take (empty when it is): it must
// be a plain file (or a folder) of root's or the server's, and a file with
// one name, or the handover would give away whatever the name is linked to.
std::string NotTheServers(const struct stat& st, const ServerAccount& server, bool folder) {
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return folder ? "it is no folder" : "it is no plain file";
  if (!folder && st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " names";
  if (st.st_uid != 0 && st.st_uid != server.uid) return "it belongs to the account " + AccountText(st.st_uid);
  return std::string();
}

uint32_t HandFileAt(int folder, const char* name, const std::string& shown, const ServerAccount& server) {
  const int fd = OpenEntryAt(folder, name);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  struct stat st {};
  uint32_t result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = Win32ErrorFromErrno(errno);
  } else if (const std::string why = NotTheServers(st, server, false); !why.empty()) {
    LeaveAsItIs(st, shown, why);
  } else {
    result = SetOwnerAndMode(fd, st, server.uid, server.gid, 0600);
  }
  ::close(fd);
  return result;
}

uint32_t HandPrivateFolderAt(int fd, const std::string& shown, const ServerAccount& server, int depth,
                             int maxDepth);

// What a folder of the server's holds: files handed over, subfolders (down
// to maxDepth) the account's alone. The folder is the server's, so every
// entry is reached through the descriptor of its folder, never through a
// path whose folders the account could swap for links.
uint32_t HandEntries(int folder, const std::string& shown, const ServerAccount& server, int depth, int maxDepth) {
  const int listed = ::dup(folder);
  if (listed < 0) return Win32ErrorFromErrno(errno);
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return Win32ErrorFromErrno(errno);
  }
  uint32_t first = ERROR_SUCCESS;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat entry {};
    if (::fstatat(folder, d->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = shown + "/" + d->d_name;
    uint32_t r = ERROR_SUCCESS;
    if (!S_ISDIR(entry.st_mode)) {
      r = HandFileAt(folder, d->d_name, path, server);
    } else if (depth < maxDepth) {
      const int sub = ::openat(folder, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      r = HandPrivateFolderAt(sub, path, server, depth + 1, maxDepth);
      ::close(sub);
    }
    if (r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
  }
  ::closedir(dir);
  return first;
}

// A folder only the server uses: the account's alone, no default ACL that
// would hand the group the rights of what the server makes there.
uint32_t HandPrivateFolderAt(int fd, const std::string& shown, const ServerAccount& server, int depth,
                             int maxDepth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  if (const std::string why = NotTheServers(st, server, true); !why.empty()) {
    LeaveAsItIs(st, shown, why);
    return ERROR_SUCCESS;
  }
  uint32_t result = SetOwnerAndMode(fd, st, server.uid, server.gid, 0700);
  if (result == ERROR_SUCCESS) result = RemoveDefaultAcl(fd);
  if (result == ERROR_SUCCESS) result = HandEntries(fd, shown, server, depth, maxDepth);
  return result;
}

int OpenFolderNoFollow(const std::string& hostFolder) {
  return ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The shared folder's own shape, and the server's files in it by name.
uint32_t HandSharedFolderAt(int fd, const std::string& shown, const std::vector<std::string>& serverFiles,
                            const ServerAccount& server) {
  uint32_t result = ShareFolderWithDatabaseServer(fd);
  for (const std::string& name : serverFiles) {
    if (!IsEntryName(name)) continue;
    const uint32_t r = HandFileAt(fd, name.c_str(), shown + "/" + name, server);
    if (r != ERROR_SUCCESS && result == ERROR_SUCCESS) result = r;
  }
  return result;
}

}  // namespace

uint32_t HandFileToDatabaseServer(const std::string& hostPath) {
  const ServerAccount server = DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) return ERROR_SUCCESS;
  const size_t slash = hostPath.rfind('/');
  if (slash == std::string::npos) return ERROR_PATH_NOT_FOUND;
  const int folder = ::open(HostParent(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  const uint32_t result = HandFileAt(folder, hostPath.c_str() + slash + 1, hostPath, server);
  ::close(folder);
  return result;
}

uint32_t ShareFolderWithDatabaseServer(int folderFd) {
  const ServerAccount server = DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) return ERROR_SUCCESS;
  struct stat st {};
  if (::fstat(folderFd, &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  uint32_t result = SetOwnerAndMode(folderFd, st, 0, server.gid, kSharedWithServerMode);
  // Files made in it take their group from their maker, not from the
  // folder, and no default ACL hands the group their rights.
  if (result == ERROR_SUCCESS) result = RemoveDefaultAcl(folderFd);
  return result;
}

uint32_t HandDatabaseFolderToServer(const std::string& hostFolder, const std::vector<std::string>& serverFiles) {
  const ServerAccount server = DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) return ERROR_SUCCESS;
  const int fd = OpenFolderNoFollow(hostFolder);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  const uint32_t result = HandSharedFolderAt(fd, hostFolder, serverFiles, server);
  ::close(fd);
  return result;
}

bool HandDatabaseFileFolderToServer(const std::string& hostFile, const std::string& privateSubfolder,
                                    uint32_t* error, std::string* folderChange) {
  if (error != nullptr) *error = ERROR_SUCCESS;
  if (folderChange != nullptr) folderChange->clear();
  const ServerAccount server = DatabaseServerAccount();
  if (::geteuid() != 0 || !server.exists) return false;
  std::string root = StateRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const size_t slash = hostFile.rfind('/');
  if (slash == std::string::npos || slash <= root.size() || hostFile.compare(0, root.size() + 1, root + "/") != 0)
    return false;
  const std::string folder = hostFile.substr(0, slash);
  if (folder.find("/../") != std::string::npos || folder.find("/./") != std::string::npos) return false;
  const int fd = OpenFolderNoFollow(folder);
  if (fd < 0) {
    if (error != nullptr) *error = Win32ErrorFromErrno(errno);
    return false;
  }
  const std::string name = hostFile.substr(slash + 1);
  auto shape = [&](struct stat& folderStat, struct stat& fileStat) {
    ::fstat(fd, &folderStat);
    if (::fstatat(fd, name.c_str(), &fileStat, AT_SYMLINK_NOFOLLOW) != 0) fileStat = {};
  };
  auto hasDefaultAcl = [fd] { return ::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) > 0; };
  struct stat folderBefore {}, fileBefore {};
  shape(folderBefore, fileBefore);
  const bool aclBefore = hasDefaultAcl();
  const uint32_t handed = HandSharedFolderAt(fd, folder, {name}, server);
  if (error != nullptr) *error = handed;
  // A subfolder another account made first is never adopted: its maker may
  // still hold entries in it. The backup's own check refuses it.
  if (!privateSubfolder.empty()) {
    const int sub = ::openat(fd, privateSubfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (sub >= 0 && ::fstat(sub, &st) == 0 && (st.st_uid == 0 || st.st_uid == server.uid))
      HandPrivateFolderAt(sub, folder + "/" + privateSubfolder, server, 0, kPrivateFolderDepth);
    if (sub >= 0) ::close(sub);
  }
  struct stat folderAfter {}, fileAfter {};
  shape(folderAfter, fileAfter);
  const bool aclAfter = hasDefaultAcl();
  ::close(fd);
  auto differ = [](const struct stat& a, const struct stat& b) {
    return a.st_uid != b.st_uid || a.st_gid != b.st_gid || a.st_mode != b.st_mode;
  };
  if (folderChange != nullptr && (differ(folderBefore, folderAfter) || aclBefore != aclAfter))
    *folderChange = "from " + ShapeText(folderBefore, aclBefore) + " to " + ShapeText(folderAfter, aclAfter);
  return differ(folderBefore, folderAfter) || differ(fileBefore, fileAfter);
}

CWideString DatabaseServerLogOnAccount() {
  if (::geteuid() != 0 || EnsureDatabaseServerAccount() != 0) return CWideString();
  return CWideString::FromUtf8(DatabaseServerAccount().name);
}

uint32_t HandPrivateFolderToDatabaseServer(const std::string& hostFolder) {
  const ServerAccount server = DatabaseServerAccount();
  if (!server.exists || ::geteuid() != 0) return ERROR_SUCCESS;
  const int fd = OpenFolderNoFollow(hostFolder);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  const uint32_t result = HandPrivateFolderAt(fd, hostFolder, server, 0, kPrivateFolderDepth);
  ::close(fd);
  return result;
}

namespace {

// The instance's own folders (itself, bin/, intl/) stay root's, and carry no
// default ACL: one that a state root gave everything made in it (an older
// build left roots so) would hand on its rights to what is made there later.
uint32_t DropInstanceDefaultAcls(const std::string& instanceFolder) {
  if (::geteuid() != 0) return ERROR_SUCCESS;
  const int fd = OpenFolderNoFollow(instanceFolder);
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  uint32_t first = ERROR_SUCCESS;
  const auto drop = [&first](int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || st.st_uid != 0 || !S_ISDIR(st.st_mode)) return;
    if (const uint32_t r = RemoveDefaultAcl(folder); r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
  };
  drop(fd);
  for (const char* name : {"bin", "intl"}) {
    const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    drop(sub);
    ::close(sub);
  }
  ::close(fd);
  return first;
}

}  // namespace

uint32_t HandInstanceDataToDatabaseServer(const std::string& instanceFolder) {
  uint32_t first = DropInstanceDefaultAcls(instanceFolder);
  for (const uint32_t r : {HandFileToDatabaseServer(instanceFolder + "/security3.fdb"),
                           HandPrivateFolderToDatabaseServer(instanceFolder + "/lock"),
                           HandPrivateFolderToDatabaseServer(instanceFolder + "/tmp"),
                           HandFileToDatabaseServer(instanceFolder + "/firebird.log")})
    if (r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
  return first;
}

CWideString LookupAccountSid(const CWideString& nameIn) {
  // "NT AUTHORITY\SYSTEM" and "BUILTIN\Administrators" name the same
  // accounts as their last part.
  const CWideString& name = nameIn;
  int sep = name.ReverseFind(u'\\');
  CWideString account = sep < 0 ? name : name.Mid(sep + 1);
  static const struct {
    const char16_t* name;
    const char16_t* sid;
  } wellKnown[] = {{u"Everyone", kSidEveryone},           {u"LOCAL", kSidLocal},
                   {u"CREATOR OWNER", kSidCreatorOwner},  {u"Administrators", kSidAdministrators},
                   {u"SYSTEM", kSidLocalSystem},          {u"LocalSystem", kSidLocalSystem}};
  for (const auto& w : wellKnown)
    if (account.CompareNoCase(w.name) == 0) return CWideString(w.sid);
  if (name.StartsWith(u"S-1-")) return name;
  std::string utf8 = account.ToUtf8();
  char buf[4096];
  struct passwd pw {};
  struct passwd* pwFound = nullptr;
  if (getpwnam_r(utf8.c_str(), &pw, buf, sizeof buf, &pwFound) == 0 && pwFound) return UserSid(pw.pw_uid);
  struct group gr {};
  struct group* grFound = nullptr;
  if (getgrnam_r(utf8.c_str(), &gr, buf, sizeof buf, &grFound) == 0 && grFound) return GroupSid(gr.gr_gid);
  return CWideString();
}

uint32_t SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const std::vector<AccessEntry>* old,
                         std::vector<AccessEntry>& out) {
  std::vector<AccessEntry> acl = old ? *old : std::vector<AccessEntry>();
  for (const ExplicitAccess& ea : entries) {
    CWideString sid = ea.trusteeForm == TRUSTEE_IS_NAME ? LookupAccountSid(ea.trustee) : ea.trustee;
    if (sid.IsEmpty()) return ERROR_NONE_MAPPED;
    const uint32_t flags = ea.inheritance & 0x1F & ~INHERITED_ACE;
    auto removeIf = [&](auto pred) {
      std::erase_if(acl, [&](const AccessEntry& e) { return SameSid(e.sid, sid) && pred(e); });
    };
    switch (ea.mode) {
      case NOT_USED_ACCESS:
        break;
      case SET_ACCESS:
        removeIf([](const AccessEntry&) { return true; });
        [[fallthrough]];
      case GRANT_ACCESS: {
        bool merged = false;
        for (AccessEntry& e : acl) {
          if (!e.deny && e.flags == flags && SameSid(e.sid, sid)) {
            e.mask |= ea.permissions;
            merged = true;
            break;
          }
        }
        if (!merged) acl.push_back(AccessEntry{false, flags, ea.permissions, sid});
        break;
      }
      case DENY_ACCESS: {
        bool merged = false;
        size_t firstAllow = acl.size();
        for (size_t i = 0; i < acl.size(); ++i) {
          AccessEntry& e = acl[i];
          if (e.deny && e.flags == flags && SameSid(e.sid, sid)) {
            e.mask |= ea.permissions;
            merged = true;
            break;
          }
          if (!e.deny && firstAllow == acl.size()) firstAllow = i;
        }
        if (!merged)
          acl.insert(acl.begin() + static_cast<std::ptrdiff_t>(firstAllow),
                     AccessEntry{true, flags, ea.permissions, sid});
        break;
      }
      case REVOKE_ACCESS:
        removeIf([](const AccessEntry& e) { return !e.deny; });
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  out = std::move(acl);
  return ERROR_SUCCESS;
}

uint32_t GetEffectiveRightsFromAcl(const std::vector<AccessEntry>& acl, const CWideString& sid, uint32_t& mask) {
  if (sid.IsEmpty()) return ERROR_INVALID_PARAMETER;
  auto applies = [&](const CWideString& entrySid) {
    return SameSid(entrySid, sid) || SameSid(entrySid, kSidEveryone) ||
           (SameSid(sid, kSidLocalSystem) && SameSid(entrySid, kSidAdministrators));
  };
  uint32_t allowed = 0, denied = 0;
  for (const AccessEntry& e : acl) {
    if ((e.flags & INHERIT_ONLY_ACE) || !applies(e.sid)) continue;
    if (e.deny)
      denied |= e.mask;
    else
      allowed |= e.mask & ~denied;  // a deny in front wins
  }
  mask = allowed;
  return ERROR_SUCCESS;
}

std::string DescriptorToText(const SecurityDescriptor& d) {
  std::string text;
  if (!d.owner.IsEmpty()) text += "O:" + d.owner.ToUtf8();
  if (!d.group.IsEmpty()) text += "G:" + d.group.ToUtf8();
  if (!d.daclPresent) return text;
  text += "D:";
  if (d.control & SE_DACL_PROTECTED) text += "P";
  if (d.control & SE_DACL_AUTO_INHERITED) text += "AI";
  for (const AccessEntry& e : d.dacl) {
    text += e.deny ? "(D;" : "(A;";
    if (e.flags & OBJECT_INHERIT_ACE) text += "OI";
    if (e.flags & CONTAINER_INHERIT_ACE) text += "CI";
    if (e.flags & NO_PROPAGATE_INHERIT_ACE) text += "NP";
    if (e.flags & INHERIT_ONLY_ACE) text += "IO";
    if (e.flags & INHERITED_ACE) text += "ID";
    text += ";" + Hex(e.mask) + ";;;" + e.sid.ToUtf8() + ")";
  }
  return text;
}

bool DescriptorFromText(std::string_view text, SecurityDescriptor& out) {
  SecurityDescriptor d;
  size_t pos = 0;
  auto sidUntilNextTag = [&](size_t from) {
    size_t end = text.find_first_of(":", from);
    // A tag is one letter before ':'; SIDs never hold ':'.
    size_t stop = end == std::string_view::npos ? text.size() : end - 1;
    return stop;
  };
  while (pos < text.size()) {
    if (pos + 1 >= text.size() || text[pos + 1] != ':') return false;
    const char tag = text[pos];
    pos += 2;
    if (tag == 'O' || tag == 'G') {
      size_t stop = sidUntilNextTag(pos);
      if (stop < pos) return false;
      CWideString sid = CWideString::FromUtf8(text.substr(pos, stop - pos));
      (tag == 'O' ? d.owner : d.group) = sid;
      pos = stop;
    } else if (tag == 'D') {
      d.daclPresent = true;
      d.control |= SE_DACL_PRESENT;
      while (pos < text.size() && text[pos] != '(') {
        if (text.substr(pos, 1) == "P") {
          d.control |= SE_DACL_PROTECTED;
          pos += 1;
        } else if (text.substr(pos, 2) == "AI") {
          d.control |= SE_DACL_AUTO_INHERITED;
          pos += 2;
        } else {
          return false;
        }
      }
      while (pos < text.size() && text[pos] == '(') {
        size_t close = text.find(')', pos);
        if (close == std::string_view::npos) return false;
        std::string_view ace = text.substr(pos + 1, close - pos - 1);
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
          size_t semi = ace.find(';', start);
          fields.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
          if (semi == std::string_view::npos) break;
          start = semi + 1;
        }
        if (fields.size() != 6) return false;
        AccessEntry e;
        if (fields[0] == "D")
          e.deny = true;
        else if (fields[0] != "A")
          return false;
        for (size_t i = 0; i < fields[1].size(); i += 2) {
          std::string_view f = fields[1].substr(i, 2);
          if (f == "OI") e.flags |= OBJECT_INHERIT_ACE;
          else if (f == "CI") e.flags |= CONTAINER_INHERIT_ACE;
          else if (f == "NP") e.flags |= NO_PROPAGATE_INHERIT_ACE;
          else if (f == "IO") e.flags |= INHERIT_ONLY_ACE;
          else if (f == "ID") e.flags |= INHERITED_ACE;
          else return false;
        }
        std::string_view m = fields[2];
        if (m.size() < 3 || m.substr(0, 2) != "0x") return false;
        auto r = std::from_chars(m.data() + 2, m.data() + m.size(), e.mask, 16);
        if (r.ec != std::errc() || r.ptr != m.data() + m.size()) return false;
        e.sid = CWideString::FromUtf8(fields[5]);
        if (e.sid.IsEmpty()) return false;
        d.dacl.push_back(e);
        pos = close + 1;
      }
    } else {
      return false;
    }
  }
  out = std::move(d);
  return true;
}

uint32_t ReadHostFileSecurity(const std::string& hostPath, SecurityDescriptor& out) {
  struct stat st {};
  if (BelowTheStateRoot(hostPath)) {
    // Read from the entry's own descriptor, as access is set: a link is
    // no entry of the state's and is never read for what it leads to.
    const int fd = OpenStateEntry(hostPath);
    if (fd < 0) return EntryError(errno);
    const int read = ::fstat(fd, &st);
    const int error = errno;
    ::close(fd);
    if (read != 0) return Win32ErrorFromErrno(error);
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
  } else if (::stat(hostPath.c_str(), &st) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  SecurityDescriptor d;
  d.daclPresent = true;
  d.control = SE_DACL_PRESENT;
  d.owner = UserSid(st.st_uid);
  d.group = GroupSid(st.st_gid);
  const unsigned ownerBits = (st.st_mode >> 6) & 7;
  const unsigned groupBits = (st.st_mode >> 3) & 7;
  const unsigned otherBits = st.st_mode & 7;
  auto add = [&](const CWideString& sid, unsigned bits) {
    if (bits) d.dacl.push_back(AccessEntry{false, 0, MaskFromBits(bits), sid});
  };
  add(d.owner, ownerBits);
  add(d.group, groupBits);
  const std::optional<gid_t> local = LocalGroupId();
  const bool localGroup = local && st.st_gid == *local;
  if (localGroup) add(CWideString(kSidLocal), groupBits);
  add(CWideString(kSidEveryone), otherBits);
  // LocalSystem is root and the database server; root may do anything, so
  // what counts is what the server's account may do.
  const ServerAccount server = DatabaseServerAccount();
  unsigned systemBits = 0;
  if (server.exists && localGroup && st.st_uid == 0) {
    // The Local group holds the group class: LocalSystem is root alone here
    // (what granting it does on such a file, see Project).
    systemBits = ownerBits;
  } else if (server.exists) {
    if (st.st_uid == server.uid) systemBits |= ownerBits;
    if (st.st_gid == server.gid || UserInGroup(server.uid, st.st_gid)) systemBits |= groupBits;
  } else if (st.st_uid == 0) {
    systemBits = ownerBits;
  }
  add(CWideString(kSidLocalSystem), systemBits);
  // No Administrators entry: LocalSystem would count it and so pass for root.
  out = std::move(d);
  return ERROR_SUCCESS;
}

uint32_t ApplyHostFileSecurity(const std::string& hostPath, const SecurityDescriptor& descriptor) {
  // The state root and the platform's folders in it keep the modes the
  // platform gives them: an inheritable list on them would hand its rights
  // on to every folder made below (the database server's instance among
  // them), and a missing catalogue folder made from the root up would
  // otherwise give them one.
  if (IsPlatformFolder(hostPath)) return ERROR_SUCCESS;
  return ApplyToPath(hostPath, descriptor.dacl);
}

uint32_t ApplyFileSecurityTo(int fd, const std::string& shownPath, const SecurityDescriptor& descriptor,
                             bool toEntries) {
  return ApplyToEntry(fd, shownPath, descriptor.dacl, false, toEntries ? 0 : kPropagationDepth);
}

uint32_t GetKeySecurity(const RegKey& key, SecurityDescriptor& out) {
  std::vector<uint8_t> bytes;
  uint32_t r = key.GetSecurity(bytes);
  if (r != ERROR_SUCCESS) return r;
  return ReadStored(bytes, out, DefaultDescriptor(kKeyAllAccess, kKeyRead));
}

uint32_t SetKeySecurity(RegKey& key, uint32_t securityInfo, const SecurityDescriptor& descriptor) {
  return key.SetSecurity(Stored(WithInfo(descriptor, securityInfo)));
}

uint32_t GetNamedSecurityInfo(const CWideString& name, uint32_t objectType, SecurityDescriptor& out) {
  switch (objectType) {
    case SE_FILE_OBJECT: {
      std::string host = HostPathForSecurity(name);
      if (host.empty()) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
      return ReadHostFileSecurity(host, out);
    }
    case SE_REGISTRY_KEY: {
      RegRoot root;
      CWideString path;
      if (uint32_t r = RegistryKeyFromName(name, root, path)) return r;
      RegKey key;
      if (uint32_t r = RegKey::Open(root, path, KEY_READ, key)) return r;
      return GetKeySecurity(key, out);
    }
    case SE_SERVICE: {
      std::vector<uint8_t> bytes;
      if (uint32_t r = ServiceControl().QueryAccessList(name, bytes)) return r;
      return ReadStored(bytes, out, DefaultDescriptor(kServiceAllAccess, kServiceRead));
    }
    case SE_KERNEL_OBJECT:
      out = SecurityDescriptor();
      out.daclPresent = true;
      out.control = SE_DACL_PRESENT;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

uint32_t SetNamedSecurityInfo(const CWideString& name, uint32_t objectType, uint32_t securityInfo,
                              const SecurityDescriptor& descriptor) {
  if (!(securityInfo & DACL_SECURITY_INFORMATION)) return ERROR_SUCCESS;
  switch (objectType) {
    case SE_FILE_OBJECT: {
      std::string host = HostPathForSecurity(name);
      if (host.empty()) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
      return ApplyHostFileSecurity(host, descriptor);
    }
    case SE_REGISTRY_KEY: {
      RegRoot root;
      CWideString path;
      if (uint32_t r = RegistryKeyFromName(name, root, path)) return r;
      RegKey key;
      if (uint32_t r = RegKey::Open(root, path, KEY_READ | KEY_WRITE_DAC, key)) return r;
      return SetKeySecurity(key, securityInfo, descriptor);
    }
    case SE_SERVICE:
      return ServiceControl().SetAccessList(name, Stored(WithInfo(descriptor, securityInfo)));
    case SE_KERNEL_OBJECT:
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

bool IsMemberOfBuiltinGroup(uint32_t rid) {
  if (rid == 544) return geteuid() == 0;
  if (rid == 545) return true;
  return false;
}

}  // namespace platform
