#pragma once
// The schema catalogue: every object of the media-library database as data,
// and the verification that creates or upgrades what is missing or older.
#include <bitset>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fbl/GDS.h"
#include "foundation/WideString.h"
#include "qzdba/schema/ColumnIDs.h"

namespace FBL {
class Exception;
}

namespace qzdba {

class CDBAccess;
class CErrorStatus;
class CColumn;
class CTable;

// ASCII-only case-insensitive order, as the system tables hold upper case.
struct NoCaseLess
{
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// Whether `text` contains `part`, ASCII letters compared without case.
bool ContainsNoCase(std::u16string_view text, std::u16string_view part);

// The stored form of a version: "VERSION(n)" padded with blanks to 80 bytes.
std::string FormatObjectVersion(int version);
// The version in a stored description; 0 for anything unreadable. Accepts
// the text padded with blanks or zero bytes.
int ParseObjectVersion(const char* bytes, int length);

// Runs one statement of the catalogue on `statement`, logging `text` after
// `logPrefix` above level 3 when a prefix is given, and counts it.
void ExecuteDesignStatement(FBL::IStatement* statement, const CWideString& text, const char16_t* logPrefix);
// Statements that changed the schema or its data, counted process-wide.
uint64_t DesignStatementCount();
// Commits the statement's transaction and starts it again.
void CommitAndRestart(FBL::IStatement* statement);

// Root of every schema object.
class CNamedObject
{
public:
    explicit CNamedObject(const char16_t* name) : m_name(name) {}
    virtual ~CNamedObject() = default;
    CNamedObject(const CNamedObject&) = delete;
    CNamedObject& operator=(const CNamedObject&) = delete;

    // The statement stands on the catalogue row that lists the object.
    virtual void SetFound(FBL::IStatement* statement);
    virtual void ResetFound();
    virtual void Create(FBL::IStatement* statement, CDBAccess* connection) = 0;
    virtual void Drop(FBL::IStatement* statement);

    const char16_t* GetName() const { return m_name; }
    bool IsFound() const { return m_found != 0; }

protected:
    const char16_t* m_name;
    int m_found = 0;
};

// An object whose stored version tells whether it must be upgraded.
class CNamedObjectVersioned : public CNamedObject
{
public:
    CNamedObjectVersioned(const char16_t* name, int version)
        : CNamedObject(name), m_wantedVersion(version), m_foundVersion(version)
    {
    }

    // Reads the stored version from result column 2 when a version is wanted:
    // the description blob, or its first bytes as text.
    void SetFound(FBL::IStatement* statement) override;
    // A missing object has no stored version: a version kept from an earlier
    // read would make an upgrade step act on an object that is gone.
    void ResetFound() override;

    // Writes the wanted version into the object's description.
    void UpdateVersion(FBL::IStatement* statement, const char16_t* systemTable, const char16_t* nameColumn);

    int GetWantedVersion() const { return m_wantedVersion; }
    int GetFoundVersion() const { return m_foundVersion; }

protected:
    // What COMMENT ON names for this object, e.g. "INDEX UK_TVolume".
    virtual CWideString CommentTarget(const char16_t* systemTable) const;

    int m_wantedVersion;
    int m_foundVersion;
};

// A collection with the catalogue query that lists its members.
class CNamedObjects
{
public:
    explicit CNamedObjects(const char16_t* query) : m_query(query) {}
    virtual ~CNamedObjects() = default;
    CNamedObjects(const CNamedObjects&) = delete;
    CNamedObjects& operator=(const CNamedObjects&) = delete;

    virtual void Add(CNamedObject* member);
    virtual void ResetFound();
    virtual void CreateAll(FBL::IStatement* statement, CDBAccess* connection, bool partialCommit);
    virtual void ReadExisting(FBL::IStatement* statement);

    void VerifyObjects(FBL::ITransaction* transaction, CDBAccess* connection, bool partialCommit);

