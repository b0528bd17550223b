#pragma once
// The service-manager object, and the parameter blocks of its actions.
#include <ibase.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fbl/Buffers.h"
#include "fbl/Errors.h"
#include "fbl/GDSImpl.h"
#include "fbl/Service.h"

namespace fbl_internals {

// The blocks each operation sends, built after its own checks (which raise
// with the operation's context before anything is sent).
namespace ServiceBlocks {

// "<server>:service_mgr"; a name without host would open the service
// manager in-process, so an empty server means the local one over loopback.
std::string ServiceName(const CWideString& server);
// Version bytes, user, password, and the options that keep the client from
// opening anything in-process; a connect timeout last when one is given (in
// seconds, 0 for none). Raises for texts over 255 bytes.
void Attach(SPB& spb, const CWideString& user, const CWideString& password, int connectTimeout = 0);

void AddUser(SPB& spb, const CWideString& user, const CWideString& password, const CWideString& firstName,
             const CWideString& middleName, const CWideString& lastName);
void ModifyUser(SPB& spb, const CWideString& user, const CWideString& password, const CWideString& firstName,
                const CWideString& middleName, const CWideString& lastName);
void RemoveUser(SPB& spb, const CWideString& user);

void SetPageBuffers(SPB& spb, const CWideString& database, int buffers);
void SetSweepInterval(SPB& spb, const CWideString& database, int interval);
void SetSyncWrite(SPB& spb, const CWideString& database, bool sync);
void SetReadOnly(SPB& spb, const CWideString& database, bool readOnly);
void SetReserveSpace(SPB& spb, const CWideString& database, bool reserve);
void Shutdown(SPB& spb, const CWideString& database, int mode, int seconds);
void Restart(SPB& spb, const CWideString& database);
void Sweep(SPB& spb, const CWideString& database);
void Repair(SPB& spb, const CWideString& database, int flags);
void Backup(SPB& spb, const CWideString& database, const CWideString& backupFile, int flags);
void Restore(SPB& spb, const CWideString& backupFile, const CWideString& database, int pageSize, int flags);

// The option words the flag sets of FBL::Service.h stand for.
int RepairOptions(int flags);
int BackupOptions(int flags);
int RestoreOptions(int flags);

}  // namespace ServiceBlocks

// Reads the user names of a display-users answer: the payloads of all its
// isc_info_svc_get_users chunks, joined. Every item is skipped by its own
// width (ids and the admin flag are 4-byte values, texts carry a 2-byte
// length), so an item a reader does not know derails nothing. False when an
// item is unknown or runs past the end.
bool ParseUserList(const uint8_t* data, size_t size, std::vector<CWideString>& users);

class ServiceImpl : public FBL::IService
{
public:
    ServiceImpl(GDSImpl* gds, const CWideString& server, const CWideString& user, const CWideString& password);
    ~ServiceImpl() override;
    ServiceImpl(const ServiceImpl&) = delete;
    ServiceImpl& operator=(const ServiceImpl&) = delete;

    void Connect() override;
    void SetConnectTimeout(int seconds) override { m_connectTimeout = seconds > 0 ? seconds : 0; }
    bool Connected() override { return m_handle != 0; }
    void Disconnect() override;
    void GetVersion(CWideString& version) override;

    void AddUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                 const CWideString& middleName, const CWideString& lastName) override;
    void ModifyUser(const CWideString& user, const CWideString& password, const CWideString& firstName,
                    const CWideString& middleName, const CWideString& lastName) override;
    void RemoveUser(const CWideString& user) override;
    void ListUsers(std::vector<CWideString>& users) override;

    void SetPageBuffers(const CWideString& database, int buffers) override;
    void SetSweepInterval(const CWideString& database, int interval) override;
    void SetSyncWrite(const CWideString& database, bool sync) override;
    void SetReadOnly(const CWideString& database, bool readOnly) override;
    void SetReserveSpace(const CWideString& database, bool reserve) override;
    void Shutdown(const CWideString& database, int mode, int seconds) override;
    void Restart(const CWideString& database) override;
    void Sweep(const CWideString& database) override;
    void Repair(const CWideString& database, int flags) override;

    void Backup(const CWideString& database, const CWideString& backupFile, int flags) override;
    void Restore(const CWideString& backupFile, const CWideString& database, int pageSize, int flags) override;
    const char16_t* WaitMsg() override;
    void Wait() override;

    FBL::IService* AddRef() override;
    void Release(FBL::IService*& holder) override;

    // A display-users answer larger than this is refused as malformed.
    static constexpr size_t MaxUserListBytes = 16 * 1024 * 1024;
    // How many lines after a failure are read at most before giving up on the end.
    static constexpr int MaxDrainQueries = 100000;

private:
    // The checks every database action makes, in order.
    void RequireDatabase(const char* context, const CWideString& database) const;
    // Starts the action; the caller holds the loader's lock.
    void Start(const char* context, const SPB& block);
    // Starts the action and reads its output to the end, all under the lock.
    void Run(const char* context, const SPB& block);
    // Raises the failure the action reported, after reading what is left of
    // its output. The caller holds the loader's lock.
    [[noreturn]] void FailAndDrain(StatusVector& status);

    int32_t m_refs = 0;
    isc_svc_handle m_handle = 0;
    int m_connectTimeout = 0;  // seconds; 0: the client library's own
    CWideString m_server;
    CWideString m_user;
    CWideString m_password;
    CWideString m_lastLine;
    GDSRef m_gds;
};

}  // namespace fbl_internals
