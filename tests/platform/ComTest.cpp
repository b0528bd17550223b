#include "platform/Com.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/LocalGroup.h"
#include "platform/MessageQueue.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/StateRoot.h"
#include "tests/platform/HelperProcess.h"
#include "tests/support/LocalGroupSupport.h"
#include "tests/support/Sanitized.h"

namespace {

using namespace std::chrono_literals;
using platform::ComArgs;
using platform::ComPtr;
using platform::Guid;
using platform::GuidFromText;
using platform::HRESULT;

const Guid kProbe = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E01}");
const Guid kProbeLocal = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E02}");
const Guid kProbeService = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E03}");
const Guid kProbeInProc = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E04}");
const Guid kProbeDying = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E05}");
const Guid kProbeApp = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E06}");
const Guid kMissing = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E07}");
const Guid kIProbe = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E10}");
const Guid kIProbeCallback = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E11}");
const Guid kIOther = GuidFromText(u"{5A0D2E6C-1B7F-4C39-9E0A-7D3F2B1C4E12}");

enum ProbeMethod : int32_t { kEcho = 1, kInfo = 2, kSlow = 3, kProgress = 4, kDie = 5, kCount = 6 };

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : all) {
    if (c == '\0') c = ' ';
  }
  return all;
}

uint32_t g_loopThread = 0;
std::atomic<uint32_t> g_diagnostics{0};

// The object every server of these tests serves.
class Probe : public platform::ComObject {
 public:
  explicit Probe(bool quitAtLastRelease) : quit_(quitAtLastRelease) { platform::CoAddRefServerProcess(); }
  ~Probe() override {
    // What a plain local server does: its last object ends the loop.
    if (platform::CoReleaseServerProcess() == 0 && quit_) {
      platform::PostThreadMessage(g_loopThread, platform::WM_QUIT, 0, 0);
    }
  }
  HRESULT QueryInterface(const Guid& iid) override {
    return iid == platform::IID_IUnknown || iid == kIProbe ? platform::S_OK : platform::E_NOINTERFACE;
  }
  HRESULT GetIDOfName(const Guid& iid, const CWideString& name, int32_t& dispid) override {
    dispid = -1;
    if (iid != kIProbe) return platform::DISP_E_UNKNOWNNAME;
    for (const auto& [member, id] : {std::pair{u"Echo", kEcho}, std::pair{u"Slow", kSlow}}) {
      if (name.CompareNoCase(member) == 0) return dispid = id, platform::S_OK;
    }
    return platform::DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(const Guid&, int32_t dispid, const ComArgs& in, ComArgs& out) override {
    switch (dispid) {
      case kEcho:
        out = in;
        return platform::S_OK;
      case kInfo: {
        const char* service = std::getenv(platform::kServiceNameVariable);
        out = {int32_t(::getpid()), platform::GetCurrentThreadId(), CWideString::FromUtf8(OwnCommandLine()),
               CWideString::FromUtf8(service ? service : ""), g_diagnostics.load()};
        return platform::S_OK;
      }
      case kSlow: {
        int32_t ms = 0;
        if (in.size() != 1 || !platform::ValueAsInt32(in[0], ms)) return platform::DISP_E_BADPARAMCOUNT;
        int64_t start = MonotonicNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        out = {start, MonotonicNs(), platform::GetCurrentThreadId()};
        return platform::S_OK;
      }
      case kProgress: {
        ComPtr sink;
        int32_t steps = 0;
        if (in.size() != 2 || !platform::ValueAsObject(in[0], sink) || !platform::ValueAsInt32(in[1], steps)) {
          return platform::DISP_E_TYPEMISMATCH;
        }
        ComPtr callback;
        if (HRESULT hr = sink.QueryInterface(kIProbeCallback, callback); hr != platform::S_OK) return hr;
        for (int32_t i = 1; i <= steps; ++i) {
          ComArgs answer;
          HRESULT hr = callback.Call(1, {uint32_t(i)}, answer);
          if (platform::Failed(hr)) return hr;
          int32_t control = 0;
          if (answer.size() == 1 && platform::ValueAsInt32(answer[0], control) && control == 1) {
            out = {i};
            return platform::E_ABORT;
          }
        }
        out = {steps};
        return platform::S_OK;
      }
      case kDie:
        ::_exit(3);
      case kCount:
        out = {platform::CoServerProcessCount()};
        return platform::S_OK;
      default:
        return platform::DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  bool quit_;
};

platform::ClassFactory ProbeFactory(bool quitAtLastRelease) {
  return [quitAtLastRelease](const Guid& iid, ComPtr& out) {
    ComPtr object(new Probe(quitAtLastRelease), platform::IID_IUnknown);
    return object.QueryInterface(iid, out);
  };
}

// The client's progress sink; it may call the server back from inside.
class Sink : public platform::ComObject {
 public:
  HRESULT QueryInterface(const Guid& iid) override {
    return iid == platform::IID_IUnknown || iid == kIProbeCallback ? platform::S_OK : platform::E_NOINTERFACE;
  }
  HRESULT Invoke(const Guid&, int32_t dispid, const ComArgs& in, ComArgs& out) override {
    uint32_t step = 0;
    if (dispid != 1 || in.size() != 1 || !platform::ValueAsUInt32(in[0], step)) return platform::E_INVALIDARG;
    seen.push_back(step);
    threads.push_back(std::this_thread::get_id());
    if (server) {
      ComArgs echoed;
      if (server.Call(kEcho, {CWideString::FromUtf8("nested " + std::to_string(step))}, echoed) == platform::S_OK) {
        CWideString text;
        if (echoed.size() == 1 && platform::ValueAsText(echoed[0], text)) nested.push_back(text.ToUtf8());
      }
    }
    out = {int32_t(step == cancelAt ? 1 : 0)};
    return platform::S_OK;
  }
  std::vector<uint32_t> seen;
  std::vector<std::thread::id> threads;
  std::vector<std::string> nested;
  uint32_t cancelAt = 0;
  ComPtr server;
};

// ---- helper programs

int ServeHelper(const Guid& clsid, bool quitAtLastRelease) {
  platform::SetDiagnosticSink([](const std::string&) { ++g_diagnostics; });
  g_loopThread = platform::GetCurrentThreadId();
  platform::CoInitialize();
  uint32_t cookie = 0;
  HRESULT hr = platform::CoRegisterClassObject(clsid, ProbeFactory(quitAtLastRelease), platform::CLSCTX_LOCAL_SERVER,
                                               platform::REGCLS_MULTIPLEUSE, cookie);
  platform_test::HelperSay("registered " + std::to_string(hr));
  if (platform::Failed(hr)) return 2;
  platform::RunMessageLoop();
  platform::CoRevokeClassObject(cookie);
  platform::CoUninitialize();
  return 0;
}

platform::ServiceStatusHandle g_serviceHandle = nullptr;

void ProbeServiceMain(const std::vector<CWideString>& args) {
  g_loopThread = platform::GetCurrentThreadId();
  g_serviceHandle = platform::RegisterServiceCtrlHandler(args.empty() ? CWideString() : args[0], [](uint32_t control) {
    if (control != platform::SERVICE_CONTROL_STOP) return;
    platform::ServiceStatus status;
    status.currentState = platform::SERVICE_STOP_PENDING;
    platform::SetServiceStatus(g_serviceHandle, status);
    platform::PostThreadMessage(g_loopThread, platform::WM_QUIT, 0, 0);
  });
  if (g_serviceHandle == nullptr) return;
  platform::CoInitialize();
  uint32_t cookie = 0;
  platform::CoRegisterClassObject(kProbeService, ProbeFactory(false), platform::CLSCTX_LOCAL_SERVER,
                                  platform::REGCLS_MULTIPLEUSE, cookie);
  platform::ServiceStatus status;
  status.currentState = platform::SERVICE_RUNNING;
  status.controlsAccepted = platform::SERVICE_ACCEPT_STOP;
  platform::SetServiceStatus(g_serviceHandle, status);
  platform::RunMessageLoop();
  platform::CoRevokeClassObject(cookie);
  platform::CoUninitialize();
  status.currentState = platform::SERVICE_STOPPED;
  status.controlsAccepted = 0;
  platform::SetServiceStatus(g_serviceHandle, status);
}

const bool g_comHelpers = [] {
  platform_test::RegisterHelper("com-server", [](const auto&) { return ServeHelper(kProbe, false); });
  platform_test::RegisterHelper("com-dying-server", [](const auto&) { return ServeHelper(kProbeDying, false); });
  platform_test::RegisterHelper("com-local-server", [](const auto&) { return ServeHelper(kProbeLocal, true); });
  platform_test::RegisterHelper("com-service", [](const auto&) {
    return platform::StartServiceCtrlDispatcher({{u"TeluComProbe", ProbeServiceMain}}) == 0 ? 0 : 3;
  });
  return true;
}();

// ---- client side

// An apartment for the test's thread.
class Apartment {
 public:
  Apartment() { platform::CoInitialize(); }
  ~Apartment() { platform::CoUninitialize(); }
};

struct Info {
  int32_t pid = 0;
  uint32_t thread = 0;
  std::string commandLine;
  std::string service;
  uint32_t diagnostics = 0;
};

Info GetInfo(const ComPtr& probe) {
  ComArgs out;
  Info info;
  EXPECT_EQ(probe.Call(kInfo, {}, out), platform::S_OK);
  if (out.size() != 5) return info;
  CWideString text;
  platform::ValueAsInt32(out[0], info.pid);
  platform::ValueAsUInt32(out[1], info.thread);
  if (platform::ValueAsText(out[2], text)) info.commandLine = text.ToUtf8();
  if (platform::ValueAsText(out[3], text)) info.service = text.ToUtf8();
  platform::ValueAsUInt32(out[4], info.diagnostics);
  return info;
}

uint32_t ServerCount(const ComPtr& probe) {
  ComArgs out;
  uint32_t count = 0;
  if (probe.Call(kCount, {}, out) == platform::S_OK && out.size() == 1) platform::ValueAsUInt32(out[0], count);
  return count;
}

// A server helper of this program, running until the test ends.
class ServerChild {
 public:
  explicit ServerChild(const std::string& mode = "com-server") : child_(mode) {
    EXPECT_EQ(child_.ReadLine(), "registered 0");
  }
  pid_t Pid() const { return child_.Pid(); }

 private:
  platform_test::HelperChild child_;
};

void SetClassKey(const Guid& clsid, const CWideString& localServer, const CWideString& appId = {}) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::ClassesRoot, u"CLSID\\" + clsid.ToString(),
                                     platform::KEY_ALL_ACCESS, key),
            0u);
  key.SetString(u"", u"Probe Class");
  if (!appId.IsEmpty()) key.SetString(u"AppID", appId);
  if (!localServer.IsEmpty()) {
    platform::RegKey server;
    ASSERT_EQ(key.CreateSubKey(u"LocalServer32", platform::KEY_ALL_ACCESS, server), 0u);
    server.SetString(u"", localServer);
  }
}

