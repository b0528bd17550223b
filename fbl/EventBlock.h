#pragma once
// The event block of a database object: the names it asks the server to
// count, their handlers, and the two count buffers the client library reads
// and answers.
#include <cstdint>
#include <map>
#include <vector>

#include "fbl/Database.h"
#include "foundation/WideString.h"

namespace fbl_internals {

class EventDefinition
{
public:
    explicit EventDefinition(const CWideString& eventName) : name(eventName) {}

    std::vector<FBL::EventInterface*> handlers;  // not owned, each at most once
    CWideString name;                             // as first defined
};

// Event names match without regard to ASCII letter case, as they always have
// here, although the server itself tells "evt" from "EVT".
struct EventNameLess
{
    bool operator()(const CWideString& a, const CWideString& b) const;
};

class EPB
{
public:
    // A name's UTF-8 form must fit the block's one-byte length.
    static constexpr int MaxNameBytes = 127;

    EPB() = default;
    virtual ~EPB();
    EPB(const EPB&) = delete;
    EPB& operator=(const EPB&) = delete;

    // Adds the handler to the name's definition, creating the definition at
    // the end of both buffers when the name is new. A new definition, and one
    // that gains a handler after it had none, gets count 0: it has no base
    // yet (see TakeBase).
    void Define(const CWideString& name, FBL::EventInterface* handler);
    // Calls the handlers of every event whose count grew since the last
    // dispatch, then takes the answer's counts as the new base. An event
    // without a base is not delivered: its answer only gives the base.
    void FireActions(FBL::IDatabase* database);
    // The server counts a name for as long as any attachment, this one
    // included after a cancel, has ever asked for it, and it answers a count
    // of 0 at once with its current count. True when an event waits for that
    // answer.
    bool NeedsBase() const;
    // Takes the latest answer's counts as the base of the events that have
    // none; the other events keep theirs.
    void TakeBase();
    // Removes the handler from every definition; the names stay requested.
    void RemoveHandler(FBL::EventInterface* handler);

    // Copies an answer of the client library over the start of the result
    // buffer; false (nothing copied) when it is longer than the block.
    bool StoreAnswer(const uint8_t* bytes, int length);

    const std::vector<uint8_t>& EventBuffer() const { return m_eventBuffer; }
    const std::vector<uint8_t>& ResultBuffer() const { return m_resultBuffer; }
    const std::vector<EventDefinition*>& Definitions() const { return m_definitions; }

private:
    // Calls visit(definition index, offset of its count) in list order,
    // walking the event buffer; with `answer` the result buffer must have the
    // same layout. False when the buffers are out of step with the list.
    template <class Visit>
    bool WalkCounts(bool answer, Visit visit) const;

    std::vector<EventDefinition*> m_definitions;  // owned, in buffer order
    std::map<CWideString, EventDefinition*, EventNameLess> m_index;
    std::vector<uint8_t> m_eventBuffer;   // the counts last delivered
    std::vector<uint8_t> m_resultBuffer;  // the counts of the latest answer
};

}  // namespace fbl_internals
