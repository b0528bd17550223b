#include "legacy/qzdba15/session/Adapters.h"

#include <functional>
#include <new>

#include "foundation/CodePage.h"

namespace drusk::qzdba15 {

// ---- text

const char16_t* CQZDB15String::GetWide()
{
    // As MultiByteToWideChar with the ANSI code page: a text the code page
    // cannot take leaves the previous wide text in place.
    std::u16string converted;
    if (::QzOSAL::NarrowToUtf16(::QzOSAL::GetAnsiCodePage(), m_narrow, converted))
        m_wide = std::move(converted);
    return m_wide.c_str();
}

int32_t MakeString(int32_t status, const std::string& text, IQZDB15String** out)
{
    if (status < 0 && status != QZDB_E_NOT_FOUND)
        return status;
    CQZDB15String* string = new (std::nothrow) CQZDB15String(text);
    if (string == nullptr)
    {
        *out = nullptr;
        return QZDB_E_OUTOFMEMORY;
    }
    string->AddRef();
    *out = string;
    return status;
}

namespace {

// Form A: the string is made first and the legacy getter writes into it; it
// is kept on 0 or more and on 0x80000014, else released again.
int32_t StringA(IQZDB15String** out, const std::function<int32_t(std::string&)>& get)
{
    CQZDB15String* string = new (std::nothrow) CQZDB15String();
    if (string == nullptr)
    {
        *out = nullptr;
        return QZDB_E_OUTOFMEMORY;
    }
    string->AddRef();
    *out = string;
    const int32_t status = get(string->Narrow());
    if (status < 0 && status != QZDB_E_NOT_FOUND)
    {
        string->Release();
        *out = nullptr;
    }
    return status;
}

// Form B over a getter.
int32_t StringB(IQZDB15String** out, const std::function<int32_t(std::string&)>& get)
{
    std::string text;
    const int32_t status = get(text);
    return MakeString(status, text, out);
}

// A zeroed FILETIME always copied out, whatever the status.
int32_t FileTimeOut(platform::FILETIME* out, const std::function<int32_t(platform::FILETIME*)>& get)
{
    platform::FILETIME local{};
    const int32_t status = get(&local);
    *out = local;
    return status;
}

// The next legacy row wrapped in a new adapter; the legacy object's own
// reference from Fetch is given back, so the adapter holds the only one.
template <class Adapter, class Row, class Out, class Source>
int32_t FetchInto(Source* source, Out** out)
{
    if (source == nullptr)
        return QZDB_E_FAIL;
    Row* row = nullptr;
    const int32_t status = source->Fetch(&row);
    if (status < 0)
        return status;
    const int32_t made = HandOut<Adapter>(row, out);
    row->Release();
    return made < 0 ? made : status;
}

}  // namespace

class CQZDB15Buffer : public CQZDB15Adapter<IQZDB15Buffer, CBuffer>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    const uint8_t* GetData() override { return m_object ? m_object->GetData() : nullptr; }
    uint32_t GetSize() override { return m_object ? m_object->GetSize() : 0; }
};

class CQZDB15AssignROI : public CRefCounted<IQZDB15AssignROI>
{
public:
    TAssignROI& Region() { return m_region; }
    int32_t GetAssignFlags() override { return m_region.AssignFlags; }
    float GetX1() override { return m_region.X1; }
    float GetY1() override { return m_region.Y1; }
    float GetX2() override { return m_region.X2; }
    float GetY2() override { return m_region.Y2; }
    float GetAngle() override { return m_region.Angle; }

private:
    TAssignROI m_region;
};

// ---- categories

class CQZDB15Category : public CQZDB15Adapter<IQZDB15Category, CCategory>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    ~CQZDB15Category() override
    {
        if (m_parent != nullptr)
            m_parent->Release();
    }

    int32_t GetName(IQZDB15String** out) override
    {
        if (!m_object)
            return QZDB_E_FAIL;
        return MakeString(QZDB_OK, m_object->GetName(), out);
    }
    int32_t GetID() override { return m_object ? m_object->GetID() : 0; }
    int32_t GetParentID() override { return m_object ? m_object->GetParentID() : 0; }
    IQZDB15Category* GetParent() override
    {
        if (m_parent != nullptr || !m_object)
            return m_parent;
        CRef<CCategory> parent(m_object->GetParent());
        if (parent)
        {
            IQZDB15Category* adapter = nullptr;
            if (HandOut<CQZDB15Category>(parent.get(), &adapter) >= 0)
                m_parent = adapter;
        }
        return m_parent;  // borrowed: the caller does not release it
    }
    int32_t GetIcon(IQZDB15Buffer** out) override
    {
        if (!m_object)
            return QZDB_E_FAIL;
        CBuffer* icon = nullptr;
        const int32_t status = m_object->GetIcon(&icon);
        if (status < 0)
            return status;
        const int32_t made = HandOut<CQZDB15Buffer>(icon, out);
        icon->Release();
        return made < 0 ? made : status;
    }
    int32_t GetFlags() override { return m_object ? m_object->GetFlags() : 0; }
    int32_t GetAssignROI(int32_t fileId, IQZDB15AssignROI** out) override
    {
        if (!m_object)
            return QZDB_E_FAIL;
        CQZDB15AssignROI* region = new (std::nothrow) CQZDB15AssignROI();
        if (region == nullptr)
            return QZDB_E_OUTOFMEMORY;
        region->AddRef();  // the temporary reference: a failure destroys it
        const int32_t status = m_object->GetAssignROI(fileId, &region->Region());
        if (status >= 0)
        {
            region->AddRef();
            *out = region;
        }
        region->Release();
        return status;
    }

