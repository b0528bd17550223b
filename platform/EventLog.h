#pragma once
// The event log: one line per report in $TELU_ROOT/log/eventlog/<source>.log
// ("<UTC time>\t<source>\t<type>\t<text>"), and the same report to syslog
// with the source as ident.
#include <cstdint>
#include <string>

#include "foundation/text/WideString.h"

namespace platform {

// Event types, with the Windows numbers.
inline constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Appends one report. Line breaks and other control characters in the text
// become blanks, so a report is always one line. True when the line reached
// the file; nothing is written when the file cannot be opened.
bool ReportEvent(const CWideString& source, uint16_t type, const CWideString& text);

// The file that holds the reports of `source`.
std::string EventLogPath(const CWideString& source);

// "Error", "Warning", "Information", ...; other types as their number.
std::string EventTypeName(uint16_t type);

}  // namespace platform
