#include "service/ScanningUnit.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "foundation/CaseMap.h"
#include "foundation/CodePage.h"
#include "foundation/Path.h"
#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/LocalGroup.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/Extension.h"
#include "service/CatalogueHealth.h"
#include "service/ListedFolder.h"
#include "service/WatcherMessages.h"

namespace telu {

namespace {

// The extension of a path's file name: from its last ".", empty without one.
CWideString PathExtension(const CWideString& path)
{
    const int slash = path.ReverseFindOneOf(u"\\/");
    const int dot = path.ReverseFind(u'.');
    if (dot < 0 || dot < slash)
        return CWideString();
    return path.Mid(dot);
}

CWideString FolderKeyText(const CWideString& folder)
{
    CWideString key(folder);
    if (!key.EndsWith(u"\\"))
        key += u"\\";
    return key;
}

}  // namespace

bool Succeeded(int32_t status)
{
    return status >= 0 || status == qzdba::QZDB_E_NOT_FOUND;
}

void WatcherLog(const std::string& text)
{
    qzdba::CDBAccess::Log(2, CWideString::FromUtf8("Telu watcher: " + text + "\n"));
    platform::ReportDiagnostic("Telu watcher", text);
}

void ReportWatcherEvent(const std::string& text)
{
    WatcherLog(text);
    platform::ReportEvent(u"Telu", platform::EVENTLOG_INFORMATION_TYPE, CWideString::FromUtf8("Telu watcher: " + text));
}

// ---- CExtensionsMap

CExtensionsMap::CExtensionsMap(qzdba::IQZDBAccess* access) : m_access(access)
{
    if (m_access)
        m_access->AddRef();
    m_extensions.reserve(17);
}

CExtensionsMap::~CExtensionsMap()
{
    if (m_access)
        m_access->Release();
}

CWideString CExtensionsMap::Key(const CWideString& extension)
{
    CWideString key = extension.StartsWith(u".") ? extension.Mid(1) : extension;
    key.MakeUpper();
    return key;
}

size_t CExtensionsMap::Hash::operator()(const CWideString& key) const
{
    uint32_t hash = 0;
    for (char16_t c : key.View())
        hash = hash * 33 + c;
    return hash;
}

bool CExtensionsMap::Load()
{
    if (m_loaded)
        return true;
    if (m_access == nullptr)
        return false;
    m_extensions.clear();
    m_extensions.reserve(123);
    qzdba::IQZDBExtensions* list = nullptr;
    int32_t status = m_access->GetExtensions(&list);
    if (!Succeeded(status) || list == nullptr)
    {
        CatalogueStepFailed(m_access, status);
        WatcherLog("the extension list cannot be had (status " + std::to_string(status) + ")");
        return false;
    }
    status = list->Execute();
    CatalogueStepFailed(m_access, status);
    if (Succeeded(status))
    {
        m_loaded = true;
        for (;;)
        {
            qzdba::IQZDBExtension* extension = nullptr;
            if (!Succeeded(list->Fetch(&extension)) || extension == nullptr)
                break;
            int32_t flags = 0;
            CWideString name;
            if (Succeeded(extension->GetExtensionFlags(&flags)) && (flags & 1) != 0 &&
                Succeeded(extension->GetName(&name)))
                m_extensions.insert(Key(name));
            extension->Release();
        }
    }
    else
        WatcherLog("the extension list cannot be read (status " + std::to_string(status) + ")");
    list->Release();
    return m_loaded;
}

bool CExtensionsMap::Contains(const CWideString& path)
{
    if (!Load())
        return false;
    return m_extensions.count(Key(PathExtension(path))) != 0;
}

// ---- CScanningUnit

CScanningUnit::CScanningUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock)
    : m_extensions(access), m_clock(clock ? clock : &platform::SystemClock())
{
    m_service = dynamic_cast<qzdba::IQZDBAccess_TELU*>(access);
    // A folder that answers again after a read of it was set aside: what
    // changed in it meanwhile was not followed, so it is compared as after
    // lost changes (the base's post: no override of a class being
    // destroyed is called).
    m_reads.SetAnswered([this](const CWideString& folder) {
        {
            std::lock_guard<std::mutex> lock(m_unansweredLock);
            const CWideString key = MergeKey(FolderKeyText(folder));
            m_unansweredSaid.erase(key);
            m_answeredAt[key] = std::chrono::steady_clock::now();
        }
        CScanningUnit::PostCounted(new CScanDirectoryMsg(folder, true), ePrioFolderScan);
    });
    m_reads.SetStopping([this] { return m_stop.load() != 0; });
    StartThread();
}

