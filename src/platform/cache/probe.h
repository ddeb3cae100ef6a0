#pragma once

// A one-off Redis check for the configuration check and the health answer: its own connection
// with a connect and a command time-out, AUTH and SELECT as a handle does, then PING. Writes
// nothing.

#include <chrono>

#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"

namespace platform::cache {

Error Ping(const Settings& settings, std::chrono::milliseconds timeout);

}  // namespace platform::cache
