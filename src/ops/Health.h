#pragma once

// Whether the servers the service lives on answer: MySQL and Redis on connections of their
// own (so a full pool or a hung pooled link cannot fake an answer), NATS on the service's
// connection.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"

namespace ops {

struct Health {
  bool ok = false;
  std::string text;  // "ok\n", else one "<server>: <error>" line per server that fails
};

// All three are asked at once; each answer waits at most timeout. MySQL and Redis on one
// connection each, kept from one check to the next (dialled again after a failure, when the
// settings change or after a minute without a check). One check at a time: a caller that comes
// while one runs waits for it.
Health Health_Check(std::chrono::milliseconds timeout);

// What /healthz answers: the last check while it is younger than kHealthKept, else a new one
// (callers meanwhile wait for it and share its answer). However many ask, the servers are
// asked at most once per check and kept second.
inline constexpr std::chrono::seconds kHealthKept{1};
Health Health_Answer(std::chrono::milliseconds timeout);

// Checks made since the process started (for tests).
int64_t Health_Checks();

// The Redis server as the configuration names it (the same reading the service makes); the
// MySQL one is models::Mysql_Options().
platform::cache::Settings Redis_Settings();

}  // namespace ops
