// What an operator sees when the catalogue cannot be read or written: one
// error entry per episode with its cause, one line when it works again; with
// the real program, a full file system and a damaged catalogue.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "service/CatalogueHealth.h"
#include "tests/service/ProgramSupport.h"

using telu::CCatalogueHealth;
using telu::ECatalogueFault;

namespace {

// ---- the episode rules

const char16_t kDiskFullText[] =
    u"- Could not access: \"C:\\db\\brenvo.fdb\" - going to check dir for international chars\n"
    u"Statement::ExecuteImmediate( INSERT INTO T_Files ... ) : *** FBL::Exception ***\n"
    u"SQL Message : -902\nUnsuccessful execution caused by a system error\n\n"
    u"Engine Code    : 335544344\n"
    u"Engine Message :\nI/O error during \"write\" operation for file \"/db/brenvo.fdb\"\n"
    u"Error while trying to write to file\nNo space left on device\n"
    u"- Could not access: \"C:\\db\\brenvo.fdb\" - going to create DB file\n";

TEST(CatalogueHealth, FailuresAreClassifiedByWhatTheyMeanForTheCatalogue)
{
    const struct
    {
        int32_t status;
        const char16_t* text;
        ECatalogueFault fault;
    } cases[] = {
        {qzdba::QZDB_E_FAIL, kDiskFullText, ECatalogueFault::eDiskFull},
        {qzdba::QZDB_E_FAIL, u"Engine Message :\nI/O error during \"read\" operation\nFile size is less than expected",
         ECatalogueFault::eDamaged},
        {qzdba::QZDB_E_DATABASE_CORRUPT, u"", ECatalogueFault::eDamaged},
        {qzdba::QZDB_E_FAIL, u"Engine Message :\ndatabase file appears corrupt ()", ECatalogueFault::eDamaged},
        {qzdba::QZDB_E_SERVER_UNREACHABLE, u"", ECatalogueFault::eServerGone},
        {qzdba::QZDB_E_FAIL, u"Engine Message :\nUnable to complete network request to host \"localhost\".",
         ECatalogueFault::eServerGone},
        {qzdba::QZDB_E_FAIL, u"Engine Message :\nError reading data from the connection.", ECatalogueFault::eServerGone},
        {qzdba::QZDB_E_FAIL, u"Engine Message :\nI/O error during \"open\" operation for file", ECatalogueFault::eIOError},
        // Failures of one row say nothing about the catalogue.
        {qzdba::QZDB_E_FAIL, u"Engine Message :\nviolation of PRIMARY or UNIQUE KEY constraint", ECatalogueFault::eNone},
        {qzdba::QZDB_E_NAME_EXISTS, u"", ECatalogueFault::eNone},
        {qzdba::QZDB_E_NOT_FOUND, u"No space left on device", ECatalogueFault::eNone},
        {0, u"No space left on device", ECatalogueFault::eNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(telu::ClassifyCatalogueFailure(c.status, CWideString(c.text)), c.fault)
            << CWideString(c.text).ToUtf8();
}

class CatalogueHealthEpisodes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CCatalogueHealth::Instance().Reset();
        CCatalogueHealth::Instance().SetReporter(
            [this](uint16_t type, const CWideString& text) { entries.emplace_back(type, text.ToUtf8()); });
        telu::CatalogueWorkBegins();
    }
    void TearDown() override
    {
        CCatalogueHealth::Instance().SetReporter(nullptr);
        CCatalogueHealth::Instance().Reset();
    }
    std::vector<std::pair<uint16_t, std::string>> entries;
};

TEST_F(CatalogueHealthEpisodes, OneErrorPerEpisodeWithItsCauseAndOneLineWhenItWorksAgain)
{
    telu::CatalogueStepFailed(qzdba::QZDB_E_FAIL, CWideString(kDiskFullText));
    telu::CatalogueStepFailed(qzdba::QZDB_E_FAIL, CWideString(kDiskFullText));
    telu::CatalogueStepFailed(qzdba::QZDB_E_SERVER_UNREACHABLE, CWideString());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, platform::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].second,
              "The catalogue cannot be read or written (file system full): 0x80000000, engine code 335544344: "
              "I/O error during \"write\" operation for file \"/db/brenvo.fdb\" Error while trying to write to file "
              "No space left on device");

    // A commit after a failed step of the same unit of work committed none
    // of its rows: the episode goes on.
    telu::CatalogueCommitted(0);
    EXPECT_EQ(entries.size(), 1u);
    telu::CatalogueWorkBegins();
    telu::CatalogueCommitted(qzdba::QZDB_E_FAIL);
    EXPECT_EQ(entries.size(), 1u);
    telu::CatalogueCommitted(0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].first, platform::EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(entries[1].second, "The catalogue can be read and written again");
    telu::CatalogueCommitted(0);
    EXPECT_EQ(entries.size(), 2u) << "no episode, no line";

    // The next episode is reported again; a failure of one row starts none.
    telu::CatalogueWorkBegins();
    telu::CatalogueStepFailed(qzdba::QZDB_E_NAME_EXISTS, CWideString(u"violation of UNIQUE KEY constraint"));
    EXPECT_EQ(entries.size(), 2u);
    telu::CatalogueStepFailed(qzdba::QZDB_E_SERVER_UNREACHABLE, CWideString(u"Connection refused"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].first, platform::EVENTLOG_ERROR_TYPE);
    EXPECT_NE(entries[2].second.find("(database server unreachable): 0x80000017: Connection refused"),
              std::string::npos)
        << entries[2].second;
}

