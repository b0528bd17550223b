#include "qzdba/connection/DBAccessMap.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/Com.h"
#include "platform/CommandBound.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Time.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/Generation.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

uint64_t CurrentThreadKey()
{
    static std::atomic<uint64_t> next{0};
    thread_local const uint64_t key = ++next;
    return key;
}

// ---- life

CDBAccessMap::CDBAccessMap(const char16_t* instanceName, uint32_t flags, const char16_t* databasePath)
    : m_flags(flags), m_design(std::make_unique<CDBDesign>()),
      m_instanceName(instanceName != nullptr && *instanceName != 0 ? instanceName : kDefaultInstanceName)
{
    if (databasePath != nullptr && *databasePath != 0)
    {
        CWideString path(databasePath);
        CWideString windows;
        if (path[0] == u'/' && platform::HostToWindowsPath(path.ToUtf8(), windows) == 0)
            path = windows;
        m_databaseFile.SetPath(path);
    }
}

CDBAccessMap::~CDBAccessMap()
{
    // Connections hold a reference of the map, so none is left by now but
    // those whose threads never logged out of a map that is torn down.
    std::map<uint64_t, CDBAccess*> threads;
    {
        CCritSectLock lock(m_lock);
        threads.swap(m_threads);
    }
    for (auto& entry : threads)
        entry.second->Release();
    m_gds.Clear();
    m_startupEvent.reset();
}

int32_t CDBAccessMap::AddRef()
{
    return ++m_refCount;
}

int32_t CDBAccessMap::Release()
{
    const int32_t left = --m_refCount;
    if (left == 0)
        delete this;
    return left;
}

// ---- connections

CDBAccess* CDBAccessMap::GetThreadAccess(bool create)
{
    CCritSectLock lock(m_lock);
    const uint64_t key = CurrentThreadKey();
    auto it = m_threads.find(key);
    if (it != m_threads.end())
        return it->second;
    if (!create)
        return nullptr;
    CDBAccess* connection = new (std::nothrow) CDBAccess(this);
    if (connection == nullptr)
        return nullptr;
    connection->AddRef();
    m_threads.emplace(key, connection);
    return connection;
}

size_t CDBAccessMap::ConnectionCount()
{
    CCritSectLock lock(m_lock);
    return m_threads.size();
}

void CDBAccessMap::ConnectOnce(CDBAccess& connection)
{
    GetInstallDir();
    VerifyDBFolder();
    MovePlantAtCatalogueName(GetDatabaseFile());
    CheckSetAsideCatalogue(GetDatabaseFile());
    FinishInterruptedRestore(GetDatabaseFile());
    // A delete or move of the catalogue left for the next start, and this
    // attach that takes it back, are ordered by the keeper's lock: the
    // start-up judges the record again under it, and the record goes under
    // it once the catalogue is attached.
    std::unique_ptr<CCatalogueKeeper> pending;
    if (platform::HasPendingFileOperation(GetDatabaseFile().GetPath()))
        pending = std::make_unique<CCatalogueKeeper>(GetDatabaseFile().GetPath());
    const CWideString password = GetPasssword();
    const CWideString user = GetUser();
    FBL::IGDS* gds = GetGDS();
    FBL::Database database(gds->DatabaseFactory(GetConnectServer(), DatabaseHostPath(GetDatabaseFile()), user,
                                                password));
    if (!database)
        ThrowNoObject(QZDB_SOURCE_LINE());
    // A server that is away is not asked again at once: each thread's
    // writer and each queued message would otherwise attach again in a loop
    // for as long as it stays away. A failed attach sets the pause that the
    // next call waits out before its first attempt (GetDBAccessPtr,
    // ConnectAgain); the retries of one call's recovery, bounded by it, do
    // not wait, so that a server it started again is used at once.
    try
    {
        ConnectWithinBound(database.intf());
    }
    catch (...)
    {
        const uint32_t shift = std::min<uint32_t>(m_failedConnects.load(), 5);
        const uint32_t pause = std::min<uint32_t>(kFirstConnectPause << shift, kMaxConnectPause);
        m_nextConnectTick = CurrentRetryTiming().TickCount() + pause;
        ++m_failedConnects;
        throw;
    }
    m_failedConnects = 0;
    const int ods = database->ODSMajor();
    if (ods < m_requiredODS)
        throw CFBLExtensionException(CWideString(u"Wrong ODS version"),
                                     u"Current: " + Decimal(ods) + u" Requiered: " + Decimal(m_requiredODS),
                                     QZDB_E_WRONG_ODS);
    // A database of the older generation is refused, not upgraded in place.
    if (ProbeGeneration(database.intf()) == EDBGeneration::Older)
    {
        database->Disconnect();
        throw CFBLExtensionException(CWideString(u"Wrong ODS version"),
                                     u"Current: older generation Requiered: " + Decimal(m_requiredODS),
                                     QZDB_E_WRONG_ODS);
    }
    connection.SetDatabase(database.intf());
    // Attached, the catalogue is in use again: nothing left for the next
    // start deletes or moves it.
    CCatalogueKeeper::TakenBackIntoUse(GetDatabaseFile().GetPath(), CCatalogueKeeper::LoginsName());
    pending.reset();
    // A connect either ends attached with the start-up work done, or fails
    // with no database kept: a connection left attached by a failed
    // start-up (its schema lock not had in time) counted as logged in.
    try
    {
        CheckForInit(connection);
    }
    catch (...)
    {
        connection.SetDatabase(nullptr);
        throw;
    }
}

