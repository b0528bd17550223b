// Event registration of the database object: see fbl/EventQueue.h.
#include "fbl/DatabaseImpl.h"
#include "fbl/EventQueue.h"

namespace fbl_internals {

void DatabaseImpl::DefineEvent(const CWideString& name, FBL::EventInterface* handler)
{
    EventQueue(*this).Define(name, handler);
}

void DatabaseImpl::ClearEvents()
{
    EventQueue(*this).Clear();
}

void DatabaseImpl::DispatchEvents()
{
    EventQueue(*this).Dispatch();
}

void DatabaseImpl::RemoveEventHandler(FBL::EventInterface* handler)
{
    EventQueue(*this).RemoveHandler(handler);
}

}  // namespace fbl_internals
