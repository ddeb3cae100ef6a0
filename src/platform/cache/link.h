#pragma once

// One connection to a Redis server, as a handle's pool and the one-off check both open and use
// it: the address, the dial with a time-out, one command, and the AUTH and SELECT every
// connection starts with. Internal to platform/cache.

#include <hiredis/hiredis.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"

namespace platform::cache {

struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

// "host:port" or "[v6]:port"; an empty host is 127.0.0.1. False on a missing or bad port.
bool SplitHostPort(const std::string& addr, std::string& host, int& port);

// The context's error text ("connection error" when it has none).
std::string ContextError(const redisContext* c);

// The context's I/O error is a read or write past the time-out (or a connect that timed out),
// not a refused or reset connection.
bool TimedOut(const redisContext* c);
// The context's I/O error as an error value: kTimedOut past the time-out, else kUnreachable.
Error LinkError(const redisContext* c);

// Connects to conn within timeout, which then bounds every command of the connection too.
// On failure c is null and err is "dial tcp <conn>: <why>", kTimedOut when the connect ran out
// of time.
struct Dialed {
  redisContext* c = nullptr;
  Error err;
};
Dialed Connect(const std::string& conn, std::chrono::milliseconds timeout);

// Sends one command (arguments binary-safe) and waits for its answer. Null when none came:
// the context's error says why and the connection is of no further use.
ReplyPtr Command(redisContext* c, const std::vector<std::string_view>& args);

// Command in two halves: Write sends it all (false on an I/O error, see ContextError), ReadReply
// waits for its answer (null when none came). In between the connection can wait while another
// one sends.
bool Write(redisContext* c, const std::vector<std::string_view>& args);
ReplyPtr ReadReply(redisContext* c);

// An error reply's text; no error for any other reply.
Error Refusal(const redisReply& r);

// AUTH (when the settings have a password), then SELECT of their database. A refusal gives the
// server's text; a command that got no answer gives unanswered(its name).
Error Login(redisContext* c, const Settings& s,
            const std::function<Error(const std::string& command)>& unanswered);

}  // namespace platform::cache
