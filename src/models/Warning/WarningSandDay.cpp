#include "models/Warning/WarningSandDay.h"

#include <charconv>
#include <vector>

#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Warning/WarningSand.h"

namespace models {
namespace {

// A whole decimal cell; NULL or anything else is no value.
bool ParseCell(const platform::sql::Row& row, const char* column, int64_t& out) {
  auto it = row.find(column);
  if (it == row.end() || !it->second) return false;
  const std::string& s = *it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

WarningSandDay WarningSandDay::Read(const std::string& TABLE_name, const std::string& StartTine,
                                    const std::string& EndTime) {
  WarningSandDay day;
  day.table_ = TABLE_name;
  day.start_ = StartTine;
  day.end_ = EndTime;
  if (!WarningSand_IsMonthlyTable(TABLE_name)) {
    day.err_ = platform::sql::SqlError("bad notice table name `" + TABLE_name + "`");
    return day;
  }
  platform::sql::QueryResult res =
      DB().Query("SELECT `t_pid`, `t__ntype`, COUNT(*) AS count FROM `" + TABLE_name +
                     "` WHERE `create_time` BETWEEN ? AND ? GROUP BY `t_pid`, `t__ntype`",
                 {StartTine, EndTime});
  if (res.err) {
    day.err_ = res.err;
    return day;
  }
  day.counts_.reserve(res.rows.size());
  for (const platform::sql::Row& row : res.rows) {
    // A NULL company or type never equals a number, so per-company counting never sees it.
    Key k{};
    int64_t n = 0;
    if (!ParseCell(row, "t_pid", k.pid) || !ParseCell(row, "t__ntype", k.ntype) ||
        !ParseCell(row, "count", n)) {
      continue;
    }
    day.counts_[k] = n;
  }
  return day;
}

int64_t WarningSandDay::Count(int64_t Pid, int64_t Ntype) const {
  auto it = counts_.find(Key{Pid, Ntype});
  return it == counts_.end() ? 0 : it->second;
}

int64_t WarningSandDay::Num(int64_t Pid, int64_t Ntype) const {
  if (err_) {
    logs::PrintlnError("执行错误!!!", "Get_WarningSandNum:", table_, Pid, Ntype, start_, end_,
                       std::vector<std::string>{});
    return 0;
  }
  const int64_t count = Count(Pid, Ntype);
  logs::Println("Get_WarningSandNum:", table_, Pid, Ntype, start_, end_, count);
  return count;
}

}  // namespace models
