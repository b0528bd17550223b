// Control of the library's own database server: the service that runs it
// (created on demand), the plain process used without installation rights,
// stop, restart, the host switch, removal and repair.
//
// The server is the instance's private binary bin/firebird (the server
// executable of the install folder); "our" server is found only by that full
// path, never by file name, so another server on the machine is never
// touched. A server process "has a window" when it handles SIGTERM; a
// server that is no service counts as started once its port answers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "fbl/Database.h"
#include "fbl/Service.h"
#include "system/Process.h"
#include "platform/CommandBound.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/Win32Error.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServiceManager.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"

namespace qzdba {

namespace {

// The server executable in the install folder's bin folder.
constexpr char16_t kServerExecutable[] = u"firebird";
constexpr char16_t kServerDisplayName[] = u"Firebird Server - BRENVO Instance";
constexpr char16_t kServerDescription[] = u"Special build to run beside other versions of firebird";

// How long a stop may take before the service's process is ended by force.
constexpr uint64_t kStopWaitMs = 60000;

void Note(CErrorStatus& status, const CWideString& text, int threshold)
{
    status.GetTextStream() += text;
    CDBAccess::Log(threshold, text);
}

// The install folder's host path without a trailing slash.
std::string InstallHostFolder(const QzPath& serverPath)
{
    QzPath bin(serverPath.GetFolder());
    bin.ToParentFolder();
    std::string folder = HostPathOf(bin.GetPath()).ToUtf8();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// What the server needs to find its own configuration, locks and
// temporary files instead of the machine's.
std::vector<std::string> ServerEnvironment(const QzPath& serverPath)
{
    const std::string root = InstallHostFolder(serverPath);
    return {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + root + "/lock", "FIREBIRD_TMP=" + root + "/tmp"};
}

std::vector<CWideString> WideEnvironment(const QzPath& serverPath)
{
    std::vector<CWideString> out;
    for (const std::string& entry : ServerEnvironment(serverPath))
        out.push_back(CWideString::FromUtf8(entry));
    return out;
}

CWideString QuotedHostPath(const QzPath& serverPath)
{
    return u"\"" + HostPathOf(serverPath.GetPath()) + u"\"";
}

// The account the server runs under: never root.
CWideString ServerLogOnAccount()
{
    return platform::DatabaseServerLogOnAccount();
}

// What the server writes is its account's: the security database, the log,
// the lock and temporary folders of the instance; its programs and
// configuration stay root's. Also the catalogue and its backups, which an
// older build left to root and the Local group; their folder is shared, not
// given. Only root changes them.
void HandDataToServer(const QzPath& serverPath, const QzPath& databaseFile)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        return;
    const std::string root = InstallHostFolder(serverPath);
    platform::HandInstanceDataToDatabaseServer(root);
    if (!databaseFile.IsEmpty())
        HandDatabaseFolderToServer(databaseFile.GetPath());
}

// The one line of a stop that outlasted a typed command's bound; `what`
// names the process.
CWideString LeftStoppingLine(const CWideString& what, std::chrono::milliseconds waited)
{
    return what + u", had not stopped when the command's wait ran out (" + Seconds(waited) +
           u" in all): it was asked to stop and is left to end on its own";
}

// A server an earlier command asked to stop and left stopping (its bound
// ran out first) is waited for, within this command's (or login's) one
// bound, before it is started again: its record answers "running" until it
// has ended. True when it still stops then: `status` gets one line that
// names it.
bool ServerStillStopping(platform::IServiceControl& scm, CErrorStatus& status)
{
    platform::ServiceStatus state;
    if (scm.QueryStatus(kServerServiceName, state) != 0 || state.currentState != platform::SERVICE_STOP_PENDING)
        return false;
    const CWideString named = CWideString::FromUtf8(platform::ProcessHolder(state.processId).Text());
    std::chrono::milliseconds spent(0);
    const uint64_t limit = static_cast<uint64_t>(
        platform::CommandWaitLeft(std::chrono::milliseconds(kStopWaitMs), &spent).count());
    IRetryTiming& timing = CurrentRetryTiming();
    const uint64_t start = timing.TickCount();
    CDBAccess::Log(3, u"The database server, " + named + u", is still stopping: waiting for its end\n");
    while (scm.QueryStatus(kServerServiceName, state) == 0 && state.currentState == platform::SERVICE_STOP_PENDING)
    {
        if (timing.TickCount() - start >= limit)
        {
            status.SetStatus(QZDB_E_SERVER_TIMEOUT);
            Note(status,
                 u"the database server, " + named +
                     u", is still stopping: an earlier stop asked it to, and it had not ended when the command's wait "
                     u"ran out (" +
                     Seconds(spent + std::chrono::milliseconds(timing.TickCount() - start)) + u" in all)\n",
                 1);
            return true;
        }
        timing.Sleep(100);
    }
    return false;
}

}  // namespace

int32_t CDBAccessMap::GetServerPath(QzPath& out, CErrorStatus& status)
{
    CWideString install;
    for (;;)
    {
        try
        {
            install = GetInstallDir();
            break;
        }
        catch (const FBL::Exception& e)
        {
            CDBAccess* connection = GetThreadAccess(true);
            if (connection == nullptr)
            {
                status.SetStatus(QZDB_E_OUTOFMEMORY);
                return status.GetStatus();
            }
            CDBAccessRef hold(connection);
            if (!connection->HandleException(e, status) || !status.CanRetry())
                return FailedStatus(status);
        }
    }
    QzPath path(install);
    path.AppendFolder(u"bin");
    path.SetNameExt(kServerExecutable);
    if (platform::GetFileAttributes(path.GetPath()) == platform::INVALID_FILE_ATTRIBUTES)
    {
        const uint32_t error = platform::GetLastError();
        CWideString text;
        text.Format(u"Cannot access sever-executable %s. _access returns -1 errno: %u\n", path.GetPathText(), error);
        status.GetTextStream() += text;
        status.SetStatus(QZDB_E_SERVER_EXE_ACCESS);
        CDBAccess::Log(1, status.GetText());
        return QZDB_E_SERVER_EXE_ACCESS;
    }
    out = path;
    return QZDB_OK;
}

bool CDBAccessMap::CreateDBService(CErrorStatus& status)
{
    if ((m_flags & eSuppressInstall) != 0)
    {
        CDBAccess::Log(3, u"eSuppressInstall -> Service installation skipped\n");
        return false;
    }
    CDBAccess::Log(3, u"Prepearing to create service\n");
    platform::IServiceControl& scm = platform::ServiceControl();
    QzPath path;
    if (GetServerPath(path, status) < 0)
    {
        status.GetTextStream() += u"CreateService failed. could not get path!\n";
        CDBAccess::Log(1, u"CreateService failed. could not get path!");
        return false;
    }

    std::vector<platform::AccessEntry> acl;
    std::vector<platform::ExplicitAccess> entries(2);
    entries[0].permissions = platform::GENERIC_READ | platform::GENERIC_EXECUTE;
    entries[0].mode = platform::SET_ACCESS;
    entries[0].inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].trustee = platform::kSidEveryone;
    entries[1].permissions = 0xF01FF;
    entries[1].mode = platform::SET_ACCESS;
    entries[1].inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[1].trustee = platform::kSidAdministrators;
    if (const uint32_t error = platform::SetEntriesInAcl(entries, nullptr, acl))
    {
        Note(status, u"CreateService failed. NoSecurityAttributes. LastError: " + Decimal(error) + u"\n", 1);
        return false;
    }
    platform::SecurityDescriptor descriptor;
    descriptor.daclPresent = true;
    descriptor.control = platform::SE_DACL_PRESENT;
    descriptor.dacl = acl;
    const std::string text = platform::DescriptorToText(descriptor);

