#pragma once
// The watcher's worker side: the scanning unit (the work queue bound to one
// database access, counting messages in flight and telling clients once per
// burst that files changed), and the extension filter it uses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "service/BoundedReads.h"
#include "service/WorkQueue.h"

namespace platform {
class Clock;
}

namespace telu {

class CFileChangeMsg;
class CScanDirectoryMsg;

using MessageHolder = CRCPtr<CWorkingThreadMessage>;

// Library statuses: negative is a failure, except 0x80000014, which the
// watcher takes as success.
bool Succeeded(int32_t status);
// One line of the watcher's log: the library's trace (as a warning) and the
// process's diagnostics.
void WatcherLog(const std::string& text);
// The same line, also written to the service's event log: what a person
// looking after the machine must learn of.
void ReportWatcherEvent(const std::string& text);

// Priorities of the watcher's messages; larger runs first.
enum EWatchPriority : uint16_t
{
    ePrioAdded = 12,
    ePrioRemoved = 10,
    ePrioFolderScan = 10,
    ePrioModified = 8,
    ePrioRenamed = 5,
    ePrioRootScan = 2,
    ePrioCheckAll = 1,
};

// The set of watched media-file extensions (extension flag bit 0), loaded
// once per unit at the first message that asks.
class CExtensionsMap
{
public:
    explicit CExtensionsMap(qzdba::IQZDBAccess* access);
    ~CExtensionsMap();
    CExtensionsMap(const CExtensionsMap&) = delete;
    CExtensionsMap& operator=(const CExtensionsMap&) = delete;

    // True once the list was read; a failed read is tried again next time.
    bool Load();
    // The path's extension (from the last "." of the file name) is watched.
    bool Contains(const CWideString& path);
    qzdba::IQZDBAccess* Access() const { return m_access; }

    // "mp3", ".MP3" and ".mp3" are one key: upper case, one leading "." off.
    static CWideString Key(const CWideString& extension);

private:
    struct Hash
    {
        size_t operator()(const CWideString& key) const;
    };
    bool m_loaded = false;
    std::unordered_set<CWideString, Hash> m_extensions;
    qzdba::IQZDBAccess* m_access;
};

class CScanningUnit : public CPrioQueuedThread<MessageHolder>
{
public:
    // Starts the worker at once. The clock gives the change messages' due
    // ticks (tests pass a manual one); the unit keeps one reference of the
    // access.
    explicit CScanningUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock = nullptr);
    ~CScanningUnit() override;

    // Every message of the watcher is posted this way (virtual: a test sees
    // what the watches produce).
    virtual void PostCounted(CWorkingThreadMessage* message, uint16_t priority);
    virtual void Stop();

    qzdba::IQZDBAccess* Access() const { return m_extensions.Access(); }
    CExtensionsMap& Extensions() { return m_extensions; }
    const platform::Clock& Clock() const { return *m_clock; }
    bool Stopping() const { return m_stop.load() != 0; }
    int32_t Pending() const { return m_pending.load(); }
    // No message waits and none runs.
    bool Idle() const { return m_pending.load() == 0 && m_inProcess.load() == 0; }
    // How many files-changed events the unit has posted.
    uint64_t EventsPosted() const { return m_eventsPosted.load(); }
    // The delay of change messages, 1000 ms; tests may shorten it.
    uint64_t ChangeDelayMs() const { return m_changeDelayMs; }
    void SetChangeDelayMs(uint64_t ms) { m_changeDelayMs = ms; }

    // Logs a failed database step as a warning (with the access's last
    // error text) and goes on.
    void Warn(const char* step, const CWideString& path, int32_t status);

    // Why a watched file (or a folder) can have no row, empty when it can:
    // its name holds a character the catalogue cannot store, a line break or
    // another control character, or is no valid UTF-8 (`hostName`, the
    // name's bytes on disk, when they are known), or the path is longer than
    // the catalogue holds (said for each file: a folder's own path is
    // judged with the files in it). `folder`: the Windows path of the folder
    // that holds it.
    static std::string NoRowReason(const CWideString& folder, const CWideString& name, bool isFolder,
                                   std::string_view hostName = {});
    // Says why such an entry gets no row, in the trace and the event log:
    // one line per name (its host path, control characters and bytes that
    // are no UTF-8 written as escapes), bounded as refused peers are: a name
    // met again within a minute is counted in the event log, not written
    // again.
    static void ReportNoRow(const std::string& hostPath, const std::string& reason);

