#include "legacy/qzdba15/library/Extension.h"

#include <new>

#include "legacy/qzdba15/query/Statements.h"

namespace drusk::qzdba15 {

CExtension::CExtension(FBL::IStatement* row)
{
    std::string name;
    if (!row->Get(1, name))
        m_name = name;
    row->Get(2, m_id);
    if (row->Get(3, m_flags))
        m_flags = 0;
    int32_t mediatypes = 0;
    if (!row->Get(4, mediatypes))
        m_mediatypes = mediatypes;
}

int32_t CExtension::GetName(std::string& out) const
{
    if (!m_name)
        return QZDB_E_FAIL;
    out = *m_name;
    return QZDB_OK;
}

int32_t CExtension::GetExtensionFlags(int32_t* out) const
{
    *out = m_flags;
    return QZDB_OK;
}

int32_t CExtension::GetMediatypeFlags(int32_t* out) const
{
    if (!m_mediatypes)
        return QZDB_E_FAIL;
    *out = *m_mediatypes;
    return QZDB_OK;
}

int32_t CExtensionList::Create(CExtensionList** out) { return CreateCounted(out); }

int32_t CExtensionList::Execute()
{
    return m_query.Execute("SELECT C_Extension,C_ExtensionID,C_extensionFlags,C_MediatypeFlags FROM T_Extension",
                           "CExtensionList");
}

int32_t CExtensionList::Fetch(CExtension** out) { return FetchRow(m_query, out, "CExtensionList::Fetch"); }

}  // namespace drusk::qzdba15
