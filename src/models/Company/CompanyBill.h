#pragma once

#include <cstdint>
#include <string>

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

// The daily notice bill. Its project is kDailyBillProject and its text
// "<date>通知计费(天)，短信条数:<s>条,电话条数:<p>条" begins with Daily_Bill_Prefix(date): a day
// counts as charged when the company has a bill of that project whose text begins so.
inline constexpr const char* kDailyBillProject = "通知计费(天)";
std::string Daily_Bill_Prefix(const std::string& date_text);
std::string Daily_Bill_Text(const std::string& date_text, int64_t sms, int64_t phone);

// Start of the company records: declares CompanyBill, then CompanyNotice.
void Company_Init();

}  // namespace models
