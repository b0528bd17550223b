#pragma once
// Why a login to the catalogue's database failed, for the one line a
// person reads (telu's failed run, telu-demo).
#include <string>

#include "foundation/WideString.h"
#include "platform/StateRoot.h"

namespace telu {

// The cause in words, as far as the library's error text tells (its own
// lines and the server's engine codes), a full disk said first; empty when
// it does not tell and the disk has room.
CWideString LoginFailureCause(const CWideString& error);

// A full disk is said first by the platform's one check, which telu-boot
// uses too.
using platform::FullDiskSaidFirst;

// What the state root <root> lacks, and what makes it, as telu and telu-demo
// both say it: no database instance named; no registration of the program.
std::string NoInstanceText(const std::string& root);
std::string NotRegisteredText(const std::string& root);

}  // namespace telu
