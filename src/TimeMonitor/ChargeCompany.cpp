#include "TimeMonitor/ChargeCompany.h"

#include <exception>

#include "TimeMonitor/Amounts.h"
#include "logs/LogPrintln.h"
#include "models/Company/Charge.h"

namespace TimeMonitor {

namespace {

// A dry run's company: what the real run would do, nothing written. A day already billed is
// skipped there, not charged again.
void Dry_Run_One(const models::Company& listed, const ChargeDay& day, OutageWait* outage,
                 CompanyOutcome& out) {
  bool charged = false;
  auto look = [&] {
    auto [is, err] = models::Is_Day_Charged(listed.Id, day.date_text);
    charged = is;
    return err;
  };
  const platform::sql::SqlError err =
      outage ? outage->Run("Is_Day_Charged " + std::to_string(listed.Id), look, &out.retries)
             : look();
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
    // The charge's outcome, also after the wait, is r.
    (void)outage->Run(
        "Charge_Company " + std::to_string(listed.Id),
        [&] {
          r = charge();
          return r.unreachable
                     ? platform::sql::SqlError(r.err.message(), platform::ErrorCode::kUnreachable)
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

}  // namespace TimeMonitor
