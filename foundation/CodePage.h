#pragma once

#include <string>
#include <string_view>

// Conversions between UTF-16 and narrow code pages. Code page numbers are the
// Windows ones; 0 stands for the configurable "ANSI" code page and 65002 for
// 7-bit ASCII (every character from 0x80 on becomes '?').
namespace QzOSAL
{
constexpr int CodePageAnsi = 0;
constexpr int CodePage1252 = 1252;
constexpr int CodePageUtf8 = 65001;
constexpr int CodePageAscii7 = 65002;

// The process-wide "ANSI" code page; 65001 (UTF-8) until someone sets it.
void SetAnsiCodePage(int codePage);
int GetAnsiCodePage();

// Narrow text of a code page to UTF-16. Bytes that do not form a character of
// the code page become U+FFFD. Returns false (and leaves out empty) only when
// the code page is unknown.
bool NarrowToUtf16(int codePage, std::string_view in, std::u16string& out);

// UTF-16 to narrow text. A character the code page cannot hold becomes '?'
// (for UTF-8: an unpaired surrogate becomes U+FFFD). Returns false (and
// leaves out empty) only when the code page is unknown.
bool Utf16ToNarrow(int codePage, std::u16string_view in, std::string& out);

// UTF-8 <-> UTF-16. Malformed UTF-8 (stray continuation bytes, overlong forms,
// encoded surrogates, values above U+10FFFF, truncated sequences) decodes to
// one U+FFFD per maximal invalid subpart; an unpaired surrogate encodes as
// U+FFFD. The results are therefore always well-formed.
std::u16string Utf8ToUtf16(std::string_view in);
std::string Utf16ToUtf8(std::u16string_view in);
void AppendUtf8AsUtf16(std::u16string& out, std::string_view in);
// The same decoding into a caller's buffer of at least in.size() units (UTF-8
// never takes fewer bytes than UTF-16 units); returns the units written.
size_t Utf8ToUtf16Buffer(std::string_view in, char16_t* out);

// ANSI code page text into a caller's buffer of size units, always
// NUL-terminated, cut at a character boundary when it does not fit. Returns
// the units written without the NUL; 0 for a null or empty buffer.
int AnsiToWideBuffer(const char* text, char16_t* buffer, int size);
int WideToAnsiBuffer(const char16_t* text, char* buffer, int size);
} // namespace QzOSAL
