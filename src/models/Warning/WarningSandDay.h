#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/packed_groups.h"
#include "platform/sql/sql.h"

namespace models {

// One day's notice counts of a monthly notice table, read with a single grouped statement.
// Per-company counting scans the unindexed table once per company and type; this scans it once
// per run and answers every company from memory: a few bytes per company (the counts of the
// kinds of kNoticeKinds packed per company; any other type in a small map), streamed from the
// server row by row. Immutable after Read: safe to share between threads.
class WarningSandDay {
 public:
  // SELECT t_pid, t__ntype, COUNT(*) over create_time in [StartTine, EndTime], grouped by
  // company and type. TABLE_name must be warning_sand_ and six digits; a bad name, a missing
  // table or a failing statement leave the result failed (every count 0).
  static WarningSandDay Read(const std::string& TABLE_name, const std::string& StartTine,
                             const std::string& EndTime);

  // What Get_WarningSandNum(TABLE_name, Pid, Ntype, StartTine, EndTime) returns, with the same
  // log line: the count and "Get_WarningSandNum:" (0 for a pair absent from the result), or,
  // after a failed read, 0 and the "执行错误!!!" error-journal line.
  int64_t Num(int64_t Pid, int64_t Ntype) const;
  // The same count without a log line.
  int64_t Count(int64_t Pid, int64_t Ntype) const;

  bool failed() const { return static_cast<bool>(err_); }
  // Failed for another reason than the month's table not existing (1146), which only means no
  // notice was recorded that month: every count is then truly 0.
  bool counting_failed() const { return failed() && err_.number() != 1146; }
  const platform::sql::SqlError& err() const { return err_; }

 private:
  std::string table_, start_, end_;
  platform::sql::SqlError err_;
  // Company -> counts of the kinds of kNoticeKinds.
  platform::PackedGroups counts_;
  // (company, type) -> count for the other types, and for rows that came out of order.
  std::map<std::pair<int64_t, int64_t>, int64_t> other_;
};

}  // namespace models
