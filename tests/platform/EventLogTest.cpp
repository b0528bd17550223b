#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/StateRoot.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/LocalGroupSupport.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A source of its own for each use, so that earlier reports never count.
std::string UniqueSource(const char* stem) {
  static int counter = 0;
  return std::string(stem) + "-" + std::to_string(++counter);
}

TEST(EventLog, AppendsOneTabSeparatedLinePerReport) {
  const std::string sourceName = UniqueSource("EventLogFormat");
  const CWideString source = CWideString::FromUtf8(sourceName);
  struct Case {
    uint16_t type;
    const char16_t* text;
    const char* expected;  // type and text fields as written
  } cases[] = {
      {platform::EVENTLOG_INFORMATION_TYPE, u"Dienst gestartet", "Information\tDienst gestartet"},
      {platform::EVENTLOG_ERROR_TYPE, u"first\r\nsecond\tthird", "Error\tfirst  second third"},
      {platform::EVENTLOG_WARNING_TYPE, u"C:\\Music\\\u00c4rger.mp3", "Warning\tC:\\Music\\\xc3\x84rger.mp3"},
      {0x40, u"", "64\t"},
  };
  for (const Case& c : cases) EXPECT_TRUE(platform::ReportEvent(source, c.type, c.text));

  std::vector<std::string> lines = Lines(platform::EventLogPath(source));
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, tab), time)) << line;
    EXPECT_EQ(line.substr(tab + 1), sourceName + "\t" + cases[i].expected);
  }
}

TEST(EventLog, SourcesKeepSeparateFilesAndPathsCannotEscape) {
  const CWideString one = CWideString::FromUtf8(UniqueSource("Telu"));
  const CWideString evilSource = CWideString::FromUtf8("../" + UniqueSource("evil"));
  EXPECT_TRUE(platform::ReportEvent(one, platform::EVENTLOG_INFORMATION_TYPE, u"one"));
  EXPECT_TRUE(platform::ReportEvent(evilSource, platform::EVENTLOG_INFORMATION_TYPE, u"two"));
  EXPECT_EQ(Lines(platform::EventLogPath(one)).size(), 1u);
  std::string evil = platform::EventLogPath(evilSource);
  EXPECT_EQ(evil.find("/../"), std::string::npos) << evil;
  EXPECT_EQ(Lines(evil).size(), 1u);
}

TEST(EventLog, ConcurrentReportsStayWholeLines) {
  const CWideString source = CWideString::FromUtf8(UniqueSource("EventLogConcurrent"));
  const std::string text(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        platform::ReportEvent(source, platform::EVENTLOG_INFORMATION_TYPE, CWideString::FromUtf8(text));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::vector<std::string> lines = Lines(platform::EventLogPath(source));
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) EXPECT_EQ(line.substr(line.size() - text.size()), text);
}

std::string Whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EventLog, AFullFileIsRotatedAndThreeOldOnesKept) {
  const CWideString source = CWideString::FromUtf8(UniqueSource("EventLogRotation"));
  const uint64_t saved = platform::SetEventLogRotationSize(4096);
  const std::string text(100, 'r');
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(platform::ReportEvent(source, platform::EVENTLOG_INFORMATION_TYPE,
                                      CWideString::FromUtf8(std::to_string(i) + " " + text)));
  platform::SetEventLogRotationSize(saved);
  const std::string path = platform::EventLogPath(source);
  const std::string lastLine = Lines(path).empty() ? std::string() : Lines(path).back();
  EXPECT_NE(lastLine.find("\t399 r"), std::string::npos) << lastLine;
  for (const std::string& file : {path, path + ".1", path + ".2", path + ".3"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // A file moves on once a line takes it to the size, not before.
    EXPECT_LE(st.st_size, 4096 + 200) << file;
    if (file != path) {
      EXPECT_GE(st.st_size, 4096) << file;
    }
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".4"));
  // The newest lines are kept whole and in order across the files.
  EXPECT_NE(Whole(path + ".1").find("\t" + std::to_string(400 - Lines(path).size() - 1) + " r"), std::string::npos);
}

