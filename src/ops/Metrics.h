#pragma once

// The service's figures for Prometheus: what the charging runs of this process did, and the
// state of its links. Names and labels are the ones dashboards and the alerting rules
// (deploy/prometheus/fee-alert-rules.yml) use.

#include <string>

#include "TimeMonitor/RunSummary.h"

namespace ops {

// Adds a finished run to the figures (a dry run changes nothing). Safe from any thread.
void Record_Run(const TimeMonitor::RunSummary& s);
// A run has started: its start time and fee_alert_run_in_progress 1 until Record_Run.
void Record_Run_Start(const TimeMonitor::RunSummary& s);
// The last run before this process (from the run history): the last run's figures, and the end
// of the last successful one when has_success. Figures of this process's runs take precedence.
void Restore_Runs(const TimeMonitor::RunSummary& last, platform::TimePoint last_success_end,
                  bool has_success);

// The service's /metrics: build info, process start, the runs of this process since it
// started, NATS and the MySQL pool as they are now.
std::string Metrics_Text();

// One run's figures under the same names, for fee-charge's text-file collector file: build
// info and the run (its counters count that run alone).
std::string Run_Metrics_Text(const TimeMonitor::RunSummary& s);

// A successful run read the company list, counted the day and had no failed company.
bool Run_Succeeded(const TimeMonitor::RunSummary& s);

// One line for the service manager's STATUS=: the last run's day and counts.
std::string Status_Text(const TimeMonitor::RunSummary& s);

// What the service does with every finished run: Record_Run, then STATUS=<Status_Text> to the
// service manager (nothing outside systemd).
void Service_Run_Observer(const TimeMonitor::RunSummary& s);

}  // namespace ops
