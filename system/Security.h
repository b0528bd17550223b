#pragma once

// CSID: one well-known account chosen by its kind. CSecurityAttributes: a
// security descriptor whose access list is read from an object or built entry
// by entry, applied to named objects or open keys, asked for effective
// rights, and handed to create calls as a SECURITY_ATTRIBUTES record. The
// model and its meaning on Linux are in platform/Security.h.

#include "foundation/WideString.h"
#include "platform/Security.h"

#include <cstdint>
#include <memory>

namespace platform
{
class RegKey;
}

// Well-known accounts.
enum CSIDKind : int
{
    sidEveryone = 0,
    sidLocal = 1,
    sidCreatorOwner = 2,
    sidAdministrators = 3,
    sidLocalSystem = 4
};

class CSID
{
public:
    explicit CSID(int kind);
    virtual ~CSID();
    CSID(const CSID&) = delete;
    CSID& operator=(const CSID&) = delete;

    // False for a kind outside 0..4; the SID is empty then.
    bool Create(int kind);
    void Free();

    // The SID text ("S-1-1-0"), or null when empty.
    const char16_t* GetSid() const { return m_sid.IsEmpty() ? nullptr : static_cast<const char16_t*>(m_sid); }
    const CWideString& GetSidText() const { return m_sid; }
    uint32_t GetTrusteeType() const { return m_trusteeType; }
    bool IsEmpty() const { return m_sid.IsEmpty(); }

private:
    CWideString m_sid;
    uint32_t m_trusteeType = platform::TRUSTEE_IS_INVALID;
};

class CSecurityAttributes
{
public:
    CSecurityAttributes();
    // One entry for the account, with the descriptor control bits (low 16
    // bits) set when not 0.
    CSecurityAttributes(int kind, uint32_t accessPermissions, int accessMode, uint32_t inheritance,
                        uint16_t controlBits);
    // The access list of a named object; empty when it cannot be read.
    CSecurityAttributes(const char16_t* objectName, uint32_t objectType);
    // The access list of an open registry key; empty when it cannot be read.
    CSecurityAttributes(const platform::RegKey& key, uint32_t objectType);
    // A copy of the descriptor a record points at.
    explicit CSecurityAttributes(const platform::SECURITY_ATTRIBUTES* attributes);
    virtual ~CSecurityAttributes();
    CSecurityAttributes(const CSecurityAttributes&) = delete;
    CSecurityAttributes& operator=(const CSecurityAttributes&) = delete;

    bool AddAccess(const CSID& sid, uint32_t accessPermissions, int accessMode, uint32_t inheritance);
    bool AddAccess(int kind, uint32_t accessPermissions, int accessMode, uint32_t inheritance);
    // Only while there is no descriptor yet.
    bool AddAccessByName(const char16_t* trusteeName, uint32_t accessPermissions, int accessMode,
                         uint32_t inheritance, uint32_t trusteeType);
    // Merges one entry; the list in use changes only when the merge succeeded.
    bool AddEntry(const platform::ExplicitAccess& entry);
    bool SetControl(uint16_t bitsOfInterest, uint16_t bitsToSet);

    // Null when empty; the record stays valid while this object lives.
    platform::SECURITY_ATTRIBUTES* GetSecurityAttributes();
    bool IsEmpty() const { return !m_descriptor; }
    bool CopyDescriptor(platform::SecurityDescriptor* output) const;
    const platform::SecurityDescriptor* GetDescriptor() const { return m_descriptor.get(); }

    // protection: 0 keep, 1 unprotected, 2 protected from inherited entries.
    bool ApplyToNamedObject(const char16_t* objectName, uint32_t objectType, int protection) const;
    bool ApplyToHandle(platform::RegKey* key, uint32_t objectType, int protection) const;

    // 0 with the rights in mask, 6 for an empty SID, 87 without a list.
    uint32_t GetEffectiveRights(const CSID& sid, uint32_t& mask) const;

    bool SetFromDescriptor(const platform::SecurityDescriptor* descriptor);

private:
    static uint32_t SecurityInfo(int protection);

    platform::SECURITY_ATTRIBUTES m_attributes;
    std::unique_ptr<platform::SecurityDescriptor> m_descriptor;
};

// Whether the caller belongs to the built-in group S-1-5-32-<rid>. False when
// membership cannot be established.
bool IsMemberOfBuiltinGroup(uint32_t rid);
