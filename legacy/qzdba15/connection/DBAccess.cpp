// The legacy connection: attach, user id, the process-wide trace log and the
// registry helpers every legacy Part uses.
#include "legacy/qzdba15/connection/DBAccess.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/schema/DBDesign.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"

namespace drusk::qzdba15 {

namespace {

// ---- the trace log: one stream for every thread, written under one lock
std::mutex g_traceLock;
std::unique_ptr<std::ofstream> g_trace;
std::atomic<int32_t> g_traceLevel{-1};

std::string HostPathOf(const std::u16string& path)
{
    const std::string utf8 = QzOSAL::Utf16ToUtf8(path);
    if (!utf8.empty() && utf8[0] == '/')
        return utf8;
    platform::HostPath host;
    if (platform::ResolveWindowsPath(CWideString(path.c_str()), host) == 0)
        return host.path;
    return utf8;
}

int32_t RegistryStatus(uint32_t error)
{
    if (error == 0)
        return QZDB_OK;
    return error == 5 ? QZDB_E_REGISTRY_ACCESS_DENIED : QZDB_E_FAIL;
}

}  // namespace

// ---- text

std::string Ansi(const CWideString& text)
{
    std::string out;
    QzOSAL::Utf16ToNarrow(QzOSAL::CodePageAnsi, text.View(), out);
    return out;
}

CWideString Wide(const std::string& text)
{
    std::u16string out;
    QzOSAL::NarrowToUtf16(QzOSAL::CodePageAnsi, text, out);
    return CWideString(out.c_str());
}

// ---- trace

int32_t CDBAccess::TraceLevel()
{
    return g_traceLevel.load();
}

void CDBAccess::Log(int threshold, const std::string& text)
{
    if (g_traceLevel.load() <= threshold)
        return;
    std::lock_guard<std::mutex> lock(g_traceLock);
    if (!g_trace)
        return;
    *g_trace << text << "\n";
    g_trace->flush();
}

void CDBAccess::OpenTrace(int32_t level, const char16_t* tracePath, int32_t append)
{
    int32_t current = g_traceLevel.load();
    while (level > current && !g_traceLevel.compare_exchange_weak(current, level))
    {
    }
    {
        std::lock_guard<std::mutex> lock(g_traceLock);
        if (!g_trace && tracePath != nullptr && *tracePath != 0)
        {
            // The service converts as root and traces in a folder the Local
            // group writes in: the platform makes (or checks) the file first,
            // as the caller's own plain file, never a planted link or another
            // account's file; the sticky folder keeps it that way.
            std::string refusal;
            std::FILE* checked = platform::OpenHostFileStream(HostPathOf(tracePath), append == 0, 0640, &refusal);
            if (checked == nullptr)
            {
                // Said once per trace: a refused trace is otherwise silent.
                static std::set<std::string> reported;
                if (reported.insert(HostPathOf(tracePath)).second)
                    platform::ReportEvent(u"Telu", platform::EVENTLOG_WARNING_TYPE,
                                          CWideString::FromUtf8("The trace " + HostPathOf(tracePath) +
                                                                " is not written: " +
                                                                (refusal.empty() ? std::string("it cannot be opened")
                                                                                 : refusal)));
                return;
            }
            std::fclose(checked);
            auto stream = std::make_unique<std::ofstream>(HostPathOf(tracePath),
                                                          append != 0 ? std::ios::app : std::ios::trunc);
            if (stream->is_open())
                g_trace = std::move(stream);
            return;
        }
    }
    Log(2, "CDBAccess::Login tracefile already exists");
}

void CDBAccess::CloseTrace()
{
    g_traceLevel = -1;
    std::unique_ptr<std::ofstream> stream;
    {
        std::lock_guard<std::mutex> lock(g_traceLock);
        stream = std::move(g_trace);
    }
}

void QZDBCloseTrace()
{
    CDBAccess::CloseTrace();
}

int32_t CDBAccess::Login(int32_t level, const char16_t* tracePath, int32_t append)
{
    OpenTrace(level, tracePath, append);
    if (TraceLevel() > 1)
    {
        platform::SYSTEMTIME now;
        platform::GetLocalTime(now);
        char date[64];
        std::snprintf(date, sizeof date, "Date: %d/%d/%d %d:%d", now.wYear, now.wMonth, now.wDay, now.wHour,
                      now.wMinute);
        Log(1, "\n************************************************");
        Log(1, "CDBAccess::Login");
        Log(1, date);
    }
    CErrorStatus status;
    CDBAccessMap& map = CDBAccessMap::Instance();
    for (;;)
    {
        try
        {
            map.GetDBAccessPtr();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            CDBAccess* connection = map.GetThreadAccess();
            if (connection == nullptr)
            {
                status.EnsureFailure();
                return status.GetStatus();
            }
            if (connection->HandleException(e, status) == 1 && status.CanRetry())
                continue;
            connection->StoreErrorText(status);
            status.EnsureFailure();
            return status.GetStatus();
        }
    }
}

// ---- registry

int32_t CDBAccess::RegQueryValueDB(const char* value, void* data, uint32_t* size, const char* subKey,
                                   platform::RegRoot root)
{
    Log(3, std::string("CDBAccess::RegQueryValueDB : ") + value + (subKey != nullptr ? subKey : ""));
    platform::RegKey key;
    uint32_t error = platform::RegKey::Open(root, Wide(subKey != nullptr ? subKey : kConfigKey), platform::KEY_READ, key);
    if (error != 0)
        return RegistryStatus(error);
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
    error = key.QueryValue(Wide(value), type, bytes);
    if (error != 0)
        return RegistryStatus(error);
    // Text comes back in the ANSI code page, as the narrow registry calls give it.
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ)
    {
        std::u16string wide(bytes.size() / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        wide = wide.substr(0, wide.find(u'\0'));
        std::string narrow;
        QzOSAL::Utf16ToNarrow(QzOSAL::CodePageAnsi, wide, narrow);
        bytes.assign(narrow.begin(), narrow.end());
        bytes.push_back(0);
    }
    if (size != nullptr)
    {
        if (data != nullptr && *size < bytes.size())
        {
            *size = static_cast<uint32_t>(bytes.size());
            return QZDB_E_FAIL;
        }
        if (data != nullptr)
            std::memcpy(data, bytes.data(), bytes.size());
        *size = static_cast<uint32_t>(bytes.size());
    }
    Log(3, "CDBAccess::RegQueryValueDB : successful");
    return QZDB_OK;
}

int32_t CDBAccess::RegQueryString(const char* value, std::string& out, const char* subKey, platform::RegRoot root)
{
    char buffer[1024] = {};
    uint32_t size = sizeof buffer - 1;
    const int32_t result = RegQueryValueDB(value, buffer, &size, subKey, root);
    if (result == QZDB_OK)
        out.assign(buffer, strnlen(buffer, size));
    return result;
}

int32_t CDBAccess::RegQueryDword(const char* value, uint32_t& out, const char* subKey, platform::RegRoot root)
{
    uint32_t v = 0;
    uint32_t size = sizeof v;
    const int32_t result = RegQueryValueDB(value, &v, &size, subKey, root);
    if (result == QZDB_OK)
        out = v;
    return result;
}

int32_t CDBAccess::RegSetValueDB(const char* value, uint32_t type, const void* data, uint32_t size,
                                 platform::RegRoot root)
{
    platform::RegKey key;
    uint32_t error = platform::RegKey::Open(root, Wide(kConfigKey), platform::KEY_READ | platform::KEY_WRITE, key);
    if (error == 5)
        return QZDB_E_REGISTRY_ACCESS_DENIED;
    if (error != 0)
    {
        error = platform::RegKey::Create(root, Wide(kConfigKey), platform::KEY_ALL_ACCESS, key);
        if (error != 0)
            return RegistryStatus(error);
    }
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ)
    {
        const char* text = static_cast<const char*>(data);
        error = key.SetString(Wide(value), Wide(std::string(text, strnlen(text, size))), type);
    }
    else
        error = key.SetValue(Wide(value), type, data, size);
    key.Flush();
    return RegistryStatus(error);
}

