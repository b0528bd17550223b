// Control of the older generation's server: it is the same instance as the
// current one (service "FirebirdServerBRENVOInstance", or a plain process of
// the install folder's bin/firebird). Start as service or process, switch
// between the local and the TCP/IP host, repair the service, stop, remove.
//
// "The server window exists" stands for: a process of our server binary (by
// full path) runs and the instance's port answers. Processes are matched by
// full executable path only, so no other Firebird on the machine is touched.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/DBAccess.h"
#include "platform/Processes.h"
#include "platform/Security.h"
#include "platform/ServiceManager.h"
#include "platform/Win32Error.h"

namespace drusk::qzdba15 {

namespace {

constexpr char16_t kService[] = u"FirebirdServerBRENVOInstance";
constexpr char16_t kDisplayName[] = u"Firebird Server - BRENVO Instance";
constexpr char16_t kDescription[] = u"Special build to run beside other versions of firebird";
constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;

void Pause(uint32_t ms)
{
    CurrentTiming().Sleep(ms);
}

void Note(CErrorStatus& status, const std::string& text, int threshold)
{
    status.Text() += text + "\n";
    CDBAccess::Log(threshold, text);
}

std::string StripSeparators(std::string folder)
{
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    return folder;
}

std::string ServerExecutable(const std::string& install)
{
    return StripSeparators(install) + "/bin/firebird";
}

// What the server needs to find its configuration, locks and temporary
// files in its own install folder.
std::vector<std::string> ServerEnvironment(const std::string& install)
{
    const std::string root = StripSeparators(install);
    return {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock", "FIREBIRD_TMP=" + root + "/tmp"};
}

// The server's install folder the registry names; empty (said) when it
// names none: no other folder is taken for it, as root would run the server
// found there.
std::string InstallFolder(CErrorStatus* status)
{
    std::string folder;
    const int32_t result = CDBAccess::GetInstallFolder(folder);
    if (result != QZDB_OK)
    {
        const std::string text = "Qeury value DefaultInstance failed! Cannot find DB-Directory!. LastError: 2";
        if (status != nullptr)
            Note(*status, text, 1);
        else
            CDBAccess::Log(1, text);
        return std::string();
    }
    return folder;
}

// Sends stop and waits for the stopped state: 100 tries in all.
bool StopServiceLoops(platform::IServiceControl& scm)
{
    platform::ServiceStatus state;
    int tries = 0;
    uint32_t error = scm.ControlService(kService, platform::SERVICE_CONTROL_STOP, state);
    while (error != 0 && error != ERROR_SERVICE_NOT_ACTIVE && ++tries < 100)
    {
        Pause(100);
        error = scm.ControlService(kService, platform::SERVICE_CONTROL_STOP, state);
    }
    while (tries++ < 100)
    {
        Pause(100);
        if (scm.QueryStatus(kService, state) == 0 && state.currentState == platform::SERVICE_STOPPED)
            return true;
    }
    return false;
}

}  // namespace

int32_t CDBAccess::GetInstallFolder(std::string& out)
{
    std::string folder;
    const int32_t result = RegQueryString("DefaultInstance", folder, kDatabaseKey, platform::RegRoot::LocalMachine);
    if (result != QZDB_OK || folder.empty())
        return result != QZDB_OK ? result : QZDB_E_FAIL;
    out = folder;
    return QZDB_OK;
}

int CDBAccess::ServerPort()
{
    std::string install;
    if (GetInstallFolder(install) == QZDB_OK)
    {
        std::ifstream conf(StripSeparators(install) + "/firebird.conf");
        std::string line;
        const std::string key = "RemoteServicePort";
        while (std::getline(conf, line))
        {
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
                continue;
            const size_t equals = line.find('=', start + key.size());
            if (equals != std::string::npos)
                return std::atoi(line.c_str() + equals + 1);
        }
    }
    return 3050;
}

bool CDBAccess::RunAsService()
{
    uint32_t value = 0;
    if (RegQueryDword("RunAsService", value, nullptr, platform::RegRoot::LocalMachine) == QZDB_OK)
        return value != 0;
    value = IsServiceOS() ? 1 : 0;
    RegSetValueDB("RunAsService", platform::REG_DWORD, &value, sizeof value, platform::RegRoot::LocalMachine);
    return value != 0;
}

bool CDBAccess::ServerWindowExists()
{
    const std::string install = InstallFolder(nullptr);
    if (install.empty())
        return false;
    const std::string executable = ServerExecutable(install);
    bool running = false;
    for (const platform::ProcessEntry& entry : platform::SnapshotProcesses())
        running = running || entry.exePath == executable;
    return running && platform::LoopbackPortAnswers(ServerPort());
}

int32_t CDBAccess::GetServerPath(std::string& out, CErrorStatus& status)
{
    std::string install;
    const int32_t result = GetInstallFolder(install);
    if (result != QZDB_OK)
    {
        Note(status, "Qeury value DefaultInstance failed! Cannot find DB-Directory!. LastError: 2", 1);
        return result;
    }
    out = ServerExecutable(install);
    if (::access(out.c_str(), F_OK) != 0)
        Note(status,
             "Cannot access sever-executable " + out + ". _access returns -1 errno: " + std::to_string(errno), 1);
    return QZDB_OK;
}

bool CDBAccess::CreateDBService(CErrorStatus& status)
{
    Log(3, "Prepearing to create service");
    std::string path;
    if (GetServerPath(path, status) != QZDB_OK)
    {
        Note(status, "CreateService failed. could not get path!", 1);
        return false;
    }
    std::vector<platform::ExplicitAccess> entries(2);
    entries[0].permissions = platform::GENERIC_READ | platform::GENERIC_EXECUTE;
    entries[0].mode = platform::SET_ACCESS;
    entries[0].inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].trustee = platform::kSidLocal;
    entries[1].permissions = 0x100F01FF;
    entries[1].mode = platform::SET_ACCESS;
    entries[1].inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[1].trustee = platform::kSidAdministrators;
    std::vector<platform::AccessEntry> acl;
    if (const uint32_t error = platform::SetEntriesInAcl(entries, nullptr, acl))
    {
        Note(status, "CreateService failed. NoSecurityAttributes. LastError: " + std::to_string(error), 1);
        return false;
    }
    Log(3, "Going to create service for path: " + path);
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceConfig config;
    config.startType = platform::SERVICE_DEMAND_START;
    config.errorControl = platform::SERVICE_ERROR_NORMAL;
    config.binaryPath = Wide("\"" + path + "\"");
    config.displayName = kDisplayName;
    config.description = kDescription;
    config.plainProcess = true;
    // The server never runs as root: as root, the record names its account.
    config.account = platform::DatabaseServerLogOnAccount();
    if (::geteuid() == 0 && config.account.IsEmpty())
    {
        Note(status, "CreateService failed. No account for the database server", 1);
        return false;
    }
    for (const std::string& entry : ServerEnvironment(InstallFolder(nullptr)))
        config.environment.push_back(Wide(entry));
    uint32_t error = scm.CreateService(kService, config);
    if (error != 0)
    {
        Note(status, "CreateService failed. LastError: " + std::to_string(error), 1);
        return false;
    }
    platform::SecurityDescriptor descriptor;
    descriptor.daclPresent = true;
    descriptor.control = platform::SE_DACL_PRESENT;
    descriptor.dacl = acl;
    const std::string text = platform::DescriptorToText(descriptor);
    if (scm.SetAccessList(kService, std::vector<uint8_t>(text.begin(), text.end())) != 0)
    {
        scm.DeleteService(kService);
        return false;
    }
    return true;
}

int32_t CDBAccess::CheckServicePath(CErrorStatus& status)
{
    Log(2, "CDBAccess::CheckServicePath");
    std::string path;
    const int32_t result = GetServerPath(path, status);
    if (result != QZDB_OK)
        return result;
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceConfig config;
    if (const uint32_t error = scm.QueryConfig(kService, config))
        Note(status, "QueryServiceConfig failed. Last Error: " + std::to_string(error), 1);
    else
    {
        const std::string configured = config.binaryPath.ToUtf8();
        if (configured == path || configured == "\"" + path + "\"")
            Note(status,
                 "Unexpected!!! : Service Path \"" + configured + "\" equals FBServer Path \"" + path +
                     "\" but service start does not find the executable!",
                 1);
    }
    platform::ServiceConfigChange change;
    change.binaryPath = Wide("\"" + path + "\"");
    change.displayName = CWideString(kDisplayName);
    std::vector<CWideString> environment;
    for (const std::string& entry : ServerEnvironment(InstallFolder(nullptr)))
        environment.push_back(Wide(entry));
    change.environment = environment;
    if (const uint32_t error = scm.ChangeConfig(kService, change))
    {
        status.Text() += "ChangeServiceConfig failed. Last Error: " + std::to_string(error) + "\n";
        return QZDB_E_SERVICE_CONFIG;
    }
    return QZDB_OK;
}

bool CDBAccess::ReEnableService(CErrorStatus& status)
{
    Log(3, "Prepearing to re-enable service");
    platform::IServiceControl& scm = platform::ServiceControl();
    if (const uint32_t error = scm.OpenService(kService))
    {
        Note(status, "CDBAccess::ReEnableService : Could not create or open service. LastError " + std::to_string(error),
             1);
        return false;
    }
    platform::ServiceConfigChange change;
    change.startType = platform::SERVICE_DEMAND_START;
    change.displayName = CWideString(kDisplayName);
    if (const uint32_t error = scm.ChangeConfig(kService, change))
    {
        Note(status, "CDBAccess::ReEnableService : Could not change ServiceConfig. LastError " + std::to_string(error),
             1);
        return false;
    }
    return true;
}

void CDBAccess::CheckAndFixRightsOnService()
{
    platform::IServiceControl& scm = platform::ServiceControl();
    std::vector<uint8_t> stored;
    platform::SecurityDescriptor descriptor;
    if (scm.QueryAccessList(kService, stored) == 0 && !stored.empty())
        platform::DescriptorFromText(std::string(stored.begin(), stored.end()), descriptor);
    uint32_t mask = 0;
    if (const uint32_t error = platform::GetEffectiveRightsFromAcl(descriptor.dacl, platform::kSidLocalSystem, mask))
    {
        Log(2, "CDBAccess::CheckAndFixRightsOnService() could not GetEffectiveRightsFromDAcl error: " +
                   std::to_string(error));
        return;
    }
    if ((mask & 0x1F0000) == 0x1F0000)
        return;
    Log(2, "CDBAccess::CheckAndFixRightsOnService() going to change security descriptor");
    std::vector<platform::ExplicitAccess> entries(2);
    for (auto& entry : entries)
    {
        entry.permissions = 0x100F01FF;
        entry.mode = platform::GRANT_ACCESS;
        entry.inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    }
    entries[0].trustee = platform::kSidAdministrators;
    entries[1].trustee = platform::kSidLocalSystem;
    std::vector<platform::AccessEntry> acl;
    uint32_t error = platform::SetEntriesInAcl(entries, &descriptor.dacl, acl);
    if (error == 0)
    {
        descriptor.daclPresent = true;
        descriptor.control = platform::SE_DACL_PRESENT;
        descriptor.dacl = acl;
        const std::string text = platform::DescriptorToText(descriptor);
        error = scm.SetAccessList(kService, std::vector<uint8_t>(text.begin(), text.end()));
    }
    if (error != 0)
        Log(2, "SetNamedSecurityInfo failed: " + std::to_string(error));
}

void CDBAccess::TerminateProc(const std::string& executable)
{
    Log(3, "CDBAccess::TerminateProc : " + executable);
    const uint32_t self = static_cast<uint32_t>(::getpid());
    for (const platform::ProcessEntry& entry : platform::SnapshotProcesses())
    {
        if (entry.pid == self || entry.exePath != executable)
            continue;
        platform::ProcessHandle handle = platform::ProcessHandle::Open(entry.pid, entry.startTime);
        if (!handle.IsValid())
        {
            Log(1, "Could not open process " + std::to_string(entry.pid) + " Last error " + std::to_string(errno));
            continue;
        }
        if (handle.SendSignal(SIGKILL) && handle.WaitForExit(std::chrono::milliseconds(5000)))
            Log(3, "Terminated Process " + std::to_string(entry.pid));
        else
            Log(1, "Terminate process " + std::to_string(entry.pid) + " FAILED!");
    }
}

int32_t CDBAccess::ShutdownServer()
{
    Log(3, "Going to shutdown server");
    if (RunAsService())
    {
        platform::IServiceControl& scm = platform::ServiceControl();
        if (const uint32_t error = scm.OpenService(kService))
        {
            Log(1, "CDBAccess::ShutdownServer : Could not create or open service. LastError " + std::to_string(error));
            return QZDB_E_FAIL;
        }
        if (StopServiceLoops(scm))
            return QZDB_OK;
        Log(1, "CDBAccess::ShutdownServer: could not stop Service!. LastError 0");
        if (const uint32_t error = scm.DeleteService(kService))
            Log(1, "CDBAccess::ShutdownServer: could not delete Service!. LastError " + std::to_string(error));
        return QZDB_E_FAIL;
    }
    if (const std::string install = InstallFolder(nullptr); !install.empty())
        TerminateProc(ServerExecutable(install));
    return QZDB_OK;
}

int32_t CDBAccess::RemoveDBService()
{
    Log(3, "Prepearing to remove service");
    platform::IServiceControl& scm = platform::ServiceControl();
    if (const uint32_t error = scm.OpenService(kService))
    {
        Log(1, "CDBAccess::RemoveDBService : OpenService failed. LastError: " + std::to_string(error));
        return error == 5 ? QZDB_E_SERVICE_DELETE_DENIED : QZDB_E_FAIL;
    }
    if (const uint32_t error = scm.DeleteService(kService))
    {
        Log(1, "CDBAccess::RemoveDBService : DeleteService failed. LastError: " + std::to_string(error));
        return QZDB_E_FAIL;
    }
    return QZDB_OK;
}

int CDBAccess::SwitchConnectionType(CErrorStatus& status)
{
    if (status.CountRestart() > 5)
        return 0;
    Log(3, "Going to restart server");
    bool started = false;
    bool processForm = !RunAsService();
    if (!processForm)
    {
        platform::IServiceControl& scm = platform::ServiceControl();
        uint32_t error = scm.OpenService(kService);
        if (error == 5)
        {
            CheckAndFixRightsOnService();
            error = scm.OpenService(kService);
        }
        else if (error != 0 && CreateDBService(status))
            error = 0;
        if (error != 0)
        {
            status.SetStatus(QZDB_E_SERVICE_UNAVAILABLE);
            Note(status, "Could not create or open service. LastError: " + std::to_string(error), 1);
        }
        else
        {
            // A record an older build made runs the server as root.
            platform::ServiceConfig record;
            const CWideString account = platform::DatabaseServerLogOnAccount();
            if (!account.IsEmpty() && scm.QueryConfig(kService, record) == 0 &&
                record.account.CompareNoCase(account) != 0)
            {
                platform::ServiceConfigChange change;
                change.account = account;
                scm.ChangeConfig(kService, change);
            }
            platform::HandDatabaseFileFolderToServer(m_databasePath, "DBBackup");
            error = scm.StartService(kService);
            if (error == 0)
            {
                switch (platform::WaitForServerPort(scm, kService, ServerPort(), std::chrono::seconds(90), Pause))
                {
                case platform::ServerStartWait::Started:
                    started = true;
                    break;
                case platform::ServerStartWait::Stopped:
                    status.SetStatus(QZDB_E_SERVER_NOT_STARTED);
                    break;
                case platform::ServerStartWait::TimedOut:
                    status.SetStatus(QZDB_E_SERVER_TIMEOUT);
                    break;
                }
            }
            else
            {
                Note(status, "Could not start service. LastError: " + std::to_string(error), 2);
                if (error == ERROR_SERVICE_ALREADY_RUNNING)
                {
                    if (ServerWindowExists())
                    {
                        status.SetStatus(QZDB_E_SERVER_TIMEOUT);
                        Note(status, "Service already running Found server window. Wait 1s!", 2);
                        Pause(1000);
                    }
                    else
                    {
                        Log(2, "No server window! Try to switch to TCP/IP.");
                        if (!status.IsFlagSet(CErrorStatus::eSwitched))
                        {
                            SwitchHost(status);
                            started = true;
                        }
                        else
                        {
                            Log(2, "CDBAccess::SwitchConnectionType : Already switched to TCP/IP");
                            if (status.IsFlagSet(CErrorStatus::eServiceStopped))
                            {
                                status.SetStatus(QZDB_E_SERVER_UNREACHABLE);
                                Log(1, "Switch to TCP/IP failed.");
                            }
                            else
                            {
                                status.SetFlag(CErrorStatus::eServiceStopped);
                                status.ClearFlag(CErrorStatus::eSwitched);
                                Log(2, StopServiceLoops(scm) ? "Stopped DB service. Try to restart as process"
                                                             : "Could not stop DB service");
                                Log(1, "Switch to TCP/IP failed.");
                                processForm = true;
                            }
                        }
                    }
                }
                else if (error == ERROR_SERVICE_DISABLED)
                    status.SetStatus(ReEnableService(status) ? QZDB_E_SERVER_NOT_STARTED : QZDB_E_SERVICE_DISABLED);
                else if (error == 2 || error == 3)
                {
                    const int32_t checked = CheckServicePath(status);
                    if (checked != QZDB_OK)
                        status.SetStatus(checked);
                }
                else
                {
                    Log(1, "Could not handle service start error");
                    status.SetStatus(QZDB_E_FAIL);
                }
            }
        }
    }
    if (processForm && !ServerWindowExists())
    {
        Log(3, "Prepeare to start fbserver as process");
        const std::string install = InstallFolder(&status);
        const std::string executable = install.empty() ? std::string() : ServerExecutable(install);
        Log(3, "Going to start fbserver from: " + executable);
        uint32_t pid = 0;
        if (!install.empty())
            platform::HandDatabaseFileFolderToServer(m_databasePath, "DBBackup");
        const uint32_t error =
            install.empty() ? platform::ERROR_FILE_NOT_FOUND
                            : platform::StartDetachedProgram(executable, {executable}, ServerEnvironment(install), pid,
                                                             platform::DatabaseServerLogOnAccount());
        if (error != 0)
        {
            Note(status, "Could not create DB proc LastError: " + std::to_string(error), 1);
            status.SetStatus(error == 5 ? QZDB_E_ACCESS_DENIED : QZDB_E_SERVER_NOT_STARTED);
        }
        else
        {
            bool found = ServerWindowExists();
            for (int look = 0; look < 100 && !found; ++look)
            {
                Pause(100);
                found = ServerWindowExists();
            }
            started = found;
            status.SetStatus(found ? QZDB_OK : QZDB_E_SERVER_TIMEOUT);
        }
    }
    if (status.GetRestartCount() == 2)
    {
        if (status.IsFlagSet(CErrorStatus::eSwitched))
            Log(2, "CDBAccess::SwitchConnectionType : Already switched to TCP/IP");
        else
            SwitchHost(status);
    }
    if (!m_databasePath.empty() && !m_password.empty() && (started || status.GetStatus() == QZDB_E_SERVER_TIMEOUT))
    {
        // The reconnect is bounded by the status's retry count.
        for (;;)
        {
            status.SetStatus(QZDB_OK);
            try
            {
                DropDatabase();
                Connect(m_databasePath, m_host, m_password);
                started = true;
                break;
            }
            catch (const FBL::Exception& e)
            {
                if (e.EngineCode() == 335544375 || e.EngineCode() == 335544792)
                    Pause(400);
                if (HandleException(e, status) == 0 || !status.CanRetry())
                    break;
                if (status.GetStatus() != QZDB_E_SERVER_TIMEOUT && started)
                    break;
            }
        }
    }
    return started ? 1 : 0;
}

}  // namespace drusk::qzdba15
