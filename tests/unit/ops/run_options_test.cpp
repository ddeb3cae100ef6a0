// The charging run's settings, taken from the loaded configuration into its options.

#include <gtest/gtest.h>

#include <chrono>

#include "conf/config.h"
#include "ops/Startup.h"

namespace {

// Fills the configuration globals and checks that Run_Options copies them into the options it is
// handed, turning the outage wait into minutes, while fields without a setting here, the dry run
// and page size, keep the caller's values.
TEST(RunOptions, TakeTheRunsSettingsFromTheConfigurationAndKeepTheRest) {
  conf::ChargeWorkers = 7;
  conf::OutageWaitMinutes = 3;
  conf::CatchUpDays = 2;
  conf::RerunMinutes = "1,4";
  TimeMonitor::RunOptions asked;
  asked.dry_run = true;
  asked.page_size = 5;

  const TimeMonitor::RunOptions o = ops::Run_Options(asked);

  EXPECT_EQ(o.workers, 7);
  EXPECT_EQ(o.outage_wait, std::chrono::minutes(3));
  EXPECT_EQ(o.catch_up_days, 2);
  EXPECT_EQ(o.rerun_minutes, "1,4");
  EXPECT_TRUE(o.dry_run);
  EXPECT_EQ(o.page_size, 5);
}

}  // namespace
