#include "qzdba/qzdba_telu.h"

#include "qzdba/connection/DBAccessMap.h"

namespace qzdba {

IQZDBAccess_TELU* GetTELUInterface(IQZDBAccess* access)
{
    CDBAccessMap* map = dynamic_cast<CDBAccessMap*>(access);
    return map != nullptr ? static_cast<IQZDBAccess_TELU*>(map) : nullptr;
}

}  // namespace qzdba
