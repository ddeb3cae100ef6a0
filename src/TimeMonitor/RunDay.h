#pragma once

// The day a run charges: by default the local calendar day of now - 24 h.

#include <optional>
#include <string>

#include "TimeMonitor/RunSummary.h"
#include "platform/base/clock.h"

namespace TimeMonitor {

// now - 24 h of elapsed time, not the same clock time on the previous date.
platform::TimePoint Reference_Time(platform::TimePoint now);
// The texts of the local calendar day that holds reference.
ChargeDay Charge_Day(platform::TimePoint reference);
// Parses "YYYY-MM-DD" (a real calendar date) to local noon of that day; nullopt when malformed.
std::optional<platform::TimePoint> Parse_Day(const std::string& text);

}  // namespace TimeMonitor
