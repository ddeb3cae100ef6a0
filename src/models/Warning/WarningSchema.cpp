/*
 * Maps the fields of the three warning records to typed database columns. Each function builds its
 * descriptor on the first call and returns the same object from then on; queries, reloads and the
 * monthly notice tables take their columns from these.
 */
#include "models/Warning/WarningSchema.h"

namespace models {

using platform::orm::Model;

const Model<Warning>& WarningModel() {
  // A local static is initialised once even when threads race for the first call. The object is
  // never deleted, so references to it stay valid while detached tasks run on during exit.
  static const auto* m = [] {
    auto* d = new Model<Warning>(Warning::TableName());
    (*d).BigInt("Id", &Warning::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Int("T_pid", &Warning::T_pid, {.null = true, .index = true})
        .Int("T_tp", &Warning::T_tp, {.null = true, .index = true})
        .Varchar("T_sn", &Warning::T_sn, 256, {.null = true, .index = true})
        .Varchar("T_D_name", &Warning::T_D_name, 256, {.null = true})
        .Int("T_id", &Warning::T_id, {.null = true, .index = true})
        .Varchar("T_DS_name", &Warning::T_DS_name, 256, {.null = true})
        .LongText("T_Remark", &Warning::T_Remark, {.null = true})
        .Time("T_Ut", &Warning::T_Ut, {.null = true, .index = true})
        .Time("T_fUt", &Warning::T_fUt, {.null = true})
        .LongText("T_Text", &Warning::T_Text, {.null = true})
        .LongText("T_Log", &Warning::T_Log, {.null = true})
        .BigInt("T_Msid", &Warning::T_Msid, {.null = true})
        // The bare word 1 is no default: the column defaults to 0.
        .Int("T_State", &Warning::T_State, {.ignored_words = {"1"}})
        .Time("CreateTime", &Warning::CreateTime, {.column = "create_time", .null = true})
        .Time("UpdateTime", &Warning::UpdateTime, {.column = "update_time", .null = true});
    return d;
  }();
  return *m;
}

// CREATE() also builds the monthly tables from these fields, adding create_time but no index. A
// field added here reaches only monthly tables created afterwards, because IF NOT EXISTS leaves
// existing ones as they are, and Add_WarningSand writes it only once its own column list names it.
const Model<WarningSand>& WarningSandModel() {
  static const auto* m = [] {
    auto* d = new Model<WarningSand>(WarningSand::TableName());
    (*d).Int("Id", &WarningSand::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Int("T_pid", &WarningSand::T_pid, {.null = true, .index = true})
        .Int("T_tp", &WarningSand::T_tp, {.null = true})
        .Int("T_Ntype", &WarningSand::T_Ntype, {.null = true})
        .Varchar("T_Notice", &WarningSand::T_Notice, 256, {.null = true})
        .LongText("T_Remark", &WarningSand::T_Remark, {.null = true});
    return d;
  }();
  return *m;
}

// WarningType_Reload reads the table through this descriptor and keeps only Id and T_name.
const Model<WarningType>& WarningTypeModel() {
  static const auto* m = [] {
    auto* d = new Model<WarningType>(WarningType::TableName());
    (*d).Int("Id", &WarningType::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Varchar("T_name", &WarningType::T_name, 256, {.null = true})
        .LongText("T_Tips", &WarningType::T_Tips, {.null = true});
    return d;
  }();
  return *m;
}

}  // namespace models
