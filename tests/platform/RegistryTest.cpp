#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/LocalGroup.h"
#include "platform/RegistryHive.h"
#include "platform/Win32Error.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/Sanitized.h"

using namespace platform;
using telu::test::DiagnosticCapture;
using telu::test::PrivateStateRoot;
using telu::test::ReadWholeFile;

namespace {

CWideString W(const char16_t* s) { return CWideString(s); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class Registry : public PrivateStateRoot {};

}  // namespace

// ---------------------------------------------------------------- file format

TEST(RegistryHiveFormat, RoundTripsEveryTypeAndAwkwardName) {
  reghive::Hive hive;
  reghive::Node* key = hive.root->AddChild(u"SOFTWARE")->AddChild(u"Brenvo [x]");
  hive.root->AddChild(u"Empty");
  auto add = [&](std::u16string name, uint32_t type, std::vector<uint8_t> data) {
    key->values.push_back({name, reghive::Fold(name), type, std::move(data)});
  };
  add(u"", REG_SZ, {'d', 0, 0, 0});                                // default value
  add(u"Quote\"and\\slash", REG_SZ, {'a', 0, '"', 0, '\\', 0, 0, 0});
  add(u"Umlaut \u00e4", REG_SZ, {0xe4, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0});  // BMP and a surrogate pair
  add(u"Newline", REG_SZ, {'a', 0, '\n', 0, 'b', 0, 0, 0});       // not printable: kept as hex(1)
  add(u"NoNul", REG_SZ, {'a', 0});
  add(u"Odd", REG_SZ, {'a', 0, 0});
  add(u"Expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0});
  add(u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0});
  add(u"Dword", REG_DWORD, {0x2a, 0, 0, 0x80});
  add(u"ShortDword", REG_DWORD, {1, 2});
  add(u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  add(u"Binary", REG_BINARY, {0, 0xff, 0x10});
  add(u"EmptyBinary", REG_BINARY, {});
  add(u"Odd type", 0x12345, {9});
  key->acl = {1, 0, 4, 0x80};
  hive.generation = 41;

  const std::string text = reghive::SerializeHive(hive, u"HKEY_LOCAL_MACHINE");
  reghive::Hive back;
  std::string error;
  ASSERT_TRUE(reghive::ParseHive(text, u"HKEY_LOCAL_MACHINE", back, error)) << error << "\n" << text;
  EXPECT_EQ(back.generation, 41u);
  EXPECT_EQ(reghive::SerializeHive(back, u"HKEY_LOCAL_MACHINE"), text);
  const reghive::Node* k = back.root->Child(u"SOFTWARE")->Child(reghive::Fold(u"brenvo [X]"));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->name, u"Brenvo [x]");
  ASSERT_EQ(k->values.size(), key->values.size());
  for (size_t i = 0; i < k->values.size(); ++i) {
    EXPECT_EQ(k->values[i].name, key->values[i].name);
    EXPECT_EQ(k->values[i].type, key->values[i].type) << i;
    EXPECT_EQ(k->values[i].data, key->values[i].data) << i;
  }
  EXPECT_EQ(k->acl, key->acl);
  EXPECT_NE(back.root->Child(u"EMPTY"), nullptr);
  // Readable where it can be.
  EXPECT_NE(text.find("\"Dword\"=dword:8000002a"), std::string::npos);
  EXPECT_NE(text.find("@=\"d\""), std::string::npos);
  EXPECT_NE(text.find("\"Quote\\\"and\\\\slash\"=\"a\\\"\\\\\""), std::string::npos);
}

TEST(RegistryHiveFormat, ReadsHandWrittenExportStyle) {
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; written by hand\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Brenvo]\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"N\" = dword:2a\r\n"
      "[hkey_local_machine\\software\\BRENVO]\r\n"
      "\"N\"=dword:2b\r\n"
      "; end of hive\r\n";
  reghive::Hive hive;
  std::string error;
  ASSERT_TRUE(reghive::ParseHive(text, u"HKEY_LOCAL_MACHINE", hive, error)) << error;
  const reghive::Node* k = hive.root->Child(u"SOFTWARE")->Child(u"BRENVO");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->values.size(), 2u);
  EXPECT_EQ(k->values[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(k->values[1].data, (std::vector<uint8_t>{0x2b, 0, 0, 0}));  // the later line wins
}

TEST(RegistryHiveFormat, NamesTheLineOfDamage) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"A\"=\"x\"\n", "line 1: value outside any section"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"=dword:123456789\n", "line 2: bad dword"},
      {"[HKEY_LOCAL_MACHINE]\n\n\"A\"=\"unterminated\n", "line 3: unterminated or malformed string"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"=hex:0g\n", "line 2: bad hex bytes"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"=hex(zz):00\n", "line 2: bad hex type"},
      {"[HKEY_LOCAL_MACHINE\n", "line 1: section without closing ]"},
      {"[HKEY_USERS\\anna]\n", "line 1: section [HKEY_USERS\\anna] is not in this hive"},
      {"[HKEY_LOCAL_MACHINE\\a\\\\b]\n", "line 1: empty key name"},
      {"[HKEY_LOCAL_MACHINE]\nA=1\n", "line 2: expected a section, a value or a comment"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"\"x\"\n", "line 2: expected = after the value name"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"=-\n", "line 2: unknown value data"},
      {"[HKEY_LOCAL_MACHINE]\n\"A\"=hex:01,\\\n 02\n\"B\"=x\n", "line 4: unknown value data"},
  };
  for (const auto& c : cases) {
    reghive::Hive hive;
    std::string error;
    EXPECT_FALSE(reghive::ParseHive(c.text, u"HKEY_LOCAL_MACHINE", hive, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
  }
}

TEST(RegistryHiveFormat, DamagedTextNeverCrashesTheParser) {
  reghive::Hive hive;
  reghive::Node* key = hive.root->AddChild(u"Software")->AddChild(u"Brenvo");
  key->values.push_back({u"Text", reghive::Fold(u"Text"), REG_SZ, {'a', 0, 'b', 0, 0, 0}});
  key->values.push_back({u"N", reghive::Fold(u"N"), REG_DWORD, {1, 2, 3, 4}});
  key->values.push_back({u"Bin", reghive::Fold(u"Bin"), REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
  key->acl = {1, 2};
  const std::string good = reghive::SerializeHive(hive, u"HKEY_LOCAL_MACHINE");
  // Deterministic mutations: flipped, dropped and doubled bytes, cut files.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  const char alphabet[] = "[]\\\"=:,@#;\n\r ()0123456789abcdefhexdword-\xff\xc3";
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    for (int edits = 1 + static_cast<int>(next() % 4); edits > 0 && !text.empty(); --edits) {
      size_t at = next() % text.size();
      switch (next() % 4) {
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + next() % 8); break;
        case 2: text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
        case 3: text.resize(at); break;
      }
    }
    reghive::Hive out;
    std::string error;
    if (reghive::ParseHive(text, u"HKEY_LOCAL_MACHINE", out, error)) {
      ++parsed;
      // Whatever was accepted writes out and reads back the same.
      const std::string again = reghive::SerializeHive(out, u"HKEY_LOCAL_MACHINE");
      reghive::Hive back;
      ASSERT_TRUE(reghive::ParseHive(again, u"HKEY_LOCAL_MACHINE", back, error)) << error;
      EXPECT_EQ(reghive::SerializeHive(back, u"HKEY_LOCAL_MACHINE"), again);
    } else {
      EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
  }
  EXPECT_GT(parsed, 0);
}

// ---------------------------------------------------------------- keys and values

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  RegKey key;
  uint32_t disposition = 0;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo"), KEY_ALL_ACCESS, key, &disposition), 0u);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(key.SetString(W(u"ProgramExe"), W(u"bin\\x.exe")), 0u);

  RegKey upper;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"SOFTWARE\\BRENVO"), KEY_READ, upper, &disposition), 0u);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  CWideString text;
  EXPECT_EQ(upper.GetString(W(u"PROGRAMEXE"), text), 0u);
  EXPECT_EQ(text, W(u"bin\\x.exe"));
  EXPECT_EQ(upper.GetPath(), W(u"Software\\Brenvo"));

  // Writing under another spelling changes the one value, keeping its name.
  ASSERT_EQ(key.SetDword(W(u"programexe"), 7), 0u);
  std::vector<CWideString> names;
  ASSERT_EQ(upper.GetValueNames(names), 0u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], W(u"ProgramExe"));

  // Non-ASCII names fold too.
  RegKey umlaut;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\\u00c4rger"), KEY_ALL_ACCESS, umlaut), 0u);
  EXPECT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"software\\\u00e4RGER"), KEY_READ, umlaut), 0u);
}

