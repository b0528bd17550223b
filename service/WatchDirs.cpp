#include "service/WatchDirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/DBDirectory.h"
#include "service/CatalogueHealth.h"
#include "service/ListedFolder.h"
#include "service/WatcherMessages.h"

namespace telu {

namespace {

constexpr uint32_t kWatchedFlag = 0x10000;

std::string Utf8(const CWideString& text)
{
    return text.ToUtf8();
}

std::string ErrorText(uint32_t error)
{
    switch (error)
    {
    case 2:
    case 3:
        return "the folder is missing (error " + std::to_string(error) + ")";
    case 5:
        return "access is denied (error 5)";
    case 21:
        return "the volume is not present (error 21)";
    case 4:
    case 8:
        return "the system refuses another folder watch (error " + std::to_string(error) + ")";
    default:
        return "error " + std::to_string(error);
    }
}

// The folder a watched folder's path leads to (its real host path), or
// empty when it leads to no folder.
std::string LinkTarget(const CWideString& folder)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(folder, host) != 0)
        return std::string();
    char* real = ::realpath(host.path.c_str(), nullptr);
    if (real == nullptr)
        return std::string();
    std::string target(real);
    std::free(real);
    struct stat st;
    return ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? target : std::string();
}

// Whether a watched folder's path is itself a symbolic link (whatever it
// leads to).
bool IsSymbolicLink(const CWideString& folder)
{
    platform::HostPath host;
    if (platform::ResolveWindowsPath(folder, host) != 0)
        return false;
    std::string path = host.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The key of a root's episode of trouble of one kind.
CWideString EpisodeKey(const char* kind, const CWideString& root)
{
    return CWideString::FromUtf8(std::string(kind) + "|") + root;
}

// A host path as the log shows paths: its Windows form where it has one.
std::string ShownPath(const std::string& host)
{
    CWideString windows;
    return platform::HostToWindowsPath(host, windows) == 0 ? Utf8(windows) : host;
}

// The name of a change record, taken as is.
CWideString RecordName(const platform::FileNotifyInformation& record)
{
    return CWideString(std::u16string(record.FileName, record.FileNameLength / 2).c_str());
}

}  // namespace

// ---- watches

CWatchDirectoryBase::CWatchDirectoryBase(qzdba::IQZDBDirectory* directory, CWatchDirsUnit* unit) : m_unit(unit)
{
    CWideString folder;
    CWideString root;
    if (directory != nullptr && Succeeded(directory->GetDirectory(folder)))
    {
        const int32_t status = directory->GetDrive(root);
        if (status == qzdba::QZDB_E_NOT_FOUND || root.IsEmpty())
        {
            root.Empty();
            if (!Succeeded(directory->GetNetworkShare(root)))
                root.Empty();
        }
        else if (status < 0)
            root.Empty();
    }
    if (!root.IsEmpty())
    {
        while (root.EndsWith(u"\\") && folder.StartsWith(u"\\"))
            root = root.Left(root.GetLength() - 1);
        CWideString text = root + folder;
        QzPath::AddBackslash(text);
        m_path.SetPath(text);
    }
}

CWatchDirectoryBase::~CWatchDirectoryBase()
{
    Close();
}

platform::CompletionQueue* CWatchDirectoryBase::AssociateWithPort(platform::CompletionQueue* port)
{
    if (port == nullptr)
        return nullptr;
    if (m_path.IsEmpty())
    {
        m_lastError = 3;
        return nullptr;
    }
    if (m_port != port)
    {
        m_lastError = m_watch.Open(m_path.GetPath(), true, GetNotifyFilter(), *port);
        if (m_lastError != 0)
            return nullptr;
        m_port = port;
    }
    return m_port;
}

bool CWatchDirectoryBase::IssueRead(uint32_t filled)
{
    if (m_port == nullptr)
        return false;
    // No read is outstanding here: the buffer may be made anew.
    uint32_t size = BufferSize();
    if (filled > size / 2)
        size = kBurstChangeBufferSize;
    else if (filled != 0 && filled <= kChangeBufferSize / 4)
        size = kChangeBufferSize;
    if (size != BufferSize())
        std::vector<uint8_t>(size).swap(m_buffer);
    m_lastError = m_watch.Read(m_buffer.data(), BufferSize(), reinterpret_cast<uintptr_t>(this));
    return m_lastError == 0;
}

void CWatchDirectoryBase::Close()
{
    m_watch.Close();
    m_port = nullptr;
}

bool CWatchDirectoryForFileChange::GetChangedPath(const platform::FileNotifyInformation& record, QzPath& out) const
{
    if (record.FileNameLength == 0)
        return false;
    out.SetPath(GetPath().GetPath() + RecordName(record));
    return true;
}

bool CWatchDirectoryForDirectoryChange::GetChangedPath(const platform::FileNotifyInformation& record,
                                                       QzPath& out) const
{
    if (record.FileNameLength == 0)
        return false;
    CWideString text = GetPath().GetPath() + RecordName(record);
    QzPath::AddBackslash(text);
    out.SetPath(text);
    return true;
}

