#include "fbl/ServiceImpl.h"

#include <chrono>
#include <initializer_list>
#include <thread>

#include "fbl/Internal.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr const char* ServiceManager = "service_mgr";
constexpr size_t MaxAttachText = 255;

constexpr int UserListBufferSize = 8000;
constexpr int LineBufferSize = 1024;
// How long a new action waits for the previous one to finish: 10 s.
constexpr int BusyRetries = 500;
constexpr int BusyPauseMs = 20;
constexpr int VersionBufferSize = 250;

constexpr const char* NotConnected = "Service is not connected.";
constexpr const char* NoDatabase = "Main database file must be specified.";
constexpr const char* NoBackupFile = "Backup file must be specified.";

void AddIfGiven(SPB& spb, uint8_t tag, const CWideString& text)
{
    if (!text.IsEmpty())
        spb.AddText(tag, 2, text);
}

void PropertiesOf(SPB& spb, const CWideString& database)
{
    spb.AddByte(isc_action_svc_properties);
    spb.AddText(isc_spb_dbname, 2, database);
}

void RepairOf(SPB& spb, const CWideString& database, int options)
{
    spb.AddByte(isc_action_svc_repair);
    spb.AddText(isc_spb_dbname, 2, database);
    spb.AddInt(isc_spb_options, options);
}

struct FlagOption
{
    int flag;
    int option;
};

int MapFlags(int flags, std::initializer_list<FlagOption> table)
{
    int options = 0;
    for (const FlagOption& entry : table)
        if ((flags & entry.flag) != 0)
            options |= entry.option;
    return options;
}

}  // namespace

