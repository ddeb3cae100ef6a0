/*
 * Wraps the nats.c client in owning C++ objects and turns its status codes into error values
 * through one table. Connect normalises the server list, copies the settings into nats.c options
 * and blocks for the handshake; requests and publishes then go straight to the client. A
 * subscription hands nats.c its own address as the closure, so the object must outlive the last
 * callback. Its destructor therefore unsubscribes first, waits for OnComplete to set done_, and
 * frees the handle last, except when it runs inside its own handler.
 */
#include "platform/bus/connection.h"

#include <nats/nats.h>

#include <cstdio>
#include <string>

#include "platform/text/ascii.h"

namespace platform::bus {

namespace {

// The four texts the service's logs and journals rely on, with their kinds; everything else is
// nats.c's text. Not connected yet says nothing about the server, so it is a plain failure.
struct StatusText {
  // An int, not a natsStatus, so that the table can also hold kNoConnection.
  int status;
  const char* text;
  ErrorCode code;
};
constexpr StatusText kStatusTexts[] = {
    {kNoConnection, "nats: invalid connection", ErrorCode::kFailed},
    {NATS_CONNECTION_CLOSED, "nats: connection closed", ErrorCode::kUnreachable},
    {NATS_NO_RESPONDERS, "nats: no responders available for request", ErrorCode::kNoResponder},
    {NATS_TIMEOUT, "nats: timeout", ErrorCode::kTimedOut},
};

// One line per asynchronous error, naming the error and the connection.
void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void*) {
  uint64_t cid = 0;
  natsConnection_GetClientID(nc, &cid);
  const char* subject = sub != nullptr ? natsSubscription_GetSubject(sub) : nullptr;
  if (subject != nullptr) {
    std::fprintf(stderr, "nats: %s on connection [%llu] for subscription on \"%s\"\n",
                 natsStatus_GetText(err), static_cast<unsigned long long>(cid), subject);
  } else {
    std::fprintf(stderr, "nats: %s on connection [%llu]\n", natsStatus_GetText(err),
                 static_cast<unsigned long long>(cid));
  }
}

std::string DataOf(natsMsg* msg) {
  // Copied by length, so zero bytes survive and the caller may destroy the message afterwards. A
  // message without data gives an empty string, not a string built from null.
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  return data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

}  // namespace

Error StatusError(int status) {
  if (status == NATS_OK) return Error();
  // Searched before the cast below, so kNoConnection, which nats.c does not know, is answered from
  // the table.
  for (const auto& entry : kStatusTexts) {
    if (entry.status == status) return Error(entry.text, entry.code);
  }
  return Error(natsStatus_GetText(static_cast<natsStatus>(status)));
}

std::vector<std::string> ServerList(std::string_view urls) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = urls.find(',');
    const std::string_view entry = text::Trim(urls.substr(0, comma), " \t\r\n");
    if (!entry.empty()) {
      std::string url(entry);
      size_t authority = url.find("://");
      if (authority == std::string::npos) {
        url.insert(0, "nats://");
        authority = 7;
      } else {
        authority += 3;
      }
      size_t host_end = url.find_first_of("/?", authority);
      if (host_end == std::string::npos) host_end = url.size();
      // Credentials come before the last '@'; an IPv6 host is bracketed.
      size_t host = url.rfind('@', host_end);
      host = (host == std::string::npos || host < authority) ? authority : host + 1;
      const std::string_view hostport(url.data() + host, host_end - host);
      // Only a colon after the closing bracket starts a port: "[::1]" has its last colon inside
      // the brackets and becomes "[::1]:4222", while "[::1]:5000" stays. A colon in the
      // credentials does not count, as hostport begins after the '@'.
      const size_t bracket = hostport.rfind(']');
      const size_t colon = hostport.rfind(':');
      const bool has_port =
          colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
      if (!has_port) url.insert(host_end, ":4222");
      out.push_back(std::move(url));
    }
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

std::pair<std::shared_ptr<Connection>, Error> Connection::Connect(std::string_view urls,
                                                                  const Options& o) {
  const std::vector<std::string> servers = ServerList(urls);
  if (servers.empty()) return {nullptr, StatusError(NATS_ADDRESS_MISSING)};
  std::vector<const char*> list;
  // The pointers borrow from servers, which must stay unchanged while the list is in use.
  for (const auto& s : servers) list.push_back(s.c_str());

  natsOptions* opts = nullptr;
  // Each step runs only while s is still NATS_OK, so the first failure skips the rest and is the
  // one reported.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, o.connect_timeout.count());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, o.allow_reconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, o.reconnect_wait.count());
  if (s == NATS_OK) {
    s = natsOptions_SetReconnectJitter(opts, o.reconnect_jitter.count(),
                                       o.reconnect_jitter_tls.count());
  }
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, o.max_reconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, o.reconnect_buffer_bytes);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, o.ping_interval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, o.max_pings_out);
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, !o.randomize);
  // The reconnect settings above apply only once a connection has been made; a failed first
  // attempt goes back to the caller.
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
  if (s == NATS_OK) s = natsOptions_SetName(opts, nullptr);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, o.send_asap);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, OnAsyncError, nullptr);

  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  // The connection works on its own copy of the options, so they are released here on success and
  // failure alike.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    natsConnection_Destroy(nc);
    return {nullptr, StatusError(s)};
  }
  return {std::shared_ptr<Connection>(new Connection(nc)), Error()};
}

