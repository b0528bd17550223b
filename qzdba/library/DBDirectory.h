#pragma once
// Volumes and directories of the catalogue: the volume snapshot, the
// directory object (lookup, pending changes, commit, exclusion, removal) and
// the iterator over flagged directories or one directory's subtree.
#include <cstdint>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"

namespace qzdba {

class CDBAccess;

// Directory flag bits (C_DirectoryFlags).
enum TDirectoryFlags : int32_t
{
    qzdbdfInvisible = 0x1,
    qzdbdfHidden = 0x2,
    qzdbdfExcluded = 0x20,
    qzdbdfWatched = 0x10000,
};

enum TDirectoryType : int32_t
{
    qzdbdtFolder = 0,
    qzdbdtFileEntry = 2,
};

// The longest directory text a lookup accepts.
inline constexpr int kMaxDirectoryText = 252;

class IQZDBVolume : public IQZDBABase
{
public:
    virtual int32_t GetLocation(int32_t* out) = 0;
    virtual int32_t GetVolumeSerial(int32_t* out) = 0;
    virtual int32_t GetVolumeName(CWideString& out) = 0;
    virtual int32_t GetFileSystemName(CWideString& out) = 0;
    virtual int32_t GetDrive(QzPath& out) = 0;
    virtual int32_t GetDrive(CWideString& out) = 0;
    virtual int32_t GetNetworkShare(CWideString& out) = 0;
    virtual int32_t GetVolumeID(int32_t* out) = 0;

    // Lookups on the calling thread's connection of the process-wide map.
    static int32_t ConstructLocalVolume(IQZDBVolume** out, const char16_t* path);
    static int32_t ConstructVolume(IQZDBVolume** out, int32_t location, int32_t serial, const char16_t* drive);
    static int32_t Construct(IQZDBVolume** out, int32_t volumeId);
    static int32_t RemoveVolume(int32_t volumeId);
};

// The drive root under which the volume is mounted now (shared by volumes
// and directories).
int32_t GetVolumeDriveRoot(int32_t status, int32_t location, uint32_t serial, const CWideString& drive,
                           CWideString& root);

// The volume part of volume and directory objects: both answer the volume
// getters from the same row values.
template <class Interface>
class CVolumeData : public CRefCounted<Interface>
{
public:
    int32_t GetLocation(int32_t* out) override
    {
        if (out != nullptr)
            *out = m_location;
        return m_status;
    }
    int32_t GetVolumeSerial(int32_t* out) override
    {
        if (out != nullptr)
            *out = m_serial;
        return m_status;
    }
    int32_t GetVolumeName(CWideString& out) override
    {
        out = m_volumeName;
        return m_status;
    }
    int32_t GetFileSystemName(CWideString& out) override
    {
        out = m_fileSystemName;
        return m_status;
    }
    int32_t GetDrive(CWideString& out) override
    {
        return GetVolumeDriveRoot(m_status, m_location, static_cast<uint32_t>(m_serial), m_drive, out);
    }
    int32_t GetDrive(QzPath& out) override
    {
        CWideString root;
        const int32_t result = GetDrive(root);
        if (result >= 0)
            out.SetPath(root);
        return result;
    }
    int32_t GetNetworkShare(CWideString& out) override
    {
        if (m_location != qzdbvlNetworkDrive)
            return QZDB_E_NOT_NETWORK_VOLUME;
        out = m_drive;
        return m_status;
    }
    int32_t GetVolumeID(int32_t* out) override
    {
        if (out != nullptr)
            *out = m_volumeId;
        return m_status;
    }

protected:
    CVolumeData(int32_t volumeId, int32_t status) : m_volumeId(volumeId), m_status(status) {}

    CWideString m_drive;
    CWideString m_volumeName;
    CWideString m_fileSystemName;
    int32_t m_serial = 0;
    int32_t m_location = qzdbvlNone;
    int32_t m_volumeId;
    int32_t m_status;
};

// A snapshot of one T_Volume row.
class CDBVolume : public CVolumeData<IQZDBVolume>
{
public:
    // A statement positioned on a row of the volume select list.
    explicit CDBVolume(FBL::IStatement* statement);

    void Init(FBL::IStatement* statement);
};

// "SELECT C_Drive,...,C_VolumeID FROM T_Volume WHERE"
extern const char16_t kVolumeSelect[];

class IQZDBDirectory : public IQZDBVolume
{
public:
    virtual int32_t GetDirectory(CWideString& out) = 0;
    virtual int32_t GetPath(QzPath& out) = 0;
    virtual int32_t GetFullPath(CWideString& out) = 0;
    virtual int32_t GetDirectoryType(int32_t* out) = 0;
    virtual int32_t GetFlags(int32_t* out) = 0;
    virtual int32_t GetDirectoryID(int32_t* out) = 0;
    virtual int32_t IsInDB(int32_t* out) = 0;
    virtual int32_t GetFolderCreationTime(int64_t* out) = 0;
    virtual int32_t SetFolderCreationTime(const int64_t* value) = 0;
    virtual int32_t SetUserName(const char16_t* name) = 0;
    virtual int32_t AssignToCurrentUser(int32_t assign, int32_t recursive) = 0;
    virtual int32_t IsAssignedToCurrentUser(int32_t* out) = 0;
    virtual int32_t GetUserName(CWideString& out) = 0;
    virtual int32_t GetUsers(int32_t* onlyCurrentUser, CWideString* names) = 0;
    virtual int32_t SetFlags(int32_t mask) = 0;
    virtual int32_t ClearFlags(int32_t mask) = 0;
    virtual int32_t Commit() = 0;
    virtual int32_t Remove() = 0;

