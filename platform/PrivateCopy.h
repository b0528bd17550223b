#pragma once
// A private copy of a file, made to be read in place of the file itself
// (a database the server would write to as it opens it), and its removal.
#include <string>
#include <vector>

namespace platform {

// A copy (mode 0600) of the plain file at host path `from`, made under the
// free host name `to`: never through a link at either name, never over an
// entry; any other entry at `from` (a fifo, a socket, a device, a folder)
// is never opened for reading (5). False with the last error set, and
// nothing left at `to`.
bool CopyToNewFile(const std::string& from, const std::string& to);
// Removes the entry at host path `path` (a link itself, never what it leads
// to), whoever holds it open.
bool RemoveHostFile(const std::string& path);

// A fresh name for this process's private copy of the host file `of`,
// beside it: "<of>.<pid>-<start>.<n>.count". The maker's id and start time
// tell a copy whose maker was killed before it removed it from one still
// being read.
std::string PrivateCopyName(const std::string& of);
// Removes from the folder that holds the host file `file` the private
// copies whose makers are gone: plain files only (never a link, nor what one
// leads to), none that a process holds open. Answers the host paths removed.
std::vector<std::string> RemoveOrphanedPrivateCopiesBeside(const std::string& file);

}  // namespace platform