TEST_F(Registry, TypedReadsAnswerWrongTypeAndRawReadsFollowWin32) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Types"), KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.SetString(W(u"Sz"), W(u"text")), 0u);
  ASSERT_EQ(key.SetString(W(u"Expand"), W(u"%TEMP%\\x"), REG_EXPAND_SZ), 0u);
  ASSERT_EQ(key.SetDword(W(u"Dword"), 0xdeadbeef), 0u);
  ASSERT_EQ(key.SetQword(W(u"Qword"), 0x0102030405060708ull), 0u);
  ASSERT_EQ(key.SetMultiString(W(u"Multi"), {W(u"a"), W(u"bc")}), 0u);
  ASSERT_EQ(key.SetBinary(W(u"Bin"), {1, 2, 3}), 0u);

  // Each getter against each value: 0 only for its own type.
  enum Getter { kString, kStringOrExpand, kDword, kQword, kMulti, kBinary };
  struct Case {
    const char16_t* value;
    Getter getter;
    uint32_t expected;
  } cases[] = {
      {u"Sz", kString, 0},        {u"Sz", kDword, 1630},          {u"Expand", kString, 1630},
      {u"Expand", kStringOrExpand, 0}, {u"Dword", kDword, 0},    {u"Dword", kQword, 1630},
      {u"Dword", kString, 1630},  {u"Qword", kQword, 0},          {u"Multi", kMulti, 0},
      {u"Multi", kString, 1630},  {u"Bin", kBinary, 0},           {u"Bin", kDword, 1630},
      {u"Missing", kString, 2},   {u"Missing", kDword, 2},
  };
  for (const auto& c : cases) {
    CWideString s;
    uint32_t d = 0;
    uint64_t q = 0;
    std::vector<CWideString> m;
    std::vector<uint8_t> b;
    uint32_t got = 0;
    switch (c.getter) {
      case kString: got = key.GetString(W(c.value), s); break;
      case kStringOrExpand: got = key.GetString(W(c.value), s, true); break;
      case kDword: got = key.GetDword(W(c.value), d); break;
      case kQword: got = key.GetQword(W(c.value), q); break;
      case kMulti: got = key.GetMultiString(W(c.value), m); break;
      case kBinary: got = key.GetBinary(W(c.value), b); break;
    }
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.getter) << " of " << CWideString(c.value).ToUtf8();
  }

  CWideString s;
  ASSERT_EQ(key.GetString(W(u"Expand"), s, true), 0u);
  EXPECT_EQ(s, W(u"%TEMP%\\x"));  // not expanded
  uint64_t q = 0;
  ASSERT_EQ(key.GetQword(W(u"Qword"), q), 0u);
  EXPECT_EQ(q, 0x0102030405060708ull);
  std::vector<CWideString> multi;
  ASSERT_EQ(key.GetMultiString(W(u"Multi"), multi), 0u);
  EXPECT_EQ(multi, (std::vector<CWideString>{W(u"a"), W(u"bc")}));

  // Raw read: size query, too small a buffer, exact buffer.
  uint32_t type = 0, size = 0;
  ASSERT_EQ(key.QueryValue(W(u"Sz"), &type, nullptr, &size), 0u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 10u);  // four characters and the NUL
  char16_t buf[5] = {};
  uint32_t small = 4;
  EXPECT_EQ(key.QueryValue(W(u"Sz"), &type, buf, &small), ERROR_MORE_DATA);
  EXPECT_EQ(small, 10u);
  ASSERT_EQ(key.QueryValue(W(u"Sz"), &type, buf, &size), 0u);
  EXPECT_EQ(std::u16string(buf), u"text");
}

