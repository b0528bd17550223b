#include "qzdba/connection/Volumes.h"

#include <string>

#include "platform/Drives.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

TVolumeLocation LocationFromDriveType(uint32_t driveType)
{
    switch (driveType)
    {
    case platform::DRIVE_REMOVABLE:
        return qzdbvlLocalRemoveable;
    case platform::DRIVE_FIXED:
        return qzdbvlLocalFixedHD;
    case platform::DRIVE_REMOTE:
        return qzdbvlNetworkDrive;
    case platform::DRIVE_CDROM:
        return qzdbvlLocalCDROM;
    default:
        return qzdbvlNone;
    }
}

// ---- CDrive

void CDrive::Validate(const char16_t* root)
{
    if (m_valid)
        return;
    if (root != nullptr)
    {
        m_root = root;
        if (!m_root.EndsWith(u"\\") && !m_root.EndsWith(u"/"))
            m_root += u"\\";
    }
    CDBAccess::Log(3, u"qzdba::CDrive::Validate() invalid drive drive: " + m_root + u"\n");
    m_driveType = platform::GetDriveType(m_root);
    platform::VolumeInfo info;
    if (platform::GetVolumeInformation(m_root, info) == 0)
    {
        m_volumeInfo = 1;
        m_volumeName = info.label;
        m_serial = info.serial;
        m_maxComponentLength = info.maxComponentLength;
        m_fileSystemFlags = info.flags;
        m_fileSystemName = info.fileSystem;
    }
    else
        m_volumeInfo = 0;
    m_location = LocationFromDriveType(m_driveType);
    m_valid = 1;
    m_shareRoot.Empty();
    m_uncFolder.Empty();
    if (m_location != qzdbvlNetworkDrive)
        return;
    CWideString universal;
    const uint32_t error = platform::GetUniversalName(m_root, universal);
    if (error != 0)
    {
        m_valid = 0;
        CDBAccess::Log(2, u"WNetGetUniversalName failed! Returned: " + Decimal(error) + u"\n");
        return;
    }
    const QzPath path(universal);
    m_shareRoot = path.GetRoot();
    if (!m_shareRoot.EndsWith(u"\\"))
        m_shareRoot += u"\\";
    m_uncFolder = path.GetDirectory();
    if (m_uncFolder.GetLength() <= 1)
    {
        m_uncFolder.Trim(u"\\/");
    }
    else if (!m_uncFolder.EndsWith(u"\\"))
        m_uncFolder += u"\\";
    // A share path whose last folder came out as a file name.
    if (path.HasFileName())
    {
        if (m_uncFolder.IsEmpty())
            m_uncFolder = u"\\";
        m_uncFolder += path.GetNameExt() + u"\\";
    }
}

void CDrive::ValidateSlot(int index)
{
    if (m_valid)
        return;
    m_root = CWideString(static_cast<char16_t>(u'A' + index), 1) + u":\\";
    Validate(nullptr);
}

void CDrive::Invalidate()
{
    CDBAccess::Log(3, u"qzdba::CDrive::Invalidate() invalid drive drive: " + m_root + u"\n");
    m_valid = 0;
}

int CDrive::GetVolumeData(CWideString* volumeName, uint32_t* serial, uint32_t* maxComponentLength, uint32_t* flags,
                          CWideString* fileSystemName) const
{
    if (!m_valid || !m_volumeInfo)
        return 0;
    if (volumeName != nullptr)
        *volumeName = m_volumeName;
    if (serial != nullptr)
        *serial = m_serial;
    if (maxComponentLength != nullptr)
        *maxComponentLength = m_maxComponentLength;
    if (flags != nullptr)
        *flags = m_fileSystemFlags;
    if (fileSystemName != nullptr)
        *fileSystemName = m_fileSystemName;
    return 1;
}

void CDrive::GetUNCPath(CWideString& out) const
{
    if (m_uncFolder.IsEmpty())
    {
        out = m_shareRoot;
        return;
    }
    CWideString folder = m_uncFolder;
    folder.TrimLeft(u'\\');
    out = m_shareRoot + folder;
}

// ---- CVolumeManager

void CVolumeManager::InsertDriveIntoMaps(CDrive* drive)
{
    if (drive == nullptr || !drive->IsValid() || !drive->HasVolumeInformation())
        return;
    switch (drive->GetLocation())
    {
    case qzdbvlLocalFixedHD:
        m_fixed.emplace(drive->GetSerial(), drive);
        break;
    case qzdbvlLocalRemoveable:
        m_removable.emplace(drive->GetSerial(), drive);
        break;
    case qzdbvlLocalCDROM:
        m_cdrom.emplace(drive->GetSerial(), drive);
        break;
    case qzdbvlNetworkDrive:
    {
        CWideString unc;
        drive->GetUNCPath(unc);
        m_networkDrives.emplace(unc, drive);
        break;
    }
    default:
        CDBAccess::Log(2, u"CVolumeManager::InsertDriveIntoMaps wrong Location: " + Decimal(drive->GetLocation()) +
                              u"\n");
    }
}

void CVolumeManager::ValidateDrives(uint32_t /*driveType*/)
{
    for (int index = 0; index < 26; ++index)
    {
        CDrive& drive = m_drives[index];
        if (drive.IsValid())
            continue;
        drive.ValidateSlot(index);
        if (drive.IsValid())
            InsertDriveIntoMaps(&drive);
    }
}

CDrive* CVolumeManager::FindDriveByUNC(const CWideString& unc)
{
    ValidateDrives();
    auto it = m_networkDrives.find(unc);
    return it != m_networkDrives.end() ? it->second : nullptr;
}

