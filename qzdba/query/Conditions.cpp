// The condition tree: the base rendering, combinations and every condition
// kind except the column condition.
#include "qzdba/query/Conditions.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/Path.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/ChangeNotification.h"
#include "qzdba/query/PathSplitter.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

using QzOSAL::QzPath;

namespace {

const char16_t kSetContext[] = u"CColumnCnd::Set";

[[noreturn]] void ThrowInvalid(const char16_t* context, const CWideString& message)
{
    throw CFBLExtensionException(CWideString(context), message, QZDB_E_INVALIDARG);
}

// "'" text "'" with apostrophes doubled.
CWideString Literal(const CWideString& text)
{
    CWideString sql;
    WriteSQLString(sql, text);
    return sql;
}

// A stored directory or share root with one trailing backslash.
CWideString WithBackslash(const CWideString& text)
{
    CWideString result = text;
    QzPath::AddBackslash(result);
    return result;
}

}  // namespace

const char16_t* ComparatorToSQL(TComparator comparator, bool valueIsNull)
{
    static const char16_t* const kTexts[] = {
        u"=",           u"!=",
        u"<",           u">",
        u"<=",          u">=",
        u" CONTAINING ", u" NOT CONTAINING ",
        u" STARTING ",  u" NOT STARTING ",
        u"#NO_CONTAINS_NOT_COMPARE_FOR_THIS_COLUMN#",
    };
    if (comparator < qzdbcmpEqual || comparator > qzdbcmpContainsNot)
        ThrowInvalid(kSetContext, CWideString(u"Invalid comparator!"));
    if (!valueIsNull)
        return kTexts[comparator];
    if (comparator == qzdbcmpEqual)
        return u" IS ";
    if (comparator == qzdbcmpNotEqual)
        return u" IS NOT ";
    ThrowInvalid(kSetContext, CWideString(u"Invalid comparator on NULL!"));
}

void WriteFlagComparison(CWideString& out, TComparator comparator, const char16_t* column, const CWideString& op,
                         const CWideString& value)
{
    switch (comparator)
    {
    case qzdbcmpEqual:
    case qzdbcmpNotEqual:
        out.AppendFormat(u"%s%s%s", column, op, value);
        return;
    case qzdbcmpContaining:
        out.AppendFormat(u"bin_and(%s,%s)=%s", column, value, value);
        return;
    case qzdbcmpNotContaining:
        out.AppendFormat(u"bin_and(%s,%s)=0", column, value);
        return;
    case qzdbcmpContainsNot:
        out.AppendFormat(u"bin_and(%s,%s)!=%s", column, value, value);
        return;
    default:
        ThrowInvalid(kSetContext, CWideString(u"Invalid comparator on flags!"));
    }
}

// ---- joins

void WriteJoinsExcept(CDBAccess* connection, CWideString& sql, CColumnIDs* columns,
                      std::initializer_list<const char16_t*> tables)
{
    if (columns == nullptr)
        return;
    // The source tables already name these tables: joining them again would
    // name a table twice, which the database refuses.
    std::set<const char16_t*> written;
    CDBDesign* design = connection != nullptr ? connection->GetDesign() : nullptr;
    if (design != nullptr)
    {
        for (const char16_t* name : tables)
            if (CTable* table = design->m_columnsAndTables.FindTable(name))
                if (const char16_t* join = table->GetJoin())
                    written.insert(join);
    }
    columns->GetJoinString(sql, &written);
}

// ---- CBaseCondition

CBaseCondition::CBaseCondition(const CWideString& text, const TColumnSet& columns) : m_text(text), m_columns(columns)
{
}

void CBaseCondition::WriteBaseSQL(CWideString& sql, CColumnIDs* columns) const
{
    if (columns != nullptr)
    {
        sql += u" T_Files ";
        columns->GetJoinString(sql, nullptr);
        sql += u" WHERE (";
    }
    else
        sql += u"(";
    sql += m_text;
    sql += u")";
}

void CBaseCondition::WriteSQL(CDBAccess*, CWideString& sql, CColumnIDs* columns) { WriteBaseSQL(sql, columns); }

void CBaseCondition::Prepare(CDBAccess*) {}

void CBaseCondition::RegisterEvents(CDBAccess*, CDBEvent*) {}

void CBaseCondition::GetColumnIDs(TColumnSet& out) const { out = m_columns; }