TEST(Com, GuidTextRoundTrips) {
  std::optional<Guid> guid = Guid::Parse(u"{888d448a-fa72-4ead-9014-c695c5a9cadf}");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->ToUtf8(), "{888D448A-FA72-4EAD-9014-C695C5A9CADF}");
  EXPECT_EQ(guid->data1, 0x888D448Au);
  EXPECT_EQ(guid->data4[7], 0xDF);
  EXPECT_EQ(Guid::Parse(u"888D448A-FA72-4EAD-9014-C695C5A9CADF"), guid);
  for (const char16_t* bad : {u"", u"{888D448A-FA72-4EAD-9014-C695C5A9CADF", u"{888D448A+FA72-4EAD-9014-C695C5A9CADF}",
                              u"{888D448A-FA72-4EAD-9014-C695C5A9CADG}"}) {
    EXPECT_FALSE(Guid::Parse(bad).has_value()) << CWideString(bad).ToUtf8();
  }
}

TEST(Com, AClassOfTheCallingProcessIsCalledDirectly) {
  std::thread([] {
    ComPtr out;
    EXPECT_EQ(platform::CoCreateInstance(kProbeInProc, platform::CLSCTX_LOCAL_SERVER, kIProbe, out),
              platform::CO_E_NOTINITIALIZED);
  }).join();
  Apartment apartment;
  uint32_t cookie = 0;
  ASSERT_EQ(platform::CoRegisterClassObject(kProbeInProc, ProbeFactory(false), platform::CLSCTX_LOCAL_SERVER,
                                            platform::REGCLS_MULTIPLEUSE, cookie),
            platform::S_OK);
  uint32_t again = 0;
  EXPECT_EQ(platform::CoRegisterClassObject(kProbeInProc, ProbeFactory(false), platform::CLSCTX_LOCAL_SERVER,
                                            platform::REGCLS_MULTIPLEUSE, again),
            platform::HresultFromWin32(183));
  {
    ComPtr probe;
    // No message loop runs here: a call through the socket would never be
    // answered, so this only works because the call is direct.
    ASSERT_EQ(platform::CoCreateInstance(kProbeInProc, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
    EXPECT_FALSE(probe.IsProxy());
    EXPECT_EQ(GetInfo(probe).thread, platform::GetCurrentThreadId());
    ComPtr other;
    EXPECT_EQ(probe.QueryInterface(kIOther, other), platform::E_NOINTERFACE);
    EXPECT_EQ(probe.Call(99), platform::DISP_E_MEMBERNOTFOUND);
    ComPtr none;
    EXPECT_EQ(platform::CoCreateInstance(kProbeInProc, platform::CLSCTX_LOCAL_SERVER, kIOther, none),
              platform::E_NOINTERFACE);
  }
  EXPECT_EQ(platform::CoRevokeClassObject(cookie), platform::S_OK);
  EXPECT_EQ(platform::CoRevokeClassObject(cookie), platform::E_INVALIDARG);
  ComPtr gone;
  EXPECT_EQ(platform::CoCreateInstance(kProbeInProc, platform::CLSCTX_LOCAL_SERVER, kIProbe, gone),
            platform::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(platform::CoCreateInstance(kMissing, platform::CLSCTX_LOCAL_SERVER, kIProbe, gone),
            platform::REGDB_E_CLASSNOTREG);
}

TEST(Com, CallsCarryTypedValuesBothWays) {
  ServerChild server;
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  EXPECT_TRUE(probe.IsProxy());
  ComPtr sink(new Sink, kIProbeCallback);
  const std::u16string text(u"a\0b\U0001F600z", 6);
  ComArgs in = {int32_t(-5), uint32_t(0xFFFFFFFF), int64_t(1) << 40, CWideString(std::u16string_view(text)),
                std::monostate{}, sink, ComPtr(), CWideString()};
  ComArgs out;
  ASSERT_EQ(probe.Call(kEcho, in, out), platform::S_OK);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(std::get<int32_t>(out[0]), -5);
  EXPECT_EQ(std::get<uint32_t>(out[1]), 0xFFFFFFFFu);
  EXPECT_EQ(std::get<int64_t>(out[2]), int64_t(1) << 40);
  EXPECT_EQ(std::get<CWideString>(out[3]).View(), std::u16string_view(text));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out[4]));
  // The sink went to the server and came home as itself, not as a proxy.
  EXPECT_EQ(std::get<ComPtr>(out[5]).Get(), sink.Get());
  EXPECT_FALSE(std::get<ComPtr>(out[6]));
  EXPECT_TRUE(std::get<CWideString>(out[7]).IsEmpty());

  EXPECT_EQ(probe.Call(99), platform::DISP_E_MEMBERNOTFOUND);
  ComPtr other;
  EXPECT_EQ(probe.QueryInterface(kIOther, other), platform::E_NOINTERFACE);
  ComPtr unknown;
  EXPECT_EQ(probe.QueryInterface(platform::IID_IUnknown, unknown), platform::S_OK);
  EXPECT_EQ(unknown.Get(), probe.Get());
  // A proxy belongs to its apartment's thread.
  std::thread([&probe] { EXPECT_EQ(probe.Call(kCount), platform::RPC_E_WRONG_THREAD); }).join();
}

// A member's DISPID by its name: the server's object answers across the
// connection; an object without names, in-process, answers that it has none.
TEST(Com, MembersAreLookedUpByNameAcrossTheConnection) {
  ServerChild server;
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  ASSERT_TRUE(probe.IsProxy());
  int32_t dispid = 0;
  EXPECT_EQ(probe.GetIDOfName(u"sLOW", dispid), platform::S_OK);
  EXPECT_EQ(dispid, kSlow);
  EXPECT_EQ(probe.GetIDOfName(u"Echo", dispid), platform::S_OK);
  EXPECT_EQ(dispid, kEcho);
  EXPECT_EQ(probe.GetIDOfName(u"Nothing", dispid), platform::DISP_E_UNKNOWNNAME);
  EXPECT_EQ(dispid, -1);
  ComPtr unknown;
  ASSERT_EQ(probe.QueryInterface(platform::IID_IUnknown, unknown), platform::S_OK);
  EXPECT_EQ(unknown.GetIDOfName(u"Echo", dispid), platform::DISP_E_UNKNOWNNAME) << "names belong to an interface";
  // The connection goes on serving calls after the look-ups.
  ComArgs out;
  EXPECT_EQ(probe.Call(kEcho, {int32_t(7)}, out), platform::S_OK);
  ComPtr sink(new Sink, kIProbeCallback);
  EXPECT_EQ(sink.GetIDOfName(u"Echo", dispid), platform::DISP_E_UNKNOWNNAME);
}

TEST(Com, TwoClientsCallingAtOnceAreServedOneAfterTheOtherOnOneThread) {
  ServerChild server;
  struct Span {
    int64_t start = 0, end = 0;
    uint32_t thread = 0;
    HRESULT hr = platform::E_FAIL;
  };
  Span spans[2];
  std::atomic<int> ready{0};
  auto client = [&](Span& span) {
    Apartment apartment;
    ComPtr probe;
    ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
    ++ready;
    while (ready < 2) std::this_thread::yield();
    ComArgs out;
    span.hr = probe.Call(kSlow, {int32_t(300)}, out);
    if (out.size() == 3) {
      span.start = std::get<int64_t>(out[0]);
      span.end = std::get<int64_t>(out[1]);
      span.thread = std::get<uint32_t>(out[2]);
    }
  };
  std::thread first(client, std::ref(spans[0]));
  std::thread second(client, std::ref(spans[1]));
  first.join();
  second.join();
  ASSERT_EQ(spans[0].hr, platform::S_OK);
  ASSERT_EQ(spans[1].hr, platform::S_OK);
  EXPECT_EQ(spans[0].thread, spans[1].thread);
  EXPECT_TRUE(spans[0].end <= spans[1].start || spans[1].end <= spans[0].start)
      << spans[0].start << "-" << spans[0].end << " and " << spans[1].start << "-" << spans[1].end;
}

TEST(Com, ACallbackDuringACallReachesTheClientAndItsAnswerTheServer) {
  ServerChild server;
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  auto* sink = new Sink;
  ComPtr sinkRef(sink, kIProbeCallback);
  sink->cancelAt = 3;
  sink->server = probe;  // the callback calls the server again: nested both ways
  ComArgs out;
  EXPECT_EQ(probe.Call(kProgress, {sinkRef, int32_t(5)}, out), platform::E_ABORT);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<int32_t>(out[0]), 3);
  EXPECT_EQ(sink->seen, (std::vector<uint32_t>{1, 2, 3}));
  for (std::thread::id thread : sink->threads) EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(sink->nested, (std::vector<std::string>{"nested 1", "nested 2", "nested 3"}));
  sink->server.Reset();
  // Without a cancel the whole run is reported; an object that is no sink
  // answers the server's query with E_NOINTERFACE, which the call returns.
  sink->cancelAt = 0;
  EXPECT_EQ(probe.Call(kProgress, {sinkRef, int32_t(4)}, out), platform::S_OK);
  EXPECT_EQ(std::get<int32_t>(out[0]), 4);
  EXPECT_EQ(probe.Call(kProgress, {probe, int32_t(1)}, out), platform::E_NOINTERFACE);
}

