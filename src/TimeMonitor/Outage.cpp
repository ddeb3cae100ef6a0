/*
 * Retries a database operation while the server is unreachable, sharing the outage's state between
 * workers under mu_. Each Run keeps its own pause and waited total, but in_outage_ and given_up_
 * are common, so one worker's success or surrender changes what the others do after their next
 * failed try. Both op and sleeper_ run with the lock free, so a waiting worker blocks no other.
 */
#include "TimeMonitor/Outage.h"

#include <algorithm>

#include "logs/LogPrintln.h"

namespace TimeMonitor {

OutageWait::OutageWait(std::chrono::milliseconds budget, platform::Sleeper sleeper)
    : budget_(budget),
      sleeper_(sleeper ? std::move(sleeper) : platform::Sleeper(platform::SystemSleep)) {}

void OutageWait::Done() {
  platform::MutexLock lock(mu_);
  if (in_outage_) logs::Println("数据库恢复:", "MySQL answers again");
  in_outage_ = false;
  given_up_ = false;
}

platform::sql::SqlError OutageWait::Run(const std::string& what,
                                        const std::function<platform::sql::SqlError()>& op,
                                        int64_t* retries) {
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = kFirstOutagePause;
  for (;;) {
    platform::sql::SqlError err = op();
    // Any other error also ends the outage, since the server did answer.
    if (!err.Is(platform::ErrorCode::kUnreachable)) {
      Done();
      return err;
    }
    {
      platform::MutexLock lock(mu_);
      if (!in_outage_) {
        in_outage_ = true;
        logs::PrintlnError("数据库不可达:", what, err, "waiting up to", budget_.count() / 1000,
                           "s");
      }
      if (given_up_ || waited >= budget_) {
        if (!given_up_) {
          logs::PrintlnError("数据库不可达 放弃等待:", what, err);
        }
        given_up_ = true;
        return err;
      }
    }
    // The last pause is cut to what is left: a budget of 5 s gives 1, 2 and 2 s, thus four tries.
    const std::chrono::milliseconds step = std::min(pause, budget_ - waited);
    logs::Println("数据库不可达 重试:", what, step.count(), "ms", err);
    sleeper_(step);
    waited += step;
    pause = std::min(pause * 2, kMaxOutagePause);
    if (retries) ++*retries;
  }
}

}  // namespace TimeMonitor
