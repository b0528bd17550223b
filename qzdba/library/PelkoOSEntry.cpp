#include "qzdba/library/PelkoOSEntry.h"

#include <new>
#include <optional>
#include <set>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/PelkoOSLogin.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// A value read from the row answers only where the row had it.
template <class T>
int32_t GetKnown(T* out, bool known, T value)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    if (!known)
        return QZDB_E_FAIL;
    *out = value;
    return QZDB_OK;
}

constexpr char16_t kPendingFilter[] =
    u" AND ( bin_and( T_PelkoOS.C_PelkoOSEntryFlags,3)!=3 OR bin_and( T_PelkoOS.C_PelkoOSEntryFlags,4)=4 OR "
    u"T_PelkoOS.C_UploadID IS NULL)";

[[noreturn]] void ThrowNoMemory()
{
    throw CFBLExtensionException(QZDB_SOURCE_LINE(), CWideString(u"Unable to allocate memory from operating system"),
                                 QZDB_E_OUTOFMEMORY);
}

template <class Body>
int32_t RetryOn(CDBAccess* connection, Body&& body)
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
            if (const std::optional<int32_t> result = StatusUnlessRetry(*connection, e, status))
                return *result;
        }
    }
}

void RollbackQuietly(FBL::Transaction& transaction)
{
    try
    {
        if (transaction && transaction->Started())
            transaction->Rollback();
    }
    catch (const FBL::Exception&)
    {
    }
}

}  // namespace

// ---- entry

CPelkoOSEntry::CPelkoOSEntry(CDataSet_Base* source, CPelkoOSLogin* login, int32_t entryFlags)
    : CDataSet(source), m_login(login), m_flags(entryFlags)
{
    m_login->AddRef();
    int32_t fileId = 0;
    if (GetValue(qzdbcolRefPelkoOSFileID, fileId) >= 0)
    {
        m_fileId = fileId;
        m_fileIdKnown = true;
        // Columns the read did not select come by file id from now on.
        CDataSet_Base::SetFileID(fileId);
    }
    int64_t value = 0;
    if (GetValue(qzdbcolUploadID, value) >= 0)
    {
        m_uploadId = value;
        m_uploadIdKnown = true;
    }
    if (GetValue(qzdbcolUploadBegin, value) >= 0)
    {
        m_uploadBegin = value;
        m_uploadBeginKnown = true;
    }
    if (GetValue(qzdbcolUploadEnd, value) >= 0)
    {
        m_uploadEnd = value;
        m_uploadEndKnown = true;
    }
}

CPelkoOSEntry::~CPelkoOSEntry() { m_login->Release(); }

int32_t CPelkoOSEntry::GetFileID(int32_t* id) { return GetKnown(id, m_fileIdKnown, m_fileId); }

int32_t CPelkoOSEntry::GetUploadID(int64_t* id) { return GetKnown(id, m_uploadIdKnown, m_uploadId); }

int32_t CPelkoOSEntry::GetEntryFlags(int32_t* flags)
{
    if (flags != nullptr)
        *flags = m_flags;
    return QZDB_OK;
}

int32_t CPelkoOSEntry::GetUploadBegin(int64_t* value) { return GetKnown(value, m_uploadBeginKnown, m_uploadBegin); }

int32_t CPelkoOSEntry::GetUploadEnd(int64_t* value) { return GetKnown(value, m_uploadEndKnown, m_uploadEnd); }

int32_t CPelkoOSEntry::Write(CWideString& sql)
{
    if (m_uploadIdKnown)
    {
        sql += u" ( T_PelkoOS.C_UploadID = ";
        sql += Decimal(m_uploadId);
    }
    else if (m_fileIdKnown)
    {
        sql += u" ( T_PelkoOS.C_RefPelkoOSFileID = ";
        sql += Decimal(m_fileId);
    }
    else
    {
        const CWideString message(u"CPelkoOSEntry::Write file id or upload id");
        if (CDBAccess* connection = GetDBAccess())
            connection->SetLastErrorText(message);
        CDBAccess::Log(2, message);
        return QZDB_E_INVALIDARG;
    }
    sql += u" AND C_RefLoginID=";
    sql += Decimal(m_login->GetLoginID());
    sql += u")";
    return QZDB_OK;
}

