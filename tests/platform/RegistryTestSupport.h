#pragma once
// Helpers for the registry, drive and file-system tests: a private state root
// per test, and child processes that run one disabled test of this program.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Diagnostics.h"
#include "tests/support/Sanitized.h"

extern char** environ;

namespace telu::test {

// Points TELU_ROOT at a fresh folder for one test and back afterwards.
class PrivateStateRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TELU_ROOT");
    saved_ = base ? base : "";
    std::string tmpl = (saved_.empty() ? std::filesystem::temp_directory_path().string() : saved_) + "/case.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("TELU_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("TELU_ROOT", saved_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& Root() const { return root_; }

 private:
  std::string saved_;
  std::string root_;
};

// A file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the platform layer's diagnostic lines while it lives.
class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    previous_ = platform::SetDiagnosticSink([this](const std::string& line) { lines_.push_back(line); });
  }
  ~DiagnosticCapture() { platform::SetDiagnosticSink(previous_); }
  const std::vector<std::string>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }
  bool Contains(const std::string& part) const {
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  platform::DiagnosticSink previous_;
  std::vector<std::string> lines_;
};

// Starts this test program again running only the named (disabled) test,
// with extra environment variables. Returns the child's pid.
inline pid_t SpawnTestChild(const std::string& testName, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests",
                                   "--gtest_brief=1"};
  // An extra entry takes the place of the inherited one of its name (getenv
  // finds the first); sanitizer options are added to the inherited ones.
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || nameOf(mine) == nameOf(*e);
    if (!replaced) envs.emplace_back(*e);
  }
  for (const auto& e : env) envs.push_back(telu::test::WithInheritedSanitizerOptions(e));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// In a child: takes the parent's state root in place of the fresh one this
// run made. The fresh one is root's, in a sticky folder: once the child drops
// root its run's end could not remove it any more.
inline void UseParentsStateRoot(const std::string& parents) {
  const char* own = std::getenv("TELU_ROOT");
  if (own != nullptr && parents != own) ::rmdir(own);
  ::setenv("TELU_ROOT", parents.c_str(), 1);
}

// The child's exit status, 0 for a passing run.
inline int WaitTestChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Polls until the condition holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace telu::test
