/*
 * Turns one company's notice counts into a charge, a new balance, a bill and a low-balance remark.
 * The functions keep no state and write nothing. A charging run first gets the charge from the
 * counts, then passes it to Make_Bill for a real charge or to New_Balance for a dry run. The sms
 * and phone overloads pack their counts into DayCounts and forward.
 */
#include "TimeMonitor/Amounts.h"

#include <chrono>
#include <cstdio>

namespace TimeMonitor {

float Log_Amount(int64_t count) { return static_cast<float>(count) * kLogUnit; }

float Charge_Amount(const DayCounts& counts) {
  // Each statement rounds to float; the order (SMS part first) is part of the result. A free
  // kind would add +0, which changes no sum of non-negative parts: it is left out.
  float charge = 0.0f;
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    if (!k.paid) continue;
    // k.count is a pointer to a DayCounts member, so the table row picks which count its price
    // multiplies.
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
  // Zero or less passes both tests and this text replaces the first: 5 gives the general remark,
  // -2.5 gives one showing -2.50, and exactly 10 leaves the remark empty.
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

platform::DateTime Charge_Moment(platform::TimePoint now) {
  return platform::DateTime(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace TimeMonitor
