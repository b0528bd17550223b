#include "qzdba/connection/DBLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/Drives.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServerFolder.h"
#include "platform/ServiceManager.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/Generation.h"

namespace qzdba {

namespace {

constexpr uint32_t kDriveFixed = 3;

// The catalogues of this process found beside the one set aside and kept,
// said once: true when judged to hold rows (each connect of each map would
// judge again), false when they could not be judged.
std::mutex g_bothKeptLock;
std::map<std::u16string, bool> g_bothKept;

// Grants all access to an account, inherited by files and subfolders.
uint32_t GrantAllAccess(const CWideString& folder, const char16_t* sid)
{
    platform::SecurityDescriptor descriptor;
    const uint32_t read = platform::GetNamedSecurityInfo(folder, platform::SE_FILE_OBJECT, descriptor);
    platform::ExplicitAccess grant;
    grant.permissions = platform::GENERIC_ALL;
    grant.mode = platform::GRANT_ACCESS;
    grant.inheritance = platform::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.trusteeType = platform::TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.trustee = sid;
    std::vector<platform::AccessEntry> merged;
    uint32_t error =
        platform::SetEntriesInAcl({grant}, read == 0 && descriptor.daclPresent ? &descriptor.dacl : nullptr, merged);
    if (error != 0)
        return error;
    descriptor.daclPresent = true;
    descriptor.dacl = merged;
    return platform::SetNamedSecurityInfo(folder, platform::SE_FILE_OBJECT, platform::DACL_SECURITY_INFORMATION,
                                          descriptor);
}
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;
constexpr uint32_t kAttributeDirectory = 0x10;

bool IsFolder(const CWideString& path)
{
    const uint32_t attributes = platform::GetFileAttributes(path);
    return attributes != kInvalidAttributes && (attributes & kAttributeDirectory) != 0;
}

int32_t RegistryFailure(uint32_t error)
{
    return error == kErrorAccessDenied ? QZDB_E_REGISTRY_ACCESS_DENIED : QZDB_E_FAIL;
}

// The users with a registry of their own; none when the list cannot be read.
std::vector<CWideString> RegistryUsers()
{
    platform::RegKey users;
    std::vector<CWideString> names;
    if (platform::RegKey::Open(platform::RegRoot::Users, CWideString(), platform::KEY_READ, users) == 0)
        users.GetSubKeyNames(names);
    return names;
}

// Opens the configuration key (or `subKey`) to read `value`, traced as a
// registry query; 0 or the registry's error.
uint32_t OpenForQuery(const char16_t* value, const char16_t* subKey, platform::RegRoot root, platform::RegKey& handle)
{
    const CWideString key = subKey != nullptr ? CWideString(subKey) : CWideString(kConfigKey);
    CDBAccess::Log(3, CWideString(u"RegQueryValueDB : ") + value + (subKey ? subKey : u"") + u"\n");
    const uint32_t error = platform::RegKey::Open(root, key, platform::KEY_READ, handle);
    if (error != 0)
        CDBAccess::Log(3, u"RegOpenKey : failed error: " + Decimal(error) + u"\n");
    return error;
}

}  // namespace

CWideString HostPathOf(const CWideString& windowsPath)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(windowsPath, host) == 0)
        return CWideString::FromUtf8(host.path);
    return windowsPath;
}

bool CDBAccessMap::HeldByServer(const platform::FileHolder& holder)
{
    if (!holder)
        return false;
    QzPath server;
    CErrorStatus lookup(QZDB_E_FAIL);
    if (GetServerPath(server, lookup) < 0)
        return false;
    const std::string program = HostPathOf(server.GetPath()).ToUtf8();
    return std::find(holder.programs.begin(), holder.programs.end(), program) != holder.programs.end();
}

bool HeldByDatabaseServer(const platform::FileHolder& holder)
{
    CGlobalMapRef global;
    return global.map != nullptr && global.map->HeldByServer(holder);
}

platform::FileHolder HolderOf(std::initializer_list<CWideString> paths)
{
    for (const CWideString& path : paths)
        if (platform::FileHolder holder = platform::FindFileHolder(HostPathOf(path).ToUtf8()))
            return holder;
    return platform::FileHolder();
}

CWideString HeldOpenText(const platform::FileHolder& holder)
{
    if (!holder)
        return CWideString(u"it is held open by a process");
    return u"it is held open by " + CWideString::FromUtf8(holder.Text());
}

CWideString DatabaseHostPath(const QzPath& path)
{
    return HostPathOf(path.GetPath());
}

bool PathExists(const CWideString& path)
{
    return platform::GetFileAttributes(path) != platform::INVALID_FILE_ATTRIBUTES;
}

CWideString ExpandEnvironmentText(const CWideString& text)
{
    CWideString out;
    int pos = 0;
    const int length = text.GetLength();
    while (pos < length)
    {
        const int open = text.Find(u'%', pos);
        if (open < 0)
            break;
        const int close = text.Find(u'%', open + 1);
        if (close < 0)
            break;
        out += text.Mid(pos, open - pos);
        const CWideString name = text.Mid(open + 1, close - open - 1);
        const char* value = name.IsEmpty() ? nullptr : std::getenv(name.ToUtf8().c_str());
        if (value != nullptr)
        {
            out += CWideString::FromUtf8(value);
            pos = close + 1;
        }
        else
        {
            // Not a variable: keep the first % and look again from the second.
            out += text.Mid(open, close - open);
            pos = close;
        }
    }
    out += text.Mid(pos);
    return out;
}

// ---- the database folder

void CDBAccessMap::VerifyDBFolder()
{
    CCritSectLock lock(m_lock);
    CDBAccess::Log(3, u"CDBAccessMap::VerifyDBFolder\n");
    if (!m_databaseFile.IsEmpty())
        return;
    uint32_t userDependent = 0;
    uint32_t size = sizeof(userDependent);
    if (RegQueryValueDB(u"UserDependantDB", &userDependent, &size, nullptr, platform::RegRoot::CurrentUser) < 0)
        userDependent = 0;
    m_userDependent = userDependent;
    CWideString userName;
    if (m_userDependent != 0)
    {
        userName = platform::CurrentUserName();
        if (userName.IsEmpty())
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::VerifyDBFolder"),
                                         CWideString(u"Could not get user name!"), QZDB_E_FAIL);
        m_userName = userName;
    }
    QzPath folder;
    VerifyDBFolder(folder, userName);
    if (m_userDependent != 0)
    {
        QzPath machine;
        VerifyDBFolder(machine, CWideString());
        if (machine.GetPath().CompareNoCase(folder.GetPath()) == 0)
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::VerifyDBFolder"),
                                         CWideString(u"Could not create user dependant DB-File!"), QZDB_E_FAIL);
    }
    QzPath file(folder);
    file.SetNameExt(kDatabaseFileName);
    m_databaseFile = file;
}

