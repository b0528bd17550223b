#include "foundation/Version.h"

#include <mutex>
#include <string_view>
#include <sys/utsname.h>
#include <vector>

namespace QzOSAL
{
// ---------------------------------------------------------------------------
// QzVersion

QzVersion::QzVersion() { Clear(); }

QzVersion::QzVersion(unsigned major, unsigned minor, unsigned build, unsigned revision)
    : m_parts{major, minor, build, revision}
{
}

QzVersion::QzVersion(const CWideString& text) { Parse(text); }

QzVersion& QzVersion::operator=(const CWideString& text)
{
    Parse(text);
    return *this;
}

void QzVersion::Clear() { m_parts[0] = m_parts[1] = m_parts[2] = m_parts[3] = 0; }

void QzVersion::Parse(const CWideString& text)
{
    Clear();
    std::vector<CWideString> fields;
    text.Split(u'.', fields);
    for (size_t i = 0; i < fields.size() && i < 4; ++i)
        m_parts[i] = fields[i].ToULong(10);
}

CWideString QzVersion::ToString() const
{
    CWideString s;
    s.Format(u"%u.%u.%u.%u", m_parts[0], m_parts[1], m_parts[2], m_parts[3]);
    return s;
}

int QzVersion::Compare(const QzVersion& other) const
{
    for (int i = 0; i < 4; ++i)
        if (m_parts[i] != other.m_parts[i])
            return m_parts[i] < other.m_parts[i] ? -1 : 1;
    return 0;
}

// ---------------------------------------------------------------------------
// The configured Windows version

namespace
{
std::mutex g_emulatedLock;
QzEmulatedWindows g_emulated;

struct Name
{
    int id;
    const char16_t* name;
};

constexpr Name kReleaseNames[] = {
    {1, u"Windows 95"},
    {2, u"Windows 98"},
    {3, u"Windows ME"},
    {4, u"Windows NT 3.51"},
    {5, u"Windows NT 4"},
    {6, u"Windows 2000"},
    {7, u"Windows XP"},
    {8, u"Windows Server 2003"},
    {9, u"Windows Vista"},
    {10, u"Windows Server 2008"},
    {11, u"Windows 7"},
    {12, u"Windows Server 2008 R2"},
    {13, u"Windows 8"},
};

constexpr Name kEditionNames[] = {
    {1, u"Home"},
    {2, u"Professional"},
    {3, u"Business"},
    {4, u"HPC Edition"},
    {5, u"Server Datacenter Full"},
    {6, u"Server Datacenter Full without HyperV"},
    {7, u"Server Datacenter Core"},
    {8, u"Server Datacenter Core without HyperV"},
    {9, u"Server Enterprise"},
    {10, u"Home Basic"},
    {11, u"Home Premium"},
    {12, u"HYPERV Server"},
    {13, u"Home Server"},
    {14, u"Server Medium Business"},
    {15, u"Server Small Business"},
    {16, u"Server Standard"},
    {17, u"Starter"},
    {18, u"Server Storage"},
    {19, u"Ultimate"},
    {20, u"Server Webserver"},
    {21, u"Unlicensed"},
};

// PRODUCT_ value -> edition id.
constexpr struct
{
    uint32_t product;
    int edition;
} kProducts[] = {
    {0x01, 19}, {0x02, 10}, {0x03, 11}, {0x04, 9},  {0x05, 10}, {0x06, 3},  {0x07, 16}, {0x08, 5},
    {0x09, 15}, {0x0A, 9},  {0x0B, 17}, {0x0C, 7},  {0x0D, 16}, {0x0E, 9},  {0x0F, 9},  {0x10, 3},
    {0x11, 20}, {0x12, 4},  {0x13, 13}, {0x14, 18}, {0x15, 18}, {0x16, 18}, {0x17, 18}, {0x18, 15},
    {0x19, 15}, {0x1A, 11}, {0x1B, 9},  {0x1C, 19}, {0x1D, 20}, {0x1E, 14}, {0x1F, 14}, {0x20, 14},
    {0x22, 13}, {0x23, 15}, {0x24, 16}, {0x25, 6},  {0x26, 9},  {0x27, 8},  {0x28, 16}, {0x29, 9},
    {0x2A, 12}, {0x2B, 18}, {0x2C, 18}, {0x2D, 18}, {0x2E, 18}, {0x2F, 17}, {0x30, 2},  {0x31, 2},
    {0x32, 15}, {0x42, 17}, {0x43, 10}, {0x44, 11}, {0x45, 2},  {0x46, 9},  {0x47, 19}, {0xABCDABCD, 21},
};

CWideString Lookup(const Name* table, size_t count, int id)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].id == id)
            return CWideString(table[i].name);
    return CWideString();
}
} // namespace

