// The copy steps of the conversion: extensions, categories, files with their
// assignments, directories and backup records, each read through the
// legacy session and written through the new database's access.
#include "platform/Com.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/Category.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "qzdba/query/WriteStatement.h"
#include "service/Conversion.h"

namespace telu {

namespace {

constexpr int32_t kBatch = 200;
constexpr int32_t kProgressEvery = 5;
// Statuses of a file row the new side refuses as malformed: parent folder
// excluded, hard link to a file not in the database, invalid stream markers.
constexpr int32_t kParentExcluded = static_cast<int32_t>(0x80000016);
constexpr int32_t kHardLinkOutside = static_cast<int32_t>(0x80000027);
constexpr int32_t kInvalidMarkers = static_cast<int32_t>(0x80000028);

// One reference of either side's objects, released at the end of scope.
template <class T>
class Held
{
public:
    Held() = default;
    explicit Held(T* object) : m_object(object) {}
    ~Held()
    {
        if (m_object != nullptr)
            m_object->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T** Out()
    {
        Reset();
        return &m_object;
    }
    void Reset()
    {
        if (m_object != nullptr)
            m_object->Release();
        m_object = nullptr;
    }
    T* operator->() const { return m_object; }
    T* Get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A legacy text; false when the getter failed.
template <class Object>
bool ReadText(Object* object, int32_t (Object::*getter)(IQZDB15String**), CWideString& out)
{
    Held<IQZDB15String> text;
    if (!DruskSucceeded((object->*getter)(text.Out())))
        return false;
    out = text ? CWideString(text->GetWide()) : CWideString();
    return true;
}

template <class Object, class Value>
bool ReadValue(Object* object, int32_t (Object::*getter)(Value*), Value& out)
{
    return DruskSucceeded((object->*getter)(&out));
}

// The new category takes the old icon by reference, not as a copy.
class CRoutedBuffer : public qzdba::CRefCounted<qzdba::IQZDBBuffer>
{
public:
    explicit CRoutedBuffer(IQZDB15Buffer* legacy) : m_legacy(legacy) { m_legacy->AddRef(); }
    ~CRoutedBuffer() override { m_legacy->Release(); }
    const void* GetData() override { return m_legacy->GetData(); }
    uint32_t GetSize() override { return m_legacy->GetSize(); }

private:
    IQZDB15Buffer* m_legacy;
};

bool IsMalformed(int32_t status)
{
    return status == kParentExcluded || status == kHardLinkOutside || status == kInvalidMarkers;
}

}  // namespace

bool CConvertFB15toFB21::CopyAll()
{
    if (!ReportProgress(100, u"copy"))
        return false;
    return CopyExtensions() && ReportProgress(150, u"extensions") && CopyCategories() && CopyFiles() &&
           ReportProgress(700, u"files") && CopyDirectories() && ReportProgress(800, u"directories") &&
           CopyBackupInfos();
}

bool CConvertFB15toFB21::CopyExtensions()
{
    Held<IQZDB15Extensions> list;
    if (!DruskSucceeded(m_session->GetExtensions(list.Out())) || !list || !DruskSucceeded(list->Execute()))
        return false;
    for (;;)
    {
        Held<IQZDB15Extension> legacy;
        if (!DruskSucceeded(list->Fetch(legacy.Out())) || !legacy)
            return true;
        CWideString name;
        if (!ReadText(legacy.Get(), &IQZDB15Extension::GetName, name))
            return false;
        if (name.IsEmpty())
            continue;
        Held<qzdba::IQZDBExtension> extension;
        if (!CheckResult(m_access->GetExtension(extension.Out(), name)) || !extension)
            return false;
        int32_t flags = 0;
        if (ReadValue(legacy.Get(), &IQZDB15Extension::GetExtensionFlags, flags) &&
            !CheckResult(extension->SetExtensionFlags(flags)))
            return false;
        if (ReadValue(legacy.Get(), &IQZDB15Extension::GetMediatypeFlags, flags) &&
            !CheckResult(extension->SetMediatypeFlags(flags)))
            return false;
        if (!CheckResult(extension->Commit()))
            return false;
    }
}

bool CConvertFB15toFB21::CopyCategories()
{
    Held<IQZDB15CategoryList> list;
    if (!DruskSucceeded(m_session->GetCategoryList(list.Out())) || !list || !DruskSucceeded(list->Execute(1)))
        return false;
    for (;;)
    {
        Held<IQZDB15Category> legacy;
        if (!DruskSucceeded(list->Fetch(legacy.Out())) || !legacy)
            return true;
        Held<qzdba::IQZDBCategory> converted;
        if (!ConvertCategory(legacy.Get(), converted.Out()))
            return false;
    }
}

bool CConvertFB15toFB21::ConvertCategory(IQZDB15Category* legacy, qzdba::IQZDBCategory** out)
{
    const int32_t id = legacy->GetID();
    if (const auto found = m_categories.find(id); found != m_categories.end())
    {
        found->second->AddRef();
        *out = found->second;
        return true;
    }
    // Parents first, each once.
    Held<qzdba::IQZDBCategory> parent;
    if (legacy->GetParentID() != 0)
    {
        IQZDB15Category* legacyParent = legacy->GetParent();
        if (legacyParent == nullptr || !ConvertCategory(legacyParent, parent.Out()))
            return false;
    }
    CWideString name;
    if (!ReadText(legacy, &IQZDB15Category::GetName, name))
        return false;
    Held<qzdba::IQZDBBuffer> icon;
    {
        Held<IQZDB15Buffer> legacyIcon;
        if (DruskSucceeded(legacy->GetIcon(legacyIcon.Out())) && legacyIcon)
        {
            qzdba::IQZDBBuffer* routed = new CRoutedBuffer(legacyIcon.Get());
            routed->AddRef();
            *icon.Out() = routed;
        }
    }
    qzdba::IQZDBCategory* created = nullptr;
    if (!CheckResult(m_access->CreateCategory(&created, name, parent.Get(), icon.Get(), legacy->GetFlags())) ||
        created == nullptr)
    {
        if (created != nullptr)
            created->Release();
        return false;
    }
    m_categories[id] = created;
    created->AddRef();
    *out = created;
    return true;
}

bool CConvertFB15toFB21::CommitFiles(qzdba::IQZDBWrite* writer)
{
    if (CheckResult(writer->Commit()))
    {
        m_uncommittedFiles.clear();
        return true;
    }
    // The rows since the last commit are gone: so are their ids.
    m_filesSucceeded -= static_cast<int32_t>(m_uncommittedFiles.size());
    for (const auto& [oldId, newId] : m_uncommittedFiles)
    {
        m_files.erase(oldId);
        m_newFileIds.erase(newId);
    }
    m_uncommittedFiles.clear();
    return false;
}

bool CConvertFB15toFB21::CopyFiles()
{
    m_filesProcessed = m_filesSucceeded = m_malformedFiles = 0;
    m_uncommittedFiles.clear();
    Held<IQZDB15Read> read;
    int32_t total = 0;
    if (!DruskSucceeded(m_session->CreateRead(read.Out())) || !read || !DruskSucceeded(read->Count(&total)))
        return false;
    if (total <= 0)
        return true;
    Held<qzdba::IQZDBWrite> writer;
    if (!DruskSucceeded(read->Execute(-1)) || !CheckResult(m_access->CreateWrite(writer.Out())) || !writer)
        return false;
    for (;;)
    {
        Held<IQZDB15DataSet> row;
        if (!DruskSucceeded(read->Fetch(row.Out())) || !row)
            break;
        ++m_filesProcessed;
        if (ConvertFile(row.Get(), writer.Get()))
        {
            ++m_filesSucceeded;
            if (m_filesSucceeded % kBatch == 0)
                CommitFiles(writer.Get());
        }
        if (m_filesProcessed % kProgressEvery == 0 &&
            !ReportProgress(static_cast<uint32_t>(static_cast<int64_t>(m_filesProcessed) * 500 / total + 200), u"files"))
            return false;
    }
    CommitFiles(writer.Get());
    const int32_t failed = m_filesProcessed - m_filesSucceeded;
    // Within the tolerance, and never more failed files than converted ones:
    // the old database is deleted once the conversion is committed.
    return (failed < 100 || failed * 10 < m_filesProcessed) && failed * 2 <= m_filesProcessed;
}

bool CConvertFB15toFB21::ConvertFile(IQZDB15DataSet* row, qzdba::IQZDBWrite* writer)
{
    int32_t oldId = 0;
    if (!CheckResult(writer->Reset()) || !ReadValue(row, &IQZDB15DataSet::GetFileID, oldId) ||
        !CopyFileProperties(row, writer))
        return false;
    const int32_t executed = writer->Execute();
    if (IsMalformed(executed))
    {
        ++m_malformedFiles;
        return true;
    }
    int32_t newId = 0;
    if (!CheckResult(executed) || !CheckResult(writer->GetFileID(&newId)))
        return false;
    // Two old rows that became one entry.
    if (!m_newFileIds.insert(newId).second)
        return false;
    m_files[oldId] = newId;
    m_uncommittedFiles.emplace_back(oldId, newId);

    int16_t assignments = 0;
    if (!ReadValue(row, &IQZDB15DataSet::GetCatAssignCount, assignments) || assignments == 0)
        return true;
    // The entry must exist before categories are assigned to it.
    if (!CommitFiles(writer))
        return false;
    Held<IQZDB15CategoryList> categories;
    if (!DruskSucceeded(row->GetCategories(categories.Out())) || !categories)
        return false;
    for (;;)
    {
        Held<IQZDB15Category> legacy;
        if (!DruskSucceeded(categories->Fetch(legacy.Out())) || !legacy)
            return true;
        qzdba::TAssignROI region;
        bool hasRegion = false;
        {
            // An assignment without a region stays one without; a region
            // that cannot be read fails the file rather than vanish.
            Held<IQZDB15AssignROI> roi;
            const int32_t status = legacy->GetAssignROI(oldId, roi.Out());
            if (status != QZDB15_ROI_INVALID && !CheckResult(status))
                return false;
            if (DruskSucceeded(status) && roi)
            {
                region.Set(roi->GetX1(), roi->GetY1(), roi->GetX2(), roi->GetY2(), roi->GetAngle(),
                           roi->GetAssignFlags());
                hasRegion = true;
            }
        }
        Held<qzdba::IQZDBCategory> category;
        if (!ConvertCategory(legacy.Get(), category.Out()) ||
            !CheckResult(category->AssignFile(newId, hasRegion ? &region : nullptr)))
            return false;
    }
}

bool CConvertFB15toFB21::CopyFileProperties(IQZDB15DataSet* row, qzdba::IQZDBWrite* writer)
{
    using DS = IQZDB15DataSet;
    CWideString text;
    int32_t number = 0;

    // Required texts and values.
    if (!ReadText(row, &DS::GetFilename, text) || !CheckResult(writer->SetFilename(text)))
        return false;
    CWideString directory;
    if (!ReadText(row, &DS::GetDirectory, directory) || !CheckResult(writer->SetDirectory(directory)) ||
        !CheckResult(writer->SetDirectory(directory)))
        return false;
    int32_t location = 0;
    if (!ReadValue(row, &DS::GetLocation, location) || !CheckResult(writer->SetLocation(location)))
        return false;
    CWideString drive;
    if (location >= 1 && location <= 3)
    {
        if (!ReadText(row, &DS::GetDrive, drive))
            return false;
        while (!drive.IsEmpty() && (drive[drive.GetLength() - 1] == u'\\' || drive[drive.GetLength() - 1] == u'/'))
            drive = drive.Left(drive.GetLength() - 1);
    }
    else if (location != 4 || !ReadText(row, &DS::GetNetworkRoot, drive))
        return false;
    if (!CheckResult(writer->SetDrive(drive)))
        return false;
    if (!ReadText(row, &DS::GetVolumeName, text) || !CheckResult(writer->SetVolumeName(text)))
        return false;
    if (!ReadText(row, &DS::GetFilesystemName, text) || !CheckResult(writer->SetFileSystemName(text)))
        return false;
    if (!ReadValue(row, &DS::GetVolumeSerial, number) ||
        !CheckResult(writer->SetVolumeSerial(static_cast<uint32_t>(number))))
        return false;
    int32_t directoryType = 0;
    if (!ReadValue(row, &DS::GetDirectoryType, directoryType) || !CheckResult(writer->SetDirectoryType(directoryType)))
        return false;
    if (directoryType == 2)
    {
        // The entry's folder taken as a file: its last folder name within
        // its parent.
        CWideString base = drive + directory;
        while (!base.IsEmpty() && (base[base.GetLength() - 1] == u'\\' || base[base.GetLength() - 1] == u'/'))
            base = base.Left(base.GetLength() - 1);
        const int slash = std::max(base.ReverseFind(u'\\'), base.ReverseFind(u'/'));
        if (!base.Mid(slash + 1).IsEmpty() && !CheckResult(writer->SetHardLinkBase(base)))
            return false;
    }

    // Optional properties: a getter that fails skips the property, a setter
    // that fails fails the file.
    auto optionalTime = [&](int32_t (DS::*getter)(platform::FILETIME*),
                            int32_t (qzdba::IQZDBWrite::*setter)(const platform::FILETIME*)) {
        platform::FILETIME time{};
        return !ReadValue(row, getter, time) || CheckResult((writer->*setter)(&time));
    };
    auto optionalText = [&](int32_t (DS::*getter)(IQZDB15String**),
                            int32_t (qzdba::IQZDBWrite::*setter)(const char16_t*)) {
        CWideString value;
        return !ReadText(row, getter, value) || CheckResult((writer->*setter)(value));
    };
    auto optionalInt64 = [&](int32_t (DS::*getter)(int64_t*), int32_t (qzdba::IQZDBWrite::*setter)(int64_t)) {
        int64_t value = 0;
        return !ReadValue(row, getter, value) || CheckResult((writer->*setter)(value));
    };
    auto optionalInt = [&](int32_t (DS::*getter)(int32_t*), int32_t (qzdba::IQZDBWrite::*setter)(int32_t)) {
        int32_t value = 0;
        return !ReadValue(row, getter, value) || CheckResult((writer->*setter)(value));
    };
    auto optionalFloat = [&](int32_t (DS::*getter)(float*), int32_t (qzdba::IQZDBWrite::*setter)(float)) {
        float value = 0;
        return !ReadValue(row, getter, value) || CheckResult((writer->*setter)(value));
    };
    if (!optionalTime(&DS::GetLastWriteTime, &qzdba::IQZDBWrite::SetLastWriteTime) ||
        !optionalInt64(&DS::GetFilesize, &qzdba::IQZDBWrite::SetFilesize) ||
        !optionalTime(&DS::GetJpxLastWrite, &qzdba::IQZDBWrite::SetJpxLastWrite) ||
        !optionalTime(&DS::GetCreationTime, &qzdba::IQZDBWrite::SetCreationTime) ||
        !optionalInt(&DS::GetUserSort, &qzdba::IQZDBWrite::SetUserSort))
        return false;
    if (!ReadValue(row, &DS::GetFileFlags, number) || !CheckResult(writer->SetFileFlags(number)))
        return false;
    if (!optionalInt(&DS::GetFACFlags, &qzdba::IQZDBWrite::SetFACFlags) ||
        !optionalText(&DS::GetArtist, &qzdba::IQZDBWrite::SetArtist) ||
        !optionalText(&DS::GetAlbum, &qzdba::IQZDBWrite::SetAlbum) ||
        !optionalText(&DS::GetGenre, &qzdba::IQZDBWrite::SetGenre) ||
        !optionalText(&DS::GetComment, &qzdba::IQZDBWrite::SetComment) ||
        !optionalText(&DS::GetTitle, &qzdba::IQZDBWrite::SetTitle))
        return false;
    int16_t track = 0;
    if (ReadValue(row, &DS::GetTrackNr, track) && !CheckResult(writer->SetTrackNr(static_cast<uint16_t>(track))))
        return false;
    platform::SYSTEMTIME mediaTime{};
    if (ReadValue(row, &DS::GetMediaCreationTime, mediaTime) && !CheckResult(writer->SetMediaCreationTime(&mediaTime)))
        return false;
    for (const auto& [getter, groupGetter, setter] :
         {std::tuple{&DS::GetSPInstr, &DS::GetSPInstrGroup, &qzdba::IQZDBWrite::SetSPInstr},
          std::tuple{&DS::GetSPStyle, &DS::GetSPStyleGroup, &qzdba::IQZDBWrite::SetSPStyle}})
    {
        CWideString value, group;
        if (!ReadText(row, getter, value))
            continue;
        const bool hasGroup = ReadText(row, groupGetter, group);
        if (!CheckResult((writer->*setter)(value, hasGroup ? static_cast<const char16_t*>(group) : nullptr)))
            return false;
    }
    if (!optionalInt(&DS::GetUsageCounter, &qzdba::IQZDBWrite::AddUsageCount))
        return false;
    uint8_t rating = 0;
    if (ReadValue(row, &DS::GetUserRating, rating) && !CheckResult(writer->SetUserRating(&rating)))
        return false;
    if (!optionalInt(&DS::GetMetaDataSource, &qzdba::IQZDBWrite::SetMetaDataSource) ||
        !optionalInt64(&DS::GetStreamlen, &qzdba::IQZDBWrite::SetStreamlen))
        return false;
    float tempo = 0;
    if (ReadValue(row, &DS::GetTempo, tempo))
        writer->SetTempo(&tempo);  // its result does not count
    if (!optionalFloat(&DS::GetAutoLoudness, &qzdba::IQZDBWrite::SetAutoLoudness) ||
        !optionalInt64(&DS::GetInMarker, &qzdba::IQZDBWrite::SetInMarker) ||
        !optionalInt64(&DS::GetOutMarker, &qzdba::IQZDBWrite::SetOutMarker) ||
        !optionalInt64(&DS::GetStreamStart, &qzdba::IQZDBWrite::SetStreamStart) ||
        !optionalInt64(&DS::GetStreamEnd, &qzdba::IQZDBWrite::SetStreamEnd) ||
        !optionalFloat(&DS::GetBitrate, &qzdba::IQZDBWrite::SetBitrate) ||
        !optionalInt(&DS::GetBitrateType, &qzdba::IQZDBWrite::SetBitrateType))
        return false;
    int32_t horizontal = 0, vertical = 0;
    if (DruskSucceeded(row->GetResolution(&horizontal, &vertical)) &&
        !CheckResult(writer->SetResolution(horizontal, vertical)))
        return false;
    if (!optionalFloat(&DS::GetAspectRatio, &qzdba::IQZDBWrite::SetAspectRatio))
        return false;
    int32_t owned = 0;
    if (DruskSucceeded(row->IsOwnedByCurrentUser(&owned)))
    {
        if (!ReadText(row, &DS::GetUser, text) || !CheckResult(writer->SetUser(text)))
            return false;
    }
    else if (!CheckResult(writer->SetUserID(0)))
        return false;
    int64_t audioId = 0;
    if (ReadValue(row, &DS::GetLocAudioID, audioId) && !CheckResult(writer->SetLocAudioID(&audioId)))
        return false;
    int32_t scanLength = 0;
    int64_t version = 0;
    if (DruskSucceeded(row->GetLocAudioID2(&audioId, &scanLength, &version)) &&
        !CheckResult(writer->SetLocAudioID2(&audioId, scanLength, version)))
        return false;
    return true;
}

bool CConvertFB15toFB21::CopyDirectories()
{
    Held<IQZDB15DirIterator> iterator;
    int32_t total = 1;
    if (!DruskSucceeded(m_session->GetDirIterator(iterator.Out())) || !iterator || !DruskSucceeded(iterator->Count(&total)) ||
        !DruskSucceeded(iterator->Execute()))
        return false;
    if (total <= 0)
        total = 1;
    int32_t count = 0;
    for (;;)
    {
        Held<IQZDB15Directory> legacy;
        if (!DruskSucceeded(iterator->Fetch(legacy.Out())) || !legacy)
            return true;
        using D = IQZDB15Directory;
        CWideString directory, fileSystem, volume, drive;
        int32_t location = 0, type = 0, serial = 0;
        if (!ReadText(legacy.Get(), &D::GetDirectory, directory) ||
            !ReadText(legacy.Get(), &D::GetFileSystemName, fileSystem) ||
            !ReadText(legacy.Get(), &D::GetVolumeName, volume) || !ReadValue(legacy.Get(), &D::GetLocation, location) ||
            !ReadValue(legacy.Get(), &D::GetDirectoryType, type))
            return false;
        if (location == 4)
        {
            if (!ReadText(legacy.Get(), &D::GetNetworkShare, drive))
                return false;
        }
        else if (!ReadValue(legacy.Get(), &D::GetVolumeSerial, serial) || !ReadText(legacy.Get(), &D::GetDrive, drive))
            return false;
        Held<qzdba::IQZDBDirectory> created;
        if (!CheckResult(m_access->CreateDir(created.Out(), directory, location, volume, fileSystem,
                                             static_cast<uint32_t>(serial), drive, type)) ||
            !created)
            return false;
        int32_t flags = 0;
        if (ReadValue(legacy.Get(), &D::GetFlags, flags) && !CheckResult(created->SetFlags(flags)))
            return false;
        platform::FILETIME folderCreated{};
        if (ReadValue(legacy.Get(), &D::GetFolderCreationTime, folderCreated))
        {
            const int64_t value = static_cast<int64_t>(platform::ToUInt64(folderCreated));
            if (!CheckResult(created->SetFolderCreationTime(&value)))
                return false;
        }
        int32_t assigned = 0;
        if (DruskSucceeded(legacy->IsAssignedToCurrentUser(&assigned)))
        {
            CWideString user;
            if (!ReadText(legacy.Get(), &D::GetUserName, user) || !CheckResult(created->SetUserName(user)))
                return false;
        }
        const int32_t committed = created->Commit();
        ++count;
        if (committed == kParentExcluded)
        {
            // Only this folder stays out (it lies below an excluded one);
            // the directories after it are still copied.
        }
        else if (!CheckResult(committed))
            return false;
        else
        {
            int32_t oldId = 0, newId = 0;
            if (!ReadValue(legacy.Get(), &D::GetDirectoryID, oldId) || !CheckResult(created->GetDirectoryID(&newId)))
                return false;
            m_directories[oldId] = newId;
        }
        if (count % kProgressEvery == 0 &&
            !ReportProgress(static_cast<uint32_t>(static_cast<int64_t>(count) * 100 / total + 700), u"directories"))
            return false;
    }
}

bool CConvertFB15toFB21::CopyBackupInfos()
{
    m_backupsProcessed = m_backupsSucceeded = 0;
    Held<IQZDB15BackupIterator> iterator;
    int32_t total = 1;
    Held<qzdba::IQZDBWrite> writer;
    if (!DruskSucceeded(m_session->GetBackupIterator(iterator.Out())) || !iterator || !DruskSucceeded(iterator->Count(&total)) ||
        !DruskSucceeded(iterator->Execute()) || !CheckResult(m_access->CreateWrite(writer.Out())) || !writer)
        return false;
    if (total <= 0)
        total = 1;
    int32_t sinceCommit = 0;
    for (;;)
    {
        Held<IQZDB15BackupInfo> record;
        if (!DruskSucceeded(iterator->Fetch(record.Out())) || !record)
            break;
        using B = IQZDB15BackupInfo;
        bool ok = true;
        int32_t backupFileId = 0, fileId = 0, newId = 0;
        platform::FILETIME time{};
        const bool hasTime = ReadValue(record.Get(), &B::GetBackupTime, time);
        writer->Reset();
        if (!ReadValue(record.Get(), &B::GetBackupFileID, backupFileId))
        {
            if (ReadValue(record.Get(), &B::GetFileID, fileId))
            {
                // A file that was not converted has no new id to carry the
                // backup time: the record fails.
                ok = FindConvertedFile(fileId, newId) && CheckResult(writer->SetFileID(newId)) &&
                     CheckResult(writer->SetBackupTime(hasTime ? &time : nullptr)) && CheckResult(writer->Execute());
            }
        }
        else
        {
            int32_t oldDirectory = 0, newDirectory = 0;
            CWideString source;
            ok = FindConvertedFile(backupFileId, newId) &&
                 ReadValue(record.Get(), &B::GetSourceDirectoryID, oldDirectory) &&
                 FindConvertedDirectory(oldDirectory, newDirectory) &&
                 ReadText(record.Get(), &B::GetSourceFullPath, source) && CheckResult(writer->SetFileID(newId)) &&
                 CheckResult(writer->SetBackupOf(source, hasTime && platform::ToUInt64(time) == 0 ? 1 : 0,
                                                 hasTime ? &time : nullptr, &newDirectory)) &&
                 CheckResult(writer->Execute());
        }
        if (ok)
        {
            ++m_backupsSucceeded;
            ++sinceCommit;
            if (m_backupsSucceeded % kBatch == 0)
            {
                if (!CheckResult(writer->Commit()))
                    m_backupsSucceeded -= sinceCommit;
                sinceCommit = 0;
            }
        }
        ++m_backupsProcessed;
        if (m_backupsProcessed % kProgressEvery == 0 &&
            !ReportProgress(static_cast<uint32_t>(static_cast<int64_t>(m_backupsProcessed) * 200 / total + 800),
                            u"backups"))
            return false;
    }
    if (sinceCommit != 0 && !CheckResult(writer->Commit()))
        m_backupsSucceeded -= sinceCommit;
    return m_backupsProcessed / 5 >= m_backupsProcessed - m_backupsSucceeded;
}

bool CConvertFB15toFB21::FindConvertedFile(int32_t oldId, int32_t& newId) const
{
    const auto found = m_files.find(oldId);
    if (found == m_files.end())
        return false;
    newId = found->second;
    return true;
}

bool CConvertFB15toFB21::FindConvertedDirectory(int32_t oldId, int32_t& newId) const
{
    const auto found = m_directories.find(oldId);
    if (found == m_directories.end())
        return false;
    newId = found->second;
    return true;
}

}  // namespace telu
