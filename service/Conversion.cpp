#include "service/Conversion.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "foundation/Version.h"
#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/Holders.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/Registry.h"
#include "platform/SpecialFolders.h"
#include "platform/Win32Error.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/Generation.h"
#include "qzdba/library/Category.h"
#include "qzdba/qzdba_telu.h"

namespace telu {

namespace {

constexpr int kLoginAttempts = 50;
constexpr std::chrono::milliseconds kBusyPause{500};
constexpr int32_t kOlderGeneration = 10;

std::string HostPathOf(const CWideString& windowsPath)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(windowsPath, host) != 0)
        return std::string();
    return host.path;
}

bool FileExists(const CWideString& path)
{
    const uint32_t attributes = platform::GetFileAttributes(path);
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The session reports its folder as the host sees it; the program keeps
// Windows paths.
CWideString WindowsFolder(const CWideString& folder)
{
    CWideString windows = folder;
    if (!folder.IsEmpty() && folder[0] == u'/')
    {
        CWideString converted;
        if (platform::HostToWindowsPath(folder.ToUtf8(), converted) == 0)
            windows = converted;
    }
    windows.Replace(u'/', u'\\');
    if (!windows.IsEmpty() && windows[windows.GetLength() - 1] != u'\\')
        windows += u'\\';
    return windows;
}

CWideString FolderOf(const CWideString& path)
{
    const int slash = path.ReverseFind(u'\\');
    return slash < 0 ? CWideString() : path.Left(slash + 1);
}

// A drive or share and a folder: a path without them would be taken
// relative to the current folder of whoever runs the program.
bool IsFullPath(const CWideString& path)
{
    return !platform::IsRelativeToCurrentFolder(path) && !FolderOf(path).IsEmpty();
}

// Two Windows paths naming the same file: the forms of a path (drive
// letter, case of the drive, separators) differ, the host file does not.
bool SameFile(const CWideString& a, const CWideString& b)
{
    if (!IsFullPath(a) || !IsFullPath(b))
        return false;
    const std::string hostA = HostPathOf(a);
    return !hostA.empty() && hostA == HostPathOf(b);
}

// A full path of a length Windows allows, without control characters: one
// that an event line can name.
bool IsShownPath(const CWideString& path)
{
    if (!IsFullPath(path) || path.GetLength() > platform::MAX_PATH)
        return false;
    for (int i = 0; i < path.GetLength(); ++i)
        if (path[i] < u' ')
            return false;
    return true;
}

bool DefaultFreeSpace(const CWideString& folder, uint64_t& available)
{
    return platform::GetDiskFreeSpaceEx(folder, &available, nullptr, nullptr);
}

// The current library answers the generation: the statistics tool gives the
// structure, and a login to a file of the current structure is refused with
// the wrong-structure status exactly when it carries the older schema.
int32_t DefaultGeneration(const CWideString& databasePath)
{
    int32_t ods = 0;
    if (!GetOdsVersion(HostPathOf(databasePath), ods, StatToolPath()))
        return 0;
    if (ods <= kOlderGeneration)
        return ods;
    qzdba::IQZDBAccess* probe = nullptr;
    CWideString error;
    const int32_t code =
        qzdba::QZDBCreateAccess(&probe, -1, nullptr, &error, qzdba::eOpenExisting, databasePath);
    if (probe != nullptr)
    {
        probe->Logout();
        probe->Release();
    }
    if (code == qzdba::QZDB_E_WRONG_ODS)
        return kOlderGeneration;
    return DruskSucceeded(code) ? ods : 0;
}

bool DefaultWriteRollbackValues(platform::RegKey& key, const CWideString& keptOld, const CWideString& database)
{
    if (key.SetString(u"TempBackup", keptOld) != 0 || key.SetString(u"RegularPath", database) != 0)
        return false;
    CWideString temp, regular;
    return key.GetString(u"TempBackup", temp) == 0 && key.GetString(u"RegularPath", regular) == 0 && temp == keptOld &&
           regular == database;
}

// The older generation's backups, as the conversion judged them, are kept
// in the rollback record: one value each, "OlderBackup<n>" = "<device>
// <inode> <size> <modified> <changed> <path>".
constexpr char16_t kOlderBackupValue[] = u"OlderBackup";

using JudgedBackups = std::vector<std::pair<CWideString, platform::FileIdentity>>;

bool WriteOlderGenerationBackups(platform::RegKey& key, const JudgedBackups& backups)
{
    for (size_t i = 0; i < backups.size(); ++i)
    {
        const platform::FileIdentity& id = backups[i].second;
        const std::string judged = std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' +
                                   std::to_string(id.size) + ' ' + std::to_string(id.modified) + ' ' +
                                   std::to_string(id.changed) + ' ';
        if (key.SetString(kOlderBackupValue + qzdba::Decimal(static_cast<int64_t>(i + 1)),
                          CWideString::FromUtf8(judged) + backups[i].first) != 0)
            return false;
    }
    return true;
}

// The list as recorded, each judged as written then: a backup written
// since is another backup now.
JudgedBackups ReadOlderGenerationBackups(const platform::RegKey& key)
{
    JudgedBackups backups;
    std::vector<CWideString> names;
    key.GetValueNames(names);
    const CWideString prefix(kOlderBackupValue);
    for (const CWideString& name : names)
    {
        CWideString text;
        if (name.Left(prefix.GetLength()).CompareNoCase(prefix) != 0 || key.GetString(name, text) != 0)
            continue;
        const std::string line = text.ToUtf8();
        platform::FileIdentity id;
        unsigned long long parts[5] = {};
        int used = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %llu %n", &parts[0], &parts[1], &parts[2], &parts[3],
                        &parts[4], &used) != 5 ||
            used <= 0 || static_cast<size_t>(used) >= line.size())
            continue;
        id.device = parts[0];
        id.inode = parts[1];
        id.size = parts[2];
        id.modified = parts[3];
        id.changed = parts[4];
        id.writesCount = true;
        backups.emplace_back(CWideString::FromUtf8(line.substr(static_cast<size_t>(used))), id);
    }
    return backups;
}

