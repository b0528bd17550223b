#include "legacy/qzdba15/connection/Volumes.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/ErrorStatus.h"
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

// What each drive letter is now: its location and, when it answers, its
// serial or share. Asked for once per row of a read, so the answer is kept
// while the drive map is the same one and for at most two seconds.
struct DriveState
{
    int32_t location = qzdbvlNone;
    bool answered = false;
    uint32_t serial = 0;
    CWideString share;  // remote letters: the share root, no trailing backslash
};

class DriveTable
{
public:
    std::array<DriveState, 26> Now()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto map = platform::CurrentDriveMap();
        const auto now = std::chrono::steady_clock::now();
        if (map != m_map || now - m_taken > std::chrono::seconds(2))
        {
            m_map = map;
            m_taken = now;
            Fill();
        }
        return m_drives;
    }

private:
    void Fill()
    {
        const uint32_t drives = platform::GetLogicalDrives();
        for (int letter = 0; letter < 26; ++letter)
        {
            DriveState& d = m_drives[letter];
            d = DriveState();
            if ((drives & (1u << letter)) == 0)
                continue;
            const std::u16string r = RootOf(letter);
            const CWideString root{std::u16string_view(r)};
            d.location = LocationOfType(platform::GetDriveType(root));
            platform::VolumeInfo info;
            if (d.location == qzdbvlNetworkDrive)
            {
                CWideString mapped;
                d.answered = platform::GetUniversalName(root, mapped) == 0;
                d.share = CWideString(std::u16string_view(WithoutTrailingBackslash(mapped.ToU16String())));
            }
            else if (platform::GetVolumeInformation(root, info) == 0)
            {
                d.answered = true;
                d.serial = info.serial;
            }
        }
    }

    std::mutex m_lock;
    std::shared_ptr<const platform::DriveMap> m_map;
    std::chrono::steady_clock::time_point m_taken;
    std::array<DriveState, 26> m_drives;
};

DriveTable& Drives()
{
    static DriveTable table;
    return table;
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
    const auto drives = Drives().Now();
    for (int letter = 0; letter < 26; ++letter)
    {
        const DriveState& d = drives[letter];
        if (d.answered && d.location == location && location != qzdbvlNetworkDrive && d.serial == serial)
        {
            root = Narrow(RootOf(letter));
            return QZDB_OK;
        }
    }
    return QZDB_E_NOT_FOUND;
}

int32_t CVolumeManager::GetDriveRootByUNC(const std::string& unc, std::string& root)
{
    const CWideString wanted(std::u16string_view(WithoutTrailingBackslash(Widen(unc))));
    const auto drives = Drives().Now();
    for (int letter = 0; letter < 26; ++letter)
    {
        const DriveState& d = drives[letter];
        if (d.answered && d.location == qzdbvlNetworkDrive && wanted.CompareNoCase(d.share) == 0)
        {
            root = Narrow(RootOf(letter));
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
