#include "qzdba/query/DataSet.h"

#include <optional>
#include <set>

#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/Read.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// Each returns true for NULL and then leaves the value as it was.
bool ReadColumn(FBL::IStatement* st, int column, int32_t& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, int64_t& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, int16_t& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, float& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, CWideString& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, FBL::Timestamp& value) { return st->Get(column, value); }
bool ReadColumn(FBL::IStatement* st, int column, platform::FILETIME& value)
{
    int64_t ticks = 0;
    if (st->Get(column, ticks))
        return true;
    value.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(ticks) & 0xffffffffu);
    value.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(ticks) >> 32);
    return false;
}

int32_t StatusOf(const FBL::Exception& e)
{
    if (const auto* own = dynamic_cast<const CFBLExtensionException*>(&e))
        return own->GetStatus();
    return QZDB_E_FAIL;
}

TCategoryListMaker g_categoryListMaker = nullptr;
TFavouriteEntryMaker g_favouriteEntryMaker = nullptr;

}  // namespace

TCategoryListMaker SetCategoryListMaker(TCategoryListMaker maker)
{
    TCategoryListMaker old = g_categoryListMaker;
    g_categoryListMaker = maker;
    return old;
}

TFavouriteEntryMaker SetFavouriteEntryMaker(TFavouriteEntryMaker maker)
{
    TFavouriteEntryMaker old = g_favouriteEntryMaker;
    g_favouriteEntryMaker = maker;
    return old;
}

// ---------------------------------------------------------------------------
// CDataSet_Base

CDataSet_Base::CDataSet_Base(CDataSet_Base* source) : m_source(source)
{
    if (m_source == nullptr)
        return;
    m_source->AddRef();
    if (!m_source->IsColumnSelected(qzdbcolFileID))
        return;
    // C_FileID, when selected, is always the first column.
    FBL::IStatement* statement = m_source->GetStatement();
    int32_t id = 0;
    if (statement != nullptr && !statement->Get(1, id))
        SetFileID(id);
}

CDataSet_Base::~CDataSet_Base()
{
    if (m_source != nullptr)
    {
        if (m_source->m_dependent == this)
            m_source->m_dependent = nullptr;
        m_source->Release();
        m_source = nullptr;
    }
    if (m_ownConnection != nullptr)
        m_ownConnection->Release();
}

FBL::IStatement* CDataSet_Base::GetStatement() { return m_source != nullptr ? m_source->GetStatement() : nullptr; }

CDBAccess* CDataSet_Base::GetDBAccess() { return m_source != nullptr ? m_source->GetDBAccess() : m_ownConnection; }

bool CDataSet_Base::IsColumnSelected(int id) { return m_source != nullptr && m_source->IsColumnSelected(id); }

int CDataSet_Base::GetColumnPosition(int id) { return m_source != nullptr ? m_source->GetColumnPosition(id) : -1; }

int32_t CDataSet_Base::AddRef() { return ++m_refCount; }

int32_t CDataSet_Base::Release()
{
    const int32_t left = --m_refCount;
    if (left == 0)
        delete this;
    return left;
}

void CDataSet_Base::Detach()
{
    if (m_dependent != nullptr)
        m_dependent->Detach();
    if (m_source == nullptr)
        return;
    CDBAccess* connection = m_source->GetDBAccess();
    if (connection != nullptr)
        connection->AddRef();
    if (m_ownConnection != nullptr)
        m_ownConnection->Release();
    m_ownConnection = connection;
    CDataSet_Base* source = m_source;
    m_source = nullptr;
    if (source->m_dependent == this)
        source->m_dependent = nullptr;
    source->Release();
}

