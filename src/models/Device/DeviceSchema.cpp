/*
 * Describes the device table to the ORM, keyed by serial number, through one descriptor that is
 * built on first use and shared by later callers.
 */
#include "models/Device/DeviceSchema.h"

namespace models {

using platform::orm::Model;

// The column defaults of "1" are separate from the struct's own zeros: the database applies a
// default only when an insert leaves the column out, while a Device built in C++ starts with 0 in
// T_protocol, T_ist, T_ish, T_online and T_State.
const Model<Device>& DeviceModel() {
  // A local static is initialised once even when several threads make the first call together; the
  // others wait until the descriptor is complete.
  static const auto* m = [] {
    auto* d = new Model<Device>(Device::TableName());
    // The serial number is the key; there is no ID column.
    (*d).Varchar("T_sn", &Device::T_sn, 256, {.pk = true})
        .Int("T_pid", &Device::T_pid, {.null = true, .index = true})
        .Varchar("T_devName", &Device::T_devName, 256, {.null = true})
        .Int("T_protocol", &Device::T_protocol, {.default_value = "1"})
        .Varchar("T_mqttid", &Device::T_mqttid, 256, {.null = true})
        .Time("T_VerifyTime", &Device::T_VerifyTime, {.null = true})
        .Time("T_CalibrationTime", &Device::T_CalibrationTime, {.null = true})
        .Time("T_PatrolTime", &Device::T_PatrolTime, {.null = true})
        .Int("T_ist", &Device::T_ist, {.default_value = "1"})
        .Int("T_ish", &Device::T_ish, {.default_value = "1"})
        .Int("T_Dattery", &Device::T_Dattery, {.null = true})
        .Varchar("T_Site", &Device::T_Site, 200, {.null = true})
        .Int("T_monitor", &Device::T_monitor, {.null = true, .index = true})
        .Int("T_online", &Device::T_online, {.default_value = "1", .index = true})
        .Int("T_online_s", &Device::T_online_s, {.index = true})
        .Int("T_State", &Device::T_State, {.default_value = "1", .index = true})
        .Varchar("T_model", &Device::T_model, 200, {.null = true})
        .Varchar("T_sver", &Device::T_sver, 200, {.null = true})
        .Varchar("T_hver", &Device::T_hver, 200, {.null = true})
        .Varchar("T_imei", &Device::T_imei, 200, {.null = true})
        .Varchar("T_iccid", &Device::T_iccid, 200, {.null = true})
        .Varchar("T_rssi", &Device::T_rssi, 200, {.null = true})
        .Time("CreateTime", &Device::CreateTime, {.column = "create_time", .null = true})
        .Time("UpdateTime", &Device::UpdateTime, {.column = "update_time", .null = true});
    // Never deleted, so the reference returned below holds until the process has ended.
    return d;
  }();
  return *m;
}

}  // namespace models
