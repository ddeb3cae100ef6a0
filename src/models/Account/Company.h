#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/error.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"

namespace models {

struct Company {
  int64_t Id = 0;
  int64_t T_mid = 0;
  std::string T_name;
  std::string T_key;
  float T_money = 0;  // balance in yuan, single precision
  int64_t T_State = 0;
  platform::DateTime CreateTime;
  platform::DateTime UpdateTime;

  static std::string TableName() { return "company"; }
};

// The company copies, "redis_Company"; opened by Account_Init.
extern platform::cache::RedisCache redisCache_Company;

// The JSON text of the cached copy, and its lenient reading.
std::pair<std::string, platform::Error> Company_ToJson(const Company& r);
Company Company_FromJson(const std::string& text);

platform::Error Redis_Company_Set(const Company& r);
std::pair<Company, bool> Redis_Company_Get(const std::string& key);
bool Update_Company(const Company& m, const std::vector<std::string>& cols);
std::vector<Company> Read_Company_All();
// The same list, with the query's error (Read_Company_All gives an empty list and no sign of it);
// the charging run must tell a failed read from a night without companies, and a server that
// is unreachable from a refused statement.
std::pair<std::vector<Company>, platform::sql::SqlError> Read_Company_All_Checked();
// The active companies in pages, in ID order: at most limit of those whose ID is above
// after_id. Read page after page (after_id = the last ID of the page before, kBeforeAnyCompanyId
// for the first), they are the list Read_Company_All gives, without ever holding all of it.
// Below every ID the column can hold: IDs of zero and below are companies too.
inline constexpr int64_t kBeforeAnyCompanyId = std::numeric_limits<int64_t>::min();
std::pair<std::vector<Company>, platform::sql::SqlError> Read_Company_Page(int64_t after_id,
                                                                           int64_t limit);
std::pair<Company, platform::Error> Read_Company_id(int64_t Id);
// Read_Company_id in two halves, so that the copy's GET can go out along with another command:
// the GET (not sent yet), then the reading given its answer (copy.value): the copy when there
// was one, else the row.
platform::cache::GetAlong Company_Copy_Get(int64_t Id);
std::pair<Company, platform::Error> Read_Company_id(int64_t Id,
                                                    const platform::cache::GetAlong& copy);

// After a balance was written whose copy could not be refreshed: deletes the copy, so that a
// reader falls back to the row instead of an old balance for up to 24 h. A copy that cannot be
// deleted either (Redis down) is remembered and deleted by Redis_Company_DropPending.
// True when the copy is gone now.
bool Redis_Company_Drop(int64_t Id);
// Retries the deletion of every remembered copy; the ids still left (Redis still failing).
std::vector<int64_t> Redis_Company_DropPending();

}  // namespace models
