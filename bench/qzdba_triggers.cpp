// The cost of the schema's triggers: 10,000 files inserted through the id
// lookups (directory, file name, extension, artist, album, genre) and plain
// inserts, once with every catalogue trigger active and once with all of
// them inactive. "trigger_cost" on the active run is the ratio of the two
// mean times.
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"

#include "tests/qzdba/DesignFixture.h"
#include "bench/support/BenchSize.h"

namespace {

const int kFiles = static_cast<int>(BenchSize(10000, 100));

void Execute(FBL::IDatabase* db, const CWideString& sql)
{
    qzdbatest::Exec(db, {sql.ToU16String()});
}

struct Verified : qzdbatest::VerifiedDatabase
{
    Verified() : VerifiedDatabase("bench_triggers")
    {
        // The volume exists before either run: without its trigger a new
        // volume would have no unique key.
        Execute(db(), u"EXECUTE PROCEDURE SP_GET_LOC_VOLUME_ID('Bench', 77, 'ext4', 1, NULL)");
    }
    void SetTriggers(bool active)
    {
        for (const qzdba::CNamedObject* trigger : design.m_triggers.Members())
            Execute(db(), CWideString(u"ALTER TRIGGER ") + trigger->GetName() + (active ? u" ACTIVE" : u" INACTIVE"));
    }

    int runs = 0;
    double inactiveMean = 0;
};

Verified& Database()
{
    static Verified verified;
    return verified;
}

// One transaction: every file gets its name, extension, artist (of 50),
// album (of 200) and genre (of 10) through the lookups; a new directory
// every 100 files.
CWideString InsertBlock(int run)
{
    const std::string tag = "r" + std::to_string(run);
    const std::string sql =
        "EXECUTE BLOCK AS "
        "DECLARE I INTEGER = 0; DECLARE DIR INTEGER; DECLARE NAMEID INTEGER; DECLARE EXT INTEGER; "
        "DECLARE ART INTEGER; DECLARE ALB INTEGER; DECLARE GEN INTEGER; "
        "BEGIN WHILE (I < " + std::to_string(kFiles) + ") DO BEGIN "
        "IF (MOD(I, 100) = 0) THEN EXECUTE PROCEDURE SP_GET_DIRID('/bench/" + tag + "/' || (I / 100) || '/', 0, "
        "'Bench', 77, 'ext4', 1, NULL, NULL) RETURNING_VALUES :DIR; "
        "EXECUTE PROCEDURE SP_GET_FILENAMEID('" + tag + "-' || I || '.mp3') RETURNING_VALUES :NAMEID; "
        "EXECUTE PROCEDURE SP_GET_EXTENSIONID2(:NAMEID) RETURNING_VALUES :EXT; "
        "SELECT result FROM SP_GET_ARTISTID('Artist ' || MOD(:I, 50)) INTO :ART; "
        "SELECT result FROM SP_GET_ALBUMID('Album ' || MOD(:I, 200)) INTO :ALB; "
        "SELECT result FROM SP_GET_GENREID('Genre ' || MOD(:I, 10)) INTO :GEN; "
        "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_FileFlags, "
        "C_RefExtensionID, C_RefArtistID, C_RefAlbumID, C_RefGenreID, C_Filesize, C_Title) VALUES "
        "(GEN_ID(G_PrimFileID, 1), :NAMEID, :DIR, 0, 0, :EXT, :ART, :ALB, :GEN, 4000000, 'Title ' || :I); "
        "I = I + 1; END END";
    return CWideString::FromUtf8(sql);
}

void RunInsertFiles(benchmark::State& state);

void BM_InsertFiles(benchmark::State& state)
{
    try
    {
        RunInsertFiles(state);
    }
    catch (const FBL::Exception& e)
    {
        state.SkipWithError(CWideString(e.ErrorMessage()).ToUtf8().c_str());
    }
}

void RunInsertFiles(benchmark::State& state)
{
    Verified& v = Database();
    const bool active = state.range(0) != 0;
    v.SetTriggers(active);
    double total = 0;
    int64_t count = 0;
    for (auto _ : state)
    {
        const CWideString sql = InsertBlock(v.runs++);
        const auto start = std::chrono::steady_clock::now();
        Execute(v.db(), sql);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++count;
    }
    v.SetTriggers(true);
    const double mean = count > 0 ? total / static_cast<double>(count) : 0;
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(count),
                                                       benchmark::Counter::kIsRate);
    if (!active)
        v.inactiveMean = mean;
    else if (v.inactiveMean > 0)
        state.counters["trigger_cost"] = mean / v.inactiveMean;
}
// Inactive first: the active run reports the ratio against it.
BENCHMARK(BM_InsertFiles)->ArgName("triggers")->Arg(0)->Arg(1)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