void DeleteOlderBackupValues(platform::RegKey& key)
{
    std::vector<CWideString> names;
    key.GetValueNames(names);
    const CWideString prefix(kOlderBackupValue);
    for (const CWideString& name : names)
        if (name.Left(prefix.GetLength()).CompareNoCase(prefix) == 0)
            key.DeleteValue(name);
}

// The backups in the catalogue folder's DBBackup, each judged as it is
// listed: plain files only (a link is not followed, a fifo not opened), and
// none that holds a catalogue of the current schema: the folder keeps this
// library's backups under the same names, written while a conversion stood
// before it was rolled back.
JudgedBackups ListBackups(const CWideString& folder)
{
    JudgedBackups backups;
    const CWideString folderOfBackups = folder + u"DBBackup\\";
    platform::WIN32_FIND_DATAW data;
    if (platform::FindHandle find = platform::FindFirstFile(folderOfBackups + u"BRENVO_*.FBK", data))
    {
        do
        {
            const CWideString file = folderOfBackups + data.cFileName;
            platform::FileIdentity judged;
            if ((data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                qzdba::CCatalogueKeeper::Judge(file, judged) &&
                qzdba::MayBeOlderGenerationBackup(HostPathOf(file), judged))
                backups.emplace_back(file, judged);
        } while (platform::FindNextFile(find, data));
        platform::FindClose(find);
    }
    return backups;
}

// Both values and the list.
void DeleteRollbackValues(platform::RegKey& key)
{
    DeleteOlderBackupValues(key);
    key.DeleteValue(u"TempBackup");
    key.DeleteValue(u"RegularPath");
}

// Both values and the list, then the key itself.
void DeleteRollbackRecord(platform::RegKey& key)
{
    DeleteRollbackValues(key);
    key.Close();
    platform::RegKey parent;
    const CWideString path(kConvRollbackKey);
    const int slash = path.ReverseFind(u'\\');
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, path.Left(slash), platform::KEY_ALL_ACCESS, parent) == 0)
        parent.DeleteSubKey(path.Mid(slash + 1));
}

}  // namespace

CConvertFB15toFB21::CConvertFB15toFB21(ConversionEnvironment environment) : m_env(std::move(environment))
{
    if (m_env.libraryFolder.empty())
        m_env.libraryFolder = std::filesystem::path(platform::ProgramHostPath()).parent_path().string() + "/";
    if (!m_env.freeSpace)
        m_env.freeSpace = DefaultFreeSpace;
    if (!m_env.pause)
        m_env.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!m_env.generation)
        m_env.generation = DefaultGeneration;
}

CConvertFB15toFB21::~CConvertFB15toFB21()
{
    CloseLegacySession(false);
    // The categories hold the new side's connection: they go first, or the
    // logout leaves the working file attached and it cannot be deleted.
    ClearCategoryMap();
    CloseNewAccess(!OldServerIsNewServer());
    // A failed conversion leaves no working file, once the server has let
    // go of it.
    if (!m_workingFile.IsEmpty() && FileExists(m_workingFile))
    {
        WaitUntilReleased(m_workingFile);
        qzdba::CCatalogueKeeper keeper(m_workingFile);
        keeper.DeleteAsFound(m_workingFile);
    }
    m_sink = nullptr;
    DropLibrary();
}

bool CConvertFB15toFB21::ReportProgress(uint32_t promille, const char16_t*)
{
    if (m_sink != nullptr)
    {
        // The answer starts as "continue": a callback that leaves it
        // unchanged never cancels by accident.
        int32_t control = 0;
        if (platform::Succeeded(m_sink->OnProgress(promille, control)) && control == 1)
            m_abort = true;
    }
    return !m_abort;
}

