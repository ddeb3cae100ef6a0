#include "models/Warning/WarningType.h"

#include <thread>

#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"
#include "platform/base/mutex.h"

namespace models {
namespace {

// WarningType_list: id -> name. Written only by the reload task, read by the WeChat request
// and the fan-out. Entries are never removed. Never destroyed: the detached reload task may
// still write it while the process exits.
platform::Mutex WarningType_mu;
std::map<int64_t, std::string>& WarningType_list GUARDED_BY(WarningType_mu) =
    *new std::map<int64_t, std::string>();

}  // namespace

std::optional<std::string> WarningType_Name(int64_t id) {
  platform::MutexLock lock(WarningType_mu);
  auto it = WarningType_list.find(id);
  if (it == WarningType_list.end()) return std::nullopt;
  return it->second;
}

std::map<int64_t, std::string> WarningType_Snapshot() {
  platform::MutexLock lock(WarningType_mu);
  return WarningType_list;
}

void WarningType_Reload() {
  // A failed read gives no rows and is not reported; the next pass tries again.
  auto [rows, err] = platform::orm::QueryAll(DB(), WarningTypeModel());
  platform::MutexLock lock(WarningType_mu);
  for (const auto& row : rows) WarningType_list[row.Id] = row.T_name;
}

void Read_WarningType_All() { Read_WarningType_All(platform::SystemSleep); }

void Read_WarningType_All(const platform::Sleeper& sleep) {
  sleep(std::chrono::seconds(1));
  // The database is registered later in start-up; the first read must not go out before it.
  WaitDatabaseRegistered();
  logs::Println("=========== 初始化报警规则 =========");
  for (;;) {
    WarningType_Reload();
    sleep(std::chrono::seconds(3600));
  }
}

}  // namespace models
