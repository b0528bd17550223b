// The loader's service factory: the new object takes its own loader reference.
#include "fbl/GDSImpl.h"
#include "fbl/ServiceImpl.h"

namespace fbl_internals {

FBL::IService* GDSImpl::ServiceFactory(const CWideString& server, const CWideString& user, const CWideString& password)
{
    return new ServiceImpl(this, server, user, password);
}

}  // namespace fbl_internals
