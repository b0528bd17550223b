#pragma once
// Special folders by the ids the path class uses (0 application data,
// 1 common application data, 2 common documents, 17 documents, 42 temporary
// folder, 43 program folder, 44 program path, ...), as host folders and as
// Windows paths through the drive map.
//
//   0, 14        $XDG_DATA_HOME, else ~/.local/share
//   13           $XDG_CACHE_HOME, else ~/.cache
//   17, 35       the XDG documents folder, else ~
//   15, 16, 36   the XDG music, pictures and videos folders, else ~
//   8, 9         the XDG desktop folder, else ~/Desktop
//   19           the XDG templates folder, else ~
//   18           ~
//   1            $TELU_ROOT/ProgramData
//   2            $TELU_ROOT/Documents
//   42           $TMPDIR, else /tmp
//   43, 44       the folder and the file of /proc/self/exe
//   ids above 45 count as 8 (desktop); every other id has no folder.
// ~ is $HOME, else the current user's home folder. Each folder can be
// overridden by a REG_SZ or REG_EXPAND_SZ value in HKLM\SYSTEM\Platform\Folders
// named after the id ("0", "17", ...): a host path when it starts with '/',
// else a Windows path.
#include <cstdint>
#include <string>

#include "foundation/WideString.h"

namespace platform {

inline constexpr int kFolderAppData = 0;
inline constexpr int kFolderCommonAppData = 1;
inline constexpr int kFolderCommonDocuments = 2;
inline constexpr int kFolderDesktop = 8;
inline constexpr int kFolderLocalAppData = 14;
inline constexpr int kFolderPersonal = 17;
inline constexpr int kFolderProfile = 18;
inline constexpr int kFolderMyDocuments = 35;
inline constexpr int kFolderTemp = 42;
inline constexpr int kFolderProgram = 43;
inline constexpr int kFolderProgramPath = 44;

// The host folder (for 44 the program file), without trailing slash, whether
// it exists or not; with create, a missing folder is made with its parents.
// Errors: 2 an id without a folder, others from creating it.
uint32_t GetSpecialFolderHostPath(int id, bool create, std::string& out);

// The same as a Windows path without trailing backslash ("C:\home\anna\.local\share").
// 123 when the host folder has no Windows form.
uint32_t GetSpecialFolderPath(int id, bool create, CWideString& out);

// The program file that is running, from /proc/self/exe without " (deleted)".
std::string ProgramHostPath();

}  // namespace platform
