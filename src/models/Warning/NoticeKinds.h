#pragma once

// The kinds of notice record (the notice table's T_Ntype) and what the daily charge makes of
// each: the one place that says which are paid and at what price. The run's count lines, the
// charge, the bill text, the catch-up's statement, the day's grouped count, the JSON summary
// and fee-charge's table all read it, so a kind added here reaches every one of them.

#include <cstdint>
#include <iterator>
#include <string>

namespace models {

// One company's counts of one day, one per kind.
struct DayCounts {
  int64_t wx = 0, sms = 0, phone = 0;
};

struct NoticeKind {
  int64_t type;      // T_Ntype; the table lists the kinds as 0, 1, 2 ... in order
  const char* name;  // the column of the JSON summary and of fee-charge's table
  int64_t DayCounts::*count;
  bool paid;               // part of the charge (and of the bill text)
  float price;             // yuan per record, single precision as the balance; 0 when free
  const char* log_label;   // the tag of the run's count line
  const char* bill_label;  // its count's label in the daily bill's text; "" when free
};

inline constexpr NoticeKind kNoticeKinds[] = {
    {0, "wx", &DayCounts::wx, false, 0.0f, "微信条数:", ""},
    {1, "sms", &DayCounts::sms, true, 0.12f, "短信条数:", "短信条数:"},
    {2, "phone", &DayCounts::phone, true, 0.15f, "电话条数:", "电话条数:"},
};
inline constexpr int64_t kNoticeKindCount = static_cast<int64_t>(std::size(kNoticeKinds));

constexpr bool NoticeKindsAreConsistent() {
  for (int64_t i = 0; i < kNoticeKindCount; ++i) {
    const NoticeKind& k = kNoticeKinds[i];
    if (k.type != i || k.paid != (k.price > 0) || k.paid != (k.bill_label[0] != '\0')) {
      return false;
    }
  }
  return true;
}
static_assert(NoticeKindsAreConsistent(),
              "kinds numbered 0, 1, 2 ... in order; a paid kind has a price and a bill label");

// The paid kinds' type numbers as an SQL list: "1, 2".
inline std::string Paid_Notice_Types_Sql() {
  std::string list;
  for (const NoticeKind& k : kNoticeKinds) {
    if (!k.paid) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(k.type);
  }
  return list;
}

}  // namespace models
