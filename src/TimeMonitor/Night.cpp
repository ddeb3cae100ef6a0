#include "TimeMonitor/Night.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/Amounts.h"
#include "TimeMonitor/RunDay.h"
#include "TimeMonitor/RunPools.h"
#include "WarningNotice/WarningNotice.h"
#include "logs/LogPrintln.h"
#include "models/Account/Company.h"
#include "models/Company/Charge.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningSandDay.h"
#include "platform/base/mutex.h"
#include "platform/cache/redis_cache.h"

namespace TimeMonitor {

namespace {

// A Redis failure is logged once per run, when first seen, not once per company: every
// company of a run without Redis would fail alike.
class RedisWatch {
 public:
  RedisWatch() : start_(platform::cache::FailureCount()) {}
  void Check() {
    if (platform::cache::FailureCount() == start_ || logged_.exchange(true)) return;
    logs::PrintlnError("Redis 异常:", platform::cache::FailuresSoFar().last);
  }
  bool failed() const { return logged_.load(); }

 private:
  const uint64_t start_;
  std::atomic<bool> logged_{false};
};

// Charge_One, a fault inside it turned into a failed company: the run goes on.
CompanyOutcome Contained(const models::Company& listed, const ChargeDay& day,
                         const NoticeCounter& counter, const platform::Clock& clock, bool dry_run,
                         const WarningNotice::AdminIdSource& admins,
                         std::chrono::seconds warning_grace, OutageWait* outage,
                         const std::string& run) {
  try {
    return Charge_One(listed, day, counter, clock, dry_run, admins, warning_grace, outage, run);
  } catch (const std::exception& e) {
    logs::PrintlnError("FeeAlertStatus 异常:", listed.Id, listed.T_name, e.what());
    CompanyOutcome out;
    out.kind = CompanyOutcome::Kind::Failed;
    out.id = listed.Id;
    out.name = listed.T_name;
    out.error = e.what();
    return out;
  } catch (...) {
    logs::PrintlnError("FeeAlertStatus 异常:", listed.Id, listed.T_name, "unknown exception");
    CompanyOutcome out;
    out.kind = CompanyOutcome::Kind::Failed;
    out.id = listed.Id;
    out.name = listed.T_name;
    out.error = "unknown exception";
    return out;
  }
}

// Adds a late delivery of an already charged company's warning to the totals.
void TallyRecovery(RunSummary& summary, const CompanyOutcome& c) {
  if (!c.warning_recovered) return;
  ++(c.warning_sent ? summary.warnings_recovered : summary.warnings_not_sent);
  summary.notices += c.notices;
}

// Adds one company's outcome to the totals of the summary.
void Tally(RunSummary& summary, const CompanyOutcome& c) {
  summary.retries += c.retries;
  if (c.copy_not_refreshed) ++summary.copies_not_refreshed;
  switch (c.kind) {
    case CompanyOutcome::Kind::Charged:
      ++(c.warning_sent ? summary.warnings_sent : summary.warnings_not_sent);
      summary.notices += c.notices;
      [[fallthrough]];
    case CompanyOutcome::Kind::DryRun:
      ++summary.charged;
      summary.total_cents += Money_Cents(c.charge);
      break;
    case CompanyOutcome::Kind::AlreadyCharged:
      ++summary.already_charged;
      TallyRecovery(summary, c);
      break;
    case CompanyOutcome::Kind::Failed:
      ++summary.failed;
      break;
    case CompanyOutcome::Kind::NoCharge:
      ++summary.nothing_to_charge;
      break;
  }
}

// The active companies, page after page in ID order, handed out one at a time to the workers.
// Only the current page is held, so the run's memory does not grow with the list.
class CompanyPages {
 public:
  CompanyPages(int64_t page_size, OutageWait& outage) : page_size_(page_size), outage_(outage) {}

