#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"

struct redisContext;

namespace platform::cache {

// What one handle is configured with; idle limit and idle time-out are fixed.
struct Settings {
  std::string key;   // prefix of every key on the server
  std::string conn;  // host:port
  int64_t db_num = 0;
  std::string password;  // empty: no AUTH
  // Redis Sentinel: when set, the master's address is asked of these Sentinels ("host:port",
  // the first that answers) under master_name, instead of taking conn, and asked again after a
  // broken link or a READONLY answer (the master was replaced; the old one became a replica).
  std::vector<std::string> sentinels;
  std::string master_name;
};

// The address of the master named s.master_name, asked of s.sentinels in order (each within
// timeout); s.conn when no Sentinel is set.
std::pair<std::string, Error> MasterAddress(const Settings& s, std::chrono::milliseconds timeout);

// How long a connect or a command may wait for the server before it fails like a broken link
// (the connection is then closed, not kept).
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// After a connect or command got no answer within the time-out (a hung server), the handle
// fails its commands at once for this long, then tries the server again: a run does not wait
// the time-out on every command of every company.
inline constexpr std::chrono::seconds kHungPause{30};

inline constexpr std::size_t kMaxIdle = 3;
inline constexpr std::chrono::seconds kIdleTimeout{180};

// {"key":..,"conn":..,"dbNum":..,"password":..}, every value JSON-escaped so a quote or a
// backslash in a setting cannot change the meaning of the text.
// With sentinels ("host:port,...") set, also "sentinels" and "masterName" members after them.
std::string ConfigText(std::string_view key, std::string_view conn, std::string_view db_num,
                       std::string_view password, std::string_view sentinels = {},
                       std::string_view master_name = {});
// The same text for logs and consoles: no "password" member, and no "pass@" part in "conn".
std::string ConfigTextForDisplay(std::string_view key, std::string_view conn,
                                 std::string_view db_num, std::string_view sentinels = {},
                                 std::string_view master_name = {});
// Reads a configuration text: "redis://" stripped once from the front of "conn", "pass@host"
// splits off the password, a "dbNum" that is not an integer gives 0, "sentinels" split at
// commas.
std::pair<Settings, Error> ParseConfigText(const std::string& text);

// Every command of every handle that failed (connection, server refusal, handle not opened)
// since the process started, and the error of the latest one. Callers that log failures once
// per unit of work compare counts from its start.
struct Failures {
  uint64_t count = 0;
  Error last;
};
Failures FailuresSoFar();
uint64_t FailureCount();

class RedisCache;

// A GET on another handle, sent together with a command of this one (RedisCache::PutIfAbsent):
// both go out before either answer is waited for, one wait instead of two. value as Get gives.
struct GetAlong {
  RedisCache* cache = nullptr;
  std::string key;
  std::optional<std::string> value;
};

// A Redis key-value cache bound to one key prefix, with its own connection pool:
// taking closes idle connections idle longer than kIdleTimeout, then reuses the most recently
// returned one (while held, the oldest), else dials (no limit, no waiting); returning closes a
// connection that saw an I/O error, else keeps it in front and closes the oldest beyond
// kMaxIdle (or the holds).
// Safe for concurrent use once opened; Open itself runs once at start-up.
class RedisCache {
 public:
  explicit RedisCache(Clock clock = SystemNow);
  ~RedisCache();
  RedisCache(const RedisCache&) = delete;
  RedisCache& operator=(const RedisCache&) = delete;

  // Sets the handle up from a configuration text and dials one connection (kept idle).
  // On failure the handle stays unusable: operations then fail as on a Redis error.
  // timeout bounds every connect and command of the handle (0 or less: kDefaultTimeout).
  Error Open(const std::string& config_text, std::chrono::milliseconds timeout = kDefaultTimeout);
  bool usable() const { return usable_.load(); }
  const Settings& settings() const { return settings_; }

  // SETEX prefix:key <whole seconds, fractions dropped> value. With Sentinels, Put and Delete
  // succeed only once a replica has the write too (WAIT 1, within the time-out, at most 1 s):
  // a write that a failover would undo is reported as failed.
  Error Put(std::string_view key, std::string_view value, std::chrono::duration<double> expiry);
  // SET prefix:key value EX <whole seconds> NX: true when this call set it, false when the key
  // was there already; the error of the connection or the server otherwise (then false).
  // With along, its GET goes out on a connection of along->cache right after the SET.
  std::pair<bool, Error> PutIfAbsent(std::string_view key, std::string_view value,
                                     std::chrono::duration<double> expiry,
                                     GetAlong* along = nullptr);
  // GET prefix:key; nothing on a missing key and on any error.
  std::optional<std::string> Get(std::string_view key);
  // EXISTS prefix:key != 0; false on any error.
  bool IsExist(std::string_view key);
  // DEL prefix:key (a missing key is no error). Allowed by a server out of memory.
  Error Delete(std::string_view key);

  std::size_t IdleCount() const;
  // Connections dialled since the handle was made (Open's included).
  uint64_t Dials() const { return dials_.load(); }

  // While held, the idle limit is the sum of the holds when that exceeds kMaxIdle: a run of n
  // workers keeps the connections it uses instead of dialling again whenever more than
  // kMaxIdle commands end together. Held connections are reused oldest first, so that in a run
  // whose commands seldom overlap none idles out. Release closes the oldest beyond kMaxIdle.
  void HoldIdle(std::size_t n);
  void ReleaseIdle(std::size_t n);

  // Forgets a time-out seen (kHungPause): the next command tries the server again. For a caller
  // about to do recovery work that must not be skipped while the server may be back.
  void Recheck() { hung_until_.store(0); }

 private:
  struct Idle {
    redisContext* c;
    TimePoint since;
  };
  struct Reply;
  // A command written to a taken connection (c), its answer not read yet; or the failure that
  // kept it from being sent (c null).
  struct Sent;

  std::pair<redisContext*, Error> Take();
  void Give(redisContext* c);
  std::pair<redisContext*, Error> Dial();
  // Sends one command on a pooled connection.
  Reply Do(const std::vector<std::string_view>& args);
  // With Sentinels: the write args, then WAIT on the same connection for a replica to have it.
  Error Replicated(const std::vector<std::string_view>& args);
  Sent Send(const std::vector<std::string_view>& args);
  // Reads the answer of sent; the connection goes back to the pool unless give is false.
  Reply Answer(Sent sent, bool give = true);
  std::optional<std::string> GetValue(const Reply& r) const;
  std::string FullKey(std::string_view key) const;

  // Notes a time-out: commands fail at once until clock_() + kHungPause.
  void Hung() const;
  // Sentinel: the master's address (asked when not known), and forgetting it (with the idle
  // connections to it) once it broke a link or answered READONLY.
  std::pair<std::string, Error> Address() const;
  void ForgetMaster();
  bool ReadOnly(const Reply& r) const;

  Clock clock_;
  Settings settings_;
  mutable std::atomic<int64_t> hung_until_{0};  // clock_ ticks since the epoch; 0: not hung
  std::chrono::milliseconds timeout_ = kDefaultTimeout;  // written by Open before use
  std::atomic<bool> usable_{false};
  mutable Mutex mu_;
  std::deque<Idle> idle_ GUARDED_BY(mu_);  // front = most recently returned
  std::size_t held_idle_ GUARDED_BY(mu_) = 0;
  mutable std::atomic<uint64_t> dials_{0};
  mutable Mutex master_mu_;
  mutable std::string master_ GUARDED_BY(master_mu_);  // Sentinel: "" until asked
};

}  // namespace platform::cache