int32_t CDBAccess::RegDeleteValueDB(const char* value, platform::RegRoot root)
{
    platform::RegKey key;
    if (platform::RegKey::Open(root, Wide(kConfigKey), platform::KEY_ALL_ACCESS, key) != 0)
        return QZDB_E_FAIL;
    const uint32_t error = key.DeleteValue(Wide(value));
    if (error != 0)
    {
        Log(1, std::string("Could not remove value: ") + value + " last error " + std::to_string(error));
        return QZDB_E_FAIL;
    }
    key.Flush();
    return QZDB_OK;
}

// ---- the connection

CDBAccess::CDBAccess() = default;

CDBAccess::~CDBAccess()
{
    if (m_database != nullptr)
    {
        try
        {
            if (m_database->Connected())
                m_database->Disconnect();
        }
        catch (const FBL::Exception& e)
        {
            m_lastError = ExceptionText(e);
            Log(1, "CDBAccess::~CDBAccess() execption! " + ExceptionText(e));
        }
        DropDatabase();
    }
}

const std::string& CDBAccess::GetCharset()
{
    if (m_charset.empty())
    {
        std::string charset;
        if (RegQueryString("Charset", charset, nullptr, platform::RegRoot::LocalMachine) != QZDB_OK || charset.empty())
            charset = kDefaultCharset;
        m_charset = charset;
    }
    return m_charset;
}