CDrive* CVolumeManager::GetVolumeBySerial(uint32_t serial, int32_t location)
{
    std::map<uint32_t, CDrive*>* map = nullptr;
    switch (location)
    {
    case qzdbvlLocalFixedHD:
        map = &m_fixed;
        break;
    case qzdbvlLocalRemoveable:
        map = &m_removable;
        break;
    case qzdbvlLocalCDROM:
        map = &m_cdrom;
        break;
    default:
        CDBAccess::Log(2, u"CVolumeManager::GetVolumeBySerial! called with wrong location: " + Decimal(location) +
                              u"\n");
        return nullptr;
    }
    ValidateDrives();
    auto it = map->find(serial);
    return it != map->end() ? it->second : nullptr;
}

CDrive* CVolumeManager::GetDriveForPath(const char16_t* path)
{
    if (path == nullptr)
        return nullptr;
    const QzPath p(path);
    if (p.IsUNC())
    {
        CWideString root = p.GetRoot();
        if (!root.EndsWith(u"\\"))
            root += u"\\";
        return FindDriveByUNC(root);
    }
    const int index = p.GetDriveIndex();
    if (index < 0 || index > 25)
        return nullptr;
    ValidateDrives();
    return &m_drives[index];
}

int32_t CVolumeManager::GetDriveRootByUNC(const CWideString& unc, CWideString& root)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = FindDriveByUNC(unc);
    if (drive == nullptr)
        return QZDB_E_NOT_FOUND;
    root = drive->GetRoot();
    return QZDB_OK;
}

int32_t CVolumeManager::GetDriveRootByUNC(const CWideString& unc, QzPath& root)
{
    CWideString text;
    const int32_t result = GetDriveRootByUNC(unc, text);
    if (result == QZDB_OK)
        root.SetPath(text);
    return result;
}

int32_t CVolumeManager::GetDriveRootBySerial(uint32_t serial, int32_t location, CWideString& root)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = GetVolumeBySerial(serial, location);
    if (drive == nullptr)
        return QZDB_E_NOT_FOUND;
    root = drive->GetRoot();
    return QZDB_OK;
}

int32_t CVolumeManager::GetDriveRootBySerial(uint32_t serial, int32_t location, QzPath& root)
{
    CWideString text;
    const int32_t result = GetDriveRootBySerial(serial, location, text);
    if (result == QZDB_OK)
        root.SetPath(text);
    return result;
}

int32_t CVolumeManager::GetUNCLocation(const CWideString& unc)
{
    CCritSectLock lock(m_lock);
    if (CDrive* mapped = FindDriveByUNC(unc))
        return mapped->HasVolumeInformation() ? 1 : 0;
    auto it = m_networkPaths.find(unc);
    if (it != m_networkPaths.end())
        return it->second->HasVolumeInformation() ? 1 : 0;
    auto drive = std::make_unique<CDrive>();
    drive->Validate(unc);
    CWideString key;
    drive->GetUNCPath(key);
    const int32_t result = drive->HasVolumeInformation() ? 1 : 0;
    m_networkPaths.emplace(key, std::move(drive));
    return result;
}

int32_t CVolumeManager::GetVolumeData(const char16_t* path, CWideString* volumeName, uint32_t* serial,
                                      uint32_t* maxComponentLength, uint32_t* flags, CWideString* fileSystemName)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = GetDriveForPath(path);
    if (drive == nullptr)
        return 0;
    return drive->GetVolumeData(volumeName, serial, maxComponentLength, flags, fileSystemName);
}

int32_t CVolumeManager::GetLocation(const char16_t* path)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = GetDriveForPath(path);
    return drive != nullptr ? drive->GetLocation() : qzdbvlNone;
}

int32_t CVolumeManager::GetUNCName(const char16_t* path, CWideString& shareRoot, CWideString& subPath)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = GetDriveForPath(path);
    if (drive == nullptr || !drive->IsValid() || drive->GetLocation() != qzdbvlNetworkDrive)
        return 0;
    shareRoot = drive->GetShareRoot();
    if (!drive->GetUNCFolder().IsEmpty())
    {
        CWideString folder = drive->GetUNCFolder();
        folder.TrimLeft(u'\\');
        subPath = folder + subPath;
    }
    return 1;
}

int32_t CVolumeManager::InvalidateDrive(const char16_t* path)
{
    CCritSectLock lock(m_lock);
    CDrive* drive = GetDriveForPath(path);
    if (drive != nullptr)
    {
        // Only this drive's entry: another drive with the same serial keeps its own.
        auto forget = [&](std::map<uint32_t, CDrive*>& map) {
            auto it = map.find(drive->GetSerial());
            if (it != map.end() && it->second == drive)
                map.erase(it);
        };
        switch (drive->GetLocation())
        {
        case qzdbvlLocalFixedHD:
            forget(m_fixed);
            break;
        case qzdbvlLocalRemoveable:
            forget(m_removable);
            break;
        case qzdbvlLocalCDROM:
            forget(m_cdrom);
            break;
        default:
            break;
        }
        drive->Invalidate();
        return QZDB_OK;
    }
    if (path != nullptr)
        CDBAccess::Log(2, CWideString(u"CVolumeManager::InvalidateDrive! could not get drive nr for ") + path + u"\n");
    m_networkDrives.clear();
    m_fixed.clear();
    m_removable.clear();
    m_cdrom.clear();
    for (CDrive& slot : m_drives)
        slot.Invalidate();
    return QZDB_OK;
}

CVolumeManager& VolumeManager()
{
    static CVolumeManager manager;
    return manager;
}

}  // namespace qzdba
