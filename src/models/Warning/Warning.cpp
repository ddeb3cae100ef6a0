#include "models/Warning/Warning.h"

#include <thread>

#include "logs/LogPrintln.h"
#include "models/Cache.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"

namespace models {

using platform::DateTime;
using platform::Error;

// Opened by Warning_Init; used by Redis_WarningToAdmin_Num.
platform::cache::RedisCache redisCache_Warning;

namespace {
constexpr auto kNoticeMarkExpiry = std::chrono::seconds(1800);
}

std::pair<int64_t, platform::sql::SqlError> Add_Warning(const Warning& m,
                                                        const platform::Clock& clock) {
  auto [id, err] = platform::orm::Insert(DB(), WarningModel(), m, clock);
  if (err) {
    logs::PrintlnError("Add_Warning err:", err);
    return {0, err};
  }
  return {id, platform::sql::SqlError()};
}

bool Update_Warning(const Warning& r, const std::vector<std::string>& cols,
                    const platform::Clock& clock) {
  auto [n, err] = platform::orm::Update(DB(), WarningModel(), r, cols, clock);
  if (err) return false;
  logs::Println("Number of records updated in database:", n);
  return true;
}

std::pair<std::optional<Warning>, platform::sql::SqlError> Read_Warning_At(int64_t T_pid,
                                                                           int64_t T_tp,
                                                                           const DateTime& T_Ut) {
  auto [w, err] = platform::orm::QueryOne(DB(), WarningModel(),
                                          {{"T_pid", T_pid}, {"T_tp", T_tp}, {"T_Ut", T_Ut}});
  if (err.Is(platform::ErrorCode::kNotFound)) return {std::nullopt, {}};
  if (err) return {std::nullopt, err};
  return {std::move(w), {}};
}

bool Redis_WarningToAdmin_Num(const std::string& key, platform::cache::GetAlong* along) {
  // One atomic command: of two callers with the same key at the same moment only one notifies.
  // A Redis failure lets the notice through, as a failed look-up always has.
  auto [set, err] = redisCache_Warning.PutIfAbsent(key, "1", kNoticeMarkExpiry, along);
  return set || err;
}

void Warning_Init() {
  platform::orm::Declare(WarningModel());
  // A failure is logged; the handle then fails its operations as on a Redis error.
  (void)Open_Cache(redisCache_Warning, "redis_WarningNum");
  platform::orm::Declare(WarningSandModel());
  platform::orm::Declare(WarningTypeModel());
  std::thread([] { Read_WarningType_All(); }).detach();
}

}  // namespace models
