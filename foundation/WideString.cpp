#include "foundation/WideString.h"

#include "foundation/CaseMap.h"
#include "foundation/CodePage.h"
#include "foundation/FixedBlockAlloc.h"
#include "foundation/StringTable.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace
{
// The shared empty instance: a header with refs -1 followed by one NUL.
struct EmptyInstance
{
    CWideStringData header;
    char16_t nul[2];
};
constinit EmptyInstance g_empty = {{{-1}, 0, 0}, {0, 0}};

char16_t* EmptyText() { return g_empty.nul; }

constexpr int kPoolSizes[4] = {64, 128, 256, 512};
constexpr size_t kElementsPerBlock = 64;
// Longest text a buffer may hold; keeps every size computation in range.
constexpr int kMaxLength = (INT_MAX - static_cast<int>(sizeof(CWideStringData))) / 2 - 16;

size_t BufferBytes(int allocLength)
{
    return sizeof(CWideStringData) + (static_cast<size_t>(allocLength) + 1) * sizeof(char16_t);
}

#ifndef TELU_NO_POOLS
// Built on first use and never destroyed, so strings held by global objects
// stay valid while other globals are destroyed.
CFixedBlockAlloc* Pools()
{
    alignas(CFixedBlockAlloc) static unsigned char storage[4][sizeof(CFixedBlockAlloc)];
    static CFixedBlockAlloc* pools = [] {
        for (int i = 0; i < 4; ++i)
            new (storage[i]) CFixedBlockAlloc((BufferBytes(kPoolSizes[i]) + 3) / 4 * 4, kElementsPerBlock);
        return reinterpret_cast<CFixedBlockAlloc*>(storage[0]);
    }();
    return pools;
}

int PoolIndex(int allocLength)
{
    for (int i = 0; i < 4; ++i)
        if (allocLength == kPoolSizes[i])
            return i;
    return -1;
}
#endif

int AllocClass(int n)
{
    for (int size : kPoolSizes)
        if (n <= size)
            return size;
    return n;
}

std::atomic<int> g_failAfter{-1};

// A new buffer for n characters: refs 1, length n, NUL at n. n must be > 0.
CWideStringData* AllocData(int n)
{
    if (n < 0 || n > kMaxLength)
        throw std::bad_alloc();
    if (const int left = g_failAfter.load(std::memory_order_relaxed); left >= 0)
    {
        g_failAfter.store(left - 1, std::memory_order_relaxed);
        if (left == 0)
            throw std::bad_alloc();
    }
    const int alloc = AllocClass(n);
    void* memory;
#ifndef TELU_NO_POOLS
    const int pool = PoolIndex(alloc);
    memory = pool >= 0 ? Pools()[pool].Alloc() : ::operator new(BufferBytes(alloc));
#else
    memory = ::operator new(BufferBytes(alloc));
#endif
    auto* data = new (memory) CWideStringData;
    data->refs.store(1, std::memory_order_relaxed);
    data->length = n;
    data->allocLength = alloc;
    data->data()[n] = 0;
    return data;
}

void FreeData(CWideStringData* data)
{
#ifndef TELU_NO_POOLS
    const int pool = PoolIndex(data->allocLength);
    data->~CWideStringData();
    if (pool >= 0)
    {
        Pools()[pool].Free(data);
        return;
    }
#else
    data->~CWideStringData();
#endif
    ::operator delete(data);
}

int SafeLength(const char16_t* text)
{
    if (!text)
        return 0;
    size_t n = std::char_traits<char16_t>::length(text);
    if (n > static_cast<size_t>(kMaxLength))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

int ToInt(size_t n)
{
    if (n > static_cast<size_t>(kMaxLength))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

bool IsResourceId(const char16_t* text)
{
    return text && reinterpret_cast<uintptr_t>(text) < 0x10000;
}

bool InSet(const char16_t* set, char16_t c)
{
    return std::char_traits<char16_t>::find(set, std::char_traits<char16_t>::length(set), c) != nullptr;
}

int CompareUnits(std::u16string_view a, std::u16string_view b)
{
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::u16string NarrowAnsi(std::string_view text)
{
    std::u16string wide;
    QzOSAL::NarrowToUtf16(QzOSAL::CodePageAnsi, text, wide);
    return wide;
}
} // namespace

// ---------------------------------------------------------------------------
// Construction and lifetime

void CWideString::FailAllocationAfterForTest(int successfulAllocations)
{
    g_failAfter.store(successfulAllocations < 0 ? -1 : successfulAllocations, std::memory_order_relaxed);
}

void CWideString::Init() noexcept { m_pchData = EmptyText(); }

CWideString::CWideString() noexcept { Init(); }

CWideString::CWideString(const CWideString& other)
{
    CWideStringData* src = other.GetData();
    if (src->refs.load(std::memory_order_relaxed) >= 0)
    {
        src->refs.fetch_add(1, std::memory_order_relaxed);
        m_pchData = other.m_pchData;
    }
    else
    {
        Init();
        AssignCopy(other.m_pchData, src->length);
    }
}

CWideString::CWideString(CWideString&& other) noexcept
{
    // A locked buffer moves with its lock.
    m_pchData = other.m_pchData;
    other.Init();
}

CWideString::CWideString(const char16_t* text)
{
    Init();
    if (IsResourceId(text))
        LoadString(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
    else
        AssignCopy(text, SafeLength(text));
}

CWideString::CWideString(const char16_t* text, int count)
{
    Init();
    if (text && count > 0)
        AssignCopy(text, count);
}

CWideString::CWideString(std::u16string_view text)
{
    Init();
    AssignCopy(text.data(), ToInt(text.size()));
}

CWideString::CWideString(char16_t ch, int repeat)
{
    Init();
    if (repeat > 0)
    {
        CWideStringData* data = AllocData(repeat);
        std::fill_n(data->data(), repeat, ch);
        m_pchData = data->data();
    }
}

CWideString::CWideString(const char* text)
{
    Init();
    if (text && *text)
    {
        const std::u16string wide = NarrowAnsi(text);
        AssignCopy(wide.data(), ToInt(wide.size()));
    }
}

CWideString::CWideString(const char* text, int byteCount)
{
    Init();
    if (text && byteCount > 0)
    {
        const std::u16string wide = NarrowAnsi(std::string_view(text, static_cast<size_t>(byteCount)));
        AssignCopy(wide.data(), ToInt(wide.size()));
    }
}

CWideString::~CWideString() { Release(); }

void CWideString::Release() noexcept
{
    CWideStringData* data = GetData();
    if (m_pchData != EmptyText())
    {
        if (data->refs.fetch_sub(1, std::memory_order_acq_rel) <= 1)
            FreeData(data);
        Init();
    }
}

const CWideString& CWideString::GetEmptyString()
{
    static const CWideString* empty = new CWideString;
    return *empty;
}

CWideString CWideString::FromResource(uint32_t id)
{
    CWideString s;
    s.LoadString(id);
    return s;
}

CWideString CWideString::FromUtf8(std::string_view utf8)
{
    CWideString s;
    if (utf8.empty())
        return s;
    // Decoded straight into the string's own buffer: never more units than bytes.
    CWideStringData* data = AllocData(ToInt(utf8.size()));
    s.m_pchData = data->data();
    const int length = static_cast<int>(QzOSAL::Utf8ToUtf16Buffer(utf8, s.m_pchData));
    data->length = length;
    s.m_pchData[length] = 0;
    // A long text of multi-byte characters gives back what it did not use.
    if (AllocClass(length) < data->allocLength / 2)
        s.FreeExtra();
    return s;
}

std::string CWideString::ToUtf8() const { return QzOSAL::Utf16ToUtf8(View()); }

// ---------------------------------------------------------------------------
// Buffer management

// Gives this string a private buffer before a change; the new buffer is taken
// before the shared one is let go, so a failure leaves the string intact.
void CWideString::CopyBeforeWrite()
{
    CWideStringData* data = GetData();
    if (data->refs.load(std::memory_order_acquire) > 1)
    {
        CWideStringData* copy = AllocData(data->length);
        std::memcpy(copy->data(), m_pchData, (static_cast<size_t>(data->length) + 1) * sizeof(char16_t));
        Release();
        m_pchData = copy->data();
    }
}

// Replaces the whole text: in the own buffer when it is private and large
// enough, else in a new one taken before the old one goes.
void CWideString::AssignCopy(const char16_t* text, int count)
{
    if (count <= 0)
    {
        Empty();
        return;
    }
    // The source may lie inside the own buffer.
    CWideStringData* data = GetData();
    if (data->refs.load(std::memory_order_acquire) > 1 || count > data->allocLength)
    {
        const bool locked = data->refs.load(std::memory_order_relaxed) == -1 && m_pchData != EmptyText();
        CWideStringData* fresh = AllocData(count);
        std::memcpy(fresh->data(), text, static_cast<size_t>(count) * sizeof(char16_t));
        Release();
        m_pchData = fresh->data();
        if (locked)
            fresh->refs.store(-1, std::memory_order_relaxed);
        return;
    }
    std::memmove(m_pchData, text, static_cast<size_t>(count) * sizeof(char16_t));
    data->length = count;
    m_pchData[count] = 0;
}

void CWideString::Empty()
{
    CWideStringData* data = GetData();
    if (data->length == 0)
        return;
    if (data->refs.load(std::memory_order_relaxed) == -1)
    {
        data->length = 0;
        m_pchData[0] = 0;
        return;
    }
    Release();
}

CWideString& CWideString::operator=(const CWideString& other)
{
    if (m_pchData == other.m_pchData)
        return *this;
    CWideStringData* mine = GetData();
    CWideStringData* src = other.GetData();
    const bool mineLocked = mine->refs.load(std::memory_order_relaxed) == -1 && m_pchData != EmptyText();
    if (mineLocked || src->refs.load(std::memory_order_relaxed) < 0)
    {
        AssignCopy(other.m_pchData, src->length);
    }
    else
    {
        src->refs.fetch_add(1, std::memory_order_relaxed);
        Release();
        m_pchData = other.m_pchData;
    }
    return *this;
}

CWideString& CWideString::operator=(CWideString&& other) noexcept
{
    if (this == &other)
        return *this;
    CWideStringData* mine = GetData();
    const bool mineLocked = mine->refs.load(std::memory_order_relaxed) == -1 && m_pchData != EmptyText();
    const bool otherLocked =
        other.GetData()->refs.load(std::memory_order_relaxed) == -1 && other.m_pchData != EmptyText();
    if (mineLocked || otherLocked)
    {
        // Keep the copy semantics of locked buffers; fall back to swapping
        // only if copying cannot allocate.
        try
        {
            *this = static_cast<const CWideString&>(other);
            return *this;
        }
        catch (...)
        {
        }
    }
    std::swap(m_pchData, other.m_pchData);
    other.Release();
    return *this;
}

CWideString& CWideString::operator=(const char16_t* text)
{
    if (IsResourceId(text))
        LoadString(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
    else
        AssignCopy(text, SafeLength(text));
    return *this;
}

CWideString& CWideString::operator=(std::u16string_view text)
{
    AssignCopy(text.data(), ToInt(text.size()));
    return *this;
}

CWideString& CWideString::operator=(char16_t ch)
{
    AssignCopy(&ch, 1);
    return *this;
}

CWideString& CWideString::operator=(const char* text)
{
    if (!text || !*text)
    {
        Empty();
        return *this;
    }
    const std::u16string wide = NarrowAnsi(text);
    AssignCopy(wide.data(), ToInt(wide.size()));
    return *this;
}

void CWideString::SetAt(int index, char16_t ch)
{
    CopyBeforeWrite();
    m_pchData[index] = ch;
}

char16_t* CWideString::GetBuffer(int minLength)
{
    CWideStringData* data = GetData();
    if (data->refs.load(std::memory_order_acquire) > 1 || minLength > data->allocLength)
    {
        const int length = data->length;
        const int needed = std::max(minLength, length);
        if (needed == 0)
            return m_pchData; // the empty instance; nothing can be written
        CWideStringData* fresh = AllocData(needed);
        std::memcpy(fresh->data(), m_pchData, (static_cast<size_t>(length) + 1) * sizeof(char16_t));
        fresh->length = length;
        Release();
        m_pchData = fresh->data();
    }
    return m_pchData;
}

void CWideString::ReleaseBuffer(int newLength)
{
    CopyBeforeWrite();
    CWideStringData* data = GetData();
    if (m_pchData == EmptyText())
        return;
    if (newLength < 0)
    {
        // Never look past the buffer for the NUL.
        const size_t nul = std::u16string_view(m_pchData, static_cast<size_t>(data->allocLength)).find(u'\0');
        newLength = nul == std::u16string_view::npos ? data->allocLength : static_cast<int>(nul);
    }
    newLength = std::min(newLength, data->allocLength);
    data->length = newLength;
    m_pchData[newLength] = 0;
}

char16_t* CWideString::GetBufferSetLength(int newLength)
{
    newLength = std::max(newLength, 0);
    GetBuffer(newLength);
    if (m_pchData != EmptyText())
    {
        GetData()->length = newLength;
        m_pchData[newLength] = 0;
    }
    return m_pchData;
}

void CWideString::FreeExtra()
{
    CWideStringData* data = GetData();
    if (data->length < data->allocLength && AllocClass(data->length) < data->allocLength)
    {
        CWideStringData* fresh = AllocData(data->length);
        std::memcpy(fresh->data(), m_pchData, static_cast<size_t>(data->length) * sizeof(char16_t));
        Release();
        m_pchData = fresh->data();
    }
    else if (data->length == 0)
    {
        Release();
    }
}

char16_t* CWideString::LockBuffer()
{
    char16_t* p = GetBuffer(0);
    if (m_pchData != EmptyText())
        GetData()->refs.store(-1, std::memory_order_relaxed);
    return p;
}

void CWideString::UnlockBuffer()
{
    if (m_pchData != EmptyText())
        GetData()->refs.store(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Concatenation

CWideString ConcatStrings(const char16_t* a, int na, const char16_t* b, int nb)
{
    CWideString result;
    const int64_t total = static_cast<int64_t>(na) + nb;
    if (total == 0)
        return result;
    if (total > kMaxLength)
        throw std::bad_alloc();
    CWideStringData* data = AllocData(static_cast<int>(total));
    std::memcpy(data->data(), a, static_cast<size_t>(na) * sizeof(char16_t));
    std::memcpy(data->data() + na, b, static_cast<size_t>(nb) * sizeof(char16_t));
    result.m_pchData = data->data();
    return result;
}

// The growing half of ConcatInPlace (its room-left half is inline).
void CWideString::ConcatGrow(const char16_t* text, int count)
{
    CWideStringData* data = GetData();
    const int length = data->length;
    const int32_t refs = data->refs.load(std::memory_order_acquire);
    if (static_cast<int64_t>(length) + count > kMaxLength)
        throw std::bad_alloc();
    const int newLength = length + count;
    const bool locked = refs == -1 && m_pchData != EmptyText();
    // Past the largest pool class a growing text doubles its buffer, so that
    // a run of appends copies it a bounded number of times.
    int capacity = newLength;
    if (data->allocLength >= kPoolSizes[3] && m_pchData != EmptyText())
        capacity = static_cast<int>(std::clamp<int64_t>(int64_t{data->allocLength} * 2, newLength, kMaxLength));
    CWideStringData* fresh = AllocData(capacity);
    fresh->length = newLength;
    fresh->data()[newLength] = 0;
    std::memcpy(fresh->data(), m_pchData, static_cast<size_t>(length) * sizeof(char16_t));
    std::memcpy(fresh->data() + length, text, static_cast<size_t>(count) * sizeof(char16_t));
    Release();
    m_pchData = fresh->data();
    if (locked)
        fresh->refs.store(-1, std::memory_order_relaxed);
}

void CWideString::Append(const char16_t* text, int count)
{
    if (text)
        ConcatInPlace(text, count);
}

CWideString& CWideString::operator+=(const CWideString& other)
{
    const bool locked = GetData()->refs.load(std::memory_order_relaxed) == -1 && m_pchData != EmptyText();
    if (IsEmpty() && !locked)
        return *this = other;
    ConcatInPlace(other.m_pchData, other.GetLength());
    return *this;
}

CWideString& CWideString::operator+=(std::u16string_view text)
{
    ConcatInPlace(text.data(), ToInt(text.size()));
    return *this;
}

CWideString& CWideString::operator+=(char16_t ch)
{
    ConcatInPlace(&ch, 1);
    return *this;
}

CWideString operator+(const CWideString& a, const CWideString& b)
{
    return ConcatStrings(a, a.GetLength(), b, b.GetLength());
}

CWideString operator+(const CWideString& a, const char16_t* b)
{
    return ConcatStrings(a, a.GetLength(), b, SafeLength(b));
}

CWideString operator+(const char16_t* a, const CWideString& b)
{
    return ConcatStrings(a, SafeLength(a), b, b.GetLength());
}

CWideString operator+(const CWideString& a, char16_t b) { return ConcatStrings(a, a.GetLength(), &b, 1); }

CWideString operator+(char16_t a, const CWideString& b) { return ConcatStrings(&a, 1, b, b.GetLength()); }

// ---------------------------------------------------------------------------
// Comparison

int CWideString::Compare(const char16_t* text) const
{
    return CompareUnits(View(), text ? std::u16string_view(text) : std::u16string_view());
}

int CWideString::CompareNoCase(const char16_t* text) const
{
    return QzOSAL::CompareNoCase(View(), text ? std::u16string_view(text) : std::u16string_view());
}

int CWideString::Collate(const char16_t* text) const { return Compare(text); }

int CWideString::CollateNoCase(const char16_t* text) const { return CompareNoCase(text); }

// ---------------------------------------------------------------------------
// Substrings and search

CWideString CWideString::Mid(int first, int count) const
{
    const int length = GetLength();
    first = std::max(first, 0);
    count = std::max(count, 0);
    if (first > length)
        return CWideString();
    if (static_cast<int64_t>(first) + count > length)
        count = length - first;
    if (first == 0 && count == length)
        return *this;
    return CWideString(m_pchData + first, count);
}

CWideString CWideString::Mid(int first) const
{
    first = std::max(first, 0);
    return Mid(first, GetLength() - std::min(first, GetLength()));
}

CWideString CWideString::Left(int count) const
{
    count = std::max(count, 0);
    if (count >= GetLength())
        return *this;
    return CWideString(m_pchData, count);
}

CWideString CWideString::Right(int count) const
{
    count = std::max(count, 0);
    const int length = GetLength();
    if (count >= length)
        return *this;
    return CWideString(m_pchData + length - count, count);
}

CWideString CWideString::SpanIncluding(const char16_t* set) const
{
    int n = 0;
    while (set && n < GetLength() && InSet(set, m_pchData[n]))
        ++n;
    return Left(n);
}

CWideString CWideString::SpanExcluding(const char16_t* set) const
{
    int n = 0;
    while (n < GetLength() && !(set && InSet(set, m_pchData[n])))
        ++n;
    return Left(n);
}

int CWideString::Find(char16_t ch, int start) const
{
    const int length = GetLength();
    if (start < 0 || start >= length)
        return -1;
    const size_t pos = View().find(ch, static_cast<size_t>(start));
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CWideString::Find(const char16_t* text, int start) const
{
    const int length = GetLength();
    if (start < 0 || start > length)
        return -1;
    const std::u16string_view needle = text ? std::u16string_view(text) : std::u16string_view();
    const size_t pos = View().find(needle, static_cast<size_t>(start));
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CWideString::ReverseFind(char16_t ch) const
{
    const size_t pos = View().rfind(ch);
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CWideString::FindOneOf(const char16_t* set) const
{
    if (!set)
        return -1;
    const size_t pos = View().find_first_of(std::u16string_view(set));
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int CWideString::ReverseFindOneOf(const char16_t* set) const
{
    if (!set)
        return -1;
    const size_t pos = View().find_last_of(std::u16string_view(set));
    return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

bool CWideString::StartsWith(const char16_t* text) const
{
    if (!text || !*text)
        return false;
    const std::u16string_view t(text);
    return t.size() <= static_cast<size_t>(GetLength()) && View().substr(0, t.size()) == t;
}

bool CWideString::EndsWith(const char16_t* text) const
{
    if (!text || !*text)
        return false;
    const std::u16string_view t(text);
    return t.size() <= static_cast<size_t>(GetLength()) && View().substr(GetLength() - t.size()) == t;
}

// ---------------------------------------------------------------------------
// Changing the text

void CWideString::MakeUpper()
{
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    QzOSAL::ToUpperInPlace(m_pchData, static_cast<size_t>(GetLength()));
}

void CWideString::MakeLower()
{
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    QzOSAL::ToLowerInPlace(m_pchData, static_cast<size_t>(GetLength()));
}

void CWideString::MakeReverse()
{
    if (GetLength() < 2)
        return;
    CopyBeforeWrite();
    std::reverse(m_pchData, m_pchData + GetLength());
}

int CWideString::Replace(char16_t oldCh, char16_t newCh)
{
    if (oldCh == newCh)
        return 0;
    const int first = Find(oldCh);
    if (first < 0)
        return 0;
    CopyBeforeWrite();
    int count = 0;
    for (int i = first; i < GetLength(); ++i)
        if (m_pchData[i] == oldCh)
        {
            m_pchData[i] = newCh;
            ++count;
        }
    return count;
}

int CWideString::Replace(const char16_t* oldText, const char16_t* newText)
{
    if (!oldText || !*oldText)
        return 0;
    // Either argument may point into this string's buffer.
    const std::u16string from(oldText);
    const std::u16string to(newText ? newText : u"");
    const std::u16string_view text = View();
    int count = 0;
    for (size_t pos = text.find(from); pos != std::u16string_view::npos; pos = text.find(from, pos + from.size()))
        ++count;
    if (count == 0)
        return 0;
    const int64_t newLength = GetLength() + (static_cast<int64_t>(to.size()) - static_cast<int64_t>(from.size())) * count;
    if (newLength > kMaxLength)
        throw std::bad_alloc();
    std::u16string result;
    result.reserve(static_cast<size_t>(newLength));
    size_t last = 0;
    for (size_t pos = text.find(from); pos != std::u16string_view::npos; pos = text.find(from, pos + from.size()))
    {
        result.append(text.substr(last, pos - last));
        result.append(to);
        last = pos + from.size();
    }
    result.append(text.substr(last));
    AssignCopy(result.data(), static_cast<int>(result.size()));
    return count;
}

int CWideString::Remove(char16_t ch)
{
    const int first = Find(ch);
    if (first < 0)
        return 0;
    CopyBeforeWrite();
    const int length = GetLength();
    char16_t* end = std::remove(m_pchData + first, m_pchData + length, ch);
    const int newLength = static_cast<int>(end - m_pchData);
    GetData()->length = newLength;
    m_pchData[newLength] = 0;
    return length - newLength;
}

int CWideString::Insert(int index, char16_t ch)
{
    const char16_t text[2] = {ch, 0};
    return Insert(index, text);
}

int CWideString::Insert(int index, const char16_t* text)
{
    const int count = SafeLength(text);
    const int length = GetLength();
    index = std::clamp(index, 0, length);
    if (count == 0)
        return length;
    if (static_cast<int64_t>(length) + count > kMaxLength)
        throw std::bad_alloc();
    std::u16string result;
    result.reserve(static_cast<size_t>(length + count));
    result.append(m_pchData, static_cast<size_t>(index));
    result.append(text, static_cast<size_t>(count));
    result.append(m_pchData + index, static_cast<size_t>(length - index));
    AssignCopy(result.data(), static_cast<int>(result.size()));
    return GetLength();
}

int CWideString::Delete(int index, int count)
{
    const int length = GetLength();
    index = std::max(index, 0);
    if (count > 0 && index < length)
    {
        // A count reaching past the end removes the rest, never more.
        count = std::min(count, length - index);
        CopyBeforeWrite();
        std::memmove(m_pchData + index, m_pchData + index + count,
                     static_cast<size_t>(length - index - count + 1) * sizeof(char16_t));
        GetData()->length = length - count;
    }
    return length;
}

void CWideString::TrimRightIf(const std::function<bool(char16_t)>& match)
{
    int end = GetLength();
    while (end > 0 && match(m_pchData[end - 1]))
        --end;
    if (end < GetLength())
    {
        CopyBeforeWrite();
        GetData()->length = end;
        m_pchData[end] = 0;
    }
}

void CWideString::TrimLeftIf(const std::function<bool(char16_t)>& match)
{
    const int length = GetLength();
    int start = 0;
    while (start < length && match(m_pchData[start]))
        ++start;
    if (start > 0)
    {
        CopyBeforeWrite();
        std::memmove(m_pchData, m_pchData + start, static_cast<size_t>(length - start + 1) * sizeof(char16_t));
        GetData()->length = length - start;
    }
}

void CWideString::TrimRight() { TrimRightIf(&QzOSAL::IsSpace); }
void CWideString::TrimLeft() { TrimLeftIf(&QzOSAL::IsSpace); }
void CWideString::Trim()
{
    TrimRight();
    TrimLeft();
}
void CWideString::TrimRight(char16_t ch)
{
    TrimRightIf([ch](char16_t c) { return c == ch; });
}
void CWideString::TrimLeft(char16_t ch)
{
    TrimLeftIf([ch](char16_t c) { return c == ch; });
}
void CWideString::Trim(char16_t ch)
{
    TrimRight(ch);
    TrimLeft(ch);
}
void CWideString::TrimRight(const char16_t* set)
{
    if (set && *set)
        TrimRightIf([set](char16_t c) { return InSet(set, c); });
}
void CWideString::TrimLeft(const char16_t* set)
{
    if (set && *set)
        TrimLeftIf([set](char16_t c) { return InSet(set, c); });
}
void CWideString::Trim(const char16_t* set)
{
    TrimRight(set);
    TrimLeft(set);
}

// ---------------------------------------------------------------------------
// Formatting and numbers

namespace
{
// The formatted text up to its first NUL, as a NUL-terminated buffer would
// give it (a "%c" of 0 ends the text).
int FormattedLength(const std::u16string& out)
{
    return ToInt(std::min(out.size(), out.find(u'\0')));
}
} // namespace

void CWideString::FormatV(const char16_t* format, std::span<const CFormatArg> args)
{
    std::u16string out;
    out.reserve(128);
    QzFormatAppend(out, format, args);
    AssignCopy(out.data(), FormattedLength(out));
}

void CWideString::AppendFormatV(const char16_t* format, std::span<const CFormatArg> args)
{
    std::u16string out;
    out.reserve(128);
    QzFormatAppend(out, format, args);
    ConcatInPlace(out.data(), FormattedLength(out));
}

void CWideString::FormatMessageV(const char16_t* format, std::span<const CFormatArg> args)
{
    std::u16string out;
    QzFormatMessageAppend(out, format, args);
    AssignCopy(out.data(), ToInt(out.size()));
}

bool CWideString::FormatSystemMessage(uint32_t errorCode)
{
    const QzOSAL::SystemMessageSource source = QzOSAL::GetSystemMessageSource();
    std::u16string text;
    if (!source || !source(errorCode, text) || text.empty())
        return false;
    AssignCopy(text.data(), ToInt(text.size()));
    return true;
}

bool CWideString::LoadString(uint32_t id)
{
    const char16_t* text = QzOSAL::FindStringResource(id);
    if (!text)
    {
        Empty();
        return false;
    }
    AssignCopy(text, SafeLength(text));
    return !IsEmpty();
}

void CWideString::FromInt(int32_t value) { Format(u"%i", value); }
void CWideString::FromUInt(uint32_t value) { Format(u"%u", value); }
void CWideString::FromDouble(double value) { Format(u"%f", value); }
void CWideString::FromFloat(float value) { Format(u"%f", static_cast<double>(value)); }
void CWideString::FromInt64(int64_t value) { Format(u"%I64i", value); }

namespace
{
// The numeric prefix of the text in ASCII after leading white space; stops at
// the first character that is not ASCII.
std::string AsciiPrefix(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && QzOSAL::IsSpace(text[i]))
        ++i;
    std::string out;
    for (; i < text.size() && text[i] < 0x80 && text[i] > 0x20; ++i)
        out.push_back(static_cast<char>(text[i]));
    return out;
}

// strtoul-style parse: sign, base prefix, digits. Saturates on overflow.
bool ParseInteger(std::string_view s, int base, bool& negative, uint64_t& value, bool& overflow)
{
    size_t i = 0;
    negative = false;
    overflow = false;
    value = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    if ((base == 0 || base == 16) && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
    {
        const char c = i + 2 < s.size() ? s[i + 2] : '\0';
        if (std::isxdigit(static_cast<unsigned char>(c)))
        {
            i += 2;
            base = 16;
        }
    }
    if (base == 0)
        base = (i < s.size() && s[i] == '0') ? 8 : 10;
    if (base < 2 || base > 36)
        return false;
    bool any = false;
    for (; i < s.size(); ++i)
    {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            break;
        if (digit >= base)
            break;
        any = true;
        if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            overflow = true;
        else
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return any;
}
} // namespace

uint32_t CWideString::ToULong(int base) const
{
    bool negative, overflow;
    uint64_t value;
    if (!ParseInteger(AsciiPrefix(View()), base, negative, value, overflow))
        return 0;
    if (overflow || value > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    const uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

int32_t CWideString::ToLong(int base) const
{
    bool negative, overflow;
    uint64_t value;
    if (!ParseInteger(AsciiPrefix(View()), base, negative, value, overflow))
        return 0;
    if (negative)
        return (overflow || value > 0x80000000ull) ? std::numeric_limits<int32_t>::min()
                                                   : static_cast<int32_t>(-static_cast<int64_t>(value));
    return (overflow || value > 0x7FFFFFFFull) ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

int64_t CWideString::ToInt64() const
{
    bool negative, overflow;
    uint64_t value;
    if (!ParseInteger(AsciiPrefix(View()), 10, negative, value, overflow))
        return 0;
    if (negative)
        return (overflow || value > 0x8000000000000000ull) ? std::numeric_limits<int64_t>::min()
                                                           : static_cast<int64_t>(0 - value);
    return (overflow || value > 0x7FFFFFFFFFFFFFFFull) ? std::numeric_limits<int64_t>::max()
                                                       : static_cast<int64_t>(value);
}

double CWideString::ToDouble() const
{
    std::string s = AsciiPrefix(View());
    size_t start = 0;
    if (!s.empty() && s[0] == '+')
        start = 1;
    double value = 0.0;
    const char* first = s.data() + start;
    const char* last = s.data() + s.size();
    if (first < last && *first != '-' && *first != '+')
    {
        auto r = std::from_chars(first, last, value);
        if (r.ec == std::errc::result_out_of_range)
            return HUGE_VAL;
        return r.ec == std::errc() ? value : 0.0;
    }
    if (first < last && *first == '-' && start == 0)
    {
        auto r = std::from_chars(first, last, value);
        if (r.ec == std::errc::result_out_of_range)
            return -HUGE_VAL;
        return r.ec == std::errc() ? value : 0.0;
    }
    return 0.0;
}

float CWideString::ToFloat() const { return static_cast<float>(ToDouble()); }

// ---------------------------------------------------------------------------
// Splitting

bool CWideString::Split(char16_t separator, std::vector<CWideString>& fields) const
{
    const char16_t sep[2] = {separator, 0};
    return Split(sep, fields);
}

bool CWideString::Split(const char16_t* separator, std::vector<CWideString>& fields) const
{
    fields.clear();
    const int length = GetLength();
    const int sepLength = SafeLength(separator);
    if (length == 0)
        return true;
    if (sepLength == 0)
    {
        fields.push_back(*this);
        return true;
    }
    int b = 0;
    for (int a = Find(separator, 0); a >= 0; a = Find(separator, b))
    {
        if (!(a == 0 && b == 0))
            fields.push_back(Mid(b, a - b));
        b = a + sepLength;
        if (b > length)
            break;
    }
    if (b < length)
        fields.push_back(Mid(b));
    return true;
}

int CWideString::GetTextLength() const { return static_cast<int>(std::char_traits<char16_t>::length(m_pchData)); }

bool ExtractSubString(CWideString& output, const char16_t* fullText, int index, char16_t separator)
{
    if (!fullText)
        return false;
    const char16_t* p = fullText;
    while (index-- > 0)
    {
        const char16_t* next = p;
        while (*next && *next != separator)
            ++next;
        if (!*next)
        {
            output.Empty();
            return false;
        }
        p = next + 1;
    }
    const char16_t* end = p;
    while (*end && *end != separator)
        ++end;
    output = CWideString(p, static_cast<int>(end - p));
    return true;
}
