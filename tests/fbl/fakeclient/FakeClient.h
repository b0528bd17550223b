#pragma once
// A stand-in for the Firebird client library, built as a shared library that
// exports the entry points the client layer binds. It records every call and
// replays scripted answers, so byte-level and error-path tests need no server.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeclient {

struct Call {
  std::string name;
  std::thread::id thread;
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

// One transaction entry as isc_start_multiple received it.
struct StartEntry {
  unsigned int databaseHandle = 0;
  std::vector<uint8_t> tpb;
};

struct State {
  std::mutex mutex;

  std::vector<Call> calls;
  int inside = 0;    // calls running right now (isc_vax_integer excluded)
  int overlaps = 0;  // calls that began while another was running

  // Per entry point: the status codes its next calls fail with, one list per
  // call (empty list or missing entry: success).
  std::map<std::string, std::deque<std::vector<long>>> failures;
  // Replies of isc_database_info, one per call; without one, ODS 12 dialect 3.
  std::deque<std::vector<uint8_t>> infoReplies;

  // What the last call of each kind received.
  std::string attachName;
  std::vector<uint8_t> attachDpb;
  std::vector<uint8_t> infoItems;
  std::string immediateSql;
  unsigned short immediateDialect = 0;
  std::vector<StartEntry> startEntries;
  // The service manager's name and blocks, and the event callback last queued.
  std::string serviceName;
  std::vector<uint8_t> serviceAttachBlock;
  std::vector<uint8_t> serviceStartBlock;
  void (*eventCallback)(void*, unsigned short, const unsigned char*) = nullptr;
  void* eventArgument = nullptr;
  // The event block last queued. While answerNewNames is set, a block with
  // a count of 0 is answered at once, as the server answers it: every name
  // with its posts so far (eventPosts) plus one.
  std::vector<uint8_t> eventBlock;
  bool answerNewNames = true;
  std::map<std::string, uint32_t> eventPosts;

  // Answers of the status interpretation.
  long sqlCode = -999;
  std::string sqlText = "fake SQL text";
  std::map<long, std::string> messages;  // engine code -> message line

  int delayMicroseconds = 0;
  unsigned int nextHandle = 100;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
    inside = overlaps = 0;
    failures.clear();
    infoReplies.clear();
    attachName.clear();
    attachDpb.clear();
    infoItems.clear();
    immediateSql.clear();
    immediateDialect = 0;
    startEntries.clear();
    serviceName.clear();
    serviceAttachBlock.clear();
    serviceStartBlock.clear();
    eventCallback = nullptr;
    eventArgument = nullptr;
    eventBlock.clear();
    answerNewNames = true;
    eventPosts.clear();
    sqlCode = -999;
    sqlText = "fake SQL text";
    messages.clear();
    delayMicroseconds = 0;
    nextHandle = 100;
  }

  int CountOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& c : calls) n += c.name == name ? 1 : 0;
    return n;
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
};

}  // namespace fakeclient

extern "C" fakeclient::State* fake_state();
