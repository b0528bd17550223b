#pragma once
// One connection to the server's service manager: accounts, database
// properties, validation and repair, backup and restore.
#include <vector>

#include "fbl/GDS.h"

namespace FBL {

// Flags of IService::Repair: one of the first three is required.
enum RepairFlags : int
{
    rpMendRecords = 0x1,
    rpValidatePages = 0x2,
    rpValidateFull = 0x4,
    rpCheckOnly = 0x100,
    rpIgnoreChecksums = 0x200,
    rpKillShadows = 0x400,
};

// Flags of IService::Backup.
enum BackupFlags : int
{
    bkVerbose = 0x1,
    bkIgnoreChecksums = 0x100,
    bkIgnoreLimbo = 0x200,
    bkMetadataOnly = 0x400,
    bkNoGarbageCollect = 0x800,
    bkNonTransportable = 0x1000,
    bkConvertExternalTables = 0x2000,
};

// Flags of IService::Restore; without rsReplace the restore creates the file.
enum RestoreFlags : int
{
    rsVerbose = 0x1,
    rsReplace = 0x10000,
    rsDeactivateIndexes = 0x20000,
    rsNoShadow = 0x40000,
    rsNoValidity = 0x80000,
    rsOneTableAtATime = 0x100000,
    rsUseAllSpace = 0x200000,
};

class IService
{
public:
    virtual void Connect() = 0;
    // How long, in whole seconds, the next Connect waits for a server that
    // takes the connection but does not answer; 0 leaves it to the client
    // library's configuration.
    virtual void SetConnectTimeout(int seconds) = 0;
    virtual bool Connected() = 0;
    virtual void Disconnect() = 0;
    virtual void GetVersion(CWideString& version) = 0;

    // The account operations return when the server has finished them.
    virtual void AddUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                         const CWideString& middleName, const CWideString& lastName) = 0;
    // Empty texts leave the stored values as they are.
    virtual void ModifyUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                            const CWideString& middleName, const CWideString& lastName) = 0;
    virtual void RemoveUser(const CWideString& user) = 0;
    virtual void ListUsers(std::vector<CWideString>& users) = 0;

    virtual void SetPageBuffers(const CWideString& database, int buffers) = 0;
    virtual void SetSweepInterval(const CWideString& database, int interval) = 0;
    virtual void SetSyncWrite(const CWideString& database, bool sync) = 0;
    virtual void SetReadOnly(const CWideString& database, bool readOnly) = 0;
    virtual void SetReserveSpace(const CWideString& database, bool reserve) = 0;
    // Mode 0 shuts down, 1 denies new transactions, 2 denies new attachments.
    virtual void Shutdown(const CWideString& database, int mode, int seconds) = 0;
    virtual void Restart(const CWideString& database) = 0;
    virtual void Sweep(const CWideString& database) = 0;
    virtual void Repair(const CWideString& database, int flags) = 0;

    // Backup and Restore only start the action: read its output with WaitMsg
    // or Wait, to its end, before calling it a success.
    virtual void Backup(const CWideString& database, const CWideString& backupFile, int flags) = 0;
    virtual void Restore(const CWideString& backupFile, const CWideString& database, int pageSize, int flags) = 0;
    // The next output line, valid until the next call; null once the output
    // has ended. A failure reported by the action raises.
    virtual const char16_t* WaitMsg() = 0;
    // Reads the output to its end, discarding it.
    virtual void Wait() = 0;

    virtual IService* AddRef() = 0;
    virtual void Release(IService*& holder) = 0;
    virtual ~IService() = default;
};

}  // namespace FBL
