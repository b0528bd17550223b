// The legacy recovery's table: each engine code against a connection whose
// repairs are recorded, the lock back-off on a fake clock, and the repairs
// that run at most once per operation.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

#include "platform/Security.h"
#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

class EngineError : public FBL::Exception
{
public:
    EngineError(int code, std::string message, int sqlCode = -901)
        : m_code(code), m_sqlCode(sqlCode), m_message(std::move(message))
    {
    }
    const char* Origin() const override { return "Statement::Execute"; }
    const char* ErrorMessage() const override { return m_message.c_str(); }
    int SqlCode() const override { return m_sqlCode; }
    int EngineCode() const override { return m_code; }

private:
    int m_code;
    int m_sqlCode;
    std::string m_message;
};

// Repairs answer what the test says and are counted; the decision table is
// the connection's own.
class RecordingConnection : public qz::CDBAccess
{
public:
    std::map<std::string, int> answers;
    std::vector<std::string> calls;
    bool fileExists = true;

    int Answer(const char* name)
    {
        calls.push_back(name);
        auto it = answers.find(name);
        return it == answers.end() ? 1 : it->second;
    }
    int VerifyDBObjectsOnce(qz::CErrorStatus&) override { return Answer("VerifyDBObjectsOnce"); }
    int CreateDataBaseFile(qz::CErrorStatus&) override { return Answer("CreateDataBaseFile"); }
    int RemoveDoublesFromTCatAssign(qz::CErrorStatus&) override { return Answer("RemoveDoubles"); }
    int CallUniqueVolumeProc(qz::CErrorStatus&) override { return Answer("CallUniqueVolumeProc"); }
    int ForceNullEnabledUniques(qz::CErrorStatus&) override { return Answer("ForceNullEnabledUniques"); }
    int CheckRightsOnDBDir(qz::CErrorStatus&) override { return Answer("CheckRightsOnDBDir"); }
    int ResetPassword(qz::CErrorStatus&) override { return Answer("ResetPassword"); }
    int ShutdownServerOnce(qz::CErrorStatus&) override { return Answer("ShutdownServerOnce"); }
    int Reconnect(qz::CErrorStatus&) override { return Answer("Reconnect"); }
    void LogSecurityDatabase(qz::CErrorStatus&) override { calls.push_back("LogSecurityDatabase"); }
    void LogPathCollation(qz::CErrorStatus&) override { calls.push_back("LogPathCollation"); }
    int SwitchConnectionType(qz::CErrorStatus&) override { return Answer("SwitchConnectionType"); }
    bool DatabaseFileExists() override { return fileExists; }
};

class FakeClock : public qz::ITiming
{
public:
    uint64_t now = 1000000;
    std::vector<uint32_t> sleeps;
    uint64_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override
    {
        sleeps.push_back(ms);
        now += ms;
    }
};

class ClockOnTest : public ::testing::Test
{
protected:
    void SetUp() override { previous = qz::SetTiming(&clock); }
    void TearDown() override { qz::SetTiming(previous == &clock ? nullptr : previous); }
    FakeClock clock;
    qz::ITiming* previous = nullptr;
};

using LegacyRecovery = ClockOnTest;

constexpr int32_t kFail = qz::QZDB_E_FAIL;

