// main of every test program: C.UTF-8 character handling (never numeric), a
// private state root, and the database instance stopped at the end.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // A run that names its tests (a child a test started, or a person) runs
  // all it names: a shard's share applies to the run ctest started only.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--gtest_filter=", 0) == 0) {
      ::unsetenv("GTEST_TOTAL_SHARDS");
      ::unsetenv("GTEST_SHARD_INDEX");
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  std::string base = std::filesystem::temp_directory_path().string() + "/telu-test.XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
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
