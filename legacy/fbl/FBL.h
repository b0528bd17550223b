#pragma once
// The conversion library's client layer: narrow text in the ANSI code page,
// passed to the client library byte for byte, and a client library found by
// its own search. It shares one shared library with the main program's
// client layer (which links in for its machinery), so its namespaces FBL and
// fbl_internals live inside `drusk` to keep the two editions' classes apart;
// the legacy reader names them through `drusk::FBL`.
#include <cstdint>
#include <string>
#include <vector>

#include "fbl/Ptr.h"

namespace drusk::FBL {

class Exception
{
public:
    // The operation that failed, e.g. "Database::Connect"; empty when none.
    virtual const char* Origin() const = 0;
    // The whole formatted text, the engine's messages included.
    virtual const char* ErrorMessage() const = 0;
    virtual int SqlCode() const = 0;
    virtual int EngineCode() const = 0;
    virtual ~Exception() = default;
};

template <class T>
using Ptr = ::FBL::Ptr<T>;

// Day number, 1 being 1 January 1900; valid from -693594 to 2958464.
class Date
{
public:
    static constexpr int32_t NullDay = -693595;
    Date() = default;
    void SetDate(int year, int month, int day);
    void GetDate(int* year, int* month, int* day) const;
    int32_t DayNumber() const { return m_day; }
    void SetDayNumber(int32_t day) { m_day = day; }

private:
    int32_t m_day = NullDay;
};

// Seconds since midnight, 0 to 86399.
class Time
{
public:
    Time() = default;
    void SetTime(int hour, int minute, int second);
    void GetTime(int* hour, int* minute, int* second) const;
    int32_t Seconds() const { return m_seconds; }
    void SetSeconds(int32_t seconds) { m_seconds = seconds; }

private:
    int32_t m_seconds = 0;
};

class Timestamp : public Date, public Time
{
};

class DBKey
{
public:
    void SetKey(const void* key, int size);
    void GetKey(void* buffer, int size) const;
    int Size() const { return static_cast<int>(m_key.size()); }

private:
    std::vector<uint8_t> m_key;
};

enum ColumnDataType : int32_t
{
    sdArray = 0,
    sdBlob = 1,
    sdDate = 2,
    sdTime = 3,
    sdTimestamp = 4,
    sdString = 5,
    sdSmallint = 6,
    sdInteger = 7,
    sdLargeint = 8,
    sdFloat = 9,
    sdDouble = 10,
};

enum StatementType : int32_t
{
    stUnknown = 0,
    stUnsupported = 1,
    stSelect = 2,
    stInsert = 3,
    stUpdate = 4,
    stDelete = 5,
    stDDL = 6,
    stExecProcedure = 7,
    stSelectForUpdate = 8,
    stSetGenerator = 9,
};

class IDatabase;
class ITransaction;
class IStatement;
class IBlob;

class IService
{
public:
    virtual void Connect() = 0;
    virtual bool Connected() = 0;
    virtual void Disconnect() = 0;
    virtual void GetVersion(std::string& version) = 0;
    virtual void AddUser(const std::string& user, const std::string& password, const std::string& first,
                         const std::string& middle, const std::string& last) = 0;
    virtual void ModifyUser(const std::string& user, const std::string& password, const std::string& first,
                            const std::string& middle, const std::string& last) = 0;
    virtual void RemoveUser(const std::string& user) = 0;
    virtual void ListUsers(std::vector<std::string>& users) = 0;
    virtual void SetPageBuffers(const std::string& file, int32_t buffers) = 0;
    virtual void SetSweepInterval(const std::string& file, int32_t interval) = 0;
    virtual void SetSyncWrite(const std::string& file, bool sync) = 0;
    virtual void SetReadOnly(const std::string& file, bool readOnly) = 0;
    virtual void SetReserveSpace(const std::string& file, bool reserve) = 0;
    virtual void Shutdown(const std::string& file, int32_t mode, int32_t seconds) = 0;
    virtual void Restart(const std::string& file) = 0;
    virtual void Sweep(const std::string& file) = 0;
    virtual void Repair(const std::string& file, int32_t flags) = 0;
    virtual void Backup(const std::string& file, const std::string& backup, int32_t flags) = 0;
    virtual void Restore(const std::string& backup, const std::string& file, int32_t pageSize,
                         int32_t flags) = 0;
    // The next output line, valid until the next call; null at the end.
    virtual const char* WaitMsg() = 0;
    virtual void Wait() = 0;
    virtual IService* AddRef() = 0;
    virtual int Release(IService*& holder) = 0;
    virtual ~IService() = default;
};

// Repair, backup and restore flags.
enum : int32_t
{
    rpMendRecords = 0x1,
    rpValidatePages = 0x2,
    rpValidateFull = 0x4,
    rpReadOnly = 0x100,
    rpIgnoreChecksum = 0x200,
    rpKillShadows = 0x400,
    brVerbose = 0x1,
    bkIgnoreChecksums = 0x100,
    bkIgnoreLimbo = 0x200,
    bkMetadataOnly = 0x400,
    bkNoGarbageCollect = 0x800,
    bkNonTransportable = 0x1000,
    bkConvertExtTables = 0x2000,
    rsReplace = 0x10000,
    rsDeactivateIdx = 0x20000,
    rsNoShadow = 0x40000,
    rsNoValidity = 0x80000,
    rsOneAtATime = 0x100000,
    rsUseAllSpace = 0x200000,
};

class EventInterface
{
public:
    virtual void HandleEvent(IDatabase* database, const std::string& name, int32_t count) = 0;
    virtual ~EventInterface() = default;
};

class IDatabase
{
public:
    virtual const std::string& ServerName() = 0;
    virtual const std::string& DatabaseName() = 0;
    virtual const std::string& Username() = 0;
    virtual const std::string& UserPassword() = 0;
    virtual const std::string& RoleName() = 0;
    virtual const std::string& CharSet() = 0;
    virtual const std::string& CreateParams() = 0;
    virtual void Info(int* odsMajor, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweep,
                      bool* forcedWrites, bool* reserveSpace) = 0;
    virtual void Statistics(int* fetches, int* marks, int* reads, int* writes) = 0;
    virtual void Counts(int* inserts, int* updates, int* deletes, int* readIdx, int* readSeq) = 0;
    virtual void Users(std::vector<std::string>& users) = 0;
    virtual int Dialect() = 0;
    virtual void Create(int dialect) = 0;
    virtual void Connect() = 0;
    virtual bool Connected() = 0;
    virtual void Inactivate() = 0;
    virtual void Disconnect() = 0;
    virtual void Drop() = 0;
    virtual void DefineEvent(const std::string& name, EventInterface* handler) = 0;
    virtual void ClearEvents() = 0;
    virtual void DispatchEvents() = 0;
    virtual void RemoveEventHandler(EventInterface* handler) = 0;
    virtual IDatabase* AddRef() = 0;
    virtual int Release(IDatabase*& holder) = 0;
    virtual ~IDatabase() = default;
};

class ITransaction
{
public:
    virtual void AttachDatabase(IDatabase* database, int32_t access, int32_t isolation, int32_t lockResolution,
                                int32_t flags) = 0;
    virtual void DetachDatabase(IDatabase* database) = 0;
    virtual void AddReservation(IDatabase* database, const std::string& table, int32_t kind) = 0;
    virtual void Start() = 0;
    virtual bool Started() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    virtual void CommitRetain() = 0;
    virtual void RollbackRetain() = 0;
    virtual ITransaction* AddRef() = 0;
    virtual int Release(ITransaction*& holder) = 0;
    virtual ~ITransaction() = default;
};

class IBlob
{
public:
    virtual IDatabase* GetDatabase() = 0;
    virtual ITransaction* GetTransaction() = 0;
    virtual void Create() = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    virtual void Cancel() = 0;
    virtual int Read(void* buffer, int size) = 0;
    virtual void Write(const void* buffer, int size) = 0;
    virtual void GetInfo(int* totalSize, int* largestSegment, int* segments) = 0;
    virtual IBlob* AddRef() = 0;
    virtual int Release(IBlob*& holder) = 0;
    virtual ~IBlob() = default;
};

using Service = Ptr<IService>;
using Database = Ptr<IDatabase>;
using Transaction = Ptr<ITransaction>;
using Statement = Ptr<IStatement>;
using Blob = Ptr<IBlob>;

class IStatement
{
public:
    virtual IDatabase* Database() = 0;
    virtual ITransaction* Transaction() = 0;
    virtual void Prepare(const std::string& sql) = 0;
    virtual void Execute(const std::string& sql) = 0;
    virtual void Execute() = 0;
    virtual void ExecuteImmediate(const std::string& sql) = 0;
    virtual void CursorExecute(const std::string& cursor, const std::string& sql) = 0;
    virtual void CursorExecute(const std::string& cursor) = 0;
    virtual bool Fetch() = 0;
    virtual int AffectedRows() = 0;
    virtual void Close() = 0;
    virtual StatementType Type() = 0;
    virtual void Plan(std::string& plan) = 0;