CScanningUnit::~CScanningUnit()
{
    m_reads.Forget();
    StopThread(true);
    m_reads.SetStopping(nullptr);
}

void CScanningUnit::NoteUnanswered(const CWideString& folder, bool setAsideBefore)
{
    // The folder watches' threads tell a folder set aside when the port's
    // thread next asks (it waits a few seconds at most): one that answered
    // the unit's reads within that time may have answered since.
    constexpr auto kToldLate = std::chrono::seconds(10);
    const CWideString text = FolderKeyText(folder);
    const CWideString key = MergeKey(text);
    {
        std::lock_guard<std::mutex> lock(m_unansweredLock);
        const auto now = std::chrono::steady_clock::now();
        for (auto at = m_answeredAt.begin(); at != m_answeredAt.end();)
            at = now - at->second > kToldLate ? m_answeredAt.erase(at) : std::next(at);
        if (setAsideBefore && m_answeredAt.count(key) != 0)
            return;
        if (!m_unansweredSaid.insert(key).second)
            return;
    }
    ReportWatcherEvent("\"" + text.Left(text.GetLength() - 1).ToUtf8() +
                       "\" does not answer (a mount that hangs): its changes are taken in once it answers; the "
                       "other watched folders go on");
}

void CScanningUnit::PostCounted(CWorkingThreadMessage* message, uint16_t priority)
{
    // Work merged into queued work leaves the count to that work, which is
    // counted and still queued: the count never reaches 0 by a merge (so the
    // files-changed event still follows the work that runs).
    ++m_pending;
    if (!Post(MessageHolder(message), priority))
        --m_pending;
}

size_t CScanningUnit::KeyHash::operator()(const CWideString& key) const
{
    return std::hash<std::u16string_view>()(key.View());
}

CWideString CScanningUnit::MergeKey(const CWideString& path)
{
    CWideString key(path);
    key.MakeUpper();
    return key;
}

void CScanningUnit::ForgetMerges()
{
    m_queuedWrites.clear();
    m_queuedRemovals.clear();
    m_queuedScans.clear();
}

namespace {

bool IsRename(const CFileChangeMsg& change)
{
    return !change.OldPath().IsEmpty() && !change.NewPath().IsEmpty() &&
           change.OldPath().CompareNoCase(change.NewPath()) != 0;
}

}  // namespace

CWideString CScanningUnit::RenameKey(const CWideString& path)
{
    CWideString key = MergeKey(path);
    key.TrimRight(u'\\');
    return key;
}

std::u16string_view CScanningUnit::RenameKeyView(const CWideString& path) const
{
    // Made in a buffer the unit keeps (under the queue's lock): every change
    // posted while renames are queued asks this of its paths.
    m_keyScratch.assign(path.View());
    QzOSAL::ToUpperInPlace(m_keyScratch.data(), m_keyScratch.size());
    while (!m_keyScratch.empty() && m_keyScratch.back() == u'\\')
        m_keyScratch.pop_back();
    return m_keyScratch;
}

