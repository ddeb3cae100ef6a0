#pragma once

// The daily notification charging run and its scheduler set-up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TimeMonitor/Outage.h"
#include "TimeMonitor/RunSummary.h"
#include "WarningNotice/WarningNotice.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Company/CompanyBill.h"
#include "models/Warning/Warning.h"
#include "platform/base/clock.h"
#include "platform/base/datetime.h"
#include "platform/base/error.h"

namespace platform::cron {
class Scheduler;
}

namespace TimeMonitor {

// Amounts, all single precision as the balance column is; the prices are the kinds'
// (models::kNoticeKinds).
inline constexpr float kLogUnit = 0.1f;  // the log lines show 0.1 per record for both channels
inline constexpr float kBalanceThreshold = 10.0f;
inline constexpr int64_t kBalanceWarningType = 1002;
inline constexpr const char* kBillType = "扣费";
inline constexpr const char* kBillProject = models::kDailyBillProject;

// now - 24 h of elapsed time, not the same clock time on the previous date.
platform::TimePoint Reference_Time(platform::TimePoint now);
// The texts of the local calendar day that holds reference.
ChargeDay Charge_Day(platform::TimePoint reference);
// Parses "YYYY-MM-DD" (a real calendar date) to local noon of that day; nullopt when malformed.
std::optional<platform::TimePoint> Parse_Day(const std::string& text);

// count * 0.1 in single precision, the amount shown in a paid kind's count line.
float Log_Amount(int64_t count);
// 0, plus price * count of each paid kind in the table's order, every step rounded to single
// precision: (s * 0.12 + 0) + 0.15 * p with today's kinds, the SMS part first.
float Charge_Amount(const DayCounts& counts);
// The same for sms SMS and phone phone records.
float Charge_Amount(int64_t sms, int64_t phone);
// balance - charge rounded to single precision.
float New_Balance(float balance, float charge);
// The balance warning's remark for the balance after the charge.
std::string Balance_Remark(float balance_after);
// "<date>通知计费(天)，短信条数:<s>条,电话条数:<p>条" (models::Daily_Bill_Text).
std::string Bill_Text(const std::string& date_text, const DayCounts& counts);
std::string Bill_Text(const std::string& date_text, int64_t sms, int64_t phone);

// The bill handed to the charge transaction (T_balance is filled in there).
models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text,
                              const DayCounts& counts, float charge);
models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text, int64_t sms,
                              int64_t phone, float charge);
// The balance warning of one charged company, built at time now.
models::Warning Make_BalanceWarning(int64_t company_id, const std::string& company_name,
                                    float balance_after, platform::DateTime now);

// Counts the notice records of one company and notice kind (models::kNoticeKinds) of the
// run's day, logging as Get_WarningSandNum does. The run's default answers from one grouped
// count of the day (models::WarningSandDay); must be safe to call from several workers at once.
using NoticeCounter = std::function<int64_t(int64_t company_id, int64_t ntype)>;

inline constexpr std::chrono::seconds kWarningGrace{120};

// The moment of a charge to the second: its bill's create_time and its balance warning's T_Ut,
// so that the warning of a bill is the type-1002 warning of the company stamped with it.
platform::DateTime Charge_Moment(platform::TimePoint now);

// The journal line that opens a later delivery of a balance warning (recovery).
inline constexpr const char* kResendLine = "---->补发: 扣费后未送达的余额报警\n";
// The journal line that ends a delivery which left bindings not delivered (no answer, an
// administrator unreadable); warning_delivery names them, and a later run sends those alone.
inline constexpr const char* kNotDeliveredLine = "---->微信通知 未全部送达！待补发\n";
// Whether a stored journal ends in a delivery cut short or incomplete (its last gateway-down or
// kNotDeliveredLine comes after its last kResendLine).
bool Delivery_Pending(const std::string& T_Log);

