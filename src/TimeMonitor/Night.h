#pragma once

// The charging run of one night: the list of companies read in pages, handed to a pool of
// workers (Charge_One each), their outcomes tallied, the young charges' warnings recovered at
// the end, and the summary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "TimeMonitor/ChargeCompany.h"
#include "TimeMonitor/Delivery.h"
#include "TimeMonitor/RunSummary.h"
#include "conf/settings.h"
#include "models/Account/Admin.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace TimeMonitor {

struct RunOptions {
  platform::Clock clock = platform::SystemNow;
  // Charge the local day holding this time instead of now - 24 h (a backfill).
  std::optional<platform::TimePoint> reference;
  // Count and compute only: no transaction, no warning, no notice.
  bool dry_run = false;
  // The settings the run takes (ChargeWorkers, OutageWaitMinutes, CatchUpDays, RerunMinutes),
  // here with their declared defaults; the service and fee-charge fill them from the
  // configuration once (ops::Run_Options). The run itself reads no setting.
  //
  // ChargeWorkers: companies handled at once (less than 1: 1). One company's count lines,
  // charge and fan-out always run in order on one thread.
  int64_t workers = conf::Declared(conf::ChargeWorkers).number_default;
  // OutageWaitMinutes: a database that cannot be reached is waited out (OutageWait); the pauses
  // of one operation end after this much in all, taken with sleeper.
  std::chrono::milliseconds outage_wait =
      std::chrono::minutes(conf::Declared(conf::OutageWaitMinutes).number_default);
  // CatchUpDays and RerunMinutes: the daily job's (DailyRun.h), not the run's.
  int64_t catch_up_days = conf::Declared(conf::CatchUpDays).number_default;
  std::string rerun_minutes = conf::Declared(conf::RerunMinutes).text_default;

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
  platform::Sleeper sleeper = platform::SystemSleep;
};

inline constexpr int64_t kCompanyPage = 1000;

// The charging run. Never throws; a fault inside one company is logged and the run goes on.
RunSummary FeeAlertStatus(const RunOptions& options);
// RunOptions{} (the declared defaults) without the per-company outcomes.
RunSummary FeeAlertStatus();

}  // namespace TimeMonitor
