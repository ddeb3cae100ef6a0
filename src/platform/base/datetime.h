#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace platform {

// A point in time with a "not set" zero value. Always shown in the process's local zone.
class DateTime {
 public:
  DateTime() = default;  // the zero value
  explicit DateTime(TimePoint tp) : tp_(tp) {}
  static DateTime Now() { return DateTime(SystemNow()); }

  bool IsZero() const { return !tp_.has_value(); }
  TimePoint time_point() const { return tp_.value_or(TimePoint{}); }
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
  std::string Rfc3339() const;

  // Parses "YYYY-MM-DD HH:MM:SS" as local wall-clock time. nullopt when malformed;
  // "0001-01-01 00:00:00" and MySQL's "0000-00-00 00:00:00" give the zero value.
  static std::optional<DateTime> ParseLocal(const std::string& text);
  // Parses an RFC 3339 text with offset or Z. "0001-01-01T00:00:00Z" gives the zero value.
  static std::optional<DateTime> ParseRfc3339(const std::string& text);

 private:
  std::optional<TimePoint> tp_;
};

}  // namespace platform
