// Error recovery: from the engine code of a failure, the repair that may
// help (lock back-off, reconnect, schema and data repairs, database
// creation, host switch, rights, password reset, server restart or
// shutdown), then retry (1) or give up (0) with a negative status.
#include <atomic>

#include "fbl/Exception.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// Engine codes the recovery branches on.
enum EngineCodes : int
{
    kArithmetic = 335544321,
    kInternalError = 335544333,
    kConversion = 335544334,
    kCorrupt = 335544335,
    kDeadlock = 335544336,
    kIOError = 335544344,
    kLockConflict = 335544345,
    kValidation = 335544347,
    kUniqueKey = 335544349,
    kMetadataUpdate = 335544351,
    kOSRequest = 335544373,
    kUnavailable = 335544375,
    kBadODS = 335544379,
    kOutOfMemory = 335544430,
    kLogin = 335544472,
    kRelationLock = 335544475,
    kRecordLock = 335544476,
    kUserException = 335544517,
    kDSQLError = 335544569,
    kTableNotFound = 335544580,
    kSingletonRows = 335544652,
    kSecurityDatabase = 335544653,
    kNetwork = 335544721,
    kNetworkRead = 335544726,
    kNetworkWrite = 335544727,
    kConnectionLost = 335544741,
    kShutdown = 335544792,
    // The newer server's form of a security-database failure at login.
    kLoginError = 335545106,
    kGbak797 = 336330797,
    kGbak817 = 336330817,
};

std::atomic<bool> g_internalErrorLogged{false};

bool Contains(const char16_t* message, const char16_t* word)
{
    return message != nullptr && CWideString(message).Find(word) >= 0;
}

const char16_t* LockKindName(int code)
{
    switch (code)
    {
    case kDeadlock:
        return u"isc_deadlock";
    case kLockConflict:
        return u"isc_lock_conflict";
    case kRelationLock:
        return u"isc_relation_lock";
    default:
        return u"isc_record_lock";
    }
}

bool IsNetworkLoss(int code)
{
    return code == kNetwork || code == kNetworkRead || code == kNetworkWrite;
}

void AddTextAndException(CErrorStatus& status, const CWideString& text, const FBL::Exception& e)
{
    CWideString& stream = status.GetTextStream();
    stream += text;
    WriteException(stream, e);
    stream += u"\n";
}

// A failure the library raised itself hands its status over; another
// exception with that SQL code is only logged under the handler's name.
void TakeOwnStatus(const FBL::Exception& e, CErrorStatus& status, const char16_t* handler)
{
    if (const auto* own = dynamic_cast<const CFBLExtensionException*>(&e))
        status.SetStatus(own->GetStatus());
    else
        CDBAccess::Log(1, CWideString(handler) +
                              u" exception with SQL code DB_SELF_GENERATED_SQL_ERR couldn't be casted to "
                              u"CFBLExtensionException" +
                              ExceptionText(e) + u"\n");
}

}  // namespace

int CDBAccess::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    Log(3, u"CDBAccess::HandleException - Going to Handle\n" + ExceptionText(e) + u"\n");
    const int code = e.EngineCode();
    const char16_t* message = e.ErrorMessage();
    if (e.SqlCode() == DB_SELF_GENERATED_SQL_ERR)
        TakeOwnStatus(e, status, u"CDBAccess::HandleException");
    else
    {
        switch (code)
        {
        case kArithmetic:
            break;
        case kInternalError:
            if (!g_internalErrorLogged.exchange(true))
                Log(1, CWideString(message) + u"\n");
            break;
        case kConversion:
            if (RepairNullEnabledUniques(status) == 1 || FixDefaultValueOnDBInsertTm(status) == 1)
                return 1;
            LogCollationForPaths(status);
            break;
        case kDeadlock:
        case kLockConflict:
        case kRelationLock:
        case kRecordLock:
            Log(2, CWideString(LockKindName(code)) + u"\n");
            if (status.WaitOnLockConflict())
                return 1;
            break;
        case kValidation:
            if (Contains(message, u"C_UNIQUEVOLUME") && CallUniqueVolumeProc(status) == 1)
                return 1;
            break;
        case kUniqueKey:
        {
            if (Contains(message, u"UK_TCATASSIGN"))
            {
                if (RemoveDoublesFromTCatAssign(status) == 1)
                    return 1;
                AddTextAndException(status, u"- Remove doubles not succeeded: Going to shutdown server !!!\n\n", e);
            }
            CDBDesign* design = GetDesign();
            if (design != nullptr &&
                design->m_columnsAndTables.MergeDoublesOnViolation(this, CWideString(message), status) == 1)
                return 1;
            break;
        }
        case kOutOfMemory:
            status.SetStatus(QZDB_E_OUTOFMEMORY);
            break;
        case kUserException:
        {
            Log(3, u"self defined exception :\n" + ExceptionText(e) + u"\n");
            CDBDesign* design = GetDesign();
            if (design != nullptr)
                status.SetStatus(design->m_exceptions.GetErrorCode(e));
            break;
        }
        case kDSQLError:
        case kTableNotFound:
            if ((Contains(message, u"Table unknown") || Contains(message, u"Column unknown")) &&
                VerifyDBObjectsOnce(status) == 1)
                return 1;
            break;
        case kSingletonRows:
            if (Contains(message, u"C_RefVolumeID=(SELECT") && CallUniqueVolumeProc(status) == 1)
                return 1;
            break;
        case kConnectionLost:
            if (Reconnect(status) == 1)
                return 1;
            break;
        case kBadODS:
            // The newer server refuses an older on-disk structure at attach.
            status.SetStatus(QZDB_E_WRONG_ODS);
            break;
        case kGbak797:
            status.SetStatus(QZDB_E_ENGINE_336330797);
            break;
        default:
            // The newer server reports a server that went away under an open
            // attachment as a network error, not as a lost connection: drop
            // the attachment once, as for a lost connection.
            if (IsNetworkLoss(code) && HasDatabase() && Reconnect(status) == 1)
                return 1;
            if (m_owner != nullptr && m_owner->HandleException(e, status) == 1)
                return 1;
            Log(1, u"CDBAccess::Could not handle exception :\n\n" + ExceptionText(e) + u"\n");
            break;
        }
    }

    status.AddException(e);
    status.EnsureFailure();
    Log(1, u"CDBAccess::Could not handle exception :\n" + ExceptionText(e) + u"\n");
    StoreErrorText(status);
    return 0;
}

