#pragma once
// The folder watches and the unit that owns them: every folder the database
// marks as watched (directory flag 0x10000) gets a pair of recursive watches
// (file names, sizes and times; folder names) on one completion queue, whose
// one inotify instance they all share (a kernel watch per folder, also for
// the folders on the way to them); one thread parses their change records
// into prioritised messages for the worker. Only the outermost of nested
// watched folders is watched.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "platform/FolderWatch.h"
#include "qzdba/Interfaces.h"
#include "service/ScanningUnit.h"

namespace qzdba {
class IQZDBDirectory;
}

namespace telu {

using QzOSAL::QzPath;

class CWatchDirsUnit;

// Size of a watch's change buffer, and of the larger one it reads into
// while changes come faster than they are handled (a copy of a tree): the
// kernel's queue is read only between the rounds of handling, so fewer and
// larger rounds keep it from overflowing.
inline constexpr uint32_t kChangeBufferSize = 8192;
inline constexpr uint32_t kBurstChangeBufferSize = 65536;

class CWatchDirectoryBase
{
public:
    // The watched folder is the directory's current volume root plus its
    // folder text (the stored network share when the volume is absent).
    CWatchDirectoryBase(qzdba::IQZDBDirectory* directory, CWatchDirsUnit* unit);
    virtual ~CWatchDirectoryBase();
    CWatchDirectoryBase(const CWatchDirectoryBase&) = delete;
    CWatchDirectoryBase& operator=(const CWatchDirectoryBase&) = delete;

    // The path a change record names; false for a record without a name.
    virtual bool GetChangedPath(const platform::FileNotifyInformation& record, QzPath& out) const = 0;
    virtual uint32_t GetNotifyFilter() const = 0;

    // Opens the watch (once) bound to the queue: the queue, or null with
    // the reason in LastError.
    platform::CompletionQueue* AssociateWithPort(platform::CompletionQueue* port);
    // `filled`: the bytes the last read brought (0: none, or a read that
    // brought no records). After one more than half full the next read
    // takes up to kBurstChangeBufferSize; after one of a few records, the
    // small buffer again.
    bool IssueRead(uint32_t filled = 0);
    void Close();

    const QzPath& GetPath() const { return m_path; }
    CWatchDirsUnit* Unit() const { return m_unit; }
    const uint8_t* Buffer() const { return m_buffer.data(); }
    uint32_t BufferSize() const { return static_cast<uint32_t>(m_buffer.size()); }
    uint32_t LastError() const { return m_lastError; }
    uint32_t UnwatchedFolders() const { return m_watch.UnwatchedFolders(); }
    uint32_t UnwatchedOnTheWay() const { return m_watch.UnwatchedOnTheWay(); }
    // The folders of the tree a kernel limit leaves without a watch (each
    // with everything below it), relative host paths; one empty path for
    // the whole tree.
    std::vector<std::string> UnwatchedTrees() const { return m_watch.UnwatchedTrees(); }
    // The folders of the tree whose mount changed since last asked
    // (relative host paths, each with everything below it).
    std::vector<std::string> TakeRemountedTrees() { return m_watch.TakeRemountedTrees(); }
    // After changes were lost: the folders that may have lost changes of
    // their entries, each with its subfolders that keep their own watch
    // (relative host paths); none for the whole tree.
    std::vector<platform::LostFolder> TakeLostFolders() { return m_watch.TakeLostFolders(); }
    // The kernel limit that leaves folders of the watch without their kernel
    // watch now.
    platform::WatchLimit Limit() const { return m_watch.Limit(); }
    // For tests that hand-build records.
    uint8_t* MutableBuffer() { return m_buffer.data(); }

private:
    QzPath m_path;
    CWatchDirsUnit* m_unit;
    // Records are 4-byte aligned: the allocation is.
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kChangeBufferSize);
    platform::FolderWatch m_watch;
    platform::CompletionQueue* m_port = nullptr;
    uint32_t m_lastError = 0;
};

