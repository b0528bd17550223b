#pragma once
// Where the platform layer reports what it skipped or could not read (a hive
// with a syntax error, a host file name that has no Windows form). Default:
// one line on standard error. Tests install a sink to see the lines.
#include <functional>
#include <string>
#include <string_view>

namespace platform {

using DiagnosticSink = std::function<void(const std::string& line)>;

// Replaces the sink; returns the previous one. An empty sink restores the
// default.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// One line, "<facility>: <text>".
void ReportDiagnostic(std::string_view facility, std::string_view text);

}  // namespace platform