// Work that waited for the server and then made its writer ends the episode
// with its commit; a step that failed before the wait still holds it open.
TEST_F(CatalogueHealthEpisodes, AWriterMadeAfterWaitingForTheServerEndsTheEpisode)
{
    for (const bool failedBefore : {false, true})
    {
        entries.clear();
        CCatalogueHealth::Instance().Reset();
        telu::CatalogueWorkBegins();
        if (failedBefore)
            telu::CatalogueStepFailed(qzdba::QZDB_E_FAIL, CWideString(kDiskFullText));
        const bool before = telu::CatalogueFailedInWork();
        telu::CatalogueStepFailed(qzdba::QZDB_E_SERVER_UNREACHABLE, CWideString());
        telu::CatalogueWaitSucceeded(before);
        telu::CatalogueCommitted(0);
        ASSERT_EQ(entries.size(), failedBefore ? 1u : 2u) << failedBefore;
        if (!failedBefore)
        {
            EXPECT_EQ(entries[1].second, "The catalogue can be read and written again");
        }
    }
}

// ---- the real program

// What telu-demo cannot list it says, before it reaches the catalogue.
TEST(TeluDemo, ListRefusesAMissingFolderAndARelativePath)
{
    const std::string gone = telu::test::MakeTempFolder("demo") + "/gone";
    struct Case
    {
        std::string folder;
        std::string error;
    };
    const Case cases[] = {
        {gone, "telu-demo list: no folder " + gone + ": No such file or directory\n"},
        {"var/demo", "telu-demo list: var/demo is not an absolute path: give the folder from / on "
                     "(e.g. \"$PWD/var/demo\")\n"},
    };
    for (const Case& c : cases)
    {
        const telu::test::ProgramResult listed = telu::test::RunProgram({TELU_DEMO, "list", c.folder});
        EXPECT_EQ(listed.exitCode, 1) << listed.output;
        EXPECT_EQ(listed.output, c.error);
    }
}


// The catalogue's rows of the files in a folder, -1 when it cannot be read.
using telutest::Rows;

// The event-log lines that hold the text.
std::vector<std::string> EventLines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream lines(telutest::ReadWhole(platform::EventLogPath(u"Telu")));
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

constexpr char kEpisode[] = "The catalogue cannot be read or written";
constexpr char kAgain[] = "The catalogue can be read and written again";