TEST_F(Registry, MissingKeysDeletedKeysAndReadOnlyHandles) {
  RegKey key;
  EXPECT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Nowhere"), KEY_READ, key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.IsOpen());

  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\A\\B"), KEY_ALL_ACCESS, key), 0u);
  RegKey reader;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\A\\B"), KEY_READ, reader), 0u);
  EXPECT_EQ(reader.SetDword(W(u"X"), 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reader.DeleteValue(W(u"X")), ERROR_ACCESS_DENIED);
  RegKey child;
  EXPECT_EQ(reader.CreateSubKey(W(u"C"), KEY_READ, child), ERROR_ACCESS_DENIED);
  EXPECT_EQ(reader.NotifyChange(false, REG_NOTIFY_CHANGE_NAME, ChangeEvent()), 0u);  // KEY_READ includes notify
  RegKey queryOnly;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\A\\B"), KEY_QUERY_VALUE, queryOnly), 0u);
  std::vector<CWideString> names;
  EXPECT_EQ(queryOnly.GetSubKeyNames(names), ERROR_ACCESS_DENIED);

  EXPECT_EQ(key.DeleteValue(W(u"Missing")), ERROR_FILE_NOT_FOUND);

  RegKey a;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\A"), KEY_ALL_ACCESS, a), 0u);
  EXPECT_EQ(a.DeleteSubKey(W(u"Nowhere")), ERROR_FILE_NOT_FOUND);
  RegKey software;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_ALL_ACCESS, software), 0u);
  EXPECT_EQ(software.DeleteSubKey(W(u"A")), ERROR_ACCESS_DENIED);  // has a subkey
  ASSERT_EQ(software.DeleteTree(W(u"a")), 0u);
  uint32_t value = 0;
  EXPECT_EQ(reader.GetDword(W(u"X"), value), ERROR_KEY_DELETED);
  EXPECT_EQ(key.SetDword(W(u"X"), 1), ERROR_KEY_DELETED);

  EXPECT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Bad\\Na\nme"), KEY_ALL_ACCESS, key), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, EnumeratesKeysByNameAndValuesInCreationOrder) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Enum"), KEY_ALL_ACCESS, key), 0u);
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma"}) {
    RegKey k;
    ASSERT_EQ(key.CreateSubKey(W(sub), KEY_READ, k), 0u);
  }
  for (const char16_t* v : {u"z", u"a", u"m"}) ASSERT_EQ(key.SetDword(W(v), 1), 0u);

  std::vector<CWideString> keys;
  CWideString name;
  for (uint32_t i = 0; key.EnumKey(i, name) == 0; ++i) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<CWideString>{W(u"Alpha"), W(u"beta"), W(u"gamma")}));
  std::vector<CWideString> values;
  for (uint32_t i = 0; key.EnumValue(i, name) == 0; ++i) values.push_back(name);
  EXPECT_EQ(values, (std::vector<CWideString>{W(u"z"), W(u"a"), W(u"m")}));
  EXPECT_EQ(key.EnumValue(3, name), ERROR_NO_MORE_ITEMS);
  uint32_t subKeys = 0, valueCount = 0;
  ASSERT_EQ(key.QueryInfo(&subKeys, &valueCount), 0u);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(valueCount, 3u);

  ASSERT_EQ(key.DeleteTree(CWideString()), 0u);  // empties the key, keeps it
  ASSERT_EQ(key.QueryInfo(&subKeys, &valueCount), 0u);
  EXPECT_EQ(subKeys + valueCount, 0u);
}

