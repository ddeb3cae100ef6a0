/*
 * Stores and reads the history of charging runs. A run is inserted when it starts, and the key
 * returned then identifies the row that is rewritten when it ends; a row whose end_time is still
 * NULL counts as unfinished. Both readers go through one query helper that differs only in its
 * filter and order, and the table must have been declared before the schema sync for it to be
 * created there.
 */
#include "models/Run/FeeAlertRun.h"

#include "models/Orm.h"
#include "platform/orm/orm.h"

namespace models {

using platform::orm::Model;

const Model<FeeAlertRun>& FeeAlertRunModel() {
  static const auto* m = [] {
    using R = FeeAlertRun;
    auto* d = new Model<R>(R::TableName());
    (*d).BigInt("Id", &R::Id, {.column = "id", .pk = true, .auto_increment = true})
        .Varchar("day", &R::day, 10, {.index = true})
        .Varchar("program", &R::program, 32)
        .Varchar("host", &R::host, 255)
        .BigInt("pid", &R::pid)
        .Time("start_time", &R::start_time, {.null = true})
        // The last clean run is read through it at every start of the service.
        .Time("end_time", &R::end_time, {.null = true, .index = true})
        .BigInt("duration_ms", &R::duration_ms)
        .Int("clean", &R::clean)
        .Int("list_failed", &R::list_failed)
        .Int("counting_failed", &R::counting_failed)
        .BigInt("listed", &R::listed)
        .BigInt("charged", &R::charged)
        .BigInt("already_charged", &R::already_charged)
        .BigInt("nothing_to_charge", &R::nothing_to_charge)
        .BigInt("failed", &R::failed)
        .BigInt("warnings_sent", &R::warnings_sent)
        .BigInt("warnings_not_sent", &R::warnings_not_sent)
        .BigInt("warnings_recovered", &R::warnings_recovered)
        .BigInt("notices_sent", &R::notices_sent)
        .BigInt("notices_refused", &R::notices_refused)
        .BigInt("notices_failed", &R::notices_failed)
        .BigInt("notices_deduplicated", &R::notices_deduplicated)
        .BigInt("notices_not_sent", &R::notices_not_sent)
        .BigInt("retries", &R::retries)
        .BigInt("total_cents", &R::total_cents)
        .LongText("error", &R::error, {.null = true});
    return d;
  }();
  return *m;
}

void FeeAlertRun_Init() { platform::orm::Declare(FeeAlertRunModel()); }

// The record is taken as const, so the new key comes back only in the result: the caller has to
// put it into r.Id before Update_FeeAlertRun can find the row.
std::pair<int64_t, platform::sql::SqlError> Add_FeeAlertRun(const FeeAlertRun& r) {
  return platform::orm::Insert(DB(), FeeAlertRunModel(), r);
}

// The column list comes from the descriptor, so a field added there is written without a change
// here. Since all of them are rewritten, r must be the complete record: a member left at its
// default replaces the stored value.
std::pair<int64_t, platform::sql::SqlError> Update_FeeAlertRun(const FeeAlertRun& r) {
  std::vector<std::string> names;
  for (const auto& f : FeeAlertRunModel().fields()) names.push_back(f.name);
  return platform::orm::Update(DB(), FeeAlertRunModel(), r, names);
}

namespace {

// The text in rest is joined into the statement as it stands, so it must be fixed SQL from this
// code; only the limit is bound as a value.
std::pair<std::vector<FeeAlertRun>, platform::sql::SqlError> Select(const std::string& rest,
                                                                    int64_t limit) {
  const auto& m = FeeAlertRunModel();
  auto res =
      DB().Query("SELECT " + m.ColumnList() + " FROM " + m.QuotedName() + " " + rest + " LIMIT ?",
                 {platform::sql::Value(limit)});
  std::vector<FeeAlertRun> out;
  if (res.err) return {out, res.err};
  for (const auto& row : res.rows) out.push_back(platform::orm::FromRow(m, row));
  return {out, platform::sql::SqlError()};
}

}  // namespace

std::pair<std::vector<FeeAlertRun>, platform::sql::SqlError> Read_FeeAlertRun_Last(int64_t n) {
  // MySQL rejects a negative LIMIT, so n = -5 becomes 0 and gives an empty list instead of an
  // error.
  return Select("ORDER BY `id` DESC", n < 0 ? 0 : n);
}

std::pair<FeeAlertRunLatest, platform::sql::SqlError> Read_FeeAlertRun_Latest() {
  FeeAlertRunLatest out;
  // Of two runs that ended at the same moment, the higher key wins, which keeps the answer the
  // same from call to call.
  auto [finished, err] =
      Select("WHERE `end_time` IS NOT NULL ORDER BY `end_time` DESC, `id` DESC", 1);
  if (err) return {out, err};
  if (!finished.empty()) out.finished = finished.front();
  // A separate read, because the last finished run need not be clean: if run 8 failed and run 7
  // was clean, finished is 8 and clean is 7. When this read fails, finished is already filled, so
  // callers must look at the error first.
  auto [clean, clean_err] =
      Select("WHERE `clean` = 1 AND `end_time` IS NOT NULL ORDER BY `end_time` DESC, `id` DESC", 1);
  if (clean_err) return {out, clean_err};
  if (!clean.empty()) out.clean = clean.front();
  return {out, platform::sql::SqlError()};
}

}  // namespace models
