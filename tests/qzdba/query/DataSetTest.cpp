// Data sets against the private server: typed values from the row and by
// file id for columns the read did not select, detached rows, and the
// composed getters.
#include <gtest/gtest.h>

#include <string>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "tests/qzdba/ReadFixture.h"

using namespace qzdbatest;
using namespace qzdba;

namespace {

constexpr char kLibraryName[] = "datasets";
class DataSet : public ReadLibrarySuite<kLibraryName>
{
};

// The first row of a read over the file with that id, selecting `columns`.
struct FileRow
{
    FileRow(ReadLibrary& library, int fileId, const TColumnSet& columns)
        : read(NewRead(library, new CBaseCondition(CWideString(u"C_FileID=") + Decimal(fileId),
                                                    TColumnSet(qzdbcolFileID))))
    {
        EXPECT_EQ(read->AddColumnOfInterest(columns, false), 0);
        EXPECT_EQ(read->Execute(-1), 0);
        EXPECT_EQ(read->Fetch(row.out()), 0);
    }
    Held<CRead> read;
    Held<IQZDBDataSet> row;
};

std::string Utf8(const CWideString& text) { return text.ToUtf8(); }

}  // namespace

TEST_F(DataSet, ReadsSelectedValuesFromTheRowAndOthersByFileId)
{
    ReadLibrary& library = Library();
    Sql(library.db(), {u"UPDATE T_Files SET C_MediaCreationTm=199906150000000000, C_Comment='it''s' WHERE C_FileID=" + Num(library.one),
                       u"INSERT INTO T_StreamInfo (C_RefFileID, C_Tempo, C_Streamlen) VALUES (" + Num(library.one) +
                           u", 120.5, 123456789012)"});
    // Selected and not selected give the same values.
    for (bool selected : {true, false})
    {
        SCOPED_TRACE(selected ? "selected" : "by query");
        TColumnSet columns(qzdbcolFileID);
        if (selected)
            for (TInternColumnID id : {qzdbcolTitle, qzdbcolYear, qzdbcolTrackNr, qzdbcolFilesize, qzdbcolArtist,
                                       qzdbcolVolumeSerial, qzdbcolLocation, qzdbcolDrive, qzdbcolTempo,
                                       qzdbcolStreamlen, qzdbcolComment, qzdbcolLastWriteTime, qzdbcolDirectory})
                columns.Add(id);
        FileRow file(library, library.one, columns);
        ASSERT_NE(file.row.get(), nullptr);
        IQZDBDataSet* row = file.row.get();
        CWideString text;
        EXPECT_EQ(row->GetTitle(text), 0);
        EXPECT_EQ(Utf8(text), "Alpha");
        EXPECT_EQ(row->GetArtist(text), 0);
        EXPECT_EQ(Utf8(text), "Zed");
        EXPECT_EQ(row->GetComment(text), 0);
        EXPECT_EQ(Utf8(text), "it's");
        EXPECT_EQ(row->GetFilename(text), 0);
        EXPECT_EQ(Utf8(text), "one.mp3");
        EXPECT_EQ(row->GetDirectory(text), 0);
        EXPECT_EQ(Utf8(text), "\\music\\read\\");
        int32_t year = 0, serial = 0, location = 0;
        EXPECT_EQ(row->GetYear(&year), 0);
        EXPECT_EQ(year, 1999);
        // Volume columns are two joins away from the file.
        EXPECT_EQ(row->GetVolumeSerial(&serial), 0);
        EXPECT_EQ(serial, 4242);
        EXPECT_EQ(row->GetLocation(&location), 0);
        EXPECT_EQ(location, 1);
        int16_t track = 0;
        EXPECT_EQ(row->GetTrackNr(&track), 0);
        EXPECT_EQ(track, 3);
        int64_t size = 0, length = 0;
        EXPECT_EQ(row->GetFilesize(&size), 0);
        EXPECT_EQ(size, 1000);
        EXPECT_EQ(row->GetStreamlen(&length), 0);
        EXPECT_EQ(length, 123456789012LL);
        float tempo = 0;
        EXPECT_EQ(row->GetTempo(&tempo), 0);
        EXPECT_FLOAT_EQ(tempo, 120.5f);
        platform::FILETIME time;
        EXPECT_EQ(row->GetLastWriteTime(&time), 0);
        EXPECT_EQ(platform::ToUInt64(time), static_cast<uint64_t>(library.one) * 1000 + 7);
        platform::SYSTEMTIME written;
        EXPECT_EQ(row->GetLastDBWriteTime(&written), 0);
        EXPECT_GE(written.wYear, 2020);
    }
}

