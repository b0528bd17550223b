#include "qzdba/library/FavouriteSongs.h"

#include <new>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/UsageIterator.h"

namespace qzdba {

namespace {

// One statement in a write transaction of its own on the calling thread's
// connection of the process-wide map.
int32_t RunFavouriteWrite(const char16_t* context, const CWideString& sql)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::IDatabase* database = connection.GetDatabase();
        FBL::Transaction transaction(NewWriteTransaction(database));
        FBL::Statement statement(FBL::StatementFactory(database, transaction.intf()));
        if (!statement)
            return QZDB_E_OUTOFMEMORY;
        CDBAccess::Log(3, CWideString(context) + sql);
        statement->Execute(sql);
        statement.Clear();
        transaction->Commit();
        return QZDB_OK;
    });
}

int32_t MakeFavouriteEntry(CDataSet_Base* row, int32_t favouriteId, IQZDBFavouriteSongEntry** out)
{
    auto* entry = new (std::nothrow) CFavouriteSongEntry(row, favouriteId);
    if (entry == nullptr)
        return QZDB_E_OUTOFMEMORY;
    entry->AddRef();
    *out = entry;
    return QZDB_OK;
}

// The data sets hand out their row's favourite through this.
const bool g_favouriteEntryMakerInstalled = [] {
    SetFavouriteEntryMaker(&MakeFavouriteEntry);
    return true;
}();

}  // namespace

CFavouriteSongEntry::CFavouriteSongEntry(CDataSet_Base* row, int32_t favouriteId)
    : CDataSet_Base(row), m_favouriteId(favouriteId)
{
    // A row that reads its values by file id lends that id to the entry.
    if (!HasFileID() && row != nullptr && row->HasFileID())
        SetFileID(row->FileID());
}

int32_t CFavouriteSongEntry::GetFileID(int32_t* id)
{
    if (id == nullptr)
        return QZDB_E_INVALIDARG;
    return GetValue(qzdbcolFileID, *id);
}

int32_t CFavouriteSongEntry::GetGlobalAudioID(int64_t* id)
{
    if (id == nullptr)
        return QZDB_E_INVALIDARG;
    return GetValue(qzdbcolGlobalAudioID, *id);
}

int32_t CFavouriteSongEntry::GetGlobalAudioID(CWideString* id)
{
    if (id == nullptr)
        return QZDB_E_INVALIDARG;
    int64_t value = 0;
    const int32_t result = GetValue(qzdbcolGlobalAudioID, value);
    if (result >= 0)
        *id = Decimal(value);
    return result;
}

int32_t CFavouriteSongEntry::GetArtist(CWideString* artist)
{
    if (artist == nullptr)
        return QZDB_E_INVALIDARG;
    return GetValue(qzdbcolFaveArtist, *artist);
}

int32_t CFavouriteSongEntry::GetTitle(CWideString* title)
{
    if (title == nullptr)
        return QZDB_E_INVALIDARG;
    return GetValue(qzdbcolFaveRefTitle, *title);
}

int32_t CFavouriteSongEntry::GetSetTime(platform::SYSTEMTIME* time)
{
    if (time == nullptr)
        return QZDB_E_INVALIDARG;
    FBL::Timestamp value;
    value.Clear();
    const int32_t result = GetValue(qzdbcolFaveSetTime, value);
    if (result >= 0)
        UsageTimeToLocal(time, value);
    return result;
}

int32_t CFavouriteSongEntry::GetFlags(int32_t* flags)
{
    if (flags == nullptr)
        return QZDB_E_INVALIDARG;
    int32_t value = 0;
    const int32_t result = GetValue(qzdbcolFaveFlags, value);
    if (result >= 0)
        *flags = value;
    return result;
}

int32_t CFavouriteSongEntry::Reserved(int32_t) { return QZDB_E_NOT_SUPPORTED; }

int32_t CFavouriteSongEntry::SetFlags(int32_t flags)
{
    CWideString sql(u"UPDATE T_FavouriteSongs SET C_FaveFlags=");
    sql += Decimal(flags);
    sql += u" WHERE C_FavouriteID=";
    sql += Decimal(m_favouriteId);
    sql += u";";
    return RunFavouriteWrite(u"CFavouriteSongEntry::SetFlags:", sql);
}

int32_t CFavouriteSongEntry::RemoveEntry()
{
    CWideString sql(u"DELETE FROM T_FavouriteSongs WHERE C_FavouriteID=");
    sql += Decimal(m_favouriteId);
    sql += u";";
    return RunFavouriteWrite(u"CFavouriteSongEntry::RemoveEntry:", sql);
}

int32_t AddFavouriteSongEntry(const int32_t* fileId, const int64_t* globalAudioId, const char16_t* url,
                              const char16_t* artist, const char16_t* title, int32_t flags)
{
    CWideString sql(u"INSERT INTO T_FavouriteSongs(C_FavouriteID,C_FaveFlags,C_FaveSetTime");
    if (fileId != nullptr)
        sql += u",C_FaveRefFileID";
    if (globalAudioId != nullptr)
        sql += u",C_FaveGlobalAudioID";
    if (url != nullptr)
        sql += u",C_FaveURL";
    if (artist != nullptr)
        sql += u",C_FaveRefArtistID";
    if (title != nullptr)
        sql += u",C_FaveRefTitle";
    sql += u") VALUES( (SELECT GEN_ID( G_FavouriteID, 1) FROM RDB$DATABASE),";
    sql += Decimal(flags);
    sql += u",getExactTimestampUTC()";
    if (fileId != nullptr)
    {
        sql += u",";
        sql += Decimal(*fileId);
    }
    if (globalAudioId != nullptr)
    {
        sql += u",";
        sql += Decimal(*globalAudioId);
    }
    if (url != nullptr)
    {
        sql += u",";
        WriteSQLString(sql, CWideString(url));
    }
    if (artist != nullptr)
    {
        sql += u",(SELECT RESULT FROM SP_GET_ARTISTID(";
        WriteSQLString(sql, CWideString(artist));
        sql += u"))";
    }
    if (title != nullptr)
    {
        sql += u",";
        WriteSQLString(sql, CWideString(title));
    }
    sql += u")";
    return RunFavouriteWrite(u"AddFavouriteSongEntry : ", sql);
}

}  // namespace qzdba
