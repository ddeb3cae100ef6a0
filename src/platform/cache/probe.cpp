#include "platform/cache/probe.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <string>
#include <vector>

namespace platform::cache {

namespace {

bool HostPort(const std::string& addr, std::string& host, int& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const char* p = addr.data() + colon + 1;
  const char* end = addr.data() + addr.size();
  auto [stop, ec] = std::from_chars(p, end, port);
  if (ec != std::errc() || stop != end || port < 0 || port > 65535) return false;
  if (host.empty()) host = "127.0.0.1";
  return true;
}

}  // namespace

Error Ping(const Settings& settings, std::chrono::milliseconds timeout) {
  std::string host;
  int port = 0;
  if (!HostPort(settings.conn, host, port)) {
    return Error("dial tcp " + settings.conn + ": missing or bad port in address");
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (!c || c->err) {
    Error e("dial tcp " + settings.conn + ": " +
            (c && c->errstr[0] ? std::string(c->errstr) : std::string("connection error")));
    if (c) redisFree(c);
    return e;
  }
  redisSetTimeout(c, tv);
  auto command = [&](std::vector<std::string> args, const char* expect) -> Error {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) {
      return Error("no answer to " + args[0] + ": " +
                   (c->errstr[0] ? std::string(c->errstr) : std::string("connection error")));
    }
    Error e;
    if (r->type == REDIS_REPLY_ERROR) {
      e = Error(std::string(r->str, r->len));
    } else if (expect && (r->type != REDIS_REPLY_STATUS || std::string(r->str, r->len) != expect)) {
      e = Error(std::string("unexpected answer to ") + args[0]);
    }
    freeReplyObject(r);
    return e;
  };
  Error err;
  if (!settings.password.empty()) err = command({"AUTH", settings.password}, nullptr);
  if (!err) err = command({"SELECT", std::to_string(settings.db_num)}, nullptr);
  if (!err) err = command({"PING"}, "PONG");
  redisFree(c);
  return err;
}

}  // namespace platform::cache
