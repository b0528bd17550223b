#include "service/RegistrySafeGuard.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/SpecialFolders.h"
#include "platform/Win32Error.h"

namespace {

constexpr char16_t kCompanyKeyPath[] = u"SOFTWARE\\Brenvo";
constexpr char16_t kEngineKeyPath[] = u"SOFTWARE\\Brenvo\\Firebird";
constexpr char16_t kDatabaseKeyPath[] = u"SOFTWARE\\Brenvo\\Common\\Database";

constexpr char16_t kProgramExe[] = u"bin\\fbserver.exe";
constexpr char16_t kProgramTitle[] = u"Firebird SQL Server - BRENVO Edition";
constexpr char16_t kSilentMode[] = u"A";
constexpr char16_t kNoOlderInstance[] =
    u" (the value only: no such folder here, the older engine's instance is not installed on this machine)";

#ifndef TELU_PRODUCT_VERSION
#define TELU_PRODUCT_VERSION ""
#endif

CWideString Quoted(const CWideString& text)
{
    return CWideString(u"\"") + text + u"\"";
}

}  // namespace

namespace telu {

namespace {

std::atomic<int> g_leftThreads{0};

}  // namespace

class CRegistrySafeGuard::CLoop
{
public:
    CLoop(CRegistrySafeGuard* owner, const CWideString& installFolder, const CWideString& instanceFolder,
          const CWideString& version, std::chrono::milliseconds retryInterval)
        : m_installFolder(installFolder),
          m_instanceFolder(instanceFolder),
          m_version(version),
          m_retryInterval(retryInterval),
          m_owner(owner)
    {
    }

    // The thread's whole life. A left thread counts itself out last, once it
    // has let go of its state: when the count says it ended, it acts no more.
    static void Run(std::shared_ptr<CLoop> loop)
    {
        loop->GuardLoop();
        bool left = false;
        {
            std::lock_guard<std::mutex> lock(loop->m_ownerLock);
            loop->m_ended = true;
            left = loop->m_left;
        }
        loop->m_finished.Set();
        loop.reset();
        if (left)
            g_leftThreads.fetch_sub(1);
    }

    void Stop() { m_stopEvent.Set(); }
    bool WaitEnd(std::chrono::milliseconds limit) const { return m_finished.Wait(limit); }

    // Parts the guard from the thread: a report under way ends first, none
    // follows. False when the thread has ended meanwhile (it is joined).
    bool Leave()
    {
        std::lock_guard<std::mutex> lock(m_ownerLock);
        m_owner = nullptr;
        if (m_ended)
            return false;
        m_left = true;
        g_leftThreads.fetch_add(1);
        return true;
    }

private:
    void GuardLoop();
    void Report(const CWideString& text);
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

    const CWideString m_installFolder;
    const CWideString m_instanceFolder;
    const CWideString m_version;
    const std::chrono::milliseconds m_retryInterval;
    platform::ChangeEvent m_stopEvent;
    platform::ChangeEvent m_finished;
    platform::ChangeEvent m_companyEvent;
    platform::ChangeEvent m_engineEvent;
    platform::ChangeEvent m_databaseEvent;
    platform::RegKey m_companyKey;
    platform::RegKey m_engineKey;
    platform::RegKey m_databaseKey;

    // A failed restore starts an episode: one FATAL report, then quiet
    // retries until a restore succeeds again.
    bool m_failureEpisode = false;
    bool m_keyDeleted = false;

