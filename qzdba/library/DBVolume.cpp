// Volume rows: the snapshot object and the lookups by path, identity and id.
#include <new>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/query/PathSplitter.h"

namespace qzdba {

const char16_t kVolumeSelect[] =
    u"SELECT C_Drive,C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Location,C_VolumeID FROM T_Volume WHERE";

namespace {

[[noreturn]] void FailInit(const char16_t* message)
{
    throw CFBLExtensionException(CWideString(u"CDBVolume::Init"), CWideString(message), QZDB_E_INVALIDARG);
}

// Runs one volume select on the calling thread's connection and hands out
// the first row.
int32_t SelectVolume(IQZDBVolume** out, const char16_t* logPrefix, const CWideString& sql)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::Transaction tx = StartedTransaction(connection.GetDatabase(), FBL::amRead, FBL::lrWait);
        FBL::Statement st = StatementOn(connection.GetDatabase(), tx.intf());
        CDBAccess::Log(3, logPrefix + sql);
        st->Execute(sql);
        if (!st->Fetch())
            return QZDB_E_OUTOFMEMORY;
        CDBVolume* volume = new (std::nothrow) CDBVolume(st.intf());
        if (volume == nullptr)
            return QZDB_E_OUTOFMEMORY;
        volume->AddRef();
        *out = volume;
        return QZDB_OK;
    });
}

bool ValidOut(IQZDBVolume** out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    return true;
}

}  // namespace

CDBVolume::CDBVolume(FBL::IStatement* statement) : CVolumeData(0, QZDB_E_FAIL)
{
    Init(statement);
}

void CDBVolume::Init(FBL::IStatement* statement)
{
    if (statement->Get(1, m_drive))
        FailInit(u"no drive!");
    if (statement->Get(2, m_volumeName))
        FailInit(u"no volumename!");
    if (statement->Get(3, m_serial))
        FailInit(u"no volume nr!");
    if (statement->Get(4, m_fileSystemName))
        FailInit(u"no FS name!");
    if (statement->Get(5, m_location))
        FailInit(u"no valid location!");
    statement->Get(6, m_volumeId);
    m_status = QZDB_OK;
}

int32_t GetVolumeDriveRoot(int32_t status, int32_t location, uint32_t serial, const CWideString& drive,
                           CWideString& root)
{
    if (status < 0)
        return status;
    if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
        return VolumeManager().GetDriveRootBySerial(serial, location, root);
    if (location == qzdbvlNetworkDrive)
        return VolumeManager().GetDriveRootByUNC(drive, root);
    CDBAccess::Log(2, CWideString(u"CDBDirectory::GetDrive unknown drive"));
    return QZDB_E_FAIL;
}

int32_t IQZDBVolume::ConstructLocalVolume(IQZDBVolume** out, const char16_t* path)
{
    if (!ValidOut(out) || path == nullptr)
        return QZDB_E_INVALIDARG;
    const CDBVolumeInfo info(path);
    if (!info.HasVolumeData() || info.GetLocation() == qzdbvlNone)
        return QZDB_E_NOT_FOUND;
    CWideString sql(kVolumeSelect);
    info.AppendVolumeCondition(sql);
    return SelectVolume(out, u"IQZDBVolume::ConstructLocalVolume ", sql);
}

int32_t IQZDBVolume::ConstructVolume(IQZDBVolume** out, int32_t location, int32_t serial, const char16_t* drive)
{
    if (!ValidOut(out))
        return QZDB_E_INVALIDARG;
    CWideString sql(kVolumeSelect);
    sql += u" C_Location=" + Decimal(location);
    if (location >= qzdbvlLocalFixedHD && location <= qzdbvlLocalCDROM)
        sql += u" AND C_VolumeSerial=" + Decimal(serial);
    else if (location == qzdbvlNetworkDrive)
    {
        CWideString root(drive != nullptr ? drive : u"");
        if (!root.EndsWith(u"\\") && !root.EndsWith(u"/"))
            root += u"\\";
        // The share goes in as a literal: an apostrophe in it is doubled.
        sql += u" AND C_Drive=";
        WriteSQLString(sql, root);
    }
    else
    {
        CDBAccess::Log(2, u"IQZDBVolume::ConstructVolume " + sql);
        return QZDB_E_INVALIDARG;
    }
    return SelectVolume(out, u"IQZDBVolume::ConstructVolume ", sql);
}

int32_t IQZDBVolume::Construct(IQZDBVolume** out, int32_t volumeId)
{
    if (!ValidOut(out))
        return QZDB_E_INVALIDARG;
    return SelectVolume(out, u"IQZDBVolume::Construct ", kVolumeSelect + (u" C_VolumeID=" + Decimal(volumeId)));
}

int32_t IQZDBVolume::RemoveVolume(int32_t volumeId)
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [&](CDBAccess& connection, CErrorStatus&) -> int32_t {
        FBL::Transaction tx = StartedTransaction(connection.GetDatabase(), FBL::amWrite, FBL::lrWait);
        FBL::Statement st = StatementOn(connection.GetDatabase(), tx.intf());
        st->Execute(u"EXECUTE PROCEDURE SP_REMOVE_VOLUME(" + Decimal(volumeId) + u");");
        tx->Commit();
        return QZDB_OK;
    });
}

}  // namespace qzdba
