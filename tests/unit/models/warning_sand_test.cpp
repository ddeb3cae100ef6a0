// The monthly warning tables' names and create statement.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "models/Warning/WarningSand.h"
#include "platform/base/datetime.h"

namespace models {
namespace {

// Checks that a point in time is mapped to the table of its local month and that the create
// statement carries the table name it is given. The zone is set first, since both the parsing of
// the sample times and the naming depend on it.
TEST(WarningSandTable, NameIsLocalYearAndTwoDigitMonth) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct {
    const char* local;
    const char* table;
  } cases[] = {{"2023-01-01 00:00:00", "warning_sand_202301"},
               {"2023-01-31 23:59:59", "warning_sand_202301"},
               {"2023-02-01 00:00:00", "warning_sand_202302"},
               {"2026-12-31 23:59:59", "warning_sand_202612"}};
  // The rows for 31 January 23:59:59 and 1 February 00:00:00 are one second apart and must land in
  // different tables.
  for (const auto& c : cases) {
    auto t = platform::DateTime::ParseLocal(c.local)->time_point();
    EXPECT_EQ(WarningSand_TableName(t), c.table) << c.local;
  }
  // 2023-01-31 16:00:00 UTC is already February in Shanghai.
  auto utc_end_of_january =
      std::chrono::sys_days{std::chrono::year{2023} / 1 / 31} + std::chrono::hours(16);
  EXPECT_EQ(WarningSand_TableName(utc_end_of_january), "warning_sand_202302");
}

TEST(WarningSandTable, CreateStatementOfAMonthlyTable) {
  // Compared character for character, so a change to a column, its order or even a space must be
  // made here too. IF NOT EXISTS lets the statement run again for a month whose table is already
  // there.
  EXPECT_EQ(CREATE("warning_sand_202301"),
            "CREATE TABLE IF NOT EXISTS`warning_sand_202301`(`ID` integer AUTO_INCREMENT NOT NULL "
            "PRIMARY KEY,`t_pid` integer,`t_tp` integer,`t__ntype` integer,`t__notice` "
            "varchar(256),`t__remark` longtext,`create_time` datetime) ENGINE=InnoDB;");
}

}  // namespace
}  // namespace models
