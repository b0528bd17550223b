#pragma once
// The statement object: one statement handle, the descriptors of its
// parameters and of its result row, and the cursor state.
#include <ibase.h>

#include <memory>
#include <vector>

#include "fbl/GDSImpl.h"
#include "fbl/Links.h"
#include "fbl/Sqlda.h"
#include "fbl/Statement.h"

namespace fbl_internals {

class DatabaseImpl;
class TransactionImpl;

class StatementImpl : public FBL::IStatement, public StatementLink
{
public:
    StatementImpl(DatabaseImpl* database, TransactionImpl* transaction);
    ~StatementImpl() override;
    StatementImpl(const StatementImpl&) = delete;
    StatementImpl& operator=(const StatementImpl&) = delete;

    FBL::IDatabase* Database() override;
    FBL::ITransaction* Transaction() override;
    void Prepare(const CWideString& sql) override;
    void Execute(const CWideString& sql) override;
    void Execute() override;
    void ExecuteImmediate(const CWideString& sql) override;
    bool ExecuteImmediateRow(const CWideString& sql, int columns) override;
    void CursorExecute(const CWideString& cursor, const CWideString& sql) override;
    void CursorExecute(const CWideString& cursor) override;
    bool Fetch() override;
    int AffectedRows() override;
    void Close() override;
    FBL::StatementType Type() override { return m_type; }

    void SetNull(int param) override;
    void Set(int param, const FBL::Array& value) override;
    void Set(int param, const FBL::Blob& value) override;
    void Set(int param, const FBL::DBKey& value) override;
    void Set(int param, const FBL::Time& value) override;
    void Set(int param, const FBL::Date& value) override;
    void Set(int param, const FBL::Timestamp& value) override;
    void Set(int param, double value) override;
    void Set(int param, float value) override;
    void Set(int param, int64_t value) override;
    void Set(int param, int32_t value) override;
    void Set(int param, int16_t value) override;
    void Set(int param, const std::string& value) override;
    void Set(int param, const void* bytes, int length) override;
    void Set(int param, const char16_t* text) override;
    void Set(int param, bool value) override;
    void Set(int param, const char* value) = delete;

    bool IsNull(const CWideString& column) override;
    bool IsNull(int column) override;

    bool Get(const CWideString& column, FBL::Array& value) override;
    bool Get(const CWideString& column, FBL::Blob& value) override;
    bool Get(const CWideString& column, FBL::DBKey& value) override;
    bool Get(const CWideString& column, FBL::Time& value) override;
    bool Get(const CWideString& column, FBL::Date& value) override;
    bool Get(const CWideString& column, FBL::Timestamp& value) override;
    bool Get(const CWideString& column, double& value) override;
    bool Get(const CWideString& column, double* value) override;
    bool Get(const CWideString& column, float& value) override;
    bool Get(const CWideString& column, float* value) override;
    bool Get(const CWideString& column, int64_t& value) override;
    bool Get(const CWideString& column, int64_t* value) override;
    bool Get(const CWideString& column, int32_t& value) override;
    bool Get(const CWideString& column, int32_t* value) override;
    bool Get(const CWideString& column, int16_t& value) override;
    bool Get(const CWideString& column, int16_t* value) override;
    bool GetString(const CWideString& column, CWideString& value) override;
    bool Get(const CWideString& column, void* buffer, int& size) override;
    bool Get(const CWideString& column, bool& value) override;
    bool Get(const CWideString& column, bool* value) override;

    bool Get(int column, FBL::Array& value) override;
    bool Get(int column, FBL::Blob& value) override;
    bool Get(int column, FBL::DBKey& value) override;
    bool Get(int column, FBL::Time& value) override;
    bool Get(int column, FBL::Date& value) override;
    bool Get(int column, FBL::Timestamp& value) override;
    bool Get(int column, double& value) override;
    bool Get(int column, double* value) override;
    bool Get(int column, float& value) override;
    bool Get(int column, float* value) override;
    bool Get(int column, int64_t& value) override;
    bool Get(int column, int64_t* value) override;
    bool Get(int column, int32_t& value) override;
    bool Get(int column, int32_t* value) override;
    bool Get(int column, int16_t& value) override;
    bool Get(int column, int16_t* value) override;
    bool Get(int column, CWideString& value) override;
    bool Get(int column, void* buffer, int& size) override;
    bool Get(int column, bool& value) override;
    bool Get(int column, bool* value) override;

    int ColumnNum(const CWideString& name) override;
    CWideString ColumnName(int column) override;
    CWideString ColumnAlias(int column) override;
    CWideString ColumnTable(int column) override;
    FBL::DataType ColumnType(int column) override;
    int ColumnSize(int column) override;
    int ColumnScale(int column) override;
    int Columns() override;
    FBL::DataType ParameterType(int param) override;
    int ParameterSize(int param) override;
    int ParameterScale(int param) override;
    int Parameters() override;
    void Plan(CWideString& plan) override;

    FBL::IStatement* AddRef() override;
    void Release(FBL::IStatement*& holder) override;

    void AttachDatabase(DatabaseImpl* database);
    void DetachDatabase();
    void AttachTransaction(TransactionImpl* transaction);
    void DetachTransaction();
    // Closes an open cursor and keeps the statement prepared.
    void CursorFree();

    // StatementLink
    void ReleaseCursor() override { CursorFree(); }
    void DetachFromDatabase(DatabaseImpl* database) override;
    void DetachFromTransaction(TransactionImpl* transaction) override;
    void ForgetDatabase(DatabaseImpl* database) noexcept override;
    void ForgetTransaction(TransactionImpl* transaction) noexcept override;

private:
    void CloseQuietly() noexcept;
    void CheckAttached(const char* context);
    XSDA& Params(const char* context);
    XSDA& Row(const char* context, const char* missing = "The row is not initialized.");
    void SetParam(int param, ValueKind kind, const void* value, int length, const char* context);
    // Null when the column is NULL.
    const void* GetColumn(int column, ValueKind kind, void* out);
    template <class T>
    bool GetNumber(int column, ValueKind kind, T* value);
    int Lookup(const CWideString& column, const char* context);
    // The text is only for the error context, converted when one is raised.
    void RunExecute(const CWideString& sql);
    FBL::ITransaction* TransactionInterface() const;

    int32_t m_refs = 0;
    isc_stmt_handle m_handle = 0;
    DatabaseImpl* m_database = nullptr;
    TransactionImpl* m_transaction = nullptr;
    std::unique_ptr<XSDA> m_params;
    std::vector<uint8_t> m_unset;
    std::unique_ptr<XSDA> m_row;
    bool m_cursorOpen = false;
    FBL::StatementType m_type = FBL::stNone;
    GDSRef m_gds;
};

}  // namespace fbl_internals
