// The conversion of an old catalogue of 10,000 files (CONVERSION_BENCH_FILES
// for a quick run), in files per second, against two floors measured in the
// same run:
// - the reader floor: the same rows read through the conversion library's
//   session alone (the columns the conversion copies);
// - the writer floor: the same rows inserted through the client layer alone,
//   one prepared INSERT per file, a commit every 200 as the conversion does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/legacy/SessionSupport.h"
#include "tests/qzdba/InstanceRegistry.h"
#include "bench/support/BenchSize.h"

namespace {

using Clock = std::chrono::steady_clock;

int Files()
{
    return BenchSize("CONVERSION_BENCH_FILES", 10000, 50);
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Row
{
    std::u16string path;
    int64_t size = 0;
    uint64_t time = 0;
    std::u16string title;
};

std::u16string Wide(IQZDB15String* s)
{
    std::u16string text = s != nullptr ? s->GetWide() : u"";
    if (s != nullptr)
        s->Release();
    return text;
}

// Every row through the session: what the conversion reads of a file.
std::vector<Row> ReadThroughSession(IQZDB15Access* session)
{
    std::vector<Row> rows;
    IQZDB15Read* read = nullptr;
    if (session->CreateRead(&read) < 0 || read->Execute(-1) < 0)
        throw std::runtime_error("session read failed");
    IQZDB15DataSet* row = nullptr;
    while (read->Fetch(&row) >= 0 && row != nullptr)
    {
        Row r;
        IQZDB15String* s = nullptr;
        row->GetDrive(&s);
        r.path = Wide(s);
        s = nullptr;
        row->GetDirectory(&s);
        r.path += Wide(s);
        s = nullptr;
        row->GetFilename(&s);
        r.path += Wide(s);
        s = nullptr;
        if (row->GetTitle(&s) >= 0)
            r.title = Wide(s);
        row->GetFilesize(&r.size);
        platform::FILETIME t{};
        row->GetLastWriteTime(&t);
        r.time = platform::ToUInt64(t);
        row->Release();
        row = nullptr;
        rows.push_back(std::move(r));
    }
    read->Release();
    return rows;
}

void BM_ConversionAgainstFloors(benchmark::State& state)
{
    const int files = Files();
    qzdbatest::RegisterInstance();
    const legacytest::LoadedDrusk& drusk = legacytest::Drusk();
    if (drusk.login == nullptr)
    {
        state.SkipWithError(("Drusk not loaded: " + drusk.error).c_str());
        return;
    }
    const std::string folder = telu::test::MakeTempFolder("convbench");
    legacytest::RegisterOldDatabase(folder);
    IQZDB15Access* session = nullptr;
    if (drusk.login(0, u"", 0, &session) < 0 || session == nullptr)
    {
        state.SkipWithError("old login failed");
        return;
    }
    const auto seeded = legacytest::RunSeed(folder + "/brenvo.fdb", legacytest::BulkSeedScript(files));
    if (seeded.exitCode != 0)
    {
        state.SkipWithError(("seed failed: " + seeded.output).c_str());
        return;
    }

    double reader = 0, conversion = 0, writer = 0;
    int32_t converted = 0;
    for (auto _ : state)
    {
        auto t0 = Clock::now();
        const std::vector<Row> rows = ReadThroughSession(session);
        reader = Seconds(Clock::now() - t0);
        // The swap waits until nothing holds the old file.
        session->Logout();

        t0 = Clock::now();
        {
            telu::CConvertFB15toFB21 converter;
            const platform::HRESULT result = converter.Convert(u"", u"", nullptr, true, 0);
            converted = converter.FilesSucceeded();
            if (result != platform::S_OK)
                state.SkipWithError(("conversion failed: " + std::to_string(result)).c_str());
        }
        conversion = Seconds(Clock::now() - t0);

        // The writer floor, on the library's own database.
        auto* map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        map->AddRef();
        if (map->Login(0, nullptr, false) != 0)
            throw std::runtime_error("login failed");
        qzdba::CErrorStatus status;
        FBL::IDatabase* db = map->GetDBAccessPtr(status)->GetDatabase();
        {
            FBL::Transaction tx(FBL::TransactionFactory(db));
            tx->Start();
            FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
            st->Execute(u"CREATE TABLE BENCH_CONV_RAW (C_PATH VARCHAR(500), C_SIZE BIGINT, C_TIME BIGINT, "
                        u"C_TITLE VARCHAR(200))");
            tx->Commit();
        }
        t0 = Clock::now();
        {
            FBL::Transaction tx(FBL::TransactionFactory(db));
            tx->Start();
            FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
            st->Prepare(u"INSERT INTO BENCH_CONV_RAW (C_PATH, C_SIZE, C_TIME, C_TITLE) VALUES (?, ?, ?, ?)");
            int pending = 0;
            for (const Row& r : rows)
            {
                st->Set(1, r.path.c_str());
                st->Set(2, r.size);
                st->Set(3, static_cast<int64_t>(r.time));
                st->Set(4, r.title.c_str());
                st->Execute();
                if (++pending == 200)
                {
                    tx->CommitRetain();
                    pending = 0;
                }
            }
            tx->Commit();
        }
        writer = Seconds(Clock::now() - t0);
        map->Logout();
        map->Release();
        state.SetIterationTime(conversion);
    }
    session->Release();
    state.counters["files"] = converted;
    state.counters["conversion_files_per_s"] = converted / conversion;
    state.counters["reader_files_per_s"] = files / reader;
    state.counters["writer_files_per_s"] = files / writer;
    state.counters["conversion_vs_reader"] = conversion / reader;
    state.counters["conversion_vs_writer"] = conversion / writer;
}

}  // namespace

BENCHMARK(BM_ConversionAgainstFloors)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
