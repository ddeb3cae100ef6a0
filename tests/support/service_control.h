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

// Whether the process is gone: no /proc entry, or a zombie (it has exited and released its
// port and files; only whoever inherited it has not reaped it yet, and kill -0 still succeeds).
// scripts/test-services' alive() asks the same.
bool Gone(pid_t pid);

// kill -9 of mariadbd; returns once the process is gone: "" then, else what failed. Never
// throws, so a run's progress hook or a thread may call it and the test report the failure.
[[nodiscard]] std::string KillMariadb();
// Starts it again on the same port and datadir (scripts/test-services restart-mariadb) and
// returns once it answers: "" then, else what failed. Never throws either.
[[nodiscard]] std::string RestartMariadb();

}  // namespace testsupport
