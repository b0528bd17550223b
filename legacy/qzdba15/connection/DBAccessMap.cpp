// The legacy access map: the thread map, the database folder and file, the
// accounts' passwords, the start-up work and the path collation.
#include "legacy/qzdba15/connection/DBAccessMap.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "foundation/CodePage.h"
#include "foundation/PasswordScrambler.h"
#include "legacy/qzdba15/schema/DBDesign.h"
#include "qzdba/connection/DBLocation.h"
#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/NamedEvent.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace drusk::qzdba15 {

namespace {

constexpr char kEventName[] = "Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a";
constexpr char kDatabaseFile[] = "brenvo.fdb";

// A key for the calling thread that no later thread gets (Linux reuses ids).
uint64_t ThreadKey()
{
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t key = next++;
    return key;
}

// Below the state root a folder counts only when the walk from the root's
// own descriptor reaches it: a link or another account's folder there is
// no folder of the catalogue's.
bool IsFolder(const std::string& path)
{
    if (platform::IsStateFolder(path))
    {
        int fd = -1;
        if (platform::OpenStateFolder(path, fd) != 0)
            return false;
        ::close(fd);
        return true;
    }
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// $VAR and ${VAR} (and Windows' %VAR%) expanded; unknown names stay.
std::string ExpandEnvironment(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();)
    {
        if (text[i] == '%')
        {
            const size_t end = text.find('%', i + 1);
            if (end != std::string::npos)
            {
                const char* value = std::getenv(text.substr(i + 1, end - i - 1).c_str());
                if (value != nullptr)
                {
                    out += value;
                    i = end + 1;
                    continue;
                }
            }
        }
        else if (text[i] == '$')
        {
            size_t start = i + 1;
            const bool braced = start < text.size() && text[start] == '{';
            if (braced)
                ++start;
            size_t end = start;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            const char* value = end > start ? std::getenv(text.substr(start, end - start).c_str()) : nullptr;
            if (value != nullptr && (!braced || (end < text.size() && text[end] == '}')))
            {
                out += value;
                i = end + (braced ? 1 : 0);
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

std::string WithSeparator(std::string path, char separator = '/')
{
    if (path.empty() || path.back() != separator)
        path += separator;
    return path;
}

// The host folder of the Windows path `windows`: each part that exists in
// the case it has on disk (below the state root another case is taken only
// for an entry of root's, the caller's or the database server's), the
// missing rest as written. 0 or a Win32 error.
uint32_t HostFolderOf(const CWideString& windows, std::string& out)
{
    platform::HostPath resolved;
    const uint32_t error = platform::ResolveWindowsPath(windows, resolved);
    if (error == 0)
    {
        out = resolved.path;
        return 0;
    }
    const int slash = windows.ReverseFind(u'\\');
    if (error != platform::ERROR_PATH_NOT_FOUND || slash <= 0)
        return error;
    if (const uint32_t parentError = HostFolderOf(windows.Left(slash), out))
        return parentError;
    out = WithSeparator(out) + windows.Mid(slash + 1).ToUtf8();
    return 0;
}

std::string ParentOf(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Makes the folder `path` in its parent's descriptor; the per-user
// catalogue's folder (`shared`) is then opened without following a link and
// given to the Local group through that descriptor (group Local, 03770:
// members and the database server use it, the sticky bit keeps them from
// renaming each other's files, others get nothing; 0700 without the group).
// No folder made here is ever writable by others. False with errno set.
bool MakeFolder(const std::string& path, bool shared)
{
    const std::string parentPath = ParentOf(path);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Below the state root the parent is reached from the root's own
    // descriptor, never through a link or another account's folder.
    int parent = -1;
    if (platform::IsStateFolder(path))
    {
        if (const uint32_t error = platform::OpenStateFolder(parentPath, parent))
        {
            errno = error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND ? ENOENT
                                                                                                       : EACCES;
            return false;
        }
    }
    else
        parent = ::open(parentPath.empty() ? "." : parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    if (::mkdirat(parent, name.c_str(), shared ? 0700 : 0755) != 0)
    {
        const int error = errno;
        ::close(parent);
        errno = error;
        return false;
    }
    if (!shared)
    {
        ::close(parent);
        return true;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent);
    if (fd < 0)
        return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok)
    {
        const std::optional<gid_t> local = platform::LocalGroupId();
        const bool grouped = local && (st.st_gid == *local || ::fchown(fd, static_cast<uid_t>(-1), *local) == 0);
        ok = ::fchmod(fd, grouped ? 03770 : 0700) == 0;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}  // namespace

CDBAccessMap& CDBAccessMap::Instance()
{
    static CDBAccessMap map;
    return map;
}

CDBAccessMap::CDBAccessMap() = default;

CDBAccessMap::~CDBAccessMap()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto& entry : m_threads)
    {
        CDBAccess::Log(1, "CDBAccessMap::~CDBAccessMap() Thread with ID " + std::to_string(entry.first) +
                              " not called QZDBLogout! Crashes may occur");
        delete entry.second;
    }
    m_threads.clear();
    delete static_cast<platform::NamedEvent*>(m_initEvent);
    m_initEvent = nullptr;
}

CDBAccess* CDBAccessMap::GetThreadAccess()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const uint64_t key = ThreadKey();
    auto it = m_threads.find(key);
    if (it != m_threads.end())
        return it->second;
    auto* connection = new (std::nothrow) CDBAccess();
    if (connection != nullptr)
        m_threads.emplace(key, connection);
    return connection;
}

CDBAccess* CDBAccessMap::FindThreadAccess()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    auto it = m_threads.find(ThreadKey());
    return it == m_threads.end() ? nullptr : it->second;
}

size_t CDBAccessMap::ConnectionCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_threads.size();
}

int32_t CDBAccessMap::Logout()
{
    CDBAccess* connection = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto it = m_threads.find(ThreadKey());
        if (it == m_threads.end())
            return QZDB_S_NO_CONNECTION;
        connection = it->second;
        m_threads.erase(it);
    }
    delete connection;
    return QZDB_OK;
}

int CDBAccessMap::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    CDBAccess* connection = Instance().GetThreadAccess();
    if (connection == nullptr)
        return 0;
    const int result = connection->HandleException(e, status);
    if (result == 0)
        connection->StoreErrorText(status);
    return result;
}

