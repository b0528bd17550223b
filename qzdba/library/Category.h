#pragma once
// Categories: a tree of labels for media files (T_Category), the files put
// into them (T_CatAssign) with an optional region of interest
// (T_CatAssignDesc), the icon buffer, and the lists that hand categories
// out: the whole tree, or the categories of one file.
#include <atomic>
#include <cstdint>
#include <map>

#include "fbl/GDS.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/query/ChangeNotification.h"

namespace qzdba {

class CBaseCondition;
class IQZDBCondition;

// What a category's files are, as a list marked it.
enum TCategoryFileState : int32_t
{
    qzdbcfsNoFiles = 0,
    qzdbcfsHasFiles = 1,
    qzdbcfsMatching = 3,
};

enum TCategoryEventMask : int32_t
{
    qzdbceInsert = 0x1,
    qzdbceUpdate = 0x2,
    qzdbceDelete = 0x4,
};

class IQZDBCategory : public IQZDBABase
{
public:
    virtual const char16_t* GetName() = 0;
    virtual int32_t GetID() = 0;
    virtual int32_t GetParentID() = 0;
    // No reference added; null for a root.
    virtual IQZDBCategory* GetParent() = 0;
    virtual int32_t GetIcon(IQZDBBuffer** out) = 0;
    virtual int32_t GetFlags() = 0;
    virtual int32_t GetFileState() = 0;
    virtual int32_t Delete() = 0;
    virtual int32_t Rename(const char16_t* name) = 0;
    virtual int32_t Relocate(IQZDBCategory* newParent) = 0;
    virtual int32_t SetIcon(IQZDBBuffer* icon) = 0;
    virtual int32_t AssignFile(const char16_t* path, TAssignROI* region) = 0;
    virtual int32_t UnassignFile(const char16_t* path, int32_t recursive) = 0;
    virtual int32_t AssignFile(int32_t fileId, TAssignROI* region) = 0;
    virtual int32_t UnassignFile(int32_t fileId, int32_t recursive) = 0;
    virtual int32_t GetAssignROI(int32_t fileId, TAssignROI* out) = 0;
    virtual int32_t GetAssignROI(const char16_t* path, TAssignROI* out) = 0;
};

class IQZDBCategoryList : public IQZDBABase
{
public:
    virtual int32_t Execute(int32_t reload) = 0;
    virtual int32_t Fetch(IQZDBCategory** out) = 0;
    virtual int32_t GetCategory(int32_t id, IQZDBCategory** out) = 0;
    virtual int32_t WatchEvent(int32_t mask, WindowHandle window, uint32_t message) = 0;
};

// A whole blob, read once.
class CBlobBuffer : public CRefCounted<IQZDBBuffer>
{
public:
    CBlobBuffer(const void* data, uint32_t size);
    // Reads the blob of a result column completely.
    CBlobBuffer(FBL::IStatement* row, int column);
    ~CBlobBuffer() override;
    CBlobBuffer(const CBlobBuffer&) = delete;
    CBlobBuffer& operator=(const CBlobBuffer&) = delete;

