// Cron expressions and the scheduler: parsing, next firing in the process zone, start and stop.

#include "platform/cron/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/local_time.h"
#include "support/expect_ok.h"

namespace platform::cron {
namespace {

using std::chrono::milliseconds;

// setenv only changes the environment; tzset makes the C library read TZ again, so later
// local-time conversions use the new zone. TZ belongs to the whole process, so a zone set here
// stays in force for later tests until something sets another.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// "YYYY-MM-DD HH:MM:SS[.mmm]" as local wall-clock time.
TimePoint Local(const std::string& text) {
  // ms starts at 0 because the fraction is optional: with "2026-12-31 10:00:31" sscanf fills six
  // fields and leaves it alone.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The fraction is read as a plain integer, so it must be written with three digits: ".300" gives
  // 300 ms, while ".3" would give 3 ms.
  sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  // A date that LocalMktime refuses becomes one second before the epoch, which no expected text in
  // this file matches.
  return std::chrono::system_clock::from_time_t(LocalMktime(y, mo, d, h, mi, s).value_or(-1)) +
         milliseconds(ms);
}

// The reverse of Local for whole seconds. TimePoint::max() stands for a schedule that has no
// further firing and is caught first, since it is not a date to format.
std::string Text(TimePoint t) {
  if (t == TimePoint::max()) return "never";
  const std::tm tm = LocalTm(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  auto sub = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  // A leftover fraction is appended, without zero padding, so a firing that is off the whole
  // second cannot compare equal to an expected text.
  return sub == 0 ? std::string(buf) : std::string(buf) + "." + std::to_string(sub);
}

class CronZoneTest : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of Greenwich, so the "-8" here means UTC+8.
  void SetUp() override { SetZone("CST-8"); }  // a fixed offset without daylight saving
  // Sets UTC rather than the earlier value, so tests that run afterwards without this fixture
  // start from a known zone.
  void TearDown() override { SetZone("UTC0"); }
};

struct BadCase {
  const char* expression;
};

TEST(CronParse, RefusesWrongFieldCountsAndBadFields) {
  // The fields are second, minute, hour, day, month and weekday, so five or seven of them are
  // refused. Weekdays run from 0 to 7, which makes 8 the first bad one. 2562048h is 9,223,372,800
  // s, just above the 9,223,372,036 s that 64-bit nanoseconds can hold; one hour less still
  // parses, as the NextCase table shows.
  const BadCase cases[] = {
      {""},
      {"   "},
      {"0 0 1 * *"},
      {"0 0 1 * * * *"},
      {"60 * * * * *"},
      {"* 60 * * * *"},
      {"* * 24 * * *"},
      {"* * * 0 * *"},
      {"* * * 32 * *"},
      {"* * * * 0 *"},
      {"* * * * 13 *"},
      {"* * * * * 8"},
      {"*/0 * * * * *"},
      {"5-1 * * * * *"},
      {"x * * * * *"},
      {"1,,2 * * * * *"},
      {"*-5 * * * * *"},
      {"1-2-3 * * * * *"},
      {"1/2/3 * * * * *"},
      {"-1 * * * * *"},
      {"* * * * foo *"},
      {"* * * * * funday"},
      {"@every"},
      {"@every 0s"},
      {"@every -5s"},
      {"@every 10"},
      {"@every 1x"},
      {"@every 1h 2m"},
      // Beyond 64-bit nanoseconds, as in Go.
      {"@every 2562048h"},
      {"@every 9999999999999999999999h"},
      {"@fortnightly"},
      {"@daily extra"},
  };
  for (const BadCase& c : cases) {
    ParseResult r = Parse(c.expression);
    // EXPECT instead of ASSERT lets the loop go on, so one run lists every expression that was
    // wrongly accepted.
    EXPECT_TRUE(r.error) << "\"" << c.expression << "\"";
    // A refusal must also leave the schedule null, so that a caller cannot pick up a half-read
    // one.
    EXPECT_EQ(r.schedule, nullptr) << "\"" << c.expression << "\"";
  }
  // Too long for a double: refused, not thrown.
  EXPECT_TRUE(Parse("@every " + std::string(400, '9') + "s").error);
}

TEST(CronParse, ErrorNamesTheFieldCount) {
  // A standard five-field crontab line, without the leading seconds field; the message has to give
  // the count that was found.
  ParseResult r = Parse("0 0 1 * *");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.message().find("found 5"), std::string::npos) << r.error.message();
}

// from is read by Local and want is compared with the output of Text, so want may also be "never".
struct NextCase {
  const char* expression;
  const char* from;
  const char* want;
};

TEST_F(CronZoneTest, NextIsFirstMatchAfterTheNextWholeSecond) {
  // 2026-12-31 is a Thursday.
  const NextCase cases[] = {
      {"0 0 1 * * *", "2026-12-31 00:59:59.300", "2026-12-31 01:00:00"},
      {"0 0 1 * * *", "2026-12-31 01:00:00.000", "2027-01-01 01:00:00"},
      {"0 0 1 * * *", "2026-12-31 01:00:00.500", "2027-01-01 01:00:00"},
      {"0 0 1 * * *", "2026-12-31 00:59:59.000", "2026-12-31 01:00:00"},
      {"0 0 1 * * *", "2027-02-28 02:00:00", "2027-03-01 01:00:00"},
      {"*/15 * * * * *", "2026-12-31 10:00:14.999", "2026-12-31 10:00:15"},
      {"*/15 * * * * *", "2026-12-31 10:00:15.000", "2026-12-31 10:00:30"},
      {"10/20 * * * * *", "2026-12-31 10:00:31", "2026-12-31 10:00:50"},
      {"0 5-7,30 * * * *", "2026-12-31 10:07:00", "2026-12-31 10:30:00"},
      {"0 5-7,30 * * * *", "2026-12-31 10:04:59", "2026-12-31 10:05:00"},
      {"0 0 0 1 * *", "2026-12-31 12:00:00", "2027-01-01 00:00:00"},
      {"0 30 9 * * mon-fri", "2027-01-02 08:00:00", "2027-01-04 09:30:00"},
      {"0 30 9 ? * MON-FRI", "2026-12-31 09:30:00", "2027-01-01 09:30:00"},
      {"0 0 0 * * 0", "2026-12-31 12:00:00", "2027-01-03 00:00:00"},
      {"0 0 0 * * 7", "2026-12-31 12:00:00", "2027-01-03 00:00:00"},
      {"0 0 0 * * sun", "2026-12-31 12:00:00", "2027-01-03 00:00:00"},
      // Both day fields restricted: either one matches.
      {"0 0 0 13 * fri", "2026-12-31 12:00:00", "2027-01-01 00:00:00"},
      {"0 0 0 1 * wed", "2027-01-01 12:00:00", "2027-01-06 00:00:00"},
      // Only one restricted: it alone decides.
      {"0 0 0 13 * *", "2026-12-31 12:00:00", "2027-01-13 00:00:00"},
      {"0 0 0 13 * ?", "2026-12-31 12:00:00", "2027-01-13 00:00:00"},
      {"0 0 0 */2 * fri", "2026-12-31 12:00:00", "2027-01-01 00:00:00"},
      {"0 0 12 1 JAN,jul *", "2027-01-01 12:00:00", "2027-07-01 12:00:00"},
      {"0 0 0 29 feb ?", "2026-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 31 4 *", "2026-12-31 12:00:00", "never"},
      {"0 0 0 * * *", "2026-12-31 23:59:59.999", "2027-01-01 00:00:00"},
      {"@daily", "2026-12-31 13:00:00", "2027-01-01 00:00:00"},
      {"@midnight", "2026-12-31 13:00:00", "2027-01-01 00:00:00"},
      {"@hourly", "2026-12-31 13:00:00", "2026-12-31 14:00:00"},
      {"@weekly", "2026-12-31 13:00:00", "2027-01-03 00:00:00"},
      {"@monthly", "2027-01-01 00:00:00", "2027-02-01 00:00:00"},
      {"@yearly", "2026-12-31 13:00:00", "2027-01-01 00:00:00"},
      {"@annually", "2027-01-01 00:00:00", "2028-01-01 00:00:00"},
      {"@every 1h30m", "2026-12-31 12:00:00.400", "2026-12-31 13:30:00"},
      {"@every 10s", "2026-12-31 12:00:00", "2026-12-31 12:00:10"},
      {"@every 1.5m", "2026-12-31 12:00:00", "2026-12-31 12:01:30"},
      {"@every 500ms", "2026-12-31 12:00:00.700", "2026-12-31 12:00:01"},
      // Past the clock's range.
      {"@every 2562047h", "2026-12-31 12:00:00", "never"},
  };
  for (const NextCase& c : cases) {
    ParseResult r = Parse(c.expression);
    // ASSERT, because a failed parse leaves no schedule and the next line dereferences it.
    ASSERT_FALSE(r.error) << c.expression << ": " << r.error.message();
    EXPECT_EQ(Text(r.schedule->Next(Local(c.from))), c.want) << c.expression << " from " << c.from;
  }
}

TEST(CronZone, FiringFollowsTheProcessZone) {
  // 2026-12-30 17:00:00 UTC is 01:00:00 on the 31st at UTC+8.
  const TimePoint instant = std::chrono::system_clock::from_time_t(1798650000);
  // Parsed once, before either zone is set: the same schedule object must give both answers, so
  // Next has to look up the zone on each call and not keep the one from parsing.
  ParseResult r = Parse("0 0 1 * * *");
  ASSERT_OK(r.error);
  SetZone("CST-8");
  const TimePoint in_cst = r.schedule->Next(instant);
  // Besides setting up the second answer, this leaves the process in UTC; the test has no fixture
  // to do it.
  SetZone("UTC0");
  const TimePoint in_utc = r.schedule->Next(instant);
  // At UTC+8 the instant is itself 01:00:00, and a firing must be later than the time asked about,
  // so the next one is a full day away. In UTC it is 17:00, eight hours before 01:00.
  EXPECT_EQ(in_cst - instant, std::chrono::hours(24));
  EXPECT_EQ(in_utc - instant, std::chrono::hours(8));
}

// Drives the scheduler loop on a fake clock: each sleep advances the clock by the requested
// time plus an optional oversleep, and the loop is stopped after a given number of sleeps.
class FakeTime {
 public:
  FakeTime(TimePoint start, int sleeps_before_stop) : now_(start), left_(sleeps_before_stop) {}

