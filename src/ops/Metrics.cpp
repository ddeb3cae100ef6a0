/*
 * Adds up what the charging runs of this process did and writes the sums as Prometheus text. Run
 * starts, finished runs and the history read at startup all go into one Figures object behind one
 * mutex. A scrape copies that object under the lock and renders the copy, then adds the state of
 * the links as it is at that moment. The text for a single run takes the same path from an empty
 * Figures, so both outputs share family names and labels. A run's start should be recorded before
 * its end, since the in-progress gauge is the difference of the two.
 */
#include "ops/Metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "fee_version.h"
#include "lib/lib.h"
#include "models/Orm.h"
#include "platform/base/local_time.h"
#include "platform/base/mutex.h"
#include "platform/bus/connection.h"
#include "platform/metrics/text_format.h"
#include "platform/systemd/notify.h"

namespace ops {

namespace {

using platform::metrics::TextWriter;
using TimeMonitor::RunSummary;

double Seconds(platform::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Whole milliseconds keep the texts short and exact.
double Millis(double seconds) {
  // The cast cuts towards zero and does not round: 1700000000.98765 becomes 1700000000.987.
  return static_cast<double>(static_cast<int64_t>(seconds * 1000)) / 1000;
}

// Set once while the program's statics are initialised, so the reported start time stays the same
// from scrape to scrape.
const double kProcessStart = Millis(Seconds(std::chrono::system_clock::now()));

// What the runs of this process add up to, and the last one.
struct Figures {
  // Once set, by Add or by Restore_Runs, a later Restore_Runs changes nothing.
  bool any_run = false;
  double last_start = 0;
  double last_success = 0;  // 0: no successful run yet
  double last_duration = 0;
  RunSummary outcomes;  // only its outcome counts, added up over the runs
  int64_t cents = 0;
  TimeMonitor::NoticeCounts notices;
  RunSummary last;          // without its companies
  // A count and not a flag, so that when two runs overlap the end of one does not hide the other.
  int64_t in_progress = 0;  // runs started and not yet ended
};

platform::Mutex mu;
Figures figures GUARDED_BY(mu);

// The caller holds mu when f is the shared object; a local Figures needs no lock. The two
// timestamps only move forward, so a run that began earlier but finishes later cannot set them
// back, while the duration and last follow the order of finishing. Add does not look at dry_run;
// Record_Run turns dry runs away before it.
void Add(Figures& f, const RunSummary& s) {
  f.any_run = true;
  f.last_start = std::max(f.last_start, Millis(Seconds(s.start_time)));
  // The duration counts milliseconds: 1500 gives 1.5.
  f.last_duration = static_cast<double>(s.duration.count()) / 1000;
  if (Run_Succeeded(s)) f.last_success = std::max(f.last_success, Millis(Seconds(s.end_time)));
  for (const auto& o : TimeMonitor::kOutcomeCountFields) f.outcomes.*o.count += s.*o.count;
  f.cents += s.total_cents;
  f.notices += s.notices;
  f.last = s;
  // Each scrape copies the whole Figures while holding mu, so the per-company list is dropped to
  // keep that copy small.
  f.last.companies.clear();
}

void BuildInfo(TextWriter& w) {
  w.Family("fee_alert_build_info", "gauge", "The release of fee-alert, as a label.");
  // The value is a constant 1; the information is in the label, which queries can join on.
  w.Sample("fee_alert_build_info", {{"version", FEE_ALERT_VERSION}}, int64_t{1});
}

// Used for the counters and for the last run's gauges, so both carry the same outcome labels. An
// outcome added to kOutcomeCountFields shows up in both, and Add sums it as well.
void Outcomes(TextWriter& w, const char* name, const RunSummary& s) {
  for (const auto& o : TimeMonitor::kOutcomeCountFields) {
    w.Sample(name, {{"outcome", o.name}}, s.*o.count);
  }
}

void Notices(TextWriter& w, const char* name, const TimeMonitor::NoticeCounts& n) {
  for (const auto& o : WarningNotice::kNoticeCountFields) {
    w.Sample(name, {{"outcome", o.name}}, n.*o.count);
  }
}

// Each Family call comes before its samples, and the samples of a family stay together, as the
// text format wants. Nothing here locks: f must be a copy or a local object.
void RunFamilies(TextWriter& w, const Figures& f) {
  w.Family("fee_alert_run_last_start_timestamp_seconds", "gauge",
           "When the last charging run started (0: none yet).");
  w.Sample("fee_alert_run_last_start_timestamp_seconds", f.last_start);
  w.Family("fee_alert_run_last_success_timestamp_seconds", "gauge",
           "When the last run that read the company list, counted the day and had no failed "
           "company ended (0: none yet).");
  w.Sample("fee_alert_run_last_success_timestamp_seconds", f.last_success);
  w.Family("fee_alert_run_last_duration_seconds", "gauge", "How long the last run took.");
  w.Sample("fee_alert_run_last_duration_seconds", f.last_duration);

  w.Family("fee_alert_companies_total", "counter",
           "Listed companies by what the runs did to them.");
  Outcomes(w, "fee_alert_companies_total", f.outcomes);
  w.Family("fee_alert_charged_yuan_total", "counter", "Money charged by the runs, in yuan.");
  // The sum is kept in whole cents and divided only here, so rounding errors do not pile up over
  // the runs: 12345 cents give 123.45.
  w.Sample("fee_alert_charged_yuan_total", static_cast<double>(f.cents) / 100);
  w.Family("fee_alert_warnings_total", "counter",
           "Balance warning messages by outcome: per WeChat binding sent, refused, failed or "
           "not_sent (gateway plainly unreachable, sent by a later run); per administrator "
           "deduplicated (notified within 30 minutes).");
  Notices(w, "fee_alert_warnings_total", f.notices);

  // The last run alone: what the alerting rules look at.
  const RunSummary& s = f.last;
  w.Family("fee_alert_run_last_companies", "gauge", "Listed companies by outcome in the last run.");
  Outcomes(w, "fee_alert_run_last_companies", s);
  w.Family("fee_alert_run_last_warnings", "gauge",
           "Balance warning messages by outcome in the last run.");
  Notices(w, "fee_alert_run_last_warnings", s.notices);
  w.Family("fee_alert_run_last_warnings_not_sent", "gauge",
           "Charged companies of the last run whose balance warning was not sent and stored.");
  w.Sample("fee_alert_run_last_warnings_not_sent", s.warnings_not_sent);
  w.Family("fee_alert_run_last_list_failed", "gauge",
           "1 when the last run could not read the company list.");
  w.Sample("fee_alert_run_last_list_failed", int64_t{s.list_failed ? 1 : 0});
  w.Family("fee_alert_run_last_counting_failed", "gauge",
           "1 when the last run could not count the day.");
  w.Sample("fee_alert_run_last_counting_failed", int64_t{s.counting_failed ? 1 : 0});
}

}  // namespace

// Warnings that were not sent do not matter here: a run with failed 0 and warnings_not_sent 3
// still succeeds. The clean column of the run history takes its value from this test too, so
// changing it changes both the metric and the records.
bool Run_Succeeded(const RunSummary& s) {
  return !s.dry_run && !s.list_failed && !s.counting_failed && s.failed == 0;
}

void Record_Run(const RunSummary& s) {
  if (s.dry_run) return;
  platform::MutexLock lock(mu);
  Add(figures, s);
  // A run recorded without its start must not push the count below zero, which would hide the next
  // run that starts. It shares the lock with Add, so a scrape sees the new figures and the ended
  // run together.
  if (figures.in_progress > 0) --figures.in_progress;
}

void Record_Run_Start(const RunSummary& s) {
  if (s.dry_run) return;
  platform::MutexLock lock(mu);
  ++figures.in_progress;
  figures.last_start = std::max(figures.last_start, Millis(Seconds(s.start_time)));
}

// Builds a fresh Figures from the history, then carries over the two things a run already started
// in this process may have set: the in-progress count and the start time. If such a run began at
// 200 and the history's last one at 100, last_start stays 200. Once a run of this process has been
// recorded, the history is ignored.
void Restore_Runs(const RunSummary& last, platform::TimePoint last_success_end, bool has_success) {
  platform::MutexLock lock(mu);
  if (figures.any_run) return;
  const int64_t in_progress = figures.in_progress;
  const double started = figures.last_start;
  Figures f;
  // Only the last run's gauges: the counters count this process's runs.
  f.any_run = true;
  f.last_start = std::max(started, Millis(Seconds(last.start_time)));
  f.last_duration = static_cast<double>(last.duration.count()) / 1000;
  // Without a success last_success_end is not read, and the gauge keeps 0, its value for none yet.
  if (has_success) f.last_success = Millis(Seconds(last_success_end));
  f.last = last;
  f.last.companies.clear();
  f.in_progress = in_progress;
  figures = f;
}

std::string Metrics_Text() {
  Figures f;
  {
    // Held for the copy only, so rendering and the questions to NATS and the pool do not hold up a
    // run that wants to record its end.
    platform::MutexLock lock(mu);
    f = figures;
  }
  TextWriter w;
  BuildInfo(w);
  w.Family("process_start_time_seconds", "gauge", "When the process started.");
  w.Sample("process_start_time_seconds", kProcessStart);
  RunFamilies(w, f);
  w.Family("fee_alert_run_in_progress", "gauge", "1 while a charging run goes.");
  w.Sample("fee_alert_run_in_progress", int64_t{f.in_progress > 0 ? 1 : 0});

  const auto nats = lib::Nats();
  w.Family("fee_alert_nats_connected", "gauge", "1 while the NATS connection is up.");
  // No connection object and a connection that is down both give 0.
  w.Sample("fee_alert_nats_connected", int64_t{nats && nats->Connected() ? 1 : 0});
  const platform::sql::Pool::Stats pool = models::DB().stats();
  w.Family("fee_alert_sql_connections", "gauge", "MySQL connections of the pool.");
  w.Sample("fee_alert_sql_connections", {{"state", "open"}}, pool.open);
  w.Sample("fee_alert_sql_connections", {{"state", "idle"}}, pool.idle);
  return w.text();
}

// Works on its own Figures and leaves the shared one alone, so the counters hold just this run.
// The families about the living process (start time, in progress, NATS, pool) are left out.
std::string Run_Metrics_Text(const RunSummary& s) {
  Figures f;
  Add(f, s);
  TextWriter w;
  BuildInfo(w);
  RunFamilies(w, f);
  // Which day the file is about: a run of --date for an old day is no news of last night.
  int y = 0, m = 0, d = 0;
  // All three numbers have to be read, as 2024, 3 and 5 from "2024-03-05". If the text does not
  // fit, or the local midnight cannot be worked out, the family is left out rather than given a
  // made-up time.
  if (std::sscanf(s.day.date_text.c_str(), "%d-%d-%d", &y, &m, &d) == 3) {
    if (const auto midnight = platform::LocalMktime(y, m, d, 0, 0, 0)) {
      w.Family("fee_alert_run_last_day_timestamp_seconds", "gauge",
               "The local midnight that began the day the run charged; the day as a label.");
      w.Sample("fee_alert_run_last_day_timestamp_seconds", {{"day", s.day.date_text}},
               static_cast<int64_t>(*midnight));
    }
  }
  return w.text();
}

std::string Status_Text(const RunSummary& s) {
  std::string t = "last run " + s.day.date_text + ": " + std::to_string(s.charged) + " charged, " +
                  std::to_string(s.already_charged) + " already charged, " +
                  std::to_string(s.failed) + " failed, total " +
                  TimeMonitor::Money_Text(s.total_cents);
  // The parts from here on appear only when they apply, so an ordinary run keeps the line short.
  if (s.list_failed) t += ", company list not read";
  if (s.counting_failed) t += ", day not counted";
  if (s.warnings_not_sent) t += ", " + std::to_string(s.warnings_not_sent) + " warnings not sent";
  if (s.warnings_recovered) {
    t += ", " + std::to_string(s.warnings_recovered) + " warnings delivered late";
  }
  return t;
}

void Service_Run_Observer(const RunSummary& s) {
  Record_Run(s);
  // Record_Run skips dry runs by itself; the status needs its own test, or a dry run would replace
  // the line about the last real one.
  if (!s.dry_run) platform::systemd::Notify("STATUS=" + Status_Text(s));
}

}  // namespace ops