void CDBAccessMap::VerifyDBFolder(QzPath& folder, const CWideString& userName)
{
    const bool perUser = !userName.IsEmpty();
    const platform::RegRoot root = perUser ? platform::RegRoot::CurrentUser : platform::RegRoot::LocalMachine;
    CWideString stored;
    if (RegQueryValueDB(u"DBLocation", stored, nullptr, root) >= 0 && !stored.IsEmpty())
    {
        CWideString expanded = ExpandEnvironmentText(stored);
        // The location is a Windows path; an older build stored the host's.
        CWideString windows;
        if (!expanded.IsEmpty() && expanded[0] == u'/' && platform::HostToWindowsPath(expanded.ToUtf8(), windows) == 0)
            expanded = windows;
        CDBAccess::Log(3, u"CDBAccessMap::VerifyDBFolder got file: " + expanded + u" from registry\n");
        // A folder without a drive or share would be taken from the current
        // folder of whichever program logs in: it names no folder.
        const bool relative = platform::IsRelativeToCurrentFolder(expanded);
        if (relative)
            CDBAccess::Log(1, u"CDBAccessMap::VerifyDBFolder DBLocation is not a full path: " + expanded + u"\n");
        if (!relative && IsFolder(expanded))
        {
            CWideString text = expanded;
            if (!text.EndsWith(u"\\"))
                text += u"\\";
            folder.SetPath(text);
            return;
        }
    }
    CDBAccess::Log(3, u"going to create new DB-file\n");
    CWideString base;
    if (platform::GetSpecialFolderPath(perUser ? platform::kFolderAppData : platform::kFolderCommonAppData, false,
                                       base) != 0)
        base.Empty();
    if (base.IsEmpty() &&
        platform::GetSpecialFolderPath(perUser ? platform::kFolderPersonal : platform::kFolderCommonDocuments, false,
                                       base) != 0)
        base.Empty();
    if (base.IsEmpty())
    {
        for (char16_t letter = u'A'; letter < u'Z'; ++letter)
        {
            const CWideString drive = CWideString(letter, 1) + u":\\";
            if (platform::GetDriveType(drive) == kDriveFixed)
            {
                base = drive;
                break;
            }
        }
    }
    if (base.IsEmpty())
        throw CFBLExtensionException(CWideString(u"VerifyDBFolder"), CWideString(u"could not create directory path"),
                                     QZDB_E_CREATE_DIRECTORY);
    int32_t code = CheckDirectory(base, false, false);
    if (code < 0)
    {
        CWideString message;
        message.Format(u"could not create directory %s", base.GetString());
        throw CFBLExtensionException(CWideString(u"VerifyDBFolder"), message, code);
    }
    if (!base.EndsWith(u"\\"))
        base += u"\\";
    CWideString path = base;
    if (perUser)
        path += u"Brenvo\\Common\\Database." + userName + u"\\";
    else
        path += CWideString(kCatalogueFolder) + u"\\";
    CWideString bare = path;
    bare.TrimRight(u"\\");
    const bool made = !IsFolder(bare);
    code = CheckDirectory(path, !perUser, false);
    if (code < 0)
    {
        CWideString message;
        message.Format(u"could not create directory %s", path.GetString());
        throw CFBLExtensionException(CWideString(u"VerifyDBFolder"), message, code);
    }
    // The catalogue's folder made just now takes the server's shape at once,
    // not at the catalogue's making: no other shape of it is ever seen, and
    // the first login on a fresh machine has no folder's change to say.
    if (made)
        HandDatabaseFolderToServer(path + kDatabaseFileName, true);
    folder.SetPath(path);
    if (ConvertTo83Path(folder))
        CDBAccess::Log(3, u"Converted to 8.3-compatible path: " + folder.GetPath() + u"\n");
    if ((m_flags & eSuppressInstall) == 0)
        RegSetValueDB(u"DBLocation", folder.GetPath(), root);
}

int32_t CDBAccessMap::CheckDirectory(const CWideString& input, bool applyRights, bool rightsForParent)
{
    CWideString path = input;
    path.TrimRight(u"\\ ");
    if (path.GetLength() <= 3)
    {
        CDBAccess::Log(2, u"CDBAccessMap::CheckDirectory Error called witch:\"" + path + u"\"\n");
        return platform::GetDriveType(path + u"\\") == kDriveFixed ? QZDB_OK : QZDB_E_FAIL;
    }
    CDBAccess::Log(3, u"CDBAccessMap::CheckDirectory going to find directory: " + path + u"\n");
    if (IsFolder(path))
        return QZDB_OK;
    int32_t code = QZDB_OK;
    bool created = false;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (platform::CreateDirectory(path))
        {
            created = true;
            break;
        }
        const uint32_t error = platform::GetLastError();
        if (attempt == 0)
        {
            QzPath parent(path);
            const CWideString parentText = parent.GetFolder();
            if (parentText.GetLength() > 0 && parentText.CompareNoCase(path + u"\\") != 0)
            {
                code = CheckDirectory(parentText, rightsForParent, false);
                if (code < 0)
                    break;
                continue;
            }
        }
        CWideString text;
        text.Format(u"CreateDirectory %s failed (second try), last error: %u\n", path.GetString(), error);
        CDBAccess::Log(1, text);
        code = error == kErrorAccessDenied ? QZDB_E_ACCESS_DENIED : QZDB_E_CREATE_DIRECTORY;
        break;
    }
    if (IsFolder(path))
    {
        // A folder made here carries the all-access list for local users,
        // as does one whose rights were asked for; a failure is no failure.
        if (created || applyRights)
            GrantAllAccess(path, platform::kSidLocal);
        return QZDB_OK;
    }
    CDBAccess::Log(3, u"CDBAccessMap::CheckDirectory could not create or find: " + path + u"\n");
    return code < 0 ? code : QZDB_E_FAIL;
}

