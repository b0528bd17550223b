#pragma once
// The read builder: a query over the file table with chosen columns, sort
// order, an optional condition and online-service login filter; executed in
// its own transaction on the calling thread's connection and fetched row by
// row as data sets. It can count its rows and watch them for changes.
#include <cstdint>
#include <memory>
#include <vector>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/query/ChangeNotification.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/schema/ColumnIDs.h"

namespace qzdba {

class CBaseCondition;
class CPelkoOSLogin;
class IQZDBCondition;

class IQZDBRead : public IQZDBABase
{
public:
    virtual int32_t AddColumnOfInterest(const TColumnSet& columns, bool distinct) = 0;
    virtual int32_t SetPelkoOSLogin(IQZDBPelkoOSLogin* login) = 0;
    // The argument is not used.
    virtual int32_t Execute(int32_t unused) = 0;
    virtual int32_t Fetch(IQZDBDataSet** out) = 0;
    virtual int32_t Count(int32_t* count) = 0;
    virtual int32_t ExecuteAndFetch(IQZDBDataSet** out, TStatType statType) = 0;
    virtual int32_t WatchEvent(int32_t kinds, IQZDBEventCallback* callback) = 0;
    virtual int32_t WatchEvent(int32_t kinds, WindowHandle window, uint32_t message) = 0;
    virtual int32_t AddOrderBy(int32_t columnId, bool descending) = 0;
};

class CRead : public IQZDBRead, public CDataSet_Base
{
public:
    // Holds the connection and, when it is a library condition, the
    // condition, which it prepares (that may throw).
    CRead(CDBAccess* connection, IQZDBCondition* condition);
    ~CRead() override;

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    int32_t AddColumnOfInterest(const TColumnSet& columns, bool distinct) override;
    int32_t SetPelkoOSLogin(IQZDBPelkoOSLogin* login) override;
    int32_t Execute(int32_t unused) override;
    int32_t Fetch(IQZDBDataSet** out) override;
    int32_t Count(int32_t* count) override;
    int32_t ExecuteAndFetch(IQZDBDataSet** out, TStatType statType) override;
    int32_t WatchEvent(int32_t kinds, IQZDBEventCallback* callback) override;
    int32_t WatchEvent(int32_t kinds, WindowHandle window, uint32_t message) override;
    int32_t AddOrderBy(int32_t columnId, bool descending) override;

    // Row access for the read's data sets.
    FBL::IStatement* GetStatement() override { return m_statement.intf(); }
    CDBAccess* GetDBAccess() override { return m_connection; }
    bool IsColumnSelected(int id) override;
    int GetColumnPosition(int id) override;

    virtual int32_t AddColumnIDOfInterest(int32_t id, bool distinct);
    // rows -1: no ROWS clause.
    virtual void GetStatement(CWideString& sql, int statType, int32_t rows);
    virtual void GetCountStatement(CWideString& sql);
    // The row object of the current row (its row side), null when none.
    virtual CDataSet_Base* CreateDataSet();
    // Only the first watch of a read registers anything.
    virtual int32_t WatchEvent(int32_t kinds, CDBEventPtr event);

    // The online-service login filter by login id (what a recognised login
    // object sets); a negative id clears it.
    void SetLoginFilter(int64_t loginId);
    // The base name of the read's triggers and events, empty before a watch.
    const CWideString& GetWatchName() const { return m_watchName; }
    CColumnIDs& Columns() { return m_columns; }

protected:
    // The login filter for readers that write their own statement text.
    bool HasLoginFilter() const { return m_hasLogin; }
    int64_t LoginFilterId() const { return m_loginId; }
    void Execute_intern(int statType);
    int32_t Count_intern(int32_t* count);
    // Runs the body under the retry rule of the read's connection.
    template <class Body>
    int32_t WithRetry(Body&& body);

private:
    struct SortEntry
    {
        int32_t id;
        bool descending;
    };

    void WriteLoginClause(CWideString& sql, bool hasWhere) const;
    void DropWatch();

    bool m_distinct = false;
    CWideString m_watchName;
    CBaseCondition* m_condition = nullptr;
    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    std::unique_ptr<CReadEventTrigger> m_triggers[3];
    std::vector<SortEntry> m_sort;
    std::vector<CDBEventPtr> m_events;
    CColumnIDs m_columns;
    bool m_hasLogin = false;
    int64_t m_loginId = 0;
    // The login object of the filter, counted; its rows are upload entries.
    CPelkoOSLogin* m_login = nullptr;
    bool m_executed = false;
    bool m_atEnd = false;
};

// A read on the calling thread's connection of the process-wide map.
int32_t QZDBCreateRead(IQZDBCondition* condition, IQZDBRead** out);
// What the map's CreateRead runs: a read on the connection with one
// reference for the caller, or the failure's status.
int32_t CreateRead(CDBAccess* connection, IQZDBCondition* condition, IQZDBRead** out);

}  // namespace qzdba