TEST_F(DataSet, QueriesForAColumnNotSelectedAreLoggedAsAWarning)
{
    ReadLibrary& library = Library();
    const std::string log = telu::test::MakeTempFolder("dataset-log") + "/trace.log";
    CDBAccess::Login(4, CWideString::FromUtf8(log).GetString(), false);
    {
        FileRow file(library, library.two, qzdbcolFileID | qzdbcolLastWriteTime);
        CWideString title;
        EXPECT_EQ(file.row->GetTitle(title), 0);
        EXPECT_EQ(Utf8(title), "Beta");
    }
    CDBAccess::CloseTrace();
    const std::string content = ReadFile(log);
    EXPECT_NE(content.find("WARNING reduced performance - better use  IQZDBRead::AddColumnOfInterest to add "
                           "column: C_Title"),
              std::string::npos)
        << content;
}

TEST_F(DataSet, AnswersStatusesForNullsMissingIdsAndUnknownColumns)
{
    ReadLibrary& library = Library();
    {
        // The clock file has no title: NULL leaves the output alone.
        FileRow file(library, library.clock, qzdbcolFileID | qzdbcolTitle);
        CWideString title(u"kept");
        EXPECT_EQ(file.row->GetTitle(title), QZDB_E_FAIL);
        EXPECT_EQ(Utf8(title), "kept");
        // And by query.
        CWideString genre(u"kept");
        EXPECT_EQ(file.row->GetGenre(genre), QZDB_E_FAIL);
        EXPECT_EQ(Utf8(genre), "kept");
        int32_t source = 77;
        EXPECT_EQ(file.row->GetMetaDataSource(&source), 0);
        EXPECT_EQ(source, 0);
        // Id 64 has no column.
        int32_t value = 5;
        EXPECT_EQ(file.row->GetColumn64(&value), QZDB_E_INVALIDARG);
        EXPECT_EQ(value, 5);
        IQZDBPelkoOSEntry* entry = reinterpret_cast<IQZDBPelkoOSEntry*>(&value);
        EXPECT_EQ(file.row->GetPelkoOSEntry(&entry), QZDB_E_FAIL);
        EXPECT_EQ(entry, nullptr);
    }
    {
        // Without C_FileID the row cannot ask for anything else.
        FileRow file(library, library.one, TColumnSet(qzdbcolFilename));
        CWideString text;
        EXPECT_EQ(file.row->GetFilename(text), 0);
        EXPECT_EQ(file.row->GetTitle(text), QZDB_E_INVALIDARG);
        int32_t id = -1;
        EXPECT_EQ(file.row->GetFileID(&id), QZDB_E_INVALIDARG);
    }
}

TEST_F(DataSet, ADetachedRowStillAnswersByQuery)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, library.InFolder()));
    ASSERT_EQ(read->AddColumnOfInterest(qzdbcolFileID | qzdbcolFilename, false), 0);
    read->AddOrderBy(qzdbcolFileID, false);
    ASSERT_EQ(read->Execute(-1), 0);
    Held<IQZDBDataSet> first;
    ASSERT_EQ(read->Fetch(first.out()), 0);
    Held<IQZDBDataSet> second;
    ASSERT_EQ(read->Fetch(second.out()), 0);
    // The first row is detached now, and outlives its read.
    read.Reset();
    CWideString name;
    EXPECT_EQ(first->GetFilename(name), 0);
    EXPECT_EQ(Utf8(name), "one.mp3");
    EXPECT_EQ(second->GetFilename(name), 0);
    EXPECT_EQ(Utf8(name), "two.mp3");
    int32_t id = 0;
    EXPECT_EQ(first->GetFileID(&id), 0);
    EXPECT_EQ(id, library.one);
}

