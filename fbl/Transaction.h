#pragma once
// A client transaction over one or more attached databases.
#include "fbl/Database.h"

namespace FBL {

enum TransactionAccessMode : int
{
    amWrite = 0,
    amRead = 1,
};

enum TransactionIsolation : int
{
    ilConcurrency = 0,
    ilReadCommitted = 1,           // with record versions
    ilReadCommittedNoVersion = 2,  // without record versions
    ilConsistency = 3,
};

enum LockResolution : int
{
    lrWait = 0,
    lrNoWait = 1,
};

enum TransactionFlags : int
{
    tfIgnoreLimbo = 0x1,
    tfAutoCommit = 0x2,
    tfNoAutoUndo = 0x4,
};

enum TableReservation : int
{
    trSharedWrite = 0,
    trSharedRead = 1,
    trProtectedWrite = 2,
    trProtectedRead = 3,
};

class ITransaction
{
public:
    virtual void AttachDatabase(IDatabase* database, int accessMode = amWrite,
                                int isolation = ilConcurrency, int lockResolution = lrWait,
                                int flags = 0) = 0;
    virtual void DetachDatabase(IDatabase* database) = 0;
    virtual void AddReservation(IDatabase* database, const CWideString& table, int kind) = 0;
    virtual void Start() = 0;
    virtual bool Started() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    virtual void CommitRetain() = 0;
    virtual void RollbackRetain() = 0;
    virtual ITransaction* AddRef() = 0;
    virtual void Release(ITransaction*& holder) = 0;
    virtual ~ITransaction() = default;
};

// A new transaction, not started, attached to the database with these options.
ITransaction* TransactionFactory(IDatabase* database, int accessMode = amWrite,
                                 int isolation = ilConcurrency, int lockResolution = lrWait,
                                 int flags = 0);

}  // namespace FBL
