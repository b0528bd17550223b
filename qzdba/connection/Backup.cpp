// Backups through the server's service manager (rotating, dated, on
// request) and the restore that replaces the live database file, with the
// old file kept aside as TmpRest.fdb until the restored one opens. A record
// next to it (TmpRest.rec) lives as long as the swap is unfinished, so that a
// restore whose process or machine died is undone by the next login.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fbl/Service.h"
#include "platform/CommandBound.h"
#include "platform/FileSystem.h"
#include "platform/Holders.h"
#include "platform/PrivateCopy.h"
#include "platform/Security.h"
#include "platform/Win32Error.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/ServerFolder.h"
#include "platform/ServiceManager.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/Generation.h"

namespace qzdba {

namespace {

constexpr char16_t kRestoreRecordName[] = u"TmpRest.rec";
// The record's first line: the database is about to move aside, or it has
// moved and the file under its name is not proven sound yet.
constexpr char kPhaseMoving[] = "moving";
constexpr char kPhaseRestoring[] = "restoring";
// The restored file is proven sound; what is left is to remove the copy and
// to start the service host again.
constexpr char kPhaseRestored[] = "restored";
// A backup is complete only with the server's closing line.
constexpr char16_t kBackupFinishedLine[] = u"committing, and finishing";
// A backup is made under this suffix and named only once it is sound.
constexpr char16_t kUnfinishedSuffix[] = u".tmp";

std::atomic<CDBAccessMap::RestoreStepHook> g_restoreStepHook{nullptr};
// The restore's attempts in this process, each restoring under a name of
// its own.
std::atomic<uint32_t> g_restoreAttempts{0};

// The restore's copies named beside a catalogue that opens, by catalogue
// (their times and size): each once in the process, whichever of its maps
// finds it.
std::mutex g_besideSoundLock;
std::map<std::u16string, std::string> g_besideSoundNamed;

void RestoreStep(int step)
{
    if (CDBAccessMap::RestoreStepHook hook = g_restoreStepHook.load())
        hook(step);
}
// Slots 6 and 7 are refreshed only when older than this many units of a
// file time's high half (2^32 x 100 ns each, about 29.8 days in all).
constexpr uint32_t kOldAgeHighUnits = 6000;

QzPath BackupFolder(const QzPath& databasePath)
{
    QzPath folder(databasePath.GetFolder());
    folder.AppendFolder(u"DBBackup");
    return folder;
}

QzPath RotatingSlot(const QzPath& folder, int32_t n)
{
    QzPath slot(folder);
    CWideString name;
    name.Format(u"BRENVO_%i.FBK", n);
    slot.SetNameExt(name);
    return slot;
}

// A path the server or this program acts on: through the drive map only,
// never against some process's current folder.
std::string HostOf(const CWideString& windowsPath)
{
    // "C:\..." or "\\server\share\..." (or a host path "/..."); a relative
    // path would name a file in the current folder.
    const int length = windowsPath.GetLength();
    const bool rooted = length > 0 && (windowsPath[0] == u'\\' || windowsPath[0] == u'/');
    const bool drive = length >= 3 && windowsPath[1] == u':' && (windowsPath[2] == u'\\' || windowsPath[2] == u'/');
    if (!rooted && !drive)
        return std::string();
    platform::HostPath host;
    if (platform::ResolveWindowsPath(windowsPath, host) != 0)
        return std::string();
    return host.path;
}

std::string RequireHostOf(const CWideString& windowsPath, const char16_t* origin)
{
    std::string host = HostOf(windowsPath);
    if (host.empty())
        throw CFBLExtensionException(CWideString(origin), u"The path cannot be resolved: " + windowsPath,
                                     QZDB_E_INVALIDARG);
    return host;
}

// The trace file of a restore: a Windows path through the drive map, a host
// path as it is; a relative path gets no trace.
CWideString TraceHostPath(const char16_t* tracePath)
{
    if (tracePath == nullptr || *tracePath == 0)
        return CWideString();
    const CWideString path(tracePath);
    const std::string host = HostOf(path);
    if (!host.empty())
        return CWideString::FromUtf8(host);
    return path[0] == u'/' ? path : CWideString();
}

void ReportRestoreEvent(uint16_t type, const CWideString& text)
{
    CDBAccess::Log(type == platform::EVENTLOG_ERROR_TYPE ? 1 : 2, text + u"\n");
    platform::ReportEvent(kEventSource, type, text);
}

// A restore or backup (`operation`) that failed for want of room in
// `folder` says so in the event log; the text returned is for the caller's
// error text.
CWideString ReportFullDisk(const QzPath& database, const char16_t* operation = u"restore",
                           const CWideString& folder = CWideString())
{
    const CWideString full = u"the disk holding " + (folder.IsEmpty() ? database.GetFolder() : folder) + u" is full";
    ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE,
                       u"A " + CWideString(operation) + u" of " + database.GetPath() + u" failed: " + full);
    return full;
}

// What another account left at a backup folder's name was cleared
// (`reason` says what): said once.
void ReportClearedBackupFolder(CWideString folder, const std::string& reason)
{
    if (reason.empty())
        return;
    folder.TrimRight(u"\\");
    const CWideString text = u"The backup folder " + folder + u": " + CWideString::FromUtf8(reason);
    CDBAccess::Log(1, text + u"\n");
    platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
}

void RefuseBackupFolder(CWideString folder, const std::string& reason, uint32_t error)
{
    folder.TrimRight(u"\\");
    const CWideString text = u"The backup folder " + folder + u" is refused: " + CWideString::FromUtf8(reason);
    CDBAccess::Log(1, text + u"\n");
    platform::ReportEvent(kEventSource, platform::EVENTLOG_ERROR_TYPE, text);
    throw CFBLExtensionException(CWideString(u"CDBAccessMap::Backup"), text,
                                 error == platform::ERROR_ACCESS_DENIED ? QZDB_E_ACCESS_DENIED : QZDB_E_CREATE_DIRECTORY);
}

// The folder the server writes a backup in: made for the server's account,
// or refused when another account may change what is in it. `ours` for the
// program's own backup folders, which an older build left open to the
// Local group: those are closed. The server's account may swap the
// folder's name for a link afterwards: what this program renames and
// deletes there goes through the handle answered, never the name.
platform::ServerFolderHandle SecureBackupFolder(CDBAccessMap& map, const CWideString& windowsFolder, bool ours)
{
    CWideString folder = windowsFolder;
    folder.TrimRight(u"\\");
    const std::string host = RequireHostOf(folder, u"CDBAccessMap::Backup");
    QzPath parent(folder);
    if (!PathExists(folder) && !PathExists(parent.GetFolder()))
    {
        const int32_t code = map.CheckDirectory(parent.GetFolder(), false, false);
        if (code < 0)
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::Backup"), CWideString(u"CheckDirectory failed "),
                                         code);
    }
    std::string reason;
    platform::ServerFolderHandle handle;
    const uint32_t error = handle.Ensure(host, ours, reason);
    if (error != 0)
        RefuseBackupFolder(folder, reason, error);
    ReportClearedBackupFolder(folder, reason);
    return handle;
}

// The name of a file in its folder, as the platform's folder handle takes it.
std::string NameOf(const QzPath& file)
{
    return file.GetNameExt().ToUtf8();
}

// What a file left under `path` by an earlier failure: gone, or a failure.
void ClearName(const platform::ServerFolderHandle& folder, const QzPath& path, const char16_t* origin)
{
    platform::ServerFolderHandle::Entry entry;
    if (folder.Find(NameOf(path), entry) && !folder.DeleteIn(NameOf(path)))
        throw CFBLExtensionException(CWideString(origin), u"Could not remove " + path.GetPath(), QZDB_E_FAIL);
}

// The unfinished backups in `folder` that no process holds open go.
void RemoveUnheldFiles(const platform::ServerFolderHandle& folder, const std::vector<std::string>& names)
{
    platform::ServerFolderHandle::Entry entry;
    for (const std::string& name : names)
        if (folder.Find(name, entry) && !entry.folder && !folder.IsOpenByAnyProcess(name))
            folder.DeleteIn(name);
}

// A backup whose process died leaves its unfinished file, as large as the
// database. The first login of a map removes those that no process (the
// server writing a backup) holds open.
// Only a folder that passes the backup folder's check is cleared.
// A kept copy as one file at one state: its creation and write times and
// its size.
std::string KeptCopyIdentity(const platform::WIN32_FILE_ATTRIBUTE_DATA& data)
{
    std::string identity;
    for (const uint32_t part : {data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime,
                                data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime,
                                data.nFileSizeHigh, data.nFileSizeLow})
        identity += std::to_string(part) + ' ';
    return identity;
}

void RemoveUnfinishedBackups(const QzPath& database)
{
    const QzPath folder = BackupFolder(database);
    CWideString windowsFolder = folder.GetPath();
    windowsFolder.TrimRight(u"\\");
    const std::string host = HostOf(windowsFolder);
    platform::ServerFolderHandle backups;
    std::string reason;
    if (host.empty() || backups.Open(host, reason) != 0)
        return;
    RemoveUnheldFiles(backups, {NameOf(RotatingSlot(folder, 1)) + CWideString(kUnfinishedSuffix).ToUtf8()});
    platform::ServerFolderHandle dated;
    if (dated.OpenIn(backups, "DBBackup", reason) == 0)
        RemoveUnheldFiles(dated, dated.Names("BRENVO_", ".FBK" + CWideString(kUnfinishedSuffix).ToUtf8()));
}