uint32_t CDBAccessMap::FailedConnectAttempts()
{
    return m_failedConnects.load();
}

void CDBAccessMap::WaitForConnectPause()
{
    if (m_failedConnects.load() == 0)
        return;
    IRetryTiming& timing = CurrentRetryTiming();
    const uint64_t due = m_nextConnectTick.load();
    const uint64_t now = timing.TickCount();
    if (now < due)
        timing.Sleep(static_cast<uint32_t>(due - now));
}

void CDBAccessMap::ConnectAgain(CDBAccess& connection)
{
    // A connect waits for what others hold (the keeper, the set-up and
    // schema locks, the start-up event, a held copy) one bound in all.
    platform::SharedWaitBound connectWaits;
    WaitForConnectPause();
    if (!CWithoutKeeper::TurnHeld())
    {
        // A connect that needs no keeper waits for none.
        try
        {
            CCritSectLock lock(m_lock);
            CWithoutKeeper plain;
            if (!connection.HasDatabase())
                ConnectOnce(connection);
            return;
        }
        catch (const CKeeperNeeded&)
        {
        }
    }
    // The connect's clean-up may take the catalogue's keeper: its turn
    // comes before the map's lock.
    CKeeperTurn turn;
    if (!turn.Held())
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), turn.Refusal(), QZDB_E_FAIL);
    CCritSectLock lock(m_lock);
    if (!connection.HasDatabase())
        ConnectOnce(connection);
}

