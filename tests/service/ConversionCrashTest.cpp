// The conversion stopped by SIGKILL at each step of its file swap, in a
// process of its own with the real conversion library, as a crash or a power
// cut stops it. Afterwards the program's "-convert" (on the folder the crash
// left) and "-RollbackConvert" (on a copy of it) must each lead to a whole
// catalogue under the database's name: the new one with every converted row,
// or the old one byte for byte, and never an empty catalogue in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/Conversion.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/service/ConversionSupport.h"
#include "tests/support/Sanitized.h"

using namespace telutest;

namespace {

CWideString Win(const std::string& hostPath)
{
    std::string path = "C:" + hostPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return CWideString::FromUtf8(path);
}

bool Exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

struct Record
{
    bool present = false;
    CWideString keptOld, database;
};

Record ReadRecord()
{
    Record record;
    platform::RegKey key;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                               platform::KEY_READ, key) == 0)
    {
        const bool kept = key.GetString(u"TempBackup", record.keptOld) == 0;
        const bool database = key.GetString(u"RegularPath", record.database) == 0;
        record.present = kept || database;
    }
    return record;
}

void WriteRecord(const CWideString& keptOld, const CWideString& database)
{
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                           platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetString(u"TempBackup", keptOld));
    ASSERT_EQ(0u, key.SetString(u"RegularPath", database));
}

void DeleteRecord()
{
    platform::RegKey parent;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(u"SOFTWARE\\BRENVO\\Common\\Database"),
                               platform::KEY_ALL_ACCESS, parent) == 0)
        parent.DeleteTree(u"ConvRollback");
}

telu::test::ProgramResult RunKeyword(const std::string& keyword)
{
    return telu::test::RunProgram({Program(), keyword}, {}, {"ASAN_OPTIONS=detect_leaks=0"});
}

class ConversionCrash : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_own.Start();
        s_template = telu::test::MakeTempFolder("template");
        SetDatabaseFolder(s_template);
        const std::string library = ProgramFolder() + "Drusk.dll";
        const telu::test::ProgramResult made =
            telu::test::RunProgram({MAKE_OLD_CATALOGUE, library, s_template + "/made.log"});
        if (made.exitCode != 0)
        {
            s_failure = "old catalogue: " + made.output;
            return;
        }
        const telu::test::ProgramResult seeded = s_own.RunSeed(s_template + "/brenvo.fdb", legacytest::SeedScript());
        if (seeded.exitCode != 0)
            s_failure = "seed: " + seeded.output;
    }
    static void TearDownTestSuite()
    {
        DeleteRecord();
        s_own.Stop();
    }
    void SetUp() override
    {
        ASSERT_EQ("", s_failure);
        DeleteRecord();
    }

    static std::string ProgramFolder() { return std::filesystem::path(Program()).parent_path().string() + "/"; }
    static void SetDatabaseFolder(const std::string& folder)
    {
        qzdba::CDBAccessMap::LogoutGlobalMap();
        legacytest::Machine(qzdba::kConfigKey).SetString(u"DBLocation", CWideString::FromUtf8(folder));
    }
    // A fresh folder holding a copy of the old catalogue, as the server's
    // account owns it.
    static std::string CopyOfTemplate(const std::string& prefix)
    {
        const std::string folder = telu::test::MakeTempFolder(prefix);
        CopyDatabaseFiles(s_template, folder);
        return folder;
    }
    static void CopyDatabaseFiles(const std::string& from, const std::string& to)
    {
        for (const auto& entry : std::filesystem::directory_iterator(from))
        {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".fdb")
                continue;
            const auto copied = telu::test::RunProgram({"cp", "-a", entry.path().string(), to + "/" + name});
            ASSERT_EQ(0, copied.exitCode) << copied.output;
        }
    }
    // The files of a conversion in `folder`, for a failure's message.
    static std::string Listing(const std::string& folder)
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            text += " " + entry.path().filename().string();
        const Record record = ReadRecord();
        if (record.present)
            text += " | record " + record.keptOld.ToUtf8() + " , " + record.database.ToUtf8();
        return text;
    }
    // The rows of the catalogue under the database's name in `folder`:
    // -1 when the current library refuses it as the older generation.
    static int64_t NewRows(const std::string& folder)
    {
        SetDatabaseFolder(folder);
        int64_t rows = -1;
        {
            conversiontest::Catalogue catalogue;
            if (catalogue.status == static_cast<int32_t>(0x80000029))
                rows = -1;
            else if (catalogue.status < 0)
                rows = -2;
            else
                rows = static_cast<int64_t>(catalogue.Files().size());
        }
        qzdba::CDBAccessMap::LogoutGlobalMap();
        return rows;
    }

    // The files of an older catalogue, counted by the server (which a
    // login of the current library has started): -1 when it cannot be read.
    static int64_t OldRows(const std::string& database)
    {
        if (!Exists(database))
            return -1;
        const telu::test::ProgramResult counted = s_own.RunSeed(database, "SELECT 'rows=' || COUNT(*) FROM T_Files;\n");
        const size_t at = counted.output.find("rows=");
        if (counted.exitCode != 0 || at == std::string::npos)
            return -1;
        return std::atoll(counted.output.c_str() + at + 5);
    }

    static inline conversiontest::OwnInstance s_own;
    static inline std::string s_template, s_failure;
};