CWatchPair::CWatchPair(qzdba::IQZDBDirectory* directory, CWatchDirsUnit* unit)
    : files(directory, unit), folders(directory, unit)
{
}

platform::CompletionQueue* CWatchPair::AssociateWithPort(platform::CompletionQueue* port)
{
    platform::CompletionQueue* bound = files.AssociateWithPort(port);
    return bound != nullptr ? folders.AssociateWithPort(bound) : nullptr;
}

bool CWatchPair::IssueReads()
{
    return files.IssueRead() && folders.IssueRead();
}

// ---- the unit

bool CWatchDirsUnit::NoCaseLess::operator()(const CWideString& a, const CWideString& b) const
{
    return a.CompareNoCase(b) < 0;
}

CWatchDirsUnit::CWatchDirsUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock)
    : CScanningUnit(access, clock)
{
    BuildWatchedFolders();
}

CWatchDirsUnit::~CWatchDirsUnit()
{
    StopCompletionPort();
    m_folders.clear();
    // The worker calls this object's overrides: it ends before they go.
    StopThread(true);
}

void CWatchDirsUnit::BuildWatchedFolders()
{
    if (m_port || m_portThread.joinable())
        return;
    m_folders.clear();
    qzdba::IQZDBAccess* access = Access();
    if (access == nullptr)
        return;
    qzdba::IQZDBDirIterator* iterator = nullptr;
    int32_t status = access->GetDirsWithFlags(&iterator, kWatchedFlag, qzdba::qzdbfmAll);
    if (Succeeded(status) && iterator != nullptr)
        status = iterator->Execute();
    if (!Succeeded(status) || iterator == nullptr)
    {
        Warn("reading the watched folders", CWideString(), status);
        if (iterator != nullptr)
            iterator->Release();
        return;
    }
    for (;;)
    {
        qzdba::IQZDBDirectory* directory = nullptr;
        if (!Succeeded(iterator->Fetch(&directory)) || directory == nullptr)
            break;
        auto pair = std::make_shared<CWatchPair>(directory, this);
        CWideString path = pair->files.GetPath().GetPath();
        if (path.IsEmpty())
        {
            // No current root (volume absent): noted under its stored text;
            // opening it fails and says so.
            CWideString folder;
            directory->GetDirectory(folder);
            path = u"?" + folder;
        }
        directory->Release();
        // A folder the Local group may not list is watched, but nothing in
        // it is catalogued (any member may flag a folder, and every member
        // reads the catalogue): its scan leaves it out, and it is scanned
        // once the group may list it.
        m_folders.emplace(path, std::move(pair));
    }
    iterator->Release();

    // Only the outermost of nested watched folders is watched: subtree
    // watching covers the rest. Paths that begin with a folder's path
    // follow it in map order.
    // No link inside a watched folder is followed, so a watched folder
    // reached through one is neither scanned nor watched: said once.
    // One the outer scan cannot reach (the group may not list a folder on
    // the way) is scanned and watched on its own, as the group may list it.
    for (auto outer = m_folders.begin(); outer != m_folders.end(); ++outer)
    {
        const CWideString& prefix = outer->first;
        auto inner = std::next(outer);
        while (inner != m_folders.end() && inner->first.GetLength() >= prefix.GetLength() &&
               inner->first.Left(prefix.GetLength()).CompareNoCase(prefix) == 0)
        {
            const CWideString link = FirstLinkBelow(prefix, inner->first);
            if (!link.IsEmpty())
                NoteLinkRule(inner->first, "lies behind the symbolic link \"" + Utf8(link) +
                                               "\" inside the watched folder \"" + Utf8(prefix) +
                                               "\", where no link is followed: it is neither scanned nor watched");
            else if (!ScanReaches(prefix, inner->first))
            {
                ++inner;
                continue;
            }
            inner = m_folders.erase(inner);
        }
    }
}

