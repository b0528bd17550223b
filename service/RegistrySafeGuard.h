#pragma once
// The registry guard: a thread that watches the database engine's registry
// values and writes the expected ones back as soon as they change.
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/WideString.h"
#include "platform/Registry.h"

namespace telu {

class CRegistrySafeGuard
{
public:
    CRegistrySafeGuard();
    virtual ~CRegistrySafeGuard();
    CRegistrySafeGuard(const CRegistrySafeGuard&) = delete;
    CRegistrySafeGuard& operator=(const CRegistrySafeGuard&) = delete;

    // Computes the expected texts and starts the thread; true when it runs
    // (also when it already ran).
    bool StartGuard();
    // Asks the thread to end and waits up to the stop limit for it. A thread
    // that does not end in time is left to end by itself at its next wait:
    // from then on nothing of it reaches this guard (a report under way is
    // waited for), so the guard may be destroyed at once.
    void StopGuard();
    bool IsGuardRunning() const;

    // How long a failed restore waits before it is tried again, and how long
    // a stop waits for the thread (tests shorten them).
    void SetRetryInterval(std::chrono::milliseconds interval) { m_retryInterval = interval; }
    void SetStopLimit(std::chrono::milliseconds limit) { m_stopLimit = limit; }

    // The expected texts for a program file (host path): the install folder
    // is the folder above the program's folder, the instance folder that
    // plus "Compat1.5/".
    static void ExpectedFolders(const std::string& programHostPath, CWideString& installFolder,
                                CWideString& instanceFolder);

    const CWideString& InstallFolder() const { return m_installFolder; }
    const CWideString& InstanceFolder() const { return m_instanceFolder; }
    const CWideString& Version() const { return m_version; }

protected:
    // Every restore, the failures and the final line; empty here.
    virtual void Report(const CWideString& text);

    // Threads left running by stops that timed out and not yet ended. Such
    // a thread still reads and writes the registry until its current step
    // is done, at the paths the state root gives then.
    static int LeftThreads();

private:
    // The thread's state and work, shared by the guard and its thread: a
    // thread left by a stop that timed out keeps it after the guard is gone.
    class CLoop;

    std::thread m_thread;
    std::shared_ptr<CLoop> m_loop;
    CWideString m_installFolder;
    CWideString m_instanceFolder;
    CWideString m_version;
    std::chrono::milliseconds m_retryInterval{1000};
    std::chrono::milliseconds m_stopLimit{3000};
};

}  // namespace telu
