#include "qzdba/connection/DBAccess.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fbl/Service.h"
#include "platform/CommandBound.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Registry.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

struct TraceState
{
    std::atomic<int> level{-1};
    std::mutex mutex;  // writers and CloseTrace never race on the stream
    std::FILE* file = nullptr;
    std::set<std::string> refused;  // traces the event log has been told of
};

TraceState& Trace()
{
    static TraceState state;
    return state;
}

std::atomic<int32_t> g_fixInsertTimeRuns{0};
std::atomic<int32_t> g_nullUniqueRuns{0};

const CWideString kNotInitialized(u"not initialized");

[[noreturn]] void ThrowNotInitialized(const char16_t* context)
{
    throw CFBLExtensionException(CWideString(context), kNotInitialized, QZDB_E_FAIL);
}

}  // namespace

FBL::Transaction StartedTransaction(FBL::IDatabase* database, int accessMode, int lockResolution, int isolation)
{
    FBL::Transaction transaction(FBL::TransactionFactory(database, accessMode, isolation, lockResolution, 0));
    if (!transaction)
        ThrowNoObject(QZDB_SOURCE_LINE());
    transaction->Start();
    return transaction;
}

FBL::Statement StatementOn(FBL::IDatabase* database, FBL::ITransaction* transaction)
{
    FBL::Statement statement(FBL::StatementFactory(database, transaction));
    if (!statement)
        ThrowNoObject(QZDB_SOURCE_LINE());
    return statement;
}

namespace
{

// The connect timeout of an attach: what is left of the bound, a second at
// least; 0 (the client library's own) when nothing shorter bounds it.
int ConnectTimeoutWithinBound()
{
    // How long the client library waits on its own for an answer.
    constexpr std::chrono::milliseconds kLibraryWait{180000};
    const std::chrono::milliseconds left = platform::CommandWaitLeft(kLibraryWait);
    return left < kLibraryWait ? static_cast<int>(std::max<int64_t>(1, (left.count() + 999) / 1000)) : 0;
}

}  // namespace

void ConnectWithinBound(FBL::IDatabase* database)
{
    database->SetConnectTimeout(ConnectTimeoutWithinBound());
    database->Connect();
}

void ConnectWithinBound(FBL::IService* service)
{
    service->SetConnectTimeout(ConnectTimeoutWithinBound());
    service->Connect();
}

FBL::Transaction NewWriteTransaction(FBL::IDatabase* database)
{
    return StartedTransaction(database, FBL::amWrite, FBL::lrNoWait);
}

void RestartReadStatement(FBL::IDatabase* database, FBL::Transaction& transaction, FBL::Statement& statement)
{
    for (bool fresh = !transaction;; fresh = true)
    {
        if (!transaction)
        {
            transaction = FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrWait, 0);
            if (!transaction)
                ThrowNoObject(QZDB_SOURCE_LINE());
        }
        try
        {
            if (transaction->Started())
                transaction->Commit();
            transaction->Start();
            break;
        }
        catch (const FBL::Exception&)
        {
            // A pair made on an attachment that recovery has since dropped
            // goes, and a new one is made on this one; a new pair that fails
            // too is the caller's to recover.
            ReleaseFBLPtrs(transaction, statement, u"read statement", nullptr, false);
            if (fresh)
                throw;
        }
    }
    if (!statement)
        statement = StatementOn(database, transaction.intf());
}

namespace {

// The null-enabled unique keys brought up to date in a transaction of their own.
void UpdateNullEnabledUniques(CDBDesign& design, FBL::IDatabase* database, bool force)
{
    FBL::Transaction tx = NewWriteTransaction(database);
    design.m_constraints.UpdateNullEnabledUniques(tx.intf(), database, force);
    if (tx->Started())
        tx->Commit();
}

}  // namespace

// ---- trace log

