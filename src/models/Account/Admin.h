#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"

namespace models {

using platform::DateTime;
using platform::Error;

struct Admin {
  int64_t Id = 0;
  std::string T_uuid;
  int64_t T_pid = 0;
  std::string T_pids;
  int64_t T_power = 0;
  std::string T_user;
  std::string T_pass;
  std::string T_name;
  std::string T_phone;
  std::string T_mail;
  std::string T_wx;
  int64_t T_State = 0;
  DateTime CreateTime;
  DateTime UpdateTime;

  static std::string TableName() { return "admin"; }
};

// "redis_Vesk_User_Admin": opened by Account_Init, never used afterwards.
extern platform::cache::RedisCache redisCache_Admin;

std::pair<Admin, Error> Read_Admin_Byid(int64_t Id);
std::vector<Admin> Read_Admin_Tpid_List(int64_t CompanyID);

// Start of the account records: declares Admin, opens redisCache_Admin, declares Company,
// opens redisCache_Company.
void Account_Init();

}  // namespace models
