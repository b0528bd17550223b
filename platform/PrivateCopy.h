#pragma once
// A private copy of a file, made to be read in place of the file itself
// (a database the server would write to as it opens it), and its removal.
#include <string>

namespace platform {

// A copy (mode 0600) of the plain file at host path `from`, made under the
// free host name `to`: never through a link at either name, never over an
// entry. False with the last error set, and nothing left at `to`.
bool CopyToNewFile(const std::string& from, const std::string& to);
// Removes the entry at host path `path` (a link itself, never what it leads
// to), whoever holds it open.
bool RemoveHostFile(const std::string& path);

}  // namespace platform