CBaseCondition* CBaseCondition::FromInterface(IQZDBCondition* condition)
{
    return dynamic_cast<CBaseCondition*>(condition);
}

// ---- CCombinedCondition

CCombinedCondition::CCombinedCondition(IQZDBCondition* left, IQZDBCondition* right, int32_t op)
    : m_left(FromInterface(left)), m_right(FromInterface(right)), m_operator(op)
{
    if (m_left != nullptr)
        m_left->AddRef();
    if (m_right != nullptr)
        m_right->AddRef();
}

CCombinedCondition::~CCombinedCondition()
{
    if (m_left != nullptr)
        m_left->Release();
    if (m_right != nullptr)
        m_right->Release();
}

void CCombinedCondition::WriteNested(CDBAccess* connection, CWideString& sql)
{
    sql += u"(";
    if (m_left != nullptr)
        m_left->WriteSQL(connection, sql, nullptr);
    if (m_left != nullptr && m_right != nullptr)
        sql += m_operator == eOr ? u" OR " : u" AND ";
    if (m_right != nullptr)
        m_right->WriteSQL(connection, sql, nullptr);
    sql += u")";
}

void CCombinedCondition::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    if (columns == nullptr)
    {
        WriteNested(connection, sql);
        return;
    }
    if (m_operator != eOr)
    {
        CBaseCondition* primary = m_left;
        CBaseCondition* secondary = m_right;
        if (m_left == nullptr || dynamic_cast<CCombinedCondition*>(m_left) != nullptr)
        {
            primary = m_right;
            secondary = m_left;
        }
        if (primary != nullptr)
        {
            // The primary child keeps its own source tables.
            primary->WriteSQL(connection, sql, columns);
            if (secondary != nullptr)
            {
                sql += u" AND  ";
                secondary->WriteSQL(connection, sql, nullptr);
            }
            return;
        }
        // Only a combined left child: it cannot write a top form of its own.
        if (secondary == nullptr)
        {
            sql += u" T_Files ";
            columns->GetJoinString(sql, nullptr);
            sql += u" WHERE 1=1";
            return;
        }
        sql += u" T_Files ";
        columns->GetJoinString(sql, nullptr);
        sql += u" WHERE ";
        secondary->WriteSQL(connection, sql, nullptr);
        return;
    }
    sql += u" T_Files ";
    columns->GetJoinString(sql, nullptr);
    sql += u" WHERE ";
    WriteNested(connection, sql);
}

void CCombinedCondition::Prepare(CDBAccess* connection)
{
    if (m_left != nullptr)
        m_left->Prepare(connection);
    if (m_right != nullptr)
        m_right->Prepare(connection);
}

void CCombinedCondition::RegisterEvents(CDBAccess* connection, CDBEvent* event)
{
    if (m_left != nullptr)
        m_left->RegisterEvents(connection, event);
    if (m_right != nullptr)
        m_right->RegisterEvents(connection, event);
}

void CCombinedCondition::GetColumnIDs(TColumnSet& out) const
{
    TColumnSet left;
    TColumnSet right;
    if (m_left != nullptr)
        m_left->GetColumnIDs(left);
    if (m_right != nullptr)
        m_right->GetColumnIDs(right);
    out = TColumnSet();
    for (int id = 0; id < kPublicColumnIDCount; ++id)
    {
        const auto column = static_cast<TInternColumnID>(id);
        if (left.Contains(column) || right.Contains(column))
            out.Add(column);
    }
}


// ---- CPathCnd

CPathCnd::CPathCnd(const CWideString& collation) : m_collation(collation) {}

CWideString CPathCnd::DefaultCollation() { return CWideString(u" COLLATE UTF8_FILESYS_QZ"); }

