#pragma once
// Queueing, answering, dispatching and cancelling the event request of a
// database object.
//
// The client library answers on a thread of its own. Its callback only
// stores the counts and flags, under a small lock that no thread holds across
// a client call; handlers run later, inside DispatchEvents, on the thread that
// calls it. An answer that arrives for a request that is no longer queued
// (cancelled, or already answered) is dropped.
#include <ibase.h>

#include "fbl/Database.h"
#include "foundation/WideString.h"

namespace fbl_internals {

class DatabaseImpl;
class EPB;

class EventQueue
{
public:
    explicit EventQueue(DatabaseImpl& database) : m_db(database) {}

    void Define(const CWideString& name, FBL::EventInterface* handler);
    void Dispatch();
    void RemoveHandler(FBL::EventInterface* handler);
    // Cancels the request and deletes the block.
    void Clear();

    void Queue();
    void Cancel();

    // The callback handed to the client library; the argument is the database.
    static void Answer(void* database, ISC_USHORT length, const ISC_UCHAR* bytes);

    bool Queued() const;
    bool Pending() const;
    bool Failed() const;
    const EPB* Block() const;

private:
    DatabaseImpl& m_db;
};

}  // namespace fbl_internals