TEST_F(LegacyRecovery, EachEngineCodeGetsItsRepairAndItsFinalStatus)
{
    struct Case
    {
        int code;
        const char* message;
        std::map<std::string, int> answers;
        int result;
        std::vector<std::string> calls;
        int32_t status;  // after the call (0: untouched)
        bool fileExists = true;
    };
    const Case cases[] = {
        {335544321, "arith", {}, 0, {}, kFail},
        {335544334, "conversion", {}, 1, {"ForceNullEnabledUniques"}, 0},
        {335544334, "conversion", {{"ForceNullEnabledUniques", 0}}, 0, {"ForceNullEnabledUniques", "LogPathCollation"}, kFail},
        {335544344, "io", {}, 1, {}, 0},
        {335544373, "io", {}, 1, {"CreateDataBaseFile"}, 0, false},
        {335544344, "io", {{"CreateDataBaseFile", 0}}, 1, {"CreateDataBaseFile"}, 0, false},
        {335544347, "validation error for column C_UNIQUEVOLUME", {}, 1, {"CallUniqueVolumeProc"}, 0},
        {335544347, "validation error for column C_OTHER", {}, 0, {}, kFail},
        {335544652, "where C_RefVolumeID=(SELECT x)", {}, 1, {"CallUniqueVolumeProc"}, 0},
        {335544652, "multiple rows", {}, 0, {}, kFail},
        {335544349, "violation of PRIMARY or UNIQUE KEY constraint \"UK_TCATASSIGN\"", {}, 1, {"RemoveDoubles"}, 0},
        {335544349, "UK_TCATASSIGN", {{"RemoveDoubles", 0}}, 1, {"RemoveDoubles", "ShutdownServerOnce"}, 0},
        {335544349, "UK_TCATASSIGN", {{"RemoveDoubles", 0}, {"ShutdownServerOnce", 0}}, 0,
         {"RemoveDoubles", "ShutdownServerOnce"}, kFail},
        {335544349, "violation of \"UK_TUSER\"", {}, 0, {}, kFail},
        {335544430, "memory", {}, 0, {}, qz::QZDB_E_OUTOFMEMORY},
        {335544472, "login", {}, 1, {"ResetPassword"}, 0},
        {335544472, "login", {{"ResetPassword", 0}}, 0, {"ResetPassword"}, kFail},
        {335544517, "exception E_X", {}, 0, {}, kFail},
        {335544569, "dsql", {}, 1, {"VerifyDBObjectsOnce"}, 0},
        {335544580, "table unknown", {{"VerifyDBObjectsOnce", 0}}, 0, {"VerifyDBObjectsOnce"}, kFail},
        {335544653, "psw", {}, 1, {}, 0},
        {335544375, "unavailable", {}, 1, {"SwitchConnectionType"}, 0},
        {335544721, "network", {{"SwitchConnectionType", 0}}, 0, {"SwitchConnectionType"},
         qz::QZDB_E_SERVER_UNREACHABLE},
        {335544792, "net", {{"SwitchConnectionType", 0}}, 0, {"SwitchConnectionType"}, qz::QZDB_E_SERVER_UNREACHABLE},
        {335544741, "lost", {}, 1, {"Reconnect"}, 0},
        {335544741, "lost", {{"Reconnect", 0}}, 0, {"Reconnect"}, kFail},
        {336330797, "gbak", {}, 0, {}, qz::QZDB_E_ENGINE_336330797},
        {336330817, "gbak", {}, 1, {"CheckRightsOnDBDir"}, 0},
        {335544999, "unknown", {}, 0, {}, kFail},
    };
    for (const Case& c : cases)
    {
        RecordingConnection connection;
        connection.answers = c.answers;
        connection.fileExists = c.fileExists;
        qz::CErrorStatus status;
        EXPECT_EQ(c.result, connection.HandleException(EngineError(c.code, c.message), status))
            << c.code << " " << c.message;
        EXPECT_EQ(c.calls, connection.calls) << c.code << " " << c.message;
        EXPECT_EQ(c.status, status.GetStatus()) << c.code << " " << c.message;
        if (c.result == 0)
        {
            EXPECT_NE(std::string::npos, status.Text().find(c.message)) << "the give-up keeps the exception";
        }
    }
}

TEST_F(LegacyRecovery, SwitchesAndOneTimeRetriesHappenOncePerOperation)
{
    // A file-access error on an existing file: one plain retry, then creation.
    {
        RecordingConnection connection;
        connection.answers["CreateDataBaseFile"] = 0;
        connection.answers["CheckRightsOnDBDir"] = 0;
        qz::CErrorStatus status;
        EXPECT_EQ(1, connection.HandleException(EngineError(335544344, "io"), status));
        EXPECT_TRUE(status.IsFlagSet(qz::CErrorStatus::eFileAccessRetry));
        EXPECT_EQ(1, connection.HandleException(EngineError(335544344, "io"), status));  // switched
        EXPECT_EQ("localhost", connection.GetHost());
        EXPECT_EQ(0, connection.HandleException(EngineError(335544344, "io"), status));  // rights, then give up
        EXPECT_EQ((std::vector<std::string>{"CreateDataBaseFile", "CreateDataBaseFile", "CheckRightsOnDBDir"}),
                  connection.calls);
    }
    // The password database: the host switches once, then the folder rights.
    {
        RecordingConnection connection;
        connection.answers["CheckRightsOnDBDir"] = 0;
        qz::CErrorStatus status;
        EXPECT_EQ(1, connection.HandleException(EngineError(335544653, "psw"), status));
        EXPECT_EQ("localhost", connection.GetHost());
        EXPECT_FALSE(status.IsFlagSet(qz::CErrorStatus::eCreateDatabase));
        EXPECT_EQ(0, connection.HandleException(EngineError(335544653, "psw"), status));
        EXPECT_EQ((std::vector<std::string>{"CheckRightsOnDBDir", "LogSecurityDatabase"}), connection.calls);
    }
    // The library's own exception passes its status.
    {
        RecordingConnection connection;
        qz::CErrorStatus status;
        EXPECT_EQ(0, connection.HandleException(qz::CFBLExtensionException("ctx", "msg", qz::QZDB_E_OUTOFMEMORY), status));
        EXPECT_EQ(qz::QZDB_E_OUTOFMEMORY, status.GetStatus());
    }
}

