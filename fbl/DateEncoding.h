#pragma once
// Dates and times in the client library's encoding, as statement columns and
// array elements hold them. Each call is made under the loader's lock.
#include <ibase.h>

#include "fbl/GDSImpl.h"
#include "fbl/Values.h"

namespace fbl_internals {

ISC_DATE EncodeDate(GDSImpl& gds, const FBL::Date& date);
ISC_TIME EncodeTime(GDSImpl& gds, const FBL::Time& time);
ISC_TIMESTAMP EncodeTimestamp(GDSImpl& gds, const FBL::Timestamp& timestamp);

void DecodeDate(GDSImpl& gds, ISC_DATE encoded, FBL::Date& date);
void DecodeTime(GDSImpl& gds, ISC_TIME encoded, FBL::Time& time);
void DecodeTimestamp(GDSImpl& gds, ISC_TIMESTAMP encoded, FBL::Timestamp& timestamp);

}  // namespace fbl_internals