    CDBAccess::Log(3, u"Going to create service for path: " + path.GetPath() + u"\n");
    platform::ServiceConfig config;
    config.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
    config.startType = platform::SERVICE_DEMAND_START;
    config.errorControl = platform::SERVICE_ERROR_NORMAL;
    config.binaryPath = QuotedHostPath(path);
    config.displayName = kServerDisplayName;
    config.description = kServerDescription;
    config.plainProcess = true;
    config.environment = WideEnvironment(path);
    config.account = ServerLogOnAccount();
    if (::geteuid() == 0 && config.account.IsEmpty())
    {
        // Root never runs the server: without its account there is no service.
        Note(status, u"CreateService failed. No account for the database server\n", 1);
        return false;
    }
    uint32_t error = scm.CreateService(kServerServiceName, config);
    if (error == platform::ERROR_SERVICE_EXISTS)
        return true;  // another thread or process was first
    if (error != 0)
    {
        Note(status, u"CreateService failed. LastError: " + Decimal(error) + u"\n", 1);
        return false;
    }
    error = scm.SetAccessList(kServerServiceName, std::vector<uint8_t>(text.begin(), text.end()));
    if (error != 0)
    {
        scm.DeleteService(kServerServiceName);
        return false;
    }
    return true;
}

int32_t CDBAccessMap::CheckServicePath(CErrorStatus& status)
{
    CDBAccess::Log(2, u"CDBAccessMap::CheckServicePath\n");
    QzPath path;
    int32_t result = GetServerPath(path, status);
    if (result < 0)
        return result;
    platform::IServiceControl& scm = platform::ServiceControl();
    uint32_t error = scm.OpenService(kServerServiceName);
    if (error != 0)
    {
        status.GetTextStream() +=
            u"CDBAccessMap::CheckServicePath : Could not create or open service. LastError " + Decimal(error) + u"\n";
        return result;
    }
    platform::ServiceConfig config;
    error = scm.QueryConfig(kServerServiceName, config);
    if (error != 0)
    {
        status.GetTextStream() += u"QueryServiceConfig failed. Last Error: " + Decimal(error) + u"\n";
        return result;
    }
    const CWideString host = HostPathOf(path.GetPath());
    const CWideString& command = config.binaryPath;
    if (command.CompareNoCase(host) == 0 || command.CompareNoCase(u"\"" + host + u"\"") == 0 ||
        command.CompareNoCase(path.GetPath()) == 0 || command.CompareNoCase(u"\"" + path.GetPath() + u"\"") == 0)
    {
        Note(status,
             u"Unexpected!!! : Service Path \"" + path.GetPath() + u"\" equals FBServer Path \"" + command +
                 u"\" but service start does not find the executable!\n",
             1);
        return result;
    }
    platform::ServiceConfigChange change;
    change.binaryPath = QuotedHostPath(path);
    change.displayName = CWideString(kServerDisplayName);
    // The server finds its files relative to the install folder it runs from.
    change.environment = WideEnvironment(path);
    change.account = ServerLogOnAccount();
    error = scm.ChangeConfig(kServerServiceName, change);
    if (error != 0)
    {
        status.GetTextStream() += u"ChangeServiceConfig failed. Last Error: " + Decimal(error) + u"\n";
        status.SetStatus(QZDB_E_DELETE_ACCESS_DENIED);
        return QZDB_E_DELETE_ACCESS_DENIED;
    }
    return QZDB_OK;
}