bool CDBAccessMap::ConvertTo83Path(QzPath& path)
{
    // No short names on Linux: the server takes UTF-8 paths as they are.
    (void)path;
    return false;
}

int32_t CDBAccessMap::CheckDBDirForInternationalChars(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eShortPath))
        return 0;
    QzPath folder(GetDatabaseFile().GetFolder());
    return ConvertTo83Path(folder) ? 1 : 0;
}

bool HandDatabaseFolderToServer(const CWideString& databaseFile, bool madeNow)
{
    // The catalogue and the backups are the server's data; nothing else the
    // folder holds (root's records and configuration stay root's).
    const std::string host = HostPathOf(databaseFile).ToUtf8();
    std::string change;
    const bool changed = platform::HandDatabaseFileFolderToServer(host, "DBBackup", nullptr, &change);
    // A folder whose mode the handover changed is said in one line, as the
    // state's other folders are when they are set again.
    if (!change.empty() && !madeNow)
    {
        const CWideString text = CWideString::FromUtf8("The catalogue's folder " + platform::HostParent(host) +
                                                       " is shared with the database server: " + change);
        CDBAccess::Log(2, text + u"\n");
        platform::ReportEvent(kEventSource, platform::EVENTLOG_INFORMATION_TYPE, text);
    }
    return changed;
}

int32_t CDBAccessMap::CheckRightsOnDBDir(CErrorStatus& status)
{
    if (!status.TestAndSetFlag(CErrorStatus::eGrantRights))
        return 0;
    CCritSectLock lock(m_lock);
    if (m_databaseFile.IsEmpty())
        return 0;
    CWideString folder = m_databaseFile.GetFolder();
    folder.TrimRight(u'\\');
    platform::SecurityDescriptor descriptor;
    uint32_t error = platform::GetNamedSecurityInfo(folder, platform::SE_FILE_OBJECT, descriptor);
    if (error != 0)
    {
        CDBAccess::Log(2, u"CDBAccessMap::CheckRightsOnDBDir() could not get attributes of DB dir. Last error: " +
                              Decimal(error) + u"\n");
        return 0;
    }
    // The server's account owns the catalogue and makes its files in the
    // folder; one an older build left to root and the Local group, or gave
    // to the account, is shared as today's is.
    if (HandDatabaseFolderToServer(m_databaseFile.GetPath()))
        return 1;
    uint32_t rights = 0;
    error = platform::GetEffectiveRightsFromAcl(descriptor.dacl, platform::kSidLocalSystem, rights);
    if (error != 0)
    {
        CDBAccess::Log(2, u"CDBAccessMap::CheckRightsOnDBDir() could not GetEffectiveRightsFromDAcl error: " +
                              Decimal(error) + u"\n");
        return 0;
    }
    if ((rights & platform::READ_CONTROL) != 0)
        return 1;
    if (GrantAllAccess(folder, platform::kSidLocalSystem) != 0)
    {
        CDBAccess::Log(2, u"CDBAccessMap::CheckRightsOnDBDir() SetNamedSecurityInfo failed\n");
        return 0;
    }
    return 1;
}

bool FinishInterruptedConversionSwap(const QzPath& databaseFile, CWideString& error)
{
    error.Empty();
    const auto exists = [](const QzPath& path) { return PathExists(path.GetPath()); };
    QzPath kept(databaseFile);
    kept.SetNameExt(kConversionKeptOldFileName);
    if (exists(databaseFile) || !exists(kept))
        return false;
    // Judged again inside the keeper, and the name never taken from a file
    // that came meanwhile.
    CCatalogueKeeper keeper(databaseFile.GetPath());
    if (keeper.Refused())
    {
        error = keeper.Refusal();
        return false;
    }
    if (exists(databaseFile) || !exists(kept))
        return false;
    QzPath working(databaseFile);
    working.SetNameExt(kConversionWorkingFileName);
    const QzPath& from = exists(working) ? working : kept;
    if (keeper.MoveAsFound(from.GetPath(), databaseFile.GetPath()))
    {
        CDBAccess::Log(2, u"An interrupted conversion was taken up: " + from.GetPath() + u" is " +
                              databaseFile.GetPath() + u" again\n");
        return true;
    }
    error = u"An interrupted conversion left " + from.GetPath() + u", which could not take the name " +
            databaseFile.GetPath() + u" (error " + Decimal(platform::GetLastError()) + u")";
    return false;
}

CWideString SetAsideRefusal(const QzPath& database)
{
    QzPath aside(database);
    aside.SetNameExt(kSetAsideFileName);
    // Only a plain file holds rows set aside: a fifo, folder or link there
    // is another account's, and no registration brings it back.
    platform::FileIdentity setAside;
    if (!CCatalogueKeeper::Judge(aside.GetPath(), setAside) || PathExists(database.GetPath()))
        return CWideString();
    return u"The catalogue " + HostPathOf(database.GetPath()) + u" is set aside as " + HostPathOf(aside.GetPath()) +
           u" since the program was unregistered: telu -register brings it back";
}

void CDBAccessMap::MovePlantAtCatalogueName(const QzPath& database)
{
    if (m_restoring || database.GetNameExt().CompareNoCase(kDatabaseFileName) != 0)
        return;
    // Looked at without the keeper first: a plain file or none (every
    // connect) waits for no lock.
    const CWideString host = HostPathOf(database.GetPath());
    if (host.IsEmpty() || platform::OtherThanPlainFile(host.ToUtf8()).empty())
        return;
    QzPath temp(database);
    temp.SetNameExt(kTempRestoreName);
    platform::FileIdentity copy;
    if (CCatalogueKeeper::Judge(temp.GetPath(), copy))
        return;
    // Judged again, and moved, inside the keeper.
    CCritSectLock lock(m_lock);
    CCatalogueKeeper keeper(database.GetPath());
    if (keeper.Refused())
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), keeper.Refusal(), QZDB_E_DATABASE_IN_USE);
    CWideString said;
    const CCatalogueKeeper::EPlant plant = MovePlantAtCatalogueOrRefuse(
        keeper, database, u"No catalogue stands at its name: ", u"; move it away, then log in again",
        u"; the service moves it when it starts (\"telu -register\")",
        [](uint16_t type, const CWideString& text) {
            CDBAccess::Log(1, text + u"\n");
            platform::ReportEvent(kEventSource, type, text);
        },
        said);
    if (plant != CCatalogueKeeper::EPlant::Moved)
        return;
    const CWideString text =
        u"No catalogue stood at its name: " + said + u"; the login goes on as for a missing catalogue";
    CDBAccess::Log(2, text + u"\n");
    platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
}

