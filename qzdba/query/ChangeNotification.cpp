#include "qzdba/query/ChangeNotification.h"

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

int32_t WatchKindOfEvent(const CWideString& eventName)
{
    if (eventName.Find(u"_INS_") >= 0)
        return qzdbwkInsert;
    if (eventName.Find(u"_UPD_") >= 0)
        return qzdbwkUpdate;
    if (eventName.Find(u"_DEL_") >= 0)
        return qzdbwkDelete;
    return 0;
}

// ---------------------------------------------------------------------------
// Event handlers

CDBEvent::~CDBEvent()
{
    if (m_registered != 0 && m_connection != nullptr)
    {
        CErrorStatus status(QZDB_E_FAIL);
        for (;;)
        {
            try
            {
                m_connection->GetDatabase()->RemoveEventHandler(this);
                break;
            }
            catch (const FBL::Exception& e)
            {
                if (!m_connection->HandleException(e, status) || !status.CanRetry())
                {
                    CDBAccess::Log(1, CWideString(u"CDBEvent::~CDBEvent could not call RemoveEvent"));
                    break;
                }
            }
        }
    }
    if (m_connection != nullptr)
        m_connection->Release();
}

void CDBEvent::Register(const CWideString& eventName, CDBAccess* connection)
{
    if (connection == nullptr)
        throw CFBLExtensionException(CWideString(u"CDBEvent::Register"), CWideString(u"no connection"), QZDB_E_FAIL);
    connection->AddRef();
    if (m_connection != nullptr)
        m_connection->Release();
    m_connection = connection;
    m_connection->GetDatabase()->DefineEvent(eventName, this);
    m_registered = 1;
}

int32_t CDBEvent::Release()
{
    const int32_t left = --m_refCount;
    if (left == 0)
        delete this;
    return left;
}

void CWindowEvent::HandleEvent(FBL::IDatabase*, const CWideString& name, int)
{
    if (m_window == 0 || m_message == 0)
        return;
    PostWindowMessage(m_window, m_message, static_cast<uintptr_t>(WatchKindOfEvent(name)), m_parameter);
}

CCallbackEvent::CCallbackEvent(IQZDBEventCallback* callback, IQZDBRead* read) : m_callback(callback), m_read(read)
{
    if (m_callback != nullptr)
        m_callback->AddRef();
}

CCallbackEvent::~CCallbackEvent()
{
    if (m_callback != nullptr)
        m_callback->Release();
}

void CCallbackEvent::HandleEvent(FBL::IDatabase*, const CWideString& name, int)
{
    if (m_callback != nullptr)
        m_callback->OnDBEvent(WatchKindOfEvent(name), m_read);
}

// ---------------------------------------------------------------------------
// Triggers

namespace {

const char16_t* KindSuffix(int32_t kind)
{
    switch (kind)
    {
    case qzdbwkInsert:
        return u"_INS_";
    case qzdbwkUpdate:
        return u"_UPD_";
    default:
        return u"_DEL_";
    }
}

CReadEventTriggerTexts MakeTexts(CDBAccess* connection, const CWideString& baseName, int32_t kind,
                                 CBaseCondition* condition, const CColumnIDs& columns)
{
    CReadEventTriggerTexts texts;
    texts.m_eventText = baseName + KindSuffix(kind) + u"Event";
    texts.m_triggerText = baseName + KindSuffix(kind) + u"Trigger";
    texts.m_bodyText = CReadEventTrigger::MakeBody(connection, kind, texts.m_eventText, condition, columns);
    return texts;
}

}  // namespace

CWideString CReadEventTrigger::MakeBody(CDBAccess* connection, int32_t kind, const CWideString& eventName,
                                        CBaseCondition* condition, const CColumnIDs& columns)
{
    const CWideString post = CWideString(u"POST_EVENT '") + eventName + u"';\n";
    if (kind == qzdbwkInsert || kind == qzdbwkDelete)
    {
        const bool insert = kind == qzdbwkInsert;
        CWideString body(insert ? u"AFTER INSERT POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n"
                                : u"BEFORE DELETE POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n");
        if (condition != nullptr)
        {
            body += insert ? u"FOR SELECT C_FileID FROM T_Files WHERE C_FileID=NEW.C_FileID AND ("
                           : u"FOR SELECT C_FileID FROM T_Files WHERE C_FileID=OLD.C_FileID AND (";
            condition->WriteSQL(connection, body, nullptr);
            body += u") INTO :TEMP\n\t\t\t\t\t\t\t  DO ";
        }
        body += post;
        body += u" END;";
        return body;
    }

    // Update: every watched column of T_Files, and the reference column of
    // each joined table whose columns are watched.
    CColumnIDs watched(columns);
    CDBDesign* design = connection != nullptr ? connection->GetDesign() : nullptr;
    if (design != nullptr)
    {
        static const struct
        {
            const char16_t* table;
            TInternColumnID reference;
        } kReferences[] = {
            {u"T_Album", qzdbcolRefAlbumID},         {u"T_Artist", qzdbcolRefArtistID},
            {u"T_Genre", qzdbcolRefGenreID},         {u"T_Extension", qzdbcolRefExtensionID},
            {u"T_SourceDesc", qzdbcolRefSourceID},
        };
        for (const auto& reference : kReferences)
        {
            const CTable* table = design->m_columnsAndTables.FindTable(reference.table);
            if (table != nullptr && columns.Intersects(table->GetColumnIDs()))
                watched.Add(reference.reference);
        }
    }
    if (condition != nullptr)
    {
        TColumnSet conditionColumns;
        condition->GetColumnIDs(conditionColumns);
        watched.Add(conditionColumns);
    }
    CWideString body(u"BEFORE UPDATE POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n");
    for (int id = 0; id < kColumnIDCount && design != nullptr; ++id)
    {
        if (!watched.Contains(static_cast<TInternColumnID>(id)))
            continue;
        const CColumn* column = design->m_columnsAndTables.GetColumn(static_cast<TInternColumnID>(id));
        if (column == nullptr || column->GetTable() == nullptr ||
            CWideString(column->GetTable()->GetName()) != CWideString(u"T_Files"))
            continue;
        // IS DISTINCT FROM: a change to or from NULL is a change too.
        body += u"if( NEW.";
        body += column->GetName();
        body += u" IS DISTINCT FROM OLD.";
        body += column->GetName();
        body += u") THEN ";
        body += post;
    }
    body += u" END;";
    return body;
}

CReadEventTrigger::CReadEventTrigger(CDBAccess* connection, const CWideString& baseName, int32_t kind,
                                     FBL::IStatement* statement, CBaseCondition* condition,
                                     const CColumnIDs& columns)
    : CReadEventTriggerTexts(MakeTexts(connection, baseName, kind, condition, columns)),
      CTrigger(1, m_triggerText.GetString(), u"T_Files", m_bodyText.GetString()),
      m_connection(connection)
{
    Create(statement, connection);
    m_created = true;
    if (m_connection != nullptr)
        m_connection->AddRef();
}

CReadEventTrigger::~CReadEventTrigger()
{
    if (m_connection != nullptr)
        m_connection->Release();
}

void CReadEventTrigger::Drop(FBL::IStatement* statement)
{
    if (m_created)
        CTrigger::Drop(statement);
}

}  // namespace qzdba
