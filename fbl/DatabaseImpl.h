#pragma once
// The database object: one attachment, its credentials, and the lists of the
// objects working in it.
#include <ibase.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "fbl/Database.h"
#include "fbl/GDSImpl.h"
#include "fbl/Links.h"

namespace fbl_internals {

class EPB;
class TransactionImpl;

class DatabaseImpl : public FBL::IDatabase
{
public:
    DatabaseImpl(GDSImpl* gds, const CWideString& server, const CWideString& database, const CWideString& user,
                 const CWideString& password, const CWideString& role, const CWideString& createParams);
    ~DatabaseImpl() override;
    DatabaseImpl(const DatabaseImpl&) = delete;
    DatabaseImpl& operator=(const DatabaseImpl&) = delete;

    const char16_t* ServerName() const override { return m_server.GetString(); }
    const char16_t* DatabaseName() const override { return m_database.GetString(); }
    const char16_t* Username() const override { return m_user.GetString(); }
    const char16_t* UserPassword() const override { return m_password.GetString(); }
    const char16_t* RoleName() const override { return m_role.GetString(); }
    const char16_t* CreateParams() const override { return m_createParams.GetString(); }

    void Info(int* ods, int* odsMinor, int* pageSize, int* pages, int* buffers, int* sweepInterval,
              bool* syncWrites, bool* reserve) override;
    void Statistics(int* fetches, int* marks, int* reads, int* writes) override;
    void Counts(int* inserts, int* updates, int* deletes, int* indexReads, int* sequentialReads) override;
    void Users(std::vector<CWideString>& users) override;

    int Dialect() override { return m_dialect; }
    int ODSMajor() override { return m_odsMajor; }

    void Create(int dialect) override;
    void Connect() override;
    void SetConnectTimeout(int seconds) override { m_connectTimeout = seconds > 0 ? seconds : 0; }
    bool Connected() override { return m_handle != 0; }
    void Inactivate() override;
    void Disconnect() override;
    void Drop() override;

    void DefineEvent(const CWideString& name, FBL::EventInterface* handler) override;
    void ClearEvents() override;
    void DispatchEvents() override;
    void RemoveEventHandler(FBL::EventInterface* handler) override;

    FBL::IDatabase* AddRef() override;
    void Release(FBL::IDatabase*& holder) override;

    void AttachTransaction(TransactionImpl* transaction);
    void DetachTransaction(TransactionImpl* transaction);
    void AttachStatement(StatementLink* statement);
    void DetachStatement(StatementLink* statement);
    void AttachBlob(BlobLink* blob);
    void DetachBlob(BlobLink* blob);
    void AttachArray(ArrayLink* array);
    void DetachArray(ArrayLink* array);

    isc_db_handle* GetHandle() { return &m_handle; }
    GDSImpl* GetGDS() { return m_gds.get(); }

    // How long Inactivate keeps at one failing step before it gives up on it;
    // the pause between tries is one millisecond.
    static constexpr int InactivateRetries = 1000;

    // How long DefineEvent waits for the server's count of a new name.
    void SetEventBaseWait(std::chrono::milliseconds wait) { m_eventBaseWait = wait; }

private:
    friend class EventQueue;

    // The connection name: "server:database", or the database alone.
    std::string ConnectionName() const;
    void DetachQuietly();

    int32_t m_refs = 0;
    isc_db_handle m_handle = 0;
    CWideString m_server;
    CWideString m_database;
    CWideString m_user;
    CWideString m_password;
    CWideString m_role;
    CWideString m_createParams;
    GDSRef m_gds;
    int m_dialect = 3;
    int m_odsMajor = 0;
    std::vector<TransactionImpl*> m_transactions;
    std::vector<StatementLink*> m_statements;
    std::vector<BlobLink*> m_blobs;
    std::vector<ArrayLink*> m_arrays;

    // Event registration: the block and the id of the queued request belong
    // to the owning thread; the flags are also written by the client
    // library's thread when an answer arrives.
    EPB* m_events = nullptr;
    ISC_LONG m_eventId = 0;
    std::atomic<bool> m_eventsQueued{false};
    std::atomic<bool> m_eventsPending{false};
    std::atomic<bool> m_eventError{false};
    std::chrono::milliseconds m_eventBaseWait{5000};
    int m_connectTimeout = 0;  // seconds; 0: the client library's own
};

}  // namespace fbl_internals