bool CDBAccessMap::ReEnableService(CErrorStatus& status)
{
    CDBAccess::Log(3, u"Prepearing to re-enable service\n");
    platform::IServiceControl& scm = platform::ServiceControl();
    uint32_t error = scm.OpenService(kServerServiceName);
    if (error != 0)
    {
        Note(status, u"CDBAccessMap::ReEnableService : Could not create or open service. LastError " + Decimal(error) + u"\n",
             1);
        return false;
    }
    platform::ServiceConfigChange change;
    change.startType = platform::SERVICE_DEMAND_START;
    change.displayName = CWideString(kServerDisplayName);
    error = scm.ChangeConfig(kServerServiceName, change);
    if (error != 0)
    {
        Note(status, u"CDBAccessMap::ReEnableService : Could not change ServiceConfig. LastError " + Decimal(error) + u"\n",
             1);
        return false;
    }
    return true;
}

int32_t CDBAccessMap::StopService(const char16_t* serviceName, CWideString* leftStopping)
{
    const CWideString name(serviceName);
    platform::IServiceControl& scm = platform::ServiceControl();
    uint32_t error = scm.OpenService(name);
    if (error != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::StopService : Could not create or open " + name + u"! LastError " +
                              Decimal(error) + u"\n");
        return QZDB_E_FAIL;
    }
    // A typed command's (or a login's) waits share one bound: the stop gets
    // what is left of it.
    std::chrono::milliseconds spent(0);
    const uint64_t limit = static_cast<uint64_t>(
        platform::CommandWaitLeft(std::chrono::milliseconds(kStopWaitMs), &spent).count());
    const bool bounded = limit < kStopWaitMs;
    IRetryTiming& timing = CurrentRetryTiming();
    const uint64_t start = timing.TickCount();
    platform::ServiceStatus state;
    error = scm.ControlService(name, platform::SERVICE_CONTROL_STOP, state);
    for (int sent = 0; error != 0 && error != platform::ERROR_SERVICE_NOT_ACTIVE; ++sent)
    {
        if (sent == 100 || (bounded && timing.TickCount() - start > limit))
        {
            if (scm.QueryStatus(name, state) == 0 && state.currentState == platform::SERVICE_STOPPED)
                return QZDB_OK;
            return QZDB_E_FAIL;
        }
        timing.Sleep(100);
        error = scm.ControlService(name, platform::SERVICE_CONTROL_STOP, state);
    }
    // A stop that never ends would hang the caller: after a bounded wait the
    // service's process is ended by force, unless the command's bound cut
    // the wait short: then it is left to end on its own (a kill before its
    // time is over could cut a server's own shutdown short).
    while (scm.QueryStatus(name, state) == 0 && state.currentState != platform::SERVICE_STOPPED)
    {
        if (timing.TickCount() - start > limit)
        {
            if (bounded)
            {
                const CWideString what = name.CompareNoCase(kServerServiceName) == 0 ? CWideString(u"the database server")
                                                                    : u"the service " + name;
                const CWideString line = LeftStoppingLine(
                    what + u", " + CWideString::FromUtf8(platform::ProcessHolder(state.processId).Text()),
                    spent + std::chrono::milliseconds(timing.TickCount() - start));
                CDBAccess::Log(1, u"CDBAccessMap::StopService : " + line + u"\n");
                if (leftStopping != nullptr)
                    *leftStopping = line;
                return QZDB_E_SERVER_TIMEOUT;
            }
            CDBAccess::Log(1, u"CDBAccessMap::StopService : " + name + u" did not stop in time, terminating it\n");
            if (state.processId != 0)
            {
                CQzProcess process(state.processId);
                process.Terminate(3);
            }
            return scm.QueryStatus(name, state) == 0 && state.currentState == platform::SERVICE_STOPPED ? QZDB_OK
                                                                                                    : QZDB_E_FAIL;
        }
        timing.Sleep(100);
    }
    return QZDB_OK;
}