bool CConvertFB15toFB21::CheckResult(int32_t status)
{
    if (DruskSucceeded(status))
        return true;
    if (m_access != nullptr)
    {
        CWideString dropped;
        m_access->GetLastErrorText(dropped);
    }
    return false;
}

bool CConvertFB15toFB21::BindLibrary()
{
    if (m_login != nullptr)
        return true;
    // Root runs the library's code: only a file no other account could
    // have put there or changed.
    if (m_library == nullptr)
        m_library = platform::LoadTrustedLibrary(m_env.libraryFolder + CWideString(DruskLibraryName).ToUtf8(),
                                                 m_libraryRefusal);
    if (m_library == nullptr)
    {
        if (!m_libraryRefusal.empty())
            platform::ReportDiagnostic("security", m_libraryRefusal);
        return false;
    }
    m_login = reinterpret_cast<QZDBA15LoginFunction>(platform::GetProcAddress(m_library, QZDBA15LoginName));
    return m_login != nullptr;
}

void CConvertFB15toFB21::DropLibrary()
{
    m_login = nullptr;
    if (m_library != nullptr)
        platform::FreeLibrary(m_library);
    m_library = nullptr;
}

void CConvertFB15toFB21::CloseLegacySession(bool removeService)
{
    if (m_session == nullptr)
        return;
    m_session->Logout();
    if (removeService)
        m_session->LogoutAndRemoveService();
    m_session->Release();
    m_session = nullptr;
}

void CConvertFB15toFB21::CloseNewAccess(bool shutdownServer)
{
    if (m_access == nullptr)
        return;
    if (shutdownServer)
    {
        if (qzdba::IQZDBAccess_TELU* telu = qzdba::GetTELUInterface(m_access))
            telu->ShutdownServer();
    }
    m_access->Logout();
    m_access->Release();
    m_access = nullptr;
}

void CConvertFB15toFB21::ClearCategoryMap()
{
    for (auto& [id, category] : m_categories)
        category->Release();
    m_categories.clear();
}

bool CConvertFB15toFB21::OldServerIsNewServer() const
{
    return m_env.legacyServerServiceName.CompareNoCase(qzdba::kServerServiceName) == 0;
}

HRESULT CConvertFB15toFB21::Convert(const CWideString& legacyTrace, const CWideString& newTrace,
                                    IConvertProgressSink* sink, bool testRun, int32_t traceLevel)
{
    const int32_t level = traceLevel > 2 ? traceLevel : 3;
    m_abort = false;
    m_sink = sink;
    CloseLegacySession(false);
    CloseNewAccess(false);
    ClearCategoryMap();
    m_files.clear();
    m_directories.clear();
    m_newFileIds.clear();
    m_uncommittedFiles.clear();
    const HRESULT result = ConvertSteps(legacyTrace, newTrace, testRun, level);
    m_sink = nullptr;
    return result;
}