    CNamedObject* Find(std::u16string_view name) const;
    const std::vector<CNamedObject*>& Members() const { return m_list; }
    const char16_t* GetQuery() const { return m_query; }
    // What ReadExisting runs: the catalogue query, or for versioned objects
    // the same query with the description's first bytes as text in column 2.
    // A blob column costs the server and a round trip per object; the
    // version read from either is the same.
    const char16_t* GetReadQuery() const { return m_readQuery != nullptr ? m_readQuery : m_query; }

protected:
    const char16_t* m_query;
    const char16_t* m_readQuery = nullptr;
    std::vector<CNamedObject*> m_list;
    std::map<std::u16string_view, CNamedObject*, NoCaseLess> m_index;
};

// ---------------------------------------------------------------------------
// Exceptions, external functions, collation and generators

class CCollation : public CNamedObject
{
public:
    CCollation(const char16_t* name, const char16_t* charset) : CNamedObject(name), m_charset(charset) {}
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;

private:
    const char16_t* m_charset;
};

class CCollations : public CNamedObjects
{
public:
    CCollations();

private:
    CCollation m_filesys;
};

class CGenerator : public CNamedObject
{
public:
    explicit CGenerator(const char16_t* name) : CNamedObject(name) {}
    CGenerator(const char16_t* name, int initialValue)
        : CNamedObject(name), m_hasInitialValue(true), m_initialValue(initialValue)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;

private:
    bool m_hasInitialValue = false;
    int m_initialValue = 0;
};

class CGenerators : public CNamedObjects
{
public:
    CGenerators();

private:
    std::deque<CGenerator> m_generators;
};

class CDBException : public CNamedObject
{
public:
    CDBException(const char16_t* name, const char16_t* message, int32_t status)
        : CNamedObject(name), m_message(message), m_status(status)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    // Whether the error was raised by this exception.
    bool Matches(const FBL::Exception& e) const;

    const char16_t* GetMessage() const { return m_message; }
    int32_t GetStatus() const { return m_status; }

private:
    const char16_t* m_message;
    int32_t m_status;
};

class CDBExceptions : public CNamedObjects
{
public:
    CDBExceptions();
    // The status code of an error raised by one of the exceptions, else
    // 0x80000000 with a log line.
    int32_t GetErrorCode(const FBL::Exception& e) const;

private:
    std::deque<CDBException> m_exceptions;
};

class CUserDefinedFunction : public CNamedObject
{
public:
    CUserDefinedFunction(const char16_t* name, const char16_t* declaration)
        : CNamedObject(name), m_declaration(declaration)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;

protected:
    virtual bool QuotedName() const { return false; }
    const char16_t* m_declaration;
};

// Declared under its quoted lower-case name.
class CUserDefinedFunction_old : public CUserDefinedFunction
{
public:
    using CUserDefinedFunction::CUserDefinedFunction;

protected:
    bool QuotedName() const override { return true; }
};

class CUserDefinedFunctions : public CNamedObjects
{
public:
    CUserDefinedFunctions();

private:
    CUserDefinedFunction m_getExactTimestamp;
    CUserDefinedFunction_old m_binOr;
    CUserDefinedFunction_old m_binAnd;
    CUserDefinedFunction m_substr;
    CUserDefinedFunction m_strlen;
    CUserDefinedFunction m_getExactTimestampUTC;
};

// ---------------------------------------------------------------------------
// Stored procedures (and the base of triggers and constraints)

class CStoredProcedure : public CNamedObjectVersioned
{
public:
    CStoredProcedure(int version, const char16_t* name, const char16_t* body)
        : CNamedObjectVersioned(name, version), m_body(body)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;

protected:
    CWideString CommentTarget(const char16_t* systemTable) const override;
    const char16_t* m_body;
};

class CStoredProcedures : public CNamedObjects
{
public:
    CStoredProcedures();

private:
    std::vector<std::unique_ptr<CNamedObject>> m_catalogue;
};

class CTriggers : public CNamedObjects
{
public:
    CTriggers();

private:
    std::vector<std::unique_ptr<CNamedObject>> m_catalogue;
};

// Register the catalogue's procedures and triggers in creation order
// (DBDesignProcedures.cpp, DBDesignTriggers.cpp); `owned` keeps them.
void RegisterCatalogueProcedures(CNamedObjects& procedures, std::vector<std::unique_ptr<CNamedObject>>& owned);
void RegisterCatalogueTriggers(CNamedObjects& triggers, std::vector<std::unique_ptr<CNamedObject>>& owned);

// ---------------------------------------------------------------------------
// Tables and columns

class CColumn : public CNamedObjectVersioned
{
public:
    CColumn(CTable* table, const char16_t* name, const char16_t* type, bool notNull, TInternColumnID id,
            int collation, const char16_t* computedBy, const char16_t* defaultValue, int version = 0);

    void SetFound(FBL::IStatement* statement) override;
    void ResetFound() override;
    // Columns are created by their table.
    void Create(FBL::IStatement*, CDBAccess*) override {}
    // Writes the column's DDL: "[ADD ]name type[ CHARACTER SET cs][ DEFAULT d][ NOT NULL][ COLLATE c][ COMPUTED BY (e)]".
    virtual void GetDefinition(CWideString& out, bool withAdd, const CWideString& charset,
                               bool withNotNull = true) const;
    virtual void UpdateCollation(FBL::IStatement* statement, CDBAccess* connection, const char16_t* tableName);

