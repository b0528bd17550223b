#pragma once
// One thread's connection to the media-library database. The access map
// makes it on the thread's first use and attaches the database object; it
// keeps the thread's last error text, the cached user id, the start-up work
// of the first process and the repairs that error recovery calls. The
// process-wide trace log lives here too.
#include <atomic>
#include <cstdint>

#include "fbl/Database.h"
#include "fbl/Exception.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

class CDBAccessMap;
class CDBDesign;

class CDBAccess
{
public:
    // A connection of a map: holds one reference of the map.
    explicit CDBAccess(CDBAccessMap* owner);
    // A connection without a map, on a schema design of the caller's.
    explicit CDBAccess(CDBDesign* design = nullptr);
    virtual ~CDBAccess();
    CDBAccess(const CDBAccess&) = delete;
    CDBAccess& operator=(const CDBAccess&) = delete;

    // Plain reference count: a connection stays on its own thread.
    void AddRef() { ++m_refCount; }
    void Release()
    {
        if (--m_refCount <= 0)
            delete this;
    }
    int32_t RefCount() const { return m_refCount; }

    // The connection's database; none held throws 0x80000006.
    FBL::IDatabase* GetDatabase();
    bool HasDatabase() const { return static_cast<bool>(m_database); }
    // Takes a reference of the new object, then releases the old one.
    void SetDatabase(FBL::IDatabase* database);
    // Takes the database object out; the caller owns its reference.
    FBL::Database TakeDatabase();

    CDBAccessMap* GetOwner() const { return m_owner; }
    // The schema design of the owner map (or the one given), null without.
    CDBDesign* GetDesign() const;

    // The character set of new text columns ("Charset21", UTF8 by default).
    CWideString GetCharset() const;
    void SetCharset(const CWideString& charset) { m_charset = charset; }
    // The COLLATE clause of a collation index: 1 gives the path collation,
    // every other index an empty text.
    CWideString GetCollation_intern(int index) const;

    const CWideString& GetLastErrorText() const { return m_lastError; }
    void SetLastErrorText(const CWideString& text) { m_lastError = text; }
    void StoreErrorText(CErrorStatus& status);

    // Error recovery: 1 retry, 0 give up (with a negative status and text).
    int HandleException(const FBL::Exception& e, CErrorStatus& status);
    // Drops the database object once per call: 1 retry, 0 give up.
    int Reconnect(CErrorStatus& status);

    // The database user id of a user (the Windows user when none is given).
    int16_t GetUserID_local(FBL::ITransaction* transaction, const char16_t* userName);

    // Start-up work of the first process.
    void CleanupDynamicObjects();
    void VerifyDBObjects();
    void CleanupDeletedFilesTable();
    void CallOnClientStartProc(bool first);

    // Repairs that error recovery calls: 1 repaired (retry), 0 not.
    int VerifyDBObjectsOnce(CErrorStatus& status);
    int RemoveDoublesFromTCatAssign(CErrorStatus& status);
    int CallUniqueVolumeProc(CErrorStatus& status);
    int FixDefaultValueOnDBInsertTm(CErrorStatus& status);
    int RepairNullEnabledUniques(CErrorStatus& status);
    void LogCollationForPaths(CErrorStatus& status);

    // The process-wide trace log. A text is written only while a log is
    // open and the level is above the text's threshold.
    static void Login(int level, const char16_t* path, bool append);
    static void CloseTrace();
    static int GetLogLevel();
    static void Log(int threshold, const CWideString& text);
    static bool TraceOpen();

    // The once-per-process repairs start over (tests).
    static void ResetOncePerProcess();

private:
    FBL::Database m_database;
    CWideString m_lastError;
    bool m_userIdStale = true;
    int16_t m_userId = 0;
    CDBAccessMap* m_owner = nullptr;
    CDBDesign* m_design = nullptr;
    CWideString m_charset{u"UTF8"};
    int32_t m_refCount = 0;
};

// Holds one reference of a connection for a call.
class CDBAccessRef
{
public:
    explicit CDBAccessRef(CDBAccess* connection) : m_connection(connection)
    {
        if (m_connection != nullptr)
            m_connection->AddRef();
    }
    ~CDBAccessRef()
    {
        if (m_connection != nullptr)
            m_connection->Release();
    }
    CDBAccessRef(const CDBAccessRef&) = delete;
    CDBAccessRef& operator=(const CDBAccessRef&) = delete;

private:
    CDBAccess* m_connection;
};

// Lets go of a reader's, writer's or iterator's transaction and statement,
// committing first when asked; a pair that keeps failing stays in memory.
void ReleaseFBLPtrs(FBL::Transaction& transaction, FBL::Statement& statement, const char16_t* name,
                    CDBAccess* connection, bool commit);

// Work a transaction took with it when it was lost before its commit: the
// text goes to the trace log and into the call's status text, and the call
// fails.
void ReportLostWork(CErrorStatus& status, const CWideString& text);

// A started transaction and a statement on a transaction; a factory that
// hands out nothing throws, so callers need not check.
FBL::Transaction StartedTransaction(FBL::IDatabase* database, int accessMode, int lockResolution,
                                    int isolation = FBL::ilConcurrency);
FBL::Statement StatementOn(FBL::IDatabase* database, FBL::ITransaction* transaction);

// Attaches. Inside a typed command's or a login's bound, a server that takes
// the connection but never answers holds the attach no longer than what is
// left of that bound (a second at least), not the client library's minutes.
void ConnectWithinBound(FBL::IDatabase* database);
// The same for an attach to the server's service manager.
void ConnectWithinBound(FBL::IService* service);

// A write transaction (concurrency, no wait) and a statement on it.
FBL::Transaction NewWriteTransaction(FBL::IDatabase* database);

// Readies a reader for its next query: the read transaction (concurrency,
// wait) is made on first use, otherwise committed and started afresh so the
// query sees what others wrote since; the statement is made once. A pair
// made on an attachment that recovery has since dropped is made again.
void RestartReadStatement(FBL::IDatabase* database, FBL::Transaction& transaction, FBL::Statement& statement);

}  // namespace qzdba