HRESULT CConvertFB15toFB21::ConvertSteps(const CWideString& legacyTrace, const CWideString& newTrace, bool testRun,
                                         int32_t level)
{
    if (!ReportProgress(0, u"start"))
        return E_ABORT;
    // A swap that a crash cut short is finished or undone before the old
    // login could make a database under the missing name.
    switch (TakeUpInterruptedSwap())
    {
    case Interrupted::eFinished:
        return platform::S_OK;
    case Interrupted::ePending:
        platform::ReportEvent(u"Telu", platform::EVENTLOG_WARNING_TYPE,
                              u"Nothing was converted: a conversion is already done and waits for "
                              u"\"-CommitConvert\" or \"-RollbackConvert\"");
        return S_FALSE;
    case Interrupted::eUnknown:
    case Interrupted::eDamaged:
        return platform::E_FAIL;
    case Interrupted::eNone:
    case Interrupted::eRolledBack:
        break;
    }
    if (!BindLibrary())
        return platform::E_FAIL;
    CWideString libraryFolder;
    if (qzdba::QZDBGetDatabaseFolder(libraryFolder) < 0 || libraryFolder.IsEmpty())
    {
        platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                              u"The catalogue's folder could not be read: nothing was converted");
        return platform::E_FAIL;
    }

    // A catalogue of the current generation has nothing to convert: said
    // before the older library logs in. That login serves the older
    // engine's instance, and where none answers (a root with no older
    // catalogue, or its server stopped while the service starts the one
    // both share) it restarts servers and waits again on every attempt,
    // and the command ended with no line.
    m_databaseFile = libraryFolder + kDatabaseFileName;
    if (FileExists(m_databaseFile) && m_env.generation(m_databaseFile) > kOlderGeneration)
    {
        ReportNothingConverted();
        return S_FALSE;
    }

    // The old side: the older server may not answer yet.
    int32_t status = QZDB15_SERVER_BUSY;
    for (int i = 0; i < kLoginAttempts; ++i)
    {
        if (m_session != nullptr)
        {
            m_session->Release();
            m_session = nullptr;
        }
        {
            // The old side's login makes a missing catalogue and moves it
            // into place: inside the catalogue's keeper, as every move in
            // its folder (the older library cannot take the keeper).
            qzdba::CCatalogueKeeper keeper(libraryFolder + kDatabaseFileName);
            if (keeper.Refused())
                return platform::E_FAIL;
            status = m_login(level, legacyTrace, 0, &m_session);
        }
        if (!ReportProgress(static_cast<uint32_t>(i), u"login old database"))
            return E_ABORT;
        if (status != QZDB15_SERVER_BUSY)
            break;
        m_env.pause(kBusyPause);
    }
    if (!DruskSucceeded(status))
        return status == QZDB15_SERVER_BUSY ? E_PENDING : platform::E_FAIL;
    // A soft "no value" may come without a session.
    if (m_session == nullptr)
        return platform::E_FAIL;

    IQZDB15String* location = nullptr;
    status = m_session->GetDatabaseLocation(&location);
    if (!DruskSucceeded(status) || location == nullptr)
    {
        if (location != nullptr)
            location->Release();
        return platform::E_FAIL;
    }
    const CWideString folder = WindowsFolder(CWideString(location->GetWide()));
    location->Release();
    if (!IsFullPath(folder))
        return platform::E_FAIL;
    m_databaseFile = folder + kDatabaseFileName;
    // The rollback record may name only the catalogue's own files, where
    // every later command looks for them: an old side in another folder
    // than the library's is not converted.
    if (!SameFile(m_databaseFile, libraryFolder + kDatabaseFileName))
    {
        platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                              u"The older catalogue " + m_databaseFile + u" is not in the catalogue's folder " +
                                  libraryFolder + u": it was not converted");
        return platform::E_FAIL;
    }

    if (m_env.generation(m_databaseFile) > kOlderGeneration)
    {
        ReportNothingConverted();
        return S_FALSE;
    }

    m_workingFile = folder + kWorkingFileName;
    if (FileExists(m_workingFile))
    {
        qzdba::CCatalogueKeeper keeper(m_workingFile);
        keeper.DeleteAsFound(m_workingFile);
    }

    uint64_t size = 0, available = 0;
    if (FileExists(m_databaseFile) && platform::GetFileSize(m_databaseFile, size) &&
        m_env.freeSpace(folder, available))
    {
        const uint64_t needed = 4000000 + static_cast<uint64_t>(1.5 * static_cast<double>(size));
        if (available < needed)
        {
            ReportFullDisk(folder);
            return STG_E_MEDIUMFULL;
        }
    }

    if (!ReportProgress(50, u"login new database"))
        return E_ABORT;

    // The new side, created as the working file. The older generation's
    // login has given the one server both generations use its own
    // passwords: the new side logs in as the library always does, not with
    // the default passwords of a server of its own.
    const uint32_t newFlags = OldServerIsNewServer() ? qzdba::eNoFlags : qzdba::eSuppressInstall;
    status = QZDB15_SERVER_BUSY;
    for (int j = 50; j < 50 + kLoginAttempts && status == QZDB15_SERVER_BUSY && !m_abort; ++j)
    {
        CWideString error;
        status = qzdba::QZDBCreateAccess(&m_access, level, newTrace, &error, newFlags, m_workingFile);
        if (!ReportProgress(static_cast<uint32_t>(j), u"login new database"))
            return E_ABORT;
        if (status == QZDB15_SERVER_BUSY)
            m_env.pause(kBusyPause);
    }
    if (!CheckResult(status) || m_access == nullptr)
        return status == QZDB15_SERVER_BUSY ? E_PENDING : platform::E_FAIL;

    if (!CopyAll())
    {
        if (m_abort)
            return E_ABORT;
        // Told before the working file goes and gives its room back.
        if (platform::IsVolumeFull(folder))
        {
            ReportFullDisk(folder);
            return STG_E_MEDIUMFULL;
        }
        return platform::E_FAIL;
    }

    // Both generations run on one server here: removing the old side's
    // service, or shutting the new side's server down, would stop the
    // server every other client uses. Logging out is enough; the swap
    // waits until the server has closed both files.
    const bool sharedServer = OldServerIsNewServer();
    CloseLegacySession(!testRun && !sharedServer);
    ClearCategoryMap();
    CloseNewAccess(!sharedServer);
    DropLibrary();
    return SwapFiles();
}

// Nothing is recorded: a commit after it has nothing to delete.
void CConvertFB15toFB21::ReportNothingConverted() const
{
    platform::ReportEvent(u"Telu", platform::EVENTLOG_INFORMATION_TYPE,
                          u"Nothing was converted: " + qzdba::HostPathOf(m_databaseFile) +
                              u" is not of the older generation");
}

