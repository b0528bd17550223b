// The string formatter behind CWideString::Format.

#include "foundation/CodePage.h"
#include "foundation/WideString.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace
{
// Widths and precisions above this are refused rather than allocated.
constexpr int kMaxFieldWidth = 1 << 20;

using Kind = CFormatArg::Kind;

[[noreturn]] void Fail(const char16_t* format, const std::string& what)
{
    std::string fmt = QzOSAL::Utf16ToUtf8(format ? std::u16string_view(format) : std::u16string_view());
    throw std::invalid_argument("Format(\"" + fmt + "\"): " + what);
}

struct Spec
{
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool alt = false;
    int width = 0;
    int precision = -1; // -1: none given
    enum class Size
    {
        Default,
        Short, // h
        Long,  // l
        Int64, // I64, ll
    } size = Size::Default;
    char16_t conv = 0;
};

class Formatter
{
public:
    Formatter(std::u16string& out, const char16_t* format, std::span<const CFormatArg> args)
        : m_out(out), m_format(format), m_args(args)
    {
    }

    void Run()
    {
        if (!m_format)
            return;
        const char16_t* p = m_format;
        while (*p)
        {
            if (*p != u'%')
            {
                const char16_t* q = p;
                while (*q && *q != u'%')
                    ++q;
                m_out.append(p, static_cast<size_t>(q - p));
                p = q;
                continue;
            }
            ++p;
            if (*p == u'%')
            {
                m_out.push_back(u'%');
                ++p;
                continue;
            }
            p = Conversion(p);
        }
    }

private:
    const CFormatArg& NextArg(const char* forWhat)
    {
        if (m_next >= m_args.size())
            Fail(m_format, std::string("missing argument ") + std::to_string(m_next + 1) + " for " + forWhat);
        return m_args[m_next++];
    }

    std::string ArgName() const { return "argument " + std::to_string(m_next); }

    static const char* KindName(Kind k)
    {
        switch (k)
        {
        case Kind::Int32: return "a 32-bit integer";
        case Kind::UInt32: return "a 32-bit unsigned integer";
        case Kind::Int64: return "a 64-bit integer";
        case Kind::UInt64: return "a 64-bit unsigned integer";
        case Kind::Double: return "a floating-point number";
        case Kind::WideText: return "a wide text";
        case Kind::NarrowText: return "a narrow text";
        case Kind::Pointer: return "a pointer";
        case Kind::Null: return "a null pointer";
        }
        return "?";
    }

    [[noreturn]] void Mismatch(const CFormatArg& a, const char* expected)
    {
        Fail(m_format, ArgName() + " is " + KindName(a.kind) + ", but the conversion '%" +
                           QzOSAL::Utf16ToUtf8(std::u16string(1, m_spec.conv)) + "' needs " + expected);
    }

    int IntArg()
    {
        const CFormatArg& a = NextArg("'*'");
        if (a.kind != Kind::Int32 && a.kind != Kind::UInt32)
            Mismatch(a, "an int for '*'");
        return static_cast<int>(a.i);
    }

    const char16_t* Conversion(const char16_t* p)
    {
        m_spec = Spec();
        // Flags.
        for (;; ++p)
        {
            if (*p == u'-')
                m_spec.left = true;
            else if (*p == u'+')
                m_spec.plus = true;
            else if (*p == u' ')
                m_spec.space = true;
            else if (*p == u'0')
                m_spec.zero = true;
            else if (*p == u'#')
                m_spec.alt = true;
            else
                break;
        }
        // Width.
        if (*p == u'*')
        {
            ++p;
            int w = IntArg();
            if (w < 0)
            {
                m_spec.left = true;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            m_spec.width = w;
        }
        else
            m_spec.width = Number(p);
        // Precision.
        if (*p == u'.')
        {
            ++p;
            if (*p == u'*')
            {
                ++p;
                const int prec = IntArg();
                m_spec.precision = prec < 0 ? -1 : prec;
            }
            else
                m_spec.precision = Number(p);
        }
        if (m_spec.width > kMaxFieldWidth || m_spec.precision > kMaxFieldWidth)
            Fail(m_format, "width or precision too large");
        // Size prefix.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4')
        {
            m_spec.size = Spec::Size::Int64;
            p += 3;
        }
        else if (p[0] == u'l' && p[1] == u'l')
        {
            m_spec.size = Spec::Size::Int64;
            p += 2;
        }
        else if (*p == u'h')
        {
            m_spec.size = Spec::Size::Short;
            ++p;
        }
        else if (*p == u'l' || *p == u'w')
        {
            m_spec.size = Spec::Size::Long;
            ++p;
        }
        else if (*p == u'F' || *p == u'N' || *p == u'L')
            ++p;
        m_spec.conv = *p;
        if (!*p)
            Fail(m_format, "the format ends inside a conversion");
        ++p;
        switch (m_spec.conv)
        {
        case u'd':
        case u'i':
            Integer(true, 10, false);
            break;
        case u'u':
            Integer(false, 10, false);
            break;
        case u'x':
            Integer(false, 16, false);
            break;
        case u'X':
            Integer(false, 16, true);
            break;
        case u'o':
            Integer(false, 8, false);
            break;
        case u'c':
            Character(m_spec.size == Spec::Size::Short);
            break;
        case u'C':
            Character(m_spec.size != Spec::Size::Long);
            break;
        case u's':
            Text(m_spec.size == Spec::Size::Short);
            break;
        case u'S':
            Text(m_spec.size != Spec::Size::Long);
            break;
        case u'f':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
            Floating();
            break;
        case u'p':
            Pointer();
            break;
        case u'n':
            Fail(m_format, "'%n' is not supported");
        default:
            Fail(m_format, "unknown conversion '%" + QzOSAL::Utf16ToUtf8(std::u16string(1, m_spec.conv)) + "'");
        }
        return p;
    }

    int Number(const char16_t*& p)
    {
        int64_t n = 0;
        while (*p >= u'0' && *p <= u'9')
        {
            n = n * 10 + (*p - u'0');
            if (n > kMaxFieldWidth)
                Fail(m_format, "width or precision too large");
            ++p;
        }
        return static_cast<int>(n);
    }

    void AppendAscii(std::string_view s)
    {
        const size_t at = m_out.size();
        m_out.resize(at + s.size());
        for (size_t i = 0; i < s.size(); ++i)
            m_out[at + i] = static_cast<unsigned char>(s[i]);
    }

    // Writes prefix (sign, "0x"), zeros, body, padded to the width; zero
    // padding goes between the prefix and the body.
    void EmitAscii(std::string_view prefix, size_t zeros, std::string_view body, bool zeroPad)
    {
        const size_t len = prefix.size() + zeros + body.size();
        const size_t pad = static_cast<size_t>(m_spec.width) > len ? static_cast<size_t>(m_spec.width) - len : 0;
        if (!m_spec.left && !zeroPad)
            m_out.append(pad, u' ');
        AppendAscii(prefix);
        if (!m_spec.left && zeroPad)
            m_out.append(pad, u'0');
        m_out.append(zeros, u'0');
        AppendAscii(body);
        if (m_spec.left)
            m_out.append(pad, u' ');
    }

    void EmitText(std::u16string_view text)
    {
        const size_t pad = static_cast<size_t>(m_spec.width) > text.size() ? static_cast<size_t>(m_spec.width) - text.size() : 0;
        if (!m_spec.left)
            m_out.append(pad, u' ');
        m_out.append(text);
        if (m_spec.left)
            m_out.append(pad, u' ');
    }

    std::string_view SignPrefix(bool negative) const
    {
        if (negative)
            return "-";
        if (m_spec.plus)
            return "+";
        if (m_spec.space)
            return " ";
        return {};
    }

    void Integer(bool isSigned, int base, bool upper)
    {
        const CFormatArg& a = NextArg("an integer conversion");
        const bool wide = m_spec.size == Spec::Size::Int64;
        uint64_t magnitude;
        bool negative = false;
        switch (a.kind)
        {
        case Kind::Int32:
        case Kind::UInt32:
            break;
        case Kind::Int64:
        case Kind::UInt64:
            if (!wide)
                Mismatch(a, "a 32-bit integer (use the I64 prefix for 64-bit values)");
            break;
        default:
            Mismatch(a, "an integer");
        }
        // Read the value at the width the conversion names, as the callee of
        // a C variadic call would.
        if (wide)
        {
            const uint64_t raw = a.u;
            if (isSigned && static_cast<int64_t>(raw) < 0)
            {
                negative = true;
                magnitude = 0 - raw;
            }
            else
                magnitude = raw;
        }
        else
        {
            uint32_t raw = static_cast<uint32_t>(a.u);
            if (m_spec.size == Spec::Size::Short)
                raw = isSigned ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(raw)))
                               : static_cast<uint16_t>(raw);
            if (isSigned && static_cast<int32_t>(raw) < 0)
            {
                negative = true;
                magnitude = 0 - static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw)));
            }
            else
                magnitude = raw;
        }
        char digits[80];
        size_t n = 0;
        if (!(m_spec.precision == 0 && magnitude == 0))
        {
            auto r = std::to_chars(digits, digits + sizeof digits, magnitude, base);
            n = static_cast<size_t>(r.ptr - digits);
            if (upper)
                for (size_t i = 0; i < n; ++i)
                    digits[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
        }
        size_t zeros = m_spec.precision > 0 && static_cast<size_t>(m_spec.precision) > n
                           ? static_cast<size_t>(m_spec.precision) - n
                           : 0;
        char prefix[4];
        size_t prefixLength = 0;
        if (isSigned)
            for (char c : SignPrefix(negative))
                prefix[prefixLength++] = c;
        if (m_spec.alt && base == 16 && magnitude != 0)
        {
            prefix[prefixLength++] = '0';
            prefix[prefixLength++] = upper ? 'X' : 'x';
        }
        else if (m_spec.alt && base == 8 && zeros == 0 && (n == 0 || digits[0] != '0'))
            zeros = 1; // octal '#' shows a leading 0
        EmitAscii(std::string_view(prefix, prefixLength), zeros, std::string_view(digits, n),
                  m_spec.zero && !m_spec.left && m_spec.precision < 0);
    }

    void Character(bool narrow)
    {
        const CFormatArg& a = NextArg("a character conversion");
        if (a.kind != Kind::Int32 && a.kind != Kind::UInt32)
            Mismatch(a, "a character");
        char16_t ch;
        if (narrow)
        {
            const char byte = static_cast<char>(a.u & 0xFF);
            std::u16string w;
            QzOSAL::NarrowToUtf16(QzOSAL::CodePageAnsi, std::string_view(&byte, 1), w);
            ch = w.empty() ? u'?' : w[0];
        }
        else
            ch = static_cast<char16_t>(a.u & 0xFFFF);
        EmitText(std::u16string_view(&ch, 1));
    }

    void Text(bool narrow)
    {
        const CFormatArg& a = NextArg("a text conversion");
        std::u16string converted;
        std::u16string_view text;
        if (a.kind == Kind::Null)
            text = u"(null)";
        else if (!narrow && a.kind == Kind::WideText)
        {
            const auto* s = static_cast<const char16_t*>(a.p);
            text = a.length < 0 ? std::u16string_view(s) : std::u16string_view(s, static_cast<size_t>(a.length));
        }
        else if (narrow && a.kind == Kind::NarrowText)
        {
            const auto* s = static_cast<const char*>(a.p);
            const std::string_view bytes =
                a.length < 0 ? std::string_view(s) : std::string_view(s, static_cast<size_t>(a.length));
            QzOSAL::NarrowToUtf16(QzOSAL::CodePageAnsi, bytes, converted);
            text = converted;
        }
        else
            Mismatch(a, narrow ? "a narrow text (char)" : "a wide text (char16_t or CWideString)");
        if (m_spec.precision >= 0 && text.size() > static_cast<size_t>(m_spec.precision))
            text = text.substr(0, static_cast<size_t>(m_spec.precision));
        EmitText(text);
    }

    void Floating()
    {
        const CFormatArg& a = NextArg("a floating-point conversion");
        if (a.kind != Kind::Double)
            Mismatch(a, "a floating-point number");
        const double v = a.d;
        const bool negative = std::signbit(v) && !std::isnan(v);
        const double magnitude = std::fabs(v);
        // Fixed notation of 1e308 needs 309 digits before the point.
        const size_t room = static_cast<size_t>(m_spec.precision < 0 ? 6 : m_spec.precision) + 400;
        char local[512];
        std::string heap;
        char* buf = local;
        if (room > sizeof local)
        {
            heap.resize(room);
            buf = heap.data();
        }
        size_t n;
        if (!std::isfinite(magnitude))
        {
            std::memcpy(buf, std::isnan(magnitude) ? "nan" : "inf", 3);
            n = 3;
        }
        else
        {
            std::chars_format fmt = std::chars_format::fixed;
            int prec = m_spec.precision < 0 ? 6 : m_spec.precision;
            if (m_spec.conv == u'e' || m_spec.conv == u'E')
                fmt = std::chars_format::scientific;
            else if (m_spec.conv == u'g' || m_spec.conv == u'G')
            {
                fmt = std::chars_format::general;
                if (prec == 0)
                    prec = 1;
            }
            auto r = std::to_chars(buf, buf + room - 1, magnitude, fmt, prec);
            if (r.ec != std::errc())
                Fail(m_format, "number does not fit");
            n = static_cast<size_t>(r.ptr - buf);
            if (m_spec.alt && std::memchr(buf, '.', n) == nullptr)
            {
                // '#' keeps the decimal point, before any exponent.
                const char* e = static_cast<const char*>(std::memchr(buf, 'e', n));
                const size_t at = e ? static_cast<size_t>(e - buf) : n;
                std::memmove(buf + at + 1, buf + at, n - at);
                buf[at] = '.';
                ++n;
            }
        }
        if (m_spec.conv == u'E' || m_spec.conv == u'G')
            for (size_t i = 0; i < n; ++i)
                buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
        EmitAscii(SignPrefix(negative), 0, std::string_view(buf, n), m_spec.zero && !m_spec.left && std::isfinite(v));
    }

    void Pointer()
    {
        const CFormatArg& a = NextArg("'%p'");
        if (a.kind != Kind::Pointer && a.kind != Kind::WideText && a.kind != Kind::NarrowText && a.kind != Kind::Null)
            Mismatch(a, "a pointer");
        char digits[2 * sizeof(void*) + 1];
        const auto value = reinterpret_cast<uintptr_t>(a.kind == Kind::Null ? nullptr : a.p);
        std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                      static_cast<unsigned long long>(value));
        EmitAscii({}, 0, digits, false);
    }

    std::u16string& m_out;
    const char16_t* m_format;
    std::span<const CFormatArg> m_args;
    size_t m_next = 0;
    Spec m_spec;
};
} // namespace

