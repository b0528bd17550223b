#pragma once

// Readable gtest output for UTF-16 text.

#include "foundation/CodePage.h"
#include "foundation/WideString.h"

#include <ostream>
#include <string>

inline void PrintTo(const CWideString& s, std::ostream* os)
{
    *os << "u\"" << s.ToUtf8() << "\"";
}

namespace telu::test
{
inline std::string Utf8(std::u16string_view s) { return QzOSAL::Utf16ToUtf8(s); }
} // namespace telu::test
