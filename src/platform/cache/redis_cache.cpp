/*
 * Runs key-value cache commands against Redis over a pool of reusable hiredis connections, to a
 * fixed address or to the master that Sentinels name. Open parses the JSON configuration and
 * proves it by dialling once; until that has succeeded, Send refuses commands. A command passes
 * through Send, which takes or dials a connection and writes, then Answer, which reads the reply
 * and normally returns the connection to the pool. The pool and the remembered master address each
 * have their own mutex, and neither is held while waiting for the network. Failed commands are
 * also recorded in a counter shared by the whole process.
 */
#include "platform/cache/redis_cache.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/cache/link.h"
#include "platform/text/json.h"
#include "platform/text/split.h"

namespace platform::cache {
namespace {

// Serves both as the silence before the first TCP probe and as the gap between later probes.
constexpr int kKeepAliveSeconds = 300;

// Expects out to begin with the opening brace: a size above 1 means a member is already there and
// a comma is due.
void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out.push_back(',');
  text::AppendJsonString(out, name);
  out.push_back(':');
  text::AppendJsonString(out, value);
}

// The configuration text's members in their order; the display form has no password.
std::string ConfigObject(std::string_view key, std::string_view conn, std::string_view db_num,
                         std::optional<std::string_view> password, std::string_view sentinels,
                         std::string_view master_name) {
  std::string out = "{";
  AppendMember(out, "key", key);
  AppendMember(out, "conn", conn);
  AppendMember(out, "dbNum", db_num);
  if (password) AppendMember(out, "password", *password);
  if (!sentinels.empty()) {
    // A master name without Sentinels is left out of the text, since it would have no use.
    AppendMember(out, "sentinels", sentinels);
    AppendMember(out, "masterName", master_name);
  }
  out.push_back('}');
  return out;
}

// Go-like Atoi: optional sign, decimal digits, nothing else.
int64_t ParseDbNum(std::string_view s) {
  int64_t v = 0;
  std::string_view digits = s;
  // std::from_chars takes a minus sign but no plus, so one plus is removed first: "+5" gives 5,
  // while "++5" gives 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed and fit in 64 bits: "12a" stops after 12 and so gives 0, as
  // does an overflowing number.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

// Best effort: the results of setsockopt are ignored, so a socket that refuses an option is still
// used.
void EnableKeepAlive(int fd) {
  int on = 1;
  int secs = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

std::atomic<uint64_t> g_failures{0};
Mutex g_last_failure_mu;
Error g_last_failure GUARDED_BY(g_last_failure_mu);

// The error is stored before the count rises, and FailuresSoFar reads them in the opposite order.
// A reader that sees a failure counted therefore gets that failure's error or a later one, not one
// from before it.
void NoteFailure(const Error& err) {
  {
    MutexLock lock(g_last_failure_mu);
    g_last_failure = err;
  }
  g_failures.fetch_add(1);
}

}  // namespace

Failures FailuresSoFar() {
  Failures f;
  f.count = g_failures.load();
  MutexLock lock(g_last_failure_mu);
  f.last = g_last_failure;
  return f;
}

uint64_t FailureCount() { return g_failures.load(); }

// Tries the Sentinels one after another and collects a reason from each that fails, so the final
// error explains them all. The time-out applies to each Sentinel, so several dead ones add up.
std::pair<std::string, Error> MasterAddress(const Settings& s, std::chrono::milliseconds timeout) {
  if (s.sentinels.empty()) return {s.conn, Error()};
  std::string why;
  for (const std::string& sentinel : s.sentinels) {
    Dialed d = Connect(sentinel, timeout);
    if (d.err) {
      why += (why.empty() ? "" : "; ") + d.err.message();
      continue;
    }
    ReplyPtr r = Command(d.c, {"SENTINEL", "get-master-addr-by-name", s.master_name});
    std::string addr;
    if (!r) {
      why += (why.empty() ? "" : "; ") + sentinel + ": " + ContextError(d.c);
    } else if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
               r->element[0]->type == REDIS_REPLY_STRING &&
               r->element[1]->type == REDIS_REPLY_STRING) {
      std::string host(r->element[0]->str, r->element[0]->len);
      // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with "6379"
      // becomes "[::1]:6379".
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      addr = host + ":" + std::string(r->element[1]->str, r->element[1]->len);
    } else {
      why += (why.empty() ? "" : "; ") + sentinel + ": no master named " + s.master_name;
    }
    redisFree(d.c);
    if (!addr.empty()) return {addr, Error()};
  }
  return {"", Error("redis: no Sentinel named the master " + s.master_name + ": " + why)};
}

std::string ConfigText(std::string_view key, std::string_view conn, std::string_view db_num,
                       std::string_view password, std::string_view sentinels,
                       std::string_view master_name) {
  return ConfigObject(key, conn, db_num, password, sentinels, master_name);
}

std::string ConfigTextForDisplay(std::string_view key, std::string_view conn,
                                 std::string_view db_num, std::string_view sentinels,
                                 std::string_view master_name) {
  // A "pass@host" address carries the password too; show only the host part.
  std::string_view shown = conn;
  bool scheme = shown.substr(0, 8) == "redis://";
  if (scheme) shown.remove_prefix(8);
  std::string host;
  if (auto at = shown.find('@'); at != std::string_view::npos) shown.remove_prefix(at + 1);
  host = scheme ? "redis://" + std::string(shown) : std::string(shown);
  return ConfigObject(key, host, db_num, std::nullopt, sentinels, master_name);
}

std::pair<Settings, Error> ParseConfigText(const std::string& text) {
  Settings s;
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into an Error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {s, Error("redis: configuration is not a JSON object")};
  }
  // Gives nullopt only for an absent member, so callers can tell absent from empty. Integers
  // become decimal text, which lets "dbNum" be 3 or "3"; other types count as an empty string.
  auto member = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    return std::string();
  };
  auto conn = member("conn");
  if (!conn) return {s, Error("redis: configuration has no conn key")};
  s.key = member("key").value_or("");
  s.password = member("password").value_or("");
  s.db_num = ParseDbNum(member("dbNum").value_or(""));
  std::string c = *conn;
  if (c.rfind("redis://", 0) == 0) c.erase(0, 8);
  if (auto at = c.find('@'); at != std::string::npos) {
    s.password = c.substr(0, at);
    c.erase(0, at + 1);
  }
  s.conn = c;
  const std::string sentinels = member("sentinels").value_or("");
  for (std::string_view item : text::SplitList(sentinels)) s.sentinels.emplace_back(item);
  s.master_name = member("masterName").value_or("");
  return {s, Error()};
}