int32_t RunWithRecovery(const std::function<void()>& work, CErrorStatus& status)
{
    for (;;)
    {
        try
        {
            work();
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (CDBAccessMap::HandleException(e, status) == 1 && status.CanRetry())
                continue;
            status.EnsureFailure();
            if (CDBAccess* connection = CDBAccessMap::Instance().GetThreadAccess())
                connection->StoreErrorText(status);
            return status.GetStatus();
        }
    }
}

CDBAccess* CDBAccessMap::GetDBAccessPtr()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CDBAccess* connection = GetThreadAccess();
    if (connection == nullptr)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    if (connection->HasDatabase())
        return connection;
    CErrorStatus status;
    for (;;)
    {
        try
        {
            VerifyDBFolder();
            if (m_password[0] == 0)
                SetupCredentials();
            if (m_password[0] == 0)
                throw CFBLExtensionException("CDBAccess::GetPasssword()", "empty", QZDB_E_FAIL);
            connection->Connect(m_dbFilePath, m_host, m_password);
            CheckForInit(*connection);
            return connection;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status) == 1 && status.CanRetry())
                continue;
            connection->DropDatabase();
            connection->StoreErrorText(status);
            status.EnsureFailure();
            throw CFBLExtensionException("Unhandled on Construction", status.Text(), status.GetStatus());
        }
    }
}

// ---- database folder and file

