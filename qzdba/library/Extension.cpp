#include "qzdba/library/Extension.h"

#include <new>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccessMap.h"

namespace qzdba {

namespace {

CWideString NumberOrNull(const CNullable<int32_t>& value)
{
    return value.IsNull() ? CWideString(u"null") : Decimal(value.m_value);
}

}  // namespace

// ---- CExtension

CExtension::CExtension(CDBAccess* connection, const char16_t* name)
    : m_name(name != nullptr ? name : u""), m_connection(connection)
{
    m_connection->AddRef();
}

CExtension::~CExtension()
{
    m_connection->Release();
}

CExtension* CExtension::FromRow(CDBAccess* connection, FBL::IStatement* row)
{
    CExtension* extension = new (std::nothrow) CExtension(connection, nullptr);
    if (extension == nullptr)
        return nullptr;
    CWideString name;
    if (!row->Get(1, name))
        extension->m_name = name;
    int32_t value = 0;
    if (!row->Get(2, value))
        extension->m_id.Set(value);
    value = 0;
    if (!row->Get(3, value))
        extension->m_extensionFlags.Set(value);
    value = 0;
    if (row->Get(4, value))
        value = 0;
    extension->m_mediatypeFlags.Set(value);
    return extension;
}

int32_t CExtension::GetName(CWideString* out)
{
    if (out != nullptr)
        *out = m_name;
    return QZDB_OK;
}

int32_t CExtension::GetID(int32_t* out)
{
    if (m_id.IsNull())
        return QZDB_E_FAIL;
    if (out != nullptr)
        *out = m_id.m_value;
    return QZDB_OK;
}

int32_t CExtension::GetExtensionFlags(int32_t* out)
{
    if (out != nullptr)
        *out = m_extensionFlags.IsNull() ? 0 : m_extensionFlags.m_value;
    return QZDB_OK;
}

int32_t CExtension::SetExtensionFlags(int32_t flags)
{
    m_extensionFlags.Set(flags);
    return QZDB_OK;
}

int32_t CExtension::GetMediatypeFlags(int32_t* out)
{
    if (out != nullptr)
        *out = m_mediatypeFlags.IsNull() ? 0 : m_mediatypeFlags.m_value;
    return QZDB_OK;
}

int32_t CExtension::SetMediatypeFlags(int32_t flags)
{
    m_mediatypeFlags.Set(flags);
    return QZDB_OK;
}

int32_t CExtension::Commit()
{
    if (m_name.IsEmpty() || m_name.GetLength() > kMaxNameLength)
        return QZDB_E_INVALIDARG;
    return RetryOnConnection(m_connection, [this] { return Commit_intern(); });
}

int32_t CExtension::Commit_intern()
{
    FBL::IDatabase* database = m_connection->GetDatabase();
    FBL::Transaction transaction = NewWriteTransaction(database);
    FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
    if (!statement)
        ThrowNoObject(QZDB_SOURCE_LINE());

    CNullable<int32_t> id = m_id;
    if (id.IsNull())
    {
        CWideString sql(u"EXECUTE PROCEDURE SP_GET_EXTENSIONID(");
        WriteSQLString(sql, m_name);
        sql += u");";
        statement->Execute(sql);
        int32_t found = 0;
        if (statement->Get(1, found))
            throw CFBLExtensionException(u"CExtension::Commit", u"no id for the extension", QZDB_E_FAIL);
        id.Set(found);
    }

    CWideString sql(u"UPDATE T_Extension SET ");
    bool any = false;
    if (!m_extensionFlags.IsNull())
    {
        sql += u"C_ExtensionFlags=";
        sql += NumberOrNull(m_extensionFlags);
        any = true;
    }
    if (!m_mediatypeFlags.IsNull())
    {
        if (any)
            sql += u", ";
        sql += u"C_MediatypeFlags=";
        sql += NumberOrNull(m_mediatypeFlags);
        any = true;
    }
    if (any)
    {
        sql += u" WHERE C_ExtensionID=";
        sql += Decimal(id.m_value);
        statement->Execute(sql);
    }
    statement.Clear();
    transaction->Commit();
    // Kept only once committed: a retry after a rolled-back insert looks the
    // name up again.
    m_id = id;
    return QZDB_OK;
}

// ---- CExtensions

CExtensions::CExtensions(CDBAccess* connection) : m_connection(connection)
{
    m_connection->AddRef();
}

CExtensions::~CExtensions()
{
    ReleaseFBLPtrs(m_transaction, m_statement, u"CExtensions::m_pStatement", m_connection, false);
    m_connection->Release();
}

int32_t CExtensions::Execute()
{
    return RetryOnConnection(m_connection, [this] {
        m_done = false;
        RestartReadStatement(m_connection->GetDatabase(), m_transaction, m_statement);
        m_statement->Execute(
            CWideString(u"SELECT C_Extension,C_ExtensionID,C_extensionFlags,C_MediatypeFlags FROM T_Extension"));
        return QZDB_OK;
    });
}

int32_t CExtensions::Fetch(IQZDBExtension** out)
{
    if (!m_statement)
        return QZDB_E_FETCH_BEFORE_EXECUTE;
    if (m_done)
        return QZDB_E_NO_MORE_ROWS;
    try
    {
        if (!m_statement->Fetch())
        {
            m_done = true;
            return QZDB_E_NO_MORE_ROWS;
        }
        CExtension* extension = CExtension::FromRow(m_connection, m_statement.intf());
        if (extension == nullptr)
            return QZDB_E_OUTOFMEMORY;
        extension->AddRef();
        if (out == nullptr)
        {
            extension->Release();
            return QZDB_E_INVALIDARG;
        }
        *out = extension;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        CDBAccess::Log(2, CWideString(u"CRead::Fetch") + ExceptionText(e));
        CErrorStatus status(QZDB_E_FAIL);
        m_connection->HandleException(e, status);
        return FailedStatus(status);
    }
}

// ---- handing out

int32_t CreateExtensionOnConnection(CDBAccess* connection, IQZDBExtension** out, const char16_t* name)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    CExtension* extension = new (std::nothrow) CExtension(connection, name);
    if (extension == nullptr)
        return QZDB_E_OUTOFMEMORY;
    extension->AddRef();
    *out = extension;
    return QZDB_OK;
}

int32_t CreateExtensionsOnConnection(CDBAccess* connection, IQZDBExtensions** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    CExtensions* list = new (std::nothrow) CExtensions(connection);
    if (list == nullptr)
        return QZDB_E_OUTOFMEMORY;
    list->AddRef();
    *out = list;
    return QZDB_OK;
}

}  // namespace qzdba

// ---- the access map's slots

namespace qzdba {

int32_t CDBAccessMap::GetExtension(IQZDBExtension** out, const char16_t* name)
{
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    return CreateExtensionOnConnection(connection, out, name);
}

int32_t CDBAccessMap::GetExtensions(IQZDBExtensions** out)
{
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = GetDBAccessPtr(status);
    if (connection == nullptr)
        return FailedStatus(status);
    return CreateExtensionsOnConnection(connection, out);
}

}  // namespace qzdba
