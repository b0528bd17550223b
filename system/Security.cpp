#include "system/Security.h"

#include "platform/Registry.h"
#include "platform/Win32Error.h"

namespace
{
struct WellKnown
{
    const char16_t* sid;
    uint32_t trusteeType;
};

const WellKnown kAccounts[] = {
    {platform::kSidEveryone, platform::TRUSTEE_IS_WELL_KNOWN_GROUP},
    {platform::kSidLocal, platform::TRUSTEE_IS_WELL_KNOWN_GROUP},
    {platform::kSidCreatorOwner, platform::TRUSTEE_IS_WELL_KNOWN_GROUP},
    {platform::kSidAdministrators, platform::TRUSTEE_IS_GROUP},
    {platform::kSidLocalSystem, platform::TRUSTEE_IS_WELL_KNOWN_GROUP},
};
} // namespace

// ---------------------------------------------------------------------------
// CSID

CSID::CSID(int kind) { Create(kind); }

CSID::~CSID() { Free(); }

bool CSID::Create(int kind)
{
    Free();
    if (kind < 0 || kind >= static_cast<int>(std::size(kAccounts)))
        return false;
    m_sid = kAccounts[kind].sid;
    m_trusteeType = kAccounts[kind].trusteeType;
    return true;
}

void CSID::Free()
{
    m_sid.Empty();
    m_trusteeType = platform::TRUSTEE_IS_INVALID;
}

// ---------------------------------------------------------------------------
// CSecurityAttributes

CSecurityAttributes::CSecurityAttributes() = default;

CSecurityAttributes::CSecurityAttributes(int kind, uint32_t accessPermissions, int accessMode,
                                         uint32_t inheritance, uint16_t controlBits)
{
    AddAccess(kind, accessPermissions, accessMode, inheritance);
    if (controlBits != 0)
        SetControl(controlBits, controlBits);
}

CSecurityAttributes::CSecurityAttributes(const char16_t* objectName, uint32_t objectType)
{
    if (!objectName)
        return;
    platform::SecurityDescriptor read;
    if (platform::GetNamedSecurityInfo(CWideString(objectName), objectType, read) == platform::ERROR_SUCCESS)
        SetFromDescriptor(&read);
}

CSecurityAttributes::CSecurityAttributes(const platform::RegKey& key, uint32_t objectType)
{
    if (!key.IsOpen() || objectType != platform::SE_REGISTRY_KEY)
        return;
    platform::SecurityDescriptor read;
    if (platform::GetKeySecurity(key, read) == platform::ERROR_SUCCESS)
        SetFromDescriptor(&read);
}

CSecurityAttributes::CSecurityAttributes(const platform::SECURITY_ATTRIBUTES* attributes)
{
    if (!attributes || attributes == reinterpret_cast<const platform::SECURITY_ATTRIBUTES*>(-1) ||
        !attributes->lpSecurityDescriptor)
        return;
    SetFromDescriptor(static_cast<const platform::SecurityDescriptor*>(attributes->lpSecurityDescriptor));
}

CSecurityAttributes::~CSecurityAttributes() = default;

bool CSecurityAttributes::AddAccess(const CSID& sid, uint32_t accessPermissions, int accessMode,
                                    uint32_t inheritance)
{
    if (sid.IsEmpty())
        return false;
    platform::ExplicitAccess entry;
    entry.permissions = accessPermissions;
    entry.mode = static_cast<uint32_t>(accessMode);
    entry.inheritance = inheritance;
    entry.trusteeForm = platform::TRUSTEE_IS_SID;
    entry.trusteeType = sid.GetTrusteeType();
    entry.trustee = sid.GetSidText();
    return AddEntry(entry);
}

bool CSecurityAttributes::AddAccess(int kind, uint32_t accessPermissions, int accessMode, uint32_t inheritance)
{
    CSID sid(kind);
    if (sid.IsEmpty())
        return false;
    return AddAccess(sid, accessPermissions, accessMode, inheritance);
}

bool CSecurityAttributes::AddAccessByName(const char16_t* trusteeName, uint32_t accessPermissions, int accessMode,
                                          uint32_t inheritance, uint32_t trusteeType)
{
    if (m_descriptor || !trusteeName)
        return false;
    platform::ExplicitAccess entry;
    entry.permissions = accessPermissions;
    entry.mode = static_cast<uint32_t>(accessMode);
    entry.inheritance = inheritance;
    entry.trusteeForm = platform::TRUSTEE_IS_NAME;
    entry.trusteeType = trusteeType;
    entry.trustee = trusteeName;
    return AddEntry(entry);
}

