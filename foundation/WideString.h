#pragma once

// CWideString: the system's text type. UTF-16 in char16_t, reference counted
// with copy-on-write. There is deliberately no wchar_t interface (wchar_t is
// 32 bits here): an L"" literal does not compile.
//
// Buffers of up to 512 characters come from four process-wide pools (64, 128,
// 256, 512 characters); longer ones from the heap with exactly the length
// asked for. With TELU_NO_POOLS every buffer comes from the heap, with the same
// allocated lengths.
//
// UTF-8 at the boundary (Firebird, file system): FromUtf8 turns each malformed
// part of the input into one U+FFFD; ToUtf8 writes an unpaired surrogate as
// U+FFFD. Both results are always well-formed.
//
// Narrow text (const char*) is taken in the process's "ANSI" code page
// (QzOSAL::GetAnsiCodePage, UTF-8 by default).

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class CWideString;

// Header in front of every buffer; the characters follow it directly.
struct CWideStringData
{
    std::atomic<int32_t> refs; // -1: the shared empty instance or a locked buffer
    int32_t length;
    int32_t allocLength;

    char16_t* data() { return reinterpret_cast<char16_t*>(this + 1); }
    const char16_t* data() const { return reinterpret_cast<const char16_t*>(this + 1); }
};
static_assert(sizeof(CWideStringData) == 12);

// One argument of Format, as the formatter sees it. Built by the front end
// from the C++ type of the argument, so that the formatter can refuse a
// conversion that does not fit the argument instead of reading garbage.
class CFormatArg
{
public:
    enum class Kind : uint8_t
    {
        Int32,
        UInt32,
        Int64,
        UInt64,
        Double,
        WideText,   // text: pointer + length (-1: up to the NUL)
        NarrowText, // narrow text in the ANSI code page
        Pointer,
        Null // nullptr: "(null)" for a text conversion
    };

    Kind kind;
    union
    {
        int64_t i;
        uint64_t u;
        double d;
        const void* p;
    };
    int64_t length = -1;

    static CFormatArg Make(Kind k) { CFormatArg a; a.kind = k; a.u = 0; return a; }
};

namespace QzFormatDetail
{
template <typename T>
struct Unsupported : std::false_type
{
};

template <typename T>
CFormatArg ToFormatArg(const T& v)
{
    using U = std::remove_cv_t<T>;
    CFormatArg a = CFormatArg::Make(CFormatArg::Kind::Null);
    if constexpr (std::is_same_v<U, wchar_t> || std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<U>>>, wchar_t>)
    {
        static_assert(Unsupported<T>::value, "wchar_t is 32 bits here: use char16_t and u\"\" text");
    }
    else if constexpr (std::is_same_v<U, bool>)
    {
        a.kind = CFormatArg::Kind::Int32;
        a.i = v ? 1 : 0;
    }
    else if constexpr (std::is_enum_v<U>)
    {
        return ToFormatArg(static_cast<std::underlying_type_t<U>>(v));
    }
    else if constexpr (std::is_integral_v<U>)
    {
        if constexpr (sizeof(U) <= 4)
        {
            if constexpr (std::is_signed_v<U>)
            {
                a.kind = CFormatArg::Kind::Int32;
                a.i = static_cast<int64_t>(v);
            }
            else
            {
                a.kind = CFormatArg::Kind::UInt32;
                a.u = static_cast<uint64_t>(v);
            }
        }
        else if constexpr (std::is_signed_v<U>)
        {
            a.kind = CFormatArg::Kind::Int64;
            a.i = static_cast<int64_t>(v);
        }
        else
        {
            a.kind = CFormatArg::Kind::UInt64;
            a.u = static_cast<uint64_t>(v);
        }
    }
    else if constexpr (std::is_floating_point_v<U>)
    {
        a.kind = CFormatArg::Kind::Double;
        a.d = static_cast<double>(v);
    }
    else if constexpr (std::is_same_v<U, std::nullptr_t>)
    {
        a.kind = CFormatArg::Kind::Null;
    }
    else if constexpr (std::is_convertible_v<const T&, const char16_t*> && !std::is_same_v<U, CWideString>)
    {
        const char16_t* s = v;
        a.kind = s ? CFormatArg::Kind::WideText : CFormatArg::Kind::Null;
        a.p = s;
    }
    else if constexpr (std::is_same_v<U, CWideString>)
    {
        // Up to the first NUL, as the text pointer would give it.
        a.kind = CFormatArg::Kind::WideText;
        a.p = static_cast<const char16_t*>(v);
    }
    else if constexpr (std::is_same_v<U, std::u16string> || std::is_same_v<U, std::u16string_view>)
    {
        a.kind = CFormatArg::Kind::WideText;
        a.p = v.data();
        a.length = static_cast<int64_t>(v.size());
    }
    else if constexpr (std::is_convertible_v<const T&, const char*>)
    {
        const char* s = v;
        a.kind = s ? CFormatArg::Kind::NarrowText : CFormatArg::Kind::Null;
        a.p = s;
    }
    else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>)
    {
        a.kind = CFormatArg::Kind::NarrowText;
        a.p = v.data();
        a.length = static_cast<int64_t>(v.size());
    }
    else if constexpr (std::is_pointer_v<U>)
    {
        a.kind = v ? CFormatArg::Kind::Pointer : CFormatArg::Kind::Null;
        a.p = static_cast<const void*>(v);
    }
    else
    {
        static_assert(Unsupported<T>::value, "this type cannot be passed to Format");
    }
    return a;
}
} // namespace QzFormatDetail

