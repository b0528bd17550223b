// Event registration of the database object. The event block is not part of
// the layer yet: with no block there is nothing to cancel, dispatch or
// remove, and defining an event is refused rather than silently ignored.
#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"

namespace fbl_internals {

void DatabaseImpl::DefineEvent(const CWideString& name, FBL::EventInterface*)
{
    if (name.IsEmpty())
        throw ExceptionImpl("Database::DefineEvent", "Null pointer reference detected.");
    throw ExceptionImpl("Database::DefineEvent", "Database events are not available.");
}

void DatabaseImpl::ClearEvents()
{
    m_eventId = 0;
}

void DatabaseImpl::DispatchEvents() {}

void DatabaseImpl::RemoveEventHandler(FBL::EventInterface*) {}

}  // namespace fbl_internals