void CDBAccessMap::VerifyDBFolder()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    CDBAccess::Log(3, "CDBAccessMap::VerifyDBFolder");
    if (!m_dbFilePath.empty())
        return;
    uint32_t perUser = 0;
    if (CDBAccess::RegQueryDword("UserDependantDB", perUser, nullptr, platform::RegRoot::CurrentUser) != QZDB_OK)
        perUser = 0;
    m_perUser = perUser;
    if (m_perUser != 0)
    {
        m_userName = Ansi(platform::CurrentUserName()).substr(0, 256);
        if (m_userName.empty())
            throw CFBLExtensionException("CDBAccessMap::VerifyDBFolder", "Could not get user name!", QZDB_E_FAIL);
    }
    std::string folder;
    VerifyDBFolder(folder, m_perUser != 0 ? m_userName : std::string());
    if (m_perUser != 0)
    {
        std::string machine;
        VerifyDBFolder(machine, std::string());
        if (strncasecmp(machine.c_str(), folder.c_str(), 260) == 0)
            throw CFBLExtensionException("CDBAccessMap::VerifyDBFolder", "Could not create user dependant DB-File!",
                                         QZDB_E_FAIL);
    }
    m_dbFolder = WithSeparator(folder);
    m_dbFilePath = m_dbFolder + kDatabaseFile;
}

void CDBAccessMap::VerifyDBFolder(std::string& folder, const std::string& userName)
{
    const bool perUser = !userName.empty();
    const platform::RegRoot root = perUser ? platform::RegRoot::CurrentUser : platform::RegRoot::LocalMachine;
    std::string stored;
    bool found = false;
    if (CDBAccess::RegQueryString("DBLocation", stored, nullptr, root) == QZDB_OK && !stored.empty())
    {
        // Both libraries store the location as a Windows path; an older
        // build of this one stored the host's.
        folder = ExpandEnvironment(stored);
        platform::HostPath host;
        if (!folder.empty() && folder[0] != '/' &&
            platform::ResolveWindowsPath(CWideString::FromUtf8(folder), host) == 0)
            folder = WithSeparator(host.path);
        CDBAccess::Log(3, "CDBAccessMap::VerifyDBFolder got file: " + folder + " from registry");
        found = IsFolder(folder);
    }
    uint32_t useLocalhost = 0;
    if (CDBAccess::RegQueryDword("UseLocalhost", useLocalhost, nullptr, platform::RegRoot::LocalMachine) == QZDB_OK &&
        useLocalhost != 0)
        m_host = "localhost";
    if (found)
        return;
    CDBAccess::Log(3, "going to create new DB-file");
    // The machine's catalogue lies in the state's ProgramData, a user's in
    // that user's application data, and nowhere else: a base that cannot be
    // had fails the login, it is never looked for elsewhere.
    CWideString base;
    const uint32_t baseError =
        platform::GetSpecialFolderPath(perUser ? platform::kFolderAppData : platform::kFolderCommonAppData, true, base);
    if (baseError != 0 || base.IsEmpty())
        throw CFBLExtensionException("VerifyDBFolder",
                                     "could not create directory path (error " + std::to_string(baseError) + ")",
                                     QZDB_E_CREATE_DIRECTORY);
    // One spelling; a folder an older install made in another case is found
    // by the lookup that ignores case.
    CWideString windowsFolder = base;
    if (!windowsFolder.EndsWith(u"\\"))
        windowsFolder += u"\\";
    windowsFolder += qzdba::kCatalogueFolder;
    if (perUser)
        windowsFolder += u"." + Wide(userName);
    if (const uint32_t error = HostFolderOf(windowsFolder, folder))
        throw CFBLExtensionException("VerifyDBFolder",
                                     "could not find directory " + windowsFolder.ToUtf8() + " (error " +
                                         std::to_string(error) + ")",
                                     QZDB_E_CREATE_DIRECTORY);
    folder = WithSeparator(folder);
    const int32_t result = CheckDirectory(folder, perUser);
    if (result < 0)
        throw CFBLExtensionException("VerifyDBFolder", "could not create directory " + folder, result);
    CWideString windows;
    const std::string location =
        platform::HostToWindowsPath(folder, windows) == 0 ? WithSeparator(windows.ToUtf8(), '\\') : folder;
    CDBAccess::RegSetValueDB("DBLocation", platform::REG_SZ, location.c_str(),
                             static_cast<uint32_t>(location.size() + 1), root);
}

