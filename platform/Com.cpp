#include "platform/Com.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Diagnostics.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/LocalGroup.h"
#include "platform/MessageQueue.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

// ================================================================ GUIDs

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> Guid::Parse(std::u16string_view text) {
  if (text.size() == 38) {
    if (text.front() != u'{' || text.back() != u'}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t at = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != u'-') return std::nullopt;
      ++i;
      continue;
    }
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[at++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  Guid guid;
  guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.data4, bytes + 8, 8);
  return guid;
}

std::string Guid::ToUtf8() const {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

CWideString Guid::ToString() const { return CWideString::FromUtf8(ToUtf8()); }

Guid GuidFromText(std::u16string_view text) {
  std::optional<Guid> guid = Guid::Parse(text);
  assert(guid.has_value());
  return guid.value_or(Guid{});
}

// ================================================================ objects

uint32_t ComObject::AddRef() { return ++refs_; }

uint32_t ComObject::Release() {
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

ComPtr::ComPtr(IComObject* object, const Guid& iid) : object_(object), iid_(iid) {
  if (object_ != nullptr) object_->AddRef();
}
ComPtr::ComPtr(const ComPtr& other) : ComPtr(other.object_, other.iid_) {}
ComPtr::ComPtr(ComPtr&& other) noexcept : object_(other.object_), iid_(other.iid_) { other.object_ = nullptr; }
ComPtr& ComPtr::operator=(const ComPtr& other) {
  ComPtr copy(other);
  return *this = std::move(copy);
}
ComPtr& ComPtr::operator=(ComPtr&& other) noexcept {
  if (this != &other) {
    IComObject* old = object_;
    object_ = other.object_;
    iid_ = other.iid_;
    other.object_ = nullptr;
    if (old != nullptr) old->Release();
  }
  return *this;
}
ComPtr::~ComPtr() { Reset(); }

void ComPtr::Reset() {
  IComObject* old = object_;
  object_ = nullptr;
  if (old != nullptr) old->Release();
}

HRESULT ComPtr::QueryInterface(const Guid& iid, ComPtr& out) const {
  if (object_ == nullptr) return E_POINTER;
  HRESULT hr = object_->QueryInterface(iid);
  if (hr == S_OK) out = ComPtr(object_, iid);
  return hr;
}

HRESULT ComPtr::Call(int32_t dispid, const ComArgs& in, ComArgs& out) const {
  if (object_ == nullptr) return E_POINTER;
  out.clear();
  return object_->Invoke(iid_, dispid, in, out);
}

HRESULT ComPtr::Call(int32_t dispid, const ComArgs& in) const {
  ComArgs out;
  return Call(dispid, in, out);
}

HRESULT ComPtr::GetIDOfName(const CWideString& name, int32_t& dispid) const {
  if (object_ == nullptr) return E_POINTER;
  return object_->GetIDOfName(iid_, name, dispid);
}

HRESULT IComObject::GetIDOfName(const Guid&, const CWideString&, int32_t& dispid) {
  dispid = -1;
  return DISP_E_UNKNOWNNAME;
}

bool ValueAsInt32(const ComValue& value, int32_t& out) {
  if (auto* v = std::get_if<int32_t>(&value)) return out = *v, true;
  if (auto* v = std::get_if<uint32_t>(&value)) return out = static_cast<int32_t>(*v), true;
  return false;
}

bool ValueAsUInt32(const ComValue& value, uint32_t& out) {
  if (auto* v = std::get_if<uint32_t>(&value)) return out = *v, true;
  if (auto* v = std::get_if<int32_t>(&value)) return out = static_cast<uint32_t>(*v), true;
  return false;
}

bool ValueAsInt64(const ComValue& value, int64_t& out) {
  if (auto* v = std::get_if<int64_t>(&value)) return out = *v, true;
  if (auto* v = std::get_if<int32_t>(&value)) return out = *v, true;
  if (auto* v = std::get_if<uint32_t>(&value)) return out = *v, true;
  return false;
}

bool ValueAsText(const ComValue& value, CWideString& out) {
  if (auto* v = std::get_if<CWideString>(&value)) return out = *v, true;
  return false;
}

bool ValueAsObject(const ComValue& value, ComPtr& out) {
  if (auto* v = std::get_if<ComPtr>(&value)) return out = *v, true;
  if (std::holds_alternative<std::monostate>(value)) return out.Reset(), true;
  return false;
}

// ================================================================ the wire

namespace {

enum FrameKind : uint8_t { kHello = 1, kCreate = 2, kQuery = 3, kCall = 4, kRelease = 5, kReply = 6, kNames = 7 };
constexpr uint32_t kMagic = 0x4D4F4354;  // "TCOM"
enum ValueTag : uint8_t { kEmpty = 0, kInt32 = 1, kUInt32 = 2, kInt64 = 3, kText = 4, kInterface = 5 };

class Encoder {
 public:
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void I32(int32_t v) { Raw(&v, 4); }
  void I64(int64_t v) { Raw(&v, 8); }
  void Id(const Guid& g) {
    U32(g.data1);
    U16(g.data2);
    U16(g.data3);
    Raw(g.data4, 8);
  }
  void Raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  std::vector<uint8_t> bytes;
};

class Decoder {
 public:
  Decoder(const std::vector<uint8_t>& bytes) : p_(bytes.data()), n_(bytes.size()) {}
  bool U8(uint8_t& v) { return Raw(&v, 1); }
  bool U16(uint16_t& v) { return Raw(&v, 2); }
  bool U32(uint32_t& v) { return Raw(&v, 4); }
  bool U64(uint64_t& v) { return Raw(&v, 8); }
  bool I32(int32_t& v) { return Raw(&v, 4); }
  bool I64(int64_t& v) { return Raw(&v, 8); }
  bool Id(Guid& g) { return U32(g.data1) && U16(g.data2) && U16(g.data3) && Raw(g.data4, 8); }
  bool Raw(void* out, size_t size) {
    if (n_ - pos_ < size) return false;
    std::memcpy(out, p_ + pos_, size);
    pos_ += size;
    return true;
  }
  size_t Left() const { return n_ - pos_; }
  const uint8_t* Here() const { return p_ + pos_; }
  void Skip(size_t size) { pos_ += size; }
  bool AtEnd() const { return pos_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

struct Frame {
  uint8_t kind = 0;
  uint32_t callId = 0;
  std::vector<uint8_t> payload;
};

// Durations of the activation retries.
std::atomic<int64_t> g_activationTimeoutMs{30000};
std::atomic<uint32_t> g_serverCount{0};

class Connection;

// An object of the other side of a connection.
class Proxy : public IComObject {
 public:
  Proxy(std::shared_ptr<Connection> connection, uint64_t id, const Guid& iid);
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override;
  HRESULT QueryInterface(const Guid& iid) override;
  HRESULT Invoke(const Guid& iid, int32_t dispid, const ComArgs& in, ComArgs& out) override;
  HRESULT GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid) override;
  const Connection* Owner() const { return connection_.get(); }
  uint64_t Id() const { return id_; }

 private:
  ~Proxy() override = default;
  std::shared_ptr<Connection> connection_;
  uint64_t id_;
  std::atomic<uint32_t> refs_{0};
  std::mutex knownLock_;
  std::set<Guid> known_;
};

// The apartment of the calling thread.
struct Apartment {
  int initCount = 0;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<uint32_t> cookies;
};
thread_local std::unique_ptr<Apartment> t_apartment;

// A class registered in this process.
struct ClassEntry {
  Guid clsid;
  ClassFactory factory;
  uint32_t cookie = 0;
  uint32_t thread = 0;
  int listenFd = -1;
  // Out of descriptors: the listener is not watched until a connection of
  // this thread closes or the timer fires, so a readable listener that
  // cannot be accepted never spins the loop.
  int retryTimer = -1;
  bool paused = false;
  // The socket's folder as the walk from the state root opened it: the
  // socket is bound, shared and removed through it, never by its path.
  int folderFd = -1;
  std::string socketName;
};
std::mutex g_classesLock;
std::map<uint32_t, std::shared_ptr<ClassEntry>>& Classes() {
  static auto* classes = new std::map<uint32_t, std::shared_ptr<ClassEntry>>;
  return *classes;
}
uint32_t g_nextCookie = 1;

std::shared_ptr<ClassEntry> FindClass(const Guid& clsid) {
  std::lock_guard<std::mutex> guard(g_classesLock);
  for (auto& [cookie, entry] : Classes()) {
    if (entry->clsid == clsid) return entry;
  }
  return nullptr;
}

std::string ComFolder() { return StatePath("run/com"); }

// What one server process lets its clients hold: connections per account
// and in all, and the replies a client has not read yet (per connection and
// in all) before its connection is closed.
constexpr uint32_t kMaxConnectionsPerPeer = 256;
constexpr uint32_t kMaxConnections = 1024;
constexpr size_t kMaxUnreadPerConnection = kComMaxFrame + 65536;
constexpr size_t kMaxUnreadInAll = 64u << 20;

std::mutex g_slotsLock;
std::map<uid_t, uint32_t>& PeerSlots() {
  static auto* slots = new std::map<uid_t, uint32_t>;  // outlives connections closed at exit
  return *slots;
}
uint32_t g_othersInUse = 0;  // connections of accounts other than root and the server's own
std::atomic<size_t> g_unreadInAll{0};

// Root and the server's own account are never kept out by other accounts:
// the bound in all counts the others only, so root always gets in (within
// its own per-account bound).
bool ReservedAccount(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Takes a connection slot for the peer; false at either bound.
bool TakeSlot(uid_t uid, std::string& refusal) {
  std::lock_guard<std::mutex> guard(g_slotsLock);
  const bool reserved = ReservedAccount(uid);
  if (!reserved && g_othersInUse >= kMaxConnections) {
    refusal = std::to_string(kMaxConnections) + " connections of other accounts in all";
    return false;
  }
  uint32_t& mine = PeerSlots()[uid];
  if (mine >= kMaxConnectionsPerPeer) {
    refusal = std::to_string(kMaxConnectionsPerPeer) + " connections of the account " + AccountText(uid);
    return false;
  }
  ++mine;
  if (!reserved) ++g_othersInUse;
  return true;
}

void GiveSlot(uid_t uid) {
  std::lock_guard<std::mutex> guard(g_slotsLock);
  auto found = PeerSlots().find(uid);
  if (found != PeerSlots().end() && --found->second == 0) PeerSlots().erase(found);
  if (!ReservedAccount(uid) && g_othersInUse > 0) --g_othersInUse;
}

// Descriptors for every connection the bounds allow, with room for the
// server's own files: a soft limit of 1024 would run out before the bounds
// and keep root out with everyone else.
void RaiseDescriptorLimit() {
  constexpr rlim_t wanted = kMaxConnections + 2 * kMaxConnectionsPerPeer + 512;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void ResumeListeners();

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, bool server, std::string peer)
      : fd_(fd), server_(server), owner_(GetCurrentThreadId()), peer_(std::move(peer)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    g_unreadInAll -= out_.size() - outPos_;
    if (slot_) GiveSlot(*slot_);
  }

  // The server's connection holds one of the peer's slots until it closes.
  void HoldSlot(uid_t uid) { slot_ = uid; }

  bool IsServer() const { return server_; }
  bool IsClosed() const { return closed_; }
  uint32_t OwnerThread() const { return owner_; }
  int Fd() const { return fd_; }

  // ---- sending

  // Queues the frame and sends what the socket takes now. On the owner
  // thread with `mayWait` false (replies and greetings of the apartment),
  // the rest goes out when the socket becomes writable, so a client that
  // does not read holds up nobody; past the unread bound it is cut off.
  // Otherwise (outgoing calls, other threads) it waits until all is sent,
  // for a bounded time.
  bool Send(uint8_t kind, uint32_t callId, const std::vector<uint8_t>& payload, bool mayWait = true) {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (closed_ || fd_ < 0) return false;
    Encoder head;
    head.U32(static_cast<uint32_t>(5 + payload.size()));
    head.U8(kind);
    head.U32(callId);
    const size_t before = out_.size() - outPos_;
    out_.insert(out_.end(), head.bytes.begin(), head.bytes.end());
    out_.insert(out_.end(), payload.begin(), payload.end());
    g_unreadInAll += out_.size() - outPos_ - before;
    const bool onOwner = GetCurrentThreadId() == owner_;
    if (!Flush(mayWait || !onOwner)) return false;
    const size_t unread = out_.size() - outPos_;
    if (unread == 0) return true;
    if (unread > kMaxUnreadPerConnection || g_unreadInAll.load() > kMaxUnreadInAll) {
      unreadBound_ = true;
      return false;
    }
    if (!watchingWritable_) {
      watchingWritable_ = true;
      SetWaitSourceWritable(fd_, true);
    }
    return true;
  }

  // The wait source's callback: sends what waits, then serves what came.
  void OnReady() {
    auto self = shared_from_this();
    if (watchingWritable_) {
      bool sent;
      {
        std::lock_guard<std::mutex> guard(sendLock_);
        sent = fd_ >= 0 && Flush(false);
        if (sent && out_.size() == outPos_) {
          watchingWritable_ = false;
          SetWaitSourceWritable(fd_, false);
        }
      }
      if (!sent) return Fail("the peer stopped taking data");
    }
    OnReadable();
  }

  // ---- receiving

  // Reads what has arrived; with `block`, waits for something first. False
  // (and peerGone_ set) when the peer has gone; what it sent before stays
  // readable.
  bool Fill(bool block, int timeoutMs = -1) {
    if (closed_ || peerGone_) return false;
    if (block) {
      pollfd pfd{fd_, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
      }
      if (ready == 0) return false;
    }
    for (;;) {
      // Idle connections hold no buffer: what arrives is read into one
      // scratch block of the thread first.
      thread_local std::vector<uint8_t> scratch(65536);
      ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (inPos_ == inEnd_) {
          inPos_ = inEnd_ = 0;
          if (in_.capacity() > (1u << 17)) std::vector<uint8_t>().swap(in_);
        }
        if (in_.size() < inEnd_ + static_cast<size_t>(n)) in_.resize(inEnd_ + static_cast<size_t>(n));
        std::memcpy(in_.data() + inEnd_, scratch.data(), static_cast<size_t>(n));
        inEnd_ += static_cast<size_t>(n);
        if (inEnd_ - inPos_ > kComMaxFrame + 4) return true;  // enough to judge a frame
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      peerGone_ = true;
      return false;
    }
  }

  // 1: a frame; 0: not complete yet; -1: malformed (reason set).
  int NextFrame(Frame& frame, std::string& reason) {
    size_t have = inEnd_ - inPos_;
    if (have < 4) return 0;
    uint32_t length;
    std::memcpy(&length, in_.data() + inPos_, 4);
    if (length < 5 || length > kComMaxFrame) {
      reason = "frame length " + std::to_string(length);
      return -1;
    }
    if (have < 4 + static_cast<size_t>(length)) return 0;
    const uint8_t* p = in_.data() + inPos_ + 4;
    frame.kind = p[0];
    std::memcpy(&frame.callId, p + 1, 4);
    frame.payload.assign(p + 5, p + length);
    inPos_ += 4 + length;
    if (inPos_ == inEnd_) {
      inPos_ = inEnd_ = 0;
      if (in_.capacity() > (1u << 17)) std::vector<uint8_t>().swap(in_);
    }
    else if (inPos_ > 1 << 20) {
      std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
      inEnd_ -= inPos_;
      inPos_ = 0;
    }
    return 1;
  }

  // The wait source: serves the requests that have arrived.
  void OnReadable() {
    auto self = shared_from_this();
    if (closed_) return;
    Fill(false);
    Frame frame;
    std::string reason;
    while (!closed_) {
      int got = NextFrame(frame, reason);
      if (got == 0) break;
      if (got < 0) return Fail(reason);
      if (frame.kind == kReply) return Fail("a reply nobody waits for");
      Serve(frame);
    }
    if (peerGone_) Close();
  }

  // The client's handshake: HELLO and its answer.
  HRESULT Hello() {
    Encoder hello;
    hello.U32(kMagic);
    hello.U16(kComProtocolVersion);
    // A server closes at once on a caller it does not let in.
    if (!Send(kHello, 0, hello.bytes)) return E_ACCESSDENIED;
    Frame frame;
    std::string reason;
    for (;;) {
      int got = NextFrame(frame, reason);
      if (got < 0) return Fail(reason), RPC_E_DISCONNECTED;
      if (got > 0) break;
      if (peerGone_ || closed_) return Close(), E_ACCESSDENIED;
      // A server that never greets (out of descriptors, stopped) fails the
      // activation in time instead of holding the caller.
      if (!Fill(true, static_cast<int>(g_activationTimeoutMs.load())) && !peerGone_) {
        Fail("no greeting from the server in time");
        return RPC_E_DISCONNECTED;
      }
    }
    Decoder d(frame.payload);
    uint32_t magic = 0;
    uint16_t version = 0;
    if (frame.kind != kHello || !d.U32(magic) || !d.U16(version) || !d.AtEnd() || magic != kMagic ||
        version != kComProtocolVersion) {
      Fail("the server's greeting is not version 1");
      return RPC_E_DISCONNECTED;
    }
    helloDone_ = true;
    return S_OK;
  }

  // An outgoing call: sends it, then serves the peer's calls until its
  // reply comes.
  HRESULT Call(uint8_t kind, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) {
    auto self = shared_from_this();
    if (closed_) return RPC_E_DISCONNECTED;
    uint32_t id = nextCall_++;
    if (id == 0) id = nextCall_++;
    if (!Send(kind, id, payload)) {
      Close();
      return RPC_E_DISCONNECTED;
    }
    waiting_.push_back(id);
    struct Waiting {
      std::vector<uint32_t>& calls;
      ~Waiting() { calls.pop_back(); }
    } waiting{waiting_};
    Frame frame;
    std::string reason;
    for (;;) {
      if (closed_) return RPC_E_DISCONNECTED;
      int got = NextFrame(frame, reason);
      if (got < 0) {
        Fail(reason);
        return RPC_E_DISCONNECTED;
      }
      if (got == 0) {
        if (peerGone_) {
          Close();
          return RPC_E_DISCONNECTED;
        }
        // Replies to the peer's nested calls that wait in memory go out
        // first: the peer needs them before it answers this call.
        bool sent;
        {
          std::lock_guard<std::mutex> guard(sendLock_);
          sent = fd_ >= 0 && Flush(true);
        }
        if (!sent) {
          Close();
          return RPC_E_DISCONNECTED;
        }
        Fill(true);
        continue;
      }
      if (frame.kind != kReply) {
        Serve(frame);
        continue;
      }
      if (frame.callId != id) {
        Fail("a reply to call " + std::to_string(frame.callId) + " while call " + std::to_string(id) + " waits");
        return RPC_E_DISCONNECTED;
      }
      reply = std::move(frame.payload);
      return S_OK;
    }
  }

  // ---- objects

  uint64_t Export(const ComPtr& object) {
    uint64_t id = nextExport_++;
    exported_[id] = object;
    return id;
  }

  void EncodeValue(Encoder& e, const ComValue& value) {
    switch (value.index()) {
      case 0:
        e.U8(kEmpty);
        break;
      case 1:
        e.U8(kInt32);
        e.I32(std::get<int32_t>(value));
        break;
      case 2:
        e.U8(kUInt32);
        e.U32(std::get<uint32_t>(value));
        break;
      case 3:
        e.U8(kInt64);
        e.I64(std::get<int64_t>(value));
        break;
      case 4: {
        std::u16string_view text = std::get<CWideString>(value).View();
        e.U8(kText);
        e.U32(static_cast<uint32_t>(text.size()));
        e.Raw(text.data(), text.size() * 2);
        break;
      }
      default: {
        const ComPtr& object = std::get<ComPtr>(value);
        e.U8(kInterface);
        auto* proxy = dynamic_cast<Proxy*>(object.Get());
        if (!object) {
          e.U8(0);
          e.U64(0);
        } else if (proxy != nullptr && proxy->Owner() == this) {
          e.U8(1);  // the receiver's own object coming home
          e.U64(proxy->Id());
        } else {
          e.U8(0);
          e.U64(Export(object));
        }
        e.Id(object.Iid());
        break;
      }
    }
  }

  bool EncodeValues(Encoder& e, const ComArgs& values) {
    if (values.size() > 0xFFFF) return false;
    e.U16(static_cast<uint16_t>(values.size()));
    for (const ComValue& value : values) EncodeValue(e, value);
    return e.bytes.size() + 5 <= kComMaxFrame;
  }

  template <typename T>
  static bool DecodeScalar(Decoder& d, ComArgs& values) {
    T v;
    if (!d.Raw(&v, sizeof v)) return false;
    values.emplace_back(v);
    return true;
  }

  bool DecodeValues(Decoder& d, ComArgs& values, std::string& reason) {
    uint16_t count = 0;
    if (!d.U16(count)) return reason = "no value count", false;
    values.clear();
    values.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      uint8_t tag = 0;
      if (!d.U8(tag)) return reason = "value " + std::to_string(i) + " missing", false;
      switch (tag) {
        case kEmpty:
          values.emplace_back();
          break;
        case kInt32:
          if (!DecodeScalar<int32_t>(d, values)) return reason = "short int32", false;
          break;
        case kUInt32:
          if (!DecodeScalar<uint32_t>(d, values)) return reason = "short uint32", false;
          break;
        case kInt64:
          if (!DecodeScalar<int64_t>(d, values)) return reason = "short int64", false;
          break;
        case kText: {
          uint32_t units;
          if (!d.U32(units) || units > kComMaxTextUnits || d.Left() / 2 < units) return reason = "bad text", false;
          std::u16string text(units, u'\0');
          d.Raw(text.data(), units * 2u);
          values.emplace_back(CWideString(std::u16string_view(text)));
          break;
        }
        case kInterface: {
          uint8_t owner;
          uint64_t id;
          Guid iid;
          if (!d.U8(owner) || !d.U64(id) || !d.Id(iid) || owner > 1) return reason = "bad interface", false;
          if (id == 0) {
            values.emplace_back(ComPtr());
          } else if (owner == 0) {
            values.emplace_back(ComPtr(new Proxy(shared_from_this(), id, iid), iid));
          } else {
            auto found = exported_.find(id);
            if (found == exported_.end()) return reason = "unknown own object " + std::to_string(id), false;
            values.emplace_back(ComPtr(found->second.Get(), iid));
          }
          break;
        }
        default:
          return reason = "unknown value tag " + std::to_string(tag), false;
      }
    }
    return true;
  }

  // ---- closing

  void Fail(const std::string& reason) {
    ReportDiagnostic("com", "connection " + peer_ + " closed: " + reason);
    Close();
  }

  // Ends the connection. On the owner thread: stops watching, closes the
  // socket and drops what the peer held here. On another thread: shuts the
  // socket down, and the owner's loop finishes the close when it sees that.
  void Close() {
    auto self = shared_from_this();
    closed_ = true;
    if (GetCurrentThreadId() != owner_) {
      std::lock_guard<std::mutex> guard(sendLock_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (finished_) return;
    finished_ = true;
    RemoveWaitSource(fd_);
    if (t_apartment) {
      auto& list = t_apartment->connections;
      list.erase(std::remove(list.begin(), list.end(), self), list.end());
    }
    {
      std::lock_guard<std::mutex> guard(sendLock_);
      ::close(fd_);
      fd_ = -1;
      g_unreadInAll -= out_.size() - outPos_;
      out_.clear();
      outPos_ = 0;
    }
    if (slot_) {
      GiveSlot(*slot_);
      slot_.reset();
    }
    // A descriptor is free again.
    if (server_) ResumeListeners();
    std::map<uint64_t, ComPtr> dropped;
    dropped.swap(exported_);
    dropped.clear();
  }

  // ---- proxies

  void ProxyMade() { ++proxies_; }
  void ProxyGone(uint64_t id) {
    if (!closed_) {
      Encoder e;
      e.U64(id);
      Send(kRelease, 0, e.bytes, !server_);
    }
    // A client's connection ends with its last proxy (not in the middle of
    // a call of its own).
    if (--proxies_ == 0 && !server_ && !closed_) {
      if (GetCurrentThreadId() != owner_ || waiting_.empty()) Close();
    }
  }

 private:
  // Sends what is queued (sendLock_ held); with `wait`, until all is gone.
  bool Flush(bool wait) {
    while (outPos_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        outPos_ += static_cast<size_t>(n);
        g_unreadInAll -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait) return true;
        // A peer that takes nothing for long is treated as gone.
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, 30000) <= 0) return false;
        continue;
      }
      return false;
    }
    out_.clear();
    outPos_ = 0;
    if (out_.capacity() > (1u << 17)) std::vector<uint8_t>().swap(out_);
    return true;
  }

  void Reply(uint32_t callId, const Encoder& e) {
    if (Send(kReply, callId, e.bytes, false)) return;
    if (unreadBound_) return Fail("the client does not read its replies");
    Close();
  }

  void Serve(const Frame& frame) {
    Decoder d(frame.payload);
    if (!helloDone_) {
      uint32_t magic = 0;
      uint16_t version = 0;
      if (!server_ || frame.kind != kHello || !d.U32(magic) || !d.U16(version) || !d.AtEnd() || magic != kMagic) {
        return Fail("no greeting");
      }
      if (version != kComProtocolVersion) return Fail("version " + std::to_string(version));
      helloDone_ = true;
      Encoder e;
      e.U32(kMagic);
      e.U16(kComProtocolVersion);
      if (!Send(kHello, 0, e.bytes, false)) Close();
      return;
    }
    if (frame.callId == 0 && frame.kind != kRelease) return Fail("a call without an id");
    switch (frame.kind) {
      case kCreate: {
        Guid clsid, iid;
        if (!d.Id(clsid) || !d.Id(iid) || !d.AtEnd()) return Fail("bad CREATE");
        HRESULT hr = REGDB_E_CLASSNOTREG;
        uint64_t id = 0;
        if (server_) {
          if (std::shared_ptr<ClassEntry> entry = FindClass(clsid)) {
            ComPtr object;
            hr = entry->factory(iid, object);
            if (Succeeded(hr) && !object) hr = E_UNEXPECTED;
            if (Succeeded(hr)) id = Export(object);
          }
        }
        Encoder e;
        e.I32(hr);
        e.U64(id);
        return Reply(frame.callId, e);
      }
      case kQuery: {
        uint64_t id;
        Guid iid;
        if (!d.U64(id) || !d.Id(iid) || !d.AtEnd()) return Fail("bad QUERY");
        auto found = exported_.find(id);
        HRESULT hr = CO_E_OBJNOTCONNECTED;
        if (found != exported_.end()) {
          ComPtr target = found->second;
          hr = target.Get()->QueryInterface(iid);
        }
        Encoder e;
        e.I32(hr);
        return Reply(frame.callId, e);
      }
      case kCall: {
        uint64_t id;
        Guid iid;
        int32_t dispid;
        if (!d.U64(id) || !d.Id(iid) || !d.I32(dispid)) return Fail("bad CALL");
        ComArgs in;
        std::string reason;
        if (!DecodeValues(d, in, reason) || !d.AtEnd()) return Fail("bad CALL arguments: " + reason);
        ComArgs out;
        HRESULT hr = CO_E_OBJNOTCONNECTED;
        auto found = exported_.find(id);
        if (found != exported_.end()) {
          ComPtr target = found->second;
          hr = target.Get()->QueryInterface(iid);
          if (hr == S_OK) hr = target.Get()->Invoke(iid, dispid, in, out);
        }
        if (closed_) return;
        Encoder e;
        e.I32(hr);
        if (!EncodeValues(e, out)) {
          Encoder failed;
          failed.I32(E_OUTOFMEMORY);
          failed.U16(0);
          return Reply(frame.callId, failed);
        }
        return Reply(frame.callId, e);
      }
      case kNames: {
        uint64_t id;
        Guid iid;
        if (!d.U64(id) || !d.Id(iid)) return Fail("bad NAMES");
        ComArgs names;
        std::string reason;
        CWideString name;
        if (!DecodeValues(d, names, reason) || !d.AtEnd() || names.size() != 1 || !ValueAsText(names[0], name)) {
          return Fail("bad NAMES name: " + reason);
        }
        HRESULT hr = CO_E_OBJNOTCONNECTED;
        int32_t dispid = -1;
        auto found = exported_.find(id);
        if (found != exported_.end()) {
          ComPtr target = found->second;
          hr = target.Get()->QueryInterface(iid);
          if (hr == S_OK) hr = target.Get()->GetIDOfName(iid, name, dispid);
        }
        if (closed_) return;
        Encoder e;
        e.I32(hr);
        e.I32(Succeeded(hr) ? dispid : -1);
        return Reply(frame.callId, e);
      }
      case kRelease: {
        uint64_t id;
        if (!d.U64(id) || !d.AtEnd()) return Fail("bad RELEASE");
        auto found = exported_.find(id);
        if (found == exported_.end()) return Fail("RELEASE of object " + std::to_string(id) + " not held");
        ComPtr dropped = std::move(found->second);
        exported_.erase(found);
        return;
      }
      case kHello:
        return Fail("a second greeting");
      default:
        return Fail("unknown frame kind " + std::to_string(frame.kind));
    }
  }

  int fd_;
  bool server_;
  uint32_t owner_;
  std::string peer_;
  std::atomic<bool> closed_{false};
  bool finished_ = false;   // owner thread only
  bool peerGone_ = false;   // owner thread only
  bool helloDone_ = false;
  std::mutex sendLock_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  std::map<uint64_t, ComPtr> exported_;
  uint64_t nextExport_ = 1;
  uint32_t nextCall_ = 1;
  std::vector<uint32_t> waiting_;
  std::atomic<int> proxies_{0};
  std::vector<uint8_t> out_;  // sendLock_
  size_t outPos_ = 0;         // sendLock_
  bool watchingWritable_ = false;
  bool unreadBound_ = false;
  std::optional<uid_t> slot_;
};

Proxy::Proxy(std::shared_ptr<Connection> connection, uint64_t id, const Guid& iid)
    : connection_(std::move(connection)), id_(id) {
  known_.insert(iid);
  known_.insert(IID_IUnknown);
  connection_->ProxyMade();
}

uint32_t Proxy::Release() {
  uint32_t left = --refs_;
  if (left == 0) {
    connection_->ProxyGone(id_);
    delete this;
  }
  return left;
}

HRESULT Proxy::QueryInterface(const Guid& iid) {
  {
    std::lock_guard<std::mutex> guard(knownLock_);
    if (known_.count(iid) != 0) return S_OK;
  }
  if (GetCurrentThreadId() != connection_->OwnerThread()) return RPC_E_WRONG_THREAD;
  Encoder e;
  e.U64(id_);
  e.Id(iid);
  std::vector<uint8_t> reply;
  HRESULT hr = connection_->Call(kQuery, e.bytes, reply);
  if (Failed(hr)) return hr;
  Decoder d(reply);
  int32_t answer;
  if (!d.I32(answer) || !d.AtEnd()) {
    connection_->Fail("bad QUERY reply");
    return RPC_E_DISCONNECTED;
  }
  if (answer == S_OK) {
    std::lock_guard<std::mutex> guard(knownLock_);
    known_.insert(iid);
  }
  return answer;
}

HRESULT Proxy::Invoke(const Guid& iid, int32_t dispid, const ComArgs& in, ComArgs& out) {
  if (GetCurrentThreadId() != connection_->OwnerThread()) return RPC_E_WRONG_THREAD;
  if (connection_->IsClosed()) return RPC_E_DISCONNECTED;
  Encoder e;
  e.U64(id_);
  e.Id(iid);
  e.I32(dispid);
  if (!connection_->EncodeValues(e, in)) return E_INVALIDARG;
  std::vector<uint8_t> reply;
  HRESULT hr = connection_->Call(kCall, e.bytes, reply);
  if (Failed(hr)) return hr;
  Decoder d(reply);
  int32_t answer;
  std::string reason;
  if (!d.I32(answer) || !connection_->DecodeValues(d, out, reason) || !d.AtEnd()) {
    connection_->Fail("bad CALL reply: " + reason);
    out.clear();
    return RPC_E_DISCONNECTED;
  }
  return answer;
}

HRESULT Proxy::GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid) {
  dispid = -1;
  if (GetCurrentThreadId() != connection_->OwnerThread()) return RPC_E_WRONG_THREAD;
  if (connection_->IsClosed()) return RPC_E_DISCONNECTED;
  Encoder e;
  e.U64(id_);
  e.Id(iid);
  if (!connection_->EncodeValues(e, {name})) return E_INVALIDARG;
  std::vector<uint8_t> reply;
  HRESULT hr = connection_->Call(kNames, e.bytes, reply);
  if (Failed(hr)) return hr;
  Decoder d(reply);
  int32_t answer, id;
  if (!d.I32(answer) || !d.I32(id) || !d.AtEnd()) {
    connection_->Fail("bad NAMES reply");
    return RPC_E_DISCONNECTED;
  }
  if (Succeeded(answer)) dispid = id;
  return answer;
}

// ---- sockets

std::string PeerTextOf(int fd) {
  std::optional<PeerCredentials> peer = PeerOf(fd);
  return peer ? "of " + PeerText(*peer) : "of an unknown peer";
}

void WatchConnection(const std::shared_ptr<Connection>& connection) {
  std::weak_ptr<Connection> weak = connection;
  AddWaitSource(connection->Fd(), [weak] {
    std::shared_ptr<Connection> c = weak.lock();
    if (!c) return;
    if (c->IsClosed()) {
      c->Close();  // closed by another thread: finish it here
      return;
    }
    c->OnReady();
  });
  if (t_apartment) t_apartment->connections.push_back(connection);
}

void Accept(const std::shared_ptr<ClassEntry>& entry);

void WatchListener(const std::shared_ptr<ClassEntry>& entry) {
  std::weak_ptr<ClassEntry> weak = entry;
  AddWaitSource(entry->listenFd, [weak] {
    if (auto e = weak.lock()) Accept(e);
  });
}

// Listens again; called on the registering thread.
void Resume(const std::shared_ptr<ClassEntry>& entry) {
  if (!entry->paused || entry->listenFd < 0) return;
  entry->paused = false;
  RemoveWaitSource(entry->retryTimer);
  itimerspec off{};
  ::timerfd_settime(entry->retryTimer, 0, &off, nullptr);
  WatchListener(entry);
}

void ResumeListeners() {
  std::vector<std::shared_ptr<ClassEntry>> paused;
  {
    std::lock_guard<std::mutex> guard(g_classesLock);
    for (auto& [cookie, entry] : Classes()) {
      if (entry->paused && entry->thread == GetCurrentThreadId()) paused.push_back(entry);
    }
  }
  for (auto& entry : paused) Resume(entry);
}

void Pause(const std::shared_ptr<ClassEntry>& entry) {
  if (entry->paused) return;
  entry->paused = true;
  RemoveWaitSource(entry->listenFd);
  itimerspec once{};
  once.it_value.tv_nsec = 200 * 1000 * 1000;
  ::timerfd_settime(entry->retryTimer, 0, &once, nullptr);
  std::weak_ptr<ClassEntry> weak = entry;
  AddWaitSource(entry->retryTimer, [weak] {
    auto e = weak.lock();
    if (!e) return;
    uint64_t expirations = 0;
    ssize_t ignored = ::read(e->retryTimer, &expirations, sizeof expirations);
    (void)ignored;
    Resume(e);
  });
}

// Waits for descriptors come in floods; one line a second says how many.
void ReportWait(const std::string& line) {
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last{};
  static uint64_t unreported = 0;
  std::lock_guard<std::mutex> guard(lock);
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1)) {
    ++unreported;
    return;
  }
  std::string text = line;
  if (unreported > 0) text += " (and " + std::to_string(unreported) + " more refused since the last report)";
  unreported = 0;
  last = now;
  ReportDiagnostic("com", text);
}