CCatalogueKeeper::EPlant MovePlantAtCatalogueOrRefuse(CCatalogueKeeper& keeper, const QzPath& database,
                                                       const CWideString& lead, const CWideString& rootWayOut,
                                                       const CWideString& memberWayOut, PlantReport report,
                                                       CWideString& said)
{
    const CCatalogueKeeper::EPlant plant = keeper.MovePlantAside(database.GetPath(), said);
    if (plant != CCatalogueKeeper::EPlant::Stays)
        return plant;
    const bool root = ::geteuid() == 0;
    const CWideString text = lead + said + (root ? rootWayOut : memberWayOut);
    report(root ? platform::EVENTLOG_ERROR_TYPE : platform::EVENTLOG_WARNING_TYPE, text);
    if (!root)
        platform::ServiceControl().StartService(kTeluServiceName);
    throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), text, QZDB_E_DATABASE_IN_USE);
}

void CDBAccessMap::CheckSetAsideCatalogue(const QzPath& database)
{
    // A restore's own connection attaches the file it restored; a map on
    // another file of the folder (a conversion's working file) is no
    // catalogue set aside.
    if (m_restoring || database.GetNameExt().CompareNoCase(kDatabaseFileName) != 0)
        return;
    QzPath aside(database);
    aside.SetNameExt(kSetAsideFileName);
    const std::u16string key = database.GetPath().ToU16String();
    if (!PathExists(aside.GetPath()))
    {
        std::lock_guard guard(g_bothKeptLock);
        g_bothKept.erase(key);
        return;
    }
    {
        std::lock_guard guard(g_bothKeptLock);
        if (const auto found = g_bothKept.find(key); found != g_bothKept.end() && found->second)
            return;
    }
    // Judged again inside the keeper: another process may have finished
    // what this one found.
    CCritSectLock lock(m_lock);
    CCatalogueKeeper keeper(database.GetPath());
    if (keeper.Refused())
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), keeper.Refusal(), QZDB_E_DATABASE_IN_USE);
    if (!PathExists(aside.GetPath()))
        return;
    // A fifo, socket, device, folder or link at the name holds no rows set
    // aside: root moves it aside unopened, in one line, and no line ever
    // advises bringing it back.
    CWideString planted;
    if (const CCatalogueKeeper::EPlant plant = keeper.MovePlantAside(aside.GetPath(), planted);
        plant != CCatalogueKeeper::EPlant::None)
    {
        {
            std::lock_guard guard(g_bothKeptLock);
            const bool said = g_bothKept.count(key) != 0;
            g_bothKept[key] = plant == CCatalogueKeeper::EPlant::Stays;
            if (said && plant == CCatalogueKeeper::EPlant::Stays)
                return;
        }
        const CWideString text = CWideString(u"No catalogue is set aside as ") + HostPathOf(aside.GetPath()) +
                                 u": " + planted;
        CDBAccess::Log(2, text + u"\n");
        if (::geteuid() == 0)
            platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
        return;
    }
    const CWideString databaseText = HostPathOf(database.GetPath());
    const CWideString asideText = HostPathOf(aside.GetPath());
    if (const CWideString refusal = SetAsideRefusal(database); !refusal.IsEmpty())
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), refusal, QZDB_E_INSTALL_NOT_REGISTERED);
    const CWideString setAside =
        u"the catalogue set aside as " + asideText + u" when the program was unregistered";
    // An older build made an empty catalogue at a login after the
    // unregistration, and its registration kept it. Only a file that surely
    // holds no rows gives way; one that cannot be judged stays. A failed
    // attach is the catalogue's own: raised for the connect's recovery (a
    // server to start, say), as the connect's attach would raise it.
    HandDatabaseFolderToServer(database.GetPath());
    platform::FileIdentity judged;
    CCatalogueKeeper::Judge(database.GetPath(), judged);
    FBL::Database attached(
        GetGDS()->DatabaseFactory(GetConnectServer(), DatabaseHostPath(database), GetUser(), GetPasssword()));
    if (!attached)
        ThrowNoObject(QZDB_SOURCE_LINE());
    ConnectWithinBound(attached.intf());
    CWideString unsure;
    bool empty = false;
    try
    {
        empty = attached->ODSMajor() >= m_requiredODS && HoldsNoCatalogueRows(attached.intf());
    }
    catch (const FBL::Exception& e)
    {
        // The event is one line.
        unsure = CWideString(e.ErrorMessage());
        if (const int end = unsure.Find(u'\n'); end >= 0)
            unsure = unsure.Left(end);
    }
    attached->Disconnect();
    attached.Clear();
    if (empty && ::geteuid() != 0)
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"),
                                     u"The catalogue " + databaseText + u" holds no rows and stands beside " +
                                         setAside + u": telu -register brings the one set aside back",
                                     QZDB_E_INSTALL_NOT_REGISTERED);
    // Only the file judged moves, and never one a process holds open or
    // that changed meanwhile; the one set aside takes the name it left, or
    // it goes back.
    CWideString kept, failure;
    platform::FileIdentity setAsideFile;
    if (empty && (!CCatalogueKeeper::Judge(aside.GetPath(), setAsideFile) ||
                  !keeper.Replace(database.GetPath(), judged, aside.GetPath(), setAsideFile, kept, failure)))
    {
        if (kept.IsEmpty() && failure.IsEmpty())
        {
            const uint32_t error = platform::GetLastError();
            unsure = u"it could not be moved aside (error " + Decimal(error) +
                     (error == platform::ERROR_SHARING_VIOLATION
                          ? u": " + HeldOpenText(HolderOf({database.GetPath(), aside.GetPath()}))
                          : CWideString()) +
                     u")";
        }
        else
        {
            const CWideString text = u"The catalogue " + databaseText + u" held no rows and stood beside " +
                                     setAside + u", but the one set aside could not take its place: " + failure;
            CDBAccess::Log(1, text + u"\n");
            platform::ReportEvent(kEventSource, platform::EVENTLOG_ERROR_TYPE, text);
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), text, QZDB_E_INSTALL_NOT_REGISTERED);
        }
    }
    else if (empty)
    {
        const CWideString text = u"The catalogue " + databaseText + u" held no rows and stood beside " + setAside +
                                 u": it is kept as " + HostPathOf(kept) + u", and the one set aside is back in place";
        CDBAccess::Log(2, text + u"\n");
        platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
        platform::SyncFolder(HostPathOf(database.GetFolder()).ToUtf8());
        SetStartupDone(false);
        return;
    }
    // Said once; a file whose rows could not be read is judged again at
    // the next connect.
    {
        std::lock_guard guard(g_bothKeptLock);
        const bool said = g_bothKept.count(key) != 0;
        g_bothKept[key] = unsure.IsEmpty();
        if (said)
            return;
    }
    const CWideString text =
        u"The catalogue " + databaseText + u" may hold rows" + (unsure.IsEmpty() ? CWideString() : u" (" + unsure + u")") +
        u" and stands beside " + setAside + u": both are kept as they are. To use the rows set aside instead, " +
        u"stop the service, move " + databaseText + u" aside and run telu -register, which brings " + asideText +
        u" back. They hold: " + CCatalogueKeeper::Describe(database.GetPath(), this) + u"; " +
        CCatalogueKeeper::Describe(aside.GetPath(), this);
    CDBAccess::Log(2, text + u"\n");
    platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
}