  // Reads the first page; false when the list could not be read.
  bool Start() {
    platform::MutexLock lock(mu_);
    return FetchLocked();
  }
  bool empty() {
    platform::MutexLock lock(mu_);
    return page_.empty();
  }
  // The whole list when it fitted in the first page, else 0 (not known before the end).
  int64_t known_size() {
    platform::MutexLock lock(mu_);
    return done_ && taken_ == 0 ? static_cast<int64_t>(page_.size()) : 0;
  }

  // The next company and its place in the list; false at the end of the list, or when a page
  // could not be read (failed() tells).
  bool Next(models::Company& out, int64_t& index) {
    platform::MutexLock lock(mu_);
    if (pos_ == page_.size()) {
      if (done_ || failed_ || !FetchLocked() || page_.empty()) return false;
    }
    out = std::move(page_[pos_++]);
    index = taken_++;
    return true;
  }

  int64_t taken() {
    platform::MutexLock lock(mu_);
    return taken_;
  }
  bool failed() {
    platform::MutexLock lock(mu_);
    return failed_;
  }
  int64_t retries() {
    platform::MutexLock lock(mu_);
    return retries_;
  }
  std::string error() {
    platform::MutexLock lock(mu_);
    return error_;
  }

 private:
  bool FetchLocked() REQUIRES(mu_) {
    page_.clear();
    pos_ = 0;
    std::vector<models::Company> page;
    const int64_t after = after_;
    const platform::sql::SqlError err = outage_.Run(
        "Read_Company_All",
        [&] {
          try {
            auto got = models::Read_Company_Page(after, page_size_);
            page = std::move(got.first);
            return got.second;
          } catch (const std::exception& e) {
            return platform::sql::SqlError(e.what());
          }
        },
        &retries_);
    if (err) {
      failed_ = true;
      error_ = err.message();
      return false;
    }
    page_ = std::move(page);
    // A short page is the last one: no read is spent on finding the end.
    if (static_cast<int64_t>(page_.size()) < page_size_) done_ = true;
    if (!page_.empty()) after_ = page_.back().Id;
    return true;
  }

