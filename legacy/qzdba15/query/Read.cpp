#include "legacy/qzdba15/query/Read.h"

#include <cstdio>
#include <new>
#include <sstream>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/query/DataSet.h"
#include "legacy/qzdba15/query/Statements.h"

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

int32_t CRead::Create(CBaseCondition* condition, CRead** out) { return CreateCounted(out, condition); }

CRead::CRead(CBaseCondition* condition) : m_condition(condition)
{
    if (m_condition)
        m_condition->Prepare();
}

CRead::~CRead()
{
    // An attached data set holds the read: none is left here.
    DropTriggers();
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

// ---- change watching

CReadEventTrigger::CReadEventTrigger(const std::string& base, int32_t kind, const CBaseCondition& condition,
                                     const CColCollection& columns)
    : CTrigger(1, base + (kind == 1 ? "_INS_Trigger" : kind == 2 ? "_UPD_Trigger" : "_DEL_Trigger"),
               "dynamic read trigger", std::string(), "T_Files"),
      m_event(base + (kind == 1 ? "_INS_Event" : kind == 2 ? "_UPD_Event" : "_DEL_Event"))
{
    m_body = Body(kind, m_event, condition, columns);
}

std::string CReadEventTrigger::Body(int32_t kind, const std::string& event, const CBaseCondition& condition,
                                    const CColCollection& columns)
{
    std::ostringstream body;
    if (kind != 2)
    {
        const char* const row = kind == 1 ? "NEW" : "OLD";
        body << (kind == 1 ? "AFTER INSERT" : "BEFORE DELETE")
             << " POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n\t\t\tFOR SELECT C_FileID FROM T_Files "
                "WHERE C_FileID="
             << row << ".C_FileID AND (";
        condition.WriteSQL(body, nullptr);
        body << ") INTO :TEMP\n\t\t\tDO POST_EVENT '" << event << "';\n END;";
        return body.str();
    }
    // The compared columns: the read's, the keys of the tables they come
    // from, the condition's; of T_Files only.
    const CPredefinedTabs& tables = CPredefinedTabs::Instance();
    auto bitsOf = [&tables](const char* table) {
        const auto* t = dynamic_cast<const CTable*>(tables.Find(table));
        return t != nullptr ? t->Bits() : CQZDBCol();
    };
    CQZDBCol compared = columns.Bits();
    const std::pair<const char*, int> keys[] = {
        {"T_Album", col::RefAlbumID}, {"T_Artist", col::RefArtistID}, {"T_Genre", col::RefGenreID},
        {"T_Extension", col::RefExtensionID}};
    for (const auto& [table, key] : keys)
        if ((compared & bitsOf(table)).any())
            compared.set(static_cast<size_t>(key));
    CQZDBCol own;
    condition.GetColumnIDs(own);
    compared |= own;
    compared &= bitsOf("T_Files");
    body << "BEFORE UPDATE POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n";
    for (size_t id = 0; id < compared.size(); ++id)
    {
        if (!compared.test(id))
            continue;
        const CColumn* column = tables.Lookup(CQZDBCol::Of(id));
        if (column == nullptr)
            continue;
        body << "if( NEW." << column->Name() << "!=OLD." << column->Name() << ") THEN POST_EVENT '" << event
             << "';\n";
    }
    body << " END;";
    return body.str();
}

void CReadEventTrigger::Create(FBL::IStatement* statement)
{
    CTrigger::Create(statement);
    m_created = true;
}

void CReadEventTrigger::Drop(FBL::IStatement* statement)
{
    if (m_created)
        CTrigger::Drop(statement);
    m_created = false;
}

void CRead::WatchEvent_intern(int32_t kinds)
{
    FBL::IDatabase* database = ThreadDatabase();
    FBL::Transaction transaction(FBL::TransactionFactory(database, 0, 0, 1, 0));
    if (!transaction)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    transaction->Start();
    FBL::Statement statement = NewStatement(database, transaction.intf(), QZDBA15_SOURCE_LINE());
    statement->Execute("SELECT GEN_ID( G_DynamicObjects, 1) FROM RDB$DATABASE");
    int64_t number = 0;
    if (!statement->Fetch() || statement->Get(1, number))
        throw CFBLExtensionException("CRead::WatchEvent", "no object number", QZDB_E_FAIL);
    char base[32];
    std::snprintf(base, sizeof base, "DYN_SEL_%04i", static_cast<int>(number));
    const int32_t kindsInOrder[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i)
    {
        if ((kinds & kindsInOrder[i]) == 0)
            continue;
        if (m_triggers[i])
            m_triggers[i]->Drop(statement.intf());
        m_triggers[i] = std::make_unique<CReadEventTrigger>(base, kindsInOrder[i], *m_condition.get(), m_columns);
        m_triggers[i]->Create(statement.intf());
    }
    transaction->Commit();
    // Events are defined on committed triggers only.
    for (auto& trigger : m_triggers)
        if (trigger)
            m_event.Register(trigger->EventName(), database);
    m_condition->RegisterEvents(m_event);
    m_eventBase = base;
}

int32_t CRead::WatchEvent(int32_t kinds, uintptr_t window, uint32_t message)
{
    if (!m_condition)
        return QZDB_E_FAIL;
    m_event.SetTarget(window, message, reinterpret_cast<intptr_t>(this));
    if (!m_eventBase.empty())
        return QZDB_OK;
    CErrorStatus status;
    return RunWithRecovery([this, kinds] { WatchEvent_intern(kinds); }, status);
}

void CRead::DropTriggers()
{
    bool any = false;
    for (auto& trigger : m_triggers)
        any = any || (trigger && trigger->Created());
    if (!any)
        return;
    CErrorStatus status;
    RunWithRecovery(
        [this] {
            FBL::IDatabase* database = ThreadDatabase();
            FBL::Transaction transaction(FBL::TransactionFactory(database, 0, 0, 1, 0));
            transaction->Start();
            FBL::Statement statement = NewStatement(database, transaction.intf(), QZDBA15_SOURCE_LINE());
            for (auto& trigger : m_triggers)
                if (trigger)
                    trigger->Drop(statement.intf());
            transaction->Commit();
        },
        status);
}

}  // namespace drusk::qzdba15
