/*
 * Builds the configuration text from the conf Redis settings and opens handles with it, so that
 * handles opened here differ only in their key prefix.
 */
#include "models/Cache.h"

#include <chrono>

#include "conf/config.h"
#include "logs/LogPrintln.h"

namespace models {

std::string Cache_Config(std::string_view key) {
  return platform::cache::ConfigText(key, conf::Redis_address, conf::Redis_dbNum,
                                     conf::Redis_password, conf::Redis_sentinels,
                                     conf::Redis_master_name);
}

platform::Error Open_Cache(platform::cache::RedisCache& cache, std::string_view key) {
  // Logged before the open, so that a failure line follows the settings it concerns.
  logs::Println(platform::cache::ConfigTextForDisplay(
      key, conf::Redis_address, conf::Redis_dbNum, conf::Redis_sentinels, conf::Redis_master_name));
  platform::Error err = cache.Open(Cache_Config(key), std::chrono::seconds(conf::Redis_Timeout));
  if (err) logs::Println("failed to init redis", err);
  return err;
}

}  // namespace models