  // The three callbacks keep a pointer to this object, so it has to outlive the scheduler; the
  // tests declare the FakeTime first so that it is destroyed last.
  SchedulerOptions Options() {
    SchedulerOptions o;
    o.clock = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return now_;
    };
    // Runs on the loop's thread and returns at once: time passes only by adding to now_, so days
    // of schedule take no real time.
    o.sleeper = [this](milliseconds d) {
      bool stop = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        sleeps_.push_back(d);
        now_ += d;
        // The current sleep is already in sleeps_, so its own extra time is at size() - 1. Sleeps
        // beyond the end of oversleep_ get none.
        if (sleeps_.size() <= oversleep_.size()) now_ += oversleep_[sleeps_.size() - 1];
        // Counting down to exactly zero makes stop true once only; a second set_value on the same
        // promise would throw.
        stop = --left_ == 0;
      }
      if (stop) {
        // Called after the block above has released mu_, so the scheduler is never entered with
        // this lock held.
        scheduler_->Stop();
        done_.set_value();
      }
    };
    // Runs the job directly on the loop's thread instead of a new one, so it has finished before
    // the next sleep begins and the recorded order is fixed.
    o.launcher = [this](const std::function<void()>& job) {
      job();
      std::lock_guard<std::mutex> l(mu_);
      // Notes the fake time of the launch, which after an oversleep is the late wake and not the
      // planned firing.
      launched_.push_back(Text(now_));
    };
    return o;
  }
  // Takes no lock, so it must be called before Run starts the loop that reads the list.
  void Oversleep(std::vector<milliseconds> extra) { oversleep_ = std::move(extra); }
  // Drives one complete life of the loop. get_future may be called only once per promise, so each
  // FakeTime serves a single Run.
  void Run(Scheduler& s) {
    scheduler_ = &s;
    s.Start();
    // The limit turns a stuck loop into a failure. ASSERT here leaves only this helper; the
    // calling test carries on with its own checks.
    ASSERT_EQ(done_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The Stop in the sleeper came from the loop's own thread, which cannot join itself. This one
    // comes from outside and waits for the thread, so what the tests read next is final.
    s.Stop();
  }
  std::vector<std::string> launched() {
    std::lock_guard<std::mutex> l(mu_);
    return launched_;
  }
  std::vector<milliseconds> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_;
  // Sleeps still to come before the loop is stopped.
  int left_;
  std::vector<milliseconds> oversleep_;
  std::vector<milliseconds> sleeps_;
  std::vector<std::string> launched_;
  // Set by Run before Start, since the sleeper calls Stop through it.
  Scheduler* scheduler_ = nullptr;
  std::promise<void> done_;
};

