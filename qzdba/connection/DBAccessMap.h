#pragma once
// The access map: the entry point of the database-access library. Every
// thread that calls it gets a connection of its own (CDBAccess), made on the
// thread's first use; the map settles the server's install folder, the
// accounts, the database folder and file before the first connection, and
// runs the machine-wide start-up work once.
//
// The map's members are spread over several source files: DBAccessMap.cpp
// (connections, start-up), Credentials.cpp (accounts), DBLocation.cpp
// (database file, registry), DBAccessRecovery.cpp (recovery), ServerControl.cpp
// (server control), Backup.cpp (backup and restore).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "fbl/GDS.h"
#include "foundation/CritSect.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/ErrorStatus.h"

namespace platform {
class NamedEvent;
class NamedMutex;
}

namespace FBL {
class Exception;
}

namespace qzdba {

class CDBAccess;
class CDBDesign;

enum EDBAccessFlags : uint32_t
{
    eNoFlags = 0,
    eAppendTrace = 1,      // the caller's login appends to the trace file
    eSuppressInstall = 2,  // no service, no registry writes, default passwords
    eOpenExisting = 4,     // never create the database file
};

// The library's own default instance: the registry value that names the
// server's install folder.
inline constexpr char16_t kDefaultInstanceName[] = u"QzInstance21";
// Registry keys below HKLM (and HKCU, HKU\<user> for the configuration).
inline constexpr char16_t kDatabaseKey[] = u"Software\\Brenvo\\Common\\Database";
inline constexpr char16_t kConfigKey[] = u"Software\\Brenvo\\Common\\Database\\Config";
// The server's Windows service.
inline constexpr char16_t kServerServiceName[] = u"FirebirdServerBRENVOInstance";
// The on-disk structure the current engine writes.
inline constexpr int kRequiredODS = 12;

// A key for the calling thread that is never handed to another thread, not
// even after this one ended (Linux reuses thread ids).
uint64_t CurrentThreadKey();

class CDBAccessMap : public IQZDBAccess, public IQZDBAccess_TELU
{
public:
    CDBAccessMap(const char16_t* instanceName, uint32_t flags, const char16_t* databasePath);
    ~CDBAccessMap() override;
    CDBAccessMap(const CDBAccessMap&) = delete;
    CDBAccessMap& operator=(const CDBAccessMap&) = delete;

    // ---- IQZDBABase
    int32_t AddRef() override;
    int32_t Release() override;

    // ---- IQZDBAccess: connections
    int32_t Logout() override;
    void GetLastErrorText(CWideString& out) override;

    // ---- IQZDBAccess: client operations
    int32_t LocalFileChange(const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag) override;
    int32_t FileChange(int32_t volumeId, const char16_t* oldPath, const char16_t* newPath,
                       int32_t moveFlag) override;
    int32_t GetDatabaseGUID(CWideString& out) override;
    int32_t GetDatabaseFilePath(QzPath& out) override;

    // ---- IQZDBAccess: media-library objects
    int32_t CreateCategory(IQZDBCategory** out, const char16_t* name, IQZDBCategory* parent, IQZDBBuffer* icon,
                           int32_t flags) override;
    int32_t GetExtension(IQZDBExtension** out, const char16_t* name) override;
    int32_t ConstructDir(IQZDBDirectory** out, const char16_t* path, int32_t location, uint32_t serial) override;
    int32_t CreateDir(IQZDBDirectory** out, const char16_t* directory, int32_t location,
                      const char16_t* volumeName, const char16_t* fileSystemName, uint32_t serial,
                      const char16_t* drive, int32_t directoryType) override;
    int32_t CreateRead(IQZDBRead** out, IQZDBCondition* condition) override;
    int32_t CreateWrite(IQZDBWrite** out) override;
    int32_t GetExtensions(IQZDBExtensions** out) override;
    int32_t GetDirsWithFlags(IQZDBDirIterator** out, uint32_t flags, TDirFlagsMatch match) override;

    // ---- the map's own slots behind IQZDBAccess
    // Copies the status text into the calling thread's last error text:
    // 1, or 0 when no connection object can be made.
    virtual int32_t StoreErrorText(CErrorStatus& status);
    virtual int32_t GetUsageIterator(IQZDBUsageIterator** out, IQZDBCondition* condition,
                                     const TColumnSet& columns);
    virtual int32_t GetPelkoOSLogin(IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId);
    virtual int32_t GetPelkoOSEntry(IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId,
                                    int32_t create, const TColumnSet& columns);
    virtual int32_t GetPelkoOSIterator(IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login,
                                       int32_t pendingOnly, const TColumnSet& columns);