bool CDBAccessMap::TerminateProc(const QzPath& executable, CWideString* leftStopping)
{
    CDBAccess::Log(3, u"CDBAccessMap::TerminateProc : " + executable.GetPath() + u"\n");
    bool result = true;
    // Matches the full path only; the walk never yields the calling process.
    CQzProcessIteratorByModulePath walk(executable);
    for (walk.SkipRejected(); !walk.IsEnded(); walk.Next())
    {
        CQzProcess process;
        if (!walk.GetCurrent(process))
            break;
        const PROCESSENTRY32W& entry = process.GetEntry();
        // Named before it is signalled: once ended, what it ran cannot be read.
        const CWideString named = CWideString::FromUtf8(platform::ProcessHolder(entry.th32ProcessID).Text());
        platform::ProcessHandle handle = platform::ProcessHandle::Open(entry.th32ProcessID, entry.startTime);
        if (!handle.IsValid())
        {
            CDBAccess::Log(1, u"Could not open " + named + u". Last error " + Decimal(platform::GetLastError()) + u"\n");
            result = false;
            continue;
        }
        // Without a "window" (no SIGTERM handler) the process is left alone.
        if (!platform::ProcessCatchesSignal(entry.th32ProcessID, SIGTERM))
            continue;
        // Asked to end for its grace, then killed; within a typed command's
        // (or a login's) one bound. One still stopping when the bound runs
        // out is left to end on its own, as a stopped service is: a kill
        // before its grace is over could cut a server's own shutdown short.
        constexpr std::chrono::milliseconds kPost{500};
        bool ended = false;
        bool cut = false;
        for (int posts = 0; posts < 10 && !ended && !cut; ++posts)
        {
            handle.SendSignal(SIGTERM);
            const std::chrono::milliseconds wait = platform::CommandWaitLeft(kPost);
            ended = handle.WaitForExit(wait);
            cut = wait < kPost;
        }
        if (ended)
            continue;
        constexpr std::chrono::milliseconds kKilledEnd{5000};
        const std::chrono::milliseconds killed = cut ? kKilledEnd : platform::KilledProcessWait(kKilledEnd);
        if (!cut)
            handle.SendSignal(SIGKILL);
        if (!cut && handle.WaitForExit(killed))
        {
            CDBAccess::Log(3, u"Terminated " + named + u"\n");
            continue;
        }
        result = false;
        if (!cut && killed == kKilledEnd)
        {
            CDBAccess::Log(1, u"Terminating " + named + u" FAILED!\n");
            continue;
        }
        std::chrono::milliseconds spent(0);
        platform::CommandWaitLeft(std::chrono::milliseconds(0), &spent);
        const CWideString line = cut ? LeftStoppingLine(u"the database server, " + named, spent)
                                     : u"the database server, " + named +
                                           u", was killed and had not ended when the command's wait ran out (" +
                                           Seconds(spent) + u" in all)";
        CDBAccess::Log(1, u"CDBAccessMap::TerminateProc : " + line + u"\n");
        if (leftStopping != nullptr && leftStopping->IsEmpty())
            *leftStopping = line;
    }
    return result;
}

