#include "fbl/Errors.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "fbl/GDSImpl.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr int MessageBufferSize = 1024;

std::string Decimal(long value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

}  // namespace

StatusVector::StatusVector(const StatusVector& other)
{
    std::memcpy(m_words, other.m_words, sizeof m_words);
}

StatusVector& StatusVector::operator=(const StatusVector& other)
{
    if (this != &other)
    {
        std::memcpy(m_words, other.m_words, sizeof m_words);
        m_text.Empty();
        m_textBuilt = false;
    }
    return *this;
}

void StatusVector::Reset()
{
    std::memset(m_words, 0, sizeof m_words);
    m_text.Empty();
    m_textBuilt = false;
}

int StatusVector::SqlCode(GDSImpl& gds) const
{
    return static_cast<int>(gds.Call().isc_sqlcode(m_words));
}

const CWideString& StatusVector::ErrorText(GDSImpl& gds)
{
    if (m_textBuilt)
        return m_text;
    m_text = FromCodePage(RawErrorText(gds), CodePageUtf8);
    m_textBuilt = true;
    return m_text;
}

std::string StatusVector::RawErrorText(GDSImpl& gds)
{
    const EntryPoints& call = gds.Call();
    std::string text;
    char buffer[MessageBufferSize];

    int sql = SqlCode(gds);
    if (sql != -999)
    {
        buffer[0] = 0;
        call.isc_sql_interprete(static_cast<short>(sql), buffer, MessageBufferSize);
        buffer[MessageBufferSize - 1] = 0;
        text += "SQL Message : " + Decimal(sql) + "\n" + buffer + "\n\n";
    }
    text += "Engine Code    : " + Decimal(EngineCode()) + "\n";

    const ISC_STATUS* cursor = m_words;
    buffer[0] = 0;
    call.fb_interpret(buffer, MessageBufferSize, &cursor);
    buffer[MessageBufferSize - 1] = 0;
    text += "Engine Message :\n";
    text += buffer;
    // Each call moves the cursor past one message; the vector is at most 20 words.
    for (int guard = 0; guard < ISC_STATUS_LENGTH; ++guard)
    {
        buffer[0] = 0;
        if (call.fb_interpret(buffer, MessageBufferSize, &cursor) == 0)
            break;
        buffer[MessageBufferSize - 1] = 0;
        text += "\n";
        text += buffer;
    }
    text += "\n";
    return text;
}

ExceptionHelper::ExceptionHelper(const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
}

void ExceptionHelper::Build(const char* context, const char* format, va_list args)
{
    m_context = FromCodePage(context, CodePageAnsi);
    CWideString message;
    if (format != nullptr)
    {
        char buffer[MessageBufferSize];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        buffer[MessageBufferSize - 1] = 0;
        message = FromCodePage(static_cast<const char*>(buffer), CodePageAnsi);
    }
    m_message = u"*** FBL::Exception ***\n";
    if (!m_context.IsEmpty())
        m_message += u"Context: " + m_context + u"\n";
    if (!message.IsEmpty())
        m_message += u"Message: " + message + u"\n";
    m_message += u"\n";
}

ExceptionImpl::ExceptionImpl(const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
}

ExceptionImpl::ExceptionImpl(GDSImpl& gds, StatusVector& status, const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
    m_sqlCode = status.SqlCode(gds);
    m_engineCode = status.EngineCode();
    m_message += status.ErrorText(gds);
}

ExceptionImpl ExceptionImpl::FromText(const CWideString& text)
{
    ExceptionImpl e;
    e.m_context = text;
    return e;
}

}  // namespace fbl_internals

namespace FBL {

std::ostream& operator<<(std::ostream& out, const Exception& e)
{
    CWideString origin(e.Origin());
    CWideString message(e.ErrorMessage());
    return out << fbl_internals::ToUtf8(origin) << " :\n" << fbl_internals::ToUtf8(message);
}

}  // namespace FBL
