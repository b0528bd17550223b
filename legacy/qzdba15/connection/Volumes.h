#pragma once
// Drusk's narrow build of the volume lookups: which drive root a stored
// volume (serial and location, or share root) is mounted at now, and the
// volume data of a path. It asks the platform's drive map on every call.
#include <cstdint>
#include <string>

namespace drusk::qzdba15 {

enum TVolumeLocation : int32_t
{
    qzdbvlNone = 0,
    qzdbvlLocalFixedHD = 1,
    qzdbvlLocalRemoveable = 2,
    qzdbvlLocalCDROM = 3,
    qzdbvlNetworkDrive = 4,
};

struct CLegacyVolumeData
{
    std::string volumeName;
    std::string fileSystemName;
    uint32_t serial = 0;
    int32_t location = qzdbvlNone;
};

class CVolumeManager
{
public:
    // "X:\" of the drive with that serial and location; 0x80000014 when no
    // drive holds it now (root untouched).
    static int32_t GetDriveRootBySerial(uint32_t serial, int32_t location, std::string& root);
    // "X:\" of the drive mapped to that share root (with or without its
    // trailing backslash, compared without case); 0x80000014 when none.
    static int32_t GetDriveRootByUNC(const std::string& unc, std::string& root);
    // The volume of a drive path ("X:..."); 1 when the drive answered, else 0.
    static int32_t GetVolumeData(const std::string& path, CLegacyVolumeData& out);
};

// Narrow ANSI text <-> UTF-16 (the platform speaks UTF-16).
std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);

}  // namespace drusk::qzdba15
