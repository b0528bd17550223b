#pragma once
// One thread's connection to the old database: attach, the user id, the last
// error text, the recovery by engine code with its repairs, the start-up
// work (clean-up of dynamic objects, schema verification), the server
// control, the registry helpers and the process-wide trace log.
//
// Members live in DBAccess.cpp (connection, trace, registry),
// DBAccessRecovery.cpp (recovery and repairs) and ServerControl.cpp (server).
#include <cstdint>
#include <string>

#include "legacy/qzdba15/connection/ErrorStatus.h"
#include "platform/Registry.h"

namespace drusk::qzdba15 {

// Registry keys (HKLM unless a caller says otherwise).
inline constexpr char kConfigKey[] = "Software\\Brenvo\\Common\\Database\\Config";
inline constexpr char kDatabaseKey[] = "Software\\Brenvo\\Common\\Database";
inline constexpr char kProgramUser[] = "brenvo";
inline constexpr char kSysdbaUser[] = "SYSDBA";
inline constexpr char kDefaultSysdbaPassword[] = "lanternox";
inline constexpr char kDefaultCharset[] = "WIN1252";
inline constexpr char kServiceName[] = "FirebirdServerBRENVOInstance";

// Text of the ANSI code page to and from the platform's wide text.
std::string Ansi(const CWideString& text);
CWideString Wide(const std::string& text);

class CDBAccess
{
public:
    CDBAccess();
    virtual ~CDBAccess();
    CDBAccess(const CDBAccess&) = delete;
    CDBAccess& operator=(const CDBAccess&) = delete;

    // ---- the connection
    // Attaches unless a database is attached; throws on failure.
    void Connect(const std::string& databasePath, const std::string& host, const std::string& password);
    // The database; without one throws 0x80000006.
    FBL::IDatabase* GetDatabase();
    bool HasDatabase() const { return m_database != nullptr; }
    // Releases the database object without a server call.
    void DropDatabase();
    // Puts an attached database in place (tests, reconnect).
    void SetDatabase(FBL::IDatabase* database);

    // The server part of the connect string: the host ("" goes to
    // 127.0.0.1) and the instance's port.
    std::string ServerName() const;
    // The instance's RemoteServicePort (firebird.conf of the install folder).
    static int ServerPort();

    const std::string& GetHost() const { return m_host; }
    void SetHost(const std::string& host) { m_host = host; }
    const std::string& GetDatabasePath() const { return m_databasePath; }
    const std::string& GetPassword() const { return m_password; }
    // "Charset" of the configuration, "WIN1252" when unset; read once.
    const std::string& GetCharset();

    // The Windows user's C_UserID; `insert` allows one more lookup after
    // inserting the user.
    int16_t GetUserID_local(bool insert);

    const std::string& GetLastErrorText() const { return m_lastError; }
    void SetLastErrorText(const std::string& text) { m_lastError = text; }
    void StoreErrorText(CErrorStatus& status) { m_lastError = status.Text(); }

    // ---- recovery: 1 run the operation again, 0 give up (code in status)
    virtual int HandleException(const FBL::Exception& e, CErrorStatus& status);
    // Switches the host between local ("") and TCP/IP ("localhost").
    void SwitchHost(CErrorStatus& status);

    // ---- start-up work and schema
    virtual void VerifyDBObjects();
    void CleanupDynamicObjects();

    // ---- repairs: 1 repaired (retry), 0 not
    virtual int VerifyDBObjectsOnce(CErrorStatus& status);
    virtual int CreateDataBaseFile(CErrorStatus& status);
    // Tests hold a creation between the made file and its move into place.
    static void SetMadeDatabaseHook(void (*hook)(const std::string& made));
    virtual int RemoveDoublesFromTCatAssign(CErrorStatus& status);
    virtual int CallUniqueVolumeProc(CErrorStatus& status);
    virtual int ForceNullEnabledUniques(CErrorStatus& status);
    virtual int CheckRightsOnDBDir(CErrorStatus& status);
    virtual int ResetPassword(CErrorStatus& status);
    virtual int ShutdownServerOnce(CErrorStatus& status);
    virtual int Reconnect(CErrorStatus& status);
    virtual void LogSecurityDatabase(CErrorStatus& status);
    virtual void LogPathCollation(CErrorStatus& status);
    // Whether the database file is there (the file-access rule asks).
    virtual bool DatabaseFileExists();

    // ---- server control
    virtual int SwitchConnectionType(CErrorStatus& status);
    static int32_t ShutdownServer();
    static int32_t RemoveDBService();
    bool CreateDBService(CErrorStatus& status);
    int32_t CheckServicePath(CErrorStatus& status);
    static int32_t GetServerPath(std::string& out, CErrorStatus& status);
    bool ReEnableService(CErrorStatus& status);
    static void CheckAndFixRightsOnService();
    // Ends every process whose executable is exactly this host path, never
    // the calling process.
    static void TerminateProc(const std::string& executable);
    static bool IsServiceOS() { return true; }
    // "RunAsService", 1 written back when missing.
    static bool RunAsService();
    // The install folder ("DefaultInstance"), or the status of the failed read.
    static int32_t GetInstallFolder(std::string& out);
    // Whether our server process runs and answers (its "window").
    static bool ServerWindowExists();

    // ---- the trace log (one per process)
    // The body of QZDBLogin: opens the trace and connects the calling thread.
    static int32_t Login(int32_t level, const char16_t* tracePath, int32_t append);
    static void OpenTrace(int32_t level, const char16_t* tracePath, int32_t append);
    static void CloseTrace();
    static int32_t TraceLevel();
    // Writes the text and a line end when the level is above `threshold`.
    static void Log(int threshold, const std::string& text);

    // ---- the registry (key kConfigKey of the root unless a sub-key is given)
    static int32_t RegQueryValueDB(const char* value, void* data, uint32_t* size, const char* subKey,
                                   platform::RegRoot root);
    static int32_t RegSetValueDB(const char* value, uint32_t type, const void* data, uint32_t size,
                                 platform::RegRoot root);
    static int32_t RegDeleteValueDB(const char* value, platform::RegRoot root);
    // Text and 32-bit conveniences over the three above.
    static int32_t RegQueryString(const char* value, std::string& out, const char* subKey, platform::RegRoot root);
    static int32_t RegQueryDword(const char* value, uint32_t& out, const char* subKey, platform::RegRoot root);

private:
    FBL::IDatabase* m_database = nullptr;  // one reference held
    std::string m_password;
    std::string m_host;
    std::string m_lastError;
    bool m_userIdStale = true;
    int16_t m_userId = 0;
    std::string m_charset;
    std::string m_databasePath;
};

// The flat entry that closes the trace file: the level goes back to -1.
void QZDBCloseTrace();

}  // namespace drusk::qzdba15
