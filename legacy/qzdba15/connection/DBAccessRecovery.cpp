// The legacy recovery: what an engine error leads to (a repair and another
// run of the operation, or giving up with a status code), and the repairs.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "platform/Security.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/schema/DBDesign.h"
#include "platform/FileSystem.h"
#include "platform/ServerFolder.h"
#include "platform/Time.h"
#include "platform/Win32Error.h"

namespace drusk::qzdba15 {

namespace {

// A file time as the UTC calendar time the recovery texts show.
std::string FileTimeText(const platform::FILETIME& time)
{
    platform::SYSTEMTIME st{};
    platform::FileTimeToSystemTime(time, st);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return text;
}

// Engine codes.
constexpr int isc_arith_except = 335544321;
constexpr int isc_bug_check = 335544333;
constexpr int isc_convert_error = 335544334;
constexpr int isc_io_error = 335544344;
constexpr int isc_sys_request = 335544373;
constexpr int isc_lock_conflict = 335544345;
constexpr int isc_relation_lock = 335544475;
constexpr int isc_record_lock = 335544476;
constexpr int isc_not_valid = 335544347;
constexpr int isc_sing_select_err = 335544652;
constexpr int isc_no_dup = 335544349;
constexpr int isc_no_meta_update = 335544351;
constexpr int isc_virmemexh = 335544430;
constexpr int isc_login = 335544472;
constexpr int isc_except = 335544517;
constexpr int isc_dsql_error = 335544569;
constexpr int isc_dsql_relation_err = 335544580;
constexpr int isc_psw_attach = 335544653;
constexpr int isc_unavailable = 335544375;
constexpr int isc_network_error = 335544721;
constexpr int isc_net_connect_err = 335544792;
constexpr int isc_lost_db_connection = 335544741;
constexpr int gbak_336330797 = 336330797;
constexpr int gbak_336330817 = 336330817;

// The first internal error of the process is written to the trace.
std::atomic<bool> g_internalErrorSeen{false};

bool Contains(const char* text, const char* part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

// Runs a repair's database work under the recovery: 1 done, 0 given up.
template <class Work>
int Repair(CDBAccess& connection, CErrorStatus& status, Work work)
{
    for (;;)
    {
        try
        {
            work();
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (connection.HandleException(e, status) == 1 && status.CanRetry())
                continue;
            return 0;
        }
    }
}

}  // namespace

void CDBAccess::SwitchHost(CErrorStatus& status)
{
    m_host = m_host == "localhost" ? std::string() : std::string("localhost");
    status.SetFlag(CErrorStatus::eSwitched);
    status.ClearFlag(CErrorStatus::eCreateDatabase);
}

bool CDBAccess::DatabaseFileExists()
{
    struct stat st{};
    return !m_databasePath.empty() && ::stat(m_databasePath.c_str(), &st) == 0;
}

int CDBAccess::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    const std::string text = ExceptionText(e);
    Log(3, "CDBAccess::HandleException - Going to Handle\n" + text);
    auto giveUp = [&]() {
        status.AddException(e);
        status.EnsureFailure();
        Log(1, "CDBAccess::Could not handle exception :\n" + text);
        return 0;
    };
    if (e.SqlCode() == DB_SELF_GENERATED_SQL_ERR)
    {
        if (auto* own = dynamic_cast<const CFBLExtensionException*>(&e))
            status.SetStatus(own->GetStatus());
        else
            Log(1, "CDBAccess::HandleException exception with SQL code DB_SELF_GENERATED_SQL_ERR couldn't be casted to "
                   "CFBLExtensionException" +
                       text);
        return giveUp();
    }
    auto switched = [&](const char* note) {
        if (!status.IsFlagSet(CErrorStatus::eSwitched))
        {
            SwitchHost(status);
            return -1;
        }
        Log(2, "CDBAccess::SwitchConnectionType : Already switched to TCP/IP");
        status.Text() += note;
        return 0;
    };
    const int code = e.EngineCode();
    switch (code)
    {
    case isc_arith_except:
        return giveUp();
    case isc_bug_check:
        if (!g_internalErrorSeen.exchange(true))
            Log(1, text);
        return giveUp();
    case isc_convert_error:
        if (ForceNullEnabledUniques(status) == 1)
            return 1;
        LogPathCollation(status);
        return giveUp();
    case isc_io_error:
    case isc_sys_request:
        if (DatabaseFileExists() && !status.IsFlagSet(CErrorStatus::eFileAccessRetry))
        {
            status.SetFlag(CErrorStatus::eFileAccessRetry);
            return 1;
        }
        status.Text() += "- Could not access: \"" + m_databasePath + "\" - going to create DB file\n\n" + text;
        if (CreateDataBaseFile(status) == 1)
            return 1;
        status.Text() += "- Creating DB failed: going to switch to TCP/IP connect\n\n";
        if (switched("- till on TCP/IP : going to check rights on DB dir\n\n") != 0)
            return 1;
        return CheckRightsOnDBDir(status) == 1 ? 1 : giveUp();
    case isc_lock_conflict:
    case isc_relation_lock:
    case isc_record_lock:
        Log(2, code == isc_lock_conflict ? "isc_lock_conflict"
               : code == isc_relation_lock ? "isc_relation_lock"
                                           : "isc_record_lock");
        return status.WaitOnLockConflict() == 1 ? 1 : giveUp();
    case isc_not_valid:
    case isc_sing_select_err:
        if (Contains(e.ErrorMessage(), code == isc_not_valid ? "C_UNIQUEVOLUME" : "C_RefVolumeID=(SELECT"))
            return CallUniqueVolumeProc(status) == 1 ? 1 : giveUp();
        return giveUp();
    case isc_no_dup:
        if (!Contains(e.ErrorMessage(), "UK_TCATASSIGN"))
            return giveUp();
        if (RemoveDoublesFromTCatAssign(status) == 1)
            return 1;
        status.Text() += "- Remove doubles not succeeded: Going to shutdown server !!!\n\n" + text;
        return ShutdownServerOnce(status) == 1 ? 1 : giveUp();
    case isc_no_meta_update:
        if (status.WaitOnLockConflict() == 1)
            return 1;
        status.Text() += "- Timed out: Going to shutdown DB server!!!\n\n" + text;
        Log(1, "- Timed out: Going to shutdown DB server!!!\n\n" + text);
        return ShutdownServerOnce(status) == 1 ? 1 : giveUp();
    case isc_virmemexh:
        status.SetStatus(QZDB_E_OUTOFMEMORY);
        return giveUp();
    case isc_login:
        return ResetPassword(status) == 1 ? 1 : giveUp();
    case isc_except:
        Log(3, "self defined exception :\n" + text);
        return giveUp();
    case isc_dsql_error:
    case isc_dsql_relation_err:
        return VerifyDBObjectsOnce(status) == 1 ? 1 : giveUp();
    case isc_psw_attach:
        if (switched("- Still on TCP/IP: Going to check rights on DB dir\n\n") != 0)
            return 1;
        status.Text() += text;
        if (CheckRightsOnDBDir(status) == 1)
            return 1;
        LogSecurityDatabase(status);
        return giveUp();
    case isc_unavailable:
    case isc_network_error:
    case isc_net_connect_err:
        Log(3, "CDBAccess::HandleException_intern() - " + text);
        if (SwitchConnectionType(status) == 1)
            return 1;
        if (status.GetStatus() >= 0)
            status.SetStatus(QZDB_E_SERVER_UNREACHABLE);
        return giveUp();
    case isc_lost_db_connection:
        return Reconnect(status) == 1 ? 1 : giveUp();
    case gbak_336330797:
        status.SetStatus(QZDB_E_ENGINE_336330797);
        return giveUp();
    case gbak_336330817:
        return CheckRightsOnDBDir(status) == 1 ? 1 : giveUp();
    default:
        Log(1, "CDBAccess::Could not handle exception :\n\n" + text);
        return giveUp();
    }
}

// ---- repairs

int CDBAccess::VerifyDBObjectsOnce(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eVerifiedAgain))
        return 0;
    return Repair(*this, status, [&] { VerifyDBObjects(); });
}