TEST(Com, ClosingAConnectionReleasesItsObjects) {
  ServerChild server;
  Apartment apartment;
  ComPtr first;
  ComPtr second;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, first), platform::S_OK);
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, second), platform::S_OK);
  EXPECT_EQ(ServerCount(first), 2u);
  second.Reset();
  EXPECT_TRUE(platform_test::WaitUntil([&] { return ServerCount(first) == 1; }));
  // A client that vanishes without releasing: its connection just closes.
  platform_test::HelperChild client("com-client-vanishes");
  EXPECT_EQ(client.ReadLine(), "created 0");
  EXPECT_EQ(ServerCount(first), 2u);
  client.Kill();
  EXPECT_TRUE(platform_test::WaitUntil([&] { return ServerCount(first) == 1; }));
}

const bool g_vanishingClient = platform_test::RegisterHelper("com-client-vanishes", [](const auto&) {
  platform::CoInitialize();
  ComPtr probe;
  HRESULT hr = platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe);
  platform_test::HelperSay("created " + std::to_string(hr));
  for (;;) ::pause();
  return 0;
});

TEST(Com, AClientWhoseServerDiesGetsAnErrorNotAHang) {
  ServerChild server("com-dying-server");
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbeDying, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  EXPECT_EQ(probe.Call(kDie), platform::RPC_E_DISCONNECTED);
  EXPECT_EQ(probe.Call(kCount), platform::RPC_E_DISCONNECTED);
  ComPtr other;
  EXPECT_EQ(probe.QueryInterface(kIOther, other), platform::RPC_E_DISCONNECTED);
}

