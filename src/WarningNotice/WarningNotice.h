#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "WarningNotice/NoticeCounts.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningDelivery.h"
#include "platform/base/clock.h"

namespace WarningNotice {

// The WeChat template every warning notice is sent with.
inline constexpr std::string_view Wx_Templateid = "gnpERD6ilOQK6zvp1W_Pmae-to4wEqXmHrM0poN7IoY";

// One template value, written as {"value":...}.
struct Wx_struct {
  std::string Value;
};

// The template data of a warning notice; JSON keys thing22, thing38, thing2, time4, thing5.
struct Wx_d_struct {
  Wx_struct Corporate;
  Wx_struct Type;
  Wx_struct Name;
  Wx_struct Time;
  Wx_struct Remark;
};

// The compact JSON text, keys in field order, strings with the platform's JSON escaping.
std::string Wx_d_struct_Json(const Wx_d_struct& d);

// The template data of a warning: company name cut to 10 characters, device name and remark
// to 20, T_Ut as "YYYY-MM-DD HH:MM:SS" local time (zero gives 0001-01-01 00:00:00).
Wx_d_struct Wx_d_struct_Of(const models::Warning& w, std::string_view company_name,
                           std::string_view type_name);

// "A<admin id>|<T_sn>|<T_tp>": one administrator, device and warning type.
std::string WarningToAdmin_Key(int64_t admin_id, const models::Warning& w);

// One item of an administrator's T_wx ("openid/second part", items joined by "|").
struct Wx_binding {
  enum Kind { kSend, kEmptyOpenid, kBadParts };
  std::string item;
  Kind kind;
  std::string openid;  // set for kSend
};
// Every item of T_wx in order, empty items included.
std::vector<Wx_binding> Wx_bindings(std::string_view T_wx);

// The ids of the active administrators of company T_pid, highest first.
using AdminIdSource = std::function<std::vector<int64_t>(int64_t T_pid)>;

// Which bindings a delivery serves, and where each outcome goes. known holds the outcomes so far
// (from warning_delivery); a binding with a final one (delivered, refused) is never sent again.
// all: every administrator of the list and every binding (a first delivery, or one whose
// fan-out was never made); else only the administrators and bindings known not delivered.
struct DeliveryPlan {
  using Binding = std::pair<int64_t, std::string>;  // administrator id, openid ("" for all)
  std::map<Binding, models::Delivery> known;
  bool all = true;
  // Stores an outcome (put) or forgets a row no longer wanted (an administrator gone).
  std::function<void(int64_t admin_id, const std::string& openid, models::Delivery)> put;
  std::function<void(int64_t admin_id, const std::string& openid)> drop;
};

// Delivers the warning to the active administrators of company T_pid. Sets Warning_r.T_pid,
// appends the journal to Warning_r.T_Log, stores T_Log when the warning already has an Id.
// admins supplies the company's list (a run passes its snapshot); when empty, the list is read
// with Read_Admin_Tpid_List. Each administrator is still read on its own, and one that is no
// longer active or no longer belongs to T_pid is journaled as not found and not notified.
// counts, when given, gains one count per binding tried or not tried and per administrator
// skipped by its mark. resend: a late delivery of a warning whose first one was cut short; the
// marks are set as always but do not skip anyone (they may stem from the cut-short delivery).
// clock stamps what the delivery records (notices, failure warnings, the journal's update_time).
// plan, when given, chooses the bindings and takes their outcomes; an administrator whose read
// failed through a database error is then "not delivered" (counts.unreadable), one that is gone
// or moved is not to be told.
void WarningToUser(models::Warning& Warning_r, int64_t T_pid, const AdminIdSource& admins = {},
                   NoticeCounts* counts = nullptr, bool resend = false,
                   const platform::Clock& clock = platform::SystemNow,
                   DeliveryPlan* plan = nullptr);

}  // namespace WarningNotice
