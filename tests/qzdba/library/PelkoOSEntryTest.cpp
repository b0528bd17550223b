// Upload entries of the online service against the private server: made on
// demand per file, keyed by upload id once known, pending filter, and what
// happens when the file row goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/PelkoOSEntry.h"
#include "qzdba/library/PelkoOSLogin.h"
#include "tests/qzdba/library/PelkoOSFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

class PelkoOSEntry : public GlobalMapTest
{
protected:
    void SetUp() override
    {
        GlobalMapTest::SetUp();
        ASSERT_EQ(map->GetPelkoOSLogin(login.out(), u"uploader", 7000 + ++s_user), 0);
    }
    void TearDown() override
    {
        login.Reset();
        GlobalMapTest::TearDown();
    }

    // The entry of the file, made when missing; its status in `result`.
    IQZDBPelkoOSEntry* Entry(int fileId, int32_t create, int32_t* result = nullptr)
    {
        IQZDBPelkoOSEntry* entry = nullptr;
        const int32_t status = map->GetPelkoOSEntry(&entry, login.get(), fileId, create, TColumnSet(qzdbcolFileID));
        if (result != nullptr)
            *result = status;
        return entry;
    }

    // The files of the iteration, sorted, and the status that ended it.
    std::vector<int> Iterate(int32_t pendingOnly, int32_t* counted = nullptr)
    {
        Held<IQZDBPelkoOSIterator> iterator;
        EXPECT_EQ(map->GetPelkoOSIterator(iterator.out(), login.get(), pendingOnly, TColumnSet(qzdbcolFilename)), 0);
        if (iterator.get() == nullptr)
            return {};
        EXPECT_EQ(iterator->Execute(-1), 0);
        std::vector<int> files;
        for (;;)
        {
            Held<IQZDBPelkoOSEntry> entry;
            const int32_t status = iterator->Fetch(entry.out());
            if (status != 0)
            {
                EXPECT_EQ(status, QZDB_E_NO_MORE_ROWS);
                break;
            }
            int32_t file = 0;
            EXPECT_EQ(entry->GetFileID(&file), 0);
            files.push_back(file);
        }
        if (counted != nullptr)
        {
            EXPECT_EQ(iterator->Count(counted), 0);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    Held<IQZDBPelkoOSLogin> login;
    static inline int s_user = 0;
};

}  // namespace

TEST_F(PelkoOSEntry, IsMadeOnDemandAndFoundAfterwards)
{
    const int file = File(u"made", u"song's.mp3");
    int32_t result = 0;
    EXPECT_EQ(Entry(file, 0, &result), nullptr);
    EXPECT_EQ(result, QZDB_E_LOGIN_NOT_FOUND);

    Held<IQZDBPelkoOSEntry> made(Entry(file, 1, &result));
    EXPECT_EQ(result, QZDB_S_ENTRY_CREATED);
    ASSERT_NE(made.get(), nullptr);
    int32_t fileId = 0, flags = -1;
    int64_t uploadId = 0;
    EXPECT_EQ(made->GetFileID(&fileId), 0);
    EXPECT_EQ(fileId, file);
    EXPECT_EQ(made->GetUploadID(&uploadId), QZDB_E_FAIL);
    EXPECT_EQ(made->GetUploadEnd(&uploadId), QZDB_E_FAIL);
    EXPECT_EQ(made->GetEntryFlags(&flags), 0);
    EXPECT_EQ(flags, 0);
    // The entry is its file's data set as well.
    Held<IQZDBDataSet> row;
    ASSERT_EQ(made->GetDataSet(row.out()), 0);
    CWideString name;
    EXPECT_EQ(row->GetFilename(name), 0);
    EXPECT_EQ(name.ToUtf8(), "song's.mp3");

    Held<IQZDBPelkoOSEntry> again(Entry(file, 1, &result));
    EXPECT_EQ(result, 0);
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_PelkoOS WHERE C_RefPelkoOSFileID=" + Num(file)), "1");
}

TEST_F(PelkoOSEntry, UploadIdIsSetOnceAndNeverOverwritten)
{
    const int file = File(u"upload", u"a.mp3");
    Held<IQZDBPelkoOSEntry> first(Entry(file, 1));
    Held<IQZDBPelkoOSEntry> second(Entry(file, 0));
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);