int32_t CPathCnd::Set(const char16_t* textIn, TComparator comparator)
{
    if (textIn == nullptr)
        return QZDB_E_INVALIDARG;
    const CWideString op(ComparatorToSQL(comparator, false));
    const CWideString text(textIn);
    const QzPath path(text);
    const CWideString q = Literal(text);
    const CWideString d = CSQLString(path.GetDirectory());
    const CWideString n = CSQLString(path.GetNameExt());
    const CWideString& k = m_collation;
    m_text.Empty();
    switch (comparator)
    {
    case qzdbcmpEqual:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory='%s') AND "
                      u"C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename='%s')",
                      d, n);
        break;
    case qzdbcmpNotEqual:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory!='%s') OR "
                      u"C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename!='%s')",
                      d, n);
        break;
    case qzdbcmpLess:
    case qzdbcmpGreater:
    case qzdbcmpLessOrEqual:
    case qzdbcmpGreaterOrEqual:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory%s'%s') OR "
                      u"( C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory='%s') AND "
                      u"C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename%s'%s'))",
                      op, d, d, op, n);
        break;
    case qzdbcmpContaining:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory CONTAINING %s) "
                      u"OR C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename CONTAINING %s)",
                      q, q);
        break;
    case qzdbcmpNotContaining:
        m_text.Format(u"C_RefDirectoryID NOT IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory CONTAINING "
                      u"%s) AND C_RefFilenameID NOT IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename "
                      u"CONTAINING %s)",
                      q, q);
        break;
    case qzdbcmpStarting:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE UPPER(C_Directory) "
                      u"STARTING WITH UPPER('%s'%s))",
                      d, k);
        break;
    case qzdbcmpNotStarting:
        m_text.Format(u"C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE UPPER(C_Directory) NOT "
                      u"STARTING WITH UPPER('%s'%s)) OR C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename "
                      u"WHERE UPPER(C_Filename) NOT STARTING WITH UPPER('%s'%s))",
                      d, k, n, k);
        break;
    default:
        CDBAccess::Log(2, u"Virtual composite table \"Path\" comparison operator " + op + u" not implemented\n");
        return QZDB_E_NOT_SUPPORTED;
    }
    return QZDB_OK;
}

// ---- CCategoryCnd

CCategoryCnd::CCategoryCnd(int32_t categoryId, int32_t withSubcategories)
    : m_categoryId(categoryId), m_withSubcategories(withSubcategories)
{
}

void CCategoryCnd::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    const CWideString id = Decimal(m_categoryId);
    if (m_withSubcategories != 0)
    {
        if (columns != nullptr)
        {
            sql += u"SP_GET_CAT_MEMBERS('" + id + u"') INNER JOIN T_Files ON SP_GET_CAT_MEMBERS.C_CatAFileID=C_FileID ";
            WriteJoinsExcept(connection, sql, columns, {});
            sql += u" WHERE 1=1 ";
        }
        else
            sql += u"(C_FileID IN ( SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS('" + id + u"') ))";
        return;
    }
    if (columns != nullptr)
    {
        sql += u"T_CatAssign INNER JOIN T_Files ON T_CatAssign.C_RefFileID=C_FileID";
        WriteJoinsExcept(connection, sql, columns, {});
        sql += u" WHERE  T_CatAssign.C_RefCategoryID=" + id;
    }
    else
        sql += u" (EXISTS (SELECT C_RefFileID FROM T_CatAssign WHERE T_CatAssign.C_RefFileID=T_Files.C_FileID AND "
               u"C_RefCategoryID=" +
               id + u"))";
}

void CCategoryCnd::GetColumnIDs(TColumnSet& out) const { out = TColumnSet(); }

void CCategoryCnd::RegisterEvents(CDBAccess* connection, CDBEvent* event)
{
    // Posted by the assignment triggers: a file joining or leaving the
    // category changes the result without touching T_Files.
    if (event == nullptr)
        return;
    for (const char16_t* name : {u"T_CATASSIGN_INS_EVENT", u"T_CATASSIGN_UPD_EVENT", u"T_CATASSIGN_DEL_EVENT"})
        event->Register(CWideString(name), connection);
}

// ---- CLocationCnd

namespace {

const char16_t* LocationClause(TLocationSet locations)
{
    switch (locations)
    {
    case qzdblocsetLocalFixed:
        return u"C_Location=1";
    case qzdblocsetLocal:
        return u"(C_Location>0 AND C_Location<4)";
    case qzdblocsetAll:
        return u"(C_Location>0 AND C_Location<5)";
    case qzdblocsetFixedAndNetwork:
        return u"(C_Location=1 OR C_Location=4)";
    }
    return nullptr;
}

}  // namespace

CLocationCnd::CLocationCnd(int32_t directoryTypeMask, TLocationSet locations)
    : m_directoryTypeMask(directoryTypeMask), m_locations(locations)
{
    // Any other set would select every file in top form and break the nested one.
    if (LocationClause(locations) == nullptr)
        ThrowInvalid(u"CLocationCnd::CLocationCnd", u"unknown location set " + Decimal(locations));
    m_columns = TColumnSet(qzdbcolRefDirectoryID);
}

