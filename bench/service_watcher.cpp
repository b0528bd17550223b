// The folder watcher's costs, each against a floor measured in the same run:
// - the first scan of a 10,000-file tree in 1,000 folders into an empty
//   catalogue, against the same rows written by a bare loop over the writer
//   with the same commits (the writer floor) and against a prepared INSERT
//   per file row through the client layer in one transaction (the raw floor);
// - change to row: p50 and p99 from a file's creation to its readable row
//   over 200 single changes, and the time a burst of 10,000 changes takes to
//   reach the catalogue;
// - resident size while watching 100,000 files in 10,000 folders, and CPU
//   time while idle; idle CPU with 1,000 watched folders, quiet and while
//   mounts come and go elsewhere in the namespace;
// - a 10,000-file tree in 1,000 folders copied in with `cp -a` while
//   watched, against the folder scan of the same tree: the time until the
//   catalogue equals the disk, and from then until the worker is idle; its
//   removal with `rm -r` against the removal of its folder through the
//   file-change mirroring. The event path includes the copy or `rm -r`
//   itself (copy_s, rm_command_s) and the one-second delay of changes;
// - the same tree taken in by `rsync -a` (each file written under a
//   temporary name and renamed) against `cp -a` of it, in one run: the time
//   until the catalogue equals the disk and the process's CPU time for each
//   (rsync_vs_cp is the figure; goal at most 1.3), and `rsync --inplace`
//   and `rsync -a` without the merge of a rename into its file's queued
//   addition (rsync_unmerged) for comparison. Needs the `rsync` program
//   (Debian package rsync); without it the benchmark reports an error.
//   The copies that keep modes (`cp -a`, `rsync -a`, `tar x`: each folder
//   private while it is filled) against plain `cp -r` of the tree, whose
//   folders are open throughout (cp_a_vs_cp_r, rsync_vs_cp_r,
//   tar_x_vs_cp_r; goal at most 1.3). An unmeasured copy comes first, and
//   the plain copy runs before and after the others, the mean of the two
//   its figure; the same for the service's CPU (the process's, less the
//   benchmark's own thread that looks at the rows: *_cpu_vs_cp_r); and
//   for each way the watcher's lines of folders it met closed
//   (*_left_out_lines, goal 0; *_catalogued_again_lines), the overflows
//   of the kernel's queue during it (*_overflows) and the folders its
//   scans listed (*_folders_scanned: a rescan after lost changes shows
//   there);
// - an overflow of the watches' kernel queue beside a quiet tree: a
//   10,000-file tree in 1,000 folders watched beside a folder where more
//   files are made than the kernel's queue holds while the watcher's thread
//   is held. Counted: rescans of the quiet tree per overflow (goal 0) and of
//   the noisy folder; measured in the same run: the rescan of the quiet tree
//   (what each overflow cost before only the trees that may have lost events
//   were rescanned) and the time from an overflow to an idle worker.
//
// Sizes come from the environment for a quick run: WATCHER_BENCH_FILES
// (default 10000), WATCHER_BENCH_WATCHED_FILES (default 100000).
#include <benchmark/benchmark.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/Diagnostics.h"
#include "platform/Time.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/query/Read.h"
#include "qzdba/query/WriteStatement.h"
#include "service/WatchDirs.h"
#include "service/WatcherMessages.h"
#include "tests/qzdba/InstanceRegistry.h"
#include "tests/support/FirebirdFixture.h"
#include "bench/support/BenchSize.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// The write time of MakeTree's first file, in seconds; each next file's is
// one later.
constexpr int64_t kFirstFileTime = 1600000000;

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
        WriteFile(paths.back(), kFirstFileTime + i);
    }
    return paths;
}