void CDBAccess::Login(int level, const char16_t* path, bool append)
{
    TraceState& t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (level > t.level)
        t.level = level;
    if (path != nullptr && *path != 0)
    {
        if (t.file == nullptr)
        {
            // Root writes its trace in a folder of the Local group: never
            // through a planted link, never into another account's file. A
            // refused trace says so once in the event log, or it would just
            // stay silent.
            const std::string hostPath = CWideString(path).ToUtf8();
            std::string refusal = "it names no folder";
            // A relative path would name a file in whatever folder the
            // process happens to run in.
            if (!hostPath.empty() && hostPath[0] == '/')
                t.file = platform::OpenHostFileStream(hostPath, !append, 0640, &refusal);
            if (t.file == nullptr && t.refused.insert(hostPath).second)
                platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_WARNING_TYPE,
                                      CWideString::FromUtf8("The trace " + hostPath + " is not written: " +
                                                            (refusal.empty() ? std::string("it cannot be opened")
                                                                             : refusal)));
        }
        else if (t.level > 2)
        {
            std::fputs("CDBAccess::Login tracefile already exists", t.file);
            std::fflush(t.file);
        }
    }
}

void CDBAccess::CloseTrace()
{
    TraceState& t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.level = -1;
    if (t.file != nullptr)
        std::fclose(t.file);
    t.file = nullptr;
}

int CDBAccess::GetLogLevel()
{
    return Trace().level.load();
}

bool CDBAccess::TraceOpen()
{
    TraceState& t = Trace();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.file != nullptr;
}

void CDBAccess::Log(int threshold, const CWideString& text)
{
    TraceState& t = Trace();
    if (t.level.load() <= threshold)
        return;
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.file == nullptr)
        return;
    const std::string utf8 = text.ToUtf8();
    std::fwrite(utf8.data(), 1, utf8.size(), t.file);
    std::fflush(t.file);
}

void CDBAccess::ResetOncePerProcess()
{
    g_fixInsertTimeRuns = 0;
    g_nullUniqueRuns = 0;
}

// ---- life

CDBAccess::CDBAccess(CDBAccessMap* owner) : m_owner(owner)
{
    if (m_owner != nullptr)
        m_owner->AddRef();
}

CDBAccess::CDBAccess(CDBDesign* design) : m_design(design) {}

CDBAccess::~CDBAccess()
{
    if (m_database)
    {
        try
        {
            FBL::Database database = std::move(m_database);
            if (database->Connected())
                database->Disconnect();
        }
        catch (const FBL::Exception& e)
        {
            m_lastError.Format(u"%s :\n%s", e.Origin(), e.ErrorMessage());
            Log(1, u"CDBAccess::~CDBAccess() execption! " + ExceptionText(e));
        }
    }
    if (m_owner != nullptr)
        m_owner->Release();
}

FBL::IDatabase* CDBAccess::GetDatabase()
{
    // Recovery drops a lost attachment; whoever holds this connection (a
    // writer, a reader, a directory) attaches again on its next use.
    if (!m_database && m_owner != nullptr)
        m_owner->ConnectAgain(*this);
    if (!m_database)
        ThrowNoObject(QZDB_SOURCE_LINE());
    return m_database.intf();
}

void CDBAccess::SetDatabase(FBL::IDatabase* database)
{
    m_database = database;
    m_userIdStale = true;
}

FBL::Database CDBAccess::TakeDatabase()
{
    return std::move(m_database);
}

CDBDesign* CDBAccess::GetDesign() const
{
    if (m_owner != nullptr)
        return m_owner->GetDesign();
    return m_design;
}

CWideString CDBAccess::GetCharset() const
{
    return m_owner != nullptr ? m_owner->GetCharset() : m_charset;
}

CWideString CDBAccess::GetCollation_intern(int index) const
{
    if (m_owner != nullptr)
        return m_owner->GetCollation_intern(index);
    return index == 1 ? CWideString(u" COLLATE UTF8_FILESYS_QZ") : CWideString();
}

void CDBAccess::StoreErrorText(CErrorStatus& status)
{
    status.GetText(m_lastError);
}

// ---- recovery helpers

int CDBAccess::Reconnect(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eReconnect))
        return 0;
    for (;;)
    {
        FBL::Database database = TakeDatabase();
        if (!database)
            return 1;
        try
        {
            if (database->Connected())
                database->Disconnect();
            database.Clear();
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (HandleException(e, status))
            {
                if (!status.CanRetry())
                    return 0;
                continue;
            }
            Log(1, u"Lost connection. Cold not close old connection ! " + ExceptionText(e));
            return 0;
        }
    }
}