namespace {

std::atomic<void (*)(const std::string&)> g_madeHook{nullptr};

// Windows form of a host path, for the platform's judged moves.
bool WindowsFormOf(const std::string& host, CWideString& out)
{
    return platform::HostToWindowsPath(host, out) == 0;
}

// Puts the database made at `made` under the catalogue's name `target`:
// only the file made (judged once the server has let go of it), never over
// a file that came at the name meanwhile; the made file goes in any case
// once it is not moved. 1 when a catalogue is at the name afterwards.
int PlaceMadeDatabase(const std::string& made, const std::string& target)
{
    CWideString from, to;
    if (!WindowsFormOf(made, from) || !WindowsFormOf(target, to))
        return 0;
    platform::FileIdentity judged;
    bool moved = false;
    uint32_t error = 0;
    // The server closes the file a moment after the last detach.
    for (int attempt = 0; attempt < 100 && !moved; ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!platform::IdentifyFile(from, judged) || platform::FindFileHolder(made))
        {
            error = platform::ERROR_SHARING_VIOLATION;
            continue;
        }
        moved = platform::MoveJudgedFile(from, to, judged);
        error = moved ? 0 : platform::GetLastError();
        if (error != platform::ERROR_SHARING_VIOLATION && error != platform::ERROR_FILE_INVALID)
            break;
    }
    if (moved)
    {
        platform::SyncFolder(platform::HostParent(target));
        return 1;
    }
    CDBAccess::Log(1, "CDBAccess::CreateDataBaseFile : " + made + " was not moved to " + target + " (error " +
                          std::to_string(error) + ")" +
                          (error == platform::ERROR_ALREADY_EXISTS ? ": a catalogue came there meanwhile" : ""));
    if (platform::IdentifyFile(from, judged))
        platform::DeleteJudgedFile(from, judged);
    return error == platform::ERROR_ALREADY_EXISTS ? 1 : 0;
}

}  // namespace