TEST_F(Registry, RootsMapOntoHives) {
  // HKCR is HKLM\Software\Classes.
  RegKey cls;
  ASSERT_EQ(RegKey::Create(RegRoot::ClassesRoot, W(u"CLSID\\{1}"), KEY_ALL_ACCESS, cls), 0u);
  ASSERT_EQ(cls.SetString(W(u"AppID"), W(u"{2}")), 0u);
  EXPECT_EQ(cls.GetPath(), W(u"CLSID\\{1}"));
  RegKey viaHklm;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"SOFTWARE\\CLASSES\\clsid\\{1}"), KEY_READ, viaHklm), 0u);
  CWideString text;
  EXPECT_EQ(viaHklm.GetString(W(u"AppID"), text), 0u);
  RegKey hkcrRoot;
  ASSERT_EQ(RegKey::Open(RegRoot::ClassesRoot, CWideString(), KEY_READ, hkcrRoot), 0u);
  CWideString first;
  EXPECT_EQ(hkcrRoot.EnumKey(0, first), 0u);
  EXPECT_EQ(first, W(u"CLSID"));

  // HKCU is HKU\<current user>; other users have hives of their own.
  RegKey cu;
  ASSERT_EQ(RegKey::Create(RegRoot::CurrentUser, W(u"Software\\Brenvo"), KEY_ALL_ACCESS, cu), 0u);
  ASSERT_EQ(cu.SetDword(W(u"UserDependantDB"), 1), 0u);
  RegKey other;
  ASSERT_EQ(RegKey::Create(RegRoot::Users, W(u"zoe\\Software"), KEY_ALL_ACCESS, other), 0u);
  EXPECT_EQ(other.GetPath(), W(u"zoe\\Software"));

  const CWideString me = CurrentUserName();
  RegKey viaUsers;
  ASSERT_EQ(RegKey::Open(RegRoot::Users, me + u"\\SOFTWARE\\brenvo", KEY_READ, viaUsers), 0u);
  uint32_t flag = 0;
  EXPECT_EQ(viaUsers.GetDword(W(u"userdependantdb"), flag), 0u);
  EXPECT_EQ(flag, 1u);

  RegKey users;
  ASSERT_EQ(RegKey::Open(RegRoot::Users, CWideString(), KEY_READ, users), 0u);
  std::vector<CWideString> hives;
  ASSERT_EQ(users.GetSubKeyNames(hives), 0u);
  EXPECT_EQ(hives.size(), 2u);
  EXPECT_NE(std::find(hives.begin(), hives.end(), W(u"zoe")), hives.end());
  EXPECT_NE(std::find(hives.begin(), hives.end(), me), hives.end());
  RegKey zoeConfig;
  EXPECT_EQ(users.OpenSubKey(W(u"ZOE\\software"), KEY_READ, zoeConfig), 0u);
  EXPECT_EQ(RegKey::Open(RegRoot::Users, W(u"nobody\\Software"), KEY_READ, zoeConfig), ERROR_FILE_NOT_FOUND);

  struct stat usersDir;
  ASSERT_EQ(::stat((Root() + "/registry/users").c_str(), &usersDir), 0);
  // The Local group's accounts keep their hives there, each only its own.
  const std::optional<gid_t> local = platform::LocalGroupId();
  EXPECT_EQ(usersDir.st_mode & 07777, local ? 03770u : 01700u);
  if (local) {
    EXPECT_EQ(usersDir.st_gid, *local);
  }

  EXPECT_NE(RegistryHivePath(RegRoot::LocalMachine, CWideString()).find("/registry/HKLM.reg"), std::string::npos);
  EXPECT_NE(RegistryHivePath(RegRoot::Users, W(u"Zoe\\x")).find("/registry/users/zoe.reg"), std::string::npos);
}

TEST_F(Registry, StoresAccessListsPerKey) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Common\\Database"), KEY_ALL_ACCESS, key), 0u);
  std::vector<uint8_t> acl;
  ASSERT_EQ(key.GetSecurity(acl), 0u);
  EXPECT_TRUE(acl.empty());
  ASSERT_EQ(key.SetSecurity({1, 2, 3, 0}), 0u);
  RegKey again;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"SOFTWARE\\BRENVO\\COMMON\\DATABASE"), KEY_READ, again), 0u);
  ASSERT_EQ(again.GetSecurity(acl), 0u);
  EXPECT_EQ(acl, (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(again.SetSecurity({}), ERROR_ACCESS_DENIED);  // KEY_READ has no WRITE_DAC
  RegKey parent;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Brenvo"), KEY_READ, parent), 0u);
  ASSERT_EQ(parent.GetSecurity(acl), 0u);
  EXPECT_TRUE(acl.empty());
}

TEST_F(Registry, DamagedHiveIsReportedAndNeverOverwritten) {
  const std::string path = Root() + "/registry/HKLM.reg";
  std::filesystem::create_directories(Root() + "/registry");
  const std::string damaged =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"Good\"=dword:1\n\"Bad\"=dword:zz\n";
  WriteFile(path, damaged);

  DiagnosticCapture diagnostics;
  RegKey key;
  EXPECT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_READ, key), ERROR_BADDB);
  EXPECT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\New"), KEY_ALL_ACCESS, key), ERROR_BADDB);
  EXPECT_TRUE(diagnostics.Contains(path + ": line 5: bad dword")) << (diagnostics.Lines().empty() ? "" : diagnostics.Lines()[0]);
  EXPECT_EQ(diagnostics.Lines().size(), 1u);  // said once, not at every access
  EXPECT_EQ(ReadWholeFile(path), damaged);

  // Once mended by hand the hive works again.
  WriteFile(path, "[HKEY_LOCAL_MACHINE\\Software]\n\"Good\"=dword:1\n; end of hive\n");
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_ALL_ACCESS, key), 0u);
  EXPECT_EQ(key.SetDword(W(u"More"), 2), 0u);
  uint32_t good = 0;
  EXPECT_EQ(key.GetDword(W(u"Good"), good), 0u);
  EXPECT_EQ(good, 1u);
}

