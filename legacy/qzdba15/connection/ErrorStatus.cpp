#include "legacy/qzdba15/connection/ErrorStatus.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Time.h"

namespace drusk::qzdba15 {

std::string SourceLineContext(const char* file, int line)
{
    return std::string(file) + " line " + std::to_string(line);
}

namespace {

class SystemTiming : public ITiming
{
public:
    uint64_t TickCount() override { return platform::GetTickCount64(); }
    void Sleep(uint32_t milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

SystemTiming g_systemTiming;
std::atomic<ITiming*> g_timing{nullptr};

}  // namespace

ITiming& CurrentTiming()
{
    ITiming* timing = g_timing.load();
    return timing != nullptr ? *timing : g_systemTiming;
}

ITiming* SetTiming(ITiming* timing)
{
    ITiming* previous = g_timing.exchange(timing);
    return previous != nullptr ? previous : &g_systemTiming;
}

int CErrorStatus::WaitOnLockConflict()
{
    m_status = QZDB_E_LOCK_TIMEOUT;
    ITiming& timing = CurrentTiming();
    if (!m_waiting)
    {
        m_waiting = true;
        m_firstWait = timing.TickCount();
    }
    else if (timing.TickCount() - m_firstWait > kMaxLockWaitMs)
        return 0;
    timing.Sleep(m_backOff);
    m_backOff = static_cast<uint16_t>(m_backOff * 2);
    return 1;
}

std::string ExceptionText(const FBL::Exception& e)
{
    return std::string(e.Origin()) + " :\n" + e.ErrorMessage();
}

void CErrorStatus::AddException(const FBL::Exception& e)
{
    m_text += ExceptionText(e);
    m_text += "--------------------------------\n";
}

}  // namespace drusk::qzdba15