bool CScanningUnit::TouchesQueuedRename(std::u16string_view text) const
{
    if (m_queuedRenamePaths.count(text) != 0)
        return true;
    // A queued rename of a path inside this one: the first key after
    // "text\" starts with it if any does.
    m_folderScratch.assign(text);
    m_folderScratch.push_back(u'\\');
    const std::u16string_view folder = m_folderScratch;
    const auto inside = m_queuedRenamePaths.lower_bound(folder);
    if (inside != m_queuedRenamePaths.end() && inside->first.View().starts_with(folder))
        return true;
    // A queued rename of a folder around it.
    for (size_t slash = text.rfind(u'\\'); slash != std::u16string_view::npos && slash > 0;
         slash = text.rfind(u'\\', slash - 1))
        if (m_queuedRenamePaths.count(text.substr(0, slash)) != 0)
            return true;
    return false;
}

uint16_t CScanningUnit::OrderLocked(const MessageHolder& message, uint16_t priority)
{
    // Work posted after a rename and touching its old or new path runs after
    // it. Run first at its own higher priority, an addition to a folder made
    // again under the old name would be moved along with the folder's rows,
    // and a removal under the new name would find nothing yet to remove.
    auto* change = dynamic_cast<CFileChangeMsg*>(message.get());
    if (change != nullptr && IsRename(*change))
        return priority;  // counted once it is queued (MergeLocked)
    if (priority <= ePrioRenamed || m_queuedRenamePaths.empty())
        return priority;
    auto touches = [&](const CWideString& path) {
        return !path.IsEmpty() && TouchesQueuedRename(RenameKeyView(path));
    };
    bool touching = false;
    if (change != nullptr)
        touching = touches(change->OldPath()) || touches(change->NewPath());
    else if (auto* scan = dynamic_cast<CScanDirectoryMsg*>(message.get()))
        touching = touches(scan->Folder());
    if (touching)
        return ePrioRenamed;
    return priority;
}

bool CScanningUnit::RemovalQueuedFor(const CWideString& key) const
{
    if (m_queuedRemovalPaths.empty())
        return false;
    if (m_queuedRemovalPaths.count(key) != 0)
        return true;
    const std::u16string_view text = key.View();
    for (size_t slash = text.find(u'\\'); slash != std::u16string_view::npos; slash = text.find(u'\\', slash + 1))
        if (slash + 1 < text.size() && m_queuedRemovalPaths.count(text.substr(0, slash + 1)) != 0)
            return true;
    return false;
}

bool CScanningUnit::MergeRenameLocked(CFileChangeMsg& rename)
{
    const CWideString& oldPath = rename.OldPath();
    const CWideString& newPath = rename.NewPath();
    // Files only (a folder's rename moves the rows below it), onto a name
    // that was a file when the rename was seen (a link there removes rows).
    if (oldPath.EndsWith(u"\\") || newPath.EndsWith(u"\\") || !rename.NewPathWasFile())
        return false;
    const CWideString oldKey = MergeKey(oldPath);
    const CWideString newKey = MergeKey(newPath);
    const auto pending = m_queuedWrites.find(oldKey);
    if (pending == m_queuedWrites.end() || m_queuedWrites.count(newKey) != 0)
        return false;
    // Queued renames of either path (or of a folder around it) keep their
    // order with this one.
    if (TouchesQueuedRename(RenameKeyView(oldPath)) || TouchesQueuedRename(RenameKeyView(newPath)))
        return false;
    // An old path whose removal is queued has no row by the time the rename
    // would have run; otherwise the merged work looks, and moves a row it
    // finds (one left from a file removed while nobody watched, say).
    const bool oldMayHaveRow = !RemovalQueuedFor(oldKey);
    if (auto* addition = dynamic_cast<CFileChangeMsg*>(pending->second))
    {
        if (!addition->IsAddition() || addition->IsMergedRename())
            return false;
        addition->MergeRenameTo(newPath, oldMayHaveRow);
        m_queuedWrites.erase(pending);
        m_queuedWrites.emplace(newKey, addition);
        return true;
    }
    auto* scan = dynamic_cast<CScanDirectoryMsg*>(pending->second);
    if (scan == nullptr || !scan->TookInAddition(oldKey))
        return false;
    // Both names directly in the scanned folder.
    const int oldSlash = oldKey.ReverseFind(u'\\');
    const int newSlash = newKey.ReverseFind(u'\\');
    if (oldSlash != newSlash || oldSlash < 0 || oldKey.Left(oldSlash + 1) != newKey.Left(newSlash + 1))
        return false;
    scan->MergeRename(oldPath.Mid(oldSlash + 1), oldKey, newPath.Mid(newSlash + 1), newKey, oldMayHaveRow);
    m_queuedWrites.erase(pending);
    m_queuedWrites.emplace(newKey, scan);
    return true;
}