// The restore's record: written before the database moves, and removed
// only when the file under the database's name is one to keep. Its lock
// tells a running restore from one whose process died.
class CRestoreRecord
{
public:
    CRestoreRecord() = default;
    ~CRestoreRecord() { platform::CloseRecordFile(m_fd); }
    CRestoreRecord(const CRestoreRecord&) = delete;
    CRestoreRecord& operator=(const CRestoreRecord&) = delete;

    // Opens an existing record (or makes one); false when there is none, or
    // it cannot be used, or another process holds it (`held`).
    bool Open(const std::string& hostPath, bool create, bool& held)
    {
        held = false;
        m_path = hostPath;
        // A running restore writes its record anew under another name: the
        // file opened here may have lost its name before its lock was had.
        for (int attempt = 0; attempt < 10; ++attempt)
        {
            m_fd = platform::OpenRecordFile(hostPath, create);
            if (m_fd < 0)
                return false;
            if (!platform::LockRecordFile(m_fd))
            {
                held = true;
                platform::CloseRecordFile(m_fd);
                m_fd = -1;
                return false;
            }
            if (!platform::IsReplacedRecordFile(m_fd))
                return true;
            platform::CloseRecordFile(m_fd);
            m_fd = -1;
        }
        held = true;
        return false;
    }
    bool Write(const char* phase, bool teluWasRunning)
    {
        if (m_fd < 0)
        {
            bool held = false;
            if (!Open(m_path, true, held))
                return false;
        }
        return platform::WriteRecordFile(m_fd, m_path,
                                         std::string(phase) + "\ntelu=" + (teluWasRunning ? "1" : "0") + "\n");
    }
    std::string Phase() const
    {
        const std::string text = platform::ReadRecordFile(m_fd);
        return text.substr(0, text.find('\n'));
    }
    bool TeluWasRunning() const { return platform::ReadRecordFile(m_fd).find("\ntelu=1") != std::string::npos; }
    // Made, but its first content never written: the restore never began.
    bool IsEmpty() const { return platform::ReadRecordFile(m_fd).empty(); }
    bool Remove()
    {
        if (!platform::RemoveRecordFile(m_path))
            return false;
        platform::CloseRecordFile(m_fd);
        m_fd = -1;
        return true;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// How long the server's job that wrote a file may still hold it after its
// answer.
constexpr std::chrono::seconds kServerJobLetGo{10};

// A failed attempt's own file goes at once: the server's job that wrote it
// may hold it a moment after the attempt failed, so it is waited for
// (bounded); a file still held then goes with the next attempt or login,
// as any leftover does. Answers the roll-back's words for it (empty when
// there was none).
CWideString RemoveAttemptFile(const QzPath& database, const QzPath& made)
{
    if (!PathExists(made.GetPath()))
        return CWideString();
    const std::string host = HostOf(made.GetPath());
    if (!host.empty())
        platform::WaitUntilLetGo(host, kServerJobLetGo);
    CCatalogueKeeper keeper(database.GetPath());
    if (!keeper.Refused() && keeper.DeleteAsFound(made.GetPath()))
    {
        CDBAccess::Log(2, u"CDBAccessMap::RestoreBackup : the failed attempt's file " + made.GetPath() +
                              u" is removed\n");
        return u"; the failed attempt's file " + HostPathOf(made.GetPath()) + u" is removed";
    }
    const uint32_t error = platform::GetLastError();
    return u"; the failed attempt's file " + HostPathOf(made.GetPath()) + u" stays until the next attempt or login (" +
           (error == platform::ERROR_SHARING_VIOLATION ? HeldOpenText(HolderOf({made.GetPath()}))
                                                       : u"error " + Decimal(error)) +
           u")";
}

// Why a made backup could not take its name, for the refusal: the error
// of the failed move, and who holds the file when it was held open.
CWideString WhyNotNamed(const QzPath& made)
{
    const uint32_t error = platform::GetLastError();
    return u" (error " + Decimal(error) + u")" +
           (error == platform::ERROR_SHARING_VIOLATION ? u": " + HeldOpenText(HolderOf({made.GetPath()}))
                                                       : CWideString());
}

// The same file (device and inode), whatever was written to it since: the
// server writes a catalogue as it opens it.
bool SameFile(const platform::FileIdentity& a, const platform::FileIdentity& b)
{
    return a.inode != 0 && a.device == b.device && a.inode == b.inode;
}

// Missing, or last written more than the age limit ago (or in the future).
bool MissingOrOld(const platform::ServerFolderHandle& folder, const QzPath& file)
{
    platform::ServerFolderHandle::Entry entry;
    if (!folder.Find(NameOf(file), entry))
        return true;
    platform::FILETIME now;
    platform::GetSystemTimeAsFileTime(now);
    const uint32_t age = now.dwHighDateTime - entry.lastWrite.dwHighDateTime;
    return age > kOldAgeHighUnits;
}

// The service's output read to its end; a failure in it raises. With
// `mark`, `marked` tells whether a line held it.
// `step`, when set, is the restore's step reached while the server is at
// work on the file (some lines into the output).
CWideString ReadServiceOutput(FBL::IService* service, size_t& lines, const char16_t* mark = nullptr,
                              bool* marked = nullptr, int step = 0)
{
    CWideString first;
    lines = 0;
    while (const char16_t* line = service->WaitMsg())
    {
        if (lines++ == 0)
            first = line;
        if (mark != nullptr && CWideString(line).Find(mark) >= 0)
            *marked = true;
        if (step != 0 && lines == 40)
            RestoreStep(step);
    }
    return first;
}

// The last step of a restore that read its backup to the end. A backup cut
// short ends the server's restore early without an error and without this
// line, leaving a database with part of the rows.
constexpr char16_t kRestoreFinishedLine[] = u"finishing, closing, and going home";

// What the server says of the file itself: it is no database, or its
// pages are damaged. Only such a file gives way to a kept copy. An on-disk
// structure the server does not support (another major version, or a
// minor one it does not know: a newer server's file), a shutdown, a lock,
// an I/O error of the environment (a file the server may not open or
// write, a read-only mount), a refused login, a server that is away or an
// older generation say nothing against it.
bool IsDamagedFile(const FBL::Exception& e)
{
    switch (e.EngineCode())
    {
    case 335544323:  // not a valid database
    case 335544335:  // database file appears corrupt
    case 335544405:  // a page of the wrong type
    case 335544649:  // bad checksum
    case 335544650:  // wrong page type
        return true;
    case 335544344:  // an I/O error: damage only as a file shorter than its pages,
                     // which the server tells by its text alone
        return ExceptionText(e).Find(u"File size is less than expected") >= 0;
    default:
        return false;
    }
}

// The server could not be reached (not started yet, stopped, gone): the
// file was not looked at.
bool IsServerAway(const FBL::Exception& e)
{
    const int code = e.EngineCode();
    return code == 335544721 || code == 335544726 || code == 335544727 || code == 335544741;
}

// One line of a text that may run over several, for an event: of a
// failure's text, the engine's own message where it has one.
CWideString OneLine(CWideString text)
{
    const char16_t engine[] = u"Engine Message :";
    const int at = text.Find(engine);
    if (at >= 0)
        text = text.Mid(at + static_cast<int>(std::size(engine)) - 1);
    text.Replace(u"\r", u"");
    text.Replace(u"\n", u" ");
    text.Trim();
    return text;
}

enum class ECatalogueState
{
    Sound,     // opens with the current structure and schema
    Unusable,  // opens, but a login refuses it (an older structure)
    NoSchema,  // the current structure without the catalogue's schema: a
               // creation cut short, or an empty or foreign database
    Damaged,   // the server says the file is damaged
};

// One attach of the catalogue in use; `reason` says why it is not sound.
// A failure that does not say the file is damaged is raised as it came.
ECatalogueState JudgeCatalogue(FBL::IGDS* gds, const CWideString& server, const QzPath& database,
                               const CWideString& user, const CWideString& password, int requiredODS,
                               CWideString& reason)
{
    try
    {
        FBL::Database attached(gds->DatabaseFactory(server, DatabaseHostPath(database), user, password));
        if (!attached)
            ThrowNoObject(QZDB_SOURCE_LINE());
        ConnectWithinBound(attached.intf());
        const int ods = attached->ODSMajor();
        const bool schema = ods >= requiredODS && CarriesCurrentSchema(attached.intf());
        const bool older = ods >= requiredODS && !schema && ProbeGeneration(attached.intf()) == EDBGeneration::Older;
        attached->Disconnect();
        if (ods < requiredODS)
        {
            reason = u"ODS version " + Decimal(ods);
            return ECatalogueState::Unusable;
        }
        if (older)
        {
            reason = u"the database carries the older generation's catalogue";
            return ECatalogueState::Unusable;
        }
        if (!schema)
        {
            reason = u"the database carries no catalogue";
            return ECatalogueState::NoSchema;
        }
        return ECatalogueState::Sound;
    }
    catch (const FBL::Exception& e)
    {
        if (!IsDamagedFile(e))
            throw;
        reason = ExceptionText(e);
        return ECatalogueState::Damaged;
    }
}

// The server may finish a restore of a damaged backup without an error and
// leave no file, or an empty or foreign database. The restored file counts
// only when it attaches as it is (no repair may create it), has the
// current structure and carries the catalogue's schema; `reason` says why
// not.
bool RestoredDatabaseIsSound(FBL::IGDS* gds, const CWideString& server, const QzPath& database,
                             const CWideString& user, const CWideString& password, int requiredODS,
                             CWideString& reason)
{
    if (!PathExists(database.GetPath()))
    {
        reason = u"the restore left no database file";
        return false;
    }
    try
    {
        return JudgeCatalogue(gds, server, database, user, password, requiredODS, reason) == ECatalogueState::Sound;
    }
    catch (const FBL::Exception& e)
    {
        reason = ExceptionText(e);
        return false;
    }
}

// The server's backup of `databasePath` into `backupPath`, whose folder is
// `folder` (secured): the file is found through the handle once the server
// is done.
void ServerBackup(CDBAccessMap& map, const platform::ServerFolderHandle& folder, const QzPath& databasePath,
                  const QzPath& backupPath)
{
    CDBAccess::Log(3, u"CDBAccessMap::Backup : " + databasePath.GetPath() + u" to " + backupPath.GetPath() + u"\n");
    // The server reads the catalogue under its own account: one that root
    // left its own (copied, restored) is handed over first.
    HandDatabaseFolderToServer(databasePath.GetPath());
    const std::string hostBackup = RequireHostOf(backupPath.GetPath(), u"CDBAccessMap::Backup");
    const std::string hostDatabase = RequireHostOf(databasePath.GetPath(), u"CDBAccessMap::Backup");
    FBL::Service service(map.MakeService(map.GetUser(), map.GetPasssword()));
    if (!service)
        ThrowNoObject(QZDB_SOURCE_LINE());
    ConnectWithinBound(service.intf());
    service->Backup(CWideString::FromUtf8(hostDatabase), CWideString::FromUtf8(hostBackup), FBL::bkVerbose);
    // Only an output read to its end, with the closing line, tells that the
    // server finished the file.
    size_t lines = 0;
    bool finished = false;
    const CWideString first = ReadServiceOutput(service.intf(), lines, kBackupFinishedLine, &finished);
    CDBAccess::Log(3, u"Backup returned : " + first + u" (" + Decimal(static_cast<int64_t>(lines)) + u" lines)\n");
    service->Disconnect();
    platform::ServerFolderHandle::Entry made;
    if (!finished || !folder.Find(NameOf(backupPath), made) || made.folder || made.size == 0)
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Backup"),
                                     u"The backup stopped before its end: " + backupPath.GetPath(), QZDB_E_FAIL);
}

// What another account put at the catalogue's name while the copy a
// restore kept waits beside it (a fifo, socket, device, folder or link) is
// no catalogue, and the server would open it: it goes aside unopened, and
// the copy then takes the name as it takes a missing catalogue's. Answers
// the words of what was moved, for the line of the put-back; what cannot
// be moved is named in a line of its own and ends the login.
CWideString MovePlantAtCatalogue(CCatalogueKeeper& keeper, const QzPath& database, const QzPath& temp)
{
    platform::FileIdentity copy;
    if (!CCatalogueKeeper::Judge(temp.GetPath(), copy))
        return CWideString();
    CWideString said;
    MovePlantAtCatalogueOrRefuse(
        keeper, database,
        u"A restore of " + HostPathOf(database.GetPath()) + u" left the database kept as " +
            HostPathOf(temp.GetPath()) + u", and ",
        u"; move it away, then log in again: the kept one then goes back under its name",
        u"; the service moves it and puts the kept one back when it starts (\"telu -register\")",
        ReportRestoreEvent, said);
    return said;
}

// The database server stopped to free a file it holds open: when the move it
// was stopped for still fails, it is started again, so that no failed move
// leaves it stopped (it was running, or it could not have held the file).
class CServerStoppedForMove
{
public:
    CServerStoppedForMove(CDBAccessMap& map, const char16_t* caller) : m_map(map), m_caller(caller) {}
    CServerStoppedForMove(const CServerStoppedForMove&) = delete;
    CServerStoppedForMove& operator=(const CServerStoppedForMove&) = delete;
    bool Stopped() const { return m_stopped; }
    void Stop()
    {
        if (m_stopped)
            return;
        CErrorStatus shutdown(QZDB_E_FAIL);
        m_stopped = m_map.ShutdownServer(shutdown) >= 0;
    }
    void StartAgain()
    {
        if (!m_stopped)
            return;
        m_stopped = false;
        CErrorStatus start(QZDB_E_FAIL);
        if (m_map.RestartServer(start, false) != 1)
            CDBAccess::Log(1, CWideString(m_caller) + u" : the database server stopped for the move could not be "
                                                      u"started again: " +
                                  OneLine(start.GetText()) + u"\n");
    }

private:
    CDBAccessMap& m_map;
    const char16_t* m_caller;
    bool m_stopped = false;
};

}  // namespace

