/*
 * Reads a time range of one monthly notice table with a single grouped query and then answers
 * counts per company and type from memory. Read streams the rows in company order, gathers one
 * company at a time and packs it when the next begins; what does not fit the packed form goes to
 * other_. Count adds both stores, and Num puts logging around it. A failed read keeps its error
 * and no counts.
 */
#include "models/Warning/WarningSandDay.h"

#include <charconv>
#include <vector>

#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "models/Warning/NoticeKinds.h"
#include "models/Warning/WarningSand.h"

namespace models {
namespace {

// A whole decimal cell; NULL or anything else is no value.
bool ParseCell(const platform::sql::Cell& cell, int64_t& out) {
  // from_chars reports success for a numeric prefix, so the end pointer must also reach the end of
  // the cell.
  if (!cell) return false;
  const std::string& s = *cell;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

constexpr int64_t kPackedTypes = kNoticeKindCount;  // every kind the run asks for

}  // namespace

WarningSandDay WarningSandDay::Read(const std::string& TABLE_name, const std::string& StartTine,
                                    const std::string& EndTime) {
  WarningSandDay day;
  // Stored before the first possible return, because Num names them in its log line after a failed
  // read too.
  day.table_ = TABLE_name;
  day.start_ = StartTine;
  day.end_ = EndTime;
  if (!WarningSand_IsMonthlyTable(TABLE_name)) {
    day.err_ = platform::sql::SqlError("bad notice table name `" + TABLE_name + "`",
                                       platform::ErrorCode::kInvalid);
    return day;
  }
  // In company order, so that each company's counts are complete when the next one begins.
  int64_t pid = 0;
  bool open = false;
  std::vector<int64_t> three(kPackedTypes, 0);
  // Stores the company gathered so far. Rows (7, 0, 5), (7, 1, 2), (9, 0, 3) make company 9's row
  // flush company 7 with 5 and 2; company 9 itself waits for the flush after the query. Counts
  // that Add refuses are kept in other_.
  auto flush = [&] {
    if (open && !day.counts_.Add(pid, three)) {
      for (int64_t t = 0; t < kPackedTypes; ++t) {
        if (three[t] != 0) day.other_[{pid, t}] += three[t];
      }
    }
    open = false;
    three.assign(kPackedTypes, 0);
  };
  static const std::string pid_type =
      WarningSand_Column("T_pid") + ", " + WarningSand_Column("T_Ntype");
  static const std::string where = " WHERE " + WarningSand_Column("CreateTime") +
                                   " BETWEEN ? AND ? GROUP BY " + pid_type + " ORDER BY " +
                                   pid_type;
  const std::string sql =
      "SELECT " + pid_type + ", COUNT(*) AS count FROM `" + TABLE_name + "`" + where;
  platform::sql::SqlError err = DB().QueryEach(
      sql, {StartTine, EndTime},
      [&](const std::vector<std::string>&, const std::vector<platform::sql::Cell>& cells) {
        // A NULL company or type never equals a number, so per-company counting never sees it.
        int64_t p = 0, type = 0, n = 0;
        if (cells.size() < 3 || !ParseCell(cells[0], p) || !ParseCell(cells[1], type) ||
            !ParseCell(cells[2], n)) {
          return;
        }
        if (open && p != pid) flush();
        if (type >= 0 && type < kPackedTypes) {
          pid = p;
          open = true;
          three[type] = n;
        } else {
          // Goes straight to other_ without opening a company, so a company with only such types
          // never takes a packed entry.
          day.other_[{p, type}] = n;
        }
      });
  // The statement can fail after some rows have arrived; dropping them keeps a partial count from
  // passing as the day's.
  if (err) {
    day.err_ = err;
    day.counts_ = platform::PackedGroups();
    day.other_.clear();
    return day;
  }
  flush();
  day.counts_.Shrink();
  return day;
}

// other_ is consulted for the packed types as well, since flush may have put a refused company
// there.
int64_t WarningSandDay::Count(int64_t Pid, int64_t Ntype) const {
  int64_t n = 0;
  if (Ntype >= 0 && Ntype < kPackedTypes) {
    // One buffer per thread spares an allocation per call and keeps concurrent readers apart. It
    // is read only when Find succeeds, as it may still hold another company's counts.
    thread_local std::vector<int64_t> three;
    if (counts_.Find(Pid, three)) n = three[Ntype];
  }
  if (!other_.empty()) {
    auto it = other_.find({Pid, Ntype});
    if (it != other_.end()) n += it->second;
  }
  return n;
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