bool CScanningUnit::MergeLocked(const MessageHolder& message, uint16_t priority)
{
    auto* posted = dynamic_cast<CFileChangeMsg*>(message.get());
    if (posted != nullptr && !posted->IsRemoval() && !posted->IsAddition() && !posted->IsModification())
    {
        // A rename (or a change of case only).
        if (IsRename(*posted))
        {
            // A rename of a file whose addition is still queued becomes that
            // addition's work: no row to move is most likely (a temporary
            // name), and the rename ends no merge.
            if (m_merging && m_mergingRenames && MergeRenameLocked(*posted))
            {
                ++m_mergedCount;
                ++m_renamesMerged;
                return true;
            }
            ++m_queuedRenamePaths[RenameKey(posted->OldPath())];
            ++m_queuedRenamePaths[RenameKey(posted->NewPath())];
        }
        // Nothing that changes an outcome is merged across a rename: later
        // changes are not merged with work queued before it.
        ForgetMerges();
        return false;
    }
    const bool merged = MergeChangeLocked(message, priority);
    if (!merged && posted != nullptr && posted->IsRemoval())
        ++m_queuedRemovalPaths[MergeKey(posted->OldPath())];
    return merged;
}

bool CScanningUnit::MergeChangeLocked(const MessageHolder& message, uint16_t priority)
{
    if (!m_merging)
        return false;
    if (auto* scan = dynamic_cast<CScanDirectoryMsg*>(message.get()))
    {
        // Only scans that run as soon as changes do: the first scan of a
        // root waits behind every change and must not hold them up.
        if (priority < ePrioFolderScan)
            return false;
        const CWideString key = MergeKey(scan->Folder());
        const auto queued = m_queuedScans.find(key);
        if (queued == m_queuedScans.end())
        {
            // Additions and modifications queued directly in the folder
            // become part of the scan.
            for (auto inside = m_queuedWrites.lower_bound(key);
                 inside != m_queuedWrites.end() && inside->first.View().starts_with(key.View());)
            {
                auto* change = dynamic_cast<CFileChangeMsg*>(inside->second);
                const std::u16string_view name = inside->first.View().substr(key.GetLength());
                // An addition that became a rename's work goes in only with
                // both names in the folder (the scan then does the rename's
                // work).
                const CWideString from = change != nullptr ? MergeKey(change->RenamedFrom()) : CWideString();
                if (change == nullptr || name.find(u'\\') != std::u16string_view::npos ||
                    (!from.IsEmpty() && (!from.View().starts_with(key.View()) ||
                                         from.View().substr(key.GetLength()).find(u'\\') != std::u16string_view::npos)))
                {
                    ++inside;
                    continue;
                }
                change->SetMergedAway();
                --m_pending;  // the scan, counted already, does its work
                const CWideString& path = change->NewPath();
                const CWideString fileName = path.Mid(path.GetLength() - static_cast<int>(name.size()));
                if (!from.IsEmpty())
                {
                    const CWideString& fromPath = change->RenamedFrom();
                    scan->MergeRename(fromPath.Mid(key.GetLength()), from, fileName, inside->first,
                                      change->RenamedFromMayHaveRow());
                }
                else
                    scan->MergeChange(inside->first, change->IsAddition());
                inside->second = scan;
                ++m_mergedCount;
                ++inside;
            }
            m_queuedScans.emplace(key, scan);
            return false;
        }
        // A scan of a folder whose scan is queued adds nothing, unless it
        // does more: one after lost changes (which also removes what is
        // gone) after a plain one, one of subfolders the queued one leaves.
        if (!queued->second->Covers(*scan))
            return false;
        ++m_mergedCount;
        return true;
    }
    auto* change = dynamic_cast<CFileChangeMsg*>(message.get());
    if (change == nullptr)
        return false;
    if (change->IsRemoval())
    {
        const CWideString key = MergeKey(change->OldPath());
        // A folder around it whose removal is queued takes it in.
        const std::u16string_view text = key.View();
        for (size_t slash = text.size() >= 2 ? text.rfind(u'\\', text.size() - 2) : std::u16string_view::npos;
             slash != std::u16string_view::npos && slash > 0; slash = text.rfind(u'\\', slash - 1))
        {
            const auto folder = m_queuedRemovals.find(text.substr(0, slash + 1));
            if (folder != m_queuedRemovals.end())
            {
                folder->second->MergeRemoval(message);
                change->SetMergedAway();
                ++m_mergedCount;
                return true;
            }
        }
        if (key.EndsWith(u"\\"))
        {
            // Removals queued inside this folder become part of its removal.
            for (auto inside = m_queuedRemovals.lower_bound(key);
                 inside != m_queuedRemovals.end() && inside->first.View().starts_with(key.View());)
            {
                inside->second->SetMergedAway();
                --m_pending;  // this removal, counted already, does its work
                change->MergeRemoval(MessageHolder(inside->second));
                ++m_mergedCount;
                inside = m_queuedRemovals.erase(inside);
            }
        }
        m_queuedRemovals.emplace(key, change);
        return false;
    }
    if (change->IsAddition() || change->IsModification())
    {
        const CWideString& path = change->NewPath();
        if (path.EndsWith(u"\\"))
            return false;
        const CWideString key = MergeKey(path);
        const auto queued = m_queuedWrites.find(key);
        if (queued != m_queuedWrites.end())
        {
            if (!change->IsModification())
                return false;  // a second addition: the file came again
            if (auto* addition = dynamic_cast<CFileChangeMsg*>(queued->second); addition && addition->IsAddition())
                addition->MergeModification();
            ++m_mergedCount;
            return true;
        }
        const int slash = key.ReverseFind(u'\\');
        const auto scan = slash > 0 ? m_queuedScans.find(key.Left(slash + 1)) : m_queuedScans.end();
        if (scan != m_queuedScans.end())
        {
            scan->second->MergeChange(key, change->IsAddition());
            m_queuedWrites.emplace(key, scan->second);
            ++m_mergedCount;
            return true;
        }
        m_queuedWrites.emplace(key, change);
        return false;
    }
    return false;
}

