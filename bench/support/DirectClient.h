#pragma once
// The client library called directly, without the client layer: the floor
// that benchmarks of the layers above compare against.
#include <dlfcn.h>
#include <ibase.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

struct Api
{
    decltype(&isc_attach_database) attach;
    decltype(&isc_detach_database) detach;
    decltype(&isc_start_multiple) start;
    decltype(&isc_rollback_transaction) rollback;
    decltype(&isc_commit_transaction) commit;
    decltype(&isc_dsql_allocate_statement) allocate;
    decltype(&isc_dsql_prepare) prepare;
    decltype(&isc_dsql_describe_bind) describeBind;
    decltype(&isc_dsql_execute) execute;
    decltype(&isc_dsql_fetch) fetch;
    decltype(&isc_dsql_free_statement) free;

    explicit Api(const std::string& library)
    {
        void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (module == nullptr)
            throw std::runtime_error(::dlerror());
        auto bind = [module](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(module, name));
            if (fn == nullptr)
                throw std::runtime_error(std::string("missing ") + name);
        };
        bind(attach, "isc_attach_database");
        bind(detach, "isc_detach_database");
        bind(start, "isc_start_multiple");
        bind(rollback, "isc_rollback_transaction");
        bind(commit, "isc_commit_transaction");
        bind(allocate, "isc_dsql_allocate_statement");
        bind(prepare, "isc_dsql_prepare");
        bind(describeBind, "isc_dsql_describe_bind");
        bind(execute, "isc_dsql_execute");
        bind(fetch, "isc_dsql_fetch");
        bind(free, "isc_dsql_free_statement");
    }
};

inline void Check(const ISC_STATUS* status, const char* what)
{
    if (status[0] == 1 && status[1] > 0)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status[1]));
}

// An attachment as SYSDBA in UTF8 and at most one transaction.
struct DirectConnection
{
    Api api;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;

    DirectConnection(const std::string& library, const std::string& connect, const std::string& password)
        : api(library)
    {
        std::string dpb = "\x01";
        auto add = [&dpb](char tag, const std::string& value) {
            dpb += tag;
            dpb += static_cast<char>(value.size());
            dpb += value;
        };
        add(isc_dpb_user_name, "SYSDBA");
        add(isc_dpb_password, password);
        add(isc_dpb_lc_ctype, "UTF8");
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        api.attach(status, 0, connect.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
        Check(status, "attach");
    }
    ~DirectConnection()
    {
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        if (tr != 0)
            api.rollback(status, &tr);
        api.detach(status, &db);
    }
    DirectConnection(const DirectConnection&) = delete;
    DirectConnection& operator=(const DirectConnection&) = delete;

    void Start()
    {
        static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait};
        struct
        {
            isc_db_handle* db;
            int length;
            const char* tpb;
        } teb{&db, sizeof tpb, tpb};
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        api.start(status, &tr, 1, &teb);
        Check(status, "start");
    }
    void Commit()
    {
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        api.commit(status, &tr);
        Check(status, "commit");
    }
    void Rollback()
    {
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        api.rollback(status, &tr);
        Check(status, "rollback");
    }
};

struct Sqlda
{
    std::vector<char> bytes;
    explicit Sqlda(int n) : bytes(XSQLDA_LENGTH(n), 0)
    {
        Self()->version = SQLDA_VERSION1;
        Self()->sqln = static_cast<short>(n);
    }
    XSQLDA* Self() { return reinterpret_cast<XSQLDA*>(bytes.data()); }
};

}  // namespace bench