void CWatchDirsUnit::StartWatching()
{
    m_missingAtStart.clear();

    // A watched folder that is itself a symbolic link is followed, for the
    // scan as for the watch (both go through its path); inside it, as in
    // every watched folder, no link is. Where each path leads now is what a
    // change of it (the folder moved away, a link re-pointed) is compared
    // with.
    // Looked at through the unit's bounded reads: a watched folder inside a
    // mount that hangs holds back neither the start nor the other folders
    // (said once; it is compared anew once it answers, and its watch takes
    // it up then).
    struct RootLook
    {
        bool link = false;
        std::string target;
    };
    std::set<const CWatchPair*> unanswered;
    for (const auto& [path, pair] : m_folders)
    {
        const CWideString root = pair->files.GetPath().GetPath();
        const std::optional<RootLook> look = ReadOnDisk<RootLook>(
            root, [root, path = path] { return RootLook{IsLinkToFolder(root), LinkTarget(path)}; });
        if (!look)
            unanswered.insert(pair.get());
        if (look && look->link)
            NoteLinkRule(path, "is a symbolic link to a folder: the folder it leads to is scanned and watched under "
                               "this path; no link inside it is followed");
        pair->target = look ? look->target : std::string();
        pair->targetPending = false;
    }
    m_targetsDue = {};

    if (!m_port)
    {
        std::lock_guard<std::mutex> lock(m_portLock);
        m_port = std::make_unique<platform::CompletionQueue>();
    }
    std::vector<CWatchPair*> bound;
    for (const auto& [path, pair] : m_folders)
    {
        if (pair->AssociateWithPort(m_port.get()) != nullptr)
        {
            bound.push_back(pair.get());
            // A link that leads to no folder yet is watched all the same:
            // the folder it leads to once it leads to one is scanned then.
            if (pair->target.empty() && unanswered.count(pair.get()) == 0)
                NoteRootState(path, "watch",
                              "is not watched yet: the symbolic link leads to no folder; its rows are flagged missing, "
                              "and the folder it leads to is scanned and watched under this path once it leads to one",
                              true);
            else
                NoteRootState(path, "watch", std::string());
        }
        else
        {
            const uint32_t error = std::max(pair->files.LastError(), pair->folders.LastError());
            pair->files.Close();
            pair->folders.Close();
            // Nothing watches for a missing folder to come: the start's check
            // flags its rows, and the next start watches it.
            if (error == 2 || error == 3)
            {
                m_missingAtStart.push_back(path);
                NoteRootState(path, "watch",
                              "cannot be watched: the folder is missing; it is watched from the watcher's next start, "
                              "and its rows stay flagged missing until then",
                              true);
            }
            else
                NoteRootState(path, "watch",
                              "cannot be watched: " + ErrorText(error) +
                                  "; it is brought in step when the watcher starts again");
        }
    }
    for (CWatchPair* pair : bound)
        if (!pair->IssueReads())
            NoteRootState(pair->files.GetPath().GetPath(), "watch",
                          "a read was refused: " +
                              ErrorText(std::max(pair->files.LastError(), pair->folders.LastError())) +
                              "; it is brought in step when the watcher starts again");
    // The first scans compare what the folders hold once they are watched:
    // a file made between a scan's listing and its folder's watch would be
    // in neither.
    for (const auto& [path, pair] : m_folders)
        PostCounted(new CScanDirectoryMsg(pair->files.GetPath().GetPath()), ePrioRootScan);
    PostCounted(new CCheckAllLocalEntriesMsg(WatchedFolders()), ePrioCheckAll);
    if (!bound.empty())
    {
        platform::CompletionQueue* port = m_port.get();
        {
            std::lock_guard<std::mutex> lock(m_lookLock);
            m_lookStop = false;
        }
        std::thread looks([this] { LeftOutLookThread(); });
        {
            std::lock_guard<std::mutex> lock(m_lookLock);
            m_lookThread.swap(looks);
        }
        m_portThread = std::thread([this, port] { CompletionPortThread(port); });
    }
    else
    {
        std::lock_guard<std::mutex> lock(m_portLock);
        m_port.reset();
    }
}

void CWatchDirsUnit::RestartWatching()
{
    StopCompletionPort();
    BuildWatchedFolders();
    StartWatching();
}

void CWatchDirsUnit::StopCompletionPort()
{
    if (m_port)
        m_port->Post(0, 0);
    if (m_portThread.joinable())
        m_portThread.join();
    StopLeftOutLooks();
    if (m_port)
    {
        // Closing the queue ends the watches bound to it.
        m_port->Close();
        for (const auto& [path, pair] : m_folders)
        {
            pair->files.Close();
            pair->folders.Close();
        }
        std::lock_guard<std::mutex> lock(m_portLock);
        m_port.reset();
    }
}

void CWatchDirsUnit::LeftOutNoted()
{
    // The look thread sets its wait by the new one's settle.
    AskLeftOutLook(CWideString());
}

void CWatchDirsUnit::AskLeftOutLook(const CWideString& changed)
{
    {
        std::lock_guard<std::mutex> lock(m_lookLock);
        if (!m_lookThread.joinable())
        {
            // Not watching (a test hands records in): looked at here.
            if (!changed.IsEmpty())
                LookAgainAtLeftOut(changed);
            return;
        }
        if (!changed.IsEmpty())
            m_lookChanged.push_back(changed);
        m_lookPoked = true;
    }
    m_lookWake.notify_all();
}

void CWatchDirsUnit::LeftOutLookThread()
{
    std::unique_lock<std::mutex> lock(m_lookLock);
    while (!m_lookStop)
    {
        const uint64_t waitMs = std::min<uint64_t>(MsToNextLeftOutLook(), 3600000);
        m_lookWake.wait_for(lock, std::chrono::milliseconds(waitMs + (waitMs > 0 ? 1 : 0)),
                            [this] { return m_lookStop || m_lookPoked; });
        if (m_lookStop)
            break;
        m_lookPoked = false;
        std::vector<CWideString> changed;
        changed.swap(m_lookChanged);
        lock.unlock();
        for (const CWideString& folder : changed)
            LookAgainAtLeftOut(folder);
        // Folders left out are judged again at the end of their settle and
        // every look interval: a folder above a watched one, or the watched
        // folder itself, may open without a change report.
        LookAgainAtLeftOut();
        lock.lock();
    }
}

