/*
 * Keeps a database record of each charging run that is not a dry run and turns such records back
 * into figures, a table or JSON. Keep_Run_History hooks into the start and the end of a run: the
 * start adds a record and puts its id into the summary, and the end updates the record with that
 * id. Load_Run_History goes the other way at startup, handing the last finished run to the
 * metrics. Two tables of member pointers pair the record's columns with the summary's counts, so
 * writing and reading cannot drift apart. Database errors are logged and do not stop the run.
 */
#include "ops/RunHistory.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "logs/LogPrintln.h"
#include "ops/Metrics.h"

namespace ops {

using TimeMonitor::RunSummary;

namespace {

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last zero stays even when a long name is cut
  // without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The record's counts in the order of the summary's fields, for both directions.
struct CountColumn {
  int64_t models::FeeAlertRun::*column;
  int64_t RunSummary::*count;
};
// A pair added here is both written by History_Record and read by FromRecord; the table and JSON
// outputs name their fields themselves.
constexpr CountColumn kCountColumns[] = {
    {&models::FeeAlertRun::listed, &RunSummary::listed},
    {&models::FeeAlertRun::charged, &RunSummary::charged},
    {&models::FeeAlertRun::already_charged, &RunSummary::already_charged},
    {&models::FeeAlertRun::nothing_to_charge, &RunSummary::nothing_to_charge},
    {&models::FeeAlertRun::failed, &RunSummary::failed},
    {&models::FeeAlertRun::warnings_sent, &RunSummary::warnings_sent},
    {&models::FeeAlertRun::warnings_not_sent, &RunSummary::warnings_not_sent},
    {&models::FeeAlertRun::warnings_recovered, &RunSummary::warnings_recovered},
    {&models::FeeAlertRun::retries, &RunSummary::retries},
    {&models::FeeAlertRun::total_cents, &RunSummary::total_cents},
};
// A type of its own because these counts sit in the summary's nested notices, which a RunSummary
// member pointer cannot reach.
struct NoticeColumn {
  int64_t models::FeeAlertRun::*column;
  int64_t TimeMonitor::NoticeCounts::*count;
};
constexpr NoticeColumn kNoticeColumns[] = {
    {&models::FeeAlertRun::notices_sent, &TimeMonitor::NoticeCounts::sent},
    {&models::FeeAlertRun::notices_refused, &TimeMonitor::NoticeCounts::refused},
    {&models::FeeAlertRun::notices_failed, &TimeMonitor::NoticeCounts::failed},
    {&models::FeeAlertRun::notices_deduplicated, &TimeMonitor::NoticeCounts::deduplicated},
    {&models::FeeAlertRun::notices_not_sent, &TimeMonitor::NoticeCounts::not_sent},
};

// The reverse of History_Record as far as the summary has a place for the data: program, host, pid
// and the error text are not carried over, and there is no list of companies.
RunSummary FromRecord(const models::FeeAlertRun& r) {
  RunSummary s;
  s.day.date_text = r.day;
  s.start_time = r.start_time.time_point();
  s.end_time = r.end_time.time_point();
  s.duration = std::chrono::milliseconds(r.duration_ms);
  s.list_failed = r.list_failed != 0;
  s.counting_failed = r.counting_failed != 0;
  for (const auto& c : kCountColumns) s.*c.count = r.*c.column;
  for (const auto& c : kNoticeColumns) s.notices.*c.count = r.*c.column;
  s.history_id = r.Id;
  return s;
}

void Started(RunSummary& s, const std::string& program) {
  if (s.dry_run) return;
  // The record is written before the outcome is known, so a process that dies in the middle of a
  // run still leaves a trace, shown as unfinished.
  auto [id, err] = models::Add_FeeAlertRun(History_Record(s, program, false));
  if (err) {
    logs::PrintlnError("Add_FeeAlertRun err:", err);
    // The run goes on without a record; with history_id still 0, Finished adds a complete one at
    // the end.
    return;
  }
  s.history_id = id;
}

// Updates the record made at the start if there is one, else adds a full one. Since r holds
// everything and not just the changes, either way gives a complete record.
void Finished(const RunSummary& s, const std::string& program) {
  if (s.dry_run) return;
  models::FeeAlertRun r = History_Record(s, program, true);
  if (r.Id != 0) {
    auto [changed, err] = models::Update_FeeAlertRun(r);
    if (!err) return;
    logs::PrintlnError("Update_FeeAlertRun err:", err);
    // The start's record may be there or not: a second one for the same run is better than none.
    r.Id = 0;
  }
  if (auto [id, err] = models::Add_FeeAlertRun(r); err) {
    logs::PrintlnError("Add_FeeAlertRun err:", err);
  }
}

std::string Local(const platform::DateTime& t) { return t.IsZero() ? "-" : t.LocalText(); }

// Lists what went wrong, such as "2 failed, 1 warnings not sent". Unsent warnings do not make a
// run unclean, hence "clean, 1 warnings not sent". A finished record that is not clean has at
// least one other part, because Run_Succeeded turns false for just the conditions listed here, and
// dry runs are not recorded.
std::string State(const models::FeeAlertRun& r) {
  if (!r.finished()) return "unfinished";
  std::string t;
  auto add = [&t](const std::string& part) { t += (t.empty() ? "" : ", ") + part; };
  if (r.list_failed) add("list failed");
  if (r.counting_failed) add("counting failed");
  if (r.failed) add(std::to_string(r.failed) + " failed");
  if (r.warnings_not_sent) add(std::to_string(r.warnings_not_sent) + " warnings not sent");
  return r.clean ? (t.empty() ? "clean" : "clean, " + t) : t;
}

// Hundredths are cut, not rounded, and padded to two digits: 1239 gives "1.23s", 61050 gives
// "61.05s". ms must not be negative, as a minus sign would upset the padding.
std::string Took(int64_t ms) {
  std::string frac = std::to_string(ms % 1000 / 10);
  frac.insert(0, 2 - frac.size(), '0');
  return std::to_string(ms / 1000) + "." + frac + "s";
}

}  // namespace

models::FeeAlertRun History_Record(const RunSummary& s, const std::string& program, bool finished) {
  models::FeeAlertRun r;
  r.Id = s.history_id;
  r.day = s.day.date_text;
  r.program = program;
  r.host = HostName();
  r.pid = ::getpid();
  r.start_time = platform::DateTime(s.start_time);
  // At the start only the identity and the start time are known; the end, counts and flags keep
  // the record's defaults.
  if (!finished) return r;
  r.end_time = platform::DateTime(s.end_time);
  r.duration_ms = s.duration.count();
  // The same test that moves the last-success metric, so the value restored after a restart agrees
  // with the one shown before it.
  r.clean = Run_Succeeded(s) ? 1 : 0;
  r.list_failed = s.list_failed ? 1 : 0;
  r.counting_failed = s.counting_failed ? 1 : 0;
  for (const auto& c : kCountColumns) r.*c.column = s.*c.count;
  for (const auto& c : kNoticeColumns) r.*c.column = s.notices.*c.count;
  if (s.list_failed) r.error = s.list_error;
  // Both failures can occur in one run; their texts are then joined as "first; second".
  if (s.counting_failed) r.error += (r.error.empty() ? "" : "; ") + s.counting_error;
  return r;
}

// The observers outlive this call, so they hold copies of the program name and the callbacks.
// Either callback may be empty.
void Keep_Run_History(std::string program, std::function<void(const RunSummary&)> started,
                      std::function<void(const RunSummary&)> finished) {
  // The summary is not const here because Started writes history_id into it. The record comes
  // first, so the caller's callback already sees the id.
  TimeMonitor::Set_Run_Start_Observer([program, started](RunSummary& s) {
    Started(s, program);
    if (started) started(s);
  });
  TimeMonitor::Set_Run_Observer([program, finished](const RunSummary& s) {
    Finished(s, program);
    if (finished) finished(s);
  });
}

void Load_Run_History() {
  auto [latest, err] = models::Read_FeeAlertRun_Latest();
  if (err) {
    logs::PrintlnError("Read_FeeAlertRun err:", err);
    return;
  }
  // An absent record shows as one that is not finished. With no finished run there is nothing to
  // restore, and the metrics stay as they are.
  if (!latest.finished.finished()) return;
  const RunSummary last = FromRecord(latest.finished);
  // The last clean run may be older than the last finished one, or missing; the final argument
  // tells Restore_Runs whether its end time means anything.
  Restore_Runs(last, latest.clean.end_time.time_point(), latest.clean.finished());
}

// Two passes: the cells are made first, then each column is as wide as its longest cell or
// heading, counted in bytes. The cells of a row must keep the order and number of head, as widths
// are looked up by position.
std::string History_Table(const std::vector<models::FeeAlertRun>& runs) {
  const std::vector<std::string> head = {"id",      "day",    "program",  "host",    "start",
                                         "end",     "took",   "listed",   "charged", "already",
                                         "nothing", "failed", "not sent", "total",   "state"};
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : runs) {
    // An unfinished run shows "-" for its counts, so they are not mistaken for real zeros.
    auto n = [&r](int64_t v) { return r.finished() ? std::to_string(v) : std::string("-"); };
    rows.push_back({std::to_string(r.Id), r.day, r.program, r.host, Local(r.start_time),
                    Local(r.end_time), r.finished() ? Took(r.duration_ms) : "-", n(r.listed),
                    n(r.charged), n(r.already_charged), n(r.nothing_to_charge), n(r.failed),
                    n(r.warnings_not_sent),
                    r.finished() ? TimeMonitor::Money_Text(r.total_cents) : "-", State(r)});
  }
  std::vector<size_t> width(head.size());
  for (size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += "  ";
      out += row[i];
      // The last column is not padded, which avoids trailing spaces. With ids 7 and 1234 the first
      // column is 4 wide, so "7" gets 3 spaces before the gap of two.
      if (i + 1 < row.size()) out.append(width[i] - row[i].size(), ' ');
    }
    out += "\n";
  };
  line(head);
  for (const auto& row : rows) line(row);
  return out;
}