void CDBAccessMap::Backup(const QzPath& databasePath, const QzPath& backupPath)
{
    // The server (its own account) writes the file: only in a folder where
    // no other account can swap the name for a link meanwhile.
    const platform::ServerFolderHandle folder = SecureBackupFolder(*this, backupPath.GetFolder(), false);
    ServerBackup(*this, folder, databasePath, backupPath);
}

int32_t CDBAccessMap::QZDBAutoBackupFile(int32_t dated, const QzPath& databasePath)
{
    CDBAccess* connection = GetThreadAccess(true);
    if (connection == nullptr)
        return QZDB_E_OUTOFMEMORY;
    CDBAccessRef hold(connection);
    CErrorStatus status(QZDB_E_FAIL);
    // The caller's text once the disk was found full: the event log's line,
    // not the server's I/O error (that goes to the trace).
    CWideString fullText;
    for (;;)
    {
        try
        {
            const QzPath folder = BackupFolder(databasePath);
            // Every rename and removal below goes through this one handle
            // (for dated backups, the one of the folder inside).
            platform::ServerFolderHandle backups = SecureBackupFolder(*this, folder.GetPath(), true);
            // The backup is made under a name of its own and takes its place
            // only once it is complete: a failed one moves no kept backup.
            auto makeSound = [&](const QzPath& name) {
                const QzPath unfinished(name.GetPath() + kUnfinishedSuffix);
                ClearName(backups, unfinished, u"CDBAccessMap::QZDBAutoBackupFile");
                try
                {
                    ServerBackup(*this, backups, databasePath, unfinished);
                }
                catch (...)
                {
                    // Told while the unfinished file still takes the room
                    // it found, once for the retries of one call.
                    if (fullText.IsEmpty() && platform::IsVolumeFull(unfinished.GetFolder()))
                        fullText = u"A backup of " + databasePath.GetPath() + u" failed: " +
                                   ReportFullDisk(databasePath, u"backup", unfinished.GetFolder());
                    backups.DeleteIn(NameOf(unfinished));
                    throw;
                }
                // Named only once the server's job let go of it: under load
                // its close comes after its answer.
                const std::string host = HostOf(unfinished.GetPath());
                if (!host.empty())
                    platform::WaitUntilLetGo(host, CCatalogueKeeper::WaitLeft(kServerJobLetGo));
                return unfinished;
            };
            if (dated != 0)
            {
                QzPath datedFolder(folder);
                datedFolder.AppendFolder(u"DBBackup");
                // Made through the outer folder's handle: never in a folder
                // that a link at the outer name leads to.
                std::string reason;
                platform::ServerFolderHandle inner;
                const uint32_t error = inner.EnsureIn(backups, "DBBackup", true, reason);
                if (error != 0)
                    RefuseBackupFolder(datedFolder.GetPath(), reason, error);
                ReportClearedBackupFolder(datedFolder.GetPath(), reason);
                backups = std::move(inner);
                platform::SYSTEMTIME now;
                platform::GetSystemTime(now);
                QzPath candidate;
                bool found = false;
                for (int i = 0; i < 100 && !found; ++i)
                {
                    CWideString name;
                    name.Format(u"DBBackup\\BRENVO_%04i_%02i_%02i_%i.FBK", now.wYear, now.wMonth, now.wDay, i);
                    candidate.SetPath(folder.GetPath() + name);
                    platform::ServerFolderHandle::Entry entry;
                    found = !backups.Find(NameOf(candidate), entry);
                }
                if (!found)
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::QZDBAutoBackupFile"),
                                                 CWideString(u"Could not find free file"), QZDB_E_FAIL);
                const QzPath made = makeSound(candidate);
                if (!backups.MoveIn(NameOf(made), NameOf(candidate), false))
                {
                    const CWideString why = WhyNotNamed(made);
                    backups.DeleteIn(NameOf(made));
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::QZDBAutoBackupFile"),
                                                 u"Could not name the backup " + candidate.GetPath() + why,
                                                 QZDB_E_FAIL);
                }
            }
            else
            {
                const QzPath slot1 = RotatingSlot(folder, 1);
                const QzPath made = makeSound(slot1);
                // Each slot moves up one; the first move that fails stops the
                // rotation, since every later one would overwrite a slot that
                // has not moved on. The new backup then takes no slot.
                // A folder in a slot is no backup and never moves.
                const auto moveUp = [&](const QzPath& from, const QzPath& to) {
                    platform::ServerFolderHandle::Entry entry;
                    if (!backups.Find(NameOf(from), entry))
                        return;
                    if (!entry.folder && backups.MoveIn(NameOf(from), NameOf(to), true))
                        return;
                    const uint32_t error = entry.folder ? platform::ERROR_ACCESS_DENIED : platform::GetLastError();
                    backups.DeleteIn(NameOf(made));
                    const CWideString text = u"The backup " + from.GetPath() + u" could not be moved to " +
                                             to.GetPath() + u" (error " + Decimal(error) +
                                             u"): the new backup was not kept, every older one was";
                    platform::ReportEvent(kEventSource, platform::EVENTLOG_ERROR_TYPE, text);
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::QZDBAutoBackupFile"), text,
                                                 QZDB_E_FAIL);
                };
                const QzPath slot7 = RotatingSlot(folder, 7);
                const QzPath slot6 = RotatingSlot(folder, 6);
                if (MissingOrOld(backups, slot7))
                    moveUp(slot6, slot7);
                QzPath target;
                if (MissingOrOld(backups, slot6))
                    target = slot6;
                for (int32_t n = 5; n >= 1; --n)
                {
                    const QzPath slot = RotatingSlot(folder, n);
                    if (!target.IsEmpty())
                        moveUp(slot, target);
                    target = slot;
                }
                if (!backups.MoveIn(NameOf(made), NameOf(slot1), true))
                {
                    const CWideString why = WhyNotNamed(made);
                    backups.DeleteIn(NameOf(made));
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::QZDBAutoBackupFile"),
                                                 u"Could not name the backup " + slot1.GetPath() + why, QZDB_E_FAIL);
                }
            }
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status) && status.CanRetry())
                continue;
            CDBAccess::Log(1, u"CDBAccessMap::QZDBAutoBackupFile could not handle : " + ExceptionText(e) + u"\n");
            if (!fullText.IsEmpty())
            {
                status.GetTextStream() = fullText;
                connection->StoreErrorText(status);
            }
            return FailedStatus(status);
        }
    }
}

