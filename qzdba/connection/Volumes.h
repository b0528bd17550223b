#pragma once
// Drives and volumes: the process-wide cache that turns volume identities
// (serial number of a local medium, share root of a network volume) into
// drive roots and paths into volume identities.
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/CritSect.h"
#include "foundation/Path.h"
#include "foundation/WideString.h"

namespace qzdba {

using QzOSAL::QzPath;

// The column C_Location of T_Volume and the location of a drive.
enum TVolumeLocation : int32_t
{
    qzdbvlNone = 0,
    qzdbvlLocalFixedHD = 1,
    qzdbvlLocalRemoveable = 2,
    qzdbvlLocalCDROM = 3,
    qzdbvlNetworkDrive = 4,
};

TVolumeLocation LocationFromDriveType(uint32_t driveType);

class CDrive
{
public:
    CDrive() = default;
    virtual ~CDrive() = default;

    void Validate(const char16_t* root);
    void ValidateSlot(int index);
    void Invalidate();
    // 1 with the outputs filled (each may be null), 0 when not valid or
    // without volume information.
    int GetVolumeData(CWideString* volumeName, uint32_t* serial, uint32_t* maxComponentLength, uint32_t* flags,
                      CWideString* fileSystemName) const;
    TVolumeLocation GetLocation() const { return m_valid ? m_location : qzdbvlNone; }
    // The share root, or the share root joined with the mapped folder.
    void GetUNCPath(CWideString& out) const;

    bool IsValid() const { return m_valid != 0; }
    const CWideString& GetRoot() const { return m_root; }
    const CWideString& GetShareRoot() const { return m_shareRoot; }
    const CWideString& GetUNCFolder() const { return m_uncFolder; }
    uint32_t GetSerial() const { return m_serial; }
    bool HasVolumeInformation() const { return m_volumeInfo != 0; }

private:
    int m_valid = 0;
    CWideString m_root;
    CWideString m_volumeName;
    CWideString m_fileSystemName;
    uint32_t m_driveType = 0;
    uint32_t m_serial = 0;
    uint32_t m_maxComponentLength = 0;
    uint32_t m_fileSystemFlags = 0;
    TVolumeLocation m_location = qzdbvlNone;
    CWideString m_shareRoot;
    CWideString m_uncFolder;
    int m_volumeInfo = 0;
};

// Keys compared without regard to case.
struct NoCaseWideLess
{
    bool operator()(const CWideString& a, const CWideString& b) const { return a.CompareNoCase(b) < 0; }
};

class CVolumeManager
{
public:
    CVolumeManager() = default;
    virtual ~CVolumeManager() = default;
    CVolumeManager(const CVolumeManager&) = delete;
    CVolumeManager& operator=(const CVolumeManager&) = delete;

    // Inner steps: run under the caller's lock.
    void InsertDriveIntoMaps(CDrive* drive);
    void ValidateDrives(uint32_t driveType = 0);
    CDrive* FindDriveByUNC(const CWideString& unc);
    CDrive* GetVolumeBySerial(uint32_t serial, int32_t location);
    CDrive* GetDriveForPath(const char16_t* path);

    // Public lookups: each holds the lock for its whole run.
    int32_t GetDriveRootByUNC(const CWideString& unc, CWideString& root);
    int32_t GetDriveRootByUNC(const CWideString& unc, QzPath& root);
    int32_t GetDriveRootBySerial(uint32_t serial, int32_t location, CWideString& root);
    int32_t GetDriveRootBySerial(uint32_t serial, int32_t location, QzPath& root);
    int32_t GetUNCLocation(const CWideString& unc);
    int32_t GetVolumeData(const char16_t* path, CWideString* volumeName, uint32_t* serial,
                          uint32_t* maxComponentLength, uint32_t* flags, CWideString* fileSystemName);
    int32_t GetLocation(const char16_t* path);
    int32_t GetUNCName(const char16_t* path, CWideString& shareRoot, CWideString& subPath);
    int32_t InvalidateDrive(const char16_t* path);

private:
    CCritSect m_lock;
    CDrive m_drives[26];
    std::map<CWideString, CDrive*, NoCaseWideLess> m_networkDrives;
    std::map<CWideString, std::unique_ptr<CDrive>, NoCaseWideLess> m_networkPaths;
    std::map<uint32_t, CDrive*> m_fixed;
    std::map<uint32_t, CDrive*> m_removable;
    std::map<uint32_t, CDrive*> m_cdrom;
};

// The process-wide volume manager.
CVolumeManager& VolumeManager();

}  // namespace qzdba
