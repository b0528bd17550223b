// Verification of an up-to-date database against the schema catalogue, and
// the catalogue queries alone: the difference is what the verification adds
// to reading the system tables. An up-to-date database runs no DDL
// ("statements" must stay 0).
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>
#include <string>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"

#include "tests/qzdba/DesignFixture.h"

namespace {

using Verified = qzdbatest::VerifiedDatabase;

Verified& Database()
{
    static Verified verified("bench_design");
    return verified;
}

void BM_VerifyUpToDateDatabase(benchmark::State& state)
{
    Verified& v = Database();
    const uint64_t before = qzdba::DesignStatementCount();
    for (auto _ : state)
        v.design.VerifyDBObjects(v.connection.get());
    state.counters["statements"] = static_cast<double>(qzdba::DesignStatementCount() - before);
}
BENCHMARK(BM_VerifyUpToDateDatabase)->Unit(benchmark::kMillisecond);

// The nine catalogue reads in one transaction, as a verification makes them.
void BM_CatalogueQueriesOnly(benchmark::State& state)
{
    Verified& v = Database();
    qzdba::CNamedObjects* collections[] = {
        &v.design.m_collations, &v.design.m_columnsAndTables, &v.design.m_generators,
        &v.design.m_exceptions, &v.design.m_functions,        &v.design.m_procedures,
        &v.design.m_constraints, &v.design.m_indexes,         &v.design.m_triggers};
    FBL::IDatabase* db = v.connection->GetDatabase();
    for (auto _ : state)
    {
        FBL::Transaction tx(FBL::TransactionFactory(db, FBL::amWrite, FBL::ilConsistency, FBL::lrNoWait, 0));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
        for (qzdba::CNamedObjects* collection : collections)
            collection->ReadExisting(st.intf());
        tx->Commit();
    }
}
BENCHMARK(BM_CatalogueQueriesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