CDBAccess* CDBAccessMap::GetDBAccessPtr(CErrorStatus& status)
{
    // A login waits for what others hold (the keeper, the set-up and
    // schema locks, the start-up event, a held copy) one bound in all.
    platform::SharedWaitBound loginWaits;
    if (m_failedConnects.load() != 0)
    {
        // After failed attaches the pause is waited out without the map's
        // lock: its threads that are attached go on meanwhile.
        {
            CCritSectLock lock(m_lock);
            CDBAccess* connection = GetThreadAccess(false);
            if (connection != nullptr && connection->HasDatabase())
                return connection;
        }
        WaitForConnectPause();
    }
    {
        CCritSectLock lock(m_lock);
        CDBAccess* connection = GetThreadAccess(false);
        if (connection != nullptr && connection->HasDatabase())
            return connection;
    }
    // A connect that needs no keeper (nothing set aside or left by a
    // restore, and an attach that works) runs without the keeper's turn,
    // so that it never waits for a keeper's holder. One that needs the
    // keeper, or fails (its recovery may need it), starts again below.
    std::exception_ptr failed;
    // This thread's connection, made when it has none (nullptr: out of
    // memory, said in `status`). Called under the map's lock.
    const auto threadAccess = [&]() -> CDBAccess* {
        CDBAccess* connection = GetThreadAccess(true);
        if (connection == nullptr)
            status.SetStatus(QZDB_E_OUTOFMEMORY);
        return connection;
    };
    if (!CWithoutKeeper::TurnHeld())
    {
        CCritSectLock lock(m_lock);
        CDBAccess* connection = threadAccess();
        if (connection == nullptr || connection->HasDatabase())
            return connection;
        CDBAccessRef hold(connection);
        try
        {
            CWithoutKeeper plain;
            ConnectOnce(*connection);
            return connection;
        }
        catch (const CKeeperNeeded&)
        {
        }
        catch (const FBL::Exception&)
        {
            // Handled below, with the turn, as if raised there.
            failed = std::current_exception();
        }
    }
    // A connect's clean-up and recovery may take the catalogue's keeper,
    // whose holder may wait for this map's lock (a logout): the keeper's
    // turn comes first.
    CKeeperTurn turn;
    if (!turn.Held())
    {
        status.SetStatus(QZDB_E_FAIL);
        status.GetTextStream() += u"The connect waits for the catalogue's keeper no longer: " + turn.Refusal() + u"\n";
        CCritSectLock lock(m_lock);
        if (CDBAccess* connection = GetThreadAccess(false))
            connection->StoreErrorText(status);
        return nullptr;
    }
    CCritSectLock lock(m_lock);
    CDBAccess* connection = threadAccess();
    if (connection == nullptr || connection->HasDatabase())
        return connection;
    CDBAccessRef hold(connection);
    for (;;)
    {
        try
        {
            if (failed)
                std::rethrow_exception(std::exchange(failed, nullptr));
            ConnectOnce(*connection);
            return connection;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status))
            {
                if (status.CanRetry())
                    continue;
                status.EnsureFailure();
                connection->StoreErrorText(status);
                connection->SetDatabase(nullptr);
                return nullptr;
            }
            connection->Reconnect(status);
            connection->SetDatabase(nullptr);
            status.EnsureFailure();
            return nullptr;
        }
    }
}

int32_t CDBAccessMap::Login(int32_t traceLevel, const char16_t* tracePath, bool append)
{
    CDBAccess::Login(traceLevel, tracePath, append);
    if (CDBAccess::GetLogLevel() > 3)
        LogBanner(u"CDBAccessMap::Login\n");
    CErrorStatus status(QZDB_E_FAIL);
    return GetDBAccessPtr(status) != nullptr ? QZDB_OK : FailedStatus(status);
}

