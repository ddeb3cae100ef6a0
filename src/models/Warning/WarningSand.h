#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace models {

// A notice record: one notice sent to one recipient.
struct WarningSand {
  int64_t Id = 0;
  int64_t T_pid = 0;
  int64_t T_tp = 0;
  int64_t T_Ntype = 0;  // 0 WeChat, 1 SMS, 2 phone
  std::string T_Notice;
  std::string T_Remark;

  static std::string TableName() { return "warning_sand"; }
};

// "warning_sand_%d%02d" of the local year and month of t.
std::string WarningSand_TableName(platform::TimePoint t);
// "warning_sand_" and six digits: the only table names that go back-quoted into a statement.
bool WarningSand_IsMonthlyTable(const std::string& name);
// A column of the monthly notice tables, back-quoted, by field name: the record's fields and
// "CreateTime" (create_time), which only the monthly tables carry. An unknown name aborts.
std::string WarningSand_Column(std::string_view field);
// CREATE TABLE IF NOT EXISTS statement of one monthly notice table.
std::string CREATE(const std::string& table_name);
// Records one notice in the current month's table (created on demand).
bool Add_WarningSand(const WarningSand& v);
bool Add_WarningSand(const WarningSand& v, const platform::Clock& clock);
// Count of notices of one company and channel with create_time in [StartTine, EndTime].
int64_t Get_WarningSandNum(const std::string& TABLE_name, int64_t Pid, int64_t Ntype,
                           const std::string& StartTine, const std::string& EndTime);

}  // namespace models