constexpr milliseconds kDay = std::chrono::hours(24);

// want_sleeps has as many entries as sleeps says. The loop is stopped inside its last sleep, so in
// every row there is one run fewer than there are sleeps.
struct LoopCase {
  const char* name;
  const char* start;
  std::vector<milliseconds> oversleep;
  int sleeps;
  std::vector<milliseconds> want_sleeps;
  std::vector<std::string> want_runs;
};

// In the first row 00:59:59.300 needs 700 ms to reach 01:00:00; after that run the next is 24 h
// away, and the third sleep ends the loop. In the late wake row 700 ms plus 77 h of oversleep lead
// to 06:00:00 on 3 January, from where 01:00:00 is 19 h off.
TEST_F(CronZoneTest, DailyLoopFiresAtOneInTheMorning) {
  const LoopCase cases[] = {
      {"just before",
       "2026-12-31 00:59:59.300",
       {},
       3,
       {milliseconds(700), kDay, kDay},
       {"2026-12-31 01:00:00", "2027-01-01 01:00:00"}},
      {"exactly at", "2026-12-31 01:00:00.000", {}, 2, {kDay, kDay}, {"2027-01-01 01:00:00"}},
      {"later that day",
       "2026-12-31 13:15:00",
       {},
       1,
       {std::chrono::hours(11) + std::chrono::minutes(45)},
       {}},
      // Suspended for three days and five hours: one run at the late wake, and the next firing
      // is the next 01:00:00 after it.
      {"late wake",
       "2026-12-31 00:59:59.300",
       {milliseconds(0) + 3 * kDay + std::chrono::hours(5)},
       2,
       {milliseconds(700), std::chrono::hours(19)},
       {"2027-01-03 06:00:00"}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime fake(Local(c.start), c.sleeps);
    fake.Oversleep(c.oversleep);
    // A plain int is enough: the fake launcher runs jobs on the loop's thread, and Run has ended
    // that thread before the count is read.
    int runs = 0;
    Scheduler s(fake.Options());
    ASSERT_FALSE(s.AddFunc("0 0 1 * * *", [&runs] { ++runs; }));
    fake.Run(s);
    EXPECT_EQ(fake.sleeps(), c.want_sleeps);
    EXPECT_EQ(fake.launched(), c.want_runs);
    EXPECT_EQ(runs, static_cast<int>(c.want_runs.size()));
  }
}

// Both short entries are due at 10:00:30, hence the first sleep of 500 ms. With 40 s of oversleep
// the loop wakes at 10:01:10, when the 10 s entry has passed five firings and the 15 s entry
// three. The hourly entry is not due before 11:00:00.
TEST_F(CronZoneTest, EveryDueEntryStartsOnceOnAWake) {
  FakeTime fake(Local("2026-12-31 10:00:29.500"), 2);
  std::atomic<int> tens{0}, fifteens{0}, hourly{0};
  Scheduler s(fake.Options());
  ASSERT_FALSE(s.AddFunc("*/10 * * * * *", [&] { ++tens; }));
  ASSERT_FALSE(s.AddFunc("*/15 * * * * *", [&] { ++fifteens; }));
  ASSERT_FALSE(s.AddFunc("@hourly", [&] { ++hourly; }));
  // Oversleep by 40 s: the 10 s and 15 s entries each passed several firings, yet run once.
  fake.Oversleep({std::chrono::seconds(40)});
  fake.Run(s);
  // Woken at 10:01:10: the next firings are computed from then (10:01:15 comes first).
  EXPECT_EQ(fake.sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(5000)}));
  EXPECT_EQ(tens, 1);
  EXPECT_EQ(fifteens, 1);
  EXPECT_EQ(hourly, 0);
}