// A peer turned away: in the event log (of the service, when this process
// runs one), once a minute per account with a count of the others, so that a
// flood of connections is not a flood of lines.
void RefusePeer(const std::optional<PeerCredentials>& peer, const std::string& line) {
  const char* service = std::getenv(kServiceNameVariable);
  const CWideString source = CWideString::FromUtf8(service != nullptr && *service != '\0' ? service : "com");
  const std::string key = "com connection uid " + (peer ? std::to_string(peer->uid) : std::string("unknown"));
  if (ReportRefusal(source, EVENTLOG_WARNING_TYPE, key, CWideString::FromUtf8(line))) ReportDiagnostic("com", line);
}

void Accept(const std::shared_ptr<ClassEntry>& entry) {
  // A few at a time: a flood of connections waits its turn behind the calls
  // of the clients already in.
  for (int round = 0; round < 64; ++round) {
    int fd = ::accept4(entry->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ReportWait("connections to " + entry->clsid.ToUtf8() + " wait: " + std::strerror(errno));
        Pause(entry);
      }
      return;
    }
    std::optional<PeerCredentials> peer = PeerOf(fd);
    const std::string who = peer ? "of " + PeerText(*peer) : "of an unknown peer";
    // Root, the server's own account and the Local group.
    if (!peer || !(peer->uid == ::geteuid() || PeerIsRootOrLocal(*peer))) {
      RefusePeer(peer, "connection " + who + " to " + entry->clsid.ToUtf8() + " refused: not root, not the account " +
                           AccountText(::geteuid()) + " and not of the group " + LocalGroupName());
      ::close(fd);
      continue;
    }
    std::string bound;
    if (!TakeSlot(peer->uid, bound)) {
      RefusePeer(peer, "connection " + who + " to " + entry->clsid.ToUtf8() + " refused: at the bound of " + bound);
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(fd, true, who);
    connection->HoldSlot(peer->uid);
    WatchConnection(connection);
  }
}