// Every value of a key and its subkeys, as text; empty with the error of the
// first call that failed.
uint32_t DumpTree(const RegKey& key, const std::string& path, std::string& out) {
  std::vector<CWideString> names;
  if (uint32_t err = key.GetValueNames(names)) return err;
  for (const CWideString& name : names) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (uint32_t err = key.QueryValue(name, type, data)) return err;
    out += path + "|" + name.ToUtf8() + "|" + std::to_string(type) + "|" + std::string(data.begin(), data.end()) + "\n";
  }
  std::vector<CWideString> subkeys;
  if (uint32_t err = key.GetSubKeyNames(subkeys)) return err;
  for (const CWideString& name : subkeys) {
    RegKey child;
    if (uint32_t err = key.OpenSubKey(name, KEY_READ, child)) return err;
    if (uint32_t err = DumpTree(child, path + "\\" + name.ToUtf8(), out)) return err;
  }
  return 0;
}

TEST_F(Registry, EveryCutOfAHiveReadsAsDamagedOrAsItWas) {
  {
    RegKey key;
    ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Common\\Database"), KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.SetString(W(u"DBLocation"), W(u"C:\\Daten\\Brenvo\\")), 0u);
    ASSERT_EQ(key.SetDword(W(u"UseLocalhost"), 0x12345678), 0u);
    std::vector<uint8_t> password(32);
    for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_EQ(key.SetBinary(W(u"Password"), password), 0u);
    ASSERT_EQ(key.SetBinary(W(u"Returnvalue"), std::vector<uint8_t>(password.rbegin(), password.rend())), 0u);
    ASSERT_EQ(key.SetQword(W(u"Big"), 0x1122334455667788ull), 0u);
    ASSERT_EQ(key.SetMultiString(W(u"List"), {W(u"one"), W(u"two")}), 0u);
    RegKey other;
    ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Telu"), KEY_ALL_ACCESS, other), 0u);
    ASSERT_EQ(other.SetDword(W(u"Count"), 7), 0u);
    ASSERT_EQ(other.SetString(W(u"Name"), W(u"Zo\u00eb")), 0u);
  }
  const std::string path = Root() + "/registry/HKLM.reg";
  const std::string whole = ReadWholeFile(path);
  std::string original;
  {
    RegKey software;
    ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_READ, software), 0u);
    ASSERT_EQ(DumpTree(software, "Software", original), 0u);
  }
  ASSERT_GT(whole.size(), 200u);

  DiagnosticCapture diagnostics;
  int damaged = 0;
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string text = whole.substr(0, cut);
    WriteFile(path, text);
    RegKey software;
    uint32_t err = RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_READ, software);
    std::string read;
    if (err == 0) err = DumpTree(software, "Software", read);
    if (err == 0) {
      ASSERT_EQ(read, original) << "changed values read from\n" << text;
      continue;
    }
    ASSERT_EQ(err, ERROR_BADDB) << text;
    ++damaged;
    // Nothing is written over the damaged hive; it stays for inspection.
    RegKey key;
    EXPECT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\New"), KEY_ALL_ACCESS, key), ERROR_BADDB);
    ASSERT_EQ(ReadWholeFile(path), text);
  }
  // Only a cut of the last line break leaves every value whole.
  EXPECT_GE(damaged, static_cast<int>(whole.size()) - 1);
}

TEST_F(Registry, SeesChangesMadeBehindItsBack) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Hand"), KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.SetDword(W(u"N"), 1), 0u);
  const std::string path = RegistryHivePath(RegRoot::LocalMachine, CWideString());
  std::string text = ReadWholeFile(path);
  size_t at = text.find("dword:00000001");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 14, "dword:00000002");
  WriteFile(path, text);  // same size, written in place, as an editor might
  uint32_t n = 0;
  ASSERT_EQ(key.GetDword(W(u"N"), n), 0u);
  EXPECT_EQ(n, 2u);
}

TEST_F(Registry, ThreadsWritingAtOnceKeepEveryValue) {
  constexpr int kThreads = 4, kValues = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      RegKey key;
      ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Threads"), KEY_ALL_ACCESS, key), 0u);
      for (int i = 0; i < kValues; ++i) {
        CWideString name;
        name.Format(u"T%d_%d", t, i);
        ASSERT_EQ(key.SetDword(name, static_cast<uint32_t>(i)), 0u);
      }
    });
  }
  for (auto& th : threads) th.join();
  RegKey key;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Threads"), KEY_READ, key), 0u);
  uint32_t values = 0;
  ASSERT_EQ(key.QueryInfo(nullptr, &values), 0u);
  EXPECT_EQ(values, static_cast<uint32_t>(kThreads * kValues));
}

// ---------------------------------------------------------------- several processes