    // ---- IQZDBAccess_TELU
    int32_t ShutdownServer() override;
    int32_t QZDBCheckDBDesign() override;
    int32_t QZDBAutoBackup(int32_t dated, int32_t allUsers) override;
    int32_t PostFileChangedEvent() override;

    // ---- connections
    // The calling thread's connection object; made (unconnected) when missing
    // and `create` is set. Valid until the thread logs out.
    CDBAccess* GetThreadAccess(bool create);
    // The calling thread's connected connection, or null with the code in
    // the status.
    CDBAccess* GetDBAccessPtr(CErrorStatus& status);
    // Opens or reuses the trace log, then connects: 0 or the status code.
    int32_t Login(int32_t traceLevel, const char16_t* tracePath, bool append);
    // 0, or 6 when the calling thread had no connection; `left` gets the
    // number of connections left.
    int32_t LogoutThread(int32_t* left);
    void ShutdownAllConnections();
    size_t ConnectionCount();

    CWideString GetInstallDir();
    QzPath GetClientLibraryPath();
    FBL::IGDS* GetGDS();
    // The machine-wide start-up work, once per map.
    void CheckForInit(CDBAccess& connection);
    int32_t StartTELU(int32_t option);

    // ---- the process-wide map
    // Non-zero when `holder` now holds a map (one reference of its own).
    static int32_t GetOrCreateGlobalMap(CDBAccessMap*& holder, bool create);
    static int32_t GetGlobalDBAccessMap(CDBAccessMap*& holder) { return GetOrCreateGlobalMap(holder, true); }
    static int32_t LogoutGlobalMap();

    // ---- error recovery
    int32_t HandleException(const FBL::Exception& e, CErrorStatus& status);
    void LogSecurityDatabase(CErrorStatus& status);

    // ---- server control
    int32_t GetServerPath(QzPath& out, CErrorStatus& status);
    // True when the server's service exists afterwards (stands in for the
    // service handle).
    bool CreateDBService(CErrorStatus& status);
    int32_t CheckServicePath(CErrorStatus& status);
    bool ReEnableService(CErrorStatus& status);
    // Before the server's service starts: its data handed to its account, and
    // the record naming that account (root only).
    void PrepareServiceStart();
    // Stops a service and waits for its end, within a typed command's (or a
    // login's) one bound. A stop that outlasts the bound is left to end on
    // its own: QZDB_E_SERVER_TIMEOUT, and `leftStopping` gets one line that
    // names the process waited for.
    static int32_t StopService(const char16_t* serviceName, CWideString* leftStopping = nullptr);
    // Ends every process of the executable that has a "window": asked to
    // end for its grace, then killed, within a typed command's (or a
    // login's) one bound. False when one is left; past the bound one still
    // stopping is left to end on its own, and `leftStopping` gets one line
    // that names it.
    bool TerminateProc(const QzPath& executable, CWideString* leftStopping = nullptr);
    // QZDB_E_SERVER_TIMEOUT with the line in `leftStopping` when the server
    // was left stopping (see StopService); nothing is killed then.
    int32_t ShutdownServer(CErrorStatus& status, CWideString* leftStopping = nullptr);
    int32_t ShutdownServerOnce(CErrorStatus& status);
    // Starts the server (a restart: a running one is found running). Once
    // it answers, an attach of the catalogue tests it, unless `testAttach`
    // is false (the caller judges the catalogue itself).
    int32_t RestartServer(CErrorStatus& status, bool testAttach = true);
    // Whether this map's database server (its instance's server program)
    // is among the holders of a file: stopping it is then needed to free it.
    bool HeldByServer(const platform::FileHolder& holder);
    int32_t SwitchConnectionType(CErrorStatus& status);
    static int32_t RemoveDBService();
    int32_t RepairDatabase();

    // ---- accounts
    CWideString GetUser();
    CWideString GetPasssword();
    int32_t SetupCredentials();
    // 31 distinct characters of the password alphabet and a NUL.
    static void GeneratePassword(uint8_t buffer[32]);
    int32_t ResetPassword(CErrorStatus& status);
    // Gives the administrator account its fresh server's password again and
    // forgets the stored passwords, so that the next set-up of credentials
    // finds the server as it was installed. 0, or the failure (the stored
    // passwords are then kept: they are the only copy).
    int32_t ResetAccounts();

