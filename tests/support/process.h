#pragma once

// Child processes and loopback ports for the tests that start programs of their own. Every
// child is ended by its pid, never by name.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A loopback port that was free a moment ago.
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

// A nats-server of the test's own on the loopback port; waits up to 5 s for it to accept.
std::unique_ptr<Child> StartNatsServer(int port);

}  // namespace testsupport
