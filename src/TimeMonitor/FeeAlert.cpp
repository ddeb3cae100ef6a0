#include "TimeMonitor/FeeAlert.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/DailyRun.h"
#include "TimeMonitor/RunPools.h"
#include "WarningNotice/WarningNotice.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Company.h"
#include "models/Company/Charge.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningSandDay.h"
#include "platform/base/local_time.h"
#include "platform/base/mutex.h"
#include "platform/cache/redis_cache.h"
#include "platform/cron/cron.h"

namespace TimeMonitor {

namespace {

std::tm LocalFields(platform::TimePoint t) {
  return platform::LocalTm(std::chrono::system_clock::to_time_t(t));
}

template <class... A>
std::string Printf(const char* format, A... v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v...);
  return buf;
}

}  // namespace

platform::TimePoint Reference_Time(platform::TimePoint now) { return now - std::chrono::hours(24); }

ChargeDay Charge_Day(platform::TimePoint reference) {
  const std::tm tm = LocalFields(reference);
  const int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  ChargeDay day;
  day.date_text = Printf("%d-%02d-%02d", y, m, d);
  day.table_name = Printf("warning_sand_%d%02d", y, m);
  day.window_start = Printf("%d-%02d-%02d 00:00:00", y, m, d);
  day.window_end = Printf("%d-%02d-%02d 23:59:59", y, m, d);
  return day;
}

std::optional<platform::TimePoint> Parse_Day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int y = std::stoi(text.substr(0, 4));
  const int m = std::stoi(text.substr(5, 2));
  const int d = std::stoi(text.substr(8, 2));
  std::tm tm{};
  // Noon: far from any daylight-saving jump.
  const std::optional<std::time_t> t = platform::LocalMktime(y, m, d, 12, 0, 0, &tm);
  // mktime normalises 2024-02-30 to 1 March: only a date that survives unchanged is real.
  if (!t || tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d) return std::nullopt;
  const std::time_t secs = *t;
  // The run's reference lives on the system clock (nanoseconds, about 1677..2262): a day
  // outside it would wrap to another one.
  constexpr int64_t kClockSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(platform::TimePoint::duration::max())
          .count() -
      86400;
  if (secs > kClockSeconds || secs < -kClockSeconds) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

float Log_Amount(int64_t count) { return static_cast<float>(count) * kLogUnit; }

float Charge_Amount(const DayCounts& counts) {
  // Each statement rounds to float; the order (SMS part first) is part of the result. A free
  // kind would add +0, which changes no sum of non-negative parts: it is left out.
  float charge = 0.0f;
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    if (!k.paid) continue;
    const float part = k.price * static_cast<float>(counts.*k.count);
    charge = charge + part;
  }
  return charge;
}

float Charge_Amount(int64_t sms, int64_t phone) {
  return Charge_Amount(DayCounts{.sms = sms, .phone = phone});
}

float New_Balance(float balance, float charge) {
  const float after = balance - charge;
  return after;
}

std::string Balance_Remark(float balance_after) {
  std::string remark;
  if (balance_after < kBalanceThreshold) remark = "您当前余额不足10元,请及时充值";
  if (balance_after <= 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(balance_after));
    remark = std::string("您当前余额") + buf + "元,请及时充值";
  }
  return remark;
}

std::string Bill_Text(const std::string& date_text, const DayCounts& counts) {
  return models::Daily_Bill_Text(date_text, counts);
}

std::string Bill_Text(const std::string& date_text, int64_t sms, int64_t phone) {
  return Bill_Text(date_text, DayCounts{.sms = sms, .phone = phone});
}

models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text,
                              const DayCounts& counts, float charge) {
  models::CompanyBill bill;
  bill.T_pid = company_id;
  bill.T_type = kBillType;
  bill.T_project = kBillProject;
  bill.T_bill = Bill_Text(date_text, counts);
  bill.T_charging = charge;
  return bill;
}

models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text, int64_t sms,
                              int64_t phone, float charge) {
  return Make_Bill(company_id, date_text, DayCounts{.sms = sms, .phone = phone}, charge);
}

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