namespace ServiceBlocks {

std::string ServiceName(const CWideString& server)
{
    std::string host = server.IsEmpty() ? std::string(LoopbackHost) : ToUtf8(server);
    return host + ":" + ServiceManager;
}

void Attach(SPB& spb, const CWideString& user, const CWideString& password, int connectTimeout)
{
    // A one-byte length cannot describe more; cutting it would corrupt the block.
    if (ToUtf8(user).size() > MaxAttachText)
        throw ExceptionImpl("Service::Connect", "User name is longer than 255 bytes.");
    if (ToUtf8(password).size() > MaxAttachText)
        throw ExceptionImpl("Service::Connect", "User password is longer than 255 bytes.");
    spb.AddTwo(isc_spb_version, isc_spb_current_version);
    spb.AddText(isc_spb_user_name, 1, user);
    spb.AddText(isc_spb_password, 1, password);
    spb.AddText(isc_spb_config, 1, CWideString::FromUtf8(RemoteOnlyConfig));
    spb.AddTwo(isc_spb_utf8_filename, 0);
    if (connectTimeout > 0)
        spb.Add32(isc_spb_connect_timeout, connectTimeout);
}

void AddUser(SPB& spb, const CWideString& user, const CWideString& password, const CWideString& firstName,
             const CWideString& middleName, const CWideString& lastName)
{
    spb.AddByte(isc_action_svc_add_user);
    spb.AddText(isc_spb_sec_username, 2, user);
    spb.AddText(isc_spb_sec_password, 2, password);
    AddIfGiven(spb, isc_spb_sec_firstname, firstName);
    AddIfGiven(spb, isc_spb_sec_middlename, middleName);
    AddIfGiven(spb, isc_spb_sec_lastname, lastName);
}

void ModifyUser(SPB& spb, const CWideString& user, const CWideString& password, const CWideString& firstName,
                const CWideString& middleName, const CWideString& lastName)
{
    spb.AddByte(isc_action_svc_modify_user);
    spb.AddText(isc_spb_sec_username, 2, user);
    AddIfGiven(spb, isc_spb_sec_password, password);
    AddIfGiven(spb, isc_spb_sec_firstname, firstName);
    AddIfGiven(spb, isc_spb_sec_middlename, middleName);
    AddIfGiven(spb, isc_spb_sec_lastname, lastName);
}

void RemoveUser(SPB& spb, const CWideString& user)
{
    spb.AddByte(isc_action_svc_delete_user);
    spb.AddText(isc_spb_sec_username, 2, user);
}

void SetPageBuffers(SPB& spb, const CWideString& database, int buffers)
{
    PropertiesOf(spb, database);
    spb.AddInt(isc_spb_prp_page_buffers, buffers);
}

void SetSweepInterval(SPB& spb, const CWideString& database, int interval)
{
    PropertiesOf(spb, database);
    spb.AddInt(isc_spb_prp_sweep_interval, interval);
}

void SetSyncWrite(SPB& spb, const CWideString& database, bool sync)
{
    PropertiesOf(spb, database);
    spb.AddTwo(isc_spb_prp_write_mode, sync ? isc_spb_prp_wm_sync : isc_spb_prp_wm_async);
}

void SetReadOnly(SPB& spb, const CWideString& database, bool readOnly)
{
    PropertiesOf(spb, database);
    spb.AddTwo(isc_spb_prp_access_mode, readOnly ? isc_spb_prp_am_readonly : isc_spb_prp_am_readwrite);
}

void SetReserveSpace(SPB& spb, const CWideString& database, bool reserve)
{
    PropertiesOf(spb, database);
    spb.AddTwo(isc_spb_prp_reserve_space, reserve ? isc_spb_prp_res : isc_spb_prp_res_use_full);
}

void Shutdown(SPB& spb, const CWideString& database, int mode, int seconds)
{
    PropertiesOf(spb, database);
    switch (mode)
    {
    case 0:
        spb.AddInt(isc_spb_prp_shutdown_db, seconds);
        break;
    case 1:
        spb.AddInt(isc_spb_prp_deny_new_transactions, seconds);
        break;
    case 2:
        spb.AddInt(isc_spb_prp_deny_new_attachments, seconds);
        break;
    default:
        break;
    }
}

void Restart(SPB& spb, const CWideString& database)
{
    PropertiesOf(spb, database);
    spb.AddInt(isc_spb_options, isc_spb_prp_db_online);
}

void Sweep(SPB& spb, const CWideString& database)
{
    RepairOf(spb, database, isc_spb_rpr_sweep_db);
}

void Repair(SPB& spb, const CWideString& database, int flags)
{
    RepairOf(spb, database, RepairOptions(flags));
}

void Backup(SPB& spb, const CWideString& database, const CWideString& backupFile, int flags)
{
    spb.AddByte(isc_action_svc_backup);
    spb.AddText(isc_spb_dbname, 2, database);
    spb.AddText(isc_spb_bkp_file, 2, backupFile);
    if ((flags & FBL::bkVerbose) != 0)
        spb.AddByte(isc_spb_verbose);
    int options = BackupOptions(flags);
    if (options != 0)
        spb.AddInt(isc_spb_options, options);
}

void Restore(SPB& spb, const CWideString& backupFile, const CWideString& database, int pageSize, int flags)
{
    spb.AddByte(isc_action_svc_restore);
    spb.AddText(isc_spb_bkp_file, 2, backupFile);
    spb.AddText(isc_spb_dbname, 2, database);
    if ((flags & FBL::rsVerbose) != 0)
        spb.AddByte(isc_spb_verbose);
    if (pageSize != 0)
        spb.AddInt(isc_spb_res_page_size, pageSize);
    spb.AddInt(isc_spb_options, RestoreOptions(flags));
}

int RepairOptions(int flags)
{
    int options;
    if ((flags & FBL::rpValidateFull) != 0)
        options = isc_spb_rpr_validate_db | isc_spb_rpr_full;
    else if ((flags & FBL::rpValidatePages) != 0)
        options = isc_spb_rpr_validate_db;
    else if ((flags & FBL::rpMendRecords) != 0)
        options = isc_spb_rpr_mend_db;
    else
        throw ExceptionImpl("Service::Repair", "One of rpMendRecords, rpValidatePages, rpValidateFull is required.");
    return options | MapFlags(flags, {{FBL::rpCheckOnly, isc_spb_rpr_check_db},
                                      {FBL::rpIgnoreChecksums, isc_spb_rpr_ignore_checksum},
                                      {FBL::rpKillShadows, isc_spb_rpr_kill_shadows}});
}

int BackupOptions(int flags)
{
    return MapFlags(flags, {{FBL::bkIgnoreChecksums, isc_spb_bkp_ignore_checksums},
                            {FBL::bkIgnoreLimbo, isc_spb_bkp_ignore_limbo},
                            {FBL::bkMetadataOnly, isc_spb_bkp_metadata_only},
                            {FBL::bkNoGarbageCollect, isc_spb_bkp_no_garbage_collect},
                            {FBL::bkNonTransportable, isc_spb_bkp_non_transportable},
                            {FBL::bkConvertExternalTables, isc_spb_bkp_convert}});
}

int RestoreOptions(int flags)
{
    int options = (flags & FBL::rsReplace) != 0 ? isc_spb_res_replace : isc_spb_res_create;
    return options | MapFlags(flags, {{FBL::rsDeactivateIndexes, isc_spb_res_deactivate_idx},
                                      {FBL::rsNoShadow, isc_spb_res_no_shadow},
                                      {FBL::rsNoValidity, isc_spb_res_no_validity},
                                      {FBL::rsOneTableAtATime, isc_spb_res_one_at_a_time},
                                      {FBL::rsUseAllSpace, isc_spb_res_use_all_space}});
}

}  // namespace ServiceBlocks