void CLocationCnd::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    const CWideString complement = Decimal(~m_directoryTypeMask);
    const char16_t* clause = LocationClause(m_locations);
    if (columns != nullptr)
    {
        sql += u" T_Volume JOIN T_Directory ON (C_RefVolumeID=C_VolumeID AND bin_and(C_DirectoryType," + complement +
               u")=0) JOIN T_Files ON C_RefDirectoryID=C_DirectoryID ";
        WriteJoinsExcept(connection, sql, columns, {u"T_Directory", u"T_Volume"});
        sql += u" WHERE ";
        sql += clause;
        return;
    }
    sql += u" (C_RefDirectoryID IN ( SELECT C_DirectoryID FROM T_Directory WHERE bin_and(C_DirectoryType," +
           complement + u")=0 AND C_RefVolumeID IN (SELECT C_VolumeID FROM T_Volume WHERE ";
    sql += clause;
    sql += u")))";
}

// ---- CDirectoryCnd

namespace {

const char16_t kDirectoryOfVolume[] =
    u"C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='%s'  AND ";

void CheckLocalLocation(const char16_t* context, int32_t location)
{
    if (location < qzdbvlLocalFixedHD || location > qzdbvlLocalCDROM)
        ThrowInvalid(context, u"unexpected Locationtype! " + Decimal(location));
}

void CheckNetworkLocation(const char16_t* context, int32_t location, const CWideString& drive)
{
    if (location != qzdbvlNetworkDrive)
        ThrowInvalid(context, u"unexpected Locationtype! " + Decimal(location));
    if (drive.IsEmpty())
        ThrowInvalid(context, CWideString(u"no share root"));
}

}  // namespace

CDirectoryCnd::CDirectoryCnd(const CWideString& directory, uint32_t serial, int32_t location)
{
    CheckLocalLocation(u"CDirectoryCnd::CDirectoryCnd", location);
    m_columns = TColumnSet(qzdbcolRefDirectoryID);
    m_text.Format(kDirectoryOfVolume, CSQLString(WithBackslash(directory)));
    m_text.AppendFormat(u"C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE (T_Volume.C_Location='%i' AND "
                        u"T_Volume.C_VolumeSerial='%i')))",
                        location, static_cast<int32_t>(serial));
}

CDirectoryCnd::CDirectoryCnd(const CWideString& directory, const CWideString& drive, int32_t location)
{
    CheckNetworkLocation(u"CDirectoryCnd::CDirectoryCnd", location, drive);
    m_columns = TColumnSet(qzdbcolRefDirectoryID);
    m_text.Format(kDirectoryOfVolume, CSQLString(WithBackslash(directory)));
    m_text.AppendFormat(u"C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE (T_Volume.C_Location='%i' AND "
                        u"T_Volume.C_Drive='%s')))",
                        location, CSQLString(WithBackslash(drive)));
}

CDirectoryCnd::CDirectoryCnd(const CWideString& directory, int32_t volumeId)
{
    m_columns = TColumnSet(qzdbcolRefDirectoryID);
    m_text.Format(kDirectoryOfVolume, CSQLString(WithBackslash(directory)));
    m_text.AppendFormat(u"C_RefVolumeID=%i)", volumeId);
}

// ---- CFileCnd

namespace {

const char16_t kFilenameClause[] =
    u"\t\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE T_Filename.C_Filename='%s')";

struct SplitFile
{
    explicit SplitFile(const CWideString& path)
    {
        const QzPath split(path);
        directory = CSQLString(split.GetDirectory());
        name = CSQLString(split.GetNameExt());
    }
    CWideString directory;
    CWideString name;
};

}  // namespace

CFileCnd::CFileCnd(const CWideString& path, uint32_t serial, int32_t location)
{
    CheckLocalLocation(u"CFileCnd::CFileCnd", location);
    m_columns = qzdbcolFileID | qzdbcolRefFilenameID | qzdbcolRefDirectoryID;
    const SplitFile file(path);
    m_text.Format(u"C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='%s' AND "
                  u"C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE T_Volume.C_VolumeSerial='%i' AND "
                  u"T_Volume.C_Location='%i'))",
                  file.directory, static_cast<int32_t>(serial), location);
    m_text.AppendFormat(kFilenameClause, file.name);
}