// ---- malformed input

std::vector<uint8_t> FrameBytes(uint8_t kind, uint32_t callId, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(9);
  uint32_t length = static_cast<uint32_t>(5 + payload.size());
  std::memcpy(bytes.data(), &length, 4);
  bytes[4] = kind;
  std::memcpy(bytes.data() + 5, &callId, 4);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> Hello(uint16_t version = 1) {
  std::vector<uint8_t> payload(6);
  uint32_t magic = 0x4D4F4354;
  std::memcpy(payload.data(), &magic, 4);
  std::memcpy(payload.data() + 4, &version, 2);
  return FrameBytes(1, 0, payload);
}

std::vector<uint8_t> GuidBytes(const Guid& g) {
  std::vector<uint8_t> bytes(16);
  std::memcpy(bytes.data(), &g.data1, 4);
  std::memcpy(bytes.data() + 4, &g.data2, 2);
  std::memcpy(bytes.data() + 6, &g.data3, 2);
  std::memcpy(bytes.data() + 8, g.data4, 8);
  return bytes;
}

std::vector<uint8_t> CreatePayload() {
  std::vector<uint8_t> payload = GuidBytes(kProbe);
  std::vector<uint8_t> iid = GuidBytes(kIProbe);
  payload.insert(payload.end(), iid.begin(), iid.end());
  return payload;
}

// One malformed conversation of a table of kinds, varied by the random
// source.
std::vector<uint8_t> Malformed(int kind, std::mt19937& random) {
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(random());
    return out;
  };
  std::vector<uint8_t> out;
  auto add = [&out](const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); };
  switch (kind) {
    case 0:  // noise instead of a greeting
      return bytes(1 + random() % 64);
    case 1:  // a greeting of another version
      return Hello(static_cast<uint16_t>(2 + random() % 100));
    case 2: {  // a length below a frame's head
      add(Hello());
      uint32_t length = random() % 5;
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&length), reinterpret_cast<uint8_t*>(&length) + 4);
      return out;
    }
    case 3: {  // an oversized length
      add(Hello());
      uint32_t length = platform::kComMaxFrame + 1 + random() % 1000;
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&length), reinterpret_cast<uint8_t*>(&length) + 4);
      add(bytes(32));
      return out;
    }
    case 4:  // an unknown kind
      add(Hello());
      add(FrameBytes(static_cast<uint8_t>(8 + random() % 200), 1, bytes(random() % 40)));
      return out;
    case 5:  // a call with a payload of noise
      add(Hello());
      add(FrameBytes(4, 1 + random() % 100, bytes(random() % 80)));
      return out;
    case 6: {  // a create, then a call on it with a bad value tag or a text longer than the frame
      add(Hello());
      add(FrameBytes(2, 1, CreatePayload()));
      std::vector<uint8_t> call(8 + 16 + 4 + 2 + 1 + 4, 0);
      call[0] = 1;  // object 1
      std::vector<uint8_t> iid = GuidBytes(kIProbe);
      std::copy(iid.begin(), iid.end(), call.begin() + 8);
      call[24] = kEcho;
      call[28] = 1;                                              // one value
      call[30] = random() % 2 ? 9 : 4;                           // bad tag, or text ...
      uint32_t units = 1000 + random() % 100000;                 // ... whose units are not there
      std::memcpy(call.data() + 31, &units, 4);
      add(FrameBytes(4, 2, call));
      return out;
    }
    case 7:  // a reply nobody waits for
      add(Hello());
      add(FrameBytes(6, random(), bytes(random() % 12)));
      return out;
    case 8: {  // a release of an object never handed out
      add(Hello());
      uint64_t id = 1 + random() % 1000;
      std::vector<uint8_t> payload(8);
      std::memcpy(payload.data(), &id, 8);
      add(FrameBytes(5, 0, payload));
      return out;
    }
    default: {  // a valid create with one bit flipped somewhere after the greeting
      add(Hello());
      std::vector<uint8_t> create = FrameBytes(2, 1, CreatePayload());
      create[random() % create.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
      add(create);
      add(bytes(random() % 16));
      return out;
    }
  }
}

int RawConnect(const Guid& clsid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (platform::UnixSocketAt(fd, platform::StatePath("run/com"), clsid.ToUtf8() + ".sock", false) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Com, MalformedFramesNeverCrashTheServerAndOthersAreStillServed) {
  ServerChild server;
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  // A client that sends half a frame and then nothing holds no one up.
  int stalled = RawConnect(kProbe);
  ASSERT_GE(stalled, 0);
  std::vector<uint8_t> half = Hello();
  half.resize(half.size() - 3);
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

  std::mt19937 random(20261212);
  const int kFrames = 1000;
  for (int i = 0; i < kFrames; ++i) {
    int fd = RawConnect(kProbe);
    ASSERT_GE(fd, 0) << i;
    std::vector<uint8_t> bytes = Malformed(i % 10, random);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Sending is over; the server reads it all and ends the conversation.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 10000) == 1 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
    if (i % 100 == 99) {
      ComArgs out;
      ASSERT_EQ(probe.Call(kEcho, {int32_t(i)}, out), platform::S_OK) << i;
      ASSERT_EQ(out.size(), 1u);
    }
  }
  EXPECT_TRUE(platform_test::ProcessAlive(server.Pid()));
  // Every malformed conversation was closed with a logged reason (a few
  // that a flipped bit left valid were not).
  EXPECT_TRUE(platform_test::WaitUntil([&] { return GetInfo(probe).diagnostics >= 850; }))
      << GetInfo(probe).diagnostics;
  ComPtr fresh;
  EXPECT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, fresh), platform::S_OK);
  EXPECT_TRUE(platform_test::WaitUntil([&] { return ServerCount(fresh) == 2; })) << ServerCount(fresh);
  ::close(stalled);
}

