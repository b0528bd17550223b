// Temporary recovery, server-control and backup members: the smallest
// behaviour the connection code needs until the full versions land in
// DBAccessRecovery.cpp, ServerControl.cpp and Backup.cpp (each definition
// here goes when its real one arrives).
#include "fbl/Exception.h"
#include "qzdba/DBAccess.h"
#include "qzdba/DBAccessMap.h"

namespace qzdba {

namespace {

bool IsLockConflict(int code)
{
    return code == 335544336 || code == 335544345 || code == 335544475 || code == 335544476;
}

}  // namespace

int CDBAccess::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    const int code = e.EngineCode();
    if (e.SqlCode() == DB_SELF_GENERATED_SQL_ERR)
    {
        if (dynamic_cast<const CFBLExtensionException*>(&e) != nullptr)
            status.SetStatus(code);
    }
    else if (IsLockConflict(code))
    {
        if (status.WaitOnLockConflict())
            return 1;
    }
    else if (code == 335544741)
    {
        if (Reconnect(status))
            return 1;
    }
    else if (code == 335544379)
        status.SetStatus(QZDB_E_WRONG_ODS);
    else if (code == 335544430)
        status.SetStatus(QZDB_E_OUTOFMEMORY);
    else if (m_owner != nullptr && m_owner->HandleException(e, status))
        return 1;
    status.AddException(e);
    status.EnsureFailure();
    Log(1, u"CDBAccess::Could not handle exception :\n" + ExceptionText(e) + u"\n");
    StoreErrorText(status);
    return 0;
}

int32_t CDBAccessMap::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    const int code = e.EngineCode();
    if (e.SqlCode() == DB_SELF_GENERATED_SQL_ERR)
    {
        if (dynamic_cast<const CFBLExtensionException*>(&e) != nullptr)
            status.SetStatus(code);
        return 0;
    }
    if (code == 335544344 || code == 335544373)
        return CreateDataBaseFile(status);
    if (code == 335544472)
        return ResetPassword(status);
    return 0;
}

int32_t CDBAccessMap::StopService(const char16_t* /*serviceName*/)
{
    return QZDB_E_FAIL;
}

int32_t CDBAccessMap::ShutdownServer()
{
    return QZDB_E_NOT_SUPPORTED;
}

int32_t CDBAccessMap::QZDBAutoBackup(int32_t /*dated*/, int32_t /*allUsers*/)
{
    return QZDB_E_NOT_SUPPORTED;
}

}  // namespace qzdba