// r is null when no answer was read. When the server answered with a refusal, both r and err are
// set, which lets ReadOnly examine the refusal itself.
struct RedisCache::Reply {
  ReplyPtr r;
  Error err;
};

RedisCache::RedisCache(Clock clock) : clock_(std::move(clock)) {}

// Frees only the idle connections. One taken by a running command is not in the deque, so all
// commands must have ended before the handle is destroyed.
RedisCache::~RedisCache() {
  for (auto& i : idle_) redisFree(i.c);
}

Error RedisCache::Open(const std::string& config_text, std::chrono::milliseconds timeout) {
  // Set before the first dial, because Dial passes it to Connect.
  timeout_ = timeout > std::chrono::milliseconds::zero() ? timeout : kDefaultTimeout;
  usable_ = false;
  {
    MutexLock lock(mu_);
    // Idle connections from an earlier Open were made with the previous settings and must not
    // serve the new ones.
    for (auto& i : idle_) redisFree(i.c);
    idle_.clear();
  }
  auto [s, err] = ParseConfigText(config_text);
  if (err) return err;
  settings_ = s;
  auto [c, dial_err] = Take();
  if (dial_err) return dial_err;
  // The connection has passed dialling and login, so it is kept for the first command. The handle
  // becomes usable only after this, once the settings are complete.
  Give(c);
  usable_ = true;
  return Error();
}

// Stores raw clock ticks, the same unit Send compares with. After a time-out at second 100,
// commands are refused until second 130, when the next one tries the server again.
void RedisCache::Hung() const {
  hung_until_.store((clock_() + kHungPause).time_since_epoch().count());
}

