#include "qzdba/connection/CatalogueKeeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/CommandBound.h"
#include "platform/EventLog.h"
#include "platform/NamedEvent.h"
#include "platform/PrivateCopy.h"
#include "platform/ServerFolder.h"
#include "platform/Time.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

namespace {

// One holder per process: the threads of a process take turns as the
// processes do, and a nested keeper of the holding thread counts.
std::recursive_timed_mutex g_keeperMutex;
int g_depth = 0;
int g_lockFd = -1;
// The lock's file the outermost keeper of the holding thread is for.
std::string g_lockPath;
std::atomic<CCatalogueKeeper::StepHook> g_stepHook{nullptr};
// The line of the last keeper of this process that was refused.
std::mutex g_refusalLock;
CWideString g_lastRefusal;
// What this process's logins are called in the line of a delete or move
// they cancel.
CWideString g_loginsName(u"A login");
// Where a database's header page (on-disk structure 12) says what it is and
// counts the attaches: its page type (1), its structure's version (the
// high byte carries the server's flag) and the attachment counter, which
// the server raises and writes at each attach.
constexpr size_t kHeaderPageType = 0;
constexpr uint8_t kHeaderPage = 1;
constexpr size_t kHeaderOdsVersion = 18;
constexpr uint8_t kOdsFirebirdFlag = 0x80;
constexpr size_t kHeaderAttachmentCounter = 52;
constexpr size_t kHeaderCounterEnd = 56;
// The thread that holds the turn (its id, for the line of one that waits
// too long), and how often the calling thread holds it.
std::atomic<uint32_t> g_turnHolder{0};
thread_local int t_turns = 0;
// Set while a connect runs that takes no keeper.
thread_local int t_withoutKeeper = 0;

void Step(int step)
{
    if (CCatalogueKeeper::StepHook hook = g_stepHook.load())
        hook(step);
}

CWideString FolderOf(const CWideString& file)
{
    const int slash = file.ReverseFindOneOf(u"\\/");
    return slash < 0 ? CWideString() : file.Left(slash + 1);
}

CWideString SizeText(uint64_t bytes)
{
    CWideString text;
    if (bytes >= (uint64_t{1} << 20))
        text.Format(u"%.1f MB", static_cast<double>(bytes) / (1 << 20));
    else
        text.Format(u"%.1f KB", static_cast<double>(bytes) / 1024);
    return text;
}

// A numbered copy's name: the catalogue's stem, a dot, digits, its extension.
bool IsNumberedCopy(const CWideString& name)
{
    const CWideString database(kDatabaseFileName);
    const int dot = database.ReverseFind(u'.');
    const CWideString stem = database.Left(dot + 1);
    const CWideString ext = database.Mid(dot);
    if (name.GetLength() <= stem.GetLength() + ext.GetLength() || name.Left(stem.GetLength()).CompareNoCase(stem) != 0 ||
        name.Right(ext.GetLength()).CompareNoCase(ext) != 0)
        return false;
    for (int i = stem.GetLength(); i < name.GetLength() - ext.GetLength(); ++i)
        if (name[i] < u'0' || name[i] > u'9')
            return false;
    return true;
}

// The private copies that a process killed while it counted a kept file's
// rows left in the catalogue's folder: nobody else removes them.
void RemoveOrphanedCopiesBeside(const std::string& lockPath)
{
    const std::vector<std::string> removed = platform::RemoveOrphanedPrivateCopiesBeside(lockPath);
    if (removed.empty())
        return;
    const std::string folder = platform::HostParent(lockPath);
    CWideString text = u"Removed the copies that processes which ended while they read a kept catalogue's rows "
                       u"left in " +
                       CWideString::FromUtf8(folder) + u":";
    for (const std::string& path : removed)
        text += u" " + CWideString::FromUtf8(path);
    CDBAccess::Log(2, u"CCatalogueKeeper : " + text + u"\n");
    platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_INFORMATION_TYPE, text);
}

}  // namespace