private:
    IQZDB15Category* m_parent = nullptr;  // cached, one reference
};

class CQZDB15CategoryList : public CQZDB15Adapter<IQZDB15CategoryList, CCategoryList>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t Execute(int32_t reload) override { return m_object ? m_object->Execute(reload) : QZDB_E_FAIL; }
    int32_t Fetch(IQZDB15Category** out) override { return FetchInto<CQZDB15Category, CCategory>(m_object.get(), out); }
};

// ---- extensions

class CQZDB15Extension : public CQZDB15Adapter<IQZDB15Extension, CExtension>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t GetName(IQZDB15String** out) override
    {
        if (!m_object)
            return QZDB_E_FAIL;
        std::string name;
        const int32_t status = m_object->GetName(name);
        if (status < 0)
            return status;  // unlike the other getters: no string on 0x80000014
        return MakeString(status, name, out);
    }
    int32_t GetExtensionFlags(int32_t* out) override
    {
        return m_object ? m_object->GetExtensionFlags(out) : QZDB_E_FAIL;
    }
    int32_t GetMediatypeFlags(int32_t* out) override
    {
        return m_object ? m_object->GetMediatypeFlags(out) : QZDB_E_FAIL;
    }
};

class CQZDB15Extensions : public CQZDB15Adapter<IQZDB15Extensions, CExtensionList>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t Execute() override { return m_object ? m_object->Execute() : QZDB_E_FAIL; }
    int32_t Fetch(IQZDB15Extension** out) override { return FetchInto<CQZDB15Extension, CExtension>(m_object.get(), out); }
};

// ---- directories

class CQZDB15Directory : public CQZDB15Adapter<IQZDB15Directory, CDBDirectory>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t GetLocation(int32_t* out) override { return Int(&CDBDirectory::GetLocation, out); }
    int32_t GetVolumeSerial(int32_t* out) override { return Int(&CDBDirectory::GetVolumeSerial, out); }
    int32_t GetVolumeName(IQZDB15String** out) override { return Text(&CDBDirectory::GetVolumeName, out); }
    int32_t GetFileSystemName(IQZDB15String** out) override { return Text(&CDBDirectory::GetFileSystemName, out); }
    int32_t GetDrive(IQZDB15String** out) override { return Text(&CDBDirectory::GetDrive, out); }
    int32_t GetNetworkShare(IQZDB15String** out) override { return Text(&CDBDirectory::GetNetworkShare, out); }
    int32_t GetVolumeID(int32_t* out) override { return Int(&CDBDirectory::GetVolumeID, out); }
    int32_t GetDirectory(IQZDB15String** out) override { return Text(&CDBDirectory::GetDirectory, out); }
    int32_t GetFullPath(IQZDB15String** out) override { return Text(&CDBDirectory::GetFullPath, out); }
    int32_t GetDirectoryType(int32_t* out) override { return Int(&CDBDirectory::GetDirectoryType, out); }
    int32_t GetFlags(int32_t* out) override { return Int(&CDBDirectory::GetFlags, out); }
    int32_t GetDirectoryID(int32_t* out) override { return Int(&CDBDirectory::GetDirectoryID, out); }
    int32_t GetFolderCreationTime(platform::FILETIME* out) override
    {
        if (!m_object)
            return QZDB_E_FAIL;
        platform::FILETIME local{};
        const int32_t status = m_object->GetFolderCreationTime(&local);
        if (status >= 0)
            *out = local;
        return status;
    }
    int32_t IsAssignedToCurrentUser(int32_t* out) override
    {
        return Int(&CDBDirectory::IsAssignedToCurrentUser, out);
    }
    int32_t GetUserName(IQZDB15String** out) override { return Text(&CDBDirectory::GetUserName, out); }

