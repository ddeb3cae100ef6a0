#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/error.h"
#include "platform/base/packed_groups.h"
#include "platform/cache/redis_cache.h"

namespace models {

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
  platform::DateTime CreateTime;
  platform::DateTime UpdateTime;

  static std::string TableName() { return "admin"; }
};

// "redis_Vesk_User_Admin": opened by Account_Init, never used afterwards.
extern platform::cache::RedisCache redisCache_Admin;

std::pair<Admin, platform::Error> Read_Admin_Byid(int64_t Id);
std::vector<Admin> Read_Admin_Tpid_List(int64_t CompanyID);

// Company id (t_pid) -> ids of its active administrators, highest first: what
// Read_Admin_Tpid_List gives, for every company at once. Packed: a few bytes per
// administrator, so the snapshot stays small at any number of companies.
class AdminIdsByCompany {
 public:
  // Companies must come in ascending id order, each once; false otherwise.
  bool Add(int64_t pid, const std::vector<int64_t>& ids) { return groups_.Add(pid, ids); }
  void Shrink() { groups_.Shrink(); }
  // The ids of company pid, highest first; empty for a company without administrators.
  std::vector<int64_t> Of(int64_t pid) const {
    std::vector<int64_t> ids;
    groups_.Find(pid, ids);
    return ids;
  }
  size_t companies() const { return groups_.size(); }
  size_t admins() const { return groups_.values(); }
  bool empty() const { return groups_.empty(); }

 private:
  platform::PackedGroups groups_;
};
// One statement over the whole table (t_pid has no index, so a per-company read walks it all).
// Rows without t_pid belong to no company and are left out.
std::pair<AdminIdsByCompany, platform::Error> Read_Admin_Active_All();

// Start of the account records: declares Admin, opens redisCache_Admin, declares Company,
// opens redisCache_Company.
void Account_Init();

}  // namespace models