void CConvertFB15toFB21::ReportFullDisk(const CWideString& folder) const
{
    platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                          u"The conversion of " + m_databaseFile + u" failed: the disk holding " + folder +
                              u" is full");
}

bool CConvertFB15toFB21::WaitUntilReleased(const CWideString& path, platform::FileHolder* holder)
{
    const std::string host = HostPathOf(path);
    if (host.empty())
        return true;
    // A wait for holders: within the command's bound.
    const platform::FileHolder held =
        platform::WaitUntilLetGo(host, qzdba::CCatalogueKeeper::WaitLeft(m_env.fileReleaseLimit));
    if (holder != nullptr)
        *holder = held;
    return !held;
}

HRESULT CConvertFB15toFB21::SwapFiles()
{
    if (m_env.beforeSwap)
        m_env.beforeSwap();
    // From the first look at the files until the last rename.
    qzdba::CCatalogueKeeper keeper(m_databaseFile);
    // Linux renames a file that another process holds open: the swap waits
    // until no attachment holds either file.
    for (const CWideString& file : {m_databaseFile, m_workingFile})
    {
        platform::FileHolder holder;
        if (!WaitUntilReleased(file, &holder))
        {
            platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                                  u"The converted catalogue did not take the place of " + m_databaseFile + u": " +
                                      file + u" is held by " + CWideString::FromUtf8(holder.Text()) +
                                      u"; the old catalogue stays under its name");
            platform::SetLastError(platform::ERROR_SHARING_VIOLATION);
            return platform::E_FAIL;
        }
    }
    platform::RegKey key;
    if (platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(kConvRollbackKey),
                                 platform::KEY_READ | platform::KEY_CREATE_SUB_KEY | platform::KEY_SET_VALUE, key) != 0)
        return platform::E_FAIL;
    // A record still here guards another swap: it is never overwritten.
    CWideString existing;
    if (key.GetString(u"TempBackup", existing) == 0 || key.GetString(u"RegularPath", existing) == 0)
        return platform::E_FAIL;

    // A list no record goes with is no conversion's.
    DeleteOlderBackupValues(key);
    // The record comes before the first rename, so that a crash at any
    // point of the swap leaves a record naming both files.
    const CWideString keptOld = FolderOf(m_databaseFile) + kKeptOldFileName;
    const bool written = m_env.writeRollbackValues ? m_env.writeRollbackValues(keptOld, m_databaseFile)
                                                   : DefaultWriteRollbackValues(key, keptOld, m_databaseFile);
    // The older generation's backups are judged now, while the older
    // catalogue still has its name (this library never attaches one of the
    // older generation, so it wrote none of them): a commit deletes only
    // these, each only while it is the file judged here, not written since.
    const bool listed = written && WriteOlderGenerationBackups(key, ListBackups(FolderOf(m_databaseFile)));
    if (!listed)
    {
        DeleteRollbackValues(key);
        return platform::E_FAIL;
    }
    if (m_env.swapStep)
        m_env.swapStep(eSwapRecordWritten);
    if (!keeper.MoveAsFound(m_databaseFile, keptOld))
    {
        const uint32_t error = platform::GetLastError();
        DeleteRollbackValues(key);
        platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                              u"The catalogue " + m_databaseFile + u" could not be kept as " + keptOld + u" (error " +
                                  qzdba::Decimal(error) + u"): nothing was swapped");
        platform::SetLastError(error);
        return platform::E_FAIL;
    }
    if (m_env.swapStep)
        m_env.swapStep(eSwapOldKept);
    if (keeper.MoveAsFound(m_workingFile, m_databaseFile))
    {
        m_workingFile = CWideString();
        if (m_env.swapStep)
            m_env.swapStep(eSwapDone);
        return platform::S_OK;
    }
    // Undo: the old database goes back under its name; only then the record
    // goes.
    const uint32_t error = platform::GetLastError();
    const bool back = keeper.MoveAsFound(keptOld, m_databaseFile);
    platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                          u"The converted catalogue " + m_workingFile + u" could not take the name " + m_databaseFile +
                              u" (error " + qzdba::Decimal(error) + u"): " +
                              (back ? u"the old catalogue is back under its name"
                                    : u"the old catalogue stays kept as " + keptOld +
                                          u", and \"-RollbackConvert\" puts it back"));
    if (back)
    {
        DeleteRollbackValues(key);
    }
    return platform::E_FAIL;
}

