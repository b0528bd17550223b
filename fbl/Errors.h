#pragma once
// The exceptions of the client layer and the status vector every client call fills.
#include <ibase.h>

#include <cstdarg>
#include <string>

#include "fbl/Exception.h"
#include "foundation/WideString.h"

namespace fbl_internals {

class GDSImpl;

// The client library's status vector with its readable text, built once.
class StatusVector
{
public:
    StatusVector() { Reset(); }
    // A copy has the same words and no text yet.
    StatusVector(const StatusVector& other);
    StatusVector& operator=(const StatusVector& other);

    void Reset();
    bool Errors() const { return m_words[0] == 1 && m_words[1] > 0; }
    int EngineCode() const { return m_words[0] == 1 ? static_cast<int>(m_words[1]) : 0; }
    int SqlCode(GDSImpl& gds) const;
    // Built on the first call (the client library interprets the words), then cached.
    const CWideString& ErrorText(GDSImpl& gds);
    // The same text as the client library gives it, bytes unchanged.
    std::string RawErrorText(GDSImpl& gds);
    bool HasText() const { return m_textBuilt; }

    ISC_STATUS* Self() { return m_words; }
    operator ISC_STATUS*() { return m_words; }
    const ISC_STATUS* Words() const { return m_words; }

private:
    ISC_STATUS m_words[ISC_STATUS_LENGTH];
    CWideString m_text;
    bool m_textBuilt = false;
};

// A failure found by the layer itself or by the date and time values: no codes.
class ExceptionHelper : public FBL::Exception
{
public:
    // Context and printf-style message in the ANSI code page; either may be null.
    ExceptionHelper(const char* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ExceptionHelper(const ExceptionHelper&) = default;
    ExceptionHelper& operator=(const ExceptionHelper&) = default;

    const char16_t* Origin() const override { return m_context.GetString(); }
    const char16_t* ErrorMessage() const override { return m_message.GetString(); }
    int SqlCode() const override { return 0; }
    int EngineCode() const override { return 0; }

protected:
    ExceptionHelper() = default;
    void Build(const char* context, const char* format, va_list args);

    CWideString m_context;
    CWideString m_message;
};

// The layer's exception: a logic error (codes 0) or an engine error carrying
// the codes and text of a failed client call.
class ExceptionImpl : public ExceptionHelper
{
public:
    ExceptionImpl(const char* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Must be built while the failed call's lock is still held.
    ExceptionImpl(GDSImpl& gds, StatusVector& status, const char* context, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    ExceptionImpl(const ExceptionImpl&) = default;
    ExceptionImpl& operator=(const ExceptionImpl&) = default;

    // The context is the text itself; the message stays empty.
    static ExceptionImpl FromText(const CWideString& text);

    int SqlCode() const override { return m_sqlCode; }
    int EngineCode() const override { return m_engineCode; }

private:
    ExceptionImpl() = default;

    int m_sqlCode = 0;
    int m_engineCode = 0;
};

}  // namespace fbl_internals
