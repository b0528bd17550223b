// A conversion run by the service's core while its folder watcher follows a
// watched folder that keeps receiving files: the watcher is gone and neither
// database file is held when the files swap, nothing reaches the kept old
// catalogue afterwards, and the watcher follows the folder again in the new
// catalogue. The old side is the fake conversion library; the catalogue it
// hands over is the one the watcher writes into, which the generation probe
// is told to take for the older generation (the current library refuses to
// log in to a real one, so no watcher can run on it).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Drives.h"
#include "platform/FileSystem.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"
#include "tests/service/ConversionSupport.h"
#include "tests/service/WatcherFixture.h"

namespace {

using watchertest::DiskTime;
using telutest::Inode;
using watchertest::Row;
using watchertest::WaitUntil;
using watchertest::WriteFile;

using Rows = std::map<std::string, Row>;

// The rows of files that arrived during the test, those from number `from`
// on only.
size_t Arrived(const Rows& rows, int from = 0)
{
    size_t n = 0;
    for (const auto& [path, row] : rows)
        if (path.rfind("arriving", 0) == 0 && std::stoi(path.substr(8)) >= from)
            ++n;
    return n;
}

// Files arriving in a folder, one every 20 ms, until stopped.
class ArrivingFiles
{
public:
    explicit ArrivingFiles(std::string folder)
        : m_folder(std::move(folder)), m_thread([this] {
              for (int n = 0; m_writing; ++n)
              {
                  WriteFile(m_folder + "/arriving" + std::to_string(n) + ".mp3", "new");
                  m_written = n + 1;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~ArrivingFiles() { Stop(); }
    void Stop()
    {
        m_writing = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Written() const { return m_written; }

private:
    std::string m_folder;
    std::atomic<bool> m_writing{true};
    std::atomic<int> m_written{0};
    std::thread m_thread;
};

// Where the rows below a folder and its files differ, for a failure's text.
std::string Differences(const std::map<std::string, uint64_t>& rows, const std::map<std::string, uint64_t>& files)
{
    std::string text;
    for (const auto& [path, time] : rows)
        if (files.count(path) == 0 || files.at(path) != time)
            text += "row " + path + " " + std::to_string(time) + "\n";
    for (const auto& [path, time] : files)
        if (rows.count(path) == 0 || rows.at(path) != time)
            text += "file " + path + " " + std::to_string(time) + "\n";
    return text;
}

// Waits until the rows `read` gives satisfy `done`, for as long as the
// watcher works towards it: under load its queue lags far behind the files.
// Empty once they do; otherwise why not: a row missing while the watcher
// had nothing left to do for 15 s is lost, and work that wrote no row for
// 120 s is a hang.
std::string WaitForRows(const telu::CScanningUnit& watcher, const std::function<Rows()>& read,
                        const std::function<bool(const Rows&)>& done)
{
    using Clock = std::chrono::steady_clock;
    Rows last;
    Clock::time_point wrote = Clock::now();
    Clock::time_point busy = Clock::now();
    for (;;)
    {
        // Asked before the read: what the watcher did by then is in the rows.
        const bool idle = watcher.Idle();
        const Rows rows = read();
        if (done(rows))
            return std::string();
        const Clock::time_point now = Clock::now();
        if (rows != last)
        {
            last = rows;
            wrote = now;
        }
        if (!idle)
            busy = now;
        if (now - busy > std::chrono::seconds(15))
            return "lost: the watcher had nothing left to do for 15 s";
        if (now - wrote > std::chrono::seconds(120))
            return "hung: the watcher had work and wrote no row for 120 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A state root, a server and a catalogue of the suite's own: the
// conversion swaps the library's database file.
class ConversionWatcher : public watchertest::CatalogueTest
{
protected:
    static void SetUpTestSuite()
    {
        s_own.Start();
        s_catalogue = telu::test::MakeTempFolder("catalogue");
        platform::RegKey config;
        platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(qzdba::kConfigKey),
                                 platform::KEY_ALL_ACCESS, config);
        config.SetString(u"DBLocation", CWideString::FromUtf8(s_catalogue));
        s_map = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eNoFlags, nullptr);
        s_map->AddRef();
        ASSERT_GE(s_map->Login(0, nullptr, false), 0);
        SetExtension(u"mp3", true);
        s_map->Logout();
    }
    static void TearDownTestSuite()
    {
        s_map->Logout();
        qzdba::CDBAccessMap::LogoutGlobalMap();
        s_map->Release();
        s_map = nullptr;
        s_own.Stop();
    }

    // The rows below a folder in the catalogue a map reaches; the test's
    // connection is closed again, so that it never holds a file.
    static Rows RowsIn(qzdba::CDBAccessMap* map, const std::string& hostFolder)
    {
        qzdba::CDBAccessMap* saved = s_map;
        s_map = map;
        Rows rows = RowsBelow(hostFolder);
        s_map->Logout();
        s_map = saved;
        return rows;
    }

    static inline conversiontest::OwnInstance s_own;
    static inline std::string s_catalogue;
};

// What the test saw once the core's step before the swap was done.
struct AtSwap
{
    bool reached = false;
    bool watcherGone = false;
    bool released = false;
    Rows rows;
    ino_t oldFile = 0;
    ino_t newFile = 0;
};

// At the start of the copy, waits until the watcher has taken one of the
// arriving files into the catalogue: it works while the conversion runs.
class WatchingSink : public telu::IConvertProgressSink
{
public:
    explicit WatchingSink(std::function<size_t()> arrivedRows) : m_arrivedRows(std::move(arrivedRows)) {}
    int32_t OnProgress(uint32_t promille, int32_t&) override
    {
        if (promille == 100)
            sawWatcherWrite = WaitUntil([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return m_arrivedRows() > 0;
            });
        return 0;
    }
    bool sawWatcherWrite = false;

private:
    std::function<size_t()> m_arrivedRows;
};

TEST_F(ConversionWatcher, TheWatcherStopsBeforeTheSwapAndFollowsTheNewCatalogueAfterIt)
{
    const std::string root = folder + "/root";
    const std::string database = s_catalogue + "/brenvo.fdb";
    const std::string working = s_catalogue + "/_tmp_conv_dst.fdb";
    WriteFile(root + "/old.mp3", "old", 1600000000);
    SetWatched(root, true);
    s_map->Logout();

    telu::CServiceModule module;
    telu::CTELUCore core(module);
    core.StartWatchingFileChanges();
    ASSERT_TRUE(core.Watcher());
    const std::weak_ptr<telu::CWatchDirsUnit> oldWatcher = core.Watcher();
    ASSERT_TRUE(WaitUntil([&] { return RowsIn(s_map, root).count("old.mp3") == 1; }));

    // The old catalogue as the library hands it over: the watched extension,
    // the watched folder on the volume it lies on, and its file.
    fakedrusk::State& state = *conversiontest::FakeState();
    state.Reset();
    state.location = CWideString::FromUtf8(s_catalogue + "/").ToU16String();
    state.extensions = {{u"mp3", 1, 0}};
    platform::VolumeInfo volume;
    ASSERT_EQ(0u, platform::GetVolumeInformation(u"C:\\", volume));
    const std::u16string directory = watchertest::Win(root + "/").substr(2);
    state.directories = {{7, directory, 1, u"C:\\", volume.label.ToU16String(), volume.fileSystem.ToU16String(),
                          static_cast<int32_t>(volume.serial), 0x10000}};
    fakedrusk::File old;
    old.id = 1;
    old.name = u"old.mp3";
    old.directory = directory;
    old.volume = volume.label.ToU16String();
    old.fileSystem = volume.fileSystem.ToU16String();
    old.serial = static_cast<int32_t>(volume.serial);
    old.lastWrite = DiskTime(root + "/old.mp3") - old.id;  // the fake library adds the id
    old.size = 3;
    state.files = {old};

    AtSwap atSwap;
    core.SetConversionSetup([&](telu::ConversionEnvironment& env) {
        env.libraryFolder = FAKE_DRUSK_FOLDER;
        env.pause = [](std::chrono::milliseconds) {};
        env.generation = [](const CWideString&) { return 10; };
        env.beforeSwap = [&, coreStep = env.beforeSwap] {
            coreStep();
            atSwap.reached = true;
            atSwap.watcherGone = oldWatcher.expired();
            atSwap.rows = RowsIn(s_map, root);
            atSwap.released = WaitUntil(
                [&] { return !platform::FindFileHolder(database) && !platform::FindFileHolder(working); },
                std::chrono::seconds(20));
            atSwap.oldFile = Inode(database);
            atSwap.newFile = Inode(working);
        };
    });

    // Files keep arriving from before the conversion until after it.
    ArrivingFiles arriving(root);
    WatchingSink sink([&] { return Arrived(RowsIn(s_map, root)); });
    const int32_t result = core.Convert15to21(&sink, 0);
    const int afterConversion = arriving.Written();
    EXPECT_EQ(platform::S_OK, result);
    EXPECT_TRUE(sink.sawWatcherWrite) << "the watcher wrote nothing while the conversion ran";
    ASSERT_TRUE(atSwap.reached);
    EXPECT_TRUE(atSwap.watcherGone) << "the watcher still ran when the files were swapped";
    EXPECT_TRUE(atSwap.released) << "a database file was still held when the files were swapped";
    EXPECT_GT(Arrived(atSwap.rows), 0u);
    EXPECT_EQ(atSwap.oldFile, Inode(s_catalogue + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_EQ(atSwap.newFile, Inode(database));
    EXPECT_FALSE(std::filesystem::exists(working));

    // A new watcher follows the folder in the new catalogue: it takes in
    // files that arrive after the conversion, and every file once the folder
    // is quiet.
    const std::shared_ptr<telu::CWatchDirsUnit> watcher = core.Watcher();
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->IsWatching());
    const auto rows = [&] { return RowsIn(s_map, root); };
    EXPECT_EQ("", WaitForRows(*watcher, rows, [&](const Rows& now) { return Arrived(now, afterConversion) > 0; }))
        << "no file that arrived after the conversion got a row";
    arriving.Stop();
    EXPECT_EQ("", WaitForRows(*watcher, rows, [&](const Rows& now) { return TimesOf(now) == FilesBelow(root); }))
        << Differences(TimesOf(rows()), FilesBelow(root));
    EXPECT_EQ(1u, RowsIn(s_map, root).count("old.mp3"));

    // The kept old catalogue holds what it held when the swap began,
    // although files went on arriving while the new watcher caught up.
    const CWideString kept = watchertest::WinText(s_catalogue + "/BRENVO_OLD_1_5.fdb");
    auto* keptMap = new qzdba::CDBAccessMap(qzdba::kDefaultInstanceName, qzdba::eOpenExisting, kept);
    keptMap->AddRef();
    const int32_t keptLogin = keptMap->Login(0, nullptr, false);
    const Rows keptRows = keptLogin >= 0 ? RowsIn(keptMap, root) : Rows();
    keptMap->Release();
    ASSERT_GE(keptLogin, 0);
    EXPECT_EQ(atSwap.rows, keptRows);

    core.Watcher()->Stop();
    if (core.Access() != nullptr)
        core.Access()->Logout();
}

}  // namespace
