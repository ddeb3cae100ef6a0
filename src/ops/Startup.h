#pragma once

#include "TimeMonitor/Night.h"
#include "platform/base/error.h"

namespace ops {

// The start-up both programs share, in the service's order: the settings (conf::Load, with the
// HTTP layer's second file), the two log files, then the records and their caches (Device,
// Warning, Account, Company). The device cache ends the process with unreachable_status when
// Redis cannot be reached. A configuration that cannot be read is returned before anything is
// opened.
platform::Error Start_Records(const char* argv0, int unreachable_status);

// options with the charging run's settings from the configuration conf::Load read
// (ChargeWorkers, OutageWaitMinutes, CatchUpDays, RerunMinutes): built once by the service and
// fee-charge after start-up and passed down, so the run reads no global.
TimeMonitor::RunOptions Run_Options(TimeMonitor::RunOptions options = {});

}  // namespace ops
