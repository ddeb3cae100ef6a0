#pragma once

#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "platform/orm/orm.h"

namespace models {

// Record descriptors (built once on first call, no side effects; Account_Init declares them).
const platform::orm::Model<Admin>& AdminModel();
const platform::orm::Model<Company>& CompanyModel();

}  // namespace models
