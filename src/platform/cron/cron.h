#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace platform::cron {

// A parsed schedule. Times are wall-clock times in the process's local zone (TZ).
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first matching moment at or after the next whole second after `t`.
  // Returns TimePoint::max() when nothing matches within five years (e.g. "0 0 0 30 2 *").
  virtual TimePoint Next(TimePoint t) const = 0;
};

struct ParseResult {
  std::shared_ptr<const Schedule> schedule;  // null when `error` is set
  Error error;
};

// Exactly six whitespace-separated fields: second minute hour day-of-month month day-of-week.
// Each field: "*", "?", a value, a range "a-b", any of those with "/step", or a comma list of
// them. Months accept jan..dec, weekdays sun..sat (0 or 7 is Sunday), case-insensitive. When
// both day fields are restricted, a day matching either one matches.
// Descriptors: @yearly @annually @monthly @weekly @daily @midnight @hourly, and
// "@every <duration>" with a Go-style duration ("1h30m", "10s", "1.5h"): positive, cut to whole
// seconds, at least one; it fires at the whole second `duration` after the given time.
ParseResult Parse(const std::string& expression);

struct SchedulerOptions {
  // Reads the current time.
  Clock clock = SystemNow;
  // Waits for the given time. When empty, the scheduler waits on the system clock in a way
  // that Stop() and AddFunc() interrupt. A test sleeper typically advances a fake clock.
  Sleeper sleeper;
  // Starts a due job. When empty, each run gets a new detached thread; the scheduler never
  // waits for a run and never serialises runs.
  std::function<void(const std::function<void()>&)> launcher;
};

// A cron scheduler in the process's local time zone. Prints and logs nothing of its own.
class Scheduler {
 public:
  using Job = std::function<void()>;

  Scheduler() : Scheduler(SchedulerOptions{}) {}
  explicit Scheduler(SchedulerOptions options);
  ~Scheduler();  // stops the timing loop
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `expression`. On a parse error nothing is registered.
  Error AddFunc(const std::string& expression, Job job);

  // Starts the timing loop on a thread of its own and returns at once. A second call while
  // running does nothing. Not from the loop's own thread. The loop computes each entry's next time
  // from the clock, sleeps until the earliest, then on waking reads the clock once, starts every
  // entry due by then exactly once (a late wake does not make up missed firings) and computes their
  // next time from the waking time.
  void Start();

  // Ends the timing loop (runs already started go on) and, except on the loop's own thread (from
  // the sleeper or a job the launcher runs there), returns once the loop has ended. Safe from
  // several threads at once, from inside the sleeper or a job, and beside a Start.
  void Stop();

 private:
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    Job job;
    TimePoint next;
  };

  void Loop();
  void Wait(std::chrono::milliseconds d) REQUIRES(mu_);
  void Launch(const Job& job);

  SchedulerOptions options_;
  Mutex mu_;
  CondVar wake_;  // signalled by Stop() and AddFunc()
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool changed_ GUARDED_BY(mu_) = false;  // an entry was added while the loop waited
  // Start and Stop (but not the loop's own thread) hold control_mu_ throughout, joins included,
  // so that one of them never starts a loop that another is about to wait for. Lock order:
  // control_mu_, then mu_.
  Mutex control_mu_;
  std::thread loop_ GUARDED_BY(control_mu_);
  std::thread::id loop_id_ GUARDED_BY(mu_);  // of the loop while it runs
};

}  // namespace platform::cron