std::pair<std::string, Error> RedisCache::Address() const {
  if (settings_.sentinels.empty()) return {settings_.conn, Error()};
  {
    MutexLock lock(master_mu_);
    if (!master_.empty()) return {master_, Error()};
  }
  // Asked without the lock, so a slow Sentinel does not block other threads. Two threads may ask
  // at once, and the later answer is kept. A failure is not remembered, so the next call asks
  // again.
  auto [addr, err] = MasterAddress(settings_, timeout_);
  if (!err) {
    MutexLock lock(master_mu_);
    master_ = addr;
  }
  return {addr, err};
}

void RedisCache::ForgetMaster() {
  if (settings_.sentinels.empty()) return;
  {
    MutexLock lock(master_mu_);
    master_.clear();
  }
  std::deque<Idle> drop;
  {
    MutexLock lock(mu_);
    // The connections are swapped out under the lock and closed after it, which keeps the lock
    // short. They lead to the address just forgotten, so none may be reused.
    drop.swap(idle_);
  }
  for (auto& i : drop) redisFree(i.c);
}

// Without Sentinels this is false even for a READONLY answer, since there is no other master to
// look up and a retry would be pointless.
bool RedisCache::ReadOnly(const Reply& r) const {
  return !settings_.sentinels.empty() && r.r && r.r->type == REDIS_REPLY_ERROR &&
         std::string_view(r.r->str, r.r->len).starts_with("READONLY");
}

std::pair<redisContext*, Error> RedisCache::Dial() {
  auto [addr, addr_err] = Address();
  if (addr_err) return {nullptr, addr_err};
  Dialed d = Connect(addr, timeout_);
  if (d.err && !settings_.sentinels.empty()) {
    // The master the Sentinels named may be gone since: ask them once more.
    ForgetMaster();
    auto [again, again_err] = Address();
    if (again_err) return {nullptr, again_err};
    // Dials again only if the Sentinels now name a different address; the same one has just
    // failed, and trying it again could cost a second time-out.
    if (again != addr) d = Connect(again, timeout_);
  }
  if (d.err) {
    if (d.err.Is(ErrorCode::kTimedOut)) Hung();
    return {nullptr, d.err};
  }
  redisContext* c = d.c;
  // Counted as soon as the link is up, so a connection whose login is then refused is included.
  dials_.fetch_add(1);
  EnableKeepAlive(c->fd);
  if (Error e = Login(c, settings_, [&](const std::string&) {
        if (TimedOut(c)) Hung();
        return LinkError(c);
      })) {
    redisFree(c);
    return {nullptr, e};
  }
  return {c, Error()};
}

std::pair<redisContext*, Error> RedisCache::Take() {
  {
    MutexLock lock(mu_);
    TimePoint now = clock_();
    // Connections are returned at the front, so the longest idle stand at the back and the loop
    // can stop at the first one still fresh. With a limit of 180 seconds, one returned at second
    // 100 is closed by a Take after second 280.
    while (!idle_.empty() && idle_.back().since + kIdleTimeout < now) {
      redisFree(idle_.back().c);
      idle_.pop_back();
    }
    if (!idle_.empty()) {
      // While held, the oldest first: every connection of the holds stays in use, and none
      // idles past kIdleTimeout to be dialled again at the next burst of a long run.
      const bool oldest = held_idle_ > 0;
      redisContext* c = oldest ? idle_.back().c : idle_.front().c;
      if (oldest) {
        idle_.pop_back();
      } else {
        idle_.pop_front();
      }
      return {c, Error()};
    }
  }
  // Reached with the lock released, so a slow connect does not hold up threads that could reuse or
  // return a connection.
  return Dial();
}

void RedisCache::Give(redisContext* c) {
  // A hiredis context that has recorded an error cannot be used again, so it is closed rather than
  // pooled.
  if (c->err) {
    redisFree(c);
    return;
  }
  MutexLock lock(mu_);
  idle_.push_front({c, clock_()});
  // Without holds, returning a fourth connection closes the oldest of the four; with a hold of 8,
  // up to eight stay.
  if (idle_.size() > std::max(kMaxIdle, held_idle_)) {
    redisFree(idle_.back().c);
    idle_.pop_back();
  }
}

void RedisCache::HoldIdle(std::size_t n) {
  MutexLock lock(mu_);
  held_idle_ += n;
}

