#pragma once
// The units of work of the folder watcher's worker: one change reported by
// a folder watch, the comparison of one folder with the catalogue, and the
// check of every local file entry; and the cache of one folder's stored
// last-write times that a folder scan compares against.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/Time.h"
#include "qzdba/Interfaces.h"
#include "service/ListedFolder.h"
#include "service/ScanningUnit.h"
#include "service/WorkQueue.h"

namespace qzdba {
class IQZDBWrite;
}

namespace telu {

using QzOSAL::QzPath;

// One change: an addition (no old path), a removal (no new path), a rename
// or move (paths differ ignoring case) or a modification (paths equal).
// Runs no earlier than the unit's change delay after it was made.
class CFileChangeMsg : public CWorkingThreadMessage
{
public:
    // A new path naming an existing folder gets a trailing backslash, and so
    // does the old path (looked at through the unit's bounded reads).
    CFileChangeMsg(CScanningUnit& unit, const char16_t* oldPath, const char16_t* newPath);

    // What a new path was when it was looked at: an entry that is no link,
    // and whether a folder. Nothing when its folder did not answer (the
    // change is then taken as a file's).
    struct Kind
    {
        bool found = false;
        bool folder = false;
    };
    using Looked = std::optional<Kind>;
    // Looks at the new paths of changes reported together, one read of the
    // unit's bounded reads for each run of paths in one folder: the kinds in
    // the order of `paths`.
    static std::vector<Looked> LookAtNewPaths(CScanningUnit& unit, const std::vector<CWideString>& paths);
    // The same with the new path looked at already by LookAtNewPaths.
    CFileChangeMsg(CScanningUnit& unit, const char16_t* oldPath, const char16_t* newPath, const Looked& looked);
    int Execute(CScanningUnit& unit) override;

    const CWideString& OldPath() const { return m_oldPath; }
    const CWideString& NewPath() const { return m_newPath; }
    uint64_t DueTick() const { return m_dueTick; }
    bool IsRemoval() const { return !m_oldPath.IsEmpty() && m_newPath.IsEmpty(); }
    bool IsAddition() const { return m_oldPath.IsEmpty() && !m_newPath.IsEmpty(); }
    bool IsModification() const { return !m_oldPath.IsEmpty() && m_oldPath == m_newPath; }

    // The unit's merging of queued work (under the queue's lock, before the
    // message runs): a modification of this addition's path came; a removal
    // inside this removed folder came; this message was merged into another
    // and is not run by the worker.
    void MergeModification() { m_mergedModification = true; }
    void MergeRemoval(const MessageHolder& removal) { m_mergedRemovals.push_back(removal); }
    void SetMergedAway() { m_mergedAway = true; }
    bool MergedAway() const { return m_mergedAway; }
    // A rename of this addition's path to `newPath` came while it was queued:
    // the message becomes the rename's work. With `oldMayHaveRow` the old
    // path's row, if it has one, is moved first, as the rename would have.
    void MergeRenameTo(const CWideString& newPath, bool oldMayHaveRow);
    bool IsMergedRename() const { return !m_renamedFrom.IsEmpty(); }
    const CWideString& RenamedFrom() const { return m_renamedFrom; }
    bool RenamedFromMayHaveRow() const { return m_renamedFromMayHaveRow; }
    // The new path was a file (no folder, no link) when the change was seen.
    bool NewPathWasFile() const { return m_newPathWasFile; }

private:
    struct Look;
    // Whether the new path is one that is looked at (a file's).
    bool NewPathLooked() const;
    void TakeLook(const Looked& looked);
    int Modified(CScanningUnit& unit, const CWideString& path, const Look& look);
    // What a rename does once the rows moved: the rows the disk implies for
    // the new path.
    int RenamedTo(CScanningUnit& unit, const Look& look);

    CWideString m_oldPath;
    CWideString m_newPath;
    uint64_t m_dueTick;
    bool m_mergedModification = false;
    bool m_mergedAway = false;
    bool m_newPathWasFile = false;
    CWideString m_renamedFrom;
    bool m_renamedFromMayHaveRow = false;
    std::vector<MessageHolder> m_mergedRemovals;
};

// Compares one folder on disk with the catalogue: new files of watched
// extensions and files whose time differs from the stored one are written, subfolders
// are queued as scans of their own. With `reconcile` (after changes were
// lost while the watcher ran) stored files and folders that are gone from
// disk are removed as well. The folder is listed as the Local group lists it
// (CListedFolder): one closed to the group is left as it is.
class CScanDirectoryMsg : public CWorkingThreadMessage
{
public:
    explicit CScanDirectoryMsg(const CWideString& folder, bool reconcile = false);
    // A scan of a folder that just appeared waits out the unit's change
    // delay, as the changes do: the files being copied into it are then
    // mostly there, and their own additions are merged into this scan.
    static CScanDirectoryMsg* ForNewFolder(const CScanningUnit& unit, const CWideString& folder);
    ~CScanDirectoryMsg() override;
    int Execute(CScanningUnit& unit) override;
    void ScanFolder(const CWideString& folder, CScanningUnit& unit);

    const CWideString& Folder() const { return m_folder; }
    bool Reconcile() const { return m_reconcile; }
    // Subfolders (host names) not scanned with this one: they keep watches
    // of their own, which lost nothing where they are not named themselves.
    // Every other subfolder is scanned with all that lies below it.
    void LeaveSubfolders(std::set<std::string> names) { m_leftSubfolders = std::move(names); }
    // Whether this scan does all that `other` would (both of one folder):
    // it leaves no subfolder that one scans.
    bool Covers(const CScanDirectoryMsg& other) const
    {
        if (other.m_reconcile && !m_reconcile)
            return false;
        return std::includes(other.m_leftSubfolders.begin(), other.m_leftSubfolders.end(),
                             m_leftSubfolders.begin(), m_leftSubfolders.end());
    }
    // The flag is cleared when the scan begins (a queued scan is not queued
    // twice).
    void ClearOnStart(std::shared_ptr<std::atomic<bool>> flag) { m_queuedFlag = std::move(flag); }