    // ---- database file and configuration
    void VerifyDBFolder();
    void VerifyDBFolder(QzPath& folder, const CWideString& userName);
    int32_t CheckDirectory(const CWideString& path, bool applyRights, bool rightsForParent);
    bool ConvertTo83Path(QzPath& path);
    int32_t CheckDBDirForInternationalChars(CErrorStatus& status);
    int32_t CheckRightsOnDBDir(CErrorStatus& status);
    int32_t CreateDataBaseFile(CErrorStatus& status);
    CWideString GetCharset();
    CWideString GetCollation_intern(int32_t index);
    void CopyDatabaseFilePath(QzPath& out);
    static int32_t QZDBGetDatabaseFilePath(QzPath& out);

    int32_t RegQueryValueDB(const char16_t* value, void* buffer, uint32_t* size, const char16_t* subKey,
                            platform::RegRoot root);
    int32_t RegQueryValueDB(const char16_t* value, CWideString& out, const char16_t* subKey,
                            platform::RegRoot root);
    int32_t RegSetValueDB(const char16_t* value, uint32_t type, const void* data, uint32_t size,
                          platform::RegRoot root);
    int32_t RegSetValueDB(const char16_t* value, const CWideString& text, platform::RegRoot root);
    int32_t RegDeleteValueDB(const char16_t* value, platform::RegRoot root);

    static int32_t RemoveDBFolder(const CWideString& folder);
    static int32_t RemoveAllDBFiles();
    static int32_t RemoveRegistry();

    // ---- backup and restore
    void Backup(const QzPath& databasePath, const QzPath& backupPath);
    int32_t QZDBAutoBackupFile(int32_t dated, const QzPath& databasePath);
    static int32_t BackupTo(const char16_t* backupPath);
    static int32_t GetBackupFileName(int32_t n, CWideString& out);
    int32_t RestoreBackup(const char16_t* backupPath, int32_t traceLevel, const char16_t* tracePath,
                          bool append);
    // Undoes a restore of `databasePath` that never finished (its process
    // or the machine died): the copy kept aside goes back under the
    // database's name. Raises while another process's restore runs, and
    // when the copy cannot be put back.
    // `forRestore`: a restore follows, which takes the place of a record
    // that has nothing left to put back.
    void FinishInterruptedRestore(const QzPath& databasePath, bool forRestore = false);
    // Tests stop a restore dead at one of its steps: the hook is called at
    // each (1: record written, 2: database moved aside, 3: about to restore,
    // 4: the server restoring, 5: restore read to its end, 6: proven sound,
    // 7: recorded as sound, 8: connected, 9: copy deleted, 10: about to put
    // the copy back, 11: copy back; 12: a login judged the catalogue beside
    // a copy a restore left, before it looks whether the file changed).
    using RestoreStepHook = void (*)(int step);
    static void SetRestoreStepHook(RestoreStepHook hook);

    // ---- fields
    CCritSect& GetLock() { return m_lock; }
    uint32_t GetFlags() const { return m_flags; }
    const CWideString& GetInstanceName() const { return m_instanceName; }
    CDBDesign* GetDesign() { return m_design.get(); }
    // Empty for a local connection, "localhost" for TCP/IP.
    CWideString GetHost();
    void SetHost(const CWideString& host);
    // The server text handed to the client library: never empty, so that
    // every attachment goes to the instance over loopback.
    CWideString GetConnectServer();
    int GetServerPort();
    QzPath GetDatabaseFile();
    void SetDatabaseFile(const QzPath& path);
    bool IsUserDependent() const { return m_userDependent != 0; }
    const CWideString& GetWindowsUserName() const { return m_userName; }
    bool IsRepairMode() const { return m_repairMode.load() != 0; }
    void SetRepairMode(bool on) { m_repairMode.store(on ? 1 : 0); }
    bool IsStartupDone() const { return m_startupDone.load() != 0; }
    void SetStartupDone(bool on) { m_startupDone.store(on ? 1 : 0); }
    void ClearCredentials();
    int GetRequiredODS() const { return m_requiredODS; }
    // What a catalogue file kept aside holds, for an event line: "<n> media
    // files", or why its rows cannot be read (damaged, another structure,
    // no catalogue in it, the server away). One attach through this map's
    // server and a read-only transaction; the file is neither moved nor
    // held afterwards.
    CWideString KeptFileContent(const CWideString& path);