// ---- user id

namespace {

CWideString WindowsUserName()
{
    return platform::CurrentUserName();
}

}  // namespace

int16_t CDBAccess::GetUserID_local(FBL::ITransaction* transaction, const char16_t* userName)
{
    if (!m_database)
        ThrowNotInitialized(u"CDBAccess::GetUserID_local");
    const bool named = userName != nullptr && *userName != 0;
    if (!named && !m_userIdStale)
        return m_userId;

    FBL::Transaction tx(transaction);
    if (!tx)
        tx = FBL::TransactionFactory(m_database.intf(), FBL::amWrite, FBL::ilConsistency, FBL::lrNoWait, 0);
    if (!tx)
        ThrowNoObject(QZDB_SOURCE_LINE());
    const bool wasStarted = tx->Started();
    if (!wasStarted)
        tx->Start();

    CWideString name = named ? CWideString(userName) : WindowsUserName();
    if (name.IsEmpty())
        throw CFBLExtensionException(CWideString(u"CDBAccess::GetUserID_local"), CWideString(u"GetUserName failed"),
                                     QZDB_E_FAIL);
    CWideString sql(u"SELECT result FROM SP_GET_USERID(");
    WriteSQLString(sql, name);
    sql += u");";
    Log(3, u"CDBAccess::GetUserID_local : " + sql);

    int16_t id = 0;
    bool found = false;
    {
        FBL::Statement statement(FBL::StatementFactory(m_database.intf(), tx.intf()));
        statement->Execute(sql);
        if (statement->Fetch() && !statement->Get(1, id))
            found = true;
    }
    if (!found)
        throw CFBLExtensionException(CWideString(u"CDBAccess::GetUserID_local"), CWideString(u"Could not insert user!"),
                                     QZDB_E_FAIL);
    tx->Commit();
    if (wasStarted)
        tx->Start();
    if (!named)
    {
        m_userId = id;
        m_userIdStale = false;
    }
    return id;
}

// ---- start-up work

namespace {

// Names of a catalogue query whose first `length` characters equal `prefix`
// without regard to case.
std::vector<CWideString> DynamicNames(FBL::IDatabase* database, FBL::ITransaction* transaction,
                                      const char16_t* sql, const CWideString& prefix)
{
    std::vector<CWideString> names;
    FBL::Statement statement(FBL::StatementFactory(database, transaction));
    CDBAccess::Log(3, CWideString(u"Execute : ") + sql + u"\n");
    statement->Execute(CWideString(sql));
    while (statement->Fetch())
    {
        CWideString name;
        if (statement->Get(1, name))
            continue;
        if (name.GetLength() >= prefix.GetLength() && name.Left(prefix.GetLength()).CompareNoCase(prefix) == 0)
            names.push_back(name);
    }
    return names;
}

void DropAll(FBL::IDatabase* database, FBL::Transaction& transaction, const std::vector<CWideString>& names,
             const char16_t* format)
{
    for (auto it = names.rbegin(); it != names.rend(); ++it)
    {
        CWideString name = *it;
        name.TrimRight();
        CWideString sql;
        sql.Format(format, name.GetString());
        CDBAccess::Log(3, u"Execute : " + sql + u"\n");
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        transaction->Start();
    }
}

}  // namespace

void CDBAccess::CleanupDynamicObjects()
{
    Log(3, u"CDBAccess::CleanupDynamicObjects\n");
    if (!m_database)
        ThrowNotInitialized(u"CDBAccess::CleanupDynamicObjects");
    FBL::IDatabase* db = m_database.intf();
    FBL::Transaction tx = NewWriteTransaction(db);

    struct Kind
    {
        const char16_t* query;
        const char16_t* prefix;
        const char16_t* drop;
    };
    static const Kind kinds[] = {
        {u"SELECT RDB$TRIGGER_NAME FROM RDB$TRIGGERS;", u"DYN_", u"DROP TRIGGER %s;"},
        {u"SELECT RDB$RELATION_NAME FROM RDB$RELATIONS;", u"DYN_VIEW_", u"DROP VIEW %s;"},
        {u"SELECT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES;", u"DYN_SP_", u"DROP PROCEDURE %s;"},
    };
    for (const Kind& kind : kinds)
    {
        const std::vector<CWideString> names = DynamicNames(db, tx.intf(), kind.query, CWideString(kind.prefix));
        tx->Commit();
        tx->Start();
        DropAll(db, tx, names, kind.drop);
    }
    tx->Commit();
}

