#include "fbl/EventBlock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fbl/Errors.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr uint8_t BlockVersion = 1;
// No count seen yet: the server answers it at once with its own.
constexpr uint8_t NoBase[4] = {0, 0, 0, 0};

char16_t AsciiUpper(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

uint32_t ReadCount(const std::vector<uint8_t>& buffer, size_t at)
{
    return static_cast<uint32_t>(buffer[at]) | (static_cast<uint32_t>(buffer[at + 1]) << 8) |
           (static_cast<uint32_t>(buffer[at + 2]) << 16) | (static_cast<uint32_t>(buffer[at + 3]) << 24);
}

void WriteCount(std::vector<uint8_t>& buffer, size_t at, uint32_t count)
{
    for (size_t i = 0; i < 4; ++i)
        buffer[at + i] = static_cast<uint8_t>(count >> (8 * i));
}

struct Delivery
{
    CWideString name;
    std::vector<FBL::EventInterface*> handlers;
    int count;
};

}  // namespace

bool EventNameLess::operator()(const CWideString& a, const CWideString& b) const
{
    std::u16string_view x = a.View();
    std::u16string_view y = b.View();
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i)
    {
        char16_t cx = AsciiUpper(x[i]);
        char16_t cy = AsciiUpper(y[i]);
        if (cx != cy)
            return cx < cy;
    }
    return x.size() < y.size();
}

EPB::~EPB()
{
    for (EventDefinition* definition : m_definitions)
        delete definition;
}

template <class Visit>
bool EPB::WalkCounts(bool answer, Visit visit) const
{
    size_t at = 1;
    for (size_t i = 0; i < m_definitions.size(); ++i)
    {
        if (at >= m_eventBuffer.size() || (answer && at >= m_resultBuffer.size()))
            return false;
        size_t length = m_eventBuffer[at];
        size_t countAt = at + 1 + length;
        if (countAt + 4 > m_eventBuffer.size())
            return false;
        if (answer && (m_resultBuffer[at] != length || countAt + 4 > m_resultBuffer.size()))
            return false;
        visit(i, countAt);
        at = countAt + 4;
    }
    return true;
}

void EPB::Define(const CWideString& name, FBL::EventInterface* handler)
{
    if (name.IsEmpty())
        throw ExceptionImpl("EPB::Define", "Zero length event names not permitted");
    // The server knows its event names as UTF-8.
    std::string bytes = ToUtf8(name);
    if (name.GetLength() > MaxNameBytes || bytes.size() > static_cast<size_t>(MaxNameBytes))
        throw ExceptionImpl("EPB::Define", "Event name is too long");

    auto found = m_index.find(name);
    if (found != m_index.end())
    {
        EventDefinition* definition = found->second;
        std::vector<FBL::EventInterface*>& handlers = definition->handlers;
        if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end())
            return;
        if (handlers.empty())
        {
            // Posts counted while the name had no handler belong to nobody:
            // the new handler starts from the server's count of now.
            WalkCounts(false, [&](size_t index, size_t at) {
                if (m_definitions[index] == definition)
                    WriteCount(m_eventBuffer, at, 0);
            });
        }
        handlers.push_back(handler);
        return;
    }

    try
    {
        auto definition = std::make_unique<EventDefinition>(name);
        definition->handlers.push_back(handler);
        std::vector<uint8_t> entry;
        entry.reserve(bytes.size() + 5);
        entry.push_back(static_cast<uint8_t>(bytes.size()));
        entry.insert(entry.end(), bytes.begin(), bytes.end());
        entry.insert(entry.end(), std::begin(NoBase), std::end(NoBase));

        // Make every allocation before the first change, so a failure leaves
        // the block as it was.
        m_definitions.reserve(m_definitions.size() + 1);
        size_t start = m_eventBuffer.empty() ? 1 : 0;
        m_eventBuffer.reserve(m_eventBuffer.size() + start + entry.size());
        m_resultBuffer.reserve(m_resultBuffer.size() + start + entry.size());
        m_index.emplace(definition->name, definition.get());

        if (start != 0)
        {
            m_eventBuffer.push_back(BlockVersion);
            m_resultBuffer.push_back(BlockVersion);
        }
        m_eventBuffer.insert(m_eventBuffer.end(), entry.begin(), entry.end());
        m_resultBuffer.insert(m_resultBuffer.end(), entry.begin(), entry.end());
        m_definitions.push_back(definition.release());
    }
    catch (const std::bad_alloc&)
    {
        throw ExceptionImpl("Database::DefineEvent", "out of memory");
    }
}

void EPB::FireActions(FBL::IDatabase* database)
{
    // Collect first and call afterwards: a handler may change this block
    // (define, remove, even clear it) while it runs.
    std::vector<Delivery> deliveries;
    bool inStep = WalkCounts(true, [&](size_t index, size_t at) {
        uint32_t before = ReadCount(m_eventBuffer, at);
        uint32_t now = ReadCount(m_resultBuffer, at);
        const EventDefinition& definition = *m_definitions[index];
        if (before != 0 && before < now && !definition.handlers.empty())
            deliveries.push_back({definition.name, definition.handlers, static_cast<int>(now - before)});
    });
    if (!inStep)
        throw ExceptionImpl("EPB::FireActions", "Internal buffer size error");
    m_eventBuffer = m_resultBuffer;

    for (const Delivery& delivery : deliveries)
    {
        try
        {
            for (FBL::EventInterface* handler : delivery.handlers)
                handler->HandleEvent(database, delivery.name, delivery.count);
        }
        catch (...)
        {
            // A failing handler ends this event's delivery, not the others'.
        }
    }
}

bool EPB::NeedsBase() const
{
    bool needed = false;
    WalkCounts(false, [&](size_t, size_t at) { needed = needed || ReadCount(m_eventBuffer, at) == 0; });
    return needed;
}

void EPB::TakeBase()
{
    // An answer out of step with the block gives no base; the dispatch
    // reports it.
    std::vector<uint8_t> based = m_eventBuffer;
    bool inStep = WalkCounts(true, [&](size_t, size_t at) {
        if (ReadCount(m_eventBuffer, at) == 0)
            WriteCount(based, at, ReadCount(m_resultBuffer, at));
    });
    if (inStep)
        m_eventBuffer.swap(based);
}

void EPB::RemoveHandler(FBL::EventInterface* handler)
{
    for (EventDefinition* definition : m_definitions)
        std::erase(definition->handlers, handler);
}

bool EPB::StoreAnswer(const uint8_t* bytes, int length)
{
    if (length < 0 || static_cast<size_t>(length) > m_resultBuffer.size())
        return false;
    if (length > 0)
        std::memcpy(m_resultBuffer.data(), bytes, static_cast<size_t>(length));
    return true;
}

}  // namespace fbl_internals
