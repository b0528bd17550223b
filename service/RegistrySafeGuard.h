#pragma once
// The registry guard: a thread that watches the database engine's registry
// values and writes the expected ones back as soon as they change.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
    // Asks the thread to end and waits up to the stop limit for it.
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

private:
    void GuardLoop();
    bool OpenNotifyKeys(bool lastAttempt);
    bool RestoreFirebirdValues(bool force);
    bool RestoreDatabaseValues();
    bool RestoreFirebirdValuesOnce(bool force);
    bool RestoreDatabaseValuesOnce();
    // `note`, when given, follows the report of a written value.
    bool RestoreValue(platform::RegKey& key, const char16_t* name, const CWideString& expected, bool exact,
                      const char16_t* note = nullptr);
    // Opens a guarded key for writing, creating it when missing; a key that
    // exists but may not be written is opened for reading, so that a value
    // that needs a write is reported as a failed restore.
    uint32_t OpenGuardedKey(const char16_t* path, platform::RegKey& key, bool& created);

    std::thread m_thread;
    std::shared_ptr<platform::ChangeEvent> m_finished;
    platform::ChangeEvent m_stopEvent;
    platform::ChangeEvent m_companyEvent;
    platform::ChangeEvent m_engineEvent;
    platform::ChangeEvent m_databaseEvent;
    platform::RegKey m_companyKey;
    platform::RegKey m_engineKey;
    platform::RegKey m_databaseKey;
    CWideString m_installFolder;
    CWideString m_instanceFolder;
    CWideString m_version;

    // A failed restore starts an episode: one FATAL report, then quiet
    // retries until a restore succeeds again.
    bool m_failureEpisode = false;
    bool m_keyDeleted = false;
    std::chrono::milliseconds m_retryInterval{1000};
    std::chrono::milliseconds m_stopLimit{3000};
};

}  // namespace telu
