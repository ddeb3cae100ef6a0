#pragma once

#include <cstdint>
#include <string>

#include "platform/base/datetime.h"
#include "platform/cache/redis_cache.h"

namespace models {

// Declared and created only; its cache handle is opened at start-up and never used.
struct Device {
  std::string T_sn;
  int64_t T_pid = 0;
  std::string T_devName;
  int64_t T_protocol = 0;
  std::string T_mqttid;
  platform::DateTime T_VerifyTime;
  platform::DateTime T_CalibrationTime;
  platform::DateTime T_PatrolTime;
  int64_t T_ist = 0;
  int64_t T_ish = 0;
  int64_t T_Dattery = 0;
  std::string T_Site;
  int64_t T_monitor = 0;
  int64_t T_online = 0;
  int64_t T_online_s = 0;
  int64_t T_State = 0;
  std::string T_model;
  std::string T_sver;
  std::string T_hver;
  std::string T_imei;
  std::string T_iccid;
  std::string T_rssi;
  platform::DateTime CreateTime;
  platform::DateTime UpdateTime;

  static std::string TableName() { return "device"; }
};

// "redis_Device": opened by Device_Init, never used afterwards.
extern platform::cache::RedisCache redisCache_Device;

// Start of the device records: declares Device, opens redisCache_Device (ends the process with
// exit_status when that fails; the service's is 2).
void Device_Init(int exit_status = 2);

}  // namespace models
