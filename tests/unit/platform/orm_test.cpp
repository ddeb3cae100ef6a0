// The ORM without a server: column names, DDL texts, amounts and local times.

#include "platform/orm/orm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "models/Account/AccountSchema.h"
#include "models/Company/CompanySchema.h"
#include "models/Device/DeviceSchema.h"
#include "models/Warning/WarningSchema.h"
#include "support/test_env.h"

namespace {

using platform::DateTime;
namespace orm = platform::orm;

// The order counts: kCreate is matched to this list by position, and the expected index
// statements, warning words and declared names follow it too. A new table must take the same place
// in all of them.
std::vector<const orm::Table*> AllInOrder() {
  return {&models::DeviceModel(),      &models::WarningModel(),      &models::WarningSandModel(),
          &models::WarningTypeModel(), &models::AdminModel(),        &models::CompanyModel(),
          &models::CompanyBillModel(), &models::CompanyNoticeModel()};
}

struct NameCase {
  const char* field;
  const char* column;
};

// A capital becomes an underscore and its small letter, except at the start of the name or right
// after leading underscores. Underscores already there are kept, which is why T_Ntype gives
// t__ntype with two of them, while _Abc gives just _abc.
TEST(ColumnName, FollowsTheNamingRule) {
  const NameCase cases[] = {
      {"T_Ntype", "t__ntype"},
      {"T_D_name", "t__d_name"},
      {"T_DS_name", "t__d_s_name"},
      {"T_fUt", "t_f_ut"},
      {"T_devName", "t_dev_name"},
      {"T_VerifyTime", "t__verify_time"},
      {"T_pid", "t_pid"},
      {"T_State", "t__state"},
      {"Id", "id"},
      {"_Abc", "_abc"},
      {"__X", "__x"},
      {"CreateTime", "create_time"},
      {"T_online_s", "t_online_s"},
      {"ABC", "a_b_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(orm::ColumnName(c.field), c.column) << c.field;
}

// The definitions as the database must hold them, written out by hand.
const char* const kCreate[] = {
    "CREATE TABLE IF NOT EXISTS `device` (\n"
    "    `t_sn` varchar(256) NOT NULL PRIMARY KEY,\n"
    "    `t_pid` integer,\n"
    "    `t_dev_name` varchar(256),\n"
    "    `t_protocol` integer NOT NULL DEFAULT 1,\n"
    "    `t_mqttid` varchar(256),\n"
    "    `t__verify_time` datetime,\n"
    "    `t__calibration_time` datetime,\n"
    "    `t__patrol_time` datetime,\n"
    "    `t_ist` integer NOT NULL DEFAULT 1,\n"
    "    `t_ish` integer NOT NULL DEFAULT 1,\n"
    "    `t__dattery` integer,\n"
    "    `t__site` varchar(200),\n"
    "    `t_monitor` integer,\n"
    "    `t_online` integer NOT NULL DEFAULT 1,\n"
    "    `t_online_s` integer NOT NULL DEFAULT 0,\n"
    "    `t__state` integer NOT NULL DEFAULT 1,\n"
    "    `t_model` varchar(200),\n"
    "    `t_sver` varchar(200),\n"
    "    `t_hver` varchar(200),\n"
    "    `t_imei` varchar(200),\n"
    "    `t_iccid` varchar(200),\n"
    "    `t_rssi` varchar(200),\n"
    "    `create_time` datetime,\n"
    "    `update_time` datetime\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `warning` (\n"
    "    `ID` bigint AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_pid` integer,\n"
    "    `t_tp` integer,\n"
    "    `t_sn` varchar(256),\n"
    "    `t__d_name` varchar(256),\n"
    "    `t_id` integer,\n"
    "    `t__d_s_name` varchar(256),\n"
    "    `t__remark` longtext,\n"
    "    `t__ut` datetime,\n"
    "    `t_f_ut` datetime,\n"
    "    `t__text` longtext,\n"
    "    `t__log` longtext,\n"
    "    `t__msid` bigint,\n"
    "    `t__state` integer NOT NULL DEFAULT 0,\n"
    "    `create_time` datetime,\n"
    "    `update_time` datetime\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `warning_sand` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_pid` integer,\n"
    "    `t_tp` integer,\n"
    "    `t__ntype` integer,\n"
    "    `t__notice` varchar(256),\n"
    "    `t__remark` longtext\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `warning_type` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_name` varchar(256),\n"
    "    `t__tips` longtext\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `admin` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_uuid` varchar(256),\n"
    "    `t_pid` integer,\n"
    "    `t_pids` varchar(256),\n"
    "    `t_power` integer NOT NULL DEFAULT 0,\n"
    "    `t_user` varchar(256),\n"
    "    `t_pass` varchar(256),\n"
    "    `t_name` varchar(256),\n"
    "    `t_phone` varchar(256),\n"
    "    `t_mail` varchar(200),\n"
    "    `t_wx` varchar(256),\n"
    "    `t__state` integer NOT NULL DEFAULT 0,\n"
    "    `create_time` datetime,\n"
    "    `update_time` datetime\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `company` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_mid` integer,\n"
    "    `t_name` varchar(256),\n"
    "    `t_key` varchar(256),\n"
    "    `t_money` numeric(12, 2) NOT NULL DEFAULT 0,\n"
    "    `t__state` integer NOT NULL DEFAULT 0,\n"
    "    `create_time` datetime,\n"
    "    `update_time` datetime\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `company_bill` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_pid` integer NOT NULL DEFAULT 0,\n"
    "    `t_type` varchar(256) NOT NULL DEFAULT '',\n"
    "    `t_project` varchar(256) NOT NULL DEFAULT '',\n"
    "    `t_bill` longtext NOT NULL,\n"
    "    `t_charging` numeric(12, 2) NOT NULL DEFAULT 0,\n"
    "    `t_balance` numeric(12, 2) NOT NULL DEFAULT 0,\n"
    "    `create_time` datetime\n"
    ") ENGINE=InnoDB;",
    "CREATE TABLE IF NOT EXISTS `company_notice` (\n"
    "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
    "    `t_pid` integer,\n"
    "    `t_name` varchar(256),\n"
    "    `t__notice_wx` longtext,\n"
    "    `t__notice_phone` longtext,\n"
    "    `t__notice_message` longtext,\n"
    "    `t__notice_mailbox` longtext,\n"
    "    `t__notice_mechanism` longtext,\n"
    "    `t__notice_bind` longtext,\n"
    "    `t__state` integer NOT NULL DEFAULT 0,\n"
    "    `create_time` datetime,\n"
    "    `update_time` datetime\n"
    ") ENGINE=InnoDB;",
};

// The comparison covers the full text, line breaks and indentation included. The key column of
// most tables is `ID` in capitals, although the plain naming rule turns Id into id.
TEST(Ddl, CreateTableTextsAreExact) {
  auto tables = AllInOrder();
  // The loop below indexes kCreate with the positions of the table list, so a difference in size
  // has to end the test before a read past the end.
  ASSERT_EQ(tables.size(), std::size(kCreate));
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(orm::CreateTableSql(*tables[i], "InnoDB"), kCreate[i]) << tables[i]->name();
  }
}

// Single-column indexes come in field order and the one over several columns follows them. An
// index is named after its table and columns, as in company_bill_t_pid_t_bill. The longtext column
// is indexed by its first 10 characters, since MySQL demands a prefix length for such columns.
TEST(Ddl, IndexStatementsFollowTheirTablesInFieldOrder) {
  std::vector<std::string> all;
  // A table without indexes adds nothing here, as with warning_type and admin, so the list below
  // simply passes over it.
  for (const auto* t : AllInOrder()) {
    for (auto& s : orm::CreateIndexSql(*t)) all.push_back(s);
  }
  // ElementsAre checks both number and order, so an extra index fails the test just as a missing
  // one does.
  EXPECT_THAT(all, testing::ElementsAre(
                       "CREATE INDEX `device_t_pid` ON `device` (`t_pid`);",
                       "CREATE INDEX `device_t_monitor` ON `device` (`t_monitor`);",
                       "CREATE INDEX `device_t_online` ON `device` (`t_online`);",
                       "CREATE INDEX `device_t_online_s` ON `device` (`t_online_s`);",
                       "CREATE INDEX `device_t__state` ON `device` (`t__state`);",
                       "CREATE INDEX `warning_t_pid` ON `warning` (`t_pid`);",
                       "CREATE INDEX `warning_t_tp` ON `warning` (`t_tp`);",
                       "CREATE INDEX `warning_t_sn` ON `warning` (`t_sn`);",
                       "CREATE INDEX `warning_t_id` ON `warning` (`t_id`);",
                       "CREATE INDEX `warning_t__ut` ON `warning` (`t__ut`);",
                       "CREATE INDEX `warning_sand_t_pid` ON `warning_sand` (`t_pid`);",
                       "CREATE INDEX `company_t_key` ON `company` (`t_key`);",
                       "CREATE INDEX `company_bill_t_pid` ON `company_bill` (`t_pid`);",
                       "CREATE INDEX `company_bill_t_pid_t_bill` ON `company_bill` (`t_pid`, "
                       "`t_bill`(10));",
                       "CREATE INDEX `company_notice_t_pid` ON `company_notice` (`t_pid`);"));
}

// The field is given by its declared name, such as T_Msid, because Find looks it up that way; the
// column name appears only in the SQL.
struct AddCase {
  const orm::Table* table;
  const char* field;
  const char* sql;
};

// PRIMARY KEY and AUTO_INCREMENT are left out, so Id of warning becomes plain "bigint NOT NULL ".
// A column without a default ends in a blank, and the statement has no semicolon, unlike CREATE
// TABLE.
TEST(Ddl, AddedColumnsCarryTypeNullabilityAndDefaultButNoKeyWords) {
  const AddCase cases[] = {
      {&models::WarningModel(), "T_Msid", "ALTER TABLE `warning` ADD COLUMN `t__msid` bigint "},
      {&models::CompanyBillModel(), "T_type",
       "ALTER TABLE `company_bill` ADD COLUMN `t_type` varchar(256) NOT NULL DEFAULT ''"},
      {&models::CompanyBillModel(), "T_bill",
       "ALTER TABLE `company_bill` ADD COLUMN `t_bill` longtext NOT NULL "},
      {&models::DeviceModel(), "T_protocol",
       "ALTER TABLE `device` ADD COLUMN `t_protocol` integer NOT NULL DEFAULT 1"},
      {&models::CompanyModel(), "T_money",
       "ALTER TABLE `company` ADD COLUMN `t_money` numeric(12, 2) NOT NULL DEFAULT 0"},
      {&models::WarningModel(), "Id", "ALTER TABLE `warning` ADD COLUMN `ID` bigint NOT NULL "},
      {&models::DeviceModel(), "T_sn",
       "ALTER TABLE `device` ADD COLUMN `t_sn` varchar(256) NOT NULL "},
  };
  for (const auto& c : cases) {
    const orm::Field* f = c.table->Find(c.field);
    // The field is dereferenced on the next line, so a name that isn't found ends the test here;
    // the rows after it are then not tried.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(orm::AddColumnSql(*c.table, *f), c.sql);
  }
}

// Declaring the tables prints one line per bare word and records each table. The test reads the
// digits back from standard output and then checks that the record holds the tables in the order
// they were declared.
TEST(Declare, ReportsTheFourBareWordsInDeclarationOrder) {
  // The record of declared tables outlives a single test, so it is emptied before the run and once
  // more at the end; otherwise leftovers would show up in the list of names.
  orm::ClearDeclaredForTest();
  testing::internal::CaptureStdout();
  for (const auto* t : AllInOrder()) orm::Declare(*t);
  std::string out = testing::internal::GetCapturedStdout();
  // The digit at the end is the only capture group, so m[1] is the reported word; the time stamp
  // is checked for its shape alone.
  std::regex line(R"(\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} unsupport orm tag (\d)\n)");
  std::vector<std::string> words;
  std::string rest = out;
  std::smatch m;
  // match_continuous ties each match to the start of the remaining text. Without it the search
  // would jump over foreign output between two lines, and the check for an empty rest would miss
  // it.
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    // The word is copied before rest is replaced, because m holds iterators into rest and they go
    // stale with the assignment.
    words.push_back(m[1]);
    rest = m.suffix();
  }
  // Anything left over is output that doesn't have the expected shape.
  EXPECT_EQ(rest, "") << out;
  EXPECT_THAT(words, testing::ElementsAre("1", "0", "1", "1"));
  std::vector<std::string> names;
  for (const auto* t : orm::Declared()) names.push_back(t->name());
  EXPECT_THAT(names, testing::ElementsAre("device", "warning", "warning_sand", "warning_type",
                                          "admin", "company", "company_bill", "company_notice"));
  orm::ClearDeclaredForTest();
}

// Widening 0.12f directly gives about 0.1199999973, whereas going through its shortest text "0.12"
// gives the double 0.12. The last row shows the limit of float: 16777217 has no float of its own,
// so the literal is already 16777216.
TEST(Amount, SentAsTheDoubleOfItsShortestText) {
  const struct {
    float in;
    double out;
  } cases[] = {{0.12f, 0.12},
               {0.15f, 0.15},
               {12.5f, 12.5},
               {100.0f, 100.0},
               {-3.27f, -3.27},
               {1e-7f, 1e-7},
               {16777217.0f, 16777216.0}};
  // The comparison is exact on purpose, as a tolerance would also accept the directly widened
  // value.
  for (const auto& c : cases) EXPECT_EQ(orm::AmountToDouble(c.in), c.out) << c.in;
}

// The zone is a member, so it is in force before the test body runs and for as long as the body
// lasts.
class LocalTimeTest : public testing::TestWithParam<const char*> {
 protected:
  testsupport::ScopedTz zone_{GetParam()};
};

// The text holds no fraction, so reading it back loses the 750 ms. The difference must be exactly
// +750, which shows that the time is cut down; rounding up would give -250.
TEST_P(LocalTimeTest, WallClockTextRoundTripsInWholeSeconds) {
  // 2023-01-31 23:59:59.750 UTC.
  DateTime t(platform::TimePoint(std::chrono::milliseconds(1675209599750LL)));
  std::string text = t.LocalText();
  // 19 characters are the full "YYYY-MM-DD HH:MM:SS" with no fraction and no zone.
  ASSERT_EQ(text.size(), 19u);
  DateTime back = orm::ParseLocalTime(text);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_point() - back.time_point())
          .count(),
      750);
  // A second pass gives the same text, so nothing more is lost after the first.
  EXPECT_EQ(back.LocalText(), text);
}

