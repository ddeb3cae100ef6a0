#pragma once

// The money of one company's day: amounts, the new balance, the bill and the balance warning's
// remark. Pure functions, single precision as the balance column is.

#include <cstdint>
#include <string>

#include "models/Company/CompanyBill.h"
#include "models/Warning/NoticeKinds.h"
#include "platform/base/clock.h"
#include "platform/base/datetime.h"

namespace TimeMonitor {

using models::DayCounts;

// Amounts, all single precision as the balance column is; the prices are the kinds'
// (models::kNoticeKinds).
inline constexpr float kLogUnit = 0.1f;  // the log lines show 0.1 per record for both channels
inline constexpr float kBalanceThreshold = 10.0f;
inline constexpr int64_t kBalanceWarningType = 1002;
inline constexpr const char* kBillType = "扣费";
inline constexpr const char* kBillProject = models::kDailyBillProject;

// count * 0.1 in single precision, the amount shown in a paid kind's count line.
float Log_Amount(int64_t count);
// 0, plus price * count of each paid kind in the table's order, every step rounded to single
// precision: (s * 0.12 + 0) + 0.15 * p with today's kinds, the SMS part first.
float Charge_Amount(const DayCounts& counts);
// The same for sms SMS and phone phone records.
float Charge_Amount(int64_t sms, int64_t phone);
// balance - charge rounded to single precision.
float New_Balance(float balance, float charge);
// The balance warning's remark for the balance after the charge.
std::string Balance_Remark(float balance_after);
// "<date>通知计费(天)，短信条数:<s>条,电话条数:<p>条" (models::Daily_Bill_Text).
std::string Bill_Text(const std::string& date_text, const DayCounts& counts);
std::string Bill_Text(const std::string& date_text, int64_t sms, int64_t phone);

// The bill handed to the charge transaction (T_balance is filled in there).
models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text,
                              const DayCounts& counts, float charge);
models::CompanyBill Make_Bill(int64_t company_id, const std::string& date_text, int64_t sms,
                              int64_t phone, float charge);

// The moment of a charge to the second: its bill's create_time and its balance warning's T_Ut,
// so that the warning of a bill is the type-1002 warning of the company stamped with it.
platform::DateTime Charge_Moment(platform::TimePoint now);

}  // namespace TimeMonitor
