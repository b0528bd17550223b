// main of every test program: C.UTF-8 character handling (never numeric), a
// private state root, and the database instance stopped at the end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FirebirdFixture.h"

namespace {

class StateRootEnvironment : public ::testing::Environment {
 public:
  explicit StateRootEnvironment(std::string root) : root_(std::move(root)) {}
  void TearDown() override {
    telu::test::StopFirebird();
    // Also the servers the tests had the library start, whichever ran.
    telu::test::StopServersUnder(root_);
    if (std::getenv("TELU_KEEP_TEST_ROOT") == nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }

 private:
  std::string root_;
};

// Seconds the longest suites take under the sanitizers on two busy cores;
// any other suite counts a few seconds a test. Only the shards' balance
// rests on them: a figure gone stale costs time, never a test.
int SuiteWeight(const std::string& name, int tests) {
  static const std::map<std::string, int> kSeconds = {
      {"BackupRestore", 240},  {"KeptCatalogue", 130},   {"ConversionCrash", 320}, {"RunFailure", 191},
      {"TeluProgram", 181},    {"StateSecurity", 169},   {"StateRootTrust", 152},
      {"CatalogueHealthProgram", 152}, {"ConversionFake", 111}, {"OwnServer", 106},
      {"OwnServerStart", 104}, {"MachineStart", 69},     {"DBDesignUpgrade", 54},
      {"ServiceKill", 50},     {"ConversionProgram", 39}, {"AccessMapLogin", 32},
  };
  const auto known = kSeconds.find(name);
  return known != kSeconds.end() ? known->second : 3 * tests;
}

// When ctest runs the program as one of several shards, only this shard's
// share of the test suites runs: whole suites, since the tests of one suite
// may build on each other's state. Suites go to the shard with the least
// weight so far, heaviest first.
void SelectShard() {
  const char* total = std::getenv("TELU_TEST_SHARDS");
  const char* index = std::getenv("TELU_TEST_SHARD");
  if (total == nullptr || index == nullptr) return;
  // A run that names its tests (a child a test started, or a person) runs
  // all it names.
  if (std::string(::testing::GTEST_FLAG(filter)) != "*") return;
  const int shards = std::atoi(total);
  const int shard = std::atoi(index);
  if (shards < 2 || shard < 0 || shard >= shards) return;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::vector<std::pair<int, std::string>> suites;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite* suite = unit.GetTestSuite(i);
    suites.emplace_back(SuiteWeight(suite->name(), suite->total_test_count()), suite->name());
  }
  std::stable_sort(suites.begin(), suites.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<int> load(static_cast<size_t>(shards), 0);
  std::string filter;
  for (const auto& [weight, name] : suites) {
    const auto least = std::min_element(load.begin(), load.end());
    *least += weight;
    if (least - load.begin() != shard) continue;
    if (!filter.empty()) filter += ':';
    filter += name + ".*";
  }
  ::testing::GTEST_FLAG(filter) = filter.empty() ? "-*" : filter;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  SelectShard();
  std::string base = std::filesystem::temp_directory_path().string() + "/telu-test.XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  // The database server runs under its own account: it passes through the
  // state root to the folders opened to it (MakeTempFolder), lists nothing.
  if (::geteuid() == 0) ::chmod(base.c_str(), 0711);
  ::setenv("TELU_ROOT", base.c_str(), 1);
  // Programs the tests register write their start-at-boot unit here, never
  // into the machine's systemd.
  ::setenv("TELU_SYSTEMD_UNIT_FOLDER", (base + "/systemd").c_str(), 1);
  // A program that exits early (a fatal failure in a child, exit()) stops
  // its servers all the same.
  static const std::string root = base;
  std::atexit([] { telu::test::StopServersUnder(root); });
  ::testing::AddGlobalTestEnvironment(new StateRootEnvironment(base));
  return RUN_ALL_TESTS();
}
