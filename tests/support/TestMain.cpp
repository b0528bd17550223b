// main of every test program: C.UTF-8 character handling (never numeric), a
// private state root, and the database instance stopped at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
      {"RunFailure", 351},     {"MachineStart", 259},    {"KeptCatalogue", 242},  {"TeluProgram", 209},
      {"ConversionCrash", 191}, {"BackupRestore", 178},  {"StateSecurity", 176},  {"StateRootTrust", 145},
      {"ConversionFake", 96},  {"CatalogueHealthProgram", 86}, {"OwnServer", 85}, {"WatcherLinks", 47},
      {"WatcherHang", 45},     {"WatcherLive", 44},      {"ConversionProgram", 39}, {"OwnServerStart", 34},
      {"WatcherListing", 27},  {"WatcherLimits", 27},    {"ServiceKill", 24},     {"WatcherStartProgram", 23},
      {"AccessMapLogin", 23},  {"DBDesignUpgrade", 20},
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

// With TELU_TEST_ONE_CPU set (.ci/run sets it), the program and all it
// starts (database servers, the programs under test) keep to one CPU: the
// one of those allowed that the fewest other test programs of this run keep
// to. On a small virtual machine a multi-threaded server that frees memory
// makes every other CPU it ran on flush its address cache and waits for
// each; across CPUs that took a third of the servers' time. A program
// started already kept to one CPU (a child a test started) stays there.
void KeepToOneCpu() {
  if (std::getenv("TELU_TEST_ONE_CPU") == nullptr) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const std::string folder = std::filesystem::temp_directory_path().string() + "/telu-test-cpus";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const int lock = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return;
  }
  // Each program of the run leaves "<cpu>.<pid>"; those whose process ended
  // no longer count.
  std::map<int, int> users;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) users[cpu] = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name == "lock") continue;
    const int cpu = std::atoi(name.substr(0, dot).c_str());
    const pid_t pid = std::atoi(name.substr(dot + 1).c_str());
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      std::filesystem::remove(entry.path(), ignored);
      continue;
    }
    if (users.count(cpu) != 0) ++users[cpu];
  }
  const auto least = std::min_element(users.begin(), users.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(least->first, &one);
  if (::sched_setaffinity(0, sizeof one, &one) == 0) {
    const std::string mine = folder + "/" + std::to_string(least->first) + "." + std::to_string(::getpid());
    ::close(::open(mine.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  ::close(lock);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ::testing::InitGoogleTest(&argc, argv);
  SelectShard();
  KeepToOneCpu();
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