TEST_F(LegacyRecovery, LockConflictsBackOffForAboutTwoSecondsThenGiveUpWithLockTimeout)
{
    RecordingConnection connection;
    qz::CErrorStatus status;
    const uint64_t start = clock.now;
    int retries = 0;
    for (int code : {335544345, 335544475, 335544476})
        EXPECT_EQ(1, connection.HandleException(EngineError(code, "lock"), status)) << code;
    retries = 3;
    while (connection.HandleException(EngineError(335544345, "lock"), status) == 1)
        ASSERT_LT(++retries, 50);
    EXPECT_EQ(qz::QZDB_E_LOCK_TIMEOUT, status.GetStatus());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}), clock.sleeps);
    const uint64_t waited = clock.now - start;
    EXPECT_GE(waited, 2000u);
    EXPECT_LT(waited, 4100u);
    // Metadata updates wait the same way, then shut the server down once.
    qz::CErrorStatus meta;
    connection.calls.clear();
    while (connection.HandleException(EngineError(335544351, "meta"), meta) == 1 && connection.calls.empty())
    {
    }
    EXPECT_EQ(std::vector<std::string>{"ShutdownServerOnce"}, connection.calls);
}

TEST_F(LegacyRecovery, RealRepairsRunOncePerStatus)
{
    qz::CDBAccess connection;
    qz::CErrorStatus status;
    EXPECT_EQ(1, connection.Reconnect(status));
    EXPECT_EQ(0, connection.Reconnect(status)) << "a second lost connection gives up";
    EXPECT_EQ(0, connection.ForceNullEnabledUniques(status));  // no database
    EXPECT_TRUE(status.IsFlagSet(qz::CErrorStatus::eForceNullUniques));

    // Folder rights, once: under the state root the folder is shared with the
    // database server's account (root's and sticky); otherwise, or once it is
    // shared, the folder is left as it is, never opened to other accounts.
    const std::string folder = telu::test::MakeTempFolder("rights");
    ::chmod(folder.c_str(), 0700);
    UseInstance();
    qz::CDBAccess withPath;
    Raised r = RaisedBy([&] { withPath.Connect(folder + "/missing.fdb", "", "x"); });
    EXPECT_TRUE(r.any);
    qz::CErrorStatus rights;
    const platform::ServerAccount server = platform::DatabaseServerAccount();
    const bool handed = ::geteuid() == 0 && server.exists;
    EXPECT_EQ(handed ? 1 : 0, withPath.CheckRightsOnDBDir(rights));
    struct stat st{};
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    const uid_t owner = handed ? 0u : ::geteuid();
    const mode_t mode = handed ? 01731u : 0700u;
    EXPECT_EQ(owner, st.st_uid);
    if (handed)
    {
        EXPECT_EQ(server.gid, st.st_gid);
    }
    EXPECT_EQ(mode, st.st_mode & 07777);
    EXPECT_EQ(0, withPath.CheckRightsOnDBDir(rights));
    qz::CErrorStatus again;
    EXPECT_EQ(0, withPath.CheckRightsOnDBDir(again));
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777) << "never opened to other accounts";
}

