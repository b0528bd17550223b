// The cost of a thread's login and logout through an access map on an
// up-to-date database (the attachment and the start-up checks of a later
// login), and of a public operation's wrapper around an empty body.
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "qzdba/DBAccess.h"
#include "qzdba/DBAccessMap.h"

#include "tests/qzdba/InstanceRegistry.h"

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
BENCHMARK(BM_WrapperAroundEmptyBody)->Unit(benchmark::kNanosecond);
