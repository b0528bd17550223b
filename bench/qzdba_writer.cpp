// New files through the writer as a folder scan makes them (SetPath,
// SetLastWriteTime, Execute, a commit every 10 files), against the floor: an
// INSERT with its values in the text, prepared and executed per row in one
// transaction through the client library's own calls. The writer's SQL has
// its values in the text too, so every statement it runs is prepared by the
// server; the floor pays that once per row.
//
// BM_WriterNewFiles reports "vs_floor" (its time per file over the floor's
// time per row), "exec_vs_floor" (the same without its commits) and
// "vs_floor_commit10" (against the floor that also commits every 10 rows).
// BM_WriterSteps replays the writer's statements for new files, sent as the
// writer sends them (each in one exchange with the server), one kind at a
// time, and reports each kind's time per file.
//
// The benchmark starts its own private server like the tests do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Time.h"
#include "qzdba/query/WriteStatement.h"

#include "bench/support/DirectClient.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/support/FirebirdFixture.h"
#include "bench/support/BenchSize.h"

namespace {

const int kFiles = static_cast<int>(BenchSize(400, 20));
constexpr int kCommitEvery = 10;

qzdbatest::VerifiedDatabase& Database()
{
    static qzdbatest::VerifiedDatabase verified("bench_writer");
    return verified;
}

double Seconds(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

CWideString Number(int64_t n) { return CWideString::FromUtf8(std::to_string(n)); }

// A folder of kFiles empty files; their Windows paths and last-write times.
struct Folder
{
    std::string folder;
    std::vector<CWideString> paths;
    std::vector<platform::FILETIME> times;
};

Folder MakeFolder()
{
    Folder f;
    f.folder = telu::test::MakeTempFolder("writer");
    for (int i = 0; i < kFiles; ++i)
    {
        const std::string name = "song " + std::to_string(i) + ".mp3";
        std::ofstream(f.folder + "/" + name) << "x";
        std::string path = "C:" + f.folder + "/" + name;
        for (char& c : path)
            if (c == '/')
                c = '\\';
        f.paths.push_back(CWideString::FromUtf8(path));
        platform::FILETIME time{};
        platform::GetFileTimes(f.paths.back(), nullptr, nullptr, &time);
        f.times.push_back(time);
    }
    return f;
}

// Per row: [0] all rows in one transaction, [1] a commit every 10 rows.
double g_floorPerRow[2] = {0, 0};

void BM_FloorPreparedInsertPerRow(benchmark::State& state)
{
    qzdbatest::VerifiedDatabase& v = Database();
    static const bool made = [&v] {
        qzdbatest::Exec(v.db(), {u"CREATE TABLE T_BENCH_FLOOR (C_ID INTEGER, C_NAME VARCHAR(255), C_TIME BIGINT)"});
        return true;
    }();
    benchmark::DoNotOptimize(made);
    const telu::test::FirebirdInstance& fb = telu::test::Firebird();
    bench::DirectConnection c(fb.clientLibrary, fb.connectString(v.path), fb.sysdbaPassword);
    double total = 0;
    int round = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        c.Start();
        ISC_STATUS status[ISC_STATUS_LENGTH] = {};
        isc_stmt_handle stmt = 0;
        c.api.allocate(status, &c.db, &stmt);
        bench::Check(status, "allocate");
        for (int i = 0; i < kFiles; ++i)
        {
            const std::string sql = "INSERT INTO T_BENCH_FLOOR (C_ID, C_NAME, C_TIME) VALUES (" + std::to_string(i) +
                                    ", 'song " + std::to_string(round) + " " + std::to_string(i) + ".mp3', " +
                                    std::to_string(133000000000000000LL + i) + ")";
            c.api.prepare(status, &c.tr, &stmt, 0, sql.c_str(), 3, nullptr);
            bench::Check(status, "prepare");
            c.api.execute(status, &c.tr, &stmt, 1, nullptr);
            bench::Check(status, "execute");
            if (state.range(0) != 0 && (i + 1) % kCommitEvery == 0)
            {
                c.Commit();
                c.Start();
            }
        }
        c.api.free(status, &stmt, DSQL_drop);
        c.Commit();
        total += Seconds(begin);
        ++round;
    }
    const double perRow = total / static_cast<double>(state.iterations()) / kFiles;
    g_floorPerRow[state.range(0) != 0 ? 1 : 0] = perRow;
    state.counters["ms_per_row"] = perRow * 1000;
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_WriterNewFiles(benchmark::State& state)
{
    qzdbatest::VerifiedDatabase& v = Database();
    qzdba::CWrite* writer = new qzdba::CWrite(v.connection.get());
    writer->AddRef();
    double total = 0;
    double commits = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const Folder folder = MakeFolder();
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i)
        {
            writer->SetPath(folder.paths[static_cast<size_t>(i)]);
            writer->SetLastWriteTime(&folder.times[static_cast<size_t>(i)]);
            if (writer->Execute() != 0)
                state.SkipWithError("execute failed");
            if ((i + 1) % kCommitEvery == 0)
            {
                const auto commitBegin = std::chrono::steady_clock::now();
                if (writer->Commit() != 0)
                    state.SkipWithError("commit failed");
                commits += Seconds(commitBegin);
            }
        }
        writer->Commit();
        total += Seconds(begin);
    }
    writer->Release();
    const double perFile = total / static_cast<double>(state.iterations()) / kFiles;
    const double commitPerFile = commits / static_cast<double>(state.iterations()) / kFiles;
    state.counters["ms_per_file"] = perFile * 1000;
    state.counters["commit_ms"] = commitPerFile * 1000;
    if (g_floorPerRow[0] > 0)
    {
        state.counters["vs_floor"] = perFile / g_floorPerRow[0];
        // The executes alone, without the commits the scan asks for.
        state.counters["exec_vs_floor"] = (perFile - commitPerFile) / g_floorPerRow[0];
    }
    if (g_floorPerRow[1] > 0)
        state.counters["vs_floor_commit10"] = perFile / g_floorPerRow[1];
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// The statements the writer runs for a new file in a known folder, each kind
// timed over kFiles files in one transaction that is rolled back.
void BM_WriterSteps(benchmark::State& state)
{
    qzdbatest::VerifiedDatabase& v = Database();
    FBL::IDatabase* db = v.db();
    // The folder and volume of the writer's last file.
    int32_t directoryId = 0;
    CWideString directory;
    int64_t serial = 0;
    {
        FBL::Transaction tx(FBL::TransactionFactory(db));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
        st->Execute(u"SELECT FIRST 1 D.C_DirectoryID, D.C_Directory, V.C_VolumeSerial FROM T_Files F JOIN "
                    u"T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID JOIN T_Volume V ON "
                    u"V.C_VolumeID=D.C_RefVolumeID ORDER BY F.C_FileID DESC");
        if (!st->Fetch())
        {
            state.SkipWithError("run BM_WriterNewFiles first");
            return;
        }
        st->Get(1, directoryId);
        st->Get(2, directory);
        st->Get(3, serial);
        st->Close();
        tx->Commit();
    }
    double savepoint = 0, lookup = 0, insert = 0, update = 0;
    int round = 0;
    for (auto _ : state)
    {
        FBL::Transaction tx(FBL::TransactionFactory(db, FBL::amWrite, FBL::ilConcurrency, FBL::lrNoWait, 0));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
        std::vector<int32_t> ids;
        auto name = [&](int i) { return u"'step " + Number(round) + u" " + Number(i) + u".mp3'"; };
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i)
            st->ExecuteImmediate(u"SAVEPOINT CWRITE_EXECUTE");
        savepoint += Seconds(begin);
        begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i)
        {
            st->ExecuteImmediateRow(u"SELECT C_DirectoryID,C_DirectoryFlags,C_FileID,C_LastWriteTime FROM T_Volume left JOIN "
                        u"T_Directory on (C_VolumeID=C_RefVolumeID AND C_Directory='" +
                        directory + u"') left JOIN t_files ON (C_RefDirectoryID=C_DirectoryID AND "
                                    u"C_RefFilenameID=(SELECT C_FileNameID FROM T_Filename WHERE C_Filename=" +
                        name(i) + u")) WHERE C_DirectoryType=0 AND  C_Location=1 AND C_VolumeSerial=" +
                        Number(serial),
                4);
        }
        lookup += Seconds(begin);
        begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFiles; ++i)
        {
            st->ExecuteImmediateRow(u"INSERT INTO T_Files( C_FileID,C_RefFilenameID,C_RefDirectoryID,C_LastWriteTime,C_FACFlags,"
                        u"C_FileFlags) VALUES((SELECT GEN_ID( G_PrimFileID, 1) FROM RDB$DATABASE),(SELECT result "
                        u"FROM SP_GET_FILENAMEID2(" +
                        name(i) + u")),'" + Number(directoryId) + u"',133000000000000000,0,null) RETURNING C_FileID",
                1);
            int32_t id = 0;
            st->Get(1, id);
            ids.push_back(id);
        }
        insert += Seconds(begin);
        begin = std::chrono::steady_clock::now();
        for (int32_t id : ids)
            st->ExecuteImmediate(u"UPDATE T_Files SET C_FACFlags='0' WHERE C_FileID=" + Number(id));
        update += Seconds(begin);
        tx->Rollback();
        ++round;
    }
    const double files = static_cast<double>(state.iterations()) * kFiles;
    state.counters["savepoint_ms"] = savepoint / files * 1000;
    state.counters["lookup_ms"] = lookup / files * 1000;
    state.counters["insert_ms"] = insert / files * 1000;
    state.counters["update_ms"] = update / files * 1000;
}

}  // namespace

// The floor runs first so that the writer can compare.
// Arg 0: the floor in one transaction; 1: with a commit every 10 rows.
BENCHMARK(BM_FloorPreparedInsertPerRow)->Arg(0)->Arg(1)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterNewFiles)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterSteps)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
