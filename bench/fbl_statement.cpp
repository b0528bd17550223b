// The statement layer's overhead: 100,000 rows inserted through a prepared
// statement with parameters and selected back, once through FBL and once
// with the client library's own calls made here. Each layer case reports
// "vs_direct", its time over the direct case's (1.0 = no overhead).
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ibase.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"

#include "tests/support/FirebirdFixture.h"

namespace {

constexpr int Rows = 100000;
const char* const InsertSql = "INSERT INTO T_BENCH (C_ID, C_NAME, C_VALUE, C_AMOUNT) VALUES (?, ?, ?, ?)";
const char* const SelectSql = "SELECT C_ID, C_NAME, C_VALUE, C_AMOUNT FROM T_ROWS";

std::string Name(int i) { return "row number " + std::to_string(i) + " of the benchmark"; }

struct Setup
{
    std::string library;
    std::string server;  // "localhost/<port>"
    std::string path;
    std::string password;
    std::string connect;  // server:path
};

const Setup& Environment()
{
    static Setup setup = [] {
        const telu::test::FirebirdInstance& fb = telu::test::Firebird();
        Setup s;
        s.library = fb.clientLibrary;
        s.server = fb.host + "/" + std::to_string(fb.port);
        s.path = telu::test::MakeTempFolder("bench") + "/bench.fdb";
        s.password = fb.sysdbaPassword;
        s.connect = fb.connectString(s.path);

        FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(s.library)));
        CWideString server = CWideString::FromUtf8(s.server);
        CWideString path = CWideString::FromUtf8(s.path);
        CWideString password = CWideString::FromUtf8(s.password);
        FBL::Database maker(gds->DatabaseFactory(server, path, u"SYSDBA", password, u"",
                                                 u"PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8"));
        maker->Create(3);
        FBL::Database db(gds->DatabaseFactory(server, path, u"SYSDBA", password));
        db->Connect();
        FBL::Transaction tx(FBL::TransactionFactory(db.intf()));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db.intf(), tx.intf()));
        for (const char16_t* table : {u"T_BENCH", u"T_ROWS"})
            st->ExecuteImmediate(CWideString(u"CREATE TABLE ") + table +
                                 u" (C_ID INTEGER, C_NAME VARCHAR(100), C_VALUE BIGINT, C_AMOUNT DOUBLE PRECISION)");
        tx->Commit();
        tx->Start();
        st->Prepare(CWideString::FromUtf8("INSERT INTO T_ROWS (C_ID, C_NAME, C_VALUE, C_AMOUNT) VALUES (?, ?, ?, ?)"));
        for (int i = 0; i < Rows; ++i)
        {
            st->Set(1, int32_t{i});
            st->Set(2, Name(i));
            st->Set(3, int64_t{i} * 1000003);
            st->Set(4, i * 0.5);
            st->Execute();
        }
        tx->Commit();
        return s;
    }();
    return setup;
}

// ---- the client library called directly ------------------------------------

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

void Check(const ISC_STATUS* status, const char* what)
{
    if (status[0] == 1 && status[1] > 0)
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status[1]));
}

struct DirectConnection
{
    Api api;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;

