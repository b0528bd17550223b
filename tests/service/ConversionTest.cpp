// The conversion driver and its copy steps against a fake conversion library
// (loaded by dlopen from its own folder, as the real one is) and the real
// server for the new database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"
#include "tests/service/ConversionSupport.h"
#include "tests/service/fakedrusk/FakeDrusk.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/support/KeeperLockSupport.h"
#include "tests/support/LocalGroupSupport.h"

namespace conversiontest {
namespace {

using telu::CConvertFB15toFB21;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

CWideString Win(const std::string& hostPath)
{
    std::string path = "C:" + hostPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return CWideString::FromUtf8(path);
}

// Records every per mille and answers cancel at one of them.
class Sink : public telu::IConvertProgressSink
{
public:
    int32_t OnProgress(uint32_t promille, int32_t& control) override
    {
        seen.push_back(promille);
        if (cancelAt >= 0 && promille == static_cast<uint32_t>(cancelAt))
            control = 1;
        return 0;
    }
    std::vector<uint32_t> seen;
    int cancelAt = -1;
};

// A callback that never writes its answer.
class SilentSink : public telu::IConvertProgressSink
{
public:
    int32_t OnProgress(uint32_t, int32_t&) override
    {
        ++calls;
        return 0;
    }
    int calls = 0;
};

fakedrusk::File MakeFile(int32_t id)
{
    fakedrusk::File f;
    f.id = id;
    f.name = u"track" + CWideString::FromUtf8(std::to_string(id)).ToU16String() + u".mp3";
    f.size = id * 10;
    return f;
}

class ConversionFake : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_instance.Start(); }
    static void TearDownTestSuite() { s_instance.Stop(); }
    static inline OwnInstance s_instance;

    void SetUp() override
    {
        state = FakeState();
        ASSERT_NE(nullptr, state) << "the fake conversion library did not load";
        state->Reset();
        folder = telu::test::MakeTempFolder("conv");
        state->location = CWideString::FromUtf8(folder + "/").ToU16String();
        database = folder + "/brenvo.fdb";
        std::ofstream(database) << "the old catalogue";
        // The library's catalogue folder is the one the old side reports.
        qzdba::CDBAccessMap::LogoutGlobalMap();
        legacytest::Machine(qzdba::kConfigKey).SetString(u"DBLocation", CWideString::FromUtf8(folder));
        platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(u"SOFTWARE\\BRENVO\\Common\\Database"),
                               platform::KEY_ALL_ACCESS, parent);
        if (parent.IsOpen())
            parent.DeleteTree(u"ConvRollback");
    }

    telu::ConversionEnvironment Environment()
    {
        telu::ConversionEnvironment env;
        env.libraryFolder = FAKE_DRUSK_FOLDER;
        env.pause = [this](std::chrono::milliseconds ms) { pauses.push_back(ms); };
        return env;
    }

    platform::HRESULT Convert(CConvertFB15toFB21& converter, telu::IConvertProgressSink* sink, bool testRun = false)
    {
        const CWideString trace = CWideString::FromUtf8(folder + "/dst.log");
        return converter.Convert(CWideString::FromUtf8(folder + "/src.log"), trace, sink, testRun, 4);
    }

    platform::HRESULT ConvertOnce(telu::IConvertProgressSink* sink = nullptr)
    {
        CConvertFB15toFB21 converter(Environment());
        return Convert(converter, sink);
    }

    // The rollback record's two values, naming host files.
    static void WriteRollbackRecord(const std::string& keptOld, const std::string& database)
    {
        platform::RegKey key;
        ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                               platform::KEY_ALL_ACCESS, key));
        ASSERT_EQ(0u, key.SetString(u"TempBackup", Win(keptOld)));
        ASSERT_EQ(0u, key.SetString(u"RegularPath", Win(database)));
    }

    static bool RollbackValue(const char16_t* name, CWideString& out)
    {
        platform::RegKey key;
        return platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                      platform::KEY_READ, key) == 0 &&
               key.GetString(name, out) == 0;
    }

    fakedrusk::State* state = nullptr;
    std::string folder;
    std::string database;
    std::vector<std::chrono::milliseconds> pauses;
    platform::RegKey parent;
};

