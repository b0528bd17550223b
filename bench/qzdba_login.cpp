// The cost of a thread's login and logout through an access map on an
// up-to-date database (the attachment and the start-up checks of a later
// login), of a process's first login (a new map: its start-up work and the
// schema verification), beside a bare attach and detach of the same
// database, and of a public operation's wrapper around an empty body.
// BM_FirstLogin reports "over_attach_ms", its time over a bare attach's
// timed in the same iterations.
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "fbl/Database.h"
#include "fbl/Exception.h"
#include "fbl/GDS.h"
#include "foundation/Path.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/DBLocation.h"
#include "qzdba/schema/DBDesign.h"

#include "tests/qzdba/InstanceRegistry.h"
#include "bench/support/BenchSize.h"

namespace {

// A map whose database exists and is verified: every later login only
// attaches and checks.
qzdba::CDBAccessMap& Map()
{
    static qzdba::CDBAccessMap* map = [] {
        qzdbatest::RegisterInstance();
        auto* m = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        m->AddRef();
        if (m->Login(0, nullptr, false) != 0)
            throw std::runtime_error("first login failed");
        m->Logout();
        return m;
    }();
    return *map;
}

void BM_LoginLogout(benchmark::State& state)
{
    qzdba::CDBAccessMap& map = Map();
    for (auto _ : state)
    {
        if (map.Login(0, nullptr, false) != 0)
            state.SkipWithError("login failed");
        map.Logout();
    }
}

double Seconds(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The attachment a login makes, with the map's own server, file and account.
FBL::Database BareDatabase()
{
    qzdba::CDBAccessMap& map = Map();
    QzOSAL::QzPath path;
    map.CopyDatabaseFilePath(path);
    return FBL::Database(map.GetGDS()->DatabaseFactory(map.GetConnectServer(), qzdba::DatabaseHostPath(path),
                                                       map.GetUser(), map.GetPasssword()));
}

// Seconds of one attach and detach; 0 with the error reported.
double BareAttach(FBL::IDatabase* db, benchmark::State& state)
{
    const auto begin = std::chrono::steady_clock::now();
    try
    {
        db->Connect();
        db->Disconnect();
    }
    catch (const FBL::Exception& e)
    {
        state.SkipWithError(CWideString(e.ErrorMessage()).ToUtf8().c_str());
        return 0;
    }
    return Seconds(begin);
}

void BM_BareAttach(benchmark::State& state)
{
    FBL::Database db = BareDatabase();
    for (auto _ : state)
        if (BareAttach(db.intf(), state) == 0)
            break;
}

// A new map as a new process makes it: its first login runs the start-up
// work, the schema verification among it. An up-to-date database runs no
// DDL ("statements" must stay 0). Each iteration also times a bare attach,
// untimed for the benchmark itself, so that a change of the machine's load
// weighs on both alike.
void BM_FirstLogin(benchmark::State& state)
{
    FBL::Database db = BareDatabase();
    const uint64_t before = qzdba::DesignStatementCount();
    double logins = 0;
    double attaches = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        attaches += BareAttach(db.intf(), state);
        qzdba::CDBAccess::ResetOncePerProcess();
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        auto* map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        map->AddRef();
        if (map->Login(0, nullptr, false) != 0)
            state.SkipWithError("login failed");
        map->Logout();
        map->Release();
        logins += Seconds(begin);
    }
    state.counters["statements"] = static_cast<double>(qzdba::DesignStatementCount() - before);
    state.counters["over_attach_ms"] = (logins - attaches) / static_cast<double>(state.iterations()) * 1000;
}

void BM_WrapperAroundEmptyBody(benchmark::State& state)
{
    qzdba::CDBAccessMap& map = Map();
    map.Login(0, nullptr, false);
    for (auto _ : state)
    {
        const int32_t result = qzdba::RunWithRetry(map, [](qzdba::CDBAccess&, qzdba::CErrorStatus&) { return 0; });
        benchmark::DoNotOptimize(result);
    }
    map.Logout();
}

}  // namespace

BENCHMARK(BM_LoginLogout)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAttach)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstLogin)->Iterations(BenchSize(20, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrapperAroundEmptyBody)->Unit(benchmark::kNanosecond);