TEST(CronScheduler, BadExpressionRegistersNothing) {
  FakeTime fake(Local("2026-12-31 10:00:00"), 1);
  Scheduler s(fake.Options());
  EXPECT_TRUE(s.AddFunc("0 0 1 * *", [] {}));
  fake.Run(s);
  // With no entry the loop only idles.
  ASSERT_EQ(fake.sleeps().size(), 1u);
  EXPECT_GT(fake.sleeps()[0], std::chrono::hours(24 * 365));
  EXPECT_TRUE(fake.launched().empty());
}

TEST(CronScheduler, RunsGoOnTheirOwnThreadsSideBySide) {
  // Default launcher: the first run waits for the second to start, which only works when the
  // loop neither waits for a run nor serialises runs.
  TimePoint now = Local("2026-12-31 10:00:00.500");
  // Guards now and loop_id, which the loop's thread and the job threads both touch.
  std::mutex mu;
  std::promise<void> both_started, stopped;
  std::promise<void> second_started;
  std::shared_future<void> second = second_started.get_future().share();
  std::atomic<int> started{0};
  std::atomic<bool> on_loop_thread{false};
  std::thread::id loop_id;
  Scheduler* self = nullptr;
  int sleeps = 0;
  SchedulerOptions o;
  o.clock = [&] {
    std::lock_guard<std::mutex> l(mu);
    return now;
  };
  o.sleeper = [&](milliseconds d) {
    bool stop = false;
    {
      std::lock_guard<std::mutex> l(mu);
      // Noted in every sleep, and a sleep comes before the first launch, so a job always has a
      // valid id to compare with.
      loop_id = std::this_thread::get_id();
      now += d;
      // The first sleep leads to 10:00:01 and the first run, the second to 10:00:02 and the second
      // run, and the third stops the loop: exactly two runs.
      stop = ++sleeps == 3;
    }
    if (stop) {
      self->Stop();
      stopped.set_value();
    }
  };
  Scheduler s(o);
  self = &s;
  ASSERT_FALSE(s.AddFunc("* * * * * *", [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      if (std::this_thread::get_id() == loop_id) on_loop_thread = true;
    }
    // The counter decides which run is first, so the test does not depend on the order in which
    // the two threads get going.
    int n = ++started;
    if (n == 1) {
      // If the second run never starts, this times out, both_started stays unset and the check
      // after Stop fails instead of hanging.
      if (second.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        both_started.set_value();
      }
    } else if (n == 2) {
      second_started.set_value();
    }
  }));
  // Captured from before Start so that anything the scheduler prints while starting, running or
  // stopping fails the test.
  testing::internal::CaptureStdout();
  s.Start();
  ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  s.Stop();
  EXPECT_EQ(both_started.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(on_loop_thread);
}

