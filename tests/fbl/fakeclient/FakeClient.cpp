// The fake client library: see FakeClient.h.
#include "tests/fbl/fakeclient/FakeClient.h"

#include <ibase.h>

#include <cstdarg>
#include <cstring>

namespace fakeclient {
namespace {

State g_state;

// Records one call for its whole span and decides its outcome from the script.
class Scope {
 public:
  Scope(const char* name, ISC_STATUS* status, bool counted = true)
      : name_(name), status_(status), counted_(counted) {
    std::unique_lock<std::mutex> lock(g_state.mutex);
    begin_ = std::chrono::steady_clock::now();
    if (counted_) {
      if (g_state.inside > 0) ++g_state.overlaps;
      ++g_state.inside;
    }
    int delay = g_state.delayMicroseconds;
    auto it = g_state.failures.find(name_);
    if (it != g_state.failures.end() && !it->second.empty()) {
      codes_ = it->second.front();
      it->second.pop_front();
    }
    lock.unlock();
    if (delay > 0 && counted_) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    if (status_ != nullptr) {
      std::memset(status_, 0, sizeof(ISC_STATUS) * ISC_STATUS_LENGTH);
      status_[0] = isc_arg_gds;
      size_t i = 1;
      for (size_t k = 0; k < codes_.size() && i + 2 < ISC_STATUS_LENGTH; ++k) {
        if (k > 0) status_[i++] = isc_arg_gds;
        status_[i++] = codes_[k];
      }
      status_[i] = isc_arg_end;
    }
  }
  ~Scope() {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    if (counted_) --g_state.inside;
    g_state.calls.push_back({name_, std::this_thread::get_id(), begin_, std::chrono::steady_clock::now()});
  }
  bool Failed() const { return !codes_.empty(); }
  ISC_STATUS Result() const { return codes_.empty() ? 0 : codes_.front(); }

 private:
  std::string name_;
  ISC_STATUS* status_;
  bool counted_;
  std::vector<long> codes_;
  std::chrono::steady_clock::time_point begin_;
};

unsigned int NewHandle() {
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return g_state.nextHandle++;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + n);
}

// Mirrors the layout of a transaction entry on this platform.
struct Teb {
  isc_db_handle* database;
  int length;
  const char* tpb;
};

// The server's immediate answer to an event block holding a count of 0;
// empty when every name has a count.
std::vector<uint8_t> AnswerToNewNames(const std::vector<uint8_t>& block,
                                      const std::map<std::string, uint32_t>& posts) {
  std::vector<uint8_t> answer = block;
  bool newName = false;
  size_t at = 1;
  while (at < block.size()) {
    size_t length = block[at];
    size_t countAt = at + 1 + length;
    if (countAt + 4 > block.size()) return {};
    uint32_t count = 0;
    for (size_t i = 0; i < 4; ++i) count |= static_cast<uint32_t>(block[countAt + i]) << (8 * i);
    newName = newName || count == 0;
    auto found = posts.find(std::string(block.begin() + static_cast<long>(at + 1), block.begin() + static_cast<long>(countAt)));
    uint32_t now = (found != posts.end() ? found->second : 0) + 1;
    for (size_t i = 0; i < 4; ++i) answer[countAt + i] = static_cast<uint8_t>(now >> (8 * i));
    at = countAt + 4;
  }
  return newName ? answer : std::vector<uint8_t>{};
}

}  // namespace
}  // namespace fakeclient

using fakeclient::g_state;
using fakeclient::Scope;

extern "C" fakeclient::State* fake_state() { return &g_state; }

