#include "TimeMonitor/FeeAlert.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "TimeMonitor/DailyRun.h"
#include "platform/cron/cron.h"

namespace TimeMonitor {

platform::Error FeeAlert_Register(platform::cron::Scheduler& scheduler, std::function<void()> job) {
  platform::Error err = scheduler.AddFunc(kFeeAlertSchedule, std::move(job));
  if (err) {
    std::printf("err: %s\n", err.message().c_str());
  } else {
    std::fputs("初始化成功\n", stdout);
  }
  std::fflush(stdout);
  return err;
}

void FeeAlertInit(const RunOptions& settings,
                  const std::function<void(const platform::Error&)>& registered) {
  // Owned by this task, which never returns: the scheduler lives as long as the process.
  platform::cron::Scheduler scheduler;
  const platform::Error err =
      FeeAlert_Register(scheduler, [settings] { FeeAlert_Daily(settings); });
  if (registered) registered(err);
  // Started even after a failed registration, as the service always has; it then never fires.
  scheduler.Start();
  std::thread(FeeAlert_CatchUpAtStart, settings).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace TimeMonitor