int32_t CDBAccessMap::QZDBAutoBackup(int32_t dated, int32_t allUsers)
{
    CDBAccess::Log(3, u"CDBAccessMap::QZDBAutoBackup : " + Decimal(dated) + u" , " + Decimal(allUsers) + u"\n");
    if (allUsers != 0 && IsUserDependent())
    {
        int32_t result = QZDB_OK;
        platform::RegKey users;
        if (platform::RegKey::Open(platform::RegRoot::Users, CWideString(), platform::KEY_READ, users) != 0)
            return QZDB_E_FAIL;
        CWideString user;
        for (uint32_t i = 0; users.EnumKey(i, user) == 0; ++i)
        {
            CWideString location;
            if (RegQueryValueDB(u"DBLocation", location, user + u"\\" + kConfigKey, platform::RegRoot::Users) < 0)
            {
                CDBAccess::Log(2, u"CDBAccessMap::QZDBAutoBackup : Could not read DBDir from user " + user + u"\n");
                continue;
            }
            // The stored folder may hold %VAR% like the machine's does.
            CWideString folder = ExpandEnvironmentText(location);
            QzPath::AddBackslash(folder);
            QzPath path(folder);
            path.SetNameExt(kDatabaseFileName);
            const uint32_t attributes = platform::GetFileAttributes(path.GetPath());
            if (attributes != platform::INVALID_FILE_ATTRIBUTES &&
                (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 && QZDBAutoBackupFile(dated, path) < 0)
                result = QZDB_E_FAIL;
        }
        return result;
    }
    try
    {
        VerifyDBFolder();
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, u"CDBAccessMap::QZDBAutoBackup : GetDBFile excepts : " + ExceptionText(e) + u"\n");
        return QZDB_E_FAIL;
    }
    return QZDBAutoBackupFile(dated, GetDatabaseFile());
}

int32_t CDBAccessMap::BackupTo(const char16_t* backupPath)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CDBAccessMap& map = *global.map;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = map.GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    CDBAccessRef hold(connection);
    for (;;)
    {
        try
        {
            map.VerifyDBFolder();
            const QzPath database = map.GetDatabaseFile();
            CDBAccess::Log(3, u"CDBAccessMap::BackupTo : " + database.GetPath() + u"\n");
            const uint32_t attributes = platform::GetFileAttributes(database.GetPath());
            if (attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0)
            {
                map.Backup(database, QzPath(backupPath != nullptr ? backupPath : u""));
                return QZDB_OK;
            }
            if (attributes != platform::INVALID_FILE_ATTRIBUTES)
                CDBAccess::Log(2, u"CDBAccessMap::BackupTo DB-files-path is directory\n");
            else
                CDBAccess::Log(2, u"CDBAccessMap::BackupTo DB-files coes not exist\n");
            return QZDB_E_FAIL;
        }
        catch (const FBL::Exception& e)
        {
            if (connection->HandleException(e, status) && status.CanRetry())
                continue;
            CDBAccess::Log(1, u"CDBAccessMap::CDBAccessMap::BackupTo could not handle : " + ExceptionText(e) + u"\n");
            return FailedStatus(status);
        }
    }
}

int32_t CDBAccessMap::GetBackupFileName(int32_t n, CWideString& out)
{
    QzPath database;
    const int32_t result = QZDBGetDatabaseFilePath(database);
    if (result < 0)
        return result;
    out = RotatingSlot(BackupFolder(database), n).GetPath();
    return result;
}

CWideString CDBAccessMap::KeptFileContent(const CWideString& path)
{
    // The server writes the header of every database it attaches: the rows
    // are read from a copy beside the file (where the server may open
    // databases), which goes again; the kept file is only read.
    if (::geteuid() != 0)
        return CWideString(u"its rows are read by root's programs only");
    const std::string host = HostOf(path);
    const std::string scratch = host.empty() ? std::string() : platform::PrivateCopyName(host);
    if (host.empty() || !platform::CopyToNewFile(host, scratch))
        return u"its rows cannot be read: it could not be copied to be read (error " +
               Decimal(platform::GetLastError()) + u")";
    struct Scratch
    {
        const std::string& path;
        ~Scratch() { platform::RemoveHostFile(path); }
    } remove{scratch};
    platform::HandFileToDatabaseServer(scratch);
    try
    {
        FBL::Database attached(GetGDS()->DatabaseFactory(GetConnectServer(), CWideString::FromUtf8(scratch), GetUser(),
                                                         GetPasssword()));
        if (!attached)
            ThrowNoObject(QZDB_SOURCE_LINE());
        ConnectWithinBound(attached.intf());
        const int ods = attached->ODSMajor();
        int64_t files = 0;
        const bool table = ods >= m_requiredODS && CountMediaFiles(attached.intf(), files);
        const bool older = table && ProbeGeneration(attached.intf()) == EDBGeneration::Older;
        attached->Disconnect();
        if (ods < m_requiredODS)
            return u"its rows cannot be read: the on-disk structure of an older version (ODS " + Decimal(ods) + u")";
        if (!table)
            return CWideString(u"no catalogue: it has no table of media files");
        return Decimal(files) + (files == 1 ? u" media file" : u" media files") +
               (older ? u" of the older generation's catalogue" : u"");
    }
    catch (const FBL::Exception& e)
    {
        if (IsServerAway(e))
            return CWideString(u"its rows cannot be read while the database server is not running");
        CWideString text = OneLine(ExceptionText(e));
        // The copy's name means nothing to the reader.
        text.Replace(CWideString::FromUtf8(scratch), HostPathOf(path));
        return (IsDamagedFile(e) ? u"damaged, its rows cannot be read: " : u"its rows cannot be read: ") + text;
    }
    catch (const std::exception& e)
    {
        // The line names the file all the same.
        return u"its rows cannot be read: " + CWideString::FromUtf8(e.what());
    }
}

void CDBAccessMap::SetRestoreStepHook(RestoreStepHook hook)
{
    g_restoreStepHook.store(hook);
}

