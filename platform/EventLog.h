#pragma once
// The event log: one line per report ("<UTC time>\t<source>\t<type>\t<text>")
// in a file of the reporting account, and the same report to syslog with the
// source as ident.
//
// Files. Root's reports go to $TELU_ROOT/log/eventlog/<source>.log: the
// folder is root's (mode 0750, group Local so that members read it), the
// file root's alone to write (0640), so no other account can change,
// truncate or forge what root wrote. Every other account reports to
// $TELU_ROOT/log/eventlog/accounts/<source>.<uid>.log, a file of its own
// (0600) in a folder the Local group writes in (03770, sticky): made
// exclusively, never opened through a link, refused when it is not that
// account's plain file with one name.
// Rotation. A file that reaches 1 MiB is renamed to "<file>.1" (".1" to
// ".2", ".2" to ".3"; the oldest goes), so an account's log of one source
// never holds more than about 4 MiB.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/WideString.h"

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

// Reports a refusal of a peer that may come in floods (a control code from
// an account that may not send it, a connection turned away). `peer` names
// the peer and the kind of refusal (e.g. "control uid 1000"): the first
// refusal of a peer in a minute is reported at once; the others of that
// minute are only counted, and the count is reported as soon as the minute
// is over ("<the last text> (and N more since <UTC time>)"), when that
// peer's next minute begins: a flood is one line a minute. True when a line was written now. (A count still open when the
// process ends is lost.)
bool ReportRefusal(const CWideString& source, uint16_t type, const std::string& peer, const CWideString& text);

// The file that holds the reports of `source` by `account` (by default the
// calling process's effective user; root's file for uid 0).
std::string EventLogPath(const CWideString& source, std::optional<uid_t> account = std::nullopt);

// Size at which a file is rotated (default 1 MiB); answers the previous
// value. For tests.
uint64_t SetEventLogRotationSize(uint64_t bytes);
// The span of ReportRefusal (default a minute); answers the previous value.
// For tests.
std::chrono::milliseconds SetRefusalReportInterval(std::chrono::milliseconds interval);

// "Error", "Warning", "Information", ...; other types as their number.
std::string EventTypeName(uint16_t type);

}  // namespace platform
