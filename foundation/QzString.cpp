#include "foundation/QzString.h"

#include "foundation/CodePage.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QzOSAL
{
// ---------------------------------------------------------------------------
// QzWString

QzWString::QzWString(int codePage) : m_codePage(codePage) {}

QzWString::QzWString(const char16_t* text) : m_codePage(CodePageAnsi) { *this = text; }

QzWString::QzWString(const char* text, int codePage) : m_codePage(codePage) { SetNarrow(text); }

QzWString::QzWString(const QzAString* other) : m_codePage(other ? other->GetTargetCodePage() : CodePageAnsi)
{
    if (other && other->HasText())
        SetNarrow(other->GetText());
}

QzWString::QzWString(const QzWString& other)
    : m_text(other.m_text), m_hasText(other.m_hasText), m_codePage(other.m_codePage)
{
}

QzWString& QzWString::operator=(const QzWString& other)
{
    if (this != &other)
    {
        m_text = other.m_text;
        m_hasText = other.m_hasText;
        m_codePage = other.m_codePage;
    }
    return *this;
}

QzWString::~QzWString() = default;

QzWString& QzWString::operator=(const char16_t* text)
{
    if (text)
    {
        m_text = text;
        m_hasText = true;
    }
    else
    {
        m_text.clear();
        m_hasText = false;
    }
    return *this;
}

QzWString& QzWString::operator=(const char* text)
{
    SetNarrow(text);
    return *this;
}

void QzWString::SetNarrow(const char* text)
{
    m_text.clear();
    m_hasText = false;
    if (!text || !*text)
        return;
    try
    {
        std::u16string wide;
        if (NarrowToUtf16(m_codePage, text, wide) && !wide.empty())
        {
            m_text = std::move(wide);
            m_hasText = true;
        }
    }
    catch (const std::bad_alloc&)
    {
        m_text.clear();
        m_hasText = false;
    }
}

const char16_t* QzWString::GetText() const { return m_hasText ? m_text.c_str() : u""; }

int QzWString::GetLength() const
{
    return m_hasText ? static_cast<int>(std::char_traits<char16_t>::length(m_text.c_str())) : 0;
}

char16_t* QzWString::GetBuffer(int n)
{
    if (m_fixed)
        return m_fixed.get();
    if (n < 0)
        return nullptr;
    m_fixed.reset(new (std::nothrow) char16_t[static_cast<size_t>(n) + 1]);
    if (!m_fixed)
        return nullptr;
    const size_t count = std::min(static_cast<size_t>(GetLength()), static_cast<size_t>(n));
    std::copy_n(GetText(), count, m_fixed.get());
    m_fixed[count] = 0;
    return m_fixed.get();
}

void QzWString::ReleaseBuffer()
{
    if (!m_fixed)
        return;
    auto fixed = std::move(m_fixed);
    *this = static_cast<const char16_t*>(fixed.get());
}

// ---------------------------------------------------------------------------
// QzAString

QzAString::QzAString(int targetCodePage, int sourceCodePage) : m_target(targetCodePage), m_source(sourceCodePage) {}

QzAString::QzAString(const char16_t* text, int codePage) : m_target(codePage), m_source(codePage) { SetWide(text); }

QzAString::QzAString(const char* text, int targetCodePage, int sourceCodePage)
    : m_target(targetCodePage), m_source(sourceCodePage)
{
    SetNarrow(text, m_source);
}

QzAString::QzAString(const QzAString* other, int codePage) : m_target(codePage), m_source(codePage)
{
    if (other && other->HasText())
        SetNarrow(other->GetText(), other->GetTargetCodePage());
}

QzAString::QzAString(const QzAString& other)
    : m_text(other.m_text), m_hasText(other.m_hasText), m_target(other.m_target), m_source(other.m_source)
{
}

QzAString& QzAString::operator=(const QzAString& other)
{
    if (this != &other)
    {
        m_text = other.m_text;
        m_hasText = other.m_hasText;
        m_target = other.m_target;
        m_source = other.m_source;
    }
    return *this;
}

QzAString::~QzAString() = default;

QzAString& QzAString::operator=(const char16_t* text)
{
    SetWide(text);
    return *this;
}

QzAString& QzAString::operator=(const char* text)
{
    SetNarrow(text, m_source);
    return *this;
}

void QzAString::SetWide(const char16_t* text)
{
    m_text.clear();
    m_hasText = false;
    if (!text || !*text)
        return;
    try
    {
        std::string narrow;
        if (Utf16ToNarrow(m_target, text, narrow) && !narrow.empty())
        {
            m_text = std::move(narrow);
            m_hasText = true;
        }
    }
    catch (const std::bad_alloc&)
    {
        m_text.clear();
        m_hasText = false;
    }
}

void QzAString::SetNarrow(const char* text, int fromCodePage)
{
    m_text.clear();
    m_hasText = false;
    if (!text || !*text)
        return;
    const int from = fromCodePage == CodePageAnsi ? GetAnsiCodePage() : fromCodePage;
    const int to = m_target == CodePageAnsi ? GetAnsiCodePage() : m_target;
    if (from == to)
    {
        m_text = text;
        m_hasText = true;
        return;
    }
    try
    {
        std::u16string wide;
        if (!NarrowToUtf16(from, text, wide) || wide.empty())
            return;
        std::string narrow;
        if (Utf16ToNarrow(to, wide, narrow) && !narrow.empty())
        {
            m_text = std::move(narrow);
            m_hasText = true;
        }
    }
    catch (const std::bad_alloc&)
    {
        m_text.clear();
        m_hasText = false;
    }
}

const char* QzAString::GetText() const { return m_hasText ? m_text.c_str() : ""; }

int QzAString::GetLength() const { return m_hasText ? static_cast<int>(std::strlen(m_text.c_str())) : 0; }

char* QzAString::GetBuffer(int n)
{
    if (m_fixed)
        return m_fixed.get();
    if (n < 0)
        return nullptr;
    m_fixed.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!m_fixed)
        return nullptr;
    const size_t count = std::min(static_cast<size_t>(GetLength()), static_cast<size_t>(n));
    std::memcpy(m_fixed.get(), GetText(), count);
    m_fixed[count] = 0;
    return m_fixed.get();
}

void QzAString::ReleaseBuffer()
{
    if (!m_fixed)
        return;
    auto fixed = std::move(m_fixed);
    SetNarrow(fixed.get(), m_source);
}
} // namespace QzOSAL