    virtual void SetNull(int param) = 0;
    virtual void Set(int param, const Blob& value) = 0;
    virtual void Set(int param, const DBKey& value) = 0;
    virtual void Set(int param, const Time& value) = 0;
    virtual void Set(int param, const Date& value) = 0;
    virtual void Set(int param, const Timestamp& value) = 0;
    virtual void Set(int param, double value) = 0;
    virtual void Set(int param, float value) = 0;
    virtual void Set(int param, int64_t value) = 0;
    virtual void Set(int param, int32_t value) = 0;
    virtual void Set(int param, int16_t value) = 0;
    virtual void Set(int param, const std::string& value) = 0;
    virtual void Set(int param, const void* bytes, int length) = 0;
    virtual void Set(int param, const char* text) = 0;
    virtual void Set(int param, bool value) = 0;

    virtual bool IsNull(const std::string& column) = 0;
    virtual bool IsNull(int column) = 0;

    // True when the column is NULL; the target is then left as it was.
    virtual bool Get(int column, Blob& value) = 0;
    virtual bool Get(int column, DBKey& value) = 0;
    virtual bool Get(int column, Time& value) = 0;
    virtual bool Get(int column, Date& value) = 0;
    virtual bool Get(int column, Timestamp& value) = 0;
    virtual bool Get(int column, double& value) = 0;
    virtual bool Get(int column, float& value) = 0;
    virtual bool Get(int column, int64_t& value) = 0;
    virtual bool Get(int column, int32_t& value) = 0;
    virtual bool Get(int column, int16_t& value) = 0;
    virtual bool Get(int column, std::string& value) = 0;
    // The size goes in as the buffer's capacity and comes out as the bytes copied.
    virtual bool Get(int column, void* buffer, int& size) = 0;
    // The text and a NUL into a buffer of capacity bytes; longer text is cut.
    virtual bool Get(int column, char* buffer, int capacity) = 0;
    virtual bool Get(int column, bool& value) = 0;

