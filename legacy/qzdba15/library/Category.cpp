#include "legacy/qzdba15/library/Category.h"

#include <functional>
#include <new>
#include <set>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/query/Statements.h"

namespace drusk::qzdba15 {
namespace {

constexpr char kCategoryColumns[] =
    "SELECT C_CategoryID,C_Category,C_ParentID,C_CategoryFlags,C_CategoryIcon FROM T_Category";

std::vector<uint8_t> ReadBlob(FBL::IStatement* row, int column)
{
    FBL::Blob blob(FBL::BlobFactory(row->Database(), row->Transaction()));
    if (!blob)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    row->Get(column, blob);
    blob->Open();
    int total = 0;
    blob->GetInfo(&total, nullptr, nullptr);
    std::vector<uint8_t> bytes(static_cast<size_t>(total > 0 ? total : 0));
    int read = 0;
    while (read < total)
    {
        const int got = blob->Read(bytes.data() + read, total - read);
        if (got <= 0)
            break;
        read += got;
    }
    blob->Close();
    bytes.resize(static_cast<size_t>(read));
    return bytes;
}

}  // namespace

CCategory::CCategory(FBL::IStatement* row)
{
    if (row->Get(1, m_id))
        throw CFBLExtensionException("CCategory::CCategory", "Error: could not get ID", QZDB_E_FAIL);
    if (row->Get(2, m_name))
        throw CFBLExtensionException("CCategory::CCategory", "Error: could not get Cat", QZDB_E_FAIL);
    if (row->Get(3, m_parentId))
        m_parentId = 0;
    if (row->Get(4, m_flags))
        m_flags = 0;
    if (!row->IsNull(5))
    {
        CBuffer* icon = new CBuffer(ReadBlob(row, 5));
        m_icon.Reset(icon);
    }
}

CCategory* CCategory::GetParent()
{
    if (m_parent || m_parentId == 0)
        return m_parent.get();
    QueryWithRecovery(std::string(kCategoryColumns) + " WHERE C_CategoryID=" + Decimal(m_parentId), [this](FBL::IStatement* s) {
        if (s->Fetch())
            m_parent.Reset(new CCategory(s));
    });
    return m_parent.get();
}

int32_t CCategory::GetIcon(CBuffer** out)
{
    if (!m_icon)
        return QZDB_E_FAIL;
    m_icon->AddRef();
    *out = m_icon.get();
    return QZDB_OK;
}

int32_t CCategory::GetAssignROI(int32_t fileId, TAssignROI* out)
{
    bool found = false;
    bool complete = true;
    TAssignROI region;
    const int32_t result = QueryWithRecovery(
        "SELECT C_FID_Desc_X1,C_FID_Desc_Y1,C_FID_Desc_X2,C_FID_Desc_Y2,C_FID_Desc_Angle,C_FID_AssignFlags FROM "
        "T_CatAssign LEFT JOIN T_CatAssignDesc ON C_CatAssignDescID=C_RefCatAssignDescID WHERE C_RefFileID=" +
            Decimal(fileId) + " AND C_RefCategoryID=" + Decimal(m_id),
        [&](FBL::IStatement* s) {
            found = s->Fetch();
            if (!found)
                return;
            // A region is whole or none: an assignment without one (or with
            // a NULL in it) is never read as zeros.
            complete = true;
            for (int i = 1; i <= 6; ++i)
                complete = complete && !s->IsNull(i);
            if (!complete)
                return;
            float* fields[5] = {&region.X1, &region.Y1, &region.X2, &region.Y2, &region.Angle};
            for (int i = 0; i < 5; ++i)
                if (s->Get(i + 1, *fields[i]))
                    complete = false;
            if (s->Get(6, region.AssignFlags))
                complete = false;
        });
    if (result < 0)
        return result;
    if (!found)
        return QZDB_E_FAIL;
    if (!complete)
        return QZDB_E_ROI_INVALID;
    *out = region;
    return QZDB_OK;
}

// ---- every category

int32_t CCategoryList::Create(CCategoryList** out) { return CreateCounted(out); }

CCategoryList::~CCategoryList() { Clear(); }

void CCategoryList::Clear()
{
    // Parents held by children: drop the links first, so that a loop
    // another client made cannot keep its members alive.
    for (CCategory* c : m_ordered)
        c->SetParent(nullptr);
    for (CCategory* c : m_ordered)
        c->Release();
    m_ordered.clear();
    m_cursor = 0;
}

void CCategoryList::Load()
{
    std::map<int32_t, CCategory*> byId;  // one reference each until ordered
    try
    {
        const int32_t result = QueryWithRecovery(kCategoryColumns, [&](FBL::IStatement* s) {
            for (auto& [id, c] : byId)
                c->Release();
            byId.clear();
            while (s->Fetch())
            {
                CCategory* c = new CCategory(s);
                c->AddRef();
                if (!byId.emplace(c->GetID(), c).second)
                    c->Release();
            }
        });
        if (result < 0)
            throw CFBLExtensionException("CCategoryList::Execute_intern", "query failed", result);
    }
    catch (...)
    {
        for (auto& [id, c] : byId)
            c->Release();
        throw;
    }
    Clear();
    std::map<int32_t, std::vector<CCategory*>> children;
    std::vector<CCategory*> roots;
    for (auto& [id, c] : byId)
    {
        auto parent = byId.find(c->GetParentID());
        if (c->GetParentID() != 0 && parent != byId.end() && parent->second != c)
        {
            c->SetParent(parent->second);
            children[c->GetParentID()].push_back(c);
        }
        else
            roots.push_back(c);
    }
    // Parents before children, each level in id order; members of a parent
    // loop (no root above them) follow in id order.
    std::set<int32_t> placed;
    std::function<void(CCategory*)> place = [&](CCategory* c) {
        if (!placed.insert(c->GetID()).second)
            return;
        m_ordered.push_back(c);
        for (CCategory* child : children[c->GetID()])
            place(child);
    };
    for (CCategory* root : roots)
        place(root);
    for (auto& [id, c] : byId)
        place(c);
}

int32_t CCategoryList::Execute(int32_t reload)
{
    if (!m_ordered.empty() && reload == 0)
    {
        m_cursor = 0;
        return QZDB_OK;
    }
    try
    {
        Load();
    }
    catch (const CFBLExtensionException& e)
    {
        return e.GetStatus();
    }
    catch (const FBL::Exception& e)
    {
        LogException(1, "CCategoryList::Execute ", e);
        return QZDB_E_FAIL;
    }
    return QZDB_OK;
}

int32_t CCategoryList::Fetch(CCategory** out)
{
    if (m_cursor >= m_ordered.size())
        return QZDB_E_NO_MORE_ROWS;
    CCategory* c = m_ordered[m_cursor++];
    c->AddRef();
    *out = c;
    return QZDB_OK;
}

// ---- the categories of one file

int32_t CCategoryListForFile::Create(int32_t fileId, CCategoryListForFile** out)
{
    return CreateCounted(out, fileId);
}

int32_t CCategoryListForFile::Execute(int32_t)
{
    std::vector<CRef<CCategory>> rows;
    const int32_t result =
        QueryWithRecovery(std::string(kCategoryColumns) + " INNER JOIN T_CatAssign ON C_CategoryID=C_RefCategoryID WHERE "
                                              "C_RefFileID=" + Decimal(m_fileId) + " ORDER BY C_CategoryID",
              [&](FBL::IStatement* s) {
                  rows.clear();
                  while (s->Fetch())
                      rows.emplace_back(new CCategory(s));
              });
    if (result < 0)
        return result;
    m_rows = std::move(rows);
    m_cursor = 0;
    return QZDB_OK;
}

int32_t CCategoryListForFile::Fetch(CCategory** out)
{
    if (m_cursor >= m_rows.size())
        return QZDB_E_NO_MORE_ROWS;
    CCategory* c = m_rows[m_cursor++].get();
    c->AddRef();
    *out = c;
    return QZDB_OK;
}

}  // namespace drusk::qzdba15
