#pragma once

#include <cstdint>
#include <string>

#include "models/Warning/NoticeKinds.h"
#include "platform/base/datetime.h"

namespace models {

struct CompanyBill {
  int64_t Id = 0;
  int64_t T_pid = 0;
  std::string T_type;
  std::string T_project;
  std::string T_bill;
  float T_charging = 0;
  float T_balance = 0;
  platform::DateTime CreateTime;

  static std::string TableName() { return "company_bill"; }
};

void Add_CompanyBill(const CompanyBill& m);

// A table of this service's own, next to the specified ones: one row per company and charged
// day, written in the charge's transaction. Its unique key (t_pid, t_day) is checked by the
// database itself, so a second charge of the same day cannot commit even where row locks do not
// reach (two nodes of a Galera cluster each lock their own copy of the company row). Keyed by
// the day, not by the bill's text, so no other service's bill can collide with it.
struct CompanyChargeDay {
  int64_t Id = 0;
  int64_t T_pid = 0;
  std::string T_day;   // "YYYY-MM-DD"
  int64_t T_bill = 0;  // the bill's ID
  std::string T_run;   // the charging run's name (Charge_Company)
  platform::DateTime CreateTime;

  static std::string TableName() { return "fee_alert_charge_day"; }
};

// The daily notice bill. Its project is kDailyBillProject and its text
// "<date>通知计费(天)，短信条数:<s>条,电话条数:<p>条" (the paid kinds of kNoticeKinds) begins with
// Daily_Bill_Prefix(date): a day counts as charged when the company has a bill of that project
// whose text begins so.
inline constexpr const char* kDailyBillProject = "通知计费(天)";
std::string Daily_Bill_Prefix(const std::string& date_text);
std::string Daily_Bill_Text(const std::string& date_text, const DayCounts& counts);

// This process among all that charge ("host:pid:start-time"); a run's name adds its number. A
// run that finds a day charged under its own name (a commit whose answer was lost with the
// link) delivers the warning at once instead of waiting for another instance to do it.
const std::string& Charge_Process_Token();

// Start of the company records: declares CompanyBill, CompanyNotice, then CompanyChargeDay.
void Company_Init();

}  // namespace models
