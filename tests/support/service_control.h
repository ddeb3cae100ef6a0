#pragma once

// Faults made to the servers of scripts/test-services for the outage tests: a server held
// stopped (SIGSTOP) and mariadbd killed with -9 and started again on the same port and data.
// Those servers are shared by every test of the worktree: tests that use this run alone
// (ctest RUN_SERIAL).

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testsupport {

// The state directory of scripts/test-services: FEE_TEST_DIR, else the env file's directory.
std::filesystem::path ServicesDir();

// The pid of one of its servers ("mariadb", "redis" or "nats") from <dir>/<name>.pid.
pid_t ServerPid(const std::string& name);

// Holds the server stopped (SIGSTOP) while it lives and continues it (SIGCONT) when it ends.
// A watchdog process continues it too if this process dies first, so a failed or crashed test
// never leaves the shared server stopped.
class StoppedServer {
 public:
  explicit StoppedServer(const std::string& name);
  ~StoppedServer();
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

  // Continues the server now (the destructor then does nothing more).
  void Continue();

 private:
  pid_t server_ = -1;
  pid_t watchdog_ = -1;
};

// kill -9 of mariadbd; returns once the process is gone.
void KillMariadb();
// Starts it again on the same port and datadir (scripts/test-services restart-mariadb) and
// returns once it answers; throws when it cannot.
void RestartMariadb();

}  // namespace testsupport
