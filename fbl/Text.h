#pragma once
// Text at the client boundary: UTF-8 out, UTF-8 or the ANSI code page in.
#include <string>
#include <string_view>

#include "foundation/WideString.h"

namespace fbl_internals {

constexpr int CodePageAnsi = 0;
constexpr int CodePageUtf8 = 65001;

// Always well-formed UTF-8: an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const CWideString& text);

// Code page 0 (the ANSI code page) or 65001 (UTF-8); any other raises.
CWideString FromCodePage(const char* bytes, int count, int codePage);
CWideString FromCodePage(const std::string& bytes, int codePage);
CWideString FromCodePage(const char* text, int codePage);
void AppendFromCodePage(CWideString& out, const char* bytes, int count, int codePage);

// The text in the ANSI code page into a fixed buffer, always NUL-terminated;
// longer text is cut before the last byte, never inside a character.
void ToAnsiBuffer(const CWideString& text, char* buffer, int size);

// Every apostrophe doubled, for text inside an SQL string literal.
CWideString DoubleApostrophes(const CWideString& text);

}  // namespace fbl_internals
