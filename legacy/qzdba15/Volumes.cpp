#include "legacy/qzdba15/Volumes.h"

#include "foundation/CodePage.h"
#include "legacy/qzdba15/ErrorStatus.h"
#include "platform/Drives.h"

namespace drusk::qzdba15 {
namespace {

int32_t LocationOfType(uint32_t type)
{
    switch (type)
    {
    case platform::DRIVE_FIXED:
        return qzdbvlLocalFixedHD;
    case platform::DRIVE_REMOVABLE:
        return qzdbvlLocalRemoveable;
    case platform::DRIVE_CDROM:
        return qzdbvlLocalCDROM;
    case platform::DRIVE_REMOTE:
        return qzdbvlNetworkDrive;
    default:
        return qzdbvlNone;
    }
}

std::u16string RootOf(int letter) { return std::u16string{char16_t(u'A' + letter), u':', u'\\'}; }

std::u16string WithoutTrailingBackslash(std::u16string s)
{
    while (!s.empty() && s.back() == u'\\')
        s.pop_back();
    return s;
}

}  // namespace

std::u16string Widen(const std::string& text)
{
    std::u16string out;
    QzOSAL::NarrowToUtf16(QzOSAL::GetAnsiCodePage(), text, out);
    return out;
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    QzOSAL::Utf16ToNarrow(QzOSAL::GetAnsiCodePage(), text, out);
    return out;
}

int32_t CVolumeManager::GetDriveRootBySerial(uint32_t serial, int32_t location, std::string& root)
{
    const uint32_t drives = platform::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter)
    {
        if ((drives & (1u << letter)) == 0)
            continue;
        const std::u16string r = RootOf(letter);
        if (LocationOfType(platform::GetDriveType(CWideString(std::u16string_view(r)))) != location)
            continue;
        platform::VolumeInfo info;
        if (platform::GetVolumeInformation(CWideString(std::u16string_view(r)), info) == 0 && info.serial == serial)
        {
            root = Narrow(r);
            return QZDB_OK;
        }
    }
    return QZDB_E_NOT_FOUND;
}

int32_t CVolumeManager::GetDriveRootByUNC(const std::string& unc, std::string& root)
{
    const CWideString wanted(std::u16string_view(WithoutTrailingBackslash(Widen(unc))));
    const uint32_t drives = platform::GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter)
    {
        if ((drives & (1u << letter)) == 0)
            continue;
        const std::u16string r = RootOf(letter);
        if (platform::GetDriveType(CWideString(std::u16string_view(r))) != platform::DRIVE_REMOTE)
            continue;
        CWideString mapped;
        if (platform::GetUniversalName(CWideString(std::u16string_view(r)), mapped) != 0)
            continue;
        if (wanted.CompareNoCase(CWideString(std::u16string_view(WithoutTrailingBackslash(mapped.ToU16String())))) == 0)
        {
            root = Narrow(r);
            return QZDB_OK;
        }
    }
    return QZDB_E_NOT_FOUND;
}

int32_t CVolumeManager::GetVolumeData(const std::string& path, CLegacyVolumeData& out)
{
    if (path.size() < 2 || path[1] != ':')
        return 0;
    const std::u16string r{char16_t(path[0]), u':', u'\\'};
    platform::VolumeInfo info;
    if (platform::GetVolumeInformation(CWideString(std::u16string_view(r)), info) != 0)
        return 0;
    out.volumeName = Narrow(info.label.ToU16String());
    out.fileSystemName = Narrow(info.fileSystem.ToU16String());
    out.serial = info.serial;
    out.location = LocationOfType(platform::GetDriveType(CWideString(std::u16string_view(r))));
    return 1;
}

}  // namespace drusk::qzdba15