class CWatchDirectoryForFileChange : public CWatchDirectoryBase
{
public:
    using CWatchDirectoryBase::CWatchDirectoryBase;
    bool GetChangedPath(const platform::FileNotifyInformation& record, QzPath& out) const override;
    uint32_t GetNotifyFilter() const override { return 0x59; }
};

class CWatchDirectoryForDirectoryChange : public CWatchDirectoryBase
{
public:
    using CWatchDirectoryBase::CWatchDirectoryBase;
    bool GetChangedPath(const platform::FileNotifyInformation& record, QzPath& out) const override;
    // Folder names, and each folder's mode, owner and access list (what
    // the group may list is judged again when they change).
    uint32_t GetNotifyFilter() const override { return 0x106; }
};

// Both watches of one folder.
class CWatchPair
{
public:
    CWatchPair(qzdba::IQZDBDirectory* directory, CWatchDirsUnit* unit);
    platform::CompletionQueue* AssociateWithPort(platform::CompletionQueue* port);
    bool IssueReads();

    CWatchDirectoryForFileChange files;
    CWatchDirectoryForDirectoryChange folders;
    // Set while a scan after lost changes is queued and not yet begun.
    std::shared_ptr<std::atomic<bool>> rescanQueued = std::make_shared<std::atomic<bool>>(false);
    // The folder the watched path led to when last looked at (its real host
    // path; empty: none), and whether a change of where it leads is to be
    // looked at; and what a kernel limit leaves of it unwatched, as last
    // said. The port's thread uses them once watching started.
    std::string target;
    bool targetPending = false;
    std::string limitProblem;
    // When the folders a kernel limit leaves without a watch are scanned
    // next (zero: none are).
    std::chrono::steady_clock::time_point nextLimitScan{};
};

class CWatchDirsUnit : public CScanningUnit
{
public:
    // Starts the worker and reads the watched folders; nothing is read from
    // disk and nothing is queued until StartWatching. The unit keeps one
    // reference of the access.
    explicit CWatchDirsUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock = nullptr);
    ~CWatchDirsUnit() override;

    void BuildWatchedFolders();
    // Queues a scan of every watched folder and a check of all entries, and
    // starts watching.
    void StartWatching();
    // After the watched folders changed in the database.
    void RestartWatching();
    void StopCompletionPort();
    void Stop() override;

    // Folders left without a kernel watch (either kernel limit) are brought
    // in step by a scan of them this often at least (see LimitScanInterval).
    void SetLimitRescanInterval(std::chrono::milliseconds interval) { m_limitRescan = interval; }
    // How often the folders of a watched folder that a kernel limit leaves
    // without a watch are scanned: the interval above, or 100 ms for each
    // such folder when that is longer.
    std::chrono::milliseconds LimitScanInterval(uint32_t unwatchedFolders) const;
    // How many times the kernel's queue of the watches overflowed.
    uint64_t QueueOverflows() const { return m_port ? m_port->Overflows() : 0; }

    // The folders watched, in map order.
    std::vector<CWideString> WatchedFolders() const;
    // How many scans lost changes (a zero-byte completion) have queued.
    uint64_t RescansAfterLostChanges() const { return m_lostChangeScans.load(); }
    // Whether a completion-port thread runs.
    bool IsWatching() const { return m_portThread.joinable(); }

    // Turns a watch's change records into messages; `bytes` 0 means that
    // changes were lost, which queues a scan of the watch's tree.
    void DispatchNotifications(CWatchDirectoryBase& watch, uint32_t bytes);

protected:
    void LeftOutNoted() override;

