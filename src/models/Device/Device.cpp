#include "models/Device/Device.h"

#include <cstdlib>
#include <iostream>

#include "models/Cache.h"
#include "models/Device/DeviceSchema.h"

namespace models {

// Opened first at start-up and never used afterwards: it decides whether the service starts.
platform::cache::RedisCache redisCache_Device;

void Device_Init(int exit_status) {
  platform::orm::Declare(DeviceModel());
  if (Open_Cache(redisCache_Device, "redis_Device")) {
    std::cerr << "failed to init redis" << std::endl;
    std::exit(exit_status);
  }
}

}  // namespace models
