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

// Start of the company records: declares CompanyBill, then CompanyNotice.
void Company_Init();

}  // namespace models
