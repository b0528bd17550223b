// Splitting a path into the stored volume, directory and file-name values.
#include "qzdba/query/PathSplitter.h"

#include "foundation/Path.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"

namespace qzdba {

using QzOSAL::QzPath;

namespace {

CWideString Quoted(const CWideString& text)
{
    CWideString quoted;
    WriteSQLString(quoted, text);
    return quoted;
}

// The path behind its root ("Music\Rock" of "C:\Music\Rock"); a path
// without a root that ends in a separator loses the root QzPath sees.
CWideString WithoutRoot(const CWideString& path)
{
    const int skip = QzOSAL::ShellPath::SkipRoot(path.View());
    if (skip >= 0)
        return path.Mid(skip);
    const QzPath split(path);
    if (split.HasRoot() && path.StartsWith(split.GetRoot()))
    {
        CWideString rest = path.Mid(split.GetRoot().GetLength());
        rest.TrimLeft(u"\\/");
        return rest;
    }
    return path;
}

}  // namespace

CSQLString::CSQLString(const CWideString& text) : CWideString(text) { Replace(u"'", u"''"); }

CDBVolumeInfo::CDBVolumeInfo(const char16_t* pathText)
{
    const CWideString path(pathText);
    const QzPath split(path);
    CWideString volumeName;
    CWideString fileSystemName;
    if (split.IsUNC())
    {
        m_drive = split.GetRoot();
        m_drive.TrimRight(u'\\');
        m_location = qzdbvlNetworkDrive;
        m_serial = 0;
        m_volumeDataFound = 1;
    }
    else if (!path.IsEmpty())
    {
        CVolumeManager& volumes = VolumeManager();
        m_location = volumes.GetLocation(path);
        m_volumeDataFound = volumes.GetVolumeData(path, &volumeName, &m_serial, nullptr, nullptr, &fileSystemName);
        if (m_location == qzdbvlNetworkDrive)
        {
            // The share root as a UNC path gives it: no trailing backslash.
            volumes.GetUNCName(path, m_drive, m_uncPrefix);
            m_drive.TrimRight(u'\\');
        }
        else
        {
            m_drive = CWideString(path.GetAt(0), 1);
            m_drive += u':';
        }
    }
    m_quotedVolumeName = Quoted(volumeName);
    m_quotedFileSystemName = Quoted(fileSystemName);
    // C_VolumeSerial is a signed integer: a serial above 2^31 is stored negative.
    m_quotedSerial = u"'" + Decimal(static_cast<int32_t>(m_serial)) + u"'";
}

void CDBVolumeInfo::AppendVolumeCondition(CWideString& sql) const
{
    WriteVolumeCondition(sql, m_location, m_serial, m_drive);
}

CDBDirInfo::CDBDirInfo(const char16_t* pathText, bool pathIsFile) : CDBVolumeInfo(pathText)
{
    const CWideString path(pathText);
    CWideString directory = m_uncPrefix;
    if (pathIsFile)
    {
        const CWideString part = QzPath(path).GetDirectory();
        if (part.StartsWith(u"\\") || part.StartsWith(u"/"))
            directory.TrimRight(u"\\/");
        directory += part;
    }
    else
    {
        QzPath::AddBackslash(directory);
        directory += WithoutRoot(path);
    }
    if (!directory.StartsWith(u"\\"))
        directory.Insert(0, u'\\');
    m_directory = directory;
    m_quotedDirectory = Quoted(directory);
}

CDBFileInfo::CDBFileInfo(const char16_t* pathText) : CDBDirInfo(pathText, true), m_path(pathText)
{
    m_fileName = QzPath(m_path).GetNameExt();
    m_fileName.MakeLower();
    m_quotedFileName = Quoted(m_fileName);
}

}  // namespace qzdba