template <class T>
int32_t CDataSet_Base::GetValueT(int id, T& value)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = nullptr;
        try
        {
            const int position = GetColumnPosition(id);
            if (position > 0 && position != 255)
            {
                FBL::Statement statement(GetStatement());
                if (!statement)
                    return QZDB_E_FAIL;
                return ReadColumn(statement.intf(), position, value) ? QZDB_E_FAIL : QZDB_OK;
            }
            if (!m_fileIdKnown)
                return QZDB_E_INVALIDARG;
            connection = GetDBAccess();
            if (connection == nullptr)
                return QZDB_E_FAIL;
            CDBAccessRef hold(connection);
            CDBDesign* design = connection->GetDesign();
            const CColumn* column =
                design != nullptr && id >= 0 && id < kColumnIDCount
                    ? design->m_columnsAndTables.GetColumn(static_cast<TInternColumnID>(id))
                    : nullptr;
            if (column == nullptr)
                throw CFBLExtensionException(CWideString(u"CDataSet::GetValue"), CWideString(u"unknown column"),
                                             QZDB_E_INVALIDARG);
            CDBAccess::Log(3, CWideString(u"WARNING reduced performance - better use  "
                                          u"IQZDBRead::AddColumnOfInterest to add column: ") +
                                  column->GetName());
            FBL::IDatabase* database = connection->GetDatabase();
            FBL::Transaction transaction(FBL::TransactionFactory(database, FBL::amRead, FBL::ilConcurrency,
                                                                 FBL::lrWait, 0));
            transaction->Start();
            FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
            // The joins come from a column set of this one column: a volume
            // column is reached through the directory's join as well.
            CColumnIDs one(connection);
            one.Add(static_cast<TInternColumnID>(id));
            CWideString joins;
            std::set<const char16_t*> written;
            one.GetJoinString(joins, &written);
            CWideString sql(u"SELECT ");
            sql += column->GetName();
            sql += u" FROM T_Files ";
            sql += joins;
            sql += u" WHERE C_FileID=";
            sql += Decimal(m_fileId);
            statement->Prepare(sql);
            CDBAccess::Log(3, CWideString(u"Going to execute: ") + sql);
            statement->Execute();
            if (!statement->Fetch())
            {
                statement.Clear();
                transaction->Rollback();
                return QZDB_E_FAIL;
            }
            const bool isNull = ReadColumn(statement.intf(), 1, value);
            statement->Fetch();
            statement.Clear();
            transaction->Commit();
            return isNull ? QZDB_E_FAIL : QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (connection == nullptr)
                return StatusOf(e);
            if (const std::optional<int32_t> result = StatusUnlessRetry(*connection, e, status))
                return *result;
        }
    }
}

int32_t CDataSet_Base::GetValue(int id, int32_t& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, int64_t& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, int16_t& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, float& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, CWideString& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, platform::FILETIME& value) { return GetValueT(id, value); }
int32_t CDataSet_Base::GetValue(int id, FBL::Timestamp& value) { return GetValueT(id, value); }

// ---------------------------------------------------------------------------
// CDataSet

template <class T>
int32_t CDataSet::CopyOnSuccess(int id, T* out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    T value{};
    const int32_t result = GetValue(id, value);
    if (result >= 0)
        *out = value;
    return result;
}

int32_t CDataSet::ReadSystemTime(int id, platform::SYSTEMTIME* out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    FBL::Timestamp timestamp;
    const int32_t result = GetValue(id, timestamp);
    if (result >= 0)
        TimestampToSystemTime(out, timestamp);
    return result;
}

void UnpackMediaTime(int64_t v, platform::SYSTEMTIME& out)
{
    constexpr int64_t e4 = 10000, e6 = 1000000, e8 = 100000000, e10 = 10000000000LL, e12 = 1000000000000LL,
                      e14 = 100000000000000LL;
    out.wYear = static_cast<uint16_t>(v / e14);
    out.wMonth = static_cast<uint16_t>((v % e14) / e12);
    out.wDay = static_cast<uint16_t>((v % e12) / e10);
    out.wHour = static_cast<uint16_t>((v % e10) / e8);
    out.wMinute = static_cast<uint16_t>((v % e8) / e6);
    out.wSecond = static_cast<uint16_t>((v % e6) / e4);
    out.wMilliseconds = static_cast<uint16_t>((v % e4) / 10);
    out.wDayOfWeek = static_cast<uint16_t>(v % 10);
}

