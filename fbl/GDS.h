#pragma once
// The loader of the client library and the handle names of the layer.
#include <cstdint>

#include "fbl/Ptr.h"
#include "foundation/WideString.h"

namespace FBL {

class IGDS;
class IService;
class IDatabase;
class ITransaction;
class IStatement;
class IBlob;
class IArray;

class IGDS
{
public:
    // True for 0x02030500 to 0x020305FF.
    virtual bool CheckVersion(uint32_t version) = 0;
    // 60 for every loaded library.
    virtual int GDSVersion() = 0;
    virtual IService* ServiceFactory(const CWideString& server, const CWideString& user,
                                     const CWideString& password) = 0;
    virtual IDatabase* DatabaseFactory(const CWideString& server, const CWideString& database,
                                       const CWideString& user, const CWideString& password,
                                       const CWideString& role, const CWideString& createParams) = 0;
    virtual IGDS* AddRef() = 0;
    virtual void Release(IGDS*& holder) = 0;
    virtual ~IGDS() = default;

    IDatabase* DatabaseFactory(const CWideString& server, const CWideString& database,
                               const CWideString& user, const CWideString& password)
    {
        return DatabaseFactory(server, database, user, password, CWideString(), CWideString());
    }
};

// Loads the client library from this path and binds its entry points; the
// loader comes back with a count of 0.
IGDS* GDSFactory(const CWideString& libraryPath);

using GDS = Ptr<IGDS>;
using Service = Ptr<IService>;
using Database = Ptr<IDatabase>;
using Transaction = Ptr<ITransaction>;
using Statement = Ptr<IStatement>;
using Blob = Ptr<IBlob>;
using Array = Ptr<IArray>;

}  // namespace FBL
