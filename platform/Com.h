#pragma once
// COM: objects, class registration, activation and calls across processes.
//
// Objects. An object implements IComObject: a reference count, the
// interfaces it supports (QueryInterface) and one entry for every method of
// them (Invoke with the interface id and the method's DISPID, arguments and
// out-values as typed values). A ComPtr is an interface reference: the
// object plus the interface id it is used through. A client holds the same
// shape whether the object lives in its process or behind a socket (a
// proxy).
//
// Apartments. CoInitialize makes the calling thread an apartment: it gets a
// message queue (platform/MessageQueue.h), and the sockets of the class
// objects it registers and of the connections it makes are wait sources of
// that queue. Incoming calls are therefore served only while the apartment
// thread waits in GetMessage/PeekMessage/WaitMessage, or while it waits for
// the answer of its own outgoing call on the same connection, one call at a
// time, on that thread. Objects and proxies belong to the apartment that
// made or received them: a proxy used on another thread answers
// RPC_E_WRONG_THREAD.
//
// Class objects. CoRegisterClassObject with CLSCTX_LOCAL_SERVER serves a
// class on the Unix socket $TELU_ROOT/run/com/{CLSID}.sock. Only root serves
// there (run/com is root's, mode 0755), so no other account can plant a
// socket where clients look. The socket has mode 0660 and the Local group
// (platform/LocalGroup.h; 0600 without the group); the server lets in root,
// its own account and members of the Local group (SO_PEERCRED), at most 256
// connections per account and 1024 of other accounts than root and its own
// in all (so other accounts can never keep root out); it raises its soft
// descriptor limit to hold that many. A peer turned away is reported with
// ReportRefusal (platform/EventLog.h: the service's event log, "com" in a
// process that runs none): a line a minute per account, with a count. It never waits on a client: a
// reply the client does not read waits in memory, and a client with more
// than a frame's worth unread (or 64 MiB unread in all) is cut off. Out of
// descriptors, it stops accepting until a connection closes or 200 ms pass.
// The client in turn talks only to a server that runs as root or as its own
// account (E_ACCESSDENIED otherwise). A class registered in a process is also known
// to that process: CoCreateInstance there calls its factory directly, on the
// caller's thread, with no socket, so a service that activates its own class
// never waits for itself.
//
// Activation (CoCreateInstance with CLSCTX_LOCAL_SERVER):
//   1. A class registered in the calling process: its factory, directly.
//   2. A server already listening on the class's socket: connect.
//   3. Otherwise the registry: HKCR\CLSID\{clsid} must exist
//      (REGDB_E_CLASSNOTREG). When its value "AppID" names a key
//      HKCR\AppID\{appid} with the value "LocalService", that service is
//      started through the platform service manager (ServiceControl();
//      already running counts as started; "ServiceParameters" is not passed,
//      the service main ignores it). Otherwise the default value of its
//      subkey "LocalServer32" is the server's command line: it is started
//      detached with the argument "-Embedding" added. A server that cannot
//      be started gives CO_E_SERVER_EXEC_FAILURE.
//   4. Connect with bounded retries (30 s, SetComActivationTimeout): a
//      server that does not come up in time, or a spawned server that ends
//      before it listens, gives CO_E_SERVER_EXEC_FAILURE.
//   A server that was killed may still take a connection as it dies, then
//   drop it unanswered; and a service killed a moment before may still count
//   as running when step 3 starts it, then stop. Neither is a refusal: the
//   server (the service) is started again and asked again, three starts at
//   most within the time-out. A connection closed unanswered by a server
//   that lives on is a refusal (E_ACCESSDENIED).
//
// Lifetimes. Every proxy holds one reference on the remote object; its last
// Release sends RELEASE. A connection closes when the client has released
// every proxy of it; closing releases everything the other side still held
// through it, on both sides. A server process counts its live objects with
// CoAddRefServerProcess/CoReleaseServerProcess (its objects do so in their
// constructor and destructor); a plain local server ends its message loop
// when the count returns to 0 (the program posts WM_QUIT itself).
//
// Errors. Calls on a proxy whose connection broke (the server died, or it
// closed the connection after a protocol error) answer RPC_E_DISCONNECTED at
// once and never wait. A malformed, oversized or unexpected frame closes
// that one connection, with the reason reported through
// platform::ReportDiagnostic("com", ...); the server goes on serving the
// others.
//
// ---------------------------------------------------------------------------
// Wire format, version 1 (what a program on this machine needs to talk to a
// class object's socket; every integer is little-endian).
//
// Frame:   u32 length | u8 kind | u32 call id | payload
//          `length` counts the bytes after itself (5 + payload), at most
//          kComMaxFrame (1 MiB). Both sides send frames; each side numbers
//          its own calls (call id != 0) and answers the other side's calls
//          with REPLY frames carrying the call's id.
// Kinds:   0x01 HELLO    u32 magic 0x4D4F4354 ("TCOM") | u16 version
//                        The client's first frame (call id 0); the server
//                        answers with a HELLO of its version (1) or closes
//                        the connection when it cannot speak the client's.
//          0x02 CREATE   guid clsid | guid iid
//                        reply: i32 hresult | u64 object id (0 on failure)
//          0x03 QUERY    u64 object id | guid iid
//                        reply: i32 hresult (S_OK or E_NOINTERFACE)
//          0x04 CALL     u64 object id | guid iid | i32 dispid |
//                        u16 count | count values (the arguments)
//                        reply: i32 hresult | u16 count | count values
//                        (the out-values)
//          0x05 RELEASE  u64 object id (call id 0, no reply): drops one
//                        reference the sender held
//          0x06 REPLY    the reply payload of the call with that id
//          0x07 NAMES    u64 object id | guid iid | u16 1 | one text value
//                        (a member's name, any case)
//                        reply: i32 hresult | i32 dispid (the member's
//                        DISPID; -1 with DISP_E_UNKNOWNNAME)
// Guid:    16 bytes in the Windows memory layout: u32 Data1, u16 Data2,
//          u16 Data3, 8 bytes Data4.
// Value:   u8 tag, then
//          0 empty     nothing
//          1 int32     i32
//          2 uint32    u32
//          3 int64     i64
//          4 text      u32 n | n UTF-16 code units (BSTR-like: any unit,
//                      NUL included; n at most kComMaxTextUnits)
//          5 interface u8 owner | u64 object id | guid iid
//                      owner 0: an object of the sender's, which the
//                      receiver now holds one reference on (it sends
//                      RELEASE for it later); owner 1: an object the
//                      receiver itself exported earlier on this connection
//                      (no reference moves). Object id 0 is a null
//                      reference.
// Object ids are per connection and per exporting side, from 1, never
// reused. QUERY or CALL of an id the receiver does not export (any more)
// answers CO_E_OBJNOTCONNECTED. Calls nest both ways: while a side waits for a REPLY it serves the
// other side's calls that arrive on the connection (a server calling back a
// client's object during the client's call), so replies come last-in,
// first-out. A REPLY that does not answer the innermost waiting call, an
// unknown kind or tag, a frame whose payload is shorter or longer than its
// kind needs, or a RELEASE of an id the sender does not hold, ends the
// connection.
// ---------------------------------------------------------------------------
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/WideString.h"

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT MakeHresult(uint32_t value) { return static_cast<HRESULT>(value); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT E_PENDING = MakeHresult(0x8000000A);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHresult(0x800401FD);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHresult(0x80080005);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = MakeHresult(0x8001010E);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);

