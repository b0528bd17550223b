#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "foundation/WideString.h"

namespace platform {

class ProcReader;

// Folder under which the platform layer keeps all of its state (registry
// hives, run state, event log, the default database instance): $TELU_ROOT,
// else /var/lib/telu. Read on every call so tests can point it elsewhere.
std::string StateRoot();

// StateRoot() joined with a relative path ("registry", "run/services").
std::string StatePath(const std::string& relative);

// <what> behind "the disk holding <root> is full" while the disk of the state
// root is full (by bytes or inodes): a step that ran out of room may name only
// what it then missed. <what> as it is otherwise, or when it says so already.
CWideString FullDiskSaidFirst(const CWideString& what);
// "error N" of a start (a service, a server) that failed, behind the full
// disk when that is why.
std::string StartFailureText(uint32_t error);

// The state root another process works in: TELU_ROOT of the environment it
// was started with (/proc/<pid>/environ), else the default. Nothing when
// that environment cannot be read (the process is gone, or not ours to see)
// or was not read within `wait`: the read waits for the process's memory
// map, held as long as the process is held in the kernel, so a walk reads
// through its one reader, which it gives up at its bound.
std::optional<std::string> StateRootOfProcess(uint32_t pid, ProcReader& reader, std::chrono::milliseconds wait);
// Whether two state roots are one folder (links and "/x/../" resolved).
bool SameStateRoot(const std::string& a, const std::string& b);

// The service runs as root, so the state root is trusted only as sshd trusts
// its key paths: the root and every folder on the way to it from "/" belong
// to root (or to the calling account, which trusts itself) and are written by
// no one else, unless they are sticky as /tmp is. The way is followed as the
// kernel resolves it: a link on it is followed only when root (or the
// caller) owns it, and then the folders it leads to are judged; a link of
// another account is refused, as its owner may point it elsewhere at any
// time. A root not made yet is judged by its nearest existing folder.
// Nothing when trusted; else one line that names the folder or link and
// what is wrong with it ("state root /tmp/x/var refused: /tmp/x is owned by
// uid 65534, not root"). Every entry point asks before it makes anything
// under the root.
std::optional<std::string> StateRootRefusal(const std::string& root);
std::optional<std::string> StateRootRefusal();  // of StateRoot()

// A program that runs as root (a service's image, the boot program) is
// trusted as the state root is, all the way up, and the file itself is
// written by no one but its owner. One that runs as another account
// (`runsAs`, as the database server does) may also be that account's: it
// gains nothing by replacing it. Nothing when trusted or when there is no
// such file (starting it reports that); else one line ("program /x/telu
// refused: /x is owned by uid 65534, not root").
std::optional<std::string> ProgramRefusal(const std::string& program, uid_t runsAs = 0);
// A file root loads or runs beside its program (a library, a tool) is
// trusted as the program is: the way to it judged as above, then the file
// opened (read only, close-on-exec) and judged again by fstat of that
// descriptor, a plain file of root's (or the caller's) that no one else
// writes and the very file the way led to, so that what is loaded or run
// through the descriptor is the file judged. The descriptor; else -1 with
// `refusal` empty when there is no such file (errno set), or one line that
// names the file and its owner ("library /x/libDrusk.so (owner nobody, uid
// 65534) refused: /x/libDrusk.so is owned by uid 65534, not root"; `what`
// is the first word).
int OpenTrustedFile(const std::string& path, const std::string& what, std::string& refusal);

// The service runs as root, so what it keeps under the state root is guarded
// from other accounts. Both make the folder with its parents (parents made
// here get mode 0755) and refuse (5) a folder that exists but belongs to an
// account other than root and the caller, or is a link, and a folder whose
// parents are not trusted as the state root is (above), before making any.
// Every folder on the way is made from a descriptor of the one above and
// judged through its own descriptor; what another account put at a missing
// name (a link, a folder of its own) is refused with one line naming it.
// A folder only its owner writes: mode `mode` (others never write).
uint32_t EnsurePrivateFolder(const std::string& folder, mode_t mode = 0755);
// A folder the Local group writes in: group Local, mode 03770 (sticky, so a
// member removes only its own entries; set-group-id, so what is made there
// belongs to the group; nothing for others). Without the group: mode 01700.
uint32_t EnsureGroupFolder(const std::string& folder);
// Below the state root every folder is reached from the root's own
// descriptor, never by a path string: the root is walked to from "/" and
// judged as StateRootRefusal judges it, then each name below is opened (or
// made) from the folder above with O_NOFOLLOW, and each folder on the way
// must be root's (or the caller's) and written by no one else. A refusal of
// the root itself is said once and kept: from then on this process makes
// and opens nothing below that root (RefusedStateRoot gives the line).
//
// OpenStateFolder opens the existing folder `folder` (the state root or a
// folder below it; any other path is walked from "/") without making
// anything: 0 with `fd` set, 2 or 3 when it or a folder on the way is
// missing, 5 when refused (said in one line), or another Win32 error.
uint32_t OpenStateFolder(const std::string& folder, int& fd);
// Makes the one folder `hostFolder` below the state root (its parent must
// exist) through the parent's descriptor reached as above: 0, 183 when it
// exists, 3 when the parent is missing, 5 refused. Others never write in
// it, whatever the umask: `mode` loses others' write (a folder the Local
// group writes in is opened up by EnsureGroupFolder afterwards).
uint32_t MakeFolderInState(const std::string& hostFolder, mode_t mode = 0755);
// Whether `hostPath` is the state root or lies below it, as written.
bool IsStateFolder(const std::string& hostPath);
// The line that refused this process's state root, once a folder of it was
// to be made or opened; nothing while it was never refused.
std::optional<std::string> RefusedStateRoot();
// Called with the path of each folder the two above are about to make, after
// the way to it was judged, and with the state root each time it is about
// to be opened without being made: lets a test act in that moment. The
// previous one.
using FolderCreationHook = void (*)(const std::string& folder);
FolderCreationHook SetFolderCreationHook(FolderCreationHook hook);

// What an older build left among the entries the platform makes under the
// state root `root` (registry/, registry/users/, run/ and its services/,
// events/ and com/, log/, log/eventlog/ and its accounts/, ProgramData/,
// Documents/, and the files directly in the folders that hold hives, run
// state, lock files and logs): each of those folders the caller owns gets
// the group and mode a fresh root gives it, and loses a default ACL; each
// file there the caller owns loses others' write. Nothing else under the
// root is touched (watched media, the database instance, what other
// programs keep there). The root itself is set as a fresh one (0755, the
// caller's, no default ACL) when it has a default ACL or the Local group;
// a root set up otherwise is left. Links are not followed; sockets are left
// to their servers. 0, or the first Win32 error met (the others are still
// mended); `changed` (when given) gets one text for each folder that
// changed ("ProgramData from 3775 root:telu with a default ACL to 0755
// root:root"), none when nothing did.
uint32_t SecureStateTree(const std::string& root, std::vector<std::string>* changed = nullptr);
// A folder's shape for a line: "3775 root:telu", owner and group by name
// where known, " with a default ACL" when it has one.
std::string ShapeText(const struct stat& st, bool defaultAcl);

// Whether the host path is the state root or one of the folders the
// platform makes in it (registry, run, log, ProgramData, ...): their owner,
// group and mode are the platform's, set when made and by SecureStateTree.
bool IsPlatformFolder(const std::string& hostPath);

// A name as one file name in a state folder: every byte outside
// [A-Za-z0-9_-], and a leading '.', becomes %XX in the given hex digits, so
// that each name maps to one file and none to "." or "..".
std::string EscapeFileName(std::string_view bytes, const char* hexDigits);
// A file name longer than `limit` keeps its first `head` characters, then "~"
// and a 64-bit hash of `hashed` in the given hex digits.
std::string ShortenFileName(std::string name, size_t limit, size_t head, std::string_view hashed,
                            const char* hexDigits);

// Binds (bindIt) or connects a Unix stream socket to `fileName` in the
// folder behind `folderFd`, through that descriptor, never the folder's
// path. 0, or -1 with errno set.
int UnixSocketIn(int fd, int folderFd, const std::string& fileName, bool bindIt);
// The same in the folder `folder`, reached as OpenPathNoLinks reaches it
// (below the state root from the root's own descriptor, no link followed).
int UnixSocketAt(int fd, const std::string& folder, const std::string& fileName, bool bindIt);
// Root and the Local group may connect to a server's socket `fileName` in
// the folder behind `folderFd`; without the group, root alone. Set through
// the descriptor, never following a link at the name.
void ShareSocketWithLocalGroup(int folderFd, const std::string& fileName);

// The database server runs as its own account (DatabaseServerAccount), not
// as root: it reaches a state root, its instance and the catalogue's folder
// only when it may search every folder on the way. Nothing when it may; else
// one line naming the path, the topmost folder it cannot enter, the account
// and the remedy ("state root /root/x/var refused: the database server's
// account firebird cannot enter /root (mode 0700, uid 0); ..."). Modes of
// folders the system did not make are never widened. A path not made yet is
// judged by its nearest existing folder; one that cannot be resolved is left
// to StateRootRefusal. `what` names the path in the line. A folder the
// system makes and hands to the account itself (an instance, the
// catalogue's folder) is judged by the folders above it (`itself` false).
std::optional<std::string> ServerReachRefusal(const std::string& path, const std::string& what = "state root",
                                              bool itself = true);

}  // namespace platform
