#pragma once
// Mirrors a move, copy, removal or date change of a file or folder on disk
// into the catalogue: file rows, directory rows and backup records follow
// the file system. Every failure throws (CFBLExtensionException or the
// client layer's exception) into the caller's retry frame; steps that commit
// on their own select what is still there, so a retry finishes the work.
#include <cstdint>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"

namespace qzdba {

class CDBAccess;
class CDBDirInfo;

class CFileSysChange
{
public:
    explicit CFileSysChange(CDBAccess* connection);
    ~CFileSysChange();
    CFileSysChange(const CFileSysChange&) = delete;
    CFileSysChange& operator=(const CFileSysChange&) = delete;

    // Paths as they are on this computer; move flag 1 moves, others copy.
    void LocalFileChange(const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag);
    // Paths below the root of a volume the catalogue knows by id.
    void FileChange(int32_t volumeId, const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag);

    void RefreshFileDate(const QzOSAL::QzPath& path);
    void RemoveFile(int32_t volumeId, const QzOSAL::QzPath& path);
    void RemoveFile(const QzOSAL::QzPath& path);
    void RemoveDir(int32_t volumeId, const QzOSAL::QzPath& folder);
    void RemoveDir(const QzOSAL::QzPath& folder);
    void CopyOrMoveFile(int32_t volumeId, const QzOSAL::QzPath& oldPath, const QzOSAL::QzPath& newPath,
                        int32_t moveFlag);
    void CopyOrMoveFile(const QzOSAL::QzPath& oldPath, const QzOSAL::QzPath& newPath, int32_t moveFlag);
    void CopyOrMoveFileEntry(int32_t fileId, const QzOSAL::QzPath& newPath, int32_t moveFlag);
    void MoveDir(int32_t volumeId, const QzOSAL::QzPath& oldFolder, const QzOSAL::QzPath& newFolder);
    void MoveLocalDir(const QzOSAL::QzPath& oldFolder, const QzOSAL::QzPath& newFolder);
    void CopyDir(int32_t volumeId, const QzOSAL::QzPath& oldFolder, const QzOSAL::QzPath& newFolder);
    void CopyLocalDir(const QzOSAL::QzPath& oldFolder, const QzOSAL::QzPath& newFolder);

private:
    // A transaction started on the connection's database, and a statement on it.
    FBL::Transaction StartTransaction(int accessMode, int lockResolution);
    FBL::Statement NewStatement(FBL::Transaction& transaction);
    void Run(FBL::Statement& statement, const char16_t* context, const CWideString& sql);
    // The id of a local folder's directory row (and of every missing
    // ancestor), inserted when missing; -1 when it cannot be had.
    int32_t GetDirectoryID_insert(FBL::Statement& statement, const QzOSAL::QzPath& folder, int32_t* flags);
    // The same for a folder below the root of a catalogue volume.
    int32_t GetDirectoryID_insert(FBL::Statement& statement, int32_t volumeId, const CWideString& directory,
                                  int32_t* flags);
    int32_t InsertDirectoryChain(FBL::Statement& statement, const CWideString& directory,
                                 const CWideString& volumeArgs, int32_t* flags);
    // A folder's row by one of the two above: below the catalogue volume's
    // root when the path has no root (the volume form), else as a local folder.
    int32_t TargetDirectoryID(FBL::Statement& statement, int32_t volumeId, const QzOSAL::QzPath& folder,
                              int32_t* flags);
    // A volume id below 0 takes the new path as a local path.
    void CopyOrMoveFileEntry(int32_t volumeId, int32_t fileId, const QzOSAL::QzPath& newPath, int32_t moveFlag);
    // The id of a local folder's row, -1 without one.
    int32_t FindDirectoryID(FBL::Statement& statement, const CDBDirInfo& folder);
    // The id of the row of a quoted directory text on a volume clause, -1 without one.
    int32_t FindDirectoryID(FBL::Statement& statement, const CWideString& quotedDirectory,
                            const CWideString& volumeClause);
    void DeleteFileRows(FBL::Statement& statement, int32_t fileId);

    CDBAccess* m_connection;
};

}  // namespace qzdba
