#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QzOSAL
{
// The text of a string-table entry; null when there is no such entry.
const char16_t* FindStringResource(uint32_t id);

// Adds or replaces an entry at run time (tests, late registration). The text is
// copied and kept for the life of the process.
void RegisterStringResource(uint32_t id, std::u16string_view text);

// Where system error texts come from; the platform layer sets it. The source
// returns false when it has no text for the code.
using SystemMessageSource = bool (*)(uint32_t code, std::u16string& text);
void SetSystemMessageSource(SystemMessageSource source);
SystemMessageSource GetSystemMessageSource();
} // namespace QzOSAL