    // A folder the Local group may not list is left out of the catalogue:
    // nothing in it is written, removed or flagged (its rows stay as they
    // were). `leftOut`: judged closed now; false: judged open now. One event
    // line says it is left out once it has stayed closed and unchanged for
    // the settle (a folder made private, filled and then opened, as a copy
    // keeping modes makes each folder, gets none however long the copy
    // takes), and one says it is catalogued again when it opens after that
    // line. A folder inside one left out is not
    // noted on its own: the outer one's scan judges it once that opens.
    void NoteLeftOut(const CWideString& folder, bool leftOut);
    // Judges again the folders left out whose look is due (at the end of
    // their settle, then every look interval: a folder above a watched one
    // is not watched for its mode), or with `changed` every one at or below
    // that folder (its mode, owner or access list changed): one the group
    // may list now is scanned at once, as after lost changes; one gone is
    // forgotten; one still closed is said once settled.
    void LookAgainAtLeftOut(const CWideString& changed = CWideString());
    // A change was reported at `path` (a file's or a folder's): a folder
    // left out around it, not yet said, is being filled, and its settle
    // starts again.
    void NoteActivity(const CWideString& path);
    // Milliseconds until a look at left-out folders is due; UINT64_MAX when
    // none is left out.
    uint64_t MsToNextLeftOutLook() const;
    // The settle (3 s) and the look interval (30 s); tests shorten them.
    void SetLeftOutTiming(uint64_t settleMs, uint64_t lookMs)
    {
        m_leftOutSettleMs = settleMs;
        m_leftOutLookMs = lookMs;
    }
    // The folders left out now, said or settling.
    std::vector<CWideString> LeftOutFolders() const;
    // The outermost folder around this one (not the folder itself) held
    // left out; empty when none is.
    CWideString LeftOutAround(const CWideString& folder) const;

    // Merging of queued work that changes no outcome (on unless a test
    // compares with the unmerged queue; set before the first post):
    // - a modification of a path whose addition or modification is queued
    //   adds nothing (an addition that then writes nothing runs it as a
    //   modification);
    // - an addition or modification of a file directly in a folder whose
    //   scan is queued is done by that scan (also when the scan came after
    //   it), which writes such a file when its time differs from the stored
    //   one, as the change would have;
    // - a scan of a folder whose scan is queued adds nothing;
    // - a removal of anything inside a folder whose removal is queued adds
    //   nothing: the folder's rows go in the few statements of its removal
    //   (and, when the folder exists again by then, the merged removals run
    //   one by one as they would have);
    // - a rename of a file whose addition is still queued (an addition
    //   message, or a folder scan that took it in, with both names directly
    //   in its folder) becomes that work's: it then writes the new name, and
    //   moves the old name's row first if it finds one, as the rename would
    //   have; no rename queued before touches either path;
    // - nothing else is merged across a rename: a queued rename ends every
    //   merge with the work queued before it.
    void SetMerging(bool on) { m_merging = on; }
    // The rename merge alone off (tests and the benchmark compare with it on
    // and off; may change while the unit runs).
    void SetRenameMerging(bool on) { m_mergingRenames = on; }
    // How many posted messages were merged into queued work, and how many
    // messages ran.
    uint64_t MergedCount() const { return m_mergedCount.load(); }
    uint64_t RenamesMerged() const { return m_renamesMerged.load(); }
    uint64_t ProcessedCount() const { return m_processedCount.load(); }
    // How many times a scan listed a folder.
    uint64_t FoldersListed() const { return m_foldersListed.load(); }
    void CountListing() { ++m_foldersListed; }