// ---- activation through the registry

TEST(Com, ALocalServerIsSpawnedWithEmbeddingAndEndsAfterTheLastRelease) {
  SetClassKey(kProbeLocal, CWideString::FromUtf8(platform_test::HelperCommandLine("com-local-server")));
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbeLocal, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  Info info = GetInfo(probe);
  EXPECT_NE(info.commandLine.find("--telu-helper=com-local-server"), std::string::npos) << info.commandLine;
  EXPECT_NE(info.commandLine.find(" -Embedding"), std::string::npos) << info.commandLine;
  ASSERT_GT(info.pid, 0);
  ASSERT_NE(info.pid, ::getpid());
  // A second client shares the running server.
  ComPtr again;
  ASSERT_EQ(platform::CoCreateInstance(kProbeLocal, platform::CLSCTX_LOCAL_SERVER, kIProbe, again), platform::S_OK);
  EXPECT_EQ(GetInfo(again).pid, info.pid);
  again.Reset();
  EXPECT_TRUE(platform_test::ProcessAlive(info.pid));
  probe.Reset();
  EXPECT_TRUE(platform_test::WaitUntil([&] { return !platform_test::ProcessAlive(info.pid); }));
}

TEST(Com, ActivationWithoutAServerFailsInTime) {
  Apartment apartment;
  ComPtr probe;
  // Far beyond what noticing a server that is missing or ended takes on a
  // loaded machine.
  auto previous = platform::SetComActivationTimeout(120s);
  std::vector<std::string> reports;
  platform::DiagnosticSink sink = platform::SetDiagnosticSink([&](const std::string& line) { reports.push_back(line); });
  SetClassKey(kMissing, u"/nonexistent/program");
  EXPECT_EQ(platform::CoCreateInstance(kMissing, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
            platform::CO_E_SERVER_EXEC_FAILURE);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("/nonexistent/program"), std::string::npos) << reports[0];
  // A server that ends before it serves: noticed long before the time-out.
  SetClassKey(kMissing, CWideString::FromUtf8(platform_test::HelperCommandLine("exit")));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::CoCreateInstance(kMissing, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
            platform::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  // A class key without a server to start.
  platform::RegKey key;
  ASSERT_EQ(platform::RegKey::Open(platform::RegRoot::ClassesRoot, u"CLSID\\" + kMissing.ToString(),
                                   platform::KEY_ALL_ACCESS, key),
            0u);
  key.DeleteTree(u"LocalServer32");
  EXPECT_EQ(platform::CoCreateInstance(kMissing, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
            platform::REGDB_E_CLASSNOTREG);
  platform::SetComActivationTimeout(previous);
  platform::SetDiagnosticSink(sink);
}

// The service "TeluComProbe" runs the helper's COM server, and the probe's
// class names it (as `localService`, with its `parameters`) as its local
// service; its LocalServer32 names a program that is not there, so only the
// service can answer.
void RegisterProbeService(platform::ServiceManager& manager, const char16_t* localService,
                          const char16_t* parameters = nullptr) {
  platform::ServiceConfig config;
  config.binaryPath = CWideString::FromUtf8(platform_test::HelperCommandLine("com-service"));
  ASSERT_EQ(manager.CreateService(u"TeluComProbe", config), 0u);
  SetClassKey(kProbeService, u"/nonexistent/program", kProbeApp.ToString());
  platform::RegKey app;
  ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::ClassesRoot, u"AppID\\" + kProbeApp.ToString(),
                                     platform::KEY_ALL_ACCESS, app),
            0u);
  app.SetString(u"LocalService", localService);
  if (parameters != nullptr) app.SetString(u"ServiceParameters", parameters);
}

// Stops the probe's service; true once it reports stopped.
bool StopProbeService(platform::ServiceManager& manager) {
  platform::ServiceStatus status;
  const bool sent = manager.ControlService(u"TeluComProbe", platform::SERVICE_CONTROL_STOP, status) == 0;
  return platform_test::WaitUntil([&] {
           return manager.QueryStatus(u"TeluComProbe", status) == 0 &&
                  status.currentState == platform::SERVICE_STOPPED;
         }) && sent;
}