CFileCnd::CFileCnd(const CWideString& path, const CWideString& drive, int32_t location)
{
    CheckNetworkLocation(u"CFileCnd::CFileCnd", location, drive);
    m_columns = qzdbcolFileID | qzdbcolRefFilenameID | qzdbcolRefDirectoryID;
    const SplitFile file(path);
    m_text.Format(u"C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='%s' AND "
                  u"C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE T_Volume.C_Drive='%s' AND "
                  u"T_Volume.C_Location='%i'))",
                  file.directory, CSQLString(WithBackslash(drive)), location);
    m_text.AppendFormat(kFilenameClause, file.name);
}

// ---- CLocalFileCnd

CLocalFileCnd::CLocalFileCnd(const CWideString& path)
{
    m_columns = qzdbcolFileID | qzdbcolRefFilenameID | qzdbcolRefDirectoryID;
    // The stored directory of the path: on a mapped drive it starts with the
    // folder inside the share that the drive letter points at.
    const CDBFileInfo info(path);
    CWideString volume;
    info.AppendVolumeCondition(volume);
    const SplitFile file(path);
    m_text.Format(u"C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='%s' AND "
                  u"C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE %s))",
                  CSQLString(info.GetDirectory()), volume);
    m_text.AppendFormat(u"\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
                        u"T_Filename.C_Filename='%s')",
                        file.name);
}

// ---- CMediatypeCondition

CMediatypeCondition::CMediatypeCondition(int32_t mediatypeMask)
{
    m_columns = TColumnSet(qzdbcolMediatypeFlags);
    m_text.Format(u"bin_and(C_MediatypeFlags,%i)!=0", mediatypeMask);
}

void CMediatypeCondition::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    if (columns != nullptr)
    {
        sql += u"T_Extension LEFT JOIN T_Files ON C_ExtensionID=C_RefExtensionID ";
        WriteJoinsExcept(connection, sql, columns, {u"T_Extension"});
        sql += u" WHERE " + m_text;
    }
    else
        sql += u"C_RefExtensionID IN (SELECT C_ExtensionID FROM T_Extension WHERE " + m_text + u")";
}

// ---- CFavouriteSongsCondition

CFavouriteSongsCondition::CFavouriteSongsCondition(int32_t mode)
{
    m_columns = TColumnSet(qzdbcolFaveFlags);
    if (mode != 0)
        m_text.Format(u"bin_and(C_FaveFlags,%i)=0", 8);
    else
        m_text = u"C_FaveRefFileID IS NOT NULL";
}

void CFavouriteSongsCondition::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    if (columns != nullptr)
    {
        sql += u"T_FavouriteSongs LEFT JOIN T_Files ON T_FavouriteSongs.C_FaveRefFileID=T_Files.C_FileID ";
        WriteJoinsExcept(connection, sql, columns, {u"T_FavouriteSongs"});
        sql += u" WHERE " + m_text;
    }
    else
        sql += u"C_FileID IN (SELECT C_FaveRefFileID FROM T_FavouriteSongs WHERE " + m_text + u")";
}

// ---- CVisibilityCnd

CVisibilityCnd::CVisibilityCnd(CDBAccess* connection, int32_t fileFlagsMask, int32_t allUsers)
{
    if (allUsers == 0)
    {
        if (connection == nullptr)
            ThrowNoObject(u"CVisibilityCnd::CVisibilityCnd");
        m_text.Format(u" (C_RefUserID IS NULL OR C_RefUserID=%i)", connection->GetUserID_local(nullptr, nullptr));
    }
    if (fileFlagsMask != 0)
    {
        if (!m_text.IsEmpty())
            m_text += u" AND";
        m_text.AppendFormat(u" bin_and(C_FileFlags,%i)=0", fileFlagsMask);
    }
    else if (allUsers != 0)
        m_text = u"1=1";
}

// ---- CExtensionCnd

