#include "legacy/qzdba15/query/DataSet.h"

#include <new>
#include <sstream>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/connection/Volumes.h"
#include "legacy/qzdba15/library/Category.h"
#include "legacy/qzdba15/query/Read.h"
#include "legacy/qzdba15/query/Statements.h"
#include "legacy/qzdba15/schema/DBDesign.h"

namespace drusk::qzdba15 {

platform::SYSTEMTIME UnpackMediaCreationTime(int64_t v)
{
    platform::SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(v / 100000000000000LL);
    st.wMonth = static_cast<uint16_t>((v % 100000000000000LL) / 1000000000000LL);
    st.wDay = static_cast<uint16_t>((v % 1000000000000LL) / 10000000000LL);
    st.wHour = static_cast<uint16_t>((v % 10000000000LL) / 100000000LL);
    st.wMinute = static_cast<uint16_t>((v % 100000000LL) / 1000000LL);
    st.wSecond = static_cast<uint16_t>((v % 1000000LL) / 10000LL);
    st.wMilliseconds = static_cast<uint16_t>((v % 10000LL) / 10);
    st.wDayOfWeek = static_cast<uint16_t>(v % 10);
    return st;
}

CDataSet::CDataSet(CRead* read) : m_read(read), m_statement(read->Statement())
{
    m_read->AddRef();
    if (m_read->Columns().Bits().Lowest() == col::FileID)
    {
        int32_t id = 0;
        if (!m_statement->Get(1, id))
        {
            m_fileId = id;
            m_fileIdAvailable = true;
        }
    }
}

CDataSet::~CDataSet()
{
    if (m_read != nullptr)
    {
        m_read->ForgetDataSet(this);
        Detach();
    }
}

void CDataSet::Detach()
{
    ReleaseStatement(m_statement, "CDataSet -> Statement destruction throws: ");
    CRead* read = m_read;
    m_read = nullptr;
    if (read != nullptr)
        read->Release();
}

template <class T>
int32_t CDataSet::GetValue(const CQZDBCol& columns, T& out)
{
    if (m_read != nullptr)
    {
        const int position = m_read->Columns().GetPosition(columns);
        if (position > 0)
        {
            try
            {
                T value{};
                if (m_statement->Get(position, value))
                    return QZDB_E_FAIL;
                out = value;
                return QZDB_OK;
            }
            catch (const FBL::Exception& e)
            {
                LogException(1, "CDataSet::GetValue ", e);
                return QZDB_E_FAIL;
            }
        }
    }
    if (!m_fileIdAvailable)
        return QZDB_E_INVALIDARG;
    const CColumn* column = CPredefinedTabs::Instance().Lookup(columns);
    if (column == nullptr)
    {
        CDBAccess::Log(1, "CDataSet::GetValue unknown column");
        return QZDB_E_INVALIDARG;
    }
    CDBAccess::Log(3, "WARNING reduced performance - better use  IQZDBRead::AddColumnOfInterest to add column: " +
                          column->Name());
    // The joins the column needs, not its own clause alone: a volume column
    // is reached through the directory's join.
    std::ostringstream joins;
    CColCollection(column->Bits()).GetJoinString(joins);
    int32_t found = QZDB_E_FAIL;
    const int32_t result = QueryWithRecovery(
        "SELECT " + column->Name() + " FROM T_Files " + joins.str() + " WHERE C_FileID=" + Decimal(m_fileId),
        [&](FBL::IStatement* statement) {
            found = QZDB_E_FAIL;
            T value{};
            if (statement->Fetch() && !statement->Get(1, value))
            {
                out = value;
                found = QZDB_OK;
            }
        });
    return result < 0 ? result : found;
}

namespace {

// A getter of one column into a caller's value.
template <class T>
int32_t Into(CDataSet& row, int id, T* out)
{
    T value{};
    const int32_t result = row.GetValue(Col(id), value);
    if (result >= 0 && out != nullptr)
        *out = value;
    return result;
}

}  // namespace

int32_t CDataSet::GetFileTime(int id, platform::FILETIME* out)
{
    int64_t value = 0;
    const int32_t result = GetValue(Col(id), value);
    if (result >= 0 && out != nullptr)
        *out = platform::ToFileTime(static_cast<uint64_t>(value));
    return result;
}

int32_t CDataSet::GetFileID(int32_t* out) { return Into(*this, col::FileID, out); }
int32_t CDataSet::GetFilename(std::string& out) { return GetValue(Col(col::Filename), out); }
int32_t CDataSet::GetDirectory(std::string& out) { return GetValue(Col(col::Directory), out); }
int32_t CDataSet::GetExtension(std::string& out) { return GetValue(Col(col::Extension), out); }
int32_t CDataSet::GetVolumeName(std::string& out) { return GetValue(Col(col::VolumeName), out); }
int32_t CDataSet::GetFilesystemName(std::string& out) { return GetValue(Col(col::FilesystemName), out); }
int32_t CDataSet::GetVolumeSerial(int32_t* out) { return Into(*this, col::VolumeSerial, out); }
int32_t CDataSet::GetLocation(int32_t* out) { return Into(*this, col::Location, out); }
int32_t CDataSet::GetDirectoryID(int32_t* out) { return Into(*this, col::RefDirectoryID, out); }
int32_t CDataSet::GetVolumeID(int32_t* out) { return Into(*this, col::RefVolumeID, out); }
int32_t CDataSet::GetFilesize(int64_t* out) { return Into(*this, col::Filesize, out); }
int32_t CDataSet::GetLastWriteTime(platform::FILETIME* out) { return GetFileTime(col::LastWriteTime, out); }
int32_t CDataSet::GetJpxLastWrite(platform::FILETIME* out) { return GetFileTime(col::JpxLastWrite, out); }
int32_t CDataSet::GetCreationTime(platform::FILETIME* out) { return GetFileTime(col::CreationTime, out); }
int32_t CDataSet::GetFolderCreationTime(platform::FILETIME* out) { return GetFileTime(col::FolderCreationTm, out); }
int32_t CDataSet::GetBackupTime(platform::FILETIME* out) { return GetFileTime(col::BackupTime, out); }
int32_t CDataSet::GetDirectoryTypeRaw(int32_t* out) { return Into(*this, col::DirectoryType, out); }
int32_t CDataSet::GetDirectoryType(int32_t* out) { return GetDirectoryTypeRaw(out); }
int32_t CDataSet::GetDirectoryFlags(int32_t* out) { return Into(*this, col::DirectoryFlags, out); }
int32_t CDataSet::GetUserSort(int32_t* out) { return Into(*this, col::UserSort, out); }
int32_t CDataSet::GetMediatypeFlags(int32_t* out) { return Into(*this, col::MediatypeFlags, out); }
int32_t CDataSet::GetArtist(std::string& out) { return GetValue(Col(col::Artist), out); }
int32_t CDataSet::GetAlbum(std::string& out) { return GetValue(Col(col::Album), out); }
int32_t CDataSet::GetGenre(std::string& out) { return GetValue(Col(col::Genre), out); }
int32_t CDataSet::GetComment(std::string& out) { return GetValue(Col(col::Comment), out); }
int32_t CDataSet::GetTitle(std::string& out) { return GetValue(Col(col::Title), out); }
int32_t CDataSet::GetTrackNr(int16_t* out) { return Into(*this, col::TrackNr, out); }
int32_t CDataSet::GetYear(int32_t* out) { return Into(*this, col::Year, out); }
int32_t CDataSet::GetArtistID(int32_t* out) { return Into(*this, col::RefArtistID, out); }
int32_t CDataSet::GetAlbumID(int32_t* out) { return Into(*this, col::RefAlbumID, out); }
int32_t CDataSet::GetGenreID(int32_t* out) { return Into(*this, col::RefGenreID, out); }
int32_t CDataSet::GetSPInstr(std::string& out) { return GetValue(Col(col::SPInstr), out); }
int32_t CDataSet::GetSPInstrGroup(std::string& out) { return GetValue(Col(col::SPInstrGroup), out); }
int32_t CDataSet::GetSPStyle(std::string& out) { return GetValue(Col(col::SPStyle), out); }
int32_t CDataSet::GetSPStyleGroup(std::string& out) { return GetValue(Col(col::SPStyleGroup), out); }
int32_t CDataSet::GetSPInstrID(int32_t* out) { return Into(*this, col::RefSPInstrID, out); }
int32_t CDataSet::GetSPInstrGroupID(int32_t* out) { return Into(*this, col::RefSPInstrGroupID, out); }
int32_t CDataSet::GetSPStyleID(int32_t* out) { return Into(*this, col::RefSPStyleID, out); }
int32_t CDataSet::GetSPStyleGroupID(int32_t* out) { return Into(*this, col::RefSPStyleGroupID, out); }
int32_t CDataSet::GetUsageCounter(int32_t* out) { return Into(*this, col::UsageCounter, out); }
int32_t CDataSet::GetStreamlen(int64_t* out) { return Into(*this, col::Streamlen, out); }
int32_t CDataSet::GetAutoLoudness(float* out) { return Into(*this, col::AutoLoudness, out); }
int32_t CDataSet::GetInMarker(int64_t* out) { return Into(*this, col::InMarker, out); }
int32_t CDataSet::GetOutMarker(int64_t* out) { return Into(*this, col::OutMarker, out); }
int32_t CDataSet::GetStreamStart(int64_t* out) { return Into(*this, col::StreamStart, out); }
int32_t CDataSet::GetStreamEnd(int64_t* out) { return Into(*this, col::StreamEnd, out); }
int32_t CDataSet::GetBitrate(float* out) { return Into(*this, col::Bitrate, out); }
int32_t CDataSet::GetBitrateType(int32_t* out) { return Into(*this, col::BitrateType, out); }
int32_t CDataSet::GetAspectRatio(float* out) { return Into(*this, col::AspectRatio, out); }
int32_t CDataSet::GetUser(std::string& out) { return GetValue(Col(col::User), out); }
int32_t CDataSet::GetCatAssignCount(int16_t* out) { return Into(*this, col::CatAssignCount, out); }
int32_t CDataSet::GetCount(int32_t* out) { return Into(*this, col::Count, out); }
int32_t CDataSet::GetLocAudioID(int64_t* out) { return Into(*this, col::LocAudioID, out); }
int32_t CDataSet::GetMediaCreationTimeRaw(int64_t* out) { return Into(*this, col::MediaCreationTm, out); }

// Flags read as a 64-bit integer, their low 32 bits handed out.
int32_t CDataSet::GetLowWord(int id, int32_t* out)
{
    int64_t value = 0;
    const int32_t result = GetValue(Col(id), value);
    if (result >= 0 && out != nullptr)
        *out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return result;
}

int32_t CDataSet::GetFileFlags(int32_t* out) { return GetLowWord(col::FileFlags, out); }
int32_t CDataSet::GetFACFlags(int32_t* out) { return GetLowWord(col::FACFlags, out); }

int32_t CDataSet::GetUserRating(uint8_t* out)
{
    int16_t value = 0;
    const int32_t result = GetValue(Col(col::UserRating), value);
    if (result >= 0 && out != nullptr)
        *out = static_cast<uint8_t>(value & 0xFF);
    return result;
}

int32_t CDataSet::GetMetaDataSource(int32_t* out)
{
    int16_t value = 0;
    if (GetValue(Col(col::MetaDataSource), value) < 0)
        value = 0;
    if (out != nullptr)
        *out = value;
    return QZDB_OK;
}

int32_t CDataSet::GetTempo(float* out)
{
    CQZDBCol both = Col(col::Tempo);
    both.Include(Col(col::TempoInt));
    float value = 0;
    const int32_t result = GetValue(both, value);
    if (result >= 0 && out != nullptr)
        *out = value;
    return result;
}

int32_t CDataSet::GetResolution(int32_t* horizontal, int32_t* vertical)
{
    const int32_t result = Into(*this, col::HRes, horizontal);
    return result < 0 ? result : Into(*this, col::VRes, vertical);
}

int32_t CDataSet::GetLastDBWriteTime(platform::SYSTEMTIME* out)
{
    FBL::Timestamp stamp;
    const int32_t result = GetValue(Col(col::LastDBWriteTime), stamp);
    if (result < 0 || out == nullptr)
        return result;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    stamp.GetDate(&y, &mo, &d);
    stamp.GetTime(&h, &mi, &s);
    *out = platform::SYSTEMTIME{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0, static_cast<uint16_t>(d),
                                static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
    return result;
}

int32_t CDataSet::GetMediaCreationTime(platform::SYSTEMTIME* out)
{
    int64_t packed = 0;
    const int32_t result = GetMediaCreationTimeRaw(&packed);
    if (result >= 0 && out != nullptr)
        *out = UnpackMediaCreationTime(packed);
    return result;
}

int32_t CDataSet::IsOwnedByCurrentUser(int32_t* out)
{
    int16_t owner = 0;
    const int32_t read = GetValue(Col(col::RefUserID), owner);
    if (read < 0)
        return read;
    int32_t user = 0;
    const int32_t result = CDBAccessMap::Instance().GetUserID(user);
    if (out != nullptr)
        *out = user == owner ? 1 : 0;
    return result;
}

int32_t CDataSet::GetLocAudioID2(int64_t* out, int32_t* scanLength, int64_t* version)
{
    int32_t result = Into(*this, col::LocAudioID2, out);
    if (result >= 0 && scanLength != nullptr)
        result = Into(*this, col::AudioID2ScanLen, scanLength);
    if (result >= 0 && version != nullptr)
        result = Into(*this, col::AudioID2Version, version);
    return result;
}

// Locations 1-3: the stored drive, then the root the volume is mounted at
// now (0x80000014 keeps the stored one); 4: the root of a drive mapped to
// the stored share, else 0x80000014 with the text unwritten.
int32_t CDataSet::GetDrive(std::string& out)
{
    return DriveText(out, false);
}

// With `shareWithoutMapping` a share without a mapped drive gives the stored
// share itself (with 0x80000014), for the path forms.
int32_t CDataSet::DriveText(std::string& out, bool shareWithoutMapping)
{
    int32_t location = 0;
    int32_t result = GetLocation(&location);
    if (result < 0)
        return result;
    if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
    {
        int32_t serial = 0;
        if ((result = GetVolumeSerial(&serial)) < 0)
            return result;
        if ((result = GetValue(Col(col::Drive), out)) < 0)
            return result;
        return CVolumeManager::GetDriveRootBySerial(static_cast<uint32_t>(serial), location, out);
    }
    if (location == qzdbvlNetworkDrive)
    {
        std::string unc;
        if ((result = GetValue(Col(col::Drive), unc)) < 0)
            return result;
        result = CVolumeManager::GetDriveRootByUNC(unc, out);
        if (result < 0 && shareWithoutMapping)
            out = unc;
        return result;
    }
    CDBAccess::Log(2, "CDataSet::GetDrive unknown drive");
    return QZDB_E_FAIL;
}

int32_t CDataSet::GetDrive(QzOSAL::QzPath& out)
{
    std::string drive;
    const int32_t result = DriveText(drive, true);
    if (result >= 0 || result == QZDB_E_NOT_FOUND)
        out.SetPath(drive);
    return result;
}

int32_t CDataSet::GetPath(QzOSAL::QzPath& out)
{
    std::string name, directory, drive;
    int32_t result = GetFilename(name);
    if (result < 0)
        return result;
    if ((result = GetDirectory(directory)) < 0)
        return result;
    // A volume that is not mounted now keeps its stored root: the path is
    // still composed, and the soft status tells the caller.
    result = DriveText(drive, true);
    if (result < 0 && result != QZDB_E_NOT_FOUND)
        return result;
    QzOSAL::QzPath path;
    path.SetNameExt(name);
    path.SetDirectory(directory);
    path.SetRoot(drive);
    if (path.GetPath().empty())
        return QZDB_E_FAIL;
    out = path;
    return result;
}

int32_t CDataSet::GetFullPath(std::string& out)
{
    QzOSAL::QzPath path;
    const int32_t result = GetPath(path);
    if (result >= 0 || result == QZDB_E_NOT_FOUND)
        out = path.GetPath();
    return result;
}

int32_t CDataSet::GetNetworkRoot(std::string& out)
{
    int32_t location = 0;
    const int32_t result = GetLocation(&location);
    if (result < 0)
        return result;
    if (location != qzdbvlNetworkDrive)
        return Qzdb15Code(0x80000015);
    return GetValue(Col(col::Drive), out);
}

int32_t CDataSet::GetNetworkRoot(QzOSAL::QzPath& out)
{
    std::string root;
    const int32_t result = GetNetworkRoot(root);
    if (result >= 0)
        out.SetPath(root);
    return result;
}

int32_t CDataSet::GetCategories(CCategoryListForFile** out)
{
    int32_t fileId = 0;
    int32_t result = GetFileID(&fileId);
    if (result < 0)
        return result;
    CCategoryListForFile* list = nullptr;
    if ((result = CCategoryListForFile::Create(fileId, &list)) < 0)
        return result;
    result = list->Execute(1);
    if (result < 0)
    {
        list->Release();
        return result;
    }
    *out = list;
    return result;
}

}  // namespace drusk::qzdba15