// The HRESULT of a Win32 error (0 stays S_OK).
constexpr HRESULT HresultFromWin32(uint32_t error) {
  return error == 0 ? S_OK : MakeHresult(0x80070000u | (error & 0xFFFFu));
}
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Class contexts and registration flags.
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr uint32_t CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr uint32_t REGCLS_SINGLEUSE = 0;
inline constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

// Wire limits.
inline constexpr uint32_t kComProtocolVersion = 1;
inline constexpr uint32_t kComMaxFrame = 1u << 20;
inline constexpr uint32_t kComMaxTextUnits = (kComMaxFrame - 64) / 2;

// ------------------------------------------------------------------ GUIDs

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  // "{888D448A-FA72-4EAD-9014-C695C5A9CADF}", braces optional, any case;
  // nothing for other text.
  static std::optional<Guid> Parse(std::u16string_view text);
  // "{888D448A-FA72-4EAD-9014-C695C5A9CADF}" (capitals, with braces).
  CWideString ToString() const;
  std::string ToUtf8() const;

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// Only for literals known to be valid (asserts in debug builds).
Guid GuidFromText(std::u16string_view text);

inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// --------------------------------------------------------------- objects

class ComPtr;

// A typed value: an argument or an out-value of a call.
using ComValue = std::variant<std::monostate, int32_t, uint32_t, int64_t, CWideString, ComPtr>;
using ComArgs = std::vector<ComValue>;

class IComObject {
 public:
  // Counts change atomically; the object deletes itself at 0.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // S_OK when the object implements the interface, else E_NOINTERFACE.
  // IID_IUnknown must always answer S_OK.
  virtual HRESULT QueryInterface(const Guid& iid) = 0;
  // Method `dispid` of interface `iid` (one the object implements), with
  // the arguments in `in`; out-values go into `out` (empty on entry). The
  // result travels back unchanged; an unknown DISPID should answer
  // DISP_E_MEMBERNOTFOUND, a wrong argument count DISP_E_BADPARAMCOUNT and
  // a value of the wrong type DISP_E_TYPEMISMATCH.
  virtual HRESULT Invoke(const Guid& iid, int32_t dispid, const ComArgs& in, ComArgs& out) = 0;
  // The DISPID of the member of interface `iid` named `name` (compared
  // without case), as its type library describes it. An object without
  // names answers DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid);

 protected:
  virtual ~IComObject() = default;
};

// A base with the reference count; the object starts at 0 references.
class ComObject : public IComObject {
 public:
  uint32_t AddRef() override;
  uint32_t Release() override;

