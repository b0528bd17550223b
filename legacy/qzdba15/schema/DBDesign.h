#pragma once
// The legacy schema catalogue: named, partly versioned objects that the old
// database must hold, verified at login and created or altered where missing
// or older. DBDesign.cpp holds the machinery, the indexes and constraints;
// DBDesignTables.cpp the tables and columns; DBDesignObjects.cpp the
// triggers, collations, functions, exceptions and generators;
// DBDesignProcedures.cpp the stored procedures.
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "legacy/qzdba15/connection/ErrorStatus.h"
#include "legacy/qzdba15/query/ColumnSet.h"

namespace drusk::qzdba15 {

// Names compared without case, as the engine stores them (upper case, padded).
struct NoCaseLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

class CNamedObject
{
public:
    explicit CNamedObject(std::string name) : m_name(std::move(name)) {}
    virtual ~CNamedObject() = default;
    virtual void SetFound(FBL::IStatement* statement);
    virtual void ResetFound() { m_found = 0; }
    virtual void Create(FBL::IStatement* statement) = 0;

    const std::string& Name() const { return m_name; }
    int Found() const { return m_found; }

protected:
    std::string m_name;
    int m_found = 0;
};

class CNamedObjects
{
public:
    explicit CNamedObjects(std::string query = {}) : m_query(std::move(query)) {}
    virtual ~CNamedObjects() = default;
    virtual void Add(CNamedObject* member);
    virtual void ResetFound();
    virtual void CreateAll(FBL::IStatement* statement);
    virtual void ReadExisting(FBL::IStatement* statement);
    void VerifyObjects(FBL::ITransaction* transaction, FBL::IDatabase* database);

    size_t Count() const { return m_members.size(); }
    CNamedObject* At(size_t i) const { return m_members[i]; }
    CNamedObject* Find(const std::string& name) const;
    const std::string& Query() const { return m_query; }

protected:
    std::vector<CNamedObject*> m_members;
    std::map<std::string, CNamedObject*, NoCaseLess> m_index;
    std::string m_query;
};

// The 104-byte record in RDB$DESCRIPTION of every versioned object.
struct TObjectDescription
{
    int32_t size = 104;
    int32_t version = 0;
    char comment[96] = {};
};
static_assert(sizeof(TObjectDescription) == 104);

// A versioned object: base of constraints, procedures and triggers.
class CStoredProcedure : public CNamedObject
{
public:
    CStoredProcedure(int32_t version, std::string name, const std::string& comment, std::string body);
    void SetFound(FBL::IStatement* statement) override;
    void Create(FBL::IStatement* statement) override;
    virtual void ReadDescription(FBL::IBlob* blob);
    virtual void WriteDescription(FBL::IBlob* blob);

    int Outdated() const { return m_outdated; }
    int32_t WantedVersion() const { return m_description.version; }
    const std::string& Body() const { return m_body; }
    // The record's bytes as stored.
    std::string DescriptionBytes() const;

protected:
    // Stores the record for an object of the given kind ("PROCEDURE",
    // "TRIGGER", "INDEX"): the engine's system tables are read-only, so the
    // record goes in as the object's comment.
    void StoreDescription(FBL::IStatement* statement, const char* kind);

