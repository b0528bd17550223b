#pragma once

// Finding processes and ending them politely before ending them by force.
//
// On Linux a process "has a window" when it handles SIGTERM; closing it posts
// SIGTERM, then SIGHUP (end of session), then SIGINT (quit), and terminating
// it sends SIGKILL. The exit code a caller asks for cannot be imposed on a
// killed process; it is accepted and ignored. A process is opened as a pidfd
// and checked against the start time of its snapshot entry, so an id that has
// been reused in the meantime is never signalled. The calling process and
// pid 1 are never signalled, and the iterators never return the calling
// process.

#include "foundation/Path.h"
#include "foundation/WideString.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform
{
class ProcessHandle;
}

// A Toolhelp-style process entry. dwSize is not 0 when the entry is filled.
// Beyond the Windows fields: the executable's full path in Windows form
// (empty when it cannot be read) and the start time that pins the process.
struct PROCESSENTRY32W
{
    uint32_t dwSize = 0;
    uint32_t cntUsage = 0;
    uint32_t th32ProcessID = 0;
    uintptr_t th32DefaultHeapID = 0;
    uint32_t th32ModuleID = 0;
    uint32_t cntThreads = 0;
    uint32_t th32ParentProcessID = 0;
    int32_t pcPriClassBase = 0;
    uint32_t dwFlags = 0;
    char16_t szExeFile[260] = {};
    char16_t szExePath[260] = {};
    uint64_t startTime = 0;
};

class CQzProcess
{
public:
    CQzProcess();
    explicit CQzProcess(uint32_t processId);
    explicit CQzProcess(const PROCESSENTRY32W& entry);
    CQzProcess(const CQzProcess& other) = default;
    virtual ~CQzProcess();
    CQzProcess& operator=(const CQzProcess& other);

    uint32_t GetProcessId() const { return m_processId; }
    const PROCESSENTRY32W& GetEntry() const { return m_entry; }
    bool IsEntryFilled() const { return m_entry.dwSize != 0; }

    // Reads the entry when it is not filled yet; whether it is filled.
    bool RefreshEntry();
    // The parent (its entry not filled); false when this process is gone.
    bool GetParent(CQzProcess& parent);
    // The process id standing in for its main window, or 0 when the process
    // does not handle SIGTERM (library only).
    uintptr_t FindMainWindow() const;

    // Posts close, end-of-session and quit up to ten times each, waiting
    // timeout/30 ms after each; whether the process was seen to end. False at
    // once for a process without a "window".
    bool CloseGracefully(uint32_t timeoutMs);
    // Kills the process; whether the kill was delivered. The exit code cannot
    // be imposed on Linux and is ignored.
    bool Terminate(uint32_t exitCode);
    bool CloseOrTerminate(uint32_t timeoutMs, uint32_t exitCode);

private:
    platform::ProcessHandle Open() const;
    bool CloseGracefully(const platform::ProcessHandle& handle, uint32_t timeoutMs) const;

    uint32_t m_processId = 0;
    PROCESSENTRY32W m_entry;
};

class CQzProcessIterator
{
public:
    CQzProcessIterator();
    // A walk with a bound: the processes not read by `until` are left out,
    // and counted (Unread).
    explicit CQzProcessIterator(std::chrono::steady_clock::time_point until);
    virtual ~CQzProcessIterator();
    CQzProcessIterator(const CQzProcessIterator&) = delete;
    CQzProcessIterator& operator=(const CQzProcessIterator&) = delete;

    // False when the walk has ended.
    bool GetCurrent(CQzProcess& process) const;
    // Moves to the next accepted entry; at the end the walk ends.
    void Next();
    // When the current entry is not accepted, moves on to one that is.
    void SkipRejected();
    bool IsEnded() const { return m_index >= m_snapshot.size(); }
    // How many processes the walk's bound left unread.
    size_t Unread() const { return m_unread; }

protected:
    // The filter of the walk; the base accepts every process.
    virtual bool Accept(const PROCESSENTRY32W& entry);

private:
    std::vector<PROCESSENTRY32W> m_snapshot;
    size_t m_index = 0;
    size_t m_unread = 0;
};

// The processes that run one program file, matched by full path (without
// case, as Windows paths are); processes whose path cannot be read are never
// matched, since a bare file name may belong to an unrelated program.
class CQzProcessIteratorByModulePath : public CQzProcessIterator
{
public:
    explicit CQzProcessIteratorByModulePath(const QzOSAL::QzPath& programPath);
    CQzProcessIteratorByModulePath(const QzOSAL::QzPath& programPath, std::chrono::steady_clock::time_point until);

protected:
    bool Accept(const PROCESSENTRY32W& entry) override;

private:
    CWideString m_nameExt;
    CWideString m_fullPath;
};

// Fills a Toolhelp-style entry for one process; false when it is gone.
bool QzReadProcessEntry(uint32_t processId, PROCESSENTRY32W& entry);
