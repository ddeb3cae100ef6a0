/*
 * Ties the members of three company structs to table columns, giving each its SQL type,
 * nullability and indexes. Each descriptor is built on the first call and the same object is
 * returned from then on, so the schema sync and the record operations share one description. A
 * change here therefore changes both the table that is declared and the way its rows are written.
 */
#include "models/Company/CompanySchema.h"

namespace models {

using platform::orm::Model;

// MySQL indexes a long text column only with a prefix length. Ten characters cover exactly the
// date that opens a daily bill, as in "2024-03-04", so bills of one company and day share an index
// entry and the rest of the text must still be compared.
const Model<CompanyBill>& CompanyBillModel() {
  static const auto* m = [] {
    // Allocated and never deleted, so a reference handed out earlier stays valid while the process
    // exits.
    auto* d = new Model<CompanyBill>(CompanyBill::TableName());
    (*d).Int("Id", &CompanyBill::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Int("T_pid", &CompanyBill::T_pid, {.index = true})
        .Varchar("T_type", &CompanyBill::T_type, 256)
        .Varchar("T_project", &CompanyBill::T_project, 256)
        .LongText("T_bill", &CompanyBill::T_bill)
        .Decimal("T_charging", &CompanyBill::T_charging, 12, 2)
        .Decimal("T_balance", &CompanyBill::T_balance, 12, 2)
        .Time("CreateTime", &CompanyBill::CreateTime, {.column = "create_time", .null = true})
        // The already-charged check reads one day's bills of a company through this, instead
        // of every bill of the company (t_bill begins with the day's "YYYY-MM-DD").
        .Index("company_bill_t_pid_t_bill", {{"T_pid"}, {"T_bill", 10}});
    return d;
  }();
  return *m;
}

const Model<CompanyNotice>& CompanyNoticeModel() {
  static const auto* m = [] {
    auto* d = new Model<CompanyNotice>(CompanyNotice::TableName());
    (*d).Int("Id", &CompanyNotice::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .Int("T_pid", &CompanyNotice::T_pid, {.null = true, .index = true})
        .Varchar("T_name", &CompanyNotice::T_name, 256, {.null = true})
        .LongText("T_Notice_wx", &CompanyNotice::T_Notice_wx, {.null = true})
        .LongText("T_Notice_phone", &CompanyNotice::T_Notice_phone, {.null = true})
        .LongText("T_Notice_message", &CompanyNotice::T_Notice_message, {.null = true})
        .LongText("T_Notice_mailbox", &CompanyNotice::T_Notice_mailbox, {.null = true})
        .LongText("T_Notice_mechanism", &CompanyNotice::T_Notice_mechanism, {.null = true})
        .LongText("T_Notice_bind", &CompanyNotice::T_Notice_bind, {.null = true})
        .Int("T_State", &CompanyNotice::T_State, {.ignored_words = {"1"}})
        .Time("CreateTime", &CompanyNotice::CreateTime, {.column = "create_time", .null = true})
        .Time("UpdateTime", &CompanyNotice::UpdateTime, {.column = "update_time", .null = true});
    return d;
  }();
  return *m;
}

// The unique index carries the rule of one charge per company and day: a second insert of the same
// pair fails in the database. T_day must keep the fixed ten-character form, because another
// spelling of the same date would count as a different day.
const Model<CompanyChargeDay>& CompanyChargeDayModel() {
  static const auto* m = [] {
    auto* d = new Model<CompanyChargeDay>(CompanyChargeDay::TableName());
    (*d).BigInt("Id", &CompanyChargeDay::Id, {.column = "ID", .pk = true, .auto_increment = true})
        .BigInt("T_pid", &CompanyChargeDay::T_pid)
        .Varchar("T_day", &CompanyChargeDay::T_day, 10)
        .BigInt("T_bill", &CompanyChargeDay::T_bill)
        .Varchar("T_run", &CompanyChargeDay::T_run, 96)
        .Time("CreateTime", &CompanyChargeDay::CreateTime, {.column = "create_time", .null = true})
        .UniqueIndex("fee_alert_charge_day_t_pid_t_day", {{"T_pid"}, {"T_day"}});
    return d;
  }();
  return *m;
}

}  // namespace models