void CDBAccess::SetMadeDatabaseHook(void (*hook)(const std::string& made))
{
    g_madeHook.store(hook);
}

int CDBAccess::CreateDataBaseFile(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eCreateDatabase))
        return 0;
    // The server, not root, makes the file: its folder must be the server's.
    platform::HandDatabaseFileFolderToServer(m_databasePath, "DBBackup");
    const std::string params = " PAGE_SIZE = 4096 DEFAULT CHARACTER SET " + GetCharset() + " ";
    Log(1, m_host + " : " + m_databasePath + " with carset: " + GetCharset() + " and parameters: " + params);
    // Root's catalogue is made under a name of its own and takes the
    // catalogue's name only whole, never over a file: whoever judges the
    // catalogue's name never meets one half made. (Another account may
    // not rename in root's folder: its server makes the file in place.)
    const bool aside = ::geteuid() == 0;
    const std::string made = aside ? platform::HostParent(m_databasePath) + "/brenvo.making-" +
                                         std::to_string(::getpid()) + ".fdb"
                                   : m_databasePath;
    for (;;)
    {
        try
        {
            // The creation detaches once the file is made.
            FBL::Database database =
                FBL::DatabaseFactory(ServerName(), made, kProgramUser, m_password, "", GetCharset(), params);
            if (!database)
                throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                             QZDB_E_OUTOFMEMORY);
            database->Create(3);
            if (!aside)
                return 1;
            if (auto hook = g_madeHook.load())
                hook(made);
            return PlaceMadeDatabase(made, m_databasePath);
        }
        catch (const FBL::Exception& e)
        {
            if (HandleException(e, status) == 1 && status.CanRetry() && status.CanRetry())
                continue;
            return 0;
        }
    }
}

int CDBAccess::RemoveDoublesFromTCatAssign(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eRemoveDoubles))
        return 0;
    // One row of each doubled pair stays (the first stored): removing every
    // copy would lose the assignment itself.
    const int result = Repair(*this, status, [&] {
        FBL::Transaction transaction = FBL::TransactionFactory(GetDatabase(), 0, 0, 1, 0);
        transaction->Start();
        FBL::Statement statement = FBL::StatementFactory(GetDatabase(), transaction.intf());
        statement->Execute("DELETE FROM T_Catassign A WHERE EXISTS (SELECT 1 FROM T_Catassign B WHERE "
                           "A.C_RefFileID=B.C_RefFileID AND A.C_RefCategoryID=B.C_RefCategoryID AND "
                           "B.RDB$DB_KEY < A.RDB$DB_KEY);");
        transaction->Commit();
    });
    if (result == 0)
        Log(1, "CDBAccess::RemoveDoublesFromTCatAssign :\n" + status.Text());
    return result;
}

int CDBAccess::CallUniqueVolumeProc(CErrorStatus& status)
{
    if (!HasDatabase())
        return 0;
    return Repair(*this, status, [&] {
        {
            FBL::Transaction transaction = FBL::TransactionFactory(GetDatabase(), 0, 0, 1, 0);
            transaction->Start();
            CConstraints constraints;
            constraints.UpdateNullEnabledUniques(transaction.intf(), GetDatabase(), false);
        }
        Log(3, "CDBAccess::CallUniqueVolumeProc");
        FBL::Transaction transaction = FBL::TransactionFactory(GetDatabase(), 0, 0, 1, 0);
        transaction->Start();
        FBL::Statement statement = FBL::StatementFactory(GetDatabase(), transaction.intf());
        statement->Execute("EXECUTE PROCEDURE SP_FILL_UNIQUE_VOLUME_COLUMN");
        transaction->Commit();
    });
}

int CDBAccess::ForceNullEnabledUniques(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eForceNullUniques))
        return 0;
    if (!HasDatabase())
        return 0;
    return Repair(*this, status, [&] {
        FBL::Transaction transaction = FBL::TransactionFactory(GetDatabase(), 0, 0, 1, 0);
        transaction->Start();
        CConstraints constraints;
        constraints.UpdateNullEnabledUniques(transaction.intf(), GetDatabase(), true);
        transaction->Commit();
    });
}

