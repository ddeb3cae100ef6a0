#include "platform/cron/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "platform/base/local_time.h"
#include "platform/text/ascii.h"
#include "platform/text/split.h"

namespace platform::cron {
namespace {

using platform::text::Lower;
using platform::text::Split;
using std::chrono::seconds;

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct FieldKind {
  const char* name;
  int min;
  int max;                   // upper end of "*" and of "a/step"
  int max_explicit;          // largest value that may be written (7 for Sunday in day of week)
  const char* const* names;  // three-letter names, index 0 meaning `min`, or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldKind kSecond{"second", 0, 59, 59, nullptr};
constexpr FieldKind kMinute{"minute", 0, 59, 59, nullptr};
constexpr FieldKind kHour{"hour", 0, 23, 23, nullptr};
constexpr FieldKind kDom{"day of month", 1, 31, 31, nullptr};
constexpr FieldKind kMonth{"month", 1, 12, 12, kMonthNames};
constexpr FieldKind kDow{"day of week", 0, 6, 7, kDayNames};

struct Field {
  uint64_t bits = 0;
  bool star = false;  // "*" or "?" without a step above 1: matters for the day rule
  bool Has(int v) const { return (bits >> v) & 1u; }
};

Error FieldError(const FieldKind& kind, std::string_view text, const std::string& why) {
  return Error("cron: " + std::string(kind.name) + " field \"" + std::string(text) + "\": " + why);
}

// A decimal number or, where the field has them, a three-letter name.
bool ParseValue(const FieldKind& kind, std::string_view s, int& out) {
  if (s.empty()) return false;
  if (kind.names != nullptr) {
    std::string l = Lower(s);
    int count = kind.max - kind.min + 1;
    for (int i = 0; i < count; ++i) {
      if (l == kind.names[i]) {
        out = kind.min + i;
        return true;
      }
    }
  }
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (s.size() > 4) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

Error ParseRange(const FieldKind& kind, std::string_view text, Field& field) {
  std::vector<std::string_view> range_step = Split(text, '/');
  if (range_step.size() > 2) return FieldError(kind, text, "too many slashes");
  std::vector<std::string_view> low_high = Split(range_step[0], '-');
  int start = 0, end = 0, step = 1;
  bool star = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return FieldError(kind, text, "a range cannot start with *");
    start = kind.min;
    end = kind.max;
    star = true;
  } else {
    if (low_high.size() > 2) return FieldError(kind, text, "too many hyphens");
    if (!ParseValue(kind, low_high[0], start)) return FieldError(kind, text, "bad value");
    end = start;
    if (low_high.size() == 2 && !ParseValue(kind, low_high[1], end)) {
      return FieldError(kind, text, "bad value");
    }
  }
  if (range_step.size() == 2) {
    int parsed = 0;
    if (!ParseValue(FieldKind{kind.name, 0, 0, 0, nullptr}, range_step[1], parsed)) {
      return FieldError(kind, text, "bad step");
    }
    step = parsed;
    if (step == 0) return FieldError(kind, text, "step must be positive");
    // "5/15" means "from 5 to the end, every 15".
    if (!star && low_high.size() == 1) end = kind.max;
    if (step > 1) star = false;
  }
  if (start < kind.min) return FieldError(kind, text, "below " + std::to_string(kind.min));
  if (end > kind.max_explicit) {
    return FieldError(kind, text, "above " + std::to_string(kind.max_explicit));
  }
  if (start > end) return FieldError(kind, text, "start after end");
  for (int v = start; v <= end; v += step) {
    // Day of week 7 is Sunday.
    field.bits |= uint64_t{1} << (v > kind.max ? v - 7 : v);
  }
  field.star = field.star || star;
  return Error();
}

Error ParseField(const FieldKind& kind, std::string_view text, Field& field) {
  for (std::string_view part : Split(text, ',')) {
    if (part.empty()) return FieldError(kind, text, "empty list item");
    if (Error e = ParseRange(kind, part, field)) return e;
  }
  return Error();
}

// Civil (wall-clock) time, searched field by field so the search never depends on offsets.
struct Civil {
  int year, month, day, hour, minute, second;
};

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int Weekday(const Civil& c) {
  using namespace std::chrono;
  sys_days d = year_month_day{year{c.year}, month{static_cast<unsigned>(c.month)},
                              day{static_cast<unsigned>(c.day)}};
  return static_cast<int>(weekday{d}.c_encoding());
}

void NextMonth(Civil& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void NextDay(Civil& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > DaysInMonth(c.year, c.month)) NextMonth(c);
}
void NextHour(Civil& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) NextDay(c);
}
void NextMinute(Civil& c) {
  c.second = 0;
  if (++c.minute > 59) NextHour(c);
}
void NextSecond(Civil& c) {
  if (++c.second > 59) NextMinute(c);
}

Civil ToCivil(TimePoint t) {
  const std::tm tm = LocalTm(std::chrono::system_clock::to_time_t(t));
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

TimePoint FromCivil(const Civil& c) {
  return std::chrono::system_clock::from_time_t(
      LocalMktime(c.year, c.month, c.day, c.hour, c.minute, c.second).value_or(-1));
}

TimePoint NextWholeSecond(TimePoint t) { return std::chrono::floor<seconds>(t) + seconds(1); }

class FieldSchedule : public Schedule {
 public:
  FieldSchedule(Field second, Field minute, Field hour, Field dom, Field month, Field dow)
      : second_(second), minute_(minute), hour_(hour), dom_(dom), month_(month), dow_(dow) {}

  TimePoint Next(TimePoint t) const override {
    const TimePoint start = NextWholeSecond(t);
    Civil c = ToCivil(start);
    const int year_limit = c.year + 5;
    for (;;) {
      if (c.year > year_limit) return TimePoint::max();
      if (!month_.Has(c.month)) {
        NextMonth(c);
      } else if (!DayMatches(c)) {
        NextDay(c);
      } else if (!hour_.Has(c.hour)) {
        NextHour(c);
      } else if (!minute_.Has(c.minute)) {
        NextMinute(c);
      } else if (!second_.Has(c.second)) {
        NextSecond(c);
      } else {
        TimePoint at = FromCivil(c);
        // A wall-clock time repeated by a change of offset can map before `start`.
        if (at >= start) return at;
        NextSecond(c);
      }
    }
  }

 private:
  bool DayMatches(const Civil& c) const {
    bool dom = dom_.Has(c.day);
    bool dow = dow_.Has(Weekday(c));
    // Usual cron rule: when both day fields are restricted, either one suffices.
    if (dom_.star || dow_.star) return dom && dow;
    return dom || dow;
  }

  Field second_, minute_, hour_, dom_, month_, dow_;
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(seconds delay) : delay_(delay) {}
  TimePoint Next(TimePoint t) const override {
    const TimePoint base = std::chrono::floor<seconds>(t);
    if (base > TimePoint::max() - delay_) return TimePoint::max();
    return base + delay_;
  }

 private:
  seconds delay_;
};

// Go-style duration: optional sign, then one or more <decimal number><unit>.
bool ParseDuration(std::string_view s, double& out_seconds) {
  struct Unit {
    std::string_view name;
    double seconds;
  };
  static constexpr Unit kUnits[] = {{"ns", 1e-9},        {"us", 1e-6}, {"\xC2\xB5s", 1e-6},
                                    {"\xCE\xBCs", 1e-6}, {"ms", 1e-3}, {"s", 1},
                                    {"m", 60},           {"h", 3600}};
  double sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (s == "0") {
    out_seconds = 0;
    return true;
  }
  if (s.empty()) return false;
  double total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    std::string_view num = s.substr(0, n);
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return false;
    // strtod, not stod: a number too long for a double must refuse the text, not throw.
    double value = std::strtod(std::string(num).c_str(), nullptr);
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // Longest match first matters only for "ms" versus "m": "ms" is listed before "m".
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return false;
    s.remove_prefix(unit->name.size());
    total += value * unit->seconds;
  }
  // Like Go, a duration must fit in 64-bit nanoseconds; beyond that the cast below overflows.
  if (!(total <= 9223372036.854775807)) return false;
  out_seconds = sign * total;
  return true;
}

ParseResult Descriptor(const std::string& expression) {
  static const std::pair<std::string_view, std::string_view> kFixed[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"}};
  std::vector<std::string> words = SplitFields(expression);
  if (words.size() == 1) {
    for (const auto& [name, fields] : kFixed) {
      if (words[0] == name) return Parse(std::string(fields));
    }
  }
  if (words.size() == 2 && words[0] == "@every") {
    double secs = 0;
    if (!ParseDuration(words[1], secs)) {
      return {nullptr, Error("cron: bad duration in \"" + expression + "\"")};
    }
    if (!(secs > 0)) {
      return {nullptr, Error("cron: duration must be positive in \"" + expression + "\"")};
    }
    // Firings fall on whole seconds; shorter periods become one second.
    auto whole = static_cast<int64_t>(std::floor(secs));
    return {std::make_shared<EverySchedule>(seconds(std::max<int64_t>(whole, 1))), Error()};
  }
  return {nullptr, Error("cron: unknown descriptor \"" + expression + "\"")};
}

}  // namespace

ParseResult Parse(const std::string& expression) {
  std::vector<std::string> fields = SplitFields(expression);
  if (fields.empty()) return {nullptr, Error("cron: empty expression")};
  if (fields[0][0] == '@') return Descriptor(expression);
  if (fields.size() != 6) {
    return {nullptr, Error("cron: expected exactly 6 fields, found " +
                           std::to_string(fields.size()) + ": \"" + expression + "\"")};
  }
  const FieldKind* kinds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  Field parsed[6];
  for (int i = 0; i < 6; ++i) {
    if (Error e = ParseField(*kinds[i], fields[i], parsed[i])) return {nullptr, e};
  }
  return {std::make_shared<FieldSchedule>(parsed[0], parsed[1], parsed[2], parsed[3], parsed[4],
                                          parsed[5]),
          Error()};
}

Scheduler::Scheduler(SchedulerOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemNow;
}

Scheduler::~Scheduler() {
  Stop();
  MutexLock control(control_mu_);
  if (loop_.joinable()) loop_.detach();  // only when destroyed from its own loop thread
}

Error Scheduler::AddFunc(const std::string& expression, Job job) {
  ParseResult parsed = Parse(expression);
  if (parsed.error) return parsed.error;
  // The clock is read outside the lock so that user clocks may take locks of their own.
  const TimePoint now = options_.clock();
  MutexLock lock(mu_);
  Entry entry{parsed.schedule, std::move(job), TimePoint::max()};
  if (running_) entry.next = entry.schedule->Next(now);
  entries_.push_back(std::move(entry));
  changed_ = true;
  wake_.NotifyAll();
  return Error();
}

void Scheduler::Start() {
  MutexLock control(control_mu_);
  MutexLock lock(mu_);
  if (running_) return;
  if (loop_.joinable()) {
    // A loop stopped from its own thread must be over first (it would take stop_ = false for
    // itself and go on beside the new one); it may still need the lock to see stop_ and end.
    lock.Unlock();
    loop_.join();
    lock.Lock();
  }
  running_ = true;
  stop_ = false;
  loop_ = std::thread(&Scheduler::Loop, this);
  loop_id_ = loop_.get_id();
}

void Scheduler::Stop() {
  {
    MutexLock lock(mu_);
    if (loop_id_ == std::this_thread::get_id()) {
      // From the sleeper or a job the launcher runs on the loop's thread, which cannot wait for
      // itself: the loop ends once that returns.
      stop_ = true;
      running_ = false;
      return;
    }
  }
  MutexLock control(control_mu_);
  {
    MutexLock lock(mu_);
    stop_ = true;
    running_ = false;
  }
  wake_.NotifyAll();
  if (loop_.joinable()) loop_.join();
}

void Scheduler::Wait(std::chrono::milliseconds d) {
  if (options_.sleeper) {
    // The sleeper may call Stop() or AddFunc(), which take the lock.
    mu_.unlock();
    options_.sleeper(d);
    mu_.lock();
    return;
  }
  // On the system clock, so that time spent suspended counts and a late wake fires at once.
  const TimePoint deadline = SystemNow() + d;
  while (!stop_ && !changed_) {
    if (!wake_.WaitUntil(mu_, deadline)) break;
  }
}

void Scheduler::Launch(const Job& job) {
  if (options_.launcher) {
    options_.launcher(job);
  } else {
    std::thread(job).detach();
  }
}

void Scheduler::Loop() {
  using std::chrono::milliseconds;
  // Nothing due: wait this long, or until woken by AddFunc().
  constexpr milliseconds kIdle = std::chrono::hours(100000);
  TimePoint now = options_.clock();
  MutexLock lock(mu_);
  for (Entry& e : entries_) e.next = e.schedule->Next(now);
  while (!stop_) {
    changed_ = false;
    TimePoint earliest = TimePoint::max();
    for (const Entry& e : entries_) earliest = std::min(earliest, e.next);
    milliseconds d = kIdle;
    if (earliest != TimePoint::max()) {
      d = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(earliest - now));
    }
    Wait(d);
    if (stop_) break;
    lock.Unlock();
    now = options_.clock();
    lock.Lock();
    std::vector<Job> due;
    for (Entry& e : entries_) {
      if (e.next != TimePoint::max() && e.next <= now) {
        due.push_back(e.job);
        e.next = e.schedule->Next(now);
      }
    }
    lock.Unlock();
    for (const Job& job : due) Launch(job);
    lock.Lock();
  }
  loop_id_ = std::thread::id();
}

}  // namespace platform::cron
