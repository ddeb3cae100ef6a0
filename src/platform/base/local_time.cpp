/*
 * Wraps the C library's conversions between a time_t and local calendar fields, hiding std::tm's
 * year-from-1900 and month-from-0 counting on the way in; LocalTm returns the raw std::tm.
 */
#include "platform/base/local_time.h"

#include <cerrno>

namespace platform {

std::tm LocalTm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::optional<std::time_t> LocalMktime(int year, int month, int day, int hour, int minute,
                                       int second, std::tm* normalised) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out itself whether daylight saving applies.
  tm.tm_isdst = -1;
  // -1 is also 1969-12-31 23:59:59 UTC; only errno tells a failure apart.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  if (normalised) *normalised = tm;
  return t;
}

}  // namespace platform
