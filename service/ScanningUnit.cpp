#include "service/ScanningUnit.h"

#include "platform/Time.h"

namespace telu {

CExtensionsMap::CExtensionsMap(qzdba::IQZDBAccess* access) : m_access(access)
{
    if (m_access)
        m_access->AddRef();
}

CExtensionsMap::~CExtensionsMap()
{
    if (m_access)
        m_access->Release();
}

bool CExtensionsMap::Load() { return m_loaded; }
bool CExtensionsMap::Contains(const CWideString&) { return false; }
CWideString CExtensionsMap::Key(const CWideString& extension) { return extension; }
size_t CExtensionsMap::Hash::operator()(const CWideString&) const { return 0; }

CScanningUnit::CScanningUnit(qzdba::IQZDBAccess* access, const platform::Clock* clock)
    : m_extensions(access), m_clock(clock ? clock : &platform::SystemClock())
{
    StartThread();
}

CScanningUnit::~CScanningUnit() { StopThread(true); }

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

void CScanningUnit::Warn(const char*, const CWideString&, int32_t) {}

void CScanningUnit::ProcessMessage(MessageHolder&) {}

void CScanningUnit::OnThreadExit() { CPrioQueuedThread::OnThreadExit(); }

}  // namespace telu
