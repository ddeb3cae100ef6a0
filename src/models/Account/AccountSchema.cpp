/*
 * Maps the fields of Admin and Company to their table columns for the ORM. Each descriptor is
 * built by a lambda that initializes a function-local static, so the first call does the work,
 * concurrent first calls wait for it, and later calls return the same object. The object is never
 * deleted, so the reference stays valid even for threads still running at exit. The first string
 * of each entry is the field name that queries pass, such as "T_State"; a column option gives the
 * stored name where the two differ.
 */
#include "models/Account/AccountSchema.h"

namespace models {

using platform::orm::Model;

const Model<Admin>& AdminModel() {
  static const auto* m = [] {
    auto* d = new Model<Admin>(Admin::TableName());
    (*d).Int("Id", &Admin::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Varchar("T_uuid", &Admin::T_uuid, 256, {.null = true})
        .Int("T_pid", &Admin::T_pid, {.null = true})
        .Varchar("T_pids", &Admin::T_pids, 256, {.null = true})
        .Int("T_power", &Admin::T_power, {.ignored_words = {"0"}})
        .Varchar("T_user", &Admin::T_user, 256, {.null = true})
        .Varchar("T_pass", &Admin::T_pass, 256, {.null = true})
        .Varchar("T_name", &Admin::T_name, 256, {.null = true})
        .Varchar("T_phone", &Admin::T_phone, 256, {.null = true})
        .Varchar("T_mail", &Admin::T_mail, 200, {.null = true})
        .Varchar("T_wx", &Admin::T_wx, 256, {.null = true})
        .Int("T_State", &Admin::T_State, {.ignored_words = {"1"}})
        .Time("CreateTime", &Admin::CreateTime, {.column = "create_time", .null = true})
        .Time("UpdateTime", &Admin::UpdateTime, {.column = "update_time", .null = true});
    return d;
  }();
  return *m;
}

// T_money is DECIMAL(12,2): at most ten digits before the point and two after it.
const Model<Company>& CompanyModel() {
  static const auto* m = [] {
    auto* d = new Model<Company>(Company::TableName());
    (*d).Int("Id", &Company::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Int("T_mid", &Company::T_mid, {.null = true})
        .Varchar("T_name", &Company::T_name, 256, {.null = true})
        .Varchar("T_key", &Company::T_key, 256, {.null = true, .index = true})
        .Decimal("T_money", &Company::T_money, 12, 2)
        .Int("T_State", &Company::T_State)
        .Time("CreateTime", &Company::CreateTime, {.column = "create_time", .null = true})
        .Time("UpdateTime", &Company::UpdateTime, {.column = "update_time", .null = true});
    return d;
  }();
  return *m;
}

}  // namespace models