bool CDBAccessMap::PutBackKeptDatabase(const QzPath& temp, const QzPath& database, CErrorStatus& status,
                                       int shutdownAfter, bool scheduleAtRestart, CWideString* keptAs,
                                       const platform::FileIdentity* ownOutput,
                                       const platform::FileIdentity* judged)
{
    CCatalogueKeeper keeper(database.GetPath());
    if (keeper.Refused())
    {
        // Without the lock nothing is deleted or moved.
        status.GetTextStream() += keeper.Refusal() + u"\n";
        status.SetStatus(QZDB_E_DATABASE_IN_USE);
        return false;
    }
    platform::FileIdentity copy;
    // A file under the database's name may hold rows: only the one judged
    // (none: the one found now, a restore's unproven output) is kept under
    // a name of its own before the copy takes the name, never replaced; one
    // that came or changed since is left alone (1006).
    const auto putBack = [&] {
        if (!CCatalogueKeeper::Judge(temp.GetPath(), copy))
            return false;
        platform::FileIdentity now;
        if (!CCatalogueKeeper::Judge(database.GetPath(), now))
            return keeper.Move(temp.GetPath(), database.GetPath(), copy);
        if (ownOutput != nullptr)
        {
            // The restore's own unsound output goes; the copy then takes
            // the name it left, never another file's. A file another
            // process made at the name is no attempt's output.
            if (!SameFile(*ownOutput, now))
            {
                platform::SetLastError(platform::ERROR_ALREADY_EXISTS);
                return false;
            }
            return keeper.Delete(database.GetPath(), now) && keeper.Move(temp.GetPath(), database.GetPath(), copy);
        }
        CWideString aside, failure;
        if (!keeper.Replace(database.GetPath(), judged != nullptr ? *judged : now, temp.GetPath(), copy, aside,
                            failure))
        {
            if (!failure.IsEmpty())
                status.GetTextStream() += failure + u"\n";
            if (!aside.IsEmpty() && keptAs != nullptr)
                *keptAs = aside;
            return false;
        }
        CDBAccess::Log(2, u"CDBAccessMap::PutBackKeptDatabase : " + database.GetPath() + u" is kept as " + aside +
                              u"\n");
        if (keptAs != nullptr)
            *keptAs = aside;
        return true;
    };
    // Each refusal is traced; the caller's text has each sentence once, not
    // once per retry.
    CWideString told;
    // The server is stopped only when it is what holds the file, and a
    // server stopped here runs again when the copy cannot go back.
    CServerStoppedForMove server(*this, u"CDBAccessMap::PutBackKeptDatabase");
    // Retried at most the wait bound (what is left of the command's), each
    // retry with its looks for holders: a copy held open for good, or a
    // machine of many processes, ends the put-back within it.
    const auto begun = std::chrono::steady_clock::now();
    const auto until = begun + CCatalogueKeeper::WaitLeft(platform::WaitBound());
    for (int retry = 0; !putBack(); ++retry)
    {
        const uint32_t error = platform::GetLastError();
        // Who holds the file the refusal was for, looked for now.
        const platform::FileHolder holder = error == platform::ERROR_SHARING_VIOLATION
                                                ? HolderOf({database.GetPath(), temp.GetPath()})
                                                : platform::FileHolder();
        const CWideString failed = u"CDBAccessMap::BackupTo could not copy backup to db-file. Last error: " +
                                   Decimal(error) +
                                   (error == platform::ERROR_SHARING_VIOLATION ? u" (" + HeldOpenText(holder) + u")"
                                                                               : CWideString()) +
                                   u"\n";
        // A file that changed or came since the caller judged it, or a name
        // taken meanwhile, is judged again by the next login, not retried
        // here. A file judged here, under the keeper's lock, that changes
        // before it is moved (the restore's own output, or what a dead
        // restore left) is the server still writing it: waited for as a
        // file the server holds open.
        const bool stillWritten =
            error == platform::ERROR_FILE_INVALID && (ownOutput != nullptr || judged == nullptr);
        const bool final = (error == platform::ERROR_FILE_INVALID && !stillWritten) ||
                           error == platform::ERROR_ALREADY_EXISTS || (keptAs != nullptr && !keptAs->IsEmpty());
        const auto now = std::chrono::steady_clock::now();
        const bool spent = now >= until;
        if (retry == 100 || spent || final)
        {
            // The next start moves it only if it is still the copy judged now.
            if (scheduleAtRestart && !final && CCatalogueKeeper::Judge(temp.GetPath(), copy))
                keeper.MoveAtRestart(temp.GetPath(), database.GetPath(), copy);
            CDBAccess::Log(2, failed);
            if (failed != told)
                status.GetTextStream() += failed;
            // Past the bound the text says how long it was waited for.
            if (spent && !final)
            {
                const CWideString waited =
                    u"The kept database waited " +
                    Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(now - begun)) +
                    u" in all for the file to be let go.\n";
                CDBAccess::Log(2, waited);
                status.GetTextStream() += waited;
            }
            status.SetStatus(error == platform::ERROR_SHARING_VIOLATION ? QZDB_E_DATABASE_IN_USE : QZDB_E_FAIL);
            server.StartAgain();
            return false;
        }
        CurrentRetryTiming().Sleep(static_cast<uint32_t>(std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count(), 0, 100)));
        const CWideString& text = failed;
        CDBAccess::Log(2, text);
        if (text != told)
            status.GetTextStream() += text;
        told = text;
        if (error == platform::ERROR_FILE_NOT_FOUND)
        {
            status.SetStatus(QZDB_E_FAIL);
            server.StartAgain();
            return false;
        }
        if (error == platform::ERROR_SHARING_VIOLATION || stillWritten)
        {
            // The server may still have the unfinished file open: stopping
            // it lets the file go. Another holder is waited for.
            status.SetStatus(QZDB_E_DATABASE_IN_USE);
            if (retry >= shutdownAfter && !server.Stopped() && (stillWritten || HeldByServer(holder)))
                server.Stop();
        }
        else
            status.SetStatus(QZDB_E_FAIL);
    }
    platform::SyncFolder(HostOf(database.GetFolder()));
    return true;
}

void CDBAccessMap::FinishWithoutRecord(const QzPath& database, const QzPath& temp, const QzPath& recordPath,
                                       const CWideString& planted)
{
    // The record's name is root's alone, and a restore needs it free: what
    // another account left there goes, where this process may remove it.
    const std::string hostRecord = HostOf(recordPath.GetPath());
    std::string entry;
    if (!hostRecord.empty() && !platform::ClearRecordName(hostRecord, entry))
        CDBAccess::Log(2, u"CDBAccessMap::FinishInterruptedRestore : ignored " + recordPath.GetPath() + u", " +
                              CWideString::FromUtf8(entry) + u"\n");
    platform::WIN32_FILE_ATTRIBUTE_DATA kept;
    if (!platform::GetFileAttributesEx(temp.GetPath(), kept) ||
        (kept.dwFileAttributes & (platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return;
    const std::string identity = KeptCopyIdentity(kept);
    {
        CCritSectLock lock(m_lock);
        if (identity == m_keptCopyBesideSound)
            return;
    }
    // A catalogue root copied or restored is the server's before the
    // server is asked about it: refused for its owner, it is not judged.
    HandDatabaseFolderToServer(database.GetPath());
    CWideString reason = u"it is missing";
    // The file judged is the one acted on: taken before the server looks
    // at it, so that a file written meanwhile is told from it.
    platform::FileIdentity judged;
    const bool missing = !CCatalogueKeeper::Judge(database.GetPath(), judged) && !PathExists(database.GetPath());
    ECatalogueState state = ECatalogueState::Damaged;
    if (!missing)
    {
        const auto judge = [&] {
            try
            {
                state = JudgeCatalogue(GetGDS(), GetConnectServer(), database, GetUser(), GetPasssword(),
                                       GetRequiredODS(), reason);
                return true;
            }
            catch (const FBL::Exception& e)
            {
                // Whatever keeps the file from opening is the caller's to
                // handle, as it would be without a copy; the copy stays. A
                // server not started yet has not looked at the file: nothing
                // is said of it.
                if (!IsServerAway(e))
                {
                    NameKeptCopyLeft(database, temp, identity, ExceptionText(e));
                    throw;
                }
                // Only root puts the copy back: another account's login
                // starts the server through its recovery, as before.
                if (::geteuid() != 0)
                    throw;
                return false;
            }
        };
        if (!judge())
        {
            // A root login that finds the server stopped starts it, as its
            // recovery would, and judges then: the first login puts the copy
            // back, not the next.
            CErrorStatus start(QZDB_E_FAIL);
            if (RestartServer(start, false) != 1)
            {
                const CWideString text =
                    NameKeptCopyLeft(database, temp, identity,
                                     u"the database server is not running and could not be started: " +
                                         OneLine(start.GetText()) + u"; it is judged at the next login");
                throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), text,
                                             QZDB_E_SERVER_NOT_STARTED);
            }
            if (!judge())
            {
                const CWideString text = NameKeptCopyLeft(
                    database, temp, identity,
                    u"the database server does not answer: it is judged again at the next login");
                throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), text,
                                             QZDB_E_SERVER_UNREACHABLE);
            }
        }
        if (state == ECatalogueState::Sound)
        {
            // A restore that finished but could not remove its copy: the
            // catalogue in use stays, the next restore keeps the copy under
            // a name of its own. Said once, with the copy's date.
            CDBAccess::Log(2, u"CDBAccessMap::FinishInterruptedRestore : " + temp.GetPath() + u" left beside " +
                                  database.GetPath() + u", which opens\n");
            {
                CCritSectLock lock(m_lock);
                m_keptCopyBesideSound = identity;
            }
            {
                std::lock_guard guard(g_besideSoundLock);
                std::string& named = g_besideSoundNamed[database.GetPath().ToU16String()];
                if (named == identity)
                    return;
                named = identity;
            }
            ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                               u"A restore of " + HostPathOf(database.GetPath()) + u" left the database kept as " +
                                   CCatalogueKeeper::Describe(temp.GetPath(), this) + u" beside the catalogue in use, " +
                                   u"which is sound: the kept one is not in use. To use it instead, stop the " +
                                   u"service, move " + HostPathOf(database.GetPath()) +
                                   u" aside and give the kept one its name");
            return;
        }
        if (state == ECatalogueState::Unusable)
        {
            // An older generation: the login says what it lacks.
            NameKeptCopyLeft(database, temp, identity, reason);
            return;
        }
        RestoreStep(12);
        // A file that a process holds open or that changed while it was
        // judged (a copy or a write still at work) is no damaged file: it is
        // judged again at the next login.
        if (!CCatalogueKeeper::Unchanged(database.GetPath(), judged))
        {
            // Said to the caller too: the attach that would follow fails on
            // the unfinished file with the server's own words.
            platform::FileIdentity now;
            const bool held = CCatalogueKeeper::Judge(database.GetPath(), now) && now == judged;
            const CWideString text = NameKeptCopyLeft(
                database, temp, identity,
                u"it is being written or copied: it is judged again at the next login" +
                    (held ? u" (" + HeldOpenText(HolderOf({database.GetPath()})) + u")" : CWideString()));
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), text,
                                         QZDB_E_DATABASE_IN_USE);
        }
    }
    // The reason may run over lines: it goes to the trace, the event is one
    // line.
    CDBAccess::Log(2, u"CDBAccessMap::FinishInterruptedRestore : " + database.GetPath() + u" cannot be opened: " +
                          reason + u"\n");
    const CWideString start = u"A restore of " + HostPathOf(database.GetPath()) +
                              u" left no record that can be used, and " +
                              (!planted.IsEmpty()                        ? planted
                               : missing                                 ? CWideString(u"the database is missing")
                               : state == ECatalogueState::NoSchema ? CWideString(u"the database carries no catalogue")
                                                                         : CWideString(u"the database cannot be opened"));
    if (::geteuid() != 0)
    {
        // Only root renames in the catalogue's folder: the service puts the
        // copy back when it starts.
        platform::ServiceControl().StartService(kTeluServiceName);
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"),
                                     start + u": the database kept as " + HostPathOf(temp.GetPath()) +
                                         u" goes back when the service starts (\"telu -register\")",
                                     QZDB_E_DATABASE_IN_USE);
    }
    CErrorStatus status(QZDB_E_FAIL);
    CWideString damagedAs;
    // A catalogue judged missing has the identity of none: a file that
    // came since is not the one judged.
    const platform::FileIdentity none;
    if (!PutBackKeptDatabase(temp, database, status, 0, false, &damagedAs, nullptr, missing ? &none : &judged))
    {
        const bool held = status.GetStatus() == QZDB_E_DATABASE_IN_USE;
        const CWideString text = start +
                                 (damagedAs.IsEmpty() ? CWideString() : u", and is kept as " + HostPathOf(damagedAs)) +
                                 u"; the database kept as " + HostPathOf(temp.GetPath()) + u" could not be put back: " +
                                 OneLine(status.GetText()) +
                                 (held ? u"; it goes back at the next login once the file is let go" : CWideString());
        ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE, text);
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), text, QZDB_E_DATABASE_IN_USE);
    }
    SetStartupDone(false);
    ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                       start + (planted.IsEmpty() ? u": " : u"; ") +
                           (damagedAs.IsEmpty() ? CWideString() : u"it is kept as " + HostPathOf(damagedAs) + u", and ") +
                           u"the database kept as " + HostPathOf(temp.GetPath()) + u" is back in place" +
                           (damagedAs.IsEmpty() ? CWideString()
                                                : u"; the file kept, " + CCatalogueKeeper::Describe(damagedAs, this) +
                                                      u", is brought back by stopping the service, moving " +
                                                      HostPathOf(database.GetPath()) + u" aside and giving the kept file " +
                                                      u"its name"));
}