void SetWatched(const std::string& hostFolder, bool watched)
{
    Map();  // the instance is registered before the process-wide map logs in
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
    const int files = BenchSize("WATCHER_BENCH_FILES", 10000, 50);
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

bool RowExists(const std::string& hostPath)
{
    const std::string text = Win(hostPath).ToUtf8().substr(2);
    const size_t slash = text.rfind('\\');
    return Count(u"SELECT COUNT(*) FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
                 u"JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID WHERE D.C_Directory=" +
                 Quoted(text.substr(0, slash + 1)) + u" AND N.C_Filename=" + Quoted(text.substr(slash + 1))) > 0;
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

double ServiceCpuSeconds();

// From a file's creation to its row being readable, with the real one-second
// delay; then a burst of changes until the catalogue holds them all, and the
// service's CPU for it.
void BM_ChangeToRow(benchmark::State& state)
{
    const int singles = BenchSize("WATCHER_BENCH_SINGLES", 200, 5);
    const int burst = BenchSize("WATCHER_BENCH_BURST", 10000, 50);
    const std::string root = telu::test::MakeTempFolder("latency");
    SetWatched(root, true);
    telu::CWatchDirsUnit unit(&Map());
    unit.StartWatching();
    WaitIdle(unit);
    std::vector<double> latencies;
    double burstSeconds = 0;
    double burstCpu = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < singles; ++i)
        {
            const std::string path = root + "/single" + std::to_string(i) + ".mp3";
            const auto t0 = Clock::now();
            WriteFile(path, 1600000000 + i);
            while (!RowExists(path))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            latencies.push_back(Seconds(Clock::now() - t0) * 1000.0);
            WaitIdle(unit);
        }
        const auto t0 = Clock::now();
        const double cpu0 = ServiceCpuSeconds();
        std::filesystem::create_directories(root + "/burst");
        for (int i = 0; i < burst; ++i)
        {
            if (i % 10 == 0)
                std::filesystem::create_directories(root + "/burst/d" + std::to_string(i / 10));
            WriteFile(root + "/burst/d" + std::to_string(i / 10) + "/b" + std::to_string(i) + ".mp3", 1600000000 + i);
        }
        while (RowsBelow(root + "/burst") < burst)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        burstSeconds = Seconds(Clock::now() - t0);
        burstCpu = ServiceCpuSeconds() - cpu0;
        state.SetIterationTime(burstSeconds);
    }
    unit.Stop();
    SetWatched(root, false);
    RemoveRowsBelow(root);
    state.counters["p50_ms"] = Percentile(latencies, 0.5);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["burst_files"] = burst;
    state.counters["burst_s"] = burstSeconds;
    state.counters["burst_cpu_s"] = burstCpu;
    std::filesystem::remove_all(root);
}

long ResidentKB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Resident size while watching a large tree (files of an extension the
// catalogue does not take, so that the start's scan only reads), and the CPU
// time and context switches of the process while the watcher is idle.
void BM_WatchingMemoryAndIdleCpu(benchmark::State& state)
{
    const int files = BenchSize("WATCHER_BENCH_WATCHED_FILES", 100000, 100);
    const int idleSeconds = BenchSize("WATCHER_BENCH_IDLE_S", 60, 1);
    const std::string root = telu::test::MakeTempFolder("memory");
    for (int i = 0; i < files; ++i)
    {
        const std::string folder = root + "/d" + std::to_string(i / 10);
        if (i % 10 == 0)
            std::filesystem::create_directories(folder);
        std::ofstream(folder + "/f" + std::to_string(i) + ".dat");
    }
    SetWatched(root, true);
    const long before = ResidentKB();
    long watching = 0;
    double idleCpu = 0;
    long idleSwitches = 0;
    for (auto _ : state)
    {
        telu::CWatchDirsUnit unit(&Map());
        unit.StartWatching();
        WaitIdle(unit);
        watching = ResidentKB();
        rusage r0{};
        ::getrusage(RUSAGE_SELF, &r0);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        rusage r1{};
        ::getrusage(RUSAGE_SELF, &r1);
        idleCpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                  ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
        idleSwitches = (r1.ru_nvcsw - r0.ru_nvcsw) + (r1.ru_nivcsw - r0.ru_nivcsw);
        unit.Stop();
    }
    SetWatched(root, false);
    state.counters["files"] = files;
    state.counters["rss_MB"] = watching / 1024.0;
    state.counters["rss_growth_MB"] = (watching - before) / 1024.0;
    state.counters["idle_cpu_s"] = idleCpu;
    state.counters["idle_switches"] = static_cast<double>(idleSwitches);
    std::filesystem::remove_all(root);
}

// What CountAndTimes reads of a whole copy of a tree MakeTree made.
std::pair<int64_t, int64_t> TreeSignature(int files)
{
    int64_t sum = 0;
    for (int i = 0; i < files; ++i)
        sum += kFirstFileTime + i;
    return {files, sum};
}

// Rows below a folder and the sum of their times in whole seconds since 1970
// (the files' times are whole seconds): equal to the disk's when every file
// has its row with its time.
std::pair<int64_t, int64_t> CountAndTimes(const std::string& hostFolder)
{
    const std::string directory = Win(hostFolder + "/").ToUtf8().substr(2);
    FBL::Transaction tx(FBL::TransactionFactory(Db()));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
    st->Execute(CWideString((u"SELECT COUNT(*), SUM(F.C_LastWriteTime / 10000000 - 11644473600) FROM T_Files F JOIN T_Directory D ON "
                             u"D.C_DirectoryID=F.C_RefDirectoryID WHERE D.C_Directory STARTING WITH " +
                             Quoted(directory)).c_str()));
    int64_t n = 0, sum = 0;
    if (st->Fetch())
    {
        st->Get(1, n);
        st->Get(2, sum);
    }
    tx->Commit();
    return {n, sum};
}

// The same as CountAndTimes, read from the files of a tree MakeTree made
// (or a copy of it) on disk.
std::pair<int64_t, int64_t> DiskSignature(const std::string& hostFolder)
{
    int64_t n = 0, sum = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hostFolder))
    {
        struct stat st{};
        if (entry.path().extension() != ".mp3" || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        ++n;
        sum += st.st_mtim.tv_sec;
    }
    return {n, sum};
}