    // Fills the column of every row with its default; only NOT NULL columns
    // with a default.
    void FillDefault(FBL::IStatement* statement, const char16_t* tableName);
    // The join clause of the column's table, null for none.
    const char16_t* GetJoin() const;

    CTable* GetTable() const { return m_table; }
    const char16_t* GetType() const { return m_type; }
    bool IsNotNull() const { return m_notNull; }
    TInternColumnID GetID() const { return m_id; }
    int GetCollationIndex() const { return m_collation; }
    const char16_t* GetComputedBy() const { return m_computedBy; }
    const char16_t* GetDefault() const { return m_default; }
    // The width of a VARCHAR type, 0 for other types.
    int GetTextWidth() const;

protected:
    CWideString CommentTarget(const char16_t* systemTable) const override;

    CTable* m_table;
    const char16_t* m_type;
    bool m_notNull;
    TInternColumnID m_id;
    int m_collation;
    const char16_t* m_computedBy;
    const char16_t* m_default;
};

// A text column that moved to the path collation, with the block that merges
// the rows that the move makes equal.
class CColumnWithCollationUpdate : public CColumn
{
public:
    // `mergeBlock` holds "%WIDTH%" where the grouping variable's width goes.
    CColumnWithCollationUpdate(CTable* table, const char16_t* name, const char16_t* type, bool notNull,
                               TInternColumnID id, int collation, const char16_t* mergeBlock);

    void UpdateCollation(FBL::IStatement* statement, CDBAccess* connection, const char16_t* tableName) override;
    void MergeDoubles(FBL::IStatement* statement, const char16_t* tableName);
    // The block as executed, with the column's width in the database.
    CWideString GetMergeBlock(FBL::IStatement* statement, const char16_t* tableName) const;
    bool HasMergeBlock() const { return m_mergeBlock != nullptr; }

private:
    void DropDependents(FBL::IStatement* statement, CDBAccess* connection, const char16_t* tableName);
    void RewriteValues(FBL::IStatement* statement, const char16_t* tableName);
    // Firebird cannot change a column's collation in place: a new column
    // takes the values, the old one goes and the new one takes its name and
    // place.
    void RebuildWithCollation(FBL::IStatement* statement, CDBAccess* connection, const char16_t* tableName);

    const char16_t* m_mergeBlock;
};

class CTable : public CNamedObject, public CNamedObjects
{
public:
    CTable(const char16_t* name, const char16_t* join);

    void SetFound(FBL::IStatement* statement) override;
    void ResetFound() override;
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    void CreateNewTable(FBL::IStatement* statement, const CWideString& charset);

    void AddColumn(CColumn* column);
    const TColumnIDBits& GetColumnIDs() const { return m_ids; }
    const char16_t* GetJoin() const { return m_join; }
    CColumn* FindColumn(std::u16string_view name) const;
    std::vector<CColumn*> Columns() const;

private:
    TColumnIDBits m_ids;
    const char16_t* m_join;
};

class CColumnsAndTables : public CNamedObjects
{
public:
    CColumnsAndTables();
    ~CColumnsAndTables() override;

    void Add(CNamedObject* member) override;
    void ReadExisting(FBL::IStatement* statement) override;
    void CreateAll(FBL::IStatement* statement, CDBAccess* connection, bool partialCommit) override;

    CColumn* GetColumn(TInternColumnID id) const;
    // 1 when every public id of the set has a column.
    int HasColumns(const TColumnSet& set) const;
    CTable* FindTable(std::u16string_view name) const;
    size_t ColumnMapSize() const { return m_columnMap.size(); }

    // The repair of a unique-key violation on a path column: 1 handled, 0 not.
    int MergeDoublesOnViolation(CDBAccess* connection, const CWideString& message, CErrorStatus& status);

private:
    void CompleteNotNull(FBL::IStatement* statement);

    std::vector<CTable*> m_tables;
    std::vector<CColumn*> m_columns;
    std::unordered_map<int, CColumn*> m_columnMap;
};

// ---------------------------------------------------------------------------
// Constraints and indexes

class CConstraint : public CStoredProcedure
{
public:
    CConstraint(const char16_t* name, int version, const char16_t* table, const char16_t* definition,
                const char16_t* keyword)
        : CStoredProcedure(version, name, u""), m_table(table), m_definition(definition), m_keyword(keyword)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    void Drop(FBL::IStatement* statement) override;
    virtual bool ReferencesColumn(std::u16string_view table, std::u16string_view column) const;
    void Recompute(FBL::IStatement* statement);