bool CScanningUnit::TakeLocked(MessageHolder& message)
{
    if (auto* scan = dynamic_cast<CScanDirectoryMsg*>(message.get()))
    {
        const auto queued = m_queuedScans.find(MergeKey(scan->Folder()));
        if (queued != m_queuedScans.end() && queued->second == scan)
            m_queuedScans.erase(queued);
        for (const CWideString& key : scan->MergedKeys())
        {
            const auto write = m_queuedWrites.find(key);
            if (write != m_queuedWrites.end() && write->second == scan)
                m_queuedWrites.erase(write);
        }
        return true;
    }
    auto* change = dynamic_cast<CFileChangeMsg*>(message.get());
    if (change == nullptr)
        return true;
    if (change->IsRemoval())
    {
        const auto counted = m_queuedRemovalPaths.find(MergeKey(change->OldPath()));
        if (counted != m_queuedRemovalPaths.end() && --counted->second == 0)
            m_queuedRemovalPaths.erase(counted);
    }
    // Its work and its count went to the message that took it in.
    if (change->MergedAway())
        return false;
    if (IsRename(*change))
    {
        for (const CWideString* path : {&change->OldPath(), &change->NewPath()})
        {
            const auto queued = m_queuedRenamePaths.find(RenameKey(*path));
            if (queued != m_queuedRenamePaths.end() && --queued->second == 0)
                m_queuedRenamePaths.erase(queued);
        }
        return true;
    }
    if (change->IsRemoval())
    {
        const auto queued = m_queuedRemovals.find(MergeKey(change->OldPath()));
        if (queued != m_queuedRemovals.end() && queued->second == change)
            m_queuedRemovals.erase(queued);
    }
    else if (change->IsAddition() || change->IsModification())
    {
        const auto queued = m_queuedWrites.find(MergeKey(change->NewPath()));
        if (queued != m_queuedWrites.end() && queued->second == change)
            m_queuedWrites.erase(queued);
    }
    return true;
}

