#pragma once
// Legacy conditions (the WHERE part of a read, or a bare expression for a
// trigger body) and database events turned into window messages.
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "legacy/qzdba15/Interfaces.h"
#include "legacy/qzdba15/query/ColumnSet.h"

namespace drusk::qzdba15 {

class CColCollection;
class CWindowEvent;

class CBaseCondition : public CRefCounted<IQZDBA>
{
public:
    explicit CBaseCondition(std::string text = {}) : m_text(std::move(text)) {}
    // "(" text ")".
    int32_t GetText(std::string& out) const;
    // With columns: " T_Files ", their joins, " WHERE (" text ")"; without:
    // "(" text ")".
    virtual std::ostream& WriteSQL(std::ostream& out, const CColCollection* columns) const;
    virtual void Prepare() {}
    virtual void RegisterEvents(CWindowEvent&) {}
    virtual void GetColumnIDs(CQZDBCol& out) const { out = m_columns; }

protected:
    std::string m_text;
    CQZDBCol m_columns;
};

// The file at a local path, by volume, directory and name.
class CLocalFileCnd : public CBaseCondition
{
public:
    explicit CLocalFileCnd(const std::string& path);
    void GetColumnIDs(CQZDBCol& out) const override;
};

// A handler of database events; unregisters itself when destroyed.
class CDBEvent : public FBL::EventInterface
{
public:
    ~CDBEvent() override;
    void Register(const std::string& eventName, FBL::IDatabase* database);
    bool IsRegistered() const { return m_registered != 0; }

private:
    int32_t m_registered = 0;
};

class CWindowEvent : public CDBEvent
{
public:
    void SetTarget(uintptr_t window, uint32_t message, intptr_t argument)
    {
        m_window = window;
        m_message = message;
        m_argument = argument;
    }
    // Kind 1, 2 or 4 for "_INS_", "_UPD_", "_DEL_" (in that order), else 0.
    void HandleEvent(FBL::IDatabase* database, const std::string& name, int32_t count) override;

private:
    uintptr_t m_window = 0;
    uint32_t m_message = 0;
    intptr_t m_argument = 0;
};

// The event kind an event name stands for.
int32_t WatchKindOfEvent(const std::string& name);

}  // namespace drusk::qzdba15
