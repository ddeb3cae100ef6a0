#pragma once

// The balance warning of a charged company: built, delivered binding by binding (each outcome
// recorded in warning_delivery, under the warning's claim), stored, and recovered by a later run
// when it is missing or was not delivered to every binding.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TimeMonitor/Amounts.h"
#include "TimeMonitor/Outage.h"
#include "TimeMonitor/RunSummary.h"
#include "WarningNotice/WarningNotice.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Warning/JournalLines.h"
#include "models/Warning/Warning.h"
#include "platform/base/clock.h"
#include "platform/base/datetime.h"
#include "platform/base/error.h"

namespace TimeMonitor {

// The balance warning of one charged company, built at time now.
models::Warning Make_BalanceWarning(int64_t company_id, const std::string& company_name,
                                    float balance_after, platform::DateTime now);

inline constexpr std::chrono::seconds kWarningGrace{120};

// The journal line that opens a later delivery of a balance warning (recovery).
using models::kResendLine;
// The journal line that ends a delivery which left bindings not delivered (no answer, an
// administrator unreadable); warning_delivery names them, and a later run sends those alone.
using models::kNotDeliveredLine;
// Whether a stored journal ends in a delivery cut short or incomplete (its last gateway-down or
// kNotDeliveredLine comes after its last kResendLine).
bool Delivery_Pending(const std::string& T_Log);

// The recovery of one already charged company's balance warning (out.bill_time and
// out.bill_balance from its bill); sets warning_recovered / warning_sent / recovery_due.
// Only the bindings its rows in warning_delivery leave not delivered are sent (all of them when
// the warning was never recorded), under the warning's claim: a claim held by another run
// leaves it to that one (not sent here) unless its holder gave no sign of life for stale_after
// (default: warning_grace). outage, when given, waits out the database for the records.
void Recover_BalanceWarning(CompanyOutcome& out, const platform::Clock& clock,
                            const WarningNotice::AdminIdSource& admins,
                            std::chrono::seconds warning_grace, OutageWait* outage = nullptr,
                            std::optional<std::chrono::seconds> stale_after = std::nullopt);

// The balance warning of a company just charged (company: its row as written): sent to its
// administrators, each binding's outcome recorded, then stored; sets out.warning_sent, or
// out.error.
void Warn_Charged(const models::Company& company, const platform::DateTime& bill_time,
                  const WarningNotice::AdminIdSource& admins, const platform::Clock& clock,
                  OutageWait* outage, CompanyOutcome& out);

// The run's administrators, read in one statement when the first company reaches its fan-out
// (a day without charges reads nothing). A failed read leaves the run on per-company reads.
class AdminSnapshot {
 public:
  using Reader = std::function<std::pair<models::AdminIdsByCompany, platform::Error>()>;
  explicit AdminSnapshot(Reader read) : read_(std::move(read)) {}

  // Safe from several workers: the first caller reads, the others wait for it.
  std::vector<int64_t> Ids(int64_t pid);

 private:
  void Load();

  Reader read_;
  std::once_flag once_;
  bool loaded_ = false;
  models::AdminIdsByCompany by_company_;
};

}  // namespace TimeMonitor
