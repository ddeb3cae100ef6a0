#pragma once

// The models' Redis handles all take the conf Redis settings, each under its own key prefix.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"

namespace models {

// The configuration text of a handle with the conf Redis settings under the prefix key.
std::string Cache_Config(std::string_view key);

// Opens a handle as the models' Init functions do: logs its configuration (without the
// password), opens it with the conf time-out and logs a failure as "failed to init redis
// <error>". The error is returned for a caller that must stop; the handle then fails its
// operations as on a Redis error.
platform::Error Open_Cache(platform::cache::RedisCache& cache, std::string_view key);

}  // namespace models
