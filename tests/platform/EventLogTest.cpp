#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
