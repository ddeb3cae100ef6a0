/*
 * Opens a hiredis connection and runs commands on it one at a time. Connect parses the address,
 * dials and sets the time-out for later commands; Login then authenticates and picks the database.
 * Command is Write followed by ReadReply, and callers using the halves must read one reply per
 * command written, in order. The caller owns the context and frees it, also when Login fails.
 */
#include "platform/cache/link.h"

#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform::cache {

bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  // The last colon, since an IPv6 host has colons of its own: "[::1]:6379" splits into "::1" and
  // 6379.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const char* p = addr.data() + colon + 1;
  const char* end = addr.data() + addr.size();
  auto [stop, ec] = std::from_chars(p, end, port);
  // Checking stop rejects trailing characters such as "6379x"; an empty port already fails in
  // from_chars.
  if (ec != std::errc() || stop != end || port < 0 || port > 65535) return false;
  if (host.empty()) host = "127.0.0.1";
  return true;
}

std::string ContextError(const redisContext* c) {
  return c && c->errstr[0] ? std::string(c->errstr) : std::string("connection error");
}

bool TimedOut(const redisContext* c) {
  if (!c || c->err != REDIS_ERR_IO) return false;
  // The context keeps only the error's text, not its errno, so the text is compared with those of
  // the codes a time-out can leave.
  return std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0 ||
         std::strcmp(c->errstr, std::strerror(EWOULDBLOCK)) == 0 ||
         std::strcmp(c->errstr, std::strerror(ETIMEDOUT)) == 0 ||
         std::strcmp(c->errstr, std::strerror(EINPROGRESS)) == 0;
}

Error LinkError(const redisContext* c) {
  return Error(ContextError(c), TimedOut(c) ? ErrorCode::kTimedOut : ErrorCode::kUnreachable);
}

Dialed Connect(const std::string& conn, std::chrono::milliseconds timeout) {
  Dialed out;
  std::string host;
  int port = 0;
  if (!SplitHostPort(conn, host, port)) {
    out.err = Error("dial tcp " + conn + ": missing or bad port in address");
    return out;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder in microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (!c || c->err) {
    // Read before redisFree, because the text lives in the context; a null context gives
    // "connection error".
    const Error link = LinkError(c);
    out.err = Error("dial tcp " + conn + ": " + link.message(), link.code());
    if (c) redisFree(c);
    return out;
  }
  // A stopped server answers no command: each one waits at most tv, then the context has an
  // I/O error.
  redisSetTimeout(c, tv);
  out.c = c;
  return out;
}

bool Write(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    return false;
  }
  int done = 0;
  while (!done) {
    // One call may send only part of the buffer, so repeat until done is set.
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
  }
  return true;
}

ReplyPtr ReadReply(redisContext* c) {
  void* reply = nullptr;
  if (redisGetReply(c, &reply) != REDIS_OK) return ReplyPtr();
  return ReplyPtr(static_cast<redisReply*>(reply));
}

ReplyPtr Command(redisContext* c, const std::vector<std::string_view>& args) {
  if (!Write(c, args)) return ReplyPtr();
  return ReadReply(c);
}

Error Refusal(const redisReply& r) {
  // An error reply is still a complete answer, so the connection stays in step and usable.
  if (r.type == REDIS_REPLY_ERROR) return Error(std::string(r.str, r.len));
  return Error();
}

Error Login(redisContext* c, const Settings& s,
            const std::function<Error(const std::string& command)>& unanswered) {
  auto step = [&](const std::vector<std::string_view>& args) -> Error {
    ReplyPtr r = Command(c, args);
    if (!r) return unanswered(std::string(args[0]));
    return Refusal(*r);
  };
  if (!s.password.empty()) {
    // AUTH goes first because a server that requires a password refuses SELECT until then.
    if (Error e = step({"AUTH", s.password})) return e;
  }
  return step({"SELECT", std::to_string(s.db_num)});
}

}  // namespace platform::cache
