/*
 * Records each sent notice in a table per local month and counts them by company, channel and time
 * range. Column names and types come from the descriptor WarningSandModel() builds, to which
 * create_time is added here, so the CREATE, INSERT and COUNT statements agree on their names. An
 * insert that finds its month's table missing creates it and is repeated. Failures are logged and
 * come back as false or 0, not as an error object.
 */
#include "models/Warning/WarningSand.h"

#include <cstdio>
#include <vector>

#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"
#include "platform/base/datetime.h"

namespace models {
namespace {

// MySQL's error number for a statement on a table that does not exist.
constexpr unsigned kNoSuchTable = 1146;

// The message is searched as well, so an error that carries the number only in its text still
// leads to the table being created.
bool IsNoSuchTable(const platform::sql::SqlError& err) {
  return err.number() == kNoSuchTable || err.message().find("1146") != std::string::npos;
}

// The monthly tables' column beyond the record's: when the notice was recorded.
constexpr std::string_view kCreateTimeField = "CreateTime";
constexpr const char* kCreateTimeColumn = "create_time";

}  // namespace

// CreateTime is answered before the model is asked, because the record has no such field and the
// model's look-up would abort on it.
std::string WarningSand_Column(std::string_view field) {
  if (field == kCreateTimeField) return std::string("`") + kCreateTimeColumn + "`";
  return WarningSandModel().Column(field);
}

// A table name cannot be bound as a parameter, so this check guards the names joined into SQL.
// warning_sand_202403 passes; warning_sand_20243 fails on its length and warning_sand_2024-3 on
// the dash. The month's range is not checked.
bool WarningSand_IsMonthlyTable(const std::string& name) {
  static const std::string kPrefix = "warning_sand_";
  if (name.size() != kPrefix.size() + 6 || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The month is padded to two digits, so March 2024 gives warning_sand_202403, the six digits
// WarningSand_IsMonthlyTable demands.
std::string WarningSand_TableName(platform::TimePoint t) {
  auto f = platform::DateTime(t).Local();
  char buf[48];
  std::snprintf(buf, sizeof buf, "warning_sand_%d%02d", f.year, f.month);
  return buf;
}

std::string CREATE(const std::string& table_name) {
  // The record's columns as the model defines them, then create_time; no index, always InnoDB.
  std::string out = "CREATE TABLE IF NOT EXISTS`" + table_name + "`(";
  // The last model column gets a comma too, since create_time follows it.
  for (const platform::orm::Field& f : WarningSandModel().fields()) {
    out += "`" + f.column + "` " + platform::orm::ColumnDefinition(f) + ",";
  }
  out += std::string("`") + kCreateTimeColumn + "` datetime) ENGINE=InnoDB;";
  return out;
}

bool Add_WarningSand(const WarningSand& v) { return Add_WarningSand(v, platform::SystemNow); }

bool Add_WarningSand(const WarningSand& v, const platform::Clock& clock) {
  // One reading gives both the month's table and the stored create_time.
  platform::TimePoint now = clock();
  std::string table = WarningSand_TableName(now);
  std::string created = platform::DateTime(now).LocalText();
  static const std::string columns = [] {
    std::string out;
    // The order must match params below. Id is left out because the model declares it
    // auto-increment.
    for (std::string_view f : {"T_pid", "T_tp", "T_Ntype", "T_Notice", "T_Remark", "CreateTime"}) {
      if (!out.empty()) out += ", ";
      out += WarningSand_Column(f);
    }
    return out;
  }();
  std::string statement = "INSERT INTO `" + table + "` (" + columns + ") VALUES (?, ?, ?, ?, ?, ?)";
  std::vector<platform::sql::Value> params = {v.T_pid,    v.T_tp,     v.T_Ntype,
                                              v.T_Notice, v.T_Remark, created};
  // The table is created at most once per call; a table that vanishes again is a failure.
  for (int attempt = 0;; ++attempt) {
    logs::Println(statement, v.T_pid, v.T_tp, v.T_Ntype, v.T_Notice, v.T_Remark, created);
    platform::sql::ExecResult res = DB().Exec(statement, params);
    if (!res.err) return true;
    if (!IsNoSuchTable(res.err) || attempt > 0) {
      // Reported, not passed off as success: a notice that was not recorded is not billed.
      logs::PrintlnError("Add_WarningSand err:", res.err);
      return false;
    }
    // IF NOT EXISTS lets this succeed when another writer has created the table since the failed
    // insert. The loop then repeats the insert with the same parameters.
    platform::sql::ExecResult created_table = DB().Exec(CREATE(table));
    if (created_table.err) {
      logs::PrintlnError("SELECT_Add_WarningSand:" + created_table.err.message());
      return false;
    }
  }
}

int64_t Get_WarningSandNum(const std::string& TABLE_name, int64_t Pid, int64_t Ntype,
                           const std::string& StartTine, const std::string& EndTime) {
  platform::sql::QueryResult res;
  // A rejected name becomes an error in res, so it is logged and answered with 0 just like a
  // failed statement.
  if (WarningSand_IsMonthlyTable(TABLE_name)) {
    res = DB().Query("SELECT COUNT(*) AS count FROM `" + TABLE_name + "` WHERE " +
                         WarningSand_Column("T_pid") + " = " + std::to_string(Pid) + " AND " +
                         WarningSand_Column("T_Ntype") + " = " + std::to_string(Ntype) + " AND " +
                         WarningSand_Column("CreateTime") + " BETWEEN ? AND ?",
                     {StartTine, EndTime});
  } else {
    res.err = platform::sql::SqlError("bad notice table name `" + TABLE_name + "`",
                                      platform::ErrorCode::kInvalid);
  }
  if (res.err || res.rows.empty()) {
    logs::PrintlnError("执行错误!!!", "Get_WarningSandNum:", TABLE_name, Pid, Ntype, StartTine,
                       EndTime, std::vector<std::string>{});
    return 0;
  }
  int64_t count = 0;
  auto it = res.rows.front().find("count");
  if (it != res.rows.front().end() && it->second) {
    try {
      // stoll stops quietly at the first character that is no digit; comparing used with the
      // length turns a cell such as "12x" into 0 instead of 12.
      size_t used = 0;
      count = std::stoll(*it->second, &used);
      if (used != it->second->size()) count = 0;
    } catch (...) {
      count = 0;
    }
  }
  logs::Println("Get_WarningSandNum:", TABLE_name, Pid, Ntype, StartTine, EndTime, count);
  return count;
}

}  // namespace models
