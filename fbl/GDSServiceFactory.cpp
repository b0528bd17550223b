// The loader's service factory. The service object is not part of the layer
// yet; until it is, asking for one is a logic error rather than a link error.
#include "fbl/Errors.h"
#include "fbl/GDSImpl.h"

namespace fbl_internals {

FBL::IService* GDSImpl::ServiceFactory(const CWideString&, const CWideString&, const CWideString&)
{
    throw ExceptionImpl("GDSImpl::ServiceFactory", "The service manager object is not available.");
}

}  // namespace fbl_internals