void CDBAccess::Connect(const std::string& databasePath, const std::string& host, const std::string& password)
{
    if (m_database != nullptr)
        return;
    m_databasePath = databasePath;
    m_password = password.substr(0, 31);
    m_host = host;
    FBL::IDatabase* database = FBL::DatabaseFactory(ServerName(), m_databasePath, kProgramUser, m_password, "",
                                                    GetCharset(), "");
    if (database == nullptr)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    FBL::Database hold(database);
    hold->Connect();
    SetDatabase(hold.intf());
}

std::string CDBAccess::ServerName() const
{
    // Never an empty host: the client would open the file in-process. The
    // local protocol goes to 127.0.0.1, TCP/IP to "localhost", both to the
    // instance's own port.
    return (m_host.empty() ? std::string("127.0.0.1") : m_host) + "/" + std::to_string(ServerPort());
}

FBL::IDatabase* CDBAccess::GetDatabase()
{
    if (m_database == nullptr)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    return m_database;
}

void CDBAccess::SetDatabase(FBL::IDatabase* database)
{
    if (database != nullptr)
        database->AddRef();
    DropDatabase();
    m_database = database;
}

void CDBAccess::DropDatabase()
{
    if (m_database != nullptr)
    {
        FBL::IDatabase* holder = m_database;
        m_database = nullptr;
        holder->Release(holder);
    }
}

int16_t CDBAccess::GetUserID_local(bool insert)
{
    if (m_database == nullptr)
        throw CFBLExtensionException("CDBAccess::GetUserID_local", "not initialized", QZDB_E_FAIL);
    if (!m_userIdStale)
        return m_userId;
    FBL::Transaction transaction = FBL::TransactionFactory(m_database, 0, 3, 1, 0);
    transaction->Start();
    FBL::Statement statement = FBL::StatementFactory(m_database, transaction.intf());
    std::string name = Ansi(platform::CurrentUserName()).substr(0, 257);
    if (name.empty())
        throw CFBLExtensionException("CDBAccess::GetUserID_local", "GetUserName failed", QZDB_E_FAIL);
    std::string quoted;
    for (char c : name)
    {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    const std::string select = "SELECT C_UserID FROM T_User WHERE C_User='" + quoted + "'";
    Log(3, "CDBAccess::GetUserID_local : " + select);
    statement->Execute(select);
    if (statement->Fetch())
    {
        int16_t id = 0;
        if (!statement->Get(1, id))
        {
            m_userId = id;
            m_userIdStale = false;
            return id;
        }
    }
    const std::string insertSql = "INSERT INTO T_User (C_User) VALUES('" + quoted + "');";
    Log(3, "CDBAccess::GetUserID_local - INSERT USER :" + insertSql);
    statement->Execute(insertSql);
    transaction->Commit();
    if (insert)
        return GetUserID_local(false);
    throw CFBLExtensionException("CDBAccess::GetUserID_local", "Could not insert user!", QZDB_E_FAIL);
}

void CDBAccess::VerifyDBObjects()
{
    if (m_database == nullptr)
        throw CFBLExtensionException("CDBAccess::VerifyDBObjects", "not initialized", QZDB_E_FAIL);
    VerifySchema(m_database);
    // Later statements see the new metadata on a fresh attachment.
    FBL::Database database(m_database);
    DropDatabase();
    database->Disconnect();
    database->Connect();
    SetDatabase(database.intf());
}

void CDBAccess::CleanupDynamicObjects()
{
    Log(3, "CDBAccess::CleanupDynamicObjects");
    if (m_database == nullptr)
        throw CFBLExtensionException("CDBAccess::CleanupDynamicObjects", "not initialized", QZDB_E_FAIL);
    FBL::Transaction transaction = FBL::TransactionFactory(m_database, 0, 0, 1, 0);
    transaction->Start();
    FBL::Statement statement = FBL::StatementFactory(m_database, transaction.intf());
    const struct
    {
        const char* query;
        const char* prefix;
        const char* drop;
    } rounds[] = {
        {"SELECT RDB$TRIGGER_NAME FROM RDB$TRIGGERS;", "DYN_", "DROP TRIGGER "},
        {"SELECT RDB$RELATION_NAME FROM RDB$RELATIONS;", "DYN_VIEW_", "DROP VIEW "},
        {"SELECT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES;", "DYN_SP_", "DROP PROCEDURE "},
    };
    for (const auto& round : rounds)
    {
        Log(3, round.query);
        statement->Execute(round.query);
        std::vector<std::string> names;
        while (statement->Fetch())
        {
            std::string name;
            statement->Get(1, name);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();
            if (name.compare(0, std::strlen(round.prefix), round.prefix) == 0)
                names.push_back(name);
        }
        transaction->Commit();
        transaction->Start();
        for (const std::string& name : names)
        {
            const std::string sql = round.drop + name + ";";
            Log(3, "Execute : " + sql);
            statement->Execute(sql);
            transaction->Commit();
            transaction->Start();
        }
    }
}

}  // namespace drusk::qzdba15