namespace {

// Engine code of a failed metadata update (the name is in use, the object
// is busy): worth another try with the next name.
constexpr int kMetadataUpdateFailed = 335544351;

int RandomViewNumber()
{
    static std::mt19937 generator{std::random_device{}()};
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    return std::uniform_int_distribution<int>(0, 9999)(generator);
}

std::atomic<CExtensionCnd::ViewNumberSource> g_viewNumberSource{nullptr};

void RunDDL(CDBAccess* connection, const CWideString& sql)
{
    FBL::IDatabase* database = connection->GetDatabase();
    FBL::Transaction transaction = NewWriteTransaction(database);
    FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
    if (!statement)
        ThrowNoObject(QZDB_SOURCE_LINE());
    CDBAccess::Log(3, u"Execute : " + sql + u"\n");
    statement->Execute(sql);
    transaction->Commit();
}

}  // namespace

CExtensionCnd::ViewNumberSource CExtensionCnd::SetViewNumberSource(ViewNumberSource source)
{
    return g_viewNumberSource.exchange(source);
}

CExtensionCnd::CExtensionCnd(const CWideString& extension)
{
    m_columns = TColumnSet(qzdbcolRefExtensionID);
    m_extensionList = u"C_Extension=" + Literal(extension);
}

CExtensionCnd::~CExtensionCnd()
{
    try
    {
        DropView();
    }
    catch (...)
    {
        // A destructor reports and goes on; the start-up clean-up removes
        // views left behind.
    }
    if (m_connection != nullptr)
        m_connection->Release();
}

void CExtensionCnd::Append(const CExtensionCnd& other)
{
    // A view made for the shorter list would leave the new extension out:
    // the next use makes one for the whole list.
    DropView();
    if (m_connection != nullptr)
    {
        m_connection->Release();
        m_connection = nullptr;
    }
    m_extensionList += u" OR " + other.m_extensionList;
    ++m_extensionCount;
}

void CExtensionCnd::Prepare(CDBAccess* connection)
{
    if (m_extensionCount > 1)
        MakePermanent(connection);
}

void CExtensionCnd::WriteSQL(CDBAccess* connection, CWideString& sql, CColumnIDs* columns)
{
    if (m_extensionCount > 1)
    {
        MakePermanent(connection);
        WriteBaseSQL(sql, columns);
        return;
    }
    if (columns != nullptr)
    {
        sql += u" T_Files ";
        columns->GetJoinString(sql, nullptr);
        sql += u" WHERE ";
    }
    sql += u"(C_RefExtensionID=(SELECT C_ExtensionID FROM T_Extension WHERE " + m_extensionList + u"))";
}

void CExtensionCnd::MakePermanent(CDBAccess* connection)
{
    if (!m_viewName.IsEmpty())
        return;
    if (connection == nullptr)
        ThrowNoObject(u"CExtensionCnd::MakePermanent");
    const ViewNumberSource source = g_viewNumberSource.load();
    int number = source != nullptr ? source() : RandomViewNumber();
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        connection->AddRef();
        if (m_connection != nullptr)
            m_connection->Release();
        m_connection = connection;
        try
        {
            m_viewName.Format(u"DYN_VIEW_%04i", number % 10000);
            RunDDL(connection, u"CREATE VIEW " + m_viewName + u" AS SELECT C_ExtensionID FROM T_Extension WHERE " +
                                   m_extensionList);
            break;
        }
        catch (const FBL::Exception& e)
        {
            m_connection->Release();
            m_connection = nullptr;
            m_viewName.Empty();
            if (e.EngineCode() == kMetadataUpdateFailed)
            {
                CDBAccess::Log(2, u"CExtensionCnd::MakePermanent : " + ExceptionText(e) + u"\n");
                if (!status.CanRetry())
                    throw;
            }
            else if (!connection->HandleException(e, status))
                throw;
        }
        ++number;
    }
    m_text.Format(u"EXISTS (SELECT * FROM %s WHERE C_ExtensionID=T_Files.c_refextensionid)", m_viewName);
}

void CExtensionCnd::DropView()
{
    if (m_viewName.IsEmpty() || m_connection == nullptr)
        return;
    const CWideString name = m_viewName;
    m_viewName.Empty();
    try
    {
        RunDDL(m_connection, u"DROP VIEW " + name);
    }
    catch (const FBL::Exception& e)
    {
        if (e.EngineCode() == kMetadataUpdateFailed)
            CDBAccess::Log(2, u"CExtensionCnd::~CExtensionCnd : " + ExceptionText(e) + u"\n");
        else
        {
            CErrorStatus status(QZDB_E_FAIL);
            m_connection->HandleException(e, status);
        }
    }
}

}  // namespace qzdba