int32_t CDBAccessMap::HandleException(const FBL::Exception& e, CErrorStatus& status)
{
    CDBAccess::Log(3, u"CDBAccessMap::HandleException - Going to Handle\n" + ExceptionText(e) + u"\n");
    if (e.SqlCode() == DB_SELF_GENERATED_SQL_ERR)
    {
        TakeOwnStatus(e, status, u"CDBAccessMap::HandleException");
        return 0;
    }
    const int code = e.EngineCode();
    const char16_t* message = e.ErrorMessage();
    switch (code)
    {
    case kCorrupt:
        status.SetStatus(QZDB_E_DATABASE_CORRUPT);
        return 0;
    case kIOError:
    case kOSRequest:
    {
        // Making the catalogue may take its keeper: the keeper's turn
        // comes before the map's lock.
        CKeeperTurn turn;
        CCritSectLock lock(m_lock);
        const QzPath file = GetDatabaseFile();
        if (!file.IsEmpty() && PathExists(file.GetPath()) &&
            status.TestAndSetFlag(CErrorStatus::eFileAccessRetry))
            return 1;
        const CWideString quoted = u"\"" + file.GetPath() + u"\"";
        AddTextAndException(status, u"- Could not access: " + quoted + u" - going to check dir for international chars\n\n", e);
        if (CheckDBDirForInternationalChars(status) == 1)
            return 1;
        AddTextAndException(status, u"- Could not access: " + quoted + u" - going to create DB file\n\n", e);
        if (CreateDataBaseFile(status) == 1)
            return 1;
        status.GetTextStream() += u"- Creating DB failed: going to switch to TCP/IP connect\n\n";
        if (SwitchConnectionType(status) == 1)
            return 1;
        status.GetTextStream() += u"- till on TCP/IP : going to check rights on DB dir\n\n";
        return CheckRightsOnDBDir(status) == 1 ? 1 : 0;
    }
    case kUniqueKey:
        if (!Contains(message, u"UK_TCATASSIGN"))
            return 0;
        AddTextAndException(status, u"- Remove doubles not succeeded: Going to shutdown server !!!\n\n", e);
        return ShutdownServerOnce(status) == 1 ? 1 : 0;
    case kMetadataUpdate:
        if (status.WaitOnLockConflict())
            return 1;
        AddTextAndException(status, u"- Timed out: Going to shutdown DB server!!!\n\n", e);
        CDBAccess::Log(1, CWideString(message) + u"\n");
        return ShutdownServerOnce(status) == 1 ? 1 : 0;
    case kLogin:
        return ResetPassword(status) == 1 ? 1 : 0;
    case kSecurityDatabase:
    case kLoginError:
        if (SwitchConnectionType(status) == 1)
            return 1;
        AddTextAndException(status, u"- Still on TCP/IP: Going to check rights on DB dir\n\n", e);
        if (CheckRightsOnDBDir(status) == 1)
            return 1;
        LogSecurityDatabase(status);
        return 0;
    case kNetwork:
    case kNetworkRead:
    case kNetworkWrite:
        if (SwitchConnectionType(status) == 1)
            return 1;
        [[fallthrough]];
    case kUnavailable:
    case kShutdown:
        status.GetTextStream() += u"Connection fail try to restart server.\n\n";
        if (RestartServer(status) == 1)
            return 1;
        if (status.GetStatus() >= 0)
            status.SetStatus(QZDB_E_SERVER_UNREACHABLE);
        return 0;
    case kGbak817:
        return CheckRightsOnDBDir(status) == 1 ? 1 : 0;
    default:
        return 0;
    }
}

void CDBAccessMap::LogSecurityDatabase(CErrorStatus& status)
{
    CWideString install;
    try
    {
        install = GetInstallDir();
    }
    catch (const FBL::Exception&)
    {
        return;
    }
    // The instance keeps its users in its own security3.fdb.
    const CWideString path = install + u"security3.fdb";
    CWideString& text = status.GetTextStream();
    text += u"Security database: \"" + path + u"\" \n";
    platform::WIN32_FIND_DATAW data;
    platform::FindHandle find = platform::FindFirstFile(path, data);
    if (find != nullptr)
    {
        platform::FindClose(find);
        text += u"can be accessed.\n";
        WriteFindData(text, data);
    }
    else
    {
        CWideString line;
        line.Format(u"CANNOT be accessed. Last error: %u", platform::GetLastError());
        text += line;
    }
    text += u"\n\n";
}

}  // namespace qzdba
