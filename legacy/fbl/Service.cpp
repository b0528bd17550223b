#include <chrono>
#include <thread>

#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {

constexpr const char* NotConnected = "Service is not connected.";
constexpr const char* NoFile = "Main database file must be specified.";
constexpr const char* NoBackup = "Backup file must be specified.";

// Reads a 2-byte little-endian length inside [at, end); -1 when it does not fit.
int Length2(const std::vector<char>& buffer, size_t at)
{
    if (at + 2 > buffer.size())
        return -1;
    return static_cast<uint8_t>(buffer[at]) | (static_cast<uint8_t>(buffer[at + 1]) << 8);
}

}  // namespace

// A service parameter block: no version byte; texts as the caller's bytes.
class ServiceImpl::Block : public ::fbl_internals::ByteBlock
{
public:
    Block() : ByteBlock(-1) {}
    void AddByte(uint8_t byte)
    {
        Grow(1);
        Put(byte);
    }
    void AddTagByte(uint8_t tag, uint8_t value)
    {
        Grow(2);
        Put(tag);
        Put(value);
    }
    void AddInt32(uint8_t tag, int32_t value)
    {
        Grow(5);
        Put(tag);
        for (int i = 0; i < 4; ++i)
            Put(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    }
    // A length that does not fit its width would be written cut and derail
    // the server's reading of the block: refused.
    void AddText(uint8_t tag, int width, const std::string& text)
    {
        if (width != 1 && width != 2)
            Fail("IISPB::IISPB", "Invalid length parameter");
        const size_t limit = width == 1 ? 255 : 65535;
        if (text.size() > limit)
            Fail("IISPB::IISPB", "Text too long for its length field");
        Grow(1 + width + static_cast<int>(text.size()));
        Put(tag);
        Put(static_cast<uint8_t>(text.size() & 0xFF));
        if (width == 2)
            Put(static_cast<uint8_t>(text.size() >> 8));
        Put(text);
    }
    // A user's names; the empty ones are left out.
    void AddNames(const std::string& first, const std::string& middle, const std::string& last)
    {
        if (!first.empty())
            AddText(isc_spb_sec_firstname, 2, first);
        if (!middle.empty())
            AddText(isc_spb_sec_middlename, 2, middle);
        if (!last.empty())
            AddText(isc_spb_sec_lastname, 2, last);
    }
};

ServiceImpl::ServiceImpl(const std::string& server, const std::string& user, const std::string& password)
    : m_server(server), m_user(user), m_password(password)
{
}

ServiceImpl::~ServiceImpl()
{
    if (m_handle != 0)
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

int ServiceImpl::Release(FBL::IService*& holder)
{
    if (dynamic_cast<ServiceImpl*>(holder) != this)
        Fail("Service::Release", "Invalid Release()");
    holder = nullptr;
    const int refs = --m_refs;
    if (refs <= 0)
        delete this;
    return refs;
}

void ServiceImpl::RequireConnected(const char* context, const char* message)
{
    if (m_handle == 0)
        Fail(context, message);
}

void ServiceImpl::RequireFile(const char* context, const std::string& file)
{
    RequireConnected(context, NotConnected);
    if (file.empty())
        Fail(context, NoFile);
}

void ServiceImpl::Connect()
{
    const char* context = "Service::Connect";
    if (m_handle != 0)
        Fail(context, "Service\tis already connected.");
    if (m_user.empty())
        Fail(context, "Unspecified user name.");
    if (m_password.empty())
        Fail(context, "Unspecified user password.");
    Block block;
    block.AddByte(isc_spb_version);
    block.AddByte(isc_spb_current_version);
    block.AddText(isc_spb_user_name, 1, m_user);
    block.AddText(isc_spb_password, 1, m_password);
    std::string name = m_server.empty() ? std::string() : m_server + ":";
    name += "service_mgr";

    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &m_handle,
                                     static_cast<unsigned short>(block.Length()), block.Data());
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, "isc_service_attach failed");
    }
}

