#pragma once
// The loader: the client library opened from an explicit path, its entry
// points, and the one lock every call into it is made under.
#include <ibase.h>

#include <atomic>
#include <cstdint>

#include "fbl/GDS.h"
#include "foundation/CritSect.h"
#include "foundation/WideString.h"

namespace fbl_internals {

// Bound in this order; the first missing one fails the load. fb_interpret
// comes last: it replaces isc_interprete, which has no buffer size.
#define FBL_ENTRY_POINTS(X)                                                                    \
    X(isc_create_database) X(isc_attach_database) X(isc_detach_database) X(isc_drop_database)   \
    X(isc_database_info) X(isc_open_blob2) X(isc_create_blob2) X(isc_close_blob)                \
    X(isc_cancel_blob) X(isc_get_segment) X(isc_put_segment) X(isc_blob_info)                   \
    X(isc_array_lookup_bounds) X(isc_array_get_slice) X(isc_array_put_slice)                    \
    X(isc_vax_integer) X(isc_sqlcode) X(isc_sql_interprete) X(isc_interprete)                   \
    X(isc_que_events) X(isc_event_block) X(isc_event_counts) X(isc_cancel_events)               \
    X(isc_start_multiple) X(isc_commit_transaction) X(isc_commit_retaining)                     \
    X(isc_rollback_transaction) X(isc_rollback_retaining) X(isc_dsql_execute_immediate)         \
    X(isc_dsql_exec_immed2)                                                                     \
    X(isc_dsql_allocate_statement) X(isc_dsql_describe) X(isc_dsql_describe_bind)               \
    X(isc_dsql_prepare) X(isc_dsql_execute) X(isc_dsql_execute2) X(isc_dsql_fetch)              \
    X(isc_dsql_free_statement) X(isc_dsql_set_cursor_name) X(isc_dsql_sql_info)                 \
    X(isc_service_attach) X(isc_service_detach) X(isc_service_start) X(isc_service_query)       \
    X(isc_decode_sql_date) X(isc_decode_sql_time) X(isc_decode_timestamp)                       \
    X(isc_encode_sql_date) X(isc_encode_sql_time) X(isc_encode_timestamp) X(fb_interpret)

constexpr int EntryPointCount = 51;

struct EntryPoints
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define FBL_DECLARE_ENTRY(name) decltype(&::name) name = nullptr;
    FBL_ENTRY_POINTS(FBL_DECLARE_ENTRY)
#undef FBL_DECLARE_ENTRY
#pragma GCC diagnostic pop
};

class GDSImpl : public FBL::IGDS
{
public:
    // Loads the library and binds every entry point, or raises.
    explicit GDSImpl(const CWideString& libraryPath);
    ~GDSImpl() override;
    GDSImpl(const GDSImpl&) = delete;
    GDSImpl& operator=(const GDSImpl&) = delete;

    bool CheckVersion(uint32_t version) override;
    int GDSVersion() override { return m_level; }
    using FBL::IGDS::DatabaseFactory;
    FBL::IService* ServiceFactory(const CWideString& server, const CWideString& user,
                                  const CWideString& password) override;
    FBL::IDatabase* DatabaseFactory(const CWideString& server, const CWideString& database,
                                    const CWideString& user, const CWideString& password,
                                    const CWideString& role, const CWideString& createParams) override;
    FBL::IGDS* AddRef() override;
    void Release(FBL::IGDS*& holder) override;

    const EntryPoints& Call() const { return m_entries; }
    CCritSect& Lock() { return m_lock; }
    const CWideString& LibraryPath() const { return m_path; }
    int32_t RefCount() const { return m_refs.load(); }

private:
    EntryPoints m_entries;
    CCritSect m_lock;
    void* m_module = nullptr;
    CWideString m_path;
    std::atomic<int32_t> m_refs{0};
    int m_level = 0;
};

// Holds the loader's lock for the span of a block.
class GDSLock
{
public:
    explicit GDSLock(GDSImpl& gds) : m_lock(gds.Lock()) {}
    GDSLock(const GDSLock&) = delete;
    GDSLock& operator=(const GDSLock&) = delete;

private:
    CCritSectLock m_lock;
};

// A counted reference to a loader, for the objects and buffers that keep it loaded.
class GDSRef
{
public:
    GDSRef() = default;
    explicit GDSRef(GDSImpl* gds) : m_gds(gds) { if (m_gds != nullptr) m_gds->AddRef(); }
    GDSRef(const GDSRef& other) : GDSRef(other.m_gds) {}
    GDSRef& operator=(const GDSRef& other)
    {
        GDSRef copy(other);
        std::swap(m_gds, copy.m_gds);
        return *this;
    }
    ~GDSRef()
    {
        if (m_gds != nullptr)
        {
            FBL::IGDS* holder = m_gds;
            m_gds->Release(holder);
        }
    }
    GDSImpl* operator->() const { return m_gds; }
    GDSImpl& operator*() const { return *m_gds; }
    GDSImpl* get() const { return m_gds; }

private:
    GDSImpl* m_gds = nullptr;
};

}  // namespace fbl_internals
