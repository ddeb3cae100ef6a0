#include "models/Company/Charge.h"

#include <mysqld_error.h>

#include <chrono>
#include <exception>

#include "logs/LogPrintln.h"
#include "models/Account/AccountSchema.h"
#include "models/Company/CompanySchema.h"
#include "models/Orm.h"
#include "models/Warning/WarningSand.h"
#include "platform/text/decimal.h"

namespace models {

using platform::DateTime;
using platform::Error;

namespace {

using platform::sql::SqlError;
using Status = ChargeResult::Status;

// numeric(12,2): at most ten digits before the point.
constexpr int64_t kMaxBalanceCents = 999'999'999'999;

std::string Cell(const platform::sql::Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() || !it->second ? std::string() : *it->second;
}

std::string LikePrefix(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Whole seconds: the datetime column keeps no fraction, and the copy must match the row.
DateTime NowSeconds(const platform::Clock& clock) {
  return DateTime(std::chrono::floor<std::chrono::seconds>(clock()));
}

// The model's columns by name, not "*": the pool keeps a prepared read of named columns, so
// the lock costs one round trip per company instead of a prepare and an execute.
const std::string& LockCompanySql() {
  static const std::string sql = [] {
    const auto& m = CompanyModel();
    return "SELECT " + m.ColumnList() + " FROM " + m.QuotedName() + " WHERE " + m.Column("Id") +
           " = ? AND " + m.Column("T_State") + " = 1 FOR UPDATE";
  }();
  return sql;
}

// The balance of the locked row. Keyed by the ID itself: the ORM's update by key takes an ID of 0
// for a record never stored and refuses it, while 0 is a company like any other here.
const std::string& UpdateBalanceSql() {
  static const std::string sql = [] {
    const auto& m = CompanyModel();
    return "UPDATE " + m.QuotedName() + " SET " + m.Column("T_money") + " = ?, " +
           m.Column("UpdateTime") + " = ? WHERE " + m.Column("Id") + " = ?";
  }();
  return sql;
}

// The one test of "this day is charged", read plainly (Is_Day_Charged) or locking (the charge):
// a daily bill of the company whose text begins with the day's prefix. Parameters: company id,
// project, LIKE pattern.
std::string DayBillSql(bool lock) {
  const auto& m = CompanyBillModel();
  return "SELECT " + m.Column("Id") + ", " + m.Column("T_balance") + ", " + m.Column("CreateTime") +
         " FROM " + m.QuotedName() + " WHERE " + m.Column("T_pid") + " = ? AND " +
         m.Column("T_project") + " = ? AND " + m.Column("T_bill") + " LIKE ? LIMIT 1" +
         (lock ? " FOR UPDATE" : "");
}

const std::string& DayBillLockSql() {
  static const std::string sql = DayBillSql(true);
  return sql;
}

}  // namespace

ChargeResult Charge_Company_Tx(int64_t company_id, const std::string& date_text,
                               const CompanyBill& bill,
                               const std::function<void(const Company&)>& on_locked,
                               const platform::Clock& clock, const std::string& run) {
  const std::string& run_name = run.empty() ? Charge_Process_Token() : run;
  ChargeResult out;
  // The already-charged test below finds the day's bill by its project and text prefix: a bill
  // without them would never be found again, and the next run would charge the day a second time.
  const std::string prefix = Daily_Bill_Prefix(date_text);
  if (bill.T_project != kDailyBillProject || !bill.T_bill.starts_with(prefix)) {
    out.status = Status::Failed;
    out.err = Error("charge: the bill is not the daily bill of " + date_text);
    return out;
  }
  auto body = [&](platform::sql::Tx& tx) -> SqlError {
    // A deadlock or a cluster's certification failure runs this again from the start.
    out = ChargeResult();
    // The row lock serialises every charge of this company until commit (on one server).
    auto locked = tx.Query(LockCompanySql(), {company_id});
    if (locked.err) return locked.err;
    if (locked.rows.empty()) {
      out.status = Status::NotFound;
      tx.EndWithoutCommit();
      return SqlError();
    }
    Company company = platform::orm::FromRow(CompanyModel(), locked.rows.front());
    out.company = company;
    out.balance_before = company.T_money;

    // A locking read sees the latest committed bill, also one of a concurrent instance.
    auto existing = tx.Query(DayBillLockSql(),
                             {company_id, std::string(kDailyBillProject), LikePrefix(prefix)});
    if (existing.err) return existing.err;
    if (!existing.rows.empty()) {
      const CompanyBill found = platform::orm::FromRow(CompanyBillModel(), existing.rows.front());
      out.bill_time = found.CreateTime;
      out.bill_balance = found.T_balance;
      out.status = Status::AlreadyCharged;
      static const std::string by_sql = [] {
        const auto& k = CompanyChargeDayModel();
        return "SELECT " + k.Column("T_run") + " FROM " + k.QuotedName() + " WHERE " +
               k.Column("T_pid") + " = ? AND " + k.Column("T_day") + " = ?";
      }();
      auto by = tx.Query(by_sql, {company_id, date_text});
      if (by.err) return by.err;
      out.charged_by_this_run =
          !by.rows.empty() &&
          Cell(by.rows.front(), CompanyChargeDayModel().Find("T_run")->column) == run_name;
      tx.EndWithoutCommit();
      return SqlError();
    }

    // The stored balance is exact: the row's decimal minus the charge as the bill stores it.
    const auto before_cents = platform::text::DecimalCents(
        Cell(locked.rows.front(), CompanyModel().Find("T_money")->column));
    const auto charge_cents = platform::text::FloatCents(bill.T_charging);
    if (!before_cents || !charge_cents) {
      return SqlError("charge: the balance or the charge is not an amount of money",
                      platform::ErrorCode::kInvalid);
    }
    const int64_t after_cents = *before_cents - *charge_cents;
    if (after_cents > kMaxBalanceCents || after_cents < -kMaxBalanceCents) {
      return SqlError("charge: the balance after the charge, " +
                          platform::text::CentsText(after_cents) +
                          ", does not fit the numeric(12,2) balance column",
                      platform::ErrorCode::kInvalid);
    }
    out.balance_after_cents = after_cents;

    if (on_locked) on_locked(company);
    // Single precision as the run always computed it: the log lines, the warning's remark and
    // the Redis copy keep showing this value (below 65,536 yuan it is the stored one to the cent).
    float balance = company.T_money - bill.T_charging;
    company.T_money = balance;
    company.UpdateTime = NowSeconds(clock);
    // The exact balance bound as decimal text instead of the float.
    const std::string stored = platform::text::CentsText(after_cents);
    auto updated = tx.Exec(UpdateBalanceSql(), {stored, company.UpdateTime, company_id});
    if (updated.err) return updated.err;
    out.rows_updated = updated.rows_affected;
    // A cluster certifies a transaction by the rows it changed: an update that changed nothing
    // would not conflict with another node's write of the same row. It changes nothing when
    // that write (another node's charge of this day, same balance, same second) was applied
    // under this transaction's lock, which the cluster then aborts: a conflict like a deadlock,
    // tried again, and the next try finds that charge's bill.
    if (updated.rows_affected != 1) {
      return SqlError("charge: the balance update changed " +
                          std::to_string(updated.rows_affected) + " rows (a concurrent write)",
                      ER_LOCK_DEADLOCK);
    }

    CompanyBill entry = bill;
    entry.T_pid = company_id;
    entry.T_balance = balance;
    if (entry.CreateTime.IsZero()) entry.CreateTime = NowSeconds(clock);
    out.bill_time = entry.CreateTime;
    out.bill_balance = balance;
    std::vector<platform::sql::Value> bill_row = platform::orm::Values(CompanyBillModel(), entry);
    bill_row[CompanyBillModel().IndexOf("T_balance")] = stored;
    auto [bill_id, insert_err] =
        platform::orm::detail::Insert(tx, CompanyBillModel(), std::move(bill_row), clock);
    if (insert_err) return insert_err;
    // The database's own once-per-company-day key: a concurrent charge of this day on another
    // node fails here or at its commit (duplicate key, certification failure) and, tried
    // again, finds the bill.
    CompanyChargeDay key;
    key.T_pid = company_id;
    key.T_day = date_text;
    key.T_bill = bill_id;
    key.T_run = run_name;
    key.CreateTime = entry.CreateTime;
    auto [key_id, key_err] = platform::orm::detail::Insert(
        tx, CompanyChargeDayModel(), platform::orm::Values(CompanyChargeDayModel(), key), clock);
    if (key_err) return key_err;
    out.company = company;
    out.status = Status::Charged;
    return SqlError();
  };

  SqlError err;
  try {
    err = DB().Transaction(body, platform::sql::Isolation::kReadCommitted);
  } catch (const std::exception& e) {
    err = SqlError(e.what());
    out.status = Status::Failed;
  }
  // Any error fails the charge, also one of a commit after the work found its outcome.
  if (err) out.status = Status::Failed;
  if (out.status == Status::Failed) {
    out.err = err ? err : Error("charge failed");
    out.unreachable = err.Is(platform::ErrorCode::kUnreachable);
  }
  if (out.status == Status::NotFound) {
    out.err = Error(platform::orm::kNoRow, platform::ErrorCode::kNotFound);
  }
  return out;
}

ChargeResult Charge_Company(int64_t company_id, const std::string& date_text,
                            const CompanyBill& bill,
                            const std::function<void(const Company&)>& on_locked,
                            const platform::Clock& clock, const std::string& run) {
  ChargeResult out = Charge_Company_Tx(company_id, date_text, bill, on_locked, clock, run);
  if (out.status != ChargeResult::Status::Charged) return out;
  logs::Println("Number of records updated in database:", out.rows_updated);
  out.copy_err = Redis_Company_Set(out.company);
  if (out.copy_err) out.copy_dropped = Redis_Company_Drop(out.company.Id);
  return out;
}

std::pair<bool, SqlError> Is_Day_Charged(int64_t company_id, const std::string& date_text) {
  static const std::string sql = DayBillSql(false);
  auto existing = DB().Query(
      sql, {company_id, std::string(kDailyBillProject), LikePrefix(Daily_Bill_Prefix(date_text))});
  if (existing.err) return {false, existing.err};
  return {!existing.rows.empty(), SqlError()};
}

std::pair<int64_t, platform::sql::SqlError> Uncharged_Companies(const std::string& table_name,
                                                                const std::string& window_start,
                                                                const std::string& window_end,
                                                                const std::string& date_text) {
  if (!WarningSand_IsMonthlyTable(table_name)) {
    return {0,
            SqlError("bad notice table name `" + table_name + "`", platform::ErrorCode::kInvalid)};
  }
  // One pass over the day's notices; each candidate's bill is found through the company_bill
  // (t_pid, t_bill) index.
  static const std::string where = [] {
    const auto& c = CompanyModel();
    const auto& b = CompanyBillModel();
    const std::string pid = "s." + WarningSand_Column("T_pid");
    return " s JOIN " + c.QuotedName() + " c ON c." + c.Column("Id") + " = " + pid + " AND c." +
           c.Column("T_State") + " = 1 WHERE s." + WarningSand_Column("CreateTime") +
           " BETWEEN ? AND ? AND s." + WarningSand_Column("T_Ntype") + " IN (" +
           Paid_Notice_Types_Sql() + ") AND NOT EXISTS (SELECT 1 FROM " + b.QuotedName() +
           " b WHERE b." + b.Column("T_pid") + " = " + pid + " AND b." + b.Column("T_project") +
           " = ? AND b." + b.Column("T_bill") + " LIKE ?)";
  }();
  const std::string sql = "SELECT COUNT(DISTINCT s." + WarningSand_Column("T_pid") +
                          ") AS n FROM `" + table_name + "`" + where;
  auto res = DB().Query(sql, {window_start, window_end, std::string(kDailyBillProject),
                              LikePrefix(Daily_Bill_Prefix(date_text))});
  if (res.err) {
    if (res.err.number() == 1146) return {0, SqlError()};
    return {0, res.err};
  }
  if (res.rows.empty()) return {0, SqlError()};
  return {platform::orm::CellInt(res.rows.front().at("n")), SqlError()};
}

}  // namespace models