  platform::Mutex mu_;
  const int64_t page_size_;
  OutageWait& outage_;
  int64_t retries_ GUARDED_BY(mu_) = 0;
  std::vector<models::Company> page_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
  int64_t after_ GUARDED_BY(mu_) = models::kBeforeAnyCompanyId;  // the last ID of the page before
  int64_t taken_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
};

// The day's notice counts, read once before the first company: one pass over the unindexed table
// instead of three per company. When the day's groups do not fit in memory, a counter per
// company instead. Sets the summary's counting fields; day_counts holds what the counter reads.
NoticeCounter Count_Day(const ChargeDay& day, OutageWait& outage, RunSummary& summary,
                        std::optional<models::WarningSandDay>& day_counts) {
  try {
    // What was read, and its error, are in day_counts.
    (void)outage.Run(
        "WarningSandDay",
        [&] {
          day_counts.emplace(
              models::WarningSandDay::Read(day.table_name, day.window_start, day.window_end));
          return day_counts->err();
        },
        &summary.retries);
    if (day_counts->counting_failed()) {
      // Every count would read 0: the companies are not "nothing to charge" but uncounted.
      summary.counting_failed = true;
      summary.counting_error = day_counts->err().message();
      logs::PrintlnError("WarningSandDay err:", day.table_name, summary.counting_error);
    }
    return [&day_counts](int64_t pid, int64_t ntype) { return day_counts->Num(pid, ntype); };
  } catch (const std::exception& e) {
    // Out of memory for the day's groups: count per company, as the run always could.
    logs::PrintlnError("FeeAlertStatus 异常:", e.what());
    return [&day](int64_t pid, int64_t ntype) {
      return models::Get_WarningSandNum(day.table_name, pid, ntype, day.window_start,
                                        day.window_end);
    };
  }
}

// Warnings of charges too young to be taken over at once: the run that made them may still be
// delivering them. Look again every second until each is recorded or the grace is over, then
// deliver those still missing or cut short.
void Recover_Young_Charges(std::vector<std::pair<int64_t, CompanyOutcome>>& due,
                           std::deque<CompanyOutcome>& kept, const RunOptions& options,
                           const platform::Clock& clock, const WarningNotice::AdminIdSource& admins,
                           RunSummary& summary) {
  platform::TimePoint latest = due.front().second.bill_time.time_point();
  for (const auto& [index, c] : due) latest = std::max(latest, c.bill_time.time_point());
  const auto grace = std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::seconds(options.warning_grace));
  const platform::TimePoint start = clock();
  const auto wait = std::clamp<platform::TimePoint::duration>(
      latest + grace - start, platform::TimePoint::duration::zero(), grace);
  logs::Println("补发余额报警 等待:", static_cast<int64_t>(due.size()),
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  const platform::Sleeper sleep =
      options.sleeper ? options.sleeper : platform::Sleeper(platform::SystemSleep);
  const platform::TimePoint deadline = start + wait;
  // The wait also ends once the pauses taken add up to it: a clock that stands still (or is set
  // back) cannot hold the run here; on a running clock the deadline comes first.
  platform::TimePoint::duration slept{0};
  std::vector<std::pair<int64_t, CompanyOutcome>> left;
  while (true) {
    const auto remaining = std::min(deadline - clock(), wait - slept);
    if (remaining <= platform::TimePoint::duration::zero()) break;
    const auto pause = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(remaining), std::chrono::seconds(1));
    sleep(pause);
    slept += pause;
    left.clear();
    for (auto& entry : due) {
      const CompanyOutcome& c = entry.second;
      auto [found, err] = models::Read_Warning_At(c.id, kBalanceWarningType, c.bill_time);
      // Recorded and sent by the run that charged it: nothing to take over.
      if (!err && found && !Delivery_Pending(found->T_Log)) {
        if (options.keep_companies && static_cast<size_t>(entry.first) < kept.size()) {
          kept[entry.first].recovery_due = false;
        }
        continue;
      }
      left.push_back(std::move(entry));
    }
    due.swap(left);
    if (due.empty()) break;
  }
  for (auto& [index, c] : due) {
    try {
      // Waited already; a claim is still stale only after the whole grace.
      Recover_BalanceWarning(c, clock, admins, std::chrono::seconds(0), nullptr,
                             options.warning_grace);
    } catch (const std::exception& e) {
      logs::PrintlnError("FeeAlertStatus 异常:", c.id, c.name, e.what());
      c.error = std::string("balance warning: ") + e.what();
    }
    TallyRecovery(summary, c);
    if (options.keep_companies && static_cast<size_t>(index) < kept.size()) kept[index] = c;
  }
}

// What the end of a run needs from its start.
struct RunStart {
  std::chrono::steady_clock::time_point steady_start;
  // Deadlocks and a cluster's certification failures, tried again inside the pool.
  int64_t transient_start = 0;
  // This run's name in the day's keys it writes (a run of another process or thread is another).
  std::string run_name;
};

RunStart Start_Run(const RunOptions& options, const platform::Clock& clock, RunSummary& summary) {
  RunStart start;
  start.steady_start = std::chrono::steady_clock::now();
  summary.dry_run = options.dry_run;
  summary.start_time = clock();
  start.transient_start = models::DB().stats().transient_retries;
  static std::atomic<int64_t> runs{0};
  start.run_name = models::Charge_Process_Token() + ":" + std::to_string(++runs);
  return start;
}

// Every way out of the run ends with its one summary record, after the specified lines.
RunSummary Finish_Run(const RunStart& start, const platform::Clock& clock, RunSummary& summary) {
  summary.retries += models::DB().stats().transient_retries - start.transient_start;
  summary.end_time = clock();
  summary.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start.steady_start);
  Log_Summary(summary);
  Observe_Run(summary);
  return std::move(summary);
}

void Print_Banner() {
  std::fputs("==============定时 通知扣费================\n", stdout);
  std::fflush(stdout);
}

