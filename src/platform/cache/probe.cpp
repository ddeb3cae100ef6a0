#include "platform/cache/probe.h"

#include <hiredis/hiredis.h>

#include <string>

#include "platform/cache/link.h"

namespace platform::cache {

Error Ping(const Settings& settings, std::chrono::milliseconds timeout) {
  auto [addr, addr_err] = MasterAddress(settings, timeout);
  if (addr_err) return addr_err;
  Dialed d = Connect(addr, timeout);
  if (d.err) return d.err;
  redisContext* c = d.c;
  auto unanswered = [c](const std::string& command) {
    return Error("no answer to " + command + ": " + ContextError(c));
  };
  Error err = Login(c, settings, unanswered);
  if (!err) {
    ReplyPtr r = Command(c, {"PING"});
    if (!r) {
      err = unanswered("PING");
    } else if (Error refused = Refusal(*r)) {
      err = refused;
    } else if (r->type != REDIS_REPLY_STATUS || std::string(r->str, r->len) != "PONG") {
      err = Error("unexpected answer to PING");
    }
  }
  redisFree(c);
  return err;
}

}  // namespace platform::cache