CWideString CDBAccessMap::NameKeptCopyLeft(const QzPath& database, const QzPath& temp, const std::string& identity,
                                           const CWideString& reason)
{
    const CWideString databaseHost = HostPathOf(database.GetPath());
    const CWideString cannot = u", and " + databaseHost + u" cannot be used now (" + OneLine(reason) +
                               u"): both stay as they are. Once " + databaseHost +
                               u" opens, the kept one is not needed; to use the kept one instead, move " +
                               databaseHost + u" aside and log in again";
    const CWideString line =
        u"A restore of " + databaseHost + u" left the database kept as " + HostPathOf(temp.GetPath());
    {
        CCritSectLock lock(m_lock);
        if (identity == m_keptCopyLeftNamed)
            return line + cannot;
        m_keptCopyLeftNamed = identity;
    }
    ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                       line + u" " + CCatalogueKeeper::Content(temp.GetPath(), this) + cannot);
    return line + cannot;
}

void CDBAccessMap::FinishInterruptedRestore(const QzPath& database, bool forRestore)
{
    if (!m_unfinishedBackupsRemoved.exchange(true))
        RemoveUnfinishedBackups(database);
    // The restoring map's own record (its connection to the restored file).
    // A restore's files lie beside the catalogue alone: a map on another
    // file of its folder (a conversion's working file) never takes its copy.
    if (m_restoring || database.GetNameExt().CompareNoCase(kDatabaseFileName) != 0)
        return;
    // What a restore's attempt left (its job ended after its connection was
    // cut, or its process died) is judged once per map; looked for without
    // the keeper first.
    if (!m_unfinishedCataloguesJudged.load() && UnfinishedCataloguesLeft(database.GetPath()))
    {
        CCatalogueKeeper keeper(database.GetPath());
        if (keeper.Held())
            RemoveUnfinishedCatalogues(keeper, database.GetPath());
    }
    m_unfinishedCataloguesJudged.store(true);
    QzPath recordPath(database);
    recordPath.SetNameExt(kRestoreRecordName);
    QzPath temp(database);
    temp.SetNameExt(kTempRestoreName);
    // Nothing a restore left: nothing to judge, no lock to wait for.
    if (!PathExists(temp.GetPath()) && !PathExists(recordPath.GetPath()))
        return;
    // Judged and acted on inside the keeper: a process that waited for it
    // judges what the one before it left.
    CCritSectLock lock(m_lock);
    CCatalogueKeeper keeper(database.GetPath());
    if (keeper.Refused())
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::Login"), keeper.Refusal(), QZDB_E_DATABASE_IN_USE);
    // A fifo, socket, device, folder or link another account put at the
    // copy's name holds no database: root moves it aside unopened, in one
    // line (a restore could keep no copy there); another account's login
    // leaves it, unopened, to root's.
    if (CWideString planted; ::geteuid() == 0 &&
                             keeper.MovePlantAside(temp.GetPath(), planted) != CCatalogueKeeper::EPlant::None)
        ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                           u"No copy of the catalogue is kept as " + HostPathOf(temp.GetPath()) + u": " + planted);
    const std::string hostRecord = HostOf(recordPath.GetPath());
    CRestoreRecord record;
    bool held = false;
    if (hostRecord.empty() || !record.Open(hostRecord, false, held))
    {
        if (held)
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"),
                                         u"A restore of " + database.GetPath() + u" is running", QZDB_E_DATABASE_IN_USE);
        if (!hostRecord.empty() && platform::IsRootsRecordFile(hostRecord))
        {
            // Root's unfinished restore: only root can undo it, and the file
            // under the database's name may be the unfinished one. The
            // service undoes it when it starts.
            platform::ServiceControl().StartService(kTeluServiceName);
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"),
                                         u"A restore of " + database.GetPath() + u" did not finish yet",
                                         QZDB_E_DATABASE_IN_USE);
        }
        // No record, or nothing this program wrote at its name: the files
        // decide.
        FinishWithoutRecord(database, temp, recordPath, MovePlantAtCatalogue(keeper, database, temp));
        return;
    }
    // A record made but never written: the restore stopped before it began.
    if (record.IsEmpty() && !PathExists(temp.GetPath()))
    {
        record.Remove();
        return;
    }
    // Only a record that says so counts as one written before the move: one
    // that cannot be read counts as a restore under way, whose kept copy is
    // the one to trust.
    const std::string phase = record.Phase();
    const bool moving = phase == kPhaseMoving;
    const bool teluWasRunning = record.TeluWasRunning();
    // A restore that finished keeps what is under the catalogue's name.
    const CWideString planted =
        phase == kPhaseRestored ? CWideString() : MovePlantAtCatalogue(keeper, database, temp);
    CWideString outcome;
    if (phase == kPhaseRestored)
    {
        if (PathExists(temp.GetPath()) && !keeper.DeleteAsFound(temp.GetPath()))
            CDBAccess::Log(2, u"CDBAccessMap::FinishInterruptedRestore : could not remove " + temp.GetPath() + u"\n");
        outcome = u"the restored database is in place";
    }
    else if (moving && PathExists(database.GetPath()))
        outcome = u"the database had not been moved; nothing was changed";
    else if (!PathExists(temp.GetPath()))
    {
        if (!PathExists(database.GetPath()))
        {
            const CWideString text = u"A restore of " + database.GetPath() + u" did not finish, and neither the " +
                                     u"database nor its copy " + temp.GetPath() + u" is there";
            if (forRestore)
            {
                // The restore about to run puts a database in place: nothing
                // is left that the record could bring back.
                ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE, text + u"; the new restore replaces it");
                record.Remove();
                return;
            }
            ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE, text);
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"),
                                         text + u". Restore a backup to go on: nothing is left that it could "
                                                u"replace.",
                                         QZDB_E_DATABASE_CORRUPT);
        }
        outcome = u"the database had already been put back";
    }
    else
    {
        // What lies under the database's name was never proven sound: the
        // copy kept aside replaces it.
        CErrorStatus status(QZDB_E_FAIL);
        CWideString unprovenAs;
        if (!PutBackKeptDatabase(temp, database, status, 0, false, &unprovenAs))
        {
            const CWideString text = u"A restore of " + HostPathOf(database.GetPath()) + u" did not finish" +
                                     (unprovenAs.IsEmpty() ? CWideString() : u", its file is kept as " + CCatalogueKeeper::Describe(unprovenAs, this)) +
                                     u", and the database kept as " + HostPathOf(temp.GetPath()) +
                                     u" could not be put back: " +
                                     OneLine(status.GetText());
            ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE, text);
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), text, QZDB_E_DATABASE_IN_USE);
        }
        outcome = u"the database as it was before the restore is back in place";
        if (!planted.IsEmpty())
            outcome += u"; " + planted;
        if (!unprovenAs.IsEmpty())
            outcome += u", and the file that stood under its name is kept as " +
                       CCatalogueKeeper::Describe(unprovenAs, this);
    }
    record.Remove();
    SetStartupDone(false);
    ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                       u"A restore of " + HostPathOf(database.GetPath()) + u" did not finish: " + outcome);
    // The restore had stopped the service host.
    if (teluWasRunning)
        platform::ServiceControl().StartService(kTeluServiceName);
}

