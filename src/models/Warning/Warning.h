#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/datetime.h"
#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"

namespace models {

// A warning and its processing journal T_Log.
struct Warning {
  int64_t Id = 0;
  int64_t T_pid = 0;
  int64_t T_tp = 0;
  std::string T_sn;
  std::string T_D_name;
  int64_t T_id = 0;
  std::string T_DS_name;
  std::string T_Remark;
  platform::DateTime T_Ut;
  platform::DateTime T_fUt;
  std::string T_Text;
  std::string T_Log;
  int64_t T_Msid = 0;
  int64_t T_State = 0;
  platform::DateTime CreateTime;
  platform::DateTime UpdateTime;

  static std::string TableName() { return "warning"; }
};

// The de-duplication marks, "redis_WarningNum"; opened by Warning_Init.
extern platform::cache::RedisCache redisCache_Warning;

// Inserts a copy of m (create_time and update_time from clock); the new id and no error, or 0
// and the (logged) error.
// The error keeps its number, so that a caller can tell an unreachable server.
std::pair<int64_t, platform::sql::SqlError> Add_Warning(
    const Warning& m, const platform::Clock& clock = platform::SystemNow);
// Updates the named fields (plus update_time, from clock) of the row r.Id; false on any error.
bool Update_Warning(const Warning& r, const std::vector<std::string>& cols,
                    const platform::Clock& clock = platform::SystemNow);
// The warning of company T_pid and type T_tp stamped exactly T_Ut, if there is one: one read
// through the indexes on t_pid and t_ut. The error is that of a failed read.
std::pair<std::optional<Warning>, platform::sql::SqlError> Read_Warning_At(
    int64_t T_pid, int64_t T_tp, const platform::DateTime& T_Ut);
// True means notify now (and the 30-minute mark is now set); false means already notified.
// One SET key 1 EX 1800 NX: of concurrent callers with one key exactly one gets true. A Redis
// failure gives true (no de-duplication).
// With along, its GET goes out at the same time (one wait for both answers).
bool Redis_WarningToAdmin_Num(const std::string& key, platform::cache::GetAlong* along = nullptr);

// Start of the warning records: declares Warning, WarningSand, WarningType, opens
// redisCache_Warning and starts the Read_WarningType_All task.
void Warning_Init();

}  // namespace models
