// The test conversion library: the interfaces of the real one over the
// catalogue in fakedrusk::State.
#include "tests/service/fakedrusk/FakeDrusk.h"

#include <atomic>
#include <string>

#include "legacy/DruskInterface.h"

namespace fakedrusk {
namespace {

State g_state;

constexpr int32_t kFailed = QZDB15_FAILED;

template <class Interface>
class Object : public Interface
{
public:
    Object() { ++g_state.liveObjects; }
    ~Object() override { --g_state.liveObjects; }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<int32_t> m_refs{1};
};

class String : public Object<IQZDB15String>
{
public:
    explicit String(std::u16string text) : m_text(std::move(text))
    {
        for (char16_t c : m_text)
            m_ansi.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    const char* GetAnsi() override { return m_ansi.c_str(); }
    const char16_t* GetWide() override { return m_text.c_str(); }

private:
    std::u16string m_text;
    std::string m_ansi;
};

int32_t Text(IQZDB15String** out, const std::u16string& text)
{
    *out = new String(text);
    return 0;
}

template <class T, class V>
int32_t Value(T* out, const V& value)
{
    *out = static_cast<T>(value);
    return 0;
}

template <class T, class V>
int32_t Optional(T* out, const std::optional<V>& value)
{
    if (!value)
        return kFailed;
    *out = static_cast<T>(*value);
    return 0;
}

class Buffer : public Object<IQZDB15Buffer>
{
public:
    explicit Buffer(std::vector<uint8_t> data) : m_data(std::move(data)) {}
    const uint8_t* GetData() override { return m_data.data(); }
    uint32_t GetSize() override { return static_cast<uint32_t>(m_data.size()); }

private:
    std::vector<uint8_t> m_data;
};

class AssignROI : public Object<IQZDB15AssignROI>
{
public:
    explicit AssignROI(const Roi& roi) : m_roi(roi) {}
    int32_t GetAssignFlags() override { return m_roi.flags; }
    float GetX1() override { return m_roi.x1; }
    float GetY1() override { return m_roi.y1; }
    float GetX2() override { return m_roi.x2; }
    float GetY2() override { return m_roi.y2; }
    float GetAngle() override { return m_roi.angle; }

private:
    Roi m_roi;
};

const Category* FindCategory(int32_t id)
{
    for (const Category& c : g_state.categories)
        if (c.id == id)
            return &c;
    return nullptr;
}

class CategoryObject : public Object<IQZDB15Category>
{
public:
    explicit CategoryObject(const Category& c) : m_category(c) {}
    ~CategoryObject() override
    {
        if (m_parent != nullptr)
            m_parent->Release();
    }
    int32_t GetName(IQZDB15String** out) override { return Text(out, m_category.name); }
    int32_t GetID() override { return m_category.id; }
    int32_t GetParentID() override { return m_category.parentId; }
    IQZDB15Category* GetParent() override
    {
        if (m_parent == nullptr && m_category.parentId != 0)
        {
            if (const Category* parent = FindCategory(m_category.parentId))
                m_parent = new CategoryObject(*parent);
        }
        return m_parent;
    }
    int32_t GetIcon(IQZDB15Buffer** out) override
    {
        if (m_category.icon.empty())
            return kFailed;
        *out = new Buffer(m_category.icon);
        return 0;
    }
    int32_t GetFlags() override { return m_category.flags; }
    int32_t GetAssignROI(int32_t fileId, IQZDB15AssignROI** out) override
    {
        const auto found = m_category.regions.find(fileId);
        // As the library answers an assignment without a region.
        if (found == m_category.regions.end())
            return QZDB15_ROI_INVALID;
        *out = new AssignROI(found->second);
        return 0;
    }

private:
    Category m_category;
    CategoryObject* m_parent = nullptr;
};

class CategoryList : public Object<IQZDB15CategoryList>
{
public:
    explicit CategoryList(std::vector<int32_t> ids) : m_ids(std::move(ids)) {}
    int32_t Execute(int32_t) override { return 0; }
    int32_t Fetch(IQZDB15Category** out) override
    {
        while (m_next < m_ids.size())
        {
            if (const Category* c = FindCategory(m_ids[m_next++]))
            {
                *out = new CategoryObject(*c);
                return 0;
            }
        }
        return QZDB15_END_OF_ROWS;
    }

private:
    std::vector<int32_t> m_ids;
    size_t m_next = 0;
};

class DataSet : public Object<IQZDB15DataSet>
{
public:
    explicit DataSet(const File& f) : m_file(f) {}
    int32_t GetFileID(int32_t* out) override { return Value(out, m_file.id); }
    int32_t GetFilename(IQZDB15String** out) override
    {
        return m_file.requiredFails ? kFailed : Text(out, m_file.name);
    }
    int32_t GetDirectory(IQZDB15String** out) override { return Text(out, m_file.directory); }
    int32_t GetDrive(IQZDB15String** out) override { return Text(out, m_file.drive); }
    int32_t GetExtension(IQZDB15String**) override { return kFailed; }
    int32_t GetFullPath(IQZDB15String**) override { return kFailed; }
    int32_t GetVolumeName(IQZDB15String** out) override { return Text(out, m_file.volume); }
    int32_t GetFilesystemName(IQZDB15String** out) override { return Text(out, m_file.fileSystem); }
    int32_t GetVolumeSerial(int32_t* out) override { return Value(out, m_file.serial); }
    int32_t GetLocation(int32_t* out) override { return Value(out, m_file.location); }
    int32_t GetDirectoryID(int32_t*) override { return kFailed; }
    int32_t GetNetworkRoot(IQZDB15String** out) override { return Text(out, m_file.drive); }
    int32_t GetVolumeID(int32_t*) override { return kFailed; }
    int32_t GetFilesize(int64_t* out) override { return Optional(out, m_file.size); }
    int32_t GetLastWriteTime(platform::FILETIME* out) override
    {
        *out = platform::ToFileTime(m_file.lastWrite + static_cast<uint64_t>(m_file.id));
        return 0;
    }
    int32_t GetJpxLastWrite(platform::FILETIME*) override { return kFailed; }
    int32_t GetCreationTime(platform::FILETIME*) override { return kFailed; }
    int32_t GetLastDBWriteTime(platform::SYSTEMTIME*) override { return kFailed; }
    int32_t GetDirectoryType(int32_t* out) override { return Value(out, m_file.directoryType); }
    int32_t GetDirectoryFlags(int32_t*) override { return kFailed; }
    int32_t GetUserSort(int32_t*) override { return kFailed; }
    int32_t GetFolderCreationTime(platform::FILETIME*) override { return kFailed; }
    int32_t GetFileFlags(int32_t* out) override { return Value(out, m_file.fileFlags); }
    int32_t GetFACFlags(int32_t*) override { return kFailed; }
    int32_t GetMediatypeFlags(int32_t*) override { return kFailed; }
    int32_t GetArtist(IQZDB15String**) override { return kFailed; }
    int32_t GetAlbum(IQZDB15String**) override { return kFailed; }
    int32_t GetGenre(IQZDB15String**) override { return kFailed; }
    int32_t GetComment(IQZDB15String**) override { return kFailed; }
    int32_t GetTitle(IQZDB15String** out) override { return m_file.title ? Text(out, *m_file.title) : kFailed; }
    int32_t GetTrackNr(int16_t*) override { return kFailed; }
    int32_t GetMediaCreationTime(platform::SYSTEMTIME*) override { return kFailed; }
    int32_t GetYear(int32_t*) override { return kFailed; }
    int32_t GetArtistID(int32_t*) override { return kFailed; }
    int32_t GetAlbumID(int32_t*) override { return kFailed; }
    int32_t GetGenreID(int32_t*) override { return kFailed; }
    int32_t GetSPInstr(IQZDB15String**) override { return kFailed; }
    int32_t GetSPInstrGroup(IQZDB15String**) override { return kFailed; }
    int32_t GetSPStyle(IQZDB15String**) override { return kFailed; }
    int32_t GetSPStyleGroup(IQZDB15String**) override { return kFailed; }
    int32_t GetSPInstrID(int32_t*) override { return kFailed; }
    int32_t GetSPInstrGroupID(int32_t*) override { return kFailed; }
    int32_t GetSPStyleID(int32_t*) override { return kFailed; }
    int32_t GetSPStyleGroupID(int32_t*) override { return kFailed; }
    int32_t GetUsageCounter(int32_t*) override { return kFailed; }
    int32_t GetUserRating(uint8_t*) override { return kFailed; }
    int32_t GetMetaDataSource(int32_t*) override { return kFailed; }
    int32_t GetStreamlen(int64_t*) override { return kFailed; }
    int32_t GetTempo(float*) override { return kFailed; }
    int32_t GetAutoLoudness(float*) override { return kFailed; }
    int32_t GetInMarker(int64_t*) override { return kFailed; }
    int32_t GetOutMarker(int64_t*) override { return kFailed; }
    int32_t GetStreamStart(int64_t* out) override { return Optional(out, m_file.streamStart); }
    int32_t GetStreamEnd(int64_t*) override { return kFailed; }
    int32_t GetBitrate(float*) override { return kFailed; }
    int32_t GetBitrateType(int32_t*) override { return kFailed; }
    int32_t GetResolution(int32_t*, int32_t*) override { return kFailed; }
    int32_t GetAspectRatio(float*) override { return kFailed; }
    int32_t GetBackupTime(platform::FILETIME*) override { return kFailed; }
    int32_t IsOwnedByCurrentUser(int32_t*) override { return kFailed; }
    int32_t GetUser(IQZDB15String**) override { return kFailed; }
    int32_t GetCatAssignCount(int16_t* out) override { return Value(out, m_file.categories.size()); }
    int32_t GetCategories(IQZDB15CategoryList** out) override
    {
        *out = new CategoryList(m_file.categories);
        return 0;
    }
    int32_t GetCount(int32_t* out) override { return Value(out, g_state.files.size()); }
    int32_t GetLocAudioID(int64_t*) override { return kFailed; }
    int32_t GetLocAudioID2(int64_t*, int32_t*, int64_t*) override { return kFailed; }

private:
    File m_file;
};

class Read : public Object<IQZDB15Read>
{
public:
    int32_t Execute(int32_t) override { return 0; }
    int32_t Fetch(IQZDB15DataSet** out) override
    {
        if (m_next >= g_state.files.size())
            return QZDB15_END_OF_ROWS;
        *out = new DataSet(g_state.files[m_next++]);
        return 0;
    }
    int32_t Count(int32_t* out) override { return Value(out, g_state.files.size()); }

private:
    size_t m_next = 0;
};

class ExtensionObject : public Object<IQZDB15Extension>
{
public:
    explicit ExtensionObject(const Extension& e) : m_extension(e) {}
    int32_t GetName(IQZDB15String** out) override { return Text(out, m_extension.name); }
    int32_t GetExtensionFlags(int32_t* out) override { return Value(out, m_extension.flags); }
    int32_t GetMediatypeFlags(int32_t* out) override { return Value(out, m_extension.mediaFlags); }

private:
    Extension m_extension;
};

class Extensions : public Object<IQZDB15Extensions>
{
public:
    int32_t Execute() override { return 0; }
    int32_t Fetch(IQZDB15Extension** out) override
    {
        if (m_next >= g_state.extensions.size())
            return QZDB15_END_OF_ROWS;
        *out = new ExtensionObject(g_state.extensions[m_next++]);
        return 0;
    }

private:
    size_t m_next = 0;
};

class DirectoryObject : public Object<IQZDB15Directory>
{
public:
    explicit DirectoryObject(const Directory& d) : m_directory(d) {}
    int32_t GetLocation(int32_t* out) override { return Value(out, m_directory.location); }
    int32_t GetVolumeSerial(int32_t* out) override { return Value(out, m_directory.serial); }
    int32_t GetVolumeName(IQZDB15String** out) override { return Text(out, m_directory.volume); }
    int32_t GetFileSystemName(IQZDB15String** out) override { return Text(out, m_directory.fileSystem); }
    int32_t GetDrive(IQZDB15String** out) override { return Text(out, m_directory.drive); }
    int32_t GetNetworkShare(IQZDB15String** out) override { return Text(out, m_directory.drive); }
    int32_t GetVolumeID(int32_t*) override { return kFailed; }
    int32_t GetDirectory(IQZDB15String** out) override { return Text(out, m_directory.directory); }
    int32_t GetFullPath(IQZDB15String**) override { return kFailed; }
    int32_t GetDirectoryType(int32_t* out) override { return Value(out, 0); }
    int32_t GetFlags(int32_t* out) override { return Optional(out, m_directory.flags); }
    int32_t GetDirectoryID(int32_t* out) override { return Value(out, m_directory.id); }
    int32_t GetFolderCreationTime(platform::FILETIME*) override { return kFailed; }
    int32_t IsAssignedToCurrentUser(int32_t*) override { return kFailed; }
    int32_t GetUserName(IQZDB15String**) override { return kFailed; }

private:
    Directory m_directory;
};

class DirIterator : public Object<IQZDB15DirIterator>
{
public:
    int32_t Execute() override { return 0; }
    int32_t Fetch(IQZDB15Directory** out) override
    {
        if (m_next >= g_state.directories.size())
            return QZDB15_END_OF_ROWS;
        *out = new DirectoryObject(g_state.directories[m_next++]);
        return 0;
    }
    int32_t Count(int32_t* out) override { return Value(out, g_state.directories.size()); }

private:
    size_t m_next = 0;
};

class BackupInfo : public Object<IQZDB15BackupInfo>
{
public:
    explicit BackupInfo(const Backup& b) : m_backup(b) {}
    int32_t GetBackupTime(platform::FILETIME* out) override
    {
        *out = platform::ToFileTime(m_backup.time);
        return 0;
    }
    int32_t GetFileID(int32_t* out) override { return Optional(out, m_backup.fileId); }
    int32_t GetBackupFileID(int32_t* out) override { return Optional(out, m_backup.backupFileId); }
    int32_t GetSourceFullPath(IQZDB15String** out) override { return Text(out, m_backup.sourcePath); }
    int32_t GetSourceDirectoryID(int32_t* out) override { return Value(out, m_backup.sourceDirectoryId); }

private:
    Backup m_backup;
};

class BackupIterator : public Object<IQZDB15BackupIterator>
{
public:
    int32_t Execute() override { return 0; }
    int32_t Fetch(IQZDB15BackupInfo** out) override
    {
        if (m_next >= g_state.backups.size())
            return QZDB15_END_OF_ROWS;
        *out = new BackupInfo(g_state.backups[m_next++]);
        return 0;
    }
    int32_t Count(int32_t* out) override { return Value(out, g_state.backups.size()); }

private:
    size_t m_next = 0;
};

class Access : public Object<IQZDB15Access>
{
public:
    int32_t Logout() override
    {
        ++g_state.logouts;
        return 0;
    }
    int32_t GetDatabaseLocation(IQZDB15String** out) override { return Text(out, g_state.location); }
    int32_t CreateRead(IQZDB15Read** out) override
    {
        *out = new Read;
        return 0;
    }
    int32_t GetCategoryList(IQZDB15CategoryList** out) override
    {
        std::vector<int32_t> ids;
        for (const Category& c : g_state.categories)
            ids.push_back(c.id);
        *out = new CategoryList(ids);
        return 0;
    }
    int32_t GetExtensions(IQZDB15Extensions** out) override
    {
        *out = new Extensions;
        return 0;
    }
    int32_t GetDirIterator(IQZDB15DirIterator** out) override
    {
        *out = new DirIterator;
        return 0;
    }
    int32_t GetBackupIterator(IQZDB15BackupIterator** out) override
    {
        *out = new BackupIterator;
        return 0;
    }
    int32_t LogoutAndRemoveService() override
    {
        ++g_state.removeServiceCalls;
        return 0;
    }
};

}  // namespace
}  // namespace fakedrusk

extern "C" {

__attribute__((visibility("default"))) int32_t QZDBA15Login(int32_t, const char16_t*, int32_t,
                                                            IQZDB15Access** session)
{
    using fakedrusk::g_state;
    ++g_state.logins;
    if (g_state.onLogin != nullptr)
        g_state.onLogin();
    if (g_state.busyLogins > 0)
    {
        --g_state.busyLogins;
        return QZDB15_SERVER_BUSY;
    }
    if (g_state.loginStatus < 0 && g_state.loginStatus != QZDB15_NOT_FOUND)
        return g_state.loginStatus;
    if (!g_state.noSession)
        *session = new fakedrusk::Access;
    return g_state.loginStatus;
}

__attribute__((visibility("default"))) fakedrusk::State* FakeDruskState()
{
    return &fakedrusk::g_state;
}
}
