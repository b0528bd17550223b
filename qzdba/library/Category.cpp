#include "qzdba/library/Category.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <set>

#include "fbl/Blob.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/Extension.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/PathSplitter.h"

namespace qzdba {

namespace {

const char16_t kCategoryColumns[] =
    u"SELECT C_CategoryID,C_Category,C_ParentID,C_CategoryFlags,C_CategoryIcon FROM T_Category";

CWideString Quoted(int32_t id)
{
    return CWideString(u"'") + Decimal(id) + u"'";
}

// The shortest text that reads back as the same float; "C" notation always.
CWideString FloatText(float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return CWideString(buffer, static_cast<int>(result.ptr - buffer));
}

bool IsFinite(const TAssignROI& region)
{
    return std::isfinite(region.X1) && std::isfinite(region.Y1) && std::isfinite(region.X2) &&
           std::isfinite(region.Y2) && std::isfinite(region.Angle);
}

CWideString DoubledApostrophes(const CWideString& text)
{
    CWideString copy = text;
    copy.Replace(u"'", u"''");
    return copy;
}

FBL::Statement NewStatement(FBL::IDatabase* database, FBL::ITransaction* transaction)
{
    FBL::Statement statement(FBL::StatementFactory(database, transaction));
    if (!statement)
        throw CFBLExtensionException(QZDB_SOURCE_LINE(), u"Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    return statement;
}

// A blob holding the icon's bytes in one segment, bound to parameter 1.
void BindIcon(FBL::IStatement* statement, IQZDBBuffer* icon)
{
    FBL::Blob blob(FBL::BlobFactory(statement->Database(), statement->Transaction()));
    if (!blob)
        ThrowNoObject(QZDB_SOURCE_LINE());
    blob->Create();
    if (icon->GetSize() > 0)
        blob->Write(icon->GetData(), static_cast<int>(icon->GetSize()));
    blob->Close();
    statement->Set(1, blob);
}

// The retry rule with the unique-key rule in front: a duplicate name ends
// the operation at once with 0x8000000f. After the last retry the result is
// `exhausted`, or the handling's own code when that is 0.
template <class Body>
int32_t RetryUnique(CDBAccess* connection, int32_t exhausted, Body&& body)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            return body();
        }
        catch (const FBL::Exception& e)
        {
            if (e.EngineCode() == kUniqueKeyViolation)
                return QZDB_E_NAME_EXISTS;
            if (!connection->HandleException(e, status))
                return FailedStatus(status);
            if (!status.CanRetry())
            {
                if (exhausted != QZDB_OK)
                    status.SetStatus(exhausted);
                status.EnsureFailure();
                connection->StoreErrorText(status);
                return status.GetStatus();
            }
        }
    }
}

void LogStatement(const char16_t* context, const CWideString& sql)
{
    CDBAccess::Log(3, CWideString(context) + sql);
}

}  // namespace

// ---- CBlobBuffer

CBlobBuffer::CBlobBuffer(const void* data, uint32_t size)
{
    m_data = new uint8_t[size > 0 ? size : 1];
    if (size > 0)
        std::memcpy(m_data, data, size);
    m_size = size;
}