int32_t CPelkoOSEntry::Write_intern(CWideString sql)
{
    CDBAccess* connection = GetDBAccess();
    if (connection == nullptr)
        return QZDB_E_FAIL;
    const int32_t keyed = Write(sql);
    if (keyed < 0)
        return keyed;
    sql += u" RETURNING C_PelkoOSEntryFlags";
    CDBAccessRef hold(connection);
    return RetryOn(connection, [&]() -> int32_t {
        FBL::IDatabase* database = connection->GetDatabase();
        FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrWait, 0));
        if (!transaction)
            ThrowNoMemory();
        transaction->Start();
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        if (!statement)
            ThrowNoMemory();
        CDBAccess::Log(3, CWideString(u"CPelkoOSEntry::Write_intern ") + sql);
        try
        {
            statement->Execute(sql);
            int32_t flags = 0;
            if (statement->Get(1, flags))
            {
                statement.Clear();
                transaction->Rollback();
                return QZDB_E_LOGIN_NOT_FOUND;
            }
            statement.Clear();
            transaction->Commit();
            m_flags = flags;
            return QZDB_OK;
        }
        catch (const FBL::Exception&)
        {
            statement.Clear();
            RollbackQuietly(transaction);
            throw;
        }
    });
}

int32_t CPelkoOSEntry::SetFileID(int32_t id)
{
    if (m_fileIdKnown)
        return id == m_fileId ? QZDB_OK : QZDB_E_INVALIDARG;
    const int32_t result =
        Write_intern(CWideString(u"UPDATE T_PelkoOS SET C_RefPelkoOSFileID = ") + Decimal(id) + u" WHERE ");
    if (result >= 0)
    {
        m_fileId = id;
        m_fileIdKnown = true;
        CDataSet_Base::SetFileID(id);
    }
    return result;
}

int32_t CPelkoOSEntry::SetUploadID(int64_t id)
{
    if (m_uploadIdKnown)
        return id == m_uploadId ? QZDB_OK : QZDB_E_INVALIDARG;
    const int32_t result = Write_intern(CWideString(u"UPDATE T_PelkoOS SET C_UploadID = ") + Decimal(id) + u" WHERE ");
    if (result >= 0)
    {
        m_uploadId = id;
        m_uploadIdKnown = true;
    }
    return result;
}

int32_t CPelkoOSEntry::SetEntryFlags(int32_t mask)
{
    return Write_intern(CWideString(u"UPDATE T_PelkoOS SET C_PelkoOSEntryFlags=bin_or(C_PelkoOSEntryFlags,") +
                        Decimal(mask) + u") WHERE ");
}

int32_t CPelkoOSEntry::ClearEntryFlags(int32_t mask)
{
    return Write_intern(
        CWideString(u"UPDATE T_PelkoOS SET C_PelkoOSEntryFlags=bin_xor(C_PelkoOSEntryFlags,bin_and(C_PelkoOSEntryFlags,") +
        Decimal(mask) + u")) WHERE ");
}

int32_t CPelkoOSEntry::SetUploadEnd(int64_t value)
{
    const int32_t result =
        Write_intern(CWideString(u"UPDATE T_PelkoOS SET C_UploadEnd = ") + Decimal(value) + u" WHERE ");
    if (result >= 0)
    {
        m_uploadEnd = value;
        m_uploadEndKnown = true;
    }
    return result;
}

int32_t CPelkoOSEntry::Remove()
{
    CDBAccess* connection = GetDBAccess();
    if (connection == nullptr)
        return QZDB_E_FAIL;
    CWideString sql(u"DELETE FROM T_PelkoOS WHERE");
    const int32_t keyed = Write(sql);
    if (keyed < 0)
        return keyed;
    CDBAccessRef hold(connection);
    return RetryOn(connection, [&]() -> int32_t {
        FBL::IDatabase* database = connection->GetDatabase();
        FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrWait, 0));
        if (!transaction)
            ThrowNoMemory();
        transaction->Start();
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        if (!statement)
            ThrowNoMemory();
        CDBAccess::Log(3, CWideString(u"CPelkoOSEntry::Remove ") + sql);
        try
        {
            statement->Execute(sql);
            statement.Clear();
            transaction->Commit();
            return QZDB_OK;
        }
        catch (const FBL::Exception&)
        {
            statement.Clear();
            RollbackQuietly(transaction);
            throw;
        }
    });
}