// The day charged, logged and announced to the run's observers.
void Open_Day(const RunOptions& options, RunSummary& summary) {
  const platform::TimePoint reference =
      options.reference.value_or(Reference_Time(summary.start_time));
  summary.day = Charge_Day(reference);
  logs::Println(summary.day.date_text);
  logs::Println("TABLE_name:", summary.day.table_name);
  Observe_Run_Start(summary);
}

// Reads the list's first page; false when the run ends here (the list unreadable, or empty).
bool Open_List(CompanyPages& pages, RunSummary& summary) {
  if (!pages.Start()) {
    summary.retries += pages.retries();
    summary.list_failed = true;
    summary.list_error = pages.error();
    // Read_Company_All is silent about it; an empty night must not look like a quiet one.
    logs::PrintlnError("Read_Company_All err:", summary.list_error);
    return false;
  }
  if (pages.empty()) {
    summary.retries += pages.retries();
    return false;
  }
  return true;
}

// What every worker shares for the night.
struct NightWork {
  const RunOptions& options;
  const platform::Clock& clock;
  const ChargeDay& day;
  const NoticeCounter& counter;
  const WarningNotice::AdminIdSource& admins;
  OutageWait& outage;
  const std::string& run_name;
  RedisWatch& redis;
  CompanyPages& pages;
  // Read by the workers once counting is over.
  const RunSummary& summary;
};

// Outcomes go into the totals (and, when kept, to their place in list order) one at a time;
// the lock also keeps the progress hook's calls apart.
struct HandedIn {
  platform::Mutex mu;
  RunSummary* const totals PT_GUARDED_BY(mu);
  std::deque<CompanyOutcome> kept GUARDED_BY(mu);
  // Already charged companies whose charge was too young to take over its warning at once.
  std::vector<std::pair<int64_t, CompanyOutcome>> due GUARDED_BY(mu);
  int64_t done GUARDED_BY(mu) = 0;
  explicit HandedIn(RunSummary& s) : totals(&s) {}
};

// One company of the list (index: its place), charged and handed in.
void Handle_Company(const NightWork& w, HandedIn& handed, const models::Company& listed,
                    int64_t index) {
  CompanyOutcome out = Contained(listed, w.day, w.counter, w.clock, w.options.dry_run, w.admins,
                                 w.options.warning_grace, &w.outage, w.run_name);
  if (w.summary.counting_failed && out.kind == CompanyOutcome::Kind::NoCharge) {
    // Its lines went out as the specified run writes them (counts 0); nothing was charged.
    out.kind = CompanyOutcome::Kind::Failed;
    out.error = "day not counted: " + w.summary.counting_error;
  }
  w.redis.Check();
  platform::MutexLock lock(handed.mu);
  Tally(*handed.totals, out);
  if (out.recovery_due) handed.due.emplace_back(index, out);
  ++handed.done;
  if (w.options.progress) {
    // A display hook must not end a worker thread (and with it the process).
    try {
      w.options.progress(out, handed.done, w.pages.taken());
    } catch (...) {
    }
  }
  if (w.options.keep_companies) {
    if (handed.kept.size() <= static_cast<size_t>(index)) handed.kept.resize(index + 1);
    handed.kept[index] = std::move(out);
  }
}

int64_t Worker_Count(const RunOptions& options, CompanyPages& pages) {
  int64_t workers = std::max<int64_t>(options.workers, 1);
  if (const int64_t n = pages.known_size(); n > 0 && workers > n) workers = n;
  return workers;
}

