#pragma once
// Test support: a private Firebird instance per test program, and a way to run
// the tools the tests check against.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace telu::test {

struct FirebirdInstance {
  std::string folder;          // instance folder (tools/install-instance)
  int port = 0;                // loopback port the server listens on
  std::string host;            // "localhost"
  std::string sysdbaPassword;  // the fresh instance's administrator password
  std::string clientLibrary;   // <folder>/bin/libfbclient.so.2

  // "localhost/<port>:<path>"
  std::string connectString(const std::string& path) const;
  // "localhost/<port>:service_mgr"
  std::string serviceManager() const;
};

// Installs and starts the instance on first use (once per test program, under
// $TELU_ROOT/firebird on a free port); it is stopped and removed when the
// program ends, also when a test fails. A program that never calls this starts
// no server.
const FirebirdInstance& Firebird();

// Whether this program started an instance that is still running.
bool FirebirdRunning();

// Stops the instance now (it is also stopped at exit); Firebird() starts
// it again, as installed, on its port.
void StopFirebird();

struct ProgramResult {
  int exitCode = -1;   // -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Stops every database server whose program lies under `root` (SIGTERM,
// then SIGKILL) and answers how many ran. All servers of a test program run
// under its state root, also those the library started through the service
// manager, so the program's end stops them whatever tests it ran.
int StopServersUnder(const std::string& root);

// The pids of the database servers whose program lies under `root`.
std::vector<int> ServersUnder(const std::string& root);

// Holds every database server under `root` stopped (SIGSTOP), so that it
// takes connections and never answers, until the answer goes: then they go
// on (SIGCONT). Null when no server runs there or one could not be stopped.
std::shared_ptr<void> PauseServersUnder(const std::string& root);

// Runs a program with the given arguments, feeding `input` to its standard
// input; extra environment entries ("NAME=value") are added to ours, in place
// of ours of the same name.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& environment = {});

// A loopback port nobody holds at the moment, below the range the kernel
// gives outgoing connections when that range leaves room below it.
int FreeLoopbackPort();
// The kernel's range of local ports for outgoing connections.
std::pair<int, int> OutgoingPortRange();

// Installs an instance into `folder` with tools/install-instance on a free
// loopback port and answers the port; throws with the tool's output.
int InstallInstance(const std::string& folder);

// The repository's root folder (for tools/).
std::string SourceDir();

// A fresh empty folder under $TELU_ROOT, removed with it at the end.
// The database server runs under its own account, never root, so this is
// the folder to hand the server (a database, a backup target, a restore
// source): its group is the server's account's group, mode 3775, so the
// server creates, writes and removes its files in it, and the sticky bit
// keeps it a folder the state-root check trusts (a suite's state root is
// often one of these); folders a test makes in it
// take that group (the set-group-id bit) but their own mode, so give the
// server one with MakeReachableByServer. The state root is made traversable
// (0711) on the way. Folders made with mkdtemp or under a plain 0700 folder
// are out of the server's reach. Other accounts may list it (but not write
// in it): the watcher catalogues only what a member of the Local group could
// list, and the tests' watched folders lie in these.
std::string MakeTempFolder(const std::string& prefix);

// Opens an existing folder to the server's account as MakeTempFolder does
// (tests that must make their own).
void MakeReachableByServer(const std::string& folder);

}  // namespace telu::test
