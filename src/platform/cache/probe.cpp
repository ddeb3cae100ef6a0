#include "platform/cache/probe.h"

#include <hiredis/hiredis.h>

#include <string>

#include "platform/cache/link.h"

namespace platform::cache {

namespace {

Error PingOn(redisContext* c) {
  ReplyPtr r = Command(c, {"PING"});
  if (!r) return Error("no answer to PING: " + ContextError(c));
  if (Error refused = Refusal(*r)) return refused;
  if (r->type != REDIS_REPLY_STATUS || std::string(r->str, r->len) != "PONG") {
    return Error("unexpected answer to PING");
  }
  return Error();
}

// A dialled and logged-in connection to addr, or the error of getting one.
std::pair<redisContext*, Error> Open(const Settings& settings, const std::string& addr,
                                     std::chrono::milliseconds timeout) {
  Dialed d = Connect(addr, timeout);
  if (d.err) return {nullptr, d.err};
  redisContext* c = d.c;
  Error err = Login(c, settings, [c](const std::string& command) {
    return Error("no answer to " + command + ": " + ContextError(c));
  });
  if (err) {
    redisFree(c);
    return {nullptr, err};
  }
  return {c, Error()};
}

std::string Identity(const Settings& s, const std::string& addr,
                     std::chrono::milliseconds timeout) {
  return addr + "\n" + s.password + "\n" + std::to_string(s.db_num) + "\n" +
         std::to_string(timeout.count());
}

}  // namespace

Error Ping(const Settings& settings, std::chrono::milliseconds timeout) {
  auto [addr, addr_err] = MasterAddress(settings, timeout);
  if (addr_err) return addr_err;
  auto [c, err] = Open(settings, addr, timeout);
  if (err) return err;
  err = PingOn(c);
  redisFree(c);
  return err;
}

Pinger::~Pinger() { Drop(); }

void Pinger::Drop() {
  if (c_) redisFree(c_);
  c_ = nullptr;
  dialled_.clear();
}

Error Pinger::Ping(const Settings& settings, std::chrono::milliseconds timeout) {
  // With Sentinels the master is asked at every check: a kept link to a master since demoted
  // would still answer PING.
  auto [addr, addr_err] = MasterAddress(settings, timeout);
  if (addr_err) return addr_err;
  const std::string identity = Identity(settings, addr, timeout);
  // A connection left idle for long may have been closed by the server (its timeout setting):
  // dial anew rather than report that as the server's failure.
  const auto now = std::chrono::steady_clock::now();
  if (c_ && (dialled_ != identity || now - used_ > kMaxIdle)) Drop();
  used_ = now;
  if (!c_) {
    auto [c, err] = Open(settings, addr, timeout);
    if (err) return err;
    c_ = c;
    dialled_ = identity;
  }
  Error err = PingOn(c_);
  // An answer that went astray leaves the connection out of step: dial afresh next time.
  if (err) Drop();
  return err;
}

}  // namespace platform::cache
