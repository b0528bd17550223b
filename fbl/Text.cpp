#include "fbl/Text.h"

#include <charconv>

#include "fbl/Errors.h"
#include "foundation/CodePage.h"

namespace fbl_internals {

std::string ToUtf8(const CWideString& text) { return QzOSAL::Utf16ToUtf8(text.View()); }

void AppendFromCodePage(CWideString& out, const char* bytes, int count, int codePage)
{
    if (codePage != CodePageAnsi && codePage != CodePageUtf8)
    {
        char number[16];
        auto end = std::to_chars(number, number + sizeof number, codePage).ptr;
        std::string context = "\nSomeone tries to use unknown charset page: " + std::string(number, end) + "\n";
        throw ExceptionImpl(context.c_str(), nullptr);
    }
    if (bytes == nullptr || count <= 0)
        return;
    if (codePage == CodePageUtf8)
    {
        out += CWideString::FromUtf8(std::string_view(bytes, static_cast<size_t>(count)));
        return;
    }
    std::u16string converted;
    QzOSAL::NarrowToUtf16(codePage == CodePageAnsi ? QzOSAL::CodePageAnsi : QzOSAL::CodePageUtf8,
                          std::string_view(bytes, static_cast<size_t>(count)), converted);
    out += std::u16string_view(converted);
}

CWideString FromCodePage(const char* bytes, int count, int codePage)
{
    CWideString out;
    AppendFromCodePage(out, bytes, count, codePage);
    return out;
}

CWideString FromCodePage(const std::string& bytes, int codePage)
{
    return FromCodePage(bytes.data(), static_cast<int>(bytes.size()), codePage);
}

CWideString FromCodePage(const char* text, int codePage)
{
    return FromCodePage(text, text == nullptr ? 0 : static_cast<int>(std::char_traits<char>::length(text)), codePage);
}

void ToAnsiBuffer(const CWideString& text, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return;
    std::string narrow;
    QzOSAL::Utf16ToNarrow(QzOSAL::CodePageAnsi, text.View(), narrow);
    size_t n = std::min(narrow.size(), static_cast<size_t>(size - 1));
    // Cut before a UTF-8 continuation byte would split a character.
    if (n < narrow.size() && QzOSAL::GetAnsiCodePage() == QzOSAL::CodePageUtf8)
        while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80)
            --n;
    narrow.copy(buffer, n);
    buffer[n] = 0;
}

CWideString DoubleApostrophes(const CWideString& text)
{
    CWideString out(text);
    out.Replace(u"'", u"''");
    return out;
}

}  // namespace fbl_internals
