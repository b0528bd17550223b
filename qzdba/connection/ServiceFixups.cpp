// Repairs that only the service runs after its login: registry values that
// older programs read, a column default an older schema lacked, and data
// that older versions left incomplete. Each repair stands alone: a failure
// is logged and the next one runs.
#include <cstdint>
#include <vector>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/SystemCodePage.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/DBDirectory.h"

namespace qzdba {

namespace {

struct TxAndStatement
{
    FBL::Transaction transaction;
    FBL::Statement statement;
};

// A transaction started with the given mode and a statement on it; either
// missing is reported as out of memory.
TxAndStatement StartTx(FBL::IDatabase* db, int access, int isolation, int lockResolution, const char* file, int line)
{
    TxAndStatement pair;
    pair.transaction = FBL::Transaction(FBL::TransactionFactory(db, access, isolation, lockResolution, 0));
    if (!pair.transaction)
        throw CFBLExtensionException(SourceLineContext(file, line), u"Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    pair.transaction->Start();
    pair.statement = FBL::Statement(FBL::StatementFactory(db, pair.transaction.intf()));
    if (!pair.statement)
        throw CFBLExtensionException(SourceLineContext(file, line), u"Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    return pair;
}

#define QZDB_READ_TX(db) StartTx((db), FBL::amRead, FBL::ilConcurrency, FBL::lrWait, __FILE__, __LINE__)
#define QZDB_WRITE_TX(db) StartTx((db), FBL::amWrite, FBL::ilConsistency, FBL::lrNoWait, __FILE__, __LINE__)

// Runs one repair with its own status and retries; a repair that gives up
// is logged and does not touch the caller's result.
template <class Step>
void RunStep(CDBAccessMap& map, Step&& step)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = map.GetDBAccessPtr(status);
        if (connection == nullptr)
            break;
        CDBAccessRef hold(connection);
        try
        {
            step(*connection);
            return;
        }
        catch (const FBL::Exception& e)
        {
            if (!connection->HandleException(e, status) || !status.CanRetry())
                break;
        }
    }
    status.EnsureFailure();
    // One text for every step: the log readers know it by this.
    CDBAccess::Log(1, u"TeluFixDefaultOnUsageCount failed: " + Decimal(status.GetStatus()) + u"\n");
}

}  // namespace

// Older schemas made C_USAGECOUNTER nullable without a default.
void TeluFixDefaultOnUsageCount(CDBAccess& connection)
{
    FBL::IDatabase* db = connection.GetDatabase();
    {
        TxAndStatement read = QZDB_READ_TX(db);
        read.statement->Execute(CWideString(
            u"SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME='T_FILES' AND "
            u"RDB$FIELD_NAME='C_USAGECOUNTER' AND RDB$NULL_FLAG IS NULL;"));
        int32_t count = 0;
        const bool fetched = read.statement->Fetch() && !read.statement->Get(1, count);
        read.statement.Clear();
        read.transaction->Commit();
        if (!fetched || count != 1)
            return;
    }
    TxAndStatement write = QZDB_WRITE_TX(db);
    write.statement->Execute(CWideString(u"Update T_Files SET C_USAGECOUNTER=0 WHERE C_USAGECOUNTER IS NULL"));
    write.transaction->Commit();
    write.transaction->Start();
    // The server refuses writes to its system tables: the default and the
    // NOT NULL go in through the DDL that sets them.
    write.statement->Execute(CWideString(u"ALTER TABLE T_FILES ALTER C_USAGECOUNTER SET DEFAULT 0"));
    write.transaction->Commit();
    write.transaction->Start();
    write.statement->Execute(CWideString(u"ALTER TABLE T_FILES ALTER C_USAGECOUNTER SET NOT NULL"));
    write.transaction->Commit();
    write.statement.Clear();
}

// Files whose extension row has an empty text get the extension of their
// name again.
void FixEmptyExtensions(CDBAccess& connection)
{
    TxAndStatement write = QZDB_WRITE_TX(connection.GetDatabase());
    write.statement->Execute(CWideString(
        u"EXECUTE BLOCK AS\n"
        u"DECLARE VARIABLE FILEID INTEGER;\n"
        u"DECLARE VARIABLE NAMEID INTEGER;\n"
        u"DECLARE VARIABLE EXTID INTEGER;\n"
        u"BEGIN\n"
        u"  FOR SELECT F.C_FileID, F.C_RefFilenameID FROM T_Extension E\n"
        u"    JOIN T_Files F ON E.C_ExtensionID = F.C_RefExtensionID\n"
        u"    JOIN T_Filename N ON F.C_RefFilenameID = N.C_FilenameID\n"
        u"    WHERE E.C_Extension = ''\n"
        u"    INTO :FILEID, :NAMEID DO\n"
        u"  BEGIN\n"
        u"    EXECUTE PROCEDURE SP_GET_EXTENSIONID2(:NAMEID) RETURNING_VALUES :EXTID;\n"
        u"    UPDATE T_Files SET C_RefExtensionID = :EXTID WHERE C_FileID = :FILEID;\n"
        u"  END\n"
        u"END"));
    write.statement.Clear();
    write.transaction->Commit();
}

namespace {

// A volume row as read, for the log, and the volume object made from it.
struct EmptyNameVolume
{
    int32_t volumeId = 0;
    CWideString drive;
    int32_t serial = 0;
    CWideString fileSystemName;
    int32_t location = 0;
    CDBVolume* volume = nullptr;
};

CWideString VolumeText(const EmptyNameVolume& v)
{
    return u"CDBVolume[ VolumeID:" + Decimal(v.volumeId) + u", Drive:" + v.drive + u", Location:" +
           Decimal(v.location) + u", Serial:" + Decimal(v.serial) + u", FsName:" + v.fileSystemName + u"]";
}

// Releases the volume objects however the repair ends.
struct VolumeList
{
    std::vector<EmptyNameVolume> items;
    ~VolumeList()
    {
        for (EmptyNameVolume& v : items)
            if (v.volume != nullptr)
                v.volume->Release();
    }
};

void UpdateVolumeName(FBL::IStatement* statement, const EmptyNameVolume& row)
{
    IQZDBVolume& v = *row.volume;
    QzPath currentRoot;
    int32_t serial = 0;
    int32_t location = 0;
    int32_t volumeId = 0;
    if (v.GetDrive(currentRoot) < 0 || v.GetVolumeSerial(&serial) < 0 || v.GetLocation(&location) < 0 ||
        v.GetVolumeID(&volumeId) < 0)
    {
        CDBAccess::Log(2, u"CheckEmptyVolumeNames : could not get info from DB-volume. " + VolumeText(row) + u"\n");
        return;
    }
    CWideString root;
    if (VolumeManager().GetDriveRootBySerial(static_cast<uint32_t>(serial), location, root) != QZDB_OK)
    {
        CDBAccess::Log(3, u"CheckEmptyVolumeNames : could not update root dir with nr. " + VolumeText(row) + u"\n");
        return;
    }
    if (location < qzdbvlLocalFixedHD || location > qzdbvlLocalCDROM)
    {
        CDBAccess::Log(3, u"CheckEmptyVolumeNames : volume on location: " + VolumeText(row) + u"\n");
        return;
    }
    CWideString name;
    uint32_t mediumSerial = 0;
    if (VolumeManager().GetVolumeData(root.GetString(), &name, &mediumSerial, nullptr, nullptr, nullptr) == 0)
    {
        CDBAccess::Log(2, u"CheckEmptyVolumeNames : could not get volume-info from manager. " + VolumeText(row) +
                              u"\n");
        return;
    }
    if (name.IsEmpty() || mediumSerial != static_cast<uint32_t>(serial))
    {
        CDBAccess::Log(2, u"CheckEmptyVolumeNames : volume-info from manager has empty volume name. " +
                              VolumeText(row) + u"\n");
        return;
    }
    CWideString sql(u"UPDATE T_Volume SET C_Volumename=");
    CNullableString literal;
    literal.Set(name);
    WriteSQLStringOrNull(sql, literal);
    sql += u" WHERE C_VolumeID=" + Decimal(volumeId);
    statement->Execute(sql);
}

}  // namespace

// Volume rows that were stored without a name get the medium's name.
void CheckEmptyVolumeNames(CDBAccess& connection)
{
    TxAndStatement write = QZDB_WRITE_TX(connection.GetDatabase());
    write.statement->Execute(CWideString(u"SELECT C_Drive,C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Location,"
                                         u"C_VolumeID FROM T_Volume WHERE C_Volumename='';"));
    VolumeList volumes;
    while (write.statement->Fetch())
    {
        EmptyNameVolume row;
        write.statement->Get(1, row.drive);
        write.statement->Get(3, row.serial);
        write.statement->Get(4, row.fileSystemName);
        write.statement->Get(5, row.location);
        write.statement->Get(6, row.volumeId);
        row.volume = new CDBVolume(write.statement.intf());
        row.volume->AddRef();
        volumes.items.push_back(row);
    }
    write.transaction->Commit();
    write.transaction->Start();
    for (auto it = volumes.items.rbegin(); it != volumes.items.rend(); ++it)
        UpdateVolumeName(write.statement.intf(), *it);
    write.statement.Clear();
    write.transaction->Commit();
}

namespace {

// Values only programs of the older engine read; written when missing, in
// the system's code page, which those programs work in (this program's own
// is UTF-8, for which no WIN character set exists).
void FixLegacyRegistryValues(CDBAccessMap& map)
{
    uint32_t useLocalhost = 0;
    uint32_t size = sizeof(useLocalhost);
    if (map.RegQueryValueDB(u"UseLocalhost", &useLocalhost, &size, nullptr, platform::RegRoot::LocalMachine) == QZDB_OK &&
        useLocalhost != 0)
    {
        CDBAccess::Log(3, u"QZDBCheckDBDesign resets RegKey for use of localhost to 0.\n");
        const uint32_t zero = 0;
        map.RegSetValueDB(u"UseLocalhost", platform::REG_DWORD, &zero, sizeof(zero), platform::RegRoot::LocalMachine);
    }
    const CWideString codePage = Decimal(platform::SystemAnsiCodePage());
    // Earlier builds of this program named its own code page (UTF-8) here;
    // the older programs cannot attach with that, so it counts as missing.
    auto missing = [&map](const char16_t* name, const char16_t* unusable) {
        CWideString text;
        return map.RegQueryValueDB(name, text, nullptr, platform::RegRoot::LocalMachine) != QZDB_OK ||
               text == unusable;
    };
    if (missing(u"Charset", u"WIN65001"))
    {
        const CWideString value = u"WIN" + codePage;
        CDBAccess::Log(3, u"QZDBCheckDBDesign set charset-value in registry ( for old Firebird1.5-based progs) to " +
                              value + u"\n");
        map.RegSetValueDB(u"Charset", value, platform::RegRoot::LocalMachine);
    }
    if (missing(u"Collation 1", u"QZ_WIN65001_NC"))
    {
        const CWideString value = u"QZ_WIN" + codePage + u"_NC";
        CDBAccess::Log(3, u"QZDBCheckDBDesign set \"Collation 1\"-value in registry ( for old Firebird1.5-based "
                          u"progs) to " +
                              value + u"\n");
        map.RegSetValueDB(u"Collation 1", value, platform::RegRoot::LocalMachine);
    }
}

}  // namespace

int32_t CDBAccessMap::QZDBCheckDBDesign()
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        CDBAccess* connection = GetDBAccessPtr(status);
        if (connection == nullptr)
            return status.GetStatus();
        CDBAccessRef hold(connection);
        try
        {
            FixLegacyRegistryValues(*this);
            RunStep(*this, [](CDBAccess& c) { TeluFixDefaultOnUsageCount(c); });
            {
                CErrorStatus stepStatus(QZDB_E_FAIL);
                if (CDBAccess* c = GetDBAccessPtr(stepStatus))
                {
                    CDBAccessRef holdStep(c);
                    if (c->CallUniqueVolumeProc(stepStatus) == 0 && stepStatus.GetStatus() < 0)
                        CDBAccess::Log(1, u"TeluFixDefaultOnUsageCount failed: " + Decimal(stepStatus.GetStatus()) +
                                              u"\n");
                }
            }
            RunStep(*this, [](CDBAccess& c) { FixEmptyExtensions(c); });
            CheckRightsOnDBDir(status);
            RunStep(*this, [](CDBAccess& c) { CheckEmptyVolumeNames(c); });
            return status.GetStatus();
        }
        catch (const FBL::Exception& e)
        {
            if (!connection->HandleException(e, status) || !status.CanRetry())
            {
                status.EnsureFailure();
                return status.GetStatus();
            }
        }
    }
}

}  // namespace qzdba