 private:
  std::atomic<uint32_t> refs_{0};
};

// An interface reference: one counted reference on an object, used through
// interface `iid`. Null when it holds no object.
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a new reference on the object.
  ComPtr(IComObject* object, const Guid& iid);
  ComPtr(const ComPtr& other);
  ComPtr(ComPtr&& other) noexcept;
  ComPtr& operator=(const ComPtr& other);
  ComPtr& operator=(ComPtr&& other) noexcept;
  ~ComPtr();

  IComObject* Get() const { return object_; }
  const Guid& Iid() const { return iid_; }
  explicit operator bool() const { return object_ != nullptr; }
  void Reset();

  // The same object through another interface (E_NOINTERFACE when it has
  // none; E_POINTER on a null reference).
  HRESULT QueryInterface(const Guid& iid, ComPtr& out) const;
  // Invoke through this reference's interface. E_POINTER on null.
  HRESULT Call(int32_t dispid, const ComArgs& in, ComArgs& out) const;
  HRESULT Call(int32_t dispid, const ComArgs& in = {}) const;
  // The DISPID of a member of this reference's interface, by its name.
  HRESULT GetIDOfName(const CWideString& name, int32_t& dispid) const;

  // Whether the object lives behind a connection (a proxy).
  bool IsProxy() const;

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.object_ == b.object_ && a.iid_ == b.iid_; }

 private:
  IComObject* object_ = nullptr;
  Guid iid_{};
};

// Typed reads of a value; false when it holds another type. An int32 reads
// as a uint32 and the reverse (the bits unchanged), both read as int64.
bool ValueAsInt32(const ComValue& value, int32_t& out);
bool ValueAsUInt32(const ComValue& value, uint32_t& out);
bool ValueAsInt64(const ComValue& value, int64_t& out);
bool ValueAsText(const ComValue& value, CWideString& out);
// An empty value reads as a null reference.
bool ValueAsObject(const ComValue& value, ComPtr& out);

// ------------------------------------------------------------- apartments

// Makes the calling thread an apartment (its message queue is made too).
// S_OK the first time, S_FALSE when it is one already (every call must be
// matched by CoUninitialize).
HRESULT CoInitialize();
// The last matching call ends the apartment: its class objects are revoked,
// its connections closed (which releases what their peers held).
void CoUninitialize();
bool IsComInitialized();

// ------------------------------------------------------------------ server

// Makes an instance and answers an interface reference to it for `iid`
// (E_NOINTERFACE when the object lacks it).
using ClassFactory = std::function<HRESULT(const Guid& iid, ComPtr& out)>;

// Registers the class object on the calling apartment. With
// CLSCTX_LOCAL_SERVER it serves on run/com/{CLSID}.sock (a socket file left
// by a dead server is replaced; E_ACCESSDENIED for a caller other than root);
// the class is known in-process either way.
// `flags` is accepted for its Windows shape: every registration serves any
// number of clients. `cookie` identifies the registration for
// CoRevokeClassObject. CO_E_NOTINITIALIZED outside an apartment;
// E_INVALIDARG for an empty factory; HresultFromWin32(183) when the class is
// registered in this process already or another live server listens on its
// socket; the HRESULT of the Win32 error of making the socket otherwise.
HRESULT CoRegisterClassObject(const Guid& clsid, ClassFactory factory, uint32_t clsctx, uint32_t flags,
                              uint32_t& cookie);
// Stops serving the class: no new connection is accepted and the socket
// file goes; connections already made keep their objects. Must be called on
// the registering apartment's thread. E_INVALIDARG for an unknown cookie.
HRESULT CoRevokeClassObject(uint32_t cookie);

// The server process's object count (the module lock count).
uint32_t CoAddRefServerProcess();
uint32_t CoReleaseServerProcess();  // answers the new count
uint32_t CoServerProcessCount();

// The socket a class object serves on.
std::string ComClassSocketPath(const Guid& clsid);

// The argument a spawned local server gets.
inline constexpr const char16_t* kComEmbeddingArgument = u"-Embedding";

// ------------------------------------------------------------------ client

// Makes an object of the class and answers a reference to it for `iid`
// (activation as above). CO_E_NOTINITIALIZED outside an apartment,
// REGDB_E_CLASSNOTREG for a class unknown to the process and the registry,
// CO_E_SERVER_EXEC_FAILURE when no server could be started or reached in
// time, E_ACCESSDENIED when the socket's mode refuses the caller, the
// server closes the connection before answering its greeting and lives on
// (SO_PEERCRED refused it) or the server is neither root nor the caller's account (an
// impostor; logged), E_NOINTERFACE when the object lacks `iid`, the factory's
// failure otherwise.
HRESULT CoCreateInstance(const Guid& clsid, uint32_t clsctx, const Guid& iid, ComPtr& out);

// How long activation retries connecting (default 30 s); answers the
// previous value. For tests.
std::chrono::milliseconds SetComActivationTimeout(std::chrono::milliseconds timeout);

}  // namespace platform