// The formatter: printf conversions with their Windows meaning ("%s" wide
// text, "%S" narrow text, "%I64d" a 64-bit integer), independent of the C
// locale. It appends to out and never writes past what it allocated. A
// conversion that does not fit its argument, a missing argument, "%n" and
// unknown conversions throw std::invalid_argument; out is then unspecified.
void QzFormatAppend(std::u16string& out, const char16_t* format, std::span<const CFormatArg> args);

// Message formatting with numbered inserts: "%1" .. "%99" take the arguments
// in order of their number, as text unless a printf conversion follows
// between exclamation marks ("%2!04i!"). Escapes: "%0" ends the text, "%n"
// a line break (CR LF), "%r" CR, "%t" a tab, "%b" a blank, "%%", "%.", "%!".
// A missing or mismatched argument throws std::invalid_argument.
void QzFormatMessageAppend(std::u16string& out, const char16_t* format, std::span<const CFormatArg> args);

class CWideString
{
public:
    // Construction, assignment, destruction.
    CWideString() noexcept;
    CWideString(const CWideString& other);
    CWideString(CWideString&& other) noexcept;
    // A null pointer gives the empty string; a value below 0x10000 is a
    // string-table id (see LoadString).
    CWideString(const char16_t* text);
    CWideString(const char16_t* text, int count);
    explicit CWideString(std::u16string_view text);
    CWideString(char16_t ch, int repeat);
    // Narrow text in the ANSI code page.
    explicit CWideString(const char* text);
    CWideString(const char* text, int byteCount);
    ~CWideString();

    CWideString(const wchar_t*) = delete;
    CWideString(const wchar_t*, int) = delete;
    CWideString(wchar_t, int) = delete;

    CWideString& operator=(const CWideString& other);
    CWideString& operator=(CWideString&& other) noexcept;
    CWideString& operator=(const char16_t* text);
    CWideString& operator=(std::u16string_view text);
    CWideString& operator=(char16_t ch);
    CWideString& operator=(const char* text);
    CWideString& operator=(const wchar_t*) = delete;
    CWideString& operator=(wchar_t) = delete;

    // Resource-id construction without the pointer trick.
    static CWideString FromResource(uint32_t id);

    // UTF-8 at the system's boundaries.
    static CWideString FromUtf8(std::string_view utf8);
    std::string ToUtf8() const;

    void Empty();

    // Access and buffer control.
    int GetLength() const noexcept { return GetData()->length; }
    bool IsEmpty() const noexcept { return GetData()->length == 0; }
    int GetAllocLength() const noexcept { return GetData()->allocLength; }
    operator const char16_t*() const noexcept { return m_pchData; }
    const char16_t* GetString() const noexcept { return m_pchData; }
    std::u16string_view View() const noexcept { return {m_pchData, static_cast<size_t>(GetLength())}; }
    std::u16string ToU16String() const { return std::u16string(View()); }

    char16_t GetAt(int index) const { return m_pchData[index]; }
    template <std::integral I>
    char16_t operator[](I index) const
    {
        return m_pchData[index];
    }
    void SetAt(int index, char16_t ch);