void CWatchDirsUnit::StopLeftOutLooks()
{
    {
        std::lock_guard<std::mutex> lock(m_lookLock);
        m_lookStop = true;
    }
    m_lookWake.notify_all();
    std::thread looks;
    {
        std::lock_guard<std::mutex> lock(m_lookLock);
        looks.swap(m_lookThread);
        m_lookChanged.clear();
        m_lookPoked = false;
    }
    if (looks.joinable())
        looks.join();
}

void CWatchDirsUnit::Stop()
{
    StopCompletionPort();
    CScanningUnit::Stop();
}

std::vector<CWideString> CWatchDirsUnit::WatchedFolders() const
{
    std::vector<CWideString> out;
    for (const auto& [path, pair] : m_folders)
        out.push_back(path);
    return out;
}

CWatchPair* CWatchDirsUnit::PairOf(const CWatchDirectoryBase& watch)
{
    for (const auto& [path, pair] : m_folders)
        if (&pair->files == &watch || &pair->folders == &watch)
            return pair.get();
    return nullptr;
}

void CWatchDirsUnit::QueueRescan(CWatchPair& pair)
{
    if (pair.rescanQueued->exchange(true))
        return;
    auto* scan = new CScanDirectoryMsg(pair.files.GetPath().GetPath(), true);
    scan->ClearOnStart(pair.rescanQueued);
    PostCounted(scan, ePrioFolderScan);
}

void CWatchDirsUnit::NoteRootState(const CWideString& root, const char* kind, const std::string& problem,
                                   bool toEventLog)
{
    std::lock_guard<std::mutex> lock(m_logLock);
    // Keyed by kind and root, so that each kind of trouble has its episode.
    const CWideString key = EpisodeKey(kind, root);
    auto it = m_rootProblems.find(key);
    if (problem.empty())
    {
        if (it != m_rootProblems.end())
        {
            WatcherLog("\"" + Utf8(root) + "\" is watched again");
            m_rootProblems.erase(it);
        }
        return;
    }
    // One line per episode: a root that stays unwatchable for another
    // reason is still the same trouble.
    if (it != m_rootProblems.end())
        return;
    m_rootProblems[key] = problem;
    if (toEventLog)
        ReportWatcherEvent("\"" + Utf8(root) + "\" " + problem);
    else
        WatcherLog("\"" + Utf8(root) + "\" " + problem);
}

void CWatchDirsUnit::NoteLinkRule(const CWideString& root, const std::string& text)
{
    const std::string line = "\"" + Utf8(root) + "\" " + text;
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        if (!m_linkNotes.insert(line).second)
            return;
    }
    ReportWatcherEvent(line);
}

void CWatchDirsUnit::CheckChangedTargets(std::chrono::steady_clock::time_point now)
{
    // One check of all entries serves every folder looked at now (a folder
    // above many watched folders renamed changes where all of them lead).
    if (m_targetsDue == std::chrono::steady_clock::time_point{} || m_targetsDue > now)
        return;
    m_targetsDue = {};
    bool checkAll = false;
    bool unanswered = false;
    struct TargetLook
    {
        std::string target;
        bool link = false;
    };
    for (const auto& [path, pair] : m_folders)
    {
        if (!pair->targetPending)
            continue;
        // Looked at through the unit's bounded reads: a path that leads into
        // a mount that hangs holds back neither this thread nor the other
        // folders (said once). It stays pending, and is compared once it
        // answers.
        const std::optional<TargetLook> look = ReadOnDisk<TargetLook>(
            path, [path = path] { return TargetLook{LinkTarget(path), IsSymbolicLink(path)}; });
        if (!look)
        {
            unanswered = true;
            continue;
        }
        pair->targetPending = false;
        const std::string& target = look->target;
        const bool link = look->link;
        const bool ledSomewhere = !pair->target.empty();
        const bool changed = target != pair->target;
        pair->target = target;
        if (changed && target.empty())
        {
            // Handled as a removed watched folder: nothing more is reported
            // under its path, and the check flags its rows missing.
            NoteRootState(path, "watch",
                          link ? "is no longer watched: the symbolic link went away or leads to no folder; its rows "
                                 "are flagged missing, and it is watched again when the link leads to a folder again"
                               : "is no longer watched: the folder went away (moved, renamed or removed); its rows "
                                 "are flagged missing, and it is watched again when it is back",
                          true);
        }
        else if (changed)
        {
            {
                // The episode ends with this line.
                std::lock_guard<std::mutex> lock(m_logLock);
                m_rootProblems.erase(EpisodeKey("watch", path));
            }
            std::string line = "\"" + Utf8(path) + "\" ";
            if (ledSomewhere)
                line += (link ? "is a symbolic link that now leads to \"" : "now leads to \"") + ShownPath(target) +
                        "\"; that folder is scanned and watched under this path";
            else if (link)
                line += "is watched again: the symbolic link leads to \"" + ShownPath(target) +
                        "\"; that folder is scanned and watched under this path";
            else
                line += "is watched again: the folder is back; it is scanned and watched";
            ReportWatcherEvent(line);
        }
        // What a start of the watcher would do for this folder: its scan, and
        // the check that flags the rows whose files are not found. Also when
        // it led to the same folder again by the time it was looked at (moved
        // away and back at once): what changed meanwhile was not reported.
        if (!target.empty())
            PostCounted(new CScanDirectoryMsg(path), ePrioRootScan);
        checkAll = checkAll || changed || !target.empty();
    }
    if (checkAll)
        PostCounted(new CCheckAllLocalEntriesMsg(WatchedFolders(), m_missingAtStart), ePrioCheckAll);
    // One that did not answer is looked at again every few seconds: while
    // its read is set aside a look ends at once, and the first after it
    // answers compares it.
    if (unanswered)
        m_targetsDue = std::chrono::steady_clock::now() + CBoundedReads::kHangAfter;
}

