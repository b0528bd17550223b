#pragma once
// Triggers of the schema catalogue, and of the objects made at run time.
#include <cstdint>

#include "qzdba/schema/DBDesign.h"

namespace qzdba {

class CTrigger : public CStoredProcedure
{
public:
    // `body` is the text behind "ACTIVE ": timing, event, position and the
    // block.
    CTrigger(int version, const char16_t* name, const char16_t* table, const char16_t* body)
        : CStoredProcedure(version, name, body), m_table(table)
    {
    }

    // Also reads RDB$TRIGGER_INACTIVE from result column 3 (NULL: inactive).
    void SetFound(FBL::IStatement* statement) override;
    void ResetFound() override;
    void Create(FBL::IStatement* statement, CDBAccess* connection) override;
    void Drop(FBL::IStatement* statement) override;

    const char16_t* GetTableName() const { return m_table; }
    // -1 until read from the catalogue.
    int GetInactive() const { return m_inactive; }

private:
    const char16_t* m_table;
    int m_inactive = -1;
};

// Verifies the catalogue's triggers on the calling thread's connection of
// the process-wide map: 0 or a status code.
int32_t VerifyTriggers();

}  // namespace qzdba
