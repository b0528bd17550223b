#pragma once
// The legacy access map: one process-wide map from thread to connection.
// Before the first connection it finds or creates the database folder and
// file, reads or creates the accounts' passwords, and runs the start-up work
// once per map under the machine-wide start-up event.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "legacy/qzdba15/connection/DBAccess.h"

namespace drusk::qzdba15 {

class CDBAccessMap
{
public:
    // The one map of the process.
    static CDBAccessMap& Instance();

    CDBAccessMap();
    ~CDBAccessMap();
    CDBAccessMap(const CDBAccessMap&) = delete;
    CDBAccessMap& operator=(const CDBAccessMap&) = delete;

    // The calling thread's connection object, made unconnected when missing.
    CDBAccess* GetThreadAccess();
    // The calling thread's connection object, or null: nothing is made.
    CDBAccess* FindThreadAccess();
    // The calling thread's connected connection; throws on failure.
    CDBAccess* GetDBAccessPtr();
    // 1 retry, 0 give up: the calling thread's connection decides.
    static int HandleException(const FBL::Exception& e, CErrorStatus& status);
    // 0 and the connection destroyed, or 6 when the thread had none.
    int32_t Logout();

    // " COLLATE <name> " for index 1, "" for 0.
    std::string GetCollation_intern(int index);
    void VerifyDBFolder();
    // The folder search; per-user when `userName` is not empty.
    void VerifyDBFolder(std::string& folder, const std::string& userName);
    // Finds or makes the folder (and its parents); with `applyRights` a
    // folder made here is the per-user catalogue's, given to the Local group.
    int32_t CheckDirectory(const std::string& path, bool applyRights);
    int32_t QZDBGetDatabaseLocation(std::string& out);
    int32_t GetUserID(int32_t& out);

    void SetupCredentials();
    // 31 distinct characters of '!' to '~' without '"', '\'', '-', '?', and a NUL.
    static void GeneratePassword(uint8_t buffer[32]);
    // The next connection runs SetupCredentials again.
    void ForgetPassword();
    void CheckForInit(CDBAccess& connection);

    const std::string& GetHost() const { return m_host; }
    const std::string& GetDBFolder() const { return m_dbFolder; }
    const std::string& GetDBFilePath() const { return m_dbFilePath; }
    size_t ConnectionCount();

    // Back to the state of a freshly loaded library (tests): connections of
    // other threads are dropped, folder, password, host, collations and the
    // start-up flag forgotten.
    void ResetForTests();

private:
    std::recursive_mutex m_lock;
    std::map<uint64_t, CDBAccess*> m_threads;
    std::string m_userName;
    uint32_t m_perUser = 0;
    bool m_initDone = false;
    std::string m_dbFolder;    // ends with a separator
    std::string m_dbFilePath;  // folder + "brenvo.fdb"
    std::string m_host;
    char m_password[32] = {};
    std::string m_collations[2];
    bool m_collationSet[2] = {false, false};
    void* m_initEvent = nullptr;  // platform::NamedEvent*
};

// The legacy retry rule around one operation: the work runs again while the
// recovery answers 1 and fewer than 20 retries were used; answers 0 or the
// status code left in the status (also stored as the thread's last error).
int32_t RunWithRecovery(const std::function<void()>& work, CErrorStatus& status);

}  // namespace drusk::qzdba15