    // The service-manager objects of the account set-up come from here
    // (tests hand in their own); the client library's by default.
    using ServiceMaker = FBL::IService* (*)(CDBAccessMap& map, const CWideString& server, const CWideString& user,
                                            const CWideString& password);
    void SetServiceMaker(ServiceMaker maker) { m_serviceMaker = maker; }
    FBL::IService* MakeService(const CWideString& user, const CWideString& password);

    // Attaches a connection that lost its database (dropped by recovery)
    // again; raises what the attach raises, for the caller's recovery.
    void ConnectAgain(CDBAccess& connection);

    // How long a later process waits for the first one's start-up work.
    void SetStartupWait(std::chrono::milliseconds wait) { m_startupWait = wait; }
    // The start-up event's name for this map.
    CWideString StartupEventName() const;
    // The schema of this map's catalogues is made (and checked) by one
    // process at a time, machine-wide: `schema` holds the lock afterwards.
    // Waits as long as a later process waits for the start-up work; raises
    // when another holds it longer, naming who.
    void TakeSchemaLock(platform::NamedMutex& schema);

    // While attaching fails, the next call that attaches waits first: this
    // long after the first failure, twice as long after each further one,
    // at most kMaxConnectPause. An attach that works ends the waits.
    static constexpr uint32_t kFirstConnectPause = 200;
    static constexpr uint32_t kMaxConnectPause = 4000;
    uint32_t FailedConnectAttempts();

private:
    void ConnectOnce(CDBAccess& connection);
    // Moves the restore's copy back onto the database's name, retrying; the
    // server is shut down after `shutdownAfter` refusals for a file it holds.
    // A file under the database's name is kept under a fresh name first
    // (`keptAs`), or, with `ownOutput` (the roll-back of a restore in the
    // process that made it), replaced only when it is the file the
    // restore's own attempt put there (its device and inode): another
    // process's file stays at the name, the copy stays kept, and the call
    // fails with 183.
    // Inside the catalogue's keeper: only the file `judged` under the
    // database's name gives way (a default identity: a missing one; none:
    // whichever is found, a restore's unproven output).
    bool PutBackKeptDatabase(const QzPath& temp, const QzPath& database, CErrorStatus& status, int shutdownAfter,
                             bool scheduleAtRestart, CWideString* keptAs,
                             const platform::FileIdentity* ownOutput = nullptr,
                             const platform::FileIdentity* judged = nullptr);
    // A restore's copy `temp` with no record of the restore that can be
    // used (none, or another account's entry at its name, which is cleared
    // where this process may): it goes back only when the database is
    // missing or the server says the file is damaged; any other failure to
    // open it is raised as it came.
    // `planted` names what another account had put at the database's name
    // and was moved aside: the database is missing now.
    void FinishWithoutRecord(const QzPath& database, const QzPath& temp, const QzPath& recordPath,
                             const CWideString& planted = CWideString());
    // Names once in the event log a kept copy left beside a database that
    // cannot be used for `reason`, with the way out; answers the line (what
    // the copy holds left out) for the caller.
    CWideString NameKeptCopyLeft(const QzPath& database, const QzPath& temp, const std::string& identity,
                          const CWideString& reason);
    // While the catalogue is set aside (kSetAsideFileName beside it) nothing
    // is made or put back in its place: a connect without a catalogue is
    // refused. A catalogue made since that holds no rows is kept under a
    // new name and the one set aside takes its place again (by root; other
    // accounts are refused); any other is used, both files kept, and said
    // once in the process.
    void CheckSetAsideCatalogue(const QzPath& database);
    // What another account put at the catalogue's own name (a fifo, socket,
    // device, folder or link) holds no catalogue, and the server would open
    // it: with no restore's copy beside it, root moves it aside unopened
    // before the server is asked to, in one line, and the connect goes on
    // as for a missing catalogue. What stays (another account's connect
    // moves nothing) is named, and the connect refused without opening it.
    // With the copy beside it the restore's clean-up does the same and puts
    // the copy back.
    void MovePlantAtCatalogueName(const QzPath& database);
    // Sleeps out the pause after failed attaches, if one is running.
    void WaitForConnectPause();
    void CheckCredentialValues();
    // The trace log's session banner: a rule, `title` and the local date.
    static void LogBanner(const CWideString& title);
    // `credential` (the user or the password), set up first when it is empty;
    // no password after the set-up fails under `origin`.
    CWideString CredentialAfterSetup(const CWideString& credential, const char16_t* origin);