void RedisCache::ReleaseIdle(std::size_t n) {
  MutexLock lock(mu_);
  // The min keeps the unsigned sum from wrapping below zero. After holds of 5 and 5, releasing 5
  // trims the pool to 5, and releasing the other 5 trims it to kMaxIdle, 3.
  held_idle_ -= std::min(n, held_idle_);
  while (idle_.size() > std::max(kMaxIdle, held_idle_)) {
    redisFree(idle_.back().c);
    idle_.pop_back();
  }
}

std::size_t RedisCache::IdleCount() const {
  MutexLock lock(mu_);
  return idle_.size();
}

// The colon is added even to an empty prefix, so "k" becomes ":k". Callers keep the result in a
// local variable because the command arguments are only views into it.
std::string RedisCache::FullKey(std::string_view key) const {
  std::string k = settings_.key;
  k.push_back(':');
  k.append(key);
  return k;
}

// While c is set, its holder owns the connection and must read every answer due on it before
// giving it back; otherwise the next command would read an answer that is not its own.
struct RedisCache::Sent {
  redisContext* c = nullptr;
  Reply failed;
};

RedisCache::Reply RedisCache::Do(const std::vector<std::string_view>& args) {
  Reply r = Answer(Send(args));
  // A master demoted to replica refused the command without running it: once more on the
  // master the Sentinels name now.
  if (ReadOnly(r)) r = Answer(Send(args));
  return r;
}

RedisCache::Sent RedisCache::Send(const std::vector<std::string_view>& args) {
  Sent out;
  if (!usable_) {
    out.failed.err = Error("redis: cache handle was not opened");
    NoteFailure(out.failed.err);
    return out;
  }
  if (clock_().time_since_epoch().count() < hung_until_.load()) {
    out.failed.err =
        Error("redis: " + settings_.conn + " did not answer within the time-out; skipped",
              ErrorCode::kTimedOut);
    NoteFailure(out.failed.err);
    return out;
  }
  auto [c, err] = Take();
  if (err) {
    out.failed.err = err;
    NoteFailure(out.failed.err);
    return out;
  }
  if (!Write(c, args)) {
    // The error is taken from the context before Give, which may free it.
    out.failed.err = LinkError(c);
    if (TimedOut(c)) Hung();
    NoteFailure(out.failed.err);
    Give(c);
    return out;
  }
  out.c = c;
  return out;
}

RedisCache::Reply RedisCache::Answer(Sent sent, bool give) {
  // Send has already recorded this failure, so it is passed on without being counted twice.
  if (!sent.c) return std::move(sent.failed);
  redisContext* c = sent.c;
  Reply out;
  out.r = ReadReply(c);
  if (!out.r) {
    out.err = LinkError(c);
    if (TimedOut(c)) Hung();
  } else {
    out.err = Refusal(*out.r);
  }
  if (out.err) NoteFailure(out.err);
  // When the connection is returned here, that comes before ForgetMaster, so a connection to a
  // demoted master is dropped with the other idle ones instead of staying in the pool.
  if (give) Give(c);
  if (!out.r || ReadOnly(out)) ForgetMaster();
  return out;
}

Error RedisCache::Put(std::string_view key, std::string_view value,
                      std::chrono::duration<double> expiry) {
  std::string k = FullKey(key);
  // The cast drops fractions: 90.7 seconds is sent as "90". Anything below one second becomes "0",
  // which Redis refuses as an expiry, so the call returns an error.
  std::string secs =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry).count());
  if (!settings_.sentinels.empty()) return Replicated({"SETEX", k, secs, value});
  Reply r = Do({"SETEX", k, secs, value});
  return r.err;
}