CBlobBuffer::CBlobBuffer(FBL::IStatement* row, int column)
{
    FBL::Blob blob(FBL::BlobFactory(row->Database(), row->Transaction()));
    if (!blob)
        ThrowNoObject(QZDB_SOURCE_LINE());
    row->Get(column, blob);
    blob->Open();
    int total = 0;
    blob->GetInfo(&total, nullptr, nullptr);
    m_data = new (std::nothrow) uint8_t[total > 0 ? total : 1];
    if (m_data == nullptr)
        throw CFBLExtensionException(u"CBlobBuffer::CBlobBuffer", u"Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    // A blob written by another client may come in several segments.
    int read = 0;
    while (read < total)
    {
        const int got = blob->Read(m_data + read, total - read);
        if (got <= 0)
            break;
        read += got;
    }
    blob->Close();
    m_size = static_cast<uint32_t>(read);
}

CBlobBuffer::~CBlobBuffer()
{
    delete[] m_data;
}

// ---- CROIAssing

CROIAssing::CROIAssing(FBL::IStatement* row, int firstColumn, int32_t fileId) : m_fileId(fileId)
{
    float* fields[5] = {&m_roi.X1, &m_roi.Y1, &m_roi.X2, &m_roi.Y2, &m_roi.Angle};
    for (int i = 0; i < 5; ++i)
    {
        float value = 0;
        if (row->Get(firstColumn + i, value))
            m_validationFlags |= 1 << i;
        else
            *fields[i] = value;
    }
    int32_t flags = 0;
    if (row->Get(firstColumn + 5, flags))
        m_validationFlags |= 1 << 5;
    else
        m_roi.AssignFlags = flags;
    if (!IsValid())
    {
        CWideString text(u"CROIAssing::CROIAssing: Invalid. ValidationFlags ");
        text += Decimal(m_validationFlags);
        text += u" Value 0: " + FloatText(m_roi.X1) + u" Value 1: " + FloatText(m_roi.Y1) + u" Value 2: " +
                FloatText(m_roi.X2) + u" Value 3: " + FloatText(m_roi.Y2) + u" Value 4: " + FloatText(m_roi.Angle) +
                u" Value 5: " + Decimal(m_roi.AssignFlags);
        CDBAccess::Log(3, text);
    }
}

// ---- CCategory

CCategory::CCategory(CDBAccess* connection, FBL::IStatement* row, const int32_t* fileId) : m_connection(connection)
{
    m_connection->AddRef();
    try
    {
        if (row->Get(1, m_id))
            throw CFBLExtensionException(u"CCategory::CCategory", u"Error: could not get ID", QZDB_E_FAIL);
        if (row->Get(2, m_name))
            throw CFBLExtensionException(u"CCategory::CCategory", u"Error: could not get Cat", QZDB_E_FAIL);
        if (row->Get(3, m_parentId))
            m_parentId = 0;
        if (row->Get(4, m_flags))
            m_flags = 0;
        if (!row->IsNull(5))
        {
            m_icon = new CBlobBuffer(row, 5);
            m_icon->AddRef();
        }
        if (fileId != nullptr)
            m_region = new CROIAssing(row, 6, *fileId);
    }
    catch (...)
    {
        if (m_icon != nullptr)
            m_icon->Release();
        m_connection->Release();
        throw;
    }
}

CCategory::~CCategory()
{
    DropRegion();
    if (m_parent != nullptr)
        m_parent->Release();
    if (m_icon != nullptr)
        m_icon->Release();
    m_connection->Release();
}

void CCategory::DropRegion()
{
    delete m_region;
    m_region = nullptr;
}

void CCategory::SetParent(CCategory* parent)
{
    if (parent != nullptr)
        parent->AddRef();
    if (m_parent != nullptr)
        m_parent->Release();
    m_parent = parent;
}

IQZDBCategory* CCategory::GetParent()
{
    if (m_parent != nullptr || m_parentId == 0)
        return m_parent;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            FBL::IDatabase* database = m_connection->GetDatabase();
            FBL::Transaction transaction(
                FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency, FBL::lrNoWait, 0));
            if (!transaction)
                return nullptr;
            transaction->Start();
            FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
            if (!statement)
                return nullptr;
            CWideString sql(kCategoryColumns);
            sql += u" WHERE C_CategoryID=" + Quoted(m_parentId);
            LogStatement(u"CCategory::GetParent: ", sql);
            statement->Execute(sql);
            if (statement->Fetch())
            {
                CCategory* parent = new CCategory(m_connection, statement.intf());
                SetParent(parent);
            }
            statement.Clear();
            transaction->Commit();
            return m_parent;
        }
        catch (const FBL::Exception& e)
        {
            if (!m_connection->HandleException(e, status) || !status.CanRetry())
                return nullptr;
        }
    }
}