TEST_F(DataSet, ComposedGettersForCoverNetworkRootAndMediaTime)
{
    ReadLibrary& library = Library();
    {
        FileRow own(library, library.clock, TColumnSet(qzdbcolFileID));
        int32_t cover = 0, fromAlbum = -1;
        EXPECT_EQ(own.row->GetCoverArtID(&cover, &fromAlbum), 0);
        EXPECT_EQ(cover, library.clock);
        EXPECT_EQ(fromAlbum, 0);

        CWideString root;
        EXPECT_EQ(own.row->GetNetworkRoot(root), QZDB_E_NOT_NETWORK_VOLUME);
    }
    {
        const int shareDir = DirId(library.db(), u"\\shared\\", 4, 0);
        const int onShare = NewFile(library.db(), shareDir, u"remote.mp3");
        FileRow remote(library, onShare, TColumnSet(qzdbcolFileID));
        CWideString root;
        EXPECT_EQ(remote.row->GetNetworkRoot(root), 0);
        EXPECT_EQ(Utf8(root), "//server/share");
    }
    {
        // yyyy mm dd hh mi ss mmm w
        const int64_t packed = 20240229235958123LL * 10 + 4;
        Sql(library.db(),
            {u"UPDATE T_Files SET C_MediaCreationTm=" + Num(packed) + u" WHERE C_FileID=" + Num(library.three)});
        FileRow file(library, library.three, TColumnSet(qzdbcolFileID));
        platform::SYSTEMTIME time;
        ASSERT_EQ(file.row->GetMediaCreationTime(&time), 0);
        EXPECT_EQ(time.wYear, 2024);
        EXPECT_EQ(time.wMonth, 2);
        EXPECT_EQ(time.wDay, 29);
        EXPECT_EQ(time.wHour, 23);
        EXPECT_EQ(time.wMinute, 59);
        EXPECT_EQ(time.wSecond, 58);
        EXPECT_EQ(time.wMilliseconds, 123);
        EXPECT_EQ(time.wDayOfWeek, 4);
    }
}

TEST_F(DataSet, ARowKeepsItsOwnFileWhenTheReadRunsAgain)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, library.InFolder()));
    ASSERT_EQ(read->AddColumnOfInterest(qzdbcolFileID | qzdbcolFilename, false), 0);
    read->AddOrderBy(qzdbcolFileID, true);
    ASSERT_EQ(read->Execute(-1), 0);
    Held<IQZDBDataSet> last;
    ASSERT_EQ(read->Fetch(last.out()), 0);
    CWideString before;
    ASSERT_EQ(last->GetFilename(before), 0);
    // A new execution stands on another first row; this row answers by its
    // own id from now on.
    read->AddOrderBy(qzdbcolFileID, false);
    ASSERT_EQ(read->Execute(-1), 0);
    Held<IQZDBDataSet> first;
    ASSERT_EQ(read->Fetch(first.out()), 0);
    CWideString after;
    ASSERT_EQ(last->GetFilename(after), 0);
    EXPECT_EQ(after.ToUtf8(), before.ToUtf8());
}

TEST_F(DataSet, DriveOfAVolumeThatIsNotMountedIsNotFound)
{
    ReadLibrary& library = Library();
    // Serial 4242 belongs to no mounted volume here.
    FileRow file(library, library.one, TColumnSet(qzdbcolFileID));
    CWideString drive, full;
    EXPECT_EQ(file.row->GetDrive(drive), QZDB_E_NOT_FOUND);
    EXPECT_EQ(file.row->GetFullPath(full), QZDB_E_NOT_FOUND);
    QzPath path;
    EXPECT_EQ(file.row->GetFullPath(path), QZDB_E_NOT_FOUND);
}

// A file is the current user's when its user is the one the connection runs
// as; a file of another user is not; a file without a user has no answer.
TEST_F(DataSet, OwnershipComparesTheFilesUserWithTheCurrentOne)
{
    ReadLibrary& library = Library();
    const int current = library.connection()->GetUserID_local(nullptr, nullptr);
    const std::string other = One(library.db(), u"SELECT result FROM SP_GET_USERID('someone else')");
    ASSERT_NE(std::to_string(current), other);
    const int dir = DirId(library.db(), u"\\music\\owners\\", 1, 4242);
    struct Case
    {
        const char* what;
        std::u16string user;
        int32_t status;
        int32_t owned;
    };
    const Case cases[] = {
        {"the current user's", Num(current), 0, 1},
        {"another user's", CWideString::FromUtf8(other).ToU16String(), 0, 0},
        {"nobody's", u"NULL", QZDB_E_FAIL, -1},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const int file = NewFile(library.db(), dir, u"owned-" + Num(++n) + u".mp3", 0, u", C_RefUserID", u", " + c.user);
        for (bool selected : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (selected ? ", selected" : ", by query"));
            TColumnSet columns(qzdbcolFileID);
            if (selected)
                columns.Add(qzdbcolRefUserID);
            FileRow row(library, file, columns);
            ASSERT_NE(row.row.get(), nullptr);
            int32_t owned = -1;
            EXPECT_EQ(row.row->IsOwnedByCurrentUser(&owned), c.status);
            EXPECT_EQ(owned, c.owned);
        }
    }
}