Error RedisCache::Replicated(const std::vector<std::string_view>& args) {
  // Replication is asynchronous: a write the master did not pass on before it died is gone
  // after the failover, and an older value is back. Only a replica's acknowledgement makes it
  // a write that holds; a master without replicas has nobody to be replaced by. WAIT counts
  // the writes of its own connection, so all three go on one, in one round trip.
  const std::string ms = std::to_string(std::min<int64_t>(timeout_.count(), 1000));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Sent sent = Send(args);
    if (!sent.c) return sent.failed.err;
    redisContext* c = sent.c;
    if (!Write(c, {"WAIT", "1", ms}) || !Write(c, {"ROLE"})) {
      Error err = LinkError(c);
      Give(c);
      ForgetMaster();
      NoteFailure(err);
      return err;
    }
    // Redis answers in the order of the commands, so the write's reply comes first. The connection
    // is kept, because the answers to WAIT and ROLE are still to be read from it.
    Reply write = Answer(Sent{c, {}}, /*give=*/false);
    ReplyPtr wait = ReadReply(c);
    ReplyPtr role = wait ? ReadReply(c) : ReplyPtr();
    Error link = role ? Error() : LinkError(c);
    Give(c);
    if (link) {
      ForgetMaster();
      NoteFailure(link);
      return link;
    }
    if (ReadOnly(write)) continue;
    if (write.err) return write.err;
    // WAIT answers with the number of replicas that have the write. The third element of a
    // master's ROLE answer lists its replicas, so an empty list means nobody could acknowledge.
    // WAIT 0 with an empty list succeeds; WAIT 0 with a replica listed fails, although the master
    // itself holds the write.
    const bool acknowledged = wait->type == REDIS_REPLY_INTEGER && wait->integer >= 1;
    const bool alone = role->type == REDIS_REPLY_ARRAY && role->elements >= 3 &&
                       role->element[2]->type == REDIS_REPLY_ARRAY &&
                       role->element[2]->elements == 0;
    if (acknowledged || alone) return Error();
    Error err("redis: no replica acknowledged the write within " + ms + " ms");
    NoteFailure(err);
    return err;
  }
  return Error("redis: the master answered READONLY twice");
}

std::pair<bool, Error> RedisCache::PutIfAbsent(std::string_view key, std::string_view value,
                                               std::chrono::duration<double> expiry,
                                               GetAlong* along) {
  std::string k = FullKey(key);
  std::string secs =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry).count());
  // One command sets both value and expiry, so a mark cannot be left without an expiry. Unlike
  // Put, this does not wait for a replica, even with Sentinels.
  Sent set = Send({"SET", k, value, "EX", secs, "NX"});
  Reply r;
  if (along) {
    RedisCache& other = *along->cache;
    const std::string get_key = other.FullKey(along->key);
    Sent get = other.Send({"GET", get_key});
    r = Answer(std::move(set));
    // The GET's answer is read whatever the SET gave: a connection must not go back to its
    // pool with an answer unread.
    along->value = other.GetValue(other.Answer(std::move(get)));
  } else {
    r = Answer(std::move(set));
  }
  // Refused unrun by a demoted master: the mark goes to the new one.
  if (ReadOnly(r)) r = Answer(Send({"SET", k, value, "EX", secs, "NX"}));
  // Only the SET decides the result. A failed GET merely leaves along->value empty, and a GET that
  // worked keeps its value even when the SET failed.
  if (r.err) return {false, r.err};
  // "OK" when set; a nil reply when the key exists.
  return {r.r && r.r->type == REDIS_REPLY_STATUS, Error()};
}

std::optional<std::string> RedisCache::Get(std::string_view key) {
  std::string k = FullKey(key);
  return GetValue(Do({"GET", k}));
}

std::optional<std::string> RedisCache::GetValue(const Reply& r) const {
  if (r.err || !r.r || r.r->type != REDIS_REPLY_STRING) return std::nullopt;
  // Copied by length, so values containing zero bytes survive whole.
  return std::string(r.r->str, r.r->len);
}

bool RedisCache::IsExist(std::string_view key) {
  std::string k = FullKey(key);
  Reply r = Do({"EXISTS", k});
  // A failure looks the same as a missing key here; a caller that must tell them apart can compare
  // FailureCount, which other handles also raise.
  return !r.err && r.r && r.r->type == REDIS_REPLY_INTEGER && r.r->integer != 0;
}

Error RedisCache::Delete(std::string_view key) {
  std::string k = FullKey(key);
  if (!settings_.sentinels.empty()) return Replicated({"DEL", k});
  Reply r = Do({"DEL", k});
  return r.err;
}

}  // namespace platform::cache