// The folders a kernel limit leaves without a watch report nothing: they
// are compared with the catalogue by a scan every 10 s, or, in a tree with
// more than 100 of them, every 100 ms for each such folder (a scan of an
// unchanged folder of ten files took 7-10 ms on a loaded machine, so these
// scans take about a tenth of the worker's time at most however large the
// tree). A change in them is so in the catalogue within a minute in a tree
// of up to some 600 unwatched folders, and later in larger ones, as the
// limit line says. They are watched once the system allows (the watch
// retries every minute).
std::chrono::milliseconds CWatchDirsUnit::LimitScanInterval(uint32_t unwatchedFolders) const
{
    return std::max(m_limitRescan, std::chrono::milliseconds(100) * unwatchedFolders);
}

namespace {

uint32_t UnwatchedFoldersOf(const CWatchPair& pair)
{
    return std::max(pair.files.UnwatchedFolders(), pair.folders.UnwatchedFolders());
}

}  // namespace

void CWatchDirsUnit::ScanUnwatched(const CWatchPair& pair)
{
    // Both watches of the folder share its kernel watches, so they miss
    // mostly the same folders; each folder is scanned once.
    std::set<std::string> trees;
    for (const CWatchDirectoryBase* watch : {static_cast<const CWatchDirectoryBase*>(&pair.files),
                                             static_cast<const CWatchDirectoryBase*>(&pair.folders)})
        for (std::string& tree : watch->UnwatchedTrees())
            trees.insert(std::move(tree));
    RescanTrees(pair.files.GetPath().GetPath(), trees);
}

namespace {

// The folder at a relative host path below a watched folder ('/'-separated;
// empty: the watched folder itself), with its trailing backslash.
CWideString FolderBelow(const CWideString& root, const std::string& relative)
{
    CWideString folder = root;
    if (!relative.empty())
    {
        std::string windows = relative;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        folder += CWideString::FromUtf8(windows + "\\");
    }
    return folder;
}

}  // namespace

void CWatchDirsUnit::RescanTrees(const CWideString& root, const std::set<std::string>& trees)
{
    for (const std::string& tree : trees)
    {
        // A folder inside another one scanned here is scanned with it.
        bool inside = !tree.empty() && trees.count(std::string()) != 0;
        for (size_t slash = tree.find('/'); !inside && slash != std::string::npos; slash = tree.find('/', slash + 1))
            inside = trees.count(tree.substr(0, slash)) != 0;
        if (inside)
            continue;
        PostCounted(new CScanDirectoryMsg(FolderBelow(root, tree), true), ePrioFolderScan);
    }
}

void CWatchDirsUnit::RescanLostFolders(const CWideString& root, const std::vector<platform::LostFolder>& folders)
{
    for (const platform::LostFolder& lost : folders)
    {
        // A subfolder with a watch of its own lost changes only where it is
        // named itself: its subtree is not compared for this one's.
        auto* scan = new CScanDirectoryMsg(FolderBelow(root, lost.path), true);
        scan->LeaveSubfolders(std::set<std::string>(lost.watched.begin(), lost.watched.end()));
        PostCounted(scan, ePrioFolderScan);
    }
}

std::string CWatchDirsUnit::LimitProblem(const CWatchPair& pair) const
{
    platform::WatchLimit limit = pair.files.Limit();
    if (limit == platform::WatchLimit::None)
        limit = pair.folders.Limit();
    if (limit == platform::WatchLimit::None)
        return std::string();
    const uint32_t unwatched = UnwatchedFoldersOf(pair);
    const uint32_t onTheWay = std::max(pair.files.UnwatchedOnTheWay(), pair.folders.UnwatchedOnTheWay());
    const std::string every = " every " + std::to_string(LimitScanInterval(unwatched).count() / 1000) + " s";
    if (limit == platform::WatchLimit::Instances)
        return "is not watched: the system refuses the watcher an inotify instance (the limit of instances, "
               "fs.inotify.max_user_instances, is reached); it is brought in step by a scan of the tree" +
               every + ", and watched once the system allows";
    return "has " + std::to_string(unwatched) + " folders" +
           (onTheWay > 0 ? " and " + std::to_string(onTheWay) + " folders on the way to it" : std::string()) +
           " without a watch (the system's watch limit, fs.inotify.max_user_watches, is reached); they are brought "
           "in step by a scan of those folders" + every + ", and watched once the system allows";
}

