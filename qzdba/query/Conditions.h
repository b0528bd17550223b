#pragma once
// Conditions: reference-counted WHERE clauses over T_Files that clients
// build, combine and hand to reads and writers. A condition renders itself
// in top form (source tables, joins and WHERE, when given the statement's
// column set) or nested form (a parenthesised boolean expression).
#include <cstdint>

#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/schema/ColumnIDs.h"

namespace platform {
struct SYSTEMTIME;
}

namespace qzdba {

class CDBAccess;
class CDBEvent;

// The comparison operator of path and column conditions.
enum TComparator : int32_t
{
    qzdbcmpEqual = 0,
    qzdbcmpNotEqual = 1,
    qzdbcmpLess = 2,
    qzdbcmpGreater = 3,
    qzdbcmpLessOrEqual = 4,
    qzdbcmpGreaterOrEqual = 5,
    qzdbcmpContaining = 6,
    qzdbcmpNotContaining = 7,
    qzdbcmpStarting = 8,
    qzdbcmpNotStarting = 9,
    qzdbcmpContainsNot = 10,
};

// Which volumes a location condition selects, by C_Location.
enum TLocationSet : int32_t
{
    qzdblocsetLocalFixed = 1,        // 1
    qzdblocsetLocal = 2,             // 1 to 3
    qzdblocsetAll = 3,               // 1 to 4
    qzdblocsetFixedAndNetwork = 4,   // 1 or 4
};

// The span a date-and-time value stands for.
enum TTimeResolution : int32_t
{
    qzdbtresInstant = 0,
    qzdbtresDay = 1,
    qzdbtresMonth = 2,
    qzdbtresYear = 3,
};

// The operator's SQL text; a comparator outside 0..10, or one other than 0
// and 1 with a NULL value, throws 0x8000000b.
const char16_t* ComparatorToSQL(TComparator comparator, bool valueIsNull);

// A comparison on a bit-flag column: 0/1 plain, 6 every bit set, 7 no bit
// set, 10 not every bit set; any other comparator throws 0x8000000b.
void WriteFlagComparison(CWideString& out, TComparator comparator, const char16_t* column,
                         const CWideString& op, const CWideString& value);

// The interface handed to clients.
class IQZDBCondition : public IQZDBABase
{
};

// Base of every condition kind; used directly for a plain condition with a
// fixed text and column set.
class CBaseCondition : public CRefCounted<IQZDBCondition>
{
public:
    CBaseCondition() = default;
    CBaseCondition(const CWideString& text, const TColumnSet& columns);
    ~CBaseCondition() override = default;
    CBaseCondition(const CBaseCondition&) = delete;
    CBaseCondition& operator=(const CBaseCondition&) = delete;

    // Appends the top form (columns given) or the nested form (null).
    virtual void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns);
    // Called once before the condition is used in a statement.
    virtual void Prepare(CDBAccess* connection);
    // Adds the condition's own database events to a watch.
    virtual void RegisterEvents(CDBAccess* connection, CDBEvent* event);
    // The column ids the condition refers to.
    virtual void GetColumnIDs(TColumnSet& out) const;

    const CWideString& GetText() const { return m_text; }

    // The library's own condition behind a client's pointer, or null.
    static CBaseCondition* FromInterface(IQZDBCondition* condition);

protected:
    // " T_Files " + joins + " WHERE (" text ")", or "(" text ")".
    void WriteBaseSQL(CWideString& sql, CColumnIDs* columns) const;

    CWideString m_text;
    TColumnSet m_columns;
};

// Appends the joins that `columns` needs, leaving out the joins of the
// named tables (which the caller's source tables already name).
void WriteJoinsExcept(CDBAccess* connection, CWideString& sql, CColumnIDs* columns,
                      std::initializer_list<const char16_t*> tables);