    const void* GetData() override { return m_data; }
    uint32_t GetSize() override { return m_size; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

// A region read from six columns (X1, Y1, X2, Y2, angle, flags); valid only
// when none of them was null.
class CROIAssing
{
public:
    CROIAssing(FBL::IStatement* row, int firstColumn, int32_t fileId);

    bool IsValid() const { return m_validationFlags == 0; }
    int32_t GetValidationFlags() const { return m_validationFlags; }
    int32_t GetFileID() const { return m_fileId; }
    const TAssignROI& GetROI() const { return m_roi; }

private:
    TAssignROI m_roi;
    int32_t m_fileId;
    int32_t m_validationFlags = 0;
};

class CCategory : public CRefCounted<IQZDBCategory>
{
public:
    // The longest stored name.
    static constexpr int kMaxNameLength = 179;
    // The largest icon a blob segment holds.
    static constexpr uint32_t kMaxIconSize = 65535;

    // From the first five columns (id, name, parent id, flags, icon); with a
    // file id, the file's region from columns 6 to 11.
    CCategory(CDBAccess* connection, FBL::IStatement* row, const int32_t* fileId = nullptr);
    ~CCategory() override;
    CCategory(const CCategory&) = delete;
    CCategory& operator=(const CCategory&) = delete;

    const char16_t* GetName() override { return m_name.GetString(); }
    int32_t GetID() override { return m_id; }
    int32_t GetParentID() override { return m_parentId; }
    IQZDBCategory* GetParent() override;
    int32_t GetIcon(IQZDBBuffer** out) override;
    int32_t GetFlags() override { return m_flags; }
    int32_t GetFileState() override { return m_fileState; }
    int32_t Delete() override;
    int32_t Rename(const char16_t* name) override;
    int32_t Relocate(IQZDBCategory* newParent) override;
    int32_t SetIcon(IQZDBBuffer* icon) override;
    int32_t AssignFile(const char16_t* path, TAssignROI* region) override;
    int32_t UnassignFile(const char16_t* path, int32_t recursive) override;
    int32_t AssignFile(int32_t fileId, TAssignROI* region) override;
    int32_t UnassignFile(int32_t fileId, int32_t recursive) override;
    int32_t GetAssignROI(int32_t fileId, TAssignROI* out) override;
    int32_t GetAssignROI(const char16_t* path, TAssignROI* out) override;

    // Holds `parent` (counted) as the cached parent.
    void SetParent(CCategory* parent);
    CCategory* GetCachedParent() const { return m_parent; }
    void SetFileState(int32_t state) { m_fileState = state; }

private:
    void DropRegion();
    void AssignFile_intern(FBL::IStatement* statement, int32_t fileId, const TAssignROI* region);
    // The file's id without inserting it; 0 when it has no catalogue entry.
    int32_t LookUpFile(const char16_t* path, int32_t* fileId);

    int32_t m_id = 0;
    int32_t m_parentId = 0;
    CWideString m_name;
    int32_t m_flags = 0;
    int32_t m_fileState = qzdbcfsHasFiles;
    IQZDBBuffer* m_icon = nullptr;
    CCategory* m_parent = nullptr;
    CROIAssing* m_region = nullptr;
    CDBAccess* m_connection;
};

// The whole tree, loaded into memory; optionally marks the categories that
// hold files matching a condition, and posts changes to a window.
class CCategoryList : public CRefCounted<IQZDBCategoryList>
{
public:
    CCategoryList(CDBAccess* connection, IQZDBCondition* condition);
    ~CCategoryList() override;
    CCategoryList(const CCategoryList&) = delete;
    CCategoryList& operator=(const CCategoryList&) = delete;

    int32_t Execute(int32_t reload) override;
    int32_t Fetch(IQZDBCategory** out) override;
    int32_t GetCategory(int32_t id, IQZDBCategory** out) override;
    int32_t WatchEvent(int32_t mask, WindowHandle window, uint32_t message) override;

private:
    void Load();
    void ClearMap();
    int32_t TakeIdOfRow(const char16_t* context);

    CBaseCondition* m_condition = nullptr;
    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    std::map<int32_t, CCategory*> m_categories;
    std::map<int32_t, CCategory*>::iterator m_cursor;
    CDBEventPtr m_event;
};

// The categories of one file, each with the file's region.
class CCategoryListForFile : public CRefCounted<IQZDBCategoryList>
{
public:
    CCategoryListForFile(CDBAccess* connection, int32_t fileId);
    ~CCategoryListForFile() override;
    CCategoryListForFile(const CCategoryListForFile&) = delete;
    CCategoryListForFile& operator=(const CCategoryListForFile&) = delete;

    int32_t Execute(int32_t reload) override;
    int32_t Fetch(IQZDBCategory** out) override;
    int32_t GetCategory(int32_t id, IQZDBCategory** out) override;
    int32_t WatchEvent(int32_t mask, WindowHandle window, uint32_t message) override;

private:
    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    int32_t m_fileId;
    bool m_executed = false;
};

// What the access map's CreateCategory runs on a connection: 0 created, 5
// found, or a failure.
int32_t CreateCategoryOnConnection(CDBAccess* connection, IQZDBCategory** out, const char16_t* name,
                                   IQZDBCategory* parent, IQZDBBuffer* icon, int32_t flags);
// A tree list on `connection`, handed out with one reference.
int32_t CreateCategoryListOnConnection(CDBAccess* connection, IQZDBCondition* condition, IQZDBCategoryList** out);
// The same on the calling thread's connection of the process-wide map.
int32_t QZDBCreateCategoryList(IQZDBCondition* condition, IQZDBCategoryList** out);
// The categories of one file, executed; handed out only when that worked.
int32_t CreateCategoryListForFile(CDBAccess* connection, int32_t fileId, IQZDBCategoryList** out);

}  // namespace qzdba
