#pragma once
// The Local group and other accounts, for the tests that check what an
// account other than root may do: a group of the test's own stands for
// Local while the object lives, and a body runs as another account in a
// child process.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/LocalGroup.h"
#include "tests/support/FirebirdFixture.h"

namespace telu::test {

// A fresh group named in TELU_LOCAL_GROUP while it lives (made with groupadd
// unless `make` is false, removed with groupdel in any case). `skip` says
// why there is none.
class TestLocalGroup {
 public:
  explicit TestLocalGroup(bool make = true) {
    const char* old = std::getenv("TELU_LOCAL_GROUP");
    if (old != nullptr) saved_ = old;
    if (::geteuid() != 0) {
      skip = "needs root to make a group";
      return;
    }
    name = "telut" + std::to_string(::getpid());
    if (!make) {
      ::setenv("TELU_LOCAL_GROUP", name.c_str(), 1);
      return;
    }
    const ProgramResult made = RunProgram({"groupadd", name});
    if (made.exitCode != 0) {
      skip = "groupadd failed: " + made.output;
      return;
    }
    ::setenv("TELU_LOCAL_GROUP", name.c_str(), 1);
    const std::optional<gid_t> id = platform::LocalGroupId();
    if (!id) {
      skip = "the new group is not seen";
      return;
    }
    gid = *id;
  }
  ~TestLocalGroup() {
    if (!name.empty()) RunProgram({"groupdel", name});
    if (saved_)
      ::setenv("TELU_LOCAL_GROUP", saved_->c_str(), 1);
    else
      ::unsetenv("TELU_LOCAL_GROUP");
  }
  TestLocalGroup(const TestLocalGroup&) = delete;
  TestLocalGroup& operator=(const TestLocalGroup&) = delete;

  std::string name;
  gid_t gid = 0;
  std::string skip;

 private:
  std::optional<std::string> saved_;
};

// The unprivileged account the attacks run as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// `nobody`, with the given supplementary groups; nullopt when the machine
// has no such account or the caller cannot act as another account.
inline std::optional<Account> Nobody(std::vector<gid_t> groups = {}) {
  if (::geteuid() != 0) return std::nullopt;
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid, std::move(groups)};
}

// A test group standing for Local and `nobody` as its member, for the
// attacks a member of the Local group may try. `skip` says why there is
// none (then `account` is empty).
struct LocalMember {
  LocalMember() {
    if (!group.skip.empty()) {
      skip = group.skip;
      return;
    }
    account = Nobody({group.gid});
    if (!account) skip = "needs root and the account nobody";
  }
  TestLocalGroup group;
  std::optional<Account> account;
  std::string skip;
};

// Runs `body` as the account in a child process and answers its result (0 to
// 125), or 126 when the child could not become the account. The body runs
// in a forked child of a threaded program: plain system calls only.
template <typename Body>
int AsAccount(const Account& account, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0)
      ::_exit(126);
    ::_exit(body() & 0x7F);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// A child process that holds a file open (with the flags given: O_RDONLY,
// O_PATH...) as the account (root when none) until the object ends; then it
// is killed and reaped. `pid` is 0 when the child could not open it.
class HeldFile {
 public:
  HeldFile(const std::string& path, int flags, const std::optional<Account>& as = std::nullopt) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      if (as && (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
                 ::setuid(as->uid) != 0))
        ::_exit(126);
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      const char byte = fd >= 0 ? 1 : 0;
      ssize_t ignored = ::write(ready[1], &byte, 1);
      (void)ignored;
      for (;;) ::pause();
    }
    char opened = 0;
    const bool told = child > 0 && ::read(ready[0], &opened, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    pid_ = child;
    if (told && opened == 1) pid = child;
  }
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Lets the file go: the child is killed and reaped.
  void Release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid = 0;

 private:
  pid_t pid_ = 0;
};

// The argument list that runs a program as the account (setpriv), or empty
// when setpriv is missing.
inline std::vector<std::string> AsAccountCommand(const Account& account, const std::vector<std::string>& argv) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) return {};
  std::string groups;
  for (gid_t g : account.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                                  "--regid=" + std::to_string(account.gid)};
  out.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace telu::test