void CDBAccess::VerifyDBObjects()
{
    Log(3, u"CDBAccess::VerifyDBObjects\n");
    CDBDesign* design = GetDesign();
    if (!m_database || design == nullptr)
        ThrowNotInitialized(u"CDBAccess::VerifyDBObjects");
    // Processes that log in at once on a fresh catalogue would each make its
    // tables, and fail on each other's: one makes them, the others find
    // them made.
    platform::NamedMutex schema;
    if (m_owner != nullptr)
        m_owner->TakeSchemaLock(schema);
    design->VerifyDBObjects(this);
}

void CDBAccess::CleanupDeletedFilesTable()
{
    Log(3, u"CDBAccess::CleanupDeletedFilesTable\n");
    if (!m_database)
        ThrowNotInitialized(u"CDBAccess::CleanupDeletedFilesTable");
    FBL::Transaction tx = NewWriteTransaction(m_database.intf());
    FBL::Statement statement(FBL::StatementFactory(m_database.intf(), tx.intf()));
    statement->Execute(CWideString(u"DELETE FROM T_DeletedFiles"));
    statement.Clear();
    tx->Commit();
}

void CDBAccess::CallOnClientStartProc(bool first)
{
    if (!m_database)
        ThrowNotInitialized(u"CDBAccess::CallOnClientStartProc");
    const CWideString sql = CWideString(u"EXECUTE PROCEDURE SP_ON_CLIENT_START(") + (first ? u"1" : u"0") + u");";
    Log(3, u"CallOnClientStartProc : " + sql + u"\n");
    FBL::Transaction tx = NewWriteTransaction(m_database.intf());
    FBL::Statement statement(FBL::StatementFactory(m_database.intf(), tx.intf()));
    statement->Execute(sql);
    statement.Clear();
    tx->Commit();
}

// ---- repairs

int CDBAccess::VerifyDBObjectsOnce(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eVerifyObjects))
        return 0;
    for (;;)
    {
        try
        {
            VerifyDBObjects();
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
}

int CDBAccess::RemoveDoublesFromTCatAssign(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eRemoveDoubles))
        return 0;
    for (;;)
    {
        try
        {
            FBL::IDatabase* db = GetDatabase();
            FBL::Transaction tx = NewWriteTransaction(db);
            FBL::Statement statement(FBL::StatementFactory(db, tx.intf()));
            // Of every set of equal assignments, keep the one with the lowest
            // record key: deleting every copy would lose the assignment.
            statement->Execute(CWideString(
                u"DELETE FROM T_Catassign A WHERE EXISTS (SELECT 1 FROM T_Catassign B WHERE "
                u"A.C_RefFileID=B.C_RefFileID AND A.C_RefCategoryID=B.C_RefCategoryID AND "
                u"B.RDB$DB_KEY < A.RDB$DB_KEY);"));
            statement.Clear();
            tx->Commit();
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (HandleException(e, status))
            {
                if (status.CanRetry())
                    continue;
                return 0;
            }
            Log(1, u"CDBAccess::RemoveDoublesFromTCatAssign :\n" + ExceptionText(e));
            return 0;
        }
    }
}