namespace {

// How long a wait whose own bound is `own` may take now; `spent` gets how
// long the command has waited already (0 outside a command's bound).
int64_t CommandWaitLeft(int64_t own, int64_t* spent = nullptr)
{
    std::chrono::milliseconds waited(0);
    const int64_t left = platform::CommandWaitLeft(std::chrono::milliseconds(own), &waited).count();
    if (spent != nullptr)
        *spent = waited.count();
    return left;
}

int64_t WaitBoundMs()
{
    return platform::WaitBound().count();
}

// A refusal at the end of a wait the command's bound cut short says how
// long the command waited in all, not how long this one wait took.
void SayCommandsWait(std::string& refusal, int64_t waited, int64_t spent)
{
    const std::string own = " for more than " + Seconds(std::chrono::milliseconds(waited)).ToUtf8();
    if (refusal.size() < own.size() || refusal.compare(refusal.size() - own.size(), own.size(), own) != 0)
        return;
    refusal.replace(refusal.size() - own.size(), own.size(),
                    ", and this command has waited for held locks " +
                        Seconds(std::chrono::milliseconds(spent + waited)).ToUtf8() + " in all");
}

// The turn among this process's threads, waited for at most the bound;
// false with `refusal` naming the thread that holds it.
bool TakeTurn(CWideString& refusal)
{
    if (t_turns > 0)
    {
        g_keeperMutex.lock();
        ++t_turns;
        return true;
    }
    // A connect that took the map's lock without the turn: the turn is not
    // taken after that lock (its holder may wait for the map), the connect
    // starts again with the turn first.
    if (t_withoutKeeper > 0)
        throw CKeeperNeeded{};
    Step(0);
    const int64_t bound = CommandWaitLeft(WaitBoundMs());
    if (!g_keeperMutex.try_lock_for(std::chrono::milliseconds(bound)))
    {
        const uint32_t self = static_cast<uint32_t>(::getpid());
        refusal = u"the keeper's turn in this process, " +
                  CWideString::FromUtf8(platform::ProcessHolder(self).Text()) + u", is held by its thread " +
                  Decimal(g_turnHolder.load()) + u" for more than " + Seconds(std::chrono::milliseconds(bound));
        return false;
    }
    t_turns = 1;
    g_turnHolder = static_cast<uint32_t>(::gettid());
    return true;
}

void GiveTurn()
{
    if (--t_turns == 0)
        g_turnHolder = 0;
    g_keeperMutex.unlock();
}

void ReportRefusal(const CWideString& databaseFile, const CWideString& refusal)
{
    const CWideString text = u"The catalogue's files in " +
                             CWideString::FromUtf8(platform::HostParent(HostPathOf(databaseFile).ToUtf8())) +
                             u" are left as they are: " + refusal;
    {
        std::lock_guard guard(g_refusalLock);
        g_lastRefusal = text;
    }
    CDBAccess::Log(1, u"CCatalogueKeeper : " + text + u"\n");
    platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_ERROR_TYPE, text);
}

}  // namespace

CKeeperTurn::CKeeperTurn()
{
    m_held = TakeTurn(m_refusal);
    if (!m_held)
        CDBAccess::Log(1, u"CKeeperTurn : " + m_refusal + u"\n");
}

CKeeperTurn::~CKeeperTurn()
{
    if (m_held)
        GiveTurn();
}

CWithoutKeeper::CWithoutKeeper()
{
    ++t_withoutKeeper;
}

CWithoutKeeper::~CWithoutKeeper()
{
    --t_withoutKeeper;
}

bool CWithoutKeeper::TurnHeld()
{
    return t_turns > 0;
}