    std::string m_body;
    TObjectDescription m_description;
    int m_outdated = 0;
};

// ---- indexes and constraints

class CIndex : public CNamedObject
{
public:
    CIndex(std::string name, std::string table, std::string column);
    void Create(FBL::IStatement* statement) override;

private:
    std::string m_table;
    std::string m_column;
};

class CIndexes : public CNamedObjects
{
public:
    CIndexes();

private:
    std::vector<std::unique_ptr<CIndex>> m_own;
};

class CConstraint : public CStoredProcedure
{
public:
    CConstraint(std::string name, int32_t version, std::string table, std::string definition, const char* kind);
    void Create(FBL::IStatement* statement) override;
    const std::string& Table() const { return m_table; }
    const std::string& Definition() const { return m_definition; }

protected:
    std::string m_table;
    std::string m_definition;
    const char* m_kind;
};

class CPrimKeyConstraint : public CConstraint
{
public:
    CPrimKeyConstraint(std::string name, int32_t version, std::string table, std::string definition);
};

class CUnqConstraint : public CConstraint
{
public:
    CUnqConstraint(std::string name, int32_t version, std::string table, std::string definition);
};

class CForeignKeyConstraint : public CConstraint
{
public:
    CForeignKeyConstraint(std::string name, int32_t version, std::string table, std::string definition);
};

class CUnqConstraintOnNullEnabled : public CUnqConstraint
{
public:
    using CUnqConstraint::CUnqConstraint;
    void Create(FBL::IStatement* statement) override;
    void UpdateNullRows(FBL::IStatement* statement);
    std::vector<std::string> GetColumns() const;
};

class CConstraints : public CNamedObjects
{
public:
    CConstraints();
    void UpdateNullEnabledUniques(FBL::ITransaction* transaction, FBL::IDatabase* database, bool force);

private:
    std::vector<std::unique_ptr<CConstraint>> m_own;
};

// ---- triggers, collations, functions, exceptions, generators

class CTrigger : public CStoredProcedure
{
public:
    CTrigger(int32_t version, std::string name, const std::string& comment, std::string body, std::string table);
    void SetFound(FBL::IStatement* statement) override;
    void Create(FBL::IStatement* statement) override;
    virtual void Drop(FBL::IStatement* statement);

protected:
    std::string m_table;
    int16_t m_inactive = 0;
};

class CTriggers : public CNamedObjects
{
public:
    CTriggers();

private:
    std::vector<std::unique_ptr<CTrigger>> m_own;
};

class CCollation : public CNamedObject
{
public:
    CCollation(std::string name, int32_t charsetId, int32_t collationId, int32_t acp);
    void Create(FBL::IStatement* statement) override;
    int32_t CharsetId() const { return m_charsetId; }
    int32_t CollationId() const { return m_collationId; }
    int32_t CodePage() const { return m_acp; }

private:
    int32_t m_charsetId;
    int32_t m_collationId;
    int32_t m_acp;
};

class CCollations : public CNamedObjects
{
public:
    CCollations();
    // The collation of the system's ANSI code page; throws 0x80000023.
    CCollation* GetByACP() const;
    CCollation* GetByACP(int32_t acp) const;
    // Throws 0x80000000 for an unknown id.
    CCollation* GetByCollationID(int32_t id) const;
    // The engine assigns collation ids itself: the catalogue's member of a
    // collation the database names (null when none).
    CCollation* GetByName(const std::string& name) const;

private:
    std::vector<std::unique_ptr<CCollation>> m_own;
};

class CUserDefinedFunction : public CNamedObject
{
public:
    CUserDefinedFunction(std::string name, std::string declaration);
    void Create(FBL::IStatement* statement) override;

private:
    std::string m_declaration;
};

class CUserDefinedFunctions : public CNamedObjects
{
public:
    CUserDefinedFunctions();

private:
    std::vector<std::unique_ptr<CUserDefinedFunction>> m_own;
};

class CDBException : public CNamedObject
{
public:
    CDBException(std::string name, std::string message);
    void Create(FBL::IStatement* statement) override;

private:
    std::string m_message;
};

class CDBExceptions : public CNamedObjects
{
public:
    CDBExceptions();

private:
    std::vector<std::unique_ptr<CDBException>> m_own;
};

class CGenerator : public CNamedObject
{
public:
    CGenerator(std::string name, int32_t initial = 0, bool set = false);
    void Create(FBL::IStatement* statement) override;

private:
    int32_t m_initial;
    bool m_set;
};

class CGenerators : public CNamedObjects
{
public:
    CGenerators();

private:
    std::vector<std::unique_ptr<CGenerator>> m_own;
};

class CStoredProcedures : public CNamedObjects
{
public:
    CStoredProcedures();
    void CreateAll(FBL::IStatement* statement) override;

private:
    std::vector<std::unique_ptr<CStoredProcedure>> m_own;
};

// ---- tables and columns

class CColumn : public CNamedObject
{
public:
    CColumn(std::string name, std::string sqlType, bool notNull, CQZDBCol bits, std::string join,
            int collation = 0, std::string computedBy = {}, std::string defaultValue = {});
    void Create(FBL::IStatement*) override {}
    virtual void AppendDefinition(std::string& out) const;

    const CQZDBCol& Bits() const { return m_bits; }
    const std::string& Join() const { return m_join; }
    const std::string& SqlType() const { return m_sqlType; }

private:
    std::string m_sqlType;
    bool m_notNull;
    CQZDBCol m_bits;
    std::string m_join;
    int m_collation;
    std::string m_computedBy;
    std::string m_default;
};

class CTable : public CNamedObject, public CNamedObjects
{
public:
    CTable(std::string name, std::vector<CColumn*> columns);
    void SetFound(FBL::IStatement* statement) override;
    void ResetFound() override;
    void Create(FBL::IStatement* statement) override;
    // The statement that would create or complete the table; empty when none.
    std::string CreationText() const;
    const CQZDBCol& Bits() const { return m_bits; }

protected:
    CQZDBCol m_bits;
};

class CVTableCatAssignCount : public CTable
{
public:
    using CTable::CTable;
    void SetFound(FBL::IStatement* statement) override;
    void Create(FBL::IStatement* statement) override;
};

class CTables : public CNamedObjects
{
public:
    CTables();
    // Tables hear of the table query's rows through their own SetFound.
    void ReadExisting(FBL::IStatement* statement) override;
};

// The one global description of the old schema's tables.
class CPredefinedTabs : public CTables
{
public:
    CPredefinedTabs();
    ~CPredefinedTabs() override;
    void Add(CNamedObject* member) override;
    // The column registered under exactly these bits, or null.
    const CColumn* Lookup(const CQZDBCol& bits) const;
    // True when every single bit of the set has a column.
    bool IsKnownSet(const CQZDBCol& bits) const;

    static CPredefinedTabs& Instance();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A legacy column set with the read builder's writers.
class CColCollection
{
public:
    CColCollection() = default;
    explicit CColCollection(const CQZDBCol& bits) : m_bits(bits) {}
    void Include(const CQZDBCol& other) { m_bits |= other; }
    // 1-based position in a select list of this set in id order; -1.
    int GetPosition(const CQZDBCol& column) const;
    // Kind 0 name, 1 SUM, 2 MIN, 3 MAX, 4 AVG.
    void GetColumnString(std::ostream& out, int kind) const;
    void GetJoinString(std::ostream& out) const;
    const CQZDBCol& Bits() const { return m_bits; }

private:
    CQZDBCol m_bits;
};

void VerifyTables(FBL::ITransaction* transaction, FBL::IDatabase* database);

// The verification run on an attached database (without the reconnect that
// CDBAccess::VerifyDBObjects adds): every catalogue in its order in one
// transaction, then the null-enabled unique update.
void VerifySchema(FBL::IDatabase* database);

}  // namespace drusk::qzdba15