int32_t CDataSet::GetFileID(int32_t* id) { return CopyOnSuccess(qzdbcolFileID, id); }
int32_t CDataSet::GetFilename(CWideString& out) { return GetValue(qzdbcolFilename, out); }
int32_t CDataSet::GetDirectory(CWideString& out) { return GetValue(qzdbcolDirectory, out); }
int32_t CDataSet::GetExtension(CWideString& out) { return GetValue(qzdbcolExtension, out); }
int32_t CDataSet::GetVolumeName(CWideString& out) { return GetValue(qzdbcolVolumeName, out); }
int32_t CDataSet::GetFileSystemName(CWideString& out) { return GetValue(qzdbcolFilesystemName, out); }
int32_t CDataSet::GetVolumeSerial(int32_t* serial) { return CopyOnSuccess(qzdbcolVolumeSerial, serial); }
int32_t CDataSet::GetLocation(int32_t* location) { return CopyOnSuccess(qzdbcolLocation, location); }
int32_t CDataSet::GetDirectoryID(int32_t* id) { return CopyOnSuccess(qzdbcolRefDirectoryID, id); }
int32_t CDataSet::GetVolumeID(int32_t* id) { return CopyOnSuccess(qzdbcolRefVolumeID, id); }
int32_t CDataSet::GetFilesize(int64_t* size) { return CopyOnSuccess(qzdbcolFilesize, size); }
int32_t CDataSet::GetLastWriteTime(platform::FILETIME* time) { return CopyOnSuccess(qzdbcolLastWriteTime, time); }
int32_t CDataSet::GetJpxLastWrite(platform::FILETIME* time) { return CopyOnSuccess(qzdbcolJpxLastWrite, time); }
int32_t CDataSet::GetCreationTime(platform::FILETIME* time) { return CopyOnSuccess(qzdbcolCreationTime, time); }
int32_t CDataSet::GetLastDBWriteTime(platform::SYSTEMTIME* time) { return ReadSystemTime(qzdbcolLastDBWriteTime, time); }
int32_t CDataSet::GetLastUseTime(platform::SYSTEMTIME* time) { return ReadSystemTime(qzdbcolLastUseTm, time); }
int32_t CDataSet::GetDBInsertTime(platform::SYSTEMTIME* time) { return ReadSystemTime(qzdbcolDBInsertTm, time); }

int32_t CDataSet::GetDirectoryType(int32_t* type)
{
    if (type == nullptr)
        return QZDB_E_INVALIDARG;
    int32_t value = 0;
    const int32_t result = GetDirectoryTypeValue(&value);
    if (result >= 0)
        *type = value;
    return result;
}

int32_t CDataSet::GetDirectoryFlags(int32_t* flags) { return CopyOnSuccess(qzdbcolDirectoryFlags, flags); }
int32_t CDataSet::GetUserSort(int32_t* sort) { return CopyOnSuccess(qzdbcolUserSort, sort); }
int32_t CDataSet::GetFolderCreationTime(platform::FILETIME* time)
{
    return CopyOnSuccess(qzdbcolFolderCreationTm, time);
}

int32_t CDataSet::GetFileFlags(int32_t* flags)
{
    if (flags == nullptr)
        return QZDB_E_INVALIDARG;
    int64_t value = 0;
    const int32_t result = GetValue(qzdbcolFileFlags, value);
    if (result >= 0)
        *flags = static_cast<int32_t>(static_cast<uint64_t>(value) & 0xffffffffu);
    return result;
}

int32_t CDataSet::GetFACFlags(int32_t* flags)
{
    if (flags == nullptr)
        return QZDB_E_INVALIDARG;
    int64_t value = 0;
    const int32_t result = GetValue(qzdbcolFACFlags, value);
    if (result >= 0)
        *flags = static_cast<int32_t>(static_cast<uint64_t>(value) & 0xffffffffu);
    return result;
}

int32_t CDataSet::GetMediatypeFlags(int32_t* flags) { return CopyOnSuccess(qzdbcolMediatypeFlags, flags); }
int32_t CDataSet::GetArtist(CWideString& out) { return GetValue(qzdbcolArtist, out); }
int32_t CDataSet::GetAlbum(CWideString& out) { return GetValue(qzdbcolAlbum, out); }
int32_t CDataSet::GetGenre(CWideString& out) { return GetValue(qzdbcolGenre, out); }
int32_t CDataSet::GetComment(CWideString& out) { return GetValue(qzdbcolComment, out); }
int32_t CDataSet::GetTitle(CWideString& out) { return GetValue(qzdbcolTitle, out); }
int32_t CDataSet::GetTrackNr(int16_t* track) { return CopyOnSuccess(qzdbcolTrackNr, track); }

int32_t CDataSet::GetMediaCreationTime(platform::SYSTEMTIME* time)
{
    if (time == nullptr)
        return QZDB_E_INVALIDARG;
    int64_t packed = 0;
    const int32_t result = GetMediaCreationTm(&packed);
    if (result >= 0)
        UnpackMediaTime(packed, *time);
    return result;
}