CCatalogueKeeper::CCatalogueKeeper(const CWideString& databaseFile)
{
    const bool root = ::geteuid() == 0;
    m_turn = TakeTurn(m_refusal);
    if (!m_turn)
    {
        m_refused = root;
        ReportRefusal(databaseFile, m_refusal);
        return;
    }
    const std::string lockPath = HostPathOf(FolderOf(databaseFile) + kKeeperLockFileName).ToUtf8();
    if (g_depth++ > 0)
    {
        // A nested keeper of the holding thread: held as the outer one is,
        // for the outer one's folder only. Another folder's lock is not
        // taken inside it (two locks taken in either order could hold two
        // processes for good), and no keeper of it is held.
        if (root && lockPath != g_lockPath)
        {
            m_refused = true;
            m_refusal = u"this thread holds the keeper of " + CWideString::FromUtf8(platform::HostParent(g_lockPath)) +
                        u", and takes no keeper of another folder inside it";
            ReportRefusal(databaseFile, m_refusal);
            Step(3);
            return;
        }
        m_held = g_lockFd >= 0;
        m_refused = root && !m_held;
        if (m_refused)
        {
            // The outer keeper's refusal, which names the holder.
            std::lock_guard guard(g_refusalLock);
            m_refusal = g_lastRefusal.IsEmpty() ? CWideString(u"the keeper that holds this one holds no lock")
                                                : g_lastRefusal;
        }
        Step(3);
        return;
    }
    g_lockPath = lockPath;
    // Root's alone: other accounts rename nothing in the catalogue's folder.
    if (!root)
        return;
    std::string refusal;
    // Never through a link, never another account's file: what another
    // account left at the name is moved aside, said in one line.
    if (!lockPath.empty() && lockPath[0] == '/')
    {
        std::string cleared;
        int64_t spent = 0;
        const int64_t bound = CommandWaitLeft(WaitBoundMs(), &spent);
        const int fd = platform::TakeRootsLockFile(lockPath, 0600, std::chrono::milliseconds(bound), refusal, &cleared);
        if (fd < 0 && bound < WaitBoundMs() && platform::CommandWaitsBounded())
            SayCommandsWait(refusal, bound, spent);
        if (!cleared.empty())
        {
            const CWideString text = u"The catalogue keeper's lock " + CWideString::FromUtf8(lockPath) + u" was no " +
                                     u"lock of root's: " + CWideString::FromUtf8(cleared);
            CDBAccess::Log(1, u"CCatalogueKeeper : " + text + u"\n");
            platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_WARNING_TYPE, text);
        }
        if (fd >= 0)
        {
            g_lockFd = fd;
            m_held = true;
            RemoveOrphanedCopiesBeside(lockPath);
        }
    }
    else
        refusal = "it has no host path";
    if (!m_held)
    {
        m_refused = true;
        m_refusal = u"the keeper's lock " + CWideString::FromUtf8(lockPath) + u" could not be taken: " +
                    CWideString::FromUtf8(refusal);
        ReportRefusal(databaseFile, m_refusal);
    }
    Step(1);
}

CCatalogueKeeper::~CCatalogueKeeper()
{
    if (!m_turn)
        return;
    if (--g_depth == 0 && g_lockFd >= 0)
    {
        // Closing the last descriptor of the description lets go of the lock.
        ::close(g_lockFd);
        g_lockFd = -1;
    }
    if (g_depth == 0)
        g_lockPath.clear();
    GiveTurn();
}

void CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds bound)
{
    platform::SetWaitBound(bound);
}

void CCatalogueKeeper::BoundCommandWaits()
{
    platform::BoundCommandWaits();
}

bool CCatalogueKeeper::CommandWaitsBounded()
{
    return platform::CommandWaitsBounded();
}

void CCatalogueKeeper::EndCommandWaits()
{
    platform::EndCommandWaits();
}

void CCatalogueKeeper::SayCommandsWaitFailed(const CWideString& line)
{
    {
        std::lock_guard guard(g_refusalLock);
        g_lastRefusal = line;
    }
    CDBAccess::Log(1, u"CCatalogueKeeper : " + line + u"\n");
    platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_ERROR_TYPE, line);
}

std::chrono::milliseconds CCatalogueKeeper::WaitLeft(std::chrono::milliseconds own)
{
    return std::chrono::milliseconds(CommandWaitLeft(own.count()));
}

CWideString CCatalogueKeeper::LastRefusal()
{
    std::lock_guard guard(g_refusalLock);
    return g_lastRefusal;
}

