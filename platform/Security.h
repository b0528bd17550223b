#pragma once
// Windows security on Linux: an in-process model of security descriptors and
// their access lists, with the merge rules of the Windows functions the
// system calls, and their projection onto what Linux has.
//
// Accounts are SID texts. The well-known ones map to Linux like this:
//   Local (S-1-2-0)                       the group class, given to the
//                                         Local group (platform/LocalGroup.h);
//                                         without that group Local gets nothing
//   Everyone (S-1-1-0)                    the "other" class, never with write
//   Creator Owner (S-1-3-0)               the owner class
//   Administrators (S-1-5-32-544)         root
//   LocalSystem (S-1-5-18)                root plus the database server's
//                                         account ("firebird") through the
//                                         group class, unless the Local group
//                                         holds that class
//   S-1-22-1-<uid>, S-1-22-2-<gid>        a Linux user or group
//
// Files and folders: applying an access list sets owner, group and mode bits
// (generic all rwx; read r, plus x on folders; write w; execute x) for the
// classes the list names and leaves the others alone, except that others
// never keep write (the service runs as root, so nothing it secures may be
// steered by every account) and a folder its group may write gets the sticky
// bit (a member removes or renames only its own entries); inheritable entries
// on a folder add the set-group-id bit and a default POSIX ACL, and flow into
// what the folder already holds. Reading builds entries from the mode with
// file masks (r 0x120089, w 0x120116, x 0x1200A0, rwx 0x1F01FF), so any right
// implies read control; the group class of a file of the Local group reads
// as Local's entry too. LocalSystem's entry on a file is what the database
// server's account may do there: root may do anything, the server may not.
//
// Registry keys and services store the list and return it when read;
// nothing enforces it there. One that was never given a list reads as
// Windows' default: all access for LocalSystem and Administrators, read
// access for Everyone.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WideString.h"

namespace platform {

class RegKey;

// Access rights.
inline constexpr uint32_t DELETE_RIGHT = 0x00010000;
inline constexpr uint32_t READ_CONTROL = 0x00020000;
inline constexpr uint32_t WRITE_DAC = 0x00040000;
inline constexpr uint32_t WRITE_OWNER = 0x00080000;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_EXECUTE = 0x0020;
inline constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

// Access modes of an explicit entry.
inline constexpr uint32_t NOT_USED_ACCESS = 0;
inline constexpr uint32_t GRANT_ACCESS = 1;
inline constexpr uint32_t SET_ACCESS = 2;
inline constexpr uint32_t DENY_ACCESS = 3;
inline constexpr uint32_t REVOKE_ACCESS = 4;

// Inheritance flags of an entry.
inline constexpr uint32_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr uint32_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr uint32_t NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr uint32_t INHERIT_ONLY_ACE = 0x8;
inline constexpr uint32_t INHERITED_ACE = 0x10;
inline constexpr uint32_t SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

// Trustee types and forms.
inline constexpr uint32_t TRUSTEE_IS_UNKNOWN = 0;
inline constexpr uint32_t TRUSTEE_IS_USER = 1;
inline constexpr uint32_t TRUSTEE_IS_GROUP = 2;
inline constexpr uint32_t TRUSTEE_IS_WELL_KNOWN_GROUP = 5;
inline constexpr uint32_t TRUSTEE_IS_INVALID = 7;
inline constexpr uint32_t TRUSTEE_IS_SID = 0;
inline constexpr uint32_t TRUSTEE_IS_NAME = 1;

// Object types.
inline constexpr uint32_t SE_UNKNOWN_OBJECT_TYPE = 0;
inline constexpr uint32_t SE_FILE_OBJECT = 1;
inline constexpr uint32_t SE_SERVICE = 2;
inline constexpr uint32_t SE_REGISTRY_KEY = 4;
inline constexpr uint32_t SE_KERNEL_OBJECT = 6;

// What a set call writes.
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Descriptor control bits.
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_INVALID_ACL = 1336;

// Well-known SIDs.
inline constexpr char16_t kSidEveryone[] = u"S-1-1-0";
inline constexpr char16_t kSidLocal[] = u"S-1-2-0";
inline constexpr char16_t kSidCreatorOwner[] = u"S-1-3-0";
inline constexpr char16_t kSidAdministrators[] = u"S-1-5-32-544";
inline constexpr char16_t kSidLocalSystem[] = u"S-1-5-18";

struct AccessEntry {
  bool deny = false;
  uint32_t flags = 0;  // inheritance
  uint32_t mask = 0;
  CWideString sid;
  bool operator==(const AccessEntry&) const = default;
};

struct SecurityDescriptor {
  uint16_t control = 0;
  bool daclPresent = false;
  std::vector<AccessEntry> dacl;
  CWideString owner;  // SID texts; empty when not known
  CWideString group;
  bool operator==(const SecurityDescriptor&) const = default;
};

// The record create calls take; lpSecurityDescriptor points at a
// SecurityDescriptor (or is null for the default security).
struct SECURITY_ATTRIBUTES {
  uint32_t nLength = sizeof(SECURITY_ATTRIBUTES);
  void* lpSecurityDescriptor = nullptr;
  int32_t bInheritHandle = 0;
};

struct ExplicitAccess {
  uint32_t permissions = 0;
  uint32_t mode = NOT_USED_ACCESS;
  uint32_t inheritance = 0;
  uint32_t trusteeForm = TRUSTEE_IS_SID;
  uint32_t trusteeType = TRUSTEE_IS_UNKNOWN;
  CWideString trustee;  // a SID text, or an account name for TRUSTEE_IS_NAME
};

// The SID of an account name: the well-known names (Everyone, SYSTEM,
// Administrators, ... with or without their authority), else a Linux user or
// group. Empty when the name is unknown.
CWideString LookupAccountSid(const CWideString& name);

// Merges entries into a copy of `old` (null: no list) with the Windows rules:
// grant adds to the trustee's allow entry of the same inheritance, set
// replaces every entry of the trustee, deny goes in front of the allow
// entries, revoke removes the trustee's allow entries. 0, 87 for an unknown
// mode, 1332 for a name that maps to no account. `out` is written only on
// success.
uint32_t SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const std::vector<AccessEntry>* old,
                         std::vector<AccessEntry>& out);

