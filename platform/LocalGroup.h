#pragma once
// The machine group that stands for the well-known account Local: the
// accounts that run media applications. Root-run code opens its folders,
// hives, named events and COM sockets to this group, never to every account.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// $TELU_LOCAL_GROUP, else "telu". Read on every call so tests can change it.
std::string LocalGroupName();

// The group's id; nullopt when the machine has no such group.
std::optional<gid_t> LocalGroupId();

// Makes the group (a system group) when it is missing. 0, or a Win32 error
// (5 when the caller may not make groups, 1332 when groupadd failed).
uint32_t EnsureLocalGroup();

// The credentials of the peer of a connected Unix socket (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
std::optional<PeerCredentials> PeerOf(int fd);

// The peer as every line names a process: "process 12 (account anna
// (1000), running /usr/bin/telu)".
std::string PeerText(const PeerCredentials& peer);

// Whether the process belongs to the group: its primary group or one of its
// supplementary groups (read from /proc/<pid>/status, so what the process
// holds now, not what the group file says).
bool ProcessInGroup(pid_t pid, gid_t primaryGid, gid_t group);

// Root, or a process of the Local group.
bool PeerIsRootOrLocal(const PeerCredentials& peer);

}  // namespace platform