int32_t CDBAccessMap::RestoreBackup(const char16_t* backupPath, int32_t traceLevel, const char16_t* tracePath,
                                    bool append)
{
    const CWideString trace = TraceHostPath(tracePath);
    CDBAccess::Login(traceLevel, trace.IsEmpty() ? nullptr : trace.GetString(), append);
    const QzPath backup(backupPath != nullptr ? backupPath : u"");
    LogBanner(u"CDBAccessMap::RestoreBackup " + backup.GetPath());
    // The restore takes the catalogue's keeper while it holds the map's
    // lock: the keeper's turn comes first, until its last look at the files.
    std::optional<CKeeperTurn> turn;
    turn.emplace();
    CCritSectLock lock(m_lock);

    // The service host is stopped for the swap and, when the restore fails,
    // left as it was found.
    platform::IServiceControl& scm = platform::ServiceControl();
    platform::ServiceStatus teluState;
    const bool teluWasRunning = scm.QueryStatus(kTeluServiceName, teluState) == 0 &&
                                teluState.currentState != platform::SERVICE_STOPPED;
    StopService(kTeluServiceName);
    Logout();

    CErrorStatus status(QZDB_E_FAIL);
    auto giveUp = [&](const CWideString& text, int32_t code) {
        CDBAccess::Log(1, u"CDBAccessMap::RestoreBackup : " + text + u"\n");
        status.GetTextStream() += text + u"\n";
        status.SetStatus(code);
        if (teluWasRunning)
            scm.StartService(kTeluServiceName);
        StoreErrorText(status);
        return FailedStatus(status);
    };
    CDBAccess::Log(3, u"Going top get GetDBFile Path\n");
    QzPath database;
    CWideString hostBackup;
    // From the first judgement until the catalogue has moved aside.
    std::optional<CCatalogueKeeper> keeper;
    try
    {
        CopyDatabaseFilePath(database);
        hostBackup = CWideString::FromUtf8(RequireHostOf(backup.GetPath(), u"CDBAccessMap::RestoreBackup"));
        RequireHostOf(database.GetPath(), u"CDBAccessMap::RestoreBackup");
        keeper.emplace(database.GetPath());
        if (keeper->Refused())
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), keeper->Refusal(),
                                         QZDB_E_DATABASE_IN_USE);
        // While the catalogue is set aside nothing takes its place: the
        // rows set aside would stay out of use.
        const CWideString setAside = SetAsideRefusal(database);
        if (!setAside.IsEmpty())
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::RestoreBackup"), setAside,
                                         QZDB_E_INSTALL_NOT_REGISTERED);
        // An earlier restore that never finished is undone first: its copy
        // is the only one of the old database.
        FinishInterruptedRestore(database, true);
    }
    catch (const FBL::Exception& e)
    {
        const auto* own = dynamic_cast<const CFBLExtensionException*>(&e);
        return giveUp(ExceptionText(e), own != nullptr ? own->GetStatus() : QZDB_E_FAIL);
    }
    QzPath temp(database);
    temp.SetNameExt(kTempRestoreName);
    QzPath recordPath(database);
    recordPath.SetNameExt(kRestoreRecordName);
    struct Restoring
    {
        explicit Restoring(bool& flag) : m_flag(flag) { m_flag = true; }
        ~Restoring() { m_flag = false; }
        bool& m_flag;
    } restoring(m_restoring);
    // The record's names are root's alone: what another account left at
    // them goes, or is named with the way out.
    for (const CWideString& name : {recordPath.GetPath(), recordPath.GetPath() + u".new"})
    {
        std::string entry;
        if (!platform::ClearRecordName(HostOf(name), entry))
            return giveUp(u"could not write " + recordPath.GetPath() + u": " + name + u" is " +
                              CWideString::FromUtf8(entry) + u"; remove it, then restore again",
                          QZDB_E_ACCESS_DENIED);
    }
    CRestoreRecord record;
    bool held = false;
    if (!record.Open(HostOf(recordPath.GetPath()), true, held))
        return giveUp(u"could not write " + recordPath.GetPath(), held ? QZDB_E_DATABASE_IN_USE : QZDB_E_FAIL);
    if (!record.Write(kPhaseMoving, teluWasRunning))
    {
        const uint32_t error = platform::GetLastError();
        // A restore that never began leaves no record behind.
        record.Remove();
        CWideString text = u"could not write " + recordPath.GetPath();
        if (error == platform::ERROR_DISK_FULL || platform::IsVolumeFull(database.GetFolder()))
            text += u": " + ReportFullDisk(database);
        return giveUp(text, QZDB_E_FAIL);
    }
    RestoreStep(1);
    CDBAccess::Log(3, u"Going to move \"" + database.GetPath() + u"\" to \"" + temp.GetPath() + u"\"\n");

    // A file that any process holds open is not moved (error 32): moving it
    // under a running attachment would lose that attachment's writes.
    // Without a database (a restore that found neither file) nothing is kept
    // aside.
    bool moved = !PathExists(database.GetPath());
    // A copy an earlier restore left beside a sound catalogue is kept under
    // a name of its own, never replaced.
    CWideString staleAs;
    if (!moved && PathExists(temp.GetPath()) && keeper->MoveAsFound(temp.GetPath(), CWideString(), &staleAs))
        ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                           u"A restore of " + HostPathOf(database.GetPath()) +
                               u" found the database an earlier restore kept as " + HostPathOf(temp.GetPath()) +
                               u": it is kept as " + CCatalogueKeeper::Describe(staleAs, this) +
                               u"; to use it, stop the service, move " + HostPathOf(database.GetPath()) +
                               u" aside and give the kept one its name");
    // Retries that end in a move are only traced: the caller's text starts
    // with what made the restore fail. A server stopped for the move and
    // the file still held runs again.
    CWideString retries;
    // Why the last attempt failed, for the event line of a refused restore.
    CWideString lastRefusal;
    CServerStoppedForMove server(*this, u"CDBAccessMap::RestoreBackup");
    for (int attempt = 1; attempt <= 10 && !moved; ++attempt)
    {
        if (keeper->MoveAsFound(database.GetPath(), temp.GetPath()))
        {
            moved = true;
            break;
        }
        const uint32_t error = platform::GetLastError();
        const platform::FileHolder holder =
            error == platform::ERROR_SHARING_VIOLATION ? HolderOf({database.GetPath()}) : platform::FileHolder();
        CurrentRetryTiming().Sleep(1000);
        const CWideString text =
            u"CDBAccessMap::BackupTo could not copy db-file top temp file. Last error: " + Decimal(error) +
            (error == platform::ERROR_SHARING_VIOLATION ? u" (" + HeldOpenText(holder) + u")" : CWideString()) + u"\n";
        CDBAccess::Log(2, text);
        retries += text;
        lastRefusal = error == platform::ERROR_SHARING_VIOLATION ? HeldOpenText(holder) : u"error " + Decimal(error);
        if (error == platform::ERROR_SHARING_VIOLATION)
        {
            status.SetStatus(QZDB_E_DATABASE_IN_USE);
            // Stopping the server frees only a file the server holds.
            if (attempt == 6 && HeldByServer(holder))
                server.Stop();
        }
        else
            status.SetStatus(QZDB_E_FAIL);
    }

    keeper.reset();
    bool connected = false;
    if (!moved)
    {
        server.StartAgain();
        status.GetTextStream() += retries;
        CDBAccess::Log(1, u"CDBAccessMap::BackupTo (no DB) could not handle : " + status.GetText() + u"\n");
        record.Remove();
        // The event log names the holder as the returned text does.
        ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE,
                           u"A restore of " + HostPathOf(database.GetPath()) +
                               u" was refused: the database could not be moved aside (" + lastRefusal +
                               u"); nothing was changed");
    }
    else
    {
        platform::SyncFolder(HostOf(database.GetFolder()));
        RestoreStep(2);
        CDBAccess::Log(3, u"done\n");
        status.SetStatus(QZDB_OK);
        SetRepairMode(true);
        // The file an attempt of this restore put at the catalogue's name
        // (none yet): only that one is ever deleted or replaced by it.
        platform::FileIdentity ownOutput;
        // What the last failed attempt did with its own file, for the
        // roll-back's line.
        CWideString attemptFile;
        // The disk was full when an attempt failed, before its file gave
        // the room back.
        bool volumeFull = false;
        int attempt = 0;
        do
        {
            ++attempt;
            CDBAccess* connection = nullptr;
            // This attempt's own file, once it has a name.
            QzPath made;
            try
            {
                // From here until the restored file is proven sound, the
                // next login puts the copy back.
                if (!record.Write(kPhaseRestoring, teluWasRunning))
                {
                    const CWideString text = u"DBRestore: could not write " + recordPath.GetPath() + u"\n";
                    CDBAccess::Log(1, text);
                    status.GetTextStream() += text;
                    status.SetStatus(QZDB_E_FAIL);
                    break;
                }
                RestoreStep(3);
                CDBAccess::Log(3, u"Going to restore with service\n");
                // Each attempt restores under a name of its own and gives the
                // file the catalogue's name only once it is proven sound: the
                // server's job of an attempt whose connection was cut may
                // still write its file, and the catalogue's name never shows
                // a half-restored one. What earlier attempts (or a restore
                // that died) left goes once no job holds it.
                made = QzPath(MakingName(database.GetPath(), ++g_restoreAttempts));
                {
                    CCatalogueKeeper attemptKeeper(database.GetPath());
                    if (attemptKeeper.Held())
                    {
                        RemoveUnfinishedCatalogues(attemptKeeper, database.GetPath());
                        // A sound file an earlier attempt named, whose
                        // connection then failed: the old database is
                        // safe in the copy. Only that file: one another
                        // process made at the name stays.
                        platform::FileIdentity now;
                        if (CCatalogueKeeper::Judge(database.GetPath(), now) && SameFile(ownOutput, now) &&
                            attemptKeeper.Delete(database.GetPath(), now))
                            ownOutput = platform::FileIdentity();
                    }
                }
                const CWideString password = GetPasssword();
                if (password.IsEmpty())
                    throw CFBLExtensionException(CWideString(u"CDBAccessMap::GetPasssword()"), CWideString(u"empty"),
                                                 QZDB_E_FAIL);
                const CWideString user = GetUser();
                FBL::Service service(MakeService(user, password));
                if (!service)
                    ThrowNoObject(QZDB_SOURCE_LINE());
                ConnectWithinBound(service.intf());
                // Verbose: only the output tells that the whole backup was read.
                const CWideString hostMade =
                    CWideString::FromUtf8(RequireHostOf(made.GetPath(), u"CDBAccessMap::RestoreBackup"));
                service->Restore(hostBackup, hostMade, 0, FBL::rsVerbose);
                size_t lines = 0;
                bool finished = false;
                ReadServiceOutput(service.intf(), lines, kRestoreFinishedLine, &finished, 4);
                service->Disconnect();
                RestoreStep(5);
                CWideString unsound = u"the restore stopped before the end of the backup";
                const bool sound = finished && RestoredDatabaseIsSound(GetGDS(), GetConnectServer(), made, user,
                                                                       password, GetRequiredODS(), unsound);
                if (sound)
                {
                    CCatalogueKeeper nameKeeper(database.GetPath());
                    CErrorStatus named(QZDB_E_FAIL);
                    if (nameKeeper.Refused())
                        unsound = nameKeeper.Refusal();
                    else if (PutMadeCatalogueInPlace(nameKeeper, made.GetPath(), database.GetPath(), named, false) != 1)
                        unsound = OneLine(named.GetText());
                    else
                    {
                        unsound.Empty();
                        CCatalogueKeeper::Judge(database.GetPath(), ownOutput);
                    }
                }
                else
                {
                    volumeFull = volumeFull || platform::IsVolumeFull(database.GetFolder());
                    attemptFile = RemoveAttemptFile(database, made);
                }
                if (!unsound.IsEmpty())
                {
                    // Restoring the same backup again gives the same file:
                    // the old database goes back.
                    const CWideString text = u"DBRestore: the restored database cannot be used: " + unsound + u"\n";
                    CDBAccess::Log(1, text);
                    status.GetTextStream() += text;
                    status.SetStatus(QZDB_E_FAIL);
                    break;
                }
                RestoreStep(6);
                // The restored file is the one to keep from here on.
                platform::SyncFolder(HostOf(database.GetFolder()));
                if (!record.Write(kPhaseRestored, teluWasRunning))
                    CDBAccess::Log(2, u"DBRestore: could not write " + recordPath.GetPath() + u"\n");
                RestoreStep(7);
                SetRepairMode(false);
                SetStartupDone(false);
                CDBAccess::Log(3, u"Done.\nGoin to open restored DB ... \n");
                connection = GetDBAccessPtr(status);
                if (connection == nullptr)
                {
                    status.SetStatus(QZDB_E_FAIL);
                    status.GetTextStream() += u"DBRestore could not get DB-object\n";
                    SetRepairMode(true);
                    continue;
                }
                connected = true;
                RestoreStep(8);
                {
                    CCatalogueKeeper last(database.GetPath());
                    if (!last.Refused() && PathExists(temp.GetPath()))
                        last.DeleteAsFound(temp.GetPath());
                }
                RestoreStep(9);
                turn.reset();
                // Done before the service host starts: its login would take
                // the record for this restore still running.
                record.Remove();
                // The service host watches the folders again, whichever
                // program restored.
                std::unique_ptr<IQzTELU> telu(CreateTeluClient());
                if (telu)
                    telu->NotifyWatchDirChanged();
                else
                {
                    CDBAccess::Log(2, u"CDBAccessMap::RestoreBackup : no server registered for QzTELU\n");
                    if (teluWasRunning)
                        scm.StartService(kTeluServiceName);
                }
                CDBAccess::Log(3, u"Restore completely succeeded!\n");
                status.SetStatus(QZDB_OK);
                return QZDB_OK;
            }
            catch (const FBL::Exception& e)
            {
                // A failed attempt's file goes at once (on a full disk, its
                // room comes back), once the server's job lets it go.
                if (!made.IsEmpty())
                {
                    volumeFull = volumeFull || platform::IsVolumeFull(database.GetFolder());
                    attemptFile = RemoveAttemptFile(database, made);
                }
                int retry = 0;
                if (connection != nullptr)
                    retry = connection->HandleException(e, status);
                else
                    retry = HandleException(e, status);
                if (retry == 1)
                {
                    SetRepairMode(true);
                    continue;
                }
                if (connection != nullptr)
                    CDBAccess::Log(1, u"CDBAccessMap::BackupTo could not handle : " + ExceptionText(e) + u"\n");
                else
                {
                    CDBAccess::Log(1, u"CDBAccessMap::BackupTo (no DB) could not handle : " + ExceptionText(e) + u"\n");
                    status.AddException(e);
                    status.EnsureFailure();
                }
                break;
            }
        } while (status.CanRetry());

        // Told as found while the unfinished file still took the room.
        if (volumeFull || platform::IsVolumeFull(database.GetFolder()))
            status.GetTextStream() = u"DBRestore: " + ReportFullDisk(database) + u"\n" + status.GetText();
        // Roll back: the old database goes back under its own name.
        CDBAccess::Log(3, u"Going to roll back.\n");
        SetRepairMode(false);
        status.EnsureFailure();
        // The record comes back first should a retry have removed it.
        record.Write(kPhaseRestoring, teluWasRunning);
        RestoreStep(10);
        // Until the copy is back (or none is left to put back), the record
        // stays for the next login to finish.
        // The file under the database's name that an attempt of this
        // restore put there, proven unsound, is replaced by the copy; a
        // file another process made there is left as it is.
        const CWideString databaseHost = HostPathOf(database.GetPath());
        const CWideString start = u"A restore of " + databaseHost + u" failed and is rolled back: ";
        const bool back = PutBackKeptDatabase(temp, database, status, 50, true, nullptr, &ownOutput);
        platform::FileIdentity found;
        if (back || (!PathExists(temp.GetPath()) && PathExists(database.GetPath())))
        {
            RestoreStep(11);
            record.Remove();
            ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                               start + u"the database as it was before the restore is in place" + attemptFile);
        }
        else if (PathExists(temp.GetPath()) && CCatalogueKeeper::Judge(database.GetPath(), found) &&
                 !SameFile(ownOutput, found))
        {
            // Made meanwhile by another process, and perhaps in use: it is
            // neither removed nor moved. The restore is over; the copy
            // stays, named with the way to use it.
            RestoreStep(11);
            record.Remove();
            ReportRestoreEvent(platform::EVENTLOG_WARNING_TYPE,
                               start + u"another process made " + CCatalogueKeeper::Describe(database.GetPath(), this) +
                                   u" meanwhile, which stays in use; the database as it was before the restore is "
                                   u"kept as " +
                                   CCatalogueKeeper::Describe(temp.GetPath(), this) + attemptFile +
                                   u". To use the kept one instead, stop the service, move " + databaseHost +
                                   u" aside and give the kept one its name");
        }
        else
            ReportRestoreEvent(platform::EVENTLOG_ERROR_TYPE,
                               start + u"the database kept as " + HostPathOf(temp.GetPath()) +
                                   u" could not be put back yet (" + OneLine(status.GetText()) + u")" + attemptFile +
                                   u"; it goes back at the next login");
        SetStartupDone(false);
    }

    if (teluWasRunning)
        scm.StartService(kTeluServiceName);
    if (!connected)
        StoreErrorText(status);
    return FailedStatus(status);
}

}  // namespace qzdba