int32_t CDBAccessMap::ShutdownServer(CErrorStatus& status, CWideString* leftStopping)
{
    QzPath path;
    if (GetServerPath(path, status) < 0)
        path = QzPath();
    CDBAccess::Log(3, u"Going to shutdown server\n");
    CWideString left;
    const int32_t stopped = StopService(kServerServiceName, &left);
    if (stopped >= 0 && (m_flags & eSuppressInstall) == 0)
        return QZDB_OK;
    // Asked to stop and still stopping: no second way ends it.
    if (stopped == QZDB_E_SERVER_TIMEOUT)
    {
        Note(status, left + u"\n", 1);
        if (leftStopping != nullptr)
            *leftStopping = left;
        return stopped;
    }
    if (stopped < 0)
        CDBAccess::Log(1, u"CDBAccessMap::ShutdownServer: could not delete Service!. LastError " + Decimal(stopped) + u"\n");
    if (path.IsEmpty())
        return stopped < 0 ? stopped : QZDB_E_SERVER_EXE_ACCESS;
    if (TerminateProc(path, &left))
        return QZDB_OK;
    if (left.IsEmpty())
        return QZDB_E_FAIL;
    Note(status, left + u"\n", 1);
    if (leftStopping != nullptr)
        *leftStopping = left;
    return QZDB_E_SERVER_TIMEOUT;
}

int32_t CDBAccessMap::ShutdownServer()
{
    CErrorStatus status(QZDB_E_FAIL);
    return ShutdownServer(status);
}

