#pragma once
// Status codes of the access library, the exception that carries one, the
// state of one public call (retries, restarts, lock back-off, error text)
// and the text writers used for status texts and the trace log.
#include <chrono>
#include <cstdint>
#include <memory>

#include "fbl/Exception.h"
#include "foundation/WideString.h"
#include "platform/CommandBound.h"

namespace platform {
struct FILETIME;
struct WIN32_FIND_DATAW;
}  // namespace platform

namespace qzdba {

// 0 and positive values are success, negative values failures.
constexpr int32_t QZDB_OK = 0;
constexpr int32_t QZDB_S_NAME_SHORTENED = 4;
constexpr int32_t QZDB_S_ALREADY_EXISTS = 5;
constexpr int32_t QZDB_S_NO_CONNECTION = 6;
constexpr int32_t QZDB_S_ENTRY_CREATED = 8;

constexpr int32_t QzdbCode(uint32_t code) { return static_cast<int32_t>(code); }

constexpr int32_t QZDB_E_FAIL = QzdbCode(0x80000000);
constexpr int32_t QZDB_E_CREATE_DIRECTORY = QzdbCode(0x80000001);
constexpr int32_t QZDB_E_SERVER_NOT_STARTED = QzdbCode(0x80000003);
constexpr int32_t QZDB_E_NOT_SUPPORTED = QzdbCode(0x80000004);
constexpr int32_t QZDB_E_OUTOFMEMORY = QzdbCode(0x80000006);
constexpr int32_t QZDB_E_REGISTRY_ACCESS_DENIED = QzdbCode(0x80000009);
constexpr int32_t QZDB_E_ACCESS_DENIED = QzdbCode(0x8000000a);
constexpr int32_t QZDB_E_INVALIDARG = QzdbCode(0x8000000b);
constexpr int32_t QZDB_E_SERVER_TIMEOUT = QzdbCode(0x8000000e);
constexpr int32_t QZDB_E_NAME_EXISTS = QzdbCode(0x8000000f);
constexpr int32_t QZDB_E_SERVICE_DELETE_DENIED = QzdbCode(0x80000010);
constexpr int32_t QZDB_E_LOCK_TIMEOUT = QzdbCode(0x80000011);
constexpr int32_t QZDB_E_DATABASE_IN_USE = QzdbCode(0x80000012);
constexpr int32_t QZDB_E_ENGINE_336330797 = QzdbCode(0x80000013);
constexpr int32_t QZDB_E_NOT_FOUND = QzdbCode(0x80000014);
constexpr int32_t QZDB_E_NOT_NETWORK_VOLUME = QzdbCode(0x80000015);
constexpr int32_t QZDB_E_PARENT_EXCLUDED = QzdbCode(0x80000016);
constexpr int32_t QZDB_E_SERVER_UNREACHABLE = QzdbCode(0x80000017);
constexpr int32_t QZDB_E_DIRECTORY_NOT_IN_DB = QzdbCode(0x80000018);
constexpr int32_t QZDB_E_SERVICE_DISABLED = QzdbCode(0x80000019);
constexpr int32_t QZDB_E_SERVICE_UNAVAILABLE = QzdbCode(0x80000020);
constexpr int32_t QZDB_E_INVALID_ROI = QzdbCode(0x80000021);
constexpr int32_t QZDB_E_SERVER_EXE_ACCESS = QzdbCode(0x80000024);
constexpr int32_t QZDB_E_DELETE_ACCESS_DENIED = QzdbCode(0x80000025);
constexpr int32_t QZDB_E_INSTALL_NOT_REGISTERED = QzdbCode(0x80000026);
constexpr int32_t QZDB_E_NO_HARD_LINK_BASE = QzdbCode(0x80000027);
constexpr int32_t QZDB_E_INVALID_STREAM_MARKERS = QzdbCode(0x80000028);
constexpr int32_t QZDB_E_WRONG_ODS = QzdbCode(0x80000029);
constexpr int32_t QZDB_E_FETCH_BEFORE_EXECUTE = QzdbCode(0x80000030);
constexpr int32_t QZDB_E_NO_MORE_ROWS = QzdbCode(0x80000031);
constexpr int32_t QZDB_E_LOGIN_NOT_FOUND = QzdbCode(0x80000032);
constexpr int32_t QZDB_E_OVERWRITE_UPLOAD_ID = QzdbCode(0x80000033);
constexpr int32_t QZDB_E_DELETE_SCHEDULED = QzdbCode(0x80000034);
constexpr int32_t QZDB_E_DATABASE_CORRUPT = QzdbCode(0x80000035);

// The server's code for a row that a unique index already holds.
constexpr int kUniqueKeyViolation = 335544665;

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

// "<file> line <n>", the context of an exception that names its source line.
CWideString SourceLineContext(const char* file, int line);
#define QZDB_SOURCE_LINE() ::qzdba::SourceLineContext(__FILE__, __LINE__)

// A client-layer object could not be made: the library reports it as out of
// memory, with the caller's context.
[[noreturn]] void ThrowNoObject(const CWideString& context);

// A number in decimal, for message and log texts.
CWideString Decimal(int64_t value);
// A time in seconds to a tenth ("1.5 s"), for message and log texts.
using platform::Seconds;

// Where the retry rule gets its time from: tests move a fake clock instead
// of sleeping.
class IRetryTiming
{
public:
    virtual ~IRetryTiming() = default;
    virtual uint64_t TickCount() = 0;  // milliseconds, monotonic
    virtual void Sleep(uint32_t milliseconds) = 0;
};

// The monotonic clock and a real sleep.
IRetryTiming& SystemRetryTiming();
// The timing new CErrorStatus objects take; null restores the system's.
// Returns the one that was in force.
IRetryTiming* SetRetryTiming(IRetryTiming* timing);
IRetryTiming& CurrentRetryTiming();

// The state of one public call.
class CErrorStatus
{
public:
    static constexpr unsigned kMaxRetries = 20;
    static constexpr unsigned kMaxRestarts = 5;
    static constexpr uint32_t kMaxLockWaitMs = 8000;