TEST_F(ConversionCrash, KilledAtEachStepOfTheSwapConvertAndRollbackBothLeadToAWholeCatalogue)
{
    const int64_t oldRows = OldRows(s_template + "/brenvo.fdb");
    ASSERT_GT(oldRows, 0);
    // Killed after the last rename first: its catalogue is what a
    // conversion that nobody stopped brings across.
    int64_t converted = -1;
    struct Step
    {
        int step;
        const char* where;
    };
    for (const Step& s : {Step{telu::eSwapDone, "after the renames"}, Step{0, "before the swap"},
                          Step{telu::eSwapRecordWritten, "record written"}, Step{telu::eSwapOldKept, "between the renames"}})
    {
        SCOPED_TRACE(s.where);
        DeleteRecord();
        const std::string folder = CopyOfTemplate("killed");
        SetDatabaseFolder(folder);
        const auto killed = telu::test::RunProgram(
            {CONVERSION_KILL, std::to_string(s.step), ProgramFolder(), folder + "/"}, {}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(-1, killed.exitCode) << killed.output << conversiontest::ConversionLogs();
        const Record record = ReadRecord();
        EXPECT_EQ(s.step > 0, record.present) << Listing(folder);
        if (s.step == telu::eSwapDone)
        {
            converted = NewRows(folder);
            ASSERT_GT(converted, 0) << Listing(folder);
        }

        // The copy that is rolled back.
        const std::string copy = telu::test::MakeTempFolder("copy");
        CopyDatabaseFiles(folder, copy);

        // "-convert" again where it stopped: the new catalogue with every
        // row, and the way back still open.
        SetDatabaseFolder(folder);
        const auto again = RunKeyword("-convert");
        ASSERT_EQ(0, again.exitCode) << again.output;
        EXPECT_EQ(converted, NewRows(folder)) << Listing(folder) << conversiontest::ConversionLogs();
        EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb")) << Listing(folder);
        EXPECT_EQ(oldRows, OldRows(folder + "/BRENVO_OLD_1_5.fdb")) << Listing(folder);
        const Record after = ReadRecord();
        EXPECT_EQ(Win(folder + "/BRENVO_OLD_1_5.fdb"), after.keptOld);
        EXPECT_EQ(Win(folder + "/brenvo.fdb"), after.database);

        // "-RollbackConvert" on the copy, its record naming it: the old
        // catalogue with every row under the database's name.
        DeleteRecord();
        if (record.present)
            WriteRecord(Win(copy + "/BRENVO_OLD_1_5.fdb"), Win(copy + "/brenvo.fdb"));
        SetDatabaseFolder(copy);
        ASSERT_EQ(0, RunKeyword("-RollbackConvert").exitCode);
        EXPECT_EQ(-1, NewRows(copy)) << "the older generation under the name" << Listing(copy);
        EXPECT_EQ(oldRows, OldRows(copy + "/brenvo.fdb")) << Listing(copy);
        EXPECT_FALSE(Exists(copy + "/BRENVO_OLD_1_5.fdb")) << Listing(copy);
        if (s.step > 0)
        {
            EXPECT_FALSE(Exists(copy + "/_tmp_conv_dst.fdb")) << Listing(copy);
        }
        EXPECT_FALSE(ReadRecord().present) << Listing(copy);
    }
}

namespace {

// The kill tool's step that stops the conversion while it copies the files.
constexpr int kDuringTheCopy = 100;

// A folder's files by name and inode: what a command created, deleted or
// renamed. The catalogue keeper's lock file is no catalogue's file.
std::map<std::string, uint64_t> Files(const std::string& folder)
{
    std::map<std::string, uint64_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() &&
            entry.path().filename().string() != CWideString(qzdba::kKeeperLockFileName).ToUtf8())
        {
            struct stat st{};
            ::stat(entry.path().c_str(), &st);
            files[entry.path().filename().string()] = st.st_ino;
        }
    return files;
}

// What the administrator types after a kill; "login" is any login of the
// current library, as the service makes at its start.
enum class Next
{
    eRegister,
    eLogin,
    eConvert,
    eCommit,
    eRollback,
};

// The next commands the sanitizers' run makes after a kill at `step`. The
// count after each command opens the catalogue at the name, so a login of
// its own is made only where no catalogue is there to open.
bool SanitizedNext(int step, Next next)
{
    switch (step)
    {
    case kDuringTheCopy:
        return next == Next::eConvert || next == Next::eRollback;
    case telu::eSwapOldKept:
        return next == Next::eRegister || next == Next::eLogin || next == Next::eCommit;
    default:  // after the renames, before the swap
        return next == Next::eCommit;
    }
}

}  // namespace