int32_t CDBAccessMap::ShutdownServerOnce(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eShutdownServer))
        return 0;
    return ShutdownServer(status) >= 0 ? 1 : 0;
}

int32_t CDBAccessMap::SwitchConnectionType(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eSwitchConnection))
    {
        CDBAccess::Log(2, u"SwitchConnectionType already tried!\n");
        return 0;
    }
    // Both hosts reach the instance over loopback; the switch and its flag
    // stay because the recovery sequence counts on them.
    const CWideString host = GetHost();
    SetHost(host.CompareNoCase(u"localhost") == 0 ? CWideString() : CWideString(u"localhost"));
    status.ClearFlag(CErrorStatus::eCreateDatabase);
    return 1;
}

int32_t CDBAccessMap::RestartServer(CErrorStatus& status, bool testAttach)
{
    if (status.RestartLimitReached())
        return 0;
    CDBAccess::Log(3, u"Going to restart server\n");
    int32_t answer = 0;
    // A server left stopping by an earlier command is neither started nor
    // attached to.
    bool stillStopping = false;
    if ((m_flags & eSuppressInstall) != 0)
    {
        if (platform::LoopbackPortAnswers(GetServerPort()))
        {
            // Another starter's server: it gets a moment to take attaches,
            // within the command's (or login's) bound.
            CDBAccess::Log(3, u"Server window found. Wait 2 sec. and retry.\n");
            const int64_t pause = platform::CommandWaitLeft(std::chrono::milliseconds(2000)).count();
            if (pause > 0)
                CurrentRetryTiming().Sleep(static_cast<uint32_t>(pause));
        }
        else
        {
            CDBAccess::Log(3, u"Prepeare to start fbserver as process\n");
            QzPath path;
            if (GetServerPath(path, status) < 0)
            {
                Note(status, u"Could not create DB proc LastError: 2\n", 1);
            }
            else
            {
                CDBAccess::Log(3, u"Going to start fbserver from: " + path.GetPath() + u"\n");
                const std::string program = HostPathOf(path.GetPath()).ToUtf8();
                HandDataToServer(path, GetDatabaseFile());
                uint32_t pid = 0;
                const uint32_t error = platform::StartDetachedProgram(program, {program}, ServerEnvironment(path),
                                                                      pid, ServerLogOnAccount());
                if (error != 0)
                {
                    Note(status, u"Could not create DB proc LastError: " + Decimal(error) + u"\n", 1);
                    status.SetStatus(error == platform::ERROR_ACCESS_DENIED ? QZDB_E_ACCESS_DENIED
                                                                            : QZDB_E_SERVER_NOT_STARTED);
                }
                else
                {
                    // Up to 10 s for its port, within the command's (or
                    // login's) bound.
                    const bool found = platform::WaitForLoopbackPort(
                        GetServerPort(), std::chrono::milliseconds(10000),
                        [](uint32_t ms) { CurrentRetryTiming().Sleep(ms); });
                    if (found)
                    {
                        status.SetStatus(QZDB_OK);
                        answer = 1;
                        CDBAccess::Log(3, u"Found created server window\n");
                    }
                    else
                    {
                        status.SetStatus(QZDB_E_SERVER_TIMEOUT);
                        CDBAccess::Log(3, u"Could not find created server window\n");
                    }
                }
            }
        }
    }
    else
    {
        platform::IServiceControl& scm = platform::ServiceControl();
        uint32_t error = scm.OpenService(kServerServiceName);
        bool available = error == 0;
        if (!available && !CreateDBService(status))
        {
            status.SetStatus(QZDB_E_SERVICE_UNAVAILABLE);
            Note(status, u"Could not create or open service. LastError: " + Decimal(error) + u"\n", 1);
        }
        else if (!(stillStopping = ServerStillStopping(scm, status)))
        {
            PrepareServiceStart();
            error = scm.StartService(kServerServiceName);
            if (error == 0)
            {
                // Up to 90 s for the started service to answer on its port,
                // within the command's (or login's) bound: a query each
                // 100 ms, one at least.
                switch (platform::WaitForServerPort(scm, kServerServiceName, GetServerPort(),
                                                    std::chrono::milliseconds(90100),
                                                    [](uint32_t ms) { CurrentRetryTiming().Sleep(ms); }))
                {
                case platform::ServerStartWait::Started:
                    answer = 1;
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
                Note(status, u"Could not start service. LastError: " + Decimal(error) + u"\n", 2);
                switch (error)
                {
                case platform::ERROR_FILE_NOT_FOUND:
                case platform::ERROR_PATH_NOT_FOUND:
                case platform::ERROR_SERVICE_REQUEST_TIMEOUT:
                {
                    const int32_t checked = CheckServicePath(status);
                    if (checked < 0)
                        status.SetStatus(checked);
                    break;
                }
                case platform::ERROR_SERVICE_ALREADY_RUNNING:
                {
                    // Another process may be starting it this moment: it
                    // gets the start-up wait to answer on its port.
                    const bool answers = platform::WaitForLoopbackPort(
                        GetServerPort(), m_startupWait, [](uint32_t ms) { CurrentRetryTiming().Sleep(ms); });
                    CDBAccess::Log(2, u"Server already running. Try to switch to TCP/IP.\n");
                    answer = SwitchConnectionType(status);
                    // The switch is tried once per call; a server that
                    // answers is reason enough to retry without it.
                    if (answer == 0 && answers)
                        answer = 1;
                    break;
                }
                case platform::ERROR_SERVICE_DISABLED:
                    status.SetStatus(ReEnableService(status) ? QZDB_E_SERVER_NOT_STARTED : QZDB_E_SERVICE_DISABLED);
                    break;
                default:
                    CDBAccess::Log(1, u"Could not handle service start error\n");
                    status.SetStatus(QZDB_E_FAIL);
                    break;
                }
            }
        }
    }

    if (status.GetRestartCount() == 2)
        SwitchConnectionType(status);

    if (testAttach && !stillStopping && !GetDatabaseFile().IsEmpty() && !IsRepairMode() &&
        (answer == 1 || status.GetStatus() == QZDB_E_SERVER_TIMEOUT))
    {
        do
        {
            status.SetStatus(QZDB_OK);
            try
            {
                const CWideString password = GetPasssword();
                const CWideString user = GetUser();
                FBL::Database database(
                    GetGDS()->DatabaseFactory(GetConnectServer(), DatabaseHostPath(GetDatabaseFile()), user, password));
                if (!database)
                    ThrowNoObject(QZDB_SOURCE_LINE());
                ConnectWithinBound(database.intf());
                database->Disconnect();
                answer = 1;
            }
            catch (const FBL::Exception& e)
            {
                answer = 0;
                const int code = e.EngineCode();
                if (code == 335544375 || code == 335544792)
                    CurrentRetryTiming().Sleep(400);
                // The loop is bounded by the call's retry count as well.
                if (!HandleException(e, status))
                {
                    // A server that answers but refuses the attach (a
                    // stored password it does not take, say): that is the
                    // cause the caller reads, not an unreachable server.
                    status.AddException(e);
                    status.EnsureFailure();
                    break;
                }
                if (!status.CanRetry())
                    break;
            }
        } while (status.GetStatus() == QZDB_E_SERVER_TIMEOUT || answer == 0);
    }
    return answer;
}

void CDBAccessMap::PrepareServiceStart()
{
    if (::geteuid() != 0)
        return;
    QzPath path;
    CErrorStatus lookup(QZDB_E_FAIL);
    if (GetServerPath(path, lookup) < 0)
        return;
    HandDataToServer(path, GetDatabaseFile());
    // A record an older build made runs the server as root: it names the
    // server's account from now on.
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceConfig config;
    const CWideString account = ServerLogOnAccount();
    if (account.IsEmpty() || scm.QueryConfig(kServerServiceName, config) != 0 ||
        config.account.CompareNoCase(account) == 0)
        return;
    platform::ServiceConfigChange change;
    change.account = account;
    if (const uint32_t error = scm.ChangeConfig(kServerServiceName, change))
        CDBAccess::Log(1, u"The server's service keeps its account. LastError: " + Decimal(error) + u"\n");
}

int32_t CDBAccessMap::RemoveDBService()
{
    CDBAccess::Log(3, u"Prepearing to remove service\n");
    platform::IServiceControl& scm = platform::ServiceControl();
    uint32_t error = scm.OpenService(kServerServiceName);
    if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST)
    {
        CDBAccess::Log(3, u"CDBAccessMap::RemoveDBService : no service, nothing to remove\n");
        return QZDB_OK;
    }
    if (error != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RemoveDBService : OpenService failed. LastError: " + Decimal(error) + u"\n");
        return error == platform::ERROR_ACCESS_DENIED ? QZDB_E_SERVICE_DELETE_DENIED : QZDB_E_FAIL;
    }
    error = scm.DeleteService(kServerServiceName);
    // A removal asked before (by an earlier run, while the server was
    // still stopping) is finished by the service manager once the server
    // has stopped: nothing is left to remove.
    if (error == platform::ERROR_SERVICE_MARKED_FOR_DELETE)
        CDBAccess::Log(3, u"CDBAccessMap::RemoveDBService : marked for delete already, nothing to remove\n");
    // Gone since it was opened: an earlier removal that waited for the
    // server finished once it stopped, or another run removed it. The
    // service is removed, as asked.
    else if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST)
        CDBAccess::Log(3, u"CDBAccessMap::RemoveDBService : removed meanwhile, nothing to remove\n");
    else if (error != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RemoveDBService : DeleteService failed. LastError: " + Decimal(error) + u"\n");
        return QZDB_E_FAIL;
    }
    // The character set recorded for the server goes with it; none recorded
    // (a registration that never logged in) leaves nothing to remove.
    {
        platform::RegKey config;
        uint32_t type = 0, size = 0;
        if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kConfigKey), platform::KEY_READ,
                                   config) != 0 ||
            config.QueryValue(u"Charset", &type, nullptr, &size) != 0)
            return QZDB_OK;
    }
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->RegDeleteValueDB(u"Charset", platform::RegRoot::LocalMachine);
}