// A state root, a server instance and a registration of the suite's own; the
// catalogue's folder is a small file system of its own where one can be
// mounted.
class CatalogueHealthProgram : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_savedRoot = std::getenv("TELU_ROOT");
        s_root = telu::test::MakeTempFolder("health");
        ::setenv("TELU_ROOT", s_root.c_str(), 1);
        s_databaseFolder = s_root + "/ProgramData/Brenvo/Common/Database";
        std::filesystem::create_directories(s_databaseFolder);
        if (::mount("tmpfs", s_databaseFolder.c_str(), "tmpfs", 0, "size=48m,mode=0755") == 0)
            s_mounted = true;
        else
            s_mountRefused = std::strerror(errno);
        s_instance = telutest::InstallDefaultInstance();
        const telu::test::ProgramResult registered = telutest::RunTelu({"-register"});
        ASSERT_EQ(registered.exitCode, 0) << registered.output;
    }
    static void TearDownTestSuite()
    {
        telutest::RunTelu({"-unregister", "-remove"});
        telutest::KillProgram(telutest::Program());
        telutest::KillProgram(s_instance + "/bin/firebird");
        if (s_mounted && ::umount(s_databaseFolder.c_str()) != 0)
            ::umount2(s_databaseFolder.c_str(), MNT_DETACH);
        ::setenv("TELU_ROOT", s_savedRoot.c_str(), 1);
    }
    // A watched folder with `count` media files, followed by the service.
    static std::string WatchedFolder(int count, size_t nameLength)
    {
        const std::string folder = telu::test::MakeTempFolder("watched");
        for (int i = 0; i < count; ++i)
        {
            const std::string number = std::to_string(i);
            std::ofstream(folder + "/" + number + std::string(nameLength - number.size(), 'n') + ".mp3") << number;
        }
        const telu::test::ProgramResult flagged = telu::test::RunProgram({TELU_DEMO, "watch", folder, ".mp3"});
        EXPECT_EQ(flagged.exitCode, 0) << flagged.output;
        return folder;
    }
    static inline std::string s_savedRoot;
    static inline std::string s_root;
    static inline std::string s_instance;
    static inline std::string s_databaseFolder;
    static inline bool s_mounted = false;
    static inline std::string s_mountRefused;
};

TEST_F(CatalogueHealthProgram, AFullFileSystemIsReportedOnceAndItsEndOnceAndTheRowsCatchUp)
{
    if (!s_mounted)
        GTEST_SKIP() << "no file system of its own for the catalogue: mount refused (" << s_mountRefused << ")";
    // More rows than the catalogue's free pages hold: it must grow.
    constexpr int kFiles = 1500;
    const std::string folder = WatchedFolder(kFiles, 200);
    const std::string filler = s_databaseFolder + "/filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(1 << 20, '\0');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush())
        {
        }
    }
    // The suite's earlier tests may have logged episodes of their own.
    const size_t errorsBefore = EventLines(kEpisode).size();
    const size_t againBefore = EventLines(kAgain).size();
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);

    ASSERT_TRUE(telu::test::WaitFor([&] { return EventLines(kEpisode).size() > errorsBefore; },
                                    std::chrono::seconds(30)))
        << Rows(folder) << " rows";
    std::vector<std::string> errors = EventLines(kEpisode);
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("\tError\t"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("(file system full)"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
    EXPECT_LT(Rows(folder), kFiles);

    // Space returns: without a change in the folder, the rows catch up and
    // one line says so.
    std::filesystem::remove(filler);
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == kFiles; }, std::chrono::seconds(60)))
        << Rows(folder) << " rows";
    ASSERT_TRUE(telu::test::WaitFor([&] { return EventLines(kAgain).size() > againBefore; }, std::chrono::seconds(30)));
    EXPECT_EQ(EventLines(kAgain).size(), againBefore + 1);
    EXPECT_EQ(EventLines(kEpisode).size(), errorsBefore + 1);
    EXPECT_NE(EventLines(kAgain).back().find("\tInformation\t"), std::string::npos);
}

