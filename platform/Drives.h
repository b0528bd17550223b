#pragma once
// The drive map: which host folder stands for each drive letter and each
// network share, with the volume data Windows would report for it.
//
// The map is read from the registry:
//   HKLM\SYSTEM\Platform\Drives\<letter>          values below
//   HKLM\SYSTEM\Platform\Shares\<server>\<share>  values below
// "Path" (REG_SZ, the host folder), "Type" (REG_DWORD, 2 removable, 3 fixed,
// 4 remote, 5 CD-ROM), "Serial", "MaxComponentLength", "Flags" (REG_DWORD),
// "Label", "FileSystem" (REG_SZ) and, for a remote letter, "UNC"
// (\\server\share or \\server\share\folder; without "Path" the letter maps
// onto that share's folder). Volume data that are not configured come from
// statfs of the host folder (the serial folded from f_fsid). Unless the map
// names C: itself, C: is the host's "/", fixed.
//
// A letter whose host folder is missing is a drive without a medium: its type
// still answers, its volume and paths answer ERROR_NOT_READY (21) for a
// removable or CD-ROM drive and ERROR_PATH_NOT_FOUND (3) otherwise.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace platform {

inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_REMOTE = 4;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

// File-system flags reported by default: names keep their case, Unicode
// names, access lists.
inline constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr uint32_t FILE_UNICODE_ON_DISK = 0x4;
inline constexpr uint32_t FILE_PERSISTENT_ACLS = 0x8;
inline constexpr uint32_t kDefaultFileSystemFlags =
    FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;

struct VolumeInfo {
  CWideString label;
  uint32_t serial = 0;
  uint32_t maxComponentLength = 255;
  uint32_t flags = kDefaultFileSystemFlags;
  CWideString fileSystem;
};

// One letter or one share as configured; unset volume fields are filled from
// the host folder when asked for.
struct VolumeConfig {
  std::string hostPath;  // absolute, no trailing slash except for "/"
  uint32_t type = DRIVE_FIXED;
  std::optional<uint32_t> serial;
  std::optional<uint32_t> maxComponentLength;
  std::optional<uint32_t> flags;
  std::optional<CWideString> label;
  std::optional<CWideString> fileSystem;
  CWideString unc;  // remote letters: \\server\share[\folder], no trailing backslash
};

class DriveMap {
 public:
  // Only C: = "/".
  static DriveMap Default();
  // The map configured in the registry; ERROR_BADDB for a damaged hive.
  static uint32_t LoadFromRegistry(DriveMap& out);

  // letter 'A'..'Z' (either case).
  void SetDrive(char16_t letter, VolumeConfig config);
  void RemoveDrive(char16_t letter);
  void SetShare(const CWideString& server, const CWideString& share, VolumeConfig config);

  const VolumeConfig* Drive(char16_t letter) const;
  const VolumeConfig* Share(const CWideString& server, const CWideString& share) const;
  bool KnowsServer(const CWideString& server) const;

  struct ShareEntry {
    CWideString server;
    CWideString share;
    VolumeConfig config;
  };
  const std::vector<ShareEntry>& Shares() const { return shares_; }

 private:
  std::array<std::optional<VolumeConfig>, 26> drives_;
  std::vector<ShareEntry> shares_;
};

// The map in force: a test's override, else the registry's (re-read when
// HKLM changes). Never null.
std::shared_ptr<const DriveMap> CurrentDriveMap();
// Tests and tools: use this map instead of the registry's; null goes back.
void SetDriveMapOverride(std::shared_ptr<const DriveMap> map);

// The volume's host folder with its stat; 0, or 21/3 when the folder is
// missing (a drive without a medium).
uint32_t StatVolumeFolder(const VolumeConfig& config, struct stat& st);

// The volume data of a configured letter or share, statfs filling the gaps;
// 0 or 21/3 when its folder is missing.
uint32_t QueryVolume(const VolumeConfig& config, VolumeInfo& out);

// A letter's configuration as the file system uses it: a remote letter with
// no folder of its own maps onto its share's folder and volume data.
std::optional<VolumeConfig> EffectiveDriveConfig(const DriveMap& map, char16_t letter);
// The configuration of a letter (effective, as above) or else of a share;
// 0, or 3 for an unknown letter, 67 for an unknown share of a known server,
// 53 for an unknown server.
uint32_t RootVolumeConfig(const DriveMap& map, char16_t letter, const CWideString& server, const CWideString& share,
                          VolumeConfig& out);

// Win32 shapes over the current map. A root is "C:", "C:\", "\\server\share"
// or "\\server\share\"; an empty root is the current drive.
uint32_t GetDriveType(const CWideString& root);
// Bit 0 for A: .. bit 25 for Z:, for every configured letter.
uint32_t GetLogicalDrives();
// 0, ERROR_NOT_READY, ERROR_PATH_NOT_FOUND (no such drive), ERROR_BAD_NETPATH
// (no such share), ERROR_INVALID_NAME (not a root).
uint32_t GetVolumeInformation(const CWideString& root, VolumeInfo& out);
// The UNC form of a path on a remote letter ("M:\a.mp3" mapped to
// \\srv\share\music gives "\\srv\share\music\a.mp3"); ERROR_NOT_CONNECTED
// (2250) for a path on a local drive, ERROR_BAD_DEVICE (1200) without a letter.
uint32_t GetUniversalName(const CWideString& path, CWideString& unc);

}  // namespace platform
