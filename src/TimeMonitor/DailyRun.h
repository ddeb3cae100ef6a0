#pragma once

// The service's daily job around the charging run: a day whose run left work undone is run
// again later, and days the service missed are charged when CatchUpDays asks for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TimeMonitor/Night.h"
#include "TimeMonitor/RunDay.h"

namespace TimeMonitor {

// The pauses before a day is run again, from a text like RerunMinutes ("5,15,60");
// empty (no re-run) for "0" or a text without a positive number.
std::vector<std::chrono::minutes> Rerun_Pauses(const std::string& text);

// A run left work for a later run of the same day: a company failed, a balance warning was not
// sent, the list or the day's count could not be read, or a company copy could be neither
// refreshed nor deleted (the end of a later run deletes it). A dry run never needs one.
bool Needs_Rerun(const RunSummary& s);

// After first, the run of options.reference's day (which must be set): while the last run
// needs it, runs the day again after each pause (the last one repeating), as long as that run
// would start before deadline (the next daily run). Pauses are taken with options.sleeper,
// times read from options.clock. Already charged companies are skipped by the run itself, so
// a re-run charges only what the earlier ones could not. Returns the re-runs' summaries.
std::vector<RunSummary> Rerun_Until_Clean(const RunOptions& options, const RunSummary& first,
                                          const std::vector<std::chrono::minutes>& pauses,
                                          platform::TimePoint deadline);

// Local noon of each of the n complete days before the day holding now, oldest first.
std::vector<platform::TimePoint> Last_Complete_Days(platform::TimePoint now, int64_t n);

// Charges each of the last n complete days (before options.clock()'s day) that has an active
// company with notices of a paid kind and no bill for it (models::Uncharged_Companies), oldest
// first, through the charging run; skip names a day not to look at (the one just run). A day
// whose check fails is run (the run skips what is charged). Each day's run starts in a later
// second than the run before it (pauses with options.sleeper). Returns the summaries of the runs
// made.
std::vector<RunSummary> Catch_Up(const RunOptions& options, int64_t n,
                                 const std::string& skip_date = "");

// The scheduler's job at 01:00, with the service's settings: the run of yesterday, then
// Catch_Up of settings.catch_up_days, then the re-runs of yesterday (settings.rerun_minutes)
// until it is clean or the next 01:00 comes.
void FeeAlert_Daily(const RunOptions& settings);
// At start, when settings.catch_up_days > 0: once NATS is connected (or after 30 s), Catch_Up.
void FeeAlert_CatchUpAtStart(const RunOptions& settings);

}  // namespace TimeMonitor