bool CCatalogueKeeper::Refuse()
{
    if (!m_refused)
        return false;
    CDBAccess::Log(1, u"CCatalogueKeeper : nothing is moved: " + m_refusal + u"\n");
    platform::SetLastError(platform::ERROR_LOCK_VIOLATION);
    return true;
}

bool CCatalogueKeeper::Judge(const CWideString& path, platform::FileIdentity& judged)
{
    return platform::IdentifyFile(path, judged);
}

bool CCatalogueKeeper::Unchanged(const CWideString& path, const platform::FileIdentity& judged)
{
    platform::FileIdentity now;
    if (!platform::IdentifyFile(path, now) || !judged.Matches(now))
        return false;
    return !platform::FindFileHolder(HostPathOf(path).ToUtf8());
}

bool CCatalogueKeeper::Move(const CWideString& from, const CWideString& to, const platform::FileIdentity& judged,
                            CWideString* newName)
{
    if (Refuse())
        return false;
    Step(2);
    std::string undoFailure;
    if (!platform::MoveJudgedFile(from, to, judged, newName, &undoFailure))
    {
        if (!undoFailure.empty())
        {
            const uint32_t error = platform::GetLastError();
            const CWideString text = u"Moving " + HostPathOf(from) +
                                     (to.IsEmpty() ? CWideString(u" to a fresh name") : u" to " + HostPathOf(to)) +
                                     u" was undone in part: " + CWideString::FromUtf8(undoFailure);
            CDBAccess::Log(1, u"CCatalogueKeeper : " + text + u"\n");
            platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_ERROR_TYPE, text);
            platform::SetLastError(error);
        }
        return false;
    }
    // The move stands once the folder is on disk.
    platform::SyncFolder(HostPathOf(FolderOf(from)).ToUtf8());
    return true;
}

bool CCatalogueKeeper::MoveAsFound(const CWideString& from, const CWideString& to, CWideString* newName)
{
    platform::FileIdentity found;
    return Judge(from, found) && Move(from, to, found, newName);
}

bool CCatalogueKeeper::Delete(const CWideString& path, const platform::FileIdentity& judged)
{
    if (Refuse())
        return false;
    Step(2);
    if (!platform::DeleteJudgedFile(path, judged))
        return false;
    platform::SyncFolder(HostPathOf(FolderOf(path)).ToUtf8());
    return true;
}

bool CCatalogueKeeper::DeleteAsFound(const CWideString& path)
{
    platform::FileIdentity found;
    return Judge(path, found) && Delete(path, found);
}

