/*
 * Turns a run's totals into one line of name and value pairs, logs it, and passes the summary to
 * two optional observers. Summary_Text takes most counts from the field tables, so their order
 * there is the order in the record. The observers sit in unlocked function-local statics, which is
 * why they must be set before a run can read them.
 */
#include "TimeMonitor/RunSummary.h"

#include "logs/LogPrintln.h"
#include "platform/base/datetime.h"
#include "platform/text/decimal.h"

namespace TimeMonitor {

int64_t Money_Cents(float amount) {
  // As the bill's numeric(12,2) column stores the charge; a NaN or infinite charge has no cents.
  return platform::text::FloatCents(amount).value_or(0);
}

std::string Money_Text(int64_t cents) { return platform::text::CentsText(cents); }

namespace {

std::string Seconds(std::chrono::milliseconds d) {
  // A negative length counts as 0, which also keeps frac at one to three digits, so the padding
  // below cannot underflow: 12 ms gives "0.012s".
  const int64_t ms = d.count() < 0 ? 0 : d.count();
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string TimeText(platform::TimePoint t) {
  return platform::DateTime(std::chrono::floor<std::chrono::seconds>(t)).Rfc3339();
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // A line break becomes a space so that the record stays on one line.
    if (c == '\n' || c == '\r') c = ' ';
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string Summary_Text(const RunSummary& s) {
  auto n = [](int64_t v) { return std::to_string(v); };
  auto yes = [](bool b) { return std::string(b ? "yes" : "no"); };
  std::string t = "day " + s.day.date_text;
  auto add = [&t](std::string_view name, const std::string& value) {
    t.append(" ").append(name).append(" ").append(value);
  };
  if (s.dry_run) add("dry_run", "yes");
  add("listed", n(s.listed));
  // f.count is a pointer to a member, so a count added to the table appears here without another
  // change.
  for (const RunCountField& f : kOutcomeCountFields) add(f.name, n(s.*f.count));
  add("list_failed", yes(s.list_failed));
  add("counting_failed", yes(s.counting_failed));
  for (const RunCountField& f : kWarningCountFields) add(f.name, n(s.*f.count));
  for (const auto& f : WarningNotice::kNoticeCountFields) {
    add(std::string("notices_") + f.name, n(s.notices.*f.count));
  }
  add("retries", n(s.retries));
  // Left out when empty, as dry_run is when false: a reader of the record must not count on a
  // fixed number of pairs.
  if (!s.copies_left.empty()) add("copies_left", n(static_cast<int64_t>(s.copies_left.size())));
  add("total", Money_Text(s.total_cents));
  add("duration", Seconds(s.duration));
  add("start", TimeText(s.start_time));
  add("end", TimeText(s.end_time));
  // Free text goes last and in quotes, so its spaces cannot be taken for further pairs.
  if (s.list_failed) add("list_error", Quoted(s.list_error));
  if (s.counting_failed) add("counting_error", Quoted(s.counting_error));
  return t;
}

void Log_Summary(const RunSummary& s) {
  if (s.ok()) {
    logs::Println(kSummaryTag, Summary_Text(s));
  } else {
    logs::PrintlnError(kSummaryTag, Summary_Text(s));
  }
}

namespace {
// Written once during start-up, before the scheduler thread exists; read by runs.
std::function<void(const RunSummary&)>& RunObserver() {
  static std::function<void(const RunSummary&)> observer;
  return observer;
}
std::function<void(RunSummary&)>& RunStartObserver() {
  static std::function<void(RunSummary&)> observer;
  return observer;
}
}  // namespace

void Set_Run_Observer(std::function<void(const RunSummary&)> observer) {
  RunObserver() = std::move(observer);
}

void Observe_Run(const RunSummary& s) {
  if (!RunObserver()) return;
  try {
    RunObserver()(s);
  } catch (...) {
  }
}

void Set_Run_Start_Observer(std::function<void(RunSummary&)> observer) {
  RunStartObserver() = std::move(observer);
}

// The summary is passed as non-const because the observer may write to it, as with history_id.
void Observe_Run_Start(RunSummary& s) {
  if (!RunStartObserver()) return;
  try {
    RunStartObserver()(s);
  } catch (...) {
  }
}

}  // namespace TimeMonitor
