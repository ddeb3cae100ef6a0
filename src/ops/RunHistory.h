#pragma once

// The run history (table fee_alert_run): every run's record, written as the run starts and
// completed as it ends, the service's metrics seeded from it at start, and fee-charge
// --history's listing of it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TimeMonitor/RunSummary.h"
#include "models/Run/FeeAlertRun.h"

namespace ops {

// Every run of this process (dry runs excepted) goes to the run history under program's name;
// started and finished, when given, see the run after the history's write (the service's
// metrics and status). A failed write is logged as an error and the run goes on.
void Keep_Run_History(std::string program,
                      std::function<void(const TimeMonitor::RunSummary&)> started = {},
                      std::function<void(const TimeMonitor::RunSummary&)> finished = {});

// The record of a run: in progress (finished false: no end, no counts) or done.
models::FeeAlertRun History_Record(const TimeMonitor::RunSummary& s, const std::string& program,
                                   bool finished);

// Reads the last finished and the last clean run from the history into the service's metrics,
// so that they survive restarts; a failed read is logged and the figures stay empty.
void Load_Run_History();

// The records (newest first) as an aligned table with a header, or as one JSON array.
std::string History_Table(const std::vector<models::FeeAlertRun>& runs);
std::string History_Json(const std::vector<models::FeeAlertRun>& runs);

}  // namespace ops
