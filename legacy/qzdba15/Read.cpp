#include "legacy/qzdba15/Read.h"

#include <new>
#include <sstream>

#include "legacy/qzdba15/DBAccess.h"
#include "legacy/qzdba15/DBAccessMap.h"
#include "legacy/qzdba15/DataSet.h"
#include "legacy/qzdba15/Statements.h"

namespace drusk::qzdba15 {

CQZDBCol ResolutionSet()
{
    CQZDBCol set = Col(col::HRes);
    return set.Include(Col(col::VRes));
}

CQZDBCol LocationSet()
{
    CQZDBCol set;
    for (int id : {col::Filename, col::Directory, col::Drive, col::VolumeSerial, col::Location})
        set.Include(Col(id));
    return set;
}

int32_t CRead::Create(CBaseCondition* condition, CRead** out)
{
    CRead* read = new (std::nothrow) CRead(condition);
    if (read == nullptr)
        return QZDB_E_OUTOFMEMORY;
    read->AddRef();
    *out = read;
    return QZDB_OK;
}

CRead::CRead(CBaseCondition* condition) : m_condition(condition)
{
    if (m_condition)
        m_condition->Prepare();
}

CRead::~CRead()
{
    // An attached data set holds the read: none is left here.
    ReleaseStatement(m_statement, "~CRead -> Statement destruction throws: ");
    try
    {
        m_transaction.Clear();
    }
    catch (const FBL::Exception& e)
    {
        LogException(2, "~CRead -> Transaction destruction throws: ", e);
    }
}

int32_t CRead::AddColumnOfInterest(const CQZDBCol& columns, int32_t distinct)
{
    if (distinct != 0)
        m_distinct = 1;
    if (!CPredefinedTabs::Instance().IsKnownSet(columns))
        return QZDB_E_FAIL;
    CQZDBCol add = columns;
    if (add.test(col::VolumeName) || add.test(col::VolumeSerial) || add.test(col::FilesystemName))
        add.set(col::Directory);
    m_columns.Include(add);
    return QZDB_OK;
}

void CRead::WriteFrom(std::ostream& out) const
{
    out << " FROM ";
    if (m_condition)
        m_condition->WriteSQL(out, &m_columns);
    else
    {
        out << " T_Files ";
        m_columns.GetJoinString(out);
    }
    out << ";";
}

void CRead::GetStatement(std::ostream& out, int statType) const
{
    out << "SELECT ";
    if (m_distinct != 0)
        out << " DISTINCT ";
    m_columns.GetColumnString(out, statType);
    WriteFrom(out);
}

void CRead::Execute_intern(int statType)
{
    std::ostringstream text;
    GetStatement(text, statType);
    FBL::IDatabase* database = ThreadDatabase();
    if (!m_transaction)
        m_transaction = NewReadTransaction(database, QZDBA15_SOURCE_LINE());
    else if (m_transaction->Started())
    {
        DetachCurrent();
        m_transaction->Commit();
    }
    m_transaction->Start();
    if (!m_statement)
        m_statement = NewStatement(database, m_transaction.intf(), QZDBA15_SOURCE_LINE());
    CDBAccess::Log(3, "Execute_intern: " + text.str());
    m_statement->Prepare(text.str());
    m_statement->Execute();
}

int32_t CRead::Execute(int32_t)
{
    CErrorStatus status;
    return RunWithRecovery([this] { Execute_intern(0); }, status);
}

void CRead::DetachCurrent()
{
    if (m_current != nullptr)
    {
        m_current->Detach();
        m_current = nullptr;
    }
}

void CRead::ForgetDataSet(CDataSet* dataSet)
{
    if (m_current == dataSet)
        m_current = nullptr;
}

int32_t CRead::Fetch(CDataSet** out)
{
    if (!m_statement)
        return QZDB_E_FAIL;
    DetachCurrent();
    try
    {
        if (!m_statement->Fetch())
            return QZDB_E_NO_MORE_ROWS;
        CDataSet* dataSet = CreateDataSet();
        if (dataSet == nullptr)
            return QZDB_E_OUTOFMEMORY;
        dataSet->AddRef();
        m_current = dataSet;
        *out = dataSet;
        return QZDB_OK;
    }
    catch (const FBL::Exception& e)
    {
        LogException(2, "CRead::Fetch", e);
        return QZDB_E_FAIL;
    }
}

CDataSet* CRead::CreateDataSet() { return new (std::nothrow) CDataSet(this); }

void CRead::Count_intern(int32_t* out)
{
    FBL::IDatabase* database = ThreadDatabase();
    FBL::Transaction transaction = NewReadTransaction(database, QZDBA15_SOURCE_LINE());
    transaction->Start();
    FBL::Statement statement = NewStatement(database, transaction.intf(), QZDBA15_SOURCE_LINE());
    if (!m_transaction && !m_statement)
    {
        m_transaction = transaction;
        m_statement = statement;
    }
    std::ostringstream text;
    if (m_distinct == 0)
        text << "SELECT COUNT(*)";
    else
    {
        text << "SELECT ";
        m_columns.GetColumnString(text, 0);
        text << " ";
    }
    if (m_distinct == 0)
        WriteFrom(text);
    else
    {
        std::ostringstream from;
        WriteFrom(from);
        std::string f = from.str();
        f.pop_back();  // the ";" goes behind the grouping
        text << f << " GROUP BY ";
        m_columns.GetColumnString(text, 0);
        text << ";";
    }
    CDBAccess::Log(3, "Execute_intern: " + text.str());
    statement->Execute(text.str());
    int32_t count = 0;
    if (m_distinct == 0)
    {
        if (!statement->Fetch())
            throw CFBLExtensionException("CRead::Count_intern", "no fetch!", QZDB_E_FAIL);
        if (statement->Get(1, count))
            throw CFBLExtensionException("CRead::Count_intern", "get result failed!", QZDB_E_FAIL);
    }
    else
        while (statement->Fetch())
            ++count;
    transaction->Commit();
    *out = count;
}

int32_t CRead::Count(int32_t* out)
{
    CErrorStatus status;
    return RunWithRecovery([this, out] { Count_intern(out); }, status);
}

int32_t CRead::ExecuteAndFetch(CDataSet** out, int statType)
{
    CErrorStatus status;
    int32_t fetched = QZDB_E_FAIL;
    const int32_t result = RunWithRecovery(
        [this, out, statType, &fetched] {
            Execute_intern(statType);
            fetched = Fetch(out);
        },
        status);
    return result < 0 ? result : fetched;
}

int32_t CRead::WatchEvent(int32_t, uintptr_t window, uint32_t message)
{
    if (!m_condition)
        return QZDB_E_FAIL;
    m_event.SetTarget(window, message, reinterpret_cast<intptr_t>(this));
    // The triggers that would post the events are not built in Drusk: the
    // session's reads carry no condition.
    CDBAccess::Log(1, "CRead::WatchEvent: change watching is not available");
    return QZDB_E_FAIL;
}

}  // namespace drusk::qzdba15