    EXPECT_EQ(first->SetUploadID(900000000001LL), 0);
    int64_t uploadId = 0;
    EXPECT_EQ(first->GetUploadID(&uploadId), 0);
    EXPECT_EQ(uploadId, 900000000001LL);
    // Known on this object: answered without the database.
    EXPECT_EQ(first->SetUploadID(900000000001LL), 0);
    EXPECT_EQ(first->SetUploadID(5), QZDB_E_INVALIDARG);
    // The other object does not know it yet; the database refuses.
    EXPECT_EQ(second->SetUploadID(5), QZDB_E_OVERWRITE_UPLOAD_ID);
    EXPECT_EQ(second->GetUploadID(&uploadId), QZDB_E_FAIL);
    EXPECT_EQ(One(db(), u"SELECT C_UploadID FROM T_PelkoOS WHERE C_RefPelkoOSFileID=" + Num(file)), "900000000001");

    EXPECT_EQ(first->SetUploadEnd(123456789012LL), 0);
    EXPECT_EQ(first->GetUploadEnd(&uploadId), 0);
    EXPECT_EQ(uploadId, 123456789012LL);
    EXPECT_EQ(One(db(), u"SELECT C_UploadEnd FROM T_PelkoOS WHERE C_RefPelkoOSFileID=" + Num(file)), "123456789012");
}

TEST_F(PelkoOSEntry, PendingIterationFollowsTheFlagsAndTheUploadId)
{
    const int plain = File(u"pending", u"plain.mp3");
    const int done = File(u"pending", u"done.mp3");
    const int doneNoId = File(u"pending", u"doneNoId.mp3");
    const int again = File(u"pending", u"again.mp3");
    Held<IQZDBPelkoOSEntry> entries[4] = {Held<IQZDBPelkoOSEntry>(Entry(plain, 1)),
                                          Held<IQZDBPelkoOSEntry>(Entry(done, 1)),
                                          Held<IQZDBPelkoOSEntry>(Entry(doneNoId, 1)),
                                          Held<IQZDBPelkoOSEntry>(Entry(again, 1))};
    for (auto& entry : entries)
        ASSERT_NE(entry.get(), nullptr);
    EXPECT_EQ(entries[1]->SetUploadID(11), 0);
    EXPECT_EQ(entries[3]->SetUploadID(12), 0);
    EXPECT_EQ(entries[1]->SetEntryFlags(0x3), 0);
    EXPECT_EQ(entries[2]->SetEntryFlags(0x3), 0);
    EXPECT_EQ(entries[3]->SetEntryFlags(0x7), 0);
    int32_t flags = 0;
    EXPECT_EQ(entries[3]->GetEntryFlags(&flags), 0);
    EXPECT_EQ(flags, 0x7);

    int32_t counted = -1;
    std::vector<int> expected{plain, doneNoId, again};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Iterate(1, &counted), expected);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(Iterate(0, &counted).size(), 4u);
    EXPECT_EQ(counted, 4);

    // Clearing bit 0x4 finishes the last one; setting it brings one back.
    EXPECT_EQ(entries[3]->ClearEntryFlags(0x4), 0);
    EXPECT_EQ(entries[3]->GetEntryFlags(&flags), 0);
    EXPECT_EQ(flags, 0x3);
    EXPECT_EQ(entries[1]->SetEntryFlags(0x4), 0);
    expected = {plain, done, doneNoId};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Iterate(1, &counted), expected);
    EXPECT_EQ(counted, 3);
}