bool CCatalogueKeeper::MoveAtRestart(const CWideString& from, const CWideString& to,
                                     const platform::FileIdentity& judged)
{
    if (Refuse())
        return false;
    // An empty target would be the delete DeleteAtRestart records.
    if (to.IsEmpty())
    {
        platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    return platform::MoveJudgedFileAtRestart(from, to, judged, CWideString(kKeeperLockFileName));
}

bool CCatalogueKeeper::DeleteAtRestart(const CWideString& path, const platform::FileIdentity& judged)
{
    if (Refuse())
        return false;
    // A database's header counts the attaches, and the server writes the
    // count as it attaches: the next start leaves a catalogue attached
    // since, whoever attached it, while its holder's own writes and detach
    // do not keep it.
    platform::UseMark header;
    const bool database = platform::ReadUseMark(path, 0, kHeaderCounterEnd, header) &&
                          header.bytes[kHeaderPageType] == kHeaderPage &&
                          (header.bytes[kHeaderOdsVersion + 1] & kOdsFirebirdFlag) != 0;
    platform::UseMark attaches;
    if (database)
    {
        attaches.offset = kHeaderAttachmentCounter;
        attaches.bytes.assign(header.bytes.begin() + kHeaderAttachmentCounter, header.bytes.end());
    }
    return platform::MoveJudgedFileAtRestart(path, CWideString(), judged, CWideString(kKeeperLockFileName),
                                             database ? &attaches : nullptr);
}

bool CCatalogueKeeper::RemoveLockFile()
{
    if (Refuse())
        return false;
    if (!m_held || g_lockFd < 0)
    {
        platform::SetLastError(platform::ERROR_ACCESS_DENIED);
        return false;
    }
    return platform::RemoveHeldLockFile(g_lockFd, g_lockPath);
}

void CCatalogueKeeper::SetLoginsName(const CWideString& name)
{
    std::lock_guard guard(g_refusalLock);
    g_loginsName = name;
}

CWideString CCatalogueKeeper::LoginsName()
{
    std::lock_guard guard(g_refusalLock);
    return g_loginsName;
}

void CCatalogueKeeper::TakenBackIntoUse(const CWideString& path, const CWideString& by)
{
    if (::geteuid() != 0)
        return;
    for (const std::string& operation : platform::CancelPendingFileOperations(path))
    {
        const CWideString text = by + u" takes " + HostPathOf(path) + u" back into use: " +
                                 CWideString::FromUtf8(operation) + u" left for the next start is cancelled";
        CDBAccess::Log(1, u"CCatalogueKeeper : " + text + u"\n");
        platform::ReportEvent(kTeluServiceName, platform::EVENTLOG_WARNING_TYPE, text);
    }
}

CCatalogueKeeper::EPlant CCatalogueKeeper::MovePlantAside(const CWideString& path, CWideString& said)
{
    said.Empty();
    const std::string host = HostPathOf(path).ToUtf8();
    std::string name;
    const int folder = host.empty() ? -1 : platform::OpenFolderOfPath(host, name);
    if (folder < 0)
        return EPlant::None;
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
    {
        ::close(folder);
        return EPlant::None;
    }
    said = CWideString::FromUtf8(platform::EntryKind(st)) + u" stood at " + CWideString::FromUtf8(host);
    CWideString why;
    std::string aside;
    if (Refuse())
        why = m_refusal;
    else if (!m_held)
        why = u"only root's programs move it";
    else
    {
        Step(2);
        if (platform::MoveEntryAside(folder, name, aside))
        {
            ::close(folder);
            said += u": it was moved, unopened, to " +
                    CWideString::FromUtf8(platform::JoinHost(platform::HostParent(host), aside));
            return EPlant::Moved;
        }
        why = CWideString::FromUtf8(std::strerror(errno));
    }
    ::close(folder);
    said += u" and could not be moved aside (" + why + u"): it is left unopened";
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return EPlant::Stays;
}

bool CCatalogueKeeper::Replace(const CWideString& name, const platform::FileIdentity& judgedName,
                               const CWideString& incoming, const platform::FileIdentity& judgedIncoming,
                               CWideString& keptAs, CWideString& failure)
{
    keptAs.Empty();
    failure.Empty();
    if (Refuse())
        return false;
    // Not while the incoming file cannot follow: the name would stay empty.
    // One that only changed is said as changed (1006), one held open as in
    // use (32): only a holder is named, and only a holder found for it.
    platform::FileIdentity now;
    if (!platform::IdentifyFile(incoming, now))
        return false;
    if (!(now == judgedIncoming))
    {
        platform::SetLastError(platform::ERROR_FILE_INVALID);
        return false;
    }
    if (platform::FindFileHolder(HostPathOf(incoming).ToUtf8()))
    {
        platform::SetLastError(platform::ERROR_SHARING_VIOLATION);
        return false;
    }
    if (!Move(name, CWideString(), judgedName, &keptAs))
        return false;
    if (Move(incoming, name, judgedIncoming))
        return true;
    const uint32_t error = platform::GetLastError();
    platform::FileIdentity aside = judgedName;
    platform::IdentifyFile(keptAs, aside);
    const bool back = Move(keptAs, name, aside);
    failure = HostPathOf(incoming) + u" could not take the name " + HostPathOf(name) + u" (error " + Decimal(error) +
              u"), and " + HostPathOf(name) +
              (back ? CWideString(u", kept as " + HostPathOf(keptAs) + u" for the moment, is back under its name")
                    : u" stays kept as " + HostPathOf(keptAs) + u" since it could not go back (error " +
                          Decimal(platform::GetLastError()) + u")");
    if (back)
        keptAs.Empty();
    CDBAccess::Log(1, u"CCatalogueKeeper : " + failure + u"\n");
    platform::SetLastError(error);
    return false;
}

CWideString CCatalogueKeeper::Describe(const CWideString& path, CDBAccessMap* map)
{
    const CWideString content = Content(path, map);
    return content.IsEmpty() ? HostPathOf(path) : HostPathOf(path) + u" " + content;
}

CWideString CCatalogueKeeper::Content(const CWideString& path, CDBAccessMap* map)
{
    // Another account's fifo, socket, device or folder at a kept file's
    // name is named, never opened (a fifo's open waits for a writer).
    const std::string other = platform::OtherThanPlainFile(HostPathOf(path).ToUtf8());
    if (!other.empty())
        return u"(no database: " + CWideString::FromUtf8(other) + u", left unopened)";
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!platform::GetFileAttributesEx(path, data))
        return CWideString();
    CWideString holds;
    if (map != nullptr)
        holds = map->KeptFileContent(path);
    else
    {
        CGlobalMapRef global;
        holds = global.map != nullptr ? global.map->KeptFileContent(path) : CWideString(u"its rows were not read");
    }
    platform::SYSTEMTIME when{};
    platform::FileTimeToSystemTime(data.ftLastWriteTime, when);
    CWideString date;
    date.Format(u"%04i-%02i-%02i %02i:%02i", when.wYear, when.wMonth, when.wDay, when.wHour, when.wMinute);
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return u"(" + holds + u", " + SizeText(size) + u", last written " + date + u" UTC)";
}