bool ParseUserList(const uint8_t* data, size_t size, std::vector<CWideString>& users)
{
    size_t at = 0;
    while (at < size)
    {
        uint8_t tag = data[at++];
        switch (tag)
        {
        case isc_info_end:
            return true;
        case isc_spb_sec_userid:
        case isc_spb_sec_groupid:
        case isc_spb_sec_admin:
            if (size - at < 4)
                return false;
            at += 4;
            break;
        case isc_spb_sec_username:
        case isc_spb_sec_password:
        case isc_spb_sec_groupname:
        case isc_spb_sec_firstname:
        case isc_spb_sec_middlename:
        case isc_spb_sec_lastname:
        {
            if (size - at < 2)
                return false;
            size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
            at += 2;
            if (size - at < length)
                return false;
            if (tag == isc_spb_sec_username && length > 0)
                users.push_back(FromCodePage(reinterpret_cast<const char*>(data + at), static_cast<int>(length),
                                             CodePageUtf8));
            at += length;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

ServiceImpl::ServiceImpl(GDSImpl* gds, const CWideString& server, const CWideString& user,
                         const CWideString& password)
    : m_server(server), m_user(user), m_password(password), m_gds(gds)
{
}

ServiceImpl::~ServiceImpl()
{
    if (Connected())
    {
        try
        {
            Disconnect();
        }
        catch (const FBL::Exception&)
        {
        }
    }
}

FBL::IService* ServiceImpl::AddRef()
{
    ++m_refs;
    return this;
}

void ServiceImpl::Release(FBL::IService*& holder) { ReleaseReference(this, m_refs, holder, "Service::Release"); }

void ServiceImpl::Connect()
{
    if (Connected())
        throw ExceptionImpl("Service::Connect", "Service\tis already connected.");
    if (m_user.IsEmpty())
        throw ExceptionImpl("Service::Connect", "Unspecified user name.");
    if (m_password.IsEmpty())
        throw ExceptionImpl("Service::Connect", "Unspecified user password.");
    SPB spb(m_gds.get());
    ServiceBlocks::Attach(spb, m_user, m_password, m_connectTimeout);
    std::string name = ServiceBlocks::ServiceName(m_server);
    if (name.size() > MaxAttachText)
        throw ExceptionImpl("Service::Connect", "Server name is longer than 255 bytes.");

    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &m_handle,
                                     static_cast<unsigned short>(spb.Length()), spb.Data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, "Service::Connect", "isc_service_attach failed");
    }
}

void ServiceImpl::Disconnect()
{
    if (!Connected())
        throw ExceptionImpl("Service::Disconnect", NotConnected);
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_service_detach(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Service::Disconnect", "isc_service_detach failed");
    m_handle = 0;
}

void ServiceImpl::GetVersion(CWideString& version)
{
    if (!Connected())
        throw ExceptionImpl("Service::GetVersion", NotConnected);
    const char items[] = {isc_info_svc_server_version};
    RB result(m_gds.get(), VersionBufferSize);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_service_query(status, &m_handle, nullptr, 0, nullptr, sizeof items, items, result.Size(),
                                        result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Service::GetVersion", "isc_service_query failed");
    }
    result.GetString(isc_info_svc_server_version, version);
}

void ServiceImpl::Start(const char* context, const SPB& block)
{
    // The server finishes an action (a refused one too) on its own thread
    // after answering it; until then a new action on this attachment is
    // refused as busy. Give it a bounded while, without holding the loader.
    for (int attempt = 0;; ++attempt)
    {
        StatusVector status;
        {
            GDSLock lock(*m_gds);
            m_gds->Call().isc_service_start(status, &m_handle, nullptr, static_cast<unsigned short>(block.Length()),
                                            block.Data());
        }
        if (!status.Errors())
            return;
        if (status.EngineCode() != isc_svc_in_use || attempt >= BusyRetries)
            throw ExceptionImpl(*m_gds, status, context, "isc_service_start failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(BusyPauseMs));
    }
}

void ServiceImpl::Run(const char* context, const SPB& block)
{
    Start(context, block);
    Wait();
}

void ServiceImpl::RequireDatabase(const char* context, const CWideString& database) const
{
    if (m_handle == 0)
        throw ExceptionImpl(context, NotConnected);
    if (database.IsEmpty())
        throw ExceptionImpl(context, NoDatabase);
}

void ServiceImpl::AddUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                          const CWideString& middleName, const CWideString& lastName)
{
    if (!Connected())
        throw ExceptionImpl("Service::AddUser", "Service\tis not connected.");
    if (user.IsEmpty())
        throw ExceptionImpl("Service::AddUser", "Username\trequired.");
    if (password.IsEmpty())
        throw ExceptionImpl("Service::AddUser", "Password\trequired.");
    SPB spb(m_gds.get());
    ServiceBlocks::AddUser(spb, user, password, firstName, middleName, lastName);
    Run("Service::AddUser", spb);
}

void ServiceImpl::ModifyUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                             const CWideString& middleName, const CWideString& lastName)
{
    if (!Connected())
        throw ExceptionImpl("Service::ModifyUser", "Service\tis not connected.");
    if (user.IsEmpty())
        throw ExceptionImpl("Service::ModifyUser", "Username required.");
    SPB spb(m_gds.get());
    ServiceBlocks::ModifyUser(spb, user, password, firstName, middleName, lastName);
    Run("Service::ModifyUser", spb);
}

void ServiceImpl::RemoveUser(const CWideString& user)
{
    if (!Connected())
        throw ExceptionImpl("Service::RemoveUser", NotConnected);
    if (user.IsEmpty())
        throw ExceptionImpl("Service::RemoveUser", "Username required.");
    SPB spb(m_gds.get());
    ServiceBlocks::RemoveUser(spb, user);
    Run("Service::RemoveUser", spb);
}

void ServiceImpl::ListUsers(std::vector<CWideString>& users)
{
    if (!Connected())
        throw ExceptionImpl("Service::ListUsers", NotConnected);
    SPB spb(m_gds.get());
    spb.AddByte(isc_action_svc_display_user);
    const char items[] = {isc_info_svc_get_users};

    // The server hands the answer out in chunks, one per query, until a chunk
    // comes back empty; a long list does not fit one buffer.
    std::vector<uint8_t> answer;
    StatusVector status;
    GDSLock lock(*m_gds);
    Start("Service::ListUsers", spb);
    for (;;)
    {
        RB result(m_gds.get(), UserListBufferSize);
        status.Reset();
        m_gds->Call().isc_service_query(status, &m_handle, nullptr, 0, nullptr, sizeof items, items, result.Size(),
                                        result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, "Service::ListUsers", "isc_service_query failed");
        const auto* reply = reinterpret_cast<const uint8_t*>(result.Self());
        size_t length = reply[1] | (static_cast<size_t>(reply[2]) << 8);
        if (reply[0] != isc_info_svc_get_users || 3 + length > static_cast<size_t>(result.Size()) ||
            answer.size() + length > MaxUserListBytes)
        {
            users.clear();
            status.Reset();
            throw ExceptionImpl(*m_gds, status, "Service::ListUsers", "isc_service_query returned unexpected answer");
        }
        if (length == 0)
            break;
        answer.insert(answer.end(), reply + 3, reply + 3 + length);
    }

    users.clear();
    if (!ParseUserList(answer.data(), answer.size(), users))
    {
        status.Reset();
        throw ExceptionImpl(*m_gds, status, "Service::ListUsers", "isc_service_query returned unexpected answer");
    }
}

void ServiceImpl::SetPageBuffers(const CWideString& database, int buffers)
{
    RequireDatabase("Service::SetPageBuffers", database);
    SPB spb(m_gds.get());
    ServiceBlocks::SetPageBuffers(spb, database, buffers);
    Run("Service::SetPageBuffers", spb);
}

void ServiceImpl::SetSweepInterval(const CWideString& database, int interval)
{
    RequireDatabase("Service::SetSweepInterval", database);
    SPB spb(m_gds.get());
    ServiceBlocks::SetSweepInterval(spb, database, interval);
    Run("Service::SetSweepInterval", spb);
}

void ServiceImpl::SetSyncWrite(const CWideString& database, bool sync)
{
    RequireDatabase("Service::SetSyncWrite", database);
    SPB spb(m_gds.get());
    ServiceBlocks::SetSyncWrite(spb, database, sync);
    Run("Service::SetSyncWrite", spb);
}

void ServiceImpl::SetReadOnly(const CWideString& database, bool readOnly)
{
    RequireDatabase("Service::SetReadOnly", database);
    SPB spb(m_gds.get());
    ServiceBlocks::SetReadOnly(spb, database, readOnly);
    Run("Service::SetReadOnly", spb);
}

void ServiceImpl::SetReserveSpace(const CWideString& database, bool reserve)
{
    RequireDatabase("Service::SetReserveSpace", database);
    SPB spb(m_gds.get());
    ServiceBlocks::SetReserveSpace(spb, database, reserve);
    Run("Service::SetReserveSpace", spb);
}

void ServiceImpl::Shutdown(const CWideString& database, int mode, int seconds)
{
    RequireDatabase("Service::Shutdown", database);
    SPB spb(m_gds.get());
    ServiceBlocks::Shutdown(spb, database, mode, seconds);
    Run("Service::Shutdown", spb);
}

void ServiceImpl::Restart(const CWideString& database)
{
    RequireDatabase("Service::Restart", database);
    SPB spb(m_gds.get());
    ServiceBlocks::Restart(spb, database);
    Run("Service::Restart", spb);
}

void ServiceImpl::Sweep(const CWideString& database)
{
    RequireDatabase("Service::Sweep", database);
    SPB spb(m_gds.get());
    ServiceBlocks::Sweep(spb, database);
    Run("Service::Sweep", spb);
}

void ServiceImpl::Repair(const CWideString& database, int flags)
{
    RequireDatabase("Service::Repair", database);
    SPB spb(m_gds.get());
    ServiceBlocks::Repair(spb, database, flags);
    Run("Service::Repair", spb);
}

void ServiceImpl::Backup(const CWideString& database, const CWideString& backupFile, int flags)
{
    RequireDatabase("Service::Backup", database);
    if (backupFile.IsEmpty())
        throw ExceptionImpl("Service::Backup", NoBackupFile);
    SPB spb(m_gds.get());
    ServiceBlocks::Backup(spb, database, backupFile, flags);
    Start("Service::Backup", spb);
}

void ServiceImpl::Restore(const CWideString& backupFile, const CWideString& database, int pageSize, int flags)
{
    if (!Connected())
        throw ExceptionImpl("Service::Restore", NotConnected);
    if (backupFile.IsEmpty())
        throw ExceptionImpl("Service::Restore", NoBackupFile);
    if (database.IsEmpty())
        throw ExceptionImpl("Service::Restore", NoDatabase);
    SPB spb(m_gds.get());
    ServiceBlocks::Restore(spb, backupFile, database, pageSize, flags);
    Start("Service::Restore", spb);
}

const char16_t* ServiceImpl::WaitMsg()
{
    const char items[] = {isc_info_svc_line};
    RB result(m_gds.get(), LineBufferSize);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_service_query(status, &m_handle, nullptr, 0, nullptr, sizeof items, items, result.Size(),
                                        result.Self());
        // The action's own failure comes back here, after its last line.
        if (status.Errors())
            FailAndDrain(status);
    }
    result.GetString(isc_info_svc_line, m_lastLine);
    return m_lastLine.IsEmpty() ? nullptr : m_lastLine.GetString();
}

void ServiceImpl::Wait()
{
    const char items[] = {isc_info_svc_line};
    RB result(m_gds.get(), LineBufferSize);
    StatusVector status;
    CWideString line;
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        GDSLock lock(*m_gds);
        m_gds->Call().isc_service_query(status, &m_handle, nullptr, 0, nullptr, sizeof items, items, result.Size(),
                                        result.Self());
        if (status.Errors())
            FailAndDrain(status);
        result.GetString(isc_info_svc_line, line);
        if (line.IsEmpty())
            return;
        status.Reset();
        result.Reset();
    }
}

void ServiceImpl::FailAndDrain(StatusVector& status)
{
    ExceptionImpl failure(*m_gds, status, "ServiceImpl::Wait", "isc_service_query failed");
    // The server keeps the failed action open until its output has been read
    // to the end; left so, the next action would find the service busy.
    const char items[] = {isc_info_svc_line};
    CWideString line;
    for (int query = 0; query < MaxDrainQueries; ++query)
    {
        RB result(m_gds.get(), LineBufferSize);
        StatusVector more;
        m_gds->Call().isc_service_query(more, &m_handle, nullptr, 0, nullptr, sizeof items, items, result.Size(),
                                        result.Self());
        if (more.Errors())
            break;
        try
        {
            result.GetString(isc_info_svc_line, line);
        }
        catch (const FBL::Exception&)
        {
            break;
        }
        if (line.IsEmpty())
            break;
    }
    throw failure;
}

}  // namespace fbl_internals
