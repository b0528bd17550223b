#pragma once
// Internal column ids: clients name the columns they read or compare by
// number; CColumnIDs turns a set of ids into a select list, the joins it
// needs and the position of each id in a fetched row.
#include <bitset>
#include <cstdint>
#include <set>

#include "foundation/WideString.h"

namespace qzdba {

class CDBAccess;
class CColumn;

// -1 stands for "no id"; 0 to 82 are public, 83 to 92 internal.
enum TInternColumnID : int32_t
{
    qzdbcolNone = -1,
    qzdbcolFileID = 0,
    qzdbcolRefFilenameID = 1,
    qzdbcolRefDirectoryID = 2,
    qzdbcolRefVolumeID = 3,
    qzdbcolFilename = 4,
    qzdbcolDirectory = 5,
    qzdbcolDrive = 6,
    qzdbcolVolumeName = 7,
    qzdbcolVolumeSerial = 8,
    qzdbcolFilesystemName = 9,
    qzdbcolExtension = 10,
    qzdbcolFilesize = 11,
    qzdbcolTitle = 12,
    qzdbcolGenre = 13,
    qzdbcolArtist = 14,
    qzdbcolAlbum = 15,
    qzdbcolMediaCreationTm = 16,
    qzdbcolYear = 17,
    qzdbcolComment = 18,
    qzdbcolTempo = 19,
    qzdbcolStreamlen = 20,
    qzdbcolInMarker = 21,
    qzdbcolOutMarker = 22,
    qzdbcolBitrate = 23,
    qzdbcolBitrateType = 24,
    qzdbcolLastWriteTime = 25,
    qzdbcolCreationTime = 26,
    qzdbcolStreamStart = 27,
    qzdbcolStreamEnd = 28,
    qzdbcolAutoLoudness = 29,
    qzdbcolTrackNr = 30,
    qzdbcolUsageCounter = 31,
    qzdbcolDirectoryType = 32,
    qzdbcolHRes = 33,
    qzdbcolVRes = 34,
    qzdbcolAspectRatio = 35,
    qzdbcolFileFlags = 36,
    qzdbcolFACFlags = 37,
    qzdbcolRefArtistID = 38,
    qzdbcolRefGenreID = 39,
    qzdbcolRefAlbumID = 40,
    qzdbcolRefExtensionID = 41,
    qzdbcolLastDBWriteTime = 42,
    qzdbcolUserSort = 43,
    qzdbcolDirectoryFlags = 44,
    qzdbcolCategory = 45,
    qzdbcolBackupTime = 46,
    qzdbcolLocation = 47,
    qzdbcolJpxLastWrite = 48,
    qzdbcolRefUserID = 49,
    qzdbcolUser = 50,
    qzdbcolMediatypeFlags = 51,
    qzdbcolCatAssignCount = 52,
    qzdbcolUserRating = 53,
    qzdbcolMetaDataSource = 54,
    qzdbcolSPInstr = 55,
    qzdbcolSPInstrGroup = 56,
    qzdbcolSPStyle = 57,
    qzdbcolSPStyleGroup = 58,
    qzdbcolRefSPInstrID = 59,
    qzdbcolRefSPInstrGroupID = 60,
    qzdbcolRefSPStyleID = 61,
    qzdbcolRefSPStyleGroupID = 62,
    qzdbcolTempoInt = 63,
    qzdbcolReserved64 = 64,
    qzdbcolFolderCreationTm = 65,
    qzdbcolLocAudioID = 66,
    qzdbcolLocAudioID2 = 67,
    qzdbcolAudioID2ScanLen = 68,
    qzdbcolAudioID2Version = 69,
    qzdbcolCoverArtID = 70,
    qzdbcolDBInsertTm = 71,
    qzdbcolLastUseTm = 72,
    qzdbcolSourceType = 73,
    qzdbcolSourceDesc = 74,
    qzdbcolGlobalAudioID = 75,
    qzdbcolFaveFlags = 76,
    qzdbcolFaveURL = 77,
    qzdbcolFaveArtist = 78,
    qzdbcolFaveRefTitle = 79,
    qzdbcolFaveSetTime = 80,
    qzdbcolStreamFlags = 81,
    qzdbcolUsageType = 82,
    qzdbcolUsageFlags = 83,
    qzdbcolUsageTime = 84,
    qzdbcolAmountOfUse = 85,
    qzdbcolFavouriteID = 86,
    qzdbcolPelkoOSEntryFlags = 87,
    qzdbcolRefPelkoOSFileID = 88,
    qzdbcolUploadID = 89,
    qzdbcolUploadBegin = 90,
    qzdbcolUploadEnd = 91,
    qzdbcolRefSourceID = 92,
};

constexpr int kColumnIDCount = 93;
constexpr int kPublicColumnIDCount = 83;

// The public set of ids 0..82: three 32-bit words.
class TColumnSet
{
public:
    TColumnSet() = default;
    // -1 gives the empty set.
    TColumnSet(TInternColumnID id) { Add(id); }