bool CConvertFB15toFB21::FindSwapPaths(platform::RegKey& key, SwapPaths& paths)
{
    paths = SwapPaths();
    paths.recordPresent = platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kConvRollbackKey),
                                                 platform::KEY_ALL_ACCESS, key) == 0;
    // The swap's files are the catalogue's own, in the folder the library
    // uses: a record naming any other file (a damaged or copied-in hive) is
    // never acted on.
    CWideString folder;
    if (qzdba::QZDBGetDatabaseFolder(folder) < 0 || !IsFullPath(folder + kDatabaseFileName))
        return false;
    paths.database = folder + kDatabaseFileName;
    paths.keptOld = folder + kKeptOldFileName;
    paths.working = folder + kWorkingFileName;
    if (!paths.recordPresent)
        return true;
    const bool read = key.GetString(u"TempBackup", paths.recordKeptOld) == 0 &&
                      key.GetString(u"RegularPath", paths.recordDatabase) == 0;
    paths.recordSound = read && SameFile(paths.recordKeptOld, paths.keptOld) &&
                        SameFile(paths.recordDatabase, paths.database);
    // Values that are no full paths (or no line of an event) are as damaged
    // as missing ones.
    paths.recordForeign = read && !paths.recordSound && IsShownPath(paths.recordKeptOld) &&
                          IsShownPath(paths.recordDatabase);
    return true;
}

void CConvertFB15toFB21::ReportForeignRecord(const SwapPaths& paths, const CWideString& outcome)
{
    platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                          u"A conversion's rollback record names " + paths.recordKeptOld + u" and " +
                              paths.recordDatabase + u", not the catalogue's files " + paths.keptOld + u" and " +
                              paths.database + u": it was not used; " + outcome);
}

void CConvertFB15toFB21::RemoveWorkingFile(const CWideString& working)
{
    if (FileExists(working) && WaitUntilReleased(working))
        qzdba::CCatalogueKeeper(working).DeleteAsFound(working);
}

CConvertFB15toFB21::Interrupted CConvertFB15toFB21::TakeUpInterruptedSwap()
{
    // The files decide what a crash left; the record only names them.
    platform::RegKey key;
    SwapPaths paths;
    if (!FindSwapPaths(key, paths))
        return paths.recordPresent ? Interrupted::eDamaged : Interrupted::eNone;
    // The files are judged and moved inside the keeper.
    qzdba::CCatalogueKeeper keeper(paths.database);
    if (!FileExists(paths.keptOld))
    {
        // No swap under way (or a commit or rollback after its file step):
        // a record left is stale unless it names a database that is gone.
        if (paths.recordPresent && (FileExists(paths.database) || !paths.recordSound))
        {
            DeleteRollbackRecord(key);
            if (paths.recordForeign)
                ReportForeignRecord(paths, u"it was removed, nothing else was changed");
        }
        else if (paths.recordPresent)
        {
            platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                                  u"A conversion's rollback record names the old catalogue " + paths.keptOld +
                                      u" and " + paths.database +
                                      u", and neither is there: nothing was changed. With the catalogue back "
                                      u"under its name, \"-CommitConvert\" or \"-RollbackConvert\" removes the "
                                      u"record.");
            return Interrupted::eUnknown;
        }
        return Interrupted::eNone;
    }
    if (!paths.recordSound)
    {
        const CWideString kept = u"the old catalogue is kept as " + paths.keptOld + u" beside " + paths.database +
                                 u": nothing was changed. \"-CommitConvert\" keeps the converted catalogue, "
                                 u"\"-RollbackConvert\" puts the old one back.";
        if (paths.recordForeign)
            ReportForeignRecord(paths, kept);
        else
            platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                                  u"A conversion's rollback record cannot be read while " + kept);
        return Interrupted::eDamaged;
    }
    if (FileExists(paths.database))
    {
        // A working file beside a finished swap is no step of it: which
        // catalogue holds the rows is not for this program to guess.
        if (FileExists(paths.working))
        {
            platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                                  u"A conversion left " + paths.working + u" beside " + paths.database + u" and " +
                                      paths.keptOld + u": nothing was changed");
            return Interrupted::eUnknown;
        }
        return Interrupted::ePending;
    }
    // Between the two renames: the working file, complete before the record
    // was written, takes the database's name.
    if (FileExists(paths.working))
    {
        WaitUntilReleased(paths.working);
        return keeper.MoveAsFound(paths.working, paths.database) ? Interrupted::eFinished : Interrupted::eUnknown;
    }
    // No new database to finish with: the old one takes its name back.
    WaitUntilReleased(paths.keptOld);
    if (!keeper.MoveAsFound(paths.keptOld, paths.database))
        return Interrupted::eUnknown;
    DeleteRollbackRecord(key);
    return Interrupted::eRolledBack;
}

