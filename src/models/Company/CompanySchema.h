#pragma once

#include "models/Company/CompanyBill.h"
#include "models/Company/CompanyNotice.h"
#include "platform/orm/orm.h"

namespace models {

// Record descriptors (built once on first call, no side effects; Company_Init declares them).
const platform::orm::Model<CompanyBill>& CompanyBillModel();
const platform::orm::Model<CompanyNotice>& CompanyNoticeModel();
const platform::orm::Model<CompanyChargeDay>& CompanyChargeDayModel();

}  // namespace models
