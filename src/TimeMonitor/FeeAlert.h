#pragma once

// The daily notification charging run and its scheduler set-up. The run's parts have headers of
// their own, each using only those before it: Amounts.h (the money), Delivery.h (the balance
// warning), ChargeCompany.h (one company), RunDay.h (the day), Night.h (the run).

#include <functional>

#include "TimeMonitor/Amounts.h"
#include "TimeMonitor/ChargeCompany.h"
#include "TimeMonitor/Delivery.h"
#include "TimeMonitor/Night.h"
#include "TimeMonitor/Outage.h"
#include "TimeMonitor/RunDay.h"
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

inline constexpr const char* kFeeAlertSchedule = "0 0 1 * * *";

// Registers job (the service's: FeeAlert_Daily, the charging run and its re-runs) under
// kFeeAlertSchedule and writes "初始化成功\n", or "err: <message>\n", on standard output.
platform::Error FeeAlert_Register(platform::cron::Scheduler& scheduler, std::function<void()> job);

// Registers the charging run at 01:00:00 local time every day, starts the scheduler and waits
// forever, telling registered (when set) the outcome of the registration (the service's
// readiness). At 01:00 the job is FeeAlert_Daily (DailyRun.h): the run, catch-up, re-runs; at
// start, FeeAlert_CatchUpAtStart on a task of its own; both with settings, the service's
// options as read from the configuration.
[[noreturn]] void FeeAlertInit(const RunOptions& settings,
                               const std::function<void(const platform::Error&)>& registered = {});

}  // namespace TimeMonitor