#define FAKE_SIMPLE(name, ...)                  \
  ISC_STATUS name(__VA_ARGS__) {                \
    Scope scope(#name, status);                 \
    return scope.Result();                      \
  }

extern "C" {

ISC_STATUS isc_create_database(ISC_STATUS* status, short, const ISC_SCHAR*, isc_db_handle*, short,
                               const ISC_SCHAR*, short) {
  Scope scope("isc_create_database", status);
  return scope.Result();
}

ISC_STATUS isc_attach_database(ISC_STATUS* status, short length, const ISC_SCHAR* name, isc_db_handle* handle,
                               short dpbLength, const ISC_SCHAR* dpb) {
  Scope scope("isc_attach_database", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.attachName = length == 0 ? std::string(name) : std::string(name, static_cast<size_t>(length));
    g_state.attachDpb = fakeclient::Bytes(dpb, static_cast<size_t>(dpbLength));
  }
  if (!scope.Failed()) *handle = fakeclient::NewHandle();
  return scope.Result();
}

ISC_STATUS isc_detach_database(ISC_STATUS* status, isc_db_handle* handle) {
  Scope scope("isc_detach_database", status);
  if (!scope.Failed()) *handle = 0;
  return scope.Result();
}

ISC_STATUS isc_drop_database(ISC_STATUS* status, isc_db_handle* handle) {
  Scope scope("isc_drop_database", status);
  if (!scope.Failed()) *handle = 0;
  return scope.Result();
}

ISC_STATUS isc_database_info(ISC_STATUS* status, isc_db_handle*, short itemLength, const ISC_SCHAR* items,
                             short bufferLength, ISC_SCHAR* buffer) {
  Scope scope("isc_database_info", status);
  if (scope.Failed()) return scope.Result();
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.infoItems = fakeclient::Bytes(items, static_cast<size_t>(itemLength));
    if (!g_state.infoReplies.empty()) {
      reply = g_state.infoReplies.front();
      g_state.infoReplies.pop_front();
    } else {
      // Every requested item answered with a 4-byte number; the per-table
      // counts and the user list come back empty.
      for (short i = 0; i < itemLength && items[i] != isc_info_end; ++i) {
        uint8_t item = static_cast<uint8_t>(items[i]);
        reply.push_back(item);
        bool empty = item == isc_info_user_names || (item >= isc_info_read_seq_count && item <= isc_info_delete_count);
        if (empty) {
          reply.insert(reply.end(), {0, 0});
          continue;
        }
        uint32_t value = item == isc_info_ods_version ? 12 : item == isc_info_db_sql_dialect ? 3
                       : item == isc_info_page_size  ? 16384 : 0;
        reply.insert(reply.end(), {4, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0});
      }
      reply.push_back(isc_info_end);
    }
  }
  std::memcpy(buffer, reply.data(), std::min(reply.size(), static_cast<size_t>(bufferLength)));
  return 0;
}

ISC_STATUS isc_open_blob2(ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, isc_blob_handle*, ISC_QUAD*,
                          ISC_USHORT, const ISC_UCHAR*) {
  Scope scope("isc_open_blob2", status);
  return scope.Result();
}
ISC_STATUS isc_create_blob2(ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, isc_blob_handle*, ISC_QUAD*,
                            short, const ISC_SCHAR*) {
  Scope scope("isc_create_blob2", status);
  return scope.Result();
}
FAKE_SIMPLE(isc_close_blob, ISC_STATUS* status, isc_blob_handle*)
FAKE_SIMPLE(isc_cancel_blob, ISC_STATUS* status, isc_blob_handle*)
FAKE_SIMPLE(isc_get_segment, ISC_STATUS* status, isc_blob_handle*, unsigned short*, unsigned short, ISC_SCHAR*)
FAKE_SIMPLE(isc_put_segment, ISC_STATUS* status, isc_blob_handle*, unsigned short, const ISC_SCHAR*)
FAKE_SIMPLE(isc_blob_info, ISC_STATUS* status, isc_blob_handle*, short, const ISC_SCHAR*, short, ISC_SCHAR*)
FAKE_SIMPLE(isc_array_lookup_bounds, ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, const ISC_SCHAR*,
            const ISC_SCHAR*, ISC_ARRAY_DESC*)
FAKE_SIMPLE(isc_array_get_slice, ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, ISC_QUAD*,
            const ISC_ARRAY_DESC*, void*, ISC_LONG*)
FAKE_SIMPLE(isc_array_put_slice, ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, ISC_QUAD*,
            const ISC_ARRAY_DESC*, void*, ISC_LONG*)

// Called without the loader's lock on plain bytes: not counted for overlaps.
ISC_LONG isc_vax_integer(const ISC_SCHAR* ptr, short length) {
  Scope scope("isc_vax_integer", nullptr, false);
  if (ptr == nullptr || length <= 0 || length > 4) return 0;
  ISC_LONG value = 0;
  int shift = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(ptr);
  while (--length > 0) {
    value += static_cast<ISC_LONG>(*p++) << shift;
    shift += 8;
  }
  value += static_cast<ISC_LONG>(static_cast<signed char>(*p)) << shift;
  return value;
}

ISC_LONG isc_sqlcode(const ISC_STATUS*) {
  Scope scope("isc_sqlcode", nullptr);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  return static_cast<ISC_LONG>(g_state.sqlCode);
}

void isc_sql_interprete(short, ISC_SCHAR* buffer, short length) {
  Scope scope("isc_sql_interprete", nullptr);
  std::lock_guard<std::mutex> lock(g_state.mutex);
  std::snprintf(buffer, static_cast<size_t>(length), "%s", g_state.sqlText.c_str());
}

ISC_LONG isc_interprete(ISC_SCHAR* buffer, ISC_STATUS** vector) {
  Scope scope("isc_interprete", nullptr);
  buffer[0] = 0;
  (void)vector;
  return 0;
}

ISC_LONG fb_interpret(ISC_SCHAR* buffer, unsigned int size, const ISC_STATUS** vector) {
  Scope scope("fb_interpret", nullptr);
  const ISC_STATUS* v = *vector;
  if (v[0] != isc_arg_gds || v[1] == 0) return 0;
  long code = static_cast<long>(v[1]);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    auto it = g_state.messages.find(code);
    text = it != g_state.messages.end() ? it->second : "engine message " + std::to_string(code);
  }
  std::snprintf(buffer, size, "%s", text.c_str());
  *vector = v + 2;
  return static_cast<ISC_LONG>(std::strlen(buffer));
}