int32_t CDBAccessMap::CheckDirectory(const std::string& pathIn, bool applyRights)
{
    std::string path = pathIn;
    while (path.size() > 1 && (path.back() == '/' || path.back() == ' '))
        path.pop_back();
    if (path.size() <= 1)
    {
        CDBAccess::Log(2, "CDBAccessMap::CheckDirectory Error called witch:\"" + path + "\"");
        return IsFolder(path.empty() ? "/" : path) ? QZDB_OK : QZDB_E_FAIL;
    }
    CDBAccess::Log(3, "CDBAccessMap::CheckDirectory going to find directory: " + path);
    if (IsFolder(path))
        return QZDB_OK;
    int32_t failure = 0;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (MakeFolder(path, applyRights) || IsFolder(path))
        {
            failure = 0;
            break;
        }
        const int error = errno;
        if (attempt == 0)
        {
            const int32_t parent = CheckDirectory(ParentOf(path), false);
            if (parent < 0)
            {
                failure = parent;
                break;
            }
            continue;
        }
        CDBAccess::Log(1, "CreateDirectory " + path + " failed (second try), last error: " + std::to_string(error));
        failure = (error == EACCES || error == EPERM) ? QZDB_E_ACCESS_DENIED : QZDB_E_CREATE_DIRECTORY;
    }
    if (IsFolder(path))
        return QZDB_OK;
    CDBAccess::Log(3, "CDBAccessMap::CheckDirectory could not create or find: " + path);
    return failure != 0 ? failure : QZDB_E_FAIL;
}

int32_t CDBAccessMap::QZDBGetDatabaseLocation(std::string& out)
{
    try
    {
        VerifyDBFolder();
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        out = m_dbFolder;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, std::string("CDBAccessMap::QZDBGetDatabaseLocation : ") + e.ErrorMessage());
        return QZDB_E_FAIL;
    }
}

int32_t CDBAccessMap::GetUserID(int32_t& out)
{
    try
    {
        out = GetDBAccessPtr()->GetUserID_local(true);
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, std::string("CDBAccessMap::GetUserID : ") + e.ErrorMessage());
        return QZDB_E_FAIL;
    }
}

// ---- accounts

void CDBAccessMap::GeneratePassword(uint8_t buffer[32])
{
    GeneratePasswordBuffer(buffer);
}

void CDBAccessMap::ForgetPassword()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_password[0] = 0;
}

namespace {

struct ServiceHolder
{
    FBL::IService* service = nullptr;
    ~ServiceHolder() { Reset(nullptr); }
    void Reset(FBL::IService* next)
    {
        if (service != nullptr)
        {
            try
            {
                if (service->Connected())
                    service->Disconnect();
            }
            catch (const FBL::Exception&)
            {
            }
            FBL::IService* holder = service;
            holder->Release(holder);
        }
        service = next != nullptr ? next->AddRef() : nullptr;
    }
};

std::string Text32(const uint8_t buffer[32])
{
    return std::string(reinterpret_cast<const char*>(buffer), strnlen(reinterpret_cast<const char*>(buffer), 32));
}

}  // namespace

