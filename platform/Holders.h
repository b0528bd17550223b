#pragma once
// Who holds a file or a lock, for a refusal that names them: the processes
// with a descriptor of the file, found in /proc, and what each runs under
// which account.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A process that holds a file open in a way that counts as "in use":
// Windows refuses to rename or delete such a file, Linux does not. Only a
// descriptor opened for reading or writing counts (an O_PATH one, which
// needs no right on the file, reads and writes nothing), and only of an
// account that may write the file (root, or its owner, group or others as
// its mode lets them write): another account's descriptor changes nothing
// of the file and is ignored, or any account could stop root's work on it.
struct FileHolder {
  uint32_t pid = 0;  // 0: nobody holds it
  uint32_t uid = 0;
  std::string account;  // as AccountText names it
  std::string program;  // what it runs: its program file, else its command name
  // What every holder runs, this one first: whether one program (the
  // database server, say) is among them, whatever the order of their pids.
  std::vector<std::string> programs;
  explicit operator bool() const { return pid != 0; }
  // "process 1234 (account firebird (102), running /usr/sbin/firebird)":
  // every line names a process so; empty for none.
  std::string Text() const;
};
// The first process (this one included) that holds the host file open as
// above, with what each other holder runs; none when nobody does. Only
// processes whose descriptors the caller may read are seen. Each call
// looks afresh: a refusal names the holder of its own file, found then.
FileHolder FindFileHolder(const std::string& hostPath);
// A process as a line names it (FileHolder::Text): its account (by its
// effective uid) and what it runs.
FileHolder ProcessHolder(uint32_t pid);

// The processes that hold a lock on `byte` of the file behind `fd` through
// another open file description (an OFD lock names no process, so they are
// found among the holders of the file's descriptors), for a line that names
// who holds it: each as FileHolder::Text() says it, comma separated; empty
// when none is seen.
std::string LockHolders(int fd, off_t byte);
// Whether a process (this one included) holds the file behind `fd` open as
// FindFileHolder counts a holder, by a descriptor other than `fd`; true
// when it cannot be told.
bool FileHeldElsewhere(int fd);

// The one walk of /proc for who holds what: `visit(pid, fds, fd)` for each
// descriptor `fd` (a name in the folder `fds`, /proc/<pid>/fd) of every
// process whose descriptors the caller may read; it answers false to leave
// the rest of that process's descriptors.
void ForEachOpenDescriptor(const std::function<bool(uint32_t pid, int fds, const char* fd)>& visit);

}  // namespace platform
