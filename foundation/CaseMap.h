#pragma once

#include <string_view>

// Unicode simple case mapping, the same whatever locale the process runs in
// (the C locale would map only A-Z).
namespace QzOSAL
{
char32_t ToLowerCodePoint(char32_t c);
char32_t ToUpperCodePoint(char32_t c);

// In place over UTF-16; surrogate pairs are mapped as one character. A mapping
// that would change the number of code units leaves the character alone.
void ToLowerInPlace(char16_t* text, size_t length);
void ToUpperInPlace(char16_t* text, size_t length);

// Compares after folding both sides to lower case; by code unit of the folded
// text. Negative, 0 or positive.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// White space as the C runtime's wide test knows it in a Unicode locale.
bool IsSpace(char16_t c);
} // namespace QzOSAL
