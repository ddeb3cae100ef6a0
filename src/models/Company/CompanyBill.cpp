#include "models/Company/CompanyBill.h"

#include "logs/LogPrintln.h"
#include "models/Company/CompanySchema.h"
#include "models/Orm.h"

namespace models {

void Add_CompanyBill(const CompanyBill& m) {
  auto [id, err] = platform::orm::Insert(DB(), CompanyBillModel(), m);
  if (err) logs::PrintlnError("Add_CompanyBill err:", err);
}

void Company_Init() {
  platform::orm::Declare(CompanyBillModel());
  platform::orm::Declare(CompanyNoticeModel());
}

}  // namespace models
