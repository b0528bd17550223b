#include "system/Process.h"

#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Win32Error.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace
{
void CopyText(char16_t (&target)[260], const CWideString& text)
{
    const size_t n = std::min<size_t>(static_cast<size_t>(text.GetLength()), 259);
    std::copy_n(static_cast<const char16_t*>(text), n, target);
    target[n] = u'\0';
}

PROCESSENTRY32W ToEntry(const platform::ProcessEntry& e)
{
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(PROCESSENTRY32W);
    entry.th32ProcessID = e.pid;
    entry.th32ParentProcessID = e.parentPid;
    entry.startTime = e.startTime;
    CopyText(entry.szExeFile, CWideString::FromUtf8(e.exeName));
    CWideString windowsPath;
    if (!e.exePath.empty() && platform::HostToWindowsPath(e.exePath, windowsPath) == 0)
        CopyText(entry.szExePath, windowsPath);
    return entry;
}

// The three messages of a polite close, in order.
const int kCloseSignals[] = {SIGTERM, SIGHUP, SIGINT};
} // namespace

bool QzReadProcessEntry(uint32_t processId, PROCESSENTRY32W& entry)
{
    platform::ProcessEntry e;
    if (!platform::ReadProcessEntry(processId, e))
        return false;
    entry = ToEntry(e);
    return true;
}

// ---------------------------------------------------------------------------
// CQzProcess

CQzProcess::CQzProcess() = default;

CQzProcess::CQzProcess(uint32_t processId) : m_processId(processId) {}

CQzProcess::CQzProcess(const PROCESSENTRY32W& entry) : m_processId(entry.th32ProcessID), m_entry(entry) {}

CQzProcess::~CQzProcess() = default;

CQzProcess& CQzProcess::operator=(const CQzProcess& other)
{
    m_processId = other.m_processId;
    m_entry = other.m_entry;
    return *this;
}

bool CQzProcess::RefreshEntry()
{
    if (!IsEntryFilled() && m_processId != 0)
        QzReadProcessEntry(m_processId, m_entry);
    return IsEntryFilled();
}

bool CQzProcess::GetParent(CQzProcess& parent)
{
    if (!RefreshEntry())
        return false;
    parent = CQzProcess(m_entry.th32ParentProcessID);
    return true;
}

uintptr_t CQzProcess::FindMainWindow() const
{
    return platform::ProcessCatchesSignal(m_processId, SIGTERM) ? m_processId : 0;
}

platform::ProcessHandle CQzProcess::Open() const
{
    if (m_processId == 0 || m_processId == 1 || m_processId == static_cast<uint32_t>(getpid()))
        return platform::ProcessHandle();
    // With an entry from a snapshot, only the process the snapshot saw.
    return platform::ProcessHandle::Open(m_processId, IsEntryFilled() ? m_entry.startTime : 0);
}

bool CQzProcess::CloseGracefully(const platform::ProcessHandle& handle, uint32_t timeoutMs) const
{
    if (!handle.IsValid() || !platform::ProcessCatchesSignal(m_processId, SIGTERM))
        return false;
    const auto wait = std::chrono::milliseconds(timeoutMs / 30);
    for (int signal : kCloseSignals)
    {
        for (int post = 0; post < 10; ++post)
        {
            handle.SendSignal(signal);
            if (handle.WaitForExit(wait))
                return true;
        }
    }
    return false;
}

bool CQzProcess::CloseGracefully(uint32_t timeoutMs)
{
    platform::ProcessHandle handle = Open();
    return CloseGracefully(handle, timeoutMs);
}

bool CQzProcess::Terminate(uint32_t /*exitCode*/)
{
    platform::ProcessHandle handle = Open();
    return handle.IsValid() && handle.SendSignal(SIGKILL);
}

bool CQzProcess::CloseOrTerminate(uint32_t timeoutMs, uint32_t /*exitCode*/)
{
    // One handle for the whole sequence, so the kill reaches the process that
    // was asked to close, never a newcomer with its id.
    platform::ProcessHandle handle = Open();
    if (!handle.IsValid())
        return false;
    if (CloseGracefully(handle, timeoutMs))
        return true;
    return handle.SendSignal(SIGKILL);
}

// ---------------------------------------------------------------------------
// Iterators

CQzProcessIterator::CQzProcessIterator() : CQzProcessIterator(std::chrono::steady_clock::time_point::max()) {}

CQzProcessIterator::CQzProcessIterator(std::chrono::steady_clock::time_point until)
{
    // Read one by one, in the order of the ids: a walk that runs out of
    // time leaves the rest unread, however many processes there are.
    const uint32_t self = static_cast<uint32_t>(getpid());
    const std::vector<uint32_t> ids = platform::ProcessIds();
    for (size_t i = 0; i < ids.size(); ++i)
    {
        if (std::chrono::steady_clock::now() >= until)
        {
            m_unread = ids.size() - i;
            break;
        }
        platform::ProcessEntry e;
        if (ids[i] != self && platform::ReadProcessEntry(ids[i], e))
            m_snapshot.push_back(ToEntry(e));
    }
    std::sort(m_snapshot.begin(), m_snapshot.end(),
              [](const PROCESSENTRY32W& a, const PROCESSENTRY32W& b) { return a.th32ProcessID < b.th32ProcessID; });
}

CQzProcessIterator::~CQzProcessIterator() = default;

bool CQzProcessIterator::GetCurrent(CQzProcess& process) const
{
    if (IsEnded())
        return false;
    process = CQzProcess(m_snapshot[m_index]);
    return true;
}

void CQzProcessIterator::Next()
{
    while (m_index < m_snapshot.size())
    {
        ++m_index;
        if (m_index < m_snapshot.size() && Accept(m_snapshot[m_index]))
            return;
    }
}

void CQzProcessIterator::SkipRejected()
{
    if (!IsEnded() && !Accept(m_snapshot[m_index]))
        Next();
}

bool CQzProcessIterator::Accept(const PROCESSENTRY32W&) { return true; }

CQzProcessIteratorByModulePath::CQzProcessIteratorByModulePath(const QzOSAL::QzPath& programPath)
    : CQzProcessIteratorByModulePath(programPath, std::chrono::steady_clock::time_point::max())
{
}

CQzProcessIteratorByModulePath::CQzProcessIteratorByModulePath(const QzOSAL::QzPath& programPath,
                                                               std::chrono::steady_clock::time_point until)
    : CQzProcessIterator(until), m_nameExt(programPath.GetNameExt()), m_fullPath(programPath.GetPath())
{
    SkipRejected();
}

bool CQzProcessIteratorByModulePath::Accept(const PROCESSENTRY32W& entry)
{
    if (entry.szExePath[0] == u'\0' || m_fullPath.IsEmpty())
        return false;
    return m_fullPath.CollateNoCase(entry.szExePath) == 0;
}