    const char16_t* GetTableName() const { return m_table; }
    const char16_t* GetDefinition() const { return m_definition; }
    const char16_t* GetKeyword() const { return m_keyword; }

protected:
    CWideString CommentTarget(const char16_t* systemTable) const override;
    const char16_t* m_table;
    const char16_t* m_definition;
    const char16_t* m_keyword;
};

class CPrimKeyConstraint : public CConstraint
{
public:
    CPrimKeyConstraint(const char16_t* name, int version, const char16_t* table, const char16_t* definition)
        : CConstraint(name, version, table, definition, u" PRIMARY KEY ")
    {
    }
};

class CUnqConstraint : public CConstraint
{
public:
    CUnqConstraint(const char16_t* name, int version, const char16_t* table, const char16_t* definition)
        : CConstraint(name, version, table, definition, u" UNIQUE ")
    {
    }
};

class CForeignKeyConstraint : public CConstraint
{
public:
    CForeignKeyConstraint(const char16_t* name, int version, const char16_t* table, const char16_t* definition)
        : CConstraint(name, version, table, definition, u" foreign key ")
    {
    }
};

class CCheckConstraint : public CConstraint
{
public:
    CCheckConstraint(const char16_t* name, int version, const char16_t* table, const char16_t* definition)
        : CConstraint(name, version, table, definition, u" CHECK ")
    {
    }

protected:
    // A check has no index to carry the version.
    CWideString CommentTarget(const char16_t*) const override { return CWideString(); }
};

class CUnqConstraintOnNullEnabled : public CUnqConstraint
{
public:
    using CUnqConstraint::CUnqConstraint;
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    void UpdateNullRows(FBL::IStatement* statement);
    void GetColumns(std::vector<CWideString>& columns) const;
};

class CConstraints : public CNamedObjects
{
public:
    CConstraints();
    ~CConstraints() override;

    bool FindByColumn(std::u16string_view table, std::u16string_view column, std::vector<CConstraint*>& out) const;
    void RecomputeAll(FBL::ITransaction* transaction, FBL::IDatabase* database);
    void UpdateNullEnabledUniques(FBL::ITransaction* transaction, FBL::IDatabase* database, bool force);

private:
    std::vector<CConstraint*> m_owned;
};

class CIndex : public CNamedObject
{
public:
    CIndex(const char16_t* name, const char16_t* table, const char16_t* columns, const char16_t* keyword)
        : CNamedObject(name), m_table(table), m_columns(columns), m_keyword(keyword)
    {
    }
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    void Drop(FBL::IStatement* statement) override;
    bool ReferencesColumn(std::u16string_view table, std::u16string_view column) const;
    void Recompute(FBL::IStatement* statement);

    const char16_t* GetTableName() const { return m_table; }
    const char16_t* GetColumnText() const { return m_columns; }
    const char16_t* GetKeyword() const { return m_keyword; }

private:
    const char16_t* m_table;
    const char16_t* m_columns;
    const char16_t* m_keyword;
};

class CIndexes : public CNamedObjects
{
public:
    CIndexes();

    bool FindByColumn(std::u16string_view table, std::u16string_view column, std::vector<CIndex*>& out) const;
    void RecomputeAll(FBL::ITransaction* transaction, FBL::IDatabase* database);

private:
    std::deque<CIndex> m_indexes;
};

// ---------------------------------------------------------------------------

class CDBDesign
{
public:
    CDBDesign() = default;
    virtual ~CDBDesign() = default;
    CDBDesign(const CDBDesign&) = delete;
    CDBDesign& operator=(const CDBDesign&) = delete;

    // Verifies the whole schema on the connection and brings it up to date.
    void VerifyDBObjects(CDBAccess* connection);

    CCollations m_collations;
    CColumnsAndTables m_columnsAndTables;
    CGenerators m_generators;
    CDBExceptions m_exceptions;
    CUserDefinedFunctions m_functions;
    CStoredProcedures m_procedures;
    CConstraints m_constraints;
    CIndexes m_indexes;
    CTriggers m_triggers;

private:
    void RunPass(FBL::ITransaction* transaction, CDBAccess* connection, bool partial);

    // Two threads of one map may verify at once (start-up and recovery): the
    // found flags and versions are shared.
    std::mutex m_verifyLock;
};

// Whether an engine error is the "object in use" conflict of a metadata
// update, matched on its codes.
bool IsObjectInUseError(const FBL::Exception& e);

}  // namespace qzdba