bool CConvertFB15toFB21::CommitConversion()
{
    bool committed = false;
    // A swap cut short between its renames is finished first: the kept old
    // database is never deleted while the new one has no name.
    const Interrupted interrupted = TakeUpInterruptedSwap();
    platform::RegKey key;
    SwapPaths paths;
    const bool found = FindSwapPaths(key, paths);
    std::optional<qzdba::CCatalogueKeeper> keeper;
    if (found)
        keeper.emplace(paths.database);
    if (found && (interrupted == Interrupted::ePending || interrupted == Interrupted::eFinished ||
                  interrupted == Interrupted::eDamaged))
    {
        // Only once the converted catalogue has the database's name and no
        // other copy of the rows is left: a damaged record resolves here.
        const bool converted = FileExists(paths.database) && !FileExists(paths.working) &&
                               m_env.generation(paths.database) > kOlderGeneration;
        if (converted && keeper->DeleteAsFound(paths.keptOld))
        {
            // The older generation's backups are those the conversion
            // judged; with no conversion committed, none is deleted.
            if (paths.recordPresent)
            {
                DeleteOlderGenerationBackups(*keeper, ReadOlderGenerationBackups(key));
                DeleteRollbackRecord(key);
            }
            committed = true;
        }
        else if (!converted)
            platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE,
                                  u"The old catalogue " + paths.keptOld + u" is kept: " + paths.database +
                                      u" is not the converted catalogue, or " + paths.working + u" is still there");
    }
    else if (found && interrupted == Interrupted::eNone)
        RemoveWorkingFile(paths.working);
    return committed;
}

void CConvertFB15toFB21::DeleteOlderGenerationBackups(
    qzdba::CCatalogueKeeper& keeper, const std::vector<std::pair<CWideString, platform::FileIdentity>>& backups)
{
    // The server's account may make names in the backups' folder: each
    // backup is deleted under the catalogue's keeper only while the file
    // the conversion judged is at its name, not written since. Another file
    // there, or the backup written since (a current backup now), is left,
    // never followed or opened, in one line.
    const auto leave = [](const CWideString& file, const CWideString& why) {
        platform::ReportEvent(u"Telu", platform::EVENTLOG_WARNING_TYPE,
                              u"The older generation's backup " + qzdba::HostPathOf(file) + u" is left: " + why);
    };
    for (const auto& [file, judged] : backups)
    {
        if (keeper.Delete(file, judged))
            continue;
        const uint32_t error = platform::GetLastError();
        if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND)
            continue;
        leave(file, error == platform::ERROR_FILE_INVALID
                        ? (platform::WrittenSinceJudged(file, judged)
                               ? CWideString(u"it was written since it was judged")
                               : CWideString(u"another file took its name since it was judged"))
                    : error == platform::ERROR_SHARING_VIOLATION
                        ? CWideString(u"a process holds it open")
                        : u"it could not be deleted (error " + qzdba::Decimal(error) + u")");
    }
}

bool CConvertFB15toFB21::RollbackConversion()
{
    platform::RegKey key;
    SwapPaths paths;
    if (!FindSwapPaths(key, paths))
        return false;
    qzdba::CCatalogueKeeper keeper(paths.database);
    if (paths.recordForeign)
        ReportForeignRecord(paths, u"the files in the catalogue's folder decide");
    if (!FileExists(paths.keptOld))
    {
        // Nothing to restore and the database in place: a stale record (a
        // swap stopped before its first rename, or a commit after deleting
        // the kept file), and a working file only a copy cut short left.
        if (FileExists(paths.database))
        {
            if (paths.recordPresent)
                DeleteRollbackRecord(key);
            RemoveWorkingFile(paths.working);
        }
        return false;
    }
    // The current database gives way: nothing may hold it. It is kept under
    // a name of its own, never replaced; when the old one cannot follow, it
    // goes back.
    qzdba::CDBAccessMap::LogoutGlobalMap();
    WaitUntilReleased(paths.database);
    // A conversion found and not rolled back is said, never taken for none.
    const auto notRolledBack = [this](const CWideString& why) {
        m_rollbackFailure = why;
        platform::ReportEvent(u"Telu", platform::EVENTLOG_ERROR_TYPE, u"The conversion was not rolled back: " + why);
        return false;
    };
    // Why a step on these files failed: the holder of the first one held,
    // for a file in use.
    const auto cause = [](std::initializer_list<CWideString> files) {
        const uint32_t error = platform::GetLastError();
        for (const CWideString& file : files)
        {
            if (error != platform::ERROR_SHARING_VIOLATION)
                break;
            if (const platform::FileHolder holder = platform::FindFileHolder(HostPathOf(file)))
                return file + u" is held by " + CWideString::FromUtf8(holder.Text());
        }
        return u"error " + qzdba::Decimal(error);
    };
    if (FileExists(paths.database))
    {
        platform::FileIdentity current, old;
        CWideString kept, failure;
        if (!qzdba::CCatalogueKeeper::Judge(paths.database, current))
            return notRolledBack(paths.database + u" could not be judged (" + cause({paths.database}) + u")");
        if (!qzdba::CCatalogueKeeper::Judge(paths.keptOld, old))
            return notRolledBack(paths.keptOld + u" could not be judged (" + cause({paths.keptOld}) + u")");
        if (!keeper.Replace(paths.database, current, paths.keptOld, old, kept, failure))
        {
            if (failure.IsEmpty())
                failure = paths.keptOld + u" could not take the place of " + paths.database + u" (" +
                          cause({paths.database, paths.keptOld}) + u")";
            return notRolledBack(failure);
        }
        platform::ReportEvent(u"Telu", platform::EVENTLOG_WARNING_TYPE,
                              u"The conversion is rolled back: the old catalogue is " +
                                  qzdba::HostPathOf(paths.database) + u" again, and the converted one is kept as " +
                                  qzdba::CCatalogueKeeper::Describe(kept));
    }
    else if (!keeper.MoveAsFound(paths.keptOld, paths.database))
    {
        return notRolledBack(paths.keptOld + u" could not be moved back to " + paths.database + u" (" +
                             cause({paths.keptOld}) + u")");
    }
    if (paths.recordPresent)
        DeleteRollbackRecord(key);
    RemoveWorkingFile(paths.working);
    return true;
}

