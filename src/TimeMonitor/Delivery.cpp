#include "TimeMonitor/Delivery.h"

#include <exception>
#include <string_view>
#include <tuple>

#include "Nats/NatsServer/NatsWx.h"
#include "logs/LogPrintln.h"
#include "models/Warning/WarningDelivery.h"

namespace TimeMonitor {

models::Warning Make_BalanceWarning(int64_t company_id, const std::string& company_name,
                                    float balance_after, platform::DateTime now) {
  models::Warning w;
  w.T_pid = company_id;
  w.T_tp = kBalanceWarningType;
  w.T_D_name = company_name;
  w.T_DS_name = company_name;
  w.T_Remark = Balance_Remark(balance_after);
  w.T_Ut = now;
  w.T_State = 1;
  return w;
}

bool Delivery_Pending(const std::string& T_Log) {
  const size_t down = T_Log.rfind(NatsServer::kGatewayDownLine);
  const size_t undelivered = T_Log.rfind(kNotDeliveredLine);
  size_t last = std::string::npos;
  for (size_t at : {down, undelivered}) {
    if (at != std::string::npos && (last == std::string::npos || at > last)) last = at;
  }
  if (last == std::string::npos) return false;
  const size_t resend = T_Log.rfind(kResendLine);
  return resend == std::string::npos || last > resend;
}

namespace {

// A database step of a delivery: waited out like a charge when the run has an outage wait.
platform::sql::SqlError Stepped(OutageWait* outage, const std::string& what,
                                const std::function<platform::sql::SqlError()>& op,
                                int64_t& retries) {
  return outage ? outage->Run(what, op, &retries) : op();
}

// The claim on one warning's delivery, held while this object lives and renewed while the
// delivery goes on (a holder silent for longer than a taker's grace counts as gone).
class Claim {
 public:
  // Taken at once (a recovery), or (lazy: a run's first delivery of a charge it just made) only
  // once the delivery has taken kBeatEvery: before the charge is kWarningGrace old no other run
  // takes it over, so a delivery that ends sooner needs no claim (no statement).
  Claim(const models::DeliveryKey& key, const platform::Clock& clock,
        std::chrono::seconds stale_after, bool lazy = false)
      : key_(key),
        owner_(models::Claim_Owner()),
        clock_(clock),
        stale_after_(stale_after),
        last_beat_(std::chrono::steady_clock::now()) {
    if (!lazy) Take();
  }
  ~Claim() {
    if (held_) models::Release_Delivery(key_, owner_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool held() const { return held_; }
  const platform::sql::SqlError& err() const { return err_; }
  // After each binding: a sign of life now and then, not one statement per binding.
  void Beat() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_beat_ < kBeatEvery) return;
    last_beat_ = now;
    if (!held_) {
      Take();
      if (err_) logs::PrintlnError("Claim_Delivery err:", key_.T_pid, err_);
      return;
    }
    models::Renew_Delivery(key_, owner_, clock_());
  }

 private:
  static constexpr std::chrono::seconds kBeatEvery{10};
  void Take() {
    std::tie(held_, err_) = models::Claim_Delivery(key_, owner_, clock_(), stale_after_);
  }