TEST_F(ConversionCrash, KilledAtAnyStepThenAnyNextCommandKeepsTheRowsAndNeverUsesAnEmptyCatalogue)
{
    const int64_t oldRows = OldRows(s_template + "/brenvo.fdb");
    ASSERT_GT(oldRows, 0);
    int64_t converted = -1;
    const std::pair<Next, const char*> commands[] = {
        {Next::eRegister, "-register (and the service's start)"},
        {Next::eLogin, "a login"},
        {Next::eConvert, "-convert"},
        {Next::eCommit, "-CommitConvert"},
        {Next::eRollback, "-RollbackConvert"},
    };
    const auto run = [](Next next) {
        switch (next)
        {
        case Next::eRegister:
            // Registered, the service starts; stopped again, with its registry
            // guard off and the instance as the suite set it.
            RunKeyword("-register");
            RunKeyword("-shutdowntelu");
            EXPECT_TRUE(WaitServiceState(platform::SERVICE_STOPPED));
            legacytest::Machine(telu::kTeluKey).SetDword(u"WatchRegistry", 0);
            legacytest::Machine(qzdba::kDatabaseKey)
                .SetString(u"DefaultInstance", CWideString::FromUtf8(s_own.folder + "/"));
            qzdba::CDBAccessMap::LogoutGlobalMap();
            break;
        case Next::eLogin:
        {
            qzdba::IQZDBAccess* access = nullptr;
            CWideString error;
            qzdba::QZDBCreateAccess(&access, -1, nullptr, &error, qzdba::eNoFlags, nullptr);
            if (access != nullptr)
            {
                access->Logout();
                access->Release();
            }
            qzdba::CDBAccessMap::LogoutGlobalMap();
            break;
        }
        case Next::eConvert:
            RunKeyword("-convert");
            break;
        case Next::eCommit:
            RunKeyword("-CommitConvert");
            break;
        case Next::eRollback:
            RunKeyword("-RollbackConvert");
            break;
        }
    };
    struct Step
    {
        int step;
        const char* where;
    };
    // After the renames first: its catalogue is what a conversion that
    // nobody stopped brings across.
    for (const Step& s : {Step{telu::eSwapDone, "after the renames"}, Step{kDuringTheCopy, "during the copy"},
                          Step{0, "before the swap"}, Step{telu::eSwapOldKept, "between the renames"}})
    {
        SCOPED_TRACE(s.where);
        DeleteRecord();
        const std::string killed = CopyOfTemplate("killed");
        SetDatabaseFolder(killed);
        const auto stopped = telu::test::RunProgram(
            {CONVERSION_KILL, std::to_string(s.step), ProgramFolder(), killed + "/"}, {}, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(-1, stopped.exitCode) << stopped.output << conversiontest::ConversionLogs();
        const bool recorded = ReadRecord().present;
        if (s.step == telu::eSwapDone)
        {
            converted = NewRows(killed);
            ASSERT_GT(converted, 0) << Listing(killed);
        }
        // Each command meets a copy of the state the kill left.
        const auto stateCopy = [&](const std::string& prefix) {
            const std::string folder = telu::test::MakeTempFolder(prefix);
            CopyDatabaseFiles(killed, folder);
            DeleteRecord();
            if (recorded)
                WriteRecord(Win(folder + "/BRENVO_OLD_1_5.fdb"), Win(folder + "/brenvo.fdb"));
            SetDatabaseFolder(folder);
            return folder;
        };
        for (const auto& [next, command] : commands)
        {
            // Under the sanitizers each kill point meets only the commands its
            // state handles apart that the swap test above does not already
            // cross there (it runs "-convert" and "-RollbackConvert" after
            // each swap step); the plain run crosses them all.
            if (telu::test::kSanitized && !SanitizedNext(s.step, next))
                continue;
            SCOPED_TRACE(command);
            const std::string folder = stateCopy("next");
            const bool keptBefore = Exists(folder + "/BRENVO_OLD_1_5.fdb");
            run(next);
            // The catalogue in use is the converted one with every row, or
            // the old one with every row: never an empty or a cut one.
            const int64_t rows = NewRows(folder);
            const bool oldInPlace = rows == -1 && OldRows(folder + "/brenvo.fdb") == oldRows;
            // Registering the program beside an old catalogue that no swap
            // has touched puts it aside, whole, and starts a new one.
            const bool putAside = next == Next::eRegister && !keptBefore &&
                                  OldRows(folder + "/NotConvertedDB15.FDB") == oldRows;
            EXPECT_TRUE(rows == converted || oldInPlace || putAside) << rows << Listing(folder);
            // The old rows are kept until the converted catalogue is in place
            // and the administrator commits.
            if (keptBefore && !oldInPlace)
            {
                EXPECT_EQ(rows, converted) << Listing(folder);
                if (next != Next::eCommit)
                {
                    EXPECT_EQ(oldRows, OldRows(folder + "/BRENVO_OLD_1_5.fdb")) << Listing(folder);
                }
            }
            if (next != Next::eLogin && next != Next::eRegister)
            {
                EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb")) << Listing(folder);
            }
        }
        if (s.step != telu::eSwapOldKept)
            continue;
        // Between the renames with a record that cannot be read: "-convert"
        // creates, deletes and renames nothing, and "-RollbackConvert" puts
        // the old catalogue back.
        const std::pair<const char*, std::function<void()>> damaged[] = {
            {"empty kept name",
             [] {
                 platform::RegKey key;
                 platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                        platform::KEY_ALL_ACCESS, key);
                 key.SetString(u"TempBackup", CWideString());
             }},
            {"key gone", [] { DeleteRecord(); }},
            {"values of another type",
             [] {
                 platform::RegKey key;
                 platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey),
                                        platform::KEY_ALL_ACCESS, key);
                 key.SetDword(u"TempBackup", 1);
                 key.SetDword(u"RegularPath", 2);
             }},
        };
        for (const auto& [name, damage] : damaged)
        {
            SCOPED_TRACE(name);
            const std::string folder = stateCopy("damaged");
            damage();
            const auto before = Files(folder);
            const auto refused = RunKeyword("-convert");
            EXPECT_NE(std::string::npos, refused.output.find("-convert failed")) << refused.output;
            // The administrator is told which files and which commands.
            const std::string events = ReadWhole(platform::EventLogPath(u"Telu"));
            EXPECT_NE(std::string::npos, events.find("cannot be read while the old catalogue is kept as " +
                                                     Win(folder + "/BRENVO_OLD_1_5.fdb").ToUtf8()))
                << events;
            EXPECT_EQ(before, Files(folder));
            RunKeyword("-RollbackConvert");
            EXPECT_EQ(-1, NewRows(folder)) << Listing(folder);
            EXPECT_EQ(oldRows, OldRows(folder + "/brenvo.fdb")) << Listing(folder);
            EXPECT_FALSE(Exists(folder + "/BRENVO_OLD_1_5.fdb")) << Listing(folder);
            EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb")) << Listing(folder);
        }
        // An older build's login made an empty catalogue under the name
        // while the converted one waited as the working file: no command
        // deletes the old rows for it, and the rollback brings them back.
        const std::string empty = telu::test::MakeTempFolder("empty");
        SetDatabaseFolder(empty);
        run(Next::eLogin);
        ASSERT_TRUE(Exists(empty + "/brenvo.fdb"));
        for (const auto& [next, command] : commands)
        {
            if (next == Next::eLogin || next == Next::eRegister)
                continue;
            SCOPED_TRACE(std::string("an empty catalogue in place, then ") + command);
            const std::string folder = stateCopy("empty");
            const auto copied = telu::test::RunProgram({"cp", "-a", empty + "/brenvo.fdb", folder + "/brenvo.fdb"});
            ASSERT_EQ(0, copied.exitCode) << copied.output;
            const auto before = Files(folder);
            if (next == Next::eConvert)
            {
                const auto refused = RunKeyword("-convert");
                EXPECT_NE(std::string::npos, refused.output.find("-convert failed")) << refused.output;
            }
            else
                run(next);
            if (next == Next::eRollback)
            {
                EXPECT_EQ(-1, NewRows(folder)) << Listing(folder);
                EXPECT_EQ(oldRows, OldRows(folder + "/brenvo.fdb")) << Listing(folder);
                EXPECT_FALSE(Exists(folder + "/_tmp_conv_dst.fdb")) << Listing(folder);
            }
            else
            {
                EXPECT_EQ(before, Files(folder));
                EXPECT_EQ(oldRows, OldRows(folder + "/BRENVO_OLD_1_5.fdb")) << Listing(folder);
            }
        }
    }
}

}  // namespace