    // Repairs that run at most once per call.
    enum Flag : uint16_t
    {
        eVerifyObjects = 0x2,
        eCreateDatabase = 0x4,
        eFileAccessRetry = 0x8,
        eShutdownServer = 0x10,
        eRemoveDoubles = 0x20,
        eGrantRights = 0x40,
        eReconnect = 0x80,
        ePasswordReset = 0x100,
        eSwitchConnection = 0x200,
        eShortPath = 0x400,
    };

    // Every caller passes 0x80000000; the status still starts at 0.
    explicit CErrorStatus(int32_t initialCode = QZDB_E_FAIL, IRetryTiming* timing = nullptr);
    virtual ~CErrorStatus();
    CErrorStatus(const CErrorStatus&) = delete;
    CErrorStatus& operator=(const CErrorStatus&) = delete;

    // Counts one retry; true while fewer than kMaxRetries were used before,
    // so an operation runs at most 21 times.
    bool CanRetry() { return m_retryCount++ < kMaxRetries; }
    // Sets 0x80000011; false once more than 8000 ms passed since the first
    // wait of this call, else sleeps 1, 2, 4 ... ms and answers true.
    bool WaitOnLockConflict();
    // Counts one restart; true once more than five were counted before.
    bool RestartLimitReached() { return m_restartCount++ > kMaxRestarts; }

    bool IsFlagSet(uint16_t flag) const { return (m_flags & flag) != 0; }
    void SetFlag(uint16_t flag) { m_flags = static_cast<uint16_t>(m_flags | flag); }
    void ClearFlag(uint16_t flag) { m_flags = static_cast<uint16_t>(m_flags & ~flag); }
    // Sets the flag and answers whether it was clear before.
    bool TestAndSetFlag(uint16_t flag)
    {
        const bool wasClear = !IsFlagSet(flag);
        SetFlag(flag);
        return wasClear;
    }
    uint16_t GetFlags() const { return m_flags; }

    int32_t GetStatus() const { return m_status; }
    void SetStatus(int32_t status) { m_status = status; }
    // A failure must read as a failure: a non-negative code becomes 0x80000000.
    void EnsureFailure()
    {
        if (m_status >= 0)
            m_status = QZDB_E_FAIL;
    }
    unsigned GetRetryCount() const { return m_retryCount; }
    unsigned GetRestartCount() const { return m_restartCount; }
    uint32_t GetBackOff() const { return m_backOff; }

    // The status text, made on first use.
    CWideString& GetTextStream();
    bool HasText() const { return m_text != nullptr; }
    void GetText(CWideString& out) const;
    CWideString GetText() const;
    // The exception and a line of 32 dashes.
    void AddException(const FBL::Exception& e);

private:
    uint16_t m_flags = 0;
    uint16_t m_retryCount = 0;
    uint16_t m_restartCount = 0;
    uint32_t m_backOff = 1;
    bool m_waiting = false;
    uint64_t m_lockWaitStart = 0;
    int32_t m_status = 0;
    std::unique_ptr<CWideString> m_text;
    IRetryTiming* m_timing;
};

// The code of a call that failed: never a success code.
inline int32_t FailedStatus(CErrorStatus& status)
{
    status.EnsureFailure();
    return status.GetStatus();
}

// Text writers: the exception as Origin " :\n" ErrorMessage; a file time as
// "%04d-%02d-%02d %02d:%02d:%02d" (UTC, no zone change); a file-find record.
void WriteException(CWideString& out, const FBL::Exception& e);
CWideString ExceptionText(const FBL::Exception& e);
void WriteFileTime(CWideString& out, const platform::FILETIME& time);
void WriteFindData(CWideString& out, const platform::WIN32_FIND_DATAW& data);

}  // namespace qzdba