int32_t CPelkoOSEntry::GetDataSet(IQZDBDataSet** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    if (!m_fileIdKnown)
        return QZDB_E_FAIL;
    *out = static_cast<IQZDBDataSet*>(this);
    AddRef();
    return QZDB_OK;
}

// ---- iterator

CPelkoOSIterator::CPelkoOSIterator(CDBAccess* connection, CPelkoOSLogin* login, int32_t pendingOnly)
    : CRead(connection, nullptr), m_login(login), m_mode(pendingOnly != 0 ? Mode::Pending : Mode::All)
{
    m_login->AddRef();
    AddEntryColumns();
}

CPelkoOSIterator::CPelkoOSIterator(CDBAccess* connection, CPelkoOSLogin* login, int32_t fileId, bool)
    : CRead(connection, nullptr), m_login(login), m_mode(Mode::File), m_fileId(fileId)
{
    m_login->AddRef();
    AddEntryColumns();
}

CPelkoOSIterator::~CPelkoOSIterator() { m_login->Release(); }

void CPelkoOSIterator::AddEntryColumns()
{
    CDBDesign* design = GetDBAccess()->GetDesign();
    const CTable* table = design != nullptr ? design->m_columnsAndTables.FindTable(u"T_PelkoOS") : nullptr;
    if (table != nullptr)
        Columns() |= table->GetColumnIDs();
}

void CPelkoOSIterator::WriteModeCondition(CWideString& sql) const
{
    sql += u" WHERE T_PelkoOS.C_RefLoginID=";
    sql += Decimal(m_login->GetLoginID());
    if (m_mode == Mode::File)
    {
        sql += u" AND T_PelkoOS.C_RefPelkoOSFileID=";
        sql += Decimal(m_fileId);
    }
    else if (m_mode == Mode::Pending)
        sql += kPendingFilter;
}

void CPelkoOSIterator::GetStatement(CWideString& sql, int statType, int32_t)
{
    sql += u"SELECT ";
    CWideString columns;
    Columns().GetColumnString(columns, statType);
    sql += columns;
    sql += u" FROM T_PelkoOS ";
    sql += u" LEFT JOIN T_Files ON T_PelkoOS.C_RefPelkoOSFileID=T_Files.C_FileID ";
    // The entries' own table is the FROM table, not a join.
    std::set<const char16_t*> written;
    CDBDesign* design = GetDBAccess()->GetDesign();
    if (const CTable* table = design != nullptr ? design->m_columnsAndTables.FindTable(u"T_PelkoOS") : nullptr)
        if (table->GetJoin() != nullptr)
            written.insert(table->GetJoin());
    CWideString joins;
    Columns().GetJoinString(joins, &written);
    sql += joins;
    WriteModeCondition(sql);
    sql += u";";
}

void CPelkoOSIterator::GetCountStatement(CWideString& sql)
{
    sql += u"SELECT COUNT(*) FROM T_PelkoOS";
    WriteModeCondition(sql);
    sql += u";";
}

CDataSet_Base* CPelkoOSIterator::CreateDataSet()
{
    int32_t flags = 0;
    if (GetValue(qzdbcolPelkoOSEntryFlags, flags) < 0)
        return nullptr;
    return new (std::nothrow) CPelkoOSEntry(this, m_login, flags);
}

int32_t CPelkoOSIterator::Fetch(IQZDBPelkoOSEntry** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    IQZDBDataSet* row = nullptr;
    const int32_t result = CRead::Fetch(&row);
    if (result < 0)
        return result;
    auto* entry = dynamic_cast<CPelkoOSEntry*>(row);
    if (entry == nullptr)
    {
        row->Release();
        return QZDB_E_FAIL;
    }
    *out = entry;
    return result;
}

// ---- access-map operations