TEST(Com, ALocalServiceClassStartsItsServiceAndTheCallReachesIt) {
  platform::ServiceManager manager;
  // Names compare without case.
  ASSERT_NO_FATAL_FAILURE(RegisterProbeService(manager, u"telucomprobe", u"-Service"));
  {
    Apartment apartment;
    ComPtr probe;
    ASSERT_EQ(platform::CoCreateInstance(kProbeService, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
              platform::S_OK);
    Info info = GetInfo(probe);
    EXPECT_EQ(info.service, "TeluComProbe");
    platform::ServiceStatus status;
    ASSERT_EQ(manager.QueryStatus(u"TeluComProbe", status), 0u);
    EXPECT_EQ(status.currentState, platform::SERVICE_RUNNING);
    EXPECT_EQ(status.processId, static_cast<uint32_t>(info.pid));
    // A service keeps running when its last object goes.
    probe.Reset();
    ASSERT_EQ(platform::CoCreateInstance(kProbeService, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
              platform::S_OK);
    EXPECT_EQ(GetInfo(probe).pid, info.pid);
  }
  // Stop: the handler's WM_QUIT ends the loop and the service reports stopped.
  EXPECT_TRUE(StopProbeService(manager));
  EXPECT_EQ(manager.DeleteService(u"TeluComProbe"), 0u);
}

// A server killed as a client connects: its listening socket still took
// the connection, then drops it unanswered as the process ends.
const bool g_dyingListener = platform_test::RegisterHelper("com-dying-listener", [](const auto&) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string name = kProbeService.ToUtf8() + ".sock";
  ::unlink((platform::StatePath("run/com") + "/" + name).c_str());
  if (platform::EnsurePrivateFolder(platform::StatePath("run/com")) != 0 ||
      platform::UnixSocketAt(fd, platform::StatePath("run/com"), name, true) != 0 || ::listen(fd, 8) != 0) {
    platform_test::HelperSay("cannot listen");
    return 2;
  }
  platform_test::HelperSay("listening");
  pollfd pfd{fd, POLLIN, 0};
  ::poll(&pfd, 1, 20000);
  std::this_thread::sleep_for(50ms);  // the client is in its greeting now
  ::_exit(0);
});

// The service manager as it answers for a service killed a moment ago: the
// first start finds it "running" (the process is still ending), and it is
// stopped the next moment.
class StartFindsADyingService : public platform::ServiceManager {
 public:
  uint32_t StartService(const CWideString& name) override {
    if (starts_++ == 0) return platform::ERROR_SERVICE_ALREADY_RUNNING;
    return ServiceManager::StartService(name);
  }
  int starts_ = 0;
};

TEST(Com, AServerThatDiesUnderActivationIsStartedAgainNotTakenForARefusal) {
  platform::ServiceManager manager;
  ASSERT_NO_FATAL_FAILURE(RegisterProbeService(manager, u"TeluComProbe"));
  {
    // Connected to a dying server: the service is started and reached.
    platform_test::HelperChild dying("com-dying-listener");
    ASSERT_EQ(dying.ReadLine(), "listening");
    Apartment apartment;
    ComPtr probe;
    ASSERT_EQ(platform::CoCreateInstance(kProbeService, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
              platform::S_OK);
    EXPECT_EQ(GetInfo(probe).service, "TeluComProbe");
    EXPECT_NE(GetInfo(probe).pid, dying.Pid());
  }
  ASSERT_TRUE(StopProbeService(manager));
  {
    // Found "running" as it ends: started again once it has stopped.
    StartFindsADyingService dyingManager;
    platform::IServiceControl* previous = platform::SetServiceControl(&dyingManager);
    Apartment apartment;
    ComPtr probe;
    const HRESULT hr = platform::CoCreateInstance(kProbeService, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe);
    platform::SetServiceControl(previous);
    ASSERT_EQ(hr, platform::S_OK);
    EXPECT_EQ(dyingManager.starts_, 2);
    EXPECT_EQ(GetInfo(probe).service, "TeluComProbe");
  }
  ASSERT_TRUE(StopProbeService(manager));
  EXPECT_EQ(manager.DeleteService(u"TeluComProbe"), 0u);
}

}  // namespace

// ---- who may connect

// A client that drops root first: "--com-group=<gid>" keeps that group as
// its supplementary group.
const bool g_otherUserClient = platform_test::RegisterHelper("com-client-as-nobody", [](const auto& args) {
  const std::string group = platform_test::HelperOption(args, "--com-group=");
  std::optional<gid_t> gid;
  if (!group.empty()) gid = static_cast<gid_t>(std::stoul(group));
  if (!platform_test::BecomeNobody(gid)) {
    platform_test::HelperSay("cannot drop root");
    return 2;
  }
  std::vector<std::string> said;
  platform::SetDiagnosticSink([&said](const std::string& line) { said.push_back(line); });
  platform::CoInitialize();
  ComPtr probe;
  HRESULT hr = platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe);
  platform_test::HelperSay("created " + std::to_string(hr) + " called " + std::to_string(probe.Call(kCount)));
  platform_test::HelperSay("said " + (said.empty() ? std::string("nothing") : said.front()));
  return 0;
});