    virtual bool Get(const std::string& column, Blob& value) = 0;
    virtual bool Get(const std::string& column, DBKey& value) = 0;
    virtual bool Get(const std::string& column, Time& value) = 0;
    virtual bool Get(const std::string& column, Date& value) = 0;
    virtual bool Get(const std::string& column, Timestamp& value) = 0;
    virtual bool Get(const std::string& column, double& value) = 0;
    virtual bool Get(const std::string& column, float& value) = 0;
    virtual bool Get(const std::string& column, int64_t& value) = 0;
    virtual bool Get(const std::string& column, int32_t& value) = 0;
    virtual bool Get(const std::string& column, int16_t& value) = 0;
    virtual bool Get(const std::string& column, std::string& value) = 0;
    virtual bool Get(const std::string& column, void* buffer, int& size) = 0;
    virtual bool Get(const std::string& column, char* buffer, int capacity) = 0;
    virtual bool Get(const std::string& column, bool& value) = 0;

    virtual int Columns() = 0;
    // 1-based number of the column with that name or alias, else 0.
    virtual int ColumnNum(const std::string& name) = 0;
    virtual std::string ColumnName(int column) = 0;
    virtual std::string ColumnAlias(int column) = 0;
    virtual std::string ColumnTable(int column) = 0;
    virtual ColumnDataType ColumnType(int column) = 0;
    virtual int ColumnSize(int column) = 0;
    virtual int ColumnScale(int column) = 0;
    virtual int Parameters() = 0;
    virtual ColumnDataType ParameterType(int param) = 0;
    virtual int ParameterSize(int param) = 0;
    virtual int ParameterScale(int param) = 0;

    virtual IStatement* AddRef() = 0;
    virtual int Release(IStatement*& holder) = 0;
    virtual ~IStatement() = default;
};

// The first call of any factory finds and loads the client library; the
// objects come back with a count of 0 (null when no memory can be had).
IService* ServiceFactory(const std::string& server, const std::string& user, const std::string& password);
IDatabase* DatabaseFactory(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& role, const std::string& charset,
                           const std::string& createParams);
ITransaction* TransactionFactory(IDatabase* database, int32_t access, int32_t isolation, int32_t lockResolution,
                                 int32_t flags);
IStatement* StatementFactory(IDatabase* database, ITransaction* transaction, const std::string& sql = {});
IBlob* BlobFactory(IDatabase* database, ITransaction* transaction);

}  // namespace drusk::FBL