void ServiceImpl::Disconnect()
{
    const char* context = "Service::Disconnect";
    RequireConnected(context, NotConnected);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_service_detach(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_service_detach failed");
    m_handle = 0;
}

void ServiceImpl::GetVersion(std::string& version)
{
    const char* context = "Service::GetVersion";
    RequireConnected(context, NotConnected);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    const char request = isc_info_svc_server_version;
    std::vector<char> buffer(250, static_cast<char>(0xFF));
    gds.Entries().isc_service_query(status, &m_handle, nullptr, 0, nullptr, 1, &request,
                                    static_cast<unsigned short>(buffer.size()), buffer.data());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_service_query failed");
    const int length = Length2(buffer, 1);
    if (buffer[0] != isc_info_svc_server_version || length < 0 || 3 + static_cast<size_t>(length) > buffer.size())
        Fail("RB::GetString", "Token not found.");
    version.assign(buffer.data() + 3, static_cast<size_t>(length));
}

void ServiceImpl::Start(const Block& block, const char* context, bool wait)
{
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_service_start(status, &m_handle, nullptr, static_cast<unsigned short>(block.Length()),
                                    block.Data());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_service_start failed");
    if (wait)
        Wait();
}

void ServiceImpl::AddUser(const std::string& user, const std::string& password, const std::string& first,
                          const std::string& middle, const std::string& last)
{
    const char* context = "Service::AddUser";
    RequireConnected(context, "Service\tis not connected.");
    if (user.empty())
        Fail(context, "Username\trequired.");
    if (password.empty())
        Fail(context, "Password\trequired.");
    Block block;
    block.AddByte(isc_action_svc_add_user);
    block.AddText(isc_spb_sec_username, 2, user);
    block.AddText(isc_spb_sec_password, 2, password);
    block.AddNames(first, middle, last);
    Start(block, context, true);
}

void ServiceImpl::ModifyUser(const std::string& user, const std::string& password, const std::string& first,
                             const std::string& middle, const std::string& last)
{
    const char* context = "Service::ModifyUser";
    RequireConnected(context, "Service\tis not connected.");
    if (user.empty())
        Fail(context, "Username required.");
    Block block;
    block.AddByte(isc_action_svc_modify_user);
    block.AddText(isc_spb_sec_username, 2, user);
    if (!password.empty())
        block.AddText(isc_spb_sec_password, 2, password);
    block.AddNames(first, middle, last);
    Start(block, context, true);
}

void ServiceImpl::RemoveUser(const std::string& user)
{
    const char* context = "Service::RemoveUser";
    RequireConnected(context, NotConnected);
    if (user.empty())
        Fail(context, "Username required.");
    Block block;
    block.AddByte(isc_action_svc_delete_user);
    block.AddText(isc_spb_sec_username, 2, user);
    Start(block, context, true);
}

void ServiceImpl::ListUsers(std::vector<std::string>& users)
{
    const char* context = "Service::ListUsers";
    RequireConnected(context, NotConnected);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    Block block;
    block.AddByte(isc_action_svc_display_user);
    gds.Entries().isc_service_start(status, &m_handle, nullptr, static_cast<unsigned short>(block.Length()),
                                    block.Data());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_service_start failed");
    status.Reset();
    const char request = isc_info_svc_get_users;
    std::vector<char> buffer(8000, static_cast<char>(0xFF));
    gds.Entries().isc_service_query(status, &m_handle, nullptr, 0, nullptr, 1, &request,
                                    static_cast<unsigned short>(buffer.size()), buffer.data());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_service_query failed");
    users.clear();
    if (buffer[0] != isc_info_svc_get_users)
        throw ExceptionImpl(status, context, "isc_service_query returned unexpected answer");

    // Every step is checked against the buffer, so a short or garbled reply
    // ends the walk instead of running past it.
    size_t at = 3;
    while (at < buffer.size() && static_cast<uint8_t>(buffer[at]) != isc_info_end)
    {
        const auto tag = static_cast<uint8_t>(buffer[at]);
        if (tag == isc_spb_sec_userid || tag == isc_spb_sec_groupid || tag == isc_spb_sec_admin)
        {
            at += 5;
            continue;
        }
        const int length = Length2(buffer, at + 1);
        if (length < 0 || at + 3 + static_cast<size_t>(length) > buffer.size())
            break;
        if (tag == isc_spb_sec_username && length > 0)
            users.emplace_back(buffer.data() + at + 3, static_cast<size_t>(length));
        at += 3 + static_cast<size_t>(length);
    }
}

void ServiceImpl::StartOnFile(const char* context, uint8_t action, const std::string& file, uint8_t tag,
                              int32_t value)
{
    RequireFile(context, file);
    Block block;
    block.AddByte(action);
    block.AddText(isc_spb_dbname, 2, file);
    block.AddInt32(tag, value);
    Start(block, context, true);
}

void ServiceImpl::SetProperty(const char* context, const std::string& file, uint8_t tag, uint8_t value)
{
    RequireFile(context, file);
    Block block;
    block.AddByte(isc_action_svc_properties);
    block.AddText(isc_spb_dbname, 2, file);
    block.AddTagByte(tag, value);
    Start(block, context, true);
}

void ServiceImpl::SetPageBuffers(const std::string& file, int32_t buffers)
{
    StartOnFile("Service::SetPageBuffers", isc_action_svc_properties, file, isc_spb_prp_page_buffers, buffers);
}

void ServiceImpl::SetSweepInterval(const std::string& file, int32_t interval)
{
    StartOnFile("Service::SetSweepInterval", isc_action_svc_properties, file, isc_spb_prp_sweep_interval, interval);
}

void ServiceImpl::SetSyncWrite(const std::string& file, bool sync)
{
    SetProperty("Service::SetSyncWrite", file, isc_spb_prp_write_mode,
                sync ? isc_spb_prp_wm_sync : isc_spb_prp_wm_async);
}

void ServiceImpl::SetReadOnly(const std::string& file, bool readOnly)
{
    SetProperty("Service::SetReadOnly", file, isc_spb_prp_access_mode,
                readOnly ? isc_spb_prp_am_readonly : isc_spb_prp_am_readwrite);
}

void ServiceImpl::SetReserveSpace(const std::string& file, bool reserve)
{
    SetProperty("Service::SetReserveSpace", file, isc_spb_prp_reserve_space,
                reserve ? isc_spb_prp_res : isc_spb_prp_res_use_full);
}

void ServiceImpl::Shutdown(const std::string& file, int32_t mode, int32_t seconds)
{
    const char* context = "Service::Shutdown";
    RequireFile(context, file);
    Block block;
    block.AddByte(isc_action_svc_properties);
    block.AddText(isc_spb_dbname, 2, file);
    switch (mode)
    {
    case 0:
        block.AddInt32(isc_spb_prp_shutdown_db, seconds);
        break;
    case 1:
        block.AddInt32(isc_spb_prp_deny_new_transactions, seconds);
        break;
    case 2:
        block.AddInt32(isc_spb_prp_deny_new_attachments, seconds);
        break;
    default:
        break;
    }
    Start(block, context, true);
}

void ServiceImpl::Restart(const std::string& file)
{
    StartOnFile("Service::Restart", isc_action_svc_properties, file, isc_spb_options, isc_spb_prp_db_online);
}

void ServiceImpl::Sweep(const std::string& file)
{
    StartOnFile("Service::Sweep", isc_action_svc_repair, file, isc_spb_options, isc_spb_rpr_sweep_db);
}

void ServiceImpl::Repair(const std::string& file, int32_t flags)
{
    const char* context = "Service::Repair";
    RequireFile(context, file);
    int32_t options = 0;
    if (flags & FBL::rpValidateFull)
        options = isc_spb_rpr_full | isc_spb_rpr_validate_db;
    else if (flags & FBL::rpValidatePages)
        options = isc_spb_rpr_validate_db;
    else if (flags & FBL::rpMendRecords)
        options = isc_spb_rpr_mend_db;
    else
        Fail(context, "One of rpMendRecords, rpValidatePages, rpValidateFull is required.");
    if (flags & FBL::rpReadOnly)
        options |= isc_spb_rpr_check_db;
    if (flags & FBL::rpIgnoreChecksum)
        options |= isc_spb_rpr_ignore_checksum;
    if (flags & FBL::rpKillShadows)
        options |= isc_spb_rpr_kill_shadows;
    StartOnFile(context, isc_action_svc_repair, file, isc_spb_options, options);
}

void ServiceImpl::Backup(const std::string& file, const std::string& backup, int32_t flags)
{
    const char* context = "Service::Backup";
    RequireConnected(context, NotConnected);
    if (file.empty())
        Fail(context, NoFile);
    if (backup.empty())
        Fail(context, NoBackup);
    int32_t options = 0;
    if (flags & FBL::bkIgnoreChecksums)
        options |= isc_spb_bkp_ignore_checksums;
    if (flags & FBL::bkIgnoreLimbo)
        options |= isc_spb_bkp_ignore_limbo;
    if (flags & FBL::bkMetadataOnly)
        options |= isc_spb_bkp_metadata_only;
    if (flags & FBL::bkNoGarbageCollect)
        options |= isc_spb_bkp_no_garbage_collect;
    if (flags & FBL::bkNonTransportable)
        options |= isc_spb_bkp_non_transportable;
    if (flags & FBL::bkConvertExtTables)
        options |= isc_spb_bkp_convert;
    Block block;
    block.AddByte(isc_action_svc_backup);
    block.AddText(isc_spb_dbname, 2, file);
    block.AddText(isc_spb_bkp_file, 2, backup);
    if (flags & FBL::brVerbose)
        block.AddByte(isc_spb_verbose);
    if (options != 0)
        block.AddInt32(isc_spb_options, options);
    Start(block, context, false);
}

void ServiceImpl::Restore(const std::string& backup, const std::string& file, int32_t pageSize, int32_t flags)
{
    const char* context = "Service::Restore";
    RequireConnected(context, NotConnected);
    if (backup.empty())
        Fail(context, NoBackup);
    if (file.empty())
        Fail(context, NoFile);
    int32_t options = (flags & FBL::rsReplace) ? isc_spb_res_replace : isc_spb_res_create;
    if (flags & FBL::rsDeactivateIdx)
        options |= isc_spb_res_deactivate_idx;
    if (flags & FBL::rsNoShadow)
        options |= isc_spb_res_no_shadow;
    if (flags & FBL::rsNoValidity)
        options |= isc_spb_res_no_validity;
    if (flags & FBL::rsOneAtATime)
        options |= isc_spb_res_one_at_a_time;
    if (flags & FBL::rsUseAllSpace)
        options |= isc_spb_res_use_all_space;
    Block block;
    block.AddByte(isc_action_svc_restore);
    block.AddText(isc_spb_bkp_file, 2, backup);
    block.AddText(isc_spb_dbname, 2, file);
    if (flags & FBL::brVerbose)
        block.AddByte(isc_spb_verbose);
    if (pageSize != 0)
        block.AddInt32(isc_spb_res_page_size, pageSize);
    block.AddInt32(isc_spb_options, options);
    Start(block, context, false);
}

bool ServiceImpl::QueryLine(std::string& line)
{
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    const char request = isc_info_svc_line;
    std::vector<char> buffer(1024, static_cast<char>(0xFF));
    gds.Entries().isc_service_query(status, &m_handle, nullptr, 0, nullptr, 1, &request,
                                    static_cast<unsigned short>(buffer.size()), buffer.data());
    if (status.Errors())
        throw ExceptionImpl(status, "ServiceImpl::Wait", "isc_service_query failed");
    line.clear();
    const int length = Length2(buffer, 1);
    if (buffer[0] != isc_info_svc_line || length <= 0 || 3 + static_cast<size_t>(length) > buffer.size())
        return false;
    line.assign(buffer.data() + 3, static_cast<size_t>(length));
    return true;
}

const char* ServiceImpl::WaitMsg()
{
    std::string line;
    if (!QueryLine(line))
        return nullptr;
    m_lastLine = line;
    return m_lastLine.c_str();
}

void ServiceImpl::Wait()
{
    std::string line;
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!QueryLine(line))
            return;
    }
}

}  // namespace drusk::fbl_internals
