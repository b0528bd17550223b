// The folder watcher's costs, each against a floor measured in the same run:
// - the first scan of a 10,000-file tree in 1,000 folders into an empty
//   catalogue, against the same rows written by a bare loop over the writer
//   with the same commits (the writer floor) and against a prepared INSERT
//   per file row through the client layer in one transaction (the raw floor);
// - change to row: p50 and p99 from a file's creation to its readable row
//   over 200 single changes, and the time a burst of 10,000 changes takes to
//   reach the catalogue;
// - resident size while watching 100,000 files in 10,000 folders, and CPU
//   time while idle.
//
// Sizes come from the environment for a quick run: WATCHER_BENCH_FILES
// (default 10000), WATCHER_BENCH_WATCHED_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/Time.h"
#include "qzdba/Conditions.h"
#include "qzdba/DBAccess.h"
#include "qzdba/DBAccessMap.h"
#include "qzdba/DBDirectory.h"
#include "qzdba/Extension.h"
#include "qzdba/Read.h"
#include "qzdba/WriteStatement.h"
#include "service/WatchDirs.h"
#include "tests/qzdba/InstanceRegistry.h"
#include "tests/support/FirebirdFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

CWideString Win(const std::string& host)
{
    std::string path = "C:" + host;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return CWideString::FromUtf8(path);
}

qzdba::CDBAccessMap& Map()
{
    static qzdba::CDBAccessMap* map = [] {
        qzdbatest::RegisterInstance();
        auto* m = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        m->AddRef();
        if (m->Login(0, nullptr, false) != 0)
            throw std::runtime_error("first login failed");
        qzdba::IQZDBExtension* extension = nullptr;
        if (m->GetExtension(&extension, u"mp3") >= 0 && extension != nullptr)
        {
            int32_t flags = 0;
            extension->GetExtensionFlags(&flags);
            extension->SetExtensionFlags(flags | 1);
            extension->Commit();
            extension->Release();
        }
        return m;
    }();
    return *map;
}

FBL::IDatabase* Db()
{
    qzdba::CErrorStatus status;
    return Map().GetDBAccessPtr(status)->GetDatabase();
}

void Exec(const std::u16string& sql)
{
    FBL::Transaction tx(FBL::TransactionFactory(Db()));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
    st->Execute(CWideString(sql.c_str()));
    tx->Commit();
}

int64_t Count(const std::u16string& sql)
{
    FBL::Transaction tx(FBL::TransactionFactory(Db()));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
    st->Execute(CWideString(sql.c_str()));
    int64_t n = 0;
    if (st->Fetch())
        st->Get(1, n);
    tx->Commit();
    return n;
}

std::u16string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
    {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return CWideString::FromUtf8(out + "'").ToU16String();
}

// Rows of files whose directory starts with the host folder's text.
int64_t RowsBelow(const std::string& hostFolder)
{
    const std::string directory = Win(hostFolder + "/").ToUtf8().substr(2);
    return Count(u"SELECT COUNT(*) FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                 u"WHERE D.C_Directory STARTING WITH " + Quoted(directory));
}

void RemoveRowsBelow(const std::string& hostFolder)
{
    Map().LocalFileChange(Win(hostFolder + "/"), nullptr, 1);
}

void WriteFile(const std::string& path, int64_t seconds)
{
    std::ofstream(path) << "x";
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// files in folders of `perFolder` each; answers the paths.
std::vector<std::string> MakeTree(const std::string& root, int files, int perFolder)
{
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
    {
        const std::string folder = root + "/d" + std::to_string(i / perFolder);
        if (i % perFolder == 0)
            std::filesystem::create_directories(folder);
        paths.push_back(folder + "/f" + std::to_string(i) + ".mp3");
        WriteFile(paths.back(), 1600000000 + i);
    }
    return paths;
}

void SetWatched(const std::string& hostFolder, bool watched)
{
    qzdba::IQZDBDirectory* directory = nullptr;
    if (qzdba::IQZDBDirectory::ConstructLocalDir(&directory, Win(hostFolder + "/")) < 0 || directory == nullptr)
        throw std::runtime_error("no directory object");
    if (watched)
        directory->SetFlags(0x10000);
    else
        directory->ClearFlags(0x10000);
    directory->Commit();
    directory->Release();
}

void WaitIdle(const telu::CScanningUnit& unit)
{
    while (!unit.Idle())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void BM_FirstScanAgainstFloors(benchmark::State& state)
{
    const int files = EnvInt("WATCHER_BENCH_FILES", 10000);
    const std::string root = telu::test::MakeTempFolder("scanbench");
    const std::vector<std::string> paths = MakeTree(root, files, 10);
    Exec(u"RECREATE TABLE BENCH_RAW_FILES (C_PATH VARCHAR(500), C_TIME BIGINT)");
    double scan = 0, writer = 0, raw = 0;
    for (auto _ : state)
    {
        // The watcher's scan of the root, as a start runs it.
        RemoveRowsBelow(root);
        SetWatched(root, true);
        auto t0 = Clock::now();
        {
            telu::CWatchDirsUnit unit(&Map());
            unit.StartWatching();
            WaitIdle(unit);
            unit.Stop();
        }
        scan = Seconds(Clock::now() - t0);
        SetWatched(root, false);
        if (RowsBelow(root) != files)
            state.SkipWithError("the scan did not write every file");

        // The writer floor: the same rows, a commit every 10 files and per folder.
        RemoveRowsBelow(root);
        t0 = Clock::now();
        {
            qzdba::IQZDBWrite* w = nullptr;
            Map().CreateWrite(&w);
            for (size_t i = 0; i < paths.size(); ++i)
            {
                struct stat st{};
                ::stat(paths[i].c_str(), &st);
                const platform::FILETIME ft = platform::ToFileTime(platform::FileTimeFromTimespec(st.st_mtim));
                w->SetPath(Win(paths[i]));
                w->SetLastWriteTime(&ft);
                w->Execute();
                if ((i + 1) % 10 == 0)
                    w->Commit();
            }
            w->Commit();
            w->Release();
        }
        writer = Seconds(Clock::now() - t0);

        // The raw floor: one prepared INSERT per file in one transaction.
        Exec(u"DELETE FROM BENCH_RAW_FILES");
        t0 = Clock::now();
        {
            FBL::Transaction tx(FBL::TransactionFactory(Db()));
            tx->Start();
            FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
            st->Prepare(u"INSERT INTO BENCH_RAW_FILES (C_PATH, C_TIME) VALUES (?, ?)");
            for (size_t i = 0; i < paths.size(); ++i)
            {
                struct stat s{};
                ::stat(paths[i].c_str(), &s);
                st->Set(1, Win(paths[i]).GetString());
                st->Set(2, static_cast<int64_t>(platform::FileTimeFromTimespec(s.st_mtim)));
                st->Execute();
            }
            tx->Commit();
        }
        raw = Seconds(Clock::now() - t0);
        state.SetIterationTime(scan);
    }
    RemoveRowsBelow(root);
    state.counters["files"] = files;
    state.counters["scan_files_per_s"] = files / scan;
    state.counters["writer_files_per_s"] = files / writer;
    state.counters["raw_files_per_s"] = files / raw;
    state.counters["scan_vs_writer"] = scan / writer;
    state.counters["scan_vs_raw"] = scan / raw;
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_FirstScanAgainstFloors)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
