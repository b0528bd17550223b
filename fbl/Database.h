#pragma once
// One attachment of the client library to one database.
#include <vector>

#include "fbl/GDS.h"

namespace FBL {

// A handler of database events; it runs only inside DispatchEvents.
class EventInterface
{
public:
    virtual void HandleEvent(IDatabase* database, const CWideString& name, int count) = 0;
    virtual ~EventInterface() = default;
};

class IDatabase
{
public:
    virtual const char16_t* ServerName() const = 0;
    virtual const char16_t* DatabaseName() const = 0;
    virtual const char16_t* Username() const = 0;
    virtual const char16_t* UserPassword() const = 0;
    virtual const char16_t* RoleName() const = 0;
    virtual const char16_t* CreateParams() const = 0;

    // Each out pointer is written only when it is not null.
    virtual void Info(int* ods, int* odsMinor, int* pageSize, int* pages, int* buffers,
                      int* sweepInterval, bool* syncWrites, bool* reserve) = 0;
    virtual void Statistics(int* fetches, int* marks, int* reads, int* writes) = 0;
    // Sums over every table the server lists.
    virtual void Counts(int* inserts, int* updates, int* deletes, int* indexReads,
                        int* sequentialReads) = 0;
    virtual void Users(std::vector<CWideString>& users) = 0;

    virtual int Dialect() = 0;
    virtual int ODSMajor() = 0;

    // Creates the database file; the object is not connected afterwards.
    virtual void Create(int dialect) = 0;
    virtual void Connect() = 0;
    // How long, in whole seconds, the next Connect waits for a server that
    // takes the connection but does not answer; 0 leaves it to the client
    // library's configuration.
    virtual void SetConnectTimeout(int seconds) = 0;
    virtual bool Connected() = 0;
    // Ends every transaction, statement, blob and array on the attachment but
    // stays attached.
    virtual void Inactivate() = 0;
    virtual void Disconnect() = 0;
    virtual void Drop() = 0;

    virtual void DefineEvent(const CWideString& name, EventInterface* handler) = 0;
    virtual void ClearEvents() = 0;
    virtual void DispatchEvents() = 0;
    virtual void RemoveEventHandler(EventInterface* handler) = 0;

    virtual IDatabase* AddRef() = 0;
    virtual void Release(IDatabase*& holder) = 0;
    virtual ~IDatabase() = default;
};

}  // namespace FBL
