/*
 * Brings up settings, logs and record caches in one fixed order, then copies charging settings
 * into a run's options. Run_Options reads conf's globals, so it belongs after a Start_Records that
 * returned no error.
 */
#include "ops/Startup.h"

#include <chrono>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Company/CompanyBill.h"
#include "models/Device/Device.h"
#include "models/Run/FeeAlertRun.h"
#include "models/Warning/Warning.h"

namespace ops {

platform::Error Start_Records(const char* argv0, int unreachable_status) {
  if (platform::Error err = conf::Load(argv0)) return err;
  logs::LogsInit();
  models::Device_Init(unreachable_status);
  models::Warning_Init();
  models::Account_Init();
  models::Company_Init();
  models::FeeAlertRun_Init();
  return platform::Error();
}

TimeMonitor::RunOptions Run_Options(TimeMonitor::RunOptions options) {
  // These four fields replace whatever the caller had set; the rest of options passes through.
  options.workers = conf::ChargeWorkers;
  options.outage_wait = std::chrono::minutes(conf::OutageWaitMinutes);
  options.catch_up_days = conf::CatchUpDays;
  options.rerun_minutes = conf::RerunMinutes;
  return options;
}

}  // namespace ops