// The pool: every company of the list handled by one of the workers. Sets summary.workers.
void Run_Pool(const NightWork& w, HandedIn& handed, RunSummary& summary) {
  const int64_t workers = Worker_Count(w.options, w.pages);
  // Kept idle for the run: no dial per statement when the workers' statements end together.
  const RunPools run_pools(workers + kRunPoolsMargin);
  // Each company is taken by exactly one worker, in list order; with one worker, the plain
  // list order.
  auto work = [&] {
    models::Company listed;
    int64_t index = 0;
    while (w.pages.Next(listed, index)) Handle_Company(w, handed, listed, index);
  };
  std::vector<std::thread> pool;
  for (int64_t n = 1; n < workers; ++n) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception& e) {
      // Fewer threads than asked for: the others (and this one) take the rest.
      logs::PrintlnError("FeeAlertStatus 异常:", e.what());
      break;
    }
  }
  summary.workers = static_cast<int64_t>(pool.size()) + 1;
  work();  // this thread is the first worker
  for (auto& t : pool) t.join();
}

// The list's end: how many were listed, and whether a later page failed.
void Close_List(CompanyPages& pages, RunSummary& summary) {
  summary.listed = pages.taken();
  summary.retries += pages.retries();
  if (pages.failed()) {
    // A later page could not be read: the companies after it were not handled.
    summary.list_failed = true;
    summary.list_error = pages.error();
    logs::PrintlnError("Read_Company_All err:", summary.list_error);
  }
}

// Copies that kept an old balance because Redis refused or was gone: deleted now if Redis is
// back, also those left over by an earlier run.
void Clean_Up_Copies(const RunOptions& options, RedisWatch& redis, RunSummary& summary) {
  if (!options.dry_run) {
    summary.copies_left = models::Redis_Company_DropPending();
    redis.Check();
    if (summary.copies_not_refreshed > 0 || !summary.copies_left.empty()) {
      logs::PrintlnError("redis_Company 未刷新:", summary.copies_not_refreshed,
                         "未删除:", summary.copies_left);
    }
  }
  summary.redis_failed = redis.failed();
}

}  // namespace

RunSummary FeeAlertStatus(const RunOptions& options) {
  const platform::Clock clock =
      options.clock ? options.clock : platform::Clock(platform::SystemNow);
  RunSummary summary;
  const RunStart start = Start_Run(options, clock, summary);
  Print_Banner();
  Open_Day(options, summary);

  OutageWait outage(options.outage_wait, options.sleeper);
  CompanyPages pages(options.page_size > 0 ? options.page_size : kCompanyPage, outage);
  if (!Open_List(pages, summary)) return Finish_Run(start, clock, summary);

  // Each company still logs the lines per-company counting would.
  std::optional<models::WarningSandDay> day_counts;
  const NoticeCounter counter =
      options.counter ? options.counter : Count_Day(summary.day, outage, summary, day_counts);

  RedisWatch redis;
  if (!options.dry_run) NatsServer::Gateway_Reset();
  AdminSnapshot snapshot(options.read_admins);
  const WarningNotice::AdminIdSource admins = [&snapshot](int64_t pid) {
    return snapshot.Ids(pid);
  };

  HandedIn handed(summary);
  const NightWork work{.options = options,
                       .clock = clock,
                       .day = summary.day,
                       .counter = counter,
                       .admins = admins,
                       .outage = outage,
                       .run_name = start.run_name,
                       .redis = redis,
                       .pages = pages,
                       .summary = summary};
  Run_Pool(work, handed, summary);

  std::deque<CompanyOutcome> kept;
  std::vector<std::pair<int64_t, CompanyOutcome>> due;
  {
    platform::MutexLock lock(handed.mu);  // uncontended now: the workers are done
    kept = std::move(handed.kept);
    due = std::move(handed.due);
  }
  if (!due.empty()) Recover_Young_Charges(due, kept, options, clock, admins, summary);

  Close_List(pages, summary);
  summary.companies.assign(std::make_move_iterator(kept.begin()),
                           std::make_move_iterator(kept.end()));
  Clean_Up_Copies(options, redis, summary);
  return Finish_Run(start, clock, summary);
}

RunSummary FeeAlertStatus() {
  RunOptions options;
  options.keep_companies = false;
  return FeeAlertStatus(options);
}

}  // namespace TimeMonitor
