#include "service/WatcherMessages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "qzdba/query/WriteStatement.h"
#include "qzdba/schema/ColumnIDs.h"
#include "service/CatalogueHealth.h"
#include "service/ListedFolder.h"

namespace telu {

using qzdba::IQZDBCondition;
using qzdba::IQZDBDataSet;
using qzdba::IQZDBRead;
using qzdba::IQZDBWrite;
using qzdba::TColumnSet;

namespace {

// Releases a library object at the end of a scope.
template <class T>
struct Owned
{
    T* p = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }
    void reset()
    {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    T** out()
    {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Every 10 written files a folder scan commits; the check of all entries
// every 20 missing files.
constexpr int kScanCommitEvery = 10;
constexpr int kMissingCommitEvery = 20;

bool IsFolderText(const CWideString& path)
{
    return path.EndsWith(u"\\");
}

// The clock is 64-bit monotonic.
void WaitUntilDue(const CScanningUnit& unit, uint64_t dueTick)
{
    for (;;)
    {
        const uint64_t now = unit.Clock().TickCount();
        if (now >= dueTick)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(dueTick - now, 50)));
    }
}

struct NoCaseLess
{
    bool operator()(const CWideString& a, const CWideString& b) const { return a.CompareNoCase(b) < 0; }
};

// Writes one file's row with its last-write time on the writer; warns on
// failure. A new row is made when the path has none.
void WritePathAndTime(CScanningUnit& unit, IQZDBWrite* writer, const CWideString& path, uint64_t time)
{
    const platform::FILETIME ft = platform::ToFileTime(time);
    int32_t status = writer->SetPath(path);
    if (Succeeded(status))
        status = writer->SetLastWriteTime(&ft);
    if (Succeeded(status))
        status = writer->Execute();
    if (!Succeeded(status))
        unit.Warn("writing the file's row", path, status);
}

// While the catalogue's server is away, the pause between two attempts to
// make a writer grows from the first to the last (the connection's own
// waits count towards it).
constexpr std::chrono::milliseconds kFirstWriterPause{qzdba::CDBAccessMap::kFirstConnectPause};
constexpr std::chrono::milliseconds kMaxWriterPause{qzdba::CDBAccessMap::kMaxConnectPause};

// Makes a writer with `make`. While the failure says the server is away, the
// work waits for it instead of going on to the next file without one (which
// tried again at once, file after file): the attempts are spaced by a
// growing pause, and the work runs when the server is back. The first
// failure is warned (the catalogue's episode is reported there); false on a
// failure of another kind or when the unit stops.
template <class Make>
bool MakeWriter(CScanningUnit& unit, const CWideString& path, IQZDBWrite** writer, Make make)
{
    using SteadyClock = std::chrono::steady_clock;
    std::chrono::milliseconds pause = kFirstWriterPause;
    const bool failedBefore = CatalogueFailedInWork();
    for (bool warned = false;;)
    {
        const SteadyClock::time_point started = SteadyClock::now();
        const int32_t status = make(writer);
        if (Succeeded(status) && *writer != nullptr)
        {
            // The wait is over: what this writer commits ends the episode.
            if (warned)
                CatalogueWaitSucceeded(failedBefore);
            return true;
        }
        if (*writer != nullptr)
            (*writer)->Release();
        *writer = nullptr;
        if (!warned)
            unit.Warn("making a writer", path, status);
        warned = true;
        CWideString error;
        if (unit.Access() != nullptr)
            unit.Access()->GetLastErrorText(error);
        if (ClassifyCatalogueFailure(status, error) != ECatalogueFault::eServerGone)
            return false;
        const SteadyClock::time_point due = started + pause;
        while (!unit.Stopping() && SteadyClock::now() < due)
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(due - SteadyClock::now(),
                                                                        std::chrono::milliseconds(50)));
        if (unit.Stopping())
            return false;
        pause = std::min(pause * 2, kMaxWriterPause);
    }
}

// Whether a file has a row, looked up as Modified looks it up (through the
// process-wide map, the worker's second connection).
bool HasRow(const CWideString& path)
{
    Owned<IQZDBCondition> condition;
    Owned<IQZDBRead> read;
    Owned<IQZDBDataSet> row;
    return Succeeded(qzdba::QZDBCreateFileCondition(condition.out(), path)) && condition &&
           Succeeded(qzdba::QZDBCreateRead(condition.p, read.out())) && read &&
           Succeeded(read->AddColumnOfInterest(qzdba::qzdbcolFileID, false)) && Succeeded(read->Execute(-1)) &&
           Succeeded(read->Fetch(row.out())) && row;
}

// A file's stored last-write time, looked up as Modified looks it up; false
// when it has no row.
bool StoredTime(const CWideString& path, uint64_t& time)
{
    Owned<IQZDBCondition> condition;
    Owned<IQZDBRead> read;
    Owned<IQZDBDataSet> row;
    platform::FILETIME stored;
    if (!(Succeeded(qzdba::QZDBCreateFileCondition(condition.out(), path)) && condition &&
          Succeeded(qzdba::QZDBCreateRead(condition.p, read.out())) && read &&
          Succeeded(read->AddColumnOfInterest(qzdba::qzdbcolLastWriteTime, false)) && Succeeded(read->Execute(-1)) &&
          Succeeded(read->Fetch(row.out())) && row && Succeeded(row->GetLastWriteTime(&stored))))
        return false;
    time = platform::ToUInt64(stored);
    return true;
}

// What the search for entries that can have no row found: a folder closed
// to the Local group, and each entry's host path with its reason.
struct NoRowFinds
{
    struct NoRow
    {
        std::string hostPath;
        std::string reason;
        CWideString name;
        bool folder = false;
    };
    CWideString closed;
    std::vector<NoRow> noRows;
};

// The entries of a folder that can have no row (CScanningUnit::NoRowReason):
// folders, and files of watched extensions. The folder's Windows listing
// leaves some of them out (a name with '\\' or that is no UTF-8 has no
// Windows form), so the host folder is read itself, as the Local group
// lists it. Runs on a reader thread: what it finds is said by the caller.
void FindEntriesWithoutRow(const CWideString& folder, NoRowFinds& out)
{
    const CListedFolder listed(folder);
    if (listed.State() == EListing::eClosed)
        out.closed = folder;
    for (const std::string& hostName : listed.Names())
    {
        const CListedFolder::Entry entry = listed.Look(hostName);
        if (!entry.found || entry.link)
            continue;
        const CWideString name = CWideString::FromUtf8(hostName);
        const std::string reason = CScanningUnit::NoRowReason(folder, name, entry.folder, hostName);
        if (!reason.empty())
            out.noRows.push_back({platform::JoinHost(listed.HostPath(), hostName), reason, name, entry.folder});
    }
}

// An added file that is not found in a folder that is not found either: a
// change report reads a name holding a backslash as a path, so its nearest
// folder that exists is searched for such names. (A file whose folder exists
// went again: nothing is searched then, as for a temporary name, unless its
// name was no UTF-8.) Read on one of the unit's reader threads: a folder
// that does not answer holds back this search alone.
void ReportNameReadAsPath(const CWideString& path, CScanningUnit& unit)
{
    const CWideString start = path.Left(path.ReverseFind(u'\\') + 1);
    if (start.IsEmpty())
        return;
    const std::optional<NoRowFinds> finds = unit.ReadOnDisk<NoRowFinds>(start, [path, start] {
        NoRowFinds out;
        CWideString folder = start;
        platform::FILETIME ignored;
        bool isFolder = false;
        if (FindEntryTime(folder, ignored) == 0)
        {
            // A name that is no UTF-8 is reported with U+FFFD in place of its
            // bytes, and so is not found: the folder is searched for it.
            if (path.Mid(folder.GetLength()).Find(u'\xFFFD') >= 0)
                FindEntriesWithoutRow(folder, out);
            return out;
        }
        while (folder.GetLength() > 3)
        {
            folder = folder.Left(folder.GetLength() - 1);
            folder = folder.Left(folder.ReverseFind(u'\\') + 1);
            if (folder.IsEmpty())
                return out;
            if (FindEntryTime(folder, ignored, &isFolder) == 0)
            {
                if (isFolder)
                    FindEntriesWithoutRow(folder, out);
                return out;
            }
        }
        return out;
    });
    if (!finds)
        return;
    if (!finds->closed.IsEmpty())
        unit.NoteLeftOut(finds->closed, true);
    for (const NoRowFinds::NoRow& found : finds->noRows)
        if (found.folder || unit.Extensions().Contains(found.name))
            CScanningUnit::ReportNoRow(found.hostPath, found.reason);
}

}  // namespace