int32_t GetPelkoOSIteratorOnMap(CDBAccessMap& map, IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login,
                                int32_t pendingOnly, const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CPelkoOSLogin* own = CPelkoOSLogin::FromInterface(login);
    if (own == nullptr)
        return QZDB_E_INVALIDARG;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = map.GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    auto* iterator = new (std::nothrow) CPelkoOSIterator(connection, own, pendingOnly);
    if (iterator == nullptr)
        return QZDB_E_OUTOFMEMORY;
    iterator->AddRef();
    iterator->AddColumnOfInterest(columns, false);
    *out = iterator;
    return QZDB_OK;
}

int32_t GetPelkoOSEntryOnMap(CDBAccessMap& map, IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId,
                             int32_t create, const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CPelkoOSLogin* own = CPelkoOSLogin::FromInterface(login);
    if (own == nullptr)
        return QZDB_E_INVALIDARG;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = map.GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    CDBAccessRef hold(connection);
    CPelkoOSIterator* iterator = nullptr;
    for (;;)
    {
        iterator = new (std::nothrow) CPelkoOSIterator(connection, own, fileId, true);
        if (iterator != nullptr)
            break;
        if (!status.CanRetry())
            return QZDB_E_OUTOFMEMORY;
    }
    iterator->AddRef();
    int32_t result = iterator->AddColumnOfInterest(columns, false);
    if (result >= 0)
        result = iterator->Execute(-1);
    if (result >= 0)
        result = iterator->Fetch(out);
    if (result == QZDB_E_NO_MORE_ROWS)
    {
        if (create == 0)
            result = QZDB_E_LOGIN_NOT_FOUND;
        else
        {
            bool madeElsewhere = false;
            result = RetryOn(connection, [&]() -> int32_t {
                FBL::IDatabase* database = connection->GetDatabase();
                FBL::Transaction transaction(
                    FBL::TransactionFactory(database, FBL::amWrite, FBL::ilConcurrency, FBL::lrWait, 0));
                if (!transaction)
                    ThrowNoMemory();
                transaction->Start();
                FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
                if (!statement)
                    ThrowNoMemory();
                CWideString sql(u"INSERT INTO T_PelkoOS (C_RefPelkoOSFileID,C_RefLoginID) VALUES (");
                sql += Decimal(fileId);
                sql += u",";
                sql += Decimal(own->GetLoginID());
                sql += u");";
                CDBAccess::Log(3, CWideString(u"GetPelkoOSEntry: ") + sql);
                try
                {
                    statement->Execute(sql);
                    statement.Clear();
                    transaction->Commit();
                }
                catch (const FBL::Exception& e)
                {
                    statement.Clear();
                    RollbackQuietly(transaction);
                    // Another client made the entry meanwhile: it is found below.
                    if (e.EngineCode() != kUniqueKeyViolation)
                        throw;
                    madeElsewhere = true;
                }
                return QZDB_OK;
            });
            if (result >= 0)
                result = iterator->Execute(-1);
            if (result >= 0)
                result = iterator->Fetch(out);
            if (result >= 0)
                result = madeElsewhere ? QZDB_OK : QZDB_S_ENTRY_CREATED;
        }
    }
    iterator->Release();
    return result;
}

int32_t QZDBGetPelkoOSEntry(IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId, int32_t create,
                            const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->GetPelkoOSEntry(out, login, fileId, create, columns);
}

int32_t QZDBGetPelkoOSIterator(IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login, int32_t pendingOnly,
                               const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return global.map->GetPelkoOSIterator(out, login, pendingOnly, columns);
}

// The access map's slots, answered here.
int32_t CDBAccessMap::GetPelkoOSEntry(IQZDBPelkoOSEntry** out, IQZDBPelkoOSLogin* login, int32_t fileId,
                                      int32_t create, const TColumnSet& columns)
{
    return GetPelkoOSEntryOnMap(*this, out, login, fileId, create, columns);
}

int32_t CDBAccessMap::GetPelkoOSIterator(IQZDBPelkoOSIterator** out, IQZDBPelkoOSLogin* login, int32_t pendingOnly,
                                         const TColumnSet& columns)
{
    return GetPelkoOSIteratorOnMap(*this, out, login, pendingOnly, columns);
}

}  // namespace qzdba