// The rights the list allows `sid`, counting Everyone's entries (and
// Administrators' for LocalSystem), minus what is denied to them.
uint32_t GetEffectiveRightsFromAcl(const std::vector<AccessEntry>& acl, const CWideString& sid, uint32_t& mask);

// A descriptor as text, in the compact form "D:P(A;OICI;0x10000000;;;S-1-1-0)"
// (the bytes that registry keys and services store), and back.
std::string DescriptorToText(const SecurityDescriptor& descriptor);
bool DescriptorFromText(std::string_view text, SecurityDescriptor& descriptor);

// Reading and writing the access list of a named object. Files and folders
// are Windows paths; registry keys "MACHINE\...", "USERS\...",
// "CURRENT_USER\...", "CLASSES_ROOT\..."; services by name. Kernel objects
// keep no list: setting one succeeds and reading gives an empty list.
// Returns 0 or a Win32 error number.
uint32_t GetNamedSecurityInfo(const CWideString& name, uint32_t objectType, SecurityDescriptor& out);
uint32_t SetNamedSecurityInfo(const CWideString& name, uint32_t objectType, uint32_t securityInfo,
                              const SecurityDescriptor& descriptor);
// The same on an open registry key.
uint32_t GetKeySecurity(const RegKey& key, SecurityDescriptor& out);
uint32_t SetKeySecurity(RegKey& key, uint32_t securityInfo, const SecurityDescriptor& descriptor);

// The same on host paths, for the file projection itself.
uint32_t ReadHostFileSecurity(const std::string& hostPath, SecurityDescriptor& out);
uint32_t ApplyHostFileSecurity(const std::string& hostPath, const SecurityDescriptor& descriptor);
// The same on an open folder or file (`shownPath` names it in reports):
// what it holds is reached through descriptors, never through a link.
// Without `toEntries` only the folder itself changes (what it holds keeps
// its owner and mode; what is made in it later still inherits).
uint32_t ApplyFileSecurityTo(int fd, const std::string& shownPath, const SecurityDescriptor& descriptor,
                             bool toEntries = true);

