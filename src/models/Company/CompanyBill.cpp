#include "models/Company/CompanyBill.h"

#include "logs/LogPrintln.h"
#include "models/Company/CompanySchema.h"
#include "models/Orm.h"

namespace models {

void Add_CompanyBill(const CompanyBill& m) {
  auto [id, err] = platform::orm::Insert(DB(), CompanyBillModel(), m);
  if (err) logs::PrintlnError("Add_CompanyBill err:", err);
}

std::string Daily_Bill_Prefix(const std::string& date_text) { return date_text; }

std::string Daily_Bill_Text(const std::string& date_text, int64_t sms, int64_t phone) {
  return Daily_Bill_Prefix(date_text) + kDailyBillProject + "，短信条数:" + std::to_string(sms) +
         "条,电话条数:" + std::to_string(phone) + "条";
}

void Company_Init() {
  platform::orm::Declare(CompanyBillModel());
  platform::orm::Declare(CompanyNoticeModel());
  platform::orm::Declare(CompanyChargeDayModel());
}

}  // namespace models
