/*
 * Stores bills, names the charging process and builds the daily bill's text. The charge finds a
 * day already charged by that text's prefix, so changing Daily_Bill_Prefix would hide the bills
 * stored before.
 */
#include "models/Company/CompanyBill.h"

#include <unistd.h>

#include <chrono>

#include "logs/LogPrintln.h"
#include "models/Company/CompanySchema.h"
#include "models/Orm.h"

namespace models {

void Add_CompanyBill(const CompanyBill& m) {
  auto [id, err] = platform::orm::Insert(DB(), CompanyBillModel(), m);
  if (err) logs::PrintlnError("Add_CompanyBill err:", err);
}

const std::string& Charge_Process_Token() {
  // Built once, at the first call: a later try in this process carries the same name and so
  // recognises its own committed charge.
  static const std::string token = [] {
    char host[256] = {};
    // The last byte stays zero, so a cut host name still ends.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    const auto start = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return std::string(host).substr(0, 40) + ":" + std::to_string(::getpid()) + ":" +
           std::to_string(start);
  }();
  return token;
}

std::string Daily_Bill_Prefix(const std::string& date_text) { return date_text; }

std::string Daily_Bill_Text(const std::string& date_text, const DayCounts& counts) {
  std::string text = Daily_Bill_Prefix(date_text) + kDailyBillProject;
  // The first paid kind follows a full-width comma, later ones an ASCII comma.
  const char* separator = "，";
  for (const NoticeKind& k : kNoticeKinds) {
    if (!k.paid) continue;
    text += separator;
    text += k.bill_label + std::to_string(counts.*k.count) + "条";
    separator = ",";
  }
  return text;
}

void Company_Init() {
  platform::orm::Declare(CompanyBillModel());
  platform::orm::Declare(CompanyNoticeModel());
  platform::orm::Declare(CompanyChargeDayModel());
}

}  // namespace models
