#pragma once

// Whether the servers the service lives on answer: MySQL and Redis on connections of their
// own (so a full pool or a hung pooled link cannot fake an answer), NATS on the service's
// connection.

#include <chrono>
#include <string>

#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"

namespace ops {

struct Health {
  bool ok = false;
  std::string text;  // "ok\n", else one "<server>: <error>" line per server that fails
};

// All three are asked at once; each answer waits at most timeout.
Health Health_Check(std::chrono::milliseconds timeout);

// The Redis server as the configuration names it (the same reading the service makes); the
// MySQL one is models::Mysql_Options().
platform::cache::Settings Redis_Settings();

}  // namespace ops
