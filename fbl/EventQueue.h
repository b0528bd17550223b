#pragma once
// Queueing, answering, dispatching and cancelling the event request of a
// database object.
//
// The client library answers on a thread of its own. Its callback only
// stores the counts and flags, under a small lock that no thread holds across
// a client call; handlers run later, inside DispatchEvents, on the thread that
// calls it. An answer that arrives for a request that is no longer queued
// (cancelled, or already answered) is dropped.
//
// A name gets its base from the server: it goes out with count 0, which the
// server answers at once with its count of now, and DefineEvent waits for
// that answer, so posts made before the registration are never delivered and
// posts made after it always are.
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
    // Waits for the answer to a request that carries names without a base
    // and takes their base from it.
    void AwaitBase();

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