void CDBAccessMap::LogBanner(const CWideString& title)
{
    platform::SYSTEMTIME now;
    platform::GetLocalTime(now);
    CWideString banner(u"\n************************************************\n\n");
    banner += title;
    banner.AppendFormat(u"\nDate: %u/%u/%u %u:%u\n", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    CDBAccess::Log(3, banner);
}

int32_t CDBAccessMap::Logout()
{
    int32_t left = 0;
    return LogoutThread(&left);
}

int32_t CDBAccessMap::LogoutThread(int32_t* left)
{
    CDBAccess* connection = nullptr;
    {
        CCritSectLock lock(m_lock);
        auto it = m_threads.find(CurrentThreadKey());
        if (it == m_threads.end())
        {
            if (left != nullptr)
                *left = static_cast<int32_t>(m_threads.size());
            return QZDB_S_NO_CONNECTION;
        }
        connection = it->second;
        m_threads.erase(it);
        if (left != nullptr)
            *left = static_cast<int32_t>(m_threads.size());
    }
    if (connection->RefCount() > 1 && CDBAccess::GetLogLevel() > 2)
    {
        CWideString text;
        text.Format(u"Thread: %s is still holding referencs to DB during logout! DBPtr: %p\n",
                    Decimal(static_cast<int64_t>(CurrentThreadKey())).GetString(),
                    connection->HasDatabase() ? static_cast<const void*>(connection->GetDatabase()) : nullptr);
        CDBAccess::Log(2, text);
    }
    // The map may go with its last connection: nothing of it is touched after.
    connection->Release();
    return QZDB_OK;
}

void CDBAccessMap::ShutdownAllConnections()
{
    std::map<uint64_t, CDBAccess*> threads;
    {
        CCritSectLock lock(m_lock);
        threads.swap(m_threads);
        m_startupEvent.reset();
    }
    AddRef();  // the releases below must not delete the map under this loop
    for (auto& entry : threads)
    {
        if (entry.second->RefCount() > 1 && CDBAccess::GetLogLevel() > 1)
        {
            CWideString text;
            text.Format(u"WARNING: CDBAccessMap::ShutdownAllConnections() Thread with ID %s is still holding %i referencs to DB!!!\n",
                        Decimal(static_cast<int64_t>(entry.first)).GetString(), entry.second->RefCount() - 1);
            CDBAccess::Log(1, text);
        }
        entry.second->Release();
    }
    Release();
}

void CDBAccessMap::GetLastErrorText(CWideString& out)
{
    CDBAccess* connection = GetThreadAccess(true);
    if (connection == nullptr)
        out = u"Not initialized or out of memory!";
    else
        out = connection->GetLastErrorText();
}

int32_t CDBAccessMap::StoreErrorText(CErrorStatus& status)
{
    CDBAccess* connection = GetThreadAccess(true);
    if (connection == nullptr)
        return 0;
    connection->StoreErrorText(status);
    return 1;
}

// ---- install folder, client library, server text

CWideString CDBAccessMap::GetInstallDir()
{
    CCritSectLock lock(m_lock);
    if (!m_installDir.IsEmpty())
        return m_installDir;
    CWideString folder;
    const int32_t result = RegQueryValueDB(m_instanceName, folder, kDatabaseKey, platform::RegRoot::LocalMachine);
    if (result < 0 || folder.IsEmpty())
    {
        CWideString message = u"Query value " + m_instanceName +
                              u" failed! Cannot find DB-Directory!. LastError: " + Decimal(result == QZDB_E_REGISTRY_ACCESS_DENIED ? 5 : 2) +
                              u"\n";
        throw CFBLExtensionException(CWideString(u"Unhandled on Construction"), message,
                                     QZDB_E_INSTALL_NOT_REGISTERED);
    }
    // Setup may write the folder as a host path; the system keeps Windows paths.
    CWideString windows;
    if (folder[0] == u'/' && platform::HostToWindowsPath(folder.ToUtf8(), windows) == 0)
        folder = windows;
    if (!folder.EndsWith(u"\\"))
        folder += u"\\";
    m_installDir = folder;
    return m_installDir;
}

QzPath CDBAccessMap::GetClientLibraryPath()
{
    QzPath path(GetInstallDir());
    path.AppendFolder(u"bin");
    path.SetNameExt(u"libfbclient.so.2");
    return path;
}

FBL::IGDS* CDBAccessMap::GetGDS()
{
    if (FBL::IGDS* loaded = m_gdsLoaded.load())
        return loaded;
    CCritSectLock lock(m_lock);
    if (!m_gds)
    {
        platform::HostPath host;
        const QzPath library = GetClientLibraryPath();
        const CWideString hostPath =
            platform::ResolveWindowsPath(library.GetPath(), host) == 0 ? CWideString::FromUtf8(host.path) : library.GetPath();
        m_gds = FBL::GDSFactory(hostPath);
        if (!m_gds)
            throw CFBLExtensionException(QZDB_SOURCE_LINE(), u"Could not load " + hostPath, QZDB_E_OUTOFMEMORY);
    }
    m_gdsLoaded.store(m_gds.intf());
    return m_gds.intf();
}

CWideString CDBAccessMap::GetHost()
{
    CCritSectLock lock(m_lock);
    return m_host;
}

void CDBAccessMap::SetHost(const CWideString& host)
{
    CCritSectLock lock(m_lock);
    m_host = host;
}

int CDBAccessMap::GetServerPort()
{
    CCritSectLock lock(m_lock);
    if (m_port != 0)
        return m_port;
    platform::HostPath host;
    if (platform::ResolveWindowsPath(GetInstallDir() + u"firebird.conf", host) == 0)
    {
        std::ifstream conf(host.path);
        std::string line;
        while (std::getline(conf, line))
        {
            const std::string key = "RemoteServicePort";
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
                continue;
            const size_t equals = line.find('=', start + key.size());
            if (equals == std::string::npos)
                continue;
            try
            {
                m_port = std::stoi(line.substr(equals + 1));
            }
            catch (const std::exception&)
            {
                m_port = 0;
            }
        }
    }
    if (m_port == 0)
        m_port = 3050;
    return m_port;
}

CWideString CDBAccessMap::GetConnectServer()
{
    // Never an empty host: the client would open the file in-process. The
    // local protocol goes to 127.0.0.1, TCP/IP to "localhost", both to the
    // instance's own port.
    const CWideString host = GetHost();
    CWideString server = host.IsEmpty() ? CWideString(u"127.0.0.1") : host;
    server += u"/" + Decimal(GetServerPort());
    return server;
}

QzPath CDBAccessMap::GetDatabaseFile()
{
    CCritSectLock lock(m_lock);
    return m_databaseFile;
}

void CDBAccessMap::SetDatabaseFile(const QzPath& path)
{
    CCritSectLock lock(m_lock);
    m_databaseFile = path;
}

void CDBAccessMap::ClearCredentials()
{
    CCritSectLock lock(m_lock);
    m_password.Empty();
    m_user.Empty();
}

// ---- the machine-wide start-up work

namespace {

// The client-start procedure runs once the schema catalogue declares it;
// until then the call is only logged.
void RunClientStartProc(CDBAccess& connection, bool first)
{
    CDBDesign* design = connection.GetDesign();
    if (design != nullptr && design->m_procedures.Find(u"SP_ON_CLIENT_START") == nullptr)
    {
        CDBAccess::Log(3, CWideString(u"CallOnClientStartProc skipped, not in the schema: EXECUTE PROCEDURE SP_ON_CLIENT_START(") +
                              (first ? u"1" : u"0") + u");\n");
        return;
    }
    connection.CallOnClientStartProc(first);
}

}  // namespace

CWideString CDBAccessMap::StartupEventName() const
{
    CWideString name(u"Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a");
    if (m_userDependent != 0)
        name += m_userName;
    return name;
}

void CDBAccessMap::TakeSchemaLock(platform::NamedMutex& schema)
{
    constexpr uint32_t kWaitTimeout = 258;
    CWideString name(u"Global\\QzDBASchema" + m_instanceName);
    if (m_userDependent != 0)
        name += m_userName;
    std::string movedAside, holders;
    const uint32_t locked = schema.Acquire(name, CCatalogueKeeper::WaitLeft(m_startupWait), &movedAside, &holders);
    if (!movedAside.empty())
    {
        // Root's lock is a file of its own: what another account put at its
        // name went aside.
        const CWideString text = u"VerifyDBObjects : " + CWideString::FromUtf8(movedAside);
        CDBAccess::Log(1, text + u"\n");
        platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
    }
    if (locked == 0)
        return;
    CWideString text = u"VerifyDBObjects : no machine-wide lock for the schema. LastError: " + Decimal(locked);
    if (locked == kWaitTimeout)
        text += u" (held by " +
                (holders.empty() ? CWideString(u"a process that cannot be seen") : CWideString::FromUtf8(holders)) +
                u")";
    CDBAccess::Log(1, text + u"\n");
    // Root never makes the schema without the lock; another account that
    // cannot have it at all goes on as it always could.
    if (locked == kWaitTimeout || ::geteuid() == 0)
        throw CFBLExtensionException(CWideString(u"CDBAccess::VerifyDBObjects"), text,
                                     locked == kWaitTimeout ? QZDB_E_LOCK_TIMEOUT : QZDB_E_FAIL);
}

void CDBAccessMap::CheckForInit(CDBAccess& connection)
{
    if (IsStartupDone())
        return;
    const CWideString name = StartupEventName();
    auto event = std::make_unique<platform::NamedEvent>();
    std::unique_ptr<platform::NamedEvent> notKept;  // outlives the guard below
    // Whatever happens below, waiting processes are let go.
    struct SetOnExit
    {
        platform::NamedEvent* event;
        ~SetOnExit()
        {
            if (event != nullptr && event->IsOpen())
                event->Set();
        }
    } guard{event.get()};

    // The event's creation and the wait for its first holder's work share
    // one bound, itself within a typed command's.
    const std::chrono::milliseconds bound = CCatalogueKeeper::WaitLeft(m_startupWait);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string file = platform::NamedEvent::LockFilePath(name);
    std::string refusal, movedAside;
    CWideString heldPast;  // the wait the bound cut short, and who holds it
    const uint32_t error = event->Create(name, bound, &refusal, &movedAside);
    if (!movedAside.empty())
        CDBAccess::Log(1, u"CDBAccessMap::CheckForInit : " + CWideString::FromUtf8(movedAside) + u"\n");
    if (error != 0 || !event->IsOpen())
    {
        CWideString text;
        text.Format(u"CDBAccessMap::CheckForInit : Could not get global AccEvvent \"%s\" LastError: %u\n",
                    name.GetString(), error);
        CDBAccess::Log(1, text);
        if (error == platform::WAIT_TIMEOUT)
            heldPast = CWideString::FromUtf8("the start-up event " + file + " could not be taken: " + refusal);
    }
    else if (!event->CreatedNew())
    {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        if (!event->Wait(left))
        {
            CDBAccess::Log(1, u"Unexpected error! Database was locked for more than 20 sec. for cleanup\n");
            const std::string holders = event->UnsignalledHolders();
            heldPast = CWideString::FromUtf8(
                "the start-up event " + file + " was not signalled: it is held by " +
                (holders.empty() ? std::string("a process that cannot be seen") : holders) + " for more than " +
                Seconds(bound).ToUtf8());
        }
    }
    else
    {
        connection.CleanupDynamicObjects();
        if (!IsStartupDone())
        {
            connection.VerifyDBObjects();
            SetStartupDone(true);
        }
        connection.CleanupDeletedFilesTable();
        RunClientStartProc(connection, true);
    }
    // A typed command ends with one line naming what held it past its
    // bound; its later waits have nothing of the bound left.
    if (!heldPast.IsEmpty() && CCatalogueKeeper::CommandWaitsBounded())
        CCatalogueKeeper::SayCommandsWaitFailed(heldPast);

    {
        CCritSectLock lock(m_lock);
        if (!m_startupEvent && event->IsOpen())
            m_startupEvent = std::move(event);
        else
            notKept = std::move(event);
    }
    if (!IsStartupDone())
    {
        connection.VerifyDBObjects();
        RunClientStartProc(connection, false);
        SetStartupDone(true);
    }
}

// ---- the service host

namespace {
std::atomic<TeluClientFactory> g_teluFactory{nullptr};

// The service's class QzTELU and its interface, as the service registers
// them; the library asks for it through COM like any client (the service
// host itself, which registers the class, gets its own object directly).
constexpr char16_t kClsidQzTELU[] = u"{888D448A-FA72-4EAD-9014-C695C5A9CADF}";
constexpr char16_t kIidQzTELU[] = u"{3DE6E3F7-8C50-45F8-8D03-C6E4586C7C78}";
constexpr int32_t kDispStartWatchingFileChanges = 2;
constexpr int32_t kDispAutoBackup = 3;
constexpr int32_t kDispNotifyWatchDirChanged = 4;

class CComTeluClient : public IQzTELU
{
public:
    CComTeluClient(platform::ComPtr object, bool ownApartment)
        : m_object(std::move(object)), m_ownApartment(ownApartment)
    {
    }
    ~CComTeluClient() override
    {
        m_object.Reset();
        if (m_ownApartment)
            platform::CoUninitialize();
    }
    int32_t StartWatchingFileChanges() override { return m_object.Call(kDispStartWatchingFileChanges); }
    int32_t AutoBackup() override { return m_object.Call(kDispAutoBackup); }
    int32_t NotifyWatchDirChanged() override { return m_object.Call(kDispNotifyWatchDirChanged); }

private:
    platform::ComPtr m_object;
    bool m_ownApartment;
};

// Without a factory of the program's own, any program that restores or
// backs up reaches the service this way (starting it when it is down).
IQzTELU* CreateComTeluClient()
{
    const bool own = !platform::IsComInitialized() && platform::Succeeded(platform::CoInitialize());
    platform::ComPtr object;
    if (platform::Failed(platform::CoCreateInstance(platform::GuidFromText(kClsidQzTELU),
                                                    platform::CLSCTX_LOCAL_SERVER,
                                                    platform::GuidFromText(kIidQzTELU), object)))
    {
        if (own)
            platform::CoUninitialize();
        return nullptr;
    }
    return new (std::nothrow) CComTeluClient(std::move(object), own);
}
}  // namespace

TeluClientFactory SetTeluClientFactory(TeluClientFactory factory)
{
    return g_teluFactory.exchange(factory);
}

IQzTELU* CreateTeluClient()
{
    TeluClientFactory factory = g_teluFactory.load();
    return factory != nullptr ? factory() : CreateComTeluClient();
}

int32_t CDBAccessMap::StartTELU(int32_t option)
{
    if (option == 0 || option == 1)
    {
        std::unique_ptr<IQzTELU> telu(CreateTeluClient());
        if (!telu)
            return QZDB_E_FAIL;
        if (option == 0)
        {
            telu->AutoBackup();
            telu->StartWatchingFileChanges();
        }
        else
            telu->NotifyWatchDirChanged();
        return QZDB_OK;
    }
    if (option == 2)
        return StopService(kTeluServiceName);
    CDBAccess::Log(2, u"CDBAccessMap::StartTELU invalid option: " + Decimal(option) + u"\n");
    return QZDB_E_INVALIDARG;
}

// ---- the process-wide map

namespace {

std::atomic<uint64_t> g_spinOwner{0};
CDBAccessMap* g_globalMap = nullptr;

// Recursive: a thread that holds the lock passes straight through.
class GlobalMapSpinLock
{
public:
    GlobalMapSpinLock()
    {
        const uint64_t me = CurrentThreadKey();
        if (g_spinOwner.load() == me)
            return;
        uint64_t expected = 0;
        while (!g_spinOwner.compare_exchange_weak(expected, me))
        {
            expected = 0;
            ++m_tries;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_owns = true;
    }
    ~GlobalMapSpinLock()
    {
        if (m_owns)
            g_spinOwner.store(0);
    }
    GlobalMapSpinLock(const GlobalMapSpinLock&) = delete;
    GlobalMapSpinLock& operator=(const GlobalMapSpinLock&) = delete;
    int Tries() const { return m_tries; }

private:
    bool m_owns = false;
    int m_tries = 0;
};

}  // namespace

int32_t CDBAccessMap::GetOrCreateGlobalMap(CDBAccessMap*& holder, bool create)
{
    GlobalMapSpinLock lock;
    if (create && g_globalMap == nullptr)
    {
        g_globalMap = new CDBAccessMap(kDefaultInstanceName, eNoFlags, nullptr);
        g_globalMap->AddRef();
    }
    CDBAccessMap* map = g_globalMap;
    if (map != nullptr)
        map->AddRef();
    if (holder != nullptr)
        holder->Release();
    holder = map;
    return map != nullptr ? 1 : 0;
}

int32_t CDBAccessMap::LogoutGlobalMap()
{
    CDBAccessMap* holder = nullptr;
    GetOrCreateGlobalMap(holder, false);
    if (holder != nullptr)
    {
        GlobalMapSpinLock lock;
        int32_t left = 0;
        holder->LogoutThread(&left);
        if (left == 0 && g_globalMap != nullptr)
        {
            if (lock.Tries() > 0)
                CDBAccess::Log(3, u"CDBAccessMap::LogoutGlobalMap() spinned for access: " + Decimal(lock.Tries()) + u"\n");
            CDBAccessMap* map = g_globalMap;
            g_globalMap = nullptr;
            map->Release();
        }
        holder->Release();
    }
    return QZDB_OK;
}

}  // namespace qzdba
