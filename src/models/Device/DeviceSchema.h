#pragma once

#include "models/Device/Device.h"
#include "platform/orm/orm.h"

namespace models {

// Record descriptor (built once on first call, no side effects; Device_Init declares it).
const platform::orm::Model<Device>& DeviceModel();

}  // namespace models