// NULL, the zero date of MySQL, unreadable text and an empty string all read as the zero value
// rather than as an error. Callers can't tell these cases apart afterwards.
TEST_P(LocalTimeTest, NullAndZeroDatesReadAsTheZeroValue) {
  const platform::sql::Cell cells[] = {std::nullopt, std::string("0000-00-00 00:00:00"),
                                       std::string("garbage"), std::string("")};
  for (const auto& c : cells) EXPECT_TRUE(orm::ParseLocalTime(c).IsZero()) << c.value_or("NULL");
  // The way back is covered as well: a zero time is sent to the database as NULL, not as a zero
  // date.
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(orm::TimeValue(DateTime())));
}

// One zone lies eight hours off UTC and the other has no offset, so a conversion that forgets the
// zone fails in the first.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeTest, testing::Values("Asia/Shanghai", "UTC"));

// The round trip above would also pass if the same wrong offset were used in both directions. Here
// the text is fixed: 23:59:59 UTC plus eight hours is 07:59:59 on the next day.
TEST(LocalTime, ShanghaiWallClockOfAKnownInstant) {
  testsupport::ScopedTz zone("Asia/Shanghai");
  DateTime t(platform::TimePoint(std::chrono::seconds(1675209599)));  // 2023-01-31 23:59:59Z
  EXPECT_EQ(t.LocalText(), "2023-02-01 07:59:59");
  // Plain equality works because this instant has no fraction that the text could lose.
  EXPECT_EQ(orm::ParseLocalTime(std::string("2023-02-01 07:59:59")), t);
}

}  // namespace
