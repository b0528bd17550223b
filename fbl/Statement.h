#pragma once
// One dynamic SQL statement: prepared on one attachment inside one
// transaction, given its parameters, executed, and its rows fetched one at a
// time. Parameters and columns are numbered from 1; every Get answers true
// for a NULL column and then leaves the caller's variable as it was.
#include <cstdint>
#include <string>

#include "fbl/Array.h"
#include "fbl/Blob.h"
#include "fbl/GDS.h"
#include "fbl/Values.h"
#include "foundation/WideString.h"

namespace FBL {

enum StatementType : int
{
    stNone = 0,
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

class IStatement
{
public:
    virtual IDatabase* Database() = 0;
    virtual ITransaction* Transaction() = 0;
    virtual void Prepare(const CWideString& sql) = 0;
    // Prepares first when the text is not empty.
    virtual void Execute(const CWideString& sql) = 0;
    virtual void Execute() = 0;
    // Runs the text once without preparing; the statement stays unprepared.
    virtual void ExecuteImmediate(const CWideString& sql) = 0;
    // Runs the text once without preparing, in one exchange with the server,
    // and keeps its single result row of `columns` integer columns (64-bit,
    // nullable), read with Get and IsNull by column number. False when the
    // statement gives no row. A select that gives several rows is prepared
    // and executed instead, and its first row kept, as Execute and Fetch do.
    virtual bool ExecuteImmediateRow(const CWideString& sql, int columns) = 0;
    virtual void CursorExecute(const CWideString& cursor, const CWideString& sql) = 0;
    virtual void CursorExecute(const CWideString& cursor) = 0;
    // The next row; false at the end, which closes the cursor.
    virtual bool Fetch() = 0;
    virtual int AffectedRows() = 0;
    virtual void Close() = 0;
    virtual StatementType Type() = 0;

    virtual void SetNull(int param) = 0;
    virtual void Set(int param, const Array& value) = 0;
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
    // The bytes as they are (UTF-8 for a text column).
    virtual void Set(int param, const std::string& value) = 0;
    virtual void Set(int param, const void* bytes, int length) = 0;
    // Sent as UTF-8.
    virtual void Set(int param, const char16_t* text) = 0;
    virtual void Set(int param, bool value) = 0;
    // A narrow literal would otherwise silently become a bool.
    void Set(int param, const char* value) = delete;

    virtual bool IsNull(const CWideString& column) = 0;
    virtual bool IsNull(int column) = 0;

    virtual bool Get(const CWideString& column, Array& value) = 0;
    virtual bool Get(const CWideString& column, Blob& value) = 0;
    virtual bool Get(const CWideString& column, DBKey& value) = 0;
    virtual bool Get(const CWideString& column, Time& value) = 0;
    virtual bool Get(const CWideString& column, Date& value) = 0;
    virtual bool Get(const CWideString& column, Timestamp& value) = 0;
    virtual bool Get(const CWideString& column, double& value) = 0;
    virtual bool Get(const CWideString& column, double* value) = 0;
    virtual bool Get(const CWideString& column, float& value) = 0;
    virtual bool Get(const CWideString& column, float* value) = 0;
    virtual bool Get(const CWideString& column, int64_t& value) = 0;
    virtual bool Get(const CWideString& column, int64_t* value) = 0;
    virtual bool Get(const CWideString& column, int32_t& value) = 0;
    virtual bool Get(const CWideString& column, int32_t* value) = 0;
    virtual bool Get(const CWideString& column, int16_t& value) = 0;
    virtual bool Get(const CWideString& column, int16_t* value) = 0;
    virtual bool GetString(const CWideString& column, CWideString& value) = 0;
    virtual bool Get(const CWideString& column, void* buffer, int& size) = 0;
    virtual bool Get(const CWideString& column, bool& value) = 0;
    virtual bool Get(const CWideString& column, bool* value) = 0;

    virtual bool Get(int column, Array& value) = 0;
    virtual bool Get(int column, Blob& value) = 0;
    virtual bool Get(int column, DBKey& value) = 0;
    virtual bool Get(int column, Time& value) = 0;
    // On a dialect 1 database the column is a timestamp; its date is taken.
    virtual bool Get(int column, Date& value) = 0;
    virtual bool Get(int column, Timestamp& value) = 0;
    virtual bool Get(int column, double& value) = 0;
    virtual bool Get(int column, double* value) = 0;
    virtual bool Get(int column, float& value) = 0;
    virtual bool Get(int column, float* value) = 0;
    virtual bool Get(int column, int64_t& value) = 0;
    virtual bool Get(int column, int64_t* value) = 0;
    virtual bool Get(int column, int32_t& value) = 0;
    virtual bool Get(int column, int32_t* value) = 0;
    virtual bool Get(int column, int16_t& value) = 0;
    virtual bool Get(int column, int16_t* value) = 0;
    // The column's UTF-8 decoded; fixed text keeps its trailing blanks.
    virtual bool Get(int column, CWideString& value) = 0;
    // size: in the buffer's size, out the bytes copied.
    virtual bool Get(int column, void* buffer, int& size) = 0;
    virtual bool Get(int column, bool& value) = 0;
    virtual bool Get(int column, bool* value) = 0;

    // By name, else by alias, else 0.
    virtual int ColumnNum(const CWideString& name) = 0;
    virtual CWideString ColumnName(int column) = 0;
    virtual CWideString ColumnAlias(int column) = 0;
    virtual CWideString ColumnTable(int column) = 0;
    virtual DataType ColumnType(int column) = 0;
    virtual int ColumnSize(int column) = 0;
    virtual int ColumnScale(int column) = 0;
    virtual int Columns() = 0;
    virtual DataType ParameterType(int param) = 0;
    virtual int ParameterSize(int param) = 0;
    virtual int ParameterScale(int param) = 0;
    virtual int Parameters() = 0;
    virtual void Plan(CWideString& plan) = 0;

    virtual IStatement* AddRef() = 0;
    virtual void Release(IStatement*& holder) = 0;
    virtual ~IStatement() = default;
};

// A new statement in that transaction (which may be null); the text, when
// not empty, is prepared.
IStatement* StatementFactory(IDatabase* database, ITransaction* transaction, const CWideString& sql);
IStatement* StatementFactory(IDatabase* database, ITransaction* transaction);

}  // namespace FBL
