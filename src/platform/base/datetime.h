#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace platform {

// A point in time with a "not set" zero value. Always shown in the process's local zone.
//
// Held as whole seconds since 1970 and a nanosecond fraction, not as the clock's 64-bit
// nanosecond count: that count only reaches 1677..2262, while a datetime column holds
// 1000-01-01 .. 9999-12-31 ("never" is often stored as 9999-12-31 23:59:59).
class DateTime {
 public:
  DateTime() = default;  // the zero value
  explicit DateTime(TimePoint tp);
  // seconds since 1970-01-01 00:00:00 UTC (negative before), nanos in 0 .. 999999999.
  static DateTime FromUnix(int64_t seconds, int32_t nanos = 0);
  static DateTime Now() { return DateTime(SystemNow()); }

  bool IsZero() const { return !set_; }
  int64_t unix_seconds() const { return secs_; }
  int32_t nanos() const { return nanos_; }
  // The point on the system clock; saturates outside the clock's range (about 1677..2262).
  TimePoint time_point() const;
  bool operator==(const DateTime&) const = default;

  // Local wall-clock breakdown (localtime_r); the zero value gives year 1, January 1, 00:00:00.
  struct Fields {
    int year, month, day, hour, minute, second;
    long microsecond;
    long utc_offset_seconds;
  };
  Fields Local() const;

  // "YYYY-MM-DD HH:MM:SS" in local time; the zero value gives "0001-01-01 00:00:00".
  std::string LocalText() const;
  // RFC 3339 with the local offset ("+08:00", or "Z" when the offset is 0), fractional seconds
  // only when non-zero with trailing zeros removed; the zero value gives "0001-01-01T00:00:00Z".
  // An offset with seconds (local mean time before a zone's standard time, e.g. +08:05:43 in
  // Asia/Shanghai before 1901) has no RFC 3339 form: it is written cut to whole minutes and the
  // wall-clock fields follow that written offset, so the text still names the exact instant.
  std::string Rfc3339() const;

  // Parses "YYYY-MM-DD HH:MM:SS" as local wall-clock time. nullopt when malformed;
  // "0001-01-01 00:00:00" and MySQL's "0000-00-00 00:00:00" give the zero value.
  static std::optional<DateTime> ParseLocal(const std::string& text);
  // Parses an RFC 3339 text with offset or Z. "0001-01-01T00:00:00Z" gives the zero value.
  static std::optional<DateTime> ParseRfc3339(const std::string& text);

 private:
  bool set_ = false;
  int64_t secs_ = 0;
  int32_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact for any int year).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace platform
