#pragma once

// One company's whole work for the day: its count lines, its charge, its balance warning.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "TimeMonitor/Delivery.h"
#include "TimeMonitor/Outage.h"
#include "TimeMonitor/RunSummary.h"
#include "WarningNotice/WarningNotice.h"
#include "models/Account/Company.h"
#include "platform/base/clock.h"

namespace TimeMonitor {

// Counts the notice records of one company and notice kind (models::kNoticeKinds) of the
// run's day, logging as Get_WarningSandNum does. The run's default answers from one grouped
// count of the day (models::WarningSandDay); must be safe to call from several workers at once.
using NoticeCounter = std::function<int64_t(int64_t company_id, int64_t ntype)>;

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

}  // namespace TimeMonitor
