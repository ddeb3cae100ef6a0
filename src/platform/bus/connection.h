#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace platform::bus {

// Connection settings. The defaults are the ones the service must run with; apart from the
// reconnect limit they equal nats.c 3.4's own defaults, set explicitly so a library upgrade
// cannot change them.
struct Options {
  std::chrono::milliseconds connect_timeout{2000};  // TCP connect, and again the handshake
  bool allow_reconnect = true;
  std::chrono::milliseconds reconnect_wait{2000};
  std::chrono::milliseconds reconnect_jitter{100};
  std::chrono::milliseconds reconnect_jitter_tls{1000};
  // Attempts per server before it is dropped; negative: without limit. A limit closed the
  // connection for good after a two-minute outage, and every later warning failed at once.
  int max_reconnect = -1;
  int reconnect_buffer_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds ping_interval{120000};
  int max_pings_out = 2;
  bool randomize = true;  // shuffle the server list before connecting
  // Publish at once instead of leaving it to the client's flusher (about 1 ms later). Requests
  // are always sent at once; this matters for a replier such as the gateway stand-in.
  bool send_asap = false;
};

// "a, b:1,nats://c" -> {"nats://a:4222", "nats://b:1", "nats://c:4222"}: blanks around each
// entry dropped, empty entries skipped, scheme and port 4222 added when missing.
std::vector<std::string> ServerList(std::string_view urls);

struct Message {
  std::string subject;
  std::string reply;
  std::string data;
};

// Unsubscribes when destroyed and waits for a handler still running on the delivery thread
// (unless destroyed from inside its own handler); destroy it before its connection.
class Subscription {
 public:
  using Handler = std::function<void(const Message&)>;
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class Connection;
  explicit Subscription(Handler handler) : handler_(std::move(handler)) {}
  static void OnMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void OnComplete(void* closure);

  Handler handler_;
  __natsSubscription* sub_ = nullptr;
  Mutex done_mu_;
  CondVar done_cv_;
  bool done_ GUARDED_BY(done_mu_) = false;  // closed and the last handler call returned
};

// One NATS connection; the client reconnects by itself after a loss. Safe to use from any
// thread. Destroying it closes the connection.
class Connection {
 public:
  // Connects to the comma-separated servers of urls; credentials only from the URLs. Blocks
  // until the handshake is answered or every server failed once (no retry).
  static std::pair<std::shared_ptr<Connection>, Error> Connect(std::string_view urls,
                                                               const Options& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Request-reply without headers: the reply payload, or the error.
  std::pair<std::string, Error> Request(std::string_view subject, std::string_view payload,
                                        std::chrono::milliseconds timeout) const;
  Error Publish(std::string_view subject, std::string_view payload) const;
  // The handler runs on the client's delivery thread.
  std::pair<std::unique_ptr<Subscription>, Error> Subscribe(std::string_view subject,
                                                            Subscription::Handler handler);
  // Waits until the server has processed everything sent so far.
  Error Flush(std::chrono::milliseconds timeout) const;
  // True once the client gave up reconnecting.
  bool Closed() const;
  // True while the link to a server is up (not connecting, reconnecting or closed).
  bool Connected() const;

 private:
  explicit Connection(__natsConnection* nc) : nc_(nc) {}
  __natsConnection* nc_;
};

// Request over a possibly absent connection: no connection is "nats: invalid connection".
std::pair<std::string, Error> Request(const Connection* connection, std::string_view subject,
                                      std::string_view payload, std::chrono::milliseconds timeout);

// Not a nats.c status: the connection does not exist (yet).
constexpr int kNoConnection = -1;
// The error of a nats.c status or kNoConnection (the one table of error texts); NATS_OK (0)
// gives no error. Its code: kNoResponder when nobody serves the subject, kTimedOut for no reply
// within the time-out, kUnreachable once the client gave up reconnecting, else kFailed.
Error StatusError(int status);

}  // namespace platform::bus
