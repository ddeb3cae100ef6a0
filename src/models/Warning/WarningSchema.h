#pragma once

#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "platform/orm/orm.h"

namespace models {

// Record descriptors (built once on first call, no side effects; Warning_Init declares them).
const platform::orm::Model<Warning>& WarningModel();
const platform::orm::Model<WarningSand>& WarningSandModel();
const platform::orm::Model<WarningType>& WarningTypeModel();

}  // namespace models
