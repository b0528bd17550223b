#pragma once
// A path as the file system gives it, split into the values the database
// stores for it: the volume (serial and location, or the share root), the
// directory without its root and the lower-case file name, each ready to be
// put between apostrophes in SQL.
#include <cstdint>

#include "foundation/WideString.h"

namespace FBL {
class ITransaction;
}

namespace qzdba {

class CDBAccess;

// The text with every apostrophe doubled, for use between apostrophes.
class CSQLString : public CWideString
{
public:
    explicit CSQLString(const CWideString& text);
    explicit CSQLString(const char16_t* text) : CSQLString(CWideString(text)) {}
};

class CDBVolumeInfo
{
public:
    explicit CDBVolumeInfo(const char16_t* path);
    virtual ~CDBVolumeInfo() = default;

    // "C:" for a drive letter, the share root "\\server\share" for a network
    // location; raw text (quote it before it goes into SQL).
    const CWideString& GetDrive() const { return m_drive; }
    // "'...'" literals.
    const CWideString& GetQuotedVolumeName() const { return m_quotedVolumeName; }
    const CWideString& GetQuotedFileSystemName() const { return m_quotedFileSystemName; }
    const CWideString& GetQuotedSerial() const { return m_quotedSerial; }
    uint32_t GetSerial() const { return m_serial; }
    // A TVolumeLocation; 0 when the volume is unknown.
    int32_t GetLocation() const { return m_location; }
    bool HasVolumeData() const { return m_volumeDataFound != 0; }
    // The folder inside the share that a mapped drive letter points at.
    const CWideString& GetUNCPrefix() const { return m_uncPrefix; }

    // The clause that selects the volume's T_Volume row; a location outside
    // 1..4 throws 0x8000000b.
    void AppendVolumeCondition(CWideString& sql) const;

protected:
    CWideString m_drive;
    CWideString m_quotedVolumeName;
    CWideString m_quotedFileSystemName;
    CWideString m_quotedSerial;
    uint32_t m_serial = 0;
    int32_t m_location = 0;
    int32_t m_volumeDataFound = 0;
    CWideString m_uncPrefix;
};

class CDBDirInfo : public CDBVolumeInfo
{
public:
    CDBDirInfo(const char16_t* path, bool pathIsFile);

    // The stored directory ("\Music\Rock\"), apostrophes doubled, between
    // apostrophes.
    const CWideString& GetQuotedDirectory() const { return m_quotedDirectory; }
    // The stored directory as text (apostrophes not doubled).
    const CWideString& GetDirectory() const { return m_directory; }

protected:
    CWideString m_directory;
    CWideString m_quotedDirectory;
};

class CDBFileInfo : public CDBDirInfo
{
public:
    explicit CDBFileInfo(const char16_t* path);

    // The lower-case file name between apostrophes, apostrophes doubled.
    const CWideString& GetQuotedFileName() const { return m_quotedFileName; }
    const CWideString& GetFileName() const { return m_fileName; }
    // A copy of the caller's path.
    const CWideString& GetPath() const { return m_path; }

    // The C_FileID of the file (0 when it has no row), its row made through a
    // writer first when `insert` is set. Without a transaction one of its own
    // runs; a given one is committed and started again after an insert.
    int32_t GetFileID(CDBAccess* connection, bool insert, FBL::ITransaction* transaction) const;

protected:
    CWideString m_fileName;
    CWideString m_quotedFileName;
    CWideString m_path;
};

}  // namespace qzdba
