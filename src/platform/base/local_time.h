#pragma once

#include <ctime>
#include <optional>

namespace platform {

// Wall-clock fields in the process's local zone (TZ) and back, for every reader of local time.

// The local fields of a moment (localtime_r).
std::tm LocalTm(std::time_t t);

// The moment of a local wall-clock time (mktime; the zone decides daylight saving). Fields out of
// range carry over: day 32 is the next month's first, hour 24 the next day's midnight. nullopt
// when the moment cannot be represented. normalised, when given, receives the fields as mktime
// carried them over (a caller can refuse a date that did not survive unchanged).
std::optional<std::time_t> LocalMktime(int year, int month, int day, int hour, int minute,
                                       int second, std::tm* normalised = nullptr);

}  // namespace platform