    // -1 changes nothing; an id above 82 throws std::out_of_range.
    void Add(TInternColumnID id);
    bool Contains(TInternColumnID id) const;
    // The set holding `id` only when this set holds it.
    TColumnSet Intersect(TInternColumnID id) const;
    TColumnSet With(TInternColumnID id) const
    {
        TColumnSet copy(*this);
        copy.Add(id);
        return copy;
    }
    bool IsEmpty() const { return (m_words[0] | m_words[1] | m_words[2]) == 0; }
    uint32_t Word(int index) const { return m_words[index]; }

    TColumnSet& operator|=(TInternColumnID id)
    {
        Add(id);
        return *this;
    }
    bool operator==(const TColumnSet& other) const = default;

private:
    uint32_t m_words[3] = {0, 0, 0};
};

inline TColumnSet operator|(TInternColumnID a, TInternColumnID b) { return TColumnSet(a).With(b); }
inline TColumnSet operator|(const TColumnSet& set, TInternColumnID id) { return set.With(id); }

// How GetColumnString writes each column.
enum TStatType : int
{
    qzdbstatNone = 0,
    qzdbstatSum = 1,
    qzdbstatMin = 2,
    qzdbstatMax = 3,
    qzdbstatAvg = 4,
};

using TColumnIDBits = std::bitset<kColumnIDCount>;

// The library's own id set on one connection, with a cache of positions.
class CColumnIDs
{
public:
    explicit CColumnIDs(CDBAccess* connection = nullptr);
    CColumnIDs(const CColumnIDs& other);
    CColumnIDs& operator=(const CColumnIDs& other);
    virtual ~CColumnIDs();

    // -1 does nothing; above 92 throws std::out_of_range.
    void Add(TInternColumnID id);
    void Add(const TColumnSet& set);
    void Add(const CColumn* column);
    CColumnIDs& operator|=(const TColumnIDBits& ids);
    void Remove(const TColumnIDBits& ids);
    int Intersects(const TColumnIDBits& ids) const;
    bool Contains(TInternColumnID id) const;
    bool Contains(const CColumn* column) const;
    const TColumnIDBits& GetIDs() const { return m_ids; }

    // 1-based position of the id in the select list, 255 when not selected.
    int GetPosition(TInternColumnID id);
    // The select list, bare column names in id order.
    void GetColumnString(CWideString& out, int statType) const;
    // The joins the set needs; `written` holds the clauses already written
    // (by identity of the clause text) and gains those written here.
    void GetJoinString(CWideString& out, std::set<const char16_t*>* written) const;

private:
    const CColumn* ColumnOf(int id) const;

    TColumnIDBits m_ids;
    CDBAccess* m_connection = nullptr;
    uint8_t m_positions[kColumnIDCount] = {};
    bool m_positionsValid = false;
};

}  // namespace qzdba