namespace {

// A catalogue being made by a process: the catalogue's name, this suffix,
// the process's id and its start time.
constexpr char16_t kMakingSuffix[] = u".making-";

// A leftover's name and its maker: the process's id and start time (0 for
// a name without one: an older build's, or the older generation's reader's).
struct UnfinishedCatalogue
{
    CWideString path;
    uint32_t pid = 0;
    uint64_t start = 0;
};

// What makers left at their names ("brenvo.fdb.making-<pid>.<start>", a
// restore's attempt "brenvo.fdb.making-<pid>.<start>-<n>", an older
// build's without ".<start>"), or the older generation's reader's
// ("brenvo.making-<pid>.fdb"), each with its maker.
std::vector<UnfinishedCatalogue> FindUnfinishedCatalogues(const CWideString& database)
{
    const int slash = database.ReverseFindOneOf(u"\\/");
    const CWideString folder = database.Left(slash + 1);
    const CWideString name = database.Mid(slash + 1);
    const int dot = name.ReverseFind(u'.');
    const CWideString stem = dot > 0 ? name.Left(dot) : name;
    const CWideString ext = dot > 0 ? name.Mid(dot) : CWideString();
    // Digits from `i` on, up to `end` or a character that is none.
    const auto number = [](const CWideString& text, int& i, int end, uint64_t limit, uint64_t& out) {
        const int first = i;
        out = 0;
        for (; i < end && text[i] >= u'0' && text[i] <= u'9'; ++i)
        {
            if (out > limit / 10)
                return false;
            out = out * 10 + static_cast<uint64_t>(text[i] - u'0');
        }
        return i > first && out <= limit;
    };
    // The maker's id after the suffix; in the library's form then its start
    // time (".<digits>") and an attempt's "-<digits>", each optional; in the
    // reader's the extension follows the id.
    const auto makerOf = [&number](const CWideString& left, const CWideString& before, const CWideString& after,
                                   bool library, UnfinishedCatalogue& found) {
        if (left.GetLength() <= before.GetLength() + after.GetLength() ||
            left.Left(before.GetLength()).CompareNoCase(before) != 0 ||
            left.Right(after.GetLength()).CompareNoCase(after) != 0)
            return false;
        const int end = left.GetLength() - after.GetLength();
        int i = before.GetLength();
        uint64_t pid = 0, start = 0, attempt = 0;
        if (!number(left, i, end, 0xFFFFFFFFu, pid))
            return false;
        if (library && i < end && left[i] == u'.' && !number(left, ++i, end, UINT64_MAX, start))
            return false;
        if (library && i < end && left[i] == u'-' && !number(left, ++i, end, UINT64_MAX, attempt))
            return false;
        if (i != end)
            return false;
        found.pid = static_cast<uint32_t>(pid);
        found.start = start;
        return true;
    };
    std::vector<UnfinishedCatalogue> found;
    const std::tuple<CWideString, CWideString, bool> forms[] = {{name + kMakingSuffix, CWideString(), true},
                                                                {stem + kMakingSuffix, ext, false}};
    for (const auto& [before, after, library] : forms)
    {
        platform::WIN32_FIND_DATAW data;
        if (platform::FindHandle find = platform::FindFirstFile(folder + before + u"*" + after, data))
        {
            do
            {
                UnfinishedCatalogue left;
                if (makerOf(CWideString(data.cFileName), before, after, library, left))
                {
                    left.path = folder + data.cFileName;
                    found.push_back(left);
                }
            } while (platform::FindNextFile(find, data));
            platform::FindClose(find);
        }
    }
    return found;
}

}  // namespace

CWideString MakingName(const CWideString& database, uint32_t attempt)
{
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    return database + kMakingSuffix + Decimal(pid) + u"." +
           CWideString::FromUtf8(std::to_string(platform::LiveProcessStartTime(pid))) +
           (attempt == 0 ? CWideString() : u"-" + Decimal(attempt));
}

bool UnfinishedCataloguesLeft(const CWideString& database)
{
    return !FindUnfinishedCatalogues(database).empty();
}

