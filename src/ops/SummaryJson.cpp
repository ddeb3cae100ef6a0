/*
 * Turns a finished run's summary into a single line of JSON by appending to one string. Nested
 * Object values write the braces and commas through their lifetimes, so the scopes in Summary_Json
 * decide the shape of the text. Inner objects must end before their parent writes its next key.
 */
#include "ops/SummaryJson.h"

#include <chrono>

#include "models/Warning/NoticeKinds.h"
#include "platform/text/json.h"

namespace ops {

namespace {

using platform::text::AppendJsonFloat32;
using platform::text::AppendJsonString;

// Opens a JSON object on construction and closes it on destruction. It holds a reference, so the
// string must outlive it, and nested objects share that same string.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  // Writes the comma, the quoted key and the colon, then hands back the string; the caller must
  // append exactly one value before the next key.
  std::string& Key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJsonString(out_, k);
    out_ += ':';
    return out_;
  }
  void Text(const char* k, const std::string& v) { AppendJsonString(Key(k), v); }
  void Int(const char* k, int64_t v) { Key(k) += std::to_string(v); }
  void Bool(const char* k, bool v) { Key(k) += v ? "true" : "false"; }
  void Float(const char* k, float v) {
    // NaN or infinity (a corrupt balance) has no JSON number: null.
    std::string& out = Key(k);
    if (!AppendJsonFloat32(out, v)) out += "null";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void Notices(Object& o, const TimeMonitor::NoticeCounts& n) {
  std::string& out = o.Key("notices");
  // Shares o's string, and its destructor closes the nested object before control returns to o.
  Object x(out);
  for (const auto& f : WarningNotice::kNoticeCountFields) x.Int(f.name, n.*f.count);
}

// Goes through whole milliseconds, so 1500 ms after the epoch becomes 1.5 and finer digits are
// dropped.
double EpochSeconds(platform::TimePoint t) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000;
}

}  // namespace

const char* Outcome_Name(TimeMonitor::CompanyOutcome::Kind k) {
  using K = TimeMonitor::CompanyOutcome::Kind;
  switch (k) {
    case K::Charged:
      return "charged";
    case K::AlreadyCharged:
      return "already_charged";
    case K::NoCharge:
      return "nothing_to_charge";
    case K::Failed:
      return "failed";
    case K::DryRun:
      return "would_charge";
  }
  return "";
}

std::string Summary_Json(const TimeMonitor::RunSummary& s) {
  using K = TimeMonitor::CompanyOutcome::Kind;
  std::string out;
  {
    // The enclosing block ends o before the return, so the final brace is already in out when it
    // is handed back.
    Object o(out);
    o.Text("day", s.day.date_text);
    o.Text("table", s.day.table_name);
    o.Bool("dry_run", s.dry_run);
    o.Bool("ok", s.ok());
    platform::text::AppendJsonFloat64(o.Key("start"), EpochSeconds(s.start_time));
    platform::text::AppendJsonFloat64(o.Key("end"), EpochSeconds(s.end_time));
    platform::text::AppendJsonFloat64(o.Key("duration_seconds"),
                                      static_cast<double>(s.duration.count()) / 1000);
    o.Bool("list_failed", s.list_failed);
    // The error key exists only when the flag above is true, so readers must treat it as optional.
    if (s.list_failed) o.Text("list_error", s.list_error);
    o.Bool("counting_failed", s.counting_failed);
    if (s.counting_failed) o.Text("counting_error", s.counting_error);
    {
      std::string& t = o.Key("totals");
      Object x(t);
      x.Int("listed", s.listed);
      for (const auto& f : TimeMonitor::kOutcomeCountFields) x.Int(f.name, s.*f.count);
      for (const auto& f : TimeMonitor::kWarningCountFields) x.Int(f.name, s.*f.count);
      Notices(x, s.notices);
      x.Int("retries", s.retries);
      x.Text("charged_yuan", TimeMonitor::Money_Text(s.total_cents));
      x.Int("charged_cents", s.total_cents);
      x.Int("workers", s.workers);
    }
    std::string& list = o.Key("companies");
    // The array has no helper type: its brackets and the commas between companies are written by
    // hand here.
    list += '[';
    for (size_t i = 0; i < s.companies.size(); ++i) {
      const TimeMonitor::CompanyOutcome& c = s.companies[i];
      if (i) list += ',';
      Object x(list);
      x.Int("id", c.id);
      x.Text("name", c.name);
      x.Text("outcome", Outcome_Name(c.kind));
      for (const models::NoticeKind& k : models::kNoticeKinds) x.Int(k.name, c.counts.*k.count);
      x.Text("charge_yuan", TimeMonitor::Money_Text(TimeMonitor::Money_Cents(c.charge)));
      x.Float("charge", c.charge);
      // Balances are written for these three outcomes only; for the others the keys are absent
      // rather than zero.
      if (c.kind == K::Charged || c.kind == K::DryRun || c.kind == K::AlreadyCharged) {
        x.Float("balance_before", c.balance_before);
        x.Float("balance_after", c.balance_after);
      }
      if (c.kind == K::Charged) {
        x.Bool("warning_sent", c.warning_sent);
        Notices(x, c.notices);
      }
      x.Int("retries", c.retries);
      if (!c.error.empty()) x.Text("error", c.error);
    }
    list += ']';
  }
  return out;
}

}  // namespace ops