bool CSecurityAttributes::AddEntry(const platform::ExplicitAccess& entry)
{
    // Merge into a new list and take it only when the merge worked, so a
    // failure leaves the list in use as it was.
    std::vector<platform::AccessEntry> merged;
    const std::vector<platform::AccessEntry>* old =
        m_descriptor && m_descriptor->daclPresent ? &m_descriptor->dacl : nullptr;
    if (platform::SetEntriesInAcl({entry}, old, merged) != platform::ERROR_SUCCESS)
        return false;
    if (!m_descriptor)
        m_descriptor = std::make_unique<platform::SecurityDescriptor>();
    m_descriptor->dacl.swap(merged);
    m_descriptor->daclPresent = true;
    m_descriptor->control =
        static_cast<uint16_t>((m_descriptor->control | platform::SE_DACL_PRESENT) & ~platform::SE_DACL_DEFAULTED);
    return true;
}

bool CSecurityAttributes::SetControl(uint16_t bitsOfInterest, uint16_t bitsToSet)
{
    if (!m_descriptor)
        return false;
    m_descriptor->control = static_cast<uint16_t>((m_descriptor->control & ~bitsOfInterest) |
                                                   (bitsToSet & bitsOfInterest));
    return true;
}

platform::SECURITY_ATTRIBUTES* CSecurityAttributes::GetSecurityAttributes()
{
    if (!m_descriptor)
        return nullptr;
    m_attributes.nLength = sizeof(platform::SECURITY_ATTRIBUTES);
    m_attributes.lpSecurityDescriptor = m_descriptor.get();
    m_attributes.bInheritHandle = 0;
    return &m_attributes;
}

bool CSecurityAttributes::CopyDescriptor(platform::SecurityDescriptor* output) const
{
    if (!output || !m_descriptor)
        return false;
    *output = *m_descriptor;
    return true;
}

uint32_t CSecurityAttributes::SecurityInfo(int protection)
{
    uint32_t info = platform::DACL_SECURITY_INFORMATION;
    if (protection == 1)
        info |= platform::UNPROTECTED_DACL_SECURITY_INFORMATION;
    else if (protection == 2)
        info |= platform::PROTECTED_DACL_SECURITY_INFORMATION;
    return info;
}

bool CSecurityAttributes::ApplyToNamedObject(const char16_t* objectName, uint32_t objectType, int protection) const
{
    // Without a list there is nothing to apply; an absent list would mean
    // "everyone may do anything", which is never what a caller means here.
    if (!objectName || !m_descriptor)
        return false;
    const uint32_t result =
        platform::SetNamedSecurityInfo(CWideString(objectName), objectType, SecurityInfo(protection), *m_descriptor);
    platform::SetLastError(result);
    return result == platform::ERROR_SUCCESS;
}

bool CSecurityAttributes::ApplyToHandle(platform::RegKey* key, uint32_t objectType, int protection) const
{
    if (!key || !key->IsOpen() || objectType != platform::SE_REGISTRY_KEY || !m_descriptor)
        return false;
    const uint32_t result = platform::SetKeySecurity(*key, SecurityInfo(protection), *m_descriptor);
    platform::SetLastError(result);
    return result == platform::ERROR_SUCCESS;
}

uint32_t CSecurityAttributes::GetEffectiveRights(const CSID& sid, uint32_t& mask) const
{
    if (sid.IsEmpty())
        return platform::ERROR_INVALID_HANDLE;
    if (!m_descriptor || !m_descriptor->daclPresent)
        return platform::ERROR_INVALID_PARAMETER;
    return platform::GetEffectiveRightsFromAcl(m_descriptor->dacl, sid.GetSidText(), mask);
}

bool CSecurityAttributes::SetFromDescriptor(const platform::SecurityDescriptor* descriptor)
{
    if (!descriptor)
        return false;
    if (!descriptor->daclPresent && descriptor->owner.IsEmpty() && descriptor->group.IsEmpty())
        return false;
    auto copy = std::make_unique<platform::SecurityDescriptor>(*descriptor);
    copy->control &= static_cast<uint16_t>(~platform::SE_SELF_RELATIVE);
    m_descriptor = std::move(copy);
    return true;
}

bool IsMemberOfBuiltinGroup(uint32_t rid) { return platform::IsMemberOfBuiltinGroup(rid); }