ISC_STATUS isc_que_events(ISC_STATUS* status, isc_db_handle*, ISC_LONG* id, short length, const ISC_UCHAR* block,
                          ISC_EVENT_CALLBACK callback, void* argument) {
  Scope scope("isc_que_events", status);
  if (!scope.Failed()) *id = static_cast<ISC_LONG>(fakeclient::NewHandle());
  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.eventCallback = callback;
    g_state.eventArgument = argument;
    g_state.eventBlock = fakeclient::Bytes(block, static_cast<size_t>(length));
    // As the server does: a count of 0 is answered at once with the name's
    // count of now, one more than its posts so far.
    if (!scope.Failed() && g_state.answerNewNames) answer = fakeclient::AnswerToNewNames(g_state.eventBlock, g_state.eventPosts);
  }
  if (!answer.empty()) {
    std::thread library([&] { callback(argument, static_cast<ISC_USHORT>(answer.size()), answer.data()); });
    library.join();
  }
  return scope.Result();
}

ISC_LONG isc_event_block(ISC_UCHAR**, ISC_UCHAR**, ISC_USHORT, ...) {
  Scope scope("isc_event_block", nullptr);
  return 0;
}

void isc_event_counts(ISC_ULONG*, short, ISC_UCHAR*, const ISC_UCHAR*) {
  Scope scope("isc_event_counts", nullptr);
}

FAKE_SIMPLE(isc_cancel_events, ISC_STATUS* status, isc_db_handle*, ISC_LONG*)

ISC_STATUS isc_start_multiple(ISC_STATUS* status, isc_tr_handle* handle, short count, void* vector) {
  Scope scope("isc_start_multiple", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.startEntries.clear();
    const auto* tebs = static_cast<const fakeclient::Teb*>(vector);
    for (short i = 0; i < count; ++i) {
      g_state.startEntries.push_back(
          {*tebs[i].database, fakeclient::Bytes(tebs[i].tpb, static_cast<size_t>(tebs[i].length))});
    }
  }
  if (!scope.Failed()) *handle = fakeclient::NewHandle();
  return scope.Result();
}

ISC_STATUS isc_commit_transaction(ISC_STATUS* status, isc_tr_handle* handle) {
  Scope scope("isc_commit_transaction", status);
  if (!scope.Failed()) *handle = 0;
  return scope.Result();
}

ISC_STATUS isc_rollback_transaction(ISC_STATUS* status, isc_tr_handle* handle) {
  Scope scope("isc_rollback_transaction", status);
  if (!scope.Failed()) *handle = 0;
  return scope.Result();
}

FAKE_SIMPLE(isc_commit_retaining, ISC_STATUS* status, isc_tr_handle*)
FAKE_SIMPLE(isc_rollback_retaining, ISC_STATUS* status, isc_tr_handle*)

ISC_STATUS isc_dsql_execute_immediate(ISC_STATUS* status, isc_db_handle* db, isc_tr_handle*, unsigned short length,
                                      const ISC_SCHAR* sql, unsigned short dialect, const XSQLDA*) {
  Scope scope("isc_dsql_execute_immediate", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.immediateSql = length == 0 ? std::string(sql) : std::string(sql, length);
    g_state.immediateDialect = dialect;
  }
  if (!scope.Failed() && *db == 0) *db = fakeclient::NewHandle();
  return scope.Result();
}