int32_t CDataSet::GetYear(int32_t* year) { return CopyOnSuccess(qzdbcolYear, year); }
int32_t CDataSet::GetArtistID(int32_t* id) { return CopyOnSuccess(qzdbcolRefArtistID, id); }
int32_t CDataSet::GetAlbumID(int32_t* id) { return CopyOnSuccess(qzdbcolRefAlbumID, id); }
int32_t CDataSet::GetGenreID(int32_t* id) { return CopyOnSuccess(qzdbcolRefGenreID, id); }
int32_t CDataSet::GetSPInstr(CWideString& out) { return GetValue(qzdbcolSPInstr, out); }
int32_t CDataSet::GetSPInstrGroup(CWideString& out) { return GetValue(qzdbcolSPInstrGroup, out); }
int32_t CDataSet::GetSPStyle(CWideString& out) { return GetValue(qzdbcolSPStyle, out); }
int32_t CDataSet::GetSPStyleGroup(CWideString& out) { return GetValue(qzdbcolSPStyleGroup, out); }
int32_t CDataSet::GetSPInstrID(int32_t* id) { return CopyOnSuccess(qzdbcolRefSPInstrID, id); }
int32_t CDataSet::GetSPInstrGroupID(int32_t* id) { return CopyOnSuccess(qzdbcolRefSPInstrGroupID, id); }
int32_t CDataSet::GetSPStyleID(int32_t* id) { return CopyOnSuccess(qzdbcolRefSPStyleID, id); }
int32_t CDataSet::GetSPStyleGroupID(int32_t* id) { return CopyOnSuccess(qzdbcolRefSPStyleGroupID, id); }
int32_t CDataSet::GetUsageCounter(int32_t* count) { return CopyOnSuccess(qzdbcolUsageCounter, count); }

int32_t CDataSet::GetUserRating(unsigned char* rating)
{
    if (rating == nullptr)
        return QZDB_E_INVALIDARG;
    int16_t value = 0;
    const int32_t result = GetValue(qzdbcolUserRating, value);
    if (result >= 0)
        *rating = static_cast<unsigned char>(value & 0xff);
    return result;
}

int32_t CDataSet::GetMetaDataSource(int32_t* source)
{
    if (source == nullptr)
        return QZDB_E_INVALIDARG;
    int16_t value = 0;
    *source = GetValue(qzdbcolMetaDataSource, value) >= 0 ? value : 0;
    return QZDB_OK;
}

int32_t CDataSet::GetStreamlen(int64_t* length) { return CopyOnSuccess(qzdbcolStreamlen, length); }
// The internal tempo id has no column: C_Tempo answers whether selected or not.
int32_t CDataSet::GetTempo(float* tempo) { return CopyOnSuccess(qzdbcolTempo, tempo); }
int32_t CDataSet::GetAutoLoudness(float* loudness) { return CopyOnSuccess(qzdbcolAutoLoudness, loudness); }
int32_t CDataSet::GetInMarker(int64_t* marker) { return CopyOnSuccess(qzdbcolInMarker, marker); }
int32_t CDataSet::GetOutMarker(int64_t* marker) { return CopyOnSuccess(qzdbcolOutMarker, marker); }
int32_t CDataSet::GetStreamStart(int64_t* start) { return CopyOnSuccess(qzdbcolStreamStart, start); }
int32_t CDataSet::GetStreamEnd(int64_t* end) { return CopyOnSuccess(qzdbcolStreamEnd, end); }
int32_t CDataSet::GetBitrate(float* bitrate) { return CopyOnSuccess(qzdbcolBitrate, bitrate); }
int32_t CDataSet::GetBitrateType(int32_t* type) { return CopyOnSuccess(qzdbcolBitrateType, type); }
int32_t CDataSet::GetStreamFlags(int32_t* flags) { return CopyOnSuccess(qzdbcolStreamFlags, flags); }

int32_t CDataSet::GetResolution(int32_t* horizontal, int32_t* vertical)
{
    const int32_t result = CopyOnSuccess(qzdbcolHRes, horizontal);
    if (result < 0)
        return result;
    return CopyOnSuccess(qzdbcolVRes, vertical);
}

int32_t CDataSet::GetAspectRatio(float* ratio) { return CopyOnSuccess(qzdbcolAspectRatio, ratio); }
int32_t CDataSet::GetBackupTime(platform::FILETIME* time) { return CopyOnSuccess(qzdbcolBackupTime, time); }

