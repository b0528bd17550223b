#pragma once

// Four-part version numbers and the Windows version the system believes it
// runs on. That Windows version is a configured value (default 6.1 service
// pack 1, workstation), never the kernel's: callers branch on Windows
// releases. The platform layer sets it from its configuration.

#include "foundation/WideString.h"

#include <cstdint>

namespace QzOSAL
{
class QzVersion
{
public:
    QzVersion();
    QzVersion(unsigned major, unsigned minor, unsigned build, unsigned revision);
    explicit QzVersion(const CWideString& text);
    QzVersion(const QzVersion&) = default;
    QzVersion& operator=(const QzVersion&) = default;
    QzVersion& operator=(const CWideString& text);
    virtual ~QzVersion() = default;

    // The index (0 most significant .. 3) is not range-tested.
    unsigned GetPart(int index) const { return m_parts[index]; }
    void SetPart(int index, unsigned value) { m_parts[index] = value; }
    void Clear();
    // Fields split at '.' (an empty first field is skipped), read as
    // unsigned decimal numbers; missing fields give 0.
    void Parse(const CWideString& text);
    CWideString ToString() const;

    int Compare(const QzVersion& other) const;
    bool operator==(const QzVersion& o) const { return Compare(o) == 0; }
    bool operator!=(const QzVersion& o) const { return Compare(o) != 0; }
    bool operator<(const QzVersion& o) const { return Compare(o) < 0; }
    bool operator<=(const QzVersion& o) const { return Compare(o) <= 0; }
    bool operator>(const QzVersion& o) const { return Compare(o) > 0; }
    bool operator>=(const QzVersion& o) const { return Compare(o) >= 0; }

private:
    uint32_t m_parts[4];
};

// The Windows version to report.
struct QzEmulatedWindows
{
    bool available = true; // false: the version query fails
    uint32_t major = 6;
    uint32_t minor = 1;
    uint32_t build = 7601;
    uint16_t servicePackMajor = 1;
    uint16_t servicePackMinor = 0;
    uint8_t productType = 1; // 1 workstation, 2 domain controller, 3 server
    uint16_t suiteMask = 0;
    uint32_t productInfo = 0x30; // the PRODUCT_ value; 0x30 is Professional
};

void SetEmulatedWindows(const QzEmulatedWindows& value);
QzEmulatedWindows GetEmulatedWindows();

class QzOSVersionInfo
{
public:
    QzOSVersionInfo();
    QzOSVersionInfo(const QzOSVersionInfo&) = default;
    QzOSVersionInfo& operator=(const QzOSVersionInfo&) = default;
    virtual ~QzOSVersionInfo() = default;

    const QzVersion& GetVersion() const { return m_version; }
    const QzVersion& GetServicePack() const { return m_servicePack; }

    bool operator==(const QzOSVersionInfo& o) const { return m_version == o.m_version; }
    bool operator!=(const QzOSVersionInfo& o) const { return m_version != o.m_version; }
    bool operator<(const QzOSVersionInfo& o) const { return m_version < o.m_version; }
    bool operator<=(const QzOSVersionInfo& o) const { return m_version <= o.m_version; }
    bool operator>(const QzOSVersionInfo& o) const { return m_version > o.m_version; }
    bool operator>=(const QzOSVersionInfo& o) const { return m_version >= o.m_version; }

protected:
    struct NoQuery
    {
    };
    explicit QzOSVersionInfo(NoQuery) {}

    QzVersion m_version;
    QzVersion m_servicePack;
};

class QzOSVersionInfoWindows : public QzOSVersionInfo
{
public:
    enum Release
    {
        Unknown = 0,
        Windows95 = 1,
        Windows98 = 2,
        WindowsME = 3,
        WindowsNT351 = 4,
        WindowsNT4 = 5,
        Windows2000 = 6,
        WindowsXP = 7,
        WindowsServer2003 = 8,
        WindowsVista = 9,
        WindowsServer2008 = 10,
        Windows7 = 11,
        WindowsServer2008R2 = 12,
        Windows8 = 13,
        Newer = 999
    };

    QzOSVersionInfoWindows();
    explicit QzOSVersionInfoWindows(int releaseId);

    int GetType() const { return m_release; }
    int GetEdition() const { return m_edition; }
    bool IsWorkstation() const { return m_workstation != 0; }
    bool IsWin9x() const { return m_release >= 1 && m_release <= 3; }
    bool IsWindows2000() const { return m_release == Windows2000; }
    bool IsWindowsXP() const { return m_release == WindowsXP; }
    bool IsWindowsVista() const { return m_release == WindowsVista; }
    bool IsWindows7() const { return m_release == Windows7; }

    // Release id for a version and product type (1 workstation).
    static int DetectRelease(uint32_t major, uint32_t minor, uint8_t productType);
    // Edition id for a PRODUCT_ value.
    static int EditionFromProductInfo(uint32_t productInfo);

private:
    uint8_t m_workstation = 0;
    int32_t m_edition = 0;
    int32_t m_release = 0;
};

// Display names; empty for an id outside the tables.
CWideString GetOSTypeName(int releaseId);
CWideString GetOSEditionName(int editionId);
// Of the detected release and edition.
CWideString GetOSTypeName();
CWideString GetOSEditionName();
// 0 "Windows"; 1 the release name; 2 release and edition name; else "unknown".
CWideString GetOSText(int detail);
bool Is64BitOS();
} // namespace QzOSAL