void RemoveUnfinishedCatalogues(CCatalogueKeeper& keeper, const CWideString& database)
{
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const uint64_t selfStart = platform::LiveProcessStartTime(self);
    for (const auto& [left, pid, start] : FindUnfinishedCatalogues(database))
    {
        // This process's earlier tries go; another maker's stay while it runs.
        const bool own = pid == self && (start == 0 || start == selfStart);
        if (!own && platform::MakerStillRuns(pid, start))
        {
            CDBAccess::Log(2, u"CreateDataBaseFile : the unfinished catalogue " + HostPathOf(left) +
                                  u" stays: its maker, " + CWideString::FromUtf8(platform::ProcessHolder(pid).Text()) +
                                  u", still runs\n");
            continue;
        }
        // What another account put at such a name (a fifo, a folder, a
        // link: at this process's own name the server would make the
        // catalogue through it) goes aside unopened.
        CWideString text;
        bool failed = false;
        if (const CCatalogueKeeper::EPlant plant = keeper.MovePlantAside(left, text);
            plant != CCatalogueKeeper::EPlant::None)
        {
            failed = plant == CCatalogueKeeper::EPlant::Stays;
            text = u"No catalogue is being made at " + HostPathOf(left) + u": " + text;
        }
        else
        {
            platform::FileIdentity judged;
            failed = !(CCatalogueKeeper::Judge(left, judged) && platform::DeleteJudgedFile(left, judged));
            if (failed && platform::GetLastError() == platform::ERROR_SHARING_VIOLATION)
            {
                // The server still writes it (a restore's attempt whose
                // connection was cut): judged again by the next one.
                CDBAccess::Log(2, u"CreateDataBaseFile : the unfinished catalogue " + HostPathOf(left) +
                                      u" stays while " + HeldOpenText(HolderOf({left})) + u"\n");
                continue;
            }
            text = u"The unfinished catalogue " + HostPathOf(left) +
                   (own ? CWideString(u" that an earlier try of this process left ")
                                                              : u" that process " + Decimal(pid) + u" left when it ended ") +
                   (failed ? u"could not be removed (error " + Decimal(platform::GetLastError()) + u")"
                           : CWideString(u"is removed"));
        }
        CDBAccess::Log(failed ? 1 : 2, u"CreateDataBaseFile : " + text + u"\n");
        platform::ReportEvent(kEventSource, failed ? platform::EVENTLOG_ERROR_TYPE : platform::EVENTLOG_WARNING_TYPE,
                              text);
    }
}

