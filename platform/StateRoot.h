#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Folder under which the platform layer keeps all of its state (registry
// hives, run state, event log, the default database instance): $TELU_ROOT,
// else /var/lib/telu. Read on every call so tests can point it elsewhere.
std::string StateRoot();

// StateRoot() joined with a relative path ("registry", "run/services").
std::string StatePath(const std::string& relative);

// Makes a folder that every user of the machine writes in (mode 1777, like
// /tmp), with its parents; a folder that is there already keeps its owner's
// mode unless the caller owns it. 0 or the Win32 error of reading it back.
uint32_t EnsureSharedFolder(const std::string& folder);

// A name as one file name in a state folder: every byte outside
// [A-Za-z0-9_-], and a leading '.', becomes %XX in the given hex digits, so
// that each name maps to one file and none to "." or "..".
std::string EscapeFileName(std::string_view bytes, const char* hexDigits);
// A file name longer than `limit` keeps its first `head` characters, then "~"
// and a 64-bit hash of `hashed` in the given hex digits.
std::string ShortenFileName(std::string name, size_t limit, size_t head, std::string_view hashed,
                            const char* hexDigits);

// Binds (bindIt) or connects a Unix stream socket to `fileName` in a state
// folder; a path too long for a socket address goes through a descriptor of
// the folder. 0, or -1 with errno set.
int UnixSocketAt(int fd, const std::string& folder, const std::string& fileName, bool bindIt);

}  // namespace platform
