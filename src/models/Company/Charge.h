#pragma once

#include <functional>
#include <string>
#include <utility>

#include "models/Account/Company.h"
#include "models/Company/CompanyBill.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace models {

// One company's daily charge as a single database transaction:
//   read the active company row FOR UPDATE (from the database, never the Redis copy);
//   if a bill of this company with T_project "通知计费(天)" whose T_bill begins with date_text
//   exists, stop (AlreadyCharged);
//   new balance = the row's decimal balance - the charge in cents as the bill's numeric(12,2)
//   column stores it, exactly (a result that does not fit numeric(12,2) fails the company);
//   update t_money and update_time; insert the bill with that T_balance; commit;
//   only then refresh the Redis copy (deleted when that fails).
// Nothing is written when the result is not Charged.
struct ChargeResult {
  enum class Status { Charged, AlreadyCharged, NotFound, Failed };
  Status status = Status::Failed;
  // The row as read; Charged: with T_money the single-precision balance - charge that the run
  // logs, warns about and copies to Redis, as it always has.
  Company company;
  float balance_before = 0;         // the balance read inside the transaction
  int64_t balance_after_cents = 0;  // Charged: the balance stored, exact
  platform::Error err;              // NotFound / Failed: what went wrong
  // Failed because the server could not be reached or the link broke (platform::sql::
  // Unreachable): nothing was committed, or the commit's fate is unknown; a later try finds the
  // day already charged in that case, so trying again is safe.
  bool unreachable = false;
  // Charged: the new bill's create_time (bill.CreateTime when the caller set it, else now) and
  // T_balance; AlreadyCharged: those of the day's bill found. A charge's balance warning is
  // stamped with this moment, so that a later run can find it (Read_Warning_At).
  platform::DateTime bill_time;
  float bill_balance = 0;
  // Charged: the Redis copy could not be refreshed (copy_err) and was deleted (copy_dropped);
  // when it could not be deleted either, Redis_Company_DropPending retries it.
  platform::Error copy_err;
  bool copy_dropped = false;
  int64_t rows_updated = 0;  // Charged: company rows the balance update changed
  // AlreadyCharged: the day's key names this run: an earlier try of this same charge committed,
  // its answer lost with the link, and no warning went out yet.
  bool charged_by_this_run = false;
};

// on_locked, when set, sees the locked row once the day is known uncharged and before the
// balance is written, so that a caller's line about the charge precedes the update's own.
// clock gives the row's update_time and the create_time of a bill that has none.
// run names the charging run in the day's key (empty: Charge_Process_Token()); a later try that
// finds the day charged under the same name sets charged_by_this_run.
ChargeResult Charge_Company(int64_t company_id, const std::string& date_text,
                            const CompanyBill& bill,
                            const std::function<void(const Company&)>& on_locked = {},
                            const platform::Clock& clock = platform::SystemNow,
                            const std::string& run = {});

// The transaction of Charge_Company alone, committed or not: no log line and no Redis copy
// (copy_err stays unset). For tools that time the statements apart from the copy.
ChargeResult Charge_Company_Tx(int64_t company_id, const std::string& date_text,
                               const CompanyBill& bill,
                               const std::function<void(const Company&)>& on_locked = {},
                               const platform::Clock& clock = platform::SystemNow,
                               const std::string& run = {});

// Whether the company already has its daily bill for date_text (the test Charge_Company
// makes), read without locking or writing anything.
std::pair<bool, platform::sql::SqlError> Is_Day_Charged(int64_t company_id,
                                                        const std::string& date_text);

// The number of active companies with notices of a paid kind (SMS, phone) in table_name between
// window_start and window_end (both included) that have no daily bill for date_text: 0 when the day
// is charged. A missing monthly table (no notice that month) gives 0 and no error.
std::pair<int64_t, platform::sql::SqlError> Uncharged_Companies(const std::string& table_name,
                                                                const std::string& window_start,
                                                                const std::string& window_end,
                                                                const std::string& date_text);

}  // namespace models
