// The private instance is a real Firebird 3 server with what the schema needs:
// databases created by the program account, external functions, the
// case-insensitive path collation and the current on-disk structure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/StateRoot.h"
#include "tests/support/FirebirdFixture.h"

namespace telu::test {
namespace {

ProgramResult Isql(const std::string& script) {
  return RunProgram({"isql-fb", "-q"}, script, {"LANG=C.UTF-8"});
}

TEST(FirebirdInstance, CreatesDatabaseAsProgramAccountWithFunctionsAndCollation) {
  const FirebirdInstance& fb = Firebird();
  // The account is the test's own: gone again when it ends, so a repeated
  // run adds it anew.
  const auto removeAccount = [&fb] {
    return RunProgram({"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password", fb.sysdbaPassword,
                       "action_delete_user", "sec_username", "BRENVO"});
  };
  ProgramResult added = RunProgram({"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password",
                                    fb.sysdbaPassword, "action_add_user", "sec_username", "BRENVO",
                                    "sec_password", "brenvo-pw"});
  ASSERT_EQ(added.exitCode, 0) << added.output;
  struct RemoveAccount {
    std::function<ProgramResult()> remove;
    ~RemoveAccount() {
      const ProgramResult removed = remove();
      EXPECT_EQ(removed.exitCode, 0) << removed.output;
    }
  } removeAtEnd{removeAccount};

  std::string file = MakeTempFolder("db") + "/fixture.fdb";
  std::string script =
      "create database '" + fb.connectString(file) +
      "' user 'BRENVO' password 'brenvo-pw' page_size 16384 default character set UTF8;\n"
      "declare external function bin_and integer, integer returns integer by value "
      "entry_point 'IB_UDF_bin_and' module_name 'ib_udf';\n"
      "declare external function getExactTimestampUTC timestamp returns parameter 1 "
      "entry_point 'getExactTimestampUTC' module_name 'fbudf';\n"
      "create collation UTF8_FILESYS_QZ for UTF8 from UNICODE case insensitive;\n"
      "commit;\n"
      "select 'AND=' || bin_and(12, 10) from rdb$database;\n"
      "select 'UTC=' || case when getExactTimestampUTC() is not null then 'yes' else 'no' end from rdb$database;\n"
      "select 'PATH=' || case when _utf8 '\\Musik\\ÄBC\\' = _utf8 '\\musik\\äbc\\' collate UTF8_FILESYS_QZ "
      "then 'same' else 'differ' end from rdb$database;\n"
      "select 'PAGE=' || mon$page_size || ' ODS=' || mon$ods_major || ' OWNER=' || trim(rdb$owner_name) "
      "from mon$database cross join rdb$relations where rdb$relation_name = 'RDB$DATABASE';\n";
  ProgramResult r = Isql(script);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("AND=8"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("UTC=yes"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PATH=same"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("PAGE=16384 ODS=12"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Statement failed"), std::string::npos) << r.output;

  ProgramResult stat = RunProgram({fb.folder + "/bin/gstat", "-h", file});
  ASSERT_EQ(stat.exitCode, 0) << stat.output;
  EXPECT_NE(stat.output.find("ODS version\t\t12."), std::string::npos) << stat.output;
}

// The servers' ports lie below the range the kernel gives outgoing
// connections: no program's connection takes one while its server is
// stopped between tests, or before it first listens.
TEST(FirebirdInstance, ItsPortIsNoneAnOutgoingConnectionCanTake) {
  const int low = OutgoingPortRange().first;
  if (low < 11000) GTEST_SKIP() << "no room below the outgoing ports from " << low;
  EXPECT_LT(Firebird().port, low);
  for (int i = 0; i < 20; ++i) {
    const int port = FreeLoopbackPort();
    EXPECT_LT(port, low);
    EXPECT_GE(port, 1024);
    // Free indeed: a server can listen on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    ::close(fd);
  }
}

TEST(FirebirdInstance, RefusesWrongAdministratorPassword) {
  const FirebirdInstance& fb = Firebird();
  ProgramResult r = RunProgram({"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password",
                                "not-the-password", "info_server_version"});
  EXPECT_NE(r.exitCode, 0);
}

TEST(InstallInstance, SecondRunOnTheSameFolderChangesNothing) {
  const FirebirdInstance& fb = Firebird();
  auto stamp = std::filesystem::last_write_time(fb.folder + "/firebird.conf");
  ProgramResult again = RunProgram({SourceDir() + "/tools/install-instance", fb.folder, std::to_string(fb.port)}, "",
                                   {"TELU_DATABASE_ACCESS=" + platform::StateRoot()});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("nothing changed"), std::string::npos) << again.output;
  EXPECT_EQ(std::filesystem::last_write_time(fb.folder + "/firebird.conf"), stamp);
  // The running server still answers.
  ProgramResult version = RunProgram({"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password",
                                      fb.sysdbaPassword, "info_server_version"});
  EXPECT_EQ(version.exitCode, 0) << version.output;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server runs as root: it opens databases only in the catalogue's folder
// and the tests' state root, and listens on the loopback address only.
TEST(InstallInstance, ServerOpensDatabasesOnlyInTheCatalogueFolderAndTestRoots) {
  const FirebirdInstance& fb = Firebird();
  const std::string conf = ReadFile(fb.folder + "/firebird.conf");
  const std::string root = platform::StateRoot();
  EXPECT_NE(conf.find("\nRemoteBindAddress = 127.0.0.1\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nDatabaseAccess = Restrict " + root + "/ProgramData/Brenvo/Common/Database;" + root +
                      "/ProgramData/BRENVO/Common/Database;" + root + "\n"),
            std::string::npos)
      << conf;

  // A folder outside them, as one only root may write.
  std::string outside = std::filesystem::temp_directory_path().string() + "/telu-outside.XXXXXX";
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  const std::string file = outside + "/planted.fdb";
  ProgramResult created = Isql("create database '" + fb.connectString(file) + "' user 'SYSDBA' password '" +
                               fb.sysdbaPassword + "';\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(created.output.find("is not allowed by server configuration"), std::string::npos) << created.output;
  std::filesystem::remove_all(outside);
}

// An instance of an older version gets the current configuration when
// installed again: the database restriction, and its security database named
// by the alias whose path the server can carry.
TEST(InstallInstance, SecondRunBringsAnOlderConfigurationUpToDate) {
  const FirebirdInstance& fb = Firebird();
  const std::string confPath = fb.folder + "/firebird.conf";
  const std::string aliasesPath = fb.folder + "/databases.conf";
  const std::string conf = ReadFile(confPath);
  const std::string aliases = ReadFile(aliasesPath);
  const auto without = [](const std::string& text, const std::string& start, const std::string& instead) {
    std::string older;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      older += (line.rfind(start, 0) == 0 ? instead : line + "\n");
    return older;
  };
  struct Case {
    const char* what;
    std::string olderConf;
    std::string olderAliases;
  };
  const std::vector<Case> cases = {
      {"no database restriction", without(conf, "DatabaseAccess", ""), aliases},
      // As the server's package ships it: the alias names the system's own file.
      {"security database by its path",
       without(conf, "SecurityDatabase", "SecurityDatabase = " + fb.folder + "/security3.fdb\n"),
       ReadFile("/usr/lib/x86_64-linux-gnu/firebird/3.0/databases.conf")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.olderConf != conf || c.olderAliases != aliases) << c.what;
    { std::ofstream(confPath, std::ios::trunc) << c.olderConf; }
    { std::ofstream(aliasesPath, std::ios::trunc) << c.olderAliases; }
    ProgramResult again = RunProgram({SourceDir() + "/tools/install-instance", fb.folder, std::to_string(fb.port)},
                                     "", {"TELU_DATABASE_ACCESS=" + platform::StateRoot()});
    EXPECT_EQ(again.exitCode, 0) << c.what << ": " << again.output;
    EXPECT_NE(again.output.find("brought up to date"), std::string::npos) << c.what << ": " << again.output;
    // The fixture's server runs: it keeps what it read until restarted.
    EXPECT_NE(again.output.find("still runs with the older one until it is restarted"), std::string::npos)
        << c.what << ": " << again.output;
    EXPECT_EQ(std::count(again.output.begin(), again.output.end(), '\n'), 1) << c.what << ": " << again.output;
    EXPECT_EQ(ReadFile(confPath), conf) << c.what;
    EXPECT_EQ(ReadFile(aliasesPath), aliases) << c.what;
  }
  // As the line says: restarted, the server runs with the configuration
  // brought up to date (the tests after this one rely on its restriction),
  // and still logs its administrator in.
  StopFirebird();
  const FirebirdInstance& restarted = Firebird();
  ProgramResult version = RunProgram({"fbsvcmgr", restarted.serviceManager(), "-user", "SYSDBA", "-password",
                                      restarted.sysdbaPassword, "info_server_version"});
  EXPECT_EQ(version.exitCode, 0) << version.output;
}

TEST(InstallInstance, RefusesBadInputWithoutLeavingAFolder) {
  // A port somebody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string busyPort = std::to_string(ntohs(addr.sin_port));

  std::string base = MakeTempFolder("install");
  std::string readOnly = base + "/readonly";
  std::filesystem::create_directory(readOnly);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::string notEmpty = base + "/notempty";
  std::filesystem::create_directory(notEmpty);
  ::close(::creat((notEmpty + "/file").c_str(), 0644));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string folderThatMustNotExist;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing port", {base + "/a"}, base + "/a", "usage"},
      {"port not a number", {base + "/b", "http"}, base + "/b", "not a number"},
      {"port in use", {base + "/c", busyPort}, base + "/c", "already in use"},
      {"folder not empty", {notEmpty, "1"}, "", "not empty"},
      // The server's configuration would take the path up to the quote.
      {"folder with a quote", {base + "/it's", "1"}, base + "/it's", "holds a quote"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SourceDir() + "/tools/install-instance"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProgramResult r = RunProgram(argv);
    EXPECT_NE(r.exitCode, 0) << c.what;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << c.what << ": " << r.output;
    if (!c.folderThatMustNotExist.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.folderThatMustNotExist)) << c.what;
    }
  }
  ::close(fd);
  // Root writes anywhere, so an unwritable folder is only a failure for others.
  if (::geteuid() != 0) {
    ProgramResult r = RunProgram({SourceDir() + "/tools/install-instance", readOnly + "/x", "1"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(readOnly + "/x"));
  }
  // Nothing half-made was left beside the targets.
  for (const auto& entry : std::filesystem::directory_iterator(base))
    EXPECT_EQ(entry.path().filename().string().rfind(".install-instance", 0), std::string::npos) << entry.path();
}

// Run by the test below as a program of its own: besides the fixture's
// server it starts one in a session of its own, as the library's service
// manager does, and ends without stopping either.
TEST(FixtureChild, DISABLED_StartsServersAndLeavesThemRunning) {
  Firebird();
  const std::string folder = MakeTempFolder("detached") + "/instance";
  const int port = InstallInstance(folder);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    if (::fork() == 0) {
      // Not on our output: the parent test reads it to its end.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("FIREBIRD", folder.c_str(), 1);
      ::setenv("FIREBIRD_LOCK", (folder + "/lock").c_str(), 1);
      ::setenv("FIREBIRD_TMP", (folder + "/tmp").c_str(), 1);
      const std::string exe = folder + "/bin/firebird";
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 1500 && ServersUnder(folder).empty(); ++i) ::usleep(20000);
  ASSERT_EQ(ServersUnder(folder).size(), 1u) << port;
}

// Runs one FixtureChild test as a program of its own, with a temporary
// folder (and so a state root and instance) of its own.
void RunChildTest(const std::string& name, const std::string& tmp) {
  ::chmod(tmp.c_str(), 01777);
  std::error_code ignored;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  ProgramResult child = RunProgram({self, "--gtest_also_run_disabled_tests", "--gtest_filter=FixtureChild." + name}, "",
                                   {"TMPDIR=" + tmp, "TELU_KEEP_TEST_ROOT=1"});
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(FirebirdInstance, ProgramEndStopsEveryServerItStartedWhicheverTestsRan) {
  const std::string tmp = MakeTempFolder("child-tmp");
  RunChildTest("DISABLED_StartsServersAndLeavesThemRunning", tmp);
  const std::vector<int> left = ServersUnder(tmp);
  EXPECT_TRUE(left.empty()) << "servers left: " << left.size();
  StopServersUnder(tmp);
}

// Run by the test below as a program of its own, whose instance starts
// while the test holds a lock: once the test lets go, another holder gets it
// (the library's start-up event is such a lock, and its first holder does
// the start-up work).
TEST(FixtureChild, DISABLED_HoldsALockWhileTheServerStarts) {
  auto lockAll = [](int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  };
  const std::string path = MakeTempFolder("held") + "/lock";
  const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(lockAll(held));
  Firebird();
  ::close(held);
  const int next = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(lockAll(next)) << "the lock stayed held after its holder closed it";
  ::close(next);
}

// Run by the test below in a temporary folder so long that the path of its
// instance's security database passes what the server carries in the login
// it hands its database tool: the requests that tool serves reach the
// database all the same.
TEST(FixtureChild, DISABLED_ServesTheToolsRequestsInALongFolder) {
  const FirebirdInstance& fb = Firebird();
  ASSERT_GT(fb.folder.size() + std::string("/security3.fdb").size(), 100u) << fb.folder;
  const std::string file = MakeTempFolder("db") + "/long.fdb";
  ProgramResult created = Isql("create database '" + fb.connectString(file) + "' user 'SYSDBA' password '" +
                               fb.sysdbaPassword + "';\ncreate table T (I integer);\ncommit;\n");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  const std::vector<std::vector<std::string>> requests = {
      {"action_properties", "prp_sweep_interval", "4321"},
      {"action_properties", "prp_page_buffers", "777"},
      {"action_repair", "rpr_sweep_db"},
      {"action_repair", "rpr_validate_db", "rpr_full"},
  };
  for (const auto& request : requests) {
    std::vector<std::string> argv = {"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password",
                                     fb.sysdbaPassword, request[0], "dbname", file};
    argv.insert(argv.end(), request.begin() + 1, request.end());
    ProgramResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << request[0] << " " << request[1] << ": " << r.output;
  }
  ProgramResult header = RunProgram({"fbsvcmgr", fb.serviceManager(), "-user", "SYSDBA", "-password",
                                     fb.sysdbaPassword, "action_db_stats", "dbname", file, "sts_hdr_pages"});
  EXPECT_NE(header.output.find("Sweep interval:\t\t4321"), std::string::npos) << header.output;
  EXPECT_NE(header.output.find("Page buffers\t\t777"), std::string::npos) << header.output;
}

TEST(InstallInstance, ALongFolderServesWhatTheServerHandsItsDatabaseTool) {
  const std::string tmp = MakeTempFolder("long-tmp") + "/" + std::string(100, 'l');
  std::filesystem::create_directory(tmp);
  RunChildTest("DISABLED_ServesTheToolsRequestsInALongFolder", tmp);
  StopServersUnder(tmp);
}

TEST(FirebirdInstance, StartingTheServerKeepsNoLockOfTheTestsHeld) {
  const std::string tmp = MakeTempFolder("lock-child-tmp");
  RunChildTest("DISABLED_HoldsALockWhileTheServerStarts", tmp);
  StopServersUnder(tmp);
}

}  // namespace
}  // namespace telu::test
