#include "platform/SystemCodePage.h"

#include <string>

#include "foundation/CodePage.h"
#include "platform/Registry.h"

namespace platform {

int SystemAnsiCodePage()
{
    constexpr int fallback = QzOSAL::CodePage1252;
    RegKey key;
    if (RegKey::Open(RegRoot::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", KEY_READ, key) != 0)
        return fallback;
    int codePage = 0;
    uint32_t dword = 0;
    CWideString text;
    if (key.GetDword(u"ACP", dword) == 0)
        codePage = static_cast<int>(dword);
    else if (key.GetString(u"ACP", text) == 0)
        codePage = static_cast<int>(text.ToInt64());
    // A code page the conversions cannot use would turn every text into '?'.
    std::u16string probe;
    if (codePage <= 0 || codePage == QzOSAL::CodePageAscii7 || !QzOSAL::NarrowToUtf16(codePage, "A", probe))
        return fallback;
    return codePage;
}

}  // namespace platform
