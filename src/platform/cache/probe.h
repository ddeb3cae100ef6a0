#pragma once

// A one-off Redis check for the configuration check and the health answer: its own connection
// with a connect and a command time-out, AUTH and SELECT as a handle does, then PING. Writes
// nothing.

#include <chrono>
#include <string>

#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"

struct redisContext;

namespace platform::cache {

Error Ping(const Settings& settings, std::chrono::milliseconds timeout);

// The same check on one connection kept from one Ping to the next: dialled at the first, again
// after a failure, when the settings (or the Sentinels' master) change, or after kMaxIdle
// without a Ping. Not for concurrent use.
class Pinger {
 public:
  Pinger() = default;
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  static constexpr std::chrono::seconds kMaxIdle{60};

  Error Ping(const Settings& settings, std::chrono::milliseconds timeout);

 private:
  void Drop();
  redisContext* c_ = nullptr;
  std::string dialled_;  // the settings c_ was dialled and logged in with
  std::chrono::steady_clock::time_point used_{};
};

}  // namespace platform::cache
