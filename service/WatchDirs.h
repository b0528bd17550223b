#pragma once
// The folder watches and the unit that owns them: every folder the database
// marks as watched (directory flag 0x10000) gets a pair of recursive watches
// (file names and times; folder names) on one completion queue; one thread
// parses their change records into prioritised messages for the worker.
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "service/ScanningUnit.h"

namespace telu {

class CWatchPair;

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

    // The folders watched, in map order (for the log and the tests).
    size_t WatchedFolderCount() const;
    std::vector<CWideString> WatchedFolders() const;

private:
    struct NoCaseLess
    {
        bool operator()(const CWideString& a, const CWideString& b) const;
    };
    std::map<CWideString, std::shared_ptr<CWatchPair>, NoCaseLess> m_folders;
};

// The service core holds the unit through a counted pointer.
using CWatchDirsUnitPtr = std::shared_ptr<CWatchDirsUnit>;

}  // namespace telu
