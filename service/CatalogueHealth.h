#pragma once
// Episodes in which the catalogue cannot be read or written: its server
// gone, its file system full, its file damaged. The first failure of an
// episode goes to the event log once, as an error with the kind of failure,
// the status and the engine's text; the first row written after it ends the
// episode with one line. A failure of a single step that says nothing about
// the catalogue as a whole (a row refused, a name too long) starts none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/WideString.h"

namespace qzdba {
class IQZDBAccess;
}

namespace telu {

enum class ECatalogueFault
{
    eNone,
    eServerGone,
    eDiskFull,
    eDamaged,
    eIOError,
};

// The kind of a failed step, from its status and the engine's text.
ECatalogueFault ClassifyCatalogueFailure(int32_t status, const CWideString& engineText);
// "server unreachable", "file system full", ...
const char16_t* CatalogueFaultName(ECatalogueFault fault);

class CCatalogueHealth
{
public:
    // Writes one event-log entry of the given type.
    using Reporter = std::function<void(uint16_t type, const CWideString& text)>;

    // How often the watcher compares its trees with the catalogue again
    // during an episode.
    static constexpr std::chrono::milliseconds kRetryInterval{5000};

    static CCatalogueHealth& Instance();

    // Where the entries go (the program's module); without one, to the
    // event log under the program's source.
    void SetReporter(Reporter reporter);

    // A step on the catalogue failed: reported when it starts an episode.
    // True when this call wrote the entry.
    bool Failed(int32_t status, const CWideString& engineText);
    // A row reached the catalogue: ends an episode with one line.
    bool Worked();
    bool InEpisode() const;

    // The episode forgotten (tests).
    void Reset();

private:
    void Write(uint16_t type, const CWideString& text);

    mutable std::mutex m_lock;
    bool m_episode = false;
    Reporter m_reporter;
};

// The one-line calls where failures surface (a success status does
// nothing): the access's last error text is the engine's text.
void CatalogueStepFailed(qzdba::IQZDBAccess* access, int32_t status);
void CatalogueStepFailed(int32_t status, const CWideString& engineText);
// A unit of work of the calling thread begins (a watcher message, say).
void CatalogueWorkBegins();
// Whether a step of the calling thread's unit of work failed so far.
bool CatalogueFailedInWork();
// A step that failed while the work waited for the catalogue (its server
// away) succeeded in the end: the unit's failures are those it had before
// it waited, so its commit can end the episode.
void CatalogueWaitSucceeded(bool failedBeforeWaiting);
// A commit of rows ended with this status. Rows reached the catalogue only
// when no step of the calling thread's unit of work failed before it: a
// commit after failed writes commits nothing, and would end an episode that
// goes on.
void CatalogueCommitted(int32_t status);

}  // namespace telu