int Run(const std::string& command)
{
    return std::system(command.c_str());
}

// Intake and removal of a copied tree by the watcher's events, each against
// what the catalogue does without events (the folder scan of the tree; the
// mirroring's removal of its folder), and the time from the catalogue
// equalling the disk to the worker going idle.
void BM_CopiedTreeByEvents(benchmark::State& state)
{
    const int files = BenchSize("WATCHER_BENCH_FILES", 10000, 50);
    const std::string base = telu::test::MakeTempFolder("copied");
    const std::string staging = base + "/staging";
    const std::string root = base + "/root";
    const std::string tree = root + "/tree";
    MakeTree(staging, files, 10);
    std::filesystem::create_directories(root);
    const std::pair<int64_t, int64_t> full = TreeSignature(files);
    double copy = 0, intake = 0, idleAfter = 0, scan = 0, removal = 0, removalIdle = 0, rmCommand = 0, mirror = 0;
    for (auto _ : state)
    {
        // Copied in while watched.
        RemoveRowsBelow(root);
        SetWatched(root, true);
        {
            telu::CWatchDirsUnit unit(&Map());
            unit.StartWatching();
            WaitIdle(unit);
            auto t0 = Clock::now();
            if (Run("cp -a '" + staging + "' '" + tree + "'") != 0)
                state.SkipWithError("cp failed");
            copy = Seconds(Clock::now() - t0);
            while (CountAndTimes(tree) != full)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto equal = Clock::now();
            intake = Seconds(equal - t0);
            WaitIdle(unit);
            idleAfter = Seconds(Clock::now() - equal);

            // Removed with rm -r while watched.
            t0 = Clock::now();
            if (Run("rm -r '" + tree + "'") != 0)
                state.SkipWithError("rm failed");
            rmCommand = Seconds(Clock::now() - t0);
            while (RowsBelow(tree) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            removal = Seconds(Clock::now() - t0);
            WaitIdle(unit);
            removalIdle = Seconds(Clock::now() - t0);
            unit.Stop();
        }
        SetWatched(root, false);

        // The folder scan of the same tree, and the mirroring's removal of
        // its folder.
        Run("cp -a '" + staging + "' '" + tree + "'");
        RemoveRowsBelow(root);
        {
            telu::CScanningUnit unit(&Map());
            // The worker's connections are made by its first message, as
            // they were for the watching unit before the copy.
            unit.PostCounted(new telu::CScanDirectoryMsg(Win(root + "/empty/")), telu::ePrioFolderScan);
            WaitIdle(unit);
            const auto t0 = Clock::now();
            unit.PostCounted(new telu::CScanDirectoryMsg(Win(tree + "/")), telu::ePrioFolderScan);
            WaitIdle(unit);
            scan = Seconds(Clock::now() - t0);
            unit.Stop();
        }
        if (CountAndTimes(tree) != full)
            state.SkipWithError("the scan did not write every file");
        {
            const auto t0 = Clock::now();
            Map().LocalFileChange(Win(tree + "/"), nullptr, 1);
            mirror = Seconds(Clock::now() - t0);
        }
        if (RowsBelow(tree) != 0)
            state.SkipWithError("the mirroring left rows");
        std::filesystem::remove_all(tree);
        state.SetIterationTime(intake);
    }
    state.counters["files"] = files;
    state.counters["copy_s"] = copy;
    state.counters["events_intake_s"] = intake;
    state.counters["scan_s"] = scan;
    state.counters["intake_vs_scan"] = intake / scan;
    state.counters["idle_after_equal_s"] = idleAfter;
    state.counters["rm_removal_s"] = removal;
    state.counters["rm_command_s"] = rmCommand;
    state.counters["rm_idle_s"] = removalIdle;
    state.counters["mirror_removal_s"] = mirror;
    state.counters["removal_vs_mirror"] = removal / mirror;
    std::filesystem::remove_all(base);
}

double CpuSeconds(int who = RUSAGE_SELF)
{
    rusage r{};
    ::getrusage(who, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The service's CPU: the process's, less the calling thread's (the
// benchmark's own look at the rows every 20 ms, which grows with the time
// a way takes and is no work of the service).
double ServiceCpuSeconds()
{
    return CpuSeconds() - CpuSeconds(RUSAGE_THREAD);
}

// Idle CPU with many watched folders (1,000: WATCHER_BENCH_WATCHED_FOLDERS),
// quiet, and then while a tmpfs is mounted and unmounted elsewhere in the
// namespace every 50 ms (the mounting thread's own CPU left out): CPU
// seconds per second of each (idle_cpu_per_s, idle_cpu_per_s_mounts; goal
// at most 0.008 for both), and their ratio (mounts_vs_quiet).
void BM_IdleCpuManyWatchedFoldersWithMountsElsewhere(benchmark::State& state)
{
    const int folders = BenchSize("WATCHER_BENCH_WATCHED_FOLDERS", 1000, 10);
    const int idleSeconds = BenchSize("WATCHER_BENCH_IDLE_S", 20, 1);
    const std::string root = telu::test::MakeTempFolder("many");
    const std::string elsewhere = telu::test::MakeTempFolder("mounts");
    for (int i = 0; i < folders; ++i)
    {
        const std::string folder = root + "/w" + std::to_string(i);
        std::filesystem::create_directories(folder + "/sub");
        SetWatched(folder, true);
    }
    double quiet = 0;
    double mounting = 0;
    int mounts = 0;
    for (auto _ : state)
    {
        telu::CWatchDirsUnit unit(&Map());
        unit.StartWatching();
        WaitIdle(unit);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double c0 = CpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        quiet = (CpuSeconds() - c0) / Seconds(Clock::now() - t0);

        std::atomic<bool> stop{false};
        double mounterCpu = 0;
        std::thread mounter([&] {
            const double m0 = CpuSeconds(RUSAGE_THREAD);
            while (!stop.load())
            {
                if (::mount("none", elsewhere.c_str(), "tmpfs", 0, "size=1m") == 0)
                {
                    ++mounts;
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                    ::umount(elsewhere.c_str());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            mounterCpu = CpuSeconds(RUSAGE_THREAD) - m0;
        });
        c0 = CpuSeconds();
        t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        stop = true;
        mounter.join();
        mounting = (CpuSeconds() - c0 - mounterCpu) / Seconds(Clock::now() - t0);
        unit.Stop();
    }
    for (int i = 0; i < folders; ++i)
        SetWatched(root + "/w" + std::to_string(i), false);
    state.counters["folders"] = folders;
    state.counters["mounts"] = mounts;
    state.counters["idle_cpu_per_s"] = quiet;
    state.counters["idle_cpu_per_s_mounts"] = mounting;
    state.counters["mounts_vs_quiet"] = quiet > 0 ? mounting / quiet : 0;
    std::filesystem::remove_all(root);
}

// The same tree copied into one watched root by each command in turn, each
// into a folder of its own: the time from the command's start until the
// catalogue equals the disk, and the process's CPU time until the worker is
// idle. `rsync -a` writes every file under a temporary name and renames it;
// `cp -a` and `rsync --inplace` write the final names.
void BM_RsyncAgainstCopy(benchmark::State& state)
{
    const int files = BenchSize("WATCHER_BENCH_FILES", 10000, 50);
    if (Run("rsync --version > /dev/null 2>&1") != 0)
    {
        state.SkipWithError("rsync is not installed (apt-get install rsync)");
        for (auto _ : state)
        {
        }
        return;
    }
    const std::string base = telu::test::MakeTempFolder("rsyncbench");
    const std::string staging = base + "/staging";
    const std::string root = base + "/root";
    MakeTree(staging, files, 10);
    std::filesystem::create_directories(root);
    const std::pair<int64_t, int64_t> full = TreeSignature(files);
    struct Way
    {
        const char* name;
        std::string command;  // %s: the target folder
        bool renameMerging;
        double intake = 0;
        double cpu = 0;
        uint64_t processed = 0;
        uint64_t lostChangeScans = 0;  // scans queued because changes were lost
        uint64_t overflows = 0;        // overflows of the kernel's queue
        uint64_t foldersListed = 0;    // folders the scans listed
        int leftOut = 0;               // "is left out of the catalogue" lines
        int cataloguedAgain = 0;       // "is catalogued again" lines
    };
    // The floor of the copies that keep modes (each folder private while it
    // is filled): a plain copy, whose folders are open throughout. It runs
    // first and last, and the mean of the two is the floor: each way after
    // the first finds a fuller catalogue, so neither end favours it.
    const std::string plainCopy = "cp -r '" + staging + "' '%s'";
    std::vector<Way> ways = {
        // Not measured: the first copy pays for what every later one finds
        // ready (the worker's statements, the server's cache), which would
        // weigh on whichever way ran first.
        {"warm_up", plainCopy, true},
        {"cp_r_first", plainCopy, true},
        {"cp", "cp -a '" + staging + "' '%s'", true},
        {"rsync", "rsync -a '" + staging + "/' '%s/'", true},
        {"rsync_inplace", "rsync -a --inplace '" + staging + "/' '%s/'", true},
        // The rename of each temporary name not merged into its addition.
        {"rsync_unmerged", "rsync -a '" + staging + "/' '%s/'", false},
        {"tar_x", "mkdir '%s' && tar -c -C '" + staging + "' . | tar -x -C '%s'", true},
        {"cp_r_last", plainCopy, true},
    };
    const auto wayNamed = [&](std::string_view name) -> const Way& {
        return *std::find_if(ways.begin(), ways.end(), [&](const Way& way) { return way.name == name; });
    };
    // The watcher's lines of folders it met closed, counted for each way
    // (a line said after its way's idle is counted with the next).
    std::atomic<int> leftOutLines{0};
    std::atomic<int> cataloguedAgainLines{0};
    const platform::DiagnosticSink previousSink = platform::SetDiagnosticSink([&](const std::string& line) {
        if (line.find("is left out of the catalogue") != std::string::npos)
            ++leftOutLines;
        if (line.find("is catalogued again") != std::string::npos)
            ++cataloguedAgainLines;
    });
    for (auto _ : state)
    {
        RemoveRowsBelow(root);
        SetWatched(root, true);
        telu::CWatchDirsUnit unit(&Map());
        unit.StartWatching();
        WaitIdle(unit);
        for (Way& way : ways)
        {
            const int leftOutBefore = leftOutLines.load();
            const int cataloguedAgainBefore = cataloguedAgainLines.load();
            const std::string target = root + "/" + way.name;
            const bool plain = way.command == plainCopy;
            std::string command = way.command;
            for (size_t at; (at = command.find("%s")) != std::string::npos;)
                command.replace(at, 2, target);
            unit.SetRenameMerging(way.renameMerging);
            const uint64_t processedBefore = unit.ProcessedCount();
            const uint64_t lostBefore = unit.RescansAfterLostChanges();
            const uint64_t overflowsBefore = unit.QueueOverflows();
            const uint64_t listedBefore = unit.FoldersListed();
            const double cpu0 = ServiceCpuSeconds();
            const auto t0 = Clock::now();
            if (Run(command) != 0)
                state.SkipWithError((std::string(way.name) + " failed").c_str());
            // The rows equal the files on disk (a plain copy gives the files
            // times of its own).
            const std::pair<int64_t, int64_t> copied = DiskSignature(target);
            if (copied.first != full.first || (copied != full && !plain))
                state.SkipWithError((std::string(way.name) + " did not copy the tree").c_str());
            for (const auto deadline = Clock::now() + std::chrono::minutes(10);
                 CountAndTimes(target) != copied && Clock::now() < deadline;)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (CountAndTimes(target) != copied)
            {
                const auto rows = CountAndTimes(target);
                state.SkipWithError((std::string(way.name) + ": rows " + std::to_string(rows.first) + "/" +
                                     std::to_string(rows.second) + ", disk " + std::to_string(copied.first) + "/" +
                                     std::to_string(copied.second))
                                        .c_str());
            }
            way.intake = Seconds(Clock::now() - t0);
            WaitIdle(unit);
            way.cpu = ServiceCpuSeconds() - cpu0;
            way.processed = unit.ProcessedCount() - processedBefore;
            way.lostChangeScans = unit.RescansAfterLostChanges() - lostBefore;
            way.overflows = unit.QueueOverflows() - overflowsBefore;
            way.foldersListed = unit.FoldersListed() - listedBefore;
            way.leftOut = leftOutLines.load() - leftOutBefore;
            way.cataloguedAgain = cataloguedAgainLines.load() - cataloguedAgainBefore;
        }
        unit.Stop();
        SetWatched(root, false);
        RemoveRowsBelow(root);
        state.SetIterationTime(wayNamed("rsync").intake);
    }
    platform::SetDiagnosticSink(previousSink);
    const double floor = (wayNamed("cp_r_first").intake + wayNamed("cp_r_last").intake) / 2;
    const double cpuFloor = (wayNamed("cp_r_first").cpu + wayNamed("cp_r_last").cpu) / 2;
    state.counters["files"] = files;
    state.counters["cp_r_intake_s"] = floor;
    for (const Way& way : ways)
    {
        if (std::string_view(way.name) == "warm_up")
            continue;
        state.counters[std::string(way.name) + "_intake_s"] = way.intake;
        state.counters[std::string(way.name) + "_files_per_s"] = files / way.intake;
        state.counters[std::string(way.name) + "_cpu_s"] = way.cpu;
        state.counters[std::string(way.name) + "_messages"] = static_cast<double>(way.processed);
        state.counters[std::string(way.name) + "_lost_change_scans"] = static_cast<double>(way.lostChangeScans);
        state.counters[std::string(way.name) + "_overflows"] = static_cast<double>(way.overflows);
        state.counters[std::string(way.name) + "_folders_scanned"] = static_cast<double>(way.foldersListed);
        state.counters[std::string(way.name) + "_left_out_lines"] = way.leftOut;
        state.counters[std::string(way.name) + "_catalogued_again_lines"] = way.cataloguedAgain;
    }
    const Way& cp = wayNamed("cp");
    state.counters["rsync_vs_cp"] = wayNamed("rsync").intake / cp.intake;
    state.counters["rsync_cpu_vs_cp"] = wayNamed("rsync").cpu / cp.cpu;
    state.counters["rsync_unmerged_vs_cp"] = wayNamed("rsync_unmerged").intake / cp.intake;
    state.counters["rsync_unmerged_cpu_vs_cp"] = wayNamed("rsync_unmerged").cpu / cp.cpu;
    // Goal: each at most 1.3.
    state.counters["cp_a_vs_cp_r"] = cp.intake / floor;
    state.counters["rsync_vs_cp_r"] = wayNamed("rsync").intake / floor;
    state.counters["tar_x_vs_cp_r"] = wayNamed("tar_x").intake / floor;
    state.counters["cp_r_cpu_s"] = cpuFloor;
    state.counters["cp_a_cpu_vs_cp_r"] = cp.cpu / cpuFloor;
    state.counters["rsync_cpu_vs_cp_r"] = wayNamed("rsync").cpu / cpuFloor;
    state.counters["tar_x_cpu_vs_cp_r"] = wayNamed("tar_x").cpu / cpuFloor;
    std::filesystem::remove_all(base);
}

// A unit that counts the rescans of two trees after lost changes, and whose
// watching thread can be held where it posts (so that the kernel's queue
// fills and overflows meanwhile).
class OverflowUnit : public telu::CWatchDirsUnit
{
public:
    OverflowUnit(qzdba::IQZDBAccess* access, const CWideString& quiet, const CWideString& noisy)
        : telu::CWatchDirsUnit(access), m_quiet(quiet), m_noisy(noisy)
    {
    }
    void PostCounted(telu::CWorkingThreadMessage* message, uint16_t priority) override
    {
        if (auto* scan = dynamic_cast<telu::CScanDirectoryMsg*>(message); scan != nullptr && scan->Reconcile())
        {
            if (scan->Folder().CompareNoCase(m_quiet) == 0)
                ++quietRescans;
            else if (scan->Folder().CompareNoCase(m_noisy) == 0)
                ++noisyRescans;
        }
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_held && std::this_thread::get_id() != m_holder)
            {
                ++m_waiting;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return !m_held; });
                --m_waiting;
            }
        }
        telu::CWatchDirsUnit::PostCounted(message, priority);
    }
    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = true;
        m_holder = std::this_thread::get_id();
    }
    // Waits until another thread is held.
    void WaitHeld()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_waiting > 0; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    std::atomic<uint64_t> quietRescans{0};
    std::atomic<uint64_t> noisyRescans{0};

private:
    CWideString m_quiet;
    CWideString m_noisy;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiting = 0;
    std::thread::id m_holder;
};

