#include "foundation/StringTable.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QzOSAL
{
namespace
{
struct Entry
{
    uint32_t id;
    const char16_t* text;
};

// The compiled-in string table, sorted by id. Add entries here; id 0 is never
// a resource and only keeps the array non-empty.
constexpr Entry kTable[] = {
    {0, nullptr},
};

struct Overlay
{
    std::mutex lock;
    std::map<uint32_t, std::unique_ptr<std::u16string>> entries;
};

Overlay& GetOverlay()
{
    // Never destroyed: strings may be loaded while globals are torn down.
    static Overlay* overlay = new Overlay;
    return *overlay;
}
} // namespace

const char16_t* FindStringResource(uint32_t id)
{
    {
        Overlay& o = GetOverlay();
        std::lock_guard<std::mutex> guard(o.lock);
        auto it = o.entries.find(id);
        if (it != o.entries.end())
            return it->second->c_str();
    }
    auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                               [](const Entry& e, uint32_t v) { return e.id < v; });
    if (it != std::end(kTable) && it->id == id && id != 0)
        return it->text;
    return nullptr;
}

namespace
{
std::atomic<SystemMessageSource> g_systemMessages{nullptr};
}

void SetSystemMessageSource(SystemMessageSource source) { g_systemMessages.store(source); }

SystemMessageSource GetSystemMessageSource() { return g_systemMessages.load(); }

void RegisterStringResource(uint32_t id, std::u16string_view text)
{
    Overlay& o = GetOverlay();
    std::lock_guard<std::mutex> guard(o.lock);
    // Replaced entries stay alive: a caller may still hold the old pointer.
    static std::vector<std::unique_ptr<std::u16string>>* retired = new std::vector<std::unique_ptr<std::u16string>>;
    auto& slot = o.entries[id];
    if (slot)
        retired->push_back(std::move(slot));
    slot = std::make_unique<std::u16string>(text);
}
} // namespace QzOSAL