CWideString CCatalogueKeeper::NumberedCopies(const CWideString& databaseFile, CDBAccessMap* map)
{
    const CWideString folder = FolderOf(databaseFile);
    platform::WIN32_FIND_DATAW data;
    platform::FindHandle find = platform::FindFirstFile(folder + u"*.*", data);
    if (find == nullptr)
        return CWideString();
    std::vector<std::pair<CWideString, uint64_t>> copies;
    uint64_t total = 0;
    do
    {
        if ((data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0 && IsNumberedCopy(data.cFileName))
        {
            const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
            copies.emplace_back(folder + data.cFileName, size);
            total += size;
        }
    } while (platform::FindNextFile(find, data));
    platform::FindClose(find);
    if (copies.empty())
        return CWideString();
    std::sort(copies.begin(), copies.end(),
              [](const auto& a, const auto& b) { return a.first.ToU16String() < b.first.ToU16String(); });
    // Reading a copy's rows copies the file and logs in to the server: read
    // through a connection of the caller's own, up to this much. Without
    // one (the service's start, which says it runs only after this), the
    // copies are named with their size alone.
    const uint64_t readUpTo = map != nullptr ? uint64_t{64} << 20 : 0;
    uint64_t read = 0;
    CWideString each;
    for (const auto& [copy, size] : copies)
    {
        each += each.IsEmpty() ? u": " : u"; ";
        if (read + size <= readUpTo)
        {
            read += size;
            each += Describe(copy, map);
        }
        else
            each += HostPathOf(copy) + u" (" + SizeText(size) + (map != nullptr ? u", not read now)" : u")");
    }
    const int count = static_cast<int>(copies.size());
    CWideString database(kDatabaseFileName);
    const int dot = database.ReverseFind(u'.');
    return Decimal(count) + (count == 1 ? u" numbered copy" : u" numbered copies") + u" of the catalogue (" +
           database.Left(dot) + u".<n>" + database.Mid(dot) + (count == 1 ? u") lies in " : u") lie in ") +
           CWideString::FromUtf8(platform::HostParent(HostPathOf(databaseFile).ToUtf8())) + u", " +
           SizeText(total) + u" in all: each is a catalogue kept aside earlier; one no longer wanted may be deleted" +
           each;
}

void CCatalogueKeeper::SetStepHook(StepHook hook)
{
    g_stepHook.store(hook);
}

}  // namespace qzdba
