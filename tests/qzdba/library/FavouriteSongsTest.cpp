// Favourite songs against the private server: rows added with any subset
// of their identifying values, read through the favourite condition, and
// changed or removed through the favourite object of a row.
#include <gtest/gtest.h>

#include <string>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/FavouriteSongs.h"
#include "qzdba/query/Conditions.h"
#include "tests/qzdba/library/PelkoOSFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

class FavouriteSongs : public GlobalMapTest
{
protected:
    // An executed read of the favourites with a local file.
    IQZDBRead* ReadFavourites()
    {
        IQZDBCondition* favourites = nullptr;
        EXPECT_EQ(QZDBCreateFavouriteSongsCondition(&favourites, 0), 0);
        IQZDBRead* read = nullptr;
        EXPECT_EQ(map->CreateRead(&read, favourites), 0);
        favourites->Release();
        if (read == nullptr)
            return nullptr;
        TColumnSet columns(qzdbcolFileID);
        for (TInternColumnID id : {qzdbcolFaveFlags, qzdbcolFaveArtist, qzdbcolFaveRefTitle, qzdbcolFaveSetTime,
                                   qzdbcolGlobalAudioID})
            columns.Add(id);
        EXPECT_EQ(read->AddColumnOfInterest(columns, false), 0);
        EXPECT_EQ(read->Execute(-1), 0);
        return read;
    }

    // The favourite object of the row whose file is `file`.
    IQZDBFavouriteSongEntry* FavouriteOf(IQZDBRead* read, int file)
    {
        Held<IQZDBDataSet> row;
        while (read->Fetch(row.out()) == 0)
        {
            int32_t id = 0;
            if (row->GetFileID(&id) != 0 || id != file)
                continue;
            IQZDBFavouriteSongEntry* entry = nullptr;
            EXPECT_EQ(row->GetFavouriteSongEntry(&entry), 0);
            return entry;
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(FavouriteSongs, OnlyTheGivenValuesAreStored)
{
    ASSERT_EQ(AddFavouriteSongEntry(nullptr, nullptr, nullptr, nullptr, u"Rock 'n' Roll", 0x2), 0);
    EXPECT_EQ(One(db(), u"SELECT C_FaveFlags, CASE WHEN C_FaveSetTime IS NULL THEN 0 ELSE 1 END, C_FaveRefFileID, C_FaveGlobalAudioID, "
                        u"C_FaveURL, C_FaveRefArtistID FROM T_FavouriteSongs WHERE C_FaveRefTitle='Rock ''n'' Roll'"),
              "2|1|<null>|<null>|<null>|<null>");

    const int64_t global = 9000000000123LL;
    ASSERT_EQ(AddFavouriteSongEntry(nullptr, &global, u"http://x/?a='b'", u"O'Brien", nullptr, 0), 0);
    EXPECT_EQ(One(db(), u"SELECT C_FaveURL, C_FaveArtist, C_FaveRefTitle FROM T_FavouriteSongs "
                        u"WHERE C_FaveGlobalAudioID=9000000000123"),
              "http://x/?a='b'|O'Brien|<null>");
    // The same global id a second time breaks its unique key.
    EXPECT_LT(AddFavouriteSongEntry(nullptr, &global, nullptr, nullptr, u"again", 0), 0);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_FavouriteSongs WHERE C_FaveGlobalAudioID=9000000000123"), "1");
}

TEST_F(FavouriteSongs, TheRowsFavouriteReadsChangesAndRemovesIt)
{
    const int file = File(u"favourites", u"fave.mp3");
    Sql(db(), {u"INSERT INTO T_StreamInfo (C_RefFileID, C_GlobalAudioID) VALUES (" + Num(file) + u", 4242)"});
    ASSERT_EQ(AddFavouriteSongEntry(&file, nullptr, nullptr, u"Ann's Band", u"Song", 0x1), 0);
    EXPECT_LT(AddFavouriteSongEntry(&file, nullptr, nullptr, nullptr, u"twice", 0), 0);

    Held<IQZDBRead> read(ReadFavourites());
    ASSERT_NE(read.get(), nullptr);
    Held<IQZDBFavouriteSongEntry> favourite(FavouriteOf(read.get(), file));
    ASSERT_NE(favourite.get(), nullptr);
    int32_t id = 0, flags = 0;
    EXPECT_EQ(favourite->GetFileID(&id), 0);
    EXPECT_EQ(id, file);
    int64_t global = 0;
    EXPECT_EQ(favourite->GetGlobalAudioID(&global), 0);
    EXPECT_EQ(global, 4242);
    CWideString text;
    EXPECT_EQ(favourite->GetGlobalAudioID(&text), 0);
    EXPECT_EQ(text.ToUtf8(), "4242");
    EXPECT_EQ(favourite->GetArtist(&text), 0);
    EXPECT_EQ(text.ToUtf8(), "Ann's Band");
    EXPECT_EQ(favourite->GetTitle(&text), 0);
    EXPECT_EQ(text.ToUtf8(), "Song");
    EXPECT_EQ(favourite->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0x1);
    platform::SYSTEMTIME marked;
    EXPECT_EQ(favourite->GetSetTime(&marked), 0);
    EXPECT_GE(marked.wYear, 2024);
    EXPECT_EQ(favourite->Reserved(0), QZDB_E_NOT_SUPPORTED);

    // The change shows in a new read; this object keeps its row's values.
    EXPECT_EQ(favourite->SetFlags(0x8), 0);
    EXPECT_EQ(favourite->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0x1);
    {
        Held<IQZDBRead> again(ReadFavourites());
        Held<IQZDBFavouriteSongEntry> fresh(FavouriteOf(again.get(), file));
        ASSERT_NE(fresh.get(), nullptr);
        EXPECT_EQ(fresh->GetFlags(&flags), 0);
        EXPECT_EQ(flags, 0x8);
    }

    EXPECT_EQ(favourite->RemoveEntry(), 0);
    EXPECT_EQ(favourite->RemoveEntry(), 0);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_FavouriteSongs WHERE C_FaveRefFileID=" + Num(file)), "0");
}

TEST_F(FavouriteSongs, AFavouriteOutlivesItsFile)
{
    const int file = File(u"favourites_gone", u"gone.mp3");
    ASSERT_EQ(AddFavouriteSongEntry(&file, nullptr, nullptr, nullptr, u"Kept", 0), 0);
    Sql(db(), {u"DELETE FROM T_Files WHERE C_FileID=" + Num(file)});
    EXPECT_EQ(One(db(), u"SELECT C_FaveRefFileID FROM T_FavouriteSongs WHERE C_FaveRefTitle='Kept'"), "<null>");
}