class CCombinedCondition : public CBaseCondition
{
public:
    enum Operator : int32_t
    {
        eAnd = 0,
        eOr = 1,
    };
    // Each argument that is a library condition is held with a reference;
    // anything else becomes a missing child.
    CCombinedCondition(IQZDBCondition* left, IQZDBCondition* right, int32_t op);
    ~CCombinedCondition() override;

    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
    // Prepares both children, so that a nested extension list fails here
    // rather than while a statement is written.
    void Prepare(CDBAccess* connection) override;
    void RegisterEvents(CDBAccess* connection, CDBEvent* event) override;
    void GetColumnIDs(TColumnSet& out) const override;

    CBaseCondition* GetLeft() const { return m_left; }
    CBaseCondition* GetRight() const { return m_right; }
    int32_t GetOperator() const { return m_operator; }

private:
    void WriteNested(CDBAccess* connection, CWideString& sql);

    CBaseCondition* m_left = nullptr;
    CBaseCondition* m_right = nullptr;
    int32_t m_operator = eAnd;
};

// Compares a path text with the directory and file-name tables.
class CPathCnd : public CBaseCondition
{
public:
    // `collation` is the COLLATE clause of the path collation.
    explicit CPathCnd(const CWideString& collation = DefaultCollation());
    // 0, 0x8000000b for a null text, 0x80000004 for comparator 10; a
    // comparator outside 0..10 throws 0x8000000b.
    int32_t Set(const char16_t* text, TComparator comparator);

    static CWideString DefaultCollation();

private:
    CWideString m_collation;
};

class CCategoryCnd : public CBaseCondition
{
public:
    CCategoryCnd(int32_t categoryId, int32_t withSubcategories);

    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
    void RegisterEvents(CDBAccess* connection, CDBEvent* event) override;
    void GetColumnIDs(TColumnSet& out) const override;

private:
    int32_t m_categoryId;
    int32_t m_withSubcategories;
};

// Files whose folder type has no bit outside the mask and whose volume's
// location is in the set.
class CLocationCnd : public CBaseCondition
{
public:
    // A set outside 1..4 throws 0x8000000b.
    CLocationCnd(int32_t directoryTypeMask, TLocationSet locations);

    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;

private:
    int32_t m_directoryTypeMask;
    TLocationSet m_locations;
};

// The files of one stored directory on one volume.
class CDirectoryCnd : public CBaseCondition
{
public:
    // Local volumes (location 1..3), by serial.
    CDirectoryCnd(const CWideString& directory, uint32_t serial, int32_t location);
    // Network shares (location 4), by share root.
    CDirectoryCnd(const CWideString& directory, const CWideString& drive, int32_t location);
    CDirectoryCnd(const CWideString& directory, int32_t volumeId);
};

// One file by its path's directory and name on one volume.
class CFileCnd : public CBaseCondition
{
public:
    CFileCnd(const CWideString& path, uint32_t serial, int32_t location);
    CFileCnd(const CWideString& path, const CWideString& drive, int32_t location);
};

class CMediatypeCondition : public CBaseCondition
{
public:
    explicit CMediatypeCondition(int32_t mediatypeMask);
    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
};

// Files visible to the current user and without any of the masked flags.
class CVisibilityCnd : public CBaseCondition
{
public:
    // Asks the connection for the current user's id unless `allUsers`.
    CVisibilityCnd(CDBAccess* connection, int32_t fileFlagsMask, int32_t allUsers);
};

class CFavouriteSongsCondition : public CBaseCondition
{
public:
    explicit CFavouriteSongsCondition(int32_t mode);
    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
};

// Files with one of a list of extensions; more than one extension goes
// through a view of this condition's own, made on first use.
class CExtensionCnd : public CBaseCondition
{
public:
    explicit CExtensionCnd(const CWideString& extension);
    ~CExtensionCnd() override;

    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
    void Prepare(CDBAccess* connection) override;

    void Append(const CExtensionCnd& other);
    // Creates the view once.
    void MakePermanent(CDBAccess* connection);

    int32_t GetExtensionCount() const { return m_extensionCount; }
    const CWideString& GetViewName() const { return m_viewName; }
    const CWideString& GetExtensionList() const { return m_extensionList; }