  models::DeliveryKey key_;
  std::string owner_;
  platform::Clock clock_;
  std::chrono::seconds stale_after_;
  bool held_ = false;
  platform::sql::SqlError err_;
  std::chrono::steady_clock::time_point last_beat_;
};

// The delivery rows of one warning: where each binding's outcome goes.
WarningNotice::DeliveryPlan Make_Plan(const models::DeliveryKey& key, const platform::Clock& clock,
                                      OutageWait* outage, int64_t& retries, Claim& claim) {
  WarningNotice::DeliveryPlan plan;
  plan.put = [key, clock, outage, &retries, &claim](int64_t admin_id, const std::string& openid,
                                                    models::Delivery d) {
    claim.Beat();
    const platform::sql::SqlError err = Stepped(
        outage, "Put_Delivery " + std::to_string(key.T_pid),
        [&] { return models::Put_Delivery(key, admin_id, openid, d, clock); }, retries);
    if (err) {
      logs::PrintlnError("Put_Delivery err:", key.T_pid, admin_id, openid, models::Delivery_Text(d),
                         err);
    }
  };
  plan.drop = [key](int64_t admin_id, const std::string& openid) {
    if (const platform::sql::SqlError err = models::Drop_Delivery(key, admin_id, openid)) {
      logs::PrintlnError("Drop_Delivery err:", key.T_pid, admin_id, openid, err);
    }
  };
  return plan;
}

bool No_Admins(const WarningNotice::AdminIdSource& admins, int64_t pid) {
  if (admins) return admins(pid).empty();
  return models::Read_Admin_Tpid_List(pid).empty();
}

// The fan-out of a balance warning, unless the gateway is plainly unreachable: then charging
// goes on at full speed and the journal says the warning waits for it (a later run delivers it).
// A company with nobody to tell is journaled so either way. A fan-out that leaves bindings not
// delivered ends its journal with kNotDeliveredLine (unless it ends with the gateway-down line).
void Deliver(models::Warning& warning, const WarningNotice::AdminIdSource& admins,
             WarningNotice::NoticeCounts& counts, bool resend, const platform::Clock& clock,
             WarningNotice::DeliveryPlan& plan) {
  const bool whole_row = plan.known.count({models::kWholeFanOut, ""}) != 0;
  if (NatsServer::Gateway_Unreachable(/*take_probe=*/false) &&
      !(plan.all && No_Admins(admins, warning.T_pid))) {
    warning.T_Log += NatsServer::kGatewayDownLine;
    ++counts.not_sent;
    if (plan.all && !whole_row) plan.put(models::kWholeFanOut, "", models::Delivery::kNotDelivered);
    return;
  }
  WarningNotice::WarningToUser(warning, warning.T_pid, admins, &counts, resend, clock, &plan);
  if (whole_row) plan.drop(models::kWholeFanOut, "");  // made now: its bindings have their rows
  if (counts.undelivered() > 0 &&
      !std::string_view(warning.T_Log).ends_with(NatsServer::kGatewayDownLine)) {
    warning.T_Log += kNotDeliveredLine;
  }
}

// Stores a warning whose messages went out: an unreachable database is waited out before the run
// goes on (else the next run would send them all again). A try whose answer was lost with the
// link may have stored it, or still be storing it: the next try stops at its key.
platform::sql::SqlError Store_New_Warning(const models::Warning& warning,
                                          const platform::Clock& clock, OutageWait* outage,
                                          int64_t& retries) {
  return Stepped(
      outage, "Add_Warning " + std::to_string(warning.T_pid),
      [&] { return models::Store_Warning_Once(warning, clock).second; },  // logs its failure
      retries);
}

}  // namespace

void Recover_BalanceWarning(CompanyOutcome& out, const platform::Clock& clock,
                            const WarningNotice::AdminIdSource& admins,
                            std::chrono::seconds warning_grace, OutageWait* outage,
                            std::optional<std::chrono::seconds> stale_after) {
  out.recovery_due = false;
  // A bill without a creation time (not written by this service) names no warning moment.
  if (out.bill_time.IsZero()) return;
  auto [found, err] = models::Read_Warning_At(out.id, kBalanceWarningType, out.bill_time);
  if (err) {
    logs::PrintlnError("Read_Warning_At err:", out.id, out.bill_time.LocalText(), err);
    out.error = "balance warning not checked: " + err.message();
    return;
  }
  if (found && !Delivery_Pending(found->T_Log)) return;  // recorded, nothing left to deliver
  if (clock() - out.bill_time.time_point() < warning_grace) {
    out.recovery_due = true;  // the run that charged may still be delivering it
    return;
  }

  out.warning_recovered = true;
  out.notices = {};
  if (found && NatsServer::Gateway_Unreachable(/*take_probe=*/false)) {
    // Still gone: the stored journal already says what waits.
    ++out.notices.not_sent;
    out.error = "balance warning not sent: gateway unreachable";
    return;
  }
  const models::DeliveryKey key{out.id, kBalanceWarningType, out.bill_time};
  Claim claim(key, clock, stale_after.value_or(warning_grace));
  if (!claim.held()) {
    out.error = claim.err() ? "balance warning not claimed: " + claim.err().message()
                            : std::string("balance warning being delivered by another run");
    logs::Println("补发余额报警:", out.id, out.name, out.bill_time.LocalText(), "not sent",
                  out.error);
    return;
  }
  WarningNotice::DeliveryPlan plan = Make_Plan(key, clock, outage, out.retries, claim);
  auto [rows, rows_err] = models::Read_Deliveries(key);
  if (rows_err) {
    logs::PrintlnError("Read_Deliveries err:", out.id, out.bill_time.LocalText(), rows_err);
    out.error = "balance warning not checked: " + rows_err.message();
    return;
  }
  bool pending_row = false;
  for (const models::DeliveryRow& r : rows) {
    plan.known[{r.admin_id, r.openid}] = r.outcome;
    pending_row = pending_row || r.outcome == models::Delivery::kNotDelivered;
  }
  // No row left not delivered though the journal says so (a journal older than the rows, a row
  // that could not be written) or the fan-out never made: every binding without a final outcome.
  plan.all = !found || !pending_row || plan.known.count({models::kWholeFanOut, ""}) != 0;

  models::Warning warning;
  platform::sql::SqlError store_err;
  if (found) {
    // Stored already; its journal is continued and written back.
    warning = *found;
    warning.T_Log += kResendLine;
    Deliver(warning, admins, out.notices, /*resend=*/true, clock, plan);
    if (!models::Update_Warning(warning, {"T_Log"}, clock)) {
      store_err = platform::sql::SqlError("Update_Warning failed");
    }
  } else {
    // Never recorded (the run ended between the charge and the record): built as the charge
    // would have built it, from the bill.
    warning = Make_BalanceWarning(out.id, out.name, out.bill_balance, out.bill_time);
    warning.T_Log = kResendLine;
    Deliver(warning, admins, out.notices, /*resend=*/true, clock, plan);
    store_err = Store_New_Warning(warning, clock, outage, out.retries);
  }
  out.warning_sent = !store_err && out.notices.undelivered() == 0;
  if (store_err) {
    out.error = "balance warning not stored: " + store_err.message();
  } else if (!out.warning_sent) {
    out.error = "balance warning not delivered to every binding";
  }
  logs::Println("补发余额报警:", out.id, out.name, out.bill_time.LocalText(),
                out.warning_sent ? "sent" : "not sent");
}

void Warn_Charged(const models::Company& company, const platform::DateTime& bill_time,
                  const WarningNotice::AdminIdSource& admins, const platform::Clock& clock,
                  OutageWait* outage, CompanyOutcome& out) {
  // Stamped with the bill's moment: a later run finds it by that (Recover_BalanceWarning).
  models::Warning warning =
      Make_BalanceWarning(company.Id, company.T_name, company.T_money, bill_time);
  const models::DeliveryKey key{company.Id, kBalanceWarningType, bill_time};
  // Claimed once the delivery takes long, so that a recovery elsewhere waits for it however long
  // the gateway takes. Only this run made the charge: no claim does not stop its delivery.
  Claim claim(key, clock, kWarningGrace, /*lazy=*/true);
  WarningNotice::DeliveryPlan plan = Make_Plan(key, clock, outage, out.retries, claim);
  Deliver(warning, admins, out.notices, /*resend=*/false, clock, plan);
  const platform::sql::SqlError insert_err = Store_New_Warning(warning, clock, outage, out.retries);
  if (insert_err) {
    out.error = "balance warning not stored: " + insert_err.message();
  } else if (out.notices.undelivered() > 0) {
    out.error = "balance warning not delivered to every binding";
  } else {
    out.warning_sent = true;
  }
}

std::vector<int64_t> AdminSnapshot::Ids(int64_t pid) {
  std::call_once(once_, [this] { Load(); });
  if (!loaded_) {
    std::vector<int64_t> ids;
    for (const models::Admin& a : models::Read_Admin_Tpid_List(pid)) ids.push_back(a.Id);
    return ids;
  }
  return by_company_.Of(pid);
}

void AdminSnapshot::Load() {
  try {
    auto [ids, err] = read_ ? read_() : models::Read_Admin_Active_All();
    if (err) {
      logs::PrintlnError("Read_Admin_Active_All", err);
      return;
    }
    by_company_ = std::move(ids);
    loaded_ = true;
  } catch (const std::exception& e) {
    // Out of memory for the snapshot: per-company reads need none.
    logs::PrintlnError("Read_Admin_Active_All", e.what());
  }
}

}  // namespace TimeMonitor
