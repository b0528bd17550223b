#include "foundation/CodePage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iconv.h>

namespace QzOSAL
{
namespace
{
std::atomic<int> g_ansiCodePage{CodePageUtf8};

constexpr char16_t kReplacement = 0xFFFD;

// 0x80..0x9F of code page 1252; the five holes map to the C1 control of the
// same value, as the Windows conversion does.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t From1252(unsigned char b)
{
    return (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : char16_t(b);
}

char To1252(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return char(c);
    for (int i = 0; i < 32; ++i)
        if (k1252High[i] == c)
            return char(0x80 + i);
    return '?';
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Walks UTF-16 by code point; an unpaired surrogate is reported as itself.
template <typename F>
void ForEachCodePoint(std::u16string_view in, F&& f)
{
    for (size_t i = 0; i < in.size(); ++i)
    {
        char32_t c = in[i];
        if (IsHighSurrogate(in[i]) && i + 1 < in.size() && IsLowSurrogate(in[i + 1]))
        {
            c = 0x10000 + ((char32_t(in[i]) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00);
            ++i;
        }
        f(c);
    }
}

void AppendCodePoint(std::u16string& out, char32_t c)
{
    if (c >= 0x10000)
    {
        c -= 0x10000;
        out.push_back(char16_t(0xD800 + (c >> 10)));
        out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    }
    else
        out.push_back(char16_t(c));
}

const char* IconvName(int codePage, char (&buf)[32])
{
    switch (codePage)
    {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932: return "EUC-JP";
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 936: return "GBK";
    case 54936: return "GB18030";
    case 950: return "BIG5";
    case 65000: return "UTF-7";
    default: break;
    }
    if (codePage >= 28591 && codePage <= 28606)
    {
        std::snprintf(buf, sizeof buf, "ISO-8859-%d", codePage - 28590);
        return buf;
    }
    if (codePage > 0 && codePage < 65536)
    {
        std::snprintf(buf, sizeof buf, "CP%d", codePage);
        return buf;
    }
    return nullptr;
}

class Iconv
{
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (ok())
            iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

bool IconvDecode(int codePage, std::string_view in, std::u16string& out)
{
    char name[32];
    const char* cs = IconvName(codePage, name);
    if (!cs)
        return false;
    Iconv cv("UTF-16LE", cs);
    if (!cv.ok())
        return false;
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char16_t chunk[256];
    while (srcLeft > 0)
    {
        char* dst = reinterpret_cast<char*>(chunk);
        size_t dstLeft = sizeof chunk;
        size_t r = iconv(cv.get(), &src, &srcLeft, &dst, &dstLeft);
        out.append(chunk, (sizeof chunk - dstLeft) / sizeof(char16_t));
        if (r == size_t(-1))
        {
            if (errno == E2BIG)
                continue;
            // An invalid or truncated sequence: replace one byte and go on.
            out.push_back(kReplacement);
            ++src;
            --srcLeft;
            iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    return true;
}

bool IconvEncode(int codePage, std::u16string_view in, std::string& out)
{
    char name[32];
    const char* cs = IconvName(codePage, name);
    if (!cs)
        return false;
    Iconv cv(cs, "UTF-16LE");
    if (!cv.ok())
        return false;
    // Convert one code point at a time so that each unmappable one becomes a
    // single '?'.
    bool fine = true;
    ForEachCodePoint(in, [&](char32_t c) {
        if (!fine)
            return;
        std::u16string one;
        AppendCodePoint(one, (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
        char* src = reinterpret_cast<char*>(one.data());
        size_t srcLeft = one.size() * sizeof(char16_t);
        char buf[16];
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cv.get(), &src, &srcLeft, &dst, &dstLeft);
        if (r == size_t(-1))
        {
            iconv(cv.get(), nullptr, nullptr, nullptr, nullptr);
            out.push_back('?');
            return;
        }
        char* flushDst = dst;
        iconv(cv.get(), nullptr, nullptr, &flushDst, &dstLeft);
        out.append(buf, size_t(flushDst - buf));
    });
    return fine;
}
} // namespace

void SetAnsiCodePage(int codePage)
{
    g_ansiCodePage.store(codePage == CodePageAnsi ? CodePageUtf8 : codePage);
}

int GetAnsiCodePage() { return g_ansiCodePage.load(); }

size_t Utf8ToUtf16Buffer(std::string_view in, char16_t* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    char16_t* const begin = out;
    size_t i = 0;
    while (i < n)
    {
        const unsigned char b0 = p[i];
        if (b0 < 0x80)
        {
            *out++ = b0;
            ++i;
            continue;
        }
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t c;
        if (b0 >= 0xC2 && b0 <= 0xDF)
        {
            need = 1;
            c = b0 & 0x1F;
        }
        else if (b0 >= 0xE0 && b0 <= 0xEF)
        {
            need = 2;
            c = b0 & 0x0F;
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F; // no encoded surrogates
        }
        else if (b0 >= 0xF0 && b0 <= 0xF4)
        {
            need = 3;
            c = b0 & 0x07;
            if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        }
        else
        {
            *out++ = kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool valid = true;
        for (int k = 0; k < need; ++k, ++j)
        {
            const unsigned char lower = k == 0 ? lo : 0x80;
            const unsigned char upper = k == 0 ? hi : 0xBF;
            if (j >= n || p[j] < lower || p[j] > upper)
            {
                valid = false;
                break;
            }
            c = (c << 6) | (p[j] & 0x3F);
        }
        if (!valid)
        {
            // One replacement for the maximal valid prefix.
            *out++ = kReplacement;
            i = j;
            continue;
        }
        if (c >= 0x10000)
        {
            c -= 0x10000;
            *out++ = char16_t(0xD800 + (c >> 10));
            *out++ = char16_t(0xDC00 + (c & 0x3FF));
        }
        else
            *out++ = char16_t(c);
        i = j;
    }
    return static_cast<size_t>(out - begin);
}

void AppendUtf8AsUtf16(std::u16string& out, std::string_view in)
{
    const size_t used = out.size();
    out.resize(used + in.size());
    out.resize(used + Utf8ToUtf16Buffer(in, out.data() + used));
}

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    out.reserve(in.size());
    AppendUtf8AsUtf16(out, in);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view in)
{
    std::string out;
    out.reserve(in.size() + in.size() / 2);
    ForEachCodePoint(in, [&](char32_t c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            c = kReplacement;
        if (c < 0x80)
            out.push_back(char(c));
        else if (c < 0x800)
        {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
        else if (c < 0x10000)
        {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
        else
        {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    });
    return out;
}

bool NarrowToUtf16(int codePage, std::string_view in, std::u16string& out)
{
    out.clear();
    if (codePage == CodePageAnsi)
        codePage = GetAnsiCodePage();
    switch (codePage)
    {
    case CodePageUtf8:
        AppendUtf8AsUtf16(out, in);
        return true;
    case CodePageAscii7:
        out.reserve(in.size());
        for (char b : in)
            out.push_back(static_cast<unsigned char>(b) < 0x80 ? char16_t(b) : u'?');
        return true;
    case CodePage1252:
        out.reserve(in.size());
        for (char b : in)
            out.push_back(From1252(static_cast<unsigned char>(b)));
        return true;
    default:
        if (IconvDecode(codePage, in, out))
            return true;
        out.clear();
        return false;
    }
}

bool Utf16ToNarrow(int codePage, std::u16string_view in, std::string& out)
{
    out.clear();
    if (codePage == CodePageAnsi)
        codePage = GetAnsiCodePage();
    switch (codePage)
    {
    case CodePageUtf8:
        out = Utf16ToUtf8(in);
        return true;
    case CodePageAscii7:
        out.reserve(in.size());
        for (char16_t c : in)
            out.push_back(c < 0x80 ? char(c) : '?');
        return true;
    case CodePage1252:
        out.reserve(in.size());
        ForEachCodePoint(in, [&](char32_t c) { out.push_back(To1252(c)); });
        return true;
    default:
        if (IconvEncode(codePage, in, out))
            return true;
        out.clear();
        return false;
    }
}

int AnsiToWideBuffer(const char* text, char16_t* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    std::u16string wide;
    if (text)
        NarrowToUtf16(CodePageAnsi, text, wide);
    size_t n = std::min(wide.size(), static_cast<size_t>(size - 1));
    if (n < wide.size() && n > 0 && IsHighSurrogate(wide[n - 1]) && IsLowSurrogate(wide[n]))
        --n;
    std::copy_n(wide.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int WideToAnsiBuffer(const char16_t* text, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    std::string narrow;
    if (text)
        Utf16ToNarrow(CodePageAnsi, text, narrow);
    size_t n = std::min(narrow.size(), static_cast<size_t>(size - 1));
    const int cp = GetAnsiCodePage();
    if (n < narrow.size() && cp == CodePageUtf8)
        while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80)
            --n; // never cut inside a UTF-8 sequence
    std::copy_n(narrow.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}
} // namespace QzOSAL
