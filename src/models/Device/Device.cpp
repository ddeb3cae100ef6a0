#include "models/Device/Device.h"

#include <cstdlib>
#include <iostream>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Device/DeviceSchema.h"

namespace models {

// Opened first at start-up and never used afterwards: it decides whether the service starts.
platform::cache::RedisCache redisCache_Device;

void Device_Init(int exit_status) {
  namespace cache = platform::cache;
  platform::orm::Declare(DeviceModel());
  logs::Println(
      cache::ConfigTextForDisplay("redis_Device", conf::Redis_address, conf::Redis_dbNum));
  if (platform::Error err =
          redisCache_Device.Open(cache::ConfigText("redis_Device", conf::Redis_address,
                                                   conf::Redis_dbNum, conf::Redis_password),
                                 std::chrono::seconds(conf::Redis_Timeout))) {
    logs::Println("failed to init redis", err);
    std::cerr << "failed to init redis" << std::endl;
    std::exit(exit_status);
  }
}

}  // namespace models