// ---- the test run's report

CWideString ConversionSummary(HRESULT result, const CConvertFB15toFB21& converter, uint64_t elapsedMs)
{
    CWideString text(result >= 0 ? u"Conversion successfully." : u"Database conversion failed!!!");
    const uint64_t ms = elapsedMs == 0 ? 1 : elapsedMs;
    const int32_t processed = converter.FilesProcessed();
    CWideString line;
    line.Format(u"\n* Processed %i files ( in %.1f sec. --> %i files per second)", processed,
                static_cast<double>(ms) / 1000.0, static_cast<int32_t>(static_cast<uint64_t>(processed) * 1000 / ms));
    text += line;
    if (processed != converter.FilesSucceeded())
    {
        line.Format(u"\nWARNING: %i files failed!", processed - converter.FilesSucceeded());
        text += line;
    }
    if (converter.BackupsProcessed() != converter.BackupsSucceeded())
        text += u"\nWARNING: backups failed!";
    if (converter.MalformedFiles() != 0)
    {
        line.Format(u"\nSKIPPED: %i maleformed files", converter.MalformedFiles());
        text += line;
    }
    return text;
}

CWideString ConversionReport(const CWideString& computer, const CWideString* osName, const platform::SYSTEMTIME& now,
                             const CWideString& summary)
{
    CWideString text(u"\n************************************************\n");
    text += u"Computer :" + computer + u"\n";
    if (osName != nullptr)
        text += u"OS: " + *osName + u"\n";
    CWideString date;
    date.Format(u"Date: %i/%i/%i %i:%i\n", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    text += date;
    text += summary;
    text += u"\n\n************************************************\n";
    return text;
}

CWideString ConversionOsName(uint32_t major, uint32_t minor, uint32_t build)
{
    if (major == 5 && minor == 1)
        return build == 2600 ? CWideString(u"WinXP") : CWideString(u"WinDotNetServer");
    if (major == 5 && minor == 0)
        return CWideString(u"Win2000");
    if (major == 6 && minor == 0)
        return CWideString(u"WinVista");
    if (major == 5 || major == 6)
        return CWideString();
    CWideString name;
    name.Format(u"unexpected, Microsoft Win32s %u.%u (Build %u)", major, minor, build & 0xFFFFu);
    return name;
}

CWideString ConversionReportFileName(const CWideString& computer, const platform::SYSTEMTIME& now)
{
    CWideString name;
    name.Format(u"TestOut_%s_%04i-%02i-%02i_%02i.%02i.txt", static_cast<const char16_t*>(computer), now.wYear,
                now.wMonth, now.wDay, now.wHour, now.wMinute);
    return name;
}

bool AppendConversionReport(const std::string& hostFolder, const CWideString& summary)
{
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        host[0] = 0;
    const CWideString computer = CWideString::FromUtf8(host);
    // The configured Windows version, never the kernel's: the report names
    // Windows releases.
    const QzOSAL::QzEmulatedWindows windows = QzOSAL::GetEmulatedWindows();
    const CWideString os = ConversionOsName(windows.major, windows.minor, windows.build);
    platform::SYSTEMTIME now{};
    platform::GetLocalTime(now);
    const std::string file = hostFolder + "/" + ConversionReportFileName(computer, now).ToUtf8();
    // The report folder is the configuration folder, which the Local group
    // writes in: no link is followed and no other account's file written.
    const int fd = platform::OpenHostFileForWriting(file, false, 0640);
    if (fd < 0)
        return false;
    const std::string text = ConversionReport(computer, windows.available ? &os : nullptr, now, summary).ToUtf8();
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == text.size();
}

}  // namespace telu
