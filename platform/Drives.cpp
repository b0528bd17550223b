#include "platform/Drives.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "foundation/CaseMap.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

int LetterIndex(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  return letter >= u'A' && letter <= u'Z' ? letter - u'A' : -1;
}

std::string NormalizeHostRoot(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool SameNoCase(const CWideString& a, const CWideString& b) { return QzOSAL::CompareNoCase(a.View(), b.View()) == 0; }

const char* FileSystemName(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlay";
    case 0x4D44: return "FAT32";
    case 0x2011BAB0: return "exFAT";
    case 0x5346544E: return "NTFS";
    case 0x6969: return "NFS";
    case 0xFF534D42: return "CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x9660: return "CDFS";
    case 0x15013346: return "UDF";
    default: return "unknown";
  }
}

void ReadVolumeValues(const RegKey& key, VolumeConfig& config) {
  CWideString text;
  uint32_t number = 0;
  if (key.GetString(CWideString(u"Path"), text, true) == 0) config.hostPath = NormalizeHostRoot(text.ToUtf8());
  if (key.GetDword(CWideString(u"Type"), number) == 0) config.type = number;
  if (key.GetDword(CWideString(u"Serial"), number) == 0) config.serial = number;
  if (key.GetDword(CWideString(u"MaxComponentLength"), number) == 0) config.maxComponentLength = number;
  if (key.GetDword(CWideString(u"Flags"), number) == 0) config.flags = number;
  if (key.GetString(CWideString(u"Label"), text) == 0) config.label = text;
  if (key.GetString(CWideString(u"FileSystem"), text) == 0) config.fileSystem = text;
  if (key.GetString(CWideString(u"UNC"), text) == 0) {
    text.TrimRight(u'\\');
    config.unc = text;
  }
}

// The process-wide map and what it was loaded from.
struct CurrentState {
  std::mutex mutex;
  std::shared_ptr<const DriveMap> override;
  std::shared_ptr<const DriveMap> loaded;
  std::string hivePath;
  struct stat hiveStat {};
  bool hiveExisted = false;
};

