// The command line: keywords, options and numbers become a run mode, a log
// level and the remove flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "service/ServiceModule.h"
#include "service/TELUCore.h"
#include "tests/service/ProgramSupport.h"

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

// Each argument is judged before anything is made: a keyword, the value
// after a keyword that takes one, or COM's start option runs; -help,
// --help, -h and help ask for the keywords; any other word is no keyword.
TEST(CommandLine, AWordThatIsNoKeywordIsToldApartFromARun)
{
    using Verdict = telu::ArgumentsVerdict;
    struct Judged
    {
        std::vector<std::string> args;
        Verdict::EKind kind;
        std::string word;
    };
    const std::vector<Judged> cases = {
        {{}, Verdict::eRun, ""},
        {{"-Embedding"}, Verdict::eRun, ""},
        {{"/DisableUI"}, Verdict::eRun, ""},
        {{"-REGISTER"}, Verdict::eRun, ""},
        {{"-unregister", "-remove"}, Verdict::eRun, ""},
        {{"-preupdate", "7"}, Verdict::eRun, ""},
        {{"-preupdate", "now"}, Verdict::eRun, ""},
        {{"-loglevel", "5", "-watchdirchanged"}, Verdict::eRun, ""},
        {{"-help"}, Verdict::eHelp, ""},
        {{"--help"}, Verdict::eHelp, ""},
        {{"/HELP"}, Verdict::eHelp, ""},
        {{"-register", "-help"}, Verdict::eHelp, ""},
        {{"-h"}, Verdict::eHelp, ""},
        {{"/H"}, Verdict::eHelp, ""},
        {{"help"}, Verdict::eHelp, ""},
        {{"HELP"}, Verdict::eHelp, ""},
        {{"-preupdate", "help"}, Verdict::eRun, ""},
        {{"-hh"}, Verdict::eUnknown, "-hh"},
        {{"helpme"}, Verdict::eUnknown, "helpme"},
        {{"-regster"}, Verdict::eUnknown, "-regster"},
        {{"-registerx"}, Verdict::eUnknown, "-registerx"},
        {{"--register"}, Verdict::eUnknown, "--register"},
        {{"-register-x"}, Verdict::eUnknown, "-register-x"},
        {{"-register", "now"}, Verdict::eUnknown, "now"},
        {{"-preupdate", "7", "8"}, Verdict::eUnknown, "8"},
        {{"-commitconvert", "a\" -shutdowntelu \"b"}, Verdict::eUnknown, "a\" -shutdowntelu \"b"},
        {{""}, Verdict::eUnknown, ""},
        {{"-embedding"}, Verdict::eUnknown, "-embedding"},
    };
    for (const Judged& c : cases)
    {
        std::vector<std::string> storage = {"/usr/bin/telu"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const Verdict verdict = telu::JudgeArguments(static_cast<int>(storage.size()), argv.data());
        const std::string shown = telu::JoinArguments(static_cast<int>(storage.size()), argv.data()).ToUtf8();
        EXPECT_EQ(verdict.kind, c.kind) << shown;
        EXPECT_EQ(verdict.word, c.word) << shown;
    }
    // The keywords' text names every keyword the parser knows.
    const std::string text = telu::KeywordsText();
    for (const char* keyword : {"-unregister", "-register", "-watchdirchanged", "-preupdate", "-shutdowntelu",
                                "-DisableUI", "-EnableUI", "-loglevel", "-remove", "-convert", "-CommitConvert",
                                "-RollbackConvert"})
        EXPECT_TRUE(text.find(std::string(keyword) + " ") != std::string::npos ||
                    text.find(std::string(keyword) + "\n") != std::string::npos)
            << keyword << "\n"
            << text;
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

// The real program asked for its keywords, or given a word that is none,
// says them and makes nothing: no state root, no folder, no server, no
// process left behind (a run it took for no keyword would serve until
// the bound ends it). -help, --help, -h and help on standard output with exit 0,
// the unknown word on standard error with a failing exit.
TEST(CommandLine, TheProgramGivenNoKeywordWordSaysTheKeywordsAndMakesNothing)
{
    const std::string base = telu::test::MakeTempFolder("words");
    const std::string root = base + "/root";
    struct Asked
    {
        const char* word;
        bool help;
    };
    for (const Asked& asked : {Asked{"-help", true}, Asked{"--help", true}, Asked{"-h", true}, Asked{"help", true},
                              Asked{"-regster", false}, Asked{"/Registerx", false}})
    {
        SCOPED_TRACE(asked.word);
        const auto run = [&](const char* drop) {
            return telu::test::RunProgram(
                {"/bin/sh", "-c", "exec timeout 60 \"$0\" \"$1\" " + std::string(drop), telutest::Program(), asked.word},
                {},
                {"TELU_ROOT=" + root});
        };
        const telu::test::ProgramResult out = run("2>/dev/null");
        const telu::test::ProgramResult err = run(">/dev/null");
        EXPECT_EQ(out.exitCode, asked.help ? 0 : 1);
        EXPECT_EQ(err.exitCode, asked.help ? 0 : 1);
        const std::string& said = asked.help ? out.output : err.output;
        EXPECT_TRUE((asked.help ? err : out).output.empty()) << (asked.help ? err : out).output;
        EXPECT_NE(said.find("-register"), std::string::npos) << said;
        EXPECT_NE(said.find("-unregister"), std::string::npos) << said;
        EXPECT_EQ(said.find("Dienst gestartet"), std::string::npos) << said;
        if (!asked.help)
        {
            EXPECT_EQ(said.rfind(std::string("telu: \"") + asked.word + "\" is no keyword\n", 0), 0u) << said;
        }
        EXPECT_FALSE(std::filesystem::exists(root)) << "the state root was made";
        EXPECT_TRUE(std::filesystem::is_empty(base)) << "something was made beside the root";
    }
}

