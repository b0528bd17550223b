// The access map's operations on the calling thread's connection: mirroring
// of file-system changes, the database's identity and file path, and the
// service's signal that files changed.
#include <sys/random.h>

#include <cstdio>

#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/Filesys.h"

namespace qzdba {

namespace {

// A random (version 4) GUID in its registry form, "{8-4-4-4-12}" in
// upper-case hexadecimal; false when no random bytes can be had.
bool NewGuidText(CWideString& out)
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes))
    {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    char text[39];
    std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    out = CWideString::FromUtf8(text);
    return true;
}

enum class StoredGuid
{
    None,      // no row
    Null,      // a row without identity
    Found,
};

// The identity in the first row.
StoredGuid ReadDatabaseGUID(FBL::IDatabase* database, CWideString& out)
{
    FBL::Transaction tx = StartedTransaction(database, FBL::amRead, FBL::lrWait);
    FBL::Statement statement = StatementOn(database, tx.intf());
    statement->Execute(CWideString(u"SELECT C_DBInfoGUID FROM T_DatabaseInfo;"));
    StoredGuid found = StoredGuid::None;
    if (statement->Fetch())
    {
        found = StoredGuid::Null;
        CWideString text;
        if (!statement->Get(1, text))
        {
            text.TrimRight();
            out = text;
            found = StoredGuid::Found;
        }
    }
    statement->Close();
    tx->Commit();
    return found;
}

}  // namespace

int32_t CDBAccessMap::LocalFileChange(const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag)
{
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus&) {
        CFileSysChange change(&connection);
        change.LocalFileChange(oldPath, newPath, moveFlag);
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::FileChange(int32_t volumeId, const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag)
{
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus&) {
        CFileSysChange change(&connection);
        change.FileChange(volumeId, oldPath, newPath, moveFlag);
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::GetDatabaseGUID(CWideString& out)
{
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus& status) {
        FBL::IDatabase* database = connection.GetDatabase();
        CWideString guid;
        const StoredGuid stored = ReadDatabaseGUID(database, guid);
        if (stored == StoredGuid::Found)
        {
            out = guid;
            return QZDB_OK;
        }
        if (!NewGuidText(guid))
        {
            status.SetStatus(QZDB_E_FAIL);
            return QZDB_E_FAIL;
        }
        out = guid;
        FBL::Transaction tx = NewWriteTransaction(database);
        FBL::Statement statement(FBL::StatementFactory(database, tx.intf()));
        if (!statement)
            ThrowNoObject(QZDB_SOURCE_LINE());
        CWideString sql;
        if (stored == StoredGuid::None)
        {
            sql = u"INSERT INTO T_DatabaseInfo(C_DBInfoGUID,C_DBInfoSetupTime) VALUES(";
            WriteSQLString(sql, guid);
            sql += u", getExactTimestampUTC());";
        }
        else
        {
            // The table holds one row (its unique key is a constant column):
            // a second row would never go in, so the row without identity
            // gets one.
            sql = u"UPDATE T_DatabaseInfo SET C_DBInfoGUID=";
            WriteSQLString(sql, guid);
            sql += u", C_DBInfoSetupTime=getExactTimestampUTC() WHERE C_DBInfoGUID IS NULL;";
        }
        CDBAccess::Log(3, u"CDBAccessMap::GetDatabaseGUID " + sql + u"\n");
        statement->Execute(sql);
        tx->Commit();
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::GetDatabaseFilePath(QzPath& out)
{
    return RunWithRetry(*this, [&](CDBAccess&, CErrorStatus&) {
        CopyDatabaseFilePath(out);
        return QZDB_OK;
    });
}

int32_t CDBAccessMap::PostFileChangedEvent()
{
    return RunWithRetry(*this, [&](CDBAccess& connection, CErrorStatus&) {
        FBL::IDatabase* database = connection.GetDatabase();
        FBL::Transaction tx = StartedTransaction(database, FBL::amRead, FBL::lrWait);
        FBL::Statement statement = StatementOn(database, tx.intf());
        CDBAccess::Log(3, CWideString(u"IQZDBFileWatcher::PostFileChangedEvent\n"));
        statement->Execute(CWideString(u"execute procedure SP_POST_FILE_CHANGED;"));
        tx->Commit();
        return QZDB_OK;
    });
}

}  // namespace qzdba