void QzFormatAppend(std::u16string& out, const char16_t* format, std::span<const CFormatArg> args)
{
    Formatter(out, format, args).Run();
}

void QzFormatMessageAppend(std::u16string& out, const char16_t* format, std::span<const CFormatArg> args)
{
    if (!format)
        return;
    for (const char16_t* p = format; *p;)
    {
        if (*p != u'%')
        {
            out.push_back(*p++);
            continue;
        }
        ++p;
        const char16_t c = *p;
        if (c == u'0')
            return;
        if (c >= u'1' && c <= u'9')
        {
            size_t number = static_cast<size_t>(*p++ - u'0');
            if (*p >= u'0' && *p <= u'9')
                number = number * 10 + static_cast<size_t>(*p++ - u'0');
            if (number > args.size())
                Fail(format, "insert %" + std::to_string(number) + " has no argument");
            std::u16string conversion = u"%s";
            if (*p == u'!')
            {
                const char16_t* end = p + 1;
                while (*end && *end != u'!')
                    ++end;
                if (!*end)
                    Fail(format, "unterminated '!' after an insert");
                conversion.assign(1, u'%').append(p + 1, end);
                if (conversion.find(u'*') != std::u16string::npos || conversion.find(u'%', 1) != std::u16string::npos)
                    Fail(format, "unsupported conversion in an insert");
                p = end + 1;
            }
            QzFormatAppend(out, conversion.c_str(), args.subspan(number - 1, 1));
            continue;
        }
        switch (c)
        {
        case u'n': out += u"\r\n"; break;
        case u'r': out.push_back(u'\r'); break;
        case u't': out.push_back(u'\t'); break;
        case u'b': out.push_back(u' '); break;
        case u'\0': return;
        default: out.push_back(c); break; // "%%", "%.", "%!" and the like
        }
        ++p;
    }
}