struct RunOptions {
  platform::Clock clock = platform::SystemNow;
  // Charge the local day holding this time instead of now - 24 h (a backfill).
  std::optional<platform::TimePoint> reference;
  // Count and compute only: no transaction, no warning, no notice.
  bool dry_run = false;
  // Companies handled at once; 0 or less means conf::ChargeWorkers (itself at least 1). One
  // company's count lines, charge and fan-out always run in order on one thread.
  int workers = 0;
  // Replaces the grouped count of the day when set.
  NoticeCounter counter;
  // Replaces models::Read_Admin_Active_All, the run's one read of the administrators, when set.
  std::function<std::pair<models::AdminIdsByCompany, platform::Error>()> read_admins;
  // Called after each company (from the worker that handled it, one call at a time); total is
  // the number listed so far, as the list is read in pages.
  std::function<void(const CompanyOutcome&, int64_t done, int64_t total)> progress;
  // Keep every company's outcome in RunSummary::companies (in list order). Off, the run's memory
  // does not grow with the number of companies; the totals are the same.
  bool keep_companies = true;
  // Companies read per page of the list (in ID order); 0 or less: kCompanyPage.
  int64_t page_size = 0;
  // An already charged company whose balance warning is missing or was not sent is delivered
  // by this run; when its charge is younger than this, the run that made it may still be
  // delivering (another instance): at its end this run looks again every second (pauses taken
  // with sleeper, the time read from clock) and delivers only what is still missing once the
  // charge is this old. The pauses never add up to more than the grace.
  std::chrono::seconds warning_grace = kWarningGrace;
  // A database that cannot be reached is waited out (OutageWait): the pauses of one operation
  // end after this much in all (0 or less: conf::OutageWaitMinutes), taken with sleeper.
  std::chrono::milliseconds outage_wait{0};
  platform::Sleeper sleeper = platform::SystemSleep;
};

inline constexpr int64_t kCompanyPage = 1000;

// One company's whole work for the day: count lines, charge transaction, balance warning.
// Depends only on its inputs, so companies can be handled in any order or at once. admins gives
// the fan-out its administrator list (empty: one query per company, as WarningToUser does).
// With outage set, a charge that fails because the database is unreachable is tried again as
// OutageWait says (out.retries counts it). An already charged company is looked at once more: its
// balance warning (Read_Warning_At the bill's moment) is delivered when it is missing or was cut
// short, unless the charge is younger than warning_grace (recovery_due is then set for the run to
// come back).
CompanyOutcome Charge_One(const models::Company& listed, const ChargeDay& day,
                          const NoticeCounter& counter, const platform::Clock& clock, bool dry_run,
                          const WarningNotice::AdminIdSource& admins = {},
                          std::chrono::seconds warning_grace = kWarningGrace,
                          OutageWait* outage = nullptr, const std::string& run = {});

// The recovery of one already charged company's balance warning (out.bill_time and
// out.bill_balance from its bill); sets warning_recovered / warning_sent / recovery_due.
// Only the bindings its rows in warning_delivery leave not delivered are sent (all of them when
// the warning was never recorded), under the warning's claim: a claim held by another run
// leaves it to that one (not sent here) unless its holder gave no sign of life for stale_after
// (default: warning_grace). outage, when given, waits out the database for the records.
void Recover_BalanceWarning(CompanyOutcome& out, const platform::Clock& clock,
                            const WarningNotice::AdminIdSource& admins,
                            std::chrono::seconds warning_grace, OutageWait* outage = nullptr,
                            std::optional<std::chrono::seconds> stale_after = std::nullopt);

// The charging run. Never throws; a fault inside one company is logged and the run goes on.
RunSummary FeeAlertStatus(const RunOptions& options);
// The service's run: RunOptions{} without the per-company outcomes.
RunSummary FeeAlertStatus();

inline constexpr const char* kFeeAlertSchedule = "0 0 1 * * *";

// Registers job (default: FeeAlert_Daily, the charging run and its re-runs) under kFeeAlertSchedule
// and writes "初始化成功\n", or "err: <message>\n", on standard output.
platform::Error FeeAlert_Register(platform::cron::Scheduler& scheduler,
                                  std::function<void()> job = {});

// Registers the charging run at 01:00:00 local time every day, starts the scheduler and waits
// forever.
// At 01:00 the job is FeeAlert_Daily (DailyRun.h): the run, catch-up, re-runs; at start,
// FeeAlert_CatchUpAtStart on a task of its own.
[[noreturn]] void FeeAlertInit();
// The same, telling registered the outcome of the registration (the service's readiness).
[[noreturn]] void FeeAlertInit(const std::function<void(const platform::Error&)>& registered);

}  // namespace TimeMonitor