void CScanningUnit::DiscardLocked()
{
    ForgetMerges();
    m_queuedRenamePaths.clear();
    m_queuedRemovalPaths.clear();
}

void CScanningUnit::Stop()
{
    m_stop = 1;
    // What answers after the stop is read by the next start.
    m_reads.Forget();
    StopThread(true);
    m_reads.SetStopping(nullptr);
}

namespace {

// A host name or path for a line of the logs: control characters and bytes
// that are no UTF-8 as escapes, so the line stays one line and says which
// name it is.
std::string ShownHostText(std::string_view bytes)
{
    std::string out;
    for (size_t at = 0; at < bytes.size();)
    {
        const unsigned char lead = static_cast<unsigned char>(bytes[at]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        const std::string_view sequence = bytes.substr(at, length);
        if (lead == '\n')
            out += "\\n";
        else if (lead < 0x20 || lead == 0x7F || length == 0 || sequence.size() < length ||
                 QzOSAL::Utf16ToUtf8(QzOSAL::Utf8ToUtf16(sequence)) != sequence)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", lead);
            out += escape;
            ++at;
            continue;
        }
        else
            out += sequence;
        at += length;
    }
    return out;
}

}  // namespace

std::string CScanningUnit::NoRowReason(const CWideString& folder, const CWideString& name, bool isFolder,
                                       std::string_view hostName)
{
    if (!hostName.empty() && QzOSAL::Utf16ToUtf8(QzOSAL::Utf8ToUtf16(hostName)) != hostName)
        return "its name is not valid UTF-8, and the catalogue stores names as text";
    const std::u16string_view text = name.View();
    if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20; }))
        return "its name holds a line break or another control character, which the catalogue cannot store";
    if (text.find_first_of(u"<>:\"|\\") != std::u16string_view::npos)
        return "its name holds a character the catalogue cannot store (< > : \" | \\)";
    // A folder's own length is said for each file in it, which is what
    // gets no row. The path parser that every row passes takes a folder's
    // path (without the root) of up to kMaxPathPart characters.
    if (isFolder)
        return std::string();
    const QzOSAL::QzPath parsed(folder);
    const int length = parsed.IsEmpty() ? folder.GetLength() - std::max(0, folder.Find(u'\\'))
                                        : parsed.GetDirectory().GetLength();
    if (parsed.IsEmpty() || length > QzOSAL::kMaxPathPart)
        return "the path of its folder is longer than the catalogue holds (" + std::to_string(length) +
               " characters without the root, at most " + std::to_string(QzOSAL::kMaxPathPart) + ")";
    return std::string();
}

void CScanningUnit::ReportNoRow(const std::string& hostPath, const std::string& reason)
{
    const std::string text = "\"" + ShownHostText(hostPath) + "\" gets no row: " + reason;
    // The trace takes the event log's bound: a name met again by every scan
    // is one line, not one per scan.
    if (platform::ReportRefusal(u"Telu", platform::EVENTLOG_WARNING_TYPE, "watcher name " + hostPath,
                                CWideString::FromUtf8("Telu watcher: " + text)))
        WatcherLog(text);
}

