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

#include "bench/support/DirectClient.h"
#include "tests/support/FirebirdFixture.h"
#include "bench/support/BenchSize.h"

namespace {

const int Rows = static_cast<int>(BenchSize(100000, 100));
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

struct DirectConnection : bench::DirectConnection
{
    DirectConnection()
        : bench::DirectConnection(Environment().library, Environment().connect, Environment().password)
    {
    }
};

using bench::Check;
using bench::Sqlda;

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
BENCHMARK(BM_InsertDirect)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertLayer)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectDirect)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectLayer)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