// Runs in a child process: writes TELU_REG_CHILD_COUNT values named
// <prefix><i> under HKLM\Software\Brenvo\Shared.
TEST(RegistryChild, DISABLED_WriteValues) {
  const char* root = std::getenv("TELU_REG_CHILD_ROOT");
  const char* prefix = std::getenv("TELU_REG_CHILD_PREFIX");
  const char* count = std::getenv("TELU_REG_CHILD_COUNT");
  ASSERT_TRUE(root && prefix && count);
  // Tell the parent where this program's own state root is, so a parent that
  // kills it can remove it.
  WriteFile(std::string(root) + "/child-root." + std::to_string(::getpid()), std::getenv("TELU_ROOT"));
  ::setenv("TELU_ROOT", root, 1);
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Shared"), KEY_ALL_ACCESS, key), 0u);
  const int n = std::atoi(count);
  for (int i = 0; i < n; ++i) {
    CWideString name = CWideString::FromUtf8(prefix);
    name.AppendFormat(u"%d", i);
    ASSERT_EQ(key.SetDword(name, static_cast<uint32_t>(i)), 0u);
  }
}

// Runs in a child process: sets one value of the key TELU_REG_CHILD_KEY.
TEST(RegistryChild, DISABLED_SetOneValue) {
  const char* root = std::getenv("TELU_REG_CHILD_ROOT");
  const char* keyPath = std::getenv("TELU_REG_CHILD_KEY");
  ASSERT_TRUE(root && keyPath);
  ::setenv("TELU_ROOT", root, 1);
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, CWideString::FromUtf8(keyPath), KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.SetString(W(u"Changed"), CWideString::FromUtf8(std::to_string(::getpid()))), 0u);
}

// Runs in a child process: writes values under HKLM\Software\Brenvo\Loop
// one after another until the file TELU_REG_CHILD_STOP exists (three minutes
// at most: its test writes it, whatever that test found).
TEST(RegistryChild, DISABLED_WriteUntilStopped) {
  const char* root = std::getenv("TELU_REG_CHILD_ROOT");
  const char* stop = std::getenv("TELU_REG_CHILD_STOP");
  ASSERT_TRUE(root && stop);
  ::setenv("TELU_ROOT", root, 1);
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Loop"), KEY_ALL_ACCESS, key), 0u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (uint32_t i = 0; !std::filesystem::exists(stop) && std::chrono::steady_clock::now() < end; ++i)
    ASSERT_EQ(key.SetDword(W(u"Count"), i), 0u);
}

