#include <cstdio>
#include <cstring>

#include "foundation/CodePage.h"
#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {

constexpr int MessageBufferSize = 1024;

std::string Narrow(const char16_t* text)
{
    std::string out;
    if (text != nullptr)
        QzOSAL::Utf16ToNarrow(QzOSAL::CodePageAnsi, std::u16string_view(text), out);
    return out;
}

}  // namespace

ExceptionHelper::ExceptionHelper(const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
}

void ExceptionHelper::Build(const char* context, const char* format, va_list args)
{
    m_context = context != nullptr ? context : "";
    std::string message;
    if (format != nullptr)
    {
        char buffer[MessageBufferSize];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        buffer[MessageBufferSize - 1] = 0;
        message = buffer;
    }
    m_text = "*** FBL::Exception ***\n";
    if (!m_context.empty())
        m_text += "Context: " + m_context + "\n";
    if (!message.empty())
        m_text += "Message: " + message + "\n";
    m_text += "\n";
}

void ExceptionHelper::CopyFrom(const ::FBL::Exception& e)
{
    m_context = Narrow(e.Origin());
    m_text = Narrow(e.ErrorMessage());
}

ExceptionHelper ExceptionHelper::From(const ::FBL::Exception& e)
{
    ExceptionHelper copy;
    copy.CopyFrom(e);
    return copy;
}

ExceptionImpl::ExceptionImpl(const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
}

ExceptionImpl::ExceptionImpl(StatusVector& status, const char* context, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Build(context, format, args);
    va_end(args);
    auto& gds = GDS::Call().Impl();
    m_sqlCode = status.SqlCode(gds);
    m_engineCode = status.EngineCode();
    // The engine's text is in the connection's character set, the ANSI
    // code page: its bytes pass unchanged.
    m_text += status.RawErrorText(gds);
}

ExceptionImpl ExceptionImpl::From(const ::FBL::Exception& e)
{
    ExceptionImpl copy;
    copy.CopyFrom(e);
    copy.m_sqlCode = e.SqlCode();
    copy.m_engineCode = e.EngineCode();
    return copy;
}

ExceptionImpl ExceptionImpl::FromContext(const std::string& context)
{
    ExceptionImpl e;
    e.m_context = context;
    e.m_text = "*** FBL::Exception ***\n";
    if (!context.empty())
        e.m_text += "Context: " + context + "\n";
    e.m_text += "\n";
    return e;
}

void Fail(const char* context, const char* message)
{
    throw ExceptionImpl(context, "%s", message);
}

}  // namespace drusk::fbl_internals
