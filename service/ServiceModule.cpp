#include "service/ServiceModule.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "system/Security.h"
#include "platform/Com.h"
#include "platform/EventLog.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServiceBoot.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "service/LoginFailure.h"
#include "service/QzTELU.h"
#include "service/TELUCore.h"

namespace telu {

namespace {

// How long a re-registration waits for a deleted service record to go.
constexpr auto kDeleteWait = std::chrono::seconds(30);

CWideString AppIDKeyPath()
{
    return CWideString(u"AppID\\") + kAppID;
}

}  // namespace

CServiceModule::CServiceModule()
{
    Init();
}

void CServiceModule::Init()
{
    m_serviceName = kServiceName;
    m_displayName = kDisplayName;
    m_description = kDescription;
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_status = platform::ServiceStatus();
    m_status.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
    m_status.currentState = platform::SERVICE_STOPPED;
    m_status.controlsAccepted = platform::SERVICE_ACCEPT_STOP;
    m_isService = true;
}

void CServiceModule::DecideRunForm()
{
    platform::RegKey appIds;
    platform::RegKey appId;
    if (platform::RegKey::Open(platform::RegRoot::ClassesRoot, u"AppID", platform::KEY_READ, appIds) != 0 ||
        appIds.OpenSubKey(kAppID, platform::KEY_READ, appId) != 0)
        return;
    uint32_t type = 0;
    uint32_t size = 0;
    m_isService = appId.QueryValue(u"LocalService", &type, nullptr, &size) == 0;
}

CWideString CServiceModule::ServiceImagePath()
{
    const std::string path = platform::ProgramHostPath();
    CWideString image = CWideString::FromUtf8(path);
    if (path.find(' ') != std::string::npos)
        image = CWideString(u"\"") + image + u"\"";
    return image + u" /DisableUI";
}

// ---- running

void CServiceModule::Start()
{
    if (m_isService)
    {
        const uint32_t error = platform::StartServiceCtrlDispatcher(
            {{m_serviceName, [this](const std::vector<CWideString>& args) { ServiceMain(args); }}});
        if (error == 0)
            return;
        // Started by the service manager, yet its dispatcher could not be
        // set up (its socket, its status file): the start failed, and is
        // said so in the log and the exit code, not served otherwise.
        if (error != platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        {
            {
                std::lock_guard<std::mutex> lock(m_statusLock);
                m_status.win32ExitCode = error;
            }
            LogEvent(FullDiskSaidFirst(u"The service could not start: error " + CWideString::FromUtf8(std::to_string(error))),
                     platform::EVENTLOG_ERROR_TYPE);
            return;
        }
        // Not started by the service manager: run as a plain local server.
        m_isService = false;
    }
    RunMessageLoop();
}

void CServiceModule::ServiceMain(const std::vector<CWideString>&)
{
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_status.currentState = platform::SERVICE_START_PENDING;
    }
    m_statusHandle = platform::RegisterServiceCtrlHandler(m_serviceName, [this](uint32_t control) { Handler(control); });
    if (m_statusHandle == nullptr)
    {
        LogEvent(u"Handler not installed");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_status.win32ExitCode = 0;
        m_status.checkPoint = 0;
        m_status.waitHint = 0;
    }
    ReportStatus(platform::SERVICE_START_PENDING);
    const bool started = RunMessageLoop();
    ReportStatus(platform::SERVICE_STOPPED);
    if (started)
        LogEvent(u"Dienst angehalten");
}

void CServiceModule::ReportStatus(uint32_t state)
{
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_status.currentState = state;
    if (m_statusHandle != nullptr)
        platform::SetServiceStatus(m_statusHandle, m_status);
}

void CServiceModule::Handler(uint32_t control)
{
    switch (control)
    {
    case platform::SERVICE_CONTROL_STOP:
        ReportStatus(platform::SERVICE_STOP_PENDING);
        PostQuit();
        break;
    case platform::SERVICE_CONTROL_PAUSE:
    case platform::SERVICE_CONTROL_CONTINUE:
    case platform::SERVICE_CONTROL_INTERROGATE:
    case platform::SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent(u"Fehlerhafte Dienstanforderung");
        break;
    }
}

bool CServiceModule::RunMessageLoop()
{
    m_loopThread = platform::GetCurrentThreadId();
    platform::CoInitialize();
    CClassObjects classes;
    // A program that cannot serve its class did not start (the log's Error
    // says why): it says no start, and ends with the failure.
    if (const uint32_t error = m_core != nullptr ? classes.Register(*m_core, *this) : 0)
    {
        {
            std::lock_guard<std::mutex> lock(m_statusLock);
            m_status.win32ExitCode = error;
        }
        platform::CoUninitialize();
        return false;
    }
    LogEvent(u"Dienst gestartet");
    if (m_isService)
        ReportStatus(platform::SERVICE_RUNNING);
    else
        SayWhatIsServed(classes.ServesClass());
    platform::Message message;
    while (platform::GetMessage(message))
        platform::DispatchMessage(message);
    classes.Revoke();
    platform::CoUninitialize();
    return true;
}

void CServiceModule::SayWhatIsServed(bool servesClass)
{
    // Typed in a terminal, the program serves in the foreground: one line
    // there says what and how it ends. Started by COM or with its output
    // taken elsewhere, nothing is added.
    if (::isatty(STDOUT_FILENO) != 1)
        return;
    const std::string pid = std::to_string(::getpid());
    const std::string root = platform::StateRoot();
    const std::string line =
        servesClass ? "Telu serves media applications here as a local server of the state root " + root + " (pid " +
                          pid + ") until it is ended: Ctrl+C, kill " + pid +
                          " or telu -shutdowntelu (which stops the service too); it also ends once the last "
                          "media application it served lets go\n"
                    : "Telu serves nothing here: another of its processes (the service or a local server) serves "
                      "the media applications of the state root " + root + "; end this one (pid " + pid +
                          ") with Ctrl+C, kill " + pid + " or telu -shutdowntelu (which stops the service too)\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void CServiceModule::PostQuit()
{
    platform::PostThreadMessage(m_loopThread.load(), platform::WM_QUIT, 0, 0);
}

void CServiceModule::Lock()
{
    ++m_lockCount;
    platform::CoAddRefServerProcess();
}

void CServiceModule::Unlock()
{
    --m_lockCount;
    // A plain local server ends when its last object is gone; a service
    // keeps running.
    if (platform::CoReleaseServerProcess() == 0 && !m_isService)
        PostQuit();
}

void CServiceModule::LogEvent(const CWideString& text, uint16_t type)
{
    if (m_isService)
        platform::ReportEvent(kEventSource, type, text);
    else
    {
        const std::string line = text.ToUtf8() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

// ---- the service record

bool CServiceModule::Install()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    // A record that the uninstall just before marked for delete opens while
    // its service still stops, and goes once it has stopped: it is no
    // registration (a change that changes nothing tells it apart).
    uint32_t present = scm.OpenService(m_serviceName);
    if (present == 0)
        present = scm.ChangeConfig(m_serviceName, platform::ServiceConfigChange{});
    if (present == 0)
        return true;
    platform::ServiceConfig config;
    config.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
    config.startType = platform::SERVICE_AUTO_START;
    config.errorControl = platform::SERVICE_ERROR_NORMAL;
    config.binaryPath = ServiceImagePath();
    config.dependencies = {CWideString(u"RPCSS")};
    config.displayName = m_displayName;
    uint32_t error = scm.CreateService(m_serviceName, config);
    // A record deleted while its service still stopped goes once it has
    // stopped: wait for that, then make the new one.
    const auto until = std::chrono::steady_clock::now() + kDeleteWait;
    while (error == platform::ERROR_SERVICE_MARKED_FOR_DELETE && std::chrono::steady_clock::now() < until)
    {
        platform::ServiceStatus status;
        scm.QueryStatus(m_serviceName, status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        error = scm.CreateService(m_serviceName, config);
    }
    if (error != 0)
    {
        LogEventFormat(u"The service could not be created: %u", error);
        return false;
    }
    CSecurityAttributes access(sidEveryone, kServiceAccessEveryone, platform::GRANT_ACCESS, 3, 0);
    const platform::SecurityDescriptor* descriptor =
        access.AddAccess(sidLocalSystem, kServiceAccessLocalSystem, platform::GRANT_ACCESS, 3) ? access.GetDescriptor()
                                                                                                : nullptr;
    const std::string text = descriptor != nullptr ? platform::DescriptorToText(*descriptor) : std::string();
    error = descriptor != nullptr ? scm.SetAccessList(m_serviceName, std::vector<uint8_t>(text.begin(), text.end()))
                                  : platform::ERROR_ACCESS_DENIED;
    if (error != 0)
    {
        // A service without its access list is not left behind.
        scm.DeleteService(m_serviceName);
        LogEventFormat(u"The service's access list could not be set: %u", error);
        return false;
    }
    platform::ServiceConfigChange change;
    change.description = m_description;
    change.delayedAutoStart = true;
    if (const uint32_t changed = scm.ChangeConfig(m_serviceName, change))
        LogEventFormat(u"The service's description could not be set: %u", changed);
    return true;
}

bool CServiceModule::Uninstall()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    if (scm.OpenService(m_serviceName) != 0)
        return true;
    platform::ServiceStatus status;
    scm.ControlService(m_serviceName, platform::SERVICE_CONTROL_STOP, status);
    const uint32_t error = scm.DeleteService(m_serviceName);
    if (error != 0 && error != platform::ERROR_SERVICE_MARKED_FOR_DELETE)
    {
        LogEventFormat(u"The service could not be deleted: %u", error);
        return false;
    }
    return true;
}

bool CServiceModule::StopService()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    if (scm.OpenService(m_serviceName) != 0)
        return true;
    platform::ServiceStatus status;
    const uint32_t error = scm.ControlService(m_serviceName, platform::SERVICE_CONTROL_STOP, status);
    if (error != 0 && error != platform::ERROR_SERVICE_NOT_ACTIVE)
        LogEventFormat(u"The service could not be stopped: %u", error);
    return true;
}

// Auto start: where systemd runs, a unit has the machine start the
// auto-start services of this state root with the boot program that lies
// beside this one.
void CServiceModule::InstallBootUnit()
{
    const std::string program =
        (std::filesystem::path(platform::ProgramHostPath()).parent_path() / kBootProgram).string();
    if (const uint32_t error = platform::InstallBootUnit(program))
        LogEventFormat(u"The start at boot could not be installed: %u", error);
}

// ---- COM registration

int32_t CServiceModule::RegisterServer(bool registerTypeLibrary, bool asService)
{
    // Root runs the registered image (as the service, as the class's local
    // server): never one that another account could replace.
    if (const std::optional<std::string> refusal = platform::ProgramRefusal(platform::ProgramHostPath()))
    {
        LogEvent(CWideString::FromUtf8(*refusal), platform::EVENTLOG_ERROR_TYPE);
        return platform::HresultFromWin32(platform::ERROR_ACCESS_DENIED);
    }
    const platform::HRESULT initialised = platform::CoInitialize();
    if (platform::Failed(initialised))
        return initialised;
    Uninstall();
    int32_t result = platform::S_OK;
    const uint32_t scriptError = RegisterAppIDScript();
    if (scriptError != 0)
        LogEventFormat(u"The application id could not be registered: %u", scriptError);
    platform::RegKey appId;
    if (const uint32_t error =
            platform::RegKey::Open(platform::RegRoot::ClassesRoot, AppIDKeyPath(), platform::KEY_ALL_ACCESS, appId))
    {
        platform::CoUninitialize();
        // A key the script could not write is missing now: the script's
        // error is the cause (a full disk, not a missing key).
        return platform::HresultFromWin32(scriptError != 0 ? scriptError : error);
    }
    appId.DeleteValue(u"LocalService");
    if (asService)
    {
        const uint32_t error = appId.SetString(u"LocalService", u"TELU") | appId.SetString(u"ServiceParameters", u"-Service");
        if (error != 0)
            LogEventFormat(u"The service's application id values could not be written: %u", error);
        if (Install())
            InstallBootUnit();
    }
    appId.Close();
    if (const uint32_t error = RegisterClassScripts(registerTypeLibrary))
        result = platform::HresultFromWin32(error);
    platform::CoUninitialize();
    return result;
}

int32_t CServiceModule::UnregisterServer()
{
    const platform::HRESULT initialised = platform::CoInitialize();
    if (platform::Failed(initialised))
        return initialised;
    UnregisterAppIDScript();
    Uninstall();
    if (const uint32_t error = platform::RemoveBootUnit())
        LogEventFormat(u"The start at boot could not be removed: %u", error);
    UnregisterClassScripts();
    platform::CoUninitialize();
    return platform::S_OK;
}

}  // namespace telu