    // On the calling thread's connection of the process-wide map.
    static int32_t ConstructDir(IQZDBDirectory** out, int32_t directoryId);
    static int32_t ConstructLocalDir(IQZDBDirectory** out, const char16_t* folderPath);
};

// "D.C_Directory,...,C_User FROM T_Directory D LEFT JOIN ... T_User ..."
extern const char16_t kDirectorySelect[];

class CDBDirectory : public CVolumeData<IQZDBDirectory>
{
public:
    // A statement positioned on a row of the directory select list.
    CDBDirectory(CDBAccess* connection, FBL::IStatement* statement);
    // A local or UNC folder path, stored or not.
    CDBDirectory(CDBAccess* connection, const char16_t* folderPath);
    // Looks the directory up with the given volume data on the caller's statement.
    CDBDirectory(CDBAccess* connection, const CWideString& directory, int32_t type, const CWideString& drive,
                 const CWideString& volumeName, const CWideString& fileSystemName, int32_t serial, int32_t location,
                 FBL::IStatement* statement);
    ~CDBDirectory() override;
    CDBDirectory(const CDBDirectory&) = delete;
    CDBDirectory& operator=(const CDBDirectory&) = delete;

    // ---- IQZDBVolume

    // ---- IQZDBDirectory
    int32_t GetDirectory(CWideString& out) override;
    int32_t GetPath(QzPath& out) override;
    int32_t GetFullPath(CWideString& out) override;
    int32_t GetDirectoryType(int32_t* out) override;
    int32_t GetFlags(int32_t* out) override;
    int32_t GetDirectoryID(int32_t* out) override;
    int32_t IsInDB(int32_t* out) override;
    int32_t GetFolderCreationTime(int64_t* out) override;
    int32_t SetFolderCreationTime(const int64_t* value) override;
    int32_t SetUserName(const char16_t* name) override;
    int32_t AssignToCurrentUser(int32_t assign, int32_t recursive) override;
    int32_t IsAssignedToCurrentUser(int32_t* out) override;
    int32_t GetUserName(CWideString& out) override;
    int32_t GetUsers(int32_t* onlyCurrentUser, CWideString* names) override;
    int32_t SetFlags(int32_t mask) override;
    int32_t ClearFlags(int32_t mask) override;
    int32_t Commit() override;
    int32_t Remove() override;

    int32_t GetStatus() const { return m_status; }
    // Inserts the row (and missing parents) on the statement when needed.
    int32_t GetDirectoryID_insert(int32_t* out, FBL::IStatement* statement);
    // Inserts when needed and writes the pending changes; throws on failure,
    // never commits.
    void Commit(FBL::IStatement* statement);
    // Deletes the files, then the directories, of the subtree; commits the
    // transaction between the two.
    void Remove(FBL::ITransaction* transaction);

    CDBAccess* GetConnection() const { return m_connection; }

private:
    enum class PendingUser
    {
        eNone,
        eByName,
        eCurrentUserOrNone,
    };

    void ReadRow(FBL::IStatement* statement);
    void Init(const CWideString& directory, int32_t type, const CWideString& drive, const CWideString& volumeName,
              const CWideString& fileSystemName, int32_t serial, int32_t location, FBL::IStatement* statement);
    void InitOnce(FBL::IStatement* statement);
    void LookAtDisk();
    CWideString SubtreeCondition() const;

    CDBAccess* m_connection;
    CWideString m_directory;
    int32_t m_type = qzdbdtFolder;
    int32_t m_flags = 0;
    int32_t m_setMask = 0;
    int32_t m_clearMask = 0;
    int32_t m_directoryId = -1;
    bool m_stored = false;
    CNullable<int64_t> m_creationTime;
    CNullable<int64_t> m_pendingCreationTime;
    int32_t m_parentExcluded = 0;
    bool m_userKnown = false;
    bool m_assignedToCurrent = false;
    PendingUser m_pendingUser = PendingUser::eNone;
    CNullableString m_pendingUserName;
    bool m_assign = false;
    bool m_recursive = false;
    CNullableString m_userName;
};

class IQZDBDirIterator : public IQZDBABase
{
public:
    virtual int32_t Execute() = 0;
    virtual int32_t Fetch(IQZDBDirectory** out) = 0;

    // A subtree iterator (not executed) over a stored folder.
    static int32_t GetSubDirs(IQZDBDirIterator** out, const char16_t* folderPath, int32_t location, int32_t serial,
                              const char16_t* drive);
    static int32_t GetSubDirs(IQZDBDirIterator** out, const char16_t* folderPath);
};

class CDBDirIterator : public CRefCounted<IQZDBDirIterator>
{
public:
    // Directories whose flags match the mask in the given mode.
    CDBDirIterator(CDBAccess* connection, int32_t flags, TDirFlagsMatch mode);
    // The directory itself and every stored directory below it on its volume.
    CDBDirIterator(CDBAccess* connection, IQZDBDirectory* directory);
    ~CDBDirIterator() override;
    CDBDirIterator(const CDBDirIterator&) = delete;
    CDBDirIterator& operator=(const CDBDirIterator&) = delete;

    int32_t Execute() override;
    int32_t Fetch(IQZDBDirectory** out) override;

    const CWideString& GetStatementText() const { return m_sql; }

private:
    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    CWideString m_sql;
    // Set when the text cannot run (an invalid match mode, no directory).
    int32_t m_invalid = 0;
    bool m_executed = false;
    bool m_done = false;
};

}  // namespace qzdba
