#pragma once
// Change notification: a read's triggers on T_Files post named database
// events; handler objects registered on the connection turn each event into
// a window message or a client callback. Handlers run only inside the
// connection's event dispatch, on the thread that dispatches.
#include <atomic>
#include <cstdint>
#include <utility>

#include "fbl/Database.h"
#include "foundation/WideString.h"
#include "platform/MessageQueue.h"
#include "qzdba/Interfaces.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/schema/DBDesignTriggers.h"

namespace qzdba {

class CDBAccess;
class CBaseCondition;

// What a watch asks for; a delivered notification carries one kind, or 0.
enum TWatchKind : int32_t
{
    qzdbwkInsert = 1,
    qzdbwkUpdate = 2,
    qzdbwkDelete = 4,
};

// The kind an event name stands for: "_INS_", then "_UPD_", then "_DEL_".
int32_t WatchKindOfEvent(const CWideString& eventName);

// ---------------------------------------------------------------------------
// Windows of the process are the platform's message targets: a handle nobody
// registered takes no message.

using platform::IMessageTarget;
using platform::PostWindowMessage;
using platform::RegisterMessageTarget;
using platform::UnregisterMessageTarget;
using platform::WindowHandle;

// ---------------------------------------------------------------------------

class IQZDBRead;

// Implemented by clients that want a call per change.
class IQZDBEventCallback : public IQZDBABase
{
public:
    virtual void OnDBEvent(int32_t kind, IQZDBRead* read) = 0;
};

// A handler of database events, registered on one connection; counted so
// that a read can hold it (AddRef/Release; deleted at 0).
class CDBEvent : public FBL::EventInterface
{
public:
    CDBEvent() = default;
    ~CDBEvent() override;
    CDBEvent(const CDBEvent&) = delete;
    CDBEvent& operator=(const CDBEvent&) = delete;

    // Defines the event on the connection's database with this object as
    // its handler; one object may be registered for several names. Answers
    // what the definition answers: nothing, its failures are raised.
    virtual void Register(const CWideString& eventName, CDBAccess* connection);

    int32_t AddRef() { return ++m_refCount; }
    int32_t Release();
    bool IsRegistered() const { return m_registered != 0; }

private:
    int m_registered = 0;
    CDBAccess* m_connection = nullptr;
    std::atomic<int32_t> m_refCount{0};
};

// Counted holder of a CDBEvent.
class CDBEventPtr
{
public:
    CDBEventPtr() = default;
    explicit CDBEventPtr(CDBEvent* event) : m_event(event)
    {
        if (m_event != nullptr)
            m_event->AddRef();
    }
    CDBEventPtr(const CDBEventPtr& other) : CDBEventPtr(other.m_event) {}
    CDBEventPtr(CDBEventPtr&& other) noexcept : m_event(other.m_event) { other.m_event = nullptr; }
    CDBEventPtr& operator=(CDBEventPtr other) noexcept
    {
        std::swap(m_event, other.m_event);
        return *this;
    }
    ~CDBEventPtr() { Reset(); }
    void Reset()
    {
        if (m_event != nullptr)
            m_event->Release();
        m_event = nullptr;
    }
    CDBEvent* get() const { return m_event; }
    CDBEvent* operator->() const { return m_event; }
    explicit operator bool() const { return m_event != nullptr; }

private:
    CDBEvent* m_event = nullptr;
};

// Posts (message, kind, parameter) to a window; nothing while the window or
// the message is 0.
class CWindowEvent : public CDBEvent
{
public:
    CWindowEvent() = default;
    CWindowEvent(WindowHandle window, uint32_t message, intptr_t parameter)
        : m_window(window), m_message(message), m_parameter(parameter)
    {
    }
    void HandleEvent(FBL::IDatabase* database, const CWideString& name, int count) override;

private:
    WindowHandle m_window = 0;
    uint32_t m_message = 0;
    intptr_t m_parameter = 0;
};

// Calls the client's callback with the kind and the read.
class CCallbackEvent : public CDBEvent
{
public:
    CCallbackEvent(IQZDBEventCallback* callback, IQZDBRead* read);
    ~CCallbackEvent() override;
    void HandleEvent(FBL::IDatabase* database, const CWideString& name, int count) override;

private:
    IQZDBEventCallback* m_callback;
    IQZDBRead* m_read;  // not counted: the read owns this object
};

// The texts a read's trigger is made of; a base so that they exist before
// the trigger object points at them.
struct CReadEventTriggerTexts
{
    CWideString m_eventText;
    CWideString m_triggerText;
    CWideString m_bodyText;
};

// One of a read's DYN_SEL triggers on T_Files: created in the constructor.
class CReadEventTrigger : private CReadEventTriggerTexts, public CTrigger
{
public:
    // `kind` is one of qzdbwkInsert, qzdbwkUpdate, qzdbwkDelete.
    CReadEventTrigger(CDBAccess* connection, const CWideString& baseName, int32_t kind, FBL::IStatement* statement,
                      CBaseCondition* condition, const CColumnIDs& columns);
    ~CReadEventTrigger() override;

    // Drops the trigger, only when this object created it.
    void Drop(FBL::IStatement* statement) override;

    const CWideString& GetEventName() const { return m_eventText; }
    const CWideString& GetTriggerName() const { return m_triggerText; }
    const CWideString& GetBody() const { return m_bodyText; }
    bool IsCreated() const { return m_created; }
    // After a rolled-back transaction the trigger never came to be.
    void ForgetCreated() { m_created = false; }

    // The body a trigger of that kind gets (exposed for tests).
    static CWideString MakeBody(CDBAccess* connection, int32_t kind, const CWideString& eventName,
                                CBaseCondition* condition, const CColumnIDs& columns);

private:
    CDBAccess* m_connection;
    bool m_created = false;
};

}  // namespace qzdba
