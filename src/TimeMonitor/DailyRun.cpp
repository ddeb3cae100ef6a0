/*
 * Drives the charging run over several days: yesterday's run, then days left uncharged, then
 * repeats of yesterday while its last summary shows unfinished work. Runs follow one another on
 * the calling thread, and each gets its day through the reference in its options. Pauses inside
 * the re-run and catch-up loops use the options' clock and sleeper, or the system's when these are
 * empty.
 */
#include "TimeMonitor/DailyRun.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Company/Charge.h"
#include "platform/base/local_time.h"

namespace TimeMonitor {

// Any character that is not a digit ends a number, so "5,15,60" gives three pauses and "1.5" gives
// 1 and 5. A value of -1 means no digit is pending.
std::vector<std::chrono::minutes> Rerun_Pauses(const std::string& text) {
  std::vector<std::chrono::minutes> out;
  int64_t value = -1;
  auto flush = [&] {
    if (value > 0) out.push_back(std::chrono::minutes(value));
    value = -1;
  };
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // Capping after each digit also keeps a long digit string from overflowing, since the next
      // step reaches at most 10,000,009.
      if (value > 1'000'000) value = 1'000'000;  // about two years: never, in effect
    } else {
      flush();
    }
  }
  // The last number has no separator after it, so it is stored here.
  flush();
  return out;
}

bool Needs_Rerun(const RunSummary& s) { return !s.dry_run && !s.ok(); }

std::vector<RunSummary> Rerun_Until_Clean(const RunOptions& options, const RunSummary& first,
                                          const std::vector<std::chrono::minutes>& pauses,
                                          platform::TimePoint deadline) {
  const platform::Clock clock =
      options.clock ? options.clock : platform::Clock(platform::SystemNow);
  const platform::Sleeper sleep =
      options.sleeper ? options.sleeper : platform::Sleeper(platform::SystemSleep);
  std::vector<RunSummary> runs;
  const RunSummary* last = &first;
  for (size_t i = 0; Needs_Rerun(*last) && !pauses.empty(); ++i) {
    // With pauses 5, 15 and 60 the waits are 5, 15, 60, 60 and so on. The loop condition rules out
    // an empty list, for which size() - 1 would wrap around.
    const std::chrono::minutes pause = pauses[std::min(i, pauses.size() - 1)];
    // Checked before sleeping, and a start exactly at the deadline is already too late. Only the
    // start is bounded; a run begun in time may end after it.
    if (clock() + pause >= deadline) {
      logs::PrintlnError("FeeAlertStatus 未完成:", last->day.date_text,
                         "no re-run before the next daily run; failed", last->failed,
                         "warnings not sent", last->warnings_not_sent);
      break;
    }
    logs::Println("FeeAlertStatus 重新运行:", last->day.date_text, "in", pause.count(), "min");
    sleep(std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    runs.push_back(FeeAlertStatus(options));
    // push_back may move the summaries, so the pointer is taken afresh after each one.
    last = &runs.back();
  }
  return runs;
}

std::vector<platform::TimePoint> Last_Complete_Days(platform::TimePoint now, int64_t n) {
  std::vector<platform::TimePoint> out;
  const std::tm today = platform::LocalTm(std::chrono::system_clock::to_time_t(now));
  // Counting down puts the oldest day first. On 2 March with n = 3 the day numbers are -1, 0 and
  // 1, which become the last two days of February and 1 March.
  for (int64_t back = n; back >= 1; --back) {
    // Day numbers below 1 carry over into the months before; noon is far from any
    // daylight-saving change.
    const auto secs = platform::LocalMktime(today.tm_year + 1900, today.tm_mon + 1,
                                            today.tm_mday - static_cast<int>(back), 12, 0, 0);
    // A day whose local time cannot be converted is left out, so fewer than n may come back.
    if (secs && *secs != -1) out.push_back(std::chrono::system_clock::from_time_t(*secs));
  }
  return out;
}

namespace {

// A balance warning is found again by its bill's second (Recover_BalanceWarning), so two days
// charged one after the other never share one: the next day's run starts in a later second than
// the one it follows. A clock that stands still (tests) holds it a second of pauses at most.
void Into_Next_Second(const platform::Clock& clock, const platform::Sleeper& sleep) {
  using std::chrono::milliseconds;
  constexpr milliseconds kMost{1000};
  const auto next = std::chrono::floor<std::chrono::seconds>(clock()) + std::chrono::seconds(1);
  for (milliseconds slept{0}; clock() < next && slept < kMost;) {
    // From 12:00:05.300 the first step is 700 ms. Rounding up and the 1 ms minimum make every step
    // count towards the cap, even if the clock passes next just before this line.
    const milliseconds step =
        std::clamp(std::chrono::ceil<milliseconds>(next - clock()), milliseconds(1), kMost - slept);
    sleep(step);
    slept += step;
  }
}

}  // namespace

std::vector<RunSummary> Catch_Up(const RunOptions& options, int64_t n,
                                 const std::string& skip_date) {
  std::vector<RunSummary> runs;
  if (n <= 0) return runs;
  const platform::Clock clock =
      options.clock ? options.clock : platform::Clock(platform::SystemNow);
  const platform::Sleeper sleep =
      options.sleeper ? options.sleeper : platform::Sleeper(platform::SystemSleep);
  // The list of days is built once, so runs that last past midnight do not shift it.
  for (const platform::TimePoint reference : Last_Complete_Days(clock(), n)) {
    const ChargeDay day = Charge_Day(reference);
    if (day.date_text == skip_date) continue;
    const auto [uncharged, err] = models::Uncharged_Companies(day.table_name, day.window_start,
                                                              day.window_end, day.date_text);
    if (err) {
      logs::PrintlnError("CatchUpDays:", day.date_text, err);
    } else if (uncharged == 0) {
      continue;
    } else {
      logs::Println("CatchUpDays:", day.date_text, "uncharged companies", uncharged);
    }
    RunOptions o = options;
    o.reference = reference;
    // Needed before the first day too, as the daily run may have ended within this same second.
    Into_Next_Second(clock, sleep);
    runs.push_back(FeeAlertStatus(o));
  }
  return runs;
}

void FeeAlert_Daily(const RunOptions& settings) {
  RunOptions options = settings;
  options.keep_companies = false;
  const platform::TimePoint start = platform::SystemNow();
  // Fixing the reference once keeps every re-run on the same day, however late it starts.
  options.reference = Reference_Time(start);
  const RunSummary first = FeeAlertStatus(options);
  // Yesterday is skipped here because its unfinished work belongs to the re-runs below. Time spent
  // catching up shortens their window, since the deadline counts from start.
  Catch_Up(options, options.catch_up_days, first.day.date_text);
  // Re-runs of yesterday stop before the next 01:00, whose run charges the day after.
  Rerun_Until_Clean(options, first, Rerun_Pauses(options.rerun_minutes),
                    start + std::chrono::hours(23));
}

void FeeAlert_CatchUpAtStart(const RunOptions& settings) {
  if (settings.catch_up_days <= 0) return;
  // The balance warnings need the NATS connection, which start-up makes 3 s in.
  for (int i = 0; i < 300 && !lib::Nats(); ++i) {
    // Up to 300 waits of 100 ms make the 30 s; after that the catch-up goes ahead even without a
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RunOptions options = settings;
  options.keep_companies = false;
  Catch_Up(options, options.catch_up_days);
}

}  // namespace TimeMonitor