// Overflows of the watches' kernel queue caused by one folder, beside a quiet
// tree: how many of them rescan the quiet tree.
void BM_OverflowBesideAQuietTree(benchmark::State& state)
{
    const int files = BenchSize("WATCHER_BENCH_FILES", 10000, 100);
    const int rounds = static_cast<int>(BenchSize(5, 1));
    size_t queueSize = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueSize;
    const std::string base = telu::test::MakeTempFolder("overflow");
    const std::string quiet = base + "/quiet";
    const std::string noisy = base + "/noisy";
    MakeTree(quiet, files, 10);
    std::filesystem::create_directories(noisy);
    RemoveRowsBelow(quiet);
    SetWatched(quiet, true);
    SetWatched(noisy, true);
    double quietScan = 0;
    double toIdle = 0;
    uint64_t overflows = 0;
    uint64_t quietRescans = 0;
    uint64_t noisyRescans = 0;
    for (auto _ : state)
    {
        OverflowUnit unit(&Map(), Win(quiet + "/"), Win(noisy + "/"));
        unit.StartWatching();
        WaitIdle(unit);
        // What an overflow cost the quiet tree when it rescanned every tree.
        auto t0 = Clock::now();
        unit.PostCounted(new telu::CScanDirectoryMsg(Win(quiet + "/"), true), telu::ePrioFolderScan);
        WaitIdle(unit);
        quietScan = Seconds(Clock::now() - t0);
        unit.quietRescans = 0;
        // A change in the noisy folder, once in the catalogue, has emptied
        // the kernel's queue.
        WriteFile(noisy + "/settle.mp3", kFirstFileTime);
        while (RowsBelow(noisy) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WaitIdle(unit);
        for (int round = 0; round < rounds; ++round)
        {
            const std::string folder = noisy + "/r" + std::to_string(round);
            unit.Hold();
            std::filesystem::create_directories(folder);
            WriteFile(folder + "/held.mp3", kFirstFileTime);
            unit.WaitHeld();
            for (size_t i = 0; i < queueSize + 1000; ++i)
                std::ofstream(folder + "/n" + std::to_string(i) + ".txt");
            t0 = Clock::now();
            unit.Release();
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (unit.QueueOverflows() == overflows && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            overflows = unit.QueueOverflows();
            WaitIdle(unit);
            toIdle += Seconds(Clock::now() - t0);
        }
        quietRescans = unit.quietRescans;
        noisyRescans = unit.noisyRescans;
        unit.Stop();
        state.SetIterationTime(toIdle);
    }
    SetWatched(quiet, false);
    SetWatched(noisy, false);
    RemoveRowsBelow(quiet);
    RemoveRowsBelow(noisy);
    std::filesystem::remove_all(base);
    if (overflows == 0)
        state.SkipWithError("the kernel's queue never overflowed");
    state.counters["quiet_files"] = files;
    state.counters["overflows"] = static_cast<double>(overflows);
    state.counters["quiet_rescans_per_overflow"] = static_cast<double>(quietRescans) / std::max<uint64_t>(overflows, 1);
    state.counters["noisy_rescans_per_overflow"] = static_cast<double>(noisyRescans) / std::max<uint64_t>(overflows, 1);
    state.counters["quiet_tree_rescan_s"] = quietScan;
    state.counters["overflow_to_idle_s"] = toIdle / std::max<uint64_t>(overflows, 1);
}

}  // namespace

BENCHMARK(BM_OverflowBesideAQuietTree)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CopiedTreeByEvents)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RsyncAgainstCopy)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ChangeToRow)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WatchingMemoryAndIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleCpuManyWatchedFoldersWithMountsElsewhere)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstScanAgainstFloors)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