namespace {

std::string LeftOutLine(const CWideString& folder)
{
    return "\"" + folder.ToUtf8() + "\" is left out of the catalogue: the group " + platform::LocalGroupName() +
           " may not list it; its rows stay as they were, and it is catalogued as soon as the group may list it";
}

}  // namespace

void CScanningUnit::NoteLeftOut(const CWideString& folder, bool leftOut)
{
    const CWideString key = MergeKey(FolderKeyText(folder));
    const uint64_t now = m_clock->TickCount();
    bool say = false;
    bool noted = false;
    {
        std::lock_guard<std::mutex> lock(m_leftOutLock);
        if (!leftOut)
        {
            const auto found = m_leftOut.find(key);
            if (found == m_leftOut.end())
                return;
            say = found->second.said;
            m_leftOut.erase(found);
        }
        else
        {
            // Inside a folder left out: that one's scan judges it once it
            // opens.
            if (!LeftOutAroundLocked(key).IsEmpty())
                return;
            const uint64_t settle = m_leftOutSettleMs.load();
            auto [entry, inserted] = m_leftOut.try_emplace(key);
            LeftOut& held = entry->second;
            if (inserted)
            {
                noted = true;
                held.folder = FolderKeyText(folder);
                held.since = now;
                held.nextLook = now + settle;
                // What was noted inside it and not yet said is its now.
                for (auto inside = std::next(entry);
                     inside != m_leftOut.end() && inside->first.View().starts_with(key.View());)
                    inside = inside->second.said ? std::next(inside) : m_leftOut.erase(inside);
            }
            const uint64_t settled = std::max(held.since, held.active) + settle;
            if (!held.said && now < settled)
                held.nextLook = settled;
            if (!held.said && now >= settled)
            {
                held.said = true;
                held.nextLook = now + m_leftOutLookMs.load();
                say = true;
            }
        }
    }
    if (noted)
        LeftOutNoted();
    if (!say)
        return;
    if (leftOut)
        ReportWatcherEvent(LeftOutLine(FolderKeyText(folder)));
    else
        ReportWatcherEvent("\"" + FolderKeyText(folder).ToUtf8() + "\" is catalogued again: the group " +
                           platform::LocalGroupName() + " may list it now; it is scanned and watched");
}

void CScanningUnit::LookAgainAtLeftOut(const CWideString& changed)
{
    const uint64_t now = m_clock->TickCount();
    std::vector<CWideString> due;
    {
        std::lock_guard<std::mutex> lock(m_leftOutLock);
        if (m_leftOut.empty())
            return;
        if (!changed.IsEmpty())
        {
            const CWideString key = MergeKey(FolderKeyText(changed));
            for (auto at = m_leftOut.lower_bound(key); at != m_leftOut.end() && at->first.View().starts_with(key.View());
                 ++at)
                due.push_back(at->second.folder);
        }
        else
            for (auto& [key, noted] : m_leftOut)
                if (noted.nextLook <= now)
                {
                    due.push_back(noted.folder);
                    // Looked at again a look interval on, if nothing ends it.
                    noted.nextLook = now + m_leftOutLookMs.load();
                }
    }
    for (const CWideString& folder : due)
    {
        // One that does not answer is looked at again once it does.
        const std::optional<EListing> state =
            ReadOnDisk<EListing>(folder, [folder] { return CListedFolder(folder).State(); });
        if (!state)
            continue;
        switch (*state)
        {
        case EListing::eListed:
            // What changed in it meanwhile was not followed: compared as
            // after lost changes. The scan says it is catalogued again.
            PostCounted(new CScanDirectoryMsg(folder, true), ePrioFolderScan);
            break;
        case EListing::eGone: {
            std::lock_guard<std::mutex> lock(m_leftOutLock);
            m_leftOut.erase(MergeKey(folder));
            break;
        }
        case EListing::eClosed:
            NoteLeftOut(folder, true);
            break;
        }
    }
}