TEST_F(PelkoOSEntry, AnEntryWhoseFileWentAwayIsKeyedByItsUploadId)
{
    const int file = File(u"gone", u"gone.mp3");
    {
        Held<IQZDBPelkoOSEntry> entry(Entry(file, 1));
        ASSERT_NE(entry.get(), nullptr);
        EXPECT_EQ(entry->SetUploadID(31), 0);
    }
    Sql(db(), {u"DELETE FROM T_Files WHERE C_FileID=" + Num(file)});

    int32_t flags = 0;
    EXPECT_EQ(login->GetLoginFlags(&flags), 0);
    EXPECT_EQ(flags & 0x1, 0x1);
    platform::FILETIME changed{};
    EXPECT_EQ(login->GetLastFileChange(&changed), 0);
    EXPECT_EQ(platform::ToUInt64(changed) % platform::kFileTimeTicksPerSecond, 0u);
    EXPECT_NE(platform::ToUInt64(changed), 0u);

    Held<IQZDBPelkoOSIterator> iterator;
    ASSERT_EQ(map->GetPelkoOSIterator(iterator.out(), login.get(), 0, TColumnSet(qzdbcolFileID)), 0);
    Held<IQZDBPelkoOSEntry> entry;
    EXPECT_EQ(iterator->Fetch(entry.out()), QZDB_E_FETCH_BEFORE_EXECUTE);
    ASSERT_EQ(iterator->Execute(0), 0);
    ASSERT_EQ(iterator->Fetch(entry.out()), 0);
    int32_t fileId = 0;
    int64_t uploadId = 0;
    EXPECT_EQ(entry->GetFileID(&fileId), QZDB_E_FAIL);
    EXPECT_EQ(entry->GetUploadID(&uploadId), 0);
    EXPECT_EQ(uploadId, 31);
    Held<IQZDBDataSet> row;
    EXPECT_EQ(entry->GetDataSet(row.out()), QZDB_E_FAIL);
    EXPECT_EQ(row.get(), nullptr);
    EXPECT_EQ(entry->SetEntryFlags(0x3), 0);
    EXPECT_EQ(One(db(), u"SELECT C_PelkoOSEntryFlags FROM T_PelkoOS WHERE C_UploadID=31"), "3");

    // Removing twice: the second finds nothing and still succeeds.
    EXPECT_EQ(entry->Remove(), 0);
    EXPECT_EQ(entry->Remove(), 0);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_PelkoOS WHERE C_UploadID=31"), "0");
    // The row is gone: an update finds nothing.
    EXPECT_EQ(entry->SetEntryFlags(0x4), QZDB_E_LOGIN_NOT_FOUND);
}

TEST_F(PelkoOSEntry, ALoginOfAnotherKindIsRefused)
{
    struct Foreign : CRefCounted<IQZDBPelkoOSLogin>
    {
        int32_t IsSameLogin(IQZDBPelkoOSLogin*) override { return 1; }
        int32_t GetLastChangeTime(int64_t*) override { return 0; }
        int32_t SetLastChangeTime(int64_t) override { return 0; }
        int32_t GetLastFileChange(platform::FILETIME*) override { return 0; }
        int32_t GetLoginFlags(int32_t*) override { return 0; }
        int32_t SetLoginFlags(int32_t) override { return 0; }
        int32_t ClearLoginFlags(int32_t) override { return 0; }
    } foreign;
    foreign.AddRef();
    IQZDBPelkoOSEntry* entry = nullptr;
    EXPECT_EQ(map->GetPelkoOSEntry(&entry, &foreign, 1, 1, TColumnSet(qzdbcolFileID)), QZDB_E_INVALIDARG);
    EXPECT_EQ(entry, nullptr);
    IQZDBPelkoOSIterator* iterator = nullptr;
    EXPECT_EQ(map->GetPelkoOSIterator(&iterator, nullptr, 0, TColumnSet(qzdbcolFileID)), QZDB_E_INVALIDARG);
    EXPECT_EQ(iterator, nullptr);
}