    // Reads `folder` on disk (`read` holds copies alone) on one of the
    // unit's reader threads, waiting a few seconds at most: nothing when the
    // folder does not answer (a mount that hangs). It is then said once,
    // the work goes on without it, and it is compared with the catalogue
    // anew (as after lost changes) once it answers again.
    template <class Result>
    std::optional<Result> ReadOnDisk(const CWideString& folder, std::function<Result()> read)
    {
        std::optional<Result> result = m_reads.Run<Result>(folder, std::move(read));
        if (!result)
            NoteUnanswered(folder);
        return result;
    }
    // Several reads at once (each a folder and a read of it), each as
    // ReadOnDisk: whether each returned.
    std::vector<bool> ReadEachOnDisk(std::vector<CBoundedReads::FolderRead> reads)
    {
        std::vector<CWideString> folders;
        for (const CBoundedReads::FolderRead& read : reads)
            folders.push_back(read.first);
        std::vector<bool> returned = m_reads.RunEach(std::move(reads));
        for (size_t at = 0; at < returned.size(); ++at)
            if (!returned[at])
                NoteUnanswered(folders[at]);
        return returned;
    }
    // A folder (a Windows path) does not answer: said once in the event log
    // until it answers again. `setAsideBefore`: the folder watches' own
    // threads set it aside a moment ago (they tell it late), which says
    // nothing of a folder that answered the unit's reads since.
    void NoteUnanswered(const CWideString& folder, bool setAsideBefore = false);
    // The folders whose reads are set aside now.
    std::vector<CWideString> UnansweredFolders() const { return m_reads.Unanswered(); }

protected:
    // A folder was newly left out (on any thread): a unit that looks at
    // left-out folders on a timer of its own sets it by that one's settle.
    virtual void LeftOutNoted() {}
    void ProcessMessage(MessageHolder& message) override;
    void OnThreadExit() override;
    uint16_t OrderLocked(const MessageHolder& message, uint16_t priority) override;
    bool MergeLocked(const MessageHolder& message, uint16_t priority) override;
    bool TakeLocked(MessageHolder& message) override;
    void DiscardLocked() override;

private:
    struct KeyHash
    {
        size_t operator()(const CWideString& key) const;
    };
    // Orders keys by code unit on their known lengths, and finds a key by a
    // part of a longer one without copying it: the text class's own
    // ordering measures the other side as a terminated string at every step
    // of a lookup, and each change the watcher reports looks up its path
    // and the folders around it.
    struct KeyLess
    {
        using is_transparent = void;
        static std::u16string_view Of(const CWideString& key) { return key.View(); }
        static std::u16string_view Of(std::u16string_view key) { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const
        {
            return Of(a) < Of(b);
        }
    };
    // Paths compared as the catalogue compares them: without case.
    static CWideString MergeKey(const CWideString& path);
    // The same without a trailing backslash, so that a folder's path meets
    // the same path reported as a file's.
    static CWideString RenameKey(const CWideString& path);
    // The same in the unit's scratch buffer (valid until the next call).
    std::u16string_view RenameKeyView(const CWideString& path) const;
    // A queued rename names this key, a path inside it or a folder around it.
    bool TouchesQueuedRename(std::u16string_view key) const;
    // A removal of this key (MergeKey) or of a folder around it is queued.
    bool RemovalQueuedFor(const CWideString& key) const;
    bool MergeRenameLocked(CFileChangeMsg& rename);
    bool MergeChangeLocked(const MessageHolder& message, uint16_t priority);
    void ForgetMerges();

    // Queued work by path (under the queue's lock): the addition,
    // modification or folder scan that will write a file; the removals not
    // merged (a folder's key ends with a backslash); the folder scans.
    std::map<CWideString, CWorkingThreadMessage*, KeyLess> m_queuedWrites;
    std::map<CWideString, CFileChangeMsg*, KeyLess> m_queuedRemovals;
    std::unordered_map<CWideString, CScanDirectoryMsg*, KeyHash> m_queuedScans;
    // The old and new paths of the queued renames (RenameKey), each with the
    // number of renames that name it.
    std::map<CWideString, int, KeyLess> m_queuedRenamePaths;
    // Keys of the lookups above, made without an allocation per change.
    mutable std::u16string m_keyScratch;
    mutable std::u16string m_folderScratch;
    // The old paths (MergeKey) of the queued removals, each with the number
    // of removals that name it; kept across renames, unlike the maps above.
    std::map<CWideString, int, KeyLess> m_queuedRemovalPaths;
    bool m_merging = true;
    std::atomic<bool> m_mergingRenames{true};
    std::atomic<uint64_t> m_renamesMerged{0};
    std::atomic<uint64_t> m_mergedCount{0};
    std::atomic<uint64_t> m_processedCount{0};
    std::atomic<uint64_t> m_foldersListed{0};

    struct LeftOut
    {
        CWideString folder;
        uint64_t since = 0;     // closed since (clock ticks)
        uint64_t active = 0;    // a change last reported in it
        uint64_t nextLook = 0;  // when it is judged again
        bool said = false;
    };
    // The key of the outermost folder around `key` held left out; empty
    // when none is.
    CWideString LeftOutAroundLocked(const CWideString& key) const;
    mutable std::mutex m_leftOutLock;
    std::map<CWideString, LeftOut, KeyLess> m_leftOut;  // by MergeKey, with a trailing backslash
    std::atomic<uint64_t> m_leftOutSettleMs{3000};
    std::atomic<uint64_t> m_leftOutLookMs{30000};

    // Folders said not to answer, until they do (MergeKey, with a trailing
    // backslash).
    std::mutex m_unansweredLock;
    std::set<CWideString> m_unansweredSaid;
    // When folders answered the reads again, for a while.
    std::map<CWideString, std::chrono::steady_clock::time_point> m_answeredAt;
    CBoundedReads m_reads;

    CExtensionsMap m_extensions;
    std::atomic<int> m_stop{0};
    std::atomic<int32_t> m_pending{0};
    std::atomic<int> m_inProcess{0};
    std::atomic<uint64_t> m_eventsPosted{0};
    int m_changed = 0;
    qzdba::IQZDBAccess_TELU* m_service = nullptr;
    const platform::Clock* m_clock;
    uint64_t m_changeDelayMs = 1000;
};

}  // namespace telu