TEST_F(Registry, AProcessWritingInALoopLetsAnotherWriterIn) {
  const std::string stop = Root() + "/stop-writing";
  // A large hive: each write then holds the lock for most of its time.
  std::string hive = "[HKEY_LOCAL_MACHINE\\Software\\Bulk]\n";
  for (int i = 0; i < 20000; ++i) hive += "\"V" + std::to_string(i) + "\"=dword:1\n";
  hive += "; end of hive\n";
  std::filesystem::create_directories(Root() + "/registry");
  WriteFile(Root() + "/registry/HKLM.reg", hive);
  pid_t writer = telu::test::SpawnTestChild("RegistryChild.DISABLED_WriteUntilStopped",
                                            {"TELU_REG_CHILD_ROOT=" + Root(), "TELU_REG_CHILD_STOP=" + stop});
  ASSERT_GT(writer, 0);
  struct StopWriter {
    std::string stop;
    pid_t writer;
    ~StopWriter() {
      WriteFile(stop, "stop");
      telu::test::WaitTestChild(writer);
    }
  } stopWriter{stop, writer};
  // The loop is under way once its value is there. Each of its writes
  // reads and writes the whole large hive: under the sanitizers on a busy
  // machine its first three took over 30 s, so the wait only catches a hang.
  RegKey key;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  uint32_t count = 0;
  while (RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Loop"), KEY_ALL_ACCESS, key) != 0 ||
         key.GetDword(W(u"Count"), count) != 0 || count < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    key.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A write waits at most its bound (10 s) for the lock; with the loop
  // taking it back at once every time, it waits most of it or fails.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(key.SetDword(W(u"Other"), 1), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Registry, TwoProcessesWritingOneHiveKeepEveryValue) {
  // Every write rewrites the hive: the sanitizers make the loop quadratic.
  constexpr int kEach = telu::test::kSanitized ? 250 : 1000;
  std::vector<std::string> common = {"TELU_REG_CHILD_ROOT=" + Root(), "TELU_REG_CHILD_COUNT=" + std::to_string(kEach)};
  auto envFor = [&](const char* prefix) {
    auto env = common;
    env.push_back(std::string("TELU_REG_CHILD_PREFIX=") + prefix);
    return env;
  };
  pid_t a = telu::test::SpawnTestChild("RegistryChild.DISABLED_WriteValues", envFor("A"));
  pid_t b = telu::test::SpawnTestChild("RegistryChild.DISABLED_WriteValues", envFor("B"));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(telu::test::WaitTestChild(a), 0);
  EXPECT_EQ(telu::test::WaitTestChild(b), 0);

  RegKey key;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"SOFTWARE\\BRENVO\\SHARED"), KEY_READ, key), 0u);
  int missing = 0;
  for (const char* prefix : {"A", "B"}) {
    for (int i = 0; i < kEach; ++i) {
      CWideString name = CWideString::FromUtf8(prefix);
      name.AppendFormat(u"%d", i);
      uint32_t v = 0;
      if (key.GetDword(name, v) != 0 || v != static_cast<uint32_t>(i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  uint32_t values = 0;
  ASSERT_EQ(key.QueryInfo(nullptr, &values), 0u);
  EXPECT_EQ(values, 2u * kEach);
}

namespace {

// What a caller that may read the hive but not write it sees.
void ExpectReadOnlyCaller() {
  RegKey key;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Locked"), KEY_READ, key), 0u);
  uint32_t value = 0;
  EXPECT_EQ(key.GetDword(W(u"N"), value), 0u);
  EXPECT_EQ(value, 42u);
  RegKey writer;
  EXPECT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Locked"), KEY_ALL_ACCESS, writer), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Locked\\New"), KEY_READ, writer), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Locked"), KEY_READ, writer), 0u);  // exists: opens
}

}  // namespace

// Runs in a child process: drops root, then reads TELU_REG_CHILD_ROOT's hive.
TEST(RegistryChild, DISABLED_ReadOnlyCaller) {
  const char* root = std::getenv("TELU_REG_CHILD_ROOT");
  ASSERT_TRUE(root);
  telu::test::UseParentsStateRoot(root);
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  ExpectReadOnlyCaller();
}

TEST_F(Registry, KeyThatMayNotBeWrittenStillReads) {
  RegKey key;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Locked"), KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.SetDword(W(u"N"), 42), 0u);
  key.Close();
  const std::string hive = RegistryHivePath(RegRoot::LocalMachine, CWideString());
  if (::geteuid() != 0) {
    // Not root: take the write permission away from ourselves.
    ASSERT_EQ(::chmod(hive.c_str(), 0444), 0);
    ASSERT_EQ(::chmod((Root() + "/registry").c_str(), 0555), 0);
    ExpectReadOnlyCaller();
    ::chmod((Root() + "/registry").c_str(), 0755);
    return;
  }
  // Root may write anything: check as another user, who may read the hive.
  for (std::string dir = Root(); dir.size() > 1; dir = std::filesystem::path(dir).parent_path().string()) {
    if (dir == "/tmp" || dir == std::filesystem::temp_directory_path().string()) break;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(::chmod((Root() + "/registry").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
  pid_t pid = telu::test::SpawnTestChild("RegistryChild.DISABLED_ReadOnlyCaller", {"TELU_REG_CHILD_ROOT=" + Root()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(telu::test::WaitTestChild(pid), 0);
}

TEST_F(Registry, WriterKilledMidWayLeavesAWholeHive) {
  pid_t pid = telu::test::SpawnTestChild(
      "RegistryChild.DISABLED_WriteValues",
      {"TELU_REG_CHILD_ROOT=" + Root(), "TELU_REG_CHILD_PREFIX=K", "TELU_REG_CHILD_COUNT=100000"});
  ASSERT_GT(pid, 0);
  const std::string hive = Root() + "/registry/HKLM.reg";
  ASSERT_TRUE(telu::test::WaitFor([&] { return ReadWholeFile(hive).find("\"K20\"") != std::string::npos; }));
  ::kill(pid, SIGKILL);
  telu::test::WaitTestChild(pid);
  std::filesystem::remove_all(ReadWholeFile(Root() + "/child-root." + std::to_string(pid)));

  // Whatever the writer was doing, the hive holds K0..Kn-1 and nothing torn.
  RegKey key;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Brenvo\\Shared"), KEY_ALL_ACCESS, key), 0u);
  uint32_t values = 0;
  ASSERT_EQ(key.QueryInfo(nullptr, &values), 0u);
  EXPECT_GE(values, 21u);
  for (uint32_t i = 0; i < values; ++i) {
    CWideString name;
    name.Format(u"K%u", i);
    uint32_t v = 0;
    ASSERT_EQ(key.GetDword(name, v), 0u) << i;
    EXPECT_EQ(v, i);
  }
  // And the next writer carries on from there.
  EXPECT_EQ(key.SetDword(W(u"After"), 1), 0u);
}

// ---------------------------------------------------------------- notification

TEST_F(Registry, SubtreeNotificationFiresOnceForAnotherProcessNotForUnrelatedKeys) {
  RegKey brenvo, other;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"SOFTWARE\\Brenvo\\Firebird"), KEY_ALL_ACCESS, brenvo), 0u);
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"SOFTWARE\\Brenvo"), KEY_NOTIFY, brenvo), 0u);
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"SOFTWARE\\Other"), KEY_NOTIFY, other), 0u);

  const auto change = [&](const char* key) {
    pid_t pid = telu::test::SpawnTestChild("RegistryChild.DISABLED_SetOneValue",
                                           {"TELU_REG_CHILD_ROOT=" + Root(), std::string("TELU_REG_CHILD_KEY=") + key});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(telu::test::WaitTestChild(pid), 0);
  };
  const uint32_t filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

  ChangeEvent onBrenvo, onOther;
  ASSERT_EQ(brenvo.NotifyChange(true, filter, onBrenvo), 0u);
  ASSERT_EQ(other.NotifyChange(true, filter, onOther), 0u);

  // An unrelated key: the other watch sees it, the Brenvo watch must not.
  change("SOFTWARE\\Other\\Deep");
  ASSERT_TRUE(onOther.Wait(std::chrono::seconds(20)));
  EXPECT_FALSE(onBrenvo.IsSet());

  // A value two levels down fires the subtree watch.
  change("Software\\BRENVO\\firebird");
  ASSERT_TRUE(onBrenvo.Wait(std::chrono::seconds(20)));

  // One-shot: a second change does not fire it again until re-armed.
  onBrenvo.Reset();
  ChangeEvent witness;
  ASSERT_EQ(brenvo.NotifyChange(true, filter, witness), 0u);
  change("Software\\Brenvo\\Firebird");
  ASSERT_TRUE(witness.Wait(std::chrono::seconds(20)));
  EXPECT_FALSE(onBrenvo.IsSet());
}