void CWatchDirsUnit::CompletionPortThread(platform::CompletionQueue* port)
{
    using Clock = std::chrono::steady_clock;
    auto nextLimitLook = Clock::now();
    bool partial = false;
    for (;;)
    {
        CheckChangedTargets(Clock::now());
        // Trees with folders the kernel would not watch (its limit) get a
        // scan every interval; otherwise the thread sleeps until a change.
        // What the limits leave unwatched changes only with a retry or a
        // new folder: looked at once a second at most, not at each of the
        // completions that a change above many watched folders brings.
        if (Clock::now() >= nextLimitLook)
        {
            partial = false;
            std::string holders;  // who holds the account's inotify instances, read once a look
            for (const auto& [path, pair] : m_folders)
            {
                std::string problem = LimitProblem(*pair);
                partial = partial || !problem.empty();
                if (problem != pair->limitProblem)
                {
                    std::string said = problem;
                    if (pair->files.Limit() == platform::WatchLimit::Instances ||
                        pair->folders.Limit() == platform::WatchLimit::Instances)
                    {
                        // The instances the account holds already, this
                        // process's own named (the registry's change
                        // notification takes one).
                        if (holders.empty())
                            holders = platform::InotifyInstancesHeld();
                        said += "; the account's inotify instances are held: " + holders;
                    }
                    NoteRootState(path, "limit", said, true);
                    pair->limitProblem = std::move(problem);
                    if (pair->limitProblem.empty())
                        pair->nextLimitScan = {};
                    else if (pair->nextLimitScan == Clock::time_point{})
                        pair->nextLimitScan = Clock::now() + LimitScanInterval(UnwatchedFoldersOf(*pair));
                }
            }
            nextLimitLook = Clock::now() + std::chrono::seconds(1);
        }
        // The thread wakes every few seconds too: while the catalogue cannot
        // be written the trees are compared with it again, so the changes
        // that failed are not lost and the first scan that succeeds ends the
        // episode.
        std::chrono::milliseconds timeout = CCatalogueHealth::kRetryInterval;
        if (partial)
        {
            const auto now = Clock::now();
            for (const auto& [path, pair] : m_folders)
            {
                if (pair->nextLimitScan == Clock::time_point{})
                    continue;
                if (now >= pair->nextLimitScan)
                {
                    ScanUnwatched(*pair);
                    pair->nextLimitScan = now + LimitScanInterval(UnwatchedFoldersOf(*pair));
                }
                timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                pair->nextLimitScan - now) +
                                                std::chrono::milliseconds(1));
            }
        }
        if (m_targetsDue != Clock::time_point{})
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::max(m_targetsDue - Clock::now(), Clock::duration::zero())) +
                                            std::chrono::milliseconds(1));
        platform::Completion completion;
        const bool got = port->Get(completion, timeout);
        // A folder that does not answer (a hung mount) holds back its own
        // watched folder's listings and comparisons alone: said once, the
        // one line the scans that meet it say too.
        for (const std::string& host : port->TakeUnansweredFolders())
            NoteUnanswered(CWideString::FromUtf8(ShownPath(host)), true);
        if (!got)
        {
            if (platform::GetLastError() != platform::WAIT_TIMEOUT)
                break;
            if (CCatalogueHealth::Instance().InEpisode())
                for (const auto& [path, pair] : m_folders)
                    if (std::find(m_missingAtStart.begin(), m_missingAtStart.end(), path) == m_missingAtStart.end())
                        QueueRescan(*pair);
            continue;
        }
        if (completion.key == 0)
            break;
        auto* watch = reinterpret_cast<CWatchDirectoryBase*>(completion.key);
        if (completion.error == platform::ERROR_OPERATION_ABORTED)
            continue;
        const CWideString root = watch->GetPath().GetPath();
        if (completion.error == platform::ERROR_NOTIFY_ENUM_DIR)
        {
            // The folder the watched path leads to changed (both watches of
            // the folder say so): moved away or back, a link changed. Looked
            // at once the change delay has passed, so that the steps of one
            // change (a removal and a new link) are one change.
            // One look for all the folders a change above them moved.
            if (CWatchPair* pair = PairOf(*watch))
            {
                pair->targetPending = true;
                m_targetsDue = Clock::now() + std::chrono::milliseconds(ChangeDelayMs());
            }
            if (!watch->IssueRead())
                NoteRootState(root, "watch", "a read was refused: " + ErrorText(watch->LastError()) +
                                        "; it is brought in step when the watcher starts again");
            continue;
        }
        if (completion.error == platform::ERROR_NOTIFY_MOUNT_CHANGED)
        {
            // A mount or unmount below the watched folder changed what some
            // of its folders show: the watch follows what they show now, and
            // each is compared with the catalogue anew (rows for what came
            // into view, none for what the mount hides).
            const std::vector<std::string> trees = watch->TakeRemountedTrees();
            RescanTrees(root, std::set<std::string>(trees.begin(), trees.end()));
            if (!watch->IssueRead())
                NoteRootState(root, "watch", "a read was refused: " + ErrorText(watch->LastError()) +
                                        "; it is brought in step when the watcher starts again");
            continue;
        }
        if (completion.error != 0)
        {
            // The watch failed: nothing more comes from it until the watcher
            // starts again.
            NoteRootState(root, "watch", "is no longer watched (error " + std::to_string(completion.error) + ")" +
                                             "; it is brought in step when the watcher starts again");
            continue;
        }
        DispatchNotifications(*watch, completion.bytes);
        if (!watch->IssueRead(completion.bytes))
            NoteRootState(root, "watch", "a read was refused: " + ErrorText(watch->LastError()) +
                                    "; it is brought in step when the watcher starts again");
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();
}