    std::atomic<int32_t> m_refCount{0};
    CCritSect m_lock;
    // Failed attaches in a row and the tick before which none is tried
    // (written under m_lock).
    std::atomic<uint32_t> m_failedConnects{0};
    std::atomic<uint64_t> m_nextConnectTick{0};
    std::map<uint64_t, CDBAccess*> m_threads;
    FBL::GDS m_gds;
    std::atomic<FBL::IGDS*> m_gdsLoaded{nullptr};
    CWideString m_userName;
    uint32_t m_userDependent = 0;
    CWideString m_charset;
    std::atomic<int32_t> m_repairMode{0};
    std::atomic<int32_t> m_startupDone{0};
    // A restore of this map swaps the database file (under m_lock).
    bool m_restoring = false;
    QzPath m_databaseFile;
    CWideString m_installDir;
    CWideString m_host;
    int m_port = 0;
    CWideString m_password;
    CWideString m_user;
    CWideString m_collation[2];
    bool m_collationMade[2] = {false, false};
    std::unique_ptr<platform::NamedEvent> m_startupEvent;
    uint32_t m_flags;
    int m_requiredODS = kRequiredODS;
    std::unique_ptr<CDBDesign> m_design;
    CWideString m_instanceName;
    std::chrono::milliseconds m_startupWait{20000};
    ServiceMaker m_serviceMaker = nullptr;
    // Backups a dead process left unfinished are removed at the first login.
    std::atomic<bool> m_unfinishedBackupsRemoved{false};
    // What restores' attempts left beside the catalogue was looked at.
    std::atomic<bool> m_unfinishedCataloguesJudged{false};
    // A restore's copy found beside a database that opens (its times and
    // size, under m_lock): that restore finished, so the same copy is not
    // judged again at each connect.
    std::string m_keptCopyBesideSound;
    // The same for a copy left beside a database that cannot be used for
    // another reason than damage: named in the event log once.
    std::string m_keptCopyLeftNamed;
};

// One reference of the process-wide map for the span of a call.
struct CGlobalMapRef
{
    CDBAccessMap* map = nullptr;  // made on first use; null when it cannot be
    CGlobalMapRef() { CDBAccessMap::GetGlobalDBAccessMap(map); }
    ~CGlobalMapRef()
    {
        if (map != nullptr)
            map->Release();
    }
    CGlobalMapRef(const CGlobalMapRef&) = delete;
    CGlobalMapRef& operator=(const CGlobalMapRef&) = delete;
};

// The public-operation shape: connection, `_intern`, recovery, retry. The
// result of `body` (0 or a positive note) is the operation's result; a
// failure always comes back negative.
template <class Body>
int32_t RunWithRetry(CDBAccessMap& map, Body&& body);

}  // namespace qzdba

#include "qzdba/connection/DBAccess.h"

namespace qzdba {

// After a failure on `connection`: nothing when the work should run again,
// otherwise the status to hand back (never a success code).
inline std::optional<int32_t> StatusUnlessRetry(CDBAccess& connection, const FBL::Exception& e,
                                                CErrorStatus& status)
{
    if (!connection.HandleException(e, status))
        return FailedStatus(status);
    if (!status.CanRetry())
    {
        // Retries exhausted.
        status.EnsureFailure();
        connection.StoreErrorText(status);
        return status.GetStatus();
    }
    return std::nullopt;
}

template <class Body>
int32_t RunWithRetry(CDBAccessMap& map, Body&& body)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        // Asked on every run: a recovery step may have dropped the attachment.
        CDBAccess* connection = map.GetDBAccessPtr(status);
        if (connection == nullptr)
        {
            status.EnsureFailure();
            return status.GetStatus();
        }
        CDBAccessRef hold(connection);
        try
        {
            return body(*connection, status);
        }
        catch (const FBL::Exception& e)
        {
            if (const std::optional<int32_t> result = StatusUnlessRetry(*connection, e, status))
                return *result;
        }
    }
}

}  // namespace qzdba