void CScanningUnit::NoteActivity(const CWideString& path)
{
    std::lock_guard<std::mutex> lock(m_leftOutLock);
    if (m_leftOut.empty())
        return;
    const CWideString around = LeftOutAroundLocked(MergeKey(path));
    if (around.IsEmpty())
        return;
    LeftOut& held = m_leftOut.at(around);
    if (held.said)
        return;
    held.active = m_clock->TickCount();
    held.nextLook = std::max(held.nextLook, held.active + m_leftOutSettleMs.load());
}

uint64_t CScanningUnit::MsToNextLeftOutLook() const
{
    const uint64_t now = m_clock->TickCount();
    std::lock_guard<std::mutex> lock(m_leftOutLock);
    uint64_t next = UINT64_MAX;
    for (const auto& [key, noted] : m_leftOut)
        next = std::min(next, noted.nextLook > now ? noted.nextLook - now : 0);
    return next;
}

CWideString CScanningUnit::LeftOutAroundLocked(const CWideString& key) const
{
    const std::u16string_view text = key.View();
    for (size_t slash = text.find(u'\\'); slash != std::u16string_view::npos && slash + 1 < text.size();
         slash = text.find(u'\\', slash + 1))
        if (m_leftOut.count(text.substr(0, slash + 1)) != 0)
            return key.Left(static_cast<int>(slash) + 1);
    return CWideString();
}

CWideString CScanningUnit::LeftOutAround(const CWideString& folder) const
{
    const CWideString key = MergeKey(FolderKeyText(folder));
    std::lock_guard<std::mutex> lock(m_leftOutLock);
    if (m_leftOut.empty())
        return CWideString();
    const CWideString around = LeftOutAroundLocked(key);
    return around.IsEmpty() ? around : m_leftOut.at(around).folder;
}

std::vector<CWideString> CScanningUnit::LeftOutFolders() const
{
    std::lock_guard<std::mutex> lock(m_leftOutLock);
    std::vector<CWideString> folders;
    for (const auto& [key, noted] : m_leftOut)
        folders.push_back(noted.folder);
    return folders;
}

void CScanningUnit::Warn(const char* step, const CWideString& path, int32_t status)
{
    CWideString error;
    if (Access() != nullptr)
        Access()->GetLastErrorText(error);
    CatalogueStepFailed(status, error);
    char code[16];
    const auto end = std::to_chars(code, code + sizeof code, static_cast<uint32_t>(status), 16).ptr;
    WatcherLog(std::string("warning: ") + step + " failed for \"" + path.ToUtf8() + "\" (0x" +
               std::string(code, end) + ")" + (error.IsEmpty() ? "" : ": " + error.ToUtf8()));
}

void CScanningUnit::ProcessMessage(MessageHolder& message)
{
    if (!message)
        return;
    struct Busy
    {
        std::atomic<int>& count;
        explicit Busy(std::atomic<int>& c) : count(c) { ++count; }
        ~Busy() { --count; }
    } busy(m_inProcess);
    CatalogueWorkBegins();
    ++m_processedCount;
    if (message->Execute(*this) != 0)
        m_changed = 1;
    if (--m_pending == 0)
    {
        if (m_changed != 0 && m_service != nullptr)
        {
            const int32_t status = m_service->PostFileChangedEvent();
            ++m_eventsPosted;
            if (!Succeeded(status))
                Warn("posting the files-changed event", CWideString(), status);
        }
        m_changed = 0;
    }
}

void CScanningUnit::OnThreadExit()
{
    // The worker's own connection and its connection to the process-wide map.
    if (Access() != nullptr)
        Access()->Logout();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    CPrioQueuedThread::OnThreadExit();
}

}  // namespace telu
