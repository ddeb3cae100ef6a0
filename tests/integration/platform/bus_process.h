#pragma once

// Child processes for the messaging tests: a private nats-server, wx-gateway-sim. Each is
// ended by its pid, never by name.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace bustest {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // Built before fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    Stop();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 5 s; the exit status (-1 when it did not exit normally).
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = -1;
    return status_;
  }

  // The next stdout line (without "\n"), or nullopt after the timeout.
  std::optional<std::string> StdoutLine(std::chrono::milliseconds timeout) {
    return Line(out_, out_buf_, timeout);
  }
  // Reads stderr until a line containing text arrives; false after the timeout.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = Line(err_, err_buf_, left);
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
  }

 private:
  static std::optional<std::string> Line(int fd, std::string& buf,
                                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd < 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

using testsupport::FreePort;
using testsupport::WaitTcp;

// A private nats-server on a loopback port; ready when the constructor returns (check ready()).
class PrivateNatsServer {
 public:
  explicit PrivateNatsServer(int port = FreePort()) : port_(port) { Start(); }
  void Start() {
    proc_.emplace(
        std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port_)});
    ready_ = WaitTcp(port_, std::chrono::seconds(10));
  }
  void Stop() { proc_.reset(); }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  bool ready_ = false;
  std::optional<ChildProcess> proc_;
};

}  // namespace bustest