int CDBAccess::CheckRightsOnDBDir(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eRightsChecked))
        return 0;
    // The server's account owns a folder under the state root (root hands
    // it over). Nothing else is done to the folder: opened to every account
    // it would let all of them in, not the server alone.
    platform::SecurityDescriptor descriptor;
    if (const uint32_t error = platform::ReadHostFileSecurity(platform::HostParent(m_databasePath), descriptor))
    {
        Log(2, "CDBAccess::CheckRightsOnDBDir() could not get attributes of DB dir. Last error: " +
                   std::to_string(error));
        return 0;
    }
    uint32_t handover = 0;
    if (platform::HandDatabaseFileFolderToServer(m_databasePath, "DBBackup", &handover))
        return 1;
    if (handover != 0)
        Log(2, "CDBAccess::CheckRightsOnDBDir() SetNamedSecurityInfo failed");
    else
        Log(2, "CDBAccess::CheckRightsOnDBDir() left the folder of " + m_databasePath + " as it is");
    return 0;
}

int CDBAccess::ResetPassword(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::ePasswordReset))
        return 0;
    FBL::Service service = FBL::ServiceFactory(ServerName(), kSysdbaUser, kDefaultSysdbaPassword);
    if (!service)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    try
    {
        service->Connect();
    }
    catch (const FBL::Exception& e)
    {
        HandleException(e, status);
    }
    CDBAccessMap::Instance().ForgetPassword();
    const bool removedPassword = RegDeleteValueDB("Password", platform::RegRoot::LocalMachine) == QZDB_OK;
    const bool removedAdmin = RegDeleteValueDB("Returnvalue", platform::RegRoot::LocalMachine) == QZDB_OK;
    if (!removedPassword || !removedAdmin)
    {
        status.Text() += "Removal of old generated password failed!\n";
        Log(1, "Removal of old generated password failed!");
        return 0;
    }
    return 1;
}

int CDBAccess::ShutdownServerOnce(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eShutdownServer))
        return 0;
    try
    {
        ShutdownServer();
        return 1;
    }
    catch (const FBL::Exception& e)
    {
        return HandleException(e, status);
    }
}

int CDBAccess::Reconnect(CErrorStatus& status)
{
    if (!status.TryOnce(CErrorStatus::eReconnect))
        return 0;
    DropDatabase();
    return 1;
}

void CDBAccess::LogSecurityDatabase(CErrorStatus& status)
{
    std::string folder;
    if (GetInstallFolder(folder) != QZDB_OK)
    {
        // No install folder is named: none is looked for elsewhere.
        status.Text() += "Qeury value DefaultInstance failed! Cannot find DB-Directory!. LastError: 2\n";
        return;
    }
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    const std::string file = folder + "/security3.fdb";
    status.Text() += "Security database: \"" + file + "\" ";
    // The folder is a host path, or a Windows path where none was stored.
    CWideString windowsPath;
    uint32_t error = 0;
    if (!folder.empty() && folder[0] == '/')
        error = platform::HostToWindowsPath(file, windowsPath);
    else
        windowsPath = Wide(folder) + u"\\security3.fdb";
    platform::WIN32_FIND_DATAW data;
    platform::FindHandle find = error == 0 ? platform::FindFirstFile(windowsPath, data) : nullptr;
    if (find == nullptr)
    {
        if (error == 0)
            error = platform::GetLastError();
        status.Text() += "CANNOT be accessed. Last error: " + std::to_string(error) + "\n";
        return;
    }
    platform::FindClose(find);
    std::string& text = status.Text();
    text += "can be accessed.\n";
    text += "WIN32_FIND_DATA: for cFileName: " + Ansi(CWideString(data.cFileName)) + "\n";
    text += "dwFileAttributes: " + std::to_string(data.dwFileAttributes) + "\n";
    text += "ftCreationTime: " + FileTimeText(data.ftCreationTime) + "\n";
    text += "ftLastAccessTime: " + FileTimeText(data.ftLastAccessTime) + "\n";
    text += "ftLastWriteTime: " + FileTimeText(data.ftLastWriteTime) + "\n";
    text += "nFileSizeHigh: " + std::to_string(data.nFileSizeHigh) + " nFileSizeLow: " +
            std::to_string(data.nFileSizeLow) + "\n";
}

void CDBAccess::LogPathCollation(CErrorStatus& status)
{
    try
    {
        status.Text() += "-----------------\nCollation used for paths: " +
                         CDBAccessMap::Instance().GetCollation_intern(1) + "-----------------\n";
    }
    catch (const FBL::Exception& e)
    {
        status.Text() += "!!! Could not get collation !!!\n" + ExceptionText(e);
    }
}

}  // namespace drusk::qzdba15
