#pragma once

// Waiting out a database outage inside a charging run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/sql/sql.h"

namespace TimeMonitor {

inline constexpr std::chrono::milliseconds kFirstOutagePause{1000};
inline constexpr std::chrono::milliseconds kMaxOutagePause{60000};

// An operation that fails because the server is unreachable or the link broke
// (an ErrorCode::kUnreachable error) is tried again after growing pauses (1 s, doubling, at most
// 60 s) until it succeeds, fails for another reason, or its pauses reach the budget in all.
// An operation that spent its budget gives the outage up: later operations get one try and no
// pause, so a server gone for the night costs the budget once, not once per company, until an
// operation succeeds again (the server is back) and the next outage has a fresh budget.
// Safe from several workers at once.
class OutageWait {
 public:
  OutageWait(std::chrono::milliseconds budget, platform::Sleeper sleeper);

  // Runs op until it is done as above; retries counts its repeated tries. The start of an
  // outage is logged once with PrintlnError, its end once with Println (what names the
  // operation in those lines and in each try's line).
  platform::sql::SqlError Run(const std::string& what,
                              const std::function<platform::sql::SqlError()>& op, int64_t* retries);

 private:
  void Done() EXCLUDES(mu_);

  const std::chrono::milliseconds budget_;
  const platform::Sleeper sleeper_;
  platform::Mutex mu_;
  bool in_outage_ GUARDED_BY(mu_) = false;  // an unreachable error seen, no success since
  bool given_up_ GUARDED_BY(mu_) = false;   // an operation of this outage spent its budget
};

}  // namespace TimeMonitor