TEST_F(CatalogueHealthProgram, AServerThatCannotRunIsReportedAndTheRowsCatchUpWhenItRunsAgain)
{
    const std::string folder = WatchedFolder(1, 10);
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 1; }, std::chrono::seconds(30)));
    const size_t errors = EventLines(kEpisode).size();
    const size_t again = EventLines(kAgain).size();

    // The server ends and cannot be started again.
    const std::string server = s_instance + "/bin/firebird";
    std::filesystem::permissions(server, std::filesystem::perms::none);
    telutest::KillProgram(server);
    // Moved in: one change, which fails.
    const std::string outside = telu::test::MakeTempFolder("outside") + "/later.mp3";
    std::ofstream(outside) << "later";
    std::filesystem::rename(outside, folder + "/later.mp3");
    const bool reported =
        telu::test::WaitFor([&] { return EventLines(kEpisode).size() > errors; }, std::chrono::seconds(30));
    // The server stays away past the watcher's next attempt, whose writer
    // then waits for it: the row that writer commits ends the episode too.
    std::this_thread::sleep_for(CCatalogueHealth::kRetryInterval + std::chrono::seconds(3));
    std::filesystem::permissions(server, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    ASSERT_TRUE(reported);
    const std::string line = EventLines(kEpisode).back();
    EXPECT_NE(line.find("\tError\t"), std::string::npos) << line;
    EXPECT_NE(line.find("(database server unreachable)"), std::string::npos) << line;

    // It can run again: with no further change in the folder, the service
    // writes the row it could not, and says so once.
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 2; }, std::chrono::seconds(30))) << Rows(folder);
    EXPECT_TRUE(telu::test::WaitFor([&] { return EventLines(kAgain).size() == again + 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(EventLines(kEpisode).size(), errors + 1);
}

// A file removed while the service was stopped keeps its row, which the
// watcher flags missing when it starts; telu-demo's list shows the flag.
TEST_F(CatalogueHealthProgram, TheListShowsARowWhoseFileWentWhileTheServiceWasStopped)
{
    const std::string folder = WatchedFolder(2, 10);
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(telutest::RunTelu({"-shutdowntelu"}).exitCode, 0);
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_STOPPED));
    std::filesystem::remove(folder + "/1nnnnnnnnn.mp3");
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);

    const std::string missing = "1nnnnnnnnn.mp3  (missing: the file was not found on disk)";
    std::string listed;
    EXPECT_TRUE(telu::test::WaitFor(
        [&] {
            listed = telu::test::RunProgram({TELU_DEMO, "list", folder}).output;
            return listed.find(missing) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << listed;
    EXPECT_NE(listed.find("0nnnnnnnnn.mp3\n"), std::string::npos) << "the file on disk is not flagged: " << listed;
    EXPECT_NE(listed.find("2 row(s) in the catalogue for "), std::string::npos) << listed;
}

// The processor time a process has used (user and system), in seconds.
double CpuSeconds(uint32_t pid)
{
    const std::string stat = telutest::ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index)
    {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(CatalogueHealthProgram, AServerWhosePortIsTakenCostsNoCoreAndTheRowsCatchUpWhenItIsBack)
{
    const std::string folder = WatchedFolder(1, 10);
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 1; }, std::chrono::seconds(30)));
    platform::ServiceStatus status;
    ASSERT_EQ(platform::ServiceControl().QueryStatus(u"Telu", status), 0u);
    ASSERT_NE(status.processId, 0u);
    const uint32_t service = status.processId;
    const size_t errors = EventLines(kEpisode).size();
    const size_t again = EventLines(kAgain).size();

    // The server ends and another program takes its port: every attempt to
    // attach is taken and closed at once, and a server started again cannot
    // listen.
    const int port = telutest::InstancePort(s_instance);
    ASSERT_NE(port, 0);
    // The service may still be at work (a rescan of the suite's earlier
    // folders) and start its server again before the port is taken: then
    // that server ends too and the port is taken again.
    std::optional<telu::test::PortHolder> holder;
    ASSERT_TRUE(telu::test::WaitFor(
        [&] {
            holder.reset();
            telutest::KillProgram(s_instance + "/bin/firebird");
            holder.emplace(port);
            return holder->Listening();
        },
        std::chrono::seconds(30)));
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(folder + "/outage" + std::to_string(i) + ".mp3") << i;

    // The outage, from the files' arrival on: the service waits for the
    // server instead of asking again and again.
    constexpr auto kOutage = std::chrono::seconds(10);
    const double cpuBefore = CpuSeconds(service);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kOutage);
    const double cpu = CpuSeconds(service) - cpuBefore;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int connections = holder->Connections();
    // Asking again without a pause costs most of a core; the bound leaves
    // room for the 200 files' handling on a slow, loaded machine.
    EXPECT_LT(cpu / seconds, 0.2) << cpu << " s of processor time in " << seconds << " s, " << connections
                                  << " connections";
    // Each of the service's connection maps asks again at most every few
    // seconds once its pause has grown.
    EXPECT_GT(connections, 0);
    EXPECT_LE(connections, 25) << " connections in " << seconds << " s";
    ASSERT_TRUE(telu::test::WaitFor([&] { return EventLines(kEpisode).size() > errors; }, std::chrono::seconds(10)));

    // The port is free: the service starts its server again, and each file
    // copied in during the outage gets its row without a further change.
    holder->Stop();
    EXPECT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 1 + kFiles; }, std::chrono::seconds(60)))
        << Rows(folder);
    EXPECT_TRUE(telu::test::WaitFor([&] { return EventLines(kAgain).size() == again + 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(EventLines(kEpisode).size(), errors + 1);
}

TEST_F(CatalogueHealthProgram, ACatalogueCutInHalfIsReportedAtStart)
{
    const std::string folder = WatchedFolder(3, 10);
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telu::test::WaitFor([&] { return Rows(folder) == 3; }, std::chrono::seconds(30)));
    ASSERT_EQ(telutest::RunTelu({"-shutdowntelu"}).exitCode, 0);
    ASSERT_TRUE(telutest::WaitServiceState(platform::SERVICE_STOPPED));
    telutest::KillProgram(s_instance + "/bin/firebird");
    const size_t before = EventLines(kEpisode).size();

    const std::string database = s_databaseFolder + "/brenvo.fdb";
    // The suite's later tests need the whole catalogue: it is written back
    // into the same file (its owner and mode kept) once the service and the
    // server have stopped, also when this test fails.
    struct PutBack
    {
        std::string database;
        std::string whole;
        ~PutBack()
        {
            telutest::RunTelu({"-shutdowntelu"});
            telutest::WaitServiceState(platform::SERVICE_STOPPED);
            telutest::KillProgram(s_instance + "/bin/firebird");
            std::ofstream(database, std::ios::binary | std::ios::trunc) << whole;
        }
    } putBack{database, telutest::ReadWhole(database)};
    ASSERT_EQ(putBack.whole.size(), std::filesystem::file_size(database));
    std::filesystem::resize_file(database, std::filesystem::file_size(database) / 2);
    // The service starts as a media application starts it, and follows the
    // watched folders.
    ASSERT_EQ(telutest::RunTelu({"-watchdirchanged"}).exitCode, 0);
    ASSERT_TRUE(telu::test::WaitFor([&] { return EventLines(kEpisode).size() > before; }, std::chrono::seconds(30)));
    const std::string line = EventLines(kEpisode).back();
    EXPECT_NE(line.find("\tError\t"), std::string::npos) << line;
    EXPECT_NE(line.find("(database file damaged)"), std::string::npos) << line;
}

}  // namespace