platform::DateTime Charge_Moment(platform::TimePoint now) {
  return platform::DateTime(std::chrono::floor<std::chrono::seconds>(now));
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
// goes on (else the next run would send them all again). A try whose commit was lost with the
// link left the row: the next try finds it.
platform::sql::SqlError Store_New_Warning(const models::Warning& warning,
                                          const platform::Clock& clock, OutageWait* outage,
                                          int64_t& retries) {
  bool tried = false;
  return Stepped(
      outage, "Add_Warning " + std::to_string(warning.T_pid),
      [&]() -> platform::sql::SqlError {
        if (tried) {
          auto [found, err] = models::Read_Warning_At(warning.T_pid, warning.T_tp, warning.T_Ut);
          if (err) return err;
          if (found) return {};
        }
        tried = true;
        return models::Add_Warning(warning, clock).second;  // logs its failure
      },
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

namespace {

// A dry run's company: what the real run would do, nothing written. A day already billed is
// skipped there, not charged again.
void Dry_Run_One(const models::Company& listed, const ChargeDay& day, OutageWait* outage,
                 CompanyOutcome& out) {
  std::pair<bool, platform::sql::SqlError> got;
  auto look = [&] { return (got = models::Is_Day_Charged(listed.Id, day.date_text)).second; };
  if (outage) {
    outage->Run("Is_Day_Charged " + std::to_string(listed.Id), look, &out.retries);
  } else {
    look();
  }
  const auto& [charged, err] = got;
  if (err) {
    out.kind = CompanyOutcome::Kind::Failed;
    out.error = err.message();
    return;
  }
  if (charged) {
    out.kind = CompanyOutcome::Kind::AlreadyCharged;
    out.balance_before = out.balance_after = listed.T_money;
    return;
  }
  out.kind = CompanyOutcome::Kind::DryRun;
  out.balance_before = listed.T_money;
  out.balance_after = New_Balance(listed.T_money, out.charge);
}

// The balance warning of a company just charged: sent to its administrators, each binding's
// outcome recorded, then stored.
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

}  // namespace

CompanyOutcome Charge_One(const models::Company& listed, const ChargeDay& day,
                          const NoticeCounter& counter, const platform::Clock& clock, bool dry_run,
                          const WarningNotice::AdminIdSource& admins,
                          std::chrono::seconds warning_grace, OutageWait* outage,
                          const std::string& run) {
  CompanyOutcome out;
  out.id = listed.Id;
  out.name = listed.T_name;

  logs::Println("=======", listed.Id, listed.T_name);
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    const int64_t n = out.counts.*k.count = counter(listed.Id, k.type);
    // A free kind's amount is the integer 0, not a float.
    if (k.paid) {
      logs::Println(k.log_label, n, " 金额：", Log_Amount(n));
    } else {
      logs::Println(k.log_label, n, " 金额：", 0);
    }
  }
  out.charge = Charge_Amount(out.counts);

  // Only an exact zero skips; a NaN charge would go on to be billed.
  if (out.charge == 0) return out;

  if (dry_run) {
    Dry_Run_One(listed, day, outage, out);
    return out;
  }

  models::CompanyBill bill = Make_Bill(listed.Id, day.date_text, out.counts, out.charge);
  bill.CreateTime = Charge_Moment(clock());
  // The balance line goes out under the row lock, before the update logs its own line.
  auto charge = [&] {
    return models::Charge_Company(
        listed.Id, day.date_text, bill,
        [&](const models::Company& row) {
          logs::Println(row.T_name, " 扣费记录 -", " 当期余额：", row.T_money, "  ", day.date_text,
                        "扣除：", out.charge);
        },
        clock, run);
  };
  models::ChargeResult r;
  if (outage) {
    // The server's fault, not the company's: waited out. A try whose commit was lost with the
    // link is found already charged by the next one.
    outage->Run(
        "Charge_Company " + std::to_string(listed.Id),
        [&] {
          r = charge();
          return r.unreachable ? platform::sql::SqlError(r.err.message(), 2013)
                               : platform::sql::SqlError();
        },
        &out.retries);
  } else {
    r = charge();
  }
  switch (r.status) {
    case models::ChargeResult::Status::Charged:
      break;
    case models::ChargeResult::Status::AlreadyCharged:
      out.kind = CompanyOutcome::Kind::AlreadyCharged;
      out.balance_before = out.balance_after = r.company.T_money;
      out.name = r.company.T_name;
      out.bill_time = r.bill_time;
      out.bill_balance = r.bill_balance;
      logs::Println("已扣费 跳过:", listed.Id, listed.T_name, day.date_text);
      // The charge is done; its warning may not be (a run killed in between, a gateway gone).
      // Charged by this very run, its commit's answer lost: nobody else is delivering it.
      try {
        Recover_BalanceWarning(out, clock, admins,
                               r.charged_by_this_run ? std::chrono::seconds(0) : warning_grace,
                               outage);
      } catch (const std::exception& e) {
        logs::PrintlnError("FeeAlertStatus 异常:", listed.Id, listed.T_name, e.what());
        out.error = std::string("balance warning: ") + e.what();
      }
      return out;
    case models::ChargeResult::Status::NotFound:
    case models::ChargeResult::Status::Failed:
      out.kind = CompanyOutcome::Kind::Failed;
      out.error = r.err ? r.err.message() : std::string("charge failed");
      logs::PrintlnError("扣费失败:", listed.Id, listed.T_name, day.date_text, r.err);
      return out;
  }

  // From here on the row as written supplies the company's name and balances.
  const models::Company& company = r.company;
  out.kind = CompanyOutcome::Kind::Charged;
  out.copy_not_refreshed = static_cast<bool>(r.copy_err);
  out.copy_dropped = r.copy_dropped;
  out.name = company.T_name;
  out.balance_before = r.balance_before;
  out.balance_after = company.T_money;
  out.balance_after_cents = r.balance_after_cents;
  out.bill_time = r.bill_time;
  out.bill_balance = r.bill_balance;

  // The charge is committed: a fault while warning must not turn it into a failed company.
  try {
    Warn_Charged(company, r.bill_time, admins, clock, outage, out);
  } catch (const std::exception& e) {
    logs::PrintlnError("FeeAlertStatus 异常:", company.Id, company.T_name, e.what());
    out.error = std::string("balance warning: ") + e.what();
  }
  return out;
}

namespace {

// The run's administrators, read in one statement when the first company reaches its fan-out
// (a day without charges reads nothing). A failed read leaves the run on per-company reads.
class AdminSnapshot {
 public:
  using Reader = std::function<std::pair<models::AdminIdsByCompany, platform::Error>()>;
  explicit AdminSnapshot(Reader read) : read_(std::move(read)) {}

  // Safe from several workers: the first caller reads, the others wait for it.
  std::vector<int64_t> Ids(int64_t pid) {
    std::call_once(once_, [this] { Load(); });
    if (!loaded_) {
      std::vector<int64_t> ids;
      for (const models::Admin& a : models::Read_Admin_Tpid_List(pid)) ids.push_back(a.Id);
      return ids;
    }
    return by_company_.Of(pid);
  }

 private:
  void Load() {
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

  Reader read_;
  std::once_flag once_;
  bool loaded_ = false;
  models::AdminIdsByCompany by_company_;
};

// A Redis failure is logged once per run, when first seen, not once per company: every
// company of a run without Redis would fail alike.
class RedisWatch {
 public:
  RedisWatch() : start_(platform::cache::FailureCount()) {}
  void Check() {
    if (platform::cache::FailureCount() == start_ || logged_.exchange(true)) return;
    logs::PrintlnError("Redis 异常:", platform::cache::FailuresSoFar().last);
  }
  bool failed() const { return logged_.load(); }

 private:
  const uint64_t start_;
  std::atomic<bool> logged_{false};
};

CompanyOutcome Contained(const models::Company& listed, const ChargeDay& day,
                         const NoticeCounter& counter, const platform::Clock& clock, bool dry_run,
                         const WarningNotice::AdminIdSource& admins,
                         std::chrono::seconds warning_grace, OutageWait* outage,
                         const std::string& run) {
  try {
    return Charge_One(listed, day, counter, clock, dry_run, admins, warning_grace, outage, run);
  } catch (const std::exception& e) {
    logs::PrintlnError("FeeAlertStatus 异常:", listed.Id, listed.T_name, e.what());
    CompanyOutcome out;
    out.kind = CompanyOutcome::Kind::Failed;
    out.id = listed.Id;
    out.name = listed.T_name;
    out.error = e.what();
    return out;
  } catch (...) {
    logs::PrintlnError("FeeAlertStatus 异常:", listed.Id, listed.T_name, "unknown exception");
    CompanyOutcome out;
    out.kind = CompanyOutcome::Kind::Failed;
    out.id = listed.Id;
    out.name = listed.T_name;
    out.error = "unknown exception";
    return out;
  }
}

}  // namespace

namespace {

// Adds a late delivery of an already charged company's warning to the totals.
void TallyRecovery(RunSummary& summary, const CompanyOutcome& c) {
  if (!c.warning_recovered) return;
  ++(c.warning_sent ? summary.warnings_recovered : summary.warnings_not_sent);
  summary.notices += c.notices;
}

// Adds one company's outcome to the totals of the summary.
void Tally(RunSummary& summary, const CompanyOutcome& c) {
  summary.retries += c.retries;
  if (c.copy_not_refreshed) ++summary.copies_not_refreshed;
  switch (c.kind) {
    case CompanyOutcome::Kind::Charged:
      ++(c.warning_sent ? summary.warnings_sent : summary.warnings_not_sent);
      summary.notices += c.notices;
      [[fallthrough]];
    case CompanyOutcome::Kind::DryRun:
      ++summary.charged;
      summary.total_cents += Money_Cents(c.charge);
      break;
    case CompanyOutcome::Kind::AlreadyCharged:
      ++summary.already_charged;
      TallyRecovery(summary, c);
      break;
    case CompanyOutcome::Kind::Failed:
      ++summary.failed;
      break;
    case CompanyOutcome::Kind::NoCharge:
      ++summary.nothing_to_charge;
      break;
  }
}

// The active companies, page after page in ID order, handed out one at a time to the workers.
// Only the current page is held, so the run's memory does not grow with the list.
class CompanyPages {
 public:
  CompanyPages(int64_t page_size, OutageWait& outage) : page_size_(page_size), outage_(outage) {}

  // Reads the first page; false when the list could not be read.
  bool Start() {
    platform::MutexLock lock(mu_);
    return FetchLocked();
  }
  bool empty() {
    platform::MutexLock lock(mu_);
    return page_.empty();
  }
  // The whole list when it fitted in the first page, else 0 (not known before the end).
  int64_t known_size() {
    platform::MutexLock lock(mu_);
    return done_ && taken_ == 0 ? static_cast<int64_t>(page_.size()) : 0;
  }

  // The next company and its place in the list; false at the end of the list, or when a page
  // could not be read (failed() tells).
  bool Next(models::Company& out, int64_t& index) {
    platform::MutexLock lock(mu_);
    if (pos_ == page_.size()) {
      if (done_ || failed_ || !FetchLocked() || page_.empty()) return false;
    }
    out = std::move(page_[pos_++]);
    index = taken_++;
    return true;
  }

  int64_t taken() {
    platform::MutexLock lock(mu_);
    return taken_;
  }
  bool failed() {
    platform::MutexLock lock(mu_);
    return failed_;
  }
  int64_t retries() {
    platform::MutexLock lock(mu_);
    return retries_;
  }
  std::string error() {
    platform::MutexLock lock(mu_);
    return error_;
  }

 private:
  bool FetchLocked() REQUIRES(mu_) {
    page_.clear();
    pos_ = 0;
    std::pair<std::vector<models::Company>, platform::sql::SqlError> got;
    const int64_t after = after_;
    outage_.Run(
        "Read_Company_All",
        [&] {
          try {
            got = models::Read_Company_Page(after, page_size_);
          } catch (const std::exception& e) {
            got.second = platform::sql::SqlError(e.what());
          }
          return got.second;
        },
        &retries_);
    if (got.second) {
      failed_ = true;
      error_ = got.second.message();
      return false;
    }
    page_ = std::move(got.first);
    // A short page is the last one: no read is spent on finding the end.
    if (static_cast<int64_t>(page_.size()) < page_size_) done_ = true;
    if (!page_.empty()) after_ = page_.back().Id;
    return true;
  }

  platform::Mutex mu_;
  const int64_t page_size_;
  OutageWait& outage_;
  int64_t retries_ GUARDED_BY(mu_) = 0;
  std::vector<models::Company> page_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
  int64_t after_ GUARDED_BY(mu_) = models::kBeforeAnyCompanyId;  // the last ID of the page before
  int64_t taken_ GUARDED_BY(mu_) = 0;
  bool done_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::string error_ GUARDED_BY(mu_);
};

// The day's notice counts, read once before the first company: one pass over the unindexed table
// instead of three per company. When the day's groups do not fit in memory, a counter per
// company instead. Sets the summary's counting fields; day_counts holds what the counter reads.
NoticeCounter Count_Day(const ChargeDay& day, OutageWait& outage, RunSummary& summary,
                        std::optional<models::WarningSandDay>& day_counts) {
  try {
    outage.Run(
        "WarningSandDay",
        [&] {
          day_counts.emplace(
              models::WarningSandDay::Read(day.table_name, day.window_start, day.window_end));
          return day_counts->err();
        },
        &summary.retries);
    if (day_counts->counting_failed()) {
      // Every count would read 0: the companies are not "nothing to charge" but uncounted.
      summary.counting_failed = true;
      summary.counting_error = day_counts->err().message();
      logs::PrintlnError("WarningSandDay err:", day.table_name, summary.counting_error);
    }
    return [&day_counts](int64_t pid, int64_t ntype) { return day_counts->Num(pid, ntype); };
  } catch (const std::exception& e) {
    // Out of memory for the day's groups: count per company, as the run always could.
    logs::PrintlnError("FeeAlertStatus 异常:", e.what());
    return [&day](int64_t pid, int64_t ntype) {
      return models::Get_WarningSandNum(day.table_name, pid, ntype, day.window_start,
                                        day.window_end);
    };
  }
}

// Warnings of charges too young to be taken over at once: the run that made them may still be
// delivering them. Look again every second until each is recorded or the grace is over, then
// deliver those still missing or cut short.
void Recover_Young_Charges(std::vector<std::pair<int64_t, CompanyOutcome>>& due,
                           std::deque<CompanyOutcome>& kept, const RunOptions& options,
                           const platform::Clock& clock, const WarningNotice::AdminIdSource& admins,
                           RunSummary& summary) {
  platform::TimePoint latest = due.front().second.bill_time.time_point();
  for (const auto& [index, c] : due) latest = std::max(latest, c.bill_time.time_point());
  const auto grace = std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::seconds(options.warning_grace));
  const platform::TimePoint start = clock();
  const auto wait = std::clamp<platform::TimePoint::duration>(
      latest + grace - start, platform::TimePoint::duration::zero(), grace);
  logs::Println("补发余额报警 等待:", static_cast<int64_t>(due.size()),
                std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  const platform::Sleeper sleep =
      options.sleeper ? options.sleeper : platform::Sleeper(platform::SystemSleep);
  const platform::TimePoint deadline = start + wait;
  // The wait also ends once the pauses taken add up to it: a clock that stands still (or is set
  // back) cannot hold the run here; on a running clock the deadline comes first.
  platform::TimePoint::duration slept{0};
  std::vector<std::pair<int64_t, CompanyOutcome>> left;
  while (true) {
    const auto remaining = std::min(deadline - clock(), wait - slept);
    if (remaining <= platform::TimePoint::duration::zero()) break;
    const auto pause = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(remaining), std::chrono::seconds(1));
    sleep(pause);
    slept += pause;
    left.clear();
    for (auto& entry : due) {
      const CompanyOutcome& c = entry.second;
      auto [found, err] = models::Read_Warning_At(c.id, kBalanceWarningType, c.bill_time);
      // Recorded and sent by the run that charged it: nothing to take over.
      if (!err && found && !Delivery_Pending(found->T_Log)) {
        if (options.keep_companies && static_cast<size_t>(entry.first) < kept.size()) {
          kept[entry.first].recovery_due = false;
        }
        continue;
      }
      left.push_back(std::move(entry));
    }
    due.swap(left);
    if (due.empty()) break;
  }
  for (auto& [index, c] : due) {
    try {
      // Waited already; a claim is still stale only after the whole grace.
      Recover_BalanceWarning(c, clock, admins, std::chrono::seconds(0), nullptr,
                             options.warning_grace);
    } catch (const std::exception& e) {
      logs::PrintlnError("FeeAlertStatus 异常:", c.id, c.name, e.what());
      c.error = std::string("balance warning: ") + e.what();
    }
    TallyRecovery(summary, c);
    if (options.keep_companies && static_cast<size_t>(index) < kept.size()) kept[index] = c;
  }
}

}  // namespace

RunSummary FeeAlertStatus(const RunOptions& options) {
  const platform::Clock clock =
      options.clock ? options.clock : platform::Clock(platform::SystemNow);
  const auto steady_start = std::chrono::steady_clock::now();
  RunSummary summary;
  summary.dry_run = options.dry_run;
  summary.start_time = clock();
  // Deadlocks and a cluster's certification failures, tried again inside the pool.
  const int64_t transient_start = models::DB().stats().transient_retries;
  // This run's name in the day's keys it writes (a run of another process or thread is another).
  static std::atomic<int64_t> runs{0};
  const std::string run_name = models::Charge_Process_Token() + ":" + std::to_string(++runs);
  // Every way out of the run ends with its one summary record, after the specified lines.
  auto finish = [&]() -> RunSummary {
    summary.retries += models::DB().stats().transient_retries - transient_start;
    summary.end_time = clock();
    summary.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - steady_start);
    Log_Summary(summary);
    Observe_Run(summary);
    return std::move(summary);
  };

  std::fputs("==============定时 通知扣费================\n", stdout);
  std::fflush(stdout);

  const platform::TimePoint reference =
      options.reference.value_or(Reference_Time(summary.start_time));
  summary.day = Charge_Day(reference);
  const ChargeDay& day = summary.day;
  logs::Println(day.date_text);
  logs::Println("TABLE_name:", day.table_name);
  Observe_Run_Start(summary);

  const std::chrono::milliseconds outage_budget =
      options.outage_wait > std::chrono::milliseconds::zero()
          ? options.outage_wait
          : std::chrono::milliseconds(std::chrono::minutes(conf::OutageWaitMinutes));
  OutageWait outage(outage_budget, options.sleeper);
  CompanyPages pages(options.page_size > 0 ? options.page_size : kCompanyPage, outage);
  auto add_list_retries = [&] { summary.retries += pages.retries(); };
  if (!pages.Start()) {
    add_list_retries();
    summary.list_failed = true;
    summary.list_error = pages.error();
    // Read_Company_All is silent about it; an empty night must not look like a quiet one.
    logs::PrintlnError("Read_Company_All err:", summary.list_error);
    return finish();
  }
  if (pages.empty()) {
    add_list_retries();
    return finish();
  }

  // Each company still logs the lines per-company counting would.
  std::optional<models::WarningSandDay> day_counts;
  const NoticeCounter counter =
      options.counter ? options.counter : Count_Day(day, outage, summary, day_counts);

  RedisWatch redis;
  if (!options.dry_run) NatsServer::Gateway_Reset();
  AdminSnapshot snapshot(options.read_admins);
  const WarningNotice::AdminIdSource admins = [&snapshot](int64_t pid) {
    return snapshot.Ids(pid);
  };

  // Outcomes go into the totals (and, when kept, to their place in list order) one at a time;
  // the lock also keeps the progress hook's calls apart.
  struct HandedIn {
    platform::Mutex mu;
    RunSummary* const totals PT_GUARDED_BY(mu);
    std::deque<CompanyOutcome> kept GUARDED_BY(mu);
    // Already charged companies whose charge was too young to take over its warning at once.
    std::vector<std::pair<int64_t, CompanyOutcome>> due GUARDED_BY(mu);
    int64_t done GUARDED_BY(mu) = 0;
    explicit HandedIn(RunSummary& s) : totals(&s) {}
  } handed(summary);
  auto handle = [&](const models::Company& listed, int64_t index) {
    CompanyOutcome out = Contained(listed, day, counter, clock, options.dry_run, admins,
                                   options.warning_grace, &outage, run_name);
    if (summary.counting_failed && out.kind == CompanyOutcome::Kind::NoCharge) {
      // Its lines went out as the specified run writes them (counts 0); nothing was charged.
      out.kind = CompanyOutcome::Kind::Failed;
      out.error = "day not counted: " + summary.counting_error;
    }
    redis.Check();
    platform::MutexLock lock(handed.mu);
    Tally(*handed.totals, out);
    if (out.recovery_due) handed.due.emplace_back(index, out);
    ++handed.done;
    if (options.progress) {
      // A display hook must not end a worker thread (and with it the process).
      try {
        options.progress(out, handed.done, pages.taken());
      } catch (...) {
      }
    }
    if (options.keep_companies) {
      if (handed.kept.size() <= static_cast<size_t>(index)) handed.kept.resize(index + 1);
      handed.kept[index] = std::move(out);
    }
  };

  int64_t workers = options.workers > 0 ? options.workers : conf::ChargeWorkers;
  if (workers < 1) workers = 1;
  if (const int64_t n = pages.known_size(); n > 0 && workers > n) workers = n;
  // Kept idle for the run: no dial per statement when the workers' statements end together.
  const RunPools run_pools(workers + kRunPoolsMargin);
  // Each company is taken by exactly one worker, in list order; with one worker, the plain
  // list order.
  auto work = [&] {
    models::Company listed;
    int64_t index = 0;
    while (pages.Next(listed, index)) handle(listed, index);
  };
  std::vector<std::thread> pool;
  for (int64_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception& e) {
      // Fewer threads than asked for: the others (and this one) take the rest.
      logs::PrintlnError("FeeAlertStatus 异常:", e.what());
      break;
    }
  }
  summary.workers = static_cast<int64_t>(pool.size()) + 1;
  work();  // this thread is the first worker
  for (auto& t : pool) t.join();

  std::deque<CompanyOutcome> kept;
  std::vector<std::pair<int64_t, CompanyOutcome>> due;
  {
    platform::MutexLock lock(handed.mu);  // uncontended now: the workers are done
    kept = std::move(handed.kept);
    due = std::move(handed.due);
  }
  if (!due.empty()) Recover_Young_Charges(due, kept, options, clock, admins, summary);

  summary.listed = pages.taken();
  add_list_retries();
  if (pages.failed()) {
    // A later page could not be read: the companies after it were not handled.
    summary.list_failed = true;
    summary.list_error = pages.error();
    logs::PrintlnError("Read_Company_All err:", summary.list_error);
  }
  summary.companies.assign(std::make_move_iterator(kept.begin()),
                           std::make_move_iterator(kept.end()));
  // Copies that kept an old balance because Redis refused or was gone: deleted now if Redis is
  // back, also those left over by an earlier run.
  if (!options.dry_run) {
    summary.copies_left = models::Redis_Company_DropPending();
    redis.Check();
    if (summary.copies_not_refreshed > 0 || !summary.copies_left.empty()) {
      logs::PrintlnError("redis_Company 未刷新:", summary.copies_not_refreshed,
                         "未删除:", summary.copies_left);
    }
  }
  summary.redis_failed = redis.failed();
  return finish();
}

RunSummary FeeAlertStatus() {
  RunOptions options;
  options.keep_companies = false;
  return FeeAlertStatus(options);
}

platform::Error FeeAlert_Register(platform::cron::Scheduler& scheduler, std::function<void()> job) {
  if (!job) job = [] { FeeAlert_Daily(); };
  platform::Error err = scheduler.AddFunc(kFeeAlertSchedule, std::move(job));
  if (err) {
    std::printf("err: %s\n", err.message().c_str());
  } else {
    std::fputs("初始化成功\n", stdout);
  }
  std::fflush(stdout);
  return err;
}

void FeeAlertInit() { FeeAlertInit({}); }

void FeeAlertInit(const std::function<void(const platform::Error&)>& registered) {
  // Owned by this task, which never returns: the scheduler lives as long as the process.
  platform::cron::Scheduler scheduler;
  const platform::Error err = FeeAlert_Register(scheduler);
  if (registered) registered(err);
  // Started even after a failed registration, as the service always has; it then never fires.
  scheduler.Start();
  std::thread(FeeAlert_CatchUpAtStart).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace TimeMonitor
