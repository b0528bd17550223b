#include "platform/Diagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex& SinkMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
DiagnosticSink& Sink() {
  static DiagnosticSink* s = new DiagnosticSink;
  return *s;
}
}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  DiagnosticSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

void ReportDiagnostic(std::string_view facility, std::string_view text) {
  std::string line;
  line.reserve(facility.size() + text.size() + 2);
  line.append(facility).append(": ").append(text);
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
  } else {
    std::fprintf(stderr, "telu platform %s\n", line.c_str());
  }
}

}  // namespace platform
