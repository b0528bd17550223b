#pragma once
// What only the service host reaches of an access map.
#include "qzdba/Interfaces.h"

namespace qzdba {

// The service's interface of a client's access map; null for an object
// that is not an access map of this library.
IQZDBAccess_TELU* GetTELUInterface(IQZDBAccess* access);

}  // namespace qzdba