TEST(CronScheduler, StartAfterAStopFromTheSleeperStartsAgain) {
  // The old loop is still inside its sleeper when Start comes; it needs the lock to end.
  std::promise<void> stopped_in_sleeper, second_loop;
  std::atomic<int> sleeps{0};
  Scheduler* self = nullptr;
  SchedulerOptions o;
  o.clock = [] { return Local("2026-12-31 10:00:00"); };
  o.sleeper = [&](milliseconds) {
    const int n = ++sleeps;
    if (n == 1) {
      self->Stop();
      stopped_in_sleeper.set_value();
      // Keeps the old loop inside its sleeper for a while after Stop, so that the second Start
      // arrives before that loop has ended.
      std::this_thread::sleep_for(milliseconds(200));
    } else {
      // Sleep 2 can only come from the second loop, because the first was stopped during sleep 1.
      // The exact test keeps later sleeps from setting the promise again.
      if (n == 2) second_loop.set_value();
      // The clock stands still in this test, so without a short real pause the loop would spin.
      std::this_thread::sleep_for(milliseconds(1));
    }
  };
  self = new Scheduler(o);  // leaked if Start hangs, so that the test can report it
  self->Start();
  ASSERT_EQ(stopped_in_sleeper.get_future().wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
  std::promise<void> started;
  // Start runs on a separate thread because a deadlock in it would otherwise block the test
  // itself; this way the timed wait below reports it.
  std::thread([&] {
    self->Start();
    started.set_value();
  }).detach();
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Start did not return";
  EXPECT_EQ(second_loop.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The second loop is still running and uses this function's locals, so the destructor has to end
  // it.
  delete self;
}

TEST(CronScheduler, StartsAndStopsFromSeveralThreadsAtOnceLeaveOneLoopAtMost) {
  // Two Stops must not both join the loop's thread, and the last Stop returns with it ended.
  std::atomic<int> in_sleeper{0}, most_at_once{0};
  SchedulerOptions o;
  o.clock = [] { return Local("2026-12-31 10:00:00"); };
  o.sleeper = [&](milliseconds) {
    // Counts the loops that are inside a sleeper right now; two at once would mean that a Start
    // left an older loop alive.
    const int n = ++in_sleeper;
    int most = most_at_once.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends once the
    // stored value is at least n.
    while (n > most && !most_at_once.compare_exchange_weak(most, n)) {
    }
    // Stays inside for a moment so that a second loop would overlap and be counted.
    std::this_thread::sleep_for(milliseconds(1));
    --in_sleeper;
  };
  Scheduler s(o);
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 100; ++n) {
        // Each thread alternates between the two calls, and neighbours are out of step: threads 0
        // and 2 begin with Start while 1 and 3 begin with Stop.
        if ((n + i) % 2 == 0) {
          s.Start();
        } else {
          s.Stop();
        }
      }
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  // The callers may have finished on a Start, so one more Stop is needed before the count can be
  // expected to be zero.
  s.Stop();
  EXPECT_EQ(in_sleeper.load(), 0);
  EXPECT_LE(most_at_once.load(), 1);
}

TEST(CronScheduler, StopEndsAnIdleRealWait) {
  Scheduler s;  // real clock and waiting
  // Due only at 01:00:00 on 1 January, so the loop enters a long real wait that Stop has to
  // interrupt.
  ASSERT_FALSE(s.AddFunc("0 0 1 1 1 *", [] {}));
  s.Start();
  s.Stop();  // must return although the next firing is far away
}

}  // namespace
}  // namespace platform::cron