void CDBAccessMap::SetupCredentials()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    uint8_t stored[32] = {};
    uint32_t size = sizeof stored;
    const int32_t readStatus =
        CDBAccess::RegQueryValueDB("Password", stored, &size, nullptr, platform::RegRoot::LocalMachine);
    if (readStatus == QZDB_OK)
    {
        CDBAccess::Log(3, "Stored pwd");
        UnscrambleStoredPassword(stored);
        stored[31] = 0;
        std::memcpy(m_password, stored, 32);
        return;
    }
    std::string admin = kDefaultSysdbaPassword;
    uint8_t storedAdmin[32] = {};
    size = sizeof storedAdmin;
    if (CDBAccess::RegQueryValueDB("Returnvalue", storedAdmin, &size, nullptr, platform::RegRoot::LocalMachine) ==
        QZDB_OK)
    {
        CDBAccess::Log(3, "Stored sysdba pwd");
        UnscrambleStoredPassword(storedAdmin);
        storedAdmin[31] = 0;
        admin = Text32(storedAdmin);
    }
    else
        CDBAccess::Log(3, "Default sysdba pwd");

    // The service manager of the instance the connections go to.
    CDBAccess probe;
    probe.SetHost(m_host);
    const std::string server = probe.ServerName();
    ServiceHolder service;
    service.Reset(FBL::ServiceFactory(server, kSysdbaUser, admin));
    if (service.service == nullptr)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    service.service->Connect();

    uint8_t program[32];
    uint8_t sysdba[32];
    GeneratePassword(program);
    GeneratePassword(sysdba);
    uint8_t programScrambled[32];
    uint8_t sysdbaScrambled[32];
    if (!ScrambleStoredPasswordChecked(program, programScrambled) ||
        !ScrambleStoredPasswordChecked(sysdba, sysdbaScrambled))
        throw CFBLExtensionException("GetDBAccessPtr", "The one who returned was not the one who had been gone",
                                     readStatus);

    if (CDBAccess::RegSetValueDB("Returnvalue", platform::REG_BINARY, sysdbaScrambled, 32,
                                 platform::RegRoot::LocalMachine) != QZDB_OK)
        return;
    try
    {
        service.service->ModifyUser(kSysdbaUser, Text32(sysdba), "", "", "");
    }
    catch (const FBL::Exception&)
    {
        CDBAccess::Log(3, "Could not set sysdba pwd");
        CDBAccess::RegDeleteValueDB("Returnvalue", platform::RegRoot::LocalMachine);
        throw;
    }
    service.service->Disconnect();
    FBL::IService* next = FBL::ServiceFactory(server, kSysdbaUser, Text32(sysdba));
    if (next == nullptr)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    service.Reset(next);
    service.service->Connect();

    if (CDBAccess::RegSetValueDB("Password", platform::REG_BINARY, programScrambled, 32,
                                 platform::RegRoot::LocalMachine) != QZDB_OK)
        return;
    try
    {
        service.service->AddUser(kProgramUser, Text32(program), "", "", "");
    }
    catch (const FBL::Exception& e)
    {
        // An account left by an earlier run only needs its new password. The
        // failed action can still count as running on this attachment for a
        // moment ("Service is currently busy"), so the repair goes through an
        // attachment of its own.
        bool repaired = false;
        try
        {
            ServiceHolder repair;
            repair.Reset(FBL::ServiceFactory(server, kSysdbaUser, Text32(sysdba)));
            if (repair.service != nullptr)
            {
                repair.service->Connect();
                repair.service->ModifyUser(kProgramUser, Text32(program), "", "", "");
                repaired = true;
            }
        }
        catch (const FBL::Exception&)
        {
        }
        if (!repaired)
        {
            CDBAccess::Log(3, "Could not set user pwd");
            CDBAccess::RegDeleteValueDB("Password", platform::RegRoot::LocalMachine);
            throw;
        }
    }
    std::memcpy(m_password, program, 32);
}

// ---- start-up work

void CDBAccessMap::CheckForInit(CDBAccess& connection)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_initDone)
        return;
    std::string name = kEventName;
    if (m_perUser != 0)
        name += m_userName;
    name = name.substr(0, 259);
    auto event = std::make_unique<platform::NamedEvent>();
    const uint32_t error = event->Create(Wide(name));
    // The event is set on every way out, exceptions included.
    struct SetOnExit
    {
        platform::NamedEvent* event;
        ~SetOnExit()
        {
            if (event != nullptr && event->IsOpen())
                event->Set();
        }
    } guard{event.get()};
    if (error != 0)
        CDBAccess::Log(1, "CDBAccessMap::CheckForInit : Could not get global AccEvvent \"" + name + "\" LastError: " +
                              std::to_string(error));
    else if (event->CreatedNew())
        connection.CleanupDynamicObjects();
    else if (!event->Wait(std::chrono::milliseconds(20000)))
        CDBAccess::Log(1, "Unexpected error! Database was locked for more than 20 sec. for cleanup");
    connection.VerifyDBObjects();
    m_initDone = true;
    guard.event = nullptr;
    if (event->IsOpen())
        event->Set();
    if (m_initEvent == nullptr && event->IsOpen())
        m_initEvent = event.release();
}

// ---- path collation