    char16_t* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);
    char16_t* GetBufferSetLength(int newLength);
    void FreeExtra();
    char16_t* LockBuffer();
    void UnlockBuffer();

    // Concatenation.
    CWideString& operator+=(const CWideString& other);
    // Inline, so that the length of a literal is known when compiling.
    CWideString& operator+=(const char16_t* text) { return *this += std::u16string_view(text ? text : u""); }
    CWideString& operator+=(std::u16string_view text);
    CWideString& operator+=(char16_t ch);
    CWideString& operator+=(const wchar_t*) = delete;
    CWideString& operator+=(wchar_t) = delete;
    void Append(const char16_t* text, int count);

    // Comparison: by code unit. The NoCase forms fold both sides to lower case
    // with Unicode simple case mapping, whatever the process locale is.
    int Compare(const char16_t* text) const;
    int CompareNoCase(const char16_t* text) const;
    int Collate(const char16_t* text) const;
    int CollateNoCase(const char16_t* text) const;

    // Substrings and search.
    CWideString Mid(int first, int count) const;
    CWideString Mid(int first) const;
    CWideString Left(int count) const;
    CWideString Right(int count) const;
    CWideString SpanIncluding(const char16_t* set) const;
    CWideString SpanExcluding(const char16_t* set) const;
    int Find(char16_t ch, int start = 0) const;
    int Find(const char16_t* text, int start = 0) const;
    int ReverseFind(char16_t ch) const;
    int FindOneOf(const char16_t* set) const;
    int ReverseFindOneOf(const char16_t* set) const;
    bool StartsWith(const char16_t* text) const;
    bool EndsWith(const char16_t* text) const;

    // Changing the text.
    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    int Replace(char16_t oldCh, char16_t newCh);
    int Replace(const char16_t* oldText, const char16_t* newText);
    int Remove(char16_t ch);
    int Insert(int index, char16_t ch);
    int Insert(int index, const char16_t* text);
    int Delete(int index, int count = 1);
    void TrimRight();
    void TrimLeft();
    void Trim();
    void TrimRight(char16_t ch);
    void TrimLeft(char16_t ch);
    void Trim(char16_t ch);
    void TrimRight(const char16_t* set);
    void TrimLeft(const char16_t* set);
    void Trim(const char16_t* set);

    // Formatting. Arguments are checked against their conversions; see
    // QzFormatAppend. On an exception the string keeps its old text.
    template <typename... Args>
    void Format(const char16_t* format, const Args&... args)
    {
        const CFormatArg list[] = {QzFormatDetail::ToFormatArg(args)..., CFormatArg::Make(CFormatArg::Kind::Null)};
        FormatV(format, std::span<const CFormatArg>(list, sizeof...(Args)));
    }
    template <typename... Args>
    void Format(uint32_t formatId, const Args&... args)
    {
        CWideString format = FromResource(formatId);
        Format(static_cast<const char16_t*>(format), args...);
    }
    template <typename... Args>
    void AppendFormat(const char16_t* format, const Args&... args)
    {
        const CFormatArg list[] = {QzFormatDetail::ToFormatArg(args)..., CFormatArg::Make(CFormatArg::Kind::Null)};
        AppendFormatV(format, std::span<const CFormatArg>(list, sizeof...(Args)));
    }
    void FormatV(const char16_t* format, std::span<const CFormatArg> args);
    void AppendFormatV(const char16_t* format, std::span<const CFormatArg> args);

    template <typename... Args>
    void FormatMessage(const char16_t* format, const Args&... args)
    {
        const CFormatArg list[] = {QzFormatDetail::ToFormatArg(args)..., CFormatArg::Make(CFormatArg::Kind::Null)};
        FormatMessageV(format, std::span<const CFormatArg>(list, sizeof...(Args)));
    }
    template <typename... Args>
    void FormatMessage(uint32_t formatId, const Args&... args)
    {
        CWideString format = FromResource(formatId);
        FormatMessage(static_cast<const char16_t*>(format), args...);
    }
    void FormatMessageV(const char16_t* format, std::span<const CFormatArg> args);

    // The text of a system error code from the source the platform layer
    // registers (QzOSAL::SetSystemMessageSource), inserts not expanded. False,
    // and the string unchanged, when there is none.
    bool FormatSystemMessage(uint32_t errorCode);

    // The string table. False (and an empty string) for an unknown id or an
    // empty entry.
    bool LoadString(uint32_t id);

    void FromInt(int32_t value);
    void FromUInt(uint32_t value);
    void FromDouble(double value);
    void FromFloat(float value);
    void FromInt64(int64_t value);

    // C-runtime style number parsing, with the C locale's syntax always.
    uint32_t ToULong(int base = 10) const;
    int32_t ToLong(int base = 10) const;
    int64_t ToInt64() const;
    double ToDouble() const;
    float ToFloat() const;

    // Fields between single-character separators: an empty first or last
    // field is dropped, empty inner fields are kept. Always true.
    bool Split(char16_t separator, std::vector<CWideString>& fields) const;
    bool Split(const char16_t* separator, std::vector<CWideString>& fields) const;

    // The text up to its first NUL; the character at an index (0 when empty).
    int GetTextLength() const;
    char16_t GetCharAt(int index) const { return IsEmpty() ? u'\0' : m_pchData[index]; }

    static const CWideString& GetEmptyString();

    // Tests and diagnostics.
    int32_t GetRefCountForTest() const noexcept { return GetData()->refs.load(); }
    // The next buffer allocations succeed this many times, then one fails
    // with std::bad_alloc; a negative count switches this off.
    static void FailAllocationAfterForTest(int successfulAllocations);