private:
    struct NoCaseLess
    {
        bool operator()(const CWideString& a, const CWideString& b) const;
    };
    void CompletionPortThread(platform::CompletionQueue* port);
    // Judges the left-out folders again (each look opens a folder as the
    // group, which may block on a hung mount): on a thread of its own, so
    // that the port's thread goes on reading changes meanwhile. Woken by a
    // folder newly left out and by a change of a folder's mode, owner or
    // access list (`changed`; empty: only the looks due).
    void LeftOutLookThread();
    void AskLeftOutLook(const CWideString& changed);
    void StopLeftOutLooks();
    void QueueRescan(CWatchPair& pair);
    CWatchPair* PairOf(const CWatchDirectoryBase& watch);
    // Logs a root that cannot be watched once until it is watched again;
    // with `toEventLog` the line goes to the event log too.
    void NoteRootState(const CWideString& root, const char* kind, const std::string& problem,
                       bool toEventLog = false);
    // Queues a scan of the folders of the watched folder that a kernel limit
    // leaves without a watch.
    void ScanUnwatched(const CWatchPair& pair);
    // Queues a scan after lost changes of each of these folders of a watched
    // folder (relative host paths; empty: the whole folder), each with
    // everything below it; one inside another is scanned with that one.
    void RescanTrees(const CWideString& root, const std::set<std::string>& trees);
    // Queues a scan after lost changes of each of these folders of a
    // watched folder: its own entries, and with everything below them its
    // subfolders that have no watch of their own.
    void RescanLostFolders(const CWideString& root, const std::vector<platform::LostFolder>& folders);
    // What a kernel limit (watches, or the inotify instance) leaves
    // unwatched of a watched folder, as its line says it; empty when all is
    // watched.
    std::string LimitProblem(const CWatchPair& pair) const;
    // What the link rule did for a watched folder: to the log and the event
    // log, once per unit.
    void NoteLinkRule(const CWideString& root, const std::string& text);
    // A watched folder whose path may lead elsewhere now (moved away or
    // back, a link changed) is compared, once due, with where it led: a
    // change is said in one line, and the folder is brought in step as a
    // start of the watcher would. Each look goes through the unit's bounded
    // reads: one that does not answer stays pending.
    void CheckChangedTargets(std::chrono::steady_clock::time_point now);

    std::map<CWideString, std::shared_ptr<CWatchPair>, NoCaseLess> m_folders;
    std::unique_ptr<platform::CompletionQueue> m_port;
    // Held where m_port is made or dropped, and by a wake from the worker.
    std::mutex m_portLock;
    std::thread m_portThread;
    std::thread m_lookThread;
    std::mutex m_lookLock;
    std::condition_variable m_lookWake;
    std::vector<CWideString> m_lookChanged;
    bool m_lookPoked = false;
    bool m_lookStop = false;
    std::chrono::milliseconds m_limitRescan{std::chrono::seconds(10)};
    std::atomic<uint64_t> m_lostChangeScans{0};
    std::mutex m_logLock;
    std::map<CWideString, std::string, NoCaseLess> m_rootProblems;
    std::set<std::string> m_linkNotes;
    // When the folders whose path may lead elsewhere are looked at: the
    // change delay after the last such change of any of them, so that the
    // steps of one change are one change and a change above many watched
    // folders is one look (zero: none pending).
    std::chrono::steady_clock::time_point m_targetsDue{};
    // Watched folders missing at this start of the watcher: nothing brings
    // them in step before the next start (set before the port's thread runs).
    std::vector<CWideString> m_missingAtStart;
};

// Tries again to start the watcher when the catalogue's server could not be
// reached as it was to start: nothing else would (no client need call
// again). The pause between two tries grows as the connection's own waits
// do, from kFirstConnectPause to kMaxConnectPause.
class CWatcherStartRetry
{
public:
    CWatcherStartRetry() = default;
    ~CWatcherStartRetry() { Stop(); }
    CWatcherStartRetry(const CWatcherStartRetry&) = delete;
    CWatcherStartRetry& operator=(const CWatcherStartRetry&) = delete;

    // Unless tries already run: after each pause, `attempt` runs under
    // `lock` (the lock of the calls that start the watcher too), until it
    // answers true or Stop is called.
    void Start(std::recursive_mutex& lock, std::function<bool()> attempt);
    // Ends the tries and waits for them (never under `lock`).
    void Stop();
    // Tries run (the watcher is to start as soon as it can).
    bool Running() const { return m_running.load(); }

private:
    std::thread m_thread;
    std::mutex m_stateLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_running{false};
};

// The service core holds the unit through a counted pointer.
using CWatchDirsUnitPtr = std::shared_ptr<CWatchDirsUnit>;

}  // namespace telu
