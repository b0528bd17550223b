#include <new>

#include "legacy/fbl/Internals.h"

namespace drusk::FBL {

using namespace drusk::fbl_internals;

IService* ServiceFactory(const std::string& server, const std::string& user, const std::string& password)
{
    GDS::Call();
    return new (std::nothrow) ServiceImpl(server, user, password);
}

IDatabase* DatabaseFactory(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& role, const std::string& charset,
                           const std::string& createParams)
{
    GDS::Call();
    return new (std::nothrow) DatabaseImpl(server, database, user, password, role, charset, createParams);
}

ITransaction* TransactionFactory(IDatabase* database, int32_t access, int32_t isolation, int32_t lockResolution,
                                 int32_t flags)
{
    GDS::Call();
    auto* t = new (std::nothrow) TransactionImpl();
    if (t == nullptr)
        return nullptr;
    try
    {
        t->AttachDatabase(dynamic_cast<DatabaseImpl*>(database), access, isolation, lockResolution, flags);
    }
    catch (...)
    {
        delete t;
        throw;
    }
    return t;
}

IStatement* StatementFactory(IDatabase* database, ITransaction* transaction, const std::string& sql)
{
    GDS::Call();
    return new (std::nothrow) StatementImpl(dynamic_cast<DatabaseImpl*>(database),
                                             dynamic_cast<TransactionImpl*>(transaction), sql);
}

IBlob* BlobFactory(IDatabase* database, ITransaction* transaction)
{
    GDS::Call();
    return new (std::nothrow) BlobImpl(dynamic_cast<DatabaseImpl*>(database),
                                        dynamic_cast<TransactionImpl*>(transaction));
}

}  // namespace drusk::FBL