TEST_F(PelkoOSEntry, AReadWithTheLoginSkipsFilesUploadedForOtherLogins)
{
    const int dir = DirId(db(), u"\\filtered\\", 1, 77);
    const int mine = NewFile(db(), dir, u"mine.mp3", 0x1);
    const int free = NewFile(db(), dir, u"free.mp3", 0x1);
    const int theirs = NewFile(db(), dir, u"theirs.mp3", 0x1);
    Held<IQZDBPelkoOSLogin> other;
    ASSERT_EQ(map->GetPelkoOSLogin(other.out(), u"other", 7999), 0);
    Held<IQZDBPelkoOSEntry> entry(Entry(mine, 1));
    IQZDBPelkoOSEntry* foreign = nullptr;
    ASSERT_EQ(map->GetPelkoOSEntry(&foreign, other.get(), theirs, 1, TColumnSet(qzdbcolFileID)),
              QZDB_S_ENTRY_CREATED);
    foreign->Release();

    auto filesOf = [&](IQZDBPelkoOSLogin* filter) {
        auto* folder = new CBaseCondition(CWideString(u"C_RefDirectoryID=") + Decimal(dir),
                                          TColumnSet(qzdbcolRefDirectoryID));
        folder->AddRef();
        Held<IQZDBRead> read;
        EXPECT_EQ(map->CreateRead(read.out(), folder), 0);
        folder->Release();
        EXPECT_EQ(read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false), 0);
        EXPECT_EQ(read->SetPelkoOSLogin(filter), 0);
        EXPECT_EQ(read->Execute(-1), 0);
        std::vector<int32_t> ids = FetchIds(read.get());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<int32_t> expected{mine, free};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesOf(login.get()), expected);
    // Anything but a login of this library sets no filter.
    expected = {mine, free, theirs};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesOf(nullptr), expected);
}

// The rows of a read restricted to a login are upload entries wherever the
// file has an entry of that login; other rows, and every row of a read
// without a login, are plain data sets.
TEST_F(PelkoOSEntry, RowsOfAReadWithTheLoginAreItsUploadEntries)
{
    const int dir = DirId(db(), u"\\rows\\", 1, 77);
    const int uploaded = NewFile(db(), dir, u"uploaded.mp3", 0x1);
    const int plain = NewFile(db(), dir, u"plain.mp3", 0x1);
    {
        Held<IQZDBPelkoOSEntry> entry(Entry(uploaded, 1));
        ASSERT_NE(entry.get(), nullptr);
        ASSERT_EQ(entry->SetUploadID(4242), 0);
        ASSERT_EQ(entry->SetEntryFlags(0x1), 0);
    }
    struct Case
    {
        const char* what;
        IQZDBPelkoOSLogin* filter;
        int file;
        int32_t status;
    };
    const Case cases[] = {
        {"entry of the login", login.get(), uploaded, 0},
        {"file without an entry", login.get(), plain, QZDB_E_FAIL},
        {"read without a login", nullptr, uploaded, QZDB_E_FAIL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto* file = new CBaseCondition(CWideString(u"C_FileID=") + Decimal(c.file), TColumnSet(qzdbcolFileID));
        file->AddRef();
        Held<IQZDBRead> read;
        ASSERT_EQ(map->CreateRead(read.out(), file), 0);
        file->Release();
        EXPECT_EQ(read->AddColumnOfInterest(TColumnSet(qzdbcolFilename), false), 0);
        EXPECT_EQ(read->SetPelkoOSLogin(c.filter), 0);
        ASSERT_EQ(read->Execute(-1), 0);
        Held<IQZDBDataSet> row;
        ASSERT_EQ(read->Fetch(row.out()), 0);
        Held<IQZDBPelkoOSEntry> entry;
        Held<IQZDBPelkoOSEntry> second;
        EXPECT_EQ(row->GetPelkoOSEntry(entry.out()), c.status);
        EXPECT_EQ(row->GetPelkoOSEntry2(second.out()), c.status);
        if (c.status != 0)
        {
            EXPECT_EQ(entry.get(), nullptr);
            continue;
        }
        ASSERT_NE(entry.get(), nullptr);
        EXPECT_EQ(entry.get(), second.get());
        int32_t fileId = 0;
        int32_t flags = 0;
        int64_t uploadId = 0;
        EXPECT_EQ(entry->GetFileID(&fileId), 0);
        EXPECT_EQ(fileId, c.file);
        EXPECT_EQ(entry->GetUploadID(&uploadId), 0);
        EXPECT_EQ(uploadId, 4242);
        EXPECT_EQ(entry->GetEntryFlags(&flags), 0);
        EXPECT_EQ(flags, 0x1);
        CWideString name;
        EXPECT_EQ(row->GetFilename(name), 0);
        EXPECT_EQ(name.ToUtf8(), "uploaded.mp3");
    }
}
