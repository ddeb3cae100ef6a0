#include "TimeMonitor/RunDay.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/base/local_time.h"

namespace TimeMonitor {

namespace {

std::tm LocalFields(platform::TimePoint t) {
  return platform::LocalTm(std::chrono::system_clock::to_time_t(t));
}

template <class... A>
std::string Printf(const char* format, A... v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v...);
  return buf;
}

}  // namespace

platform::TimePoint Reference_Time(platform::TimePoint now) { return now - std::chrono::hours(24); }

ChargeDay Charge_Day(platform::TimePoint reference) {
  const std::tm tm = LocalFields(reference);
  const int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  ChargeDay day;
  day.date_text = Printf("%d-%02d-%02d", y, m, d);
  day.table_name = Printf("warning_sand_%d%02d", y, m);
  day.window_start = Printf("%d-%02d-%02d 00:00:00", y, m, d);
  day.window_end = Printf("%d-%02d-%02d 23:59:59", y, m, d);
  return day;
}

std::optional<platform::TimePoint> Parse_Day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int y = std::stoi(text.substr(0, 4));
  const int m = std::stoi(text.substr(5, 2));
  const int d = std::stoi(text.substr(8, 2));
  std::tm tm{};
  // Noon: far from any daylight-saving jump.
  const std::optional<std::time_t> t = platform::LocalMktime(y, m, d, 12, 0, 0, &tm);
  // mktime normalises 2024-02-30 to 1 March: only a date that survives unchanged is real.
  if (!t || tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d) return std::nullopt;
  const std::time_t secs = *t;
  // The run's reference lives on the system clock (nanoseconds, about 1677..2262): a day
  // outside it would wrap to another one.
  constexpr int64_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::TimePoint::duration::max())
          .count() -
      86400;
  if (secs > kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace TimeMonitor