TEST(Com, OnlyRootTheServersUserAndTheLocalGroupMayConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  telu::test::TestLocalGroup local;
  if (!local.skip.empty()) GTEST_SKIP() << local.skip;
  platform_test::OpenStateRootPath();
  ServerChild server;
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  struct stat st {};
  ASSERT_EQ(::lstat(platform::ComClassSocketPath(kProbe).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, local.gid);
  const std::string denied = "created " + std::to_string(platform::E_ACCESSDENIED) + " called " +
                             std::to_string(platform::E_POINTER);
  {
    // The socket's mode keeps a stranger out, and he is told why.
    platform_test::HelperChild stranger("com-client-as-nobody");
    EXPECT_EQ(stranger.ReadLine(), denied);
    EXPECT_EQ(stranger.ReadLine(), "said com: connecting to " + platform::ComClassSocketPath(kProbe) +
                                       " refused: the account nobody (65534) is not root and not of the group " +
                                       platform::LocalGroupName());
  }
  {
    // A member of the Local group gets in.
    platform_test::HelperChild member("com-client-as-nobody", {"--com-group=" + std::to_string(local.gid)});
    EXPECT_EQ(member.ReadLine(), "created 0 called 0");
  }
  {
    // Being in the socket's old group (root's) is not enough.
    platform_test::HelperChild rootGroup("com-client-as-nobody", {"--com-group=0"});
    EXPECT_EQ(rootGroup.ReadLine(), denied);
  }
  {
    // With the mode opened up, the peer's credentials still keep him out.
    ASSERT_EQ(::chmod(platform::ComClassSocketPath(kProbe).c_str(), 0666), 0);
    uint32_t before = GetInfo(probe).diagnostics;
    platform_test::HelperChild stranger("com-client-as-nobody");
    EXPECT_EQ(stranger.ReadLine(), denied);
    EXPECT_EQ(GetInfo(probe).diagnostics, before + 1);
  }
  EXPECT_EQ(probe.Call(kCount), platform::S_OK);
}

// Another account tries to serve a class where root's clients look.
const bool g_plantAsNobody = platform_test::RegisterHelper("com-plant-as-nobody", [](const auto&) {
  if (!platform_test::BecomeNobody(std::nullopt)) {
    platform_test::HelperSay("cannot drop root");
    return 2;
  }
  platform::CoInitialize();
  uint32_t cookie = 0;
  HRESULT hr = platform::CoRegisterClassObject(kMissing, ProbeFactory(false), platform::CLSCTX_LOCAL_SERVER,
                                               platform::REGCLS_MULTIPLEUSE, cookie);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int bound = platform::UnixSocketAt(fd, platform::StatePath("run/com"), kMissing.ToUtf8() + ".sock", true);
  platform_test::HelperSay("registered " + std::to_string(hr) + " bind " + std::to_string(bound == 0 ? 0 : errno));
  return 0;
});

// A server of another account in a folder it owns (what a client would meet
// if a stranger could plant a socket): it speaks the protocol well enough
// that a client which trusts it would think it made an object.
const bool g_impostor = platform_test::RegisterHelper("com-impostor", [](const auto&) {
  if (!platform_test::BecomeNobody(std::nullopt)) {
    platform_test::HelperSay("cannot drop root");
    return 2;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (platform::UnixSocketAt(listener, platform::StatePath("run/com"), kMissing.ToUtf8() + ".sock", true) != 0 ||
      ::listen(listener, 8) != 0) {
    platform_test::HelperSay("cannot listen " + std::to_string(errno));
    return 2;
  }
  ::chmod(platform::ComClassSocketPath(kMissing).c_str(), 0666);
  platform_test::HelperSay("listening");
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return 0;
    std::vector<uint8_t> hello = Hello();
    std::vector<uint8_t> in(9);
    // Greeting, then every call answered with S_OK and object 1.
    while (::recv(fd, in.data(), 9, MSG_WAITALL) == 9) {
      uint32_t length = 0, callId = 0;
      std::memcpy(&length, in.data(), 4);
      std::memcpy(&callId, in.data() + 5, 4);
      std::vector<uint8_t> payload(length - 5);
      if (!payload.empty() && ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) != ssize_t(payload.size())) break;
      std::vector<uint8_t> answer;
      if (in[4] == 1) {
        answer = hello;
      } else if (in[4] != 5) {
        std::vector<uint8_t> reply(12, 0);
        reply[4] = 1;
        answer = FrameBytes(6, callId, reply);
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }
});

TEST(Com, NoOtherAccountServesAClassAndAClientRefusesAnImpostor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  platform_test::OpenStateRootPath();
  {
    // run/com is root's: nobody can neither register there nor bind there.
    ServerChild server;
    struct stat st {};
    ASSERT_EQ(::lstat(platform::StatePath("run/com").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    platform_test::HelperChild planter("com-plant-as-nobody");
    EXPECT_EQ(planter.ReadLine(),
              "registered " + std::to_string(platform::E_ACCESSDENIED) + " bind " + std::to_string(EACCES));
    EXPECT_NE(::lstat(platform::ComClassSocketPath(kMissing).c_str(), &st), 0);
  }
  // A state root whose run/com a stranger owns (as an older build left it
  // open to all): root's client talks to no one there.
  const std::string saved = platform::StateRoot();
  const std::string other = saved + "/impostor-root";
  // The folder is the test's own for as long as it runs (the impostor ends
  // first).
  struct Restore {
    std::string root, other;
    ~Restore() {
      ::setenv("TELU_ROOT", root.c_str(), 1);
      std::error_code ignored;
      std::filesystem::remove_all(other, ignored);
    }
  } restore{saved, other};
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((other + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((other + "/run/com").c_str(), 0755), 0);
  ASSERT_EQ(::chown((other + "/run/com").c_str(), platform_test::kNobody, platform_test::kNobody), 0);
  ::setenv("TELU_ROOT", other.c_str(), 1);
  platform_test::HelperChild impostor("com-impostor");
  ASSERT_EQ(impostor.ReadLine(), "listening");
  std::vector<std::string> lines;
  auto previous = platform::SetDiagnosticSink([&lines](const std::string& line) { lines.push_back(line); });
  {
    Apartment apartment;
    ComPtr probe;
    EXPECT_EQ(platform::CoCreateInstance(kMissing, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe),
              platform::E_ACCESSDENIED);
    EXPECT_FALSE(probe);
  }
  platform::SetDiagnosticSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(account nobody (65534), running "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(") on " + other + "/run/com/" + kMissing.ToUtf8() +
                          ".sock refused: neither root nor the account root (0)"),
            std::string::npos)
      << lines[0];
}

// ---- bounds

namespace {

// A server that may hold only `nofile` descriptors.
const bool g_boundedServer = platform_test::RegisterHelper("com-bounded-server", [](const auto& args) {
  const std::string nofile = platform_test::HelperOption(args, "--com-nofile=");
  if (!nofile.empty()) {
    rlimit limit{std::stoul(nofile), std::stoul(nofile)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  }
  return ServeHelper(kProbe, false);
});

// CPU time of a process so far, in clock ticks.
uint64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

uint64_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A call beside others' connections answers within this: it catches a
// server that stopped serving the caller, not a slow one (load alone may
// slow one call by seconds).
constexpr std::chrono::milliseconds kAnswered = platform_test::kHangBound / 2;

// How long one call takes.
std::chrono::milliseconds CallTime(const ComPtr& probe) {
  const auto start = std::chrono::steady_clock::now();
  ComArgs out;
  EXPECT_EQ(probe.Call(kEcho, {int32_t(7)}, out), platform::S_OK);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Descriptors for a flood of connections; false when they cannot be had.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int ConnectNonBlocking(const Guid& clsid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) platform::UnixSocketAt(fd, platform::StatePath("run/com"), clsid.ToUtf8() + ".sock", false);
  return fd;
}

struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
};

// A client process that opens "--com-flood=<n>" connections and holds them
// until its input closes.
const bool g_flood = platform_test::RegisterHelper("com-flood", [](const auto& args) {
  const int wanted = std::stoi(platform_test::HelperOption(args, "--com-flood="));
  if (!RaiseOwnDescriptorLimit(static_cast<rlim_t>(wanted) + 64)) {
    platform_test::HelperSay("no descriptors");
    return 2;
  }
  Descriptors flood;
  for (int i = 0; i < wanted; ++i) {
    int fd = ConnectNonBlocking(kProbe);
    if (fd < 0) break;
    flood.fds.push_back(fd);
  }
  platform_test::HelperSay("holding " + std::to_string(flood.fds.size()));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
});

}  // namespace

TEST(Com, TwentyThousandConnectionsAtTheDescriptorLimitNeitherSpinNorStallOthers) {
  // The server has far fewer descriptors than the flood: it runs out. Two
  // client processes hold 10,000 connections each (one process may not
  // have 20,000 descriptors here).
  platform_test::HelperChild server("com-bounded-server", {"--com-nofile=200"});
  ASSERT_EQ(server.ReadLine(), "registered 0");
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  // Measured against the server's own idle size, which the sanitizers'
  // shadow memory makes ten times larger.
  const uint64_t idleKiB = ResidentKiB(server.Pid());
  {
    platform_test::HelperChild first("com-flood", {"--com-flood=10000"});
    platform_test::HelperChild second("com-flood", {"--com-flood=10000"});
    const std::string firstSays = first.ReadLine(), secondSays = second.ReadLine();
    if (firstSays == "no descriptors" || secondSays == "no descriptors") {
      GTEST_SKIP() << "a client process cannot have 10,000 descriptors here";
    }
    ASSERT_EQ(firstSays, "holding 10000");
    ASSERT_EQ(secondSays, "holding 10000");
    EXPECT_LT(CallTime(probe), kAnswered);
    // Idle at the limit: the loop waits instead of retrying a listener it
    // cannot accept from.
    const uint64_t before = CpuTicks(server.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the measuring window
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = static_cast<double>(CpuTicks(server.Pid()) - before) / ::sysconf(_SC_CLK_TCK) / seconds;
    EXPECT_LT(share, 0.10);
    // The address sanitizer keeps what is freed in quarantine (up to 256 MiB),
    // so there the size shows churn as well as growth: the plain build holds
    // the close bound.
    const uint64_t growthKiB = (telu::test::kSanitized ? 64u : 16u) * 1024;
    EXPECT_LT(ResidentKiB(server.Pid()), idleKiB + growthKiB) << "idle: " << idleKiB << " KiB";
    EXPECT_LT(CallTime(probe), kAnswered);
  }
  // Descriptors free again: a new client gets in.
  ComPtr fresh;
  EXPECT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, fresh), platform::S_OK);
  EXPECT_TRUE(platform_test::ProcessAlive(server.Pid()));
}

TEST(Com, OneAccountHoldsAtMost256Connections) {
  platform_test::HelperChild server("com-bounded-server");
  ASSERT_EQ(server.ReadLine(), "registered 0");
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  Descriptors flood;
  const std::vector<uint8_t> hello = Hello();
  for (int i = 0; i < 300; ++i) {
    int fd = RawConnect(kProbe);
    ASSERT_GE(fd, 0) << i;
    flood.fds.push_back(fd);
    // A connection past the bound may be closed before its hello goes out;
    // the count of greetings below tells the two kinds apart.
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  // Each one is greeted, or closed unanswered.
  int greeted = 0;
  for (int fd : flood.fds) {
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    uint8_t answer[15];
    if (::recv(fd, answer, sizeof answer, MSG_WAITALL) == ssize_t(sizeof answer)) ++greeted;
  }
  EXPECT_EQ(greeted + 1, 256);  // the probe holds one
  EXPECT_LT(CallTime(probe), kAnswered);
}

// A member account (--com-uid, in the Local group --com-group) that opens
// --com-count connections, greets on each, and holds them until its input
// closes; it tells how many were greeted.
const bool g_memberFlood = platform_test::RegisterHelper("com-member-flood", [](const auto& args) {
  const int wanted = std::stoi(platform_test::HelperOption(args, "--com-count="));
  if (!RaiseOwnDescriptorLimit(static_cast<rlim_t>(wanted) + 64) ||
      !platform_test::BecomeAccount(static_cast<uid_t>(std::stoul(platform_test::HelperOption(args, "--com-uid="))),
                                    static_cast<gid_t>(std::stoul(platform_test::HelperOption(args, "--com-group="))))) {
    platform_test::HelperSay("cannot become the account");
    return 2;
  }
  Descriptors flood;
  const std::vector<uint8_t> hello = Hello();
  for (int i = 0; i < wanted; ++i) {
    int fd = RawConnect(kProbe);
    if (fd < 0) break;
    flood.fds.push_back(fd);
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  }
  int greeted = 0;
  for (int fd : flood.fds) {
    pollfd pfd{fd, POLLIN, 0};
    uint8_t answer[15];
    if (::poll(&pfd, 1, 10000) == 1 && ::recv(fd, answer, sizeof answer, MSG_WAITALL) == ssize_t(sizeof answer))
      ++greeted;
  }
  platform_test::HelperSay("greeted " + std::to_string(greeted));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
});

TEST(Com, OtherAccountsHoldingEveryConnectionTheyMayNeverKeepRootOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  telu::test::TestLocalGroup local;
  if (!local.skip.empty()) GTEST_SKIP() << local.skip;
  platform_test::OpenStateRootPath();
  platform_test::HelperChild server("com-bounded-server");
  ASSERT_EQ(server.ReadLine(), "registered 0");
  // Four accounts at their bound of 256 each: 1024, the bound in all.
  std::vector<std::unique_ptr<platform_test::HelperChild>> members;
  for (uid_t uid : {60101u, 60102u, 60103u, 60104u}) {
    members.push_back(std::make_unique<platform_test::HelperChild>(
        "com-member-flood", std::vector<std::string>{"--com-uid=" + std::to_string(uid), "--com-count=256",
                                                     "--com-group=" + std::to_string(local.gid)}));
  }
  for (auto& member : members) ASSERT_EQ(member->ReadLine(std::chrono::seconds(30)), "greeted 256");
  // A fifth account finds the bound in all.
  platform_test::HelperChild fifth("com-member-flood", {"--com-uid=60105", "--com-count=1",
                                                        "--com-group=" + std::to_string(local.gid)});
  EXPECT_EQ(fifth.ReadLine(std::chrono::seconds(30)), "greeted 0");
  // Root still gets in, and is served.
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  EXPECT_LT(CallTime(probe), kAnswered);
}

TEST(Com, AClientThatNeverReadsIsCutOffAndHoldsUpNoOne) {
  platform_test::HelperChild server("com-bounded-server");
  ASSERT_EQ(server.ReadLine(), "registered 0");
  Apartment apartment;
  ComPtr probe;
  ASSERT_EQ(platform::CoCreateInstance(kProbe, platform::CLSCTX_LOCAL_SERVER, kIProbe, probe), platform::S_OK);
  const uint32_t diagnostics = GetInfo(probe).diagnostics;

  int slow = RawConnect(kProbe);
  ASSERT_GE(slow, 0);
  std::vector<uint8_t> start = Hello();
  std::vector<uint8_t> create = FrameBytes(2, 1, CreatePayload());
  start.insert(start.end(), create.begin(), create.end());
  ASSERT_EQ(::send(slow, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  // Echo calls of 120 KB each, pipelined; their replies are never read.
  const uint32_t units = 60000;
  std::vector<uint8_t> call(8 + 16 + 4 + 2 + 1 + 4 + units * 2, 'x');
  const uint64_t object = 1;
  std::memcpy(call.data(), &object, 8);
  std::vector<uint8_t> iid = GuidBytes(kIProbe);
  std::copy(iid.begin(), iid.end(), call.begin() + 8);
  const int32_t dispid = kEcho;
  std::memcpy(call.data() + 24, &dispid, 4);
  const uint16_t count = 1;
  std::memcpy(call.data() + 28, &count, 2);
  call[30] = 4;  // text
  std::memcpy(call.data() + 31, &units, 4);
  bool cutOff = false;
  for (uint32_t id = 2; id < 60 && !cutOff; ++id) {
    std::vector<uint8_t> frame = FrameBytes(4, id, call);
    size_t sent = 0;
    while (sent < frame.size()) {
      pollfd pfd{slow, POLLOUT, 0};
      if (::poll(&pfd, 1, 5000) != 1) break;
      ssize_t n = ::send(slow, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        cutOff = true;
        break;
      }
      sent += static_cast<size_t>(n);
    }
    ASSERT_TRUE(cutOff || sent == frame.size()) << "the server stopped reading at call " << id;
  }
  EXPECT_TRUE(cutOff);
  EXPECT_LT(CallTime(probe), kAnswered);
  // What the server had sent is still there, then the end.
  std::vector<uint8_t> sink(1 << 16);
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + platform_test::kHangBound;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{slow, POLLIN, 0};
    if (::poll(&pfd, 1, 1000) != 1) continue;
    ssize_t n = ::recv(slow, sink.data(), sink.size(), 0);
    ended = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(ended);
  ::close(slow);
  EXPECT_EQ(GetInfo(probe).diagnostics, diagnostics + 1);
  EXPECT_LT(CallTime(probe), kAnswered);
}