int32_t CCategory::GetIcon(IQZDBBuffer** out)
{
    if (m_icon == nullptr)
        return QZDB_E_FAIL;
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    m_icon->AddRef();
    *out = m_icon;
    return QZDB_OK;
}

int32_t CCategory::Delete()
{
    return RetryUnique(m_connection, QZDB_OK, [this] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        CWideString sql(u"DELETE FROM T_Category WHERE C_CategoryID=");
        sql += Quoted(m_id);
        LogStatement(u"CCategory::Delete", sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CCategory::Rename(const char16_t* name)
{
    if (name == nullptr || name[0] == 0)
        return QZDB_E_INVALIDARG;
    CWideString newName(name);
    int32_t result = QZDB_OK;
    if (newName.GetLength() > kMaxNameLength)
    {
        newName = newName.Left(kMaxNameLength);
        result = QZDB_S_NAME_SHORTENED;
    }
    return RetryUnique(m_connection, QZDB_E_FAIL, [this, &newName, result] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        CWideString sql(u"UPDATE T_Category SET C_Category=");
        WriteSQLString(sql, newName);
        sql += u"WHERE C_CategoryID=" + Quoted(m_id);
        LogStatement(u"CCategory::Rename", sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return result;
    });
}

int32_t CCategory::Relocate(IQZDBCategory* newParent)
{
    const int32_t parentId = newParent != nullptr ? newParent->GetID() : 0;
    return RetryOnConnection(m_connection, [this, newParent, parentId] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        // A category under itself or one of its descendants would cut its
        // subtree off from every root: walk the stored ancestors, not the
        // objects' snapshots.
        std::set<int32_t> seen;
        for (int32_t at = parentId; at != 0 && seen.insert(at).second;)
        {
            if (at == m_id)
                throw CFBLExtensionException(u"CCategory::Relocate", u"new parent lies below the category",
                                             QZDB_E_INVALIDARG);
            statement->Execute(CWideString(u"SELECT C_ParentID FROM T_Category WHERE C_CategoryID=") + Decimal(at));
            if (!statement->Fetch() || statement->Get(1, at))
                at = 0;
        }
        CWideString sql(u"UPDATE T_Category SET C_ParentID=");
        sql += newParent != nullptr ? Decimal(parentId) : CWideString(u"null");
        sql += u" WHERE C_CategoryID=" + Quoted(m_id);
        LogStatement(u"CCategory::Relocate", sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CCategory::SetIcon(IQZDBBuffer* icon)
{
    if (icon == nullptr || icon->GetSize() > kMaxIconSize)
        return QZDB_E_INVALIDARG;
    const int32_t result = RetryOnConnection(m_connection, [this, icon] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        CWideString sql(u"UPDATE T_Category SET C_CategoryIcon=? WHERE C_CategoryID=");
        sql += Quoted(m_id);
        LogStatement(u"CCategory::SetIcon", sql);
        statement->Prepare(sql);
        BindIcon(statement.intf(), icon);
        statement->Execute();
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
    if (result >= 0)
    {
        icon->AddRef();
        if (m_icon != nullptr)
            m_icon->Release();
        m_icon = icon;
    }
    return result;
}

void CCategory::AssignFile_intern(FBL::IStatement* statement, int32_t fileId, const TAssignROI* region)
{
    CWideString sql(u"INSERT INTO T_CatAssign( C_RefCategoryID,C_RefFileID");
    if (region != nullptr)
        sql += u",C_RefCatAssignDescID";
    sql += u") VALUES (" + Decimal(m_id) + u"," + Decimal(fileId);
    if (region != nullptr)
    {
        sql += u",(SELECT RESULT FROM SP_INS_FACE_DESC2(";
        for (float value : {region->X1, region->Y1, region->X2, region->Y2, region->Angle})
            sql += FloatText(value) + u",";
        sql += Decimal(region->AssignFlags) + u"))";
    }
    sql += u")";
    LogStatement(u"CCategory::AssignFile_intern", sql);
    statement->Execute(sql);
    sql = u"UPDATE T_Files SET C_FileFlags=bin_and(C_FileFlags,-4) WHERE C_FileID=" + Decimal(fileId) + u";";
    LogStatement(u"CCategory::AssignFile_intern", sql);
    statement->Execute(sql);
}

int32_t CCategory::AssignFile(const char16_t* path, TAssignROI* region)
{
    if (path == nullptr || path[0] == 0 || (region != nullptr && !IsFinite(*region)))
        return QZDB_E_INVALIDARG;
    DropRegion();
    return RetryOnConnection(m_connection, [this, path, region] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        const int32_t fileId = CDBFileInfo(path).GetFileID(m_connection, true, transaction.intf());
        if (fileId <= 0)
            throw CFBLExtensionException(u"CCategory::AssignFile", u"no catalogue entry for the file", QZDB_E_FAIL);
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        AssignFile_intern(statement.intf(), fileId, region);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CCategory::LookUpFile(const char16_t* path, int32_t* fileId)
{
    if (path == nullptr || path[0] == 0)
        return QZDB_E_INVALIDARG;
    return RetryOnConnection(m_connection, [this, path, fileId] {
        *fileId = CDBFileInfo(path).GetFileID(m_connection, false, nullptr);
        return QZDB_OK;
    });
}

int32_t CCategory::UnassignFile(const char16_t* path, int32_t recursive)
{
    int32_t fileId = 0;
    const int32_t found = LookUpFile(path, &fileId);
    if (found < 0)
        return found;
    // A file without a catalogue entry is in no category.
    if (fileId == 0)
        return QZDB_OK;
    return UnassignFile(fileId, recursive);
}

int32_t CCategory::GetAssignROI(const char16_t* path, TAssignROI* out)
{
    int32_t fileId = 0;
    const int32_t found = LookUpFile(path, &fileId);
    if (found < 0)
        return found;
    if (fileId == 0)
        return QZDB_E_FAIL;
    return GetAssignROI(fileId, out);
}

int32_t CCategory::AssignFile(int32_t fileId, TAssignROI* region)
{
    if (region != nullptr && !IsFinite(*region))
        return QZDB_E_INVALIDARG;
    // A region cached for this file would hide the new assignment's.
    if (m_region != nullptr && m_region->GetFileID() == fileId)
        DropRegion();
    return RetryOnConnection(m_connection, [this, fileId, region] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        AssignFile_intern(statement.intf(), fileId, region);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CCategory::UnassignFile(int32_t fileId, int32_t recursive)
{
    if (m_region != nullptr && m_region->GetFileID() == fileId)
        DropRegion();
    return RetryOnConnection(m_connection, [this, fileId, recursive] {
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        CWideString sql(u"DELETE FROM T_CatAssign WHERE C_RefFileID=");
        sql += Quoted(fileId);
        if (recursive == 0)
            sql += u" AND C_RefCategoryID=" + Quoted(m_id) + u";";
        else
            sql += u" AND C_RefCategoryID IN (SELECT C_CatARefID FROM SP_GET_CAT_AND_CHILDREN(" + Quoted(m_id) +
                   u"));";
        LogStatement(u"CCategory::UnassignFile", sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t CCategory::GetAssignROI(int32_t fileId, TAssignROI* out)
{
    if (m_region != nullptr && m_region->GetFileID() == fileId)
    {
        if (!m_region->IsValid())
        {
            CDBAccess::Log(3, CWideString(u"CCategory::GetAssignROI( ") + Decimal(fileId) + u", ...) is not Valid");
            return QZDB_E_INVALID_ROI;
        }
        if (out != nullptr)
            *out = m_region->GetROI();
        return QZDB_OK;
    }
    return RetryOnConnection(m_connection, [this, fileId, out] {
        DropRegion();
        FBL::Transaction transaction = NewWriteTransaction(m_connection->GetDatabase());
        FBL::Statement statement = NewStatement(m_connection->GetDatabase(), transaction.intf());
        CWideString sql(u"SELECT C_FID_Desc_X1,C_FID_Desc_Y1,C_FID_Desc_X2,C_FID_Desc_Y2,C_FID_Desc_Angle,"
                        u"C_FID_AssignFlags FROM T_CatAssign LEFT JOIN T_CatAssignDesc ON "
                        u"C_CatAssignDescID=C_RefCatAssignDescID WHERE C_RefFileID=");
        sql += Quoted(fileId) + u" AND C_RefCategoryID=" + Quoted(m_id);
        LogStatement(u"CCategory::GetAssignROI_intern", sql);
        statement->Execute(sql);
        const bool found = statement->Fetch();
        if (found)
        {
            m_region = new (std::nothrow) CROIAssing(statement.intf(), 1, fileId);
            if (m_region == nullptr)
                throw CFBLExtensionException(u"CCategory::GetAssignROI_intern(", u"could alloc ROI",
                                             QZDB_E_OUTOFMEMORY);
            if (!m_region->IsValid())
                throw CFBLExtensionException(u"CCategory::GetAssignROI_intern(", u"ROI invalid", QZDB_E_INVALID_ROI);
            if (out != nullptr)
                *out = m_region->GetROI();
        }
        statement.Clear();
        transaction->Commit();
        if (!found)
            throw CFBLExtensionException(u"CCategory::GetAssignROI_intern(", u"could not get ROI", QZDB_E_FAIL);
        return QZDB_OK;
    });
}

// ---- creating a category

namespace {

CWideString CategoryLookup(const CWideString& escapedName, IQZDBCategory* parent)
{
    CWideString sql(kCategoryColumns);
    sql += u" WHERE C_Category='" + escapedName + u"' AND C_ParentID";
    if (parent != nullptr)
        sql += u"=" + Decimal(parent->GetID());
    else
        sql += u" IS NULL";
    return sql;
}

}  // namespace

int32_t CreateCategoryOnConnection(CDBAccess* connection, IQZDBCategory** out, const char16_t* name,
                                   IQZDBCategory* parent, IQZDBBuffer* icon, int32_t flags)
{
    if (out != nullptr)
        *out = nullptr;
    if (name == nullptr || name[0] == 0)
        return QZDB_E_INVALIDARG;
    if (icon != nullptr && icon->GetSize() > CCategory::kMaxIconSize)
        return QZDB_E_INVALIDARG;
    CWideString escaped = DoubledApostrophes(CWideString(name));
    if (escaped.GetLength() > CCategory::kMaxNameLength + 1)
    {
        // Never cut a doubled apostrophe in half.
        escaped = escaped.Left(CCategory::kMaxNameLength);
        escaped.TrimRight(u'\'');
    }
    CCategory* parentCategory = dynamic_cast<CCategory*>(parent);
    return RetryUnique(connection, QZDB_E_FAIL, [&]() -> int32_t {
        FBL::Transaction transaction = NewWriteTransaction(connection->GetDatabase());
        FBL::Statement statement = NewStatement(connection->GetDatabase(), transaction.intf());
        const CWideString lookup = CategoryLookup(escaped, parent);
        LogStatement(u"CCategory::CreateCategory: ", lookup);
        statement->Execute(lookup);
        auto handOut = [&]() {
            if (out == nullptr)
                return;
            CCategory* category = new CCategory(connection, statement.intf());
            category->AddRef();
            category->SetParent(parentCategory);
            *out = category;
        };
        if (statement->Fetch())
        {
            handOut();
            statement.Clear();
            transaction->Rollback();
            return QZDB_S_ALREADY_EXISTS;
        }
        CWideString insert(u"INSERT INTO T_Category( C_Category,C_ParentID,C_CategoryFlags");
        if (icon != nullptr)
            insert += u",C_CategoryIcon";
        insert += u") VALUES ('" + escaped + u"',";
        insert += parent != nullptr ? Decimal(parent->GetID()) : CWideString(u"null");
        insert += u"," + Decimal(flags);
        insert += icon != nullptr ? u",?);" : u");";
        LogStatement(u"CCategory::CreateCategory: ", insert);
        statement->Prepare(insert);
        if (icon != nullptr)
            BindIcon(statement.intf(), icon);
        statement->Execute();
        if (out != nullptr)
        {
            statement->Execute(lookup);
            if (statement->Fetch())
                handOut();
        }
        statement.Clear();
        try
        {
            transaction->Commit();
        }
        catch (...)
        {
            if (out != nullptr && *out != nullptr)
            {
                (*out)->Release();
                *out = nullptr;
            }
            throw;
        }
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::CreateCategory(IQZDBCategory** out, const char16_t* name, IQZDBCategory* parent,
                                     IQZDBBuffer* icon, int32_t flags)
{
    if (name == nullptr || name[0] == 0)
        return QZDB_E_INVALIDARG;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    return CreateCategoryOnConnection(connection, out, name, parent, icon, flags);
}

// ---- the tree

namespace {

// Posts every registered event to the list's current target.
class CCategoryWindowEvent : public CDBEvent
{
public:
    void SetTarget(WindowHandle window, uint32_t message, intptr_t parameter)
    {
        m_window = window;
        m_message = message;
        m_parameter = parameter;
    }
    void HandleEvent(FBL::IDatabase*, const CWideString& name, int) override
    {
        if (m_window == 0 || m_message == 0)
            return;
        PostWindowMessage(m_window, m_message, static_cast<uintptr_t>(WatchKindOfEvent(name)), m_parameter);
    }

private:
    WindowHandle m_window = 0;
    uint32_t m_message = 0;
    intptr_t m_parameter = 0;
};

}  // namespace

CCategoryList::CCategoryList(CDBAccess* connection, IQZDBCondition* condition) : m_connection(connection)
{
    m_connection->AddRef();
    m_cursor = m_categories.end();
    m_condition = CBaseCondition::FromInterface(condition);
    if (m_condition != nullptr)
        m_condition->AddRef();
}

CCategoryList::~CCategoryList()
{
    ClearMap();
    m_event.Reset();
    ReleaseFBLPtrs(m_transaction, m_statement, u"CCategoryList::m_pStatement", m_connection, false);
    if (m_condition != nullptr)
        m_condition->Release();
    m_connection->Release();
}

void CCategoryList::ClearMap()
{
    // Parents that another client made into a loop would hold each other
    // for ever: cut each loop once.
    for (auto& [id, category] : m_categories)
    {
        std::set<CCategory*> seen;
        CCategory* at = category->GetCachedParent();
        while (at != nullptr && at != category && seen.insert(at).second)
            at = at->GetCachedParent();
        if (at == category)
            category->SetParent(nullptr);
    }
    for (auto& entry : m_categories)
        entry.second->Release();
    m_categories.clear();
    m_cursor = m_categories.end();
}

int32_t CCategoryList::Execute(int32_t reload)
{
    if (!m_categories.empty() && reload == 0)
    {
        m_cursor = m_categories.begin();
        return QZDB_OK;
    }
    return RetryOnConnection(m_connection, [this] {
        Load();
        return QZDB_OK;
    });
}

int32_t CCategoryList::TakeIdOfRow(const char16_t* context)
{
    int32_t id = 0;
    if (m_statement->Get(1, id))
        throw CFBLExtensionException(context, u"Fatal error: could not get ID", QZDB_E_FAIL);
    return id;
}

void CCategoryList::Load()
{
    static const char16_t kContext[] = u"CCategoryList::Execute_intern";
    RestartReadStatement(m_connection->GetDatabase(), m_transaction, m_statement);

    const CWideString all(kCategoryColumns);
    LogStatement(u"CCategoryList::Execute_intern: ", all);
    m_statement->Execute(all);
    ClearMap();
    while (m_statement->Fetch())
    {
        CCategory* category = new CCategory(m_connection, m_statement.intf());
        category->AddRef();
        auto [at, inserted] = m_categories.emplace(category->GetID(), category);
        if (!inserted)
            category->Release();
    }
    m_cursor = m_categories.begin();

    for (auto& [id, category] : m_categories)
    {
        if (category->GetParentID() == 0)
            continue;
        auto parent = m_categories.find(category->GetParentID());
        if (parent == m_categories.end())
        {
            ClearMap();
            throw CFBLExtensionException(kContext, u"Fatal! Category with non existing ParentID!", QZDB_E_FAIL);
        }
        category->SetParent(parent->second);
    }

    auto categoryOfRow = [this]() -> CCategory* {
        const int32_t id = TakeIdOfRow(kContext);
        auto found = m_categories.find(id);
        if (found == m_categories.end())
            throw CFBLExtensionException(kContext, CWideString(u"Fatal error: could not get category for ID ") +
                                                       Decimal(id),
                                         QZDB_E_FAIL);
        return found->second;
    };

    m_statement->Execute(CWideString(u"SELECT C_CategoryID FROM T_Category WHERE NOT EXISTS (SELECT C_RefCategoryID "
                                     u"FROM T_CatAssign WHERE T_Category.C_CategoryID=C_RefCategoryID)"));
    while (m_statement->Fetch())
        categoryOfRow()->SetFileState(qzdbcfsNoFiles);

    if (m_condition == nullptr)
        return;
    CWideString sql(u"SELECT C_RefCategoryID,COUNT(*) FROM T_CatAssign INNER JOIN T_Files ON "
                    u"T_CatAssign.C_RefFileID=C_FileID WHERE ");
    m_condition->WriteSQL(m_connection, sql, nullptr);
    sql += u" GROUP BY C_RefCategoryID";
    LogStatement(u"CCategoryList::Execute_intern: ", sql);
    m_statement->Execute(sql);
    while (m_statement->Fetch())
    {
        CCategory* category = categoryOfRow();
        // Parent links may form a cycle: each category is marked once.
        std::set<int32_t> seen;
        for (;;)
        {
            category->SetFileState(qzdbcfsMatching);
            if (!seen.insert(category->GetID()).second)
                break;
            auto parent = m_categories.find(category->GetParentID());
            if (parent == m_categories.end())
                break;
            category = parent->second;
        }
    }
}

int32_t CCategoryList::Fetch(IQZDBCategory** out)
{
    if (m_cursor == m_categories.end())
        return QZDB_E_NO_MORE_ROWS;
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    m_cursor->second->AddRef();
    *out = m_cursor->second;
    ++m_cursor;
    return QZDB_OK;
}

int32_t CCategoryList::GetCategory(int32_t id, IQZDBCategory** out)
{
    auto found = m_categories.find(id);
    if (found == m_categories.end())
        return QZDB_E_FAIL;
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    found->second->AddRef();
    *out = found->second;
    return QZDB_OK;
}

int32_t CCategoryList::WatchEvent(int32_t mask, WindowHandle window, uint32_t message)
{
    if (!m_event)
        m_event = CDBEventPtr(new CCategoryWindowEvent());
    static_cast<CCategoryWindowEvent*>(m_event.get())
        ->SetTarget(window, message, reinterpret_cast<intptr_t>(static_cast<IQZDBCategoryList*>(this)));
    static const struct
    {
        int32_t bit;
        const char16_t* category;
        const char16_t* assignment;
    } kEvents[] = {
        {qzdbceInsert, u"T_Category_INS_EVENT", u"T_CATASSIGN_INS_EVENT"},
        {qzdbceUpdate, u"T_Category_UPD_EVENT", u"T_CATASSIGN_UPD_EVENT"},
        {qzdbceDelete, u"T_Category_DEL_EVENT", u"T_CATASSIGN_DEL_EVENT"},
    };
    try
    {
        for (const auto& event : kEvents)
        {
            if ((mask & event.bit) == 0)
                continue;
            m_event->Register(CWideString(event.category), m_connection);
            m_event->Register(CWideString(event.assignment), m_connection);
        }
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(1, CWideString(u"CCategoryList::WatchEvent ") + ExceptionText(e));
        return QZDB_E_FAIL;
    }
    return QZDB_OK;
}

int32_t CreateCategoryListOnConnection(CDBAccess* connection, IQZDBCondition* condition, IQZDBCategoryList** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CCategoryList* list = new (std::nothrow) CCategoryList(connection, condition);
    if (list == nullptr)
        return QZDB_E_OUTOFMEMORY;
    list->AddRef();
    if (CBaseCondition* own = CBaseCondition::FromInterface(condition))
    {
        const int32_t prepared = RetryOnConnection(connection, [own, connection] {
            own->Prepare(connection);
            return QZDB_OK;
        });
        if (prepared < 0)
        {
            list->Release();
            return prepared;
        }
    }
    *out = list;
    return QZDB_OK;
}

int32_t QZDBCreateCategoryList(IQZDBCondition* condition, IQZDBCategoryList** out)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = global.map->GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    return CreateCategoryListOnConnection(connection, condition, out);
}

// ---- the categories of one file

CCategoryListForFile::CCategoryListForFile(CDBAccess* connection, int32_t fileId)
    : m_connection(connection), m_fileId(fileId)
{
    m_connection->AddRef();
}

CCategoryListForFile::~CCategoryListForFile()
{
    ReleaseFBLPtrs(m_transaction, m_statement, u"CCategoryListForFile::m_pStatement", m_connection, false);
    m_connection->Release();
}

int32_t CCategoryListForFile::Execute(int32_t)
{
    return RetryOnConnection(m_connection, [this] {
        m_executed = false;
        RestartReadStatement(m_connection->GetDatabase(), m_transaction, m_statement);
        CWideString sql(u"SELECT C_CategoryID,C_Category,C_ParentID,C_CategoryFlags,C_CategoryIcon,C_FID_Desc_X1,"
                        u"C_FID_Desc_Y1,C_FID_Desc_X2,C_FID_Desc_Y2,C_FID_Desc_Angle,C_FID_AssignFlags FROM "
                        u"T_CatAssign LEFT JOIN T_CatAssignDesc ON C_CatAssignDescID=C_RefCatAssignDescID LEFT "
                        u"JOIN T_Category ON C_CategoryID=C_RefCategoryID WHERE C_RefFileID=");
        sql += Quoted(m_fileId);
        LogStatement(u"CCategoryListForFile::Execute_intern: ", sql);
        m_statement->Execute(sql);
        m_executed = true;
        return QZDB_OK;
    });
}

int32_t CCategoryListForFile::Fetch(IQZDBCategory** out)
{
    if (!m_statement || !m_executed)
        return QZDB_E_FAIL;
    try
    {
        if (!m_statement->Fetch())
        {
            m_executed = false;
            return QZDB_E_FAIL;
        }
        CCategory* category = new CCategory(m_connection, m_statement.intf(), &m_fileId);
        category->AddRef();
        if (out == nullptr)
        {
            category->Release();
            return QZDB_E_INVALIDARG;
        }
        *out = category;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(2, CWideString(u"CRead::Fetch") + ExceptionText(e));
        return QZDB_E_FAIL;
    }
}

int32_t CCategoryListForFile::GetCategory(int32_t, IQZDBCategory**)
{
    return QZDB_E_NOT_SUPPORTED;
}

int32_t CCategoryListForFile::WatchEvent(int32_t, WindowHandle, uint32_t)
{
    return QZDB_E_NOT_SUPPORTED;
}

int32_t CreateCategoryListForFile(CDBAccess* connection, int32_t fileId, IQZDBCategoryList** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CCategoryListForFile* list = new (std::nothrow) CCategoryListForFile(connection, fileId);
    if (list == nullptr)
        return QZDB_E_OUTOFMEMORY;
    list->AddRef();
    const int32_t executed = list->Execute(0);
    if (executed < 0)
    {
        list->Release();
        return executed;
    }
    *out = list;
    return QZDB_OK;
}

namespace {

// The data sets hand out the categories of their row's file through this.
const bool g_categoryListMakerInstalled = [] {
    SetCategoryListMaker(&CreateCategoryListForFile);
    return true;
}();

}  // namespace

}  // namespace qzdba
