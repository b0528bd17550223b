// The command line: keywords, options and numbers become a run mode, a log
// level and the remove flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ServiceModule.h"
#include "service/TELUCore.h"

namespace {

struct Case
{
    std::u16string line;
    int32_t mode;
    int32_t level;
    bool remove;
};

constexpr int32_t kBefore = 7;

}  // namespace

TEST(CommandLine, TableOfModesLevelsAndRemoveFlag)
{
    const std::u16string longOption = u"-" + std::u16string(700, u'x');
    const std::vector<Case> cases = {
        {u"", telu::eRunService, kBefore, false},
        {u"-Embedding", telu::eRunService, kBefore, false},
        {u"/DisableUI", telu::eRunService, kBefore, false},
        // A later mode keyword wins; slash and capitals equal dash and small letters.
        {u"/REGISTER -unregister", telu::eRunUnregister, 4, false},
        {u"-unregister /Register", telu::eRunRegister, 4, false},
        // Glued options: the slash that ends one starts no other.
        {u"-register/unregister", telu::eRunRegister, 4, false},
        {u"-unregister -remove", telu::eRunUnregister, 4, true},
        {u"-preupdate", telu::eRunPreUpdate, 4, false},
        {u"-preupdate 0", telu::eRunPreUpdate, 4, false},
        {u"-preupdate 0x10", telu::eRunPreUpdate, 4, false},
        {u"-preupdate   ", telu::eRunPreUpdate, 4, false},
        {u"-preupdate now", telu::eRunCloseParent, 4, false},
        {u"-preupdate -loglevel 5", telu::eRunCloseParent, 4, false},
        {u"-preupdate\"x\"", telu::eRunCloseParent, 4, false},
        {u"-loglevel 0x10", telu::eRunService, 16, false},
        {u"-loglevel 010", telu::eRunService, 8, false},
        {u"-loglevel abc", telu::eRunService, kBefore, false},
        {u"-loglevel", telu::eRunService, kBefore, false},
        {u"-watchdirchanged -loglevel 3", telu::eRunWatchDirChanged, 3, false},
        {u"-register -loglevel 9", telu::eRunRegister, 4, false},
        {u"-shutdowntelu", telu::eRunShutdown, 4, false},
        {u"-convert", telu::eRunConvert, 4, false},
        {u"-CommitConvert", telu::eRunCommitConvert, 4, false},
        {u"-rollbackconvert -remove", telu::eRunRollbackConvert, 4, true},
        {u"-registerx", telu::eRunService, kBefore, false},
        // A quoted program path with a dash or slash starts no option; an
        // unquoted one does, and a backslash makes the next character plain.
        {u"\"C:\\Program Files\\x-y\\telu.exe\" -watchdirchanged", telu::eRunWatchDirChanged, kBefore, false},
        {u"\"C:\\x/register\"", telu::eRunService, kBefore, false},
        {u"C:\\x/register", telu::eRunRegister, 4, false},
        {u"C:\\-register", telu::eRunService, kBefore, false},
        {u"\\", telu::eRunService, kBefore, false},
        // An option longer than 512 characters is read whole, then ignored.
        {longOption + u" -register", telu::eRunRegister, 4, false},
        {u"-" + std::u16string(600, u'r') + u"register", telu::eRunService, kBefore, false},
    };
    for (const Case& c : cases)
    {
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        telu::g_LogLevel = kBefore;
        core.ParseCommandLine(c.line.c_str());
        core.SetLogLevel();
        const std::string shown = CWideString(c.line.c_str()).ToUtf8().substr(0, 60);
        EXPECT_EQ(core.RunMode(), c.mode) << shown;
        EXPECT_EQ(telu::g_LogLevel, c.level) << shown;
        EXPECT_EQ(core.RemoveFlag(), c.remove) << shown;
    }
}

TEST(CommandLine, ArgumentsAreJoinedWithoutTheProgramPath)
{
    char program[] = "/opt/telu/bin/telu";
    char first[] = "-register";
    char second[] = "a b";
    char third[] = "-loglevel";
    char* argv[] = {program, first, second, third, nullptr};
    EXPECT_EQ(telu::JoinArguments(4, argv).ToUtf8(), "-register \"a b\" -loglevel");
    EXPECT_EQ(telu::JoinArguments(1, argv).ToUtf8(), "");

    // The Linux program path would read as options ("/opt", "/telu", ...).
    telu::CServiceModule module;
    telu::CTELUCore core(module);
    char path[] = "/x/register";
    char* only[] = {path, nullptr};
    core.ParseCommandLine(telu::JoinArguments(1, only));
    EXPECT_EQ(core.RunMode(), telu::eRunService);
}

TEST(CommandLine, EachArgumentStaysOneWhateverItHolds)
{
    struct Joined
    {
        std::vector<std::string> args;
        int32_t mode;
        int32_t level;
        bool remove;
    };
    // Quotes, blanks, dashes, slashes and backslashes inside an argument
    // start no keyword of their own; real options still count, in order.
    const std::vector<Joined> cases = {
        {{"a\" -shutdowntelu \"b"}, telu::eRunService, kBefore, false},
        {{"-commitconvert", "a\" -shutdowntelu \"b"}, telu::eRunCommitConvert, 4, false},
        {{"a -unregister -remove"}, telu::eRunService, kBefore, false},
        {{"a-shutdowntelu"}, telu::eRunService, kBefore, false},
        {{"x/register"}, telu::eRunService, kBefore, false},
        {{"\"-shutdowntelu\""}, telu::eRunService, kBefore, false},
        {{"x\\\" -shutdowntelu"}, telu::eRunService, kBefore, false},
        {{"-register", "\"", "-unregister"}, telu::eRunUnregister, 4, false},
        {{"-register", "\\", "-unregister", "-remove"}, telu::eRunUnregister, 4, true},
        {{"-register", "a\\"}, telu::eRunRegister, 4, false},
        {{"-register-x-unregister"}, telu::eRunRegister, 4, false},
        {{"-register/x/unregister"}, telu::eRunRegister, 4, false},
        {{"-register x -unregister"}, telu::eRunRegister, 4, false},
        {{"-register\"-unregister", "-remove"}, telu::eRunRegister, 4, true},
        {{"-register\"", "-shutdowntelu"}, telu::eRunShutdown, 4, false},
        {{"-watchdirchanged", "-loglevel", "0x10"}, telu::eRunWatchDirChanged, 16, false},
        {{"-loglevel", "\"1 -shutdowntelu\""}, telu::eRunService, kBefore, false},
        {{"", "-unregister", "-remove"}, telu::eRunUnregister, 4, true},
    };
    for (const Joined& c : cases)
    {
        std::vector<std::string> storage = {"/usr/bin/telu"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const CWideString line = telu::JoinArguments(static_cast<int>(storage.size()), argv.data());
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        telu::g_LogLevel = kBefore;
        core.ParseCommandLine(line);
        core.SetLogLevel();
        EXPECT_EQ(core.RunMode(), c.mode) << line.ToUtf8();
        EXPECT_EQ(telu::g_LogLevel, c.level) << line.ToUtf8();
        EXPECT_EQ(core.RemoveFlag(), c.remove) << line.ToUtf8();
    }
}
