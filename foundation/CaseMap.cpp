#include "foundation/CaseMap.h"

#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace QzOSAL
{
namespace
{
// A private Unicode locale object: used with the _l functions only, so the
// process locale is neither read nor changed.
locale_t UnicodeLocale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

template <char32_t (*Map)(char32_t)>
void MapInPlace(char16_t* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        const char16_t c = text[i];
        if (c < 0x80)
        {
            if (Map == &ToLowerCodePoint ? (c >= u'A' && c <= u'Z') : (c >= u'a' && c <= u'z'))
                text[i] = static_cast<char16_t>(c ^ 0x20);
            continue;
        }
        if (IsHigh(c) && i + 1 < length && IsLow(text[i + 1]))
        {
            const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            const char32_t m = Map(cp);
            if (m >= 0x10000 && m <= 0x10FFFF)
            {
                text[i] = static_cast<char16_t>(0xD800 + ((m - 0x10000) >> 10));
                text[i + 1] = static_cast<char16_t>(0xDC00 + ((m - 0x10000) & 0x3FF));
            }
            ++i;
            continue;
        }
        if (IsHigh(c) || IsLow(c))
            continue;
        const char32_t m = Map(c);
        if (m < 0x10000 && !(m >= 0xD800 && m <= 0xDFFF))
            text[i] = static_cast<char16_t>(m);
    }
}

// Reads one code point of folded text, handing out code units one at a time.
class FoldedUnits
{
public:
    explicit FoldedUnits(std::u16string_view s) : m_s(s) {}
    bool Next(char16_t& out)
    {
        if (m_pending)
        {
            out = m_pending;
            m_pending = 0;
            return true;
        }
        if (m_pos >= m_s.size())
            return false;
        const char16_t c = m_s[m_pos++];
        if (c < 0x80)
        {
            out = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c | 0x20) : c;
            return true;
        }
        if (IsHigh(c) && m_pos < m_s.size() && IsLow(m_s[m_pos]))
        {
            char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(m_s[m_pos++]) - 0xDC00);
            const char32_t m = ToLowerCodePoint(cp);
            if (m >= 0x10000 && m <= 0x10FFFF)
                cp = m;
            out = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            m_pending = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            return true;
        }
        if (IsHigh(c) || IsLow(c))
        {
            out = c;
            return true;
        }
        const char32_t m = ToLowerCodePoint(c);
        out = (m < 0x10000 && !(m >= 0xD800 && m <= 0xDFFF)) ? static_cast<char16_t>(m) : c;
        return true;
    }

private:
    std::u16string_view m_s;
    size_t m_pos = 0;
    char16_t m_pending = 0;
};
} // namespace

char32_t ToLowerCodePoint(char32_t c)
{
    if (c < 0x80)
        return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
    locale_t loc = UnicodeLocale();
    return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

char32_t ToUpperCodePoint(char32_t c)
{
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') ? c - 0x20 : c;
    locale_t loc = UnicodeLocale();
    return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

void ToLowerInPlace(char16_t* text, size_t length) { MapInPlace<&ToLowerCodePoint>(text, length); }
void ToUpperInPlace(char16_t* text, size_t length) { MapInPlace<&ToUpperCodePoint>(text, length); }

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    FoldedUnits fa(a), fb(b);
    for (;;)
    {
        char16_t ca = 0, cb = 0;
        const bool ha = fa.Next(ca);
        const bool hb = fb.Next(cb);
        if (!ha || !hb)
            return ha ? 1 : (hb ? -1 : 0);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
}

bool IsSpace(char16_t c)
{
    if (c < 0x80)
        return c == u' ' || (c >= u'\t' && c <= u'\r');
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    locale_t loc = UnicodeLocale();
    return loc && iswspace_l(static_cast<wint_t>(c), loc);
}
} // namespace QzOSAL