namespace {

uint32_t FindTime(const CWideString& path, platform::FILETIME& time, bool* isFolder, bool linksAreEntries)
{
    CWideString text(path);
    // The folder itself, not its contents.
    while (text.GetLength() > 3 && IsFolderText(text))
        text = text.Left(text.GetLength() - 1);
    platform::WIN32_FILE_ATTRIBUTE_DATA data;
    if (!platform::GetFileAttributesEx(text, data))
    {
        const uint32_t error = platform::GetLastError();
        return error != 0 ? error : 2;
    }
    if (!linksAreEntries && (data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return 2;
    time = data.ftLastWriteTime;
    if (isFolder != nullptr)
        *isFolder = (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
    return 0;
}

}  // namespace

uint32_t FindFileTime(const CWideString& path, platform::FILETIME& time, bool* isFolder)
{
    return FindTime(path, time, isFolder, true);
}

uint32_t FindEntryTime(const CWideString& path, platform::FILETIME& time, bool* isFolder)
{
    return FindTime(path, time, isFolder, false);
}

bool IsLinkToFolder(const CWideString& folder)
{
    platform::FILETIME ignored;
    bool isFolder = false;
    return FindEntryTime(folder, ignored) != 0 && FindFileTime(folder, ignored, &isFolder) == 0 && isFolder;
}

CWideString FirstLinkBelow(const CWideString& outer, const CWideString& inner)
{
    for (int at = inner.Find(u'\\', outer.GetLength()); at >= 0; at = inner.Find(u'\\', at + 1))
    {
        const CWideString folder = inner.Left(at + 1);
        if (IsLinkToFolder(folder))
            return folder;
    }
    return CWideString();
}

// ---- CFileChangeMsg

namespace {

// The deepest folder that holds both paths (a Windows folder path with its
// trailing backslash; empty when they share no root).
CWideString CommonFolder(const CWideString& a, const CWideString& b)
{
    CWideString common;
    for (int slash = a.Find(u'\\'); slash >= 0 && slash < b.GetLength(); slash = a.Find(u'\\', slash + 1))
    {
        if (a.Left(slash + 1).CompareNoCase(b.Left(slash + 1)) != 0)
            break;
        common = a.Left(slash + 1);
    }
    return common;
}

}  // namespace

// What a change needs of the disk, read in one go on one of the unit's
// reader threads: a folder that does not answer (a mount that hangs) holds
// back this change alone, and is compared anew once it answers.
struct CFileChangeMsg::Look
{
    // The folders holding the paths are closed to the Local group.
    bool oldClosed = false;
    bool newClosed = false;
    // The old path is an entry again (a removal).
    bool oldFound = false;
    // The new path's folder, resolved (only when a no-row line needs it).
    bool hostResolved = false;
    std::string hostFolder;
    // The new path as its folder lists it: 0 found, 2 no entry or a link,
    // 5 its folder is closed to the group.
    uint32_t newListed = 2;
    platform::FILETIME newTime{};
    bool newFolder = false;
    // The new path is a link whose target is there (looked at for a rename).
    bool newIsLink = false;
};

CFileChangeMsg::CFileChangeMsg(CScanningUnit& unit, const char16_t* oldPath, const char16_t* newPath)
    : m_oldPath(oldPath != nullptr ? oldPath : u""),
      m_newPath(newPath != nullptr ? newPath : u""),
      m_dueTick(unit.Clock().TickCount() + unit.ChangeDelayMs())
{
    if (NewPathLooked())
        TakeLook(LookAtNewPaths(unit, {m_newPath}).front());
}

CFileChangeMsg::CFileChangeMsg(CScanningUnit& unit, const char16_t* oldPath, const char16_t* newPath,
                               const Looked& looked)
    : m_oldPath(oldPath != nullptr ? oldPath : u""),
      m_newPath(newPath != nullptr ? newPath : u""),
      m_dueTick(unit.Clock().TickCount() + unit.ChangeDelayMs())
{
    if (NewPathLooked())
        TakeLook(looked);
}

bool CFileChangeMsg::NewPathLooked() const
{
    return !m_newPath.IsEmpty() && !IsFolderText(m_newPath);
}

std::vector<CFileChangeMsg::Looked> CFileChangeMsg::LookAtNewPaths(CScanningUnit& unit,
                                                                   const std::vector<CWideString>& paths)
{
    // Looked at on reader threads: a change inside a folder that does not
    // answer holds back no thread that reports changes. It is then taken as
    // a file's, and the folder is compared anew once it answers. The paths
    // of one folder share its read, and the folders are read side by side:
    // the thread that reports changes reads none of them meanwhile.
    std::vector<Looked> kinds(paths.size());
    struct Run
    {
        size_t first = 0;
        std::shared_ptr<std::vector<Kind>> found;
    };
    std::vector<Run> runs;
    std::vector<CBoundedReads::FolderRead> reads;
    for (size_t first = 0; first < paths.size();)
    {
        const CWideString folder = HoldingFolder(paths[first]);
        size_t end = first + 1;
        while (end < paths.size() && HoldingFolder(paths[end]) == folder)
            ++end;
        std::vector<CWideString> run(paths.begin() + static_cast<std::ptrdiff_t>(first),
                                     paths.begin() + static_cast<std::ptrdiff_t>(end));
        auto found = std::make_shared<std::vector<Kind>>(run.size());
        runs.push_back({first, found});
        reads.emplace_back(folder, [run = std::move(run), found] {
            for (size_t at = 0; at < run.size(); ++at)
            {
                platform::FILETIME ignored;
                (*found)[at].found = FindEntryTime(run[at], ignored, &(*found)[at].folder) == 0;
            }
        });
        first = end;
    }
    const std::vector<bool> returned = unit.ReadEachOnDisk(std::move(reads));
    for (size_t at = 0; at < runs.size(); ++at)
        if (returned[at])
            std::copy(runs[at].found->begin(), runs[at].found->end(),
                      kinds.begin() + static_cast<std::ptrdiff_t>(runs[at].first));
    return kinds;
}

void CFileChangeMsg::TakeLook(const Looked& looked)
{
    if (!looked || !looked->found)
        return;
    if (looked->folder)
    {
        QzPath::AddBackslash(m_newPath);
        if (!m_oldPath.IsEmpty())
            QzPath::AddBackslash(m_oldPath);
    }
    else
        m_newPathWasFile = true;
}

void CFileChangeMsg::MergeRenameTo(const CWideString& newPath, bool oldMayHaveRow)
{
    m_renamedFrom = m_newPath;
    m_renamedFromMayHaveRow = oldMayHaveRow;
    m_newPath = newPath;
    m_newPathWasFile = true;
}

int CFileChangeMsg::Execute(CScanningUnit& unit)
{
    // No change runs earlier than the delay after it was seen: the writer of
    // the file has usually finished by then.
    WaitUntilDue(unit, m_dueTick);
    qzdba::IQZDBAccess* access = unit.Access();
    if (access == nullptr || (m_oldPath.IsEmpty() && m_newPath.IsEmpty()))
        return 0;

    std::string noRow;
    if (!m_newPath.IsEmpty() && !IsFolderText(m_newPath))
    {
        const CWideString folder = HoldingFolder(m_newPath);
        noRow = CScanningUnit::NoRowReason(folder, m_newPath.Mid(folder.GetLength()), false);
    }
    const bool resolveHost = !noRow.empty() && unit.Extensions().Contains(m_newPath);

    // Everything the change looks at on disk, read at once. The folder it is
    // read under holds both paths: if it does not answer, its comparison
    // once it answers brings both in step.
    const CWideString oldPath = m_oldPath;
    const CWideString newPath = m_newPath;
    CWideString lookedFolder = HoldingFolder(newPath.IsEmpty() ? oldPath : newPath);
    if (!oldPath.IsEmpty() && !newPath.IsEmpty())
        lookedFolder = CommonFolder(HoldingFolder(oldPath), lookedFolder);
    // Only a rename looks whether a link took the new name.
    const bool renamed = !m_renamedFrom.IsEmpty() || (!oldPath.IsEmpty() && !newPath.IsEmpty() &&
                                                      oldPath.CompareNoCase(newPath) != 0);
    const std::optional<Look> look = unit.ReadOnDisk<Look>(lookedFolder, [oldPath, newPath, resolveHost, renamed] {
        Look out;
        // Only what a member of the Local group could list itself is
        // written: a path in a folder closed to the group counts as outside
        // the watched tree. Both paths in one folder (a modification, a
        // rename within it) share its one opening.
        const CWideString folder = newPath.IsEmpty() ? CWideString() : HoldingFolder(newPath);
        const bool oneFolder = !oldPath.IsEmpty() && !newPath.IsEmpty() &&
                               HoldingFolder(oldPath).CompareNoCase(folder) == 0;
        if (!oldPath.IsEmpty() && !oneFolder)
        {
            const CWideString oldFolder = HoldingFolder(oldPath);
            out.oldClosed = !oldFolder.IsEmpty() && CListedFolder(oldFolder).State() == EListing::eClosed;
        }
        if (newPath.IsEmpty())
        {
            platform::FILETIME ignored;
            out.oldFound = FindEntryTime(oldPath, ignored) == 0;
            return out;
        }
        const CListedFolder listed(folder);
        if (oneFolder)
            out.oldClosed = !folder.IsEmpty() && listed.State() == EListing::eClosed;
        if (newPath.CompareNoCase(oldPath) == 0)
            out.newClosed = out.oldClosed;
        else
            out.newClosed = !folder.IsEmpty() && listed.State() == EListing::eClosed;
        if (resolveHost)
        {
            platform::HostPath host;
            out.hostResolved = platform::ResolveWindowsPath(folder, host) == 0;
            out.hostFolder = host.path;
        }
        if (out.newClosed || listed.State() == EListing::eClosed)
        {
            out.newListed = 5;
            return out;
        }
        // The entry as its folder lists it, as the Local group would.
        CWideString name = newPath.Mid(folder.GetLength());
        while (name.EndsWith(u"\\"))
            name = name.Left(name.GetLength() - 1);
        const CListedFolder::Entry entry = listed.Look(name.ToUtf8());
        if (entry.found && !entry.link)
        {
            out.newListed = 0;
            out.newTime = platform::ToFileTime(entry.time);
            out.newFolder = entry.folder;
        }
        if (renamed && !IsFolderText(newPath))
        {
            platform::FILETIME ignored;
            out.newIsLink = FindEntryTime(newPath, ignored) != 0 && FindFileTime(newPath, ignored) == 0;
        }
        return out;
    });
    if (!look)
        return 0;

    const bool oldClosed = look->oldClosed;
    const bool newClosed = look->newClosed;
    // Closed folders are said once per folder.
    if (oldClosed)
        unit.NoteLeftOut(HoldingFolder(m_oldPath), true);
    if (!m_newPath.IsEmpty() && (newClosed || look->newListed == 5) &&
        !(oldClosed && HoldingFolder(m_newPath).CompareNoCase(HoldingFolder(m_oldPath)) == 0))
        unit.NoteLeftOut(HoldingFolder(m_newPath), true);
    if (oldClosed && (newClosed || m_newPath.IsEmpty()))
        return 0;
    if (!m_newPath.IsEmpty() && !IsFolderText(m_newPath) && !newClosed)
    {
        // The folder is resolved: the name itself may be no Windows name.
        if (resolveHost && look->hostResolved)
            unit.ReportNoRow(platform::JoinHost(look->hostFolder,
                                                m_newPath.Mid(HoldingFolder(m_newPath).GetLength()).ToUtf8()),
                             noRow);
    }
    else
        noRow.clear();
    if (newClosed || !noRow.empty())
    {
        // No row may hold the new path: a row of the old one goes as if the
        // file had gone.
        if (!oldClosed && !m_oldPath.IsEmpty() && m_oldPath.CompareNoCase(m_newPath) != 0)
        {
            const int32_t status = access->LocalFileChange(m_oldPath, nullptr, 1);
            if (!Succeeded(status))
                unit.Warn("removing the entry", m_oldPath, status);
        }
        return 1;
    }
    if (oldClosed)
    {
        // Come from a folder closed to the group: taken in as new.
        if (IsFolderText(m_newPath))
            unit.PostCounted(new CScanDirectoryMsg(m_newPath, true), ePrioFolderScan);
        else
            Modified(unit, m_newPath, *look);
        return 1;
    }

    if (m_newPath.IsEmpty())
    {
        // Additions run before removals: a path that exists again belongs to
        // a file re-added since, whose row must stay. Removals merged into
        // this one (of entries inside this folder) then run as they would
        // have on their own.
        if (look->oldFound)
        {
            for (MessageHolder& merged : m_mergedRemovals)
                merged->Execute(unit);
            return 1;
        }
        const int32_t status = access->LocalFileChange(m_oldPath, nullptr, 1);
        if (!Succeeded(status))
            unit.Warn("removing the entry", m_oldPath, status);
        return 1;
    }

    if (!m_renamedFrom.IsEmpty())
    {
        // An addition that became a rename's work. The old path's row, when
        // it has one, moves as the rename would have moved it; most often it
        // has none (a temporary name), and the rename only adds the new path.
        if (m_renamedFromMayHaveRow && HasRow(m_renamedFrom))
        {
            const int32_t status = access->LocalFileChange(m_renamedFrom, m_newPath, 1);
            if (!Succeeded(status))
                unit.Warn("moving the entry", m_renamedFrom + u" -> " + m_newPath, status);
        }
        return RenamedTo(unit, *look);
    }

    if (m_oldPath.IsEmpty())
    {
        if (!IsFolderText(m_newPath) && unit.Extensions().Contains(m_newPath) && look->newListed == 0 &&
            !look->newFolder)
        {
            // The scan of a folder just made may have listed the file
            // before its addition ran: a row that equals the disk is left as
            // it is, as a modification leaves it.
            uint64_t stored = 0;
            if (StoredTime(m_newPath, stored) && stored == platform::ToUInt64(look->newTime))
                return 1;
            Owned<IQZDBWrite> writer;
            if (MakeWriter(unit, m_newPath, writer.out(), [&](IQZDBWrite** out) { return access->CreateWrite(out); }))
            {
                WritePathAndTime(unit, writer.p, m_newPath, platform::ToUInt64(look->newTime));
                const int32_t committed = writer->Commit();
                CatalogueCommitted(committed);
                if (!Succeeded(committed))
                    unit.Warn("committing the new entry", m_newPath, committed);
            }
        }
        else
        {
            if (!IsFolderText(m_newPath) && unit.Extensions().Contains(m_newPath))
                ReportNameReadAsPath(m_newPath, unit);
            if (m_mergedModification)
                Modified(unit, m_newPath, *look);
        }
        return 1;
    }

    if (m_oldPath.CompareNoCase(m_newPath) != 0)
    {
        const int32_t status = access->LocalFileChange(m_oldPath, m_newPath, 1);
        if (!Succeeded(status))
            unit.Warn("moving the entry", m_oldPath + u" -> " + m_newPath, status);
        return RenamedTo(unit, *look);
    }
    return Modified(unit, m_newPath, *look);
}

int CFileChangeMsg::RenamedTo(CScanningUnit& unit, const Look& look)
{
    // The rows the disk implies, also when the old name had none (a
    // temporary name renamed to a media file, a folder renamed before it
    // was scanned): a folder is compared with the catalogue, a file handled
    // as modified. The folder's comparison also removes what is not on disk:
    // a file added to a folder made again under the old name, reported
    // before the rename, was moved along with the rest.
    if (IsFolderText(m_newPath))
        unit.PostCounted(new CScanDirectoryMsg(m_newPath, true), ePrioFolderScan);
    else if (look.newIsLink)
    {
        // A link took the name (moved over a file, say): the rows that
        // moved to it go, as the link is no entry.
        const int32_t removed = unit.Access()->LocalFileChange(m_newPath, nullptr, 1);
        if (!Succeeded(removed))
            unit.Warn("removing the entry", m_newPath, removed);
    }
    else
        Modified(unit, m_newPath, look);
    return 1;
}

int CFileChangeMsg::Modified(CScanningUnit& unit, const CWideString& path, const Look& look)
{
    // A folder's time changes whenever an entry is added: nothing to do.
    const QzPath parsed(path);
    if (!parsed.HasFileName())
        return 0;
    if (look.newListed != 0 || look.newFolder)
        return 1;
    const platform::FILETIME time = look.newTime;

    // The entry through the process-wide map (the worker's second connection).
    int32_t fileId = 0;
    bool found = false;
    {
        Owned<IQZDBCondition> condition;
        Owned<IQZDBRead> read;
        Owned<IQZDBDataSet> row;
        platform::FILETIME stored;
        if (Succeeded(qzdba::QZDBCreateFileCondition(condition.out(), path)) && condition &&
            Succeeded(qzdba::QZDBCreateRead(condition.p, read.out())) && read &&
            Succeeded(read->AddColumnOfInterest(qzdba::qzdbcolFileID | qzdba::qzdbcolLastWriteTime, false)) &&
            Succeeded(read->Execute(-1)) && Succeeded(read->Fetch(row.out())) && row &&
            Succeeded(row->GetFileID(&fileId)) && Succeeded(row->GetLastWriteTime(&stored)))
        {
            found = true;
            if (platform::ToUInt64(stored) == platform::ToUInt64(time))
                return 0;
        }
    }
    Owned<IQZDBWrite> writer;
    if (!MakeWriter(unit, path, writer.out(), [](IQZDBWrite** out) { return qzdba::QZDBCreateWrite(out); }))
        return 1;
    int32_t status = 0;
    if (found)
        status = writer->SetFileID(fileId);
    else if (unit.Extensions().Contains(path))
        status = writer->SetPath(path);
    else
        return 1;
    if (Succeeded(status))
        status = writer->SetLastWriteTime(&time);
    if (Succeeded(status))
        status = writer->Execute();
    if (Succeeded(status))
        status = writer->Commit();
    CatalogueCommitted(status);
    if (!Succeeded(status))
        unit.Warn("updating the entry", path, status);
    return 1;
}

// ---- CScanDirectoryMsg

CScanDirectoryMsg::CScanDirectoryMsg(const CWideString& folder, bool reconcile)
    : m_folder(folder), m_reconcile(reconcile)
{
    QzPath::AddBackslash(m_folder);
}

CScanDirectoryMsg* CScanDirectoryMsg::ForNewFolder(const CScanningUnit& unit, const CWideString& folder)
{
    auto* scan = new CScanDirectoryMsg(folder);
    scan->m_dueTick = unit.Clock().TickCount() + unit.ChangeDelayMs();
    return scan;
}

CScanDirectoryMsg::~CScanDirectoryMsg()
{
    if (m_writer != nullptr)
        m_writer->Release();
}

int CScanDirectoryMsg::Execute(CScanningUnit& unit)
{
    WaitUntilDue(unit, m_dueTick);
    if (m_queuedFlag)
        m_queuedFlag->store(false);
    ScanFolder(m_folder, unit);
    return 1;
}

namespace {

// What a scan reads of its folder on disk, read on one of the unit's
// reader threads (a folder that does not answer holds back itself alone).
struct FolderRead
{
    // A folder left out around this one is open now and its scan reaches
    // this one: that scan takes it in.
    bool aroundTakesIt = false;
    EListing state = EListing::eGone;
    std::string host;
    std::vector<std::pair<std::string, CListedFolder::Entry>> entries;
};

}  // namespace

void CScanDirectoryMsg::ScanFolder(const CWideString& folder, CScanningUnit& unit)
{
    qzdba::IQZDBAccess* access = unit.Access();
    if (access == nullptr)
        return;
    // A path longer than the path parser takes is scanned as it is: its
    // files get no row, and each is said.
    const QzPath parsed(folder);
    const CWideString folderText = parsed.IsEmpty() ? folder : parsed.GetPath();
    // A folder around this one is left out and open now, and its scan
    // reaches this one: that scan takes this one in, so the tree of a copy
    // that opens its top folder last is not listed twice, once here and
    // again by the scan of the top. The look posts the top's scan now if its
    // opening was not seen yet (a scan already queued takes it in).
    // Only what a member of the Local group could list itself is catalogued:
    // the folder is opened as the group would open it, and that very
    // descriptor is listed. A folder closed to the group is left as it is.
    const CWideString around = unit.LeftOutAround(folderText);
    const std::optional<FolderRead> read = unit.ReadOnDisk<FolderRead>(folderText, [folderText, around] {
        FolderRead out;
        if (!around.IsEmpty() && CListedFolder(around).State() == EListing::eListed &&
            ScanReaches(around, folderText))
        {
            out.aroundTakesIt = true;
            return out;
        }
        const CListedFolder listed(folderText);
        out.state = listed.State();
        out.host = listed.HostPath();
        if (out.state == EListing::eListed)
            out.entries = listed.Entries();
        return out;
    });
    // Not answering: compared anew once it answers.
    if (!read)
        return;
    if (read->aroundTakesIt)
    {
        unit.LookAgainAtLeftOut(around);
        return;
    }
    if (read->state == EListing::eClosed)
    {
        unit.NoteLeftOut(folderText, true);
        return;
    }
    if (read->state == EListing::eListed)
        unit.NoteLeftOut(folderText, false);
    CDBDirInfos stored(access, folderText);
    // Renames merged into the scan whose old name has a row move it first,
    // as they would have on their own.
    bool moved = false;
    for (const auto& [oldName, newName] : m_renames)
    {
        if (!stored.Has(oldName))
            continue;
        const int32_t status = access->LocalFileChange(folderText + oldName, folderText + newName, 1);
        if (!Succeeded(status))
            unit.Warn("moving the entry", folderText + oldName + u" -> " + folderText + newName, status);
        moved = true;
    }
    if (moved)
        stored.Reload(folderText);

    // The entries in the order the catalogue compares names (of names that
    // differ only in case, the last written keeps the row).
    struct Item
    {
        const std::string* host;
        const CListedFolder::Entry* entry;
        CWideString name;
    };
    std::vector<Item> items;
    unit.CountListing();
    for (const auto& [host, entry] : read->entries)
        items.push_back({&host, &entry, CWideString::FromUtf8(host)});
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const int order = a.name.CompareNoCase(b.name);
        return order != 0 ? order < 0 : *a.host < *b.host;
    });

    // A file is written when its time differs from the stored one, as a
    // change would have written it: an older file put in its place (a
    // restore that keeps times) is a change too. Equal times are left alone.
    int written = 0;
    std::vector<CWideString> subfolders;
    for (const Item& item : items)
    {
        const CListedFolder::Entry& entry = *item.entry;
        // A symbolic link is no entry (see FindEntryTime): not descended,
        // not written, and so no loop is ever entered.
        if (!entry.found || entry.link)
            continue;
        const CWideString& name = item.name;
        const std::string noRow = CScanningUnit::NoRowReason(folderText, name, entry.folder, *item.host);
        if (!noRow.empty())
        {
            if (entry.folder || unit.Extensions().Contains(name))
                unit.ReportNoRow(platform::JoinHost(read->host, *item.host), noRow);
            continue;
        }
        if (entry.folder)
        {
            if (m_leftSubfolders.count(*item.host) == 0)
                subfolders.push_back(folderText + name + u"\\");
            continue;
        }
        platform::FILETIME storedTime;
        const uint64_t diskTime = entry.time;
        if (stored.Lookup(name, storedTime))
        {
            if (diskTime == platform::ToUInt64(storedTime))
                continue;
        }
        else if (!unit.Extensions().Contains(name))
            continue;
        if (m_writer == nullptr &&
            !MakeWriter(unit, folderText, &m_writer, [&](IQZDBWrite** out) { return access->CreateWrite(out); }))
        {
            if (unit.Stopping())
                return;
            continue;
        }
        WritePathAndTime(unit, m_writer, folderText + name, diskTime);
        if (++written % kScanCommitEvery == 0)
        {
            const int32_t status = m_writer->Commit();
            CatalogueCommitted(status);
            if (!Succeeded(status))
                unit.Warn("committing the scan", folderText, status);
        }
    }
    if (m_writer != nullptr)
    {
        const int32_t status = m_writer->Commit();
        CatalogueCommitted(status);
        if (!Succeeded(status))
            unit.Warn("committing the scan", folderText, status);
    }

    if (m_reconcile)
    {
        // Changes were lost while the watcher ran: what is stored and gone
        // from disk was removed. (A folder that is itself gone, an unmounted
        // volume say, removes nothing.) The names the listing did not show
        // are looked at once more on disk (one may have come since).
        struct Gone
        {
            bool folderFound = false;
            std::vector<CWideString> files;
        };
        std::vector<CWideString> notListed = stored.NotLookedUp();
        const std::optional<Gone> gone = unit.ReadOnDisk<Gone>(folderText, [folderText, notListed] {
            Gone out;
            platform::FILETIME ignored;
            out.folderFound = FindFileTime(folderText, ignored) == 0;
            if (!out.folderFound)
                return out;
            for (const CWideString& name : notListed)
                if (FindEntryTime(folderText + name, ignored) != 0)
                    out.files.push_back(folderText + name);
            return out;
        });
        if (!gone || !gone->folderFound)
            return;
        for (const CWideString& path : gone->files)
        {
            const int32_t status = access->LocalFileChange(path, nullptr, 1);
            if (!Succeeded(status))
                unit.Warn("removing the entry", path, status);
        }
        RemoveStoredSubfoldersGone(folderText, read->entries, unit);
    }
    for (const CWideString& subfolder : subfolders)
        unit.PostCounted(new CScanDirectoryMsg(subfolder, m_reconcile), ePrioFolderScan);
}

void CScanDirectoryMsg::RemoveStoredSubfoldersGone(
    const CWideString& folder, const std::vector<std::pair<std::string, CListedFolder::Entry>>& listed,
    CScanningUnit& unit)
{
    // The stored folders directly below this one.
    Owned<qzdba::IQZDBDirIterator> iterator;
    if (!Succeeded(qzdba::IQZDBDirIterator::GetSubDirs(iterator.out(), folder)) || !iterator ||
        !Succeeded(iterator->Execute()))
        return;
    // What the listing shows is what is there: a folder mounted on is never
    // looked at itself here (it may not answer).
    std::vector<CWideString> shown;
    for (const auto& [host, entry] : listed)
        if (entry.found && !entry.link)
            shown.push_back(CWideString::FromUtf8(host));
    const int depth = static_cast<int>(std::count(folder.View().begin(), folder.View().end(), u'\\'));
    std::vector<CWideString> gone;
    for (;;)
    {
        Owned<qzdba::IQZDBDirectory> directory;
        if (!Succeeded(iterator->Fetch(directory.out())) || !directory)
            break;
        CWideString path;
        if (!Succeeded(directory->GetFullPath(path)))
            continue;
        QzPath::AddBackslash(path);
        if (static_cast<int>(std::count(path.View().begin(), path.View().end(), u'\\')) != depth + 1)
            continue;
        const CWideString name = path.Mid(folder.GetLength(), path.GetLength() - folder.GetLength() - 1);
        if (std::none_of(shown.begin(), shown.end(), [&](const CWideString& entry) {
                return entry.CompareNoCase(name) == 0;
            }))
            gone.push_back(path);
    }
    iterator.reset();
    for (const CWideString& path : gone)
    {
        const int32_t status = unit.Access()->LocalFileChange(path, nullptr, 1);
        if (!Succeeded(status))
            unit.Warn("removing the folder's entries", path, status);
    }
}

// ---- CCheckAllLocalEntriesMsg

int CCheckAllLocalEntriesMsg::Execute(CScanningUnit& unit)
{
    qzdba::IQZDBAccess* access = unit.Access();
    if (access == nullptr)
        return 0;
    Owned<IQZDBCondition> local;
    Owned<IQZDBCondition> folders;
    Owned<IQZDBCondition> both;
    Owned<IQZDBRead> read;
    int32_t status = qzdba::QZDBCreateColumnCondition(local.out(), qzdba::qzdbcolLocation, 1, qzdba::qzdbcmpEqual);
    if (Succeeded(status))
        status = qzdba::QZDBCreateColumnCondition(folders.out(), qzdba::qzdbcolDirectoryType, 0, qzdba::qzdbcmpEqual);
    if (Succeeded(status))
        status = qzdba::QZDBCombineConditions(both.out(), local.p, folders.p, 0);
    if (Succeeded(status))
        status = access->CreateRead(read.out(), both.p);
    if (Succeeded(status) && read)
    {
        TColumnSet columns = qzdba::qzdbcolFilename | qzdba::qzdbcolDirectory;
        for (qzdba::TInternColumnID id : {qzdba::qzdbcolDrive, qzdba::qzdbcolVolumeSerial, qzdba::qzdbcolLocation,
                                          qzdba::qzdbcolLastWriteTime, qzdba::qzdbcolFileFlags, qzdba::qzdbcolFileID})
            columns.Add(id);
        status = read->AddColumnOfInterest(columns, false);
    }
    if (Succeeded(status) && read)
        status = read->Execute(-1);
    if (!Succeeded(status) || !read)
    {
        unit.Warn("reading the local entries", CWideString(), status);
        return 0;
    }

    Owned<IQZDBWrite> writer;
    auto haveWriter = [&]() {
        if (writer)
            return true;
        return MakeWriter(unit, CWideString(), writer.out(), [&](IQZDBWrite** out) { return access->CreateWrite(out); });
    };
    auto commit = [&]() {
        if (!writer)
            return;
        const int32_t committed = writer->Commit();
        CatalogueCommitted(committed);
        if (!Succeeded(committed))
            unit.Warn("committing the check of local entries", CWideString(), committed);
    };

    // The folders of the rows, each opened as the Local group lists it, with
    // whether it lies behind a link inside a watched folder: read on the
    // unit's reader threads (null: the folder does not answer, and its rows
    // stay as they are; it is compared anew once it answers).
    struct RowFolder
    {
        std::unique_ptr<CListedFolder> listed;
        bool behindLink = false;
    };
    auto openRowFolder = [&](const CWideString& rowFolder) {
        std::optional<std::shared_ptr<RowFolder>> read = unit.ReadOnDisk<std::shared_ptr<RowFolder>>(
            rowFolder, [rowFolder, watchedFolders = m_watchedFolders] {
                auto out = std::make_shared<RowFolder>();
                for (const CWideString& watched : watchedFolders)
                    if (rowFolder.GetLength() > watched.GetLength() &&
                        rowFolder.Left(watched.GetLength()).CompareNoCase(watched) == 0)
                        out->behindLink = out->behindLink || !FirstLinkBelow(watched, rowFolder).IsEmpty();
                out->listed = std::make_unique<CListedFolder>(rowFolder);
                return out;
            });
        return read ? std::move(*read) : std::shared_ptr<RowFolder>();
    };

    constexpr size_t kOpenFolders = 16;
    std::map<CWideString, std::shared_ptr<RowFolder>, NoCaseLess> opened;
    int count = 0;
    for (;;)
    {
        if (unit.Stopping())
            break;
        Owned<IQZDBDataSet> row;
        if (!Succeeded(read->Fetch(row.out())) || !row)
            break;
        CWideString path;
        platform::FILETIME storedTime;
        int32_t fileId = 0;
        int32_t flags = 0;
        if (!Succeeded(row->GetFullPath(path)) || !Succeeded(row->GetLastWriteTime(&storedTime)) ||
            !Succeeded(row->GetFileID(&fileId)) || !Succeeded(row->GetFileFlags(&flags)))
            continue;
        row.reset();
        if (std::any_of(m_leftAlone.begin(), m_leftAlone.end(), [&](const CWideString& folder) {
                return path.GetLength() > folder.GetLength() &&
                       path.Left(folder.GetLength()).CompareNoCase(folder) == 0;
            }))
            continue;
        // A row in a folder closed to the Local group stays as it was; the
        // others are judged through their folder as the group lists it.
        const CWideString rowFolder = HoldingFolder(path);
        auto known = opened.find(rowFolder);
        if (known == opened.end())
        {
            // A few folders stay open: rows come mostly folder by folder.
            if (opened.size() >= kOpenFolders)
                opened.erase(opened.begin());
            known = opened.emplace(rowFolder, openRowFolder(rowFolder)).first;
        }
        if (!known->second)
            continue;
        const std::unique_ptr<CListedFolder>& listed = known->second->listed;
        if (listed->State() == EListing::eClosed)
        {
            unit.NoteLeftOut(rowFolder, true);
            continue;
        }
        platform::FILETIME diskTime;
        uint32_t error = 3;
        if (known->second->behindLink)
            error = 2;
        else if (listed->State() == EListing::eListed)
        {
            const CListedFolder::Entry entry = listed->Look(path.Mid(rowFolder.GetLength()).ToUtf8());
            error = entry.found && !entry.link ? 0 : 2;
            diskTime = platform::ToFileTime(entry.time);
        }
        const bool missing = (flags & qzdba::qzdbffNotFound) != 0;
        if (error == 2 || error == 3)
        {
            if (missing || !haveWriter())
                continue;
            status = writer->SetFileID(fileId);
            if (Succeeded(status))
                status = writer->SetFileFlags(qzdba::qzdbffNotFound);
            if (Succeeded(status))
                status = writer->Execute();
            if (!Succeeded(status))
                unit.Warn("marking the entry missing", path, status);
            if (++count % kMissingCommitEvery == 0)
                commit();
            continue;
        }
        if (error != 0)
            continue;
        // Any other time than the stored one is written, an older one too
        // (a file restored with its times while nothing watched).
        const bool differs = platform::ToUInt64(diskTime) != platform::ToUInt64(storedTime);
        if ((missing || differs) && haveWriter())
        {
            status = writer->SetPath(path);
            if (Succeeded(status))
                status = writer->SetLastWriteTime(&diskTime);
            if (Succeeded(status) && missing)
                status = writer->ClearFileFlags(qzdba::qzdbffNotFound);
            if (Succeeded(status))
                status = writer->Execute();
            if (!Succeeded(status))
                unit.Warn("refreshing the entry", path, status);
            ++count;
        }
        commit();
    }
    commit();
    return 1;
}

// ---- CDBDirInfos

CDBDirInfos::CDBDirInfos(qzdba::IQZDBAccess* access) : m_access(access)
{
    if (m_access != nullptr)
        m_access->AddRef();
}

CDBDirInfos::CDBDirInfos(qzdba::IQZDBAccess* access, const CWideString& folder) : CDBDirInfos(access)
{
    Load(folder);
}

CDBDirInfos::~CDBDirInfos()
{
    if (m_access != nullptr)
        m_access->Release();
}

bool CDBDirInfos::Load(const CWideString& folder)
{
    if (m_access == nullptr)
        return false;
    Owned<IQZDBCondition> condition;
    Owned<IQZDBRead> read;
    if (!Succeeded(qzdba::QZDBCreateDirCondition(condition.out(), folder)) || !condition ||
        !Succeeded(m_access->CreateRead(read.out(), condition.p)) || !read ||
        !Succeeded(read->AddColumnOfInterest(qzdba::qzdbcolFilename | qzdba::qzdbcolLastWriteTime, false)) ||
        !Succeeded(read->Execute(-1)))
        return false;
    for (;;)
    {
        Owned<IQZDBDataSet> row;
        const int32_t status = read->Fetch(row.out());
        if (!Succeeded(status) || !row)
            return status == qzdba::QZDB_E_NO_MORE_ROWS || row.p == nullptr;
        CWideString name;
        platform::FILETIME time;
        if (Succeeded(row->GetFilename(name)) && Succeeded(row->GetLastWriteTime(&time)))
            m_times.emplace(name, Stored{platform::ToUInt64(time), false});
    }
}

bool CDBDirInfos::Reload(const CWideString& folder)
{
    m_times.clear();
    return Load(folder);
}

bool CDBDirInfos::Lookup(const CWideString& fileName, platform::FILETIME& out) const
{
    const auto it = m_times.find(fileName);
    if (it == m_times.end())
        return false;
    it->second.seen = true;
    out = platform::ToFileTime(it->second.time);
    return true;
}

std::vector<CWideString> CDBDirInfos::NotLookedUp() const
{
    std::vector<CWideString> names;
    for (const auto& [name, stored] : m_times)
        if (!stored.seen)
            names.push_back(name);
    return names;
}

}  // namespace telu
