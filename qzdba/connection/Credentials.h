#pragma once
// The stored passwords' scrambler and generator (foundation/PasswordScrambler)
// under the library's names, and the accounts' fixed names.
#include <cstdint>

#include "foundation/PasswordScrambler.h"

namespace qzdba {

using ::BuildScramblerParameters;
using ::CPasswordScrambler;
using ::Crc32;
using ::IsPasswordCharacter;
using ::ScrambleStoredPassword;
using ::TScramblerParameters;
using ::UnscrambleStoredPassword;

// The default password of the administrator account on a fresh server.
inline constexpr char16_t kDefaultSysdbaPassword[] = u"lanternox";
inline constexpr char16_t kSysdbaUser[] = u"SYSDBA";
inline constexpr char16_t kProgramUser[] = u"brenvo";

}  // namespace qzdba
