// What a registry read and a Windows-path lookup cost, so callers know
// whether to cache them. Each registry read checks the hive file for changes
// (open and fstat) before it uses its cached copy; each write locks, re-reads,
// writes and fsyncs the hive. A path lookup stats every component; a
// component spelt in another case than on disk also reads its folder.
//
// Everything lives in a temporary state root (TELU_ROOT, a temporary folder
// when unset) with a drive D: of its own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"

using namespace platform;

namespace {

// The state root and the D: folder, made once.
const std::string& DriveFolder() {
  static const std::string folder = [] {
    const std::string root = std::getenv("TELU_ROOT");
    const std::string d = root + "/vol/d";
    std::filesystem::create_directories(d + "/Music/Rock/Album");
    for (int i = 0; i < 200; ++i) std::ofstream(d + "/Music/Rock/Album/Track " + std::to_string(i) + ".MP3") << "x";
    RegKey key;
    if (RegKey::Create(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Drives\\D"), KEY_ALL_ACCESS, key) != 0 ||
        key.SetString(CWideString(u"Path"), CWideString::FromUtf8(d)) != 0)
      std::abort();
    // A hive of some size, as a configured machine has.
    RegKey config;
    RegKey::Create(RegRoot::LocalMachine, CWideString(u"Software\\Brenvo\\Common\\Database\\Config"), KEY_ALL_ACCESS,
                   config);
    for (int i = 0; i < 100; ++i) {
      CWideString name;
      name.Format(u"Value%d", i);
      config.SetDword(name, static_cast<uint32_t>(i));
    }
    config.SetString(CWideString(u"DBLocation"), CWideString(u"C:\\ProgramData\\Brenvo\\Common\\Database\\"));
    return d;
  }();
  return folder;
}

void BM_RegistryReadDword(benchmark::State& state) {
  DriveFolder();
  RegKey key;
  RegKey::Open(RegRoot::LocalMachine, CWideString(u"SOFTWARE\\BRENVO\\COMMON\\DATABASE\\CONFIG"), KEY_READ, key);
  const CWideString name(u"Value42");
  for (auto _ : state) {
    uint32_t value = 0;
    if (key.GetDword(name, value) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegistryReadDword);

void BM_RegistryOpenAndReadString(benchmark::State& state) {
  DriveFolder();
  const CWideString path(u"Software\\Brenvo\\Common\\Database\\Config");
  const CWideString name(u"DBLocation");
  for (auto _ : state) {
    RegKey key;
    CWideString text;
    if (RegKey::Open(RegRoot::LocalMachine, path, KEY_READ, key) != 0 || key.GetString(name, text) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RegistryOpenAndReadString);

void BM_RegistryWriteDword(benchmark::State& state) {
  DriveFolder();
  RegKey key;
  RegKey::Create(RegRoot::LocalMachine, CWideString(u"Software\\Brenvo\\Bench"), KEY_ALL_ACCESS, key);
  uint32_t n = 0;
  for (auto _ : state) {
    if (key.SetDword(CWideString(u"Counter"), ++n) != 0) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_RegistryWriteDword);

void ResolveRepeatedly(benchmark::State& state, const CWideString& path) {
  DriveFolder();
  for (auto _ : state) {
    HostPath host;
    if (ResolveWindowsPath(path, host) != 0 || !host.exists) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(host);
  }
}

void BM_WindowsPathLookup(benchmark::State& state) {
  ResolveRepeatedly(state, CWideString(u"D:\\Music\\Rock\\Album\\Track 100.MP3"));
}
BENCHMARK(BM_WindowsPathLookup);

// The name as the database stores it: lower case, so the last component is
// found by reading its folder of 200 entries.
void BM_WindowsPathLookupIgnoringCase(benchmark::State& state) {
  ResolveRepeatedly(state, CWideString(u"d:\\music\\rock\\album\\track 100.mp3"));
}
BENCHMARK(BM_WindowsPathLookupIgnoringCase);

void BM_HostToWindowsPath(benchmark::State& state) {
  const std::string host = DriveFolder() + "/Music/Rock/Album/Track 100.MP3";
  for (auto _ : state) {
    CWideString windows;
    if (HostToWindowsPath(host, windows) != 0) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(windows);
  }
}
BENCHMARK(BM_HostToWindowsPath);

// A folder scan of 200 files through FindFirstFile/FindNextFile.
void BM_FindFolder(benchmark::State& state) {
  DriveFolder();
  const CWideString pattern(u"D:\\Music\\Rock\\Album\\*.mp3");
  for (auto _ : state) {
    WIN32_FIND_DATAW data;
    int count = 0;
    FindHandle h = FindFirstFile(pattern, data);
    if (h == nullptr) {
      state.SkipWithError("search failed");
      break;
    }
    do {
      ++count;
    } while (FindNextFile(h, data));
    FindClose(h);
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_FindFolder);

}  // namespace