ISC_STATUS isc_dsql_exec_immed2(ISC_STATUS* status, isc_db_handle*, isc_tr_handle*, unsigned short length,
                                const ISC_SCHAR* sql, unsigned short dialect, const XSQLDA*, const XSQLDA*) {
  Scope scope("isc_dsql_exec_immed2", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.immediateSql = length == 0 ? std::string(sql) : std::string(sql, length);
    g_state.immediateDialect = dialect;
  }
  return scope.Result();
}

FAKE_SIMPLE(isc_dsql_allocate_statement, ISC_STATUS* status, isc_db_handle*, isc_stmt_handle*)
FAKE_SIMPLE(isc_dsql_describe, ISC_STATUS* status, isc_stmt_handle*, unsigned short, XSQLDA*)
FAKE_SIMPLE(isc_dsql_describe_bind, ISC_STATUS* status, isc_stmt_handle*, unsigned short, XSQLDA*)
FAKE_SIMPLE(isc_dsql_prepare, ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle*, unsigned short,
            const ISC_SCHAR*, unsigned short, XSQLDA*)
FAKE_SIMPLE(isc_dsql_execute, ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle*, unsigned short, const XSQLDA*)
FAKE_SIMPLE(isc_dsql_execute2, ISC_STATUS* status, isc_tr_handle*, isc_stmt_handle*, unsigned short,
            const XSQLDA*, const XSQLDA*)
FAKE_SIMPLE(isc_dsql_fetch, ISC_STATUS* status, isc_stmt_handle*, unsigned short, const XSQLDA*)
FAKE_SIMPLE(isc_dsql_free_statement, ISC_STATUS* status, isc_stmt_handle*, unsigned short)
FAKE_SIMPLE(isc_dsql_set_cursor_name, ISC_STATUS* status, isc_stmt_handle*, const ISC_SCHAR*, unsigned short)
FAKE_SIMPLE(isc_dsql_sql_info, ISC_STATUS* status, isc_stmt_handle*, short, const ISC_SCHAR*, short, ISC_SCHAR*)
ISC_STATUS isc_service_attach(ISC_STATUS* status, unsigned short nameLength, const ISC_SCHAR* name,
                              isc_svc_handle* handle, unsigned short blockLength, const ISC_SCHAR* block) {
  Scope scope("isc_service_attach", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.serviceName = nameLength == 0 ? std::string(name) : std::string(name, nameLength);
    g_state.serviceAttachBlock = fakeclient::Bytes(block, blockLength);
  }
  ISC_STATUS result = scope.Result();
  if (result == 0 && handle != nullptr) *handle = 0x5e5;
  return result;
}
FAKE_SIMPLE(isc_service_detach, ISC_STATUS* status, isc_svc_handle*)
ISC_STATUS isc_service_start(ISC_STATUS* status, isc_svc_handle*, isc_resv_handle*, unsigned short length,
                             const ISC_SCHAR* block) {
  Scope scope("isc_service_start", status);
  {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.serviceStartBlock = fakeclient::Bytes(block, length);
  }
  return scope.Result();
}
// Every query answers an empty output line: an action with no output that has ended.
ISC_STATUS isc_service_query(ISC_STATUS* status, isc_svc_handle*, isc_resv_handle*, unsigned short,
                             const ISC_SCHAR*, unsigned short, const ISC_SCHAR*, unsigned short size,
                             ISC_SCHAR* buffer) {
  Scope scope("isc_service_query", status);
  const ISC_SCHAR empty[] = {isc_info_svc_line, 0, 0, isc_info_end};
  if (buffer != nullptr && size >= sizeof empty) std::memcpy(buffer, empty, sizeof empty);
  return scope.Result();
}

void isc_decode_sql_date(const ISC_DATE*, void*) { Scope scope("isc_decode_sql_date", nullptr); }
void isc_decode_sql_time(const ISC_TIME*, void*) { Scope scope("isc_decode_sql_time", nullptr); }
void isc_decode_timestamp(const ISC_TIMESTAMP*, void*) { Scope scope("isc_decode_timestamp", nullptr); }
void isc_encode_sql_date(const void*, ISC_DATE*) { Scope scope("isc_encode_sql_date", nullptr); }
void isc_encode_sql_time(const void*, ISC_TIME*) { Scope scope("isc_encode_sql_time", nullptr); }
#ifndef FAKE_WITHOUT_ENCODE_TIMESTAMP
void isc_encode_timestamp(const void*, ISC_TIMESTAMP*) { Scope scope("isc_encode_timestamp", nullptr); }
#endif

}  // extern "C"
