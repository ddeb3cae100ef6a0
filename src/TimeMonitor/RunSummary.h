#pragma once

// What one charging run did: the per-company outcomes and the run's totals, as the run returns
// them and as its one summary record in the log shows them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "WarningNotice/NoticeCounts.h"
#include "models/Warning/NoticeKinds.h"
#include "platform/base/clock.h"
#include "platform/base/datetime.h"

namespace TimeMonitor {

// Everything a run derives from its reference time (the local calendar day charged).
struct ChargeDay {
  std::string date_text;     // "2024-03-04"
  std::string table_name;    // "warning_sand_202403"
  std::string window_start;  // "2024-03-04 00:00:00"
  std::string window_end;    // "2024-03-04 23:59:59"
};

// The counts of one company and day, one per notice kind (models::kNoticeKinds).
using models::DayCounts;

// The fan-out's deliveries of a balance warning.
using WarningNotice::NoticeCounts;

// What happened to one listed company.
struct CompanyOutcome {
  enum class Kind { NoCharge, Charged, AlreadyCharged, Failed, DryRun };
  Kind kind = Kind::NoCharge;
  int64_t id = 0;
  std::string name;
  DayCounts counts;
  float charge = 0;
  float balance_before = 0;
  float balance_after = 0;          // single precision, as the log lines and the remark show it
  int64_t balance_after_cents = 0;  // Charged: the balance stored, exact
  // Charged: the balance warning was built, handed to the fan-out and stored. False when its
  // insert failed or a fault cut it short (error says which): charged, but not a plain success.
  bool warning_sent = false;
  NoticeCounts notices;  // Charged: the fan-out's deliveries of the balance warning
  int64_t retries = 0;   // charge attempts repeated because the database was unreachable
  std::string error;     // Failed: what went wrong; Charged: why the warning was not sent
  // Charged: the Redis copy could not be refreshed after the charge; copy_dropped when it was
  // deleted at once (else the end of the run tries again).
  bool copy_not_refreshed = false;
  bool copy_dropped = false;
  // Charged / AlreadyCharged: the day's bill (its create_time is the charge's moment).
  platform::DateTime bill_time;
  float bill_balance = 0;
  // AlreadyCharged: its balance warning was missing or cut short and this run delivered it
  // (warning_sent tells whether that succeeded); recovery_due: not yet, the charge was too young.
  bool warning_recovered = false;
  bool recovery_due = false;
};

struct RunSummary {
  ChargeDay day;
  bool dry_run = false;
  platform::TimePoint start_time{};       // when the run began (its clock)
  platform::TimePoint end_time{};         // when the last company was done
  std::chrono::milliseconds duration{0};  // end_time - start_time, measured on a steady clock

  // The company list could not be read (after its retries): nothing was charged.
  bool list_failed = false;
  std::string list_error;
  // The day's notices could not be counted (after its retries): no company was charged, each
  // listed company counts as failed.
  bool counting_failed = false;
  std::string counting_error;

  int64_t listed = 0;
  int64_t charged = 0;  // Charged (DryRun in a dry run), warning sent or not
  int64_t already_charged = 0;
  int64_t nothing_to_charge = 0;  // charge zero: no SMS and no phone notice that day
  int64_t failed = 0;
  int64_t warnings_sent = 0;       // charged companies whose balance warning was sent and stored
  int64_t warnings_not_sent = 0;   // charged companies whose balance warning was not, and
                                   // recoveries that did not succeed
  int64_t warnings_recovered = 0;  // already charged companies whose warning this run delivered
  NoticeCounts notices;            // sum over the charged companies
  // The companies' retries plus the list and count ones, and the statements and transactions
  // the database pool tried again after a deadlock or a cluster's certification failure.
  int64_t retries = 0;
  // Sum of the charged companies' charges as money, in cents (each charge to the cent, as the
  // bill's numeric(12,2) column stores it).
  int64_t total_cents = 0;
  int64_t workers = 0;        // companies handled at once (0 when none was listed)
  bool redis_failed = false;  // a Redis command failed during the run (logged once)
  int64_t copies_not_refreshed = 0;
  std::vector<int64_t> copies_left;  // copies still not deleted at the end (Redis still failing)
  std::vector<CompanyOutcome> companies;  // in list order
  int64_t history_id = 0;  // its record in the run history, set by the start observer (0: none)

  // The run did all it had to: list read, day counted, no company failed, every charged
  // company's balance warning sent. fee-charge exits 0 only then.
  // A company copy left with an old balance (neither refreshed nor deleted) lies to its readers
  // until it expires: not a clean run either.
  bool ok() const {
    return !list_failed && !counting_failed && failed == 0 && warnings_not_sent == 0 &&
           copies_left.empty();
  }
};

// Counts of a run with their names, in the order the summary record and the JSON summary list
// them: the listed companies by what the run did to them (the metrics' outcome labels too),
// then the balance warnings.
struct RunCountField {
  const char* name;
  int64_t RunSummary::*count;
};
inline constexpr RunCountField kOutcomeCountFields[] = {
    {"charged", &RunSummary::charged},
    {"already_charged", &RunSummary::already_charged},
    {"nothing_to_charge", &RunSummary::nothing_to_charge},
    {"failed", &RunSummary::failed},
};
inline constexpr RunCountField kWarningCountFields[] = {
    {"warnings_sent", &RunSummary::warnings_sent},
    {"warnings_not_sent", &RunSummary::warnings_not_sent},
    {"warnings_recovered", &RunSummary::warnings_recovered},
};

// A charge as money: the cents the bill's numeric(12,2) column stores for it (0.35999998 is 36).
int64_t Money_Cents(float amount);
// Cents as yuan with exactly two decimals: 1593 -> "15.93", -2 -> "-0.02".
std::string Money_Text(int64_t cents);

// The values of the summary record, one text:
// "day 2024-03-04 listed 5 charged 3 already_charged 1 nothing_to_charge 1 failed 0
//  list_failed no counting_failed no warnings_sent 3 warnings_not_sent 0 warnings_recovered 0
//  notices_sent 3 notices_refused 0 notices_failed 0 notices_deduplicated 0 notices_not_sent 0
//  retries 0 total 0.81
//  duration 0.012s start 2024-03-05 01:00:00 end 2024-03-05 01:00:00" (one line), followed by
// " list_error <text>" / " counting_error <text>" when set.
std::string Summary_Text(const RunSummary& s);

// The tag of the summary record, which follows the run's specified lines: Println when the run
// is ok(), PrintlnError otherwise (a failed night shows in the errors-only file too).
inline constexpr const char* kSummaryTag = "FeeAlertStatus summary:";
void Log_Summary(const RunSummary& s);

// Called with every finished run's summary, after its record (the service's metrics and its
// status line to the service manager). Set during start-up, before any run can start; a
// failing observer never fails the run.
void Set_Run_Observer(std::function<void(const RunSummary&)> observer);
void Observe_Run(const RunSummary& s);
// Called as a run starts, once its day is known (the run history's record in progress, the
// metrics' run in progress); set and guarded as the observer above.
void Set_Run_Start_Observer(std::function<void(RunSummary&)> observer);
void Observe_Run_Start(RunSummary& s);

}  // namespace TimeMonitor
