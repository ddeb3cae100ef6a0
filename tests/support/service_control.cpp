#include "support/service_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace testsupport {

std::filesystem::path ServicesDir() {
  if (const char* d = std::getenv("FEE_TEST_DIR"); d && *d) return d;
  if (const char* e = std::getenv("FEE_TEST_ENV"); e && *e) {
    return std::filesystem::path(e).parent_path();
  }
  return SourceDir() / ".fee-test";
}

pid_t ServerPid(const std::string& name) {
  std::ifstream in(ServicesDir() / (name + ".pid"));
  long pid = 0;
  if (!(in >> pid) || pid <= 0) throw std::runtime_error("no pid file for " + name);
  return static_cast<pid_t>(pid);
}

namespace {

// The state letter of /proc/<pid>/task/<tid>/stat (after the "(comm)" field).
char TaskState(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const char state = TaskState(task.path() / "stat");
    if (state != 'T' && state != 't') return false;
  }
  return !ec;
}

}  // namespace

StoppedServer::StoppedServer(const std::string& name) : server_(ServerPid(name)) {
  const pid_t parent = ::getpid();
  watchdog_ = ::fork();
  if (watchdog_ == 0) {
    // Outlives a crashed test: continues the server once the test process is gone.
    while (::getppid() == parent) ::usleep(100 * 1000);
    ::kill(server_, SIGCONT);
    ::_exit(0);
  }
  if (::kill(server_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP " + name + " failed");
  // kill() returns before every thread has stopped; one still running could answer.
  // Generous: on a loaded machine a thread may be scheduled late to take the stop.
  for (int i = 0; i < 5000 && !AllThreadsStopped(server_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void StoppedServer::Continue() {
  if (server_ > 0) ::kill(server_, SIGCONT);
  server_ = -1;
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }
}

StoppedServer::~StoppedServer() { Continue(); }

bool Gone(pid_t pid) {
  const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!std::filesystem::exists(stat)) return true;
  const char state = TaskState(stat);
  return state == 'Z' || state == 'X' || state == '?';
}

std::string KillMariadb() {
  pid_t pid = -1;
  try {
    pid = ServerPid("mariadb");
  } catch (const std::exception& e) {
    return e.what();
  }
  if (::kill(pid, SIGKILL) != 0) return "kill -9 mariadbd failed";
  // Not our child: we cannot reap it, only watch it go.
  for (int i = 0; i < 1500 && !Gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Gone(pid) ? "" : "mariadbd " + std::to_string(pid) + " still there 30 s after kill -9";
}

std::string RestartMariadb() {
  const std::string script = (SourceDir() / "scripts" / "test-services").string();
  const std::string dir = ServicesDir().string();
  const pid_t child = ::fork();
  if (child == 0) {
    // The server must not inherit this process's descriptors (a captured stdout's saved copy
    // would keep a reader waiting for it) nor its process group (killed with the test).
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::setsid();
    ::setenv("FEE_TEST_DIR", dir.c_str(), 1);
    ::execl("/bin/bash", "bash", script.c_str(), "restart-mariadb", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "restart-mariadb: no child";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "restart-mariadb failed (status " + std::to_string(status) + "); see " + dir +
           "/mariadb.log";
  }
  return "";
}

}  // namespace testsupport