    // The guard, while the thread may report to it; held across each report.
    std::mutex m_ownerLock;
    CRegistrySafeGuard* m_owner;
    bool m_ended = false;
    bool m_left = false;
};

CRegistrySafeGuard::CRegistrySafeGuard() = default;

CRegistrySafeGuard::~CRegistrySafeGuard()
{
    StopGuard();
}

void CRegistrySafeGuard::Report(const CWideString&) {}

int CRegistrySafeGuard::LeftThreads()
{
    return g_leftThreads.load();
}

void CRegistrySafeGuard::ExpectedFolders(const std::string& programHostPath, CWideString& installFolder,
                                         CWideString& instanceFolder)
{
    std::string parent = std::filesystem::path(programHostPath).parent_path().parent_path().string();
    while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\'))
        parent.pop_back();
    installFolder = CWideString::FromUtf8(parent);
    instanceFolder = CWideString::FromUtf8(parent + "/Compat1.5/");
}

bool CRegistrySafeGuard::IsGuardRunning() const
{
    return m_thread.joinable();
}

bool CRegistrySafeGuard::StartGuard()
{
    if (m_thread.joinable())
        return true;
    ExpectedFolders(platform::ProgramHostPath(), m_installFolder, m_instanceFolder);
    // The build's product version stands in for the version resource.
    m_version = CWideString::FromUtf8(TELU_PRODUCT_VERSION);
    // Each run has a state of its own: a thread left by an earlier stop may
    // still hold the last one.
    auto loop = std::make_shared<CLoop>(this, m_installFolder, m_instanceFolder, m_version, m_retryInterval);
    try
    {
        m_thread = std::thread(&CLoop::Run, loop);
    }
    catch (const std::system_error&)
    {
        return false;
    }
    m_loop = std::move(loop);
    return true;
}

void CRegistrySafeGuard::StopGuard()
{
    if (!m_thread.joinable())
        return;
    m_loop->Stop();
    if (m_loop->WaitEnd(m_stopLimit) || !m_loop->Leave())
        m_thread.join();
    else
        m_thread.detach();  // ends at its next wait, where it sees the stop
    m_loop.reset();
}

void CRegistrySafeGuard::CLoop::Report(const CWideString& text)
{
    std::lock_guard<std::mutex> lock(m_ownerLock);
    if (m_owner != nullptr)
        m_owner->Report(text);
}

// A key missing on an attempt that is not the last is not reported: the
// caller restores (which makes it again) and tries once more.
bool CRegistrySafeGuard::CLoop::OpenNotifyKeys(bool lastAttempt)
{
    struct Entry
    {
        platform::RegKey* key;
        const char16_t* path;
    };
    for (const Entry& e : {Entry{&m_companyKey, kCompanyKeyPath}, Entry{&m_engineKey, kEngineKeyPath},
                           Entry{&m_databaseKey, kDatabaseKeyPath}})
    {
        if (e.key->IsOpen())
            continue;
        const uint32_t error =
            platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(e.path), platform::KEY_NOTIFY, *e.key);
        if (error == platform::ERROR_FILE_NOT_FOUND && !lastAttempt)
            return false;
        if (error != 0)
        {
            CWideString text;
            text.Format(u"RegistrySafeGuard: could not open %s Error: %u", static_cast<const char16_t*>(Quoted(e.path)),
                        error);
            Report(text);
            return false;
        }
    }
    return true;
}

void CRegistrySafeGuard::CLoop::GuardLoop()
{
    // The first restore makes the keys when they are missing. A key deleted
    // after it and before it is opened for watching is made again by another
    // restore: such a deletion must not end the guard.
    constexpr int kOpenAttempts = 3;
    bool opened = false;
    for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt)
    {
        RestoreFirebirdValues(true);
        RestoreDatabaseValues();
        opened = OpenNotifyKeys(attempt == kOpenAttempts);
    }
    if (opened)
    {
        enum
        {
            eCompany = 0,
            eEngine = 1,
            eDatabase = 2
        };
        platform::RegKey* keys[3] = {&m_companyKey, &m_engineKey, &m_databaseKey};
        const char16_t* paths[3] = {kCompanyKeyPath, kEngineKeyPath, kDatabaseKeyPath};
        platform::ChangeEvent* events[3] = {&m_companyEvent, &m_engineEvent, &m_databaseEvent};
        const uint32_t valueFilter = platform::REG_NOTIFY_CHANGE_NAME | platform::REG_NOTIFY_CHANGE_LAST_SET;
        const uint32_t filters[3] = {platform::REG_NOTIFY_CHANGE_NAME, valueFilter, valueFilter};
        bool pending[3] = {false, false, false};

        auto restore = [this](int slot) {
            return slot == eCompany  ? RestoreFirebirdValues(false)
                   : slot == eEngine ? RestoreFirebirdValues(true)
                                     : RestoreDatabaseValues();
        };
        // A key deleted and made again is opened anew before it is armed.
        auto arm = [&](int slot) {
            if (keys[slot]->NotifyChange(true, filters[slot], *events[slot]) == 0)
                return true;
            keys[slot]->Close();
            return platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(paths[slot]),
                                          platform::KEY_NOTIFY, *keys[slot]) == 0 &&
                   keys[slot]->NotifyChange(true, filters[slot], *events[slot]) == 0;
        };
        // Restore, arm, and check once more: a change made between the
        // restore and the arming is caught by the second check (whose own
        // write signals the armed event). What fails is not armed: its event
        // is reset and the whole step is tried again after the retry interval.
        auto settle = [&](int slot) {
            events[slot]->Reset();
            pending[slot] = !restore(slot) || !arm(slot) || !restore(slot);
        };
        for (int slot = eCompany; slot <= eDatabase; ++slot)
            settle(slot);

        for (;;)
        {
            const bool retrying = pending[eCompany] || pending[eEngine] || pending[eDatabase];
            const int which = platform::ChangeEvent::WaitAny(
                {&m_stopEvent, &m_companyEvent, &m_engineEvent, &m_databaseEvent},
                retrying ? m_retryInterval : std::chrono::milliseconds(-1));
            if (which == 0)
                break;
            for (int slot = eCompany; slot <= eDatabase; ++slot)
            {
                if (which == slot + 1 || (which < 0 && pending[slot]))
                    settle(slot);
            }
            if (!pending[eCompany] && !pending[eEngine] && !pending[eDatabase])
                m_failureEpisode = false;
        }
    }
    m_companyKey.Close();
    m_engineKey.Close();
    m_databaseKey.Close();
    Report(u"RegistrySafeGuard: did poll 0 times per second. Highest delay: 0 ms");
}

