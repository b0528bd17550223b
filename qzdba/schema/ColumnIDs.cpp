// Internal column ids, their public set and the library's select-list set.
#include "qzdba/schema/ColumnIDs.h"

#include <stdexcept>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

[[noreturn]] void ThrowOutOfRange() { throw std::out_of_range("invalid bitset<N> position"); }

const char16_t* const kStatOpen[] = {u"", u"SUM(", u"MIN(", u"MAX(", u"AVG("};

}  // namespace

void TColumnSet::Add(TInternColumnID id)
{
    if (id == qzdbcolNone)
        return;
    if (id < 0 || id >= kPublicColumnIDCount)
        ThrowOutOfRange();
    m_words[id / 32] |= 1u << (id % 32);
}

bool TColumnSet::Contains(TInternColumnID id) const
{
    if (id < 0 || id >= kPublicColumnIDCount)
        ThrowOutOfRange();
    return (m_words[id / 32] & (1u << (id % 32))) != 0;
}

TColumnSet TColumnSet::Intersect(TInternColumnID id) const
{
    TColumnSet result;
    if (id != qzdbcolNone && Contains(id))
        result.Add(id);
    return result;
}

// ---------------------------------------------------------------------------

CColumnIDs::CColumnIDs(CDBAccess* connection) : m_connection(connection)
{
    if (m_connection != nullptr)
        m_connection->AddRef();
}

CColumnIDs::CColumnIDs(const CColumnIDs& other)
    : m_ids(other.m_ids), m_connection(other.m_connection), m_positionsValid(other.m_positionsValid)
{
    std::copy(std::begin(other.m_positions), std::end(other.m_positions), std::begin(m_positions));
    if (m_connection != nullptr)
        m_connection->AddRef();
}

CColumnIDs& CColumnIDs::operator=(const CColumnIDs& other)
{
    if (this == &other)
        return *this;
    if (other.m_connection != nullptr)
        other.m_connection->AddRef();
    if (m_connection != nullptr)
        m_connection->Release();
    m_connection = other.m_connection;
    m_ids = other.m_ids;
    std::copy(std::begin(other.m_positions), std::end(other.m_positions), std::begin(m_positions));
    m_positionsValid = other.m_positionsValid;
    return *this;
}

CColumnIDs::~CColumnIDs()
{
    if (m_connection != nullptr)
        m_connection->Release();
}

void CColumnIDs::Add(TInternColumnID id)
{
    m_positionsValid = false;
    if (id == qzdbcolNone)
        return;
    if (id < 0 || id >= kColumnIDCount)
        ThrowOutOfRange();
    m_ids.set(static_cast<size_t>(id));
}

void CColumnIDs::Add(const TColumnSet& set)
{
    m_positionsValid = false;
    for (int id = 0; id < kPublicColumnIDCount; ++id)
        if (set.Contains(static_cast<TInternColumnID>(id)))
            m_ids.set(static_cast<size_t>(id));
}

void CColumnIDs::Add(const CColumn* column) { Add(column != nullptr ? column->GetID() : qzdbcolNone); }

CColumnIDs& CColumnIDs::operator|=(const TColumnIDBits& ids)
{
    m_positionsValid = false;
    m_ids |= ids;
    return *this;
}

void CColumnIDs::Remove(const TColumnIDBits& ids)
{
    m_positionsValid = false;
    m_ids &= ~ids;
}

int CColumnIDs::Intersects(const TColumnIDBits& ids) const { return (m_ids & ids).any() ? 1 : 0; }

bool CColumnIDs::Contains(TInternColumnID id) const
{
    if (id < 0 || id >= kColumnIDCount)
        ThrowOutOfRange();
    return m_ids.test(static_cast<size_t>(id));
}

bool CColumnIDs::Contains(const CColumn* column) const { return Contains(column->GetID()); }

int CColumnIDs::GetPosition(TInternColumnID id)
{
    if (!m_positionsValid)
    {
        int counter = 0;
        for (int i = 0; i < kColumnIDCount; ++i)
            m_positions[i] = m_ids.test(static_cast<size_t>(i)) ? static_cast<uint8_t>(++counter) : 255;
        m_positionsValid = true;
    }
    if (id < 0 || id >= kColumnIDCount)
        return 255;
    return m_positions[id];
}

const CColumn* CColumnIDs::ColumnOf(int id) const
{
    CDBDesign* design = m_connection != nullptr ? m_connection->GetDesign() : nullptr;
    const CColumn* column =
        design != nullptr ? design->m_columnsAndTables.GetColumn(static_cast<TInternColumnID>(id)) : nullptr;
    if (column == nullptr)
        throw CFBLExtensionException(CWideString(u"CColumnIDs::GetColumnString"),
                                     CWideString(u"Fatal error: could not get column for Flag"), QZDB_E_FAIL);
    return column;
}

void CColumnIDs::GetColumnString(CWideString& out, int statType) const
{
    bool first = true;
    for (int id = 0; id < kColumnIDCount; ++id)
    {
        if (!m_ids.test(static_cast<size_t>(id)))
            continue;
        if (statType < qzdbstatNone || statType > qzdbstatAvg)
            throw CFBLExtensionException(CWideString(u"CColumnIDs::GetColumnString"),
                                         CWideString(u"unknown stat type"), QZDB_E_INVALIDARG);
        const CColumn* column = ColumnOf(id);
        if (!first)
            out += u",";
        first = false;
        if (statType == qzdbstatNone)
            out += column->GetName();
        else
        {
            out += kStatOpen[statType];
            out += column->GetName();
            out += u")";
        }
    }
}

void CColumnIDs::GetJoinString(CWideString& out, std::set<const char16_t*>* written) const
{
    std::set<const char16_t*> local;
    std::set<const char16_t*>& joins = written != nullptr ? *written : local;
    CDBDesign* design = m_connection != nullptr ? m_connection->GetDesign() : nullptr;
    const char16_t* directoryJoin = nullptr;
    const char16_t* volumeJoin = nullptr;
    if (design != nullptr)
    {
        if (CTable* t = design->m_columnsAndTables.FindTable(u"T_Directory"))
            directoryJoin = t->GetJoin();
        if (CTable* t = design->m_columnsAndTables.FindTable(u"T_Volume"))
            volumeJoin = t->GetJoin();
    }
    for (int id = 0; id < kColumnIDCount; ++id)
    {
        if (!m_ids.test(static_cast<size_t>(id)))
            continue;
        const CColumn* column = ColumnOf(id);
        const char16_t* join = column->GetJoin();
        if (join == nullptr || joins.count(join) != 0)
            continue;
        // The volume's join names C_RefVolumeID of T_Directory.
        if (join == volumeJoin && directoryJoin != nullptr && joins.count(directoryJoin) == 0)
        {
            out += directoryJoin;
            joins.insert(directoryJoin);
        }
        out += join;
        joins.insert(join);
    }
}

}  // namespace qzdba
