#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/web/controller.h"

namespace platform::web {

struct Settings {
  std::string app_name;
  std::string server_name;  // sent as the Server header in run mode "dev"
  std::string run_mode = "prod";
  std::string listen_address;  // empty: all interfaces, IPv4 and IPv6
  int64_t port = 0;            // 0: the listen address alone (port 80 when it has none)
  // Root of static/, favicon.ico and robots.txt.
  std::filesystem::path work_dir = ".";
  // A connection that sends no byte for this long while a request is being read (its header or
  // its body) is closed, so a stalled client cannot hold a thread and a body buffer for ever.
  // Between requests an idle keep-alive connection may wait without limit. Tests shorten it.
  std::chrono::milliseconds read_idle_timeout = std::chrono::seconds(60);
  // Event loops serving the connections, each on a thread of its own; 0: one per core, at most
  // four. A connection stays on the loop it was handed to.
  std::size_t event_loops = 0;
  // The handlers may wait (for a server, a lock): each request's handler then runs on one of
  // handler_threads threads (started by Run()), so that it holds up its own connection only;
  // more requests at once wait for a free one. Otherwise the handlers run on the loops and must
  // not block.
  bool handlers_may_wait = false;
  std::size_t handler_threads = 2;
  // Tests only: bind a port the kernel chooses; WaitListening() reports it.
  bool test_ephemeral_port = false;
};

// HTTP/1.1 server: keep-alive, requests on a connection served one after another, each
// connection by a coroutine of its own on one of a few event loops (a wake-up of a loop serves
// every connection of it that is ready). Settings and routes are written before Run() and
// read-only afterwards.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Settings& settings();

  // Binds path to a controller made fresh for each request, for the given methods.
  void Handle(std::string path, ControllerFactory factory, std::vector<std::string> methods);
  template <class C>
  void Handle(std::string path, std::vector<std::string> methods) {
    Handle(
        std::move(path), [] { return std::make_unique<C>(); }, std::move(methods));
  }

  // "<address>:<port>", or the address alone when the port is 0.
  std::string ListenAddress() const;

  // Serves in the foreground on the calling thread. Prints an informational line naming the
  // address; when binding fails prints a critical line with the error, pauses 100 µs and
  // returns. Otherwise returns only after Stop().
  void Run();

  // The bound port once Run() listens; waits up to `timeout`, 0 when not listening by then.
  uint16_t WaitListening(std::chrono::milliseconds timeout) const;
  // Ends Run(): no further connection is accepted, open ones are closed (a request being
  // answered is cut off), and Run() returns once its loops have ended. Waits up to 5 s for that.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::web