uint32_t CRegistrySafeGuard::CLoop::OpenGuardedKey(const char16_t* path, platform::RegKey& key, bool& created)
{
    created = false;
    const uint32_t access = platform::KEY_READ | platform::KEY_CREATE_SUB_KEY | platform::KEY_SET_VALUE;
    uint32_t error = platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(path), access, key);
    if (error == 0)
        return 0;
    uint32_t disposition = 0;
    error = platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(path), access, key, &disposition);
    if (error == 0)
    {
        created = disposition == platform::REG_CREATED_NEW_KEY;
        return 0;
    }
    const uint32_t readError =
        platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(path), platform::KEY_READ, key);
    if (readError == 0)
        return 0;
    CWideString text;
    text.Format(u"FATAL could not open or create: %s Error: %u", static_cast<const char16_t*>(Quoted(path)), error);
    if (!m_failureEpisode)
        Report(text);
    m_failureEpisode = true;
    return error;
}

// A key deleted while its values are written is made again at once: the
// deletion is a change like any other, not a failure to report.
bool CRegistrySafeGuard::CLoop::RestoreFirebirdValues(bool force)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        m_keyDeleted = false;
        const bool ok = RestoreFirebirdValuesOnce(force);
        if (!m_keyDeleted)
            return ok;
    }
    return false;
}

bool CRegistrySafeGuard::CLoop::RestoreDatabaseValues()
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        m_keyDeleted = false;
        const bool ok = RestoreDatabaseValuesOnce();
        if (!m_keyDeleted)
            return ok;
    }
    return false;
}

bool CRegistrySafeGuard::CLoop::RestoreFirebirdValuesOnce(bool force)
{
    platform::RegKey key;
    bool created = false;
    if (OpenGuardedKey(kEngineKeyPath, key, created) != 0)
        return false;
    if (!created && !force)
        return true;
    bool ok = RestoreValue(key, u"ProgramExe", kProgramExe, false);
    if (!m_installFolder.IsEmpty())
        ok = RestoreValue(key, u"ProgramPath", m_installFolder, false) && ok;
    ok = RestoreValue(key, u"ProgramTitle", kProgramTitle, true) && ok;
    ok = RestoreValue(key, u"SilentMode", kSilentMode, true) && ok;
    if (!m_version.IsEmpty())
        ok = RestoreValue(key, u"Version", m_version, true) && ok;
    key.Close();
    if (created)
    {
        m_engineKey.Close();
        if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kEngineKeyPath), platform::KEY_NOTIFY,
                                   m_engineKey) != 0)
            return false;
    }
    return ok;
}

bool CRegistrySafeGuard::CLoop::RestoreDatabaseValuesOnce()
{
    platform::RegKey key;
    bool created = false;
    if (OpenGuardedKey(kDatabaseKeyPath, key, created) != 0)
        return false;
    // The older engine's instance is not installed here: its folder usually
    // does not exist, which the report says rather than leave it a puzzle.
    std::error_code error;
    const bool present = std::filesystem::is_directory(m_instanceFolder.ToUtf8(), error);
    bool ok = RestoreValue(key, u"DefaultInstance", m_instanceFolder, false,
                           present ? nullptr : kNoOlderInstance);
    key.Close();
    if (created)
    {
        m_databaseKey.Close();
        if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(kDatabaseKeyPath),
                                   platform::KEY_NOTIFY, m_databaseKey) != 0)
            return false;
    }
    return ok;
}

bool CRegistrySafeGuard::CLoop::RestoreValue(platform::RegKey& key, const char16_t* name, const CWideString& expected,
                                      bool exact, const char16_t* note)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.QueryValue(CWideString(name), type, data) == 0 && type == platform::REG_SZ && data.size() <= 4096)
    {
        // The first (size / 2) characters count, a terminating NUL included.
        std::u16string stored(data.size() / 2, u'\0');
        std::memcpy(stored.data(), data.data(), stored.size() * 2);
        while (!stored.empty() && stored.back() == u'\0')
            stored.pop_back();
        const CWideString value(stored);
        if (exact ? value.Compare(expected) == 0 : value.CompareNoCase(expected) == 0)
            return true;
    }
    const uint32_t error = key.SetString(CWideString(name), expected);
    CWideString text;
    if (error == 0)
    {
        text = CWideString(u"Restored: ") + Quoted(name) + u" to " + Quoted(expected);
        if (note != nullptr)
            text += note;
        Report(text);
        return true;
    }
    if (error == platform::ERROR_KEY_DELETED)
    {
        m_keyDeleted = true;
        return false;
    }
    text.Format(u"FATAL could not restore: %s to %s Error: %u", static_cast<const char16_t*>(Quoted(name)),
                static_cast<const char16_t*>(Quoted(expected)), error);
    if (!m_failureEpisode)
        Report(text);
    m_failureEpisode = true;
    return false;
}

}  // namespace telu
