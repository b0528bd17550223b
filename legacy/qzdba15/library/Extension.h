#pragma once
// Legacy extensions and their list (reading only).
#include <cstdint>
#include <optional>
#include <string>

#include "legacy/qzdba15/query/RowIterator.h"

namespace drusk::qzdba15 {

class CExtension : public CRefCounted<IQZDBA>
{
public:
    // From a row of "C_Extension,C_ExtensionID,C_extensionFlags,C_MediatypeFlags".
    explicit CExtension(FBL::IStatement* row);
    // 0x80000000 for a NULL name.
    int32_t GetName(std::string& out) const;
    int32_t GetID() const { return m_id; }
    // C_ExtensionFlags, 0 when NULL.
    int32_t GetExtensionFlags(int32_t* out) const;
    // C_MediatypeFlags; 0x80000000 when NULL.
    int32_t GetMediatypeFlags(int32_t* out) const;

private:
    ~CExtension() override = default;
    std::optional<std::string> m_name;
    int32_t m_id = 0;
    int32_t m_flags = 0;
    std::optional<int32_t> m_mediatypes;
};

class CExtensionList : public CRefCounted<IQZDBA>
{
public:
    static int32_t Create(CExtensionList** out);
    int32_t Execute();
    // 0x80000031 after the last row, 0x80000000 before Execute or on an error.
    int32_t Fetch(CExtension** out);

private:
    ~CExtensionList() override = default;
    CRowQuery m_query;
};

}  // namespace drusk::qzdba15
