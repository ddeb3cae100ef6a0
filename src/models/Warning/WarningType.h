#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace models {

struct WarningType {
  int64_t Id = 0;
  std::string T_name;
  std::string T_Tips;

  static std::string TableName() { return "warning_type"; }
};

// The name of a warning type from WarningType_list, or nullopt when it holds none.
// Takes the table's lock for the look-up.
std::optional<std::string> WarningType_Name(int64_t id);
// A copy of the whole table, taken under its lock.
std::map<int64_t, std::string> WarningType_Snapshot();
// One reload pass: reads warning_type and sets the entries under the lock (never removes).
void WarningType_Reload();
// The reload task: waits 1 s and until the database is registered, then reloads hourly.
void Read_WarningType_All();
// The same with an injected sleeper (tests end it by throwing from the sleeper).
void Read_WarningType_All(const platform::Sleeper& sleep);

}  // namespace models
