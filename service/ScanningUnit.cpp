#include "service/ScanningUnit.h"

#include <charconv>
#include <string>

#include "platform/Diagnostics.h"
#include "platform/Time.h"
#include "qzdba/DBAccess.h"
#include "qzdba/DBAccessMap.h"
#include "qzdba/ErrorStatus.h"
#include "qzdba/Extension.h"
#include "service/CatalogueHealth.h"

namespace telu {

namespace {

// The extension of a path's file name: from its last ".", empty without one.
CWideString PathExtension(const CWideString& path)
{
    const int slash = path.ReverseFindOneOf(u"\\/");
    const int dot = path.ReverseFind(u'.');
    if (dot < 0 || dot < slash)
        return CWideString();
    return path.Mid(dot);
}

}  // namespace

bool Succeeded(int32_t status)
{
    return status >= 0 || status == qzdba::QZDB_E_NOT_FOUND;
}

void WatcherLog(const std::string& text)
{
    qzdba::CDBAccess::Log(2, CWideString::FromUtf8("Telu watcher: " + text + "\n"));
    platform::ReportDiagnostic("Telu watcher", text);
}

// ---- CExtensionsMap

CExtensionsMap::CExtensionsMap(qzdba::IQZDBAccess* access) : m_access(access)
{
    if (m_access)
        m_access->AddRef();
    m_extensions.reserve(17);
}

CExtensionsMap::~CExtensionsMap()
{
    if (m_access)
        m_access->Release();
}

CWideString CExtensionsMap::Key(const CWideString& extension)
{
    CWideString key = extension.StartsWith(u".") ? extension.Mid(1) : extension;
    key.MakeUpper();
    return key;
}

size_t CExtensionsMap::Hash::operator()(const CWideString& key) const
{
    uint32_t hash = 0;
    for (char16_t c : key.View())
        hash = hash * 33 + c;
    return hash;
}

bool CExtensionsMap::Load()
{
    if (m_loaded)
        return true;
    if (m_access == nullptr)
        return false;
    m_extensions.clear();
    m_extensions.reserve(123);
    qzdba::IQZDBExtensions* list = nullptr;
    int32_t status = m_access->GetExtensions(&list);
    if (!Succeeded(status) || list == nullptr)
    {
        CatalogueStepFailed(m_access, status);
        WatcherLog("the extension list cannot be had (status " + std::to_string(status) + ")");
        return false;
    }
    status = list->Execute();
    CatalogueStepFailed(m_access, status);
    if (Succeeded(status))
    {
        m_loaded = true;
        for (;;)
        {
            qzdba::IQZDBExtension* extension = nullptr;
            if (!Succeeded(list->Fetch(&extension)) || extension == nullptr)
                break;
            int32_t flags = 0;
            CWideString name;
            if (Succeeded(extension->GetExtensionFlags(&flags)) && (flags & 1) != 0 &&
                Succeeded(extension->GetName(&name)))
                m_extensions.insert(Key(name));
            extension->Release();
        }
    }
    else
        WatcherLog("the extension list cannot be read (status " + std::to_string(status) + ")");
    list->Release();
    return m_loaded;
}

bool CExtensionsMap::Contains(const CWideString& path)
{
    if (!Load())
        return false;
    return m_extensions.count(Key(PathExtension(path))) != 0;
}

// ---- CScanningUnit

CScanningUnit::CScanningUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock)
    : m_extensions(access), m_clock(clock ? clock : &platform::SystemClock())
{
    m_service = dynamic_cast<qzdba::IQZDBAccess_TELU*>(access);
    StartThread();
}

CScanningUnit::~CScanningUnit()
{
    StopThread(true);
}

void CScanningUnit::PostCounted(CWorkingThreadMessage* message, uint16_t priority)
{
    ++m_pending;
    Post(MessageHolder(message), priority);
}

void CScanningUnit::Stop()
{
    m_stop = 1;
    StopThread(true);
}

void CScanningUnit::Warn(const char* step, const CWideString& path, int32_t status)
{
    CWideString error;
    if (Access() != nullptr)
        Access()->GetLastErrorText(error);
    CatalogueStepFailed(status, error);
    char code[16];
    const auto end = std::to_chars(code, code + sizeof code, static_cast<uint32_t>(status), 16).ptr;
    WatcherLog(std::string("warning: ") + step + " failed for \"" + path.ToUtf8() + "\" (0x" +
               std::string(code, end) + ")" + (error.IsEmpty() ? "" : ": " + error.ToUtf8()));
}

void CScanningUnit::ProcessMessage(MessageHolder& message)
{
    if (!message)
        return;
    struct Busy
    {
        std::atomic<int>& count;
        explicit Busy(std::atomic<int>& c) : count(c) { ++count; }
        ~Busy() { --count; }
    } busy(m_inProcess);
    CatalogueWorkBegins();
    if (message->Execute(*this) != 0)
        m_changed = 1;
    if (--m_pending == 0)
    {
        if (m_changed != 0 && m_service != nullptr)
        {
            const int32_t status = m_service->PostFileChangedEvent();
            ++m_eventsPosted;
            if (!Succeeded(status))
                Warn("posting the files-changed event", CWideString(), status);
        }
        m_changed = 0;
    }
}

void CScanningUnit::OnThreadExit()
{
    // The worker's own connection and its connection to the process-wide map.
    if (Access() != nullptr)
        Access()->Logout();
    qzdba::CDBAccessMap::LogoutGlobalMap();
    CPrioQueuedThread::OnThreadExit();
}

}  // namespace telu