int CDBAccess::CallUniqueVolumeProc(CErrorStatus& status)
{
    while (m_database)
    {
        CDBDesign* design = GetDesign();
        if (design != nullptr)
            UpdateNullEnabledUniques(*design, m_database.intf(), false);
        Log(3, u"CDBAccess::CallUniqueVolumeProc\n");
        try
        {
            FBL::Transaction tx = NewWriteTransaction(m_database.intf());
            FBL::Statement statement(FBL::StatementFactory(m_database.intf(), tx.intf()));
            statement->Execute(CWideString(u"EXECUTE PROCEDURE SP_FILL_UNIQUE_VOLUME_COLUMN"));
            statement.Clear();
            tx->Commit();
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
    return 0;
}

int CDBAccess::RepairNullEnabledUniques(CErrorStatus& status)
{
    if (g_nullUniqueRuns.fetch_add(1) != 0)
        return 0;
    while (m_database)
    {
        try
        {
            CDBDesign* design = GetDesign();
            if (design == nullptr)
                return 0;
            UpdateNullEnabledUniques(*design, m_database.intf(), true);
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
    return 0;
}

int CDBAccess::FixDefaultValueOnDBInsertTm(CErrorStatus& status)
{
    if (g_fixInsertTimeRuns.fetch_add(1) != 0)
        return 0;
    bool dropTriggers = false;
    bool triedDrop = false;
    while (m_database)
    {
        try
        {
            FBL::IDatabase* db = m_database.intf();
            FBL::Transaction tx = NewWriteTransaction(db);
            if (dropTriggers)
            {
                const std::vector<CWideString> names = DynamicNames(
                    db, tx.intf(), u"SELECT RDB$TRIGGER_NAME FROM RDB$TRIGGERS;", CWideString(u"DYN_"));
                tx->Commit();
                tx->Start();
                DropAll(db, tx, names, u"DROP TRIGGER %s;");
                dropTriggers = false;
            }
            FBL::Statement statement(FBL::StatementFactory(db, tx.intf()));
            statement->Execute(
                CWideString(u"SELECT C_FileID FROM T_Files WHERE C_DBInsertTm < '1000-01-01 00:00:00' ROWS 1;"));
            int32_t id = 0;
            if (statement->Fetch() && !statement->Get(1, id))
            {
                Log(3, u"CDBAccess::FixDefaultValueOnDBInsertTm found something to do\n");
                statement->Execute(CWideString(u"UPDATE T_Files SET C_DBInsertTm=getexacttimestamp() WHERE "
                                               u"C_DBInsertTm < '1000-01-01 00:00:00';"));
                statement.Clear();
                tx->Commit();
                return 1;
            }
            statement.Clear();
            tx->Rollback();
            return 0;
        }
        catch (const FBL::Exception& e)
        {
            if (e.EngineCode() == 335544334 && CWideString(e.ErrorMessage()).Find(u"At trigger 'DYN_SEL_") >= 0)
            {
                if (triedDrop)
                    return 0;
                triedDrop = true;
                dropTriggers = true;
                continue;
            }
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
    return 0;
}

void CDBAccess::LogCollationForPaths(CErrorStatus& status)
{
    CWideString& text = status.GetTextStream();
    text += u"-----------------\nCollation used for paths: ";
    try
    {
        text += GetCollation_intern(1);
    }
    catch (const FBL::Exception& e)
    {
        text += u"!!! Could not get collation !!!\n" + ExceptionText(e) + u"\n";
    }
    text += u"-----------------\n";
}

// ---- releasing readers' transactions and statements

void ReportLostWork(CErrorStatus& status, const CWideString& text)
{
    CDBAccess::Log(1, text);
    status.GetTextStream() += text;
    status.EnsureFailure();
}

void ReleaseFBLPtrs(FBL::Transaction& transaction, FBL::Statement& statement, const char16_t* name,
                    CDBAccess* connection, bool commit)
{
    for (int attempt = 0; attempt < 50 && (transaction || statement); ++attempt)
    {
        try
        {
            if (commit && transaction && transaction->Started())
                transaction->Commit();
            statement.Clear();
            transaction.Clear();
        }
        catch (const FBL::Exception& e)
        {
            CDBAccess::Log(2, CWideString(u"FBLPtr : ") + name + u" threw exception " + ExceptionText(e));
            if (connection != nullptr)
            {
                CErrorStatus status(QZDB_E_FAIL);
                connection->HandleException(e, status);
            }
        }
    }
    if (transaction || statement)
    {
        // Kept for good: releasing keeps failing, and a holder that tried
        // again at its end could throw out of a destructor.
        if (statement)
            new FBL::Statement(std::move(statement));
        if (transaction)
            new FBL::Transaction(std::move(transaction));
        CDBAccess::Log(1, CWideString(u"FBLPtr : ") + name + u" remains in memory because of permanent exceptions!");
    }
}

}  // namespace qzdba