private:
    int32_t Int(int32_t (CDBDirectory::*get)(int32_t*) const, int32_t* out)
    {
        return m_object ? (m_object.get()->*get)(out) : QZDB_E_FAIL;
    }
    int32_t Text(int32_t (CDBDirectory::*get)(std::string&) const, IQZDB15String** out)
    {
        if (!m_object)
            return QZDB_E_FAIL;
        return StringB(out, [&](std::string& s) { return (m_object.get()->*get)(s); });
    }
};

class CQZDB15DirIterator : public CQZDB15Adapter<IQZDB15DirIterator, CDBDirIterator>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t Execute() override { return m_object ? m_object->Execute() : QZDB_E_FAIL; }
    int32_t Fetch(IQZDB15Directory** out) override { return FetchInto<CQZDB15Directory, CDBDirectory>(m_object.get(), out); }
    int32_t Count(int32_t* out) override { return m_object ? m_object->Count(out) : QZDB_E_FAIL; }
};

// ---- backup records

class CQZDB15BackupInfo : public CQZDB15Adapter<IQZDB15BackupInfo, CBackupInfo>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t GetBackupTime(platform::FILETIME* out) override
    {
        return FileTimeOut(out, [&](platform::FILETIME* t) {
            int64_t value = 0;
            const int32_t status = m_object->GetBackupTime(&value);
            if (status >= 0)
                *t = platform::ToFileTime(static_cast<uint64_t>(value));
            return status;
        });
    }
    int32_t GetFileID(int32_t* out) override { return m_object->GetFileID(out); }
    int32_t GetBackupFileID(int32_t* out) override { return m_object->GetBackupFileID(out); }
    int32_t GetSourceFullPath(IQZDB15String** out) override
    {
        return StringB(out, [&](std::string& s) { return m_object->GetSourceFullPath(s); });
    }
    int32_t GetSourceDirectoryID(int32_t* out) override { return m_object->GetSourceDirectoryID(out); }
};

class CQZDB15BackupIterator : public CQZDB15Adapter<IQZDB15BackupIterator, CBackupIterator>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t Execute() override { return m_object ? m_object->Execute() : QZDB_E_FAIL; }
    int32_t Fetch(IQZDB15BackupInfo** out) override { return FetchInto<CQZDB15BackupInfo, CBackupInfo>(m_object.get(), out); }
    int32_t Count(int32_t* out) override { return m_object ? m_object->Count(out) : QZDB_E_FAIL; }
};

// ---- file rows

#define QZDB15_VALUE(Name, Type) \
    int32_t Name(Type* out) override { return m_object->Name(out); }
#define QZDB15_TEXT(Name) \
    int32_t Name(IQZDB15String** out) override \
    { \
        return StringA(out, [&](std::string& s) { return m_object->Name(s); }); \
    }
#define QZDB15_FILETIME(Name) \
    int32_t Name(platform::FILETIME* out) override \
    { \
        return FileTimeOut(out, [&](platform::FILETIME* t) { return m_object->Name(t); }); \
    }