void SeedSmallCatalogue(fakedrusk::State& s)
{
    s.extensions = {{u"mp3", 1, 4}, {u"", 0, 0}, {u"jpg", 0, 2}};
    // The child comes before its parent.
    fakedrusk::Category child{2, 1, u"Child", {1, 2, 3}, 0, {{101, {0.125f, 0.25f, 0.5f, 0.75f, 30.0f, 3}}}};
    fakedrusk::Category parent{1, 0, u"Parent", {}, 2, {}};
    s.categories = {child, parent};
    for (int32_t i = 0; i < 12; ++i)
        s.files.push_back(MakeFile(100 + i));
    s.files[1].categories = {2, 1};
    s.directories = {{7, u"\\Music\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0x10000},
                     {8, u"\\Net\\", 4, u"\\\\srv\\share\\", u"share", u"NTFS", 0, std::nullopt}};
    s.backups = {fakedrusk::Backup{111, std::nullopt, 7, u"C:\\Music\\track100.mp3", 132000000000000000ull}};
}

TEST_F(ConversionFake, ProgressComesInOrderAndTheFilesAreSwapped)
{
    SeedSmallCatalogue(*state);
    Sink sink;
    ASSERT_EQ(platform::S_OK, ConvertOnce(&sink));

    const std::vector<uint32_t>& p = sink.seen;
    ASSERT_GE(p.size(), 8u);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(0u, p[0]);
    EXPECT_EQ(0u, p[1]);  // the first login attempt
    for (uint32_t mark : {50u, 100u, 150u, 700u, 800u})
        EXPECT_NE(p.end(), std::find(p.begin(), p.end(), mark)) << mark;
    // The files between 200 and 700 (5 and 10 of 12), the directories
    // between 700 and 800, the backup records between 800 and 1000.
    EXPECT_NE(p.end(), std::find(p.begin(), p.end(), 408u));
    EXPECT_NE(p.end(), std::find(p.begin(), p.end(), 616u));
    EXPECT_LE(p.back(), 1000u);

    EXPECT_EQ("the old catalogue", ReadAll(folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_TRUE(Exists(database));
    EXPECT_NE("the old catalogue", ReadAll(database));
    EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb"));
    CWideString temp, regular;
    ASSERT_TRUE(RollbackValue(u"TempBackup", temp));
    ASSERT_TRUE(RollbackValue(u"RegularPath", regular));
    EXPECT_EQ(Win(folder + "/BRENVO_OLD_1_5.fdb"), temp);
    EXPECT_EQ(Win(database), regular);
    // One server serves both generations: the old side only logged out.
    EXPECT_EQ(0, state->removeServiceCalls);
    EXPECT_GE(state->logouts, 1);
    EXPECT_EQ(0, state->liveObjects);
}

TEST_F(ConversionFake, CancelAt150LeavesTheOldFileAndNoWorkingFile)
{
    SeedSmallCatalogue(*state);
    Sink sink;
    sink.cancelAt = 150;
    ASSERT_EQ(platform::E_ABORT, ConvertOnce(&sink));
    EXPECT_EQ(150u, sink.seen.back());
    EXPECT_EQ("the old catalogue", ReadAll(database));
    EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb"));
    EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    CWideString value;
    EXPECT_FALSE(RollbackValue(u"TempBackup", value));
    EXPECT_EQ(0, state->liveObjects);
}

TEST_F(ConversionFake, ACallbackThatLeavesItsAnswerUnsetNeverCancels)
{
    SeedSmallCatalogue(*state);
    SilentSink sink;
    EXPECT_EQ(platform::S_OK, ConvertOnce(&sink));
    EXPECT_GT(sink.calls, 8);
}

TEST_F(ConversionFake, LoginOutcomes)
{
    struct Case
    {
        int32_t busy;
        int32_t status;
        bool noSession;
        platform::HRESULT expected;
        int32_t logins;
    };
    for (const Case& c : {Case{50, 0, false, platform::E_PENDING, 50}, Case{49, 0, false, platform::S_OK, 50},
                          Case{0, static_cast<int32_t>(0x80000009), false, platform::E_FAIL, 1},
                          Case{0, QZDB15_NOT_FOUND, true, platform::E_FAIL, 1}})
    {
        SetUp();
        pauses.clear();
        state->busyLogins = c.busy;
        state->loginStatus = c.status;
        state->noSession = c.noSession;
        EXPECT_EQ(c.expected, ConvertOnce()) << c.busy << " " << c.status;
        EXPECT_EQ(c.logins, state->logins);
        EXPECT_EQ(static_cast<size_t>(c.busy), pauses.size());
        if (!pauses.empty())
        {
            EXPECT_EQ(std::chrono::milliseconds(500), pauses.front());
        }
    }
}

// A catalogue of the current generation is judged before the older
// library's login: where the older engine's server never answers (each
// login busy, as while the service starts the server both share), the
// conversion still says in its one line that nothing was converted, and
// the older login is never made.
TEST_F(ConversionFake, ACurrentCatalogueIsSaidBeforeTheOlderServerIsWaitedFor)
{
    for (const int32_t busy : {0, 50})
    {
        SCOPED_TRACE(busy);
        SetUp();
        const std::string line = "Nothing was converted: " + database + " is not of the older generation";
        pauses.clear();
        state->busyLogins = busy;
        telu::ConversionEnvironment env = Environment();
        env.generation = [](const CWideString&) { return 12; };
        CConvertFB15toFB21 converter(env);
        const int before = telutest::EventCount(line);
        EXPECT_EQ(platform::S_FALSE, Convert(converter, nullptr));
        EXPECT_EQ(telutest::EventCount(line), before + 1);
        EXPECT_EQ(0, state->logins);
        EXPECT_TRUE(pauses.empty());
    }
}

TEST_F(ConversionFake, NoLibraryFails)
{
    telu::ConversionEnvironment env = Environment();
    env.libraryFolder = telu::test::MakeTempFolder("nolib") + "/";
    CConvertFB15toFB21 converter(env);
    Sink sink;
    EXPECT_EQ(platform::E_FAIL, Convert(converter, &sink));
    EXPECT_EQ(std::vector<uint32_t>{0}, sink.seen);
    EXPECT_EQ(0, state->logins);
}

TEST_F(ConversionFake, FreeSpaceNeedsFourMillionAndHalfAgainTheDatabase)
{
    std::filesystem::resize_file(database, 100000000);
    for (const auto& [available, expected] : {std::pair<uint64_t, platform::HRESULT>{153999999, telu::STG_E_MEDIUMFULL},
                                              {154000000, telu::E_ABORT}})
    {
        telu::ConversionEnvironment env = Environment();
        CWideString asked;
        env.freeSpace = [&, available = available](const CWideString& f, uint64_t& out) {
            asked = f;
            out = available;
            return true;
        };
        CConvertFB15toFB21 converter(env);
        Sink sink;
        sink.cancelAt = 50;  // enough room: it goes on to the new database
        const std::string full = "The conversion of " + Win(database).ToUtf8() + " failed: the disk holding " +
                                 Win(folder + "/").ToUtf8() + " is full";
        const int before = telutest::EventCount(full);
        EXPECT_EQ(expected, Convert(converter, &sink)) << available;
        EXPECT_EQ(Win(folder + "/"), asked);
        EXPECT_EQ(expected == telu::STG_E_MEDIUMFULL ? 1 : 0, telutest::EventCount(full) - before);
    }
    // No answer about the volume: no check.
    telu::ConversionEnvironment env = Environment();
    env.freeSpace = [](const CWideString&, uint64_t&) { return false; };
    CConvertFB15toFB21 converter(env);
    Sink sink;
    sink.cancelAt = 50;
    EXPECT_EQ(telu::E_ABORT, Convert(converter, &sink));
}

TEST_F(ConversionFake, ADatabaseOfTheCurrentSchemaIsLeftAlone)
{
    std::filesystem::remove(database);
    qzdba::IQZDBAccess* access = nullptr;
    CWideString error;
    ASSERT_GE(qzdba::QZDBCreateAccess(&access, -1, nullptr, &error, qzdba::eNoFlags, Win(database)), 0)
        << error.ToUtf8();
    access->Logout();
    access->Release();
    const std::string before = ReadAll(database);
    SeedSmallCatalogue(*state);
    EXPECT_EQ(platform::S_FALSE, ConvertOnce());
    EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb"));
    CWideString value;
    EXPECT_FALSE(RollbackValue(u"TempBackup", value));
}

TEST_F(ConversionFake, FailedFilesBeyondTheToleranceFail)
{
    struct Case
    {
        int files;
        int failing;
        platform::HRESULT expected;
    };
    // 150 of 1000 is more than one in ten and at least 100; 99 of 100 is
    // fewer than 100 but more than half.
    for (const Case& c : {Case{1000, 150, platform::E_FAIL}, Case{1000, 99, platform::S_OK},
                          Case{100, 99, platform::E_FAIL}, Case{100, 50, platform::S_OK}})
    {
        SetUp();
        for (int i = 0; i < c.files; ++i)
        {
            state->files.push_back(MakeFile(1000 + i));
            state->files.back().requiredFails = i < c.failing;
        }
        CConvertFB15toFB21 converter(Environment());
        EXPECT_EQ(c.expected, Convert(converter, nullptr)) << c.files << " " << c.failing;
        EXPECT_EQ(c.files, converter.FilesProcessed());
        EXPECT_EQ(c.files - c.failing, converter.FilesSucceeded());
        EXPECT_EQ(c.expected == platform::S_OK ? "the old catalogue" : "the old catalogue",
                  ReadAll(c.expected == platform::S_OK ? folder + "/BRENVO_OLD_1_5.fdb" : database));
    }
}

TEST_F(ConversionFake, MalformedFilesAreCountedNotFailed)
{
    for (int i = 0; i < 10; ++i)
        state->files.push_back(MakeFile(100 + i));
    state->files[2].streamStart = -5;      // invalid stream markers
    state->files[3].directoryType = 2;     // a hard link to a file not in the catalogue
    state->files[3].directory = u"\\Music\\Links\\";
    CConvertFB15toFB21 converter(Environment());
    ASSERT_EQ(platform::S_OK, Convert(converter, nullptr));
    EXPECT_EQ(10, converter.FilesProcessed());
    EXPECT_EQ(10, converter.FilesSucceeded());
    EXPECT_EQ(2, converter.MalformedFiles());
    int32_t newId = 0;
    EXPECT_FALSE(converter.FindConvertedFile(102, newId));
    EXPECT_TRUE(converter.FindConvertedFile(104, newId));
}

TEST_F(ConversionFake, WithoutFilesDirectoriesAndBackupsAreStillCopied)
{
    state->directories = {{7, u"\\Music\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0},
                          {8, u"\\Video\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, std::nullopt}};
    state->backups = {fakedrusk::Backup{}, fakedrusk::Backup{}};
    CConvertFB15toFB21 converter(Environment());
    ASSERT_EQ(platform::S_OK, Convert(converter, nullptr));
    EXPECT_EQ(0, converter.FilesProcessed());
    int32_t id = 0;
    EXPECT_TRUE(converter.FindConvertedDirectory(7, id));
    EXPECT_TRUE(converter.FindConvertedDirectory(8, id));
    EXPECT_EQ(2, converter.BackupsProcessed());
    EXPECT_EQ(2, converter.BackupsSucceeded());
}

TEST_F(ConversionFake, OnlyTheDirectoryBelowAnExcludedOneIsSkipped)
{
    state->directories = {{1, u"\\Ex\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0x20},
                          {2, u"\\Ex\\Sub\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0},
                          {3, u"\\Other\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0}};
    CConvertFB15toFB21 converter(Environment());
    ASSERT_EQ(platform::S_OK, Convert(converter, nullptr));
    int32_t id = 0;
    EXPECT_TRUE(converter.FindConvertedDirectory(1, id));
    EXPECT_FALSE(converter.FindConvertedDirectory(2, id));
    EXPECT_TRUE(converter.FindConvertedDirectory(3, id));
}

TEST_F(ConversionFake, BackupRecordsFailUpToOneInFive)
{
    for (int failing : {1, 2})
    {
        SetUp();
        state->files = {MakeFile(100)};
        state->directories = {{7, u"\\Music\\", 1, u"C:\\", u"DATA", u"NTFS", 1234, 0}};
        state->backups.assign(3, fakedrusk::Backup{std::nullopt, 100, 0, u"", 132000000000000000ull});
        // A record of a file that was never converted, and one whose source
        // folder was not copied.
        state->backups.push_back(fakedrusk::Backup{std::nullopt, 999, 0, u"", 0});
        state->backups.push_back(failing == 2 ? fakedrusk::Backup{100, std::nullopt, 55, u"C:\\Gone\\a.mp3", 0}
                                              : fakedrusk::Backup{100, std::nullopt, 7, u"C:\\Music\\a.mp3", 0});
        CConvertFB15toFB21 converter(Environment());
        EXPECT_EQ(failing == 1 ? platform::S_OK : platform::E_FAIL, Convert(converter, nullptr)) << failing;
        EXPECT_EQ(5, converter.BackupsProcessed());
        EXPECT_EQ(5 - failing, converter.BackupsSucceeded());
    }
}

TEST_F(ConversionFake, AFailedRollbackRecordUndoesTheSwap)
{
    SeedSmallCatalogue(*state);
    telu::ConversionEnvironment env = Environment();
    env.writeRollbackValues = [](const CWideString&, const CWideString&) { return false; };
    {
        CConvertFB15toFB21 converter(env);
        EXPECT_EQ(platform::E_FAIL, Convert(converter, nullptr));
    }
    EXPECT_EQ("the old catalogue", ReadAll(database));
    EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb"));
    CWideString value;
    EXPECT_FALSE(RollbackValue(u"TempBackup", value));
    EXPECT_FALSE(RollbackValue(u"RegularPath", value));
}

TEST_F(ConversionFake, RollbackRestoresTheOldFileAndCommitDeletesIt)
{
    CConvertFB15toFB21 idle(Environment());
    EXPECT_FALSE(idle.RollbackConversion());  // no record: nothing changes
    EXPECT_EQ("the old catalogue", ReadAll(database));

    SeedSmallCatalogue(*state);
    ASSERT_EQ(platform::S_OK, ConvertOnce());
    EXPECT_TRUE(CConvertFB15toFB21(Environment()).RollbackConversion());
    EXPECT_EQ("the old catalogue", ReadAll(database));
    EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    platform::RegKey key;
    EXPECT_NE(0u, platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                         platform::KEY_READ, key));

    ASSERT_EQ(platform::S_OK, ConvertOnce());
    EXPECT_TRUE(CConvertFB15toFB21(Environment()).CommitConversion());
    EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_TRUE(Exists(database));
    EXPECT_NE(0u, platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                         platform::KEY_READ, key));
    EXPECT_FALSE(CConvertFB15toFB21(Environment()).CommitConversion());
}

// A rollback record whose values name other files than the catalogue's (a
// damaged or copied-in hive) makes no command move, rename or delete them:
// the files in the catalogue's folder decide, and one event line names both
// values. A login never reads the record.
TEST_F(ConversionFake, ARollbackRecordNamingOtherFilesMovesNothingOutsideTheCataloguesFolder)
{
    const std::string root = std::getenv("TELU_ROOT");
    const std::string below = root + "/elsewhere";
    const std::string above = std::filesystem::path(root).parent_path().string() + "/above-" +
                              std::to_string(::getpid());
    const std::string apart = telu::test::MakeTempFolder("apart");
    std::filesystem::create_directories(below);
    std::filesystem::create_directories(above);
    struct Case
    {
        const char* what;
        std::string keep, victim;
    };
    const Case cases[] = {
        {"a folder below the state root", below + "/keep.txt", below + "/victim.txt"},
        {"a folder above the state root", above + "/keep.txt", above + "/victim.txt"},
        {"two files in two folders", apart + "/keep.txt", folder + "-victim.txt"},
    };
    enum class Command
    {
        eConvert,
        eRollback,
        eCommit,
        eLogin,
    };
    const std::pair<Command, const char*> commands[] = {{Command::eConvert, "-convert"},
                                                        {Command::eRollback, "-RollbackConvert"},
                                                        {Command::eCommit, "-CommitConvert"},
                                                        {Command::eLogin, "a login"}};
    for (const Case& c : cases)
        for (const auto& [command, name] : commands)
        {
            SCOPED_TRACE(std::string(c.what) + ", " + name);
            SetUp();
            std::ofstream(c.keep, std::ios::trunc) << "keep";
            std::ofstream(c.victim, std::ios::trunc) << "victim";
            WriteRollbackRecord(c.keep, c.victim);
            const std::string line = "A conversion's rollback record names " + Win(c.keep).ToUtf8() + " and " +
                                     Win(c.victim).ToUtf8() + ", not the catalogue's files";
            const int before = telutest::EventCount(line);
            // The file the record calls the database is a converted catalogue.
            telu::ConversionEnvironment env = Environment();
            env.generation = [](const CWideString& path) { return path.Find(u"victim") >= 0 ? 11 : 0; };
            SeedSmallCatalogue(*state);
            switch (command)
            {
            case Command::eConvert:
            {
                CConvertFB15toFB21 converter(env);
                EXPECT_EQ(platform::S_OK, Convert(converter, nullptr));
                break;
            }
            case Command::eRollback:
                EXPECT_FALSE(CConvertFB15toFB21(env).RollbackConversion());
                break;
            case Command::eCommit:
                EXPECT_FALSE(CConvertFB15toFB21(env).CommitConversion());
                break;
            case Command::eLogin:
            {
                qzdba::IQZDBAccess* access = nullptr;
                CWideString error;
                qzdba::QZDBCreateAccess(&access, -1, nullptr, &error, qzdba::eOpenExisting, nullptr);
                if (access != nullptr)
                {
                    access->Logout();
                    access->Release();
                }
                qzdba::CDBAccessMap::LogoutGlobalMap();
                break;
            }
            }
            EXPECT_EQ("keep", ReadAll(c.keep));
            EXPECT_EQ("victim", ReadAll(c.victim));
            EXPECT_EQ(command == Command::eLogin ? 0 : 1, telutest::EventCount(line) - before);
            if (command == Command::eConvert)
            {
                // The catalogue's own conversion went ahead, the old rows kept.
                EXPECT_EQ("the old catalogue", ReadAll(folder + "/BRENVO_OLD_1_5.fdb"));
                CWideString kept;
                EXPECT_TRUE(RollbackValue(u"TempBackup", kept));
                EXPECT_EQ(Win(folder + "/BRENVO_OLD_1_5.fdb"), kept);
            }
            else if (command != Command::eLogin)
            {
                EXPECT_EQ("the old catalogue", ReadAll(database));
            }
            std::filesystem::remove(c.keep);
            std::filesystem::remove(c.victim);
        }
    std::filesystem::remove_all(below);
    std::filesystem::remove_all(above);
}

// An old side that reports another folder than the library's catalogue
// folder is not converted: its swap's record would name files no later
// command looks at.
TEST_F(ConversionFake, AnOldSideInAnotherFolderThanTheLibrarysIsNotConverted)
{
    const std::string other = telu::test::MakeTempFolder("otherside");
    std::ofstream(other + "/brenvo.fdb") << "another catalogue";
    state->location = CWideString::FromUtf8(other + "/").ToU16String();
    SeedSmallCatalogue(*state);
    const std::string line = "The older catalogue " + Win(other + "/brenvo.fdb").ToUtf8() +
                             " is not in the catalogue's folder " + Win(folder + "/").ToUtf8() +
                             ": it was not converted";
    const int before = telutest::EventCount(line);
    EXPECT_EQ(platform::E_FAIL, ConvertOnce());
    EXPECT_EQ(1, telutest::EventCount(line) - before);
    EXPECT_EQ("another catalogue", ReadAll(other + "/brenvo.fdb"));
    EXPECT_FALSE(Exists(other + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_FALSE(Exists(other + "/_tmp_conv_dst.fdb"));
    EXPECT_EQ("the old catalogue", ReadAll(database));
    CWideString value;
    EXPECT_FALSE(RollbackValue(u"TempBackup", value));
}

// A record naming the catalogue's files while neither is there: nothing is
// done, and the event names both files and the way out.
TEST_F(ConversionFake, ARecordNamingAMissingKeptFileNamesTheFilesAndTheCommands)
{
    WriteRollbackRecord(folder + "/BRENVO_OLD_1_5.fdb", database);
    std::filesystem::rename(database, folder + "/moved.fdb");
    const std::string line = "A conversion's rollback record names the old catalogue " +
                             Win(folder + "/BRENVO_OLD_1_5.fdb").ToUtf8() + " and " + Win(database).ToUtf8() +
                             ", and neither is there: nothing was changed. With the catalogue back under its name, "
                             "\"-CommitConvert\" or \"-RollbackConvert\" removes the record.";
    const int before = telutest::EventCount(line);
    SeedSmallCatalogue(*state);
    EXPECT_EQ(platform::E_FAIL, ConvertOnce());
    EXPECT_EQ(1, telutest::EventCount(line) - before);
    EXPECT_FALSE(Exists(database));
    // Back under its name, the stale record goes with the next command.
    std::filesystem::rename(folder + "/moved.fdb", database);
    EXPECT_FALSE(CConvertFB15toFB21(Environment()).CommitConversion());
    CWideString value;
    EXPECT_FALSE(RollbackValue(u"TempBackup", value));
    EXPECT_EQ("the old catalogue", ReadAll(database));
}

// The kept old file goes only once the converted catalogue is in place and
// no working file is left: beside a catalogue of the older generation it
// stays, whole, and the record with it.
TEST_F(ConversionFake, CommitKeepsTheOldFileBesideACatalogueThatIsNotTheConvertedOne)
{
    std::ofstream(folder + "/BRENVO_OLD_1_5.fdb") << "the old rows";
    WriteRollbackRecord(folder + "/BRENVO_OLD_1_5.fdb", database);
    telu::ConversionEnvironment env = Environment();
    env.generation = [](const CWideString&) { return 10; };
    EXPECT_FALSE(CConvertFB15toFB21(env).CommitConversion());
    EXPECT_EQ("the old rows", ReadAll(folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_EQ("the old catalogue", ReadAll(database));
    CWideString value;
    EXPECT_TRUE(RollbackValue(u"TempBackup", value));
}

// Fills the volume of `folder`, but for a little room, at the start of the
// copy.
class FillingSink : public telu::IConvertProgressSink
{
public:
    int32_t OnProgress(uint32_t promille, int32_t&) override
    {
        if (filled || folder.empty() || promille < 100)
            return 0;
        filled = true;
        struct statvfs volume{};
        if (::statvfs(folder.c_str(), &volume) != 0)
            return 0;
        const uint64_t room = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
        const uint64_t left = 64 * 1024;
        const int fd = ::open((folder + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0 && room > left)
            filled = ::posix_fallocate(fd, 0, static_cast<off_t>(room - left)) == 0;
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    std::string folder;
    bool filled = false;
};

// A conversion that fails once the categories are copied (they hold the new
// side's connection) and one that fills its volume: the working file goes
// with the converter, the old catalogue stays, no record is left.
TEST_F(ConversionFake, AFailedConversionLeavesNoWorkingFile)
{
    struct Case
    {
        const char* what;
        uint64_t volumeBytes;  // 0: no volume of its own
        int files;
        int failing;
        int titleLength;
    };
    for (const Case& c : {Case{"failed files", 0, 100, 99, 8}, Case{"full disk", 64u << 20, 600, 0, 400}})
    {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string mounted;
        if (c.volumeBytes != 0)
        {
            // A small volume of its own, as the server's account reaches the
            // folder it covers.
            struct stat st{};
            ASSERT_EQ(0, ::stat(folder.c_str(), &st));
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
            const std::string data = "size=" + std::to_string(c.volumeBytes) + ",mode=" + mode +
                                     ",uid=" + std::to_string(st.st_uid) + ",gid=" + std::to_string(st.st_gid);
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, data.c_str()) != 0)
                GTEST_SKIP() << "a small volume cannot be mounted here: " << std::strerror(errno);
            mounted = folder;
            std::ofstream(database) << "the old catalogue";
        }
        SeedSmallCatalogue(*state);
        state->files.clear();
        for (int i = 0; i < c.files; ++i)
        {
            state->files.push_back(MakeFile(1000 + i));
            state->files.back().requiredFails = i < c.failing;
            state->files.back().title = std::u16string(static_cast<size_t>(c.titleLength), u'x') +
                                        CWideString::FromUtf8(std::to_string(i)).ToU16String();
            state->files.back().categories = {2, 1};
        }
        telu::ConversionEnvironment env = Environment();
        env.freeSpace = [](const CWideString&, uint64_t& out) {
            out = uint64_t{1} << 40;  // the volume's answer is not what fails here
            return true;
        };
        // Once the new database is made, the volume is filled up to a little
        // room: it runs out while the files are copied.
        FillingSink sink;
        sink.folder = mounted;
        platform::HRESULT result = platform::S_OK;
        int32_t processed = 0;
        {
            CConvertFB15toFB21 converter(env);
            result = Convert(converter, &sink);
            processed = converter.FilesProcessed();
        }
        // A full disk is said as such, in the status and in one event line.
        const std::string full = "The conversion of " + Win(database).ToUtf8() + " failed: the disk holding " +
                                 Win(folder + "/").ToUtf8() + " is full";
        EXPECT_EQ(mounted.empty() ? platform::E_FAIL : telu::STG_E_MEDIUMFULL, result);
        EXPECT_EQ(mounted.empty() ? 0 : 1, telutest::EventCount(full));
        if (!mounted.empty())
        {
            EXPECT_TRUE(sink.filled);
            EXPECT_GT(processed, 0);
        }
        EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb"));
        EXPECT_EQ("the old catalogue", ReadAll(database));
        EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
        CWideString value;
        EXPECT_FALSE(RollbackValue(u"TempBackup", value));
        if (!mounted.empty())
        {
            qzdba::CDBAccessMap::LogoutGlobalMap();
            EXPECT_EQ(0, ::umount2(mounted.c_str(), MNT_DETACH)) << std::strerror(errno);
        }
    }
}

// A catalogue folder configured without a drive ("." here) would be taken
// from the current folder of whoever runs the program: the install step then
// moved an uninstalled catalogue found there under the database's name, in
// that folder. Nothing of the current folder is touched.
TEST_F(ConversionFake, ACatalogueFolderWithoutADriveNeverReachesTheCurrentFolder)
{
    const std::string current = telu::test::MakeTempFolder("current");
    std::ofstream(current + "/UninstalledDB21.FDB") << "an uninstalled catalogue";
    legacytest::Machine(qzdba::kConfigKey).SetString(u"DBLocation", u".");
    qzdba::CDBAccessMap::LogoutGlobalMap();
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(current);
    {
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        core.FixDatabaseOnInstall();
        QzOSAL::QzPath path;
        if (qzdba::QZDBGetDatabaseFilePath(path) >= 0)
        {
            EXPECT_FALSE(platform::IsRelativeToCurrentFolder(path.GetPath())) << path.GetPath().ToUtf8();
        }
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();
    std::filesystem::current_path(saved);
    legacytest::Machine(qzdba::kConfigKey).DeleteValue(u"DBLocation");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(current))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"UninstalledDB21.FDB"}, names);
    EXPECT_EQ("an uninstalled catalogue", ReadAll(current + "/UninstalledDB21.FDB"));
}

TEST_F(ConversionFake, TheTestRunReportHasTheExactTexts)
{
    for (int i = 0; i < 10; ++i)
        state->files.push_back(MakeFile(100 + i));
    state->files[0].requiredFails = true;
    state->files[1].streamStart = -5;
    state->backups = {fakedrusk::Backup{std::nullopt, 999, 0, u"", 0}, fakedrusk::Backup{}, fakedrusk::Backup{},
                      fakedrusk::Backup{}, fakedrusk::Backup{}};
    CConvertFB15toFB21 converter(Environment());
    const platform::HRESULT result = Convert(converter, nullptr, true);
    ASSERT_EQ(platform::S_OK, result);
    EXPECT_EQ(state->removeServiceCalls, 0);
    EXPECT_EQ(u"Conversion successfully.\n* Processed 10 files ( in 2.5 sec. --> 4 files per second)"
              u"\nWARNING: 1 files failed!\nWARNING: backups failed!\nSKIPPED: 1 maleformed files",
              telu::ConversionSummary(result, converter, 2500).ToU16String());
    EXPECT_EQ(u"Database conversion failed!!!\n* Processed 10 files ( in 0.0 sec. --> 10000 files per second)"
              u"\nWARNING: 1 files failed!\nWARNING: backups failed!\nSKIPPED: 1 maleformed files",
              telu::ConversionSummary(platform::E_FAIL, converter, 0).ToU16String());

    platform::SYSTEMTIME now{};
    now.wYear = 2026;
    now.wMonth = 3;
    now.wDay = 7;
    now.wHour = 9;
    now.wMinute = 5;
    const CWideString xp(u"WinXP"), unnamed;
    EXPECT_EQ(u"\n************************************************\nComputer :HOST\nOS: WinXP\n"
              u"Date: 2026/3/7 9:5\nsummary\n\n************************************************\n",
              telu::ConversionReport(u"HOST", &xp, now, u"summary").ToU16String());
    // A release without a name keeps its line; an unreadable version has none.
    EXPECT_EQ(u"\n************************************************\nComputer :HOST\nOS: \n"
              u"Date: 2026/3/7 9:5\nsummary\n\n************************************************\n",
              telu::ConversionReport(u"HOST", &unnamed, now, u"summary").ToU16String());
    EXPECT_EQ(u"\n************************************************\nComputer :HOST\n"
              u"Date: 2026/3/7 9:5\nsummary\n\n************************************************\n",
              telu::ConversionReport(u"HOST", nullptr, now, u"summary").ToU16String());
    struct Os
    {
        uint32_t major, minor, build;
        const char16_t* name;
    };
    for (const Os& os : {Os{5, 1, 2600, u"WinXP"}, Os{5, 1, 2601, u"WinDotNetServer"}, Os{5, 0, 2195, u"Win2000"},
                         Os{6, 0, 6000, u"WinVista"}, Os{6, 1, 7601, u""}, Os{5, 2, 3790, u""},
                         Os{10, 0, 0x10000 + 19041, u"unexpected, Microsoft Win32s 10.0 (Build 19041)"},
                         Os{4, 10, 1998, u"unexpected, Microsoft Win32s 4.10 (Build 1998)"}})
        EXPECT_EQ(std::u16string(os.name), telu::ConversionOsName(os.major, os.minor, os.build).ToU16String())
            << os.major << "." << os.minor << " " << os.build;
    EXPECT_EQ(u"TestOut_HOST_2026-03-07_09.05.txt", telu::ConversionReportFileName(u"HOST", now).ToU16String());

    const std::string reports = telu::test::MakeTempFolder("reports");
    ASSERT_TRUE(telu::AppendConversionReport(reports, u"first"));
    ASSERT_TRUE(telu::AppendConversionReport(reports, u"second"));
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(reports))
    {
        EXPECT_EQ(0u, entry.path().filename().string().find("TestOut_"));
        all += ReadAll(entry.path().string());
    }
    EXPECT_NE(std::string::npos, all.find("\nfirst\n\n****"));
    EXPECT_NE(std::string::npos, all.find("\nsecond\n\n****"));
    EXPECT_NE(std::string::npos, all.find("Computer :"));
    // The configured Windows version (6.1 unless configured otherwise), never
    // the kernel's.
    EXPECT_NE(std::string::npos, all.find("\nOS: \nDate: "));
    EXPECT_EQ(std::string::npos, all.find("Linux"));
}

// The conversion swaps the catalogue's files only once it holds the
// keeper's lock: held by another once the rows are converted, the swap
// waits, and the conversion ends once the lock is free.
TEST_F(ConversionFake, TheSwapWaitsForTheCataloguesKeeper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    SeedSmallCatalogue(*state);
    struct LockBeforeTheSwap : Sink
    {
        int32_t OnProgress(uint32_t promille, int32_t& control) override
        {
            if (promille >= 800 && !held)
            {
                held = std::make_unique<telu::test::HeldKeeperLock>(lock);
                taken = held->Held();
            }
            return Sink::OnProgress(promille, control);
        }
        std::string lock;
        std::unique_ptr<telu::test::HeldKeeperLock> held;
        std::atomic<bool> taken{false};
    } sink;
    sink.lock = folder + "/Catalogue.lock";
    std::atomic<bool> done{false};
    platform::HRESULT result = platform::E_FAIL;
    std::thread run([&] {
        result = ConvertOnce(&sink);
        done = true;
    });
    EXPECT_TRUE(telu::test::WaitFor([&] { return sink.taken.load() || done.load(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(telu::test::WaitsForLock(sink.lock, [&] { return done.load(); })) << "it swapped without the lock";
    if (sink.taken.load())
        sink.held->Release();
    run.join();
    EXPECT_EQ(platform::S_OK, result);
    EXPECT_EQ("the old catalogue", ReadAll(folder + "/BRENVO_OLD_1_5.fdb"));
}

// A swap that finds either catalogue file held by another process past its
// wait moves nothing and says so in one line naming the file and its
// holder: the old catalogue stays under its name, the converted one at its
// working name, and no rollback record is left.
TEST_F(ConversionFake, ASwapThatFindsACatalogueFileHeldNamesTheHolderAndMovesNothing)
{
    const std::string working = folder + "/_tmp_conv_dst.fdb";
    const std::string events = platform::EventLogPath(u"Telu");
    for (const std::string& heldPath : {database, working})
    {
        SCOPED_TRACE(heldPath);
        SeedSmallCatalogue(*state);
        std::unique_ptr<telu::test::HeldFile> holder;
        telu::ConversionEnvironment env = Environment();
        env.fileReleaseLimit = std::chrono::milliseconds(500);
        env.beforeSwap = [&] { holder = std::make_unique<telu::test::HeldFile>(heldPath, O_RDONLY); };
        const size_t before = Exists(events) ? std::filesystem::file_size(events) : 0;
        {
            CConvertFB15toFB21 converter(env);
            EXPECT_EQ(platform::E_FAIL, Convert(converter, nullptr));
            ASSERT_TRUE(holder && holder->pid > 0) << "the holder could not open the file";
            EXPECT_EQ("the old catalogue", ReadAll(database));
            EXPECT_TRUE(Exists(working)) << "the converted catalogue is kept until the conversion ends";
            EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
            CWideString value;
            EXPECT_FALSE(RollbackValue(u"TempBackup", value));
            EXPECT_FALSE(RollbackValue(u"RegularPath", value));
            holder->Release();
        }
        const std::string logged = ReadAll(events).substr(before);
        const std::string line = "The converted catalogue did not take the place of " + Win(database).ToUtf8() +
                                 ": " + Win(heldPath).ToUtf8() + " is held by process " +
                                 std::to_string(holder->pid) + " (account root (0), running ";
        size_t count = 0;
        for (size_t at = logged.find("did not take the place of"); at != std::string::npos;
             at = logged.find("did not take the place of", at + 1))
            ++count;
        EXPECT_EQ(1u, count) << logged;
        const size_t at = logged.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << logged;
        EXPECT_NE(logged.find("; the old catalogue stays under its name", at), std::string::npos) << logged;
        EXPECT_EQ("the old catalogue", ReadAll(database));
        EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb"));
    }
}

// A rollback that finds the kept old catalogue held rolls nothing back and
// says so, naming the holder: it is never taken for no conversion to roll
// back (the command then says it failed). Once let go, it rolls back.
TEST_F(ConversionFake, ARollbackThatFindsTheKeptCatalogueHeldSaysWhyAndMovesNothing)
{
    SeedSmallCatalogue(*state);
    ASSERT_EQ(platform::S_OK, ConvertOnce());
    const std::string converted = ReadAll(database);
    const std::string kept = folder + "/BRENVO_OLD_1_5.fdb";
    ASSERT_EQ("the old catalogue", ReadAll(kept));
    const std::string events = platform::EventLogPath(u"Telu");
    const size_t before = Exists(events) ? std::filesystem::file_size(events) : 0;
    telu::test::HeldFile holder(kept, O_RDONLY);
    ASSERT_GT(holder.pid, 0);
    telu::ConversionEnvironment env = Environment();
    env.fileReleaseLimit = std::chrono::milliseconds(500);
    {
        CConvertFB15toFB21 converter(env);
        EXPECT_FALSE(converter.RollbackConversion());
        const std::string failure = converter.RollbackFailure().ToUtf8();
        EXPECT_NE(failure.find("process " + std::to_string(holder.pid) + " (account root (0), running "),
                  std::string::npos)
            << failure;
        const std::string logged = ReadAll(events).substr(before);
        EXPECT_NE(logged.find("The conversion was not rolled back: " + failure), std::string::npos) << logged;
    }
    EXPECT_EQ(converted, ReadAll(database));
    EXPECT_EQ("the old catalogue", ReadAll(kept));
    CWideString value;
    EXPECT_TRUE(RollbackValue(u"TempBackup", value)) << "the record of the conversion was dropped";
    holder.Release();
    CConvertFB15toFB21 again(Environment());
    EXPECT_TRUE(again.RollbackConversion());
    EXPECT_TRUE(again.RollbackFailure().IsEmpty());
    EXPECT_EQ("the old catalogue", ReadAll(database));
    EXPECT_FALSE(Exists(kept));
}

// The old side's login makes a missing catalogue and moves it into place:
// it runs inside the catalogue's keeper, whose lock no other description
// can take meanwhile.
TEST_F(ConversionFake, TheOldSidesLoginRunsInsideTheCataloguesKeeper)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the keeper's lock is root's";
    SeedSmallCatalogue(*state);
    static std::string s_lock;
    static int s_logins, s_unlocked;
    s_lock = folder + "/Catalogue.lock";
    s_logins = s_unlocked = 0;
    state->onLogin = [] {
        ++s_logins;
        if (telu::test::HeldKeeperLock(s_lock).Held())
            ++s_unlocked;
    };
    EXPECT_EQ(platform::S_OK, ConvertOnce());
    EXPECT_GE(s_logins, 1);
    EXPECT_EQ(0, s_unlocked) << "the old side logged in without the keeper's lock";
}

// The older generation's backups are those the conversion judged as it
// swapped the files, and a commit deletes only those, each only as judged:
// one swapped for another file before its delete, or written in place
// since at the same size (its write time set back, too), is left, said in
// one line; a link or a fifo the server's account put in the backups'
// folder (it may make names there) is never followed, opened or deleted,
// and a backup written after the swap is this library's own.
TEST_F(ConversionFake, TheOlderGenerationsBackupsAreDeletedOnlyAsJudged)
{
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    if (::geteuid() != 0 || !server.exists)
        GTEST_SKIP() << "needs root and the server's account";
    const std::string backups = folder + "/DBBackup";
    ASSERT_EQ(0, ::mkdir(backups.c_str(), 0700));
    ASSERT_EQ(0, ::chown(backups.c_str(), 0, server.gid));
    ASSERT_EQ(0, ::chmod(backups.c_str(), 01731));
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    const auto write = [&](const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        return ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const std::string judged = backups + "/BRENVO_1.FBK";
    const std::string swapped = backups + "/BRENVO_2.FBK";
    const std::string link = backups + "/BRENVO_3.FBK";
    const std::string fifo = backups + "/BRENVO_4.FBK";
    const std::string rewritten = backups + "/BRENVO_5.FBK";
    const std::string own = backups + "/BRENVO_6.FBK";
    const std::string rootsFile = folder + "/roots.file";
    ASSERT_TRUE(write(judged, "old generation"));
    ASSERT_TRUE(write(swapped, "old generation"));
    ASSERT_TRUE(write(rewritten, "old generation"));
    ASSERT_TRUE(write(rootsFile, "root's own"));
    const telu::test::Account account{server.uid, server.gid, {}};
    ASSERT_EQ(0, telu::test::AsAccount(account, [&] {
                  return ::symlink(rootsFile.c_str(), link.c_str()) == 0 && ::mkfifo(fifo.c_str(), 0666) == 0 &&
                                 ::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 ::utimensat(AT_FDCWD, fifo.c_str(), old, 0) == 0
                             ? 0
                             : 1;
              }));
    SeedSmallCatalogue(*state);
    ASSERT_EQ(platform::S_OK, ConvertOnce());
    // Written after the swap, as a backup of the converted catalogue.
    ASSERT_TRUE(write(own, "current rows!!"));
    // Rewritten in place at the same size, its write time set back: only
    // its change time tells. File times come from the kernel's coarse
    // clock: the write comes in a later tick than the judgement.
    struct stat listed{};
    ASSERT_EQ(0, ::stat(rewritten.c_str(), &listed));
    const auto later = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > listed.st_ctim.tv_sec ||
               (now.tv_sec == listed.st_ctim.tv_sec && now.tv_nsec > listed.st_ctim.tv_nsec);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!later() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(later());
    std::fstream(rewritten, std::ios::in | std::ios::out | std::ios::binary) << "current rows!!";
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, rewritten.c_str(), old, 0));
    // Another file of the same size and age takes the name of one backup
    // before the first delete.
    // Each delete comes while the catalogue's keeper holds its lock: another
    // description cannot take it then.
    static std::string s_swapped, s_lock;
    static std::atomic<int> s_unlocked;
    s_swapped = swapped;
    s_lock = folder + "/Catalogue.lock";
    s_unlocked = 0;
    qzdba::CCatalogueKeeper::SetStepHook([](int step) {
        if (step != 2)
            return;
        if (telu::test::HeldKeeperLock(s_lock).Held())
            ++s_unlocked;
        if (s_swapped.empty())
            return;
        std::ofstream(s_swapped + ".new") << "current rows!!";
        const timespec times[2] = {{946684800, 0}, {946684800, 0}};
        ::utimensat(AT_FDCWD, (s_swapped + ".new").c_str(), times, 0);
        std::filesystem::rename(s_swapped + ".new", s_swapped);
        s_swapped.clear();
    });
    const std::string events = platform::EventLogPath(u"Telu");
    const size_t before = Exists(events) ? std::filesystem::file_size(events) : 0;
    auto committed = std::async(std::launch::async, [&] { return CConvertFB15toFB21(Environment()).CommitConversion(); });
    const bool ended = committed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    qzdba::CCatalogueKeeper::SetStepHook(nullptr);
    if (!ended)
    {
        ADD_FAILURE() << "the commit waits at the fifo";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_TRUE(committed.get());
    EXPECT_EQ(0, s_unlocked.load()) << "deleted without the catalogue keeper's lock";
    EXPECT_FALSE(Exists(judged));
    EXPECT_EQ("current rows!!", ReadAll(swapped));
    EXPECT_EQ("current rows!!", ReadAll(rewritten));
    EXPECT_EQ("current rows!!", ReadAll(own));
    EXPECT_EQ("root's own", ReadAll(rootsFile));
    struct stat st{};
    EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link is gone";
    EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the fifo is gone";
    const std::string logged = ReadAll(events).substr(before);
    for (const auto& [path, why] : {std::pair{swapped, "another file took its name since it was judged"},
                                    std::pair{rewritten, "it was written since it was judged"}})
    {
        const std::string line = "The older generation's backup " + path + " is left: " + why;
        size_t count = 0;
        for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1))
            ++count;
        EXPECT_EQ(1u, count) << line << "\n" << logged;
    }
    EXPECT_EQ(logged.find("BRENVO_3.FBK"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("BRENVO_4.FBK"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("BRENVO_6.FBK"), std::string::npos) << logged;
}

// With no conversion to commit or roll back, neither command deletes or
// moves a backup, however old: this library's own backups carry the same
// names as the older generation's, and a restore makes the catalogue anew.
// A conversion that converts nothing says why and leaves nothing for a
// commit to delete.
TEST_F(ConversionFake, WithoutAConversionNoBackupIsDeleted)
{
    const std::string backups = folder + "/DBBackup";
    ASSERT_TRUE(std::filesystem::create_directory(backups));
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    for (const char* name : {"/BRENVO_1.FBK", "/BRENVO_2007_01_01_0.FBK"})
    {
        std::ofstream(backups + name) << "a backup";
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (backups + name).c_str(), old, 0));
    }
    const auto kept = [&] {
        return Exists(backups + "/BRENVO_1.FBK") && Exists(backups + "/BRENVO_2007_01_01_0.FBK");
    };
    EXPECT_FALSE(CConvertFB15toFB21(Environment()).CommitConversion());
    EXPECT_TRUE(kept());
    EXPECT_FALSE(CConvertFB15toFB21(Environment()).RollbackConversion());
    EXPECT_TRUE(kept());

    // A catalogue of the current generation: nothing converted, one line.
    SeedSmallCatalogue(*state);
    const std::string events = platform::EventLogPath(u"Telu");
    const size_t before = Exists(events) ? std::filesystem::file_size(events) : 0;
    telu::ConversionEnvironment env = Environment();
    env.generation = [](const CWideString&) { return 12; };
    CConvertFB15toFB21 converter(env);
    EXPECT_EQ(platform::S_FALSE, Convert(converter, nullptr));
    const std::string logged = ReadAll(events).substr(before);
    EXPECT_NE(logged.find("Nothing was converted: " + database + " is not of the older generation"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(CConvertFB15toFB21(env).CommitConversion());
    EXPECT_TRUE(kept());
}

}  // namespace
}  // namespace conversiontest
