#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/StateRoot.h"

namespace platform {
namespace {

void AppendNumber(std::string& out, long value, int width) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  for (int pad = width - static_cast<int>(result.ptr - buffer); pad > 0; --pad) out += '0';
  out.append(buffer, result.ptr);
}

std::string UtcNow() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts {};
  ::gmtime_r(&now.tv_sec, &parts);
  std::string out;
  AppendNumber(out, parts.tm_year + 1900L, 4);
  out += '-';
  AppendNumber(out, parts.tm_mon + 1L, 2);
  out += '-';
  AppendNumber(out, parts.tm_mday, 2);
  out += 'T';
  AppendNumber(out, parts.tm_hour, 2);
  out += ':';
  AppendNumber(out, parts.tm_min, 2);
  out += ':';
  AppendNumber(out, parts.tm_sec, 2);
  out += '.';
  AppendNumber(out, now.tv_nsec / 1000000, 3);
  out += 'Z';
  return out;
}

std::string OneLine(const CWideString& text) {
  std::string utf8 = text.ToUtf8();
  for (char& c : utf8) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return utf8;
}

// A source name becomes a file name: path separators and control characters
// cannot stand in it.
std::string SourceFileName(const CWideString& source) {
  std::string name = OneLine(source);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return name;
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

std::mutex g_syslogLock;

void SendToSyslog(const std::string& ident, uint16_t type, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_syslogLock);
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(SyslogPriority(type), "%s", text.c_str());
  ::closelog();
}

}  // namespace

std::string EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS:
      return "Success";
    case EVENTLOG_ERROR_TYPE:
      return "Error";
    case EVENTLOG_WARNING_TYPE:
      return "Warning";
    case EVENTLOG_INFORMATION_TYPE:
      return "Information";
    case EVENTLOG_AUDIT_SUCCESS:
      return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
      return "AuditFailure";
    default: {
      std::string out;
      AppendNumber(out, type, 1);
      return out;
    }
  }
}

std::string EventLogPath(const CWideString& source) {
  return StatePath("log/eventlog/" + SourceFileName(source) + ".log");
}

bool ReportEvent(const CWideString& source, uint16_t type, const CWideString& text) {
  std::string ident = OneLine(source);
  std::string body = OneLine(text);
  std::string line = UtcNow() + '\t' + ident + '\t' + EventTypeName(type) + '\t' + body + '\n';

  std::string path = EventLogPath(source);
  std::string folder = std::filesystem::path(path).parent_path().string();
  // Root and the Local group report here; nobody else may write the log.
  EnsureGroupFolder(folder);
  bool written = false;
  const int fd = OpenHostFileForWriting(path, false, 0660);
  if (fd >= 0) {
    // One write per line keeps concurrent writers' lines whole.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    written = n == static_cast<ssize_t>(line.size());
    ::close(fd);
  }
  SendToSyslog(ident, type, body);
  return written;
}

}  // namespace platform
