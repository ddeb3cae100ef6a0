#pragma once

// The run history: one record per charging run (the service's nightly run, its re-runs and
// catch-up, and fee-charge's), written when the run starts and completed when it ends, so
// that what the last runs did survives restarts. A table of this service's own.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/sql/sql.h"

namespace models {

struct FeeAlertRun {
  int64_t Id = 0;
  std::string day;      // the day charged, "2024-03-04"
  std::string program;  // "fee-alert" or "fee-charge"
  std::string host;
  int64_t pid = 0;
  platform::DateTime start_time;
  platform::DateTime end_time;  // zero while the run goes (or when it never ended)
  int64_t duration_ms = 0;
  // Company list read, day counted, no company failed: what the success metric counts.
  int64_t clean = 0;
  int64_t list_failed = 0;
  int64_t counting_failed = 0;
  int64_t listed = 0;
  int64_t charged = 0;
  int64_t already_charged = 0;
  int64_t nothing_to_charge = 0;
  int64_t failed = 0;
  int64_t warnings_sent = 0;
  int64_t warnings_not_sent = 0;
  int64_t warnings_recovered = 0;
  int64_t notices_sent = 0;
  int64_t notices_refused = 0;
  int64_t notices_failed = 0;
  int64_t notices_deduplicated = 0;
  int64_t notices_not_sent = 0;
  int64_t retries = 0;
  int64_t total_cents = 0;
  std::string error;  // the list's or the count's error

  bool finished() const { return !end_time.IsZero(); }
  static std::string TableName() { return "fee_alert_run"; }
};

// Declares the record for the schema sync.
void FeeAlertRun_Init();

// Writes r as a new record; its key.
std::pair<int64_t, platform::sql::SqlError> Add_FeeAlertRun(const FeeAlertRun& r);
// Rewrites every column of the record r.Id; the number of rows changed.
std::pair<int64_t, platform::sql::SqlError> Update_FeeAlertRun(const FeeAlertRun& r);
// The last n records, newest first (by key: the order the runs started in).
std::pair<std::vector<FeeAlertRun>, platform::sql::SqlError> Read_FeeAlertRun_Last(int64_t n);
// The finished record that ended last, and the clean one that ended last (zero values when
// there is none).
struct FeeAlertRunLatest {
  FeeAlertRun finished;
  FeeAlertRun clean;
};
std::pair<FeeAlertRunLatest, platform::sql::SqlError> Read_FeeAlertRun_Latest();

}  // namespace models