TEST(EventLog, RepeatedRefusalsOfOnePeerAreOneLineAnIntervalWithTheirCount) {
  const CWideString source = CWideString::FromUtf8(UniqueSource("EventLogRefusals"));
  const std::string path = platform::EventLogPath(source);
  // Bounds far beyond what the waits take, only to end a test that hangs.
  constexpr auto kHang = std::chrono::seconds(60);
  // An interval no loaded machine outlasts while the refusals below are
  // made: they all fall into one.
  const auto saved = platform::SetRefusalReportInterval(std::chrono::hours(1));
  int written = 0;
  for (int i = 0; i < 500; ++i)
    written += platform::ReportRefusal(source, platform::EVENTLOG_WARNING_TYPE, "control uid 1001",
                                       CWideString::FromUtf8("refused #" + std::to_string(i))) ? 1 : 0;
  // Another peer has a window of its own.
  written += platform::ReportRefusal(source, platform::EVENTLOG_WARNING_TYPE, "control uid 1002", u"other") ? 1 : 0;
  EXPECT_EQ(written, 2);
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\trefused #0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\tother"), std::string::npos) << lines[1];
  // Once the interval is over, the count comes without another refusal.
  const auto interval = std::chrono::milliseconds(400);
  platform::SetRefusalReportInterval(interval);
  ASSERT_TRUE(platform_test::WaitUntil([&] { return Lines(path).size() >= 3; }, kHang));
  lines = Lines(path);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(\trefused #499 \(and 499 more since \d{4}-.*Z\)$)")))
      << lines[2];

  // A flood that goes on is one line an interval, however many refusals
  // it makes, and the lines count every refusal. It goes on until it has
  // two lines of its own, however long a loaded machine takes.
  const auto start = std::chrono::steady_clock::now();
  uint64_t refused = 0;
  while (Lines(path).size() < 3 + 2 && std::chrono::steady_clock::now() - start < kHang)
    for (int i = 0; i < 100; ++i, ++refused)
      platform::ReportRefusal(source, platform::EVENTLOG_WARNING_TYPE, "control uid 1001", u"again");
  ASSERT_GE(Lines(path).size(), 3u + 2) << "a flood of " << refused << " refusals is one line";
  // What the flood's lines count, once the last interval's count came.
  const auto counted = [&] {
    uint64_t sum = 0;
    const std::regex more(R"(\tagain \(and (\d+) more since .*Z\)$)");
    const std::vector<std::string> now = Lines(path);
    for (size_t i = 3; i < now.size(); ++i) {
      std::smatch match;
      if (std::regex_search(now[i], match, more)) sum += std::stoull(match[1]);
      else sum += now[i].size() >= 6 && now[i].compare(now[i].size() - 6, 6, "\tagain") == 0 ? 1 : 0;
    }
    return sum;
  };
  EXPECT_TRUE(platform_test::WaitUntil([&] { return counted() >= refused; }, kHang));
  const auto span = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(counted(), refused);
  // Its first line may come at once; each later one an interval after the
  // one before at the soonest.
  const size_t flood = Lines(path).size() - 3;
  EXPECT_LE(flood, 1 + static_cast<size_t>(span / interval))
      << refused << " refusals in " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
  platform::SetRefusalReportInterval(saved);
}

// ---- other accounts

// As a member of the Local group: tries every way to change root's log,
// then reports to the log itself.
const bool g_member = platform_test::RegisterHelper("eventlog-member", [](const auto& args) {
  const std::string rootFile = platform_test::HelperOption(args, "--log-root-file=");
  const std::string source = platform_test::HelperOption(args, "--log-source=");
  if (!platform_test::BecomeNobody(static_cast<gid_t>(std::stoul(platform_test::HelperOption(args, "--log-group="))))) {
    platform_test::HelperSay("cannot drop root");
    return 2;
  }
  auto error = [](int result) { return std::to_string(result < 0 ? errno : 0); };
  auto openError = [&](const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666);
    const std::string e = error(fd);
    if (fd >= 0) ::close(fd);
    return e;
  };
  const std::string folder = std::filesystem::path(rootFile).parent_path().string();
  std::string said = "append " + openError(rootFile, O_WRONLY | O_APPEND) + " trunc " +
                     openError(rootFile, O_WRONLY | O_TRUNC) + " truncate " +
                     error(::truncate(rootFile.c_str(), 0)) + " forge " +
                     openError(folder + "/" + source + ".log.forged", O_WRONLY | O_CREAT | O_EXCL) + " rename " +
                     error(::rename(rootFile.c_str(), (rootFile + ".gone").c_str())) + " unlink " +
                     error(::unlink(rootFile.c_str()));
  platform::SetEventLogRotationSize(2048);
  bool reported = true;
  for (int i = 0; i < 100; ++i)
    reported = platform::ReportEvent(CWideString::FromUtf8(source), platform::EVENTLOG_WARNING_TYPE,
                                     CWideString::FromUtf8("member's line " + std::to_string(i) +
                                                           std::string(60, 'm'))) && reported;
  platform_test::HelperSay(said + " report " + (reported ? "1" : "0"));
  return 0;
});

TEST(EventLog, AnotherAccountCannotChangeRootsEntriesAndReportsToAFileOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  telu::test::TestLocalGroup local;
  if (!local.skip.empty()) GTEST_SKIP() << local.skip;
  platform_test::OpenStateRootPath();
  const std::string sourceName = UniqueSource("EventLogMember");
  const CWideString source = CWideString::FromUtf8(sourceName);
  ASSERT_TRUE(platform::ReportEvent(source, platform::EVENTLOG_INFORMATION_TYPE, u"root's own line"));
  const std::string rootFile = platform::EventLogPath(source);
  const std::string before = Whole(rootFile);

  // Root's folder and file: root's alone to write, the group's to read.
  struct stat st {};
  const std::string folder = std::filesystem::path(rootFile).parent_path().string();
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, local.gid);
  ASSERT_EQ(::lstat(rootFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, local.gid);

  platform_test::HelperChild member("eventlog-member", {"--log-root-file=" + rootFile, "--log-source=" + sourceName,
                                                        "--log-group=" + std::to_string(local.gid)});
  EXPECT_EQ(member.ReadLine(), "append 13 trunc 13 truncate 13 forge 13 rename 13 unlink 13 report 1");
  EXPECT_EQ(member.Wait(), 0);
  EXPECT_EQ(Whole(rootFile), before);

  // The member's lines are in its own file, rotated as root's are.
  const std::string own = platform::EventLogPath(source, platform_test::kNobody);
  EXPECT_NE(own, rootFile);
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, platform_test::kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_LE(st.st_size, 2048 + 200);
  EXPECT_NE(Whole(own).find("\tmember's line 99m"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(own + ".3"));
  EXPECT_FALSE(std::filesystem::exists(own + ".4"));
  ASSERT_EQ(::lstat(std::filesystem::path(own).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
}

}  // namespace