TEST_F(Registry, NotificationFollowsFilterAndDepth) {
  struct Case {
    const char* what;
    bool subtree;
    uint32_t filter;
    std::function<void(RegKey&)> change;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"value set, LAST_SET", false, REG_NOTIFY_CHANGE_LAST_SET, [](RegKey& k) { k.SetDword(W(u"V"), 2); }, true},
      {"same value again", false, REG_NOTIFY_CHANGE_LAST_SET, [](RegKey& k) { k.SetDword(W(u"V"), 1); }, false},
      {"value set, NAME only", false, REG_NOTIFY_CHANGE_NAME, [](RegKey& k) { k.SetDword(W(u"V"), 2); }, false},
      {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET, [](RegKey& k) { k.DeleteValue(W(u"V")); }, true},
      {"subkey added, NAME", false, REG_NOTIFY_CHANGE_NAME,
       [](RegKey& k) { RegKey c; k.CreateSubKey(W(u"New"), KEY_READ, c); }, true},
      {"empty subkey added, LAST_SET subtree", true, REG_NOTIFY_CHANGE_LAST_SET,
       [](RegKey& k) { RegKey c; k.CreateSubKey(W(u"New"), KEY_READ, c); }, false},
      {"grandchild value, no subtree", false, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
       [](RegKey& k) { RegKey c; k.OpenSubKey(W(u"Child\\Grand"), KEY_ALL_ACCESS, c); c.SetDword(W(u"G"), 5); }, false},
      {"grandchild value, subtree", true, REG_NOTIFY_CHANGE_LAST_SET,
       [](RegKey& k) { RegKey c; k.OpenSubKey(W(u"Child\\Grand"), KEY_ALL_ACCESS, c); c.SetDword(W(u"G"), 5); }, true},
      {"access list, SECURITY", false, REG_NOTIFY_CHANGE_SECURITY, [](RegKey& k) { k.SetSecurity({7}); }, true},
      {"key deleted", false, REG_NOTIFY_CHANGE_LAST_SET,
       [](RegKey&) { RegKey p; RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_ALL_ACCESS, p); p.DeleteTree(W(u"Watched")); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const CWideString path = CWideString(u"Software\\Watched");
    RegKey key, grand, sentinel;
    ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, path, KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.SetDword(W(u"V"), 1), 0u);
    ASSERT_EQ(key.CreateSubKey(W(u"Child\\Grand"), KEY_ALL_ACCESS, grand), 0u);
    ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Sentinel"), KEY_ALL_ACCESS, sentinel), 0u);

    ChangeEvent event, sentinelEvent;
    ASSERT_EQ(key.NotifyChange(c.subtree, c.filter, event), 0u) << c.what;
    ASSERT_EQ(sentinel.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, sentinelEvent), 0u);
    c.change(key);
    // A change of a key nobody looks at marks the moment the watcher has
    // seen the change above too.
    ASSERT_EQ(sentinel.SetDword(W(u"Tick"), static_cast<uint32_t>(++n)), 0u);
    ASSERT_TRUE(sentinelEvent.Wait(std::chrono::seconds(20))) << c.what;
    if (c.fires) {
      EXPECT_TRUE(event.Wait(std::chrono::seconds(20))) << c.what;
    } else {
      EXPECT_FALSE(event.IsSet()) << c.what;
    }
    RegKey software;
    ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software"), KEY_ALL_ACCESS, software), 0u);
    software.DeleteTree(W(u"Watched"));
  }
}

TEST_F(Registry, ClosingTheKeyCancelsItsNotification) {
  RegKey key, writer;
  ASSERT_EQ(RegKey::Create(RegRoot::LocalMachine, W(u"Software\\Closed"), KEY_ALL_ACCESS, writer), 0u);
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Closed"), KEY_NOTIFY, key), 0u);
  ChangeEvent event, witness;
  ASSERT_EQ(key.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, event), 0u);
  RegKey second;
  ASSERT_EQ(RegKey::Open(RegRoot::LocalMachine, W(u"Software\\Closed"), KEY_NOTIFY, second), 0u);
  ASSERT_EQ(second.NotifyChange(false, REG_NOTIFY_CHANGE_LAST_SET, witness), 0u);
  key.Close();
  ASSERT_EQ(writer.SetDword(W(u"X"), 1), 0u);
  ASSERT_TRUE(witness.Wait(std::chrono::seconds(20)));
  EXPECT_FALSE(event.IsSet());
}

TEST(ChangeEventTest, WaitAnyReportsTheFirstSetEvent) {
  ChangeEvent a, b;
  EXPECT_EQ(ChangeEvent::WaitAny({&a, &b}, std::chrono::milliseconds(0)), -1);
  b.Set();
  EXPECT_EQ(ChangeEvent::WaitAny({&a, &b}, std::chrono::milliseconds(0)), 1);
  EXPECT_TRUE(b.IsSet());  // manual reset: stays set
  std::thread setter([a]() mutable { a.Set(); });
  b.Reset();
  EXPECT_EQ(ChangeEvent::WaitAny({&a, &b}, std::chrono::seconds(20)), 0);
  setter.join();
}