CurrentState& Current() {
  static CurrentState* state = new CurrentState;
  return *state;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

DriveMap DriveMap::Default() {
  DriveMap map;
  VolumeConfig c;
  c.hostPath = "/";
  c.type = DRIVE_FIXED;
  map.SetDrive(u'C', c);
  return map;
}

void DriveMap::SetDrive(char16_t letter, VolumeConfig config) {
  int i = LetterIndex(letter);
  if (i < 0) return;
  config.hostPath = NormalizeHostRoot(config.hostPath);
  drives_[static_cast<size_t>(i)] = std::move(config);
}

void DriveMap::RemoveDrive(char16_t letter) {
  int i = LetterIndex(letter);
  if (i >= 0) drives_[static_cast<size_t>(i)].reset();
}

void DriveMap::SetShare(const CWideString& server, const CWideString& share, VolumeConfig config) {
  config.hostPath = NormalizeHostRoot(config.hostPath);
  config.type = DRIVE_REMOTE;
  for (auto& e : shares_) {
    if (SameNoCase(e.server, server) && SameNoCase(e.share, share)) {
      e.config = std::move(config);
      return;
    }
  }
  shares_.push_back(ShareEntry{server, share, std::move(config)});
}

const VolumeConfig* DriveMap::Drive(char16_t letter) const {
  int i = LetterIndex(letter);
  if (i < 0 || !drives_[static_cast<size_t>(i)]) return nullptr;
  return &*drives_[static_cast<size_t>(i)];
}

const VolumeConfig* DriveMap::Share(const CWideString& server, const CWideString& share) const {
  for (const auto& e : shares_)
    if (SameNoCase(e.server, server) && SameNoCase(e.share, share)) return &e.config;
  return nullptr;
}

bool DriveMap::KnowsServer(const CWideString& server) const {
  for (const auto& e : shares_)
    if (SameNoCase(e.server, server)) return true;
  return false;
}

uint32_t DriveMap::LoadFromRegistry(DriveMap& out) {
  out = DriveMap();
  RegKey drives, shares;
  uint32_t err = RegKey::Open(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Drives"), KEY_READ, drives);
  if (err == ERROR_BADDB) return err;
  if (err == 0) {
    std::vector<CWideString> letters;
    drives.GetSubKeyNames(letters);
    for (const auto& name : letters) {
      CWideString letter = name;
      letter.TrimRight(u"\\:");
      if (letter.GetLength() != 1 || LetterIndex(letter[0]) < 0) continue;
      RegKey key;
      if (drives.OpenSubKey(name, KEY_READ, key) != 0) continue;
      VolumeConfig config;
      ReadVolumeValues(key, config);
      out.SetDrive(letter[0], std::move(config));
    }
  }
  err = RegKey::Open(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Shares"), KEY_READ, shares);
  if (err == ERROR_BADDB) return err;
  if (err == 0) {
    std::vector<CWideString> servers;
    shares.GetSubKeyNames(servers);
    for (const auto& server : servers) {
      RegKey serverKey;
      if (shares.OpenSubKey(server, KEY_READ, serverKey) != 0) continue;
      std::vector<CWideString> names;
      serverKey.GetSubKeyNames(names);
      for (const auto& share : names) {
        RegKey key;
        if (serverKey.OpenSubKey(share, KEY_READ, key) != 0) continue;
        VolumeConfig config;
        ReadVolumeValues(key, config);
        out.SetShare(server, share, std::move(config));
      }
    }
  }
  if (out.Drive(u'C') == nullptr) {
    VolumeConfig c;
    c.hostPath = "/";
    out.SetDrive(u'C', c);
  }
  return 0;
}

std::shared_ptr<const DriveMap> CurrentDriveMap() {
  CurrentState& s = Current();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.override) return s.override;
  const std::string hive = RegistryHivePath(RegRoot::LocalMachine, CWideString());
  struct stat st {};
  const bool exists = ::stat(hive.c_str(), &st) == 0;
  if (s.loaded && hive == s.hivePath && exists == s.hiveExisted && (!exists || SameFile(st, s.hiveStat)))
    return s.loaded;
  auto map = std::make_shared<DriveMap>();
  if (DriveMap::LoadFromRegistry(*map) != 0) {
    // A damaged hive was reported by the registry; keep what worked before.
    if (s.loaded) return s.loaded;
    *map = DriveMap::Default();
  }
  s.loaded = std::move(map);
  s.hivePath = hive;
  s.hiveExisted = exists;
  s.hiveStat = st;
  return s.loaded;
}

void SetDriveMapOverride(std::shared_ptr<const DriveMap> map) {
  CurrentState& s = Current();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.override = std::move(map);
}

uint32_t StatVolumeFolder(const VolumeConfig& config, struct stat& st) {
  if (config.hostPath.empty() || ::stat(config.hostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return config.type == DRIVE_REMOVABLE || config.type == DRIVE_CDROM ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
  return 0;
}

uint32_t QueryVolume(const VolumeConfig& config, VolumeInfo& out) {
  struct stat st;
  if (uint32_t err = StatVolumeFolder(config, st)) return err;
  struct statfs fs {};
  const bool haveFs = ::statfs(config.hostPath.c_str(), &fs) == 0;
  out = VolumeInfo();
  if (config.serial) {
    out.serial = *config.serial;
  } else {
    uint32_t a = 0, b = 0;
    if (haveFs) {
      static_assert(sizeof(fs.f_fsid) == 8);
      uint32_t halves[2];
      std::memcpy(halves, &fs.f_fsid, sizeof halves);
      a = halves[0];
      b = halves[1];
    }
    out.serial = (a | b) != 0 ? a ^ b : static_cast<uint32_t>(st.st_dev) ^ static_cast<uint32_t>(st.st_dev >> 32);
  }
  out.maxComponentLength = config.maxComponentLength.value_or(haveFs && fs.f_namelen > 0 ? static_cast<uint32_t>(fs.f_namelen) : 255);
  out.flags = config.flags.value_or(kDefaultFileSystemFlags);
  out.label = config.label.value_or(CWideString());
  out.fileSystem = config.fileSystem.value_or(CWideString::FromUtf8(haveFs ? FileSystemName(fs) : "unknown"));
  return 0;
}

namespace {

// A root text split into a letter or a share; false when it is neither.
bool ParseRoot(const CWideString& text, char16_t& letter, CWideString& server, CWideString& share) {
  CWideString r = text;
  r.Replace(u'/', u'\\');
  letter = 0;
  if (r.IsEmpty()) {
    letter = u'C';
    return true;
  }
  if (r.GetLength() >= 2 && r[1] == u':' && LetterIndex(r[0]) >= 0) {
    letter = static_cast<char16_t>(u'A' + LetterIndex(r[0]));
    return true;
  }
  if (r.StartsWith(u"\\\\")) {
    CWideString rest = r.Mid(2);
    int sep = rest.Find(u'\\');
    if (sep <= 0) return false;
    server = rest.Left(sep);
    rest = rest.Mid(sep + 1);
    sep = rest.Find(u'\\');
    share = sep < 0 ? rest : rest.Left(sep);
    return !share.IsEmpty();
  }
  return false;
}

// The letter's configuration with a remote letter's folder taken from its
// share when it names none itself.
std::optional<VolumeConfig> EffectiveDrive(const DriveMap& map, char16_t letter) {
  const VolumeConfig* c = map.Drive(letter);
  if (c == nullptr) return std::nullopt;
  VolumeConfig config = *c;
  if (config.hostPath.empty() && !config.unc.IsEmpty()) {
    char16_t none;
    CWideString server, share;
    if (ParseRoot(config.unc, none, server, share)) {
      if (const VolumeConfig* s = map.Share(server, share)) {
        // Below the share: the folder the UNC name adds.
        CWideString rest = config.unc.Mid(3 + server.GetLength() + share.GetLength());
        rest.Replace(u'\\', u'/');
        rest.Trim(u'/');
        config.hostPath = rest.IsEmpty() ? s->hostPath : NormalizeHostRoot(s->hostPath) + "/" + rest.ToUtf8();
        if (!config.serial) config.serial = s->serial;
        if (!config.label) config.label = s->label;
        if (!config.fileSystem) config.fileSystem = s->fileSystem;
        if (!config.maxComponentLength) config.maxComponentLength = s->maxComponentLength;
        if (!config.flags) config.flags = s->flags;
      }
    }
  }
  return config;
}

}  // namespace

uint32_t GetDriveType(const CWideString& root) {
  char16_t letter;
  CWideString server, share;
  if (!ParseRoot(root, letter, server, share)) return DRIVE_NO_ROOT_DIR;
  auto map = CurrentDriveMap();
  if (letter != 0) {
    const VolumeConfig* c = map->Drive(letter);
    return c == nullptr ? DRIVE_NO_ROOT_DIR : c->type;
  }
  return map->Share(server, share) != nullptr ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
}

uint32_t GetLogicalDrives() {
  auto map = CurrentDriveMap();
  uint32_t mask = 0;
  for (int i = 0; i < 26; ++i)
    if (map->Drive(static_cast<char16_t>(u'A' + i)) != nullptr) mask |= 1u << i;
  return mask;
}

uint32_t GetVolumeInformation(const CWideString& root, VolumeInfo& out) {
  char16_t letter;
  CWideString server, share;
  if (!ParseRoot(root, letter, server, share)) return ERROR_INVALID_NAME;
  VolumeConfig config;
  if (uint32_t err = RootVolumeConfig(*CurrentDriveMap(), letter, server, share, config)) return err;
  return QueryVolume(config, out);
}

uint32_t GetUniversalName(const CWideString& path, CWideString& unc) {
  CWideString p = path;
  p.Replace(u'/', u'\\');
  if (p.GetLength() < 2 || p[1] != u':' || LetterIndex(p[0]) < 0) return ERROR_BAD_DEVICE;
  auto map = CurrentDriveMap();
  const VolumeConfig* c = map->Drive(p[0]);
  if (c == nullptr) return ERROR_BAD_DEVICE;
  if (c->type != DRIVE_REMOTE || c->unc.IsEmpty()) return ERROR_NOT_CONNECTED;
  CWideString rest = p.Mid(2);
  rest.TrimLeft(u'\\');
  unc = c->unc;
  if (!rest.IsEmpty()) unc += u"\\" + rest;
  return 0;
}

// Used by the file system: a letter's effective configuration.
std::optional<VolumeConfig> EffectiveDriveConfig(const DriveMap& map, char16_t letter) {
  return EffectiveDrive(map, letter);
}

uint32_t RootVolumeConfig(const DriveMap& map, char16_t letter, const CWideString& server, const CWideString& share,
                          VolumeConfig& out) {
  if (letter != 0) {
    auto config = EffectiveDrive(map, letter);
    if (!config) return ERROR_PATH_NOT_FOUND;
    out = std::move(*config);
    return 0;
  }
  const VolumeConfig* c = map.Share(server, share);
  if (c == nullptr) return map.KnowsServer(server) ? ERROR_BAD_NET_NAME : ERROR_BAD_NETPATH;
  out = *c;
  return 0;
}

}  // namespace platform
