#pragma once
// Why a login to the catalogue's database failed, for the one line a
// person reads (telu's failed run, telu-demo).
#include "foundation/WideString.h"

namespace telu {

// The cause in words, as far as the library's error text tells (its own
// lines and the server's engine codes); empty when it does not.
CWideString LoginFailureCause(const CWideString& error);

}  // namespace telu