    DirectConnection() : api(Environment().library)
    {
        const Setup& s = Environment();
        std::string dpb = "\x01";
        auto add = [&dpb](char tag, const std::string& value) {
            dpb += tag;
            dpb += static_cast<char>(value.size());
            dpb += value;
        };
        add(isc_dpb_user_name, "SYSDBA");
        add(isc_dpb_password, s.password);
        add(isc_dpb_lc_ctype, "UTF8");
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        api.attach(status, 0, s.connect.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
        Check(status, "attach");
    }
    ~DirectConnection()
    {
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        if (tr != 0)
            api.rollback(status, &tr);
        api.detach(status, &db);
    }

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

double g_directInsert = 0;
double g_directSelect = 0;

template <class F>
double Timed(F f)
{
    auto begin = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_InsertDirect(benchmark::State& state)
{
    DirectConnection c;
    double total = 0;
    for (auto _ : state)
    {
        total += Timed([&] {
            c.Start();
            ISC_STATUS status[ISC_STATUS_LENGTH] = {};
            isc_stmt_handle stmt = 0;
            c.api.allocate(status, &c.db, &stmt);
            Check(status, "allocate");
            c.api.prepare(status, &c.tr, &stmt, 0, InsertSql, 3, nullptr);
            Check(status, "prepare");
            Sqlda in(4);
            c.api.describeBind(status, &stmt, 1, in.Self());
            Check(status, "describe_bind");
            int32_t id = 0;
            int64_t value = 0;
            double amount = 0;
            struct
            {
                uint16_t length;
                char text[400];
            } name{};
            short notNull = 0;
            XSQLVAR* v = in.Self()->sqlvar;
            v[0].sqldata = reinterpret_cast<char*>(&id);
            v[1].sqldata = reinterpret_cast<char*>(&name);
            v[2].sqldata = reinterpret_cast<char*>(&value);
            v[3].sqldata = reinterpret_cast<char*>(&amount);
            for (int i = 0; i < 4; ++i)
                v[i].sqlind = &notNull;
            for (int i = 0; i < Rows; ++i)
            {
                id = i;
                std::string text = Name(i);
                name.length = static_cast<uint16_t>(text.size());
                std::memcpy(name.text, text.data(), text.size());
                value = int64_t{i} * 1000003;
                amount = i * 0.5;
                c.api.execute(status, &c.tr, &stmt, 1, in.Self());
                Check(status, "execute");
            }
            c.api.free(status, &stmt, DSQL_drop);
            c.Rollback();
        });
    }
    g_directInsert = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_InsertLayer(benchmark::State& state)
{
    const Setup& s = Environment();
    FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(s.library)));
    FBL::Database db(gds->DatabaseFactory(CWideString::FromUtf8(s.server), CWideString::FromUtf8(s.path), u"SYSDBA",
                                          CWideString::FromUtf8(s.password)));
    db->Connect();
    FBL::Transaction tx(FBL::TransactionFactory(db.intf()));
    double total = 0;
    for (auto _ : state)
    {
        total += Timed([&] {
            tx->Start();
            FBL::Statement insert(FBL::StatementFactory(db.intf(), tx.intf(), CWideString::FromUtf8(InsertSql)));
            for (int i = 0; i < Rows; ++i)
            {
                insert->Set(1, int32_t{i});
                insert->Set(2, Name(i));
                insert->Set(3, int64_t{i} * 1000003);
                insert->Set(4, i * 0.5);
                insert->Execute();
            }
            tx->Rollback();
        });
    }
    state.SetItemsProcessed(state.iterations() * Rows);
    if (g_directInsert > 0)
        state.counters["vs_direct"] = total / static_cast<double>(state.iterations()) / g_directInsert;
}

void BM_SelectDirect(benchmark::State& state)
{
    DirectConnection c;
    double total = 0;
    int64_t checksum = 0;
    for (auto _ : state)
    {
        total += Timed([&] {
            c.Start();
            ISC_STATUS status[ISC_STATUS_LENGTH] = {};
            isc_stmt_handle stmt = 0;
            c.api.allocate(status, &c.db, &stmt);
            Check(status, "allocate");
            Sqlda out(4);
            c.api.prepare(status, &c.tr, &stmt, 0, SelectSql, 3, out.Self());
            Check(status, "prepare");
            int32_t id = 0;
            int64_t value = 0;
            double amount = 0;
            std::vector<char> name(static_cast<size_t>(out.Self()->sqlvar[1].sqllen) + 2);
            short nulls[4] = {};
            XSQLVAR* v = out.Self()->sqlvar;
            v[0].sqldata = reinterpret_cast<char*>(&id);
            v[1].sqldata = name.data();
            v[2].sqldata = reinterpret_cast<char*>(&value);
            v[3].sqldata = reinterpret_cast<char*>(&amount);
            for (int i = 0; i < 4; ++i)
                v[i].sqlind = &nulls[i];
            c.api.execute(status, &c.tr, &stmt, 1, nullptr);
            Check(status, "execute");
            while (c.api.fetch(status, &stmt, 1, out.Self()) == 0)
            {
                uint16_t length;
                std::memcpy(&length, name.data(), 2);
                // The same work as the layer's text read: UTF-8 to UTF-16.
                CWideString text = CWideString::FromUtf8(std::string_view(name.data() + 2, length));
                checksum += id + value + static_cast<int64_t>(amount) + text.GetLength();
            }
            c.api.free(status, &stmt, DSQL_drop);
            c.Rollback();
        });
    }
    benchmark::DoNotOptimize(checksum);
    g_directSelect = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_SelectLayer(benchmark::State& state)
{
    const Setup& s = Environment();
    FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(s.library)));
    FBL::Database db(gds->DatabaseFactory(CWideString::FromUtf8(s.server), CWideString::FromUtf8(s.path), u"SYSDBA",
                                          CWideString::FromUtf8(s.password)));
    db->Connect();
    FBL::Transaction tx(FBL::TransactionFactory(db.intf()));
    double total = 0;
    int64_t checksum = 0;
    for (auto _ : state)
    {
        total += Timed([&] {
            tx->Start();
            FBL::Statement select(FBL::StatementFactory(db.intf(), tx.intf(), CWideString::FromUtf8(SelectSql)));
            select->Execute();
            int32_t id = 0;
            int64_t value = 0;
            double amount = 0;
            CWideString text;
            while (select->Fetch())
            {
                select->Get(1, id);
                select->Get(2, text);
                select->Get(3, value);
                select->Get(4, amount);
                checksum += id + value + static_cast<int64_t>(amount) + text.GetLength();
            }
            tx->Rollback();
        });
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(state.iterations() * Rows);
    if (g_directSelect > 0)
        state.counters["vs_direct"] = total / static_cast<double>(state.iterations()) / g_directSelect;
}

// The direct cases run first so that the layer cases can compare.
BENCHMARK(BM_InsertDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertLayer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectLayer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
