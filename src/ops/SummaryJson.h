#pragma once

// A run's summary as one JSON document (fee-charge --json), for scripts.

#include <string>

#include "TimeMonitor/RunSummary.h"

namespace ops {

// {"day":..,"ok":..,"totals":{..},"companies":[{..},..]} in one line. Money as text with
// two decimals ("15.93", exact) beside its cents; balances as the run's single-precision
// numbers.
std::string Summary_Json(const TimeMonitor::RunSummary& s);

// "charged", "already_charged", "nothing_to_charge", "failed", "would_charge".
const char* Outcome_Name(TimeMonitor::CompanyOutcome::Kind k);

}  // namespace ops
