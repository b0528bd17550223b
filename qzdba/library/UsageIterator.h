#pragma once
// Usage history: one T_UsageHistory row per use of a catalogued file. The
// iterator is a read over the history joined with the files; each fetched
// row is a usage entry that is also a data set of its file. Also the time
// conversions shared by the history, the favourites and the upload logins.
#include <cstdint>
#include <map>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "fbl/Values.h"
#include "platform/Time.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"

namespace qzdba {

class CDBAccessMap;

class IQZDBUsageEntry : public IQZDBABase
{
public:
    virtual int32_t GetFileID(int32_t* id) = 0;
    virtual int32_t GetUsageType(int32_t* type) = 0;
    virtual int32_t GetUsageFlags(int32_t* flags) = 0;
    // Local time; see UsageTimeToLocal.
    virtual int32_t GetUsageTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetAmountOfUse(unsigned char* amount) = 0;
    // This row as a data set, with a reference added.
    virtual int32_t GetDataSet(IQZDBDataSet** out) = 0;
    // Changes the flags of every usage row of the entry's file; durable at
    // the iterator's next Execute or its end.
    virtual int32_t SetUsageFlags(int32_t flags) = 0;

    // Records one use of the file now (server time, UTC) on the calling
    // thread's connection of the process-wide map.
    static int32_t AddUsageEntry(int32_t fileId, int32_t usageType, int32_t usageFlags, unsigned char amountOfUse);
};

class IQZDBUsageIterator : public IQZDBABase
{
public:
    // The argument has no effect.
    virtual int32_t Execute(int32_t unused) = 0;
    virtual int32_t Fetch(IQZDBUsageEntry** out) = 0;
    virtual int32_t Count(int32_t* count) = 0;
};

class CUsageIterator : public CRead, public IQZDBUsageIterator
{
public:
    CUsageIterator(CDBAccess* connection, IQZDBCondition* condition);
    ~CUsageIterator() override;

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    // Commits pending flag changes first.
    int32_t Execute(int32_t unused) override;
    int32_t Fetch(IQZDBUsageEntry** out) override;
    int32_t Fetch(IQZDBDataSet** out) override { return CRead::Fetch(out); }
    int32_t Count(int32_t* count) override { return CRead::Count(count); }

    void GetStatement(CWideString& sql, int statType, int32_t rows) override;
    // Counts usage rows, as Fetch delivers them (not files).
    void GetCountStatement(CWideString& sql) override;
    CDataSet_Base* CreateDataSet() override;
    using CRead::GetStatement;

    // The flag update of SetUsageFlags, in the pending transaction.
    int32_t UpdateFlags(int32_t fileId, int32_t flags);

private:
    void WriteFromAndWhere(CWideString& sql);
    // Readies the update transaction and statement on the connection's
    // attachment; a new transaction first writes again the changes held.
    void EnsureUpdateTransaction();
    void WriteFlags(int32_t fileId, int32_t flags);
    // The pending transaction met a failure, or its attachment is gone:
    // it goes, and the changes it held wait for the next one.
    void DropUpdateTransaction();
    // Commits the changes held (written again when their transaction went).
    int32_t CommitHeldFlags(CErrorStatus& status);

    CBaseCondition* m_usageCondition = nullptr;
    FBL::Transaction m_updateTransaction;
    FBL::Statement m_updateStatement;
    // The attachment the update transaction was made on, held so that it is
    // still this object when recovery has replaced the connection's.
    FBL::Database m_updateDatabase;
    // File id to flags: the changes made since the last commit. Each
    // change replaces the flags of all uses of its file, so writing them
    // again in a new transaction gives the same rows.
    std::map<int32_t, int32_t> m_heldFlags;
};

class CUsageHistoryEntry : public CDataSet, public IQZDBUsageEntry
{
public:
    explicit CUsageHistoryEntry(CUsageIterator* iterator);
    ~CUsageHistoryEntry() override;

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    int32_t GetFileID(int32_t* id) override { return CDataSet::GetFileID(id); }
    int32_t GetUsageType(int32_t* type) override;
    int32_t GetUsageFlags(int32_t* flags) override;
    int32_t GetUsageTime(platform::SYSTEMTIME* time) override;
    int32_t GetAmountOfUse(unsigned char* amount) override;
    int32_t GetDataSet(IQZDBDataSet** out) override;
    int32_t SetUsageFlags(int32_t flags) override;

private:
    CUsageIterator* m_iterator;
};

// A usage iterator on `connection` with the caller's columns and the
// history's own; one reference for the caller.
int32_t CreateUsageIterator(CDBAccess* connection, IQZDBUsageIterator** out, IQZDBCondition* condition,
                            const TColumnSet& columns);
// What the map's GetUsageIterator runs: the iterator on the calling
// thread's connection of `map`.
int32_t GetUsageIteratorOnMap(CDBAccessMap& map, IQZDBUsageIterator** out, IQZDBCondition* condition,
                              const TColumnSet& columns);
int32_t QZDBGetUsageIterator(IQZDBUsageIterator** out, IQZDBCondition* condition, const TColumnSet& columns);

// Calendar fields to a file time; the conversion's result.
bool TimestampToFileTime(platform::FILETIME* out, const FBL::Timestamp& timestamp);
// Values from 2009-06-06 on are stored in UTC and come back in the local
// time of the current zone; older ones were stored local and come back as
// they are. The conversion's result.
bool UsageTimeToLocal(platform::SYSTEMTIME* out, const FBL::Timestamp& timestamp);

}  // namespace qzdba
