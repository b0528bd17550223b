#include "platform/SpecialFolders.h"

#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"

namespace platform {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string Home() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) return result->pw_dir;
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path.
std::string XdgBase(const char* variable, const std::string& fallback) {
  std::string v = Env(variable);
  return !v.empty() && v[0] == '/' ? v : fallback;
}

// A user folder from user-dirs.dirs (XDG_MUSIC_DIR="$HOME/Music").
std::string XdgUserDir(const std::string& name, const std::string& fallback) {
  const std::string home = Home();
  const std::string config = XdgBase("XDG_CONFIG_HOME", home + "/.config");
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_" + name + "_DIR=";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') {
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      return value;
    }
  }
  return fallback;
}

// A missing folder of the state (ProgramData, Documents) is made from the
// state root's descriptor, level by level, never through a name another
// account could have planted on the way. 0 or the Win32 error.
uint32_t MakeStateDirs(const std::string& path) {
  int fd = -1;
  uint32_t error = OpenStateFolder(path, fd);
  if (error == 0) {
    ::close(fd);
    return 0;
  }
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
  if (path != StateRoot() && HostParent(path) != StateRoot()) {
    if (const uint32_t parent = MakeStateDirs(HostParent(path))) return parent;
  }
  error = path == StateRoot() ? EnsurePrivateFolder(path, 0755) : MakeFolderInState(path);
  return error == ERROR_ALREADY_EXISTS ? 0 : error;
}

bool MakeDirs(const std::string& path) {
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string partial = path.substr(0, j);
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return true;
}

// The folder an override names; false when it has none or is unusable.
bool Override(int id, std::string& out) {
  RegKey key;
  if (RegKey::Open(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Folders"), KEY_READ, key) != 0) return false;
  CWideString value;
  if (key.GetString(CWideString::FromUtf8(std::to_string(id)), value, true) != 0 || value.IsEmpty()) return false;
  if (value[0] == u'/') {
    out = value.ToUtf8();
  } else {
    HostPath host;
    if (ResolveWindowsPath(value, host) != 0) return false;
    out = host.path;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

std::string Default(int id) {
  if (id > 45) id = kFolderDesktop;
  const std::string home = Home();
  switch (id) {
    case 0:
    case 14: return XdgBase("XDG_DATA_HOME", home + "/.local/share");
    case 13: return XdgBase("XDG_CACHE_HOME", home + "/.cache");
    case 17:
    case 35: return XdgUserDir("DOCUMENTS", home);
    case 15: return XdgUserDir("MUSIC", home);
    case 16: return XdgUserDir("PICTURES", home);
    case 36: return XdgUserDir("VIDEOS", home);
    case 8:
    case 9: return XdgUserDir("DESKTOP", home + "/Desktop");
    case 19: return XdgUserDir("TEMPLATES", home);
    case 18: return home;
    case 1: return StatePath("ProgramData");
    case 2: return StatePath("Documents");
    case 42: {
      std::string tmp = Env("TMPDIR");
      if (tmp.empty() || tmp[0] != '/') tmp = "/tmp";
      while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
      return tmp;
    }
    case 43: {
      std::string exe = ProgramHostPath();
      size_t slash = exe.rfind('/');
      return slash == std::string::npos ? std::string() : (slash == 0 ? "/" : exe.substr(0, slash));
    }
    case 44: return ProgramHostPath();
    default: return std::string();
  }
}

}  // namespace

std::string ProgramHostPath() { return SelfExePath(); }

uint32_t GetSpecialFolderHostPath(int id, bool create, std::string& out) {
  std::string folder;
  if (!Override(id, folder)) folder = Default(id);
  if (folder.empty()) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  if (create && id != kFolderProgram && id != kFolderProgramPath && IsStateFolder(folder)) {
    if (const uint32_t error = MakeStateDirs(folder)) return error;
  } else if (create && id != kFolderProgram && id != kFolderProgramPath && ::stat(folder.c_str(), &st) != 0 &&
             !MakeDirs(folder)) {
    return Win32ErrorFromErrno(errno);
  }
  out = folder;
  return 0;
}

uint32_t GetSpecialFolderPath(int id, bool create, CWideString& out) {
  std::string host;
  uint32_t err = GetSpecialFolderHostPath(id, create, host);
  if (err != 0) return err;
  CWideString windows;
  err = HostToWindowsPath(host, windows);
  if (err != 0) return err;
  if (windows.GetLength() > 3) windows.TrimRight(u'\\');
  out = windows;
  return 0;
}

}  // namespace platform
