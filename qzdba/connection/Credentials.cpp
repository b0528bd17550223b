#include "qzdba/connection/Credentials.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fbl/Service.h"
#include "platform/EventLog.h"
#include "platform/LocalGroup.h"
#include "platform/NamedEvent.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"

namespace qzdba {

void CDBAccessMap::GeneratePassword(uint8_t buffer[32])
{
    GeneratePasswordBuffer(buffer);
}

// ---- accounts

namespace {

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kWaitTimeout = 258;

CWideString PasswordText(const uint8_t buffer[32])
{
    const size_t length = strnlen(reinterpret_cast<const char*>(buffer), 32);
    return CWideString::FromUtf8(std::string(reinterpret_cast<const char*>(buffer), length));
}

bool HasUser(FBL::IService* service, const char16_t* name)
{
    std::vector<CWideString> users;
    service->ListUsers(users);
    for (const CWideString& user : users)
    {
        CWideString trimmed = user;
        trimmed.Trim();
        if (trimmed.CompareNoCase(name) == 0)
            return true;
    }
    return false;
}

}  // namespace

FBL::IService* CDBAccessMap::MakeService(const CWideString& user, const CWideString& password)
{
    const CWideString server = GetConnectServer();
    if (m_serviceMaker != nullptr)
        return m_serviceMaker(*this, server, user, password);
    return GetGDS()->ServiceFactory(server, user, password);
}

CWideString CDBAccessMap::CredentialAfterSetup(const CWideString& credential, const char16_t* origin)
{
    CCritSectLock lock(m_lock);
    if (credential.IsEmpty())
        SetupCredentials();
    if (m_password.IsEmpty())
        throw CFBLExtensionException(CWideString(origin), CWideString(u"empty"), QZDB_E_FAIL);
    return credential;
}

CWideString CDBAccessMap::GetUser() { return CredentialAfterSetup(m_user, u"CDBAccessMap::GetUser()"); }

CWideString CDBAccessMap::GetPasssword() { return CredentialAfterSetup(m_password, u"CDBAccessMap::GetPasssword()"); }

int32_t CDBAccessMap::SetupCredentials()
{
    CCritSectLock lock(m_lock);
    const platform::RegRoot machine = platform::RegRoot::LocalMachine;

    if ((m_flags & eSuppressInstall) != 0)
    {
        m_password = kDefaultSysdbaPassword;
        m_user = kProgramUser;
        try
        {
            FBL::Service service(MakeService(kSysdbaUser, kDefaultSysdbaPassword));
            if (!service)
                ThrowNoObject(QZDB_SOURCE_LINE());
            ConnectWithinBound(service.intf());
            if (!HasUser(service.intf(), kProgramUser))
                service->AddUser(kProgramUser, kDefaultSysdbaPassword, u"", u"", u"");
            service->Disconnect();
        }
        catch (...)
        {
            m_password.Empty();
            m_user.Empty();
            throw;
        }
        return QZDB_OK;
    }

    // Processes that start on a fresh instance at once would each make
    // passwords and overwrite the other's: the later one waits here and
    // then finds the first one's (the value is stored before the server's
    // account has it, so it is read only under the lock). Another account
    // of the Local group can hold the lock too, so the wait ends with the
    // start-up wait and the login fails instead of hanging.
    const CWideString onlyLocal = u"the stored database passwords are open to root and the group \"" +
                                  CWideString::FromUtf8(platform::LocalGroupName()) + u"\" only";
    platform::NamedMutex setup;
    std::string movedAside, holders;
    const uint32_t locked =
        setup.Acquire(u"Global\\QzDBACredentials" + m_instanceName, CCatalogueKeeper::WaitLeft(m_startupWait),
                      &movedAside, &holders);
    if (!movedAside.empty())
    {
        // Root's lock is a file of its own: what another account put at its
        // name went aside.
        const CWideString text = u"SetupCredentials : " + CWideString::FromUtf8(movedAside);
        CDBAccess::Log(1, text + u"\n");
        platform::ReportEvent(kEventSource, platform::EVENTLOG_WARNING_TYPE, text);
    }
    if (locked != 0)
    {
        CWideString text = u"SetupCredentials : no machine-wide lock. LastError: " + Decimal(locked);
        if (locked == kWaitTimeout)
            text += u" (held by " +
                    (holders.empty() ? CWideString(u"a process that cannot be seen") : CWideString::FromUtf8(holders)) +
                    u")";
        else if (locked == kAccessDenied)
            text += u" (" + onlyLocal + u")";
        CDBAccess::Log(1, text + u"\n");
        // A lock that stays held fails the login, and so does any lock root
        // cannot have: root's set-up never runs without it. Another account
        // that cannot have it at all goes on as it always could (it cannot
        // write the passwords).
        if (locked == kWaitTimeout || ::geteuid() == 0)
            throw CFBLExtensionException(CWideString(u"CDBAccessMap::SetupCredentials()"), text,
                                         locked == kWaitTimeout ? QZDB_E_LOCK_TIMEOUT : QZDB_E_FAIL);
    }

    uint8_t stored[32] = {};
    uint32_t size = sizeof(stored);
    const int32_t readResult = RegQueryValueDB(u"Password", stored, &size, nullptr, machine);
    if (readResult >= 0 && size == sizeof(stored))
    {
        UnscrambleStoredPassword(stored);
        m_password = PasswordText(stored);
        m_user = kProgramUser;
        return QZDB_OK;
    }
    if (readResult == QZDB_E_REGISTRY_ACCESS_DENIED)
    {
        const CWideString text = u"SetupCredentials : " + onlyLocal;
        CDBAccess::Log(1, text + u"\n");
        throw CFBLExtensionException(CWideString(u"CDBAccessMap::SetupCredentials()"), text,
                                     QZDB_E_REGISTRY_ACCESS_DENIED);
    }

    uint8_t oldSysdba[32] = {};
    size = sizeof(oldSysdba);
    const bool hadSysdbaValue =
        RegQueryValueDB(u"Returnvalue", oldSysdba, &size, nullptr, machine) >= 0 && size == sizeof(oldSysdba);
    CWideString sysdbaPassword = kDefaultSysdbaPassword;
    if (hadSysdbaValue)
    {
        uint8_t plain[32];
        std::memcpy(plain, oldSysdba, 32);
        UnscrambleStoredPassword(plain);
        sysdbaPassword = PasswordText(plain);
    }

    FBL::Service service(MakeService(kSysdbaUser, sysdbaPassword));
    if (!service)
        ThrowNoObject(QZDB_SOURCE_LINE());
    ConnectWithinBound(service.intf());

    uint8_t programPassword[32];
    uint8_t adminPassword[32];
    GeneratePassword(programPassword);
    GeneratePassword(adminPassword);

    uint8_t scrambledProgram[32];
    uint8_t scrambledAdmin[32];
    if (!ScrambleStoredPasswordChecked(programPassword, scrambledProgram) ||
        !ScrambleStoredPasswordChecked(adminPassword, scrambledAdmin))
        throw CFBLExtensionException(CWideString(u"GetDBAccessPtr"),
                                     CWideString(u"The one who returned was not the one who had been gone"), readResult);

    if (RegSetValueDB(u"Returnvalue", platform::REG_BINARY, scrambledAdmin, 32, machine) >= 0)
    {
        try
        {
            service->ModifyUser(kSysdbaUser, PasswordText(adminPassword), u"", u"", u"");
        }
        catch (...)
        {
            // SYSDBA keeps its old password: so must the registry, or the
            // only copy of it would be lost.
            if (hadSysdbaValue)
                RegSetValueDB(u"Returnvalue", platform::REG_BINARY, oldSysdba, 32, machine);
            else
                RegDeleteValueDB(u"Returnvalue", machine);
            throw;
        }
        service->Disconnect();
        service = MakeService(kSysdbaUser, PasswordText(adminPassword));
        if (!service)
            ThrowNoObject(QZDB_SOURCE_LINE());
        ConnectWithinBound(service.intf());

        if (RegSetValueDB(u"Password", platform::REG_BINARY, scrambledProgram, 32, machine) >= 0)
        {
            try
            {
                if (HasUser(service.intf(), kProgramUser))
                    service->ModifyUser(kProgramUser, PasswordText(programPassword), u"", u"", u"");
                else
                    service->AddUser(kProgramUser, PasswordText(programPassword), u"", u"", u"");
                m_password = PasswordText(programPassword);
                m_user = kProgramUser;
            }
            catch (...)
            {
                RegDeleteValueDB(u"Password", machine);
                throw;
            }
        }
    }
    if (service->Connected())
        service->Disconnect();
    return QZDB_OK;
}

int32_t CDBAccessMap::ResetPassword(CErrorStatus& status)
{
    if ((m_flags & eSuppressInstall) != 0)
    {
        CDBAccess::Log(1, u"CDBAccessMap::ResetPassword! called with suppress install!\n");
        return 0;
    }
    if (!status.TestAndSetFlag(CErrorStatus::ePasswordReset))
        return 0;
    // Its recovery may make the catalogue, which takes its keeper: the
    // keeper's turn comes before the map's lock.
    CKeeperTurn turn;
    CCritSectLock lock(m_lock);
    for (;;)
    {
        try
        {
            FBL::Service service(MakeService(kSysdbaUser, kDefaultSysdbaPassword));
            if (!service)
                ThrowNoObject(QZDB_SOURCE_LINE());
            ConnectWithinBound(service.intf());
            CDBAccess::Log(1, u"Standard password to sysdba succeeded!\n");
            service->Disconnect();
            ClearCredentials();
            const int32_t first = RegDeleteValueDB(u"Password", platform::RegRoot::LocalMachine);
            const int32_t second = RegDeleteValueDB(u"Returnvalue", platform::RegRoot::LocalMachine);
            if (first < 0 && second < 0)
            {
                status.GetTextStream() += u"Removal of old generated password failed!\n";
                CDBAccess::Log(1, u"Removal of old generated password failed!\n");
                return 0;
            }
            return 1;
        }
        catch (const FBL::Exception& e)
        {
            if (!HandleException(e, status) || !status.CanRetry())
                return 0;
        }
    }
}

int32_t CDBAccessMap::ResetAccounts()
{
    if ((m_flags & eSuppressInstall) != 0)
        return QZDB_OK;
    // As at the password's reset.
    CKeeperTurn turn;
    CCritSectLock lock(m_lock);
    const platform::RegRoot machine = platform::RegRoot::LocalMachine;
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        uint8_t stored[32] = {};
        uint32_t size = sizeof(stored);
        // Without a stored administrator password the administrator still
        // has the fresh server's one.
        const bool hadSysdbaValue =
            RegQueryValueDB(u"Returnvalue", stored, &size, nullptr, machine) >= 0 && size == sizeof(stored);
        try
        {
            if (hadSysdbaValue)
            {
                UnscrambleStoredPassword(stored);
                FBL::Service service(MakeService(kSysdbaUser, PasswordText(stored)));
                if (!service)
                    ThrowNoObject(QZDB_SOURCE_LINE());
                ConnectWithinBound(service.intf());
                service->ModifyUser(kSysdbaUser, kDefaultSysdbaPassword, u"", u"", u"");
                service->Disconnect();
                CDBAccess::Log(1, u"CDBAccessMap::ResetAccounts : sysdba has the standard password again\n");
            }
            ClearCredentials();
            RegDeleteValueDB(u"Password", machine);
            RegDeleteValueDB(u"Returnvalue", machine);
            return QZDB_OK;
        }
        catch (const FBL::Exception& e)
        {
            // A server that is not running is started by the recovery.
            if (!HandleException(e, status) || !status.CanRetry())
            {
                StoreErrorText(status);
                return status.GetStatus() < 0 ? status.GetStatus() : QZDB_E_FAIL;
            }
        }
    }
}

}  // namespace qzdba
