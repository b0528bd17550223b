#pragma once
// The module object of the program Telu: it talks to the service manager,
// registers and removes the service and the COM registration, runs the
// message loop of the COM apartment and writes the event log.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/WideString.h"
#include "platform/EventLog.h"
#include "platform/ServiceManager.h"

namespace telu {

class CTELUCore;

// Registration data of the program's COM classes.
inline constexpr char16_t kAppID[] = u"{D17E056B-A8D1-4433-9CE9-58095900F900}";
inline constexpr char16_t kLibID[] = u"{3693D69B-1242-48DA-BA61-DC6597D2B13C}";
inline constexpr char16_t kClsidQzTELU[] = u"{888D448A-FA72-4EAD-9014-C695C5A9CADF}";
inline constexpr char16_t kClsidCallback[] = u"{399E336A-B4D8-47E9-88BF-7DE361942E23}";
inline constexpr char16_t kIidQzTELU[] = u"{3DE6E3F7-8C50-45F8-8D03-C6E4586C7C78}";
inline constexpr char16_t kIidQzTELU2[] = u"{0C12E924-5100-4B87-96B2-72F283343156}";
inline constexpr char16_t kIidCallback[] = u"{42D95D3D-6C65-42EB-85F1-A0D8596EFAA2}";

inline constexpr char16_t kServiceName[] = u"Telu";
inline constexpr char16_t kDisplayName[] = u"TELU - Helping agent for BRENVO media database";
inline constexpr char16_t kDescription[] = u"Watches filechanges, does automatic backups and configuration stuff.";
inline constexpr char16_t kEventSource[] = u"Telu";
// The machine's start for the services, in the program's folder.
inline constexpr char kBootProgram[] = "telu-boot";

// What the service's access list grants: Everyone may query, start, stop
// and interrogate; LocalSystem may do everything.
inline constexpr uint32_t kServiceAccessEveryone = 0x1200BD;
inline constexpr uint32_t kServiceAccessLocalSystem = 0x100F01FF;

class CServiceModule
{
public:
    CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // Names, texts and the stopped status; the is-service flag set.
    void Init();
    // Clears the is-service flag when the AppID key is there without a
    // "LocalService" value.
    void DecideRunForm();

    // Runs the service dispatcher, or the message loop on the calling thread
    // when the process was not started as a service; returns when the
    // program is to end.
    void Start();
    // COM set-up, class objects, the loop until WM_QUIT, then the class
    // objects revoked.
    // False when the program could not serve its class: it did not start.
    bool RunMessageLoop();
    // Ends the loop from any thread (WM_QUIT to the loop thread).
    void PostQuit();

    // The COM module's lock count; a plain local server ends at the last
    // release, a service keeps running.
    void Lock();
    void Unlock();
    int32_t LockCount() const { return m_lockCount.load(); }

    // One event-log entry as a service, else one line on standard output.
    // Entries are information entries; the operator's signals (the
    // catalogue unusable, a failed login) are error entries.
    void LogEvent(const CWideString& text, uint16_t type = platform::EVENTLOG_INFORMATION_TYPE);
    template <typename... Args>
    void LogEventFormat(const char16_t* format, const Args&... args)
    {
        CWideString text;
        text.Format(format, args...);
        LogEvent(text);
    }
    template <typename... Args>
    void LogErrorFormat(const char16_t* format, const Args&... args)
    {
        CWideString text;
        text.Format(format, args...);
        LogEvent(text, platform::EVENTLOG_ERROR_TYPE);
    }

    bool Install();
    bool Uninstall();
    bool StopService();
    // Writes and enables the start at boot of this state root's services.
    void InstallBootUnit();
    // 0 or an error number (the registry's or the COM layer's).
    int32_t RegisterServer(bool registerTypeLibrary, bool asService);
    int32_t UnregisterServer();

    bool IsService() const { return m_isService.load(); }
    void SetIsService(bool on) { m_isService = on; }
    uint32_t ExitCode() const { return m_status.win32ExitCode; }
    void SetCore(CTELUCore* core) { m_core = core; }
    CTELUCore* Core() const { return m_core; }

    // The program as the service runs it: its host path and " /DisableUI".
    static CWideString ServiceImagePath();

    // The service manager's entry points: the service's main function and
    // its control handler.
    void ServiceMain(const std::vector<CWideString>& args);
    void Handler(uint32_t control);
    uint32_t CurrentState()
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        return m_status.currentState;
    }
private:
    void ReportStatus(uint32_t state);
    // A plain local server started from a terminal: one line there on what
    // it serves and how it ends.
    void SayWhatIsServed(bool servesClass);

    CWideString m_serviceName;
    CWideString m_displayName;
    CWideString m_description;
    platform::ServiceStatusHandle m_statusHandle = nullptr;
    platform::ServiceStatus m_status;
    std::mutex m_statusLock;
    std::atomic<uint32_t> m_loopThread{0};
    std::atomic<bool> m_isService{true};
    std::atomic<int32_t> m_lockCount{0};
    CTELUCore* m_core = nullptr;
};

}  // namespace telu