int32_t CDBAccessMap::RepairDatabase()
{
    // A repair that fails for want of the file goes on to make the
    // catalogue, which takes its keeper: the keeper's turn comes before the
    // map's lock.
    CKeeperTurn turn;
    CCritSectLock lock(m_lock);
    CDBAccess::Log(3, u"CDBAccessMap::RepairDatabase\n");
    GetThreadAccess(true);
    StopService(kTeluServiceName);
    Logout();

    // This map's database: the flat function calls the process-wide map, so
    // that is the same file there.
    QzPath database;
    try
    {
        CopyDatabaseFilePath(database);
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RepairDatabase : " + ExceptionText(e) + u"\n");
        return QZDB_E_FAIL;
    }
    SetRepairMode(true);

    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetThreadAccess(true);
    if (connection == nullptr)
        return QZDB_E_OUTOFMEMORY;
    CDBAccessRef hold(connection);
    for (;;)
    {
        try
        {
            const CWideString password = GetPasssword();
            const CWideString user = GetUser();
            FBL::Service service(GetGDS()->ServiceFactory(GetConnectServer(), user, password));
            if (!service)
                ThrowNoObject(QZDB_SOURCE_LINE());
            ConnectWithinBound(service.intf());
            const CWideString file = DatabaseHostPath(database);
            service->Repair(file, FBL::rpMendRecords);
            service->Repair(file, FBL::rpValidateFull | FBL::rpIgnoreChecksums | FBL::rpKillShadows);
            service->Disconnect();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            // A repair that failed must not read as done.
            if (!connection->HandleException(e, status) || !status.CanRetry())
                return FailedStatus(status);
        }
    }
}

}  // namespace qzdba