std::string CDBAccessMap::GetCollation_intern(int index)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (index != 1)
        return {};
    if (m_collationSet[1])
        return m_collations[1];
    const std::string valueName = "Collation " + std::to_string(index);
    std::string value;
    const bool found =
        CDBAccess::RegQueryString(valueName.c_str(), value, nullptr, platform::RegRoot::LocalMachine) == QZDB_OK &&
        !value.empty();
    if (!found)
        CDBAccess::Log(3, "CDBAccessMap::GetCollation_intern could not find collation" + valueName + " in registry!");
    CCollations collations;
    const char* context = "CDBAccessMap::GetCollation_intern";
    std::string text;
    if (found)
    {
        text = " COLLATE " + value + " ";
        CCollation* wanted = collations.GetByACP();
        if (strcasecmp(wanted->Name().c_str(), value.c_str()) != 0)
            throw CFBLExtensionException(context,
                                         "Datatbase cannot hold information in different codepages!\n\nCollation "
                                         "from registry " +
                                             text + " does not match current codepage " +
                                             std::to_string(QzOSAL::GetAnsiCodePage()) + " leading to collation " +
                                             wanted->Name(),
                                         QZDB_E_CODEPAGE_MISMATCH);
    }
    else
    {
        CDBAccess* connection = GetThreadAccess();
        if (connection == nullptr || !connection->HasDatabase())
            throw CFBLExtensionException(context, "unexpected! nodatabase handle!", QZDB_E_FAIL);
        FBL::IDatabase* database = connection->GetDatabase();
        FBL::Transaction transaction = FBL::TransactionFactory(database, 1, 0, 1, 0);
        transaction->Start();
        FBL::Statement statement = FBL::StatementFactory(database, transaction.intf());
        // The engine assigns collation ids itself, so the column's collation
        // is found by its name.
        statement->Execute("SELECT C.RDB$COLLATION_NAME, F.RDB$COLLATION_ID FROM RDB$RELATION_FIELDS F LEFT JOIN "
                           "RDB$FIELDS S ON S.RDB$FIELD_NAME = F.RDB$FIELD_SOURCE LEFT JOIN RDB$COLLATIONS C ON "
                           "C.RDB$CHARACTER_SET_ID = S.RDB$CHARACTER_SET_ID AND C.RDB$COLLATION_ID = "
                           "COALESCE(F.RDB$COLLATION_ID, S.RDB$COLLATION_ID) WHERE F.RDB$RELATION_NAME = 'T_FILENAME' AND F.RDB$FIELD_NAME "
                           "='C_FILENAME'");
        CCollation* collation = nullptr;
        if (statement->Fetch())
        {
            std::string name;
            if (statement->Get(1, name))
                throw CFBLExtensionException(context, "Unxpected: T_Filename.C_Filename without collation!",
                                             QZDB_E_FAIL);
            while (!name.empty() && name.back() == ' ')
                name.pop_back();
            collation = collations.GetByName(name);
            if (collation == nullptr)
                throw CFBLExtensionException("CCollations::GetByCollationID",
                                             "Unknown collation of ID " + name + " requested!", QZDB_E_FAIL);
        }
        else
            collation = collations.GetByACP();
        text = " COLLATE " + collation->Name() + " ";
        if (collation->CollationId() != 250)
        {
            const std::string& name = collation->Name();
            const int32_t result =
                CDBAccess::RegSetValueDB("Collation 1", platform::REG_SZ, name.c_str(),
                                         static_cast<uint32_t>(name.size() + 1), platform::RegRoot::LocalMachine);
            if (result != QZDB_OK)
                throw CFBLExtensionException(context, "Could not write collation from T_Filename to registry", result);
        }
    }
    m_collations[1] = text;
    m_collationSet[1] = true;
    return text;
}

void CDBAccessMap::ResetForTests()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto& entry : m_threads)
        delete entry.second;
    m_threads.clear();
    m_userName.clear();
    m_perUser = 0;
    m_initDone = false;
    m_dbFolder.clear();
    m_dbFilePath.clear();
    m_host.clear();
    std::memset(m_password, 0, sizeof m_password);
    m_collations[0].clear();
    m_collations[1].clear();
    m_collationSet[0] = m_collationSet[1] = false;
    delete static_cast<platform::NamedEvent*>(m_initEvent);
    m_initEvent = nullptr;
}

}  // namespace drusk::qzdba15