int32_t CDataSet::IsOwnedByCurrentUser(int32_t* owned)
{
    int16_t user = 0;
    const int32_t read = GetValue(qzdbcolRefUserID, user);
    if (read < 0)
        return read;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = GetDBAccess();
        if (connection == nullptr)
            return QZDB_OK;
        try
        {
            const int16_t current = connection->GetUserID_local(nullptr, nullptr);
            if (owned != nullptr)
                *owned = user == current ? 1 : 0;
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            if (!connection->HandleException(e, status))
                return FailedStatus(status);
            if (!status.CanRetry())
                return FailedStatus(status);
        }
    }
}

int32_t CDataSet::GetUser(CWideString& out) { return GetValue(qzdbcolUser, out); }
int32_t CDataSet::GetCatAssignCount(int16_t* count) { return CopyOnSuccess(qzdbcolCatAssignCount, count); }

int32_t CDataSet::GetCategories(IQZDBCategoryList** out)
{
    CDBAccess* connection = GetDBAccess();
    if (connection == nullptr)
        return QZDB_E_FAIL;
    int32_t fileId = 0;
    const int32_t read = GetFileID(&fileId);
    if (read < 0)
        return read;
    if (g_categoryListMaker == nullptr)
        return QZDB_E_NOT_SUPPORTED;
    return g_categoryListMaker(connection, fileId, out);
}

// Internal id 64 has no column and cannot be selected.
int32_t CDataSet::GetColumn64(int32_t* value) { return CopyOnSuccess(qzdbcolReserved64, value); }

int32_t CDataSet::GetLocAudioID2(int64_t* id, int32_t* scanLength, int64_t* version)
{
    int32_t result = CopyOnSuccess(qzdbcolLocAudioID2, id);
    if (result < 0)
        return result;
    if (scanLength != nullptr)
    {
        result = CopyOnSuccess(qzdbcolAudioID2ScanLen, scanLength);
        if (result < 0)
            return result;
    }
    if (version != nullptr)
        result = CopyOnSuccess(qzdbcolAudioID2Version, version);
    return result;
}

int32_t CDataSet::GetGlobalAudioID(int64_t* id) { return CopyOnSuccess(qzdbcolGlobalAudioID, id); }

int32_t CDataSet::GetCoverArtID(int32_t* id, int32_t* fromAlbum)
{
    int64_t flags = 0;
    int32_t result = GetValue(qzdbcolFileFlags, flags);
    if (result < 0)
        return result;
    const bool ownCover = (flags & 0x2000000) != 0;
    result = CopyOnSuccess(ownCover ? qzdbcolFileID : qzdbcolCoverArtID, id);
    if (result >= 0 && fromAlbum != nullptr)
        *fromAlbum = ownCover ? 0 : 1;
    return result;
}

int32_t CDataSet::GetSource(int32_t* type, CWideString* description)
{
    int32_t result = CopyOnSuccess(qzdbcolSourceType, type);
    if (result < 0 || description == nullptr)
        return result;
    return GetValue(qzdbcolSourceDesc, *description);
}

int32_t CDataSet::GetFavouriteSongEntry(IQZDBFavouriteSongEntry** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    int32_t favouriteId = 0;
    const int32_t read = CopyOnSuccess(qzdbcolFavouriteID, &favouriteId);
    if (read < 0)
        return read;
    if (g_favouriteEntryMaker == nullptr)
        return QZDB_E_NOT_SUPPORTED;
    return g_favouriteEntryMaker(this, favouriteId, out);
}

int32_t CDataSet::GetPelkoOSEntry(IQZDBPelkoOSEntry** out)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = AsPelkoOSEntry();
    if (*out == nullptr)
        return QZDB_E_FAIL;
    AddRef();
    return QZDB_OK;
}

int32_t CDataSet::GetPelkoOSEntry2(IQZDBPelkoOSEntry** out) { return GetPelkoOSEntry(out); }

int32_t CDataSet::GetDirectoryTypeValue(int32_t* type) { return CopyOnSuccess(qzdbcolDirectoryType, type); }
int32_t CDataSet::GetMediaCreationTm(int64_t* packed) { return CopyOnSuccess(qzdbcolMediaCreationTm, packed); }

// ---- composed getters