private:
    CWideStringData* GetData() const noexcept
    {
        return reinterpret_cast<CWideStringData*>(const_cast<char16_t*>(m_pchData)) - 1;
    }
    void Init() noexcept;
    void Release() noexcept;
    void CopyBeforeWrite();
    void AssignCopy(const char16_t* text, int count);
    // Appends in place while the unshared buffer has room; else ConcatGrow.
    // Text taken from this buffer lies before its end: the ranges never
    // overlap. The empty instance has no room (allocLength 0).
    void ConcatInPlace(const char16_t* text, int count)
    {
        if (count <= 0)
            return;
        CWideStringData* data = GetData();
        const int length = data->length;
        if (data->refs.load(std::memory_order_acquire) > 1 || count > data->allocLength - length)
            return ConcatGrow(text, count);
        std::memcpy(m_pchData + length, text, static_cast<size_t>(count) * sizeof(char16_t));
        data->length = length + count;
        m_pchData[length + count] = 0;
    }
    void ConcatGrow(const char16_t* text, int count);
    void TrimRightIf(const std::function<bool(char16_t)>& match);
    void TrimLeftIf(const std::function<bool(char16_t)>& match);
    friend CWideString ConcatStrings(const char16_t*, int, const char16_t*, int);

    char16_t* m_pchData;
};

// Concatenation into one new buffer; two empty parts give the empty string.
CWideString operator+(const CWideString& a, const CWideString& b);
CWideString operator+(const CWideString& a, const char16_t* b);
CWideString operator+(const char16_t* a, const CWideString& b);
CWideString operator+(const CWideString& a, char16_t b);
CWideString operator+(char16_t a, const CWideString& b);
CWideString operator+(const CWideString&, const wchar_t*) = delete;
CWideString operator+(const wchar_t*, const CWideString&) = delete;

inline bool operator==(const CWideString& a, const CWideString& b)
{
    return a.GetLength() == b.GetLength() && a.View() == b.View();
}
inline bool operator==(const CWideString& a, const char16_t* b) { return a.Compare(b) == 0; }
inline bool operator==(const char16_t* a, const CWideString& b) { return b.Compare(a) == 0; }
inline bool operator!=(const CWideString& a, const CWideString& b) { return !(a == b); }
inline bool operator!=(const CWideString& a, const char16_t* b) { return !(a == b); }
inline bool operator!=(const char16_t* a, const CWideString& b) { return !(a == b); }
inline bool operator<(const CWideString& a, const CWideString& b) { return a.Compare(b) < 0; }
inline bool operator<(const CWideString& a, const char16_t* b) { return a.Compare(b) < 0; }
inline bool operator<(const char16_t* a, const CWideString& b) { return b.Compare(a) > 0; }
inline bool operator<=(const CWideString& a, const CWideString& b) { return a.Compare(b) <= 0; }
inline bool operator<=(const CWideString& a, const char16_t* b) { return a.Compare(b) <= 0; }
inline bool operator<=(const char16_t* a, const CWideString& b) { return b.Compare(a) >= 0; }
inline bool operator>(const CWideString& a, const CWideString& b) { return a.Compare(b) > 0; }
inline bool operator>(const CWideString& a, const char16_t* b) { return a.Compare(b) > 0; }
inline bool operator>(const char16_t* a, const CWideString& b) { return b.Compare(a) < 0; }
inline bool operator>=(const CWideString& a, const CWideString& b) { return a.Compare(b) >= 0; }
inline bool operator>=(const CWideString& a, const char16_t* b) { return a.Compare(b) >= 0; }
inline bool operator>=(const char16_t* a, const CWideString& b) { return b.Compare(a) <= 0; }
bool operator==(const CWideString&, const wchar_t*) = delete;
bool operator==(const wchar_t*, const CWideString&) = delete;
bool operator!=(const CWideString&, const wchar_t*) = delete;
bool operator!=(const wchar_t*, const CWideString&) = delete;

// The index-th field (from 0) of a text whose fields are separated by one
// character; false (and output empty) when there are fewer fields; a null
// text gives false and leaves output alone.
bool ExtractSubString(CWideString& output, const char16_t* fullText, int index, char16_t separator);

// The framework's wide string is this one.
using CStringW = CWideString;

template <>
struct std::hash<CWideString>
{
    size_t operator()(const CWideString& s) const noexcept { return std::hash<std::u16string_view>()(s.View()); }
};
