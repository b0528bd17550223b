#pragma once
// Favourite songs: T_FavouriteSongs rows that mark a song by local file,
// global audio id, URL or artist and title. Rows are read with a read that
// carries the favourite-songs condition; each row hands out its favourite
// object, through which it is changed or removed.
#include <cstdint>

#include "platform/Time.h"
#include "qzdba/query/DataSet.h"

namespace qzdba {

class IQZDBFavouriteSongEntry : public IQZDBABase
{
public:
    // The joined file's id.
    virtual int32_t GetFileID(int32_t* id) = 0;
    // The global audio id the catalogue holds for the joined file.
    virtual int32_t GetGlobalAudioID(int64_t* id) = 0;
    virtual int32_t GetGlobalAudioID(CWideString* id) = 0;
    virtual int32_t GetArtist(CWideString* artist) = 0;
    virtual int32_t GetTitle(CWideString* title) = 0;
    // Local time of the marking.
    virtual int32_t GetSetTime(platform::SYSTEMTIME* time) = 0;
    virtual int32_t GetFlags(int32_t* flags) = 0;
    // Not supported: 0x80000004.
    virtual int32_t Reserved(int32_t unused) = 0;
    // Writes go straight to the database; this object keeps showing the
    // values of its row.
    virtual int32_t SetFlags(int32_t flags) = 0;
    virtual int32_t RemoveEntry() = 0;
};

class CFavouriteSongEntry : public CDataSet_Base, public IQZDBFavouriteSongEntry
{
public:
    CFavouriteSongEntry(CDataSet_Base* row, int32_t favouriteId);

    int32_t AddRef() override { return CDataSet_Base::AddRef(); }
    int32_t Release() override { return CDataSet_Base::Release(); }

    int32_t GetFileID(int32_t* id) override;
    int32_t GetGlobalAudioID(int64_t* id) override;
    int32_t GetGlobalAudioID(CWideString* id) override;
    int32_t GetArtist(CWideString* artist) override;
    int32_t GetTitle(CWideString* title) override;
    int32_t GetSetTime(platform::SYSTEMTIME* time) override;
    int32_t GetFlags(int32_t* flags) override;
    int32_t Reserved(int32_t unused) override;
    int32_t SetFlags(int32_t flags) override;
    int32_t RemoveEntry() override;

    int32_t GetFavouriteID() const { return m_favouriteId; }

private:
    int32_t m_favouriteId;
};

// A new favourite on the calling thread's connection of the process-wide
// map; every argument may be null. Does not answer the new id.
int32_t AddFavouriteSongEntry(const int32_t* fileId, const int64_t* globalAudioId, const char16_t* url,
                              const char16_t* artist, const char16_t* title, int32_t flags);

}  // namespace qzdba