// Connects to a class's socket: 0, or the errno of the failure.
int ConnectClass(const Guid& clsid, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (UnixSocketAt(fd, ComFolder(), clsid.ToUtf8() + ".sock", false) != 0) {
    int error = errno;
    ::close(fd);
    fd = -1;
    return error;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

// Whether the process serving the socket may speak for the class: root (the
// service manager runs services as root), or this process's own account
// (a LocalServer32 server runs as the account that started it). Anyone else
// listening there is an impostor.
bool ServerTrusted(int fd, const Guid& clsid) {
  std::optional<PeerCredentials> peer = PeerOf(fd);
  if (peer && (peer->uid == 0 || peer->uid == ::geteuid())) return true;
  ReportDiagnostic("com", "the server " + std::string(peer ? "of " + PeerText(*peer) : "of an unknown peer") +
                              " on " + ComClassSocketPath(clsid) + " refused: neither root nor the account " +
                              AccountText(::geteuid()));
  return false;
}

// Whether the server process of a connection that closed has ended (or ends
// within a moment): a server that refuses a caller closes the connection
// and lives on; one that was killed closes it as it dies.
bool ServerEnded(const ProcessHandle& server, const std::optional<PeerCredentials>& peer) {
  if (!server.IsValid()) return peer && LiveProcessStartTime(static_cast<uint32_t>(peer->pid)) == 0;
  return server.WaitForExit(std::chrono::milliseconds(1000));
}

// `serverEnded` is set when the connection broke before the object was made
// because its server died (a server killed while a client connected, whose
// listening socket still took the connection): nothing was done, and a new
// server may be started and asked again.
HRESULT CreateThrough(int fd, const Guid& clsid, const Guid& iid, ComPtr& out, bool& serverEnded) {
  serverEnded = false;
  if (!ServerTrusted(fd, clsid)) {
    ::close(fd);
    return E_ACCESSDENIED;
  }
  std::optional<PeerCredentials> peer = PeerOf(fd);
  const ProcessHandle server = peer ? ProcessHandle::Open(static_cast<uint32_t>(peer->pid)) : ProcessHandle();
  auto connection = std::make_shared<Connection>(fd, false, "to " + clsid.ToUtf8() + " " + PeerTextOf(fd));
  WatchConnection(connection);
  HRESULT hr = connection->Hello();
  if (Failed(hr)) {
    connection->Close();
    if (hr == E_ACCESSDENIED && ServerEnded(server, peer)) {
      serverEnded = true;
      return CO_E_SERVER_EXEC_FAILURE;
    }
    return hr == E_ACCESSDENIED ? hr : CO_E_SERVER_EXEC_FAILURE;
  }
  Encoder e;
  e.Id(clsid);
  e.Id(iid);
  std::vector<uint8_t> reply;
  hr = connection->Call(kCreate, e.bytes, reply);
  if (Failed(hr)) {
    connection->Close();
    serverEnded = hr == RPC_E_DISCONNECTED && ServerEnded(server, peer);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  Decoder d(reply);
  int32_t answer;
  uint64_t id;
  if (!d.I32(answer) || !d.U64(id) || !d.AtEnd()) {
    connection->Fail("bad CREATE reply");
    return CO_E_SERVER_EXEC_FAILURE;
  }
  if (Failed(answer) || id == 0) {
    connection->Close();
    return Failed(answer) ? answer : E_UNEXPECTED;
  }
  out = ComPtr(new Proxy(connection, id, iid), iid);
  return answer;
}

// Starts the server the registry names for the class. `pid` is set for a
// spawned program, `service` for a started service (`wasRunning` when the
// service manager found it running already).
HRESULT StartServer(const Guid& clsid, uint32_t& pid, CWideString& service, bool& wasRunning) {
  wasRunning = false;
  RegKey key;
  if (RegKey::Open(RegRoot::ClassesRoot, u"CLSID\\" + clsid.ToString(), KEY_READ, key) != 0) {
    return REGDB_E_CLASSNOTREG;
  }
  CWideString appId;
  if (key.GetString(u"AppID", appId) == 0) {
    RegKey app;
    CWideString name;
    if (RegKey::Open(RegRoot::ClassesRoot, u"AppID\\" + appId, KEY_READ, app) == 0 &&
        app.GetString(u"LocalService", name) == 0 && !name.IsEmpty()) {
      uint32_t error = ServiceControl().StartService(name);
      if (error != 0 && error != ERROR_SERVICE_ALREADY_RUNNING) {
        ReportDiagnostic("com", "service " + name.ToUtf8() + " of " + clsid.ToUtf8() + " did not start: " +
                                    StartFailureText(error));
        return CO_E_SERVER_EXEC_FAILURE;
      }
      service = name;
      wasRunning = error == ERROR_SERVICE_ALREADY_RUNNING;
      return S_OK;
    }
  }
  RegKey server;
  CWideString commandLine;
  if (key.OpenSubKey(u"LocalServer32", KEY_READ, server) != 0 || server.GetString(u"", commandLine, true) != 0 ||
      commandLine.IsEmpty()) {
    return REGDB_E_CLASSNOTREG;
  }
  std::vector<CWideString> parts = SplitCommandLine(commandLine);
  if (parts.empty()) return CO_E_SERVER_EXEC_FAILURE;
  std::string program = parts[0].ToUtf8();
  if (program.size() >= 3 && program[1] == ':' && (program[2] == '\\' || program[2] == '/')) {
    platform::HostPath host;
    if (ResolveWindowsPath(parts[0], host) != 0) return CO_E_SERVER_EXEC_FAILURE;
    program = host.path;
  }
  std::vector<std::string> args{program};
  for (size_t i = 1; i < parts.size(); ++i) args.push_back(parts[i].ToUtf8());
  args.push_back(CWideString(kComEmbeddingArgument).ToUtf8());
  uint32_t error = StartDetachedProgram(program, args, {}, pid);
  if (error != 0) {
    ReportDiagnostic("com", "server " + program + " of " + clsid.ToUtf8() + " did not start: " +
                                StartFailureText(error));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return S_OK;
}

}  // namespace

// ================================================================ apartments

HRESULT CoInitialize() {
  if (!t_apartment) t_apartment = std::make_unique<Apartment>();
  Message ignored;
  PeekMessage(ignored, PM_NOREMOVE);  // the thread's queue exists from now on
  return t_apartment->initCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (!t_apartment || t_apartment->initCount == 0) return;
  if (--t_apartment->initCount > 0) return;
  std::vector<uint32_t> cookies = t_apartment->cookies;
  for (uint32_t cookie : cookies) CoRevokeClassObject(cookie);
  std::vector<std::shared_ptr<Connection>> connections = t_apartment->connections;
  for (auto& connection : connections) connection->Close();
  t_apartment.reset();
}

bool IsComInitialized() { return t_apartment && t_apartment->initCount > 0; }

// ================================================================ server

HRESULT CoRegisterClassObject(const Guid& clsid, ClassFactory factory, uint32_t clsctx, uint32_t, uint32_t& cookie) {
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  if (!factory) return E_INVALIDARG;
  if (FindClass(clsid)) return HresultFromWin32(ERROR_ALREADY_EXISTS);
  auto entry = std::make_shared<ClassEntry>();
  entry->clsid = clsid;
  entry->factory = std::move(factory);
  entry->thread = GetCurrentThreadId();
  if (clsctx & CLSCTX_LOCAL_SERVER) {
    // Only root serves classes on sockets: no other account may plant one
    // where clients look (a non-root server gets E_ACCESSDENIED here).
    if (::geteuid() != 0) return E_ACCESSDENIED;
    if (uint32_t error = EnsurePrivateFolder(ComFolder())) return HresultFromWin32(error);
    RaiseDescriptorLimit();
    int probe = -1;
    if (ConnectClass(clsid, probe) == 0) {
      ::close(probe);
      return HresultFromWin32(ERROR_ALREADY_EXISTS);
    }
    const std::string name = clsid.ToUtf8() + ".sock";
    int folderFd = -1;
    if (uint32_t error = OpenStateFolder(ComFolder(), folderFd)) return HresultFromWin32(error);
    ::unlinkat(folderFd, name.c_str(), 0);  // left by a server that died
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || UnixSocketIn(fd, folderFd, name, true) != 0 || ::listen(fd, 64) != 0) {
      int error = errno;
      if (fd >= 0) ::close(fd);
      ::close(folderFd);
      return HresultFromWin32(Win32ErrorFromErrno(error));
    }
    // Media applications (the Local group) connect; without the group only
    // root does.
    ShareSocketWithLocalGroup(folderFd, name);
    entry->retryTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (entry->retryTimer < 0) {
      int error = errno;
      ::unlinkat(folderFd, name.c_str(), 0);
      ::close(folderFd);
      ::close(fd);
      return HresultFromWin32(Win32ErrorFromErrno(error));
    }
    entry->folderFd = folderFd;
    entry->socketName = name;
    entry->listenFd = fd;
    WatchListener(entry);
  }
  {
    std::lock_guard<std::mutex> guard(g_classesLock);
    entry->cookie = g_nextCookie++;
    Classes()[entry->cookie] = entry;
  }
  t_apartment->cookies.push_back(entry->cookie);
  cookie = entry->cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  std::shared_ptr<ClassEntry> entry;
  {
    std::lock_guard<std::mutex> guard(g_classesLock);
    auto found = Classes().find(cookie);
    if (found == Classes().end()) return E_INVALIDARG;
    entry = found->second;
    Classes().erase(found);
  }
  if (entry->listenFd >= 0) {
    if (entry->thread == GetCurrentThreadId()) {
      RemoveWaitSource(entry->listenFd);
      RemoveWaitSource(entry->retryTimer);
    }
    ::unlinkat(entry->folderFd, entry->socketName.c_str(), 0);
    ::close(entry->folderFd);
    entry->folderFd = -1;
    ::close(entry->listenFd);
    ::close(entry->retryTimer);
    entry->listenFd = -1;
    entry->retryTimer = -1;
  }
  if (t_apartment) {
    auto& cookies = t_apartment->cookies;
    cookies.erase(std::remove(cookies.begin(), cookies.end(), cookie), cookies.end());
  }
  return S_OK;
}

uint32_t CoAddRefServerProcess() { return ++g_serverCount; }
uint32_t CoReleaseServerProcess() {
  uint32_t count = g_serverCount.load();
  while (count > 0 && !g_serverCount.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}
uint32_t CoServerProcessCount() { return g_serverCount.load(); }

std::string ComClassSocketPath(const Guid& clsid) { return ComFolder() + "/" + clsid.ToUtf8() + ".sock"; }

bool ComPtr::IsProxy() const { return dynamic_cast<Proxy*>(object_) != nullptr; }

// ================================================================ client

std::chrono::milliseconds SetComActivationTimeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(g_activationTimeoutMs.exchange(timeout.count()));
}

namespace {

// The socket's mode lets only root and the Local group in: say so.
HRESULT SocketRefused(const Guid& clsid) {
  ReportDiagnostic("com", "connecting to " + ComClassSocketPath(clsid) + " refused: the account " +
                              AccountText(::geteuid()) + " is not root and not of the group " + LocalGroupName());
  return E_ACCESSDENIED;
}

}  // namespace

HRESULT CoCreateInstance(const Guid& clsid, uint32_t clsctx, const Guid& iid, ComPtr& out) {
  out.Reset();
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  if (std::shared_ptr<ClassEntry> entry = FindClass(clsid)) {
    HRESULT hr = entry->factory(iid, out);
    if (Succeeded(hr) && !out) hr = E_UNEXPECTED;
    return hr;
  }
  if ((clsctx & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;

  int fd = -1;
  bool serverEnded = false;
  int error = ConnectClass(clsid, fd);
  if (error == 0) {
    HRESULT hr = CreateThrough(fd, clsid, iid, out, serverEnded);
    if (!serverEnded) return hr;
    // The server was dying as it took the connection: start a new one.
  } else if (error == EACCES || error == EPERM) {
    return SocketRefused(clsid);
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_activationTimeoutMs.load());
  // A service killed a moment ago may still count as running when it is
  // started, and end right after: it is started again, a few times at most.
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    uint32_t pid = 0;
    CWideString service;
    bool wasRunning = false;
    HRESULT hr = StartServer(clsid, pid, service, wasRunning);
    if (Failed(hr)) return hr;
    const uint64_t startTime = pid != 0 ? LiveProcessStartTime(pid) : 0;
    bool again = false;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      error = ConnectClass(clsid, fd);
      if (error == 0) {
        hr = CreateThrough(fd, clsid, iid, out, serverEnded);
        if (!serverEnded || start >= kStarts) return hr;
        again = true;
        break;
      }
      if (error == EACCES || error == EPERM) return SocketRefused(clsid);
      // A server that has ended will never listen.
      if (pid != 0 && (startTime == 0 || LiveProcessStartTime(pid) != startTime)) break;
      if (!service.IsEmpty()) {
        ServiceStatus status;
        if (ServiceControl().QueryStatus(service, status) == 0 && status.currentState == SERVICE_STOPPED) {
          again = wasRunning;  // not one this call started and saw fail
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (!again || start >= kStarts || std::chrono::steady_clock::now() >= deadline) break;
  }
  ReportDiagnostic("com", "no server of " + clsid.ToUtf8() + " came up");
  return CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace platform