// Where the folder repair cannot act it says why in the trace: a folder
// whose attributes cannot be read, and one whose handover fails (a link in
// place of the folder is never handed over).
TEST_F(LegacyRecovery, FolderRepairThatCannotActSaysWhyInTheTrace)
{
    if (::geteuid() != 0 || !platform::DatabaseServerAccount().exists)
        GTEST_SKIP() << "the handover needs root and the server's account";
    const std::string folder = telu::test::MakeTempFolder("rights-failing");
    ASSERT_EQ(0, ::mkdir((folder + "/real").c_str(), 0700));
    ASSERT_EQ(0, ::symlink((folder + "/real").c_str(), (folder + "/linked").c_str()));
    struct stat before{};
    ASSERT_EQ(0, ::stat((folder + "/real").c_str(), &before));
    UseInstance();
    const struct
    {
        const char* what;
        std::string database;
        const char* line;
    } cases[] = {
        {"a missing folder", folder + "/missing/cat.fdb",
         "CDBAccess::CheckRightsOnDBDir() could not get attributes of DB dir. Last error: 2\n"},
        // The link is refused as its attributes are read, before any handover.
        {"a link at the folder", folder + "/linked/cat.fdb",
         "CDBAccess::CheckRightsOnDBDir() could not get attributes of DB dir. Last error: 5\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string trace = folder + "/trace.log";
        const std::u16string tracePath = QzOSAL::Utf8ToUtf16(trace);
        qz::QZDBCloseTrace();
        qz::CDBAccess::OpenTrace(4, tracePath.c_str(), 0);
        qz::CDBAccess connection;
        RaisedBy([&] { connection.Connect(c.database, "", "x"); });
        qz::CErrorStatus status;
        EXPECT_EQ(0, connection.CheckRightsOnDBDir(status));
        qz::QZDBCloseTrace();
        std::ifstream in(trace);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    struct stat st{};
    ASSERT_EQ(0, ::stat((folder + "/real").c_str(), &st));
    EXPECT_EQ(before.st_mode, st.st_mode) << "the folder behind the link is left as it is";
    EXPECT_EQ(before.st_gid, st.st_gid);
}

// The security database's report: the file record of the instance's user
// file, or why it cannot be reached.
TEST_F(LegacyRecovery, SecurityDatabaseReportCarriesTheFileRecord)
{
    const std::string folder = telu::test::MakeTempFolder("security");
    SetDefaultInstance((folder + "/").c_str());
    const std::string file = folder + "/security3.fdb";
    qz::CDBAccess connection;
    qz::CErrorStatus missing;
    connection.LogSecurityDatabase(missing);
    EXPECT_EQ("Security database: \"" + file + "\" CANNOT be accessed. Last error: 2\n", missing.Text());

    std::ofstream(file) << std::string(1234, 'u');
    // 2020-05-06 07:08:09 UTC
    const timespec times[2] = {{1588748889, 0}, {1588748889, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    qz::CErrorStatus found;
    connection.LogSecurityDatabase(found);
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::string quotedFolder = std::regex_replace(folder, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::regex record("Security database: \"" + quotedFolder + "/security3\\.fdb\" can be accessed\\.\n"
                            "WIN32_FIND_DATA: for cFileName: security3\\.fdb\n"
                            "dwFileAttributes: 32\n"
                            "ftCreationTime: " + time + "\n"
                            "ftLastAccessTime: 2020-05-06 07:08:09\n"
                            "ftLastWriteTime: 2020-05-06 07:08:09\n"
                            "nFileSizeHigh: 0 nFileSizeLow: 1234\n");
    EXPECT_TRUE(std::regex_match(found.Text(), record)) << found.Text();
    RemoveDefaultInstance();
    // No install folder named: none is looked at in its place.
    qz::CErrorStatus unnamed;
    connection.LogSecurityDatabase(unnamed);
    EXPECT_EQ("Qeury value DefaultInstance failed! Cannot find DB-Directory!. LastError: 2\n", unnamed.Text());
}

TEST_F(LegacyRecovery, RetryRuleStopsAfterTwentyRetries)
{
    qz::CDBAccessMap::Instance().ResetForTests();
    int runs = 0;
    qz::CErrorStatus status;
    const int32_t result = qz::RunWithRecovery(
        [&] {
            ++runs;
            throw EngineError(335544345, "lock");
        },
        status);
    EXPECT_EQ(qz::QZDB_E_LOCK_TIMEOUT, result);
    EXPECT_EQ(12, runs) << "the back-off ends the retries first";

    qz::CErrorStatus second;
    runs = 0;
    EXPECT_EQ(kFail, qz::RunWithRecovery(
                         [&] {
                             ++runs;
                             throw EngineError(335544999, "unknown");
                         },
                         second));
    EXPECT_EQ(1, runs);
    EXPECT_NE(std::string::npos,
              qz::CDBAccessMap::Instance().GetThreadAccess()->GetLastErrorText().find("unknown"));
    qz::CDBAccessMap::Instance().Logout();
}

}  // namespace
}  // namespace legacytest