void CWatchDirsUnit::DispatchNotifications(CWatchDirectoryBase& watch, uint32_t bytes)
{
    if (bytes == 0)
    {
        // Changes were lost (the system's queue or the buffer overflowed):
        // the buffer holds records already handled. The folders that may
        // have lost them are compared with the catalogue instead, or the
        // whole tree when the watch cannot tell which.
        ++m_lostChangeScans;
        const std::vector<platform::LostFolder> lost = watch.TakeLostFolders();
        if (!lost.empty())
            RescanLostFolders(watch.GetPath().GetPath(), lost);
        else if (CWatchPair* pair = PairOf(watch))
            QueueRescan(*pair);
        else
            PostCounted(new CScanDirectoryMsg(watch.GetPath().GetPath(), true), ePrioFolderScan);
        return;
    }
    bytes = std::min(bytes, watch.BufferSize());
    const uint8_t* base = watch.Buffer();
    const bool folders = dynamic_cast<CWatchDirectoryForDirectoryChange*>(&watch) != nullptr;
    auto recordAt = [&](uint32_t offset) -> const platform::FileNotifyInformation* {
        if (offset + platform::kFileNotifyHeaderSize > bytes)
            return nullptr;
        const auto* record = reinterpret_cast<const platform::FileNotifyInformation*>(base + offset);
        if (offset + platform::kFileNotifyHeaderSize + record->FileNameLength > bytes)
            return nullptr;
        return record;
    };
    auto nextOffset = [&](uint32_t offset, const platform::FileNotifyInformation& record) -> int64_t {
        return record.NextEntryOffset == 0 ? -1 : static_cast<int64_t>(offset) + record.NextEntryOffset;
    };
    // Each record's path, parsed once (a rename's half is read again as its
    // partner's).
    struct Parsed
    {
        uint32_t offset = 0;
        bool named = false;
        QzPath path;
    };
    std::vector<Parsed> parsed;
    for (int64_t offset = 0; offset >= 0;)
    {
        const platform::FileNotifyInformation* record = recordAt(static_cast<uint32_t>(offset));
        if (record == nullptr)
            break;
        Parsed& entry = parsed.emplace_back();
        entry.offset = static_cast<uint32_t>(offset);
        entry.named = watch.GetChangedPath(*record, entry.path);
        offset = nextOffset(static_cast<uint32_t>(offset), *record);
    }
    auto pathAt = [&](uint32_t offset, QzPath& out) {
        const auto found = std::lower_bound(parsed.begin(), parsed.end(), offset,
                                            [](const Parsed& entry, uint32_t at) { return entry.offset < at; });
        if (found == parsed.end() || found->offset != offset || !found->named)
            return false;
        out = found->path;
        return true;
    };
    // The new paths of the file changes read together are looked at
    // together before their messages are made: one read per folder, each
    // path once (a file added, written and renamed within one read was
    // looked at for each record). A path whose last record here says it
    // went (removed, or renamed away: a copy's temporary name) is not looked
    // at: a look would find it gone, or find what a later read reports.
    std::unordered_map<std::u16string, CFileChangeMsg::Looked> looked;
    if (!folders)
    {
        std::unordered_map<std::u16string_view, uint32_t> lastAction;
        for (const Parsed& entry : parsed)
            if (entry.named && !entry.path.IsEmpty())
                lastAction[entry.path.GetPath().View()] = recordAt(entry.offset)->Action;
        std::vector<CWideString> paths;
        for (const Parsed& entry : parsed)
        {
            const uint32_t action = recordAt(entry.offset)->Action;
            if (!entry.named || entry.path.IsEmpty() || entry.path.GetPath().EndsWith(u"\\") ||
                (action != platform::FILE_ACTION_ADDED && action != platform::FILE_ACTION_MODIFIED &&
                 action != platform::FILE_ACTION_RENAMED_NEW_NAME))
                continue;
            const std::u16string_view path = entry.path.GetPath().View();
            const auto [slot, first] = looked.emplace(path, std::nullopt);
            if (!first)
                continue;
            const uint32_t last = lastAction.at(path);
            if (last == platform::FILE_ACTION_REMOVED || last == platform::FILE_ACTION_RENAMED_OLD_NAME)
                slot->second = CFileChangeMsg::Kind{};
            else
                paths.push_back(entry.path.GetPath());
        }
        const std::vector<CFileChangeMsg::Looked> kinds = CFileChangeMsg::LookAtNewPaths(*this, paths);
        for (size_t at = 0; at < paths.size(); ++at)
            looked[std::u16string(paths[at].View())] = kinds[at];
    }
    auto change = [&](const char16_t* oldPath, const CWideString& newPath) -> CFileChangeMsg* {
        const auto found = looked.find(std::u16string(newPath.View()));
        if (found == looked.end())
            return new CFileChangeMsg(*this, oldPath, newPath.GetString());
        return new CFileChangeMsg(*this, oldPath, newPath.GetString(), found->second);
    };
    auto added = [&](const CWideString& path) {
        if (folders)
            PostCounted(CScanDirectoryMsg::ForNewFolder(*this, path), ePrioAdded);
        else
            PostCounted(change(nullptr, path), ePrioAdded);
    };

    for (int64_t offset = 0; offset >= 0;)
    {
        const platform::FileNotifyInformation* record = recordAt(static_cast<uint32_t>(offset));
        if (record == nullptr)
            break;
        int64_t next = nextOffset(static_cast<uint32_t>(offset), *record);
        QzPath path;
        if (pathAt(static_cast<uint32_t>(offset), path) && path.IsEmpty())
        {
            // A path longer than the path parser takes: its files can have
            // no row, and the addition says why.
            if (record->Action == platform::FILE_ACTION_ADDED ||
                record->Action == platform::FILE_ACTION_RENAMED_NEW_NAME)
                added(watch.GetPath().GetPath() + RecordName(*record) + (folders ? u"\\" : u""));
        }
        else if (!path.IsEmpty())
        {
            // A copy that keeps modes fills a folder it holds private: it
            // is not said left out while it is being filled.
            NoteActivity(path.GetPath());
            switch (record->Action)
            {
            case platform::FILE_ACTION_ADDED:
                added(path.GetPath());
                break;
            case platform::FILE_ACTION_REMOVED:
                PostCounted(new CFileChangeMsg(*this, path.GetPathText(), nullptr), ePrioRemoved);
                break;
            case platform::FILE_ACTION_MODIFIED:
                // A folder's mode, owner or access list changed: what the
                // group may list at or below it is judged again.
                if (folders)
                    AskLeftOutLook(path.GetPath());
                else
                    PostCounted(change(path.GetPathText(), path.GetPath()), ePrioModified);
                break;
            case platform::FILE_ACTION_RENAMED_OLD_NAME:
            case platform::FILE_ACTION_RENAMED_NEW_NAME: {
                // A rename pairs with the record directly after it; a half
                // without a partner is a removal (old name) or an addition
                // (new name): its other side is outside the tree.
                const bool isOld = record->Action == platform::FILE_ACTION_RENAMED_OLD_NAME;
                const uint32_t partnerAction =
                    isOld ? platform::FILE_ACTION_RENAMED_NEW_NAME : platform::FILE_ACTION_RENAMED_OLD_NAME;
                const platform::FileNotifyInformation* partner =
                    next >= 0 ? recordAt(static_cast<uint32_t>(next)) : nullptr;
                QzPath partnerPath;
                if (partner != nullptr && partner->Action == partnerAction &&
                    pathAt(static_cast<uint32_t>(next), partnerPath))
                {
                    const QzPath& from = isOld ? path : partnerPath;
                    const QzPath& to = isOld ? partnerPath : path;
                    NoteActivity(partnerPath.GetPath());
                    PostCounted(change(from.GetPathText(), to.GetPath()), ePrioRenamed);
                    next = nextOffset(static_cast<uint32_t>(next), *partner);
                }
                else if (isOld)
                    PostCounted(new CFileChangeMsg(*this, path.GetPathText(), nullptr), ePrioRemoved);
                else
                    added(path.GetPath());
                break;
            }
            default:
                break;
            }
        }
        offset = next;
    }
}

// ---- the start's retry

void CWatcherStartRetry::Start(std::recursive_mutex& lock, std::function<bool()> attempt)
{
    if (m_running.load())
        return;
    Stop();
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        m_stop = false;
    }
    m_running = true;
    m_thread = std::thread([this, &lock, attempt = std::move(attempt)] {
        std::chrono::milliseconds pause(qzdba::CDBAccessMap::kFirstConnectPause);
        for (;;)
        {
            {
                std::unique_lock<std::mutex> state(m_stateLock);
                if (m_wake.wait_for(state, pause, [this] { return m_stop; }))
                    break;
            }
            std::lock_guard<std::recursive_mutex> calls(lock);
            if (attempt())
                break;
            pause = std::min(pause * 2, std::chrono::milliseconds(qzdba::CDBAccessMap::kMaxConnectPause));
        }
        m_running = false;
    });
}

void CWatcherStartRetry::Stop()
{
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace telu
