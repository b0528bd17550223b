#pragma once
#include <cstdint>
#include <string>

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

}  // namespace platform