std::string History_Json(const std::vector<models::FeeAlertRun>& runs) {
  // The ordered variant keeps the keys in the order they are set below; plain json would sort them
  // by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : runs) {
    nlohmann::ordered_json o;
    o["id"] = r.Id;
    o["day"] = r.day;
    o["program"] = r.program;
    o["host"] = r.host;
    o["pid"] = r.pid;
    o["start"] = r.start_time.Rfc3339();
    // An unfinished run has a null end, but its counts are written as stored, so a reader has to
    // look at finished before using them.
    o["end"] = r.finished() ? nlohmann::ordered_json(r.end_time.Rfc3339()) : nullptr;
    o["finished"] = r.finished();
    o["clean"] = r.clean != 0;
    o["duration_ms"] = r.duration_ms;
    o["list_failed"] = r.list_failed != 0;
    o["counting_failed"] = r.counting_failed != 0;
    // The shared field tables point into RunSummary, so the record is converted first; the outcome
    // names then match the metric labels.
    const RunSummary s = FromRecord(r);
    for (const auto& f : TimeMonitor::kOutcomeCountFields) o[f.name] = s.*f.count;
    o["listed"] = r.listed;
    for (const auto& f : TimeMonitor::kWarningCountFields) o[f.name] = s.*f.count;
    nlohmann::ordered_json notices;
    for (const auto& f : WarningNotice::kNoticeCountFields) notices[f.name] = s.notices.*f.count;
    o["notices"] = notices;
    o["retries"] = r.retries;
    o["total"] = TimeMonitor::Money_Text(r.total_cents);
    o["total_cents"] = r.total_cents;
    o["error"] = r.error;
    list.push_back(o);
  }
  // Everything goes on one line, and no runs give "[]". The strings must be valid UTF-8, or dump()
  // throws.
  return list.dump();
}

}  // namespace ops
