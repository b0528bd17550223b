#include "platform/SpecialFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/Drives.h"
#include "platform/Registry.h"
#include "platform/Win32Error.h"
#include "tests/platform/RegistryTestSupport.h"

using namespace platform;

namespace {

// Sets environment variables for one test and puts them back.
class SpecialFolders : public telu::test::PrivateStateRoot {
 protected:
  void SetEnv(const char* name, const std::string& value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void UnsetEnv(const char* name) {
    SetEnv(name, "");
    ::unsetenv(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    PrivateStateRoot::TearDown();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(SpecialFolders, ResolvesTheIdsInUseFromXdgAndTheStateRoot) {
  const std::string home = Root() + "/home/anna";
  std::filesystem::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                  << "XDG_MUSIC_DIR=\"/srv/music\"\n";
  SetEnv("HOME", home);
  UnsetEnv("XDG_DATA_HOME");
  UnsetEnv("XDG_CONFIG_HOME");
  SetEnv("TMPDIR", Root() + "/tmp/");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();

  struct Case {
    int id;
    std::string host;
  } cases[] = {
      {kFolderAppData, home + "/.local/share"},
      {kFolderLocalAppData, home + "/.local/share"},
      {kFolderCommonAppData, Root() + "/ProgramData"},
      {kFolderCommonDocuments, Root() + "/Documents"},
      {kFolderPersonal, home + "/Dokumente"},
      {kFolderMyDocuments, home + "/Dokumente"},
      {15, "/srv/music"},
      {16, home},  // no XDG entry: the home folder
      {kFolderDesktop, home + "/Desktop"},
      {50, home + "/Desktop"},  // ids past the table count as the desktop
      {kFolderProfile, home},
      {kFolderTemp, Root() + "/tmp"},
      {kFolderProgram, std::filesystem::path(exe).parent_path().string()},
      {kFolderProgramPath, exe},
  };
  for (const auto& c : cases) {
    std::string host;
    EXPECT_EQ(GetSpecialFolderHostPath(c.id, false, host), 0u) << c.id;
    EXPECT_EQ(host, c.host) << c.id;
  }
  std::string none;
  for (int id : {3, 10, 20, 23, 45, -1}) EXPECT_EQ(GetSpecialFolderHostPath(id, false, none), ERROR_FILE_NOT_FOUND) << id;

  SetEnv("XDG_DATA_HOME", Root() + "/data");
  std::string host;
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderAppData, false, host), 0u);
  EXPECT_EQ(host, Root() + "/data");
}

TEST_F(SpecialFolders, CreatesOnRequestAndAnswersWindowsPaths) {
  SetEnv("HOME", Root() + "/home/bob");
  UnsetEnv("XDG_DATA_HOME");
  std::string host;
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderCommonAppData, false, host), 0u);
  EXPECT_FALSE(std::filesystem::exists(host));  // named, not made
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderCommonAppData, true, host), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(host));
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderAppData, true, host), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(Root() + "/home/bob/.local/share"));

  // Through the drive map: by default C: is "/".
  CWideString windows;
  ASSERT_EQ(GetSpecialFolderPath(kFolderCommonAppData, false, windows), 0u);
  CWideString expected = CWideString::FromUtf8("C:" + Root() + "/ProgramData");
  expected.Replace(u'/', u'\\');
  EXPECT_EQ(windows, expected);
  // A drive letter on the state root shortens it.
  RegKey d;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Drives\\D"), KEY_ALL_ACCESS, d), 0u);
  ASSERT_EQ(d.SetString(CWideString(u"Path"), CWideString::FromUtf8(Root())), 0u);
  ASSERT_EQ(GetSpecialFolderPath(kFolderCommonDocuments, true, windows), 0u);
  EXPECT_EQ(windows, CWideString(u"D:\\Documents"));
}

TEST_F(SpecialFolders, RegistryOverridesWin) {
  RegKey d, folders;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Drives\\D"), KEY_ALL_ACCESS, d), 0u);
  ASSERT_EQ(d.SetString(CWideString(u"Path"), CWideString::FromUtf8(Root() + "/vol")), 0u);
  std::filesystem::create_directories(Root() + "/vol/Shared/Data");
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, CWideString(u"SYSTEM\\Platform\\Folders"), KEY_ALL_ACCESS, folders), 0u);
  ASSERT_EQ(folders.SetString(CWideString(u"1"), CWideString::FromUtf8(Root() + "/machine/")), 0u);
  ASSERT_EQ(folders.SetString(CWideString(u"17"), CWideString(u"d:\\shared\\data"), REG_EXPAND_SZ), 0u);

  std::string host;
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderCommonAppData, false, host), 0u);
  EXPECT_EQ(host, Root() + "/machine");
  ASSERT_EQ(GetSpecialFolderHostPath(kFolderPersonal, false, host), 0u);
  EXPECT_EQ(host, Root() + "/vol/Shared/Data");  // found without case
  CWideString windows;
  ASSERT_EQ(GetSpecialFolderPath(kFolderPersonal, false, windows), 0u);
  EXPECT_EQ(windows, CWideString(u"D:\\Shared\\Data"));
}
