#pragma once
// The legacy reader's status codes, its own exception (an exception of the
// narrow client layer's family that carries a status code) and the state of
// one legacy operation: repairs tried, retries, server starts, lock back-off
// and the text of what the recovery met.
#include <cstdint>
#include <string>

#include "legacy/fbl/FBL.h"

namespace drusk::qzdba15 {

namespace FBL = ::drusk::FBL;

constexpr int32_t Qzdb15Code(uint32_t code) { return static_cast<int32_t>(code); }

constexpr int32_t QZDB_OK = 0;
constexpr int32_t QZDB_S_NO_CONNECTION = 6;
constexpr int32_t QZDB_E_FAIL = Qzdb15Code(0x80000000);
constexpr int32_t QZDB_E_CREATE_DIRECTORY = Qzdb15Code(0x80000001);
constexpr int32_t QZDB_E_SERVER_NOT_STARTED = Qzdb15Code(0x80000003);
constexpr int32_t QZDB_E_OUTOFMEMORY = Qzdb15Code(0x80000006);
constexpr int32_t QZDB_E_REGISTRY_ACCESS_DENIED = Qzdb15Code(0x80000009);
constexpr int32_t QZDB_E_ACCESS_DENIED = Qzdb15Code(0x8000000a);
constexpr int32_t QZDB_E_INVALIDARG = Qzdb15Code(0x8000000b);
constexpr int32_t QZDB_E_SERVER_TIMEOUT = Qzdb15Code(0x8000000e);
constexpr int32_t QZDB_E_SERVICE_DELETE_DENIED = Qzdb15Code(0x80000010);
constexpr int32_t QZDB_E_LOCK_TIMEOUT = Qzdb15Code(0x80000011);
constexpr int32_t QZDB_E_ENGINE_336330797 = Qzdb15Code(0x80000013);
constexpr int32_t QZDB_E_NOT_FOUND = Qzdb15Code(0x80000014);
constexpr int32_t QZDB_E_SERVER_UNREACHABLE = Qzdb15Code(0x80000017);
constexpr int32_t QZDB_E_SERVICE_DISABLED = Qzdb15Code(0x80000019);
constexpr int32_t QZDB_E_SERVICE_UNAVAILABLE = Qzdb15Code(0x80000020);
constexpr int32_t QZDB_E_ROI_INVALID = Qzdb15Code(0x80000021);
constexpr int32_t QZDB_E_CODEPAGE_MISMATCH = Qzdb15Code(0x80000022);
constexpr int32_t QZDB_E_NO_COLLATION_FOR_ACP = Qzdb15Code(0x80000023);
constexpr int32_t QZDB_E_SERVICE_CONFIG = Qzdb15Code(0x80000025);
constexpr int32_t QZDB_E_WRONG_ODS = Qzdb15Code(0x80000029);
constexpr int32_t QZDB_E_NO_MORE_ROWS = Qzdb15Code(0x80000031);

// The SQL code that marks an exception the library raised itself.
constexpr int DB_SELF_GENERATED_SQL_ERR = -99999;

// A failure of the legacy library itself; EngineCode answers its status.
class CFBLExtensionException : public FBL::Exception
{
public:
    CFBLExtensionException(std::string context, std::string message, int32_t status)
        : m_status(status), m_message(std::move(message)), m_context(std::move(context))
    {
    }
    CFBLExtensionException(const CFBLExtensionException&) = default;
    CFBLExtensionException& operator=(const CFBLExtensionException&) = default;

    const char* Origin() const override { return m_context.c_str(); }
    const char* ErrorMessage() const override { return m_message.c_str(); }
    int SqlCode() const override { return DB_SELF_GENERATED_SQL_ERR; }
    int EngineCode() const override { return m_status; }
    int32_t GetStatus() const { return m_status; }

private:
    int32_t m_status;
    std::string m_message;
    std::string m_context;
};

// "<file> line <n>": the context of an exception that names its source line.
std::string SourceLineContext(const char* file, int line);
#define QZDBA15_SOURCE_LINE() ::drusk::qzdba15::SourceLineContext(__FILE__, __LINE__)

// Where the legacy library takes its time from; tests put a fake clock in
// place so back-offs and start polls run without sleeping.
class ITiming
{
public:
    virtual ~ITiming() = default;
    virtual uint64_t TickCount() = 0;  // milliseconds, monotonic
    virtual void Sleep(uint32_t milliseconds) = 0;
};
ITiming& CurrentTiming();
// Null restores the system's clock; answers the one that was in force.
ITiming* SetTiming(ITiming* timing);

// The state of one legacy operation.
class CErrorStatus
{
public:
    static constexpr unsigned kMaxRetries = 20;
    static constexpr uint32_t kMaxLockWaitMs = 2000;

    enum Flag : uint16_t
    {
        eVerifiedAgain = 0x2,
        eCreateDatabase = 0x4,
        eFileAccessRetry = 0x8,
        eShutdownServer = 0x10,
        eRemoveDoubles = 0x20,
        eForceNullUniques = 0x40,
        eRightsChecked = 0x80,
        eReconnect = 0x100,
        ePasswordReset = 0x200,
        eSwitched = 0x400,
        eServiceStopped = 0x800,
    };

    // Counts one retry: true while fewer than 20 were counted before.
    bool CanRetry() { return m_retryCount++ < kMaxRetries; }
    // Sets 0x80000011; 0 once more than 2000 ms passed since the first wait
    // of this operation, else sleeps 1, 2, 4 ... ms and answers 1.
    int WaitOnLockConflict();
    // Appends origin, " :\n", message and a line of 32 dashes.
    void AddException(const FBL::Exception& e);

    bool IsFlagSet(uint16_t flag) const { return (m_flags & flag) != 0; }
    // Sets the flag; true when it was clear, so a repair runs once per operation.
    bool TryOnce(uint16_t flag)
    {
        const bool first = !IsFlagSet(flag);
        SetFlag(flag);
        return first;
    }
    void SetFlag(uint16_t flag) { m_flags = static_cast<uint16_t>(m_flags | flag); }
    void ClearFlag(uint16_t flag) { m_flags = static_cast<uint16_t>(m_flags & ~flag); }
    uint16_t GetFlags() const { return m_flags; }

    uint16_t GetRetryCount() const { return m_retryCount; }
    // Counted up by each server start attempt; answers the count before.
    uint16_t CountRestart() { return m_restartCount++; }
    uint16_t GetRestartCount() const { return m_restartCount; }
    uint16_t GetBackOff() const { return m_backOff; }

    int32_t GetStatus() const { return m_status; }
    void SetStatus(int32_t status) { m_status = status; }
    // A give-up reports a failure: a non-negative code becomes 0x80000000.
    void EnsureFailure()
    {
        if (m_status >= 0)
            m_status = QZDB_E_FAIL;
    }

    std::string& Text() { return m_text; }
    const std::string& Text() const { return m_text; }

private:
    uint16_t m_flags = 0;
    uint16_t m_retryCount = 0;
    uint16_t m_restartCount = 0;
    uint16_t m_backOff = 1;
    uint64_t m_firstWait = 0;
    bool m_waiting = false;
    int32_t m_status = 0;
    std::string m_text;
};

// Origin " :\n" message.
std::string ExceptionText(const FBL::Exception& e);

}  // namespace drusk::qzdba15