int32_t PutMadeCatalogueInPlace(CCatalogueKeeper& keeper, const CWideString& made, const CWideString& database,
                                CErrorStatus& status, bool anotherWillDo)
{
    // A wait for the made file's holder: within the command's bound.
    const auto deadline = std::chrono::steady_clock::now() + CCatalogueKeeper::WaitLeft(std::chrono::seconds(20));
    uint32_t error = 0;
    for (;;)
    {
        platform::FileIdentity judged;
        if (CCatalogueKeeper::Judge(made, judged) && keeper.Move(made, database, judged))
            return 1;
        error = platform::GetLastError();
        if (error != platform::ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    platform::FileIdentity judged;
    const bool removed = CCatalogueKeeper::Judge(made, judged) && platform::DeleteJudgedFile(made, judged);
    const CWideString kept =
        removed ? CWideString(u"it is removed") : u"it stays (error " + Decimal(platform::GetLastError()) + u")";
    if (error == platform::ERROR_ALREADY_EXISTS && anotherWillDo)
    {
        CDBAccess::Log(2, u"CreateDataBaseFile : another process made " + HostPathOf(database) +
                              u" meanwhile; the one made here as " + HostPathOf(made) + u" is not needed: " + kept +
                              u"\n");
        return 1;
    }
    const CWideString text = u"The new catalogue " + HostPathOf(made) + u" could not take the name " +
                             HostPathOf(database) + u" (error " + Decimal(error) + u"): " + kept;
    CDBAccess::Log(1, text + u"\n");
    status.GetTextStream() += text + u"\n";
    return 0;
}

int32_t CDBAccessMap::CreateDataBaseFile(CErrorStatus& status)
{
    if ((m_flags & eOpenExisting) != 0)
    {
        CDBAccess::Log(1, u"CreateDataBaseFile failed by eOpenExisting\n");
        return 0;
    }
    if (!status.TestAndSetFlag(CErrorStatus::eCreateDatabase))
        return 0;
    CCritSectLock lock(m_lock);
    VerifyDBFolder();
    // An empty catalogue never takes the place of one a conversion's swap
    // left under another name.
    CWideString swapError;
    if (FinishInterruptedConversionSwap(m_databaseFile, swapError))
        return 1;
    if (!swapError.IsEmpty())
    {
        CDBAccess::Log(1, swapError + u"\n");
        status.GetTextStream() += swapError + u"\n";
        return 0;
    }
    // The server, not root, makes the file: it must be able to write in
    // the folder.
    HandDatabaseFolderToServer(m_databaseFile.GetPath());
    const CWideString path = m_databaseFile.GetPath();
    for (;;)
    {
        try
        {
            // The server makes the catalogue under a name of this process's
            // own, and it takes its name only once made: an attachment that
            // another process opens while the CREATE DATABASE still runs
            // keeps the character set NONE for as long as it stays open, and
            // the schema built through it fails. An account that holds no
            // keeper (it renames nothing in the folder) makes it in place.
            CCatalogueKeeper keeper(path);
            if (keeper.Refused())
            {
                // Root makes no catalogue without the lock.
                status.GetTextStream() += keeper.Refusal() + u"\n";
                status.SetStatus(QZDB_E_DATABASE_IN_USE);
                return 0;
            }
            if (keeper.Held() && PathExists(path))
            {
                CDBAccess::Log(2, u"CreateDataBaseFile : the file was made by another process meanwhile\n");
                return 1;
            }
            const CWideString made = keeper.Held() ? MakingName(path) : path;
            if (keeper.Held())
                RemoveUnfinishedCatalogues(keeper, path);
            const CWideString parameters = u" PAGE_SIZE = 16384 DEFAULT CHARACTER SET " + GetCharset() + u" ";
            CDBAccess::Log(1, u"going to create DB-file @: " + GetHost() + u" : " + made + u" and parameters: " +
                                  parameters + u"\n");
            const CWideString password = GetPasssword();
            const CWideString user = GetUser();
            FBL::Database database(GetGDS()->DatabaseFactory(GetConnectServer(), DatabaseHostPath(QzPath(made)), user,
                                                             password, CWideString(), parameters));
            if (!database)
                ThrowNoObject(QZDB_SOURCE_LINE());
            try
            {
                database->Create(3);
            }
            catch (const FBL::Exception&)
            {
                // A creation that failed (a full disk) leaves no file of its
                // own behind: its room comes back at once.
                database.Clear();
                platform::FileIdentity judged;
                if (made != path && CCatalogueKeeper::Judge(made, judged) && !platform::DeleteJudgedFile(made, judged))
                    CDBAccess::Log(2, u"CreateDataBaseFile : " + HostPathOf(made) + u" stays after the failed "
                                          u"creation (error " + Decimal(platform::GetLastError()) + u")\n");
                throw;
            }
            database.Clear();
            // Read and written by the server's account alone (root hands it over).
            platform::HandFileToDatabaseServer(HostPathOf(made).ToUtf8());
            return made == path ? 1 : PutMadeCatalogueInPlace(keeper, made, path, status);
        }
        catch (const FBL::Exception& e)
        {
            // Another process that logs in at the same moment made it: the
            // retried call opens that one.
            if (PathExists(path))
            {
                CDBAccess::Log(2, u"CreateDataBaseFile : the file was made by another process meanwhile\n");
                return 1;
            }
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
}

CWideString CDBAccessMap::GetCharset()
{
    CCritSectLock lock(m_lock);
    if (m_charset.IsEmpty())
    {
        CWideString charset;
        if (RegQueryValueDB(u"Charset21", charset, nullptr, platform::RegRoot::LocalMachine) < 0 || charset.IsEmpty())
            charset = u"UTF8";
        m_charset = charset;
    }
    return m_charset;
}

CWideString CDBAccessMap::GetCollation_intern(int32_t index)
{
    if (index != 1)
        return CWideString();
    CCritSectLock lock(m_lock);
    if (!m_collationMade[1])
    {
        m_collation[1] = u" COLLATE UTF8_FILESYS_QZ";
        m_collationMade[1] = true;
    }
    return m_collation[1];
}

CWideString QZDBGetCollation(int32_t index)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return CWideString();
    return global.map->GetCollation_intern(index);
}

void CDBAccessMap::CopyDatabaseFilePath(QzPath& out)
{
    VerifyDBFolder();
    out = GetDatabaseFile();
}

int32_t CDBAccessMap::QZDBGetDatabaseFilePath(QzPath& out)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    try
    {
        global.map->CopyDatabaseFilePath(out);
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, CWideString(u"CDBAccessMap::QZDBGetDatabaseFilePath : ") + e.ErrorMessage() + u"\n");
        return QZDB_E_FAIL;
    }
    return QZDB_OK;
}

// ---- registry

int32_t CDBAccessMap::RegQueryValueDB(const char16_t* value, void* buffer, uint32_t* size, const char16_t* subKey,
                                      platform::RegRoot root)
{
    platform::RegKey handle;
    uint32_t error = OpenForQuery(value, subKey, root, handle);
    if (error != 0)
        return RegistryFailure(error);
    uint32_t type = 0;
    error = handle.QueryValue(CWideString(value), &type, buffer, size);
    if (error != 0)
    {
        CDBAccess::Log(3, u"RegQueryValueDB : failed error: " + Decimal(error) + u"\n");
        return RegistryFailure(error);
    }
    CDBAccess::Log(3, u"RegQueryValueDB : successful\n");
    return QZDB_OK;
}

int32_t CDBAccessMap::RegQueryValueDB(const char16_t* value, CWideString& out, const char16_t* subKey,
                                      platform::RegRoot root)
{
    platform::RegKey handle;
    uint32_t error = OpenForQuery(value, subKey, root, handle);
    if (error != 0)
        return RegistryFailure(error);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    error = handle.QueryValue(CWideString(value), type, data);
    if (error != 0 || type != platform::REG_SZ)
    {
        CDBAccess::Log(3, u"RegQueryValueDB : failed error: " + Decimal(error) + u" size: " + Decimal(data.size()) +
                              u" Type: " + Decimal(type) + u"\n");
        return error != 0 ? RegistryFailure(error) : QZDB_E_FAIL;
    }
    error = handle.GetString(CWideString(value), out);
    if (error != 0)
        return RegistryFailure(error);
    CDBAccess::Log(3, u"RegQueryValueDB : successful\n");
    return QZDB_OK;
}

int32_t CDBAccessMap::RegSetValueDB(const char16_t* value, uint32_t type, const void* data, uint32_t size,
                                    platform::RegRoot root)
{
    if ((m_flags & eSuppressInstall) != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RegSetValueDB called with eSuppressInstall.\n");
        return QZDB_E_FAIL;
    }
    platform::RegKey handle;
    uint32_t error = platform::RegKey::Create(root, CWideString(kConfigKey),
                                              platform::KEY_READ | platform::KEY_CREATE_SUB_KEY | platform::KEY_SET_VALUE,
                                              handle);
    if (error != 0)
        return RegistryFailure(error);
    error = handle.SetValue(CWideString(value), type, data, size);
    if (error != 0)
        return RegistryFailure(error);
    handle.Flush();
    return QZDB_OK;
}

int32_t CDBAccessMap::RegSetValueDB(const char16_t* value, const CWideString& text, platform::RegRoot root)
{
    return RegSetValueDB(value, platform::REG_SZ, text.GetString(),
                         static_cast<uint32_t>((text.GetLength() + 1) * sizeof(char16_t)), root);
}

int32_t CDBAccessMap::RegDeleteValueDB(const char16_t* value, platform::RegRoot root)
{
    if ((m_flags & eSuppressInstall) != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::RegDeleteValueDB called with eSuppressInstall.\n");
        return QZDB_E_FAIL;
    }
    platform::RegKey handle;
    if (platform::RegKey::Open(root, CWideString(kConfigKey), platform::KEY_ALL_ACCESS, handle) != 0)
        return QZDB_E_FAIL;
    const uint32_t error = handle.DeleteValue(CWideString(value));
    if (error != 0)
    {
        CDBAccess::Log(1, CWideString(u"Could not remove value: \"") + value + u"\" Error " + Decimal(error) + u"\n");
        return QZDB_E_FAIL;
    }
    handle.Flush();
    return QZDB_OK;
}

// ---- removal

int32_t CDBAccessMap::RemoveDBFolder(const CWideString& input)
{
    if (!IsFolder(input))
        return QZDB_E_FAIL;
    CWideString folder = input;
    if (!folder.EndsWith(u"\\"))
        folder += u"\\";
    auto failure = [](const CWideString& path) {
        const uint32_t error = platform::GetLastError();
        CDBAccess::Log(2, u"CDBAccessMap::RemoveDBFolder : Could not delete : " + path + u" LastError : " +
                              Decimal(error) + u"\n");
        return error == kErrorAccessDenied ? QZDB_E_DELETE_ACCESS_DENIED : QZDB_E_FAIL;
    };
    // The catalogue's folder is its keeper's to empty: each of its files
    // deleted as judged, under the keeper's lock (taken before the folder is
    // read: it may make the lock's file), the lock's own name last.
    std::optional<CCatalogueKeeper> keeper;
    if (PathExists(folder + kDatabaseFileName) || PathExists(folder + kKeeperLockFileName))
    {
        keeper.emplace(folder + kDatabaseFileName);
        if (keeper->Refused())
        {
            CDBAccess::Log(1, u"CDBAccessMap::RemoveDBFolder : nothing is deleted: " + keeper->Refusal() + u"\n");
            return QZDB_E_DATABASE_IN_USE;
        }
    }
    CWideString lockFile;
    std::vector<std::pair<CWideString, bool>> entries;
    platform::WIN32_FIND_DATAW data;
    platform::FindHandle find = platform::FindFirstFile(folder + u"*", data);
    if (find != nullptr)
    {
        do
        {
            const CWideString name(data.cFileName);
            if (name == u"." || name == u"..")
                continue;
            entries.emplace_back(folder + name, (data.dwFileAttributes & kAttributeDirectory) != 0);
        } while (platform::FindNextFile(find, data));
        platform::FindClose(find);
    }
    for (const auto& entry : entries)
    {
        if (entry.second)
        {
            const int32_t code = RemoveDBFolder(entry.first);
            if (code < 0)
                return code;
        }
        else if (keeper && entry.first.Mid(folder.GetLength()).CompareNoCase(kKeeperLockFileName) == 0)
            lockFile = entry.first;
        else if (!keeper)
        {
            if (!platform::DeleteFile(entry.first))
                return failure(entry.first);
        }
        else if (!keeper->DeleteAsFound(entry.first) && PathExists(entry.first))
            return failure(entry.first);
    }
    // The lock's name goes while the keeper still holds it (whoever is
    // granted it next finds the name gone and takes it again), and only
    // while no other process has it open (one waiting for it keeps the
    // folder).
    if (!lockFile.IsEmpty() && !keeper->RemoveLockFile())
        return failure(lockFile);
    keeper.reset();
    CWideString self = folder;
    self.TrimRight(u"\\/");
    if (!platform::RemoveDirectory(self))
        return failure(self);
    return QZDB_OK;
}

int32_t CDBAccessMap::RemoveAllDBFiles()
{
    int32_t result = QZDB_OK;
    CGlobalMapRef global;
    CDBAccessMap* map = global.map;
    CWideString location;
    const int32_t read = map != nullptr ? map->RegQueryValueDB(u"DBLocation", location, nullptr,
                                                                platform::RegRoot::LocalMachine)
                                        : QZDB_E_FAIL;
    platform::RegKey config;
    std::vector<uint8_t> recorded;
    uint32_t type = 0;
    if (read >= 0)
        result = RemoveDBFolder(ExpandEnvironmentText(location));
    else if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kConfigKey), platform::KEY_READ,
                                    config) == platform::ERROR_FILE_NOT_FOUND ||
             config.QueryValue(u"DBLocation", type, recorded) == platform::ERROR_FILE_NOT_FOUND)
        // Never made, or removed with the configuration before: nothing to remove.
        CDBAccess::Log(3, u"CDBAccessMap::RemoveAllDBFiles : no DBDir recorded, nothing to remove\n");
    else
    {
        CDBAccess::Log(2, u"CDBAccessMap::RemoveAllDBFiles : Could not read DBDir from registry\n");
        result = read;
    }
    for (const CWideString& user : RegistryUsers())
    {
        CWideString userLocation;
        const CWideString key = user + u"\\" + kConfigKey;
        if (map != nullptr && map->RegQueryValueDB(u"DBLocation", userLocation, key, platform::RegRoot::Users) >= 0)
        {
            const int32_t code = RemoveDBFolder(ExpandEnvironmentText(userLocation));
            if (code < 0 && result >= 0)
                result = code;
        }
        else
            CDBAccess::Log(3, u"CDBAccessMap::RemoveAllDBFiles : Could not read DBDir from user " + user + u"\n");
    }
    return result;
}

int32_t CDBAccessMap::RemoveRegistry()
{
    // Success reads as success: 0 when the keys are gone or were never there.
    int32_t result = QZDB_OK;
    platform::RegKey machine;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kDatabaseKey), platform::KEY_ALL_ACCESS,
                               machine) == 0)
    {
        const uint32_t error = machine.DeleteTree(u"Config");
        if (error != 0 && error != 2)
        {
            CDBAccess::Log(1, u"CDBAccessMap::RemoveRegistry : removal of config key failed\n");
            result = QZDB_E_FAIL;
        }
    }
    for (const CWideString& user : RegistryUsers())
    {
        platform::RegKey userKey;
        const CWideString path = user + u"\\" + kDatabaseKey;
        if (platform::RegKey::Open(platform::RegRoot::Users, path, platform::KEY_ALL_ACCESS, userKey) != 0)
            continue;
        const uint32_t error = userKey.DeleteTree(u"Config");
        if (error != 0 && error != 2)
        {
            CDBAccess::Log(3, u"CDBAccessMap::RemoveRegistry : Could not clean for user " + path + u"\n");
            result = QZDB_E_FAIL;
        }
    }
    return result;
}

}  // namespace qzdba