    // The unit's merging (under the queue's lock, before the scan runs): an
    // addition or modification of a file directly in the folder came; the
    // scan writes that file when its time differs from the stored one, as
    // it writes every file.
    void MergeChange(const CWideString& key, bool addition = false)
    {
        m_changedKeys.push_back(key);
        if (addition)
            m_addedKeys.insert(key);
    }
    const std::vector<CWideString>& MergedKeys() const { return m_changedKeys; }
    // An addition of this key was taken in (and no rename of it yet).
    bool TookInAddition(const CWideString& key) const { return m_addedKeys.count(key) != 0; }
    // A rename of a file directly in the folder, whose addition this scan
    // took in, to another name directly in the folder: the scan does the
    // rename's work. With `oldMayHaveRow` the old name's row, if it has one,
    // is moved to the new name first, as the rename would have.
    void MergeRename(const CWideString& oldName, const CWideString& oldKey, const CWideString& newName,
                     const CWideString& newKey, bool oldMayHaveRow)
    {
        m_addedKeys.erase(oldKey);
        if (oldMayHaveRow)
            m_renames.push_back({oldName, newName});
        MergeChange(newKey);
    }

private:
    // The stored folders directly below `folder` that its listing does not
    // show lose their rows.
    void RemoveStoredSubfoldersGone(const CWideString& folder,
                                    const std::vector<std::pair<std::string, CListedFolder::Entry>>& listed,
                                    CScanningUnit& unit);

    CWideString m_folder;
    bool m_reconcile;
    std::set<std::string> m_leftSubfolders;
    uint64_t m_dueTick = 0;
    std::vector<CWideString> m_changedKeys;
    std::set<CWideString> m_addedKeys;
    std::vector<std::pair<CWideString, CWideString>> m_renames;  // old name, new name
    qzdba::IQZDBWrite* m_writer = nullptr;
    std::shared_ptr<std::atomic<bool>> m_queuedFlag;
};

// Marks file entries of local fixed disks whose file is missing (file flag
// 8), and clears the mark when the file is back; a file whose time differs
// from the stored one gets its time. A file below one of the
// watched folders given that lies behind a symbolic link inside it counts as
// missing: no link inside a watched folder is followed, so no row behind one
// stays live, however it came (its folder watched on its own before, say).
// Rows in a folder the Local group may not list are left as they are.
class CCheckAllLocalEntriesMsg : public CWorkingThreadMessage
{
public:
    // The rows below `leftAlone` (watched folders missing at the watcher's
    // start, which the next start brings in step) are neither flagged nor
    // refreshed.
    explicit CCheckAllLocalEntriesMsg(std::vector<CWideString> watchedFolders = {},
                                      std::vector<CWideString> leftAlone = {})
        : m_watchedFolders(std::move(watchedFolders)), m_leftAlone(std::move(leftAlone))
    {
    }
    int Execute(CScanningUnit& unit) override;

private:
    std::vector<CWideString> m_watchedFolders;
    std::vector<CWideString> m_leftAlone;
};

// The stored last-write times of one folder's files, by name without case.
class CDBDirInfos
{
public:
    explicit CDBDirInfos(qzdba::IQZDBAccess* access);
    CDBDirInfos(qzdba::IQZDBAccess* access, const CWideString& folder);
    ~CDBDirInfos();
    CDBDirInfos(const CDBDirInfos&) = delete;
    CDBDirInfos& operator=(const CDBDirInfos&) = delete;

    // False when the read failed (what was read stays).
    bool Load(const CWideString& folder);
    bool Reload(const CWideString& folder);
    bool Lookup(const CWideString& fileName, platform::FILETIME& out) const;
    // The name has a row (without counting as looked up).
    bool Has(const CWideString& fileName) const { return m_times.count(fileName) != 0; }
    // Names stored that Lookup was never asked for (in name order).
    std::vector<CWideString> NotLookedUp() const;
    size_t Size() const { return m_times.size(); }

private:
    struct NoCaseLess
    {
        bool operator()(const CWideString& a, const CWideString& b) const { return a.CompareNoCase(b) < 0; }
    };
    struct Stored
    {
        uint64_t time = 0;
        mutable bool seen = false;
    };
    std::map<CWideString, Stored, NoCaseLess> m_times;
    qzdba::IQZDBAccess* m_access;
};

// The last-write time of a file or folder on disk: 0 (found), or the Win32
// error (2 file not found, 3 path not found, ...).
uint32_t FindFileTime(const CWideString& path, platform::FILETIME& time, bool* isFolder = nullptr);

// The same for an entry inside a watched tree, where a symbolic link counts
// as no entry at all (2): the watcher takes in no link, neither a link to a
// file nor one to a folder, and never descends through one. The kernel's
// change reports cannot follow a link (changes behind it are never
// reported), so rows behind links would depend on how the tree arrived, a
// file behind a link would have a second row under a second path, a loop of
// links would be endless, and the service, which runs as root, would follow
// links that another account planted.
uint32_t FindEntryTime(const CWideString& path, platform::FILETIME& time, bool* isFolder = nullptr);

// A folder path that is a symbolic link leading to a folder.
bool IsLinkToFolder(const CWideString& folder);
// The first folder from `outer` (exclusive) down to `inner` (inclusive) that
// is a symbolic link to a folder, with its trailing backslash; empty when
// none is.
CWideString FirstLinkBelow(const CWideString& outer, const CWideString& inner);

}  // namespace telu
