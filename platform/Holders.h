#pragma once
// Who holds a file or a lock, for a refusal that names them: the processes
// with a descriptor of the file, found in /proc, and what each runs under
// which account. Each descriptor is told by what the kernel keeps of its
// open file (/proc/<pid>/fdinfo), never by asking the file system it is on:
// a mount that stops answering holds no look.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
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
  // Processes that could not be read (the walk's bound ran out before
  // them, or a descriptor's mount could not be told): one of them may hold
  // it, and counts as a holder when none was found.
  size_t unread = 0;
  explicit operator bool() const { return pid != 0 || unread != 0; }
  // "process 1234 (account firebird (102), running /usr/sbin/firebird)":
  // every line names a process so; one that could not be read is "a
  // process that cannot be seen (3 processes could not be read in time)";
  // empty for none.
  std::string Text() const;
};
// The first process (this one included) that holds the host file open as
// above, with what each other holder runs; none when nobody does. Only
// processes whose descriptors the caller may read are seen. Each call
// looks afresh: a refusal names the holder of its own file, found then.
// The look takes at most what is left of the command's bound (a second at
// least): processes left unread by then are counted in `unread`.
FileHolder FindFileHolder(const std::string& hostPath);
// Waits up to `bound` for every holder of the host file to let go of it
// (the server's job that wrote it may hold it a moment after its answer);
// answers the holder still seen at the end, none once let go.
FileHolder WaitUntilLetGo(const std::string& hostPath, std::chrono::milliseconds bound);
// A process as a line names it (FileHolder::Text): its account (by its
// effective uid) and what it runs.
FileHolder ProcessHolder(uint32_t pid);

// The processes that hold a lock on `byte` of the file behind `fd` through
// another open file description (an OFD lock names no process, so they are
// found among the holders of the file's descriptors), for a line that names
// who holds it: each as FileHolder::Text() says it, comma separated. When
// none is seen but a unix socket keeps descriptors sent and not yet
// received, the processes with such a socket are named as ones that may
// hold it; empty when none is seen.
std::string LockHolders(int fd, off_t byte);
// Whether a process (this one included) holds the file behind `fd` open as
// FindFileHolder counts a holder, by a descriptor other than `fd`; true
// when it cannot be told.
bool FileHeldElsewhere(int fd);

// A process as the walk below reads it: its folders /proc/<pid>/fd (`fds`)
// and /proc/<pid>/fdinfo (`infos`, -1 when it could not be opened).
struct ProcessDescriptors {
  uint32_t pid = 0;
  int fds = -1;
  int infos = -1;
};
// The one walk of /proc for who holds what: `visit(process, fd)` for each
// descriptor `fd` (a name in process.fds and process.infos) of every
// process whose descriptors the caller may read; it answers false to leave
// the rest of that process's descriptors. The walk ends at `bound`, however
// many processes there are (on a machine too busy to give it half a second
// of work by then, up to `starved` later); it answers how many it left
// unread. Nothing in
// it asks a descriptor's file system: `visit` reads only /proc.
size_t ForEachOpenDescriptor(const std::function<bool(const ProcessDescriptors& process, const char* fd)>& visit,
                             std::chrono::milliseconds bound,
                             std::chrono::milliseconds starved = std::chrono::milliseconds(2000));

}  // namespace platform