Connection::~Connection() { natsConnection_Destroy(nc_); }

std::pair<std::string, Error> Connection::Request(std::string_view subject,
                                                  std::string_view payload,
                                                  std::chrono::milliseconds timeout) const {
  // A string_view need not end in a zero byte, which the C call expects of a subject; the payload
  // goes with its length and needs none.
  const std::string subj(subject);
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_Request(&reply, nc_, subj.c_str(), payload.data(),
                                              static_cast<int>(payload.size()), timeout.count());
  if (s != NATS_OK) {
    natsMsg_Destroy(reply);
    return {std::string(), StatusError(s)};
  }
  std::string data = DataOf(reply);
  natsMsg_Destroy(reply);
  return {std::move(data), Error()};
}

Error Connection::Publish(std::string_view subject, std::string_view payload) const {
  const std::string subj(subject);
  // Success means the client accepted the message, not that the server has it; Flush waits for
  // that.
  return StatusError(
      natsConnection_Publish(nc_, subj.c_str(), payload.data(), static_cast<int>(payload.size())));
}

std::pair<std::unique_ptr<Subscription>, Error> Connection::Subscribe(
    std::string_view subject, Subscription::Handler handler) {
  // Allocated before subscribing because its address is the closure: the handler can already run
  // on the delivery thread before this call returns.
  std::unique_ptr<Subscription> sub(new Subscription(std::move(handler)));
  const std::string subj(subject);
  const natsStatus s =
      natsConnection_Subscribe(&sub->sub_, nc_, subj.c_str(), Subscription::OnMessage, sub.get());
  // sub_ is still null here, so the destructor that runs on return does not wait for a completion.
  if (s != NATS_OK) return {nullptr, StatusError(s)};
  if (natsSubscription_SetOnCompleteCB(sub->sub_, Subscription::OnComplete, sub.get()) != NATS_OK) {
    // Already closed (the connection closed meanwhile): no completion will come.
    MutexLock lock(sub->done_mu_);
    // Otherwise the destructor would wait on done_cv_ for ever.
    sub->done_ = true;
  }
  return {std::move(sub), Error()};
}

Error Connection::Flush(std::chrono::milliseconds timeout) const {
  return StatusError(natsConnection_FlushTimeout(nc_, timeout.count()));
}

bool Connection::Closed() const { return natsConnection_IsClosed(nc_); }

bool Connection::Connected() const {
  return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

namespace {
// The subscription whose handler runs on this thread, if any.
thread_local const Subscription* t_delivering = nullptr;
}  // namespace

Subscription::~Subscription() {
  // From inside the handler the last return cannot come before this one, and the completion
  // would then reach a freed object: drop it first.
  const bool in_handler = t_delivering == this;
  if (in_handler) natsSubscription_SetOnCompleteCB(sub_, nullptr, nullptr);
  // Must come before the wait: the completion follows only once the subscription is closed, and an
  // open one would keep the destructor blocked.
  natsSubscription_Unsubscribe(sub_);
  // The delivery thread may still be inside the handler, which uses handler_ and whatever it
  // captured; nats.c reports its last return through the completion callback.
  if (sub_ != nullptr && !in_handler) {
    MutexLock lock(done_mu_);
    while (!done_) done_cv_.Wait(done_mu_);
  }
  natsSubscription_Destroy(sub_);
}

void Subscription::OnComplete(void* closure) {
  auto* self = static_cast<Subscription*>(closure);
  // Notifying under the lock keeps the destructor from leaving its wait, and destroying done_cv_,
  // before NotifyAll has returned.
  MutexLock lock(self->done_mu_);
  self->done_ = true;
  self->done_cv_.NotifyAll();
}

void Subscription::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* self = static_cast<Subscription*>(closure);
  Message m;
  m.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg)) m.reply = reply;
  m.data = DataOf(msg);
  // The callback owns msg; everything the handler needs has been copied into m by now.
  natsMsg_Destroy(msg);
  // Tells the destructor that it was called from this handler, where waiting for the handler to
  // return would deadlock.
  t_delivering = self;
  self->handler_(m);
  // self is not touched from here on, since the handler may have destroyed it.
  t_delivering = nullptr;
}

std::pair<std::string, Error> Request(const Connection* connection, std::string_view subject,
                                      std::string_view payload, std::chrono::milliseconds timeout) {
  if (connection == nullptr) return {std::string(), StatusError(kNoConnection)};
  return connection->Request(subject, payload, timeout);
}

}  // namespace platform::bus
