#pragma once
// Legacy categories with their icons and regions of interest, the list of
// every category (parents before their children) and the list of one
// file's categories. Reading paths only: the conversion reads, never writes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/qzdba15/Interfaces.h"

namespace drusk::qzdba15 {

struct TAssignROI
{
    float X1 = 0, Y1 = 0, X2 = 0, Y2 = 0, Angle = 0;
    int32_t AssignFlags = 0;
};

class CBuffer : public CRefCounted<IQZDBA>
{
public:
    explicit CBuffer(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    const uint8_t* GetData() const { return m_bytes.data(); }
    uint32_t GetSize() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    std::vector<uint8_t> m_bytes;
};

class CCategory : public CRefCounted<IQZDBA>
{
public:
    // From a row of "C_CategoryID,C_Category,C_ParentID,C_CategoryFlags,
    // C_CategoryIcon"; throws when the id or the name is NULL.
    explicit CCategory(FBL::IStatement* row);

    const std::string& GetName() const { return m_name; }
    int32_t GetID() const { return m_id; }
    int32_t GetParentID() const { return m_parentId; }
    int32_t GetFlags() const { return m_flags; }
    // Borrowed; the list sets it, else it is read on first use; null for a root.
    CCategory* GetParent();
    void SetParent(CCategory* parent) { m_parent.Reset(parent); }
    // The icon with one reference; 0x80000000 when the category has none.
    int32_t GetIcon(CBuffer** out);
    // The region of this category's assignment to the file; 0x80000000 when
    // the file has no assignment to it, 0x80000021 (out untouched) when the
    // assignment has no region.
    int32_t GetAssignROI(int32_t fileId, TAssignROI* out);

private:
    ~CCategory() override = default;

    int32_t m_id = 0;
    std::string m_name;
    int32_t m_parentId = 0;
    int32_t m_flags = 0;
    CRef<CBuffer> m_icon;
    CRef<CCategory> m_parent;
};

class CCategoryList : public CRefCounted<IQZDBA>
{
public:
    static int32_t Create(CCategoryList** out);
    virtual int32_t Execute(int32_t reload);
    // 0x80000031 after the last category.
    virtual int32_t Fetch(CCategory** out);

protected:
    ~CCategoryList() override;

private:
    void Load();
    void Clear();

    std::vector<CCategory*> m_ordered;  // one reference each, parents first
    size_t m_cursor = 0;
};

class CCategoryListForFile : public CCategoryList
{
public:
    static int32_t Create(int32_t fileId, CCategoryListForFile** out);
    int32_t Execute(int32_t reload) override;
    int32_t Fetch(CCategory** out) override;

    explicit CCategoryListForFile(int32_t fileId) : m_fileId(fileId) {}

private:
    ~CCategoryListForFile() override = default;

    int32_t m_fileId;
    std::vector<CRef<CCategory>> m_rows;
    size_t m_cursor = 0;
};

}  // namespace drusk::qzdba15