    // Where view numbers come from (tests pin it); null restores the random one.
    using ViewNumberSource = int (*)();
    static ViewNumberSource SetViewNumberSource(ViewNumberSource source);

private:
    void DropView();

    int32_t m_extensionCount = 1;
    CWideString m_viewName;
    CWideString m_extensionList;
    CDBAccess* m_connection = nullptr;
};

// One file by its local path, with the volume resolved from the path.
class CLocalFileCnd : public CBaseCondition
{
public:
    // A path whose volume is unknown throws 0x8000000b.
    explicit CLocalFileCnd(const CWideString& path);
};

// Compares one column with a value.
class CColumnCnd : public CBaseCondition
{
public:
    explicit CColumnCnd(TInternColumnID column = qzdbcolNone,
                        const CWideString& collation = CPathCnd::DefaultCollation());

    // A null value pointer stands for SQL NULL. Failures throw with the
    // context "CColumnCnd::Set".
    void Set(TInternColumnID column, const char16_t* text, TComparator comparator, int32_t caseSensitive);
    void Set(TInternColumnID column, const float* value, TComparator comparator);
    void Set(TInternColumnID column, const int32_t* value, TComparator comparator);
    void Set(TInternColumnID column, const int64_t* value, TComparator comparator);
    void Set(TInternColumnID column, const platform::SYSTEMTIME* value, TComparator comparator,
             TTimeResolution resolution);

    void WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns) override;
    void GetColumnIDs(TColumnSet& out) const override;

    TInternColumnID GetColumn() const { return m_column; }
    const CWideString& GetSourceTables() const { return m_sourceTables; }
    const CWideString& GetWhereText() const { return m_whereText; }

private:
    void SetYear(const CWideString* text, TComparator comparator);

    TInternColumnID m_column;
    CWideString m_sourceTables;
    CWideString m_whereText;
    CWideString m_collation;
};

// ---- the flat creation functions; each hands out one reference.

int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const char16_t* text,
                                  TComparator comparator, int32_t caseSensitive);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const float* value,
                                  TComparator comparator);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, float value, TComparator comparator);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const platform::SYSTEMTIME* value,
                                  TComparator comparator, TTimeResolution resolution);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const int32_t* value,
                                  TComparator comparator);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, int32_t value, TComparator comparator);
int32_t QZDBCreateColumnCondition(IQZDBCondition** out, TInternColumnID column, const int64_t* value,
                                  TComparator comparator);
int32_t QZDBCreatePathCondition(IQZDBCondition** out, const char16_t* text, TComparator comparator);
int32_t QZDBCreateDirCondition(IQZDBCondition** out, const char16_t* folderPath);
int32_t QZDBCreateDirConditionByVolume(IQZDBCondition** out, const char16_t* directory, uint32_t serial,
                                       const char16_t* drive, int32_t location);
int32_t QZDBCreateDirConditionByVolumeID(IQZDBCondition** out, const char16_t* directory, int32_t volumeId);
int32_t QZDBCreateFileCondition(IQZDBCondition** out, const char16_t* filePath);
int32_t QZDBCreateFileConditionByVolume(IQZDBCondition** out, const char16_t* filePath, uint32_t serial,
                                        const char16_t* drive, int32_t location);
int32_t QZDBCreateLocationCondition(IQZDBCondition** out, int32_t directoryTypeMask, TLocationSet locations);
int32_t QZDBCreateCategoryCondition(IQZDBCondition** out, int32_t categoryId, int32_t withSubcategories);
int32_t QZDBCreateMediatypeCondition(IQZDBCondition** out, int32_t mediatypeMask);
int32_t QZDBCreateVisibilityCondition(IQZDBCondition** out, int32_t fileFlagsMask, int32_t allUsers);
int32_t QZDBCreateFavouriteSongsCondition(IQZDBCondition** out, int32_t mode);
int32_t QZDBCreateExtensionCondition(IQZDBCondition** out, const char16_t* extension);
int32_t QZDBCombineConditions(IQZDBCondition** out, IQZDBCondition* left, IQZDBCondition* right, int32_t op);

}  // namespace qzdba
