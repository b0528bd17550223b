#pragma once
#include <string>

namespace platform {

// Folder under which the platform layer keeps all of its state (registry
// hives, run state, event log, the default database instance): $TELU_ROOT,
// else /var/lib/telu. Read on every call so tests can point it elsewhere.
std::string StateRoot();

// StateRoot() joined with a relative path ("registry", "run/services").
std::string StatePath(const std::string& relative);

}  // namespace platform
