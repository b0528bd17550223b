// Catching what the database's change events deliver: messages posted to a
// registered window, and dispatching until the expected ones arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fbl/Database.h"
#include "qzdba/query/ChangeNotification.h"

namespace qzdbatest {

// A window that records each message posted to it; posts may come from the
// event thread, so reads take a snapshot under the lock.
class WindowRecorder : public qzdba::IMessageTarget
{
public:
    struct Posted
    {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        bool operator==(const Posted&) const = default;
    };

    WindowRecorder() : handle(qzdba::RegisterMessageTarget(this)) {}
    ~WindowRecorder() override { qzdba::UnregisterMessageTarget(handle); }
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override
    {
        std::lock_guard<std::mutex> guard(lock);
        posted.push_back({message, wParam, lParam});
    }
    std::vector<Posted> Snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return posted;
    }

    qzdba::WindowHandle handle;
    std::mutex lock;
    std::vector<Posted> posted;
};

// Dispatches the connection's events until the condition holds or ten
// seconds passed.
inline bool DispatchEventsUntil(FBL::IDatabase* db, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        db->DispatchEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qzdbatest