class CQZDB15DataSet : public CQZDB15Adapter<IQZDB15DataSet, CDataSet>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    QZDB15_VALUE(GetFileID, int32_t)
    QZDB15_TEXT(GetFilename)
    QZDB15_TEXT(GetDirectory)
    QZDB15_TEXT(GetDrive)
    QZDB15_TEXT(GetExtension)
    QZDB15_TEXT(GetFullPath)
    QZDB15_TEXT(GetVolumeName)
    QZDB15_TEXT(GetFilesystemName)
    QZDB15_VALUE(GetVolumeSerial, int32_t)
    QZDB15_VALUE(GetLocation, int32_t)
    QZDB15_VALUE(GetDirectoryID, int32_t)
    QZDB15_TEXT(GetNetworkRoot)
    QZDB15_VALUE(GetVolumeID, int32_t)
    QZDB15_VALUE(GetFilesize, int64_t)
    QZDB15_FILETIME(GetLastWriteTime)
    QZDB15_FILETIME(GetJpxLastWrite)
    QZDB15_FILETIME(GetCreationTime)
    QZDB15_VALUE(GetLastDBWriteTime, platform::SYSTEMTIME)
    QZDB15_VALUE(GetDirectoryType, int32_t)
    QZDB15_VALUE(GetDirectoryFlags, int32_t)
    QZDB15_VALUE(GetUserSort, int32_t)
    QZDB15_FILETIME(GetFolderCreationTime)
    QZDB15_VALUE(GetFileFlags, int32_t)
    QZDB15_VALUE(GetFACFlags, int32_t)
    QZDB15_VALUE(GetMediatypeFlags, int32_t)
    QZDB15_TEXT(GetArtist)
    QZDB15_TEXT(GetAlbum)
    QZDB15_TEXT(GetGenre)
    QZDB15_TEXT(GetComment)
    QZDB15_TEXT(GetTitle)
    QZDB15_VALUE(GetTrackNr, int16_t)
    QZDB15_VALUE(GetMediaCreationTime, platform::SYSTEMTIME)
    QZDB15_VALUE(GetYear, int32_t)
    QZDB15_VALUE(GetArtistID, int32_t)
    QZDB15_VALUE(GetAlbumID, int32_t)
    QZDB15_VALUE(GetGenreID, int32_t)
    QZDB15_TEXT(GetSPInstr)
    QZDB15_TEXT(GetSPInstrGroup)
    QZDB15_TEXT(GetSPStyle)
    QZDB15_TEXT(GetSPStyleGroup)
    QZDB15_VALUE(GetSPInstrID, int32_t)
    QZDB15_VALUE(GetSPInstrGroupID, int32_t)
    QZDB15_VALUE(GetSPStyleID, int32_t)
    QZDB15_VALUE(GetSPStyleGroupID, int32_t)
    QZDB15_VALUE(GetUsageCounter, int32_t)
    QZDB15_VALUE(GetUserRating, uint8_t)
    QZDB15_VALUE(GetMetaDataSource, int32_t)
    QZDB15_VALUE(GetStreamlen, int64_t)
    QZDB15_VALUE(GetTempo, float)
    QZDB15_VALUE(GetAutoLoudness, float)
    QZDB15_VALUE(GetInMarker, int64_t)
    QZDB15_VALUE(GetOutMarker, int64_t)
    QZDB15_VALUE(GetStreamStart, int64_t)
    QZDB15_VALUE(GetStreamEnd, int64_t)
    QZDB15_VALUE(GetBitrate, float)
    QZDB15_VALUE(GetBitrateType, int32_t)
    int32_t GetResolution(int32_t* horizontal, int32_t* vertical) override
    {
        return m_object->GetResolution(horizontal, vertical);
    }
    QZDB15_VALUE(GetAspectRatio, float)
    QZDB15_FILETIME(GetBackupTime)
    QZDB15_VALUE(IsOwnedByCurrentUser, int32_t)
    QZDB15_TEXT(GetUser)
    QZDB15_VALUE(GetCatAssignCount, int16_t)
    int32_t GetCategories(IQZDB15CategoryList** out) override
    {
        CCategoryListForFile* list = nullptr;
        const int32_t status = m_object->GetCategories(&list);
        if (status < 0)
            return status;
        const int32_t made = HandOut<CQZDB15CategoryList>(static_cast<CCategoryList*>(list), out);
        list->Release();
        return made < 0 ? made : status;
    }
    QZDB15_VALUE(GetCount, int32_t)
    QZDB15_VALUE(GetLocAudioID, int64_t)
    int32_t GetLocAudioID2(int64_t* out, int32_t* scanLength, int64_t* version) override
    {
        return m_object->GetLocAudioID2(out, scanLength, version);
    }
};

#undef QZDB15_VALUE
#undef QZDB15_TEXT
#undef QZDB15_FILETIME

class CQZDB15Read : public CQZDB15Adapter<IQZDB15Read, CRead>
{
public:
    using CQZDB15Adapter::CQZDB15Adapter;
    int32_t Execute(int32_t unused) override { return m_object->Execute(unused); }
    int32_t Fetch(IQZDB15DataSet** out) override { return FetchInto<CQZDB15DataSet, CDataSet>(m_object.get(), out); }
    int32_t Count(int32_t* out) override { return m_object->Count(out); }
};

int32_t WrapRead(CRead* read, IQZDB15Read** out) { return HandOut<CQZDB15Read>(read, out); }
int32_t WrapCategoryList(CCategoryList* list, IQZDB15CategoryList** out)
{
    return HandOut<CQZDB15CategoryList>(list, out);
}
int32_t WrapExtensions(CExtensionList* list, IQZDB15Extensions** out)
{
    return HandOut<CQZDB15Extensions>(list, out);
}
int32_t WrapDirIterator(CDBDirIterator* iterator, IQZDB15DirIterator** out)
{
    return HandOut<CQZDB15DirIterator>(iterator, out);
}
int32_t WrapBackupIterator(CBackupIterator* iterator, IQZDB15BackupIterator** out)
{
    return HandOut<CQZDB15BackupIterator>(iterator, out);
}

}  // namespace drusk::qzdba15
