// Operations of the access map that the client operations and the
// media-library objects implement; until they land each answers "not
// supported" (each definition here goes when its real one arrives).
#include "qzdba/DBAccessMap.h"
#include "qzdba/PelkoOSEntry.h"
#include "qzdba/PelkoOSLogin.h"
#include "qzdba/UsageIterator.h"
#include "qzdba/WriteStatement.h"

namespace qzdba {

int32_t CDBAccessMap::CreateWrite(IQZDBWrite** out)
{
    return CreateWriteOnConnection(*this, out);
}

int32_t CDBAccessMap::GetUsageIterator(IQZDBUsageIterator** out, IQZDBCondition* condition, const TColumnSet& columns)
{
    return GetUsageIteratorOnMap(*this, out, condition, columns);
}

int32_t CDBAccessMap::GetPelkoOSLogin(IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId)
{
    return GetPelkoOSLoginOnMap(*this, out, userName, userId);
}

int32_t CDBAccessMap::GetPelkoOSEntry(IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId,
                                      int32_t create, const TColumnSet& columns)
{
    return GetPelkoOSEntryOnMap(*this, out, login, fileId, create, columns);
}

int32_t CDBAccessMap::GetPelkoOSIterator(IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login, int32_t pendingOnly,
                                         const TColumnSet& columns)
{
    return GetPelkoOSIteratorOnMap(*this, out, login, pendingOnly, columns);
}

}  // namespace qzdba