int32_t CDataSet::GetDrive(CWideString& out)
{
    int32_t location = 0;
    int32_t result = GetLocation(&location);
    if (result < 0)
        return result;
    if (location >= 1 && location <= 3)
    {
        int32_t serial = 0;
        result = GetVolumeSerial(&serial);
        if (result < 0)
            return result;
        result = GetValue(qzdbcolDrive, out);
        if (result < 0)
            return result;
        return VolumeManager().GetDriveRootBySerial(static_cast<uint32_t>(serial), location, out);
    }
    if (location == 4)
    {
        CWideString share;
        GetValue(qzdbcolDrive, share);
        return VolumeManager().GetDriveRootByUNC(share, out);
    }
    CDBAccess::Log(2, CWideString(u"CDataSet::GetDrive unknown drive"));
    return QZDB_E_FAIL;
}

int32_t CDataSet::GetDrive(QzPath& out)
{
    int32_t location = 0;
    int32_t result = GetLocation(&location);
    if (result < 0)
        return result;
    if (location >= 1 && location <= 3)
    {
        int32_t serial = 0;
        result = GetVolumeSerial(&serial);
        if (result < 0)
            return result;
        CWideString drive;
        result = GetValue(qzdbcolDrive, drive);
        if (result < 0)
            return result;
        return VolumeManager().GetDriveRootBySerial(static_cast<uint32_t>(serial), location, out);
    }
    if (location == 4)
    {
        CWideString share;
        result = GetValue(qzdbcolDrive, share);
        if (result < 0)
            return result;
        if (VolumeManager().GetDriveRootByUNC(share, out) >= 0)
            return QZDB_OK;
        CWideString root(share);
        root.TrimRight(u'\\');
        out.SetRoot(root);
        if (VolumeManager().GetUNCLocation(share) == 0)
            return QZDB_E_NOT_FOUND;
        return QZDB_OK;
    }
    CDBAccess::Log(2, CWideString(u"CDataSet::GetDrive unknown drive"));
    return QZDB_E_FAIL;
}

int32_t CDataSet::GetFullPath(QzPath& out)
{
    CWideString name, directory;
    int32_t result = GetFilename(name);
    if (result < 0)
        return result;
    result = GetDirectory(directory);
    if (result < 0)
        return result;
    QzPath drive;
    result = GetDrive(drive);
    if (result < 0)
        return result;
    if (!out.SetParts(drive.GetRoot(), directory, name, CWideString()))
        return QZDB_E_FAIL;
    return QZDB_OK;
}

int32_t CDataSet::GetFullPath(CWideString& out)
{
    CWideString name, directory, drive;
    int32_t result = GetFilename(name);
    if (result < 0)
        return result;
    result = GetDirectory(directory);
    if (result < 0)
        return result;
    result = GetDrive(drive);
    if (result < 0)
        return result;
    QzPath path;
    if (!path.SetParts(drive, directory, name, CWideString()))
        return QZDB_E_FAIL;
    out = path.GetPath();
    return QZDB_OK;
}

int32_t CDataSet::GetNetworkRoot(CWideString& out)
{
    int32_t location = 0;
    const int32_t result = GetLocation(&location);
    if (result < 0)
        return result;
    if (location != 4)
        return QZDB_E_NOT_NETWORK_VOLUME;
    return GetValue(qzdbcolDrive, out);
}

int32_t CDataSet::GetNetworkRoot(QzPath& out)
{
    CWideString root;
    const int32_t result = GetNetworkRoot(root);
    if (result >= 0)
        out.SetPath(root);
    return result;
}

// ---------------------------------------------------------------------------

int32_t QZDBGetFileDataSet(IQZDBDataSet** out, int32_t fileId, const TColumnSet& columns)
{
    if (out == nullptr)
        return QZDB_E_INVALIDARG;
    *out = nullptr;
    CErrorStatus status(QZDB_E_FAIL);
    CDBAccess* connection = nullptr;
    {
        CGlobalMapRef global;
        if (global.map == nullptr)
            return QZDB_E_FAIL;
        connection = global.map->GetDBAccessPtr(status);
    }
    if (connection == nullptr)
        return FailedStatus(status);
    CWideString text;
    text.Format(u" C_FileID=%i", fileId);
    CBaseCondition* condition = new (std::nothrow) CBaseCondition(text, TColumnSet());
    if (condition == nullptr)
        return QZDB_E_OUTOFMEMORY;
    condition->AddRef();
    IQZDBRead* read = nullptr;
    int32_t result = CreateRead(connection, condition, &read);
    if (result >= 0)
    {
        result = read->AddColumnOfInterest(columns, false);
        if (result >= 0)
            result = read->Execute(-1);
        if (result >= 0)
            result = read->Fetch(out);
        read->Release();
    }
    condition->Release();
    return result;
}

}  // namespace qzdba
