#pragma once

// Child processes and loopback ports for the tests that start programs of their own (private
// nats-server, wx-gateway-sim, fee-charge). Every child is ended by its pid, never by name.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A port that was free a moment ago, below the kernel's ephemeral range (no outgoing connection
// takes it meanwhile) and handed to no other test process on the machine while this one lives.
int FreePort();

// True when something accepts a TCP connection on the loopback port.
bool CanConnect(int port);

// Polls CanConnect every 20 ms; false when the port does not accept within the timeout.
bool WaitTcp(int port, std::chrono::milliseconds timeout);

// A built program (fee-charge, wx-gateway-sim): <binaries>/tools/<name>, else <binaries>/<name>,
// else the bare name for the PATH.
std::string ToolPath(const std::string& name);

// A child process with stdin and stdout on /dev/null and stderr captured; ended by pid (SIGTERM,
// then reaped) when this goes away.
class Child {
 public:
  // Starts argv; when ready_text is given, waits until the child's stderr holds it and throws
  // when the child ends first or the timeout passes.
  explicit Child(const std::vector<std::string>& argv, const std::string& ready_text = "",
                 std::chrono::milliseconds ready_timeout = std::chrono::seconds(15));
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

// A child process with stdout and stderr read as lines (fork and exec); Stop or the destructor
// ends it by pid.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 5 s; the exit status (-1 when it did not exit normally).
  int Stop();
  // SIGKILL at once (a crash, no clean-up), then reaped.
  void Kill();

  // The next stdout line (without "\n"), or nullopt after the timeout.
  std::optional<std::string> StdoutLine(std::chrono::milliseconds timeout);
  // Reads stderr until a line containing text arrives; false after the timeout.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  static std::optional<std::string> Line(int fd, std::string& buf,
                                         std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// A private nats-server on a loopback port; ready when the constructor returns (check ready()).
// Stop and Start again keep the port.
class PrivateNatsServer {
 public:
  explicit PrivateNatsServer(int port = FreePort());
  void Start();
  void Stop();
  // kill -9: the server ends without closing its clients' connections cleanly.
  void Kill();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  bool ready_ = false;
  std::optional<ChildProcess> proc_;
};

// A nats-server of the test's own on the loopback port; waits up to 5 s for it to accept.
std::unique_ptr<Child> StartNatsServer(int port);

// Starts argv in cwd with stdin from /dev/null, stdout and stderr into the files out and err;
// the child's pid (or -1).
pid_t SpawnRedirected(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& out, const std::string& err);

// A child started in a working directory with its stdout and stderr in the files <tag>.out and
// <tag>.err there (SpawnRedirected); killed and reaped when it goes away unless waited for.
class RedirectedChild {
 public:
  RedirectedChild(const std::string& cwd, const std::vector<std::string>& argv,
                  const std::string& tag);
  ~RedirectedChild();
  RedirectedChild(const RedirectedChild&) = delete;
  RedirectedChild& operator=(const RedirectedChild&) = delete;

  int Wait();  // the exit status, or -signal
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string out_, err_;
};

// A program run to its end in the working directory cwd, stdin from /dev/null.
struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd);

// GET path on the loopback port over a fresh connection; nullopt when nothing answers.
struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};
std::optional<HttpReply> HttpGet(int port, const std::string& path);

// A datagram socket in the place of the service manager's (NOTIFY_SOCKET).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // The next datagram, "" after 120 s without one.
  std::string Receive();

 private:
  int fd_ = -1;
};

}  // namespace testsupport
