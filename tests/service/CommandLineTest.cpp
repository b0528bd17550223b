// The command line: keywords, options and numbers become a run mode, a log
// level and the remove flag.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

namespace {

// The program typed in a terminal: a pseudo-terminal is its standard input,
// output and error, as in a shell's window.
struct TerminalRun
{
    pid_t pid = -1;
    int terminal = -1;
    std::string said;  // what it wrote there, line breaks as "\n"

    bool Start(const std::vector<std::string>& args, const std::string& root)
    {
        std::vector<std::string> all = {telutest::Program()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0)
        {
            ::setenv("TELU_ROOT", root.c_str(), 1);
            ::unsetenv(platform::kServiceNameVariable);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid > 0;
    }
    // Reads until `lines` lines have come or the bound (which only catches a
    // hang) has passed.
    bool WaitLines(size_t lines)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (static_cast<size_t>(std::count(said.begin(), said.end(), '\n')) < lines &&
               std::chrono::steady_clock::now() < until)
        {
            pollfd p{terminal, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0)
                break;  // the program ended
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] != '\r')
                    said.push_back(buffer[i]);
        }
        return static_cast<size_t>(std::count(said.begin(), said.end(), '\n')) >= lines;
    }
    ~TerminalRun()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (terminal >= 0)
            ::close(terminal);
    }
};

}  // namespace

// With no keyword (or only -remove, -loglevel or -DisableUI) the program
// serves in the foreground: typed in a terminal it says there, after
// "Dienst gestartet", what it serves and how it ends; a second one beside
// it serves nothing and says that. With its output taken elsewhere it
// writes "Dienst gestartet" alone.
TEST(CommandLine, ARunWithNoKeywordInATerminalSaysThereWhatItServesAndHowItEnds)
{
    const std::vector<std::vector<std::string>> runs = {{}, {"-remove"}, {"-loglevel", "4"}, {"-DisableUI"}};
    for (const std::vector<std::string>& args : runs)
    {
        const std::string shown = args.empty() ? "no keyword" : args[0];
        SCOPED_TRACE(shown);
        const std::string root = telu::test::MakeTempFolder("terminal");
        TerminalRun first;
        ASSERT_TRUE(first.Start(args, root));
        ASSERT_TRUE(first.WaitLines(2)) << first.said;
        const std::string pid = std::to_string(first.pid);
        EXPECT_EQ(first.said, "Dienst gestartet\nTelu serves media applications here as a local server of the state root " +
                                  root + " (pid " + pid + ") until it is ended: Ctrl+C, kill " + pid +
                                  " or telu -shutdowntelu (which stops the service too); it also ends once the last "
                                  "media application it served lets go\n");
        if (!args.empty())
            continue;
        TerminalRun second;
        ASSERT_TRUE(second.Start(args, root));
        ASSERT_TRUE(second.WaitLines(2)) << second.said;
        const std::string other = std::to_string(second.pid);
        EXPECT_EQ(second.said, "Dienst gestartet\nTelu serves nothing here: another of its processes (the service or a "
                               "local server) serves the media applications of the state root " +
                                   root + "; end this one (pid " + other + ") with Ctrl+C, kill " + other +
                                   " or telu -shutdowntelu (which stops the service too)\n");
    }
    // Not in a terminal: the first line only. Both would be written in one
    // go, so the run is ended before its output is read.
    const std::string root = telu::test::MakeTempFolder("notterminal");
    const std::string saved = std::getenv("TELU_ROOT") != nullptr ? std::getenv("TELU_ROOT") : "";
    ::setenv("TELU_ROOT", root.c_str(), 1);
    telutest::Background plain;
    const bool started = plain.Start({telutest::Program()}, telu::test::MakeTempFolder("output") + "/out.txt");
    if (saved.empty())
        ::unsetenv("TELU_ROOT");
    else
        ::setenv("TELU_ROOT", saved.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_TRUE(telu::test::WaitFor([&] { return plain.Output().find("Dienst gestartet\n") != std::string::npos; },
                                    std::chrono::seconds(60)));
    ::kill(plain.pid, SIGTERM);
    EXPECT_NE(plain.WaitExit(std::chrono::seconds(60)), -1);
    EXPECT_EQ(plain.Output(), "Dienst gestartet\n");
}