void SetEmulatedWindows(const QzEmulatedWindows& value)
{
    std::lock_guard<std::mutex> guard(g_emulatedLock);
    g_emulated = value;
}

QzEmulatedWindows GetEmulatedWindows()
{
    std::lock_guard<std::mutex> guard(g_emulatedLock);
    return g_emulated;
}

// ---------------------------------------------------------------------------
// QzOSVersionInfo

QzOSVersionInfo::QzOSVersionInfo()
{
    const QzEmulatedWindows w = GetEmulatedWindows();
    if (!w.available)
        return;
    m_version = QzVersion(w.major, w.minor, 0, 0);
    m_servicePack = QzVersion(w.servicePackMajor, w.servicePackMinor, 0, 0);
}

int QzOSVersionInfoWindows::DetectRelease(uint32_t major, uint32_t minor, uint8_t productType)
{
    const bool workstation = productType == 1;
    if (major == 3 && minor == 51)
        return WindowsNT351;
    if (major == 4 && minor == 0)
        return workstation ? WindowsNT4 : Windows95;
    if (major == 4 && minor == 10 && !workstation)
        return Windows98;
    if (major == 4 && minor == 90 && !workstation)
        return WindowsME;
    if (major == 5 && minor <= 2)
        return Windows2000 + static_cast<int>(minor);
    if (major == 6 && minor == 0)
        return workstation ? WindowsVista : WindowsServer2008;
    if (major == 6 && minor == 1)
        return workstation ? Windows7 : WindowsServer2008R2;
    // 6.2 workstation must come before the catch-all for newer releases, or
    // Windows 8 could never be reported.
    if (major == 6 && minor == 2 && workstation)
        return Windows8;
    if (major > 6 || (major == 6 && minor > 1))
        return Newer;
    return Unknown;
}

int QzOSVersionInfoWindows::EditionFromProductInfo(uint32_t productInfo)
{
    for (const auto& p : kProducts)
        if (p.product == productInfo)
            return p.edition;
    return 0;
}

QzOSVersionInfoWindows::QzOSVersionInfoWindows()
{
    const QzEmulatedWindows w = GetEmulatedWindows();
    if (!w.available)
        return;
    m_release = DetectRelease(w.major, w.minor, w.productType);
    if (w.major == 5 && w.minor == 1)
        m_edition = (w.suiteMask & 0x200) ? 1 : 2;
    else if (w.major == 6)
        m_edition = EditionFromProductInfo(w.productInfo);
}

QzOSVersionInfoWindows::QzOSVersionInfoWindows(int releaseId) : QzOSVersionInfo(NoQuery{})
{
    m_release = releaseId;
    struct Row
    {
        int id;
        unsigned major, minor;
        bool workstation;
    };
    static constexpr Row rows[] = {
        {1, 4, 0, false},  {2, 4, 10, false}, {3, 4, 90, false}, {5, 4, 0, true},  {6, 5, 0, true},
        {7, 5, 1, true},   {8, 5, 2, false},  {9, 6, 0, true},   {10, 6, 0, false}, {11, 6, 1, true},
        {12, 6, 1, false}, {13, 6, 2, true},
    };
    for (const Row& r : rows)
        if (r.id == releaseId)
        {
            m_version = QzVersion(r.major, r.minor, 0, 0);
            m_workstation = r.workstation ? 1 : 0;
        }
}

// ---------------------------------------------------------------------------
// Free functions

CWideString GetOSTypeName(int releaseId)
{
    return Lookup(kReleaseNames, std::size(kReleaseNames), releaseId);
}

CWideString GetOSEditionName(int editionId)
{
    return Lookup(kEditionNames, std::size(kEditionNames), editionId);
}

CWideString GetOSTypeName() { return GetOSTypeName(QzOSVersionInfoWindows().GetType()); }

CWideString GetOSEditionName() { return GetOSEditionName(QzOSVersionInfoWindows().GetEdition()); }

CWideString GetOSText(int detail)
{
    switch (detail)
    {
    case 0:
        return CWideString(u"Windows");
    case 1:
        return GetOSTypeName();
    case 2:
    {
        const QzOSVersionInfoWindows info;
        CWideString text = GetOSTypeName(info.GetType()) + u" " + GetOSEditionName(info.GetEdition());
        text.TrimRight();
        return text;
    }
    default:
        return CWideString(u"unknown");
    }
}

bool Is64BitOS()
{
    utsname name{};
    if (uname(&name) != 0)
        return false;
    const std::string_view machine(name.machine);
    return machine.find("64") != std::string_view::npos || machine == "s390x";
}
} // namespace QzOSAL