// Whether the caller belongs to the built-in group S-1-5-32-<rid>:
// Administrators (544) is euid 0, Users (545) everyone; anything else false.
bool IsMemberOfBuiltinGroup(uint32_t rid);

// The name of an account and of a group, empty when it has none (looked up
// safely from any thread).
std::string UserNameOf(uint32_t uid);
std::string GroupNameOf(uint32_t gid);
// An account as every line names it: "nobody (65534)", its number alone
// when it has no name.
std::string AccountText(uint32_t uid);

// The groups an account belongs to, its primary group `primary` among them,
// as initgroups would set them; {primary} when they cannot be read.
std::vector<uint32_t> AccountGroups(const std::string& name, uint32_t primary);

// The database server's account: the server never runs as root but under
// this account, which owns the instance's data and the catalogue's files, so
// that whoever holds the stored passwords gains its rights, not root's.
// Its name is the one a test set, else $TELU_SERVER_ACCOUNT, else "firebird"
// (Debian's server account).
struct ServerAccount {
  bool exists = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;
};
ServerAccount DatabaseServerAccount();
std::string DatabaseServerAccountName();
// Tests may name another account ("" restores the default).
void SetDatabaseServerAccountName(const std::string& name);
// Makes the account when it is missing (a system account with a group of its
// own, no home and no login shell), as EnsureLocalGroup makes the group.
// 0, 5 when the caller is not root, 1332 when it cannot be made.
uint32_t EnsureDatabaseServerAccount();
// The handover gives the server's account only its own files: plain files
// of root's or the account's with one name (a second name may be anyone's
// file), reached through descriptors, never through a link. Anything else is
// left as it is and reported once (platform/Diagnostics.h).
//
// Hands a database file (a catalogue, a backup, the security database) to
// the server's account: owned by it and its group, mode 0600. A missing
// file is no error; without the account, or when not root, nothing changes
// (0).
uint32_t HandFileToDatabaseServer(const std::string& hostPath);
// A folder that root and the server share (the catalogue's): root's, with
// the server's group and mode 1731 (the sticky bit: the server makes its own
// files there and never renames, replaces or removes root's; other accounts
// find a file by name but never list the folder), no default ACL. Only root
// changes anything (0 otherwise).
uint32_t ShareFolderWithDatabaseServer(int folderFd);
// The catalogue's folder shared as above (never through a link), and the
// files `serverFiles` names in it handed over. Nothing else in it changes:
// root's own entries there (records, the configuration folder) stay root's.
uint32_t HandDatabaseFolderToServer(const std::string& hostFolder, const std::vector<std::string>& serverFiles = {});
// The folder of a database file under the state root (where the server's
// configuration lets it open databases) shared as above with the file
// handed over, and its subfolder `privateSubfolder` (the backups') as a
// private folder unless another account made it; a folder elsewhere, or the
// state root itself, is never touched. True when the owner, group or mode
// of the folder or the file changed; `error` (when given) the folder's or
// the file's handover failure, 0 when none failed; `folderChange` (when
// given) what changed of the folder itself ("from 3775 root:telu with a
// default ACL to 1731 root:firebird"), empty when nothing did.
bool HandDatabaseFileFolderToServer(const std::string& hostFile, const std::string& privateSubfolder,
                                    uint32_t* error = nullptr, std::string* folderChange = nullptr);
// The account a service or program that runs the server names: empty when
// the caller is not root (the server runs as the caller) or when the account
// is missing and cannot be made; else its name (made when missing).
CWideString DatabaseServerLogOnAccount();
// A folder only the server uses (the instance's lock and temporary files,
// the backups): the account's, mode 0700, its files handed over as above and
// its subfolders the account's alone (0700); one of another account is left.
uint32_t HandPrivateFolderToDatabaseServer(const std::string& hostFolder);
// What the server of an instance writes: its security database and log
// (handed over as files) and its lock and temporary folders (as private
// folders); the instance's programs and configuration stay root's, and its
// own folders (itself, bin/, intl/) lose a default ACL they took from the
// folder they were made in. 0, or the first Win32 error met (the rest is
// still handed over).
uint32_t HandInstanceDataToDatabaseServer(const std::string& instanceFolder);

}  // namespace platform
