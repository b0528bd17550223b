#pragma once
// Who holds a file or a lock, for a refusal that names them: the processes
// with a descriptor of the file, found in /proc, and what each runs under
// which account.
#include <sys/types.h>

#include <cstdint>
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
  std::string account;  // the account's name, else its number
  std::string program;  // what it runs: its program file, else its command name
  // What every holder runs, this one first: whether one program (the
  // database server, say) is among them, whatever the order of their pids.
  std::vector<std::string> programs;
  explicit operator bool() const { return pid != 0; }
  // "process 1234 (account firebird, running /usr/sbin/firebird)"; empty
  // for none.
  std::string Text() const;
};
// The first process (this one included) that holds the host file open as
// above, with what each other holder runs; none when nobody does. Only processes whose descriptors the caller
// may read are seen. A holder found is also what LastFileHolder answers.
FileHolder FindFileHolder(const std::string& hostPath);
// The holder the calling thread's last look found: the one a refusal for
// a file in use (32) names. None before any was found.
FileHolder LastFileHolder();

// The processes that hold a lock on `byte` of the file behind `fd` through
// another open file description (an OFD lock names no process, so they are
// found among the holders of the file's descriptors), for a line that names
// who holds it: each as FileHolder::Text() says it, comma separated; empty
// when none is seen.
std::string LockHolders(int fd, off_t byte);
// What a process runs, for a line: its command line (its program's name
// when that cannot be read).
std::string CommandLineOf(uint32_t pid);

}  // namespace platform
