#pragma once
// Status codes of the access library and the exception that carries one.
#include <cstdint>

#include "fbl/Exception.h"
#include "foundation/WideString.h"

namespace qzdba {

// Status codes used so far; 0 and positive values are success.
constexpr int32_t QZDB_OK = 0;
constexpr int32_t QZDB_E_FAIL = static_cast<int32_t>(0x80000000);
constexpr int32_t QZDB_E_OUTOFMEMORY = static_cast<int32_t>(0x80000006);
constexpr int32_t QZDB_E_INVALIDARG = static_cast<int32_t>(0x8000000b);
constexpr int32_t QZDB_E_NO_HARD_LINK_BASE = static_cast<int32_t>(0x80000027);
constexpr int32_t QZDB_E_INVALID_STREAM_MARKERS = static_cast<int32_t>(0x80000028);
constexpr int32_t QZDB_E_OVERWRITE_UPLOAD_ID = static_cast<int32_t>(0x80000033);

// The SQL code that marks an exception made by the library itself.
constexpr int DB_SELF_GENERATED_SQL_ERR = -99999;

// A failure of the library itself; EngineCode answers its status code.
class CFBLExtensionException : public FBL::Exception
{
public:
    CFBLExtensionException(const CWideString& context, const CWideString& message, int32_t status)
        : m_status(status), m_message(message), m_context(context)
    {
    }
    CFBLExtensionException(const CFBLExtensionException&) = default;
    CFBLExtensionException& operator=(const CFBLExtensionException&) = default;

    const char16_t* Origin() const override { return m_context.GetString(); }
    const char16_t* ErrorMessage() const override { return m_message.GetString(); }
    int SqlCode() const override { return m_sqlCode; }
    int EngineCode() const override { return m_status; }

    int32_t GetStatus() const { return m_status; }

private:
    int32_t m_status;
    int32_t m_sqlCode = DB_SELF_GENERATED_SQL_ERR;
    CWideString m_message;
    CWideString m_context;
};

// The state of one public call: retries used and the resulting status code.
class CErrorStatus
{
public:
    static constexpr unsigned kMaxRetries = 20;

    // The initial code is not stored: the status starts at 0.
    explicit CErrorStatus(int32_t /*initialCode*/ = QZDB_E_FAIL) {}
    virtual ~CErrorStatus() = default;

    // Counts one retry; true while fewer than kMaxRetries were used before.
    bool CanRetry() { return m_retryCount++ < kMaxRetries; }

    int32_t GetStatus() const { return m_status; }
    void SetStatus(int32_t status) { m_status = status; }
    unsigned GetRetryCount() const { return m_retryCount; }

private:
    unsigned m_retryCount = 0;
    int32_t m_status = 0;
};

}  // namespace qzdba
